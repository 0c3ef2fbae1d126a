// The file area (YARA rules over the home folder) and the file actions of the engine: ending
// processes, deleting trees, deletion at the next start.
#include "components/QzMcEng/mc_scan.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "components/QzMcEng/QzMcEng.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"

// Last: yara.h defines error names (ERROR_SUCCESS, ...) as macros that would clash with the
// platform's constants.
#include <yara.h>

namespace qz::mceng {
namespace {

// The start folder has depth 0, so folders down to depth 48 are read and those at 49 are passed
// over. This bounds the recursion of Walk::folder().
constexpr int kMaxDepth = 48;
// Applies to each call of the scanner, not to the file as a whole: a file tried against three
// compiled rule sets may take about 30 seconds.
constexpr int kYaraTimeoutSeconds = 10;

// Devices of the kernel's virtual file systems, which the walk never enters.
std::set<dev_t> virtualDevices()
{
    std::set<dev_t> devices;
    FILE* mounts = ::setmntent("/proc/self/mounts", "r");
    // An unreadable mount table gives an empty set, so no folder is then left out on this ground.
    if (!mounts)
        return devices;
    while (const mntent* m = ::getmntent(mounts)) {
        struct stat st = {};
        // The type is tested first, so stat() is not called on mounts of other types, where an
        // unresponsive one could block the scan before it starts.
        if (files::isVirtualFileSystemType(m->mnt_type) && ::stat(m->mnt_dir, &st) == 0)
            devices.insert(st.st_dev);
    }
    ::endmntent(mounts);
    return devices;
}

// Passed to yaraCallback() as its user pointer; an empty threat means that no rule has matched.
struct Match
{
    std::string threat;
};

int yaraCallback(YR_SCAN_CONTEXT*, int message, void* data, void* user)
{
    if (message != CALLBACK_MSG_RULE_MATCHING)
        return CALLBACK_CONTINUE;
    const auto* rule = static_cast<const YR_RULE*>(data);
    auto* match = static_cast<Match*>(user);
    // The rule's identifier is the fallback name. A non-empty string meta called "threat" replaces
    // it: a rule Abc with threat = "Worm.X" is reported as Worm.X, and of several such metas the
    // last wins.
    match->threat = rule->identifier;
    const YR_META* meta = nullptr;
    yr_rule_metas_foreach(rule, meta)
    {
        if (meta->type == META_TYPE_STRING && std::strcmp(meta->identifier, "threat") == 0 &&
            meta->string && *meta->string)
            match->threat = meta->string;
    }
    return CALLBACK_ABORT; // one finding per file
}

// Returns the path unchanged when it cannot be resolved, for instance because the file is gone, so
// callers always have a text to compare.
std::string realPathOf(const std::string& path)
{
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return path;
    std::string out = real;
    std::free(real);
    return out;
}

// State of one file scan, shared by the whole recursion. A false result from file() or folder()
// travels up to end the walk, while an entry that cannot be opened gives true and is merely passed
// over.
struct Walk
{
    const Database& database;
    const Places& places;
    Reporter& reporter;
    std::set<dev_t> virtualDevices;
    std::set<std::string> skip;

    // False when the area must end.
    bool file(const std::string& path, const struct stat& st)
    {
        if (!reporter.progress(path))
            return false;
        // Empty files are not opened; a file of exactly maxFileSize bytes is still scanned.
        if (st.st_size == 0 || static_cast<std::uint64_t>(st.st_size) > places.maxFileSize)
            return true;
        // The name may have been replaced since the folder was read. O_NOFOLLOW makes the open
        // fail on a symbolic link, O_NONBLOCK keeps it from waiting on a pipe, and the fstat()
        // below checks that the descriptor is a regular file.
        const int fd =
            ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return true;
        struct stat opened = {};
        Match match;
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode))
            for (const YaraRules& rules : database.yara) {
                // Scanning by descriptor makes YARA read the file that was just checked, whatever
                // the path names by now. A time-out without a match leaves threat empty, and the
                // loop goes on to the next rule set.
                yr_rules_scan_fd(rules.get(), fd, SCAN_FLAGS_FAST_MODE, yaraCallback, &match,
                                 kYaraTimeoutSeconds);
                if (!match.threat.empty())
                    break;
            }
        ::close(fd);
        // The descriptor is closed before the report goes out, so it is not held while the
        // receiver handles the finding.
        return match.threat.empty() || reporter.finding(fileForm(path, match.threat, 0, false));
    }

    bool folder(const std::string& path, int depth)
    {
        // A plain text comparison is enough: skip holds resolved paths, and the walk starts at a
        // resolved folder and follows no links.
        if (depth > kMaxDepth || skip.count(path))
            return true;
        DIR* dir = ::opendir(path.c_str());
        if (!dir)
            return true;
        // The folder is read completely and closed before any child is visited, so the recursion
        // does not hold one open descriptor per level. Sorting makes the order independent of the
        // file system.
        std::vector<std::pair<std::string, struct stat>> entries;
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            // A symbolic link keeps its own type here and so is neither file nor folder below.
            // This keeps the walk from looping and from leaving the home folder through a link.
            struct stat st = {};
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                entries.emplace_back(paths::join(path, entry->d_name), st);
        }
        ::closedir(dir);
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [child, st] : entries) {
            if (S_ISREG(st.st_mode)) {
                if (!file(child, st))
                    return false;
            } else if (S_ISDIR(st.st_mode) && !virtualDevices.count(st.st_dev)) {
                if (!folder(child, depth + 1))
                    return false;
            }
        }
        return true;
    }
};

// The restart record holds one path a line, so a line break inside a path would turn it into two
// entries. A relative path is refused because its meaning would change with the current folder.
bool absoluteWithoutBreak(const std::string& path)
{
    return !path.empty() && path.front() == '/' && path.find('\n') == std::string::npos &&
           path.find('\r') == std::string::npos;
}

} // namespace

void scanFileArea(const Database& database, const Places& places, Reporter& reporter)
{
    if (database.yara.empty() || places.home.empty())
        return;
    Walk walk{database, places, reporter, virtualDevices(), {}};
    // Skip folders and home are both resolved, so a skip folder given through a link still equals
    // the path that the walk arrives at.
    for (const std::string& folder : places.skipFolders)
        walk.skip.insert(realPathOf(folder));
    const std::string home = realPathOf(places.home);
    struct stat st = {};
    if (::lstat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        walk.folder(home, 0);
}

HKEY rootOfHandle(std::uint32_t handle)
{
    switch (handle) {
    case kQzMcClassesRoot:
        return HKEY_CLASSES_ROOT;
    case kQzMcCurrentUser:
        return HKEY_CURRENT_USER;
    case kQzMcLocalMachine:
        return HKEY_LOCAL_MACHINE;
    case kQzMcUsers:
        return HKEY_USERS;
    case kQzMcCurrentConfig:
        return HKEY_CURRENT_CONFIG;
    default:
        return nullptr;
    }
}

std::uint32_t handleOfRoot(HKEY root)
{
    // Searches through rootOfHandle() instead of keeping a second table, so the two directions
    // cannot disagree.
    for (std::uint32_t handle :
         {kQzMcClassesRoot, kQzMcCurrentUser, kQzMcLocalMachine, kQzMcUsers, kQzMcCurrentConfig})
        if (rootOfHandle(handle) == root)
            return handle;
    return 0;
}

int killProcessesOf(const std::string& path)
{
    if (!absoluteWithoutBreak(path))
        return -1;
    // Images are compared as text, so a link must first become the file it points to. If the file
    // is already gone the given path is kept, which can still match an image marked " (deleted)".
    const std::string target = realPathOf(path);
    const pid_t self = ::getpid();
    int ended = 0;
    for (const process::ProcessEntry& entry : process::enumerate()) {
        if (entry.pid <= 1 || entry.pid == self)
            continue;
        // A file replaced or deleted since the start shows as "path (deleted)".
        const std::string& image = entry.imagePath;
        if ((image == target || image == target + " (deleted)") && process::terminate(entry.pid))
            ++ended;
    }
    return ended;
}

int deleteTree(const std::string& path)
{
    struct stat st = {};
    if (!absoluteWithoutBreak(path) || ::lstat(path.c_str(), &st) != 0)
        return 0;
    // Resolving also catches other spellings of the root, such as "/usr/..". A path that is itself
    // a link to the root is no folder to lstat(), so only the link is removed.
    if (S_ISDIR(st.st_mode) && realPathOf(path) == "/")
        return 0;
    // remove_all removes a symbolic link itself and never descends through one.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    // A result of 0 does not mean that the tree is untouched: entries removed before the error
    // stay removed.
    return ec ? 0 : 1;
}

std::string deleteAtRestartRecordPath()
{
    return paths::join(paths::stateHome(), "brevanthorix", "delete_at_restart.txt");
}

namespace {

// A missing record reads as an empty list. Lines that are not absolute paths are dropped here, so
// the next write leaves them out of the record.
std::vector<std::string> readRecord(const std::string& record)
{
    std::vector<std::string> lines;
    std::ifstream in(record, std::ios::binary);
    std::string line;
    while (std::getline(in, line))
        if (absoluteWithoutBreak(line))
            lines.push_back(line);
    return lines;
}

bool writeRecord(const std::string& record, const std::vector<std::string>& lines)
{
    std::string bytes;
    for (const std::string& line : lines)
        bytes += line + "\n";
    // The temporary file lies beside the record because rename() works only within one file
    // system. Syncing before the rename keeps a crash from leaving a half-written record under the
    // final name.
    std::string temp = record + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    bool ok = files::writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    // close() stands before ok so that it runs even when writing failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), record.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

} // namespace

bool recordDeleteAtRestart(const std::string& path)
{
    if (!absoluteWithoutBreak(path))
        return false;
    const std::string record = deleteAtRestartRecordPath();
    if (!paths::makeFolders(std::string(paths::parentFolder(record)), 0700))
        return false;
    std::vector<std::string> lines = readRecord(record);
    // A path already listed counts as recorded, and the file is not rewritten.
    if (std::find(lines.begin(), lines.end(), path) != lines.end())
        return true;
    lines.push_back(path);
    return writeRecord(record, lines);
}

int carryOutDeletesAtRestart(const std::string& recordPath)
{
    // The record must be a regular file and not a link, since its owner decides below what root
    // may delete.
    struct stat recordStatus = {};
    if (::lstat(recordPath.c_str(), &recordStatus) != 0 || !S_ISREG(recordStatus.st_mode))
        return 0;
    // Each listed path is tried once: the record is removed after the loop, even when some entries
    // could not be deleted.
    int deleted = 0;
    for (const std::string& path : readRecord(recordPath)) {
        struct stat st = {};
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        // Root acts only for the record's owner: the record must not delete others' files.
        if (::geteuid() == 0 && st.st_uid != recordStatus.st_uid)
            continue;
        const int rc = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
        if (rc == 0)
            ++deleted;
    }
    ::unlink(recordPath.c_str());
    return deleted;
}

} // namespace qz::mceng
