/*
 * Finds unneeded files by a table of rules, and tests a single path against the same table.
 * findGarbageFiles makes one Walk per rule, which searches that rule's roots folder by folder
 * through open descriptors and hands each accepted file that no visible process holds to the
 * report callback. A false from the callback unwinds the recursion and ends the whole search.
 * isGarbageFile works the other way: matchesRule follows one given path down from a root, with the
 * same fileAccepted and folderEnterable checks. SearchPlaces supplies the roots and the clock to
 * both, so a change to a rule reaches the search and the later check together.
 */
#include "components/QzCleanX/garbage.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace qz::cleanx {
namespace {

constexpr std::time_t kDay = 24 * 60 * 60;
// Temporary folders are searched this deep; deeper folders are left alone.
constexpr int kTemporaryDepth = 32;
constexpr int kThumbnailDepth = 4;
// Counted in folders entered: ~/a/b/c/core is still looked at, ~/a/b/c/d/core is not.
constexpr int kCoreDumpDepth = 3;

enum class Kind { Thumbnail, Temporary, CrashReport, CoreDump, PartialDownload };

// One kind of finding. The constants below fill the fields by position, so a field added or moved
// here has to be followed in each of them.
struct Rule
{
    Kind kind;
    int maxDepth;           // folders below the root that are entered
    bool ownedFolders;      // only folders of the user are entered
    bool skipHiddenFolders; // folders whose name starts with '.' are left out
    std::time_t minimumAge; // seconds untouched
    // Called last by fileAccepted with the open folder and the bare name, so a test can open the
    // file relative to that folder.
    bool (*accepts)(int folder, const std::string& name);
};

bool anyFile(int, const std::string&)
{
    return true;
}

bool isCrashReport(int, const std::string& name)
{
    // The suffix has 6 characters, so a file named just ".crash" is refused.
    return name.size() > 6 && name.ends_with(".crash");
}

bool hasElfCoreHeader(int folder, const std::string& name)
{
    // O_NOATIME: reading the header must not make the file look touched.
    const int fd =
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOATIME | O_NONBLOCK | O_CLOEXEC);
    // O_NOATIME needs ownership of the file (or privilege), which fileAccepted has checked before
    // it gets here. O_NONBLOCK keeps the open from hanging should the name have become a fifo.
    if (fd < 0)
        return false;
    // Just long enough for the 16 identification bytes and the two-byte type after them; a shorter
    // file fails the length test below.
    unsigned char header[18] = {};
    const ssize_t got = ::pread(fd, header, sizeof header, 0);
    ::close(fd);
    if (got != static_cast<ssize_t>(sizeof header) || std::memcmp(header,
                                                                  "\x7f"
                                                                  "ELF",
                                                                  4) != 0)
        return false;
    constexpr unsigned kCoreType = 4;                                      // ET_CORE
    // Byte 5 gives the byte order: 04 00 read as little-endian and 00 04 read as big-endian both
    // make 4. Other order values are refused below.
    const unsigned type = header[5] == 2 ? (header[16] << 8) | header[17]  // big-endian
                                         : header[16] | (header[17] << 8); // little-endian
    return (header[5] == 1 || header[5] == 2) && type == kCoreType;
}

bool isCoreDump(int folder, const std::string& name)
{
    // The name is judged first, so files with other names are never opened. "core" and "core.1234"
    // go on to the header check; "core." and "core.12a" do not.
    if (name != "core") {
        if (!name.starts_with("core.") || name.size() == 5)
            return false;
        if (!std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
    }
    return hasElfCoreHeader(folder, name);
}

bool isPartialDownload(int, const std::string& name)
{
    const std::string upper = text::asciiUpper(name);
    for (const std::string_view suffix : {".PART", ".CRDOWNLOAD", ".PARTIAL"}) {
        // Strictly longer than the suffix: "film.Part" matches, a file named only ".part" does
        // not.
        if (upper.size() > suffix.size() && upper.ends_with(suffix))
            return true;
    }
    return false;
}

// The zero age lets a thumbnail through whatever its timestamps are.
constexpr Rule kThumbnails{Kind::Thumbnail, kThumbnailDepth, true, false, 0, &anyFile};
constexpr Rule kTemporary{Kind::Temporary, kTemporaryDepth, true, false, 7 * kDay, &anyFile};
// Depth 0 looks only at files directly in the root; kPartialDownloads does the same.
constexpr Rule kCrashReports{Kind::CrashReport, 0, true, false, 7 * kDay, &isCrashReport};
constexpr Rule kCoreDumps{Kind::CoreDump, kCoreDumpDepth, true, true, 7 * kDay, &isCoreDump};
constexpr Rule kPartialDownloads{Kind::PartialDownload, 0, true, false, 2 * kDay,
                                 &isPartialDownload};

// Each rule with its roots.
std::vector<std::pair<const Rule*, std::vector<std::string>>> rulesOf(const SearchPlaces& places)
{
    // The pointers refer to the constants above, which live as long as the program, while the root
    // lists are copies.
    return {
        {&kThumbnails, places.thumbnails},       {&kTemporary, places.temporary},
        {&kCrashReports, {places.crashReports}}, {&kCoreDumps, {places.home}},
        {&kPartialDownloads, places.downloads},
    };
}

bool isVirtual(int fd)
{
    struct statfs info = {};
    // A file system that cannot be identified counts as virtual, so openRoot turns it down.
    if (::fstatfs(fd, &info) != 0)
        return true;
    return files::isVirtualFileSystemMagic(static_cast<unsigned long>(info.f_type));
}

bool untouchedFor(const struct stat& status, std::time_t now, std::time_t age)
{
    if (age == 0)
        return true;
    // The status change time is included because a rename or an owner change moves it even when
    // the other two stay old.
    const std::time_t newest =
        std::max({status.st_atim.tv_sec, status.st_mtim.tv_sec, status.st_ctim.tv_sec});
    // The limit itself counts as untouched: with now 1000000 and 7 days (604800 seconds), a newest
    // time of 395200 passes and 395201 does not.
    return newest <= now - age;
}

// The file rule of one entry, apart from whether a process holds it.
bool fileAccepted(const Rule& rule, int folder, const std::string& name, const struct stat& status,
                  std::time_t now)
{
    // The order matters: the rule's own test may open the file, so it runs only for regular files
    // of the user that are old enough.
    return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
           untouchedFor(status, now, rule.minimumAge) && rule.accepts(folder, name);
}

// Whether a folder below the root may be entered (the root's own device only).
bool folderEnterable(const Rule& rule, const std::string& name, const struct stat& status,
                     dev_t device)
{
    // Another device number means something is mounted here, and the search stays on the root's
    // file system. A symbolic link fails the folder test, as the callers stat without following
    // it.
    if (!S_ISDIR(status.st_mode) || status.st_dev != device)
        return false;
    // Applies below the root only. The root itself has no owner test, so a /tmp belonging to root
    // can still be searched.
    if (rule.ownedFolders && status.st_uid != ::geteuid())
        return false;
    if (rule.skipHiddenFolders && name.starts_with('.'))
        return false;
    // The product's own runtime folder holds live state.
    return !(rule.kind == Kind::Temporary && name.starts_with("brevanthorix-"));
}

// Opens a search root and returns a descriptor the caller must close, or -1. The device is written
// only on success. O_NOFOLLOW refuses a root whose last part is a symbolic link.
int openRoot(const std::string& root, dev_t& device)
{
    if (root.empty() || root.front() != '/')
        return -1;
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || isVirtual(fd)) {
        ::close(fd);
        return -1;
    }
    device = status.st_dev;
    return fd;
}

// Searches the roots of one rule, depth first. It keeps references to its arguments, so they must
// outlive it.
class Walk
{
public:
    Walk(const Rule& rule, const SearchPlaces& places, OpenFiles& openFiles, const Report& report)
        : m_rule(rule), m_places(places), m_openFiles(openFiles), m_report(report)
    {}

    // False when a report stopped the search.
    bool root(const std::string& path)
    {
        dev_t device = 0;
        const int fd = openRoot(path, device);
        if (fd < 0)
            return true;
        struct stat status = {};
        // A root already reached from an earlier one is skipped: with $TMPDIR at /tmp/x, the walk
        // of /tmp may have entered it before. Skipping counts as going on, not as a stop.
        const bool fresh =
            ::fstat(fd, &status) == 0 && m_visited.insert({status.st_dev, status.st_ino}).second;
        m_device = device;
        const bool going = !fresh || folder(fd, path, 0);
        ::close(fd);
        return going;
    }

private:
    bool folder(int fd, const std::string& path, int depth)
    {
        // The names are read whole and the listing closed before any report or recursion, so no
        // directory stream stays open on the way down. An unreadable folder simply gives no names.
        std::vector<std::string> names;
        // closedir closes the descriptor it was given, so the listing gets a duplicate and fd
        // stays usable for the calls below.
        if (const int listFd = ::dup(fd); listFd >= 0) {
            if (DIR* listing = ::fdopendir(listFd)) {
                while (const dirent* entry = ::readdir(listing)) {
                    const std::string_view name = entry->d_name;
                    if (name != "." && name != "..")
                        names.emplace_back(name);
                }
                ::closedir(listing);
            } else {
                ::close(listFd);
            }
        }
        // readdir gives no useful order; sorting makes the findings come in the same order for the
        // same content.
        std::sort(names.begin(), names.end());

        std::vector<std::string> folders;
        for (const std::string& name : names) {
            struct stat status = {};
            if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            // Folders are set aside, so the files of a folder are reported before anything below
            // it.
            if (S_ISDIR(status.st_mode)) {
                if (depth < m_rule.maxDepth && folderEnterable(m_rule, name, status, m_device))
                    folders.push_back(name);
                continue;
            }
            if (!fileAccepted(m_rule, fd, name, status, m_places.now))
                continue;
            const std::string text = reportTextOfPath(paths::join(path, name));
            // The open-file test comes last because it may read all of /proc again.
            if (text.empty() || m_openFiles.isOpen(status.st_dev, status.st_ino))
                continue;
            if (!m_report(text))
                return false;
        }

        for (const std::string& name : folders) {
            const int sub =
                ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0)
                continue;
            // Checked again on the open folder: the name may have been swapped meanwhile.
            struct stat status = {};
            bool going = true;
            // The insert stands last so that only a folder that passed the other checks is marked
            // as visited. A refused or repeated folder leaves going true and the search moves on.
            if (::fstat(sub, &status) == 0 && folderEnterable(m_rule, name, status, m_device) &&
                m_visited.insert({status.st_dev, status.st_ino}).second)
                going = folder(sub, paths::join(path, name), depth + 1);
            ::close(sub);
            if (!going)
                return false;
        }
        return true;
    }

    const Rule& m_rule;
    const SearchPlaces& m_places;
    OpenFiles& m_openFiles;
    const Report& m_report;
    // Folders entered so far, by device and inode, over all roots of this rule; keeps a folder
    // reachable twice from being reported twice.
    std::set<std::pair<dev_t, ino_t>> m_visited;
    dev_t m_device = 0;
};

// a is b or a folder above it.
bool holds(const std::string& a, const std::string& b)
{
    // The slash test keeps "/home/u" from holding "/home/user2". "/" needs its own case, as the
    // character after it is not a slash.
    return a == "/" || b == a || (b.size() > a.size() && b.starts_with(a) && b[a.size()] == '/');
}

std::string realPath(const std::string& path)
{
    // The result is empty when the path does not exist or cannot be resolved, and callers have to
    // test for that.
    char resolved[PATH_MAX] = {};
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// $TMPDIR, unless it would make the user's own files look temporary.
std::string userTemporaryFolder(const std::string& home)
{
    const char* tmp = std::getenv("TMPDIR");
    if (!tmp || tmp[0] != '/')
        return {};
    const std::string folder = realPath(tmp);
    if (folder.empty())
        return {};
    std::vector<std::string> guarded = {home};
    for (const char* name : {"DESKTOP", "DOCUMENTS", "DOWNLOAD", "MUSIC", "PICTURES", "PUBLICSHARE",
                             "TEMPLATES", "VIDEOS"})
        guarded.push_back(paths::userFolder(name));
    for (const std::string& place : guarded) {
        // Both sides are compared with links resolved, so a linked $TMPDIR is still recognised. A
        // user folder that does not exist is compared as spelled.
        const std::string real = realPath(place);
        if (holds(folder, real.empty() ? place : real))
            return {};
    }
    return folder;
}

std::string withoutTrailingSlashes(std::string path)
{
    // canonicalParts refuses a trailing slash, so a root kept as "/tmp/" would never match in
    // matchesRule. A lone "/" stays.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

void addOnce(std::vector<std::string>& list, const std::string& given)
{
    const std::string path = withoutTrailingSlashes(given);
    // Compares spelling only; two spellings of one folder are caught later by the walk's visited
    // set.
    if (!path.empty() && std::find(list.begin(), list.end(), path) == list.end())
        list.push_back(path);
}

// Splits a canonical absolute path into its parts; false for "//", "." or ".." parts.
bool canonicalParts(const std::string& path, std::vector<std::string>& parts)
{
    if (path.size() < 2 || path.front() != '/' || path.back() == '/')
        return false;
    // "/tmp/a" gives "tmp" and "a". Without a further slash the end of the path closes the last
    // part, and the next start lies past the end.
    std::size_t at = 1;
    while (at <= path.size()) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        std::string part = path.substr(at, slash - at);
        if (part.empty() || part == "." || part == "..")
            return false;
        parts.push_back(std::move(part));
        at = slash + 1;
    }
    return true;
}

bool matchesRule(const Rule& rule, const std::string& root, const std::string& path,
                 const SearchPlaces& places)
{
    std::vector<std::string> rootParts;
    std::vector<std::string> pathParts;
    if (!canonicalParts(root, rootParts) || !canonicalParts(path, pathParts) ||
        pathParts.size() <= rootParts.size() ||
        !std::equal(rootParts.begin(), rootParts.end(), pathParts.begin()))
        return false;
    const std::vector<std::string> below(pathParts.begin() + static_cast<long>(rootParts.size()),
                                         pathParts.end());
    // The last part is the file, so only the rest count as folders: a/b/core below the root has
    // depth 2.
    if (static_cast<int>(below.size()) - 1 > rule.maxDepth)
        return false;

    dev_t device = 0;
    int fd = openRoot(root, device);
    if (fd < 0)
        return false;
    bool accepted = false;
    for (std::size_t i = 0; i < below.size(); ++i) {
        struct stat status = {};
        if (::fstatat(fd, below[i].c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            break;
        if (i + 1 == below.size()) {
            // A new OpenFiles has read nothing yet, so this question is answered from the
            // processes as they are now.
            OpenFiles openFiles;
            accepted = fileAccepted(rule, fd, below[i], status, places.now) &&
                       !openFiles.isOpen(status.st_dev, status.st_ino);
            break;
        }
        if (!folderEnterable(rule, below[i], status, device))
            break;
        const int sub =
            ::openat(fd, below[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat opened = {};
        // The folder opened must be the very one that was checked; if the name came to mean
        // another in between, the path is refused.
        const bool same = sub >= 0 && ::fstat(sub, &opened) == 0 &&
                          opened.st_dev == status.st_dev && opened.st_ino == status.st_ino;
        ::close(fd);
        // The descriptor moves down one level. It may now be -1, hence the test before the final
        // close.
        fd = sub;
        if (!same)
            break;
    }
    if (fd >= 0)
        ::close(fd);
    return accepted;
}

} // namespace

SearchPlaces SearchPlaces::forCurrentUser()
{
    SearchPlaces places;
    const char* testRoot = std::getenv("QZ_CLEANX_TEST_ROOT");
    const std::string system = testRoot && testRoot[0] == '/' ? testRoot : "";
    // Set before the lists, because the thumbnail, temporary and download places are built from
    // it.
    places.home = withoutTrailingSlashes(paths::homeFolder());
    addOnce(places.thumbnails, paths::join(paths::cacheHome(), "thumbnails"));
    addOnce(places.thumbnails, paths::join(places.home, ".thumbnails"));
    addOnce(places.temporary, system + "/tmp");
    addOnce(places.temporary, userTemporaryFolder(places.home));
    places.crashReports = system + "/var/crash";
    addOnce(places.downloads, paths::userFolder("DOWNLOAD"));
    addOnce(places.downloads, paths::join(places.home, "Downloads"));
    places.now = std::time(nullptr);
    // Replaces the clock just read; an empty variable leaves it alone.
    if (const char* now = std::getenv("QZ_CLEANX_TEST_NOW"); now && *now)
        places.now = static_cast<std::time_t>(std::strtoll(now, nullptr, 10));
    return places;
}

void OpenFiles::refresh()
{
    m_open.clear();
    m_read = true;
    // Taken before the scan, so the view is never older than its age says.
    m_readAt = std::chrono::steady_clock::now();
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string_view pid = entry->d_name;
        if (pid.empty() ||
            !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const std::string base = "/proc/" + std::string(pid);
        if (DIR* fds = ::opendir((base + "/fd").c_str())) {
            while (const dirent* fd = ::readdir(fds)) {
                if (fd->d_name[0] == '.')
                    continue;
                struct stat status = {};
                // stat follows the link to the open file itself, so the match works by identity
                // even after the file was renamed.
                if (::stat((base + "/fd/" + fd->d_name).c_str(), &status) == 0 &&
                    S_ISREG(status.st_mode))
                    m_open.insert({status.st_dev, status.st_ino});
            }
            ::closedir(fds);
        }
        // "start-end perms offset major:minor inode path"
        std::ifstream maps(base + "/maps");
        std::string line;
        while (std::getline(maps, line)) {
            unsigned major = 0;
            unsigned minor = 0;
            unsigned long long inode = 0;
            // A line with "08:02 1311" gives major 8, minor 2 and inode 1311; the device numbers
            // are hexadecimal. The skipped fields do not count towards the 3. Mappings without a
            // file have inode 0.
            if (std::sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) == 3 &&
                inode != 0)
                m_open.insert({makedev(major, minor), static_cast<ino_t>(inode)});
        }
    }
    ::closedir(proc);
}

bool OpenFiles::isOpen(dev_t device, ino_t inode)
{
    // The steady clock keeps a change of the system time from stretching or cutting the second.
    // Sharing one view spares a scan of /proc per file.
    if (!m_read || std::chrono::steady_clock::now() - m_readAt > std::chrono::seconds(1))
        refresh();
    return m_open.count({device, inode}) != 0;
}

bool reportable(const std::string& ansiText)
{
    // 519 bytes pass, 520 do not. Empty text is refused because it stands for "cannot be
    // reported", and an embedded NUL would end the text early for a reader of C strings.
    return !ansiText.empty() && ansiText.size() <= kMaxReportBytes &&
           ansiText.find('|') == std::string::npos && ansiText.find('\0') == std::string::npos;
}

std::string reportTextOfPath(const std::string& path)
{
    const std::u16string wide = text::fromUtf8(path);
    std::string ansi = text::toAnsi(wide);
    // Converting back shows whether the code page carried the whole path; a replaced character
    // would make the text name another file.
    if (text::fromAnsi(ansi) != wide || !reportable(ansi))
        return {};
    return ansi;
}

bool findGarbageFiles(const SearchPlaces& places, OpenFiles& openFiles, const Report& report)
{
    for (const auto& [rule, roots] : rulesOf(places)) {
        // A new Walk for each rule: a folder visited under one rule must still be searched under
        // the next, while the roots of one rule share their visited set.
        Walk walk(*rule, places, openFiles, report);
        for (const std::string& root : roots) {
            if (!walk.root(root))
                return false;
        }
    }
    return true;
}

bool isGarbageFile(const std::string& path, const SearchPlaces& places)
{
    for (const auto& [rule, roots] : rulesOf(places)) {
        for (const std::string& root : roots) {
            // A single match is enough, since the rules are independent of each other.
            if (matchesRule(*rule, root, path, places))
                return true;
        }
    }
    return false;
}

} // namespace qz::cleanx
