#pragma once
// File status as the backups store and restore it: CQzUtil reads a file's status and applies a
// stored one, keeping the three raw FILETIMEs of the last status it read or was given.

#include <cstdint>
#include <string>

#include "platform/files.h"
#include "platform/types.h"

namespace qz {

// The status record of one file.
struct FileStatus
{
    std::uint64_t size = 0; // the low 32 bits of the file system's size
    BYTE attribute = 0;     // attribute bits masked with 0x7F
    std::string fullName;
};

// The file operations CQzUtil applies a status with; tests put in a fake.
class FileStatusOperations
{
public:
    virtual ~FileStatusOperations() = default;
    virtual DWORD getAttributes(const std::string& path) = 0;
    virtual bool setAttributes(const std::string& path, DWORD attributes) = 0;
    virtual bool setTimes(const std::string& path, FILETIME creation, FILETIME lastAccess,
                          FILETIME lastWrite) = 0;
};

// The platform's file operations.
FileStatusOperations& platformFileStatusOperations();

class CQzUtil
{
public:
    explicit CQzUtil(FileStatusOperations& operations = platformFileStatusOperations())
        : m_operations(operations)
    {}

    // Reads the status of path (no wildcards); false when it does not exist.
    bool GetStatus(const std::string& path, FileStatus& status);
    // Applies attributes and times (times only when the last-write time has both halves
    // non-zero), in the order that lets a read-only file take its times; false on any failure.
    [[nodiscard]] bool SetStatus(const std::string& path, const FileStatus& status);

    // The raw times that SetStatus applies.
    void SetTimes(FILETIME creation, FILETIME lastAccess, FILETIME lastWrite);
    FILETIME creationTime() const { return m_creationTime; }
    FILETIME lastAccessTime() const { return m_lastAccessTime; }
    FILETIME lastWriteTime() const { return m_lastWriteTime; }

private:
    FileStatusOperations& m_operations;
    FILETIME m_creationTime = 0;
    FILETIME m_lastAccessTime = 0;
    FILETIME m_lastWriteTime = 0;
};

} // namespace qz
