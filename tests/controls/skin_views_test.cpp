// The skinned list, tree and progress bar: their item APIs, check boxes, hit tests and faces.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include "controls/skin_list.h"
#include "controls/skin_progress.h"
#include "controls/skin_style.h"
#include "controls/skin_tree.h"
#include "framework/resources.h"

namespace qz::controls {
namespace {

constexpr int kStrip = 233; // three 16 x 16 frames: white, red box, green box
constexpr QRgb kRed = 0xFFFF0000;
constexpr QRgb kGreen = 0xFF00FF00;

// Icons 1..3 in solid colours, and the state strip.
class Pictures : public framework::ResourceProvider
{
public:
    QImage image(framework::ResourceKind kind, int id) override
    {
        // The kind is tested along with the number, so a bitmap asked for by an icon's number gets
        // a null image.
        if (kind == framework::ResourceKind::Icon && id >= 1 && id <= 3) {
            QImage icon(16, 16, QImage::Format_ARGB32);
            // The hues are 100, 200 and 300, which tells the icons apart. A hue must stay below
            // 360, so a fourth icon could not follow this formula.
            icon.fill(QColor::fromHsv(id * 100, 255, 255));
            return icon;
        }
        if (kind == framework::ResourceKind::Bitmap && id == kStrip) {
            QImage strip(48, 16, QImage::Format_RGB32);
            strip.fill(Qt::white);
            QPainter p(&strip);
            // The red box covers x = 18 to 29 of the second frame, which starts at 16, and the
            // green one x = 34 to 45 of the third, which starts at 32. Each keeps a white margin
            // of two pixels, so a frame's centre is coloured and its corner is white.
            p.fillRect(18, 2, 12, 12, QColor(kRed));
            p.fillRect(34, 2, 12, 12, QColor(kGreen));
            return strip;
        }
        return {};
    }
};

class Views : public ::testing::Test
{
protected:
    void SetUp() override
    {
        framework::registerResourceProvider(framework::kThemeResources,
                                            std::make_shared<Pictures>());
    }
    void TearDown() override
    {
        framework::registerResourceProvider(framework::kThemeResources, nullptr);
    }
};

// --- list ---

TEST_F(Views, ListColumnsAndRowsByIndex)
{
    CxSkinListCtrl list;
    EXPECT_EQ(list.InsertColumn(0, "b", 65), 0);
    // Inserting at 0 pushes "b" on to column 1. An index past the end, such as 9, appends, and the
    // return value is the place the column really got.
    EXPECT_EQ(list.InsertColumn(0, "a", 90), 0);
    EXPECT_EQ(list.InsertColumn(9, "c", 85), 2);
    ASSERT_EQ(list.GetColumnCount(), 3);
    EXPECT_EQ(list.GetColumnHeading(0), "a");
    EXPECT_EQ(list.GetColumnHeading(2), "c");
    EXPECT_EQ(list.GetColumnWidth(0), 90);
    EXPECT_EQ(list.GetColumnWidth(1), 65);

    EXPECT_EQ(list.InsertItem(0, "second"), 0);
    EXPECT_EQ(list.InsertItem(0, "first"), 0);
    // Rows follow the same rule as columns: with two rows present, index 99 becomes row 2.
    EXPECT_EQ(list.InsertItem(99, "last"), 2);
    EXPECT_TRUE(list.SetItemText(1, 2, "x"));

    struct Case
    {
        int row, column;
        QString text;
    };
    // The last three cases lie outside the three rows and three columns. Reading there gives an
    // empty text, while writing, tested below, returns false.
    const Case cases[] = {{0, 0, "first"}, {1, 0, "second"}, {1, 2, "x"}, {2, 0, "last"},
                          {3, 0, ""},      {0, 3, ""},       {-1, 0, ""}};
    for (const Case& c : cases)
        EXPECT_EQ(list.GetItemText(c.row, c.column), c.text) << c.row << "," << c.column;
    EXPECT_FALSE(list.SetItemText(3, 0, "no row"));
    EXPECT_FALSE(list.SetItemText(0, 3, "no column"));

    // A column inserted later moves the texts right of it along.
    list.InsertColumn(1, "new", 10);
    EXPECT_EQ(list.GetItemText(1, 3), "x");
    EXPECT_EQ(list.GetItemText(1, 1), "");

    // The value belongs to the row and not to its index: once row 0 is deleted, the 77 set on row
    // 2 is found on row 1.
    EXPECT_TRUE(list.SetItemData(2, 77));
    EXPECT_EQ(list.GetItemData(2), 77u);
    EXPECT_TRUE(list.DeleteItem(0));
    EXPECT_FALSE(list.DeleteItem(5));
    EXPECT_EQ(list.GetItemCount(), 2);
    EXPECT_EQ(list.GetItemData(1), 77u);
    list.DeleteAllItems();
    EXPECT_EQ(list.GetItemCount(), 0);
    // Deleting all items leaves the columns alone: the first three and the one inserted later.
    EXPECT_EQ(list.GetColumnCount(), 4);
}

TEST_F(Views, ListSelectsWholeRowsAndIsReadOnly)
{
    CxSkinListCtrl list;
    list.InsertColumn(0, "a", 60);
    list.InsertColumn(1, "b", 60);
    for (int i = 0; i < 3; ++i)
        list.InsertItem(i, QString::number(i));
    list.resize(200, 120);
    list.show();
    EXPECT_EQ(list.GetSelectedItem(), -1);
    EXPECT_EQ(list.selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(list.editTriggers(), QAbstractItemView::NoEditTriggers);

    // A click on the second column of a row selects that row.
    const QRect second = list.visualItemRect(list.topLevelItem(1));
    // The click is at x = 60 + 10 = 70, inside the second column, which spans 60 to 119. Its
    // height comes from the row's own rectangle.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {},
                      QPoint(list.GetColumnWidth(0) + 10, second.center().y()));
    EXPECT_EQ(list.GetSelectedItem(), 1);
    EXPECT_TRUE(list.SetSelectedItem(2));
    EXPECT_EQ(list.GetSelectedItem(), 2);
    // Row 7 does not exist and is refused, whereas -1 is a valid request that clears the
    // selection.
    EXPECT_FALSE(list.SetSelectedItem(7));
    EXPECT_TRUE(list.SetSelectedItem(-1));
    EXPECT_EQ(list.GetSelectedItem(), -1);
}

TEST_F(Views, ListDrawsItsRowColours)
{
    CxSkinListCtrl list;
    list.InsertColumn(0, "a", 100);
    // The row has no text, so the pixel at its centre shows the background colour and no ink.
    list.InsertItem(0, QString());
    list.SetBkColor(QColor(0, 0, 255));
    list.resize(120, 80);
    list.show();
    const QImage face = list.grab().toImage();
    const QRect row = list.visualItemRect(list.topLevelItem(0));
    // visualItemRect() answers in viewport coordinates, but the grab covers the whole control with
    // its header, so the point has to be mapped before it is used.
    const QPoint inRow = list.viewport()->mapTo(&list, row.center());
    EXPECT_EQ(face.pixel(inRow), 0xFF0000FFu);
    EXPECT_EQ(list.GetBkColor(), QColor(0, 0, 255));
}

// --- tree ---

class TreeTest : public Views
{
protected:
    void SetUp() override
    {
        // The base fixture goes first, since it registers the pictures that the numbers given to
        // the tree refer to.
        Views::SetUp();
        m_tree.SetImageList({1, 2, 3});
        m_tree.SetStateImages(kStrip);
        m_tree.resize(240, 200);
        m_tree.show();
    }
    // The middle of an item's state image, in viewport pixels.
    QPoint statePoint(CxSkinTreeCtrl::Item* item) const
    {
        const QRect cell = m_tree.visualItemRect(item);
        // The state image starts 2 pixels into the cell and is 16 wide, so its middle is 2 + 8 =
        // 10 pixels from the left edge.
        return {cell.left() + 2 + 8, cell.center().y()};
    }
    CxSkinTreeCtrl m_tree;
};

TEST_F(TreeTest, ImagesAndStateFramesComeFromTheirNumbers)
{
    EXPECT_EQ(m_tree.GetImageCount(), 3);
    ASSERT_EQ(m_tree.GetStateImageCount(), 3);
    // Frame n starts at x = 16 * n of the strip, so frame 1 is the red box and frame 2 the green
    // one. Frame 5 is past the three frames and gives a null pixmap.
    const QImage unchecked = m_tree.stateImage(1).toImage();
    EXPECT_EQ(unchecked.pixel(8, 8), kRed);
    EXPECT_EQ(qAlpha(unchecked.pixel(0, 0)), 0); // white is transparent
    EXPECT_EQ(m_tree.stateImage(2).toImage().pixel(8, 8), kGreen);
    EXPECT_TRUE(m_tree.stateImage(5).isNull());
    // Number 0 removes the state images, and the count falls back to zero.
    m_tree.SetStateImages(0);
    EXPECT_EQ(m_tree.GetStateImageCount(), 0);
}

TEST_F(TreeTest, ItemsKeepTheirValues)
{
    auto* root = m_tree.InsertItem("root", 0);
    // Inserted as b, a, c, the sorted items must end up as a, b, c. The "z" goes in last with
    // First, so it leads although it would sort behind them.
    auto* b = m_tree.InsertItem("b", 1, root, CxSkinTreeCtrl::Insert::Sort);
    auto* a = m_tree.InsertItem("a", 1, root, CxSkinTreeCtrl::Insert::Sort);
    auto* c = m_tree.InsertItem("c", 1, root, CxSkinTreeCtrl::Insert::Sort);
    auto* first = m_tree.InsertItem("z", 1, root, CxSkinTreeCtrl::Insert::First);
    ASSERT_EQ(root->childCount(), 4);
    EXPECT_EQ(root->child(0), first);
    EXPECT_EQ(root->child(1), a);
    EXPECT_EQ(root->child(2), b);
    EXPECT_EQ(root->child(3), c);

    EXPECT_EQ(m_tree.GetItemState(a), CxSkinTreeCtrl::kStateNone);
    EXPECT_TRUE(m_tree.SetCheck(a, true));
    EXPECT_TRUE(m_tree.GetCheck(a));
    EXPECT_EQ(m_tree.GetItemState(a), CxSkinTreeCtrl::kStateChecked);
    EXPECT_TRUE(m_tree.SetItemImage(a, 2));
    EXPECT_EQ(m_tree.GetItemImage(a), 2);
    EXPECT_TRUE(m_tree.SetItemColor(a, Qt::red));
    EXPECT_EQ(m_tree.GetItemColor(a), QColor(Qt::red));
    // An item without a colour of its own reports an invalid QColor, which keeps it apart from one
    // that was set to black.
    EXPECT_FALSE(m_tree.GetItemColor(b).isValid());
    EXPECT_TRUE(m_tree.SetItemData(a, 0xABCD));
    EXPECT_EQ(m_tree.GetItemData(a), 0xABCDu);
    EXPECT_TRUE(m_tree.SetItemBold(a, true));
    EXPECT_TRUE(m_tree.GetItemBold(a));
    EXPECT_TRUE(m_tree.Expand(root));
    EXPECT_TRUE(root->isExpanded());
    EXPECT_TRUE(m_tree.Expand(root, false));
    EXPECT_FALSE(root->isExpanded());

    // Null items are refused, not dereferenced.
    EXPECT_FALSE(m_tree.SetCheck(nullptr, true));
    EXPECT_EQ(m_tree.GetItemImage(nullptr), -1);
    EXPECT_FALSE(m_tree.DeleteItem(nullptr));
    // The pointer b must not be used after this call. Of the four children three are left.
    EXPECT_TRUE(m_tree.DeleteItem(b));
    EXPECT_EQ(root->childCount(), 3);
}

TEST_F(TreeTest, ClickOnTheStateImageTogglesTheBox)
{
    auto* boxed = m_tree.InsertItem("boxed", 0);
    auto* plain = m_tree.InsertItem("plain", 0);
    // Passing false still gives the item a box, an empty one. That differs from "plain", which
    // never had SetCheck() called and has no box.
    m_tree.SetCheck(boxed, false);
    QSignalSpy spy(&m_tree, &CxSkinTreeCtrl::checkClicked);

    CxSkinTreeCtrl::Hit hit = CxSkinTreeCtrl::Hit::Nowhere;
    EXPECT_EQ(m_tree.HitTest(statePoint(boxed), &hit), boxed);
    EXPECT_EQ(hit, CxSkinTreeCtrl::Hit::StateIcon);
    const QRect cell = m_tree.visualItemRect(boxed);
    // The icon's middle is 20 + 8 = 28 pixels into the cell and the caption is reached at 42, so
    // the three probes at 10, 28 and 42 each hit a different part.
    m_tree.HitTest({cell.left() + 20 + 8, cell.center().y()}, &hit);
    EXPECT_EQ(hit, CxSkinTreeCtrl::Hit::Icon);
    m_tree.HitTest({cell.left() + 42, cell.center().y()}, &hit);
    EXPECT_EQ(hit, CxSkinTreeCtrl::Hit::Label);
    // This point lies below both rows, so the test gets no item and the hit value is set back to
    // Nowhere.
    EXPECT_EQ(m_tree.HitTest({5, 190}, &hit), nullptr);
    EXPECT_EQ(hit, CxSkinTreeCtrl::Hit::Nowhere);

    QTest::mouseClick(m_tree.viewport(), Qt::LeftButton, {}, statePoint(boxed));
    EXPECT_TRUE(m_tree.GetCheck(boxed));
    ASSERT_EQ(spy.count(), 1);
    // The second argument of the signal is the state after the click.
    EXPECT_EQ(spy[0][1].toBool(), true);
    // A click on the caption selects without toggling; an item without a box never toggles.
    QTest::mouseClick(m_tree.viewport(), Qt::LeftButton, {}, {cell.left() + 42, cell.center().y()});
    EXPECT_TRUE(m_tree.GetCheck(boxed));
    // This is the spot where a box would be. The item has none, so its state stays kStateNone and
    // the signal count stays at 1.
    QTest::mouseClick(m_tree.viewport(), Qt::LeftButton, {}, statePoint(plain));
    EXPECT_EQ(m_tree.GetItemState(plain), CxSkinTreeCtrl::kStateNone);
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(TreeTest, SpaceTogglesTheCurrentItem)
{
    auto* item = m_tree.InsertItem("item", 0);
    m_tree.SetCheck(item, true);
    // The key acts on the current item, so one has to be set first. The item starts checked: the
    // first press clears it, the second checks it again, and each sends a signal.
    m_tree.setCurrentItem(item);
    QSignalSpy spy(&m_tree, &CxSkinTreeCtrl::checkClicked);
    QTest::keyClick(&m_tree, Qt::Key_Space);
    EXPECT_FALSE(m_tree.GetCheck(item));
    QTest::keyClick(&m_tree, Qt::Key_Space);
    EXPECT_TRUE(m_tree.GetCheck(item));
    EXPECT_EQ(spy.count(), 2);
}

TEST_F(TreeTest, DrawsItsOwnTextColour)
{
    auto* item = m_tree.InsertItem(QString(20, QChar(0x2588)), 0); // full blocks: solid ink
    m_tree.SetItemColor(item, QColor(255, 0, 0));
    // No row may be selected or current here, since a highlight could change the colours that are
    // counted.
    m_tree.clearSelection();
    m_tree.setCurrentItem(nullptr);
    const QImage face = m_tree.viewport()->grab().toImage();
    const QRect cell = m_tree.visualItemRect(item);
    int red = 0;
    // The scan covers 80 pixels of the caption. Asking for more than 20 pure red ones leaves room
    // for gaps between glyphs and for blended edges.
    for (int x = cell.left() + 40; x < cell.left() + 120; ++x)
        red += face.pixel(x, cell.center().y()) == 0xFFFF0000u;
    EXPECT_GT(red, 20);
}

// --- progress ---

TEST(SkinProgress, PositionsStayInTheRange)
{
    struct Case
    {
        int lower, upper, step, start;
        int afterStep;
    };
    // A step past the upper end wraps round by the length of the range: 95 + 10 = 105 becomes 5,
    // and 19 + 3 = 22 in 10 to 20 becomes 12. A step below the lower end stops there, so 2 - 5
    // gives 0. An empty range, 5 to 5, stays at 5.
    const Case cases[] = {
        {0, 100, 10, 0, 10}, {0, 100, 10, 95, 5}, {0, 100, 10, 100, 10},
        {10, 20, 3, 19, 12}, {0, 100, -5, 2, 0},  {5, 5, 1, 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        CxSkinProgressCtrl bar;
        bar.SetRange(c.lower, c.upper);
        bar.SetStep(c.step);
        bar.SetPos(c.start);
        // StepIt() returns the position before the step, so the new one has to be read with
        // GetPos().
        EXPECT_EQ(bar.StepIt(), c.start);
        EXPECT_EQ(bar.GetPos(), c.afterStep);
    }
    CxSkinProgressCtrl bar;
    // SetPos() also returns the old position. The value 150 is held at the upper end, 100, and
    // narrowing the range to 50 pulls the position down with it.
    EXPECT_EQ(bar.SetPos(150), 0);
    EXPECT_EQ(bar.GetPos(), 100);
    bar.SetRange(0, 50);
    EXPECT_EQ(bar.GetPos(), 50);
    // With the ends given in falling order the upper end reads 30, so it does not come out below
    // the lower one.
    bar.SetRange(30, 10);
    EXPECT_EQ(bar.GetUpper(), 30);
}

TEST(SkinProgress, FillsAlongItsDirection)
{
    for (const bool vertical : {false, true}) {
        SCOPED_TRACE(vertical);
        CxSkinProgressCtrl bar(vertical);
        // The long side is 200 pixels either way, so position 50 fills exactly 100 of them. The
        // probes sit 50 pixels from each end, well away from the border between fill and track.
        bar.resize(vertical ? 20 : 200, vertical ? 200 : 20);
        bar.SetPos(50);
        EXPECT_EQ(bar.filledLength(), 100);
        const QImage face = bar.grab().toImage();
        // Filled at the start of the bar (left, or bottom when vertical), the track at its end.
        const QPoint filled = vertical ? QPoint(10, 150) : QPoint(50, 10);
        const QPoint empty = vertical ? QPoint(10, 50) : QPoint(150, 10);
        EXPECT_EQ(QColor(face.pixel(filled)), kSkinAccent);
        EXPECT_EQ(QColor(face.pixel(empty)), kSkinTrack);
    }
}

} // namespace
} // namespace qz::controls
