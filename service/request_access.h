#pragma once
// Opening the file a client names with the client's own rights.
//
// The query thread takes the requester's file-system identity (credentials::ScopedActAs) for
// the opening, so the kernel decides what the client may reach and read: search rights on the
// way, read rights on the file, ACLs, mounts. The parent folder is opened the same way and kept
// open; the file is opened in it without following a symbolic link and must be a regular file.
// Symbolic links on the way are the kernel's to follow, with the requester's rights; procfs magic
// links (/proc/self/fd/N and the like, which would resolve to the service's own descriptors)
// are never passed through.

#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#include "common/unique_fd.h"
#include "platform/credentials.h"

namespace qz::svc {

enum class OpenOutcome {
    Opened,
    Missing, // the file or a folder on the way does not exist
    Refused, // not the requester's to read, a symbolic link, not a regular file, or a bad path
};

struct RequestedFile
{
    OpenOutcome outcome = OpenOutcome::Refused;
    UniqueFd fd;      // read-only, when opened
    UniqueFd folder;  // the parent folder (O_PATH), when opened
    std::string name; // the file's name in folder
    struct stat st
    {};                 // the opened file's status
    std::string reason; // why it was refused
};

// Opens path (8-bit, absolute) as who could. Root's own requests act with root's rights.
RequestedFile openAsRequester(const std::string& path, const credentials::Credentials& who);

// Whether every member of group could read the opened file, decided simply and on the safe
// side: the file readable, and every folder from its parent up to / searchable, by "others", or
// by the group bits where the object belongs to group. ACLs are not read.
bool readableByEveryMember(const RequestedFile& file, gid_t group);

} // namespace qz::svc
