// QzRegEdit as the restore page starts it: a separate process on the normal hive locations. The
// user hive follows XDG_CONFIG_HOME, which the temporary program folder points at its own home,
// so these tests touch HKEY_CURRENT_USER only.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/temp_folder.h"

// Runs QzRegEdit as a child process and checks its exit code, its two output streams and what it
// leaves in the registry or on disk. A test prepares a .reg file or a key, calls run, then reads
// the result back through the registry calls or from the exported file. Both processes use the
// same user hive, so run closes this process's store before the child starts. The exit codes
// expected are 0 for success, 1 for an import with some bad lines and 2 when nothing could be
// done.
extern char** environ;

namespace qz {
namespace {

struct ProgramRun
{
    // Stays -1 if the spawn fails or the child is ended by a signal, so neither can pass for a
    // real exit code.
    int exitCode = -1;
    std::string out;
    std::string err;
};

class QzRegEditProgram : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The program's folder comes from the environment; without it each test stops here instead
        // of failing later at the spawn.
        const char* dir = std::getenv("QZ_TEST_PROGRAM_DIR");
        ASSERT_TRUE(dir && *dir) << "QZ_TEST_PROGRAM_DIR is not set";
        m_program = std::string(dir) + "/QzRegEdit";
        ASSERT_EQ(access(m_program.c_str(), X_OK), 0) << m_program;
    }

    // Runs the program with stdout and stderr in files; our own store connection is closed
    // first so that the child's writes are read fresh afterwards.
    ProgramRun run(const std::vector<std::string>& arguments)
    {
        registry::closeStore();
        const std::string outPath = m_folder.root() + "/stdout";
        const std::string errPath = m_folder.root() + "/stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The file is opened in the child as descriptor 1. O_TRUNC matters because a test may call
        // run several times on the same path, and older output would otherwise remain.
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<std::string> argv{m_program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> raw;
        // The pointers refer to the strings inside argv, so argv must be complete before this loop
        // and stay unchanged until the spawn. The list ends with a null pointer, as posix_spawn
        // requires.
        for (auto& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        ProgramRun result;
        pid_t pid = 0;
        // posix_spawn returns an error number, with 0 for success. Waiting for the child here also
        // means both files are complete when they are read below.
        if (posix_spawn(&pid, m_program.c_str(), &actions, nullptr, raw.data(), environ) == 0) {
            int status = 0;
            if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
                result.exitCode = WEXITSTATUS(status);
        }
        posix_spawn_file_actions_destroy(&actions);
        result.out = test::readFile(outPath);
        result.err = test::readFile(errPath);
        return result;
    }

    std::string regFile(const std::string& name, const std::string& bytes)
    {
        const std::string path = m_folder.root() + "/" + name;
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be
        // used in a function that returns a string.
        EXPECT_TRUE(test::writeFile(path, bytes));
        return path;
    }

    test::TempProgramFolder m_folder;
    std::string m_program;
};

// Reads a text value under HKEY_CURRENT_USER. Failures come back as marker texts, so a comparison
// can tell a missing key from a missing value and a failed test prints which it was.
std::u16string queryText(const char16_t* subKey, const char16_t* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return u"<no key>";
    char16_t data[256] = {};
    // The size is in bytes and leaves out the last element: 512 - 2 = 510, room for 255
    // characters. The zeroed last element therefore always ends the string. A longer value makes
    // the query fail and gives "<no value>".
    DWORD size = sizeof data - sizeof data[0];
    DWORD type = 0;
    const LONG rc =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS)
        return u"<no value>";
    return data;
}

// Holds three lines that count as imported: the key and two values. The C++ escapes put C:\\Temp
// in the file, which the import must turn into C:\Temp.
const std::string kGood = "REGEDIT4\r\n\r\n"
                          ";\tPc Vorla Registry Backup\r\n\r\n"
                          "[HKEY_CURRENT_USER\\Software\\X]\r\n"
                          "\"Name\"=\"C:\\\\Temp\"\r\n"
                          "\"한글\"=\"값\"\r\n";
const std::string kBroken = "REGEDIT4\n"
                            "[HKEY_CURRENT_USER\\Software\\X]\n"
                            "\"Bad\"=\"no end\n"
                            "\"Name\"=\"C:\\\\Temp\"\n";

TEST_F(QzRegEditProgram, SilentImportExitCodes)
{
    struct Case
    {
        std::vector<std::string> options;
        const char* file;     // name of a file in the temp folder
        const char* contents; // null: the file is not created
        int exitCode;
        const char* stderrHas; // "" when stderr must be empty
        // Separate from the exit code: broken.reg ends with 1 and still sets Name.
        bool imported;
    };
    const Case cases[] = {
        {{"/S"}, "good.reg", kGood.c_str(), 0, "", true},
        {{"-s"}, "good.reg", kGood.c_str(), 0, "", true},
        {{"/s"}, "broken.reg", kBroken.c_str(), 1, "broken.reg:3: no closing quote", true},
        {{"/S"}, "missing.reg", nullptr, 2, "missing.reg", false},
        {{"/S"},
         "text.reg",
         "just some text\n[HKEY_CURRENT_USER\\Software\\X]\n\"Name\"=\"v\"\n",
         2,
         "not a registry file",
         false},
    };
    for (const Case& c : cases) {
        const std::string path = m_folder.root() + "/" + c.file;
        if (c.contents) {
            ASSERT_TRUE(test::writeFile(path, c.contents));
        }
        std::vector<std::string> arguments = c.options;
        arguments.push_back(path);
        (void)RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\X");
        // All cases share one key, so it must be gone before each run; otherwise the value from an
        // earlier import would pass for this one.
        ASSERT_EQ(U8(queryText(u"Software\\X", u"Name")), "<no key>");
        const ProgramRun r = run(arguments);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.file << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.file;
        if (*c.stderrHas) {
            EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << c.file << ": " << r.err;
        } else {
            EXPECT_EQ(r.err, "") << c.file;
        }
        EXPECT_EQ(queryText(u"Software\\X", u"Name") == u"C:\\Temp", c.imported) << c.file;
    }
}

TEST_F(QzRegEditProgram, ImportWithoutSilentPrintsASummary)
{
    const ProgramRun r = run({regFile("good.reg", kGood)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("3 lines imported, 0 lines failed"), std::string::npos) << r.out;
    EXPECT_EQ(U8(queryText(u"Software\\X", u"한글")), "값");
}

TEST_F(QzRegEditProgram, ExportWritesTheKeyAndReportsMissingKeys)
{
    // Creating Sub also creates its parent Out, which is why the export below has an empty block
    // for Out before the one for Sub.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Out\\Sub", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD number = 0x2A;
    ASSERT_EQ(RegSetValueExW(key, u"값", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
              ERROR_SUCCESS);
    RegCloseKey(key);

    const std::string out = m_folder.root() + "/out.reg";
    const ProgramRun r = run({"/e", out, "HKEY_CURRENT_USER\\Software\\Out"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The number 0x2A is written as eight lower-case hex digits, 0000002a, and each key block ends
    // with an empty line.
    EXPECT_EQ(test::readFile(out), "REGEDIT4\r\n\r\n"
                                   "[HKEY_CURRENT_USER\\Software\\Out]\r\n\r\n"
                                   "[HKEY_CURRENT_USER\\Software\\Out\\Sub]\r\n"
                                   "\"값\"=dword:0000002a\r\n\r\n");

    const std::string none = m_folder.root() + "/none.reg";
    const ProgramRun missing = run({"-E", none, "HKCU\\Software\\Nothing"});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_NE(missing.err.find("no such key"), std::string::npos) << missing.err;
    // A failed export must not leave a file behind, not even an empty one.
    EXPECT_NE(access(none.c_str(), F_OK), 0);

    // The folders no/dir do not exist, so the key is found but the target cannot be created.
    const ProgramRun unwritable =
        run({"/E", m_folder.root() + "/no/dir/x.reg", "HKCU\\Software\\Out"});
    EXPECT_EQ(unwritable.exitCode, 2);
    EXPECT_NE(unwritable.err.find("cannot write"), std::string::npos) << unwritable.err;
}

// Standard output and devices get the text written to them; nothing of /dev is replaced (as root
// a rename over /dev/stdout once replaced the machine's device link).
TEST_F(QzRegEditProgram, ExportToStandardOutputAndDevicesStreams)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Stream", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD number = 7;
    ASSERT_EQ(RegSetValueExW(key, u"n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
              ERROR_SUCCESS);
    RegCloseKey(key);
    const std::string text = "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Stream]\r\n"
                             "\"n\"=dword:00000007\r\n\r\n";
    struct Case
    {
        const char* target;
        bool textOnStdout;
    };
    for (const Case& c : {Case{"-", true}, Case{"/dev/stdout", true}, Case{"/dev/null", false}}) {
        struct stat before
        {};
        // The two device paths must exist beforehand. For "-" lstat has to fail, which shows that
        // no file of that name is in the working folder.
        ASSERT_EQ(::lstat(c.target, &before), c.target[0] == '-' ? -1 : 0);
        const ProgramRun r = run({"/E", c.target, "HKCU\\Software\\Stream"});
        EXPECT_EQ(r.exitCode, 0) << c.target << ": " << r.err;
        // run has pointed descriptor 1 at a file, so "-" and /dev/stdout both end up in r.out,
        // while text sent to /dev/null is gone.
        EXPECT_EQ(r.out, c.textOnStdout ? text : "") << c.target;
        // The summary goes to standard error, out of the way of the text.
        EXPECT_NE(r.err.find("1 keys and 1 values exported"), std::string::npos)
            << c.target << ": " << r.err << r.out;
        struct stat after
        {};
        if (c.target[0] == '/') {
            // lstat looks at the entry itself and does not follow a link. A rename over
            // /dev/stdout would put another inode there, which the comparison with the earlier
            // state shows.
            ASSERT_EQ(::lstat(c.target, &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << c.target;
            EXPECT_EQ(after.st_mode, before.st_mode) << c.target;
            EXPECT_EQ(after.st_rdev, before.st_rdev) << c.target;
        }
    }
    std::error_code error;
    // With the error code overload, a /dev that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/dev", error))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".stdout."))
            << "a temporary file in /dev: " << entry.path();
}

TEST_F(QzRegEditProgram, BadArgumentsPrintUsage)
{
    // In order: no arguments, an option without a file, an unknown option, an export without a
    // key, and two files at once.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"/S"}, {"/X", "a.reg"}, {"/E", "only-file.reg"}, {"a.reg", "b.reg"}};
    for (const auto& arguments : cases) {
        const ProgramRun r = run(arguments);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
    }
    // Usage that was asked for goes to standard output with exit code 0; after bad arguments it
    // goes to standard error with 2.
    const ProgramRun help = run({"/?"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Usage:"), std::string::npos);
}

} // namespace
} // namespace qz
