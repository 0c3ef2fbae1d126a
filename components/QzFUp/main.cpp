// QzFUp: the signature updater the main window starts with "/show" (manual), "/hide"
// (automatic, window hidden) or "/HideDlgShow" (automatic, window shown).
//
// Exit status: 0 updated or up to date, 1 failed, 2 bad arguments, 3 another update runs.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "components/QzFUp/update_window.h"
#include "components/QzFUp/updater.h"
#include "common/user_data.h"
#include "framework/application.h"
#include "platform/paths.h"

namespace {

enum class Mode {
    Show,
    Hide,
    HideDialogShow,
};

int exitStatus(const qz::fup::Outcome& outcome)
{
    switch (outcome.status) {
    case qz::fup::Outcome::Status::Updated:
    case qz::fup::Outcome::Status::UpToDate:
        return 0;
    case qz::fup::Outcome::Status::Busy:
        return 3;
    case qz::fup::Outcome::Status::Failed:
        break;
    }
    return 1;
}

// The reports of a finished update; a second updater that found the lock taken reports nothing,
// since the running one will.
// When the root side ran the update, its reports are the files the main window reads.
void report(const qz::fup::Outcome& outcome, const qz::fup::Target& target, bool ranOnRootSide)
{
    if (outcome.status == qz::fup::Outcome::Status::Busy)
        return;
    std::string error;
    if (!ranOnRootSide && !qz::fup::writeReports(outcome, target, &error))
        std::fprintf(stderr, "QzFUp: %s\n", error.c_str());
    qz::fup::sendReport(qz::fup::reportNumber(outcome));
}

bool hasDisplay()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform)
        return true;
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: QzFUp /show | /hide | /HideDlgShow\n");
        return 2;
    }
    Mode mode;
    if (strcasecmp(argv[1], "/show") == 0)
        mode = Mode::Show;
    else if (strcasecmp(argv[1], "/hide") == 0)
        mode = Mode::Hide;
    else if (strcasecmp(argv[1], "/HideDlgShow") == 0)
        mode = Mode::HideDialogShow;
    else {
        std::fprintf(stderr, "QzFUp: unknown argument %s\n", argv[1]);
        return 2;
    }

    const qz::fup::Settings settings = qz::fup::readSettings();
    const bool root = ::geteuid() == 0;
    // A normal user of a system installation cannot write what the root service loads: the
    // root side is asked to update it, and when it may not be, the user's own copy is updated.
    const bool userOfSystem = !root && !qz::userdata::ownsProgramFolder();
    const qz::fup::Target target = qz::fup::targetFor(root, !userOfSystem);
    const std::string systemStatus = qz::paths::join(
        qz::paths::programFolder(), qz::fup::kEngineDateFolder, qz::fup::kStatusFileName);
    bool ranOnRootSide = false;
    auto work = [&](const qz::fup::Progress& progress) {
        if (userOfSystem)
            return qz::fup::updateAsUser(settings, target, systemStatus, qz::fup::requestRootUpdate,
                                         progress, &ranOnRootSide);
        return qz::fup::runUpdate(settings, target, progress);
    };

    if (mode != Mode::Hide && !hasDisplay()) {
        std::fprintf(stderr, "QzFUp: no display; updating without the window\n");
        mode = Mode::Hide;
    }
    if (mode == Mode::Hide) {
        const qz::fup::Outcome outcome = work({});
        report(outcome, target, ranOnRootSide);
        std::printf("%s\n", qz::fup::resultLine(outcome).c_str());
        return exitStatus(outcome);
    }

    qz::framework::Application application(argc, argv);
    int status = 1;
    qz::fup::UpdateWindow window(
        work,
        [&](const qz::fup::Outcome& outcome) {
            report(outcome, target, ranOnRootSide);
            status = exitStatus(outcome);
        },
        mode == Mode::HideDialogShow);
    window.show();
    window.start();
    window.exec();
    return status;
}
