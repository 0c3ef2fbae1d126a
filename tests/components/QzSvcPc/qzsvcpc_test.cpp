// The process-scan client, loaded as the scan page loads it, against a stand-in for the service.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "components/QzSvcClient/records.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/components/QzSvcClient/fake_service.h"

namespace qz {
namespace {

using svcclient::ServiceResult;
using test::FakeService;

// SetUp already binds the client to the window, so a test just calls Start. That takes no
// arguments: the client finds the running images itself and sends each path to the service as a
// request.
class ProcessClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::useUniqueServiceInstance();
        m_module = test::loadComponent("QzSvcPc.so");
        ASSERT_TRUE(m_module.isLoaded()) << m_module.error();
        ASSERT_TRUE(m_module.resolveAll({
            {"QzSvcProcessCtrlInit", Init},
            {"QzSvcProcessCtrlFree", Free},
            {"QzSvcProcessCtrlStart", Start},
            {"QzSvcProcessCtrlStop", Stop},
            {"QzSvcProcessCtrlIsVistaHigher", IsVistaHigher},
            {"QzSvcProcessCtrlGUIControlMapping", Mapping},
        })) << m_module.missingSymbol();
        ASSERT_EQ(Init(m_window.handle()), 1);
        Mapping(nullptr);
    }

    void TearDown() override
    {
        if (Free)
            Free();
    }

    // Counts the end messages recorded since the test began, so after a stopped scan and a
    // completed one the total tells whether the stopped one sent an end.
    std::size_t ends() const
    {
        return m_window.withMessage(svcclient::kMessageProcessEnded).size();
    }

    bool pumpUntilEnds(std::size_t count)
    {
        return m_window.pumpUntil([&](const auto&) { return ends() >= count; });
    }

    // The service finds "our" image infected.
    std::vector<std::u16string> answer(std::u16string request)
    {
        // Other images get an empty answer, so exactly one detection is expected whatever else is
        // running on the machine.
        if (request == m_ownImage)
            return {u"3|0|0|Fake.Memory|" + request};
        return {};
    }

    module::Module m_module;
    test::RecordingWindow m_window{sizeof(ServiceResult)};
    // The test program is certain to be running during the scan, which makes its path the one
    // image a test can count on.
    const std::u16string m_ownImage = text::fromUtf8(paths::programPath());

    BOOL (*Init)(HWND) = nullptr;
    void (*Free)() = nullptr;
    BOOL (*Start)() = nullptr;
    BOOL (*Stop)() = nullptr;
    BOOL (*IsVistaHigher)() = nullptr;
    void (*Mapping)(HWND) = nullptr;
};

TEST_F(ProcessClientTest, EveryRunningImageIsScannedOnceThenTheScanEnds)
{
    FakeService service([&](svcnames::Channel, std::u16string r) { return answer(r); });
    EXPECT_EQ(IsVistaHigher(), 1);
    EXPECT_EQ(Start(), 1);
    ASSERT_TRUE(pumpUntilEnds(1));
    const auto requests = service.requests(svcnames::PScanQuery);
    // A set drops repeats, so equal sizes prove that no path was sent twice, even when several
    // processes run the same image.
    const std::set<std::u16string> distinct(requests.begin(), requests.end());
    EXPECT_EQ(distinct.size(), requests.size()) << "an image was scanned twice";
    EXPECT_EQ(distinct.count(m_ownImage), 1u);
    for (const std::u16string& path : requests) {
        EXPECT_EQ(path.front(), u'/') << U8(path);
        // Linux adds " (deleted)" to the /proc link of an image whose file has been removed; such
        // a text is not a path the service could open.
        EXPECT_FALSE(path.ends_with(u" (deleted)")) << U8(path);
    }
    // The detection arrives before the end, as a memory-scan line.
    const auto& received = m_window.received();
    // One detection and one end: clean images must not produce messages.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].code, svcclient::kCodeProcessResult);
    const ServiceResult expected =
        svcclient::makeServiceResult(3, 0, 0, u"Fake.Memory", m_ownImage);
    ASSERT_EQ(received[0].data.size(), sizeof expected);
    EXPECT_EQ(std::memcmp(received[0].data.data(), &expected, sizeof expected), 0);
    EXPECT_EQ(received[1].message, svcclient::kMessageProcessEnded);
}

// The first request is held in the service across the Stop. When it is released, its answer must
// bring neither an end message nor a further request. These locals are declared before the service
// so that they outlive the handler that uses them.
TEST_F(ProcessClientTest, AStoppedScanSendsNoLateEnd)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    FakeService service([&](svcnames::Channel, std::u16string r) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return open; });
        return answer(r);
    });
    Start();
    ASSERT_TRUE(service.waitForRequests(svcnames::PScanQuery, 1));
    EXPECT_EQ(Stop(), 1);
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    // Time for the released answer to travel back to the client; a late end would be recorded
    // here.
    m_window.pumpFor(300);
    EXPECT_EQ(ends(), 0u);
    EXPECT_EQ(service.requests(svcnames::PScanQuery).size(), 1u) << "sent after the stop";
    // The next memory phase ends once, with its own end.
    Start();
    ASSERT_TRUE(pumpUntilEnds(1));
    m_window.pumpFor(100);
    EXPECT_EQ(ends(), 1u);
}

// With no service to answer, the end is the one message received: the page gets neither a
// detection nor an error code.
TEST_F(ProcessClientTest, WithoutTheServiceThePhaseStillEnds)
{
    Start();
    ASSERT_TRUE(pumpUntilEnds(1));
    EXPECT_EQ(m_window.received().size(), 1u);
}

} // namespace
} // namespace qz
