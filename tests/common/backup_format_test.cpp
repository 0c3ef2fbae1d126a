/*
 * Pins down the backup file format and the numbering of backup files. The header tests encode one
 * sample header, compare it byte for byte, parse it back, and then shorten or lengthen it to reach
 * the parser's errors. The numbering tests claim files in a temporary folder: a claim creates its
 * file at once, and the end of the claim removes that file unless it was kept or written to. The
 * last test lets two child processes claim numbers in one folder and then counts whose content
 * each number holds.
 */
#include "common/backup_format.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/files.h"

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace qz::backup {
namespace {

// Takes ints so that values above 0x7F can stand in the braces without a narrowing error. Zero
// bytes are kept, because push_back does not treat them as an end.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (const int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

FileBackupHeader sampleHeader()
{
    FileBackupHeader header;
    header.path = "/home/kim/a.exe";
    // The bytes within each time differ, and so do the three times, so a wrong byte order or two
    // swapped fields cannot go unnoticed.
    header.creationTime = 0x0102030405060708ull;
    header.lastAccessTime = 0x1112131415161718ull;
    header.lastWriteTime = 0x2122232425262728ull;
    header.attributes = 0xA1; // the top bit is never stored
    header.description = "Trojan.Test";
    header.date = {2013, 2, 10, 22, 20, 7};
    header.sizeLow = 0x12345678;
    return header;
}

TEST(FileBackupHeader, EncodesTheExactLayout)
{
    std::string expected = "L&V(Lorimar&Vespen).QZ.Backup.File";
    expected += bytes({0x1A});
    expected += "/home/kim/a.exe";
    expected += bytes({0});
    // Numbers are stored with the lowest byte first: 0x0102030405060708 starts with 08 and ends
    // with 01.
    expected += bytes({0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01});
    expected += bytes({0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11});
    expected += bytes({0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21});
    // The attributes take one byte: 0xA1 without its top bit 0x80 is 0x21.
    expected += bytes({0x21});
    expected += "Trojan.Test";
    expected += bytes({0});
    // The date is six 16-bit numbers: 2013 is 0x07DD and is written DD 07, then follow 2, 10, 22,
    // 20 and 7.
    expected += bytes({0xDD, 0x07, 0x02, 0x00, 0x0A, 0x00, 0x16, 0x00, 0x14, 0x00, 0x07, 0x00});
    expected += bytes({0x78, 0x56, 0x34, 0x12});
    EXPECT_EQ(encodeFileBackupHeader(sampleHeader()), expected);
}

TEST(FileBackupHeader, ParsesWhatWasEncoded)
{
    const std::string encoded = encodeFileBackupHeader(sampleHeader()) + "payload";
    FileBackupHeader parsed;
    std::size_t length = 0;
    ASSERT_EQ(parseFileBackupHeader(encoded, parsed, length), HeaderError::None);
    // "payload" has 7 bytes, so the reported length must end exactly where the payload starts.
    EXPECT_EQ(length, encoded.size() - 7);
    EXPECT_EQ(parsed.path, "/home/kim/a.exe");
    EXPECT_EQ(parsed.creationTime, 0x0102030405060708ull);
    EXPECT_EQ(parsed.lastAccessTime, 0x1112131415161718ull);
    EXPECT_EQ(parsed.lastWriteTime, 0x2122232425262728ull);
    EXPECT_EQ(parsed.attributes, 0x21);
    EXPECT_EQ(parsed.description, "Trojan.Test");
    EXPECT_EQ(parsed.date.year, 2013);
    EXPECT_EQ(parsed.date.second, 7);
    EXPECT_EQ(parsed.sizeLow, 0x12345678u);
}

TEST(FileBackupHeader, RefusesEveryCutShortHeader)
{
    const std::string encoded = encodeFileBackupHeader(sampleHeader());
    // Tries each shorter prefix, from the empty one to the one that lacks only the last byte. A
    // cut inside a text field, where the ending zero is gone, must give the same error as a cut
    // inside a number.
    for (std::size_t cut = 0; cut < encoded.size(); ++cut) {
        FileBackupHeader parsed;
        std::size_t length = 0;
        EXPECT_EQ(parseFileBackupHeader(encoded.substr(0, cut), parsed, length),
                  HeaderError::CutShort)
            << "cut at " << cut;
    }
}

TEST(FileBackupHeader, RefusesOverlongFieldsAndCutsTheThreatName)
{
    // Each limit is tried at its last good value and one byte beyond it: a path of 259 bytes
    // passes and one of 260 does not.
    struct Case
    {
        std::string path;
        std::string description;
        HeaderError error;
    } const cases[] = {
        {std::string(259, 'p'), "T", HeaderError::None},
        {std::string(260, 'p'), "T", HeaderError::PathTooLong},
        {"/a", std::string(kMaxDescriptionBytes, 'd'), HeaderError::None},
        {"/a", std::string(kMaxDescriptionBytes + 1, 'd'), HeaderError::DescriptionTooLong},
    };
    for (const Case& c : cases) {
        FileBackupHeader header = sampleHeader();
        header.path = c.path;
        header.description = c.description;
        // The filler leaves plenty of bytes after the header, so a refusal cannot come from input
        // that ends too early.
        const std::string encoded = encodeFileBackupHeader(header) + std::string(4000, 'x');
        FileBackupHeader parsed;
        std::size_t length = 0;
        EXPECT_EQ(parseFileBackupHeader(encoded, parsed, length), c.error) << c.path.size();
        if (c.error == HeaderError::None) {
            // A description within the limit is accepted whole but handed back with at most
            // kKeptDescriptionBytes. A shorter one such as "T" comes back unchanged, since substr
            // stops at the end of the text.
            EXPECT_EQ(parsed.description, c.description.substr(0, kKeptDescriptionBytes));
        }
    }
}

TEST(FileBackupHeader, SizeFieldHoldsTheLowBitsAndTheWholePayloadStillMatches)
{
    test::TempFolder temp;
    const std::string sparse = temp.file("big.bin");
    {
        // Only creates the empty file, because resize_file needs one that exists.
        std::ofstream out(sparse, std::ios::binary);
    }
    // Extends the file to 4 GiB + 10 bytes without writing any data. The low 32 bits of that size
    // are 10.
    std::filesystem::resize_file(sparse, (1ull << 32) + 10);
    std::tm now{};
    ASSERT_TRUE(localNow(now));
    const std::optional<FileBackupHeader> header = makeFileBackupHeader(sparse, "T", now);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->sizeLow, 10u);
    // Only the low 32 bits can be compared: 2^32 + 10 matches a stored 10, while 9 and 2^32 + 9 do
    // not.
    EXPECT_TRUE(payloadMatchesSize((1ull << 32) + 10, header->sizeLow));
    EXPECT_FALSE(payloadMatchesSize(10 - 1, header->sizeLow));
    EXPECT_FALSE(payloadMatchesSize((1ull << 32) + 9, header->sizeLow));
}

TEST(BackupName, FormatsSixDigits)
{
    EXPECT_EQ(backupFileName(0), "QZ000000.QBF");
    EXPECT_EQ(backupFileName(123456), "QZ123456.QBF");
    EXPECT_EQ(backupPath("/r/Virus", 7), "/r/Virus/QZ000007.QBF");
}

TEST(NextBackupNumber, TakesTheLowestFreeNumberAndFreesAnUnusedClaim)
{
    test::TempFolder folder;
    // Numbers 0, 1 and 3 are taken, which leaves a gap at 2. The .txt file must not count as
    // number 2.
    for (const char* name : {"QZ000000.QBF", "QZ000001.QBF", "QZ000003.QBF", "qz000002.txt"})
        ASSERT_TRUE(test::writeFile(folder.file(name), "x"));
    {
        std::optional<BackupClaim> claim = NextBackupNumber(folder.path());
        ASSERT_TRUE(claim);
        EXPECT_EQ(claim->number(), 2);
        EXPECT_EQ(claim->path(), folder.file("QZ000002.QBF"));
        EXPECT_TRUE(std::filesystem::exists(claim->path()));
    }
    // The claim went out of scope unused, so its empty file is gone and the number is free again.
    EXPECT_FALSE(std::filesystem::exists(folder.file("QZ000002.QBF")));

    std::optional<BackupClaim> kept = NextBackupNumber(folder.path());
    ASSERT_TRUE(kept);
    kept->keep();
    EXPECT_TRUE(std::filesystem::exists(folder.file("QZ000002.QBF")));
    std::optional<BackupClaim> next = NextBackupNumber(folder.path());
    ASSERT_TRUE(next);
    // 2 is now kept and 3 was there from the start, so the next free number is 4.
    EXPECT_EQ(next->number(), 4);
}

TEST(NextBackupNumber, NeverRemovesABackupWrittenThroughTheClaim)
{
    test::TempFolder folder;
    std::string path;
    {
        std::optional<BackupClaim> claim = NextBackupNumber(folder.path());
        ASSERT_TRUE(claim);
        path = claim->path();
        // keep() is left out on purpose: written data alone must stop the claim from removing the
        // file.
        ASSERT_TRUE(files::writeAll(claim->fd(), "data", 4));
    }
    EXPECT_EQ(test::readFile(path), "data");
}

TEST(NextBackupNumber, FailsForAMissingFolder)
{
    test::TempFolder folder;
    EXPECT_FALSE(NextBackupNumber(folder.file("missing")));
}

// Arguments: folder, writer's id, number of claims. The wait for the file "go" ends after 20000
// rounds of at least 1 ms, and claiming then starts anyway. Exit code 1 means that a claim or a
// write failed.
QZ_TEST_CHILD(claimNumbers)
{
    const std::string& folder = arguments.at(0);
    const std::string& id = arguments.at(1);
    const int count = std::atoi(arguments.at(2).c_str());
    // Both writers start together, so that their claims really race.
    for (int i = 0; i < 20000 && !std::filesystem::exists(folder + "/go"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < count; ++i) {
        std::optional<BackupClaim> claim = NextBackupNumber(folder);
        if (!claim || !files::writeAll(claim->fd(), id.data(), id.size()))
            return 1;
        claim->keep();
    }
    return 0;
}

TEST(NextBackupNumber, TwoProcessesNeverShareANumber)
{
    test::TempFolder folder;
    constexpr int kEach = 150;
    test::Child a = test::spawnChild("claimNumbers", {folder.path(), "a", std::to_string(kEach)});
    test::Child b = test::spawnChild("claimNumbers", {folder.path(), "b", std::to_string(kEach)});
    // Written only after both children were started, because it releases them. Its name is no
    // backup name, so it takes no number.
    ASSERT_TRUE(test::writeFile(folder.file("go"), ""));
    EXPECT_EQ(a.waitExit(), 0);
    EXPECT_EQ(b.waitExit(), 0);

    int fromA = 0;
    int fromB = 0;
    // Two times 150 claims must fill the numbers 0 to 299 without a gap. If both writers got the
    // same number, a later file would be missing and read as neither "a" nor "b".
    for (int n = 0; n < 2 * kEach; ++n) {
        const std::string content = test::readFile(backupPath(folder.path(), n));
        fromA += content == "a";
        fromB += content == "b";
        EXPECT_TRUE(content == "a" || content == "b") << n << ": " << content;
    }
    EXPECT_EQ(fromA, kEach);
    EXPECT_EQ(fromB, kEach);
}

} // namespace
} // namespace qz::backup
