// The protector watch at idle: a known protector is watched through its descriptor, not by
// listing every process.
#include "service/protector_watch.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"

namespace qz::svc {
namespace {

struct WatchedSystem
{
    std::mutex mutex;
    std::vector<process::ProcessEntry> processes{{1, 0, "init", "/sbin/init"}};
    std::atomic<int> listings{0};
    std::atomic<int> starts{0};
    int endedFd = -1; // stands for the pidfd of the running protector
    pid_t nextPid = 700;

    ProtectorSystem system()
    {
        ProtectorSystem s;
        s.processes = [this] {
            ++listings;
            std::lock_guard lock(mutex);
            return processes;
        };
        s.exists = [](const std::string&) { return true; };
        s.start = [this](const std::string& path) {
            std::lock_guard lock(mutex);
            ++starts;
            processes.push_back({nextPid++, 1, "QzProtect", path});
            return true;
        };
        s.terminate = [this](pid_t pid) {
            std::lock_guard lock(mutex);
            std::erase_if(processes, [pid](const auto& e) { return e.pid == pid; });
            return true;
        };
        s.watchProcess = [this](pid_t) {
            std::lock_guard lock(mutex);
            endedFd = ::eventfd(0, EFD_CLOEXEC);
            return ::dup(endedFd);
        };
        return s;
    }
    // The protector's process ends: its descriptor becomes readable.
    void endProtector()
    {
        std::lock_guard lock(mutex);
        std::erase_if(processes, [](const auto& e) { return e.exeFile == "QzProtect"; });
        const std::uint64_t one = 1;
        ASSERT_EQ(::write(endedFd, &one, sizeof(one)), ssize_t(sizeof(one)));
        ::close(endedFd);
    }
};

TEST(ProtectorWatchIdle, AKnownProtectorIsWatchedWithoutListingProcesses)
{
    WatchedSystem fake;
    const std::string path = "/opt/q/QzProtect";
    ProtectorWatch watch(path, fake.system());
    sync::LocalEvent stop(false, false);
    std::thread thread([&] { watch.run(stop); });
    ASSERT_TRUE(test::eventually([&] { return fake.starts == 1; }, 4000));
    ::usleep(700000); // the descriptor is taken in the round after the start
    const int listingsWhileIdle = fake.listings;
    ::usleep(1600000); // three rounds or more
    EXPECT_EQ(fake.listings, listingsWhileIdle) << "an idle watch lists no processes";
    fake.endProtector();
    EXPECT_TRUE(test::eventually([&] { return fake.starts == 2; }, 4000))
        << "an ended protector is started again";
    stop.set();
    thread.join();
    ::close(fake.endedFd);
}

} // namespace
} // namespace qz::svc
