#pragma once
// Writing the logs: the log record, the LOG_DATE text and its clock, WriteLog, and the creation
// of the log and schedule files at start-up.

#include <string>
#include <string_view>

#include "records/log_database.h"

namespace qz::records {

// The three log files, by the number a LogRecord names them with.
inline constexpr int kLogScan = 0;
inline constexpr int kLogUpdate = 1;
inline constexpr int kLogUtil = 2;
inline constexpr const char* kLogFileNames[] = {"LogScan.Qzf", "LogUpdate.Qzf", "LogUtil.Qzf"};
inline constexpr const char* kScheduleFileName = "Schedule.sdl";
inline constexpr const char* kGameFileName = "GameMode.sdl";
// The log folder below the program folder.
inline constexpr const char* kLogFolderName = "_LOG";

// The input of one log write.
struct LogRecord
{
    int database = kLogScan; // 0 "LogScan.Qzf", 1 "LogUpdate.Qzf", 2 "LogUtil.Qzf"
    int logType = 0;         // LOG_TYPE: 0 normal, 1 error, other information
    std::u16string logName;  // LOG_NAME
    std::u16string contents; // LOG_Contents
};

// LOG_NAME of the scan entries.
inline constexpr const char16_t* kScanLogName = u"QzFreeScan";

// The entry a scan writes when it starts: "BrevanthorixFree Scan 시작 - ", the malware areas
// asked for, and the target list (whole up to 100 characters, else its first 30 and ".....").
LogRecord scanStartLog(bool registry, bool cookies, bool files, std::u16string_view targetList,
                       std::u16string_view logName = kScanLogName);

// A local date and time as the logs write it.
struct LocalTime
{
    int year = 0;
    int month = 0; // 1-12
    int day = 0;   // 1-31
    int hour = 0;
    int minute = 0;
    int second = 0;
};

using LocalClock = LocalTime (*)();
// The current local time, from the system clock or the clock set for tests.
LocalTime currentLocalTime();
// Replaces the clock the logs read (tests fix the time); null restores the system clock.
void setLocalClock(LocalClock clock);
// The LOG_DATE text "%04d/%02d/%02d %02d:%02d:%02d".
std::u16string formatLogDate(const LocalTime& time);

// The log folder of the program folder, and a log file's path in a log folder (empty for a
// database number other than 0, 1, 2).
std::string logFolderOf(const std::string& programFolder);
std::string logFilePath(const std::string& logFolder, int database);

// Appends one entry stamped with the current time to the log file at path: open, insert, close.
// The file is never created here. The status says what went wrong.
DatabaseStatus appendLog(const std::string& path, std::u16string_view password, int logType,
                         std::u16string_view logName, std::u16string_view contents);

// Appends one entry to the chosen log file of logFolder with the password setting. Never throws
// and never fails the caller: a failed write is dropped with one debug line.
void WriteLog(const std::string& logFolder, const LogRecord& record) noexcept;
// The same in the log folder of this user (userdata::logFolder()).
void WriteLog(const LogRecord& record) noexcept;

// Creates "LogScan.Qzf", "LogUpdate.Qzf", "LogUtil.Qzf" in logFolder and "Schedule.sdl" in
// scheduleFolder (the user's data folder), in that order, each only when missing. Files that exist
// are not touched; a missing folder is not created (the installation provides it). Returns how many
// files it made.
int CreateLogDatabases(const std::string& logFolder, const std::string& scheduleFolder) noexcept;

} // namespace qz::records
