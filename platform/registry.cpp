/*
 * Answers the registry calls from SQLite files, one per hive, so keys and values persist and are
 * shared between processes. An exported call checks its arguments, finds the handle in a locked
 * table, runs an operation on wide names and copies the result into the caller's buffers. The
 * operation goes to a view provider, to the machine hive layered with a user's overlay, or to one
 * plain hive. A hive opens its file on first use under its own mutex, and writes run inside SQLite
 * transactions. A hive's mutex is taken before the store's mutex, never after it.
 */
#include "platform/registry.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <sqlite3.h>

#include "platform/debug.h"
#include "platform/paths.h"
#include "platform/registry_views.h"
#include "platform/text.h"
#include "platform/trust.h"

namespace qz {
namespace registry::detail {

// The machine hive's system part, the user hive, and the user's part of the machine hive (the
// overlay that takes a user's writes when the system part is not the user's own).
enum class HiveId { Machine, User, Overlay };

// What a handle names. Shared between the handle and the calls that use it, so that a call
// running while another thread closes the handle never touches freed memory.
struct KeyRef
{
    Tree tree = Tree::LocalMachine;
    KeyPath path;        // below the tree's root, as spelled when opened
    std::int64_t id = 0; // the stored key; 0: whatever key is stored at `path`, if any
    // The rights asked for at open, after normalizeAccess. The operations test them first, before
    // they touch a view or a hive; whether the hive file can be written shows only when a write is
    // tried.
    REGSAM access = 0;
    ViewProvider* view = nullptr; // set for keys of a view
    KeyPath viewPath;             // below the view's key
    bool empty = false;           // HKEY_PERFORMANCE_DATA and HKEY_DYN_DATA hold nothing
    std::uint64_t generation = 0; // 0 for the predefined roots, which outlive hive changes
};

} // namespace registry::detail

// What an HKEY points to. The handle itself is deleted by RegCloseKey, while the KeyRef lives on
// for as long as a running call holds its shared pointer.
struct RegistryKey
{
    // Constexpr so that g_roots can be constant-initialized and the predefined handles work during
    // static initialization of other code.
    constexpr explicit RegistryKey(int predefinedRoot) : root(predefinedRoot) {}
    explicit RegistryKey(std::shared_ptr<const registry::detail::KeyRef> keyRef)
        : ref(std::move(keyRef))
    {}

    int root = -1; // index of a predefined root, -1 for opened keys
    // Null for the predefined roots, whose KeyRef comes from predefinedRef() instead.
    std::shared_ptr<const registry::detail::KeyRef> ref;
};

namespace {

using registry::KeyPath;
using registry::splitPath;
using registry::Tree;
using registry::ViewMatch;
using registry::ViewProvider;
using registry::ViewValue;
using registry::detail::HiveId;
using registry::detail::KeyRef;
using Bytes = std::vector<BYTE>;
using FileTime = std::uint64_t; // 100-ns units since 1601 UTC

// g_roots, kRootNames and the table in predefinedRef() are indexed by these numbers, so a new root
// needs an entry at the same position in the first two and an assignment in the third.
enum RootIndex {
    kClassesRoot,
    kCurrentUser,
    kLocalMachine,
    kUsers,
    kPerformanceData,
    kCurrentConfig,
    kDynData,
    kRootCount
};

// A predefined handle is recognized by its address in this array, not by its contents; see
// predefinedIndex().
constinit RegistryKey g_roots[kRootCount] = {
    RegistryKey(kClassesRoot), RegistryKey(kCurrentUser),     RegistryKey(kLocalMachine),
    RegistryKey(kUsers),       RegistryKey(kPerformanceData), RegistryKey(kCurrentConfig),
    RegistryKey(kDynData)};

constexpr const char* kRootNames[kRootCount] = {
    "HKEY_CLASSES_ROOT",     "HKEY_CURRENT_USER",   "HKEY_LOCAL_MACHINE", "HKEY_USERS",
    "HKEY_PERFORMANCE_DATA", "HKEY_CURRENT_CONFIG", "HKEY_DYN_DATA"};

constexpr int kSchemaVersion = 1;
constexpr int kBusyTimeoutMs = 15000; // a writer waits this long for another
// Counted in UTF-16 units and applied to one path component, not to the whole path; kMaxDepth
// bounds the number of components.
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxValueNameLength = 16383;
constexpr std::size_t kMaxDepth = 512;
// Callers of Hive::ensure(false) turn this into their own empty result, such as
// ERROR_FILE_NOT_FOUND or ERROR_NO_MORE_ITEMS, so it does not reach the program.
constexpr LONG kHiveAbsent = -1; // internal: a read found no hive file (an empty hive)

// The rights that are kept in a handle. Bits outside the mask are dropped without an error:
// 0x20119 becomes 0x20019.
constexpr REGSAM kAccessMask = 0xF003F;
constexpr REGSAM kMaximumAllowed = 0x02000000;
constexpr REGSAM kDeleteRight = 0x00010000;

// ---- small helpers ----

FileTime now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The Unix epoch in 100-ns units since 1601. One second and 500 ns after it gives
    // 116444736000000000 + 10000000 + 5 = 116444736010000005.
    constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000LL;
    return static_cast<FileTime>(kUnixEpochAsFileTime + std::int64_t(ts.tv_sec) * 10000000 +
                                 ts.tv_nsec / 100);
}

// The store keeps names as UTF-8 (escaped raw bytes stay raw bytes). A name that would not
// come back exactly (a lone surrogate) is refused rather than stored changed.
bool storeName(std::u16string_view name, std::string& utf8)
{
    utf8 = text::toUtf8(name);
    // Without surrogates the conversion is exact, so the round trip is made only for names that
    // contain one. A proper pair comes back equal and passes; a lone surrogate does not. The UTF-8
    // text is written to the output in both cases, so callers that validated the name earlier may
    // ignore the result.
    return std::none_of(name.begin(), name.end(),
                        [](char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }) ||
           text::fromUtf8(utf8) == name;
}

// Folds ASCII letters only, so names that differ in the case of a letter such as É stay different
// names. Working byte by byte cannot damage UTF-8, because the bytes of a multi-byte character are
// all 0x80 or above. The folded form is what the UNIQUE constraints and lookups use, so changing
// this rule would orphan rows already stored.
std::string fold(std::string_view utf8)
{
    std::string out(utf8);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return out;
}

std::string fold(std::u16string_view name)
{
    return fold(text::toUtf8(name));
}

// For one path component, so a name is required here, unlike in validValueName.
bool validKeyName(std::u16string_view name)
{
    std::string utf8;
    return !name.empty() && name.size() <= kMaxKeyNameLength && storeName(name, utf8);
}

// The empty name is valid: it is the key's default value.
bool validValueName(std::u16string_view name)
{
    std::string utf8;
    return name.size() <= kMaxValueNameLength && storeName(name, utf8);
}

// Turns the caller's subkey string into components. Null and the empty string both give an empty
// path, which the operations read as the handle's own key.
LONG parseSubKey(const char16_t* subKey, bool forOpen, KeyPath& out)
{
    out.clear();
    if (!subKey || !*subKey)
        return ERROR_SUCCESS;
    const std::u16string_view path(subKey);
    // A leading backslash is an error for opens and deletes, which pass forOpen as true; creation
    // leaves it to splitPath.
    if (forOpen && path.front() == u'\\')
        return ERROR_BAD_PATHNAME;
    out = splitPath(path);
    for (const auto& component : out)
        if (!validKeyName(component))
            return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

KeyPath joinPath(const KeyPath& a, const KeyPath& b)
{
    KeyPath out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

bool isStringType(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Writes the units low byte first whatever the machine's byte order, which is the form string data
// has in the store: U+20AC becomes AC 20.
Bytes utf16Bytes(std::u16string_view text)
{
    Bytes out(text.size() * 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        out[2 * i] = static_cast<BYTE>(text[i] & 0xFF);
        out[2 * i + 1] = static_cast<BYTE>(text[i] >> 8);
    }
    return out;
}

// The inverse of utf16Bytes. An odd last byte is dropped, since the length is halved with integer
// division: 5 bytes give 2 units.
std::u16string fromUtf16Bytes(const Bytes& bytes)
{
    std::u16string out(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return out;
}

// String data crosses the A calls in the ANSI code page; everything else byte for byte.
Bytes toAnsiData(DWORD type, Bytes data)
{
    // Because of the conversion the size an A call reports can differ from the stored size: "ab"
    // with its NUL is 6 bytes in the store and 3 in an ASCII-compatible code page.
    if (!isStringType(type))
        return data;
    const std::string ansi = text::toAnsi(fromUtf16Bytes(data));
    return Bytes(ansi.begin(), ansi.end());
}

Bytes fromAnsiData(DWORD type, const BYTE* data, DWORD size)
{
    if (!data || size == 0)
        return {};
    if (!isStringType(type))
        return Bytes(data, data + size);
    // The explicit length keeps embedded NULs, which separate the strings of a REG_MULTI_SZ, and
    // the final NUL if the caller counted it. Nothing is added when it did not.
    return utf16Bytes(text::fromAnsi(std::string_view(reinterpret_cast<const char*>(data), size)));
}

std::u16string fromAnsiName(const char* name)
{
    return name ? text::fromAnsi(name) : u"";
}

// Escapes a path for SQLite's "file:" form, where '?' and '#' would end the path and '%' would
// start an escape. A blank becomes %20; '/' stays as it is so the folders remain separate.
std::string uriEscape(const std::string& path)
{
    std::string out;
    for (const unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
            out += static_cast<char>(c);
        else
            out += text::format("%%%02X", c);
    }
    return out;
}

void debugLine(const std::string& line)
{
    OutputDebugStringA(line.c_str());
}

// Counts the fork()s this process came through, so that a child never uses (or closes) the
// connections of its parent.
std::atomic<unsigned> g_forks{0};

// Compared with Hive::m_forks to tell whether a connection was opened by this process or
// inherited.
unsigned forkCount()
{
    return g_forks.load(std::memory_order_relaxed);
}

// ---- one hive file and its connection ----

enum Sql {
    kBegin,
    kBeginRead,
    kCommit,
    kRollback,
    kFindChild,
    kKeyParent,
    kInsertKey,
    kTouchKey,
    kKeyInfo,
    kChildAt,
    kChildAfter,
    kChildren,
    kHasChildren,
    kQueryValue,
    kValueAt,
    kValueAfter,
    kValueSizes,
    kSetValue,
    kDeleteValue,
    kDeleteTreeValues,
    kDeleteTreeKeys,
    kValuesOf,
    kKeyMark,
    kSetKeyMark,
    kIsValueHidden,
    kHideValue,
    kUnhideValue,
    kHiddenOf,
    kMarkedChildren,
    kDeleteTreeMarks,
    kDeleteTreeHidden,
    kSqlCount
};

// Indexed by Sql, so the order must match the enum exactly. A statement is prepared when it is
// first used, which is why the ones naming key_marks and hidden_values can stand in this shared
// table although only the overlay has those tables. The tree deletions collect the ids by walking
// keys.parent down from ?1; where they take ?2, it is an id to spare, and 0 spares none because no
// stored key has that id.
constexpr const char* kSqlText[kSqlCount] = {
    "BEGIN IMMEDIATE",
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
    "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2",
    "SELECT parent FROM keys WHERE id = ?1",
    "INSERT INTO keys(parent, name, folded, class, last_write) VALUES(?1, ?2, ?3, ?4, ?5)",
    "UPDATE keys SET last_write = ?2 WHERE id = ?1",
    "SELECT class, last_write FROM keys WHERE id = ?1",
    "SELECT name, class, last_write, folded FROM keys WHERE parent = ?1 ORDER BY folded "
    "LIMIT 1 OFFSET ?2",
    "SELECT name, class, last_write, folded FROM keys WHERE parent = ?1 AND folded > ?2 "
    "ORDER BY folded LIMIT 1",
    "SELECT name, class, last_write FROM keys WHERE parent = ?1 ORDER BY folded",
    "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1",
    "SELECT type, data FROM key_values WHERE key = ?1 AND folded = ?2",
    "SELECT name, type, data, seq FROM key_values WHERE key = ?1 ORDER BY seq LIMIT 1 OFFSET ?2",
    "SELECT name, type, data, seq FROM key_values WHERE key = ?1 AND seq > ?2 ORDER BY seq "
    "LIMIT 1",
    "SELECT name, length(data) FROM key_values WHERE key = ?1",
    // Setting an existing value keeps its place in the enumeration and its first spelling.
    "INSERT INTO key_values(key, name, folded, type, data, seq) VALUES(?1, ?2, ?3, ?4, ?5, "
    "(SELECT COALESCE(MAX(seq), 0) + 1 FROM key_values WHERE key = ?1)) "
    "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data",
    "DELETE FROM key_values WHERE key = ?1 AND folded = ?2",
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION SELECT keys.id FROM keys JOIN tree ON "
    "keys.parent = tree.id) DELETE FROM key_values WHERE key IN tree",
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION SELECT keys.id FROM keys JOIN tree ON "
    "keys.parent = tree.id) DELETE FROM keys WHERE id IN tree AND id <> ?2",
    "SELECT name, type, data FROM key_values WHERE key = ?1 ORDER BY seq",
    // The overlay's own tables.
    "SELECT deleted FROM key_marks WHERE key = ?1",
    "INSERT INTO key_marks(key, deleted) VALUES(?1, ?2) "
    "ON CONFLICT(key) DO UPDATE SET deleted = excluded.deleted",
    "SELECT 1 FROM hidden_values WHERE key = ?1 AND folded = ?2",
    "INSERT OR IGNORE INTO hidden_values(key, folded) VALUES(?1, ?2)",
    "DELETE FROM hidden_values WHERE key = ?1 AND folded = ?2",
    "SELECT folded FROM hidden_values WHERE key = ?1",
    "SELECT keys.name, keys.class, keys.last_write, COALESCE(key_marks.deleted, -1) FROM keys "
    "LEFT JOIN key_marks ON key_marks.key = keys.id WHERE keys.parent = ?1 ORDER BY keys.folded",
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION SELECT keys.id FROM keys JOIN tree ON "
    "keys.parent = tree.id) DELETE FROM key_marks WHERE key IN tree AND key <> ?2",
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION SELECT keys.id FROM keys JOIN tree ON "
    "keys.parent = tree.id) DELETE FROM hidden_values WHERE key IN tree",
};

// AUTOINCREMENT matters: SQLite then does not hand out the id of a deleted key again, so an old
// handle finds its key gone (see checkAlive) instead of naming an unrelated new one. UNIQUE over
// the folded name makes names case-insensitive within a key. In key_values, seq is the enumeration
// order, and the index on it serves the steps by position.
constexpr const char* kSchema = R"sql(
CREATE TABLE schema_version(version INTEGER NOT NULL);
INSERT INTO schema_version(version) VALUES(1);
CREATE TABLE keys(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    parent INTEGER NOT NULL,
    name TEXT NOT NULL,
    folded TEXT NOT NULL,
    class TEXT NOT NULL DEFAULT '',
    last_write INTEGER NOT NULL,
    UNIQUE(parent, folded));
CREATE TABLE key_values(
    key INTEGER NOT NULL,
    name TEXT NOT NULL,
    folded TEXT NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL,
    seq INTEGER NOT NULL,
    UNIQUE(key, folded));
CREATE INDEX key_values_by_seq ON key_values(key, seq);
)sql";

// The overlay marks what it hides of the system part: a key deleted there (deleted = 1: the key
// is gone, with everything below it) or deleted and made again (deleted = 0: nothing of the
// system part at or below it shows), and values deleted there.
constexpr const char* kOverlaySchema = R"sql(
CREATE TABLE key_marks(key INTEGER PRIMARY KEY, deleted INTEGER NOT NULL);
CREATE TABLE hidden_values(key INTEGER NOT NULL, folded TEXT NOT NULL, UNIQUE(key, folded));
)sql";

std::string schemaOf(HiveId hive)
{
    return hive == HiveId::Overlay ? std::string(kSchema) + kOverlaySchema : std::string(kSchema);
}

// The trees of each hive have fixed ids, so a handle to a root is valid before its file exists.
std::int64_t treeRootId(Tree tree)
{
    // These ids must match the rows that rootRows() inserts and the ids in predefinedRef(). Both
    // hives can use 1 because the ids are counted per file.
    switch (tree) {
    case Tree::LocalMachine:
    case Tree::CurrentUser:
        return 1;
    case Tree::Users:
        return 2;
    case Tree::CurrentConfig:
        return 3;
    }
    return 1;
}

HiveId hiveOf(Tree tree)
{
    // Users and CurrentConfig live in the machine hive's file too, beside LocalMachine, under root
    // ids of their own.
    return tree == Tree::CurrentUser ? HiveId::User : HiveId::Machine;
}

bool isTreeRoot(Tree tree, std::int64_t id)
{
    return id == treeRootId(tree);
}

std::string rootRows(HiveId hive) // the overlay has the machine hive's roots
{
    // The roots have parent 0, an id no key has, so the unique pair (parent, folded) keeps them
    // apart from ordinary keys. The walks start at the root ids and never look a root up by name.
    const auto stamp = static_cast<long long>(now());
    if (hive == HiveId::User)
        return text::format("INSERT INTO keys(id, parent, name, folded, last_write) VALUES"
                            "(1, 0, 'HKEY_CURRENT_USER', 'hkey_current_user', %lld);",
                            stamp);
    return text::format("INSERT INTO keys(id, parent, name, folded, last_write) VALUES"
                        "(1, 0, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine', %lld),"
                        "(2, 0, 'HKEY_USERS', 'hkey_users', %lld),"
                        "(3, 0, 'HKEY_CURRENT_CONFIG', 'hkey_current_config', %lld);",
                        stamp, stamp, stamp);
}

std::string currentHivePath(HiveId hive);

class Hive;

// A cached statement in use: reset and unbound when the use ends.
class Statement
{
public:
    explicit Statement(sqlite3_stmt* statement) : m_statement(statement) {}
    ~Statement()
    {
        // The reset ends the statement's read or write, so that a later COMMIT is not held up by
        // it and the cached statement can be bound again. Results must therefore be copied out
        // before the Statement goes out of scope.
        if (m_statement) {
            sqlite3_reset(m_statement);
            sqlite3_clear_bindings(m_statement);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, std::int64_t value) { sqlite3_bind_int64(m_statement, index, value); }
    void bind(int index, const std::string& value)
    {
        // SQLITE_TRANSIENT makes SQLite copy the text. Callers pass temporaries such as
        // fold(name), which are gone before step() runs.
        sqlite3_bind_text(m_statement, index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT);
    }
    void bindBlob(int index, const Bytes& value)
    {
        // A null pointer would bind NULL; an empty value is a zero-length blob.
        static const BYTE kEmpty = 0;
        sqlite3_bind_blob(m_statement, index, value.empty() ? &kEmpty : value.data(),
                          static_cast<int>(value.size()), SQLITE_TRANSIENT);
    }
    int step() { return sqlite3_step(m_statement); }
    std::int64_t integer(int column) { return sqlite3_column_int64(m_statement, column); }
    std::string textColumn(int column)
    {
        // The text is fetched before its length, because fetching may convert the column, and
        // sqlite3_column_bytes then counts the converted form. The pointer is valid only until the
        // next step or reset, hence the copy.
        const auto* p = sqlite3_column_text(m_statement, column);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column)))
                 : std::string();
    }
    Bytes blob(int column)
    {
        const auto* p = static_cast<const BYTE*>(sqlite3_column_blob(m_statement, column));
        const int size = sqlite3_column_bytes(m_statement, column);
        // A zero-length blob comes back from SQLite as a null pointer, so an empty value and NULL
        // both become an empty vector.
        return p && size > 0 ? Bytes(p, p + size) : Bytes();
    }

private:
    sqlite3_stmt* m_statement;
};

// Where an enumeration of one key stands, so that asking for index 0, 1, 2, ... costs one
// indexed step each instead of skipping over every earlier row. A position is used only while
// the database is unchanged (SQLite's data version), so results are those of the index.
struct Cursor
{
    std::int64_t key = 0; // 0: unused (stored keys start at 1)
    DWORD index = 0;
    std::int64_t seq = 0; // values: the sequence number at `index`
    std::string folded;   // subkeys: the folded name at `index`
    unsigned version = 0;
};

class CursorSet
{
public:
    // The position just before `index` of `key`, if one is remembered.
    Cursor* before(std::int64_t key, DWORD index)
    {
        // Index 0 has no earlier row to continue from and is read by offset, which costs nothing
        // there.
        if (index == 0)
            return nullptr;
        // After index 4 was delivered, a request for index 5 matches the cursor and takes one
        // indexed step. A request for index 7 or a repeat of 4 finds no match and is read by
        // offset.
        for (auto& cursor : m_cursors)
            if (cursor.key == key && cursor.index + 1 == index)
                return &cursor;
        return nullptr;
    }
    void remember(Cursor cursor)
    {
        // A key has at most one cursor in the set: a known key's position is overwritten in place.
        // Otherwise the slots are reused in turn, so the seventeenth key replaces the first.
        for (auto& known : m_cursors) {
            if (known.key == cursor.key) {
                known = std::move(cursor);
                return;
            }
        }
        // A few at once: an export walks a key's subkeys while it enumerates inside them.
        m_cursors[m_next] = std::move(cursor);
        m_next = (m_next + 1) % m_cursors.size();
    }
    void clear() { m_cursors = {}; }

private:
    std::array<Cursor, 16> m_cursors{};
    std::size_t m_next = 0;
};

class Hive
{
public:
    explicit Hive(HiveId id) : m_id(id) {}

    // Held by the caller for a whole operation, from ensure() to the end of its transaction. It
    // protects the connection, the cached statements and the cursors; the connection itself is
    // opened without SQLite's own mutex.
    std::mutex mutex;
    CursorSet valueCursors;
    CursorSet keyCursors;

    // SQLite's count of changes to the file as the current read transaction sees it.
    unsigned dataVersion()
    {
        // To be read after a statement has stepped: BEGIN alone takes no snapshot, the first read
        // does, and only then does the number belong to the rows that were read.
        unsigned version = 0;
        sqlite3_file_control(m_db, "main", SQLITE_FCNTL_DATA_VERSION, &version);
        return version;
    }

    // Makes the hive usable for a read (kHiveAbsent when there is no hive to read: an empty
    // hive) or for a write (creating the file and its folder when needed).
    LONG ensure(bool forWrite);
    void close();

    // Prepares (once per connection) a statement; null after an error, which `error` holds.
    sqlite3_stmt* statement(Sql which, LONG& error);
    // The registry code of a failed SQLite call; a damaged file is noted and left alone.
    LONG fail(int rc, bool writing);
    LONG exec(Sql which, bool writing);

private:
    LONG openFile();
    LONG openConnection(const std::string& target, int flags);
    LONG validate();
    LONG createFile();
    LONG createSchemaInPlace();
    void markUnusable(const std::string& why);
    void abandon();

    HiveId m_id;
    std::string m_path;
    sqlite3* m_db = nullptr;
    unsigned m_forks = 0; // forkCount() when the connection was opened
    // Set when SQLite could open the file only for reading, or when it is read as an immutable
    // snapshot. Reads go on; ensure(true) answers ERROR_ACCESS_DENIED.
    bool m_readOnly = false;
    // False for an open but empty database. ensure() then validates again on each call, until this
    // or another process has set up the tables.
    bool m_hasSchema = false;
    // Stays set until close(), so a damaged or foreign file is not opened again on each call.
    bool m_unusable = false;
    bool m_immutable = false;
    bool m_refused = false; // root does not use this file (said once)
    std::array<sqlite3_stmt*, kSqlCount> m_statements{};
};

// A write transaction: BEGIN IMMEDIATE waits for other writers; whatever is not committed is
// rolled back.
class WriteTransaction
{
public:
    explicit WriteTransaction(Hive& hive) : m_hive(hive) {}
    // Runs before the guard that locked the hive, provided the transaction is declared after it,
    // as the callers do. An early return anywhere in an operation therefore undoes its partial
    // writes while the mutex is still held.
    ~WriteTransaction()
    {
        if (m_active)
            m_hive.exec(kRollback, true);
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    LONG begin()
    {
        // The rows are about to change, so remembered positions would no longer agree with the
        // indexes.
        m_hive.valueCursors.clear();
        m_hive.keyCursors.clear();
        const LONG rc = m_hive.exec(kBegin, true);
        m_active = rc == ERROR_SUCCESS;
        return rc;
    }
    LONG commit()
    {
        // After a failed COMMIT the transaction counts as active still, so the destructor rolls it
        // back.
        const LONG rc = m_hive.exec(kCommit, true);
        if (rc == ERROR_SUCCESS)
            m_active = false;
        return rc;
    }

private:
    Hive& m_hive;
    bool m_active = false;
};

// The reads of one call share one snapshot (and pay for the WAL read lock once).
class ReadTransaction
{
public:
    explicit ReadTransaction(Hive& hive) : m_hive(hive)
    {
        // If BEGIN fails, the object stays inactive and the reads run as single statements; their
        // own errors then reach the caller.
        m_active = m_hive.exec(kBeginRead, false) == ERROR_SUCCESS;
    }
    ~ReadTransaction()
    {
        if (m_active)
            m_hive.exec(kCommit, false);
    }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    Hive& m_hive;
    bool m_active = false;
};

void Hive::abandon()
{
    // A connection inherited through fork() belongs to the parent: closing it here could
    // release the parent's locks or delete its WAL file. It is dropped unclosed.
    m_db = nullptr;
    // The statements belong to the dropped connection and are forgotten with it, not finalized.
    // The unusable and refused marks are kept, so the child treats such a file as the parent did.
    m_statements.fill(nullptr);
    m_hasSchema = m_readOnly = m_immutable = false;
    valueCursors.clear();
    keyCursors.clear();
}

// Returns the hive to its initial state; the next ensure() works out the path and opens the file
// again. The caller holds the hive's mutex, except where ensure() itself led here and holds it
// already.
void Hive::close()
{
    if (m_db && m_forks != forkCount()) {
        abandon();
    } else if (m_db) {
        // Statements go first: sqlite3_close_v2 keeps a connection alive for as long as it has
        // statements left, and the file's locks with it.
        for (auto*& s : m_statements) {
            sqlite3_finalize(s);
            s = nullptr;
        }
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
    m_path.clear();
    // Clearing these marks also gives a damaged or refused file another chance after closeStore().
    m_readOnly = m_hasSchema = m_unusable = m_immutable = m_refused = false;
    valueCursors.clear();
    keyCursors.clear();
}

void Hive::markUnusable(const std::string& why)
{
    // The line is written for the first failure only; later calls end in ensure() with
    // ERROR_BADDB.
    if (!m_unusable)
        debugLine("Registry: the hive " + m_path + " " + why +
                  "; it is left as it is and not used (ERROR_BADDB)");
    m_unusable = true;
}

LONG Hive::fail(int rc, bool writing)
{
    // The low byte is the primary result code, with the details of an extended code above it: 267
    // (SQLITE_CORRUPT_VTAB) & 0xFF is 11, SQLITE_CORRUPT.
    switch (rc & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        markUnusable("is damaged (" + std::string(sqlite3_errstr(rc)) + ")");
        return ERROR_BADDB;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN:
        return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_TOOBIG:
        return ERROR_INVALID_PARAMETER;
    default:
        debugLine("Registry: " + m_path + ": " +
                  (m_db ? std::string(sqlite3_errmsg(m_db)) : std::string(sqlite3_errstr(rc))));
        // What is left, such as an I/O error or a busy timeout, is logged with SQLite's message
        // and reported by direction.
        return writing ? ERROR_CANTWRITE : ERROR_READ_FAULT;
    }
}

sqlite3_stmt* Hive::statement(Sql which, LONG& error)
{
    // Prepared on first use and kept until the connection closes. Since there is one object for
    // each Sql entry, a statement must not be in use twice at the same time; wrapping it in a
    // short-lived Statement ensures the reset in between.
    if (!m_statements[which]) {
        const int rc = sqlite3_prepare_v3(m_db, kSqlText[which], -1, SQLITE_PREPARE_PERSISTENT,
                                          &m_statements[which], nullptr);
        if (rc != SQLITE_OK) {
            error = fail(rc, false);
            m_statements[which] = nullptr;
            return nullptr;
        }
    }
    return m_statements[which];
}

LONG Hive::exec(Sql which, bool writing)
{
    LONG error = ERROR_SUCCESS;
    sqlite3_stmt* s = statement(which, error);
    if (!s)
        return error;
    Statement use(s);
    const int rc = use.step();
    // For statements whose rows do not matter. BEGIN, COMMIT and ROLLBACK end with SQLITE_DONE.
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? ERROR_SUCCESS : fail(rc, writing);
}

// The first step of an operation on a stored key, called with the hive's mutex held. It opens the
// file if needed, checks that it is a hive of the known version and, for a write, makes sure that
// it exists, is writable and has its tables. With forWrite the answer is never kHiveAbsent, so
// callers of that form need not handle it.
LONG Hive::ensure(bool forWrite)
{
    if (m_unusable)
        return ERROR_BADDB;
    // In a forked child the inherited connection is dropped here, and the code below opens one of
    // the child's own.
    if (m_db && m_forks != forkCount())
        abandon();
    if (m_refused)
        return forWrite ? ERROR_ACCESS_DENIED : kHiveAbsent;
    if (!m_db) {
        // Takes the store's mutex while the hive's is held, which fixes the lock order for the
        // rest of the code: hive first, then store.
        m_path = currentHivePath(m_id);
        if (trust::actsAsRoot()) {
            // Root reads only what root alone can write: a hive someone else could have
            // written (or could swap) is as good as absent.
            std::string why = trust::untrustedReason(m_path, true);
            // The files beside the database count as much as the database itself, because SQLite
            // reads committed pages from the WAL. The first reason found is the one that is
            // logged.
            for (const char* suffix : {"-wal", "-shm"})
                if (why.empty())
                    why = trust::untrustedReason(m_path + suffix, true);
            if (!why.empty()) {
                debugLine("Registry: root does not use the hive " + m_path + ": " + why);
                m_refused = true;
                return forWrite ? ERROR_ACCESS_DENIED : kHiveAbsent;
            }
        }
        struct stat st
        {};
        // Only ENOENT means that there is no hive. Another failure is reported, so that an
        // unreachable folder is not mistaken for an empty registry.
        if (::stat(m_path.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_READ_FAULT;
            // A hive that was never written reads as empty; only a write creates it.
            if (!forWrite)
                return kHiveAbsent;
            // Success also covers the case that another process made the file first; openFile()
            // then opens whichever file is in place.
            if (const LONG rc = createFile(); rc != ERROR_SUCCESS)
                return rc;
        }
        if (const LONG rc = openFile(); rc != ERROR_SUCCESS)
            return rc;
    }
    if (!m_hasSchema) {
        // Another process may have set the hive up since.
        if (const LONG rc = validate(); rc != ERROR_SUCCESS)
            return rc;
    }
    if (!forWrite)
        return m_hasSchema ? ERROR_SUCCESS : kHiveAbsent;
    // Tested after the read case has returned, so a hive that can only be read still serves reads.
    if (m_readOnly)
        return ERROR_ACCESS_DENIED;
    return m_hasSchema ? ERROR_SUCCESS : createSchemaInPlace();
}

LONG Hive::openConnection(const std::string& target, int flags)
{
    sqlite3* db = nullptr;
    // NOMUTEX is possible because Hive::mutex serializes the use of the connection. Without
    // SQLITE_OPEN_CREATE a missing file is an error, so an empty database is not left behind if
    // the file vanishes after the stat().
    const int rc = sqlite3_open_v2(target.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a connection even when opening fails, and it has to be closed
        // as well.
        sqlite3_close_v2(db);
        return fail(rc, false);
    }
    m_db = db;
    // Recorded with the connection, so that ensure() and close() can tell an inherited one.
    m_forks = forkCount();
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    // Keep the WAL and shared-memory files when the last connection closes: a process that
    // may only read the hive (and not create files beside it) can then still open it.
    int persist = 1;
    sqlite3_file_control(m_db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    return ERROR_SUCCESS;
}

LONG Hive::openFile()
{
    // SQLite falls back to a read-only connection when the file itself is write-protected, so
    // success here does not mean that writing is possible.
    if (const LONG rc = openConnection(m_path, SQLITE_OPEN_READWRITE); rc != ERROR_SUCCESS)
        return rc;
    // Opening reads little or nothing of the file; the first query is what shows whether its
    // contents and its WAL can be used.
    LONG rc = validate();
    if (rc == ERROR_ACCESS_DENIED && !m_unusable) {
        // Read-only file in a folder where the WAL files cannot be made: read it as it stands.
        close();
        m_path = currentHivePath(m_id);
        // immutable=1 tells SQLite that the file will not change, so it needs neither locks nor
        // WAL files. Changes that other processes make later may not be seen through this
        // connection.
        rc = openConnection("file:" + uriEscape(m_path) + "?immutable=1",
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
        if (rc == ERROR_SUCCESS) {
            m_immutable = true;
            debugLine("Registry: the hive " + m_path + " is read as a snapshot (read-only)");
            rc = validate();
        }
    }
    if (rc != ERROR_SUCCESS) {
        // close() clears the mark and the path, so both are saved across it; the path is needed
        // for later messages.
        const bool unusable = m_unusable;
        const std::string path = m_path;
        close();
        m_unusable = unusable; // a damaged hive stays refused until the store is closed
        m_path = path;
        return rc;
    }
    m_readOnly = m_immutable || sqlite3_db_readonly(m_db, "main") == 1;
    if (!m_readOnly) {
        // With a WAL this keeps the database consistent after a power failure, though the last
        // commits may be lost.
        sqlite3_exec(m_db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        // An empty database is left as it is by a read; createSchemaInPlace() switches it to WAL
        // when a write needs the tables.
        if (m_hasSchema)
            sqlite3_exec(m_db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    }
    return ERROR_SUCCESS;
}

LONG Hive::validate()
{
    // Decides between three outcomes: a hive of the known version, an empty database (success with
    // m_hasSchema false), or a file that is not to be used. Preparing the query fails with
    // SQLITE_ERROR when the table does not exist, which leads on to the second question below.
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(m_db, "SELECT version FROM schema_version", -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(s);
        const int version = rc == SQLITE_ROW ? sqlite3_column_int(s, 0) : 0;
        sqlite3_finalize(s);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            return fail(rc, false);
        // An empty version table gives 0 and is refused as well. The versions must match exactly:
        // there is no upgrade step here.
        if (version != kSchemaVersion) {
            markUnusable(version > kSchemaVersion ? "was made by a newer version"
                                                  : "has no schema version");
            return ERROR_BADDB;
        }
        m_hasSchema = true;
        return ERROR_SUCCESS;
    }
    sqlite3_finalize(s);
    // A different code means that the file could not be read, which says nothing about whether the
    // table exists.
    if ((rc & 0xFF) != SQLITE_ERROR)
        return fail(rc, false);
    // No schema table: an empty database is an empty hive; anything else is not ours.
    rc = sqlite3_prepare_v2(m_db, "SELECT count(*) FROM sqlite_master", -1, &s, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(s);
    const std::int64_t tables = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW)
        return fail(rc, false);
    // Some other program's database: it has tables, but not ours, and must not be given any.
    if (tables != 0) {
        markUnusable("is not a registry hive");
        return ERROR_BADDB;
    }
    m_hasSchema = false;
    return ERROR_SUCCESS;
}

LONG errnoToRegistry(int error)
{
    return error == EACCES || error == EPERM || error == EROFS ? ERROR_ACCESS_DENIED
                                                               : ERROR_CANTWRITE;
}

LONG createSchema(sqlite3* db, HiveId hive)
{
    // Tables, root rows and version go into one transaction, so a database has either the whole
    // schema or none of it.
    const std::string sql = "BEGIN IMMEDIATE;" + schemaOf(hive) + rootRows(hive) + "COMMIT;";
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        debugLine(std::string("Registry: cannot set up a hive: ") +
                  (message ? message : sqlite3_errstr(rc)));
        sqlite3_free(message);
        // sqlite3_exec stops at the first failing statement and leaves the transaction open, so it
        // is rolled back by hand.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return (rc & 0xFF) == SQLITE_READONLY ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE;
    }
    return ERROR_SUCCESS;
}

LONG Hive::createFile()
{
    // The new hive is built beside its final name and moved there whole, so that a process
    // that opens it never sees a half-made file, and two that create it at once both succeed.
    // The system part belongs to the program folder's owner and is written by it alone; the
    // user's files are private.
    const std::string folder(paths::parentFolder(m_path));
    // The overlay counts as a user's file here, although it holds the machine hive's trees.
    const bool user = m_id != HiveId::Machine;
    struct stat st
    {};
    if (::stat(folder.c_str(), &st) != 0) {
        if (!paths::makeFolders(folder, user ? 0700 : 0755))
            return errnoToRegistry(errno);
        // A daemon's umask (077) must not hide the system part from the users who read it.
        if (!user)
            ::chmod(folder.c_str(), 0755);
    }
    const mode_t fileMode = user ? 0600 : 0644;

    std::string temp = m_path + ".new-XXXXXX";
    // Created in the hive's own folder, because a rename cannot cross file systems.
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        return errnoToRegistry(errno);
    // mkstemp creates the file with mode 0600, which would hide the machine hive from other users.
    fchmod(fd, fileMode);
    ::close(fd);
    auto removeTemp = [&] {
        ::unlink(temp.c_str());
        ::unlink((temp + "-wal").c_str());
        ::unlink((temp + "-shm").c_str());
    };

    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    LONG result = ERROR_SUCCESS;
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        result = ERROR_CANTWRITE;
    else
        result = createSchema(db, m_id);
    // Must come before the rename. Closing the last connection moves the WAL's contents into the
    // database file and removes the WAL; a file renamed earlier would lack the tables, since its
    // WAL would keep the temporary name.
    sqlite3_close_v2(db);
    if (result != ERROR_SUCCESS) {
        removeTemp();
        return result;
    }
    // RENAME_NOREPLACE fails when the target exists, so a hive made in the meantime by another
    // process, perhaps with data in it, is not replaced by an empty one.
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, m_path.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        if (error == EINVAL || error == ENOSYS) {
            // A file system without the exclusive rename: a hard link is exclusive as well.
            if (::link(temp.c_str(), m_path.c_str()) != 0 && errno != EEXIST)
                result = errnoToRegistry(errno);
        } else if (error != EEXIST) {
            result = errnoToRegistry(error); // EEXIST: another process made it first
        }
    }
    // After a successful rename there is nothing left under this name and unlink fails without
    // effect. After the hard link it removes the second name, and after EEXIST the superfluous
    // file.
    removeTemp();
    return result;
}

LONG Hive::createSchemaInPlace()
{
    // An existing empty database (made by someone else): set it up under the write lock.
    sqlite3_exec(m_db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // Declared before the first early return, so each failure below rolls back. The journal mode
    // was set earlier because it cannot be changed inside a transaction.
    WriteTransaction transaction(*this);
    if (const LONG rc = transaction.begin(); rc != ERROR_SUCCESS)
        return rc;
    // Asked again under the write lock: another process may have created the tables while this one
    // waited, and creating them twice would fail.
    if (const LONG rc = validate(); rc != ERROR_SUCCESS)
        return rc;
    if (!m_hasSchema) {
        const std::string sql = schemaOf(m_id) + rootRows(m_id);
        const int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            return fail(rc, true);
    }
    if (const LONG rc = transaction.commit(); rc != ERROR_SUCCESS)
        return rc;
    // Set after the commit, so that a failed commit leaves the hive marked as having no tables.
    m_hasSchema = true;
    return ERROR_SUCCESS;
}

// ---- the store: hive paths, the two hives, the handles ----

void lockForFork();
void unlockAfterFork();
void unlockInChild();

struct Store
{
    Store()
    {
        // A child forked while another thread is inside a call must not inherit a held lock.
        pthread_atfork(&lockForFork, &unlockAfterFork, &unlockInChild);
    }

    std::mutex mutex; // paths, generation, live handles, layering
    std::string machineOverride;
    std::string userOverride;
    std::string overlayOverride;
    // Whether `layered` has been worked out; overrideHivePaths clears it because the answer
    // depends on the overlay path.
    bool layeringKnown = false;
    bool layered = false;
    // Copied into each new handle. Raising it makes the older handles invalid at once without
    // touching them. It starts at 1, apart from the 0 of the predefined roots.
    std::uint64_t generation = 1;
    // The opened handles. A pointer is looked up here before it is followed, so a closed or
    // foreign HKEY gets an error instead of a read of freed memory.
    std::unordered_set<RegistryKey*> live;
    Hive machine{HiveId::Machine};
    Hive overlay{HiveId::Overlay};
    Hive user{HiveId::User};
    bool atExitRegistered = false;
};

Store& store()
{
    static Store* s = new Store; // never destroyed: handles may be used from atexit paths
    return *s;
}

void lockForFork()
{
    // Waits until no thread is inside a hive or the store, so the child gets them in a consistent
    // state. Machine before overlay is also the order in LayeredSession; another order in either
    // place could deadlock.
    Store& s = store();
    s.machine.mutex.lock(); // hives before the store, as the calls take them
    s.overlay.mutex.lock();
    s.user.mutex.lock();
    s.mutex.lock();
}

void unlockAfterFork()
{
    Store& s = store();
    s.mutex.unlock();
    s.user.mutex.unlock();
    s.overlay.mutex.unlock();
    s.machine.mutex.unlock();
}

void unlockInChild()
{
    // Raised in the child before the mutexes are released, so the first call there already sees
    // the inherited connections as foreign. The forking thread is the one that took the locks, and
    // it goes on in the child, so it may release them.
    g_forks.fetch_add(1);
    unlockAfterFork();
}

std::string currentHivePath(HiveId hive)
{
    Store& s = store();
    std::lock_guard lock(s.mutex);
    // Registered on the first request for a path, which comes before a hive is opened, so the
    // connections are closed when the process exits normally.
    if (!s.atExitRegistered) {
        s.atExitRegistered = true;
        std::atexit([] { registry::closeStore(); });
    }
    // An override replaces the default path as a whole; an empty string means that there is none.
    if (hive == HiveId::Machine)
        return s.machineOverride.empty()
                   ? paths::join(paths::programFolder(), "Registry", "machine.db")
                   : s.machineOverride;
    if (hive == HiveId::Overlay)
        return s.overlayOverride.empty() ? paths::join(paths::productConfigFolder(), "machine.db")
                                         : s.overlayOverride;
    return s.userOverride.empty() ? paths::join(paths::productConfigFolder(), "user.db")
                                  : s.userOverride;
}

// Whether this process sees the machine hive as two layers: when the program folder is not
// its own (a user of a system installation), its writes go to its own overlay.
bool machineLayered()
{
    Store& s = store();
    std::lock_guard lock(s.mutex);
    if (!s.layeringKnown) {
        struct stat st
        {};
        // Example: a program folder owned by uid 0 and used by uid 1000 is layered; for its owner
        // it is not. If the folder cannot be examined the hive is not layered either. An explicit
        // overlay path forces layering, whoever owns the folder.
        s.layered = !s.overlayOverride.empty() ||
                    (::stat(paths::programFolder().c_str(), &st) == 0 && st.st_uid != ::geteuid());
        s.layeringKnown = true;
    }
    return s.layered;
}

bool layered(const KeyRef& ref)
{
    // The user hive is tested first, so handles below HKEY_CURRENT_USER never ask for the
    // layering.
    return hiveOf(ref.tree) == HiveId::Machine && machineLayered();
}

Hive& hiveFor(const KeyRef& ref)
{
    // For plain hives only: layered machine keys are handled by LayeredSession, which locks both
    // files.
    return hiveOf(ref.tree) == HiveId::User ? store().user : store().machine;
}

const std::shared_ptr<const KeyRef>& predefinedRef(int root)
{
    // Built once and never freed, as the store is, so the predefined handles still work in code
    // that runs at exit. HKEY_CLASSES_ROOT has id 0 and a path, so it is looked up on each use:
    // its keys may not be stored yet. The other trees have the fixed ids of treeRootId().
    static const auto* refs = [] {
        auto* out = new std::array<std::shared_ptr<const KeyRef>, kRootCount>;
        auto make = [](Tree tree, KeyPath path, std::int64_t id, bool empty) {
            auto ref = std::make_shared<KeyRef>();
            ref->tree = tree;
            ref->path = std::move(path);
            ref->id = id;
            ref->access = KEY_ALL_ACCESS;
            ref->empty = empty;
            return std::shared_ptr<const KeyRef>(std::move(ref));
        };
        (*out)[kClassesRoot] = make(Tree::LocalMachine, {u"SOFTWARE", u"Classes"}, 0, false);
        (*out)[kCurrentUser] = make(Tree::CurrentUser, {}, 1, false);
        (*out)[kLocalMachine] = make(Tree::LocalMachine, {}, 1, false);
        (*out)[kUsers] = make(Tree::Users, {}, 2, false);
        (*out)[kPerformanceData] = make(Tree::LocalMachine, {}, 0, true);
        (*out)[kCurrentConfig] = make(Tree::CurrentConfig, {}, 3, false);
        (*out)[kDynData] = make(Tree::LocalMachine, {}, 0, true);
        return out;
    }();
    return (*refs)[static_cast<std::size_t>(root)];
}

int predefinedIndex(HKEY key)
{
    // Compares addresses without following the pointer, so it can be given anything, including
    // null or a handle closed long ago.
    for (int i = 0; i < kRootCount; ++i)
        if (key == &g_roots[i])
            return i;
    return -1;
}

// The key a handle names, or null with ERROR_INVALID_HANDLE for anything that is not a live
// handle (never dereferenced before it is found in the table).
std::shared_ptr<const KeyRef> lookup(HKEY key, LONG& rc)
{
    // The predefined handles need neither the lock nor the generation, as they stay valid when the
    // hive paths change.
    if (const int root = predefinedIndex(key); root >= 0)
        return predefinedRef(root);
    Store& s = store();
    std::lock_guard lock(s.mutex);
    // The order matters: key->ref is read only after the pointer has been found among the live
    // handles, and under the lock that RegCloseKey needs to remove it. The shared pointer returned
    // keeps the KeyRef alive for the call.
    if (!key || !s.live.count(key) || key->ref->generation != s.generation) {
        rc = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    return key->ref;
}

HKEY newHandle(KeyRef ref)
{
    Store& s = store();
    auto* key = new RegistryKey(std::shared_ptr<const KeyRef>());
    std::lock_guard lock(s.mutex);
    // Read under the lock, so the handle carries the generation that is current when it becomes
    // live.
    ref.generation = s.generation;
    key->ref = std::make_shared<const KeyRef>(std::move(ref));
    s.live.insert(key);
    return key;
}

REGSAM normalizeAccess(REGSAM access)
{
    // MAXIMUM_ALLOWED becomes all rights: there are no per-key permissions to derive a smaller set
    // from, and a hive that cannot be written refuses the write itself.
    if (access & kMaximumAllowed)
        return KEY_ALL_ACCESS;
    return access & kAccessMask;
}

bool canWrite(REGSAM access)
{
    // A handle with one of these rights may delete keys below it, so KEY_SET_VALUE alone is enough
    // for deleteKey().
    return access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | kDeleteRight);
}

// ---- stored keys ----

// Finds the child `name` of `parent`: its id, or 0 when there is none.
LONG findChild(Hive& hive, std::int64_t parent, const std::u16string& name, std::int64_t& id)
{
    LONG error = ERROR_SUCCESS;
    sqlite3_stmt* s = hive.statement(kFindChild, error);
    if (!s)
        return error;
    Statement use(s);
    use.bind(1, parent);
    use.bind(2, fold(name));
    const int rc = use.step();
    if (rc == SQLITE_ROW)
        id = use.integer(0);
    else if (rc == SQLITE_DONE)
        id = 0;
    else
        return hive.fail(rc, false);
    return ERROR_SUCCESS;
}

// Whether the key `id` is still stored; its parent's id in `parent`.
LONG keyParent(Hive& hive, std::int64_t id, std::int64_t& parent, bool& exists)
{
    LONG error = ERROR_SUCCESS;
    sqlite3_stmt* s = hive.statement(kKeyParent, error);
    if (!s)
        return error;
    Statement use(s);
    use.bind(1, id);
    const int rc = use.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return hive.fail(rc, false);
    exists = rc == SQLITE_ROW;
    // A tree's root also reports parent 0, so `exists` and not the parent tells whether the key is
    // there.
    parent = exists ? use.integer(0) : 0;
    return ERROR_SUCCESS;
}

// ERROR_KEY_DELETED when a handle's key is gone, else ERROR_SUCCESS.
LONG checkAlive(Hive& hive, const KeyRef& ref)
{
    // Path handles (id 0) have no stored key that could be gone, and roots cannot be deleted. A
    // deleted id is not reused, so a missing row means that this very key was deleted, even if
    // another of the same name has been made since.
    if (ref.id <= 0 || isTreeRoot(ref.tree, ref.id))
        return ERROR_SUCCESS;
    std::int64_t parent = 0;
    bool exists = false;
    if (const LONG rc = keyParent(hive, ref.id, parent, exists); rc != ERROR_SUCCESS)
        return rc;
    return exists ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// Walks `components` down from `start`; `matched` counts the components found, `id` is the
// last key found.
LONG walk(Hive& hive, std::int64_t start, const KeyPath& components, std::size_t& matched,
          std::int64_t& id)
{
    id = start;
    matched = 0;
    for (const auto& component : components) {
        // Example: for SOFTWARE\A\B where only SOFTWARE and A are stored, the walk ends with
        // matched 2 and the id of A. Callers compare matched with the number of components;
        // success alone does not mean that the key was found.
        std::int64_t child = 0;
        if (const LONG rc = findChild(hive, id, component, child); rc != ERROR_SUCCESS)
            return rc;
        if (child == 0)
            return ERROR_SUCCESS;
        id = child;
        ++matched;
    }
    return ERROR_SUCCESS;
}

// The stored id of the key a handle names for a read: 0 when it is not stored (a key above a
// view, or HKEY_CLASSES_ROOT before anything is stored there).
LONG storedId(Hive& hive, const KeyRef& ref, std::int64_t& id)
{
    // The id is taken without a check that the key still exists. Readers call checkAlive() after
    // an empty result, which saves a query when there is one.
    if (ref.id > 0) {
        id = ref.id;
        return ERROR_SUCCESS;
    }
    std::size_t matched = 0;
    if (const LONG rc = walk(hive, treeRootId(ref.tree), ref.path, matched, id);
        rc != ERROR_SUCCESS)
        return rc;
    if (matched != ref.path.size())
        id = 0;
    return ERROR_SUCCESS;
}

// Records a change to a key's values or direct subkeys. Called inside the same transaction as the
// change, so both are stored or neither.
LONG touchKey(Hive& hive, std::int64_t id)
{
    LONG error = ERROR_SUCCESS;
    sqlite3_stmt* s = hive.statement(kTouchKey, error);
    if (!s)
        return error;
    Statement use(s);
    use.bind(1, id);
    use.bind(2, static_cast<std::int64_t>(now()));
    const int rc = use.step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : hive.fail(rc, true);
}

// Inside a write transaction: walks `components` from `start`, creating what is missing (the
// last one with `keyClass`). `created` tells whether the last component was new.
LONG createPath(Hive& hive, std::int64_t start, const KeyPath& components,
                const std::u16string& keyClass, std::int64_t& id, bool& created)
{
    // With no components the id is `start` and nothing is created.
    id = start;
    created = false;
    for (std::size_t i = 0; i < components.size(); ++i) {
        std::int64_t child = 0;
        if (const LONG rc = findChild(hive, id, components[i], child); rc != ERROR_SUCCESS)
            return rc;
        if (child == 0) {
            LONG error = ERROR_SUCCESS;
            sqlite3_stmt* s = hive.statement(kInsertKey, error);
            if (!s)
                return error;
            {
                // The block ends this use of the insert statement before the next round needs it
                // again.
                Statement use(s);
                std::string name;
                storeName(components[i], name);
                use.bind(1, id);
                use.bind(2, name);
                use.bind(3, fold(name));
                // Keys made on the way get an empty class. For A\B\C with A stored, B is inserted
                // without a class and C with keyClass.
                use.bind(4, i + 1 == components.size() ? text::toUtf8(keyClass) : std::string());
                use.bind(5, static_cast<std::int64_t>(now()));
                const int rc = use.step();
                if (rc != SQLITE_DONE)
                    return hive.fail(rc, true);
                // Belongs to this connection and is read before another insert on it, so it is the
                // id of the row just made.
                child = sqlite3_last_insert_rowid(sqlite3_db_handle(s));
            }
            // A new subkey counts as a change of its parent, not of the keys further up.
            if (const LONG rc = touchKey(hive, id); rc != ERROR_SUCCESS)
                return rc;
            // A key created earlier on the path does not count, and once one is missing, the ones
            // after it are missing too. The last round therefore decides the result.
            created = i + 1 == components.size();
        }
        id = child;
    }
    return ERROR_SUCCESS;
}

// Inside a write transaction: the stored id of a handle's key, created along its path when
// the handle follows a path that is not stored yet.
LONG writableId(Hive& hive, const KeyRef& ref, std::int64_t& id)
{
    // A handle to a stored key does not bring the key back after it was deleted; only handles that
    // follow a path may create it.
    if (ref.id > 0) {
        if (const LONG rc = checkAlive(hive, ref); rc != ERROR_SUCCESS)
            return rc;
        id = ref.id;
        return ERROR_SUCCESS;
    }
    bool created = false;
    return createPath(hive, treeRootId(ref.tree), ref.path, u"", id, created);
}

struct StoredChild
{
    std::string name; // UTF-8
    std::string keyClass;
    FileTime lastWrite = 0;
};

LONG storedChildren(Hive& hive, std::int64_t id, std::vector<StoredChild>& out)
{
    LONG error = ERROR_SUCCESS;
    sqlite3_stmt* s = hive.statement(kChildren, error);
    if (!s)
        return error;
    Statement use(s);
    use.bind(1, id);
    int rc;
    while ((rc = use.step()) == SQLITE_ROW)
        out.push_back(
            {use.textColumn(0), use.textColumn(1), static_cast<FileTime>(use.integer(2))});
    return rc == SQLITE_DONE ? ERROR_SUCCESS : hive.fail(rc, false);
}

// Adds the keys that lead to views to a key's stored subkeys, and sorts them by folded name.
void addViewChildren(const std::vector<std::u16string>& viewNames, std::vector<StoredChild>& out)
{
    for (const auto& viewName : viewNames) {
        const std::string utf8 = text::toUtf8(viewName);
        const std::string folded = fold(utf8);
        // Folded names are compared, so a key that is both stored and on the way to a view appears
        // once, with its stored spelling and class.
        if (std::none_of(out.begin(), out.end(),
                         [&](const StoredChild& c) { return fold(c.name) == folded; }))
            out.push_back({utf8, {}, 0});
    }
    // Runs even when there are no view names. layeredChildren relies on it to bring the keys of
    // its two layers into one order, so that an index means the same key from call to call.
    std::stable_sort(out.begin(), out.end(), [](const StoredChild& a, const StoredChild& b) {
        return fold(a.name) < fold(b.name);
    });
}

// The subkeys of a stored key together with the keys that lead to views below it, in
// folded-name order.
LONG mergedChildren(Hive& hive, std::int64_t id, const std::vector<std::u16string>& viewNames,
                    std::vector<StoredChild>& out)
{
    out.clear();
    // With id 0 the hive is not touched at all; it may have no open connection then.
    if (id > 0)
        if (const LONG rc = storedChildren(hive, id, out); rc != ERROR_SUCCESS)
            return rc;
    addViewChildren(viewNames, out);
    return ERROR_SUCCESS;
}

struct OpenResult
{
    KeyRef ref;
    DWORD disposition = REG_OPENED_EXISTING_KEY;
};

struct SubkeyEntry
{
    std::u16string name;
    std::u16string keyClass;
    FileTime lastWrite = 0;
};

struct KeyInfo
{
    std::u16string keyClass;
    DWORD subKeys = 0, maxSubKeyLength = 0, maxClassLength = 0;
    DWORD values = 0, maxValueNameLength = 0, maxValueLength = 0;
    FileTime lastWrite = 0;
};

// Lengths are reported in UTF-16 units, not in stored bytes: é takes two bytes in UTF-8 and counts
// as one.
DWORD units(std::string_view utf8)
{
    return static_cast<DWORD>(text::fromUtf8(utf8).size());
}

// ---- the layered machine hive ----
//
// For a process whose program folder is not its own, the machine trees are the system part
// (read only) seen through the process's overlay: the overlay's keys and values come first, its
// marks hide what was deleted, and every change goes to the overlay. Handles name their key by
// path here.

constexpr std::int64_t kNoMark = -1;
constexpr std::int64_t kMarkOpaque = 0;  // deleted and made again: the system part is hidden
constexpr std::int64_t kMarkDeleted = 1; // deleted

// Where a key of the layered hive is stored: its key in each layer (0: none there or hidden).
struct Layers
{
    // An id from one file means nothing in the other, so these must be used with the hive they
    // belong to.
    std::int64_t system = 0;
    std::int64_t overlay = 0;
    bool exists = false;
};

// Both layers locked, each read in one snapshot; the overlay made writable when asked.
class LayeredSession
{
public:
    // The members are destroyed in reverse order, so the read transactions end before the mutexes
    // are released. The locks are not recursive: a thread may have one session at a time.
    LayeredSession() : m_systemLock(store().machine.mutex), m_overlayLock(store().overlay.mutex) {}

    LONG open(bool forWrite)
    {
        Hive& system = store().machine;
        Hive& overlay = store().overlay;
        // The system part is opened for reading even when the session writes.
        LONG rc = system.ensure(false);
        // A system part this user may not read is as good as absent.
        if (rc == ERROR_SUCCESS)
            m_system = &system;
        else if (rc != kHiveAbsent && rc != ERROR_ACCESS_DENIED)
            return rc;
        // A missing overlay is normal for a read and leaves overlay() null. With forWrite the file
        // is created, so after success overlay() is set and the writers use it without a test.
        rc = overlay.ensure(forWrite);
        if (rc == ERROR_SUCCESS)
            m_overlay = &overlay;
        else if (rc != kHiveAbsent)
            return rc;
        if (m_system)
            m_systemRead.emplace(*m_system);
        // A writing session gets no read transaction on the overlay, because SQLite does not nest
        // transactions and the caller opens a WriteTransaction there.
        if (m_overlay && !forWrite)
            m_overlayRead.emplace(*m_overlay);
        return ERROR_SUCCESS;
    }

    Hive* system() const { return m_system; }
    Hive* overlay() const { return m_overlay; }

private:
    std::lock_guard<std::mutex> m_systemLock;
    std::lock_guard<std::mutex> m_overlayLock;
    Hive* m_system = nullptr;
    Hive* m_overlay = nullptr;
    std::optional<ReadTransaction> m_systemRead;
    std::optional<ReadTransaction> m_overlayRead;
};

LONG keyMark(Hive& overlay, std::int64_t id, std::int64_t& mark)
{
    LONG error = ERROR_SUCCESS;
    sqlite3_stmt* s = overlay.statement(kKeyMark, error);
    if (!s)
        return error;
    Statement use(s);
    use.bind(1, id);
    const int rc = use.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return overlay.fail(rc, false);
    // No row means that the key hides nothing and its contents are merged with the system part's.
    mark = rc == SQLITE_ROW ? use.integer(0) : kNoMark;
    return ERROR_SUCCESS;
}

LONG setKeyMark(Hive& overlay, std::int64_t id, std::int64_t mark)
{
    LONG error = ERROR_SUCCESS;
    sqlite3_stmt* s = overlay.statement(kSetKeyMark, error);
    if (!s)
        return error;
    Statement use(s);
    use.bind(1, id);
    use.bind(2, mark);
    const int rc = use.step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : overlay.fail(rc, true);
}

LONG resolveLayers(const LayeredSession& session, Tree tree, const KeyPath& path, Layers& out)
{
    out = {};
    // Follows the path in both layers at once. A layer without a hive, or where a component is
    // missing, drops to 0 and stays there, since nothing below can be stored in it. The key exists
    // when at least one layer still has it at the end.
    std::int64_t system = session.system() ? treeRootId(tree) : 0;
    std::int64_t overlay = session.overlay() ? treeRootId(tree) : 0;
    auto follow = [&](std::int64_t id) -> LONG {
        std::int64_t mark = kNoMark;
        if (const LONG rc = keyMark(*session.overlay(), id, mark); rc != ERROR_SUCCESS)
            return rc;
        // Used as an internal signal for "hidden here"; the callers turn it into success with
        // `exists` false.
        if (mark == kMarkDeleted)
            return ERROR_FILE_NOT_FOUND;
        // Set before the system child of this component is looked up, which cuts off the system
        // part's whole branch from here down.
        if (mark == kMarkOpaque)
            system = 0;
        return ERROR_SUCCESS;
    };
    // A tree's root can carry a mark too: emptying the root with RegDeleteTree makes it opaque.
    if (overlay)
        if (const LONG rc = follow(overlay); rc != ERROR_SUCCESS)
            return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
    for (const auto& component : path) {
        if (overlay) {
            std::int64_t child = 0;
            if (const LONG rc = findChild(*session.overlay(), overlay, component, child);
                rc != ERROR_SUCCESS)
                return rc;
            overlay = child;
            if (overlay)
                if (const LONG rc = follow(overlay); rc != ERROR_SUCCESS)
                    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
        }
        if (system) {
            std::int64_t child = 0;
            if (const LONG rc = findChild(*session.system(), system, component, child);
                rc != ERROR_SUCCESS)
                return rc;
            system = child;
        }
        if (!overlay && !system)
            return ERROR_SUCCESS;
    }
    // An empty path gets here even when both layers are absent, so a tree's root exists without a
    // file.
    out = {system, overlay, true};
    return ERROR_SUCCESS;
}

// Keys that exist without being stored: a tree's root, HKEY_CLASSES_ROOT, keys above a view.
bool implicitKey(const KeyRef& ref)
{
    // The folded comparison makes HKEY_CLASSES_ROOT match however SOFTWARE\Classes was spelled
    // when the key was opened through HKEY_LOCAL_MACHINE.
    return ref.path.empty() ||
           (ref.tree == Tree::LocalMachine && ref.path.size() == 2 &&
            fold(ref.path[0]) == "software" && fold(ref.path[1]) == "classes") ||
           !registry::viewChildren(ref.tree, ref.path).empty();
}

// What a call on a handle whose key is not there gets.
LONG missingKey(const KeyRef& ref)
{
    return implicitKey(ref) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
}

// Inside an overlay write transaction: the overlay's key at `path`, made along the way when
// missing; a deleted key on the way comes back empty, hiding the system part below it.
LONG overlayPath(Hive& overlay, Tree tree, const KeyPath& path, const std::u16string& keyClass,
                 std::int64_t& id)
{
    id = treeRootId(tree);
    for (std::size_t i = 0; i < path.size(); ++i) {
        std::int64_t child = 0;
        if (const LONG rc = findChild(overlay, id, path[i], child); rc != ERROR_SUCCESS)
            return rc;
        if (child) {
            std::int64_t mark = kNoMark;
            if (const LONG rc = keyMark(overlay, child, mark); rc != ERROR_SUCCESS)
                return rc;
            // Making the key opaque instead of removing its mark keeps the system part's old
            // subkeys and values from showing up in what the program sees as a new key.
            if (mark == kMarkDeleted)
                if (const LONG rc = setKeyMark(overlay, child, kMarkOpaque); rc != ERROR_SUCCESS)
                    return rc;
        } else {
            bool created = false;
            // A key new to the overlay gets no mark, so it merges with a system key of the same
            // name. The class is stored only if the last key's row is made here.
            if (const LONG rc = createPath(overlay, id, {path[i]},
                                           i + 1 == path.size() ? keyClass : u"", child, created);
                rc != ERROR_SUCCESS)
                return rc;
        }
        id = child;
    }
    return ERROR_SUCCESS;
}

struct ValueRow
{
    std::string name; // UTF-8
    DWORD type = 0;
    Bytes data;
};

LONG storedValues(Hive& hive, std::int64_t id, std::vector<ValueRow>& out)
{
    LONG error = ERROR_SUCCESS;
    sqlite3_stmt* s = hive.statement(kValuesOf, error);
    if (!s)
        return error;
    Statement use(s);
    use.bind(1, id);
    int rc;
    while ((rc = use.step()) == SQLITE_ROW)
        out.push_back({use.textColumn(0), static_cast<DWORD>(use.integer(1)), use.blob(2)});
    return rc == SQLITE_DONE ? ERROR_SUCCESS : hive.fail(rc, false);
}

LONG hiddenValues(Hive& overlay, std::int64_t id, std::unordered_set<std::string>& out)
{
    LONG error = ERROR_SUCCESS;
    sqlite3_stmt* s = overlay.statement(kHiddenOf, error);
    if (!s)
        return error;
    Statement use(s);
    use.bind(1, id);
    int rc;
    // The stored names are folded already and are compared with folded names.
    while ((rc = use.step()) == SQLITE_ROW)
        out.insert(use.textColumn(0));
    return rc == SQLITE_DONE ? ERROR_SUCCESS : overlay.fail(rc, false);
}

// The values of a layered key: the system part's in their order (the overlay's data where it
// has the value), then the overlay's own.
LONG layeredValues(const LayeredSession& session, const Layers& layers, std::vector<ValueRow>& out)
{
    // Example: the system part has A=1, B=2, C=3; the overlay has B=9 and D=4 and hides C. The
    // result is A=1, B=9, D=4: B keeps the system part's place and spelling with the overlay's
    // type and data, C is skipped and D follows at the end.
    out.clear();
    std::vector<ValueRow> own;
    std::unordered_set<std::string> hidden;
    if (layers.overlay) {
        if (const LONG rc = storedValues(*session.overlay(), layers.overlay, own);
            rc != ERROR_SUCCESS)
            return rc;
        if (const LONG rc = hiddenValues(*session.overlay(), layers.overlay, hidden);
            rc != ERROR_SUCCESS)
            return rc;
    }
    std::unordered_set<std::string> taken;
    if (layers.system) {
        std::vector<ValueRow> system;
        if (const LONG rc = storedValues(*session.system(), layers.system, system);
            rc != ERROR_SUCCESS)
            return rc;
        for (ValueRow& value : system) {
            const std::string folded = fold(value.name);
            if (hidden.count(folded))
                continue;
            const auto mine = std::find_if(
                own.begin(), own.end(), [&](const ValueRow& v) { return fold(v.name) == folded; });
            if (mine != own.end()) {
                value.type = mine->type;
                value.data = mine->data;
            }
            taken.insert(folded);
            out.push_back(std::move(value));
        }
    }
    // What was not merged into a system value above is the overlay's own and keeps its order
    // there.
    for (ValueRow& value : own)
        if (!taken.count(fold(value.name)))
            out.push_back(std::move(value));
    return ERROR_SUCCESS;
}

// The subkeys of a layered key with the keys that lead to views below it, in folded-name order.
LONG layeredChildren(const LayeredSession& session, const Layers& layers,
                     const std::vector<std::u16string>& viewNames, std::vector<StoredChild>& out)
{
    out.clear();
    std::unordered_set<std::string> deleted;
    std::unordered_set<std::string> taken;
    if (layers.overlay) {
        Hive& overlay = *session.overlay();
        LONG error = ERROR_SUCCESS;
        sqlite3_stmt* s = overlay.statement(kMarkedChildren, error);
        if (!s)
            return error;
        Statement use(s);
        use.bind(1, layers.overlay);
        int rc;
        while ((rc = use.step()) == SQLITE_ROW) {
            StoredChild child{use.textColumn(0), use.textColumn(1),
                              static_cast<FileTime>(use.integer(2))};
            const std::string folded = fold(child.name);
            if (use.integer(3) == kMarkDeleted) {
                // Remembered so that the system part's key of the same name is left out below.
                deleted.insert(folded);
                continue;
            }
            taken.insert(folded);
            out.push_back(std::move(child));
        }
        if (rc != SQLITE_DONE)
            return overlay.fail(rc, false);
    }
    if (layers.system) {
        std::vector<StoredChild> system;
        if (const LONG rc = storedChildren(*session.system(), layers.system, system);
            rc != ERROR_SUCCESS)
            return rc;
        for (StoredChild& child : system) {
            const std::string folded = fold(child.name);
            if (deleted.count(folded))
                continue;
            // A key in both layers is listed once. The time stays that of the overlay's key.
            if (taken.count(folded)) {
                // The system part's spelling and class stay; the overlay's key only holds
                // the user's changes.
                for (StoredChild& mine : out)
                    if (fold(mine.name) == folded) {
                        mine.name = child.name;
                        if (mine.keyClass.empty())
                            mine.keyClass = child.keyClass;
                    }
                continue;
            }
            out.push_back(std::move(child));
        }
    }
    addViewChildren(viewNames, out);
    return ERROR_SUCCESS;
}

LONG keyInfoRow(Hive& hive, std::int64_t id, std::u16string& keyClass, FileTime& lastWrite)
{
    LONG error = ERROR_SUCCESS;
    sqlite3_stmt* s = hive.statement(kKeyInfo, error);
    if (!s)
        return error;
    Statement use(s);
    use.bind(1, id);
    const int step = use.step();
    if (step == SQLITE_ROW) {
        const std::u16string found = text::fromUtf8(use.textColumn(0));
        // Called for the overlay and then for the system part with the same variables: the first
        // class that is not empty wins, and the later of the two write times.
        if (keyClass.empty())
            keyClass = found;
        lastWrite = std::max(lastWrite, static_cast<FileTime>(use.integer(1)));
        return ERROR_SUCCESS;
    }
    return step == SQLITE_DONE ? ERROR_SUCCESS : hive.fail(step, false);
}

// Whether the system part stores a key at `path`, whatever the overlay hides of it.
LONG systemKeyAt(const LayeredSession& session, Tree tree, const KeyPath& path, bool& found)
{
    found = false;
    if (!session.system())
        return ERROR_SUCCESS;
    std::size_t matched = 0;
    std::int64_t id = 0;
    if (const LONG rc = walk(*session.system(), treeRootId(tree), path, matched, id);
        rc != ERROR_SUCCESS)
        return rc;
    // Reads the system part alone, so layeredDeleteKey can tell whether a mark is needed even
    // below a key that is opaque at the moment.
    found = matched == path.size();
    return ERROR_SUCCESS;
}

LONG layeredOpen(const KeyRef& base, const KeyPath& fullPath, bool create, REGSAM access,
                 const std::u16string& keyClass, OpenResult& out)
{
    out.ref = KeyRef{};
    out.ref.tree = base.tree;
    out.ref.path = fullPath;
    out.ref.access = access;
    {
        // This block looks without writing, so opening an existing key neither needs nor creates
        // an overlay. It has to end before the second session starts, because the first one holds
        // the mutexes that the second will take.
        LayeredSession session;
        if (const LONG rc = session.open(false); rc != ERROR_SUCCESS)
            return rc;
        Layers layers;
        if (const LONG rc = resolveLayers(session, base.tree, fullPath, layers);
            rc != ERROR_SUCCESS)
            return rc;
        // `access` is only recorded. Opening a system key for writing succeeds, and the overlay is
        // made when the first write comes.
        if (layers.exists || (!create && implicitKey(out.ref)))
            return ERROR_SUCCESS;
        if (!create)
            return ERROR_FILE_NOT_FOUND;
    }
    LayeredSession session;
    if (const LONG rc = session.open(true); rc != ERROR_SUCCESS)
        return rc;
    // The parents are copied into the overlay as rows without marks, so the system part's contents
    // at those levels stay visible.
    WriteTransaction transaction(*session.overlay());
    if (const LONG rc = transaction.begin(); rc != ERROR_SUCCESS)
        return rc;
    std::int64_t id = 0;
    if (const LONG rc = overlayPath(*session.overlay(), base.tree, fullPath, keyClass, id);
        rc != ERROR_SUCCESS)
        return rc;
    if (const LONG rc = transaction.commit(); rc != ERROR_SUCCESS)
        return rc;
    out.disposition = REG_CREATED_NEW_KEY;
    return ERROR_SUCCESS;
}

LONG layeredQueryValue(const KeyRef& ref, const std::u16string& name, DWORD& type, Bytes& data)
{
    LayeredSession session;
    if (const LONG rc = session.open(false); rc != ERROR_SUCCESS)
        return rc;
    Layers layers;
    if (const LONG rc = resolveLayers(session, ref.tree, ref.path, layers); rc != ERROR_SUCCESS)
        return rc;
    if (!layers.exists)
        return missingKey(ref);
    std::vector<ValueRow> values;
    // Merges the whole key for a single value, so that lookup and enumeration follow the same
    // rules for hidden and overlaid values.
    if (const LONG rc = layeredValues(session, layers, values); rc != ERROR_SUCCESS)
        return rc;
    const std::string folded = fold(name);
    for (ValueRow& value : values)
        if (fold(value.name) == folded) {
            type = value.type;
            data = std::move(value.data);
            return ERROR_SUCCESS;
        }
    return ERROR_FILE_NOT_FOUND;
}

LONG layeredSetValue(const KeyRef& ref, const std::u16string& name, DWORD type, const Bytes& data)
{
    LayeredSession session;
    if (const LONG rc = session.open(true); rc != ERROR_SUCCESS)
        return rc;
    Hive& overlay = *session.overlay();
    WriteTransaction transaction(overlay);
    if (const LONG rc = transaction.begin(); rc != ERROR_SUCCESS)
        return rc;
    Layers layers;
    // Resolved inside the write transaction, so no other process can delete the key between this
    // check and the write.
    if (const LONG rc = resolveLayers(session, ref.tree, ref.path, layers); rc != ERROR_SUCCESS)
        return rc;
    if (!layers.exists && !implicitKey(ref))
        return ERROR_KEY_DELETED;
    std::int64_t id = 0;
    // Makes rows for the key and its parents in the overlay if only the system part has them.
    if (const LONG rc = overlayPath(overlay, ref.tree, ref.path, u"", id); rc != ERROR_SUCCESS)
        return rc;
    std::string utf8;
    storeName(name, utf8);
    // Both statements run in one transaction. Removing the hidden mark puts a value that was
    // deleted earlier back into the system part's place and spelling in layeredValues, with the
    // new data.
    for (const Sql which : {kSetValue, kUnhideValue}) {
        LONG error = ERROR_SUCCESS;
        sqlite3_stmt* s = overlay.statement(which, error);
        if (!s)
            return error;
        Statement use(s);
        use.bind(1, id);
        if (which == kSetValue) {
            use.bind(2, utf8);
            use.bind(3, fold(utf8));
            use.bind(4, static_cast<std::int64_t>(type));
            use.bindBlob(5, data);
        } else {
            use.bind(2, fold(utf8));
        }
        if (const int step = use.step(); step != SQLITE_DONE)
            return overlay.fail(step, true);
    }
    if (const LONG rc = touchKey(overlay, id); rc != ERROR_SUCCESS)
        return rc;
    return transaction.commit();
}

LONG layeredDeleteValue(const KeyRef& ref, const std::u16string& name)
{
    LayeredSession session;
    if (const LONG rc = session.open(true); rc != ERROR_SUCCESS)
        return rc;
    Hive& overlay = *session.overlay();
    WriteTransaction transaction(overlay);
    if (const LONG rc = transaction.begin(); rc != ERROR_SUCCESS)
        return rc;
    Layers layers;
    if (const LONG rc = resolveLayers(session, ref.tree, ref.path, layers); rc != ERROR_SUCCESS)
        return rc;
    if (!layers.exists)
        return missingKey(ref);
    std::vector<ValueRow> values;
    if (const LONG rc = layeredValues(session, layers, values); rc != ERROR_SUCCESS)
        return rc;
    const std::string folded = fold(name);
    // Tested on the merged view, so a value already hidden counts as missing, as it would on a
    // plain hive.
    if (std::none_of(values.begin(), values.end(),
                     [&](const ValueRow& v) { return fold(v.name) == folded; }))
        return ERROR_FILE_NOT_FOUND;
    // The overlay needs a row for the key even if it held none, because the hidden name is stored
    // under that key's id.
    std::int64_t id = 0;
    if (const LONG rc = overlayPath(overlay, ref.tree, ref.path, u"", id); rc != ERROR_SUCCESS)
        return rc;
    bool inSystem = false;
    // A name is hidden only when the system part has it. layers.system is 0 below an opaque key,
    // where nothing would show through anyway.
    if (layers.system) {
        std::vector<ValueRow> system;
        if (const LONG rc = storedValues(*session.system(), layers.system, system);
            rc != ERROR_SUCCESS)
            return rc;
        inSystem = std::any_of(system.begin(), system.end(),
                               [&](const ValueRow& v) { return fold(v.name) == folded; });
    }
    // The overlay's own value goes first, then the system part's is hidden. With the first step
    // alone the system value would show again.
    for (const Sql which : {kDeleteValue, kHideValue}) {
        if (which == kHideValue && !inSystem)
            continue;
        LONG error = ERROR_SUCCESS;
        sqlite3_stmt* s = overlay.statement(which, error);
        if (!s)
            return error;
        Statement use(s);
        use.bind(1, id);
        use.bind(2, folded);
        if (const int step = use.step(); step != SQLITE_DONE)
            return overlay.fail(step, true);
    }
    if (const LONG rc = touchKey(overlay, id); rc != ERROR_SUCCESS)
        return rc;
    return transaction.commit();
}

LONG layeredEnumValue(const KeyRef& ref, DWORD index, std::u16string& name, DWORD& type,
                      Bytes& data)
{
    LayeredSession session;
    if (const LONG rc = session.open(false); rc != ERROR_SUCCESS)
        return rc;
    Layers layers;
    if (const LONG rc = resolveLayers(session, ref.tree, ref.path, layers); rc != ERROR_SUCCESS)
        return rc;
    // A key that exists without being stored simply has no values; for other keys the missing path
    // means that it was deleted.
    if (!layers.exists)
        return implicitKey(ref) ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
    std::vector<ValueRow> values;
    if (const LONG rc = layeredValues(session, layers, values); rc != ERROR_SUCCESS)
        return rc;
    // The list is built anew for each call, so an index refers to the merged order at that moment.
    // Deleting while counting upwards therefore skips entries, as it does on a plain hive.
    if (index >= values.size())
        return ERROR_NO_MORE_ITEMS;
    name = text::fromUtf8(values[index].name);
    type = values[index].type;
    data = std::move(values[index].data);
    return ERROR_SUCCESS;
}

LONG layeredEnumKey(const KeyRef& ref, const std::vector<std::u16string>& viewNames, DWORD index,
                    SubkeyEntry& out)
{
    LayeredSession session;
    if (const LONG rc = session.open(false); rc != ERROR_SUCCESS)
        return rc;
    Layers layers;
    if (const LONG rc = resolveLayers(session, ref.tree, ref.path, layers); rc != ERROR_SUCCESS)
        return rc;
    if (!layers.exists && !implicitKey(ref))
        return ERROR_KEY_DELETED;
    std::vector<StoredChild> children;
    // Sorted by folded name over both layers and the views, which gives the index its meaning. An
    // implicit key has no layers and lists just its view names.
    if (const LONG rc = layeredChildren(session, layers, viewNames, children); rc != ERROR_SUCCESS)
        return rc;
    if (index >= children.size())
        return ERROR_NO_MORE_ITEMS;
    out = {text::fromUtf8(children[index].name), text::fromUtf8(children[index].keyClass),
           children[index].lastWrite};
    return ERROR_SUCCESS;
}

LONG layeredQueryInfo(const KeyRef& ref, const std::vector<std::u16string>& viewNames,
                      KeyInfo& info)
{
    LayeredSession session;
    if (const LONG rc = session.open(false); rc != ERROR_SUCCESS)
        return rc;
    Layers layers;
    if (const LONG rc = resolveLayers(session, ref.tree, ref.path, layers); rc != ERROR_SUCCESS)
        return rc;
    if (!layers.exists && !implicitKey(ref))
        return ERROR_KEY_DELETED;
    // The overlay goes first, since keyInfoRow keeps the first class that is not empty.
    if (layers.overlay)
        if (const LONG rc =
                keyInfoRow(*session.overlay(), layers.overlay, info.keyClass, info.lastWrite);
            rc != ERROR_SUCCESS)
            return rc;
    if (layers.system)
        if (const LONG rc =
                keyInfoRow(*session.system(), layers.system, info.keyClass, info.lastWrite);
            rc != ERROR_SUCCESS)
            return rc;
    // Counts and maximum lengths come from the same merged lists that the enumerations use, so
    // buffers sized from them fit while nothing changes.
    std::vector<StoredChild> children;
    if (const LONG rc = layeredChildren(session, layers, viewNames, children); rc != ERROR_SUCCESS)
        return rc;
    info.subKeys = static_cast<DWORD>(children.size());
    for (const auto& child : children) {
        info.maxSubKeyLength = std::max(info.maxSubKeyLength, units(child.name));
        info.maxClassLength = std::max(info.maxClassLength, units(child.keyClass));
    }
    std::vector<ValueRow> values;
    if (const LONG rc = layeredValues(session, layers, values); rc != ERROR_SUCCESS)
        return rc;
    info.values = static_cast<DWORD>(values.size());
    for (const auto& value : values) {
        info.maxValueNameLength = std::max(info.maxValueNameLength, units(value.name));
        info.maxValueLength = std::max(info.maxValueLength, static_cast<DWORD>(value.data.size()));
    }
    return ERROR_SUCCESS;
}

// Runs one statement over the overlay's subtree of `id` (keeping `keep`, 0 for none).
LONG overlayTreeStatement(Hive& overlay, Sql which, std::int64_t id, std::int64_t keep)
{
    LONG error = ERROR_SUCCESS;
    sqlite3_stmt* s = overlay.statement(which, error);
    if (!s)
        return error;
    Statement use(s);
    use.bind(1, id);
    if (which != kDeleteTreeHidden)
        use.bind(2, keep);
    const int step = use.step();
    return step == SQLITE_DONE ? ERROR_SUCCESS : overlay.fail(step, true);
}

// Deletes `fullPath` of the layered hive: what the overlay holds goes, and a mark hides what
// the system part holds. `keep`: only the contents go (RegDeleteTree of a handle's own key, or
// a key above a view).
LONG layeredDeleteKey(const KeyRef& ref, const KeyPath& fullPath, bool tree, bool keep,
                      bool aboveView)
{
    LayeredSession session;
    if (const LONG rc = session.open(true); rc != ERROR_SUCCESS)
        return rc;
    Hive& overlay = *session.overlay();
    WriteTransaction transaction(overlay);
    if (const LONG rc = transaction.begin(); rc != ERROR_SUCCESS)
        return rc;
    Layers layers;
    if (const LONG rc = resolveLayers(session, ref.tree, fullPath, layers); rc != ERROR_SUCCESS)
        return rc;
    // The contents of a key above a view may be stored nowhere, and emptying nothing succeeds.
    if (!layers.exists)
        return aboveView ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    if (!tree) {
        std::vector<StoredChild> children;
        if (const LONG rc = layeredChildren(session, layers, {}, children); rc != ERROR_SUCCESS)
            return rc;
        if (!children.empty())
            return ERROR_ACCESS_DENIED; // as RegDeleteKey: a key with subkeys stays
    }
    std::int64_t touched = 0;
    // The key stays and its contents go: the overlay's rows below it are deleted and the key is
    // made opaque, which hides the system part's values and subkeys in one step.
    if (keep) {
        std::int64_t id = 0;
        if (const LONG rc = overlayPath(overlay, ref.tree, fullPath, u"", id); rc != ERROR_SUCCESS)
            return rc;
        // The keys must go last, because the other statements find the subtree by walking the keys
        // table.
        for (const Sql which :
             {kDeleteTreeValues, kDeleteTreeHidden, kDeleteTreeMarks, kDeleteTreeKeys})
            if (const LONG rc = overlayTreeStatement(overlay, which, id, id); rc != ERROR_SUCCESS)
                return rc;
        if (const LONG rc = setKeyMark(overlay, id, kMarkOpaque); rc != ERROR_SUCCESS)
            return rc;
        touched = id;
    } else {
        // Passing 0 spares no key, so the overlay's row for the key itself goes as well. A mark is
        // made again below if the system part needs one.
        if (layers.overlay)
            for (const Sql which :
                 {kDeleteTreeValues, kDeleteTreeHidden, kDeleteTreeMarks, kDeleteTreeKeys})
                if (const LONG rc = overlayTreeStatement(overlay, which, layers.overlay, 0);
                    rc != ERROR_SUCCESS)
                    return rc;
        // The path has at least one component here: deleteKey() refuses the root unless only its
        // contents are to go.
        const KeyPath parentPath(fullPath.begin(), fullPath.end() - 1);
        if (const LONG rc = overlayPath(overlay, ref.tree, parentPath, u"", touched);
            rc != ERROR_SUCCESS)
            return rc;
        // The system part's key stays hidden even when the overlay's mark above goes with it.
        bool inSystem = false;
        if (const LONG rc = systemKeyAt(session, ref.tree, fullPath, inSystem); rc != ERROR_SUCCESS)
            return rc;
        // The mark needs a row of its own, so a key the user never changed gets one in the overlay
        // just to say that it is deleted. A key that existed only in the overlay is gone without a
        // trace.
        if (inSystem) {
            std::int64_t mark = 0;
            bool created = false;
            if (const LONG rc = createPath(overlay, touched, {fullPath.back()}, u"", mark, created);
                rc != ERROR_SUCCESS)
                return rc;
            if (const LONG rc = setKeyMark(overlay, mark, kMarkDeleted); rc != ERROR_SUCCESS)
                return rc;
        }
    }
    if (const LONG rc = touchKey(overlay, touched); rc != ERROR_SUCCESS)
        return rc;
    return transaction.commit();
}

// ---- the operations, on wide names ----

LONG openView(const KeyRef& base, ViewProvider* provider, const KeyPath& below, bool create,
              const KeyPath& fullPath, REGSAM access, OpenResult& out)
{
    // The provider is asked first, so the right to create subkeys matters only when the key is
    // missing. The handle keeps the provider and the path below the view; later calls go straight
    // there and never reach a hive.
    LONG rc = provider->keyExists(below);
    if (rc == ERROR_FILE_NOT_FOUND && create) {
        if (!(base.access & KEY_CREATE_SUB_KEY))
            return ERROR_ACCESS_DENIED;
        rc = provider->createKey(below);
        out.disposition = REG_CREATED_NEW_KEY;
    }
    if (rc != ERROR_SUCCESS)
        return rc;
    out.ref = KeyRef{};
    out.ref.tree = base.tree;
    out.ref.path = fullPath;
    out.ref.access = access;
    out.ref.view = provider;
    out.ref.viewPath = below;
    return ERROR_SUCCESS;
}

// Finds the key at `sub` below `base` (whose full path is `fullPath`) without writing.
LONG lookUp(Hive& hive, const KeyRef& base, const KeyPath& sub, const KeyPath& fullPath,
            std::int64_t& id, bool& exists)
{
    ReadTransaction read(hive);
    std::size_t matched = 0;
    // A handle with an id walks from that key, so it cannot slip to another key that has since
    // been made under the same path.
    if (base.id > 0) {
        if (const LONG rc = walk(hive, base.id, sub, matched, id); rc != ERROR_SUCCESS)
            return rc;
        // Finding a child proves that the base still exists, because deleting a key deletes its
        // subtree. Only when nothing matched, which includes an empty `sub`, must the base itself
        // be checked.
        if (matched == 0)
            if (const LONG rc = checkAlive(hive, base); rc != ERROR_SUCCESS)
                return rc;
        exists = matched == sub.size();
        return ERROR_SUCCESS;
    }
    // Handles without an id, such as HKEY_CLASSES_ROOT, are followed by path from the tree's root.
    if (const LONG rc = walk(hive, treeRootId(base.tree), fullPath, matched, id);
        rc != ERROR_SUCCESS)
        return rc;
    exists = matched == fullPath.size();
    return ERROR_SUCCESS;
}

LONG openKey(const KeyRef& base, const KeyPath& sub, bool create, REGSAM access,
             const std::u16string& keyClass, OpenResult& out)
{
    out.disposition = REG_OPENED_EXISTING_KEY;
    if (sub.empty())
        create = false; // a new handle to the same key: nothing to create
    if (base.empty) {
        // These roots hold nothing, so only another handle to the root itself can be opened.
        if (!sub.empty())
            return create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
        out.ref = base;
        out.ref.access = access;
        return ERROR_SUCCESS;
    }
    // The depth limit applies to the path from the tree's root, so it cannot be passed by opening
    // in stages.
    const KeyPath fullPath = joinPath(base.path, sub);
    if (fullPath.size() > kMaxDepth)
        return ERROR_INVALID_PARAMETER;
    // Below a view the same provider goes on answering, with the path extended.
    if (base.view)
        return openView(base, base.view, joinPath(base.viewPath, sub), create, fullPath, access,
                        out);
    // Views take precedence over stored keys of the same path. An empty `sub` needs no search: a
    // handle into a view was dealt with above.
    if (ViewMatch match; !sub.empty() && registry::findView(base.tree, fullPath, match))
        return openView(base, match.provider, match.below, create, fullPath, access, out);

    // Tested before the lookup, so on a stored key a create call needs this right even if the key
    // turns out to exist.
    if (create && !(base.access & KEY_CREATE_SUB_KEY))
        return ERROR_ACCESS_DENIED;
    if (layered(base))
        return layeredOpen(base, fullPath, create, access, keyClass, out);
    Hive& hive = hiveFor(base);
    std::lock_guard lock(hive.mutex);
    LONG rc = hive.ensure(false);
    if (rc != ERROR_SUCCESS && rc != kHiveAbsent)
        return rc;
    const bool absent = rc == kHiveAbsent;

    // Look first: opening an existing key writes nothing, so it works on a read-only hive.
    std::int64_t id = 0;
    bool exists = false;
    if (absent) {
        // Without a hive file only its roots exist.
        exists = sub.empty() && base.id > 0;
        id = base.id;
    } else if (rc = lookUp(hive, base, sub, fullPath, id, exists); rc != ERROR_SUCCESS) {
        return rc;
    }
    out.ref = KeyRef{};
    out.ref.tree = base.tree;
    out.ref.path = fullPath;
    out.ref.access = access;
    if (exists) {
        // In this path the handle remembers the id, so it follows the stored key and notices its
        // deletion.
        out.ref.id = id;
        return ERROR_SUCCESS;
    }
    if (!create) {
        // Keys above a view, and HKEY_CLASSES_ROOT, exist without being stored.
        if ((base.id == 0 && sub.empty()) || !registry::viewChildren(base.tree, fullPath).empty()) {
            out.ref.id = 0;
            return ERROR_SUCCESS;
        }
        return ERROR_FILE_NOT_FOUND;
    }

    // The hive's mutex is held since the lookup, but other processes are kept out only from
    // begin() on. createPath therefore looks again and reports an existing key if another process
    // was faster.
    if (rc = hive.ensure(true); rc != ERROR_SUCCESS)
        return rc;
    WriteTransaction transaction(hive);
    if (rc = transaction.begin(); rc != ERROR_SUCCESS)
        return rc;
    // Starts at the handle's own key when it has an id, otherwise at the tree's root with the full
    // path. The latter also creates SOFTWARE and Classes on the first write below
    // HKEY_CLASSES_ROOT.
    std::int64_t start = treeRootId(base.tree);
    const KeyPath* components = &fullPath;
    if (base.id > 0) {
        if (rc = checkAlive(hive, base); rc != ERROR_SUCCESS)
            return rc;
        start = base.id;
        components = &sub;
    }
    bool created = false;
    if (rc = createPath(hive, start, *components, keyClass, id, created); rc != ERROR_SUCCESS)
        return rc;
    if (rc = transaction.commit(); rc != ERROR_SUCCESS)
        return rc;
    out.ref.id = id;
    out.disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

LONG queryValue(const KeyRef& ref, const std::u16string& name, DWORD& type, Bytes& data)
{
    if (!(ref.access & KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    // Such a name cannot have been stored, so the value is missing rather than the argument wrong;
    // setValue() reports the same name as ERROR_INVALID_PARAMETER.
    if (!validValueName(name))
        return ERROR_FILE_NOT_FOUND;
    if (ref.empty)
        return ERROR_FILE_NOT_FOUND;
    if (ref.view) {
        ViewValue value;
        const LONG rc = ref.view->readValue(ref.viewPath, name, value);
        if (rc == ERROR_SUCCESS) {
            type = value.type;
            data = std::move(value.data);
        }
        return rc;
    }
    if (layered(ref))
        return layeredQueryValue(ref, name, type, data);
    Hive& hive = hiveFor(ref);
    std::lock_guard lock(hive.mutex);
    LONG rc = hive.ensure(false);
    if (rc == kHiveAbsent)
        return ERROR_FILE_NOT_FOUND;
    if (rc != ERROR_SUCCESS)
        return rc;
    // Declared after the lock, so the snapshot ends before the mutex is released.
    ReadTransaction read(hive);
    std::int64_t id = 0;
    if (rc = storedId(hive, ref, id); rc != ERROR_SUCCESS)
        return rc;
    if (id == 0)
        return ERROR_FILE_NOT_FOUND;
    {
        LONG error = ERROR_SUCCESS;
        sqlite3_stmt* s = hive.statement(kQueryValue, error);
        if (!s)
            return error;
        Statement use(s);
        use.bind(1, id);
        use.bind(2, fold(name));
        const int step = use.step();
        if (step == SQLITE_ROW) {
            type = static_cast<DWORD>(use.integer(0));
            data = use.blob(1);
            return ERROR_SUCCESS;
        }
        if (step != SQLITE_DONE)
            return hive.fail(step, false);
    }
    // No row can mean a missing value or a deleted key, which get different codes. The extra query
    // is paid only on this path.
    rc = checkAlive(hive, ref);
    return rc == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : rc;
}

LONG setValue(const KeyRef& ref, const std::u16string& name, DWORD type, Bytes data)
{
    if (!(ref.access & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    if (!validValueName(name))
        return ERROR_INVALID_PARAMETER;
    if (ref.empty)
        return ERROR_ACCESS_DENIED;
    // The provider decides what it accepts; its return code is passed on unchanged.
    if (ref.view)
        return ref.view->writeValue(ref.viewPath, ViewValue{name, type, std::move(data)});
    if (layered(ref))
        return layeredSetValue(ref, name, type, data);
    Hive& hive = hiveFor(ref);
    std::lock_guard lock(hive.mutex);
    LONG rc = hive.ensure(true);
    if (rc != ERROR_SUCCESS)
        return rc;
    WriteTransaction transaction(hive);
    if (rc = transaction.begin(); rc != ERROR_SUCCESS)
        return rc;
    std::int64_t id = 0;
    // Inside the transaction, because it may create the key along the handle's path.
    if (rc = writableId(hive, ref, id); rc != ERROR_SUCCESS)
        return rc;
    {
        LONG error = ERROR_SUCCESS;
        sqlite3_stmt* s = hive.statement(kSetValue, error);
        if (!s)
            return error;
        Statement use(s);
        std::string utf8;
        // The result can be ignored, as validValueName() made the same conversion above. If the
        // value exists, the statement replaces its type and data and keeps the older spelling.
        storeName(name, utf8);
        use.bind(1, id);
        use.bind(2, utf8);
        use.bind(3, fold(utf8));
        use.bind(4, static_cast<std::int64_t>(type));
        use.bindBlob(5, data);
        if (const int step = use.step(); step != SQLITE_DONE)
            return hive.fail(step, true);
    }
    if (rc = touchKey(hive, id); rc != ERROR_SUCCESS)
        return rc;
    return transaction.commit();
}

LONG deleteValue(const KeyRef& ref, const std::u16string& name)
{
    if (!(ref.access & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    if (ref.empty)
        return ERROR_ACCESS_DENIED;
    if (!validValueName(name))
        return ERROR_FILE_NOT_FOUND;
    if (ref.view)
        return ref.view->deleteValue(ref.viewPath, name);
    if (layered(ref))
        return layeredDeleteValue(ref, name);
    Hive& hive = hiveFor(ref);
    std::lock_guard lock(hive.mutex);
    LONG rc = hive.ensure(false);
    if (rc == kHiveAbsent)
        return ERROR_FILE_NOT_FOUND; // nothing to delete, and no reason to create the hive
    if (rc != ERROR_SUCCESS)
        return rc;
    if (rc = hive.ensure(true); rc != ERROR_SUCCESS)
        return rc;
    WriteTransaction transaction(hive);
    if (rc = transaction.begin(); rc != ERROR_SUCCESS)
        return rc;
    // storedId() takes a handle's id on trust, so without this check deleting from a deleted key
    // would be reported as a missing value.
    if (rc = checkAlive(hive, ref); rc != ERROR_SUCCESS)
        return rc;
    std::int64_t id = 0;
    if (rc = storedId(hive, ref, id); rc != ERROR_SUCCESS)
        return rc;
    if (id == 0)
        return ERROR_FILE_NOT_FOUND;
    {
        LONG error = ERROR_SUCCESS;
        sqlite3_stmt* s = hive.statement(kDeleteValue, error);
        if (!s)
            return error;
        Statement use(s);
        use.bind(1, id);
        use.bind(2, fold(name));
        if (const int step = use.step(); step != SQLITE_DONE)
            return hive.fail(step, true);
        // DELETE succeeds without matching a row; the count of changed rows tells whether the
        // value was there. Returning here rolls back, so the key's time is not touched.
        if (sqlite3_changes(sqlite3_db_handle(s)) == 0)
            return ERROR_FILE_NOT_FOUND;
    }
    if (rc = touchKey(hive, id); rc != ERROR_SUCCESS)
        return rc;
    return transaction.commit();
}

LONG enumValue(const KeyRef& ref, DWORD index, std::u16string& name, DWORD& type, Bytes& data)
{
    if (!(ref.access & KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    if (ref.empty)
        return ERROR_NO_MORE_ITEMS;
    if (ref.view) {
        std::vector<ViewValue> values;
        if (const LONG rc = ref.view->listValues(ref.viewPath, values); rc != ERROR_SUCCESS)
            return rc;
        if (index >= values.size())
            return ERROR_NO_MORE_ITEMS;
        name = std::move(values[index].name);
        type = values[index].type;
        data = std::move(values[index].data);
        return ERROR_SUCCESS;
    }
    if (layered(ref))
        return layeredEnumValue(ref, index, name, type, data);
    Hive& hive = hiveFor(ref);
    std::lock_guard lock(hive.mutex);
    LONG rc = hive.ensure(false);
    if (rc == kHiveAbsent)
        return ERROR_NO_MORE_ITEMS;
    if (rc != ERROR_SUCCESS)
        return rc;
    ReadTransaction read(hive);
    std::int64_t id = 0;
    if (rc = storedId(hive, ref, id); rc != ERROR_SUCCESS)
        return rc;
    if (id == 0)
        return ERROR_NO_MORE_ITEMS;
    // One try from the remembered position, then by index.
    const Cursor* cursor = hive.valueCursors.before(id, index);
    // The first attempt uses the cursor if there is one. If the database has changed since it was
    // stored, its row is discarded and the second attempt reads by index. Without a cursor the
    // first attempt is final: it returns or breaks out.
    for (int attempt = 0; attempt < 2; ++attempt, cursor = nullptr) {
        LONG error = ERROR_SUCCESS;
        sqlite3_stmt* s = hive.statement(cursor ? kValueAfter : kValueAt, error);
        if (!s)
            return error;
        Statement use(s);
        use.bind(1, id);
        use.bind(2, cursor ? cursor->seq : static_cast<std::int64_t>(index));
        const int step = use.step();
        if (step != SQLITE_ROW && step != SQLITE_DONE)
            return hive.fail(step, false);
        // Read after step(), which fixes the snapshot that the row came from.
        const unsigned version = hive.dataVersion();
        if (cursor && cursor->version != version)
            continue;
        if (step == SQLITE_DONE)
            break;
        name = text::fromUtf8(use.textColumn(0));
        type = static_cast<DWORD>(use.integer(1));
        data = use.blob(2);
        // Remembers the row just delivered, so a request for index + 1 can continue after its seq.
        hive.valueCursors.remember({id, index, use.integer(3), {}, version});
        return ERROR_SUCCESS;
    }
    rc = checkAlive(hive, ref);
    return rc == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : rc;
}

LONG viewSubkeys(const KeyRef& ref, std::vector<std::u16string>& names)
{
    if (const LONG rc = ref.view->listSubkeys(ref.viewPath, names); rc != ERROR_SUCCESS)
        return rc;
    // Providers may list in an order of their own; sorting gives view keys the same folded-name
    // order as stored ones.
    std::stable_sort(
        names.begin(), names.end(),
        [](const std::u16string& a, const std::u16string& b) { return fold(a) < fold(b); });
    return ERROR_SUCCESS;
}

LONG enumKey(const KeyRef& ref, DWORD index, SubkeyEntry& out)
{
    if (!(ref.access & KEY_ENUMERATE_SUB_KEYS))
        return ERROR_ACCESS_DENIED;
    if (ref.empty)
        return ERROR_NO_MORE_ITEMS;
    if (ref.view) {
        std::vector<std::u16string> names;
        if (const LONG rc = viewSubkeys(ref, names); rc != ERROR_SUCCESS)
            return rc;
        if (index >= names.size())
            return ERROR_NO_MORE_ITEMS;
        // Views report no class and no write time for their subkeys.
        out = {std::move(names[index]), {}, 0};
        return ERROR_SUCCESS;
    }
    const std::vector<std::u16string> viewNames = registry::viewChildren(ref.tree, ref.path);
    if (layered(ref))
        return layeredEnumKey(ref, viewNames, index, out);
    Hive& hive = hiveFor(ref);
    std::lock_guard lock(hive.mutex);
    LONG rc = hive.ensure(false);
    if (rc != ERROR_SUCCESS && rc != kHiveAbsent)
        return rc;
    // Optional, because without a hive file there is no connection to begin a transaction on. View
    // names can still be listed then.
    std::optional<ReadTransaction> read;
    std::int64_t id = 0;
    if (rc == ERROR_SUCCESS) {
        read.emplace(hive);
        if (rc = storedId(hive, ref, id); rc != ERROR_SUCCESS)
            return rc;
    }
    // Names of views must be merged into the stored ones, so the index counts in a list built in
    // memory. The faster cursor path below is for keys without views under them.
    if (!viewNames.empty()) {
        std::vector<StoredChild> children;
        if (rc = mergedChildren(hive, id, viewNames, children); rc != ERROR_SUCCESS)
            return rc;
        if (index >= children.size())
            return id > 0 ? (checkAlive(hive, ref) == ERROR_KEY_DELETED ? ERROR_KEY_DELETED
                                                                        : ERROR_NO_MORE_ITEMS)
                          : ERROR_NO_MORE_ITEMS;
        out = {text::fromUtf8(children[index].name), text::fromUtf8(children[index].keyClass),
               children[index].lastWrite};
        return ERROR_SUCCESS;
    }
    if (id == 0)
        return ERROR_NO_MORE_ITEMS;
    // The same scheme as in enumValue(), but subkeys are ordered by folded name, so the cursor
    // continues after a name instead of a sequence number.
    const Cursor* cursor = hive.keyCursors.before(id, index);
    for (int attempt = 0; attempt < 2; ++attempt, cursor = nullptr) {
        LONG error = ERROR_SUCCESS;
        sqlite3_stmt* s = hive.statement(cursor ? kChildAfter : kChildAt, error);
        if (!s)
            return error;
        Statement use(s);
        use.bind(1, id);
        if (cursor)
            use.bind(2, cursor->folded);
        else
            use.bind(2, static_cast<std::int64_t>(index));
        const int step = use.step();
        if (step != SQLITE_ROW && step != SQLITE_DONE)
            return hive.fail(step, false);
        const unsigned version = hive.dataVersion();
        if (cursor && cursor->version != version)
            continue;
        if (step == SQLITE_DONE)
            break;
        out = {text::fromUtf8(use.textColumn(0)), text::fromUtf8(use.textColumn(1)),
               static_cast<FileTime>(use.integer(2))};
        hive.keyCursors.remember({id, index, 0, use.textColumn(3), version});
        return ERROR_SUCCESS;
    }
    rc = checkAlive(hive, ref);
    return rc == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : rc;
}

LONG queryInfo(const KeyRef& ref, KeyInfo& info)
{
    if (!(ref.access & KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    // Succeeds with the zeros that KeyInfo starts with, as for an existing key without contents.
    if (ref.empty)
        return ERROR_SUCCESS;
    if (ref.view) {
        std::vector<std::u16string> names;
        std::vector<ViewValue> values;
        if (LONG rc = ref.view->listSubkeys(ref.viewPath, names); rc != ERROR_SUCCESS)
            return rc;
        if (LONG rc = ref.view->listValues(ref.viewPath, values); rc != ERROR_SUCCESS)
            return rc;
        info.subKeys = static_cast<DWORD>(names.size());
        // View names are UTF-16 already, so their size is the length to report; stored names go
        // through units(). Data lengths are in bytes in both cases.
        for (const auto& n : names)
            info.maxSubKeyLength = std::max(info.maxSubKeyLength, static_cast<DWORD>(n.size()));
        info.values = static_cast<DWORD>(values.size());
        for (const auto& v : values) {
            info.maxValueNameLength =
                std::max(info.maxValueNameLength, static_cast<DWORD>(v.name.size()));
            info.maxValueLength = std::max(info.maxValueLength, static_cast<DWORD>(v.data.size()));
        }
        return ERROR_SUCCESS;
    }
    const std::vector<std::u16string> viewNames = registry::viewChildren(ref.tree, ref.path);
    if (layered(ref))
        return layeredQueryInfo(ref, viewNames, info);
    Hive& hive = hiveFor(ref);
    std::lock_guard lock(hive.mutex);
    LONG rc = hive.ensure(false);
    if (rc != ERROR_SUCCESS && rc != kHiveAbsent)
        return rc;
    std::optional<ReadTransaction> read;
    std::int64_t id = 0;
    if (rc == ERROR_SUCCESS) {
        read.emplace(hive);
        if (rc = storedId(hive, ref, id); rc != ERROR_SUCCESS)
            return rc;
    }
    if (id > 0) {
        LONG error = ERROR_SUCCESS;
        sqlite3_stmt* s = hive.statement(kKeyInfo, error);
        if (!s)
            return error;
        Statement use(s);
        use.bind(1, id);
        const int step = use.step();
        // The key's own row is missing although the handle has an id, which means that it was
        // deleted.
        if (step == SQLITE_DONE)
            return ERROR_KEY_DELETED;
        if (step != SQLITE_ROW)
            return hive.fail(step, false);
        info.keyClass = text::fromUtf8(use.textColumn(0));
        info.lastWrite = static_cast<FileTime>(use.integer(1));
    }
    std::vector<StoredChild> children;
    // Called even for id 0, where the keys that lead to views are the only subkeys.
    if (rc = mergedChildren(hive, id, viewNames, children); rc != ERROR_SUCCESS)
        return rc;
    info.subKeys = static_cast<DWORD>(children.size());
    for (const auto& child : children) {
        info.maxSubKeyLength = std::max(info.maxSubKeyLength, units(child.name));
        info.maxClassLength = std::max(info.maxClassLength, units(child.keyClass));
    }
    if (id > 0) {
        LONG error = ERROR_SUCCESS;
        // Fetches the lengths of the data without the data, so large values are not copied to be
        // measured.
        sqlite3_stmt* s = hive.statement(kValueSizes, error);
        if (!s)
            return error;
        Statement use(s);
        use.bind(1, id);
        int step;
        while ((step = use.step()) == SQLITE_ROW) {
            ++info.values;
            info.maxValueNameLength = std::max(info.maxValueNameLength, units(use.textColumn(0)));
            info.maxValueLength = std::max(info.maxValueLength, static_cast<DWORD>(use.integer(1)));
        }
        if (step != SQLITE_DONE)
            return hive.fail(step, false);
    }
    return ERROR_SUCCESS;
}

// Deletes the key at `sub` below `ref` (the handle's own key when `sub` is empty). `tree`:
// with everything below it; otherwise it must have no subkeys. `contentsOnly`: keep the key.
LONG deleteKey(const KeyRef& ref, const KeyPath& sub, bool tree, bool contentsOnly)
{
    if (!canWrite(ref.access))
        return ERROR_ACCESS_DENIED;
    if (ref.empty)
        return ERROR_ACCESS_DENIED;
    const KeyPath fullPath = joinPath(ref.path, sub);
    // The provider comes from the handle, or from the full path when a handle above the view names
    // a key inside it.
    ViewMatch match;
    if (ref.view) {
        match.provider = ref.view;
        match.below = joinPath(ref.viewPath, sub);
    }
    if (match.provider || registry::findView(ref.tree, fullPath, match)) {
        ViewProvider& view = *match.provider;
        std::vector<std::u16string> names;
        if (const LONG rc = view.listSubkeys(match.below, names); rc != ERROR_SUCCESS)
            return rc;
        // Values go first, then the subkeys that were listed. A provider has no transaction here,
        // so a failure in between leaves the earlier deletions done.
        if (contentsOnly) {
            std::vector<ViewValue> values;
            if (const LONG rc = view.listValues(match.below, values); rc != ERROR_SUCCESS)
                return rc;
            for (const auto& value : values)
                if (const LONG rc = view.deleteValue(match.below, value.name); rc != ERROR_SUCCESS)
                    return rc;
            for (const auto& name : names)
                if (const LONG rc = view.deleteKey(joinPath(match.below, {name}));
                    rc != ERROR_SUCCESS)
                    return rc;
            return ERROR_SUCCESS;
        }
        if (!tree && !names.empty())
            return ERROR_ACCESS_DENIED;
        return view.deleteKey(match.below);
    }
    if (fullPath.empty() && !contentsOnly)
        return ERROR_ACCESS_DENIED; // a tree's root is never deleted
    // Keys above a view keep that view: they can be emptied of what is stored, not removed.
    const bool aboveView = !registry::viewChildren(ref.tree, fullPath).empty();
    // A plain delete has to remove the key or fail, and this one cannot go, so it is refused. A
    // tree delete goes on and empties it.
    if (aboveView && !tree)
        return ERROR_ACCESS_DENIED;
    if (layered(ref))
        return layeredDeleteKey(ref, fullPath, tree, contentsOnly || aboveView, aboveView);

    Hive& hive = hiveFor(ref);
    std::lock_guard lock(hive.mutex);
    LONG rc = hive.ensure(false);
    if (rc == kHiveAbsent)
        return aboveView ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    if (rc != ERROR_SUCCESS)
        return rc;
    // Made writable only after the read-only look has shown that there is a hive, so that deleting
    // from an absent one does not create it.
    if (rc = hive.ensure(true); rc != ERROR_SUCCESS)
        return rc;
    WriteTransaction transaction(hive);
    if (rc = transaction.begin(); rc != ERROR_SUCCESS)
        return rc;
    // With an empty `sub` the walk returns the handle's own id without a query, so a deleted key
    // has to be noticed here.
    if (rc = checkAlive(hive, ref); rc != ERROR_SUCCESS)
        return rc;
    std::int64_t target = 0;
    std::size_t matched = 0;
    if (ref.id > 0) {
        if (rc = walk(hive, ref.id, sub, matched, target); rc != ERROR_SUCCESS)
            return rc;
        if (matched != sub.size())
            target = 0;
    } else {
        if (rc = walk(hive, treeRootId(ref.tree), fullPath, matched, target); rc != ERROR_SUCCESS)
            return rc;
        if (matched != fullPath.size())
            target = 0;
    }
    if (target == 0)
        return aboveView ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    if (isTreeRoot(ref.tree, target) && !contentsOnly)
        return ERROR_ACCESS_DENIED;
    std::int64_t parent = 0;
    bool exists = false;
    // Fetched before the deletion: the parent is touched afterwards, and the row that names it is
    // gone by then.
    if (rc = keyParent(hive, target, parent, exists); rc != ERROR_SUCCESS)
        return rc;
    if (!tree) {
        LONG error = ERROR_SUCCESS;
        sqlite3_stmt* s = hive.statement(kHasChildren, error);
        if (!s)
            return error;
        Statement use(s);
        use.bind(1, target);
        const int step = use.step();
        if (step == SQLITE_ROW)
            return ERROR_ACCESS_DENIED; // as Windows: RegDeleteKey refuses a key with subkeys
        if (step != SQLITE_DONE)
            return hive.fail(step, false);
    }
    // Values before keys, since the statement for the values finds the subtree through the keys
    // table.
    for (const Sql which : {kDeleteTreeValues, kDeleteTreeKeys}) {
        LONG error = ERROR_SUCCESS;
        sqlite3_stmt* s = hive.statement(which, error);
        if (!s)
            return error;
        Statement use(s);
        use.bind(1, target);
        // The id of a key to spare, or 0 to delete the target's own row too. A spared key still
        // loses its values and subkeys.
        use.bind(2, contentsOnly || aboveView ? target : 0);
        if (const int step = use.step(); step != SQLITE_DONE)
            return hive.fail(step, true);
    }
    if (rc = touchKey(hive, contentsOnly || aboveView ? target : parent); rc != ERROR_SUCCESS)
        return rc;
    return transaction.commit();
}

// ---- buffer rules of the calls ----

template <typename F> LONG guarded(F&& body) noexcept
{
    // Keeps C++ exceptions inside the calls and turns them into registry codes. The function is
    // noexcept, so one that escaped would end the process.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (const std::exception& e) {
        debugLine(std::string("Registry: unexpected failure: ") + e.what());
        return ERROR_INVALID_DATA;
    } catch (...) {
        return ERROR_INVALID_DATA;
    }
}

// Hands data out: null data asks for the size; a short buffer gets ERROR_MORE_DATA, the needed
// size, and is left as it was.
LONG deliverData(const Bytes& bytes, BYTE* data, DWORD* dataSize)
{
    // Without a size pointer nothing is delivered and the call succeeds; the callers have already
    // refused a buffer without a size.
    if (!dataSize)
        return ERROR_SUCCESS;
    const auto size = static_cast<DWORD>(bytes.size());
    if (data) {
        // Example: 6 bytes for a buffer of 4 set *dataSize to 6 and return ERROR_MORE_DATA; a
        // second call with 6 bytes succeeds.
        if (*dataSize < size) {
            *dataSize = size;
            return ERROR_MORE_DATA;
        }
        if (size)
            std::memcpy(data, bytes.data(), size);
    }
    *dataSize = size;
    return ERROR_SUCCESS;
}

// Hands a name out: *size is the buffer in characters with the NUL; out, the length without.
template <typename Char>
LONG deliverName(const std::basic_string<Char>& name, Char* buffer, DWORD* size)
{
    if (!buffer || !size)
        return ERROR_INVALID_PARAMETER;
    // "abc" needs *size to be at least 4 and sets it to 3. When the buffer is too short, *size is
    // left unchanged, unlike in deliverData, so the caller does not learn the needed length from
    // it.
    if (name.size() + 1 > *size)
        return ERROR_MORE_DATA;
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = Char(0);
    *size = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

LONG openCall(HKEY key, const char16_t* subKey, bool create, REGSAM access,
              const char16_t* keyClass, DWORD options, HKEY* result, DWORD* disposition)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    // Volatile keys and other options are refused rather than silently stored as permanent keys.
    if (create && options != REG_OPTION_NON_VOLATILE)
        return ERROR_INVALID_PARAMETER;
    LONG rc = ERROR_SUCCESS;
    const auto base = lookup(key, rc);
    if (!base)
        return rc;
    KeyPath sub;
    // The flag is the reverse of `create`: only opens refuse a leading backslash.
    if (rc = parseSubKey(subKey, !create, sub); rc != ERROR_SUCCESS)
        return rc;
    OpenResult opened;
    // A null class becomes an empty one. The access mask is normalized here once, so the
    // operations see only known bits.
    rc = openKey(*base, sub, create, normalizeAccess(access), keyClass ? keyClass : u"", opened);
    if (rc != ERROR_SUCCESS)
        return rc;
    *result = newHandle(std::move(opened.ref));
    if (disposition)
        *disposition = opened.disposition;
    return ERROR_SUCCESS;
}

template <typename Char>
LONG enumValueCall(HKEY key, DWORD index, Char* name, DWORD* nameSize, DWORD* reserved, DWORD* type,
                   BYTE* data, DWORD* dataSize)
{
    // Null data with a size pointer is allowed and asks for the size.
    if (!name || !nameSize || reserved || (data && !dataSize))
        return ERROR_INVALID_PARAMETER;
    LONG rc = ERROR_SUCCESS;
    const auto ref = lookup(key, rc);
    if (!ref)
        return rc;
    std::u16string valueName;
    DWORD valueType = 0;
    Bytes bytes;
    if (rc = enumValue(*ref, index, valueName, valueType, bytes); rc != ERROR_SUCCESS)
        return rc;
    if constexpr (std::is_same_v<Char, char>) {
        // Converted before anything is delivered, so the size compared and reported is that of the
        // ANSI form.
        bytes = toAnsiData(valueType, std::move(bytes));
        if (rc = deliverName(text::toAnsi(valueName), name, nameSize); rc != ERROR_SUCCESS)
            return rc;
    } else {
        if (rc = deliverName(valueName, name, nameSize); rc != ERROR_SUCCESS)
            return rc;
    }
    if (type)
        *type = valueType;
    // The name and type have been written by now. If only the data buffer is too short, the caller
    // gets them along with ERROR_MORE_DATA and the needed size.
    return deliverData(bytes, data, dataSize);
}

template <typename Char>
LONG enumKeyCall(HKEY key, DWORD index, Char* name, DWORD* nameSize, DWORD* reserved,
                 Char* keyClass, DWORD* classSize, std::uint64_t* lastWriteTime)
{
    if (!name || !nameSize || reserved || (keyClass && !classSize))
        return ERROR_INVALID_PARAMETER;
    LONG rc = ERROR_SUCCESS;
    const auto ref = lookup(key, rc);
    if (!ref)
        return rc;
    SubkeyEntry entry;
    if (rc = enumKey(*ref, index, entry); rc != ERROR_SUCCESS)
        return rc;
    if constexpr (std::is_same_v<Char, char>) {
        if (rc = deliverName(text::toAnsi(entry.name), name, nameSize); rc != ERROR_SUCCESS)
            return rc;
        // The class is delivered after the name, so a class buffer that is too short makes the
        // call fail with the name already filled in.
        if (keyClass)
            if (rc = deliverName(text::toAnsi(entry.keyClass), keyClass, classSize);
                rc != ERROR_SUCCESS)
                return rc;
    } else {
        if (rc = deliverName(entry.name, name, nameSize); rc != ERROR_SUCCESS)
            return rc;
        if (keyClass)
            if (rc = deliverName(entry.keyClass, keyClass, classSize); rc != ERROR_SUCCESS)
                return rc;
    }
    if (lastWriteTime)
        *lastWriteTime = entry.lastWrite;
    return ERROR_SUCCESS;
}

LONG deleteKeyCall(HKEY key, const char16_t* subKey, bool tree)
{
    // Only a tree delete may leave the subkey out. For a plain delete an empty string is accepted
    // and names the handle's own key.
    if (!tree && !subKey)
        return ERROR_INVALID_PARAMETER;
    LONG rc = ERROR_SUCCESS;
    const auto ref = lookup(key, rc);
    if (!ref)
        return rc;
    KeyPath sub;
    if (rc = parseSubKey(subKey, true, sub); rc != ERROR_SUCCESS)
        return rc;
    // A tree delete without a subkey empties the handle's key but keeps it; with one, the named
    // key goes as well.
    return deleteKey(*ref, sub, tree, tree && sub.empty());
}

} // namespace

// These are addresses in g_roots, known at link time, so they do not depend on the order of static
// initialization.
HKEY const HKEY_CLASSES_ROOT = &g_roots[kClassesRoot];
HKEY const HKEY_CURRENT_USER = &g_roots[kCurrentUser];
HKEY const HKEY_LOCAL_MACHINE = &g_roots[kLocalMachine];
HKEY const HKEY_USERS = &g_roots[kUsers];
HKEY const HKEY_PERFORMANCE_DATA = &g_roots[kPerformanceData];
HKEY const HKEY_CURRENT_CONFIG = &g_roots[kCurrentConfig];
HKEY const HKEY_DYN_DATA = &g_roots[kDynData];

LONG RegOpenKeyExW(HKEY key, const char16_t* subKey, DWORD, REGSAM access, HKEY* result)
{
    return guarded(
        [&] { return openCall(key, subKey, false, access, nullptr, 0, result, nullptr); });
}

LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, REGSAM access, HKEY* result)
{
    return guarded([&] {
        // Null stays null on the way to the wide call, so both forms get the same argument checks.
        const std::u16string wide = fromAnsiName(subKey);
        return RegOpenKeyExW(key, subKey ? wide.c_str() : nullptr, options, access, result);
    });
}

LONG RegCreateKeyExW(HKEY key, const char16_t* subKey, DWORD reserved, const char16_t* keyClass,
                     DWORD options, REGSAM access, void*, HKEY* result, DWORD* disposition)
{
    return guarded([&] {
        // The security argument has no name and no effect, as keys carry no security descriptors
        // here.
        if (reserved != 0)
            return ERROR_INVALID_PARAMETER;
        return openCall(key, subKey, true, access, keyClass, options, result, disposition);
    });
}

LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD reserved, const char* keyClass,
                     DWORD options, REGSAM access, void* security, HKEY* result, DWORD* disposition)
{
    return guarded([&] {
        const std::u16string wideKey = fromAnsiName(subKey);
        const std::u16string wideClass = fromAnsiName(keyClass);
        return RegCreateKeyExW(key, subKey ? wideKey.c_str() : nullptr, reserved,
                               keyClass ? wideClass.c_str() : nullptr, options, access, security,
                               result, disposition);
    });
}

LONG RegCloseKey(HKEY key)
{
    return guarded([&] {
        // Closing a predefined handle succeeds and does nothing.
        if (predefinedIndex(key) >= 0)
            return ERROR_SUCCESS;
        Store& s = store();
        std::unique_lock lock(s.mutex);
        // Erasing under the lock decides between two threads that close the same handle: one gets
        // the object to delete, the other ERROR_INVALID_HANDLE. The generation is not tested, so
        // handles from before a change of the hive paths can still be closed and freed.
        if (!key || s.live.erase(key) == 0)
            return ERROR_INVALID_HANDLE;
        lock.unlock();
        delete key;
        return ERROR_SUCCESS;
    });
}

LONG RegQueryValueExW(HKEY key, const char16_t* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* dataSize)
{
    return guarded([&] {
        if (reserved || (data && !dataSize))
            return ERROR_INVALID_PARAMETER;
        LONG rc = ERROR_SUCCESS;
        const auto ref = lookup(key, rc);
        if (!ref)
            return rc;
        DWORD valueType = 0;
        Bytes bytes;
        if (rc = queryValue(*ref, valueName ? valueName : u"", valueType, bytes);
            rc != ERROR_SUCCESS)
            return rc;
        // Written before the data is delivered, so the type is known even when the call ends with
        // ERROR_MORE_DATA.
        if (type)
            *type = valueType;
        return deliverData(bytes, data, dataSize);
    });
}

LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* dataSize)
{
    return guarded([&] {
        if (reserved || (data && !dataSize))
            return ERROR_INVALID_PARAMETER;
        LONG rc = ERROR_SUCCESS;
        const auto ref = lookup(key, rc);
        if (!ref)
            return rc;
        DWORD valueType = 0;
        Bytes bytes;
        // A null name becomes the empty name, the key's default value.
        if (rc = queryValue(*ref, fromAnsiName(valueName), valueType, bytes); rc != ERROR_SUCCESS)
            return rc;
        if (type)
            *type = valueType;
        return deliverData(toAnsiData(valueType, std::move(bytes)), data, dataSize);
    });
}

LONG RegSetValueExW(HKEY key, const char16_t* valueName, DWORD reserved, DWORD type,
                    const BYTE* data, DWORD dataSize)
{
    return guarded([&] {
        // A null pointer is accepted with size 0 and stores an empty value.
        if (reserved != 0 || (!data && dataSize != 0))
            return ERROR_INVALID_PARAMETER;
        LONG rc = ERROR_SUCCESS;
        const auto ref = lookup(key, rc);
        if (!ref)
            return rc;
        return setValue(*ref, valueName ? valueName : u"", type,
                        data ? Bytes(data, data + dataSize) : Bytes());
    });
}

LONG RegSetValueExA(HKEY key, const char* valueName, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD dataSize)
{
    return guarded([&] {
        if (reserved != 0 || (!data && dataSize != 0))
            return ERROR_INVALID_PARAMETER;
        LONG rc = ERROR_SUCCESS;
        const auto ref = lookup(key, rc);
        if (!ref)
            return rc;
        // The type decides whether the bytes are text to convert, so the same bytes are stored
        // differently as REG_SZ and as REG_BINARY.
        return setValue(*ref, fromAnsiName(valueName), type, fromAnsiData(type, data, dataSize));
    });
}

LONG RegEnumValueW(HKEY key, DWORD index, char16_t* name, DWORD* nameSize, DWORD* reserved,
                   DWORD* type, BYTE* data, DWORD* dataSize)
{
    return guarded(
        [&] { return enumValueCall(key, index, name, nameSize, reserved, type, data, dataSize); });
}

LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, DWORD* type,
                   BYTE* data, DWORD* dataSize)
{
    return guarded(
        [&] { return enumValueCall(key, index, name, nameSize, reserved, type, data, dataSize); });
}

LONG RegEnumKeyExW(HKEY key, DWORD index, char16_t* name, DWORD* nameSize, DWORD* reserved,
                   char16_t* keyClass, DWORD* classSize, std::uint64_t* lastWriteTime)
{
    return guarded([&] {
        return enumKeyCall(key, index, name, nameSize, reserved, keyClass, classSize,
                           lastWriteTime);
    });
}

LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved,
                   char* keyClass, DWORD* classSize, std::uint64_t* lastWriteTime)
{
    return guarded([&] {
        return enumKeyCall(key, index, name, nameSize, reserved, keyClass, classSize,
                           lastWriteTime);
    });
}

LONG RegEnumKeyW(HKEY key, DWORD index, char16_t* name, DWORD nameSize)
{
    // Works on a copy, because this older form takes the size by value and has no way to return
    // the length.
    DWORD size = nameSize;
    return RegEnumKeyExW(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
}

LONG RegEnumKeyA(HKEY key, DWORD index, char* name, DWORD nameSize)
{
    DWORD size = nameSize;
    return RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
}

LONG RegDeleteValueW(HKEY key, const char16_t* valueName)
{
    return guarded([&] {
        LONG rc = ERROR_SUCCESS;
        const auto ref = lookup(key, rc);
        if (!ref)
            return rc;
        return deleteValue(*ref, valueName ? valueName : u"");
    });
}

LONG RegDeleteValueA(HKEY key, const char* valueName)
{
    return guarded([&] {
        const std::u16string wide = fromAnsiName(valueName);
        // Null can be passed on as an empty string here, since the wide call treats both as the
        // default value.
        return RegDeleteValueW(key, wide.c_str());
    });
}

LONG RegDeleteKeyW(HKEY key, const char16_t* subKey)
{
    return guarded([&] { return deleteKeyCall(key, subKey, false); });
}

LONG RegDeleteKeyA(HKEY key, const char* subKey)
{
    return guarded([&] {
        const std::u16string wide = fromAnsiName(subKey);
        // Null must stay null: as an empty string it would pass the check in deleteKeyCall and
        // name the handle's own key for deletion.
        return RegDeleteKeyW(key, subKey ? wide.c_str() : nullptr);
    });
}

LONG RegDeleteTreeW(HKEY key, const char16_t* subKey)
{
    return guarded([&] { return deleteKeyCall(key, subKey, true); });
}

LONG RegDeleteTreeA(HKEY key, const char* subKey)
{
    return guarded([&] {
        const std::u16string wide = fromAnsiName(subKey);
        return RegDeleteTreeW(key, subKey ? wide.c_str() : nullptr);
    });
}

LONG RegQueryInfoKeyW(HKEY key, char16_t* keyClass, DWORD* classSize, DWORD* reserved,
                      DWORD* subKeys, DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values,
                      DWORD* maxValueNameLength, DWORD* maxValueLength, DWORD* securityDescriptor,
                      std::uint64_t* lastWriteTime)
{
    return guarded([&] {
        if (reserved || (keyClass && !classSize))
            return ERROR_INVALID_PARAMETER;
        LONG rc = ERROR_SUCCESS;
        const auto ref = lookup(key, rc);
        if (!ref)
            return rc;
        KeyInfo info;
        if (rc = queryInfo(*ref, info); rc != ERROR_SUCCESS)
            return rc;
        // The class can be asked for in two ways: with a buffer it is copied, with only a size
        // pointer its length without the NUL is returned. A buffer that is too short ends the call
        // before the other outputs are written.
        if (keyClass) {
            if (rc = deliverName(info.keyClass, keyClass, classSize); rc != ERROR_SUCCESS)
                return rc;
        } else if (classSize) {
            *classSize = static_cast<DWORD>(info.keyClass.size());
        }
        if (subKeys)
            *subKeys = info.subKeys;
        if (maxSubKeyLength)
            *maxSubKeyLength = info.maxSubKeyLength;
        if (maxClassLength)
            *maxClassLength = info.maxClassLength;
        if (values)
            *values = info.values;
        if (maxValueNameLength)
            *maxValueNameLength = info.maxValueNameLength;
        if (maxValueLength)
            *maxValueLength = info.maxValueLength;
        if (securityDescriptor)
            *securityDescriptor = 0; // keys carry no security descriptors here
        if (lastWriteTime)
            *lastWriteTime = info.lastWrite;
        return ERROR_SUCCESS;
    });
}

namespace registry {

std::string machineHivePath()
{
    return currentHivePath(HiveId::Machine);
}
std::string userHivePath()
{
    return currentHivePath(HiveId::User);
}

std::string machineOverlayPath()
{
    // Empty when this process writes the machine hive itself, which tells callers that there is no
    // overlay.
    return machineLayered() ? currentHivePath(HiveId::Overlay) : std::string();
}

void overrideHivePaths(std::string machineHive, std::string userHive, std::string machineOverlay)
{
    Store& s = store();
    {
        std::lock_guard lock(s.mutex);
        s.machineOverride = std::move(machineHive);
        s.userOverride = std::move(userHive);
        s.overlayOverride = std::move(machineOverlay);
        // The overlay's path can force layering, so the answer has to be worked out again.
        s.layeringKnown = false;
        ++s.generation; // handles into the old hives are no longer valid
    }
    // Outside the block on purpose: closeStore() takes the hives' mutexes, and a thread holding
    // one of them may be waiting for the store's mutex in currentHivePath().
    closeStore();
}

void closeStore()
{
    Store& s = store();
    // Locks one hive at a time and waits for the call that is using it. The store stays usable:
    // the next call opens the files again, and handles keep working because they hold ids and
    // paths, not connections.
    for (Hive* hive : {&s.machine, &s.overlay, &s.user}) {
        std::lock_guard lock(hive->mutex);
        hive->close();
    }
}

const char* rootName(HKEY root)
{
    const int index = predefinedIndex(root);
    // An opened handle or null gives an empty string, not a null pointer.
    return index >= 0 ? kRootNames[index] : "";
}

} // namespace registry
} // namespace qz
