#include "components/FLTLIB/filter_rules.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>

#include "platform/files.h"
#include "platform/text.h"

namespace qz::fltlib {
namespace {

// Besides the kernel's interface file systems: the initial root and FUSE mounts of user space.
constexpr std::array<std::string_view, 2> kPseudoTypes = {"rootfs", "fuse"};

constexpr std::array<std::string_view, 12> kNetworkTypes = {
    "nfs",  "nfs4", "cifs",     "smb3",      "smbfs",  "9p",
    "ceph", "afs",  "virtiofs", "glusterfs", "lustre", "ncpfs"};

bool isMemoryFileSystem(std::string_view type)
{
    return type == "tmpfs" || type == "ramfs";
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view v)
{
    for (const auto& item : list)
        if (item == v)
            return true;
    return false;
}

std::string unescapeMountField(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                            (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

std::vector<std::string_view> splitBlanks(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

bool parseSigned(std::string_view token, long long& value)
{
    std::string text(token);
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 0);
    return errno == 0 && end && *end == '\0' && !text.empty();
}

bool parseUnsigned(std::string_view token, unsigned long long& value)
{
    std::string text(token);
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text.c_str(), &end, 0);
    return errno == 0 && end && *end == '\0' && !text.empty();
}

OpenIntent intentOfFlags(unsigned long long flags)
{
    // Any write mode, truncation or creation changes the folder or the file.
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_TRUNC | O_CREAT)) != 0)
        return OpenIntent::MayWrite;
    return OpenIntent::ReadOnly;
}

// How a system call opens its file: which argument holds the flags, or a fixed intent.
struct OpenCall
{
    long number;
    int flagsArgument; // -1: the intent below applies
    OpenIntent intent;
};

// x86-64 first; 32-bit numbers after (none of them opens a file on x86-64).
constexpr std::array<OpenCall, 20> kOpenCalls = {{
    {2, 1, OpenIntent::Unknown},    // open
    {257, 2, OpenIntent::Unknown},  // openat
    {304, 2, OpenIntent::Unknown},  // open_by_handle_at
    {85, -1, OpenIntent::MayWrite}, // creat
    // openat2 keeps its flags in the caller's memory, which another thread may change after
    // the kernel copied them: they cannot be trusted.
    {437, -1, OpenIntent::Unknown},
    {59, -1, OpenIntent::ReadOnly},  // execve
    {322, -1, OpenIntent::ReadOnly}, // execveat
    {134, -1, OpenIntent::ReadOnly}, // uselib
    {163, -1, OpenIntent::MayWrite}, // acct
    {167, -1, OpenIntent::MayWrite}, // swapon
    {5, 1, OpenIntent::Unknown},     // i386 open
    {295, 2, OpenIntent::Unknown},   // i386 openat
    {342, 2, OpenIntent::Unknown},   // i386 open_by_handle_at
    {8, -1, OpenIntent::MayWrite},   // i386 creat
    {11, -1, OpenIntent::ReadOnly},  // i386 execve
    {358, -1, OpenIntent::ReadOnly}, // i386 execveat
    {86, -1, OpenIntent::ReadOnly},  // i386 uselib
    {51, -1, OpenIntent::MayWrite},  // i386 acct
    {87, -1, OpenIntent::MayWrite},  // i386 swapon
    {-1, -1, OpenIntent::Unknown},   // not in a system call (a core dump, a kernel thread)
}};

constexpr long kX32SyscallBit = 0x40000000;

} // namespace

std::vector<MountEntry> parseMounts(std::string_view text)
{
    std::vector<MountEntry> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const auto fields = splitBlanks(line);
        if (fields.size() < 3)
            continue;
        out.push_back(MountEntry{unescapeMountField(fields[0]), unescapeMountField(fields[1]),
                                 unescapeMountField(fields[2])});
    }
    return out;
}

bool isPseudoFileSystem(std::string_view type)
{
    if (type.starts_with("fuse.")) // user-space file systems (gvfs, portals, sshfs, lxcfs)
        return true;
    return files::isVirtualFileSystemType(type) || contains(kPseudoTypes, type);
}

bool isWatchedByDefault(const MountEntry& mount)
{
    if (mount.mountPoint.empty() || mount.mountPoint.front() != '/')
        return false;
    if (isPseudoFileSystem(mount.type) || contains(kNetworkTypes, mount.type))
        return false;
    if (isMemoryFileSystem(mount.type))
        return mount.mountPoint == "/tmp" || mount.mountPoint == "/var/tmp";
    return true;
}

const MountEntry* containingMount(const std::vector<MountEntry>& mounts, std::string_view path)
{
    const MountEntry* best = nullptr;
    for (const auto& mount : mounts) {
        const std::string& point = mount.mountPoint;
        const bool inside = point == "/"
                                ? path.starts_with('/')
                                : path.starts_with(point) &&
                                      (path.size() == point.size() || path[point.size()] == '/');
        // A later line with the same mount point is mounted over the earlier one.
        if (inside && (!best || point.size() >= best->mountPoint.size()))
            best = &mount;
    }
    return best;
}

OpenIntent classifySyscall(std::string_view syscallLine)
{
    while (!syscallLine.empty() && (syscallLine.back() == '\n' || syscallLine.back() == ' '))
        syscallLine.remove_suffix(1);
    const auto fields = splitBlanks(syscallLine);
    long long number = 0;
    if (fields.empty() || !parseSigned(fields[0], number)) // "running" or garbage
        return OpenIntent::Unknown;
    if (number > 0)
        number &= ~kX32SyscallBit;
    for (const auto& call : kOpenCalls) {
        if (call.number != number)
            continue;
        if (call.flagsArgument < 0)
            return call.intent;
        const std::size_t index = 1 + static_cast<std::size_t>(call.flagsArgument);
        unsigned long long flags = 0;
        if (index >= fields.size() || !parseUnsigned(fields[index], flags))
            return OpenIntent::Unknown;
        return intentOfFlags(flags);
    }
    return OpenIntent::Unknown;
}

int parseThreadGroup(std::string_view statusText)
{
    std::size_t at = statusText.starts_with("Tgid:") ? 0 : statusText.find("\nTgid:");
    if (at == std::string_view::npos)
        return 0;
    at = statusText.find(':', at) + 1;
    const std::size_t end = statusText.find('\n', at);
    const auto fields =
        splitBlanks(statusText.substr(at, end == std::string_view::npos ? end : end - at));
    long long value = 0;
    if (fields.empty() || !parseSigned(fields[0], value) || value <= 0 || value > 0x7fffffff)
        return 0;
    return static_cast<int>(value);
}

bool isUnderFolder(std::string_view path, std::string_view folder)
{
    if (folder.empty() || path.empty() || path.front() != '/')
        return false;
    if (folder == "/")
        return true;
    if (path.size() < folder.size() ||
        !text::equalsIgnoreCase(path.substr(0, folder.size()), folder))
        return false;
    return path.size() == folder.size() || path[folder.size()] == '/';
}

std::optional<std::string> normalizeFolder(std::string_view text)
{
    if (text.empty() || text.front() != '/')
        return std::nullopt;
    while (text.size() > 1 && text.back() == '/')
        text.remove_suffix(1);
    return std::string(text);
}

std::optional<std::string> normalizeExtension(std::string_view text)
{
    if (text.starts_with('.'))
        text.remove_prefix(1);
    if (text.empty() || text.find('/') != std::string_view::npos)
        return std::nullopt;
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool hasExtension(std::string_view path, std::string_view extension)
{
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.size() <= extension.size() + 1)
        return false;
    const std::string_view tail = name.substr(name.size() - extension.size());
    return name[name.size() - extension.size() - 1] == '.' &&
           text::equalsIgnoreCase(tail, extension);
}

std::optional<std::string> textFromBytes(const void* data, std::uint32_t length)
{
    if (length % 2 != 0 || (length > 0 && !data))
        return std::nullopt;
    std::u16string wide(length / 2, u'\0');
    if (length > 0)
        std::memcpy(wide.data(), data, length);
    if (const std::size_t nul = wide.find(u'\0'); nul != std::u16string::npos)
        wide.resize(nul);
    return text::toUtf8(wide);
}

std::vector<std::string> splitList(std::string_view text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ';' || text[i] == '\0') {
            if (i > start)
                out.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

std::uint64_t parseStartTime(std::string_view statLine)
{
    const std::size_t close = statLine.rfind(')');
    if (close == std::string_view::npos)
        return 0;
    const auto fields = splitBlanks(statLine.substr(close + 1));
    constexpr std::size_t kStartTimeIndex = 19; // field 22; the first field after ')' is field 3
    unsigned long long value = 0;
    if (fields.size() <= kStartTimeIndex || !parseUnsigned(fields[kStartTimeIndex], value))
        return 0;
    return value;
}

bool onlyRootMayWrite(const struct stat& st)
{
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::int64_t minimumCleanAgeNs(long fileSystemType)
{
    // File systems that stamp files in nanoseconds: a change after a few clock ticks always
    // moves ctime. Others may keep a stamp for up to two seconds (FAT).
    constexpr long kFineGrained[] = {0xEF53,     0x58465342, 0x9123683E, 0x01021994,
                                     0xF2F52010, 0x2FC12FC1, 0x794C7630, 0xCA451A4E};
    for (const long type : kFineGrained)
        if (type == fileSystemType)
            return 100'000'000LL;
    return 2'000'000'000LL;
}

std::int64_t toNanoseconds(const struct timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

std::size_t ScanCache::KeyHash::operator()(const Key& key) const
{
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(key.inode) *
                                          0x9E3779B97F4A7C15ULL ^
                                      static_cast<std::uint64_t>(key.device));
}

ScanCache::Stamp ScanCache::stampOf(const struct stat& st)
{
    return Stamp{toNanoseconds(st.st_mtim), toNanoseconds(st.st_ctim), st.st_size};
}

bool ScanCache::contains(const struct stat& st) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_entries.find(Key{st.st_dev, st.st_ino});
    return it != m_entries.end() && it->second == stampOf(st);
}

bool ScanCache::insert(const struct stat& st, std::int64_t nowNs, std::int64_t minimumAgeNs)
{
    const Stamp stamp = stampOf(st);
    if (nowNs - stamp.ctimeNs < minimumAgeNs || nowNs - stamp.mtimeNs < minimumAgeNs)
        return false;
    std::lock_guard lock(m_mutex);
    if (m_entries.size() >= kMaxEntries)
        m_entries.clear();
    m_entries[Key{st.st_dev, st.st_ino}] = stamp;
    return true;
}

bool ScanCache::erase(const struct stat& st)
{
    std::lock_guard lock(m_mutex);
    return m_entries.erase(Key{st.st_dev, st.st_ino}) > 0;
}

bool ScanCache::sameStamp(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && stampOf(a) == stampOf(b);
}

void ScanCache::clear()
{
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

std::size_t ScanCache::size() const
{
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

} // namespace qz::fltlib
