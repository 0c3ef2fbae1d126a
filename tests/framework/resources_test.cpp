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
#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>
#include <QApplication>

#include "framework/dialog.h"
#include "framework/fonts.h"
#include "framework/resources.h"
#include "platform/debug.h"
#include "tests/framework/screenshot.h"
#include "tests/support/temp_folder.h"
#include "tests/support/child_process.h"

namespace qz::framework {
namespace {

// Format_RGB32 has no transparency, so the pixels read back compare equal to qRgb values, whose
// alpha is 255.
QImage filled(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// PNG keeps every pixel exactly, so the tests can compare colours for equality after encoding and
// loading.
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
    // Providers are registered for the whole process, so one left behind would answer loads in
    // later tests. Registering nullptr removes a name, also one that the test has already removed
    // itself.
    ~Sources()
    {
        for (const std::string& name : m_names)
            registerResourceProvider(name, nullptr);
    }
    void add(std::string_view name, std::shared_ptr<ResourceProvider> provider)
    {
        registerResourceProvider(name, std::move(provider));
        // Keeps a copy of the name, because the string_view need not live until the destructor
        // runs.
        m_names.emplace_back(name);
    }

private:
    std::vector<std::string> m_names;
};

// The returned provider owns both tables, so callers can pass temporaries. A number that is not in
// the table gives an empty array, which stands for "not here".
std::shared_ptr<ResourceProvider> encoded(std::map<int, QByteArray> bitmaps,
                                          std::map<int, QByteArray> icons = {})
{
    return std::make_shared<EncodedResourceProvider>(
        [bitmaps = std::move(bitmaps), icons = std::move(icons)](ResourceKind kind, int id) {
            // Every kind other than Bitmap is looked up among the icons.
            const auto& table = kind == ResourceKind::Bitmap ? bitmaps : icons;
            const auto it = table.find(id);
            return it == table.end() ? QByteArray() : it->second;
        });
}

TEST(ResourcesTest, BitmapsIconsAndMasksComeFromTheirSources)
{
    test::TempFolder folder;
    // The folder provider is given the parent folder and finds number 7 as bitmaps/7.png, so
    // subfolder and file name are part of what is tested.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder.file("bitmaps"))));
    // A mask: white background, a black 4 x 3 block at 2, 1.
    QImage mask = filled(QSize(8, 6), Qt::white);
    for (int y = 1; y < 4; ++y)
        for (int x = 2; x < 6; ++x)
            mask.setPixel(x, y, qRgb(0, 0, 0));
    ASSERT_TRUE(mask.save(QString::fromStdString(folder.file("bitmaps/7.png"))));

    Sources sources;
    // Number 7 exists in both sources on purpose: all black here, white at the corner in the
    // program's folder. The pixel at 0, 0 therefore tells which source answered.
    sources.add(kThemeResources, encoded({{5015, png(filled({13, 13}, Qt::red))},
                                          {7, png(filled({8, 6}, Qt::black))}},
                                         {{128, png(filled({16, 16}, Qt::blue))}}));
    // Registered second, so a load of 7 without a source name must still give the black theme
    // bitmap.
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
    // The red version of 5015 was loaded several times above; getting green proves that no earlier
    // pixmap is handed out after its provider was replaced.
    EXPECT_EQ(pixelOf(loadBitmap(5015)), qRgb(0, 255, 0));
    registerResourceProvider(kThemeResources, nullptr);
    EXPECT_FALSE(hasResourceSource(kThemeResources));
    EXPECT_TRUE(hasResourceSource(kProgramResources));
    // Only the program's source is left and it has no 5015, so the load must come back null rather
    // than with the last known picture.
    EXPECT_TRUE(loadBitmap(5015).isNull());
    EXPECT_TRUE(loadBitmap("NoSuchSource", 7).isNull());
}

TEST(ResourcesTest, MissingResourcesKeepWindowsWorking)
{
    test::TempFolder folder;
    const std::string debugFile = folder.file("debug.txt");
    // The debug settings are read again only on reloadSettings, so each change of the variable is
    // followed by that call, here and when it is undone below.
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
        // Looks at the last pixel, for example 680, 550 for a size of 681 x 551, so a fill that
        // covers only part of the pixmap is caught.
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
        // Asks for the bitmap at the window's current size, which is what makes the loader return
        // a fill instead of a null pixmap.
        void paintEvent(QPaintEvent*) override
        {
            QPainter(this).drawPixmap(0, 0, loadBitmap(169, size()));
        }
    } window;
    ASSERT_TRUE(window.Create());
    // grab renders through paintEvent without the window being shown; 30, 20 is the middle of the
    // 60 x 40 area.
    EXPECT_EQ(window.grab().toImage().pixel(30, 20), kMissingResourceFill);

    unsetenv("QZ_DEBUG_OUTPUT");
    debug::reloadSettings();
    const std::string lines = test::readFile(debugFile);
    std::size_t reports = 0;
    // The trailing space keeps longer numbers such as 1690 from matching. Bitmap 169 was asked for
    // at two sizes, once without a size and again while painting, yet must be reported a single
    // time.
    for (std::size_t at = lines.find("bitmap 169 "); at != std::string::npos;
         at = lines.find("bitmap 169 ", at + 1))
        ++reports;
    EXPECT_EQ(reports, 1u) << "a missing number is reported once:\n" << lines;
}

// The families that draw each run of a text in a font.
QStringList runFamilies(const QFont& font, const QString& text)
{
    // A layout has no glyph runs until a line has been created between beginLayout and endLayout.
    // Qt starts a new run where the font changes, so a mixed text shows which faces took part.
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QStringList families;
    for (const QGlyphRun& run : layout.glyphRuns())
        families << run.rawFont().familyName();
    return families;
}

// Whether a run of the text is drawn by the font file of face (a family's names differ by
// locale; its "head" table does not).
bool drawnBy(const QFont& font, const QString& text, const QString& face)
{
    // Starts from a copy of the font so that size and weight stay the same; otherwise a bold
    // request would be compared with the regular file of the face.
    QFont alone = font;
    alone.setFamilies({face});
    const QByteArray wanted = QRawFont::fromFont(alone).fontTable("head");
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    for (const QGlyphRun& run : layout.glyphRuns())
        if (run.rawFont().fontTable("head") == wanted)
            return true;
    return false;
}

// Checks the mapping in this process; returns the first failed check (0: all held).
int checkWindowsFonts()
{
    // Callers that should report the missing faces check for them first and skip; here 0 only
    // keeps the absence from counting as a failure.
    if (!QFontDatabase::hasFamily(QStringLiteral("NanumGothic")) ||
        !QFontDatabase::hasFamily(QStringLiteral("DejaVu Sans")))
        return 0; // nothing to check without the faces
    // The family name is read back from the loaded face and used in the comparisons, as the name
    // asked for may differ from the one reported.
    const QRawFont latin = QRawFont::fromFont(QFont(QStringLiteral("DejaVu Sans")));
    const struct
    {
        const char16_t* name;
        int pixels;
        bool bold;
    } cases[] = {
        {u"굴림", 12, true},
        {u"Gulim", 12, false},
        {u"돋음", 12, false},
        {u"돋움", 12, false},
        {u"Dotum", 12, true},
        {u"휴먼편지체", 16, false},
        {u"Microsoft Sans Serif", 12, false},
    };
    for (const auto& c : cases) {
        const QFont font = windowsFont(QString::fromUtf16(c.name), c.pixels, c.bold);
        const QFontInfo info(font);
        // QFontInfo describes the font that was really picked, not the one requested, so this
        // fails if the mapping put a Korean face first or fell back to something else.
        if (info.family().compare(latin.familyName(), Qt::CaseInsensitive) != 0)
            return 1; // Latin text in the Latin face
        if (info.pixelSize() != c.pixels || info.bold() != c.bold)
            return 2;
        // A file name in one run of the Latin face, the Hangul in a run of a Korean face.
        const QStringList runs = runFamilies(font, QStringLiteral("eicar1.com 검사"));
        if (!drawnBy(font, QStringLiteral("eicar1.com 검사"), QStringLiteral("DejaVu Sans")) ||
            runs.size() < 2)
            return 3;
        // A run outside the Latin face must come from a family that has the glyph for 검, so a
        // fallback that would draw empty boxes is caught.
        for (const QString& family : runs)
            if (family != latin.familyName() &&
                !QRawFont::fromFont(QFont(family)).supportsCharacter(QChar(u'검')))
                return 4;
        if (c.name == std::u16string_view(u"굴림") &&
            !drawnBy(font, QStringLiteral("검사"), QStringLiteral("NanumGothic")))
            return 5; // 굴림's Hangul is NanumGothic's
    }
    // Installing again changes nothing; controls without a font of their own follow the rule.
    const auto first = installFontSubstitutions();
    const auto again = installFontSubstitutions();
    // The sizes are compared first because the loop below indexes both lists by the length of the
    // first.
    if (first.size() != again.size())
        return 6;
    // Each name needs at least two families, since a single one could not supply both a Latin and
    // a Korean face.
    for (std::size_t i = 0; i < first.size(); ++i)
        if (first[i].families != again[i].families || first[i].families.size() < 2)
            return 7;
    if (QFontInfo(QApplication::font()).family().compare(latin.familyName(), Qt::CaseInsensitive) !=
        0)
        return 8;
    return 0;
}

TEST(FontsTest, WindowsFontNamesTakeTheLatinFaceFirstAndHangulFromTheKoreanFace)
{
    if (!QFontDatabase::hasFamily(QStringLiteral("NanumGothic")))
        GTEST_SKIP() << "fonts-nanum is not installed";
    if (!QFontDatabase::hasFamily(QStringLiteral("DejaVu Sans")))
        GTEST_SKIP() << "no DejaVu Sans";
    EXPECT_EQ(checkWindowsFonts(), 0);
}

// The same in a Korean locale, where the font database names the Nanum faces in Korean: the
// mapping still finds them, and says nothing about missing faces.
QZ_TEST_CHILD(koreanLocaleFonts)
{
    // Codes 1 to 8 come from the shared checks; 9 is added here for a complaint about a missing
    // face in the debug file.
    if (const int failed = checkWindowsFonts())
        return failed;
    return test::readFile(arguments.at(0)).find("no installed") == std::string::npos ? 0 : 9;
}

TEST(FontsTest, AKoreanLocaleFindsTheSameFaces)
{
    if (!QFontDatabase::hasFamily(QStringLiteral("NanumGothic")))
        GTEST_SKIP() << "fonts-nanum is not installed";
    test::TempFolder folder;
    const std::string debugFile = folder.file("debug.txt");
    // The child is to start with this locale and debug file, so the variables are set before the
    // spawn and undone right after it. This process does not reload its own debug settings, as the
    // file is meant for the child.
    setenv("LANG", "ko_KR.UTF-8", 1);
    setenv("LC_ALL", "ko_KR.UTF-8", 1);
    setenv("QZ_DEBUG_OUTPUT", debugFile.c_str(), 1);
    test::Child child = test::spawnChild("koreanLocaleFonts", {debugFile});
    unsetenv("QZ_DEBUG_OUTPUT");
    unsetenv("LC_ALL");
    setenv("LANG", "C.UTF-8", 1);
    // The debug file is read only if the check fails, and by then the child has exited, so the
    // message shows its full output.
    EXPECT_EQ(child.waitExit(), 0) << test::readFile(debugFile);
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
        // The places are x, y, width and height inside the dark strip that paintEvent draws from y
        // = 523; the white text would be hard to read without that strip.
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
        // QRegion needs whole-number points, so the curve is flattened and rounded. With a radius
        // of 4 the pixel at 0, 0 falls outside, which the screenshot test relies on.
        setMask(QRegion(outline.toFillPolygon().toPolygon()));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // No source supplies 169 here, so this paints the neutral fill. The strip must come after
        // it, or the background would cover it; 523 + 28 reaches the bottom edge at 551.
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
    // Loads the picture back from disk, so the checks apply to the saved file and not to the live
    // window.
    const QImage picture(path);
    ASSERT_EQ(picture.size(), QSize(681, 551));
    // Outside the rounded corner: transparent when rendered, the screen behind under X.
    EXPECT_NE(picture.pixel(0, 0), kMissingResourceFill);
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        EXPECT_EQ(qAlpha(picture.pixel(0, 0)), 0);
    }
    EXPECT_EQ(picture.pixel(340, 200), kMissingResourceFill);
    // The point lies in the strip and between the labels: the date ends at x = 75 + 130 = 205 and
    // the next label starts at 479, so no text can touch it.
    EXPECT_EQ(picture.pixel(340, 540), qRgb(0x32, 0x32, 0x32));
}

} // namespace
} // namespace qz::framework
