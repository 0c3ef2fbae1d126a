#pragma once
// Process start and end from the kernel's process connector (netlink, needs CAP_NET_ADMIN),
// reported to the process-notify callback from the monitor's own thread.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include <sys/types.h>

#include "components/FLTLIB/filter_policy.h"

namespace qz::fltlib {

class ProcessMonitor
{
public:
    explicit ProcessMonitor(FilterPolicy& policy);
    ~ProcessMonitor();
    ProcessMonitor(const ProcessMonitor&) = delete;
    ProcessMonitor& operator=(const ProcessMonitor&) = delete;

    // Joins the connector and starts the thread; FL_STATUS_ACCESS_DENIED without privilege.
    [[nodiscard]] std::int32_t start();
    void stop();

    // True when the connector's multicast group can be joined by this process.
    static bool available();

private:
    bool sendControl(std::uint32_t operation, std::uint32_t ack);
    std::int32_t awaitAcknowledgement(std::uint32_t ack);
    void threadMain();
    void handleMessage(const char* data, std::size_t length);
    void onExec(pid_t pid);
    void onExit(pid_t pid);

    FilterPolicy& m_policy;
    int m_socket = -1;
    int m_wake = -1;
    std::atomic<bool> m_quit{false};
    std::thread m_thread;
};

} // namespace qz::fltlib
