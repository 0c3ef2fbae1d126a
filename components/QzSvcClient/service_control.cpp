/*
 * Checks, starts, installs, stops and removes the product's service through the Windows service
 * control manager. Each operation opens its own short-lived handles with just the rights that step
 * needs, so a caller with few rights can still do the simpler ones. Results are Win32 error codes,
 * with ERROR_SUCCESS also given when the wanted state already holds. Starting and stopping go
 * through the same polling wait, and a missing service is installed by running the service program
 * before the start is tried again.
 */
#include "components/QzSvcClient/service_control.h"

#include <chrono>
#include <thread>

#include "common/service_names.h"
#include "platform/debug.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/text.h"

namespace qz::svcclient {
namespace {

// The wait sleeps whole intervals, so it can run past its deadline by about this much.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
// The service program installs and starts the service; it waits for the start itself.
constexpr DWORD kInstallProgramWaitMs = 60000;

// A manager and a service handle, closed together.
class ServiceHandles
{
public:
    // Callers test service() and then read error(). If the manager cannot be opened, the service
    // is not tried and the error is the manager's; each code is read straight after the failing
    // call, before another call can replace it.
    ServiceHandles(DWORD managerAccess, DWORD serviceAccess)
    {
        m_manager = OpenSCManagerW(nullptr, nullptr, managerAccess);
        if (!m_manager) {
            m_error = GetLastError();
            return;
        }
        const std::u16string name = svcnames::serviceName();
        m_service = OpenServiceW(m_manager, name.c_str(), serviceAccess);
        if (!m_service)
            m_error = GetLastError();
    }
    ~ServiceHandles()
    {
        if (m_service)
            CloseServiceHandle(m_service);
        if (m_manager)
            CloseServiceHandle(m_manager);
    }
    ServiceHandles(const ServiceHandles&) = delete;
    ServiceHandles& operator=(const ServiceHandles&) = delete;

    SC_HANDLE service() const { return m_service; }
    DWORD error() const { return m_error; }

private:
    SC_HANDLE m_manager = nullptr;
    SC_HANDLE m_service = nullptr;
    DWORD m_error = ERROR_SUCCESS;
};

// Keeps a failure from being returned as ERROR_SUCCESS when the system left no error code.
DWORD errorOr(DWORD error, DWORD fallback)
{
    return error != ERROR_SUCCESS ? error : fallback;
}

// Polls the state until it is wanted; the last state seen in `state`.
bool waitForState(SC_HANDLE service, DWORD wanted, DWORD waitMs, DWORD& state)
{
    // A steady clock keeps the wait independent of changes to the system time. The state is read
    // before the deadline is tested, so a wait of 0 still makes one query; a wait of 120 ms
    // queries at about 0, 50, 100 and 150 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        SERVICE_STATUS status{};
        if (!QueryServiceStatus(service, &status))
            return false;
        state = status.dwCurrentState;
        if (state == wanted)
            return true;
        // A service that has stopped on its own does not come back by waiting.
        if (wanted == SERVICE_RUNNING && state == SERVICE_STOPPED)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

DWORD startAndWait(SC_HANDLE service, DWORD waitMs)
{
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status))
        return errorOr(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    // Only a stopped service is started; one already starting is just waited for.
    // ERROR_SERVICE_ALREADY_RUNNING means someone else started it since the query, which serves as
    // well.
    if (status.dwCurrentState == SERVICE_STOPPED && !StartServiceW(service, 0, nullptr) &&
        GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
        return errorOr(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    DWORD state = 0;
    return waitForState(service, SERVICE_RUNNING, waitMs, state) ? ERROR_SUCCESS
                                                                 : ERROR_SERVICE_NOT_ACTIVE;
}

// Success means only that the program ended in time. Its exit code is not looked at, so the caller
// has to open the service again to learn whether it now exists.
DWORD runInstaller()
{
    const std::string program = serviceProgramPath();
    auto installer = process::start(program, {"-install-keenguard"});
    if (!installer) {
        debug::output(std::string_view("service install: cannot run " + program));
        return ERROR_FILE_NOT_FOUND;
    }
    // A program that overruns its time is ended, so that it does not go on installing after the
    // timeout has been reported.
    if (!installer->wait(kInstallProgramWaitMs)) {
        debug::output(std::string_view("service install: " + program + " did not finish"));
        (void)installer->terminate();
        return static_cast<DWORD>(ERROR_TIMEOUT);
    }
    return ERROR_SUCCESS;
}

} // namespace

std::string serviceProgramPath()
{
    return paths::join(paths::programFolder(), "QzSvc");
}

// Tells whether this user can reach the service manager at all; it says nothing about the service
// itself.
DWORD checkServiceManager()
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager)
        return errorOr(GetLastError(), ERROR_ACCESS_DENIED);
    CloseServiceHandle(manager);
    return ERROR_SUCCESS;
}

DWORD sendControl(DWORD code)
{
    // The handle asks for the rights to stop and to send user-defined codes (128 to 255) together,
    // so a caller lacking either is refused whatever the code. Other controls, such as pause, need
    // rights not requested here.
    ServiceHandles handles(SC_MANAGER_CONNECT,
                           SERVICE_QUERY_STATUS | SERVICE_USER_DEFINED_CONTROL | SERVICE_STOP);
    if (!handles.service())
        return errorOr(handles.error(), ERROR_SERVICE_DOES_NOT_EXIST);
    SERVICE_STATUS status{};
    // Success means the service took the control, not that it has reached a new state;
    // stopService() is the one that waits.
    if (!ControlService(handles.service(), code, &status))
        return errorOr(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    return ERROR_SUCCESS;
}

// Works in three steps, each tried only if the one before did not settle it: ask whether the
// service runs, start an existing one, install a missing one and start that. The installer has its
// own limit, so the whole call can last up to about a minute longer than waitMs.
DWORD ensureServiceRunning(DWORD waitMs)
{
    {
        // A running service needs nothing more: a member of the product group may ask the system
        // service's status but not start it, and must not be sent to install one of its own.
        ServiceHandles query(SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS);
        SERVICE_STATUS status{};
        if (query.service() && QueryServiceStatus(query.service(), &status) &&
            status.dwCurrentState == SERVICE_RUNNING)
            return ERROR_SUCCESS;
    }
    constexpr DWORD kAccess = SERVICE_QUERY_STATUS | SERVICE_START;
    {
        ServiceHandles handles(SC_MANAGER_CONNECT, kAccess);
        if (handles.service())
            return startAndWait(handles.service(), waitMs);
        // Only a service known to be missing leads to the installer. A refused access or an
        // unreachable manager is returned as it is, since installing would not cure it.
        if (handles.error() != ERROR_SERVICE_DOES_NOT_EXIST)
            return handles.error();
    }
    if (const DWORD error = runInstaller(); error != ERROR_SUCCESS)
        return error;
    // Opened afresh, because the earlier attempt got no service handle. If the program ended
    // without installing anything, this open reports it.
    ServiceHandles handles(SC_MANAGER_CONNECT, kAccess);
    if (!handles.service())
        return errorOr(handles.error(), ERROR_SERVICE_DOES_NOT_EXIST);
    return startAndWait(handles.service(), waitMs);
}

// A service that is not installed is an error here, unlike in removeService(), which counts it as
// done.
DWORD stopService(DWORD waitMs)
{
    ServiceHandles handles(SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS | SERVICE_STOP);
    if (!handles.service())
        return errorOr(handles.error(), ERROR_SERVICE_DOES_NOT_EXIST);
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(handles.service(), &status))
        return errorOr(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    if (status.dwCurrentState == SERVICE_STOPPED)
        return ERROR_SUCCESS;
    // The service may stop by itself between the query and this call; ERROR_SERVICE_NOT_ACTIVE
    // then means the goal is reached, and the wait below confirms it.
    if (!ControlService(handles.service(), SERVICE_CONTROL_STOP, &status) &&
        GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
        return errorOr(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    DWORD state = 0;
    return waitForState(handles.service(), SERVICE_STOPPED, waitMs, state)
               ? ERROR_SUCCESS
               : static_cast<DWORD>(ERROR_TIMEOUT);
}

DWORD removeService(DWORD waitMs)
{
    {
        // Looks for the service first, because stopService() would report a missing one as an
        // error, while for a removal nothing is left to do. The block closes these handles before
        // the stop.
        ServiceHandles handles(SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS);
        if (!handles.service())
            return handles.error() == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SUCCESS
                                                                   : handles.error();
    }
    // Windows only marks a running service for deletion and keeps its entry until it has stopped,
    // so the stop comes first and its failure ends the removal.
    if (const DWORD error = stopService(waitMs); error != ERROR_SUCCESS)
        return error;
    ServiceHandles handles(SC_MANAGER_CONNECT, DELETE);
    if (!handles.service())
        return handles.error() == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SUCCESS : handles.error();
    // A service already marked for deletion counts as removed: Windows drops the entry once it is
    // stopped and the last handle to it is closed, which may be one held by another program.
    if (!DeleteService(handles.service()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
        return errorOr(GetLastError(), ERROR_ACCESS_DENIED);
    return ERROR_SUCCESS;
}

} // namespace qz::svcclient
