/*
 * Follows a scheduled task from the add request to the action it sets off. A request becomes a
 * row, ScheduleStore keeps the row in a password-protected file, and the store hands back one list
 * for display and another for the clock check. dueEntry and ScheduleChecker pick the entry whose
 * time has come, and the scheduled functions act through the ScheduleActions interface, which
 * RecordingActions fakes so that those tests scan nothing and switch nothing off. The tests at the
 * end work with real files, a started script and a private message bus instead.
 */
#include "tools/scheduler/schedule.h"

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "records/statements.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"
#include "tests/tools/private_bus.h"
#include "tools/scheduler/system_actions.h"

namespace qz::scheduler {
namespace {

// Used both to create the database in SetUp and to open it through ScheduleStore. The two must
// agree, and a test that wants a refused open passes a different password.
constexpr char16_t kPassword[] = u"pass-for-tests";

// Seconds default to 0, so a case needs to name them just where they matter, as in the apply times
// and the ticks inside one minute.
records::LocalTime at(int y, int mo, int d, int h, int mi, int s = 0)
{
    return {y, mo, d, h, mi, s};
}

// Records what the scheduled actions ask for.
class RecordingActions : public ScheduleActions
{
public:
    // The answers the fake gives. A test sets them before it calls the code under test; as they
    // stand, nothing is running and both opening and powering off succeed.
    bool scanIsRunning = false;
    std::u16string game;
    bool powerOffAnswer = true;
    bool openAnswer = true;
    // Records are kept in call order, so an index also checks sequence: logs[1] is the second
    // record written through this object.
    std::vector<records::LogRecord> logs;
    std::vector<std::pair<std::u16string, std::u16string>> balloons;
    std::vector<std::u16string> scans;
    std::vector<std::u16string> opened;
    int powerOffs = 0;

    bool scanRunning() override { return scanIsRunning; }
    bool gameRunning(std::u16string& name) override
    {
        // The name is handed over even when it is empty, because the empty string is what makes
        // the answer false. One field therefore sets both the name and the yes or no.
        name = game;
        return !game.empty();
    }
    void writeLog(const records::LogRecord& record) override { logs.push_back(record); }
    void balloon(const std::u16string& text, const std::u16string& title) override
    {
        balloons.emplace_back(text, title);
    }
    void startScan(const std::u16string& target) override { scans.push_back(target); }
    bool openPath(const std::u16string& path) override
    {
        // The path is recorded before the answer is given, so a refused open still leaves a trace.
        opened.push_back(path);
        return openAnswer;
    }
    bool powerOff(std::string& reason) override
    {
        ++powerOffs;
        // The reason is written on refusal alone; after a success the caller's string stays as it
        // was.
        if (!powerOffAnswer)
            reason = "refused";
        return powerOffAnswer;
    }
};

class ScheduleStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        path = m_temp.file("Schedule.sdl");
        // Each test gets a new, empty schedule table in its own folder. The database is closed
        // again here because the tests reach the file through ScheduleStore, by path and password.
        records::CQzLogDatabase db(kPassword);
        ASSERT_TRUE(db.create(path, records::kAdminUser, kPassword, records::kTableName,
                              records::TableKind::Schedule));
        db.close();
    }

    test::TempFolder m_temp;
    std::string path;
};

// Builds a request for 2026/03/07 at 09:05. The drop-down text carries the weekday of a weekly
// task or the day of a monthly one. The apostrophe in the name is there so that every row stored
// from this helper also tests the quoting of text.
AddRequest request(int kind, int period, std::u16string dropDown = {}, std::u16string label = {})
{
    AddRequest r;
    r.name = u"it's mine";
    r.kind = kind;
    r.period = period;
    r.year = 2026;
    r.month = 3;
    r.day = 7;
    r.hour = 9;
    r.minute = 5;
    r.dropDown = std::move(dropDown);
    r.label = std::move(label);
    // Copied from r.label and not from the parameter, whose text was moved away one line earlier.
    // A test that needs the target to differ from the shown label sets it afterwards.
    r.target = r.label;
    return r;
}

TEST(ScheduleTexts, AddedRowsByKindAndPeriod)
{
    // This is the moment of adding, and it fills the last column in brackets. It differs from the
    // planned 09:05:00, so mixing up the two times would show.
    const auto now = at(2026, 3, 1, 13, 4, 59);
    struct Case
    {
        AddRequest request;
        ListRow row;
    };
    // A one-time task shows its full date, a daily one shows no date, and weekly and monthly ones
    // show the drop-down text in brackets. An empty scan label becomes the basic scan text, and a
    // shutdown gets a fixed text although its label is empty.
    const Case cases[] = {
        {request(KindScan, PeriodOnce),
         {u"it's mine", u"검사", u"1회[2026/03/07]", u"09:05:00", u"기본 검사",
          u"[2026/03/01 13:04:59]"}},
        {request(KindProgram, PeriodDaily, {}, u"/usr/bin/true"),
         {u"it's mine", u"실행", u"매일", u"09:05:00", u"/usr/bin/true", u"[2026/03/01 13:04:59]"}},
        {request(KindShutdown, PeriodWeekly, u"화요일"),
         {u"it's mine", u"종료", u"매주[화요일]", u"09:05:00", u"시스템 종료",
          u"[2026/03/01 13:04:59]"}},
        {request(KindScan, PeriodMonthly, u"07", u"기본 검사 + /home,"),
         {u"it's mine", u"검사", u"매달[07일]", u"09:05:00", u"기본 검사 + /home,",
          u"[2026/03/01 13:04:59]"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(addedListRow(c.request, now), c.row) << text::toUtf8(c.row.period);
    // The stored row keeps in one date column what the list shows in several forms. A weekly row
    // holds the weekday there, while a daily row still holds the request's date, 2026/03/07,
    // although its period column doesn't show it.
    const records::ScheduleRow weekly =
        rowOfRequest(request(KindShutdown, PeriodWeekly, u"화요일"), now);
    EXPECT_EQ(weekly.date, u"화요일");
    EXPECT_EQ(rowOfRequest(request(KindScan, PeriodDaily), now).date, u"2026/03/07");
}

TEST_F(ScheduleStoreTest, AddLoadAndMemoryListRoundTrip)
{
    ScheduleStore store(path, kPassword);
    // Label and target differ on purpose: the display list must give back the label and the memory
    // list the bare target, so the store has to keep both.
    AddRequest monthly = request(KindScan, PeriodMonthly, u"31", u"기본 검사 + /srv,");
    monthly.target = u"/srv,";
    ASSERT_TRUE(store.add(rowOfRequest(monthly, at(2026, 1, 1, 0, 0, 1))).ok);
    ASSERT_TRUE(
        store.add(rowOfRequest(request(KindShutdown, PeriodOnce), at(2026, 1, 2, 0, 0, 1))).ok);
    // Kind 7 and period 9 match none of the known values. Such a row is still stored and listed,
    // and it doesn't make the load fail.
    AddRequest odd = request(7, 9);
    ASSERT_TRUE(store.add(rowOfRequest(odd, at(2026, 1, 3, 0, 0, 1))).ok);

    const auto list = store.loadList();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    // Newest first; an unknown kind and period leave their columns empty.
    EXPECT_EQ((*list)[0].action, u"");
    EXPECT_EQ((*list)[0].period, u"");
    EXPECT_EQ((*list)[1].action, u"종료");
    EXPECT_EQ((*list)[1].target, u""); // a loaded shutdown shows its (empty) target
    EXPECT_EQ((*list)[2].name, u"it's mine");
    EXPECT_EQ((*list)[2].period, u"매월[31일]"); // loaded rows say 매월, added ones 매달
    EXPECT_EQ((*list)[2].target, u"기본 검사 + /srv,");

    // The memory list starts with the row that was added first, the one the display list shows
    // last. That order matters because dueEntry looks no further than the first entry of a given
    // time.
    const auto memory = store.memoryList();
    ASSERT_EQ(memory.size(), 3u);
    // The entry's fields are text in the order kind, period, date, time, target. A monthly scan on
    // the 31st therefore reads 0, 3, 31, 09:05:00 and the target folder.
    EXPECT_EQ(memory[0], (ScheduleEntry{u"0", u"3", u"31", u"09:05:00", u"/srv,"}));
}

TEST_F(ScheduleStoreTest, DeleteByApplyTimeRemovesRowsOfTheSameSecond)
{
    // Rows are deleted by their apply time, which is exact to the second and need not be unique.
    // Two rows share 05:05:05 and one has 05:05:06, so the first removal takes two of the three
    // and the second removal takes the last.
    ScheduleStore store(path, kPassword);
    const auto second = at(2026, 5, 5, 5, 5, 5);
    ASSERT_TRUE(store.add(rowOfRequest(request(KindScan, PeriodDaily), second)).ok);
    ASSERT_TRUE(store.add(rowOfRequest(request(KindProgram, PeriodDaily), second)).ok);
    ASSERT_TRUE(
        store.add(rowOfRequest(request(KindScan, PeriodDaily), at(2026, 5, 5, 5, 5, 6))).ok);
    ASSERT_TRUE(store.remove({applyTimeText(second)}).ok);
    EXPECT_EQ(store.loadList()->size(), 1u);
    // Written out by hand to pin the format that applyTimeText yields: brackets, slashes and
    // two-digit fields.
    ASSERT_TRUE(store.remove({u"[2026/05/05 05:05:06]"}).ok);
    EXPECT_TRUE(store.loadList()->empty());
}

TEST_F(ScheduleStoreTest, DamagedOrForeignFilesGiveAClearError)
{
    std::string error;
    // A wrong password must show up as an error that names the file. The memory list has no error
    // to return, so it comes back empty, and adding a row fails as well.
    ScheduleStore wrongPassword(path, u"another");
    EXPECT_FALSE(wrongPassword.loadList(&error));
    EXPECT_NE(error.find("Schedule.sdl"), std::string::npos);
    EXPECT_TRUE(wrongPassword.memoryList().empty());
    EXPECT_FALSE(wrongPassword.add(rowOfRequest(request(0, 0), at(2026, 1, 1, 1, 1))).ok);

    std::ofstream(m_temp.file("damaged.sdl")) << "not a database at all";
    ScheduleStore damaged(m_temp.file("damaged.sdl"), kPassword);
    // Cleared so that the check below sees a message from this store and not the one left by the
    // wrong password.
    error.clear();
    EXPECT_FALSE(damaged.loadList(&error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(damaged.remove({u"x"}).ok);
    // Loading from a path with no file must fail without creating that file; otherwise a mistyped
    // path would turn into an empty schedule.
    ScheduleStore missing(m_temp.file("missing.sdl"), kPassword);
    EXPECT_FALSE(missing.loadList());
    EXPECT_FALSE(std::filesystem::exists(m_temp.file("missing.sdl")));
}

TEST(ScheduleDueRule, Table)
{
    // 2026-03-07 is a Saturday; April has no 31st.
    struct Case
    {
        std::vector<ScheduleEntry> list;
        records::LocalTime now;
        int due; // index of the due entry, -1 for none
    };
    // The second field is the period: 0 is once, 1 daily, 2 weekly and 3 monthly. It decides how
    // the third field is read: as a date, not at all, as a weekday name or as a day of the month.
    const ScheduleEntry onceToday{u"0", u"0", u"2026/03/07", u"09:05:00", {}};
    const ScheduleEntry onceOther{u"0", u"0", u"2026/03/06", u"09:05:00", {}};
    const ScheduleEntry daily{u"1", u"1", u"2026/01/01", u"09:05:00", u"/bin/true"};
    const ScheduleEntry saturday{u"2", u"2", u"토요일", u"09:05:00", {}};
    const ScheduleEntry monday{u"2", u"2", u"월요일", u"09:05:00", {}};
    const ScheduleEntry day31{u"0", u"3", u"31", u"09:05:00", {}};
    const ScheduleEntry midnight{u"0", u"1", u"", u"00:00:00", {}};
    // Its time matches the cases at 09:05 but its period is no number, so it comes first for that
    // time and yet can't be due.
    const ScheduleEntry badPeriod{u"0", u"x", u"", u"09:05:00", {}};
    // Hour and minute must match and the seconds don't count: 09:05:30 finds the 09:05:00 entry,
    // 09:06 does not. The search stops at the first entry with that time, due or not. So a Monday
    // entry ahead of a daily one hides it on a Saturday, while a midnight entry ahead of it has
    // another time and is passed over, giving index 1.
    const Case cases[] = {
        {{onceToday}, at(2026, 3, 7, 9, 5, 30), 0},
        {{onceOther}, at(2026, 3, 7, 9, 5), -1}, // a past date never acts
        {{onceToday}, at(2026, 3, 7, 9, 6), -1},
        {{daily}, at(2030, 12, 31, 9, 5), 0},
        {{saturday}, at(2026, 3, 7, 9, 5), 0},
        {{monday}, at(2026, 3, 7, 9, 5), -1},
        {{monday}, at(2026, 3, 9, 9, 5), 0},
        {{day31}, at(2026, 3, 31, 9, 5), 0},
        {{day31}, at(2026, 4, 30, 9, 5), -1},
        {{midnight}, at(2026, 4, 30, 0, 0, 1), 0},
        {{badPeriod, daily}, at(2026, 3, 7, 9, 5), -1},
        // Only the first entry of the time is examined.
        {{monday, daily}, at(2026, 3, 7, 9, 5), -1},
        {{daily, monday}, at(2026, 3, 7, 9, 5), 0},
        {{midnight, daily}, at(2026, 3, 7, 9, 5), 1},
        {{}, at(2026, 3, 7, 9, 5), -1},
    };
    int index = 0;
    for (const Case& c : cases) {
        // The result points into the caller's list, which is why the check compares addresses. The
        // list has to outlive the use of the pointer.
        const ScheduleEntry* entry = dueEntry(c.list, c.now);
        if (c.due < 0)
            EXPECT_EQ(entry, nullptr) << "case " << index;
        else
            EXPECT_EQ(entry, &c.list[static_cast<std::size_t>(c.due)]) << "case " << index;
        ++index;
    }
    // These names must equal the weekday words stored in the date column, since weekly entries are
    // matched by that text.
    EXPECT_EQ(dayName(2026, 3, 8), u"일요일");
    EXPECT_EQ(dayName(2026, 3, 9), u"월요일");
}

TEST(ScheduleChecker, ActsOncePerMinuteAndSkipsMissedMinutes)
{
    RecordingActions actions;
    ScheduleChecker checker(actions);
    // A daily entry may have an empty date, because its period makes the date irrelevant.
    const std::vector<ScheduleEntry> list = {{u"0", u"1", u"", u"09:05:00", u"/home,"}};
    EXPECT_TRUE(checker.tick(list, at(2026, 3, 7, 9, 5, 1)));
    EXPECT_FALSE(checker.tick(list, at(2026, 3, 7, 9, 5, 58))); // second tick in the minute
    EXPECT_FALSE(checker.tick(list, at(2026, 3, 7, 9, 7, 0)));  // late: 09:05 and 09:06 passed
    EXPECT_TRUE(checker.tick(list, at(2026, 3, 8, 9, 5, 0)));   // the next day
    // Four ticks give two scans, at 09:05:01 on the 7th and at 09:05:00 on the 8th. What the
    // checker remembers must therefore tell the days apart; the bare hour and minute would block
    // the second day.
    EXPECT_EQ(actions.scans, (std::vector<std::u16string>{u"/home,", u"/home,"}));
}

TEST(ScheduledActions, ScanHeldBackOrStarted)
{
    {
        RecordingActions actions;
        // A running scan holds the new one back: the attempt is logged, a balloon tells the user
        // and no scan is started.
        actions.scanIsRunning = true;
        scheduledScan(actions, u"/srv,");
        ASSERT_EQ(actions.logs.size(), 1u);
        EXPECT_EQ(actions.logs[0].database, records::kLogScan);
        EXPECT_EQ(actions.logs[0].logType, 0);
        EXPECT_EQ(actions.logs[0].logName, u"QzFreeScan");
        EXPECT_EQ(actions.logs[0].contents, u"검사 진행 중이므로 스케쥴 검사를 중단합니다.");
        ASSERT_EQ(actions.balloons.size(), 1u);
        EXPECT_EQ(actions.balloons[0].second, u"스케쥴 검사");
        EXPECT_TRUE(actions.scans.empty());
    }
    {
        RecordingActions actions;
        // Both obstacles at once still give a single log record, so the function stops at the
        // first one it reports.
        actions.scanIsRunning = true;
        actions.game = u"스타";
        scheduledScan(actions, u"");
        EXPECT_EQ(actions.logs.size(), 1u);
        EXPECT_TRUE(actions.balloons.empty()); // no balloon over a game
    }
    {
        RecordingActions actions;
        // Here the game itself is the obstacle. Its name goes into the message, and the log and
        // the balloon carry the same text.
        actions.game = u"스타";
        scheduledScan(actions, u"");
        ASSERT_EQ(actions.logs.size(), 1u);
        EXPECT_EQ(actions.logs[0].contents,
                  u"[게임 모드] 스타 실행중으로 스케쥴 검사가 차단 되었습니다.");
        EXPECT_EQ(actions.balloons[0].first, actions.logs[0].contents);
        EXPECT_TRUE(actions.scans.empty());
    }
    {
        RecordingActions actions;
        // With nothing in the way the scan is logged, announced and started. The empty target is
        // passed on unchanged.
        scheduledScan(actions, u"");
        EXPECT_EQ(actions.logs[0].contents, u"스케줄 검사가 진행 되었습니다.");
        EXPECT_EQ(actions.balloons[0], std::make_pair(std::u16string(u"스케줄 검사가 진행 됩니다."),
                                                      std::u16string(u"스케줄 검사")));
        EXPECT_EQ(actions.scans, std::vector<std::u16string>{u""});
    }
}

TEST(ScheduledActions, ProgramStartAndShutdown)
{
    test::TempFolder temp;
    const std::string program = temp.file("tool");
    // The file has to exist but needs no execute permission, because RecordingActions notes the
    // path and runs nothing.
    std::ofstream(program) << "#!/bin/sh\n";
    const std::u16string path = text::fromUtf8(program);
    {
        RecordingActions actions;
        scheduledProgramStart(actions, path);
        ASSERT_EQ(actions.logs.size(), 1u);
        EXPECT_EQ(actions.logs[0].database, records::kLogUtil);
        EXPECT_EQ(actions.logs[0].logType, 2);
        EXPECT_EQ(actions.logs[0].logName, u"스케쥴");
        EXPECT_EQ(actions.logs[0].contents,
                  u"스케줄에 의해 \"" + path + u"\" 파일이 실행 되었습니다. ");
        EXPECT_EQ(actions.balloons[0], std::make_pair(path, std::u16string(u"스케줄 실행")));
        EXPECT_EQ(actions.opened, std::vector<std::u16string>{path});
    }
    {
        RecordingActions actions;
        // A path with no file behind it is logged with type 1, not the type 2 of a start, and
        // openPath is never called.
        scheduledProgramStart(actions, path + u".gone");
        ASSERT_EQ(actions.logs.size(), 1u);
        EXPECT_EQ(actions.logs[0].logType, 1);
        EXPECT_TRUE(actions.opened.empty());
    }
    {
        RecordingActions actions;
        // A running game blocks program starts and shutdowns alike. Both calls share one recorder,
        // so the shutdown's log and balloon are found at index 1.
        actions.game = u"G";
        scheduledProgramStart(actions, path);
        EXPECT_EQ(actions.logs[0].contents,
                  u"[게임 모드] G 실행중으로 스케쥴 실행이 차단 되었습니다.");
        EXPECT_EQ(actions.balloons[0].second, u"스케줄 실행");
        scheduledShutdown(actions);
        EXPECT_EQ(actions.logs[1].contents,
                  u"[게임 모드] G 실행중으로 스케쥴 종료가 차단 되었습니다.");
        EXPECT_EQ(actions.balloons[1].second, u"스케줄 종료");
        EXPECT_EQ(actions.powerOffs, 0);
    }
    {
        RecordingActions actions;
        // The shutdown is logged and announced before the power-off is requested, since there may
        // be no time to write afterwards. A refusal thus leaves two records: the announcement
        // first, then the failure.
        actions.powerOffAnswer = false;
        scheduledShutdown(actions);
        EXPECT_EQ(actions.powerOffs, 1);
        ASSERT_EQ(actions.logs.size(), 2u);
        EXPECT_EQ(actions.logs[0].contents, u"스케줄에 의해 컴퓨터가 종료 되었습니다.");
        EXPECT_EQ(actions.balloons[0].first, u"스케줄에 의해 컴퓨터가 종료 됩니다.");
        EXPECT_EQ(actions.logs[1].logType, 1); // the refusal is logged after
    }
}

TEST(SystemActions, DesktopExecLines)
{
    using Args = std::vector<std::string>;
    // Field codes such as %U and %f are dropped because no file is passed, and %% becomes a single
    // %. Double quotes hold an argument with spaces together, and a backslash inside them keeps a
    // quote character. A quote that is never closed makes the whole line give no arguments.
    EXPECT_EQ(desktopExecArguments("gedit %U"), (Args{"gedit"}));
    EXPECT_EQ(desktopExecArguments("\"/opt/my app/run\" --x=%%y %f"),
              (Args{"/opt/my app/run", "--x=%y"}));
    EXPECT_EQ(desktopExecArguments("sh -c \"echo \\\"hi\\\"\""), (Args{"sh", "-c", "echo \"hi\""}));
    EXPECT_EQ(desktopExecArguments("\"unterminated"), Args{});
    // Exec counts in the Desktop Entry group alone, and blanks around the equals sign are removed.
    // The key must match in full, so Executable is not taken for it.
    EXPECT_EQ(desktopExecLine("[Other]\nExec=no\n[Desktop Entry]\nName=x\nExec = run me\n"),
              "run me");
    EXPECT_EQ(desktopExecLine("[Desktop Entry]\nExecutable=no\n"), "");
}

TEST(SystemActions, OpenStartsProgramsAndDesktopEntriesDetached)
{
    test::TempFolder temp;
    // The script creates the file named by its first argument. When the marker appears, the
    // program was really started and its quoted argument arrived intact.
    const std::string script = temp.file("mark.sh");
    std::ofstream(script) << "#!/bin/sh\ntouch \"$1\"\n";
    ::chmod(script.c_str(), 0700);
    const std::string marker = temp.file("started");
    const std::string desktop = temp.file("mark.desktop");
    std::ofstream(desktop) << "[Desktop Entry]\nType=Application\nExec=\"" << script << "\" \""
                           << marker << "\" %f\n";
    std::string error;
    ASSERT_TRUE(openWithShell(desktop, &error)) << error;
    // The program runs detached, so openWithShell can return before the script has done its work.
    // The marker has to be waited for; checking it once would fail at random.
    EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(marker); }));
    EXPECT_FALSE(openWithShell(temp.file("gone"), &error));
    EXPECT_NE(error.find("no such file"), std::string::npos);
    // An entry without an Exec line leaves nothing to start and must count as a failure, not as a
    // silent success.
    std::ofstream(temp.file("empty.desktop")) << "[Desktop Entry]\n";
    EXPECT_FALSE(openWithShell(temp.file("empty.desktop"), &error));
}

TEST(LogindPowerOff, CallsPowerOffWithoutInteractionOnTheBus)
{
    test::PrivateBus bus;
    // Without dbus-daemon there is no bus to test against, so the test is skipped and not failed.
    if (bus.address().empty())
        GTEST_SKIP() << "dbus-daemon could not be started";
    test::TempFolder temp;
    const std::string record = temp.file("calls");
    ASSERT_TRUE(bus.startService({"login1", record}, "org.freedesktop.login1"));
    std::string reason;
    EXPECT_TRUE(makeLogindPowerOff(bus.address())->powerOff(reason)) << reason;
    std::ifstream in(record);
    std::string line;
    std::getline(in, line);
    // The record holds the method and its argument. False means that logind may not ask the user
    // for authorization, which suits a task that runs with nobody at the screen.
    EXPECT_EQ(line, "PowerOff false");
}

TEST(LogindPowerOff, RefusalAndMissingServiceGiveTheReason)
{
    test::PrivateBus bus;
    if (bus.address().empty())
        GTEST_SKIP() << "dbus-daemon could not be started";
    std::string reason;
    // Called before any service has taken the name, so the bus itself answers with ServiceUnknown.
    // Starting the service earlier would remove this case.
    EXPECT_FALSE(makeLogindPowerOff(bus.address())->powerOff(reason));
    EXPECT_NE(reason.find("ServiceUnknown"), std::string::npos) << reason;
    test::TempFolder temp;
    ASSERT_TRUE(
        bus.startService({"login1", temp.file("calls"), "refuse"}, "org.freedesktop.login1"));
    // Emptied so that the next search looks at the refusal's text alone.
    reason.clear();
    EXPECT_FALSE(makeLogindPowerOff(bus.address())->powerOff(reason));
    EXPECT_NE(reason.find("AccessDenied"), std::string::npos) << reason;
    // The third way to fail: no socket exists at the address, so the connection can't even be
    // made.
    EXPECT_FALSE(makeLogindPowerOff("unix:path=" + temp.file("no-bus"))->powerOff(reason));
}

} // namespace
} // namespace qz::scheduler
