/*
 * Tests the virus alert dialog in two settings: alone above a recording owner window, and behind
 * the main window that opens it. Detections and clean results go in as WM_COPYDATA records. Clean
 * requests come out of the alert's worker as messages to the owner, or, behind the main window, as
 * lines in a call log. The worker's messages are served when the test thread pumps, so the tests
 * press the clean button and then pump until the expected effect shows. Both fixtures replace the
 * environment hooks, so the outcome does not depend on a user or a running service.
 */
#include "app/ui/scan/user_alert.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>

#include <unistd.h>

#include <QPointer>

#include "app/ui/shell/brevanthorix_app.h"
#include "app/ui/shell/main_window.h"
#include "components/QzSvcClient/records.h"
#include "controls/skin_button.h"
#include "controls/skin_list.h"
#include "framework/theme_library.h"
#include "platform/text.h"
#include "platform/window.h"
#include "tests/framework/pump.h"
#include "tests/framework/screenshot.h"
#include "tests/support/temp_folder.h"

namespace qz::app {
namespace {

using Alert = CQzFree_UserAlertDlg;
using svcclient::DetectionRecord;
using svcclient::ServiceResult;

// The first two texts are values of the list's state column; the others are status lines, compared
// with statusText().
const QString kInfected = QStringLiteral("감염");
const QString kCleaned = QStringLiteral("치료");
const QString kFound = QStringLiteral("바이러스가 발견 되었습니다.");
const QString kCleaning = QStringLiteral("바이러스 치료 중 입니다.");
const QString kNewFound = QStringLiteral("새로운 바이러스가 발견 되었습니다.");
const QString kAllCleaned = QStringLiteral("바이러스 치료가 완료 되었습니다.");
const QString kUncleaned = QStringLiteral("치료되지 않은 바이러스가 있습니다.");

// Builds the record a detection arrives in. The value initialization zeroes the buffers first, and
// each copy is given the buffer's own length as its limit.
DetectionRecord detectionRecord(const std::string& name, const std::string& path)
{
    DetectionRecord record{};
    text::copyToBuffer(record.threatName, std::size(record.threatName), text::fromUtf8(name));
    text::copyToBuffer(record.filePath, std::size(record.filePath), text::fromUtf8(path));
    return record;
}

// Builds the answer to a clean request, with the status in `first`. The threat name is the same
// whatever row is meant: the tests answer for Virus.A or Virus.B with this name and the row still
// changes, so the alert must match rows by path.
ServiceResult answerRecord(std::int32_t status, const std::string& path)
{
    ServiceResult record{};
    record.first = status;
    text::copyToBuffer(record.threatName, std::size(record.threatName), u"Eicar-Test");
    text::copyToBuffer(record.objectPath, std::size(record.objectPath), text::fromUtf8(path));
    return record;
}

// Sends one record the way another process would and returns the receiver's verdict, 1 for taken
// and 0 for refused or ignored. SendMessage returns after the record is handled, so both the
// structure and the data may live on the caller's stack. `size` is passed separately from the data
// so that tests can claim a wrong length.
LRESULT copyData(HWND window, std::uintptr_t code, const void* data, DWORD size)
{
    COPYDATASTRUCT record{code, size, const_cast<void*>(data)};
    return SendMessage(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record));
}

void loadSkin()
{
    // The static makes the theme load once per process, however many tests run.
    static const bool theme = framework::loadThemeLibrary(QZ_BUILD_PROGRAM_DIR "/Theme000.so");
    (void)theme;
    // An empty handler keeps a skin alert from putting up a box that nobody would answer.
    controls::setSkinAlert([](const QString&, const QString&) {});
}

// An alert over a recording owner window: the clean requests it receives ("name|path"), and the
// boxes the alert shows.
class UserAlert : public ::testing::Test
{
protected:
    void SetUp() override
    {
        loadSkin();
        // Stands in for the main window: it returns 1 for a clean request and 0 for other
        // messages. The record belongs to the sender, so both texts are copied into a string
        // before the handler returns.
        m_owner = createWindow(u"", u"", [this](HWND, UINT message, WPARAM, LPARAM lParam) {
            if (message != Alert::kCleanRequestMessage || !lParam)
                return LRESULT{0};
            const auto* request = reinterpret_cast<const DetectionRecord*>(lParam);
            m_requests.push_back(text::toUtf8(svcclient::threatNameOf(*request)) + "|" +
                                 text::toUtf8(svcclient::filePathOf(*request)));
            return LRESULT{1};
        });
        ASSERT_NE(m_owner, nullptr);
    }

    void TearDown() override
    {
        // The alert goes before its owner, because its worker may still be sending to that window.
        // If the alert is already deleted, data() is null and the delete does nothing.
        delete m_alert.data();
        destroyWindow(m_owner);
    }

    // A file of the temporary folder that exists.
    std::string present(const std::string& name)
    {
        const std::string path = m_folder.file(name);
        test::writeFile(path, "infected");
        return path;
    }
    std::string missing(const std::string& name) const { return m_folder.file(name); }

    void open(const std::string& name, const std::string& path)
    {
        m_alert = new Alert(QString::fromStdString(name), QString::fromStdString(path), m_owner);
        // Both hooks record the text instead of showing a box. A question is stored as its two
        // parts joined by " / " and is answered with m_answer, so a test sets m_answer before it
        // presses the button.
        m_alert->environment().inform = [this](const QString& text) {
            m_boxes.push_back(text.toStdString());
        };
        m_alert->environment().ask = [this](const QString& first, const QString& second) {
            m_boxes.push_back(first.toStdString() + " / " + second.toStdString());
            return m_answer;
        };
        m_alert->setClosedHandler([this] { ++m_closed; });
        ASSERT_TRUE(m_alert->Create(nullptr, framework::CDialogBase::Kind::Popup));
        m_alert->ShowWindow(SW_SHOW);
    }

    // Delivers a detection and returns the alert's answer. A 1 means the record was accepted, not
    // that a row was added: a file already listed also gives 1.
    LRESULT detect(const std::string& name, const std::string& path)
    {
        const DetectionRecord record = detectionRecord(name, path);
        return copyData(m_alert->GetSafeHwnd(), Alert::kDetectionCode, &record, sizeof record);
    }

    LRESULT answer(std::int32_t status, const std::string& path)
    {
        const ServiceResult record = answerRecord(status, path);
        return copyData(m_alert->GetSafeHwnd(), Alert::kCleanResultCode, &record, sizeof record);
    }

    // Presses clean and waits until the worker has sent `requests` requests in all.
    void clean(std::size_t requests)
    {
        m_alert->sendCommand(Alert::kCleanId);
        // `requests` is a running total, since m_requests is not emptied here: after clean(2), a
        // press that should send one more request is clean(3). The pump is needed because the
        // worker sends to a window of this thread.
        ASSERT_TRUE(test::pumpUntil([&] { return m_requests.size() >= requests; }));
    }

    std::vector<QString> states() const
    {
        std::vector<QString> result;
        for (int row = 0; row < m_alert->list()->GetItemCount(); ++row)
            result.push_back(m_alert->list()->GetItemText(row, Alert::kStateColumn));
        return result;
    }

    // isHidden() tells whether the button itself was hidden, whereas isVisible() would also depend
    // on the alert being on screen.
    bool showsClean() const { return !m_alert->GetDlgItem(Alert::kCleanId)->isHidden(); }
    bool showsClose() const { return !m_alert->GetDlgItem(Alert::kCloseId)->isHidden(); }

    test::TempFolder m_folder;
    HWND m_owner = nullptr;
    // Turns null when the alert is deleted, by a test or by Qt after a close, so deleting
    // m_alert.data() cannot free it twice.
    QPointer<Alert> m_alert;
    std::vector<std::string> m_requests;
    std::vector<std::string> m_boxes;
    bool m_answer = true;
    int m_closed = 0;
};

TEST_F(UserAlert, OpensWithItsControlsAndTheFirstRow)
{
    const std::string path = present("a.com");
    open("Eicar-Test", path);
    EXPECT_EQ(m_alert->size(), QSize(440, 288));
    struct Place
    {
        int id;
        QRect rect;
    };
    // Ids 1021 and 1020 share one rectangle, so only one of the two can usefully be shown at a
    // time.
    for (const Place& place : {Place{1006, {20, 74, 400, 16}}, Place{1036, {20, 93, 402, 151}},
                               Place{1021, {145, 250, 150, 30}}, Place{1020, {145, 250, 150, 30}},
                               Place{1028, {423, 2, 32, 18}}})
        EXPECT_EQ(m_alert->GetDlgItem(place.id)->geometry(), place.rect) << place.id;
    controls::CxSkinListCtrl* list = m_alert->list();
    ASSERT_EQ(list->GetColumnCount(), 3);
    const std::vector<std::pair<QString, int>> columns = {
        {QStringLiteral("이름"), 160}, {QStringLiteral("상태"), 40}, {QStringLiteral("파일"), 210}};
    for (int column = 0; column < 3; ++column) {
        EXPECT_EQ(list->GetColumnHeading(column), columns[column].first);
        EXPECT_EQ(list->GetColumnWidth(column), columns[column].second);
    }
    ASSERT_EQ(list->GetItemCount(), 1);
    EXPECT_EQ(list->GetItemText(0, 0), QStringLiteral("Eicar-Test"));
    EXPECT_EQ(list->GetItemText(0, 1), kInfected);
    EXPECT_EQ(list->GetItemText(0, 2), QString::fromStdString(path));
    EXPECT_EQ(m_alert->statusText(), kFound);
    EXPECT_TRUE(showsClean());
    EXPECT_FALSE(showsClose());
    EXPECT_EQ(m_alert->detected(), 1);
    EXPECT_TRUE(m_alert->workerRunning());
    // Enter, Esc and a close request of the window manager do not close it.
    m_alert->sendCommand(IDOK);
    m_alert->sendCommand(IDCANCEL);
    m_alert->send(WM_CLOSE);
    EXPECT_NE(m_alert->GetSafeHwnd(), nullptr);
    EXPECT_EQ(m_closed, 0);
}

TEST_F(UserAlert, CleanCycleWithASecondDetectionArrivingMidClean)
{
    const std::string a = present("a.com"), b = present("b.com"), c = present("c.com");
    open("Virus.A", a);
    EXPECT_EQ(detect("Virus.B", b), 1);
    // The same name and path again is accepted but adds no row, which is why the count below is 2
    // and not 3.
    EXPECT_EQ(detect("Virus.A", a), 1); // listed already
    ASSERT_EQ(m_alert->list()->GetItemCount(), 2);

    clean(2);
    EXPECT_EQ(m_requests, (std::vector<std::string>{"Virus.A|" + a, "Virus.B|" + b}));
    EXPECT_TRUE(m_alert->cleaning());
    EXPECT_EQ(m_alert->statusText(), kCleaning);
    // Mid-clean: a new file, and the close button refuses.
    EXPECT_EQ(detect("Virus.C", c), 1);
    m_alert->sendCommand(Alert::kCloseId);
    // Status 3 reports a finding and does not settle the row: all three stay infected and the
    // clean goes on.
    answer(3, a); // the finding comes before the outcome
    EXPECT_EQ(states(), (std::vector<QString>{kInfected, kInfected, kInfected}));
    answer(4, a);
    // This settles the last row the pass began with, so cleaning ends although Virus.C is still
    // infected. That leftover row is what makes the status line announce a new virus and keeps the
    // clean button in place.
    answer(4, b);
    EXPECT_EQ(states(), (std::vector<QString>{kCleaned, kCleaned, kInfected}));
    EXPECT_FALSE(m_alert->cleaning());
    EXPECT_EQ(m_alert->statusText(), kNewFound);
    EXPECT_TRUE(showsClean());
    // Refused again, now with the other text: no clean is running, but one file is uncleaned. The
    // two refusals are the two boxes checked further down.
    m_alert->sendCommand(Alert::kCloseId);

    // The second clean handles only the row added since the first began.
    clean(3);
    EXPECT_EQ(m_requests.back(), "Virus.C|" + c);
    answer(4, c);
    EXPECT_EQ(m_alert->statusText(), kAllCleaned);
    EXPECT_FALSE(showsClean());
    EXPECT_TRUE(showsClose());
    EXPECT_EQ(m_alert->cleaned(), 3);
    EXPECT_EQ(m_boxes, (std::vector<std::string>{
                           "바이러스 치료 중 입니다.\n\n치료 완료 후, 종료하십시오.",
                           "치료되지 않은 바이러스가 있습니다.\n\n치료 완료 후, 종료하십시오."}));
    EXPECT_EQ(m_closed, 0);
    // All cleaned: the close button closes, and the worker ends with the window.
    m_alert->sendCommand(Alert::kCloseId);
    EXPECT_EQ(m_closed, 1);
    EXPECT_FALSE(m_alert->workerRunning());
    EXPECT_EQ(m_alert->GetSafeHwnd(), nullptr);
    EXPECT_EQ(m_requests,
              (std::vector<std::string>{"Virus.A|" + a, "Virus.B|" + b, "Virus.C|" + c}));
    // Closing removed the window but not yet the object, so it is deleted here before open() puts
    // a new alert in m_alert.
    delete m_alert.data();

    // A screenshot with two lines, one cleaned.
    open("Virus.A", a);
    detect("Trojan.Linux.Miner.Gen", "/home/user/다운로드/installer/setup-helper.sh");
    // Three requests are already recorded, so the one for Virus.A is the fourth. The file a.com
    // still exists, because the answers are only messages and nothing removes it.
    clean(4);
    answer(4, a);
    const QString shot = test::saveScreenshot(*m_alert, QStringLiteral("user_alert"));
    ASSERT_FALSE(shot.isEmpty());
    // What the user sees: the new detection's name in the list, drawn through the framework's
    // mapping (the Latin face first, so its dots are dots).
    const auto* list = m_alert->dlgItem<controls::CxSkinListCtrl>(Alert::kListId);
    ASSERT_NE(list, nullptr);
    bool listed = false;
    for (int row = 0; row < list->GetItemCount(); ++row)
        listed = listed || list->GetItemText(row, 0) == QStringLiteral("Trojan.Linux.Miner.Gen");
    EXPECT_TRUE(listed);
    // The family can be checked only where the font is installed; elsewhere Qt would report a
    // substitute.
    if (QFontDatabase::hasFamily(QStringLiteral("DejaVu Sans"))) {
        EXPECT_EQ(QFontInfo(list->font()).family(), QStringLiteral("DejaVu Sans"));
    }
    EXPECT_FALSE(QImage(shot).isNull());
}

// The worker has nothing to ask for when a file no longer exists, so it marks the row cleaned
// itself. Only kept.com reaches the owner, and it still needs its answer before the status line
// reports that all is done.
TEST_F(UserAlert, AFileGoneBeforeTheCleanIsMarkedWithoutARequest)
{
    const std::string kept = present("kept.com");
    open("Virus.A", missing("gone.com"));
    detect("Virus.B", kept);
    clean(1);
    EXPECT_EQ(m_requests, std::vector<std::string>{"Virus.B|" + kept});
    // clean(1) waits for the request about kept.com only, so the mark on row 0 gets a wait of its
    // own.
    ASSERT_TRUE(test::pumpUntil([&] { return states()[0] == kCleaned; }));
    answer(4, kept);
    EXPECT_EQ(m_alert->statusText(), kAllCleaned);

    // Every file gone: the clean still ends.
    open("Virus.C", missing("also-gone.com"));
    // The button is pressed directly because clean() waits for requests and none will come:
    // clean(1) would return at once on the request recorded earlier, and clean(2) would time out.
    m_alert->sendCommand(Alert::kCleanId);
    ASSERT_TRUE(test::pumpUntil([&] { return !m_alert->cleaning() && m_alert->cleaned() == 1; }));
    EXPECT_EQ(m_alert->statusText(), kAllCleaned);
    EXPECT_TRUE(showsClose());
    EXPECT_EQ(m_requests.size(), 1u);
}

// Runs one clean per answer. Statuses 0 and 4 mark the row cleaned; 6 and 7 end the clean with the
// row still infected; 3 leaves the clean running. The last case sends a 4 for a path that is not
// listed: it is accepted with 1 but changes nothing.
TEST_F(UserAlert, CleanAnswers)
{
    struct Case
    {
        std::int32_t status;
        bool listedPath;
        QString state;
        QString statusLine;
        bool cleaning;
    };
    for (const Case& item :
         {Case{0, true, kCleaned, kAllCleaned, false}, Case{4, true, kCleaned, kAllCleaned, false},
          Case{6, true, kInfected, kUncleaned, false}, Case{7, true, kInfected, kUncleaned, false},
          Case{3, true, kInfected, kCleaning, true}, Case{4, false, kInfected, kCleaning, true}}) {
        SCOPED_TRACE(item.status);
        // clean(1) counts from zero, so a request left from the previous case would satisfy it too
        // early.
        m_requests.clear();
        const std::string path = present("one.com");
        open("Virus.A", path);
        clean(1);
        EXPECT_EQ(answer(item.status, item.listedPath ? path : path + ".other"), 1);
        EXPECT_EQ(states(), std::vector<QString>{item.state});
        EXPECT_EQ(m_alert->statusText(), item.statusLine);
        EXPECT_EQ(m_alert->cleaning(), item.cleaning);
        EXPECT_EQ(showsClose(), item.state == kCleaned);
        if (item.statusLine == kUncleaned) {
            // A failed clean is tried again by the next press.
            clean(2);
            EXPECT_EQ(m_requests[1], m_requests[0]);
        }
        delete m_alert.data();
    }
}

TEST_F(UserAlert, RecordsOfTheWrongLengthAreRefused)
{
    const std::string path = present("a.com");
    open("Virus.A", path);
    const DetectionRecord detection = detectionRecord("Virus.B", present("b.com"));
    const ServiceResult result = answerRecord(4, path);
    const HWND window = m_alert->GetSafeHwnd();
    // A detection record is 1998 bytes long, so these are empty, one byte short and one byte long.
    // The length must match exactly.
    for (DWORD size : {0u, 1997u, 1999u})
        EXPECT_EQ(copyData(window, Alert::kDetectionCode, &detection, size), 0) << size;
    EXPECT_EQ(copyData(window, Alert::kDetectionCode, nullptr, 1998), 0);
    // 1998 is the right length for a detection but not for a clean result, so the length is
    // checked for each code separately.
    for (DWORD size : {0u, 1998u, 2011u})
        EXPECT_EQ(copyData(window, Alert::kCleanResultCode, &result, size), 0) << size;
    // The refused records left no trace: no row for Virus.B, and Virus.A is still infected
    // although the refused result carried status 4 and its path.
    EXPECT_EQ(m_alert->list()->GetItemCount(), 1);
    EXPECT_EQ(states(), std::vector<QString>{kInfected});
}

TEST_F(UserAlert, OwnCloseButtonAsksWhileFilesAreUncleaned)
{
    // The first two flags set the state before the press: neither leaves the file untouched,
    // cleaningNow leaves a request unanswered, and allCleaned answers it. The question depends on
    // that state, and the window closes on OK or when there is nothing to ask.
    struct Case
    {
        bool cleaningNow;
        bool allCleaned;
        bool answer;
        std::string question; // empty: closes without asking
        bool closes;
    };
    const std::string uncleaned = "현재 창을 닫으시겠습니까? / 치료되지 않은 바이러스가 있습니다.";
    const std::string busy = "현재 창을 닫으시겠습니까? / 바이러스 치료 중 입니다.";
    for (const Case& item :
         {Case{false, false, false, uncleaned, false}, Case{false, false, true, uncleaned, true},
          Case{true, false, false, busy, false}, Case{true, false, true, busy, true},
          Case{false, true, false, "", true}}) {
        SCOPED_TRACE(item.question + (item.answer ? " OK" : " Cancel"));
        m_requests.clear();
        m_boxes.clear();
        m_closed = 0;
        const std::string path = present("a.com");
        open("Virus.A", path);
        if (item.cleaningNow || item.allCleaned)
            clean(1);
        // Without this answer the clean begun above stays open, which is the state the busy
        // question needs.
        if (item.allCleaned)
            answer(4, path);
        m_answer = item.answer;
        m_alert->sendCommand(Alert::kOwnCloseId);
        EXPECT_EQ(m_boxes, item.question.empty() ? std::vector<std::string>{}
                                                 : std::vector<std::string>{item.question});
        EXPECT_EQ(m_closed, item.closes ? 1 : 0);
        if (item.closes) {
            // The worker has ended and the window is gone; Qt deletes the object later.
            EXPECT_FALSE(m_alert->workerRunning());
            EXPECT_EQ(m_alert->GetSafeHwnd(), nullptr);
        } else {
            EXPECT_TRUE(m_alert->workerRunning());
        }
        // Ends the alert in both outcomes: one that was refused is still open, and one that closed
        // is still waiting for Qt to delete it.
        delete m_alert.data();
    }
}

TEST_F(UserAlert, ClosingWhileTheWorkerSendsDoesNotHang)
{
    // The worker is in the middle of a pass, sending to the owner (a window of this thread),
    // when the alert closes: the close serves those sends while it waits for the worker.
    open("Virus.0", present("f0.com"));
    for (int i = 1; i < 20; ++i)
        detect("Virus." + std::to_string(i), present("f" + std::to_string(i) + ".com"));
    m_alert->sendCommand(Alert::kCleanId);
    // Waits for the first request only, so that the close normally finds the worker with most of
    // its 20 files still to send.
    ASSERT_TRUE(test::pumpUntil([&] { return !m_requests.empty(); }));
    m_alert->sendCommand(Alert::kOwnCloseId); // asks, and m_answer is OK
    EXPECT_EQ(m_closed, 1);
    EXPECT_FALSE(m_alert->workerRunning());
    // How many requests got through before the close depends on timing, so only the upper limit,
    // one per file, is checked.
    EXPECT_LE(m_requests.size(), 20u);
}

// --- The main window's routes ---

std::u16string uniqueName(const char* what)
{
    static int counter = 0;
    // The process id keeps test programs running side by side apart, and the counter does so for
    // successive calls in one process: the first fixture gets names ending in -1, -2 and -3.
    return text::fromUtf8(text::format("QzAlertTest %s %d-%d", what, getpid(), ++counter));
}

// Starts the application and its main window from a temporary program folder, with substitute
// modules whose calls go to a log file. The tests send records to the main window and read the log
// to see what it asked for.
class MainWindowAlert : public ::testing::Test
{
protected:
    void SetUp() override
    {
        loadSkin();
        for (const char* name : {"QzSvcRTc.so", "QzRTCfg.so"})
            std::filesystem::copy_file(std::string(QZ_SHELL_MODULES) + "/full/" + name,
                                       m_program.file(name));
        m_calls = m_program.root() + "/calls.log";
        setenv("QZ_FAKE_MODULE_LOG", m_calls.c_str(), 1);
        StartupEnvironment environment;
        environment.restoreEventName = uniqueName("restore");
        environment.instanceMutexName = uniqueName("instance");
        environment.windowClass = uniqueName("class");
        environment.startProgram = [](const std::string&, const std::vector<std::string>&) {
            return true;
        };
        environment.windowExists = [](const std::u16string&) { return false; };
        m_app = std::make_unique<CBrevanthorixFreeApp>(u"/HIDE", environment);
        ASSERT_TRUE(m_app->startUp());
        m_window = std::make_unique<CBrevanthorixFreeDlg>(*m_app);
        m_window->environment().isConnected = [] { return false; };
        m_window->environment().showNotice = [](const QString&, int) {};
        m_window->environment().gameRunning = [] { return gamemode::Answer{}; };
        ASSERT_TRUE(m_window->Create(nullptr, framework::CDialogBase::Kind::Popup));
        // Sends the start timer's message by hand, so the window finishes starting without the
        // test waiting for the timer; started() confirms it.
        m_window->send(WM_TIMER, CBrevanthorixFreeDlg::kStartWorkTimer);
        ASSERT_TRUE(m_window->started());
    }

    void TearDown() override
    {
        // The window was built with a reference to the application, so it must go first.
        m_window.reset();
        m_app.reset();
        unsetenv("QZ_FAKE_MODULE_LOG");
    }

    LRESULT toWindow(std::uintptr_t code, const void* data, DWORD size)
    {
        return copyData(m_window->GetSafeHwnd(), code, data, size);
    }

    // Collects the arguments of the CleanQuery lines in log order, each followed by a semicolon.
    // The marker with its space is 11 characters long: for "CleanQuery /x|V" at position 0 the
    // newline is at 15, and 15 - 0 - 11 gives the 4 characters "/x|V".
    std::string cleanQueries() const
    {
        std::string result;
        const std::string all = test::readFile(m_calls);
        for (std::size_t at = all.find("CleanQuery "); at != std::string::npos;
             at = all.find("CleanQuery ", at + 1))
            result += all.substr(at + 11, all.find('\n', at) - at - 11) + ";";
        return result;
    }

    test::TempProgramFolder m_program;
    std::string m_calls;
    std::unique_ptr<CBrevanthorixFreeApp> m_app;
    std::unique_ptr<CBrevanthorixFreeDlg> m_window;
};

TEST_F(MainWindowAlert, DetectionsOpenTheAlertAndAnswersReachIt)
{
    const std::string first = m_program.file("first.com"), second = m_program.file("second.com");
    test::writeFile(first, "x");
    test::writeFile(second, "x");
    const ServiceResult early = answerRecord(4, first);
    EXPECT_EQ(toWindow(8634, &early, sizeof early), 0); // no alert: ignored
    EXPECT_EQ(m_window->alertDialog(), nullptr);

    const DetectionRecord a = detectionRecord("Virus.A", first);
    const DetectionRecord b = detectionRecord("Virus.B", second);
    // One byte short: the record is refused before an alert is created, so a bad record cannot
    // open an empty one.
    EXPECT_EQ(toWindow(8624, &a, 1997), 0);
    EXPECT_EQ(m_window->alertDialog(), nullptr);
    EXPECT_EQ(toWindow(8624, &a, sizeof a), 1);
    CQzFree_UserAlertDlg* alert = m_window->alertDialog();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(toWindow(8624, &b, sizeof b), 1);
    // While an alert is open, a further detection becomes a row in it and does not open a second
    // window.
    EXPECT_EQ(m_window->alertDialog(), alert);
    ASSERT_EQ(alert->list()->GetItemCount(), 2);
    EXPECT_EQ(alert->list()->GetItemText(1, 2), QString::fromStdString(second));

    // The clean button reaches the client as (path, name); its answers come back as 8634.
    alert->sendCommand(CQzFree_UserAlertDlg::kCleanId);
    // Waiting for the second path is enough, since requests go out in row order and the first is
    // logged before it.
    ASSERT_TRUE(test::pumpUntil([&] { return cleanQueries().find(second) != std::string::npos; }));
    EXPECT_EQ(cleanQueries(), first + "|Virus.A;" + second + "|Virus.B;");
    for (const std::string& path : {first, second}) {
        const ServiceResult done = answerRecord(4, path);
        EXPECT_EQ(toWindow(8634, &done, sizeof done), 1);
    }
    EXPECT_EQ(alert->statusText(), kAllCleaned);

    // Closed: the next detection opens a new alert.
    QPointer<CQzFree_UserAlertDlg> closed(alert);
    alert->sendCommand(CQzFree_UserAlertDlg::kCloseId);
    EXPECT_EQ(m_window->alertDialog(), nullptr);
    EXPECT_EQ(toWindow(8634, &early, sizeof early), 0);
    EXPECT_EQ(toWindow(8624, &a, sizeof a), 1);
    ASSERT_NE(m_window->alertDialog(), nullptr);
    EXPECT_NE(m_window->alertDialog(), closed.data());
    // The new alert starts with only the detection that opened it; the two rows of the old one are
    // not carried over.
    EXPECT_EQ(m_window->alertDialog()->list()->GetItemCount(), 1);
}

} // namespace
} // namespace qz::app
