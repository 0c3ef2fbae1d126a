/*
 * Starts the built QzRestore program as a child process and checks its exit code, its two output
 * streams and what it leaves on disk and in the registry. The fixture gives each test a private
 * program folder with a source folder and two backup folders; a test puts files there, runs the
 * program and inspects the RunResult. Both runners write the child's output to the same two files
 * in a temporary folder, so the texts are copied into the result before the next run overwrites
 * them. The last test goes through backup, listing and restore as another user and needs root.
 */
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/backup_format.h"
#include "platform/registry.h"
#include "tests/support/as_user.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace qz {
namespace {

namespace fs = std::filesystem;

struct RunResult
{
    // Stays -1 when the program could not be started, which no exit status (0 to 255) can be
    // mistaken for.
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the built QzRestore; the environment (HOME, XDG folders) is this process's.
RunResult runQzRestore(const test::TempFolder& temp, const std::vector<std::string>& arguments)
{
    // The folder of the built program comes from the environment; without the variable the current
    // folder is tried.
    const char* folder = std::getenv("QZ_TEST_PROGRAM_DIR");
    const std::string program = std::string(folder ? folder : ".") + "/QzRestore";
    const std::string out = temp.file("stdout.txt");
    const std::string err = temp.file("stderr.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The files are opened in the child as descriptors 1 and 2. O_TRUNC matters because tests run
    // the program several times: a shorter output would otherwise keep the tail of a longer one.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The pointers borrow from program and arguments, which both outlive the spawn. The casts are
    // needed because the call takes char* although it leaves the strings alone.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    RunResult run;
    // posix_spawn returns the error number itself, so 0 means that there is a child to wait for.
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // Death by a signal is reported the way shells do it: signal 11 gives 139, which no test
        // expects, so a crash fails the exit code check.
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = test::readFile(out);
    run.err = test::readFile(err);
    return run;
}

// The same as a throw-away user: a forked child switches to the user and runs the program.
RunResult runQzRestoreAs(uid_t uid, gid_t gid, const test::TempFolder& temp,
                         const std::vector<std::string>& arguments)
{
    const char* folder = std::getenv("QZ_TEST_PROGRAM_DIR");
    const std::string program = std::string(folder ? folder : ".") + "/QzRestore";
    const std::string out = temp.file("stdout.txt");
    const std::string err = temp.file("stderr.txt");
    RunResult run;
    const int code = test::runAsUser(uid, gid, {}, [&] {
        // These are opened with the user's rights, so that user must be able to create files in
        // the temporary folder.
        const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (outFd < 0 || errFd < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0)
            return 201;
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execve(program.c_str(), argv.data(), environ);
        // Reached if execve fails, since on success the program replaces this code. 201 and 202
        // stay clear of the codes 0, 1 and 2 that the tests expect from the program.
        return 202;
    });
    run.exitCode = code;
    run.out = test::readFile(out);
    run.err = test::readFile(err);
    return run;
}

class QzRestoreProgram : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(m_sources);
        fs::create_directories(m_virus);
        fs::create_directories(m_gabage);
    }

    test::TempProgramFolder m_program; // private HOME and user hive, inherited by the program
    test::TempFolder m_output;
    // The paths are built from m_program, which must stay declared above them because members are
    // initialised in declaration order.
    std::string m_sources = m_program.root() + "/files";
    std::string m_virus = m_program.root() + "/backups/Virus";
    std::string m_gabage = m_program.root() + "/backups/Gabage";
};

TEST_F(QzRestoreProgram, BacksUpListsAndRestoresAFile)
{
    const std::string source = m_sources + "/문서.txt";
    ASSERT_TRUE(test::writeFile(source, "the original"));
    // The arguments are the file, the backup folder and the threat name. The folder is still
    // empty, so the backup gets number 0.
    const RunResult made = runQzRestore(m_output, {"backup", source, m_virus, "Trojan.한글"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(made.out, m_virus + "/QZ000000.QBF\n");
    EXPECT_EQ(test::readFile(source), "the original");

    ASSERT_TRUE(test::writeFile(m_virus + "/QZ000001.QBF", "")); // empty: not listed
    const RunResult listed = runQzRestore(m_output, {"list", m_virus});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    // regex_match must cover the whole output, so an extra row for the empty backup would fail
    // here. The time of the backup varies, so just its form is checked.
    EXPECT_TRUE(std::regex_match(
        listed.out,
        std::regex("백업 파일\t백업 일시\t파일 이름\t바이러스/악성코드 이름\t파일 위치\n"
                   "QZ000000\\.QBF\t\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\t문서\\.txt\t"
                   "Trojan\\.한글\t" +
                   m_sources + "\n")))
        << listed.out;

    // With the source changed, a restore that did nothing could not pass the content check below.
    ASSERT_TRUE(test::writeFile(source, "damaged by cleaning"));
    const RunResult restored = runQzRestore(m_output, {"restore", m_virus + "/QZ000000.QBF"});
    EXPECT_EQ(restored.exitCode, 0) << restored.err;
    EXPECT_EQ(test::readFile(source), "the original");
    EXPECT_FALSE(fs::exists(m_virus + "/QZ000000.QBF"));
}

TEST_F(QzRestoreProgram, RestoresRegistryBackupsAndRegedit4Files)
{
    const std::string backup = m_virus + "/QZ000000.QBF";
    std::string bytes(backup::kRegistryBackupMagic);
    // A registry backup made by hand: fields parted by bars, an empty line, then the key in
    // brackets and a value without quotes, unlike the quoted form in the .reg file below.
    bytes += "|Software\\QzCli|2024:01:02:03:04:05|T|0\r\n\r\n"
             "[HKEY_CURRENT_USER\\Software\\QzCli]\r\nName=from backup\r\n";
    ASSERT_TRUE(test::writeFile(backup, bytes));
    const std::string reg = m_gabage + "/PS20130210 22142318.reg";
    ASSERT_TRUE(test::writeFile(reg, "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\QzCli]\r\n"
                                     "\"Other\"=\"from reg\"\r\n"));
    // Both formats go into one call, and a successful restore uses up each file.
    const RunResult run = runQzRestore(m_output, {"restore", backup, reg});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_FALSE(fs::exists(reg));

    // The values were written by another process, so this process closes its own registry store
    // before it reads them back.
    registry::closeStore();
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\QzCli", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    for (const auto& [name, expected] :
         {std::pair{"Name", "from backup"}, std::pair{"Other", "from reg"}}) {
        // The zeroed buffer keeps the text terminated, and size is set anew on each pass because
        // the query overwrites it with the stored length.
        char data[64] = {};
        DWORD size = sizeof data;
        DWORD type = 0;
        EXPECT_EQ(RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(type, REG_SZ);
        EXPECT_STREQ(data, expected);
    }
    RegCloseKey(key);
}

TEST_F(QzRestoreProgram, DeletesBackups)
{
    ASSERT_TRUE(test::writeFile(m_virus + "/QZ000000.QBF", "x"));
    EXPECT_EQ(runQzRestore(m_output, {"delete", m_virus + "/QZ000000.QBF"}).exitCode, 0);
    EXPECT_FALSE(fs::exists(m_virus + "/QZ000000.QBF"));
    // Deleting the same path again fails with 1 and names the file on stderr.
    const RunResult missing = runQzRestore(m_output, {"delete", m_virus + "/QZ000000.QBF"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("QZ000000.QBF"), std::string::npos);
}

TEST_F(QzRestoreProgram, ReportsBadInput)
{
    const std::string garbage = m_virus + "/QZ000005.QBF";
    ASSERT_TRUE(test::writeFile(garbage, "L&V(Lorimar&Vespen).QZ.Backup.File\x1A/nowhere"));
    struct Case
    {
        std::vector<std::string> arguments;
        int exitCode;
        // Code 2 stands for a wrong command line, such as a backup without a threat name; code 1
        // for a well-formed command that could not be carried out.
        const char* said;
    } const cases[] = {
        {{}, 2, "usage"},
        {{"list"}, 2, "usage"},
        {{"frobnicate", "x"}, 2, "usage"},
        {{"backup", "a", "b"}, 2, "usage"},
        {{"list", m_virus + "/none"}, 1, "no such folder"},
        {{"restore", garbage}, 1, "복원할 수 없습니다."},
        {{"restore", m_virus + "/QZ000009.QBF"}, 1, "no such backup"},
        {{"backup", m_sources + "/missing", m_virus, "T"}, 1, "the backup failed"},
        {{"backup", m_sources, m_virus + "/none", "T"}, 1, "no backup number"},
    };
    for (const Case& c : cases) {
        const RunResult run = runQzRestore(m_output, c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.said;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    }
    // A failed restore keeps its backup, and the failed backups leave no file under number 0.
    EXPECT_TRUE(fs::exists(garbage));
    EXPECT_FALSE(fs::exists(m_virus + "/QZ000000.QBF"));
}

TEST_F(QzRestoreProgram, AUserOfASystemInstallationKeepsBackupsPrivateAndListsThem)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a user beside root's program folder needs root to switch to";
    // The built program folder is root's: to the user it is a system installation.
    ASSERT_EQ(::chmod(m_program.root().c_str(), 0711), 0);
    // The user's process creates stdout.txt and stderr.txt here itself.
    ASSERT_EQ(::chmod(m_output.path().c_str(), 0777), 0);
    const std::string home = m_program.home();
    for (const auto& entry : fs::recursive_directory_iterator(home))
        ASSERT_EQ(::lchown(entry.path().c_str(), test::kThrowAwayUid, test::kThrowAwayGid), 0);
    // The iterator above yields what is inside the home folder but not the folder itself.
    ASSERT_EQ(::chown(home.c_str(), test::kThrowAwayUid, test::kThrowAwayGid), 0);
    const std::string document = home + "/doc.txt";
    ASSERT_TRUE(test::writeFile(document, "the user's file"));
    ASSERT_EQ(::chown(document.c_str(), test::kThrowAwayUid, test::kThrowAwayGid), 0);
    const std::string own = home + "/.local/share/brevanthorix/_RESTORE/Virus";

    const RunResult made = runQzRestoreAs(test::kThrowAwayUid, test::kThrowAwayGid, m_output,
                                          {"backup", document, own, "Trojan.T"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(made.out, own + "/QZ000000.QBF\n");
    for (const std::string& folder :
         {home + "/.local/share/brevanthorix", home + "/.config/brevanthorix", own}) {
        struct stat st
        {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        // The mask 07777 takes in the set-id and sticky bits, so exactly 0700 passes.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
        EXPECT_EQ(st.st_uid, test::kThrowAwayUid) << folder;
    }

    const RunResult listed =
        runQzRestoreAs(test::kThrowAwayUid, test::kThrowAwayGid, m_output, {"list-all", "Virus"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    // Skips the header row. Unlike list, list-all puts the full path in the first column.
    const std::size_t firstRow = listed.out.find('\n') + 1;
    // The 14 counts "/QZ000000.QBF" (13 characters) and the tab after it.
    EXPECT_EQ(listed.out.substr(firstRow, own.size() + 14), own + "/QZ000000.QBF\t");
    EXPECT_NE(listed.out.find("\tdoc.txt\tTrojan.T\t" + home + "\n"), std::string::npos)
        << listed.out;

    // With the document gone, the restore has to create it, and the new file must belong to the
    // user.
    ASSERT_EQ(::unlink(document.c_str()), 0);
    const RunResult restored = runQzRestoreAs(test::kThrowAwayUid, test::kThrowAwayGid, m_output,
                                              {"restore", own + "/QZ000000.QBF"});
    ASSERT_EQ(restored.exitCode, 0) << restored.err;
    EXPECT_EQ(test::readFile(document), "the user's file");
    struct stat st
    {};
    ASSERT_EQ(::stat(document.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, test::kThrowAwayUid);
    EXPECT_FALSE(fs::exists(own + "/QZ000000.QBF"));
}

} // namespace
} // namespace qz
