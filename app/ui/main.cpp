// QzFree, the front end: the application object of the framework, the fonts, the skin and the
// message boxes, then the start-up of CBrevanthorixFreeApp.
#include <cstdio>
#include <cstdlib>

#include "app/ui/shell/brevanthorix_app.h"
#include "app/ui/shell/popup_msg.h"
#include "framework/application.h"
#include "framework/fonts.h"
#include "framework/theme_library.h"

namespace {

// Decides from environment variables alone, without trying to connect. A variable that is set but
// empty counts as unset, so an empty DISPLAY with a filled WAYLAND_DISPLAY still gives true on the
// second turn of the loop.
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
    // Tested before the application object is built, so a console user gets this hint and exit
    // code 2 rather than a failure from inside the GUI start.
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
    qz::app::installMessageBoxHandler();
    // Loaded and PlainLook both go on to the start-up below; Refused ends with exit code 1 before
    // the CBrevanthorixFreeApp object exists.
    switch (qz::app::StartSkin(qz::framework::kThemeLibraryName)) {
    case qz::app::SkinStart::Loaded:
        break;
    case qz::app::SkinStart::PlainLook:
        std::fprintf(stderr, "QzFree: %s; plain look.\n",
                     qz::framework::themeLibraryError().c_str());
        break;
    case qz::app::SkinStart::Refused:
        std::fprintf(stderr, "QzFree: %s; ending.\n", qz::framework::themeLibraryError().c_str());
        return 1;
    }

    // Declared after application and therefore destroyed before it, so its destructor still runs
    // with the framework's application object alive.
    qz::app::CBrevanthorixFreeApp app(qz::app::CBrevanthorixFreeApp::commandLineOf(argc, argv));
    app.InitInstance();
    return app.ExitInstance();
}
