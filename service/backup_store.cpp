/*
 * Keeps a private folder of numbered backups and writes each one so that a number never shows a
 * partial file. A successful open has to come first: it reaches the folder level by level through
 * descriptors and holds the last one, against which the later listings, creations, renames and
 * deletions are made. A write checks the source, picks a free number, streams into a temporary and
 * gives it the number as the last step, moving on to a higher one if the name has gone meanwhile.
 */
#include "service/backup_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/backup_format.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "service/diag_log.h"
#include "service/request_access.h"

namespace qz::svc {
namespace {

constexpr mode_t kFolderMode = 0750;

// Not owned: whoever sets it must keep the store alive while requests can still fetch it.
std::atomic<BackupStore*> g_serviceStore{nullptr};

// Calls each(name) for every entry of the folder held open as folder.
template <typename Each> bool forEachEntry(int folder, Each each)
{
    // A descriptor of its own: readdir moves the offset, which dup would share.
    const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0)
        return false;
    // From here the stream owns the descriptor and closedir closes it; only a failed fdopendir
    // leaves it to be closed by hand.
    DIR* dir = ::fdopendir(own);
    if (!dir) {
        ::close(own);
        return false;
    }
    // The "." and ".." entries come through as well, and a name holds only until the next readdir,
    // so callbacks must copy what they keep.
    while (const dirent* entry = ::readdir(dir))
        each(entry->d_name);
    ::closedir(dir);
    return true;
}

// Makes or checks one folder of the backup tree in parent; an invalid descriptor (logged) when
// it is a link, not a folder, someone else's, or cannot be made private.
UniqueFd privateFolder(int parent, const char* name, const std::string& path, uid_t owner,
                       gid_t group)
{
    // An existing entry is no error here, because the checks below judge what is actually opened,
    // not the name.
    if (::mkdirat(parent, name, kFolderMode) != 0 && errno != EEXIST) {
        DiagLog("ERROR: %s cannot be created (%s): backups are off", path.c_str(),
                std::strerror(errno));
        return {};
    }
    UniqueFd folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        DiagLog("ERROR: %s refused (%s): backups are off", path.c_str(),
                errno == ELOOP || errno == ENOTDIR ? "a symbolic link or not a folder"
                                                   : std::strerror(errno));
        return {};
    }
    struct stat st
    {};
    if (::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        DiagLog("ERROR: %s refused (status): backups are off", path.c_str());
        return {};
    }
    if (st.st_uid != owner) {
        DiagLog("ERROR: %s refused (owned by uid %u): backups are off", path.c_str(),
                static_cast<unsigned>(st.st_uid));
        return {};
    }
    // A folder just made can end up here too: the umask narrows mkdirat's mode and the group may
    // come from the parent. With umask 077 a new folder is 0700 until it is set here.
    if (st.st_gid != group || (st.st_mode & 07777) != kFolderMode) {
        // An earlier layout left it group-writable: it becomes the service's alone.
        if (::fchown(folder.get(), owner, group) != 0 || ::fchmod(folder.get(), kFolderMode) != 0) {
            DiagLog("ERROR: %s cannot be made private (%s): backups are off", path.c_str(),
                    std::strerror(errno));
            return {};
        }
        DiagLog("%s made private (mode %o, group %u)", path.c_str(),
                static_cast<unsigned>(kFolderMode), static_cast<unsigned>(group));
    }
    return folder;
}

// An errno from the failing call wins. The values below serve failures that come without one, such
// as a path over the limit, so each failure except None reports a nonzero error.
int errorOf(BackupFailure failure, int error)
{
    if (error != 0)
        return error;
    switch (failure) {
    case BackupFailure::None:
        return 0;
    case BackupFailure::Unavailable:
        return EACCES;
    case BackupFailure::PathTooLong:
        return ENAMETOOLONG;
    case BackupFailure::NoFreeNumber:
        return ENOSPC;
    case BackupFailure::Status:
    case BackupFailure::Read:
        return EIO;
    case BackupFailure::Clock:
        return EINVAL;
    case BackupFailure::Write:
        return EIO;
    }
    return EIO;
}

} // namespace

bool BackupStore::open(const std::string& programFolder, std::optional<gid_t> productGroup)
{
    // Dropped first, so that a failed reopen leaves the store not ready instead of still on the
    // old folder.
    m_folder.reset();
    m_owner = ::geteuid();
    // The product group counts only for root, which may give files to any group; root without one
    // uses group 0, and other users keep their own.
    m_group = m_owner == 0 ? productGroup.value_or(0) : ::getegid();
    const std::string restore = paths::join(programFolder, backup::kRestoreFolderName);
    m_folderPath = paths::join(restore, backup::kVirusFolderName);
    UniqueFd program(::open(programFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!program) {
        DiagLog("ERROR: %s cannot be opened: backups are off", programFolder.c_str());
        return false;
    }
    UniqueFd restoreFolder =
        privateFolder(program.get(), backup::kRestoreFolderName, restore, m_owner, m_group);
    if (!restoreFolder)
        return false;
    UniqueFd virus = privateFolder(restoreFolder.get(), backup::kVirusFolderName, m_folderPath,
                                   m_owner, m_group);
    if (!virus)
        return false;
    m_folder = std::move(virus);
    removeTemporaries();
    return true;
}

void BackupStore::removeTemporaries()
{
    // Names are gathered first because deleting during readdir may disturb the listing. Every name
    // with the prefix goes, whatever process id it carries, so this has to run before the first
    // write.
    std::set<std::string> leftovers;
    forEachEntry(m_folder.get(), [&](const char* name) {
        if (std::string_view(name).starts_with(kTemporaryPrefix))
            leftovers.insert(name);
    });
    for (const std::string& name : leftovers)
        if (::unlinkat(m_folder.get(), name.c_str(), 0) == 0)
            DiagLog("%s: removed the unfinished backup %s", m_folderPath.c_str(), name.c_str());
}

int BackupStore::lowestFreeNumber(int from) const
{
    std::set<int> present;
    // The folder is listed afresh on each call: with 0, 1 and 3 present, a search from 0 gives 2
    // and one from 3 gives 4. The result -1 means that no number is left or that the listing
    // failed; write reports both as NoFreeNumber.
    if (!forEachEntry(m_folder.get(), [&](const char* name) {
            if (const int n = backup::backupNumberOfName(name); n >= 0)
                present.insert(n);
        }))
        return -1;
    const int highest = m_highestNumber >= 0 ? m_highestNumber : backup::kMaxBackupNumber;
    for (int number = from; number <= highest; ++number)
        if (!present.count(number))
            return number;
    return -1;
}

BackupResult BackupStore::write(const RequestedFile& file, const std::string& sourcePath,
                                std::string_view threatName)
{
    BackupResult result;
    const std::string firstName = backup::backupPath(m_folderPath, 0);
    // Records the failure, logs its message and hands back the result to return; its number stays
    // -1. The creation message names the path of number 0, whichever number was tried.
    auto fail = [&](BackupFailure failure, int error) {
        result.failure = failure;
        result.error = errorOf(failure, error);
        switch (failure) {
        case BackupFailure::None:
            break;
        case BackupFailure::PathTooLong:
            DiagLog("ERROR: %s 경로가 너무 길어 백업 실패", sourcePath.c_str());
            break;
        case BackupFailure::Clock:
            DiagLog("ERROR: %s", "백업 수행 중 현재 시간을 얻지 못했다.");
            break;
        case BackupFailure::Status:
        case BackupFailure::Read:
            DiagLog("ERROR: %s 파일 열수 없다.", sourcePath.c_str());
            break;
        case BackupFailure::Unavailable:
        case BackupFailure::NoFreeNumber:
        case BackupFailure::Write:
            DiagLog("ERROR: %s 파일 생성 불가. 백업 실패", firstName.c_str());
            break;
        }
        return result;
    };
    if (!m_folder)
        return fail(BackupFailure::Unavailable, 0);
    if (file.outcome != OpenOutcome::Opened || !file.fd)
        return fail(BackupFailure::Status, 0);
    if (sourcePath.size() > backup::kMaxPathBytes)
        return fail(BackupFailure::PathTooLong, 0);
    int number = lowestFreeNumber(0);
    if (number < 0)
        return fail(BackupFailure::NoFreeNumber, 0);
    std::tm now{};
    if (!backup::localNow(now))
        return fail(BackupFailure::Clock, 0);
    const std::optional<backup::FileBackupHeader> header =
        backup::makeFileBackupHeader(file.fd.get(), sourcePath, threatName, now);
    if (!header)
        return fail(BackupFailure::Status, errno);

    // The process id and the counter keep concurrent writes apart, as in ".QZ-partial-812-0" and
    // ".QZ-partial-812-1"; O_EXCL refuses a name that already exists.
    const std::string temporary = std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "-" +
                                  std::to_string(m_sequence.fetch_add(1));
    UniqueFd target(::openat(m_folder.get(), temporary.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target)
        return fail(BackupFailure::Write, errno);
    // Callers pass errno as an argument, so it is read before the close and the unlink here can
    // change it.
    auto discard = [&](BackupFailure failure, int error) {
        target.reset();
        ::unlinkat(m_folder.get(), temporary.c_str(), 0);
        return fail(failure, error);
    };
    // Owner, group and mode while the file is still empty; the service's own, never a user's.
    const mode_t mode = readableByEveryMember(file, m_group) ? 0640 : 0600;
    if (::fchown(target.get(), m_owner, m_group) != 0 || ::fchmod(target.get(), mode) != 0)
        return discard(BackupFailure::Write, errno);
    if (::lseek(file.fd.get(), 0, SEEK_SET) != 0)
        return discard(BackupFailure::Read, errno);
    // Cleared so that a failure which sets no errno gets the value from errorOf instead of a stale
    // one. It is saved right after streaming, before the lseek can overwrite it.
    errno = 0;
    const backup::BackupError error =
        backup::streamFileBackup(file.fd.get(), *header, target.get(), m_perChunk);
    const int streamErrno = errno;
    ::lseek(file.fd.get(), 0, SEEK_SET);
    switch (error) {
    case backup::BackupError::None:
        break;
    case backup::BackupError::PathTooLong:
        return discard(BackupFailure::PathTooLong, 0);
    case backup::BackupError::Read:
    case backup::BackupError::SourceOpen:
    case backup::BackupError::SourceStatus:
        return discard(BackupFailure::Read, streamErrno);
    case backup::BackupError::Clock:
        return discard(BackupFailure::Clock, 0);
    case backup::BackupError::TargetCreate:
    case backup::BackupError::Write:
        return discard(BackupFailure::Write, streamErrno);
    }
    // Closing can still report a delayed write error, so the backup gets its number only if the
    // close succeeds.
    if (!target.reset())
        return discard(BackupFailure::Write, errno);

    // Whole and on disk: now it gets its name, never over another file.
    for (;;) {
        const std::string name = backup::backupFileName(number);
        if (::renameat2(m_folder.get(), temporary.c_str(), m_folder.get(), name.c_str(),
                        RENAME_NOREPLACE) == 0)
            break;
        int renameError = errno;
        if (renameError == EINVAL || renameError == ENOSYS) {
            // A file system without the flag: a hard link fails just as well on a taken name.
            if (::linkat(m_folder.get(), temporary.c_str(), m_folder.get(), name.c_str(), 0) == 0) {
                ::unlinkat(m_folder.get(), temporary.c_str(), 0);
                break;
            }
            renameError = errno;
        }
        if (renameError != EEXIST)
            return discard(BackupFailure::Write, renameError);
        // Another writer took the name since the listing. The search goes on above it: if 2 was
        // lost and 3 is present, 4 is tried. The loop ends because the number only grows and has
        // an upper limit.
        number = lowestFreeNumber(number + 1);
        if (number < 0)
            return discard(BackupFailure::NoFreeNumber, 0);
    }
    ::fsync(m_folder.get());
    result.failure = BackupFailure::None;
    result.number = number;
    result.mode = mode;
    return result;
}

void BackupStore::discard(int number)
{
    // The -1 of a failed result is accepted and does nothing, as is a call before open. A removed
    // number is free again for the next write.
    if (m_folder && number >= 0)
        ::unlinkat(m_folder.get(), backup::backupFileName(number).c_str(), 0);
}

void setServiceBackupStore(BackupStore* store)
{
    g_serviceStore = store;
}

BackupStore* serviceBackupStore()
{
    return g_serviceStore.load();
}

} // namespace qz::svc
