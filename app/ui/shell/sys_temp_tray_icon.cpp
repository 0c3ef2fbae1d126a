/*
 * Drives one QSystemTrayIcon through the coming and going of tray hosts. Create stores the owner
 * and the icon and starts a timer; checkTrayHost compares the probe's answer with m_added, adds or
 * withdraws the icon when they differ, and then emits trayHostChanged. Icon changes, animated or
 * not, go through showIcon, while activations become a command for the owner. Until Create has
 * succeeded, balloons and host checks do nothing.
 */
#include "app/ui/shell/sys_temp_tray_icon.h"

#include <algorithm>
#include <utility>

#include <QGuiApplication>
#include <QMenu>
#include <QScreen>

#include "framework/resources.h"
#include "platform/debug.h"

namespace qz::app {
namespace {

QSystemTrayIcon::MessageIcon messageIconOf(CSysTempTrayIcon::BalloonIcon icon)
{
    switch (icon) {
    case CSysTempTrayIcon::BalloonIcon::Information:
        return QSystemTrayIcon::Information;
    case CSysTempTrayIcon::BalloonIcon::Warning:
        return QSystemTrayIcon::Warning;
    case CSysTempTrayIcon::BalloonIcon::Error:
        return QSystemTrayIcon::Critical;
    case CSysTempTrayIcon::BalloonIcon::None:
        break;
    }
    return QSystemTrayIcon::NoIcon;
}

} // namespace

CSysTempTrayIcon::CSysTempTrayIcon(QObject* parent)
    : QObject(parent), m_probe([] { return QSystemTrayIcon::isSystemTrayAvailable(); })
{
    connect(&m_tray, &QSystemTrayIcon::activated, this, &CSysTempTrayIcon::onActivated);
    connect(&m_animation, &QTimer::timeout, this, &CSysTempTrayIcon::nextFrame);
    m_hostCheck.setInterval(kHostCheckMs);
    connect(&m_hostCheck, &QTimer::timeout, this, &CSysTempTrayIcon::checkTrayHost);
}

CSysTempTrayIcon::~CSysTempTrayIcon()
{
    m_tray.hide();
}

bool CSysTempTrayIcon::Create(const QString& toolTip, framework::CDialogBase* owner, int iconId,
                              QMenu* menu, int defaultCommand)
{
    // A second call would connect the screen's signal again, and without an owner nobody would
    // receive the command.
    if (m_created || !owner)
        return false;
    m_owner = owner;
    m_defaultCommand = defaultCommand;
    m_iconId = iconId;
    m_tray.setToolTip(toolTip);
    m_tray.setContextMenu(menu);
    showIcon(iconId);
    m_created = true;
    // A tray host may come later (a panel started after us) or restart: keep looking, and look
    // again when the work area changes, as panels reserve their space there.
    m_hostCheck.start();
    if (QScreen* screen = QGuiApplication::primaryScreen())
        connect(screen, &QScreen::availableGeometryChanged, this, &CSysTempTrayIcon::checkTrayHost);
    // No trayHostChanged is emitted here, and the result is true with or without a host, so the
    // owner has to ask isAdded() for the outcome.
    if (m_probe())
        addToTray();
    else
        debug::output(std::string_view("CSysTempTrayIcon::Create - no system tray; the window "
                                       "stays on the taskbar"));
    return true;
}

bool CSysTempTrayIcon::SetIcon(int iconId)
{
    m_iconId = iconId;
    // During an animation the new icon is only remembered; StopAnimation shows it.
    if (!m_animation.isActive())
        showIcon(iconId);
    return true;
}

void CSysTempTrayIcon::SetTooltipText(const QString& text)
{
    m_tray.setToolTip(text);
}

QString CSysTempTrayIcon::toolTip() const
{
    return m_tray.toolTip();
}

bool CSysTempTrayIcon::StartAnimation(const std::vector<int>& iconIds, int intervalMs)
{
    if (iconIds.empty())
        return false;
    m_frames = iconIds;
    m_frame = 0;
    showIcon(m_frames.front());
    // The floor of 10 ms matters for an interval of 0, which would make QTimer fire on every pass
    // of the event loop.
    m_animation.start(std::max(intervalMs, 10));
    return true;
}

void CSysTempTrayIcon::StopAnimation()
{
    m_animation.stop();
    m_frames.clear();
    showIcon(m_iconId);
}

void CSysTempTrayIcon::nextFrame()
{
    if (m_frames.empty())
        return;
    m_frame = (m_frame + 1) % m_frames.size();
    showIcon(m_frames[m_frame]);
}

bool CSysTempTrayIcon::ShowBalloon(const QString& text, const QString& title, BalloonIcon icon,
                                   int seconds)
{
    if (!m_created)
        return false;
    // Recorded before the host is checked, so lastBalloon() also holds a balloon that was never
    // shown.
    m_lastBalloon = {text.left(kMaxBalloonText), title.left(kMaxBalloonTitle), icon, seconds};
    if (!m_added) {
        // Nothing to show it from: the debug output keeps what the user would have read.
        debug::output(QStringLiteral("CSysTempTrayIcon::ShowBalloon - %1: %2")
                          .arg(m_lastBalloon.title, m_lastBalloon.text)
                          .toStdU16String());
        return false;
    }
    // QSystemTrayIcon takes milliseconds: 10 seconds become 10000, and a negative time becomes 0.
    m_tray.showMessage(m_lastBalloon.title, m_lastBalloon.text, messageIconOf(icon),
                       std::max(seconds, 0) * 1000);
    return true;
}

void CSysTempTrayIcon::setTrayHostProbe(std::function<bool()> probe)
{
    // An empty probe is ignored, as m_probe is called without a check.
    if (probe)
        m_probe = std::move(probe);
}

void CSysTempTrayIcon::checkTrayHost()
{
    if (!m_created)
        return;
    const bool available = m_probe();
    // The timer keeps running after the icon is added, so this is the usual way out; only a change
    // goes further.
    if (available == m_added)
        return;
    if (available) {
        addToTray();
        debug::output(std::string_view("CSysTempTrayIcon - the system tray is back; icon added"));
    } else {
        m_added = false;
        m_tray.hide();
        debug::output(std::string_view("CSysTempTrayIcon - the system tray went away"));
    }
    // m_added is already up to date here, so a receiver may rely on isAdded().
    emit trayHostChanged(available);
}

void CSysTempTrayIcon::addToTray()
{
    // A host that restarted has forgotten our item: hide first so that show() adds it anew.
    m_tray.hide();
    m_tray.show();
    m_added = true;
}

void CSysTempTrayIcon::showIcon(int iconId)
{
    // m_iconId is left alone, so an animation frame does not replace the icon to return to.
    m_shownIconId = iconId;
    m_tray.setIcon(framework::loadIcon(iconId));
}

// m_owner is a QPointer and turns null when the window is destroyed, so a late click is dropped. A
// default command of 0 means none, and a right click sends no command.
void CSysTempTrayIcon::onActivated(QSystemTrayIcon::ActivationReason reason)
{
    // Hosts of the notifier protocol report a left click as Trigger and never a double click.
    if ((reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) && m_owner &&
        m_defaultCommand != 0)
        m_owner->sendCommand(m_defaultCommand);
}

} // namespace qz::app
