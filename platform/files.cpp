/*
 * Gives Linux files the attributes, times and wildcard search of the Windows file API, and adds
 * whole-buffer output loops and tests for kernel-provided file systems. statusOf builds one
 * FindData from statx and two extended attributes, and findFiles and getAttributes take their data
 * from it. setAttributes and setTimes store what statusOf later reads back, so both sides must
 * agree on attribute names, byte order and defaults. Failed extended-attribute calls report
 * through errno, which must survive until the caller has looked at it. The two simulation flags
 * are the only state kept between calls.
 */
#include "platform/files.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/paths.h"

namespace qz::files {
namespace {

// A FILETIME counts 100 ns ticks from 1601, so Unix time 0 is 11644473600 * 10000000 =
// 116444736000000000 ticks.
constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;
constexpr std::uint64_t kTicksPerSecond = 10'000'000;

// Files already on disk carry these names: after a rename here their stored attributes and
// creation times would no longer be found.
constexpr const char* kAttributeXattr = "user.qz.attrib";
constexpr const char* kCreationXattr = "user.qz.ctime";

// The bits kept in the extended attribute: everything below 0x80 but read-only and directory,
// which the permissions and the file type carry.
constexpr DWORD kStoredBits = 0x7F & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY);

// Atomic because simulateFileSystem may set them while other threads are reading file status.
std::atomic<bool> g_noXattr{false};
std::atomic<bool> g_noBirthTime{false};

// Closes a descriptor when it goes.
class Descriptor
{
public:
    // Takes ownership of fd. A negative fd from a failed open is accepted, so callers test get()
    // before using it.
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same number twice, and the second close could hit a descriptor opened
    // since.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    // The path through which the opened object itself is reached, whatever its name now is.
    std::string procPath() const { return "/proc/self/fd/" + std::to_string(m_fd); }

private:
    int m_fd;
};

// Extended-attribute calls, through the simulation seam. Reading never follows links.
ssize_t readXattr(const std::string& path, const char* name, void* value, std::size_t size)
{
    // Fails with the errno of a file system without extended attributes, so callers take the same
    // path as on a real one.
    if (g_noXattr) {
        errno = ENOTSUP;
        return -1;
    }
    return ::lgetxattr(path.c_str(), name, value, size);
}

int writeXattr(const std::string& procPath, const char* name, const void* value, std::size_t size)
{
    if (g_noXattr) {
        errno = ENOTSUP;
        return -1;
    }
    // The /proc path is a link the kernel follows to the opened object. The f-variants of these
    // calls refuse an O_PATH descriptor, hence the detour. Flags 0 creates the attribute or
    // replaces it.
    return ::setxattr(procPath.c_str(), name, value, size, 0);
}

int removeXattr(const std::string& procPath, const char* name)
{
    if (g_noXattr) {
        errno = ENOTSUP;
        return -1;
    }
    return ::removexattr(procPath.c_str(), name);
}

bool unsupported(int error)
{
    // The two codes are equal on Linux, but POSIX allows them to differ.
    return error == ENOTSUP || error == EOPNOTSUPP;
}

// Changing a user attribute needs write permission: a read-only file of our own is made
// writable for the moment of the change, as its owner may.
template <typename Change>
bool changeXattr(const Descriptor& fd, const struct stat& st, Change change)
{
    // change returns 0 or sets errno, and may run twice. st must hold the object's present mode,
    // because that mode is what gets restored after a temporary chmod.
    if (change() == 0)
        return true;
    if (errno == EACCES && st.st_uid == geteuid() && !(st.st_mode & S_IWUSR)) {
        const std::string path = fd.procPath();
        const mode_t mode = st.st_mode & 07777;
        if (::chmod(path.c_str(), mode | S_IWUSR) != 0)
            return false;
        const int rc = change();
        // The chmod that restores the mode may overwrite errno, and callers still need the error
        // of the change to tell "unsupported" from a real failure.
        const int saved = errno;
        ::chmod(path.c_str(), mode);
        errno = saved;
        return rc == 0;
    }
    return false;
}

std::optional<FILETIME> storedCreationTime(const std::string& path)
{
    std::array<unsigned char, 8> bytes{};
    // Only a value of exactly 8 bytes counts. A shorter one fails the comparison and a longer one
    // fails the call with ERANGE; both read as no stored time.
    if (readXattr(path, kCreationXattr, bytes.data(), bytes.size()) != 8)
        return std::nullopt;
    FILETIME t = 0;
    // The lowest byte is stored first, so the loop starts at the highest: bytes 01 02 00 00 00 00
    // 00 00 give 0x0201.
    for (int i = 7; i >= 0; --i)
        t = (t << 8) | bytes[static_cast<std::size_t>(i)];
    return t;
}

FILETIME fromStatx(const struct statx_timestamp& ts)
{
    return fileTimeFromUnix(ts.tv_sec, ts.tv_nsec);
}

// One character of a name: a UTF-8 sequence, or a single byte that is not valid UTF-8.
std::size_t characterLength(std::string_view s, std::size_t i)
{
    // The lead byte announces the length: C3 A9 is one character of 2 bytes, while C3 at the end
    // of the name, or before a plain letter, counts as a single byte. The result is at least 1, so
    // the loop in characters() always advances.
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    if ((c & 0xE0) == 0xC0)
        len = 2;
    else if ((c & 0xF0) == 0xE0)
        len = 3;
    else if ((c & 0xF8) == 0xF0)
        len = 4;
    if (len == 1 || i + len > s.size())
        return 1;
    for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
            return 1;
    return len;
}

std::vector<std::string_view> characters(std::string_view s)
{
    // The views point into s, so the result must not outlive the text it was made from.
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = characterLength(s, i);
        out.push_back(s.substr(i, len));
        i += len;
    }
    return out;
}

bool sameCharacter(std::string_view a, std::string_view b)
{
    // Only ASCII letters are compared without case. Multi-byte characters must match byte for
    // byte, so an upper-case accented letter differs from its lower-case form.
    if (a.size() == 1 && b.size() == 1) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
        return lower(a[0]) == lower(b[0]);
    }
    return a == b;
}

bool wildcardMatch(const std::vector<std::string_view>& pattern,
                   const std::vector<std::string_view>& name)
{
    // Greedy matching that goes back only to the latest star; earlier stars need no second try.
    // "*ab" on "aab": the star takes nothing, "a" matches, "b" fails on the second "a", so the
    // star takes one character and "ab" then matches the rest.
    std::size_t p = 0, n = 0;
    std::size_t starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        // Tested before the literal comparison, so a star in the pattern is a wildcard even where
        // the name itself holds a star.
        if (p < pattern.size() && pattern[p] == "*") {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == "?" || sameCharacter(pattern[p], name[n]))) {
            ++p;
            ++n;
        } else if (starP != std::string_view::npos) {
            // Let the last star take one more character and try again from there.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // The name is used up; stars left over match nothing, so "a*" accepts "a".
    while (p < pattern.size() && pattern[p] == "*")
        ++p;
    return p == pattern.size();
}

} // namespace

FILETIME fileTimeFromUnix(std::int64_t seconds, std::int64_t nanoseconds)
{
    // Times before 1601 have no FILETIME and become 0; without this check the sum would be
    // negative and wrap in the cast.
    if (seconds < -kSecondsFrom1601To1970)
        return 0;
    // Nanoseconds are cut to whole ticks: 1 s and 250 ns after 1970 gives 116444736010000002.
    return static_cast<FILETIME>(seconds + kSecondsFrom1601To1970) * kTicksPerSecond +
           static_cast<FILETIME>(nanoseconds / 100);
}

void unixFromFileTime(FILETIME t, std::int64_t& seconds, std::int64_t& nanoseconds)
{
    // The division rounds down from 1601, so nanoseconds stay within 0 to 999999900 even before
    // 1970: half a second before it gives seconds -1 and nanoseconds 500000000.
    seconds = static_cast<std::int64_t>(t / kTicksPerSecond) - kSecondsFrom1601To1970;
    nanoseconds = static_cast<std::int64_t>(t % kTicksPerSecond) * 100;
}

FILETIME currentFileTime()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return fileTimeFromUnix(now.tv_sec, now.tv_nsec);
}

std::optional<FindData> statusOf(const std::string& path)
{
    // A symbolic link is described itself, not its target, so a dangling link still has a status.
    // An empty path or a failing statx gives nullopt.
    struct statx sx = {};
    if (path.empty() || ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW,
                                STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return std::nullopt;
    const mode_t mode = sx.stx_mode;
    FindData data;
    data.name = std::string(paths::fileName(path));
    data.lastAccessTime = fromStatx(sx.stx_atime);
    data.lastWriteTime = fromStatx(sx.stx_mtime);
    // The time stored by setTimes wins, because Linux offers no call to set the birth time. Next
    // comes the file system's own birth time, then the last write time.
    if (auto restored = storedCreationTime(path))
        data.creationTime = *restored;
    else if ((sx.stx_mask & STATX_BTIME) && !g_noBirthTime)
        data.creationTime = fromStatx(sx.stx_btime);
    else
        data.creationTime = data.lastWriteTime;

    DWORD attributes = 0;
    // A directory keeps the default size of FindData.
    if (S_ISDIR(mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    else
        data.size = sx.stx_size;
    if (S_ISLNK(mode)) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE;
    } else {
        // Only the owner's write bit decides: mode 0464 reads as read-only although the group may
        // write.
        if (!(mode & S_IWUSR))
            attributes |= FILE_ATTRIBUTE_READONLY;
        // A stored 0 differs from no attribute at all: with 0 a file has no archive bit, without
        // the attribute it has one. The mask keeps a stored byte from claiming read-only or
        // directory.
        unsigned char stored = 0;
        if (readXattr(path, kAttributeXattr, &stored, 1) == 1)
            attributes |= stored & kStoredBits;
        else if (!S_ISDIR(mode))
            attributes |= FILE_ATTRIBUTE_ARCHIVE;
    }
    // NORMAL stands alone, reported only when no other bit is set.
    data.attributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    return data;
}

bool matchesPattern(std::string_view pattern, std::string_view name)
{
    if (wildcardMatch(characters(pattern), characters(name)))
        return true;
    // As in the Windows directory search, a final ".*" also matches no extension at
    // all, so "*.*" lists every entry.
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*")
        return wildcardMatch(characters(pattern.substr(0, pattern.size() - 2)), characters(name));
    // Reached only when the pattern has no final ".*"; with one, "readme.*" is tried again as
    // "readme" and so accepts the name "readme".
    return false;
}

std::vector<FindData> findFiles(const std::string& folder, std::string_view pattern)
{
    std::vector<FindData> out;
    const std::string base = folder.empty() ? std::string(".") : folder;
    // A folder that cannot be opened gives an empty list, the same as one without matches.
    DIR* dir = ::opendir(base.c_str());
    if (!dir)
        return out;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !matchesPattern(pattern, name))
            continue;
        // An entry removed since it was listed is left out.
        if (auto status = statusOf(paths::join(base, name)))
            out.push_back(std::move(*status));
    }
    ::closedir(dir);
    // readdir returns entries in no fixed order; sorting by bytes makes the result repeatable.
    std::sort(out.begin(), out.end(),
              [](const FindData& a, const FindData& b) { return a.name < b.name; });
    return out;
}

std::vector<FindData> findFiles(const std::string& folderAndPattern)
{
    const auto slash = folderAndPattern.rfind('/');
    if (slash == std::string::npos)
        return findFiles(std::string("."), folderAndPattern);
    return findFiles(slash == 0 ? std::string("/") : folderAndPattern.substr(0, slash),
                     std::string_view(folderAndPattern).substr(slash + 1));
}

bool exists(const std::string& path)
{
    struct stat st = {};
    // lstat makes a dangling link count as existing. Any failure, such as a folder that may not be
    // searched, reads as absent.
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path)
{
    struct stat st = {};
    // A link to a directory is not a directory here, in line with the attributes from statusOf.
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

DWORD getAttributes(const std::string& path)
{
    const auto status = statusOf(path);
    return status ? status->attributes : INVALID_FILE_ATTRIBUTES;
}

bool setAttributes(const std::string& path, DWORD attributes)
{
    // Everything is done on the object opened here, so a name swapped meanwhile is not touched.
    const Descriptor fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    // O_PATH needs no read permission on the object, and together with O_NOFOLLOW it opens a link
    // itself instead of failing.
    struct stat st = {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        return false;
    if (S_ISLNK(st.st_mode)) {
        // A link has no permissions or user attributes of its own: only "no change" succeeds.
        const DWORD current = getAttributes(path);
        // XOR leaves the bits that differ; differences outside the settable bits are ignored.
        return current != INVALID_FILE_ATTRIBUTES &&
               ((current ^ attributes) & (kStoredBits | FILE_ATTRIBUTE_READONLY)) == 0;
    }
    const std::string procPath = fd.procPath();
    const bool readOnly = attributes & FILE_ATTRIBUTE_READONLY;
    const mode_t mode = st.st_mode & 07777;
    // Read-only removes every write bit, but clearing it gives back only the owner's: 0664 becomes
    // 0444, and later 0644.
    const mode_t wanted = readOnly ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);

    // Clearing read-only comes first and setting it last, so the attribute can be written.
    if (!readOnly && wanted != mode) {
        if (::chmod(procPath.c_str(), wanted) != 0)
            return false;
        // changeXattr restores the mode found in st, so a stale one could bring read-only back.
        st.st_mode = (st.st_mode & ~mode_t(07777)) | wanted;
    }

    const unsigned char stored = static_cast<unsigned char>(attributes & kStoredBits);
    // What statusOf assumes when the attribute is missing. Only a differing value is stored, so a
    // plain file with just the archive bit carries no attribute.
    const unsigned char usual = S_ISDIR(st.st_mode) ? 0 : FILE_ATTRIBUTE_ARCHIVE;
    const bool ok = changeXattr(fd, st, [&] {
        if (stored != usual)
            return writeXattr(procPath, kAttributeXattr, &stored, 1);
        const int rc = removeXattr(procPath, kAttributeXattr);
        // Nothing to remove is already the wanted state.
        return (rc != 0 && errno == ENODATA) ? 0 : rc;
    });
    // Without extended attributes the stored bits are dropped and the call still goes on to the
    // permissions.
    if (!ok && !unsupported(errno))
        return false;

    if (readOnly && wanted != mode && ::chmod(procPath.c_str(), wanted) != 0)
        return false;
    return true;
}

bool setTimes(const std::string& path, const FILETIME* creation, const FILETIME* lastAccess,
              const FILETIME* lastWrite)
{
    const Descriptor fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st = {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        return false;
    const bool link = S_ISLNK(st.st_mode);

    if (lastAccess || lastWrite) {
        auto toTimespec = [](const FILETIME* t) {
            // UTIME_OMIT leaves a time unchanged, which is how a null pointer is honoured when
            // only the other time is given.
            timespec ts{0, UTIME_OMIT};
            if (t) {
                std::int64_t seconds = 0, nanoseconds = 0;
                unixFromFileTime(*t, seconds, nanoseconds);
                ts.tv_sec = static_cast<time_t>(seconds);
                ts.tv_nsec = static_cast<long>(nanoseconds);
            }
            return ts;
        };
        const timespec times[2] = {toTimespec(lastAccess), toTimespec(lastWrite)};
        // Flags 0 lets the kernel follow the /proc path to the opened object. A link is named by
        // its own path instead, with NOFOLLOW so that its target keeps its times.
        const int rc = link ? ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)
                            : ::utimensat(AT_FDCWD, fd.procPath().c_str(), times, 0);
        if (rc != 0)
            return false;
    }

    // Links keep no user attributes; like a file system without them, the time is dropped.
    if (creation && !link) {
        // Lowest byte first whatever the machine's byte order, the exact reverse of
        // storedCreationTime.
        std::array<unsigned char, 8> bytes{};
        for (std::size_t i = 0; i < 8; ++i)
            bytes[i] = static_cast<unsigned char>(*creation >> (8 * i));
        const std::string procPath = fd.procPath();
        const bool ok = changeXattr(fd, st, [&] {
            return writeXattr(procPath, kCreationXattr, bytes.data(), bytes.size());
        });
        if (!ok && !unsupported(errno))
            return false;
    }
    return true;
}

void simulateFileSystem(FileSystemSimulation simulation)
{
    // Both flags are replaced on each call and hold for the whole process; a default of false in
    // both fields is not assumed here.
    g_noXattr = simulation.noExtendedAttributes;
    g_noBirthTime = simulation.noBirthTime;
}

namespace {

template <typename Write> bool writeLoop(const void* data, std::size_t size, Write write)
{
    const auto* p = static_cast<const char*>(data);
    // One call may take only part of the data: if 4 of 10 bytes go out, the next call starts at
    // byte 4 with 6 left. Size 0 succeeds without a call.
    while (size > 0) {
        const ssize_t n = write(p, size);
        if (n < 0 && errno == EINTR)
            continue;
        // Any error but EINTR ends the loop, including EAGAIN on a non-blocking descriptor; bytes
        // already written stay written. A return of 0 also ends it, as it could otherwise repeat
        // forever.
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool writeAll(int fd, const void* data, std::size_t size)
{
    return writeLoop(data, size, [fd](const char* p, std::size_t n) { return ::write(fd, p, n); });
}

bool sendAll(int fd, const void* data, std::size_t size)
{
    // MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE, which by default
    // ends the process. It needs a socket; other descriptors go through writeAll.
    return writeLoop(data, size,
                     [fd](const char* p, std::size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); });
}

bool isVirtualFileSystemType(std::string_view type)
{
    // Names must match exactly, case included. This list is longer than the one of magic numbers:
    // autofs and nsfs, for example, are known by name only.
    static constexpr std::string_view kTypes[] = {
        "proc",       "sysfs",      "devtmpfs",    "devpts",   "cgroup",    "cgroup2", "debugfs",
        "tracefs",    "securityfs", "pstore",      "bpf",      "configfs",  "fusectl", "mqueue",
        "hugetlbfs",  "autofs",     "binfmt_misc", "efivarfs", "selinuxfs", "smackfs", "nsfs",
        "rpc_pipefs", "nfsd",       "sockfs",      "pipefs"};
    for (const std::string_view known : kTypes)
        if (type == known)
            return true;
    return false;
}

bool isVirtualFileSystemMagic(unsigned long magic)
{
    // The number must arrive without sign extension: 0xcafe4a11 widened from a negative 32-bit int
    // would be 0xffffffffcafe4a11 in a 64-bit long and match nothing.
    static constexpr unsigned long kMagics[] = {
        0x9fa0,     // proc
        0x62656572, // sysfs
        0x1cd1,     // devpts
        0x27e0eb,   // cgroup
        0x63677270, // cgroup2
        0x64626720, // debugfs
        0x74726163, // tracefs
        0x73636673, // securityfs
        0x6165676c, // pstore
        0xcafe4a11, // bpf
        0x62656570, // configfs
        0x65735543, // fusectl
        0xde5e81e4, // efivarfs
        0x19800202, // mqueue
        0x958458f6, // hugetlbfs
        0x42494e4d, // binfmt_misc
        0xf97cff8c, // selinuxfs
    };
    return std::find(std::begin(kMagics), std::end(kMagics), magic) != std::end(kMagics);
}

} // namespace qz::files
