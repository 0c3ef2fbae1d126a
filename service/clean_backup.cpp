/*
 * Copies a file into the virus folder before it is cleaned, and reports whether that worked.
 * BackupBeforeClean works from the descriptor already opened in RequestedFile, claims a numbered
 * backup file, sets its access rights and then has writeFileBackup fill it. The claim is kept only
 * on full success, and every failure is logged and returns false.
 */
#include "service/clean_backup.h"

#include <unistd.h>

#include "common/backup_format.h"
#include "platform/text.h"
#include "service/diag_log.h"

namespace qz::svc {

void logBackupNotOpened(const RequestedFile& file, std::u16string_view path)
{
    const std::string object = text::toUtf8(path);
    if (file.outcome == OpenOutcome::Missing)
        DiagLog("ERROR: %s 파일이 없음. 백업 실패", object.c_str());
    else
        DiagLog("ERROR: %s 백업 거부 (%s)", object.c_str(), file.reason.c_str());
}

bool BackupBeforeClean(RequestedFile& file, std::u16string_view path,
                       std::u16string_view threatName, const std::string& virusFolder,
                       const RequestPolicy& policy)
{
    // Without an opened file there is no descriptor to copy from, so this ends before a backup
    // number is claimed.
    if (file.outcome != OpenOutcome::Opened) {
        logBackupNotOpened(file, path);
        return false;
    }
    const std::string object = text::toAnsi(path);
    const std::string name = text::toAnsi(threatName);
    std::optional<backup::BackupClaim> claim = backup::NextBackupNumber(virusFolder);
    if (!claim) {
        DiagLog("ERROR: %s 파일 생성 불가. 백업 실패", backup::backupPath(virusFolder, 0).c_str());
        return false;
    }
    // Permissions first, while the claimed file is still empty.
    bool ownersOk = true;
    // A group-readable source gives a backup with mode 0640 for root and the product group; any
    // other gives 0600 for the source's own owner and group. Ownership is changed only when the
    // policy is enforced.
    if (file.groupReadable) {
        ownersOk = ::fchmod(claim->fd(), 0640) == 0;
        if (policy.enforce)
            ownersOk = ownersOk && ::fchown(claim->fd(), 0, policy.productGroup) == 0;
    } else {
        ownersOk = ::fchmod(claim->fd(), 0600) == 0;
        if (policy.enforce)
            ownersOk = ownersOk && ::fchown(claim->fd(), file.st.st_uid, file.st.st_gid) == 0;
    }
    if (!ownersOk) {
        DiagLog("ERROR: %s 파일 생성 불가. 백업 실패", claim->path().c_str());
        return false;
    }
    // The writer takes ownership of the descriptor it is given, so it gets a duplicate and the
    // claim retains its own.
    UniqueFd target(::dup(claim->fd()));
    // The source may have been read before, so it is rewound first; otherwise the copy could start
    // in the middle.
    if (!target || ::lseek(file.fd.get(), 0, SEEK_SET) != 0) {
        DiagLog("ERROR: %s 파일 생성 불가. 백업 실패", claim->path().c_str());
        return false;
    }
    const backup::BackupError error =
        backup::writeFileBackup(file.fd.get(), object, std::move(target), claim->path(), name);
    ::lseek(file.fd.get(), 0, SEEK_SET);
    switch (error) {
    case backup::BackupError::None:
        // The only path that keeps the claimed file; all other results leave the claim unkept.
        claim->keep();
        return true;
    case backup::BackupError::Clock:
        DiagLog("ERROR: %s", "백업 수행 중 현재 시간을 얻지 못했다.");
        break;
    case backup::BackupError::SourceStatus:
        DiagLog("ERROR: %s 파일 열수 없다.", object.c_str());
        break;
    case backup::BackupError::SourceOpen:
        DiagLog("ERROR: %s 파일이 없음. 백업 실패", object.c_str());
        break;
    case backup::BackupError::PathTooLong:
        DiagLog("ERROR: %s 경로가 너무 길어 백업 실패", object.c_str());
        break;
    case backup::BackupError::TargetCreate:
    case backup::BackupError::Read:
    case backup::BackupError::Write:
        DiagLog("ERROR: %s 파일 생성 불가. 백업 실패", claim->path().c_str());
        break;
    }
    return false;
}

} // namespace qz::svc
