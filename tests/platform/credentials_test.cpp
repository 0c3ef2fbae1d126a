/*
 * Checks how a process learns who is at the other end of a socket, and how a single thread takes
 * on another user's file rights for the length of a scope. Made-up ids stand for the client, and
 * real files with chosen modes and owners let the kernel give the verdict. Without root the switch
 * to a stranger must fail; with root the full run of allowed and refused file operations takes
 * place. The requester test needs no privileges, since it sets and reads a value kept per thread.
 */
#include "platform/credentials.h"

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "tests/support/temp_folder.h"

namespace qz::credentials {
namespace {

// Throw-away ids no account on a test machine uses.
constexpr uid_t kStranger = 61001;
constexpr uid_t kOther = 61002;
constexpr gid_t kStrangerGroup = 61101;

// The group list holds just the stranger's own group, so no right can come in through a group of
// the test process.
Credentials stranger()
{
    Credentials who;
    who.uid = kStranger;
    who.gid = kStrangerGroup;
    who.groups = {kStrangerGroup};
    return who;
}

bool canOpen(const std::string& path, int flags = O_RDONLY)
{
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    return fd.valid();
}

TEST(Credentials, PeerOfASocketIsThisProcess)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Both ends get an owner before the next assertion can leave the test, so neither descriptor
    // leaks.
    UniqueFd a(pair[0]), b(pair[1]);
    const std::optional<Credentials> peer = ofPeer(a.get());
    ASSERT_TRUE(peer);
    const Credentials self = ofThisProcess();
    EXPECT_EQ(peer->uid, self.uid);
    EXPECT_EQ(peer->gid, self.gid);
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_TRUE(*peer == self);
    EXPECT_FALSE(ofPeer(-1));
}

TEST(Credentials, OwnIdentityIsAlwaysHadAndNoOtherWithoutRoot)
{
    {
        ScopedActAs self(ofThisProcess());
        EXPECT_TRUE(self.ok());
    }
    if (::geteuid() == 0)
        GTEST_SKIP() << "as root every identity can be had";
    ScopedActAs other(stranger());
    EXPECT_FALSE(other.ok());
}

// The kernel decides with the client's rights, on the acting thread only.
TEST(Credentials, ActingThreadHasTheClientsRightsOthersKeepRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching the file-system identity needs root";
    test::TempFolder temp;
    const std::string secret = temp.file("secret");
    const std::string open = temp.file("open");
    ASSERT_TRUE(test::writeFile(secret, "root only"));
    ASSERT_TRUE(test::writeFile(open, "everyone"));
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    // A sticky folder with a file of another user: only its owner (or root) may delete it.
    const std::string sticky = temp.file("sticky");
    ASSERT_EQ(::mkdir(sticky.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    const std::string othersFile = sticky + "/theirs";
    ASSERT_TRUE(test::writeFile(othersFile, "x"));
    ASSERT_EQ(::chown(othersFile.c_str(), kOther, kOther), 0);

    // A handshake: the root thread waits for acting, tries the secret file while the main thread
    // is still the stranger, then sets checked. rootStillReads can be a plain bool because it is
    // read after join().
    std::atomic<bool> acting{false}, checked{false};
    bool rootStillReads = false;
    std::thread root([&] {
        while (!acting)
            std::this_thread::yield();
        rootStillReads = canOpen(secret);
        checked = true;
    });
    {
        ScopedActAs as(stranger());
        ASSERT_TRUE(as.ok());
        EXPECT_FALSE(canOpen(secret));
        EXPECT_TRUE(canOpen(open));
        EXPECT_FALSE(canOpen(open, O_WRONLY));
        // Mode 01777 lets the stranger write in the folder, but the sticky bit limits deletion to
        // the file's owner, the folder's owner or root, hence EPERM.
        EXPECT_NE(::unlink(othersFile.c_str()), 0);
        EXPECT_EQ(errno, EPERM);
        // What the thread creates belongs to the client.
        const std::string mine = sticky + "/mine";
        UniqueFd fd(::open(mine.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd.valid());
        struct stat st = {};
        ASSERT_EQ(::fstat(fd.get(), &st), 0);
        EXPECT_EQ(st.st_uid, kStranger);
        EXPECT_EQ(st.st_gid, kStrangerGroup);
        acting = true;
        while (!checked)
            std::this_thread::yield();
    }
    root.join();
    EXPECT_TRUE(rootStillReads);
    // The switch has been undone: what this thread was refused inside the scope now succeeds.
    EXPECT_TRUE(canOpen(secret));
    EXPECT_TRUE(canOpen(open, O_WRONLY));
    EXPECT_EQ(::unlink(othersFile.c_str()), 0);
}

TEST(Credentials, ThreadRequesterIsScopedAndPerThread)
{
    EXPECT_FALSE(threadRequester());
    {
        ScopedThreadRequester outer(stranger());
        ASSERT_TRUE(threadRequester());
        EXPECT_EQ(threadRequester()->uid, kStranger);
        std::thread([] { EXPECT_FALSE(threadRequester()); }).join();
        {
            // An empty requester hides the outer one, and the end of the inner scope brings the
            // outer one back instead of clearing it.
            ScopedThreadRequester inner(std::nullopt);
            EXPECT_FALSE(threadRequester());
        }
        EXPECT_EQ(threadRequester()->uid, kStranger);
    }
    EXPECT_FALSE(threadRequester());
}

} // namespace
} // namespace qz::credentials
