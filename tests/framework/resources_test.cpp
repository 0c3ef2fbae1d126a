// Resources by number, the font mapping and the screenshot helper.
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include "framework/dialog.h"
#include "framework/fonts.h"
#include "framework/resources.h"
#include "platform/debug.h"
#include "tests/framework/screenshot.h"
#include "tests/support/temp_folder.h"

namespace qz::framework {
namespace {

QImage filled(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

QByteArray png(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QRgb pixelOf(const QPixmap& pixmap, int x = 0, int y = 0)
{
    return pixmap.toImage().pixel(x, y);
}

// Registers providers for one test and removes them after it.
class Sources
{
public:
    ~Sources()
    {
        for (const std::string& name : m_names)
            registerResourceProvider(name, nullptr);
    }
    void add(std::string_view name, std::shared_ptr<ResourceProvider> provider)
    {
        registerResourceProvider(name, std::move(provider));
        m_names.emplace_back(name);
    }

private:
    std::vector<std::string> m_names;
};

std::shared_ptr<ResourceProvider> encoded(std::map<int, QByteArray> bitmaps,
                                          std::map<int, QByteArray> icons = {})
{
    return std::make_shared<EncodedResourceProvider>(
        [bitmaps = std::move(bitmaps), icons = std::move(icons)](ResourceKind kind, int id) {
            const auto& table = kind == ResourceKind::Bitmap ? bitmaps : icons;
            const auto it = table.find(id);
            return it == table.end() ? QByteArray() : it->second;
        });
}

TEST(ResourcesTest, BitmapsIconsAndMasksComeFromTheirSources)
{
    test::TempFolder folder;
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder.file("bitmaps"))));
    // A mask: white background, a black 4 x 3 block at 2, 1.
    QImage mask = filled(QSize(8, 6), Qt::white);
    for (int y = 1; y < 4; ++y)
        for (int x = 2; x < 6; ++x)
            mask.setPixel(x, y, qRgb(0, 0, 0));
    ASSERT_TRUE(mask.save(QString::fromStdString(folder.file("bitmaps/7.png"))));

    Sources sources;
    sources.add(kThemeResources, encoded({{5015, png(filled({13, 13}, Qt::red))},
                                          {7, png(filled({8, 6}, Qt::black))}},
                                         {{128, png(filled({16, 16}, Qt::blue))}}));
    sources.add(kProgramResources,
                std::make_shared<FolderResourceProvider>(QString::fromStdString(folder.path())));

    const QPixmap face = loadBitmap(5015);
    ASSERT_FALSE(face.isNull());
    EXPECT_EQ(face.size(), QSize(13, 13));
    EXPECT_EQ(pixelOf(face), qRgb(255, 0, 0));
    EXPECT_EQ(pixelOf(loadBitmap(kThemeResources, 5015)), qRgb(255, 0, 0));
    EXPECT_TRUE(loadBitmap(kProgramResources, 5015).isNull()) << "not in the program's own";
    EXPECT_EQ(pixelOf(loadBitmap(7)), qRgb(0, 0, 0)) << "any source: the first registered";
    EXPECT_EQ(pixelOf(loadIcon(128).pixmap(16, 16)), qRgb(0, 0, 255));

    // The mask is read from the program's resources: its non-white pixels.
    const QBitmap shape = loadMask(kProgramResources, 7);
    ASSERT_FALSE(shape.isNull());
    EXPECT_EQ(QRegion(shape), QRegion(2, 1, 4, 3));
    EXPECT_EQ(QRegion(loadMask(kThemeResources, 7)), QRegion(0, 0, 8, 6));
    EXPECT_TRUE(loadMask(kThemeResources, 8).isNull());

    // Replacing and removing a source take effect at once, whatever was loaded before.
    registerResourceProvider(kThemeResources, encoded({{5015, png(filled({13, 13}, Qt::green))}}));
    EXPECT_EQ(pixelOf(loadBitmap(5015)), qRgb(0, 255, 0));
    registerResourceProvider(kThemeResources, nullptr);
    EXPECT_FALSE(hasResourceSource(kThemeResources));
    EXPECT_TRUE(hasResourceSource(kProgramResources));
    EXPECT_TRUE(loadBitmap(5015).isNull());
    EXPECT_TRUE(loadBitmap("NoSuchSource", 7).isNull());
}

TEST(ResourcesTest, MissingResourcesKeepWindowsWorking)
{
    test::TempFolder folder;
    const std::string debugFile = folder.file("debug.txt");
    setenv("QZ_DEBUG_OUTPUT", debugFile.c_str(), 1);
    debug::reloadSettings();

    const struct
    {
        QPixmap pixmap;
        QSize size;
    } cases[] = {
        {loadBitmap(169, QSize(681, 551)), QSize(681, 551)},
        {loadBitmap(169, QSize(20, 10)), QSize(20, 10)},
        {loadBitmap(kThemeResources, 5012, QSize(13, 13)), QSize(13, 13)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.pixmap.size(), c.size);
        EXPECT_EQ(pixelOf(c.pixmap, c.size.width() - 1, c.size.height() - 1), kMissingResourceFill);
    }
    EXPECT_TRUE(loadBitmap(169).isNull()) << "no size, no fill";
    EXPECT_FALSE(loadIcon(221).isNull()) << "a tray icon must never be empty";
    EXPECT_FALSE(loadIcon(221).pixmap(16, 16).isNull());
    EXPECT_TRUE(loadMask(kProgramResources, 5012).isNull()) << "no shape: the rectangle stays";

    // A window painting a missing background shows the neutral fill.
    class Painted : public CDialogBase
    {
    public:
        Painted() : CDialogBase(102, 60, 40) {}

    protected:
        void paintEvent(QPaintEvent*) override
        {
            QPainter(this).drawPixmap(0, 0, loadBitmap(169, size()));
        }
    } window;
    ASSERT_TRUE(window.Create());
    EXPECT_EQ(window.grab().toImage().pixel(30, 20), kMissingResourceFill);

    unsetenv("QZ_DEBUG_OUTPUT");
    debug::reloadSettings();
    const std::string lines = test::readFile(debugFile);
    std::size_t reports = 0;
    for (std::size_t at = lines.find("bitmap 169 "); at != std::string::npos;
         at = lines.find("bitmap 169 ", at + 1))
        ++reports;
    EXPECT_EQ(reports, 1u) << "a missing number is reported once:\n" << lines;
}

TEST(FontsTest, WindowsFontNamesMapToInstalledKoreanFaces)
{
    const QStringList families = QFontDatabase::families();
    if (!families.contains(QStringLiteral("NanumGothic")))
        GTEST_SKIP() << "fonts-nanum is not installed";
    const QStringList gothic{QStringLiteral("NanumGothic")};
    const QStringList handwriting{QStringLiteral("Nanum Pen Script"),
                                  QStringLiteral("Nanum Brush Script"),
                                  QStringLiteral("NanumMyeongjo")};
    const QStringList sans{QStringLiteral("DejaVu Sans"), QStringLiteral("NanumGothic")};
    const struct
    {
        QString name;
        int pixels;
        bool bold;
        QStringList allowed;
        bool hangul; // the chosen face itself draws Hangul
    } cases[] = {
        {QStringLiteral(u"굴림"), 12, true, gothic, true},
        {QStringLiteral("Gulim"), 12, false, gothic, true},
        {QStringLiteral(u"돋음"), 12, false, gothic, true},
        {QStringLiteral(u"돋움"), 12, false, gothic, true},
        {QStringLiteral("Dotum"), 12, true, gothic, true},
        {QStringLiteral(u"휴먼편지체"), 16, false, handwriting, true},
        {QStringLiteral("Microsoft Sans Serif"), 12, false, sans, false},
    };
    for (const auto& c : cases) {
        const QFont font = windowsFont(c.name, c.pixels, c.bold);
        const QFontInfo info(font);
        EXPECT_TRUE(c.allowed.contains(info.family()))
            << c.name.toStdString() << " -> " << info.family().toStdString();
        EXPECT_EQ(info.pixelSize(), c.pixels) << c.name.toStdString();
        EXPECT_EQ(info.bold(), c.bold) << c.name.toStdString();
        if (c.hangul) {
            EXPECT_TRUE(QFontMetrics(font).inFontUcs4(U'검')) << c.name.toStdString();
        }
    }
    // Installing again changes nothing.
    const auto first = installFontSubstitutions();
    const auto again = installFontSubstitutions();
    ASSERT_EQ(first.size(), again.size());
    for (std::size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(first[i].family, again[i].family) << first[i].windowsName.toStdString();
    EXPECT_EQ(QFont::substitutes(QStringLiteral(u"굴림"))
                  .value(0)
                  .compare(QStringLiteral("NanumGothic"), Qt::CaseInsensitive),
              0);
}

// A window like the main window: no caption, rounded corners, a missing background and the
// white labels of its bottom line in "굴림" 12 px bold.
class SampleWindow : public CDialogBase
{
public:
    SampleWindow() : CDialogBase(102, 681, 551)
    {
        setWindowFlag(Qt::FramelessWindowHint);
        const QFont font = windowsFont(QStringLiteral(u"굴림"), 12, true);
        const struct
        {
            int id;
            QRect place;
            const char16_t* text;
        } labels[] = {
            {1066, {10, 528, 64, 14}, u"엔진 버전 : "},
            {1109, {75, 530, 130, 12}, u"2024년 05월 17일"},
            {1111, {479, 528, 76, 14}, u"마지막 검사 : "},
            {1003, {556, 530, 40, 12}, u"오늘"},
        };
        for (const auto& label : labels) {
            auto* control = placeControl(label.id, new QLabel, label.place);
            control->setFont(font);
            control->setStyleSheet(QStringLiteral("color: white"));
            control->setText(QString::fromUtf16(label.text));
        }
        QPainterPath outline;
        outline.addRoundedRect(QRectF(0, 0, 681, 551), 4, 4);
        setMask(QRegion(outline.toFillPolygon().toPolygon()));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.drawPixmap(0, 0, loadBitmap(169, size()));
        painter.fillRect(QRect(0, 523, 681, 28), QColor(0x32, 0x32, 0x32));
    }
};

TEST(ScreenshotTest, RendersADialogWithItsShapeToPng)
{
    SampleWindow window;
    ASSERT_TRUE(window.Create());
    window.ShowWindow(SW_SHOW);
    const QString path = test::saveScreenshot(window, QStringLiteral("framework_sample_window"));
    ASSERT_FALSE(path.isEmpty());
    EXPECT_TRUE(path.startsWith(test::screenshotFolder()));
    const QImage picture(path);
    ASSERT_EQ(picture.size(), QSize(681, 551));
    // Outside the rounded corner: transparent when rendered, the screen behind under X.
    EXPECT_NE(picture.pixel(0, 0), kMissingResourceFill);
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        EXPECT_EQ(qAlpha(picture.pixel(0, 0)), 0);
    }
    EXPECT_EQ(picture.pixel(340, 200), kMissingResourceFill);
    EXPECT_EQ(picture.pixel(340, 540), qRgb(0x32, 0x32, 0x32));
}

} // namespace
} // namespace qz::framework
