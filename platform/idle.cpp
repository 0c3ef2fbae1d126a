#include "platform/idle.h"

#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include "platform/module.h"

namespace qz::idle {
namespace {

class Unavailable : public IdleMonitor
{
public:
    explicit Unavailable(std::string reason) : m_reason(std::move(reason)) {}
    std::optional<std::uint64_t> idleMilliseconds() override { return std::nullopt; }
    bool monitorOff() override { return false; }
    std::string unavailableReason() const override { return m_reason; }

private:
    std::string m_reason;
};

class X11Monitor : public IdleMonitor
{
public:
    X11Monitor() = default;
    ~X11Monitor() override
    {
        // The info block goes before the display, and both before the libraries: members are
        // destroyed after this body, so the function pointers still work here. The null tests
        // cover an open() that stopped half-way.
        if (m_info && m_free)
            m_free(m_info);
        if (m_display && m_close)
            m_close(m_display);
    }

    // Loads the libraries and opens the display; the reason when it cannot.
    std::string open()
    {
        m_x11 = module::Module("libX11.so.6");
        m_xss = module::Module("libXss.so.1");
        m_xext = module::Module("libXext.so.6");
        // libXext is not tested here because only DPMS needs it.
        if (!m_x11 || !m_xss)
            return "the X11 screen-saver libraries are not installed";
        if (!m_x11.resolveAll({{"XOpenDisplay", m_open},
                               {"XCloseDisplay", m_close},
                               {"XDefaultRootWindow", m_root},
                               {"XFlush", m_flush},
                               {"XFree", m_free}}) ||
            !m_xss.resolveAll({{"XScreenSaverQueryExtension", m_query},
                               {"XScreenSaverAllocInfo", m_alloc},
                               {"XScreenSaverQueryInfo", m_queryInfo}}))
            return "the X11 screen-saver libraries lack a function";
        // One missing function drops the whole library, so the later test of m_xext also tells
        // whether the three DPMS pointers are set.
        if (m_xext && !m_xext.resolveAll({{"DPMSCapable", m_dpmsCapable},
                                          {"DPMSEnable", m_dpmsEnable},
                                          {"DPMSForceLevel", m_dpmsForce}}))
            m_xext.close();
        m_display = m_open(nullptr);
        if (!m_display)
            return "the X11 display cannot be opened";
        int event = 0;
        int error = 0;
        if (!m_query(m_display, &event, &error))
            return "the X11 display has no screen-saver extension";
        m_info = m_alloc();
        if (!m_info)
            return "out of memory";
        // The order matters: without m_xext the pointer m_dpmsCapable is null and must not be
        // called.
        if (!m_xext || !m_dpmsCapable(m_display))
            m_dpmsReason = "the X11 display cannot turn the monitor off (no DPMS)";
        return {};
    }

    std::optional<std::uint64_t> idleMilliseconds() override
    {
        // Each call overwrites the one block allocated in open().
        if (!m_queryInfo(m_display, m_root(m_display), m_info))
            return std::nullopt;
        return m_info->idle;
    }

    bool monitorOff() override
    {
        if (!m_dpmsReason.empty())
            return false;
        // The server refuses to force a power level while DPMS is disabled, so it is enabled
        // first.
        m_dpmsEnable(m_display);
        const bool ok = m_dpmsForce(m_display, DPMSModeOff) != 0;
        // Xlib buffers requests; without the flush the switch-off could wait until some later
        // call.
        m_flush(m_display);
        return ok;
    }

    std::string unavailableReason() const override { return m_dpmsReason; }

private:
    module::Module m_x11;
    module::Module m_xss;
    module::Module m_xext;
    Display* (*m_open)(const char*) = nullptr;
    int (*m_close)(Display*) = nullptr;
    Window (*m_root)(Display*) = nullptr;
    int (*m_flush)(Display*) = nullptr;
    int (*m_free)(void*) = nullptr;
    Bool (*m_query)(Display*, int*, int*) = nullptr;
    XScreenSaverInfo* (*m_alloc)() = nullptr;
    Status (*m_queryInfo)(Display*, Drawable, XScreenSaverInfo*) = nullptr;
    Bool (*m_dpmsCapable)(Display*) = nullptr;
    Status (*m_dpmsEnable)(Display*) = nullptr;
    Status (*m_dpmsForce)(Display*, CARD16) = nullptr;
    Display* m_display = nullptr;
    XScreenSaverInfo* m_info = nullptr;
    // Empty means DPMS is usable; set only by open().
    std::string m_dpmsReason;
};

} // namespace

std::unique_ptr<IdleMonitor> makeSessionIdleMonitor()
{
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY counts as unset. A Wayland session that also sets DISPLAY takes the X11
    // path below.
    if (!display || !*display) {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        return std::make_unique<Unavailable>(
            wayland && *wayland ? "the idle time of a Wayland session is not available here"
                                : "no display: the idle time is not available");
    }
    auto monitor = std::make_unique<X11Monitor>();
    // On failure the half-opened monitor is destroyed on return, releasing whatever it had
    // acquired.
    if (std::string reason = monitor->open(); !reason.empty())
        return std::make_unique<Unavailable>(std::move(reason));
    return monitor;
}

} // namespace qz::idle
