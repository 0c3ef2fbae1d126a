// A sample of the skinned list, tree and progress bars with the build's skin pictures.
#include <memory>

#include <gtest/gtest.h>

#include <QImage>

#include <QApplication>
#include <QFileInfo>
#include <QWidget>

#include "controls/skin_list.h"
#include "controls/skin_progress.h"
#include "controls/skin_tree.h"
#include "framework/fonts.h"
#include "framework/resources.h"
#include "tests/framework/screenshot.h"

namespace qz::controls {
namespace {

TEST(SkinViewsScreenshot, ListTreeAndProgress)
{
    framework::registerResourceProvider(
        framework::kThemeResources,
        std::make_shared<framework::FolderResourceProvider>(QStringLiteral(QZ_SKIN_FOLDER)));
    // The substitutions are installed before the first font is made, since the widgets below are
    // handed that finished font.
    framework::installFontSubstitutions();
    const QFont font = framework::windowsFont(QStringLiteral("굴림"), 12);

    QWidget panel;
    panel.setFixedSize(440, 330);
    panel.setAutoFillBackground(true);
    QPalette palette = panel.palette();
    palette.setColor(QPalette::Window, Qt::white);
    panel.setPalette(palette);

    // The controls are children of the panel on the stack, which deletes them, so nothing here
    // does.
    auto* list = new CxSkinListCtrl(&panel);
    list->setFont(font);
    list->setGeometry(10, 10, 420, 100);
    // The columns take 160 + 40 + 210 = 410 pixels, which fits in the list's width of 420.
    list->InsertColumn(0, QStringLiteral("이름"), 160);
    list->InsertColumn(1, QStringLiteral("상태"), 40);
    list->InsertColumn(2, QStringLiteral("파일"), 210);
    const char16_t* rows[][3] = {{u"Trojan.Agent", u"감염", u"/home/user/다운로드/setup.exe"},
                                 {u"EICAR-Test", u"치료", u"/tmp/eicar.com"}};
    for (const auto& row : rows) {
        // The current count as index appends the row. The returned row number is then used to fill
        // the other two columns.
        const int r = list->InsertItem(list->GetItemCount(), QString::fromUtf16(row[0]));
        list->SetItemText(r, 1, QString::fromUtf16(row[1]));
        list->SetItemText(r, 2, QString::fromUtf16(row[2]));
    }
    list->SetSelectedItem(0);

    auto* tree = new CxSkinTreeCtrl(&panel);
    tree->setFont(font);
    tree->setGeometry(10, 118, 420, 170);
    // InsertItem() below is given positions in this list, 0 to 9, and not the picture numbers
    // themselves.
    tree->SetImageList({151, 150, 145, 152, 147, 148, 149, 144, 153, 146});
    tree->SetStateImages(233);
    auto* memory = tree->InsertItem(QStringLiteral("프로세스 검사"), 1);
    // The inner call runs first and makes the middle item, so this gives three levels: the process
    // check, the finding and the file line.
    auto* line = tree->InsertItem(QStringLiteral("/usr/bin/game"), 9,
                                  tree->InsertItem(QStringLiteral("Adware.X (1)"), 2, memory));
    tree->SetItemColor(line, QColor(255, 0, 0));
    auto* virus = tree->InsertItem(QStringLiteral("바이러스 (2)"), 1);
    auto* group = tree->InsertItem(QStringLiteral("EICAR-Test (2)"), 4, virus);
    // An item gets a box only once SetCheck() is called on it, so the sample shows checked,
    // unchecked and boxless items.
    tree->SetCheck(group, true);
    tree->SetCheck(tree->InsertItem(QStringLiteral("/tmp/eicar.com"), 8, group), true);
    auto* cleaned = tree->InsertItem(QStringLiteral("[치료 됨]/tmp/eicar2.com"), 9, group);
    tree->SetItemColor(cleaned, QColor(255, 0, 0));
    auto* garbage = tree->InsertItem(QStringLiteral("불필요정보 (1)"), 1);
    auto* registry = tree->InsertItem(QStringLiteral("Registry (1)"), 6, garbage);
    tree->SetCheck(registry, false);
    tree->SetCheck(tree->InsertItem(QStringLiteral("HKCU\\Software\\Old"), 7, registry), false);
    tree->InsertItem(QStringLiteral("압축 파일"), 0);
    // Expanding comes after the last insertion, when all the items exist. Without it only the four
    // top-level items would show.
    tree->expandAll();

    auto* bar = new CxSkinProgressCtrl(false, &panel);
    bar->setGeometry(10, 300, 380, 13);
    bar->SetPos(62);
    auto* upright = new CxSkinProgressCtrl(true, &panel);
    upright->setGeometry(410, 294, 13, 30);
    upright->SetPos(40);

    panel.show();
    QApplication::processEvents();
    const QString path = test::saveScreenshot(panel, QStringLiteral("skin_views"));
    // The provider is taken back after the picture is saved but before the ASSERT, which leaves
    // the function on failure and would skip this line.
    framework::registerResourceProvider(framework::kThemeResources, nullptr);
    ASSERT_FALSE(path.isEmpty());
    // What the user sees: the bar filled to 62 %: its filled part differs from its empty part.
    const QImage shot(path);
    // The probes are at x = 10 + 114 = 124 and x = 10 + 342 = 352. At 62 % the fill ends near x =
    // 10 + 235 = 245, between them, and y = 306 is inside the bar's 300 to 312.
    const QRgb filled = shot.pixel(10 + 380 * 30 / 100, 306);
    const QRgb empty = shot.pixel(10 + 380 * 90 / 100, 306);
    EXPECT_NE(filled, empty);
    EXPECT_EQ(tree->GetImageCount(), 10);
    EXPECT_EQ(tree->GetStateImageCount(), 3);
}

} // namespace
} // namespace qz::controls
