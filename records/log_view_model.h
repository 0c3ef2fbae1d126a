#pragma once
// The log viewer's list without a window: the selected log file, its rows for show-all and for a
// search by days, the delete of selected rows, and the export text.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "records/log_database.h"

namespace qz::records {

// One list row: the level word, LOG_DATE, LOG_NAME and LOG_Contents.
struct LogViewRow
{
    std::u16string level;
    std::u16string date;
    std::u16string name;
    std::u16string contents;
};

// A calendar day as the date pickers give it.
struct CalendarDay
{
    int year = 0;
    int month = 0;
    int day = 0;
};

class LogViewModel
{
public:
    // The logs of logFolder (the user's log folder when empty), opened with password (the
    // password setting when empty).
    explicit LogViewModel(std::string logFolder = {}, std::u16string password = {});

    // 0 scan log, 1 update log, 2 tools log.
    int selected() const { return m_selected; }
    // Selects a log (another value is ignored) and shows all its rows.
    void select(int log);
    // Shows every row of the selected log, newest first. False (and no rows) when the log is
    // missing, damaged or has another password: lastError() says which.
    bool showAll();
    // Shows the rows from the first through the last day (the end text being the last day with
    // its day of the month plus one), newest first.
    bool search(const CalendarDay& first, const CalendarDay& last);
    // Deletes from the log every row with the date and contents of each selected row and
    // removes the selected rows from the list, from the last to the first. False when the log
    // could not be opened (nothing removed) or a delete failed (rows up to it removed).
    bool deleteRows(const std::vector<std::size_t>& selected);

    const std::vector<LogViewRow>& rows() const { return m_rows; }
    const DatabaseStatus& lastError() const { return m_error; }
    // The path of a log file (0, 1, 2) of this model's folder.
    std::string logPath(int log) const;

private:
    CQzLogDatabase database() const;
    bool open(CQzLogDatabase& db);
    bool list(std::optional<RecordSet> records, CQzLogDatabase& db);

    std::string m_folder;
    std::u16string m_password;
    int m_selected = 0;
    std::vector<LogViewRow> m_rows;
    DatabaseStatus m_error;
};

// The export text of rows, wide: a line of 106 "=", the four captions with their separators, a
// line end, another line of 106 "=", then one line per row.
std::u16string LogExportText(const std::vector<LogViewRow>& rows);

// Appends the export text of rows, in the ANSI code page, to path (created when missing) in one
// piece: a write that cannot be finished is taken back, so the file holds the whole export or
// what it held before. False with the reason otherwise.
[[nodiscard]] bool AppendLogExport(const std::string& path, const std::vector<LogViewRow>& rows,
                                   std::string* error = nullptr);

} // namespace qz::records
