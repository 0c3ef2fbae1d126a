// QzLog driven as a user drives it: the built program, its output and its exit codes.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "records/log_database.h"
#include "records/statements.h"
#include "tests/records/records_test_util.h"
#include "tests/records/run_program.h"
#include "tests/support/temp_folder.h"

namespace qz::records {
namespace {

using test::FileSnapshot;
using test::ProgramResult;

// Each test builds its files in a temporary folder, runs the built QzLog through this function,
// and compares exit code, standard output and standard error. The list tests fill their log
// through the database library, so they do not depend on the tool's own add command; the round
// trip test covers create, add and list together. Failures are told apart by exit code: 2 for bad
// arguments, 3 for a missing file, 4 for a wrong password, 5 for a file that is no database, 1
// when create finds the file already there.
ProgramResult qzLog(const std::vector<std::string>& arguments)
{
    return test::runProgram(paths::join(test::builtProgramFolder(), "QzLog"), arguments);
}

class QzLogTest : public ::testing::Test
{
protected:
    // A log file with entries of several days and levels, written directly.
    std::string makeLog()
    {
        const std::string file = m_temp.file("LogScan.Qzf");
        test::makeDatabase(file, TableKind::Log);
        CQzLogDatabase db;
        // This helper returns a string, and gtest's ASSERT_ macros work only in functions
        // returning void, so its checks are EXPECT_ and a failure here does not stop the calling
        // test.
        EXPECT_TRUE(db.open(file, kDefaultDatabasePassword));
        struct Row
        {
            int type;
            const char16_t* date;
            const char16_t* name;
            const char16_t* contents;
        };
        // The rows are not in date order, so a listing in insertion order fails. Two of them sit
        // on the first and last second of 2010/01/31, and the other two lie one second outside
        // that day, so a range boundary that is off by one second shows up.
        const Row rows[] = {
            {0, u"2010/01/31 00:00:00", u"QzFreeMain", u"BrevanthorixFree 실행"},
            {1, u"2010/02/01 00:00:00", u"QzFreeScan", u"next day"},
            {2, u"2010/01/31 23:59:59", u"업데이트", u"it's \"quoted\""},
            {7, u"2010/01/30 23:59:59", u"QzFreeScan", u"tab\there\nline"},
        };
        for (const Row& row : rows)
            EXPECT_TRUE(insertLogRow(db, row.type, row.date, row.name, row.contents));
        return file;
    }

    // gtest builds a new fixture for each test, so the tests can reuse a name such as LogScan.Qzf
    // without meeting each other's files.
    test::TempFolder m_temp;
};

TEST_F(QzLogTest, ListsNewestFirstWithLevelWords)
{
    const std::string file = makeLog();
    const ProgramResult all = qzLog({"list", file});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    // Types 0, 1 and 2 print as 일반, 에러 and 정보, and the unlisted type 7 prints as 정보 too. A tab or
    // newline inside the contents comes out as a backslash and a letter, which keeps an entry on
    // one line with four tab-separated columns.
    EXPECT_EQ(all.out, "에러\t2010/02/01 00:00:00\tQzFreeScan\tnext day\n"
                       "정보\t2010/01/31 23:59:59\t업데이트\tit's \"quoted\"\n"
                       "일반\t2010/01/31 00:00:00\tQzFreeMain\tBrevanthorixFree 실행\n"
                       "정보\t2010/01/30 23:59:59\tQzFreeScan\ttab\\there\\nline\n");
    EXPECT_EQ(all.err, "");
}

// The options go after "list" and the file name; the dates are the expected entries, newest first.
struct RangeCase
{
    std::vector<std::string> options;
    std::vector<std::string> dates;
};

TEST_F(QzLogTest, RangeTakesWholeDays)
{
    const std::string file = makeLog();
    // A --to day includes its 23:59:59 entry, and a range without --to is open at the end. A range
    // whose start lies after its end is no error: it exits with 0 and lists nothing.
    const RangeCase cases[] = {
        {{"--from", "2010/01/31", "--to", "2010/01/31"},
         {"2010/01/31 23:59:59", "2010/01/31 00:00:00"}},
        {{"--from=2010/01/31"},
         {"2010/02/01 00:00:00", "2010/01/31 23:59:59", "2010/01/31 00:00:00"}},
        {{"--to", "2010/01/30"}, {"2010/01/30 23:59:59"}},
        {{"--from", "2010/02/01", "--to", "2010/01/31"}, {}},
    };
    for (const RangeCase& c : cases) {
        std::vector<std::string> arguments = {"list", file};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const ProgramResult run = qzLog(arguments);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        std::vector<std::string> dates;
        std::size_t start = 0;
        // Cuts the output at each newline and takes the 19 characters after the first tab, the
        // length of "2010/01/31 23:59:59". Empty output leaves the vector empty, which is what the
        // reversed range expects.
        for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos;
             start = end + 1) {
            const std::string line = run.out.substr(start, end - start);
            const std::size_t tab = line.find('\t');
            dates.push_back(line.substr(tab + 1, 19));
        }
        EXPECT_EQ(dates, c.dates) << c.options[0];
    }
}

TEST_F(QzLogTest, CreateAddAndListRoundTrip)
{
    const std::string file = m_temp.file("LogUtil.Qzf");
    ASSERT_EQ(qzLog({"create", file}).exitCode, 0);
    const ProgramResult add = qzLog({"add", file, "2", "시작프로그램 정리", "O'Neil's --file"});
    ASSERT_EQ(add.exitCode, 0) << add.err;
    // The "--" ends the options, so "--not-an-option" is stored as contents instead of being
    // refused as an unknown option.
    ASSERT_EQ(qzLog({"add", file, "--", "0", "n", "--not-an-option"}).exitCode, 0);
    const ProgramResult list = qzLog({"list", file});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    // add stamps the entries with the current time, so only the shape of the date can be checked.
    // The entry added second has to come first, even when both fall within the same second.
    const std::regex expected(
        "(일반\t\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}\tn\t--not-an-option\n"
        "정보\t\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}\t시작프로그램 정리\tO'Neil's "
        "--file\n)");
    EXPECT_TRUE(std::regex_match(list.out, expected)) << list.out;
    // A schedule file from the same tool takes the schedule columns.
    const std::string schedule = m_temp.file("Schedule.sdl");
    ASSERT_EQ(qzLog({"create", schedule, "schedule"}).exitCode, 0);
    // Opening with the default password also shows which password create uses when none is given.
    CQzLogDatabase db;
    ASSERT_TRUE(db.open(schedule, kDefaultDatabasePassword));
    EXPECT_TRUE(insertScheduleRow(db, {u"n", 0, 0, u"d", u"t", u"", u"[a]"}));
}

TEST_F(QzLogTest, PasswordOptionSelectsTheFilesPassword)
{
    const std::string file = m_temp.file("LogScan.Qzf");
    // The option is given in both spellings, with the value as the next argument and after an
    // equals sign; both must yield the same password, or the add that follows fails.
    ASSERT_EQ(qzLog({"create", file, "log", "--password", "다른 암호"}).exitCode, 0);
    EXPECT_EQ(qzLog({"add", file, "0", "n", "c", "--password=다른 암호"}).exitCode, 0);
    const ProgramResult withDefault = qzLog({"list", file});
    EXPECT_EQ(withDefault.exitCode, 4);
    EXPECT_NE(withDefault.err.find("password"), std::string::npos) << withDefault.err;
    const ProgramResult withOption = qzLog({"list", file, "--password", "다른 암호"});
    EXPECT_EQ(withOption.exitCode, 0) << withOption.err;
    EXPECT_NE(withOption.out.find("\tn\tc\n"), std::string::npos);
}

// One failing command line, with its exit code and a piece of text that standard error must
// contain.
struct ErrorCase
{
    std::vector<std::string> arguments; // "@log", "@missing", "@garbage" stand for files
    int exitCode;
    const char* message;
};

TEST_F(QzLogTest, ErrorsAreClearAndLeaveFilesAlone)
{
    const std::string log = makeLog();
    const std::string missing = m_temp.file("missing.Qzf");
    const std::string garbage = m_temp.file("garbage.Qzf");
    // The file exists but holds no database, which separates exit code 5 from the 3 of a missing
    // file.
    ASSERT_TRUE(test::writeFile(garbage, std::string(5000, 'G')));
    // 2010/02/30 has the right shape but is no real day, while 2010-01-01 has the wrong
    // separators; both are refused as bad arguments.
    const ErrorCase cases[] = {
        {{}, 2, "usage:"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"list"}, 2, "list takes one file"},
        {{"list", "@log", "--from", "2010/02/30"}, 2, "--from"},
        {{"list", "@log", "--to", "2010-01-01"}, 2, "--to"},
        {{"list", "@log", "--from"}, 2, "needs a value"},
        {{"list", "@log", "--colour", "x"}, 2, "unknown option"},
        {{"add", "@log", "x1", "n", "c"}, 2, "whole number"},
        {{"add", "@log", "0", "n"}, 2, "add takes"},
        {{"create", "@log", "table"}, 2, "log or schedule"},
        {{"list", "@missing"}, 3, "missing.Qzf"},
        {{"add", "@missing", "0", "n", "c"}, 3, "missing.Qzf"},
        {{"list", "@log", "--password", "wrong"}, 4, "password"},
        {{"add", "@log", "0", "n", "c", "--password", "wrong"}, 4, "password"},
        {{"list", "@garbage"}, 5, "garbage.Qzf"},
        {{"add", "@garbage", "0", "n", "c"}, 5, "garbage.Qzf"},
        {{"create", "@log"}, 1, "already exists"},
        {{"create", "@garbage", "schedule"}, 1, "already exists"},
    };
    for (const ErrorCase& c : cases) {
        // The snapshots are taken anew for each case, so a changed file is blamed on the command
        // that changed it.
        const FileSnapshot logBefore = FileSnapshot::of(log);
        const FileSnapshot garbageBefore = FileSnapshot::of(garbage);
        std::vector<std::string> arguments;
        for (const std::string& argument : c.arguments)
            arguments.push_back(argument == "@log"       ? log
                                : argument == "@missing" ? missing
                                : argument == "@garbage" ? garbage
                                                         : argument);
        const ProgramResult run = qzLog(arguments);
        const std::string what = c.arguments.empty() ? "(none)" : c.arguments[0];
        EXPECT_EQ(run.exitCode, c.exitCode) << what << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << what << ": " << run.err;
        EXPECT_EQ(run.out, "") << what;
        EXPECT_EQ(FileSnapshot::of(log), logBefore) << what;
        EXPECT_EQ(FileSnapshot::of(garbage), garbageBefore) << what;
        // Opening a database can create the file as a side effect; list and add on a missing path
        // must not leave one behind.
        EXPECT_FALSE(std::filesystem::exists(missing)) << what;
    }
}

TEST(QzLogHelpTest, HelpGoesToStandardOutput)
{
    const ProgramResult run = qzLog({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the output begins with this text.
    EXPECT_EQ(run.out.rfind("usage: QzLog list", 0), 0u) << run.out;
}

} // namespace
} // namespace qz::records
