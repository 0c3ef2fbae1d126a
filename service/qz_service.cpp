/*
 * Runs the service from start to stop. ServiceMain enters serviceMain, which registers the control
 * handler, prepares folders, program lists, query channels and the protector watch, reports
 * running and waits in mainLoop. Controls arrive through handleControl, which sets flags or
 * switches a running filter; a database load is merely requested there and carried out by
 * mainLoop, which starts the scanner and then the filter. Requests from the channels reach the
 * scanner through the callbacks given to m_sessions, on engine slots opened once the scanner runs.
 * teardown stops the users of a part before the part itself.
 */
#include "service/qz_service.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/backup_format.h"
#include "common/service_names.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/text.h"
#include "service/diag_log.h"
#include "service/event_sinks.h"
#include "service/requests.h"

namespace qz::svc {
namespace {

// Compared with the length of the converted text, not with the UTF-8 byte count: 100 Hangul
// syllables take 300 bytes but 100 units and pass. A path of 259 units is accepted, one of 260
// refused.
constexpr std::size_t kMaxFolderUnits = 259;

} // namespace

QzService::QzService(ServiceEnvironment environment)
    : m_environment(std::move(environment)), m_sessions(m_flags), m_scanner(m_flags, m_sessions),
      m_filter(m_flags)
{
    // Defaults fill in only what the caller left empty, so a replaced function stays in place.
    if (!m_environment.programFolder)
        m_environment.programFolder = [] { return paths::programFolder(); };
    // The default captures this and loads into m_filterModule, so the library stays with the
    // service object after the call returns.
    if (!m_environment.loadFilter)
        m_environment.loadFilter = [this](FilterApi& api) {
            return loadFilterLibrary(m_filterModule, api);
        };
    if (!m_environment.productGroup)
        m_environment.productGroup = service::effectiveProductGroup;
}

QzService::~QzService()
{
    m_sessions.close();
    // The pointer is withdrawn only while it still names this object's store, so a store set by
    // another service object is left alone.
    if (serviceBackupStore() == &m_backups)
        setServiceBackupStore(nullptr);
}

void QzService::serviceMain()
{
    // Without a handler no state can be reported, and nothing has been started yet, so this is the
    // one exit that skips teardown.
    if (!m_environment.registerHandler || !m_environment.registerHandler(m_reporter)) {
        DiagLog("핸들을 설치할 수 없음");
        return;
    }
    m_handlerRegistered = true;
    if (startUp())
        mainLoop();
    // Runs after a failed start-up too, so the steps of teardown must cope with parts that were
    // never started.
    teardown();
}

bool QzService::checkOs()
{
    const OsInfo info = m_environment.osInfo();
    // The svc:: prefix is needed: inside the class the plain name finds this member function,
    // which hides the free one.
    const OsVerdict verdict = svc::checkOs(info);
    if (verdict == OsVerdict::Unknown) {
        DiagLog("알 수 없는 버전의 윈도우");
        return false;
    }
    DiagLog("%s", osDescription(info).c_str());
    if (verdict == OsVerdict::Refused)
        return false;
    m_flags.VistaOrLater = 1;
    return true;
}

bool QzService::setUpFolders()
{
    // Cleared first, so a refused program folder leaves no path of an earlier call behind. For a
    // program folder /opt/x the three become /opt/x, the restore folder in it, and the virus
    // folder inside that one.
    m_serviceFolder.clear();
    m_restoreFolder.clear();
    m_virusFolder.clear();
    const std::string folder = m_environment.programFolder();
    if (folder.empty() || folder.front() != '/')
        return false;
    m_serviceFolder = folder;
    m_restoreFolder = paths::join(m_serviceFolder, backup::kRestoreFolderName);
    m_virusFolder = paths::join(m_restoreFolder, backup::kVirusFolderName);
    for (const std::string* path : {&m_serviceFolder, &m_restoreFolder, &m_virusFolder})
        if (text::fromUtf8(*path).size() > kMaxFolderUnits)
            return false;
    if (!files::isDirectory(m_serviceFolder))
        paths::makeFolders(m_serviceFolder, 0755);
    // A backup folder that cannot be trusted only turns backups off (logged): cleans that need
    // a backup then delete nothing.
    if (m_backups.open(m_serviceFolder, m_environment.productGroup()))
        setServiceBackupStore(&m_backups);
    return true;
}

// Each stage is followed by another start-pending report, which tells the service manager that
// start-up is still advancing. A report that fails ends start-up, and serviceMain then goes
// straight to teardown.
bool QzService::startUp()
{
    if (!m_reporter.reportStartPending())
        return false;
    if (!checkOs()) {
        DiagLog("동작 환경이 아님");
        return false;
    }
    if (!setUpFolders()) {
        DiagLog("경로를 초기화 할 수 없어 종료");
        return false;
    }
    if (!m_reporter.reportStartPending())
        return false;
    const std::string marker = paths::join(m_environment.systemRoot, "calderwyn.txt");
    // Being able to open the marker for reading is enough to call off the start; its content is
    // never read.
    const int markerFd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
    if (markerFd >= 0) {
        DiagLog("서비스 INTERRUPT");
        ::close(markerFd);
        return false;
    }
    DiagLog("서비스 NORMAL");
    const std::string& root = m_environment.systemRoot;
    if (!m_reporter.reportStartPending())
        return false;
    // The four lists are built now, long before the filter starts in loadDatabase, so they are
    // complete when it does.
    m_filter.buildExceptionProgramList(exceptionProgramText(m_serviceFolder), root);
    if (!m_reporter.reportStartPending())
        return false;
    m_filter.buildProtectedProgramList(protectedProgramText(m_serviceFolder), root);
    if (!m_reporter.reportStartPending())
        return false;
    m_filter.buildProtectedFolderList(protectedFolderText(m_serviceFolder), root);
    if (!m_reporter.reportStartPending())
        return false;
    m_filter.buildHelperProgramList(helperProgramText(m_serviceFolder), root);
    if (!m_reporter.reportStartPending())
        return false;

    QueryActions actions;
    actions.scan = [this](ChannelSet& set, int thread, const std::u16string& path) {
        // A negative slot means that the scanner is not running yet or that no engine object could
        // be made; the request is then dropped without an answer.
        const int slot = requestSlot(set, thread);
        if (slot < 0)
            return;
        const RequestContext context{set.client(), slot, set.answer(answerChannelOfThread(thread))};
        serveScanRequest(m_scanner, context, path);
    };
    actions.clean = [this](ChannelSet& set, int thread, const CleanRequest& request, bool backup) {
        const int slot = requestSlot(set, thread);
        if (slot < 0)
            return;
        const RequestContext context{set.client(), slot, set.answer(answerChannelOfThread(thread))};
        serveCleanRequest(m_scanner, context, request, backup, m_sessions.backupLock());
    };
    actions.threadEnded = [this](ChannelSet& set, int thread) {
        if (set.slot(thread) >= 0)
            m_scanner.closeRequestSlot(set.slot(thread));
        // Marks the thread as having no slot, so a number already closed is not used again.
        set.slot(thread) = -1;
    };
    const std::string protector = paths::join(m_serviceFolder, kProtectorName);
    // The path and the system functions are captured by value, so the watch does not reach back
    // into the service object.
    auto protectorWatch = [protector, system = m_environment.protector](sync::Event& stop) {
        ProtectorWatch(protector, system).run(stop);
    };
    // The callbacks must be complete here, as they are moved into the session table.
    if (!m_sessions.open(std::move(actions), std::move(protectorWatch))) {
        DiagLog("%s", "");
        return false;
    }
    if (!m_reporter.reportStartPending())
        return false;
    return m_reporter.reportRunning();
}

void QzService::mainLoop()
{
    // The wait doubles as the poll interval: a load requested by control 130 is noticed within
    // about a second. Loading here keeps the long work out of the control handler.
    while (m_stopEvent.wait(1000) != WAIT_OBJECT_0) {
        if (m_flags.DatabaseLoadRequested.load() == 0) {
            WaitPumping(1);
            continue;
        }
        // The request flag is not reset here, so m_loaded is what keeps the database from being
        // loaded a second time.
        if (m_loaded)
            continue;
        // A failed load leaves the loop, which ends the service through teardown.
        if (!loadDatabase())
            break;
        m_loaded = true;
        m_sessions.databaseLoaded();
        if (m_filterStarted) {
            m_filter.processProtectionOn();
            m_filter.fileSystemProtectionOn();
            m_filter.registerRunningExceptionsAndHelpers();
            m_filter.protectProcess(m_scanner.engineServerPid());
        } else {
            m_flags.ProcessProtectionOn = 1;
        }
        WaitPumping(1);
    }
}

bool QzService::loadDatabase()
{
    // Must come before start, because the sinks copy both actions when they are created.
    m_scanner.setActions(3, 5);
    if (!process::enableDebugPrivilege()) {
        DiagLog("ERROR: ADMIN to SYSTEM");
        return false;
    }
    if (!m_scanner.start(m_serviceFolder)) {
        DiagLog("ERROR: Starting threatscanner");
        return false;
    }
    FilterApi api;
    if (m_environment.loadFilter(api))
        m_filter.setApi(std::move(api));
    // Has to follow m_scanner.start, which determines the engine's process id, and precede the
    // start of the filter that will use the scanner.
    m_filter.setScanner(&m_scanner, m_scanner.engineServerPid());
    switch (m_filter.start()) {
    case FilterStart::Started:
        m_filterStarted = true;
        break;
    case FilterStart::NoDriver:
        // The product stays usable without root or fanotify: only on-access scanning is missing.
        DiagLog("real-time protection is OFF: the file filter is not available (it needs root "
                "and fanotify); scans and cleans through the channels still work");
        m_reporter.setNoRealTimeProtection(true);
        // The changed status is sent again at once only if running was the last state reported;
        // otherwise a stop in progress would be announced as running.
        if (m_reporter.lastState() == SERVICE_RUNNING)
            (void)m_reporter.reportRunning();
        break;
    case FilterStart::Failed:
        m_filterStarted = m_filter.started();
        DiagLog("ERROR: Starting driver");
        return false;
    }
    DiagLog("DB 로딩 OK");
    return true;
}

// The order matters. The filter goes first so that it brings no new scans, then the session
// threads, and only then the engine objects. The sessions are closed after the scanner because its
// sinks hold pointers to their answer channels. Stopped is reported last, since the process may be
// ended once that state is known.
void QzService::teardown()
{
    m_filter.release();
    m_filterStarted = false;
    m_sessions.stopThreads();
    m_scanner.release();
    m_filter.discardLists();
    DiagLog("DB 해제 OK");
    m_sessions.close();
    if (serviceBackupStore() == &m_backups)
        setServiceBackupStore(nullptr);
    if (m_handlerRegistered)
        (void)m_reporter.reportStopped();
}

void QzService::handleControl(DWORD control)
{
    // Control codes and state codes share small numbers: stop is 1, as is the stopped state, so a
    // stop is dropped once stopped was reported but passes while running (4).
    if (control == m_reporter.lastState())
        return;
    switch (control) {
    case SERVICE_CONTROL_STOP:
        DiagLog("서비스 프로세스 종료");
        (void)m_reporter.reportStopPending();
        // Set after the stop-pending report; the other way round, the main thread could report
        // stopped first and the pending state would then replace it.
        m_stopEvent.set();
        break;
    case SERVICE_CONTROL_INTERROGATE:
        (void)m_reporter.reReport();
        break;
    case 128:
        // The flag changes before the filter is told, so the filter finds the new value when it
        // reacts.
        m_flags.RealTimeScanning = 1;
        if (m_filterStarted) {
            m_filter.setOption(FL_OPTION_SCAN_CACHE_CLEAR, 1);
            m_filter.realTimeScanningChanged();
        }
        break;
    case 129:
        m_flags.RealTimeScanning = 0;
        if (m_filterStarted)
            m_filter.realTimeScanningChanged();
        break;
    case 130:
        m_flags.DatabaseLoadRequested = 1;
        break;
    // These codes are accepted without effect and, unlike unknown ones, do not cause the state to
    // be reported again.
    case 131:
    case 162:
    case 163:
    case 176:
        break;
    case 132:
        if (m_filterStarted)
            m_filter.processProtectionOn();
        else
            m_flags.ProcessProtectionOn = 1;
        break;
    case 133:
        if (m_filterStarted)
            m_filter.processProtectionOff();
        else
            m_flags.ProcessProtectionOn = 0;
        break;
    // Unlike 132 and 133, nothing is noted for later when the filter is not running; mainLoop
    // turns this protection on itself after a load that started the filter.
    case 134:
        if (m_filterStarted)
            m_filter.fileSystemProtectionOn();
        break;
    case 135:
        if (m_filterStarted)
            m_filter.fileSystemProtectionOff();
        break;
    case 160:
        m_flags.RealTimeBackup = 1;
        break;
    case 161:
        m_flags.RealTimeBackup = 0;
        break;
    case 164:
        m_scanner.setArchiveOptions(true);
        break;
    case 165:
        m_scanner.setArchiveOptions(false);
        break;
    case 166:
        m_flags.RequestBackup = 1;
        break;
    case 167:
        m_flags.RequestBackup = 0;
        break;
    case 168:
        m_flags.ReportHeuristic = 1;
        break;
    case 169:
        m_flags.ReportHeuristic = 0;
        break;
    default:
        (void)m_reporter.reReport();
        break;
    }
}

int QzService::requestSlot(ChannelSet& set, int thread)
{
    // A reference, so a newly opened number is stored in the set and reused by the thread's later
    // requests. A failed attempt leaves it negative, and the next request tries again.
    int& slot = set.slot(thread);
    if (slot < 0 && m_scanner.started())
        slot = m_scanner.openRequestSlot(slotOfThread(thread),
                                         set.answer(answerChannelOfThread(thread)));
    return slot;
}

namespace {

QzService* g_service = nullptr;
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
// Kept at namespace scope because the handler registration receives a pointer into its text.
std::u16string g_serviceName;

void controlHandler(DWORD control)
{
    if (g_service)
        g_service->handleControl(control);
}

} // namespace

void ServiceMain(DWORD, char16_t**)
{
    g_serviceName = svcnames::serviceName();
    ServiceEnvironment environment;
    environment.registerHandler = [](StatusReporter& reporter) {
        g_statusHandle = RegisterServiceCtrlHandlerW(g_serviceName.c_str(), controlHandler);
        if (!g_statusHandle)
            return false;
        reporter.setSender([](const SERVICE_STATUS& status) {
            return SetServiceStatus(g_statusHandle, &status) != 0;
        });
        return true;
    };
    // Static, so the object outlives this function: the handler may still be called through
    // g_service after ServiceMain has returned.
    static QzService service(std::move(environment));
    // Must be set before serviceMain, which registers the handler; a control arriving earlier
    // would find null and be dropped.
    g_service = &service;
    service.serviceMain();
}

} // namespace qz::svc
