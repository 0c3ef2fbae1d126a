/*
 * Turns a source file into a backup of header plus XORed payload, reads such headers back, and
 * manages the names under which backups appear in a folder. A writer builds the header fields from
 * the source's status, encodes them, streams the content behind them and flushes the target before
 * reporting success. Numbers are reserved by creating the file exclusively, and a temporary file
 * can later be renamed over such a reservation. Callers flush first, then rename, and delete the
 * source last. Identity checks compare device and inode of open descriptors, because a name can be
 * pointed at another file between two calls.
 */
#include "common/backup_format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace qz::backup {
namespace {

// Emits the lowest byte first, so 0x1234 in 2 bytes becomes 34 12. Bits above the requested width
// are dropped, and bytes must not exceed 8, since a shift by 64 is undefined.
void putLittleEndian(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Does no bounds check of its own: the caller must already know that offset + count bytes exist.
// The cast through unsigned char keeps a byte such as 0x80 from being sign-extended and setting
// all the higher bits.
std::uint64_t getLittleEndian(std::string_view bytes, std::size_t offset, int count)
{
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[offset + i]))
                 << (8 * i);
    return value;
}

// Numbers already present, so that a claim need not try every one of them.
std::set<int> presentNumbers(const std::string& folder)
{
    std::set<int> numbers;
    // A folder that cannot be listed gives an empty set. That costs a claimer extra attempts but
    // no correctness, because the exclusive create decides who owns a number.
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (const int n = backupNumberOfName(entry->d_name); n >= 0)
                numbers.insert(n);
        }
        closedir(dir);
    }
    return numbers;
}

// Opens without blocking on a FIFO or device, then insists on a regular file.
UniqueFd openRegular(const std::string& path, int flags, mode_t mode)
{
    // O_NOFOLLOW refuses a link in the last path component, and mode matters only when flags
    // contain O_CREAT.
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode));
    if (!fd)
        return {};
    struct stat st
    {};
    // The type is taken from the descriptor rather than the path, so the file checked is the file
    // that will be read or written.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    // O_NONBLOCK was needed only for the open itself; it is cleared so that later reads and writes
    // run in ordinary blocking mode.
    const int current = fcntl(fd.get(), F_GETFL);
    if (current < 0 || fcntl(fd.get(), F_SETFL, current & ~O_NONBLOCK) != 0)
        return {};
    return fd;
}

} // namespace

// The number of a name "QZnnnnnn.QBF", or -1.
int backupNumberOfName(const char* name)
{
    // The length test comes first because it makes the fixed offsets valid: 2 letters, 6 digits
    // and 4 characters of extension add up to 12.
    if (std::strlen(name) != 12 || std::strncmp(name, "QZ", 2) != 0 ||
        std::strcmp(name + 8, ".QBF") != 0)
        return -1;
    int number = 0;
    for (int i = 2; i < 8; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return -1;
        // "QZ000042.QBF" gives 42. Six digits reach at most 999999, which equals kMaxBackupNumber
        // and cannot overflow an int.
        number = number * 10 + (name[i] - '0');
    }
    return number;
}

std::string restoreRoot()
{
    return paths::join(paths::programFolder(), kRestoreFolderName);
}

std::string backupFileName(int number)
{
    // Number 42 gives "QZ000042.QBF". A number above kMaxBackupNumber would print seven digits,
    // and backupNumberOfName would reject that name by its length.
    return text::format("QZ%06d.QBF", number);
}

std::string backupPath(const std::string& folder, int number)
{
    return paths::join(folder, backupFileName(number));
}

// Applying the same key twice restores the data, so one routine serves both directions: with key
// 0xA5, 0x41 becomes 0xE4 and then 0x41 again.
void scramble(BYTE key, char* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(static_cast<BYTE>(data[i]) ^ key);
}

bool localNow(std::tm& out)
{
    const std::time_t now = std::time(nullptr);
    return now != static_cast<std::time_t>(-1) && localtime_r(&now, &out) != nullptr;
}

BackupDate backupDateFrom(const std::tm& time)
{
    BackupDate date;
    // std::tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 is stored as
    // 2024 and 1.
    date.year = static_cast<WORD>(time.tm_year + 1900);
    date.month = static_cast<WORD>(time.tm_mon + 1);
    date.day = static_cast<WORD>(time.tm_mday);
    date.hour = static_cast<WORD>(time.tm_hour);
    date.minute = static_cast<WORD>(time.tm_min);
    date.second = static_cast<WORD>(time.tm_sec);
    return date;
}

std::string encodeFileBackupHeader(const FileBackupHeader& header)
{
    std::string out;
    // The fixed fields and the two terminators after the path offset take 43 bytes, so 48 covers
    // them without a reallocation.
    out.reserve(kPathOffset + header.path.size() + header.description.size() + 48);
    out.append(kFileBackupMagic);
    out.push_back(static_cast<char>(kFileMagicEnd));
    out.append(header.path);
    out.push_back('\0');
    putLittleEndian(out, header.creationTime, 8);
    putLittleEndian(out, header.lastAccessTime, 8);
    putLittleEndian(out, header.lastWriteTime, 8);
    out.push_back(static_cast<char>(header.attributes & 0x7F));
    out.append(header.description);
    out.push_back('\0');
    for (const WORD word : {header.date.year, header.date.month, header.date.day, header.date.hour,
                            header.date.minute, header.date.second})
        putLittleEndian(out, word, 2);
    // The size must remain the last field: streamFileBackup patches it at the end of the header
    // minus 4 bytes.
    putLittleEndian(out, header.sizeLow, 4);
    return out;
}

// Walks the fields in file order and checks the remaining length before each read. The output
// arguments are assigned only after the last check, so on any error both keep their former values.
HeaderError parseFileBackupHeader(std::string_view bytes, FileBackupHeader& header,
                                  std::size_t& headerLength)
{
    bytes = bytes.substr(0, std::min(bytes.size(), kMaxHeaderLength));
    if (bytes.size() < kPathOffset)
        return HeaderError::CutShort;

    // A NUL-terminated text of at most maxLength bytes starting at offset.
    auto terminated = [&](std::size_t offset, std::size_t maxLength, HeaderError tooLong,
                          std::string_view& out) {
        // substr throws when offset lies beyond the end, so each call is preceded by a length
        // check that covers its offset.
        const std::string_view rest = bytes.substr(offset);
        // The window is one byte wider than the text so that it can hold the terminator: a path of
        // 259 bytes has its NUL at index 259 and is still accepted.
        const std::size_t nul = rest.substr(0, maxLength + 1).find('\0');
        if (nul == std::string_view::npos)
            return rest.size() <= maxLength ? HeaderError::CutShort : tooLong;
        out = rest.substr(0, nul);
        return HeaderError::None;
    };

    std::string_view path;
    if (const HeaderError e =
            terminated(kPathOffset, kMaxPathBytes, HeaderError::PathTooLong, path);
        e != HeaderError::None)
        return e;
    // For the path "/a" this is 35 + 2 + 1 = 38. The three times then start at 38, 46 and 54, the
    // attribute byte is at 62, and the threat name begins at 63.
    std::size_t pos = kPathOffset + path.size() + 1;
    if (bytes.size() < pos + kFixedFieldsAfterPath)
        return HeaderError::CutShort;
    const FILETIME creation = getLittleEndian(bytes, pos, 8);
    const FILETIME lastAccess = getLittleEndian(bytes, pos + 8, 8);
    const FILETIME lastWrite = getLittleEndian(bytes, pos + 16, 8);
    const BYTE attributes = static_cast<BYTE>(bytes[pos + 24]);
    pos += kFixedFieldsAfterPath;

    std::string_view description;
    if (const HeaderError e =
            terminated(pos, kMaxDescriptionBytes, HeaderError::DescriptionTooLong, description);
        e != HeaderError::None)
        return e;
    // Advances by the stored length, not by the shortened copy kept in the header; otherwise the
    // date of a backup with a long threat name would be read from the middle of that name.
    pos += description.size() + 1;
    if (bytes.size() < pos + kFixedFieldsAfterDescription)
        return HeaderError::CutShort;

    header.path = std::string(path);
    header.creationTime = creation;
    header.lastAccessTime = lastAccess;
    header.lastWriteTime = lastWrite;
    header.attributes = attributes;
    header.description = std::string(text::cutAtBoundary(description, kKeptDescriptionBytes));
    WORD* words[] = {&header.date.year, &header.date.month,  &header.date.day,
                     &header.date.hour, &header.date.minute, &header.date.second};
    for (WORD* word : words) {
        *word = static_cast<WORD>(getLittleEndian(bytes, pos, 2));
        pos += 2;
    }
    header.sizeLow = static_cast<std::uint32_t>(getLittleEndian(bytes, pos, 4));
    // pos has already moved past the six date words. With the path "/a" and the threat name "x",
    // the date starts at 65, the size at 77 and the payload at 81.
    headerLength = pos + 4;
    return HeaderError::None;
}

HeaderError readFileBackupHeader(int fd, FileBackupHeader& header, std::size_t& headerLength)
{
    std::string buffer(kMaxHeaderLength, '\0');
    std::size_t got = 0;
    while (got < buffer.size()) {
        // pread takes an explicit offset, so the descriptor's position is left alone and a short
        // read simply continues where it stopped.
        const ssize_t n =
            pread(fd, buffer.data() + got, buffer.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return HeaderError::ReadFailed;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // The buffer was filled with zeros, which the parser could take for terminators and empty
    // fields; trimming it to the bytes read lets a short file be reported as CutShort.
    buffer.resize(got);
    return parseFileBackupHeader(buffer, header, headerLength);
}

bool payloadMatchesSize(std::uint64_t payloadLength, std::uint32_t sizeLow)
{
    // Truncates the length the same way the writer did: a payload of 5 GiB matches a stored size
    // of 1073741824, which is 1 GiB.
    return static_cast<std::uint32_t>(payloadLength) == sizeLow;
}

BackupClaim::BackupClaim(int number, std::string path, UniqueFd fd)
    : m_number(number), m_path(std::move(path)), m_fd(std::move(fd))
{}

BackupClaim::BackupClaim(BackupClaim&& other) noexcept
    : m_number(other.m_number), m_path(std::move(other.m_path)), m_fd(std::move(other.m_fd)),
      m_keep(other.m_keep)
{
    // Marks the moved-from claim as settled, so that its destructor does not remove the file that
    // the new object now owns.
    other.m_keep = true;
}

BackupClaim::~BackupClaim()
{
    release();
}

// Also closes the descriptor, so a value obtained earlier from fd() must not be used after this
// call.
void BackupClaim::keep()
{
    m_keep = true;
    m_fd.reset();
}

void BackupClaim::release()
{
    // Makes a second call, or the destructor after keep(), do nothing.
    if (m_keep || !m_fd)
        return;
    // Only the empty file created by this claim is removed, never a backup written through
    // the path meanwhile or a file that replaced it.
    struct stat mine
    {};
    struct stat named
    {};
    // The descriptor stays open until after the unlink: while it is open the inode number cannot
    // be reused, so equal device and inode really mean the same file.
    if (fstat(m_fd.get(), &mine) == 0 && mine.st_size == 0 && lstat(m_path.c_str(), &named) == 0 &&
        named.st_ino == mine.st_ino && named.st_dev == mine.st_dev && named.st_size == 0)
        ::unlink(m_path.c_str());
    m_fd.reset();
    m_keep = true;
}

std::optional<BackupClaim> NextBackupNumber(const std::string& folder)
{
    const std::set<int> present = presentNumbers(folder);
    // With 0, 1 and 3 present, 2 is tried first. If another process takes 2 after the listing, the
    // create fails with EEXIST, 3 is skipped and 4 is tried.
    for (int number = 0; number <= kMaxBackupNumber; ++number) {
        if (present.count(number))
            continue;
        std::string path = backupPath(folder, number);
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640));
        if (fd)
            return BackupClaim(number, std::move(path), std::move(fd));
        // Other errors, such as a missing folder or denied access, would most likely repeat for
        // the following numbers, so the search stops here instead of trying up to a million names.
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

UniqueFd openBackupSource(const std::string& path)
{
    return openRegular(path, O_RDONLY, 0);
}

UniqueFd createBackupTarget(const std::string& path, int sourceFd)
{
    // O_TRUNC is left out deliberately here: truncating at open would already have emptied the
    // source if both names led to the same file. The content goes only after the comparison below.
    UniqueFd fd = openRegular(path, O_RDWR | O_CREAT, 0640);
    if (!fd)
        return {};
    struct stat target
    {};
    struct stat source
    {};
    if (fstat(fd.get(), &target) != 0)
        return {};
    // Device and inode also catch a hard link to the source, which a comparison of paths would
    // miss. A negative sourceFd skips the test.
    if (sourceFd >= 0 && fstat(sourceFd, &source) == 0 && source.st_dev == target.st_dev &&
        source.st_ino == target.st_ino)
        return {};
    if (ftruncate(fd.get(), 0) != 0)
        return {};
    return fd;
}

std::optional<FileBackupHeader> makeFileBackupHeader(const std::string& sourcePath,
                                                     std::string_view threatName,
                                                     const std::tm& time)
{
    const std::optional<files::FindData> status = files::statusOf(sourcePath);
    if (!status)
        return std::nullopt;
    FileBackupHeader header;
    header.path = sourcePath;
    header.creationTime = status->creationTime;
    header.lastAccessTime = status->lastAccessTime;
    header.lastWriteTime = status->lastWriteTime;
    header.attributes = static_cast<BYTE>(status->attributes & 0x7F);
    // Cut to the limit that parseFileBackupHeader accepts, so a longer name cannot make the backup
    // unreadable.
    header.description = std::string(text::cutAtBoundary(threatName, kMaxDescriptionBytes));
    header.date = backupDateFrom(time);
    header.sizeLow = static_cast<std::uint32_t>(status->size);
    return header;
}

std::optional<FileBackupHeader> makeFileBackupHeader(int sourceFd, const std::string& sourcePath,
                                                     std::string_view threatName,
                                                     const std::tm& time)
{
    struct statx sx = {};
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself. Not every file system
    // records a birth time, so stx_mask must be consulted before stx_btime is used.
    if (::statx(sourceFd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0 ||
        !S_ISREG(sx.stx_mode))
        return std::nullopt;
    FileBackupHeader header;
    header.path = sourcePath;
    header.lastAccessTime = files::fileTimeFromUnix(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
    header.lastWriteTime = files::fileTimeFromUnix(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    // The creation time a restore stored, else the birth time, else the last write (as the
    // platform's status of a name gives them).
    unsigned char created[8] = {};
    // Only a value of exactly 8 bytes counts; a missing attribute or one of another size falls
    // through to the next source of the time.
    if (::fgetxattr(sourceFd, "user.qz.ctime", created, sizeof created) == sizeof created) {
        // The stored value is little-endian, so the loop starts at the highest byte: 01 02
        // followed by zeros gives 0x0201.
        for (int i = 7; i >= 0; --i)
            header.creationTime = (header.creationTime << 8) | created[i];
    } else if (sx.stx_mask & STATX_BTIME) {
        header.creationTime = files::fileTimeFromUnix(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    } else {
        header.creationTime = header.lastWriteTime;
    }
    // The read-only flag comes from the owner's write permission alone; the mask below keeps a
    // stored byte from setting it or the directory flag. A file with no stored byte counts as
    // archive.
    DWORD attributes = (sx.stx_mode & S_IWUSR) ? 0 : FILE_ATTRIBUTE_READONLY;
    unsigned char stored = 0;
    if (::fgetxattr(sourceFd, "user.qz.attrib", &stored, 1) == 1)
        attributes |= stored & (0x7F & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
    else
        attributes |= FILE_ATTRIBUTE_ARCHIVE;
    header.attributes =
        static_cast<BYTE>((attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes) & 0x7F);
    header.description = std::string(text::cutAtBoundary(threatName, kMaxDescriptionBytes));
    header.date = backupDateFrom(time);
    header.sizeLow = static_cast<std::uint32_t>(sx.stx_size);
    return header;
}

bool readFilePrefix(const std::string& path, std::size_t limit, std::string& bytes,
                    std::uint64_t* size)
{
    UniqueFd fd = openRegular(path, O_RDONLY, 0);
    struct stat st
    {};
    if (!fd || fstat(fd.get(), &st) != 0)
        return false;
    // Reports the length found at open, even if the read below then fails.
    if (size)
        *size = static_cast<std::uint64_t>(st.st_size);
    // Takes the smaller of limit and file length, so a generous limit does not allocate memory for
    // a small file. The later resize covers a file that shrank in between.
    bytes.assign(std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(st.st_size)), '\0');
    std::size_t got = 0;
    if (!readFully(fd.get(), bytes.data(), bytes.size(), got))
        return false;
    bytes.resize(got);
    return true;
}

// Returns true at the end of the file too, so callers must compare got with size to notice a short
// result. On a read error got still counts the bytes delivered before it.
bool readFully(int fd, char* data, std::size_t size, std::size_t& got)
{
    got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Copies from the current position of sourceFd, so the caller must have it at the start of the
// file. The target must be empty with its position at 0, because the size is patched at an offset
// counted from the beginning.
BackupError streamFileBackup(int sourceFd, const FileBackupHeader& header, int targetFd,
                             const std::function<void()>& perChunk)
{
    // The encoder does not check the length; a longer path would produce a header that the parser
    // rejects.
    if (header.path.size() > kMaxPathBytes)
        return BackupError::PathTooLong;
    const std::string head = encodeFileBackupHeader(header);
    if (!files::writeAll(targetFd, head.data(), head.size()))
        return BackupError::Write;

    std::vector<char> chunk(kChunkSize);
    std::uint64_t copied = 0;
    for (;;) {
        std::size_t got = 0;
        if (!readFully(sourceFd, chunk.data(), chunk.size(), got))
            return BackupError::Read;
        if (got == 0)
            break;
        // Runs before the chunk is written, and not for the final empty read, so an empty source
        // never triggers it.
        if (perChunk)
            perChunk();
        scramble(kPayloadKey, chunk.data(), got);
        if (!files::writeAll(targetFd, chunk.data(), got))
            return BackupError::Write;
        copied += got;
    }
    // If the header says 100 bytes but the source grew and 120 were copied, the last 4 header
    // bytes are rewritten to 120. Without this, payloadMatchesSize would report a whole backup as
    // cut.
    if (static_cast<std::uint32_t>(copied) != header.sizeLow) {
        std::string size;
        putLittleEndian(size, static_cast<std::uint32_t>(copied), 4);
        if (pwrite(targetFd, size.data(), size.size(), static_cast<off_t>(head.size() - 4)) != 4)
            return BackupError::Write;
    }
    // The caller deletes the source next: the backup must be on disk first.
    if (fdatasync(targetFd) != 0)
        return BackupError::Write;
    return BackupError::None;
}

// Takes ownership of target, so the descriptor is closed on every path. The checks run in sequence
// and the first failure decides the error returned.
BackupError writeFileBackup(int sourceFd, const std::string& sourcePath, UniqueFd target,
                            const std::string& targetPath, std::string_view threatName,
                            const std::function<void()>& perChunk)
{
    BackupError error = BackupError::None;
    std::tm now{};
    std::optional<FileBackupHeader> header;
    if (sourcePath.size() > kMaxPathBytes)
        error = BackupError::PathTooLong;
    else if (!localNow(now))
        error = BackupError::Clock;
    else if (!(header = makeFileBackupHeader(sourcePath, threatName, now)))
        error = BackupError::SourceStatus;
    else
        error = streamFileBackup(sourceFd, *header, target.get(), perChunk);
    // The close is the left operand so that it happens even after an earlier error, and that
    // earlier error is not overwritten. A failed close counts as a write error because delayed
    // write errors can surface there.
    if (!target.reset() && error == BackupError::None)
        error = BackupError::Write;
    if (error != BackupError::None)
        ::unlink(targetPath.c_str());
    return error;
}

PartialBackup::PartialBackup(UniqueFd folder, std::string folderPath, UniqueFd fd, std::string name)
    : m_folder(std::move(folder)), m_folderPath(std::move(folderPath)), m_fd(std::move(fd)),
      m_name(std::move(name))
{}

PartialBackup::PartialBackup(PartialBackup&& other) noexcept
    : m_folder(std::move(other.m_folder)), m_folderPath(std::move(other.m_folderPath)),
      m_fd(std::move(other.m_fd)), m_name(std::move(other.m_name))
{
    // A moved-from string has an unspecified value, so it is cleared explicitly; a leftover name
    // would otherwise describe a file this object no longer owns.
    other.m_name.clear();
}

PartialBackup::~PartialBackup()
{
    discard();
}

std::optional<PartialBackup> PartialBackup::create(const std::string& folder)
{
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir)
        return std::nullopt;
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char random[8] = {};
        // A short result counts as failure, so a name is never built from partly unfilled bytes.
        // Eight bytes give 16 hexadecimal digits after the prefix.
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return std::nullopt;
        std::string name = kPartialPrefix;
        for (const unsigned char byte : random)
            name += text::format("%02x", byte);
        UniqueFd fd(::openat(dir.get(), name.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) {
            (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
            return PartialBackup(std::move(dir), folder, std::move(fd), std::move(name));
        }
        // Only a name collision is worth another random name; other errors go back to the caller
        // through errno.
        if (errno != EEXIST)
            return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

void PartialBackup::discard()
{
    // An empty name means there is nothing to remove, which makes repeated calls harmless and
    // protects a committed file. The unlink comes before the descriptor is closed, so the lock is
    // still held while the name disappears.
    if (!m_name.empty() && m_folder)
        ::unlinkat(m_folder.get(), m_name.c_str(), 0);
    m_name.clear();
    m_fd.reset();
}

bool PartialBackup::commit(const std::string& name)
{
    // The data is flushed before the rename, so that after a crash the final name does not lead to
    // content that never reached the disk. Both names are relative to the same folder descriptor,
    // so the rename stays in that folder even if its path now leads elsewhere.
    if (m_name.empty() || !m_fd || fdatasync(m_fd.get()) != 0 ||
        ::renameat(m_folder.get(), m_name.c_str(), m_folder.get(), name.c_str()) != 0) {
        discard();
        return false;
    }
    // The temporary name no longer exists; clearing it keeps the destructor from trying to unlink
    // it.
    m_name.clear();
    // The rename must be on disk before the caller deletes what was backed up.
    const bool synced = fsync(m_folder.get()) == 0;
    m_fd.reset();
    return synced;
}

bool PartialBackup::commit(BackupClaim& claim)
{
    const std::string name(paths::fileName(claim.path()));
    struct stat mine
    {};
    struct stat named
    {};
    // The claim's name is looked up in this object's own folder, so a claim made in a different
    // folder fails here as well as one whose file was replaced.
    if (fstat(claim.fd(), &mine) != 0 ||
        fstatat(m_folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        mine.st_dev != named.st_dev || mine.st_ino != named.st_ino) {
        discard();
        return false;
    }
    if (!commit(name))
        return false;
    // Comes after the rename succeeded: before that, the claim must remain able to remove its
    // empty file and free the number.
    claim.keep();
    return true;
}

int removePartialBackups(const std::string& folder)
{
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir)
        return 0;
    std::vector<std::string> candidates;
    // closedir closes the descriptor it was given, so the listing works on a duplicate and dir
    // stays usable for the calls below. Names are collected first so that nothing is deleted while
    // the folder is being read.
    if (DIR* listing = fdopendir(::dup(dir.get()))) {
        while (const dirent* entry = readdir(listing)) {
            const std::string_view name(entry->d_name);
            if (name.rfind(kPartialPrefix, 0) == 0)
                candidates.emplace_back(name);
        }
        closedir(listing);
    }
    int removed = 0;
    for (const std::string& name : candidates) {
        UniqueFd fd(
            ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st
        {};
        // Leaves alone links, special files and files of other users, even when the process runs
        // as root and could delete them.
        if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
            continue;
        // A live writer holds its lock; the kernel dropped a dead one's.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        struct stat named
        {};
        // Between the open and the lock the writer may have renamed its file or something else may
        // have taken the name, so the name must still lead to the locked file before it is
        // removed.
        if (fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == st.st_dev && named.st_ino == st.st_ino &&
            ::unlinkat(dir.get(), name.c_str(), 0) == 0)
            ++removed;
    }
    return removed;
}

} // namespace qz::backup
