/*
 * Keeps the user's schedules in a database and decides, minute by minute, whether one of them must
 * run. An add request becomes a stored row through rowOfRequest and a visible row through
 * addedListRow, while stored rows come back through loadedListRow or memoryList.
 * ScheduleChecker::tick passes the in-memory list to dueEntry, which compares texts rather than
 * clock values, so the formatters here define both what is stored and what is matched. A due entry
 * goes to one of three scheduled functions, which look for a running game before they start
 * anything through ScheduleActions. Each store step uses its own database object, so no handle is
 * shared between calls.
 */
#include "tools/scheduler/schedule.h"

#include <chrono>
#include <filesystem>

#include "common/user_data.h"
#include "platform/debug.h"
#include "platform/text.h"
#include "records/statements.h"

namespace qz::scheduler {
namespace {

constexpr const char16_t* kScanLogName = u"QzFreeScan";
constexpr const char16_t* kUtilLogName = u"스케쥴";
constexpr const char16_t* kBasicScan = u"기본 검사";

std::u16string W(const std::string& utf8)
{
    return text::fromUtf8(utf8);
}

// The inserted value is not searched again, so a game or file name that itself contains %s comes
// through unchanged. A format without the marker is returned as it is.
std::u16string replaceFirst(std::u16string format, std::u16string_view value)
{
    const auto at = format.find(u"%s");
    if (at != std::u16string::npos)
        format.replace(at, 2, value);
    return format;
}

// The zero padding matters because dueEntry compares this text with the stored date: 5 March 2024
// must read "2024/03/05" on both sides.
std::u16string dateText(int year, int month, int day)
{
    return W(text::format("%04d/%02d/%02d", year, month, day));
}

// Seconds are fixed at 00 because schedules match by the minute: 9:05 gives "09:05:00" both when
// the row is stored and when it is checked.
std::u16string timeText(int hour, int minute)
{
    return W(text::format("%02d:%02d:00", hour, minute));
}

std::u16string actionText(int kind)
{
    switch (kind) {
    case KindScan:
        return u"검사";
    case KindProgram:
        return u"실행";
    case KindShutdown:
        return u"종료";
    default:
        return {};
    }
}

// Turns a calendar date into a serial day, the basis for both the weekday and the minute number in
// tick. The month must be 1 to 12.
std::chrono::sys_days daysOf(int year, int month, int day)
{
    return std::chrono::sys_days{std::chrono::year{year} / std::chrono::month{unsigned(month)} /
                                 std::chrono::day{unsigned(day)}};
}

records::LogRecord logRecord(int database, int type, const char16_t* name, std::u16string text)
{
    return {database, type, name, std::move(text)};
}

} // namespace

// These texts are data as well as labels: a weekly row is due when its stored date equals the name
// of the day, so a changed spelling would stop rows already stored from matching.
const char16_t* const kWeekdayNames[7] = {u"월요일", u"화요일", u"수요일", u"목요일",
                                          u"금요일", u"토요일", u"일요일"};

std::u16string dayName(int year, int month, int day)
{
    // Sunday gives (0 + 6) % 7 = 6, the last name, and Monday gives (1 + 6) % 7 = 0, the first.
    const unsigned sundayFirst = std::chrono::weekday{daysOf(year, month, day)}.c_encoding();
    // c_encoding: 0 Sunday .. 6 Saturday; the names start on Monday.
    return kWeekdayNames[(sundayFirst + 6) % 7];
}

std::u16string applyTimeText(const records::LocalTime& t)
{
    return W(text::format("[%04d/%02d/%02d %02d:%02d:%02d]", t.year, t.month, t.day, t.hour,
                          t.minute, t.second));
}

records::ScheduleRow rowOfRequest(const AddRequest& request, const records::LocalTime& now)
{
    records::ScheduleRow row;
    row.name = request.name;
    row.formType = request.kind;
    row.periodType = request.period;
    // The drop-down text is stored unchanged, so it must already have the form dueEntry builds: a
    // name from kWeekdayNames, or a two-digit day such as "05". A daily row stores the picker's
    // date too, though matching ignores it.
    row.date = request.period == PeriodWeekly || request.period == PeriodMonthly
                   ? request.dropDown
                   : dateText(request.year, request.month, request.day);
    row.time = timeText(request.hour, request.minute);
    row.object = request.target;
    row.applyTime = applyTimeText(now);
    return row;
}

// Takes date, time and apply time from rowOfRequest so that the visible row agrees with the stored
// one. Pass the same now for both: the apply time is the text by which remove finds rows, and one
// second of difference would leave the visible row matching nothing.
ListRow addedListRow(const AddRequest& request, const records::LocalTime& now)
{
    const records::ScheduleRow stored = rowOfRequest(request, now);
    ListRow row;
    row.name = request.name;
    row.action = actionText(request.kind);
    switch (request.period) {
    case PeriodOnce:
        row.period = u"1회[" + stored.date + u"]";
        break;
    case PeriodDaily:
        row.period = u"매일";
        break;
    case PeriodWeekly:
        row.period = u"매주[" + stored.date + u"]";
        break;
    case PeriodMonthly:
        row.period = u"매달[" + stored.date + u"일]";
        break;
    default:
        break;
    }
    row.time = stored.time;
    row.target = request.label.empty() ? std::u16string(kBasicScan) : request.label;
    // A shutdown has no target of its own, so this replaces whatever the label supplied.
    if (request.kind == KindShutdown)
        row.target = u"시스템 종료";
    row.applyTime = stored.applyTime;
    return row;
}

// The stored numbers arrive as text, so the Kind and Period values are compared as "0", "1" and so
// on. A scan row with the object "/data" is shown as "기본 검사 + /data", and one with an empty object
// as "기본 검사" alone.
ListRow loadedListRow(const records::RecordSet& rows)
{
    ListRow row;
    row.name = rows.field(u"SCHEDULE_NAME");
    const std::u16string kind = rows.field(u"FORM_TYPE");
    row.action = kind == u"0" ? u"검사" : kind == u"1" ? u"실행" : kind == u"2" ? u"종료" : u"";
    const std::u16string period = rows.field(u"PERIOD_TYPE");
    const std::u16string date = rows.field(u"SCHEDULE_DATE");
    if (period == u"0")
        row.period = u"1회[" + date + u"]";
    else if (period == u"1")
        row.period = u"매일";
    else if (period == u"2")
        row.period = u"매주[" + date + u"]";
    else if (period == u"3")
        row.period = u"매월[" + date + u"일]";
    row.time = rows.field(u"SCHEDULE_TIME");
    const std::u16string object = rows.field(u"OBJECT_DATA");
    if (kind == u"0")
        row.target = object.empty() ? std::u16string(kBasicScan) : u"기본 검사 + " + object;
    else
        row.target = object;
    row.applyTime = rows.field(u"APPLY_TIME");
    return row;
}

ScheduleStore::ScheduleStore(std::string path, std::u16string password)
    : m_path(path.empty() ? userdata::scheduleFile() : std::move(path)),
      m_password(std::move(password))
{}

StoreResult ScheduleStore::open(records::CQzLogDatabase& db)
{
    const bool opened = m_password.empty() ? db.open(m_path) : db.open(m_path, m_password);
    if (!opened)
        return {false, m_path + ": " + db.lastError().message};
    return {true, {}};
}

// A readable file without rows gives an empty vector, which callers can tell from the nullopt of a
// failure.
std::optional<std::vector<ListRow>> ScheduleStore::loadList(std::string* error)
{
    records::CQzLogDatabase db;
    if (StoreResult result = open(db); !result.ok) {
        if (error)
            *error = result.message;
        return std::nullopt;
    }
    auto rows = records::selectSchedulesNewestFirst(db);
    if (!rows) {
        if (error)
            *error = m_path + ": " + db.lastError().message;
        db.close();
        return std::nullopt;
    }
    std::vector<ListRow> list;
    while (!rows->atEnd()) {
        list.push_back(loadedListRow(*rows));
        rows->moveNext();
    }
    db.close();
    return list;
}

// A failure and an empty table both return an empty list, so the caller needs error to tell them
// apart. It is not cleared on success and should be empty when passed in.
std::vector<ScheduleEntry> ScheduleStore::memoryList(std::string* error)
{
    std::vector<ScheduleEntry> list;
    records::CQzLogDatabase db;
    if (StoreResult result = open(db); !result.ok) {
        if (error)
            *error = result.message;
        return list;
    }
    if (auto rows = records::selectAllSchedules(db)) {
        while (!rows->atEnd()) {
            list.push_back({rows->field(u"FORM_TYPE"), rows->field(u"PERIOD_TYPE"),
                            rows->field(u"SCHEDULE_DATE"), rows->field(u"SCHEDULE_TIME"),
                            rows->field(u"OBJECT_DATA")});
            rows->moveNext();
        }
    } else if (error) {
        *error = m_path + ": " + db.lastError().message;
    }
    db.close();
    return list;
}

StoreResult ScheduleStore::add(const records::ScheduleRow& row)
{
    records::CQzLogDatabase db;
    if (StoreResult result = open(db); !result.ok)
        return result;
    const bool inserted = records::insertScheduleRow(db, row);
    // The message is built before close(), while the handle still describes the failed insert.
    StoreResult result{inserted, inserted ? std::string() : m_path + ": " + db.lastError().message};
    db.close();
    return result;
}

// Stops at the first apply time that fails, so the ones after it are not tried. An empty list
// still opens the file and then reports success.
StoreResult ScheduleStore::remove(const std::vector<std::u16string>& applyTimes)
{
    records::CQzLogDatabase db;
    if (StoreResult result = open(db); !result.ok)
        return result;
    StoreResult result{true, {}};
    for (const std::u16string& applyTime : applyTimes) {
        if (!records::deleteScheduleRows(db, applyTime)) {
            result = {false, m_path + ": " + db.lastError().message};
            break;
        }
    }
    db.close();
    return result;
}

// The result points into list and is valid only as long as that vector is not changed.
const ScheduleEntry* dueEntry(const std::vector<ScheduleEntry>& list, const records::LocalTime& now)
{
    const std::u16string time = timeText(now.hour, now.minute);
    const auto first = std::find_if(list.begin(), list.end(),
                                    [&](const ScheduleEntry& entry) { return entry.time == time; });
    if (first == list.end())
        return nullptr;
    const ScheduleEntry& entry = *first;
    bool due = false;
    // On Tuesday 5 March 2024 at 9:05, an entry timed "09:05:00" is due as a single run with
    // "2024/03/05", as a weekly one with "화요일" and as a monthly one with "05". A monthly "31" is
    // not due in shorter months, and an unknown period leaves due false.
    if (entry.period == u"0")
        due = entry.date == dateText(now.year, now.month, now.day);
    else if (entry.period == u"1")
        due = true;
    else if (entry.period == u"2")
        due = entry.date == dayName(now.year, now.month, now.day);
    else if (entry.period == u"3")
        due = entry.date == W(text::format("%02d", now.day));
    return due ? &entry : nullptr;
}

void scheduledScan(ScheduleActions& actions, const std::u16string& target)
{
    std::u16string game;
    if (actions.scanRunning()) {
        const std::u16string text = u"검사 진행 중이므로 스케쥴 검사를 중단합니다.";
        actions.writeLog(logRecord(records::kLogScan, 0, kScanLogName, text));
        // The refusal is logged in either case, but the balloon appears only when no game runs.
        if (!actions.gameRunning(game))
            actions.balloon(text, u"스케쥴 검사");
        return;
    }
    // This follows the scan check, so when both apply the log names the running scan and not the
    // game. The call also fills in the name the message needs.
    if (actions.gameRunning(game)) {
        const std::u16string text =
            replaceFirst(u"[게임 모드] %s 실행중으로 스케쥴 검사가 차단 되었습니다.", game);
        actions.writeLog(logRecord(records::kLogScan, 0, kScanLogName, text));
        actions.balloon(text, u"스케쥴 검사");
        return;
    }
    actions.writeLog(
        logRecord(records::kLogScan, 0, kScanLogName, u"스케줄 검사가 진행 되었습니다."));
    actions.balloon(u"스케줄 검사가 진행 됩니다.", u"스케줄 검사");
    actions.startScan(target);
}

// The game check comes before the file check, so a missing file goes unreported while a game runs.
void scheduledProgramStart(ScheduleActions& actions, const std::u16string& path)
{
    std::u16string game;
    if (actions.gameRunning(game)) {
        const std::u16string text =
            replaceFirst(u"[게임 모드] %s 실행중으로 스케쥴 실행이 차단 되었습니다.", game);
        actions.writeLog(logRecord(records::kLogUtil, 2, kUtilLogName, text));
        actions.balloon(text, u"스케줄 실행");
        return;
    }
    // A program that is gone is said as such, not logged as started.
    std::error_code error;
    // The error_code overload keeps exists from throwing, for example on a folder that cannot be
    // searched; such an error counts as not found.
    if (path.empty() || !std::filesystem::exists(text::toUtf8(path), error)) {
        const std::u16string text =
            replaceFirst(u"스케줄 실행 파일을 찾을 수 없습니다: \"%s\"", path);
        actions.writeLog(logRecord(records::kLogUtil, 1, kUtilLogName, text));
        actions.balloon(text, u"스케줄 실행");
        return;
    }
    actions.writeLog(
        logRecord(records::kLogUtil, 2, kUtilLogName,
                  replaceFirst(u"스케줄에 의해 \"%s\" 파일이 실행 되었습니다. ", path)));
    actions.balloon(path, u"스케줄 실행");
    if (!actions.openPath(path))
        debug::output("QzFree: the scheduled program could not be started: " + text::toUtf8(path));
}

void scheduledShutdown(ScheduleActions& actions)
{
    std::u16string game;
    if (actions.gameRunning(game)) {
        const std::u16string text =
            replaceFirst(u"[게임 모드] %s 실행중으로 스케쥴 종료가 차단 되었습니다.", game);
        actions.writeLog(logRecord(records::kLogUtil, 2, kUtilLogName, text));
        actions.balloon(text, u"스케줄 종료");
        return;
    }
    // The log entry and the balloon go out before powerOff, because the system may already be
    // going down once that call succeeds.
    actions.writeLog(
        logRecord(records::kLogUtil, 2, kUtilLogName, u"스케줄에 의해 컴퓨터가 종료 되었습니다."));
    actions.balloon(u"스케줄에 의해 컴퓨터가 종료 됩니다.", u"스케줄 종료");
    std::string reason;
    if (!actions.powerOff(reason)) {
        // The entry above said it shut down: a refusal must not stay unsaid.
        actions.writeLog(logRecord(records::kLogUtil, 1, kUtilLogName,
                                   u"스케줄 종료가 거부 되었습니다: " + W(reason)));
    }
}

std::optional<ScheduleEntry> ScheduleChecker::tick(const std::vector<ScheduleEntry>& list,
                                                   const records::LocalTime& now)
{
    const ScheduleEntry* entry = dueEntry(list, now);
    if (!entry)
        return std::nullopt;
    // Minutes since 1970-01-01 by the local clock: 1970-01-02 00:05 gives 1 * 1440 + 0 * 60 + 5 =
    // 1445. Because the date is part of the number, a daily entry acts again the next day.
    const long long minute =
        static_cast<long long>(daysOf(now.year, now.month, now.day).time_since_epoch().count()) *
            1440 +
        now.hour * 60 + now.minute;
    // Both parts must match, so a different entry that becomes due within the same minute, say
    // after the list was edited, still acts.
    if (m_last && m_last->first == minute && m_last->second == *entry)
        return std::nullopt;
    // Remembered before the action runs, so a tick that arrives while it is still running already
    // counts as a repeat.
    m_last = std::make_pair(minute, *entry);
    const ScheduleEntry acted = *entry; // the actions may rebuild the list
    // An unknown kind runs nothing and yields nullopt, although m_last already holds it.
    if (acted.kind == u"0")
        scheduledScan(m_actions, acted.target);
    else if (acted.kind == u"1")
        scheduledProgramStart(m_actions, acted.target);
    else if (acted.kind == u"2")
        scheduledShutdown(m_actions);
    else
        return std::nullopt;
    return acted;
}

} // namespace qz::scheduler
