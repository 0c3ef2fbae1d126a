#include "platform/lock_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qz::lockfile {
namespace {

// A name that keeps changing under us is given up after this many tries: each try means that
// another holder let go, so a live system never gets here.
constexpr int kMaxAttempts = 1000;

// True when `path` gives the very file `fd` is open on.
bool namesFile(const std::string& path, int fd)
{
    struct stat open
    {
    }, named{};
    return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

int lock(int fd, bool wait)
{
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    return rc;
}

} // namespace

int acquire(const std::string& path, bool wait, const Check& check)
{
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        bool made = true;
        int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) {
            made = false;
            fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT)
                continue; // removed by its holder between the two opens
        }
        if (fd < 0)
            return -1;
        if (check) {
            if (const int refused = check(fd, made); refused != 0) {
                ::close(fd);
                errno = refused;
                return -1;
            }
        }
        if (lock(fd, wait) != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        if (namesFile(path, fd))
            return fd;
        // We locked a file its holder has removed: the lock of the name is elsewhere now.
        ::close(fd);
    }
    errno = EAGAIN;
    return -1;
}

void release(const std::string& path, int fd)
{
    if (fd < 0)
        return;
    // Still held here, so no one else can remove or replace the name meanwhile.
    if (namesFile(path, fd))
        ::unlink(path.c_str());
    ::close(fd);
}

} // namespace qz::lockfile
