#include "quarantine/restore.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/backup_format.h"
#include "platform/files.h"
#include "common/message_box.h"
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

void syncFolder(const std::string& folder)
{
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        fsync(fd.get());
}

} // namespace

RestoreResult RestoreFileBackup(const std::string& backupPath, const std::string& alternativeTarget,
                                bool useAlternative)
{
    using namespace quarantine_text;
    UniqueFd in(::open(backupPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat backupStatus
    {};
    if (!in || fstat(in.get(), &backupStatus) != 0 || !S_ISREG(backupStatus.st_mode))
        return RestoreResult::Unreadable;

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

    struct stat existing
    {};
    const bool targetExists = ::lstat(target.c_str(), &existing) == 0;
    if (targetExists && S_ISDIR(existing.st_mode)) {
        tell(kRestoreFailed, target, msgbox::MB_ICONINFORMATION);
        return RestoreResult::Kept;
    }
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : target.substr(0, slash);
    std::string temporary = paths::join(folder, ".qzrestore-XXXXXX");
    UniqueFd out(mkostemp(temporary.data(), O_CLOEXEC));
    if (!out) {
        tell(kRestoreFailed, target, msgbox::MB_ICONINFORMATION);
        return RestoreResult::Kept;
    }
    // The permissions of the file replaced stay; the stored attributes decide read-only, which
    // goes on last, so the file is writable until then.
    const mode_t mode = targetExists && S_ISREG(existing.st_mode)
                            ? (existing.st_mode & 07777) | S_IWUSR
                            : 0666 & ~processUmask();
    const bool written = lseek(in.get(), static_cast<off_t>(headerLength), SEEK_SET) >= 0 &&
                         copyPayload(in.get(), out.get()) && fchmod(out.get(), mode) == 0 &&
                         fdatasync(out.get()) == 0;
    if (!out.reset() || !written) {
        ::unlink(temporary.c_str());
        tell(kRestoreFailed, target, msgbox::MB_ICONINFORMATION);
        return RestoreResult::Kept;
    }

    FileStatus status;
    status.attribute = header.attributes;
    status.size = header.sizeLow;
    status.fullName = target;
    CQzUtil util;
    util.SetTimes(header.creationTime, header.lastAccessTime, header.lastWriteTime);
    if (!util.SetStatus(temporary, status)) {
        ::unlink(temporary.c_str());
        tell(kStatusApplyFailed, target, msgbox::MB_ICONERROR);
        return RestoreResult::Aborted;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        tell(kRestoreFailed, target, msgbox::MB_ICONINFORMATION);
        return RestoreResult::Kept;
    }
    syncFolder(folder);

    in.reset();
    if (::unlink(backupPath.c_str()) != 0) {
        tell(kBackupDeleteFailed, backupPath, msgbox::MB_ICONINFORMATION);
        return RestoreResult::RestoredBackupKept;
    }
    return RestoreResult::Restored;
}

GabageImportResult ImportGabageFile(const std::string& gabageFolder, const std::string& fileName,
                                    const GabageImportTiming& timing)
{
    const std::string file = paths::join(gabageFolder, fileName);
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
