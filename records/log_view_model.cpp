/*
 * Loads the rows of one log database into memory, deletes chosen rows from both, and appends rows
 * as text to an export file. Choosing a log, showing all and searching each refill the same row
 * list, and deletion takes its indexes from that list as last loaded. Each of these operations
 * opens its own connection and closes it before returning, so no file stays open between calls.
 * The export functions work only on the rows handed to them and touch no database.
 */
#include "records/log_view_model.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/user_data.h"
#include "platform/text.h"
#include "records/statements.h"
#include "records/write_log.h"

namespace qz::records {
namespace {

constexpr std::size_t kRuleWidth = 106;
// The captions of the list's columns 1 to 4, each with the separator the export writes after it.
constexpr const char16_t* kCaptions[4][2] = {
    {u"수  준", u"\t"},
    {u"날  짜", u"\t\t\t"},
    {u"기능 이름", u"\t\t"},
    {u"내  용", u"\t\t\t\t\t"},
};

} // namespace

LogViewModel::LogViewModel(std::string logFolder, std::u16string password)
    : m_folder(logFolder.empty() ? userdata::logFolder() : std::move(logFolder)),
      m_password(std::move(password))
{}

std::string LogViewModel::logPath(int log) const
{
    return logFilePath(m_folder, log);
}

void LogViewModel::select(int log)
{
    // An unknown log number changes nothing: the selection and the loaded rows stay as they were.
    if (log < kLogScan || log > kLogUtil)
        return;
    m_selected = log;
    (void)showAll();
}

CQzLogDatabase LogViewModel::database() const
{
    // An empty password means none was given, so the database object falls back to the password
    // setting, which is read anew at each call.
    return m_password.empty() ? CQzLogDatabase() : CQzLogDatabase(m_password);
}

bool LogViewModel::open(CQzLogDatabase& db)
{
    const bool opened = m_password.empty() ? db.open(logPath(m_selected))
                                           : db.open(logPath(m_selected), m_password);
    // Success also clears the error left by an earlier operation.
    m_error = opened ? DatabaseStatus{} : db.lastError();
    return opened;
}

// Takes the rows already read by the caller's query, so closing the connection here loses none of
// them.
bool LogViewModel::list(std::optional<RecordSet> records, CQzLogDatabase& db)
{
    if (!records) {
        m_error = db.lastError();
        db.close();
        return false;
    }
    for (; !records->atEnd(); records->moveNext())
        m_rows.push_back({logLevelWord(records->field(u"LOG_TYPE")), records->field(u"LOG_DATE"),
                          records->field(u"LOG_NAME"), records->field(u"LOG_Contents")});
    db.close();
    return true;
}

bool LogViewModel::showAll()
{
    // Cleared before opening, so a failed load leaves an empty list and not the rows of another
    // log.
    m_rows.clear();
    CQzLogDatabase db = database();
    if (!open(db))
        return false;
    return list(selectAllLogs(db), db);
}

bool LogViewModel::search(const CalendarDay& first, const CalendarDay& last)
{
    m_rows.clear();
    CQzLogDatabase db = database();
    if (!open(db))
        return false;
    return list(selectLogRange(db, logDayText(first.year, first.month, first.day),
                               logSearchEndText(last.year, last.month, last.day)),
                db);
}

bool LogViewModel::deleteRows(const std::vector<std::size_t>& selected)
{
    // Marking by index makes repeated indexes harmless and drops those past the end of the list.
    std::vector<bool> marked(m_rows.size(), false);
    for (std::size_t row : selected)
        if (row < marked.size())
            marked[row] = true;
    CQzLogDatabase db = database();
    if (!open(db))
        return false;
    // Walks from the end because an erase shifts only later rows, which are already done. With
    // rows 1 and 3 marked, 3 goes first and 1 keeps its index. After a failure, the failing row
    // and those before it are still listed.
    for (std::size_t i = m_rows.size(); i-- > 0;) {
        if (!marked[i])
            continue;
        if (!deleteLogRows(db, m_rows[i].date, m_rows[i].contents)) {
            m_error = db.lastError();
            db.close();
            return false;
        }
        m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(i));
    }
    db.close();
    return true;
}

// With no rows the result still holds the rules and captions, so every append adds a heading of
// its own.
std::u16string LogExportText(const std::vector<LogViewRow>& rows)
{
    const std::u16string rule(kRuleWidth, u'=');
    std::u16string out = rule;
    for (const auto& caption : kCaptions) {
        out += caption[0];
        out += caption[1];
    }
    out += u"\n";
    out += rule + u"\n";
    for (const LogViewRow& row : rows)
        out += row.level + u"\t" + row.date + u"\t" + row.name + u"\t\t" + row.contents + u"\n";
    return out;
}

bool AppendLogExport(const std::string& path, const std::vector<LogViewRow>& rows,
                     std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = path + ": " + why;
        return false;
    };
    const std::string bytes = text::toAnsi(LogExportText(rows));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail(std::strerror(errno));
    struct stat status
    {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return fail("not a regular file");
    }
    // The size before the first write is the length to cut back to: if 120 of 300 bytes reach a
    // 500-byte file before an error, it is truncated to 500 again.
    const off_t before = status.st_size;
    std::size_t written = 0;
    int writeError = 0;
    // One write may take only part of the bytes, so the loop continues from the count so far and
    // repeats a call interrupted by a signal.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of zero bytes counts as a full disk, which keeps the loop from spinning. The
            // error number is saved here because the later truncate and close may overwrite errno.
            writeError = n < 0 ? errno : ENOSPC;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (writeError != 0) {
        // Half an export is taken back: the file holds what it held before.
        const bool takenBack = ::ftruncate(fd, before) == 0;
        ::close(fd);
        return fail(std::string(std::strerror(writeError)) +
                    (takenBack ? "" : "; the part written could not be taken back"));
    }
    // Some file systems report a failed write only at close, so success is returned only after it.
    if (::close(fd) != 0)
        return fail(std::strerror(errno));
    return true;
}

} // namespace qz::records
