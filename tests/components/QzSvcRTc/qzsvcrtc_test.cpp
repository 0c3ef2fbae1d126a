// The real-time client, loaded as the main window loads it, against a stand-in for the service.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "components/QzSvcClient/records.h"
#include "platform/text.h"
#include "tests/components/QzSvcClient/fake_service.h"

namespace qz {
namespace {

using svcclient::DetectionRecord;
using svcclient::ServiceResult;
using test::FakeService;

// For tests in which the service only offers detections and has nothing to say to requests.
std::vector<std::u16string> noAnswers(svcnames::Channel, std::u16string)
{
    return {};
}

// Detections travel the other way round from scan requests: the service offers a record, the
// client fetches it and passes it to the window as WM_COPYDATA data. Tests call Init themselves,
// since when it happens relative to the service's start is part of what they check.
class RealTimeClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::useUniqueServiceInstance();
        m_module = test::loadComponent("QzSvcRTc.so");
        ASSERT_TRUE(m_module.isLoaded()) << m_module.error();
        // The main window's lookup order.
        ASSERT_TRUE(m_module.resolveAll({
            {"QzSvcRealTimeCtrlInit", Init},
            {"QzSvcRealTimeCtrlFree", Free},
            {"QzSvcRealTimeCtrlIsVistaHigher", IsVistaHigher},
            {"QzSvcRealTimeCtrlServiceRealTimeCleanQuery", CleanQuery},
        })) << m_module.missingSymbol();
    }

    // Free is null if SetUp ended before the symbols were resolved, and TearDown runs even then.
    void TearDown() override
    {
        if (Free)
            Free();
    }

    std::vector<std::u16string> detectedPaths() const
    {
        std::vector<std::u16string> paths;
        for (const auto& r : m_window.withCode(svcclient::kCodeRealTimeDetection)) {
            // The size is checked before the data is read as a DetectionRecord. EXPECT rather than
            // ASSERT, because this method returns a value and ASSERT works only in void functions.
            EXPECT_EQ(r.data.size(), sizeof(DetectionRecord));
            paths.push_back(svcclient::filePathOf(r.as<DetectionRecord>()));
        }
        return paths;
    }

    module::Module m_module;
    test::RecordingWindow m_window;

    BOOL (*Init)(HWND) = nullptr;
    void (*Free)() = nullptr;
    BOOL (*IsVistaHigher)() = nullptr;
    BOOL (*CleanQuery)(const char16_t*, const char16_t*) = nullptr;
};

// The record is split at its first '|': "Eicar|/home/u/a|b.com" is the name "Eicar" and the path
// "/home/u/a|b.com". A path may hold a bar, so a split at the last one would damage it.
TEST_F(RealTimeClientTest, ADetectionReachesTheMainWindowAsItsRecord)
{
    FakeService service(noAnswers);
    EXPECT_EQ(Init(nullptr), 0);
    ASSERT_EQ(Init(m_window.handle()), 1);
    EXPECT_EQ(IsVistaHigher(), 1);
    ASSERT_TRUE(service.offer(svcnames::RtScanResult, u"Eicar|/home/u/a|b.com", 200));
    ASSERT_TRUE(m_window.pumpUntil([](const auto& r) { return !r.empty(); }));
    const auto received = m_window.withCode(svcclient::kCodeRealTimeDetection);
    ASSERT_EQ(received.size(), 1u);
    const DetectionRecord expected = svcclient::makeDetectionRecord(u"Eicar", u"/home/u/a|b.com");
    // The size is part of the layout the window reads, so it is pinned as a number; comparing with
    // sizeof alone would follow a change of the struct unnoticed.
    ASSERT_EQ(received[0].data.size(), 1998u);
    EXPECT_EQ(std::memcmp(received[0].data.data(), &expected, sizeof expected), 0);
}

// The five offers in the loop must be accepted although the window handles no message meanwhile,
// so the client has to take each record and keep it until the window is ready. Once pumping
// starts, all six arrive in the order they were offered.
TEST_F(RealTimeClientTest, ABusyWindowDoesNotMakeTheServiceDropDetections)
{
    FakeService service(noAnswers);
    ASSERT_EQ(Init(m_window.handle()), 1);
    ASSERT_TRUE(service.offer(svcnames::RtScanResult, u"N|/first", 200));
    // The window's thread does not pump while the service offers, each offer with the
    // service's own five waits of 50 ms.
    for (int i = 0; i < 5; ++i) {
        const std::u16string record = u"N|/busy" + text::fromUtf8(std::to_string(i));
        EXPECT_TRUE(service.offer(svcnames::RtScanResult, record, 50)) << i;
    }
    ASSERT_TRUE(m_window.pumpUntil([](const auto& r) { return r.size() >= 6; }));
    EXPECT_EQ(detectedPaths(), (std::vector<std::u16string>{u"/first", u"/busy0", u"/busy1",
                                                            u"/busy2", u"/busy3", u"/busy4"}));
}

// Init succeeds with no service present, and the client has to go on looking for it afterwards.
TEST_F(RealTimeClientTest, TheClientMayStartBeforeTheService)
{
    ASSERT_EQ(Init(m_window.handle()), 1);
    // Lets the client meet the absent service first; otherwise the two could start close enough
    // together to hide a failed first attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    FakeService service(noAnswers);
    ASSERT_TRUE(service.offer(svcnames::RtScanResult, u"Eicar|/late", 600));
    ASSERT_TRUE(m_window.pumpUntil([](const auto& r) { return !r.empty(); }));
    EXPECT_EQ(detectedPaths(), std::vector<std::u16string>{u"/late"});
}

// The request puts the path first, "/home/u/a.com|Eicar", so the handler cuts at the last '|'. The
// name in the window's record is "UNKNOWN" from the service's answer, not the "Eicar" that was
// passed in.
TEST_F(RealTimeClientTest, ACleanRequestComesBackAsTheCleanResult)
{
    FakeService service([](svcnames::Channel channel, std::u16string request) {
        if (channel != svcnames::RtCleanQuery)
            return std::vector<std::u16string>{};
        const std::u16string path = request.substr(0, request.rfind(u'|'));
        return std::vector<std::u16string>{u"4|0|0|UNKNOWN|" + path};
    });
    ASSERT_EQ(Init(m_window.handle()), 1);
    EXPECT_EQ(CleanQuery(nullptr, u"Eicar"), 0);
    EXPECT_EQ(CleanQuery(u"", u"Eicar"), 0);
    EXPECT_EQ(CleanQuery(u"/home/u/a.com", u"Eicar"), 1);
    ASSERT_TRUE(m_window.pumpUntil([](const auto& r) { return !r.empty(); }));
    // A single request also proves that the calls with a null and an empty path were refused
    // before anything was sent.
    EXPECT_EQ(service.requests(svcnames::RtCleanQuery),
              std::vector<std::u16string>{u"/home/u/a.com|Eicar"});
    const auto received = m_window.withCode(svcclient::kCodeRealTimeCleanResult);
    ASSERT_EQ(received.size(), 1u);
    const ServiceResult expected =
        svcclient::makeServiceResult(4, 0, 0, u"UNKNOWN", u"/home/u/a.com");
    ASSERT_EQ(received[0].data.size(), 2012u);
    EXPECT_EQ(std::memcmp(received[0].data.data(), &expected, sizeof expected), 0);
}

} // namespace
} // namespace qz
