#pragma once
// CBrevanthorixFreeDlg, the main window: a frameless, rounded 681 x 551 window with the home page
// and the page host in its body, the tray icon with its menu, the real-time switch, the update
// launching, the notice line, the engine date and the last-scan text, and the timers that run
// the start work, the wake-up by a second start, the first show, the automatic scan and update.
//
// Linux terms:
// - QzSvcRTc.so and QzRTCfg.so are bound from the program folder by their product names.
// - The message filter of the newer systems is nothing here. Messages other than WM_COPYDATA
//   are never allowed in from other processes: 0x1A42 carries a pointer and is honoured only
//   from this process's own windows.
// - A frameless window has no system menu: the about entry sits in the tray menu and in the
//   window's context menu.
// - Without a tray host, hiding to the tray minimises the window instead (said once).
// - A real-time detection (8624) opens the alert window (CQzFree_UserAlertDlg), or goes to the
//   open one as 6720; clean answers (8634) go to it as 6721 and are dropped without it. Each
//   detection is also logged, and the first of an alert shows a tray balloon, so that a user
//   whose window lives in the tray sees where the alert came from. Records of another length
//   than their layout are refused. Tests may replace both routes with handlers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QUrl>

#include "app/game_mode.h"
#include "app/ui/shell/settings_dialog.h"
#include "app/ui/shell/shell.h"
#include "app/ui/shell/sys_temp_tray_icon.h"
#include "framework/dialog.h"
#include "framework/window_drag.h"
#include "platform/module.h"

class QAction;
class QMenu;

namespace qz::controls {
class CxSkinBtn;
class CxSkinStatic;
} // namespace qz::controls

namespace qz::app {

class CBrevanthorixFreeApp;
class CQzFree_UserAlertDlg;
class CBrevanthorixFreeMainDlg;
class CBrevanthorixFreeSubDlg;

// The engine date of "Plugins/update.txt".
struct EngineDate
{
    int year = 0;
    int month = 0; // 1-12, 0 for a word that is no month
    int day = 0;
    bool operator==(const EngineDate&) const = default;
};

// Parses the first 260 bytes of the file's text: "Update time: <weekday> <Mon> <day> <time>
// <year>..." up to "Signature number:". Null when the text has no "Update time:".
std::optional<EngineDate> ParseEngineDate(std::string_view text);
// The shown text "%04d년 %02d월 %02d일", or "엔진 로드 실패!" when the file cannot be read or
// holds no date.
QString EngineDateText(const std::string& path, EngineDate* date = nullptr);
// The delay of the automatic scan for a SCAN/AUTO_SCAN value, in milliseconds.
unsigned AutomaticScanDelayMs(int autoScanSetting);

// The clean request record of the alert window (message 0x1A42).
struct CleanRequest
{
    char16_t threatName[260];
    char16_t filePath[739];
};
static_assert(sizeof(CleanRequest) == 1998);
static_assert(offsetof(CleanRequest, filePath) == 520);

// A real-time detection as WM_COPYDATA 8624 carries it (the same layout).
using RealTimeDetection = CleanRequest;

class CBrevanthorixFreeDlg : public framework::CDialogBase, public MainWindowServices
{
    Q_OBJECT

public:
    static constexpr int kTemplateId = 102;
    static constexpr int kWidth = 681;
    static constexpr int kHeight = 551;
    static constexpr int kBackgroundBitmap = 169;
    static constexpr int kIcon = 128;
    static constexpr int kIconRealTimeOff = 221;

    // Controls.
    static constexpr int kPageFrameId = 1000;
    static constexpr int kMinimiseId = 1023;
    static constexpr int kHideId = 1006;
    static constexpr int kUpdateId = 1110;
    static constexpr int kEngineLabelId = 1066;
    static constexpr int kEngineDateId = 1109;
    static constexpr int kLastScanLabelId = 1111;
    static constexpr int kLastScanId = 1003;

    // Commands of the tray menu (133) and the about entry.
    static constexpr int kShowCommand = 32772;
    static constexpr int kRealTimeCommand = 32777;
    static constexpr int kSettingsCommand = 32778;
    static constexpr int kUpdateCommand = 32774;
    static constexpr int kHomePageCommand = 32780;
    static constexpr int kExitCommand = 57665;
    static constexpr int kAboutCommand = 16;

    // Timers.
    static constexpr UINT_PTR kRestoreTimer = 2238;
    static constexpr UINT_PTR kNoticeTimer = 2239;
    static constexpr UINT_PTR kStartWorkTimer = 2241;
    static constexpr UINT_PTR kAutoScanTimer = 2242;
    static constexpr UINT_PTR kFirstShowTimer = 2243;
    static constexpr UINT_PTR kAutoUpdateTimer = 2245;
    // Asks the service once a second, for a while after the start, whether it got its file
    // filter (it knows only once it has loaded its signatures).
    static constexpr UINT_PTR kRealTimeStateTimer = 2250;
    static constexpr int kRealTimeStateChecks = 60;
    // Checks without a running service after which real-time protection counts as unavailable.
    static constexpr int kServiceGraceChecks = 15;

    // Messages and copy-data records.
    static constexpr std::uintptr_t kUpdaterReport = 2024;
    static constexpr std::uintptr_t kRealTimeDetection = 8624;
    static constexpr std::uintptr_t kRealTimeCleanAnswer = 8634;
    static constexpr UINT kCleanRequestMessage = 0x1A42;
    static constexpr DWORD kDetectionBytes = 1998;
    static constexpr DWORD kCleanAnswerBytes = 2012;
    static constexpr int kUpdateReportBackground = 190;

    // The libraries of the real-time switch.
    static constexpr const char* kRealTimeClientLibrary = "QzSvcRTc.dll";
    static constexpr const char* kRealTimeConfigLibrary = "QzRTCfg.dll";

    // Where the main window reaches the user and the system; tests replace parts. Members left
    // empty take the real behaviour.
    struct Environment
    {
        // The skinned message box (mode, two lines); true for OK.
        std::function<bool(int mode, const QString& first, const QString& second)> ask;
        // A warning box with a title (the library errors of the start work).
        std::function<void(const QString& text, const QString& title)> warning;
        std::function<bool()> isConnected;
        // The game-mode question; default the application's.
        std::function<gamemode::Answer()> gameRunning;
        // The notice popup (text, background bitmap).
        std::function<void(const QString& text, int background)> showNotice;
        std::function<void(const QUrl& address)> openUrl;
        // The about box.
        std::function<void()> about;
        // Whether the running protection service has real-time protection; nullopt while it
        // cannot tell (not running, not reachable).
        std::function<std::optional<bool>()> realTimeAvailable;
        // The settings dialog, run modally with what it asks of the main window.
        std::function<void(const CQzFree_Setting::Hooks& hooks)> settingsDialog;
    };

    // Handlers of the real-time records (the alert window, when it exists).
    using RecordHandler = std::function<void(const COPYDATASTRUCT& data)>;

    explicit CBrevanthorixFreeDlg(CBrevanthorixFreeApp& app, QWidget* parent = nullptr);
    ~CBrevanthorixFreeDlg() override;

    Environment& environment() { return m_environment; }
    // Handlers that replace the alert window's routes of 8624 (new detection) and 8634 (clean
    // answer).
    void setDetectionHandler(RecordHandler handler) { m_detectionHandler = std::move(handler); }
    void setCleanAnswerHandler(RecordHandler handler) { m_cleanAnswerHandler = std::move(handler); }

    // --- MainWindowServices ---
    void showMainPage(int index) override;
    ScanPageOperations* scanPage() override;
    bool isScanRunning() override;
    void manualUpdate() override;
    void setRealTimeProtection(bool on) override;
    void openSettings() override;
    void openWebPage(WebPage page) override;
    void openLink(const QString& link) override;
    // The next advertisement (the end of the start work, every hiding to the tray): offline the
    // picture, else the next record's page.
    void nextAdvertisement();
    int advertisementIndex() const { return m_adIndex; }
    void showBalloon(const QString& text, const QString& title) override;
    void showMainWindow() override;

    // --- State ---
    bool hiddenFlag() const { return m_hidden; }
    bool mayShowFlag() const { return m_mayShow; }
    bool started() const { return m_started; }
    // True once the window asked to end (exit confirmed, or the start work failed).
    bool closing() const { return m_closing; }
    int noticeIndex() const { return m_noticeIndex; }
    int tickCount() const { return m_tickCount; }
    int currentMainPage() const { return m_currentPage; }
    const QString& lastScanText() const { return m_lastScanText; }
    // Shows the last-scan text again from the stored "Last Scan" (after a scan has ended).
    void showLastScan();
    CSysTempTrayIcon& trayIcon() { return m_tray; }
    QMenu& trayMenu() { return *m_menu; }
    // The menu item of a command, or null.
    QAction* menuAction(int command) const;
    CBrevanthorixFreeMainDlg* homePage() const { return m_homePage.get(); }
    CBrevanthorixFreeSubDlg* pageHost() const { return m_pageHost.get(); }
    // The open real-time alert window, or null.
    CQzFree_UserAlertDlg* alertDialog() const;
    // The period a timer was last started with (0 when never).
    UINT armedPeriod(UINT_PTR id) const;
    // The web address of a page: the registry value under the product key, else the default.
    static QUrl webPageAddress(WebPage page);

protected:
    bool OnInitDialog() override;
    void OnOK() override {}
    void OnCancel() override {}
    bool mayShow() const override { return m_mayShow; }
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    struct RealTimeClient;
    struct RealTimeConfig;

    void createControls();
    void createTrayMenu();
    void registerHandlers();
    void armTimer(UINT_PTR id, UINT periodMs);
    void trace(const char* method, int step) const;
    void writeLog(int database, int logType, const char16_t* name, const QString& contents) const;

    void startWork();
    bool bindLibraries();
    void failStart();
    void readEngineDate();
    void updateConnection(bool rotate);
    QString noticeText(int index) const;
    QString noticeLink(int index) const;
    void onRestoreTimer();
    void onNoticeTimer();
    void onFirstShow();
    void automaticScan();
    void update(bool manual);
    void toggleRealTime();
    void checkRealTimeState();
    void realTimeUnavailable(const QString& why);
    void realTimeAvailableAgain();
    void hideToTray();
    void exitProgram();
    void settingsCommand();
    void showAbout();
    void bringToFront();
    void runExitPath();

    LRESULT onUpdaterReport(const COPYDATASTRUCT& data);
    LRESULT onDetection(const COPYDATASTRUCT& data);
    LRESULT onCleanAnswer(const COPYDATASTRUCT& data);
    LRESULT onCleanRequest(LPARAM lParam);

    CBrevanthorixFreeApp& m_app;
    Environment m_environment;
    RecordHandler m_detectionHandler;
    RecordHandler m_cleanAnswerHandler;
    QPointer<CQzFree_UserAlertDlg> m_alert;

    bool m_hidden = true;
    bool m_mayShow = false;
    bool m_started = false;
    bool m_closing = false;
    bool m_painted = false; // the first frame was drawn
    bool m_destroyed = false;
    bool m_saidNoTray = false;
    bool m_saidNoUpdater = false;
    bool m_askingExit = false;
    int m_noticeIndex = 0;
    int m_adIndex = 0;
    int m_tickCount = 0;
    int m_currentPage = kHomePage;
    // The service runs without its file filter: the switch stays off and says why.
    bool m_realTimeUnavailable = false;
    int m_realTimeStateChecks = 0;
    int m_serviceSilentChecks = 0;
    QString m_realTimeUnavailableText;
    QString m_lastScanText;
    std::map<UINT_PTR, UINT> m_periods;

    CSysTempTrayIcon m_tray;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<CBrevanthorixFreeMainDlg> m_homePage;
    std::unique_ptr<CBrevanthorixFreeSubDlg> m_pageHost;
    QPixmap m_background;
    framework::WindowDrag m_drag;

    module::Module m_clientLibrary;
    module::Module m_configLibrary;
    std::unique_ptr<RealTimeClient> m_client;
    std::unique_ptr<RealTimeConfig> m_config;
};

// The main window of this process while it exists (the pages and popups reach it through it).
CBrevanthorixFreeDlg* mainWindow();

} // namespace qz::app
