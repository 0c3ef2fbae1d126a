#pragma once
// One stdio file, opened for update, appending or rewriting.

#include <cstdint>
#include <cstdio>
#include <string>

namespace qz {

class CQzFileData
{
public:
    CQzFileData() = default;
    CQzFileData(const CQzFileData&) = delete;
    CQzFileData& operator=(const CQzFileData&) = delete;
    ~CQzFileData();

    // Opens path: "r+b" while the open-existing flag is set, otherwise "a+b" when append is
    // asked for, else "w+b" ("w+bx", failing when the file exists, with the exclusive flag).
    bool Open(const std::string& path, bool append = false);
    bool IsOpen() const { return m_file != nullptr; }
    // Writes size bytes at the current position, or at position when it is not negative.
    [[nodiscard]] bool Write(const void* data, std::size_t size, std::int64_t position = -1);
    // Pushes what was written to the disk.
    [[nodiscard]] bool Flush();
    // Flushes and closes; false when either failed.
    bool Close();

    void SetOpenExisting(bool openExisting) { m_openExisting = openExisting; }
    void SetExclusive(bool exclusive) { m_exclusive = exclusive; }
    const std::string& path() const { return m_path; }

private:
    bool m_openExisting = true;
    bool m_exclusive = false;
    std::string m_path;
    std::FILE* m_file = nullptr;
};

} // namespace qz
