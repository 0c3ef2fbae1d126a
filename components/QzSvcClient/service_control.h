#pragma once
// The configuration libraries' side of the service: control codes through the service manager,
// and installing, starting, restarting and removing the service.
//
// The service's record is made by the service program itself ("<program folder>/QzSvc
// -install-keenguard"), so its identity is defined in one place. As root that is the system
// service with real-time protection; as a normal user a service of that user, which has none.
// A normal user who can reach an installed system service (the product group) uses it: the
// service manager shows the system's records to everyone.
//
// Every call returns ERROR_SUCCESS or the reason: ERROR_SERVICE_DOES_NOT_EXIST (not installed,
// or the install made no record), ERROR_SERVICE_NOT_ACTIVE (not running), ERROR_ACCESS_DENIED
// (the caller may not control it), ERROR_FILE_NOT_FOUND (no service program), the manager's own
// codes otherwise.

#include <string>

#include "platform/types.h"

namespace qz::svcclient {

// The service's own control codes.
inline constexpr DWORD kControlRealTimeOn = 128;
inline constexpr DWORD kControlRealTimeOff = 129;
inline constexpr DWORD kControlDatabaseLoad = 130;
inline constexpr DWORD kControlProcessProtectionOn = 132;
inline constexpr DWORD kControlProcessProtectionOff = 133;
inline constexpr DWORD kControlFileProtectionOn = 134;
inline constexpr DWORD kControlFileProtectionOff = 135;
inline constexpr DWORD kControlRealTimeBackupOn = 160;
inline constexpr DWORD kControlRealTimeBackupOff = 161;
inline constexpr DWORD kControlScanAllFiles = 162;    // the service takes no action on it
inline constexpr DWORD kControlScanExecutables = 163; // the service takes no action on it
inline constexpr DWORD kControlArchivesOn = 164;
inline constexpr DWORD kControlArchivesOff = 165;
inline constexpr DWORD kControlRequestBackupOn = 166;
inline constexpr DWORD kControlRequestBackupOff = 167;
inline constexpr DWORD kControlHeuristicOn = 168;
inline constexpr DWORD kControlHeuristicOff = 169;

// How long the calls below wait for the service to reach a state.
inline constexpr DWORD kServiceStateWaitMs = 30000;

// The service program of the program folder.
std::string serviceProgramPath();

// Whether the service manager can be opened at all.
[[nodiscard]] DWORD checkServiceManager();
// Sends one control code to the running service.
[[nodiscard]] DWORD sendControl(DWORD code);
// Installs the service when there is none (running the service program with
// "-install-keenguard"), starts it when it is stopped, and waits until it runs.
[[nodiscard]] DWORD ensureServiceRunning(DWORD waitMs = kServiceStateWaitMs);
// Stops the service (when it runs) and waits until it has stopped.
[[nodiscard]] DWORD stopService(DWORD waitMs = kServiceStateWaitMs);
// Stops the service and deletes its record; ERROR_SUCCESS also when there was none.
[[nodiscard]] DWORD removeService(DWORD waitMs = kServiceStateWaitMs);

} // namespace qz::svcclient
