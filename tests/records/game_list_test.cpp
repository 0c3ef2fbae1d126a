/*
 * Checks the game list from both ends: the database produced by the build must hold the rows of
 * the text source, and the tool that makes it must reject bad source lines. The source is parsed
 * here independently of the tool, then compared with what loadGameList returns. The tool tests run
 * the real program on small lists in a temporary folder and look at its exit code, its error text
 * and the output file. Snapshots and file checks make sure that reading creates or changes
 * nothing.
 */
#include "records/game_list.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/text.h"
#include "records/statements.h"
#include "records/write_log.h"
#include "tests/records/records_test_util.h"
#include "tests/records/run_program.h"
#include "tests/support/temp_folder.h"

namespace qz::records {
namespace {

using test::FileSnapshot;

std::string builtGameFile()
{
    return paths::join(test::builtProgramFolder(), kGameFileName);
}

std::string sourceGameList()
{
    return QZ_GAME_LIST_SOURCE;
}

// The data lines of the source list, as "name|process|genre|maker".
std::vector<std::string> sourceRows()
{
    // Fields are rejoined with '|' so that a row can be compared as one string with the loaded
    // entry.
    std::vector<std::string> rows;
    const std::string content = test::readFile(sourceGameList());
    std::size_t start = 0;
    // A line counts only once its newline is found, so text after the last newline is not
    // returned. The step to end + 1 also runs on continue, which keeps skipped lines from looping
    // forever.
    for (std::size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = content.substr(start, end - start);
        if (line.empty() || line[0] == '#')
            continue;
        for (char& c : line) {
            if (c == '\t')
                c = '|';
        }
        rows.push_back(line);
    }
    return rows;
}

TEST(GameListTest, BuiltFileHoldsTheSourceListInOrder)
{
    const FileSnapshot before = FileSnapshot::of(builtGameFile());
    ASSERT_TRUE(before.exists) << builtGameFile();
    const std::vector<GameEntry> games = loadGameList(builtGameFile(), kDefaultDatabasePassword);
    std::vector<std::string> loaded;
    for (const GameEntry& game : games)
        loaded.push_back(text::toUtf8(game.gameName + u"|" + game.processName + u"|" + game.genre +
                                      u"|" + game.company));
    const std::vector<std::string> expected = sourceRows();
    // Without this floor, an unreadable source and an empty database would compare equal and pass.
    EXPECT_GE(expected.size(), 30u);
    EXPECT_EQ(loaded, expected);
    // Reading never writes the shipped file.
    EXPECT_EQ(FileSnapshot::of(builtGameFile()), before);
}

TEST(GameListTest, WellKnownGamesAreListedWithTheirProcessNames)
{
    const std::vector<GameEntry> games = loadGameList(builtGameFile(), kDefaultDatabasePassword);
    const std::pair<const char16_t*, const char16_t*> expected[] = {
        {u"supertuxkart", u"SuperTuxKart"},
        {u"pyrogenesis", u"0 A.D."},
        {u"minetest", u"Minetest"},
        {u"xonotic-linux64-sdl", u"Xonotic"},
        {u"wesnoth", u"The Battle for Wesnoth"},
        {u"openttd", u"OpenTTD"},
        {u"hedgewars", u"Hedgewars"},
        {u"cs2", u"Counter-Strike 2"},
        {u"dota2", u"Dota 2"}};
    for (const auto& [process, name] : expected) {
        bool found = false;
        // Process and name must match within the same entry; finding them in two different entries
        // is not enough.
        for (const GameEntry& game : games)
            found = found || (game.processName == process && game.gameName == name);
        EXPECT_TRUE(found) << text::toUtf8(process);
    }
}

TEST(GameListTest, ListDialogOrderIsNameDescending)
{
    CQzLogDatabase db;
    ASSERT_TRUE(db.open(builtGameFile(), kDefaultDatabasePassword)) << db.lastError().message;
    std::optional<RecordSet> rows = selectGamesByNameDescending(db);
    ASSERT_TRUE(rows);
    std::vector<std::string> names;
    for (; !rows->atEnd(); rows->moveNext())
        names.push_back(text::asciiUpper(text::toUtf8(rows->field(u"GAME_NAME"))));
    EXPECT_EQ(names.size(), sourceRows().size());
    // Ascending when read backwards means descending when read forwards, with equal names allowed.
    // The names were put in upper case first, so letter case does not affect the check.
    EXPECT_TRUE(std::is_sorted(names.rbegin(), names.rend()));
}

TEST(GameListTest, MissingFileGivesAnEmptyListAndIsNotCreated)
{
    test::TempFolder temp;
    EXPECT_TRUE(loadGameList(temp.file(kGameFileName), kDefaultDatabasePassword).empty());
    EXPECT_FALSE(std::filesystem::exists(temp.file(kGameFileName)));
    // A file that exists but has another password also gives an empty list, so callers cannot tell
    // the two cases apart.
    test::makeDatabase(temp.file("other.sdl"), TableKind::Games, u"other password");
    EXPECT_TRUE(loadGameList(temp.file("other.sdl"), kDefaultDatabasePassword).empty());
}

struct BadListCase
{
    std::string content;
    const char* where; // what the error must name
};

// A bad line fails the build tool with the line number and leaves the old output alone.
TEST(GameListToolTest, BadLinesFailWithTheirLineNumber)
{
    test::TempFolder temp;
    const std::string output = temp.file("GameMode.sdl");
    ASSERT_TRUE(test::writeFile(output, "previous build"));
    const BadListCase cases[] = {
        {"# list\nA\ta\tg\tm\nB\tb\tg\n", "list.tsv:3:"},
        {"A\ta\tg\tm\tx\n", "list.tsv:1:"},
        {"A\ta\tg\tm\n\nB\t\tg\tm\n", "list.tsv:3:"},
        {"A\ta\tg\tm\nB\tA\tg\tm\n", "list.tsv:2:"}, // the process name again, other case
        {"A\tbin/a\tg\tm\n", "list.tsv:1:"},
        {"A\t a\tg\tm\n", "list.tsv:1:"},
        {"A\ta\tg\t\xff\xfe\n", "list.tsv:1:"},
        {"# only comments\n", "list.tsv: no games"},
    };
    for (const BadListCase& c : cases) {
        ASSERT_TRUE(test::writeFile(temp.file("list.tsv"), c.content));
        const test::ProgramResult run =
            test::runProgram(QZ_GAME_LIST_TOOL, {temp.file("list.tsv"), output});
        EXPECT_EQ(run.exitCode, 1) << c.content;
        EXPECT_NE(run.err.find(c.where), std::string::npos) << c.content << " -> " << run.err;
        EXPECT_EQ(test::readFile(output), "previous build");
        EXPECT_FALSE(std::filesystem::exists(output + ".part"));
    }
    // The good run uses the same output path, so it must replace the old content. It also mixes
    // Windows and Unix line ends, a quote and Korean text.
    ASSERT_TRUE(
        test::writeFile(temp.file("list.tsv"), "# games\r\nA's\ta\t장르\tM\r\nB\tb\tg\tm\n"));
    const test::ProgramResult run =
        test::runProgram(QZ_GAME_LIST_TOOL, {temp.file("list.tsv"), output});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<GameEntry> games = loadGameList(output, kDefaultDatabasePassword);
    ASSERT_EQ(games.size(), 2u);
    EXPECT_EQ(games[0].gameName, u"A's");
    EXPECT_EQ(games[0].genre, u"장르");
    EXPECT_EQ(games[1].processName, u"b");
}

} // namespace
} // namespace qz::records
