// "QzSvc -install-keenguard" as a user runs it: the real program in a temporary program folder,
// with this test's own service instance and folders. Its exit code is always 0, so what it did
// must be said on standard output (standard error for a failure), and a stopped service that is
// installed already is started.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/service_names.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/text.h"
#include "service/command_line.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"

// Handed to posix_spawn in run(), so the program inherits the variables that SetUp() sets in this
// process.
extern char** environ;

namespace qz {
namespace {

// What one run of the program left behind. exitCode stays -1 when the program could not be spawned
// or was ended by a signal, so a comparison with 0 fails in both cases.
struct ProgramRun
{
    int exitCode = -1;
    std::string out;
    std::string err;
};

class InstallVerb : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id keeps test programs that run side by side apart. Tests within one process
        // share the name, so TearDown() has to remove the service before the next SetUp().
        m_instance = "inst" + std::to_string(::getpid());
        ::setenv(svcnames::kInstanceVariable, m_instance.c_str(), 1);
        m_program = m_temp.file("program");
        namespace fs = std::filesystem;
        for (const char* sub : {"Vdb", "Plugins", "_LOG", "_RESTORE/Virus", "Registry"})
            fs::create_directories(m_program + "/" + sub);
        const char* built = std::getenv("QZ_TEST_PROGRAM_DIR");
        // A fatal failure here skips the test body, but TearDown() still runs and must cope with a
        // half-made folder.
        ASSERT_TRUE(built && *built);
        // Copies are run instead of the built files. That puts their image paths under m_program,
        // which runningFromProgram() looks for, and lets a test delete one without harming the
        // build.
        for (const char* file :
             {"QzSvc", "QzProtect", "QzThreatScan.so", "FLTLIB.so", "libqzplatform.so"})
            fs::copy_file(std::string(built) + "/" + file, m_program + "/" + file);
        ASSERT_TRUE(paths::makeFolders(m_temp.file("run"), 0700));
        ASSERT_TRUE(paths::makeFolders(m_temp.file("records"), 0700));
        // The program run below finds the same folders through the environment.
        ::setenv(service::kRecordsFolderVariable, m_temp.file("records").c_str(), 1);
        ::setenv(service::kRuntimeFolderVariable, m_temp.file("run").c_str(), 1);
        ::setenv("QZ_DEBUG_OUTPUT", m_temp.file("debug.log").c_str(), 1);
    }

    void TearDown() override
    {
        (void)svc::removeService();
        // Removal may return before the processes have ended, so they get up to ten seconds. The
        // list is read again below and is empty if this wait succeeded; otherwise the leftovers
        // are killed so they cannot disturb later tests.
        EXPECT_TRUE(test::eventually([&] { return runningFromProgram().empty(); }, 10000));
        for (pid_t pid : runningFromProgram())
            ::kill(pid, SIGKILL);
        // Unset last, because the removal above still has to work on this test's own instance and
        // folders.
        for (const char* name : {svcnames::kInstanceVariable, service::kRecordsFolderVariable,
                                 service::kRuntimeFolderVariable, "QZ_DEBUG_OUTPUT"})
            ::unsetenv(name);
    }

    std::vector<pid_t> runningFromProgram()
    {
        std::vector<pid_t> pids;
        // The slash belongs to the prefix: with the folder /tmp/x/program, /tmp/x/program/QzSvc
        // matches and /tmp/x/program2/QzSvc does not.
        for (const process::ProcessEntry& entry : process::enumerate())
            if (entry.imagePath.rfind(m_program + "/", 0) == 0)
                pids.push_back(entry.pid);
        return pids;
    }

    // Runs the program with one argument and waits for it to end. Output goes to files, not pipes,
    // so a long text cannot fill a pipe and block the program while waitpid() waits for it.
    ProgramRun run(const std::string& argument)
    {
        const std::string program = m_program + "/QzSvc";
        const std::string outPath = m_temp.file("stdout"), errPath = m_temp.file("stderr");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The same two files serve each run of a test. Without O_TRUNC a short message would be
        // followed by the tail of a longer one from the run before.
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // argv wants writable characters, so the arguments are local strings that outlive the
        // spawn call.
        std::string arg0 = program, arg1 = argument;
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        ProgramRun result;
        pid_t pid = 0;
        // posix_spawn returns an error number instead of setting -1, so 0 is success. After a
        // failure there is no child to wait for.
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0) {
            int status = 0;
            if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
                result.exitCode = WEXITSTATUS(status);
        }
        posix_spawn_file_actions_destroy(&actions);
        result.out = test::readFile(outPath);
        result.err = test::readFile(errPath);
        return result;
    }

    // Asks the service manager afresh at each call. Gives 0, which is none of the SERVICE_ states,
    // when the manager, the service or the query fails, for example before the first install.
    DWORD state()
    {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = manager ? OpenServiceW(manager, svcnames::serviceName().c_str(),
                                                   SERVICE_QUERY_STATUS | SERVICE_STOP)
                                    : nullptr;
        SERVICE_STATUS status{};
        const DWORD current =
            service && QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
        if (service)
            CloseServiceHandle(service);
        if (manager)
            CloseServiceHandle(manager);
        return current;
    }

    bool stop()
    {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = OpenServiceW(manager, svcnames::serviceName().c_str(), SERVICE_STOP);
        SERVICE_STATUS status{};
        const bool sent = service && ControlService(service, SERVICE_CONTROL_STOP, &status);
        if (service)
            CloseServiceHandle(service);
        if (manager)
            CloseServiceHandle(manager);
        // An accepted control means only that the stop was requested, so the state is polled for
        // up to 30 seconds. If the control was refused there is nothing to wait for.
        return sent && test::eventually([&] { return state() == SERVICE_STOPPED; }, 30000);
    }

    test::TempFolder m_temp;
    std::string m_instance, m_program;
};

TEST_F(InstallVerb, SaysWhatItDidAndStartsAStoppedService)
{
    // The state a step starts from. The loop brings about Stopped itself; None and Running
    // describe what SetUp() or the row before has left, so the order of the rows matters.
    enum Before { None, Running, Stopped };
    struct Step
    {
        Before before;
        const char* argument;
        const char* says; // on standard output
        DWORD after;
    };
    const Step steps[] = {
        {None, "-install-keenguard", "was installed and started", SERVICE_RUNNING},
        {Running, "/INSTALL-KEENGUARD", "is already installed and running", SERVICE_RUNNING},
        {Stopped, "-installnostart", "is already installed (not running)", SERVICE_STOPPED},
        {Stopped, "-install-keenguard", "was already installed; it has been started",
         SERVICE_RUNNING},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.argument);
        // Row three finds the service running and stops it. Row four finds it still stopped, since
        // -installnostart left it so, and goes straight to the run.
        if (step.before == Stopped && state() != SERVICE_STOPPED) {
            ASSERT_TRUE(stop());
        }
        const ProgramRun r = run(step.argument);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_NE(r.out.find(step.says), std::string::npos) << "out: " << r.out << "err: " << r.err;
        EXPECT_NE(r.out.find("Brevanthorix Services"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(test::eventually([&] { return state() == step.after; }, 30000))
            << "state " << state() << "\n"
            << test::readFile(m_temp.file("debug.log"));
    }
}

TEST_F(InstallVerb, AFailedStartIsSaidOnStandardError)
{
    // Installed for a program that is not there: the record is made, the start fails.
    std::filesystem::remove(m_program + "/QzSvc");
    // Called in this process, because the program that would take the verb has just been deleted.
    const svc::InstallReport report = svc::installService(W(m_program + "/QzSvc"), true);
    EXPECT_EQ(report.outcome, svc::InstallOutcome::Failed);
    EXPECT_NE(report.message.find("was installed but could not be started: the service program "
                                  "is missing"),
              std::string::npos)
        << report.message;
    // The first call left the service record in place, so the wording changes from "was installed"
    // to "is installed" while the outcome stays Failed.
    const svc::InstallReport again = svc::installService(W(m_program + "/QzSvc"), true);
    EXPECT_EQ(again.outcome, svc::InstallOutcome::Failed);
    EXPECT_NE(again.message.find("is installed but could not be started"), std::string::npos)
        << again.message;
}

} // namespace
} // namespace qz
