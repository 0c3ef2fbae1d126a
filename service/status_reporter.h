#pragma once
// The service's status reports: one process-wide status record, the last reported state and a
// checkpoint counter, with the controls accepted, wait hints and checkpoints of each report.

#include <functional>
#include <mutex>

#include "common/service_names.h"
#include "platform/service.h"

namespace qz::svc {

// dwServiceSpecificExitCode while the service runs without real-time protection; dwWin32ExitCode
// stays 0, so it is no error.
inline constexpr DWORD kStatusNoRealTimeProtection = svcnames::kStatusNoRealTimeProtection;

class StatusReporter
{
public:
    // send delivers one record (SetServiceStatus on the registered handle); false = failed.
    using Sender = std::function<bool(const SERVICE_STATUS&)>;

    explicit StatusReporter(Sender send = {}) : m_send(std::move(send)) {}
    void setSender(Sender send);

    [[nodiscard]] bool reportStartPending();
    [[nodiscard]] bool reportRunning();
    [[nodiscard]] bool reportStopPending();
    [[nodiscard]] bool reportStopped();
    // Re-reports the current state (an unknown control code).
    [[nodiscard]] bool reReport();

    // The last reported state (0 before the first report).
    DWORD lastState() const;
    // Marks the runs that have no real-time protection (see kStatusNoRealTimeProtection).
    void setNoRealTimeProtection(bool missing);
    // The last record sent.
    SERVICE_STATUS lastStatus() const;

private:
    bool report(DWORD state, DWORD accepted, DWORD waitHint, bool takeCheckpoint);

    mutable std::mutex m_mutex;
    Sender m_send;
    SERVICE_STATUS m_status{SERVICE_WIN32_OWN_PROCESS, 0, 0, 0, 0, 0, 0};
    DWORD m_lastState = 0;
    DWORD m_checkpoint = 1;
    bool m_noRealTime = false;
};

} // namespace qz::svc
