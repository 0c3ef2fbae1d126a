#pragma once
// The game-mode question asked before automatic scans, scheduled actions and notice popups: is
// a game running, and which one. A listed game's process among the running ones answers it, and
// so does a desktop work area that differs from the one measured at start (a full-screen program
// has changed the display).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "records/game_list.h"

namespace qz::gamemode {

// The game name handed back holds at most this many characters (a 260-character buffer).
inline constexpr std::size_t kGameNameCapacity = 260;

// One game of the list: the process file name to look for and the name to report.
struct Game
{
    std::u16string processName; // GAME_PRONAME
    std::u16string gameName;    // GAME_NAME
};
using GameList = std::vector<Game>;

// A desktop work area in screen pixels; right and bottom are exclusive.
struct WorkArea
{
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool operator==(const WorkArea&) const = default;
};

// The pairs (process name, game name) of the game file's rows, in the rows' order.
GameList toGameList(const std::vector<records::GameEntry>& rows);
// The game list of "GameMode.sdl" in the program folder; empty when the file is missing.
GameList loadGameList();

// The answer: whether a game runs, and its name (empty when only the work area tells, or when
// the processes could not be looked at).
struct Answer
{
    bool running = false;
    std::u16string gameName;
};

// Where the question looks. Every member left empty takes the system's default.
struct Sources
{
    // The running processes in enumeration order; default process::enumerate.
    std::function<std::vector<process::ProcessEntry>()> processes;
    // Grants access to the other processes; default process::enableDebugPrivilege.
    std::function<bool()> debugPrivilege;
    // The current desktop work area, nullopt when it cannot be measured; the window layer sets
    // it to the screen's available geometry. Without it the work area never counts as changed.
    std::function<std::optional<WorkArea>()> workArea;
    // The settings file holding ETC/GAMEMODE; default the settings file of this run.
    std::u16string settingsFile;
};

// The question with the game list and the work area fixed at start for the whole run.
class GameModeCheck
{
public:
    // Measures the work area at start through sources.workArea right away.
    GameModeCheck(GameList games, Sources sources);

    // Asks the question with fresh process and work-area readings.
    [[nodiscard]] Answer answer() const;
    // The same in the caller's form: true when a game runs; gameName, which the caller clears
    // first, receives the game's name cut to the 260-character buffer.
    [[nodiscard]] bool IsGameRunning(std::u16string& gameName) const;

    // The list and the work area at start, as fixed by the constructor.
    const GameList& games() const { return m_games; }
    const std::optional<WorkArea>& workAreaAtStart() const { return m_workAreaAtStart; }

private:
    std::optional<WorkArea> currentWorkArea() const;

    GameList m_games;
    Sources m_sources;
    std::optional<WorkArea> m_workAreaAtStart;
};

} // namespace qz::gamemode
