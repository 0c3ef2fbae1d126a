#pragma once
// Where the front end keeps what belongs to its user.
//
// A program folder the running user owns (a user installation: a prefix in the home, the build
// folder, the tests' folders) keeps everything, as shipped. A program folder owned by someone
// else (a system installation, owned by root) is read-only to its users, and one user's files
// must never be readable or replaceable by another: the settings then live in
// $XDG_CONFIG_HOME/brevanthorix, the logs, the schedule and the front end's own backups in
// $XDG_DATA_HOME/brevanthorix, every folder of ours mode 0700. The shipped read-only files
// (GameMode.sdl, Plugins/, Vdb/) stay in the program folder either way, and so do the service's
// backups (its own _RESTORE, which the restore lists beside the user's).

#include <optional>
#include <string>
#include <vector>

namespace qz::userdata {

// Whether the running user (effective uid) owns the program folder: a user installation.
bool ownsProgramFolder();
// Tests decide the question (nullopt: ask the file system again).
void overrideOwnership(std::optional<bool> owns);
// The opposite: the front end's data lives in the user's XDG folders.
inline bool systemInstallation()
{
    return !ownsProgramFolder();
}

// The folder of QzFree.ini: the program folder, or $XDG_CONFIG_HOME/brevanthorix.
std::string settingsFolder();
// QzFree.ini of this user.
std::string settingsFile();
// The program folder's QzFree.ini: the shipped defaults, never written by a system
// installation's users.
std::string shippedSettingsFile();
// The folder of the logs, the schedule and the own backups: the program folder, or
// $XDG_DATA_HOME/brevanthorix.
std::string dataFolder();
// dataFolder()/_LOG, dataFolder()/Schedule.sdl, dataFolder()/_RESTORE.
std::string logFolder();
std::string scheduleFile();
std::string restoreRoot();
// The service's backups: the program folder's _RESTORE (the same folder as restoreRoot() in a
// user installation).
std::string serviceRestoreRoot();
// The backup roots the restore lists: the user's own first, then the service's when it is
// another folder.
std::vector<std::string> restoreRoots();

// Makes sure path is a private folder of the running user: missing parts are created 0700,
// the folder must be a folder owned by us (a link is followed only to a folder of ours), and
// group or other rights on it are taken away. False with the reason otherwise.
bool ensurePrivateFolder(const std::string& path, std::string* error = nullptr);

// Creates the per-user folders of a system installation (settings, data, _LOG and _RESTORE
// with Adware, Virus and Gabage), each 0700, and a first QzFree.ini copied from the shipped
// defaults when the user has none. Nothing to do in a user installation. False with the reason
// when a folder is not the user's own.
bool prepare(std::string* error = nullptr);

} // namespace qz::userdata
