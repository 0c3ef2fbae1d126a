#pragma once
// Processes: enumeration through /proc, image paths, modules, termination, and starting a
// program and reading its exit code.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/types.h"

namespace qz::process {

struct ProcessEntry
{
    pid_t pid = 0;
    pid_t parentPid = 0;
    std::string exeFile;   // file name of the image ("firefox-esr"); the comm name when unreadable
    std::string imagePath; // full image path, "<unknown>" when unreadable
};

// Every process of /proc, in pid order.
std::vector<ProcessEntry> enumerate();
// The target of /proc/PID/exe, "<unknown>" when it cannot be read.
std::string imagePath(pid_t pid);
// The file-backed mappings of a process (its image and shared libraries), each once.
std::vector<std::string> modules(pid_t pid);
// Ends a process (SIGKILL); false when it does not exist or may not be signalled.
bool terminate(pid_t pid);
// True when this process may read the processes it needs (root, or its own user's).
bool enableDebugPrivilege();

// Splits a command line by the Windows command-line rules the product's callers use: blanks
// separate arguments, double quotes group ("" inside quotes is a literal quote), backslashes are
// literal except before a quote (2k of them and a quote: k and a quoting quote; 2k+1: k and
// a literal quote).
std::vector<std::string> splitCommandLine(std::string_view commandLine);

// A started program. Destroying the object does not end the program (its exit status is
// still collected when it ends, so it leaves no zombie).
class Process
{
public:
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    pid_t pid() const { return m_pid; }
    // STILL_ACTIVE (259) while it runs; its exit status, or 128 + signal when a signal ended it.
    DWORD exitCode();
    // Waits up to milliseconds (INFINITE for ever); true when it has ended.
    bool wait(DWORD milliseconds);
    // Ends the program (SIGKILL); unlike terminate(pid) it never hits a reused pid.
    bool terminate();

private:
    friend std::unique_ptr<Process> start(const std::string&, const std::vector<std::string>&,
                                          const std::string&);
    explicit Process(pid_t pid) : m_pid(pid) {}
    bool reap(bool block);

    pid_t m_pid;
    std::optional<DWORD> m_exitCode;
};

// Starts program with the arguments (argv[1..]); a name without '/' is searched in PATH;
// workingFolder empty: the caller's. The program gets only descriptors 0-2 and default signal
// handling. Null when it could not be started (missing, not executable).
std::unique_ptr<Process> start(const std::string& program,
                               const std::vector<std::string>& arguments,
                               const std::string& workingFolder = {});

} // namespace qz::process
