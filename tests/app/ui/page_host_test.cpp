/*
 * Tests the page host by pressing its buttons or calling SelectPage, then checking the current
 * page, the visible pages, the title image and the calls made to the shell and pages. Most tests
 * call createRecording(), which swaps in pages that write into the same m_log as the fake shell,
 * so one list shows the order of calls across both. Others use the real pages to check templates,
 * sizes and key handling. The page factory has to be set before the pages are made, and a scan is
 * faked by setting running on the recording scan page.
 */
#include "app/ui/shell/page_host.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>

#include "app/ui/shell/function_pages.h"
#include "controls/skin_button.h"
#include "framework/resources.h"
#include "framework/theme_library.h"
#include "tests/app/ui/page_fakes.h"
#include "tests/framework/pump.h"
#include "tests/framework/screenshot.h"

namespace qz::app {
namespace {

using test::CallLog;
using Host = CBrevanthorixFreeSubDlg;

// Fixture with one host and one fake shell that refer to each other. SetUp creates no window, so
// each test can choose its factory first and also check how the host behaves before Create.
class PageHostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        (void)framework::loadThemeLibrary();
        // Puts in an alert handler that does nothing, so a skin problem can't stop the test with a
        // message. The call returns the handler it replaces, which TearDown puts back.
        m_previousAlert = controls::setSkinAlert([](const QString&, const QString&) {});
        // The host needs the shell in its constructor, so the way back is set afterwards. Without
        // it the fake shell finds no scan page and reports that no scan runs.
        m_shell.host = &m_host;
    }
    void TearDown() override
    {
        // The window goes first, while the silent alert handler is still in place.
        m_host.DestroyWindow();
        controls::setSkinAlert(m_previousAlert);
    }

    // The host as a window of its own with recording pages, created and on page 0.
    void createRecording()
    {
        m_host.setPageFactory(test::recordingFactory(m_log, m_made));
        ASSERT_TRUE(m_host.Create(nullptr, framework::CDialogBase::Kind::Popup));
        // Makes the pages directly instead of waiting for the host's timer.
        ASSERT_TRUE(m_host.createPages());
        m_host.ShowWindow(SW_SHOW);
        // Drops what was logged while the pages were made, so each test starts with an empty list.
        m_log.clear();
    }
    test::RecordingScanPage& scan()
    {
        // Casts from the operations interface across to the recording class. It needs
        // createRecording() first: with no pages or with the real ones the cast gives null, and
        // this would dereference it.
        return *dynamic_cast<test::RecordingScanPage*>(m_host.scanPage());
    }
    test::RecordingPage& recording(int index)
    {
        return *dynamic_cast<test::RecordingPage*>(m_host.page(index));
    }
    void press(int id) { test::click(*m_host.GetDlgItem(id), {5, 5}); }
    std::vector<int> visiblePages() const
    {
        std::vector<int> visible;
        // Asks whether a page would be visible if the host were shown, so the result also holds
        // for tests that never show the host. It needs all pages to exist.
        for (int index = 0; index < kPageCount; ++index)
            if (m_host.page(index)->isVisibleTo(&m_host))
                visible.push_back(index);
        return visible;
    }

    // The order of these members matters: the shell keeps a reference to the log and the host one
    // to the shell, so each must be built after, and destroyed before, what it uses.
    CallLog m_log;
    int m_made = 0;
    test::FakeShell m_shell{m_log};
    Host m_host{m_shell};
    controls::AlertFunction m_previousAlert;
};

TEST_F(PageHostTest, TheTimerCreatesTheDefaultPagesOnceWithTheirTemplatesAndSizes)
{
    EXPECT_FALSE(m_host.createPages()) << "no window yet";
    EXPECT_EQ(m_host.scanPage(), nullptr);
    ASSERT_TRUE(m_host.Create(nullptr, framework::CDialogBase::Kind::Popup));
    EXPECT_FALSE(m_host.pagesCreated());
    // Nobody calls createPages() after Create here; the pages appear once the event loop runs and
    // the host's timer fires.
    ASSERT_TRUE(qz::test::pumpUntil([&] { return m_host.pagesCreated(); }));

    // Template numbers by page index; they do not rise with the index, for example page 2 uses 136
    // and page 3 uses 130.
    const int templates[kPageCount] = {140, 141, 136, 130, 137, 138, 139, 174, 171};
    std::vector<framework::CDialogBase*> first;
    for (int index = 0; index < kPageCount; ++index) {
        framework::CDialogBase* page = m_host.page(index);
        ASSERT_NE(page, nullptr) << index;
        EXPECT_EQ(page->templateId(), templates[index]) << index;
        EXPECT_EQ(page->geometry(), QRect(26, 181, 410, 260)) << index;
        EXPECT_EQ(page->parentWidget(), &m_host) << index;
        EXPECT_NE(page->GetSafeHwnd(), nullptr) << index;
        first.push_back(page);
    }
    EXPECT_EQ(m_host.currentPage(), kPageScanTargets);
    EXPECT_EQ(m_host.titleImage(), 7005);
    EXPECT_EQ(visiblePages(), std::vector<int>{0});
    EXPECT_NE(dynamic_cast<CSub_Scan_Real*>(m_host.scanPage()), nullptr);

    // With the pages already there the call still reports success, and the pointers must be the
    // same ones as before.
    EXPECT_TRUE(m_host.createPages());
    for (int index = 0; index < kPageCount; ++index)
        EXPECT_EQ(m_host.page(index), first[static_cast<std::size_t>(index)]) << "made once";
    // One past the end and -1 both give null, so an index out of range is answered and not read
    // from the list.
    EXPECT_EQ(m_host.page(kPageCount), nullptr);
    EXPECT_EQ(m_host.page(-1), nullptr);
}

TEST_F(PageHostTest, TheFactoryRunsOncePerPageInIndexOrder)
{
    std::vector<int> order;
    m_host.setPageFactory([&](int index, QWidget* parent) {
        order.push_back(index);
        return makeFunctionPage(index, parent);
    });
    ASSERT_TRUE(m_host.Create(nullptr, framework::CDialogBase::Kind::Popup));
    ASSERT_TRUE(m_host.createPages());
    // The second call must not reach the factory, or the list would hold eighteen entries instead
    // of nine.
    ASSERT_TRUE(m_host.createPages());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(PageHostTest, AFailingPageLeavesNoHalfList)
{
    m_host.setPageFactory([&](int index, QWidget* parent) {
        // Pages 0 to 3 are made before index 4 fails. Page 0 must be gone afterwards, which shows
        // that the finished ones are dropped too.
        return index == 4 ? nullptr : makeFunctionPage(index, parent);
    });
    ASSERT_TRUE(m_host.Create(nullptr, framework::CDialogBase::Kind::Popup));
    EXPECT_FALSE(m_host.createPages());
    EXPECT_FALSE(m_host.pagesCreated());
    EXPECT_EQ(m_host.page(0), nullptr);
    // Without pages the selection is ignored, and the current page stays at its starting value 0.
    m_host.SelectPage(2);
    EXPECT_EQ(m_host.currentPage(), 0);
}

TEST_F(PageHostTest, ArrowsFollowTheNavigationTable)
{
    createRecording();
    // The tables are not mirror images. Forward from 0 goes to 2 and skips the scan page 1,
    // forward from 7 wraps to 0, and backward from 0 goes to 8.
    const int forward[kPageCount] = {2, 2, 3, 4, 5, 6, 7, 0, 0};
    const int backward[kPageCount] = {8, 0, 0, 2, 3, 4, 5, 6, 7};
    for (int from = 0; from < kPageCount; ++from) {
        m_host.SelectPage(from);
        press(Host::kForwardId);
        EXPECT_EQ(m_host.currentPage(), forward[from]) << "forward from " << from;
        // Selects the start page again, since the forward press has just moved away from it.
        m_host.SelectPage(from);
        press(Host::kBackwardId);
        EXPECT_EQ(m_host.currentPage(), backward[from]) << "backward from " << from;
        EXPECT_EQ(visiblePages(), std::vector<int>{m_host.currentPage()});
    }
}

TEST_F(PageHostTest, ForwardCyclesThroughTheFunctionsAndOnlyBackwardReachesTheLogs)
{
    createRecording();
    std::vector<int> visited;
    // Seven presses make one full round from page 0 back to page 0, so the backward press below
    // starts from there and lands on the logs.
    for (int i = 0; i < 7; ++i) {
        press(Host::kForwardId);
        visited.push_back(m_host.currentPage());
    }
    EXPECT_EQ(visited, (std::vector<int>{2, 3, 4, 5, 6, 7, 0}));
    for (int from = 0; from < kPageCount; ++from)
        EXPECT_NE(Host::forwardOf(from), kPageLogs) << from;
    press(Host::kBackwardId);
    EXPECT_EQ(m_host.currentPage(), kPageLogs);
}

TEST_F(PageHostTest, TitleImageFollowsThePageAndTheScanKeepsTheTargetTitle)
{
    createRecording();
    struct Case
    {
        int from;
        int to;
        int title;
    };
    // The title of page 1 depends on where the user came from: 7005 after page 0, but 7011 after
    // page 2 or 8. The {1, 1} case begins on page 1 as the case before left it, with title 7011,
    // so keep the order of these two.
    const Case cases[] = {
        {0, 1, 7005}, {2, 1, 7011}, {8, 1, 7011}, {1, 1, 7011}, {1, 0, 7005}, {0, 2, 7006},
        {0, 3, 7007}, {0, 4, 7000}, {0, 5, 7012}, {0, 6, 7008}, {0, 7, 7010}, {0, 8, 7009},
    };
    for (const Case& c : cases) {
        m_host.SelectPage(c.from);
        m_host.SelectPage(c.to);
        EXPECT_EQ(m_host.titleImage(), c.title) << c.from << " -> " << c.to;
    }
}

TEST_F(PageHostTest, ScanBusyRefusesHomeEverywhereAndTheArrowsOnTheScanPage)
{
    createRecording();
    struct Case
    {
        int page;
        int button;
        bool refused;
    };
    std::vector<Case> cases;
    // Home is refused on all nine pages, but the arrows only on the scan page. The last two cases
    // show that elsewhere the arrows still work during a scan.
    for (int page = 0; page < kPageCount; ++page)
        cases.push_back({page, Host::kHomeId, true});
    cases.push_back({kPageScan, Host::kForwardId, true});
    cases.push_back({kPageScan, Host::kBackwardId, true});
    cases.push_back({kPageScanTargets, Host::kForwardId, false});
    cases.push_back({kPageLogs, Host::kBackwardId, false});
    for (const Case& c : cases) {
        // The page is chosen while no scan runs, so that the button press alone meets the busy
        // state; clearing the log then removes the entry for that selection.
        scan().running = false;
        m_host.SelectPage(c.page);
        scan().running = true;
        m_log.clear();
        // The refusal is a modal box, so the press would not return until someone answers it;
        // boxesDuring answers it with OK and keeps its texts.
        const std::vector<test::SeenBox> boxes = test::boxesDuring([&] { press(c.button); });
        const std::string where = std::to_string(c.page) + "/" + std::to_string(c.button);
        if (c.refused) {
            ASSERT_EQ(boxes.size(), 1u) << where;
            EXPECT_EQ(boxes[0].mode, CQzFree_PopupMsg::kModeOk);
            EXPECT_EQ(boxes[0].firstLine, QStringLiteral("현재 검사 작업이 진행 중입니다."));
            EXPECT_EQ(boxes[0].secondLine,
                      QStringLiteral("검사 중지 후 화면 이동하시기 바랍니다."));
            EXPECT_EQ(m_host.currentPage(), c.page) << where;
            // An empty log proves that the refusal comes before any effect: no engine unload and
            // no request for the main page.
            EXPECT_EQ(m_log, CallLog{}) << where;
        } else {
            EXPECT_TRUE(boxes.empty()) << where;
            EXPECT_NE(m_host.currentPage(), c.page) << where;
        }
    }
    scan().running = false;
}

TEST_F(PageHostTest, LeavingTheScanPageIdleUnloadsTheEnginesFirst)
{
    createRecording();
    struct Case
    {
        int button;
        CallLog calls;
        int page;
    };
    // The fake's loaded flag is false here, so the buttons ask for the unload without checking it.
    // It comes before the page change, and Home leaves the host itself on the scan page.
    const Case cases[] = {
        {Host::kHomeId, {"UnloadEngines", "showMainPage(0)"}, kPageScan},
        {Host::kForwardId, {"UnloadEngines", "selected(2)"}, kPagePowerSaving},
        {Host::kBackwardId, {"UnloadEngines", "selected(0)"}, kPageScanTargets},
    };
    for (const Case& c : cases) {
        m_host.SelectPage(kPageScan);
        m_log.clear();
        EXPECT_TRUE(test::boxesDuring([&] { press(c.button); }).empty());
        EXPECT_EQ(m_log, c.calls) << c.button;
        EXPECT_EQ(m_host.currentPage(), c.page) << c.button;
    }
    m_host.SelectPage(kPageStartup);
    m_log.clear();
    press(Host::kHomeId);
    EXPECT_EQ(m_log, CallLog{"showMainPage(0)"}) << "no unload away from the scan page";
}

TEST_F(PageHostTest, HidingTheScanPageUnloadsLoadedEnginesOnly)
{
    createRecording();
    for (const bool loaded : {true, false}) {
        m_host.SelectPage(kPageScan);
        // Set in each round, because UnloadEngines on the fake clears the flag.
        scan().loaded = loaded;
        m_log.clear();
        m_host.SelectPage(kPageOptimization);
        // With SelectPage the new page is told first and the unload follows when the scan page is
        // hidden, the reverse of the order the buttons give. With nothing loaded there is no
        // unload call at all.
        EXPECT_EQ(m_log,
                  loaded ? (CallLog{"selected(3)", "UnloadEngines"}) : CallLog{"selected(3)"})
            << loaded;
    }
}

TEST_F(PageHostTest, AFailedDataUpdateStopsTheHiding)
{
    createRecording();
    for (int index = 0; index < kPageCount; ++index) {
        // Shows all pages by hand, so that the ones still visible afterwards tell how far the
        // hiding got.
        m_host.page(index)->ShowWindow(SW_SHOW);
        recording(index).updates = 0;
    }
    recording(3).updateFails = true;
    m_host.SelectPage(kPageInformation);
    // Pages 0 to 2 are hidden in index order, then page 3 fails its data exchange and the loop
    // ends. Pages 3 and 4 therefore stay visible beside the chosen page 5.
    EXPECT_EQ(visiblePages(), (std::vector<int>{3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(recording(4).updates, 0) << "pages after the failure are not asked";
    EXPECT_EQ(recording(5).updates, 0) << "the chosen page is not asked";

    recording(3).updateFails = false;
    // With the exchange working again, the same selection hides the rest and leaves only page 5.
    m_host.SelectPage(kPageInformation);
    EXPECT_EQ(visiblePages(), std::vector<int>{5});
}

TEST_F(PageHostTest, TheRestorePageHearsWhenItIsSelected)
{
    createRecording();
    m_host.SelectPage(kPageRestore);
    m_host.SelectPage(kPageLogs);
    m_host.SelectPage(kPageRestore);
    EXPECT_EQ(m_log, (CallLog{"selected(7)", "selected(8)", "selected(7)"}));
}

TEST_F(PageHostTest, SmallButtonsReachTheShell)
{
    createRecording();
    struct Case
    {
        int button;
        bool scanning;
        CallLog calls;
    };
    // The fake shell writes the text first and the title after the bar.
    const std::string balloon = "showBalloon(검사 진행 중 입니다.|검사 완료 후 진행해 주세요!)";
    const Case cases[] = {
        {Host::kProductSiteId, false, {"openWebPage(ProductSite)"}},
        {Host::kSupportBoardId, false, {"openWebPage(SupportBoard)"}},
        {Host::kSettingsId, false, {"openSettings"}},
        {Host::kSettingsId, true, {balloon}},
        {Host::kSpareId, false, {}},
    };
    for (const Case& c : cases) {
        // The fake shell looks up the scan page through the host, so this flag decides what its
        // isScanRunning() answers. Only the settings button is tried both ways: during a scan it
        // gives a balloon instead of the settings.
        scan().running = c.scanning;
        m_log.clear();
        press(c.button);
        EXPECT_EQ(m_log, c.calls) << c.button;
    }
    scan().running = false;
}

TEST_F(PageHostTest, OfflinePictureAndNoticeLink)
{
    createRecording();
    std::vector<QString> opened;
    m_host.setLinkOpener([&](const QString& link) { opened.push_back(link); });
    QWidget* picture = m_host.GetDlgItem(Host::kOfflinePictureId);
    QWidget* notice = m_host.GetDlgItem(Host::kNoticeId);
    EXPECT_FALSE(picture->isVisibleTo(&m_host));

    m_host.setNoticeLink(QStringLiteral("https://example.invalid/notice"));
    // The link is set before going offline, so the click below is stopped by the offline state and
    // not by a missing link.
    m_host.setOnline(false);
    EXPECT_TRUE(picture->isVisibleTo(&m_host));
    test::click(*notice, {3, 3});
    EXPECT_TRUE(opened.empty()) << "offline";

    m_host.setOnline(true);
    EXPECT_FALSE(picture->isVisibleTo(&m_host));
    test::click(*notice, {3, 3});
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QStringLiteral("https://example.invalid/notice"));

    // Clearing the link while online tests the other condition by itself: the count stays at 1.
    m_host.setNoticeLink({});
    test::click(*notice, {3, 3});
    EXPECT_EQ(opened.size(), 1u) << "no link";
}

// The pages built without a host, with the skin the program would have.
class FunctionPages : public ::testing::Test
{
protected:
    void SetUp() override
    {
        (void)framework::loadThemeLibrary();
        m_previousAlert = controls::setSkinAlert([](const QString&, const QString&) {});
    }
    void TearDown() override { controls::setSkinAlert(m_previousAlert); }

private:
    controls::AlertFunction m_previousAlert;
};

// A scan page whose window was never made binds nothing: the operations keep what the callers
// set and a scan ends at once.
TEST_F(FunctionPages, UnopenedScanPageKeepsItsSettingsAndHasNoEngine)
{
    CSub_Scan_Real page;
    // Switched on by hand so that RunScan below has a running state to end; otherwise the later
    // check would pass without it.
    page.setScanRunning(true);
    EXPECT_TRUE(page.isScanRunning());
    page.setTargetList(u"/usr/bin,/opt");
    // The middle value differs from the other two, so a mix-up of cookies with registry or files
    // would be noticed.
    page.setMalwareAreas(true, false, true);
    page.setFileTargets(true);
    EXPECT_FALSE(page.InitEngines());
    EXPECT_FALSE(page.enginesLoaded());
    page.RunScan();
    EXPECT_FALSE(page.isScanRunning()) << "a scan that cannot run is over";
    EXPECT_EQ(page.targetList(), u"/usr/bin,/opt");
    EXPECT_TRUE(page.malwareRegistry());
    EXPECT_FALSE(page.malwareCookies());
    EXPECT_TRUE(page.malwareFiles());
    EXPECT_TRUE(page.fileTargets());
}

TEST_F(FunctionPages, PagesSwallowThePageKeysAndTheOptionPageSizesItself)
{
    for (int index = 0; index < kPageCount; ++index) {
        std::unique_ptr<framework::CDialogBase> page = makeFunctionPage(index, nullptr);
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->size(), QSize(410, 260)) << index;
        // True means the page has used up the message, so Return and Escape go no further; a
        // letter key gives false and takes the normal way.
        EXPECT_TRUE(page->PreTranslateMessage({nullptr, WM_KEYDOWN, VK_RETURN, 0})) << index;
        EXPECT_TRUE(page->PreTranslateMessage({nullptr, WM_KEYDOWN, VK_ESCAPE, 0})) << index;
        EXPECT_FALSE(page->PreTranslateMessage({nullptr, WM_KEYDOWN, 'A', 0})) << index;
    }
    EXPECT_EQ(makeFunctionPage(kPageCount, nullptr), nullptr);
    CSub_Option option;
    // The size is there before any window is created, as the null handle below shows.
    EXPECT_EQ(option.size(), QSize(558, 567));
    EXPECT_EQ(option.GetSafeHwnd(), nullptr);
}

TEST_F(PageHostTest, Screenshot)
{
    // No factory is set, so the picture shows the real pages.
    ASSERT_TRUE(m_host.Create(nullptr, framework::CDialogBase::Kind::Popup));
    ASSERT_TRUE(m_host.createPages());
    m_host.setNoticeText(
        QStringLiteral("[공지] 브레반토릭스 프리 리눅스판을 이용해 주셔서 감사합니다."));
    m_host.setOnline(false);
    m_host.ShowWindow(SW_SHOW);
    const QString path = qz::test::saveScreenshot(m_host, QStringLiteral("page_host"));
    ASSERT_FALSE(path.isEmpty());
    // What the user sees: "previous" (1049, its face 5039) on the left, "next" (1050, 5038)
    // on the right, each drawn with its own face.
    const QImage shot = QImage(path).convertToFormat(QImage::Format_RGB32);
    const QRect left = m_host.GetDlgItem(Host::kBackwardId)->geometry();
    const QRect right = m_host.GetDlgItem(Host::kForwardId)->geometry();
    EXPECT_EQ(left, QRect(88, 37, 112, 98));
    EXPECT_EQ(right, QRect(475, 37, 112, 98));
    // The faces can be compared only when the theme's resources are present; the positions above
    // are checked in either case.
    if (framework::hasResourceSource(framework::kThemeResources)) {
        // Both sides are in the same pixel format because comparing images also takes the format
        // and size into account. Swapped faces would fail here even though the button positions
        // are right.
        EXPECT_EQ(shot.copy(left),
                  framework::loadBitmap(5039).toImage().convertToFormat(QImage::Format_RGB32));
        EXPECT_EQ(shot.copy(right),
                  framework::loadBitmap(5038).toImage().convertToFormat(QImage::Format_RGB32));
    }
}

} // namespace
} // namespace qz::app
