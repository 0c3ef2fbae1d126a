// Filter control (lists, PID lists, callbacks, start and release), the protector watch, the
// request rule and the backups before cleaning.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/backup_format.h"
#include "platform/text.h"
#include "service/diag_log.h"
#include "service/filter_control.h"
#include "service/protector_watch.h"
#include "platform/registry.h"
#include "service/service_flags.h"
#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"

namespace qz::svc {
namespace {

// A filter library that records every call and refuses the options it is told to.
struct FakeFilter
{
    // Guards calls. add() takes it on every write and FilterFixture::calls() on every read, so a
    // record may come from another thread than the test's.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::map<uint32_t, int32_t> refuse; // option -> status
    // Reaches the code under test only through the byte that queryDriver fills in. The call itself
    // returns 0 either way, so a missing driver is not a failed call here.
    bool registered = true;
    int32_t (*onAccess)(uint32_t, uint64_t, const char16_t*, int64_t*, uint64_t,
                        uint64_t) = nullptr;

    // Builds a function table whose lambdas capture this, so the fake must outlive every
    // FilterControl that holds the table. Both users below declare the fake before the control,
    // which destroys it after the control. Fields such as refuse and registered are read at call
    // time and can be changed after the table is handed out.
    FilterApi api()
    {
        FilterApi a;
        a.queryDriver = [this](uint8_t* r, uint8_t*) {
            *r = registered ? 1 : 0;
            add("query");
            return 0;
        };
        a.setOpt = [this](uint32_t option, uint32_t, uint64_t value) {
            char text[64];
            // From 0x10000000 up the value is a function address, which differs from run to run,
            // so the record holds "fn" instead. Option 0x10001003 becomes "10001003=fn", while
            // option 0x2000103 with 11000 becomes "2000103=11000": the option in hex, the value in
            // decimal.
            const bool callback = option >= 0x10000000u;
            // The longest text is 8 hex digits, "=" and 20 decimal digits, 29 characters and the
            // terminator, so 64 bytes are enough. The temporary from std::to_string lives until
            // snprintf has returned.
            std::snprintf(text, sizeof text, "%x=%s", option,
                          callback ? "fn" : std::to_string(value).c_str());
            // Recorded before the refusal is looked up, so a refused option still shows in calls
            // as an attempt.
            add(text);
            if (option == FL_OPTION_ON_ACCESS_SCAN_CALLBACK)
                onAccess = reinterpret_cast<decltype(onAccess)>(value);
            const auto it = refuse.find(option);
            return it == refuse.end() ? 0 : it->second;
        };
        a.setOptVarlen = [this](uint32_t option, uint32_t, uint32_t length, const void* data) {
            // The length counts bytes and the data needs no terminator: "/OPT/Q/" arrives as 14
            // bytes and is read as 7 UTF-16 units.
            const std::u16string folder(static_cast<const char16_t*>(data), length / 2);
            char text[32];
            std::snprintf(text, sizeof text, "%x:", option);
            add(text + U8(folder));
            return 0;
        };
        a.startScanner2 = [this](uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                                 uint32_t a6, uint32_t a7) {
            // The seven arguments are joined without a separator. In "start 1500800" seven digits
            // stand for seven arguments, so each is a single digit; a value of 10 or more would
            // make the text ambiguous.
            add("start " + std::to_string(a1) + std::to_string(a2) + std::to_string(a3) +
                std::to_string(a4) + std::to_string(a5) + std::to_string(a6) + std::to_string(a7));
            return 0;
        };
        a.stopScanner = [this] {
            add("stop");
            return 0;
        };
        return a;
    }
    void add(std::string call)
    {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
};

// Collects the diagnostic log lines written while it is alive. There is one sink for the process
// and the destructor empties it, so two captures must not overlap: the second would take over the
// lines and its end would leave the first deaf.
class DiagCapture
{
public:
    DiagCapture()
    {
        // The sink holds a pointer to this object, so it has to be removed before the members go.
        // The lock lets a line arrive from another thread while has() is searching.
        setDiagLogSink([this](const std::u16string& line) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(U8(line));
        });
    }
    ~DiagCapture() { setDiagLogSink({}); }
    bool has(const std::string& message)
    {
        std::lock_guard lock(m_mutex);
        // Compares the whole line, prefix included. A message with extra text before or after it
        // does not count as found.
        for (const std::string& line : m_lines)
            if (line == "Brevanthorix Services : " + message)
                return true;
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// --- Lists ------------------------------------------------------------------------------------

TEST(ProgramLists, RootedUpperCasedSortedAndCutAtAShortPiece)
{
    // The one-character piece "x" ends the list, so "opt/q/late" after it is dropped. The two left
    // come out sorted, QZFREE before QZSVC, although they were given the other way round.
    EXPECT_EQ(buildProgramList("opt/q/qzsvc;opt/q/qzfree;x;opt/q/late", "/"),
              (std::vector<std::u16string>{u"/OPT/Q/QZFREE", u"/OPT/Q/QZSVC"}));
    // Folders keep the order they are given in, unlike programs: VDB stays ahead of PLUGINS. The
    // filter is later sent the folders in this order.
    EXPECT_EQ(buildFolderList("opt/q/;opt/q/vdb/;opt/q/plugins/", "/"),
              (std::vector<std::u16string>{u"/OPT/Q/", u"/OPT/Q/VDB/", u"/OPT/Q/PLUGINS/"}));
    // Process ids are kept as decimal text padded to eight digits; in hex 42 would end in 2A. The
    // equal width makes text order the same as number order.
    EXPECT_EQ(pidText(42), u"00000042");
    // The product's texts follow the program folder.
    const auto protectedList = buildProgramList(protectedProgramText("/opt/brevanthorix"), "/");
    // binary_search is valid only on a sorted range, so this check relies on the order
    // buildProgramList gives its result.
    EXPECT_TRUE(std::binary_search(protectedList.begin(), protectedList.end(),
                                   std::u16string(u"/OPT/BREVANTHORIX/QZPROTECT")));
    EXPECT_EQ(buildFolderList(protectedFolderText("/opt/b"), "/").front(), u"/OPT/B/");
}

// Joins a real FilterControl to the recording fake, with small lists and a made-up process table.
// Tests drive the control's methods and then compare its PID lists and the recorded calls.
class FilterFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_control.setApi(m_fake.api());
        m_control.buildProtectedProgramList("opt/q/qzprotect;opt/q/qzsvc", "/");
        m_control.buildExceptionProgramList("opt/q/qzfree", "/");
        m_control.buildHelperProgramList("usr/bin/pkexec", "/");
        m_control.buildProtectedFolderList("opt/q/;opt/q/vdb/", "/");
        // The lambda returns the table as it is at each call, so a test that edits m_running
        // changes what the next registration finds.
        m_control.setProcessSource([this] { return m_running; });
    }
    std::vector<std::string> calls()
    {
        // Returns a copy made under the lock, so a test can search it freely. Calls made
        // afterwards do not show in it, and a test has to ask again.
        std::lock_guard lock(m_fake.mutex);
        return m_fake.calls;
    }

    ServiceFlags m_flags;
    FakeFilter m_fake;
    // Declared after the flags and the fake, so it is destroyed first, while both still exist. It
    // sees later changes to m_flags: tests set a flag and expect the next call to obey it.
    FilterControl m_control{m_flags};
    // Each entry tries one matching rule. Process 0 has a protected path but must never be listed,
    // 11 differs from the list only in case, 14 merely ends with a protected path, and 15 has no
    // path at all. 12 and 13 are the exception and the helper.
    std::vector<std::pair<uint32_t, std::string>> m_running = {
        {0, "/opt/q/qzprotect"}, {11, "/opt/q/QzProtect"},     {12, "/opt/q/qzfree"},
        {13, "/usr/bin/pkexec"}, {14, "/srv/opt/q/qzprotect"}, {15, "<unknown>"}};
};

TEST_F(FilterFixture, StartSendsEveryOptionInOrder)
{
    // No scanner object is needed to start. The second argument is a process id, and start() sends
    // it with options 2000700 and 2000702 right after this process's own id.
    m_control.setScanner(nullptr, 77);
    ASSERT_EQ(m_control.start(), FilterStart::Started);
    const std::string self = std::to_string(::getpid());
    // The order is part of the contract: the driver query first, then the callbacks, then the
    // start call, then the plain options. The closing 2000e06=0 carries RealTimeScanning, which is
    // off here.
    const std::vector<std::string> expected = {
        "query",           "10001003=fn",     "10001001=fn",     "10001002=fn", "10001012=fn",
        "1000100f=fn",     "10001006=fn",     "10001007=fn",     "10001008=fn", "1000100a=fn",
        "1000100e=fn",     "start 1500800",   "2000114=1",       "2000107=0",   "2000119=1",
        "2000103=11000",   "2000700=" + self, "2000702=" + self, "2000700=77",  "2000702=77",
        "2000114=1",       "2010101=1",       "2000112=1",       "2000111=1",   "2000901=3",
        "2000902=" + self, "2000501=3",       "2000e06=0"};
    EXPECT_EQ(calls(), expected);
    m_control.release();
    const std::vector<std::string> all = calls();
    // Release adds exactly these calls at the end of the record, with the stop call last, after
    // the options have been sent.
    const std::vector<std::string> release(all.end() - 7, all.end());
    EXPECT_EQ(release, (std::vector<std::string>{"2000d04=1", "2000d14=1", "200070e=1", "2000505=1",
                                                 "2000904=1", "2010101=1", "stop"}));
}

TEST_F(FilterFixture, StartFailuresAndTheirMessages)
{
    struct Case
    {
        const char* what;
        std::map<uint32_t, int32_t> refuse;
        bool registered;
        FilterStart result;
        const char* message; // "" when none is logged
    };
    // A refusal is tied to an option id. With 0x10001003 refused the control falls back to
    // 0x10001004 and still starts; only when both are refused does it fail. A refusal of
    // 0x2000114, the first option after the start call, fails without a log line, while a later
    // option logs one.
    const Case cases[] = {
        {"second callback id", {{0x10001003u, -95}}, true, FilterStart::Started, ""},
        {"both first ids",
         {{0x10001003u, -95}, {0x10001004u, -95}},
         true,
         FilterStart::Failed,
         "ERROR: SetCallbacks"},
        {"first option after start", {{0x2000114u, -22}}, true, FilterStart::Failed, ""},
        {"later option", {{0x2000119u, -22}}, true, FilterStart::Failed, "ERROR: Setting Options"},
        {"not registered", {}, false, FilterStart::NoDriver, "ERROR: driver is NOT registered"},
    };
    for (const Case& c : cases) {
        // Made anew in each round, so a message from an earlier case cannot satisfy or spoil this
        // one.
        DiagCapture log;
        FakeFilter fake;
        fake.refuse = c.refuse;
        fake.registered = c.registered;
        FilterControl control(m_flags, fake.api());
        EXPECT_EQ(control.start(), c.result) << c.what;
        if (*c.message) {
            EXPECT_TRUE(log.has(c.message)) << c.what;
        }
        EXPECT_FALSE(log.has("ERROR: Setting Options") && !*c.message) << c.what;
        // Called after failed starts too, so release() has to cope with a filter that never got
        // going.
        control.release();
    }
}

TEST_F(FilterFixture, ProtectionOffAndOnTwiceKeepsDuplicatesAndEndRemovesOne)
{
    m_control.processProtectionOn();
    // Turning protection off clears the flag and sends 2000904=1 but leaves the PID list alone.
    // The next turn-on appends 11 again without looking for it, which gives two equal entries and
    // two sends of 2000902=11.
    m_control.processProtectionOff();
    EXPECT_EQ(m_flags.ProcessProtectionOn.load(), 0u);
    m_control.processProtectionOn();
    // 11 runs /opt/q/QzProtect (case differs), 14 a same-named program elsewhere.
    EXPECT_EQ(m_control.lists().protectedPids,
              (std::vector<std::u16string>{u"00000011", u"00000011"}));
    // One end notice removes one entry, not every equal one, so the list goes from two entries for
    // 11 to one.
    m_control.processNotify(11, u"/opt/q/qzprotect", FL_PROCESS_ENDED);
    EXPECT_EQ(m_control.lists().protectedPids, (std::vector<std::u16string>{u"00000011"}));
    const auto all = calls();
    EXPECT_EQ(std::count(all.begin(), all.end(), "2000903=11"), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), "2000902=11"), 2);
    EXPECT_EQ(std::count(all.begin(), all.end(), "2000904=1"), 1);
}

TEST_F(FilterFixture, ProcessStartsAndEndsFollowTheLists)
{
    // Fills both lists from the process table: 12 matches the exception program and 13 the helper.
    // Protected programs are not touched by this call.
    m_control.registerRunningExceptionsAndHelpers();
    EXPECT_EQ(m_control.lists().exceptionPids, (std::vector<std::u16string>{u"00000012"}));
    EXPECT_EQ(m_control.lists().helperPids, (std::vector<std::u16string>{u"00000013"}));
    // Protection off: a protected program that starts is not added.
    m_control.processNotify(30, u"/OPT/Q/QZSVC", FL_PROCESS_CREATED);
    EXPECT_TRUE(m_control.lists().protectedPids.empty());
    m_flags.ProcessProtectionOn = 1;
    m_control.processNotify(31, u"/opt/Q/qzsvc", FL_PROCESS_CREATED);
    m_control.processNotify(32, u"/opt/q/qzfree", FL_PROCESS_CREATED);
    EXPECT_EQ(m_control.lists().protectedPids, (std::vector<std::u16string>{u"00000031"}));
    EXPECT_EQ(m_control.lists().exceptionPids,
              (std::vector<std::u16string>{u"00000012", u"00000032"}));
    // An end notice is matched by process id alone; the path is empty here and the entries still
    // go.
    m_control.processNotify(12, u"", FL_PROCESS_ENDED);
    m_control.processNotify(13, u"", FL_PROCESS_ENDED);
    EXPECT_EQ(m_control.lists().exceptionPids, (std::vector<std::u16string>{u"00000032"}));
    EXPECT_TRUE(m_control.lists().helperPids.empty());
    const auto all = calls();
    // Every change of a list is passed to the filter once. Exception 12 is sent with 2000700 when
    // added and 2000701 when removed, helper 13 with 2000708 and 2000709, and protected 31 with
    // 2000902.
    for (const char* call :
         {"2000700=12", "2000708=13", "2000902=31", "2000700=32", "2000701=12", "2000709=13"})
        EXPECT_EQ(std::count(all.begin(), all.end(), call), 1) << call;
    m_control.fileSystemProtectionOn();
    // Folders go out in one call each, in list order, so the last two records are the two folders
    // set in SetUp.
    const auto withFolders = calls();
    EXPECT_EQ(std::vector<std::string>(withFolders.end() - 2, withFolders.end()),
              (std::vector<std::string>{"2000502:/OPT/Q/", "2000502:/OPT/Q/VDB/"}));
}

// A scanner that examines nothing: it notes what it was asked and returns the outcome the test has
// set. Tests use it to see how FilterControl turns an outcome into an answer for the filter.
class FakeOnAccess final : public OnAccessScanner
{
public:
    void refreshIfDue(int) override { ++refreshes; }
    std::uint64_t signatureGeneration() const override { return generation; }
    Outcome scanOpenFile(int slot, int fd, std::u16string_view path, uint64_t,
                         std::optional<uid_t> opener) override
    {
        // Samples the number of cache clears at the moment of the scan. A count taken after the
        // callback could not tell a clear before the scan from one after it.
        cacheClearsBeforeScan = clearsSeen ? clearsSeen() : 0;
        lastSlot = slot;
        lastPath = path;
        // Overwritten on every scan, also with an empty value, so it describes the latest scan
        // only.
        lastOpener = opener;
        ::close(fd);
        return outcome;
    }
    int refreshes = 0;
    std::uint64_t generation = 0;
    std::function<std::size_t()> clearsSeen;
    std::size_t cacheClearsBeforeScan = 0;
    int lastSlot = -1;
    std::u16string lastPath;
    std::optional<uid_t> lastOpener;
    Outcome outcome;
};

TEST_F(FilterFixture, OnAccessCallbackTakesTheHandleOnlyWhenScanning)
{
    FakeOnAccess scanner;
    m_control.setScanner(&scanner, 1);
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int64_t handle = fd;
    // With RealTimeScanning still 0 the callback returns before it reaches the scanner, and the
    // handle stays open and unchanged for its owner.
    EXPECT_EQ(m_control.onAccessScan(2, 0, u"/f", &handle, 1, 2), 1);
    EXPECT_EQ(handle, fd) << "not scanning: the library keeps its handle";
    m_flags.RealTimeScanning = 1;
    int64_t none = FL_NO_HANDLE;
    // A missing handle and a missing path are turned away separately, with 6 and 1. In the second
    // case the handle is valid and must be left as it was.
    EXPECT_EQ(m_control.onAccessScan(2, 0, u"/f", &none, 1, 2), 6);
    EXPECT_EQ(m_control.onAccessScan(2, 0, nullptr, &handle, 1, 2), 1);
    EXPECT_EQ(handle, fd);
    scanner.outcome = {0, false};
    EXPECT_EQ(m_control.onAccessScan(3, 0, u"/f", &handle, 1, 2), FL_ANSWER_CLEAN);
    // The scanner has closed the descriptor, so the callback wipes the caller's copy. Otherwise
    // the library could close the same number again, which by then may belong to another file.
    EXPECT_EQ(handle, FL_NO_HANDLE);
    EXPECT_EQ(scanner.lastSlot, 3);
    // Four calls have been made but only the last one scanned. The early returns do not count as a
    // refresh.
    EXPECT_EQ(scanner.refreshes, 1);
    int64_t infected = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    scanner.outcome = {0, true};
    EXPECT_EQ(m_control.onAccessScan(4, 0, u"/g", &infected, 1, 2), FL_ANSWER_DENY);
    EXPECT_EQ(infected, FL_NO_HANDLE);
    // The first member says whether the scan was complete, so a nonzero value without an infection
    // must not give the clean answer.
    scanner.outcome = {1, false}; // not examined whole: neither clean nor infected
    int64_t unknown = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(m_control.onAccessScan(4, 0, u"/h", &unknown, 1, 2), FL_ANSWER_CONTINUE);
}

TEST_F(FilterFixture, RealTimeControlsTellTheFilterWhetherToScan)
{
    m_control.realTimeScanningChanged();
    EXPECT_TRUE(calls().empty()) << "nothing is sent before the filter starts";
    ASSERT_EQ(m_control.start(), FilterStart::Started);
    // The third value returns to the first, so a control that sent only its first change would be
    // caught.
    for (const uint32_t on : {1u, 0u, 1u}) {
        m_flags.RealTimeScanning = on;
        m_control.realTimeScanningChanged();
        EXPECT_EQ(calls().back(), "2000e06=" + std::to_string(on));
    }
}

TEST_F(FilterFixture, NewSignaturesClearTheFiltersCleanFilesBeforeTheNextScan)
{
    FakeOnAccess scanner;
    // Set before start(), which takes the current generation as the one the filter's cache belongs
    // to. The first case, again with 5, therefore clears nothing.
    scanner.generation = 5;
    m_control.setScanner(&scanner, 1);
    ASSERT_EQ(m_control.start(), FilterStart::Started);
    m_flags.RealTimeScanning = 1;
    const auto clears = [this] {
        const auto all = calls();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), "2010101=1"));
    };
    scanner.clearsSeen = clears;
    // start() itself sends this option once, so the cases count from that. From a baseline of 1,
    // generations 5, 6, 6 and 9 give totals of 1, 2, 2 and 3.
    const std::size_t atStart = clears();
    struct Case
    {
        const char* what;
        std::uint64_t generation;
        std::size_t newClears;
    };
    const Case cases[] = {
        {"the signatures the filter started with", 5, 0},
        {"a reload", 6, 1},
        {"the same again", 6, 0},
        {"another reload", 9, 1},
    };
    std::size_t expected = atStart;
    for (const Case& c : cases) {
        scanner.generation = c.generation;
        // A new descriptor for every round, because the scanner closes the one it is given.
        int64_t handle = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        (void)m_control.onAccessScan(0, 0, u"/f", &handle, 1, 2);
        expected += c.newClears;
        EXPECT_EQ(clears(), expected) << c.what;
        EXPECT_EQ(scanner.cacheClearsBeforeScan, expected) << c.what << ": cleared before the scan";
    }
    // A scanner that cannot tell: nothing is cleared within the refresh interval.
    scanner.generation = 0;
    int64_t handle = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    (void)m_control.onAccessScan(0, 0, u"/f", &handle, 1, 2);
    EXPECT_EQ(clears(), expected);
}

// --- The filter library itself, driven by the filter control (root) -------------------------

// The engine's stand-in at the scanner seam: a file holding the EICAR test text is infected.
class EicarScanner final : public OnAccessScanner
{
public:
    void refreshIfDue(int) override {}
    std::uint64_t signatureGeneration() const override { return generation.load(); }
    // New signatures that find the files of these names.
    void reload(std::vector<std::string> names)
    {
        {
            std::lock_guard lock(mutex);
            infectedNames = std::move(names);
        }
        // Raised only after the names are in place, so a scan that follows the new number finds
        // the new list. It is atomic because signatureGeneration() reads it without the mutex.
        ++generation;
    }
    Outcome scanOpenFile(int, int fd, std::u16string_view path, uint64_t,
                         std::optional<uid_t>) override
    {
        std::string content(4096, '\0');
        // Reads at offset 0 without moving the file position. Only the first 4096 bytes are
        // searched, so test files must carry the test text within them.
        const ssize_t n = ::pread(fd, content.data(), content.size(), 0);
        ::close(fd);
        // A failed read gives -1 and is treated as empty content. Such a file can then be found
        // only by its name.
        content.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        std::lock_guard lock(mutex);
        const std::string name = std::filesystem::path(U8(std::u16string(path))).filename();
        const bool infected =
            content.find(test::eicar()) != std::string::npos ||
            std::find(infectedNames.begin(), infectedNames.end(), name) != infectedNames.end();
        scanned.emplace_back(path);
        if (infected)
            reported.emplace_back(path); // what the real-time sink reports
        return Outcome{infected ? 3 : 0, infected};
    }
    // Counts scans of one path. A file opened twice but counted once was answered from the
    // filter's cache.
    std::size_t scanCount(const std::string& path)
    {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(scanned.begin(), scanned.end(), W(path)));
    }
    bool wasReported(const std::string& path)
    {
        std::lock_guard lock(mutex);
        return std::find(reported.begin(), reported.end(), W(path)) != reported.end();
    }
    std::mutex mutex;
    std::vector<std::u16string> scanned, reported;
    std::vector<std::string> infectedNames;
    // Starts at 1, since 0 stands for a scanner that cannot tell its generation.
    std::atomic<std::uint64_t> generation{1};
};

// The errno of opening argument 0 for reading, 0 when it opened.
QZ_TEST_CHILD(openForReading)
{
    // The error number travels back as the exit code, which openInChild() returns. A refused open
    // therefore reads as EPERM and a successful one as 0.
    const int fd = ::open(arguments.at(0).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

// Starts argument 1 (with the arguments after it) argument 0 times; each start must end with
// exit code 0 or 2 (a usage message). Exits with EPERM when an exec was refused, else with the
// number of other failures (at most 100).
QZ_TEST_CHILD(startProgram)
{
    const int count = std::stoi(arguments.at(0));
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Opened for both reading and writing because it replaces input and output alike. A
            // program that reads its input, such as tee, gets end of file at once and finishes.
            const int quiet = ::open("/dev/null", O_RDWR);
            for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
                ::dup2(quiet, fd);
            std::vector<char*> argv;
            for (std::size_t a = 1; a < arguments.size(); ++a)
                argv.push_back(const_cast<char*>(arguments[a].c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(errno == EPERM ? 126 : 125);
        }
        int status = 0;
        // A child killed by a signal has no exit code, so it is counted as a failure here before
        // WEXITSTATUS is used.
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
            std::fprintf(stderr, "start %d of %s: status %d\n", i, arguments[1].c_str(), status);
            ++failed;
        } else if (WEXITSTATUS(status) == 126) {
            // Code 126 is what the child leaves when execv fails with EPERM, and 125 when it fails
            // for another reason. The first refusal ends the whole run.
            return EPERM;
        } else if (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 2) {
            std::fprintf(stderr, "start %d of %s: exit code %d\n", i, arguments[1].c_str(),
                         WEXITSTATUS(status));
            ++failed;
        }
    }
    // An exit code has only eight bits, so 256 failures would otherwise look like 0.
    return std::min(failed, 100);
}

// Runs FilterControl against the real filter functions, with only the scanner replaced. Files are
// opened and programs started in child processes, because the opens of this process are exempt
// from scanning.
class RealFilter : public ::testing::Test
{
protected:
    void SetUp() override
    {
        uint8_t registered = 0;
        if (::geteuid() != 0 || FlQueryDriver(&registered, nullptr) < 0 || !registered)
            GTEST_SKIP() << "skipped: fanotify permission events need root and kernel support";
        m_program = m_folder.programFolder();
        m_files = m_folder.root() + "/files";
        ASSERT_TRUE(std::filesystem::create_directories(m_files));
        m_control.setApi(FilterApi{&FlQueryDriver, &FlSetOpt, &FlSetOptVarlen, &FlStartScanner2,
                                   &FlStopScanner});
        // Names this process as the scanner's own, so here both ids that start() registers are the
        // same.
        m_control.setScanner(&m_scanner, static_cast<uint32_t>(::getpid()));
        m_control.buildExceptionProgramList(exceptionProgramText(m_program), "/");
        m_control.buildProtectedFolderList(protectedFolderText(m_program), "/");
        m_flags.RealTimeScanning = 1;
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown after a skipped SetUp too. The filter functions take no handle
        // and keep their settings for the whole process, so the watch list and the notify-only
        // option are cleared for the next test.
        m_control.release();
        m_control.discardLists();
        FlSetOptVarlen(FL_OPTION_WATCH_LIST, 0, 0, nullptr);
        FlSetOpt(FL_OPTION_NOTIFY_ONLY, 0, 0);
    }
    // Watches this test's folders only; NotifyOnly as the registry says it.
    void start(std::optional<DWORD> notifyOnly = std::nullopt)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                  u"SOFTWARE\\Calderwyn\\BrevanthorixFree\\Filter", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // Removed first, so a value from an earlier round cannot leak into a case that wants it
        // absent.
        RegDeleteValueW(key, u"NotifyOnly");
        if (notifyOnly) {
            ASSERT_EQ(RegSetValueExW(key, u"NotifyOnly", 0, REG_DWORD,
                                     reinterpret_cast<const BYTE*>(&*notifyOnly), sizeof(DWORD)),
                      ERROR_SUCCESS);
        }
        RegCloseKey(key);
        const std::u16string watch = W(m_folder.root());
        // Given before start(), with its length in bytes. It limits the filter to the test's own
        // folder, so that opens elsewhere on the machine are not held up by this scanner.
        ASSERT_EQ(FlSetOptVarlen(FL_OPTION_WATCH_LIST, 0,
                                 static_cast<uint32_t>(watch.size() * sizeof(char16_t)),
                                 watch.data()),
                  0);
        ASSERT_EQ(m_control.start(), FilterStart::Started);
        m_control.fileSystemProtectionOn();
    }
    std::string infectedFile(const std::string& name)
    {
        const std::string path = m_files + "/" + name;
        EXPECT_TRUE(test::writeFile(path, test::eicar()));
        return path;
    }
    int openInChild(const std::string& path)
    {
        return test::spawnChild("openForReading", {path}).waitExit();
    }

    test::TempProgramFolder m_folder;
    std::string m_program, m_files;
    ServiceFlags m_flags;
    EicarScanner m_scanner;
    FilterControl m_control{m_flags};
};

TEST_F(RealFilter, InfectedFileIsRefusedOrInNotifyOnlyModeOpenedAndAlwaysReported)
{
    struct Case
    {
        const char* what;
        std::optional<DWORD> notifyOnly;
        bool infected;
        int error;
    };
    const Case cases[] = {
        {"infected, default", std::nullopt, true, EPERM},
        {"infected, NotifyOnly 0", DWORD{0}, true, EPERM},
        {"infected, NotifyOnly 1", DWORD{1}, true, 0},
        {"clean", std::nullopt, false, 0},
    };
    int round = 0;
    for (const Case& c : cases) {
        start(c.notifyOnly);
        // A new name for every round, so no answer remembered from an earlier file can decide this
        // one.
        const std::string path = m_files + "/file" + std::to_string(round++) + ".com";
        ASSERT_TRUE(test::writeFile(path, c.infected ? test::eicar() : std::string("clean text")));
        EXPECT_EQ(openInChild(path), c.error) << c.what;
        EXPECT_EQ(m_scanner.wasReported(path), c.infected) << c.what;
        // Ends the round so that the next start() can run with that case's NotifyOnly value.
        m_control.release();
    }
    // Real-time scanning off: nothing is scanned, nothing refused.
    start();
    // Changed after the filter has started and without telling it. The flag alone is enough to
    // make the callback let the file through unscanned.
    m_flags.RealTimeScanning = 0;
    EXPECT_EQ(openInChild(infectedFile("off.com")), 0);
    EXPECT_FALSE(m_scanner.wasReported(m_files + "/off.com"));
}

TEST_F(RealFilter, FileRememberedCleanIsScannedAndRefusedOnceNewSignaturesFindIt)
{
    const std::string path = m_files + "/later.com";
    // The text itself is harmless, so only the name given to reload() can make this file infected
    // later.
    ASSERT_TRUE(test::writeFile(path, "clean until the signatures change"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // old enough to be remembered
    start();
    EXPECT_EQ(openInChild(path), 0);
    EXPECT_EQ(openInChild(path), 0);
    EXPECT_EQ(m_scanner.scanCount(path), 1u) << "the second open is answered from the cache";
    m_scanner.reload({"later.com"});
    // The next scan of any file notices the reload; the stale answer for this one goes with it.
    EXPECT_EQ(openInChild(infectedFile("other.com")), EPERM);
    EXPECT_EQ(openInChild(path), EPERM);
    EXPECT_EQ(m_scanner.scanCount(path), 2u);
    EXPECT_TRUE(m_scanner.wasReported(path));
}

TEST_F(RealFilter, ExecOfAnInfectedScriptIsRefused)
{
    const std::string script = m_files + "/infected.sh";
    // The test text sits in a shell comment, so the script would run and exit with 0 if it were
    // let through. The expected EPERM can then only come from the refused exec.
    ASSERT_TRUE(test::writeFile(script, "#!/bin/sh\n# " + test::eicar() + "\nexit 0\n"));
    const std::string clean = m_files + "/clean.sh";
    ASSERT_TRUE(test::writeFile(clean, "#!/bin/sh\nexit 0\n"));
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(clean.c_str(), 0755), 0);
    start();
    EXPECT_EQ(test::spawnChild("startProgram", {"1", script}).waitExit(), EPERM);
    EXPECT_TRUE(m_scanner.wasReported(script));
    EXPECT_EQ(test::spawnChild("startProgram", {"1", clean}).waitExit(), 0);
}

TEST_F(RealFilter, TheServicesOwnAndExemptedOpensAreNeverHeld)
{
    const std::string path = infectedFile("own.com");
    // An exception-list program (here a copy of tee under the front end's log tool's name).
    const std::string logTool = m_program + "/QzLog";
    std::filesystem::copy_file("/usr/bin/tee", logTool);
    start();
    // Opened directly rather than in a child, since the exemption under test belongs to this
    // process. The scan count of 0 shows that the file was not even examined.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << "the service's own open";
    if (fd >= 0)
        ::close(fd);
    EXPECT_EQ(m_scanner.scanCount(path), 0u);
    // tee opens the infected file to append to it: exempted, unscanned, and let through.
    EXPECT_EQ(test::spawnChild("startProgram", {"20", logTool, "-a", path}).waitExit(), 0);
    EXPECT_EQ(m_scanner.scanCount(path), 0u);
    // The same file is refused to a program outside the lists, so the exemption goes with the
    // program and is not remembered for the file.
    EXPECT_EQ(openInChild(path), EPERM) << "anyone else is still refused";
}

TEST_F(RealFilter, RootStartsTheProductsProgramsFromTheProtectedFolderEveryTime)
{
    const std::string built = test::builtProgramFolder();
    for (const char* name : {"QzRestore", "libqzplatform.so"})
        std::filesystem::copy_file(built + "/" + name, m_program + "/" + name);
    // An exception-list program that writes its own folder at once.
    std::filesystem::copy_file("/usr/bin/tee", m_program + "/QzLog");
    start();
    // Exit codes 0 and 2 both pass, so a program that only prints its usage is fine. A single
    // refused exec among the 200 would return EPERM instead of 0.
    EXPECT_EQ(test::spawnChild("startProgram", {"200", m_program + "/QzRestore"}).waitExit(60000),
              0);
    // tee exits with 1 when it cannot open its output, and startProgram counts that as a failure.
    // A result of 0 means that all 200 appends were allowed, while the single start of the
    // unlisted tee below gives 1.
    EXPECT_EQ(test::spawnChild("startProgram",
                               {"200", m_program + "/QzLog", "-a", m_program + "/_LOG/written"})
                  .waitExit(60000),
              0);
    // A program outside the lists may still not write there.
    EXPECT_EQ(
        test::spawnChild("startProgram", {"1", "/usr/bin/tee", "-a", m_program + "/_LOG/written"})
            .waitExit(),
        1);
}

TEST_F(FilterFixture, OnAccessScansCarryTheOpenersUser)
{
    FakeOnAccess scanner;
    m_control.setScanner(&scanner, 1);
    m_flags.RealTimeScanning = 1;
    struct Case
    {
        const char* what;
        uint64_t pid;
        std::optional<uid_t> opener;
    };
    // The lookup that succeeds comes first, so lastOpener holds a user id when the other two run.
    // They pass only if their scans replace it with an empty value. 0x7FFFFFF0 lies far above the
    // highest process id Linux can hand out.
    const Case cases[] = {
        {"this process", static_cast<uint64_t>(::getpid()), ::getuid()},
        {"no such process", 0x7FFFFFF0u, std::nullopt},
        {"no process id", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        int64_t handle = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        (void)m_control.onAccessScan(1, 0, u"/f", &handle, c.pid, 2);
        EXPECT_EQ(scanner.lastOpener, c.opener) << c.what;
    }
}

// --- Protector watch --------------------------------------------------------------------------

struct FakeSystem
{
    std::mutex mutex;
    std::vector<process::ProcessEntry> processes;
    int starts = 0;
    std::vector<pid_t> terminated;
    // The first started process gets 500 and the next 501, numbers the watch test relies on.
    pid_t nextPid = 500;
    bool fileExists = true;

    ProtectorSystem system(const std::string& path)
    {
        ProtectorSystem s;
        s.processes = [this] {
            std::lock_guard lock(mutex);
            return processes;
        };
        s.exists = [this](const std::string&) { return fileExists; };
        s.start = [this, path](const std::string& p) {
            std::lock_guard lock(mutex);
            ++starts;
            // The new process goes into the table at once, so the watch finds it on its next look
            // and does not start another.
            processes.push_back({nextPid++, 1, "QzProtect", p});
            return true;
        };
        s.terminate = [this](pid_t pid) {
            std::lock_guard lock(mutex);
            terminated.push_back(pid);
            std::erase_if(processes,
                          [pid](const process::ProcessEntry& e) { return e.pid == pid; });
            return true;
        };
        return s;
    }
    // Lets a process vanish as if it had ended by itself. It is not noted in terminated, which
    // therefore lists only what the watch ended.
    void kill(pid_t pid)
    {
        std::lock_guard lock(mutex);
        std::erase_if(processes, [pid](const process::ProcessEntry& e) { return e.pid == pid; });
    }
    void add(process::ProcessEntry entry)
    {
        std::lock_guard lock(mutex);
        processes.push_back(std::move(entry));
    }
    int startCount()
    {
        std::lock_guard lock(mutex);
        return starts;
    }
};

bool eventually(const std::function<bool()>& condition)
{
    return test::eventually(condition, 4000);
}

TEST(ProtectorWatch, FindsThePrefixInItsOwnFolderOnly)
{
    // The first entry has the right name in the wrong folder. The second matches in spite of its
    // lower case and the extra "2", because only the beginning of the name counts. 0 means none
    // was found.
    const std::vector<process::ProcessEntry> list = {
        {5, 1, "QzProtect", "/other/QzProtect"},
        {6, 1, "qzprotect2", "/opt/q/qzprotect2"},
    };
    EXPECT_EQ(findProtector(list, "/opt/q"), 6);
    EXPECT_EQ(findProtector(list, "/opt/none"), 0);
}

TEST(ProtectorWatch, StartsRestartsAndEndsTheProtector)
{
    FakeSystem fake;
    const std::string path = "/opt/q/QzProtect";
    fake.add({1, 0, "init", "/sbin/init"});
    // A program of the same name in another folder. It must neither keep the watch from starting
    // its own nor be ended when the watch stops.
    fake.add({9, 1, "QzProtect", "/elsewhere/QzProtect"});
    ProtectorWatch watch(path, fake.system(path));
    sync::LocalEvent stop(false, false);
    std::thread thread([&] { watch.run(stop); });
    ASSERT_TRUE(eventually([&] { return fake.startCount() == 1; }));
    // Another process coming and going starts nothing.
    fake.add({40, 1, "sleep", "/usr/bin/sleep"});
    ::usleep(550000);
    // The pauses on both sides give the watch time to see the process arrive and leave. Without
    // them the check below could pass before the watch had looked.
    fake.kill(40);
    ::usleep(550000);
    EXPECT_EQ(fake.startCount(), 1);
    fake.kill(500);
    ASSERT_TRUE(eventually([&] { return fake.startCount() == 2; }));
    stop.set();
    thread.join();
    std::lock_guard lock(fake.mutex);
    // 500 is absent because the test removed it itself, and 9 because it lives elsewhere. That
    // leaves 501, the restarted one, which the watch ends on its way out.
    EXPECT_EQ(fake.terminated, (std::vector<pid_t>{501})) << "only this folder's protector ends";
}

TEST(ProtectorWatch, MissingProgramStartsNothingAndStopsPromptly)
{
    FakeSystem fake;
    // Set before the thread is created, as the field is read without the mutex.
    fake.fileExists = false;
    fake.add({1, 0, "init", "/sbin/init"});
    ProtectorWatch watch("/opt/q/QzProtect", fake.system("/opt/q/QzProtect"));
    sync::LocalEvent stop(false, false);
    std::thread thread([&] { watch.run(stop); });
    ::usleep(600000);
    // By now the watch has had time to look and find no program. The join returns only when run()
    // does, so a watch that ignored the event would hang the test here.
    stop.set();
    thread.join();
    EXPECT_EQ(fake.startCount(), 0);
}

} // namespace
} // namespace qz::svc
