/*
 * Runs the main window of the scanner: it starts the protection service's client libraries, shows
 * the engine date and rolling notices, and turns timers, tray commands and cross-process records
 * into actions on its two pages. The constructor builds the hooks, tray menu, controls and handler
 * table; OnInitDialog creates the tray icon and pages and arms the timers; startWork then binds
 * the libraries and starts the rest. Menu entries and buttons meet in the same command handlers. A
 * running scan gates updating, settings and exit, and the real-time state is mirrored in the home
 * page, the tray menu and the tray icon. Shutdown converges on runExitPath, which does its work
 * once whichever route reaches it.
 */
#include "app/ui/shell/main_window.h"

#include <cstring>
#include <fstream>
#include <utility>

#include <QAction>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWindow>

#include "app/notices.h"
#include "common/settings.h"
#include "app/ui/shell/brevanthorix_app.h"
#include "app/ui/shell/game_mode_list.h"
#include "app/ui/shell/home_page.h"
#include "app/ui/shell/page_host.h"
#include "app/ui/shell/popup_msg.h"
#include "app/ui/scan/user_alert.h"
#include "common/service_names.h"
#include "common/message_box.h"
#include "controls/skin_button.h"
#include "controls/skin_static.h"
#include "framework/fonts.h"
#include "framework/resources.h"
#include "platform/debug.h"
#include "platform/paths.h"
#include "platform/service.h"
#include "platform/text.h"
#include "records/write_log.h"

namespace qz::app {
namespace {

using controls::CxSkinBtn;
using controls::CxSkinStatic;

// Set by OnInitDialog and cleared by the destructor, so mainWindow() answers null outside that
// span. It is a plain pointer without ownership.
CBrevanthorixFreeDlg* g_mainWindow = nullptr;

constexpr char kClassName[] = "CBrevanthorixFreeDlg";

// Geometry and look.
constexpr int kCornerEllipse = 4;
constexpr char16_t kFontFace[] = u"굴림";
constexpr int kFontPixels = 12;
constexpr QRgb kDialogTextColour = 0x323232;

// Periods of the timers.
constexpr UINT kStartWorkDelayMs = 100;
// Two numbers work together here: the timer fires every 500 ms, and its handler then waits up to
// 100 ms on the restore event. That wait blocks the window's own thread, so raising kRestoreWaitMs
// makes the interface stutter.
constexpr UINT kRestorePollMs = 500;
constexpr DWORD kRestoreWaitMs = 100;
// The window shows as soon as it is made (at the first turn of its message loop), and the start
// work (the service, the engine date, the notices) follows once it is on the screen.
constexpr UINT kFirstShowDelayMs = 0;
// 10,800,000 ms is 3 hours.
constexpr UINT kAutoUpdateMs = 10'800'000;
constexpr UINT kNoticeTickMs = 1000;
// onNoticeTimer lets this many ticks pass and acts on the next one, so with 1000 ms ticks the
// notice changes on every sixth tick.
constexpr int kNoticeSeconds = 5;
constexpr int kAnimationMs = 500;

// Texts.
constexpr char16_t kEngineLabel[] = u"엔진 버전 : ";
constexpr char16_t kLastScanLabel[] = u"마지막 검사 : ";
constexpr char16_t kEngineLoadFailed[] = u"엔진 로드 실패!";
constexpr char16_t kOffline[] = u"인터넷이 정상적으로 연결되어 있지 않습니다.";
constexpr char16_t kLoadErrorSuffix[] = u" 로드 오류";
constexpr char16_t kLoadErrorTitle[] = u"Brevanthorix 컨트롤러 - 실시간";
constexpr char16_t kStarted[] = u"BrevanthorixFree 실행";
constexpr char16_t kEnded[] = u"BrevanthorixFree 종료";
constexpr char16_t kMainLogName[] = u"QzFreeMain";
constexpr char16_t kScanLogName[] = u"QzFreeScan";
constexpr char16_t kUpdateLogName[] = u"업데이트";
constexpr char16_t kRealTimeLogName[] = u"실시간 감시";
constexpr char16_t kServiceUnavailable[] =
    u"보호 서비스를 설치하거나 시작할 수 없어 프로그램을 종료합니다. 시스템 로그(journalctl)에 "
    u"자세한 원인이 있습니다.";
constexpr char16_t kRealTimeUnavailableTitle[] = u"실시간 감시를 사용할 수 없습니다";
constexpr char16_t kRealTimeUnavailableText[] =
    u"보호 서비스가 관리자(root) 권한 없이 실행 중이라 파일 실시간 감시가 꺼져 있습니다. 검사와 "
    u"치료는 그대로 사용할 수 있습니다.";
constexpr char16_t kServiceNotRunningText[] =
    u"보호 서비스가 실행되고 있지 않아 실시간 감시가 꺼져 있습니다. 시스템 로그(journalctl)에 "
    u"자세한 원인이 있습니다.";
constexpr char16_t kAutoScanTitle[] = u"자동 검사";
constexpr char16_t kAutoScanStarting[] = u"자동 검사가 시작 됩니다.";
constexpr char16_t kAutoScanStart[] = u"자동 검사 시작";
constexpr char16_t kAutoScanBusy[] = u"고객의 검사 단계 진행으로 자동검사를 불 이행 했습니다.";
constexpr char16_t kAutoScanGame[] = u"[게임 모드] %1 실행중으로 자동 검사가 차단 되었습니다.";
constexpr char16_t kRightClickOpen1[] = u"현재 우클릭 검사 창이 활성화 되어 있습니다.";
constexpr char16_t kRightClickOpen2[] = u"우클릭 검사 창 종료 후 시도 해주시기 바랍니다.";
constexpr char16_t kManualUpdate[] = u"수동 업데이트";
constexpr char16_t kAutomaticUpdate[] = u"자동 업데이트";
constexpr char16_t kNothingNew[] = u"최신항목";
constexpr char16_t kUpdaterMissing[] =
    u"업데이트 프로그램(QzFUp)을 시작할 수 없어 업데이트하지 못했습니다.";
constexpr char16_t kUpdaterMissingTitle[] = u"업데이트";
constexpr char16_t kItemsUpdated[] = u"%1개의 항목이 업데이트 되었습니다.";
constexpr char16_t kScanRunning1[] = u"현재 검사 작업이 진행 중입니다.";
constexpr char16_t kScanRunning2[] = u"검사 중지 후 종료 하시기 바랍니다.";
constexpr char16_t kExitQuestion1[] = u"프로그램 및 실시간 감시기능을.";
constexpr char16_t kExitQuestion2[] = u"정말 종료 하시겠습니까?";
constexpr char16_t kBusyBalloon[] = u"검사 진행 중 입니다.";
constexpr char16_t kBusyBalloonTitle[] = u"검사 완료 후 진행해 주세요!";
constexpr char16_t kNoTray1[] = u"시스템 트레이가 없어 창을 최소화합니다.";
constexpr char16_t kNoTray2[] = u"작업 표시줄에서 다시 열 수 있습니다.";
constexpr char16_t kDetectionText[] = u"%1\n%2";
constexpr char16_t kDetectionLog[] = u"%1 : %2";
constexpr char16_t kToolTip[] = u"%1\n엔진 버젼 : %2";

// The tray menu 133 ("TRAYICON") and the about entry. Both product names are fixed texts of the
// product: "Brevanthorix 프리" in the web-site item and "BrevanthorixFree" (the caption) in the
// about item; every other text of ours uses the caption.
struct MenuItem
{
    // Matches the id registered with onCommand; menuAction looks entries up by it. Separators
    // carry 0 and a null caption, and the null caption is what createTrayMenu tests.
    int command;
    const char16_t* caption;
};
// The order here is the order on screen. The show and real-time entries must stay in the table,
// because their actions are looked up and dereferenced without a null test.
constexpr MenuItem kMenuItems[] = {
    {CBrevanthorixFreeDlg::kShowCommand, u"실행(&E)"},
    {CBrevanthorixFreeDlg::kRealTimeCommand, u"실시간 감시(&R)"},
    {CBrevanthorixFreeDlg::kSettingsCommand, u"환경설정(&O)"},
    {CBrevanthorixFreeDlg::kUpdateCommand, u"업데이트(&U)"},
    {CBrevanthorixFreeDlg::kHomePageCommand, u"Brevanthorix 프리 홈페이지(&H)"},
    {0, nullptr},
    {CBrevanthorixFreeDlg::kAboutCommand, u"BrevanthorixFree 정보(&A)..."},
    {0, nullptr},
    {CBrevanthorixFreeDlg::kExitCommand, u"종료(&X)"},
};

// The web pages: registry values under the product key, else these addresses.
constexpr char16_t kProductSiteValue[] = u"ProductSite";
constexpr char16_t kSupportBoardValue[] = u"SupportBoard";
constexpr char16_t kDefaultProductSite[] = u"https://www.brevanthorix.example/";
constexpr char16_t kDefaultSupportBoard[] = u"https://www.brevanthorix.example/support/";

// The about box (dialog 100).
constexpr char16_t kAboutCaption[] = u"BrevanthorixFree 정보";
constexpr char16_t kAboutLine[] = u"BrevanthorixFree, 버전 1.0";
// Its button is the message box's "확인".

QString Q(const char16_t* text)
{
    return QString::fromUtf16(text);
}

// Takes the array's capacity as well as the pointer, so a fixed-size record field that is filled
// to its last element is not read past its end.
std::u16string boundedText(const char16_t* text, std::size_t capacity)
{
    return std::u16string(text, text::boundedLength(text, capacity));
}

// Exact, case-sensitive match on the English three-letter names: "Mar" gives 3, while "March" or
// "mar" gives 0, which stands for an unknown month.
int monthOf(std::string_view word)
{
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i)
        if (word == kMonths[i])
            return i + 1;
    return 0;
}

// Reads digits up to the first other character, so "24," gives 24 and a word that starts with a
// letter gives 0. The size test runs before each multiplication: a value of 100,000 may still take
// one more digit, so the result cannot exceed 1,000,009 and the int cannot overflow.
int leadingNumber(std::string_view word)
{
    int value = 0;
    for (const char c : word) {
        if (c < '0' || c > '9' || value > 100'000)
            break;
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

// --- Engine date and delays ---

std::optional<EngineDate> ParseEngineDate(std::string_view text)
{
    constexpr std::string_view kStart = "Update time:";
    constexpr std::string_view kPrefix = "Update time: ";
    constexpr std::string_view kEnd = "Signature number:";
    // The same 260 bytes that EngineDateText reads; a label that starts beyond them counts as
    // absent.
    text = text.substr(0, std::min<std::size_t>(text.size(), 260));
    const std::size_t start = text.find(kStart);
    if (start == text.npos)
        return std::nullopt;
    // The part of interest runs from the label up to the signature line, or to the end of the text
    // when no signature label follows.
    std::string_view part = text.substr(start);
    if (const std::size_t end = part.find(kEnd); end != part.npos)
        part = part.substr(0, end);
    std::string line(part);
    if (const std::size_t prefix = line.find(kPrefix); prefix != line.npos)
        line.erase(prefix, kPrefix.size());
    // Each double blank becomes one, in one pass.
    std::string single;
    // A one-digit day is padded with a second blank, as in "Mar  4". Left alone, that pair would
    // split into an extra empty word and push the day and the year one index further on.
    for (std::size_t i = 0; i < line.size(); ++i) {
        single += line[i];
        if (line[i] == ' ' && i + 1 < line.size() && line[i + 1] == ' ')
            ++i;
    }
    std::vector<std::string_view> words;
    std::string_view rest = single;
    while (true) {
        // When no blank is left, substr with npos takes the whole remainder, so the last word is
        // stored before the loop ends. An empty line yields one empty word, which keeps the list
        // non-empty.
        const std::size_t blank = rest.find(' ');
        words.push_back(rest.substr(0, blank));
        if (blank == rest.npos)
            break;
        rest.remove_prefix(blank + 1);
    }
    // Fields are picked by position. "Mon Mar 4 10:20:30 2024" splits into Mon, Mar, 4, 10:20:30
    // and 2024, so word 1 gives month 3, word 2 gives day 4 and word 4 gives year 2024. A line
    // with fewer words leaves the later fields at their defaults and still counts as parsed.
    EngineDate date;
    if (words.size() > 1)
        date.month = monthOf(words[1]);
    if (words.size() > 2)
        date.day = leadingNumber(words[2]);
    if (words.size() > 4)
        date.year = leadingNumber(words[4]);
    return date;
}

// Returns display text in every case: the date, or the load-failed message when the file cannot be
// opened or has no date label. On failure the caller's date is left untouched, so callers tell the
// two apart by comparing the text.
QString EngineDateText(const std::string& path, EngineDate* date)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Q(kEngineLoadFailed);
    char buffer[260] = {};
    // A file shorter than the buffer makes read set the fail state, which is harmless here because
    // gcount below tells how many bytes really arrived.
    in.read(buffer, sizeof buffer);
    const std::optional<EngineDate> parsed =
        ParseEngineDate(std::string_view(buffer, static_cast<std::size_t>(in.gcount())));
    if (!parsed)
        return Q(kEngineLoadFailed);
    if (date)
        *date = *parsed;
    return QString::fromStdString(
        text::format("%04d년 %02d월 %02d일", parsed->year, parsed->month, parsed->day));
}

unsigned AutomaticScanDelayMs(int autoScanSetting)
{
    // Minutes to milliseconds: a delay of 30 minutes becomes 1,800,000. The unsigned factor keeps
    // the multiplication unsigned.
    return static_cast<unsigned>(settings::AutomaticScanDelayMinutes(autoScanSetting)) * 60'000u;
}

CBrevanthorixFreeDlg* mainWindow()
{
    return g_mainWindow;
}

namespace {

// What the running protection service reports of its file filter; nullopt when it is not
// running or cannot be asked.
std::optional<bool> serviceHasRealTimeProtection()
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager)
        return std::nullopt;
    // Stays empty unless the service can be opened, answers the query and is in the running state,
    // so callers must treat empty as "unknown" and not as "off".
    std::optional<bool> result;
    if (SC_HANDLE service =
            OpenServiceW(manager, svcnames::serviceName().c_str(), SERVICE_QUERY_STATUS)) {
        SERVICE_STATUS status{};
        // While the service runs, its service-specific exit code doubles as a status channel: one
        // agreed value means that it runs without real-time protection, and any other value counts
        // as protected.
        if (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING)
            result = status.dwServiceSpecificExitCode != svcnames::kStatusNoRealTimeProtection;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return result;
}

} // namespace

// --- The real-time libraries ---

struct CBrevanthorixFreeDlg::RealTimeClient
{
    // Entry points looked up by name in bindLibraries. They point into m_clientLibrary, so this
    // table must be dropped before that library is closed.
    BOOL (*Init)(HWND) = nullptr;
    void (*Free)() = nullptr;
    BOOL (*IsVistaHigher)() = nullptr;
    // Takes the file path first and the threat name second; both are null-terminated UTF-16
    // strings.
    BOOL (*CleanQuery)(const char16_t*, const char16_t*) = nullptr;
};

// The table for the configuration library. bindLibraries keeps it only when resolveAll reports
// success for the whole list, so a name missing from the library stops the program's start and not
// a later call.
struct CBrevanthorixFreeDlg::RealTimeConfig
{
    BOOL (*Init)() = nullptr;
    void (*Free)() = nullptr;
    BOOL (*ServiceInstall)() = nullptr;
    BOOL (*ServiceRemove)() = nullptr;
    BOOL (*ServiceDBLoad)() = nullptr;
    BOOL (*ServiceDBReload)() = nullptr;
    BOOL (*ServiceRealtimeOn)() = nullptr;
    BOOL (*ServiceRealtimeOff)() = nullptr;
    BOOL (*ServiceProtectPsOn)() = nullptr;
    BOOL (*ServiceProtectPsOff)() = nullptr;
    BOOL (*ServiceProtectFsOn)() = nullptr;
    BOOL (*ServiceProtectFsOff)() = nullptr;
};

// --- Construction ---

CBrevanthorixFreeDlg::CBrevanthorixFreeDlg(CBrevanthorixFreeApp& app, QWidget* parent)
    : CDialogBase(kTemplateId, kWidth, kHeight, parent), m_app(app), m_menu(new QMenu)
{
    // Without a system frame the window has no title bar of its own, which is why it places its
    // own minimise and hide buttons and handles dragging in the mouse events.
    setWindowFlag(Qt::FramelessWindowHint);
    setFont(framework::windowsFont(Q(kFontFace), kFontPixels, true));
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, QColor(kDialogTextColour));
    setPalette(colours);

    // Outside effects such as questions, warnings, the network test and web pages go through these
    // replaceable functions. Most capture this window, so they must not be called after it is
    // gone.
    m_environment.ask = [this](int mode, const QString& first, const QString& second) {
        return CQzFree_PopupMsg::ask(mode, first, second, this);
    };
    m_environment.warning = [](const QString& text, const QString& title) {
        msgbox::show(text.toStdU16String(), title.toStdU16String(),
                     msgbox::MB_OK | msgbox::MB_ICONWARNING);
    };
    m_environment.isConnected = [] { return CBrevanthorixFreeApp::IsConnected(); };
    // The game check may be absent; a default Answer then stands in, so callers need no null test
    // of their own.
    m_environment.gameRunning = [this] {
        const gamemode::GameModeCheck* check = m_app.gameMode();
        return check ? check->answer() : gamemode::Answer{};
    };
    // The notice presenter belongs to the application object, so its hooks are pointed at this
    // window again before each notice. The window handle is read at that moment because it does
    // not exist yet while the constructor runs.
    m_environment.showNotice = [this](const QString& text, int background) {
        CNoticePresenter::Environment& notices = m_app.notices().environment();
        notices.gameRunning = m_environment.gameRunning;
        notices.balloon = [this](const QString& balloon, const QString& title) {
            showBalloon(balloon, title);
        };
        notices.mainWindow = GetSafeHwnd();
        m_app.notices().showNotice(text, background);
    };
    m_environment.openUrl = [](const QUrl& address) { QDesktopServices::openUrl(address); };
    m_environment.realTimeAvailable = [] { return serviceHasRealTimeProtection(); };
    m_environment.about = [this] {
        // The about box wears the skin of the message box: its title strip carries the caption,
        // and a frameless box has no maximise button to offer.
        CQzFree_PopupMsg about(CQzFree_PopupMsg::kModeOk, Q(kAboutLine), QString());
        about.SetWindowText(Q(kAboutCaption));
        about.setPicture(framework::loadIcon(kIcon).pixmap(CQzFree_PopupMsg::kIconPlace.size()));
        about.DoModal(this);
    };

    // The menu must be filled before OnInitDialog hands it to the tray icon.
    createTrayMenu();
    createControls();
    registerHandlers();
}

CBrevanthorixFreeDlg::~CBrevanthorixFreeDlg()
{
    // The alert window stops its worker, which may be sending to this window: while whole.
    if (CQzFree_UserAlertDlg* alert = m_alert.data()) {
        // Deleting the alert could otherwise call back into this half-destroyed window to clear
        // m_alert.
        alert->setClosedHandler({});
        delete alert;
    }
    // The exit path needs this object whole: run it before the base forgets the window.
    DestroyWindow();
    // If DestroyWindow has already delivered WM_DESTROY, the exit path has run and this call
    // returns at once; it covers the case where no such message came.
    runExitPath();
    // The home page holds a pointer to the page host, so it goes first. Both pages were built with
    // a reference to this window and have to end while its members still exist.
    m_homePage.reset();
    m_pageHost.reset();
    // The test keeps an older window from clearing the pointer of a newer one.
    if (g_mainWindow == this)
        g_mainWindow = nullptr;
}

void CBrevanthorixFreeDlg::createTrayMenu()
{
    for (const MenuItem& item : kMenuItems) {
        if (!item.caption) {
            m_menu->addSeparator();
            continue;
        }
        QAction* action = m_menu->addAction(Q(item.caption));
        action->setData(item.command);
        const int command = item.command;
        // Entries send their command id and do not call the action directly, so the tray menu and
        // the window's buttons run through the same handlers.
        connect(action, &QAction::triggered, this, [this, command] { sendCommand(command); });
        if (command == kRealTimeCommand)
            action->setCheckable(true);
    }
    m_menu->setDefaultAction(menuAction(kShowCommand));
    // The real-time item shows the check box's state whenever the menu opens.
    connect(m_menu.get(), &QMenu::aboutToShow, this, [this] {
        if (m_homePage)
            menuAction(kRealTimeCommand)->setChecked(m_homePage->isRealTimeChecked());
    });
}

void CBrevanthorixFreeDlg::createControls()
{
    // A placeholder for the page area: OnInitDialog reads its geometry to size both pages. Being
    // transparent for the mouse, it lets clicks on that area through.
    auto* frame = placeControl(kPageFrameId, new QWidget, QRect(0, 27, 681, 496));
    frame->setAttribute(Qt::WA_TransparentForMouseEvents);

    struct Button
    {
        int id;
        QRect place;
    };
    // Each id doubles as the command that registerHandlers binds, so a button added here also
    // needs an onCommand entry.
    for (const Button& button :
         {Button{kMinimiseId, {640, 5, 13, 13}}, Button{kHideId, {661, 5, 13, 13}},
          Button{kUpdateId, {600, 527, 61, 18}}})
        placeControl(button.id, new CxSkinBtn(controls::BS_PUSHBUTTON), button.place)
            ->setCursor(Qt::PointingHandCursor);

    struct Text
    {
        int id;
        QRect place;
        const char16_t* caption;
    };
    // The two value fields start empty; readEngineDate and showLastScan fill them during the start
    // work.
    for (const Text& label : {Text{kEngineLabelId, {10, 528, 64, 14}, kEngineLabel},
                              Text{kEngineDateId, {75, 530, 130, 12}, u""},
                              Text{kLastScanLabelId, {479, 528, 76, 14}, kLastScanLabel},
                              Text{kLastScanId, {556, 530, 40, 12}, u""}}) {
        auto* text = placeControl(label.id, new CxSkinStatic, label.place);
        text->SetTextColor(Qt::white);
        text->setText(Q(label.caption));
    }
}

void CBrevanthorixFreeDlg::registerHandlers()
{
    // Registering a handler arms nothing. A timer handler stays idle until armTimer is called for
    // its id.
    onTimer(kStartWorkTimer, [this] { startWork(); });
    onTimer(kRestoreTimer, [this] { onRestoreTimer(); });
    onTimer(kFirstShowTimer, [this] { onFirstShow(); });
    onTimer(kAutoUpdateTimer, [this] { update(false); });
    onTimer(kRealTimeStateTimer, [this] { checkRealTimeState(); });
    onTimer(kNoticeTimer, [this] { onNoticeTimer(); });
    onTimer(kAutoScanTimer, [this] { automaticScan(); });

    onCommand(kShowCommand, [this] { showMainWindow(); });
    onCommand(kRealTimeCommand, [this] { toggleRealTime(); });
    onCommand(kSettingsCommand, [this] { settingsCommand(); });
    // The tray entry and the button on the window have different ids but share one action.
    onCommand(kUpdateCommand, [this] { manualUpdate(); });
    onCommand(kUpdateId, [this] { manualUpdate(); });
    onCommand(kHomePageCommand, [this] { openWebPage(WebPage::ProductSite); });
    onCommand(kExitCommand, [this] { exitProgram(); });
    onCommand(kHideId, [this] { hideToTray(); });
    onCommand(kMinimiseId, [this] { ShowWindow(SW_MINIMIZE); });
    onCommand(kAboutCommand, [this] { showAbout(); });

    // For the three copy-data records the handler's result goes back to the sender: 0 for a record
    // that was refused, 1 or the alert window's answer for one that was taken.
    onCopyData(kUpdaterReport,
               [this](const COPYDATASTRUCT& data) { return onUpdaterReport(data); });
    onCopyData(kRealTimeDetection,
               [this](const COPYDATASTRUCT& data) { return onDetection(data); });
    onCopyData(kRealTimeCleanAnswer,
               [this](const COPYDATASTRUCT& data) { return onCleanAnswer(data); });
    onMessage(kCleanRequestMessage,
              [this](WPARAM, LPARAM lParam) { return onCleanRequest(lParam); });
    onMessage(WM_CLOSE, [this](WPARAM, LPARAM) -> LRESULT {
        // The start work's failure closes at once; any other close asks like the exit command.
        if (m_closing)
            EndDialog(IDCANCEL);
        else
            exitProgram();
        return 0;
    });
    // Covers destruction by way of the window system, while the destructor covers deletion of the
    // object; runExitPath's own flag prevents a double run.
    onMessage(WM_DESTROY, [this](WPARAM, LPARAM) -> LRESULT {
        runExitPath();
        return 0;
    });
}

bool CBrevanthorixFreeDlg::OnInitDialog()
{
    // 1. The tray icon.
    if (!m_tray.Create(m_app.caption(), this, kIcon, m_menu.get(), kShowCommand))
        debug::output("QzFree: the tray icon cannot be created");
    // 2. Initialisation.
    g_mainWindow = this;
    m_app.setMainWindow(this);
    setWindowIcon(framework::loadIcon(kIcon));
    SetWindowText(m_app.caption());
    setClientSize(kWidth, kHeight);
    CenterWindow();
    // The constant is the full width of the corner ellipse, whereas addRoundedRect wants radii,
    // hence 4 / 2.0 = 2 pixels. The mask also cuts the corners out of the area that takes clicks.
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(0, 0, kWidth, kHeight), kCornerEllipse / 2.0,
                           kCornerEllipse / 2.0);
    setMask(QRegion(rounded.toFillPolygon().toPolygon()));
    // Stale tray icons vanish with their process on Linux: nothing to remove.
    // The first bitmap is the normal and the pressed face, the second the hover face.
    dlgItem<CxSkinBtn>(kMinimiseId)->SetSkin(5015, 5015, 5014, 0, 0, 0, CxSkinBtn::Copy, 0, 0);
    dlgItem<CxSkinBtn>(kHideId)->SetSkin(5012, 5012, 5013, 0, 0, 0, CxSkinBtn::Copy, 0, 0);
    dlgItem<CxSkinBtn>(kUpdateId)->SetSkin(7013, 7013, 7022, 0, 0, 0, CxSkinBtn::Copy, 0, 0);
    dlgItem<CxSkinStatic>(kEngineLabelId)->SetBkBitmap(187);
    dlgItem<CxSkinStatic>(kEngineDateId)->SetBkBitmap(186);
    dlgItem<CxSkinStatic>(kLastScanLabelId)->SetBkBitmap(189);
    dlgItem<CxSkinStatic>(kLastScanId)->SetBkBitmap(188);
    m_background = framework::loadBitmap(kBackgroundBitmap, QSize(kWidth, kHeight));

    const QRect body = GetDlgItem(kPageFrameId)->geometry();
    // The host has to exist before the home page is given a pointer to it just below.
    m_pageHost = std::make_unique<CBrevanthorixFreeSubDlg>(*this, this);
    m_homePage = std::make_unique<CBrevanthorixFreeMainDlg>(*this, this);
    m_homePage->setPageHost(m_pageHost.get());
    // A click on the notice line opens the current notice's link.
    m_homePage->setLinkOpener([this](const QString& link) { openLink(link); });
    m_pageHost->setLinkOpener([this](const QString& link) { openLink(link); });
    for (framework::CDialogBase* page : {static_cast<framework::CDialogBase*>(m_homePage.get()),
                                         static_cast<framework::CDialogBase*>(m_pageHost.get())}) {
        // Both pages are created at the same place and left hidden; showMainPage then reveals one
        // of them, so they do not appear on top of each other.
        page->Create(this, Kind::Child);
        page->MoveWindow(body.x(), body.y(), body.width(), body.height());
        page->ShowWindow(SW_HIDE);
    }
    showMainPage(kHomePage);

    // 3. Timers.
    armTimer(kStartWorkTimer, kStartWorkDelayMs);
    armTimer(kRestoreTimer, kRestorePollMs);
    armTimer(kFirstShowTimer, kFirstShowDelayMs);
    armTimer(kAutoUpdateTimer, kAutoUpdateMs);
    // 4. Access to the other processes (game mode).
    CBrevanthorixFreeApp::EnableDebugPrivilege();
    return CDialogBase::OnInitDialog();
}

// Use this and not SetTimer alone, so that the period is remembered. Arming an id again overwrites
// its period, and the KillTimer calls in this class leave the entry in place.
void CBrevanthorixFreeDlg::armTimer(UINT_PTR id, UINT periodMs)
{
    SetTimer(id, periodMs);
    m_periods[id] = periodMs;
}

// Answers 0 for an id that was not armed. A timer that has been killed since still reports its
// last period.
UINT CBrevanthorixFreeDlg::armedPeriod(UINT_PTR id) const
{
    const auto found = m_periods.find(id);
    return found == m_periods.end() ? 0 : found->second;
}

QAction* CBrevanthorixFreeDlg::menuAction(int command) const
{
    for (QAction* action : m_menu->actions())
        if (!action->isSeparator() && action->data().toInt() == command)
            return action;
    return nullptr;
}

void CBrevanthorixFreeDlg::trace(const char* method, int step) const
{
    m_app.trace(kClassName, method, step);
}

void CBrevanthorixFreeDlg::writeLog(int database, int logType, const char16_t* name,
                                    const QString& contents) const
{
    // This may block the calling thread until the start files are ready; without the wait, an
    // entry written early could find no database.
    m_app.waitForStartFiles(); // the log databases may still be being made
    records::WriteLog(m_app.logFolder(),
                      records::LogRecord{database, logType, name, contents.toStdU16String()});
}

// --- Start work (timer 2241) ---

void CBrevanthorixFreeDlg::startWork()
{
    // Window timers repeat, so a one-shot must stop itself. Killing it first also keeps the work
    // from starting again if a message loop runs inside it, for instance under a warning box.
    KillTimer(kStartWorkTimer);
    trace("OnTimer", 2241);
    writeLog(records::kLogScan, 0, kMainLogName, Q(kStarted));
    // On failure nothing below runs: the later timers stay unarmed, m_started stays as it was and
    // the window closes.
    if (!bindLibraries()) {
        failStart();
        return;
    }
    // Shown as on in advance. The state timer armed below asks the service once a second and
    // corrects the display if protection turns out to be missing.
    if (m_homePage)
        m_homePage->setRealTimeChecked(true);
    menuAction(kRealTimeCommand)->setChecked(true);
    m_realTimeStateChecks = 0;
    m_serviceSilentChecks = 0;
    armTimer(kRealTimeStateTimer, 1000);
    if (settings::AutomaticScanSwitch(m_app.settingsFile())) {
        const int minutes = settings::readInt(m_app.settingsFile(), settings::keys::AutoScanMinutes,
                                              settings::defaults::MainAutoScanMinutes);
        // Fires once per arming, because automaticScan stops the timer as its first step.
        armTimer(kAutoScanTimer, AutomaticScanDelayMs(minutes));
    }
    readEngineDate();
    showLastScan();
    updateConnection(false);
    armTimer(kNoticeTimer, kNoticeTickMs);
    nextAdvertisement();
    m_started = true;
    startupMark("started");
}

bool CBrevanthorixFreeDlg::bindLibraries()
{
    const std::string folder = m_app.programFolder();
    // The symbol's name is fetched before the library is closed, since closing may discard it, and
    // then shown to the user in the warning.
    auto missing = [this](module::Module& library) {
        const QString name = QString::fromStdString(library.missingSymbol());
        library.close();
        m_environment.warning(name + Q(kLoadErrorSuffix), Q(kLoadErrorTitle));
    };

    // A library that does not load at all is reported in the debug output alone, while one that
    // loads without an expected symbol also raises a warning box.
    m_clientLibrary = module::Module(paths::join(folder, kRealTimeClientLibrary));
    if (!m_clientLibrary.isLoaded()) {
        debug::output("QzFree: " + m_clientLibrary.error());
        return false;
    }
    // Filled as a local and moved into m_client only after both libraries have resolved, so other
    // methods do not see a half-filled table.
    auto client = std::make_unique<RealTimeClient>();
    if (!m_clientLibrary.resolveAll(
            {{"QzSvcRealTimeCtrlInit", client->Init},
             {"QzSvcRealTimeCtrlFree", client->Free},
             {"QzSvcRealTimeCtrlIsVistaHigher", client->IsVistaHigher},
             {"QzSvcRealTimeCtrlServiceRealTimeCleanQuery", client->CleanQuery}})) {
        missing(m_clientLibrary);
        return false;
    }

    m_configLibrary = module::Module(paths::join(folder, kRealTimeConfigLibrary));
    if (!m_configLibrary.isLoaded()) {
        debug::output("QzFree: " + m_configLibrary.error());
        return false;
    }
    auto config = std::make_unique<RealTimeConfig>();
    if (!m_configLibrary.resolveAll(
            {{"QzRealTimeConfigInit", config->Init},
             {"QzRealTimeConfigFree", config->Free},
             {"QzRealTimeConfigServiceInstall", config->ServiceInstall},
             {"QzRealTimeConfigServiceRemove", config->ServiceRemove},
             {"QzRealTimeConfigServiceDBLoad", config->ServiceDBLoad},
             {"QzRealTimeConfigServiceDBReload", config->ServiceDBReload},
             {"QzRealTimeConfigServiceRealtimeOn", config->ServiceRealtimeOn},
             {"QzRealTimeConfigServiceRealtimeOff", config->ServiceRealtimeOff},
             {"QzRealTimeConfigServiceProtectPsOn", config->ServiceProtectPsOn},
             {"QzRealTimeConfigServiceProtectPsOff", config->ServiceProtectPsOff},
             {"QzRealTimeConfigServiceProtectFsOn", config->ServiceProtectFsOn},
             {"QzRealTimeConfigServiceProtectFsOff", config->ServiceProtectFsOff}})) {
        missing(m_configLibrary);
        return false;
    }
    // From here on runExitPath will call both Free functions, including when one of the steps
    // below fails.
    m_client = std::move(client);
    m_config = std::move(config);

    if (!m_config->Init()) {
        debug::output("QzFree: QzRealTimeConfigInit failed");
        return false;
    }
    // The client library gets this window's handle, so the window must exist by now; OnInitDialog
    // arms the start timer after that point.
    if (!m_client->Init(GetSafeHwnd())) {
        debug::output("QzFree: QzSvcRealTimeCtrlInit failed");
        return false;
    }
    // The message filter of the newer systems has no counterpart: nothing but WM_COPYDATA is
    // let in from other processes.
    if (!m_config->ServiceInstall()) {
        // Closing without a word would look like a program that never started.
        debug::output("QzFree: the protection service cannot be installed or reached");
        m_environment.warning(Q(kServiceUnavailable), Q(kLoadErrorTitle));
        return false;
    }
    return true;
}

void CBrevanthorixFreeDlg::failStart()
{
    // Must be set before the message is handled: it makes the WM_CLOSE handler end the dialog at
    // once and not ask the exit question. Posting the message lets startWork return before the
    // window goes.
    m_closing = true;
    post(WM_CLOSE);
}

void CBrevanthorixFreeDlg::showLastScan()
{
    m_lastScanText = QString::fromStdU16String(settings::LastScanText());
    SetDlgItemText(kLastScanId, m_lastScanText);
}

void CBrevanthorixFreeDlg::readEngineDate()
{
    EngineDate date;
    const QString shown =
        EngineDateText(paths::join(m_app.programFolder(), "Plugins", "update.txt"), &date);
    SetDlgItemText(kEngineDateId, shown);
    // Failure is recognised by the text itself, since date is not filled in that case. The label
    // and the tooltip differ in form: 2024년 03월 04일 on the window, 2024/03/04 in the tray.
    const QString tipDate = shown == Q(kEngineLoadFailed)
                                ? shown
                                : QString::fromStdString(text::format("%04d/%02d/%02d", date.year,
                                                                      date.month, date.day));
    m_tray.SetTooltipText(Q(kToolTip).arg(m_app.caption(), tipDate));
}

// The index counts from 1. Zero, negative numbers and anything past the end give an empty text, so
// an empty notice list needs no special case in updateConnection.
QString CBrevanthorixFreeDlg::noticeText(int index) const
{
    const std::vector<Notice>& notices = m_app.rollingNotices();
    if (index < 1 || index > static_cast<int>(notices.size()))
        return {};
    return notices[static_cast<std::size_t>(index - 1)].text;
}

// Follows the same 1-based rule as noticeText, so one index yields a text and its own link.
QString CBrevanthorixFreeDlg::noticeLink(int index) const
{
    const std::vector<Notice>& notices = m_app.rollingNotices();
    if (index < 1 || index > static_cast<int>(notices.size()))
        return {};
    return notices[static_cast<std::size_t>(index - 1)].link;
}

void CBrevanthorixFreeDlg::updateConnection(bool rotate)
{
    // Asked once and reused, so that the text, the link and the online state given to both pages
    // agree with each other.
    const bool connected = m_environment.isConnected();
    QString text = Q(kOffline);
    if (connected) {
        // The index stays within 1 to the list size: with three notices a rotation from 3 makes 4
        // and falls back to 1. With an empty list any step ends at 1, for which noticeText returns
        // an empty text.
        if (!rotate)
            m_noticeIndex = 1;
        else if (++m_noticeIndex > static_cast<int>(m_app.rollingNotices().size()))
            m_noticeIndex = 1;
        text = noticeText(m_noticeIndex);
    }
    // The hidden page is updated too, so switching pages does not bring up a stale notice. Either
    // page may be missing, hence the null tests.
    for (auto* page : {static_cast<framework::CDialogBase*>(m_homePage.get()),
                       static_cast<framework::CDialogBase*>(m_pageHost.get())})
        if (page)
            page->SetDlgItemText(1103, text);
    // Offline the link is cleared along with the text; otherwise a click on the offline message
    // would still carry the previous notice's link.
    const QString link = connected ? noticeLink(m_noticeIndex) : QString();
    if (m_homePage)
        m_homePage->setNoticeLink(link);
    if (m_pageHost)
        m_pageHost->setNoticeLink(link);
    if (m_homePage)
        m_homePage->setOnline(connected);
    if (m_pageHost)
        m_pageHost->setOnline(connected);
    // The first call repeats the whole update once with rotate set, and that second call ends
    // here. With three notices the index is set to 1 and then moves to 2.
    if (!rotate)
        updateConnection(true);
}

// --- Timers ---

void CBrevanthorixFreeDlg::onRestoreTimer()
{
    // An invalid event or a wait that times out leaves the window alone; the next poll tries
    // again.
    sync::NamedEvent& restore = m_app.restoreEvent();
    if (!restore.valid() || restore.wait(kRestoreWaitMs) != WAIT_OBJECT_0)
        return;
    sendCommand(kShowCommand);
    bringToFront();
}

void CBrevanthorixFreeDlg::onNoticeTimer()
{
    // The increment comes before the comparison: ticks 1 to 5 return here, and tick 6 resets the
    // counter and rotates.
    if (++m_tickCount <= kNoticeSeconds)
        return;
    m_tickCount = 0;
    updateConnection(true);
}

void CBrevanthorixFreeDlg::onFirstShow()
{
    // Stopped before the hide flag is looked at, so a start in the tray does not keep firing a
    // zero-delay timer.
    KillTimer(kFirstShowTimer);
    if (m_app.hideFlag())
        return;
    // Both flags change before ShowWindow, so anything that reacts to the show already finds the
    // window marked as visible.
    m_hidden = false;
    m_mayShow = true;
    ShowWindow(SW_SHOW);
}

void CBrevanthorixFreeDlg::automaticScan()
{
    // One attempt per arming: a scan refused below because of another scan or a game is logged and
    // not retried by this timer.
    KillTimer(kAutoScanTimer);
    if (isScanRunning()) {
        writeLog(records::kLogScan, 0, kScanLogName, Q(kAutoScanBusy));
        // The log entry is written either way, but the balloon is held back while a game is
        // running.
        if (!m_environment.gameRunning().running)
            showBalloon(Q(kAutoScanBusy), Q(kAutoScanTitle));
        return;
    }
    if (const gamemode::Answer game = m_environment.gameRunning(); game.running) {
        const QString text = Q(kAutoScanGame).arg(QString::fromStdU16String(game.gameName));
        writeLog(records::kLogScan, 0, kScanLogName, text);
        showBalloon(text, Q(kAutoScanTitle));
        return;
    }
    writeLog(records::kLogScan, 0, kScanLogName, Q(kAutoScanStarting));
    showBalloon(Q(kAutoScanStart), Q(kAutoScanTitle));
    ScanPageOperations* scan = scanPage();
    if (!scan) {
        debug::output("QzFree: the automatic scan finds no scan page");
        return;
    }
    scan->PrepareScan();
    scan->setAllFileTypes(false);
    scan->setLocalEngine(false);
    scan->setTargetList(quickScanSystemFolder());
    // Has to be set before messages are pumped below. An exit, update or settings command handled
    // in that pump then sees a running scan and refuses.
    scan->setScanRunning(true);
    scan->setMalwareAreas(true, true, true);
    scan->setScheduled(true);
    scan->setFileTargets(true);
    // The page is chosen inside the host before the host is shown, so the previously selected page
    // does not flash up.
    m_pageHost->SelectPage(1);
    showMainPage(kPageHost);
    // Pumping can run arbitrary handlers, including one that destroys this window. The guarded
    // pointer detects that, and the second test catches a scan page that was replaced, which would
    // leave scan dangling.
    const QPointer<CBrevanthorixFreeDlg> alive(this);
    PumpMessages();
    if (!alive || scanPage() != scan)
        return;
    // A scan whose engines cannot be bound must not stay "running": that would block exit.
    if (!scan->InitEngines()) {
        scan->setScanRunning(false);
        return;
    }
    scan->RunScan();
}

// --- Update ---

void CBrevanthorixFreeDlg::manualUpdate()
{
    update(true);
}

void CBrevanthorixFreeDlg::update(bool manual)
{
    // Applies to manual and automatic updates alike, and without a message to the user.
    if (isScanRunning())
        return;
    // With the right-click scan window open, a manual request gets an explanation while the
    // automatic one gives up silently until its next period.
    if (m_app.windowExists(kRightClickScanTitle)) {
        if (manual)
            m_environment.ask(CQzFree_PopupMsg::kModeOk, Q(kRightClickOpen1), Q(kRightClickOpen2));
        return;
    }
    // Picks how the updater presents itself: "/show" for a manual run, "/hide" for an automatic
    // run while this window is in the tray, "/HideDlgShow" for an automatic run while it is
    // visible.
    const char* argument = manual ? "/show" : (m_hidden ? "/hide" : "/HideDlgShow");
    // The updater is started before the animation and the log entry: an update that never ran
    // must neither be logged nor look as if it were running. The user hears why instead (the
    // automatic one says it once, not every three hours).
    if (!m_app.startProgram(kUpdaterProgram, {argument})) {
        debug::output("QzFree: the updater QzFUp cannot be started");
        if (manual || !m_saidNoUpdater)
            showBalloon(Q(kUpdaterMissing), Q(kUpdaterMissingTitle));
        m_saidNoUpdater = true;
        return;
    }
    // Runs until onUpdaterReport stops it when the updater sends its result.
    m_tray.StartAnimation({219, 214, 220}, kAnimationMs);
    writeLog(records::kLogUpdate, 2, kUpdateLogName, Q(manual ? kManualUpdate : kAutomaticUpdate));
}

LRESULT CBrevanthorixFreeDlg::onUpdaterReport(const COPYDATASTRUCT& data)
{
    // Comes before the record is checked, so a malformed report also ends the animation.
    m_tray.StopAnimation();
    if (!data.lpData || data.cbData < sizeof(std::int32_t)) {
        debug::output("QzFree: an updater report without its number");
        return 0;
    }
    // Copied out and not cast, because the buffer carries no alignment guarantee. A longer record
    // is accepted and its first four bytes are used.
    std::int32_t count = 0;
    std::memcpy(&count, data.lpData, sizeof count);
    // This value is acknowledged without a notice or a log entry.
    if (count == 10000)
        return 1;
    // Zero and negative counts both mean nothing new. A count of 3 shows "3" in the notice and is
    // written into the longer sentence for the log.
    const QString text = count < 1 ? Q(kNothingNew) : QString::number(count);
    m_environment.showNotice(text, kUpdateReportBackground);
    writeLog(records::kLogUpdate, 2, kUpdateLogName,
             count < 1 ? Q(kNothingNew) : Q(kItemsUpdated).arg(count));
    return 1;
}

// --- Real-time records ---

CQzFree_UserAlertDlg* CBrevanthorixFreeDlg::alertDialog() const
{
    // A closed alert keeps its object until Qt deletes it, but no longer its window.
    return m_alert && m_alert->GetSafeHwnd() ? m_alert.data() : nullptr;
}

LRESULT CBrevanthorixFreeDlg::onDetection(const COPYDATASTRUCT& data)
{
    // The size must match exactly, since the bytes are copied straight over a structure below.
    if (!data.lpData || data.cbData != kDetectionBytes) {
        debug::output("QzFree: a real-time detection record of the wrong size");
        return 0;
    }
    // An installed handler takes the raw record in place of the default path, so no log entry or
    // alert is made here.
    if (m_detectionHandler) {
        m_detectionHandler(data);
        return 1;
    }
    RealTimeDetection detection{};
    std::memcpy(&detection, data.lpData, sizeof detection);
    // The name as the window takes it; the whole path, since a cut one names another file.
    const QString name = QString::fromStdU16String(boundedText(detection.threatName, 259));
    const QString path =
        QString::fromStdU16String(boundedText(detection.filePath, std::size(detection.filePath)));
    // Logged before the alert is tried, so the detection is on record even if the window cannot be
    // created.
    writeLog(records::kLogScan, 0, kRealTimeLogName, Q(kDetectionLog).arg(name, path));
    if (CQzFree_UserAlertDlg* alert = alertDialog()) {
        // Points at the local copy. That is valid because SendMessage returns after the alert has
        // handled the record, so this must not become a posted message.
        COPYDATASTRUCT forward{CQzFree_UserAlertDlg::kDetectionCode, kDetectionBytes, &detection};
        return SendMessage(alert->GetSafeHwnd(), WM_COPYDATA,
                           reinterpret_cast<WPARAM>(GetSafeHwnd()),
                           reinterpret_cast<LPARAM>(&forward));
    }
    // The first detection opens the alert, and later ones are forwarded to it while it stays open.
    // It is parented to this window, but on a failed Create it is deleted at once so that it does
    // not linger as a child.
    auto* alert = new CQzFree_UserAlertDlg(name, path, GetSafeHwnd(), this);
    if (!alert->Create(this, Kind::Popup)) {
        debug::output("QzFree: the real-time alert window cannot be created");
        delete alert;
        return 0;
    }
    m_alert = alert;
    // The captured pointer to this window is why the destructor empties this handler before
    // deleting the alert.
    alert->setClosedHandler([this] { m_alert = nullptr; });
    alert->ShowWindow(SW_SHOW);
    alert->raise();
    alert->activateWindow();
    showBalloon(Q(kDetectionText).arg(name, path), Q(kRealTimeLogName));
    return 1;
}

LRESULT CBrevanthorixFreeDlg::onCleanAnswer(const COPYDATASTRUCT& data)
{
    if (!data.lpData || data.cbData != kCleanAnswerBytes) {
        debug::output("QzFree: a real-time clean answer of the wrong size");
        return 0;
    }
    if (m_cleanAnswerHandler) {
        m_cleanAnswerHandler(data);
        return 1;
    }
    CQzFree_UserAlertDlg* alert = alertDialog();
    if (!alert)
        return 0; // no alert window: nothing to mark
    // Passes the sender's own buffer on. It stays valid until this handler returns, and the
    // synchronous send finishes before that.
    COPYDATASTRUCT forward{CQzFree_UserAlertDlg::kCleanResultCode, kCleanAnswerBytes, data.lpData};
    return SendMessage(alert->GetSafeHwnd(), WM_COPYDATA, reinterpret_cast<WPARAM>(GetSafeHwnd()),
                       reinterpret_cast<LPARAM>(&forward));
}

LRESULT CBrevanthorixFreeDlg::onCleanRequest(LPARAM lParam)
{
    // lParam points into this process: the window layer never lets this message in from
    // another process.
    const auto* request = reinterpret_cast<const CleanRequest*>(lParam);
    // The client is missing until the start work has bound the libraries and again after the exit
    // path has dropped it; a request at such a time is answered with 0.
    if (!request || !m_client || !m_client->CleanQuery)
        return 0;
    // The copies supply the terminating null that the library's string arguments need, even if a
    // field of the record is completely full.
    const std::u16string path = boundedText(request->filePath, std::size(request->filePath));
    const std::u16string name = boundedText(request->threatName, std::size(request->threatName));
    return m_client->CleanQuery(path.c_str(), name.c_str());
}

// --- Real-time switch ---

void CBrevanthorixFreeDlg::setRealTimeProtection(bool on)
{
    // Only switching on is refused while protection is unavailable; switching off still goes
    // through and is stored.
    if (on && m_realTimeUnavailable) {
        // Nothing could switch it on: the switch stays off and says why again.
        if (m_homePage)
            m_homePage->setRealTimeChecked(false);
        menuAction(kRealTimeCommand)->setChecked(false);
        showBalloon(m_realTimeUnavailableText, Q(kRealTimeUnavailableTitle));
        return;
    }
    // Without the library table, before the start work or after the exit path, the service call is
    // skipped and the steps below still apply.
    if (m_config) {
        if (!(on ? m_config->ServiceRealtimeOn() : m_config->ServiceRealtimeOff()))
            debug::output("QzFree: the protection service did not take the real-time switch");
    }
    m_app.RunInstallerServiceControl(on ? 1 : 0);
    // realTimeAvailableAgain reads this value back to restore the switch when the service comes up
    // late.
    settings::writeText(m_app.settingsFile(), settings::keys::RealTime,
                        on ? settings::kTrue : settings::kFalse);
    m_tray.SetIcon(on ? kIcon : kIconRealTimeOff);
    if (m_homePage)
        m_homePage->setRealTimeChecked(on);
    menuAction(kRealTimeCommand)->setChecked(on);
}

void CBrevanthorixFreeDlg::checkRealTimeState()
{
    // There are three outcomes: true means running with protection, false means running without
    // it, and empty means not running or not answering. A missing hook counts as empty.
    const std::optional<bool> available =
        m_environment.realTimeAvailable ? m_environment.realTimeAvailable() : std::nullopt;
    // A running service that says it has no protection is taken as final, so polling stops here.
    if (available && !*available) {
        KillTimer(kRealTimeStateTimer);
        realTimeUnavailable(Q(kRealTimeUnavailableText));
        return;
    }
    // An answer resets the silence counter, so the silent checks must be consecutive to count. The
    // equality test below fires once when the count reaches kServiceGraceChecks, which keeps the
    // balloon from repeating every second.
    if (available) {
        m_serviceSilentChecks = 0;
        // A service that came up late after all: the switch is what it was set to.
        if (m_realTimeUnavailable)
            realTimeAvailableAgain();
    } else if (++m_serviceSilentChecks == kServiceGraceChecks && !m_realTimeUnavailable) {
        // A service that has not come up (or has stopped) protects nothing: the shield, the
        // switch and the tray say so instead of "on".
        realTimeUnavailable(Q(kServiceNotRunningText));
    }
    // Counts checks of either outcome and ends the polling after kRealTimeStateChecks ticks; the
    // state shown at that moment then stays until something else changes it.
    if (++m_realTimeStateChecks >= kRealTimeStateChecks)
        KillTimer(kRealTimeStateTimer);
}

void CBrevanthorixFreeDlg::realTimeAvailableAgain()
{
    m_realTimeUnavailable = false;
    // A setting that was not stored counts as on. The value is only read here, since the user's
    // choice has not changed.
    const bool on = settings::isOn(
        settings::readText(m_app.settingsFile(), settings::keys::RealTime, settings::kTrue));
    if (m_homePage) {
        m_homePage->setRealTimeAvailable(true);
        m_homePage->setRealTimeChecked(on);
    }
    menuAction(kRealTimeCommand)->setChecked(on);
    m_tray.SetIcon(on ? kIcon : kIconRealTimeOff);
}

void CBrevanthorixFreeDlg::realTimeUnavailable(const QString& why)
{
    // The stored setting is left alone on purpose of recovery: realTimeAvailableAgain can then
    // return to what the user had chosen. The reason is kept because setRealTimeProtection repeats
    // it when the user tries to switch on.
    m_realTimeUnavailable = true;
    m_realTimeUnavailableText = why;
    debug::output("QzFree: real-time protection is unavailable: " + why.toStdString());
    if (m_homePage) {
        m_homePage->setRealTimeChecked(false);
        m_homePage->setRealTimeAvailable(false);
    }
    menuAction(kRealTimeCommand)->setChecked(false);
    m_tray.SetIcon(kIconRealTimeOff);
    showBalloon(why, Q(kRealTimeUnavailableTitle));
}

void CBrevanthorixFreeDlg::toggleRealTime()
{
    // The home page's check box is the state that counts. Qt has already flipped the checkable
    // menu item by the time this runs, so reading the item would give the wrong answer;
    // setRealTimeProtection then sets both to the new state.
    setRealTimeProtection(!(m_homePage && m_homePage->isRealTimeChecked()));
}

// --- Show, hide, exit ---

void CBrevanthorixFreeDlg::showMainPage(int index)
{
    // Any index other than kPageHost falls back to the home page, so one of the two is always
    // selected.
    m_currentPage = index == kPageHost ? kPageHost : kHomePage;
    if (m_homePage)
        m_homePage->ShowWindow(m_currentPage == kHomePage ? SW_SHOW : SW_HIDE);
    if (m_pageHost)
        m_pageHost->ShowWindow(m_currentPage == kPageHost ? SW_SHOW : SW_HIDE);
}

ScanPageOperations* CBrevanthorixFreeDlg::scanPage()
{
    return m_pageHost ? m_pageHost->scanPage() : nullptr;
}

bool CBrevanthorixFreeDlg::isScanRunning()
{
    // A missing scan page counts as no scan running.
    const ScanPageOperations* scan = scanPage();
    return scan && scan->isScanRunning();
}

void CBrevanthorixFreeDlg::showMainWindow()
{
    // During a scan the current page is kept, so reopening the window from the tray returns to the
    // scan's progress.
    if (!isScanRunning())
        showMainPage(kHomePage);
    if (m_hidden) {
        PumpMessages();
        m_hidden = false;
        m_mayShow = true;
        ShowWindow(SW_SHOW);
    }
    bringToFront();
}

void CBrevanthorixFreeDlg::bringToFront()
{
    // Raising and activating do not undo a minimised state, so the window is restored first.
    if (isMinimized())
        ShowWindow(SW_RESTORE);
    raise();
    activateWindow();
}

void CBrevanthorixFreeDlg::hideToTray()
{
    // Idle engines are released when the window goes away. A running scan keeps them, since it
    // continues in the background.
    ScanPageOperations* scan = scanPage();
    if (scan && !scan->isScanRunning() && scan->enginesLoaded())
        scan->UnloadEngines();
    if (!m_tray.isAdded()) {
        // Hidden without a tray the window could not be reached again.
        ShowWindow(SW_MINIMIZE);
        // The explanation appears once per window, while later hides just minimise.
        if (!m_saidNoTray) {
            m_saidNoTray = true;
            m_environment.ask(CQzFree_PopupMsg::kModeOk, Q(kNoTray1), Q(kNoTray2));
        }
        return;
    }
    // Tells showMainWindow to show the window again and makes update choose the hidden form of the
    // updater.
    m_hidden = true;
    m_mayShow = false;
    ShowWindow(SW_HIDE);
    // Changing the advertisement while the window is out of sight means the next opening shows a
    // different one.
    nextAdvertisement();
}

void CBrevanthorixFreeDlg::exitProgram()
{
    if (isScanRunning()) {
        m_environment.ask(CQzFree_PopupMsg::kModeOk, Q(kScanRunning1), Q(kScanRunning2));
        return;
    }
    // One question at a time: a second one (the tray's exit, a close of the window) while the
    // first is open would stack a box whose loop outlives the window.
    if (m_askingExit)
        return;
    m_askingExit = true;
    // The question runs its own message loop, in which the window may be destroyed. In that case
    // not even m_askingExit may be touched, so the guard is tested before the flag is reset.
    const QPointer<CBrevanthorixFreeDlg> asking(this);
    const bool confirmed =
        m_environment.ask(CQzFree_PopupMsg::kModeOkCancel, Q(kExitQuestion1), Q(kExitQuestion2));
    if (!asking)
        return;
    m_askingExit = false;
    if (!confirmed)
        return;
    m_hidden = true;
    m_mayShow = false;
    // A WM_CLOSE that arrives during the pump below then ends the dialog directly and does not ask
    // again.
    m_closing = true;
    ShowWindow(SW_HIDE);
    const QPointer<CBrevanthorixFreeDlg> alive(this);
    PumpMessages();
    if (alive)
        EndDialog(IDOK);
}

// --- Settings, web pages, balloons, about ---

void CBrevanthorixFreeDlg::settingsCommand()
{
    // Tested here as well as in openSettings, because the page switch below would otherwise take
    // the user away from the running scan before the refusal.
    if (isScanRunning()) {
        showBalloon(Q(kBusyBalloon), Q(kBusyBalloonTitle));
        return;
    }
    showMainPage(kHomePage);
    openSettings();
}

void CBrevanthorixFreeDlg::openSettings()
{
    if (isScanRunning()) {
        showBalloon(Q(kBusyBalloon), Q(kBusyBalloonTitle));
        return;
    }
    // The home page is the tray command's step (settingsCommand): from a page the user stays
    // on that page.
    CQzFree_Setting::Hooks hooks;
    hooks.realTimeOn = [this] { return m_homePage && m_homePage->isRealTimeChecked(); };
    hooks.setRealTime = [this](bool on) { setRealTimeProtection(on); };
    hooks.refreshScanTargets = [this] {
        if (m_pageHost)
            refreshScanTargetOptions(m_pageHost->page(kPageScanTargets));
    };
    hooks.openGameList = [](QWidget* owner) {
        CQzFree_GameModeList games(owner);
        games.DoModal(owner);
    };
    // A hook that is set replaces the built-in dialog. It has to be tested before the hooks are
    // moved into the dialog below.
    if (m_environment.settingsDialog) {
        m_environment.settingsDialog(hooks);
        return;
    }
    CQzFree_Setting dialog(std::move(hooks), this);
    dialog.DoModal(this);
}

QUrl CBrevanthorixFreeDlg::webPageAddress(WebPage page)
{
    const bool site = page == WebPage::ProductSite;
    char16_t buffer[260] = {};
    // Stays empty when the registry has no value, and an empty address fails the validity test
    // below, so missing and unusable values both end at the built-in default. A value with no
    // scheme in front of its host is replaced as well.
    QUrl address;
    if (settings::ReadRegistryValue(HKEY_LOCAL_MACHINE, settings::kProductKey,
                                    site ? kProductSiteValue : kSupportBoardValue,
                                    reinterpret_cast<BYTE*>(buffer), sizeof buffer))
        address = QUrl(QString::fromStdU16String(boundedText(buffer, std::size(buffer))),
                       QUrl::StrictMode);
    // Only web addresses are opened: a stored value must not name a local file or program.
    if (!address.isValid() || (address.scheme() != u"https" && address.scheme() != u"http") ||
        address.host().isEmpty())
        address = QUrl(Q(site ? kDefaultProductSite : kDefaultSupportBoard));
    return address;
}

void CBrevanthorixFreeDlg::openWebPage(WebPage page)
{
    m_environment.openUrl(webPageAddress(page));
}

void CBrevanthorixFreeDlg::openLink(const QString& link)
{
    // A fetched link is outside input: never a program, a file or another scheme.
    if (!m_environment.isConnected() || !notices::isWebLink(link.toStdU16String()))
        return;
    m_environment.openUrl(QUrl(link, QUrl::StrictMode));
}

void CBrevanthorixFreeDlg::nextAdvertisement()
{
    if (!m_pageHost)
        return;
    // Offline the index is left as it is, so the rotation resumes where it stopped.
    if (!m_environment.isConnected()) {
        m_pageHost->showAdvertisementOffline();
        return;
    }
    const std::vector<Notice>& pages = m_app.advertisements();
    if (pages.empty()) {
        m_pageHost->showAdvertisement({});
        return;
    }
    // Counts from 1, with 0 meaning none shown yet: three pages give 1, 2, 3 and then 1 again. An
    // index left beyond the end of a list that has shrunk also returns to 1.
    m_adIndex = m_adIndex < static_cast<int>(pages.size()) ? m_adIndex + 1 : 1;
    m_pageHost->showAdvertisement(pages[static_cast<std::size_t>(m_adIndex - 1)].text);
}

void CBrevanthorixFreeDlg::showBalloon(const QString& text, const QString& title)
{
    m_tray.ShowBalloon(text, title, CSysTempTrayIcon::BalloonIcon::Information, 10);
}

void CBrevanthorixFreeDlg::showAbout()
{
    m_environment.about();
}

// --- Destruction ---

void CBrevanthorixFreeDlg::runExitPath()
{
    // The start-work entry in m_periods is written by OnInitDialog and not removed, so it serves
    // as the mark that the window was initialised. Without it there is no start to log an end for.
    if (m_destroyed || !m_periods.count(kStartWorkTimer))
        return; // never initialised, or done already
    m_destroyed = true;
    // The order is fixed: Free runs while the library is still loaded, then the tables of pointers
    // are dropped, and the libraries are closed last. Closing earlier would leave the pointers
    // aimed at unloaded code.
    if (m_client && m_client->Free)
        m_client->Free();
    if (m_config && m_config->Free)
        m_config->Free();
    m_client.reset();
    m_config.reset();
    m_clientLibrary.close();
    m_configLibrary.close();
    // Hidden explicitly, so the icon does not stay clickable during the closing steps that follow.
    m_tray.trayIcon().hide();
    writeLog(records::kLogScan, 0, kMainLogName, Q(kEnded));
    m_app.RunInstaller(false);
}

// --- Painting and dragging ---

void CBrevanthorixFreeDlg::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    // A minimised window is painted as its icon, centred in whatever size it has, and does not
    // count as the first real paint.
    if (isMinimized()) {
        const QPixmap icon = framework::loadIcon(kIcon).pixmap(32, 32);
        painter.drawPixmap((width() - icon.width()) / 2, (height() - icon.height()) / 2, icon);
        return;
    }
    painter.drawPixmap(0, 0, m_background);
    // Marks the startup timing once, at the first paint of the full background; later paints skip
    // it.
    if (!m_painted) {
        m_painted = true;
        startupMark("painted");
    }
}

void CBrevanthorixFreeDlg::mousePressEvent(QMouseEvent* event)
{
    // A click anywhere drags the window, as on its caption.
    if (!m_drag.press(*this, *event))
        CDialogBase::mousePressEvent(event);
}

void CBrevanthorixFreeDlg::mouseMoveEvent(QMouseEvent* event)
{
    // The drag helper answers false when it did not use the movement, and the event then takes its
    // normal course.
    if (!m_drag.move(*this, *event))
        CDialogBase::mouseMoveEvent(event);
}

void CBrevanthorixFreeDlg::mouseReleaseEvent(QMouseEvent* event)
{
    // Ends the drag whichever button is released; the base class gets the event in any case.
    m_drag.release();
    CDialogBase::mouseReleaseEvent(event);
}

void CBrevanthorixFreeDlg::contextMenuEvent(QContextMenuEvent* event)
{
    // exec blocks until the menu closes and returns null when it is dismissed, which cannot equal
    // the entry. A choice goes out as the same command that the tray's about entry sends.
    QMenu menu(this);
    QAction* about = menu.addAction(Q(u"BrevanthorixFree 정보(&A)..."));
    if (menu.exec(event->globalPos()) == about)
        sendCommand(kAboutCommand);
}

} // namespace qz::app
