/*
 * Checks power saving from the stored settings down to the devices: reading and bounding the
 * settings, the rule that decides when the monitor goes off, the watch thread that applies it, and
 * the disk hours and temperatures gathered from sysfs, UDisks2 and SMART. The watch tests share
 * atomics with a fake monitor, so the test thread can move the clock and the idle time while
 * IdleWatch keeps checking. Tests that need an X11 display or a dbus-daemon skip themselves when
 * there is none. The last one loads the built QzFSysInfo.so and calls its exports through function
 * pointers.
 */
#include "tools/power/power_saving.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "platform/idle.h"
#include "platform/module.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"
#include "tests/tools/private_bus.h"
#include "tools/power/desktop_idle.h"
#include "tools/power/disk_info.h"

namespace qz::power {
namespace {

namespace fs = std::filesystem;

// Writes the raw text, past the typed write functions, so that unusable values can be stored. A
// failing ASSERT here returns from this helper only; the calling test goes on.
void store(const char16_t* name, const char16_t* value)
{
    ASSERT_TRUE(settings::WriteRegistryValue(HKEY_CLASSES_ROOT, kSettingsKey, name, value));
}

TEST(PowerSettings, DefaultsAndUnusableValues)
{
    test::TempProgramFolder program;
    PowerSettings read = readPowerSettings();
    // enable holds the stored text rather than a flag: it tests false while nothing is stored and
    // equals "TRUE" after writeEnable(true).
    EXPECT_FALSE(read.enable);
    EXPECT_EQ(read.waitMinutes, 5);
    EXPECT_EQ(read.startHour, 0);
    EXPECT_EQ(read.endHour, 24);

    // Each value falls back by itself: the bad wait and start times take their defaults, while the
    // end hour 18 is kept.
    store(u"WaitTime", u"0");
    store(u"StartTime", u"nine");
    store(u"EndTime", u"18");
    ASSERT_TRUE(writeEnable(true));
    read = readPowerSettings();
    EXPECT_EQ(read.enable, std::u16string(u"TRUE"));
    EXPECT_EQ(read.waitMinutes, 5); // not above 0
    EXPECT_EQ(read.startHour, 0);   // not a number
    EXPECT_EQ(read.endHour, 18);
    ASSERT_TRUE(writeWaitTime(9999));
    EXPECT_EQ(readPowerSettings().waitMinutes, 9999);
    // One above the largest accepted wait. It is not cut down to 9999 but replaced by the default
    // of 5.
    store(u"WaitTime", u"10000");
    EXPECT_EQ(readPowerSettings().waitMinutes, 5);
}

TEST(PowerSettings, MinutesEditRules)
{
    EXPECT_EQ(parseMinutes(u"1"), 1);
    EXPECT_EQ(parseMinutes(u"9999"), 9999);
    EXPECT_FALSE(parseMinutes(u"0"));
    EXPECT_FALSE(parseMinutes(u"10000"));
    EXPECT_FALSE(parseMinutes(u""));
    EXPECT_FALSE(parseMinutes(u"5a"));
    // A leading zero empties the text, even with a valid digit after it.
    EXPECT_EQ(filterMinutesText(u"05"), u"");
    // The text is cut at the first character that is not a digit; the 4 behind it is not joined on
    // to make 124.
    EXPECT_EQ(filterMinutesText(u"12x4"), u"12");
    EXPECT_EQ(filterMinutesText(u"123"), u"123");
}

TEST(IdleRule, EdgeCases)
{
    // Start hour, end hour, then the wait in minutes.
    const WatchParameters office{9, 18, 10};
    const WatchParameters defaults{};
    constexpr std::uint64_t kMinute = 60000;
    struct Case
    {
        WatchParameters parameters;
        int hour, minute;
        std::optional<std::uint64_t> idle;
        bool off;
    };
    // Two waits must both be over: the time since the start hour and the user's idle time. For
    // office, 9:10 is ten minutes after 9:00 and 10 * 60000 = 600000 ms of idling is just enough,
    // while one millisecond less is not. At 9:05 even a very long idle time does not count.
    const Case cases[] = {
        {office, 9, 5, 1000 * kMinute, false}, // not yet WaitTime into the window
        {office, 9, 10, 10 * kMinute, true},
        {office, 9, 10, 10 * kMinute - 1, false},
        {office, 18, 59, 60 * kMinute, true}, // the end hour is inclusive
        {office, 19, 0, 600 * kMinute, false},
        {office, 8, 59, 600 * kMinute, false},
        {defaults, 0, 4, 100 * kMinute, false},
        {defaults, 0, 5, 5 * kMinute, true},
        {defaults, 23, 59, 5 * kMinute, true},
        {defaults, 12, 0, std::nullopt, false}, // idle time unreadable
    };
    for (const Case& c : cases)
        EXPECT_EQ(shouldTurnMonitorOff(c.parameters, c.hour, c.minute, c.idle), c.off)
            << c.hour << ":" << c.minute;
}

TEST(TemperatureShow, ColoursAndBar)
{
    struct Case
    {
        int celsius;
        int red, green, blue, bar;
    };
    // Green below 45 degrees, blue from 45 to 59, red from 60. The bar is the temperature minus
    // 30, held between 0 and 40: 44 gives 14, 20 gives 0 and 75 gives 40.
    const Case cases[] = {
        {20, 0, 200, 0, 0},  {30, 0, 200, 0, 0},  {44, 0, 200, 0, 14},
        {45, 0, 0, 200, 15}, {50, 0, 0, 200, 20}, {59, 0, 0, 200, 29},
        {60, 200, 0, 0, 30}, {70, 200, 0, 0, 40}, {75, 200, 0, 0, 40},
    };
    for (const Case& c : cases) {
        const TemperatureShow show = temperatureShow(c.celsius);
        EXPECT_EQ(show.red, c.red) << c.celsius;
        EXPECT_EQ(show.green, c.green) << c.celsius;
        EXPECT_EQ(show.blue, c.blue) << c.celsius;
        EXPECT_EQ(show.bar, c.bar) << c.celsius;
    }
}

// An idle source and monitor under the test's control.
class FakeMonitor : public idle::IdleMonitor
{
public:
    // IdleWatch gets its monitor from a factory and owns it, so the idle time and the counter are
    // shared with the test, which can still reach them. A non-empty reason makes the monitor
    // unavailable, and both of its operations then fail.
    FakeMonitor(std::shared_ptr<std::atomic<std::uint64_t>> idle,
                std::shared_ptr<std::atomic<int>> offs, std::string reason)
        : m_idle(std::move(idle)), m_offs(std::move(offs)), m_reason(std::move(reason))
    {}
    std::optional<std::uint64_t> idleMilliseconds() override
    {
        if (!m_reason.empty())
            return std::nullopt;
        return m_idle->load();
    }
    bool monitorOff() override
    {
        if (!m_reason.empty())
            return false;
        ++*m_offs;
        return true;
    }
    std::string unavailableReason() const override { return m_reason; }

private:
    std::shared_ptr<std::atomic<std::uint64_t>> m_idle;
    std::shared_ptr<std::atomic<int>> m_offs;
    std::string m_reason;
};

TEST(IdleWatch, SendsTheCommandWhileIdleAndStopsAtOnce)
{
    auto idleMs = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto offs = std::make_shared<std::atomic<int>>(0);
    // Minutes since midnight: 570 is split below into 570 / 60 = 9 and 570 % 60 = 30, so 9:30.
    auto clock = std::make_shared<std::atomic<int>>(9 * 60 + 30);
    // The clock, the monitor factory and the pause between checks are passed in. One millisecond
    // lets many checks happen within a short test.
    IdleWatch watch(
        [clock] {
            return IdleWatch::Clock{clock->load() / 60, clock->load() % 60};
        },
        [=] { return std::make_unique<FakeMonitor>(idleMs, offs, ""); },
        std::chrono::milliseconds(1));
    watch.start({9, 18, 10});
    // Waiting for several checks first proves that the thread has run; otherwise the zero below
    // would hold even if it had never started.
    ASSERT_TRUE(test::eventually([&] { return watch.checks() >= 5; }));
    EXPECT_EQ(offs->load(), 0); // the user is active
    *idleMs = 10 * 60000;
    // 9:30 is already 30 minutes into the window, so ten minutes of idling is enough. The command
    // is repeated on later checks, not sent once per idle period.
    ASSERT_TRUE(test::eventually([&] { return offs->load() >= 3; })); // sent again and again
    *clock = 19 * 60;
    // Read after the clock has moved to 1140 minutes, which is 19:00 and past the end hour. Read
    // before the move, the count could be exceeded by several commands that were still allowed.
    const int sent = watch.commandsSent();
    const int checked = watch.checks();
    ASSERT_TRUE(test::eventually([&] { return watch.checks() >= checked + 5; }));
    EXPECT_LE(watch.commandsSent(), sent + 1); // at most the check already under way
    watch.stop();
    EXPECT_FALSE(watch.running());
    // A second start after a stop runs one thread again.
    watch.start({0, 24, 5});
    EXPECT_TRUE(watch.running());
    watch.stop();
}

TEST(IdleWatch, UnavailableMonitorSaysWhy)
{
    auto idleMs = std::make_shared<std::atomic<std::uint64_t>>(1u << 30);
    // About 12 days of idling, far beyond the default wait, so only the unavailable monitor can
    // keep the counter at 0.
    auto offs = std::make_shared<std::atomic<int>>(0);
    IdleWatch watch(
        [] {
            return IdleWatch::Clock{12, 0};
        },
        [=] { return std::make_unique<FakeMonitor>(idleMs, offs, "no display"); },
        std::chrono::milliseconds(1));
    watch.start({});
    // An unavailable monitor does not end the watch; the checks go on counting.
    ASSERT_TRUE(test::eventually([&] { return watch.checks() >= 3; }));
    EXPECT_EQ(watch.unavailableReason(), "no display");
    EXPECT_EQ(offs->load(), 0);
}

TEST(IdleMonitor, WithoutADisplayItSaysSo)
{
    const char* saved = std::getenv("DISPLAY");
    // Copied before unsetenv, because the pointer from getenv may no longer be valid once the
    // environment changes.
    const std::string keep = saved ? saved : "";
    ::unsetenv("DISPLAY");
    auto monitor = idle::makeSessionIdleMonitor();
    EXPECT_FALSE(monitor->unavailableReason().empty());
    EXPECT_FALSE(monitor->idleMilliseconds());
    EXPECT_FALSE(monitor->monitorOff());
    // Puts the variable back for the tests that follow. The checks above are EXPECTs, so a failure
    // still reaches this line, where an ASSERT would return before it.
    if (saved)
        ::setenv("DISPLAY", keep.c_str(), 1);
}

TEST(IdleMonitor, OnAnX11DisplayReadsTheIdleTimeAndTurnsTheMonitorOff)
{
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        GTEST_SKIP() << "no X11 display (run under xvfb-run to see the real seam)";
    auto monitor = idle::makeSessionIdleMonitor();
    if (monitor->idleMilliseconds() == std::nullopt)
        GTEST_SKIP() << "this display offers no idle time: " << monitor->unavailableReason();
    EXPECT_LT(*monitor->idleMilliseconds(), 24ull * 3600 * 1000);
    // The idle time can be readable on a display that cannot switch the monitor off. The reason is
    // then not empty and the command is not tried.
    if (monitor->unavailableReason().empty()) {
        EXPECT_TRUE(monitor->monitorOff());
    }
}

TEST(DesktopIdle, GnomeIdleTimeAndDisplayPowerOverTheSessionBus)
{
    test::PrivateBus bus;
    if (bus.address().empty())
        GTEST_SKIP() << "dbus-daemon could not be started";
    // With no service on the bus there is still a monitor object, which returns no idle time and
    // gives the reason.
    auto none = makeDBusIdleMonitor(bus.address());
    EXPECT_FALSE(none->idleMilliseconds());
    EXPECT_NE(none->unavailableReason().find("no idle time"), std::string::npos);
    test::TempFolder temp;
    const std::string record = temp.file("calls");
    ASSERT_TRUE(bus.startService({"mutter", record, "654321"}, "org.gnome.Mutter.IdleMonitor"));
    auto monitor = makeDBusIdleMonitor(bus.address());
    EXPECT_EQ(monitor->unavailableReason(), "");
    EXPECT_EQ(monitor->idleMilliseconds(), 654321u);
    EXPECT_TRUE(monitor->monitorOff());
    std::ifstream in(record);
    std::string line;
    std::getline(in, line);
    // The service's own record shows that monitorOff() reached it, beyond the true it returned.
    EXPECT_EQ(line, "PowerSaveMode 3");
}

class DiskFixture : public ::testing::Test
{
protected:
    void write(const std::string& relative, const std::string& content)
    {
        const fs::path path = m_temp.path() + "/" + relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << content;
    }
    void SetUp() override
    {
        write("sys/block/sda/device/model", "ST1000DM003-1CH1  \n");
        // Thousandths of a degree: 41000 is 41, and 38850 becomes 38 because the fraction is
        // dropped, not rounded.
        write("sys/block/sda/device/hwmon/hwmon3/temp1_input", "41000\n");
        write("sys/block/nvme0n1/device/model", "Samsung SSD 980\n");
        // Here hwmon2 lies directly in the device folder, while sda has a hwmon folder in between.
        // Both layouts have to be found.
        write("sys/block/nvme0n1/device/hwmon2/temp1_input", "38850\n");
        write("sys/block/sdb/device/model", "Garbage Disk\n");
        write("sys/block/sdb/device/hwmon/hwmon4/temp1_input", "hot\n");
        write("sys/block/loop0/size", "0\n");
        write("sys/block/sr0/device/model", "DVD\n");
        // vda has no model file, so its name is put together from the disk and the last part of
        // the driver link.
        fs::create_directories(m_temp.path() + "/sys/block/vda/device");
        fs::create_directories(m_temp.path() + "/sys/bus/virtio/drivers/virtio_blk");
        fs::create_symlink(m_temp.path() + "/sys/bus/virtio/drivers/virtio_blk",
                           m_temp.path() + "/sys/block/vda/device/driver");
        sources.sysRoot = m_temp.path() + "/sys";
        sources.devRoot = "/dev";
        // The figures are hours, then degrees. The 45 for sda differs from the 41 in hwmon, so the
        // test can tell which source won.
        sources.udisks = [] {
            return std::vector<UDisksDrive>{{"/dev/sda", "ST1000", {1234, 45}},
                                            {"/dev/sdb", "Garbage", {77, std::nullopt}}};
        };
        // Gives no figures, so no real device is asked; a test that needs SMART values sets its
        // own function.
        sources.smart = [](const DiskDrive&) { return DiskFigures{}; };
    }
    test::TempFolder m_temp;
    DiskSources sources;
};

TEST_F(DiskFixture, DrivesFiguresAndRecords)
{
    DiskInformation information(sources);
    information.refreshDrives();
    const auto& drives = information.drives();
    // The drives come sorted by name: nvme0n1, sda, sdb, vda. These positions are the indexes
    // passed to fill() below.
    ASSERT_EQ(drives.size(), 4u); // no loop and no optical drive
    EXPECT_EQ(drives[0].name, "nvme0n1");
    EXPECT_EQ(drives[1].model, "ST1000DM003-1CH1");
    EXPECT_EQ(drives[3].model, "vda (virtio_blk)");

    // One record is reused for each call, so fill() has to overwrite the figures of the drive
    // before. An unknown figure is -1 and its bit in known is clear.
    QzDiskRecord record;
    ASSERT_TRUE(information.fill(0, record));
    EXPECT_STREQ(record.model, "Samsung SSD 980");
    EXPECT_EQ(record.celsius, 38); // the nvme hwmon
    EXPECT_EQ(record.hours, -1);
    EXPECT_EQ(record.known, kTemperatureKnown);
    ASSERT_TRUE(information.fill(1, record));
    EXPECT_EQ(record.celsius, 41); // hwmon before UDisks2
    EXPECT_EQ(record.hours, 1234); // UDisks2
    EXPECT_EQ(record.known, kHoursKnown | kTemperatureKnown);
    ASSERT_TRUE(information.fill(2, record));
    EXPECT_EQ(record.celsius, -1); // garbage in hwmon, nothing from UDisks2
    EXPECT_EQ(record.hours, 77);
    ASSERT_TRUE(information.fill(3, record));
    EXPECT_EQ(record.known, 0); // a virtual disk without any source: the model alone
    EXPECT_FALSE(information.fill(4, record));

    // The record's bytes where the page reads them.
    unsigned char bytes[532];
    // The failed fill(4) has left the record as it was, so it still describes vda. The model
    // starts at byte 4, and celsius takes the last four bytes, 528 to 531; moving a field would
    // break readers that use fixed offsets.
    std::memcpy(bytes, &record, sizeof bytes);
    std::int32_t celsius = 0;
    std::memcpy(&celsius, bytes + 528, 4);
    EXPECT_EQ(celsius, -1);
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 4), "vda (virtio_blk)");
}

TEST_F(DiskFixture, DirectSmartFillsWhatIsMissing)
{
    // vda has no figures from hwmon or UDisks2, so both values can only come from here.
    sources.smart = [](const DiskDrive& drive) {
        return drive.name == "vda" ? DiskFigures{5000, 33} : DiskFigures{};
    };
    DiskInformation information(sources);
    information.refreshDrives();
    QzDiskRecord record;
    ASSERT_TRUE(information.fill(3, record));
    EXPECT_EQ(record.hours, 5000);
    EXPECT_EQ(record.celsius, 33);
}

TEST(UDisks, DrivesFromTheStandInService)
{
    test::PrivateBus bus;
    if (bus.address().empty())
        GTEST_SKIP() << "dbus-daemon could not be started";
    EXPECT_TRUE(readUDisks(bus.address()).empty()); // no service: nothing, no crash
    // Each drive takes four arguments: device, model, hours and temperature in kelvin. 313.15 -
    // 273.15 = 40 degrees; the -1 and the 0 of the second drive must come out as unknown.
    ASSERT_TRUE(bus.startService(
        {"udisks", "sda", "WDC WD10", "100", "313.15", "sdb", "USB Stick", "-1", "0"},
        "org.freedesktop.UDisks2"));
    auto drives = readUDisks(bus.address());
    ASSERT_EQ(drives.size(), 2u);
    // Sorted first, so the checks do not depend on the order in which the service lists its
    // drives.
    std::sort(drives.begin(), drives.end(),
              [](const UDisksDrive& a, const UDisksDrive& b) { return a.device < b.device; });
    EXPECT_EQ(drives[0].device, "/dev/sda");
    EXPECT_EQ(drives[0].model, "WDC WD10");
    EXPECT_EQ(drives[0].figures.hours, 100);
    EXPECT_EQ(drives[0].figures.celsius, 40);
    EXPECT_EQ(drives[1].device, "/dev/sdb");
    EXPECT_FALSE(drives[1].figures.hours);
    EXPECT_FALSE(drives[1].figures.celsius);
}

TEST(QzFSysInfo, FourExportsOnThisMachine)
{
    module::Module library(test::builtProgramFolder() + "/QzFSysInfo.so");
    ASSERT_TRUE(library) << library.error();
    int (*init)() = nullptr;
    int (*count)() = nullptr;
    int (*info)(int, void*) = nullptr;
    void (*uninit)() = nullptr;
    ASSERT_TRUE(library.resolveAll({{"QzSysInfoInit", init},
                                    {"QzSysInfoGetDriveNum", count},
                                    {"QzSysInfoGetInfo", info},
                                    {"QzSysInfoUninit", uninit}}));
    // Plain bytes of the record's size, as a caller sees them that knows only the layout.
    unsigned char record[532];
    EXPECT_EQ(info(0, record), 0); // before init
    init();
    const int drives = count();
    // A machine may have no drive to list; the loop is then simply skipped.
    EXPECT_GE(drives, 0);
    for (int i = 0; i < drives; ++i) {
        // Filled with non-zero bytes, so the end of the model text has to be written by the
        // library and cannot be a leftover zero.
        std::memset(record, 0xAA, sizeof record);
        ASSERT_EQ(info(i, record), 1);
        EXPECT_GT(std::strlen(reinterpret_cast<const char*>(record + 4)), 0u);
    }
    // An index equal to the count, a negative index and a null record are each refused with 0.
    EXPECT_EQ(info(drives, record), 0);
    EXPECT_EQ(info(-1, record), 0);
    EXPECT_EQ(info(0, nullptr), 0);
    uninit();
    // After uninit the library reports no drives, whatever it had found before.
    EXPECT_EQ(count(), 0);
}

} // namespace
} // namespace qz::power
