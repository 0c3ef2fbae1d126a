/*
 * Tests events, shared memory sections and instance locks that live under names visible to other
 * processes, with Windows-style names, error codes and wait results on top of POSIX shared memory.
 * Helpers build names from the process id and look past the API at the raw shared memory entry and
 * its mode. Event rules run twice, for local and for named events, and waits on several events run
 * in two modes. Tests across processes start a child by function name, hand it the object names as
 * arguments, and meet it through an event or its exit code. Tests with another user need root and
 * are skipped otherwise.
 */
#include "platform/sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/support/child_process.h"

namespace qz::sync {
namespace {

using Clock = std::chrono::steady_clock;

// Serves as both user and group id. The child openAsNobody compares against the literal prefix
// "/qz-u65534-", so the two must change together.
constexpr uid_t kNobody = 65534;

// Names carry the test process's id, so parallel runs never meet.
std::string unique(const std::string& stem)
{
    // The same stem gives the same name throughout one process, so tests may call this twice to
    // reach one object. A spawned child has another id and would build another name, which is why
    // names go to it as arguments.
    return stem + " " + std::to_string(getpid());
}

// Removes a name at the end of a test, also when a killed child left it behind.
struct NameGuard
{
    // Declare the guard before the objects that use the name: locals are destroyed in reverse
    // order, so the name is then removed after their handles are closed.
    std::string name;
    ObjectScope scope = ObjectScope::ByName;
    ~NameGuard() { unlinkNamedObject(name, scope); }
};

// Removes a lock file at the end of a test.
struct FileGuard
{
    std::string path;
    ~FileGuard()
    {
        // The path stays empty until a test has learned it from a lock, and then there is nothing
        // to remove.
        if (!path.empty())
            unlink(path.c_str());
    }
};

// Polls every millisecond for up to 10 seconds. The condition is tested before the clock, so one
// that already holds returns true without a sleep.
bool waitUntil(const std::function<bool()>& condition)
{
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Asks the system for the raw entry instead of using NamedEvent::open, which reports a leftover
// that no process holds as missing. This tells a name that is gone from one that is merely
// abandoned.
bool nameExists(const std::string& name, ObjectScope scope = ObjectScope::ByName)
{
    const int fd = shm_open(sharedMemoryName(name, scope).c_str(), O_RDONLY, 0);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

// Reads owner and mode from the raw entry. A name that cannot be opened gives an all-zero struct,
// which reads as owner 0 and mode 0, so callers first assert that the object was created.
struct stat statOf(const std::string& name, ObjectScope scope = ObjectScope::ByName)
{
    struct stat st = {};
    const int fd = shm_open(sharedMemoryName(name, scope).c_str(), O_RDONLY, 0);
    if (fd >= 0) {
        fstat(fd, &st);
        close(fd);
    }
    return st;
}

// The cast cuts off fractions: 49.9 ms counts as 49, so a check for at least 50 passes only after
// 50 full milliseconds.
long elapsedMs(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// ---- names and scopes ----

TEST(SyncNames, ServiceNamesAreSystemWideAndAllOthersPerUser)
{
    // Only root's service names are system-wide (another user's: see SyncSecurity).
    const ObjectScope serviceScope = geteuid() == 0 ? ObjectScope::System : ObjectScope::User;
    const struct
    {
        const char* name;
        ObjectScope scope;
    } cases[] = {
        {"Global\\QZSVC_DATABASE_LOAD_EVENT", serviceScope},
        {"QZSVC_M_SCAN_QUERY_SHARED_MEMORY", serviceScope},
        {"Global\\BrevanthorixFree Restore Event", ObjectScope::User},
        {"BrevanthorixFree", ObjectScope::User},
        {"Local\\QZSVC_X", ObjectScope::User},
        {"qzsvc_lower", ObjectScope::User},
        {"XQZSVC_", ObjectScope::User},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scopeOfName(c.name), c.scope) << c.name;
    // The UTF-16 overload has to reach the same answer as the UTF-8 one.
    EXPECT_EQ(scopeOfName(u"Global\\QZSVC_RT_SCAN_RESULT_READ_EVENT"), serviceScope);
}

TEST(SyncNames, SharedMemoryNamesEscapeWhatNamesCannotHold)
{
    // The user's id is part of the name: user 1000 gets the prefix "/qz-u1000-", which keeps equal
    // names of two users apart.
    const std::string user = "/qz-u" + std::to_string(geteuid()) + "-";
    // A slash cannot appear inside a shared memory name, so it becomes %2F. The percent sign is
    // escaped too, as %25; otherwise "a/b" and a literal "a%2Fb" would both end up as "a%2Fb".
    // Control bytes follow the same scheme, tab (9) as %09, while spaces and Korean text pass
    // unchanged. An empty result marks an unusable name: nothing left after the prefix, a
    // backslash inside, or 300 characters where Linux allows 255 bytes.
    const struct
    {
        std::string name;
        ObjectScope scope;
        std::string expected;
    } cases[] = {
        {"Global\\QZSVC_A", ObjectScope::ByName,
         geteuid() == 0 ? std::string("/qz-sys-QZSVC_A") : user + "QZSVC_A"},
        {"QZSVC_A", ObjectScope::User, user + "QZSVC_A"},
        {"Global\\BrevanthorixFree Restore Event", ObjectScope::ByName,
         user + "BrevanthorixFree Restore Event"},
        {"plain", ObjectScope::System, "/qz-sys-plain"},
        {"a/b%c", ObjectScope::ByName, user + "a%2Fb%25c"},
        {"a%2Fb", ObjectScope::ByName, user + "a%252Fb"},
        {"tab\tdel\x7f", ObjectScope::ByName, user + "tab%09del%7F"},
        {"검사 이벤트", ObjectScope::ByName, user + "검사 이벤트"},
        {"", ObjectScope::ByName, ""},
        {"Global\\", ObjectScope::ByName, ""},
        {"a\\b", ObjectScope::ByName, ""},
        {std::string(300, 'x'), ObjectScope::ByName, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sharedMemoryName(c.name, c.scope), c.expected) << c.name;
}

TEST(SyncNames, UnusableNamesFailClearly)
{
    // These are names for which sharedMemoryName returns an empty string. Each type must turn that
    // into an error code of its own instead of trying to create something.
    for (const char* name : {"", "Global\\", "a\\b"}) {
        EXPECT_EQ(NamedEvent::create(name, false, false).error(), ERROR_INVALID_PARAMETER) << name;
        EXPECT_EQ(NamedSection::create(name).error(), ERROR_INVALID_PARAMETER) << name;
        EXPECT_EQ(InstanceLock::acquire(name).error(), ERROR_INVALID_PARAMETER) << name;
    }
    // The name is fine here, so the refusal comes from the size alone.
    EXPECT_EQ(NamedSection::create(unique("zero size"), 0).error(), ERROR_INVALID_PARAMETER);
}

// Spellings of one name reach one object; distinct names never share one.
TEST(SyncNames, PrefixesSpacesAndKoreanNamesReachTheirObjects)
{
    const struct
    {
        std::string created;
        std::string opened;
    } cases[] = {
        {"Global\\" + unique("BrevanthorixFree Restore Event"),
         unique("BrevanthorixFree Restore Event")},
        {unique("QZSVC_TEST"), "Global\\" + unique("QZSVC_TEST")},
        {unique("실시간 검사 이벤트"), "Global\\" + unique("실시간 검사 이벤트")},
        {unique("a/b%c"), unique("a/b%c")},
    };
    for (const auto& c : cases) {
        NamedEvent created = NamedEvent::create(c.created, true, false);
        ASSERT_EQ(created.error(), ERROR_SUCCESS) << c.created;
        NamedEvent opened = NamedEvent::open(c.opened);
        ASSERT_EQ(opened.error(), ERROR_SUCCESS) << c.opened;
        // Setting through one handle and seeing it through the other shows that both spellings
        // lead to one object, not just that both calls succeeded.
        EXPECT_TRUE(created.set());
        EXPECT_EQ(opened.wait(0), WAIT_OBJECT_0) << c.opened;
    }

    // The first event starts set and the second unset. If both names collapsed into one, the
    // second create would report an existing object and its wait would succeed at once.
    NamedEvent slash = NamedEvent::create(unique("x/y"), true, true);
    NamedEvent escaped = NamedEvent::create(unique("x%2Fy"), true, false);
    ASSERT_TRUE(slash && escaped);
    EXPECT_FALSE(escaped.alreadyExisted());
    EXPECT_EQ(escaped.wait(0), WAIT_TIMEOUT);

    // Created through the UTF-16 overload and opened through the UTF-8 one: the initial set has to
    // be visible across the two.
    NamedEvent wide = NamedEvent::create(text::fromUtf8(unique("넓은 이름")), false, true);
    NamedEvent narrow = NamedEvent::open(unique("넓은 이름"));
    ASSERT_EQ(narrow.error(), ERROR_SUCCESS);
    EXPECT_EQ(narrow.wait(0), WAIT_OBJECT_0);
}

// ---- event semantics, for named and local events alike ----

enum class Kind { Local, Named };

// Runs the same tests on both kinds of event. The events are members, so the pointers returned by
// make() stay valid until the test ends; a second make() in one test would replace the objects
// behind the first set of pointers.
class EventSemantics : public ::testing::TestWithParam<Kind>
{
protected:
    // The event and two more handles to it (the same object for a local event).
    std::vector<Event*> make(bool manualReset, bool initiallySet)
    {
        if (GetParam() == Kind::Local) {
            m_local = LocalEvent(manualReset, initiallySet);
            return {&m_local, &m_local, &m_local};
        }
        const std::string name = unique("semantics");
        // The creator has to come first, because opening a name that does not exist yet fails. The
        // other two handles are told nothing about the kind of event and must learn it from the
        // shared object.
        m_named[0] = NamedEvent::create(name, manualReset, initiallySet);
        m_named[1] = NamedEvent::open(name);
        m_named[2] = NamedEvent::open(name);
        return {&m_named[0], &m_named[1], &m_named[2]};
    }

    LocalEvent m_local;
    NamedEvent m_named[3];
};

TEST_P(EventSemantics, AutoResetStaysSetUntilOneWaiterTakesIt)
{
    auto e = make(false, false);
    ASSERT_TRUE(e[0]->valid() && e[1]->valid());
    EXPECT_FALSE(e[1]->manualReset());
    EXPECT_EQ(e[1]->wait(0), WAIT_TIMEOUT);
    EXPECT_TRUE(e[0]->set());
    EXPECT_TRUE(e[0]->set()); // setting a set event adds nothing
    // Sets do not add up: two sets before this wait release one wait, and the next one, through
    // another handle, times out.
    EXPECT_EQ(e[1]->wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(e[2]->wait(0), WAIT_TIMEOUT);
    EXPECT_TRUE(e[0]->set());
    // A reset takes back a set that no waiter has used yet.
    EXPECT_TRUE(e[0]->reset());
    EXPECT_EQ(e[1]->wait(0), WAIT_TIMEOUT);
}

TEST_P(EventSemantics, AutoResetReleasesExactlyOneWaiterPerSet)
{
    auto e = make(false, false);
    std::atomic<int> released{0};
    std::atomic<int> timedOut{0};
    std::vector<std::thread> waiters;
    // Waiters use handles 1 and 2 and the setter uses handle 0, so for named events each thread
    // goes through its own handle. The 10 second limit turns a lost wake into a count in timedOut
    // instead of a hang.
    for (int i = 1; i <= 2; ++i) {
        waiters.emplace_back(
            [&, i] { (e[i]->wait(10000) == WAIT_OBJECT_0 ? released : timedOut)++; });
    }
    // Gives both threads time to fall asleep. The result does not hang on it: a set with no waiter
    // yet stays until one arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    e[0]->set();
    EXPECT_TRUE(waitUntil([&] { return released == 1; }));
    // Leaves time for a wrongly released second waiter to show up in the count before it is
    // checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(released, 1); // the second waiter still waits
    e[0]->set();
    EXPECT_TRUE(waitUntil([&] { return released == 2; }));
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(timedOut, 0);
    EXPECT_EQ(e[0]->wait(0), WAIT_TIMEOUT); // both sets were consumed
}

TEST_P(EventSemantics, ManualResetReleasesAllUntilReset)
{
    auto e = make(true, false);
    EXPECT_TRUE(e[1]->manualReset());
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 1; i <= 2; ++i)
        waiters.emplace_back([&, i] {
            if (e[i]->wait(10000) == WAIT_OBJECT_0)
                ++released;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    e[0]->set();
    // Joining before the reset matters: a thread that starts late still finds the event set,
    // whereas an earlier reset could leave it waiting.
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(released, 2);
    EXPECT_EQ(e[1]->wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(e[2]->wait(0), WAIT_OBJECT_0);
    e[0]->reset();
    EXPECT_EQ(e[1]->wait(0), WAIT_TIMEOUT);
}

TEST_P(EventSemantics, InitiallySetEventIsTaken)
{
    auto e = make(false, true);
    EXPECT_EQ(e[1]->wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(e[2]->wait(0), WAIT_TIMEOUT);
}

TEST_P(EventSemantics, TimedWaitReturnsTimeoutNotBeforeItElapsed)
{
    auto e = make(false, false);
    const auto start = Clock::now();
    EXPECT_EQ(e[1]->wait(50), WAIT_TIMEOUT);
    EXPECT_GE(elapsedMs(start), 50);
}

TEST_P(EventSemantics, WaitEndsWhenAnotherThreadSets)
{
    auto e = make(false, false);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        e[0]->set();
    });
    // With no time limit, only the set in the other thread can end this wait with success.
    EXPECT_EQ(e[1]->wait(INFINITE), WAIT_OBJECT_0);
    setter.join();
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventSemantics, ::testing::Values(Kind::Local, Kind::Named),
                         [](const auto& param) {
                             return param.param == Kind::Local ? "Local" : "Named";
                         });

TEST(SyncEvents, InvalidEventsFail)
{
    // A default NamedEvent refers to no object, unlike a default LocalEvent, which can be used at
    // once. Operations on it report failure.
    NamedEvent none;
    EXPECT_FALSE(none.valid());
    EXPECT_FALSE(none.set());
    EXPECT_EQ(none.wait(0), WAIT_FAILED);
    LocalEvent local;
    // The move carries the working event over to the new variable and leaves the source as invalid
    // as an empty handle.
    LocalEvent taken = std::move(local);
    EXPECT_FALSE(local.valid()); // NOLINT: moved-from on purpose
    EXPECT_EQ(local.wait(0), WAIT_FAILED);
    EXPECT_TRUE(taken.set());
    EXPECT_EQ(taken.wait(0), WAIT_OBJECT_0);
}

// ---- waiting for several events ----

class WaitAny : public ::testing::TestWithParam<bool>
{
protected:
    // The setting outlasts the test, so TearDown puts it back to true; otherwise tests that run
    // later would inherit the mode of the last one here.
    void SetUp() override { setVectorWaitEnabled(GetParam()); }
    void TearDown() override { setVectorWaitEnabled(true); }
};

TEST_P(WaitAny, ChannelEventAndStopEventFromAnotherThread)
{
    NamedEvent channel = NamedEvent::create(unique("QZSVC_CHANNEL_WRITE"), false, false);
    ASSERT_TRUE(channel);
    LocalEvent stop;
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.set();
    });
    // The result is WAIT_OBJECT_0 plus the position in the list; stop stands at position 1.
    EXPECT_EQ(waitAny({&channel, &stop}, 10000), WAIT_OBJECT_0 + 1);
    setter.join();
    EXPECT_EQ(stop.wait(0), WAIT_TIMEOUT); // consumed

    // The set now comes through a second handle to the same name. Since stop was consumed above,
    // only position 0 can end the next wait.
    NamedEvent client = NamedEvent::open(unique("QZSVC_CHANNEL_WRITE"));
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        client.set();
    });
    EXPECT_EQ(waitAny({&channel, &stop}, 10000), WAIT_OBJECT_0);
    writer.join();
}

TEST_P(WaitAny, TakesTheFirstSetEventAndLeavesTheOthers)
{
    LocalEvent a, b;
    LocalEvent manual(true, false);
    a.set();
    b.set();
    // With both set, the position in the list decides, not the order of the sets. This call
    // consumes a and leaves b, the next takes b, and the third finds nothing.
    EXPECT_EQ(waitAny({&a, &b}, 0), WAIT_OBJECT_0);
    EXPECT_EQ(waitAny({&a, &b}, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(waitAny({&a, &b}, 0), WAIT_TIMEOUT);
    manual.set();
    // By now a is consumed, so the wait moves on to position 1. A manual-reset event stays set,
    // and the same call succeeds again.
    EXPECT_EQ(waitAny({&a, &manual}, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(waitAny({&a, &manual}, 0), WAIT_OBJECT_0 + 1); // not consumed
}

TEST_P(WaitAny, TimesOutNotBeforeItElapsed)
{
    // One list holds a named and a local event, so the time limit is checked for a wait across
    // both kinds.
    NamedEvent named = NamedEvent::create(unique("QZSVC_TIMEOUT"), false, false);
    LocalEvent local;
    const auto start = Clock::now();
    EXPECT_EQ(waitAny({&named, &local}, 50), WAIT_TIMEOUT);
    EXPECT_GE(elapsedMs(start), 50);
}

TEST_P(WaitAny, RefusesEmptyAndInvalidLists)
{
    LocalEvent ok;
    NamedEvent invalid;
    EXPECT_EQ(waitAny(std::span<Event* const>(), 0), WAIT_FAILED);
    EXPECT_EQ(waitAny({&ok, nullptr}, 0), WAIT_FAILED);
    EXPECT_EQ(waitAny({&ok, &invalid}, 0), WAIT_FAILED);
    // At most 64 events fit in one wait. All 65 here are valid, so the length alone causes the
    // refusal; after one is dropped, the last of the 64 is at position 63.
    std::vector<LocalEvent> many(65);
    std::vector<Event*> pointers;
    for (auto& e : many)
        pointers.push_back(&e);
    EXPECT_EQ(waitAny(pointers, 0), WAIT_FAILED);
    pointers.pop_back();
    pointers.back()->set();
    EXPECT_EQ(waitAny(pointers, 0), WAIT_OBJECT_0 + 63);
}

// A waiter of two events woken for one of them may take the other: the first event's set must
// still reach a thread that waits for it alone.
TEST_P(WaitAny, AWakeNotUsedIsHandedOn)
{
    // Which thread wins differs from run to run, so several rounds give both outcomes a chance to
    // occur.
    for (int round = 0; round < 10; ++round) {
        LocalEvent first, second;
        std::atomic<DWORD> anyResult{WAIT_FAILED};
        std::atomic<bool> singleDone{false};
        std::thread any([&] { anyResult = waitAny({&first, &second}, 20000); });
        // The pauses let the two-event waiter fall asleep before the single waiter, so that it is
        // first in line for the wake of second.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::thread single([&] {
            (void)second.wait(20000);
            singleDone = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        second.set(); // wakes the first sleeper, the two-event waiter,
        first.set();  // which mostly finds this one set too and takes it
        any.join();
        ASSERT_TRUE(anyResult == WAIT_OBJECT_0 || anyResult == WAIT_OBJECT_0 + 1);
        // If the waiter took first, the set of second is still unused and must reach the other
        // thread without help. If it took second, that set is spent and a new one is needed.
        if (anyResult == WAIT_OBJECT_0 + 1)
            second.set(); // it was quicker and took the second: release the other waiter
        // This gives up after 10 seconds, well before the 20 second wait in the thread runs out
        // and sets singleDone as well. A lost wake therefore shows as false and not as a late
        // success. The join comes before the assertion because a failed ASSERT returns at once,
        // and destroying a thread that is not joined ends the process.
        const bool released = waitUntil([&] { return singleDone.load(); });
        single.join();
        ASSERT_TRUE(released) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, WaitAny, ::testing::Values(true, false),
                         [](const auto& param) { return param.param ? "Vector" : "Slices"; });

// ---- objects shared with other processes ----

QZ_TEST_CHILD(writeSectionAndSet)
{
    // Opens and does not create, so success means that the parent's objects were found. The exit
    // codes tell the steps apart: 10 for opening, 11 for setting.
    NamedSection section = NamedSection::open(arguments.at(0));
    NamedEvent done = NamedEvent::open(arguments.at(1));
    if (!section || !done)
        return 10;
    const std::u16string record = u"/home/사용자/검사 대상.exe|Eicar-Test";
    // Copies one unit more than the text, its terminating zero, because the parent reads the
    // record as a zero-terminated string. The set follows the copy, so the record is complete when
    // the parent wakes.
    std::memcpy(section.data(), record.c_str(), (record.size() + 1) * sizeof(char16_t));
    return done.set() ? 0 : 11;
}

TEST(SyncProcesses, ChildWritesSectionAndSetsEventOfTheParent)
{
    const std::string sectionName = unique("QZSVC_M_SCAN_ANSWER_SHARED_MEMORY");
    const std::string eventName = unique("QZSVC_M_SCAN_ANSWER_WRITE_EVENT");
    NamedSection section = NamedSection::create(sectionName);
    NamedEvent done = NamedEvent::create(eventName, false, false);
    ASSERT_EQ(section.error(), ERROR_SUCCESS);
    ASSERT_EQ(done.error(), ERROR_SUCCESS);
    // A section created without a size has 1000 bytes.
    ASSERT_EQ(section.size(), 1000u);
    const auto* bytes = static_cast<const unsigned char*>(section.data());
    EXPECT_EQ(std::count(bytes, bytes + 1000, 0), 1000); // zero-filled

    auto child = test::spawnChild("writeSectionAndSet", {sectionName, eventName});
    EXPECT_EQ(done.wait(10000), WAIT_OBJECT_0);
    EXPECT_EQ(child.waitExit(), 0);
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(section.data())),
              u"/home/사용자/검사 대상.exe|Eicar-Test");
}

QZ_TEST_CHILD(holdObjectsUntilKilled)
{
    NamedEvent ready = NamedEvent::open(arguments.at(0));
    InstanceLock lock = InstanceLock::acquire(arguments.at(1));
    NamedEvent event = NamedEvent::create(arguments.at(2), false, true);
    NamedSection section = NamedSection::create(arguments.at(3));
    if (!ready || !lock.held() || !event || !section)
        return 10;
    // Fills the section with a non-zero value, so the parent can later tell a fresh, zeroed
    // section from this one.
    std::memset(section.data(), 0x5A, section.size());
    // Signals last, when the lock and both objects are held. The process then sleeps until
    // SIGKILL, which runs no destructors, so the names stay behind.
    ready.set();
    for (;;)
        pause();
}

// A process killed while holding the lock and objects leaves nothing that hinders the next one.
TEST(SyncProcesses, KilledHolderReleasesLockAndLeavesHarmlessObjects)
{
    const std::string readyName = unique("ready");
    const std::string lockName = unique("BrevanthorixFree");
    const NameGuard eventGuard{unique("left event")};
    const NameGuard sectionGuard{unique("left section")};
    NamedEvent ready = NamedEvent::create(readyName, false, false);
    ASSERT_TRUE(ready);

    auto child = test::spawnChild("holdObjectsUntilKilled",
                                  {readyName, lockName, eventGuard.name, sectionGuard.name});
    ASSERT_EQ(ready.wait(10000), WAIT_OBJECT_0);
    InstanceLock second = InstanceLock::acquire(lockName);
    // A refused lock still reports its path, which lets the guard remove the file even though this
    // process does not hold the lock yet.
    const FileGuard lockFile{second.path()};
    EXPECT_FALSE(second.held());
    EXPECT_EQ(second.error(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(NamedEvent::open(eventGuard.name).error(), ERROR_SUCCESS); // alive: opens

    kill(child.pid(), SIGKILL);
    // Death by a signal is reported as 128 plus the signal number, here 128 + 9 = 137.
    EXPECT_EQ(child.waitExit(), 128 + SIGKILL);

    InstanceLock after = InstanceLock::acquire(lockName);
    EXPECT_TRUE(after.held());
    EXPECT_EQ(after.error(), ERROR_SUCCESS);
    // Left behind but held by nobody: absent for open, fresh for create.
    EXPECT_TRUE(nameExists(eventGuard.name));
    EXPECT_EQ(NamedEvent::open(eventGuard.name).error(), ERROR_FILE_NOT_FOUND);
    // The child's event was auto-reset and set; this one asks for manual-reset and unset. Both
    // properties must come from this call, which shows that nothing of the leftover was taken
    // over.
    NamedEvent event = NamedEvent::create(eventGuard.name, true, false);
    EXPECT_EQ(event.error(), ERROR_SUCCESS);
    EXPECT_TRUE(event.manualReset());
    EXPECT_EQ(event.wait(0), WAIT_TIMEOUT);
    NamedSection section = NamedSection::create(sectionGuard.name);
    ASSERT_EQ(section.error(), ERROR_SUCCESS);
    const auto* bytes = static_cast<const unsigned char*>(section.data());
    // The child left 0x5A in all these bytes, so a count of 1000 zeros means that the section was
    // started afresh.
    EXPECT_EQ(std::count(bytes, bytes + section.size(), 0), 1000);
}

TEST(SyncInstanceLock, OneHolderAtATime)
{
    const std::string name = unique("BrevanthorixFree");
    FileGuard lockFile;
    {
        InstanceLock first = InstanceLock::acquire(name);
        // Recorded before the first assertion, so the file is removed even if the test stops
        // there. The guard sits outside the inner block because the lock is taken once more after
        // it.
        lockFile.path = first.path();
        ASSERT_TRUE(first.held()) << first.error();
        EXPECT_FALSE(first.path().empty());
        struct stat st = {};
        ASSERT_EQ(stat(first.path().c_str(), &st), 0);
        // Group and others get no rights on the lock file: mode 0600, for instance, leaves 0 under
        // this mask.
        EXPECT_EQ(st.st_mode & 0077, 0u);
        // The prefix does not make a separate lock, and a second attempt is refused even within
        // the same process.
        InstanceLock second = InstanceLock::acquire("Global\\" + name);
        EXPECT_FALSE(second.held());
        EXPECT_EQ(second.error(), ERROR_ALREADY_EXISTS);
        // Ownership moves along, and the lock stays held without a gap. It is released when the
        // block ends, which the acquire after it depends on.
        InstanceLock moved = std::move(first);
        EXPECT_TRUE(moved.held());
        EXPECT_FALSE(InstanceLock::acquire(name).held());
    }
    InstanceLock again = InstanceLock::acquire(name);
    EXPECT_TRUE(again.held());
}

// ---- lifetime, reuse and kinds ----

TEST(SyncObjects, CreatingAnExistingObjectOpensIt)
{
    const std::string name = unique("existing");
    NamedEvent first = NamedEvent::create(name, true, true);
    ASSERT_EQ(first.error(), ERROR_SUCCESS);
    NamedEvent second = NamedEvent::create(name, false, false);
    // This code is a notice and not a failure: the handle is usable, as the waits below show.
    EXPECT_EQ(second.error(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(second.alreadyExisted());
    EXPECT_TRUE(second.manualReset()); // the existing event's kind wins
    EXPECT_EQ(second.wait(0), WAIT_OBJECT_0);

    const std::string sectionName = unique("existing section");
    NamedSection a = NamedSection::create(sectionName, 1000);
    static_cast<char*>(a.data())[999] = 'Q';
    NamedSection b = NamedSection::create(sectionName, 1000);
    EXPECT_TRUE(b.alreadyExisted());
    EXPECT_EQ(static_cast<const char*>(b.data())[999], 'Q');
    // A smaller view of an existing section is allowed and reports the size asked for. Asking for
    // more than the 1000 bytes it has is refused, for open and create alike.
    EXPECT_EQ(NamedSection::open(sectionName, 500).size(), 500u);
    EXPECT_EQ(NamedSection::open(sectionName, 1001).error(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(NamedSection::create(sectionName, 2000).error(), ERROR_INVALID_PARAMETER);
}

TEST(SyncObjects, OpenFailsForMissingObjectsAndOtherKinds)
{
    EXPECT_EQ(NamedEvent::open(unique("missing")).error(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(NamedSection::open(unique("missing")).error(), ERROR_FILE_NOT_FOUND);
    const std::string name = unique("kind");
    NamedSection section = NamedSection::create(name);
    ASSERT_TRUE(section);
    // Events and sections share one set of names, so a name can be found and still be the wrong
    // kind. That gets its own error, distinct from a missing name.
    EXPECT_EQ(NamedEvent::open(name).error(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(NamedEvent::create(name, false, false).error(), ERROR_INVALID_HANDLE);
    // Drops the only handle to the section, which frees the name for an event.
    section = NamedSection();
    NamedEvent event = NamedEvent::create(name, false, false);
    ASSERT_EQ(event.error(), ERROR_SUCCESS);
    EXPECT_EQ(NamedSection::open(name).error(), ERROR_INVALID_HANDLE);
}

TEST(SyncObjects, NameLivesWhileAnyoneHoldsIt)
{
    const std::string name = unique("lifetime");
    // Held by pointer so that the creator can be destroyed in the middle of the test while the
    // second handle lives on.
    auto first = std::make_unique<NamedEvent>(NamedEvent::create(name, true, false));
    NamedEvent second = NamedEvent::open(name);
    ASSERT_EQ(second.error(), ERROR_SUCCESS);
    first.reset();
    EXPECT_TRUE(nameExists(name));
    EXPECT_EQ(NamedEvent::open(name).error(), ERROR_SUCCESS);
    second = NamedEvent();
    EXPECT_FALSE(nameExists(name)); // the last holder removed it
}

TEST(SyncObjects, UnlinkRemovesTheNameButNotTheObject)
{
    const std::string name = unique("QZSVC_UNLINK");
    NamedEvent service = NamedEvent::create(name, true, false);
    NamedEvent client = NamedEvent::open(name);
    NamedSection section = NamedSection::create(name + " section");
    ASSERT_TRUE(service && client && section);
    EXPECT_TRUE(service.unlink());
    EXPECT_TRUE(section.unlink());
    EXPECT_FALSE(service.unlink()); // gone already
    EXPECT_EQ(NamedEvent::open(name).error(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(NamedSection::open(name + " section").error(), ERROR_FILE_NOT_FOUND);
    // Both old handles still share the object after its name is gone, so the set passes from one
    // to the other.
    service.set();
    EXPECT_EQ(client.wait(0), WAIT_OBJECT_0);

    NamedEvent fresh = NamedEvent::create(name, true, false);
    EXPECT_EQ(fresh.error(), ERROR_SUCCESS);
    EXPECT_EQ(fresh.wait(0), WAIT_TIMEOUT); // a new object
    // The old event is manual-reset and still set from above. Without this reset the last wait
    // would succeed and say nothing about whether the new event reached the old handle.
    service.reset();
    fresh.set();
    EXPECT_EQ(client.wait(0), WAIT_TIMEOUT);
}

TEST(SyncObjects, ObjectsAreNeverOpenToOthers)
{
    const std::string name = unique("QZSVC_MODE");
    NamedEvent system = NamedEvent::create(name, false, false);
    NamedSection user = NamedSection::create(unique("mode"));
    ASSERT_TRUE(system && user);
    for (const auto& st : {statOf(name), statOf(unique("mode"))}) {
        EXPECT_EQ(st.st_uid, geteuid());
        // Checks the rights of others and not of the group, since a service object may be open to
        // a group.
        EXPECT_EQ(st.st_mode & 0007, 0u);
    }
    EXPECT_EQ(statOf(unique("mode")).st_mode & 0777, 0600u); // per user: the user alone
}

// ---- other users (needs root) ----

TEST(SyncSecurity, ObjectsOfAnotherUserAreRefusedAndReplacedByRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give an object to another user";
    for (const ObjectScope scope : {ObjectScope::User, ObjectScope::System}) {
        const std::string name = unique("planted");
        const NameGuard guard{name, scope};
        NamedEvent original = NamedEvent::create(name, false, false, scope);
        ASSERT_TRUE(original);
        // Changes the owner through a raw descriptor, which makes the existing entry look as if
        // another user had created it while the original handle stays usable.
        const int fd = shm_open(sharedMemoryName(name, scope).c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchown(fd, kNobody, kNobody), 0);
        close(fd);

        EXPECT_EQ(NamedEvent::open(name, scope).error(), ERROR_ACCESS_DENIED);
        // The entry is an event, yet opening it as a section reports denied access and not a wrong
        // kind: the refusal over the owner takes precedence.
        EXPECT_EQ(NamedSection::open(name, 1000, scope).error(), ERROR_ACCESS_DENIED);
        NamedEvent replaced = NamedEvent::create(name, false, false, scope);
        // Plain success and not ERROR_ALREADY_EXISTS: create made a new object instead of joining
        // the one owned by another user.
        EXPECT_EQ(replaced.error(), ERROR_SUCCESS);
        EXPECT_EQ(statOf(name, scope).st_uid, 0u);
        original.set();
        EXPECT_EQ(replaced.wait(0), WAIT_TIMEOUT); // the planted one is out of the way
    }
}

QZ_TEST_CHILD(openAsNobody)
{
    // The order matters: changing groups needs root's rights, and setuid gives them up, so the
    // user id goes last.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
        return 10;
    // Missing and not denied: the lookup uses the prefix of the current user, so root's entry is
    // not even found.
    if (NamedEvent::open(arguments.at(0)).error() != ERROR_FILE_NOT_FOUND)
        return 11; // another user's per-user event is not in our namespace
    // A user's own service names are the user's: root's service objects are not in this
    // user's namespace, and a name this user makes never meets root's or another user's.
    if (scopeOfName(arguments.at(1)) != ObjectScope::User ||
        sharedMemoryName(arguments.at(1)).rfind("/qz-u65534-", 0) != 0)
        return 15;
    if (NamedEvent::open(arguments.at(1)).error() != ERROR_FILE_NOT_FOUND)
        return 12;
    if (NamedSection::open(arguments.at(2)).error() != ERROR_FILE_NOT_FOUND)
        return 13;
    NamedEvent own = NamedEvent::create(arguments.at(0), false, false);
    if (own.error() != ERROR_SUCCESS)
        return 14; // a fresh event of our own, not root's
    NamedEvent ownService = NamedEvent::create(arguments.at(1), true, false);
    if (ownService.error() != ERROR_SUCCESS)
        return 16; // the user's own service name is free although root holds its own
    ownService.unlink();
    return 0;
}

TEST(SyncSecurity, AnotherUserNeitherSeesPerUserObjectsNorOpensServiceObjects)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child as another user";
    const std::string userName = "Global\\" + unique("BrevanthorixFree Restore Event");
    const std::string eventName = "Global\\" + unique("QZSVC_DATABASE_LOAD_EVENT");
    const std::string sectionName = "Global\\" + unique("QZSVC_RT_SCAN_RESULT_SHARED_MEMORY");
    NamedEvent user = NamedEvent::create(userName, false, false);
    NamedEvent service = NamedEvent::create(eventName, true, false);
    NamedSection section = NamedSection::create(sectionName);
    ASSERT_TRUE(user && service && section);
    const bool groupExists = getgrnam("brevanthorix") != nullptr;
    // Service objects are readable and writable for the group when it exists on the machine;
    // without it they stay with the owner alone.
    EXPECT_EQ(statOf(eventName).st_mode & 0777, groupExists ? 0660u : 0600u);

    auto child = test::spawnChild("openAsNobody", {userName, eventName, sectionName});
    EXPECT_EQ(child.waitExit(), 0);
    EXPECT_EQ(user.wait(0), WAIT_TIMEOUT);
    // Leftover of the child's own namespace, if any.
    const std::string childName = "/qz-u65534-" + unique("BrevanthorixFree Restore Event");
    // The name is spelled out because sharedMemoryName would use root's prefix here. The result is
    // ignored, as the entry is usually gone already.
    shm_unlink(childName.c_str());
}

} // namespace
} // namespace qz::sync
