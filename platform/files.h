#pragma once
// File status as the product's formats store it: FILETIMEs (100-ns units since 1601-01-01 UTC)
// and the attribute byte, plus the directory search with '?' and '*' patterns.
//
// Last-write and last-access are mtime and atime; creation is the birth time (statx), or a
// creation time restored earlier, kept in the extended attribute "user.qz.ctime". Read-only
// follows the owner's write permission and directory the file type; the other attribute bits
// (hidden, system, archive, ...) are kept in the extended attribute "user.qz.attrib" where the
// file system supports one. A regular file without that attribute reports archive (0x20); an
// entry with no bit at all reports FILE_ATTRIBUTE_NORMAL. A symbolic link reports
// FILE_ATTRIBUTE_REPARSE_POINT (above the byte the formats keep) and is never followed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace qz {

using FILETIME = std::uint64_t;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x04;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400; // a symbolic link
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

inline constexpr std::uint32_t lowPart(FILETIME t)
{
    return static_cast<std::uint32_t>(t);
}
inline constexpr std::uint32_t highPart(FILETIME t)
{
    return static_cast<std::uint32_t>(t >> 32);
}
inline constexpr FILETIME makeFileTime(std::uint32_t low, std::uint32_t high)
{
    return (static_cast<FILETIME>(high) << 32) | low;
}

namespace files {

// Conversions between FILETIME and Unix time (seconds and nanoseconds since 1970).
FILETIME fileTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds);
void unixFromFileTime(FILETIME t, std::int64_t& seconds, std::int64_t& nanoseconds);
FILETIME currentFileTime();

// What the directory search reports of one entry.
struct FindData
{
    DWORD attributes = 0;
    FILETIME creationTime = 0;
    FILETIME lastAccessTime = 0;
    FILETIME lastWriteTime = 0;
    std::uint64_t size = 0;
    std::string name; // file name only
};

// The status of one path (no wildcards); nullopt when it does not exist. Symbolic links are
// reported as themselves, never followed.
std::optional<FindData> statusOf(const std::string& path);

// '?' matches exactly one character, '*' any run; ASCII letters match in either case.
bool matchesPattern(std::string_view pattern, std::string_view name);

// The entries of folder whose names match pattern, in name order, "." and ".." left out.
std::vector<FindData> findFiles(const std::string& folder, std::string_view pattern);
// Convenience for a "%s\\QZ??????.QBF" style path: splits folder and pattern at the last '/'.
std::vector<FindData> findFiles(const std::string& folderAndPattern);

// Whether the name exists, and whether it is a directory; symbolic links are not followed.
// Writes all bytes to a descriptor, going on after interruptions; false on any error.
bool writeAll(int fd, const void* data, std::size_t size);
// The same over a socket, without SIGPIPE when the peer has gone.
bool sendAll(int fd, const void* data, std::size_t size);

// True for the type (as /proc/self/mounts names it) of a file system of the kernel's own
// interfaces (proc, sysfs, cgroup, ...), which walks and on-access marks never enter.
bool isVirtualFileSystemType(std::string_view type);
// The same by the magic number fstatfs gives (f_type), for a folder the mount table does not
// name.
bool isVirtualFileSystemMagic(unsigned long magic);

bool exists(const std::string& path);
bool isDirectory(const std::string& path);

DWORD getAttributes(const std::string& path); // INVALID_FILE_ATTRIBUTES when missing
// Read-only clears all write permission bits (clearing it gives the owner write back); the
// bits 0x02, 0x04, 0x08, 0x20, 0x40 go to the extended attribute, and are dropped without
// failing where the file system keeps none. The directory bit follows the type and is ignored.
bool setAttributes(const std::string& path, DWORD attributes);
// Sets the times that are given (null pointers leave a time as it is). The creation time is
// kept in the extended attribute, dropped without failing where the file system keeps none.
bool setTimes(const std::string& path, const FILETIME* creation, const FILETIME* lastAccess,
              const FILETIME* lastWrite);

// Test seam: behave as on a file system without extended attributes (calls fail with ENOTSUP)
// and/or without birth times. Process-wide; tests reset it to {} when done.
struct FileSystemSimulation
{
    bool noExtendedAttributes = false;
    bool noBirthTime = false;
};
void simulateFileSystem(FileSystemSimulation simulation);

} // namespace files
} // namespace qz
