#include "components/FLTLIB/proc_files.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qz::fltlib {

std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string out;
    char buffer[4096];
    while (out.size() < maxBytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool isOwnThread(pid_t tid)
{
    if (tid <= 0)
        return false;
    if (tid == ::getpid())
        return true;
    // /proc/self/task lists only our own threads; a lookup of any other id fails.
    struct stat st;
    return ::stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

pid_t threadGroupOf(pid_t tid)
{
    if (tid <= 0)
        return 0;
    const auto status = readSmallFile("/proc/" + std::to_string(tid) + "/status");
    return status ? parseThreadGroup(*status) : 0;
}

std::uint64_t processStartTime(pid_t pid)
{
    if (pid <= 0)
        return 0;
    const auto stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
    return stat ? parseStartTime(*stat) : 0;
}

OpenIntent openIntentOf(pid_t tid)
{
    if (tid <= 0)
        return OpenIntent::Unknown;
    // The thread waits inside its open for our answer, so its registers stay as they were. The
    // event is queued, though, a moment before the opener goes to sleep on it; until it sleeps
    // the kernel shows "running" instead of the call, so a quick reader asks again (bounded:
    // about 2 ms at most, and only when the opener is not yet asleep).
    const std::string file = "/proc/" + std::to_string(tid) + "/syscall";
    for (int attempt = 0;; ++attempt) {
        const auto line = readSmallFile(file, 512);
        if (!line)
            return OpenIntent::Unknown;
        if (!line->starts_with("running") || attempt >= 40)
            return classifySyscall(*line);
        if (attempt < 8)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

std::optional<std::string> descriptorPath(int fd)
{
    char buffer[4097];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer)
        return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

} // namespace qz::fltlib
