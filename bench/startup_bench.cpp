// How soon QzFree shows its window: the time from starting the program to its first painted
// frame, and to the end of its start work (the service installed or reached, the engine date and
// the last scan shown), over several starts.
//
// Each start runs the built QzFree in a fresh home folder with a service instance of its own
// (QZ_SVC_INSTANCE), on Qt's offscreen platform or, with --xvfb, on a private Xvfb display. As
// root the program runs as an unprivileged user (--uid; default the account "nobody", which the
// service needs to exist), so it installs a user-level service without real-time protection
// rather than the machine's; the service each start installed is removed again (QzSvc
// -remove-keenguard, as that user) before the next one, with the named event a killed QzFree
// leaves in /dev/shm.
// QzFree reports its marks on standard error when QZ_STARTUP_TRACE is set.
//
//   bench_startup [--runs N] [--xvfb] [--uid UID]
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage = "usage: bench_startup [--runs N] [--xvfb] [--uid UID]\n";
constexpr int kWaitMs = 15000;

long long nowNs()
{
    struct timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

struct Options
{
    int runs = 7;
    bool xvfb = false;
    uid_t uid = 65534;
};

struct Start
{
    std::optional<double> paintedMs;
    std::optional<double> startedMs;
    std::string error;
};

// The environment of one start, as "NAME=value" texts.
std::vector<std::string> environmentFor(const std::string& home, const std::string& display,
                                        int run)
{
    std::vector<std::string> env = {
        "HOME=" + home,
        "XDG_CONFIG_HOME=" + home + "/.config",
        "XDG_DATA_HOME=" + home + "/.local/share",
        "XDG_CACHE_HOME=" + home + "/.cache",
        "XDG_STATE_HOME=" + home + "/.local/state",
        "XDG_RUNTIME_DIR=" + home + "/run",
        "QZ_SVC_INSTANCE=startbench" + std::to_string(::getpid()) + "r" + std::to_string(run),
        "QZ_STARTUP_TRACE=1",
        "PATH=/usr/bin:/bin",
    };
    if (display.empty())
        env.push_back("QT_QPA_PLATFORM=offscreen");
    else
        env.push_back("DISPLAY=" + display);
    return env;
}

// Runs a program as the bench's user (or as ourselves when not root) with env; its standard
// error goes to errFd (-1: /dev/null). The child's pid, or -1.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& env, const Options& options, int errFd)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : env)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(errFd >= 0 ? errFd : null, 2);
    if (::geteuid() == 0) {
        const gid_t gid = options.uid;
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(options.uid) != 0)
            ::_exit(126);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
}

bool waitExit(pid_t pid, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return true;
        ::usleep(10000);
    }
    return false;
}

// Reads "QzFree startup <what> <ns>" lines until both marks came, the program ended or the time
// ran out.
void readMarks(int fd, long long startNs, Start& start)
{
    std::string buffer;
    const long long deadline = nowNs() + kWaitMs * 1000000LL;
    while ((!start.paintedMs || !start.startedMs) && nowNs() < deadline) {
        struct pollfd wait = {fd, POLLIN, 0};
        if (::poll(&wait, 1, 100) <= 0)
            continue;
        char chunk[4096];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0)
            break;
        buffer.append(chunk, static_cast<std::size_t>(got));
        std::size_t end = 0;
        while ((end = buffer.find('\n')) != std::string::npos) {
            const std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            char what[32] = {};
            long long at = 0;
            if (std::sscanf(line.c_str(), "QzFree startup %31s %lld", what, &at) != 2)
                continue;
            const double ms = static_cast<double>(at - startNs) / 1e6;
            if (std::strcmp(what, "painted") == 0 && !start.paintedMs)
                start.paintedMs = ms;
            else if (std::strcmp(what, "started") == 0 && !start.startedMs)
                start.startedMs = ms;
        }
    }
}

Start oneStart(const std::string& program, const std::string& root, const std::string& display,
               const Options& options, int run)
{
    Start start;
    const std::string home = root + "/home" + std::to_string(run);
    for (const char* sub : {"", "/.config", "/.local/share", "/.cache", "/.local/state", "/run"})
        fs::create_directories(home + sub);
    if (::geteuid() == 0) {
        bool owned = ::chown(home.c_str(), options.uid, options.uid) == 0;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(home))
            owned = ::lchown(entry.path().c_str(), options.uid, options.uid) == 0 && owned;
        if (!owned) {
            start.error = "cannot hand the home folder to the bench's user";
            return start;
        }
    }
    ::chmod((home + "/run").c_str(), 0700);
    const std::vector<std::string> env = environmentFor(home, display, run);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        start.error = std::strerror(errno);
        return start;
    }
    const long long startNs = nowNs();
    const pid_t pid = spawn(program + "/QzFree", {}, env, options, pipeFds[1]);
    ::close(pipeFds[1]);
    if (pid < 0) {
        ::close(pipeFds[0]);
        start.error = "fork failed";
        return start;
    }
    readMarks(pipeFds[0], startNs, start);
    ::close(pipeFds[0]);
    ::kill(pid, SIGTERM);
    if (!waitExit(pid, 3000)) {
        ::kill(pid, SIGKILL);
        waitExit(pid, 3000);
    }
    // The service this start installed goes again.
    const pid_t remover = spawn(program + "/QzSvc", {"-remove-keenguard"}, env, options, -1);
    if (remover > 0 && !waitExit(remover, 10000)) {
        ::kill(remover, SIGKILL);
        waitExit(remover, 1000);
    }
    const std::string event = "/dev/shm/qz-u" +
                              std::to_string(::geteuid() == 0 ? options.uid : ::geteuid()) +
                              "-BrevanthorixFree Restore Event";
    struct stat st = {};
    if (::lstat(event.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == (::geteuid() == 0 ? options.uid : ::geteuid()))
        ::unlink(event.c_str());
    if (!start.paintedMs)
        start.error = "no painted frame within 15 s";
    return start;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

std::optional<Options> parse(int argc, char** argv)
{
    Options options;
    if (const struct passwd* nobody = ::getpwnam("nobody"))
        options.uid = nobody->pw_uid;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--xvfb") {
            options.xvfb = true;
        } else if ((name == "--runs" || name == "--uid") && i + 1 < argc) {
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || value < 1 || value > 2000000000) {
                std::fprintf(stderr, "bench_startup: %s: expected a positive number\n%s",
                             name.c_str(), kUsage);
                return std::nullopt;
            }
            if (name == "--runs")
                options.runs = static_cast<int>(std::min(value, 100L));
            else
                options.uid = static_cast<uid_t>(value);
        } else {
            std::fprintf(stderr, "bench_startup: unknown argument %s\n%s", name.c_str(), kUsage);
            return std::nullopt;
        }
    }
    return options;
}

} // namespace

int main(int argc, char** argv)
{
    const std::optional<Options> options = parse(argc, argv);
    if (!options)
        return 2;
    const std::string program = QZ_BENCH_PROGRAM_DIR;
    char pattern[] = "/tmp/qz-startbench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("bench_startup: mkdtemp");
        return 1;
    }
    const std::string root = pattern;
    ::chmod(root.c_str(), 0755);

    std::string display;
    pid_t xvfb = -1;
    if (options->xvfb) {
        display = ":" + std::to_string(90 + ::getpid() % 500);
        xvfb = ::fork();
        if (xvfb == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
                     "tcp", "-ac", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::usleep(700000);
    }

    std::printf("QzFree start-up, %d starts on %s%s\n", options->runs,
                display.empty() ? "the offscreen platform" : ("Xvfb " + display).c_str(),
                ::geteuid() == 0 ? (" as uid " + std::to_string(options->uid)).c_str() : "");
    std::vector<double> painted;
    std::vector<double> started;
    int failures = 0;
    for (int run = 0; run < options->runs; ++run) {
        const Start start = oneStart(program, root, display, *options, run);
        if (!start.error.empty()) {
            ++failures;
            std::printf("  start %d: %s\n", run + 1, start.error.c_str());
            continue;
        }
        painted.push_back(*start.paintedMs);
        if (start.startedMs)
            started.push_back(*start.startedMs);
        std::printf(
            "  start %d: first frame %.0f ms, start work done %s\n", run + 1, *start.paintedMs,
            start.startedMs ? (std::to_string(static_cast<int>(*start.startedMs)) + " ms").c_str()
                            : "never (within 15 s)");
    }
    if (xvfb > 0) {
        ::kill(xvfb, SIGTERM);
        waitExit(xvfb, 3000);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    if (painted.empty()) {
        std::printf("no start painted a frame: no figure\n");
        return 1;
    }
    std::printf("first painted frame: median %.0f ms, best %.0f ms, worst %.0f ms (%zu starts)\n",
                median(painted), *std::min_element(painted.begin(), painted.end()),
                *std::max_element(painted.begin(), painted.end()), painted.size());
    if (!started.empty())
        std::printf("start work done: median %.0f ms (%zu starts)\n", median(started),
                    started.size());
    return failures == 0 ? 0 : 1;
}
