#pragma once
// The game list of the game mode, read from "GameMode.sdl" (shipped with the installation, only
// ever read).

#include <string>
#include <string_view>
#include <vector>

namespace qz::records {

struct GameEntry
{
    std::u16string processName; // GAME_PRONAME: the game's process file name
    std::u16string gameName;    // GAME_NAME
    std::u16string genre;       // GAME_GENRE
    std::u16string company;     // GAME_COMPANY
};

// The rows of the game file at path in the table's order; empty when the file is missing or
// cannot be read (a missing file is never created). One debug line tells why it is empty.
std::vector<GameEntry> loadGameList(const std::string& path, std::u16string_view password);
// The same for "GameMode.sdl" of the program folder with the password setting.
std::vector<GameEntry> loadGameList();

} // namespace qz::records
