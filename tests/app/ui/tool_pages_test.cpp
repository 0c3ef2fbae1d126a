// The PC information, power-saving and scheduler pages on Qt's offscreen platform.
#include <QAbstractButton>
#include <fstream>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTimeEdit>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "app/ui/tools/economy_page.h"
#include "app/ui/tools/information_page.h"
#include "app/ui/tools/schedule_page.h"
#include "common/message_box.h"
#include "controls/skin_button.h"
#include "framework/theme_library.h"
#include "common/user_data.h"
#include "platform/idle.h"
#include "platform/text.h"
#include "tools/power/desktop_idle.h"
#include "records/log_database.h"
#include "records/statements.h"
#include "tests/framework/screenshot.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"

namespace qz::app {
namespace {

// The skin from the build's program folder, loaded before a test points the program folder
// elsewhere; a missing one is never asked about in a message box.
class SkinEnvironment : public ::testing::Environment
{
public:
    // Runs once before the first test. The silent alert is not taken back, so it holds for every
    // test in the program.
    void SetUp() override
    {
        (void)framework::loadThemeLibrary();
        controls::setSkinAlert([](const QString&, const QString&) {});
    }
};
// The static initializer registers the environment before RUN_ALL_TESTS starts. GoogleTest takes
// ownership and deletes it, so there is no delete here.
const auto* const g_skin = ::testing::AddGlobalTestEnvironment(new SkinEnvironment);

// Pumps dialog messages until the condition holds, for at most 1000 rounds of 10 ms, about ten
// seconds. The condition is tested before each round and once more at the end, so a late success
// still counts.
bool pumpUntil(const std::function<bool()>& condition)
{
    for (int i = 0; i < 1000; ++i) {
        if (condition())
            return true;
        framework::CDialogBase::PumpFor(10);
    }
    return condition();
}

TEST(InformationPage, FillsLabelsAndTreeFromThisMachine)
{
    CSub_Information page;
    ASSERT_TRUE(page.Create(nullptr, framework::CDialogBase::Kind::Popup));
    page.ShowWindow(SW_SHOW);
    // The page is not complete when Create() returns, so the labels and the tree may be read only
    // after filled() turns true.
    ASSERT_TRUE(pumpUntil([&] { return page.filled(); }));
    EXPECT_EQ(page.size(), QSize(410, 260));
    // Values differ between machines, so only the fixed parts around them are compared: the " : "
    // in front and the unit at the end.
    EXPECT_TRUE(page.GetDlgItemText(CSub_Information::kUserId).startsWith(QStringLiteral(" : ")));
    EXPECT_TRUE(page.GetDlgItemText(CSub_Information::kMemoryId).endsWith(QStringLiteral("MB")));
    EXPECT_FALSE(page.GetDlgItemText(CSub_Information::kEditionId).isEmpty());
    QTreeWidget* tree = page.tree();
    // The indexes up to 4 used below need all five branches, hence ASSERT.
    ASSERT_EQ(tree->topLevelItemCount(), 5);
    EXPECT_EQ(tree->topLevelItem(0)->text(0), QStringLiteral("[프 로 세 스]"));
    EXPECT_TRUE(tree->topLevelItem(0)->isExpanded());
    EXPECT_TRUE(tree->topLevelItem(1)->isExpanded());
    EXPECT_FALSE(tree->topLevelItem(2)->isExpanded());
    EXPECT_EQ(tree->topLevelItem(4)->childCount(), 6);
    EXPECT_TRUE(
        tree->topLevelItem(2)->child(0)->text(0).startsWith(QStringLiteral("디스크 드라이버 : ")));
    // The third branch starts collapsed, as checked above; it is opened so that the picture shows
    // its children.
    tree->topLevelItem(2)->setExpanded(true);
    EXPECT_FALSE(qz::test::saveScreenshot(page, QStringLiteral("pc_information")).isEmpty());
}

class EconomyPage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Keeps the text of each message box and answers 1 at once, so no test waits for a user.
        // The handler captures this, so TearDown has to remove it before the fixture is gone.
        msgbox::setHandler([this](std::u16string_view text, std::u16string_view, unsigned) {
            boxes.emplace_back(text);
            return 1;
        });
    }
    void TearDown() override { msgbox::setHandler({}); }

    // A watch that does not depend on the machine: its clock always gives the same value, its
    // monitor factory returns null, and its interval is 5 ms.
    std::unique_ptr<power::IdleWatch> fakeWatch()
    {
        return std::make_unique<power::IdleWatch>(
            [] {
                return power::IdleWatch::Clock{12, 0};
            },
            [] { return std::unique_ptr<idle::IdleMonitor>(); }, std::chrono::milliseconds(5));
    }

    qz::test::TempProgramFolder program;
    std::vector<std::u16string> boxes;
    // A full path into the build's folder, because the program folder of the test is a temporary
    // one.
    const std::string library = qz::test::builtProgramFolder() + "/QzFSysInfo.so";
};

TEST_F(EconomyPage, SettingsDrivesAndTheWatchSwitch)
{
    CSub_Economy page(nullptr, fakeWatch(), library);
    ASSERT_TRUE(page.Create(nullptr, framework::CDialogBase::Kind::Popup));
    page.ShowWindow(SW_SHOW);
    EXPECT_TRUE(boxes.empty());
    // Nothing has been written to the settings yet, so a value found here was stored by creating
    // the page.
    std::u16string enable;
    ASSERT_TRUE(
        settings::ReadRegistryText(HKEY_CLASSES_ROOT, power::kSettingsKey, u"Enable", enable));
    EXPECT_EQ(enable, u"FALSE"); // written when missing
    auto* minutes = page.dlgItem<QLineEdit>(CSub_Economy::kMinutesId);
    ASSERT_TRUE(minutes);
    EXPECT_EQ(minutes->text(), QStringLiteral("5"));
    auto* drives = page.dlgItem<QComboBox>(CSub_Economy::kDrivesId);
    // The number of drives depends on the machine and may be zero. The list is therefore compared
    // with the page's own records, and entry 0 is used only if it exists.
    EXPECT_EQ(static_cast<std::size_t>(drives->count()), page.records().size());
    if (drives->count() > 0) {
        EXPECT_EQ(drives->itemText(0), QString::fromUtf8(page.records()[0].model));
        page.selectDrive(0);
    }
    // Both sides are worked out at run time: the status line is empty exactly when the desktop's
    // idle monitor gives no reason for being unavailable. This holds with and without such a
    // monitor.
    EXPECT_EQ(page.statusText().isEmpty(),
              power::makeDesktopIdleMonitor()->unavailableReason().empty());

    // A negative step raises the value, so two calls take 5 to 7.
    page.spin(-1);
    page.spin(-1);
    EXPECT_EQ(minutes->text(), QStringLiteral("7"));
    page.setWatch(true);
    EXPECT_TRUE(page.watchOn());
    // The minutes are locked while the watch runs and released when it stops.
    EXPECT_FALSE(minutes->isEnabled());
    // Read from the settings and not from the page: switching the watch on stored both the flag
    // and the 7 minutes.
    const power::PowerSettings stored = power::readPowerSettings();
    EXPECT_EQ(stored.enable, std::u16string(u"TRUE"));
    EXPECT_EQ(stored.waitMinutes, 7);
    EXPECT_FALSE(qz::test::saveScreenshot(page, QStringLiteral("power_saving")).isEmpty());
    page.setWatch(false);
    EXPECT_FALSE(page.watchOn());
    EXPECT_TRUE(minutes->isEnabled());
    EXPECT_EQ(power::readPowerSettings().enable, std::u16string(u"FALSE"));

    minutes->setText(QStringLiteral("0"));
    page.setWatch(true); // refused: the previous value comes back and the watch stays off
    EXPECT_FALSE(page.watchOn());
    EXPECT_EQ(minutes->text(), QStringLiteral("7"));
    // Ten steps down from 7 would end at -3; the value stops at the lower limit of 1.
    for (int i = 0; i < 10; ++i)
        page.spin(1);
    EXPECT_EQ(minutes->text(), QStringLiteral("1"));
}

TEST_F(EconomyPage, EnabledAtStartStartsTheWatch)
{
    // The settings have to be in place before Create(), which reads them and starts the watch by
    // itself.
    ASSERT_TRUE(power::writeEnable(true));
    ASSERT_TRUE(power::writeWaitTime(12));
    CSub_Economy page(nullptr, fakeWatch(), library);
    ASSERT_TRUE(page.Create(nullptr, framework::CDialogBase::Kind::Popup));
    EXPECT_TRUE(page.watchOn());
    EXPECT_EQ(page.dlgItem<QLineEdit>(CSub_Economy::kMinutesId)->text(), QStringLiteral("12"));
    EXPECT_FALSE(page.dlgItem<QLineEdit>(CSub_Economy::kMinutesId)->isEnabled());
}

TEST_F(EconomyPage, ALibraryWithoutTheExportsSaysWhichAndTheRestWorks)
{
    // This library exists but lacks the expected functions. The one message names the symbol that
    // was not found, and the page is created all the same with no drive records.
    CSub_Economy page(nullptr, fakeWatch(), qz::test::builtProgramFolder() + "/QzExcept.so");
    ASSERT_TRUE(page.Create(nullptr, framework::CDialogBase::Kind::Popup));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], u"로드 오류 - QzSysInfoInit");
    EXPECT_TRUE(page.records().empty());
    // Opened in the same test on purpose: the box count must stay at 1, which separates a missing
    // file from a file without the exports.
    CSub_Economy missing(nullptr, fakeWatch(), "/nonexistent/QzFSysInfo.so");
    ASSERT_TRUE(missing.Create(nullptr, framework::CDialogBase::Kind::Popup));
    EXPECT_EQ(boxes.size(), 1u); // a missing library shows nothing
    // The watch does not need the drive library, so it can be switched on even here.
    missing.setWatch(true);
    EXPECT_TRUE(missing.watchOn());
}

// The clock the logs and the page read.
records::LocalTime g_now{2026, 3, 7, 9, 5, 0};
// Returns the same moment on each call, so both schedules get the same creation time and the due
// check does not depend on the real clock.
records::LocalTime fixedNow()
{
    return g_now;
}

// A main window that does nothing but remember balloons. scanPage() returns null and no scan is
// ever reported as running.
class RecordingShell : public MainWindowServices
{
public:
    void showMainPage(int) override {}
    ScanPageOperations* scanPage() override { return nullptr; }
    bool isScanRunning() override { return false; }
    void manualUpdate() override {}
    void setRealTimeProtection(bool) override {}
    void openSettings() override {}
    void openWebPage(WebPage) override {}
    void openLink(const QString&) override {}
    void showBalloon(const QString& text, const QString& title) override
    {
        // Stored as "title|text", the reverse of the parameter order.
        balloons.push_back(title + QStringLiteral("|") + text);
    }
    void showMainWindow() override {}
    std::vector<QString> balloons;
};

// Counts the requests and reports success, so a due shutdown is seen without stopping the machine.
class RecordingPowerOff : public scheduler::PowerOffCall
{
public:
    bool powerOff(std::string&) override
    {
        ++calls;
        return true;
    }
    int calls = 0;
};

// Runs the page against an empty schedule database, a fixed clock and replaced system calls. No
// test opens a file chooser, starts a program or powers off.
class SchedulePage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        records::setLocalClock(fixedNow);
        file = userdata::scheduleFile();
        records::CQzLogDatabase db;
        // If the database cannot be created, this ends SetUp and GoogleTest skips the test body.
        // It is closed again before a page opens the same file.
        ASSERT_TRUE(db.create(file, records::kAdminUser, records::databasePassword(),
                              records::kTableName, records::TableKind::Schedule));
        db.close();
        system.scheduleFile = file;
        system.gameRunning = [](std::u16string&) { return false; };
        system.openPath = [this](const std::u16string& path) {
            opened.push_back(path);
            return true;
        };
        system.powerOff = powerOff;
        // The choosers answer at once with a fixed path instead of opening a dialog.
        system.chooseProgram = [] { return std::optional<std::u16string>(u"/usr/bin/true"); };
        system.chooseFolders = [] { return std::optional<std::u16string>(u"/srv,"); };
    }
    // The clock setting is global, so it is put back for the tests that follow.
    void TearDown() override { records::setLocalClock(nullptr); }

    qz::test::TempProgramFolder program;
    std::string file;
    RecordingShell shell;
    // Shared with system, so the test can still read the counter after the page has used the
    // object.
    std::shared_ptr<RecordingPowerOff> powerOff = std::make_shared<RecordingPowerOff>();
    std::vector<std::u16string> opened;
    CSub_Schedule::System system;
};

TEST_F(SchedulePage, AddLoadCheckAndDelete)
{
    auto page = std::make_unique<CSub_Schedule>(nullptr, &shell, system);
    ASSERT_TRUE(page->Create(nullptr, framework::CDialogBase::Kind::Popup));
    page->ShowWindow(SW_SHOW);
    auto* name = page->dlgItem<QLineEdit>(CSub_Schedule::kNameId);
    EXPECT_EQ(name->text(), QStringLiteral("이름을 설정해 주세요"));
    EXPECT_EQ(page->GetDlgItemText(CSub_Schedule::kTargetLabelId), QStringLiteral("기본 검사"));
    EXPECT_TRUE(page->dlgItem<QWidget>(CSub_Schedule::kDayListId)->isHidden());

    // A program started every month on the 7th at 09:05.
    page->dlgItem<QAbstractButton>(CSub_Schedule::kProgramId)->click();
    page->dlgItem<QAbstractButton>(CSub_Schedule::kMonthlyId)->click();
    // The day list is hidden at first and appears for the monthly choice with days 1 to 31.
    EXPECT_FALSE(page->dlgItem<QWidget>(CSub_Schedule::kDayListId)->isHidden());
    EXPECT_EQ(page->dlgItem<QComboBox>(CSub_Schedule::kDayListId)->count(), 31);
    // The index counts from zero, so 6 is the 7th, the day of the fixed clock.
    page->dlgItem<QComboBox>(CSub_Schedule::kDayListId)->setCurrentIndex(6);
    page->dlgItem<QTimeEdit>(CSub_Schedule::kTimeId)->setTime(QTime(9, 5));
    // An apostrophe ends a SQL string unless it is escaped, so this name shows that such text can
    // be stored.
    name->setText(QStringLiteral("it's a tool"));
    page->chooseTarget();
    EXPECT_EQ(page->GetDlgItemText(CSub_Schedule::kTargetLabelId), QStringLiteral("/usr/bin/true"));
    page->addSchedule();
    // And a shutdown every Saturday at 09:05, added later in the same second.
    page->dlgItem<QAbstractButton>(CSub_Schedule::kShutdownId)->click();
    // A shutdown has no target, so there is nothing to choose.
    EXPECT_TRUE(page->dlgItem<QWidget>(CSub_Schedule::kTargetButtonId)->isHidden());
    page->dlgItem<QAbstractButton>(CSub_Schedule::kWeeklyId)->click();
    page->dlgItem<QComboBox>(CSub_Schedule::kDayListId)->setCurrentText(QStringLiteral("토요일"));
    page->addSchedule();

    QTreeWidget* list = page->list();
    // New rows go to the top: row 0 is the shutdown and row 1 the program added before it.
    ASSERT_EQ(list->topLevelItemCount(), 2);
    EXPECT_EQ(list->topLevelItem(1)->text(1), QStringLiteral("it's a tool"));
    EXPECT_EQ(list->topLevelItem(1)->text(2), QStringLiteral("실행"));
    // A row just added says "매달", while the same row loaded from the file says "매월"; both texts
    // are checked on purpose.
    EXPECT_EQ(list->topLevelItem(1)->text(3), QStringLiteral("매달[07일]"));
    EXPECT_EQ(list->topLevelItem(1)->text(4), QStringLiteral("09:05:00"));
    EXPECT_EQ(list->topLevelItem(1)->text(5), QStringLiteral("/usr/bin/true"));
    EXPECT_EQ(list->topLevelItem(1)->text(6), QStringLiteral("[2026/03/07 09:05:00]"));
    EXPECT_EQ(list->topLevelItem(0)->text(5), QStringLiteral("시스템 종료"));
    EXPECT_EQ(list->topLevelItem(0)->checkState(0), Qt::Checked);
    ASSERT_EQ(page->memoryList().size(), 2u);
    EXPECT_FALSE(qz::test::saveScreenshot(*page, QStringLiteral("scheduler")).isEmpty());

    // 2026-03-07 09:05 is a Saturday and the 7th: the first entry of the time acts, once.
    page->checkSchedules();
    // The second check falls in the same minute and must not act again, so opened holds one path.
    page->checkSchedules();
    EXPECT_EQ(opened, std::vector<std::u16string>{u"/usr/bin/true"});
    // The shutdown is due at this time too, but only one entry acts, so the power-off call is not
    // reached.
    EXPECT_EQ(powerOff->calls, 0);
    ASSERT_FALSE(shell.balloons.empty());
    EXPECT_EQ(shell.balloons.back(), QStringLiteral("스케줄 실행|/usr/bin/true"));

    // Loaded again: newest first, "매월" for the monthly row.
    page.reset();
    page = std::make_unique<CSub_Schedule>(nullptr, &shell, system);
    ASSERT_TRUE(page->Create(nullptr, framework::CDialogBase::Kind::Popup));
    // The former list belonged to the destroyed page, so the pointer has to be fetched again.
    list = page->list();
    ASSERT_EQ(list->topLevelItemCount(), 2);
    EXPECT_EQ(list->topLevelItem(1)->text(3), QStringLiteral("매월[07일]"));
    EXPECT_EQ(list->topLevelItem(0)->text(3), QStringLiteral("매주[토요일]"));
    EXPECT_EQ(list->topLevelItem(0)->text(5), QString()); // a loaded shutdown's target

    // Everything is checked after loading: deleting removes every schedule.
    page->deleteSchedules();
    EXPECT_EQ(list->topLevelItemCount(), 0);
    EXPECT_TRUE(page->memoryList().empty());
    // A separate store reads the file, which proves that the rows were deleted there and not only
    // in the page.
    scheduler::ScheduleStore store(file);
    EXPECT_TRUE(store.loadList()->empty());
}

TEST_F(SchedulePage, ADamagedFileLeavesTheListEmptyAndAddSaysSo)
{
    std::vector<std::u16string> boxes;
    // The handler refers to the local boxes, so it is removed at the end of the test, before boxes
    // goes out of scope.
    msgbox::setHandler([&](std::u16string_view text, std::u16string_view, unsigned) {
        boxes.emplace_back(text);
        return 1;
    });
    {
        // The unnamed stream is closed at the end of the statement, so the text is on disk when
        // the page opens the file.
        std::ofstream(file, std::ios::trunc) << "garbage";
    }
    CSub_Schedule page(nullptr, &shell, system);
    ASSERT_TRUE(page.Create(nullptr, framework::CDialogBase::Kind::Popup));
    EXPECT_EQ(page.list()->topLevelItemCount(), 0);
    page.addSchedule();
    EXPECT_EQ(page.list()->topLevelItemCount(), 0); // not shown as stored
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find(u"예약을 저장하지 못했습니다."), std::u16string::npos);
    // With no entries loaded, the check has to pass without starting anything.
    page.checkSchedules();
    EXPECT_TRUE(opened.empty());
    msgbox::setHandler({});
}

} // namespace
} // namespace qz::app
