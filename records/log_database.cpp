/*
 * Creates, opens, reads and writes SQLite files that carry a salted password hash in a table named
 * QzMeta. create builds the whole file under a temporary name and then publishes it, without
 * opening it for use. open checks the metadata, the pages and the password, and only then stores
 * the connection in Shared, where execute and query find it. Each of those runs one statement in
 * its own transaction, and query copies every row into a RecordSet that no longer needs the
 * connection. Failures and successes go through Shared::fail and Shared::succeed, which set what
 * lastError returns.
 */
#include "records/log_database.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "platform/paths.h"
#include "platform/text.h"
#include "records/crypto.h"

namespace qz::records {
namespace {

// Rollback journal, not WAL: each file is opened for one short operation by one process at a
// time, and it must stay a single file that an installation ships (GameMode.sdl, read-only) and
// a user can copy. WAL would leave -wal and -shm files beside every log and needs write access
// to them even for reading.
constexpr const char* kJournalMode = "PRAGMA journal_mode=DELETE";
// Another process (the viewer, the console tool) may hold the file for a moment.
constexpr int kBusyTimeoutMs = 5000;
// open refuses a file whose salt has another length, so changing this shuts out existing files;
// the same holds for kHashBytes.
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// A file naming an absurd iteration count is damaged, not a reason to spin for minutes.
constexpr std::int64_t kMaxIterations = 1000000;

struct StatementDeleter
{
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// sqlite3_close_v2 accepts a connection that still has unfinalized statements and releases it once
// they are gone, so early returns need no strict order.
struct ConnectionDeleter
{
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionDeleter>;

// Extended result codes carry detail above the low byte, so only that byte is compared. For
// example 267, a kind of SQLITE_CORRUPT, gives 267 & 0xFF = 11 and counts as Damaged, while a busy
// file ends up as Failed.
DatabaseError errorOf(int rc)
{
    switch (rc & 0xFF) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
        return DatabaseError::Damaged;
    default:
        return DatabaseError::Failed;
    }
}

// Has to run before another call on the same connection, which could replace its message. Without
// a connection the text comes from the code alone.
std::string describe(sqlite3* db, int rc)
{
    const char* message = db ? sqlite3_errmsg(db) : nullptr;
    return text::format("%s (SQLite %d)", message && *message ? message : sqlite3_errstr(rc), rc);
}

// The message of a failed open: damage named as such.
std::string openFailure(sqlite3* db, int rc)
{
    return (errorOf(rc) == DatabaseError::Damaged ? "damaged: " : "cannot open: ") +
           describe(db, rc);
}

// Prepares exactly one statement; a second statement in the text is refused, so a text can
// never smuggle in more than it says.
int prepareOne(sqlite3* db, std::string_view sql, Statement& out)
{
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // The length is passed because a string_view need not end in a zero byte. tail is set to the
    // first character after the first statement.
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    out.reset(raw);
    if (rc != SQLITE_OK)
        return rc;
    if (!raw)
        return SQLITE_MISUSE; // empty text
    // Only blanks, line ends and semicolons may follow. "SELECT 1; " passes, while "SELECT 1;
    // SELECT 2" stops at the second S and gives SQLITE_MISUSE; a trailing SQL comment is refused
    // too.
    for (const char* end = sql.data() + sql.size(); tail && tail < end; ++tail) {
        if (*tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r' && *tail != ';') {
            out.reset();
            return SQLITE_MISUSE;
        }
    }
    return SQLITE_OK;
}

int bindAll(sqlite3_stmt* statement, const DbValues& parameters)
{
    // SQLite treats an unbound parameter as NULL, so a missing value would otherwise go unnoticed
    // and be stored or compared as NULL.
    if (sqlite3_bind_parameter_count(statement) != static_cast<int>(parameters.size()))
        return SQLITE_RANGE;
    int index = 1;
    for (const DbValue& parameter : parameters) {
        int rc;
        if (const auto* number = std::get_if<std::int64_t>(&parameter.value())) {
            rc = sqlite3_bind_int64(statement, index, *number);
        } else {
            // utf8 lives for this pass only, while the statement runs later; SQLITE_TRANSIENT
            // makes SQLite take its own copy.
            const std::string utf8 = text::toUtf8(std::get<std::u16string>(parameter.value()));
            rc = sqlite3_bind_text(statement, index, utf8.data(), static_cast<int>(utf8.size()),
                                   SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK)
            return rc;
        ++index;
    }
    return SQLITE_OK;
}

// Runs every statement in the text, unlike prepareOne, which the two-statement table definitions
// rely on. Text from callers of execute and query must go through prepareOne instead.
int exec(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// A transaction that rolls back unless committed.
class Transaction
{
public:
    Transaction(sqlite3* db, bool immediate) : m_db(db)
    {
        // BEGIN IMMEDIATE takes the write lock at once, so waiting for another process happens
        // here and not halfway through the work. Plain BEGIN takes no lock until the first read.
        m_rc = exec(db, immediate ? "BEGIN IMMEDIATE" : "BEGIN");
        m_active = m_rc == SQLITE_OK;
    }
    ~Transaction()
    {
        if (m_active)
            exec(m_db, "ROLLBACK");
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    int beginResult() const { return m_rc; }
    int commit()
    {
        const int rc = exec(m_db, "COMMIT");
        // After a failed COMMIT the transaction may still be open, so m_active stays set and the
        // destructor rolls it back.
        if (rc == SQLITE_OK)
            m_active = false;
        return rc;
    }

private:
    sqlite3* m_db;
    int m_rc;
    bool m_active;
};

// Called on each new connection before its first statement. The busy timeout then covers even the
// first read, and the extended codes switched on here are why errorOf masks its argument.
void configure(sqlite3* db)
{
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Files in the shared log folder are outside input: no schema-defined function calls, no
    // writes to the schema through statements.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
}

// A table name cannot be bound as a parameter and is pasted into the CREATE text, so only ASCII
// letters, underscores and, after the first character, digits pass. "LOG_2" is accepted; "2LOG",
// an empty name and one containing a quote are not.
bool isIdentifier(std::u16string_view name)
{
    if (name.empty() || name.size() > 64)
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char16_t c = name[i];
        const bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
        if (!letter && !(i > 0 && c >= u'0' && c <= u'9'))
            return false;
    }
    return true;
}

// The table name must have passed isIdentifier. The index name is fixed, which works because a
// file gets just one of these tables, and index names are unique within a database.
std::string tableDefinition(TableKind kind, const std::string& table)
{
    switch (kind) {
    case TableKind::Log:
        return "CREATE TABLE \"" + table +
               "\" (LOG_TYPE INTEGER, LOG_DATE TEXT, LOG_NAME TEXT, LOG_Contents TEXT);"
               "CREATE INDEX CodeIndex ON \"" +
               table + "\" (LOG_TYPE);";
    case TableKind::Schedule:
        return "CREATE TABLE \"" + table +
               "\" (SCHEDULE_NAME TEXT, FORM_TYPE INTEGER, PERIOD_TYPE INTEGER, SCHEDULE_DATE "
               "TEXT, SCHEDULE_TIME TEXT, OBJECT_DATA TEXT, APPLY_TIME TEXT);"
               "CREATE INDEX CodeIndex ON \"" +
               table + "\" (SCHEDULE_NAME);";
    case TableKind::Games:
        return "CREATE TABLE \"" + table +
               "\" (GAME_NAME TEXT, GAME_PRONAME TEXT, GAME_GENRE TEXT, GAME_COMPANY TEXT);";
    }
    return {};
}

// create and open both derive the hash here, so the encoding and output length agree. open passes
// the count stored in the file, which lets kPasswordIterations change without locking out older
// files.
std::vector<std::uint8_t> passwordHash(std::u16string_view password,
                                       std::span<const std::uint8_t> salt, std::uint32_t iterations)
{
    const std::string utf8 = text::toUtf8(password);
    return crypto::pbkdf2HmacSha256(crypto::bytesOf(utf8), salt, iterations, kHashBytes);
}

// Gives 12 hex digits from 6 random bytes, or the process id when there is no random source. The
// name need not be unique, since create opens it with O_EXCL and fails on a clash.
std::string hexRandomName()
{
    std::array<std::uint8_t, 6> bytes{};
    if (!crypto::randomBytes(bytes))
        return text::format("%ld", static_cast<long>(getpid()));
    std::string out;
    for (const std::uint8_t b : bytes)
        out += text::format("%02x", b);
    return out;
}

// Moves the finished temporary file to its name unless that name exists by now.
int publishNoReplace(const std::string& from, const std::string& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // These two errors mean the exclusive rename is unsupported; others, EEXIST among them, are
    // the real answer and go to the caller.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without the exclusive rename: a hard link is exclusive as well.
    if (link(from.c_str(), to.c_str()) != 0)
        return errno;
    // After the link both names refer to the same file, so removing the temporary one completes
    // the move.
    unlink(from.c_str());
    return 0;
}

} // namespace

// State behind CQzLogDatabase. db is set only by a successful open, and password stays empty
// unless the constructor received one.
struct CQzLogDatabase::Shared
{
    Connection db;
    std::string path;
    std::optional<std::u16string> password;
    DatabaseStatus status;

    // Returns false so that callers can report and leave in one statement. It does not touch db: a
    // failed execute or query leaves the connection open.
    bool fail(DatabaseError code, std::string message)
    {
        status.code = code;
        status.message = path.empty() ? std::move(message) : path + ": " + message;
        return false;
    }
    bool succeed()
    {
        status = {};
        return true;
    }
};

// ---- RecordSet ----

RecordSet::RecordSet(std::vector<std::u16string> columns,
                     std::vector<std::vector<std::u16string>> rows)
    : m_columns(std::move(columns)), m_rows(std::move(rows))
{}

bool RecordSet::atEnd() const
{
    return m_position >= m_rows.size();
}

void RecordSet::moveNext()
{
    // Stops at the end, so extra calls do no harm and atEnd() stays true.
    if (m_position < m_rows.size())
        ++m_position;
}

bool RecordSet::hasColumn(std::u16string_view column) const
{
    for (const std::u16string& name : m_columns) {
        if (text::equalsIgnoreCase(name, column))
            return true;
    }
    return false;
}

// Reads the current row, matching the column name without regard to case. A position past the end,
// an unknown column and a stored NULL all give an empty text; hasColumn tells the unknown column
// apart.
std::u16string RecordSet::field(std::u16string_view column) const
{
    if (atEnd())
        return {};
    for (std::size_t i = 0; i < m_columns.size(); ++i) {
        if (text::equalsIgnoreCase(m_columns[i], column))
            return m_rows[m_position][i];
    }
    return {};
}

void RecordSet::close()
{
    m_rows.clear();
    m_columns.clear();
    m_position = 0;
}

// ---- CQzLogDatabase ----

CQzLogDatabase::CQzLogDatabase() : m_shared(std::make_shared<Shared>()) {}

// This password serves only the open overload without a password argument; create and the other
// overload use the one they are given.
CQzLogDatabase::CQzLogDatabase(std::u16string password) : CQzLogDatabase()
{
    m_shared->password = std::move(password);
}

bool CQzLogDatabase::create(const std::string& path, std::u16string_view user,
                            std::u16string_view password, std::u16string_view table, TableKind kind)
{
    Shared& s = *m_shared;
    s.path = path;
    if (!isIdentifier(table))
        return s.fail(DatabaseError::Failed, "invalid table name");
    struct stat info = {};
    // lstat also finds a dangling link, which therefore counts as existing. This is an early
    // answer only; publishNoReplace decides again at the end.
    if (lstat(path.c_str(), &info) == 0)
        return s.fail(DatabaseError::Exists, "already exists; left as it is");
    if (errno != ENOENT)
        return s.fail(DatabaseError::Failed, std::string("cannot check: ") + std::strerror(errno));

    // Built under a temporary name and moved into place at the end, so the file appears whole
    // or not at all, and a file made meanwhile by someone else is never replaced.
    const std::string temporary = path + ".new-" + hexRandomName();
    // O_EXCL refuses a name already in use. ENOENT at this point means the folder is absent, hence
    // Missing.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        return s.fail(error == ENOENT ? DatabaseError::Missing : DatabaseError::Failed,
                      std::string("cannot create: ") + std::strerror(error));
    }
    ::close(fd);
    // Declared before the connection and so destroyed after it: on an early return SQLite has
    // closed the file before it and its journal are removed.
    struct Cleanup
    {
        const std::string& file;
        bool keep = false;
        ~Cleanup()
        {
            if (!keep) {
                unlink(file.c_str());
                unlink((file + "-journal").c_str());
            }
        }
    } cleanup{temporary};

    std::array<std::uint8_t, kSaltBytes> salt{};
    if (!crypto::randomBytes(salt))
        return s.fail(DatabaseError::Failed, "no random source for the password salt");
    const std::vector<std::uint8_t> hash = passwordHash(password, salt, kPasswordIterations);

    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(temporary.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // Takes ownership before rc is checked, because SQLite usually hands out a handle even when
    // opening fails, and that handle must be closed.
    Connection db(raw);
    if (rc != SQLITE_OK)
        return s.fail(DatabaseError::Failed, "cannot create: " + describe(raw, rc));
    configure(db.get());
    // Comes before the transaction, since SQLite cannot change in or out of WAL mode inside one.
    rc = exec(db.get(), kJournalMode);
    if (rc != SQLITE_OK)
        return s.fail(DatabaseError::Failed, "cannot create: " + describe(db.get(), rc));

    Transaction transaction(db.get(), true);
    if ((rc = transaction.beginResult()) != SQLITE_OK)
        return s.fail(DatabaseError::Failed, "cannot create: " + describe(db.get(), rc));
    const std::string schema =
        "CREATE TABLE QzMeta (name TEXT PRIMARY KEY NOT NULL, value NOT NULL);" +
        tableDefinition(kind, text::toUtf8(table));
    if ((rc = exec(db.get(), schema.c_str())) != SQLITE_OK)
        return s.fail(DatabaseError::Failed, "cannot create: " + describe(db.get(), rc));
    // Declared after the transaction, so on a failure it is finalized before the rollback runs.
    Statement insert;
    if ((rc = prepareOne(db.get(), "INSERT INTO QzMeta (name, value) VALUES (?, ?)", insert)) !=
        SQLITE_OK)
        return s.fail(DatabaseError::Failed, "cannot create: " + describe(db.get(), rc));
    const std::string userText = text::toUtf8(user);
    // Reuses one statement for every metadata row; the reset is required before new values can be
    // bound. SQLITE_STATIC makes no copy, which is enough because the bound data outlives the step
    // that reads it.
    const auto put = [&](const char* name, auto bindValue) {
        sqlite3_reset(insert.get());
        sqlite3_bind_text(insert.get(), 1, name, -1, SQLITE_STATIC);
        bindValue(insert.get());
        return sqlite3_step(insert.get());
    };
    const std::array<int, 6> results = {
        put("schema_version", [](sqlite3_stmt* st) { sqlite3_bind_int(st, 2, kSchemaVersion); }),
        put("user",
            [&](sqlite3_stmt* st) {
                sqlite3_bind_text(st, 2, userText.data(), static_cast<int>(userText.size()),
                                  SQLITE_STATIC);
            }),
        put("password_kdf",
            [](sqlite3_stmt* st) {
                sqlite3_bind_text(st, 2, "pbkdf2-hmac-sha256", -1, SQLITE_STATIC);
            }),
        put("password_iterations",
            [](sqlite3_stmt* st) { sqlite3_bind_int64(st, 2, kPasswordIterations); }),
        put("password_salt",
            [&](sqlite3_stmt* st) {
                sqlite3_bind_blob(st, 2, salt.data(), static_cast<int>(salt.size()), SQLITE_STATIC);
            }),
        put("password_hash", [&](sqlite3_stmt* st) {
            sqlite3_bind_blob(st, 2, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC);
        })};
    // Every insert has already run by now. One bad result is enough to return, and the open
    // transaction is then rolled back.
    for (const int result : results) {
        if (result != SQLITE_DONE)
            return s.fail(DatabaseError::Failed, "cannot create: " + describe(db.get(), result));
    }
    insert.reset();
    if ((rc = transaction.commit()) != SQLITE_OK)
        return s.fail(DatabaseError::Failed, "cannot create: " + describe(db.get(), rc));
    // Plain sqlite3_close, unlike the deleter's variant, reports SQLITE_BUSY if a statement is
    // still open. Closing before the rename means SQLite no longer works under the temporary name.
    rc = sqlite3_close(db.release());
    if (rc != SQLITE_OK)
        return s.fail(DatabaseError::Failed, "cannot create: " + describe(nullptr, rc));

    if (const int error = publishNoReplace(temporary, path); error != 0) {
        return s.fail(error == EEXIST ? DatabaseError::Exists : DatabaseError::Failed,
                      error == EEXIST ? "already exists; left as it is"
                                      : std::string("cannot create: ") + std::strerror(error));
    }
    // The temporary name is gone by now, so there is nothing left to clean up.
    cleanup.keep = true;
    // The new name must survive a crash as well as the data did.
    const std::string folder(paths::parentFolder(path));
    // A folder that cannot be opened or synced is not reported, because the file is already
    // complete and in place.
    if (const int dir =
            ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        fsync(dir);
        ::close(dir);
    }
    return s.succeed();
}

bool CQzLogDatabase::open(const std::string& path)
{
    // Without a password from the constructor, the configured one is fetched anew at each open.
    const std::u16string password = m_shared->password ? *m_shared->password : databasePassword();
    return open(path, password);
}

bool CQzLogDatabase::open(const std::string& path, std::u16string_view password)
{
    Shared& s = *m_shared;
    // The previous connection is dropped first, so any failure below leaves the object closed
    // rather than still attached to the old file.
    s.db.reset();
    s.path = path;
    struct stat info = {};
    // stat follows links, so a link to a regular file can be opened, whereas create treats any
    // link as an existing file.
    if (stat(path.c_str(), &info) != 0) {
        const int error = errno;
        return s.fail(error == ENOENT || error == ENOTDIR ? DatabaseError::Missing
                                                          : DatabaseError::Failed,
                      std::string("cannot open: ") + std::strerror(error));
    }
    if (!S_ISREG(info.st_mode))
        return s.fail(DatabaseError::Damaged, "not a regular file");

    // Never SQLITE_OPEN_CREATE: a file that vanished meanwhile is not silently re-created.
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    Connection db(raw);
    if (rc != SQLITE_OK)
        return s.fail(errorOf(rc), openFailure(raw, rc));
    configure(db.get());

    // Only reads until the password is proven, so a foreign or damaged file stays untouched.
    std::optional<std::int64_t> version, iterations;
    std::vector<std::uint8_t> salt, hash;
    std::string kdf;
    {
        // One read transaction covers the metadata and the page check, so both see the same state.
        // The block ends it before the slow password derivation, which then holds no lock.
        Transaction transaction(db.get(), false);
        if ((rc = transaction.beginResult()) != SQLITE_OK)
            return s.fail(errorOf(rc), openFailure(db.get(), rc));
        Statement meta;
        rc = prepareOne(db.get(), "SELECT name, value FROM QzMeta", meta);
        if (rc != SQLITE_OK) {
            // A missing table is reported as plain SQLITE_ERROR. That is what an empty file or a
            // foreign SQLite database gives, so it is called Damaged rather than Failed.
            if (errorOf(rc) == DatabaseError::Failed && (rc & 0xFF) == SQLITE_ERROR)
                return s.fail(DatabaseError::Damaged, "not a Brevanthorix database (no QzMeta)");
            return s.fail(errorOf(rc), openFailure(db.get(), rc));
        }
        while ((rc = sqlite3_step(meta.get())) == SQLITE_ROW) {
            const char* name = reinterpret_cast<const char*>(sqlite3_column_text(meta.get(), 0));
            const std::string_view key = name ? name : "";
            const auto blob = [&] {
                const auto* data =
                    static_cast<const std::uint8_t*>(sqlite3_column_blob(meta.get(), 1));
                return std::vector<std::uint8_t>(data, data + sqlite3_column_bytes(meta.get(), 1));
            };
            // A value of the wrong type is skipped and its variable stays unset, so the checks
            // after the loop reject it like a missing row. Unknown names are ignored.
            const bool isInteger = sqlite3_column_type(meta.get(), 1) == SQLITE_INTEGER;
            if (key == "schema_version" && isInteger)
                version = sqlite3_column_int64(meta.get(), 1);
            else if (key == "password_iterations" && isInteger)
                iterations = sqlite3_column_int64(meta.get(), 1);
            else if (key == "password_salt" && sqlite3_column_type(meta.get(), 1) == SQLITE_BLOB)
                salt = blob();
            else if (key == "password_hash" && sqlite3_column_type(meta.get(), 1) == SQLITE_BLOB)
                hash = blob();
            else if (key == "password_kdf") {
                const char* value =
                    reinterpret_cast<const char*>(sqlite3_column_text(meta.get(), 1));
                kdf = value ? value : "";
            }
        }
        if (rc != SQLITE_DONE)
            return s.fail(errorOf(rc), openFailure(db.get(), rc));
        meta.reset();

        if (!version)
            return s.fail(DatabaseError::Damaged, "no schema version in QzMeta");
        // Tested before the password fields, so a file with a newer layout is named as such even
        // if it stores them differently.
        if (*version > kSchemaVersion)
            return s.fail(DatabaseError::NewerVersion,
                          text::format("made by a newer version (layout %lld, this program "
                                       "knows %d)",
                                       static_cast<long long>(*version), kSchemaVersion));
        // The upper limit also keeps the later cast to 32 bits exact, and the lower one excludes
        // zero and negative counts.
        if (*version < 1 || kdf != "pbkdf2-hmac-sha256" || !iterations || *iterations < 1 ||
            *iterations > kMaxIterations || salt.size() != kSaltBytes || hash.size() != kHashBytes)
            return s.fail(DatabaseError::Damaged, "damaged password record in QzMeta");

        // Every page, not only those read so far: a broken data page fails here, before a write
        // could add to the damage.
        Statement check;
        // The argument 1 stops the check at the first problem, which is enough to refuse the file;
        // an intact one yields a single row saying "ok".
        if ((rc = prepareOne(db.get(), "PRAGMA quick_check(1)", check)) != SQLITE_OK)
            return s.fail(errorOf(rc), openFailure(db.get(), rc));
        rc = sqlite3_step(check.get());
        if (rc != SQLITE_ROW)
            return s.fail(rc == SQLITE_DONE ? DatabaseError::Damaged : errorOf(rc),
                          "damaged: " + describe(db.get(), rc));
        const char* verdict = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
        if (!verdict || std::strcmp(verdict, "ok") != 0) {
            std::string finding = verdict ? verdict : "integrity check failed";
            // SQLite's finding may span several lines; the status message is kept on one.
            for (char& c : finding) {
                if (c == '\n')
                    c = ' ';
            }
            return s.fail(DatabaseError::Damaged, "damaged: " + finding);
        }
        check.reset();
        if ((rc = transaction.commit()) != SQLITE_OK)
            return s.fail(errorOf(rc), openFailure(db.get(), rc));
    }

    // Repeats create's derivation with the stored salt and count. Equal hashes mean the same
    // password, and the comparison takes equally long wherever they differ.
    const std::vector<std::uint8_t> derived =
        passwordHash(password, salt, static_cast<std::uint32_t>(*iterations));
    if (!crypto::constantTimeEquals(derived, hash))
        return s.fail(DatabaseError::WrongPassword, "the database password is wrong");

    // The only place that stores a connection, so a set db means that every check above has
    // passed.
    s.db = std::move(db);
    return s.succeed();
}

bool CQzLogDatabase::execute(std::string_view statement, const DbValues& parameters)
{
    Shared& s = *m_shared;
    if (!s.db)
        return s.fail(DatabaseError::NotOpen, "not open");
    sqlite3* db = s.db.get();
    Transaction transaction(db, true);
    int rc = transaction.beginResult();
    // The message is built before the function leaves, so the rollback in the destructor cannot
    // overwrite SQLite's error text.
    if (rc != SQLITE_OK)
        return s.fail(errorOf(rc), describe(db, rc));
    Statement prepared;
    if ((rc = prepareOne(db, statement, prepared)) != SQLITE_OK ||
        (rc = bindAll(prepared.get(), parameters)) != SQLITE_OK)
        return s.fail(errorOf(rc), describe(db, rc));
    // Rows are discarded, but stepping must go on until SQLITE_DONE, since a statement that
    // returns rows is not finished before that.
    while ((rc = sqlite3_step(prepared.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE)
        return s.fail(errorOf(rc), describe(db, rc));
    prepared.reset();
    if ((rc = transaction.commit()) != SQLITE_OK)
        return s.fail(errorOf(rc), describe(db, rc));
    return s.succeed();
}

std::optional<RecordSet> CQzLogDatabase::query(std::string_view statement,
                                               const DbValues& parameters)
{
    Shared& s = *m_shared;
    if (!s.db) {
        s.fail(DatabaseError::NotOpen, "not open");
        return std::nullopt;
    }
    sqlite3* db = s.db.get();
    // Records the error and gives the empty result, so a caller can tell a failure from a query
    // that found no rows.
    const auto failed = [&](int rc) -> std::optional<RecordSet> {
        s.fail(errorOf(rc), describe(db, rc));
        return std::nullopt;
    };
    // The deferred kind is enough for reading and lets other readers work on the file at the same
    // time.
    Transaction transaction(db, false);
    int rc = transaction.beginResult();
    if (rc != SQLITE_OK)
        return failed(rc);
    Statement prepared;
    if ((rc = prepareOne(db, statement, prepared)) != SQLITE_OK ||
        (rc = bindAll(prepared.get(), parameters)) != SQLITE_OK)
        return failed(rc);
    const int columnCount = sqlite3_column_count(prepared.get());
    std::vector<std::u16string> columns;
    for (int i = 0; i < columnCount; ++i) {
        const char* name = sqlite3_column_name(prepared.get(), i);
        columns.push_back(text::fromUtf8(name ? name : ""));
    }
    std::vector<std::vector<std::u16string>> rows;
    while ((rc = sqlite3_step(prepared.get())) == SQLITE_ROW) {
        std::vector<std::u16string>& row = rows.emplace_back();
        row.reserve(static_cast<std::size_t>(columnCount));
        for (int i = 0; i < columnCount; ++i) {
            // The text is fetched before its length, because this call converts the value and the
            // byte count then refers to the converted form. Integers arrive as decimal text, so 42
            // becomes "42", and NULL becomes an empty string.
            const auto* value =
                reinterpret_cast<const char*>(sqlite3_column_text(prepared.get(), i));
            const int bytes = sqlite3_column_bytes(prepared.get(), i);
            row.push_back(
                value ? text::fromUtf8(std::string_view(value, static_cast<std::size_t>(bytes)))
                      : std::u16string());
        }
    }
    // An error midway discards the rows read so far; a partial result is never returned.
    if (rc != SQLITE_DONE)
        return failed(rc);
    prepared.reset();
    if ((rc = transaction.commit()) != SQLITE_OK)
        return failed(rc);
    s.succeed();
    return RecordSet(std::move(columns), std::move(rows));
}

void CQzLogDatabase::close()
{
    // The path and the last status remain readable, and closing twice does nothing.
    m_shared->db.reset();
}

bool CQzLogDatabase::isOpen() const
{
    return static_cast<bool>(m_shared->db);
}

const std::string& CQzLogDatabase::path() const
{
    return m_shared->path;
}

// Refers to the live status, which the next create, open, execute or query overwrites; copy it if
// it is needed longer.
const DatabaseStatus& CQzLogDatabase::lastError() const
{
    return m_shared->status;
}

std::u16string_view fitColumn(std::u16string_view value, std::size_t size)
{
    return text::cutAtBoundary(value, size);
}

} // namespace qz::records
