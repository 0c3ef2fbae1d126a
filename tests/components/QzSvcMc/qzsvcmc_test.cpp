// The manual-scan client, loaded as the scan page loads it, against a stand-in for the service.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "components/QzSvcClient/records.h"
#include "components/QzSvcMc/QzSvcMc.h"
#include "platform/text.h"
#include "tests/components/QzSvcClient/fake_service.h"

namespace qz {
namespace {

using svcclient::ServiceResult;
using test::FakeService;
using test::Received;

// Holds chosen requests in the service until released.
class Gate
{
public:
    // Blocks the calling thread until open() has run. The predicate covers a spurious wake-up and
    // also an open() that came first: then m_open is already true and the wait returns at once.
    // Nothing closes the gate again, so after one open() later requests pass straight through.
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_open; });
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// Each test loads its own copy of the client, so the function pointers below are null until SetUp
// has resolved them. A test with a service builds its FakeService first and then calls start().
// Hand-overs go through Scan or CleanerStart, and results come back as window messages, which are
// recorded while the test's thread pumps m_window.
class ManualClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Runs before the component is loaded and before a test builds its FakeService, so both
        // see the same instance.
        test::useUniqueServiceInstance();
        m_module = test::loadComponent("QzSvcMc.so");
        ASSERT_TRUE(m_module.isLoaded()) << m_module.error();
        // The scan page's lookup order.
        ASSERT_TRUE(m_module.resolveAll({
            {"QzSvcManualCtrlInit", Init},
            {"QzSvcManualCtrlFree", Free},
            {"QzSvcManualCtrlGUIControlMapping", Mapping},
            {"QzSvcManualCtrlIsVistaHigher", IsVistaHigher},
            {"QzSvcManualCtrlScannerStart", ScannerStart},
            {"QzSvcManualCtrlScannerStop", ScannerStop},
            {"QzSvcManualCtrlScannerPause", ScannerPause},
            {"QzSvcManualCtrlScannerContinue", ScannerContinue},
            {"QzSvcManualCtrlIsScannerRunning", IsScannerRunning},
            {"QzSvcManualCtrlCleanerStart", CleanerStart},
            {"QzSvcManualCtrlCleanerPause", CleanerPause},
            {"QzSvcManualCtrlCleanerContinue", CleanerContinue},
            {"QzSvcManualCtrlCleanerStop", CleanerStop},
            {"QzSvcManualCtrlIsCleanerRunning", IsCleanerRunning},
            {"QzSvcManualCtrlScan", Scan},
        })) << m_module.missingSymbol();
    }

    // GoogleTest calls TearDown even when an assertion ended SetUp early, hence the null check on
    // Free. By now a FakeService local to the test body is gone, while m_window and m_module still
    // exist, since members are destroyed after TearDown.
    void TearDown() override
    {
        if (Free)
            Free();
    }

    // A failed ASSERT here returns from start() alone; the test body carries on after it.
    void start()
    {
        ASSERT_EQ(Init(m_window.handle()), 1);
        Mapping(nullptr, nullptr, nullptr, nullptr);
    }

    // The WM_COPYDATA codes and private messages received, in order, with their paths.
    std::vector<std::string> trace() const
    {
        std::vector<std::string> lines;
        for (const Received& r : m_window.received()) {
            if (r.message != WM_COPYDATA) {
                lines.push_back("msg " + std::to_string(r.message));
                continue;
            }
            std::string line = std::to_string(r.code);
            // The size tells whether the data can be read as a ServiceResult. A detection gives
            // "1124 3 /data/virus.com", while a code that comes without such a record, like the
            // one for an ended scan, gives just "1419".
            if (r.data.size() == sizeof(ServiceResult)) {
                const auto result = r.as<ServiceResult>();
                line +=
                    " " + std::to_string(result.first) + " " + U8(svcclient::objectPathOf(result));
            }
            lines.push_back(line);
        }
        return lines;
    }

    // Looks through what the window has recorded so far as well as what is still to come, so a
    // message that arrived earlier in the test satisfies it. To wait for a second one, count them,
    // as AFileNeverGoesBackAndForth does.
    bool pumpUntilMessage(UINT message)
    {
        return m_window.pumpUntil([&](const std::vector<Received>& received) {
            for (const Received& r : received)
                if (r.message == message)
                    return true;
            return false;
        });
    }

    // The count is the total since the test began, not since the last call: a test that has
    // already waited for one finished file passes 2 to wait for the next.
    bool pumpUntilCode(std::uintptr_t code, std::size_t count = 1)
    {
        return m_window.pumpUntil([&](const std::vector<Received>& received) {
            std::size_t n = 0;
            for (const Received& r : received)
                n += r.message == WM_COPYDATA && r.code == code;
            return n >= count;
        });
    }

    // Stands in for the engine: a path with "virus" anywhere in it is answered with one line, such
    // as "3|0|0|Eicar|/data/virus.com", and other paths with no line, which means nothing was
    // found. The fields come in the order makeServiceResult takes them.
    static std::vector<std::u16string> infectedAnswer(std::u16string_view path)
    {
        if (path.find(u"virus") == std::u16string_view::npos)
            return {};
        return {u"3|0|0|Eicar|" + std::u16string(path)};
    }

    module::Module m_module;
    // Given the record's size, because the data this client sends with its per-file codes is a
    // ServiceResult.
    test::RecordingWindow m_window{sizeof(ServiceResult)};
    Gate m_gate;

    // The types must match the exports exactly, since the symbols are looked up by name and
    // nothing checks the signature.
    BOOL (*Init)(HWND) = nullptr;
    void (*Free)() = nullptr;
    void (*Mapping)(HWND, HWND, HWND, HWND) = nullptr;
    BOOL (*IsVistaHigher)() = nullptr;
    BOOL (*ScannerStart)() = nullptr;
    BOOL (*ScannerStop)() = nullptr;
    BOOL (*ScannerPause)() = nullptr;
    BOOL (*ScannerContinue)() = nullptr;
    BOOL (*IsScannerRunning)() = nullptr;
    BOOL (*CleanerStart)(const void*, int) = nullptr;
    BOOL (*CleanerPause)() = nullptr;
    BOOL (*CleanerContinue)() = nullptr;
    BOOL (*CleanerStop)() = nullptr;
    BOOL (*IsCleanerRunning)() = nullptr;
    BOOL (*Scan)(const char16_t*) = nullptr;
};

// There is no FakeService here, yet Init succeeds: it needs a window and does not depend on
// reaching the service. The refused Init(nullptr) must leave the client unbound, which the failing
// Scan shows.
TEST_F(ManualClientTest, InitNeedsAWindowButNoService)
{
    EXPECT_EQ(Init(nullptr), 0);
    EXPECT_EQ(Scan(u"/a"), 0); // nothing bound yet
    EXPECT_EQ(Init(m_window.handle()), 1);
    EXPECT_EQ(IsVistaHigher(), 1);
    EXPECT_EQ(IsScannerRunning(), 0);
}

// Fixes the message order the page relies on: 1123 when a file starts, 1124 for a detection, 1125
// when the file is done, and 8754 once after the last file. The clean file has no 1124 line.
TEST_F(ManualClientTest, EachFileBringsProgressDetectionsAndItsEnd)
{
    FakeService service(
        [](svcnames::Channel, std::u16string request) { return infectedAnswer(request); });
    start();
    EXPECT_EQ(Scan(u"/data/virus.com"), 1);
    EXPECT_EQ(Scan(u"/data/clean.txt"), 1);
    EXPECT_EQ(Scan(nullptr), 1); // the end of the walk's hand-overs
    ASSERT_TRUE(pumpUntilMessage(svcclient::kMessageScanComplete));
    EXPECT_EQ(trace(), (std::vector<std::string>{"1123 0 /data/virus.com", "1124 3 /data/virus.com",
                                                 "1125 0 /data/virus.com", "1123 0 /data/clean.txt",
                                                 "1125 0 /data/clean.txt", "msg 8754"}));
    const ServiceResult expected =
        svcclient::makeServiceResult(3, 0, 0, u"Eicar", u"/data/virus.com");
    const auto detection = m_window.withCode(svcclient::kCodeScanDetection).at(0);
    ASSERT_EQ(detection.data.size(), sizeof expected);
    // Compares the whole record bytewise, so bytes after the end of each string count too and must
    // be the same as makeServiceResult leaves them.
    EXPECT_EQ(std::memcmp(detection.data.data(), &expected, sizeof expected), 0);
    EXPECT_EQ(IsScannerRunning(), 0);
}

// Scan is called again from within the message handler. The first detection's path comes back at
// once and must cause no second request. After the scan has ended the same path is taken as new,
// but its detection carries the final code, to which the handler does not react. That gives two
// requests, one plain detection and one final one.
TEST_F(ManualClientTest, AFileNeverGoesBackAndForth)
{
    FakeService service(
        [](svcnames::Channel, std::u16string request) { return infectedAnswer(request); });
    start();
    // The dual mode's re-check: the local engine finds the file clean and hands it back from
    // inside the detection's handler.
    m_window.onMessage([&](const Received& r) {
        if (r.message == WM_COPYDATA && r.code == svcclient::kCodeScanDetection) {
            const std::u16string path = svcclient::objectPathOf(r.as<ServiceResult>());
            Scan(path.c_str());
        }
    });
    Scan(u"/data/virus.com");
    Scan(nullptr);
    ASSERT_TRUE(pumpUntilMessage(svcclient::kMessageScanComplete));
    EXPECT_EQ(service.requests(svcnames::MScanQuery).size(), 1u);
    // A later hand-over of the same file (a second scan) is scanned, and reported without a
    // re-check, so it cannot bounce either.
    Scan(u"/data/virus.com");
    Scan(nullptr);
    // Waits for two completion messages in total, because the first scan's message is still among
    // the recorded ones.
    ASSERT_TRUE(m_window.pumpUntil([&](const auto&) {
        return m_window.withMessage(svcclient::kMessageScanComplete).size() == 2;
    }));
    // Gives an unwanted third request or a repeated detection time to show up before the counts
    // are checked.
    m_window.pumpFor(200);
    EXPECT_EQ(service.requests(svcnames::MScanQuery).size(), 2u);
    EXPECT_EQ(m_window.withCode(svcclient::kCodeScanDetection).size(), 1u);
    EXPECT_EQ(m_window.withCode(svcclient::kCodeScanDetectionFinal).size(), 1u);
}

// Duplicates are dropped in both places a path can be: "/x" while it waits in the queue, and
// "/block" while the service is working on it. Five calls to Scan, one of them the end mark,
// therefore leave two requests.
TEST_F(ManualClientTest, APathWaitingOrInTheServiceIsNotQueuedAgain)
{
    FakeService service([&](svcnames::Channel, std::u16string request) {
        if (request == u"/block")
            m_gate.wait();
        return std::vector<std::u16string>{};
    });
    start();
    Scan(u"/block");
    // Makes sure "/block" has left the queue and is in the service. Without this wait its second
    // hand-over might test the queue a second time.
    ASSERT_TRUE(service.waitForRequests(svcnames::MScanQuery, 1));
    Scan(u"/x");
    Scan(u"/x");
    Scan(u"/block");
    EXPECT_EQ(IsScannerRunning(), 1);
    m_gate.open();
    Scan(nullptr);
    ASSERT_TRUE(pumpUntilMessage(svcclient::kMessageScanComplete));
    EXPECT_EQ(service.requests(svcnames::MScanQuery),
              (std::vector<std::u16string>{u"/block", u"/x"}));
}

// Follows three requests through the controls: "/block" finishes although the pause came while it
// was in the service, "/virus.held" goes out after the continue, and "/virus.after" goes out after
// the stop. "/virus.dropped" is never sent.
TEST_F(ManualClientTest, PauseHoldsFilesBackAndStopDropsThem)
{
    FakeService service([&](svcnames::Channel, std::u16string request) {
        if (request == u"/block")
            m_gate.wait();
        return infectedAnswer(request);
    });
    start();
    Scan(u"/block");
    // The pause must come after "/block" has reached the service; an earlier pause would hold that
    // file back too, and the wait for its end would fail.
    ASSERT_TRUE(service.waitForRequests(svcnames::MScanQuery, 1));
    ScannerPause();
    Scan(u"/virus.held");
    m_gate.open();
    ASSERT_TRUE(pumpUntilCode(svcclient::kCodeScanFileDone));
    // Absence can't be waited for, so the test pumps for a while and then checks that no second
    // request was made.
    m_window.pumpFor(200);
    EXPECT_EQ(service.requests(svcnames::MScanQuery).size(), 1u) << "sent while paused";
    ScannerContinue();
    ASSERT_TRUE(pumpUntilCode(svcclient::kCodeScanFileDone, 2));
    EXPECT_EQ(service.requests(svcnames::MScanQuery).back(), u"/virus.held");

    // Stop: the waiting files and the end mark go; a new scan's files are taken again.
    ScannerPause();
    Scan(u"/virus.dropped");
    Scan(nullptr);
    ScannerStop();
    // No ScannerContinue comes between the pause above and this call, so the file goes out because
    // the stop also ended the pause.
    Scan(u"/virus.after"); // a new scan's first file
    ASSERT_TRUE(pumpUntilCode(svcclient::kCodeScanFileDone, 3));
    m_window.pumpFor(200);
    EXPECT_EQ(service.requests(svcnames::MScanQuery).back(), u"/virus.after");
    EXPECT_EQ(service.requests(svcnames::MScanQuery).size(), 3u);
    // The end mark was dropped together with the waiting file, and the new scan has not handed
    // over one of its own.
    EXPECT_TRUE(m_window.withMessage(svcclient::kMessageScanComplete).empty());
}

// The loop hands over 10001 files, /f0 to /f10000, while "/block" sits in the service and takes up
// no waiting place. The first 10000 calls return and the last one blocks until the service takes a
// file from the queue.
TEST_F(ManualClientTest, AWalkFarAheadOfTheServiceWaitsForRoom)
{
    FakeService service([&](svcnames::Channel, std::u16string request) {
        if (request == u"/block")
            m_gate.wait();
        return std::vector<std::u16string>{};
    });
    start();
    Scan(u"/block");
    ASSERT_TRUE(service.waitForRequests(svcnames::MScanQuery, 1));
    std::atomic<int> handedOver{0};
    // The walk needs a thread of its own: the blocked Scan would otherwise stop the test's thread
    // from pumping and from opening the gate.
    std::thread walk([&] {
        for (int i = 0; i <= 10000; ++i) {
            const std::u16string path = u"/f" + text::fromUtf8(std::to_string(i));
            Scan(path.c_str());
            ++handedOver;
        }
    });
    // 10 000 wait; the next hand-over waits for room.
    ASSERT_TRUE(m_window.pumpUntil([&](const auto&) { return handedOver == 10000; }));
    // Leaves time for the last hand-over to slip through, so the check below would notice a
    // missing limit.
    m_window.pumpFor(100);
    EXPECT_EQ(handedOver, 10000);
    m_gate.open();
    // The join stops the window's thread from pumping, so room in the queue has to appear without
    // the window handling a message.
    walk.join();
    EXPECT_EQ(handedOver, 10001);
    // Drops the thousands of files still waiting, so the test need not sit through them.
    ScannerStop();
}

// Without a FakeService the three hand-overs end in a single 1419. No file is reported as started
// or done, and no 8754 follows.
TEST_F(ManualClientTest, AnUnreachableServiceEndsTheScanOnce)
{
    start();
    Scan(u"/a");
    Scan(u"/b");
    Scan(nullptr);
    ASSERT_TRUE(pumpUntilCode(svcclient::kCodeScanEnded));
    m_window.pumpFor(200);
    EXPECT_EQ(trace(), std::vector<std::string>{"1419"});
}

// The path has 601 characters. It is answered with a done record whose first number is 1 instead
// of 0, with no 1123 before it, and nothing reaches the service.
TEST_F(ManualClientTest, APathTooLongForTheChannelIsReportedNotScanned)
{
    FakeService service(
        [](svcnames::Channel, std::u16string) { return std::vector<std::u16string>{}; });
    start();
    const std::u16string path = u"/" + std::u16string(600, u'p');
    Scan(path.c_str());
    ASSERT_TRUE(pumpUntilCode(svcclient::kCodeScanFileDone));
    EXPECT_EQ(trace(), std::vector<std::string>{"1125 1 " + U8(path)});
    EXPECT_TRUE(service.requests(svcnames::MScanQuery).empty());
}

// The request joins path and threat name with '|', so the bar within a name is replaced:
// "Other|Name" is sent as "Other_Name". The handler can then cut at the last '|' to get the path
// back. Each request is answered with two results, 3 and then 4, and both are passed on in order.
TEST_F(ManualClientTest, TheCleanListGoesWithItsNamesAndEndsOnce)
{
    FakeService service([&](svcnames::Channel channel, std::u16string request) {
        if (channel != svcnames::MCleanQuery)
            return std::vector<std::u16string>{};
        // Matches the prefix because the request carries the name as well: "/v1|Eicar". Holding
        // this item keeps the first clean running while the second list is handed over.
        if (request.starts_with(u"/v1"))
            m_gate.wait();
        const std::u16string path = request.substr(0, request.rfind(u'|'));
        return std::vector<std::u16string>{u"3|0|0|Eicar|" + path, u"4|0|0|Eicar|" + path};
    });
    start();
    std::vector<svcclient::ThreatItemRecord> first(2);
    text::copyToBuffer(first[0].object, 739, u"/v1");
    text::copyToBuffer(first[0].group, 260, u"Eicar");
    text::copyToBuffer(first[1].object, 739, u"/v2");
    text::copyToBuffer(first[1].group, 260, u"Other|Name");
    // The record's group stays zero-filled, which is why the request for it ends with a bare
    // separator, "/v3|".
    std::vector<svcclient::ThreatItemRecord> second(1);
    text::copyToBuffer(second[0].object, 739, u"/v3");
    EXPECT_EQ(CleanerStart(nullptr, 0), 0);
    EXPECT_EQ(CleanerStart(first.data(), 2), 1);
    ASSERT_TRUE(service.waitForRequests(svcnames::MCleanQuery, 1));
    EXPECT_EQ(CleanerStart(second.data(), 1), 1); // joins the running clean
    EXPECT_EQ(IsCleanerRunning(), 1);
    m_gate.open();
    ASSERT_TRUE(pumpUntilMessage(svcclient::kMessageCleanEnded));
    // Both lists must share one end message; a second one would arrive in this time and show in
    // the trace.
    m_window.pumpFor(200);
    EXPECT_EQ(service.requests(svcnames::MCleanQuery),
              (std::vector<std::u16string>{u"/v1|Eicar", u"/v2|Other_Name", u"/v3|"}));
    EXPECT_EQ(trace(),
              (std::vector<std::string>{"8744 3 /v1", "8744 4 /v1", "8744 3 /v2", "8744 4 /v2",
                                        "8744 3 /v3", "8744 4 /v3", "msg 8764"}));
    EXPECT_EQ(IsCleanerRunning(), 0);
}

// The item gets no result of its own here, but the end message still comes, so a page waiting for
// it is not left hanging.
TEST_F(ManualClientTest, ACleanEndsEvenWithoutTheService)
{
    start();
    std::vector<svcclient::ThreatItemRecord> items(1);
    text::copyToBuffer(items[0].object, 739, u"/v1");
    EXPECT_EQ(CleanerStart(items.data(), 1), 1);
    ASSERT_TRUE(pumpUntilMessage(svcclient::kMessageCleanEnded));
    EXPECT_EQ(trace(), std::vector<std::string>{"msg 8764"});
}

} // namespace
} // namespace qz
