/*
 * Finds browser profiles below the home folder, tells whether a browser holds one, and counts or
 * changes the SQLite stores inside them. findProfiles builds the paths that profileInUse and
 * runSqlStore later take, relative to an open home descriptor. The two calls are independent:
 * runSqlStore does not look at the profile locks, so a caller asks profileInUse first. A store is
 * worked on in one transaction, and its figures reach the caller's tally only once that
 * transaction has ended well.
 */
#include "tools/privacy/browser_stores.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace qz::tools::privacy {
namespace {

struct ChromiumFolder
{
    const char* folder; // below $XDG_CONFIG_HOME (and $XDG_CACHE_HOME for the caches)
    const char* browser;
};

// Folder names as the browsers create them; the same name is looked up below the configuration
// folder and below the cache folder.
constexpr ChromiumFolder kChromiumFolders[] = {
    {"chromium", "Chromium"},
    {"google-chrome", "Chrome"},
    {"google-chrome-beta", "Chrome Beta"},
    {"google-chrome-unstable", "Chrome Dev"},
    {"BraveSoftware/Brave-Browser", "Brave"},
    {"microsoft-edge", "Edge"},
    {"vivaldi", "Vivaldi"},
    {"opera", "Opera"},
};

struct FirefoxFolder
{
    const char* profiles; // below home
    const char* cache;    // below home, or null for $XDG_CACHE_HOME/mozilla/firefox
};

// The plain, Snap and Flatpak homes of Firefox. The two packaged ones keep their cache in their
// own tree, so it is spelled out.
constexpr FirefoxFolder kFirefoxFolders[] = {
    {".mozilla/firefox", nullptr},
    {"snap/firefox/common/.mozilla/firefox", "snap/firefox/common/.cache/mozilla/firefox"},
    {".var/app/org.mozilla.firefox/.mozilla/firefox",
     ".var/app/org.mozilla.firefox/cache/mozilla/firefox"},
};

// Names of the folders directly inside `relative`, sorted because readdir gives no fixed order. A
// folder that cannot be opened gives an empty list.
std::vector<std::string> subfolders(int rootFd, const std::string& relative)
{
    std::vector<std::string> names;
    UniqueFd folder = openFolderBelow(rootFd, relative);
    if (!folder)
        return names;
    // The stream takes over the descriptor, hence the release; closedir then closes both.
    DIR* dir = fdopendir(folder.release());
    if (!dir)
        return names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat info = {};
        if (name != "." && name != ".." && statEntry(dirfd(dir), name, info) &&
            S_ISDIR(info.st_mode))
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Tells a real profile from other folders next to it: one of the named files is enough.
bool hasAnyFile(int rootFd, const std::string& folder, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (isPlainFileBelow(rootFd, folder + "/" + name))
            return true;
    return false;
}

// Numbers of 0 and below are refused first, because kill would take them as process groups rather
// than as one process.
bool processAlive(long pid)
{
    if (pid <= 0)
        return false;
    // Signal 0 delivers nothing and just checks that the process exists. EPERM means that it
    // exists but belongs to another user.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The target of a lock link, or empty.
std::string linkTarget(int rootFd, const std::string& relative)
{
    std::string name;
    UniqueFd parent = openParentBelow(rootFd, relative, name);
    if (!parent)
        return {};
    char buffer[512];
    // readlinkat adds no NUL, so the string is built from the returned length.
    const ssize_t got = readlinkat(parent.get(), name.c_str(), buffer, sizeof buffer - 1);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// Reads the number after the last separator: "host-4321" with '-' gives 4321. Trailing characters
// give -1; no digits at all give 0, which processAlive refuses as well.
long pidAfter(const std::string& text, char separator)
{
    const std::size_t at = text.rfind(separator);
    if (at == std::string::npos)
        return -1;
    char* end = nullptr;
    const long pid = std::strtol(text.c_str() + at + 1, &end, 10);
    return end && *end == '\0' ? pid : -1;
}

std::string hostName()
{
    // The zeroed last byte keeps the name terminated even when it is cut.
    char buffer[256] = {};
    gethostname(buffer, sizeof buffer - 1);
    return buffer;
}

bool parentLockHeld(int homeFd, const std::string& folder)
{
    std::string name;
    UniqueFd parent = openParentBelow(homeFd, folder + "/.parentlock", name);
    if (!parent)
        return false;
    UniqueFd file(openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file)
        return false;
    // Zeroed fields matter: a length of 0 covers the file to its end, and this query requires
    // l_pid to be 0.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // An open-file-description query also sees locks of this very process.
    if (fcntl(file.get(), F_OFD_GETLK, &lock) != 0)
        return false;
    // The query takes no lock. The kernel changes the type to F_UNLCK when a write lock would be
    // possible, and otherwise describes the lock in the way.
    return lock.l_type != F_UNLCK;
}

// Closes the connection on each early return of runSqlStore. SQLite usually hands out a handle
// even when opening fails, and that one has to be closed too.
class Database
{
public:
    ~Database()
    {
        if (m_db)
            sqlite3_close_v2(m_db);
    }
    sqlite3* m_db = nullptr;
};

// False has two meanings, told apart by rc: SQLITE_OK says that the table is not there, anything
// else is an error.
bool tableExists(sqlite3* db, const char* table, int& rc)
{
    sqlite3_stmt* statement = nullptr;
    rc = sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", -1,
                            &statement, nullptr);
    if (rc != SQLITE_OK)
        return false;
    sqlite3_bind_text(statement, 1, table, -1, SQLITE_STATIC);
    rc = sqlite3_step(statement);
    const bool found = rc == SQLITE_ROW;
    // Both outcomes of the step are successes, so rc is brought back to SQLITE_OK for the caller.
    if (rc == SQLITE_ROW || rc == SQLITE_DONE)
        rc = SQLITE_OK;
    sqlite3_finalize(statement);
    return found;
}

// Runs a query for one number. SUM over no rows yields NULL, which is read as 0, and a negative
// result becomes 0 as well.
bool scalar(sqlite3* db, const char* sql, std::uint64_t& value, int& rc)
{
    value = 0;
    sqlite3_stmt* statement = nullptr;
    rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (rc != SQLITE_OK)
        return false;
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
        const sqlite3_int64 got = sqlite3_column_int64(statement, 0);
        value = got > 0 ? static_cast<std::uint64_t>(got) : 0;
        rc = SQLITE_OK;
    } else if (rc == SQLITE_DONE) {
        rc = SQLITE_OK;
    }
    sqlite3_finalize(statement);
    return rc == SQLITE_OK;
}

StoreResult resultOf(int rc)
{
    // Extended codes carry the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517
    // & 0xFF is 5, SQLITE_BUSY.
    switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return StoreResult::Locked;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
        return StoreResult::Damaged;
    default:
        return StoreResult::Failed;
    }
}

} // namespace

std::string Profile::label() const
{
    return browser + " 프로필 " + name;
}

// Looks through the fixed folder tables, Firefox first. A folder becomes a profile only when it
// holds one of the known files.
std::vector<Profile> findProfiles(int homeFd, const BrowserPlaces& places)
{
    std::vector<Profile> out;
    for (const auto& firefox : kFirefoxFolders) {
        const std::string base = firefox.profiles;
        const std::string cache =
            firefox.cache ? firefox.cache : places.cacheRelative + "/mozilla/firefox";
        for (const auto& name : subfolders(homeFd, base)) {
            const std::string folder = base + "/" + name;
            if (!hasAnyFile(homeFd, folder,
                            {"prefs.js", "places.sqlite", "cookies.sqlite", "formhistory.sqlite"}))
                continue;
            Profile profile;
            profile.family = Family::Firefox;
            profile.browser = "Firefox";
            profile.name = name;
            profile.folder = folder;
            // For "abc.default" in the plain home this gives
            // ".cache/mozilla/firefox/abc.default/cache2" with the default places, and the cache2
            // folder inside the profile itself. Neither is checked for existence here.
            profile.cacheFolders = {cache + "/" + name + "/cache2", folder + "/cache2"};
            out.push_back(std::move(profile));
        }
    }
    // Without a configuration folder below home there is nowhere to look for Chromium profiles;
    // the Firefox paths do not depend on it.
    if (places.configRelative.empty())
        return out;
    for (const auto& chromium : kChromiumFolders) {
        const std::string userData = places.configRelative + "/" + chromium.folder;
        for (const auto& name : subfolders(homeFd, userData)) {
            // Accepts "Default" and names beginning with "Profile ", such as "Profile 1"; the
            // other folders in the user-data folder are passed over.
            if (name != "Default" && name.rfind("Profile ", 0) != 0)
                continue;
            const std::string folder = userData + "/" + name;
            if (!hasAnyFile(homeFd, folder, {"Preferences", "History", "Cookies", "Web Data"}))
                continue;
            Profile profile;
            profile.family = Family::Chromium;
            profile.browser = chromium.browser;
            profile.name = name;
            profile.folder = folder;
            // The lock lies in this folder and not in the profile, so a running browser marks all
            // profiles below it as in use.
            profile.userData = userData;
            for (const char* cache : {"Cache", "Code Cache", "GPUCache"}) {
                if (!places.cacheRelative.empty())
                    profile.cacheFolders.push_back(places.cacheRelative + "/" + chromium.folder +
                                                   "/" + name + "/" + cache);
                profile.cacheFolders.push_back(folder + "/" + cache);
            }
            out.push_back(std::move(profile));
        }
    }
    return out;
}

// Reads locks without taking any. The answer holds for this moment only, as a browser may start
// right afterwards.
bool profileInUse(int homeFd, const Profile& profile)
{
    if (profile.family == Family::Firefox) {
        // "lock" links to "address:+pid" while Firefox runs; .parentlock carries a lock.
        const std::string target = linkTarget(homeFd, profile.folder + "/lock");
        if (!target.empty() && processAlive(pidAfter(target, '+')))
            return true;
        // Reached also when the link is absent or names a dead process, so a stale link alone does
        // not block the profile.
        return parentLockHeld(homeFd, profile.folder);
    }
    // "SingletonLock" links to "host-pid" while the browser runs.
    const std::string target = linkTarget(homeFd, profile.userData + "/SingletonLock");
    if (target.empty())
        return false;
    // Host names may contain dashes, so the last one separates: "my-pc-4321" is host "my-pc" and
    // process 4321.
    const std::size_t dash = target.rfind('-');
    if (dash == std::string::npos)
        return true; // a lock we cannot read: assume the browser holds it
    // A process number means nothing on another machine, as with a home folder on a network share.
    if (target.substr(0, dash) != hostName())
        return true;
    return processAlive(pidAfter(target, '-'));
}

// Works through the targets in order inside one transaction, so later statements see what earlier
// ones changed. Changed is also the answer of a Preview that went well.
StoreResult runSqlStore(int homeFd, const std::string& home, const std::string& relative,
                        const std::vector<SqlTarget>& targets, Mode mode, Tally& tally,
                        std::string& error)
{
    error.clear();
    if (!isPlainFileBelow(homeFd, relative))
        return StoreResult::Missing;
    Database db;
    const std::string path = home + "/" + relative;
    // Without SQLITE_OPEN_CREATE a file that vanished since the check above is an error and not a
    // new empty database.
    const int flags =
        (mode == Mode::Clean ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOFOLLOW;
    int rc = sqlite3_open_v2(path.c_str(), &db.m_db, flags, nullptr);
    auto fail = [&](int code) {
        // The message is copied before the ROLLBACK, which would replace it. Where no transaction
        // is open the ROLLBACK merely fails, and its result is ignored.
        error = db.m_db ? sqlite3_errmsg(db.m_db) : sqlite3_errstr(code);
        if (mode == Mode::Clean && db.m_db)
            sqlite3_exec(db.m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        return resultOf(code);
    };
    if (rc != SQLITE_OK)
        return fail(rc);
    sqlite3_busy_timeout(db.m_db, 0); // a browser holding the store is not waited for
    // IMMEDIATE takes the write lock now, so a busy store is reported before the first change. The
    // plain BEGIN reads nothing yet; in Preview a lock or a damaged file shows up at the first
    // query.
    rc = sqlite3_exec(db.m_db, mode == Mode::Clean ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr,
                      nullptr);
    if (rc != SQLITE_OK)
        return fail(rc);
    Tally found;
    for (const auto& target : targets) {
        if (!tableExists(db.m_db, target.table, rc)) {
            if (rc != SQLITE_OK)
                return fail(rc);
            continue;
        }
        // Both figures are taken before the actions run; afterwards the rows would be gone.
        std::uint64_t value = 0;
        if (target.countSql) {
            if (!scalar(db.m_db, target.countSql, value, rc))
                return fail(rc);
            found.count += value;
        }
        if (target.bytesSql) {
            if (!scalar(db.m_db, target.bytesSql, value, rc))
                return fail(rc);
            found.bytes += value;
        }
        if (mode == Mode::Preview)
            continue;
        for (const char* action : target.actions)
            if ((rc = sqlite3_exec(db.m_db, action, nullptr, nullptr, nullptr)) != SQLITE_OK)
                return fail(rc);
    }
    rc = sqlite3_exec(db.m_db, mode == Mode::Clean ? "COMMIT" : "ROLLBACK", nullptr, nullptr,
                      nullptr);
    if (rc != SQLITE_OK)
        return fail(rc);
    // VACUUM cannot run inside a transaction, so it follows the COMMIT. Its result is ignored
    // because the change already stands without it.
    if (mode == Mode::Clean && found.count != 0)
        sqlite3_exec(db.m_db, "VACUUM", nullptr, nullptr, nullptr); // gives the space back
    // Added last, so a store that failed halfway and was rolled back leaves the caller's figures
    // as they were.
    tally += found;
    return StoreResult::Changed;
}

} // namespace qz::tools::privacy
