#include "quarantine/qz_plus_rest.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/message_box.h"
#include "platform/files.h"
#include "quarantine/texts.h"

namespace qz {
namespace {

// Registry backups are small; anything far larger is no backup of ours.
constexpr std::size_t kMaxRegistryBackupBytes = 256u << 20;
// What the restore list reads of a registry backup.
constexpr std::size_t kHeaderReadLimit = 32767;

bool startsWithRegistryMagic(std::string_view bytes)
{
    return bytes.substr(0, backup::kRegistryBackupMagic.size()) == backup::kRegistryBackupMagic;
}

} // namespace

CQzPlusRest::CQzPlusRest() = default;
CQzPlusRest::~CQzPlusRest() = default;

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
    UniqueFd sourceFd = backup::openBackupSource(source);
    if (!sourceFd)
        return 0;
    UniqueFd targetFd = backup::createBackupTarget(target, sourceFd.get());
    if (!targetFd)
        return 0;
    return writeFileBackup(source, target, std::move(targetFd), threatName, sourceFd.get());
}

int CQzPlusRest::BackupFile(const std::string& source, backup::BackupClaim& claim,
                            const std::string& threatName)
{
    UniqueFd sourceFd;
    UniqueFd targetFd;
    if (source.size() <= backup::kMaxPathBytes)
        sourceFd = backup::openBackupSource(source);
    if (sourceFd)
        targetFd = UniqueFd(fcntl(claim.fd(), F_DUPFD_CLOEXEC, 0));
    if (!targetFd) {
        claim.release();
        return 0;
    }
    const int result =
        writeFileBackup(source, claim.path(), std::move(targetFd), threatName, sourceFd.get());
    if (result == 1)
        claim.keep();
    else
        claim.release();
    return result;
}

int CQzPlusRest::writeFileBackup(const std::string& source, const std::string& targetPath,
                                 UniqueFd target, const std::string& threatName, int sourceFd)
{
    return backup::writeFileBackup(sourceFd, source, std::move(target), targetPath, threatName,
                                   m_chunkCallback) == backup::BackupError::None
               ? 1
               : 0;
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
    if (!body.empty() && body[0] != '|')
        backup::scramble(backup::kTextKey, body.data(), body.size());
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

bool CQzPlusRest::rewriteText(const std::string& path, bool scrambleAlways)
{
    auto fail = [&](const std::string& temporary) {
        if (!temporary.empty())
            ::unlink(temporary.c_str());
        showMessage(quarantine_text::withAnsi(quarantine_text::kDescrambleFailed, path),
                    msgbox::MB_OK | msgbox::MB_ICONWARNING);
        return false;
    };

    std::string bytes;
    struct stat status
    {};
    if (::stat(path.c_str(), &status) != 0 ||
        !backup::readFilePrefix(path, kMaxRegistryBackupBytes + 1, bytes) ||
        bytes.size() > kMaxRegistryBackupBytes || !startsWithRegistryMagic(bytes))
        return fail({});
    const std::size_t magicSize = backup::kRegistryBackupMagic.size();
    std::string body = bytes.substr(magicSize);
    body.resize(std::strlen(body.c_str()));
    if (!scrambleAlways && (body.empty() || body[0] == '|'))
        return true; // already plain
    backup::scramble(backup::kTextKey, body.data(), body.size());

    // The backup is replaced in one step: a failure leaves the old file as it was.
    const std::string temporary = path + "tmp";
    UniqueFd out(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out)
        return fail({});
    const bool written = fchmod(out.get(), status.st_mode & 07777) == 0 &&
                         files::writeAll(out.get(), bytes.data(), magicSize) &&
                         files::writeAll(out.get(), body.data(), body.size()) &&
                         fdatasync(out.get()) == 0;
    if (!out.reset() || !written || ::rename(temporary.c_str(), path.c_str()) != 0)
        return fail(temporary);
    return true;
}

} // namespace qz
