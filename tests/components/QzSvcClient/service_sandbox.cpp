/*
 * Runs a real install, start and stop of a service inside temporary folders, with this test
 * program playing each part. The sandbox points the service manager at its own folders through
 * environment variables, which child processes inherit. A small script starts the program again as
 * the installer, which records a service whose image is the same program in its service role. That
 * process offers sessions without a database until it is told to stop. Installer and service
 * append to one log file, from which a test reads what happened across the processes.
 */
#include "tests/components/QzSvcClient/service_sandbox.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/service_names.h"
#include "platform/paths.h"
#include "platform/service.h"
#include "platform/text.h"
#include "tests/components/QzSvcClient/fake_service.h"
#include "tests/support/child_process.h"

namespace qz::test {
namespace {

// Carries the log's path to the child processes; while it is unset, appendLog does nothing.
const char* kLogVariable = "QZ_TEST_SERVICE_LOG";

// Several processes append to the same file, so each line goes out with its newline in a single
// write on an O_APPEND descriptor and lands whole at the end.
void appendLog(const std::string& line)
{
    const char* path = std::getenv(kLogVariable);
    if (!path)
        return;
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

namespace testService {

std::u16string g_name;
SERVICE_STATUS_HANDLE g_status = nullptr;
std::mutex g_mutex;
std::condition_variable g_changed;
// Guarded by g_mutex: set by the control handler, awaited by serviceMain.
bool g_stop = false;

void report(DWORD state)
{
    const SERVICE_STATUS status{
        SERVICE_WIN32_OWN_PROCESS, state, SERVICE_ACCEPT_STOP, 0, 0, 0, 3000};
    SetServiceStatus(g_status, &status);
}

// Controls from 128 up are the user-defined ones and are logged as decimal text, so 130 gives the
// line "130". A stop is only reported as pending here; serviceMain wakes and reports the final
// state.
DWORD handler(DWORD control, DWORD, void*, void*)
{
    if (control >= 128)
        appendLog(std::to_string(control));
    if (control == SERVICE_CONTROL_STOP) {
        report(SERVICE_STOP_PENDING);
        std::lock_guard lock(g_mutex);
        g_stop = true;
        g_changed.notify_all();
    }
    return 0;
}

void serviceMain(DWORD, char16_t**)
{
    g_status = RegisterServiceCtrlHandlerExW(g_name.c_str(), handler, nullptr);
    if (!g_status)
        return;
    // Logged before RUNNING is reported, so whoever sees that state also finds this line.
    appendLog("start");
    // Sessions as a service that never loads its signatures gives them.
    FakeService sessions(
        [](svcnames::Channel, std::u16string) { return std::vector<std::u16string>{}; },
        FakeService::Options{.loadDatabase = false, .serve = true, .dispatch = false});
    // Reported only once the sessions object exists, so a client that waits for RUNNING can be
    // admitted.
    report(SERVICE_RUNNING);
    std::unique_lock lock(g_mutex);
    // The predicate also covers a stop that came before this wait began.
    g_changed.wait(lock, [] { return g_stop; });
    report(SERVICE_STOPPED);
}

} // namespace testService

} // namespace

// The service a stand-in install makes.
QZ_TEST_CHILD(sandboxService)
{
    const char* name = std::getenv(service::kNameVariable);
    // Kept in a global because the service table points into it and serviceMain registers its
    // handler under it.
    testService::g_name = text::fromUtf8(name ? name : "");
    const SERVICE_TABLE_ENTRYW table[] = {{testService::g_name.c_str(), testService::serviceMain},
                                          {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 3;
}

// The stand-in service program: its install verb makes and starts the record.
QZ_TEST_CHILD(sandboxInstaller)
{
    // Logged before the verb is checked, so unknown verbs leave a trace too. The exit code is 0 on
    // every path; success shows only in the service's state and the log.
    appendLog("install " + (arguments.empty() ? std::string() : arguments[0]));
    if (arguments.empty() || arguments[0] != "-install-keenguard")
        return 0;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager)
        return 0;
    const std::u16string name = svcnames::serviceName();
    // The quotes keep a program path with spaces in one piece.
    const std::u16string image = W("\"" + paths::programPath() + "\" --qz-child=sandboxService");
    SC_HANDLE service =
        CreateServiceW(manager, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                       image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service) {
        // Automatic start alone does not start a new service now.
        StartServiceW(service, 0, nullptr);
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return 0;
}

ServiceSandbox::ServiceSandbox()
{
    // Comes before the variables are read, so the values saved for the destructor are those in
    // force after this call.
    useUniqueServiceInstance();
    m_previousRecords = std::getenv(service::kRecordsFolderVariable);
    m_previousRuntime = std::getenv(service::kRuntimeFolderVariable);
    const std::string records = m_folders.file("records");
    const std::string runtime = m_folders.file("run");
    paths::makeFolders(runtime, 0700);
    ::setenv(service::kRecordsFolderVariable, records.c_str(), 1);
    ::setenv(service::kRuntimeFolderVariable, runtime.c_str(), 1);
    ::setenv(kLogVariable, m_folders.file("service.log").c_str(), 1);
}

ServiceSandbox::~ServiceSandbox()
{
    // Whatever a test left running ends here.
    if (SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {
        // The service is looked up while the variables still point at the sandbox; restoring them
        // first would search other records.
        const std::u16string name = svcnames::serviceName();
        if (SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS)) {
            SERVICE_STATUS status{};
            ControlService(service, SERVICE_CONTROL_STOP, &status);
            // Waits at most 200 x 20 ms = 4 s, then deletes the record in any case.
            for (int i = 0; i < 200 && QueryServiceStatus(service, &status) &&
                            status.dwCurrentState != SERVICE_STOPPED;
                 ++i)
                ::usleep(20000);
            DeleteService(service);
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager);
    }
    ::setenv(service::kRecordsFolderVariable, m_previousRecords.c_str(), 1);
    ::setenv(service::kRuntimeFolderVariable, m_previousRuntime.c_str(), 1);
    ::unsetenv(kLogVariable);
}

void ServiceSandbox::provideServiceProgram()
{
    const std::string script = m_program.file("QzSvc");
    // exec replaces the shell, and "$@" passes the arguments on unchanged, so the installer sees
    // the verb as its first argument.
    writeFile(script, "#!/bin/sh\nexec \"" + paths::programPath() +
                          "\" --qz-child=sandboxInstaller \"$@\"\n");
    ::chmod(script.c_str(), 0755);
}

std::vector<std::string> ServiceSandbox::log() const
{
    std::vector<std::string> lines;
    std::istringstream in(readFile(m_folders.file("service.log")));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

DWORD ServiceSandbox::serviceState() const
{
    // Stays 0 when the service does not exist or cannot be queried; no service state has that
    // value, as SERVICE_STOPPED is 1.
    DWORD state = 0;
    if (SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)) {
        const std::u16string name = svcnames::serviceName();
        if (SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS)) {
            SERVICE_STATUS status{};
            if (QueryServiceStatus(service, &status))
                state = status.dwCurrentState;
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager);
    }
    return state;
}

} // namespace qz::test
