/*
 * Restores the start values one word at a time: both backup switches to 1, the rest to 0.
 */
#include "service/service_flags.h"

namespace qz::svc {

void ServiceFlags::reset()
{
    RealTimeScanning = 0;
    DatabaseLoadRequested = 0;
    ProcessProtectionOn = 0;
    VistaOrLater = 0;
    RealTimeBackup = 1;
    RequestBackup = 1;
    ReportHeuristic = 0;
}

} // namespace qz::svc
