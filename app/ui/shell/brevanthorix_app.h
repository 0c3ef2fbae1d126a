#pragma once
// CBrevanthorixFreeApp, the one global of the front end: start-up from process start until the
// main window closes. It installs the crash reporter, keeps one instance per user (a second start
// signals the restore event and ends), works out the folders, creates the log databases, loads
// the game list, starts the updater where its rule says so and runs the main window modally.
//
// Linux terms of the start-up steps:
// - The restore event and the instance mutex are per-user objects of platform/sync.h, made with
//   mode 0600: the two security descriptors of the older and newer systems have no Linux
//   counterpart, and per-user scope keeps two users from waking each other. The mutex is an
//   InstanceLock, released by the kernel however the process ends, so a crashed instance never
//   blocks the next start.
// - Common-control and OLE initialisation are nothing here: the framework's Application object
//   exists before InitInstance runs.
// - The installer ("QzSetAv") is never started: its rule answers for an NT workstation of major
//   version 10, which is not a system the installer runs on.
// - The notice lists are fetched at start-up from the notice server of the settings
//   (app/notices.h); they stay empty while no server is set.

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "app/game_mode.h"
#include "app/ui/shell/mgr_popup.h"
#include "platform/sync.h"

namespace qz::framework {
class CDialogBase;
}

namespace qz::app {

// With QZ_STARTUP_TRACE set, one line "QzFree startup <what> <CLOCK_MONOTONIC ns>" on standard
// error, for the start-up benchmark (the first painted frame, the end of the start work).
void startupMark(const char* what);

class CBrevanthorixFreeDlg;

// The named objects and texts of the start-up.
inline constexpr char16_t kRestoreEventName[] = u"Global\\BrevanthorixFree Restore Event";
inline constexpr char16_t kInstanceMutexName[] = u"BrevanthorixFree";
inline constexpr char16_t kMainWindowClass[] = u"Brevanthorix Free Main";
inline constexpr char16_t kDefaultCaption[] = u"BrevanthorixFree";
inline constexpr char16_t kRightClickScanTitle[] = u"Brevanthorix Dialog";
inline constexpr char16_t kHideSwitch[] = u"/HIDE";
// The programs and the crash reporter in the program folder.
inline constexpr const char* kUpdaterProgram = "QzFUp";
inline constexpr const char* kInstallerProgram = "QzSetAv";
inline constexpr const char* kCrashReporterLibrary = "CalderwynBTU.dll";
// The caption holds at most this many characters; a longer registry value is not used.
inline constexpr int kCaptionCapacity = 49;

// One notice of the notice lists (an advertisement keeps its page address as its text).
struct Notice
{
    QString text;
    QString link;
};

// The operating-system version the installer rule reads.
struct SystemVersion
{
    int major = 0;
    bool workstation = true;
};

// The version this platform answers with: an NT workstation of major version 10.
SystemVersion systemVersion();
// The installer rule: start only on workstation systems before major version 6; an unknown
// version (the question failed) counts as "start".
bool installerRuleStarts(const std::optional<SystemVersion>& version);

// Where the start-up reaches the outside world. Members left empty take the real behaviour;
// tests give unique object names so that concurrent test processes never meet.
struct StartupEnvironment
{
    std::u16string restoreEventName = kRestoreEventName;
    std::u16string instanceMutexName = kInstanceMutexName;
    std::u16string windowClass = kMainWindowClass;
    // Starts a program (full path) with its arguments; false when it could not be started.
    std::function<bool(const std::string& program, const std::vector<std::string>& arguments)>
        startProgram;
    // Whether a top-level window with that title exists (in any process of the user).
    std::function<bool(const std::u16string& title)> windowExists;
    // Runs the main window; the default runs it modally.
    std::function<void(CBrevanthorixFreeDlg& window)> runMainWindow;
    // The desktop work area now; the default is the primary screen's available geometry.
    std::function<std::optional<gamemode::WorkArea>()> workArea;
};

class CBrevanthorixFreeApp
{
public:
    // The application of this command line (the text after the program name).
    explicit CBrevanthorixFreeApp(std::u16string commandLine, StartupEnvironment environment = {});
    ~CBrevanthorixFreeApp();
    CBrevanthorixFreeApp(const CBrevanthorixFreeApp&) = delete;
    CBrevanthorixFreeApp& operator=(const CBrevanthorixFreeApp&) = delete;

    // The command line of argv: the arguments after the program name joined by blanks.
    static std::u16string commandLineOf(int argc, char** argv);

    // Start-up steps 1-16: runs the main window and returns false (the program then ends).
    bool InitInstance();
    // Steps 1-15; false when this instance must end now (another runs, or a named object
    // could not be made). The main window may be created afterwards.
    bool startUp();
    // Deletes the notice popup; the exit code.
    int ExitInstance();

    // --- What the start-up worked out ---
    bool hideFlag() const { return m_hide; }
    bool debugFlag() const { return m_debug; }
    bool commandLinePresent() const { return m_commandLinePresent; }
    const QString& caption() const { return m_caption; }
    const std::string& programFolder() const { return m_programFolder; }
    // The user's own data: the program folder in a user installation, the user's XDG data
    // folder in a system one (common/user_data.h).
    const std::string& dataFolder() const { return m_dataFolder; }
    const std::string& restoreFolder() const { return m_restoreFolder; }
    const std::string& logFolder() const { return m_logFolder; }
    // The log databases are made (and the deletions left for this start done) on a thread of
    // their own while the window is made; this waits until they are there. Called before the
    // first log entry.
    void waitForStartFiles();
    const std::u16string& settingsFile() const { return m_settingsFile; }
    const std::u16string& windowClass() const { return m_environment.windowClass; }
    // The restore event a second start signals (valid after a successful startUp).
    sync::NamedEvent& restoreEvent() { return m_restoreEvent; }
    // The game-mode question with the game list and the work area measured at start.
    const gamemode::GameModeCheck* gameMode() const { return m_gameMode.get(); }
    const std::vector<Notice>& rollingNotices() const { return m_rollingNotices; }
    const std::vector<Notice>& advertisements() const { return m_advertisements; }
    // Replaces the two lists (tests; the start-up fetches them).
    void setNoticeLists(std::vector<Notice> rolling, std::vector<Notice> advertisements)
    {
        m_rollingNotices = std::move(rolling);
        m_advertisements = std::move(advertisements);
    }
    // The main window while it exists.
    CBrevanthorixFreeDlg* mainWindow() const { return m_mainWindow; }
    void setMainWindow(CBrevanthorixFreeDlg* window) { m_mainWindow = window; }
    // The notice popups (at most one at a time); the one left is destroyed at exit.
    CNoticePresenter& notices() { return *m_notices; }

    // --- Services of the application ---
    // "<class>::<method> - <step>" on the debug output while the debug flag is set.
    void trace(const char* className, const char* method, int step) const;
    // Starts a program of the program folder; false (one debug line) when it cannot start.
    bool startProgram(const char* name, const std::vector<std::string>& arguments) const;
    // Whether a top-level window titled so exists.
    bool windowExists(const std::u16string& title) const;
    // The installer with "/installall" (install) or "/uninstallall"; false when the rule says
    // no, which on this platform it always does.
    bool RunInstaller(bool install) const;
    // The installer's service control "/install" (1) or "/uninstall" (0); same rule.
    bool RunInstallerServiceControl(int install) const;
    // True on the newer systems, which this platform counts as.
    static bool IsVistaOrLater();
    // True when a non-loopback interface has a default route (IPv4 or IPv6).
    static bool IsConnected();
    // Access to the processes the game mode looks at.
    static bool EnableDebugPrivilege();

private:
    void installCrashReporter();
    void readCaption();
    bool runInstallerWith(const char* argument) const;

    std::u16string m_commandLine;
    StartupEnvironment m_environment;
    bool m_hide = false;
    bool m_debug = false;
    bool m_commandLinePresent = false;
    QString m_caption = QString::fromUtf16(kDefaultCaption);
    std::unique_ptr<CNoticePresenter> m_notices;
    std::string m_programFolder;
    std::string m_dataFolder;
    std::string m_restoreFolder;
    std::string m_logFolder;
    std::u16string m_settingsFile;
    std::unique_ptr<gamemode::GameModeCheck> m_gameMode;
    std::future<void> m_startFiles; // the log databases being made
    std::vector<Notice> m_rollingNotices;
    std::vector<Notice> m_advertisements;
    sync::NamedEvent m_restoreEvent;
    sync::InstanceLock m_instance;
    CBrevanthorixFreeDlg* m_mainWindow = nullptr;
};

// The application object of this process (null before it is made and after it is gone).
CBrevanthorixFreeApp* theApp();

} // namespace qz::app
