/*
 * Checks how backup files become rows of a list, from the parts up to the whole: the short text
 * shown for a registry key, the parsing of a registry backup's header line, and then
 * ListBackupRows on temporary folders. The folder tests mix good, damaged and unrelated files and
 * compare the resulting rows field by field. A registry backup with an unreadable header still
 * gets a row with placeholder values, while a header line parsed on its own gives nothing when it
 * is damaged.
 */
#include "quarantine/backup_list.h"

#include <gtest/gtest.h>

#include "common/backup_format.h"
#include "platform/text.h"
#include "tests/support/temp_folder.h"

namespace qz {
namespace {

const std::string kMagic(backup::kRegistryBackupMagic);

// Flips every bit, so '|' (0x7C) becomes 0x83, and applying it twice gives back the text. Registry
// backups carry their header line in this form behind the plain magic.
std::string scrambledText(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(static_cast<unsigned char>(c) ^ 0xFF);
    return text;
}

// Kind 1 shows what follows the last backslash, or UnKnown without one. The other kinds here join
// the first five and the last four characters with dots; the parts may overlap, as "abcdef" shows,
// while "abcd" stays whole. The Korean case shows that characters are counted and not UTF-8 bytes.
TEST(RegistryFileColumn, ShowsTheValueNameOrAShortenedKey)
{
    struct Case
    {
        const char* spec;
        int kind;
        const char16_t* shown;
    } const cases[] = {
        {"Software\\Classes\\CLSID\\X", 0, u"Softw...ID\\X"},
        {"Software\\Run^Updater", 1, u"Run^Updater"},
        {"NoBackslash^Value", 1, u"UnKnown"},
        {"Software\\A^B^C", 2, u"Softw...^B^C"},
        {"abcd", 0, u"abcd"},
        {"abcdef", 5, u"abcde...cdef"},
        {"소프트웨어\\키\\값이름", 0, u"소프트웨어...\\값이름"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RegistryFileColumn(c.spec, c.kind), c.shown) << c.spec;
}

TEST(RegistryHeaderLine, ReadsItsFieldsOrNothing)
{
    // The text after the kind is ignored, since the number ends at the line break.
    const std::optional<RegistryHeaderLine> line =
        ParseRegistryHeaderLine("|Software\\X^V|2024:01:02:03:04:05|Adware.Y|1\r\n[HKEY...");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->keySpec, "Software\\X^V");
    EXPECT_EQ(line->year, 2024);
    EXPECT_EQ(line->month, 1);
    EXPECT_EQ(line->day, 2);
    EXPECT_EQ(line->hour, 3);
    EXPECT_EQ(line->minute, 4);
    EXPECT_EQ(line->second, 5);
    EXPECT_EQ(line->threatName, "Adware.Y");
    EXPECT_EQ(line->kind, 1);

    // A missing field makes the whole line fail, and so does a time with five parts instead of
    // six; no partly filled result is returned.
    for (const char* broken : {"", "|no more fields", "|k|2024:01:02:03:04|T|0",
                               "|k|2024:01:02:03:04:05|T", "|k|2024:01:02:03:04:05"})
        EXPECT_FALSE(ParseRegistryHeaderLine(broken)) << broken;
    // Numbers stop at their first non-digit.
    const std::optional<RegistryHeaderLine> loose =
        ParseRegistryHeaderLine("|k|20x4:1:2:3:4:5|T|3");
    // The year 20x4 is read as 20 and still accepted, as are parts of the time with a single
    // digit.
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->year, 20);
    EXPECT_EQ(loose->kind, 3);
}

// The last case is 2^32 + 1, which would wrap to the valid kind 1.
TEST(RegistryHeaderLine, RefusesNumbersOutOfRangeInsteadOfOverflowing)
{
    // Each once wrapped around the range of int (or ran past it) into a plausible date.
    for (const char* outOfRange : {
             "|k|4294969320:01:02:03:04:05|T|0",              // 2^32 + 2024
             "|k|99999999999999999999999:01:02:03:04:05|T|0", // far past int
             "|k|10000:01:02:03:04:05|T|0",                   // five digits
             "|k|2024:13:02:03:04:05|T|0",
             "|k|2024:01:32:03:04:05|T|0",
             "|k|2024:01:02:24:04:05|T|0",
             "|k|2024:01:02:03:60:05|T|0",
             "|k|2024:01:02:03:04:61|T|0",
             "|k|2024:01:02:03:04:05|T|4294967297",
         })
        EXPECT_FALSE(ParseRegistryHeaderLine(outOfRange)) << outOfRange;
    // The largest values still accepted together: second 60 passes where 61 is refused above, and
    // a kind may have two digits.
    const std::optional<RegistryHeaderLine> edge =
        ParseRegistryHeaderLine("|k|9999:12:31:23:59:60|T|99");
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->year, 9999);
    EXPECT_EQ(edge->second, 60);
    EXPECT_EQ(edge->kind, 99);
}

TEST(ListBackupRows, ShowsFileAndRegistryBackupsAndLeavesOutEmptyAndUnreadableOnes)
{
    test::TempFolder folder;
    backup::FileBackupHeader header;
    header.path = "/home/kim/문서/virus.exe";
    header.description = "Win32.Virus";
    header.date = {2024, 5, 6, 7, 8, 9};
    // Matches the single content byte written behind the header.
    header.sizeLow = 1;
    ASSERT_TRUE(test::writeFile(folder.file("QZ000000.QBF"),
                                backup::encodeFileBackupHeader(header) + "\xA5"));
    ASSERT_TRUE(test::writeFile(
        folder.file("QZ000001.QBF"),
        kMagic + scrambledText("|Software\\Classes\\CLSID\\X|2023:12:31:23:59:58|Adware.Z|0\r\n")));
    // The magic is right but the text behind it is no header line, so this file must appear with
    // placeholders instead of being dropped.
    ASSERT_TRUE(test::writeFile(folder.file("QZ000002.QBF"), kMagic + "nonsense"));
    ASSERT_TRUE(test::writeFile(folder.file("QZ000003.QBF"), ""));
    ASSERT_TRUE(test::writeFile(folder.file("QZ000004.QBF"), "L&V(Lorimar&Vespen).QZ.Backup"));
    ASSERT_TRUE(test::writeFile(folder.file("other.txt"), "x"));

    const std::vector<BackupRow> rows = ListBackupRows(folder.path(), kModeAdware);
    // Six files give three rows: the empty one, the one holding only a line of text and the one
    // with a foreign name are left out. It is an ASSERT because the rows are indexed below.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].kind, BackupKind::File);
    EXPECT_EQ(rows[0].backupFile, u"QZ000000.QBF");
    EXPECT_EQ(rows[0].backupTime, u"2024/05/06 07:08:09");
    EXPECT_EQ(rows[0].fileName, u"virus.exe");
    EXPECT_EQ(rows[0].threatName, u"Win32.Virus");
    EXPECT_EQ(rows[0].location, u"/home/kim/문서");

    EXPECT_EQ(rows[1].kind, BackupKind::Registry);
    EXPECT_EQ(rows[1].backupTime, u"2023/12/31 23:59:58");
    EXPECT_EQ(rows[1].fileName, u"Softw...ID\\X");
    EXPECT_EQ(rows[1].threatName, u"Adware.Z");
    EXPECT_EQ(rows[1].location, u"Registry");

    EXPECT_EQ(rows[2].backupFile, u"QZ000002.QBF");
    EXPECT_EQ(rows[2].backupTime, u"0000/00/00 00:00:00");
    EXPECT_EQ(rows[2].fileName, u"UnKnown");
    EXPECT_EQ(rows[2].threatName, u"UnKnown");
    EXPECT_EQ(rows[2].location, u"Registry");

    // A folder that does not exist gives an empty list, not an error.
    EXPECT_TRUE(ListBackupRows(folder.file("missing"), kModeVirus).empty());
}

TEST(ListBackupRows, ShowsTheGabageFilesWithTheDateOfTheirName)
{
    test::TempFolder folder;
    // The time comes from the name: 20130210 and 2214 become 2013/02/10 22:14, and the remaining
    // digits 2318 are not shown.
    ASSERT_TRUE(test::writeFile(folder.file("PS20130210 22142318.reg"),
                                "REGEDIT4\r\n\r\n;\tPc Vorla Registry Backup\r\n\r\n"
                                "[HKEY_CURRENT_USER\\Software\\X]\r\n\"V\"=\"d\"\r\n"
                                "[HKEY_CURRENT_USER\\Software\\Y]\r\n\"W\"=\"e\"\r\n"));
    ASSERT_TRUE(test::writeFile(folder.file("QZ000000.QBF"), "not listed here"));
    ASSERT_TRUE(test::writeFile(folder.file("PS2013.reg"), "not the pattern"));

    const std::vector<BackupRow> rows = ListBackupRows(folder.path(), kModeGabage);
    // The .QBF file and the name that is too short are both passed over in this mode.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, BackupKind::Regedit4);
    EXPECT_EQ(rows[0].backupFile, u"PS20130210 22142318.reg");
    EXPECT_EQ(rows[0].backupTime, u"2013/02/10 22:14");
    EXPECT_EQ(rows[0].fileName, u"Registry");
    EXPECT_EQ(rows[0].threatName, u"불필요 정보");
    // The file holds two keys, and the first one is shown.
    EXPECT_EQ(rows[0].location, u"HKEY_CURRENT_USER\\Software\\X");
}

} // namespace
} // namespace qz
