#pragma once
// QzRTCfg.so, the real-time configuration library: installs the protection service and switches
// its protections through the service's control codes. Entry points as the main window binds
// them, in its lookup order. Every call but Free returns 1 on success and 0 when the service
// cannot be installed or reached (the reason goes to the debug output).
//
// QzRealTimeConfigServiceInstall makes sure the service exists and runs, then has it load its
// database (control 130) and switches real-time scanning on (128), so the main window may show
// real-time protection checked right after it. The service is installed by its own
// program ("<program folder>/QzSvc -install-keenguard"): as root the system service with
// real-time protection, as a normal user a service of that user, which has none (the service
// says so in its own output). A system service that the user may reach is used as it is.
// The control codes go through the service manager, which lets root, the service's own user and
// members of the product group send them.
//
// QzRealTimeConfigServiceDBReload stops the service, starts it again, has it load its database
// and switches real-time scanning back on unless this library last switched it off: the service
// loads its database once per run, so a new database needs a new run.
// QzRealTimeConfigServiceRemove stops the service and deletes its record.

#include "platform/types.h"

extern "C" {

// Prepares the library; 0 when the service manager cannot be used at all.
qz::BOOL QzRealTimeConfigInit();
void QzRealTimeConfigFree();
qz::BOOL QzRealTimeConfigServiceInstall();
qz::BOOL QzRealTimeConfigServiceRemove();
qz::BOOL QzRealTimeConfigServiceDBLoad();
qz::BOOL QzRealTimeConfigServiceDBReload();
qz::BOOL QzRealTimeConfigServiceRealtimeOn();
qz::BOOL QzRealTimeConfigServiceRealtimeOff();
qz::BOOL QzRealTimeConfigServiceProtectPsOn();
qz::BOOL QzRealTimeConfigServiceProtectPsOff();
qz::BOOL QzRealTimeConfigServiceProtectFsOn();
qz::BOOL QzRealTimeConfigServiceProtectFsOff();
}
