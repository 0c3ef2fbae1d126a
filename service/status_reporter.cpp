/*
 * Builds every status record in one place, report(), and hands it to the sender; the public calls
 * differ in state, accepted controls, wait hint and use of the checkpoint. One mutex guards the
 * record, the last state and the counter.
 */
#include "service/status_reporter.h"

namespace qz::svc {

void StatusReporter::setSender(Sender send)
{
    std::lock_guard lock(m_mutex);
    m_send = std::move(send);
}

bool StatusReporter::reportStartPending()
{
    return report(SERVICE_START_PENDING, SERVICE_ACCEPT_STOP, 3000, true);
}

bool StatusReporter::reportRunning()
{
    return report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 20000, false);
}

bool StatusReporter::reportStopPending()
{
    return report(SERVICE_STOP_PENDING, 0, 3000, true);
}

bool StatusReporter::reportStopped()
{
    return report(SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 1000, false);
}

bool StatusReporter::reReport()
{
    // lastState() takes and frees the mutex itself, before report() locks it again; the mutex is
    // not recursive.
    const DWORD state = lastState();
    const bool settled = state == SERVICE_RUNNING || state == SERVICE_STOPPED;
    return report(state, SERVICE_ACCEPT_STOP, 3000, !settled);
}

DWORD StatusReporter::lastState() const
{
    std::lock_guard lock(m_mutex);
    return m_lastState;
}

void StatusReporter::setNoRealTimeProtection(bool missing)
{
    std::lock_guard lock(m_mutex);
    m_noRealTime = missing;
}

SERVICE_STATUS StatusReporter::lastStatus() const
{
    std::lock_guard lock(m_mutex);
    return m_status;
}

bool StatusReporter::report(DWORD state, DWORD accepted, DWORD waitHint, bool takeCheckpoint)
{
    std::lock_guard lock(m_mutex);
    m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    m_status.dwCurrentState = state;
    m_status.dwControlsAccepted = accepted;
    m_status.dwWin32ExitCode = 0;
    m_status.dwServiceSpecificExitCode = m_noRealTime ? kStatusNoRealTimeProtection : 0;
    // Pending reports count 1, 2, 3 and so on; settled ones send 0 and leave the counter where it
    // was.
    m_status.dwCheckPoint = takeCheckpoint ? m_checkpoint++ : 0;
    m_status.dwWaitHint = waitHint;
    m_lastState = state;
    // The sender runs under the lock, which keeps records in order, so it must not call back into
    // this object. The state is kept even when sending fails.
    return m_send ? m_send(m_status) : false;
}

} // namespace qz::svc
