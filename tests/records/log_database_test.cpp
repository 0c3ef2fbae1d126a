/*
 * Runs CQzLogDatabase and the statement helpers against real files, and judges the results both
 * through the class and from outside. The usual path is makeDatabase to lay out a file, open with
 * the password, insert through a helper, then walk a RecordSet from its first row until atEnd.
 * SQLite is also used directly, to see the stored layout or to prepare a file that must be
 * refused. Where a call must leave a file alone, a FileSnapshot taken before it is compared with
 * one taken after. Queries return an optional that is empty when the statement failed.
 */
#include "records/log_database.h"

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/text.h"
#include "records/statements.h"
#include "tests/records/records_test_util.h"
#include "tests/support/temp_folder.h"

namespace qz::records {
namespace {

using test::FileSnapshot;
using test::makeDatabase;

// The columns and indexes of a file, read with SQLite itself.
std::vector<std::string> columnsOf(const std::string& path, const char* table)
{
    sqlite3* db = nullptr;
    std::vector<std::string> columns;
    // Read-only and without the create flag, so a look at a missing path fails instead of making a
    // file. A failed open or prepare leaves the list empty, which then differs from the expected
    // columns.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        const std::string sql =
            std::string("SELECT name, type FROM pragma_table_info('") + table + "')";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW)
                columns.push_back(
                    std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + " " +
                    reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
        }
        // st is still null if the prepare failed, which SQLite accepts here. A live statement has
        // to be finalized before the close below, because sqlite3_close refuses a connection that
        // still has one.
        sqlite3_finalize(st);
    }
    // SQLite usually hands out a handle even when the open fails, so the close runs on both paths.
    sqlite3_close(db);
    return columns;
}

// Writes an index of QzFree as "CodeIndex(LOG_TYPE)", with " unique" added for a unique one.
// Nothing separates the entries, so a second index or column lengthens the string and breaks the
// comparison. An empty string means no index, or a file that could not be read.
std::string indexOf(const std::string& path)
{
    sqlite3* db = nullptr;
    std::string result;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(
                db,
                "SELECT il.name, ii.name, il.\"unique\" FROM pragma_index_list('QzFree') il, "
                "pragma_index_info(il.name) ii",
                -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW)
                result += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) +
                          "(" + reinterpret_cast<const char*>(sqlite3_column_text(st, 1)) + ")" +
                          (sqlite3_column_int(st, 2) ? " unique" : "");
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return result;
}

// Runs SQL without going through CQzLogDatabase, to put a file into a state that the class has to
// refuse. The create flag lets it start a file that does not exist yet. The && chain skips the
// statement if the open fails, and the close follows either way.
bool rawExec(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              nullptr) == SQLITE_OK &&
              sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// GoogleTest builds a new fixture object for each test, so each test has its own m_temp and can
// reuse the default file name. Databases declared in a test body are destroyed before the folder
// object.
class LogDatabaseTest : public ::testing::Test
{
protected:
    std::string path(const char* name = "LogScan.Qzf") const { return m_temp.file(name); }

    CQzLogDatabase openLog(const std::string& file)
    {
        CQzLogDatabase db;
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
        // compile in a function that returns one. After a failed open the caller gets the object
        // anyway, and its next statement fails.
        EXPECT_TRUE(db.open(file, kDefaultDatabasePassword)) << db.lastError().message;
        return db;
    }

    test::TempFolder m_temp;
};

struct LayoutCase
{
    TableKind kind;
    std::vector<std::string> columns;
    // In the form that indexOf returns; empty for a kind without an index.
    std::string index;
};

TEST_F(LogDatabaseTest, CreateLaysOutTheTableOfEachKind)
{
    const LayoutCase cases[] = {
        {TableKind::Log,
         {"LOG_TYPE INTEGER", "LOG_DATE TEXT", "LOG_NAME TEXT", "LOG_Contents TEXT"},
         "CodeIndex(LOG_TYPE)"},
        {TableKind::Schedule,
         {"SCHEDULE_NAME TEXT", "FORM_TYPE INTEGER", "PERIOD_TYPE INTEGER", "SCHEDULE_DATE TEXT",
          "SCHEDULE_TIME TEXT", "OBJECT_DATA TEXT", "APPLY_TIME TEXT"},
         "CodeIndex(SCHEDULE_NAME)"},
        {TableKind::Games,
         {"GAME_NAME TEXT", "GAME_PRONAME TEXT", "GAME_GENRE TEXT", "GAME_COMPANY TEXT"},
         ""},
    };
    int number = 0;
    for (const LayoutCase& c : cases) {
        const std::string file = m_temp.file("layout" + std::to_string(number++));
        makeDatabase(file, c.kind);
        EXPECT_EQ(columnsOf(file, "QzFree"), c.columns);
        EXPECT_EQ(indexOf(file), c.index);
        // One file: no journal left beside it, nor the temporary it was built under.
        EXPECT_FALSE(FileSnapshot::of(file + "-journal").exists);
        EXPECT_FALSE(FileSnapshot::of(file + "-wal").exists);
    }
    // Counts the entries instead of checking names, so a leftover under any name pushes the total
    // above 3.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_temp.path()),
                            std::filesystem::directory_iterator()),
              3);
}

TEST_F(LogDatabaseTest, FileHoldsOnlyASaltedHashOfThePassword)
{
    makeDatabase(path("a"), TableKind::Log);
    makeDatabase(path("b"), TableKind::Log);
    const std::string bytes = test::readFile(path("a"));
    const std::u16string wide(kDefaultDatabasePassword);
    // The same text as two-byte units in memory order. A search for the narrow spelling alone
    // would miss a password stored as UTF-16, where zero bytes stand between the letters.
    const std::string utf16(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
    EXPECT_EQ(bytes.find("Viruzizav7Wyn2"), std::string::npos);
    EXPECT_EQ(bytes.find(utf16), std::string::npos);
    // Random salts: the same password gives different files.
    EXPECT_NE(bytes, test::readFile(path("b")));
}

TEST_F(LogDatabaseTest, CreateNeverTouchesAnExistingFile)
{
    // Nothing, plain text and the start of a SQLite header. Even the empty file must count as
    // existing, although SQLite itself would take it for a new database.
    const std::string existing[] = {"", "not a database at all", "SQLite format 3"};
    int number = 0;
    for (const std::string& content : existing) {
        const std::string file = m_temp.file("existing" + std::to_string(number++));
        ASSERT_TRUE(test::writeFile(file, content));
        const FileSnapshot before = FileSnapshot::of(file);
        CQzLogDatabase db;
        EXPECT_FALSE(
            db.create(file, kAdminUser, kDefaultDatabasePassword, kTableName, TableKind::Log));
        EXPECT_EQ(db.lastError().code, DatabaseError::Exists);
        EXPECT_EQ(FileSnapshot::of(file), before);
    }
    // A valid file of ours is not re-created either.
    makeDatabase(path(), TableKind::Log);
    const FileSnapshot before = FileSnapshot::of(path());
    CQzLogDatabase db;
    // Another password and another kind, so a file that was written again could not come out
    // unchanged.
    EXPECT_FALSE(db.create(path(), kAdminUser, u"other", kTableName, TableKind::Schedule));
    EXPECT_EQ(FileSnapshot::of(path()), before);
}

TEST_F(LogDatabaseTest, CreateInAMissingFolderFailsWithoutMakingIt)
{
    const std::string file = m_temp.file("no-such-folder/LogScan.Qzf");
    CQzLogDatabase db;
    EXPECT_FALSE(db.create(file, kAdminUser, kDefaultDatabasePassword, kTableName, TableKind::Log));
    EXPECT_EQ(db.lastError().code, DatabaseError::Missing);
    EXPECT_FALSE(FileSnapshot::of(m_temp.file("no-such-folder")).exists);
}

TEST_F(LogDatabaseTest, OpenChecksThePassword)
{
    makeDatabase(path(), TableKind::Log, u"secret 비밀");
    const FileSnapshot before = FileSnapshot::of(path());
    // Near misses: empty, a prefix, a trailing space, another letter case and the default
    // password. None may be trimmed or folded into a match.
    const std::u16string wrong[] = {u"", u"secret", u"secret 비밀 ", u"Secret 비밀",
                                    std::u16string(kDefaultDatabasePassword)};
    for (const std::u16string& password : wrong) {
        CQzLogDatabase db;
        EXPECT_FALSE(db.open(path(), password)) << text::toUtf8(password);
        EXPECT_EQ(db.lastError().code, DatabaseError::WrongPassword);
        EXPECT_NE(db.lastError().message.find("password"), std::string::npos);
        EXPECT_FALSE(db.isOpen());
        // A failed open leaves no usable connection, so even a valid statement is refused and the
        // file stays as it was.
        EXPECT_FALSE(db.execute("DELETE FROM QzFree"));
    }
    EXPECT_EQ(FileSnapshot::of(path()), before);
    // The password can also come from the constructor, and open without one then uses it.
    CQzLogDatabase db(u"secret 비밀");
    EXPECT_TRUE(db.open(path())) << db.lastError().message;
}

struct DamageCase
{
    const char* name;
    DatabaseError expected;
};

// Damaged and foreign files fail to open with a clear error and stay exactly as they were.
TEST_F(LogDatabaseTest, DamagedOrForeignFilesFailToOpenAndStayUntouched)
{
    // A real file with a few pages, to cut.
    makeDatabase(path("good"), TableKind::Log);
    {
        // The inner scope ends the handle on the file before its bytes are read below.
        CQzLogDatabase db = openLog(path("good"));
        const std::u16string big(3000, u'x');
        // Twenty memos of 3000 characters need at least 60000 bytes, which spreads the table over
        // many 4096-byte pages.
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(insertLogRow(db, 0, u"2010/01/01 00:00:00", u"name", big));
    }
    const std::string good = test::readFile(path("good"));
    ASSERT_GT(good.size(), 8192u);
    std::string garbage(8192, '\0');
    // A repeatable pattern, 0, 138, 25 and so on, that does not begin with the SQLite signature.
    for (std::size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<char>((i * 7919) % 251);
    std::string flipped = good;
    // Inverts bytes 4096 to 8191 and leaves the first 4096 alone, so the SQLite header is still
    // intact and the damage has to be found behind it.
    for (std::size_t i = 4096; i < 8192; ++i)
        flipped[i] = static_cast<char>(~flipped[i]);
    // A broken data page far from the pages an open reads first.
    std::string badPage = good;
    // Start of the last page but one: for 81920 bytes, 81920 / 4096 is 20 and (20 - 2) * 4096
    // gives 73728. The bad-page case expects open itself to fail, so open has to look further than
    // the first pages.
    const std::size_t pageStart = (good.size() / 4096 - 2) * 4096;
    badPage.replace(pageStart, 4096, std::string(4096, '\xff'));

    ASSERT_TRUE(test::writeFile(path("garbage"), garbage));
    ASSERT_TRUE(test::writeFile(path("truncated"), good.substr(0, good.size() / 2)));
    // Cut inside the 100-byte header that a SQLite database starts with.
    ASSERT_TRUE(test::writeFile(path("header-only"), good.substr(0, 60)));
    ASSERT_TRUE(test::writeFile(path("empty"), ""));
    ASSERT_TRUE(test::writeFile(path("flipped"), flipped));
    ASSERT_TRUE(test::writeFile(path("bad-page"), badPage));
    // A sound SQLite file with the expected table name, but with one column and no QzMeta table.
    // The table name alone must not be enough.
    ASSERT_TRUE(rawExec(path("foreign"), "CREATE TABLE QzFree (LOG_TYPE INTEGER)"));
    makeDatabase(path("newer"), TableKind::Log);
    // The data stays intact and only the stated version changes, so the answer must be
    // NewerVersion and not Damaged.
    ASSERT_TRUE(
        rawExec(path("newer"), "UPDATE QzMeta SET value = 2 WHERE name = 'schema_version'"));
    makeDatabase(path("no-hash"), TableKind::Log);
    ASSERT_TRUE(rawExec(path("no-hash"), "DELETE FROM QzMeta WHERE name = 'password_hash'"));
    makeDatabase(path("huge-count"), TableKind::Log);
    // This count fits an unsigned 32-bit number but not a signed one. It is read from the file, so
    // open has to reject it even though the stored hash was not altered.
    ASSERT_TRUE(rawExec(path("huge-count"),
                        "UPDATE QzMeta SET value = 4000000000 WHERE name = 'password_iterations'"));
    std::filesystem::create_directory(path("folder"));

    const DamageCase cases[] = {
        {"garbage", DatabaseError::Damaged},     {"truncated", DatabaseError::Damaged},
        {"header-only", DatabaseError::Damaged}, {"empty", DatabaseError::Damaged},
        {"flipped", DatabaseError::Damaged},     {"foreign", DatabaseError::Damaged},
        {"newer", DatabaseError::NewerVersion},  {"no-hash", DatabaseError::Damaged},
        {"huge-count", DatabaseError::Damaged},  {"folder", DatabaseError::Damaged},
        {"bad-page", DatabaseError::Damaged},
    };
    for (const DamageCase& c : cases) {
        const FileSnapshot before = FileSnapshot::of(path(c.name));
        CQzLogDatabase db;
        EXPECT_FALSE(db.open(path(c.name), kDefaultDatabasePassword)) << c.name;
        EXPECT_EQ(db.lastError().code, c.expected) << c.name << ": " << db.lastError().message;
        EXPECT_NE(db.lastError().message.find(path(c.name)), std::string::npos) << c.name;
        EXPECT_FALSE(db.isOpen());
        // create must refuse the path too, since a bad file still exists. The comparison below
        // comes after both calls and so covers the pair.
        EXPECT_FALSE(db.create(path(c.name), kAdminUser, kDefaultDatabasePassword, kTableName,
                               TableKind::Log));
        EXPECT_EQ(FileSnapshot::of(path(c.name)), before) << c.name;
        EXPECT_FALSE(FileSnapshot::of(path(c.name) + "-journal").exists) << c.name;
    }
}

TEST_F(LogDatabaseTest, OpenOfAMissingFileDoesNotCreateIt)
{
    CQzLogDatabase db;
    EXPECT_FALSE(db.open(path(), kDefaultDatabasePassword));
    EXPECT_EQ(db.lastError().code, DatabaseError::Missing);
    EXPECT_FALSE(FileSnapshot::of(path()).exists);
}

// Quotes and statement-like text are values, stored and read back unchanged.
TEST_F(LogDatabaseTest, QuotesInValuesAreStoredUnchanged)
{
    makeDatabase(path(), TableKind::Log);
    CQzLogDatabase db = openLog(path());
    // The third name would end the statement and drop the table if values were pasted into the
    // SQL. The last one holds ? and :name, which look like parameters.
    const std::u16string names[] = {u"O'Brien's scan", u"'", u"x'); DROP TABLE QzFree; --",
                                    u"\"double\" and 'single' 검사", u"back\\slash ? :name"};
    for (const std::u16string& name : names)
        ASSERT_TRUE(insertLogRow(db, 0, u"2010/03/07 09:05:03", name, name + u" it's"))
            << db.lastError().message;
    // The rows were only added, one after another, so rowid order is insert order and they can be
    // matched with names one by one.
    std::optional<RecordSet> rows = db.query("SELECT * FROM QzFree ORDER BY rowid");
    ASSERT_TRUE(rows);
    for (const std::u16string& name : names) {
        ASSERT_FALSE(rows->atEnd());
        EXPECT_EQ(rows->field(u"LOG_NAME"), name);
        EXPECT_EQ(rows->field(u"LOG_Contents"), name + u" it's");
        rows->moveNext();
    }
    EXPECT_TRUE(rows->atEnd());
    // Only the row whose name is a single quote has the contents "' it's", so one of the five rows
    // goes and four stay.
    ASSERT_TRUE(deleteLogRows(db, u"2010/03/07 09:05:03", u"' it's"));
    EXPECT_EQ(selectAllLogs(db)->rowCount(), 4u);
}

TEST_F(LogDatabaseTest, StatementsRunOneAtATimeWithEveryParameterBound)
{
    makeDatabase(path(), TableKind::Log);
    CQzLogDatabase db = openLog(path());
    // Each is run with one value supplied. The first has a second statement behind it, the next
    // has two markers for that one value, and the others are empty or name an unknown table.
    const char* refused[] = {
        "INSERT INTO QzFree (LOG_TYPE) VALUES (1); DROP TABLE QzFree",
        "INSERT INTO QzFree (LOG_TYPE, LOG_NAME) VALUES (?, ?)", // one parameter missing
        "",
        "INSERT INTO NoSuchTable VALUES (1)",
    };
    for (const char* statement : refused) {
        EXPECT_FALSE(db.execute(statement, {1})) << statement;
        EXPECT_EQ(db.lastError().code, DatabaseError::Failed) << statement;
    }
    // query follows the same rule and reports failure as an empty optional, not as a set without
    // rows.
    EXPECT_FALSE(db.query("SELECT * FROM QzFree WHERE LOG_TYPE = ?", {}));
    std::optional<RecordSet> rows = selectAllLogs(db);
    ASSERT_TRUE(rows) << db.lastError().message;
    // The table still exists and is empty, so the first entry above ran neither its insert nor its
    // drop.
    EXPECT_EQ(rows->rowCount(), 0u);
    // The failed statements left no transaction open behind them.
    EXPECT_TRUE(insertLogRow(db, 1, u"d", u"n", u"c")) << db.lastError().message;
}

TEST_F(LogDatabaseTest, RowsAreWalkedByColumnNameAsText)
{
    makeDatabase(path(), TableKind::Log);
    CQzLogDatabase db = openLog(path());
    ASSERT_TRUE(insertLogRow(db, 7, u"2010/01/01 00:00:01", u"이름", u"내용"));
    std::optional<RecordSet> rows = selectAllLogs(db);
    ASSERT_TRUE(rows);
    ASSERT_FALSE(rows->atEnd());
    // field gives text whatever the column type, so the integer 7 reads as "7". It finds columns
    // without regard to letter case.
    EXPECT_EQ(rows->field(u"LOG_TYPE"), u"7");
    EXPECT_EQ(rows->field(u"log_type"), u"7");
    EXPECT_EQ(rows->field(u"LOG_DATE"), u"2010/01/01 00:00:01");
    EXPECT_EQ(rows->field(u"LOG_NAME"), u"이름");
    EXPECT_EQ(rows->field(u"LOG_CONTENTS"), u"내용");
    EXPECT_TRUE(rows->hasColumn(u"LOG_Contents"));
    EXPECT_FALSE(rows->hasColumn(u"NO_SUCH"));
    // An unknown column reads as empty text, as does a position past the end. hasColumn is the way
    // to tell an absent column from an empty value.
    EXPECT_EQ(rows->field(u"NO_SUCH"), u"");
    rows->moveNext();
    EXPECT_TRUE(rows->atEnd());
    EXPECT_EQ(rows->field(u"LOG_TYPE"), u"");
    // Moving on from the end stays at the end and is not an error.
    rows->moveNext();
    EXPECT_TRUE(rows->atEnd());

    std::optional<RecordSet> again = selectAllLogs(db);
    ASSERT_TRUE(again);
    again->close();
    EXPECT_TRUE(again->atEnd());
    // A default-constructed set is already at its end, so the usual loop over it runs zero times.
    EXPECT_TRUE(RecordSet().atEnd());
}

// Text columns keep their sizes: a longer value is stored cut, never inside a character; the
// memo columns keep everything.
TEST_F(LogDatabaseTest, TextColumnsKeepTheirSizes)
{
    const std::u16string longName =
        u"가나다라마바사아자차카타파하가나다라마바사아자차카타파하거너더러머";
    ASSERT_GT(longName.size(), 30u);
    // A character of two units across the 30th unit is left out whole.
    const std::u16string astral = std::u16string(29, u'a') + u"\U0001F600" + u"tail";
    const std::u16string longContents(5000, u'내');
    makeDatabase(path(), TableKind::Log);
    CQzLogDatabase db = openLog(path());
    ASSERT_TRUE(insertLogRow(db, 0, u"2010/01/01 00:00:01 and more", longName, longContents));
    ASSERT_TRUE(insertLogRow(db, 0, u"2010/01/01 00:00:00", astral, u"x"));
    std::optional<RecordSet> rows = selectAllLogs(db);
    ASSERT_TRUE(rows);
    // The date column keeps 20 units: 19 for the date and time, and the space after them. This row
    // is read first because later dates come first.
    EXPECT_EQ(rows->field(u"LOG_DATE"), u"2010/01/01 00:00:01 ");
    EXPECT_EQ(rows->field(u"LOG_NAME"), longName.substr(0, 30));
    EXPECT_EQ(rows->field(u"LOG_Contents"), longContents);
    rows->moveNext();
    // The emoji takes units 30 and 31. Keeping 30 units would store half of the pair, so the name
    // ends after 29.
    EXPECT_EQ(rows->field(u"LOG_NAME"), std::u16string(29, u'a'));
    rows->close();
    db.close();

    const std::string schedules = path("Schedule.sdl");
    makeDatabase(schedules, TableKind::Schedule);
    CQzLogDatabase schedule = openLog(schedules);
    ScheduleRow row;
    row.name = longName;
    row.date = u"2010/01/01/extra";
    row.time = u"09:05:03 and so on";
    row.object = std::u16string(300, u'o');
    row.applyTime = u"[2010/01/01 09:05:03]";
    ASSERT_TRUE(insertScheduleRow(schedule, row));
    std::optional<RecordSet> stored = selectAllSchedules(schedule);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->field(u"SCHEDULE_NAME"), longName.substr(0, 30));
    // Date and time keep 10 units each, so "/extra" is lost and the time ends in " a".
    EXPECT_EQ(stored->field(u"SCHEDULE_DATE"), u"2010/01/01");
    EXPECT_EQ(stored->field(u"SCHEDULE_TIME"), u"09:05:03 a");
    // These two come back whole, with 300 and 21 units.
    EXPECT_EQ(stored->field(u"OBJECT_DATA"), row.object);
    EXPECT_EQ(stored->field(u"APPLY_TIME"), row.applyTime);
}

TEST_F(LogDatabaseTest, CopiesShareOneConnection)
{
    makeDatabase(path(), TableKind::Log);
    CQzLogDatabase copy;
    {
        CQzLogDatabase original = openLog(path());
        copy = original;
        ASSERT_TRUE(insertLogRow(original, 0, u"2010/01/01 00:00:00", u"a", u"from original"));
    }
    // The copy outlives the original and still holds the connection.
    ASSERT_TRUE(copy.isOpen());
    ASSERT_TRUE(insertLogRow(copy, 0, u"2010/01/01 00:00:01", u"a", u"from copy"));
    CQzLogDatabase second = copy;
    // close acts on the shared connection and not on this one handle, so copy is shut as well.
    second.close();
    EXPECT_FALSE(copy.isOpen());
    EXPECT_FALSE(copy.execute("DELETE FROM QzFree"));
    EXPECT_EQ(copy.lastError().code, DatabaseError::NotOpen);
    // A new connection reads what is in the file: both inserts arrived, and the refused delete
    // removed nothing.
    CQzLogDatabase check = openLog(path());
    EXPECT_EQ(selectAllLogs(check)->rowCount(), 2u);
}

struct RangeCase
{
    std::u16string start;
    std::u16string end;
    std::vector<std::u16string> dates; // expected, newest first
};

TEST_F(LogDatabaseTest, DayRangeFindsWholeDaysNewestFirst)
{
    makeDatabase(path(), TableKind::Log);
    CQzLogDatabase db = openLog(path());
    const std::u16string dates[] = {u"2010/01/30 23:59:59", u"2010/01/31 00:00:00",
                                    u"2010/02/01 00:00:00", u"2010/01/31 23:59:59",
                                    u"2010/01/31 12:00:00", u"2009/12/31 23:59:59"};
    for (const std::u16string& date : dates)
        ASSERT_TRUE(insertLogRow(db, 0, date, u"n", date));
    // The bounds work as text. For 31 January the end is "2010/01/32", which sorts after
    // "2010/01/31 23:59:59" and before "2010/02/01 00:00:00", so the whole day is inside and the
    // next one outside.
    const RangeCase cases[] = {
        {logDayText(2010, 1, 31),
         logSearchEndText(2010, 1, 31),
         {u"2010/01/31 23:59:59", u"2010/01/31 12:00:00", u"2010/01/31 00:00:00"}},
        {logDayText(2010, 1, 30),
         logSearchEndText(2010, 2, 1),
         {u"2010/02/01 00:00:00", u"2010/01/31 23:59:59", u"2010/01/31 12:00:00",
          u"2010/01/31 00:00:00", u"2010/01/30 23:59:59"}},
        {logDayText(2009, 12, 31), logSearchEndText(2009, 12, 31), {u"2009/12/31 23:59:59"}},
        {logDayText(2010, 2, 1), logSearchEndText(2010, 1, 31), {}}, // start after end
        {logDayText(2010, 2, 2), logSearchEndText(2010, 2, 28), {}},
    };
    for (const RangeCase& c : cases) {
        std::optional<RecordSet> rows = selectLogRange(db, c.start, c.end);
        // A range without rows, even with reversed bounds, is a successful query, so the optional
        // must hold a set.
        ASSERT_TRUE(rows) << db.lastError().message;
        std::vector<std::u16string> found;
        for (; !rows->atEnd(); rows->moveNext())
            found.push_back(rows->field(u"LOG_DATE"));
        EXPECT_EQ(found, c.dates) << text::toUtf8(c.start) << " .. " << text::toUtf8(c.end);
    }
}

// The day is raised as a plain number, so 31 January gives day 32, and 28 February gives 29
// although 2010 is not a leap year. Padding to two digits keeps text order equal to date order: 7
// is written 07. logLevelWord has its own words for "0" and "1"; the other inputs tried, empty
// text included, share a third.
TEST(LogTextTest, SearchEndTextAddsADayWithoutCarrying)
{
    EXPECT_EQ(logSearchEndText(2010, 1, 31), u"2010/01/32");
    EXPECT_EQ(logSearchEndText(2010, 2, 28), u"2010/02/29");
    EXPECT_EQ(logSearchEndText(2010, 3, 9), u"2010/03/10");
    EXPECT_EQ(logDayText(2010, 3, 7), u"2010/03/07");
    EXPECT_EQ(logLevelWord(u"0"), u"일반");
    EXPECT_EQ(logLevelWord(u"1"), u"에러");
    EXPECT_EQ(logLevelWord(u"2"), u"정보");
    EXPECT_EQ(logLevelWord(u"-1"), u"정보");
    EXPECT_EQ(logLevelWord(u""), u"정보");
}

TEST_F(LogDatabaseTest, DeleteRemovesEveryRowWithThatDateAndContents)
{
    makeDatabase(path(), TableKind::Log);
    CQzLogDatabase db = openLog(path());
    struct Row
    {
        const char16_t* date;
        const char16_t* contents;
    };
    // Two exact twins, then rows that differ in contents, in the second, and only in letter case.
    // The delete must take both twins and leave the other three.
    const Row rows[] = {{u"2010/01/01 10:00:00", u"same"},
                        {u"2010/01/01 10:00:00", u"same"},
                        {u"2010/01/01 10:00:00", u"other"},
                        {u"2010/01/01 10:00:01", u"same"},
                        {u"2010/01/01 10:00:00", u"SAME"}};
    for (const Row& row : rows)
        ASSERT_TRUE(insertLogRow(db, 0, row.date, u"n", row.contents));
    ASSERT_TRUE(deleteLogRows(db, u"2010/01/01 10:00:00", u"same"));
    std::optional<RecordSet> left = selectAllLogs(db);
    ASSERT_TRUE(left);
    std::vector<std::u16string> found;
    for (; !left->atEnd(); left->moveNext())
        found.push_back(left->field(u"LOG_DATE") + u" " + left->field(u"LOG_Contents"));
    // Later dates come first; of the two rows with the same second, the one inserted last leads.
    EXPECT_EQ(found,
              (std::vector<std::u16string>{u"2010/01/01 10:00:01 same", u"2010/01/01 10:00:00 SAME",
                                           u"2010/01/01 10:00:00 other"}));
}

TEST_F(LogDatabaseTest, ScheduleRowsKeepTheirSevenColumns)
{
    makeDatabase(path("Schedule.sdl"), TableKind::Schedule);
    CQzLogDatabase db = openLog(path("Schedule.sdl"));
    // SCHEDULE_DATE holds a date, a weekday word or a day number here, so the column has to pass
    // its value through as plain text.
    const ScheduleRow rows[] = {
        {u"아침 검사", 0, 1, u"2010/03/07", u"09:05:00", u"", u"[2010/03/07 09:00:00]"},
        {u"Tom's program", 1, 2, u"월요일", u"23:59:00", u"/usr/bin/o'neil",
         u"[2010/03/08 10:00:00]"},
        {u"끄기", 2, 3, u"31", u"00:00:00", u"", u"[2010/03/06 08:00:00]"},
        {u"twin", 0, 0, u"2010/03/09", u"12:00:00", u"/home", u"[2010/03/08 10:00:00]"},
    };
    for (const ScheduleRow& row : rows)
        ASSERT_TRUE(insertScheduleRow(db, row)) << db.lastError().message;

    // Takes the set by value and walks it to the end, so each call gets a new query. A failed
    // query gives an empty list, which then shows up as a mismatch.
    const auto names = [](std::optional<RecordSet> set) {
        std::vector<std::u16string> out;
        for (; set && !set->atEnd(); set->moveNext())
            out.push_back(set->field(u"SCHEDULE_NAME"));
        return out;
    };
    EXPECT_EQ(names(selectAllSchedules(db)),
              (std::vector<std::u16string>{u"아침 검사", u"Tom's program", u"끄기", u"twin"}));
    // The order follows APPLY_TIME and not SCHEDULE_DATE. "twin" and "Tom's program" share 8 March
    // 10:00 and the later insert leads; 7 March and 6 March follow.
    EXPECT_EQ(names(selectSchedulesNewestFirst(db)),
              (std::vector<std::u16string>{u"twin", u"Tom's program", u"아침 검사", u"끄기"}));

    std::optional<RecordSet> all = selectAllSchedules(db);
    ASSERT_TRUE(all);
    // On to the second row, whose name and path both contain a single quote.
    all->moveNext();
    EXPECT_EQ(all->field(u"FORM_TYPE"), u"1");
    EXPECT_EQ(all->field(u"PERIOD_TYPE"), u"2");
    EXPECT_EQ(all->field(u"SCHEDULE_DATE"), u"월요일");
    EXPECT_EQ(all->field(u"SCHEDULE_TIME"), u"23:59:00");
    EXPECT_EQ(all->field(u"OBJECT_DATA"), u"/usr/bin/o'neil");
    EXPECT_EQ(all->field(u"APPLY_TIME"), u"[2010/03/08 10:00:00]");

    // Two schedules added within one second share APPLY_TIME and go together.
    ASSERT_TRUE(deleteScheduleRows(db, u"[2010/03/08 10:00:00]"));
    EXPECT_EQ(names(selectAllSchedules(db)), (std::vector<std::u16string>{u"아침 검사", u"끄기"}));
}

TEST_F(LogDatabaseTest, GamesByNameDescendingIgnoreLetterCase)
{
    makeDatabase(path("GameMode.sdl"), TableKind::Games);
    {
        CQzLogDatabase db = openLog(path("GameMode.sdl"));
        // Neither this order nor its reverse is the expected one, so a query that does not sort
        // cannot pass.
        for (const char16_t* name : {u"beta", u"Alpha", u"Gamma", u"0 A.D.", u"delta"})
            ASSERT_TRUE(db.execute("INSERT INTO QzFree (GAME_NAME, GAME_PRONAME, GAME_GENRE, "
                                   "GAME_COMPANY) VALUES (?, ?, ?, ?)",
                                   {name, std::u16string(name) + u".bin", u"g", u"c"}));
    }
    CQzLogDatabase db = openLog(path("GameMode.sdl"));
    std::vector<std::u16string> order;
    std::optional<RecordSet> rows = selectGamesByNameDescending(db);
    ASSERT_TRUE(rows);
    for (; !rows->atEnd(); rows->moveNext())
        order.push_back(rows->field(u"GAME_NAME"));
    // A plain byte comparison puts lower-case letters above capitals and would give delta, beta,
    // Gamma, Alpha, 0 A.D.; with case ignored, Gamma leads.
    EXPECT_EQ(order,
              (std::vector<std::u16string>{u"Gamma", u"delta", u"beta", u"Alpha", u"0 A.D."}));
    // selectAllGames does not sort by name: it starts with the row inserted first.
    EXPECT_EQ(selectAllGames(db)->field(u"GAME_NAME"), u"beta");
}

} // namespace
} // namespace qz::records
