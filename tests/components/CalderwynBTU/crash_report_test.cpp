// The crash reporter in real crashes: a child process installs it as the front end does,
// writes a debug line and crashes; the next start sends the report when that is switched on.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "components/CalderwynBTU/calderwyn_btu.h"
#include "components/CalderwynBTU/report_sender.h"
#include "platform/debug.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/components/CalderwynBTU/loopback_server.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

// The crashing functions have external names so that the back trace can show them.
extern "C" {
// Stays 0 throughout. Being volatile, it has to be read on each call, so the compiler cannot
// conclude that the recursion never ends.
volatile int g_qzStopRecursion = 0;

// The pointer itself is volatile too, so the compiler cannot see that it is null and drop or
// replace the write. noinline keeps the function as a frame of its own, which the back trace check
// looks for by name.
__attribute__((noinline)) void qzCrashByNullWrite()
{
    volatile int* volatile target = nullptr;
    *target = 1;
}

__attribute__((noinline)) void qzCrashByAbort()
{
    std::abort();
}

// Uses up the stack with at least 512 bytes per call. The addition after the inner call keeps the
// frame in use, so the recursion cannot be turned into a loop that needs no stack.
__attribute__((noinline)) int qzCrashByRecursion(int depth)
{
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (g_qzStopRecursion)
        return frame[0];
    return qzCrashByRecursion(depth + 1) + frame[0];
}

// Nothing in the child catches this, so the program ends through std::terminate and abort, which
// is why SIGABRT is expected.
__attribute__((noinline)) void qzCrashByThrow()
{
    throw std::runtime_error("qz test exception");
}
}

namespace qz {
namespace {

namespace fs = std::filesystem;

// The same name in both encodings; the two must be changed together. Its Korean letters show that
// the report and the sent header convert it properly.
const char16_t* const kAppName = u"Brevanthorix프리";
const char* const kAppNameUtf8 = "Brevanthorix프리";

// The local date as YYYY-MM-DD, used as the version. Its ten characters and the ending zero fit
// the buffer.
std::string today()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// The child's view of the parent's temporary program folder; no core files from test crashes.
void prepareChild(const std::string& programFolder)
{
    paths::overrideProgramFolder(programFolder);
    // Settings the parent writes below HKEY_LOCAL_MACHINE reach the child only if both use the
    // same machine store.
    registry::overrideHivePaths(programFolder + "/Registry/machine.db",
                                paths::productConfigFolder() + "/user.db");
    rlimit core{};
    // Reads the present limits first, so that only the soft limit becomes 0 and the hard one
    // stays. The report check for "core dump: off" relies on this.
    getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &core);
}

// Start-up step 1 of the front end, with a loopback support server.
bool startReporter(const std::string& version, unsigned port)
{
    // Stops at the first call that fails, and the child then ends with 2. The values 33 and 65
    // come back in the report as 0x21 and 0x41.
    return BT_InstallSehFilter() && BT_SetAppVersion(W(version).c_str()) &&
           BT_SetAppName(kAppName) && BT_SetFlags(33) && BT_SetDumpType(65) &&
           BT_SetSupportServer(u"127.0.0.1", port) &&
           BT_SetSupportURL(u"https://support.brevanthorix.example/crash");
}

// An unknown mode simply returns, and the child then ends with 3.
void crashBy(const std::string& mode)
{
    if (mode == "null")
        qzCrashByNullWrite();
    else if (mode == "abort")
        qzCrashByAbort();
    else if (mode == "overflow")
        qzCrashByRecursion(0);
    else if (mode == "throw")
        qzCrashByThrow();
}

// Arguments: program folder, crash mode, version, debug line.
QZ_TEST_CHILD(crash)
{
    prepareChild(arguments.at(0));
    if (!startReporter(arguments.at(2), 9999))
        return 2;
    // Must come before the crash, because the report is expected to end its debug lines with this
    // text.
    OutputDebugStringW(W(arguments.at(3)).c_str());
    crashBy(arguments.at(1));
    return 3;
}

// Arguments: program folder, version, support port. The next start after a crash.
QZ_TEST_CHILD(start)
{
    prepareChild(arguments.at(0));
    if (!startReporter(arguments.at(1), static_cast<unsigned>(std::stoul(arguments.at(2)))))
        return 2;
    // Sending may still be running at this point, and leaving now could cut it off before the
    // server has the whole report.
    crash::waitForSending();
    return 0;
}

// Arguments: program folder, version, FIFO, debug line. Crashes while another thread holds the
// debug channel's lock (it waits, inside the channel, to open a FIFO nobody reads).
QZ_TEST_CHILD(crashWhileDebugLocked)
{
    prepareChild(arguments.at(0));
    if (!startReporter(arguments.at(1), 9999))
        return 2;
    // Written while the channel is still free, so the report would have a line to show if the lock
    // did not prevent it.
    OutputDebugStringW(W(arguments.at(3)).c_str());
    setenv("QZ_DEBUG_OUTPUT", arguments.at(2).c_str(), 1);
    debug::reloadSettings();
    // 0 means that the thread has not started yet.
    std::atomic<long> writer{0};
    // Detached because it never finishes: it stays blocked in opening the FIFO, so it could not be
    // joined.
    std::thread([&] {
        writer = syscall(SYS_gettid);
        debug::output("this line never gets out");
    }).detach();
    // The kernel's syscall file for a thread starts with the number of the call it is blocked in.
    // The added space makes the whole number match, so 25 is not taken for 257.
    const std::string inOpen = std::to_string(SYS_openat) + " ";
    for (int i = 0; i < 10000; ++i) {
        // Crashes only once the other thread is seen inside openat, which is when it holds the
        // lock. After 10000 tries of at least 1 ms each the child gives up and ends with 4.
        const long tid = writer;
        if (tid != 0 && test::readFile("/proc/self/task/" + std::to_string(tid) + "/syscall")
                                .rfind(inOpen, 0) == 0)
            qzCrashByNullWrite();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 4;
}

// Gives the text between two markers without the markers themselves: for "A\nB\nC" with "A\n" and
// "\nC" it is "B". A missing first marker gives an empty text, and a missing second one gives
// everything to the end.
std::string section(const std::string& report, const std::string& from, const std::string& to)
{
    const std::size_t start = report.find(from);
    if (start == std::string::npos)
        return {};
    const std::size_t end = report.find(to, start + from.size());
    return report.substr(start + from.size(),
                         end == std::string::npos ? std::string::npos : end - start - from.size());
}

// Ignores line ends at the end of the text, so "a\nb\n\n" gives "b". A text of nothing but line
// ends gives an empty one.
std::string lastLine(const std::string& text)
{
    std::string trimmed = text;
    while (!trimmed.empty() && trimmed.back() == '\n')
        trimmed.pop_back();
    const std::size_t cut = trimmed.rfind('\n');
    return cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
}

// Sorted because a folder is listed in no fixed order. A folder that does not exist throws, so
// callers also rely on it being there.
std::vector<std::string> folderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void writeSetting(const char16_t* name, const std::string& value)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, crash::kSettingsKey, 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string wide = W(value);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                             static_cast<DWORD>((wide.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // The store is closed here, before a child process opens the same one.
    registry::closeStore();
}

// Runs a crashing child and returns the name of the one report it left (empty when not one).
std::string crashChild(const test::TempProgramFolder& folder, const std::string& mode,
                       int expectedSignal, const std::string& version, const std::string& line)
{
    test::Child child = test::spawnChild("crash", {folder.programFolder(), mode, version, line});
    // A report's name ends with the process id, which ties it to this very child: process 42
    // leaves a name ending in "-42.txt".
    const std::string pidSuffix = "-" + std::to_string(child.pid()) + ".txt";
    // A process ended by a signal is reported as 128 plus its number, so SIGSEGV (11) gives 139
    // and SIGABRT (6) gives 134.
    EXPECT_EQ(child.waitExit(), 128 + expectedSignal);
    const std::vector<std::string> names = folderEntries(folder.file("_LOG"));
    // The count must be tested first, because names[0] exists only when there is an entry.
    if (names.size() != 1 || !crash::isReportName(names[0]) ||
        names[0].substr(names[0].size() - pidSuffix.size()) != pidSuffix) {
        ADD_FAILURE() << "expected one report ending " << pidSuffix << ", found "
                      << testing::PrintToString(names);
        return {};
    }
    return names[0];
}

// What one way of crashing must leave behind: the signal that ends the process, the start of the
// signal line, a function in the back trace, and a text found anywhere in the report.
struct CrashCase
{
    const char* mode;
    int signal;
    const char* signalLine;
    const char* function;
    const char* detail;
};

// GoogleTest finds this overload by the argument's type and prints the mode in failure messages
// instead of the raw bytes.
void PrintTo(const CrashCase& c, std::ostream* out)
{
    *out << c.mode;
}

class CrashReport : public testing::TestWithParam<CrashCase>
{};

TEST_P(CrashReport, NamesTheCrashAndEndsTheProcessByItsSignal)
{
    const CrashCase& c = GetParam();
    test::TempProgramFolder folder;
    const std::string version = today();
    const std::string line = std::string("last words before ") + c.mode;
    const std::string name = crashChild(folder, c.mode, c.signal, version, line);
    ASSERT_FALSE(name.empty());

    const std::string path = folder.file("_LOG/" + name);
    const std::string report = test::readFile(path);
    EXPECT_NE(report.find(std::string("\nApplication: ") + kAppNameUtf8 + "\n"), std::string::npos);
    EXPECT_NE(report.find("\nVersion: " + version + "\n"), std::string::npos);
    EXPECT_NE(report.find(std::string("\nSignal: ") + c.signalLine), std::string::npos);
    EXPECT_NE(report.find(c.detail), std::string::npos) << report;
    EXPECT_NE(report.find("\nFlags: 33 (0x21)\nDump type: 65 (0x41); core dump: off"),
              std::string::npos);
    // Searches the back trace alone, so the function's name elsewhere in the report does not
    // count.
    EXPECT_NE(section(report, "\nBack trace:\n", "\nLast debug lines:\n").find(c.function),
              std::string::npos)
        << report;
    // Other lines may come before it, so only the last one is compared with what the child wrote
    // just before crashing.
    EXPECT_EQ(lastLine(section(report, "\nLast debug lines:\n", "\nLoaded modules:\n")), line);
    EXPECT_NE(section(report, "\nLoaded modules:\n", "\nEnd of report\n").find("/libqzplatform.so"),
              std::string::npos);
    // The closing line shows that the handler got through the whole report before the process
    // ended.
    EXPECT_TRUE(report.ends_with("\nEnd of report\n"));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// The overflow and throw cases leave the signal code open and rely on the note or reason line
// instead. The mode also becomes the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Crashes, CrashReport,
    testing::Values(CrashCase{"null", SIGSEGV, "SIGSEGV (11), code 1 SEGV_MAPERR",
                              "qzCrashByNullWrite", "\nFault address: 0x0\n"},
                    CrashCase{"abort", SIGABRT, "SIGABRT (6), code -6 SI_TKILL", "qzCrashByAbort",
                              ", from process "},
                    CrashCase{"overflow", SIGSEGV, "SIGSEGV (11)", "qzCrashByRecursion",
                              "\nNote: the fault is next to the stack pointer: a stack overflow\n"},
                    CrashCase{
                        "throw", SIGABRT, "SIGABRT (6)", "qzCrashByThrow",
                        "\nReason: uncaught exception std::runtime_error: qz test exception\n"}),
    [](const testing::TestParamInfo<CrashCase>& param) { return std::string(param.param.mode); });

TEST(CrashReport, IsCompleteWhenTheDebugChannelIsLockedAtTheCrash)
{
    test::TempProgramFolder folder;
    const std::string fifo = folder.root() + "/debug.fifo";
    // Opening a FIFO for writing blocks until a reader appears. None does here, so the lock stays
    // held for good.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    test::Child child = test::spawnChild(
        "crashWhileDebugLocked", {folder.programFolder(), today(), fifo, "before the lock"});
    ASSERT_EQ(child.waitExit(), 128 + SIGSEGV);
    const std::vector<std::string> names = folderEntries(folder.file("_LOG"));
    ASSERT_EQ(names.size(), 1u);
    const std::string report = test::readFile(folder.file("_LOG/" + names[0]));
    // The handler must give up on the debug lines: waiting for a lock that is never released would
    // hang the crashed process. The sections after it must still be written.
    EXPECT_EQ(section(report, "\nLast debug lines:\n", "\nLoaded modules:\n"),
              "(not available: the debug channel was locked at the time of the crash)\n");
    EXPECT_NE(
        section(report, "\nBack trace:\n", "\nLast debug lines:\n").find("qzCrashByNullWrite"),
        std::string::npos);
    EXPECT_TRUE(report.ends_with("\nEnd of report\n"));
}

TEST(CrashReport, GoesToTheFolderTheSettingNames)
{
    test::TempProgramFolder folder;
    const std::string reports = folder.root() + "/reports";
    // Has to be stored before the child starts, since the child looks up the folder itself.
    writeSetting(u"ReportFolder", reports);
    test::Child child = test::spawnChild("crash", {folder.programFolder(), "abort", today(), "x"});
    ASSERT_EQ(child.waitExit(), 128 + SIGABRT);
    // The usual folder must still exist, but nothing may be written there.
    EXPECT_TRUE(folderEntries(folder.file("_LOG")).empty());
    const std::vector<std::string> names = folderEntries(reports);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(crash::isReportName(names[0]));
}

struct SendCase
{
    const char* setting; // value of "SendReports"; null: no value
    bool sent;
};

void PrintTo(const SendCase& c, std::ostream* out)
{
    *out << (c.setting ? c.setting : "no value");
}

class NextStart : public testing::TestWithParam<SendCase>
{};

TEST_P(NextStart, SendsEarlierReportsOnlyWhenSendingIsOn)
{
    const SendCase& c = GetParam();
    test::TempProgramFolder folder;
    const std::string version = today();
    // The report is made before any setting is written, so only the later start can decide about
    // sending.
    const std::string name = crashChild(folder, "abort", SIGABRT, version, "before sending");
    ASSERT_FALSE(name.empty());
    const std::string report = test::readFile(folder.file("_LOG/" + name));
    if (c.setting)
        writeSetting(u"SendReports", c.setting);

    // Started after the crash, so whatever it receives comes from the second child.
    test::LoopbackServer server;
    EXPECT_EQ(
        test::spawnChild("start", {folder.programFolder(), version, std::to_string(server.port())})
            .waitExit(),
        0);
    const std::vector<test::LoopbackServer::Received> received = server.stop();
    const std::vector<std::string> names = folderEntries(folder.file("_LOG"));
    if (c.sent) {
        // Must hold before received[0] is used, and also shows that the report was sent only once.
        ASSERT_EQ(received.size(), 1u);
        // The header is one line of fields parted by tabs: a fixed mark, the program's name, its
        // version and the report's length in bytes.
        EXPECT_EQ(received[0].header, std::string("CRASHREPORT/1\t") + kAppNameUtf8 + "\t" +
                                          version + "\t" + std::to_string(report.size()));
        EXPECT_EQ(received[0].body, report);
        // A sent report stays in the folder under a new name, so it can be told from one still
        // waiting.
        EXPECT_EQ(names, std::vector<std::string>{name + ".sent"});
    } else {
        EXPECT_TRUE(received.empty());
        // With sending off, the report keeps its name and remains unsent.
        EXPECT_EQ(names, std::vector<std::string>{name});
    }
}

// Only the exact text "TRUE" switches sending on. Lower case and a missing value both leave it
// off, so nothing is sent unless the setting says so.
INSTANTIATE_TEST_SUITE_P(SendReports, NextStart,
                         testing::Values(SendCase{"TRUE", true}, SendCase{"FALSE", false},
                                         SendCase{"true", false}, SendCase{nullptr, false}),
                         [](const testing::TestParamInfo<SendCase>& param) {
                             const char* setting = param.param.setting;
                             // Null is tested first because a std::string cannot be built from it.
                             // "true" gets a name of its own, so that it differs from "TRUE" in
                             // more than letter case.
                             return std::string(!setting                         ? "NoValue"
                                                : std::string(setting) == "true" ? "LowerCaseTrue"
                                                                                 : setting);
                         });

} // namespace
} // namespace qz
