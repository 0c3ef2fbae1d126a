#pragma once
// Whose rights an operation runs with: the credentials of a peer on a Unix socket, and acting on
// the file system as another user on the calling thread only.
//
// A root service serves many users. Opening, backing up and deleting a file for a client must be
// decided by the kernel with that client's rights (search rights on the way, sticky folders,
// ACLs), never by a re-implementation of the permission rules. Linux keeps the file-system
// identity (fsuid, fsgid, supplementary groups) per thread; the raw system calls change only the
// calling thread (glibc's wrappers would change every thread of the process), so one query
// thread can act for its client while the others act for theirs.

#include <optional>
#include <vector>

#include <sys/types.h>

namespace qz::credentials {

// A user's identity as the kernel checks file access with it.
struct Credentials
{
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // supplementary groups (may include gid)
    pid_t pid = 0;             // the process they were taken from, 0 when none

    bool isRoot() const { return uid == 0; }
    bool hasGroup(gid_t group) const;
};

bool operator==(const Credentials& a, const Credentials& b);

// The credentials of this process (effective ids and supplementary groups).
Credentials ofThisProcess();
// The credentials of the process on the other end of a connected Unix socket, as the kernel took
// them at connect time (SO_PEERCRED, SO_PEERGROUPS); nullopt when they cannot be had.
std::optional<Credentials> ofPeer(int socketFd);

// Acts on the file system as who on the calling thread until destroyed. When this process is
// root, the thread's fsuid, fsgid and supplementary groups become who's (the file-system
// capabilities leave the thread with fsuid 0); otherwise it succeeds only when who is this
// process's own user, and changes nothing. Not movable: it belongs to its thread.
class ScopedActAs
{
public:
    explicit ScopedActAs(const Credentials& who);
    ~ScopedActAs();
    ScopedActAs(const ScopedActAs&) = delete;
    ScopedActAs& operator=(const ScopedActAs&) = delete;

    // False when the thread could not take who's identity: do nothing for who then.
    bool ok() const { return m_ok; }

private:
    bool m_ok = false;
    bool m_switched = false;
    uid_t m_savedUid = 0;
    gid_t m_savedGid = 0;
    std::vector<gid_t> m_savedGroups;
};

// The client the calling thread serves, for code far down a request (the engine's deletion),
// which then acts with that client's rights. nullopt: the thread acts for itself.
void setThreadRequester(std::optional<Credentials> who);
const std::optional<Credentials>& threadRequester();

// Sets the thread's requester for a scope and restores the previous one.
class ScopedThreadRequester
{
public:
    explicit ScopedThreadRequester(std::optional<Credentials> who);
    ~ScopedThreadRequester();
    ScopedThreadRequester(const ScopedThreadRequester&) = delete;
    ScopedThreadRequester& operator=(const ScopedThreadRequester&) = delete;

private:
    std::optional<Credentials> m_previous;
};

} // namespace qz::credentials
