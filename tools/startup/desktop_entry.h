#pragma once
// Desktop entry files as the XDG autostart reads them: the [Desktop Entry] group's Exec,
// Hidden, OnlyShowIn and NotShowIn (and GNOME's X-GNOME-Autostart-enabled), and whether an
// entry starts on the current desktop.

#include <string>
#include <string_view>
#include <vector>

namespace qz::tools::startup {

struct DesktopEntry
{
    bool valid = false;
    std::string error; // why a file is not a usable entry
    std::string exec;
    bool hidden = false;
    bool autostartDisabled = false; // X-GNOME-Autostart-enabled=false
    std::vector<std::string> onlyShowIn;
    std::vector<std::string> notShowIn;
};

// Longest desktop file read, in bytes; a bigger file is not an entry.
inline constexpr std::size_t kMaxEntryBytes = 256 * 1024;

// Parses a desktop file. Valid needs UTF-8 text without NULs, a [Desktop Entry] group, only
// comments, groups and key=value lines, and an Exec key in that group.
DesktopEntry parseDesktopEntry(std::string_view bytes);
// True when the entry starts on a session whose $XDG_CURRENT_DESKTOP is `currentDesktops` (a
// colon-separated list): not hidden, not disabled, OnlyShowIn naming one of them (when given)
// and NotShowIn naming none.
bool startsOn(const DesktopEntry& entry, std::string_view currentDesktops);
// The same text with Hidden=true as the first key of [Desktop Entry] (other Hidden keys
// dropped): the user override that turns a system entry off.
std::string hiddenOverride(std::string_view bytes);
// The same text with Exec set to `exec` and any Hidden key dropped.
std::string withExec(std::string_view bytes, std::string_view exec);
// A new entry for an id and an Exec line.
std::string newEntry(std::string_view id, std::string_view exec);
// True when a string is valid UTF-8.
bool isUtf8(std::string_view bytes);

} // namespace qz::tools::startup
