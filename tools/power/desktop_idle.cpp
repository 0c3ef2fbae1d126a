/*
 * Picks an idle monitor by trying each source with a real query and keeping the first that
 * answers. makeDesktopIdleMonitor asks the X11 seam first and turns to the session bus only when
 * X11 gives no idle time and a Wayland display is named. On the bus, probe() settles which
 * interface later calls use, so it has to run before the monitor is handed out. When nothing
 * answers on the bus, the caller still gets an object, one that reports no idle time and carries
 * the reason.
 */
#include "tools/power/desktop_idle.h"

#include <atomic>
#include <cstdlib>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QString>

namespace qz::power {
namespace {

// Each of these names serves twice, as the service to call and as the interface within it.
const QString kMutterIdle = QStringLiteral("org.gnome.Mutter.IdleMonitor");
const QString kMutterDisplay = QStringLiteral("org.gnome.Mutter.DisplayConfig");
const QString kScreenSaver = QStringLiteral("org.freedesktop.ScreenSaver");

class DBusMonitor : public idle::IdleMonitor
{
public:
    explicit DBusMonitor(std::string address) : m_address(std::move(address))
    {
        // The counter gives each monitor its own connection name, so closing one monitor's private
        // connection leaves another's open.
        static std::atomic<int> counter{0};
        m_name = QStringLiteral("qz-idle-%1").arg(++counter);
    }
    ~DBusMonitor() override
    {
        // Only a private connection is closed here; the default session bus is shared by the whole
        // process and must stay connected.
        if (!m_address.empty())
            QDBusConnection::disconnectFromBus(m_name);
    }

    // Finds the interface that answers; the reason when none does.
    std::string probe()
    {
        if (!bus().isConnected())
            return "no session bus";
        // Mutter is tried first because it is the one that can also switch the monitor off.
        if (mutterIdle()) {
            m_kind = Kind::Mutter;
            return {};
        }
        if (screenSaverIdle()) {
            m_kind = Kind::ScreenSaver;
            // The empty return still means success: the idle time works, and the stored reason
            // explains why monitorOff() will refuse.
            m_reason = "this desktop offers no way to turn the monitor off";
            return {};
        }
        return "this desktop offers no idle time on the session bus";
    }

    std::optional<std::uint64_t> idleMilliseconds() override
    {
        return m_kind == Kind::Mutter ? mutterIdle() : screenSaverIdle();
    }

    bool monitorOff() override
    {
        if (m_kind != Kind::Mutter)
            return false;
        QDBusMessage set = QDBusMessage::createMethodCall(
            kMutterDisplay, QStringLiteral("/org/gnome/Mutter/DisplayConfig"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
        // Properties.Set takes its value as a D-Bus variant, hence the QDBusVariant around the
        // int; a bare int would give the call a different signature.
        set << kMutterDisplay << QStringLiteral("PowerSaveMode")
            << QVariant::fromValue(QDBusVariant(QVariant::fromValue<int>(3))); // 3: off
        // Blocks for up to two seconds; an error reply or a timeout counts as not switched off.
        return bus().call(set, QDBus::Block, 2000).type() == QDBusMessage::ReplyMessage;
    }

    std::string unavailableReason() const override { return m_reason; }

private:
    enum class Kind { None, Mutter, ScreenSaver };

    QDBusConnection bus()
    {
        // Qt hands back the existing connection when the name is already in use, so repeated calls
        // do not open new ones.
        return m_address.empty()
                   ? QDBusConnection::sessionBus()
                   : QDBusConnection::connectToBus(QString::fromStdString(m_address), m_name);
    }

    std::optional<std::uint64_t> mutterIdle()
    {
        const QDBusMessage answer =
            bus().call(QDBusMessage::createMethodCall(
                           kMutterIdle, QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core"),
                           kMutterIdle, QStringLiteral("GetIdletime")),
                       QDBus::Block, 2000);
        if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().size() != 1)
            return std::nullopt;
        bool ok = false;
        const qulonglong value = answer.arguments().at(0).toULongLong(&ok);
        return ok ? std::optional<std::uint64_t>(value) : std::nullopt;
    }

    std::optional<std::uint64_t> screenSaverIdle()
    {
        const QDBusMessage answer = bus().call(
            QDBusMessage::createMethodCall(kScreenSaver, QStringLiteral("/ScreenSaver"),
                                           kScreenSaver, QStringLiteral("GetSessionIdleTime")),
            QDBus::Block, 2000);
        if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().size() != 1)
            return std::nullopt;
        bool ok = false;
        const uint seconds = answer.arguments().at(0).toUInt(&ok);
        // The answer is taken as seconds, so 90 becomes 90000. Widening to 64 bits before
        // multiplying keeps values from 4294968 seconds upwards from wrapping.
        return ok ? std::optional<std::uint64_t>(std::uint64_t{seconds} * 1000) : std::nullopt;
    }

    std::string m_address;
    QString m_name;
    Kind m_kind = Kind::None;
    std::string m_reason;
};

class Unavailable : public idle::IdleMonitor
{
public:
    explicit Unavailable(std::string reason) : m_reason(std::move(reason)) {}
    std::optional<std::uint64_t> idleMilliseconds() override { return std::nullopt; }
    bool monitorOff() override { return false; }
    std::string unavailableReason() const override { return m_reason; }

private:
    std::string m_reason;
};

} // namespace

std::unique_ptr<idle::IdleMonitor> makeDBusIdleMonitor(const std::string& busAddress)
{
    auto monitor = std::make_unique<DBusMonitor>(busAddress);
    if (std::string reason = monitor->probe(); !reason.empty())
        return std::make_unique<Unavailable>(std::move(reason));
    return monitor;
}

std::unique_ptr<idle::IdleMonitor> makeDesktopIdleMonitor()
{
    auto x11 = idle::makeSessionIdleMonitor();
    if (x11->idleMilliseconds())
        return x11;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as no Wayland display.
    if (wayland && *wayland) {
        auto desktop = makeDBusIdleMonitor();
        if (desktop->idleMilliseconds())
            return desktop;
        return std::make_unique<Unavailable>("Wayland: " + desktop->unavailableReason());
    }
    // Returned although it gave no idle time, so that the caller can still ask it for its reason.
    return x11;
}

} // namespace qz::power
