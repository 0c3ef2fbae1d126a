#include "app/game_mode.h"

#include <utility>

#include "common/settings.h"
#include "platform/text.h"

namespace qz::gamemode {
namespace {

// The image path enumeration reports for a process it could not open.
constexpr const char* kUnknownImage = "<unknown>";

} // namespace

GameList toGameList(const std::vector<records::GameEntry>& rows)
{
    GameList games;
    games.reserve(rows.size());
    for (const auto& row : rows)
        games.push_back({row.processName, row.gameName});
    return games;
}

GameList loadGameList()
{
    return toGameList(records::loadGameList());
}

GameModeCheck::GameModeCheck(GameList games, Sources sources)
    : m_games(std::move(games)), m_sources(std::move(sources))
{
    if (!m_sources.processes)
        m_sources.processes = [] { return process::enumerate(); };
    if (!m_sources.debugPrivilege)
        m_sources.debugPrivilege = [] { return process::enableDebugPrivilege(); };
    if (m_sources.settingsFile.empty())
        m_sources.settingsFile = settings::settingsFilePath();
    m_workAreaAtStart = currentWorkArea();
}

std::optional<WorkArea> GameModeCheck::currentWorkArea() const
{
    if (!m_sources.workArea)
        return std::nullopt;
    return m_sources.workArea();
}

Answer GameModeCheck::answer() const
{
    const std::u16string mode = settings::readText(m_sources.settingsFile, settings::keys::GameMode,
                                                   settings::defaults::GameModeCheck);
    if (!settings::isOn(mode))
        return {};

    // Without access to the processes nothing can be ruled out: hold everything back.
    if (!m_sources.debugPrivilege())
        return {true, {}};

    for (const auto& entry : m_sources.processes()) {
        // A process that could not be opened is not in the list, so it never matches.
        if (entry.imagePath == kUnknownImage || entry.exeFile.empty())
            continue;
        const std::u16string baseName = text::fromUtf8(entry.exeFile);
        for (const auto& game : m_games) {
            if (!game.processName.empty() && text::equalsIgnoreCase(baseName, game.processName))
                return {true,
                        std::u16string(text::cutAtBoundary(game.gameName, kGameNameCapacity - 1))};
        }
    }

    // Both readings are needed to see a change; a missing one counts as unchanged.
    const std::optional<WorkArea> now = currentWorkArea();
    if (now && m_workAreaAtStart && *now != *m_workAreaAtStart)
        return {true, {}};
    return {};
}

bool GameModeCheck::IsGameRunning(std::u16string& gameName) const
{
    Answer result = answer();
    gameName = std::move(result.gameName);
    return result.running;
}

} // namespace qz::gamemode
