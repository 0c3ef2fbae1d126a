#pragma once
// The scheduler's core, without windows: the rows of "Schedule.sdl", the texts of the list
// view, the Schedule list in memory, the due rule of the minute timer and the three scheduled
// actions (scan, program start, shutdown) over a small interface the page fills in.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/log_database.h"
#include "records/statements.h"
#include "records/write_log.h"

namespace qz::scheduler {

// The timer that checks the schedules, and its period.
inline constexpr unsigned kCheckTimer = 800;
inline constexpr unsigned kCheckPeriodMs = 60000;

// The kinds and periods as the rows store them.
enum Kind { KindScan = 0, KindProgram = 1, KindShutdown = 2 };
enum Period { PeriodOnce = 0, PeriodDaily = 1, PeriodWeekly = 2, PeriodMonthly = 3 };

// "월요일" .. "일요일", the order of the weekly drop-down.
extern const char16_t* const kWeekdayNames[7];
// The day name of a date ("일요일" for Sunday ... "토요일" for Saturday).
std::u16string dayName(int year, int month, int day);

// One entry of the Schedule list in memory: the row's texts.
struct ScheduleEntry
{
    std::u16string kind;   // FORM_TYPE
    std::u16string period; // PERIOD_TYPE
    std::u16string date;   // SCHEDULE_DATE
    std::u16string time;   // SCHEDULE_TIME
    std::u16string target; // OBJECT_DATA
    bool operator==(const ScheduleEntry&) const = default;
};

// The six texts of a list view row (columns 1 .. 6).
struct ListRow
{
    std::u16string name;
    std::u16string action;
    std::u16string period;
    std::u16string time;
    std::u16string target;
    std::u16string applyTime;
    bool operator==(const ListRow&) const = default;
};

// What the page's controls hold when "add" is pressed.
struct AddRequest
{
    std::u16string name;
    int kind = KindScan;
    int period = PeriodOnce;
    int year = 0, month = 0, day = 0; // the date picker
    int hour = 0, minute = 0;         // the time picker
    std::u16string dropDown;          // weekly/monthly: the drop-down's chosen text
    std::u16string label;             // the target label (1098)
    std::u16string target;            // the target text
};

// "[%04d/%02d/%02d %02d:%02d:%02d]".
std::u16string applyTimeText(const records::LocalTime& time);
// The stored row and the row the list view shows for an add at time now.
records::ScheduleRow rowOfRequest(const AddRequest& request, const records::LocalTime& now);
ListRow addedListRow(const AddRequest& request, const records::LocalTime& now);
// The list view row of a loaded row ("매월" for monthly, unknown kinds and periods empty).
ListRow loadedListRow(const records::RecordSet& rows);

// The result of a database step.
struct StoreResult
{
    bool ok = false;
    std::string message; // why not, for the user and the debug output
};

// "Schedule.sdl" of this user, opened and closed around each step.
class ScheduleStore
{
public:
    // path empty: userdata::scheduleFile(); password empty: the password setting.
    explicit ScheduleStore(std::string path = {}, std::u16string password = {});

    const std::string& path() const { return m_path; }
    // The rows newest APPLY_TIME first as list view rows; nullopt (with the reason) when the
    // file cannot be read.
    std::optional<std::vector<ListRow>> loadList(std::string* error = nullptr);
    // Every row in the table's own order as the Schedule list in memory; empty when the
    // selection yields no row set.
    std::vector<ScheduleEntry> memoryList(std::string* error = nullptr);
    StoreResult add(const records::ScheduleRow& row);
    // Deletes the rows of each APPLY_TIME.
    StoreResult remove(const std::vector<std::u16string>& applyTimes);

private:
    StoreResult open(records::CQzLogDatabase& db);

    std::string m_path;
    std::u16string m_password;
};

// The entry due at now: the first entry whose time is now's "%02d:%02d:00"; only that entry is
// examined. Null when none is due.
const ScheduleEntry* dueEntry(const std::vector<ScheduleEntry>& list,
                              const records::LocalTime& now);

// What a scheduled action needs from the windows around it.
class ScheduleActions
{
public:
    virtual ~ScheduleActions() = default;
    virtual bool scanRunning() = 0;
    // Whether a game runs, and its name.
    virtual bool gameRunning(std::u16string& gameName) = 0;
    virtual void writeLog(const records::LogRecord& record) = 0;
    virtual void balloon(const std::u16string& text, const std::u16string& title) = 0;
    // Hands the scan to the scan page, as the automatic scan does.
    virtual void startScan(const std::u16string& target) = 0;
    // Opens a path through the shell; false when nothing could be started.
    virtual bool openPath(const std::u16string& path) = 0;
    // Asks the system to power off; false with a reason when it refused.
    virtual bool powerOff(std::string& reason) = 0;
};

void scheduledScan(ScheduleActions& actions, const std::u16string& target);
void scheduledProgramStart(ScheduleActions& actions, const std::u16string& path);
void scheduledShutdown(ScheduleActions& actions);

// The minute check: the due rule over the list, acting at most once per minute for the same
// entry (two ticks in one minute act once; a late tick that skips a minute skips its schedules).
class ScheduleChecker
{
public:
    explicit ScheduleChecker(ScheduleActions& actions) : m_actions(actions) {}
    // Returns the entry it acted on, or nullopt.
    std::optional<ScheduleEntry> tick(const std::vector<ScheduleEntry>& list,
                                      const records::LocalTime& now);

private:
    ScheduleActions& m_actions;
    std::optional<std::pair<long long, ScheduleEntry>> m_last; // minute number and entry
};

} // namespace qz::scheduler
