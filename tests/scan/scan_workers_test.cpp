/*
 * Runs real threads against ScanWorkers: jobs overlap on several workers, waiting calls see them
 * end, and queued jobs can be dropped by a call or by the destructor. The jobs report through
 * atomics, and a test waits with waitUntil or waitIdle before it trusts the numbers.
 */
#include "scan/scan_workers.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace qz::scan {
namespace {

using namespace std::chrono_literals;

TEST(ScanWorkers, RunEveryJobOnSeveralThreadsAndTellWhenEachEnds)
{
    ScanWorkers workers(4);
    EXPECT_EQ(workers.threads(), 4u);
    std::atomic<int> done{0};
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    for (int i = 0; i < 64; ++i)
        workers.submit([&] {
            const int now = ++running;
            int seen = mostAtOnce.load();
            // Raises the maximum to `now`. A failed exchange reloads `seen`, so the loop also ends
            // once another job has stored a higher value.
            while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(2ms);
            --running;
            ++done;
        });
    // One wait gives up after 50 ms and returns false, hence the loop.
    while (!workers.waitUntil([&] { return done.load() == 64; }, 50ms)) {
    }
    EXPECT_EQ(done.load(), 64);
    EXPECT_GT(mostAtOnce.load(), 1) << "the jobs ran side by side";
    // The last job raises `done` before it returns, so the pool may still count it; pending() is
    // read after this wait.
    EXPECT_TRUE(workers.waitIdle(1000ms));
    EXPECT_EQ(workers.pending(), 0u);
}

TEST(ScanWorkers, DroppedAndLeftOverJobsNeverRunAndAThrowingJobEndsNothing)
{
    std::atomic<int> ran{0};
    {
        ScanWorkers workers(1);
        std::atomic<bool> release{false};
        workers.submit([&] {
            while (!release.load())
                std::this_thread::sleep_for(1ms);
        });
        workers.submit([] { throw 1; });
        for (int i = 0; i < 10; ++i)
            workers.submit([&] { ++ran; });
        // The first job holds the only worker: nothing else has started.
        EXPECT_FALSE(workers.waitIdle(20ms));
        // Has to come before the release, or the worker could start on the queued counters.
        workers.dropQueued();
        release = true;
        EXPECT_TRUE(workers.waitIdle(5000ms));
        EXPECT_EQ(ran.load(), 0);
        workers.submit([&] { ++ran; });
        EXPECT_TRUE(workers.waitIdle(5000ms));
        EXPECT_EQ(ran.load(), 1) << "the worker outlived the dropped and the throwing jobs";
        for (int i = 0; i < 100; ++i)
            workers.submit([] { std::this_thread::sleep_for(1ms); });
    } // the destructor waits for the running job and drops the queued ones, without hanging
    EXPECT_EQ(ran.load(), 1);
}

} // namespace
} // namespace qz::scan
