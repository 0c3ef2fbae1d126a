#pragma once
// The filter's decisions that need no kernel: which mounts are watched by default, what an
// opener's system call says about its open mode, folder and extension matching, option texts,
// and the cache of files found clean.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

namespace qz::fltlib {

// One line of /proc/self/mounts, octal escapes decoded.
struct MountEntry
{
    std::string source;
    std::string mountPoint;
    std::string type;
};

std::vector<MountEntry> parseMounts(std::string_view text);
// Virtual, kernel-interface and user-space (FUSE) file systems: never marked.
bool isPseudoFileSystem(std::string_view type);
// Marked when no watch list is set: real file systems, without network file systems and
// without memory file systems other than those of /tmp and /var/tmp (the service's own
// channels live on /dev/shm and /run).
bool isWatchedByDefault(const MountEntry& mount);
// The mount whose mount point is the longest one containing path, or null.
const MountEntry* containingMount(const std::vector<MountEntry>& mounts, std::string_view path);

// What the opener's current system call (a line of /proc/TID/syscall) says about the open.
enum class OpenIntent { ReadOnly, MayWrite, Unknown };
// The opener is known to be inside an open (the permission event holds it there), so a number
// that opens nothing on x86-64 is read as the 32-bit call of that number.
OpenIntent classifySyscall(std::string_view syscallLine);
// The process id in the "Tgid:" line of /proc/TID/status, 0 when there is none.
int parseThreadGroup(std::string_view statusText);

// Folder matching: path is folder itself or below it. Compared without regard to ASCII case,
// since the service passes its folders in capital letters.
bool isUnderFolder(std::string_view path, std::string_view folder);
// An absolute path without trailing slashes ("/" stays "/"); nullopt when not absolute.
std::optional<std::string> normalizeFolder(std::string_view text);
// The extension without the dot, ASCII-lowercase; nullopt when it is empty or has a '/'.
std::optional<std::string> normalizeExtension(std::string_view text);
// True when the file name of path ends in "." + extension (extension normalized).
bool hasExtension(std::string_view path, std::string_view extension);

// Option text: UTF-16 bytes (length in bytes, even) up to the first NUL, as UTF-8.
// nullopt when the length is odd or the data is missing.
std::optional<std::string> textFromBytes(const void* data, std::uint32_t length);
// Splits at ';' (and NUL), dropping empty and blank pieces.
std::vector<std::string> splitList(std::string_view text);

// The start time of a process (field 22 of /proc/PID/stat), 0 when it cannot be read.
std::uint64_t parseStartTime(std::string_view statLine);

// Files found clean, keyed by device and inode, valid while mtime, ctime and size stay. A file
// is remembered only when its times are older than the file system's time granularity allows
// a change to hide in: a later change then always moves ctime.
class ScanCache
{
public:
    static constexpr std::size_t kMaxEntries = 65536;

    bool contains(const struct stat& st) const;
    // nowNs: wall-clock time when st was taken; minimumAgeNs: how old ctime and mtime must be.
    // False when the file is too young to be remembered.
    bool insert(const struct stat& st, std::int64_t nowNs, std::int64_t minimumAgeNs);
    // Forgets the file of st (by device and inode); true when it was remembered.
    bool erase(const struct stat& st);
    // True when st has the times and size the file had when it was remembered.
    static bool sameStamp(const struct stat& a, const struct stat& b);
    void clear();
    std::size_t size() const;

private:
    struct Key
    {
        dev_t device;
        ino_t inode;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash
    {
        std::size_t operator()(const Key& key) const;
    };
    struct Stamp
    {
        std::int64_t mtimeNs;
        std::int64_t ctimeNs;
        off_t size;
        bool operator==(const Stamp&) const = default;
    };
    static Stamp stampOf(const struct stat& st);

    mutable std::mutex m_mutex;
    std::unordered_map<Key, Stamp, KeyHash> m_entries;
};

// True when only root may open the file for writing: owned by root, no write bit for the group
// or others (with an access control list the group bits are its mask, so no entry grants
// write either). Only such files get a kernel ignore mark: a shared writable mapping changes a
// file with no modify event, and its writer's open is not seen while the mark stands.
bool onlyRootMayWrite(const struct stat& st);

// How old a file's times must be before it may be cached, by statfs file-system type.
std::int64_t minimumCleanAgeNs(long fileSystemType);
// Nanoseconds of a timespec.
std::int64_t toNanoseconds(const struct timespec& time);

} // namespace qz::fltlib
