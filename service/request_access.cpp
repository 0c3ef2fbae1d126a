#include "service/request_access.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qz::svc {
namespace {

// Deeper than any real path; ends a walk up a folder tree that never reaches its top.
constexpr int kMaxDepth = 4096;

RequestedFile refused(std::string reason)
{
    RequestedFile file;
    file.outcome = OpenOutcome::Refused;
    file.reason = std::move(reason);
    return file;
}

RequestedFile failedOpen(int error, const char* what)
{
    if (error == ENOENT || error == ENOTDIR) {
        RequestedFile file;
        file.outcome = OpenOutcome::Missing;
        file.reason = "not found";
        return file;
    }
    if (error == ELOOP)
        return refused("a symbolic link");
    return refused(std::string(what) + ": " + std::strerror(error));
}

// Opens without passing through a procfs magic link (/proc/self/fd/N, /proc/self/cwd): the
// service resolves "self" to itself, and such a link would lead the requester into folders of
// the service's own that it could never reach by name. -1 with errno on failure.
int openNoMagicLinks(int folder, const char* path, int flags)
{
    struct open_how how = {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, folder, path, &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS)
        return static_cast<int>(fd);
    // A kernel without openat2: no name under /proc is served at all.
    if (std::string_view(path).starts_with("/proc/") || std::string_view(path) == "/proc") {
        errno = ELOOP;
        return -1;
    }
    return ::openat(folder, path, flags);
}

bool grants(const struct stat& st, gid_t group, unsigned want)
{
    if ((st.st_mode & want) == want)
        return true;
    return st.st_gid == group && ((st.st_mode >> 3) & want) == want;
}

} // namespace

RequestedFile openAsRequester(const std::string& path, const credentials::Credentials& who)
{
    if (path.empty() || path.front() != '/')
        return refused("not an absolute path");
    if (path.find('\0') != std::string::npos)
        return refused("a bad path");
    const std::size_t slash = path.find_last_of('/');
    const std::string name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return refused("not a file");
    const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);

    credentials::ScopedActAs acting(who);
    if (!acting.ok())
        return refused("the requester's rights cannot be taken");
    RequestedFile file;
    file.folder.reset(openNoMagicLinks(AT_FDCWD, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!file.folder)
        return failedOpen(errno, "the folder cannot be opened");
    // Never blocks on a FIFO or a device: the kind is checked before anything is read.
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    file.fd.reset(openNoMagicLinks(file.folder.get(), name.c_str(), kFlags));
    if (!file.fd)
        return failedOpen(errno, "cannot be opened");
    if (::fstat(file.fd.get(), &file.st) != 0)
        return refused("status cannot be read");
    if (!S_ISREG(file.st.st_mode))
        return refused("not a regular file");
    const int flags = ::fcntl(file.fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return refused("cannot be opened");
    file.name = name;
    file.outcome = OpenOutcome::Opened;
    return file;
}

bool readableByEveryMember(const RequestedFile& file, gid_t group)
{
    if (file.outcome != OpenOutcome::Opened || !file.folder || !grants(file.st, group, S_IROTH))
        return false;
    UniqueFd folder(::fcntl(file.folder.get(), F_DUPFD_CLOEXEC, 0));
    for (int depth = 0; folder && depth < kMaxDepth; ++depth) {
        struct stat st
        {};
        if (::fstat(folder.get(), &st) != 0 || !grants(st, group, S_IXOTH))
            return false;
        UniqueFd up(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above
        {};
        if (!up || ::fstat(up.get(), &above) != 0)
            return false;
        if (above.st_dev == st.st_dev && above.st_ino == st.st_ino)
            return true; // the top: / is its own parent
        folder = std::move(up);
    }
    return false;
}

} // namespace qz::svc
