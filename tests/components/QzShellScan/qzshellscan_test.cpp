// QzShellScan in console mode, run as a program from a temporary program folder: against a
// stand-in for the service (options, order, actions, reports) and against the real QzSvc
// (archives and exit codes on real signatures). And every console tool's --help and wrong
// argument.
#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/service_names.h"
#include "components/QzSvcClient/service_control.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/service.h"
#include "platform/text.h"
#include "tests/components/QzSvcClient/fake_service.h"
#include "tests/components/QzSvcClient/service_sandbox.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using test::FakeService;

// What one finished child process left behind; runProgram fills it and the tests compare its
// status and texts with what they expect. The -1 stays when the program could not be started or
// did not end in time, and since tests expect only 0, 1 or 2, such a run cannot pass for a result.
struct Outcome
{
    int exitCode = -1;
    std::string out;
    std::string err;
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so it
// is written as close, escaped quote, reopen: it's becomes 'it'\''s'. Line breaks and bytes that
// are not UTF-8 go through unchanged, which the test with the odd file name relies on.
std::string quoted(const std::string& text)
{
    std::string result = "'";
    for (char c : text)
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

// Runs a program with arguments (and standard input from a file when given).
Outcome runProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& scratch, const std::string& input = {})
{
    // exec replaces the shell with the program, so the process waited for below is the program
    // itself and the exit code is its own.
    std::string command = "exec " + quoted(program);
    for (const std::string& argument : arguments)
        command += " " + quoted(argument);
    // Without an input file the program reads from /dev/null and gets end of file at once, instead
    // of sharing the standard input of the test run.
    command += " <" + quoted(input.empty() ? "/dev/null" : input);
    // Each run truncates both files, so the outcome has to be read into memory before the next run
    // with the same scratch folder. That folder must already exist.
    command += " >" + quoted(scratch + "/out") + " 2>" + quoted(scratch + "/err");
    Outcome result;
    auto process = process::start("/bin/sh", {"-c", command});
    // A failed start or an expired wait returns the untouched defaults: exit code -1 and two empty
    // texts.
    if (!process || !process->wait(60000))
        return result;
    result.exitCode = static_cast<int>(process->exitCode());
    result.out = test::readFile(scratch + "/out");
    result.err = test::readFile(scratch + "/err");
    return result;
}

// Changes ASCII letters only and leaves other bytes alone, whatever the locale; enough to accept
// both "Usage: " and "usage: ".
std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The lines of text.
std::vector<std::string> linesOf(const std::string& text)
{
    // A final line break does not open another line: "a\nb" and "a\nb\n" both give two lines,
    // "a\n\nb" gives three with an empty one in the middle, and an empty text gives none.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // For a last line without a break, npos as the length takes everything up to the end.
        lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

// A program folder of its own with the console tools (and the service when asked), so that the
// logs the scan writes stay in the test's folder.
std::string layOutProgram(const std::string& program, bool withService)
{
    // Takes the built files as copies, so nothing a test does in its folder reaches the build.
    // copy_file throws when the target exists, so the program folder has to be a fresh one.
    const std::string built = test::builtProgramFolder();
    for (const char* sub : {"Vdb", "Plugins", "_LOG", "_RESTORE/Virus", "Registry"})
        fs::create_directories(program + "/" + sub);
    std::vector<std::string> files = {"QzShellScan", "QzLog", "libqzplatform.so"};
    if (withService)
        for (const char* file : {"QzSvc", "QzProtect", "QzThreatScan.so", "FLTLIB.so"})
            files.emplace_back(file);
    for (const std::string& file : files)
        fs::copy_file(built + "/" + file, program + "/" + file);
    // Copies only the regular files directly inside the signature folder; subfolders are passed
    // over.
    for (const auto& entry : fs::directory_iterator(built + "/Vdb"))
        if (entry.is_regular_file())
            fs::copy_file(entry.path(), program + "/Vdb/" + entry.path().filename().string());
    fs::copy_file(built + "/Plugins/update.txt", program + "/Plugins/update.txt");
    return program;
}

class ShellScanTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::useUniqueServiceInstance();
        m_program = layOutProgram(m_temp.file("program"), false);
        // Two plain files in two folders are the base of the counts: a test that adds ten files to
        // the tree expects 12 scanned files.
        ASSERT_TRUE(paths::makeFolders(m_temp.file("tree/sub")));
        ASSERT_TRUE(test::writeFile(m_temp.file("tree/a.txt"), "plain"));
        ASSERT_TRUE(test::writeFile(m_temp.file("tree/sub/b.txt"), "plain"));
    }

    // The captured output goes to the top of the temporary folder, beside the tree and not in it,
    // so it is not among the files scanned.
    Outcome run(const std::vector<std::string>& arguments, const std::string& input = {})
    {
        return runProgram(m_program + "/QzShellScan", arguments, m_temp.path(), input);
    }

    // The service finds every file whose name holds "virus" or whose bytes hold "VIRUS-BYTES".
    static std::vector<std::u16string> detect(svcnames::Channel channel, std::u16string request)
    {
        // Other channels get an empty answer, and so does a file with no finding. A test that
        // needs replies on another channel wraps this function and handles that channel itself.
        if (channel != svcnames::SScanQuery)
            return {};
        // The request is the path, so "virus" in a folder name counts as well. The file is opened
        // only if the path does not match, and it is read while the scan waits for the answer.
        if (request.find(u"virus") != std::u16string::npos ||
            contains(test::readFile(text::toUtf8(request)), "VIRUS-BYTES"))
            return {u"3|0|0|Fake.Test|" + request};
        return {};
    }

    std::u16string wide(const std::string& name) const { return text::fromUtf8(m_temp.file(name)); }

    // With several sessions in flight the requests arrive in no fixed order, so they are sorted
    // before being compared with a list written in order.
    static std::vector<std::u16string> sorted(std::vector<std::u16string> list)
    {
        std::sort(list.begin(), list.end());
        return list;
    }

    test::TempFolder m_temp;
    std::string m_program;
};

TEST_F(ShellScanTest, ACleanTreeIsScannedWithoutTheLinksInsideAndExitsZero)
{
    FakeService service(detect);
    // One link to a file and one to a folder. If the walk followed them, /etc/passwd would be sent
    // and b.txt would be sent a second time, through dirlink.
    ASSERT_EQ(::symlink("/etc/passwd", m_temp.file("tree/link").c_str()), 0);
    ASSERT_EQ(::symlink(m_temp.file("tree/sub").c_str(), m_temp.file("tree/dirlink").c_str()), 0);
    const Outcome result = run({m_temp.file("tree")});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(sorted(service.requests(svcnames::SScanQuery)),
              (std::vector<std::u16string>{wide("tree/a.txt"), wide("tree/sub/b.txt")}));
    EXPECT_TRUE(contains(result.out, "----------- SCAN SUMMARY -----------\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "Scanned files: 2\nInfected files: 0\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "Known viruses: 2\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "Scanned directories: 2\n")) << result.out;
    // Two files of five bytes make 10 bytes, which rounds to 0.00 MB.
    EXPECT_TRUE(contains(result.out, "Data scanned: 0.00 MB\n")) << result.out;
    EXPECT_TRUE(contains(result.out, "\nTime: ")) << result.out;
    EXPECT_TRUE(result.err.empty()) << "no progress when not on a terminal: " << result.err;
}

TEST_F(ShellScanTest, LinksNamedOnTheCommandLineAreFollowed)
{
    FakeService service(detect);
    // The request and the report must both carry the path of the target, not that of the link. The
    // link's own name does not contain "virus", so the finding also depends on the resolved path.
    ASSERT_TRUE(test::writeFile(m_temp.file("target-virus.com"), "x"));
    ASSERT_EQ(::symlink(m_temp.file("target-virus.com").c_str(), m_temp.file("filelink").c_str()),
              0);
    ASSERT_EQ(::symlink(m_temp.file("tree/sub").c_str(), m_temp.file("dirlink").c_str()), 0);
    const Outcome result = run({m_temp.file("filelink"), m_temp.file("dirlink")});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    // Several sessions are in flight: the service may take the two in either order.
    std::vector<std::u16string> requests = service.requests(svcnames::SScanQuery);
    std::sort(requests.begin(), requests.end());
    EXPECT_EQ(requests,
              (std::vector<std::u16string>{wide("target-virus.com"), wide("tree/sub/b.txt")}));
    EXPECT_TRUE(contains(result.out, m_temp.file("target-virus.com") + ": Fake.Test FOUND\n"))
        << result.out;
}

TEST_F(ShellScanTest, ResultsArePrintedInWalkOrderWhateverOrderTheyComeIn)
{
    // The first file's answer is held back: with several sessions the others overtake it.
    FakeService service([](svcnames::Channel channel, std::u16string request) {
        if (request.ends_with(u"/0-virus.com"))
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return detect(channel, request);
    });
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) {
        // The single digits 0 to 9 sort in the order of the loop, so expected is built in the
        // order of the walk. The lines found are compared without sorting, because their order is
        // the point of this test.
        const std::string name = "tree/" + std::to_string(i) + "-virus.com";
        ASSERT_TRUE(test::writeFile(m_temp.file(name), "x"));
        expected.push_back(m_temp.file(name) + ": Fake.Test FOUND");
    }
    const Outcome result = run({"--sessions", "4", m_temp.file("tree")});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    std::vector<std::string> found;
    for (const std::string& line : linesOf(result.out))
        if (line.ends_with(" FOUND"))
            found.push_back(line);
    EXPECT_EQ(found, expected) << result.out;
    // Ten files made here and two from SetUp. The request count checked next shows that waiting
    // for the slow first answer does not send a file twice.
    EXPECT_TRUE(contains(result.out, "Scanned files: 12\nInfected files: 10\n")) << result.out;
    EXPECT_EQ(service.requests(svcnames::SScanQuery).size(), 12u) << "each file once";
}

TEST_F(ShellScanTest, ProgressIsDrawnOnATerminalOnly)
{
    if (::access("/usr/bin/script", X_OK) != 0)
        GTEST_SKIP() << "no script(1) to give the scan a terminal";
    // The delay stretches the scan so that progress has time to appear: three files, one session
    // and 150 ms each make at least 450 ms.
    FakeService service([](svcnames::Channel channel, std::u16string request) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return detect(channel, request);
    });
    ASSERT_TRUE(test::writeFile(m_temp.file("tree/c.txt"), "plain"));
    // script(1) runs the scan on a terminal of its own and copies what it writes to the file.
    const std::string command = quoted(m_program + "/QzShellScan") + " --sessions 1 " +
                                quoted(m_temp.file("tree")) + " >/dev/null";
    // With -e script returns the exit status of the command it ran, so the 0 checked below is that
    // of the scan.
    const Outcome result =
        runProgram("/usr/bin/script", {"-qec", command, m_temp.file("typescript")}, m_temp.path());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string screen = test::readFile(m_temp.file("typescript"));
    EXPECT_TRUE(contains(screen, " files/s, ")) << screen;
    // The carriage return goes back to the start of the line and the escape sequence erases from
    // there to its end, so a shorter text leaves no remains of a longer one.
    EXPECT_TRUE(contains(screen, "\r\033[K")) << "redrawn in place: " << screen;
}

TEST_F(ShellScanTest, CleanAsksTheServiceAndReportsWhatItDid)
{
    FakeService service([](svcnames::Channel channel, std::u16string request) {
        if (channel == svcnames::SCleanQuery) {
            // A clean request is the path, a bar and the threat name. Cutting at the last bar
            // keeps a path whole even if it contains a bar itself.
            const std::u16string path = request.substr(0, request.rfind(u'|'));
            // Each reply repeats the finding and adds what became of it. The locked file gets a
            // record with the number 13, which the scan must print as "Permission denied"; the
            // other reply must be printed as "Removed."
            if (path.ends_with(u"locked-virus.com"))
                return std::vector<std::u16string>{u"3|0|0|Fake.Test|" + path,
                                                   u"6|0|13|Fake.Test|" + path};
            return std::vector<std::u16string>{u"3|0|0|Fake.Test|" + path,
                                               u"4|0|0|Fake.Test|" + path};
        }
        return detect(channel, request);
    });
    ASSERT_TRUE(test::writeFile(m_temp.file("tree/virus.com"), "x"));
    ASSERT_TRUE(test::writeFile(m_temp.file("tree/locked-virus.com"), "x"));
    const Outcome result = run({"--clean", m_temp.file("tree")});
    // Cleaning does not turn the result into 0: the exit code tells that something was found, even
    // where the file was removed.
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_EQ(sorted(service.requests(svcnames::SCleanQuery)),
              (std::vector<std::u16string>{wide("tree/locked-virus.com") + u"|Fake.Test",
                                           wide("tree/virus.com") + u"|Fake.Test"}));
    EXPECT_TRUE(contains(result.out, m_temp.file("tree/virus.com") + ": Removed.\n")) << result.out;
    EXPECT_TRUE(contains(result.out, m_temp.file("tree/locked-virus.com") +
                                         ": Not removed. (Permission denied)\n"))
        << result.out;
    EXPECT_TRUE(contains(result.out, "Infected files: 2\nCleaned files: 1\n")) << result.out;
}

TEST_F(ShellScanTest, OptionsChooseTheFilesSent)
{
    // At 3000 bytes this is the one file above the 2K limit of the size case; the others hold five
    // bytes.
    ASSERT_TRUE(test::writeFile(m_temp.file("tree/big.bin"), std::string(3000, 'x')));
    ASSERT_TRUE(test::writeFile(m_temp.file("tree/sub/c.log"), "plain"));
    // The list has a file, an empty line and a folder. The empty line must be ignored, and the
    // folder is walked like one named on the command line, which adds b.txt and c.log.
    ASSERT_TRUE(test::writeFile(m_temp.file("list"), m_temp.file("tree/a.txt") + "\n\n" +
                                                         m_temp.file("tree/sub") + "\n"));
    struct Case
    {
        const char* what;
        std::vector<std::string> arguments;
        // Has to be written in sorted order, since only the requests are sorted before the
        // comparison.
        std::vector<std::string> sent;
    };
    const std::string tree = m_temp.file("tree");
    const std::vector<Case> cases = {
        {"all", {tree}, {"tree/a.txt", "tree/big.bin", "tree/sub/b.txt", "tree/sub/c.log"}},
        {"exclude by name", {"--exclude", "*.txt", tree}, {"tree/big.bin", "tree/sub/c.log"}},
        {"exclude a folder by path",
         {"--exclude", "*/tree/sub", tree},
         {"tree/a.txt", "tree/big.bin"}},
        {"include",
         {"--include", "*.log", "--include", "a.*", tree},
         {"tree/a.txt", "tree/sub/c.log"}},
        {"max size",
         {"--max-filesize", "2K", tree},
         {"tree/a.txt", "tree/sub/b.txt", "tree/sub/c.log"}},
        {"file list",
         {"--file-list", m_temp.file("list")},
         {"tree/a.txt", "tree/sub/b.txt", "tree/sub/c.log"}},
    };
    for (const Case& c : cases) {
        FakeService service(detect);
        const Outcome result = run(c.arguments);
        EXPECT_EQ(result.exitCode, 0) << c.what << ": " << result.err;
        std::vector<std::u16string> sent;
        for (const std::string& name : c.sent)
            sent.push_back(wide(name));
        EXPECT_EQ(sorted(service.requests(svcnames::SScanQuery)), sent) << c.what;
    }
}

TEST_F(ShellScanTest, FailuresExitTwoAndSaySo)
{
    struct Case
    {
        const char* what;
        bool service;
        bool loaded;
        std::vector<std::string> arguments;
        std::string message;
    };
    ASSERT_TRUE(paths::makeFolders(m_temp.file("logdir")));
    // The link points to a file that does not exist. Opening the log through it would create that
    // file, which is what the check after the loop looks for.
    ASSERT_EQ(::symlink(m_temp.file("elsewhere").c_str(), m_temp.file("loglink").c_str()), 0);
    const std::string tree = m_temp.file("tree");
    const std::vector<Case> cases = {
        {"no service", false, false, {"--wait", "0", tree}, "is not running"},
        {"not loaded", true, false, {"--wait", "1", tree}, "has not loaded"},
        {"missing path", true, true, {m_temp.file("nothing-here")}, "No such file or directory"},
        {"no path", true, true, {"--clean"}, "no file or folder"},
        {"bad option", true, true, {"--fast", tree}, "unknown option --fast"},
        {"bad wait", true, true, {"--wait", "soon", tree}, "--wait needs"},
        {"bad sessions", true, true, {"--sessions", "0", tree}, "--sessions needs"},
        {"bad size", true, true, {"--max-filesize", "12Q", tree}, "--max-filesize needs"},
        {"two actions", true, true, {"--clean", "--move", tree, tree}, "exclude each other"},
        {"no value", true, true, {tree, "--exclude"}, "--exclude needs a value"},
        {"stdin twice", true, true, {"-", "-"}, "standard input can be read only once"},
        {"no move folder", true, true, {"--move", m_temp.file("none"), tree}, "--move"},
        {"log is a folder", true, true, {"--log", m_temp.file("logdir"), tree}, "--log"},
        {"log is a link", true, true, {"--log", m_temp.file("loglink"), tree}, "--log"},
        {"missing list", true, true, {"--file-list", m_temp.file("none")}, "--file-list"},
    };
    for (const Case& c : cases) {
        // Stays empty for the case without a service, so nothing answers the scan there. Otherwise
        // it lives for one pass of the loop and is gone before the next case starts its own.
        std::optional<FakeService> service;
        if (c.service)
            service.emplace(detect, FakeService::Options{.loadDatabase = c.loaded});
        const Outcome result = run(c.arguments);
        EXPECT_EQ(result.exitCode, 2) << c.what;
        EXPECT_TRUE(contains(result.err, c.message)) << c.what << ": " << result.err;
    }
    EXPECT_FALSE(fs::exists(m_temp.file("elsewhere"))) << "the link was not followed";
}

TEST_F(ShellScanTest, AServiceThatGoesAwayMidScanIsAnError)
{
    // Held by pointer so that it can be destroyed while the scan is running. With 42 files, two
    // sessions and 50 ms a request the scan lasts about a second, so it is far from done when the
    // fourth request comes in.
    auto service =
        std::make_unique<FakeService>([](svcnames::Channel channel, std::u16string request) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return detect(channel, request);
        });
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(test::writeFile(m_temp.file("tree/f" + std::to_string(i)), "plain"));
    Outcome result;
    // run() blocks until the program ends, so it needs a thread of its own. The thread writes
    // result, which may be read only after the join.
    std::thread scan([&] { result = run({"--sessions", "2", m_temp.file("tree")}); });
    // A fatal assertion would return here and destroy a thread not yet joined, which ends the
    // whole test program; EXPECT records the failure and goes on to the join.
    EXPECT_TRUE(service->waitForRequests(svcnames::SScanQuery, 4));
    service.reset();
    scan.join();
    EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
    EXPECT_TRUE(contains(result.err, "QzShellScan: the protection service stopped")) << result.err;
    // The summary of what was scanned so far is still printed, although the run ends with an
    // error.
    EXPECT_TRUE(contains(result.out, "SCAN SUMMARY")) << result.out;
}

TEST_F(ShellScanTest, StandardInputIsScannedThroughAPrivateFile)
{
    FakeService service(detect);
    ASSERT_TRUE(test::writeFile(m_temp.file("input"), "some VIRUS-BYTES here"));
    const Outcome result = run({"-"}, m_temp.file("input"));
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_TRUE(contains(result.out, "stdin: Fake.Test FOUND\n")) << result.out;
    const auto sent = service.requests(svcnames::SScanQuery);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(fs::exists(text::toUtf8(sent[0]))) << "the private copy is gone";
    // The folder made for the copy has to disappear as well, not only the file in it.
    EXPECT_FALSE(fs::exists(fs::path(text::toUtf8(sent[0])).parent_path()));

    ASSERT_TRUE(test::writeFile(m_temp.file("input"), "nothing"));
    EXPECT_EQ(run({"-"}, m_temp.file("input")).exitCode, 0);
}

TEST_F(ShellScanTest, JsonIsOneValidObjectALine)
{
    FakeService service(detect);
    // A name that is not UTF-8, with a quote, a backslash and a line break in it.
    const std::string odd = m_temp.file("tree/virus\xff\"\\\n.com");
    ASSERT_TRUE(test::writeFile(odd, "x"));
    ASSERT_TRUE(test::writeFile(m_temp.file("tree/sub/virus2.com"), "x"));
    const Outcome result = run({"--json", m_temp.file("tree")});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    ASSERT_TRUE(test::writeFile(m_temp.file("json"), result.out));
    // Every line parses, the detections come first, the summary last, and the odd name's exact
    // bytes come back from its base64 form.
    const std::string check =
        "import json,sys,base64\n"
        "lines=open(sys.argv[1],'rb').read().decode('utf-8').splitlines()\n"
        "objs=[json.loads(l) for l in lines]\n"
        "assert [o['type'] for o in objs]==['detection','detection','summary'], objs\n"
        "assert "
        "base64.b64decode(objs[1]['path_base64'])==sys.argv[2].encode('utf-8','surrogateescape')\n"
        "assert objs[0]['threat']=='Fake.Test' and 'path_base64' not in objs[0]\n"
        "s=objs[2]\n"
        "assert s['scanned_files']==4 and s['infected_files']==2 and s['exit_code']==1, s\n"
        "assert s['known_signatures']==2 and s['archives'] is True\n";
    auto python = process::start("/usr/bin/python3", {"-c", check, m_temp.file("json"), odd});
    ASSERT_TRUE(python && python->wait(30000));
    EXPECT_EQ(python->exitCode(), 0u) << result.out;
}

TEST_F(ShellScanTest, MoveAndCopyPutInfectedFilesAside)
{
    FakeService service(detect);
    ASSERT_TRUE(paths::makeFolders(m_temp.file("aside")));
    // Occupies the name the infected file would get, so each transfer has to find a free one: the
    // copy becomes virus.com.1 and the later move, finding that taken too, virus.com.2.
    ASSERT_TRUE(test::writeFile(m_temp.file("aside/virus.com"), "already here"));
    ASSERT_TRUE(test::writeFile(m_temp.file("tree/virus.com"), "bad one"));

    Outcome result = run({"--copy", m_temp.file("aside"), m_temp.file("tree")});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_TRUE(contains(result.out, m_temp.file("tree/virus.com") + ": copied to '" +
                                         m_temp.file("aside/virus.com.1") + "'\n"))
        << result.out;
    EXPECT_EQ(test::readFile(m_temp.file("aside/virus.com")), "already here") << "never replaced";
    EXPECT_EQ(test::readFile(m_temp.file("aside/virus.com.1")), "bad one");
    struct stat st;
    ASSERT_EQ(::stat(m_temp.file("aside/virus.com.1").c_str(), &st), 0);
    // The copy is private to its owner, whatever the mode of the original was.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(fs::exists(m_temp.file("tree/virus.com"))) << "a copy leaves the original";
    EXPECT_TRUE(contains(result.out, "Copied files: 1\n")) << result.out;

    // The copy left the original in place, so this second scan finds the same file again and can
    // move it.
    result = run({"--move", m_temp.file("aside"), m_temp.file("tree")});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_TRUE(contains(result.out, m_temp.file("tree/virus.com") + ": moved to '" +
                                         m_temp.file("aside/virus.com.2") + "'\n"))
        << result.out;
    EXPECT_FALSE(fs::exists(m_temp.file("tree/virus.com")));
    EXPECT_EQ(test::readFile(m_temp.file("aside/virus.com.2")), "bad one");
    EXPECT_TRUE(contains(result.out, "Moved files: 1\n")) << result.out;
}

// As root a move never follows a symbolic link on the way to the file: a user who can write a
// folder of the tree could swap it for a link between the check and the rename.
TEST_F(ShellScanTest, RootMovesNothingThroughALinkOnTheWay)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the rule is root's: a user moves with its own rights";
    FakeService service(detect);
    ASSERT_TRUE(paths::makeFolders(m_temp.file("aside")));
    ASSERT_TRUE(paths::makeFolders(m_temp.file("tree/deep")));
    ASSERT_TRUE(test::writeFile(m_temp.file("tree/deep/virus.com"), "bad one"));
    // The link is in the middle of the path, not at its end: via/deep/virus.com leads through it
    // to the file in the tree. The scan may follow it and report the finding, but the move must
    // not.
    ASSERT_EQ(::symlink(m_temp.file("tree").c_str(), m_temp.file("via").c_str()), 0);
    const Outcome result = run({"--move", m_temp.file("aside"), m_temp.file("via/deep")});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_TRUE(fs::exists(m_temp.file("tree/deep/virus.com"))) << result.out;
    EXPECT_FALSE(fs::exists(m_temp.file("aside/virus.com"))) << result.out;
    EXPECT_FALSE(contains(result.out, "Moved files: 1\n")) << result.out;
}

TEST_F(ShellScanTest, LogFileAndScanLogDatabaseGetEveryScan)
{
    FakeService service(detect);
    ASSERT_TRUE(test::writeFile(m_temp.file("tree/virus.com"), "x"));
    const std::string report = m_temp.file("report.log");
    EXPECT_EQ(run({"--log", report, m_temp.file("tree")}).exitCode, 1);
    EXPECT_EQ(run({"--log", report, m_temp.file("tree/a.txt")}).exitCode, 0);
    const std::string text = test::readFile(report);
    EXPECT_TRUE(contains(text, m_temp.file("tree/virus.com") + ": Fake.Test FOUND\n")) << text;
    std::size_t summaries = 0;
    // The search starts again one character after the last match, so each summary is counted once
    // and the loop ends when find returns npos.
    for (std::size_t at = 0; (at = text.find("SCAN SUMMARY", at)) != std::string::npos; ++at)
        ++summaries;
    EXPECT_EQ(summaries, 2u) << "appended, not replaced: " << text;
    struct stat st;
    ASSERT_EQ(::stat(report.c_str(), &st), 0);
    // The mask selects the rights of group and others; all six must be off.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the report is private";

    // Two entries a scan in the program folder's scan log, newest first.
    const Outcome logged =
        runProgram(m_program + "/QzLog", {"list", m_program + "/_LOG/LogScan.Qzf"}, m_temp.path());
    ASSERT_EQ(logged.exitCode, 0) << logged.err;
    const auto rows = linesOf(logged.out);
    // Two scans with a start and an end entry each. Row 0 is the end of the second scan (종료) with
    // one file scanned and none infected, row 1 its start (시작) with the path it was given, and row
    // 2 the end of the first scan with one infected.
    ASSERT_EQ(rows.size(), 4u) << logged.out;
    EXPECT_TRUE(contains(rows[0], "QzShellScan\tBrevanthorixFree Scan 종료 - 검사 1개, 감염 0개"))
        << rows[0];
    EXPECT_TRUE(contains(rows[1], "QzShellScan\tBrevanthorixFree Scan 시작 -  - " +
                                      m_temp.file("tree/a.txt")))
        << rows[1];
    EXPECT_TRUE(contains(rows[2], "감염 1개")) << rows[2];
}

TEST_F(ShellScanTest, AServiceWithoutItsSignaturesIsAskedToLoadThem)
{
    test::ServiceSandbox sandbox;
    sandbox.provideServiceProgram();
    ASSERT_EQ(svcclient::ensureServiceRunning(), ERROR_SUCCESS);
    FakeService service(detect, FakeService::Options{.loadDatabase = false});
    const Outcome result = run({"--wait", "1", m_temp.file("tree")});
    EXPECT_EQ(result.exitCode, 2) << "the stand-in never loads them";
    const auto log = sandbox.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "130"), 1) << "asked once";
}

TEST_F(ShellScanTest, AnUnreadableFileIsAnErrorNotClean)
{
    // Permission bits do not stop root from reading, so removing them below would have no effect
    // there.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    FakeService service(detect);
    ASSERT_EQ(::chmod(m_temp.file("tree/a.txt").c_str(), 0), 0);
    const Outcome result = run({m_temp.file("tree")});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_TRUE(contains(result.err, m_temp.file("tree/a.txt") + ": Permission denied"))
        << result.err;
    // The unreadable file is counted as not scanned and left out of the scanned files. It is not
    // sent to the service either, and it raises the exit code to 2 even though the other file was
    // clean.
    EXPECT_TRUE(contains(result.out, "Scanned files: 1\nInfected files: 0\nNot scanned: 1\n"))
        << result.out;
    EXPECT_EQ(service.requests(svcnames::SScanQuery),
              std::vector<std::u16string>{wide("tree/sub/b.txt")});
}

TEST_F(ShellScanTest, VirtualFileSystemsAreNotEntered)
{
    FakeService service(detect);
    // Skipping /proc gives a notice on standard error but is no failure: the second path is still
    // scanned and the exit code stays 0.
    const Outcome result = run({"/proc", m_temp.file("tree/a.txt")});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(contains(result.err, "/proc: virtual file system")) << result.err;
    EXPECT_EQ(service.requests(svcnames::SScanQuery),
              std::vector<std::u16string>{wide("tree/a.txt")});
}

TEST_F(ShellScanTest, VersionNeedsNoService)
{
    // No FakeService is started here, so the signature count has to come from the files in the
    // program folder.
    const Outcome result = run({"--version"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "QzShellScan (Brevanthorix Free for Linux) ")) << result.out;
    EXPECT_TRUE(contains(result.out, "Engine: libclamav ")) << result.out;
    EXPECT_TRUE(contains(result.out, m_program + "/Vdb: 2 signatures")) << result.out;
    EXPECT_TRUE(contains(result.out, "Release: Update time: ")) << result.out;
    EXPECT_TRUE(contains(result.out, "Known signatures: 2\n")) << result.out;
}

// The real QzSvc in a temporary program folder, with the EICAR file loose and in a zip.
class RealServiceScan : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id keeps test runs going on at the same time apart. The name is put into the
        // environment so that the service and the scan, both started later as child processes,
        // inherit the same one.
        m_instance = "ss" + std::to_string(::getpid());
        ::setenv(svcnames::kInstanceVariable, m_instance.c_str(), 1);
        m_program = layOutProgram(m_temp.file("program"), true);
        // Where the product group exists the service serves only what a member could read.
        ASSERT_EQ(::chmod(m_temp.path().c_str(), 0755), 0);
        ASSERT_TRUE(paths::makeFolders(m_temp.file("run"), 0700));
        // The override works in this process; the variables set next hand the same folders to the
        // programs it starts.
        service::overrideFolders(m_temp.file("records"), m_temp.file("run"));
        ::setenv(service::kRecordsFolderVariable, m_temp.file("records").c_str(), 1);
        ::setenv(service::kRuntimeFolderVariable, m_temp.file("run").c_str(), 1);
        ::setenv("QZ_DEBUG_OUTPUT", m_temp.file("debug.log").c_str(), 1);
        // The service's filter watches only an empty folder of this test.
        ASSERT_TRUE(paths::makeFolders(m_temp.file("watched")));
        // Has to come before the registry calls below, so that they write to files of this test
        // and not to the user's or the machine's own.
        registry::overrideHivePaths(m_program + "/Registry/machine.db", m_temp.file("user.db"));
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                  u"SOFTWARE\\Calderwyn\\BrevanthorixFree\\Filter", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const std::u16string watch = text::fromUtf8(m_temp.file("watched"));
        // The size of a string value is given in bytes and includes the terminating null: a path
        // of 20 UTF-16 units takes (20 + 1) * 2 = 42 bytes.
        ASSERT_EQ(RegSetValueExW(key, u"WatchMounts", 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(watch.c_str()),
                                 static_cast<DWORD>((watch.size() + 1) * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        registry::closeStore();

        // Another protection service of the machine may deny opens of the samples: a tmpfs of
        // our own, mounted after it started watching, is not watched by it.
        m_samples = m_temp.file("samples");
        ASSERT_TRUE(paths::makeFolders(m_samples));
        // Only root can mount; for others the samples go into the plain folder and m_mounted stays
        // false. The samples are written after this, since a mount hides what the folder held
        // before.
        m_mounted =
            ::geteuid() == 0 && ::mount("none", m_samples.c_str(), "tmpfs", 0, nullptr) == 0;
        ASSERT_TRUE(test::writeFile(m_samples + "/loose.com", test::eicar()));
        ASSERT_TRUE(test::writeFile(m_samples + "/plain.txt", "plain"));
        const std::string python = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n"
                                   "z.writestr('inner.com', sys.argv[2])\n";
        // inner.com exists only inside the zip, so a finding that names it proves that the archive
        // was opened.
        auto maker = process::start("/usr/bin/python3",
                                    {"-c", python, m_samples + "/packed.zip", test::eicar()});
        ASSERT_TRUE(maker && maker->wait(30000) && maker->exitCode() == 0);
        // Set after the mount, because from then on this path means the root of the mounted file
        // system, which has a mode of its own.
        ASSERT_EQ(::chmod(m_samples.c_str(), 0755), 0);
    }

    // The service is removed first, while the environment still leads to this test's instance and
    // folders; unsetting the variables earlier would aim the command elsewhere.
    void TearDown() override
    {
        (void)runProgram(m_program + "/QzSvc", {"-remove-keenguard"}, m_temp.path());
        // MNT_DETACH takes the mount out of the tree at once, even if some process still has a
        // file open in it.
        if (m_mounted)
            ::umount2(m_samples.c_str(), MNT_DETACH);
        service::overrideFolders({}, {});
        registry::overrideHivePaths({}, {});
        for (const char* variable :
             {service::kRecordsFolderVariable, service::kRuntimeFolderVariable, "QZ_DEBUG_OUTPUT",
              svcnames::kInstanceVariable})
            ::unsetenv(variable);
    }

    // Puts the wait option in front of the test's own arguments, because the real service may need
    // time to load its signatures before it can answer.
    Outcome scan(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"--wait", "60"});
        return runProgram(m_program + "/QzShellScan", arguments, m_temp.path());
    }

    test::TempFolder m_temp;
    std::string m_instance, m_program, m_samples;
    bool m_mounted = false;
};

TEST_F(RealServiceScan, ArchivesByDefaultAndExitCodes)
{
    const Outcome install = runProgram(m_program + "/QzSvc", {"-install-keenguard"}, m_temp.path());
    ASSERT_EQ(install.exitCode, 0) << install.err;
    // Each expected text is a full result line ending in its line break. For a finding inside an
    // archive the path of the archive comes first, then "=>" and the name of the member.
    const std::string loose = m_samples + "/loose.com: Brevanthorix.Test.EICAR FOUND\n";
    const std::string packed =
        m_samples + "/packed.zip=>inner.com: Brevanthorix.Test.EICAR FOUND\n";
    struct Case
    {
        const char* what;
        std::vector<std::string> arguments;
        int exitCode;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // The folder holds three files, and the zip counts as one: its member adds a finding but no
    // scanned file, so two infected stand beside three scanned. With --no-archive only loose.com
    // is found, and the zip scanned on its own gives 0.
    const std::vector<Case> cases = {
        {"archives by default",
         {m_samples},
         1,
         {loose, packed, "Scanned files: 3\nInfected files: 2\n"},
         {}},
        {"--no-archive", {"--no-archive", m_samples}, 1, {loose, "Infected files: 1\n"}, {packed}},
        {"archives again", {m_samples + "/packed.zip"}, 1, {packed}, {}},
        {"clean file", {m_samples + "/plain.txt"}, 0, {"Infected files: 0\n"}, {}},
        {"only an archive, skipped",
         {"--no-archive", m_samples + "/packed.zip"},
         0,
         {"Infected files: 0\n"},
         {}},
        {"missing file", {m_samples + "/none"}, 2, {"Not scanned: 1\n"}, {}},
    };
    for (const Case& c : cases) {
        const Outcome result = scan(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.what << ": " << result.out << result.err;
        for (const std::string& text : c.present)
            EXPECT_TRUE(contains(result.out, text)) << c.what << ": " << result.out << result.err;
        for (const std::string& text : c.absent)
            EXPECT_FALSE(contains(result.out, text)) << c.what << ": " << result.out;
    }
}

// Every console tool: --help says what it does and how to call it (exit 0, standard output); a
// wrong argument gives the reason and the usage on standard error (exit 2; QzSvc's exit status
// is always 0 by design).
TEST(ConsoleTools, HelpAndWrongArguments)
{
    // One tool with a wrong command line, the exit status it must give for that and a part of the
    // reason it must print.
    struct Case
    {
        const char* program;
        std::vector<std::string> wrong;
        int wrongExit;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"QzSvc", {"-frobnicate"}, 0, "unknown verb -frobnicate"},
        {"QzProtect", {"--now"}, 2, "unexpected argument --now"},
        {"QzShellScan", {"--now"}, 2, "unknown option --now"},
        {"QzLog", {"drop"}, 2, "unknown command \"drop\""},
        {"QzRestore", {"list"}, 2, "wrong number of arguments for list"},
        {"QzRegEdit", {"--now"}, 2, "unknown option --now"},
    };
    // One folder serves all tools, because each run overwrites the output files of the last after
    // their text has been read.
    test::TempFolder scratch;
    for (const Case& c : cases) {
        const std::string program = paths::join(test::builtProgramFolder(), c.program);
        const Outcome help = runProgram(program, {"--help"}, scratch.path());
        EXPECT_EQ(help.exitCode, 0) << c.program;
        // The text is lowered first, so a tool may begin its usage line with a capital.
        EXPECT_TRUE(contains(lower(help.out), "usage: ")) << c.program << ": " << help.out;
        EXPECT_GE(linesOf(help.out).size(), 3u) << c.program << " says what it does";
        const Outcome wrong = runProgram(program, c.wrong, scratch.path());
        EXPECT_EQ(wrong.exitCode, c.wrongExit) << c.program;
        EXPECT_TRUE(contains(wrong.err, c.reason)) << c.program << ": " << wrong.err;
        // The usage text must be on standard error here, where help.out had it on standard output,
        // so that a wrong call does not mix it into piped results.
        EXPECT_TRUE(contains(lower(wrong.err), "usage: ")) << c.program << ": " << wrong.err;
    }
}

} // namespace
} // namespace qz
