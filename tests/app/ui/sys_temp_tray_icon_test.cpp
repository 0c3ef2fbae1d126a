/*
 * Drives a tray icon without needing a real system tray: a probe supplied by the fixture says
 * whether a host is present, and tests flip that flag and call checkTrayHost() to play a panel
 * restart. Create() must come before balloons and animation, and it succeeds only once.
 * Activations travel back as a command to the owner dialog, where the fixture counts them.
 * Balloons and icon changes are read back from the object's own record, since the screen cannot be
 * inspected.
 */
#include "app/ui/shell/sys_temp_tray_icon.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QMenu>

#include "framework/dialog.h"
#include "platform/debug.h"
#include "tests/framework/pump.h"

namespace qz::app {
namespace {

constexpr int kShowCommand = 32772;

// Searches the recent debug lines for a part of a line, so the exact wording around it may change.
bool debugSaid(const std::string& words)
{
    const std::vector<std::string> lines = debug::recentLines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(words) != line.npos; });
}

class TrayIcon : public ::testing::Test
{
protected:
    TrayIcon() : m_owner(102, 100, 100)
    {
        m_owner.onCommand(kShowCommand, [this] { ++m_shows; });
        m_owner.Create(nullptr, framework::CDialogBase::Kind::Popup);
        // The probe reads m_hostPresent on every call, so changing the flag has no effect until
        // the tray checks again.
        m_tray.setTrayHostProbe([this] { return m_hostPresent; });
    }

    bool create()
    {
        return m_tray.Create(QStringLiteral("BrevanthorixFree"), &m_owner, 128, &m_menu,
                             kShowCommand);
    }

    // Owner and menu are declared before the tray, which holds pointers to both and is therefore
    // destroyed first.
    framework::CDialogBase m_owner;
    QMenu m_menu;
    CSysTempTrayIcon m_tray;
    bool m_hostPresent = true;
    int m_shows = 0;
};

TEST_F(TrayIcon, CreatesWithToolTipIconMenuAndDefaultCommand)
{
    ASSERT_TRUE(create());
    EXPECT_FALSE(create()); // once only
    EXPECT_TRUE(m_tray.isAdded());
    EXPECT_EQ(m_tray.iconId(), 128);
    EXPECT_EQ(m_tray.toolTip(), QStringLiteral("BrevanthorixFree"));
    EXPECT_EQ(m_tray.trayIcon().contextMenu(), &m_menu);
    // Only a double click runs the default command; the Context activation below must leave the
    // counter at 1.
    emit m_tray.trayIcon().activated(QSystemTrayIcon::DoubleClick);
    EXPECT_EQ(m_shows, 1);
    emit m_tray.trayIcon().activated(QSystemTrayIcon::Context);
    EXPECT_EQ(m_shows, 1);
}

TEST_F(TrayIcon, NeedsAnOwner)
{
    EXPECT_FALSE(m_tray.Create(QStringLiteral("x"), nullptr, 128, &m_menu, kShowCommand));
    EXPECT_FALSE(m_tray.isCreated());
}

TEST_F(TrayIcon, WithoutTrayHostSaysSoAndAddsTheIconWhenTheHostComes)
{
    m_hostPresent = false;
    ASSERT_TRUE(create());
    EXPECT_FALSE(m_tray.isAdded());
    EXPECT_TRUE(debugSaid("no system tray"));
    // Without a host the balloon is refused, but its text still goes to the debug output.
    EXPECT_FALSE(m_tray.ShowBalloon(QStringLiteral("자동 검사 시작"), QStringLiteral("자동 검사")));
    EXPECT_TRUE(debugSaid("자동 검사 시작"));

    std::vector<bool> changes;
    QObject::connect(&m_tray, &CSysTempTrayIcon::trayHostChanged,
                     [&](bool available) { changes.push_back(available); });
    m_hostPresent = true;
    m_tray.checkTrayHost();
    EXPECT_TRUE(m_tray.isAdded());
    // The signal reports changes only: four checks with one repeated state give three entries.
    m_tray.checkTrayHost(); // no change, no second notice
    m_hostPresent = false;  // the panel restarts
    m_tray.checkTrayHost();
    EXPECT_FALSE(m_tray.isAdded());
    m_hostPresent = true;
    m_tray.checkTrayHost();
    EXPECT_TRUE(m_tray.isAdded());
    EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));
}

TEST_F(TrayIcon, BalloonIsInformationForTenSecondsAndCutToItsLimits)
{
    EXPECT_FALSE(m_tray.ShowBalloon(QStringLiteral("a"), QStringLiteral("b"))); // not created
    ASSERT_TRUE(create());
    // 300 and 80 characters are cut to 255 and 63, which leaves room for a terminator in fields of
    // 256 and 64.
    EXPECT_TRUE(m_tray.ShowBalloon(QString(300, QLatin1Char('t')), QString(80, QLatin1Char('h'))));
    const CSysTempTrayIcon::Balloon& balloon = m_tray.lastBalloon();
    EXPECT_EQ(balloon.text.size(), 255);
    EXPECT_EQ(balloon.title.size(), 63);
    EXPECT_EQ(balloon.icon, CSysTempTrayIcon::BalloonIcon::Information);
    EXPECT_EQ(balloon.seconds, 10);
}

TEST_F(TrayIcon, AnimationCyclesItsIconsAndRestoresTheIconSetLast)
{
    ASSERT_TRUE(create());
    EXPECT_FALSE(m_tray.StartAnimation({}, 10));
    ASSERT_TRUE(m_tray.StartAnimation({219, 214, 220}, 20));
    EXPECT_EQ(m_tray.shownIconId(), 219);
    std::vector<int> seen{219};
    const bool cycled = test::pumpUntil([&] {
        // Records an icon only when it differs from the last one, so polling faster than the 20 ms
        // step adds no duplicates. The fourth entry proves the wrap back to 219.
        if (m_tray.shownIconId() != seen.back())
            seen.push_back(m_tray.shownIconId());
        return seen.size() >= 4;
    });
    ASSERT_TRUE(cycled);
    EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 4),
              (std::vector<int>{219, 214, 220, 219}));

    // While the animation runs, SetIcon only remembers the icon; StopAnimation then shows 221 and
    // not the icon from before the animation.
    m_tray.SetIcon(221); // the real-time switch changes the icon during an update
    EXPECT_NE(m_tray.shownIconId(), 221);
    m_tray.StopAnimation();
    EXPECT_FALSE(m_tray.isAnimating());
    EXPECT_EQ(m_tray.shownIconId(), 221);
}

} // namespace
} // namespace qz::app
