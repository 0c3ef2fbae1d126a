#pragma once
// CMyPcInformation: the read-only summary of the computer that the PC information page shows,
// collected once from Linux's own sources (procfs, sysfs, the mount table, getifaddrs, the DMI
// table, os-release, the locale, CUPS). No window is needed; the page passes the screen's figures
// in and builds its labels and tree from the record and the tree lines made here.
//
// Every root is injectable, so tests run over small fixture trees.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qz::pcinfo {

// Capacities in characters including the terminating NUL of the record's fields.
inline constexpr std::size_t kFixedDrivesCapacity = 1024;
inline constexpr std::size_t kProcessorNameCapacity = 50;
inline constexpr std::size_t kMemoryCapacity = 40;
inline constexpr std::size_t kEditionCapacity = 100;
inline constexpr std::size_t kMacCapacity = 30;
inline constexpr std::size_t kDirectoriesCapacity = 50;
inline constexpr std::size_t kVideoCapacity = 100;
inline constexpr std::size_t kResolutionCapacity = 60;
inline constexpr std::size_t kRegionCapacity = 30;
inline constexpr std::size_t kNetworkCardCapacity = 110;
inline constexpr std::size_t kBiosCapacity = 50;
inline constexpr std::size_t kMouseCapacity = 100;
inline constexpr std::size_t kKeyboardCapacity = 100;
inline constexpr std::size_t kColourCapacity = 100;
inline constexpr std::size_t kPrintersCapacity = 120;
inline constexpr std::size_t kSoundCapacity = 100;
inline constexpr std::size_t kDiskCapacity = 120;
inline constexpr std::size_t kCdromCapacity = 120;
inline constexpr std::size_t kIpCapacity = 30;

// The record of texts, each cut to its capacity less the NUL.
struct PcInformationRecord
{
    std::u16string fixedDrives;
    std::u16string processorName;
    std::u16string memory;
    std::u16string edition;
    std::u16string macAddress;
    std::u16string directories;
    std::u16string videoCard;
    std::u16string resolution;
    std::u16string region;
    std::u16string networkCard;
    std::u16string bios;
    std::u16string mouse;
    std::u16string keyboard;
    std::u16string colourQuality;
    std::u16string printers;
    std::u16string soundCard;
    std::u16string diskDrive;
    std::u16string cdrom;
    std::u16string ipAddress;
};

// One network interface as getifaddrs lists it.
struct Adapter
{
    std::string name;
    bool loopback = false;
    std::vector<std::string> ipv4; // dotted addresses in the order listed
};

// The space of a mounted file system, in bytes.
struct VolumeSpace
{
    std::uint64_t total = 0;
    std::uint64_t free = 0;      // free to everyone (the total free space)
    std::uint64_t available = 0; // free to the user
    std::uint64_t fsid = 0;      // the kernel's file system id (statvfs f_fsid)
};

// A fixed drive: a mounted real file system on a local, non-removable block device.
struct FixedDrive
{
    std::string mountPoint;
    std::string type;   // file system ("ext4", ...)
    std::string device; // "/dev/vda1"
    std::string major_minor;
    std::optional<VolumeSpace> space;
    // The number that stands in for the volume serial: the first 32 bits of the file system's
    // UUID (for FAT exactly its serial), else the low 32 bits of the kernel's file system id.
    std::optional<std::uint32_t> serial;
};

// The screen as the window system reports it.
struct Display
{
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;
    int refreshHz = 0; // 0 when unknown
};

// The processor values of the registry's processor view; nullopt where a value cannot be read.
struct Processor
{
    std::optional<std::u16string> name;       // "ProcessorNameString"
    std::optional<std::u16string> identifier; // "Identifier"
    std::optional<std::u16string> vendor;     // "VendorIdentifier"
    std::optional<unsigned> mhz;              // "~MHz"
};

// Where the collector looks. Every member has the system's default.
struct Sources
{
    std::string procRoot = "/proc";
    std::string sysRoot = "/sys";
    std::string devRoot = "/dev";
    std::vector<std::string> osReleaseFiles = {"/etc/os-release", "/usr/lib/os-release"};
    // The network interfaces (default getifaddrs).
    std::function<std::vector<Adapter>()> adapters;
    // The space of a mount point (default statvfs).
    std::function<std::optional<VolumeSpace>(const std::string&)> space;
    // The printer names (default CUPS' destinations).
    std::function<std::vector<std::string>()> printers;
    // The locale name ("ko_KR.UTF-8"; default from LC_ALL, LC_CTYPE, LANG).
    std::function<std::string()> locale;
    // The processor view (default the registry's CentralProcessor\0).
    std::function<Processor()> processor;
};

// Memory figures of /proc/meminfo.
struct Memory
{
    std::uint64_t totalBytes = 0;
    std::uint64_t availableBytes = 0;
    // 100 minus the memory load in per cent.
    int freePercent = 0;
};

class CMyPcInformation
{
public:
    explicit CMyPcInformation(Sources sources = {});

    // Fills the record and the drive list once; display gives the screen's figures.
    void collect(const Display& display);

    const PcInformationRecord& record() const { return m_record; }
    const std::vector<FixedDrive>& fixedDrives() const { return m_drives; }
    const Processor& processor() const { return m_processor; }
    const std::optional<Memory>& memory() const { return m_memory; }
    const Display& display() const { return m_display; }

    // The parts, each usable on its own.
    std::vector<FixedDrive> readFixedDrives() const;
    std::optional<Memory> readMemory() const;
    std::u16string readEdition() const;
    std::u16string readBios() const;
    std::u16string readRegion() const;
    std::u16string readVideoCard() const;
    std::u16string readSoundCard() const;
    std::u16string readDiskDrive() const;
    std::u16string readCdrom() const;
    std::u16string readInputDevice(bool keyboard) const;
    std::u16string readPrinters() const;
    // The first adapter that is not the loopback: MAC, description, addresses.
    void readNetwork(PcInformationRecord& record) const;

private:
    Sources m_sources;
    PcInformationRecord m_record;
    std::vector<FixedDrive> m_drives;
    Processor m_processor;
    std::optional<Memory> m_memory;
    Display m_display;
};

// Leading spaces removed and every double space reduced to one, in five passes.
std::u16string tidyProcessorName(std::u16string_view name);
// The colour quality text of a pixel depth.
std::u16string colourQualityText(int bitsPerPixel);
// "%d x %d 픽셀".
std::u16string resolutionText(int width, int height);
// The English country name of a locale's territory ("ko_KR.UTF-8" -> "Korea" shown as
// "대한민국"); empty when the locale names none.
std::u16string regionText(const std::string& locale);
// "%X" of the serial as its first four digits, "-" and its last four ("1234-ABCD").
std::u16string serialText(std::uint32_t serial);
// The first 32 bits of a file system UUID text ("1234-ABCD", "a1b2c3d4-..."), nullopt for
// text that holds fewer than eight hexadecimal digits.
std::optional<std::uint32_t> serialFromUuid(std::string_view uuid);

// The section lines of the information tree.
struct TreeNode
{
    std::u16string text;
    std::vector<TreeNode> children;
};
struct TreeSection
{
    std::u16string title;
    int icon = 0; // bitmap resource of the section's icon
    bool expanded = false;
    std::vector<TreeNode> lines;
};
std::vector<TreeSection> informationTree(const CMyPcInformation& information);

// The host's own name resolved to its first IPv4 address (dotted), nullopt on failure.
std::optional<std::string> localAddress();
// The logged-on user's name and the computer's name, nullopt when unknown.
std::optional<std::string> userName();
std::optional<std::string> computerName();

} // namespace qz::pcinfo
