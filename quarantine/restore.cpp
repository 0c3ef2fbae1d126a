#include "quarantine/restore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/backup_format.h"
#include "common/message_box.h"
#include "common/user_data.h"
#include "platform/debug.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "quarantine/qz_util.h"
#include "quarantine/texts.h"

namespace qz {
namespace {

void tell(const char* textTemplate, const std::string& path, unsigned icon)
{
    msgbox::show(quarantine_text::withAnsi(textTemplate, path),
                 text::fromUtf8(quarantine_text::kAppCaption), msgbox::MB_OK | icon);
}

mode_t processUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 022;
}

// Copies the payload, unscrambled, from in (at its position) to out.
bool copyPayload(int in, int out)
{
    std::vector<char> chunk(backup::kChunkSize);
    for (;;) {
        std::size_t got = 0;
        if (!backup::readFully(in, chunk.data(), chunk.size(), got))
            return false;
        if (got == 0)
            return true;
        backup::scramble(backup::kPayloadKey, chunk.data(), got);
        if (!files::writeAll(out, chunk.data(), got))
            return false;
    }
}

constexpr const char* kRestoreTemporaryPrefix = ".qzrestore-";
constexpr const char* kJournalFolderName = ".restoring";
// A journal entry is three short lines; anything far longer is no entry of ours.
constexpr std::size_t kMaxJournalBytes = 8192;

std::function<void()> g_beforeRename;

std::string randomSuffix()
{
    unsigned char random[8] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        return {};
    std::string out;
    for (const unsigned char byte : random)
        out += text::format("%02x", byte);
    return out;
}

// Opens a folder to restore into. As root no link anywhere in the path is followed: a user
// could have put one there to send the file elsewhere. A normal user has only the user's own
// rights, and follows links as any program of the user would.
UniqueFd openTargetFolder(const std::string& folder)
{
    if (::geteuid() != 0)
        return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return UniqueFd(
        static_cast<int>(syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how)));
}

// Root trusts only a backup root wrote: the file is root's and its folder root's, writable by
// no one else (so no one else could have put it there or swapped it).
bool writtenByRoot(int folderFd, const struct stat& backup)
{
    struct stat folder
    {};
    return backup.st_uid == 0 && fstat(folderFd, &folder) == 0 && folder.st_uid == 0 &&
           (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The record of one restore in progress: where its temporary file lies, so that a restore
// killed midway has its file removed at the next start. The entry is locked while its restore
// runs; the kernel drops the lock of a killed one.
class RestoreJournal
{
public:
    RestoreJournal() = default;
    RestoreJournal(const RestoreJournal&) = delete;
    RestoreJournal& operator=(const RestoreJournal&) = delete;
    ~RestoreJournal() { end(); }

    bool begin(int targetFolderFd, const std::string& targetFolder, const std::string& name)
    {
        const std::string journal = journalFolder();
        if (!userdata::ensurePrivateFolder(journal))
            return false;
        m_path = paths::join(journal, "XXXXXX");
        m_fd.reset(::mkostemp(m_path.data(), O_CLOEXEC));
        struct stat folder
        {};
        if (!m_fd || ::flock(m_fd.get(), LOCK_EX | LOCK_NB) != 0 ||
            fstat(targetFolderFd, &folder) != 0) {
            end();
            return false;
        }
        const std::string entry =
            text::format("%llu %llu\n", static_cast<unsigned long long>(folder.st_dev),
                         static_cast<unsigned long long>(folder.st_ino)) +
            targetFolder + "\n" + name + "\n";
        // Not synced: it is there for a killed restore, whose writes the kernel keeps.
        if (!files::writeAll(m_fd.get(), entry.data(), entry.size())) {
            end();
            return false;
        }
        return true;
    }

    void end()
    {
        if (m_fd)
            ::unlink(m_path.c_str());
        m_fd.reset();
    }

    static std::string journalFolder()
    {
        return paths::join(userdata::restoreRoot(), kJournalFolderName);
    }

private:
    std::string m_path;
    UniqueFd m_fd;
};

// Removes the temporary file one dead journal entry names; true when the entry is done with.
bool cleanJournalEntry(int entryFd)
{
    std::string bytes(kMaxJournalBytes, '\0');
    std::size_t got = 0;
    if (!backup::readFully(entryFd, bytes.data(), bytes.size(), got))
        return false;
    bytes.resize(got);
    unsigned long long device = 0;
    unsigned long long inode = 0;
    const std::size_t first = bytes.find('\n');
    const std::size_t second = first == std::string::npos ? first : bytes.find('\n', first + 1);
    const std::size_t third = second == std::string::npos ? second : bytes.find('\n', second + 1);
    if (third == std::string::npos || std::sscanf(bytes.c_str(), "%llu %llu", &device, &inode) != 2)
        return true; // cut short: its restore had not yet made a file
    const std::string folder = bytes.substr(first + 1, second - first - 1);
    const std::string name = bytes.substr(second + 1, third - second - 1);
    if (name.rfind(kRestoreTemporaryPrefix, 0) != 0 || name.find('/') != std::string::npos)
        return true;
    // Only the very folder the restore wrote into, and only a file of ours.
    const UniqueFd dir = openTargetFolder(folder);
    struct stat st
    {};
    if (!dir || fstat(dir.get(), &st) != 0 || st.st_dev != device || st.st_ino != inode)
        return true;
    if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid())
        ::unlinkat(dir.get(), name.c_str(), 0);
    return true;
}

void tellRefusal(const char* textTemplate, const std::string& path)
{
    tell(textTemplate, path, msgbox::MB_ICONWARNING);
}

} // namespace

void setRestoreStepHookForTests(std::function<void()> beforeRename)
{
    g_beforeRename = std::move(beforeRename);
}

bool MayRestoreBackup(const std::string& path)
{
    if (::geteuid() != 0)
        return true;
    const std::string folder = path.find('/') == std::string::npos
                                   ? std::string(".")
                                   : std::string(paths::parentFolder(path));
    const UniqueFd dir(
        ::open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return false;
    const UniqueFd fd(::openat(dir.get(), std::string(paths::fileName(path)).c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st
    {};
    return fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && writtenByRoot(dir.get(), st);
}

int CleanRestoreLeftovers()
{
    int removed = 0;
    const std::string journal = RestoreJournal::journalFolder();
    for (const files::FindData& found : files::findFiles(journal, "*")) {
        const std::string entry = paths::join(journal, found.name);
        UniqueFd fd(::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st
        {};
        if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        // A restore running now holds its entry.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        if (cleanJournalEntry(fd.get()) && ::unlink(entry.c_str()) == 0)
            ++removed;
    }
    // A backup writer killed midway leaves its temporary file in a category folder.
    const std::string root = userdata::restoreRoot();
    for (const char* category :
         {backup::kAdwareFolderName, backup::kVirusFolderName, backup::kGabageFolderName})
        removed += backup::removePartialBackups(paths::join(root, category));
    return removed;
}

RestoreResult RestoreFileBackup(const std::string& backupPath, const std::string& alternativeTarget,
                                bool useAlternative)
{
    using namespace quarantine_text;
    // The backup is opened relative to its folder and never through a link: a link planted in
    // a backup folder is neither read nor written through.
    const std::string backupFolderPath = backupPath.find('/') == std::string::npos
                                             ? std::string(".")
                                             : std::string(paths::parentFolder(backupPath));
    const std::string backupName(paths::fileName(backupPath));
    UniqueFd backupFolder(::open(backupFolderPath.empty() ? "/" : backupFolderPath.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd in;
    if (backupFolder)
        in.reset(::openat(backupFolder.get(), backupName.c_str(),
                          O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    struct stat backupStatus
    {};
    if (!in || fstat(in.get(), &backupStatus) != 0 || !S_ISREG(backupStatus.st_mode))
        return RestoreResult::Unreadable;
    if (::geteuid() == 0 && !writtenByRoot(backupFolder.get(), backupStatus)) {
        tellRefusal(kRestoreNotRootsBackup, backupPath);
        return RestoreResult::Kept;
    }

    backup::FileBackupHeader header;
    std::size_t headerLength = 0;
    const backup::HeaderError error = backup::readFileBackupHeader(in.get(), header, headerLength);
    const std::string target = useAlternative ? alternativeTarget : header.path;
    // A backup that is cut short or no backup at all changes nothing.
    if (error != backup::HeaderError::None || target.empty() ||
        !backup::payloadMatchesSize(static_cast<std::uint64_t>(backupStatus.st_size) - headerLength,
                                    header.sizeLow)) {
        tell(kRestoreFailed, target.empty() ? backupPath : target, msgbox::MB_ICONINFORMATION);
        return RestoreResult::Kept;
    }

    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : target.substr(0, slash);
    const std::string targetName = slash == std::string::npos ? target : target.substr(slash + 1);
    const UniqueFd targetFolder = openTargetFolder(folder);
    if (!targetFolder || targetName.empty()) {
        if (::geteuid() == 0 && errno == ELOOP)
            tellRefusal(kRestoreTargetUnsafe, target);
        else
            tell(kRestoreFailed, target, msgbox::MB_ICONINFORMATION);
        return RestoreResult::Kept;
    }
    struct stat existing
    {};
    const bool targetExists =
        fstatat(targetFolder.get(), targetName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (targetExists && S_ISDIR(existing.st_mode)) {
        tell(kRestoreFailed, target, msgbox::MB_ICONINFORMATION);
        return RestoreResult::Kept;
    }

    // Written under a temporary name, recorded first, so that a restore killed midway has its
    // file removed at the next start; renamed onto the target only when whole.
    const std::string suffix = randomSuffix();
    if (suffix.empty()) {
        tell(kRestoreFailed, target, msgbox::MB_ICONINFORMATION);
        return RestoreResult::Kept;
    }
    const std::string temporary = kRestoreTemporaryPrefix + suffix;
    RestoreJournal journal;
    if (!journal.begin(targetFolder.get(), folder, temporary))
        debug::output("Restore: no restore journal; a killed restore would leave " + temporary);
    UniqueFd out(::openat(targetFolder.get(), temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
        tell(kRestoreFailed, target, msgbox::MB_ICONINFORMATION);
        return RestoreResult::Kept;
    }
    auto removeTemporary = [&] { ::unlinkat(targetFolder.get(), temporary.c_str(), 0); };
    // The permissions of the file replaced stay; the stored attributes decide read-only, which
    // goes on last, so the file is writable until then.
    const mode_t mode = targetExists && S_ISREG(existing.st_mode)
                            ? (existing.st_mode & 07777) | S_IWUSR
                            : 0666 & ~processUmask();
    const bool written = lseek(in.get(), static_cast<off_t>(headerLength), SEEK_SET) >= 0 &&
                         copyPayload(in.get(), out.get()) && fchmod(out.get(), mode) == 0 &&
                         fdatasync(out.get()) == 0;
    if (!out.reset() || !written) {
        removeTemporary();
        tell(kRestoreFailed, target, msgbox::MB_ICONINFORMATION);
        return RestoreResult::Kept;
    }

    FileStatus status;
    status.attribute = header.attributes;
    status.size = header.sizeLow;
    status.fullName = target;
    CQzUtil util;
    util.SetTimes(header.creationTime, header.lastAccessTime, header.lastWriteTime);
    // Through the folder already open: the name is looked up there, never through a link.
    const std::string temporaryPath =
        text::format("/proc/self/fd/%d/", targetFolder.get()) + temporary;
    if (!util.SetStatus(temporaryPath, status)) {
        removeTemporary();
        tell(kStatusApplyFailed, target, msgbox::MB_ICONERROR);
        return RestoreResult::Aborted;
    }
    if (g_beforeRename)
        g_beforeRename();
    if (::renameat(targetFolder.get(), temporary.c_str(), targetFolder.get(), targetName.c_str()) !=
        0) {
        removeTemporary();
        tell(kRestoreFailed, target, msgbox::MB_ICONINFORMATION);
        return RestoreResult::Kept;
    }
    fsync(targetFolder.get());
    journal.end();

    // The backup goes only while its name is still the file restored from.
    struct stat named
    {};
    const bool same =
        fstatat(backupFolder.get(), backupName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == backupStatus.st_dev && named.st_ino == backupStatus.st_ino;
    in.reset();
    if (!same || ::unlinkat(backupFolder.get(), backupName.c_str(), 0) != 0) {
        tell(kBackupDeleteFailed, backupPath, msgbox::MB_ICONINFORMATION);
        return RestoreResult::RestoredBackupKept;
    }
    return RestoreResult::Restored;
}

GabageImportResult ImportGabageFile(const std::string& gabageFolder, const std::string& fileName,
                                    const GabageImportTiming& timing)
{
    const std::string file = paths::join(gabageFolder, fileName);
    // Imported into the registry store: as root, only a file root wrote.
    if (!MayRestoreBackup(file))
        return GabageImportResult::Refused;
    const std::unique_ptr<process::Process> editor =
        process::start(paths::join(paths::programFolder(), "QzRegEdit"), {"/S", file});
    if (!editor)
        return GabageImportResult::NotStarted;
    editor->wait(timing.firstWaitMs);
    for (int poll = 0; poll < timing.polls && editor->exitCode() == STILL_ACTIVE; ++poll)
        editor->wait(timing.pollWaitMs);
    const DWORD code = editor->exitCode();
    if (code == STILL_ACTIVE)
        return GabageImportResult::StillRunning;
    // A failed or partial import keeps its file, so nothing of it is lost.
    if (code != 0)
        return GabageImportResult::Failed;
    ::unlink(file.c_str());
    return GabageImportResult::Imported;
}

} // namespace qz
