// The game list dialog: layout, rows from the game file newest name first, bad files, OK.
#include "app/ui/shell/game_mode_list.h"

#include <string>

#include <gtest/gtest.h>

#include <QImage>

#include <QApplication>
#include <QFileInfo>
#include <QHeaderView>
#include <QTest>
#include <QTimer>

#include "controls/skin_button.h"
#include "controls/skin_list.h"
#include "records/log_database.h"
#include "tests/framework/screenshot.h"
#include "tests/support/temp_folder.h"

namespace qz::app {
namespace {

using Dialog = CQzFree_GameModeList;

// The process name is stored in the file but has no column in the dialog, which shows name, genre
// and company.
struct Row
{
    std::u16string name, process, genre, company;
};

// A game file at path with these rows, in this order.
void makeGameFile(const std::string& path, const std::vector<Row>& rows)
{
    // An ASSERT here leaves just this helper: the failure is recorded, but the calling test
    // carries on.
    records::CQzLogDatabase db;
    ASSERT_TRUE(db.create(path, records::kAdminUser, records::databasePassword(),
                          records::kTableName, records::TableKind::Games));
    // create() lays down the file and its table; the rows then go in through a separate open().
    ASSERT_TRUE(db.open(path));
    for (const Row& row : rows)
        ASSERT_TRUE(db.execute("INSERT INTO QzFree (GAME_NAME, GAME_PRONAME, GAME_GENRE, "
                               "GAME_COMPANY) VALUES (?, ?, ?, ?)",
                               {row.name, row.process, row.genre, row.company}));
    // Closed before the dialog is made, so the rows are read from a finished file.
    db.close();
}

// The insertion order is neither ascending nor descending by name, and its reverse isn't either,
// so the expected order can come only from a sort.
const std::vector<Row> kRows = {
    {u"리니지", u"lineage.exe", u"RPG", u"엔씨"},
    {u"카트라이더", u"kart.exe", u"레이싱", u"넥슨"},
    {u"던전", u"dungeon.exe", u"액션", u"네오플"},
};

TEST(GameModeList, LayoutAndRowsNewestNameFirst)
{
    test::TempFolder folder;
    const std::string file = folder.path() + "/GameMode.sdl";
    makeGameFile(file, kRows);
    Dialog dialog(nullptr, file);
    ASSERT_TRUE(dialog.Create(nullptr, framework::CDialogBase::Kind::Popup));
    EXPECT_EQ(dialog.size(), QSize(280, 335));

    controls::CxSkinListCtrl* list = dialog.list();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->geometry(), QRect(20, 78, 240, 216));
    EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(list->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(list->GetBkColor(), QColor(Qt::white));
    EXPECT_EQ(list->GetTextColor(), QColor(Qt::black));
    // The widths add up to 90 + 65 + 85 = 240, the width of the list, so the columns fill it
    // exactly.
    const struct
    {
        const char16_t* heading;
        int width;
    } columns[] = {{u"게임 명", 90}, {u"게임 장르", 65}, {u"게임 회사명", 85}};
    ASSERT_EQ(list->GetColumnCount(), 3);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(list->GetColumnHeading(c), QString::fromUtf16(columns[c].heading));
        EXPECT_EQ(list->GetColumnWidth(c), columns[c].width);
    }

    // Descending by name: 카트라이더, 리니지, 던전.
    const int order[] = {1, 0, 2};
    // Asserted, not just expected, because the loop reads three rows. Row 0 must show kRows[1],
    // row 1 kRows[0] and row 2 kRows[2].
    ASSERT_EQ(list->GetItemCount(), 3);
    for (int r = 0; r < 3; ++r) {
        const Row& row = kRows[static_cast<std::size_t>(order[r])];
        EXPECT_EQ(list->GetItemText(r, 0), QString::fromStdU16String(row.name));
        EXPECT_EQ(list->GetItemText(r, 1), QString::fromStdU16String(row.genre));
        EXPECT_EQ(list->GetItemText(r, 2), QString::fromStdU16String(row.company));
    }

    auto* ok = dialog.dlgItem<controls::CxSkinBtn>(IDOK);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->geometry(), QRect(100, 300, 80, 26));
}

// Three bad inputs: no file, 4096 bytes that are no database, and a file of length zero. In each
// case Create must still succeed and the three columns must be there; only the rows are missing.
TEST(GameModeList, MissingOrDamagedFileGivesAnEmptyList)
{
    test::TempFolder folder;
    const std::string damaged = folder.path() + "/damaged.sdl";
    ASSERT_TRUE(test::writeFile(damaged, std::string(4096, '\x5A')));
    const std::string empty = folder.path() + "/empty.sdl";
    ASSERT_TRUE(test::writeFile(empty, ""));
    for (const std::string& file : {folder.path() + "/missing.sdl", damaged, empty}) {
        // Names the file in a failure message, as the three rounds share the same checks.
        SCOPED_TRACE(file);
        Dialog dialog(nullptr, file);
        ASSERT_TRUE(dialog.Create(nullptr, framework::CDialogBase::Kind::Popup));
        ASSERT_NE(dialog.list(), nullptr);
        EXPECT_EQ(dialog.list()->GetItemCount(), 0);
        EXPECT_EQ(dialog.list()->GetColumnCount(), 3);
    }
    // The file that was missing stays missing.
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(folder.path() + "/missing.sdl")));
}

TEST(GameModeList, OkClosesTheModalRun)
{
    test::TempFolder folder;
    const std::string file = folder.path() + "/GameMode.sdl";
    makeGameFile(file, kRows);
    Dialog dialog(nullptr, file);
    QString shot;
    // DoModal blocks until the dialog ends, so the work is queued beforehand and runs from the
    // event loop inside it. The pending events are handled first, so that the dialog is laid out
    // and painted before its picture is taken.
    QTimer::singleShot(0, qApp, [&] {
        QApplication::processEvents();
        shot = test::saveScreenshot(dialog, QStringLiteral("game_mode_list"));
        if (auto* ok = dialog.dlgItem<controls::CxSkinBtn>(IDOK))
            QTest::mouseClick(ok, Qt::LeftButton);
    });
    // If the click doesn't end the run, this does after ten seconds: DoModal then returns -99 and
    // the check against IDOK fails instead of the test hanging.
    QTimer::singleShot(10000, qApp, [&] {
        if (dialog.isModalRunning())
            dialog.EndDialog(-99);
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    // The path is filled in by the queued lambda, so it is also empty if that never ran.
    ASSERT_FALSE(shot.isEmpty());
    // What the user sees: dark text (the games and the button's caption) on the light face.
    const QImage image(shot);
    // Each comparison adds 0 or 1. Lightness runs from 0 to 255, so under 90 means clearly dark,
    // and asking for just over 100 such pixels leaves room for differences in fonts.
    int dark = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            dark += image.pixelColor(x, y).lightness() < 90;
    EXPECT_GT(dark, 100);
}

} // namespace
} // namespace qz::app
