/*
 * Tests the parsing of mount tables, the choice and labels of user drives, the difference between
 * two drive lists, and the thread that watches for changes. The parsing and difference tests work
 * on literal data, while one test reads the running machine's own table. The watch tests put a
 * DriveWatch over FakeMountTable. There set() swaps the mounts and signals a descriptor, the watch
 * compares the new drives with the old and calls notified(), and that wakes the waiting test,
 * which collects the result with takeChanges().
 */
#include "scan/mount_table.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace qz::scan {
namespace {

using Kind = DriveChange::Kind;

// The arguments are ordered by how often tests vary them, not in the order of the struct, which
// takes the root first and the source last.
MountInfoEntry mount(std::string point, std::string type, std::string source = "/dev/sda1",
                     std::string root = "/")
{
    return {std::move(root), std::move(point), std::move(type), std::move(source)};
}

// A mount table of the test's making; a change wakes the watch through an eventfd.
class FakeMountTable : public MountTable
{
public:
    // Non-blocking, so that a read with no change pending returns at once instead of hanging the
    // caller.
    FakeMountTable() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~FakeMountTable() override { ::close(m_fd); }

    std::vector<MountInfoEntry> mounts() override
    {
        std::lock_guard guard(m_lock);
        return m_mounts;
    }
    int changeDescriptor() override { return m_fd; }
    short changeEvents() const override { return POLLIN; }
    void acknowledgeChange() override
    {
        // Reading an eventfd resets its counter to zero, so several set() calls before one read
        // count as a single change. With the counter at zero the read fails, and that is ignored.
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(m_fd, &count, sizeof count);
    }
    std::string labelOf(const std::string& source) override
    {
        return source == "/dev/sdb1" ? "USB" : "";
    }

    void set(std::vector<MountInfoEntry> mounts)
    {
        {
            std::lock_guard guard(m_lock);
            m_mounts = std::move(mounts);
        }
        // Signalled only after the new mounts are in place, so a thread woken by it cannot read
        // the old table. An eventfd write must be exactly eight bytes.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_fd, &one, sizeof one);
    }

private:
    int m_fd;
    // Guards m_mounts, which the test replaces while the watch thread may be reading it.
    std::mutex m_lock;
    std::vector<MountInfoEntry> m_mounts;
};

TEST(MountInfo, ParsesFieldsOptionalTagsAndEscapes)
{
    // Three of the six lines survive. The others are dropped for having no " - " separator, a
    // relative mount point, and no fields after the dash. The kept lines carry zero or two
    // optional tags, so fields after the tags must be located from the dash, not by a fixed index.
    const std::string text =
        "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "40 28 8:17 / /media/me/MY\\040STICK rw shared:5 master:1 - vfat /dev/sdb1 rw\n"
        "41 28 8:18 /sub /mnt/bind rw - ext4 /dev/sdc1 rw\n"
        "garbage line without separator\n"
        "42 28 0:5 / relative rw - proc proc rw\n"
        "43 28 0:5 / /short rw -\n";
    const std::vector<MountInfoEntry> entries = parseMountInfo(text);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].mountPoint, "/");
    EXPECT_EQ(entries[0].type, "ext4");
    EXPECT_EQ(entries[0].source, "/dev/vda");
    // The table writes a space as the octal escape \040.
    EXPECT_EQ(entries[1].mountPoint, "/media/me/MY STICK");
    EXPECT_EQ(entries[1].type, "vfat");
    EXPECT_EQ(entries[1].source, "/dev/sdb1");
    EXPECT_EQ(entries[2].root, "/sub");
}

TEST(MountInfo, UserDrivesAreTheRealFileSystemsAUserSees)
{
    const std::vector<MountInfoEntry> mounts = {
        mount("/", "ext4", "/dev/sda1"),
        mount("/proc", "proc", "proc"),
        mount("/sys", "sysfs", "sysfs"),
        mount("/dev/shm", "tmpfs", "tmpfs"),
        mount("/boot", "ext4", "/dev/sda2"),
        mount("/home", "ext4", "/dev/sda3"),
        mount("/run/media/me/DATA", "exfat", "/dev/sdc1"),
        mount("/media/me/old", "vfat", "/dev/sdd1"),
        mount("/media/me/old", "ntfs3", "/dev/sdb1"), // mounted over the earlier one
        mount("/mnt/scratch", "tmpfs", "tmpfs"),
        mount("/mnt/usb/debug", "debugfs", "debugfs"),
    };
    const auto labels = [](const std::string& source) {
        return source == "/dev/sdb1" ? std::string("USB") : std::string();
    };
    // Sorted by mount point, not in table order: /media comes before /run although it was listed
    // later. The ntfs3 mount hides the vfat one at the same point, so the label is that of
    // /dev/sdb1. DATA has no label and takes the last part of its path.
    const std::vector<Drive> expected = {
        {"/", "로컬 디스크", false},
        {"/home", "로컬 디스크", false},
        {"/media/me/old", "USB", true},
        {"/run/media/me/DATA", "DATA", true},
    };
    EXPECT_EQ(userDrives(mounts, labels), expected);
    EXPECT_EQ(expected[2].caption(), u"USB (/media/me/old)");
    // The two tmpfs mounts are in neither list: they are not user drives, yet not virtual mount
    // points either.
    EXPECT_EQ(virtualMountPoints(mounts),
              (std::vector<std::string>{"/proc", "/sys", "/mnt/usb/debug"}));
}

TEST(MountInfo, LabelComesFromTheLabelsFolderDecoded)
{
    test::TempFolder temp;
    ASSERT_TRUE(test::writeFile(temp.file("sdz1"), ""));
    ASSERT_TRUE(test::writeFile(temp.file("sdz2"), ""));
    ASSERT_EQ(::mkdir(temp.file("by-label").c_str(), 0700), 0);
    // The link's name is the label and its target is the device. The name holds a hexadecimal
    // escape, \x20, for the space.
    ASSERT_EQ(::symlink("../sdz1", temp.file("by-label/MY\\x20DISK").c_str()), 0);

    EXPECT_EQ(labelFromFolder(temp.file("sdz1"), temp.file("by-label")), "MY DISK");
    EXPECT_EQ(labelFromFolder(temp.file("sdz2"), temp.file("by-label")), "");
    // A source that is not a device path, or a missing labels folder, gives an empty label and no
    // error.
    EXPECT_EQ(labelFromFolder("tmpfs", temp.file("by-label")), "");
    EXPECT_EQ(labelFromFolder(temp.file("sdz1"), temp.file("missing")), "");
}

TEST(MountInfo, SystemTableListsTheRootFileSystem)
{
    // Uses the real system, so it needs a root file system that counts as a user drive.
    SystemMountTable table;
    EXPECT_GE(table.changeDescriptor(), 0);
    const std::vector<Drive> drives = table.drives();
    ASSERT_FALSE(drives.empty());
    EXPECT_EQ(drives.front().mountPoint, "/");
}

TEST(DriveDiff, RemovalsFirstThenAdditions)
{
    const Drive root{"/", "로컬 디스크", false};
    const Drive a{"/media/me/A", "A", true};
    const Drive b{"/media/me/B", "B", true};
    const Drive c{"/media/me/C", "C", true};
    const Drive renamedA{"/media/me/A", "OTHER", true};
    // Before and after lists with the changes expected in order. In "new label" the mount point
    // stays the same, but the changed label still makes it a removal followed by an addition.
    const struct
    {
        const char* name;
        std::vector<Drive> before, after;
        std::vector<DriveChange> changes;
    } cases[] = {
        {"same", {root, a}, {root, a}, {}},
        {"two unplugged", {root, a, b}, {root}, {{Kind::Removed, a}, {Kind::Removed, b}}},
        {"one out one in", {root, a}, {root, c}, {{Kind::Removed, a}, {Kind::Added, c}}},
        {"new label", {root, a}, {root, renamedA}, {{Kind::Removed, a}, {Kind::Added, renamedA}}},
        {"plugged", {root}, {root, b, c}, {{Kind::Added, b}, {Kind::Added, c}}},
    };
    for (const auto& each : cases)
        EXPECT_EQ(diffDrives(each.before, each.after), each.changes) << each.name;
}

class DriveWatchTest : public ::testing::Test
{
protected:
    // Waits (bounded, so a broken watch fails instead of hanging) until notify ran `count` times.
    bool waitForNotifications(int count)
    {
        std::unique_lock guard(m_lock);
        // The predicate is checked before waiting, so a notification that came earlier is not
        // missed. The count is a running total: a second wait in the same test asks for 2, not 1.
        return m_woken.wait_for(guard, std::chrono::seconds(10),
                                [&] { return m_notifications >= count; });
    }
    void notified()
    {
        std::lock_guard guard(m_lock);
        ++m_notifications;
        m_woken.notify_all();
    }

    FakeMountTable m_table;
    std::mutex m_lock;
    std::condition_variable m_woken;
    int m_notifications = 0;
};

TEST_F(DriveWatchTest, DeliversDrivesThatComeAndGo)
{
    // This set() leaves the descriptor readable before the watch starts. A first wake that finds
    // the same drives must therefore not notify, or the counts below would be off by one.
    m_table.set({mount("/", "ext4")});
    DriveWatch watch(m_table, m_table.drives(), [this] { notified(); });
    ASSERT_TRUE(watch.start());
    // A second start while running is turned down.
    EXPECT_FALSE(watch.start());

    m_table.set({mount("/", "ext4"), mount("/media/me/stick", "vfat", "/dev/sdb1")});
    ASSERT_TRUE(waitForNotifications(1));
    const Drive stick{"/media/me/stick", "USB", true};
    EXPECT_EQ(watch.takeChanges(), (std::vector<DriveChange>{{Kind::Added, stick}}));
    // The call above emptied the queue.
    EXPECT_TRUE(watch.takeChanges().empty());

    m_table.set({mount("/", "ext4")});
    ASSERT_TRUE(waitForNotifications(2));
    // The drive is no longer in the table, so its label has to come from the list the watch kept.
    EXPECT_EQ(watch.takeChanges(), (std::vector<DriveChange>{{Kind::Removed, stick}}));

    watch.stop();
    EXPECT_FALSE(watch.isRunning());
}

TEST_F(DriveWatchTest, StopEndsAWaitingThreadAndIsSafeTwice)
{
    m_table.set({mount("/", "ext4")});
    DriveWatch watch(m_table, m_table.drives(), [this] { notified(); });
    ASSERT_TRUE(watch.start());
    watch.stop();
    EXPECT_FALSE(watch.isRunning());
    watch.stop();
    // Nothing changed, so nothing was queued or announced.
    EXPECT_TRUE(watch.takeChanges().empty());
    EXPECT_EQ(m_notifications, 0);
    // It can watch again after a stop.
    ASSERT_TRUE(watch.start());
    // Removing the last mount empties the table, which gives one change: "/" removed.
    m_table.set({});
    ASSERT_TRUE(waitForNotifications(1));
    EXPECT_EQ(watch.takeChanges().size(), 1u);
}

} // namespace
} // namespace qz::scan
