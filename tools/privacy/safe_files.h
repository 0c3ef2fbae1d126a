#pragma once
// File work of the privacy cleaner that never follows a symbolic link: folders are opened one
// component at a time with O_NOFOLLOW below a root, entries are examined with fstatat and
// removed with unlinkat relative to their folder, and a preview walks the same way without
// removing anything.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>

#include "common/unique_fd.h"

namespace qz::tools::privacy {

// Preview counts what a clean would remove; Clean removes it.
enum class Mode { Preview, Clean };

// What a step removed (or would remove): entries that are not folders, their bytes, and the
// entries that could not be removed.
struct Tally
{
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    std::uint64_t failed = 0;

    Tally& operator+=(const Tally& other)
    {
        count += other.count;
        bytes += other.bytes;
        failed += other.failed;
        return *this;
    }
};

// The files open or mapped by the processes this process can read, as (device, inode).
class OpenFiles
{
public:
    // Reads /proc now (or procRoot in tests).
    explicit OpenFiles(const std::string& procRoot = "/proc");
    bool isOpen(dev_t device, ino_t inode) const;
    std::size_t size() const { return m_open.size(); }

private:
    std::set<std::pair<dev_t, ino_t>> m_open;
};

// Which entries a clear may touch.
struct EntryRule
{
    // Only entries owned by this user (and folders only descended into when owned by them).
    bool ownerOnly = false;
    uid_t owner = 0;
    // Entries open in a process are left alone when set.
    const OpenFiles* openFiles = nullptr;
    // Sockets, pipes and devices are left alone unless set (a live socket in /tmp is not a
    // temporary file).
    bool specialFiles = false;
    // Entries that are never removed nor entered (other roots of the same clean).
    const std::set<std::pair<dev_t, ino_t>>* keep = nullptr;
    // Called once per entry handled, so that a window stays responsive.
    const std::function<void()>* pump = nullptr;
};

// A folder opened as a root of the cleaner: O_DIRECTORY, and O_NOFOLLOW unless allowLink (the
// home folder may be reached through a link; a temporary folder may not).
UniqueFd openRoot(const std::string& path, bool allowLink);
// The folder at `relative` below an open folder, every component opened with O_NOFOLLOW;
// invalid when a component is missing, not a folder, or a link.
UniqueFd openFolderBelow(int rootFd, std::string_view relative);
// The parent folder of `relative` below rootFd and the last component's name.
UniqueFd openParentBelow(int rootFd, std::string_view relative, std::string& name);
// fstatat without following; false when the entry is missing.
bool statEntry(int folderFd, const std::string& name, struct stat& info);

// Removes (Clean) or counts (Preview) everything inside the folder that the rule allows; the
// folder itself stays. Folders inside are removed once empty.
void clearFolder(int folderFd, const EntryRule& rule, Mode mode, Tally& tally);
// The same for one entry of a folder (a file, a link, or a folder with its contents).
void clearEntry(int folderFd, const std::string& name, const EntryRule& rule, Mode mode,
                Tally& tally);

// Reads a whole regular file below rootFd (no links followed); false when missing or not a
// regular file.
bool readFileBelow(int rootFd, std::string_view relative, std::string& bytes,
                   struct stat* info = nullptr);
// Replaces a regular file below rootFd whole: a new file beside it with the old mode, written,
// synced and renamed over it. False (old file untouched) on any failure.
bool replaceFileBelow(int rootFd, std::string_view relative, std::string_view bytes);
// True when no component of `relative` below rootFd is a symbolic link and the last one is a
// regular file.
bool isPlainFileBelow(int rootFd, std::string_view relative, struct stat* info = nullptr);

} // namespace qz::tools::privacy
