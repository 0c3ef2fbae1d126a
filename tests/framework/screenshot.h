#pragma once
// Screenshots of windows for tests: PNG files in the build folder (never committed).
//
// Tests render on Qt's offscreen platform, where a window's shape is applied to the picture
// (transparent outside its mask) but never to a real window. To see real window shapes and
// stacking, run the screenshot tests on a virtual X display instead:
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb ctest --test-dir <build> -R
//   Screenshot
//
// There a visible top-level window is grabbed from the screen (shapes show against the root
// window; opacity would need a compositor).

#include <QString>

class QWidget;

namespace qz::test {

// $QZ_SCREENSHOT_DIR, else the build's screenshots folder.
QString screenshotFolder();
// Writes the widget as <screenshotFolder()>/<name>.png; the path, or empty when it failed.
QString saveScreenshot(QWidget& widget, const QString& name);

} // namespace qz::test
