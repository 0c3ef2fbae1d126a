#pragma once
// A persistent cache of files already found clean, so that an unchanged file is not read again.
//
// A file is known by its identity: device, inode, size, change time and modification time, the
// last two to the nanosecond. A user can set the modification time back (touch -d) but not the
// change time, which the kernel sets on every write, truncation, rename and attribute change, so
// a changed file never matches its old entry. The whole cache belongs to one engine key (the
// loaded databases' versions and the scan options): another key empties it, since a file clean
// for yesterday's signatures may be infected for today's.
//
// The store is one SQLite file, bounded in entries (the oldest go first) and private to its owner
// (mode 0600): the root service keeps its own in a root-owned folder, each user's front end its
// own. It is only a cache: a damaged or foreign file is replaced by an empty one, and every
// failure means "not known", never "clean".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <sys/stat.h>

struct sqlite3;
struct sqlite3_stmt;

namespace qz::verdict {

// What the cache compares.
struct FileIdentity
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t changeTimeNs = 0;
    std::int64_t modifyTimeNs = 0;

    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const struct stat& st);

class VerdictCache
{
public:
    // Opens (or creates) the cache file for engineKey, holding at most maxEntries files. nullptr
    // with the reason in error when no usable file can be had at path.
    [[nodiscard]] static std::unique_ptr<VerdictCache> open(const std::string& path,
                                                            const std::string& engineKey,
                                                            std::size_t maxEntries,
                                                            std::string* error = nullptr);
    ~VerdictCache();
    VerdictCache(const VerdictCache&) = delete;
    VerdictCache& operator=(const VerdictCache&) = delete;

    // True when the file was found clean in this identity under the current engine key.
    bool knownClean(const FileIdentity& file);
    // Remembers a file the engine examined whole and found clean.
    void rememberClean(const FileIdentity& file);
    // Forgets a file (found infected, or skipped).
    void forget(const FileIdentity& file);
    // Switches to another engine key; a different key drops every entry.
    void setEngineKey(const std::string& engineKey);
    const std::string& engineKey() const { return m_engineKey; }
    // Writes what is pending to the file (also done every few hundred entries and at the end).
    void flush();
    // The number of files remembered.
    std::size_t size();

private:
    VerdictCache(sqlite3* db, std::size_t maxEntries);
    bool prepare();
    void beginIfNeeded();
    void commitLocked();
    void evictLocked();
    std::string storedKeyLocked();
    void resetLocked(const std::string& engineKey);

    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_lookup = nullptr;
    sqlite3_stmt* m_insert = nullptr;
    sqlite3_stmt* m_delete = nullptr;
    std::size_t m_maxEntries = 0;
    std::size_t m_pending = 0;
    std::size_t m_insertsSinceEvict = 0;
    bool m_inTransaction = false;
    std::string m_engineKey;
};

} // namespace qz::verdict
