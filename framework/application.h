#pragma once
// The application object of the Qt front end and the joint between Qt's event loop and the
// platform's window layer.
//
// The GUI thread's platform message queue is watched by Qt (an eventfd under a socket notifier):
// whenever a message is sent or posted to one of its windows, from another thread or another
// process, the event loop wakes and hands the waiting messages to their windows. Long work on
// the GUI thread stays responsive with PumpMessages/PumpFor, which process Qt's events (input,
// timers, paints) and the platform's messages alike.
//
// A WM_QUIT taken from the GUI thread's queue ends every running event loop
// (QCoreApplication::exit with its code), as it ends every message loop on Windows.

#include <QApplication>

#include "platform/types.h"

namespace qz::framework {

// The front end's QApplication: joins the platform's message queue, installs the font
// substitutions and gives key events to the dialogs' pre-translation before Qt delivers them.
class Application : public QApplication
{
    Q_OBJECT

public:
    Application(int& argc, char** argv);
    ~Application() override;

    // Key presses and releases go to the PreTranslateMessage of every dialog from the receiver
    // up to its window first; one that returns true consumes the event.
    bool notify(QObject* receiver, QEvent* event) override;
};

// Watches the calling thread's platform queue from Qt's event loop. Only the thread of the
// QCoreApplication (the GUI thread) can be joined; true when it is (again or already).
bool joinMessageQueue();

// Processes the waiting Qt events (all of them, user input included) and the platform messages
// of the calling thread once. False when a WM_QUIT came meanwhile (the event loops now end).
bool PumpMessages();
// PumpMessages in rounds with a 1 ms sleep after each, until milliseconds have passed (at least
// one round). False when a WM_QUIT came meanwhile.
bool PumpFor(DWORD milliseconds);

} // namespace qz::framework
