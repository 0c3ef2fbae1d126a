/*
 * Walks, empties, reads and rewrites files below an already opened folder, working from
 * descriptors rather than full paths. A caller gets a root from openRoot, and the functions ending
 * in Below descend from it one component at a time, refusing symbolic links at each step.
 * clearFolder and clearEntry call each other to go down a tree, apply the same EntryRule to each
 * entry and add the results to one Tally, in Preview as in Clean mode. OpenFiles supplies the
 * device and inode pairs that such a rule can use to spare files in use.
 */
#include "tools/privacy/safe_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace qz::tools::privacy {
namespace {

// O_NOFOLLOW makes the open fail when the last component is a symbolic link, and O_DIRECTORY when
// it is not a folder.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Picks process and descriptor numbers out of /proc listings: "1234" passes, while "self", "." and
// an empty string do not.
bool allDigits(const char* s)
{
    if (!*s)
        return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// The names in a folder (without "." and ".."), read through a duplicate of its descriptor.
std::vector<std::string> namesIn(int folderFd)
{
    std::vector<std::string> names;
    const int copy = fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return names;
    DIR* dir = fdopendir(copy);
    if (!dir) {
        close(copy);
        return names;
    }
    // The duplicate shares its read position with folderFd, so a folder listed before would
    // otherwise continue from its end and look empty.
    rewinddir(dir);
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

// Whether this process may unlink an entry of a folder: write and search right on the folder,
// and in a sticky folder ownership of the entry or the folder.
bool mayRemove(int folderFd, const struct stat& entry)
{
    const uid_t me = geteuid();
    // Root bypasses the permission and sticky-bit checks below.
    if (me == 0)
        return true;
    if (faccessat(folderFd, ".", W_OK | X_OK, AT_EACCESS) != 0)
        return false;
    struct stat folder = {};
    if (fstat(folderFd, &folder) != 0)
        return false;
    if ((folder.st_mode & S_ISVTX) && entry.st_uid != me && folder.st_uid != me)
        return false;
    return true;
}

// Decides whether a rule lets an entry be cleared. clearEntry asks before descending, so refusing
// a folder spares everything beneath it, for example a folder that is some process's working
// directory.
bool allowed(const struct stat& info, const EntryRule& rule)
{
    if (rule.ownerOnly && info.st_uid != rule.owner)
        return false;
    // Sockets, pipes and device nodes are cleared only when the rule asks for them.
    const bool special = !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode);
    if (special && !rule.specialFiles)
        return false;
    if (rule.openFiles && rule.openFiles->isOpen(info.st_dev, info.st_ino))
        return false;
    if (rule.keep && rule.keep->count({info.st_dev, info.st_ino}))
        return false;
    return true;
}

// Splits a relative path into its components; ".." and "." are refused (empty result with
// ok false).
std::vector<std::string> components(std::string_view relative, bool& ok)
{
    std::vector<std::string> out;
    ok = true;
    std::size_t start = 0;
    // The last part ends at relative.size(), which moves start one past it and ends the loop.
    // Empty parts are dropped, so "a//b/" gives "a" and "b".
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos)
            end = relative.size();
        const std::string part(relative.substr(start, end - start));
        // Parsing goes on after a "..", so callers must test ok before using the list.
        if (part == "..")
            ok = false;
        if (!part.empty() && part != ".")
            out.push_back(part);
        start = end + 1;
    }
    return out;
}

} // namespace

// Takes a snapshot of the files in use at construction: working directories, open descriptors and
// mapped files of the processes under procRoot. Files opened later are not in it, and whatever
// cannot be read is passed over.
OpenFiles::OpenFiles(const std::string& procRoot)
{
    DIR* proc = opendir(procRoot.c_str());
    if (!proc)
        return;
    while (const dirent* entry = readdir(proc)) {
        if (!allDigits(entry->d_name))
            continue;
        const std::string base = procRoot + "/" + entry->d_name;
        struct stat info = {};
        if (stat((base + "/cwd").c_str(), &info) == 0)
            m_open.emplace(info.st_dev, info.st_ino);
        if (DIR* fds = opendir((base + "/fd").c_str())) {
            while (const dirent* fd = readdir(fds)) {
                if (!allDigits(fd->d_name))
                    continue;
                // stat follows the descriptor's link to the open file itself, giving the same
                // device and inode pair that isOpen is asked about.
                if (stat((base + "/fd/" + fd->d_name).c_str(), &info) == 0)
                    m_open.emplace(info.st_dev, info.st_ino);
            }
            closedir(fds);
        }
        std::ifstream maps(base + "/maps");
        std::string line;
        while (std::getline(maps, line)) {
            std::istringstream fields(line);
            std::string range, perms, offset, device;
            unsigned long long inode = 0;
            // Inode 0 marks a mapping without a file behind it, such as the heap or stack.
            if (!(fields >> range >> perms >> offset >> device >> inode) || inode == 0)
                continue;
            unsigned major = 0, minor = 0;
            // The device field is hexadecimal: "08:10" becomes major 8, minor 16.
            if (std::sscanf(device.c_str(), "%x:%x", &major, &minor) == 2)
                m_open.emplace(makedev(major, minor), static_cast<ino_t>(inode));
        }
    }
    closedir(proc);
}

bool OpenFiles::isOpen(dev_t device, ino_t inode) const
{
    return m_open.count({device, inode}) != 0;
}

// Accepts absolute paths only. allowLink permits the last component itself to be a symbolic link.
UniqueFd openRoot(const std::string& path, bool allowLink)
{
    if (path.empty() || path[0] != '/')
        return UniqueFd();
    return UniqueFd(open(path.c_str(), allowLink ? (kFolderFlags & ~O_NOFOLLOW) : kFolderFlags));
}

// An empty relative path yields a duplicate of rootFd, so the result is separate from the caller's
// descriptor.
UniqueFd openFolderBelow(int rootFd, std::string_view relative)
{
    bool ok = true;
    const std::vector<std::string> parts = components(relative, ok);
    if (!ok || rootFd < 0)
        return UniqueFd();
    UniqueFd current(fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    for (const auto& part : parts) {
        if (!current)
            return UniqueFd();
        // openat runs before the assignment replaces current, so the parent is still held while
        // its child is opened.
        current = UniqueFd(openat(current.get(), part.c_str(), kFolderFlags));
    }
    return current;
}

// Splits "a/b/c.txt" into the opened folder "a/b" and the name "c.txt". A path ending in a slash
// leaves no name and is refused.
UniqueFd openParentBelow(int rootFd, std::string_view relative, std::string& name)
{
    const std::size_t slash = relative.rfind('/');
    name = std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    if (name.empty() || name == "." || name == "..")
        return UniqueFd();
    return openFolderBelow(rootFd, slash == std::string_view::npos ? std::string_view()
                                                                   : relative.substr(0, slash));
}

bool statEntry(int folderFd, const std::string& name, struct stat& info)
{
    return fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

void clearEntry(int folderFd, const std::string& name, const EntryRule& rule, Mode mode,
                Tally& tally)
{
    // Runs before the checks, so skipped entries also keep the caller responsive.
    if (rule.pump && *rule.pump)
        (*rule.pump)();
    struct stat info = {};
    if (!statEntry(folderFd, name, info) || !allowed(info, rule))
        return;
    if (S_ISDIR(info.st_mode)) {
        UniqueFd child(openat(folderFd, name.c_str(), kFolderFlags));
        struct stat opened = {};
        // The folder must be the one examined (not swapped for a link in between).
        if (!child || fstat(child.get(), &opened) != 0 || opened.st_ino != info.st_ino ||
            opened.st_dev != info.st_dev) {
            ++tally.failed;
            return;
        }
        clearFolder(child.get(), rule, mode, tally);
        // Children go first because only an empty folder can be removed; one that still holds
        // spared entries stays. Folders are not counted.
        if (mode == Mode::Clean)
            unlinkat(folderFd, name.c_str(), AT_REMOVEDIR); // fails quietly when not empty
        return;
    }
    if (mode == Mode::Preview) {
        if (!mayRemove(folderFd, info)) {
            ++tally.failed;
            return;
        }
    } else if (unlinkat(folderFd, name.c_str(), 0) != 0) {
        ++tally.failed;
        return;
    }
    // Preview and Clean both arrive here. Links and special files count as entries but add no
    // bytes: two 60-byte files and a link give 3 entries, 120 bytes.
    ++tally.count;
    if (S_ISREG(info.st_mode))
        tally.bytes += static_cast<std::uint64_t>(info.st_size);
}

void clearFolder(int folderFd, const EntryRule& rule, Mode mode, Tally& tally)
{
    // The names are collected before the first removal, so deleting does not disturb a listing in
    // progress.
    for (const auto& name : namesIn(folderFd))
        clearEntry(folderFd, name, rule, mode, tally);
}

// A link to a regular file does not qualify. info may be filled in even when the result is false.
bool isPlainFileBelow(int rootFd, std::string_view relative, struct stat* info)
{
    std::string name;
    UniqueFd parent = openParentBelow(rootFd, relative, name);
    struct stat local = {};
    struct stat& out = info ? *info : local;
    return parent && statEntry(parent.get(), name, out) && S_ISREG(out.st_mode);
}

bool readFileBelow(int rootFd, std::string_view relative, std::string& bytes, struct stat* info)
{
    std::string name;
    UniqueFd parent = openParentBelow(rootFd, relative, name);
    if (!parent)
        return false;
    UniqueFd file(openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat local = {};
    struct stat& out = info ? *info : local;
    // Checking the opened descriptor ties the type and info to the very file that is read.
    if (!file || fstat(file.get(), &out) != 0 || !S_ISREG(out.st_mode))
        return false;
    bytes.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // A read error can leave the part read so far in bytes, so use it only on true.
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

// Replaces an existing regular file by writing a neighbour and renaming it over the old one, so
// readers see either the old or the new content, never a half-written file.
bool replaceFileBelow(int rootFd, std::string_view relative, std::string_view bytes)
{
    std::string name;
    UniqueFd parent = openParentBelow(rootFd, relative, name);
    struct stat old = {};
    if (!parent || !statEntry(parent.get(), name, old) || !S_ISREG(old.st_mode))
        return false;
    // For "prefs.js" in process 42 this is ".prefs.js.qz-42". It lies in the same folder because a
    // rename cannot cross file systems, and O_EXCL refuses a name already taken.
    const std::string temporary = "." + name + ".qz-" + std::to_string(getpid());
    UniqueFd out(openat(parent.get(), temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, old.st_mode & 07777));
    if (!out)
        return false;
    std::size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        const ssize_t put = write(out.get(), bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure, so the loop cannot spin without progress.
        if (put <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    // The data must reach the disk before the rename, or a crash could leave the name on an
    // incomplete file.
    ok = ok && fsync(out.get()) == 0;
    // reset() stands first so that it runs even after an earlier failure.
    ok = out.reset() && ok;
    if (!ok || renameat(parent.get(), temporary.c_str(), parent.get(), name.c_str()) != 0) {
        unlinkat(parent.get(), temporary.c_str(), 0);
        return false;
    }
    return true;
}

} // namespace qz::tools::privacy
