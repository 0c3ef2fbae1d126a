/*
 * Checks that the hand-over between two scan engines scans a file once with each and does not pass
 * it back and forth. TwoEngines plays both sides: offer() sends a path through DualScanHandOver,
 * which calls back into the local scan or the service queue, and runService() drains that queue
 * and offers detections again. The counters filled on the way are what the tests compare, so a
 * path has to be offered before the service runs.
 */
#include "scan/dual_scan.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qz::scan {
namespace {

// The page's two engines as fakes: a set of infected paths for the local engine, a queue of
// files handed to the service, and the service's detection (code 1124) asking for a re-check.
class TwoEngines
{
public:
    explicit TwoEngines(bool localEngine) : m_localEngine(localEngine) {}

    HandOverResult offer(const std::u16string& path)
    {
        return m_handOver.offer(
            path, m_localEngine,
            [&](std::u16string_view p) {
                ++localScans[std::u16string(p)];
                // Presence of the key marks the file as infected; the bool stored with it is not
                // read.
                return localInfected.count(std::u16string(p)) != 0;
            },
            [&](std::u16string_view p) { serviceQueue.emplace_back(p); });
    }

    // The service works through its queue; a detection comes back as 1124 and is re-checked
    // (ScanFileLocal) before it is shown, as the page does.
    void runService()
    {
        while (!serviceQueue.empty()) {
            // A copy, because erasing the front element would leave a reference to it dangling.
            const std::u16string path = serviceQueue.front();
            serviceQueue.erase(serviceQueue.begin());
            ++serviceScans[path];
            if (serviceInfected.count(path) != 0) {
                // The path was offered once already, so the hand-over must neither scan it locally
                // again nor queue it again; the result is ignored and the counters show it.
                offer(path);
                ++detectionsShown;
            }
            // The count runs on across calls. A hand-over that kept queueing the file would end
            // here at round 100 instead of hanging the test.
            ASSERT_LT(++rounds, 100) << "the file goes back and forth";
        }
    }

    std::map<std::u16string, int> localScans, serviceScans;
    std::map<std::u16string, bool> localInfected, serviceInfected;
    std::vector<std::u16string> serviceQueue;
    int detectionsShown = 0;
    int rounds = 0;
    DualScanHandOver m_handOver;

private:
    bool m_localEngine;
};

TEST(DualScanHandOver, EachEngineSeesAFileOncePerScan)
{
    struct Case
    {
        const char* name;
        bool localEngine, localInfected, serviceInfected;
        HandOverResult firstResult;
        int localScans, serviceScans, shown;
    };
    const Case cases[] = {
        {"dual, clean", true, false, false, HandOverResult::HandedToService, 1, 1, 0},
        {"dual, found locally", true, true, false, HandOverResult::LocalInfected, 1, 0, 0},
        {"dual, found by the service only", true, false, true, HandOverResult::HandedToService, 1,
         1, 1},
        {"single, found by the service", false, false, true, HandOverResult::HandedToService, 0, 1,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoEngines engines(c.localEngine);
        const std::u16string path = u"/home/u/a.exe";
        if (c.localInfected)
            engines.localInfected[path] = true;
        if (c.serviceInfected)
            engines.serviceInfected[path] = true;
        EXPECT_EQ(engines.offer(path), c.firstResult);
        EXPECT_EQ(engines.offer(path), HandOverResult::AlreadyHandled) << "same file again";
        engines.runService();
        // For a path that was not scanned, operator[] adds a zero, which is the count the
        // single-engine case expects.
        EXPECT_EQ(engines.localScans[path], c.localScans);
        EXPECT_EQ(engines.serviceScans[path], c.serviceScans);
        EXPECT_EQ(engines.detectionsShown, c.shown);
    }
}

TEST(DualScanHandOver, ANewScanStartsAfresh)
{
    TwoEngines engines(true);
    EXPECT_EQ(engines.offer(u"/a"), HandOverResult::HandedToService);
    EXPECT_EQ(engines.offer(u"/b"), HandOverResult::HandedToService);
    EXPECT_EQ(engines.m_handOver.localScans(), 2u);
    EXPECT_EQ(engines.m_handOver.serviceHandOvers(), 2u);
    // Without this, /a would still count as handled. Afterwards its local scan runs a second time,
    // so the fake's count for /a reaches 2.
    engines.m_handOver.clear();
    EXPECT_EQ(engines.offer(u"/a"), HandOverResult::HandedToService);
    EXPECT_EQ(engines.localScans[u"/a"], 2);
}

} // namespace
} // namespace qz::scan
