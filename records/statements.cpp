/*
 * Turns each record operation into one SQL statement on a database the caller has already opened.
 * Log, schedule and game files share the table name QzFree but not its columns, so the handle must
 * belong to the matching kind of file. The text helpers at the end build the day bounds that
 * selectLogRange compares as text.
 */
#include "records/statements.h"

#include "platform/text.h"

namespace qz::records {

bool insertLogRow(CQzLogDatabase& db, int logType, std::u16string_view logDate,
                  std::u16string_view logName, std::u16string_view contents)
{
    // Date and name go through fitColumn with their column sizes; contents is bound as given.
    return db.execute(
        "INSERT INTO QzFree (LOG_TYPE, LOG_DATE, LOG_NAME, LOG_Contents) VALUES (?, ?, ?, ?)",
        {logType, fitColumn(logDate, kLogDateSize), fitColumn(logName, kLogNameSize), contents});
}

// Entries of the same second keep their order of writing: the later one first.
std::optional<RecordSet> selectLogRange(CQzLogDatabase& db, std::u16string_view start,
                                        std::u16string_view end)
{
    // A start text holding only a day, such as "2010/01/05", is a prefix of "2010/01/05 00:00:00"
    // and sorts before it, so the first day is included from midnight.
    return db.query("SELECT * FROM QzFree WHERE LOG_DATE BETWEEN ? AND ? "
                    "ORDER BY LOG_DATE DESC, rowid DESC",
                    {start, end});
}

std::optional<RecordSet> selectAllLogs(CQzLogDatabase& db)
{
    return db.query("SELECT * FROM QzFree ORDER BY LOG_DATE DESC, rowid DESC");
}

bool deleteLogRows(CQzLogDatabase& db, std::u16string_view logDate, std::u16string_view contents)
{
    // Both values must equal the stored text, so pass them as read from a row: insertLogRow may
    // have fitted the date to its column.
    return db.execute("DELETE FROM QzFree WHERE LOG_DATE = ? AND LOG_Contents = ?",
                      {logDate, contents});
}

bool insertScheduleRow(CQzLogDatabase& db, const ScheduleRow& row)
{
    return db.execute("INSERT INTO QzFree (SCHEDULE_NAME, FORM_TYPE, PERIOD_TYPE, SCHEDULE_DATE, "
                      "SCHEDULE_TIME, OBJECT_DATA, APPLY_TIME) VALUES (?, ?, ?, ?, ?, ?, ?)",
                      {fitColumn(row.name, kScheduleNameSize), row.formType, row.periodType,
                       fitColumn(row.date, kScheduleDateSize),
                       fitColumn(row.time, kScheduleTimeSize), row.object, row.applyTime});
}

bool deleteScheduleRows(CQzLogDatabase& db, std::u16string_view applyTime)
{
    return db.execute("DELETE FROM QzFree WHERE APPLY_TIME = ?", {applyTime});
}

std::optional<RecordSet> selectSchedulesNewestFirst(CQzLogDatabase& db)
{
    return db.query("SELECT * FROM QzFree ORDER BY APPLY_TIME DESC, rowid DESC");
}

std::optional<RecordSet> selectAllSchedules(CQzLogDatabase& db)
{
    return db.query("SELECT * FROM QzFree");
}

std::optional<RecordSet> selectAllGames(CQzLogDatabase& db)
{
    return db.query("SELECT * FROM QzFree");
}

std::optional<RecordSet> selectGamesByNameDescending(CQzLogDatabase& db)
{
    // NOCASE folds ASCII letters only; other letters compare by their encoded bytes.
    return db.query("SELECT * FROM QzFree ORDER BY GAME_NAME COLLATE NOCASE DESC, rowid DESC");
}

std::u16string logLevelWord(std::u16string_view logType)
{
    if (logType == u"0")
        return u"일반";
    if (logType == u"1")
        return u"에러";
    return u"정보";
}

std::u16string logDayText(int year, int month, int day)
{
    // The zero padding is what makes text order equal date order: unpadded, "2010/1/5" would sort
    // after "2010/1/10".
    return text::fromUtf8(text::format("%04d/%02d/%02d", year, month, day));
}

std::u16string logSearchEndText(int year, int month, int day)
{
    return logDayText(year, month, day + 1);
}

} // namespace qz::records
