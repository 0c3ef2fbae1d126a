/*
 * Exercises windows, message queues and pumping, first between threads of one process and then
 * between this process and spawned peers. Each window gets a lambda as its procedure, which
 * records what it receives in variables of the test; the test compares those records with what the
 * sends, posts and pumps returned. A message from another thread waits until the owning thread
 * pumps or is itself waiting in a send, so the tests control when the owner does either. In the
 * two-process tests a peer reports that it is ready through a pipe, gives its verdict as an exit
 * code, and is found by a class name passed as an argument.
 */
#include "platform/window.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/text.h"
#include "tests/support/child_process.h"

namespace qz {
namespace {

// Class names are unique per test process: tests of several executables run at once and every
// process of the user can see every other's top-level windows.
std::u16string uniqueName(const std::string& tag)
{
    // The pid separates processes and the counter separates calls, so two calls with the same tag
    // still give different names. It is atomic because tests may create names on several threads.
    static std::atomic<int> counter{0};
    return text::fromUtf8("QzTest " + std::to_string(getpid()) + " " + tag + " " +
                          std::to_string(counter++));
}

// A time-out (0) and an error (-1) from poll both count as not readable. So does a hang-up without
// data, which sets POLLHUP but not POLLIN; startPeer relies on this when a child ends without
// writing.
bool readableWithin(int fd, int milliseconds)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, milliseconds) == 1 && (p.revents & POLLIN);
}

bool readableNow(int fd)
{
    // With a time-out of 0 poll looks once and returns, so this can assert that a queue is empty
    // without slowing the test.
    return readableWithin(fd, 0);
}

// A thread-safe count that can be waited for.
class Counter
{
public:
    void add()
    {
        std::lock_guard lock(m_mutex);
        ++m_value;
        // Notifying under the lock means a waiter cannot return, and perhaps destroy the counter,
        // before this call is done.
        m_changed.notify_all();
    }
    // Waits until the count reaches value (bounded so that a fault fails instead of hanging).
    bool waitFor(int value)
    {
        std::unique_lock lock(m_mutex);
        // The predicate is checked before the first wait, so an add() that came earlier is not
        // missed. Using >= also accepts a count that has already gone past the value. The result
        // is false when the 10 s run out.
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_value >= value; });
    }
    int value()
    {
        std::lock_guard lock(m_mutex);
        return m_value;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_value = 0;
};

// Sends from a helper thread and waits up to 10 s for the answer (ok, result), so that a send
// that never returns fails the test instead of hanging it; nothing when it did not return.
std::optional<std::pair<bool, LRESULT>> sendBounded(HWND hwnd, UINT message, WPARAM wParam,
                                                    LPARAM lParam)
{
    // Shared ownership, because the detached thread may outlive this call: its lambda copies the
    // pointer and the arguments, so a late answer still has a promise to go to. What lParam points
    // to is not copied and must stay valid for as long as the send may run.
    auto answer = std::make_shared<std::promise<std::pair<bool, LRESULT>>>();
    auto future = answer->get_future();
    std::thread([=] {
        // Starts at -1 so that a 0 in the answer must have been written by the call itself.
        LRESULT result = -1;
        // The send has no time limit of its own; the only limit is the wait on the future below. A
        // failed result therefore means the send was given up for another reason than its
        // time-out.
        const bool ok = SendMessageTimeout(hwnd, message, wParam, lParam, INFINITE, &result);
        answer->set_value({ok, result});
    }).detach();
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

// Runs a message loop on the calling thread until WM_QUIT; returns its exit code.
int runLoop()
{
    MSG message;
    while (getMessage(message))
        dispatchMessage(message);
    // getMessage fills in the message even when it returns false for WM_QUIT, so wParam is the
    // code given to PostQuitMessage or posted with WM_QUIT.
    return static_cast<int>(message.wParam);
}

TEST(WindowTest, SameThreadSendIsADirectCallAlsoWhenNested)
{
    std::vector<std::string> events;
    std::vector<DWORD> threads;
    HWND window = createWindow(u"", u"", [&](HWND self, UINT message, WPARAM w, LPARAM) {
        threads.push_back(currentThreadId());
        if (message == WM_USER) {
            events.push_back("outer in");
            // With w = 4 the nested send carries 5, the inner branch returns it, and the outer
            // answer becomes 5 * 10 = 50.
            const LRESULT inner = SendMessage(self, WM_USER + 1, w + 1, 0);
            events.push_back("outer out");
            return inner * 10;
        }
        if (message == WM_USER + 1) {
            events.push_back("inner");
            return static_cast<LRESULT>(w);
        }
        return LRESULT{0};
    });
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(SendMessage(window, WM_USER, 4, 0), 50);
    EXPECT_EQ(events, (std::vector<std::string>{"outer in", "inner", "outer out"}));
    // The procedure logs its thread for every message, so exactly two entries also show that
    // creating the window delivered nothing to it.
    EXPECT_EQ(threads, (std::vector<DWORD>{currentThreadId(), currentThreadId()}));
    EXPECT_FALSE(readableNow(messageQueueFd())) << "a direct call queues nothing";
    EXPECT_TRUE(destroyWindow(window));
}

TEST(WindowTest, TableKeepsPropertiesAndDestroyNotifiesParentThenChildren)
{
    std::vector<std::string> destroyed;
    auto procedureFor = [&](std::string name) {
        // The name is captured by value because the parameter is gone once procedureFor returns;
        // the list is captured by reference so that both windows write to the same one, in the
        // order they are notified.
        return [&destroyed, name](HWND, UINT message, WPARAM, LPARAM) {
            if (message == WM_DESTROY)
                destroyed.push_back(name);
            // Answers 1 to everything, so the 0 expected from sends to destroyed windows cannot
            // have come from this procedure.
            return LRESULT{1};
        };
    };
    const std::u16string className = uniqueName("table");
    HWND parent = createWindow(className, u"제목", procedureFor("parent"));
    HWND child = createWindow(u"Child", u"", procedureFor("child"), parent);
    ASSERT_NE(parent, nullptr);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(getClassName(parent), className);
    EXPECT_EQ(getWindowText(parent), u"제목");
    EXPECT_TRUE(setWindowText(parent, u"새 제목"));
    EXPECT_EQ(getWindowText(parent), u"새 제목");
    EXPECT_EQ(getParent(child), parent);
    EXPECT_EQ(getParent(parent), nullptr);
    EXPECT_EQ(getWindowThread(child), currentThreadId());
    EXPECT_EQ(getWindowProcess(parent), getpid());
    EXPECT_TRUE(setWindowUserData(child, 1234));
    EXPECT_EQ(getWindowUserData(child), 1234);

    EXPECT_EQ(createWindow(u"x", u"", {}), nullptr) << "no procedure";
    EXPECT_EQ(createWindow(u"x", u"", procedureFor("orphan"), reinterpret_cast<HWND>(1)), nullptr)
        << "unknown parent";

    bool refused = true;
    // The join directly after the start means this thread does not pump meanwhile: destroyWindow
    // has to refuse on its own, without help from the owner. It also makes the write to refused
    // visible here.
    std::thread([&] { refused = !destroyWindow(parent); }).join();
    EXPECT_TRUE(refused) << "only the owning thread destroys a window";

    EXPECT_TRUE(destroyWindow(parent));
    // Only the parent was destroyed explicitly; the child goes with it and is notified second.
    EXPECT_EQ(destroyed, (std::vector<std::string>{"parent", "child"}));
    for (HWND gone : {parent, child}) {
        EXPECT_FALSE(isWindow(gone));
        EXPECT_EQ(SendMessage(gone, WM_USER, 0, 0), 0);
        EXPECT_FALSE(PostMessage(gone, WM_USER, 0, 0));
        EXPECT_EQ(getWindowThread(gone), 0u);
        EXPECT_EQ(getClassName(gone), u"");
    }
    EXPECT_EQ(destroyed.size(), 2u) << "a destroyed window's procedure is never called again";
    EXPECT_FALSE(destroyWindow(parent));
}

TEST(WindowTest, FindWindowMatchesTopLevelWindowsExactly)
{
    const std::u16string first = uniqueName("find");
    const std::u16string second = uniqueName("find");
    auto procedure = [](HWND, UINT, WPARAM, LPARAM) { return LRESULT{0}; };
    HWND a = createWindow(first, u"Alpha", procedure);
    HWND b = createWindow(first, u"Beta", procedure);
    // The child has a class of its own, so a search for that class can only fail because the
    // window is not top-level.
    HWND child = createWindow(second, u"Gamma", procedure, a);
    std::u16string upper = first;
    // uniqueName starts with 'Q', so this name differs from the first one in nothing but the case
    // of one letter.
    upper[0] = u'q';

    struct Case
    {
        const char16_t* className;
        const char16_t* title;
        HWND expected;
    };
    // A null title matches any title, which leaves the class name to decide; a and b share theirs,
    // so the one created first wins.
    const Case cases[] = {
        {first.c_str(), nullptr, a},        // the oldest match
        {first.c_str(), u"Beta", b},        // class and title
        {second.c_str(), nullptr, nullptr}, // child windows are not found
        {first.c_str(), u"Gamma", nullptr}, {first.c_str(), u"beta", nullptr}, // exact titles
        {upper.c_str(), nullptr, nullptr},                                     // exact class names
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindWindow(c.className, c.title), c.expected)
            << text::toUtf8(c.className) << " / " << (c.title ? text::toUtf8(c.title) : "(any)");

    // Destroying a also destroys its child, and the search by class alone now falls through to b.
    destroyWindow(a);
    EXPECT_EQ(FindWindow(first.c_str(), nullptr), b);
    destroyWindow(b);
    EXPECT_EQ(FindWindow(first.c_str(), nullptr), nullptr);
    EXPECT_FALSE(isWindow(child));
}

TEST(WindowTest, SendFromAnotherThreadRunsOnTheOwnerAndReturnsItsResult)
{
    std::vector<DWORD> threads;
    HWND window = createWindow(u"", u"", [&](HWND, UINT message, WPARAM w, LPARAM l) {
        if (message != WM_USER)
            return LRESULT{0};
        threads.push_back(currentThreadId());
        return static_cast<LRESULT>(w) * l;
    });
    LRESULT result = 0;
    std::thread sender([&] {
        // The quit is posted only after the send has returned, so runLoop cannot end before the
        // answer 6 * 7 = 42 has been delivered. The loop takes no special step for sent messages:
        // getMessage has to serve them while it waits.
        result = SendMessage(window, WM_USER, 6, 7);
        PostThreadMessage(getWindowThread(window), WM_QUIT, 5, 0);
    });
    EXPECT_EQ(runLoop(), 5);
    // The result is a plain variable written by the sender, so it may be read only after the join.
    sender.join();
    EXPECT_EQ(result, 42);
    EXPECT_EQ(threads, (std::vector<DWORD>{currentThreadId()}));
    destroyWindow(window);
}

TEST(WindowTest, TwoThreadsSendingToEachOtherNeverDeadlock)
{
    constexpr int kSends = 2000;
    // Only the counters are atomic. The window handle is written before the side's promise is set
    // and read after the other side has waited for it, otherDone is used only on the side's own
    // thread, and resultsRight is read by the test after the joins.
    struct Side
    {
        HWND window = nullptr;
        std::atomic<int> received{0};
        std::atomic<int> nested{0};
        bool otherDone = false;
        bool resultsRight = true;
    };
    Side sides[2];
    std::promise<void> ready[2];
    std::shared_future<void> bothReady[2] = {ready[0].get_future().share(),
                                             ready[1].get_future().share()};

    auto run = [&](int me) {
        Side& self = sides[me];
        Side& other = sides[1 - me];
        self.window = createWindow(u"", u"", [&](HWND, UINT message, WPARAM w, LPARAM) {
            if (message == WM_USER) {
                ++self.received;
                // Every 16th message sends back while the other side waits for us.
                LRESULT back = 0;
                // The other thread is blocked in its own send to us at this moment. It can answer
                // only if waiting for a reply still lets it handle incoming sends; otherwise both
                // threads would wait for each other.
                if (w % 16 == 0)
                    back = SendMessage(other.window, WM_USER + 1, w, 0);
                return static_cast<LRESULT>(w) * 2 + back;
            }
            if (message == WM_USER + 1) {
                ++self.nested;
                return LRESULT{1};
            }
            if (message == WM_USER + 2)
                self.otherDone = true;
            return LRESULT{0};
        });
        ready[me].set_value();
        bothReady[1 - me].wait();
        for (int i = 0; i < kSends; ++i) {
            // The procedure returns twice the number plus the answer to the nested send, which is
            // 1: message 16 gives 32 + 1 = 33, message 17 gives 34.
            const LRESULT expected = static_cast<LRESULT>(i) * 2 + (i % 16 == 0 ? 1 : 0);
            LRESULT result = 0;
            // A deadlock shows as a time-out instead of a hanging test.
            if (!SendMessageTimeout(other.window, WM_USER, static_cast<WPARAM>(i), 0, 10000,
                                    &result)) {
                self.resultsRight = false;
                // Leaves the loop but not the function, so the closing message below is still
                // posted and the other side can finish.
                break;
            }
            if (result != expected)
                self.resultsRight = false;
        }
        // A side that is done with its own sends must go on pumping, because the other side may
        // still be sending to it. This message tells the other side when it may stop.
        PostMessage(other.window, WM_USER + 2, 0, 0);
        MSG message;
        // The flag is tested first, so the loop ends right after the dispatch that sets it instead
        // of blocking for one more message.
        while (!self.otherDone && getMessage(message))
            dispatchMessage(message);
        destroyWindow(self.window);
    };
    std::thread first(run, 0);
    std::thread second(run, 1);
    first.join();
    second.join();
    for (Side& side : sides) {
        EXPECT_TRUE(side.resultsRight);
        EXPECT_EQ(side.received.load(), kSends);
        // Every 16th number starting with 0 is 0, 16, ..., 1984, which makes 2015 / 16 = 125
        // nested sends; adding 15 rounds the division up.
        EXPECT_EQ(side.nested.load(), (kSends + 15) / 16);
    }
}

TEST(WindowTest, PostsFromManyThreadsNeverBlockAndKeepEachSendersOrder)
{
    constexpr int kThreads = 8;
    constexpr int kPosts = 500;
    std::vector<std::vector<LPARAM>> arrived(kThreads);
    HWND window = createWindow(u"", u"", [&](HWND, UINT message, WPARAM w, LPARAM l) {
        // wParam is the sender's index and lParam its running number. No lock is needed, as the
        // procedure runs only inside the pump on this thread.
        if (message == WM_USER && w < kThreads)
            arrived[w].push_back(l);
        return LRESULT{0};
    });
    std::atomic<int> refused{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i)
                if (!PostMessage(window, WM_USER, static_cast<WPARAM>(t), i))
                    ++refused;
        });
    // The owner does not pump until every poster has finished.
    for (auto& poster : posters)
        poster.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_TRUE(readableNow(messageQueueFd()));
    // All 8 * 500 = 4000 messages were waiting when the pump started, so a single call has to
    // deliver them all and leave the descriptor unreadable.
    EXPECT_TRUE(PumpMessages());
    EXPECT_FALSE(readableNow(messageQueueFd()));
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(arrived[t].size(), static_cast<std::size_t>(kPosts)) << "sender " << t;
        for (int i = 0; i < kPosts; ++i)
            ASSERT_EQ(arrived[t][i], i) << "sender " << t;
    }
    destroyWindow(window);
}

TEST(WindowTest, QueueFdAndWakeHookSignalWaitingMessages)
{
    // A fresh thread, so its queue starts empty.
    std::thread owner([] {
        const int fd = messageQueueFd();
        ASSERT_GE(fd, 0);
        std::vector<DWORD> hookThreads;
        std::mutex hookMutex;
        // The hook runs on whichever thread queues a message, so the list it fills needs the
        // mutex, while handled below is touched only by the owner.
        setWakeHook([&] {
            std::lock_guard lock(hookMutex);
            hookThreads.push_back(currentThreadId());
        });
        int handled = 0;
        HWND window = createWindow(u"", u"", [&](HWND, UINT message, WPARAM, LPARAM) {
            handled += message == WM_USER ? 1 : 0;
            return LRESULT{9};
        });
        // Creating a window must not make the descriptor readable.
        EXPECT_FALSE(readableNow(fd));

        DWORD posterThread = 0;
        // Joined at once: the post must be complete although the owner has not pumped yet, and the
        // descriptor can then be checked without waiting.
        std::thread([&] {
            posterThread = currentThreadId();
            PostMessage(window, WM_USER, 0, 0);
        }).join();
        EXPECT_TRUE(readableNow(fd)) << "a posted message";
        MSG message;
        EXPECT_TRUE(peekMessage(message, false));
        EXPECT_TRUE(readableNow(fd)) << "peeking leaves it queued";
        EXPECT_TRUE(PumpMessages());
        EXPECT_EQ(handled, 1);
        EXPECT_FALSE(readableNow(fd));

        LRESULT sendResult = 0;
        // Unlike the post above, this thread cannot be joined before the pump, since its send
        // returns only when the owner has handled it. The check that follows therefore waits for
        // the message to arrive.
        std::thread sender([&] { sendResult = SendMessage(window, WM_USER, 0, 0); });
        EXPECT_TRUE(readableWithin(fd, 10000)) << "a sent message";
        EXPECT_TRUE(PumpMessages());
        sender.join();
        EXPECT_EQ(sendResult, 9);
        EXPECT_EQ(handled, 2);
        EXPECT_FALSE(readableNow(fd));

        std::lock_guard lock(hookMutex);
        // One call for the post and one for the send; peeking and pumping add none.
        ASSERT_EQ(hookThreads.size(), 2u);
        EXPECT_EQ(hookThreads[0], posterThread) << "the hook runs on the queueing thread";
        EXPECT_NE(hookThreads[1], currentThreadId());
        // The hook refers to locals of this lambda, so it has to be removed before they go out of
        // scope.
        setWakeHook({});
        destroyWindow(window);
    });
    owner.join();
}

TEST(WindowTest, PumpMessagesHandlesSentFirstAndOnlyWhatWasWaiting)
{
    std::vector<std::string> order;
    Counter queued;
    setWakeHook([&] { queued.add(); });
    HWND window = createWindow(u"", u"", [&](HWND self, UINT message, WPARAM w, LPARAM) {
        if (message == WM_USER) {
            order.push_back("posted " + std::to_string(w));
            // Handling 1 queues 2 while the pump is still running. The limit of 50 makes a pump
            // that wrongly picked up new messages come to an end, so the test fails instead of
            // looping.
            if (w < 50)
                PostMessage(self, WM_USER, w + 1, 0); // handled by the next pump, not this one
        } else if (message == WM_USER + 1) {
            order.push_back("sent");
        }
        return LRESULT{0};
    });
    std::thread helper([&] {
        PostMessage(window, WM_USER, 1, 0);
        SendMessage(window, WM_USER + 1, 0, 0);
    });
    // Two wake-ups mean that the post and the later send are both queued before the pump starts.
    // Only then does seeing "sent" first show that sent messages overtake posted ones.
    ASSERT_TRUE(queued.waitFor(2));
    EXPECT_TRUE(PumpMessages());
    // The helper can end only because the pump has answered its send, so the join belongs after
    // the pump.
    helper.join();
    EXPECT_EQ(order, (std::vector<std::string>{"sent", "posted 1"}));
    EXPECT_TRUE(PumpMessages());
    EXPECT_EQ(order.back(), "posted 2");
    setWakeHook({});
    destroyWindow(window);

    // WM_QUIT stops a pump and stays for the message loop; what follows it waits.
    int later = 0;
    HWND other = createWindow(u"", u"", [&](HWND, UINT, WPARAM, LPARAM) {
        ++later;
        return LRESULT{0};
    });
    // The quit is queued ahead of the ordinary message, so the pump meets it first, returns false
    // and must not go on to the message behind it.
    PostQuitMessage(3);
    PostMessage(other, WM_USER, 0, 0);
    EXPECT_FALSE(PumpMessages());
    EXPECT_EQ(later, 0);
    MSG message;
    // This takes WM_QUIT out of the queue, and only after that does the next pump reach the
    // waiting message.
    EXPECT_FALSE(getMessage(message));
    EXPECT_EQ(message.wParam, 3u);
    EXPECT_TRUE(PumpMessages());
    EXPECT_EQ(later, 1);
    destroyWindow(other);
}

TEST(WindowTest, PumpForKeepsPumpingUntilTheTimeHasPassed)
{
    int handled = 0;
    HWND window = createWindow(u"", u"", [&](HWND self, UINT message, WPARAM w, LPARAM) {
        if (message == WM_USER) {
            ++handled;
            // Messages 0, 1 and 2 each queue a successor and 3 does not, which makes four in all.
            // A single pump would handle just the first, so a count of 4 shows that PumpFor pumps
            // repeatedly.
            if (w < 3)
                PostMessage(self, WM_USER, w + 1, 0); // one more per round
        }
        return LRESULT{0};
    });
    PostMessage(window, WM_USER, 0, 0);
    // Taken before the call, so the measured time covers at least all of PumpFor's own waiting.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(PumpFor(100));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(handled, 4);
    destroyWindow(window);
}

// The owner stops pumping once the send waits, then destroys the window (and stays, still not
// pumping, until the send has returned) or ends its thread.
TEST(WindowTest, SendToAWindowThatGoesAwayMeanwhileReturnsZero)
{
    for (const bool endThread : {false, true}) {
        SCOPED_TRACE(endThread ? "thread ends" : "window destroyed");
        std::atomic<bool> handled{false};
        std::promise<HWND> created;
        std::promise<void> sendReturned;
        // Stays true in the variant where the thread ends, which never waits for the release. It
        // is read after the join and so needs no lock.
        bool ownerReleased = true;
        std::thread owner([&] {
            HWND window = createWindow(u"", u"", [&](HWND, UINT message, WPARAM, LPARAM) {
                if (message == WM_USER)
                    handled = true;
                // Differs from the expected 0, so an answer from the procedure could not be
                // mistaken for that of a window that is gone.
                return LRESULT{7};
            });
            created.set_value(window);
            // The descriptor shows that the send has been queued without taking it, so the window
            // goes away while the sender is really waiting.
            if (!readableWithin(messageQueueFd(), 10000))
                return;
            if (!endThread) {
                destroyWindow(window);
                // The 20 s exceed the 10 s limit of sendBounded, so this thread is still alive
                // while the send is judged, and the answer must come from destroying the window,
                // not from the thread's end.
                ownerReleased = sendReturned.get_future().wait_for(std::chrono::seconds(20)) ==
                                std::future_status::ready;
            }
        });
        HWND window = created.get_future().get();
        const auto answer = sendBounded(window, WM_USER, 0, 0);
        // Done even when the send did not return, since the owner may be waiting for it and is
        // joined next.
        sendReturned.set_value();
        owner.join();
        ASSERT_TRUE(answer) << "the send never returned";
        EXPECT_EQ(*answer, std::make_pair(false, LRESULT{0}));
        EXPECT_TRUE(ownerReleased) << "the send returned only because the owner ended";
        EXPECT_FALSE(handled.load());
        // In the second variant nobody called destroyWindow: the window must have vanished
        // together with its thread.
        EXPECT_FALSE(isWindow(window));
        EXPECT_EQ(SendMessage(window, WM_USER, 0, 0), 0);
    }
}

TEST(WindowTest, SendTimeoutWithdrawsAMessageTheOwnerHasNotTaken)
{
    std::atomic<int> handled{0};
    std::promise<HWND> created;
    std::promise<void> release;
    std::thread owner([&] {
        HWND window = createWindow(u"", u"", [&](HWND, UINT message, WPARAM, LPARAM) {
            handled += message == WM_USER ? 1 : 0;
            return LRESULT{1};
        });
        created.set_value(window);
        // The owner stays blocked here until the send has timed out. The pump after it would then
        // deliver the message if it were still queued, and handled would become 1.
        release.get_future().wait(); // not pumping
        PumpMessages();
        destroyWindow(window);
    });
    HWND window = created.get_future().get();
    LRESULT result = -1;
    EXPECT_FALSE(SendMessageTimeout(window, WM_USER, 0, 0, 20, &result));
    // The -1 set above must be overwritten with 0 on a time-out.
    EXPECT_EQ(result, 0);
    release.set_value();
    owner.join();
    EXPECT_EQ(handled.load(), 0);
}

// --- Two processes ---

std::string toHex(const std::string& bytes)
{
    std::string hex;
    char buffer[3];
    for (unsigned char c : bytes) {
        std::snprintf(buffer, sizeof buffer, "%02x", c);
        hex += buffer;
    }
    return hex;
}

std::string fromHex(const std::string& hex)
{
    std::string bytes;
    // Reads two digits at a time; a lone digit at the end is ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Lets the sender see from the answer alone that the bytes arrived: "ab" gives 2 * 1000 + 97 + 98
// = 2195. The order of the bytes does not count, so the peer also compares the content itself.
LRESULT checksum(const std::string& bytes)
{
    LRESULT sum = static_cast<LRESULT>(bytes.size()) * 1000;
    for (unsigned char c : bytes)
        sum += c;
    return sum;
}

// Mixes multi-byte UTF-8, a NUL and bytes that are not valid UTF-8, so handling the data as text
// or as a C string would show. The NUL is added as a character because inside the literal it would
// end the string.
const std::string kPayload = std::string("최신항목") + '\0' + "\x01\xff tail";

// Takes the number of the pipe's write end as text. Call it only once the window exists, because
// startPeer's callers search for the window straight away.
void signalReady(const std::string& fdText)
{
    const int fd = std::stoi(fdText);
    [[maybe_unused]] const ssize_t n = ::write(fd, "R", 1);
    ::close(fd);
}

// The peer's exit code has one bit per thing that went wrong: 1 data, 2 scalar message,
// 4 nested send back, 8 number of WM_COPYDATA 2024 received, 16 a message it never allowed.
QZ_TEST_CHILD(windowPeer)
{
    // WM_USER + 9 is left out on purpose, so that its arrival can be reported as bit 16.
    // WM_COPYDATA is not listed either, yet it must arrive.
    for (UINT allowed : {WM_USER + 5, WM_USER + 6, WM_USER + 7})
        allowMessageFromOtherProcesses(allowed);
    const std::u16string className = text::fromUtf8(arguments.at(0));
    const std::string expected = fromHex(arguments.at(2));
    // Starts with all three faults assumed, and each successful message clears its own bit: 7
    // becomes 6, 4 and then 0. A message that never comes thus stays visible in the exit code.
    int problems = 1 | 2 | 4;
    int copies = 0;
    HWND window = createWindow(className, u"peer", [&](HWND, UINT message, WPARAM w, LPARAM l) {
        switch (message) {
        case WM_COPYDATA: {
            const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(l);
            const std::string bytes(static_cast<const char*>(data->lpData), data->cbData);
            // The size-limit transfer is answered with its length and returns before the count, so
            // it does not disturb the check for exactly one 2024 message.
            if (data->dwData == 2025)
                return static_cast<LRESULT>(data->cbData);
            ++copies;
            if (data->dwData == 2024 && bytes == expected)
                problems &= ~1;
            return checksum(bytes);
        }
        case WM_USER + 5:
            problems &= ~2;
            return static_cast<LRESULT>(w) * l;
        case WM_USER + 7: {
            // Sends to the window whose handle came in wParam while that window's thread is
            // waiting for this very answer. The expected 41 becomes 42 on the way back.
            const LRESULT back = SendMessage(reinterpret_cast<HWND>(w), WM_USER + 8, 0, 0);
            if (back == 41)
                problems &= ~4;
            return back + 1;
        }
        case WM_USER + 9:
            problems |= 16;
            return LRESULT{1};
        case WM_USER + 6:
            // Must be the last message, as it settles the verdict: any number of copies other than
            // one adds 8.
            PostQuitMessage(problems | (copies == 1 ? 0 : 8));
            return LRESULT{0};
        default:
            return LRESULT{0};
        }
    });
    if (!window)
        return 100;
    signalReady(arguments.at(1));
    return runLoop();
}

// A peer that dies while it handles a WM_COPYDATA, before it answers.
QZ_TEST_CHILD(dyingPeer)
{
    HWND window =
        createWindow(text::fromUtf8(arguments.at(0)), u"", [](HWND, UINT m, WPARAM, LPARAM) {
            // _exit ends the process without running destructors or exit handlers, so nothing gets
            // the chance to remove its socket.
            if (m == WM_COPYDATA)
                _exit(9);
            return LRESULT{0};
        });
    if (!window)
        return 100;
    signalReady(arguments.at(1));
    return runLoop();
}

// Starts a peer and waits for its window; the ready pipe's write end goes to the child.
test::Child startPeer(const std::string& name, const std::u16string& className,
                      std::vector<std::string> extra = {})
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        throw std::runtime_error("pipe failed");
    // The order is the peers' contract: class name, descriptor number, then the extras, which
    // windowPeer reads as argument 2.
    std::vector<std::string> arguments{text::toUtf8(className), std::to_string(pipeFds[1])};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    // The parent's copy of the write end is closed right after the spawn. Otherwise a child that
    // died early would not cause a hang-up, and the wait below would run its full 10 s.
    test::Child child = test::spawnChild(name, arguments);
    ::close(pipeFds[1]);
    char ready = 0;
    const bool ok = readableWithin(pipeFds[0], 10000) && ::read(pipeFds[0], &ready, 1) == 1;
    ::close(pipeFds[0]);
    if (!ok || ready != 'R')
        throw std::runtime_error("the peer did not start");
    return child;
}

// Has to match the path the window code itself uses. The test with the dying peer would notice a
// difference, because it first requires the socket to exist.
std::string socketOf(pid_t pid)
{
    return paths::join(paths::productRuntimeFolder(), "windows", std::to_string(pid));
}

bool exists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

TEST(WindowProcessTest, FindWindowAndCopyDataReachAnotherProcess)
{
    const std::u16string className = uniqueName("peer");
    test::Child child = startPeer("windowPeer", className, {toHex(kPayload)});

    // Our own findable window: the peer sends back to it while we wait for its answer.
    HWND ours = createWindow(uniqueName("home"), u"", [](HWND, UINT message, WPARAM, LPARAM) {
        return message == WM_USER + 8 ? LRESULT{41} : LRESULT{0};
    });
    allowMessageFromOtherProcesses(WM_USER + 8);

    HWND peer = FindWindow(className.c_str(), nullptr);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(getWindowProcess(peer), child.pid());
    EXPECT_EQ(FindWindow(className.c_str(), u"peer"), peer);
    EXPECT_EQ(FindWindow(className.c_str(), u"other"), nullptr);
    EXPECT_TRUE(isWindow(peer));

    COPYDATASTRUCT data{2024, static_cast<DWORD>(kPayload.size()),
                        const_cast<char*>(kPayload.data())};
    EXPECT_EQ(SendMessage(peer, WM_COPYDATA, reinterpret_cast<WPARAM>(ours),
                          reinterpret_cast<LPARAM>(&data)),
              checksum(kPayload));

    // A block of exactly the maximum size must pass, and one byte more must be refused. The
    // oversized one is marked 2024, so if it did get through, the peer would count two copies and
    // add 8 to its exit code.
    std::string largest(kMaxCopyDataBytes, 'x');
    COPYDATASTRUCT full{2025, static_cast<DWORD>(largest.size()), largest.data()};
    EXPECT_EQ(SendMessage(peer, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&full)),
              static_cast<LRESULT>(kMaxCopyDataBytes));
    largest.push_back('x');
    COPYDATASTRUCT tooLarge{2024, static_cast<DWORD>(largest.size()), largest.data()};
    EXPECT_EQ(SendMessage(peer, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&tooLarge)), 0);
    // Posting is refused for WM_COPYDATA, which carries a pointer to the caller's data.
    EXPECT_FALSE(PostMessage(peer, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)));

    EXPECT_EQ(SendMessage(peer, WM_USER + 5, 6, 7), 42);
    // A message the peer never allowed from outside does not reach its window.
    EXPECT_EQ(SendMessage(peer, WM_USER + 9, 0, 0), 0);
    EXPECT_FALSE(PostMessage(peer, WM_USER + 9, 0, 0));
    LRESULT nested = 0;
    EXPECT_TRUE(
        SendMessageTimeout(peer, WM_USER + 7, reinterpret_cast<WPARAM>(ours), 0, 10000, &nested))
        << "we must handle the peer's send back while we wait for its answer";
    EXPECT_EQ(nested, 42);
    EXPECT_TRUE(PostMessage(peer, WM_USER + 6, 0, 0));
    // An exit code of 0 confirms the peer's view of all the steps above, including those where
    // this side only saw a refusal.
    EXPECT_EQ(child.waitExit(), 0);
    EXPECT_FALSE(exists(socketOf(getWindowProcess(peer)))) << "a clean exit removes its socket";

    EXPECT_FALSE(isWindow(peer));
    EXPECT_EQ(SendMessage(peer, WM_USER + 5, 6, 7), 0);
    EXPECT_FALSE(PostMessage(peer, WM_USER + 6, 0, 0));
    destroyWindow(ours);
}

TEST(WindowProcessTest, APeerThatDiesAnswersZeroAndItsSocketIsCleanedUp)
{
    const std::u16string className = uniqueName("dying");
    test::Child child = startPeer("dyingPeer", className);
    // Kept now, because the path of the socket is needed after the process has died.
    const pid_t pid = child.pid();
    HWND peer = FindWindow(className.c_str(), nullptr);
    ASSERT_NE(peer, nullptr);

    // Static, because the detached thread in sendBounded may still read it after this test has
    // failed and returned.
    static COPYDATASTRUCT data{2024, static_cast<DWORD>(kPayload.size()),
                               const_cast<char*>(kPayload.data())};
    const auto answer = sendBounded(peer, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
    ASSERT_TRUE(answer) << "a send to a peer that died must return";
    EXPECT_EQ(*answer, std::make_pair(false, LRESULT{0}));
    // Exit code 9 shows that the peer died inside its handler, so the message had reached it.
    EXPECT_EQ(child.waitExit(), 9);

    // Must come before the next search, as it is FindWindow that removes the leftover socket.
    ASSERT_TRUE(exists(socketOf(pid))) << "a killed process leaves its socket";
    EXPECT_EQ(FindWindow(className.c_str(), nullptr), nullptr);
    EXPECT_FALSE(exists(socketOf(pid))) << "finders remove a dead process's socket";
    EXPECT_EQ(SendMessage(peer, WM_USER, 0, 0), 0);
}

} // namespace
} // namespace qz
