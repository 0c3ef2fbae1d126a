#pragma once
// The virus phase's walk over the scan targets: which files are handed to an engine, which
// folders are entered, in which order.
//
// Folders are entered depth first, at the place of their entry in the listing; a listing is
// taken in byte order of the names. The walk never follows a symbolic link (every step is an
// openat/fstatat relative to the folder's descriptor with O_NOFOLLOW / AT_SYMLINK_NOFOLLOW, so a
// folder swapped for a link during the walk is not followed either), never enters a virtual file
// system of the kernel (by the mount type of the folder's device), enters every folder at most
// once per walk (bind mounts show one folder in several places, or inside itself), and skips
// the package manager's download cache. Folders that cannot be opened are skipped with the
// debugger line "ERROR DIR : %s\n" and counted. The walk is iterative and keeps a bounded
// number of descriptors open whatever the depth, and paths longer than PATH_MAX are walked
// through their folders' descriptors (the full path is still handed to the callbacks).
//
// Paths are the file system's own bytes (UTF-8 on these systems, or any bytes at all).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "scan/scan_targets.h"

namespace qz::scan {

// The package manager's download cache, which the walk never scans (the update store).
inline constexpr std::string_view kUpdateStoreFolder = "/var/cache/apt/archives";
// The Windows system-restore folder, found on Windows drives mounted here.
inline constexpr std::string_view kSystemRestoreFolderName = "System Volume Information";

// What the visitor answers for one file.
enum class WalkAction { Continue, Stop };

// One file chosen for scanning.
struct WalkFile
{
    std::string_view path;     // full path
    std::string_view name;     // the last component
    int folderFd = -1;         // open with openat(folderFd, relative, O_NOFOLLOW ...)
    std::string_view relative; // the name within folderFd (the whole path for a target)
    std::uint64_t size = 0;    // from the walk's fstatat
    bool isTarget = false;     // the file was a target itself (not found in a listing)
};

// The walk's switches, as the scan page's settings and flags set them. Without the all-files
// switch a file is chosen by its listed type, by the "book1" rule, or as an executable of the
// system without a listed type: a file with an execute bit, or named like a shared object
// ("x.so", "x.so.6"), whose content starts as an ELF object or, with an execute bit, as a "#!"
// script (isExecutableContent).
struct WalkOptions
{
    bool allFiles = false;                         // every file is scanned
    bool macro = true;                             // the "book1" rule applies
    bool skipSystemRestore = true;                 // pass over "System Volume Information"
    const ExtensionList* extensions = nullptr;     // null: no type matches
    const ExceptionPathList* exceptions = nullptr; // null: nothing is excluded
    std::string updateStore{kUpdateStoreFolder};   // never scanned ("" for none)
};

// The page's side of the walk. Every callback may be empty.
struct WalkCallbacks
{
    // A chosen file; Stop ends the whole walk.
    std::function<WalkAction(const WalkFile& file)> visitFile;
    // Every regular file found in a listing, chosen or not (the page's scanned counter).
    std::function<void(std::string_view path)> fileCounted;
    // A folder about to be listed (the status line); not called for a target that is a mount
    // point (the drive itself).
    std::function<void(std::string_view folder)> folderEntered;
    // The walk is back in a folder folderEntered named, with entries still to go (the status
    // line names it again).
    std::function<void(std::string_view folder)> folderResumed;
    // Dispatch waiting window messages; called at every entry and around every chosen file.
    std::function<void()> pump;
    // The page's stop flag, tested at every entry.
    std::function<bool()> stopRequested;
};

// What one walk did.
struct WalkCounts
{
    std::uint64_t fileEntries = 0;       // regular files found in listings
    std::uint64_t filesChosen = 0;       // handed to visitFile
    std::uint64_t foldersEntered = 0;    // listed
    std::uint64_t unreadableFolders = 0; // could not be opened or listed
    std::uint64_t symbolicLinks = 0;     // entries (or targets) that are links, never followed
    std::uint64_t virtualFolders = 0;    // on a virtual file system, not entered
    std::uint64_t repeatedFolders = 0;   // already walked (bind mounts, loops)
    std::uint64_t excluded = 0;          // entries on the exception list
    std::uint64_t specialFiles = 0;      // devices, pipes and sockets, never opened
    std::uint64_t skippedNames = 0;      // the update store and the system-restore folder
    std::uint64_t missingTargets = 0;    // targets that are neither a readable file nor a folder
    std::uint64_t movedFolders = 0;      // a folder moved away while it was walked: walk cut short
};

// Walks scan targets; one object per scan (the visited folders are remembered across targets).
class FileWalk
{
public:
    FileWalk(WalkOptions options, WalkCallbacks callbacks);
    ~FileWalk();
    FileWalk(const FileWalk&) = delete;
    FileWalk& operator=(const FileWalk&) = delete;

    // Walks every non-empty entry of the split target list in order (PrepareTargets first).
    void WalkTargets(const ScanTargetSet& targets);
    // Walks one target: a folder with all its subfolders, or a single file (scanned whatever
    // its type). Returns false when the walk was stopped.
    bool ScanFolder(std::string_view target);

    const WalkCounts& counts() const { return m_counts; }
    bool stopped() const { return m_stopped; }

private:
    struct State;
    WalkOptions m_options;
    WalkCallbacks m_callbacks;
    WalkCounts m_counts;
    bool m_stopped = false;
    std::unique_ptr<State> m_state;
};

} // namespace qz::scan
