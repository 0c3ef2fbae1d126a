#pragma once
// Small helpers of the records tests: file snapshots for "nothing changed" checks and access
// objects made on a temporary file.

#include <cstdint>
#include <string>

#include <sys/stat.h>

#include "records/log_database.h"
#include "tests/support/temp_folder.h"

namespace qz::test {

// The bytes and modification time of a file, to prove an operation left it alone.
struct FileSnapshot
{
    bool exists = false;
    std::string bytes;
    std::int64_t mtimeNs = 0;

    static FileSnapshot of(const std::string& path)
    {
        FileSnapshot s;
        struct stat info = {};
        if (stat(path.c_str(), &info) != 0)
            return s;
        s.exists = true;
        if (S_ISREG(info.st_mode))
            s.bytes = readFile(path);
        s.mtimeNs = std::int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
        return s;
    }
    bool operator==(const FileSnapshot&) const = default;
};

// Creates a file of the kind with the password, failing the test when it cannot.
inline void makeDatabase(const std::string& path, records::TableKind kind,
                         std::u16string_view password = records::kDefaultDatabasePassword)
{
    records::CQzLogDatabase db;
    ASSERT_TRUE(db.create(path, records::kAdminUser, password, records::kTableName, kind))
        << db.lastError().message;
}

} // namespace qz::test
