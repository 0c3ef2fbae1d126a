/*
 * Turns the exported calls into service operations and control codes, and their error codes into
 * the 1 or 0 the caller gets. Calls that send codes go through controls(), and succeeded() logs
 * the reason of a failure. The only state kept is g_realTimeWanted, written by the install and the
 * real-time switches and read by the database reload, which has to restore that choice after
 * restarting the service.
 */
#include "components/QzRTCfg/QzRTCfg.h"

#include <atomic>
#include <initializer_list>
#include <string>

#include "components/QzSvcClient/service_control.h"
#include "platform/debug.h"
#include "platform/text.h"

namespace qz::rtcfg {
namespace {

using namespace svcclient;

// Whether real-time scanning should be on after a reload: what this library last asked for.
std::atomic<bool> g_realTimeWanted{true};

BOOL succeeded(const char* what, DWORD error)
{
    if (error == ERROR_SUCCESS)
        return 1;
    debug::output(std::string_view(text::format("QzRTCfg: %s failed (error %u)", what, error)));
    return 0;
}

BOOL controls(const char* what, std::initializer_list<DWORD> codes)
{
    // Codes go out in the order given and the first failure ends the list: if the database load is
    // refused, real-time scanning is not asked for.
    for (const DWORD code : codes)
        if (!succeeded(what, sendControl(code)))
            return 0;
    return 1;
}

} // namespace
} // namespace qz::rtcfg

using namespace qz::rtcfg;
using namespace qz::svcclient;

extern "C" {

qz::BOOL QzRealTimeConfigInit()
{
    return succeeded("opening the service manager", checkServiceManager());
}

void QzRealTimeConfigFree() {}

qz::BOOL QzRealTimeConfigServiceInstall()
{
    if (!succeeded("installing the service", ensureServiceRunning()))
        return 0;
    // Recorded before the codes are sent, so the wish outlives a failed send and a later reload
    // asks for real-time scanning again.
    g_realTimeWanted = true;
    return controls("loading the database", {kControlDatabaseLoad, kControlRealTimeOn});
}

qz::BOOL QzRealTimeConfigServiceRemove()
{
    return succeeded("removing the service", removeService());
}

qz::BOOL QzRealTimeConfigServiceDBLoad()
{
    return controls("loading the database", {kControlDatabaseLoad});
}

qz::BOOL QzRealTimeConfigServiceDBReload()
{
    // The order matters: when the stop fails, no start is tried, and without both no load code is
    // sent.
    if (!succeeded("stopping the service", stopService()) ||
        !succeeded("starting the service", ensureServiceRunning()))
        return 0;
    if (g_realTimeWanted)
        return controls("reloading the database", {kControlDatabaseLoad, kControlRealTimeOn});
    return controls("reloading the database", {kControlDatabaseLoad});
}

qz::BOOL QzRealTimeConfigServiceRealtimeOn()
{
    g_realTimeWanted = true;
    return controls("switching real-time scanning on", {kControlRealTimeOn});
}

qz::BOOL QzRealTimeConfigServiceRealtimeOff()
{
    // From here on a reload sends the load code alone, even if the control below fails.
    g_realTimeWanted = false;
    return controls("switching real-time scanning off", {kControlRealTimeOff});
}

qz::BOOL QzRealTimeConfigServiceProtectPsOn()
{
    return controls("switching process protection on", {kControlProcessProtectionOn});
}

qz::BOOL QzRealTimeConfigServiceProtectPsOff()
{
    return controls("switching process protection off", {kControlProcessProtectionOff});
}

qz::BOOL QzRealTimeConfigServiceProtectFsOn()
{
    return controls("switching file protection on", {kControlFileProtectionOn});
}

qz::BOOL QzRealTimeConfigServiceProtectFsOff()
{
    return controls("switching file protection off", {kControlFileProtectionOff});
}
}
