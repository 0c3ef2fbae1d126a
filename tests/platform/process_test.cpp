/*
 * Starts real programs such as /bin/sh and /bin/sleep and checks what the process layer reports
 * about them: exit codes, waiting, termination, working folder, inherited descriptors and
 * clean-up. An exit code is final only after a successful wait, since a running program reads as
 * STILL_ACTIVE, so the tests wait first and compare afterwards. The remaining tests look up the
 * test program's own entry and modules, refuse special pids and split command lines from a table.
 */
#include "platform/process.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/paths.h"
#include "tests/support/temp_folder.h"

namespace qz::process {
namespace {

TEST(Process, ExitCodes)
{
    struct Case
    {
        const char* script;
        DWORD code;
    };
    // A program ended by a signal reports 128 plus the signal number, as shells do. SIGTERM is 15,
    // so the shell that kills itself gives 143.
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + 15},
    };
    for (const auto& c : cases) {
        auto process = start("/bin/sh", {"-c", c.script});
        ASSERT_TRUE(process) << c.script;
        EXPECT_TRUE(process->wait(INFINITE));
        EXPECT_EQ(process->exitCode(), c.code) << c.script;
    }
}

TEST(Process, StillActiveUntilTerminated)
{
    auto process = start("/bin/sleep", {"30"});
    ASSERT_TRUE(process);
    EXPECT_EQ(process->exitCode(), STILL_ACTIVE);
    // A timeout of 0 only polls, so false means that the program still runs.
    EXPECT_FALSE(process->wait(0));
    EXPECT_TRUE(terminate(process->pid()));
    EXPECT_TRUE(process->wait(20000));
    // SIGKILL is 9, and 128 + 9 = 137.
    EXPECT_EQ(process->exitCode(), 137u);
    EXPECT_FALSE(process->terminate()); // collected: the pid is no longer ours to signal

    auto second = start("sleep", {"30"}); // a bare name is searched in PATH
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->terminate());
    EXPECT_TRUE(second->wait(INFINITE));
    EXPECT_EQ(second->exitCode(), 137u);
}

TEST(Process, ProgramsThatCannotStart)
{
    test::TempFolder temp;
    ASSERT_TRUE(test::writeFile(temp.file("script"), "#!/bin/sh\nexit 0\n")); // not executable
    // Each of these must fail in start() itself, not hand back a process that ends with an error
    // code later.
    EXPECT_FALSE(start(temp.file("missing"), {}));
    EXPECT_FALSE(start(temp.file("script"), {}));
    EXPECT_FALSE(start(temp.path(), {}));
    EXPECT_FALSE(start("qz-no-such-program-anywhere", {}));
    EXPECT_FALSE(start("", {}));
    EXPECT_FALSE(start("/bin/sh", {"-c", "exit 0"}, temp.file("missing-folder")));
}

TEST(Process, WorkingFolderAndArguments)
{
    test::TempFolder temp;
    // The "sh" after the script becomes $0, so "$@" holds the three arguments behind it. printf
    // repeats its format for each one, and the empty argument shows as nothing between two bars.
    auto process = start(
        "/bin/sh", {"-c", "pwd > out; printf '%s|' \"$@\" >> out", "sh", "two words", "", "\"q\""},
        temp.path());
    ASSERT_TRUE(process);
    ASSERT_TRUE(process->wait(INFINITE));
    EXPECT_EQ(process->exitCode(), 0u);
    EXPECT_EQ(test::readFile(temp.file("out")), temp.path() + "\ntwo words||\"q\"|");
}

TEST(Process, OnlyStandardDescriptorsReachTheProgram)
{
    const int leaked = ::open("/dev/null", O_RDONLY); // deliberately without close-on-exec
    // If one of the descriptors 0 to 2 were closed here, open() would return it and the test would
    // prove nothing.
    ASSERT_GE(leaked, 3);
    auto process = start("/bin/sleep", {"30"});
    ::close(leaked);
    ASSERT_TRUE(process);
    std::vector<std::string> descriptors;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(process->pid()) + "/fd"))
        descriptors.push_back(entry.path().filename().string());
    // A folder is listed in no fixed order.
    std::sort(descriptors.begin(), descriptors.end());
    EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_TRUE(process->terminate());
    EXPECT_TRUE(process->wait(INFINITE));
}

TEST(Process, AbandonedProgramLeavesNoZombie)
{
    pid_t pid = 0;
    {
        auto process = start("/bin/sh", {"-c", "exit 0"});
        ASSERT_TRUE(process);
        pid = process->pid();
    }
    // Once it has ended its status is collected, so its /proc entry goes away.
    const std::string entry = "/proc/" + std::to_string(pid);
    // A child that nobody collects keeps its entry while this test runs, so the loop would give up
    // after 2000 rounds of 5 ms, about 10 seconds.
    for (int i = 0; i < 2000 && std::filesystem::exists(entry); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST(Process, EnumerateFindsThisProcess)
{
    const auto all = enumerate();
    const auto self = std::find_if(all.begin(), all.end(),
                                   [](const ProcessEntry& e) { return e.pid == ::getpid(); });
    ASSERT_NE(self, all.end());
    EXPECT_EQ(self->imagePath, paths::programPath());
    // The kernel keeps 15 characters of a command name and this one has 21, so the short name
    // would not match.
    EXPECT_EQ(self->exeFile, "test_platform_process");
    EXPECT_EQ(self->parentPid, ::getppid());
    EXPECT_EQ(imagePath(::getpid()), paths::programPath());
    EXPECT_EQ(imagePath(0), "<unknown>");
    EXPECT_EQ(imagePath(-1), "<unknown>");
    EXPECT_TRUE(enableDebugPrivilege());
}

TEST(Process, ModulesStartWithTheImage)
{
    const auto list = modules(::getpid());
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front(), paths::programPath());
    EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](const std::string& m) {
        return paths::fileName(m) == "libqzplatform.so";
    }));
    auto sorted = list;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()); // each once
    for (const auto& m : list)
        EXPECT_EQ(m.front(), '/') << m;
    EXPECT_TRUE(modules(0).empty());
}

TEST(Process, TerminateRefusesProcessGroups)
{
    // kill() takes 0 as the caller's own process group and -1 as every process it may signal, so
    // passing these on would end the test run itself.
    EXPECT_FALSE(terminate(0));
    EXPECT_FALSE(terminate(-1));
}

TEST(Process, SplitCommandLine)
{
    struct Case
    {
        const char* line;
        std::vector<std::string> arguments;
    };
    // Backslashes are literal unless a quote follows them. Then each pair gives one backslash, and
    // an odd one left over makes the quote literal: three backslashes and a quote give one
    // backslash and a quote. A doubled quote inside quotes gives one quote.
    const Case cases[] = {
        {" /S \"/opt/x/_RESTORE/Gabage/PS1.reg\"", {"/S", "/opt/x/_RESTORE/Gabage/PS1.reg"}},
        {" /S \"/opt/x/Gabage/PS20101012 21301818.reg\"",
         {"/S", "/opt/x/Gabage/PS20101012 21301818.reg"}},
        {"/HIDE", {"/HIDE"}},
        {"", {}},
        {"  \t ", {}},
        {"a  b\tc", {"a", "b", "c"}},
        {"\"\"", {""}},
        {"a\"b c\"d", {"ab cd"}},
        {"C:\\Temp\\x.exe", {"C:\\Temp\\x.exe"}},
        {"\"C:\\Temp\\\\\" next", {"C:\\Temp\\", "next"}},
        {"a\\\"b", {"a\"b"}},
        {"a\\\\\\\"b", {"a\\\"b"}},
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
        {"\"open quote", {"open quote"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitCommandLine(c.line), c.arguments) << c.line;
}

} // namespace
} // namespace qz::process
