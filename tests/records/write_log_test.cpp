/*
 * Checks the path of a log entry from its building and date stamp to the row in the database file,
 * and what happens when that path is broken. The fixture fixes the clock and sends debug output to
 * a file, so stamps are predictable and a dropped entry can be counted by its debug line. Tests
 * create the databases first, then write entries and read them back through a separate connection.
 * File snapshots prove that failed writes and repeated starts leave existing files as they were.
 */
#include "records/write_log.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/debug.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "records/statements.h"
#include "tests/records/records_test_util.h"
#include "tests/support/temp_folder.h"

namespace qz::records {
namespace {

using test::FileSnapshot;

// Month, day, hour, minute and second all have one digit, so a stamp without zero padding would be
// noticed.
LocalTime fixedMarch7()
{
    return {2010, 3, 7, 9, 5, 3};
}

// Fixes the log clock and collects the debug lines of one test.
class WriteLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setLocalClock(&fixedMarch7);
        m_debugFile = m_temp.file("debug.txt");
        // The variable has to be set before reloadSettings(), which makes the debug output take up
        // the new path.
        setenv("QZ_DEBUG_OUTPUT", m_debugFile.c_str(), 1);
        debug::reloadSettings();
    }
    void TearDown() override
    {
        // Clock and debug settings are global to the process and would otherwise leak into the
        // next test. The reload comes after unsetenv for the same reason as in SetUp.
        setLocalClock(nullptr);
        unsetenv("QZ_DEBUG_OUTPUT");
        debug::reloadSettings();
    }

    // Counts lines ended by a newline; a trailing piece without one is left out.
    std::vector<std::string> debugLines() const
    {
        std::vector<std::string> lines;
        const std::string content = test::readFile(m_debugFile);
        std::size_t start = 0;
        for (std::size_t end; (end = content.find('\n', start)) != std::string::npos;
             start = end + 1)
            lines.push_back(content.substr(start, end - start));
        return lines;
    }

    // Reads a log back as "type|date|name|contents" texts. The file is opened with the default
    // password, so this does not suit a test that changes the password setting.
    std::vector<std::u16string> entries(int database) const
    {
        std::vector<std::u16string> out;
        CQzLogDatabase db;
        // The marker makes a file that cannot be opened differ from an empty log in the
        // comparison.
        if (!db.open(logFilePath(m_program.file("_LOG"), database), kDefaultDatabasePassword))
            return {u"<cannot open>"};
        std::optional<RecordSet> rows = selectAllLogs(db);
        for (; rows && !rows->atEnd(); rows->moveNext())
            out.push_back(rows->field(u"LOG_TYPE") + u"|" + rows->field(u"LOG_DATE") + u"|" +
                          rows->field(u"LOG_NAME") + u"|" + rows->field(u"LOG_Contents"));
        return out;
    }

    std::string logFolder() const { return m_program.file("_LOG"); }

    test::TempProgramFolder m_program; // private program folder and registry hives
    test::TempFolder m_temp;
    std::string m_debugFile;
};

struct DateCase
{
    LocalTime time;
    const char16_t* text;
};

TEST(LogDateTest, FormatIsFixedWidth)
{
    const DateCase cases[] = {
        {{2010, 3, 7, 9, 5, 3}, u"2010/03/07 09:05:03"},
        {{2009, 12, 31, 23, 59, 59}, u"2009/12/31 23:59:59"},
        {{999, 1, 1, 0, 0, 0}, u"0999/01/01 00:00:00"},
    };
    for (const DateCase& c : cases)
        EXPECT_EQ(formatLogDate(c.time), c.text);
}

TEST(ScanStartLogTest, AreasAndTargetListAsTheScanWritesThem)
{
    const std::u16string hundred(100, u'x');
    struct Case
    {
        bool registry, cookies, files;
        std::u16string list;
        std::u16string contents;
    };
    // A slash follows the registry and cookie areas but not the files area, so cookies alone end
    // in "/". An empty target list drops the second " - " too, whereas a list without areas leaves
    // two blanks between the dashes. A list of 100 characters is kept whole; with 101 it is cut to
    // its first 30 plus five dots.
    const std::vector<Case> cases = {
        {true, true, true, u"/home",
         u"BrevanthorixFree Scan 시작 - 악성 레지/악성 쿠키/악성 파일 - /home"},
        {false, true, false, u"", u"BrevanthorixFree Scan 시작 - 악성 쿠키/"},
        {false, false, false, hundred, u"BrevanthorixFree Scan 시작 -  - " + hundred},
        {false, false, false, hundred + u"y",
         u"BrevanthorixFree Scan 시작 -  - " + std::u16string(30, u'x') + u"....."},
    };
    for (const Case& c : cases) {
        const LogRecord record = scanStartLog(c.registry, c.cookies, c.files, c.list);
        EXPECT_EQ(record.database, kLogScan);
        EXPECT_EQ(record.logType, 0);
        EXPECT_EQ(record.logName, u"QzFreeScan");
        EXPECT_EQ(record.contents, c.contents) << text::toUtf8(c.list);
    }
    // The optional last argument replaces the log name, here for a scan not started from the main
    // program.
    EXPECT_EQ(scanStartLog(false, false, false, u"/", u"QzShellScan").logName, u"QzShellScan");
}

TEST_F(WriteLogTest, EntriesGoToTheChosenFileStampedWithTheClock)
{
    // Three log files and the schedule file make four.
    ASSERT_EQ(CreateLogDatabases(logFolder(), m_program.programFolder()), 4);
    WriteLog(logFolder(), {kLogScan, 0, u"QzFreeMain", u"BrevanthorixFree 실행"});
    WriteLog(logFolder(), {kLogUpdate, 2, u"업데이트", u"수동 업데이트"});
    // The overload without a folder must reach the same _LOG folder, as entries() reads all three
    // logs from there. The quotes show that contents are not spliced into a statement as text.
    WriteLog({kLogUtil, 2, u"시작프로그램 정리", u"'it's' moved"}); // the program folder's _LOG
    EXPECT_EQ(entries(kLogScan), (std::vector<std::u16string>{
                                     u"0|2010/03/07 09:05:03|QzFreeMain|BrevanthorixFree 실행"}));
    EXPECT_EQ(entries(kLogUpdate),
              (std::vector<std::u16string>{u"2|2010/03/07 09:05:03|업데이트|수동 업데이트"}));
    EXPECT_EQ(entries(kLogUtil), (std::vector<std::u16string>{
                                     u"2|2010/03/07 09:05:03|시작프로그램 정리|'it's' moved"}));
    EXPECT_TRUE(debugLines().empty());
}

// A failed write is dropped with one debug line; nothing is created or changed.
TEST_F(WriteLogTest, AFailedWriteIsDroppedQuietly)
{
    const std::string missingFolder = m_temp.file("no-log-folder");
    const std::string damagedFolder = m_temp.file("damaged");
    const std::string otherPasswordFolder = m_temp.file("other-password");
    std::filesystem::create_directory(damagedFolder);
    std::filesystem::create_directory(otherPasswordFolder);
    ASSERT_TRUE(test::writeFile(logFilePath(damagedFolder, kLogScan), "garbage, not a database"));
    test::makeDatabase(logFilePath(otherPasswordFolder, kLogScan), TableKind::Log, u"other");

    struct Case
    {
        std::string folder;
        int database;
    };
    // Covers a missing folder, a damaged file, a wrong password, a file not yet created, and two
    // numbers that belong to no log.
    const Case cases[] = {
        {missingFolder, kLogScan}, {damagedFolder, kLogScan}, {otherPasswordFolder, kLogScan},
        {logFolder(), kLogUpdate}, // its file was never created
        {logFolder(), 3},          {logFolder(), -1}};
    std::size_t expectedLines = 0;
    for (const Case& c : cases) {
        const std::string file = logFilePath(c.folder, c.database);
        const FileSnapshot before = FileSnapshot::of(file);
        EXPECT_NO_THROW(WriteLog(c.folder, {c.database, 0, u"QzFreeScan", u"entry"}));
        // One more line per case: a silent drop and a doubled message both fail here.
        EXPECT_EQ(debugLines().size(), ++expectedLines) << c.folder << " " << c.database;
        if (!file.empty()) {
            // For a file that did not exist, equal snapshots mean that the write has not created
            // it.
            EXPECT_EQ(FileSnapshot::of(file), before) << file;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(missingFolder));
    for (const std::string& line : debugLines())
        EXPECT_NE(line.find("WriteLog"), std::string::npos) << line;
}

TEST_F(WriteLogTest, SecondStartChangesNoFile)
{
    const std::string files[] = {
        logFilePath(logFolder(), kLogScan), logFilePath(logFolder(), kLogUpdate),
        logFilePath(logFolder(), kLogUtil), m_program.file("Schedule.sdl")};
    ASSERT_EQ(CreateLogDatabases(logFolder(), m_program.programFolder()), 4);
    WriteLog(logFolder(), {kLogScan, 0, u"QzFreeMain", u"BrevanthorixFree 실행"});
    std::vector<FileSnapshot> before;
    for (const std::string& file : files) {
        before.push_back(FileSnapshot::of(file));
        ASSERT_TRUE(before.back().exists) << file;
    }
    // The result counts files made in this call, so a second start gives 0. The snapshots include
    // modification times and would reveal even a rewrite with the same bytes.
    EXPECT_EQ(CreateLogDatabases(logFolder(), m_program.programFolder()), 0);
    for (std::size_t i = 0; i < std::size(files); ++i)
        EXPECT_EQ(FileSnapshot::of(files[i]), before[i]) << files[i];
    EXPECT_EQ(entries(kLogScan).size(), 1u);
    // The schedule file holds the schedule table.
    CQzLogDatabase schedule;
    ASSERT_TRUE(schedule.open(files[3], kDefaultDatabasePassword));
    // Accepting a schedule row shows that the file was made with the schedule table and not the
    // log table.
    EXPECT_TRUE(insertScheduleRow(schedule, {u"n", 0, 0, u"2010/03/07", u"09:05:00", u"", u"[x]"}));
    EXPECT_TRUE(debugLines().empty());
}

TEST_F(WriteLogTest, MissingLogFolderIsNotCreated)
{
    // remove() deletes a folder only when it is empty, which holds because no database has been
    // created yet.
    std::filesystem::remove(logFolder());
    EXPECT_EQ(CreateLogDatabases(logFolder(), m_program.programFolder()), 1); // Schedule.sdl
    EXPECT_FALSE(std::filesystem::exists(logFolder()));
    EXPECT_TRUE(std::filesystem::exists(m_program.file("Schedule.sdl")));
    EXPECT_EQ(debugLines().size(), 3u); // one line per log file that could not be made
}

TEST_F(WriteLogTest, PasswordSettingComesFromTheMachineHive)
{
    EXPECT_EQ(databasePassword(), kDefaultDatabasePassword);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Calderwyn\\BrevanthorixFree", 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        GTEST_SKIP() << "the registry store is not available";
    // Non-ASCII letters, a blank and a quote check that the password passes unchanged from the
    // registry to the database.
    const std::u16string value = u"새 암호 it's";
    ASSERT_EQ(RegSetValueExW(key, u"DatabasePassword", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
    EXPECT_EQ(databasePassword(), value);

    // Files made and written under the setting need it to open.
    ASSERT_EQ(CreateLogDatabases(logFolder(), m_program.programFolder()), 4);
    WriteLog(logFolder(), {kLogScan, 1, u"n", u"c"});
    CQzLogDatabase db;
    // The default password must now fail, while open() without a password takes the setting, as
    // WriteLog did for its entry.
    EXPECT_FALSE(db.open(logFilePath(logFolder(), kLogScan), kDefaultDatabasePassword));
    CQzLogDatabase fromSetting;
    ASSERT_TRUE(fromSetting.open(logFilePath(logFolder(), kLogScan)));
    EXPECT_EQ(selectAllLogs(fromSetting)->rowCount(), 1u);

    // An empty value means the default again.
    const char16_t empty[] = u"";
    // The data is just the terminating zero: the value exists but holds an empty text.
    ASSERT_EQ(RegSetValueExW(key, u"DatabasePassword", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(empty), sizeof empty),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(databasePassword(), kDefaultDatabasePassword);
}

} // namespace
} // namespace qz::records
