/*
 * Wraps one stdio stream whose open mode follows from two flags and the append argument, and which
 * the destructor closes.
 */
#include "quarantine/qz_file_data.h"

#include <unistd.h>

namespace qz {

CQzFileData::~CQzFileData()
{
    Close();
}

bool CQzFileData::Open(const std::string& path, bool append)
{
    Close();
    // The open-existing flag wins over append, and append over exclusive.
    const char* mode = m_openExisting ? "r+be" : append ? "a+be" : m_exclusive ? "w+bxe" : "w+be";
    m_file = std::fopen(path.c_str(), mode);
    if (!m_file)
        return false;
    m_path = path;
    return true;
}

bool CQzFileData::Write(const void* data, std::size_t size, std::int64_t position)
{
    if (!m_file)
        return false;
    if (position >= 0 && fseeko(m_file, static_cast<off_t>(position), SEEK_SET) != 0)
        return false;
    return std::fwrite(data, 1, size, m_file) == size;
}

bool CQzFileData::Flush()
{
    // fflush must come first, as fdatasync sees just what has left the stdio buffer.
    return m_file && std::fflush(m_file) == 0 && fdatasync(fileno(m_file)) == 0;
}

bool CQzFileData::Close()
{
    if (!m_file)
        return true;
    // fclose runs even after a failed flush, so the stream is released either way.
    const bool flushed = std::fflush(m_file) == 0;
    const bool closed = std::fclose(m_file) == 0;
    m_file = nullptr;
    return flushed && closed;
}

} // namespace qz
