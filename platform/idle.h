#pragma once
// The user's idle time and turning the monitor off, for the power-saving watch: one seam over the
// desktop session. On X11 the idle time comes from the screen-saver extension and the monitor is
// turned off through DPMS (both loaded at run time, so nothing here links the window system).
// Elsewhere (Wayland, no display) the seam says plainly that it is not available.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qz::idle {

class IdleMonitor
{
public:
    virtual ~IdleMonitor() = default;
    // Milliseconds since the last mouse or keyboard input; nullopt when it cannot be read.
    virtual std::optional<std::uint64_t> idleMilliseconds() = 0;
    // Turns the monitor off; false when that is not possible here.
    virtual bool monitorOff() = 0;
    // Empty when both work; otherwise one line saying what is not available and why.
    virtual std::string unavailableReason() const = 0;
};

// The monitor of this session: X11 when DISPLAY names a reachable display with the screen-saver
// extension (DPMS optional), otherwise one that answers nothing and gives its reason. Use an
// object from one thread at a time.
std::unique_ptr<IdleMonitor> makeSessionIdleMonitor();

} // namespace qz::idle
