#pragma once
// The REGEDIT4 backup of the garbage-registry cleaning: each value is written to the run's
// "PS<date> <time>18.reg" file in the Gabage folder before it is deleted from the registry.

#include <cstdint>
#include <ctime>
#include <string>

#include "quarantine/qz_file_data.h"

namespace qz {

class RegBackupWriter
{
public:
    RegBackupWriter() = default;
    RegBackupWriter(const RegBackupWriter&) = delete;
    RegBackupWriter& operator=(const RegBackupWriter&) = delete;
    ~RegBackupWriter();

    // Writes the value's entry to the run's file, then deletes the value when its data still
    // matches the pattern (or lies under a SharedDLLs key). 1 when it was deleted, 0 otherwise;
    // nothing is deleted unless its entry is safely in the file.
    int BackupAndDeleteValue(const std::string& fullKeyPath, const std::string& valueName,
                             const std::string& dataPattern);

    // The run's file ("" until the first value).
    const std::string& path() const { return m_path; }
    std::uint64_t bytesWritten() const { return m_bytesWritten; }

private:
    bool openFile();
    bool writeText(const std::string& text);

    CQzFileData m_file;
    std::string m_userName;
    std::string m_path;
    std::string m_dateTime;
    std::time_t m_openTime = 0;
    std::uint64_t m_bytesWritten = 0;
    bool m_openFailed = false;
};

namespace regedit4_text {

// The long local date of the file's header in English: "Sunday, February 10, 2013 22:20:07".
std::string longDate(const std::tm& time);
// The file name's date and time, "%Y%m%d %H%M%S".
std::string nameDateTime(const std::tm& time);
// Doubles every backslash; at most 1 039 bytes.
std::string escaped(const std::string& text);
// The logged-on user's name, its first letter upper-cased.
std::string userName();

} // namespace regedit4_text
} // namespace qz
