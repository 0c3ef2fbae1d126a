// The colour-text static over a skin bitmap.
#include <memory>

#include <gtest/gtest.h>

#include <QImage>

#include "controls/skin_static.h"
#include "framework/dialog.h"
#include "framework/resources.h"

namespace qz::controls {
namespace {

// The alpha byte is 0xFF in all three, because an opaque pixel reads back that way and the tests
// compare whole pixel values.
constexpr QRgb kPanel = 0xFF203040;
constexpr QRgb kDialog = 0xFF808080;
constexpr QRgb kText = 0xFFFFD000;

class PanelPicture : public framework::ResourceProvider
{
public:
    QImage image(framework::ResourceKind /*kind*/, int id) override
    {
        // An id other than 300 gives a null image. The test relies on this when it asks for
        // picture 999.
        if (id != 300)
            return {};
        // The picture is 60 pixels wide and the label 100, so x = 2 falls on the picture and x =
        // 80 beside it.
        QImage panel(60, 30, QImage::Format_RGB32);
        panel.fill(kPanel);
        return panel;
    }
};

class SkinStaticTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        framework::registerResourceProvider(framework::kThemeResources,
                                            std::make_shared<PanelPicture>());
    }
    void TearDown() override
    {
        // Registering null replaces the provider, so the panel picture does not stay behind for
        // later tests.
        framework::registerResourceProvider(framework::kThemeResources, nullptr);
    }

    // Pixels of (antialiased) yellow text in a grab of the dialog: neither panel nor dialog
    // nor dark text comes near that colour.
    static int textPixels(const QImage& image)
    {
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QRgb pixel = image.pixel(x, y);
                // kText has red 0xFF and blue 0, so it counts. The panel (red 0x20), the dialog
                // (red 0x80) and black text (red 0) all fail the red test.
                count += qRed(pixel) > 0xC0 && qBlue(pixel) < 0x60 ? 1 : 0;
            }
        return count;
    }
};

TEST_F(SkinStaticTest, DrawsColouredTextOverItsBitmapAndTheDialogElsewhere)
{
    framework::CDialogBase dialog(100, 200, 100);
    dialog.setAutoFillBackground(true);
    QPalette palette = dialog.palette();
    palette.setColor(QPalette::Window, QColor(kDialog));
    dialog.setPalette(palette);
    auto* label = dialog.placeControl(1010, new CxSkinStatic, {0, 0, 100, 30});
    ASSERT_TRUE(dialog.Create());
    label->SetBkBitmap(300);
    label->SetTextColor(QColor(kText));
    label->setAlignment(Qt::AlignCenter);

    QImage shot = dialog.grab().toImage();
    EXPECT_EQ(shot.pixel(2, 2), kPanel);
    EXPECT_EQ(shot.pixel(80, 2), kDialog); // beyond the bitmap: no grey box
    // No text is set yet, so this zero shows that the picture and the dialog add nothing to the
    // count.
    EXPECT_EQ(textPixels(shot), 0);

    EXPECT_TRUE(dialog.SetDlgItemText(1010, QStringLiteral("Realtime 실시간")));
    EXPECT_EQ(dialog.GetDlgItemText(1010), QStringLiteral("Realtime 실시간"));
    shot = dialog.grab().toImage();
    EXPECT_GT(textPixels(shot), 0);
    // The call returns the colour it replaces. The caption is still there, but in black it drops
    // out of the yellow count.
    EXPECT_EQ(label->SetTextColor(Qt::black), QColor(kText));
    EXPECT_EQ(textPixels(dialog.grab().toImage()), 0);

    label->SetBkBitmap(999); // a number the library lacks
    EXPECT_TRUE(label->background().isNull());
    EXPECT_EQ(dialog.grab().toImage().pixel(2, 2), kDialog);
    dialog.DestroyWindow();
}

} // namespace
} // namespace qz::controls
