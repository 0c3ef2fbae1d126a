#pragma once
// The front end's tray icon over QSystemTrayIcon: tool-tip, icon by resource number, the tray
// menu, a default command sent to its owner window, balloons as desktop notifications, an icon
// animation, and adding the icon again when a tray host appears or returns.
//
// Without a tray host the icon cannot be shown: that is said once on the debug output, balloons
// go to the debug output instead, and isAdded() stays false so that the owner keeps its window
// reachable (on the taskbar) rather than hiding it into a tray that is not there.

#include <functional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

#include "framework/dialog.h"

class QMenu;

namespace qz::app {

class CSysTempTrayIcon : public QObject
{
    Q_OBJECT

public:
    // Balloon icon kinds (the shell uses only the information icon).
    enum class BalloonIcon { None, Information, Warning, Error };

    // What a balloon said, kept for the owner and for tests.
    struct Balloon
    {
        QString text;
        QString title;
        BalloonIcon icon = BalloonIcon::None;
        int seconds = 0;
    };

    static constexpr int kMaxBalloonText = 255;
    static constexpr int kMaxBalloonTitle = 63;
    // How often the tray host's presence is checked while it is gone.
    static constexpr int kHostCheckMs = 2000;

    explicit CSysTempTrayIcon(QObject* parent = nullptr);
    ~CSysTempTrayIcon() override;

    // Creates the icon with its tool-tip, owner, icon resource, menu (shown on a right click)
    // and default command (sent to the owner on activation). False when already created or
    // without an owner.
    bool Create(const QString& toolTip, framework::CDialogBase* owner, int iconId, QMenu* menu,
                int defaultCommand);
    // Sets the icon by resource number (also the icon an animation returns to).
    bool SetIcon(int iconId);
    void SetTooltipText(const QString& text);
    // Shows icons in turn every intervalMs until StopAnimation; false for an empty list.
    bool StartAnimation(const std::vector<int>& iconIds, int intervalMs);
    // Stops the animation and shows the icon set last.
    void StopAnimation();
    // A balloon: text (at most 255 characters), title (at most 63), icon kind, seconds shown.
    bool ShowBalloon(const QString& text, const QString& title,
                     BalloonIcon icon = BalloonIcon::Information, int seconds = 10);

    // Whether the icon currently sits in a tray host.
    bool isAdded() const { return m_added; }
    bool isCreated() const { return m_created; }
    bool isAnimating() const { return m_animation.isActive(); }
    // The resource number shown now (an animation frame while animating).
    int shownIconId() const { return m_shownIconId; }
    // The icon set last with SetIcon or Create.
    int iconId() const { return m_iconId; }
    QString toolTip() const;
    const Balloon& lastBalloon() const { return m_lastBalloon; }
    QSystemTrayIcon& trayIcon() { return m_tray; }

    // Replaces the question "is there a tray host?" (QSystemTrayIcon's by default).
    void setTrayHostProbe(std::function<bool()> probe);
    // Looks for the tray host now: adds the icon when one has appeared, notes when it went.
    void checkTrayHost();

signals:
    // The tray host appeared (true) or went away (false).
    void trayHostChanged(bool available);

private:
    void showIcon(int iconId);
    void onActivated(QSystemTrayIcon::ActivationReason reason);
    void nextFrame();
    void addToTray();

    QSystemTrayIcon m_tray;
    QPointer<framework::CDialogBase> m_owner;
    std::function<bool()> m_probe;
    QTimer m_animation;
    QTimer m_hostCheck;
    std::vector<int> m_frames;
    std::size_t m_frame = 0;
    int m_iconId = 0;
    int m_shownIconId = 0;
    int m_defaultCommand = 0;
    bool m_created = false;
    bool m_added = false;
    Balloon m_lastBalloon;
};

} // namespace qz::app
