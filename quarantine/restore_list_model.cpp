/*
 * Holds the restore page's rows with a parallel vector of check marks, and runs restore and delete
 * over the checked ones. The constructor lists nothing, so setMode or refresh has to fill the rows
 * first. restoreChecked picks one of three routes for each row: the registry editor, CQzPlusRest,
 * or RestoreFileBackup, the last preceded by the LacksRestoreRights test. Rows and marks are
 * erased together, because both are read by the same index.
 */
#include "quarantine/restore_list_model.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/backup_format.h"
#include "common/message_box.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "quarantine/qz_plus_rest.h"
#include "quarantine/texts.h"

namespace qz {
namespace {

// Said when the running user may not put a backup back; the backup stays.
constexpr const char* kRestoreNoRights =
    "%s 파일을 복원할 권한이 없어 복원하지 않습니다.\n백업 파일은 지우지 않고 그대로 둡니다.";

// Only these three errors count as missing rights; others, such as ENOENT, are left for the
// restore itself to report.
bool deniedErrno(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

void tellNoRights(const std::string& path)
{
    msgbox::show(quarantine_text::withAnsi(kRestoreNoRights, path),
                 text::fromUtf8(quarantine_text::kAppCaption),
                 msgbox::MB_OK | msgbox::MB_ICONWARNING);
}

// The length test comes first because size() - 4 would wrap around for a shorter name. A name that
// is just ".reg" matches too.
bool endsWithReg(const std::string& name)
{
    return name.size() >= 4 &&
           text::equalsIgnoreCase(std::string_view(name).substr(name.size() - 4), ".reg");
}

} // namespace

bool LacksRestoreRights(const std::string& backupPath, std::string* target)
{
    // O_NONBLOCK keeps a FIFO at this path from hanging the open. O_NOFOLLOW makes a link fail
    // with ELOOP, which is not a rights error, so the answer is false and RestoreFileBackup deals
    // with it.
    const int fd = ::open(backupPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const bool denied = deniedErrno(errno);
        if (denied && target)
            *target = backupPath;
        return denied;
    }
    backup::FileBackupHeader header;
    std::size_t headerLength = 0;
    const backup::HeaderError error = backup::readFileBackupHeader(fd, header, headerLength);
    ::close(fd);
    // A damaged backup is the restore's own case (it says so); rights are not the question.
    if (error != backup::HeaderError::None || header.path.empty())
        return false;
    // The folder is what counts, since replacing a file by rename needs write and search rights
    // there: "/a/b" gives "/a", "/b" gives "/", and "b" gives ".".
    const std::size_t slash = header.path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : header.path.substr(0, slash);
    // Filled in even when the answer turns out to be false, so callers should rely on it only
    // after true.
    if (target)
        *target = header.path;
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return deniedErrno(errno);
    // In a sticky folder only the owner of a file (or of the folder) may replace it.
    struct stat folderStatus
    {};
    struct stat existing
    {};
    if (::stat(folder.c_str(), &folderStatus) == 0 && (folderStatus.st_mode & S_ISVTX) &&
        ::lstat(header.path.c_str(), &existing) == 0 && existing.st_uid != ::geteuid() &&
        folderStatus.st_uid != ::geteuid() && ::geteuid() != 0)
        return true;
    return false;
}

RestoreListModel::RestoreListModel(Lister lister) : m_lister(std::move(lister))
{
    // An empty std::function would throw when called, so the default is installed here and fill()
    // can call without a check.
    if (!m_lister)
        m_lister = [](int mode) { return ListAllBackupRows(mode); };
}

void RestoreListModel::setMode(int mode)
{
    if (mode < kModeAdware || mode > kModeGabage)
        return;
    m_mode = mode;
    fill();
}

void RestoreListModel::refresh()
{
    fill();
}

// Drops all check marks, even for rows that are listed again, and keeps both vectors the same
// length.
void RestoreListModel::fill()
{
    m_rows = m_lister(m_mode);
    m_checked.assign(m_rows.size(), false);
}

bool RestoreListModel::isChecked(std::size_t row) const
{
    return row < m_checked.size() && m_checked[row];
}

void RestoreListModel::setChecked(std::size_t row, bool checked)
{
    if (row < m_checked.size())
        m_checked[row] = checked;
}

std::string RestoreListModel::pathOf(std::size_t row) const
{
    if (row >= m_rows.size())
        return {};
    return paths::join(m_rows[row].folder, m_rows[row].name);
}

RestoreCommandReport RestoreListModel::restoreChecked(const GabageImportTiming& timing)
{
    RestoreCommandReport report;
    // Runs backwards so that erasing row i moves only rows already visited. With rows 1 and 3
    // checked, 3 goes first and row 1 keeps its index.
    for (std::size_t i = m_rows.size(); i-- > 0;) {
        if (!m_checked[i])
            continue;
        const std::string path = pathOf(i);
        bool stop = false;
        bool restored = false;
        if (m_mode == kModeGabage || m_rows[i].kind == BackupKind::Regedit4 ||
            endsWithReg(m_rows[i].name)) {
            const int answer = msgbox::show(text::fromUtf8(quarantine_text::kGabageRestoreQuestion),
                                            text::fromUtf8(quarantine_text::kAppCaption),
                                            msgbox::MB_YESNO | msgbox::MB_ICONWARNING);
            if (answer != msgbox::IDYES) {
                report.declined = true;
                report.stopped = true;
                return report;
            }
            const GabageImportResult result =
                ImportGabageFile(m_rows[i].folder, m_rows[i].name, timing);
            // Returns before the erase below, so this row stays listed and checked and is counted
            // neither as restored nor as kept.
            if (result == GabageImportResult::NotStarted) {
                report.stopped = true;
                return report;
            }
            // Failed, StillRunning and Refused all count as kept, and the loop goes on with the
            // next row.
            restored = result == GabageImportResult::Imported;
        } else if (CQzPlusRest::IsRegistryBackup(path)) {
            CQzPlusRest rest;
            rest.SetCaption(text::fromUtf8(quarantine_text::kAppCaption));
            RegistryRestoreReport registry;
            rest.RestoreRegistry(path, &registry);
            restored = registry.restored;
        } else {
            std::string target;
            if (LacksRestoreRights(path, &target)) {
                tellNoRights(target);
                ++report.refusedRights;
            } else {
                const RestoreResult result = RestoreFileBackup(path);
                restored = result == RestoreResult::Restored ||
                           result == RestoreResult::RestoredBackupKept;
                // Aborted ends the command only after this row has been counted and removed.
                stop = result == RestoreResult::Aborted;
            }
        }
        if (restored)
            ++report.restored;
        else
            ++report.kept;
        // The row goes whatever the outcome; a kept backup comes back at the next refresh.
        m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(i));
        m_checked.erase(m_checked.begin() + static_cast<std::ptrdiff_t>(i));
        if (stop) {
            report.stopped = true;
            return report;
        }
    }
    return report;
}

int RestoreListModel::deleteChecked()
{
    int deleted = 0;
    for (std::size_t i = m_rows.size(); i-- > 0;) {
        if (!m_checked[i])
            continue;
        if (::unlink(pathOf(i).c_str()) == 0)
            ++deleted;
        m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(i));
        m_checked.erase(m_checked.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return deleted;
}

} // namespace qz
