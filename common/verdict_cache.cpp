/*
 * Keeps a SQLite table of files found clean, keyed by device and inode, and answers whether a file
 * still has the size and times it had then. open() checks the path, opens or rebuilds the
 * database, prepares the statements and lastly sets the engine key, which empties the table when
 * it differs from the stored one. rememberClean() and forget() gather changes in an open
 * transaction, which a full batch, flush(), a key change or the destructor commits. m_mutex guards
 * the connection, its statements and the counters; methods ending in Locked expect the caller to
 * hold it.
 */
#include "common/verdict_cache.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

namespace qz::verdict {
namespace {

constexpr int kSchemaVersion = 1;
// Pending inserts are committed in batches: one transaction per file would cost a sync each.
constexpr std::size_t kBatch = 512;

// UNIQUE(device, inode) is what lets INSERT OR REPLACE swap a file's old row for a new one. The
// new row gets a fresh implicit rowid, so a file remembered again counts as the newest for
// eviction.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS engine(key TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS clean(
    device INTEGER NOT NULL, inode INTEGER NOT NULL, size INTEGER NOT NULL,
    ctime INTEGER NOT NULL, mtime INTEGER NOT NULL,
    UNIQUE(device, inode));
)sql";

std::int64_t nanoseconds(const struct timespec& t)
{
    // The cast comes before the multiplication so that it is done in 64 bits: 5 s and 250 ns give
    // 5000000250.
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool exec(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

int schemaVersion(sqlite3* db)
{
    sqlite3_stmt* s = nullptr;
    // -1 stands for a version table without a row, which openFile() takes for a new database.
    int version = -1;
    if (sqlite3_prepare_v2(db, "SELECT version FROM schema_version", -1, &s, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
        version = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    return version;
}

// A file we may use: a regular file of ours (not reached through a link), or none yet.
bool usableFile(const std::string& path, std::string* error)
{
    // A missing path passes, because openFile() creates it. Anything else unsuitable is refused
    // here, before open() could reach removeFiles() and delete it.
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        if (error)
            *error = path + ": not a regular file of this user";
        return false;
    }
    return true;
}

sqlite3* openFile(const std::string& path)
{
    // Created private before SQLite sees it, so no other user ever reads what we cached.
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return nullptr;
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    ::close(fd);
    sqlite3* db = nullptr;
    // NOMUTEX leaves out SQLite's own lock on the connection, so threads sharing the cache depend
    // on m_mutex alone.
    if (sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails, and it still has to be closed.
        sqlite3_close_v2(db);
        return nullptr;
    }
    // Another connection's lock is waited for up to two seconds before a statement fails as busy.
    sqlite3_busy_timeout(db, 2000);
    if (!exec(db, "PRAGMA journal_mode=WAL") || !exec(db, "PRAGMA synchronous=NORMAL") ||
        !exec(db, kSchema)) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    const int version = schemaVersion(db);
    if (version == -1) {
        // The literal must stay equal to kSchemaVersion; otherwise a file created now would be
        // turned down at the next opening.
        if (!exec(db, "INSERT INTO schema_version(version) VALUES(1)")) {
            sqlite3_close_v2(db);
            return nullptr;
        }
    } else if (version != kSchemaVersion) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    return db;
}

void removeFiles(const std::string& path)
{
    // The side files go with the database, since a leftover journal or write-ahead log must not be
    // applied to the new file.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        ::unlink((path + suffix).c_str());
}

} // namespace

FileIdentity identityOf(const struct stat& st)
{
    FileIdentity identity;
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    identity.size = st.st_size;
    identity.changeTimeNs = nanoseconds(st.st_ctim);
    identity.modifyTimeNs = nanoseconds(st.st_mtim);
    return identity;
}

std::unique_ptr<VerdictCache> VerdictCache::open(const std::string& path,
                                                 const std::string& engineKey,
                                                 std::size_t maxEntries, std::string* error)
{
    if (!usableFile(path, error))
        return nullptr;
    sqlite3* db = openFile(path);
    if (!db) {
        // Damaged, foreign or of another schema: a cache is rebuilt, never repaired.
        removeFiles(path);
        db = openFile(path);
    }
    if (!db) {
        if (error)
            *error = path + ": " + std::strerror(errno ? errno : EIO);
        return nullptr;
    }
    std::unique_ptr<VerdictCache> cache(new VerdictCache(db, maxEntries));
    if (!cache->prepare()) {
        // The message is copied while cache still owns db; returning destroys cache and closes the
        // connection.
        if (error)
            *error = path + ": " + sqlite3_errmsg(db);
        return nullptr;
    }
    // Runs before the caller gets the cache, so entries stored under another key are dropped
    // before the first lookup.
    cache->setEngineKey(engineKey);
    return cache;
}

VerdictCache::VerdictCache(sqlite3* db, std::size_t maxEntries)
    : m_db(db), m_maxEntries(maxEntries ? maxEntries : 1)
{}

VerdictCache::~VerdictCache()
{
    {
        std::lock_guard lock(m_mutex);
        commitLocked();
    }
    // Statements are finalized before the connection closes. After a failed prepare() some are
    // still null, which sqlite3_finalize accepts.
    sqlite3_finalize(m_lookup);
    sqlite3_finalize(m_insert);
    sqlite3_finalize(m_delete);
    sqlite3_close_v2(m_db);
}

bool VerdictCache::prepare()
{
    return sqlite3_prepare_v2(m_db,
                              "SELECT size, ctime, mtime FROM clean WHERE device=?1 AND inode=?2",
                              -1, &m_lookup, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(m_db,
                              "INSERT OR REPLACE INTO clean(device, inode, size, ctime, mtime) "
                              "VALUES(?1, ?2, ?3, ?4, ?5)",
                              -1, &m_insert, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(m_db, "DELETE FROM clean WHERE device=?1 AND inode=?2", -1, &m_delete,
                              nullptr) == SQLITE_OK;
}

bool VerdictCache::knownClean(const FileIdentity& file)
{
    // Lookups share the connection with the writers, so they also see rows of the batch that is
    // not yet committed.
    std::lock_guard lock(m_mutex);
    sqlite3_reset(m_lookup);
    // Device and inode are cast the same way for lookup, insert and delete, so even values above
    // the signed range find their row again.
    sqlite3_bind_int64(m_lookup, 1, static_cast<sqlite3_int64>(file.device));
    sqlite3_bind_int64(m_lookup, 2, static_cast<sqlite3_int64>(file.inode));
    if (sqlite3_step(m_lookup) != SQLITE_ROW)
        return false;
    const bool same = sqlite3_column_int64(m_lookup, 0) == file.size &&
                      sqlite3_column_int64(m_lookup, 1) == file.changeTimeNs &&
                      sqlite3_column_int64(m_lookup, 2) == file.modifyTimeNs;
    // Ends the read; a statement left standing on a row would keep its read transaction open.
    sqlite3_reset(m_lookup);
    return same;
}

void VerdictCache::beginIfNeeded()
{
    // IMMEDIATE takes the write lock now rather than at the first change. If that fails the flag
    // stays false, the following statement commits by itself, and the next change tries to begin
    // again.
    if (!m_inTransaction)
        m_inTransaction = exec(m_db, "BEGIN IMMEDIATE");
}

void VerdictCache::commitLocked()
{
    if (!m_inTransaction)
        return;
    // A failed COMMIT can leave the transaction open, so it is rolled back; otherwise the next
    // BEGIN would fail.
    if (!exec(m_db, "COMMIT"))
        exec(m_db, "ROLLBACK");
    m_inTransaction = false;
    m_pending = 0;
}

void VerdictCache::evictLocked()
{
    // Keep nine tenths of the bound, so eviction runs once per tenth of it, not per insert.
    const std::size_t keep = m_maxEntries - m_maxEntries / 10;
    sqlite3_stmt* s = nullptr;
    // With a bound of 1000, keep is 900: at a highest rowid of 5000, rows up to 4100 go. The next
    // 100 inserts bring the table back to at most 1000 before eviction runs again. Replaced and
    // forgotten rows leave gaps, so fewer than 900 may remain.
    if (sqlite3_prepare_v2(m_db,
                           "DELETE FROM clean WHERE rowid <= "
                           "(SELECT MAX(rowid) FROM clean) - ?1",
                           -1, &s, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(keep));
        sqlite3_step(s);
    }
    sqlite3_finalize(s);
}

void VerdictCache::rememberClean(const FileIdentity& file)
{
    std::lock_guard lock(m_mutex);
    beginIfNeeded();
    sqlite3_reset(m_insert);
    sqlite3_bind_int64(m_insert, 1, static_cast<sqlite3_int64>(file.device));
    sqlite3_bind_int64(m_insert, 2, static_cast<sqlite3_int64>(file.inode));
    sqlite3_bind_int64(m_insert, 3, file.size);
    sqlite3_bind_int64(m_insert, 4, file.changeTimeNs);
    sqlite3_bind_int64(m_insert, 5, file.modifyTimeNs);
    sqlite3_step(m_insert);
    sqlite3_reset(m_insert);
    // Row ids only grow, so MAX(rowid) - bound finds the oldest; checked once per tenth.
    if (++m_insertsSinceEvict >= std::max<std::size_t>(1, m_maxEntries / 10)) {
        m_insertsSinceEvict = 0;
        evictLocked();
    }
    if (++m_pending >= kBatch)
        commitLocked();
}

void VerdictCache::forget(const FileIdentity& file)
{
    std::lock_guard lock(m_mutex);
    beginIfNeeded();
    sqlite3_reset(m_delete);
    sqlite3_bind_int64(m_delete, 1, static_cast<sqlite3_int64>(file.device));
    sqlite3_bind_int64(m_delete, 2, static_cast<sqlite3_int64>(file.inode));
    sqlite3_step(m_delete);
    sqlite3_reset(m_delete);
    // Deletions count towards the same batch as inserts, even when no row matched.
    if (++m_pending >= kBatch)
        commitLocked();
}

std::string VerdictCache::storedKeyLocked()
{
    sqlite3_stmt* s = nullptr;
    std::string key;
    bool found = false;
    if (sqlite3_prepare_v2(m_db, "SELECT key FROM engine", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
        // The text belongs to the statement and must be copied before sqlite3_finalize frees it.
        const unsigned char* text = sqlite3_column_text(s, 0);
        key = text ? reinterpret_cast<const char*>(text) : "";
        found = true;
    }
    sqlite3_finalize(s);
    // No key at all is never equal to a real key, not even to "".
    return found ? key : std::string("\x01none");
}

void VerdictCache::resetLocked(const std::string& engineKey)
{
    // SQLite does not nest transactions, so the pending batch has to end before the BEGIN below.
    commitLocked();
    exec(m_db, "BEGIN IMMEDIATE");
    // Entries and key change in one transaction, so a process that ends midway leaves the old key
    // with its old entries, not a new key over old ones.
    exec(m_db, "DELETE FROM clean");
    exec(m_db, "DELETE FROM engine");
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(m_db, "INSERT INTO engine(key) VALUES(?1)", -1, &s, nullptr) ==
        SQLITE_OK) {
        sqlite3_bind_text(s, 1, engineKey.data(), static_cast<int>(engineKey.size()),
                          SQLITE_TRANSIENT);
        sqlite3_step(s);
    }
    sqlite3_finalize(s);
    if (!exec(m_db, "COMMIT"))
        exec(m_db, "ROLLBACK");
}

void VerdictCache::setEngineKey(const std::string& engineKey)
{
    std::lock_guard lock(m_mutex);
    // An equal key keeps the entries, which is what carries them from one run to the next.
    if (storedKeyLocked() != engineKey)
        resetLocked(engineKey);
    m_engineKey = engineKey;
}

void VerdictCache::flush()
{
    std::lock_guard lock(m_mutex);
    commitLocked();
}

std::size_t VerdictCache::size()
{
    std::lock_guard lock(m_mutex);
    sqlite3_stmt* s = nullptr;
    std::size_t count = 0;
    if (sqlite3_prepare_v2(m_db, "SELECT COUNT(*) FROM clean", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
        count = static_cast<std::size_t>(sqlite3_column_int64(s, 0));
    sqlite3_finalize(s);
    return count;
}

} // namespace qz::verdict
