/*
 * Turns the text of the mount table into the short list of drives a user would recognise, and
 * follows that list on a thread. The text is parsed into entries, which userDrives filters and
 * names; MountTable::drives joins the two through virtual calls, so another table can supply its
 * own mounts or labels. DriveWatch compares each fresh list with the stored one and queues the
 * differences under a lock. Its owner calls start, collects with takeChanges when notified, and
 * ends with stop.
 */
#include "scan/mount_table.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/debug.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace qz::scan {
namespace {

constexpr char kLocalDiskName[] = "로컬 디스크";

// Memory file systems hold nothing a user would call a drive.
bool isMemoryFileSystemType(std::string_view type)
{
    return type == "tmpfs" || type == "ramfs" || type == "squashfs" || type == "overlay";
}

// The folder itself does not count, and the slash after the prefix must be there: "/media/usb" is
// under "/media", while "/media" and "/mediaserver" are not.
bool isUnder(std::string_view path, std::string_view folder)
{
    return path.size() > folder.size() && path.substr(0, folder.size()) == folder &&
           path[folder.size()] == '/';
}

bool isMediaMount(std::string_view mountPoint)
{
    return isUnder(mountPoint, "/media") || isUnder(mountPoint, "/run/media") ||
           isUnder(mountPoint, "/mnt");
}

int octalDigit(char c)
{
    return c >= '0' && c <= '7' ? c - '0' : -1;
}

// mountinfo writes space, tab, newline and backslash as "\ooo".
std::string decodeOctal(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The first digit may not exceed 3, which keeps the value within one byte (\377 is 255).
        // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space; a backslash that starts no full escape is
        // copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const int a = octalDigit(field[i + 1]);
            const int b = octalDigit(field[i + 2]);
            const int c = octalDigit(field[i + 3]);
            if (a >= 0 && a <= 3 && b >= 0 && c >= 0) {
                out += static_cast<char>(a * 64 + b * 8 + c);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// udev writes unsafe characters of a label as "\xHH".
std::string decodeUdevName(std::string_view name)
{
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
            const int high = hexDigit(name[i + 2]);
            const int low = hexDigit(name[i + 3]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 3;
                continue;
            }
        }
        out += name[i];
    }
    return out;
}

std::vector<std::string_view> splitFields(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ')
            ++at;
        const std::size_t end = std::min(line.find(' ', at), line.size());
        if (end > at)
            fields.push_back(line.substr(at, end - at));
        at = end;
    }
    return fields;
}

std::string realPathOf(const std::string& path)
{
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved))
        return {};
    return resolved;
}

std::string readWhole(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    // Files under /proc report a size of 0, so the text is read to its end. A read error ends the
    // loop too and returns what came before it.
    std::string text;
    char chunk[8192];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

} // namespace

std::vector<MountInfoEntry> parseMountInfo(std::string_view text)
{
    std::vector<MountInfoEntry> entries;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        // Fields are split before decoding, because an escaped space inside a mount point must not
        // part it in two.
        const std::vector<std::string_view> fields = splitFields(text.substr(at, end - at));
        at = end + 1;
        // id parent major:minor root mount-point options [optional...] - type source options
        const auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
        // Optional fields vary in number, so type and source are found from the "-". In "36 35
        // 8:17 / /media/usb rw shared:1 - vfat /dev/sdb1 rw" it has index 7, the type 8 and the
        // source 9.
        if (fields.size() < 6 || separator == fields.end() || separator - fields.begin() < 6 ||
            fields.end() - separator < 3)
            continue;
        MountInfoEntry entry;
        entry.root = decodeOctal(fields[3]);
        entry.mountPoint = decodeOctal(fields[4]);
        entry.type = decodeOctal(separator[1]);
        entry.source = decodeOctal(separator[2]);
        if (entry.mountPoint.empty() || entry.mountPoint.front() != '/')
            continue;
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::u16string Drive::caption() const
{
    return text::fromUtf8(name + " (" + mountPoint + ")");
}

std::string labelFromFolder(const std::string& source, const std::string& labelsFolder)
{
    if (source.empty() || source.front() != '/')
        return {};
    const std::string device = realPathOf(source);
    if (device.empty())
        return {};
    DIR* folder = ::opendir(labelsFolder.c_str());
    if (!folder)
        return {};
    std::string label;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // Both sides are resolved, since source may itself be a link. A dangling entry resolves to
        // an empty path and cannot match, because device is not empty here.
        if (realPathOf(paths::join(labelsFolder, name)) == device) {
            label = decodeUdevName(name);
            break;
        }
    }
    ::closedir(folder);
    return label;
}

std::vector<Drive> userDrives(const std::vector<MountInfoEntry>& mounts, const LabelLookup& labels)
{
    // The last mount on a point is the one a user sees there.
    std::map<std::string, const MountInfoEntry*> visible;
    // The map keeps pointers into mounts. Hiding is settled before the filters below, so an ext4
    // "/home" covered by a later tmpfs yields no drive at all.
    for (const MountInfoEntry& entry : mounts)
        visible[entry.mountPoint] = &entry;

    std::vector<Drive> drives;
    for (const auto& [mountPoint, entry] : visible) {
        if (files::isVirtualFileSystemType(entry->type))
            continue;
        const bool media = isMediaMount(mountPoint);
        // The root passes even on a memory file system, so a live system running from an overlay
        // still has its drive.
        if (mountPoint != "/" &&
            (isMemoryFileSystemType(entry->type) || (mountPoint != "/home" && !media)))
            continue;
        Drive drive;
        drive.mountPoint = mountPoint;
        drive.removable = media;
        drive.name = labels ? labels(entry->source) : std::string();
        if (drive.name.empty())
            drive.name = media ? std::string(paths::fileName(mountPoint)) : kLocalDiskName;
        drives.push_back(std::move(drive));
    }
    // std::map orders "/" before every other absolute path.
    return drives;
}

std::vector<std::string> virtualMountPoints(const std::vector<MountInfoEntry>& mounts)
{
    std::vector<std::string> points;
    for (const MountInfoEntry& entry : mounts)
        if (files::isVirtualFileSystemType(entry.type) &&
            std::find(points.begin(), points.end(), entry.mountPoint) == points.end())
            points.push_back(entry.mountPoint);
    return points;
}

std::vector<Drive> MountTable::drives()
{
    return userDrives(mounts(), [this](const std::string& source) { return labelOf(source); });
}

std::string MountTable::labelOf(const std::string& source)
{
    return labelFromFolder(source);
}

SystemMountTable::SystemMountTable(std::string path) : m_path(std::move(path))
{
    // This descriptor serves for polling; mounts opens the file anew for each read. If the open
    // fails it stays -1 and the watch relies on its tick.
    m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
}

SystemMountTable::~SystemMountTable()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::vector<MountInfoEntry> SystemMountTable::mounts()
{
    return parseMountInfo(readWhole(m_path));
}

short SystemMountTable::changeEvents() const
{
    // The file is always readable; the kernel flags a changed mount table with POLLPRI.
    return POLLPRI;
}

std::vector<DriveChange> diffDrives(const std::vector<Drive>& before,
                                    const std::vector<Drive>& after)
{
    std::vector<DriveChange> changes;
    // Whole drives are compared, so a new label on "/media/usb" gives Removed with the old name,
    // then Added with the new one. Removals come first, so applying the changes in order frees the
    // mount point before it returns.
    for (const Drive& drive : before)
        if (std::find(after.begin(), after.end(), drive) == after.end())
            changes.push_back({DriveChange::Kind::Removed, drive});
    for (const Drive& drive : after)
        if (std::find(before.begin(), before.end(), drive) == before.end())
            changes.push_back({DriveChange::Kind::Added, drive});
    return changes;
}

DriveWatch::DriveWatch(MountTable& table, std::vector<Drive> shown, Notify notify)
    : m_table(table), m_stored(std::move(shown)), m_notify(std::move(notify))
{}

DriveWatch::~DriveWatch()
{
    stop();
}

bool DriveWatch::start()
{
    if (m_thread.joinable())
        return false;
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
        debug::output(std::string_view("drive watch: no wake descriptor"));
        return false;
    }
    // Must be cleared before the thread exists, or a start after a stop would end at its first
    // test.
    m_stop = false;
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        ::close(m_wake);
        m_wake = -1;
        debug::output(std::string_view("drive watch: the thread could not start"));
        return false;
    }
    return true;
}

void DriveWatch::stop()
{
    if (!m_thread.joinable())
        return;
    // The flag is set before the wake, so the thread finds it when poll returns. The descriptor is
    // closed after the join, since the thread may still be polling it. Notify must not call this:
    // it runs on the watch thread, which cannot join itself.
    m_stop = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    m_thread.join();
    ::close(m_wake);
    m_wake = -1;
}

std::vector<DriveChange> DriveWatch::takeChanges()
{
    std::lock_guard guard(m_lock);
    return std::exchange(m_changes, {});
}

void DriveWatch::run()
{
    while (!m_stop) {
        // The drives are compared on a timeout as well, so a change that raised no event still
        // shows up on a later tick.
        pollfd watched[2] = {{m_wake, POLLIN, 0}, {m_table.changeDescriptor(), 0, 0}};
        watched[1].events = m_table.changeEvents();
        const nfds_t count = watched[1].fd >= 0 ? 2 : 1;
        const int ready = ::poll(watched, count, kTickMs);
        if (m_stop)
            break;
        // Acknowledged before the drives are read, so a change arriving during the read can signal
        // again instead of being cleared unseen.
        if (ready > 0 && count == 2 && (watched[1].revents & watched[1].events))
            m_table.acknowledgeChange();
        std::vector<Drive> now = m_table.drives();
        std::vector<DriveChange> changes = diffDrives(m_stored, now);
        if (!changes.empty()) {
            // m_stored needs no lock, as no other method touches it after construction. The lock
            // covers the queue alone and is released before notify, which may therefore call
            // takeChanges without a deadlock.
            m_stored = std::move(now);
            {
                std::lock_guard guard(m_lock);
                m_changes.insert(m_changes.end(), changes.begin(), changes.end());
            }
            if (m_notify)
                m_notify();
        }
        ++m_rounds;
    }
}

} // namespace qz::scan
