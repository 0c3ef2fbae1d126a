// CTreeCtrlSub mirrors the result tree model: lines, captions, boxes, images, red text, and
// the clicks and keys that go back to the model.
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>

#include "app/ui/scan/result_tree_view.h"
#include "scan/result_tree.h"
#include "tests/framework/screenshot.h"

namespace qz::app {
namespace {

using scan::Category;

// The view is bound to the model when the fixture is built. The tests change the tree through the
// model or through input events and then compare what the two hold.
class TreeViewTest : public ::testing::Test
{
protected:
    // The categories go in after the view already exists, so they reach it as model changes. The
    // window is shown at a fixed size so that rows have real rectangles to click and draw.
    void SetUp() override
    {
        m_model.InsertCategories();
        m_view.resize(400, 300);
        m_view.show();
    }

    // A click on the check box of a line, where the control draws it.
    void clickBox(scan::LineId line)
    {
        // The ASSERT and FAIL here leave only this helper, not the calling test, which goes on to
        // its own expectations.
        CTreeCtrlSub::Item* item = m_view.itemOf(line);
        ASSERT_NE(item, nullptr);
        // The rectangle is taken after scrolling, because scrolling moves the row within the
        // viewport.
        m_view.scrollToItem(item);
        const QRect row = m_view.visualItemRect(item);
        // The box position depends on the indent and the style, so the row is probed pixel by
        // pixel from the left at mid height until HitTest names this item and its state icon.
        for (int x = row.left(); x < row.right(); ++x) {
            CTreeCtrlSub::Hit hit = CTreeCtrlSub::Hit::Nowhere;
            if (m_view.HitTest({x, row.center().y()}, &hit) == item &&
                hit == CTreeCtrlSub::Hit::StateIcon) {
                QTest::mouseClick(m_view.viewport(), Qt::LeftButton, {}, {x, row.center().y()});
                return;
            }
        }
        FAIL() << "no box on the line";
    }

    // The model is declared before the view that refers to it, so it is built first and destroyed
    // last.
    scan::ResultTree m_model;
    CTreeCtrlSub m_view{m_model};
};

TEST_F(TreeViewTest, MirrorsLinesCaptionsBoxesAndColours)
{
    EXPECT_EQ(m_view.GetImageCount(), 10);
    EXPECT_EQ(m_view.topLevelItemCount(), 5);
    // Two files with the same detection name share one group, which is why the expected heading
    // reads "Eicar Test (2)".
    const scan::LineId a = m_model.AddLocalVirus(u"/d/a.exe", u"Eicar Test", u"0");
    m_model.AddLocalVirus(u"/d/b.exe", u"Eicar Test", u"0");
    m_model.AddServiceDetection(1, u"/d/c.zip=>x", u"Zip Thing", u"0");
    m_model.Expand(Category::Virus);
    m_model.Expand(Category::Compressed);
    // The dump indents two spaces a level. A category without items has no count, and the lines
    // under the compressed category are red and carry no box.
    EXPECT_EQ(m_view.dump(), (QStringList{
                                 QStringLiteral("프로세스 검사"),
                                 QStringLiteral("악성코드"),
                                 QStringLiteral("바이러스 (2)"),
                                 QStringLiteral("  [x] Eicar Test (2)"),
                                 QStringLiteral("    [x] /d/a.exe"),
                                 QStringLiteral("    [x] /d/b.exe"),
                                 QStringLiteral("압축 파일 (1)"),
                                 QStringLiteral("  Zip Thing (1) (red)"),
                                 QStringLiteral("    /d/c.zip=>x (red)"),
                                 QStringLiteral("불필요정보"),
                             }));
    EXPECT_EQ(m_view.GetItemImage(m_view.itemOf(a)), scan::image::FileItem);
    EXPECT_EQ(m_view.GetItemImage(m_view.itemOf(m_model.categoryLine(Category::Virus))),
              scan::image::CategoryWithLines);
    // Adding opened nothing but what the callers opened: the category, not the group.
    EXPECT_FALSE(m_view.itemOf(a)->parent()->isExpanded());
    EXPECT_TRUE(m_view.itemOf(m_model.categoryLine(Category::Virus))->isExpanded());

    // Cleaning a line takes away its box, turns it red and lowers the count of its group from 2 to
    // 1, while the line itself stays in the tree.
    m_model.MarkCleaned(a);
    EXPECT_EQ(m_view.GetItemImage(m_view.itemOf(a)), scan::image::Cleaned);
    EXPECT_TRUE(m_view.dump().contains(QStringLiteral("    /d/a.exe (red)")));
    EXPECT_TRUE(m_view.dump().contains(QStringLiteral("  [x] Eicar Test (1)")));

    m_model.DeleteAll();
    EXPECT_EQ(m_view.topLevelItemCount(), 0);
    // An id from before DeleteAll finds no item any more; the lookup gives null.
    EXPECT_EQ(m_view.itemOf(a), nullptr);
}

TEST_F(TreeViewTest, ClicksAndSpaceGoThroughTheModel)
{
    const scan::LineId a = m_model.AddGarbage(u"/t/a|Disk");
    const scan::LineId b = m_model.AddGarbage(u"/t/b|Disk");
    m_model.Expand(Category::Garbage);
    // The group is reached through the parent of the first line. That the click on it also changes
    // the second line shows that both hang under the same group.
    const scan::LineId group = m_model.line(a)->parent;

    // A click on a group spreads its new state down to its items, in the model and in the control.
    clickBox(group);
    EXPECT_EQ(m_model.line(a)->check, scan::CheckState::Unchecked);
    EXPECT_EQ(m_model.line(b)->check, scan::CheckState::Unchecked);
    EXPECT_FALSE(m_view.GetCheck(m_view.itemOf(b)));

    // The second line is still unchecked here, so one checked item is enough to check the group.
    clickBox(a);
    EXPECT_EQ(m_model.line(a)->check, scan::CheckState::Checked);
    EXPECT_EQ(m_model.line(group)->check, scan::CheckState::Checked) << "an item checks its group";

    m_view.setFocus();
    // The first line is checked and the second is not at this point. Space sets one state for both
    // instead of flipping them: the first press clears, the second checks both.
    QTest::keyClick(&m_view, Qt::Key_Space);
    EXPECT_FALSE(m_view.GetCheck(m_view.itemOf(a))) << "Space unchecks all after a new scan";
    QTest::keyClick(&m_view, Qt::Key_Space);
    EXPECT_TRUE(m_view.GetCheck(m_view.itemOf(a)));
    EXPECT_TRUE(m_view.GetCheck(m_view.itemOf(b)));
}

// Every category with lines, one of them cleaned, as the user sees the tree after a scan.
TEST_F(TreeViewTest, ScreenshotWithEveryCategory)
{
    m_model.AddProcessLine(1, u"/usr/bin/xmrig", u"Trojan.Linux.CoinMiner", 1);
    m_model.AddMalwareReport(u"0|Software\\Ads\\Toolbar|Adware.Toolbar|3||2147483649|0");
    m_model.AddMalwareReport(
        u"2|/home/user/.config/autostart/miner.desktop|Trojan.Linux.Autostart|0|0|0");
    // The id is kept because this line is marked as cleaned later, once its category is open.
    const scan::LineId cleaned =
        m_model.AddLocalVirus(u"/home/user/다운로드/eicar.com", u"Eicar Test", u"0");
    m_model.AddLocalVirus(u"/home/user/문서/eicar.txt", u"Eicar Test", u"0");
    m_model.AddServiceDetection(1, u"/home/user/다운로드/set.zip=>inner.exe", u"Eicar Test", u"0");
    m_model.AddGarbage(u"/home/user/.cache/thumbnails/normal/0a1b.png|Disk");
    m_model.AddGarbage(u"[HKEY_CURRENT_USER\\Software\\Gone]Path=/opt/gone/run|Registry");
    for (Category category : {Category::Process, Category::Malware, Category::Virus,
                              Category::Compressed, Category::Garbage})
        m_model.Expand(category);
    // Marked before the screenshot, so that the picture holds a cleaned line beside an uncleaned
    // one of the same detection name.
    m_model.MarkCleaned(cleaned);
    for (const scan::LineId id : m_model.itemLines(Category::Malware))
        EXPECT_NE(m_view.itemOf(id), nullptr);
    // The user opens the groups.
    for (Category category : {Category::Malware, Category::Virus, Category::Compressed})
        for (const scan::LineId id : m_model.itemLines(category))
            m_model.Expand(m_model.line(id)->parent);
    m_view.resize(394, 420);
    // The helper returns the path of the saved picture; an empty path means there is nothing to
    // load, so the test ends here.
    const QString shot = test::saveScreenshot(m_view, QStringLiteral("result_tree_categories"));
    ASSERT_FALSE(shot.isEmpty());
    // What the user sees: detections in red, and names drawn in the Latin face of the mapping
    // (its dots are dots), with Hangul from the Korean face.
    const QImage image(shot);
    // Strongly red pixels are counted, not exact ones, as smoothing blends the edges of letters:
    // (255, 0, 0) counts, (255, 128, 128) does not.
    int red = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            red += c.red() > 200 && c.green() < 80 && c.blue() < 80;
        }
    EXPECT_GT(red, 100);
    // The family is checked only where that font is installed; elsewhere a substitute is drawn.
    if (QFontDatabase::hasFamily(QStringLiteral("DejaVu Sans"))) {
        EXPECT_EQ(QFontInfo(m_view.font()).family(), QStringLiteral("DejaVu Sans"));
    }
}

} // namespace
} // namespace qz::app
