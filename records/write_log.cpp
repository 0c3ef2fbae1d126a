/*
 * Builds log entries, stamps them with the local time and appends them to one of three log files,
 * opening and closing the database for each entry. WriteLog resolves the file from the record's
 * number, reads the password setting and hands over to appendLog, turning a failure into a debug
 * line. The files must exist before that, which is the job of CreateLogDatabases. The time comes
 * through one replaceable process-wide clock.
 */
#include "records/write_log.h"

#include <atomic>
#include <ctime>
#include <exception>

#include "common/user_data.h"
#include "platform/debug.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "records/statements.h"

namespace qz::records {
namespace {

// Null stands for the system clock. Atomic, so that replacing the clock does not race with a log
// write on another thread.
std::atomic<LocalClock> g_clock{nullptr};

LocalTime systemLocalTime()
{
    // localtime_r fills a local struct instead of the shared buffer of localtime, so concurrent
    // writers do not overwrite each other's time. tm counts years from 1900 and months from 0: 110
    // and 0 become 2010 and 1.
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
            parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

} // namespace

LocalTime currentLocalTime()
{
    // Loaded once, so a reset to null between the test and the call cannot lead to calling null.
    const LocalClock clock = g_clock.load();
    return clock ? clock() : systemLocalTime();
}

void setLocalClock(LocalClock clock)
{
    g_clock.store(clock);
}

std::u16string formatLogDate(const LocalTime& t)
{
    // Fixed widths from year down to second make text order equal time order, which the sorting
    // and range search in statements.cpp rely on.
    return text::fromUtf8(text::format("%04d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day,
                                       t.hour, t.minute, t.second));
}

LogRecord scanStartLog(bool registry, bool cookies, bool files, std::u16string_view targetList,
                       std::u16string_view logName)
{
    // Registry and files without cookies give "악성 레지/악성 파일"; registry alone keeps its trailing
    // slash.
    std::u16string log = u"BrevanthorixFree Scan 시작 - ";
    if (registry)
        log += u"악성 레지/";
    if (cookies)
        log += u"악성 쿠키/";
    if (files)
        log += u"악성 파일";
    // Lengths count UTF-16 units: a list of 120 is cut to 30 plus five dots, one of exactly 100
    // stays whole, and an empty one adds nothing, not even the dash.
    if (!targetList.empty() && targetList.size() <= 100) {
        log += u" - ";
        log += targetList;
    } else if (targetList.size() > 100) {
        log += u" - ";
        log += targetList.substr(0, 30);
        log += u".....";
    }
    return LogRecord{kLogScan, 0, std::u16string(logName), std::move(log)};
}

std::string logFolderOf(const std::string& programFolder)
{
    return paths::join(programFolder, kLogFolderName);
}

std::string logFilePath(const std::string& logFolder, int database)
{
    // Keeps the index inside kLogFileNames; WriteLog takes the empty path as its sign to drop the
    // entry.
    if (database < kLogScan || database > kLogUtil)
        return {};
    return paths::join(logFolder, kLogFileNames[database]);
}

DatabaseStatus appendLog(const std::string& path, std::u16string_view password, int logType,
                         std::u16string_view logName, std::u16string_view contents)
{
    CQzLogDatabase db;
    if (!db.open(path, password))
        return db.lastError();
    const bool inserted =
        insertLogRow(db, logType, formatLogDate(currentLocalTime()), logName, contents);
    // The error is copied before close(), so the result does not depend on what closing does to
    // lastError().
    DatabaseStatus status = inserted ? DatabaseStatus{} : db.lastError();
    db.close();
    return status;
}

void WriteLog(const std::string& logFolder, const LogRecord& record) noexcept
{
    try {
        const std::string path = logFilePath(logFolder, record.database);
        if (path.empty()) {
            debug::output(
                text::format("WriteLog: no log database %d; entry dropped", record.database));
            return;
        }
        const DatabaseStatus status =
            appendLog(path, databasePassword(), record.logType, record.logName, record.contents);
        if (status.code != DatabaseError::None)
            debug::output("WriteLog: entry dropped: " + status.message);
    } catch (const std::exception& error) {
        debug::output(std::string("WriteLog: entry dropped: ") + error.what());
    } catch (...) {
        debug::output(std::string_view("WriteLog: entry dropped"));
    }
}

void WriteLog(const LogRecord& record) noexcept
{
    try {
        WriteLog(userdata::logFolder(), record);
    } catch (...) {
        // programFolder() allocates; nothing else can throw here.
    }
}

int CreateLogDatabases(const std::string& logFolder, const std::string& scheduleFolder) noexcept
{
    // Declared outside the try, so files made before an exception still count in the result.
    int created = 0;
    try {
        const std::u16string password = databasePassword();
        const auto make = [&](const std::string& path, TableKind kind) {
            CQzLogDatabase db;
            // An existing file is the normal case on later starts, so it is neither counted nor
            // reported. Other failures are reported and the remaining files are still tried.
            if (db.create(path, kAdminUser, password, kTableName, kind))
                ++created;
            else if (db.lastError().code != DatabaseError::Exists)
                debug::output("CreateLogDatabases: " + db.lastError().message);
        };
        for (int database = kLogScan; database <= kLogUtil; ++database)
            make(logFilePath(logFolder, database), TableKind::Log);
        make(paths::join(scheduleFolder, kScheduleFileName), TableKind::Schedule);
    } catch (const std::exception& error) {
        debug::output(std::string("CreateLogDatabases: ") + error.what());
    } catch (...) {
        debug::output(std::string_view("CreateLogDatabases failed"));
    }
    return created;
}

} // namespace qz::records
