/*
 * Gives GameModeCheck fixed process lists, a fixed privilege answer and scripted work-area
 * readings, and checks whether it reports a game and under which name. The on/off switch comes
 * from a QzFree.ini that the tests write into the fixture's folder. A table covers single
 * questions; further tests cover changes during the life of one check object, long names, the
 * default sources and the loading of an absent game list.
 */
#include "app/game_mode.h"

#include <cstdio>
#include <memory>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/support/temp_folder.h"

namespace qz::gamemode {
namespace {

// The two areas differ only in the bottom edge, 1040 against 1080, which is enough to count as a
// change.
constexpr WorkArea kDesktop{0, 0, 1920, 1040};
constexpr WorkArea kFullScreen{0, 0, 1920, 1080};

// Without an imagePath the entry gets a path ending in exeFile. Passing one lets a test make the
// two disagree, as the "<unknown>" row does.
process::ProcessEntry running(const char* exeFile, const char* imagePath = nullptr)
{
    process::ProcessEntry entry;
    entry.exeFile = exeFile;
    entry.imagePath = imagePath ? imagePath : std::string("/opt/games/") + exeFile;
    return entry;
}

// One key is all lower case and one is mixed, so the rows can show that case is ignored on the
// list's side as well as on the process's side.
const GameList kGames = {
    {u"starcraft.exe", u"스타크래프트"},
    {u"Wow.exe", u"월드 오브 워크래프트"},
};

// Work-area readings in call order: the first one is the measurement at start, the last one
// repeats for every later call.
std::function<std::optional<WorkArea>()> workAreas(std::vector<std::optional<WorkArea>> readings)
{
    // The counter is shared because the lambda's call operator is const and copies of the
    // std::function must go on counting together.
    auto calls = std::make_shared<std::size_t>(0);
    return [readings = std::move(readings), calls] {
        // With two readings, calls 0, 1, 2 give indexes 0, 1, 1. The list must not be empty:
        // size() - 1 would wrap around and the index would be out of range.
        const std::size_t i = std::min(*calls, readings.size() - 1);
        ++*calls;
        return readings[i];
    };
}

class GameModeTest : public ::testing::Test
{
protected:
    // GoogleTest builds a new fixture for each test, so every test has its own folder object.
    test::TempProgramFolder m_folder;

    void writeIni(const std::string& text) { test::writeFile(m_folder.file("QzFree.ini"), text); }

    Sources sources(std::vector<process::ProcessEntry> processes, bool privilege = true,
                    std::function<std::optional<WorkArea>()> area = {}) const
    {
        Sources s;
        // The list is moved into the closure, so the sources stay valid after the argument is
        // gone.
        s.processes = [processes = std::move(processes)] { return processes; };
        s.debugPrivilege = [privilege] { return privilege; };
        s.workArea = std::move(area);
        return s;
    }
};

TEST_F(GameModeTest, AnswersPerSettingProcessesAndWorkArea)
{
    using Readings = std::vector<std::optional<WorkArea>>;
    struct Case
    {
        const char* what;
        const char* ini; // nullptr: no settings file
        std::vector<process::ProcessEntry> processes;
        GameList games;
        // The first reading is the area at start, the second the one at the question.
        Readings areas; // empty: no work-area provider
        bool privilege;
        bool expectRunning;
        std::u16string expectName;
    };
    // A listed process yields the name from the list, while a changed area alone yields true with
    // an empty name. In the row with WOW.EXE before starcraft.exe the list has the opposite order,
    // so the expected name shows that process order decides. The last row has no games, processes
    // or areas, so its true can come only from the refused privilege.
    const Case cases[] = {
        {"listed process in upper case",
         "[ETC]\nGAMEMODE=TRUE\n",
         {running("bash"), running("STARCRAFT.EXE")},
         kGames,
         {},
         true,
         true,
         u"스타크래프트"},
        {"listed name in mixed case, running in lower case",
         "[ETC]\nGAMEMODE=TRUE\n",
         {running("wow.exe")},
         kGames,
         {},
         true,
         true,
         u"월드 오브 워크래프트"},
        {"switch FALSE holds even with a game and a changed area",
         "[ETC]\nGAMEMODE=FALSE\n",
         {running("starcraft.exe")},
         kGames,
         {kDesktop, kFullScreen},
         true,
         false,
         u""},
        {"switch in lower case is off",
         "[ETC]\nGAMEMODE=true\n",
         {running("starcraft.exe")},
         kGames,
         {},
         true,
         false,
         u""},
        {"key missing reads as on",
         "[ETC]\nSCHEDULEBACK=FALSE\n",
         {running("starcraft.exe")},
         kGames,
         {},
         true,
         true,
         u"스타크래프트"},
        {"settings file missing reads as on",
         nullptr,
         {running("starcraft.exe")},
         kGames,
         {},
         true,
         true,
         u"스타크래프트"},
        {"unlisted process, area unchanged",
         nullptr,
         {running("bash"), running("firefox-esr")},
         kGames,
         {kDesktop, kDesktop},
         true,
         false,
         u""},
        {"unlisted process, area changed",
         nullptr,
         {running("bash")},
         kGames,
         {kDesktop, kFullScreen},
         true,
         true,
         u""},
        {"only a moved area is a change too",
         nullptr,
         {},
         kGames,
         {kDesktop, WorkArea{1920, 0, 3840, 1040}},
         true,
         true,
         u""},
        {"area not measurable now counts as unchanged",
         nullptr,
         {running("bash")},
         kGames,
         {kDesktop, std::nullopt},
         true,
         false,
         u""},
        {"area not measured at start counts as unchanged",
         nullptr,
         {running("bash")},
         kGames,
         {std::nullopt, kFullScreen},
         true,
         false,
         u""},
        {"part of a listed name does not match",
         nullptr,
         {running("craft.exe"), running("starcraft.exe.bak"), running("xstarcraft.exe")},
         kGames,
         {},
         true,
         false,
         u""},
        {"first running process in enumeration order names the game",
         nullptr,
         {running("WOW.EXE"), running("starcraft.exe")},
         kGames,
         {},
         true,
         true,
         u"월드 오브 워크래프트"},
        {"process that could not be opened never matches",
         nullptr,
         {running("starcraft.exe", "<unknown>")},
         kGames,
         {},
         true,
         false,
         u""},
        {"empty game list, area unchanged",
         nullptr,
         {running("starcraft.exe")},
         {},
         {kDesktop, kDesktop},
         true,
         false,
         u""},
        {"empty game list, area changed",
         nullptr,
         {running("starcraft.exe")},
         {},
         {kDesktop, kFullScreen},
         true,
         true,
         u""},
        {"no access to the processes holds everything back", nullptr, {}, {}, {}, false, true, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one folder, so the settings of the row before must go; otherwise a row
        // with a null ini would read them. Failure to remove an absent file does not matter.
        std::remove(m_folder.file("QzFree.ini").c_str());
        if (c.ini)
            writeIni(c.ini);
        // An empty reading list becomes a null provider here, which also keeps workAreas() from
        // getting an empty list.
        const GameModeCheck check(c.games, sources(c.processes, c.privilege,
                                                   c.areas.empty() ? nullptr : workAreas(c.areas)));
        // Starts with text in it so that the rows expecting an empty name prove that the call
        // clears it.
        std::u16string name = u"left over";
        EXPECT_EQ(check.IsGameRunning(name), c.expectRunning);
        EXPECT_EQ(name, c.expectName);
    }
}

TEST_F(GameModeTest, SwitchAndWorkAreaAreReadAtEachQuestionAgainstTheAreaAtStart)
{
    // Shared with the provider below, so assigning through this pointer changes what the check
    // measures next.
    auto area = std::make_shared<WorkArea>(kDesktop);
    Sources s = sources({running("bash")});
    s.workArea = [area] { return std::optional<WorkArea>(*area); };
    const GameModeCheck check(kGames, s);
    EXPECT_EQ(check.workAreaAtStart(), kDesktop);

    EXPECT_FALSE(check.answer().running);
    *area = kFullScreen; // a full-screen program starts
    EXPECT_TRUE(check.answer().running);
    writeIni("[ETC]\nGAMEMODE=FALSE\n");
    // The area is still the full-screen one here, so only the rewritten switch can turn the answer
    // to false.
    EXPECT_FALSE(check.answer().running);
    writeIni("[ETC]\nGAMEMODE=TRUE\n");
    EXPECT_TRUE(check.answer().running);
    *area = kDesktop; // and ends
    // The area equals the one at start again. A comparison with the previous reading would see
    // 1080 turn into 1040 and still answer true.
    EXPECT_FALSE(check.answer().running);
}

TEST_F(GameModeTest, LongGameNameIsCutToTheBuffer)
{
    // The length must exceed kGameNameCapacity - 1, or substr() would return the whole name and
    // the test would pass without any cut. Each character is one UTF-16 unit, so the cut cannot
    // split one.
    const std::u16string longName(300, u'게');
    const GameModeCheck check({{u"game", longName}}, sources({running("GAME")}));
    std::u16string name;
    ASSERT_TRUE(check.IsGameRunning(name));
    EXPECT_EQ(name, longName.substr(0, kGameNameCapacity - 1));
}

TEST_F(GameModeTest, DefaultSourcesFindThisProcessByItsFileNameInOtherCase)
{
    // The running test program serves as the game, since the default sources look at the real
    // processes.
    const std::string self(paths::fileName(process::imagePath(getpid())));
    ASSERT_FALSE(self.empty());
    // The list holds the name in upper case, so a program file name with lower-case letters is
    // found only if case is ignored. No settings file is written, which reads as on.
    const GameModeCheck check({{text::asciiUpper(text::fromUtf8(self)), u"테스트 게임"}}, {});
    const Answer result = check.answer();
    EXPECT_TRUE(result.running);
    EXPECT_EQ(result.gameName, u"테스트 게임");
    // Without a work-area provider, nothing else can report a game.
    EXPECT_FALSE(GameModeCheck({{u"no-such-process.exe", u"x"}}, {}).answer().running);
}

TEST_F(GameModeTest, MissingGameFileGivesAnEmptyList)
{
    // Nothing in this test writes a game list first, so the loader has to cope with its absence.
    EXPECT_TRUE(loadGameList().empty());
}

} // namespace
} // namespace qz::gamemode
