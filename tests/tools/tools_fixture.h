/*
 * Supplies the tool tests with real files and databases whose contents they know in advance.
 * FixtureHome creates the folders and derives every path from one temporary root, put and sql
 * write files and stores there, and sqlNumber reads a figure back after the code under test has
 * run. The two browser builders fill profiles with small, fixed numbers of rows and bytes, so
 * changing an insert or a file size also changes what tests can expect to count.
 */
#pragma once
// A fixture home for the tools' tests: a temporary program folder with HOME and the XDG folders
// below it, temporary folders and a mounted-file-system stand-in of its own, and helpers that
// make SQLite stores with the browsers' real table layouts.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"
#include "tools/privacy/privacy_items.h"

namespace qz::test {

namespace fs = std::filesystem;

// Runs statements on a store, creating it; fails the test on an error.
inline void sql(const std::string& path, const std::string& statements)
{
    // SQLite creates a missing database file but not the folders above it.
    fs::create_directories(fs::path(path).parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &error);
    // The message is copied because its buffer is freed on the next line. The database is closed
    // before the check, since a failing ASSERT leaves the function at once and would skip the
    // clean-up.
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message << " in " << path;
}

// One number a query gives, or -1.
inline long long sqlNumber(const std::string& path, const std::string& query)
{
    sqlite3* db = nullptr;
    long long value = -1;
    // Read-only, so that asking about a missing store doesn't create it.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, query.c_str(), -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            value = sqlite3_column_int64(s, 0);
        // Finalizing comes before closing because a connection with an open statement refuses to
        // close. Both calls accept a null pointer, which covers a failed open or prepare.
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return value;
}

inline void put(const std::string& path, const std::string& bytes)
{
    // Makes the parent folders too, so callers can write a deep path in one step.
    fs::create_directories(fs::path(path).parent_path());
    // ASSERT returns from this helper alone. The test is marked as failed, but the caller goes on
    // with its next line.
    ASSERT_TRUE(writeFile(path, bytes)) << path;
}

class FixtureHome
{
public:
    FixtureHome()
    {
        // The first three folders are handed out by places(); outside is not, so a test can put
        // files there that lie beyond those folders.
        for (const char* sub : {"tmp", "vartmp", "mnt", "outside"})
            fs::create_directories(m_program.root() + "/" + sub);
    }

    const std::string& home() const { return m_program.home(); }
    std::string root() const { return m_program.root(); }
    std::string at(const std::string& relative) const { return home() + "/" + relative; }
    const TempProgramFolder& program() const { return m_program; }

    tools::privacy::Places places() const
    {
        // Uses the default XDG layout under the fixture's home but sets each folder directly, so
        // the environment isn't consulted here. The temporary folders and the mount point lie
        // under the same root, which keeps the real ones out of reach.
        tools::privacy::Places p;
        p.home = home();
        p.configHome = home() + "/.config";
        p.dataHome = home() + "/.local/share";
        p.cacheHome = home() + "/.cache";
        p.stateHome = home() + "/.local/state";
        p.tempFolders = {root() + "/tmp", root() + "/vartmp"};
        p.mountPoints = {root() + "/mnt"};
        // The user who runs the tests, and so the owner of the files they create.
        p.uid = getuid();
        return p;
    }

    // Firefox profile "abc.default" with its stores and cache.
    std::string firefoxProfile() const { return at(".mozilla/firefox/abc.default"); }
    void makeFirefox() const
    {
        const std::string p = firefoxProfile();
        put(p + "/prefs.js", "// prefs\n");
        // Three places with four visits: place 1 has two visits and a bookmark, place 2 has one
        // visit and a note, and place 3 has one visit and shares its origin with place 1. The
        // bookmark's title says it is to be kept, so clearing history can be checked against a row
        // that still refers to a place.
        sql(p + "/places.sqlite",
            "CREATE TABLE moz_origins (id INTEGER PRIMARY KEY, prefix TEXT, host TEXT);"
            "CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR,"
            " visit_count INTEGER DEFAULT 0, typed INTEGER DEFAULT 0, last_visit_date INTEGER,"
            " origin_id INTEGER);"
            "CREATE TABLE moz_historyvisits (id INTEGER PRIMARY KEY, from_visit INTEGER,"
            " place_id INTEGER, visit_date INTEGER, visit_type INTEGER);"
            "CREATE TABLE moz_bookmarks (id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER DEFAULT"
            " NULL, parent INTEGER, title LONGVARCHAR);"
            "CREATE TABLE moz_inputhistory (place_id INTEGER NOT NULL, input LONGVARCHAR NOT NULL,"
            " use_count INTEGER, PRIMARY KEY (place_id, input));"
            "CREATE TABLE moz_annos (id INTEGER PRIMARY KEY, place_id INTEGER NOT NULL, content"
            " LONGVARCHAR);"
            "INSERT INTO moz_origins VALUES (1,'https://','a.example'),(2,'https://','b.example');"
            "INSERT INTO moz_places VALUES (1,'https://a.example/','A',3,1,100,1),"
            " (2,'https://b.example/','B',1,0,200,2), (3,'https://a.example/x','X',1,1,300,1);"
            "INSERT INTO moz_historyvisits VALUES (1,0,1,1,1),(2,0,1,2,1),(3,0,2,3,1),(4,0,3,4,2);"
            "INSERT INTO moz_bookmarks VALUES (1,1,1,0,'kept');"
            "INSERT INTO moz_inputhistory VALUES (1,'a.ex',1),(3,'a.example/x',2);"
            "INSERT INTO moz_annos VALUES (1,2,'note');");
        // Two remembered form values and one record of an earlier deletion, which sits in a table
        // of its own.
        sql(p + "/formhistory.sqlite",
            "CREATE TABLE moz_formhistory (id INTEGER PRIMARY KEY, fieldname TEXT NOT NULL, value"
            " TEXT NOT NULL, timesUsed INTEGER);"
            "CREATE TABLE moz_deleted_formhistory (id INTEGER PRIMARY KEY, guid TEXT);"
            "INSERT INTO moz_formhistory VALUES (1,'q','cats',1),(2,'email','me@example.org',2);"
            "INSERT INTO moz_deleted_formhistory VALUES (1,'g');");
        // Three cookies from three hosts; the first host begins with a dot, the form that also
        // covers subdomains.
        sql(p + "/cookies.sqlite",
            "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, originAttributes TEXT, name TEXT,"
            " value TEXT, host TEXT, path TEXT);"
            "INSERT INTO moz_cookies VALUES (1,'','sid','abc','.a.example','/'),"
            " (2,'','t','1','b.example','/'),(3,'','u','22','c.example','/');");
        put(p + "/logins.json",
            "{\"nextId\":3,\"logins\":[{\"id\":1,\"encryptedPassword\":\"x\"},{\"id\":2,"
            "\"encryptedPassword\":\"y\"}]}");
        // The cache lies under the cache folder and not in the profile: 100 bytes of entry and 20
        // of index make 120.
        put(at(".cache/mozilla/firefox/abc.default/cache2/entries/0A1B"), std::string(100, 'c'));
        put(at(".cache/mozilla/firefox/abc.default/cache2/index"), std::string(20, 'i'));
    }

    std::string chromiumProfile() const { return at(".config/chromium/Default"); }
    void makeChromium() const
    {
        const std::string p = chromiumProfile();
        put(p + "/Preferences", "{}");
        put(p + "/Bookmarks", "{\"roots\":{}}");
        // Two addresses and three visits, two of them to the first address. The search term points
        // to address 1 as well, so it has to be considered together with that row.
        sql(p + "/History",
            "CREATE TABLE urls (id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR,"
            " visit_count INTEGER DEFAULT 0, typed_count INTEGER DEFAULT 0, last_visit_time"
            " INTEGER, hidden INTEGER DEFAULT 0);"
            "CREATE TABLE visits (id INTEGER PRIMARY KEY, url INTEGER NOT NULL, visit_time"
            " INTEGER NOT NULL, transition INTEGER DEFAULT 0);"
            "CREATE TABLE keyword_search_terms (keyword_id INTEGER NOT NULL, url_id INTEGER NOT"
            " NULL, term LONGVARCHAR NOT NULL, normalized_term LONGVARCHAR NOT NULL);"
            "INSERT INTO urls VALUES (1,'https://c.example/','C',2,1,5,0),"
            " (2,'https://d.example/','D',1,0,6,0);"
            "INSERT INTO visits VALUES (1,1,5,1),(2,1,6,1),(3,2,7,0);"
            "INSERT INTO keyword_search_terms VALUES (1,1,'weather','weather');");
        // The plain value is empty and the content sits in the encrypted column as 5 bytes, so
        // code that measures or shows the plain column alone would find nothing.
        sql(p + "/Cookies",
            "CREATE TABLE cookies (creation_utc INTEGER NOT NULL, host_key TEXT NOT NULL, name"
            " TEXT NOT NULL, value TEXT NOT NULL, encrypted_value BLOB DEFAULT '', path TEXT);"
            "INSERT INTO cookies VALUES (1,'.c.example','sid','', x'0102030405','/');");
        // The key is the pair of name and value, so there is no id column to address a row by.
        sql(p + "/Web Data",
            "CREATE TABLE autofill (name VARCHAR, value VARCHAR, value_lower VARCHAR, date_created"
            " INTEGER DEFAULT 0, count INTEGER DEFAULT 1, PRIMARY KEY (name, value));"
            "INSERT INTO autofill VALUES ('q','dogs','dogs',1,1),('city','Seoul','seoul',1,3);");
        sql(p + "/Login Data",
            "CREATE TABLE logins (origin_url VARCHAR NOT NULL, username_value VARCHAR,"
            " password_value BLOB, signon_realm VARCHAR NOT NULL);"
            "INSERT INTO logins VALUES ('https://c.example/','me',x'0a0b','https://c.example/');");
        // Cached data is spread over two trees: 300 bytes under the cache folder, then 40 and 10
        // inside the profile, 350 in all. Code that looks in one tree alone misses part of it.
        put(at(".cache/chromium/Default/Cache/Cache_Data/f_000001"), std::string(300, 'x'));
        put(p + "/GPUCache/data_0", std::string(40, 'g'));
        put(p + "/Code Cache/js/index", std::string(10, 'j'));
    }

private:
    // Every path handed out above lies in this folder, so a fixture has to live as long as the
    // paths are used.
    TempProgramFolder m_program;
};

} // namespace qz::test
