/*
 * Carries out single scan and clean requests: it opens the named file under the configured policy,
 * makes the backup if one is wanted, and passes the descriptor to the scanner on the request's
 * slot. A file that could not be opened is logged and never reaches the engine.
 */
#include "service/requests.h"

#include "components/QzThreatScan/threat_scanner.h"
#include "platform/text.h"
#include "platform/window.h"
#include "service/clean_backup.h"
#include "service/diag_log.h"
#include "service/scanner_host.h"

namespace qz::svc {
namespace {

std::mutex g_settingsMutex;
RequestSettings g_settings;

// Returns a copy, so one request sees the same policy and folder throughout and holds no lock
// during the engine call.
RequestSettings settings()
{
    std::lock_guard lock(g_settingsMutex);
    return g_settings;
}

} // namespace

void configureRequests(RequestSettings settings)
{
    std::lock_guard lock(g_settingsMutex);
    g_settings = std::move(settings);
}

void serveScanRequest(ScannerHost& scanner, const RequestContext& context,
                      const std::u16string& path)
{
    if (!scanner.started())
        return;
    const RequestSettings current = settings();
    RequestedFile file = openRequestedFile(text::toUtf8(path), current.policy);
    if (file.outcome != OpenOutcome::Opened) {
        DiagLog("ERROR: %s 검사 요청 거부 (%s)", text::toUtf8(path).c_str(), file.reason.c_str());
        return;
    }
    scanner.requestOnDescriptor(context.slot, file.fd.release(), path, threatscan::kModeScan);
}

void serveCleanRequest(ScannerHost& scanner, const RequestContext& context,
                       const CleanRequest& request, bool backup, std::mutex& backupLock)
{
    if (!scanner.started())
        return;
    const RequestSettings current = settings();
    RequestedFile file = openRequestedFile(text::toUtf8(request.path), current.policy);
    if (backup) {
        WaitPumping(1);
        {
            // Held for the backup alone, so a long clean does not keep other sessions from making
            // theirs.
            std::lock_guard lock(backupLock);
            BackupBeforeClean(file, request.path, request.threatName, current.virusFolder,
                              current.policy);
        }
        WaitPumping(1);
    }
    if (file.outcome != OpenOutcome::Opened) {
        DiagLog("ERROR: %s 치료 요청 거부 (%s)", text::toUtf8(request.path).c_str(),
                file.reason.c_str());
        return;
    }
    // Releasing the descriptor hands it over; requestOnDescriptor closes it itself when the slot
    // cannot be used.
    scanner.requestOnDescriptor(context.slot, file.fd.release(), request.path,
                                threatscan::kModeClean);
}

} // namespace qz::svc
