/*
 * Lists the block devices under sysfs and gathers running hours and temperature for each from
 * several sources. refreshDrives() builds the list whose positions fill() takes as its index, so
 * it must run first, and a later refresh may shift those positions. For each request figures()
 * goes from the cheapest source to the most intrusive and fills only the gaps, so the hours and
 * the temperature of one drive may come from different places. Nothing is cached: every fill()
 * reads the figures again.
 */
#include "tools/power/disk_info.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <atasmart.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/nvme_ioctl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/text.h"

namespace qz::power {
namespace {

// Gives the first line of a sysfs file without its trailing blanks. A missing file, an empty
// value, one over 256 bytes or one with control characters all come back as nullopt, so callers
// have one failure case to handle.
std::optional<std::string> attribute(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::string value;
    std::getline(in, value);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r' || value.back() == '\t'))
        value.pop_back();
    if (value.empty() || value.size() > 256)
        return std::nullopt;
    // The unsigned type matters: bytes of 0x80 and above, as in UTF-8 text, would be negative in a
    // signed char and be taken for control characters.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7F)
            return std::nullopt;
    return value;
}

std::vector<std::string> entries(const std::string& folder)
{
    std::vector<std::string> names;
    if (auto list = std::unique_ptr<DIR, int (*)(DIR*)>(::opendir(folder.c_str()), ::closedir)) {
        while (dirent* e = ::readdir(list.get()))
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
    }
    // readdir gives no fixed order; sorting keeps the drive indexes the same between refreshes as
    // long as the devices are the same.
    std::sort(names.begin(), names.end());
    return names;
}

std::string driverOf(const std::string& deviceFolder)
{
    char buffer[4096];
    const ssize_t length =
        ::readlink((deviceFolder + "/driver").c_str(), buffer, sizeof buffer - 1);
    if (length <= 0)
        return {};
    // readlink writes no terminating NUL, so the length it returned bounds the text. A target
    // ending in "/drivers/virtio_blk" gives "virtio_blk".
    const std::string target(buffer, static_cast<std::size_t>(length));
    return target.substr(target.find_last_of('/') + 1);
}

bool isPhysicalDiskName(const std::string& name)
{
    for (const char* prefix : {"loop", "ram", "zram", "nbd", "rbd", "sr", "fd", "dm-", "md"})
        if (name.rfind(prefix, 0) == 0)
            return false;
    return true;
}

// A plausible temperature in milli-degrees from a hwmon file.
std::optional<int> milliCelsius(const std::string& path)
{
    const auto text = attribute(path);
    if (!text)
        return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(text->c_str(), &end, 10);
    // The whole text must be a number from -40 to 150 degrees in thousandths; 42850 passes and
    // becomes 42, as the division drops the fraction.
    if (!end || *end || value < -40000 || value > 150000)
        return std::nullopt;
    return static_cast<int>(value / 1000);
}

DiskFigures ataSmart(const std::string& device)
{
    DiskFigures figures;
    SkDisk* disk = nullptr;
    if (sk_disk_open(device.c_str(), &disk) < 0 || !disk)
        return figures;
    SkBool available = FALSE;
    // The order matters: the SMART data has to be read into the disk object before the getters
    // below can answer from it.
    if (sk_disk_smart_is_available(disk, &available) == 0 && available &&
        sk_disk_smart_read_data(disk) == 0) {
        std::uint64_t ms = 0;
        if (sk_disk_smart_get_power_on(disk, &ms) == 0 && ms > 0)
            figures.hours = static_cast<std::int64_t>(ms / 3600000u);
        std::uint64_t mkelvin = 0;
        // The library reports thousandths of a kelvin: 315150 less 273150 is 42000, which gives
        // 42. The signed cast keeps readings below freezing from wrapping, and zero is taken as no
        // reading.
        if (sk_disk_smart_get_temperature(disk, &mkelvin) == 0 && mkelvin > 0)
            figures.celsius =
                static_cast<int>((static_cast<std::int64_t>(mkelvin) - 273150) / 1000);
    }
    sk_disk_free(disk);
    return figures;
}

DiskFigures nvmeHealth(const std::string& device)
{
    DiskFigures figures;
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return figures;
    unsigned char log[512] = {};
    nvme_admin_cmd command{};
    command.opcode = 0x02; // Get Log Page
    // All ones addresses the controller as a whole instead of a single namespace.
    command.nsid = 0xFFFFFFFFu;
    command.addr = reinterpret_cast<std::uintptr_t>(log);
    command.data_len = sizeof log;
    // The upper half holds the length in 32-bit words less one, here 512 / 4 - 1 = 127; the low
    // byte selects the log page.
    command.cdw10 = ((sizeof log / 4 - 1) << 16) | 0x02; // SMART / health information
    if (::ioctl(fd, NVME_IOCTL_ADMIN_CMD, &command) == 0) {
        // The temperature is a little-endian 16-bit kelvin value at the odd offset 1, so it is put
        // together from bytes: 0x3B and 0x01 make 315, which is 42 degrees.
        const int kelvin = log[1] | (log[2] << 8);
        if (kelvin > 0)
            figures.celsius = kelvin - 273;
        std::uint64_t hours = 0;
        std::memcpy(&hours, log + 128, sizeof hours); // the low half of a 128-bit count
        // Clearing the top bit keeps the signed result from turning negative.
        figures.hours = static_cast<std::int64_t>(hours & 0x7FFFFFFFFFFFFFFFull);
    }
    ::close(fd);
    return figures;
}

} // namespace

DiskFigures readSmartDirectly(const DiskDrive& drive)
{
    if (::geteuid() != 0)
        return {};
    if (drive.name.rfind("nvme", 0) == 0)
        return nvmeHealth(drive.device);
    return ataSmart(drive.device);
}

DiskInformation::DiskInformation(DiskSources sources) : m_sources(std::move(sources))
{
    // The lambda is needed because readUDisks takes an address, and its default argument is lost
    // when it is used as a plain function pointer.
    if (!m_sources.udisks)
        m_sources.udisks = [] { return readUDisks(); };
    if (!m_sources.smart)
        m_sources.smart = readSmartDirectly;
}

void DiskInformation::refreshDrives()
{
    m_drives.clear();
    for (const std::string& name : entries(m_sources.sysRoot + "/block")) {
        if (!isPhysicalDiskName(name) || name.find('/') != std::string::npos)
            continue;
        const std::string folder = m_sources.sysRoot + "/block/" + name;
        DiskDrive drive;
        drive.name = name;
        drive.device = m_sources.devRoot + "/" + name;
        if (auto model = attribute(folder + "/device/model")) {
            drive.model = *model;
        } else {
            // Without a model text the driver tells the drive apart, as in "vda (virtio_blk)".
            const std::string driver = driverOf(folder + "/device");
            drive.model = driver.empty() ? name : name + " (" + driver + ")";
        }
        m_drives.push_back(std::move(drive));
    }
}

std::optional<int> DiskInformation::hwmonCelsius(const DiskDrive& drive) const
{
    const std::string device = m_sources.sysRoot + "/block/" + drive.name + "/device";
    // drivetemp: device/hwmon/hwmonN; nvme: the controller's hwmonN beside it.
    for (const std::string& folder : {device + "/hwmon", device}) {
        for (const std::string& entry : entries(folder)) {
            // The second pass searches the device folder itself, where the plain "hwmon" folder
            // already covered by the first pass turns up again.
            if (entry.rfind("hwmon", 0) != 0 || entry == "hwmon")
                continue;
            if (auto celsius = milliCelsius(folder + "/" + entry + "/temp1_input"))
                return celsius;
        }
    }
    return std::nullopt;
}

DiskFigures DiskInformation::figures(const DiskDrive& drive) const
{
    DiskFigures result;
    result.celsius = hwmonCelsius(drive);
    const auto merge = [&](const DiskFigures& more) {
        if (!result.hours && more.hours)
            result.hours = more.hours;
        if (!result.celsius && more.celsius)
            result.celsius = more.celsius;
    };
    // Asked even when hwmon gave a temperature, because hwmon supplies no hours. The match uses
    // "/dev/" and not devRoot, since UDisks2 reports real device paths.
    for (const UDisksDrive& entry : m_sources.udisks())
        if (entry.device == "/dev/" + drive.name)
            merge(entry.figures);
    // The direct read touches the device, so it is left out once both figures are known.
    if (!result.hours || !result.celsius)
        merge(m_sources.smart(drive));
    return result;
}

bool DiskInformation::fill(std::size_t index, QzDiskRecord& record) const
{
    if (index >= m_drives.size())
        return false;
    const DiskDrive& drive = m_drives[index];
    std::memset(&record, 0, sizeof record);
    text::copyToBuffer(record.model, sizeof record.model, drive.model);
    const DiskFigures found = figures(drive);
    // Below zero a temperature can truly be -1, so the bits in known, not the -1, tell whether a
    // figure was found.
    record.hours = -1;
    record.celsius = -1;
    if (found.hours) {
        record.known |= kHoursKnown;
        // Hours beyond 32 bits are held at INT32_MAX so that they cannot wrap to a negative count.
        record.hours = static_cast<std::int32_t>(std::min<std::int64_t>(*found.hours, INT32_MAX));
    }
    if (found.celsius) {
        record.known |= kTemperatureKnown;
        record.celsius = *found.celsius;
    }
    return true;
}

} // namespace qz::power
