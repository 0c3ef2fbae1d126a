#pragma once
// The idle monitor of the running desktop: X11 through the platform seam, or on Wayland the
// desktop's own interfaces over the session bus (GNOME Mutter's IdleMonitor and its display
// power mode; org.freedesktop.ScreenSaver's idle time where a desktop offers it).

#include <memory>
#include <string>

#include "platform/idle.h"

namespace qz::power {

// GNOME and freedesktop.org interfaces on the session bus at address (empty: the session bus);
// unavailable (with the reason) when none answers.
std::unique_ptr<idle::IdleMonitor> makeDBusIdleMonitor(const std::string& busAddress = {});
// X11 when it works, else on Wayland the session bus, else the X11 seam's reason.
std::unique_ptr<idle::IdleMonitor> makeDesktopIdleMonitor();

} // namespace qz::power
