#pragma once
// The log access layer: one object per database file ("LogScan.Qzf", "LogUpdate.Qzf",
// "LogUtil.Qzf", "Schedule.sdl", "GameMode.sdl"). Each file is an SQLite 3 database with one
// table "QzFree" and a meta table "QzMeta" holding the schema version and a salted PBKDF2 hash of
// the database password (never the password). A file is opened and closed around each operation.
//
// Copies of an object share one connection: closing through one copy closes it for all. An
// object and its copies belong to one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qz::records {

// The password of earlier installations, used unless the setting or the caller names another.
inline constexpr std::u16string_view kDefaultDatabasePassword = u"Viruzizav7Wyn2";
// The one data table of every file, and the user named at creation.
inline constexpr std::u16string_view kTableName = u"QzFree";
inline constexpr std::u16string_view kAdminUser = u"Admin";
// Version of the file layout written by create(); open() refuses newer files.
inline constexpr int kSchemaVersion = 1;
// PBKDF2 iterations written by create(): a check costs well under a few milliseconds.
inline constexpr std::uint32_t kPasswordIterations = 2000;

// The sizes of the text columns, in UTF-16 units: a longer value is stored cut to its column,
// at a character boundary, as the database format keeps it.
inline constexpr std::size_t kLogDateSize = 20;
inline constexpr std::size_t kLogNameSize = 30;
inline constexpr std::size_t kScheduleNameSize = 30;
inline constexpr std::size_t kScheduleDateSize = 10;
inline constexpr std::size_t kScheduleTimeSize = 10;
// A value as its column of that size keeps it (never half a character).
std::u16string_view fitColumn(std::u16string_view value, std::size_t size);

// Which columns create() lays out.
enum class TableKind { Log, Schedule, Games };

enum class DatabaseError {
    None,
    Missing,       // the file (or its folder) does not exist
    Exists,        // create(): the file is already there and was left alone
    WrongPassword, // the password does not match the file's
    Damaged,       // not a database of ours, truncated or corrupt
    NewerVersion,  // written by a newer layout than this program knows
    NotOpen,       // a statement without an open connection
    Failed,        // any other failure (I/O, locked, a failing statement)
};

// The outcome of the last operation of an access object.
struct DatabaseStatus
{
    DatabaseError code = DatabaseError::None;
    std::string message; // one line, for logs and console output
};

// One bound statement parameter: a 32/64-bit integer or a text.
class DbValue
{
public:
    DbValue(int value) : m_value(std::int64_t{value}) {}
    DbValue(std::int64_t value) : m_value(value) {}
    DbValue(std::u16string value) : m_value(std::move(value)) {}
    DbValue(std::u16string_view value) : m_value(std::u16string(value)) {}
    DbValue(const char16_t* value) : m_value(std::u16string(value)) {}

    const std::variant<std::int64_t, std::u16string>& value() const { return m_value; }

private:
    std::variant<std::int64_t, std::u16string> m_value;
};

using DbValues = std::vector<DbValue>;

// The rows of one query, read completely before the query's transaction ends, so walking them
// holds no lock on the file. Walked as: while (!rows.atEnd()) { rows.field(u"LOG_DATE");
// rows.moveNext(); } rows.close();
class RecordSet
{
public:
    RecordSet() = default;
    // Rows of texts in the order of the column names.
    RecordSet(std::vector<std::u16string> columns, std::vector<std::vector<std::u16string>> rows);

    // True past the last row (at once when there is none) and after close().
    bool atEnd() const;
    void moveNext();
    // The current row's value of a column as text (integers as decimal text); the column name
    // compares without regard to ASCII case. Empty for NULL, an unknown column or at the end.
    std::u16string field(std::u16string_view column) const;
    bool hasColumn(std::u16string_view column) const;
    std::size_t rowCount() const { return m_rows.size(); }
    void close();

private:
    std::vector<std::u16string> m_columns;
    std::vector<std::vector<std::u16string>> m_rows;
    std::size_t m_position = 0;
};

class CQzLogDatabase
{
public:
    // An object whose open(path) uses the password setting (see databasePassword()).
    CQzLogDatabase();
    // An object whose open(path) uses this password.
    explicit CQzLogDatabase(std::u16string password);

    // Creates the file with table "QzFree" of the given kind, its index "CodeIndex" and the
    // password hash. True only when it created the file; an existing file is never touched
    // (false, DatabaseError::Exists). The file appears complete or not at all.
    [[nodiscard]] bool create(const std::string& path, std::u16string_view user,
                              std::u16string_view password, std::u16string_view table,
                              TableKind kind);
    // Opens an existing file after checking its layout and password; a missing, damaged or
    // foreign file, or a wrong password, fails with the file left as it was.
    [[nodiscard]] bool open(const std::string& path, std::u16string_view password);
    [[nodiscard]] bool open(const std::string& path);
    // Runs one statement with its parameters bound, in a transaction that commits or rolls back.
    [[nodiscard]] bool execute(std::string_view statement, const DbValues& parameters = {});
    // Runs one selecting statement with its parameters bound; nullopt on failure.
    [[nodiscard]] std::optional<RecordSet> query(std::string_view statement,
                                                 const DbValues& parameters = {});
    // Closes the shared connection (for every copy).
    void close();
    bool isOpen() const;
    // The path last opened or created.
    const std::string& path() const;
    const DatabaseStatus& lastError() const;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

// The database password setting: the REG_SZ value "DatabasePassword" under
// HKEY_LOCAL_MACHINE\SOFTWARE\Calderwyn\BrevanthorixFree when it is set and not empty,
// otherwise kDefaultDatabasePassword. Read at each call (nothing is cached).
std::u16string databasePassword();

} // namespace qz::records
