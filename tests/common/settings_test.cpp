/*
 * Checks how settings are read from the ini file and the registry, and the rules built on them for
 * scan delays, day numbers, the first run and the last scan. The fixture gives each test its own
 * program folder; most tests write QzFree.ini there and read it back through readers that take the
 * caller's default. Some rules need both stores: the first-run switch reads the ini file but
 * leaves its marker in the registry.
 */
#include "common/settings.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/debug.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "tests/support/temp_folder.h"

namespace qz::settings {
namespace {

class SettingsTest : public ::testing::Test
{
protected:
    // Must stay declared before m_file: members are built in this order, and settingsFilePath()
    // has to run when the temporary program folder is already in force.
    test::TempProgramFolder m_folder;
    std::u16string m_file = settingsFilePath();

    void writeIni(const std::string& text) { test::writeFile(m_folder.file("QzFree.ini"), text); }
};

TEST_F(SettingsTest, SettingsFileLivesInTheProgramFolder)
{
    EXPECT_EQ(text::toUtf8(m_file), m_folder.file("QzFree.ini"));
}

TEST_F(SettingsTest, SwitchReadingsOfTheThreeKindsOfReader)
{
    // The three readings differ on odd values: exact takes only "TRUE", prefix also takes
    // "TRUEISH", and unlessFalse takes everything here except "FALSE", even the empty text. Case
    // matters to all three, so "False" still counts as on for the last one.
    struct Case
    {
        const char* stored;
        bool exact, prefix, unlessFalse;
    };
    const Case cases[] = {
        {"TRUE", true, true, true},     {"true", false, false, true},
        {"", false, false, true},       {"FALSE", false, false, false},
        {"TRUEISH", false, true, true}, {"False", false, false, true},
    };
    for (const auto& c : cases) {
        writeIni(std::string("[SCAN]\nSCANGABAGE=") + c.stored + "\nRealAuto=" + c.stored + "\n");
        const auto garbage =
            readText(m_file, keys::ScanGarbage, defaults::PreparationScanGarbage, kShortBuffer);
        const auto realAuto = readText(m_file, keys::RealAuto, defaults::ScanPageRealAuto);
        EXPECT_EQ(isOn(garbage), c.exact) << c.stored;
        EXPECT_EQ(isOnByPrefix(realAuto), c.prefix) << c.stored;
        EXPECT_EQ(isOnUnlessFalse(garbage), c.unlessFalse) << c.stored;
    }
}

TEST_F(SettingsTest, MissingKeysGiveEachReadersOwnDefault)
{
    writeIni("[SCAN]\nHEUR=TRUE\n");
    // The default belongs to the caller and not to the key: the same missing key reads as 1, 0 or
    // "2" depending on who asks.
    EXPECT_EQ(readInt(m_file, keys::ScanMethod, defaults::DialogScanMethod), 1);
    EXPECT_EQ(readInt(m_file, keys::ScanMethod, defaults::TargetPageScanMethod), 0);
    EXPECT_EQ(readText(m_file, keys::ScanMethod, defaults::PreparationScanMethod, kShortBuffer),
              u"2");
    EXPECT_EQ(readText(m_file, keys::ExceptionMax, defaults::PreparationExceptionMax,
                       kExceptionCountBuffer),
              u"0");
    // A missing file reads as defaults too, and a write creates it.
    std::remove(m_folder.file("QzFree.ini").c_str());
    EXPECT_EQ(readInt(m_file, keys::AutoScanMinutes, defaults::MainAutoScanMinutes), 20);
    EXPECT_TRUE(writeText(m_file, keys::RealTime, kFalse));
    EXPECT_EQ(readText(m_file, keys::RealTime, defaults::DialogRealTime), u"FALSE");
}

TEST_F(SettingsTest, ShortBuffersCutLongValues)
{
    writeIni("[Exception]\nMax=123456\n[CLEAN]\nMETHOD=1234567890123\n");
    // The buffer size limits what is read: of "123456" only "1234" arrives, and below the thirteen
    // digits of METHOD are cut to nine.
    EXPECT_EQ(readText(m_file, keys::ExceptionMax, defaults::PreparationExceptionMax,
                       kExceptionCountBuffer),
              u"1234");
    EXPECT_EQ(readText(m_file, keys::CleanMethod, defaults::PreparationCleanMethod, kShortBuffer),
              u"123456789");
}

TEST(AutomaticScanDelay, OnlyTheOfferedValuesStandOtherwiseTwoHours)
{
    // 5, 10, 20, 30, 60 and 120 stand as they are. Other numbers, zero and negative ones included,
    // become 120 and are not rounded to a neighbour: 40 does not become 30 or 60.
    const std::pair<int, int> cases[] = {{5, 5},     {10, 10},  {20, 20},  {30, 30}, {60, 60},
                                         {120, 120}, {40, 120}, {15, 120}, {0, 120}, {-5, 120}};
    for (const auto& [value, minutes] : cases)
        EXPECT_EQ(AutomaticScanDelayMinutes(value), minutes) << value;
}

TEST(DayNumber, CountsFebruaryAs28AndYearsAs365)
{
    EXPECT_EQ(DayNumber(2011, 1, 1) - DayNumber(2010, 12, 31), 1);
    // With February fixed at 28 days, 29 February is 31 + 29 = 60 and 1 March is 59 + 1 = 60, so
    // both days share a number. Differences across a leap day are therefore one day short.
    EXPECT_EQ(DayNumber(2012, 2, 29), DayNumber(2012, 3, 1));
    EXPECT_EQ(DayNumber(2010, 3, 7), 2010 * 365 + 59 + 7);
}

TEST_F(SettingsTest, FirstRunTurnsTheAutomaticScanOffOnceAndThenFollowsTheSetting)
{
    writeIni("[SCAN]\nAUTO_SCAN_FLAGE=TRUE\n");
    // No first-run marker exists yet, so the stored TRUE is overruled, written back as FALSE, and
    // the marker is set. Later calls find the marker and leave the setting alone.
    EXPECT_FALSE(AutomaticScanSwitch(m_file));
    EXPECT_EQ(readText(m_file, keys::AutoScanFlag, u"unset"), u"FALSE");
    std::u16string marker;
    ASSERT_TRUE(ReadRegistryText(HKEY_LOCAL_MACHINE, kProductKey, kValueFirstRun, marker));
    EXPECT_EQ(marker, u"TRUE");

    // The user turns it on in the settings dialog: from now on the setting holds.
    writeText(m_file, keys::AutoScanFlag, kTrue);
    EXPECT_TRUE(AutomaticScanSwitch(m_file));
    writeText(m_file, keys::AutoScanFlag, u"true");
    EXPECT_FALSE(AutomaticScanSwitch(m_file));
    // A null key name removes the whole [SCAN] section, so the next read finds no value at all.
    WritePrivateProfileStringW(u"SCAN", nullptr, nullptr, m_file.c_str());
    EXPECT_TRUE(AutomaticScanSwitch(m_file)); // missing key: the main window's default "TRUE"
}

TEST_F(SettingsTest, LastScanText)
{
    const int today = DayNumber(2026, 12, 21);
    // Nothing has been stored yet, which must read as "none" and not as a very old scan.
    EXPECT_EQ(LastScanText(today), u"없음");
    ASSERT_TRUE(StoreLastScan(today));
    EXPECT_EQ(LastScanText(today), u"오늘");
    EXPECT_EQ(LastScanText(today + 1), u"1일전");
    EXPECT_EQ(LastScanText(today + 30), u"30일전");
    EXPECT_EQ(LastScanText(today - 3), u"오늘"); // a clock set back reads as today
    WriteRegistryValue(HKEY_LOCAL_MACHINE, kProductKey, kValueLastScan, u"junk");
    // Text that is no number counts as day 0, so the distance shown is today's full day number.
    EXPECT_EQ(LastScanText(today), text::fromUtf8(std::to_string(today) + "일전"));
}

TEST_F(SettingsTest, RegistryHelpersStoreEightBitTextReadableAsWideText)
{
    ASSERT_TRUE(
        WriteRegistryValue(HKEY_LOCAL_MACHINE, kProductKey, kValueCaption, u"브레반토릭스"));
    std::u16string caption;
    ASSERT_TRUE(ReadRegistryText(HKEY_LOCAL_MACHINE, kProductKey, kValueCaption, caption));
    EXPECT_EQ(caption, u"브레반토릭스");

    // A value that does not fit the 50-byte buffer is not read.
    WriteRegistryValue(HKEY_LOCAL_MACHINE, kProductKey, kValueCaption,
                       u"a caption of far more than twenty-five characters");
    EXPECT_FALSE(ReadRegistryText(HKEY_LOCAL_MACHINE, kProductKey, kValueCaption, caption));

    // A key that does not open leaves the buffer untouched.
    BYTE buffer[4] = {1, 2, 3, 4};
    EXPECT_FALSE(ReadRegistryValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Missing", u"X", buffer, 4));
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[3], 4);
}

TEST_F(SettingsTest, AKeyThatCannotBeCreatedIsReportedToTheDebugOutput)
{
    const std::string log = m_folder.root() + "/debug.txt";
    setenv("QZ_DEBUG_OUTPUT", log.c_str(), 1);
    debug::reloadSettings();
    // No key can be created under this root, which gives a failure that does not depend on the
    // user's rights.
    EXPECT_FALSE(WriteRegistryValue(HKEY_PERFORMANCE_DATA, u"X", u"Y", u"Z"));
    unsetenv("QZ_DEBUG_OUTPUT");
    debug::reloadSettings();
    // Compares the whole log, so a second message or a missing line end would fail too.
    EXPECT_EQ(test::readFile(log), "Reg Create ERROR!!\n");
}

} // namespace
} // namespace qz::settings
