#pragma once
// The service's process-wide switches: single 32-bit words set by the control handler and the
// OS check and read by the other threads without a lock.

#include <atomic>
#include <cstdint>

namespace qz::svc {

struct ServiceFlags
{
    std::atomic<std::uint32_t> RealTimeScanning{0};
    std::atomic<std::uint32_t> DatabaseLoadRequested{0};
    std::atomic<std::uint32_t> ProcessProtectionOn{0};
    std::atomic<std::uint32_t> VistaOrLater{0};
    std::atomic<std::uint32_t> RealTimeBackup{1};
    std::atomic<std::uint32_t> RequestBackup{1};
    std::atomic<std::uint32_t> ReportHeuristic{0};

    // Back to the values a new service run starts with.
    void reset();
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

} // namespace qz::svc
