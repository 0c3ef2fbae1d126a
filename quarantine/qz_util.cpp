/*
 * Captures a file's size, attributes and three timestamps, and later puts the attributes and
 * timestamps back on a file. The timestamps travel in the CQzUtil object, not in the FileStatus
 * record, so the same object must read the status, or be handed the times through SetTimes, before
 * SetStatus can restore them. Changes go through the FileStatusOperations interface, while
 * GetStatus asks files::statusOf directly.
 */
#include "quarantine/qz_util.h"

#include <optional>

namespace qz {
namespace {

class PlatformOperations final : public FileStatusOperations
{
public:
    DWORD getAttributes(const std::string& path) override { return files::getAttributes(path); }
    bool setAttributes(const std::string& path, DWORD attributes) override
    {
        return files::setAttributes(path, attributes);
    }
    bool setTimes(const std::string& path, FILETIME creation, FILETIME lastAccess,
                  FILETIME lastWrite) override
    {
        return files::setTimes(path, &creation, &lastAccess, &lastWrite);
    }
};

} // namespace

FileStatusOperations& platformFileStatusOperations()
{
    // Built on first use, so it is ready even for a CQzUtil constructed during static
    // initialisation.
    static PlatformOperations operations;
    return operations;
}

bool CQzUtil::GetStatus(const std::string& path, FileStatus& status)
{
    const std::optional<files::FindData> found = files::statusOf(path);
    if (!found)
        return false;
    // Sizes wrap at 4 GiB: a file of 5 GiB is recorded as 1 GiB.
    status.size = static_cast<std::uint32_t>(found->size);
    // The mask drops 0x80 (FILE_ATTRIBUTE_NORMAL) and everything above it, so a file with only
    // that bit is recorded as 0.
    status.attribute = static_cast<BYTE>(found->attributes & 0x7F);
    status.fullName = path;
    SetTimes(found->creationTime, found->lastAccessTime, found->lastWriteTime);
    return true;
}

void CQzUtil::SetTimes(FILETIME creation, FILETIME lastAccess, FILETIME lastWrite)
{
    m_creationTime = creation;
    m_lastAccessTime = lastAccess;
    m_lastWriteTime = lastWrite;
}

bool CQzUtil::SetStatus(const std::string& path, const FileStatus& status)
{
    const DWORD current = m_operations.getAttributes(path);
    if (current == INVALID_FILE_ATTRIBUTES)
        return false;
    const DWORD wanted = status.attribute;
    const bool differ = current != wanted;
    const bool readOnlyNow = (current & FILE_ATTRIBUTE_READONLY) != 0;

    // A read-only file takes no times: lift its attributes first.
    if (differ && readOnlyNow && !m_operations.setAttributes(path, wanted))
        return false;
    if (lowPart(m_lastWriteTime) != 0 && highPart(m_lastWriteTime) != 0 &&
        !m_operations.setTimes(path, m_creationTime, m_lastAccessTime, m_lastWriteTime))
        return false;
    // A wanted read-only bit goes on last, after the times.
    if (differ && !readOnlyNow && !m_operations.setAttributes(path, wanted))
        return false;
    return true;
}

} // namespace qz
