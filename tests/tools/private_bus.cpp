#include "tests/tools/private_bus.h"

#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qz::test {
namespace {

// Returns the child's id, or -1 when fork fails. A command that cannot be run ends the child with
// 127, so the caller learns of it only through the exit status.
pid_t spawn(const std::vector<std::string>& command, int outputFd, bool quiet = false)
{
    std::vector<char*> argv;
    for (const std::string& part : command)
        argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // A test that is killed takes its bus and services with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would ever come, so the child checks
    // for that and leaves.
    if (::getppid() != parent)
        ::_exit(127);
    // The copies made by dup2 lack the close-on-exec flag, so they survive the exec while the
    // original descriptor closes.
    if (outputFd >= 0) {
        ::dup2(outputFd, 1);
        if (quiet)
            ::dup2(outputFd, 2);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

void stop(pid_t pid)
{
    // A pid of -1 or 0 would make kill signal many processes instead of one.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

} // namespace

PrivateBus::PrivateBus()
{
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return;
    // The write end is closed here right after the spawn, so a daemon that dies early gives end of
    // file instead of a full wait.
    m_daemon = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, pipe[1]);
    ::close(pipe[1]);
    std::string line;
    pollfd wait{pipe[0], POLLIN, 0};
    // The address may arrive in pieces, so reading goes on until a line break; each wait lasts at
    // most 10 seconds.
    while (m_daemon > 0 && line.find('\n') == std::string::npos && ::poll(&wait, 1, 10000) > 0) {
        char buffer[256];
        const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        line.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe[0]);
    if (const auto end = line.find('\n'); end != std::string::npos)
        m_address = line.substr(0, end);
}

PrivateBus::~PrivateBus()
{
    for (pid_t pid : m_services)
        stop(pid);
    stop(m_daemon);
}

bool PrivateBus::startService(const std::vector<std::string>& arguments, const std::string& busName)
{
    if (m_address.empty())
        return false;
    std::vector<std::string> command = {QZ_FAKE_BUS_SERVICE, m_address};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const pid_t pid = spawn(command, -1);
    if (pid <= 0)
        return false;
    // Recorded before the wait, so the destructor also stops a service that did not get ready in
    // time.
    m_services.push_back(pid);
    // The service is ready once its name answers.
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    bool ready = false;
    // Up to 500 tries with 20 ms between them, about 10 seconds plus the time of the checks.
    // dbus-send exits with 0 only once the name has an owner.
    for (int i = 0; i < 500 && !ready; ++i) {
        const pid_t check = spawn({"dbus-send", "--bus=" + m_address, "--print-reply",
                                   "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus.GetNameOwner", "string:" + busName},
                                  devNull, true);
        int status = 0;
        ready = check > 0 && ::waitpid(check, &status, 0) == check && WIFEXITED(status) &&
                WEXITSTATUS(status) == 0;
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (devNull >= 0)
        ::close(devNull);
    return ready;
}

} // namespace qz::test
