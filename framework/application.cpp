#include "framework/application.h"

#include <chrono>
#include <exception>
#include <thread>

#include <QKeyEvent>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

#include "framework/dialog.h"
#include "framework/fonts.h"
#include "framework/keys.h"
#include "platform/debug.h"
#include "platform/window.h"

namespace qz::framework {
namespace {

// Counts the WM_QUITs taken from the GUI thread's queue, so that a pump can tell one came.
int g_quitsSeen = 0;
QPointer<QSocketNotifier> g_notifier;

bool onGuiThread()
{
    const QCoreApplication* application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

// Hands every waiting platform message of the calling thread to its window. A WM_QUIT at the
// head of the GUI thread's queue is taken off and ends the event loops, so that the queue never
// stays readable; on another thread it stays queued for that thread's own loop.
void drainPlatformQueue()
{
    if (qz::PumpMessages() || !onGuiThread())
        return;
    MSG message;
    if (!peekMessage(message, true))
        return;
    if (message.message != WM_QUIT) {
        dispatchMessage(message);
        return;
    }
    ++g_quitsSeen;
    QCoreApplication::exit(static_cast<int>(message.wParam));
}

bool callPreTranslate(CDialogBase& dialog, const MSG& message)
{
    try {
        return dialog.PreTranslateMessage(message);
    } catch (const std::exception& e) {
        debug::output(std::string("PreTranslateMessage failed: ") + e.what());
    } catch (...) {
        debug::output("PreTranslateMessage failed");
    }
    return false;
}

// The dialogs from the receiver up to its window see the key, innermost first; the walk ends at
// the window, so a dialog owned by another keeps its keys to itself.
bool preTranslateKey(QWidget* receiver, QKeyEvent* event)
{
    CDialogBase* innermost = nullptr;
    for (QWidget* widget = receiver; widget; widget = widget->parentWidget()) {
        if (auto* dialog = qobject_cast<CDialogBase*>(widget)) {
            if (!innermost)
                innermost = dialog;
            if (callPreTranslate(*dialog, keyMessage(*event, innermost->GetSafeHwnd())))
                return true;
        }
        if (widget->isWindow())
            break;
    }
    return false;
}

} // namespace

Application::Application(int& argc, char** argv) : QApplication(argc, argv)
{
    joinMessageQueue();
    installFontSubstitutions();
}

Application::~Application() = default;

bool Application::notify(QObject* receiver, QEvent* event)
{
    const QEvent::Type type = event->type();
    if ((type == QEvent::KeyPress || type == QEvent::KeyRelease) && receiver->isWidgetType() &&
        preTranslateKey(static_cast<QWidget*>(receiver), static_cast<QKeyEvent*>(event)))
        return true;
    return QApplication::notify(receiver, event);
}

bool joinMessageQueue()
{
    if (!onGuiThread())
        return false;
    if (g_notifier)
        return true;
    const int fd = messageQueueFd();
    if (fd < 0) {
        debug::output("framework: the GUI thread has no platform message queue");
        return false;
    }
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] { drainPlatformQueue(); });
    g_notifier = notifier;
    return true;
}

bool PumpMessages()
{
    if (!onGuiThread())
        return qz::PumpMessages();
    const int quitsBefore = g_quitsSeen;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    drainPlatformQueue();
    return g_quitsSeen == quitsBefore;
}

bool PumpFor(DWORD milliseconds)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto length = std::chrono::milliseconds(milliseconds);
    bool noQuit = true;
    do {
        noQuit = PumpMessages() && noQuit;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (Clock::now() - start < length);
    return noQuit;
}

} // namespace qz::framework
