#pragma once
// Putting backups back: a file backup to its stored path, and a REGEDIT4 file of the Gabage
// folder through the registry editor.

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
// set). The target is written through a temporary file in its folder and renamed into place,
// so a failure leaves both the backup and whatever was at the target. Truncated or garbage
// backups are refused. Messages go to the message box (caption "BrevanthorixFree").
RestoreResult RestoreFileBackup(const std::string& backupPath,
                                const std::string& alternativeTarget = {},
                                bool useAlternative = false);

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
};

// Imports folder/fileName with "<program folder>/QzRegEdit /S <file>".
GabageImportResult ImportGabageFile(const std::string& gabageFolder, const std::string& fileName,
                                    const GabageImportTiming& timing = {});

} // namespace qz
