// QzFree, the front end: the application object of the framework, the fonts, the skin and the
// message boxes, then the start-up of CBrevanthorixFreeApp.
#include <cstdio>
#include <cstdlib>

#include "app/ui/brevanthorix_app.h"
#include "app/ui/popup_msg.h"
#include "framework/application.h"
#include "framework/fonts.h"
#include "framework/theme_library.h"

namespace {

bool hasDisplay()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* value = std::getenv(name); value && *value)
            return true;
    // A platform chosen explicitly (offscreen, vnc, ...) needs no display server.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    return platform && *platform;
}

} // namespace

int main(int argc, char** argv)
{
    if (!hasDisplay()) {
        std::fprintf(stderr,
                     "QzFree: no graphical display (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                     "Scan from the console instead, through the protection service:\n"
                     "  QzShellScan PATH...          scan files and folders\n"
                     "  QzShellScan --clean PATH...  scan and clean (a backup is kept)\n");
        return 2;
    }
    qz::framework::Application application(argc, argv);
    qz::framework::installFontSubstitutions();
    if (!qz::framework::loadThemeLibrary())
        std::fprintf(stderr, "QzFree: the skin library Theme000.so is missing; plain look.\n");
    qz::app::installMessageBoxHandler();

    qz::app::CBrevanthorixFreeApp app(qz::app::CBrevanthorixFreeApp::commandLineOf(argc, argv));
    app.InitInstance();
    return app.ExitInstance();
}
