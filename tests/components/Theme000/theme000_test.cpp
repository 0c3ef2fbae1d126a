// The skin library: pictures by number at the sizes the windows place them, the home page's
// skin description, loading by product name, and the composed windows as screenshots.
#include <vector>

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPolygon>

#include "components/Theme000/theme000.h"
#include "framework/resources.h"
#include "framework/theme_library.h"
#include "tests/framework/screenshot.h"

namespace {

using qz::framework::kThemeResources;
using qz::framework::ResourceKind;

// Looks a picture up by kind and number and decodes it. An unknown number gives a null image, and
// so do bytes Qt cannot decode, because converting a null image yields another null image. Callers
// therefore test isNull() for both failures.
QImage themeImage(int kind, int id)
{
    const unsigned char* data = nullptr;
    unsigned size = 0;
    if (!QzThemeResource(kind, id, &data, &size))
        return {};
    // One common format with opaque alpha lets two pictures, or two pixel() values, be compared by
    // colour alone. It also drops transparency, so a test that needs the alpha channel has to
    // decode the bytes itself.
    return QImage::fromData(data, static_cast<int>(size)).convertToFormat(QImage::Format_RGB32);
}

struct Sized
{
    int id;
    int width;
    int height;
};

// Every bitmap the main window, the home page, the page host and the message box name, at the
// size of the place they fill.
const std::vector<Sized> kShellBitmaps = {
    {169, 681, 551}, {5015, 13, 13},  {5014, 13, 13},  {5012, 13, 13},  {5013, 13, 13},
    {7013, 61, 18},  {7022, 61, 18},  {187, 64, 14},   {186, 130, 12},  {189, 76, 14},
    {188, 40, 12},   {170, 681, 495}, {5051, 63, 19},  {5053, 63, 19},  {5055, 63, 19},
    {5052, 63, 19},  {5056, 63, 19},  {5054, 63, 19},  {184, 580, 16},  {172, 681, 495},
    {5038, 112, 98}, {7001, 112, 98}, {5037, 275, 98}, {7002, 275, 98}, {5039, 112, 98},
    {7004, 112, 98}, {7014, 63, 19},  {7015, 63, 19},  {229, 200, 260}, {7005, 115, 40},
    {7011, 115, 40}, {7006, 115, 40}, {7007, 115, 40}, {7000, 115, 40}, {7012, 115, 40},
    {7008, 115, 40}, {7010, 115, 40}, {7009, 115, 40}, {195, 280, 165}, {7024, 80, 26},
    {7023, 80, 26},  {7060, 80, 26},
};

// The other windows' bitmaps: dialog and page backgrounds, notice popups, tabs, small buttons,
// and the strips of 16-pixel state images.
const std::vector<Sized> kOtherBitmaps = {
    {192, 520, 470}, {203, 280, 335}, {205, 440, 288}, {200, 410, 260}, {166, 408, 204},
    {190, 240, 23},  {191, 240, 23},  {230, 240, 23},  {183, 56, 12},   {156, 32, 16},
    {231, 64, 16},   {233, 48, 16},   {7044, 136, 24}, {7049, 136, 24}, {7035, 136, 24},
    {7052, 136, 24}, {7038, 136, 24}, {7043, 136, 24}, {5027, 74, 19},  {5032, 74, 19},
    {5030, 74, 19},  {5024, 74, 19},  {5042, 74, 19},  {5026, 74, 19},  {7026, 74, 19},
    {7029, 74, 19},  {7034, 44, 15},  {7033, 44, 15},  {7031, 61, 40},  {7030, 61, 40},
    {7053, 50, 50},  {7054, 50, 50},  {7025, 74, 19},  {7032, 74, 19},
};

// The 16 x 16 images of the result tree (in its image-list order) and of the PC information
// sections.
const int kSmallIcons[] = {151, 150, 145, 152, 147, 148, 149, 144,
                           153, 146, 206, 209, 213, 208, 207};

// The home page's shaped buttons in skin-description order, with their rectangles.
struct Placed
{
    int controlId;
    // In home page coordinates. The size is the size of the button's faces, and the top left
    // corner maps a face pixel to the page pixel beneath it.
    QRect rect;
};
// Entry i is matched with skin.buttons[i], so the order matters and the table must hold
// kQzSkinButtonCount entries. The lower tiles meet edge to edge: 1014 ends at 4 + 144 = 148 where
// 1013 starts, and 1013 ends at 148 + 136 = 284 where 1012 starts.
const Placed kHomeButtons[] = {
    {1002, {460, 45, 188, 129}},  {1019, {420, 297, 256, 172}}, {1003, {4, 185, 245, 183}},
    {1049, {249, 297, 171, 71}},  {1010, {249, 185, 255, 112}}, {1011, {504, 185, 172, 112}},
    {1012, {284, 368, 136, 101}}, {1013, {148, 368, 136, 101}}, {1014, {4, 368, 144, 101}},
};

// Starts from a zeroed structure, so a failed call leaves no random counts or numbers behind. The
// check is EXPECT because ASSERT can only be used in functions returning void; the test is marked
// as failed but runs on.
QzSkinDescription description()
{
    QzSkinDescription skin{};
    EXPECT_EQ(Init_Resource(&skin), 1);
    return skin;
}

// Record points are relative to the button's own corner. Without an offset they stay so; with the
// button's top left as the offset they become page coordinates. The loop reads pointCount entries
// of the array, so the count must not exceed kQzSkinMaxPoints.
QPolygon outline(const QzSkinButtonRecord& record, QPoint offset = {})
{
    QPolygon polygon;
    for (int i = 0; i < record.pointCount; ++i)
        polygon << QPoint(record.points[i].x, record.points[i].y) + offset;
    return polygon;
}

TEST(Theme000, BitmapsHaveTheSizesOfTheirPlaces)
{
    std::vector<Sized> all = kShellBitmaps;
    all.insert(all.end(), kOtherBitmaps.begin(), kOtherBitmaps.end());
    // A missing bitmap ends the test, since a null image has no size worth comparing, while a
    // wrong size is only recorded so that one run lists every mismatch.
    for (const Sized& entry : all) {
        const QImage image = themeImage(kQzThemeBitmap, entry.id);
        ASSERT_FALSE(image.isNull()) << "bitmap " << entry.id;
        EXPECT_EQ(image.size(), QSize(entry.width, entry.height)) << "bitmap " << entry.id;
    }
    // For these icons it is enough that they exist and decode; no size is demanded.
    for (const int id : {128, 221, 219, 214, 220})
        EXPECT_FALSE(themeImage(kQzThemeIcon, id).isNull()) << "icon " << id;
}

TEST(Theme000, SmallIconsAreDistinctGlyphsOnTransparency)
{
    std::vector<QImage> seen;
    for (const int id : kSmallIcons) {
        const unsigned char* data = nullptr;
        unsigned size = 0;
        ASSERT_EQ(QzThemeResource(kQzThemeIcon, id, &data, &size), 1) << "icon " << id;
        // Decoded here and not through themeImage(), whose RGB32 conversion would remove the alpha
        // channel that the next checks look at.
        const QImage icon = QImage::fromData(data, static_cast<int>(size));
        EXPECT_EQ(icon.size(), QSize(16, 16)) << "icon " << id;
        EXPECT_TRUE(icon.hasAlphaChannel()) << "icon " << id;
        EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0) << "icon " << id;
        // Each icon is compared with all those before it, so the 15 icons give 15 * 14 / 2 = 105
        // comparisons and no picture may appear twice under two numbers.
        for (const QImage& other : seen)
            EXPECT_NE(icon, other) << "icon " << id;
        seen.push_back(icon);
    }
}

TEST(Theme000, HoverFacesDifferFromTheirNormalFaces)
{
    const std::pair<int, int> pairs[] = {{5015, 5014}, {5012, 5013}, {7013, 7022}, {5051, 5053},
                                         {5055, 5052}, {5056, 5054}, {5038, 7001}, {5037, 7002},
                                         {5039, 7004}, {7014, 7015}, {7024, 7023}, {7049, 7048},
                                         {7038, 7039}, {5028, 5027}, {7053, 7054}};
    // Both pictures have been converted to RGB32, so an inequality comes from their size or
    // colours and not from how the two files were stored.
    for (const auto& [normal, hover] : pairs)
        EXPECT_NE(themeImage(kQzThemeBitmap, normal), themeImage(kQzThemeBitmap, hover))
            << normal << " / " << hover;
}

TEST(Theme000, LookupAnswersUnknownNumbersAndKindsWithNothing)
{
    // Both outputs start with junk so that the first lookup has something to clear. The pointer is
    // only compared, never read through.
    const unsigned char* data = reinterpret_cast<const unsigned char*>(1);
    unsigned size = 7;
    // Numbers belong to their kind: 169 is a bitmap but not an icon, and 128 is an icon but not a
    // bitmap. Bitmap 1 does not exist, and 2 and -1 are no kinds at all.
    for (const auto& [kind, id] : std::vector<std::pair<int, int>>{
             {kQzThemeBitmap, 1}, {kQzThemeIcon, 169}, {kQzThemeBitmap, 128}, {2, 169}, {-1, 0}}) {
        EXPECT_EQ(QzThemeResource(kind, id, &data, &size), 0) << kind << " " << id;
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(size, 0u);
    }
    // Both outputs are optional, so a caller can ask whether a picture exists without taking its
    // data.
    EXPECT_EQ(QzThemeResource(kQzThemeBitmap, 169, nullptr, nullptr), 1);
}

TEST(Theme000, InitResourceDescribesTheNineShapedButtons)
{
    EXPECT_EQ(Init_Resource(nullptr), 0);
    const QzSkinDescription skin = description();
    for (int i = 0; i < kQzSkinButtonCount; ++i) {
        const QzSkinButtonRecord& record = skin.buttons[i];
        const QRect rect = kHomeButtons[i].rect;
        // Adds the control number to each failure message inside this pass of the loop.
        SCOPED_TRACE(kHomeButtons[i].controlId);
        EXPECT_EQ(record.controlId, kHomeButtons[i].controlId);
        // Three points are the least that enclose an area. The upper bound is asserted before
        // outline() runs, because that function reads as many array entries as the count says.
        ASSERT_GE(record.pointCount, 3);
        ASSERT_LE(record.pointCount, kQzSkinMaxPoints);
        const QPolygon polygon = outline(record);
        // QRect::contains() takes width - 1 and height - 1 as the last column and row, so for the
        // 188 x 129 button the furthest point allowed is (187, 128).
        for (const QPoint& point : polygon)
            EXPECT_TRUE(QRect(QPoint(0, 0), rect.size()).contains(point))
                << point.x() << "," << point.y();
        // The shape covers most of the button: the tiles read as tiles, not slivers.
        QPainterPath path;
        path.addPolygon(QPolygonF(polygon));
        const QRectF bounds = path.boundingRect();
        // The bounding box of the outline is what gets measured. For 1002 the button has 188 * 129
        // = 24252 pixels, so the box must exceed 19401.6.
        EXPECT_GT(bounds.width() * bounds.height(), 0.8 * rect.width() * rect.height());
        // All four faces share the button's rectangle, so changing state never moves or resizes
        // it. Pressed and hover must also look different from normal below; the disabled face is
        // free to match it.
        for (const int face : {record.normal, record.pressed, record.hover, record.disabled}) {
            const QImage image = themeImage(kQzThemeBitmap, face);
            ASSERT_FALSE(image.isNull()) << "face " << face;
            EXPECT_EQ(image.size(), rect.size()) << "face " << face;
        }
        EXPECT_NE(themeImage(kQzThemeBitmap, record.normal),
                  themeImage(kQzThemeBitmap, record.pressed));
        EXPECT_NE(themeImage(kQzThemeBitmap, record.normal),
                  themeImage(kQzThemeBitmap, record.hover));
    }
}

TEST(Theme000, FacesBlendIntoTheHomePageOutsideTheirShape)
{
    // Where the shape does not reach, a face shows the page's own background, so the buttons
    // look right even where the window system ignores shapes.
    const QImage background = themeImage(kQzThemeBitmap, 170);
    const QzSkinDescription skin = description();
    for (int i = 0; i < kQzSkinButtonCount; ++i) {
        const QzSkinButtonRecord& record = skin.buttons[i];
        const QRect rect = kHomeButtons[i].rect;
        const QImage face = themeImage(kQzThemeBitmap, record.normal);
        const QPolygon polygon = outline(record);
        // The top left and bottom right pixels of the face, the latter at width - 1 and height - 1
        // because positions count from zero.
        for (const QPoint corner : {QPoint(0, 0), QPoint(rect.width() - 1, rect.height() - 1)}) {
            // Asserted first, since the comparison with the page only makes sense for a corner
            // that the shape leaves out.
            ASSERT_FALSE(polygon.containsPoint(corner, Qt::OddEvenFill));
            // Shifts the corner into page coordinates: for 1019 at (420, 297), the face pixel
            // (255, 171) is compared with the page pixel (675, 468).
            EXPECT_EQ(face.pixel(corner), background.pixel(rect.topLeft() + corner))
                << record.controlId;
        }
    }
}

// Expects no skin source to be registered, so it stands before the test that loads the real
// library and leaves it registered. GoogleTest runs the tests of a suite in the order they are
// defined unless told to shuffle.
TEST(Theme000, LoadingAMissingOrIncompleteLibraryRegistersNothing)
{
    // The first name cannot be found. The second is the system's maths library, which can be
    // loaded where it exists but has none of the skin's functions, so finding a library is not
    // enough to register it.
    for (const char* name : {"QzNoSuchTheme.dll", "libm.so.6"}) {
        EXPECT_FALSE(qz::framework::loadThemeLibrary(name)) << name;
        EXPECT_FALSE(qz::framework::hasResourceSource(kThemeResources)) << name;
    }
    // Zeroed beforehand, so a count of 0 afterwards shows that the failed call did not fill in the
    // first button.
    QzSkinDescription skin{};
    EXPECT_FALSE(qz::framework::initThemeSkin(&skin));
    EXPECT_EQ(skin.buttons[0].pointCount, 0);
}

TEST(Theme000, LoadingByNameRegistersTheSkin)
{
    ASSERT_TRUE(qz::framework::loadThemeLibrary());
    EXPECT_TRUE(qz::framework::hasResourceSource(kThemeResources));
    EXPECT_EQ(qz::framework::loadBitmap(kThemeResources, 169).size(), QSize(681, 551));
    EXPECT_EQ(qz::framework::loadBitmap(kThemeResources, 195).size(), QSize(280, 165));
    EXPECT_TRUE(qz::framework::loadBitmap(kThemeResources, 1).isNull());
    QzSkinDescription skin{};
    // Depends on the load above. The last of the nine records is checked next, which shows that
    // the description was filled to its end.
    ASSERT_TRUE(qz::framework::initThemeSkin(&skin));
    EXPECT_EQ(skin.buttons[8].controlId, 1014);
}

// --- Screenshots of the composed windows ---

QPixmap bitmap(int id)
{
    // The picture has no alpha left, so it paints as a full rectangle; shaped buttons need the
    // clipping in drawShaped().
    return QPixmap::fromImage(themeImage(kQzThemeBitmap, id));
}

// Paints one face cut to the button's outline, as a shaped window would show it. The outline is
// moved by the rectangle's top left because the clip is given in page coordinates, like the
// drawing position.
void drawShaped(QPainter& painter, const QzSkinButtonRecord& record, QRect rect, int face)
{
    // Saving and restoring keeps this button's clip from cutting off the buttons drawn after it.
    painter.save();
    painter.setClipRegion(QRegion(outline(record, rect.topLeft())));
    painter.drawPixmap(rect.topLeft(), bitmap(face));
    painter.restore();
}

QImage composeHome()
{
    QImage page = themeImage(kQzThemeBitmap, 170);
    QPainter painter(&page);
    const QzSkinDescription skin = description();
    for (int i = 0; i < kQzSkinButtonCount; ++i) {
        const QzSkinButtonRecord& record = skin.buttons[i];
        // Protection on, and the scan tile hovered, to show those states too.
        const int face = i == 0 ? record.pressed : i == 2 ? record.hover : record.normal;
        drawShaped(painter, record, kHomeButtons[i].rect, face);
    }
    // The row of 63 x 19 buttons along the top of the page. At x 105 it uses 5052, the counterpart
    // of the 5055 that composeHost() draws in the same place.
    for (const auto& [id, x] :
         std::vector<std::pair<int, int>>{{5051, 28}, {5052, 105}, {5056, 187}})
        painter.drawPixmap(x, 6, bitmap(id));
    return page;
}

// Puts either page into the window frame and adds the status texts. The 495 pixel high page goes
// in at y 27 and ends at 522, which leaves the last 29 rows of the 551 pixel high window for the
// bottom line.
QImage composeMainWindow(const QImage& page)
{
    QImage window = themeImage(kQzThemeBitmap, 169);
    QPainter painter(&window);
    painter.drawImage(0, 27, page);
    painter.drawPixmap(640, 5, bitmap(5015));
    painter.drawPixmap(661, 5, bitmap(5012));
    painter.drawPixmap(600, 527, bitmap(7013));
    // Qt substitutes another family when this one is not installed, so the lettering can differ
    // between machines; no check depends on it. A size in pixels keeps the text independent of the
    // screen's resolution.
    QFont font(QStringLiteral("NanumGothic"));
    font.setPixelSize(12);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(10, 528, 64, 14), Qt::AlignVCenter, QStringLiteral("엔진 버전 : "));
    painter.drawText(QRect(75, 530, 130, 12), Qt::AlignVCenter, QStringLiteral("2026.12.21"));
    painter.drawText(QRect(479, 528, 76, 14), Qt::AlignVCenter, QStringLiteral("마지막 검사 : "));
    painter.drawText(QRect(556, 530, 40, 12), Qt::AlignVCenter, QStringLiteral("오늘"));
    painter.setPen(QColor(0xFF, 0x53, 0x57));
    // Row 473 of the page lies at 27 + 473 = 500 in the window. This text falls inside the page
    // area, so it has to be drawn after the page.
    painter.drawText(QRect(49, 27 + 473, 580, 16), Qt::AlignVCenter,
                     QStringLiteral("새 엔진이 배포되었습니다. 업데이트를 권장합니다."));
    return window;
}

QImage composeHost()
{
    QImage page = themeImage(kQzThemeBitmap, 172);
    QPainter painter(&page);
    // The three pieces join without a gap: 88 + 112 = 200 and 200 + 275 = 475. The middle one is
    // 7002, the hover counterpart of 5037.
    painter.drawPixmap(88, 37, bitmap(5038));
    painter.drawPixmap(200, 37, bitmap(7002));
    painter.drawPixmap(475, 37, bitmap(5039));
    painter.drawPixmap(517, 140, bitmap(7005));
    painter.drawPixmap(450, 181, bitmap(229));
    for (const auto& [id, x] :
         std::vector<std::pair<int, int>>{{5051, 28}, {5055, 105}, {5056, 187}, {7014, 259}})
        painter.drawPixmap(x, 6, bitmap(id));
    return page;
}

// The buttons are 80 wide at x 50 and 150, which leaves 20 pixels between them and 50 on either
// side of the 280 pixel box. Their captions use the same rectangles and come last, so they are
// centred on top of the faces.
QImage composeMessageBox()
{
    QImage box = themeImage(kQzThemeBitmap, 195);
    QPainter painter(&box);
    painter.drawPixmap(50, 130, bitmap(7023));
    painter.drawPixmap(150, 130, bitmap(7024));
    QFont font(QStringLiteral("NanumGothic"));
    font.setPixelSize(12);
    painter.setFont(font);
    painter.setPen(QColor(0x32, 0x32, 0x32));
    painter.drawText(QRect(10, 80, 260, 13), Qt::AlignCenter,
                     QStringLiteral("현재 검사 작업이 진행 중입니다."));
    painter.drawText(QRect(10, 100, 260, 13), Qt::AlignCenter,
                     QStringLiteral("검사 중지 후 화면 이동하시기 바랍니다."));
    painter.drawText(QRect(50, 130, 80, 26), Qt::AlignCenter, QStringLiteral("확인"));
    painter.drawText(QRect(150, 130, 80, 26), Qt::AlignCenter, QStringLiteral("취소"));
    return box;
}

TEST(Theme000Screenshot, ComposedWindows)
{
    const QImage home = composeHome();
    const std::pair<const char*, QImage> shots[] = {
        {"theme000_main_home", composeMainWindow(home)},
        {"theme000_page_host", composeMainWindow(composeHost())},
        {"theme000_message_box", composeMessageBox()}};
    for (const auto& [name, image] : shots) {
        // saveScreenshot() is given a widget, so each picture is put in a label of exactly its
        // size, with no border or cropping.
        QLabel label;
        label.setPixmap(QPixmap::fromImage(image));
        label.resize(image.size());
        EXPECT_FALSE(qz::test::saveScreenshot(label, QString::fromLatin1(name)).isEmpty()) << name;
    }
    // The composed home page is the skin's, not a plain fill: the quick-scan tile shows the accent.
    const QRgb tile = home.pixel(kHomeButtons[1].rect.center());
    // The second button's centre is (547, 382). The point (2, 150) lies left of x 4, where the
    // leftmost tiles begin, and so shows bare page background.
    EXPECT_NE(tile, home.pixel(2, 150));
}

} // namespace
