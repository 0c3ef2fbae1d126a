// The latency on-access scanning adds to open()+close(): a child process opens one file on a
// private tmpfs N times with the scanner off, on with a callback that returns at once, and on
// with the file in the clean cache. Needs root (fanotify); marks nothing but its own tmpfs,
// mounted in a mount namespace of its own.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "components/FLTLIB/fltlib.h"

namespace {

std::int32_t g_answer = FL_ANSWER_CONTINUE;

std::int32_t scanAtOnce(std::uint32_t, std::uint64_t, const char16_t*, std::int64_t*, std::uint64_t,
                        std::uint64_t)
{
    return g_answer;
}

// Nanoseconds per open()+close() measured in a child (the library never reports its own
// process's opens), or a negative value on failure.
double measure(const std::string& file, int count)
{
    int channel[2];
    if (pipe(channel) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                _exit(1);
            close(fd);
        }
        const double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count() /
            count;
        _exit(write(channel[1], &ns, sizeof ns) == sizeof ns ? 0 : 1);
    }
    close(channel[1]);
    double ns = -1;
    if (read(channel[0], &ns, sizeof ns) != sizeof ns)
        ns = -1;
    close(channel[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ns : -1;
}

// The kernel's and the machine's share: a bare listener that answers every event at once.
double bareListener(const std::string& folder, const std::string& file, int count)
{
    const int group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                                    O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (group < 0 || fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD,
                                   folder.c_str()) != 0)
        return -1;
    std::atomic<bool> stop{false};
    std::thread listener([&] {
        alignas(fanotify_event_metadata) char buffer[4096];
        while (!stop) {
            pollfd ready = {group, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0)
                continue;
            ssize_t length = read(group, buffer, sizeof buffer);
            for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
                 length > 0 && FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
                fanotify_response response = {event->fd, FAN_ALLOW};
                if (write(group, &response, sizeof response) < 0)
                    break;
                close(event->fd);
            }
        }
    });
    measure(file, count / 10);
    const double ns = measure(file, count);
    stop = true;
    listener.join();
    close(group);
    return ns;
}

bool setWatchList(const std::string& folder)
{
    std::u16string wide(folder.begin(), folder.end()); // the bench's folder is ASCII
    return FlSetOptVarlen(FL_OPTION_WATCH_LIST, 0, static_cast<std::uint32_t>(wide.size() * 2),
                          wide.data()) == 0;
}

double scanned(const std::string& file, int count)
{
    if (FlStartScanner2(1, 5, 0, 0, 8, 0, 0) < 0)
        return -1;
    measure(file, count / 10); // warm up (and, answering "clean", fill the cache)
    const double ns = measure(file, count);
    FlStopScanner();
    return ns;
}

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_fltlib needs root (fanotify permission events)\n");
        return 1;
    }
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("private mount namespace");
        return 1;
    }
    char pattern[] = "/tmp/qzbench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string folder = pattern;
    if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m") != 0) {
        std::perror("mount tmpfs");
        rmdir(folder.c_str());
        return 1;
    }
    const std::string file = folder + "/sample.bin";
    const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
    sleep(1); // old enough for the clean cache

    FlSetOpt(FL_OPTION_ON_ACCESS_SCAN_CALLBACK, 0, reinterpret_cast<std::uintptr_t>(&scanAtOnce));
    const bool watched = setWatchList(folder);
    measure(file, count / 10);
    const double off = measure(file, count);
    const double bare = bareListener(folder, file, count);
    g_answer = FL_ANSWER_CONTINUE;
    const double on = watched ? scanned(file, count) : -1;
    g_answer = FL_ANSWER_CLEAN;
    const double cached = watched ? scanned(file, count) : -1;

    umount2(folder.c_str(), MNT_DETACH);
    rmdir(folder.c_str());
    if (off <= 0 || bare <= 0 || on <= 0 || cached <= 0) {
        std::fprintf(stderr, "bench_fltlib: a run failed\n");
        return 1;
    }
    std::printf("open()+close() on tmpfs, %d times each, one opener process\n", count);
    std::printf("  scanning off:                      %8.2f us per open\n", off / 1000);
    std::printf("  bare fanotify listener (reference): %8.2f us per open  (%.1fx, +%.2f us)\n",
                bare / 1000, bare / off, (bare - off) / 1000);
    std::printf("  scanning on, callback returns:     %8.2f us per open  (%.1fx, +%.2f us)\n",
                on / 1000, on / off, (on - off) / 1000);
    std::printf("  scanning on, file in clean cache:  %8.2f us per open  (%.1fx, +%.2f us)\n",
                cached / 1000, cached / off, (cached - off) / 1000);
    return 0;
}
