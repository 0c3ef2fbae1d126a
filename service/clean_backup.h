#pragma once
// The backup the service takes before it cleans a file at a client's request: a file backup
// into the Virus folder of the front end's restore folder, numbered by an exclusive claim of the
// lowest free number, read from the descriptor that the request opened.
//
// Who may read the backup follows who could read the file: a file an unprivileged member of the
// product group could read gets a backup of mode 0640 in the product group; any other file's
// backup is 0600, owned by the file's owner when the service runs as root (so that a member's
// private file is never shown to the rest of the group, and a root-only file to no one).

#include <string>
#include <string_view>

#include "service/request_access.h"

namespace qz::svc {

// Backs the opened file up; true when a whole backup was written. Failures are logged with the
// design's messages; the file's offset is put back to its start afterwards.
bool BackupBeforeClean(RequestedFile& file, std::u16string_view path,
                       std::u16string_view threatName, const std::string& virusFolder,
                       const RequestPolicy& policy);

// Logs the backup message for a request whose file could not be opened.
void logBackupNotOpened(const RequestedFile& file, std::u16string_view path);

} // namespace qz::svc
