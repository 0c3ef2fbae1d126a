#pragma once
// The protection service: its start-up, main loop, database load, control handler and
// teardown, over the channels, the threat scanner host, the filter control, the protector watch
// and the backups.
//
// Deviations of the Linux build, each for a reason:
//   - Without a filter (FLTLIB.so missing, not root, or no fanotify) the database load logs
//     "ERROR: driver is NOT registered" and goes on WITHOUT real-time protection: scans and
//     cleans over the channels still work. The debug output says so plainly and the running
//     status carries kStatusNoRealTimeProtection in dwServiceSpecificExitCode.
//   - A stop that arrives while start-up is still pending is kept: the main loop ends at once.
//   - Interrogate (4) re-reports the current state, except while running, when the handler's
//     first test (code equal to the last reported state) drops it, as the design says.
//   - The protections act through the filter only while it runs; before the database load, and
//     without a driver, controls 132 to 135 change the flag only.
//   - Requests are served on a descriptor opened with the requester's rights (requests.h); a
//     request the kernel refuses the requester, or one before the database load, gets no answer
//     and no backup. A clean whose backup cannot be written deletes nothing (status 6).
//   - A request names a regular file (folders and other kinds are refused); the engine scans or
//     cleans it through ScanHandleEx/ScanHandle on that descriptor instead of ScanPathEx.
#include "platform/credentials.h"
#include "service/backup_store.h"
#include "service/requests.h"
//   - The on-access callback answers FL_ANSWER_CLEAN when the engine examined the file whole and
//     found nothing, so the filter may remember it; otherwise 1 (or 6 without a handle).
//   - The protector is a process whose image name starts with "QzProtect" in the service's own
//     folder, so the protector of another installation is never taken for this one's.
//   - The engine cache file Plugins/cache.000 is recreated at every start; Linux has no
//     delete-at-restart.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/module.h"
#include "platform/sync.h"
#include "service/channels.h"
#include "service/filter_control.h"
#include "service/os_check.h"
#include "service/protector_watch.h"
#include "platform/credentials.h"
#include "service/backup_store.h"
#include "service/requests.h"
#include "service/scanner_host.h"
#include "service/service_flags.h"
#include "service/status_reporter.h"

namespace qz::svc {

// What the service takes from its surroundings; tests replace parts of it.
struct ServiceEnvironment
{
    // Registers the control handler and gives the reporter its sender; false on failure.
    std::function<bool(StatusReporter& reporter)> registerHandler;
    std::function<OsInfo()> osInfo = currentOsInfo;
    std::function<std::string()> programFolder;     // default: the program folder
    std::string systemRoot = "/";                   // where the interrupt marker lies
    std::function<bool(FilterApi& api)> loadFilter; // default: FLTLIB.so from the program folder
    ProtectorSystem protector = realProtectorSystem();
    // The group that may read shared backups (the product group; root's group without one).
    std::function<std::optional<gid_t>()> productGroup;
};

class QzService
{
public:
    explicit QzService(ServiceEnvironment environment);
    ~QzService();
    QzService(const QzService&) = delete;
    QzService& operator=(const QzService&) = delete;

    // The service main function: start-up, main loop and teardown.
    void serviceMain();
    // The control handler.
    void handleControl(DWORD control);

    ServiceFlags& flags() { return m_flags; }
    SessionTable& sessions() { return m_sessions; }
    StatusReporter& reporter() { return m_reporter; }
    FilterControl& filter() { return m_filter; }
    ScannerHost& scanner() { return m_scanner; }
    bool databaseLoaded() const { return m_loaded.load(); }

    // The folders (after the folder set-up).
    const std::string& serviceFolder() const { return m_serviceFolder; }
    const std::string& virusFolder() const { return m_virusFolder; }

private:
    [[nodiscard]] bool startUp();
    [[nodiscard]] bool checkOs();
    [[nodiscard]] bool setUpFolders();
    void mainLoop();
    [[nodiscard]] bool loadDatabase();
    void teardown();

    // The engine slot of a set's query thread, opened at its first request after the load.
    int requestSlot(ChannelSet& set, int thread);

    ServiceEnvironment m_environment;
    ServiceFlags m_flags;
    StatusReporter m_reporter;
    SessionTable m_sessions;
    ScannerHost m_scanner;
    FilterControl m_filter;
    module::Module m_filterModule;
    sync::LocalEvent m_stopEvent{true, false};
    // Whose rights the channels' requests act with until each client has channels of its own.
    BackupStore m_backups;
    std::string m_serviceFolder;
    std::string m_restoreFolder;
    std::string m_virusFolder;
    std::atomic<bool> m_loaded{false};
    bool m_handlerRegistered = false;
    std::atomic<bool> m_filterStarted{false};
};

// The process-wide service of QzSvc: the service main function and the handler the dispatcher
// calls (the service name follows QZ_SVC_INSTANCE).
void ServiceMain(DWORD argc, char16_t** argv);

} // namespace qz::svc
