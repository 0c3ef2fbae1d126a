// The header of a file backup ("L&V(...).QZ.Backup.File", path, times, name, date, size): any
// file with a backup's name is read as one, so the header parser sees whatever is there.
#include "bench/fuzz/fuzz_support.h"
#include "common/backup_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace qz::backup;
    const std::string_view bytes = qz::fuzz::bytesOf(data, size);
    FileBackupHeader header;
    std::size_t length = 0;
    if (parseFileBackupHeader(bytes, header, length) != HeaderError::None)
        return 0;
    QZ_FUZZ_CHECK(length <= bytes.size() && length <= kMaxHeaderLength);
    QZ_FUZZ_CHECK(header.path.size() <= kMaxPathBytes);
    QZ_FUZZ_CHECK(header.description.size() <= kKeptDescriptionBytes);
    // What was read writes back to a header that reads the same.
    const std::string encoded = encodeFileBackupHeader(header);
    FileBackupHeader again;
    std::size_t againLength = 0;
    QZ_FUZZ_CHECK(parseFileBackupHeader(encoded, again, againLength) == HeaderError::None);
    QZ_FUZZ_CHECK(againLength == encoded.size());
    QZ_FUZZ_CHECK(again.path == header.path && again.description == header.description);
    QZ_FUZZ_CHECK(again.creationTime == header.creationTime &&
                  again.lastAccessTime == header.lastAccessTime &&
                  again.lastWriteTime == header.lastWriteTime && again.sizeLow == header.sizeLow);
    // The writer keeps the low seven bits only (the format's mask); the reader takes the byte.
    QZ_FUZZ_CHECK(again.attributes == (header.attributes & 0x7F));
    (void)payloadMatchesSize(bytes.size() - length, header.sizeLow);
    return 0;
}
