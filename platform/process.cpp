#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/paths.h"

extern char** environ;

namespace qz::process {
namespace {

constexpr const char* kUnknownImage = "<unknown>";

std::string procFile(pid_t pid, const char* name)
{
    return "/proc/" + std::to_string(pid) + "/" + name;
}

// The parent pid and the command name from /proc/PID/stat; the name sits in parentheses and
// may itself hold blanks and parentheses, so the last ')' ends it.
bool readStat(pid_t pid, pid_t& parent, std::string& comm)
{
    std::ifstream in(procFile(pid, "stat"));
    std::string line;
    if (!std::getline(in, line))
        return false;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    parent = static_cast<pid_t>(ppid);
    return true;
}

DWORD codeFromStatus(int status)
{
    if (WIFEXITED(status))
        return static_cast<DWORD>(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return 128u + static_cast<DWORD>(WTERMSIG(status));
    return static_cast<DWORD>(-1);
}

} // namespace

std::vector<ProcessEntry> enumerate()
{
    std::vector<ProcessEntry> out;
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return out;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.empty() ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        ProcessEntry p;
        p.pid = static_cast<pid_t>(std::stol(std::string(name)));
        std::string comm;
        if (!readStat(p.pid, p.parentPid, comm))
            continue; // ended meanwhile
        p.imagePath = imagePath(p.pid);
        p.exeFile = p.imagePath == kUnknownImage ? comm : std::string(paths::fileName(p.imagePath));
        out.push_back(std::move(p));
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return out;
}

std::string imagePath(pid_t pid)
{
    if (pid <= 0)
        return kUnknownImage;
    char buffer[4096];
    const ssize_t n = ::readlink(procFile(pid, "exe").c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer)
        return kUnknownImage;
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::vector<std::string> modules(pid_t pid)
{
    std::vector<std::string> out;
    if (pid <= 0)
        return out;
    std::ifstream in(procFile(pid, "maps"));
    std::set<std::string> seen;
    const std::string image = imagePath(pid);
    if (image != kUnknownImage && in) {
        out.push_back(image);
        seen.insert(image);
    }
    std::string line;
    while (std::getline(in, line)) {
        // address perms offset dev inode path; the path starts after the inode's blanks.
        std::istringstream fields(line);
        std::string address, perms, offset, device;
        unsigned long inode = 0;
        if (!(fields >> address >> perms >> offset >> device >> inode) || inode == 0)
            continue;
        const auto slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        const std::string path = line.substr(slash);
        // Shared memory and device mappings are no modules.
        if (path.rfind("/memfd:", 0) == 0 || path.rfind("/SYSV", 0) == 0 ||
            path.rfind("/dev/", 0) == 0)
            continue;
        if (seen.insert(path).second)
            out.push_back(path);
    }
    return out;
}

bool terminate(pid_t pid)
{
    // 0 and negative numbers would signal whole process groups.
    return pid > 0 && ::kill(pid, SIGKILL) == 0;
}

bool enableDebugPrivilege()
{
    // There is no privilege to switch on: root reads every process, and any other user reads
    // their own, which is all the callers (game list, memory scan) look at; the others show
    // as "<unknown>".
    return true;
}

std::vector<std::string> splitCommandLine(std::string_view commandLine)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    const std::size_t n = commandLine.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (true) {
        while (i < n && blank(commandLine[i]))
            ++i;
        if (i >= n)
            break;
        std::string argument;
        bool quoted = false;
        while (i < n && (quoted || !blank(commandLine[i]))) {
            const char c = commandLine[i];
            if (c == '\\') {
                std::size_t slashes = 0;
                while (i < n && commandLine[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && commandLine[i] == '"') {
                    // 2k backslashes and a quote: k backslashes, the quote still quotes;
                    // 2k+1: k backslashes and a literal quote.
                    argument.append(slashes / 2, '\\');
                    if (slashes % 2 == 1) {
                        argument += '"';
                        ++i;
                    }
                } else {
                    argument.append(slashes, '\\');
                }
            } else if (c == '"') {
                if (quoted && i + 1 < n && commandLine[i + 1] == '"') {
                    argument += '"'; // "" inside quotes is one literal quote
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                argument += c;
                ++i;
            }
        }
        out.push_back(std::move(argument));
    }
    return out;
}

Process::~Process()
{
    if (m_exitCode || m_pid <= 0)
        return;
    // The program goes on; someone must still collect its status when it ends, or it would
    // stay behind as a zombie for the life of this process.
    try {
        std::thread([pid = m_pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        reap(false);
    }
}

bool Process::reap(bool block)
{
    if (m_exitCode)
        return true;
    int status = 0;
    pid_t r = 0;
    while ((r = ::waitpid(m_pid, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == m_pid) {
        m_exitCode = codeFromStatus(status);
        return true;
    }
    if (r < 0) {
        // Collected elsewhere (a handler that reaps every child): ended, code unknown.
        m_exitCode = static_cast<DWORD>(-1);
        return true;
    }
    return false;
}

DWORD Process::exitCode()
{
    reap(false);
    return m_exitCode ? *m_exitCode : STILL_ACTIVE;
}

bool Process::wait(DWORD milliseconds)
{
    if (reap(false))
        return true;
    if (milliseconds == INFINITE)
        return reap(true);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
    while (!reap(false)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
    }
    if (pidfd >= 0)
        ::close(pidfd);
    return m_exitCode.has_value();
}

bool Process::terminate()
{
    // Only while unreaped does the pid still name our child.
    return !m_exitCode && m_pid > 0 && ::kill(m_pid, SIGKILL) == 0;
}

std::unique_ptr<Process> start(const std::string& program,
                               const std::vector<std::string>& arguments,
                               const std::string& workingFolder)
{
    if (program.empty())
        return nullptr;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> raw;
    for (auto& a : argv)
        raw.push_back(a.data());
    raw.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Only standard input, output and error reach the program, whatever other threads opened.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!workingFolder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    // The program starts with default signal handling and nothing blocked.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = 0;
    const bool searchPath = program.find('/') == std::string::npos;
    const int rc =
        searchPath
            ? ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, raw.data(), environ)
            : ::posix_spawn(&pid, program.c_str(), &actions, &attributes, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0)
        return nullptr;
    return std::unique_ptr<Process>(new Process(pid));
}

} // namespace qz::process
