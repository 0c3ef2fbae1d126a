#pragma once
// The service's backup folder (the program folder's _RESTORE/Virus) and the backups it writes
// before a clean.
//
// The folders are the service's own: created or checked owned by the service's user (root)
// with the product group, mode 0750, and opened once, without following a symbolic link, as a
// folder descriptor that every backup is made relative to. A folder that is a symbolic link,
// belongs to someone else, or cannot be made private is refused (logged): no backup is written
// then, and so no clean that asks for one deletes anything.
//
// A backup is written whole under a temporary name (exclusive create, no links followed),
// flushed, and only then renamed, without replacing anything, to the lowest free QZ%06d.QBF
// name: a service killed midway leaves only a temporary, which the next start removes. The
// backup belongs to the service's user; it is readable by the product group (0640) only when
// every member could read the original, else 0600. It is never handed to the file's owner.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/unique_fd.h"

namespace qz::svc {

struct RequestedFile;

enum class BackupFailure {
    None,
    Unavailable,  // the backup folder was refused or is not set up
    PathTooLong,  // the path does not fit the backup format
    NoFreeNumber, // every QZ%06d.QBF name is taken
    Status,       // the source's status cannot be read
    Clock,        // the local time cannot be read
    Read,         // reading the source failed
    Write,        // creating, writing or flushing the backup failed (a full disk)
};

struct BackupResult
{
    BackupFailure failure = BackupFailure::Unavailable;
    int number = -1; // the backup's number when written
    int error = 0;   // the errno value behind a failure, when there is one
    mode_t mode = 0; // the backup's mode when written
    bool ok() const { return failure == BackupFailure::None; }
};

class BackupStore
{
public:
    BackupStore() = default;
    BackupStore(const BackupStore&) = delete;
    BackupStore& operator=(const BackupStore&) = delete;

    // Sets up programFolder/_RESTORE/Virus for this process's user and group (the product
    // group when given and this process is root), removes temporaries a killed writer left, and
    // keeps the folder open. False (logged) when the folder cannot be trusted or made.
    [[nodiscard]] bool open(const std::string& programFolder, std::optional<gid_t> productGroup);
    bool ready() const { return m_folder.valid(); }
    // The path of the backup folder (for messages and listings).
    const std::string& folderPath() const { return m_folderPath; }
    // The group that may read shared backups.
    gid_t group() const { return m_group; }

    // Backs the opened file up as sourcePath (8-bit text, as stored in the header) with the
    // threat name; logs the design's message on failure. The file's offset is not used.
    BackupResult write(const RequestedFile& file, const std::string& sourcePath,
                       std::string_view threatName);

    // Removes backup number again (a clean that then deleted nothing needs no backup).
    void discard(int number);

    // Tests: the highest number handed out (kMaxBackupNumber unless set), and a hook run after
    // each chunk read.
    void setHighestNumber(int number) { m_highestNumber = number; }
    void setPerChunk(std::function<void()> perChunk) { m_perChunk = std::move(perChunk); }

    // The prefix of the temporaries (tests).
    static constexpr std::string_view kTemporaryPrefix = ".QZ-partial-";

private:
    void removeTemporaries();
    [[nodiscard]] int lowestFreeNumber(int from) const;

    UniqueFd m_folder;
    std::string m_folderPath;
    gid_t m_group = 0;
    uid_t m_owner = 0;
    int m_highestNumber = -1;
    std::function<void()> m_perChunk;
    std::atomic<unsigned> m_sequence{0};
};

// The store the service's clean requests back up into; null when there is none (then every
// backup fails and no clean that needs one deletes anything). Set by the service at start.
void setServiceBackupStore(BackupStore* store);
BackupStore* serviceBackupStore();

} // namespace qz::svc
