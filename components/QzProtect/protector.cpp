/*
 * Polls the service manager about one service and starts that service when it is found stopped.
 * runProtector() installs the signal handlers first, then repeats protectOnce() about once a
 * second until a signal sets g_quit. Each round opens and closes its own handles, so only the last
 * result is carried over, to log a missing service once rather than every second.
 */
#include "components/QzProtect/protector.h"

#include <csignal>
#include <thread>

#include "common/service_names.h"
#include "platform/debug.h"
#include "platform/service.h"
#include "platform/text.h"

namespace qz::protect {
namespace {

volatile std::sig_atomic_t g_quit = 0;

void onSignal(int)
{
    g_quit = 1;
}

void log(const std::string& message)
{
    debug::output("QzProtect : " + message);
}

} // namespace

Round protectOnce(const std::u16string& serviceName)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager)
        return Round::NoService;
    SC_HANDLE service =
        OpenServiceW(manager, serviceName.c_str(), SERVICE_QUERY_STATUS | SERVICE_START);
    if (!service) {
        CloseServiceHandle(manager);
        return Round::NoService;
    }
    Round round = Round::Running;
    SERVICE_STATUS status{};
    // A failed query leaves the round at Running: a service whose state is unknown is not started.
    if (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED) {
        // Something else may start the service between the query and this call; "already running"
        // therefore counts as a successful restart.
        const bool started =
            StartServiceW(service, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING;
        round = started ? Round::Restarted : Round::StartFailed;
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return round;
}

int runProtector()
{
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    const std::u16string name = svcnames::serviceName();
    log("watching \"" + text::toUtf8(name) + "\"");
    Round last = Round::Running;
    while (!g_quit) {
        const Round round = protectOnce(name);
        if (round == Round::Restarted)
            log("the service had stopped: started it again");
        else if (round == Round::StartFailed)
            log("the service had stopped and could not be started (error " +
                std::to_string(GetLastError()) + ")");
        else if (round == Round::NoService && last != Round::NoService)
            log("the service is not installed");
        last = round;
        // Ten naps of 100 ms make up the second between rounds, so a signal ends the loop without
        // waiting for the full second.
        for (int tick = 0; tick < 10 && !g_quit; ++tick)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

} // namespace qz::protect
