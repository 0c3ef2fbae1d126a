// The log viewer's model: show all, search by days, delete, the export text and its append.

#include "records/log_view_model.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "records/statements.h"
#include "records/write_log.h"
#include "tests/records/records_test_util.h"

namespace qz::records {
namespace {

namespace fs = std::filesystem;

// Gives a test a private temporary folder with three log files and a model reading from it. The
// scan log gets four rows, the update log one, and the utility log stays empty so that an empty
// list can be told from a failed one.
class LogViewModelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The files must exist before add() runs, because add() opens a log and does not create
        // it.
        for (int log : {kLogScan, kLogUpdate, kLogUtil})
            test::makeDatabase(logFilePath(m_temp.path(), log), TableKind::Log);
        // The two rows of 31 January sit on the first and last second of that day, with one
        // neighbour on either side, so an off-by-one in a day search shows. The oldest row goes in
        // last: sorting by insertion, forwards or backwards, gives a different order than sorting
        // by date.
        add(kLogScan, 0, u"2010/01/31 00:00:00", u"검사", u"first");
        add(kLogScan, 1, u"2010/01/31 23:59:59", u"검사", u"last of the day");
        add(kLogScan, 2, u"2010/02/01 00:00:00", u"치료", u"next day");
        add(kLogScan, 0, u"2010/01/30 12:00:00", u"검사", u"day before");
        add(kLogUpdate, 0, u"2011/05/05 05:05:05", u"업데이트", u"update's");
    }
    // A failed ASSERT in here ends just this helper and marks the test failed; the caller still
    // goes on.
    void add(int log, int type, std::u16string_view date, std::u16string_view name,
             std::u16string_view contents)
    {
        CQzLogDatabase db;
        ASSERT_TRUE(db.open(logFilePath(m_temp.path(), log)));
        ASSERT_TRUE(insertLogRow(db, type, date, name, contents));
        db.close();
    }
    std::vector<std::u16string> contents(const LogViewModel& model) const
    {
        std::vector<std::u16string> out;
        for (const LogViewRow& row : model.rows())
            out.push_back(row.contents);
        return out;
    }

    test::TempFolder m_temp;
    // Declared after m_temp, since its initialiser needs the folder's path.
    LogViewModel m_model{m_temp.path()};
};

using Texts = std::vector<std::u16string>;

TEST_F(LogViewModelTest, ShowsAllRowsNewestFirstWithTheirLevelWords)
{
    ASSERT_TRUE(m_model.showAll()) << m_model.lastError().message;
    EXPECT_EQ(contents(m_model), (Texts{u"next day", u"last of the day", u"first", u"day before"}));
    const auto& rows = m_model.rows();
    EXPECT_EQ(rows[0].level, u"정보"); // 2
    EXPECT_EQ(rows[1].level, u"에러"); // 1
    EXPECT_EQ(rows[2].level, u"일반"); // 0
    EXPECT_EQ(rows[0].date, u"2010/02/01 00:00:00");
    EXPECT_EQ(rows[0].name, u"치료");
    // No new showAll() follows: select() itself has to reload the list from the newly chosen log.
    m_model.select(kLogUpdate);
    EXPECT_EQ(m_model.selected(), kLogUpdate);
    EXPECT_EQ(contents(m_model), Texts{u"update's"});
    m_model.select(kLogUtil);
    EXPECT_TRUE(m_model.rows().empty());
    m_model.select(3); // ignored
    EXPECT_EQ(m_model.selected(), kLogUtil);
}

TEST_F(LogViewModelTest, SearchesFromTheFirstThroughTheLastDay)
{
    struct Case
    {
        // Both days count in full. Searching 31 January to 31 January must find 00:00:00 as well
        // as 23:59:59, yet neither the row of 30 January noon nor that of 1 February midnight.
        CalendarDay first, last;
        Texts shown;
    } const cases[] = {
        {{2010, 1, 31}, {2010, 1, 31}, {u"last of the day", u"first"}},
        {{2010, 1, 30}, {2010, 2, 1}, {u"next day", u"last of the day", u"first", u"day before"}},
        {{2010, 2, 1}, {2010, 1, 31}, {}}, // start after end
        {{2009, 1, 1}, {2009, 12, 31}, {}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(m_model.search(c.first, c.last));
        EXPECT_EQ(contents(m_model), c.shown) << c.first.day << " " << c.last.day;
    }
}

TEST_F(LogViewModelTest, DeletesEveryRowWithTheDateAndContentsOfTheSelected)
{
    add(kLogScan, 0, u"2010/01/31 00:00:00", u"other name", u"first"); // same date and contents
    ASSERT_TRUE(m_model.showAll());
    ASSERT_EQ(m_model.rows().size(), 5u);
    // Select "next day" (0) and one "first" (3); a quote in a text is only data.
    std::size_t first = 0;
    // Newest first, the list is "next day", "last of the day", two rows "first" and "day before".
    // The loop keeps the last match, so first becomes 3.
    for (std::size_t i = 0; i < m_model.rows().size(); ++i)
        if (m_model.rows()[i].contents == u"first")
            first = i;
    // Index 99 lies past the five rows and must be passed over without making the call fail.
    ASSERT_TRUE(m_model.deleteRows({0, first, 99}));
    // Two of five rows leave the list, so the twin of "first" is still shown. In the file it is
    // already gone, as the delete goes by date and contents; the reload therefore brings two rows,
    // not three.
    EXPECT_EQ(m_model.rows().size(), 3u); // only the selected list rows went
    ASSERT_TRUE(m_model.showAll());
    EXPECT_EQ(contents(m_model), (Texts{u"last of the day", u"day before"}));
}

TEST_F(LogViewModelTest, ALogThatCannotBeOpenedListsNothingAndSaysWhy)
{
    LogViewModel wrong(m_temp.path(), u"not the password");
    EXPECT_FALSE(wrong.showAll());
    EXPECT_EQ(wrong.lastError().code, DatabaseError::WrongPassword);
    EXPECT_TRUE(wrong.rows().empty());
    EXPECT_FALSE(wrong.deleteRows({0}));

    ASSERT_TRUE(test::writeFile(logFilePath(m_temp.path(), kLogUtil), "garbage, no database"));
    const test::FileSnapshot before = test::FileSnapshot::of(logFilePath(m_temp.path(), kLogUtil));
    // The outcome of select() shows in the empty list and lastError(). The snapshot then proves
    // that the attempt to open a damaged file did not rewrite it.
    m_model.select(kLogUtil);
    EXPECT_TRUE(m_model.rows().empty());
    EXPECT_EQ(m_model.lastError().code, DatabaseError::Damaged);
    EXPECT_EQ(test::FileSnapshot::of(logFilePath(m_temp.path(), kLogUtil)), before);

    LogViewModel missing(m_temp.file("nowhere"));
    EXPECT_FALSE(missing.showAll());
    EXPECT_EQ(missing.lastError().code, DatabaseError::Missing);
}

TEST_F(LogViewModelTest, TheExportTextHasItsRulesCaptionsAndSeparators)
{
    const std::vector<LogViewRow> rows = {{u"일반", u"2010/01/31 00:00:00", u"검사", u"a"},
                                          {u"에러", u"2010/02/01 00:00:00", u"치료", u"b c"}};
    const std::u16string rule(106, u'=');
    // The first rule runs straight into the captions without a line break, while the second has a
    // line of its own. In the rows, one tab follows level and date but two follow the name.
    EXPECT_EQ(LogExportText(rows), rule + u"수  준\t날  짜\t\t\t기능 이름\t\t내  용\t\t\t\t\t\n" +
                                       rule + u"\n" + u"일반\t2010/01/31 00:00:00\t검사\t\ta\n" +
                                       u"에러\t2010/02/01 00:00:00\t치료\t\tb c\n");
}

TEST_F(LogViewModelTest, ExportsAppendOneAfterTheOtherAndAFailureWritesNothing)
{
    ASSERT_TRUE(m_model.showAll());
    const std::string path = m_temp.file("export.txt");
    const std::string once = text::toAnsi(LogExportText(m_model.rows()));
    ASSERT_TRUE(AppendLogExport(path, m_model.rows()));
    ASSERT_TRUE(AppendLogExport(path, m_model.rows()));
    // Both the rules and the captions are repeated with the second export, so the file is exactly
    // the same ANSI text twice.
    EXPECT_EQ(test::readFile(path), once + once);

    std::string error;
    EXPECT_FALSE(AppendLogExport(m_temp.file("no/such/folder.txt"), m_model.rows(), &error));
    EXPECT_NE(error.find("no/such/folder.txt"), std::string::npos) << error;
    EXPECT_FALSE(AppendLogExport(m_temp.path(), m_model.rows(), &error)); // a folder
    // A full disk: /dev/full takes nothing, and is not a regular file either way.
    EXPECT_FALSE(AppendLogExport("/dev/full", m_model.rows(), &error));
}

} // namespace
} // namespace qz::records
