/*
 * Keeps the power saving settings in the registry and runs the thread that switches the monitor
 * off after enough idle time. Reading falls back to a default for each number that is missing or
 * out of range, so the watch gets usable values. The decision itself is a plain function of the
 * settings, the clock and the idle time. IdleWatch calls it once per period on a single worker
 * thread, and its mutex guards the stop flag and the reason text.
 */
#include "tools/power/power_saving.h"

#include <ctime>

#include "common/settings.h"
#include "platform/idle.h"
#include "platform/text.h"
#include "tools/power/desktop_idle.h"

namespace qz::power {
namespace {

// A whole decimal number in [low, high], nullopt otherwise.
std::optional<int> decimal(std::u16string_view text, int low, int high)
{
    // Six digits at most keep the sum below within an int. Signs and blanks are refused, while
    // leading zeros pass, so "007" is 7.
    if (text.empty() || text.size() > 6)
        return std::nullopt;
    int value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c - u'0');
    }
    if (value < low || value > high)
        return std::nullopt;
    return value;
}

int readNumber(const char16_t* name, int low, int high, int fallback)
{
    std::u16string text;
    if (!settings::ReadRegistryText(HKEY_CLASSES_ROOT, kSettingsKey, name, text))
        return fallback;
    return decimal(text, low, high).value_or(fallback);
}

IdleWatch::Clock systemClock()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return {local.tm_hour, local.tm_min};
}

} // namespace

PowerSettings readPowerSettings()
{
    PowerSettings settings;
    std::u16string enable;
    if (settings::ReadRegistryText(HKEY_CLASSES_ROOT, kSettingsKey, u"Enable", enable))
        settings.enable = enable;
    settings.waitMinutes = readNumber(u"WaitTime", 1, kMaxWaitMinutes, kDefaultWaitMinutes);
    settings.startHour = readNumber(u"StartTime", 0, 24, kDefaultStartHour);
    settings.endHour = readNumber(u"EndTime", 0, 24, kDefaultEndHour);
    return settings;
}

bool writeEnable(bool on)
{
    return settings::WriteRegistryValue(HKEY_CLASSES_ROOT, kSettingsKey, u"Enable",
                                        on ? u"TRUE" : u"FALSE");
}

bool writeWaitTime(int minutes)
{
    // The range is not checked here; readPowerSettings() replaces a stored value outside its
    // limits with the default.
    const std::u16string text = text::fromUtf8(std::to_string(minutes));
    return settings::WriteRegistryValue(HKEY_CLASSES_ROOT, kSettingsKey, u"WaitTime", text.c_str());
}

std::optional<int> parseMinutes(std::u16string_view text)
{
    return decimal(text, 1, kMaxWaitMinutes);
}

// Keeps the leading digits of typed text: "15a3" gives "15". A leading zero empties it, as no
// valid minute count starts with one.
std::u16string filterMinutesText(std::u16string_view text)
{
    if (!text.empty() && text.front() == u'0')
        return {};
    std::u16string out;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9')
            break;
        out += c;
    }
    return out;
}

bool shouldTurnMonitorOff(const WatchParameters& p, int hour, int minute,
                          std::optional<std::uint64_t> idleMs)
{
    if (hour < p.startHour || hour > p.endHour)
        return false;
    // The wait also counts from the start hour: with a start of 18 and a wait of 30, nothing
    // happens before 18:30, however long the machine was idle earlier.
    if ((hour - p.startHour) * 60 + minute < p.waitMinutes)
        return false;
    // An unknown idle time never switches the monitor off. A wait of 30 minutes needs 1800000 ms.
    return idleMs && *idleMs >= static_cast<std::uint64_t>(p.waitMinutes) * 60000u;
}

TemperatureShow temperatureShow(int celsius)
{
    // Up to 44 degrees is green, 45 to 59 blue, 60 and above red. The bar runs from 0 to 40, so 25
    // degrees shows 0 and 75 shows 40.
    int d = celsius - 30;
    TemperatureShow show;
    if (d <= 14) {
        show.green = 200;
        if (d < 0)
            d = 0;
    } else if (d <= 29) {
        show.blue = 200;
    } else {
        show.red = 200;
    }
    show.bar = d > 40 ? 40 : d;
    return show;
}

IdleWatch::IdleWatch(std::function<Clock()> now,
                     std::function<std::unique_ptr<idle::IdleMonitor>()> makeMonitor,
                     std::chrono::milliseconds period)
    : m_now(now ? std::move(now) : systemClock),
      m_makeMonitor(makeMonitor ? std::move(makeMonitor) : makeDesktopIdleMonitor), m_period(period)
{}

IdleWatch::~IdleWatch()
{
    stop();
}

void IdleWatch::start(const WatchParameters& parameters)
{
    // Any earlier thread is joined first, since assigning to a joinable std::thread ends the
    // program. stop() leaves m_stop true, so it is cleared only afterwards.
    stop();
    {
        std::lock_guard lock(m_mutex);
        m_stop = false;
    }
    // The thread works on its own copy of the parameters; changed settings need another start().
    m_thread = std::thread([this, parameters] { run(parameters); });
}

void IdleWatch::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    // Waits for a check in progress to finish; without a thread this does nothing, so repeated
    // calls are harmless.
    if (m_thread.joinable())
        m_thread.join();
}

bool IdleWatch::running() const
{
    return m_thread.joinable();
}

std::string IdleWatch::unavailableReason() const
{
    std::lock_guard lock(m_mutex);
    return m_reason;
}

void IdleWatch::run(WatchParameters parameters)
{
    // Made on the worker thread, so a slow probe of the desktop does not hold up start().
    std::unique_ptr<idle::IdleMonitor> monitor = m_makeMonitor();
    {
        std::lock_guard lock(m_mutex);
        m_reason = monitor ? monitor->unavailableReason() : "no idle monitor";
    }
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        // The lock is released during the check because the monitor's calls may block, and stop()
        // and unavailableReason() need the mutex meanwhile.
        lock.unlock();
        const Clock now = m_now();
        const auto idleMs = monitor ? monitor->idleMilliseconds() : std::nullopt;
        if (shouldTurnMonitorOff(parameters, now.hour, now.minute, idleMs) && monitor &&
            monitor->monitorOff())
            ++m_sent;
        ++m_checks;
        lock.lock();
        // The predicate is tested before sleeping, so a stop requested during the check is not
        // missed, and one during the wait ends it early.
        m_wake.wait_for(lock, m_period, [this] { return m_stop; });
    }
}

} // namespace qz::power
