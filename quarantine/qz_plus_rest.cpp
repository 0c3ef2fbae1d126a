/*
 * Writes file backups and converts the text of registry backups between scrambled and plain. Both
 * go through a PartialBackup: the new content is written to a temporary file in the target's
 * folder, and commit puts it in place as the last step, so an earlier failure leaves the target's
 * name untouched. Registry backups are recognised by their leading magic, which stays unscrambled,
 * and a '|' right after it marks the text as plain.
 */
#include "quarantine/qz_plus_rest.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/message_box.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "quarantine/texts.h"

namespace qz {
namespace {

// Registry backups are small; anything far larger is no backup of ours.
constexpr std::size_t kMaxRegistryBackupBytes = 256u << 20;
// What the restore list reads of a registry backup.
constexpr std::size_t kHeaderReadLimit = 32767;

// substr clamps to the length of bytes, so input shorter than the magic simply compares unequal.
bool startsWithRegistryMagic(std::string_view bytes)
{
    return bytes.substr(0, backup::kRegistryBackupMagic.size()) == backup::kRegistryBackupMagic;
}

} // namespace

CQzPlusRest::CQzPlusRest() = default;
CQzPlusRest::~CQzPlusRest() = default;

// The single table behind rootByName and rootName, so a root added here is known in both
// directions. Names match exactly, including case.
const std::vector<CQzPlusRest::Root>& CQzPlusRest::roots()
{
    static const std::vector<Root> all = {
        {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {"HKEY_USERS", HKEY_USERS},
        {"HKEY_PERFORMANCE_DATA", HKEY_PERFORMANCE_DATA},
        {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
        {"HKEY_DYN_DATA", HKEY_DYN_DATA},
    };
    return all;
}

HKEY CQzPlusRest::rootByName(std::string_view name)
{
    for (const Root& root : roots())
        if (name == root.name)
            return root.key;
    return nullptr;
}

std::string CQzPlusRest::rootName(HKEY root)
{
    for (const Root& known : roots())
        if (known.key == root)
            return known.name;
    return {};
}

void CQzPlusRest::SetCaption(std::u16string caption)
{
    if (!caption.empty())
        m_caption = std::move(caption);
}

void CQzPlusRest::showMessage(const std::u16string& text, unsigned flags) const
{
    msgbox::show(text, m_caption, flags);
}

int CQzPlusRest::BackupFile(const std::string& source, const std::string& folder,
                            const std::string& threatName, int number)
{
    if (source.size() > backup::kMaxPathBytes)
        return 0;
    const std::string target = number >= 0 ? backup::backupPath(folder, number) : folder;
    // The source is opened before the temporary file is made, so an unreadable source creates
    // nothing in the folder. This one descriptor then serves both the identity check and the copy.
    UniqueFd sourceFd = backup::openBackupSource(source);
    if (!sourceFd)
        return 0;
    std::optional<backup::PartialBackup> partial =
        backup::PartialBackup::create(std::string(paths::parentFolder(target)));
    if (!partial ||
        !replaceableTarget(*partial, std::string(paths::fileName(target)), sourceFd.get()))
        return 0;
    if (!writeFileBackup(source, partial->fd(), threatName, sourceFd.get()))
        return 0;
    return partial->commit(std::string(paths::fileName(target))) ? 1 : 0;
}

int CQzPlusRest::BackupFile(const std::string& source, backup::BackupClaim& claim,
                            const std::string& threatName)
{
    // The claimed name stays empty until the whole backup replaces it in one rename.
    const auto write = [&] {
        if (source.size() > backup::kMaxPathBytes)
            return false;
        const UniqueFd sourceFd = backup::openBackupSource(source);
        if (!sourceFd)
            return false;
        std::optional<backup::PartialBackup> partial =
            backup::PartialBackup::create(std::string(paths::parentFolder(claim.path())));
        return partial && writeFileBackup(source, partial->fd(), threatName, sourceFd.get()) &&
               partial->commit(claim);
    };
    // The lambda gathers the failure paths into one result, so the claim is released in a single
    // place.
    if (write())
        return 1;
    claim.release();
    return 0;
}

bool CQzPlusRest::replaceableTarget(const backup::PartialBackup& partial, const std::string& name,
                                    int sourceFd)
{
    // Whatever is at the name is replaced, never written through; but a backup must not take
    // the place of its own source, nor of a folder.
    struct stat existing
    {};
    // A missing name is free to use; any other error means the target can't be judged, so the
    // backup is refused.
    if (fstatat(partial.folderFd(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    struct stat source
    {};
    if (S_ISDIR(existing.st_mode))
        return false;
    // Device and inode together identify a file, so a source reached by another path or hard link
    // is still recognised. Without a source descriptor, or when it can't be examined, there is
    // nothing to compare and the target counts as replaceable.
    return sourceFd < 0 || fstat(sourceFd, &source) != 0 || source.st_dev != existing.st_dev ||
           source.st_ino != existing.st_ino;
}

bool CQzPlusRest::writeFileBackup(const std::string& source, int targetFd,
                                  const std::string& threatName, int sourceFd)
{
    std::tm now{};
    if (!backup::localNow(now))
        return false;
    // The source path serves only for the header; the payload comes from sourceFd, so both callers
    // copy the file they opened even if the path is replaced meanwhile.
    const std::optional<backup::FileBackupHeader> header =
        backup::makeFileBackupHeader(source, threatName, now);
    return header && backup::streamFileBackup(sourceFd, *header, targetFd, m_chunkCallback) ==
                         backup::BackupError::None;
}

bool CQzPlusRest::IsRegistryBackup(const std::string& path)
{
    std::string bytes;
    return backup::readFilePrefix(path, backup::kRegistryBackupMagic.size(), bytes) &&
           startsWithRegistryMagic(bytes);
}

bool CQzPlusRest::ReadBackupHeader(const std::string& path, std::string& text)
{
    std::string bytes;
    if (!backup::readFilePrefix(path, kHeaderReadLimit, bytes) || !startsWithRegistryMagic(bytes))
        return false;
    std::string body = bytes.substr(backup::kRegistryBackupMagic.size());
    // The same scramble call serves both directions, here undoing the scrambling. Text that starts
    // with '|' is already plain and must skip it, or it would be garbled.
    if (!body.empty() && body[0] != '|')
        backup::scramble(backup::kTextKey, body.data(), body.size());
    // The text ends at its first NUL; without one, find returns npos and substr keeps everything.
    text = body.substr(0, body.find('\0'));
    return true;
}

bool CQzPlusRest::ScrambleText(const std::string& path)
{
    return rewriteText(path, true);
}

bool CQzPlusRest::DescrambleText(const std::string& path)
{
    return rewriteText(path, false);
}

// Shared by ScrambleText and DescrambleText. Failures go through the fail lambda, which shows a
// warning box naming the file before returning false.
bool CQzPlusRest::rewriteText(const std::string& path, bool scrambleAlways)
{
    auto fail = [&]() {
        showMessage(quarantine_text::withAnsi(quarantine_text::kDescrambleFailed, path),
                    msgbox::MB_OK | msgbox::MB_ICONWARNING);
        return false;
    };

    std::string bytes;
    struct stat status
    {};
    // One byte more than the limit is requested, so a file of exactly 256 MiB passes while a
    // larger one shows up as oversized instead of being silently cut.
    if (::stat(path.c_str(), &status) != 0 ||
        !backup::readFilePrefix(path, kMaxRegistryBackupBytes + 1, bytes) ||
        bytes.size() > kMaxRegistryBackupBytes || !startsWithRegistryMagic(bytes))
        return fail();
    const std::size_t magicSize = backup::kRegistryBackupMagic.size();
    std::string body = bytes.substr(magicSize);
    body.resize(std::strlen(body.c_str()));
    // Only descrambling may stop here. ScrambleText doesn't look at the present state, so its
    // caller must pass a backup whose text is plain.
    if (!scrambleAlways && (body.empty() || body[0] == '|'))
        return true; // already plain
    backup::scramble(backup::kTextKey, body.data(), body.size());

    // The backup is replaced in one step, from a new file made relative to its folder: a failure
    // leaves the old file as it was, and no link planted in the folder is followed.
    std::optional<backup::PartialBackup> out =
        backup::PartialBackup::create(std::string(paths::parentFolder(path)));
    if (!out)
        return fail();
    // The temporary file takes over the old file's permission bits, since the rename would
    // otherwise change who can read the backup. The magic is written back unscrambled so that
    // IsRegistryBackup still recognises the file.
    const bool written = fchmod(out->fd(), status.st_mode & 07777) == 0 &&
                         files::writeAll(out->fd(), bytes.data(), magicSize) &&
                         files::writeAll(out->fd(), body.data(), body.size());
    if (!written || !out->commit(std::string(paths::fileName(path))))
        return fail();
    return true;
}

} // namespace qz
