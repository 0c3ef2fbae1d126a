/*
 * Tests the file backup writer and the restore against real files in a temporary program folder.
 * The basic round is to make a source with known times, back it up under a number, change or
 * remove the source, restore it, and compare content, times and attributes. A backup is a header
 * that starts with a fixed magic, followed by the content XORed byte by byte. The fixture provides
 * the source and backup folders and captures message boxes. The order of steps in SetStatus is
 * tested apart on a fake, and the full disk in a child process.
 */
#include "quarantine/qz_plus_rest.h"

#include <csignal>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "common/backup_format.h"
#include "platform/files.h"
#include "quarantine/backup_list.h"
#include "quarantine/qz_util.h"
#include "quarantine/restore.h"
#include "tests/quarantine/message_capture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// Three different moments, created before accessed before written, so that a time stored or
// restored in the wrong field fails its comparison.
const FILETIME kWritten = files::fileTimeFromUnix(1360534807, 0); // 2013-02-10 22:20:07 UTC
const FILETIME kAccessed = files::fileTimeFromUnix(1360000000, 0);
const FILETIME kCreated = files::fileTimeFromUnix(1300000000, 0);

// The bytes run 3, 10, 17 and so on modulo 256. As 7 is odd, all 256 values occur before the run
// repeats, so zero bytes and bytes above 0x7F are covered too.
std::string pattern(std::size_t size)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return out;
}

// Gives the lowest count bytes of value, low byte first: le(20005, 4) is 25 4E 00 00, since 20005
// is 0x4E25.
std::string le(std::uint64_t value, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

// XOR with a fixed byte undoes itself, so the same helper gives the stored form of plain content
// and the plain form of stored content. An 'a' (0x61) becomes 0xC4.
std::string scrambled(std::string data)
{
    for (char& c : data)
        c = static_cast<char>(static_cast<unsigned char>(c) ^ 0xA5);
    return data;
}

// Lists the temporary files a restore has left in the folder. Calling rfind with position 0
// matches the prefix at the start of the name alone.
std::vector<std::string> leftovers(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(".qzrestore-", 0) == 0)
            names.push_back(entry.path().filename().string());
    return names;
}

class FileBackup : public ::testing::Test
{
protected:
    // Both folders must exist before a test runs, because BackupFile returns 0 for a missing
    // folder instead of making it.
    void SetUp() override
    {
        fs::create_directories(m_sources);
        fs::create_directories(m_folder);
    }

    // A source file with known times.
    std::string makeSource(const std::string& name, const std::string& content,
                           bool readOnly = false)
    {
        const std::string path = m_sources + "/" + name;
        EXPECT_TRUE(test::writeFile(path, content));
        // The times are set after the write, which would move them, and before read-only is
        // applied, because a read-only file takes no times.
        EXPECT_TRUE(files::setTimes(path, &kCreated, &kAccessed, &kWritten));
        if (readOnly) {
            EXPECT_TRUE(
                files::setAttributes(path, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
        }
        return path;
    }

    // The two paths below are initialised from m_program, so it has to stay declared before them.
    test::TempProgramFolder m_program;
    std::string m_sources = m_program.root() + "/src";
    std::string m_folder = m_program.file("_RESTORE/Virus");
    test::MessageCapture m_messages;
};

// Builds the expected file field by field from the test's own helpers, not from the production
// encoder, so a change of the format on disk shows up here even if writer and reader change
// together.
TEST_F(FileBackup, WritesTheExactBytes)
{
    const std::string content = pattern(20005);
    const std::string source = makeSource("a.exe", content);
    // Taken before the backup reads the source. The creation time and attributes expected below
    // come from this status, as the file system reported them.
    const std::optional<files::FindData> status = files::statusOf(source);
    ASSERT_TRUE(status);
    ASSERT_EQ(status->lastWriteTime, kWritten);

    CQzPlusRest writer;
    int chunks = 0;
    writer.SetChunkCallback([&] { ++chunks; });
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(writer.BackupFile(source, m_folder, "Trojan.Test", 5), 1);
    const std::time_t after = std::time(nullptr);
    // Three calls for 20005 bytes fit chunks of 10000: two full ones and a last one of 5 bytes.
    EXPECT_EQ(chunks, 3);

    std::string expected = "L&V(Lorimar&Vespen).QZ.Backup.File\x1A";
    expected += source + std::string(1, '\0');
    expected += le(status->creationTime, 8) + le(kAccessed, 8) + le(kWritten, 8);
    // The header keeps the low seven attribute bits in one byte, so FILE_ATTRIBUTE_NORMAL (0x80)
    // is dropped.
    expected += std::string(1, static_cast<char>(status->attributes & 0x7F));
    expected += "Trojan.Test" + std::string(1, '\0');
    const std::size_t dateAt = expected.size();
    const std::string actual = test::readFile(m_folder + "/QZ000005.QBF");
    ASSERT_GT(actual.size(), dateAt + 12);
    const std::string date = actual.substr(dateAt, 12);
    // The date depends on the clock, so its 12 bytes are copied from the actual file here and
    // checked as a range of times further down.
    expected += date + le(20005, 4) + scrambled(content);
    EXPECT_EQ(actual, expected);

    // The date words are the local time of the backup.
    auto word = [&](int i) {
        // Joins two bytes, low byte first. The year 2013 is stored as DD 07 and read as 0xDD +
        // 0x07 * 256.
        return static_cast<unsigned char>(date[2 * i]) |
               (static_cast<unsigned char>(date[2 * i + 1]) << 8);
    };
    std::tm stamp{};
    stamp.tm_year = word(0) - 1900;
    stamp.tm_mon = word(1) - 1;
    stamp.tm_mday = word(2);
    stamp.tm_hour = word(3);
    stamp.tm_min = word(4);
    stamp.tm_sec = word(5);
    // A negative value lets mktime work out whether daylight saving time applies; 0 would shift
    // the result by an hour in summer.
    stamp.tm_isdst = -1;
    const std::time_t written = std::mktime(&stamp);
    EXPECT_GE(written, before - 1);
    EXPECT_LE(written, after + 1);
}

// Covers an empty file, a single byte and sizes around several chunks, with and without read-only.
// The source is removed before the restore, so what is compared afterwards can come from the
// backup alone.
TEST_F(FileBackup, RestoresContentTimesAndAttributes)
{
    struct Case
    {
        std::size_t size;
        bool readOnly;
    } const cases[] = {{0, false}, {0, true}, {1, false}, {10000, true}, {25001, false}};
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string content = pattern(c.size);
        const std::string source = makeSource("f" + std::to_string(number), content, c.readOnly);
        const DWORD attributes = files::getAttributes(source);
        CQzPlusRest writer;
        ASSERT_EQ(writer.BackupFile(source, m_folder, "T", number), 1);
        fs::permissions(source, fs::perms::owner_write, fs::perm_options::add);
        fs::remove(source);

        // The number is raised only here, so the source name, the backup and this path all use the
        // same value within one round.
        const std::string backup = backup::backupPath(m_folder, number++);
        EXPECT_EQ(RestoreFileBackup(backup), RestoreResult::Restored);
        // Status first: reading the file would move its access time.
        const std::optional<files::FindData> restored = files::statusOf(source);
        EXPECT_EQ(test::readFile(source), content);
        ASSERT_TRUE(restored);
        EXPECT_EQ(restored->lastWriteTime, kWritten);
        EXPECT_EQ(restored->lastAccessTime, kAccessed);
        EXPECT_EQ(restored->creationTime, kCreated);
        EXPECT_EQ(restored->attributes, attributes);
        // A successful restore uses the backup up; the file must be gone afterwards.
        EXPECT_FALSE(fs::exists(backup));
    }
    EXPECT_TRUE(m_messages.boxes().empty());
    EXPECT_TRUE(leftovers(m_sources).empty());
}

TEST_F(FileBackup, RestoreReplacesAReadOnlyTargetAndMakesItReadOnlyAgain)
{
    const std::string source = makeSource("ro.dll", "original", true);
    CQzPlusRest writer;
    ASSERT_EQ(writer.BackupFile(source, m_folder, "T", 0), 1);
    // Something else, read-only too, now stands at the place.
    ASSERT_TRUE(files::setAttributes(source, FILE_ATTRIBUTE_ARCHIVE));
    // The test's own write needs the read-only attribute lifted first and set again afterwards, so
    // that the restore meets a read-only target.
    ASSERT_TRUE(test::writeFile(source, "replacement"));
    ASSERT_TRUE(files::setAttributes(source, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));

    EXPECT_EQ(RestoreFileBackup(backup::backupPath(m_folder, 0)), RestoreResult::Restored);
    const std::optional<files::FindData> restored = files::statusOf(source);
    EXPECT_EQ(test::readFile(source), "original");
    ASSERT_TRUE(restored);
    EXPECT_TRUE(restored->attributes & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(restored->lastWriteTime, kWritten);
    // The attribute and the permission bits are two views of the same state; both must say that
    // the owner cannot write.
    EXPECT_EQ(fs::status(source).permissions() & fs::perms::owner_write, fs::perms::none);
}

// The last write time acts as the switch for the times: if its low or its high 32 bits are zero,
// the restore still succeeds but the access time is left alone as well.
TEST_F(FileBackup, LastWriteTimeWithAZeroHalfSetsNoTimes)
{
    struct Case
    {
        FILETIME lastWrite;
        bool timesSet;
    } const cases[] = {
        {makeFileTime(0, highPart(kWritten)), false},
        {makeFileTime(lowPart(kWritten), 0), false},
        {kWritten, true},
    };
    int number = 0;
    for (const Case& c : cases) {
        // The header is encoded by hand because a backup of a real source would not have such a
        // half-zero time. sizeLow must match the three payload bytes, or the restore would refuse
        // the file.
        backup::FileBackupHeader header;
        header.path = m_sources + "/t" + std::to_string(number);
        header.creationTime = kCreated;
        header.lastAccessTime = kAccessed;
        header.lastWriteTime = c.lastWrite;
        header.attributes = FILE_ATTRIBUTE_ARCHIVE;
        header.description = "T";
        header.sizeLow = 3;
        const std::string backup = backup::backupPath(m_folder, number++);
        ASSERT_TRUE(
            test::writeFile(backup, backup::encodeFileBackupHeader(header) + scrambled("abc")));

        EXPECT_EQ(RestoreFileBackup(backup), RestoreResult::Restored);
        const std::optional<files::FindData> restored = files::statusOf(header.path);
        EXPECT_EQ(test::readFile(header.path), "abc");
        ASSERT_TRUE(restored);
        EXPECT_EQ(restored->lastWriteTime == kWritten, c.timesSet);
        EXPECT_EQ(restored->lastAccessTime == kAccessed, c.timesSet);
    }
}

// Models the rule that shaped the order: a read-only file takes no times.
class FakeOperations final : public FileStatusOperations
{
public:
    DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
    bool timesSet = false;
    int attributeCalls = 0;

    DWORD getAttributes(const std::string&) override { return attributes; }
    bool setAttributes(const std::string&, DWORD value) override
    {
        ++attributeCalls;
        attributes = value;
        return true;
    }
    bool setTimes(const std::string&, FILETIME, FILETIME, FILETIME) override
    {
        // This refusal is what exposes a wrong order: setting the times while read-only is on
        // leaves timesSet false.
        if (attributes & FILE_ATTRIBUTE_READONLY)
            return false;
        timesSet = true;
        return true;
    }
};

// Each case starts from its current attributes and wants others. Going from read-only to archive
// takes one call before the times, going to read-only takes one call after them, and equal
// attributes take none.
TEST(SetStatus, AppliesAttributesAroundTheTimesInTheRightOrder)
{
    constexpr DWORD A = FILE_ATTRIBUTE_ARCHIVE;
    constexpr DWORD RO = FILE_ATTRIBUTE_READONLY;
    struct Case
    {
        DWORD current;
        DWORD wanted;
        int attributeCalls;
    } const cases[] = {
        {RO | A, A, 1}, // lifted first, then the times
        {A, RO | A, 1}, // the times first, then read-only
        {A, A, 0},      // nothing to change but the times
        {FILE_ATTRIBUTE_HIDDEN | RO, FILE_ATTRIBUTE_HIDDEN, 1},
    };
    for (const Case& c : cases) {
        FakeOperations fake;
        fake.attributes = c.current;
        CQzUtil util(fake);
        util.SetTimes(kCreated, kAccessed, kWritten);
        FileStatus status;
        // FileStatus holds the attributes in a single byte, so the cases use only attributes that
        // fit into eight bits.
        status.attribute = static_cast<BYTE>(c.wanted);
        EXPECT_TRUE(util.SetStatus("/x", status)) << c.current << " -> " << c.wanted;
        EXPECT_TRUE(fake.timesSet);
        EXPECT_EQ(fake.attributes, c.wanted);
        EXPECT_EQ(fake.attributeCalls, c.attributeCalls);
    }
}

// Uses the default CQzUtil, with no fake behind it, on a path that was never created.
TEST(SetStatus, FailsForAMissingFile)
{
    test::TempFolder temp;
    CQzUtil util;
    util.SetTimes(kCreated, kAccessed, kWritten);
    EXPECT_FALSE(util.SetStatus(temp.file("missing"), FileStatus{}));
}

// Each damaged file must give Kept, exactly one message box, an unchanged backup, an untouched
// target and no temporary file.
TEST_F(FileBackup, RefusesTruncatedAndGarbageBackupsAndChangesNothing)
{
    const std::string source = makeSource("victim.exe", pattern(3000));
    CQzPlusRest writer;
    ASSERT_EQ(writer.BackupFile(source, m_folder, "T", 0), 1);
    const std::string whole = test::readFile(backup::backupPath(m_folder, 0));
    // The payload is as long as the source, so what remains after taking off 3000 bytes is the
    // header.
    const std::size_t headerLength = whole.size() - 3000;
    ASSERT_TRUE(test::writeFile(source, "what is there now"));

    // The cuts follow the layout: the magic takes 35 bytes, so 20 ends inside it and 40 is five
    // bytes into the path. Past the path and its NUL, +10 ends one byte into the second time.
    // Taking 6 off the header removes the 4 size bytes and 2 bytes of the date.
    struct Case
    {
        const char* what;
        std::string bytes;
    } const cases[] = {
        {"empty", ""},
        {"cut in the magic", whole.substr(0, 20)},
        {"cut in the path", whole.substr(0, 40)},
        {"cut in the times", whole.substr(0, 35 + source.size() + 10)},
        {"cut in the date", whole.substr(0, headerLength - 6)},
        {"cut in the payload", whole.substr(0, whole.size() - 1)},
        {"payload too long", whole + "x"},
        {"path without NUL", whole.substr(0, 35) + std::string(300, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_messages.clear();
        const std::string backup = m_folder + "/QZ000100.QBF";
        ASSERT_TRUE(test::writeFile(backup, c.bytes));
        EXPECT_EQ(RestoreFileBackup(backup), RestoreResult::Kept);
        ASSERT_EQ(m_messages.boxes().size(), 1u);
        EXPECT_NE(m_messages.boxes()[0].text.find("복원할 수 없습니다."), std::string::npos);
        EXPECT_EQ(m_messages.boxes()[0].caption, "BrevanthorixFree");
        EXPECT_EQ(test::readFile(backup), c.bytes);
        EXPECT_EQ(test::readFile(source), "what is there now");
        EXPECT_TRUE(leftovers(m_sources).empty());
    }
}

TEST_F(FileBackup, RestoreIntoAMissingFolderKeepsTheBackup)
{
    const std::string source = makeSource("x.exe", "data");
    CQzPlusRest writer;
    ASSERT_EQ(writer.BackupFile(source, m_folder, "T", 0), 1);
    const std::string backup = backup::backupPath(m_folder, 0);
    // The target given here overrides the path in the header, and the message must name it. The
    // missing folder is not created.
    EXPECT_EQ(RestoreFileBackup(backup, m_sources + "/missing/x.exe", true), RestoreResult::Kept);
    ASSERT_EQ(m_messages.boxes().size(), 1u);
    EXPECT_NE(m_messages.boxes()[0].text.find(m_sources + "/missing/x.exe"), std::string::npos);
    EXPECT_TRUE(fs::exists(backup));
    // A backup that does not exist gives Unreadable, as distinct from Kept, which is the answer
    // for a file that is there but could not be restored.
    EXPECT_EQ(RestoreFileBackup(m_folder + "/QZ999999.QBF"), RestoreResult::Unreadable);
}

TEST_F(FileBackup, FailedBackupsLeaveNoTarget)
{
    const std::string good = makeSource("good.exe", "content");
    fs::create_directories(m_sources + "/folder");
    fs::create_symlink(good, m_sources + "/link.exe");
    // A name of 255 bytes is the longest that common Linux file systems accept, so the file itself
    // can be created while the whole path is too long for the header.
    const std::string longPath = m_sources + "/" + std::string(255, 'n');
    ASSERT_GT(longPath.size(), backup::kMaxPathBytes);
    ASSERT_TRUE(test::writeFile(longPath, "x"));

    struct Case
    {
        const char* what;
        std::string source;
        std::string folder;
        int number;
        std::string target;
    } const cases[] = {
        {"missing source", m_sources + "/missing.exe", m_folder, 0, m_folder + "/QZ000000.QBF"},
        {"folder as source", m_sources + "/folder", m_folder, 0, m_folder + "/QZ000000.QBF"},
        {"link as source", m_sources + "/link.exe", m_folder, 0, m_folder + "/QZ000000.QBF"},
        {"path too long", longPath, m_folder, 0, m_folder + "/QZ000000.QBF"},
        {"missing folder", good, m_folder + "/none", 0, m_folder + "/none/QZ000000.QBF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CQzPlusRest writer;
        EXPECT_EQ(writer.BackupFile(c.source, c.folder, "T", c.number), 0);
        EXPECT_FALSE(fs::exists(c.target));
    }
    // A backup is never written over its own source.
    CQzPlusRest writer;
    // Source and destination are the same path here. The call has to fail before it opens the
    // destination for writing, or the content would be lost.
    EXPECT_EQ(writer.BackupFile(good, good, "T", -1), 0);
    EXPECT_EQ(test::readFile(good), "content");
}

// NextBackupNumber skips number 0, which is taken, and claims 1. The inner blocks end each claim
// before the folder is checked: a written backup must outlive its claim, while a failed one must
// leave its number free.
TEST_F(FileBackup, WritesIntoAClaimedNumberOrFreesIt)
{
    const std::string source = makeSource("c.exe", "claimed");
    ASSERT_TRUE(test::writeFile(m_folder + "/QZ000000.QBF", "older backup"));
    {
        std::optional<backup::BackupClaim> claim = backup::NextBackupNumber(m_folder);
        ASSERT_TRUE(claim);
        ASSERT_EQ(claim->number(), 1);
        CQzPlusRest writer;
        EXPECT_EQ(writer.BackupFile(source, *claim, "T"), 1);
    }
    const std::string written = test::readFile(m_folder + "/QZ000001.QBF");
    EXPECT_EQ(written.substr(written.size() - 7), scrambled("claimed"));
    {
        std::optional<backup::BackupClaim> claim = backup::NextBackupNumber(m_folder);
        ASSERT_TRUE(claim);
        CQzPlusRest writer;
        EXPECT_EQ(writer.BackupFile(m_sources + "/missing", *claim, "T"), 0);
    }
    EXPECT_FALSE(fs::exists(m_folder + "/QZ000002.QBF"));
}

// The writer stores all 60 characters of the name; the limit of 49 applies when the list is read.
TEST_F(FileBackup, ReadersKeepFortyNineBytesOfTheThreatName)
{
    const std::string name(60, 'W');
    const std::string source = makeSource("n.exe", "x");
    CQzPlusRest writer;
    ASSERT_EQ(writer.BackupFile(source, m_folder, name, 0), 1);
    EXPECT_NE(test::readFile(backup::backupPath(m_folder, 0)).find(name), std::string::npos);
    const std::vector<BackupRow> rows = ListBackupRows(m_folder, kModeVirus);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].threatName, std::u16string(49, u'W'));
}

// A full disk, made with a file size limit in a child process.
QZ_TEST_CHILD(fullDisk)
{
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. Ignored,
    // it lets the write fail with an error, as on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{30000, 30000};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 2;
    CQzPlusRest writer;
    // The limit of 30000 bytes lies below the 100000 of the payload, so both the backup and the
    // restore break off partway. Each step has its own exit code, which tells the parent which one
    // went wrong.
    if (writer.BackupFile(arguments.at(0), arguments.at(1), "T", 7) != 0)
        return 3;
    if (RestoreFileBackup(arguments.at(2)) != RestoreResult::Kept)
        return 4;
    return 0;
}

// The limit is set in a child because it holds for a whole process, and an unprivileged process
// cannot raise its hard limit again. The parent then checks that the partial backup is gone and
// that source and first backup still have their bytes.
TEST_F(FileBackup, AFullDiskLosesNeitherSourceNorBackup)
{
    const std::string content = pattern(100000);
    const std::string source = makeSource("big.exe", content);
    CQzPlusRest writer;
    ASSERT_EQ(writer.BackupFile(source, m_folder, "T", 0), 1);
    const std::string backup = backup::backupPath(m_folder, 0);
    const std::string backupBytes = test::readFile(backup);
    ASSERT_TRUE(test::writeFile(source, content));

    test::Child child = test::spawnChild("fullDisk", {source, m_folder, backup});
    EXPECT_EQ(child.waitExit(), 0);
    EXPECT_FALSE(fs::exists(backup::backupPath(m_folder, 7)));
    EXPECT_EQ(test::readFile(source), content);
    EXPECT_EQ(test::readFile(backup), backupBytes);
    EXPECT_TRUE(leftovers(m_sources).empty());
}

} // namespace
} // namespace qz
