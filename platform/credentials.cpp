#include "platform/credentials.h"

#include <algorithm>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qz::credentials {
namespace {

thread_local std::optional<Credentials> t_requester;

// The calling thread's fsuid/fsgid: an invalid id changes nothing and returns the current one.
uid_t threadFsUid()
{
    return static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
}

gid_t threadFsGid()
{
    return static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1)));
}

std::vector<gid_t> threadGroups()
{
    const int count = ::getgroups(0, nullptr);
    if (count <= 0)
        return {};
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    groups.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return groups;
}

// The raw calls: per thread, unlike the glibc wrappers that broadcast to every thread.
bool setThreadGroups(const std::vector<gid_t>& groups)
{
    return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

bool setThreadFsGid(gid_t gid)
{
    ::syscall(SYS_setfsgid, gid);
    return threadFsGid() == gid;
}

bool setThreadFsUid(uid_t uid)
{
    ::syscall(SYS_setfsuid, uid);
    return threadFsUid() == uid;
}

} // namespace

bool Credentials::hasGroup(gid_t group) const
{
    return gid == group || std::find(groups.begin(), groups.end(), group) != groups.end();
}

bool operator==(const Credentials& a, const Credentials& b)
{
    if (a.uid != b.uid || a.gid != b.gid)
        return false;
    std::vector<gid_t> left = a.groups;
    std::vector<gid_t> right = b.groups;
    std::sort(left.begin(), left.end());
    std::sort(right.begin(), right.end());
    return left == right;
}

Credentials ofThisProcess()
{
    Credentials self;
    self.uid = ::geteuid();
    self.gid = ::getegid();
    self.groups = threadGroups();
    self.pid = ::getpid();
    return self;
}

std::optional<Credentials> ofPeer(int socketFd)
{
    struct ucred peer = {};
    socklen_t length = sizeof(peer);
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        length != sizeof(peer))
        return std::nullopt;
    Credentials who;
    who.uid = peer.uid;
    who.gid = peer.gid;
    who.pid = peer.pid;
    // The groups the peer really has, not those of a user database entry it may not match.
    std::vector<gid_t> groups(64);
    for (;;) {
        length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            break;
        }
        if (errno != ERANGE || length <= groups.size() * sizeof(gid_t))
            return std::nullopt;
        groups.resize(length / sizeof(gid_t));
    }
    who.groups = std::move(groups);
    return who;
}

ScopedActAs::ScopedActAs(const Credentials& who)
{
    const uid_t currentUid = threadFsUid();
    if (::geteuid() != 0 || currentUid != 0) {
        // Not root (or already acting for someone): only our own identity can be had.
        m_ok = who.uid == currentUid && who.gid == threadFsGid();
        return;
    }
    m_savedUid = currentUid;
    m_savedGid = threadFsGid();
    m_savedGroups = threadGroups();
    m_switched = true;
    // Groups and gid while the thread still has its capabilities; uid last, which drops the
    // file-system capabilities (CAP_DAC_OVERRIDE and the like) for this thread.
    m_ok = setThreadGroups(who.groups) && setThreadFsGid(who.gid) && setThreadFsUid(who.uid);
}

ScopedActAs::~ScopedActAs()
{
    if (!m_switched)
        return;
    // fsuid 0 first: it gives the thread its capabilities back, which setgroups needs.
    setThreadFsUid(m_savedUid);
    setThreadFsGid(m_savedGid);
    setThreadGroups(m_savedGroups);
}

void setThreadRequester(std::optional<Credentials> who)
{
    t_requester = std::move(who);
}

const std::optional<Credentials>& threadRequester()
{
    return t_requester;
}

ScopedThreadRequester::ScopedThreadRequester(std::optional<Credentials> who)
    : m_previous(std::move(t_requester))
{
    t_requester = std::move(who);
}

ScopedThreadRequester::~ScopedThreadRequester()
{
    t_requester = std::move(m_previous);
}

} // namespace qz::credentials
