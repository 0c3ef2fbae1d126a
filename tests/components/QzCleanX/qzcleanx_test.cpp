// The garbage cleaner against a fixture home, temporary folders and system folders, with a
// test window receiving its reports.
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/module.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "tests/support/temp_folder.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// Each test builds a tree of files and registry values in a temporary program folder, then drives
// the cleaner through five functions resolved from its built module. Environment variables point
// the cleaner at the fixture's folders and at a clock 30 days ahead. Reports arrive as WM_COPYDATA
// messages at a test window, which stores their bytes and then runs an optional hook, from which
// the pause tests call back into the module. The results are compared with one ordered list of
// expected findings. SetUp must give the module its parent window before a search can run, and
// TearDown detaches it before the window is destroyed.
constexpr std::time_t kDay = 24 * 60 * 60;

struct Received
{
    std::uintptr_t code;
    std::string bytes;
};

// Sets an environment variable for the life of the object.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char* name, const std::string& value) : m_name(name)
    {
        // The old value is copied before setenv runs, because getenv returns a pointer into the
        // environment that setenv may invalidate.
        if (const char* old = std::getenv(name))
            m_old = old;
        // Kept apart from m_old so that a variable set to an empty text is restored as empty,
        // while one that was absent is removed again.
        m_had = std::getenv(name) != nullptr;
        setenv(name, value.c_str(), 1);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment()
    {
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers here pass string
    // literals.
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};

// Builds the 64 bytes of a 64-bit little-endian ELF header with only the identification and the
// file type filled in. Type 4 is a core dump and type 2 an executable, which lets two files with
// matching names differ in content alone.
std::string elfHeader(unsigned type)
{
    // The literal is split after \x7f because E is a hex digit and would otherwise be read as part
    // of the escape.
    std::string header = "\x7f"
                         "ELF\x02\x01\x01";
    header.resize(16, '\0');
    // The type is a two-byte little-endian field at offset 16, right after the padded
    // identification, so 4 is written as 04 00. Only values that fit in one byte come out right.
    header += static_cast<char>(type);
    header += '\0';
    header.resize(64, '\0');
    return header;
}

class CleanXTest : public ::testing::Test
{
protected:
    // A failed assertion here leaves the rest of the setup undone, yet TearDown still runs, which
    // is why TearDown tests its pointers first.
    void SetUp() override
    {
        m_module = module::Module(paths::join(QZ_BUILT_PROGRAM_DIR, "QzCleanX.so"));
        ASSERT_TRUE(m_module.isLoaded()) << m_module.error();
        ASSERT_TRUE(m_module.resolveAll({{"QzCleanerSetParentHWnd", SetParent},
                                         {"QzCleanerContinue", Continue},
                                         {"QzCleanerStart", Start},
                                         {"QzCleanerPause", Pause},
                                         {"QzCleanerIsSafeToDelete", IsSafeToDelete}}))
            << m_module.missingSymbol();
        m_window = createWindow(u"", u"", [this](HWND, UINT message, WPARAM, LPARAM l) {
            if (message == WM_COPYDATA) {
                const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(l);
                // The bytes are copied at once because the sender's buffer is only valid while the
                // message is being handled. Taking cbData as the length keeps the closing NUL in
                // the text, so the tests can check it too.
                m_received.push_back(
                    {data->dwData,
                     std::string(static_cast<const char*>(data->lpData), data->cbData)});
                // Runs after the report is stored, so the hook already sees it counted in
                // m_received.
                if (m_onReport)
                    m_onReport();
            }
            return LRESULT{0};
        });
        ASSERT_NE(m_window, nullptr);
        SetParent(m_window);
        // Clears any pause an earlier test may have left in the module, since a paused search
        // returns at once with no findings.
        Continue();
        buildFixture();
    }

    void TearDown() override
    {
        for (const int fd : m_held)
            ::close(fd);
        if (SetParent) {
            // The module must drop its window handle before the window goes away.
            SetParent(nullptr);
            Continue();
        }
        if (m_window)
            destroyWindow(m_window);
    }

    std::string path(const std::string& relative) const { return m_root + "/" + relative; }

    // A file whose last access and change are `age` before the test clock.
    void file(const std::string& relative, std::time_t age, const std::string& bytes = "x")
    {
        const std::string full = path(relative);
        fs::create_directories(fs::path(full).parent_path());
        ASSERT_TRUE(test::writeFile(full, bytes));
        setAge(full, age);
    }

    // Sets access and modification time relative to the test clock. With that clock 30 days ahead,
    // an age of 10 days gives a timestamp 20 days in the real future, and an age of 1 day gives
    // one 29 days ahead. The status change time cannot be set this way, which is why the clock is
    // moved instead.
    void setAge(const std::string& full, std::time_t age)
    {
        const timespec times[2] = {{m_now - age, 0}, {m_now - age, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, full.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << full;
    }

    // Keeps the file open in the test process until TearDown, so that it counts as in use. Opening
    // without reading leaves the access time given by setAge alone.
    void hold(const std::string& relative)
    {
        const int fd = ::open(path(relative).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        m_held.push_back(fd);
    }

    void runFile(const std::string& value, const std::string& command)
    {
        HKEY key = nullptr;
        ASSERT_EQ(
            RegCreateKeyExA(HKEY_CURRENT_USER,
                            "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunFile\\Exclusion", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        // The size includes the closing NUL, as REG_SZ data requires.
        ASSERT_EQ(RegSetValueExA(key, value.c_str(), 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(command.c_str()),
                                 static_cast<DWORD>(command.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    void buildFixture()
    {
        m_root = m_program.root();
        m_now = std::time(nullptr) + 30 * kDay; // every status change lies 30 days back
        // The objects are held by pointer because ScopedEnvironment can be neither copied nor
        // moved. They stay set until the fixture is destroyed, after TearDown.
        m_environment.push_back(std::make_unique<ScopedEnvironment>("TMPDIR", path("usertmp")));
        m_environment.push_back(
            std::make_unique<ScopedEnvironment>("QZ_CLEANX_TEST_ROOT", path("sys")));
        m_environment.push_back(
            std::make_unique<ScopedEnvironment>("QZ_CLEANX_TEST_NOW", std::to_string(m_now)));
        const std::time_t old = 10 * kDay;
        const std::time_t fresh = kDay;

        // Thumbnails: any age.
        file("home/.cache/thumbnails/large/a.png", fresh);
        file("home/.cache/thumbnails/normal/b.png", old);
        file("home/.cache/thumbnails/normal/held.png", old);
        hold("home/.cache/thumbnails/normal/held.png");
        // The link gets no age of its own; its real creation time is already 30 days old by the
        // test clock, so it is left out for being a link and not for being fresh.
        fs::create_symlink(path("home/.cache/thumbnails/normal/b.png"),
                           path("home/.cache/thumbnails/normal/link.png"));
        file("home/.thumbnails/fail/c.png", old);
        // Temporary files.
        file("sys/tmp/old.txt", old);
        file("sys/tmp/fresh.txt", fresh);
        file("sys/tmp/sub/deep.txt", old);
        // As old as old.txt and in the same folder, so the bar in the name is all that keeps it
        // out of expectedFindings.
        file("sys/tmp/pipe|name.txt", old);
        file("sys/tmp/brevanthorix-0/state", old);
        file("sys/tmp/held.txt", old);
        hold("sys/tmp/held.txt");
        fs::create_symlink(path("sys/tmp/old.txt"), path("sys/tmp/link.txt"));
        ASSERT_EQ(::mkfifo(path("sys/tmp/fifo").c_str(), 0600), 0);
        setAge(path("sys/tmp/fifo"), old);
        bindSocket(path("sys/tmp/sock"));
        setAge(path("sys/tmp/sock"), old);
        // Only root can give files away. In other runs these paths do not exist, and the safety
        // test still expects 0 for them. The second file keeps its owner and only its folder
        // belongs to someone else.
        if (::geteuid() == 0) {
            file("sys/tmp/other.txt", old);
            ASSERT_EQ(::chown(path("sys/tmp/other.txt").c_str(), 65534, 65534), 0);
            file("sys/tmp/otherdir/mine.txt", old);
            ASSERT_EQ(::chown(path("sys/tmp/otherdir").c_str(), 65534, 65534), 0);
        }
        file("usertmp/u.tmp", old);
        // Crash reports.
        file("sys/var/crash/app.crash", old);
        file("sys/var/crash/new.crash", fresh);
        file("sys/var/crash/notes.txt", old);
        // Core dumps.
        file("home/core", old, elfHeader(4));
        file("home/proj/core.1234", old, elfHeader(4));
        file("home/proj/core.99", old, elfHeader(2));
        file("home/proj/core.abc", old, elfHeader(4));
        file("home/proj/new/core", fresh, elfHeader(4));
        file("home/.hidden/core", old, elfHeader(4));
        file("home/a/b/c/d/core", old, elfHeader(4));
        // Partial downloads.
        file("home/Downloads/big.iso.part", 3 * kDay);
        // The capitals show that the ending is matched without regard to case.
        file("home/Downloads/x.CRDOWNLOAD", 3 * kDay);
        file("home/Downloads/y.partial", fresh);
        file("home/Downloads/movie.mkv", old);
        file("home/Downloads/held.part", 3 * kDay);
        hold("home/Downloads/held.part");
        // Startup tool entries.
        fs::create_directories(path("apps"));
        ASSERT_TRUE(test::writeFile(path("apps/here"), "#!/bin/sh\n"));
        // The first two name missing programs in an existing folder, one followed by arguments and
        // one quoted because of its space. The others must stay unreported: a program that exists,
        // a bare name without a folder, a path whose folder is missing too, a percent sign in the
        // path, and an equals sign in the value name.
        runFile("gone", path("apps/gone") + " --flag");
        runFile("quoted", "\"" + path("apps/my gone") + "\" -x");
        runFile("here", path("apps/here"));
        runFile("bare", "gone-program");
        runFile("unmounted", path("nomount/x"));
        runFile("percent", path("apps/%USER%"));
        runFile("a=b", path("apps/gone"));
    }

    // Leaves a socket file behind: closing the descriptor does not remove the name that bind
    // created.
    void bindSocket(const std::string& where)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // Strictly less, so that the zeroed address keeps a NUL after the longest path allowed.
        ASSERT_LT(where.size(), sizeof address.sun_path);
        where.copy(address.sun_path, where.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }

    // Every finding of the fixture, in the order of the search.
    std::vector<Received> expectedFindings() const
    {
        std::vector<Received> out;
        auto add = [&](std::uintptr_t code, const std::string& text) {
            // Reports carry their closing NUL, so the expected text needs one as well.
            out.push_back({code, text + '\0'});
        };
        for (const char* f :
             {"home/.cache/thumbnails/large/a.png", "home/.cache/thumbnails/normal/b.png",
              "home/.thumbnails/fail/c.png", "sys/tmp/old.txt", "sys/tmp/sub/deep.txt",
              "usertmp/u.tmp", "sys/var/crash/app.crash", "home/core", "home/proj/core.1234",
              "home/Downloads/big.iso.part", "home/Downloads/x.CRDOWNLOAD"})
            add(1299, path(f));
        const std::string key =
            "[HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunFile\\Exclusion]";
        // A registry finding reads as the key in brackets, the value name, an equals sign and the
        // command unchanged, including its arguments and quotes.
        add(1309, key + "gone=" + path("apps/gone") + " --flag");
        add(1309, key + "quoted=\"" + path("apps/my gone") + "\" -x");
        return out;
    }

    // Joins code and bytes into one string per report, which gives vectors that compare directly
    // and print readably when they differ.
    static std::vector<std::string> texts(const std::vector<Received>& received)
    {
        std::vector<std::string> out;
        for (const Received& r : received)
            out.push_back(std::to_string(r.code) + " " + r.bytes);
        return out;
    }

    // Declared first and so destroyed last, which keeps the folder in place until the module and
    // the environment settings are gone.
    test::TempProgramFolder m_program;
    std::vector<std::unique_ptr<ScopedEnvironment>> m_environment;
    std::string m_root;
    std::time_t m_now = 0;
    std::vector<int> m_held;
    module::Module m_module;
    HWND m_window = nullptr;
    std::vector<Received> m_received;
    std::function<void()> m_onReport;

    void (*SetParent)(HWND) = nullptr;
    void (*Continue)() = nullptr;
    int (*Start)() = nullptr;
    void (*Pause)() = nullptr;
    int (*IsSafeToDelete)(const char*) = nullptr;
};

TEST_F(CleanXTest, ReportsEachFindingByteExactAndNoNearMiss)
{
    const std::vector<Received> expected = expectedFindings();
    // The return value is the number of findings, and the reports have all been handled by the
    // time Start returns.
    EXPECT_EQ(Start(), static_cast<int>(expected.size()));
    EXPECT_EQ(texts(m_received), texts(expected));
}

TEST_F(CleanXTest, SafeToDeleteAgreesWithTheRulesAtTheMomentOfAsking)
{
    struct Case
    {
        std::string path;
        int expected;
    };
    std::vector<Case> cases;
    for (const Received& r : expectedFindings()) {
        // Registry findings are skipped because the question takes a file path. The closing NUL is
        // cut off to get the plain path back.
        if (r.code == 1299)
            cases.push_back({r.bytes.substr(0, r.bytes.size() - 1), 1});
    }
    for (const char* f : {"home/.cache/thumbnails/normal/held.png",
                          "home/.cache/thumbnails/normal/link.png",
                          "sys/tmp/fresh.txt",
                          "sys/tmp/held.txt",
                          "sys/tmp/link.txt",
                          "sys/tmp/fifo",
                          "sys/tmp/sock",
                          "sys/tmp/brevanthorix-0/state",
                          "sys/tmp/other.txt",
                          "sys/tmp/otherdir/mine.txt",
                          "sys/var/crash/new.crash",
                          "sys/var/crash/notes.txt",
                          "home/proj/core.99",
                          "home/proj/core.abc",
                          "home/proj/new/core",
                          "home/.hidden/core",
                          "home/a/b/c/d/core",
                          "home/Downloads/y.partial",
                          "home/Downloads/movie.mkv",
                          "home/Downloads/held.part",
                          "sys/tmp/missing.txt",
                          "apps/here"})
        cases.push_back({path(f), 0});
    // These three spell a deletable file in another way: with a dot folder, with a doubled slash,
    // and relative. Only the exact absolute path is accepted.
    cases.push_back({path("sys/tmp/./old.txt"), 0});
    cases.push_back({path("sys/tmp//old.txt"), 0});
    cases.push_back({"sys/tmp/old.txt", 0});
    for (const Case& c : cases)
        EXPECT_EQ(IsSafeToDelete(c.path.c_str()), c.expected) << c.path;
    EXPECT_EQ(IsSafeToDelete(nullptr), 0);

    // A file opened after the search is caught when it is asked about.
    ASSERT_EQ(IsSafeToDelete(path("sys/tmp/old.txt").c_str()), 1);
    // The same path turns from 1 to 0 with no search in between, so the answer must come from the
    // file's present state and not from a remembered list.
    hold("sys/tmp/old.txt");
    EXPECT_EQ(IsSafeToDelete(path("sys/tmp/old.txt").c_str()), 0);
}

TEST_F(CleanXTest, TemporaryFolderThatHoldsTheHomeIsNotSearched)
{
    // Tries the home itself and then a folder above it. The notes file is 10 days old, enough to
    // count as a temporary file if either folder were searched.
    for (const std::string& tmp : {path("home"), m_root}) {
        // Overrides the fixture's TMPDIR for one round; its destructor puts the usertmp path back.
        ScopedEnvironment tmpdir("TMPDIR", tmp);
        file("home/notes.txt", 10 * kDay);
        EXPECT_EQ(IsSafeToDelete(path("home/notes.txt").c_str()), 0) << tmp;
        m_received.clear();
        Start();
        for (const Received& r : m_received)
            EXPECT_NE(r.bytes, path("home/notes.txt") + '\0') << tmp;
    }
}

TEST_F(CleanXTest, PauseOnTheWindowThreadEndsTheSearchUntilContinue)
{
    // Search and window share a thread here, so waiting for Continue would block the very thread
    // that has to call it. The search ends instead and returns the one finding already reported.
    m_onReport = [&] { Pause(); };
    EXPECT_EQ(Start(), 1);
    EXPECT_EQ(m_received.size(), 1u);
    m_onReport = nullptr;
    EXPECT_EQ(Start(), 0) << "paused searches return at once";
    Continue();
    EXPECT_EQ(Start(), static_cast<int>(expectedFindings().size()));
}

TEST_F(CleanXTest, PauseAndContinueWithinOneReportGoOn)
{
    // The pause is lifted before the report returns, so the search must look at the state after
    // the report and not at whether Pause was ever called.
    m_onReport = [&] {
        Pause();
        Continue();
    };
    EXPECT_EQ(Start(), static_cast<int>(expectedFindings().size()));
    EXPECT_EQ(Start(), static_cast<int>(expectedFindings().size())) << "nothing stays paused";
}

TEST_F(CleanXTest, PauseFromAnotherThreadHoldsTheSearchUntilContinue)
{
    std::atomic<bool> done{false};
    // Starts at a value that Start is not expected to return, so an unset result cannot pass for a
    // refusal or a count.
    std::atomic<int> result{-2};
    m_onReport = [&] {
        // Pauses on the first report only; otherwise each later report would stop the search again
        // after Continue.
        if (m_received.size() == 1)
            Pause(); // on the window's thread, which is not the search's
    };
    std::thread search([&] {
        result = Start();
        done = true;
    });
    // The window's messages are handled on this thread, so it must keep pumping for the report to
    // arrive. That also keeps m_received on a single thread, without a lock.
    while (m_received.empty())
        PumpFor(1);
    // Gives a search that failed to stop the chance to deliver a second report before the count is
    // checked.
    PumpFor(50);
    EXPECT_EQ(m_received.size(), 1u);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(Start(), -1) << "one search at a time";
    Continue();
    // Pumping goes on until the search is done, because joining earlier would leave its remaining
    // reports unhandled and both threads waiting.
    while (!done.load())
        PumpFor(1);
    search.join();
    EXPECT_EQ(result.load(), static_cast<int>(expectedFindings().size()));
    EXPECT_EQ(texts(m_received), texts(expectedFindings()));
}

TEST_F(CleanXTest, NoParentWindowMeansNoSearch)
{
    SetParent(nullptr);
    // A missing window gives -1, the same as a second search, which sets it apart from the 0 of a
    // paused one.
    EXPECT_EQ(Start(), -1);
    EXPECT_TRUE(m_received.empty());
}

} // namespace
} // namespace qz
