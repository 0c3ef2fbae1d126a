#pragma once
// Putting backups back: a file backup to its stored path, and a REGEDIT4 file of the Gabage
// folder through the registry editor.

#include <functional>
#include <string>

#include "platform/types.h"

namespace qz {

enum class RestoreResult {
    Restored,           // the file is back and its backup deleted
    RestoredBackupKept, // the file is back, its backup could not be deleted
    Kept,               // nothing restored (a message said why); backup and target unchanged
    Aborted,            // the stored attributes or times could not be applied: stop the command
    Unreadable,         // the backup cannot be opened; nothing done
};

// Restores a file backup to its stored path (or to alternativeTarget when useAlternative is
// set), with the running user's rights. The target is written through a temporary file in its
// folder and renamed into place, so a failure leaves both the backup and whatever was at the
// target; the temporary file of a restore killed midway is recorded and removed by
// CleanRestoreLeftovers. Truncated or garbage backups are refused, and so is a link in place of
// the backup. As root only a backup root wrote is restored (the file and its folder root's, the
// folder writable by root alone), and no link in the target's path is followed. Messages go to
// the message box (caption "BrevanthorixFree").
RestoreResult RestoreFileBackup(const std::string& backupPath,
                                const std::string& alternativeTarget = {},
                                bool useAlternative = false);

// Removes what restores and backup writers of this user killed midway left behind: the
// temporary files of unfinished restores and of unfinished backups in the user's own backup
// folders. Runs at start and before a listing; how many files went.
int CleanRestoreLeftovers();

// Tests: runs just before the restored file is renamed into place (to kill a restore midway).
void setRestoreStepHookForTests(std::function<void()> beforeRename);

// Whether the running user may restore the backup at path at all: always for a normal user
// (the restore has only the user's rights), and for root only a backup root wrote: a regular
// file (no link) owned by root in a folder owned by root and writable by root alone. Every
// restore (file, registry and REGEDIT4 backups) asks first.
bool MayRestoreBackup(const std::string& path);

// How long the import waits for the registry editor.
struct GabageImportTiming
{
    DWORD firstWaitMs = 1000;
    DWORD pollWaitMs = 1000;
    int polls = 21;
};

enum class GabageImportResult {
    Imported,     // the editor reported success; the .reg file is deleted
    NotStarted,   // the editor could not be started; the file is kept
    Failed,       // the editor reported failure; the file is kept
    StillRunning, // the editor did not end within the poll limit; the file is kept
    Refused,      // running as root, and the file is not one root wrote; the file is kept
};

// Imports folder/fileName with "<program folder>/QzRegEdit /S <file>".
GabageImportResult ImportGabageFile(const std::string& gabageFolder, const std::string& fileName,
                                    const GabageImportTiming& timing = {});

} // namespace qz
