// The filter's kernel-free decisions: mounts, open modes, folders, option texts, the cache.

#include "components/FLTLIB/filter_rules.h"

#include <ctime>

#include <gtest/gtest.h>

namespace qz::fltlib {
namespace {

TEST(FilterRules, ParsesMountsWithEscapedBlanks)
{
    // The mount table writes a blank inside a path as the four characters \040, hence the doubled
    // backslash. The last line has too few fields and must be dropped instead of giving a
    // half-filled entry.
    const auto mounts = parseMounts("/dev/vda / ext4 rw 0 0\n"
                                    "tmpfs /media/my\\040disk tmpfs rw 0 0\n"
                                    "short line\n");
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[0].mountPoint, "/");
    EXPECT_EQ(mounts[0].type, "ext4");
    EXPECT_EQ(mounts[1].mountPoint, "/media/my disk");
}

TEST(FilterRules, DefaultWatchTakesRealFileSystemsOnly)
{
    struct Case
    {
        const char* mountPoint;
        const char* type;
        bool watched;
    };
    // Neither the type nor the place decides alone: tmpfs counts at /tmp but not at /run. A test
    // for the prefix "fuse" would not do either, since fuseblk is watched and fuse.gvfsd-fuse is
    // not. A mount point that is not absolute is refused whatever its type.
    const Case cases[] = {
        {"/", "ext4", true},
        {"/home", "btrfs", true},
        {"/media/usb", "fuseblk", true},
        {"/var/lib/docker/x", "overlay", true},
        {"/tmp", "tmpfs", true},
        {"/var/tmp", "tmpfs", true},
        {"/dev/shm", "tmpfs", false},
        {"/run", "tmpfs", false},
        {"/run/user/1000", "tmpfs", false},
        {"/proc", "proc", false},
        {"/sys", "sysfs", false},
        {"/dev", "devtmpfs", false},
        {"/sys/fs/cgroup", "cgroup2", false},
        {"/run/user/1000/gvfs", "fuse.gvfsd-fuse", false},
        {"/net/share", "nfs4", false},
        {"/mnt/win", "cifs", false},
        {"/proc/sys/fs/binfmt_misc", "binfmt_misc", false},
        {"relative", "ext4", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isWatchedByDefault(MountEntry{"src", c.mountPoint, c.type}), c.watched)
            << c.mountPoint << " " << c.type;
}

TEST(FilterRules, ContainingMountIsTheLongestAtAFolderBoundary)
{
    // The order matters: two mounts share /mnt/a, and the later one hides the earlier.
    const std::vector<MountEntry> mounts = {
        {"a", "/", "ext4"}, {"b", "/mnt/a", "tmpfs"}, {"c", "/mnt/a", "proc"}};
    EXPECT_EQ(containingMount(mounts, "/mnt/a/file")->source, "c"); // mounted over "b"
    EXPECT_EQ(containingMount(mounts, "/mnt/a")->source, "c");
    // "/mnt/ab" begins with the characters of "/mnt/a" but is another folder, so the match falls
    // back to "/".
    EXPECT_EQ(containingMount(mounts, "/mnt/ab/file")->source, "a");
    // The result is a pointer into the list and is null when no mount contains the path, so a
    // caller must check it.
    EXPECT_EQ(containingMount({}, "/x"), nullptr);
}

TEST(FilterRules, ClassifiesTheOpenersSystemCall)
{
    struct Case
    {
        const char* line;
        OpenIntent intent;
    };
    // Each line has the form of /proc/PID/syscall: the call number, its arguments, then the stack
    // pointer and program counter. Where the flags stand depends on the call: third argument for
    // 257, second for 2. 0x402 has access mode 2, read and write, so it may write; 0x200 has
    // access mode 0 but still changes the file. The x32 number is 257 plus 0x40000000. Lines that
    // are cut short or malformed must give Unknown, not ReadOnly, as nothing is known about the
    // opener then.
    const Case cases[] = {
        {"257 0xffffff9c 0x55d6 0x0 0x0 0x0 0x73 0x7ffc 0x7f53\n", OpenIntent::ReadOnly},
        {"257 0xffffff9c 0x55d6 0x80000 0x0 0x0 0x0 0x7ffc 0x7f53", OpenIntent::ReadOnly},
        {"257 0xffffff9c 0x55d6 0x402 0x0 0x0 0x0 0x7ffc 0x7f53", OpenIntent::MayWrite},
        {"257 0xffffff9c 0x55d6 0x241 0x1b6 0x0 0x0 0x7ffc 0x7f53", OpenIntent::MayWrite},
        {"257 0xffffff9c 0x55d6 0x200 0x0 0x0 0x0 0x7ffc 0x7f53", OpenIntent::MayWrite},  // O_TRUNC
        {"257 0xffffff9c 0x55d6 0x40 0x1a4 0x0 0x0 0x7ffc 0x7f53", OpenIntent::MayWrite}, // O_CREAT
        {"2 0x55d6 0x0 0x0 0x0 0x0 0x0 0x7ffc 0x7f53", OpenIntent::ReadOnly},
        {"2 0x55d6 0x1 0x0 0x0 0x0 0x0 0x7ffc 0x7f53", OpenIntent::MayWrite},
        {"304 0x3 0x55d6 0x2 0x0 0x0 0x0 0x7ffc 0x7f53", OpenIntent::MayWrite},
        {"85 0x55d6 0x1a4 0x0 0x0 0x0 0x0 0x7ffc 0x7f53", OpenIntent::MayWrite},
        {"437 0xffffff9c 0x55d6 0x7ffc 0x18 0x0 0x0 0x7ffc 0x7f53", OpenIntent::Unknown},
        {"59 0x55d6 0x55d7 0x55d8 0x0 0x0 0x0 0x7ffc 0x7f53", OpenIntent::ReadOnly},
        {"5 0x8048 0x0 0x0 0x0 0x0 0x0 0xffd0 0xf7f0", OpenIntent::ReadOnly},          // i386 open
        {"295 0xffffff9c 0x8048 0x2 0x0 0x0 0x0 0xffd0 0xf7f0", OpenIntent::MayWrite}, // i386
        {"1073742081 0xffffff9c 0x55d6 0x0 0x0 0x0 0x0 0x7ffc 0x7f53", OpenIntent::ReadOnly}, // x32
        {"0 0x3 0x55d6 0x10 0x0 0x0 0x0 0x7ffc 0x7f53", OpenIntent::Unknown}, // read: no open
        {"426 0x4 0x1 0x0 0x0 0x0 0x0 0x7ffc 0x7f53", OpenIntent::Unknown},   // io_uring_enter
        {"-1 0x7ffc 0x7f53", OpenIntent::Unknown},
        {"running", OpenIntent::Unknown},
        {"257 0xffffff9c", OpenIntent::Unknown},
        {"257 0xffffff9c 0x55d6 zz", OpenIntent::Unknown},
        {"", OpenIntent::Unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classifySyscall(c.line), c.intent) << c.line;
}

TEST(FilterRules, ReadsThreadGroupAndStartTime)
{
    EXPECT_EQ(parseThreadGroup("Name:\tx\nUmask:\t0022\nTgid:\t4321\nNgid:\t0\n"), 4321);
    EXPECT_EQ(parseThreadGroup("Tgid:\t7\n"), 7);
    // The label counts only at the start of a line. Here it is the process's name, so no thread
    // group is found and the result is 0.
    EXPECT_EQ(parseThreadGroup("Name:\tTgid:\nPid:\t9\n"), 0);
    // A command name may hold blanks and parentheses; the fields count from the last ')'.
    EXPECT_EQ(parseStartTime("77 (a b) c) S 1 77 77 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 "
                             "987654 1000 200"),
              987654u);
    // With too few fields the result is 0, which callers have to treat as "no start time". In the
    // full line above, the state letter is field 3 and the start time field 22, so 987654 is the
    // twentieth value after the last parenthesis.
    EXPECT_EQ(parseStartTime("77 (x) S 1 2"), 0u);
}

TEST(FilterRules, MatchesFoldersWithoutRegardToCaseAtBoundaries)
{
    EXPECT_TRUE(isUnderFolder("/opt/Brevanthorix/QzSvc", "/OPT/BREVANTHORIX"));
    // A folder counts as being under itself.
    EXPECT_TRUE(isUnderFolder("/opt/brevanthorix", "/opt/brevanthorix"));
    // The character after the folder's name must be a slash or the end; here it is "2".
    EXPECT_FALSE(isUnderFolder("/opt/brevanthorix2/x", "/opt/brevanthorix"));
    EXPECT_FALSE(isUnderFolder("/opt", "/opt/brevanthorix"));
    // The root already ends in its slash, so the boundary rule needs a special case for it.
    // Relative paths still do not match.
    EXPECT_TRUE(isUnderFolder("/anything", "/"));
    EXPECT_FALSE(isUnderFolder("relative/x", "/"));
}

TEST(FilterRules, NormalizesFolderAndExtensionTexts)
{
    // Trailing slashes go, except that the root keeps its own, since trimming it would leave an
    // empty text.
    EXPECT_EQ(normalizeFolder("/a/b//"), "/a/b");
    EXPECT_EQ(normalizeFolder("/"), "/");
    EXPECT_EQ(normalizeFolder("a/b"), std::nullopt);
    EXPECT_EQ(normalizeFolder("C:\\BREVANTHORIX\\"), std::nullopt);
    EXPECT_EQ(normalizeFolder(""), std::nullopt);
    // The normal form is lower case without the dot, which is what hasExtension() is given as its
    // second argument below. The path's own extension is compared without regard to case.
    EXPECT_EQ(normalizeExtension(".LOG"), "log");
    EXPECT_EQ(normalizeExtension("tmp"), "tmp");
    EXPECT_EQ(normalizeExtension("."), std::nullopt);
    EXPECT_EQ(normalizeExtension("a/b"), std::nullopt);
    EXPECT_TRUE(hasExtension("/x/file.Log", "log"));
    EXPECT_FALSE(hasExtension("/x/filelog", "log"));
    EXPECT_FALSE(hasExtension("/x/.log", "log")); // a hidden file's name, not an extension
    // The dot must be in the last path component; one in a folder's name does not count.
    EXPECT_FALSE(hasExtension("/x.log/file", "log"));
}

TEST(FilterRules, DecodesOptionTexts)
{
    const std::u16string folder = u"/opt/\uBE0C\uB808\uBC18\0junk";
    // The length is in bytes while size() counts 16-bit units, hence the factor of 2. Each Hangul
    // syllable goes in as one unit and comes out as three UTF-8 bytes.
    EXPECT_EQ(textFromBytes(folder.data(), static_cast<std::uint32_t>(folder.size() * 2)),
              "/opt/\xEB\xB8\x8C\xEB\xA0\x88\xEB\xB0\x98");
    EXPECT_EQ(textFromBytes(folder.data(), 3), std::nullopt); // half a unit
    // A null pointer is refused when a length comes with it, but with length 0 it is a valid empty
    // text.
    EXPECT_EQ(textFromBytes(nullptr, 4), std::nullopt);
    EXPECT_EQ(textFromBytes(nullptr, 0), "");
    // Empty pieces are dropped, so a doubled or trailing semicolon adds no empty folder to the
    // list.
    EXPECT_EQ(splitList("/a;;/b;"), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_TRUE(splitList(";;").empty());
}

// Device and inode are fixed, so two results stand for the same file and can differ just in times
// and size. The times must not be negative, or the remainder would give negative nanoseconds.
struct stat fileStatus(std::int64_t ctimeNs, std::int64_t mtimeNs, off_t size)
{
    struct stat st = {};
    st.st_dev = 8;
    st.st_ino = 1234;
    st.st_size = size;
    st.st_ctim = {static_cast<time_t>(ctimeNs / 1000000000),
                  static_cast<long>(ctimeNs % 1000000000)};
    st.st_mtim = {static_cast<time_t>(mtimeNs / 1000000000),
                  static_cast<long>(mtimeNs % 1000000000)};
    return st;
}

TEST(FilterRules, CacheHoldsUnchangedOldFilesOnly)
{
    constexpr std::int64_t kSecond = 1000000000LL;
    const std::int64_t now = 1700000000 * kSecond;
    // This is how long a file must have been left unchanged before its stamp can be relied on. It
    // depends on the file system, as the FAT comparison at the end shows.
    const std::int64_t age = minimumCleanAgeNs(0x01021994); // tmpfs
    ScanCache cache;
    const struct stat old = fileStatus(now - kSecond, now - 2 * kSecond, 100);
    EXPECT_TRUE(cache.insert(old, now, age));
    EXPECT_TRUE(cache.contains(old));
    EXPECT_TRUE(ScanCache::sameStamp(old, old));
    EXPECT_FALSE(ScanCache::sameStamp(old, fileStatus(now - kSecond, now - 2 * kSecond, 101)));
    // The next three lookups change one value each, the times by a single nanosecond. Both times
    // are needed: a program can set the modification time back, but doing so moves the change
    // time.
    EXPECT_FALSE(cache.contains(fileStatus(now - kSecond, now - 2 * kSecond + 1, 100))); // mtime
    EXPECT_FALSE(cache.contains(fileStatus(now - kSecond + 1, now - 2 * kSecond, 100))); // ctime
    EXPECT_FALSE(cache.contains(fileStatus(now - kSecond, now - 2 * kSecond, 101)));     // size
    EXPECT_TRUE(cache.erase(old));
    EXPECT_FALSE(cache.contains(old));
    EXPECT_FALSE(cache.erase(old));
    cache.insert(old, now, age);
    cache.clear();
    EXPECT_FALSE(cache.contains(old));

    // A file changed within the granularity could change again without moving its times.
    const struct stat fresh = fileStatus(now - age / 2, now - kSecond, 100);
    // The change time is half the required age while the modification time is a full second old,
    // so the refusal must come from the change time.
    EXPECT_FALSE(cache.insert(fresh, now, age));
    EXPECT_FALSE(cache.contains(fresh));
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_GT(minimumCleanAgeNs(0x4d44), age); // FAT keeps a stamp for two seconds
}

TEST(FilterRules, OnlyFilesThatRootAloneMayWriteGetAKernelMark)
{
    struct Case
    {
        uid_t owner;
        mode_t mode;
        bool markable;
    };
    // Root's files fail as soon as group or others have a write bit: 0664 and 0646. A file of user
    // 1000 fails even at 0444, because its owner can change the mode back. The set-user-ID bit in
    // 04755 grants no writing.
    const Case cases[] = {
        {0, S_IFREG | 0644, true},     {0, S_IFREG | 0755, true},  {0, S_IFREG | 0600, true},
        {0, S_IFREG | 0664, false},    {0, S_IFREG | 0646, false}, {1000, S_IFREG | 0644, false},
        {1000, S_IFREG | 0444, false}, {0, S_IFREG | 04755, true},
    };
    for (const Case& c : cases) {
        // The group stays 0 through the zeroing, so mode 0664 is refused even when the group is
        // root's.
        struct stat st = {};
        st.st_uid = c.owner;
        st.st_mode = c.mode;
        EXPECT_EQ(onlyRootMayWrite(st), c.markable) << c.owner << " " << std::oct << c.mode;
    }
}

} // namespace
} // namespace qz::fltlib
