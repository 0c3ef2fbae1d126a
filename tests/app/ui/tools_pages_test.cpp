// The privacy optimization and startup-programs pages over fixture homes, on the offscreen
// platform, with screenshots of both.

#include <QCheckBox>
#include <QPainter>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "app/ui/tools/msconfig_page.h"
#include "app/ui/tools/optimization_page.h"
#include "controls/skin_button.h"
#include "controls/skin_list.h"
#include "controls/skin_progress.h"
#include "framework/theme_library.h"
#include "platform/text.h"
#include "records/statements.h"
#include "records/write_log.h"
#include "tests/framework/screenshot.h"
#include "tests/tools/tools_fixture.h"

namespace qz::app {
namespace {

using namespace qz::test;

// Loads the theme and silences the skin alert for one test. The replaced alert function is kept
// and restored in the destructor.
struct SkinLoaded
{
    SkinLoaded()
    {
        (void)framework::loadThemeLibrary();
        m_previous = controls::setSkinAlert([](const QString&, const QString&) {});
    }
    ~SkinLoaded() { controls::setSkinAlert(m_previous); }
    controls::AlertFunction m_previous;
};

// The tools log's rows, oldest first, as "name|contents".
std::vector<std::u16string> toolsLog(const FixtureHome& h)
{
    records::CQzLogDatabase db;
    std::vector<std::u16string> out;
    const std::string path =
        records::logFilePath(records::logFolderOf(h.program().programFolder()), records::kLogUtil);
    // A log that cannot be opened reads as an empty list, and so does a query that gives no rows
    // object.
    if (!db.open(path))
        return out;
    auto rows = records::selectAllLogs(db);
    // The rows come newest first; inserting each at the front turns them round. An entry has three
    // parts, with LOG_TYPE in front of name and contents, as in "2|시작프로그램 정리|...".
    for (; rows && !rows->atEnd(); rows->moveNext())
        out.insert(out.begin(), rows->field(u"LOG_TYPE") + u"|" + rows->field(u"LOG_NAME") + u"|" +
                                    rows->field(u"LOG_Contents"));
    return out;
}

// What both page fixtures share. The skin comes first, so it is loaded before the fixture home is
// set up. As a base class it also outlives the members of the derived fixtures, such as the page.
struct PageWorld
{
    PageWorld()
    {
        // The pages write to these databases, so they must exist before a page runs.
        records::CreateLogDatabases(records::logFolderOf(h.program().programFolder()),
                                    h.program().programFolder());
    }
    SkinLoaded skin;
    FixtureHome h;
};

class OptimizationPageTest : public ::testing::Test, public PageWorld
{
protected:
    void SetUp() override
    {
        h.makeFirefox();
        h.makeChromium();
        // The file has exactly 2048 bytes, a number that comes back in the log line of the
        // temporary files item.
        put(h.root() + "/tmp/old-download.part", std::string(2048, 'p'));
        // Must come before any click or run: it points the page at the fixture home instead of the
        // user's own files.
        page.setPlaces(h.places());
        ASSERT_TRUE(page.Create(nullptr, framework::CDialogBase::Kind::Popup));
        page.show();
    }

    // Pumps messages until the run ends, for at most 2000 rounds of 5 ms, about ten seconds. It
    // does not report a timeout itself; the checks after it do.
    void finishRun()
    {
        for (int i = 0; i < 2000 && page.isBusy(); ++i)
            framework::CDialogBase::PumpFor(5);
    }

    CSub_Optimization page;
};

TEST_F(OptimizationPageTest, StartsWithAFullBarAndUntickedBoxesInTheirPlaces)
{
    auto* bar = page.dlgItem<controls::CxSkinProgressCtrl>(CSub_Optimization::kProgressId);
    EXPECT_EQ(bar->GetPos(), 100);
    EXPECT_EQ(bar->geometry(), QRect(5, 17, 400, 13));
    const QRect places[] = {{15, 67, 155, 16}, {170, 67, 110, 16}, {311, 199, 90, 16}};
    // Paired with places by index: 1052 belongs to the first rectangle, 1064 to the last.
    const int ids[] = {1052, 1053, 1064};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(page.itemBox(ids[i])->geometry(), places[i]);
        EXPECT_FALSE(page.itemBox(ids[i])->isChecked());
    }
    EXPECT_EQ(page.itemBox(1053)->text(), QStringLiteral("임시 인터넷  파일"));
    EXPECT_EQ(page.GetDlgItemText(CSub_Optimization::kStartId), QStringLiteral("최적화 시작"));
    EXPECT_EQ(page.GetDlgItemText(CSub_Optimization::kSelectAllId), QStringLiteral("모두 선택"));
    EXPECT_FALSE(
        qz::test::saveScreenshot(page, QStringLiteral("optimization_page_before")).isEmpty());
}

TEST_F(OptimizationPageTest, NoBoxTickedRunsThroughEveryTargetAndDeletesNothing)
{
    // Counted before the run, so the comparison does not rely on how many cookies the fixture
    // creates.
    const auto cookies =
        sqlNumber(h.firefoxProfile() + "/cookies.sqlite", "SELECT COUNT(*) FROM moz_cookies");
    page.OnStart();
    EXPECT_TRUE(page.isBusy());
    // The bar walks through all targets even with no box ticked, and ends at this same value.
    EXPECT_EQ(page.progressTarget(), 104);
    EXPECT_EQ(page.GetDlgItemText(CSub_Optimization::kStatusId),
              QStringLiteral("Windows 최적화 중입니다."));
    page.OnStart(); // while busy: nothing
    finishRun();
    EXPECT_FALSE(page.isBusy());
    EXPECT_EQ(page.progressPosition(), 104);
    EXPECT_EQ(page.GetDlgItemText(CSub_Optimization::kStatusId),
              QStringLiteral("최적화 완료 했습니다."));
    EXPECT_EQ(sqlNumber(h.firefoxProfile() + "/cookies.sqlite", "SELECT COUNT(*) FROM moz_cookies"),
              cookies);
    EXPECT_TRUE(fs::exists(h.root() + "/tmp/old-download.part"));
    // Unticked items leave no log line, not even one that says nothing was deleted.
    EXPECT_TRUE(toolsLog(h).empty());
}

TEST_F(OptimizationPageTest, PreviewThenRunRemovesWhatThePreviewSaidAndLogsEachItem)
{
    // Each click computes the preview of its item at once. The four cookies and the one temporary
    // file make the total of 5 in the text.
    page.itemBox(1054)->click();
    page.itemBox(1060)->click();
    ASSERT_EQ(page.previews().size(), 2u);
    EXPECT_EQ(page.previews().at(1054).tally.count, 4u);
    EXPECT_EQ(page.previews().at(1060).tally.count, 1u);
    const QString preview = page.GetDlgItemText(CSub_Optimization::kPreviewId);
    EXPECT_TRUE(preview.startsWith(QStringLiteral("지울 항목: 5개 항목, ")))
        << preview.toStdString();
    EXPECT_FALSE(
        qz::test::saveScreenshot(page, QStringLiteral("optimization_page_preview")).isEmpty());
    // Nothing was deleted by the preview.
    EXPECT_EQ(sqlNumber(h.firefoxProfile() + "/cookies.sqlite", "SELECT COUNT(*) FROM moz_cookies"),
              3);

    // During the run (the steps pump Qt events): a step's status and a bar on its way.
    QString seen;
    QTimer watch;
    // A timer of 0 ms fires whenever the event loop turns, which happens inside the run because
    // its steps pump events. Only the first status seen while busy is kept, so the picture is
    // taken once.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const QString status = page.GetDlgItemText(CSub_Optimization::kStatusId);
        if (seen.isEmpty() && !status.isEmpty() && page.isBusy()) {
            seen = status;
            (void)qz::test::saveScreenshot(page, QStringLiteral("optimization_page_during"));
        }
    });
    watch.start(0);
    page.OnStart();
    // A reference, so the tally of 1060 can be read further down, after finishRun(), without
    // fetching the result again.
    const auto& run = page.lastRun();
    ASSERT_EQ(run.size(), 2u);
    EXPECT_EQ(run.at(1054).tally.count, 4u);
    // 1054 comes first in the run, so the first status seen has to be the one about cookies.
    EXPECT_EQ(seen, QStringLiteral("인터넷 쿠키 파일 정리중입니다."));
    finishRun();
    EXPECT_EQ(run.at(1060).tally.count, 1u);
    EXPECT_EQ(sqlNumber(h.firefoxProfile() + "/cookies.sqlite", "SELECT COUNT(*) FROM moz_cookies"),
              0);
    EXPECT_FALSE(fs::exists(h.root() + "/tmp/old-download.part"));
    EXPECT_TRUE(page.GetDlgItemText(CSub_Optimization::kPreviewId)
                    .startsWith(QStringLiteral("지운 항목: 5개 항목")));
    const auto log = toolsLog(h);
    ASSERT_EQ(log.size(), 2u);
    // rfind with position 0 tests for a prefix. The byte count after it is left open, while the
    // next line compares its 2048 bytes exactly.
    EXPECT_EQ(log[0].rfind(u"2|개인정보 최적화|인터넷 쿠키: 4개 항목, ", 0), 0u)
        << text::toUtf8(log[0]);
    EXPECT_EQ(log[1], u"2|개인정보 최적화|사용자/윈도우 임시 파일: 1개 항목, 2048 바이트 삭제");
}

TEST_F(OptimizationPageTest, ARunningBrowserIsNamedInTheStatus)
{
    // Firefox marks a profile in use with a symbolic link named lock whose target ends in a
    // process id. The test's own id is used, since that process is certain to be running.
    fs::create_symlink("127.0.1.1:+" + std::to_string(getpid()), h.firefoxProfile() + "/lock");
    page.itemBox(1054)->click();
    EXPECT_NE(page.GetDlgItemText(CSub_Optimization::kPreviewId)
                  .indexOf(QStringLiteral("사용 중이라 건너뜀")),
              -1);
    page.OnStart();
    finishRun();
    // The three cookies are still there, because a profile in use is skipped as a whole. The item
    // is logged even so, and names the profile.
    EXPECT_EQ(sqlNumber(h.firefoxProfile() + "/cookies.sqlite", "SELECT COUNT(*) FROM moz_cookies"),
              3);
    const auto log = toolsLog(h);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(u"Firefox 프로필 abc.default 사용 중이라 건너뜀"), std::u16string::npos);
    EXPECT_FALSE(
        qz::test::saveScreenshot(page, QStringLiteral("optimization_page_after")).isEmpty());
}

TEST_F(OptimizationPageTest, SelectAllTicksEveryBoxAndNeverUnticks)
{
    page.OnSelectAll();
    // The second call shows that the command sets the ticks and does not toggle them.
    page.OnSelectAll();
    for (const auto& item : tools::privacy::kItems)
        EXPECT_TRUE(page.itemBox(item.id)->isChecked()) << item.id;
    EXPECT_EQ(page.previews().size(), 13u);
}

// ---- startup programs ----

class MsconfigPageTest : public ::testing::Test, public PageWorld
{
protected:
    // Builds four startup entries: two for the whole machine, one of the user and one systemd
    // unit. The environment variables direct the search to the fixture folders and must be set
    // before a page is opened.
    void SetUp() override
    {
        setenv("XDG_CONFIG_DIRS", (h.root() + "/xdg").c_str(), 1);
        setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
        setenv("QZ_SYSTEMD_USER_DIRS", (h.root() + "/sd-user").c_str(), 1);
        put(h.root() + "/xdg/autostart/org.example.Tray.desktop",
            "[Desktop Entry]\nType=Application\nName=Tray\nExec=/usr/bin/example-tray --hidden\n");
        put(h.root() + "/xdg/autostart/org.example.Sync.desktop",
            "[Desktop Entry]\nType=Application\nName=Sync\nExec=/usr/bin/example-sync\n");
        put(h.at(".config/autostart/notes.desktop"),
            "[Desktop Entry]\nType=Application\nName=Notes\nExec=/home/u/bin/notes --tray\n");
        put(h.root() + "/units/backup.service", "[Service]\nExecStart=/usr/bin/backup-agent\n");
        fs::create_directories(h.root() + "/sd-user/default.target.wants");
        // systemd enables a unit through a link in the target's wants folder, so this link makes
        // backup.service count as a startup entry.
        fs::create_symlink(h.root() + "/units/backup.service",
                           h.root() + "/sd-user/default.target.wants/backup.service");
    }

    // The environment belongs to the whole process, so the values must not reach other tests.
    void TearDown() override
    {
        for (const char* name : {"XDG_CONFIG_DIRS", "XDG_CURRENT_DESKTOP", "QZ_SYSTEMD_USER_DIRS"})
            unsetenv(name);
    }

    std::unique_ptr<CSub_Msconfig> open()
    {
        auto page = std::make_unique<CSub_Msconfig>();
        EXPECT_TRUE(page->Create(nullptr, framework::CDialogBase::Kind::Popup));
        page->show();
        return page;
    }

    // The texts of one column in the order shown, so a single comparison covers both contents and
    // sorting.
    static QStringList column(CSub_Msconfig& page, int column)
    {
        QStringList out;
        for (int i = 0; i < page.list()->GetItemCount(); ++i)
            out << page.list()->GetItemText(i, column);
        return out;
    }
};

TEST_F(MsconfigPageTest, ControlsColumnsTooltipsAndTheRunTab)
{
    auto page = open();
    auto* list = page->list();
    EXPECT_EQ(list->geometry(), QRect(1, 55, 408, 204));
    EXPECT_EQ(list->GetColumnHeading(1), QStringLiteral("이  름"));
    EXPECT_EQ(list->GetColumnHeading(2), QStringLiteral("데이터"));
    EXPECT_EQ(list->GetColumnHeading(3), QStringLiteral("위  치"));
    EXPECT_EQ(list->GetColumnWidth(0), 25);
    EXPECT_EQ(list->GetColumnWidth(3), 68);
    EXPECT_EQ(page->GetDlgItem(CSub_Msconfig::kRunTabId)->toolTip(),
              QStringLiteral("시작 프로그램 항목 입니다."));
    EXPECT_EQ(
        page->GetDlgItem(CSub_Msconfig::kSecondId)->toolTip(),
        QStringLiteral("시작 프로그램에서 제외 되어 더 이상 윈도우 시작 시 작동 못하도록 합니다."));
    EXPECT_FALSE(page->GetDlgItem(CSub_Msconfig::kFixId)->isVisible());
    // Grouped by origin: the machine's entries, then the user's, then the units. Within the first
    // group Sync stands before Tray.
    EXPECT_EQ(column(*page, 1), (QStringList{"org.example.Sync.desktop", "org.example.Tray.desktop",
                                             "notes.desktop", "backup.service"}));
    EXPECT_EQ(
        column(*page, 3).front(),
        QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"));
    EXPECT_EQ(column(*page, 3).back(), QStringLiteral("systemd --user (default.target)"));
    // The unit row has no check box.
    EXPECT_FALSE(list->topLevelItem(3)->flags() & Qt::ItemIsUserCheckable);
    // A row without a check box cannot be selected. No command moves the unit, so it stays in the
    // Run list throughout these tests.
    EXPECT_FALSE(page->checkRow(QStringLiteral("backup.service")));
    EXPECT_FALSE(qz::test::saveScreenshot(*page, QStringLiteral("msconfig_page_run")).isEmpty());
}

TEST_F(MsconfigPageTest, ExcludeRestoreSaveAndDeleteWithTheirLogLines)
{
    auto page = open();
    ASSERT_TRUE(page->checkRow(QStringLiteral("notes.desktop")));
    ASSERT_TRUE(page->checkRow(QStringLiteral("org.example.Tray.desktop")));
    page->OnSecond(); // exclude
    // Both checked rows are gone from the list, and the next line shows that the user's desktop
    // file has left the autostart folder as well.
    EXPECT_EQ(column(*page, 1), (QStringList{"org.example.Sync.desktop", "backup.service"}));
    EXPECT_FALSE(fs::exists(h.at(".config/autostart/notes.desktop")));
    ASSERT_TRUE(page->checkRow(QStringLiteral("org.example.Sync.desktop")));
    // Saving copies: the row stays in the Run list and keeps its check mark, which is why the
    // exclusion on the next line needs no new checkRow().
    page->OnFirst();  // save
    page->OnSecond(); // Sync is still checked: it goes too

    page->SelectTab(tools::startup::kTabSaved);
    EXPECT_TRUE(page->GetDlgItem(CSub_Msconfig::kFixId)->isVisible());
    // The two command buttons depend on the tab. This one saves on the Run tab, restores on the
    // excluded tab and is hidden here.
    EXPECT_FALSE(page->GetDlgItem(CSub_Msconfig::kFirstId)->isVisible());
    EXPECT_EQ(column(*page, 1), QStringList{"org.example.Sync.desktop"});
    EXPECT_FALSE(qz::test::saveScreenshot(*page, QStringLiteral("msconfig_page_saved")).isEmpty());

    page->SelectTab(tools::startup::kTabExcluded);
    EXPECT_EQ(page->GetDlgItem(CSub_Msconfig::kFirstId)->toolTip(),
              QStringLiteral("제외 되었던 항목을 다시 시작 프로그램으로 복원합니다."));
    // Within the machine's group the order is that of exclusion and not of the alphabet: Tray was
    // moved first, Sync later. The user's entry follows even though it left together with Tray.
    EXPECT_EQ(column(*page, 1), (QStringList{"org.example.Tray.desktop", "org.example.Sync.desktop",
                                             "notes.desktop"}));
    EXPECT_EQ(
        column(*page, 3).back(),
        QStringLiteral(
            "HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunFile\\Exclusion"));
    EXPECT_FALSE(
        qz::test::saveScreenshot(*page, QStringLiteral("msconfig_page_excluded")).isEmpty());
    ASSERT_TRUE(page->checkRow(QStringLiteral("notes.desktop")));
    page->OnFirst(); // restore
    // Restoring brings the desktop file back to the place it was taken from.
    EXPECT_TRUE(fs::exists(h.at(".config/autostart/notes.desktop")));
    ASSERT_TRUE(page->checkRow(QStringLiteral("org.example.Tray.desktop")));
    page->OnSecond(); // delete for good
    EXPECT_EQ(column(*page, 1), QStringList{"org.example.Sync.desktop"});

    const auto log = toolsLog(h);
    // One line per command and not per entry: the first exclusion moved two programs and still
    // wrote a single line.
    EXPECT_EQ(log, (std::vector<std::u16string>{
                       u"2|시작프로그램 정리|Run 항목 제외 항목으로 이동",
                       u"2|시작프로그램 정리|RUN 항목 저장 항목으로 복사",
                       u"2|시작프로그램 정리|Run 항목 제외 항목으로 이동",
                       u"2|시작프로그램 정리|제외된 항목 Run 항목으로 다시 적용",
                       u"2|시작프로그램 정리|제외 항목 완전 삭제",
                   }));
}

TEST_F(MsconfigPageTest, ACommandWithNothingCheckedStillLogsOnce)
{
    auto page = open();
    page->OnSecond();
    // With nothing checked all four rows stay, although the command is logged as if it had moved
    // something.
    EXPECT_EQ(page->list()->GetItemCount(), 4);
    EXPECT_EQ(toolsLog(h),
              std::vector<std::u16string>{u"2|시작프로그램 정리|Run 항목 제외 항목으로 이동"});
}

TEST_F(MsconfigPageTest, FixingActsAtStartAndAtTheEnd)
{
    {
        auto page = open();
        ASSERT_TRUE(page->checkRow(QStringLiteral("notes.desktop")));
        page->OnFirst(); // save notes
        page->SelectTab(tools::startup::kTabSaved);
        auto* fix = page->dlgItem<QCheckBox>(CSub_Msconfig::kFixId);
        fix->click();
        EXPECT_TRUE(page->fixing());
        // The click stores the setting at once, before the page is closed.
        EXPECT_EQ(settings::readText(settings::settingsFilePath(), settings::keys::AutoClean, u""),
                  u"TRUE");
        // Closing the window applies the fixing, so the folders are already in order when the next
        // page opens.
        page->DestroyWindow(); // fixing at the end
    }
    // Run holds exactly the saved entry; the rest is excluded.
    auto page = open();
    // The new page takes the fixing state from the settings, since it is a different object.
    EXPECT_TRUE(page->fixing());
    // notes.desktop was the only saved entry, so Sync and Tray are gone. The unit remains because
    // fixing does not touch units.
    EXPECT_EQ(column(*page, 1), (QStringList{"notes.desktop", "backup.service"}));
    EXPECT_TRUE(fs::exists(h.at(".config/autostart/notes.desktop")));
    page->SelectTab(tools::startup::kTabExcluded);
    EXPECT_EQ(page->list()->GetItemCount(), 3);
    // Turning it off is written at once, and the end of the page then keeps it off.
    page->SelectTab(tools::startup::kTabSaved);
    page->dlgItem<QCheckBox>(CSub_Msconfig::kFixId)->click();
    // A page that is closed with fixing off must not write TRUE again, which the last check
    // confirms.
    page->DestroyWindow();
    EXPECT_EQ(settings::readText(settings::settingsFilePath(), settings::keys::AutoClean, u""),
              u"FALSE");
}

} // namespace
} // namespace qz::app
