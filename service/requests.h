#pragma once
// Serving one client's scan or clean request, with that client's rights.
//
// The named file is opened with the requester's file-system credentials (request_access.h): a
// file the requester cannot read, a symbolic link as the last name, or anything but a regular
// file is refused with a DiagLog line and no answer. A clean deletes only what the requester
// could delete itself: the engine's deletion runs as the requester (the thread's requester is
// set around the engine call), so sticky folders and folder rights are the kernel's decision.
//
// With the backup flag on, the file is scanned first on an object without a sink; only a file
// the engine finds infected is backed up, and when that backup cannot be written the file is
// kept and the client gets a CleanAnswer of status 6 ("not deleted"). A file the engine does
// not find infected gets no backup, and the clean object then only scans it (its answer is the
// scan's finding; nothing is deleted without a backup). A backup of a file the clean then did
// not delete (the requester may not) is removed again.

#include <mutex>
#include <string>

#include "platform/credentials.h"
#include "service/channel_records.h"
#include "service/scanner_host.h"
#include "service/sink_logic.h"

namespace qz::svc {

struct RequestContext
{
    const credentials::Credentials& requester; // the session's client
    int slot;                                  // the engine slot for this call
    AnswerChannel* answer;                     // the session's answer channel of this kind
};

// A scan request: the engine's answers go out through the slot's sink.
void serveScanRequest(ScannerHost& scanner, const RequestContext& context,
                      const std::u16string& path);
// A clean request; backup: the thread's backup flag. Backups go to serviceBackupStore(), one at
// a time under backupLock.
void serveCleanRequest(ScannerHost& scanner, const RequestContext& context,
                       const CleanRequest& request, bool backup, std::mutex& backupLock);

} // namespace qz::svc
