#pragma once
// Opening the file a client names, the way the root service may act on it.
//
// The channels carry no credentials, and only root and the members of the product group can
// open them (mode 0660, group brevanthorix; root's group when that group is missing). So when
// the service runs as root, a request is served only when some member of the product group
// could read the file:
//   - an unprivileged member: the product group is its only group (so "others" bits, or the
//     group bits where a folder or the file belongs to the product group), or
//   - the file's owner, when the owner is a member of the product group (with all the owner's
//     groups),
// judged with the ordinary permission bits on every folder walked (search) and on the file
// (read). ACLs are not read: where they grant more, a request is refused that a member could
// have made; this errs on the safe side, except that an ACL entry denying a listed member is
// not seen. A user installation's service runs as its user, whose channels only that user can
// open: there the service's own access is the requester's.
//
// The walk opens every folder in turn without following symbolic links, except links owned by
// root (as /bin on a merged-usr system), which are followed with the folders they lead through
// checked like any other. The file itself must be a regular file and is never reached through a
// symbolic link. It is opened once; the descriptor is what is checked, backed up and scanned.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "common/unique_fd.h"

namespace qz::svc {

// Whose access a check stands for.
struct Principal
{
    std::optional<uid_t> uid; // none: matches no owner
    std::vector<gid_t> groups;
};

// The ordinary permission check: the owner bits for the owner, else the group bits when a group
// matches, else the other bits. want: 4 read, 2 write, 1 search/execute.
bool permits(const struct stat& st, const Principal& who, unsigned want);
// True when who may search every folder and read the file.
bool mayReadAlongPath(const std::vector<struct stat>& folders, const struct stat& file,
                      const Principal& who);

// The rule in force.
struct RequestPolicy
{
    bool enforce = false; // true when the service runs as root
    gid_t productGroup = 0;
    // The principal of a file owner who is a member of the product group, nullopt otherwise.
    std::function<std::optional<Principal>(uid_t owner)> memberPrincipal;
};
// The rule of this process: enforced for root, with the group `brevanthorix` (root's group
// when there is none).
RequestPolicy currentPolicy();

enum class OpenOutcome {
    Opened,
    Missing, // the file or a folder on the way does not exist
    Refused, // a symbolic link, not a regular file, not readable by the group, or a bad path
};

struct RequestedFile
{
    OpenOutcome outcome = OpenOutcome::Refused;
    UniqueFd fd; // read-only, when opened
    struct stat st
    {};                 // the opened file's status
    std::string reason; // why it was refused
    // Readable by an unprivileged member of the product group (backups may then be shared).
    bool groupReadable = false;
};

// Opens path (8-bit, absolute) by the rule.
RequestedFile openRequestedFile(const std::string& path, const RequestPolicy& policy);

} // namespace qz::svc
