// FLTLIB.so driven as the service drives it. The events come from child processes opening
// files on a tmpfs that each test mounts in the test process's own mount namespace, so no mark
// ever reaches a mount of the machine, and everything goes when the process ends.

#include "components/FLTLIB/fltlib.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/openat2.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using qz::test::readFile;
using qz::test::spawnChild;
using qz::test::writeFile;

// ----- The private mount namespace -------------------------------------------------------

bool g_privateMounts = false;

// unshare needs a single-threaded process, so it happens before the first test starts a thread.
// With propagation made private, mounts made here are seen by this process and its children
// only.
class PrivateMountsEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // Without root, or when unshare fails, g_privateMounts stays false. PrivateTmpfs then
        // mounts nothing and FilterTest skips its tests, so nothing is ever mounted in the
        // machine's own namespace.
        if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0)
            return;
        // A new namespace starts with the propagation of the old one, and a shared root would
        // carry later mounts back to it. MS_REC applies the change to each mount below "/", not
        // just to the root. The flag is set only when this succeeds, because the tests must not
        // mount without it.
        g_privateMounts = mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }
};
// The initializer runs before main, so the environment is registered in time for RUN_ALL_TESTS.
// GoogleTest takes ownership of the object and deletes it. The variable exists only to make the
// call happen, hence maybe_unused.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new PrivateMountsEnvironment);

// A tmpfs of the test's own, unmounted when the object goes (also when the test fails).
class PrivateTmpfs
{
public:
    // A failed or omitted mount is not an error here: m_mounted stays false and path() still names
    // an ordinary temporary folder. Callers must ask mounted() before they watch the path, since a
    // mount mark on it would otherwise cover the file system that holds the folder.
    PrivateTmpfs()
    {
        if (g_privateMounts)
            m_mounted = mount("tmpfs", m_folder.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                              "size=64m,mode=0755") == 0;
    }
    ~PrivateTmpfs()
    {
        // MNT_DETACH takes the tree out of the namespace even while a descriptor or a child still
        // uses it; a plain unmount would fail with EBUSY. This body runs before m_folder is
        // destroyed, so the folder is no longer a mount point when its own clean-up comes.
        if (m_mounted)
            umount2(m_folder.path().c_str(), MNT_DETACH);
    }
    // A copy would unmount the same path a second time, so the object stays with one owner.
    PrivateTmpfs(const PrivateTmpfs&) = delete;
    PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& path() const { return m_folder.path(); }
    std::string file(const std::string& name) const { return m_folder.file(name); }

private:
    // Declared before m_mounted and built before the constructor body, which needs the path as its
    // mount point.
    qz::test::TempFolder m_folder;
    bool m_mounted = false;
};

// ----- Child processes -------------------------------------------------------------------

bool waitForFile(const std::string& path)
{
    // 2000 tries with 5 ms between them give up after about 10 s, so a lost signal ends in a
    // failed step instead of a hang.
    for (int i = 0; i < 2000; ++i) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// The errno of one open in the given mode, 0 when it succeeded.
int openInMode(const std::string& path, const std::string& mode)
{
    int fd = -1;
    if (mode == "openat2r") {
        // The structure has to be zeroed: the kernel refuses openat2 with EINVAL when unknown
        // flags are set, or when a mode is given without O_CREAT. The raw system call is used so
        // that the open really goes through openat2 and not through open.
        open_how how = {};
        how.flags = O_RDONLY;
        fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    } else {
        // "rt" asks for read access but still changes the file, because O_TRUNC empties it. That
        // makes it a separate case from "r" for the folder protection. A mode that is not in this
        // list becomes -1.
        const int flags = mode == "r"    ? O_RDONLY
                          : mode == "w"  ? O_WRONLY
                          : mode == "rw" ? O_RDWR
                          : mode == "rt" ? O_RDONLY | O_TRUNC
                          : mode == "wc" ? O_WRONLY | O_CREAT
                                         : -1;
        // A misspelled mode ends with 125, which cannot be mistaken for the 0 or the EPERM that
        // the tests expect.
        if (flags < 0)
            return 125;
        // The 0644 matters only for "wc", the one mode here with O_CREAT.
        fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    }
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

// Steps: "open:MODE:PATH", "wait:FILE" (until it exists), "touch:FILE", "cat:PATH" (exec). Exits
// with the errno of the first open that failed, 0 when all went as asked.
QZ_TEST_CHILD(steps)
{
    // The steps run in order and the first one that fails ends the child, so a later step may rely
    // on the earlier ones. The exit codes from 122 up are failures of the steps themselves, apart
    // from the errno values that an open returns.
    for (const auto& step : arguments) {
        if (step.starts_with("open:")) {
            // "open:" takes five characters, so the mode starts at index 5 and the next colon ends
            // it. For "open:rw:/a/b" that colon is at index 7: the mode is the two characters "rw"
            // and the path starts at index 8. Later colons stay part of the path.
            const std::size_t colon = step.find(':', 5);
            if (const int error = openInMode(step.substr(colon + 1), step.substr(5, colon - 5)))
                return error;
        } else if (step.starts_with("wait:")) {
            if (!waitForFile(step.substr(5)))
                return 124;
        } else if (step.starts_with("touch:")) {
            writeFile(step.substr(6), "");
        } else if (step.starts_with("run:")) { // the errno of an exec, 0 when the program ran
            // The exec happens in a second process, so this child survives it and can go on with
            // its next step. An exec error can only come back as an exit code: EPERM travels as
            // 126 and is turned into EPERM again below, while another error travels as 125 and
            // ends as 122. A program run this way must therefore end with 0 to count as started.
            const pid_t pid = fork();
            if (pid == 0) {
                const std::string program = step.substr(4);
                execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
                // _exit leaves without running the exit handlers and stream buffers copied by
                // fork, which belong to the parent.
                _exit(errno == EPERM ? 126 : 125);
            }
            int status = 0;
            if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
                return 123;
            if (WEXITSTATUS(status) == 126)
                return EPERM;
            if (WEXITSTATUS(status) != 0)
                return 122;
        } else if (step.starts_with("cat:")) { // becomes another program, which opens the file
            // The output of cat goes to /dev/null, so the file's content does not mix with the
            // test output. The exec keeps the process id but replaces the program, so steps after
            // "cat:" are never reached and the exit code is that of cat. The return below is met
            // only when the exec fails.
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, STDOUT_FILENO);
            execl("/usr/bin/cat", "cat", step.substr(4).c_str(), static_cast<char*>(nullptr));
            return 126;
        }
    }
    return 0;
}

// Starts a program (argument 0) as many times as argument 1 says, one after the other, with the
// arguments after argument 2; a start fails unless the program ends with the exit code in
// argument 2. Exits with the number of starts that failed (at most 100).
QZ_TEST_CHILD(startMany)
{
    // Argument 0 is the program, 1 the count, 2 the expected exit code and the rest go to the
    // program. With {"/x/tee", "50", "0", "-a", "/x/data"} the program is started 50 times as
    // "/x/tee -a /x/data", and each start must end with 0. The calls to at() throw when an
    // argument is left out.
    const std::string program = arguments.at(0);
    const int count = std::stoi(arguments.at(1));
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            // Standard input is /dev/null as well, so a program that reads it, such as tee, sees
            // the end of its input at once and finishes.
            const int quiet = open("/dev/null", O_RDWR);
            dup2(quiet, STDIN_FILENO);
            dup2(quiet, STDOUT_FILENO);
            dup2(quiet, STDERR_FILENO);
            // argv[0] is the program's path by convention, and execv needs the null pointer at the
            // end to know where the list stops. The const_cast is harmless because execv does not
            // change the strings.
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (std::size_t a = 3; a < arguments.size(); ++a)
                argv.push_back(const_cast<char*>(arguments[a].c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(errno == EPERM ? 126 : 125);
        }
        int status = 0;
        // The order of the conditions matters: status is examined only after waitpid has returned
        // this very child, and a failed fork counts as a failed start. A refused exec ends with
        // 126 and so counts too, unless argument 2 asks for that code.
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != std::stoi(arguments.at(2)))
            ++failed;
    }
    // An exit status keeps only eight bits, so 256 failures would read as 0, a success. The cap
    // keeps the number truthful about whether there were failures.
    return std::min(failed, 100);
}

// Without root neither fanotify nor the connector may be had.
QZ_TEST_CHILD(asNobody)
{
    // The order is forced: changing the groups needs the privilege that setresuid gives up, so the
    // user id goes last. Real, effective and saved ids are all set, which leaves no way back to
    // root.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
        return 10;
    // Both flags start at 7, neither of the expected values, so reading 0 afterwards proves that
    // the call wrote them. The query itself must succeed without privilege and merely report 0.
    // Exit codes 10 to 13 tell the parent which step went wrong.
    std::uint8_t registered = 7, other = 7;
    if (FlQueryDriver(&registered, &other) < 0)
        return 11;
    if (registered != 0 || other != 0)
        return 12;
    return FlStartScanner2(1, 5, 0, 0, 8, 0, 0) == FL_STATUS_ACCESS_DENIED ? 0 : 13;
}

// Process protection is a list only; the debug output says so once.
QZ_TEST_CHILD(processProtection)
{
    const auto self = static_cast<std::uint64_t>(getpid());
    // The same process id is added twice, and it takes two removals before the third one answers
    // FL_STATUS_NOT_FOUND, so the list counts its additions. The chain stops at the first
    // unexpected status, and the order of the calls is part of the check.
    const bool listed =
        FlSetOpt(FL_OPTION_PROCESS_PROTECTION_SETTING, 0, 3) == 0 &&
        FlSetOpt(FL_OPTION_PROCESS_PROTECTION_ADD, 0, self) == 0 &&
        FlSetOpt(FL_OPTION_PROCESS_PROTECTION_ADD, 0, self) == 0 &&
        FlSetOpt(FL_OPTION_PROCESS_PROTECTION_REMOVE, 0, self) == 0 &&
        FlSetOpt(FL_OPTION_PROCESS_PROTECTION_REMOVE, 0, self) == 0 &&
        FlSetOpt(FL_OPTION_PROCESS_PROTECTION_REMOVE, 0, self) == FL_STATUS_NOT_FOUND &&
        FlSetOpt(FL_OPTION_PROCESS_PROTECTION_CLEAR, 0, 1) == 0;
    return listed ? 0 : 1;
}

// ----- Callbacks -------------------------------------------------------------------------

struct ScanCall
{
    std::uint32_t slot = 0;
    std::uint64_t context = 0;
    std::string path;
    std::string content;
    std::uint64_t id1 = 0;
    std::uint64_t id2 = 0;
    // Only the number is kept, for comparison later. After the callback the descriptor is normally
    // closed by the library, so the number must not be used as an open file unless the callback
    // took the handle.
    int fd = -1;
};

// One call of onProcess, with the image already converted to UTF-8; a null image is stored as an
// empty string.
struct ProcessCall
{
    std::uint32_t pid;
    std::string image;
    std::uint32_t kind;
};

// Shared between the test's thread and the library's threads that run the callbacks. The mutex
// guards the recorded data, and the callbacks notify changed after each change so that
// FilterTest::waitFor can test its condition again. The plain settings further down are set by the
// tests without the mutex, so change them only while no callback can be reading them.
struct Recorder
{
    std::mutex mutex;
    std::condition_variable changed;
    // An entry is added when a callback begins, not when it ends, so a stuck callback is already
    // counted here. Compare with returned, which counts the finished ones.
    std::vector<ScanCall> calls;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> closes;
    std::vector<ProcessCall> processes;
    std::vector<int> takenFds;
    int running = 0;
    // The highest value that running has reached. It never goes down, which lets the callbacks
    // wait on it without missing a short peak.
    int mostRunning = 0;
    int returned = 0;
    bool slotReentered = false;
    // One flag for each of the slots 0 to 5, set while a callback for that slot is under way.
    // Finding it set on entry means that two callbacks share a slot, which slotReentered
    // remembers.
    bool busy[6] = {};
    // What the callback does.
    std::atomic<std::int32_t> answer{FL_ANSWER_CONTINUE}; // changed while the scanner runs
    std::string denyName;    // a file of this name is answered FL_ANSWER_DENY
    std::string exemptImage; // a process that starts this program is exempted, as the service does
    int exemptDelayMs = 0;   // after this long
    bool takeHandle = false;
    bool openPathItself = false;
    bool block = false; // until released
    bool released = false;
    int holdUntilRunning = 0; // until this many callbacks run at once
    // Atomic, because the callback reads it before it takes the mutex and a test changes it while
    // the scanner runs.
    std::atomic<bool> stopFromCallback{false};
    std::atomic<std::int32_t> stopStatus{0};
};

// The callbacks have no parameter for a user pointer, so they reach the current test's recorder
// through this global. FilterTest sets it before it registers them and clears it only after the
// scanner has stopped; a callback outside that span would dereference null.
Recorder* g_recorder = nullptr;

// Runs on a thread of the library, possibly several at once for different slots, while the process
// that opened the file waits for the answer. What may take long or call back into the library
// comes before the mutex is taken, so the slots do not hold each other up there. The rest records
// the call, waits if the test asks for it, and picks the answer.
std::int32_t onAccessScan(std::uint32_t slot, std::uint64_t context, const char16_t* path,
                          std::int64_t* handle, std::uint64_t id1, std::uint64_t id2)
{
    Recorder& r = *g_recorder;
    ScanCall call{slot, context, path ? qz::U8(path) : "", "", id1, id2, static_cast<int>(*handle)};
    char buffer[256];
    // pread reads from offset 0 and leaves the file position alone. At most 256 bytes are kept,
    // which is plenty for the short texts of these tests; an empty or unreadable file leaves
    // content empty.
    if (const ssize_t n = pread(call.fd, buffer, sizeof buffer, 0); n > 0)
        call.content.assign(buffer, static_cast<std::size_t>(n));
    // Asked for without holding the recorder's mutex. A stop from inside a callback would have to
    // wait for this same callback, so the status is kept for the test to check.
    if (r.stopFromCallback)
        r.stopStatus = FlStopScanner();
    if (r.openPathItself && path) {
        const int fd = open(call.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
    }
    std::unique_lock lock(r.mutex);
    // The flag stays set across the waits below. Those waits give up the mutex, so a second
    // callback on the same slot could get in and would find the flag set.
    if (slot < 6) {
        r.slotReentered = r.slotReentered || r.busy[slot];
        r.busy[slot] = true;
    }
    r.calls.push_back(call);
    r.mostRunning = std::max(r.mostRunning, ++r.running);
    r.changed.notify_all();
    // Leaves the callback stuck, as a hung scanner would be, until a test or TearDown sets
    // released. The 15 s limit keeps a failed test from hanging for good.
    if (r.block)
        r.changed.wait_for(lock, 15s, [&] { return r.released; });
    // Tests mostRunning and not running: once enough callbacks have met, the condition stays true,
    // so those that come later do not wait for company again.
    if (r.holdUntilRunning)
        r.changed.wait_for(lock, 10s, [&] { return r.mostRunning >= r.holdUntilRunning; });
    // Writing FL_NO_HANDLE tells the library that the descriptor now belongs to the callback. It
    // goes into takenFds first, because from then on TearDown is the one that closes it.
    if (r.takeHandle) {
        r.takenFds.push_back(static_cast<int>(*handle));
        *handle = FL_NO_HANDLE;
    }
    if (slot < 6)
        r.busy[slot] = false;
    --r.running;
    ++r.returned;
    r.changed.notify_all();
    // denyName goes before the general answer and is compared with the last part of the path only,
    // so one file can be refused while the others get the usual answer.
    if (!r.denyName.empty() && std::filesystem::path(call.path).filename() == r.denyName)
        return FL_ANSWER_DENY;
    return r.answer;
}

// Called with the same pair of ids that the scan callback got, which lets a test match the two. It
// follows the scan callback, so waiting for closes shows that the library is done with an open.
std::int32_t onClose(std::uint64_t id1, std::uint64_t id2)
{
    std::lock_guard lock(g_recorder->mutex);
    g_recorder->closes.emplace_back(id1, id2);
    g_recorder->changed.notify_all();
    return 0;
}

std::int32_t onProcess(std::uint32_t pid, const char16_t* image, std::uint32_t kind)
{
    const std::string path = image ? qz::U8(image) : "";
    // Only the start of the exact image path triggers the exemption. It is given from inside the
    // callback, on the library's thread, before the callback returns. The delay and the option
    // call come before the mutex is taken, so scan callbacks can record meanwhile.
    if (kind == FL_PROCESS_CREATED && !g_recorder->exemptImage.empty() &&
        path == g_recorder->exemptImage) {
        // A busy service takes a while to answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(g_recorder->exemptDelayMs));
        FlSetOpt(FL_OPTION_EXCEPTION_ADD, 0, pid);
    }
    std::lock_guard lock(g_recorder->mutex);
    // Limits the memory used when very many process events arrive. Events beyond the limit are
    // dropped from the record, but waiting tests are still notified.
    if (g_recorder->processes.size() < 200000)
        g_recorder->processes.push_back({pid, image ? qz::U8(image) : "", kind});
    g_recorder->changed.notify_all();
    return 0;
}

// FlSetOpt takes its value as a 64-bit integer, so a callback is passed as the number of its
// address. The argument must be a function or a plain function pointer; a lambda needs the unary
// plus to become one.
template <typename Function> std::uint64_t address(Function function)
{
    return reinterpret_cast<std::uintptr_t>(function);
}

std::int32_t setText(std::uint32_t option, const std::string& text)
{
    // The library expects UTF-16 with the length in bytes and no terminator counted. "/opt/x" has
    // 6 units, so the length passed is 12.
    const std::u16string wide = qz::W(text);
    return FlSetOptVarlen(option, 0, static_cast<std::uint32_t>(wide.size() * 2), wide.data());
}

// Options back to what a freshly loaded library has.
void resetOptions()
{
    // The options belong to the process and outlive a single test, so whatever one test leaves set
    // would change the next. Call this with the scanner stopped, as TearDown does, because the
    // callbacks are taken away here.
    FlSetOpt(FL_OPTION_ON_ACCESS_SCAN_CALLBACK, 0, 0);
    FlSetOpt(FL_OPTION_CLOSE_NOTIFY_CALLBACK, 0, 0);
    FlSetOpt(FL_OPTION_PROCESS_NOTIFY_CALLBACK, 0, 0);
    FlSetOpt(FL_OPTION_SCAN_TIMEOUT, 0, 5000);
    FlSetOpt(FL_OPTION_NOTIFY_ONLY, 0, 0);
    FlSetOpt(FL_OPTION_ON_ACCESS_SCANNING, 0, 1);
    FlSetOpt(FL_OPTION_FILE_PROTECTION_CLEAR, 0, 1);
    FlSetOpt(FL_OPTION_FILE_PROTECTION_SETTING, 0, 3);
    FlSetOpt(FL_OPTION_EXCLUDED_FOLDERS_CLEAR, 0, 1);
    FlSetOpt(FL_OPTION_EXCLUDED_EXTENSIONS_CLEAR, 0, 1);
    FlSetOpt(FL_OPTION_EXCEPTION_RELEASE_ALL, 0, 1);
    FlSetOpt(FL_OPTION_SCAN_CACHE_CLEAR, 0, 1);
    // An empty list counts as not given, and then the start reads the watch list from the
    // registry. The test of the registry value depends on this line having run after the earlier
    // tests.
    FlSetOptVarlen(FL_OPTION_WATCH_LIST, 0, 0, nullptr);
}

// The marks of this process's fanotify group as the kernel lists them (/proc/self/fdinfo).
struct KernelMarks
{
    bool found = false;                   // a fanotify group exists
    std::size_t mounts = 0;               // mount marks
    std::map<unsigned long, bool> inodes; // inode number -> has a non-empty ignore mask
    // The marks are looked up by inode number alone, without the device, so ask only about files
    // on the test's own tmpfs. A path that cannot be read counts as not ignored. An inode that is
    // marked without an ignore mask gives false here but true in marks().
    bool ignores(const std::string& path) const
    {
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            return false;
        const auto it = inodes.find(static_cast<unsigned long>(st.st_ino));
        return it != inodes.end() && it->second;
    }
    bool marks(const std::string& path) const
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 &&
               inodes.count(static_cast<unsigned long>(st.st_ino)) > 0;
    }
};

// Reads the kernel's own list and not the library's bookkeeping, so the tests see what is really
// in force. Each call takes a fresh snapshot; a test that waits for a change has to call it again.
KernelMarks kernelMarks()
{
    KernelMarks marks;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return marks;
    std::vector<std::string> groups;
    while (const dirent* entry = readdir(dir)) {
        // readlink adds no terminator. The zeroed array together with the one byte held back
        // guarantees one; a longer link is cut off and simply does not match.
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target) == "anon_inode:[fanotify]")
            groups.push_back(entry->d_name);
    }
    closedir(dir);
    // The descriptor names were collected first, so the files opened here cannot disturb the walk
    // through /proc/self/fd.
    for (const std::string& fd : groups) {
        marks.found = true;
        std::istringstream lines(readFile("/proc/self/fdinfo/" + fd));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("fanotify mnt_id:", 0) == 0)
                ++marks.mounts;
            if (line.rfind("fanotify ino:", 0) != 0)
                continue;
            // "fanotify ino:" is 13 characters long and the number after it is hexadecimal, so
            // "fanotify ino:2f sdev:..." gives inode 47. stoul stops at the space by itself.
            // "ignored_mask:" also has 13 characters, which is why the same offset appears below.
            const unsigned long inode = std::stoul(line.substr(13), nullptr, 16);
            const std::size_t ignored = line.find("ignored_mask:");
            const bool ignoring = ignored != std::string::npos &&
                                  std::stoul(line.substr(ignored + 13), nullptr, 16) != 0;
            // The same inode may be listed more than once. Joining the entries with "or" keeps a
            // non-empty ignore mask from being lost to a later line without one.
            marks.inodes[inode] = marks.inodes[inode] || ignoring;
        }
    }
    return marks;
}

std::size_t countEntries(const char* folder)
{
    // Names that start with a dot are left out, which drops "." and "..". For /proc/self/fd the
    // count includes the descriptor that opendir itself uses; this adds one to each count alike,
    // so two counts can still be compared. A folder that cannot be opened gives 0.
    std::size_t count = 0;
    if (DIR* dir = opendir(folder)) {
        while (const dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// True when fd still names the file at path (the library did not close it).
bool descriptorNames(int fd, const std::string& path)
{
    // It is not enough that fd is open: a closed number is soon given to another file. Device and
    // inode together show whether it is still the same file.
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// ----- Options (no privilege needed) -----------------------------------------------------

TEST(FltlibOptions, AcceptsTheServicesStartAndReleaseSequence)
{
    const auto self = static_cast<std::uint64_t>(getpid());
    // Stands in for the callbacks that this test never expects to run. The plus turns the lambda
    // into a plain function pointer, which address() needs.
    const std::uint64_t unused = address(+[]() -> std::int32_t { return 0; });
    // The options are written as numbers, so a constant changed in the header cannot change both
    // sides of the check together. The order counts as well, since removals follow the additions
    // they undo.
    const std::pair<std::uint32_t, std::uint64_t> sequence[] = {{0x10001003, unused},
                                                                {0x10001001, unused},
                                                                {0x10001002, unused},
                                                                {0x10001012, address(onAccessScan)},
                                                                {0x1000100f, address(onClose)},
                                                                {0x10001006, unused},
                                                                {0x10001007, unused},
                                                                {0x10001008, unused},
                                                                {0x1000100a, unused},
                                                                {0x1000100e, address(onProcess)},
                                                                {0x2000114, 1},
                                                                {0x2000107, 0},
                                                                {0x2000119, 1},
                                                                {0x2000103, 11000},
                                                                {0x2000700, self},
                                                                {0x2000702, self},
                                                                {0x2000114, 1},
                                                                {0x2010101, 1},
                                                                {0x2000112, 1},
                                                                {0x2000111, 1},
                                                                {0x2000901, 3},
                                                                {0x2000902, self},
                                                                {0x2000501, 3},
                                                                {0x2000708, self},
                                                                {0x2000709, self},
                                                                {0x2000701, self},
                                                                {0x2000903, self},
                                                                {0x2000904, 1},
                                                                // release
                                                                {0x2000d04, 1},
                                                                {0x2000d14, 1},
                                                                {0x200070e, 1},
                                                                {0x2000505, 1},
                                                                {0x2000904, 1},
                                                                {0x2010101, 1}};
    // Each status that is not negative counts as accepted, so this test does not insist on exactly
    // 0. The option is printed in hexadecimal on failure, as it is written in the table.
    for (const auto& [option, value] : sequence)
        EXPECT_GE(FlSetOpt(option, 0, value), 0) << std::hex << option;
    EXPECT_GE(FlSetOpt(0x10001004, 0, unused), 0);
    EXPECT_GE(setText(FL_OPTION_FILE_PROTECTION_ADD_FOLDER, "/OPT/BREVANTHORIX/"), 0);
    EXPECT_GE(setText(FL_OPTION_EXCLUDED_FOLDER_ADD, "/var/cache"), 0);
    EXPECT_GE(setText(FL_OPTION_EXCLUDED_EXTENSION_ADD, ".log"), 0);
    EXPECT_GE(setText(FL_OPTION_WATCH_LIST, "/mnt/a;/mnt/b/"), 0);
    EXPECT_EQ(FlStopScanner(), 0); // nothing runs: stopping still succeeds
    resetOptions();
}

TEST(FltlibOptions, RefusesBadValuesWithNegativeStatus)
{
    struct Case
    {
        std::uint32_t option;
        std::uint32_t reserved;
        std::uint64_t value;
        std::int32_t status;
    };
    // The rows sit on the edges of the accepted ranges: a scan timeout of 0 or 600001 is refused,
    // and so is a non-zero reserved argument. The value 1ull << 32 would become 0 if it were cut
    // to 32 bits, so it must be refused as a whole. A text option given through FlSetOpt is
    // refused as well.
    const Case cases[] = {
        {0x12345678, 0, 1, FL_STATUS_NOT_SUPPORTED},
        {FL_OPTION_SCAN_CACHE_CLEAR, 1, 1, FL_STATUS_INVALID_PARAMETER},
        {FL_OPTION_SCAN_TIMEOUT, 0, 0, FL_STATUS_INVALID_PARAMETER},
        {FL_OPTION_SCAN_TIMEOUT, 0, 600001, FL_STATUS_INVALID_PARAMETER},
        {FL_OPTION_EXCEPTION_ADD, 0, 0, FL_STATUS_INVALID_PARAMETER},
        {FL_OPTION_EXCEPTION_ADD, 0, 1ull << 32, FL_STATUS_INVALID_PARAMETER},
        {FL_OPTION_EXCEPTION_ADD, 0, 0x7ffffff0, FL_STATUS_NOT_FOUND}, // beyond any pid_max
        {FL_OPTION_HELPER_REMOVE, 0, 0x7ffffff0, FL_STATUS_NOT_FOUND},
        {FL_OPTION_PROCESS_PROTECTION_ADD, 0, 0, FL_STATUS_INVALID_PARAMETER},
        {FL_OPTION_FILE_PROTECTION_ADD_FOLDER, 0, 0x1000, FL_STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FlSetOpt(c.option, c.reserved, c.value), c.status) << std::hex << c.option;

    const std::u16string folder = u"/opt/x";
    const std::u16string big(40000, u'a');
    struct TextCase
    {
        std::uint32_t option;
        std::uint32_t length;
        const void* data;
        std::int32_t status;
    };
    // Length 5 would end in the middle of a UTF-16 unit, and 80000 is the full size in bytes of
    // the 40000 units in big. A length without data and data of length 0 are both refused. An
    // option that takes a number is an invalid parameter here, while an unknown one is not
    // supported.
    const TextCase texts[] = {
        {FL_OPTION_FILE_PROTECTION_ADD_FOLDER, 5, folder.data(), FL_STATUS_INVALID_PARAMETER},
        {FL_OPTION_FILE_PROTECTION_ADD_FOLDER, 8, nullptr, FL_STATUS_INVALID_PARAMETER},
        {FL_OPTION_FILE_PROTECTION_ADD_FOLDER, 0, nullptr, FL_STATUS_INVALID_PARAMETER},
        {FL_OPTION_FILE_PROTECTION_ADD_FOLDER, 80000, big.data(), FL_STATUS_INVALID_PARAMETER},
        {FL_OPTION_SCAN_TIMEOUT, 12, folder.data(), FL_STATUS_INVALID_PARAMETER},
        {0x2000e7f, 12, folder.data(), FL_STATUS_NOT_SUPPORTED},
    };
    for (const auto& t : texts)
        EXPECT_EQ(FlSetOptVarlen(t.option, 0, t.length, t.data), t.status) << std::hex << t.option;
    EXPECT_EQ(FlSetOptVarlen(FL_OPTION_FILE_PROTECTION_ADD_FOLDER, 1, 12, folder.data()),
              FL_STATUS_INVALID_PARAMETER);
    for (const char* bad : {"relative/x", "C:\\BREVANTHORIX\\", ""})
        EXPECT_EQ(setText(FL_OPTION_FILE_PROTECTION_ADD_FOLDER, bad), FL_STATUS_INVALID_PARAMETER)
            << bad;
    // One bad entry refuses the whole list, even though the entry before it is good.
    EXPECT_EQ(setText(FL_OPTION_WATCH_LIST, "/mnt/a;relative"), FL_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(setText(FL_OPTION_EXCLUDED_EXTENSION_ADD, "a/b"), FL_STATUS_INVALID_PARAMETER);

    EXPECT_EQ(FlStartScanner2(0, 5, 0, 0, 8, 0, 0), FL_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FlStartScanner2(1, 6, 0, 0, 8, 0, 0), FL_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FlQueryDriver(nullptr, nullptr), FL_STATUS_INVALID_PARAMETER);
    resetOptions();
}

TEST(FltlibOptions, ProcessProtectionIsAListAndSaysOnceThatItIsNotEnforced)
{
    qz::test::TempFolder folder;
    const std::string log = folder.file("debug.txt");
    // The variable is set only around the start of the child, which inherits it, so the debug
    // output of this process is not redirected. A new process also means that a notice given by
    // earlier tests here cannot spoil the count.
    setenv("QZ_DEBUG_OUTPUT", log.c_str(), 1);
    auto child = spawnChild("processProtection");
    unsetenv("QZ_DEBUG_OUTPUT");
    EXPECT_EQ(child.waitExit(), 0);
    const std::string text = readFile(log);
    const std::string notice = "process protection cannot be enforced";
    const std::size_t first = text.find(notice);
    ASSERT_NE(first, std::string::npos) << text;
    // Searching again from one character past the first hit finds a second notice wherever it
    // stands, so this is the check that it is given only once.
    EXPECT_EQ(text.find(notice, first + 1), std::string::npos) << text;
}

// ----- On-access scanning and process events (root) ---------------------------------------

class FilterTest : public ::testing::Test
{
protected:
    // The checks go from the plainest reason to the most special one, and a skip leaves the
    // function at once. m_tmpfs is a member, so its mount has already been tried by now. The
    // recorder has to be in place before the callbacks are registered.
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "skipped: fanotify permission events and the process connector need "
                            "root";
        std::uint8_t registered = 0, other = 0;
        ASSERT_GE(FlQueryDriver(&registered, &other), 0);
        if (!registered)
            GTEST_SKIP() << "skipped: fanotify permission events are not available here";
        if (!m_tmpfs.mounted())
            GTEST_SKIP() << "skipped: no private mount namespace for the test's tmpfs";
        g_recorder = &m_recorder;
        ASSERT_EQ(FlSetOpt(FL_OPTION_ON_ACCESS_SCAN_CALLBACK, 0, address(onAccessScan)), 0);
        ASSERT_EQ(FlSetOpt(FL_OPTION_CLOSE_NOTIFY_CALLBACK, 0, address(onClose)), 0);
        ASSERT_EQ(FlSetOpt(FL_OPTION_PROCESS_NOTIFY_CALLBACK, 0, address(onProcess)), 0);
    }

    void TearDown() override
    {
        {
            // GoogleTest calls TearDown after a skipped or failed test too, so this must work when
            // nothing was started. Callbacks that are still blocked are let go first, otherwise
            // FlStopScanner would have to wait for them to time out.
            std::lock_guard lock(m_recorder.mutex);
            m_recorder.released = true;
        }
        m_recorder.changed.notify_all();
        FlStopScanner(); // before the recorder goes
        resetOptions();
        // Read without the mutex: the scanner has stopped, so no callback can add to the list.
        // These descriptors were taken over from the library, and closing them falls to the test.
        for (const int fd : m_recorder.takenFds)
            close(fd);
        g_recorder = nullptr;
    }

    std::int32_t startOn(const std::string& watch)
    {
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and this
        // function has a result. The caller checks the status of the start.
        EXPECT_EQ(setText(FL_OPTION_WATCH_LIST, watch), 0);
        return FlStartScanner2(1, 5, 0, 0, 8, 0, 0);
    }

    // Waits (at most 10 s, against a hang) until the condition holds on the recorder.
    template <typename Condition> bool waitFor(Condition condition)
    {
        // The condition runs with the mutex held, so it must read the recorder directly. Calling
        // callCount() inside it would lock the same mutex a second time and hang. Conditions that
        // test for an exact count rely on no further events coming in.
        std::unique_lock lock(m_recorder.mutex);
        return m_recorder.changed.wait_for(lock, 10s, [&] { return condition(m_recorder); });
    }

    std::size_t callCount()
    {
        // Counts the callbacks that have begun. An open that was held for its callback is already
        // included once the child has ended, so many tests compare this directly after runChild
        // without waiting.
        std::lock_guard lock(m_recorder.mutex);
        return m_recorder.calls.size();
    }

    // Runs the steps in a child and returns its exit code.
    static int runChild(const std::vector<std::string>& steps)
    {
        // The opens have to come from another process, because the filter does not report those of
        // its own process.
        return spawnChild("steps", steps).waitExit();
    }

    PrivateTmpfs m_tmpfs;
    Recorder m_recorder;
};

TEST_F(FilterTest, QueryDriverSaysRegisteredOnlyWithPrivilege)
{
    std::uint8_t registered = 0, other = 0;
    ASSERT_EQ(FlQueryDriver(&registered, &other), 0);
    EXPECT_NE(registered, 0);
    EXPECT_NE(other, 0);
    // The child gives up root and asks again; there both flags must be 0 and the start must be
    // denied.
    EXPECT_EQ(spawnChild("asNobody").waitExit(), 0);
}

TEST_F(FilterTest, OpenIsHandedToASlotWithAReadableDescriptor)
{
    const std::string file = m_tmpfs.file("sample.txt");
    ASSERT_TRUE(writeFile(file, "hello scanner"));
    ASSERT_EQ(startOn(m_tmpfs.path()), 0);
    auto child = spawnChild("steps", {"open:r:" + file});
    const pid_t pid = child.pid();
    EXPECT_EQ(child.waitExit(), 0);
    // The child goes on as soon as its open is answered, which may be before the close callback
    // has run. Both records are awaited so that the checks below do not race with the library.
    ASSERT_TRUE(waitFor([](Recorder& r) { return r.returned == 1 && r.closes.size() == 1; }));
    std::lock_guard lock(m_recorder.mutex);
    ASSERT_EQ(m_recorder.calls.size(), 1u);
    const ScanCall& call = m_recorder.calls[0];
    EXPECT_LT(call.slot, 6u);
    EXPECT_EQ(call.path, file);
    EXPECT_EQ(call.content, "hello scanner");
    // Both the context and the first id carry the process id of the opener. The second id is only
    // compared with the one in the close callback.
    EXPECT_EQ(call.context, static_cast<std::uint64_t>(pid));
    EXPECT_EQ(call.id1, static_cast<std::uint64_t>(pid));
    EXPECT_EQ(m_recorder.closes[0], std::make_pair(call.id1, call.id2));
    EXPECT_FALSE(descriptorNames(call.fd, file)) << "the library kept its descriptor open";
}

TEST_F(FilterTest, HandleClearedByTheCallbackBelongsToIt)
{
    const std::string file = m_tmpfs.file("kept.bin");
    ASSERT_TRUE(writeFile(file, "kept"));
    m_recorder.takeHandle = true;
    ASSERT_EQ(startOn(m_tmpfs.path()), 0);
    EXPECT_EQ(runChild({"open:r:" + file}), 0);
    // The close callback comes even when the scan callback kept the handle. By then the library
    // has finished with the open, so the descriptor still being valid below means that it was left
    // alone.
    ASSERT_TRUE(waitFor([](Recorder& r) { return r.closes.size() == 1; }));
    std::lock_guard lock(m_recorder.mutex);
    ASSERT_EQ(m_recorder.takenFds.size(), 1u);
    const int fd = m_recorder.takenFds[0];
    EXPECT_TRUE(descriptorNames(fd, file));
    char buffer[8] = {};
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 4);
}

TEST_F(FilterTest, DenyAnswerRefusesTheOpen)
{
    const std::string file = m_tmpfs.file("bad.exe");
    ASSERT_TRUE(writeFile(file, "X5O"));
    m_recorder.answer = FL_ANSWER_DENY;
    ASSERT_EQ(startOn(m_tmpfs.path()), 0);
    EXPECT_EQ(runChild({"open:r:" + file}), EPERM);
}

TEST_F(FilterTest, NotifyOnlyLetsARefusedOpenGoOnAfterTheCallback)
{
    const std::string file = m_tmpfs.file("reported.exe");
    ASSERT_TRUE(writeFile(file, "X5O"));
    m_recorder.answer = FL_ANSWER_DENY;
    ASSERT_EQ(startOn(m_tmpfs.path()), 0);
    struct Case
    {
        std::uint64_t notifyOnly;
        int error;
    };
    // The option is switched while the scanner runs and must take effect from the next open. Going
    // back to 1 at the end shows that it works in both directions. Each round adds exactly one
    // call, so a refusal is not remembered and the callback is asked again.
    for (const Case& c : {Case{1, 0}, Case{0, EPERM}, Case{1, 0}}) {
        ASSERT_EQ(FlSetOpt(FL_OPTION_NOTIFY_ONLY, 0, c.notifyOnly), 0);
        const std::size_t before = callCount();
        EXPECT_EQ(runChild({"open:r:" + file}), c.error) << "notify only " << c.notifyOnly;
        EXPECT_EQ(callCount(), before + 1) << "the callback saw (and reported) the open";
    }
    EXPECT_EQ(FlSetOpt(FL_OPTION_NOTIFY_ONLY, 0, 2), FL_STATUS_INVALID_PARAMETER);
}

TEST_F(FilterTest, NotifyOnlyComesFromTheRegistryWhenTheScannerStarts)
{
    qz::test::TempProgramFolder program;
    const std::string file = m_tmpfs.file("registry.exe");
    ASSERT_TRUE(writeFile(file, "X5O"));
    m_recorder.answer = FL_ANSWER_DENY;
    struct Case
    {
        const char* what;
        qz::DWORD type;
        qz::DWORD value;
        int error;
    };
    // Type 0 marks the row in which no value is written. The text row stores four bytes under the
    // type REG_SZ, so the size alone would fit a DWORD, but the type does not, and the default
    // holds.
    const Case cases[] = {
        {"absent", 0, 0, EPERM},
        {"one", qz::REG_DWORD, 1, 0},
        {"zero", qz::REG_DWORD, 0, EPERM},
        {"text", qz::REG_SZ, 0x31, EPERM}, // not a DWORD: the default
    };
    for (const Case& c : cases) {
        qz::HKEY key = nullptr;
        ASSERT_EQ(qz::RegCreateKeyExW(qz::HKEY_LOCAL_MACHINE,
                                      u"SOFTWARE\\Calderwyn\\BrevanthorixFree\\Filter", 0, nullptr,
                                      0, qz::KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  qz::ERROR_SUCCESS);
        // Removes what the previous round stored, so "absent" and the other rows start from the
        // same state.
        qz::RegDeleteValueW(key, u"NotifyOnly");
        if (c.type) {
            ASSERT_EQ(qz::RegSetValueExW(key, u"NotifyOnly", 0, c.type,
                                         reinterpret_cast<const qz::BYTE*>(&c.value),
                                         sizeof c.value),
                      qz::ERROR_SUCCESS);
        }
        qz::RegCloseKey(key);
        // The option is set to the opposite of what the registry should bring about. For "one" the
        // expected error is 0, so the option is first set to 0 and only the start can turn it to
        // 1; for the other rows it goes from 1 to 0.
        ASSERT_EQ(FlSetOpt(FL_OPTION_NOTIFY_ONLY, 0, c.error ? 1 : 0), 0); // the start decides
        ASSERT_EQ(startOn(m_tmpfs.path()), 0) << c.what;
        EXPECT_EQ(runChild({"open:r:" + file}), c.error) << c.what;
        ASSERT_EQ(FlStopScanner(), 0);
    }
}

TEST_F(FilterTest, ExecOfARefusedProgramFailsAndAProgramLetThroughIsScannedOnce)
{
    const std::string bad = m_tmpfs.file("bad.sh");
    const std::string good = m_tmpfs.file("good");
    ASSERT_TRUE(writeFile(bad, "#!/bin/sh\nexit 0\n"));
    // A real binary, not a script, and the copy keeps the permission to execute.
    std::filesystem::copy_file("/usr/bin/true", good);
    ASSERT_EQ(chmod(bad.c_str(), 0755), 0);
    m_recorder.denyName = "bad.sh";
    ASSERT_EQ(startOn(m_tmpfs.path()), 0);
    EXPECT_EQ(runChild({"run:" + bad}), EPERM);
    const std::size_t before = callCount();
    EXPECT_EQ(runChild({"run:" + good}), 0);
    // Each scan call is followed by its close, so one more close than there were calls before
    // means that the callback for this program is finished. A second scan of the same exec would
    // show in the count below.
    ASSERT_TRUE(waitFor([&](Recorder& r) { return r.closes.size() == before + 1; }));
    EXPECT_EQ(callCount(), before + 1) << "the exec open's second event was scanned again";
    ASSERT_EQ(FlSetOpt(FL_OPTION_NOTIFY_ONLY, 0, 1), 0);
    EXPECT_EQ(runChild({"run:" + bad}), 0);
}

TEST_F(FilterTest, StalledCallbacksNeverHoldTheOpener)
{
    const std::string file = m_tmpfs.file("slow.txt");
    ASSERT_TRUE(writeFile(file, "slow"));
    m_recorder.block = true;
    m_recorder.answer = FL_ANSWER_DENY; // dropped: it comes after the timeout
    // A timeout of 200 ms is far below the 15 s for which a callback may stay blocked, so it is
    // the timeout that lets the opens through and not the callback's answer.
    ASSERT_EQ(FlSetOpt(FL_OPTION_SCAN_TIMEOUT, 0, 200), 0);
    ASSERT_EQ(startOn(m_tmpfs.path()), 0);
    std::vector<qz::test::Child> children;
    for (int i = 0; i < 6; ++i)
        children.push_back(spawnChild("steps", {"open:r:" + file}));
    // Every open goes on while all six slots stay stuck in the callback.
    for (auto& child : children)
        EXPECT_EQ(child.waitExit(), 0);
    // The children have ended but their callbacks are still stuck, so this state holds until
    // released is set. That makes it certain that all six slots are taken when the seventh open
    // comes.
    ASSERT_TRUE(waitFor([](Recorder& r) { return r.running == 6; }));
    EXPECT_EQ(runChild({"open:r:" + file}), 0); // no slot is free: let through
    {
        std::lock_guard lock(m_recorder.mutex);
        EXPECT_FALSE(m_recorder.released);
        // Still six calls: the seventh open was let through without a callback.
        EXPECT_EQ(m_recorder.calls.size(), 6u);
        m_recorder.released = true;
    }
    m_recorder.changed.notify_all();
    EXPECT_TRUE(waitFor([](Recorder& r) { return r.returned == 6; }));
}

TEST_F(FilterTest, SlotsRunAtOnceEachOnOneThread)
{
    const std::string file = m_tmpfs.file("busy.txt");
    ASSERT_TRUE(writeFile(file, "busy"));
    m_recorder.holdUntilRunning = 3; // the first callbacks wait for company
    // 20 s is longer than the 10 s for which a callback waits for company, so an open is not let
    // through by the timeout while its callback still waits.
    ASSERT_EQ(FlSetOpt(FL_OPTION_SCAN_TIMEOUT, 0, 20000), 0);
    ASSERT_EQ(startOn(m_tmpfs.path()), 0);
    std::vector<qz::test::Child> children;
    const std::string open = "open:r:" + file;
    // Four children with five opens each make 20 calls. At most four opens wait at once, fewer
    // than the six slots, so none of them is let through for want of a free slot. The plain answer
    // is not cached, so each open is counted.
    for (int i = 0; i < 4; ++i)
        children.push_back(spawnChild("steps", {open, open, open, open, open}));
    for (auto& child : children)
        EXPECT_EQ(child.waitExit(), 0);
    ASSERT_TRUE(waitFor([](Recorder& r) { return r.returned == 20; }));
    std::lock_guard lock(m_recorder.mutex);
    EXPECT_EQ(m_recorder.calls.size(), 20u);
    EXPECT_GE(m_recorder.mostRunning, 3);
    EXPECT_FALSE(m_recorder.slotReentered);
    for (const auto& call : m_recorder.calls)
        EXPECT_LT(call.slot, 6u);
}

TEST_F(FilterTest, OwnOpensAreNeverReported)
{
    const std::string mine = m_tmpfs.file("mine.txt");
    const std::string theirs = m_tmpfs.file("theirs.txt");
    ASSERT_TRUE(writeFile(mine, "m"));
    ASSERT_TRUE(writeFile(theirs, "t"));
    m_recorder.openPathItself = true; // a scanner that reads the file by its path
    ASSERT_EQ(startOn(m_tmpfs.path()), 0);
    // An open for writing by the test itself, in addition to the one that the callback makes by
    // path. If either were reported, there would be a second call below.
    const int fd = open(mine.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(runChild({"open:r:" + theirs}), 0);
    ASSERT_TRUE(waitFor([](Recorder& r) { return r.returned >= 1; }));
    std::lock_guard lock(m_recorder.mutex);
    ASSERT_EQ(m_recorder.calls.size(), 1u);
    EXPECT_EQ(m_recorder.calls[0].path, theirs);
}

TEST_F(FilterTest, CleanAnswerIsCachedUntilTheFileChanges)
{
    const std::string file = m_tmpfs.file("cached.txt");
    ASSERT_TRUE(writeFile(file, "clean"));
    std::this_thread::sleep_for(300ms); // old enough to be cached on tmpfs
    ASSERT_EQ(startOn(m_tmpfs.path()), 0);
    const std::string open = "open:r:" + file;
    EXPECT_EQ(runChild({open, open}), 0);
    EXPECT_EQ(callCount(), 2u) << "a plain answer must not be cached";

    m_recorder.answer = FL_ANSWER_CLEAN;
    // Three opens add a single call: the first is scanned and its clean answer serves the other
    // two, which brings the count from 2 to 3. The rewritten file is scanned once for two opens,
    // giving 4, and the cleared cache forces one more, giving 5.
    EXPECT_EQ(runChild({open, open, open}), 0);
    EXPECT_EQ(callCount(), 3u);

    ASSERT_TRUE(writeFile(file, "changed"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(runChild({open, open}), 0);
    EXPECT_EQ(callCount(), 4u);

    ASSERT_EQ(FlSetOpt(FL_OPTION_SCAN_CACHE_CLEAR, 0, 1), 0);
    EXPECT_EQ(runChild({open}), 0);
    EXPECT_EQ(callCount(), 5u);
}

// A change of the file: done by this process, whose opens the filter never holds.
bool changeFile(const std::string& path, const std::string& how)
{
    if (how == "write") {
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const bool written = fd >= 0 && write(fd, "+", 1) == 1;
        return fd >= 0 && close(fd) == 0 && written;
    }
    if (how == "truncate") // by path: no open, no close
        return truncate(path.c_str(), 2) == 0;
    if (how == "same size, mtime restored") {
        struct stat before;
        if (stat(path.c_str(), &before) != 0)
            return false;
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        // The file is overwritten with as many X characters as it had bytes. Size and modification
        // time are then both as before, so a check of these two alone would take the file for
        // unchanged.
        const std::string other(static_cast<std::size_t>(before.st_size), 'X');
        const bool written = fd >= 0 && pwrite(fd, other.data(), other.size(), 0) ==
                                            static_cast<ssize_t>(other.size());
        // utimensat expects the access time first and the modification time second. It is called
        // after the close, so the write cannot move the time again afterwards.
        const timespec times[2] = {before.st_atim, before.st_mtim};
        return fd >= 0 && close(fd) == 0 && written &&
               utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
    }
    if (how == "shared mapping") { // no modify event: the close after it drops the mark
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return false;
        // The mapping may be longer than the file, but only byte 0 is touched. The file must not
        // be empty, because writing to a page beyond its end would raise SIGBUS.
        void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        const bool mapped = map != MAP_FAILED;
        if (mapped) {
            static_cast<char*>(map)[0] = 'Z';
            munmap(map, 4096);
        }
        return close(fd) == 0 && mapped;
    }
    return false;
}

TEST_F(FilterTest, CleanAnswerSetsAnIgnoreMarkThatNoChangeOutlives)
{
    // Each text serves as the argument for changeFile and as the name of its file, so the two have
    // to match exactly; changeFile returns false for a text it does not know.
    const char* const changes[] = {"write", "truncate", "same size, mtime restored",
                                   "shared mapping"};
    std::vector<std::string> files;
    for (const char* how : changes) {
        files.push_back(m_tmpfs.file(std::string(how) + ".txt"));
        ASSERT_TRUE(writeFile(files.back(), "clean content"));
    }
    std::this_thread::sleep_for(300ms); // old enough to be remembered on tmpfs
    m_recorder.answer = FL_ANSWER_CLEAN;
    ASSERT_EQ(startOn(m_tmpfs.path()), 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& file = files[i];
        const std::string open = "open:r:" + file;
        const std::size_t before = callCount();
        EXPECT_EQ(runChild({open}), 0);
        EXPECT_EQ(callCount(), before + 1) << changes[i];
        EXPECT_TRUE(kernelMarks().ignores(file)) << changes[i] << ": no ignore mark after clean";
        // Two more opens without a new call. Together with the ignore mark seen above, this shows
        // that the answer comes from the mark.
        EXPECT_EQ(runChild({open, open}), 0);
        EXPECT_EQ(callCount(), before + 1) << changes[i] << ": the kernel should not ask again";

        ASSERT_TRUE(changeFile(file, changes[i])) << changes[i];
        // The library learns of the change through an event on its own thread, so the mark may go
        // a little later than changeFile returns. Hence the repeated look.
        EXPECT_TRUE(qz::test::eventually([&] { return !kernelMarks().ignores(file); }, 4000))
            << changes[i] << ": the ignore mark outlived the change";
        EXPECT_EQ(runChild({open}), 0);
        // One call for the first open and one for the open after the change, so before + 2. The
        // two opens in between add nothing.
        EXPECT_EQ(callCount(), before + 2) << changes[i] << ": the changed file was not scanned";
    }
}

TEST_F(FilterTest, CacheClearDropsEveryIgnoreMarkAndANewVerdictRefuses)
{
    const std::string file = m_tmpfs.file("later-bad.txt");
    const std::string other = m_tmpfs.file("still-good.txt");
    ASSERT_TRUE(writeFile(file, "clean for now"));
    ASSERT_TRUE(writeFile(other, "clean"));
    std::this_thread::sleep_for(300ms);
    m_recorder.answer = FL_ANSWER_CLEAN;
    ASSERT_EQ(startOn(m_tmpfs.path()), 0);
    EXPECT_EQ(runChild({"open:r:" + file, "open:r:" + other}), 0);
    ASSERT_EQ(callCount(), 2u);
    const KernelMarks marked = kernelMarks();
    EXPECT_TRUE(marked.ignores(file));
    EXPECT_TRUE(marked.ignores(other));
    EXPECT_EQ(marked.mounts, 1u);

    // New signatures find the file; the service clears the cache when they come.
    m_recorder.denyName = "later-bad.txt";
    // The marks are looked at directly afterwards without waiting: the clearing must be complete
    // when FlSetOpt returns, or an open made right after it could still pass on the old verdict.
    ASSERT_EQ(FlSetOpt(FL_OPTION_SCAN_CACHE_CLEAR, 0, 1), 0);
    const KernelMarks cleared = kernelMarks();
    EXPECT_FALSE(cleared.marks(file));
    EXPECT_FALSE(cleared.marks(other));
    EXPECT_EQ(cleared.mounts, 1u) << "the watch itself stays";
    EXPECT_EQ(runChild({"open:r:" + file}), EPERM);
    EXPECT_EQ(runChild({"open:r:" + other}), 0);
    EXPECT_EQ(callCount(), 4u);
    EXPECT_FALSE(kernelMarks().marks(file)) << "a refused file is never marked";
}

TEST_F(FilterTest, NoIgnoreMarkWithoutAWholeCleanAnswer)
{
    struct Case
    {
        const char* what;
        std::int32_t answer;
        bool young = false;   // written a moment before the open
        bool late = false;    // the answer comes after the scan timeout
        bool protect = false; // under a protected folder
        uid_t owner = 0;
        mode_t mode = 0644;
        bool cachedInFilter = false; // remembered by the filter itself (opens still come)
    };
    // Each row breaks one condition for an ignore mark. In the first five the answer is not a
    // clean one, or comes too soon after a write or too late, and nothing is remembered. The last
    // three are properly clean but lie in a protected folder or can be changed by someone other
    // than root, so the filter remembers them without a mark in the kernel.
    const Case cases[] = {
        {"not examined whole", FL_ANSWER_CONTINUE},
        {"infected", FL_ANSWER_DENY},
        {"no handle", FL_ANSWER_NO_HANDLE},
        {"too young to be remembered", FL_ANSWER_CLEAN, true},
        {"clean, but after the timeout", FL_ANSWER_CLEAN, false, true},
        {"clean, under a protected folder", FL_ANSWER_CLEAN, false, false, true, 0, 0644, true},
        {"clean, writable by the group", FL_ANSWER_CLEAN, false, false, false, 0, 0664, true},
        {"clean, another user's", FL_ANSWER_CLEAN, false, false, false, 4242, 0644, true},
    };
    std::filesystem::create_directories(m_tmpfs.file("product"));
    std::vector<std::string> files;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        files.push_back(cases[i].protect ? m_tmpfs.file("product/f" + std::to_string(i))
                                         : m_tmpfs.file("f" + std::to_string(i)));
        ASSERT_TRUE(writeFile(files.back(), "content"));
        // Owner and mode are set before the pause, since changing them also updates the file's
        // status change time.
        ASSERT_EQ(chown(files.back().c_str(), cases[i].owner, 0), 0);
        ASSERT_EQ(chmod(files.back().c_str(), cases[i].mode), 0);
    }
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(setText(FL_OPTION_FILE_PROTECTION_ADD_FOLDER, m_tmpfs.file("product")), 0);
    ASSERT_EQ(FlSetOpt(FL_OPTION_SCAN_TIMEOUT, 0, 300), 0);
    ASSERT_EQ(startOn(m_tmpfs.path()), 0);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // Written after the common pause and directly before the open, so this one file is fresh
        // while the others have aged at least 300 ms.
        if (c.young) {
            ASSERT_TRUE(writeFile(files[i], "rewritten"));
        }
        m_recorder.answer = c.answer;
        {
            std::lock_guard lock(m_recorder.mutex);
            // Both flags are set anew in each round. Without the reset, the released left over
            // from the late case would let a later blocked callback straight through.
            m_recorder.block = c.late;
            m_recorder.released = false;
        }
        const std::size_t before = callCount();
        const int expected = c.answer == FL_ANSWER_DENY ? EPERM : 0;
        EXPECT_EQ(runChild({"open:r:" + files[i]}), expected) << c.what;
        // The child has already been let through by the 300 ms timeout while its callback is still
        // stuck. It is released now, and the close is awaited, so that the late answer has really
        // arrived before the marks are examined. With block off, the second open is answered in
        // time.
        if (c.late) {
            {
                std::lock_guard lock(m_recorder.mutex);
                m_recorder.released = true;
                m_recorder.block = false;
            }
            m_recorder.changed.notify_all();
            ASSERT_TRUE(waitFor([&](Recorder& r) { return r.running == 0; }));
            ASSERT_TRUE(waitFor([&](Recorder& r) { return r.closes.size() == before + 1; }));
        }
        EXPECT_FALSE(kernelMarks().marks(files[i])) << c.what;
        EXPECT_EQ(runChild({"open:r:" + files[i]}), expected) << c.what;
        // Under a protected folder, or writable by others, the filter itself still remembers
        // the clean file: its opens keep coming to user space (the rule sees them, and a
        // change through a mapping shows in its times).
        EXPECT_EQ(callCount(), before + (c.cachedInFilter ? 1 : 2)) << c.what;
    }
}

TEST_F(FilterTest, ScanningOffTakesTheMountMarkAwayAndKeepsTheProtectedFolder)
{
    std::filesystem::create_directories(m_tmpfs.file("Product/Vdb"));
    const std::string product = m_tmpfs.file("Product/Vdb/main.db");
    const std::string plain = m_tmpfs.file("plain.txt");
    ASSERT_TRUE(writeFile(product, "db"));
    ASSERT_TRUE(writeFile(plain, "plain"));
    // The service names its folders in capital letters.
    std::string upper = m_tmpfs.file("PRODUCT");
    // The folder on disk is called "Product", so the protection works only if the names are
    // compared without regard to case.
    ASSERT_EQ(setText(FL_OPTION_FILE_PROTECTION_ADD_FOLDER, upper), 0);
    ASSERT_EQ(startOn(m_tmpfs.path()), 0);
    EXPECT_EQ(kernelMarks().mounts, 1u);

    ASSERT_EQ(FlSetOpt(FL_OPTION_ON_ACCESS_SCANNING, 0, 0), 0);
    ASSERT_TRUE(qz::test::eventually([] { return kernelMarks().mounts == 0; }, 4000))
        << "with scanning off no open of the mount should come to user space";
    const KernelMarks off = kernelMarks();
    // The mount mark is gone, so the folder and its subfolder must now be marked one by one, or
    // opens inside them would no longer be noticed.
    EXPECT_TRUE(off.marks(m_tmpfs.file("Product")));
    EXPECT_TRUE(off.marks(m_tmpfs.file("Product/Vdb")));
    EXPECT_EQ(runChild({"open:r:" + plain, "open:r:" + product}), 0);
    EXPECT_EQ(runChild({"open:w:" + product}), EPERM) << "the protection still holds";
    // Reads and refused writes have gone by without a scan: protecting the folder does not need
    // the callback.
    EXPECT_EQ(callCount(), 0u);

    ASSERT_EQ(FlSetOpt(FL_OPTION_ON_ACCESS_SCANNING, 0, 1), 0);
    ASSERT_TRUE(qz::test::eventually([] { return kernelMarks().mounts == 1; }, 4000));
    // Once the mount mark is back it covers these folders as well, so the separate mark goes. This
    // may happen after the mount mark appears, hence a wait of its own.
    EXPECT_TRUE(qz::test::eventually(
        [&] { return !kernelMarks().marks(m_tmpfs.file("Product/Vdb")); }, 4000));
    EXPECT_EQ(runChild({"open:r:" + plain}), 0);
    EXPECT_EQ(callCount(), 1u);
    EXPECT_EQ(runChild({"open:w:" + product}), EPERM);
}

TEST_F(FilterTest, ExemptedProcessesAreNotScannedUntilRemoved)
{
    struct Case
    {
        std::uint32_t add;
        std::uint32_t remove;
        std::uint64_t removeValue; // 0: the child's pid
    };
    // Three ways in and out of an exemption. The last one is ended by releasing everything, so it
    // passes the value 1 and not a process id.
    const Case cases[] = {
        {FL_OPTION_EXCEPTION_ADD, FL_OPTION_EXCEPTION_REMOVE, 0},
        {FL_OPTION_HELPER_ADD, FL_OPTION_HELPER_REMOVE, 0},
        {FL_OPTION_SECOND_EXCEPTION_ADD, FL_OPTION_EXCEPTION_RELEASE_ALL, 1},
    };
    const std::string file = m_tmpfs.file("helper.txt");
    ASSERT_TRUE(writeFile(file, "h"));
    ASSERT_EQ(startOn(m_tmpfs.path()), 0);
    qz::test::TempFolder signals;
    int round = 0;
    for (const auto& c : cases) {
        // The signal files lie in a folder outside the watched tmpfs, so creating them brings no
        // scan. The round number keeps a file of an earlier round from letting a child go too
        // soon.
        const std::string go1 = signals.file("go1-" + std::to_string(round));
        const std::string done1 = signals.file("done1-" + std::to_string(round));
        const std::string go2 = signals.file("go2-" + std::to_string(round++));
        const std::size_t before = callCount();
        // An exemption needs the process id, which is known only after the start. The child
        // therefore waits for go1 before its first open, and done1 shows that this open is over
        // before the exemption is taken away.
        auto child = spawnChild("steps", {"wait:" + go1, "open:r:" + file, "touch:" + done1,
                                          "wait:" + go2, "open:r:" + file});
        const auto pid = static_cast<std::uint64_t>(child.pid());
        ASSERT_EQ(FlSetOpt(c.add, 0, pid), 0);
        writeFile(go1, "");
        ASSERT_TRUE(waitForFile(done1));
        ASSERT_EQ(FlSetOpt(c.remove, 0, c.removeValue ? c.removeValue : pid), 0);
        writeFile(go2, "");
        EXPECT_EQ(child.waitExit(), 0);
        // Of the child's two opens only the second, made after the removal, is scanned.
        ASSERT_TRUE(
            waitFor([&](Recorder& r) { return r.returned == static_cast<int>(before + 1); }));
        EXPECT_EQ(callCount(), before + 1) << std::hex << c.add;
    }

    // An exempted process that execs another program is that program's, and scanned.
    const std::string go = signals.file("go-exec");
    auto child = spawnChild("steps", {"wait:" + go, "cat:" + file});
    const auto pid = static_cast<std::uint64_t>(child.pid());
    ASSERT_EQ(FlSetOpt(FL_OPTION_EXCEPTION_ADD, 0, pid), 0);
    writeFile(go, "");
    EXPECT_EQ(child.waitExit(), 0);
    // One call from each of the three rounds and one from cat. The exec keeps the process id, so
    // the context still equals the child's pid although the exemption no longer counts.
    ASSERT_TRUE(waitFor([](Recorder& r) { return r.returned == 4; }));
    std::lock_guard lock(m_recorder.mutex);
    EXPECT_EQ(m_recorder.calls.back().context, pid);
}

TEST_F(FilterTest, ExcludedFoldersAndExtensionsAreNotScanned)
{
    std::filesystem::create_directory(m_tmpfs.file("skip"));
    const std::string inSkipped = m_tmpfs.file("skip/a.txt");
    // The extension is given below as "log" without a dot, while the file ends in ".LOG", so the
    // match must ignore case and do without the dot.
    const std::string logFile = m_tmpfs.file("b.LOG");
    const std::string plain = m_tmpfs.file("c.txt");
    for (const auto& file : {inSkipped, logFile, plain})
        ASSERT_TRUE(writeFile(file, "x"));
    ASSERT_EQ(setText(FL_OPTION_EXCLUDED_FOLDER_ADD, m_tmpfs.file("skip") + "/"), 0);
    ASSERT_EQ(setText(FL_OPTION_EXCLUDED_EXTENSION_ADD, "log"), 0);
    ASSERT_EQ(startOn(m_tmpfs.path()), 0);
    // Three opens but a single call, that of plain. After the lists are cleared with the scanner
    // still running, the other two files are scanned as well and the total is three.
    EXPECT_EQ(runChild({"open:r:" + inSkipped, "open:r:" + logFile, "open:r:" + plain}), 0);
    EXPECT_EQ(callCount(), 1u);
    ASSERT_EQ(FlSetOpt(FL_OPTION_EXCLUDED_FOLDERS_CLEAR, 0, 1), 0);
    ASSERT_EQ(FlSetOpt(FL_OPTION_EXCLUDED_EXTENSIONS_CLEAR, 0, 1), 0);
    EXPECT_EQ(runChild({"open:r:" + inSkipped, "open:r:" + logFile}), 0);
    std::lock_guard lock(m_recorder.mutex);
    ASSERT_EQ(m_recorder.calls.size(), 3u);
    EXPECT_EQ(m_recorder.calls[0].path, plain);
}

TEST_F(FilterTest, ProtectedFolderRefusesOpensThatMayWrite)
{
    const std::string folder = m_tmpfs.file("Product");
    std::filesystem::create_directory(folder);
    const std::string file = folder + "/QzSvc";
    const std::string outside = m_tmpfs.file("outside.txt");
    ASSERT_TRUE(writeFile(file, "program"));
    ASSERT_TRUE(writeFile(outside, "free"));
    // The service passes its folders in capital letters, with a trailing separator.
    ASSERT_EQ(setText(FL_OPTION_FILE_PROTECTION_ADD_FOLDER, qz::text::asciiUpper(folder) + "/"), 0);
    ASSERT_EQ(startOn(m_tmpfs.path()), 0);

    struct Case
    {
        const char* mode;
        bool inside;
        bool exempted;
        int error;
    };
    // An open with "r" passes, while each mode that could change the folder is refused, including
    // the read with truncation and the creation of a new file. An open through openat2 is refused
    // inside the folder even for reading. The last two rows show the limits: an exempted process
    // and a file outside may both write.
    const Case cases[] = {
        {"r", true, false, 0},      {"w", true, false, EPERM},  {"rw", true, false, EPERM},
        {"rt", true, false, EPERM}, {"wc", true, false, EPERM}, {"openat2r", true, false, EPERM},
        {"rw", true, true, 0},      {"rw", false, false, 0},
    };
    qz::test::TempFolder signals;
    int round = 0;
    for (const auto& c : cases) {
        // "wc" gets a name that does not exist yet, so the row tests creation and not the opening
        // of an existing file.
        const std::string target =
            c.inside ? (c.mode == std::string("wc") ? folder + "/new" : file) : outside;
        const std::string go = signals.file("go" + std::to_string(round++));
        auto child =
            spawnChild("steps", {"wait:" + go, std::string("open:") + c.mode + ":" + target});
        // The child is still waiting for its signal file, so the exemption is in place before it
        // opens anything.
        if (c.exempted) {
            ASSERT_EQ(FlSetOpt(FL_OPTION_EXCEPTION_ADD, 0, static_cast<std::uint64_t>(child.pid())),
                      0);
        }
        writeFile(go, "");
        EXPECT_EQ(child.waitExit(), c.error)
            << c.mode << (c.inside ? " inside" : " outside") << (c.exempted ? " exempted" : "");
    }
    // A refusal must come before the open takes effect. The "rt" row would otherwise have emptied
    // the file even though the caller got EPERM.
    EXPECT_EQ(readFile(file), "program");

    const std::string write = "open:rw:" + file;
    // Setting 0 turns the protection off but keeps the list, so going back to 3 protects the
    // folder again without adding it anew. Clearing the list ends the protection although the
    // setting stays at 3.
    ASSERT_EQ(FlSetOpt(FL_OPTION_FILE_PROTECTION_SETTING, 0, 0), 0);
    EXPECT_EQ(runChild({write}), 0);
    ASSERT_EQ(FlSetOpt(FL_OPTION_FILE_PROTECTION_SETTING, 0, 3), 0);
    EXPECT_EQ(runChild({write}), EPERM);
    ASSERT_EQ(FlSetOpt(FL_OPTION_FILE_PROTECTION_CLEAR, 0, 1), 0);
    EXPECT_EQ(runChild({write}), 0);
}

// Root starting the product's programs from the protected program folder: the exec and the
// loader's opens of the folder's libraries are reads, never refused.
TEST_F(FilterTest, ProductProgramsStartFromTheProtectedFolderEveryTime)
{
    const std::string built = qz::test::builtProgramFolder();
    const std::string folder = m_tmpfs.file("Product");
    std::filesystem::create_directory(folder);
    // Copied before the folder is protected.
    for (const char* name : {"QzRestore", "libqzplatform.so"})
        std::filesystem::copy_file(built + "/" + name, folder + "/" + name);
    ASSERT_EQ(setText(FL_OPTION_FILE_PROTECTION_ADD_FOLDER, qz::text::asciiUpper(folder) + "/"), 0);
    ASSERT_EQ(startOn(m_tmpfs.path()), 0);
    // QzRestore without arguments prints its usage and ends with 2.
    for (const std::int32_t answer : {FL_ANSWER_CONTINUE, FL_ANSWER_CLEAN}) {
        m_recorder.answer = answer;
        // 200 starts for each answer, because a refusal that depends on timing may not show in a
        // single start. The plain answer has each open scanned, while the clean one may be
        // remembered, so both paths through the filter are covered.
        EXPECT_EQ(spawnChild("startMany", {folder + "/QzRestore", "200", "2"}).waitExit(60000), 0)
            << "starts refused, callback answer " << answer;
    }
}

// A program of the exception lists that writes its own files the moment it starts: its
// exemption must not wait for the process connector's exec event.
TEST_F(FilterTest, ExemptedProgramWritesItsFolderFromItsFirstOpen)
{
    const std::string folder = m_tmpfs.file("Product");
    std::filesystem::create_directory(folder);
    // tee fails when its open fails (touch would set the times by path instead).
    const std::string program = folder + "/tee";
    std::filesystem::copy_file("/usr/bin/tee", program);
    ASSERT_EQ(setText(FL_OPTION_FILE_PROTECTION_ADD_FOLDER, qz::text::asciiUpper(folder) + "/"), 0);
    // onProcess compares the whole path, so only this copy of tee is exempted and not the one in
    // /usr/bin.
    m_recorder.exemptImage = program;
    ASSERT_EQ(startOn(m_tmpfs.path()), 0);
    // With 10 ms the service answers late. The program's open for writing must then be held until
    // the exemption is given; judged earlier, it would be refused and tee would end with an error.
    for (const int delay : {0, 10}) {
        m_recorder.exemptDelayMs = delay;
        EXPECT_EQ(
            spawnChild("startMany", {program, "50", "0", "-a", folder + "/data"}).waitExit(60000),
            0)
            << "writes refused, exemption after " << delay << " ms";
    }
    // Another program is still refused.
    EXPECT_EQ(runChild({"open:rw:" + folder + "/data"}), EPERM);
}

TEST_F(FilterTest, WatchedFolderCoversItsSubfoldersOnly)
{
    std::filesystem::create_directories(m_tmpfs.file("watched/deep/er"));
    std::filesystem::create_directories(m_tmpfs.file("other"));
    const std::string inside = m_tmpfs.file("watched/deep/er/x.txt");
    const std::string outside = m_tmpfs.file("other/y.txt");
    ASSERT_TRUE(writeFile(inside, "x"));
    ASSERT_TRUE(writeFile(outside, "y"));
    ASSERT_EQ(startOn(m_tmpfs.file("watched")), 0);
    // The file outside is opened first, so if it were reported it would be the first recorded call
    // and the path check below would fail.
    EXPECT_EQ(runChild({"open:r:" + outside, "open:r:" + inside}), 0);
    ASSERT_TRUE(waitFor([](Recorder& r) { return r.returned == 1; }));
    std::lock_guard lock(m_recorder.mutex);
    ASSERT_EQ(m_recorder.calls.size(), 1u);
    EXPECT_EQ(m_recorder.calls[0].path, inside);
}

TEST_F(FilterTest, WatchListComesFromTheRegistryWhenNotGiven)
{
    qz::test::TempProgramFolder program;
    // The trailing semicolon leaves an empty last entry, which must not make the list invalid.
    const std::u16string value = qz::W(m_tmpfs.path() + ";");
    qz::HKEY key = nullptr;
    ASSERT_EQ(qz::RegCreateKeyExW(qz::HKEY_LOCAL_MACHINE,
                                  u"SOFTWARE\\Calderwyn\\BrevanthorixFree\\Filter", 0, nullptr, 0,
                                  qz::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              qz::ERROR_SUCCESS);
    // Registry text is stored with its terminator and the size is given in bytes, hence the added
    // unit and the factor of two. setText, in contrast, passes no terminator.
    ASSERT_EQ(qz::RegSetValueExW(key, u"WatchMounts", 0, qz::REG_SZ,
                                 reinterpret_cast<const qz::BYTE*>(value.c_str()),
                                 static_cast<qz::DWORD>((value.size() + 1) * 2)),
              qz::ERROR_SUCCESS);
    qz::RegCloseKey(key);
    const std::string file = m_tmpfs.file("from-registry.txt");
    ASSERT_TRUE(writeFile(file, "r"));
    // Calls the start directly, because startOn would set the watch list option and the registry
    // would then not be asked.
    ASSERT_EQ(FlStartScanner2(1, 5, 0, 0, 8, 0, 0), 0);
    EXPECT_EQ(FlStartScanner2(1, 5, 0, 0, 8, 0, 0), FL_STATUS_BUSY);
    EXPECT_EQ(runChild({"open:r:" + file}), 0);
    ASSERT_TRUE(waitFor([](Recorder& r) { return r.returned == 1; }));
    EXPECT_EQ(FlStopScanner(), 0);
}

TEST_F(FilterTest, StartFailsWhenNothingCanBeWatched)
{
    EXPECT_EQ(startOn(m_tmpfs.file("missing")), FL_STATUS_NO_WATCH);
    EXPECT_EQ(startOn("/proc"), FL_STATUS_NO_WATCH); // virtual file systems are never marked
}

TEST_F(FilterTest, ProcessConnectorReportsExecAndExit)
{
    ASSERT_EQ(startOn(m_tmpfs.path()), 0);
    // A program that stays until it is ended, so that its image can be read at the exec.
    auto process = qz::process::start("/usr/bin/sleep", {"60"});
    ASSERT_TRUE(process);
    // The deleter ends the program but frees nothing, since process still owns the object. Being
    // declared later, ender is destroyed first, while the object still exists.
    const std::unique_ptr<qz::process::Process, void (*)(qz::process::Process*)> ender(
        process.get(), [](qz::process::Process* p) { p->terminate(); }); // also on failure
    const auto pid = static_cast<std::uint32_t>(process->pid());
    // Picks out the events of this one process in the order in which they came. It does not lock
    // by itself: waitFor calls it with the mutex held, and the last use below takes the lock
    // first.
    const auto reports = [pid](Recorder& r) {
        std::vector<ProcessCall> mine;
        for (const auto& p : r.processes)
            if (p.pid == pid)
                mine.push_back(p);
        return mine;
    };
    // The exec gives two reports, the end of the old image and the creation of the new one.
    // Waiting for both before terminating keeps the third report, the real end, apart from them.
    EXPECT_TRUE(waitFor([&](Recorder& r) { return reports(r).size() == 2; }));
    EXPECT_TRUE(process->terminate());
    EXPECT_TRUE(process->wait(10000));
    ASSERT_TRUE(waitFor([&](Recorder& r) { return reports(r).size() == 3; }));
    std::lock_guard lock(m_recorder.mutex);
    const std::vector<ProcessCall> mine = reports(m_recorder);
    EXPECT_EQ(mine[0].kind, FL_PROCESS_ENDED); // the image before the exec
    EXPECT_EQ(mine[1].kind, FL_PROCESS_CREATED);
    EXPECT_EQ(mine[1].image, "/usr/bin/sleep");
    EXPECT_EQ(mine[2].kind, FL_PROCESS_ENDED);
    EXPECT_EQ(mine[2].image, "/usr/bin/sleep");
}

TEST_F(FilterTest, StopLeavesNothingRunningAndCanStartAgain)
{
    const std::string file = m_tmpfs.file("stop.txt");
    ASSERT_TRUE(writeFile(file, "s"));
    ASSERT_EQ(startOn(m_tmpfs.path()), 0); // a first run opens what stays (the syslog socket)
    ASSERT_EQ(FlStopScanner(), 0);
    // Taken after a complete run, so threads and descriptors that stay open by design are part of
    // the baseline. The counts after the next stop must match it exactly.
    const std::size_t threads = countEntries("/proc/self/task");
    const std::size_t descriptors = countEntries("/proc/self/fd");

    ASSERT_EQ(startOn(m_tmpfs.path()), 0);
    EXPECT_GT(countEntries("/proc/self/task"), threads);
    m_recorder.stopFromCallback = true; // refused: it would wait for itself
    // The refused stop must leave the scanner working: the open is still answered and the callback
    // returns.
    EXPECT_EQ(runChild({"open:r:" + file}), 0);
    ASSERT_TRUE(waitFor([](Recorder& r) { return r.returned == 1; }));
    EXPECT_EQ(m_recorder.stopStatus, FL_STATUS_BUSY);
    m_recorder.stopFromCallback = false;
    ASSERT_EQ(FlStopScanner(), 0);
    EXPECT_EQ(countEntries("/proc/self/task"), threads);
    EXPECT_EQ(countEntries("/proc/self/fd"), descriptors);
    EXPECT_EQ(runChild({"open:r:" + file}), 0);
    // The open after the stop passes without a callback, so the count stays at the one call made
    // before it.
    EXPECT_EQ(callCount(), 1u);

    ASSERT_EQ(startOn(m_tmpfs.path()), 0);
    EXPECT_EQ(runChild({"open:r:" + file}), 0);
    EXPECT_TRUE(waitFor([](Recorder& r) { return r.returned == 2; }));
}

} // namespace
