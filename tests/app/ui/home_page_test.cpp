/*
 * Places the home page and the page host in one plain widget and drives them by clicks, with a
 * fake shell and recording pages in place of the real ones. Shell and pages write to one shared
 * call log, so a test can compare the order of calls across them as well as the calls themselves.
 * The fixture empties that log once the windows are up, and tests empty it again before the step
 * they measure. Further tests sample pixels for the shield and the notice. The case without a
 * theme runs in a child process, because a loaded theme belongs to the whole process.
 */
#include "app/ui/shell/home_page.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/ui/shell/page_host.h"
#include "controls/skin_button.h"
#include "controls/skin_static.h"
#include "framework/theme_library.h"
#include "framework/resources.h"
#include "tests/app/ui/page_fakes.h"
#include "tests/framework/screenshot.h"
#include "tests/support/child_process.h"

namespace qz::app {
namespace {

using test::CallLog;
using Home = CBrevanthorixFreeMainDlg;
using Host = CBrevanthorixFreeSubDlg;
using controls::CxSkinButton;

// A control id with its rectangle in the coordinates of the page.
struct Place
{
    int id;
    QRect rect;
};

// Every control the user points at, with its place.
const std::array<Place, 13> kPlaces{{
    {1003, {4, 185, 245, 183}},
    {1010, {249, 185, 255, 112}},
    {1011, {504, 185, 172, 112}},
    {1012, {284, 368, 136, 101}},
    {1013, {148, 368, 136, 101}},
    {1014, {4, 368, 144, 101}},
    {1019, {420, 297, 256, 172}},
    {1049, {249, 297, 171, 71}},
    {1002, {460, 45, 188, 129}},
    {1008, {28, 6, 63, 19}},
    {1020, {105, 6, 63, 19}},
    {1016, {187, 6, 63, 19}},
    {1103, {49, 473, 580, 16}},
}};
// The nine buttons whose clickable outline comes from the skin description. The other four ids of
// kPlaces stay out of the outline checks.
constexpr std::array<int, 9> kShaped{1002, 1019, 1003, 1049, 1010, 1011, 1012, 1013, 1014};

// The home page and the page host side by side in one body, as the main window places them.
class HomePageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Installed before Create, so that a skin that can't be found raises no alert during the
        // tests. The previous handler is kept for TearDown, as the setting outlives the fixture.
        m_previousAlert = controls::setSkinAlert([](const QString&, const QString&) {});
        // Gives the fake shell its way to the host; the shell is built before the host, so it
        // can't get it in its constructor.
        m_shell.host = &m_host;
        // Must come before createPages(), or the host wouldn't build its pages through the
        // recording factory.
        m_host.setPageFactory(test::recordingFactory(m_log, m_made));
        ASSERT_TRUE(m_home.Create(&m_body, framework::CDialogBase::Kind::Child));
        ASSERT_TRUE(m_host.Create(&m_body, framework::CDialogBase::Kind::Child));
        ASSERT_TRUE(m_host.createPages());
        m_body.resize(Home::kWidth, Home::kHeight);
        m_home.ShowWindow(SW_SHOW);
        m_body.show();
        // Drops what creation and showing wrote, so a test may compare the log from empty without
        // clearing it first.
        m_log.clear();
    }
    void TearDown() override
    {
        // Both windows go while their parent is still alive, and the alert handler is put back
        // after them.
        m_home.DestroyWindow();
        m_host.DestroyWindow();
        controls::setSkinAlert(m_previousAlert);
    }
    // Clicks the middle of the control, because the corner of a shaped button lies outside its
    // outline and does nothing.
    void press(int id) { test::click(*m_home.GetDlgItem(id), centre(id)); }
    QPoint centre(int id) const { return m_home.GetDlgItem(id)->rect().center(); }
    test::RecordingScanPage& scan()
    {
        // The cast holds because the recording factory made the page; the result is dereferenced
        // unchecked, so call this only after SetUp.
        return *dynamic_cast<test::RecordingScanPage*>(m_host.scanPage());
    }

    // The order of these members matters. The shell takes the log and the dialogs take the shell
    // and the body, so each must come after what it uses. Destruction runs backwards, so the
    // dialogs go before m_body; a Qt parent that went first would try to delete its children,
    // which are members here and not heap objects.
    CallLog m_log;
    int m_made = 0;
    test::FakeShell m_shell{m_log};
    QWidget m_body;
    Home m_home{m_shell, &m_body};
    Host m_host{m_shell, &m_body};
    controls::AlertFunction m_previousAlert;
};

TEST_F(HomePageTest, ControlsSitInTheirPlacesWithAHandPointer)
{
    EXPECT_EQ(m_home.size(), QSize(681, 495));
    for (const Place& place : kPlaces) {
        QWidget* control = m_home.GetDlgItem(place.id);
        ASSERT_NE(control, nullptr) << place.id;
        EXPECT_EQ(control->geometry(), place.rect) << place.id;
        EXPECT_EQ(control->cursor().shape(), Qt::PointingHandCursor) << place.id;
    }
    for (const int id : kShaped)
        EXPECT_NE(m_home.dlgItem<CxSkinButton>(id), nullptr) << id;
    auto* notice = m_home.dlgItem<controls::CxSkinStatic>(Home::kNoticeId);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->textColor(), QColor(0xFF, 0x53, 0x57));
    EXPECT_TRUE(notice->font().bold());
    EXPECT_EQ(notice->font().pixelSize(), 12);
    // The text set through the page's own method must be readable through the control's id.
    m_home.setNoticeText(QStringLiteral("공지"));
    EXPECT_EQ(m_home.GetDlgItemText(Home::kNoticeId), QStringLiteral("공지"));
}

TEST_F(HomePageTest, TheSkinDescriptionShapesTheNineButtons)
{
    ASSERT_TRUE(m_home.hasSkinDescription()) << "Theme000.so is built into the program folder";
    for (const int id : kShaped) {
        auto* button = m_home.dlgItem<CxSkinButton>(id);
        EXPECT_FALSE(button->outlineRegion().isEmpty()) << id;
        // The corner is outside and the centre inside, so the outline is a real shape and not the
        // full rectangle.
        EXPECT_FALSE(button->outlineRegion().contains(QPoint(0, 0))) << id;
        EXPECT_TRUE(button->outlineRegion().contains(centre(id))) << id;
    }
    m_log.clear();
    // The same button is clicked twice: at its corner, where the log must stay empty, and at its
    // centre, which must reach the shell once.
    test::click(*m_home.GetDlgItem(Home::kUpdateId), {0, 0});
    EXPECT_EQ(m_log, CallLog{}) << "a click outside the shape";
    press(Home::kUpdateId);
    EXPECT_EQ(m_log, CallLog{"manualUpdate"});
}

TEST_F(HomePageTest, PageButtonsSelectTheirPageAndShowTheHost)
{
    // Button id and page number. Page 1, the scan page, has no pair here, as the quick scan leads
    // to it.
    const std::pair<int, int> cases[] = {{1003, 0}, {1010, 2}, {1011, 3},
                                         {1012, 4}, {1013, 5}, {1014, 6}};
    for (const auto& [id, page] : cases) {
        // Each round starts from the same page, and the log is cleared afterwards so that this
        // selection isn't counted.
        m_host.SelectPage(kPageLogs);
        m_log.clear();
        press(id);
        EXPECT_EQ(m_host.currentPage(), page) << id;
        // The order is part of the check: the page is selected first and the host shown after it,
        // so the user doesn't see the former page flash up.
        EXPECT_EQ(m_log, (CallLog{"selected(" + std::to_string(page) + ")", "showMainPage(1)"}))
            << id;
    }
}

TEST_F(HomePageTest, SmallButtonsAndTheUpdateReachTheShell)
{
    struct Case
    {
        int id;
        bool scanning;
        CallLog calls;
    };
    // The settings button is listed twice. With a scan running it must give just the balloon,
    // logged as title and text joined by "|", and must not open the settings.
    const Case cases[] = {
        {Home::kProductSiteId, false, {"openWebPage(ProductSite)"}},
        {Home::kSupportBoardId, false, {"openWebPage(SupportBoard)"}},
        {Home::kUpdateId, false, {"manualUpdate"}},
        {Home::kSettingsId, false, {"openSettings"}},
        {Home::kSettingsId,
         true,
         {"showBalloon(검사 진행 중 입니다.|검사 완료 후 진행해 주세요!)"}},
    };
    for (const Case& c : cases) {
        // Sets the flag of the recording page directly, so no scan has to be started.
        scan().running = c.scanning;
        m_log.clear();
        press(c.id);
        EXPECT_EQ(m_log, c.calls) << c.id << " " << c.scanning;
    }
    scan().running = false;
}

TEST_F(HomePageTest, TheRealTimeBoxCallsTheShellOnlyWhenClicked)
{
    // Setting the box from code must not reach the shell; otherwise showing the shell's state
    // would send it straight back as a new request.
    m_home.setRealTimeChecked(true);
    EXPECT_TRUE(m_home.isRealTimeChecked());
    EXPECT_EQ(m_log, CallLog{});
    // The box starts checked, so the first click turns it off and logs 0, and the second turns it
    // on and logs 1.
    press(Home::kRealTimeId);
    EXPECT_FALSE(m_home.isRealTimeChecked());
    press(Home::kRealTimeId);
    EXPECT_TRUE(m_home.isRealTimeChecked());
    EXPECT_EQ(m_log, (CallLog{"setRealTimeProtection(0)", "setRealTimeProtection(1)"}));
}

TEST_F(HomePageTest, QuickScanRunsTheStepsInOrderUnlessAScanRuns)
{
    // Starts from a page other than the scan targets, because the starting page decides the title
    // checked below.
    m_host.SelectPage(kPageOptimization);
    m_log.clear();
    press(Home::kQuickScanId);
    // The scan is marked as running before the page changes, and the targets and options are set
    // before RunScan, which must come last so that it starts with them in place.
    const CallLog expected{"PrepareScan",
                           "setScanRunning(1)",
                           "setAllFileTypes(0)",
                           "selected(1)",
                           "showMainPage(1)",
                           "setLocalEngine(0)",
                           "setTargetList(/usr/bin)",
                           "setFinished(0)",
                           "setUnneededInformation(0)",
                           "setMalwareAreas(000)",
                           "setFileTargets(1)",
                           "RunScan"};
    EXPECT_EQ(m_log, expected);
    EXPECT_EQ(m_host.currentPage(), kPageScan);
    EXPECT_EQ(m_host.titleImage(), 7011);

    // A second press must leave no line at all, not even PrepareScan, so a running scan keeps its
    // targets and options.
    m_log.clear();
    press(Home::kQuickScanId);
    EXPECT_EQ(m_log, CallLog{}) << "the first scan still runs";
}

TEST_F(HomePageTest, QuickScanFromTheTargetPageKeepsItsTitle)
{
    // From this page the title stays 7005, where the same press from the optimization page gives
    // 7011.
    m_host.SelectPage(kPageScanTargets);
    press(Home::kQuickScanId);
    EXPECT_EQ(m_host.titleImage(), 7005);
}

TEST_F(HomePageTest, NoticeLinkOpensOnlyOnlineWithALink)
{
    std::vector<QString> opened;
    // Takes the place of the real opener, so links are collected and no browser starts.
    m_home.setLinkOpener([&](const QString& link) { opened.push_back(link); });
    QWidget& notice = *m_home.GetDlgItem(Home::kNoticeId);
    // Three clicks: without a link, with a link but offline, and with both. The list is checked
    // for emptiness after the second, so the one entry at the end must come from the third.
    test::click(notice, {2, 2});
    m_home.setNoticeLink(QStringLiteral("https://example.invalid/a"));
    m_home.setOnline(false);
    test::click(notice, {2, 2});
    EXPECT_TRUE(opened.empty());
    m_home.setOnline(true);
    test::click(notice, {2, 2});
    EXPECT_EQ(opened, std::vector<QString>{QStringLiteral("https://example.invalid/a")});
}

// A pixel of the hero shield's body (off its mark), in page coordinates.
constexpr QPoint kShieldBody{50, 100};

QColor shieldPixel(Home& home)
{
    // grab() renders the widget with its children into a pixmap, so the pixel shows what is
    // painted and not just what shieldState() reports.
    return home.grab().toImage().pixelColor(kShieldBody);
}

TEST_F(HomePageTest, TheShieldShowsTheStateOfTheSwitch)
{
    ASSERT_TRUE(framework::loadThemeLibrary());
    // Guards the sample point: if the shield moves, the test stops here instead of comparing
    // pixels of something else.
    ASSERT_TRUE(Home::shieldPlace().contains(kShieldBody));
    struct Case
    {
        bool available, checked;
        Home::Shield shown;
    };
    // When protection isn't available the switch doesn't count, so the last two cases expect the
    // same state and, below, the same pixel.
    const Case cases[] = {{true, true, Home::Shield::On},
                          {true, false, Home::Shield::Off},
                          {false, false, Home::Shield::Unavailable},
                          {false, true, Home::Shield::Unavailable}};
    std::vector<QRgb> seen;
    for (const Case& c : cases) {
        m_home.setRealTimeAvailable(c.available);
        m_home.setRealTimeChecked(c.checked);
        EXPECT_EQ(m_home.shieldState(), c.shown);
        seen.push_back(shieldPixel(m_home).rgb());
    }
    // On is the blue shield; off and unavailable are greys of their own.
    const QColor on = QColor::fromRgb(seen[0]);
    // Channels run from 0 to 255. A lead of more than 80 for blue can't come from a grey, while
    // the off shield may lean a little to blue, by less than 40.
    EXPECT_GT(on.blue(), on.red() + 80);
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[1], seen[2]);
    EXPECT_EQ(seen[2], seen[3]);
    const QColor off = QColor::fromRgb(seen[1]);
    EXPECT_LT(off.blue() - off.red(), 40);
    // A click on the switch turns the shield with it.
    m_home.setRealTimeAvailable(true);
    // Undoes the last case, which left the shield unavailable; the press below then turns a
    // checked switch off.
    m_home.setRealTimeChecked(true);
    press(Home::kRealTimeId);
    EXPECT_EQ(m_home.shieldState(), Home::Shield::Off);
    // Compared with the off pixel taken earlier, so the click must repaint the shield as well as
    // change the state.
    EXPECT_EQ(shieldPixel(m_home).rgb(), seen[1]);
}

TEST_F(HomePageTest, Screenshot)
{
    ASSERT_TRUE(framework::loadThemeLibrary());
    m_home.setRealTimeChecked(true);
    m_home.setNoticeText(
        QStringLiteral("[공지] 브레반토릭스 프리 리눅스판을 이용해 주셔서 감사합니다."));
    const QString path = qz::test::saveScreenshot(m_home, QStringLiteral("home_page"));
    ASSERT_FALSE(path.isEmpty());
    // What the user sees: the blue shield of protection that is on, and the notice's text.
    const QImage shot(path);
    ASSERT_FALSE(shot.isNull());
    const QColor shield = shot.pixelColor(kShieldBody);
    EXPECT_GT(shield.blue(), shield.red() + 80);
    int red = 0;
    // bottom() and right() of a QRect are the last row and column inside it, hence <= in both
    // loops.
    for (int y = CNoticeLine::kPlace.top(); y <= CNoticeLine::kPlace.bottom(); ++y)
        for (int x = CNoticeLine::kPlace.left(); x <= CNoticeLine::kPlace.right(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            // The notice's colour is 255, 83, 87, which meets all three limits. The limits are
            // wide so that pixels blended at the edges of the letters count too.
            red += c.red() > 200 && c.green() < 150 && c.blue() < 150;
        }
    EXPECT_GT(red, 50) << "the notice is drawn in its red";
}

// A process without the skin library (never loaded, as when the file is missing): no description,
// plain rectangles, one alert per skinned button, and the buttons still work. Exit codes name
// the first check that failed.
QZ_TEST_CHILD(homeWithoutTheme)
{
    // Set before Home is built, because the description is asked about right after construction.
    setSkinDescriptionReader([](QzSkinDescription*) { return false; });
    // If a theme were already loaded in this process, the checks below would prove nothing.
    if (framework::hasResourceSource(framework::kThemeResources))
        return 1;
    int alerts = 0;
    // Counts instead of staying silent, as the number of alerts is itself checked after Create.
    controls::setSkinAlert([&](const QString&, const QString&) { ++alerts; });
    CallLog log;
    test::FakeShell shell(log);
    Home home(shell);
    if (home.hasSkinDescription())
        return 2;
    if (!home.Create(nullptr, framework::CDialogBase::Kind::Popup))
        return 3;
    // A skinned button added to or taken from the page changes this number.
    if (alerts != 12)
        return 4;
    // An empty outline means no shape was applied, so the whole rectangle takes clicks.
    for (const int id : kShaped)
        if (!home.dlgItem<CxSkinButton>(id)->outlineRegion().isEmpty())
            return 5;
    // With a skin this corner lies outside the button's shape; here the same click must work.
    test::click(*home.GetDlgItem(Home::kUpdateId), {0, 0});
    test::click(*home.GetDlgItem(Home::kRealTimeId), {1, 1});
    test::click(*home.GetDlgItem(Home::kQuickScanId), {1, 1});
    // The box starts unchecked, so its click logs 1. This shell was given no host, and the quick
    // scan click must pass without adding a line.
    if (log != CallLog{"manualUpdate", "setRealTimeProtection(1)"})
        return 6;
    home.DestroyWindow();
    return 0;
}

TEST(HomePage, WithoutTheSkinLibraryEverythingElseWorks)
{
    // Exit code 0 means that each check passed; another value is the number of the return that
    // ended the child.
    EXPECT_EQ(qz::test::spawnChild("homeWithoutTheme").waitExit(), 0);
}

} // namespace
} // namespace qz::app
