#include "app/ui/shell/brevanthorix_app.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include <QGuiApplication>
#include <QRect>
#include <QScreen>

#include "app/notices.h"
#include "common/settings.h"
#include "app/ui/shell/main_window.h"
#include "common/user_data.h"
#include "components/QzMcEng/QzMcEng.h"
#include "framework/dialog.h"
#include "platform/debug.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/window.h"
#include "quarantine/restore.h"
#include "records/write_log.h"

namespace qz::app {
namespace {

CBrevanthorixFreeApp* g_app = nullptr;

constexpr char kClassName[] = "CBrevanthorixFreeApp";
constexpr char kInitInstance[] = "InitInstance";

// The crash reporter's values.
constexpr char16_t kCrashAppName[] = u"Brevanthorix프리";
constexpr DWORD kCrashFlags = 33;
constexpr DWORD kCrashDumpType = 65;
constexpr UINT kCrashServerPort = 9999;
// Its two settings (host and web address), kept beside the reporter's own settings.
constexpr char16_t kCrashSettingsKey[] = u"SOFTWARE\\Calderwyn\\BrevanthorixFree\\CrashReport";
constexpr char16_t kCrashServerValue[] = u"SupportServer";
constexpr char16_t kCrashUrlValue[] = u"SupportURL";
constexpr char16_t kDefaultCrashServer[] = u""; // none: reports stay on this machine
constexpr char16_t kDefaultCrashUrl[] = u"https://support.brevanthorix.example/crash";

// A registry text of up to capacity - 1 characters, or the fallback when it cannot be read whole.
std::u16string registryText(const char16_t* key, const char16_t* value, const char16_t* fallback,
                            std::size_t capacity)
{
    std::vector<char16_t> buffer(capacity, u'\0');
    if (!settings::ReadRegistryValue(HKEY_LOCAL_MACHINE, key, value,
                                     reinterpret_cast<BYTE*>(buffer.data()),
                                     static_cast<DWORD>(capacity * sizeof(char16_t))))
        return fallback;
    return std::u16string(buffer.data(), text::boundedLength(buffer.data(), capacity));
}

std::u16string todayText()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[16] = {};
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
    return text::fromUtf8(buffer);
}

std::optional<gamemode::WorkArea> screenWorkArea()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return std::nullopt;
    const QRect area = screen->availableGeometry();
    return gamemode::WorkArea{area.left(), area.top(), area.left() + area.width(),
                              area.top() + area.height()};
}

// True when a routing table names an up default route over an interface other than "lo".
bool hasDefaultRoute(const char* file, bool ipv6)
{
    std::ifstream in(file);
    std::string line;
    if (!ipv6)
        std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface;
        std::string destination;
        std::string prefix;
        unsigned long flags = 0;
        if (ipv6) {
            std::string skip;
            fields >> destination >> prefix;
            for (int i = 0; i < 6; ++i)
                fields >> skip;
            fields >> std::hex >> flags >> iface;
            if (destination != std::string(32, '0') || prefix != "00")
                continue;
        } else {
            std::string gateway;
            fields >> iface >> destination >> gateway >> std::hex >> flags;
            if (destination != "00000000")
                continue;
        }
        if (fields && (flags & 0x1) && !iface.empty() && iface != "lo")
            return true;
    }
    return false;
}

} // namespace

void startupMark(const char* what)
{
    static const bool wanted = std::getenv("QZ_STARTUP_TRACE") != nullptr;
    if (!wanted)
        return;
    struct timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "QzFree startup %s %lld\n", what,
                 static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stderr);
}

CBrevanthorixFreeApp* theApp()
{
    return g_app;
}

SystemVersion systemVersion()
{
    return SystemVersion{10, true};
}

bool installerRuleStarts(const std::optional<SystemVersion>& version)
{
    if (!version)
        return true;
    return version->workstation && version->major < 6;
}

CBrevanthorixFreeApp::CBrevanthorixFreeApp(std::u16string commandLine,
                                           StartupEnvironment environment)
    : m_commandLine(std::move(commandLine)), m_environment(std::move(environment))
{
    if (!m_environment.startProgram)
        m_environment.startProgram = [](const std::string& program,
                                        const std::vector<std::string>& arguments) {
            return process::start(program, arguments) != nullptr;
        };
    if (!m_environment.windowExists)
        m_environment.windowExists = [](const std::u16string& title) {
            return FindWindow(nullptr, title.c_str()) != nullptr;
        };
    if (!m_environment.runMainWindow)
        m_environment.runMainWindow = [](CBrevanthorixFreeDlg& window) { window.DoModal(); };
    if (!m_environment.workArea)
        m_environment.workArea = screenWorkArea;
    m_notices = std::make_unique<CNoticePresenter>();
    g_app = this;
}

CBrevanthorixFreeApp::~CBrevanthorixFreeApp()
{
    waitForStartFiles();
    m_notices.reset();
    if (g_app == this)
        g_app = nullptr;
}

std::u16string CBrevanthorixFreeApp::commandLineOf(int argc, char** argv)
{
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            line += ' ';
        line += argv[i];
    }
    return text::fromUtf8(line);
}

void CBrevanthorixFreeApp::trace(const char* className, const char* method, int step) const
{
    if (m_debug)
        debug::output(text::format("%s::%s - %d", className, method, step));
}

void CBrevanthorixFreeApp::installCrashReporter()
{
    using Install = BOOL();
    using SetText = BOOL(const char16_t*);
    using SetNumber = BOOL(DWORD);
    using SetServer = BOOL(const char16_t*, UINT);
    Install* installFilter = nullptr;
    SetText* setVersion = nullptr;
    SetText* setName = nullptr;
    SetNumber* setFlags = nullptr;
    SetNumber* setDumpType = nullptr;
    SetServer* setServer = nullptr;
    SetText* setUrl = nullptr;
    // The reporter's handlers must outlive everything, so its library is never unloaded.
    static module::Module* reporter = nullptr;
    if (!reporter || !reporter->isLoaded()) {
        delete reporter;
        reporter = new module::Module(paths::join(paths::programFolder(), kCrashReporterLibrary));
    }
    if (!reporter->isLoaded()) {
        debug::output("QzFree: no crash reporter: " + reporter->error());
        return;
    }
    if (!reporter->resolveAll({{"BT_InstallSehFilter", installFilter},
                               {"BT_SetAppVersion", setVersion},
                               {"BT_SetAppName", setName},
                               {"BT_SetFlags", setFlags},
                               {"BT_SetDumpType", setDumpType},
                               {"BT_SetSupportServer", setServer},
                               {"BT_SetSupportURL", setUrl}})) {
        debug::output("QzFree: the crash reporter lacks " + reporter->missingSymbol());
        return;
    }
    installFilter();
    setVersion(todayText().c_str());
    setName(kCrashAppName);
    setFlags(kCrashFlags);
    setDumpType(kCrashDumpType);
    const std::u16string host =
        registryText(kCrashSettingsKey, kCrashServerValue, kDefaultCrashServer, 256);
    const std::u16string url =
        registryText(kCrashSettingsKey, kCrashUrlValue, kDefaultCrashUrl, 1024);
    setServer(host.c_str(), kCrashServerPort);
    setUrl(url.c_str());
}

void CBrevanthorixFreeApp::readCaption()
{
    // Room for 49 characters and the terminating zero; a longer value does not fit and the
    // default caption stands rather than a cut one.
    m_caption = QString::fromStdU16String(
        registryText(settings::kProductKey, settings::kValueCaption, u"", kCaptionCapacity + 1));
    if (m_caption.isEmpty())
        m_caption = QString::fromUtf16(kDefaultCaption);
}

bool CBrevanthorixFreeApp::startUp()
{
    // 1. Crash reporter.
    installCrashReporter();
    // 2. Common controls: nothing on this platform.
    // 3. Debug flag.
    std::error_code error;
    m_debug = std::filesystem::exists(
        paths::join(paths::programFolder(), text::toUtf8(settings::kDebugMarkerFileName)), error);
    // 4. Framework start: the Application object exists; OLE has no counterpart.
    // 5. Restore event: a running instance has it; signal it, and step 6 ends this one.
    m_restoreEvent = sync::NamedEvent::open(m_environment.restoreEventName);
    if (m_restoreEvent.valid())
        m_restoreEvent.set();
    else
        m_restoreEvent = sync::NamedEvent::create(m_environment.restoreEventName, false, false);
    // 6. Single instance.
    trace(kClassName, kInitInstance, 4);
    m_instance = sync::InstanceLock::acquire(m_environment.instanceMutexName);
    if (!m_instance.held())
        return false;
    if (!m_restoreEvent.valid()) {
        debug::output("QzFree: the restore event cannot be made");
        return false;
    }
    // 7. The main window's class is given to the window when it is made.
    trace(kClassName, kInitInstance, 5);
    // 8. Command line.
    const std::u16string upper = text::asciiUpper(m_commandLine);
    m_commandLinePresent = !upper.empty();
    m_hide = upper == kHideSwitch;
    // 9. Caption.
    readCaption();
    // 10. Paths.
    trace(kClassName, kInitInstance, 6);
    // The program folder holds what is shipped; settings, logs, schedule and backups are the
    // user's own, in the user's folders when the program folder is not the user's.
    m_programFolder = paths::programFolder();
    m_dataFolder = userdata::dataFolder();
    m_restoreFolder = userdata::restoreRoot();
    m_logFolder = userdata::logFolder();
    m_settingsFile = text::fromUtf8(userdata::settingsFile());
    if (std::string reason; !userdata::prepare(&reason))
        debug::output("QzFree: the user's data folders cannot be used: " + reason);
    // A restore or a backup killed midway left its temporary files; they go now.
    CleanRestoreLeftovers();
    // 11. Installer.
    RunInstaller(true);
    // 12. Databases, off the window thread: nothing writes a log entry before the start work
    // (which waits for them), and the window is painted meanwhile.
    trace(kClassName, kInitInstance, 7);
    m_startFiles =
        std::async(std::launch::async, [logFolder = m_logFolder, dataFolder = m_dataFolder] {
            records::CreateLogDatabases(logFolder, dataFolder);
            // The deletions the malware cleaning left for the next start.
            if (const int deleted = mceng::carryOutDeletesAtRestart(); deleted > 0)
                debug::output(text::format(
                    "QzFree: %d file(s) left for deletion at the start deleted", deleted));
        });
    // 13. Game list and the work area at start.
    gamemode::Sources sources;
    sources.workArea = m_environment.workArea;
    sources.settingsFile = m_settingsFile;
    m_gameMode = std::make_unique<gamemode::GameModeCheck>(gamemode::loadGameList(), sources);
    // 14. Notices: the two lists of the notice server named by the settings; none is fetched
    // while the setting is empty, and a dead server gives up within the fetch's time limits.
    {
        const notices::NoticeLists lists = notices::loadNotices(notices::hostSetting());
        if (!lists.error.empty())
            debug::output("QzFree: notices: " + lists.error);
        for (const notices::RollingNotice& notice : lists.rolling)
            m_rollingNotices.push_back(
                {QString::fromStdU16String(notice.text), QString::fromStdU16String(notice.link)});
        for (const notices::Advertisement& advertisement : lists.advertisements)
            m_advertisements.push_back({QString::fromStdU16String(advertisement.address), {}});
    }
    trace(kClassName, kInitInstance, 8);
    // 15. Updater, only for a start without arguments.
    if (!m_commandLinePresent && !windowExists(kRightClickScanTitle))
        startProgram(kUpdaterProgram, {"/show"});
    return true;
}

bool CBrevanthorixFreeApp::InitInstance()
{
    if (!startUp())
        return false;
    // 16. The main window, run modally.
    CBrevanthorixFreeDlg window(*this);
    window.setWindowClass(m_environment.windowClass);
    m_mainWindow = &window;
    trace(kClassName, kInitInstance, 9);
    m_environment.runMainWindow(window);
    trace(kClassName, kInitInstance, 9);
    m_mainWindow = nullptr;
    return false;
}

void CBrevanthorixFreeApp::waitForStartFiles()
{
    if (!m_startFiles.valid())
        return;
    try {
        m_startFiles.get();
    } catch (...) {
        debug::output("QzFree: the log databases could not be made");
    }
}

int CBrevanthorixFreeApp::ExitInstance()
{
    waitForStartFiles();
    m_notices->destroyPopup();
    return 0;
}

bool CBrevanthorixFreeApp::startProgram(const char* name,
                                        const std::vector<std::string>& arguments) const
{
    const std::string program =
        paths::join(m_programFolder.empty() ? paths::programFolder() : m_programFolder, name);
    if (m_environment.startProgram(program, arguments))
        return true;
    debug::output("QzFree: cannot start " + program);
    return false;
}

bool CBrevanthorixFreeApp::windowExists(const std::u16string& title) const
{
    return m_environment.windowExists(title);
}

bool CBrevanthorixFreeApp::runInstallerWith(const char* argument) const
{
    if (!installerRuleStarts(systemVersion()))
        return false;
    return startProgram(kInstallerProgram, {argument});
}

bool CBrevanthorixFreeApp::RunInstaller(bool install) const
{
    return runInstallerWith(install ? "/installall" : "/uninstallall");
}

bool CBrevanthorixFreeApp::RunInstallerServiceControl(int install) const
{
    return runInstallerWith(install ? "/install" : "/uninstall");
}

bool CBrevanthorixFreeApp::IsVistaOrLater()
{
    return systemVersion().major > 5;
}

bool CBrevanthorixFreeApp::IsConnected()
{
    return hasDefaultRoute("/proc/net/route", false) ||
           hasDefaultRoute("/proc/net/ipv6_route", true);
}

bool CBrevanthorixFreeApp::EnableDebugPrivilege()
{
    return process::enableDebugPrivilege();
}

} // namespace qz::app
