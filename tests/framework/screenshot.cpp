#include "tests/framework/screenshot.h"

#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QSaveFile>
#include <QScreen>
#include <QTest>
#include <QWidget>

namespace qz::test {
namespace {

// On a real display a shown window is taken from the screen, its shape and all.
QPixmap fromScreen(QWidget& widget)
{
    if (QGuiApplication::platformName() != QStringLiteral("xcb") || !widget.isWindow() ||
        !widget.isVisible() || !QTest::qWaitForWindowExposed(&widget))
        return {};
    QScreen* screen = widget.screen();
    const QRect area = widget.frameGeometry();
    return screen ? screen->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                  : QPixmap();
}

QPixmap rendered(QWidget& widget)
{
    const QPixmap picture = widget.grab();
    const QRegion mask = widget.mask();
    if (!widget.isWindow() || mask.isEmpty())
        return picture;
    // Child masks are honoured by rendering; a window's own shape is the window system's.
    QPixmap shaped(picture.size());
    shaped.setDevicePixelRatio(picture.devicePixelRatio());
    shaped.fill(Qt::transparent);
    QPainter painter(&shaped);
    painter.setClipRegion(mask);
    painter.drawPixmap(0, 0, picture);
    return shaped;
}

} // namespace

QString screenshotFolder()
{
    const QString fromEnvironment = qEnvironmentVariable("QZ_SCREENSHOT_DIR");
    return fromEnvironment.isEmpty() ? QStringLiteral(QZ_SCREENSHOT_DIR) : fromEnvironment;
}

QString saveScreenshot(QWidget& widget, const QString& name)
{
    const QString folder = screenshotFolder();
    if (!QDir().mkpath(folder))
        return {};
    QPixmap picture = fromScreen(widget);
    if (picture.isNull())
        picture = rendered(widget);
    const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
    // Whole or not at all: a viewer (or another run) never sees half a file.
    QSaveFile file(path);
    if (picture.isNull() || !file.open(QIODevice::WriteOnly) || !picture.save(&file, "PNG") ||
        !file.commit())
        return {};
    return path;
}

} // namespace qz::test
