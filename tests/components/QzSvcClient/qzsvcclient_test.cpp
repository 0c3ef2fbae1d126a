// The client side of the service channels: records byte for byte, the handshake against a
// stand-in for the service, the delivery thread and the service watch.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "components/QzSvcClient/channel.h"
#include "components/QzSvcClient/delivery.h"
#include "components/QzSvcClient/records.h"
#include "components/QzSvcClient/request_queue.h"
#include "platform/paths.h"
#include "platform/service.h"
#include "platform/text.h"
#include "tests/components/QzSvcClient/fake_service.h"
#include "tests/support/temp_folder.h"

namespace qz::svcclient {
namespace {

using test::FakeService;

// The bytes of UTF-16LE text.
std::vector<unsigned char> utf16le(std::u16string_view text)
{
    // Low byte first, whatever the host's byte order: 'E' (0x0045) gives 45 00. No NUL is added.
    std::vector<unsigned char> bytes;
    for (const char16_t c : text) {
        bytes.push_back(static_cast<unsigned char>(c & 0xFF));
        bytes.push_back(static_cast<unsigned char>(c >> 8));
    }
    return bytes;
}

// Copies the raw memory, padding included, so a comparison also catches a shifted field or a tail
// that was not zeroed.
std::vector<unsigned char> bytesOf(const void* data, std::size_t size)
{
    const auto* p = static_cast<const unsigned char*>(data);
    return {p, p + size};
}

// --- Records -----------------------------------------------------------------------------------

TEST(RecordsTest, ServiceResultIsLaidOutByteForByte)
{
    // The numbers fill bytes 0 to 11, the name 260 units (520 bytes) from 12 and the path 740
    // units (1480 bytes) from 532: 12 + 520 + 1480 = 2012. The expected buffer starts zeroed, so
    // the units after each text must be zero too.
    const ServiceResult result = makeServiceResult(3, -1, 0x01020304, u"Eicar", u"/tmp/a");
    std::vector<unsigned char> expected(2012, 0);
    const unsigned char numbers[] = {3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1};
    std::memcpy(expected.data(), numbers, sizeof numbers);
    const auto name = utf16le(u"Eicar");
    std::copy(name.begin(), name.end(), expected.begin() + 12);
    const auto path = utf16le(u"/tmp/a");
    std::copy(path.begin(), path.end(), expected.begin() + 532);
    EXPECT_EQ(bytesOf(&result, sizeof result), expected);
}

TEST(RecordsTest, DetectionRecordHasTheNameAtZeroAndThePathAt520)
{
    // The path has one unit fewer than in a ServiceResult: 520 bytes of name and 739 units (1478
    // bytes) of path make 1998.
    const DetectionRecord record = makeDetectionRecord(u"Eicar", u"/home/u/x");
    std::vector<unsigned char> expected(1998, 0);
    const auto name = utf16le(u"Eicar");
    std::copy(name.begin(), name.end(), expected.begin());
    const auto path = utf16le(u"/home/u/x");
    std::copy(path.begin(), path.end(), expected.begin() + 520);
    EXPECT_EQ(bytesOf(&record, sizeof record), expected);
}

TEST(RecordsTest, FieldsAreCutAndStayTerminated)
{
    // Both texts are longer than their fields. A field's last unit stays NUL, so the name keeps
    // 259 units, and the path 739 in a ServiceResult but 738 in a DetectionRecord.
    const std::u16string longName(400, u'n');
    const std::u16string longPath(900, u'p');
    const ServiceResult result = makeServiceResult(0, 0, 0, longName, longPath);
    EXPECT_EQ(threatNameOf(result), longName.substr(0, 259));
    EXPECT_EQ(objectPathOf(result), longPath.substr(0, 739));
    const DetectionRecord record = makeDetectionRecord(longName, longPath);
    EXPECT_EQ(threatNameOf(record), longName.substr(0, 259));
    EXPECT_EQ(filePathOf(record), longPath.substr(0, 738));
}

TEST(RecordsTest, ThreatItemFieldsAreReadAtTheirOffsets)
{
    // The filler is neither zero nor expected text, so a reader that starts at a wrong offset or
    // runs past a NUL brings back 0xABAB units and fails the comparison.
    std::vector<unsigned char> raw(2536, 0xAB);
    const auto object = utf16le(u"/data/virus.exe");
    std::copy(object.begin(), object.end(), raw.begin() + 6);
    // size() counts bytes: the object's 15 units take 30, so its NUL goes to bytes 36 and 37.
    raw[6 + object.size()] = raw[7 + object.size()] = 0;
    const auto group = utf16le(u"Eicar-Test");
    std::copy(group.begin(), group.end(), raw.begin() + 1484);
    raw[1484 + group.size()] = raw[1485 + group.size()] = 0;
    ThreatItemRecord item;
    std::memcpy(&item, raw.data(), sizeof item);
    EXPECT_EQ(objectOf(item), u"/data/virus.exe");
    EXPECT_EQ(groupOf(item), u"Eicar-Test");
}

TEST(RecordsTest, SectionTextsNeverPassTheSection)
{
    struct Case
    {
        std::u16string written;
        std::u16string readBack;
    };
    const std::u16string full(499, u'a');
    std::u16string pairAtEnd(498, u'b');
    pairAtEnd += u"\U0001F600"; // 500 units: the pair straddles the last place
    // In the last case the cut falls between the halves of the pair. Keeping the high half alone
    // would leave broken UTF-16, so the whole pair goes and 498 units remain.
    const std::vector<Case> cases = {
        {u"short", u"short"},
        {full, full},
        {full + u"x", full},
        {pairAtEnd, std::u16string(498, u'b')},
    };
    for (const Case& c : cases) {
        // writeRecord is given no size, so the 16 guard bytes after the section show whether it
        // stops by its own limit.
        std::vector<unsigned char> buffer(kSectionBytes + 16, 0xEE);
        writeRecord(buffer.data(), c.written);
        EXPECT_EQ(readRecord(buffer.data()), c.readBack) << c.written.size();
        for (std::size_t i = kSectionBytes; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0xEE) << "written past the section at " << i;
    }
}

TEST(RecordsTest, ASectionWithoutNulIsReadAs499Units)
{
    // The section is filled to its end without a NUL, so the reader has to stop at its limit
    // instead of searching for a terminator.
    std::vector<char16_t> section(kSectionBytes / 2, u'z');
    EXPECT_EQ(readRecord(section.data()), std::u16string(499, u'z'));
    section[498] = 0xD83D; // a high surrogate where the cut falls
    EXPECT_EQ(readRecord(section.data()), std::u16string(498, u'z'));
}

TEST(RecordsTest, ScanQueriesAreNeverCut)
{
    // A shortened path would name another file, so one that does not fit is refused: 499 units
    // pass unchanged, while 500 units or an empty path give no query.
    EXPECT_EQ(formatScanQuery(u"/a/b"), u"/a/b");
    EXPECT_EQ(formatScanQuery(std::u16string(499, u'p')), std::u16string(499, u'p'));
    EXPECT_FALSE(formatScanQuery(std::u16string(500, u'p')));
    EXPECT_FALSE(formatScanQuery(u""));
}

TEST(RecordsTest, CleanQueriesKeepThePathAndFitTheName)
{
    struct Case
    {
        std::u16string path;
        std::u16string name;
        std::optional<std::u16string> expected;
    };
    // The whole query holds at most 499 units. A path of 480 and the bar leave 499 - 481 = 18 for
    // the name. A path of 498 leaves none but still makes a query; at 499 the bar no longer fits
    // and there is none. However short the path, the name is cut to 259 units.
    const std::u16string p480(480, u'p');
    const std::vector<Case> cases = {
        {u"/a/b", u"Eicar", u"/a/b|Eicar"},
        {u"/a|b", u"Eicar", u"/a|b|Eicar"},   // the service splits at the last "|"
        {u"/a", u"Bad|Name", u"/a|Bad_Name"}, // so the name may hold none
        {u"/a", u"", u"/a|"},
        {u"/a", std::u16string(300, u'n'), u"/a|" + std::u16string(259, u'n')},
        {p480, std::u16string(100, u'n'), p480 + u"|" + std::u16string(18, u'n')},
        {std::u16string(498, u'p'), u"Eicar", std::u16string(498, u'p') + u"|"},
        {std::u16string(499, u'p'), u"Eicar", std::nullopt},
        {std::u16string(739, u'p'), u"Eicar", std::nullopt},
        {u"", u"Eicar", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatCleanQuery(c.path, c.name), c.expected) << text::toUtf8(c.path);
}

TEST(RecordsTest, AnswersSplitAtTheirFirstFourBars)
{
    struct Case
    {
        std::u16string text;
        bool valid;
        std::int32_t first, second, third;
        std::u16string name, path;
    };
    // Bars after the fourth belong to the path, as in /a|b|c. Text with only three bars is
    // refused, and so is a number that is empty, has a plus sign or does not fit 32 signed bits:
    // 2147483648 is one too large, while -2147483648 is the smallest and passes.
    const std::vector<Case> cases = {
        {u"3|0|0|Eicar|/tmp/a", true, 3, 0, 0, u"Eicar", u"/tmp/a"},
        {u"4|-2|-2147483648|UNKNOWN|/a|b|c", true, 4, -2, INT32_MIN, u"UNKNOWN", u"/a|b|c"},
        {u"3|1|0|Eicar|/z.zip=>eicar.com", true, 3, 1, 0, u"Eicar", u"/z.zip=>eicar.com"},
        {u"0|0|0||/p", true, 0, 0, 0, u"", u"/p"},
        {u"3|0|Eicar|/tmp/a", false, 0, 0, 0, u"", u""},
        {u"3|0|0|Eicar", false, 0, 0, 0, u"", u""},
        {u"x|0|0|n|/p", false, 0, 0, 0, u"", u""},
        {u"2147483648|0|0|n|/p", false, 0, 0, 0, u"", u""},
        {u"|0|0|n|/p", false, 0, 0, 0, u"", u""},
        {u"+3|0|0|n|/p", false, 0, 0, 0, u"", u""},
    };
    for (const Case& c : cases) {
        const auto result = parseAnswer(c.text);
        ASSERT_EQ(result.has_value(), c.valid) << text::toUtf8(c.text);
        if (!result)
            continue;
        EXPECT_EQ(result->first, c.first);
        EXPECT_EQ(result->second, c.second);
        EXPECT_EQ(result->third, c.third);
        EXPECT_EQ(threatNameOf(*result), c.name);
        EXPECT_EQ(objectPathOf(*result), c.path);
    }
}

TEST(RecordsTest, RealTimeResultsSplitAtTheFirstBar)
{
    // Later bars stay in the path. Without a bar, or with nothing after it, there is no path and
    // the text is refused.
    const auto detection = parseRealTimeResult(u"Eicar|/tmp/a|b");
    ASSERT_TRUE(detection);
    EXPECT_EQ(threatNameOf(*detection), u"Eicar");
    EXPECT_EQ(filePathOf(*detection), u"/tmp/a|b");
    EXPECT_FALSE(parseRealTimeResult(u"Eicar"));
    EXPECT_FALSE(parseRealTimeResult(u"Eicar|"));
}

// --- Handshake ---------------------------------------------------------------------------------

class ChannelTest : public ::testing::Test
{
protected:
    // Runs before each test body, so the service and links made there use this process's instance
    // and not that of another test process.
    void SetUp() override { test::useUniqueServiceInstance(); }

    sync::LocalEvent m_stop{true};
};

TEST_F(ChannelTest, ARequestBringsEveryAnswerAndFreesTheChannel)
{
    FakeService service([](svcnames::Channel, std::u16string request) {
        return std::vector<std::u16string>{u"3|0|0|One|" + request, u"3|1|0|Two|" + request};
    });
    ASSERT_TRUE(service.created());
    RequestLink link(svcnames::MScanQuery, svcnames::MScanAnswer);
    ASSERT_EQ(link.connect(m_stop, 1000), LinkStatus::Ok);
    // The second pass uses the same connected link, so it succeeds only if the first request gave
    // the query channel back. The answers are compared at once because request returns after the
    // last one has reached the callback.
    for (const std::u16string path : {u"/a", u"/b"}) {
        std::vector<std::u16string> answers;
        ASSERT_EQ(link.request(path, m_stop, [&](std::u16string a) { answers.push_back(a); }),
                  LinkStatus::Ok);
        EXPECT_EQ(answers,
                  (std::vector<std::u16string>{u"3|0|0|One|" + path, u"3|1|0|Two|" + path}));
    }
    EXPECT_EQ(service.requests(svcnames::MScanQuery), (std::vector<std::u16string>{u"/a", u"/b"}));
}

TEST_F(ChannelTest, WithoutTheServiceNothingConnects)
{
    RequestLink link(svcnames::SScanQuery, svcnames::SScanAnswer);
    // No service runs in this test. The failed connect leaves the link unconnected, and a request
    // on it must return instead of waiting for an answer.
    EXPECT_EQ(link.connect(m_stop, 0), LinkStatus::NotRunning);
    EXPECT_EQ(link.request(u"/a", m_stop, [](std::u16string) {}), LinkStatus::NotRunning);
}

TEST_F(ChannelTest, AServiceWithoutItsDatabaseIsNotLoaded)
{
    FakeService service(
        [](svcnames::Channel, std::u16string) { return std::vector<std::u16string>{}; },
        {.loadDatabase = false});
    RequestLink link(svcnames::SScanQuery, svcnames::SScanAnswer);
    // NotLoaded tells a running service without its database from a missing one, both at once and
    // after a wait of 300 ms has run out. The failures leave nothing behind: the same link
    // connects once the event is set.
    EXPECT_EQ(link.connect(m_stop, 0), LinkStatus::NotLoaded);
    EXPECT_EQ(link.connect(m_stop, 300), LinkStatus::NotLoaded);
    service.loadDatabase();
    EXPECT_EQ(link.connect(m_stop, 0), LinkStatus::Ok);
}

TEST_F(ChannelTest, AnAbandonedRequestsAnswerNeverReachesTheNextOne)
{
    // Declared before the service, so that they are destroyed after it: its query thread uses them
    // through the handler's references.
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    FakeService service([&](svcnames::Channel, std::u16string request) {
        // Only /slow holds the query thread until the test releases it; other requests are
        // answered at once.
        if (request == u"/slow") {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return release; });
        }
        return std::vector<std::u16string>{u"3|0|0|Found|" + request};
    });
    RequestLink first(svcnames::PScanQuery, svcnames::PScanAnswer);
    ASSERT_EQ(first.connect(m_stop, 1000), LinkStatus::Ok);
    // Stops only when the service has the request. An earlier stop could end the call before
    // anything was sent, leaving no abandoned request to test.
    std::thread stopper([&] {
        ASSERT_TRUE(service.waitForRequests(svcnames::PScanQuery, 1));
        m_stop.set();
    });
    // Returns while the handler is still blocked, so the service keeps working for a client that
    // has given up.
    EXPECT_EQ(first.request(u"/slow", m_stop, [](std::u16string) {}), LinkStatus::Stopped);
    stopper.join();
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    // The service finishes the abandoned request alone; its answer must not be taken for ours.
    sync::LocalEvent stop(true);
    // m_stop was set for the first link, so the second gets its own event. It uses the same pair
    // of channels, where a late answer could be mistaken for its own.
    RequestLink second(svcnames::PScanQuery, svcnames::PScanAnswer);
    ASSERT_EQ(second.connect(stop, 1000), LinkStatus::Ok);
    std::vector<std::u16string> answers;
    ASSERT_EQ(second.request(u"/next", stop, [&](std::u16string a) { answers.push_back(a); }),
              LinkStatus::Ok);
    // An answer left over from the first request would appear here as 3|0|0|Found|/slow.
    EXPECT_EQ(answers, std::vector<std::u16string>{u"3|0|0|Found|/next"});
}

TEST_F(ChannelTest, AStoppedServiceEndsTheWait)
{
    // A service that stops while a request waits closes the session: the wait ends.
    std::optional<FakeService> service;
    // The database event is set, so the link can connect, but no query thread takes the request.
    // As m_stop is not set either, only the end of the service can end the wait.
    service.emplace([](svcnames::Channel, std::u16string) { return std::vector<std::u16string>{}; },
                    FakeService::Options{.loadDatabase = true, .serve = false});
    ASSERT_TRUE(service->created());
    RequestLink link(svcnames::MScanQuery, svcnames::MScanAnswer);
    ASSERT_EQ(link.connect(m_stop, 0), LinkStatus::Ok);
    std::thread stopper([&] {
        // Gives the request time to start waiting before the service is destroyed.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        service.reset();
    });
    // Lost means that the session ended under a waiting request; the connect afterwards finds no
    // service and reports NotRunning.
    EXPECT_EQ(link.request(u"/a", m_stop, [](std::u16string) {}), LinkStatus::Lost);
    stopper.join();
    EXPECT_EQ(link.connect(m_stop, 0), LinkStatus::NotRunning);
}

// --- Request queue -----------------------------------------------------------------------------

TEST_F(ChannelTest, TheQueueTakesAPathOnceAndReachesItsMarkerAfterTheRest)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    // Holds /first in the service, so the queue can be examined with one entry in work and another
    // waiting.
    FakeService service([&](svcnames::Channel, std::u16string request) {
        if (request == u"/first") {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return release; });
        }
        return std::vector<std::u16string>{};
    });
    std::vector<std::u16string> events;
    std::mutex eventsMutex;
    std::condition_variable eventsChanged;
    // The hooks run while the test's thread sleeps on eventsChanged, so they come from another
    // thread and the list needs its lock.
    const auto note = [&](std::u16string what) {
        std::lock_guard lock(eventsMutex);
        events.push_back(std::move(what));
        eventsChanged.notify_all();
    };
    RequestQueue::Hooks hooks;
    hooks.finished = [&](const RequestQueue::Entry& e, LinkStatus) { note(e.path); };
    hooks.marker = [&](std::uint64_t tag) {
        note(u"marker " + text::fromUtf8(std::to_string(tag)));
    };
    // Made after everything its hooks refer to, so it is destroyed before them.
    RequestQueue queue(RequestQueue::Kind::Scan, svcnames::MScanQuery, svcnames::MScanAnswer,
                       RequestQueue::Markers::DropWithEntries, hooks, 1000);
    EXPECT_TRUE(queue.add({u"/first", {}}));
    // From here /first is in work and no longer waiting in the queue, which is the case the next
    // add checks.
    ASSERT_TRUE(service.waitForRequests(svcnames::MScanQuery, 1));
    EXPECT_FALSE(queue.add({u"/first", {}})); // in the service
    EXPECT_TRUE(queue.add({u"/second", {}}));
    EXPECT_FALSE(queue.add({u"/second", {}})); // waiting
    queue.addMarker(1);
    queue.addMarker(2); // one marker: the later tag
    EXPECT_TRUE(queue.busy());
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    std::unique_lock lock(eventsMutex);
    ASSERT_TRUE(
        eventsChanged.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= 3; }));
    // If both markers had been kept, "marker 1" would stand third. An accepted duplicate would
    // show as a repeated path ahead of the marker.
    EXPECT_EQ(events, (std::vector<std::u16string>{u"/first", u"/second", u"marker 2"}));
}

// --- Delivery ----------------------------------------------------------------------------------

TEST(DelivererTest, ResultsArriveInOrderAndTheHandlerIsKnown)
{
    test::RecordingWindow window(sizeof(ServiceResult));
    Deliverer deliverer(window.handle());
    std::vector<bool> seenDelivering;
    // Runs inside the window's handler, while the delivery of that record is still under way: the
    // moment at which isDelivering can be true.
    window.onMessage([&](const test::Received& r) {
        if (r.message == WM_COPYDATA)
            seenDelivering.push_back(deliverer.isDelivering(r.code, u"/key"));
    });
    const ServiceResult result = makeServiceResult(3, 0, 0, u"Name", u"/key");
    deliverer.copyRecord(1124, result, u"/key");
    deliverer.copyRecord(1125, result, u"/other");
    deliverer.message(0x2228, &result, sizeof result);
    deliverer.message(0x2232);
    // The window belongs to this thread, so its handler runs only while this thread pumps.
    ASSERT_TRUE(window.pumpUntil([](const auto& r) { return r.size() >= 4; }));
    const auto& received = window.received();
    EXPECT_EQ(received[0].code, 1124u);
    EXPECT_EQ(received[0].data, bytesOf(&result, sizeof result));
    EXPECT_EQ(received[1].code, 1125u);
    EXPECT_EQ(received[2].message, 0x2228u);
    EXPECT_EQ(received[2].data, bytesOf(&result, sizeof result));
    EXPECT_EQ(received[3].message, 0x2232u);
    EXPECT_FALSE(received[3].hadRecord);
    // The first record was sent with /key and the second with /other; the two private messages add
    // no entry.
    EXPECT_EQ(seenDelivering, (std::vector<bool>{true, false}));
    // The fourth message has arrived, so the first delivery is over and the same question now
    // gives false.
    EXPECT_FALSE(deliverer.isDelivering(1124, u"/key"));
}

TEST(DelivererTest, ClosingOnTheWindowsThreadDoesNotWaitForItself)
{
    test::RecordingWindow window;
    auto deliverer = std::make_unique<Deliverer>(window.handle());
    deliverer->message(0x2232);
    deliverer->message(0x223C);
    // The delivery thread is (or soon will be) blocked sending to this thread's window; the
    // close handles that send instead of waiting for it for ever.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    deliverer->close();
    // Each message may be handled during the close or dropped by it, so fewer than two is fine;
    // more would mean that one came twice.
    EXPECT_LE(window.pumpFor(10).size(), 2u);
}

} // namespace
} // namespace qz::svcclient
