/*
 * Gathers facts about the PC from procfs, sysfs, /dev links, CUPS and the registry layer, and lays
 * them out as a tree of labelled Korean lines. The constructor fills in a system reader for each
 * data source the caller left unset, and collect() then runs the readers and stores drives,
 * processor, memory and display beside a record of texts cut to fixed capacities.
 * informationTree() only formats that stored state, so collect() has to run first for it to show
 * anything. Readers treat a missing or malformed source as an empty or absent value and carry on.
 * The address, user and computer name functions at the end stand apart and query the system on
 * every call.
 */
#include "tools/pcinfo/pc_information.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <arpa/inet.h>
#include <cups/cups.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QLocale>
#include <QString>

#include "platform/registry.h"
#include "platform/text.h"

namespace qz::pcinfo {
namespace {

constexpr const char16_t* kNoInformation = u"정보 없음";

// The capacities count a terminator, so one unit is held back: a capacity of 32 allows 31 units of
// text. A capacity of 0 would wrap around to a huge limit, so callers must pass at least 1.
std::u16string cut(std::u16string_view text, std::size_t capacity)
{
    return std::u16string(text::cutAtBoundary(text, capacity - 1));
}

std::u16string W(const std::string& utf8)
{
    return text::fromUtf8(utf8);
}

// A whole small file; nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // An empty file comes back as an empty string, not nullopt, which lets callers tell "empty"
    // from "could not be opened".
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return out.str();
}

// Strips blanks at both ends and leaves inner ones alone. The view is only narrowed, and the copy
// is made at the end, so the result does not depend on the caller's buffer.
std::string trim(std::string_view text)
{
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

// A one-line sysfs attribute, trimmed; only printable text counts (garbage gives nullopt).
std::optional<std::string> attribute(const std::string& path)
{
    auto content = readFile(path);
    if (!content)
        return std::nullopt;
    std::string value = trim(*content);
    // Empty and oversized values count as absent, so a caller that gets a value can rely on 1 to
    // 256 bytes.
    if (value.empty() || value.size() > 256)
        return std::nullopt;
    // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative,
    // compare below 0x20 and be rejected as control characters.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7F)
            return std::nullopt;
    return value;
}

// A name without a slash is returned whole and an empty path gives an empty name, so a failed
// linkTarget() passes through as "no name".
std::string baseName(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads one link level without resolving it, so the result may be relative, such as "../../sda2".
// Callers take only its base name.
std::string linkTarget(const std::string& path)
{
    char buffer[PATH_MAX];
    // readlink() does not terminate the buffer, which is why the string is built from the returned
    // length.
    const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (length <= 0)
        return {};
    return std::string(buffer, static_cast<std::size_t>(length));
}

// Resolves every link in the path, and gives an empty string when some part of it does not exist.
std::string realPath(const std::string& path)
{
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer))
        return {};
    return buffer;
}

// "0x1af4" -> "1af4".
std::string hexId(const std::string& path)
{
    auto value = attribute(path);
    if (!value)
        return {};
    std::string id = *value;
    if (id.rfind("0x", 0) == 0)
        id.erase(0, 2);
    // Accepts 1 to 8 hex digits after the optional prefix. The lambda takes an unsigned char
    // because isxdigit() is undefined for negative values.
    if (id.empty() || id.size() > 8 ||
        !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return {};
    return id;
}

// A device's description from sysfs: its driver and, for a bus with ids, "vendor:device".
std::string deviceDescription(const std::string& deviceFolder)
{
    // A device without a bound driver has no such link, and the empty target then gives an empty
    // driver name.
    const std::string driver = baseName(linkTarget(deviceFolder + "/driver"));
    const std::string vendor = hexId(deviceFolder + "/vendor");
    const std::string device = hexId(deviceFolder + "/device");
    std::string text = driver;
    // The ids are added only as a pair. Driver "virtio_net" with ids 1af4 and 1000 gives
    // "virtio_net (1af4:1000)", without a driver it is "(1af4:1000)", and with neither the text is
    // empty, which callers use as "no such device".
    if (!vendor.empty() && !device.empty())
        text += (text.empty() ? "" : " ") + ("(" + vendor + ":" + device + ")");
    return text;
}

// Follows the POSIX precedence for the character type locale: LC_ALL overrides LC_CTYPE, which
// overrides LANG. A variable set to an empty string counts as unset, so the next one is tried.
std::string localeName()
{
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return value;
    }
    return {};
}

// getifaddrs() gives one entry per address, so entries with the same interface name are merged
// into one Adapter. The order of first appearance is kept, and an interface without IPv4 is still
// listed with no addresses.
std::vector<Adapter> systemAdapters()
{
    std::vector<Adapter> adapters;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return adapters;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name)
            continue;
        auto found = std::find_if(adapters.begin(), adapters.end(),
                                  [&](const Adapter& a) { return a.name == entry->ifa_name; });
        if (found == adapters.end()) {
            adapters.push_back({entry->ifa_name, (entry->ifa_flags & IFF_LOOPBACK) != 0, {}});
            // push_back() may reallocate and invalidate the iterator, so it is taken again before
            // use below.
            found = adapters.end() - 1;
        }
        // ifa_addr may be null for an interface without an address. The family check also makes
        // the cast to sockaddr_in valid.
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
                found->ipv4.push_back(text);
        }
    }
    ::freeifaddrs(list);
    return adapters;
}

std::optional<VolumeSpace> systemSpace(const std::string& mountPoint)
{
    struct statvfs info
    {};
    if (::statvfs(mountPoint.c_str(), &info) != 0)
        return std::nullopt;
    VolumeSpace space;
    // Block counts are in units of f_frsize, not f_bsize. The cast widens the count before the
    // multiplication: 262144 blocks of 4096 bytes make 1073741824 bytes. f_bfree includes blocks
    // reserved for root, while f_bavail leaves them out.
    space.total = static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize;
    space.free = static_cast<std::uint64_t>(info.f_bfree) * info.f_frsize;
    space.available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    space.fsid = info.f_fsid;
    return space;
}

std::vector<std::string> cupsPrinters()
{
    std::vector<std::string> names;
    cups_dest_t* destinations = nullptr;
    const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &destinations);
    // A destination with an instance is a saved set of options for a queue, so skipping those
    // lists each queue once by its plain name.
    for (int i = 0; i < count; ++i)
        if (destinations[i].name && !destinations[i].instance)
            names.emplace_back(destinations[i].name);
    cupsFreeDests(count, destinations);
    return names;
}

// Gives the value only if it is a REG_SZ that fits the buffer; a longer one makes the query fail
// and counts as absent.
std::optional<std::u16string> registryText(HKEY key, const char16_t* name)
{
    char16_t buffer[256] = {};
    DWORD type = 0;
    // The size is in bytes and leaves out the last unit, which stays zero from the initialiser, so
    // the text is terminated even if the stored value is not.
    DWORD size = sizeof buffer - sizeof(char16_t);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return std::nullopt;
    // The query has set size to the bytes stored, so 20 bytes means at most 10 units are looked
    // at.
    return std::u16string(buffer, text::boundedLength(buffer, size / sizeof(char16_t)));
}

// Each field is read independently, so one missing value leaves the others usable. If the key
// itself cannot be opened, all fields stay unset.
Processor registryProcessor()
{
    Processor processor;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
        return processor;
    processor.name = registryText(key, u"ProcessorNameString");
    processor.identifier = registryText(key, u"Identifier");
    processor.vendor = registryText(key, u"VendorIdentifier");
    DWORD mhz = 0;
    DWORD type = 0;
    DWORD size = sizeof mhz;
    if (RegQueryValueExW(key, u"~MHz", nullptr, &type, reinterpret_cast<BYTE*>(&mhz), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD)
        processor.mhz = mhz;
    RegCloseKey(key);
    return processor;
}

// One line of mountinfo with the device numbers.
struct Mount
{
    std::string majorMinor;
    std::string root;
    std::string mountPoint;
    std::string type;
    std::string source;
};

// mountinfo writes blanks and backslashes in paths as a backslash and three octal digits. For
// "\040" this computes 0*64 + 4*8 + 0 = 32, a space. A backslash not followed by three octal
// digits is copied as it is.
std::string unescapeMount(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto octal = [&](std::size_t at) { return text[at] >= '0' && text[at] <= '7'; };
        // The bound i + 3 < size is tested first, so the octal() calls never index past the end.
        if (text[i] == '\\' && i + 3 < text.size() && octal(i + 1) && octal(i + 2) &&
            octal(i + 3)) {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                     (text[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += text[i];
    }
    return out;
}

// The number of optional fields before the "-" varies, so type and source are located from the
// separator and the rest by fixed position. In "25 1 8:2 / /home rw - ext4 /dev/sda2 rw" the
// separator is at index 6, the type is "ext4" and the source "/dev/sda2".
std::vector<Mount> parseMounts(const std::string& text)
{
    std::vector<Mount> mounts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        std::string part;
        while (fields >> part)
            parts.push_back(part);
        const auto separator = std::find(parts.begin(), parts.end(), "-");
        // These bounds guarantee that parts[2] to parts[4] come before the separator and that two
        // fields follow it. Lines that fail are skipped.
        if (parts.size() < 6 || separator == parts.end() || parts.end() - separator < 3 ||
            separator - parts.begin() < 6)
            continue;
        Mount mount;
        mount.majorMinor = parts[2];
        mount.root = unescapeMount(parts[3]);
        mount.mountPoint = unescapeMount(parts[4]);
        mount.type = *(separator + 1);
        mount.source = unescapeMount(*(separator + 2));
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

// Matches at the start of the name only, so "zram0" needs its own prefix beside "ram". Optical
// drives ("sr") and floppies ("fd") are excluded here as well, and readCdrom() looks up the "sr"
// devices itself.
bool isVirtualDiskName(const std::string& name)
{
    for (const char* prefix : {"loop", "ram", "zram", "nbd", "rbd", "sr", "fd"})
        if (name.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// The sysfs folder of a whole disk below /sys/block, for a block device's numbers.
std::string diskFolderOf(const std::string& sysRoot, const std::string& majorMinor)
{
    const std::string device = realPath(sysRoot + "/dev/block/" + majorMinor);
    if (device.empty())
        return {};
    // Only partitions have a "partition" file, and their folder lies inside the disk's folder. So
    // ".../block/sda/sda2" is shortened to ".../block/sda", while a filesystem on a whole disk
    // keeps its own folder.
    if (readFile(device + "/partition"))
        return device.substr(0, device.find_last_of('/'));
    return device;
}

} // namespace

// Removes leading spaces and shortens inner runs of spaces, which processor names often use as
// padding. A name of spaces only becomes empty.
std::u16string tidyProcessorName(std::u16string_view name)
{
    std::u16string text(name);
    text.erase(0, text.find_first_not_of(u' ') == std::u16string::npos
                      ? text.size()
                      : text.find_first_not_of(u' '));
    // Each pass turns every pair of spaces into one, so a run of n shrinks to n/2 rounded up. Five
    // passes reduce a run of up to 32 to a single space (32, 16, 8, 4, 2, 1); a run of 33 would
    // still leave two.
    for (int pass = 0; pass < 5; ++pass) {
        std::u16string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == u' ' && i + 1 < text.size() && text[i + 1] == u' ') {
                out += u' ';
                ++i;
                continue;
            }
            out += text[i];
        }
        text = std::move(out);
    }
    return text;
}

std::u16string colourQualityText(int bitsPerPixel)
{
    switch (bitsPerPixel) {
    case 16:
        return u"하이 칼라(16비트)";
    case 24:
        return u"트루 컬러(24비트)";
    case 32:
        return u"트루 컬러(32비트)";
    case 8:
        return u"256색";
    default:
        return W(text::format("%d 색", bitsPerPixel));
    }
}

std::u16string resolutionText(int width, int height)
{
    return W(text::format("%d x %d 픽셀", width, height));
}

// Turns a locale such as "ko_KR.UTF-8" into a territory name: the encoding and modifier are cut
// off, and "KR" is looked up through QLocale. Locales without a territory, such as "C", give an
// empty text.
std::u16string regionText(const std::string& locale)
{
    std::string name = locale.substr(0, locale.find_first_of(".@"));
    const auto underscore = name.find('_');
    if (underscore == std::string::npos || underscore + 1 >= name.size())
        return {};
    const QLocale parsed(QString::fromStdString(name));
    // QLocale falls back to another locale when it does not know the one asked for. Comparing its
    // territory part with the requested one rejects such a substitute instead of showing a wrong
    // country.
    if (parsed.territory() == QLocale::AnyTerritory ||
        parsed.name().section(u'_', 1) != QString::fromStdString(name.substr(underscore + 1)))
        return {};
    if (parsed.territory() == QLocale::SouthKorea)
        return u"대한민국";
    return QLocale::territoryToString(parsed.territory()).toStdU16String();
}

// Shows the high and low 16 bits as two groups, so 0x1234ABCD becomes "1234-ABCD".
std::u16string serialText(std::uint32_t serial)
{
    return W(text::format("%04X-%04X", serial >> 16, serial & 0xFFFF));
}

// Takes the first eight hex digits, ignoring dashes: both "1234-ABCD" and "1234abcd-55ef-..." give
// 0x1234ABCD. Fewer than eight digits, or another character before the eighth, gives nullopt;
// anything after the eighth is not looked at.
std::optional<std::uint32_t> serialFromUuid(std::string_view uuid)
{
    std::string digits;
    for (char c : uuid) {
        if (c == '-')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        digits += c;
        if (digits.size() == 8)
            return static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16));
    }
    return std::nullopt;
}

// After this every callable in m_sources is set, so the readers call them without checking.
// Supplied ones are kept, which allows single sources to be replaced.
CMyPcInformation::CMyPcInformation(Sources sources) : m_sources(std::move(sources))
{
    if (!m_sources.adapters)
        m_sources.adapters = systemAdapters;
    if (!m_sources.space)
        m_sources.space = systemSpace;
    if (!m_sources.printers)
        m_sources.printers = cupsPrinters;
    if (!m_sources.locale)
        m_sources.locale = localeName;
    if (!m_sources.processor)
        m_sources.processor = registryProcessor;
}

// Lists each mounted filesystem on a fixed disk once, in mountinfo order. An unreadable mountinfo
// gives an empty list.
std::vector<FixedDrive> CMyPcInformation::readFixedDrives() const
{
    std::vector<FixedDrive> drives;
    const auto text = readFile(m_sources.procRoot + "/self/mountinfo");
    if (!text)
        return drives;
    std::set<std::string> seen;
    for (const Mount& mount : parseMounts(*text)) {
        // A root other than "/" means that only a subfolder is mounted, as with a bind mount.
        // Sources outside /dev/ are pseudo or network filesystems. For a device mounted more than
        // once, the first accepted mount wins.
        if (mount.root != "/" || mount.source.rfind("/dev/", 0) != 0 ||
            seen.count(mount.majorMinor))
            continue;
        const std::string disk = diskFolderOf(m_sources.sysRoot, mount.majorMinor);
        if (disk.empty() || isVirtualDiskName(baseName(disk)))
            continue;
        // A missing attribute is taken as "0", so a disk that says nothing about it counts as
        // fixed.
        if (attribute(disk + "/removable").value_or("0") != "0")
            continue;
        seen.insert(mount.majorMinor);
        FixedDrive drive;
        drive.mountPoint = mount.mountPoint;
        drive.type = mount.type;
        drive.device = mount.source;
        drive.major_minor = mount.majorMinor;
        drive.space = m_sources.space(mount.mountPoint);
        const std::string uuids = m_sources.devRoot + "/disk/by-uuid";
        const std::string deviceName = baseName(mount.source);
        // The names are collected and sorted before the loop starts, so the result does not depend
        // on directory order. The temporary vector lives until the loop ends. If the folder cannot
        // be opened the list is empty, and unique_ptr does not call closedir() on null.
        for (const std::string& entry : [&] {
                 std::vector<std::string> names;
                 if (auto list = std::unique_ptr<DIR, int (*)(DIR*)>(::opendir(uuids.c_str()),
                                                                     ::closedir)) {
                     while (dirent* e = ::readdir(list.get()))
                         if (e->d_name[0] != '.')
                             names.emplace_back(e->d_name);
                 }
                 std::sort(names.begin(), names.end());
                 return names;
             }()) {
            // The links have relative targets such as "../../sda2", so base names are compared.
            // The search stops at the first match even if its UUID yields no serial.
            if (baseName(linkTarget(uuids + "/" + entry)) == deviceName) {
                drive.serial = serialFromUuid(entry);
                break;
            }
        }
        // Without a usable UUID the low 32 bits of the filesystem id stand in. An id of 0 means
        // none was reported, and the serial stays unset.
        if (!drive.serial && drive.space && drive.space->fsid != 0)
            drive.serial = static_cast<std::uint32_t>(drive.space->fsid & 0xFFFFFFFFu);
        drives.push_back(std::move(drive));
    }
    return drives;
}

std::optional<Memory> CMyPcInformation::readMemory() const
{
    const auto text = readFile(m_sources.procRoot + "/meminfo");
    if (!text)
        return std::nullopt;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> available;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned long long kib = 0;
        char unit[8] = {};
        // Both conversions must succeed and the unit must be "kB" before the value is scaled to
        // bytes. The space in the format matches the variable padding after the colon.
        if (std::sscanf(line.c_str(), "MemTotal: %llu %7s", &kib, unit) == 2 &&
            std::strcmp(unit, "kB") == 0)
            total = kib * 1024;
        else if (std::sscanf(line.c_str(), "MemAvailable: %llu %7s", &kib, unit) == 2 &&
                 std::strcmp(unit, "kB") == 0)
            available = kib * 1024;
    }
    if (!total || *total == 0)
        return std::nullopt;
    Memory memory;
    memory.totalBytes = *total;
    // Limiting available to total keeps the unsigned subtraction below from wrapping. A missing
    // MemAvailable line counts as 0 bytes free.
    memory.availableBytes = std::min(available.value_or(0), *total);
    // The load is rounded down, so the free share is rounded up: with 3 units in total and 1
    // available, 200 / 3 gives 66 and freePercent is 34. A total of 0 was ruled out above, so the
    // division is defined.
    const auto load = static_cast<int>((*total - memory.availableBytes) * 100 / *total);
    memory.freePercent = 100 - load;
    return memory;
}

// The first file that can be read decides. If it has no PRETTY_NAME line the result is empty, and
// later files are not tried.
std::u16string CMyPcInformation::readEdition() const
{
    for (const std::string& path : m_sources.osReleaseFiles) {
        const auto text = readFile(path);
        if (!text)
            continue;
        std::istringstream lines(*text);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("PRETTY_NAME=", 0) != 0)
                continue;
            // 12 is the length of "PRETTY_NAME=". One matching pair of quotes is removed before
            // the escapes are resolved, so an escaped quote inside the value survives as a plain
            // quote.
            std::string value = trim(line.substr(12));
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            std::string out;
            for (std::size_t i = 0; i < value.size(); ++i) {
                // Drops the backslash and keeps the character after it. A backslash at the very
                // end has nothing to escape and is kept.
                if (value[i] == '\\' && i + 1 < value.size())
                    ++i;
                out += value[i];
            }
            return cut(W(out), kEditionCapacity);
        }
        return {};
    }
    return {};
}

// Joins version and date with a comma. If only one can be read it stands alone, without a
// separator.
std::u16string CMyPcInformation::readBios() const
{
    const std::string folder = m_sources.sysRoot + "/class/dmi/id/";
    std::string text;
    for (const char* name : {"bios_version", "bios_date"}) {
        if (auto value = attribute(folder + name))
            text += (text.empty() ? "" : ", ") + *value;
    }
    return cut(W(text), kBiosCapacity);
}

std::u16string CMyPcInformation::readRegion() const
{
    return cut(regionText(m_sources.locale()), kRegionCapacity);
}

std::u16string CMyPcInformation::readVideoCard() const
{
    // card1 is tried because card0 may be absent or have neither a driver link nor ids.
    for (const char* card : {"card0", "card1"}) {
        const std::string device = m_sources.sysRoot + "/class/drm/" + card + "/device";
        const std::string text = deviceDescription(device);
        if (!text.empty())
            return cut(W(text), kVideoCapacity);
    }
    return {};
}

// Only the first line of the card list is used: " 0 [PCH ]: HDA-Intel - HDA Intel PCH" gives "HDA
// Intel PCH", the part after " - ". The "]:" check makes sure that it is a card entry. Otherwise
// the sysfs id of card0 is used.
std::u16string CMyPcInformation::readSoundCard() const
{
    if (const auto text = readFile(m_sources.procRoot + "/asound/cards")) {
        std::istringstream lines(*text);
        std::string line;
        if (std::getline(lines, line)) {
            const auto dash = line.find(" - ");
            if (dash != std::string::npos && line.find("]:") != std::string::npos)
                return cut(W(trim(line.substr(dash + 3))), kSoundCapacity);
        }
    }
    if (auto id = attribute(m_sources.sysRoot + "/class/sound/card0/id"))
        return cut(W(*id), kSoundCapacity);
    return {};
}

// Reports the first fixed, non-virtual disk in name order that can be described. The model is
// preferred; a disk without one is shown by name and driver, such as "vda (virtio_blk)", and a
// disk with neither is passed over.
std::u16string CMyPcInformation::readDiskDrive() const
{
    std::vector<std::string> names;
    if (auto list = std::unique_ptr<DIR, int (*)(DIR*)>(
            ::opendir((m_sources.sysRoot + "/block").c_str()), ::closedir)) {
        while (dirent* e = ::readdir(list.get()))
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (isVirtualDiskName(name))
            continue;
        const std::string folder = m_sources.sysRoot + "/block/" + name;
        if (attribute(folder + "/removable").value_or("0") != "0")
            continue;
        if (auto model = attribute(folder + "/device/model"))
            return cut(W(*model), kDiskCapacity);
        const std::string driver = baseName(linkTarget(folder + "/device/driver"));
        if (!driver.empty())
            return cut(W(name + " (" + driver + ")"), kDiskCapacity);
    }
    return {};
}

// Probes sr0 to sr7 and reports the first drive with a model, since numbering may have gaps. The
// vendor is put in front when it is known.
std::u16string CMyPcInformation::readCdrom() const
{
    for (int index = 0; index < 8; ++index) {
        const std::string folder = m_sources.sysRoot + "/block/sr" + std::to_string(index);
        auto model = attribute(folder + "/device/model");
        if (!model)
            continue;
        const auto vendor = attribute(folder + "/device/vendor");
        return cut(W(vendor ? *vendor + " " + *model : *model), kCdromCapacity);
    }
    return {};
}

// The device list is made of blocks separated by blank lines. Fields are gathered line by line and
// judged at the blank line, and the first matching block with a name wins. When nothing matches,
// the result is the literal text "NULL", not an empty string.
std::u16string CMyPcInformation::readInputDevice(bool keyboard) const
{
    const auto text = readFile(m_sources.procRoot + "/bus/input/devices");
    if (!text)
        return u"NULL";
    // A block is judged only at a blank line, so the extra newline makes sure that a last block
    // ending in a single newline is judged too.
    std::istringstream lines(*text + "\n");
    std::string line;
    std::string name;
    std::string handlers;
    unsigned long long events = 0;
    // Captures by reference, so each call sees the handlers and events of the block just read. A
    // mouse is recognised by a handler such as "mouse0".
    const auto matches = [&] {
        std::istringstream words(handlers);
        std::string word;
        bool hasKbd = false;
        bool hasMouse = false;
        while (words >> word) {
            hasKbd = hasKbd || word == "kbd";
            hasMouse = hasMouse || word.rfind("mouse", 0) == 0;
        }
        // A real keyboard repeats keys (EV_REP); power buttons also have the kbd handler.
        return keyboard ? hasKbd && (events & (1ull << 20)) != 0 : hasMouse;
    };
    while (std::getline(lines, line)) {
        if (line.rfind("N: Name=", 0) == 0) {
            name = trim(line.substr(8));
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
                name = name.substr(1, name.size() - 2);
        } else if (line.rfind("H: Handlers=", 0) == 0) {
            handlers = line.substr(12);
        } else if (line.rfind("B: EV=", 0) == 0) {
            events = std::strtoull(line.c_str() + 6, nullptr, 16);
        } else if (trim(line).empty()) {
            if (!name.empty() && matches())
                return cut(W(name), keyboard ? kKeyboardCapacity : kMouseCapacity);
            // Without this reset, a block lacking one of the fields would be judged with values
            // from the block before it.
            name.clear();
            handlers.clear();
            events = 0;
        }
    }
    return u"NULL";
}

// Adds whole names only, so the list never ends in half a name. The first name that would leave no
// room for the terminator ends the list, even if a later, shorter one would fit.
std::u16string CMyPcInformation::readPrinters() const
{
    std::u16string text;
    for (const std::string& name : m_sources.printers()) {
        std::u16string next = text + (text.empty() ? u"" : u",") + W(name);
        if (next.size() >= kPrintersCapacity)
            break;
        text = std::move(next);
    }
    return text;
}

// Fills MAC address, card and IP addresses from the first suitable adapter, so all three describe
// the same interface. If there is none, the record's fields are left as they were, which is empty
// when called from collect().
void CMyPcInformation::readNetwork(PcInformationRecord& record) const
{
    for (const Adapter& adapter : m_sources.adapters()) {
        // The name becomes part of a sysfs path below, so one containing a slash is refused.
        if (adapter.loopback || adapter.name.empty() || adapter.name.find('/') != std::string::npos)
            continue;
        const std::string folder = m_sources.sysRoot + "/class/net/" + adapter.name;
        if (auto mac = attribute(folder + "/address")) {
            unsigned bytes[6] = {};
            char tail = 0;
            // The trailing %c catches extra text: a seventh conversion would make the count 7
            // instead of 6. With the length of 17 this demands exactly six two-digit groups;
            // longer hardware addresses leave the field empty.
            if (mac->size() == 17 &&
                std::sscanf(mac->c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &bytes[0], &bytes[1],
                            &bytes[2], &bytes[3], &bytes[4], &bytes[5], &tail) == 6)
                record.macAddress =
                    cut(W(text::format("%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1],
                                       bytes[2], bytes[3], bytes[4], bytes[5])),
                        kMacCapacity);
        }
        std::string description = deviceDescription(folder + "/device");
        if (description.empty())
            description = adapter.name;
        record.networkCard = cut(W(description), kNetworkCardCapacity);
        std::string addresses;
        for (const std::string& address : adapter.ipv4)
            addresses += (addresses.empty() ? "" : "\r\n") + address;
        record.ipAddress = cut(W(addresses), kIpCapacity);
        return;
    }
}

// Replaces all earlier results, so it may be called again to refresh. The record is cleared first
// because some fields below are written only when their value was found, and old text would
// otherwise remain.
void CMyPcInformation::collect(const Display& display)
{
    m_record = {};
    m_display = display;
    m_drives = readFixedDrives();
    std::u16string drives;
    for (const FixedDrive& drive : m_drives) {
        // A drive whose space is unknown is left out of this summary but stays in m_drives, so the
        // tree still lists it.
        if (!drive.space)
            continue;
        constexpr std::uint64_t kMb = 1048576;
        // Used space is total minus free, in whole megabytes rounded down. A drive at "/" with
        // 524288000 bytes in total and 314572800 free is written as "/드라이브(200MB/500MB) ".
        drives += W(text::format(
            "%s드라이브(%lluMB/%lluMB) ", drive.mountPoint.c_str(),
            static_cast<unsigned long long>((drive.space->total - drive.space->free) / kMb),
            static_cast<unsigned long long>(drive.space->total / kMb)));
    }
    m_record.fixedDrives = cut(drives, kFixedDrivesCapacity);

    m_processor = m_sources.processor();
    if (m_processor.name)
        m_record.processorName = cut(tidyProcessorName(*m_processor.name), kProcessorNameCapacity);

    m_memory = readMemory();
    if (m_memory)
        m_record.memory =
            cut(W(text::format("%lluMB",
                               static_cast<unsigned long long>(m_memory->totalBytes / 1048576))),
                kMemoryCapacity);
    m_record.edition = readEdition();
    // Writes straight into m_record, so it must come after the record is cleared.
    readNetwork(m_record);
    m_record.directories = cut(u"/usr//usr/bin", kDirectoriesCapacity);
    m_record.videoCard = readVideoCard();
    m_record.resolution = cut(resolutionText(display.width, display.height), kResolutionCapacity);
    m_record.region = readRegion();
    m_record.bios = readBios();
    m_record.mouse = readInputDevice(false);
    m_record.keyboard = readInputDevice(true);
    m_record.colourQuality = cut(colourQualityText(display.bitsPerPixel), kColourCapacity);
    m_record.printers = readPrinters();
    m_record.soundCard = readSoundCard();
    m_record.diskDrive = readDiskDrive();
    m_record.cdrom = readCdrom();
}

// Builds the sections in display order from the stored results without reading the system again.
// Processor values that are absent get a "정보 없음" line, whereas an empty record text leaves its
// label with nothing after it.
std::vector<TreeSection> informationTree(const CMyPcInformation& information)
{
    const PcInformationRecord& record = information.record();
    const Processor& processor = information.processor();
    std::vector<TreeSection> sections;

    TreeSection cpu{u"[프 로 세 스]", 206, true, {}};
    // The text for a missing value is a complete line of its own, not a suffix to the label.
    const auto line = [](const char16_t* label, const std::optional<std::u16string>& value,
                         const char16_t* missing) {
        return TreeNode{value ? std::u16string(label) + *value : std::u16string(missing), {}};
    };
    cpu.lines.push_back(line(u"이름: ", processor.name, u"이름 : 정보 없음"));
    cpu.lines.push_back(line(u"모델명: ", processor.identifier, u"모델명 : 정보 없음"));
    cpu.lines.push_back(line(u"제조사: ", processor.vendor, u"제조사 : 정보 없음"));
    cpu.lines.push_back({processor.mhz ? W(text::format("코어 속도: %uMHz", *processor.mhz))
                                       : u"코어 속도 : 정보 없음",
                         {}});
    sections.push_back(std::move(cpu));

    TreeSection network{u"[네 트 워 크]", 209, true, {}};
    network.lines.push_back({u"지역  : " + record.region, {}});
    network.lines.push_back({u"MAC 주소 : " + record.macAddress, {}});
    network.lines.push_back({u"네트워크 카드 : " + record.networkCard, {}});
    network.lines.push_back({u"IP 주소 : " + record.ipAddress, {}});
    sections.push_back(std::move(network));

    TreeSection disks{u"[하드 디스크]", 213, false, {}};
    disks.lines.push_back({u"디스크 드라이버 : " + record.diskDrive, {}});
    for (const FixedDrive& drive : information.fixedDrives()) {
        // Each drive is a node with its details as children. Size and serial details are added
        // only when known, so a node may have no children.
        TreeNode node{u"드라이브 명: " + W(drive.mountPoint), {}};
        if (drive.space) {
            constexpr std::uint64_t kMb = 1048576;
            const auto mb = [](std::uint64_t bytes) {
                return static_cast<unsigned long long>(bytes / kMb);
            };
            node.children.push_back(
                {W(text::format("전체 크기: %llu (MB)", mb(drive.space->total))), {}});
            node.children.push_back({W(text::format("사용된 공간: %llu (MB)",
                                                    mb(drive.space->total - drive.space->free))),
                                     {}});
            node.children.push_back(
                {W(text::format("사용가능한 공간: %llu (MB)", mb(drive.space->free))), {}});
        }
        if (drive.serial) {
            node.children.push_back({u"등록 번호: " + serialText(*drive.serial), {}});
            node.children.push_back({u"파일 시스템: " + W(drive.type), {}});
        }
        disks.lines.push_back(std::move(node));
    }
    sections.push_back(std::move(disks));

    TreeSection display{u"[디 스 플 레 이]", 208, false, {}};
    display.lines.push_back({u"비디오 카드 : " + record.videoCard, {}});
    display.lines.push_back({u"해상도 : " + record.resolution, {}});
    display.lines.push_back({u"색 품질 : " + record.colourQuality, {}});
    const int hz = information.display().refreshHz;
    // A refresh rate of 0 or less means unknown.
    display.lines.push_back(
        {hz > 0 ? W(text::format("화면 재생 빈도 : %dHz", hz)) : u"화면 재생 빈도 : 정보 없음",
         {}});
    sections.push_back(std::move(display));

    TreeSection peripherals{u"[주 변 장 치]", 207, false, {}};
    peripherals.lines.push_back({u"사운드 카드 : " + record.soundCard, {}});
    peripherals.lines.push_back({u"CDROM : " + record.cdrom, {}});
    peripherals.lines.push_back({u"디스크 드라이브 : " + record.diskDrive, {}});
    peripherals.lines.push_back({u"프린터 : " + record.printers, {}});
    peripherals.lines.push_back({u"키보드 : " + record.keyboard, {}});
    peripherals.lines.push_back({u"마우스 : " + record.mouse, {}});
    sections.push_back(std::move(peripherals));
    return sections;
}

// Resolves the machine's own host name and returns the first IPv4 address found. The answer
// depends on the resolver's configuration, so it may be a loopback address if the host name is
// mapped to one.
std::optional<std::string> localAddress()
{
    char host[HOST_NAME_MAX + 1] = {};
    // gethostname() may leave a cut name unterminated. Passing one byte less than the zeroed
    // buffer keeps a terminator in place.
    if (::gethostname(host, sizeof host - 1) != 0 || !*host)
        return std::nullopt;
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &result) != 0 || !result)
        return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    // The address is converted before the list is freed, because it points into that list.
    const bool ok = ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr;
    ::freeaddrinfo(result);
    if (!ok)
        return std::nullopt;
    return std::string(text);
}

// Uses the effective user id, so under a changed identity this names the account whose rights
// apply. getpwuid() returns shared static storage that later calls may overwrite, hence the copy.
std::optional<std::string> userName()
{
    const passwd* entry = ::getpwuid(::geteuid());
    if (entry && entry->pw_name && *entry->pw_name)
        return std::string(entry->pw_name);
    return std::nullopt;
}

// Gives the host name as the system reports it, without a lookup. A failed call or an empty name
// gives nullopt.
std::optional<std::string> computerName()
{
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || !*host)
        return std::nullopt;
    return std::string(host);
}

} // namespace qz::pcinfo
