/*
 * Walks the scan targets depth first and hands the chosen regular files to the visitor, without
 * following a link at a target's last component or below it. WalkTargets passes each target to
 * ScanFolder, which reports a file directly or puts a folder on a stack that walkStack works off
 * through enterFolder, visitEntry and popFrame. One path buffer, the set of visited folders and
 * the mount type cache are shared by these steps, and the visited set also carries over from one
 * target to the next. Entries that are skipped are mostly just counted, while a stop request ends
 * the whole walk.
 */
#include "scan/file_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/debug.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace qz::scan {
namespace {

// Descriptors kept open at most by one walk: folders further up are closed and opened again
// through ".." on the way back, so any depth fits in the process's descriptor limit.
constexpr std::size_t kMaxOpenFolders = 32;
// Bytes read from a file without a listed type to recognise an executable.
constexpr std::size_t kHeadBytes = 4;

// A folder's identity whatever path leads to it. Inode numbers repeat across file systems, so the
// device has to be part of it.
struct FolderId
{
    dev_t device;
    ino_t inode;
    bool operator==(const FolderId&) const = default;
};

struct FolderIdHash
{
    std::size_t operator()(const FolderId& id) const noexcept
    {
        // The multiplication binds tighter than the XOR: the inode is spread over the bits first,
        // then the device is mixed in. Collisions only cost time, since equality compares both
        // fields.
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.inode) *
                                              0x9E3779B97F4A7C15ull ^
                                          static_cast<std::uint64_t>(id.device));
    }
};

FolderId idOf(const struct stat& status)
{
    return {status.st_dev, status.st_ino};
}

// Octal escapes of /proc/self/mountinfo ("\040" for a blank) are not needed for the type.
class MountTypes
{
public:
    // Answers from the cache by device number. A miss reads the mount table again, which also
    // picks up file systems mounted during the walk. A device still not listed there, as with
    // Btrfs subvolumes, is judged by its fstatfs magic, and that answer is cached too, so the
    // table is not read again for each of its folders. A failing fstatfs counts as not virtual.
    bool isVirtual(int fd, dev_t device)
    {
        auto it = m_virtual.find(device);
        if (it == m_virtual.end()) {
            reload();
            it = m_virtual.find(device);
            if (it == m_virtual.end()) {
                struct statfs info
                {};
                const bool byMagic =
                    ::fstatfs(fd, &info) == 0 &&
                    files::isVirtualFileSystemMagic(static_cast<unsigned long>(info.f_type));
                it = m_virtual.emplace(device, byMagic).first;
            }
        }
        return it->second;
    }

private:
    void reload()
    {
        std::FILE* file = std::fopen("/proc/self/mountinfo", "re");
        if (file == nullptr)
            return;
        char* line = nullptr;
        std::size_t capacity = 0;
        while (::getline(&line, &capacity, file) > 0) {
            unsigned major = 0;
            unsigned minor = 0;
            // A line such as "25 1 8:2 / / rw shared:1 - ext4 /dev/sda2 rw" gives major 8 and
            // minor 2; the two leading ids are skipped.
            if (std::sscanf(line, "%*u %*u %u:%u", &major, &minor) != 2)
                continue;
            // The number of optional fields before the dash varies, so the type is found by the
            // separator and not by counting columns. In the example above it is "ext4".
            const char* separator = std::strstr(line, " - ");
            if (separator == nullptr)
                continue;
            const char* type = separator + 3;
            const std::size_t length = std::strcspn(type, " \n");
            m_virtual[makedev(major, minor)] =
                files::isVirtualFileSystemType(std::string_view(type, length));
        }
        // getline grows and reuses one buffer for all lines, so it is freed once, after the loop.
        std::free(line);
        std::fclose(file);
    }

    std::unordered_map<dev_t, bool> m_virtual;
};

struct Entry
{
    std::string name;
    unsigned char type;
};

// The entries of an open folder in byte order, "." and ".." left out; false when the folder
// cannot be listed.
bool listFolder(int fd, std::vector<Entry>& entries)
{
    // closedir closes the descriptor it was given. Listing through a duplicate keeps the caller's
    // fd open for the openat and fstatat calls made later. Both share one read position, hence the
    // rewind.
    const int listFd = ::dup(fd);
    if (listFd < 0)
        return false;
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        ::close(listFd);
        return false;
    }
    ::rewinddir(dir);
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because the work in between may set it.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..")
            entries.push_back({std::string(name), entry->d_type});
        errno = 0;
    }
    const bool complete = errno == 0;
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    // A listing that broke off is still used for the entries it gave. False means an error with
    // nothing read; an empty folder read without error is true.
    return complete || !entries.empty();
}

// Gives the same DT_ codes as readdir, so walkStack handles entries with and without a listed type
// alike.
unsigned char typeOfMode(mode_t mode)
{
    if (S_ISDIR(mode))
        return DT_DIR;
    if (S_ISREG(mode))
        return DT_REG;
    if (S_ISLNK(mode))
        return DT_LNK;
    return DT_FIFO; // devices, pipes, sockets: all the same to the walk
}

// Names of shared objects ("libx.so", "libx.so.6"), probed for ELF whatever their mode.
bool hasSharedObjectName(std::string_view name)
{
    // In "libx.so.6" the match is at 4 and the rest is ".6", which is accepted. In "a.sock" the
    // rest is "ck", which is not, and a file named just ".so" is refused by the zero position.
    const std::size_t at = name.rfind(".so");
    if (at == std::string_view::npos || at == 0)
        return false;
    const std::string_view rest = name.substr(at + 3);
    return rest.empty() || rest.front() == '.';
}

} // namespace

// The working state of a walk. The stack holds the chain of folders from the target down to the
// current one, and path always starts with the text of the folder on top.
struct FileWalk::State
{
    // One folder being walked. The stack owns its descriptor from the push until popFrame or
    // closeAll closes it.
    struct Frame
    {
        int fd = -1; // -1 while released
        FolderId id{};
        std::vector<Entry> entries;
        std::size_t next = 0;
        // For "/home/a/" this is 8. Its entry "docs" makes a path of 12 characters, and as a
        // folder it gets a pathLength of 13.
        std::size_t pathLength = 0; // m_path up to and with this folder's "/"
        bool shown = true;          // folderEntered named it (not for a drive root)
    };

    explicit State(FileWalk& walk) : owner(walk) {}

    // The listing loop of one target, until its folders are done or the walk stops.
    void walkStack();
    // A folder entry of the listing on top: opened and pushed when it is to be walked.
    void enterFolder(int parentFd, const std::string& name);
    // Done with the top folder; false when its parent could not be opened again as it was.
    bool popFrame();
    // A regular file entry; false when the visitor stopped the walk.
    bool visitEntry(int folderFd, const std::string& name, const struct stat* known);

    FileWalk& owner;
    MountTypes mounts;
    std::unordered_set<FolderId, FolderIdHash> visited;
    std::vector<Frame> stack;
    std::string path;
    std::optional<FolderId> updateStore;

    // Can be called repeatedly, since the stack is empty afterwards. Released frames hold -1 and
    // are passed over.
    void closeAll()
    {
        for (Frame& frame : stack)
            if (frame.fd >= 0)
                ::close(frame.fd);
        stack.clear();
    }
};

FileWalk::FileWalk(WalkOptions options, WalkCallbacks callbacks)
    : m_options(std::move(options)), m_callbacks(std::move(callbacks)),
      m_state(std::make_unique<State>(*this))
{
    struct stat status
    {};
    // The store's identity is taken once, here, so the store is recognised under another path too,
    // for instance through a bind mount. When it does not exist yet, only the comparison by path
    // text remains.
    if (!m_options.updateStore.empty() && ::stat(m_options.updateStore.c_str(), &status) == 0 &&
        S_ISDIR(status.st_mode))
        m_state->updateStore = idOf(status);
}

FileWalk::~FileWalk()
{
    m_state->closeAll();
}

void FileWalk::WalkTargets(const ScanTargetSet& targets)
{
    // The stop request is asked before each target, and m_stopped keeps the answer. A target that
    // is missing or skipped does not end the loop, because ScanFolder returns false only for a
    // stop.
    for (const std::u16string& entry : targets.paths()) {
        if (m_stopped || (m_callbacks.stopRequested && m_callbacks.stopRequested())) {
            m_stopped = true;
            return;
        }
        if (entry.empty())
            continue;
        std::string target = text::toUtf8(entry);
        if (target.back() != '/')
            target.push_back('/');
        if (!ScanFolder(target))
            return;
    }
}

// Takes one target, a file or a folder, with or without a final slash. Each reason to skip it adds
// to one counter and returns true.
bool FileWalk::ScanFolder(std::string_view target)
{
    State& state = *m_state;
    std::string path(target);
    if (path.empty())
        return true;
    if (path.back() != '/')
        path.push_back('/');
    // The closing slash makes the match end at a whole name: a store "/a/upd" does not match the
    // target "/a/upd2/".
    const std::string storeText = m_options.updateStore.empty() ? "" : m_options.updateStore + "/";
    if (!storeText.empty() && path.find(storeText) != std::string::npos) {
        ++m_counts.skippedNames;
        return true;
    }
    // The final slash has to go before the open: with it, the kernel would follow a link in the
    // last component in spite of O_NOFOLLOW. The root alone keeps its slash, as nothing would be
    // left.
    const std::string name = path == "/" ? path : path.substr(0, path.size() - 1);

    // The target's last component is not followed either; the folders above it are the name
    // the user chose.
    const int pathFd = ::open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pathFd < 0) {
        ++m_counts.missingTargets;
        return true;
    }
    struct stat status
    {};
    if (::fstat(pathFd, &status) != 0) {
        ::close(pathFd);
        ++m_counts.missingTargets;
        return true;
    }
    // O_PATH together with O_NOFOLLOW opens the link itself, so a link shows up here and not as an
    // open error.
    if (S_ISLNK(status.st_mode)) {
        ::close(pathFd);
        ++m_counts.symbolicLinks;
        return true;
    }
    // A file named as a target goes to the visitor without the exception list or the type filters,
    // and it adds to filesChosen but not to fileEntries.
    if (S_ISREG(status.st_mode)) {
        ::close(pathFd);
        // "Open for reading" is the test that makes a target a file.
        const int readFd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat opened
        {};
        // The name is resolved a second time for this open, so device and inode must match the
        // first look; otherwise another file has taken its place and the target counts as missing.
        const bool same = readFd >= 0 && ::fstat(readFd, &opened) == 0 &&
                          idOf(opened) == idOf(status) && S_ISREG(opened.st_mode);
        if (readFd >= 0)
            ::close(readFd);
        if (!same) {
            ++m_counts.missingTargets;
            return true;
        }
        // The name is given relative to AT_FDCWD, which means the whole path. visitEntry gives the
        // folder's descriptor with the bare name instead, and sets the last flag to false.
        WalkFile file{
            name, paths::fileName(name), AT_FDCWD, name, static_cast<std::uint64_t>(status.st_size),
            true};
        ++m_counts.filesChosen;
        if (m_callbacks.pump)
            m_callbacks.pump();
        const WalkAction action =
            m_callbacks.visitFile ? m_callbacks.visitFile(file) : WalkAction::Continue;
        if (m_callbacks.pump)
            m_callbacks.pump();
        if (action == WalkAction::Stop)
            m_stopped = true;
        return !m_stopped;
    }
    if (!S_ISDIR(status.st_mode)) {
        ::close(pathFd);
        ++m_counts.specialFiles;
        return true;
    }
    // An O_PATH descriptor cannot be listed. Opening "." through it gives a readable one for the
    // very folder that was checked, even if the name now leads elsewhere.
    const int rootFd = ::openat(pathFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(pathFd);
    if (rootFd < 0) {
        ++m_counts.unreadableFolders;
        return true;
    }
    State::Frame root;
    root.fd = rootFd;
    root.id = idOf(status);
    if (state.mounts.isVirtual(rootFd, status.st_dev)) {
        ::close(rootFd);
        ++m_counts.virtualFolders;
        return true;
    }
    if (state.updateStore && *state.updateStore == root.id) {
        ::close(rootFd);
        ++m_counts.skippedNames;
        return true;
    }
    // A target inside a folder already walked for an earlier target ends here, so its files are
    // not scanned twice.
    if (!state.visited.insert(root.id).second) {
        ::close(rootFd);
        ++m_counts.repeatedFolders;
        return true;
    }
    if (!listFolder(rootFd, root.entries)) {
        ::close(rootFd);
        ++m_counts.unreadableFolders;
        return true;
    }
    struct stat parent
    {};
    // A parent on another device means a mount point, and a parent with the same inode is the root
    // directory, whose ".." is itself. A parent that cannot be read is treated the same way. Such
    // a root is walked but not announced.
    const bool driveRoot = ::fstatat(rootFd, "..", &parent, AT_SYMLINK_NOFOLLOW) != 0 ||
                           parent.st_dev != status.st_dev || parent.st_ino == status.st_ino;
    ++m_counts.foldersEntered;
    if (!driveRoot && m_callbacks.folderEntered)
        m_callbacks.folderEntered(path);
    state.path = path;
    root.pathLength = path.size();
    root.shown = !driveRoot;
    state.stack.push_back(std::move(root));
    state.walkStack();
    // After a stop the stack still holds open folders. They must be gone before the next target
    // pushes its own root.
    state.closeAll();
    return !m_stopped;
}

// Each round either finishes the top folder or takes its next entry. A subfolder is pushed at
// once, so its whole content comes before the entries that follow it in the parent.
void FileWalk::State::walkStack()
{
    State& state = *this;
    std::string& path = state.path;
    while (!state.stack.empty()) {
        // Valid only until enterFolder pushes, which may move the stack's storage. Nothing below
        // uses the frame after that call.
        Frame& frame = state.stack.back();
        if (frame.next >= frame.entries.size()) {
            if (!popFrame())
                return;
            // The parent is named again only if it was announced before and still has entries, so
            // climbing out of several finished folders does not report each of them.
            if (!state.stack.empty() && owner.m_callbacks.folderResumed) {
                const Frame& parent = state.stack.back();
                if (parent.shown && parent.next < parent.entries.size())
                    owner.m_callbacks.folderResumed(
                        std::string_view(path).substr(0, parent.pathLength));
            }
            continue;
        }
        // The position moves on before the entry is handled, so each continue below goes to the
        // next entry and not to the same one again.
        const Entry& entry = frame.entries[frame.next++];
        if (owner.m_callbacks.pump)
            owner.m_callbacks.pump();
        if (owner.m_callbacks.stopRequested && owner.m_callbacks.stopRequested()) {
            owner.m_stopped = true;
            return;
        }
        // Cuts off the previous entry, or the whole path of a subfolder just left, back to this
        // folder's slash.
        path.resize(frame.pathLength);
        path += entry.name;
        // Tested before anything is opened, so an excluded folder is never entered and its content
        // is not counted. Folders are matched without a final slash.
        if (owner.m_options.exceptions != nullptr && owner.m_options.exceptions->matches(path)) {
            ++owner.m_counts.excluded;
            continue;
        }
        unsigned char type = entry.type;
        struct stat status
        {};
        bool haveStatus = false;
        // Some file systems do not give the type in the listing. The status read here is passed on
        // to visitEntry, which saves a second call.
        if (type == DT_UNKNOWN) {
            if (::fstatat(frame.fd, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue; // gone since the listing
            haveStatus = true;
            type = typeOfMode(status.st_mode);
        }
        if (type == DT_LNK) {
            ++owner.m_counts.symbolicLinks;
        } else if (type == DT_DIR) {
            enterFolder(frame.fd, entry.name);
        } else if (type == DT_REG) {
            if (!visitEntry(frame.fd, entry.name, haveStatus ? &status : nullptr))
                return;
        } else {
            ++owner.m_counts.specialFiles;
        }
    }
}

// Expects the folder's path without a final slash and adds it only once every check has passed.
// Until the push, each early return has to close fd itself.
void FileWalk::State::enterFolder(int parentFd, const std::string& name)
{
    State& state = *this;
    const std::string& path = state.path;
    if (owner.m_options.skipSystemRestore && name == kSystemRestoreFolderName) {
        ++owner.m_counts.skippedNames;
        return;
    }
    if (!owner.m_options.updateStore.empty() &&
        (path + "/").find(owner.m_options.updateStore + "/") != std::string::npos) {
        ++owner.m_counts.skippedNames;
        return;
    }
    // The entry is opened relative to its parent's descriptor, so a rename further up does not
    // lead the walk elsewhere. The flags refuse a link or a file that took the folder's place
    // since the listing.
    const int fd =
        ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) {
            ++owner.m_counts.symbolicLinks; // swapped for a link since the listing
        } else if (errno != ENOENT && errno != ENOTDIR) {
            // A refused permission ends up here, for example. A folder that is gone or no longer a
            // folder is left without a count.
            ++owner.m_counts.unreadableFolders;
            debug::output(text::format("ERROR DIR : %s\n", path.c_str()));
        }
        return;
    }
    struct stat status
    {};
    if (::fstat(fd, &status) != 0) {
        ::close(fd);
        ++owner.m_counts.unreadableFolders;
        return;
    }
    const FolderId id = idOf(status);
    if (state.mounts.isVirtual(fd, status.st_dev)) {
        ::close(fd);
        ++owner.m_counts.virtualFolders;
        return;
    }
    if (state.updateStore && *state.updateStore == id) {
        ::close(fd);
        ++owner.m_counts.skippedNames;
        return;
    }
    // Entered in the set before the listing, so bind mounts that lead back to an upper folder
    // cannot make the walk endless.
    if (!state.visited.insert(id).second) {
        ::close(fd);
        ++owner.m_counts.repeatedFolders;
        return;
    }
    Frame child;
    if (!listFolder(fd, child.entries)) {
        ::close(fd);
        ++owner.m_counts.unreadableFolders;
        debug::output(text::format("ERROR DIR : %s\n", path.c_str()));
        return;
    }
    child.fd = fd;
    child.id = id;
    // The extra 1 is for the slash appended below; computed after that append it would be one too
    // long.
    child.pathLength = path.size() + 1;
    ++owner.m_counts.foldersEntered;
    state.path.push_back('/');
    if (owner.m_callbacks.folderEntered)
        owner.m_callbacks.folderEntered(state.path);
    state.stack.push_back(std::move(child));
    // The top folder and the 32 below it stay open. With 34 frames the index is 34 - 1 - 32 - 1 =
    // 0, so the target's own folder is released first, and each deeper push releases the next one.
    if (state.stack.size() > kMaxOpenFolders + 1) {
        Frame& far = state.stack[state.stack.size() - 1 - kMaxOpenFolders - 1];
        if (far.fd >= 0) {
            ::close(far.fd);
            far.fd = -1;
        }
    }
}

// Takes the finished folder off the stack and makes sure the one below has an open descriptor
// again, since walkStack uses it for the next entry.
bool FileWalk::State::popFrame()
{
    State& state = *this;
    // The child's descriptor stays open until the end, as it is the starting point for reaching a
    // released parent.
    Frame done = std::move(state.stack.back());
    state.stack.pop_back();
    bool intact = true;
    if (!state.stack.empty() && state.stack.back().fd < 0) {
        // Open the parent again through "..", which is never a link; it must be the folder
        // the walk came from, or the tree was moved under the walk.
        Frame& parent = state.stack.back();
        const int fd = ::openat(done.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat status
        {};
        if (fd >= 0 && ::fstat(fd, &status) == 0 && idOf(status) == parent.id) {
            parent.fd = fd;
        } else {
            if (fd >= 0)
                ::close(fd);
            intact = false;
        }
    }
    ::close(done.fd);
    // Without the right parent the remaining names could refer to other files, so the rest of this
    // target is given up. m_stopped is not set, and the walk goes on with the next target.
    if (!intact) {
        ++owner.m_counts.movedFolders;
        state.closeAll();
    }
    return intact;
}

bool FileWalk::State::visitEntry(int folderFd, const std::string& name, const struct stat* known)
{
    State& state = *this;
    // Counted before the status and the filters, so the number also covers files that are not
    // chosen or have vanished.
    ++owner.m_counts.fileEntries;
    if (owner.m_callbacks.fileCounted)
        owner.m_callbacks.fileCounted(state.path);
    struct stat status
    {};
    if (known != nullptr) {
        status = *known;
    } else if (::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return true; // gone since the listing
    }
    // The listed type may be out of date by now; whatever replaced the file is passed over.
    if (!S_ISREG(status.st_mode))
        return true;
    // The tests by option and name come first because they need no file access. Only a file they
    // do not choose may be opened for a look at its first bytes.
    bool chosen =
        owner.m_options.allFiles || (owner.m_options.macro && isMacroBookName(name)) ||
        (owner.m_options.extensions != nullptr && owner.m_options.extensions->matchesName(name));
    // Without an execute bit or a shared object name the file is not opened at all, which spares a
    // read for each ordinary document.
    if (!chosen &&
        ((status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 || hasSharedObjectName(name))) {
        const int fd =
            ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            char head[kHeadBytes] = {};
            const ssize_t got = ::read(fd, head, sizeof head);
            ::close(fd);
            // An empty file gives 0 and a failed read -1. Neither is chosen, and the cast to an
            // unsigned length is reached only with 1 to 4 bytes.
            chosen = got > 0 &&
                     isExecutableContent(std::string_view(head, static_cast<std::size_t>(got)),
                                         status.st_mode);
        }
    }
    if (!chosen)
        return true;
    ++owner.m_counts.filesChosen;
    const WalkFile file{
        state.path, name, folderFd, name, static_cast<std::uint64_t>(status.st_size), false};
    // Messages are pumped on both sides of the visit, since scanning one file may take long.
    if (owner.m_callbacks.pump)
        owner.m_callbacks.pump();
    const WalkAction action =
        owner.m_callbacks.visitFile ? owner.m_callbacks.visitFile(file) : WalkAction::Continue;
    if (owner.m_callbacks.pump)
        owner.m_callbacks.pump();
    if (action == WalkAction::Stop) {
        // The flag carries the stop past the return values: ScanFolder reads it to report false,
        // and WalkTargets then leaves its loop.
        owner.m_stopped = true;
        return false;
    }
    return true;
}

} // namespace qz::scan
