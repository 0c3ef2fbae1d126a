#include "service/requests.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/backup_format.h"
#include "components/QzThreatScan/threat_scanner.h"
#include "platform/text.h"
#include "service/backup_store.h"
#include "service/diag_log.h"
#include "service/request_access.h"

namespace qz::svc {
namespace {

void logRefused(const char* what, const std::string& object, const RequestedFile& file)
{
    DiagLog("ERROR: %s %s 요청 거부 (%s)", object.c_str(), what, file.reason.c_str());
}

// The backup before a clean; the failure is logged by the store.
BackupResult backUp(const RequestedFile& file, const CleanRequest& request, std::mutex& lock)
{
    BackupStore* store = serviceBackupStore();
    if (!store) {
        DiagLog("ERROR: %s 백업할 곳이 없어 백업 실패", text::toUtf8(request.path).c_str());
        BackupResult none;
        none.error = EACCES;
        return none;
    }
    WaitPumping(1);
    BackupResult result;
    {
        std::lock_guard guard(lock);
        result = store->write(file, text::toAnsi(request.path), text::toAnsi(request.threatName));
    }
    WaitPumping(1);
    return result;
}

} // namespace

void serveScanRequest(ScannerHost& scanner, const RequestContext& context,
                      const std::u16string& path)
{
    if (!scanner.started())
        return;
    const std::string object = text::toUtf8(path);
    RequestedFile file = openAsRequester(object, context.requester);
    if (file.outcome != OpenOutcome::Opened)
        return logRefused("검사", object, file);
    scanner.requestOnDescriptor(context.slot, file.fd.release(), path, threatscan::kModeScan);
}

void serveCleanRequest(ScannerHost& scanner, const RequestContext& context,
                       const CleanRequest& request, bool backup, std::mutex& backupLock)
{
    if (!scanner.started())
        return;
    const std::string object = text::toUtf8(request.path);
    RequestedFile file = openAsRequester(object, context.requester);
    if (file.outcome != OpenOutcome::Opened) {
        if (backup && file.outcome == OpenOutcome::Missing)
            DiagLog("ERROR: %s 파일이 없음. 백업 실패", object.c_str());
        return logRefused("치료", object, file);
    }
    // Down in the engine, the deletion acts with the requester's rights.
    credentials::ScopedThreadRequester requester(context.requester);
    LONG mode = threatscan::kModeClean;
    BackupResult written;
    if (backup) {
        const int copy = ::fcntl(file.fd.get(), F_DUPFD_CLOEXEC, 0);
        const Verdict verdict =
            copy >= 0 ? scanner.verdictOnDescriptor(context.slot, copy, request.path) : Verdict{};
        if (!verdict.infected) {
            // Nothing to back up, and so nothing may go: the clean object only reports.
            mode = threatscan::kModeScan;
        } else if (written = backUp(file, request, backupLock); !written.ok()) {
            DiagLog("ERROR: %s 백업 실패로 삭제하지 않음", object.c_str());
            if (context.answer)
                context.answer->offer(formatCleanAnswer(threatscan::kStatusNotDeleted, 0,
                                                        written.error, verdict.threatName,
                                                        request.path));
            return;
        }
    }
    ::lseek(file.fd.get(), 0, SEEK_SET);
    scanner.requestOnDescriptor(context.slot, file.fd.release(), request.path, mode);
    if (!written.ok())
        return;
    // A backup is kept only for a file the clean removed: else a client could fill the service's
    // folder with copies of files it may read but not delete.
    struct stat now
    {};
    if (::fstatat(file.folder.get(), file.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == file.st.st_dev && now.st_ino == file.st.st_ino) {
        std::lock_guard guard(backupLock);
        if (BackupStore* store = serviceBackupStore())
            store->discard(written.number);
        DiagLog("%s: not deleted, its backup %s removed again", object.c_str(),
                backup::backupFileName(written.number).c_str());
    }
}

} // namespace qz::svc
