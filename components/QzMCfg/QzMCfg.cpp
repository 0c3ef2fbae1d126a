/*
 * Turns five on/off choices into control codes for the service and remembers each choice. A setter
 * records its value in g_settings under g_mutex and then sends the matching code, so a send that
 * fails still leaves the value for QzManualConfigSet() to repeat. That function works from a copy
 * of the table, and no setter checks whether QzManualConfigInit() ran first.
 */
#include "components/QzMCfg/QzMCfg.h"

#include <array>
#include <mutex>
#include <optional>

#include "components/QzSvcClient/service_control.h"
#include "platform/debug.h"
#include "platform/text.h"

namespace qz::mcfg {
namespace {

using namespace svcclient;

// One switch: the code for on, the code for off, and the value last given.
struct Setting
{
    DWORD onCode;
    DWORD offCode;
    // Empty until a setter runs, which lets QzManualConfigSet() tell a choice of off from no
    // choice at all.
    std::optional<bool> value;
};

// Also the row number in g_settings, so the rows there must keep this order; SettingCount stays
// last because it sizes the array.
enum Index { RealTimeBackup, ScanHowTo, Archive, Backup, Heuristic, SettingCount };

std::mutex g_mutex;
std::array<Setting, SettingCount> g_settings = {{
    {kControlRealTimeBackupOn, kControlRealTimeBackupOff, {}},
    {kControlScanAllFiles, kControlScanExecutables, {}},
    {kControlArchivesOn, kControlArchivesOff, {}},
    {kControlRequestBackupOn, kControlRequestBackupOff, {}},
    {kControlHeuristicOn, kControlHeuristicOff, {}},
}};

BOOL send(DWORD code)
{
    const DWORD error = sendControl(code);
    if (error == ERROR_SUCCESS)
        return 1;
    debug::output(std::string_view(
        text::format("QzMCfg: control %u not taken by the service (error %u)", code, error)));
    return 0;
}

BOOL set(Index index, int on)
{
    DWORD code = 0;
    {
        std::lock_guard lock(g_mutex);
        Setting& setting = g_settings[index];
        // Any non-zero value counts as on: set(Archive, 5) stores true and picks code 164,
        // set(Archive, 0) stores false and picks 165.
        setting.value = on != 0;
        code = on ? setting.onCode : setting.offCode;
    }
    // The lock is released by now, so a slow service does not hold up other threads that set
    // values.
    return send(code);
}

} // namespace
} // namespace qz::mcfg

using namespace qz::mcfg;

extern "C" {

qz::BOOL QzManualConfigInit()
{
    const qz::DWORD error = qz::svcclient::checkServiceManager();
    if (error == qz::ERROR_SUCCESS)
        return 1;
    qz::debug::output(std::string_view(
        qz::text::format("QzMCfg: the service manager cannot be used (error %u)", error)));
    return 0;
}

void QzManualConfigFree() {}

qz::BOOL QzManualConfigSet()
{
    std::array<Setting, SettingCount> settings;
    {
        std::lock_guard lock(g_mutex);
        settings = g_settings;
    }
    // A code that is not taken lowers the result but does not end the loop, so the later settings
    // are still sent.
    qz::BOOL all = 1;
    for (const Setting& setting : settings)
        if (setting.value && !send(*setting.value ? setting.onCode : setting.offCode))
            all = 0;
    return all;
}

qz::BOOL QzManualConfigSetRealTimeBackup(int on)
{
    return set(RealTimeBackup, on);
}

qz::BOOL QzManualConfigSetScanHowTo(int allFiles)
{
    return set(ScanHowTo, allFiles);
}

qz::BOOL QzManualConfigSetArchive(int on)
{
    return set(Archive, on);
}

qz::BOOL QzManualConfigSetBackup(int on)
{
    return set(Backup, on);
}

qz::BOOL QzManualConfigSetHeuristic(int on)
{
    return set(Heuristic, on);
}
}
