#include "platform/lock_file.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/sync.h"
#include "tests/support/temp_folder.h"

namespace qz::lockfile {
namespace {

bool exists(const std::string& path)
{
    struct stat st
    {};
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(LockFile, TheFileGoesWithTheLock)
{
    test::TempFolder temp;
    const std::string path = temp.file("record.svc.lock");
    const int fd = acquire(path, true);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(exists(path));
    struct stat st
    {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Another holder is kept out while it is held.
    EXPECT_EQ(acquire(path, false), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    release(path, fd);
    EXPECT_FALSE(exists(path));

    // A file left by a holder that died is taken over, and goes when its new holder lets go.
    ASSERT_TRUE(test::writeFile(path, ""));
    const int again = acquire(path, false);
    ASSERT_GE(again, 0);
    release(path, again);
    EXPECT_FALSE(exists(path));
}

TEST(LockFile, LinksAndRefusedFilesAreNotUsed)
{
    test::TempFolder temp;
    const std::string target = temp.file("elsewhere");
    ASSERT_TRUE(test::writeFile(target, "keep"));
    const std::string link = temp.file("link.lock");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(acquire(link, false), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_TRUE(exists(link));
    EXPECT_EQ(test::readFile(target), "keep");

    const std::string refused = temp.file("refused.lock");
    bool sawMade = false;
    EXPECT_EQ(acquire(refused, true,
                      [&](int, bool made) {
                          sawMade = made;
                          return EACCES;
                      }),
              -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(sawMade);
}

// Many processes taking and dropping the lock as fast as they can: never two holders at once,
// although every holder removes the file and the next one makes it again, and nothing is left.
TEST(LockFile, NeverTwoHoldersWhileFilesComeAndGo)
{
    test::TempFolder temp;
    const std::string path = temp.file("busy.lock");
    struct Shared
    {
        std::atomic<int> holders;
        std::atomic<int> overlaps;
        std::atomic<int> taken;
    };
    void* memory =
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto* shared = new (memory) Shared{};
    constexpr int kChildren = 6;
    constexpr int kRounds = 400;
    pid_t children[kChildren];
    for (int c = 0; c < kChildren; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            // Half of them wait for the lock, half only try.
            const bool wait = c % 2 == 0;
            for (int round = 0; round < kRounds; ++round) {
                const int fd = acquire(path, wait);
                if (fd < 0) {
                    if (wait || errno != EWOULDBLOCK)
                        ::_exit(3);
                    sched_yield();
                    continue;
                }
                if (shared->holders.fetch_add(1) != 0)
                    shared->overlaps.fetch_add(1);
                shared->taken.fetch_add(1);
                sched_yield();
                shared->holders.fetch_sub(1);
                release(path, fd);
            }
            ::_exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(shared->overlaps.load(), 0);
    EXPECT_GE(shared->taken.load(), kChildren / 2 * kRounds);
    EXPECT_FALSE(exists(path));
    ::munmap(memory, sizeof(Shared));
}

// The single-instance lock leaves no file once its holder lets go (by its end or a move).
TEST(LockFile, TheInstanceLockFileGoesWithItsHolder)
{
    test::TempProgramFolder folder;
    const std::string name = "BrevanthorixFree lock test " + std::to_string(::getpid());
    std::string path;
    {
        sync::InstanceLock lock = sync::InstanceLock::acquire(name);
        ASSERT_TRUE(lock.held()) << lock.error();
        path = lock.path();
        EXPECT_TRUE(exists(path));
        EXPECT_EQ(sync::InstanceLock::acquire(name).error(), ERROR_ALREADY_EXISTS);
        EXPECT_TRUE(exists(path)) << "a refused second instance leaves the holder's file";
        lock = sync::InstanceLock{};
        EXPECT_FALSE(exists(path)) << "moved over: the old lock is let go";
        sync::InstanceLock again = sync::InstanceLock::acquire(name);
        EXPECT_TRUE(again.held());
    }
    EXPECT_FALSE(exists(path));
}

} // namespace
} // namespace qz::lockfile
