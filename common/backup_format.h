#pragma once
// The backup file format shared by the front end and the service: where backups lie, how they
// are named and numbered, the byte layout of a file backup and its writer, and the keys that
// scramble payloads and registry backup texts.
//
// File backup: magic (34 bytes), 0x1A, source path + NUL, creation / last-access / last-write
// FILETIME (8 bytes each), attribute byte, threat name + NUL, backup date as six 16-bit words,
// size (low 32 bits), then every source byte XOR the payload key to the end of the file. All
// integers little-endian; strings are 8-bit text in the ANSI code page.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "platform/files.h"
#include "platform/types.h"

namespace qz::backup {

inline constexpr BYTE kPayloadKey = 0xA5;
// Never zero and never a byte of plain 8-bit text (0xFF occurs neither in UTF-8 nor in CP949):
// readers tell scrambled from plain text by the first byte and cut scrambled text at a zero.
inline constexpr BYTE kTextKey = 0xFF;

inline constexpr std::string_view kFileBackupMagic = "L&V(Lorimar&Vespen).QZ.Backup.File";
inline constexpr BYTE kFileMagicEnd = 0x1A;
inline constexpr std::string_view kRegistryBackupMagic = "BrevanthorixPlus Rest(REG Backup)";
static_assert(kFileBackupMagic.size() == 34);
static_assert(kRegistryBackupMagic.size() == 33);

inline constexpr std::size_t kPathOffset = 35;
inline constexpr std::size_t kMaxPathBytes = 259;
// Readers keep this much of the stored threat name.
inline constexpr std::size_t kKeptDescriptionBytes = 49;
// The longest threat name written or accepted (the service's names are up to 259 characters).
inline constexpr std::size_t kMaxDescriptionBytes = 1024;
inline constexpr std::size_t kFixedFieldsAfterPath = 8 + 8 + 8 + 1;
inline constexpr std::size_t kFixedFieldsAfterDescription = 6 * 2 + 4;
inline constexpr std::size_t kMaxHeaderLength = kPathOffset + kMaxPathBytes + 1 +
                                                kFixedFieldsAfterPath + kMaxDescriptionBytes + 1 +
                                                kFixedFieldsAfterDescription;
// Payloads are streamed in chunks of this size.
inline constexpr std::size_t kChunkSize = 10000;

// Folder and file names.
inline constexpr const char* kRestoreFolderName = "_RESTORE";
inline constexpr const char* kAdwareFolderName = "Adware";
inline constexpr const char* kVirusFolderName = "Virus";
inline constexpr const char* kGabageFolderName = "Gabage";
inline constexpr const char* kBackupNamePattern = "QZ??????.QBF";
inline constexpr int kMaxBackupNumber = 999999;

// The backup root "_RESTORE" in the program folder.
std::string restoreRoot();
// "QZ%06d.QBF".
std::string backupFileName(int number);
// The number of a backup file's name "QZnnnnnn.QBF", or -1 for any other name.
int backupNumberOfName(const char* name);
std::string backupPath(const std::string& folder, int number);

// XOR of every byte with key.
void scramble(BYTE key, char* data, std::size_t size);

struct BackupDate
{
    WORD year = 0;
    WORD month = 0;
    WORD day = 0;
    WORD hour = 0;
    WORD minute = 0;
    WORD second = 0;
};

// The local time now; false when the clock cannot be read.
bool localNow(std::tm& out);
BackupDate backupDateFrom(const std::tm& time);

// The header fields of a file backup.
struct FileBackupHeader
{
    std::string path;
    FILETIME creationTime = 0;
    FILETIME lastAccessTime = 0;
    FILETIME lastWriteTime = 0;
    BYTE attributes = 0;
    std::string description;
    BackupDate date;
    std::uint32_t sizeLow = 0;
};

// The exact header bytes.
std::string encodeFileBackupHeader(const FileBackupHeader& header);

enum class HeaderError {
    None,
    CutShort,           // the file ends inside the header
    PathTooLong,        // no NUL in the first 260 bytes of the path
    DescriptionTooLong, // no NUL within kMaxDescriptionBytes + 1 bytes of the threat name
    ReadFailed,
};

// Parses a header from the first bytes of a file (at most kMaxHeaderLength are looked at). The
// description is cut to kKeptDescriptionBytes (at a character boundary); headerLength is the
// offset of the payload.
[[nodiscard]] HeaderError parseFileBackupHeader(std::string_view bytes, FileBackupHeader& header,
                                                std::size_t& headerLength);
// Reads and parses the header of an open backup file (from offset 0, position unchanged).
[[nodiscard]] HeaderError readFileBackupHeader(int fd, FileBackupHeader& header,
                                               std::size_t& headerLength);
// True when a payload of this length fits the stored low 32 bits of the size: a cut payload is
// told from a whole one, also past 4 GiB.
bool payloadMatchesSize(std::uint64_t payloadLength, std::uint32_t sizeLow);

// A claimed backup number: the file "QZ%06d.QBF" created exclusively and still open. Dropping
// the claim without keep() removes the file again while it is the empty file created here.
class BackupClaim
{
public:
    BackupClaim(BackupClaim&& other) noexcept;
    BackupClaim& operator=(BackupClaim&&) = delete;
    BackupClaim(const BackupClaim&) = delete;
    ~BackupClaim();

    int number() const { return m_number; }
    const std::string& path() const { return m_path; }
    int fd() const { return m_fd.get(); }
    // The backup was written: the file stays.
    void keep();
    // Frees the number now (the empty file is removed).
    void release();

private:
    friend std::optional<BackupClaim> NextBackupNumber(const std::string& folder);
    BackupClaim(int number, std::string path, UniqueFd fd);

    int m_number;
    std::string m_path;
    UniqueFd m_fd;
    bool m_keep = false;
};

// Claims the lowest free backup number of folder, from 0 up: the name and its file are created
// in one exclusive step, so two writers (also in two processes) never share a number. nullopt
// when the folder cannot be written or every number is taken.
std::optional<BackupClaim> NextBackupNumber(const std::string& folder);

// What went wrong while writing a file backup.
enum class BackupError {
    None,
    PathTooLong,  // the source path does not fit the header
    SourceOpen,   // the source cannot be opened, or is not a regular file
    TargetCreate, // the target cannot be created, or is not a regular file
    Clock,        // the local time cannot be read
    SourceStatus, // the source's status cannot be read
    Read,         // reading the source failed
    Write,        // writing, flushing or closing the target failed (a full disk)
};

// Opens a source for backing up: a regular file, never through a symbolic link.
UniqueFd openBackupSource(const std::string& path);
// Creates (or truncates) a target: a regular file, never through a symbolic link, and never
// the file open as sourceFd (a backup must not be written over its own source).
UniqueFd createBackupTarget(const std::string& path, int sourceFd = -1);
// The header of a backup of sourcePath taken at time; nullopt when its status cannot be read.
std::optional<FileBackupHeader> makeFileBackupHeader(const std::string& sourcePath,
                                                     std::string_view threatName,
                                                     const std::tm& time);
// The same from an open source's own status (the service never looks the name up again).
std::optional<FileBackupHeader> makeFileBackupHeader(int sourceFd, const std::string& sourcePath,
                                                     std::string_view threatName,
                                                     const std::tm& time);
// Writes header and payload to targetFd (an empty file) and flushes it to disk. perChunk, when
// set, runs after each chunk read. The size field follows the bytes actually copied, so the
// backup stays whole when the source changed while it was read.
[[nodiscard]] BackupError streamFileBackup(int sourceFd, const FileBackupHeader& header,
                                           int targetFd,
                                           const std::function<void()>& perChunk = {});

// The whole backup of an open source into an open, empty target: the header from the source's
// status and the local time now, then the payload, flushed to disk and closed. On any failure
// the target is removed, so no half backup is ever left that could pass for a whole one.
[[nodiscard]] BackupError writeFileBackup(int sourceFd, const std::string& sourcePath,
                                          UniqueFd target, const std::string& targetPath,
                                          std::string_view threatName,
                                          const std::function<void()>& perChunk = {});

// --- Backups written under a temporary name ---
// While a backup is written it lies in its folder under a temporary name of this prefix; only a
// whole backup is renamed to its own name, so a killed writer never leaves a half backup that
// passes for a whole one, and what it leaves is found and removed by removePartialBackups.
inline constexpr const char* kPartialPrefix = ".qzpart-";

// A new file of a random temporary name in a backup folder, created relative to the folder's
// descriptor with O_EXCL and O_NOFOLLOW (mode 0600) and locked while it is open, so that a
// cleaner tells a live writer's file from a dead one's. Dropped without commit, it is removed.
class PartialBackup
{
public:
    PartialBackup(PartialBackup&& other) noexcept;
    PartialBackup& operator=(PartialBackup&&) = delete;
    PartialBackup(const PartialBackup&) = delete;
    ~PartialBackup();

    // Creates one in folder (a link at the folder's own name is not followed); nullopt with
    // errno set when the folder cannot be opened or written.
    static std::optional<PartialBackup> create(const std::string& folder);

    int fd() const { return m_fd.get(); }
    int folderFd() const { return m_folder.get(); }
    const std::string& folder() const { return m_folderPath; }
    const std::string& temporaryName() const { return m_name; }
    // Flushes the file and renames it to name in the folder, replacing whatever entry is there
    // (a link is replaced, never written through). False, with the file removed, on failure.
    [[nodiscard]] bool commit(const std::string& name);
    // The same onto a claimed number: the claim's empty file is replaced and the claim kept;
    // false (nothing renamed) when the claim's file was replaced by something else meanwhile.
    [[nodiscard]] bool commit(BackupClaim& claim);
    // Removes the temporary file now.
    void discard();

private:
    PartialBackup(UniqueFd folder, std::string folderPath, UniqueFd fd, std::string name);

    UniqueFd m_folder;
    std::string m_folderPath;
    UniqueFd m_fd;
    std::string m_name;
};

// Removes the temporary files of PartialBackup that killed writers left in folder (a live
// writer's lock keeps its own). Only files of the running user are touched. How many went.
int removePartialBackups(const std::string& folder);

// Reads at most limit bytes from the start of a regular file; false when it cannot be opened or
// read. size (optional) gets the whole file's length.
bool readFilePrefix(const std::string& path, std::size_t limit, std::string& bytes,
                    std::uint64_t* size = nullptr);
// Reads a whole buffer, retrying after interruptions (platform files::writeAll writes one).
bool readFully(int fd, char* data, std::size_t size, std::size_t& got);

} // namespace qz::backup
