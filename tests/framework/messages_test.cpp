// The joint of Qt's event loop and the platform's window layer: messages from other threads and
// processes, pumping during long work, timers by id, WM_QUIT.
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QThread>
#include <QTimer>

#include <unistd.h>

#include "framework/application.h"
#include "framework/dialog.h"
#include "framework/keys.h"
#include "platform/text.h"
#include "tests/framework/pump.h"
#include "tests/support/child_process.h"

namespace qz::framework {
namespace {

using test::pumpUntil;

// The process id separates processes running side by side, the counter separates calls within one:
// the first call in process 4321 with "Main" gives "QzFrameworkTest Main 4321-1".
std::u16string uniqueName(const char* what)
{
    static int counter = 0;
    return text::fromUtf8(text::format("QzFrameworkTest %s %d-%d", what, getpid(), ++counter));
}

class Dialog : public CDialogBase
{
public:
    Dialog() : CDialogBase(163, 681, 495) {}
};

// Runs work on another thread while the GUI thread keeps its event loop going.
class Worker
{
public:
    // The thread starts inside the constructor with its own copy of work, so anything work
    // captures by reference must outlive this object.
    template <typename F>
    explicit Worker(F work)
        : m_thread([this, work] {
              work();
              m_done = true;
          })
    {}
    // The join does not pump. Work that sends to the GUI thread needs its answers first, so
    // finishWhilePumping has to come before the destructor, or both threads would wait for each
    // other.
    ~Worker() { m_thread.join(); }
    bool finishWhilePumping()
    {
        return pumpUntil([this] { return m_done.load(); }, 30000);
    }

private:
    // Declared before m_thread because members are initialised in this order: the flag must be
    // false before the new thread can set it to true. The other way round, the initialiser could
    // wipe out a finished run.
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

TEST(MessagesTest, SendsFromAnotherThreadBlockUntilTheGuiThreadHandledThem)
{
    Dialog dialog;
    std::atomic<bool> handled{false};
    QThread* handlerThread = nullptr;
    // Returns the product of both parameters, so the 6 and 7 sent below must come back as 42,
    // which shows that neither was lost or swapped for a default.
    dialog.onMessage(0x1A42, [&](WPARAM w, LPARAM l) {
        handlerThread = QThread::currentThread();
        handled = true;
        return static_cast<LRESULT>(w) * l;
    });
    std::string received;
    dialog.onCopyData(8624, [&](const COPYDATASTRUCT& data) {
        received.assign(static_cast<const char*>(data.lpData), data.cbData);
        return LRESULT{1998};
    });
    ASSERT_TRUE(dialog.Create());
    const HWND hwnd = dialog.GetSafeHwnd();

    LRESULT privateResult = 0;
    // Copied from handled right after SendMessage returns. A send that only queued the message
    // could return while handled is still false.
    bool handledWhenAnswered = false;
    LRESULT copyResult = 0;
    LRESULT unknownCopyResult = -1;
    Worker worker([&] {
        privateResult = SendMessage(hwnd, 0x1A42, 6, 7);
        handledWhenAnswered = handled;
        std::string record(1998, '\0');
        // Ten bytes of text in a record of 1998, the rest zeros. The handler builds its string
        // from cbData rather than up to the first zero, so the size check fails if the record is
        // cut at the end of the text.
        std::memcpy(record.data(), "EICAR-Test", 10);
        COPYDATASTRUCT data{8624, static_cast<DWORD>(record.size()), record.data()};
        copyResult = SendMessage(hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
        // Has the same bytes but number 8634, for which no handler is registered. The answer must
        // be 0, and the starting value of -1 shows that an answer was really stored.
        COPYDATASTRUCT other{8634, static_cast<DWORD>(record.size()), record.data()};
        unknownCopyResult = SendMessage(hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&other));
    });
    // The results are plain variables written by the worker. They may be read here only because
    // seeing m_done set through the atomic orders those writes before the reads.
    ASSERT_TRUE(worker.finishWhilePumping());
    EXPECT_EQ(privateResult, 42);
    EXPECT_TRUE(handledWhenAnswered);
    EXPECT_EQ(handlerThread, dialog.thread()) << "handlers run on the GUI thread";
    EXPECT_EQ(copyResult, 1998);
    EXPECT_EQ(received.size(), 1998u);
    EXPECT_EQ(received.substr(0, 10), "EICAR-Test");
    EXPECT_EQ(unknownCopyResult, 0);
}

TEST(MessagesTest, TheGuiThreadSendingBackToAWaitingSenderDoesNotDeadlock)
{
    Dialog dialog;
    // Sends back while the first sender is still blocked in its own SendMessage. The inner answer
    // 41 plus 1 gives the 42 that the worker gets.
    dialog.onMessage(WM_USER + 7, [](WPARAM sender, LPARAM) {
        return SendMessage(reinterpret_cast<HWND>(sender), WM_USER + 8, 0, 0) + 1;
    });
    ASSERT_TRUE(dialog.Create());
    const HWND hwnd = dialog.GetSafeHwnd();

    LRESULT result = 0;
    Worker worker([&] {
        // Created on the worker thread, so WM_USER + 8 has to be answered by that thread while it
        // waits for the dialog. If a waiting sender served no incoming sends, neither side could
        // go on.
        const HWND own = createWindow(u"", u"", [](HWND, UINT message, WPARAM, LPARAM) {
            return message == WM_USER + 8 ? LRESULT{41} : LRESULT{0};
        });
        result = SendMessage(hwnd, WM_USER + 7, reinterpret_cast<WPARAM>(own), 0);
        // Destroyed on the thread that created it, and only after the exchange is over, since the
        // dialog's handler uses this handle.
        destroyWindow(own);
    });
    ASSERT_TRUE(worker.finishWhilePumping());
    EXPECT_EQ(result, 42);
}

// A second process that finds the dialog by its class and sends it WM_COPYDATA 2024 and the
// private message 0x221E. Exit code: 0 when every answer was right, else one bit per wrong one.
QZ_TEST_CHILD(sendToDialog)
{
    const std::u16string className = text::fromUtf8(arguments.at(0));
    const std::string payload = arguments.at(1);
    const HWND dialog = FindWindow(className.c_str(), nullptr);
    // 100 cannot be confused with the problem bits, whose sum is at most 1 + 2 + 4 = 7.
    if (!dialog)
        return 100;
    int problems = 0;
    // The parent adds 1000 to the size it received, so neither a plain 0 nor a bare byte count
    // passes for the handler's answer.
    COPYDATASTRUCT data{2024, static_cast<DWORD>(payload.size()),
                        const_cast<char*>(payload.data())};
    if (SendMessage(dialog, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)) !=
        static_cast<LRESULT>(payload.size()) + 1000)
        problems |= 1;
    // Number 2025 has no handler in the parent, so the answer must be 0; the parent also checks
    // that this block never reached the handler for 2024.
    COPYDATASTRUCT unknown{2025, 1, const_cast<char*>(payload.data())};
    if (SendMessage(dialog, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&unknown)) != 0)
        problems |= 2;
    if (SendMessage(dialog, 0x221E, 20, 3) != 23)
        problems |= 4;
    return problems;
}

TEST(MessagesTest, AnotherProcessFindsTheDialogByClassAndSendsItCopyData)
{
    Dialog dialog;
    // The name must be unique because the child searches by class alone: with a fixed name it
    // could find the dialog of another test process running at the same time.
    const std::u16string className = uniqueName("Brevanthorix Free Main");
    ASSERT_TRUE(dialog.setWindowClass(className));
    std::vector<std::string> received;
    dialog.onCopyData(2024, [&](const COPYDATASTRUCT& data) {
        received.emplace_back(static_cast<const char*>(data.lpData), data.cbData);
        return static_cast<LRESULT>(data.cbData) + 1000;
    });
    dialog.onMessage(0x221E, [](WPARAM w, LPARAM l) { return static_cast<LRESULT>(w) + l; });
    allowMessageFromOtherProcesses(0x221E);
    ASSERT_TRUE(dialog.Create());

    // Four Hangul syllables at 3 bytes each, a space and five digits make 18 bytes in UTF-8, so
    // the child expects 1018. The non-ASCII text also shows that the bytes arrive unchanged.
    const std::string payload = text::toUtf8(u"최신항목 10000");
    test::Child child = test::spawnChild("sendToDialog", {text::toUtf8(className), payload});
    int exitCode = -2;
    {
        // waitExit blocks, and the child in turn waits for this dialog's answers. Waiting on a
        // worker leaves the GUI thread free to pump; waiting here directly would leave both
        // processes stuck.
        Worker waiter([&] { exitCode = child.waitExit(); });
        ASSERT_TRUE(waiter.finishWhilePumping());
    }
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(received, std::vector<std::string>{payload});
}

TEST(MessagesTest, PumpMessagesKeepsTimersPostsAndQtEventsGoingDuringLongWork)
{
    Dialog dialog;
    int ticks = 0;
    int posts = 0;
    dialog.onTimer(1, [&] { ++ticks; });
    dialog.onMessage(WM_USER + 3, [&](WPARAM, LPARAM) { return LRESULT{++posts}; });
    ASSERT_TRUE(dialog.Create());
    ASSERT_TRUE(dialog.SetTimer(1, 10));
    bool singleShot = false;
    QTimer::singleShot(0, &dialog, [&] { singleShot = true; });
    const HWND hwnd = dialog.GetSafeHwnd();
    // The poster takes only the handle, by value, and never touches the dialog object; the
    // counting happens in the handler that the pump runs.
    std::thread poster([hwnd] {
        for (int i = 0; i < 5; ++i)
            PostMessage(hwnd, WM_USER + 3, 0, 0);
    });

    // Long work on the GUI thread that never returns to the event loop, only pumps.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ends once timer, posts and Qt event have all come through, or after 10 seconds, so a source
    // that starves shows up as a failed check below instead of a hang.
    while (!(ticks >= 3 && posts == 5 && singleShot) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // True means that no WM_QUIT was met; the quitEndsTheLoops child covers the other case.
        EXPECT_TRUE(CDialogBase::PumpMessages());
    }
    // Joined before any check, as destroying a std::thread that is still joinable ends the
    // program.
    poster.join();
    EXPECT_GE(ticks, 3);
    EXPECT_EQ(posts, 5);
    EXPECT_TRUE(singleShot);

    // PumpFor handles what waits, however short the time.
    EXPECT_TRUE(dialog.post(WM_USER + 3));
    EXPECT_TRUE(dialog.post(WM_USER + 3));
    // Two posts wait on top of the five already counted, so one call with a bound of 1 ms must
    // bring the count to 7.
    EXPECT_TRUE(CDialogBase::PumpFor(1));
    EXPECT_EQ(posts, 7);
}

TEST(MessagesTest, PumpMessagesGivesQueuedKeysToThePreTranslation)
{
    class Swallower : public Dialog
    {
    public:
        int swallowed = 0;
        bool PreTranslateMessage(const MSG& message) override
        {
            // Returning true consumes the message and false lets it go on to the control. Of the
            // two keys posted below, Escape has to count as a page key and B must not.
            if (!isPageKey(message))
                return false;
            ++swallowed;
            return true;
        }
    } page;
    int cancels = 0;
    page.onCommand(IDCANCEL, [&] { ++cancels; });
    ASSERT_TRUE(page.Create());
    page.ShowWindow(SW_SHOW);
    auto* edit = page.placeControl(1200, new QLineEdit, QRect(0, 0, 100, 20));

    // Qt's queue takes ownership of the events and delivers nothing until the pump runs. B comes
    // after Escape to show that a swallowed key does not stop the keys behind it.
    QCoreApplication::postEvent(edit, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, {}));
    QCoreApplication::postEvent(edit, new QKeyEvent(QEvent::KeyPress, Qt::Key_B, {}, "b"));
    EXPECT_TRUE(CDialogBase::PumpMessages());
    EXPECT_EQ(page.swallowed, 1);
    EXPECT_EQ(cancels, 0);
    EXPECT_EQ(edit->text(), QStringLiteral("b"));
    EXPECT_TRUE(page.isVisible());
}

TEST(MessagesTest, TimersFollowWindowsRulesOneTimerPerIdAndWindow)
{
    Dialog dialog;
    std::map<UINT_PTR, int> counts;
    // Timer 2 gets a second handler just below, which must replace this one: if both ran, a single
    // tick would count 2 and the later check for exactly 1 would fail.
    for (UINT_PTR id : {1, 2, 3, 4})
        dialog.onTimer(id, [&counts, id] { ++counts[id]; });
    // Timer 2 is a one-shot: it kills itself, as the start-work timer does.
    dialog.onTimer(2, [&] {
        ++counts[2];
        EXPECT_TRUE(dialog.KillTimer(2));
    });
    ASSERT_TRUE(dialog.Create());

    EXPECT_EQ(dialog.SetTimer(0, 10), 0u) << "id 0 is no timer";
    EXPECT_FALSE(dialog.KillTimer(9)) << "never set";
    EXPECT_EQ(dialog.SetTimer(1, 10), 1u);
    EXPECT_EQ(dialog.SetTimer(2, 10), 2u);
    // Set to an hour, then again to 10 ms: the second setting replaces the first.
    EXPECT_EQ(dialog.SetTimer(3, 3600000), 3u);
    EXPECT_EQ(dialog.SetTimer(3, 10), 3u);
    // Set twice, killed once: no second timer of that id keeps running.
    EXPECT_EQ(dialog.SetTimer(4, 10), 4u);
    EXPECT_EQ(dialog.SetTimer(4, 10), 4u);

    // Also proves the reset of timer 3: with the hour still in force it could not tick twice
    // within pumpUntil's default bound of 10 seconds.
    ASSERT_TRUE(pumpUntil([&] { return counts[3] >= 2 && counts[4] >= 1 && counts[2] >= 1; }));
    EXPECT_TRUE(dialog.KillTimer(4));
    EXPECT_FALSE(dialog.KillTimer(4));
    // Snapshots are taken after the kill. Ten more ticks of timer 1 at 10 ms leave roughly 100 ms
    // in which a leftover timer 4 would show itself.
    const int fourAtKill = counts[4];
    const int oneAtKill = counts[1];
    // Timer 1 serves as the clock: ten more of its ticks.
    ASSERT_TRUE(pumpUntil([&] { return counts[1] >= oneAtKill + 10; }));
    EXPECT_EQ(counts[2], 1) << "a timer killed in its handler fires once";
    EXPECT_EQ(counts[4], fourAtKill) << "a killed timer stays quiet";

    // Destroying the window stops its timers.
    int clock = 0;
    // Timer 1 can no longer serve as the clock once its window is gone, so a QTimer that does not
    // depend on the dialog measures the wait.
    QTimer qtClock;
    QObject::connect(&qtClock, &QTimer::timeout, [&] { ++clock; });
    qtClock.start(10);
    EXPECT_TRUE(dialog.DestroyWindow());
    const int oneAtDestroy = counts[1];
    ASSERT_TRUE(pumpUntil([&] { return clock >= 10; }));
    EXPECT_EQ(counts[1], oneAtDestroy);
    EXPECT_FALSE(dialog.KillTimer(1));
}

TEST(MessagesTest, TimersAreSetOnlyOnTheDialogsThread)
{
    Dialog dialog;
    ASSERT_TRUE(dialog.Create());
    // Both start at the opposite of what is expected, so the checks pass only if the worker's
    // calls really returned a refusal.
    UINT_PTR fromWorker = 99;
    bool killedFromWorker = true;
    ASSERT_EQ(dialog.SetTimer(7, 1000), 7u);
    std::thread([&] {
        fromWorker = dialog.SetTimer(8, 10);
        // The GUI thread sits in join without pumping, so both calls must be refused at once
        // rather than handed over to it. That KillTimer(7) still succeeds afterwards shows the
        // refused kill left the timer alone.
        killedFromWorker = dialog.KillTimer(7);
    }).join();
    EXPECT_EQ(fromWorker, 0u);
    EXPECT_FALSE(killedFromWorker);
    EXPECT_TRUE(dialog.KillTimer(7));
}

// WM_QUIT ends the event loops for good, so it is tried in a process of its own. Exit code:
// 0 when the modal run ended with -1 and a pump reported the quit, else one bit per fault.
QZ_TEST_CHILD(quitEndsTheLoops)
{
    int problems = 0;
    class Quitter : public CDialogBase
    {
    public:
        Quitter() : CDialogBase(100, 100, 100) {}

    protected:
        bool OnInitDialog() override
        {
            // The quit is posted while the dialog is still being set up. DoModal must then end
            // with -1, not with the 3 given here, and leave no window behind.
            PostQuitMessage(3);
            return true;
        }
    } dialog;
    if (dialog.DoModal() != -1)
        problems |= 1;
    if (dialog.GetSafeHwnd() != nullptr)
        problems |= 2;
    PostQuitMessage(4);
    // No modal loop runs now, so the pump itself meets the quit and reports it with false. The
    // next pump must return true again.
    if (PumpMessages())
        problems |= 4;
    if (!PumpMessages())
        problems |= 8; // the quit was taken off the queue
    return problems;
}

TEST(MessagesTest, AQuitMessageEndsTheModalRunAndIsReportedByThePump)
{
    test::Child child = test::spawnChild("quitEndsTheLoops");
    EXPECT_EQ(child.waitExit(), 0);
}

} // namespace
} // namespace qz::framework
