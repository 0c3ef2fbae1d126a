#pragma once
// The Run keys as views of the XDG autostart:
//
//   HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Run: the system's entries
//     ($XDG_CONFIG_DIRS, default /etc/xdg, each with "autostart"; the first folder naming an id
//     wins) that the user has no entry of the same id for;
//   HKEY_CURRENT_USER\...\Run: the user's entries ($XDG_CONFIG_HOME/autostart).
//
// A value is one entry that starts on this desktop: its name is the file id ("foo.desktop"),
// its data (REG_SZ) the Exec line. Hidden entries, entries for other desktops, malformed files
// and file names that are not UTF-8 are not values. Deleting a user value removes the user's
// file; deleting a system value writes the user override with Hidden=true (the system's files
// are never written). Setting a value makes the entry start with that Exec line: a system entry
// loses its override; otherwise the user's file gets the Exec line (a new file when there is
// none).

#include <memory>
#include <string>
#include <vector>

#include "platform/registry_views.h"

namespace qz::tools::startup {

inline constexpr char16_t kRunKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// The folders of the autostart, read from the environment at each call.
struct AutostartPlaces
{
    std::string userFolder;
    std::vector<std::string> systemFolders;
    std::string currentDesktop;

    static AutostartPlaces fromEnvironment();
};

// One entry file found in a folder.
struct EntryFile
{
    std::string id;
    std::string folder;
    std::string bytes;
};

// The entry file of an id in the user's folder or (system) the first system folder naming it.
bool findEntry(bool system, const std::string& id, EntryFile& out);
// Writes the user's entry file of an id with exactly these bytes unless the user already has
// one; true when the user's file exists afterwards.
bool putBackUserEntry(const std::string& id, const std::string& bytes);
// A file id the views take: UTF-8, no '/', ending in ".desktop".
bool validFileId(const std::string& id);

// The two views, installed in the registry store for the life of the object.
class AutostartViews
{
public:
    AutostartViews();
    ~AutostartViews();
    AutostartViews(const AutostartViews&) = delete;
    AutostartViews& operator=(const AutostartViews&) = delete;

private:
    std::unique_ptr<registry::ViewProvider> m_system;
    std::unique_ptr<registry::ViewProvider> m_user;
    std::unique_ptr<registry::ScopedView> m_systemView;
    std::unique_ptr<registry::ScopedView> m_userView;
};

// The provider of one tree, for tests that drive it without the store.
std::unique_ptr<registry::ViewProvider> makeAutostartView(bool system);

// A systemd user unit enabled to start with the session (read-only rows of the Run tab).
struct SessionUnit
{
    std::string name;   // "foo.service"
    std::string target; // "default.target"
    std::string exec;   // its ExecStart, when it could be read
};

// The folders whose "*.target.wants" folders enable user units: $XDG_CONFIG_HOME/systemd/user
// and /etc/systemd/user (QZ_SYSTEMD_USER_DIRS, colon-separated, replaces both for tests).
std::vector<std::string> sessionUnitFolders();
// The enabled units of those folders, by name; a unit masked by the user is left out.
std::vector<SessionUnit> sessionUnits(const std::vector<std::string>& folders);

} // namespace qz::tools::startup
