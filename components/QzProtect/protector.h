#pragma once
// QzProtect: the protector, a small watchdog of the protection service. Once a second it asks
// the service manager for the service's status and starts the service again when it has
// stopped. It never starts a second instance: a start is asked for only when the manager reports
// the service stopped, and the manager refuses to start a running one.

#include <string>

#include "platform/types.h"

namespace qz::protect {

// What one round did.
enum class Round {
    Running,   // the service runs (or is starting or stopping): nothing to do
    Restarted, // it was stopped and has been started
    StartFailed,
    NoService, // no such service record, or no manager
};

// One round for the service of that name.
Round protectOnce(const std::u16string& serviceName);
// Rounds every second until the process is ended; logs changes through the debug output.
int runProtector();

} // namespace qz::protect
