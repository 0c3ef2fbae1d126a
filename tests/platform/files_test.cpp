/*
 * Checks how Windows-style file facts (times in 100-ns ticks, attribute bits, wildcard patterns)
 * are mapped onto Linux files. Most tests make files in a temporary folder, change them through
 * setAttributes() or setTimes(), and read them back through statusOf() or plain system calls, so
 * that both the reported value and the real mode are seen. The attribute cases serve two runs: one
 * in the test process and, when that is root, one in a child that has dropped to the user nobody.
 * Simulation switches stand for file systems that store less, and a guard turns them off again.
 */
#include "platform/files.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace qz::files {
namespace {

// Gives the permission, set-id and sticky bits without the file type. lstat makes a link answer
// for itself, and a failed call gives 0.
mode_t modeOf(const std::string& path)
{
    struct stat st = {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Resets the file-system simulation when a test ends.
struct SimulationGuard
{
    explicit SimulationGuard(FileSystemSimulation s) { simulateFileSystem(s); }
    // Runs also when an ASSERT leaves the test early, so a simulation cannot reach the next test.
    ~SimulationGuard() { simulateFileSystem({}); }
};

TEST(Files, FileTimeConversions)
{
    struct Case
    {
        std::int64_t seconds;
        std::int64_t nanoseconds;
        FILETIME fileTime;
    };
    // A FILETIME counts 100-ns ticks from 1601, so it is (seconds + 11644473600) * 10000000 +
    // nanoseconds / 100. The third case gives 12912426303 * 10000000 + 1234567 =
    // 129124263031234567.
    const Case cases[] = {
        {0, 0, 116444736000000000ull},                  // 1970-01-01
        {1267952703, 0, 129124263030000000ull},         // 2010-03-07 09:05:03 UTC
        {1267952703, 123456700, 129124263031234567ull}, // with 100-ns ticks
        {-11644473600, 0, 0},                           // 1601-01-01
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fileTimeFromUnix(c.seconds, c.nanoseconds), c.fileTime) << c.seconds;
        std::int64_t s = 0, ns = 0;
        unixFromFileTime(c.fileTime, s, ns);
        EXPECT_EQ(s, c.seconds);
        // The way back is exact because the nanoseconds in the table are whole multiples of 100; a
        // finer part would not fit into a tick.
        EXPECT_EQ(ns, c.nanoseconds);
    }
    EXPECT_EQ(fileTimeFromUnix(-11644473601, 0), 0u); // before 1601: no negative FILETIME
    // The low half is the first argument; two different values would show a swap.
    EXPECT_EQ(lowPart(makeFileTime(7, 9)), 7u);
    EXPECT_EQ(highPart(makeFileTime(7, 9)), 9u);
}

TEST(Files, PatternMatching)
{
    struct Case
    {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // A ? takes exactly one character and a * takes a run of any length, also none. QZ1000000.QBF
    // fails because seven digits meet six question marks, and QZ00000.QBF because five do. As on
    // Windows, *.* also matches a name without a dot. The pattern must cover the whole name, so
    // .regx does not match *.reg.
    const Case cases[] = {
        {"QZ??????.QBF", "QZ000000.QBF", true},
        {"QZ??????.QBF", "Qz100000.QBF", true},
        {"QZ??????.QBF", "qz123456.qbf", true},
        {"QZ??????.QBF", "QZ1000000.QBF", false},
        {"QZ??????.QBF", "QZ00000.QBF", false},
        {"QZ??????.QBF", "QZ000000.QBFtmp", false},
        {"PS???????? ????????.reg", "PS20101012 21301818.reg", true},
        {"PS???????? ????????.reg", "PS20101012_21301818.reg", false},
        {"PS???????? ????????.reg", "PS2010101 21301818.reg", false},
        {"*", "", true},
        {"*", "anything", true},
        {"*.*", "noextension", true},
        {"*.*", "a.b.c", true},
        {"*.reg", "x.reg", true},
        {"*.reg", ".reg", true},
        {"*.reg", "x.regx", false},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXcYYb", false},
        {"??", "\xED\x95\x9C\xEA\xB8\x80", true}, // two Korean characters, six bytes
        {"?", "\xED\x95\x9C\xEA\xB8\x80", false},
        {"?", "\xE9", true}, // a byte that is not UTF-8 is one character
        {"\xED\x95\x9C*", "\xED\x95\x9C\xEA\xB8\x80.txt", true},
        {"\xC3\x89", "\xC3\xA9", false}, // only ASCII folds case
        {"exact.TXT", "Exact.txt", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matchesPattern(c.pattern, c.name), c.matches) << c.pattern << " ~ " << c.name;
}

TEST(Files, FindFilesListsMatchesInNameOrder)
{
    test::TempFolder temp;
    // Three of these six names fit the pattern used first: QZ00001.QBF is one digit short,
    // QZ000002.QBFtmp has a tail after the pattern's end, and notes has nothing in common with it.
    for (const char* name : {"QZ000003.QBF", "QZ000000.QBF", "qz000001.qbf", "QZ00001.QBF",
                             "QZ000002.QBFtmp", "notes"})
        ASSERT_TRUE(test::writeFile(temp.file(name), "x"));
    std::filesystem::create_directory(temp.file("sub"));

    std::vector<std::string> names;
    for (const auto& entry : findFiles(temp.path() + "/QZ??????.QBF"))
        names.push_back(entry.name);
    // Matching ignores case but sorting goes by byte value: Q (0x51) comes before q (0x71), so
    // qz000001.qbf follows QZ000003.QBF.
    EXPECT_EQ(names, (std::vector<std::string>{"QZ000000.QBF", "QZ000003.QBF", "qz000001.qbf"}));

    const auto all = findFiles(temp.path(), "*.*");
    EXPECT_EQ(all.size(), 7u); // also the folder and the name without extension, not "." or ".."
    EXPECT_TRUE(findFiles(temp.file("missing") + "/*").empty());
}

TEST(Files, StatusOfFilesAndFolders)
{
    test::TempFolder temp;
    const std::string file = temp.file("data.bin");
    ASSERT_TRUE(test::writeFile(file, std::string(1234, 'x')));
    // The two times are one second (10000000 ticks) apart, so mixing up access and write time
    // would be noticed.
    const FILETIME access = 129124263030000000ull, write = 129124263040000000ull;
    ASSERT_TRUE(setTimes(file, nullptr, &access, &write));

    const auto status = statusOf(file);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->name, "data.bin");
    EXPECT_EQ(status->size, 1234u);
    // A file whose attributes were never set reports the archive bit.
    EXPECT_EQ(status->attributes, FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(status->lastAccessTime, access);
    EXPECT_EQ(status->lastWriteTime, write);
    EXPECT_GT(status->creationTime, write); // the birth time: now, not the back-dated mtime

    const auto folder = statusOf(temp.path());
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->attributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(folder->size, 0u);
    EXPECT_TRUE(isDirectory(temp.path()));
    EXPECT_FALSE(isDirectory(file));

    EXPECT_FALSE(statusOf(temp.file("missing")));
    EXPECT_FALSE(exists(temp.file("missing")));
    EXPECT_EQ(getAttributes(temp.file("missing")), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(setAttributes(temp.file("missing"), FILE_ATTRIBUTE_HIDDEN));
    EXPECT_FALSE(setTimes(temp.file("missing"), nullptr, &access, nullptr));
}

TEST(Files, SymbolicLinksAreReportedAsThemselves)
{
    test::TempFolder temp;
    // Size and attributes are chosen to differ from what a link reports, so that an answer taken
    // from the target would fail the checks below.
    ASSERT_TRUE(test::writeFile(temp.file("target"), std::string(5000, 'x')));
    ASSERT_EQ(setAttributes(temp.file("target"), FILE_ATTRIBUTE_READONLY), true);
    ASSERT_EQ(::symlink("target", temp.file("link").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", temp.file("dangling").c_str()), 0);
    ASSERT_EQ(::symlink(temp.path().c_str(), temp.file("folderlink").c_str()), 0);

    const auto link = statusOf(temp.file("link"));
    ASSERT_TRUE(link);
    // The size of a link is the length of the path stored in it, and "target" has six bytes.
    EXPECT_EQ(link->size, 6u); // the link's own size, not the target's
    EXPECT_EQ(link->attributes, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_TRUE(statusOf(temp.file("dangling")));
    EXPECT_TRUE(exists(temp.file("dangling")));
    // A link to a folder does not count as a folder, so a tree walk that relies on isDirectory()
    // does not enter it.
    EXPECT_FALSE(isDirectory(temp.file("folderlink")));

    // Changing a link's attributes never reaches the target.
    EXPECT_FALSE(setAttributes(temp.file("link"), FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(getAttributes(temp.file("target")), FILE_ATTRIBUTE_READONLY);
    const FILETIME t = 129124263030000000ull;
    EXPECT_TRUE(setTimes(temp.file("link"), &t, nullptr, &t));
    EXPECT_EQ(statusOf(temp.file("link"))->lastWriteTime, t);
    EXPECT_NE(statusOf(temp.file("target"))->lastWriteTime, t);
}

// One round trip: set goes to setAttributes(), and expected is what getAttributes() must then
// return.
struct AttributeCase
{
    DWORD set;
    DWORD expected;
};

// Bits that a file can hold come back as given, the others are dropped. The third case is 0x01 +
// 0x02 + 0x04 + 0x20 = 0x27. Setting 0x1000 together with hidden leaves hidden alone, and an empty
// set is reported as FILE_ATTRIBUTE_NORMAL.
const AttributeCase kAttributeCases[] = {
    {FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE},
    {FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY},
    {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | 0x20, 0x27},
    {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN},
    {0x48, 0x48},                                   // the other bits below 0x80 are kept
    {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL}, // no bit at all
    {FILE_ATTRIBUTE_DIRECTORY | 0x20, 0x20},        // the type decides the directory bit
    {0x1000 | FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN},
};

// Returns 0, or the number of the first case that failed.
int runAttributeRoundTrips(const std::string& folder)
{
    // Failures are returned as numbers instead of being asserted, because this function also runs
    // in a child process that reports through its exit code. The cases use 1 to 8, so 100 for the
    // time check cannot be confused with one of them.
    int number = 1;
    for (const auto& c : kAttributeCases) {
        const std::string file = folder + "/case" + std::to_string(number);
        // The chmod makes the starting mode independent of the umask and gives the group a write
        // bit, which the mode check below needs.
        if (!test::writeFile(file, "x") || ::chmod(file.c_str(), 0664) != 0)
            return number;
        // Each case starts from a read-only hidden file, so every transition is exercised.
        if (!setAttributes(file, 0x23) || getAttributes(file) != 0x23 ||
            !setAttributes(file, c.set) || getAttributes(file) != c.expected)
            return number;
        const mode_t mode = modeOf(file);
        // From 0664 the first step to read-only leaves 0444. If the case clears read-only, only
        // the owner's write bit comes back, which makes 0644 and not 0664.
        if ((c.set & FILE_ATTRIBUTE_READONLY) ? (mode & 0222) != 0 : mode != 0644)
            return number;
        ++number;
    }
    // A read-only file's creation time can be set by its owner, and it stays read-only.
    const std::string file = folder + "/times";
    const FILETIME creation = 129124263030000000ull;
    if (!test::writeFile(file, "x") || !setAttributes(file, FILE_ATTRIBUTE_READONLY) ||
        !setTimes(file, &creation, &creation, &creation) ||
        statusOf(file)->creationTime != creation || modeOf(file) != 0444)
        return 100;
    return 0;
}

// The group is changed before the user, because after setuid the process has no right left to
// change its group. Exit code 99 means that the identity could not be taken on, as distinct from a
// failed case.
QZ_TEST_CHILD(attributesAsNobody)
{
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
        return 99;
    return runAttributeRoundTrips(arguments.at(0));
}

TEST(Files, AttributeRoundTrips)
{
    test::TempFolder temp;
    EXPECT_EQ(runAttributeRoundTrips(temp.path()), 0);

    // Without privileges a user attribute needs write permission: the read-only cases again.
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        const std::string folder = temp.file("nobody");
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        // The child works in its own 0700 folder, but it must also pass through the parent folder,
        // which therefore has to be searchable for others.
        ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
        EXPECT_EQ(test::spawnChild("attributesAsNobody", {folder}).waitExit(), 0);
    }
}

TEST(Files, ClearingReadOnlyKeepsOtherWriteBitsWherePossible)
{
    test::TempFolder temp;
    const std::string file = temp.file("shared");
    ASSERT_TRUE(test::writeFile(file, "x"));
    ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
    ASSERT_TRUE(setAttributes(file, FILE_ATTRIBUTE_HIDDEN)); // not read-only: mode untouched
    EXPECT_EQ(modeOf(file), 0660u);
    ASSERT_TRUE(setAttributes(file, FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(modeOf(file), 0440u);
    ASSERT_TRUE(setAttributes(file, FILE_ATTRIBUTE_ARCHIVE));
    // The mode went from 0660 to 0440 and now to 0640: clearing read-only gives write permission
    // back to the owner, while the group's bit is not restored.
    EXPECT_EQ(modeOf(file), 0640u);
}

TEST(Files, RestoredCreationTimeWinsOverBirthTime)
{
    test::TempFolder temp;
    const std::string file = temp.file("restored");
    ASSERT_TRUE(test::writeFile(file, "x"));
    // A moment in 2010, well before the file was made, so it cannot be mistaken for the birth
    // time.
    const FILETIME creation = 129124263030000000ull;
    ASSERT_TRUE(setTimes(file, &creation, nullptr, nullptr));
    EXPECT_EQ(statusOf(file)->creationTime, creation);
    // Only the creation time was given: the others stay as they were.
    EXPECT_GT(statusOf(file)->lastWriteTime, creation);
}

TEST(Files, WithoutExtendedAttributesTheExtraBitsAreDropped)
{
    test::TempFolder temp;
    const std::string file = temp.file("plain");
    ASSERT_TRUE(test::writeFile(file, "x"));
    const FILETIME creation = 129124263030000000ull, write = 129124263040000000ull;
    {
        const SimulationGuard guard({.noExtendedAttributes = true});
        // The call succeeds although the hidden bit has nowhere to go. Read-only survives because
        // it lives in the file mode, and the archive bit is the default when no attributes are
        // stored.
        EXPECT_TRUE(setAttributes(file, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
        EXPECT_EQ(getAttributes(file), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
        EXPECT_TRUE(setTimes(file, &creation, nullptr, &write));
        EXPECT_EQ(statusOf(file)->lastWriteTime, write);
        EXPECT_NE(statusOf(file)->creationTime, creation); // the birth time, as before
    }
    {
        // Neither a stored creation time nor a birth time: the last-write time stands in.
        const SimulationGuard guard({.noExtendedAttributes = true, .noBirthTime = true});
        // Relies on the write time set in the block above, which the file still carries.
        EXPECT_EQ(statusOf(file)->creationTime, write);
    }
}

} // namespace
} // namespace qz::files
