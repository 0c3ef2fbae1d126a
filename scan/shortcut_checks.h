#pragma once
// The harmful link check on Linux launchers, and the launcher-file reading it shares with the
// autostart check.
//
// The browser shortcuts of the desktop and the quick-launch bar are, on a Linux desktop, the
// ".desktop" launchers of the desktop folder (xdg-user-dirs' DESKTOP and ~/Desktop) and of
// $XDG_DATA_HOME/applications (the user's menu and panel launchers). A launcher of a web browser
// whose Exec line (in any group) carries one of the three advertising start pages as a whole
// argument, compared without regard to ASCII case, is reported; repairing it drops that argument
// and keeps every other byte of the file.
//
// The addresses are settings of QzFree.ini, section "HARMFULLINK", keys "URL1", "URL2", "URL3";
// an empty value switches that address off. Defaults: kDefaultAdvertisingAddresses.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::scan {

// --- Launcher files (freedesktop desktop entries) ---

// One "key=value" line of a launcher file: its group, key (locale suffix included) and the byte
// range of its value as written (escapes included, line end excluded).
struct DesktopKeyLine
{
    std::string group;
    std::string key;
    std::size_t valueBegin = 0;
    std::size_t valueEnd = 0;
};
// The key lines of a file's text, in file order; comments, blank and malformed lines are left out.
std::vector<DesktopKeyLine> desktopKeyLines(std::string_view content);
// The value of a key of a group with the string escapes (\s \n \t \r \\) resolved.
std::optional<std::string> desktopValue(std::string_view content, std::string_view group,
                                        std::string_view key);

// One argument of an Exec value, and where it stands in the value as written.
struct ExecArgument
{
    std::string text;       // quoting, escapes and "%%" resolved, field codes dropped
    bool fieldCode = false; // the argument is a field code alone (%f, %U, ...)
    std::size_t rawBegin = 0;
    std::size_t rawEnd = 0;
};
// Splits an Exec value as written in the file; nullopt when it is malformed (an open quote, a
// dangling escape, an unknown field code).
std::optional<std::vector<ExecArgument>> splitExec(std::string_view rawValue);

// The group of the launcher's main keys.
inline constexpr std::string_view kDesktopEntryGroup = "[Desktop Entry]";

// --- Harmful link check ---

inline constexpr std::array<const char16_t*, 3> kDefaultAdvertisingAddresses = {
    u"http://www.hotstartpage.example/", u"http://search.adportal.example/",
    u"http://www.freestart-home.example/index.html"};

// The three addresses from the settings file (empty ones left out), as UTF-8.
std::vector<std::string> readAdvertisingAddresses(const std::u16string& settingsFile);

// The folders whose launchers are checked.
struct LauncherPlaces
{
    std::vector<std::string> folders;
    // The desktop folders and $XDG_DATA_HOME/applications of the current user.
    static LauncherPlaces forCurrentUser();
};

// A launcher that carries an advertising address.
struct HarmfulLink
{
    std::string path;
    std::string address; // as written in the launcher
};

// True when the launcher text is of a web browser (category WebBrowser, or a known browser
// program).
bool isBrowserLauncher(std::string_view content);
// The launcher text with every argument that is one of the addresses dropped (with one blank
// beside it); nullopt when there is none.
std::optional<std::string> withoutAddresses(std::string_view content,
                                            const std::vector<std::string>& addresses);

// Reports each browser launcher (regular files only, never through a symbolic link) that carries
// an address; `pump` runs between files. A report returning false stops the check.
void HarmfulLinkCheck(const LauncherPlaces& places, const std::vector<std::string>& addresses,
                      const std::function<bool(const HarmfulLink&)>& report,
                      const std::function<void()>& pump = {});

enum class RepairResult {
    Repaired,
    NothingToRepair, // no address (any more), or not a browser launcher
    ReadOnly,        // the launcher has no owner write permission: left as it is
    Failed,          // could not be read or written; the file is unchanged
};
// Drops the addresses from the launcher through a temporary file and a rename, keeping the
// file's mode (and owner, when allowed).
[[nodiscard]] RepairResult repairHarmfulLink(const std::string& path,
                                             const std::vector<std::string>& addresses);

} // namespace qz::scan
