#pragma once
// The drives' model, running hours and temperature for QzFSysInfo.so: the kernel's hwmon
// temperatures (drivetemp for SATA, the nvme hwmon) without root, UDisks2's SMART figures over
// D-Bus where it offers them, and SMART read directly when running as root (ATA through
// libatasmart, NVMe through its health log). A figure no source gives stays unknown.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qz::power {

// The 532-byte record of one drive, as QzSysInfoGetInfo fills it.
struct QzDiskRecord
{
    std::int32_t known;   // bit 0: hours known, bit 1: temperature known
    char model[520];      // 8-bit text, NUL-terminated
    std::int32_t hours;   // accumulated running hours, -1 when unknown
    std::int32_t celsius; // degrees Celsius, -1 when unknown
};
static_assert(sizeof(QzDiskRecord) == 532);
static_assert(offsetof(QzDiskRecord, model) == 4);
static_assert(offsetof(QzDiskRecord, hours) == 524);
static_assert(offsetof(QzDiskRecord, celsius) == 528);

inline constexpr std::int32_t kHoursKnown = 1;
inline constexpr std::int32_t kTemperatureKnown = 2;

// A drive of the machine.
struct DiskDrive
{
    std::string name;   // "sda", "nvme0n1"
    std::string device; // "/dev/sda"
    std::string model;
};

// SMART-like figures of one source.
struct DiskFigures
{
    std::optional<std::int64_t> hours;
    std::optional<int> celsius;
};

// What UDisks2 says about a drive (matched by its block device).
struct UDisksDrive
{
    std::string device; // "/dev/sda"
    std::string model;
    DiskFigures figures;
};

struct DiskSources
{
    std::string sysRoot = "/sys";
    std::string devRoot = "/dev";
    // UDisks2's drives (default: the system bus; empty when it is not there).
    std::function<std::vector<UDisksDrive>()> udisks;
    // Direct SMART of a device path (default: libatasmart or the NVMe health log as root,
    // nothing otherwise).
    std::function<DiskFigures(const DiskDrive&)> smart;
};

// UDisks2's drives over the bus at address (empty: the system bus); empty when the service is
// missing or answers with an error.
std::vector<UDisksDrive> readUDisks(const std::string& busAddress = {});
// SMART read from the device itself; nothing without root or SMART.
DiskFigures readSmartDirectly(const DiskDrive& drive);

class DiskInformation
{
public:
    explicit DiskInformation(DiskSources sources = {});
    // Lists the physical drives (no loop, RAM, optical or floppy devices), by name.
    void refreshDrives();
    const std::vector<DiskDrive>& drives() const { return m_drives; }
    // The figures of a drive from every source, first known value wins: hwmon, UDisks2, SMART.
    DiskFigures figures(const DiskDrive& drive) const;
    // The record of drive index; false for an index out of range.
    bool fill(std::size_t index, QzDiskRecord& record) const;

private:
    std::optional<int> hwmonCelsius(const DiskDrive& drive) const;

    DiskSources m_sources;
    std::vector<DiskDrive> m_drives;
};

} // namespace qz::power
