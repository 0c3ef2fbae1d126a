#pragma once
// The browsers' stores the privacy cleaner works on: Firefox and Chromium-family profiles in
// the user's home, whether a browser holds a profile open, and SQLite stores changed with SQL
// (DELETE, UPDATE, then VACUUM) so that the browser keeps a consistent database.

#include <string>
#include <vector>

#include "tools/privacy/safe_files.h"

namespace qz::tools::privacy {

enum class Family { Firefox, Chromium };

// One browser profile; folders are relative to the home folder.
struct Profile
{
    Family family = Family::Firefox;
    std::string browser;  // "Firefox", "Chromium", "Chrome", ...
    std::string name;     // the profile folder's name
    std::string folder;   // the profile folder
    std::string userData; // Chromium family: the user-data folder holding SingletonLock
    std::vector<std::string> cacheFolders; // disk caches of the profile (may not exist)

    // "Firefox 프로필 abc.default" as UTF-8.
    std::string label() const;
};

// Where the profiles are looked for, relative to the home folder.
struct BrowserPlaces
{
    std::string configRelative = ".config"; // $XDG_CONFIG_HOME below home
    std::string cacheRelative = ".cache";   // $XDG_CACHE_HOME below home
};

// The profiles found below home, Firefox first, each family in name order.
std::vector<Profile> findProfiles(int homeFd, const BrowserPlaces& places);
// True when the browser holds the profile: a lock link naming a live process, or a held lock
// on Firefox's .parentlock. A lock naming another host counts as held.
bool profileInUse(int homeFd, const Profile& profile);

// One table a store step works on: the rows counted and sized before the change, and the
// statements that make the change. A target whose table is missing is passed over.
struct SqlTarget
{
    const char* table;
    const char* countSql; // "SELECT COUNT(*) ..." or null (not counted)
    const char* bytesSql; // "SELECT SUM(...) ..." or null
    std::vector<const char*> actions;
};

enum class StoreResult { Changed, Missing, Locked, Damaged, Failed };

// Counts (Preview) or changes (Clean: one immediate transaction, then VACUUM) the store at
// `relative` below home. The file must be a plain file reached without links; it is opened
// with SQLITE_OPEN_NOFOLLOW and never created. `error` gets SQLite's message on failure.
StoreResult runSqlStore(int homeFd, const std::string& home, const std::string& relative,
                        const std::vector<SqlTarget>& targets, Mode mode, Tally& tally,
                        std::string& error);

} // namespace qz::tools::privacy
