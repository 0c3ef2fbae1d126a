/*
 * Drives the program's main window from start to exit without waiting for real time or needing a
 * user. A fixture starts the application in a temporary program folder, puts lambdas in place of
 * the outside world (boxes, network, games, updater, browser, service) and adds a scan page that
 * notes what it is asked. Tests send commands, timer messages and copied data straight to the
 * window, then compare the recorded lists, the log rows, the settings and the control texts.
 * Creation comes first, then the start work for tests that need bound libraries, and the window is
 * destroyed before the application it refers to.
 */
#include "app/ui/shell/main_window.h"
#include "app/ui/shell/advertisement_view.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QTimer>
#include <QMenu>

#include "common/settings.h"
#include "app/ui/shell/brevanthorix_app.h"
#include "app/ui/shell/function_pages.h"
#include "app/ui/shell/home_page.h"
#include "app/ui/shell/page_host.h"
#include "app/ui/shell/popup_msg.h"
#include "controls/skin_button.h"
#include "controls/skin_static.h"
#include "framework/theme_library.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "platform/window.h"
#include "records/log_database.h"
#include "records/statements.h"
#include "records/write_log.h"
#include "tests/framework/pump.h"
#include "tests/framework/screenshot.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace qz::app {
namespace {

using Dlg = CBrevanthorixFreeDlg;

// The process id keeps test processes running side by side apart, and the counter separates
// repeated calls within one process. Without both, a window search or an instance check could meet
// the objects of another test.
std::u16string uniqueName(const char* what)
{
    static int counter = 0;
    return text::fromUtf8(text::format("QzMainTest %s %d-%d", what, getpid(), ++counter));
}

// A final newline adds no empty element, but an empty line in the middle is kept: "a\n\nb\n" gives
// "a", "" and "b". An empty file gives an empty list, so a cleared call log reads as no calls.
std::vector<std::string> lines(const std::string& path)
{
    std::vector<std::string> result;
    std::string all = test::readFile(path);
    std::size_t start = 0;
    while (start < all.size()) {
        // When no newline is left, end is npos and the huge length is cut by substr to the rest of
        // the text, so an unfinished last line still counts.
        const std::size_t end = all.find('\n', start);
        result.push_back(all.substr(start, end - start));
        start = end == std::string::npos ? all.size() : end + 1;
    }
    return result;
}

// "LOG_NAME|LOG_Contents" of every row of a log file, oldest first.
std::vector<std::string> logRows(const std::string& logFolder, int database)
{
    // A log that can't be opened gives an empty list, which tests also read as "nothing logged".
    records::CQzLogDatabase db;
    std::vector<std::string> rows;
    if (!db.open(records::logFilePath(logFolder, database)))
        return rows;
    // The record set lives in the scope of this if, so it is destroyed before the database is
    // closed.
    if (std::optional<records::RecordSet> set = records::selectAllLogs(db)) {
        for (; !set->atEnd(); set->moveNext())
            rows.push_back(text::toUtf8(set->field(u"LOG_NAME")) + "|" +
                           text::toUtf8(set->field(u"LOG_Contents")));
    }
    db.close();
    // The query delivers the newest row first. Turning the list round lets tests take back() for
    // the latest entry and compare sizes before and after an action.
    std::reverse(rows.begin(), rows.end());
    return rows;
}

bool contains(const std::vector<std::string>& all, const std::string& wanted)
{
    return std::find(all.begin(), all.end(), wanted) != all.end();
}

// A scan page that records the operations it is asked for.
class RecordingScanPage : public framework::CDialogBase, public ScanPageOperations
{
public:
    // The engines start unloaded and no scan runs, so a test that needs another state sets the
    // public flags itself, without leaving a note in calls.
    explicit RecordingScanPage(QWidget* parent) : CDialogBase(141, 681, 443, parent) {}

    bool isScanRunning() const override { return running; }
    // The request is noted before the flag changes. A test that assigns running directly leaves no
    // note, which keeps its preparation out of the expected call list.
    void setScanRunning(bool on) override { note(on ? "running=1" : "running=0"), running = on; }
    bool enginesLoaded() const override { return loaded; }
    void PrepareScan() override { note("PrepareScan"); }
    void setAllFileTypes(bool all) override { note(all ? "allFiles=1" : "allFiles=0"); }
    void setTargetList(const std::u16string& targets) override
    {
        note("targets=" + text::toUtf8(targets));
    }
    void setLocalEngine(bool on) override { note(on ? "local=1" : "local=0"); }
    void setFinished(bool on) override { note(on ? "finished=1" : "finished=0"); }
    void setUnneededInformation(bool on) override { note(on ? "unneeded=1" : "unneeded=0"); }
    void setMalwareAreas(bool r, bool c, bool f) override
    {
        note(text::format("malware=%d%d%d", r, c, f));
    }
    void setScheduled(bool on) override { note(on ? "scheduled=1" : "scheduled=0"); }
    void setFileTargets(bool on) override { note(on ? "fileTargets=1" : "fileTargets=0"); }
    // Reports initResult without touching loaded, so a test can let the binding fail and then see
    // whether the window takes back the running state it set earlier.
    bool InitEngines() override { return note("InitEngines"), initResult; }
    // The scan ends inside the call: running is false again on return, and the next automatic scan
    // isn't held back as busy.
    void RunScan() override { note("RunScan"), running = false; }
    void UnloadEngines() override { note("UnloadEngines"), loaded = false; }

    void note(const std::string& what) { calls.push_back(what); }

    // Notes in call order. Tests compare the whole list, so an extra, missing or swapped call
    // fails them.
    std::vector<std::string> calls;
    bool running = false;
    bool loaded = false;
    bool initResult = true;
};

// The main window over an application started in a temporary program folder with the
// recording stand-ins of its libraries.
class MainWindow : public ::testing::Test
{
protected:
    // Everything the application may look up at start is put in place here, before a test calls
    // makeWindow. The theme loads once per process through the static, and the skin alert is
    // replaced by an empty function so that no alert interrupts a test.
    void SetUp() override
    {
        static const bool theme = framework::loadThemeLibrary(QZ_BUILD_PROGRAM_DIR "/Theme000.so");
        (void)theme;
        controls::setSkinAlert([](const QString&, const QString&) {});
        linkModules("full");
        m_calls = m_program.root() + "/calls.log";
        setenv("QZ_FAKE_MODULE_LOG", m_calls.c_str(), 1);
        // Clears a failure request inherited from the environment, so a test starts with working
        // modules unless it asks for a failure itself.
        unsetenv("QZ_FAKE_MODULE_FAIL");
    }

    // The window goes first because it was built on a reference to the application. The log
    // variable is removed after both, so that calls made during destruction are still recorded.
    void TearDown() override
    {
        m_window.reset();
        m_app.reset();
        unsetenv("QZ_FAKE_MODULE_LOG");
        unsetenv("QZ_FAKE_MODULE_FAIL");
    }

    // Puts copies of both modules into the program folder. A variant folder needs to hold just the
    // modules that differ: one it lacks is taken from "full". Calling this again also restores a
    // module that a test has removed.
    void linkModules(const std::string& variant)
    {
        namespace fs = std::filesystem;
        for (const char* name : {"QzSvcRTc.so", "QzRTCfg.so"}) {
            const std::string target = m_program.file(name);
            std::error_code error;
            // copy_file without options fails on an existing target, so the old module has to go
            // first. The error code overload keeps a failed removal from throwing here.
            fs::remove(target, error);
            std::string source = std::string(QZ_SHELL_MODULES) + "/" + variant + "/" + name;
            if (!fs::exists(source))
                source = std::string(QZ_SHELL_MODULES) + "/full/" + name;
            fs::copy_file(source, target);
        }
    }

    // Starts the application (hidden: "/HIDE") and makes the window, not yet created.
    void makeWindow(const std::u16string& commandLine = u"/HIDE")
    {
        StartupEnvironment environment;
        environment.restoreEventName = uniqueName("restore");
        environment.instanceMutexName = uniqueName("instance");
        environment.windowClass = uniqueName("class");
        // Notes the bare program name and the first argument, such as "QzFUp /show". The attempt
        // is recorded even when m_programStarts makes it fail.
        environment.startProgram = [this](const std::string& program,
                                          const std::vector<std::string>& arguments) {
            m_started.push_back(std::string(paths::fileName(program)) + " " +
                                (arguments.empty() ? "" : arguments[0]));
            return m_programStarts;
        };
        // Gives the same answer for whatever class name is asked about, so m_rightClickOpen alone
        // decides whether the right-click scan window seems open.
        environment.windowExists = [this](const std::u16string&) { return m_rightClickOpen; };
        m_app = std::make_unique<CBrevanthorixFreeApp>(commandLine, environment);
        ASSERT_TRUE(m_app->startUp());
        // Programs started by startUp itself are dropped here, so that tests can compare m_started
        // as a whole with what the window launched.
        m_started.clear();
        test::writeFile(m_calls, ""); // only the window's calls count
        m_window = std::make_unique<Dlg>(*m_app);
        // Gives the window the application's unique class name, which the child process later uses
        // to find exactly this window.
        m_window->setWindowClass(m_app->windowClass());
        m_window->trayIcon().setTrayHostProbe([this] { return m_trayHost; });
        Dlg::Environment& environmentOf = m_window->environment();
        // Stands in for the question box: it notes "mode first / second" and returns at once. The
        // answer is read after m_whileAsking has run, so that callback may still change it.
        environmentOf.ask = [this](int mode, const QString& first, const QString& second) {
            m_boxes.push_back(std::to_string(mode) + " " + first.toStdString() + " / " +
                              second.toStdString());
            if (m_whileAsking)
                std::exchange(m_whileAsking, {})();
            return m_answer;
        };
        // Warnings share m_boxes with the questions under a "warning " prefix, so an empty list
        // means that neither kind was shown.
        environmentOf.warning = [this](const QString& text, const QString& title) {
            m_boxes.push_back("warning " + text.toStdString() + " / " + title.toStdString());
        };
        environmentOf.isConnected = [this] { return m_online; };
        environmentOf.gameRunning = [this] { return m_game; };
        environmentOf.showNotice = [this](const QString& text, int background) {
            m_notices.push_back(text.toStdString() + " @" + std::to_string(background));
        };
        environmentOf.openUrl = [this](const QUrl& url) { m_urls.push_back(url.toString()); };
        environmentOf.realTimeAvailable = [this] { return m_realTimeAvailable; };
    }

    // Creates the window and its pages with the recording scan page.
    void create(const std::u16string& commandLine = u"/HIDE")
    {
        makeWindow(commandLine);
        ASSERT_TRUE(m_window->Create(nullptr, framework::CDialogBase::Kind::Popup));
        // The factory has to be set before createPages, which asks it for the pages. The other
        // indexes still get the real pages.
        m_window->pageHost()->setPageFactory([this](int index, QWidget* parent) {
            if (index != kPageScan)
                return makeFunctionPage(index, parent);
            auto page = std::make_unique<RecordingScanPage>(parent);
            // The raw pointer is taken before ownership moves on with the returned unique_ptr. It
            // is good for as long as that page lives, and the next create replaces it.
            m_scan = page.get();
            return std::unique_ptr<framework::CDialogBase>(std::move(page));
        });
        ASSERT_TRUE(m_window->pageHost()->createPages());
        ASSERT_NE(m_scan, nullptr);
    }

    // Delivers the timer message directly, whether or not the timer is armed, so no test waits for
    // a period. Whether a timer is armed, and with which period, is checked separately through
    // armedPeriod.
    void timer(UINT_PTR id) { m_window->send(WM_TIMER, id); }

    // Runs the step that binds the libraries and fills the window. A test that expects this step
    // to fail sends the timer itself, because the check here demands success.
    void startWork()
    {
        timer(Dlg::kStartWorkTimer);
        ASSERT_TRUE(m_window->started());
    }

    // The record lives on this stack frame, which is enough because send returns the handler's
    // result before the frame ends. The const_cast is needed because the structure's data pointer
    // isn't const.
    LRESULT copyData(std::uintptr_t id, const void* data, DWORD size)
    {
        COPYDATASTRUCT record{id, size, const_cast<void*>(data)};
        return m_window->send(WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record));
    }

    // Reads the file afresh on each call, so a list taken earlier doesn't grow. Tests take a new
    // one after the action they check.
    std::vector<std::string> calls() const { return lines(m_calls); }
    std::string logFolder() const { return m_program.file("_LOG"); }
    std::u16string settingsFile() const { return m_app->settingsFile(); }

    // Declared before the application and the window, so it is destroyed after them and the folder
    // outlives whatever they still write while closing.
    test::TempProgramFolder m_program;
    std::string m_calls;
    std::unique_ptr<CBrevanthorixFreeApp> m_app;
    std::unique_ptr<Dlg> m_window;
    RecordingScanPage* m_scan = nullptr;
    std::vector<std::string> m_started;
    std::vector<std::string> m_boxes;
    // Runs once while the next box is open (the user acting elsewhere meanwhile).
    std::function<void()> m_whileAsking;
    std::vector<std::string> m_notices;
    std::vector<QString> m_urls;
    // The default value means that no game runs; a test assigns {true, name} to simulate one.
    gamemode::Answer m_game;
    bool m_programStarts = true;
    bool m_rightClickOpen = false;
    bool m_online = true;
    bool m_trayHost = true;
    bool m_answer = true;
    std::optional<bool> m_realTimeAvailable; // what the service says of its file filter
};

// Checks the hidden start. The heights add up: 27 for the title strip, 496 for the page area and
// 28 for the bottom line make 551. The two small buttons at y 5 lie in the title strip, and the
// controls from y 527 on in the bottom line.
TEST_F(MainWindow, IsFramelessWithItsControlsAndPages)
{
    create();
    EXPECT_EQ(m_window->size(), QSize(681, 551));
    EXPECT_TRUE(m_window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(m_window->GetWindowText(), QStringLiteral("BrevanthorixFree"));
    struct Place
    {
        int id;
        QRect rect;
    };
    for (const Place& place : {Place{1000, {0, 27, 681, 496}}, Place{1023, {640, 5, 13, 13}},
                               Place{1006, {661, 5, 13, 13}}, Place{1110, {600, 527, 61, 18}},
                               Place{1066, {10, 528, 64, 14}}, Place{1109, {75, 530, 130, 12}},
                               Place{1111, {479, 528, 76, 14}}, Place{1003, {556, 530, 40, 12}}})
        EXPECT_EQ(m_window->GetDlgItem(place.id)->geometry(), place.rect) << place.id;
    for (int id : {1006, 1023, 1110})
        EXPECT_EQ(m_window->GetDlgItem(id)->cursor().shape(), Qt::PointingHandCursor) << id;
    EXPECT_EQ(m_window->GetDlgItemText(1066), QStringLiteral("엔진 버전 : "));
    EXPECT_EQ(m_window->homePage()->geometry(), QRect(0, 27, 681, 496));
    EXPECT_EQ(m_window->pageHost()->geometry(), QRect(0, 27, 681, 496));
    EXPECT_EQ(m_window->currentMainPage(), MainWindowServices::kHomePage);
    // isVisible would be false for any child of a hidden window. isVisibleTo tells whether the
    // page host would appear once the window is shown.
    EXPECT_FALSE(m_window->pageHost()->isVisibleTo(m_window.get()));
    // Hidden in the tray until the first show.
    EXPECT_TRUE(m_window->hiddenFlag());
    EXPECT_FALSE(m_window->isVisible());
    EXPECT_EQ(m_window->armedPeriod(Dlg::kStartWorkTimer), 100u);
    EXPECT_EQ(m_window->armedPeriod(Dlg::kRestoreTimer), 500u);
    EXPECT_EQ(m_window->armedPeriod(Dlg::kFirstShowTimer), 0u) << "shown at once";
    // 10,800,000 ms are three hours between automatic updates.
    EXPECT_EQ(m_window->armedPeriod(Dlg::kAutoUpdateTimer), 10'800'000u);
    EXPECT_EQ(mainWindow(), m_window.get());
}

// Compares captions and command ids in menu order, with separators left out. The id travels in the
// action's data, and the ampersand marks the access key.
TEST_F(MainWindow, TrayMenuHasTheCaptionsAndCommands)
{
    create();
    std::vector<std::pair<QString, int>> items;
    for (QAction* action : m_window->trayMenu().actions())
        if (!action->isSeparator())
            items.emplace_back(action->text(), action->data().toInt());
    const std::vector<std::pair<QString, int>> expected = {
        {QStringLiteral("실행(&E)"), 32772},
        {QStringLiteral("실시간 감시(&R)"), 32777},
        {QStringLiteral("환경설정(&O)"), 32778},
        {QStringLiteral("업데이트(&U)"), 32774},
        {QStringLiteral("Brevanthorix 프리 홈페이지(&H)"), 32780},
        {QStringLiteral("BrevanthorixFree 정보(&A)..."), 16},
        {QStringLiteral("종료(&X)"), 57665}};
    EXPECT_EQ(items, expected);
    // The default entry must be the very action that the command id 32772 looks up, not just one
    // with the same caption.
    EXPECT_EQ(m_window->trayMenu().defaultAction(), m_window->menuAction(32772));
    EXPECT_EQ(m_window->trayIcon().iconId(), 128);
}

TEST_F(MainWindow, StartWorkBindsTheLibrariesAndFillsTheWindow)
{
    // Written before the start work, which takes the engine date from this file for the bottom
    // line and for the tray tip.
    ASSERT_TRUE(
        test::writeFile(m_program.file("Plugins/update.txt"),
                        "Update time: Sun Mar  7 09:05:03 2010\r\nSignature number: 12\r\n"));
    create();
    startWork();
    // The order counts: the configuration library comes up first, then the client library with the
    // window, and the service is installed last.
    const std::vector<std::string> expected = {
        "QzRealTimeConfigInit", "QzSvcRealTimeCtrlInit window", "QzRealTimeConfigServiceInstall"};
    EXPECT_EQ(calls(), expected);
    EXPECT_TRUE(contains(logRows(logFolder(), 0), "QzFreeMain|BrevanthorixFree 실행"));
    EXPECT_TRUE(m_window->homePage()->isRealTimeChecked());
    EXPECT_TRUE(m_window->menuAction(32777)->isChecked());
    // The file's single-digit day and its month name become two digits each: "Mar  7 ... 2010"
    // turns into month 03 and day 07. The tray tip shows the same date with slashes.
    EXPECT_EQ(m_window->GetDlgItemText(1109), QStringLiteral("2010년 03월 07일"));
    EXPECT_EQ(m_window->trayIcon().toolTip(),
              QStringLiteral("BrevanthorixFree\n엔진 버젼 : 2010/03/07"));
    EXPECT_EQ(m_window->GetDlgItemText(1003), QStringLiteral("없음"));
    // A scan that ends stores "Last Scan" and has the text shown again.
    ASSERT_TRUE(settings::StoreLastScan(settings::TodayDayNumber()));
    m_window->showLastScan();
    EXPECT_EQ(m_window->GetDlgItemText(1003), QStringLiteral("오늘"));
    // The start work has already shown one notice, so the index stands at 1 before the first timer
    // message.
    EXPECT_EQ(m_window->noticeIndex(), 1);
    EXPECT_EQ(m_window->armedPeriod(Dlg::kNoticeTimer), 1000u);
    EXPECT_FALSE(m_window->closing());
    // The first run never scans by itself.
    EXPECT_EQ(m_window->armedPeriod(Dlg::kAutoScanTimer), 0u);
    // The fallback "x" separates a stored FALSE from a missing entry, which would read as "x".
    EXPECT_EQ(settings::readText(settingsFile(), settings::keys::AutoScanFlag, u"x"), u"FALSE");

    // The exit path frees both libraries and logs the end.
    m_window.reset();
    const std::vector<std::string> all = calls();
    ASSERT_GE(all.size(), 5u);
    // Entries 0 to 2 are the three calls of the start work, so the releases follow at 3 and 4.
    // They run in reverse order of the initialisation: the client first, then the configuration.
    EXPECT_EQ(all[3], "QzSvcRealTimeCtrlFree");
    EXPECT_EQ(all[4], "QzRealTimeConfigFree");
    EXPECT_EQ(logRows(logFolder(), 0).back(), "QzFreeMain|BrevanthorixFree 종료");
}

// Each case gets its own application and window and breaks one step of the start work. The outcome
// is the same for all of them: the window is closing and not started. They differ in whether a
// warning explains it.
TEST_F(MainWindow, StartWorkFailuresCloseTheWindow)
{
    struct Case
    {
        const char* name;
        const char* variant; // modules linked
        const char* removed; // module file removed, or null
        const char* failing; // entry point that fails, or null
        const char* box;     // the warning expected, or null
    };
    const Case cases[] = {
        {"client library missing", "full", "QzSvcRTc.so", nullptr, nullptr},
        {"config library missing", "full", "QzRTCfg.so", nullptr, nullptr},
        {"entry point missing", "missing", nullptr, nullptr,
         "warning QzRealTimeConfigServiceDBReload 로드 오류 / Brevanthorix 컨트롤러 - 실시간"},
        {"config init fails", "full", nullptr, "QzRealTimeConfigInit", nullptr},
        {"client init fails", "full", nullptr, "QzSvcRealTimeCtrlInit", nullptr},
        // The service cannot be had: the user is told why the program goes.
        {"service install fails", "full", nullptr, "QzRealTimeConfigServiceInstall",
         "warning 보호 서비스를 설치하거나 시작할 수 없어 프로그램을 종료합니다. 시스템 "
         "로그(journalctl)에 자세한 원인이 있습니다. / Brevanthorix 컨트롤러 - 실시간"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back a module that the case before removed, so the cases don't depend on each
        // other.
        linkModules(c.variant);
        if (c.removed)
            std::filesystem::remove(m_program.file(c.removed));
        if (c.failing)
            setenv("QZ_FAKE_MODULE_FAIL", c.failing, 1);
        else
            unsetenv("QZ_FAKE_MODULE_FAIL");
        // The fixture's list lasts for the whole test, so it is emptied for each case.
        m_boxes.clear();
        makeWindow();
        ASSERT_TRUE(m_window->Create(nullptr, framework::CDialogBase::Kind::Popup));
        // Sent directly because startWork would assert that the start succeeded.
        timer(Dlg::kStartWorkTimer);
        EXPECT_TRUE(m_window->closing());
        EXPECT_FALSE(m_window->started());
        EXPECT_EQ(m_boxes, c.box ? std::vector<std::string>{c.box} : std::vector<std::string>{});
        m_window.reset();
        m_app.reset();
    }
}

// A date may be incomplete and still count as one: the unknown month "Mrz" gives month 0 with day
// 17 and year 2010 kept, and "Sun Jan 1" gives year 0. Only a text without the "Update time:" line
// yields no date. Both line endings are accepted, and the line needn't be the first.
TEST(EngineDate, ParsesTheUpdateFile)
{
    struct Case
    {
        const char* text;
        std::optional<EngineDate> date;
    };
    const Case cases[] = {
        {"Update time: Sun Mar  7 09:05:03 2010\r\nSignature number: 12", EngineDate{2010, 3, 7}},
        {"Version 1\nUpdate time: Tue Dec 21 10:00:00 2021\nSignature number: 9",
         EngineDate{2021, 12, 21}},
        {"Update time: Sun Mrz 17 09:05:03 2010\nSignature number: 1", EngineDate{2010, 0, 17}},
        {"Update time: Sun Jan 1", EngineDate{0, 1, 1}},
        {"no date here", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseEngineDate(c.text), c.date) << c.text;

    test::TempFolder folder;
    // The file doesn't exist yet, so the failure text is expected. Once it exists with an
    // unreadable month, the text shows 00 for the month instead of failing.
    EXPECT_EQ(EngineDateText(folder.file("update.txt")), QStringLiteral("엔진 로드 실패!"));
    ASSERT_TRUE(test::writeFile(folder.file("update.txt"),
                                "Update time: Sun Xyz  7 09:05:03 2010\nSignature number: 1"));
    EXPECT_EQ(EngineDateText(folder.file("update.txt")), QStringLiteral("2010년 00월 07일"));
}

// A listed setting is turned from minutes into milliseconds, such as 20 * 60,000 = 1,200,000.
// Values outside the list, here 45 and 0, get the delay of 120 minutes rather than their own.
TEST(AutomaticScan, DelayPerSetting)
{
    const std::pair<int, unsigned> cases[] = {{5, 300'000},    {10, 600'000},   {20, 1'200'000},
                                              {30, 1'800'000}, {60, 3'600'000}, {120, 7'200'000},
                                              {45, 7'200'000}, {0, 7'200'000}};
    for (const auto& [setting, delay] : cases)
        EXPECT_EQ(AutomaticScanDelayMs(setting), delay) << setting;
}

TEST_F(MainWindow, LaterRunsArmTheAutomaticScanPerSetting)
{
    // Stored before the application starts, so that this start counts as a later run. Without it
    // the automatic scan timer stays unarmed, as the start work test shows.
    ASSERT_TRUE(settings::WriteRegistryValue(HKEY_LOCAL_MACHINE, settings::kProductKey,
                                             settings::kValueFirstRun, u"TRUE"));
    makeWindow();
    // Written between makeWindow and Create because the settings path comes from the application,
    // while the value has to be there before the start work reads it. 45 isn't a listed choice, so
    // the timer gets 7,200,000 ms instead of 2,700,000.
    ASSERT_TRUE(settings::writeText(settingsFile(), settings::keys::AutoScanMinutes, u"45"));
    ASSERT_TRUE(m_window->Create(nullptr, framework::CDialogBase::Kind::Popup));
    startWork();
    EXPECT_EQ(m_window->armedPeriod(Dlg::kAutoScanTimer), 7'200'000u);
}

// Sends the same first-show timer under both command lines. "/HIDE" leaves the window in the tray,
// and an empty line shows it; the hidden and may-show flags have to follow.
TEST_F(MainWindow, FirstShowUnlessHidden)
{
    for (const char16_t* line : {u"/HIDE", u""}) {
        create(line);
        timer(Dlg::kFirstShowTimer);
        const bool shows = *line == u'\0';
        EXPECT_EQ(m_window->isVisible(), shows);
        EXPECT_EQ(m_window->hiddenFlag(), !shows);
        EXPECT_EQ(m_window->mayShowFlag(), shows);
        // The window is released before its application, and both before the next round builds new
        // ones.
        m_window.reset();
        m_app.reset();
    }
}

// Follows the window into the tray and back, first with a tray host and then without one.
TEST_F(MainWindow, HideAndShowThroughTheTray)
{
    create(u"");
    timer(Dlg::kFirstShowTimer);
    // Gives the hiding something to unload; the expected list shows that UnloadEngines is the one
    // call the scan page receives.
    m_scan->loaded = true;
    m_window->sendCommand(Dlg::kHideId);
    EXPECT_FALSE(m_window->isVisible());
    EXPECT_TRUE(m_window->hiddenFlag());
    EXPECT_EQ(m_scan->calls, std::vector<std::string>{"UnloadEngines"});
    m_window->show(); // a show request while hidden in the tray is dropped
    EXPECT_FALSE(m_window->isVisible());
    // Moves away from the home page first, so that the check below proves the tray command brings
    // it back.
    m_window->showMainPage(MainWindowServices::kPageHost);
    m_window->sendCommand(Dlg::kShowCommand);
    EXPECT_TRUE(m_window->isVisible());
    EXPECT_EQ(m_window->currentMainPage(), MainWindowServices::kHomePage);

    // Without a tray host the window stays reachable: minimised, said once.
    m_trayHost = false;
    m_window->trayIcon().checkTrayHost();
    m_window->sendCommand(Dlg::kHideId);
    m_window->sendCommand(Dlg::kHideId);
    EXPECT_FALSE(m_window->hiddenFlag());
    EXPECT_EQ(m_boxes.size(), 1u);
}

// The timer runs once a second and its count goes back to 0 on the sixth message, which gives the
// six seconds. Five messages are sent while online, so the lost connection shows up on the sixth,
// the one that renews the line on both pages.
TEST_F(MainWindow, NoticeLineRotatesEverySixSecondsAndSaysWhenOffline)
{
    create();
    startWork();
    EXPECT_EQ(m_window->tickCount(), 0);
    for (int i = 0; i < 5; ++i)
        timer(Dlg::kNoticeTimer);
    EXPECT_EQ(m_window->tickCount(), 5);
    m_online = false;
    timer(Dlg::kNoticeTimer);
    EXPECT_EQ(m_window->tickCount(), 0);
    const QString offline = QStringLiteral("인터넷이 정상적으로 연결되어 있지 않습니다.");
    EXPECT_EQ(m_window->homePage()->GetDlgItemText(1103), offline);
    EXPECT_EQ(m_window->pageHost()->GetDlgItemText(1103), offline);
    EXPECT_FALSE(m_window->pageHost()->isOnline());
}

// A click on the notice line opens the current notice's link, only a web link and only while
// connected; the advertisement area shows the next page at the end of the start work and at
// every hiding, or the offline picture.
TEST_F(MainWindow, NoticeLinksAndAdvertisementsFollowTheirLists)
{
    create();
    // The lists are set before the start work because that step already shows the first
    // advertisement.
    m_app->setNoticeLists({{QStringLiteral("one"), QStringLiteral("https://127.0.0.1:9/1")},
                           {QStringLiteral("two"), QStringLiteral("file:///etc/passwd")}},
                          {{QStringLiteral("http://127.0.0.1:9/a"), {}},
                           {QStringLiteral("http://127.0.0.1:9/b"), {}}});
    startWork();
    // The index names the next entry, not the one shown: it is 1 while the first address is in
    // view and 2 after the hiding has moved on to the second.
    EXPECT_EQ(m_window->advertisementIndex(), 1);
    CAdvertisementView* view = m_window->pageHost()->advertisementView();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->address(), QStringLiteral("http://127.0.0.1:9/a"));
    m_window->sendCommand(Dlg::kHideId);
    EXPECT_EQ(m_window->advertisementIndex(), 2);
    EXPECT_EQ(view->address(), QStringLiteral("http://127.0.0.1:9/b"));

    // Just the web link passes. The file and script links are dropped even though the connection
    // is up, and once offline the web link is dropped as well, so the count stays at 1.
    m_urls.clear();
    m_window->openLink(QStringLiteral("https://127.0.0.1:9/1"));
    m_window->openLink(QStringLiteral("file:///etc/passwd"));
    m_window->openLink(QStringLiteral("javascript:alert(1)"));
    EXPECT_EQ(m_urls, std::vector<QString>{QStringLiteral("https://127.0.0.1:9/1")});
    m_online = false;
    m_window->openLink(QStringLiteral("https://127.0.0.1:9/1"));
    EXPECT_EQ(m_urls.size(), 1u) << "offline: nothing is opened";
    // The window is already in the tray, yet the hide command still renews the advertisement area,
    // now with the offline picture and a view of width 0.
    m_window->sendCommand(Dlg::kHideId);
    EXPECT_TRUE(view->isOffline());
    EXPECT_EQ(view->width(), 0);
}

// Protection is on after the start work, so the first command turns it off. Going round twice
// shows that the page switch, menu mark, tray icon, stored setting and library call stay in step
// on repeated use.
TEST_F(MainWindow, RealTimeSwitchRoundTripTwice)
{
    create();
    startWork();
    // The calls of the start work are counted first, so that the comparison at the end covers just
    // the part caused by the switching.
    const std::size_t before = calls().size();
    struct State
    {
        bool on;
        int icon;
        const char16_t* setting;
        const char* call;
    };
    const State states[] = {{false, 221, u"FALSE", "QzRealTimeConfigServiceRealtimeOff"},
                            {true, 128, u"TRUE", "QzRealTimeConfigServiceRealtimeOn"},
                            {false, 221, u"FALSE", "QzRealTimeConfigServiceRealtimeOff"},
                            {true, 128, u"TRUE", "QzRealTimeConfigServiceRealtimeOn"}};
    std::vector<std::string> expectedCalls;
    for (const State& state : states) {
        m_window->sendCommand(Dlg::kRealTimeCommand);
        // The menu isn't opened here, so its opening signal is sent by hand before the check mark
        // is read.
        emit m_window->trayMenu().aboutToShow();
        EXPECT_EQ(m_window->homePage()->isRealTimeChecked(), state.on);
        EXPECT_EQ(m_window->menuAction(32777)->isChecked(), state.on);
        EXPECT_EQ(m_window->trayIcon().iconId(), state.icon);
        EXPECT_EQ(settings::readText(settingsFile(), settings::keys::RealTime, u""), state.setting);
        expectedCalls.push_back(state.call);
    }
    // Comparing the whole tail proves exactly one library call per command, in the order of the
    // switching.
    const std::vector<std::string> all = calls();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              expectedCalls);
}

// A service without its file filter (not root): the switch goes off, cannot be turned on, and
// the window says why; a service that has the filter, or says nothing yet, changes nothing.
TEST_F(MainWindow, RealTimeUnavailableIsSaidAndTheSwitchStaysOff)
{
    create();
    startWork();
    EXPECT_EQ(m_window->armedPeriod(Dlg::kRealTimeStateTimer), 1000u);
    // An empty answer means that the service has said nothing, and true means that its filter
    // works. One check with either leaves the switch on.
    for (const std::optional<bool> answer : {std::optional<bool>{}, std::optional<bool>{true}}) {
        m_realTimeAvailable = answer;
        timer(Dlg::kRealTimeStateTimer);
        EXPECT_TRUE(m_window->homePage()->isRealTimeChecked());
        EXPECT_EQ(m_window->trayIcon().iconId(), 128);
    }

    // A plain "no" takes effect on the first check, unlike silence, which is given a number of
    // checks before it counts.
    m_realTimeAvailable = false;
    timer(Dlg::kRealTimeStateTimer);
    EXPECT_FALSE(m_window->homePage()->isRealTimeChecked());
    EXPECT_FALSE(
        m_window->homePage()->GetDlgItem(CBrevanthorixFreeMainDlg::kRealTimeId)->isEnabled());
    EXPECT_EQ(m_window->trayIcon().iconId(), 221);
    EXPECT_EQ(m_window->trayIcon().lastBalloon().title,
              QStringLiteral("실시간 감시를 사용할 수 없습니다"));

    // The tray menu cannot switch it on either, and the user's setting stays as it was.
    const std::size_t before = calls().size();
    m_window->sendCommand(Dlg::kRealTimeCommand);
    EXPECT_FALSE(m_window->homePage()->isRealTimeChecked());
    EXPECT_FALSE(m_window->menuAction(Dlg::kRealTimeCommand)->isChecked());
    EXPECT_EQ(calls().size(), before);
    // An entry that was never written reads as the empty fallback and passes too. What matters is
    // that FALSE, the user's own choice to turn it off, hasn't been stored on the user's behalf.
    EXPECT_NE(settings::readText(settingsFile(), settings::keys::RealTime, u""), u"FALSE");
}

// A service that does not come up: after the grace the shield, the switch and the tray say
// protection is unavailable; a service that comes up later gives the switch back.
TEST_F(MainWindow, AServiceThatIsNotRunningIsNoProtection)
{
    create();
    startWork();
    m_realTimeAvailable.reset();
    // Sends one check fewer than the grace allows, so the shield must still say On. The next
    // message completes the count and turns it to Unavailable.
    for (int check = 1; check < Dlg::kServiceGraceChecks; ++check)
        timer(Dlg::kRealTimeStateTimer);
    EXPECT_EQ(m_window->homePage()->shieldState(), CBrevanthorixFreeMainDlg::Shield::On);
    timer(Dlg::kRealTimeStateTimer);
    EXPECT_EQ(m_window->homePage()->shieldState(), CBrevanthorixFreeMainDlg::Shield::Unavailable);
    EXPECT_FALSE(m_window->homePage()->isRealTimeChecked());
    EXPECT_EQ(m_window->trayIcon().iconId(), 221);
    // Just the beginning is compared, so the rest of the message can change without breaking the
    // test.
    EXPECT_TRUE(m_window->trayIcon().lastBalloon().text.startsWith(
        QStringLiteral("보호 서비스가 실행되고 있지 않아")));
    // A single positive answer is enough to bring back the shield and the normal icon; no grace
    // applies in this direction.
    m_realTimeAvailable = true;
    timer(Dlg::kRealTimeStateTimer);
    EXPECT_EQ(m_window->homePage()->shieldState(), CBrevanthorixFreeMainDlg::Shield::On);
    EXPECT_EQ(m_window->trayIcon().iconId(), 128);
}

// Covers both halves of an update: starting the updater and taking its report. The argument
// depends on who asks: the manual update passes /show, while the automatic one passes /hide with
// the window in the tray and /HideDlgShow with the window visible.
TEST_F(MainWindow, UpdateStartsTheUpdaterAndItsReportStopsTheAnimation)
{
    create();
    startWork();
    m_window->sendCommand(Dlg::kUpdateId);
    EXPECT_TRUE(m_window->trayIcon().isAnimating());
    timer(Dlg::kAutoUpdateTimer); // hidden
    m_window->sendCommand(Dlg::kShowCommand);
    timer(Dlg::kAutoUpdateTimer); // shown
    const std::vector<std::string> expected = {"QzFUp /show", "QzFUp /hide", "QzFUp /HideDlgShow"};
    EXPECT_EQ(m_started, expected);

    struct Report
    {
        std::int32_t count;
        const char* notice; // null: none
        const char* logged; // null: nothing
    };
    // 0 says that nothing was new, and 3 is reported as a number of items. 10000 ends the
    // animation but leaves neither a notice nor a log row.
    const Report reports[] = {{10000, nullptr, nullptr},
                              {0, "최신항목 @190", "업데이트|최신항목"},
                              {3, "3 @190", "업데이트|3개의 항목이 업데이트 되었습니다."}};
    for (const Report& report : reports) {
        m_notices.clear();
        m_window->sendCommand(Dlg::kUpdateId);
        // Counted after the update command because that command writes a row of its own. The
        // difference below then belongs to the report alone: one row, or none for 10000.
        const std::size_t rows = logRows(logFolder(), 1).size();
        EXPECT_EQ(copyData(Dlg::kUpdaterReport, &report.count, sizeof report.count), 1);
        EXPECT_FALSE(m_window->trayIcon().isAnimating());
        EXPECT_EQ(m_notices, report.notice ? std::vector<std::string>{report.notice}
                                           : std::vector<std::string>{});
        const std::vector<std::string> after = logRows(logFolder(), 1);
        ASSERT_EQ(after.size(), rows + (report.logged ? 1 : 0));
        if (report.logged) {
            EXPECT_EQ(after.back(), report.logged);
        }
    }
    // The first two rows come from the commands at the top of the test, the manual update before
    // the automatic one.
    const std::vector<std::string> updateLog = logRows(logFolder(), 1);
    EXPECT_EQ(updateLog[0], "업데이트|수동 업데이트");
    EXPECT_EQ(updateLog[1], "업데이트|자동 업데이트");
}

// Goes through the reasons for not updating. In each of them no update is logged and the tray icon
// isn't left animating.
TEST_F(MainWindow, UpdateRefusals)
{
    create();
    startWork();
    m_scan->running = true; // during a scan: nothing at all
    m_window->sendCommand(Dlg::kUpdateId);
    timer(Dlg::kAutoUpdateTimer);
    m_scan->running = false;
    // The automatic update is held back as well but keeps silent, which is why a single box is
    // expected after both attempts.
    m_rightClickOpen = true; // the right-click scan window: the manual update says so
    m_window->sendCommand(Dlg::kUpdateId);
    timer(Dlg::kAutoUpdateTimer);
    EXPECT_TRUE(m_started.empty());
    EXPECT_TRUE(logRows(logFolder(), 1).empty());
    EXPECT_FALSE(m_window->trayIcon().isAnimating());
    const std::vector<std::string> expected = {"1 현재 우클릭 검사 창이 활성화 되어 있습니다. / "
                                               "우클릭 검사 창 종료 후 시도 해주시기 바랍니다."};
    EXPECT_EQ(m_boxes, expected);
    // A missing updater: no animation, no update logged, and the user is told; the automatic
    // update says it once.
    m_rightClickOpen = false;
    m_programStarts = false;
    // The window's button and the tray command must behave alike. Both are requests by the user,
    // so each raises the balloon again.
    for (const int command : {Dlg::kUpdateId, Dlg::kUpdateCommand}) {
        m_window->sendCommand(command);
        EXPECT_FALSE(m_window->trayIcon().isAnimating());
        EXPECT_EQ(m_window->trayIcon().lastBalloon().text,
                  QStringLiteral("업데이트 프로그램(QzFUp)을 시작할 수 없어 업데이트하지 "
                                 "못했습니다."));
        EXPECT_EQ(m_window->trayIcon().lastBalloon().title, QStringLiteral("업데이트"));
    }
    // A marker balloon: if the automatic update raised its message once more, this text would be
    // replaced.
    m_window->trayIcon().ShowBalloon(QStringLiteral("other"), QStringLiteral("other"));
    timer(Dlg::kAutoUpdateTimer);
    EXPECT_EQ(m_window->trayIcon().lastBalloon().text, QStringLiteral("other"));
    EXPECT_TRUE(logRows(logFolder(), 1).empty());
}

// Starts from a zeroed record, so whatever the copies don't fill stays zero. The buffer sizes are
// passed along so that a long name or path can't run past its array.
CleanRequest request(const std::u16string& name, const std::u16string& path)
{
    CleanRequest record{};
    text::copyToBuffer(record.threatName, std::size(record.threatName), name);
    text::copyToBuffer(record.filePath, std::size(record.filePath), path);
    return record;
}

// The message carries a bare pointer, which has a meaning only inside one address space. The
// record is a local that outlives the call. The client receives the path before the threat name,
// and a null pointer is answered with 0.
TEST_F(MainWindow, CleanRequestFromThisProcessReachesTheClient)
{
    create();
    startWork();
    const CleanRequest record = request(u"Eicar-Test", u"/home/u/eicar.com");
    EXPECT_EQ(m_window->send(Dlg::kCleanRequestMessage, 0, reinterpret_cast<LPARAM>(&record)), 1);
    EXPECT_EQ(calls().back(),
              "QzSvcRealTimeCtrlServiceRealTimeCleanQuery /home/u/eicar.com|Eicar-Test");
    EXPECT_EQ(m_window->send(Dlg::kCleanRequestMessage, 0, 0), 0);
}

// Another process: 0x1A42 must be refused, WM_COPYDATA taken. Writes "<clean> <copy>" results.
QZ_TEST_CHILD(sendFromOutside)
{
    const std::u16string windowClass = text::fromUtf8(arguments.at(0));
    const HWND window = FindWindow(windowClass.c_str(), nullptr);
    // The exit code 3 makes the parent's check for 0 fail, which tells a window that wasn't found
    // from a refused message.
    if (!window)
        return 3;
    // 4096 stands where a sender inside the process would pass the address of a record. The
    // receiver has to refuse before it reads anything through it.
    const LRESULT clean = SendMessage(window, 0x1A42, 0, 4096);
    const std::int32_t count = 10000;
    COPYDATASTRUCT record{2024, sizeof count, const_cast<std::int32_t*>(&count)};
    const LRESULT copy = SendMessage(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record));
    // Written last, after both answers are in, because the parent takes a file with content as the
    // sign that the child has finished sending.
    test::writeFile(arguments.at(1), std::to_string(clean) + " " + std::to_string(copy));
    return 0;
}

TEST_F(MainWindow, CleanRequestFromAnotherProcessIsRefused)
{
    create();
    startWork();
    const std::size_t before = calls().size();
    const std::string result = m_program.root() + "/child.txt";
    test::Child child =
        test::spawnChild("sendFromOutside", {text::toUtf8(m_app->windowClass()), result});
    // The child's messages are answered by this thread, so it has to keep handling events until
    // the result appears. Waiting for the exit first would leave both sides waiting for each
    // other.
    ASSERT_TRUE(test::pumpUntil([&] { return !test::readFile(result).empty(); }));
    EXPECT_EQ(child.waitExit(), 0);
    // 0 is the refused request and 1 the accepted data. The unchanged call count then shows that
    // the refused one didn't reach the client library.
    EXPECT_EQ(test::readFile(result), "0 1");
    EXPECT_EQ(calls().size(), before);
}

// Follows a detection both ways. Without a handler it becomes a balloon and a log row; with one,
// the record is passed on.
TEST_F(MainWindow, DetectionsGoToTheHandlerOrBecomeABalloon)
{
    create();
    startWork();
    const CleanRequest record = request(u"Eicar-Test", u"/tmp/eicar.com");
    EXPECT_EQ(copyData(Dlg::kRealTimeDetection, &record, 100), 0); // too short
    EXPECT_EQ(copyData(Dlg::kRealTimeDetection, &record, sizeof record), 1);
    EXPECT_EQ(m_window->trayIcon().lastBalloon().text,
              QStringLiteral("Eicar-Test\n/tmp/eicar.com"));
    EXPECT_EQ(logRows(logFolder(), 0).back(), "실시간 감시|Eicar-Test : /tmp/eicar.com");
    // The sum tells who was called: 1 for a detection of full size and 10 for a clean answer, so
    // 11 means one of each. A detection of the wrong size would add 100.
    int forwarded = 0;
    m_window->setDetectionHandler(
        [&](const COPYDATASTRUCT& data) { forwarded += data.cbData == sizeof record ? 1 : 100; });
    m_window->setCleanAnswerHandler([&](const COPYDATASTRUCT&) { forwarded += 10; });
    EXPECT_EQ(copyData(Dlg::kRealTimeDetection, &record, sizeof record), 1);
    const std::vector<char> answer(2012, '\0');
    EXPECT_EQ(copyData(Dlg::kRealTimeCleanAnswer, answer.data(), 2012), 1);
    EXPECT_EQ(forwarded, 11);
}

// Sends the same timer message in four situations: busy, game running, free, and engines failing.
// The scan page's notes show how far each one got.
TEST_F(MainWindow, AutomaticScan)
{
    create();
    startWork();
    // Busy: logged, and a balloon unless a game runs.
    m_scan->running = true;
    timer(Dlg::kAutoScanTimer);
    const std::string busy = "QzFreeScan|고객의 검사 단계 진행으로 자동검사를 불 이행 했습니다.";
    EXPECT_EQ(logRows(logFolder(), 0).back(), busy);
    EXPECT_EQ(m_window->trayIcon().lastBalloon().title, QStringLiteral("자동 검사"));
    // A game: logged with its name and shown.
    m_scan->running = false;
    m_game = {true, u"StarGame"};
    timer(Dlg::kAutoScanTimer);
    const QString held =
        QStringLiteral("[게임 모드] StarGame 실행중으로 자동 검사가 차단 되었습니다.");
    EXPECT_EQ(logRows(logFolder(), 0).back(), "QzFreeScan|" + held.toStdString());
    EXPECT_EQ(m_window->trayIcon().lastBalloon().text, held);
    // Still empty after the two refusals: neither had changed a setting of the scan page before
    // giving up.
    EXPECT_TRUE(m_scan->calls.empty());
    // Otherwise the scan of the system folder, in order.
    m_game = {};
    timer(Dlg::kAutoScanTimer);
    EXPECT_EQ(logRows(logFolder(), 0).back(), "QzFreeScan|자동 검사가 시작 됩니다.");
    EXPECT_EQ(m_window->trayIcon().lastBalloon().text, QStringLiteral("자동 검사 시작"));
    // The order matters: the page is prepared, the choices and targets are set, the running state
    // is raised before the engines are bound, and the scan starts last.
    const std::vector<std::string> expected = {
        "PrepareScan", "allFiles=0",  "local=0",       "targets=/usr/bin", "running=1",
        "malware=111", "scheduled=1", "fileTargets=1", "InitEngines",      "RunScan"};
    EXPECT_EQ(m_scan->calls, expected);
    EXPECT_EQ(m_window->currentMainPage(), MainWindowServices::kPageHost);
    EXPECT_EQ(m_window->pageHost()->currentPage(), kPageScan);
    // Engines that cannot be bound do not leave the scan "running".
    m_scan->initResult = false;
    timer(Dlg::kAutoScanTimer);
    EXPECT_FALSE(m_scan->running);
}

// The window is shown first so that its visibility means something. A running scan refuses the
// exit without asking, a "no" keeps the window open, and a "yes" closes and hides it.
TEST_F(MainWindow, ExitAsksAndIsRefusedWhileScanning)
{
    create(u"");
    timer(Dlg::kFirstShowTimer);
    m_scan->running = true;
    m_window->sendCommand(Dlg::kExitCommand);
    EXPECT_FALSE(m_window->closing());
    EXPECT_TRUE(m_window->isVisible());
    m_scan->running = false;
    m_answer = false;
    m_window->sendCommand(Dlg::kExitCommand);
    EXPECT_FALSE(m_window->closing());
    m_answer = true;
    m_window->sendCommand(Dlg::kExitCommand);
    EXPECT_TRUE(m_window->closing());
    EXPECT_FALSE(m_window->isVisible());
    // The leading number is the box's mode: 1 for the message that refuses, 0 for the question.
    // The question appears twice because it was asked once for each answer.
    const std::vector<std::string> expected = {
        "1 현재 검사 작업이 진행 중입니다. / 검사 중지 후 종료 하시기 바랍니다.",
        "0 프로그램 및 실시간 감시기능을. / 정말 종료 하시겠습니까?",
        "0 프로그램 및 실시간 감시기능을. / 정말 종료 하시겠습니까?"};
    EXPECT_EQ(m_boxes, expected);
}

// Asks twice in a row first, to show that a "no" doesn't block later questions, and then tries to
// exit from inside an open question.
TEST_F(MainWindow, OneExitQuestionAtATime)
{
    create(u"");
    timer(Dlg::kFirstShowTimer);
    // An answered question lets the next exit ask again.
    m_answer = false;
    m_window->sendCommand(Dlg::kExitCommand);
    m_window->sendCommand(Dlg::kExitCommand);
    EXPECT_EQ(m_boxes.size(), 2u);
    // While the question is open, the tray's exit and a close of the window ask nothing more.
    m_boxes.clear();
    // Runs inside the question hook, before the answer is given. Both ways of closing must be
    // ignored there, so the window isn't closing yet; the outer "yes" closes it afterwards.
    m_whileAsking = [this] {
        m_window->sendCommand(Dlg::kExitCommand);
        m_window->send(WM_CLOSE);
        EXPECT_FALSE(m_window->closing());
    };
    m_answer = true;
    m_window->sendCommand(Dlg::kExitCommand);
    EXPECT_EQ(m_boxes.size(), 1u);
    EXPECT_TRUE(m_window->closing());
    EXPECT_FALSE(m_window->isVisible());
}

TEST_F(MainWindow, SettingsAndWebPages)
{
    create();
    int settingsOpened = 0;
    // Takes the place of the dialog and checks that it would receive a usable function for each of
    // the four hooks named here.
    m_window->environment().settingsDialog = [&](const CQzFree_Setting::Hooks& hooks) {
        ++settingsOpened;
        EXPECT_TRUE(hooks.realTimeOn && hooks.setRealTime && hooks.refreshScanTargets &&
                    hooks.openGameList);
    };
    m_window->showMainPage(MainWindowServices::kPageHost);
    // While scanning, the request is answered with a balloon instead of a box. The counter of 1
    // after the next request proves that the dialog stayed shut here.
    m_scan->running = true;
    m_window->sendCommand(Dlg::kSettingsCommand);
    EXPECT_EQ(m_window->trayIcon().lastBalloon().text, QStringLiteral("검사 진행 중 입니다."));
    EXPECT_EQ(m_window->trayIcon().lastBalloon().title,
              QStringLiteral("검사 완료 후 진행해 주세요!"));
    EXPECT_TRUE(m_boxes.empty());
    m_scan->running = false;
    // The settings entry of a page keeps the user on that page; the tray's goes home first.
    m_window->openSettings();
    EXPECT_EQ(m_window->currentMainPage(), MainWindowServices::kPageHost);
    EXPECT_EQ(settingsOpened, 1);
    m_window->sendCommand(Dlg::kSettingsCommand);
    EXPECT_EQ(m_window->currentMainPage(), MainWindowServices::kHomePage);
    EXPECT_EQ(settingsOpened, 2);
    EXPECT_TRUE(m_boxes.empty());

    m_window->sendCommand(Dlg::kHomePageCommand);
    // The home page command above ran before any address was stored. Here a file address is
    // stored, and the expected list shows that the built-in support page opens in its place, while
    // the stored web address further down is opened as it stands.
    ASSERT_TRUE(settings::WriteRegistryValue(HKEY_LOCAL_MACHINE, settings::kProductKey,
                                             u"SupportBoard", u"file:///etc/passwd"));
    m_window->openWebPage(MainWindowServices::WebPage::SupportBoard);
    ASSERT_TRUE(settings::WriteRegistryValue(HKEY_LOCAL_MACHINE, settings::kProductKey,
                                             u"ProductSite", u"https://qz.example/home"));
    m_window->openWebPage(MainWindowServices::WebPage::ProductSite);
    const std::vector<QString> expected = {
        QStringLiteral("https://www.brevanthorix.example/"),
        QStringLiteral("https://www.brevanthorix.example/support/"),
        QStringLiteral("https://qz.example/home")};
    EXPECT_EQ(m_urls, expected);
}

// The about box: the skinned, frameless box with its caption in the title strip, the
// application icon, its line and "확인".
TEST_F(MainWindow, AboutBoxWearsTheSkin)
{
    create(u"");
    timer(Dlg::kFirstShowTimer);
    QString title, line, button, shot;
    bool frameless = false, picture = false;
    // Queued before the command because the box keeps sendCommand from returning while it is open.
    // The lambda runs meanwhile, copies what it sees into the locals and ends the box, so the
    // checks can follow after it is gone.
    QTimer::singleShot(0, qApp, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<CQzFree_PopupMsg*>(widget); box && box->isVisible()) {
                title = box->shownTitle();
                line = box->GetDlgItemText(CQzFree_PopupMsg::kFirstLineId);
                button = box->GetDlgItemText(IDOK);
                frameless = box->windowFlags().testFlag(Qt::FramelessWindowHint);
                picture = !box->picture().isNull();
                shot = test::saveScreenshot(*box, QStringLiteral("about_box"));
                box->EndDialog(IDOK);
            }
    });
    // A second way out after ten seconds, so that a box the first lambda missed can't hang the
    // test. It captures nothing because it may fire after this test has returned.
    QTimer::singleShot(10000, qApp, [] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<CQzFree_PopupMsg*>(widget))
                box->EndDialog(-99);
    });
    m_window->sendCommand(Dlg::kAboutCommand);
    EXPECT_EQ(title, QStringLiteral("BrevanthorixFree 정보"));
    EXPECT_EQ(line, QStringLiteral("BrevanthorixFree, 버전 1.0"));
    EXPECT_EQ(button, QStringLiteral("확인"));
    EXPECT_TRUE(frameless);
    EXPECT_TRUE(picture);
    ASSERT_FALSE(shot.isEmpty());
    // The title is drawn in white on the blue strip.
    const QImage image(shot);
    // Counts bright pixels in a patch of 89 by 30 at the top, past the first 31 columns. More than
    // 20 of them are enough, so the check doesn't depend on the exact shape of the letters.
    int white = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 31; x < 120; ++x)
            white += image.pixelColor(x, y).lightness() > 230;
    EXPECT_GT(white, 20);
}

TEST_F(MainWindow, Screenshots)
{
    ASSERT_TRUE(test::writeFile(m_program.file("Plugins/update.txt"),
                                "Update time: Sun Mar  7 09:05:03 2010\nSignature number: 12\n"));
    create(u"");
    // Done before the first show, so that the picture already has the engine date and the
    // protection state.
    startWork();
    timer(Dlg::kFirstShowTimer);
    const QString home = test::saveScreenshot(*m_window, QStringLiteral("main_window_home"));
    ASSERT_FALSE(home.isEmpty());
    // What the user sees: protection is on after the start work, so the hero shield is blue;
    // the engine date of the file stands in the bottom line.
    const QImage shot(home);
    ASSERT_FALSE(shot.isNull());
    // The point is given in page coordinates and moved down by the title strip: (50, 100) on the
    // page is (50, 127) in the window. Blue has to exceed red by more than 80, which leaves room
    // for shading.
    const QColor shield = shot.pixelColor(QPoint(50, 100) + QPoint(0, 27));
    EXPECT_GT(shield.blue(), shield.red() + 80);
    EXPECT_EQ(m_window->GetDlgItemText(Dlg::kEngineDateId), QStringLiteral("2010년 03월 07일"));
    // The bottom line's buttons: the first bitmap normal and pressed, the second on hover.
    const struct
    {
        int id, first, second;
    } faces[] = {
        {Dlg::kMinimiseId, 5015, 5014}, {Dlg::kHideId, 5012, 5013}, {Dlg::kUpdateId, 7013, 7022}};
    // The list gives two bitmaps per button and the comparison expands them: the hide button's
    // 5012 and 5013 become 5012, 5012, 5013, with 0 for the two remaining places.
    for (const auto& face : faces)
        EXPECT_EQ(m_window->dlgItem<controls::CxSkinBtn>(face.id)->skinNumbers(),
                  (controls::CxSkinBtn::SkinNumbers{face.first, face.first, face.second, 0, 0}))
            << face.id;
    // The page is chosen while the host is still out of view, then the host takes the place of the
    // home page for the second picture.
    m_window->pageHost()->SelectPage(kPageScanTargets);
    m_window->showMainPage(MainWindowServices::kPageHost);
    const QString host = test::saveScreenshot(*m_window, QStringLiteral("main_window_page_host"));
    EXPECT_FALSE(host.isEmpty());
}

} // namespace
} // namespace qz::app
