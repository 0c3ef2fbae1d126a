#pragma once
// The statements the product runs on its database files, each with its values bound as
// parameters (a quote in a name or a text is stored and read back unchanged). Table "QzFree".

#include <optional>
#include <string>
#include <string_view>

#include "records/log_database.h"

namespace qz::records {

// ---- log files ("LogScan.Qzf", "LogUpdate.Qzf", "LogUtil.Qzf") ----

// Appends one entry.
[[nodiscard]] bool insertLogRow(CQzLogDatabase& db, int logType, std::u16string_view logDate,
                                std::u16string_view logName, std::u16string_view contents);
// Entries whose LOG_DATE lies between start and end inclusive (compared as text), newest first.
std::optional<RecordSet> selectLogRange(CQzLogDatabase& db, std::u16string_view start,
                                        std::u16string_view end);
// All entries, newest LOG_DATE first.
std::optional<RecordSet> selectAllLogs(CQzLogDatabase& db);
// Deletes every entry with this LOG_DATE and this LOG_Contents.
[[nodiscard]] bool deleteLogRows(CQzLogDatabase& db, std::u16string_view logDate,
                                 std::u16string_view contents);

// ---- "Schedule.sdl" ----

// One schedule row, in column order.
struct ScheduleRow
{
    std::u16string name;      // SCHEDULE_NAME
    int formType = 0;         // FORM_TYPE: 0 scan, 1 run a program, 2 shutdown
    int periodType = 0;       // PERIOD_TYPE: 0 once, 1 daily, 2 weekly, 3 monthly
    std::u16string date;      // SCHEDULE_DATE
    std::u16string time;      // SCHEDULE_TIME
    std::u16string object;    // OBJECT_DATA
    std::u16string applyTime; // APPLY_TIME, "[YYYY/MM/DD hh:mm:ss]"
};

[[nodiscard]] bool insertScheduleRow(CQzLogDatabase& db, const ScheduleRow& row);
// Deletes every schedule with this APPLY_TIME.
[[nodiscard]] bool deleteScheduleRows(CQzLogDatabase& db, std::u16string_view applyTime);
// All schedules, newest APPLY_TIME first.
std::optional<RecordSet> selectSchedulesNewestFirst(CQzLogDatabase& db);
// All schedules in the table's own order.
std::optional<RecordSet> selectAllSchedules(CQzLogDatabase& db);

// ---- "GameMode.sdl" ----

// All games in the table's own order.
std::optional<RecordSet> selectAllGames(CQzLogDatabase& db);
// All games, GAME_NAME descending (letter case ignored, as the list shows them).
std::optional<RecordSet> selectGamesByNameDescending(CQzLogDatabase& db);

// ---- texts of the log rows ----

// The viewer's level word for a LOG_TYPE text: "0" "일반", "1" "에러", anything else "정보".
std::u16string logLevelWord(std::u16string_view logType);
// "%04d/%02d/%02d" of a day: the start text of a search by days.
std::u16string logDayText(int year, int month, int day);
// The end text of a search by days: the last day with its day of the month plus one, not
// carried into the next month (31 January 2010 gives "2010/01/32"), so every entry of the last
// day, up to 23:59:59, sorts before it.
std::u16string logSearchEndText(int year, int month, int day);

} // namespace qz::records
