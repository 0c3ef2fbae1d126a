// QzShellScan in console mode, run as a program against a stand-in for the service.
#include <algorithm>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "components/QzSvcClient/service_control.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/text.h"
#include "tests/components/QzSvcClient/fake_service.h"
#include "tests/components/QzSvcClient/service_sandbox.h"
#include "tests/support/temp_folder.h"

namespace qz {
namespace {

using test::FakeService;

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

class ShellScanTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::useUniqueServiceInstance();
        ASSERT_TRUE(paths::makeFolders(m_temp.file("tree/sub")));
        ASSERT_TRUE(test::writeFile(m_temp.file("tree/a.txt"), "plain"));
        ASSERT_TRUE(test::writeFile(m_temp.file("tree/sub/b.txt"), "plain"));
    }

    Outcome run(const std::vector<std::string>& arguments)
    {
        std::string command =
            "exec '" + paths::join(test::builtProgramFolder(), "QzShellScan") + "'";
        for (const std::string& argument : arguments)
            command += " '" + argument + "'";
        command += " >'" + m_temp.file("out") + "' 2>'" + m_temp.file("err") + "'";
        Outcome result;
        auto process = process::start("/bin/sh", {"-c", command});
        if (!process || !process->wait(30000))
            return result;
        result.exitCode = static_cast<int>(process->exitCode());
        result.out = test::readFile(m_temp.file("out"));
        result.err = test::readFile(m_temp.file("err"));
        return result;
    }

    // The service finds every file whose name holds "virus".
    static std::vector<std::u16string> detect(svcnames::Channel channel, std::u16string request)
    {
        if (channel == svcnames::SScanQuery && request.find(u"virus") != std::u16string::npos)
            return {u"3|0|0|Fake.Test|" + request};
        return {};
    }

    std::u16string wide(const std::string& name) const { return text::fromUtf8(m_temp.file(name)); }

    test::TempFolder m_temp;
};

TEST_F(ShellScanTest, ACleanTreeIsWalkedInOrderAndExitsZero)
{
    FakeService service(detect);
    ASSERT_TRUE(::symlink("/etc/passwd", m_temp.file("tree/link").c_str()) == 0);
    ASSERT_TRUE(::symlink(m_temp.file("tree/sub").c_str(), m_temp.file("tree/dirlink").c_str()) ==
                0);
    const Outcome result = run({m_temp.file("tree")});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(service.requests(svcnames::SScanQuery),
              (std::vector<std::u16string>{wide("tree/a.txt"), wide("tree/sub/b.txt")}));
    EXPECT_TRUE(contains(result.out, "Scanned files: 2\nInfected files: 0\n")) << result.out;
}

TEST_F(ShellScanTest, ADetectionIsPrintedAndExitsOne)
{
    FakeService service(detect);
    ASSERT_TRUE(test::writeFile(m_temp.file("tree/sub/virus.com"), "x"));
    const Outcome result = run({m_temp.file("tree")});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_TRUE(contains(result.out, m_temp.file("tree/sub/virus.com") + ": Fake.Test FOUND\n"))
        << result.out;
    EXPECT_TRUE(contains(result.out, "Scanned files: 3\nInfected files: 1\n")) << result.out;
    EXPECT_TRUE(service.requests(svcnames::SCleanQuery).empty());
}

TEST_F(ShellScanTest, CleanAsksTheServiceAndReportsWhatItDid)
{
    FakeService service([](svcnames::Channel channel, std::u16string request) {
        if (channel == svcnames::SCleanQuery) {
            const std::u16string path = request.substr(0, request.rfind(u'|'));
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
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_EQ(service.requests(svcnames::SCleanQuery),
              (std::vector<std::u16string>{wide("tree/locked-virus.com") + u"|Fake.Test",
                                           wide("tree/virus.com") + u"|Fake.Test"}));
    EXPECT_TRUE(contains(result.out, m_temp.file("tree/virus.com") + ": Removed.\n")) << result.out;
    EXPECT_TRUE(contains(result.out, m_temp.file("tree/locked-virus.com") +
                                         ": Not removed. (Permission denied)\n"))
        << result.out;
    EXPECT_TRUE(contains(result.out, "Infected files: 2\nCleaned files: 1\n")) << result.out;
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
    const std::vector<Case> cases = {
        {"no service", false, false, {"--wait", "0", m_temp.file("tree")}, "is not running"},
        {"not loaded", true, false, {"--wait", "1", m_temp.file("tree")}, "has not loaded"},
        {"missing path", true, true, {m_temp.file("nothing-here")}, "No such file or directory"},
        {"no path", true, true, {"--clean"}, "no file or folder"},
        {"bad option", true, true, {"--fast", m_temp.file("tree")}, "unknown option --fast"},
        {"bad wait", true, true, {"--wait", "soon", m_temp.file("tree")}, "--wait needs"},
    };
    for (const Case& c : cases) {
        std::optional<FakeService> service;
        if (c.service)
            service.emplace(detect, FakeService::Options{.loadDatabase = c.loaded});
        const Outcome result = run(c.arguments);
        EXPECT_EQ(result.exitCode, 2) << c.what;
        EXPECT_TRUE(contains(result.err, c.message)) << c.what << ": " << result.err;
    }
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
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    FakeService service(detect);
    ASSERT_EQ(::chmod(m_temp.file("tree/a.txt").c_str(), 0), 0);
    const Outcome result = run({m_temp.file("tree")});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_TRUE(contains(result.err, m_temp.file("tree/a.txt") + ": Permission denied"))
        << result.err;
    EXPECT_TRUE(contains(result.out, "Scanned files: 1\nInfected files: 0\nNot scanned: 1\n"))
        << result.out;
    EXPECT_EQ(service.requests(svcnames::SScanQuery),
              std::vector<std::u16string>{wide("tree/sub/b.txt")});
}

TEST_F(ShellScanTest, VirtualFileSystemsAreNotEntered)
{
    FakeService service(detect);
    const Outcome result = run({"/proc", m_temp.file("tree/a.txt")});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(contains(result.err, "/proc: virtual file system")) << result.err;
    EXPECT_EQ(service.requests(svcnames::SScanQuery),
              std::vector<std::u16string>{wide("tree/a.txt")});
}

TEST_F(ShellScanTest, HelpNeedsNoService)
{
    const Outcome result = run({"--help"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(contains(result.out, "Usage: QzShellScan")) << result.out;
}

} // namespace
} // namespace qz
