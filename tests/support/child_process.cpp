/*
 * Starts the running executable again as a helper process and finds the function it should run.
 * Registrations fill a name-to-function map before main; spawnChild forks and execs /proc/self/exe
 * with the flag as the first argument, and runChildIfRequested in the new image looks the name up.
 * The function's return value travels back as the exit status that waitExit collects.
 */
#include "tests/support/child_process.h"

#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qz::test {
namespace {

std::map<std::string, ChildMain>& registry()
{
    // Built on first use, so registrations made during static initialization find the map ready
    // whatever order the test files initialize in.
    static std::map<std::string, ChildMain> r;
    return r;
}

constexpr const char* kFlag = "--qz-child=";

} // namespace

ChildRegistration::ChildRegistration(const char* name, ChildMain main)
{
    registry()[name] = main;
}

Child::~Child()
{
    if (m_pid > 0)
        waitExit(5000);
}

int Child::waitExit(int timeoutMs)
{
    if (m_pid <= 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid)
            break;
        if (r < 0) {
            m_pid = -1;
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            // The pid is given up once reaped, so a later waitExit or the destructor cannot wait
            // for or kill an unrelated process that got the same number.
            m_pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    m_pid = -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

Child spawnChild(const std::string& name, const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{"/proc/self/exe", kFlag + name};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        std::vector<char*> raw;
        for (auto& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        execv("/proc/self/exe", raw.data());
        // Reached when execv fails; _exit keeps the forked copy from running the parent's exit
        // handlers.
        _exit(127);
    }
    return Child(pid);
}

int runChildIfRequested(int argc, char** argv)
{
    if (argc < 2 || std::strncmp(argv[1], kFlag, std::strlen(kFlag)) != 0)
        return -1;
    const std::string name = argv[1] + std::strlen(kFlag);
    const auto it = registry().find(name);
    if (it == registry().end())
        return 126;
    std::vector<std::string> arguments(argv + 2, argv + argc);
    return it->second(arguments);
}

} // namespace qz::test
