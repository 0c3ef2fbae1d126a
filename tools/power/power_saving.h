#pragma once
// The power-saving core: the settings under HKEY_CLASSES_ROOT\DAO.PowerOff, the idle-watch rule
// and its thread, and how a temperature is shown (colour and bar). No window.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qz::idle {
class IdleMonitor;
}

namespace qz::power {

inline constexpr char16_t kSettingsKey[] = u"DAO.PowerOff";
inline constexpr int kDefaultWaitMinutes = 5;
inline constexpr int kDefaultStartHour = 0;
inline constexpr int kDefaultEndHour = 24;
inline constexpr int kMaxWaitMinutes = 9999;

// The settings as read.
struct PowerSettings
{
    std::optional<std::u16string> enable; // "Enable" as stored, nullopt when unreadable
    int waitMinutes = kDefaultWaitMinutes;
    int startHour = kDefaultStartHour;
    int endHour = kDefaultEndHour;
};

// Reads the four values; a missing or unusable number takes its default (WaitTime also when not
// above 0 or above 9999).
PowerSettings readPowerSettings();
// Writes "Enable" ("TRUE"/"FALSE") and, when given, "WaitTime" as decimal text.
bool writeEnable(bool on);
bool writeWaitTime(int minutes);
// A minutes text as the edit takes it: 1-9999, digits only; nullopt otherwise.
std::optional<int> parseMinutes(std::u16string_view text);
// The edit's own rule: a text starting with "0" is emptied; the text is cut at the first
// character that is not a digit.
std::u16string filterMinutesText(std::u16string_view text);

// The parameters of one watch.
struct WatchParameters
{
    int startHour = kDefaultStartHour;
    int endHour = kDefaultEndHour;
    int waitMinutes = kDefaultWaitMinutes;
};

// Whether the watch turns the monitor off at hour:minute with the user idle for idleMs.
bool shouldTurnMonitorOff(const WatchParameters& parameters, int hour, int minute,
                          std::optional<std::uint64_t> idleMs);

// How a temperature is shown: its colour and the bar's position (0-40).
struct TemperatureShow
{
    std::uint8_t red = 0, green = 0, blue = 0;
    int bar = 0;
};
TemperatureShow temperatureShow(int celsius);

// The watch thread: once a second the rule above, the monitor turned off while it holds.
class IdleWatch
{
public:
    struct Clock
    {
        int hour = 0;
        int minute = 0;
    };
    // now: the local time (default the system's); monitor: the session's idle monitor, made on
    // the watch thread (default idle::makeSessionIdleMonitor); period: between checks.
    IdleWatch(std::function<Clock()> now = {},
              std::function<std::unique_ptr<idle::IdleMonitor>()> makeMonitor = {},
              std::chrono::milliseconds period = std::chrono::milliseconds(1000));
    ~IdleWatch();

    // Starts a watch with these parameters (a running one is stopped first).
    void start(const WatchParameters& parameters);
    // Sets the stop flag and waits for the thread, which wakes at once.
    void stop();
    bool running() const;
    // How many times the monitor-off command was sent, and the monitor's reason when it is not
    // available (empty before the first check and when it works).
    int commandsSent() const { return m_sent.load(); }
    int checks() const { return m_checks.load(); }
    std::string unavailableReason() const;

private:
    void run(WatchParameters parameters);

    std::function<Clock()> m_now;
    std::function<std::unique_ptr<idle::IdleMonitor>()> m_makeMonitor;
    std::chrono::milliseconds m_period;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::string m_reason;
    std::thread m_thread;
    std::atomic<int> m_sent{0};
    std::atomic<int> m_checks{0};
};

} // namespace qz::power
