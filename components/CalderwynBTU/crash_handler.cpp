// The crash handlers.
//
// Inside a handler only async-signal-safe calls are made, with two deliberate exceptions that
// crash reporters on this system commonly accept: backtrace() and dladdr(), as
// backtrace_symbols_fd() uses them (the unwinder is loaded at install time, so the handler
// never loads a library). The frames are named here rather than by backtrace_symbols_fd() so
// that a call that never returns is named by its caller. Names stay mangled: demangling
// allocates.
//
// The last debug lines live in the debug channel behind a mutex, and the crashing thread may
// hold it (or the allocator's lock) at the moment of the crash. The handler therefore never
// touches them itself: it forks a copy of the process, and the copy reads the lines and writes
// them into the report. A copy that blocks on a lock held at the time of the crash, or that
// crashes on a damaged heap, is killed after a deadline and the report says so; the crashing
// process is never at risk. The fork is the raw system call, so no fork handler (which would
// take the allocator's locks in the crashing process) runs.
//
// A report is written as "<name>.txt.part" under an exclusive lock and renamed to "<name>.txt"
// when complete, so a sender never mistakes a report being written for a finished one.

#include "components/CalderwynBTU/crash_handler.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "components/CalderwynBTU/safe_format.h"
#include "platform/debug.h"
#include "platform/paths.h"

namespace qz::crash {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Room for the handler, the unwinder and dladdr on the alternate stack.
constexpr std::size_t kAlternateStackSize = 256 * 1024;
constexpr int kMaxFrames = 128;
constexpr long kDebugLinesDeadlineMs = 2000;
// A second crashing thread waits this long for the first to end the process.
constexpr long kOtherWriterWaitMs = 30000;
constexpr std::size_t kDebugLineMaxBytes = 2000;
// A fault this close to the stack pointer is most likely the stack's guard page.
constexpr std::uint64_t kStackOverflowDistance = 64 * 1024;

constexpr std::size_t kPathCapacity = 4096;

struct State
{
    char appName[256]{};
    char appVersion[128]{};
    char supportHost[256]{};
    char supportUrl[1024]{};
    std::atomic<std::uint32_t> flags{0};
    std::atomic<std::uint32_t> dumpType{0};
    std::atomic<unsigned> supportPort{9999};

    // Fixed at install.
    int folderFd = -1;
    char folderPath[kPathCapacity]{};
    char exePath[kPathCapacity]{};
    char corePattern[256]{};
    long utcOffsetSeconds = 0;
    bool sendingOn = false;
    std::atomic<bool> installed{false};

    // Set by the terminate handler just before it aborts.
    char terminateReason[1024]{};
    // The thread that writes the report (0: none yet).
    std::atomic<pid_t> writer{0};
};

constinit State g_state;
std::mutex g_setMutex; // serialises the BT_Set* calls and the install; never taken by a handler

char* fieldBuffer(Field which, std::size_t& capacity)
{
    switch (which) {
    case Field::AppName:
        capacity = sizeof g_state.appName;
        return g_state.appName;
    case Field::AppVersion:
        capacity = sizeof g_state.appVersion;
        return g_state.appVersion;
    case Field::SupportHost:
        capacity = sizeof g_state.supportHost;
        return g_state.supportHost;
    case Field::SupportUrl:
        capacity = sizeof g_state.supportUrl;
        return g_state.supportUrl;
    }
    capacity = 0;
    return nullptr;
}

std::size_t boundedLength(const char* text, std::size_t capacity)
{
    return strnlen(text, capacity);
}

pid_t currentThreadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

long elapsedMs(const timespec& since)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

void sleepMs(long ms)
{
    timespec pause{ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&pause, nullptr);
}

const char* signalName(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "signal";
    }
}

const char* codeName(int signal, int code)
{
    switch (code) {
    case SI_USER:
        return "SI_USER (sent by kill)";
    case SI_TKILL:
        return "SI_TKILL (sent by raise or abort)";
    case SI_QUEUE:
        return "SI_QUEUE (sent by sigqueue)";
    default:
        break;
    }
    if (signal == SIGSEGV && code == SEGV_MAPERR)
        return "SEGV_MAPERR (address not mapped)";
    if (signal == SIGSEGV && code == SEGV_ACCERR)
        return "SEGV_ACCERR (access not permitted)";
    if (signal == SIGBUS && code == BUS_ADRALN)
        return "BUS_ADRALN (misaligned address)";
    if (signal == SIGBUS && code == BUS_ADRERR)
        return "BUS_ADRERR (no such physical address)";
    if (signal == SIGBUS && code == BUS_OBJERR)
        return "BUS_OBJERR (hardware error, or a mapped file was truncated)";
    if (signal == SIGILL && code == ILL_ILLOPC)
        return "ILL_ILLOPC (illegal opcode)";
    if (signal == SIGILL && code == ILL_PRVOPC)
        return "ILL_PRVOPC (privileged opcode)";
    if (signal == SIGFPE && code == FPE_INTDIV)
        return "FPE_INTDIV (integer divide by zero)";
    if (signal == SIGFPE && code == FPE_INTOVF)
        return "FPE_INTOVF (integer overflow)";
    if (signal == SIGFPE && code == FPE_FLTDIV)
        return "FPE_FLTDIV (floating-point divide by zero)";
    if (signal == SIGFPE && code == FPE_FLTINV)
        return "FPE_FLTINV (invalid floating-point operation)";
    return nullptr;
}

bool isFault(int signal, int code)
{
    return code > 0 &&
           (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE);
}

struct Registers
{
    std::uint64_t instruction = 0;
    std::uint64_t stack = 0;
};

Registers registersOf(const void* context)
{
    Registers r;
    if (!context)
        return r;
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    r.instruction = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    r.stack = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    r.instruction = uc->uc_mcontext.pc;
    r.stack = uc->uc_mcontext.sp;
#else
    (void)uc;
#endif
    return r;
}

// --- the report file --------------------------------------------------------------------

struct ReportFile
{
    int fd = STDERR_FILENO;
    bool named = false;
    char finalName[128]{};
    char partName[136]{};
};

void openReportFile(ReportFile& file, const CivilTime& t, pid_t pid)
{
    if (g_state.folderFd < 0)
        return;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        FixedText name(file.finalName, sizeof file.finalName);
        name.text("crash-")
            .number(static_cast<std::uint64_t>(t.year), 4)
            .number(static_cast<std::uint64_t>(t.month), 2)
            .number(static_cast<std::uint64_t>(t.day), 2)
            .character('-')
            .number(static_cast<std::uint64_t>(t.hour), 2)
            .number(static_cast<std::uint64_t>(t.minute), 2)
            .number(static_cast<std::uint64_t>(t.second), 2)
            .character('-')
            .number(static_cast<std::uint64_t>(pid));
        if (attempt > 0)
            name.character('-').number(attempt);
        name.text(".txt");
        FixedText(file.partName, sizeof file.partName).text(file.finalName).text(".part");
        struct stat existing
        {};
        if (fstatat(g_state.folderFd, file.finalName, &existing, AT_SYMLINK_NOFOLLOW) == 0)
            continue;
        const int fd =
            openat(g_state.folderFd, file.partName,
                   O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            flock(fd, LOCK_EX);
            file.fd = fd;
            file.named = true;
            return;
        }
        if (errno != EEXIST)
            return;
    }
}

void finishReportFile(const ReportFile& file)
{
    if (!file.named)
        return;
    const bool renamed =
        renameat(g_state.folderFd, file.partName, g_state.folderFd, file.finalName) == 0;
    ::close(file.fd); // releases the lock
    SafeWriter note(STDERR_FILENO);
    note.text("Crash report written to ")
        .text(g_state.folderPath)
        .character('/')
        .text(renamed ? file.finalName : file.partName)
        .character('\n');
}

// --- the report's sections ---------------------------------------------------------------

void writeBounded(SafeWriter& out, const char* text, std::size_t capacity)
{
    out.text(text, boundedLength(text, capacity));
}

void writeHeader(int fd, int signal, const siginfo_t* info, const void* context,
                 const timespec& now)
{
    SafeWriter out(fd);
    const CivilTime local = civilTime(now.tv_sec + g_state.utcOffsetSeconds);
    const long offsetMinutes = g_state.utcOffsetSeconds / 60;
    const long absoluteOffset = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;

    out.text("Brevanthorix crash report\n");
    out.text("Application: ");
    writeBounded(out, g_state.appName, sizeof g_state.appName);
    out.text("\nVersion: ");
    writeBounded(out, g_state.appVersion, sizeof g_state.appVersion);
    out.text("\nTime: ")
        .number(static_cast<std::uint64_t>(local.year), 4)
        .character('-')
        .number(static_cast<std::uint64_t>(local.month), 2)
        .character('-')
        .number(static_cast<std::uint64_t>(local.day), 2)
        .character(' ')
        .number(static_cast<std::uint64_t>(local.hour), 2)
        .character(':')
        .number(static_cast<std::uint64_t>(local.minute), 2)
        .character(':')
        .number(static_cast<std::uint64_t>(local.second), 2)
        .character(' ')
        .character(offsetMinutes < 0 ? '-' : '+')
        .number(static_cast<std::uint64_t>(absoluteOffset / 60), 2)
        .number(static_cast<std::uint64_t>(absoluteOffset % 60), 2);
    out.text("\nProcess: ").number(static_cast<std::uint64_t>(getpid())).character(' ');
    writeBounded(out, g_state.exePath, sizeof g_state.exePath);
    out.text("\nThread: ").number(static_cast<std::uint64_t>(currentThreadId()));

    const int code = info ? info->si_code : 0;
    out.text("\nSignal: ").text(signalName(signal)).text(" (").signedNumber(signal).text(")");
    out.text(", code ").signedNumber(code);
    if (const char* name = codeName(signal, code))
        out.character(' ').text(name);
    if (info && code <= 0)
        out.text(", from process ").signedNumber(info->si_pid);
    const Registers registers = registersOf(context);
    if (info && isFault(signal, code)) {
        const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
        out.text("\nFault address: ").hex(address);
        const std::uint64_t distance =
            address > registers.stack ? address - registers.stack : registers.stack - address;
        if (signal == SIGSEGV && registers.stack != 0 && distance < kStackOverflowDistance)
            out.text("\nNote: the fault is next to the stack pointer: a stack overflow");
    }
    if (registers.instruction != 0)
        out.text("\nInstruction pointer: ").hex(registers.instruction);
    if (registers.stack != 0)
        out.text("\nStack pointer: ").hex(registers.stack);
    if (signal == SIGABRT && g_state.terminateReason[0] != '\0') {
        out.text("\nReason: ");
        writeBounded(out, g_state.terminateReason, sizeof g_state.terminateReason);
    }

    const std::uint32_t flagValue = g_state.flags.load();
    const std::uint32_t dumpValue = g_state.dumpType.load();
    out.text("\nFlags: ").number(flagValue).text(" (").hex(flagValue).text(")");
    out.text("\nDump type: ").number(dumpValue).text(" (").hex(dumpValue).text(")");
    rlimit core{};
    if (getrlimit(RLIMIT_CORE, &core) == 0) {
        if (core.rlim_cur == 0)
            out.text("; core dump: off (RLIMIT_CORE is 0)");
        else if (core.rlim_cur == RLIM_INFINITY)
            out.text("; core dump: on (no size limit)");
        else
            out.text("; core dump: on (at most ").number(core.rlim_cur).text(" bytes)");
    }
    if (g_state.corePattern[0] != '\0') {
        out.text("; core pattern: ");
        writeBounded(out, g_state.corePattern, sizeof g_state.corePattern);
    }
    out.text("\nSupport server: ");
    writeBounded(out, g_state.supportHost, sizeof g_state.supportHost);
    out.character(':').number(g_state.supportPort.load());
    out.text("\nSupport URL: ");
    writeBounded(out, g_state.supportUrl, sizeof g_state.supportUrl);
    out.text(g_state.sendingOn ? "\nSending: on, at the next start\n" : "\nSending: off\n");
}

// One frame as "#NN module(symbol+offset) [address]", or "module(+offset)" without a symbol.
void writeFrame(SafeWriter& out, int index, std::uintptr_t address, bool exact)
{
    // A return address may lie past the end of a function whose last instruction is a call
    // that never returns; the byte before it is always inside the calling function.
    const std::uintptr_t lookup = exact || address == 0 ? address : address - 1;
    Dl_info info{};
    out.character('#').number(static_cast<std::uint64_t>(index), 2).character(' ');
    if (dladdr(reinterpret_cast<void*>(lookup), &info) != 0 && info.dli_fname) {
        out.text(info.dli_fname);
        if (info.dli_sname && info.dli_saddr)
            out.character('(')
                .text(info.dli_sname)
                .character('+')
                .hex(address - reinterpret_cast<std::uintptr_t>(info.dli_saddr))
                .character(')');
        else
            out.text("(+")
                .hex(address - reinterpret_cast<std::uintptr_t>(info.dli_fbase))
                .character(')');
    } else {
        out.character('?');
    }
    out.text(" [").hex(address).text("]\n");
}

void writeBackTrace(int fd, std::uint64_t faultInstruction)
{
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    // The frames of the handler itself and of the signal delivery tell nothing: the trace
    // starts at the interrupted instruction when the unwinder found it.
    int first = 0;
    while (first < count && reinterpret_cast<std::uintptr_t>(frames[first]) != faultInstruction)
        ++first;
    if (first == count)
        first = 0;
    SafeWriter out(fd);
    out.text("\nBack trace:\n");
    for (int i = first; i < count; ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        writeFrame(out, i - first, address, address == faultInstruction);
    }
    if (count == kMaxFrames)
        out.text("(deeper frames left out)\n");
}

// Runs in the forked copy of the crashing process: nothing here can harm the original.
[[noreturn]] void copyDebugLinesAndExit(int fd)
{
    struct sigaction defaults
    {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (const int signal : kSignals)
        sigaction(signal, &defaults, nullptr);
    {
        const std::vector<std::string> lines = debug::recentLines();
        SafeWriter out(fd);
        if (lines.empty())
            out.text("(none)\n");
        for (const std::string& line : lines) {
            out.text(line.data(),
                     line.size() < kDebugLineMaxBytes ? line.size() : kDebugLineMaxBytes);
            out.character('\n');
        }
    }
    _exit(0);
}

void writeDebugLines(int fd)
{
    SafeWriter(fd).text("\nLast debug lines:\n");
    const long child = syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (child == 0)
        copyDebugLinesAndExit(fd);
    if (child < 0) {
        SafeWriter(fd).text("(not available: no process could be started to read them)\n");
        return;
    }
    const auto pid = static_cast<pid_t>(child);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                SafeWriter(fd).text("(not available: reading them failed)\n");
            return;
        }
        if (done < 0 && errno != EINTR)
            return; // children are reaped elsewhere (SIGCHLD ignored): nothing to learn
        if (elapsedMs(start) >= kDebugLinesDeadlineMs) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            SafeWriter(fd).text(
                "(not available: the debug channel was locked at the time of the crash)\n");
            return;
        }
        sleepMs(5);
    }
}

// File-backed mappings (modules and mapped files), with their addresses and offsets.
void writeModuleLine(SafeWriter& out, const char* line, std::size_t length)
{
    for (std::size_t i = 0; i + 1 < length; ++i) {
        if (line[i] == ' ' && line[i + 1] == '/') {
            out.text(line, length).character('\n');
            return;
        }
    }
}

void writeModules(int fd)
{
    SafeWriter out(fd);
    out.text("\nLoaded modules:\n");
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) {
        out.text("(not readable)\n");
        return;
    }
    char chunk[4096]{};
    char line[1024]{};
    std::size_t lineLength = 0;
    for (;;) {
        const ssize_t count = ::read(maps, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        for (ssize_t i = 0; i < count; ++i) {
            if (chunk[i] == '\n') {
                writeModuleLine(out, line, lineLength);
                lineLength = 0;
            } else if (lineLength < sizeof line) {
                line[lineLength++] = chunk[i];
            }
        }
    }
    writeModuleLine(out, line, lineLength);
    ::close(maps);
}

void writeCrashReport(int signal, const siginfo_t* info, const void* context)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    ReportFile file;
    openReportFile(file, civilTime(now.tv_sec + g_state.utcOffsetSeconds), getpid());
    writeHeader(file.fd, signal, info, context, now);
    writeBackTrace(file.fd, registersOf(context).instruction);
    writeDebugLines(file.fd);
    writeModules(file.fd);
    SafeWriter(file.fd).text("\nEnd of report\n");
    finishReportFile(file);
}

void restoreDefaultAndRaise(int signal)
{
    struct sigaction defaults
    {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    sigaction(signal, &defaults, nullptr);
    // The signal is blocked while the handler runs: it is delivered, with the default action
    // (and the system's core dump rules), as soon as the handler returns.
    raise(signal);
}

void onCrashSignal(int signal, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    const pid_t self = currentThreadId();
    pid_t expected = 0;
    if (g_state.writer.compare_exchange_strong(expected, self)) {
        writeCrashReport(signal, info, context);
    } else if (expected != self) {
        // Another thread is writing the report; it ends the process when done.
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        while (elapsedMs(start) < kOtherWriterWaitMs)
            sleepMs(10);
    }
    restoreDefaultAndRaise(signal);
    errno = savedErrno;
}

// Keeps the reason on one line of the report.
void flattenLines(char* text)
{
    for (; *text != '\0'; ++text) {
        if (*text == '\n' || *text == '\r')
            *text = ' ';
    }
}

[[noreturn]] void onTerminate()
{
    FixedText reason(g_state.terminateReason, sizeof g_state.terminateReason);
    if (const std::exception_ptr current = std::current_exception()) {
        reason.text("uncaught exception");
        if (const std::type_info* type = abi::__cxa_current_exception_type()) {
            int status = -1;
            char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
            reason.character(' ').text(status == 0 && readable ? readable : type->name());
            std::free(readable);
        }
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& error) {
            reason.text(": ").text(error.what());
        } catch (...) {
        }
    } else {
        reason.text("std::terminate called without an active exception");
    }
    flattenLines(g_state.terminateReason);
    std::abort();
}

// --- install-time preparation ------------------------------------------------------------

void readSmallFile(const char* path, char* buffer, std::size_t capacity)
{
    buffer[0] = '\0';
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    const ssize_t count = ::read(fd, buffer, capacity - 1);
    ::close(fd);
    std::size_t length = count > 0 ? static_cast<std::size_t>(count) : 0;
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\0'))
        --length;
    buffer[length] = '\0';
    flattenLines(buffer);
}

void prepareReportFolder(const std::string& folder)
{
    FixedText(g_state.folderPath, sizeof g_state.folderPath).text(folder.c_str());
    if (!paths::makeFolders(folder)) {
        debug::output("CalderwynBTU: the report folder " + folder +
                      " cannot be created; crash reports go to the standard error output");
        return;
    }
    g_state.folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_state.folderFd < 0)
        debug::output("CalderwynBTU: the report folder " + folder +
                      " cannot be opened; crash reports go to the standard error output");
}

void prepareProcessFacts()
{
    const ssize_t length = readlink("/proc/self/exe", g_state.exePath, sizeof g_state.exePath - 1);
    g_state.exePath[length > 0 ? length : 0] = '\0';
    readSmallFile("/proc/sys/kernel/core_pattern", g_state.corePattern, sizeof g_state.corePattern);
    const time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local))
        g_state.utcOffsetSeconds = local.tm_gmtoff;
}

bool installAlternateStack()
{
    std::size_t size = kAlternateStackSize;
#ifdef _SC_SIGSTKSZ
    const long minimum = sysconf(_SC_SIGSTKSZ);
    if (minimum > 0 && static_cast<std::size_t>(minimum) * 4 > size)
        size = static_cast<std::size_t>(minimum) * 4;
#endif
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // One guard page below the stack: an overflow of the handler itself faults cleanly.
    void* base =
        mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        return false;
    mprotect(base, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(base) + page;
    stack.ss_size = size;
    stack.ss_flags = 0;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(base, size + page);
        return false;
    }
    return true;
}

} // namespace

std::size_t fieldCapacity(Field which)
{
    std::size_t capacity = 0;
    fieldBuffer(which, capacity);
    return capacity - 1;
}

bool setField(Field which, std::string_view utf8)
{
    std::size_t capacity = 0;
    char* buffer = fieldBuffer(which, capacity);
    if (!buffer || utf8.size() >= capacity ||
        utf8.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        return false;
    std::lock_guard lock(g_setMutex);
    std::memcpy(buffer, utf8.data(), utf8.size());
    buffer[utf8.size()] = '\0';
    return true;
}

std::string field(Field which)
{
    std::size_t capacity = 0;
    const char* buffer = fieldBuffer(which, capacity);
    std::lock_guard lock(g_setMutex);
    return std::string(buffer, boundedLength(buffer, capacity));
}

void setFlags(std::uint32_t value)
{
    g_state.flags = value;
}

std::uint32_t flags()
{
    return g_state.flags;
}

void setDumpType(std::uint32_t value)
{
    g_state.dumpType = value;
}

std::uint32_t dumpType()
{
    return g_state.dumpType;
}

void setSupportPort(unsigned port)
{
    g_state.supportPort = port;
}

unsigned supportPort()
{
    return g_state.supportPort;
}

bool installHandlers(const std::string& reportFolder, bool sendingOn)
{
    std::lock_guard lock(g_setMutex);
    if (g_state.installed)
        return true;
    prepareReportFolder(reportFolder);
    prepareProcessFacts();
    g_state.sendingOn = sendingOn;
    // The first backtrace() loads the unwinder library, which a handler must never do.
    void* frames[4];
    [[maybe_unused]] const int warmUp = backtrace(frames, 4);
    if (!installAlternateStack())
        debug::output("CalderwynBTU: no alternate signal stack; a stack overflow ends the "
                      "program without a report");

    struct sigaction action
    {};
    action.sa_sigaction = onCrashSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // A fault inside the handler then ends the process at once instead of recursing.
    for (const int signal : kSignals)
        sigaddset(&action.sa_mask, signal);
    bool installed = true;
    for (const int signal : kSignals)
        installed = sigaction(signal, &action, nullptr) == 0 && installed;
    std::set_terminate(onTerminate);
    g_state.installed = installed;
    return installed;
}

bool handlersInstalled()
{
    return g_state.installed;
}

} // namespace qz::crash
