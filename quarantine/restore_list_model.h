#pragma once
// The restore page's list without a window: the rows of the selected category, their check
// marks, and the restore and delete commands over the checked rows.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "quarantine/backup_list.h"
#include "quarantine/restore.h"

namespace qz {

// How a restore command ended.
struct RestoreCommandReport
{
    int restored = 0;      // rows whose backup was put back
    int kept = 0;          // rows tried whose backup stayed (a message said why)
    int refusedRights = 0; // of kept: the user lacks the rights the restore needs
    bool declined = false; // the question of the Gabage tab was answered No
    bool stopped = false;  // the command ended before every checked row was tried
};

class RestoreListModel
{
public:
    // Lists the rows of a mode; the default is the folders of RestoreCategoryFolders.
    using Lister = std::function<std::vector<BackupRow>(int mode)>;

    explicit RestoreListModel(Lister lister = {});

    int mode() const { return m_mode; }
    // Selects a mode (kModeAdware, kModeVirus, kModeGabage) and fills the list for it; another
    // value is ignored.
    void setMode(int mode);
    // Empties the list and fills it again for the current mode.
    void refresh();

    const std::vector<BackupRow>& rows() const { return m_rows; }
    std::size_t size() const { return m_rows.size(); }
    bool isChecked(std::size_t row) const;
    void setChecked(std::size_t row, bool checked);
    // The full path of a row's backup.
    std::string pathOf(std::size_t row) const;

    // Restores the checked rows from the last to the first and removes each tried row from the
    // list: file backups with RestoreFileBackup, registry backups with CQzPlusRest, REGEDIT4
    // files through the registry editor after the question (No, or an editor that cannot be
    // started, ends the command with the rest of the rows left as they are). A backup the user
    // lacks the rights for is said so in the message box and kept.
    RestoreCommandReport restoreChecked(const GabageImportTiming& timing = {});
    // Deletes the checked rows' backups (a failure is ignored: the row comes back at the next
    // refresh) and removes the rows. How many files went.
    int deleteChecked();

private:
    void fill();

    Lister m_lister;
    int m_mode = kModeAdware;
    std::vector<BackupRow> m_rows;
    std::vector<bool> m_checked;
};

// Whether the running user lacks the rights to put the file backup at path back to where it came
// from: the backup cannot be read, or the folder of its stored path cannot be written. The reason
// text (8-bit, the path) for the message, when so.
bool LacksRestoreRights(const std::string& backupPath, std::string* target = nullptr);

} // namespace qz
