/*
 * Presents folders of desktop entry files as registry values and turns registry writes back into
 * file changes. The view keeps no entries between calls: each listing or change reads the
 * environment again, opens the folders and works relative to their descriptors. Listing and
 * deleting go through liveEntries, which filters what the desktop entry parser accepts, while
 * setting a value looks at the files directly because it must find hidden ones too. Changes land
 * only in the user's folder, by writeEntryFile or by removing a file. The session unit functions
 * at the end stand apart from the views and only read.
 */
#include "tools/startup/autostart_view.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "platform/debug.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tools/startup/desktop_entry.h"

namespace qz::tools::startup {
namespace {

using registry::KeyPath;
using registry::ViewValue;

// Registry string data is UTF-16 with the low byte first and a closing NUL, so "a" becomes the
// bytes 61 00 00 00. The reserve counts that NUL: (1 + 1) * 2 = 4.
std::vector<std::uint8_t> stringData(std::u16string_view text)
{
    std::vector<std::uint8_t> out;
    out.reserve((text.size() + 1) * 2);
    for (const char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// The reverse of stringData, tolerant of odd input: text ends at the first NUL or with the data,
// and a last byte without a partner is ignored. The five bytes 61 00 62 00 63 give "ab".
std::u16string stringOf(const std::vector<std::uint8_t>& data)
{
    std::u16string out;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0)
            break;
        out.push_back(c);
    }
    return out;
}

// Reads a regular file of a folder (an entry may be a link to one), at most kMaxEntryBytes.
bool readEntryFile(int folderFd, const std::string& name, std::string& bytes)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test then
    // turns down everything that is not a regular file.
    UniqueFd file(openat(folderFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info = {};
    if (!file || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::size_t>(info.st_size) > kMaxEntryBytes)
        return false;
    bytes.clear();
    char buffer[16384];
    for (;;) {
        const ssize_t got = read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        bytes.append(buffer, static_cast<std::size_t>(got));
        // The size from fstat is only a first filter. A file can grow while it is read, so the
        // limit is checked again on what has arrived; exactly kMaxEntryBytes still passes. After a
        // failure bytes may hold part of the text.
        if (bytes.size() > kMaxEntryBytes)
            return false;
    }
}

UniqueFd openFolder(const std::string& path)
{
    if (path.empty())
        return UniqueFd();
    return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Looks at the name itself and not at what it links to, so a dangling link counts as existing. A
// negative descriptor means no entry, which lets liveEntries ask even when the user's folder could
// not be opened.
bool entryExists(int folderFd, const std::string& name)
{
    struct stat info = {};
    return folderFd >= 0 && fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// The ".desktop" names of a folder, sorted.
std::vector<std::string> entryNames(int folderFd)
{
    std::vector<std::string> names;
    // closedir also closes the descriptor its stream was given, so the stream gets a duplicate and
    // folderFd stays open for the caller. Both share one read position: a second listing through
    // the same descriptor would start where this one ended.
    const int copy = fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!dir) {
        if (copy >= 0)
            close(copy);
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".desktop") == 0)
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Writes bytes as the file `name` of the folder: a new file beside it, synced, renamed over.
bool writeEntryFile(int folderFd, const std::string& name, const std::string& bytes, bool exclusive)
{
    if (exclusive && entryExists(folderFd, name))
        return false;
    // The name ends in the process id and not in ".desktop", so entryNames does not pick up a
    // half-written file and two processes writing the same entry do not share one. O_EXCL refuses
    // a name that is already there.
    const std::string temporary = "." + name + ".qz-" + std::to_string(getpid());
    UniqueFd out(openat(folderFd, temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out)
        return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = write(out.get(), bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            break;
        done += static_cast<std::size_t>(put);
    }
    bool ok = done == bytes.size() && fsync(out.get()) == 0;
    // The reset stands before the && so that it runs even after a failed write, and its result
    // counts as well: the entry is put in place only when writing, syncing and closing all worked.
    ok = out.reset() && ok;
    // renameat replaces an existing file in one step, so a reader sees either the old text or the
    // new one. linkat fails when the name exists, which makes exclusive hold even if the file
    // appeared after the check at the top.
    if (ok)
        ok = exclusive ? linkat(folderFd, temporary.c_str(), folderFd, name.c_str(), 0) == 0
                       : renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) == 0;
    // After linkat this drops the second name of the same file, and after a failure it clears the
    // leftover. After renameat the name is already gone and the error is of no interest.
    unlinkat(folderFd, temporary.c_str(), 0);
    return ok;
}

UniqueFd userFolder(bool create)
{
    const AutostartPlaces places = AutostartPlaces::fromEnvironment();
    if (create && !paths::makeFolders(places.userFolder, 0755))
        return UniqueFd();
    return openFolder(places.userFolder);
}

void noteBadFile(const std::string& folder, const std::string& name, const std::string& why)
{
    debug::output("autostart: " + folder + "/" + (isUtf8(name) ? name : "(not UTF-8 name)") +
                  " is left alone: " + why);
}

// One class serves both trees; m_system picks which folders are read and how a value is deleted.
// Only the empty path, the Run key itself, exists, and it has no subkeys.
class AutostartView : public registry::ViewProvider
{
public:
    explicit AutostartView(bool system) : m_system(system) {}

    LONG keyExists(const KeyPath& path) override
    {
        return path.empty() ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    }

    LONG listSubkeys(const KeyPath& path, std::vector<std::u16string>& names) override
    {
        names.clear();
        return keyExists(path);
    }

    LONG listValues(const KeyPath& path, std::vector<ViewValue>& values) override
    {
        values.clear();
        if (!path.empty())
            return ERROR_FILE_NOT_FOUND;
        for (const auto& [id, entry] : liveEntries())
            values.push_back({text::fromUtf8(id), REG_SZ, stringData(text::fromUtf8(entry.exec))});
        return ERROR_SUCCESS;
    }

    // Tries the cases in this order: the system's own Exec line needs no user file, an existing
    // user file is edited, a differing system entry is copied to the user with the new line, and
    // otherwise a fresh entry is written. The user view skips both system cases.
    LONG writeValue(const KeyPath& path, const ViewValue& value) override
    {
        if (!path.empty())
            return ERROR_FILE_NOT_FOUND;
        // Both types carry the same kind of text. A REG_EXPAND_SZ is stored unexpanded and comes
        // back from listValues as REG_SZ.
        if (value.type != REG_SZ && value.type != REG_EXPAND_SZ)
            return ERROR_INVALID_PARAMETER;
        const std::string id = text::toUtf8(value.name);
        const std::string exec = text::toUtf8(stringOf(value.data));
        // The text goes into the file as one raw line, so a newline in it would begin another line
        // of the entry, possibly another key.
        if (!validFileId(id) || exec.find('\n') != std::string::npos || exec.empty())
            return ERROR_INVALID_PARAMETER;
        UniqueFd user = userFolder(true);
        if (!user)
            return ERROR_ACCESS_DENIED;
        EntryFile system;
        if (m_system && findEntry(true, id, system)) {
            const DesktopEntry parsed = parseDesktopEntry(system.bytes);
            if (parsed.valid && parsed.exec == exec) {
                // The system's entry as it is: take the user's override away.
                std::string bytes;
                if (entryExists(user.get(), id) && readEntryFile(user.get(), id, bytes) &&
                    !parseDesktopEntry(bytes).hidden)
                    return ERROR_SUCCESS; // the user's own entry of that id stays
                if (entryExists(user.get(), id) && unlinkat(user.get(), id.c_str(), 0) != 0)
                    return ERROR_ACCESS_DENIED;
                return ERROR_SUCCESS;
            }
        }
        std::string bytes;
        if (entryExists(user.get(), id)) {
            // A file that exists but cannot be read is refused rather than replaced, because its
            // other lines could not be carried over.
            if (!readEntryFile(user.get(), id, bytes))
                return ERROR_ACCESS_DENIED;
            const DesktopEntry parsed = parseDesktopEntry(bytes);
            if (parsed.valid && !parsed.hidden && parsed.exec == exec)
                return ERROR_SUCCESS;
            bytes = withExec(bytes, exec);
        } else if (m_system && findEntry(true, id, system)) {
            // Starting from the system's text keeps its other keys, such as OnlyShowIn, in the
            // user's copy.
            bytes = withExec(system.bytes, exec);
        } else {
            bytes = newEntry(id, exec);
        }
        return writeEntryFile(user.get(), id, bytes, false) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    }

    // Works only on values that liveEntries reports, so an entry that is hidden or meant for
    // another desktop gives ERROR_FILE_NOT_FOUND.
    LONG deleteValue(const KeyPath& path, std::u16string_view name) override
    {
        if (!path.empty())
            return ERROR_FILE_NOT_FOUND;
        const std::string id = text::toUtf8(name);
        const auto live = liveEntries();
        const auto found = live.find(id);
        if (!validFileId(id) || found == live.end())
            return ERROR_FILE_NOT_FOUND;
        // The system view may have to create the user's folder to hold the override. The user view
        // has just found its entry there, so it creates nothing.
        UniqueFd user = userFolder(m_system);
        if (!user)
            return ERROR_ACCESS_DENIED;
        if (!m_system)
            return unlinkat(user.get(), id.c_str(), 0) == 0 ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
        // liveEntries leaves out system ids the user has a file for, so none is expected here;
        // exclusive makes the call fail instead of overwriting one that appeared since. From then
        // on the override's mere presence keeps the system value out of the listing.
        return writeEntryFile(user.get(), id, hiddenOverride(found->second.bytes), true)
                   ? ERROR_SUCCESS
                   : ERROR_ACCESS_DENIED;
    }

private:
    // bytes is the whole file, kept so that deleteValue builds the override from the same text
    // that was judged to be live.
    struct Live
    {
        std::string exec;
        std::string bytes;
    };

    // Gathers the values by file id. A bad file is logged and left out, while a well-formed entry
    // that does not start on this desktop is left out silently.
    std::map<std::string, Live> liveEntries() const
    {
        const AutostartPlaces places = AutostartPlaces::fromEnvironment();
        std::map<std::string, Live> out;
        UniqueFd user = openFolder(places.userFolder);
        auto consider = [&](int folderFd, const std::string& folder, const std::string& name) {
            if (!validFileId(name)) {
                noteBadFile(folder, name, "not a usable file id");
                return;
            }
            std::string bytes;
            if (!readEntryFile(folderFd, name, bytes)) {
                noteBadFile(folder, name, "not a readable regular file");
                return;
            }
            const DesktopEntry entry = parseDesktopEntry(bytes);
            if (!entry.valid) {
                noteBadFile(folder, name, entry.error);
                return;
            }
            // entry holds its own copies of the strings, so moving bytes away does not disturb
            // exec.
            if (startsOn(entry, places.currentDesktop))
                out.emplace(name, Live{entry.exec, std::move(bytes)});
        };
        if (!m_system) {
            if (user)
                for (const auto& name : entryNames(user.get()))
                    consider(user.get(), places.userFolder, name);
            return out;
        }
        // An id is marked as seen before its file is judged, so a hidden or malformed entry also
        // blocks the later folders. With foo.desktop hidden in the first folder and usable in the
        // second, no value is listed.
        std::map<std::string, bool> seen;
        for (const auto& folder : places.systemFolders) {
            UniqueFd fd = openFolder(folder);
            if (!fd)
                continue;
            for (const auto& name : entryNames(fd.get())) {
                if (!seen.emplace(name, true).second)
                    continue; // an earlier folder's entry of that id wins
                if (entryExists(user.get(), name))
                    continue; // the user's file of that id replaces it
                consider(fd.get(), folder, name);
            }
        }
        return out;
    }

    bool m_system;
};

} // namespace

// Empty and relative parts of XDG_CONFIG_DIRS are dropped and the order is kept, since it decides
// which folder wins. "/etc/xdg::local:/opt/xdg" gives two system folders, the ones below /etc/xdg
// and /opt/xdg.
AutostartPlaces AutostartPlaces::fromEnvironment()
{
    AutostartPlaces places;
    places.userFolder = paths::join(paths::configHome(), "autostart");
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    const std::string list = dirs && *dirs ? dirs : "/etc/xdg";
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string folder = list.substr(start, end - start);
        if (!folder.empty() && folder[0] == '/')
            places.systemFolders.push_back(paths::join(folder, "autostart"));
        start = end + 1;
    }
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    places.currentDesktop = desktop ? desktop : "";
    return places;
}

// The size test demands at least one character before ".desktop". With no '/' in it the id can
// only name something directly inside a folder, which the callers rely on when they hand it to
// openat, linkat or unlinkat.
bool validFileId(const std::string& id)
{
    return id.size() > 8 && id.size() <= 255 && id[0] != '.' && id.find('/') == std::string::npos &&
           id.compare(id.size() - 8, 8, ".desktop") == 0 && isUtf8(id);
}

// Does not parse, so hidden and malformed entries are found too. The first folder holding the name
// decides: if that file cannot be read the result is false and later folders are not tried,
// although id and folder are already filled in.
bool findEntry(bool system, const std::string& id, EntryFile& out)
{
    if (!validFileId(id))
        return false;
    const AutostartPlaces places = AutostartPlaces::fromEnvironment();
    const std::vector<std::string> folders =
        system ? places.systemFolders : std::vector<std::string>{places.userFolder};
    for (const auto& folder : folders) {
        UniqueFd fd = openFolder(folder);
        if (!fd || !entryExists(fd.get(), id))
            continue;
        out.id = id;
        out.folder = folder;
        return readEntryFile(fd.get(), id, out.bytes);
    }
    return false;
}

bool putBackUserEntry(const std::string& id, const std::string& bytes)
{
    if (!validFileId(id))
        return false;
    UniqueFd user = userFolder(true);
    if (!user)
        return false;
    if (entryExists(user.get(), id))
        return true;
    return writeEntryFile(user.get(), id, bytes, true);
}

std::unique_ptr<registry::ViewProvider> makeAutostartView(bool system)
{
    return std::make_unique<AutostartView>(system);
}

// The providers are declared before the scoped views that are given references to them, so they
// are built first and destroyed last. Keep that member order, or a view could outlive its
// provider.
AutostartViews::AutostartViews()
    : m_system(makeAutostartView(true)), m_user(makeAutostartView(false)),
      m_systemView(
          std::make_unique<registry::ScopedView>(registry::Tree::LocalMachine, kRunKey, *m_system)),
      m_userView(
          std::make_unique<registry::ScopedView>(registry::Tree::CurrentUser, kRunKey, *m_user))
{}

AutostartViews::~AutostartViews() = default;

// Relative parts of the override are kept here, unlike in AutostartPlaces, and only empty ones are
// dropped. Order matters, because sessionUnits takes the first folder as the user's.
std::vector<std::string> sessionUnitFolders()
{
    std::vector<std::string> out;
    if (const char* override = std::getenv("QZ_SYSTEMD_USER_DIRS")) {
        const std::string list = override;
        std::size_t start = 0;
        while (start <= list.size()) {
            std::size_t end = list.find(':', start);
            if (end == std::string::npos)
                end = list.size();
            if (end > start)
                out.push_back(list.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }
    out.push_back(paths::join(paths::configHome(), "systemd/user"));
    out.push_back("/etc/systemd/user");
    return out;
}

// Masks are looked up in the first folder only, whichever folder enables the unit. Collecting in a
// map gives one row for each unit name and the sorted order.
std::vector<SessionUnit> sessionUnits(const std::vector<std::string>& folders)
{
    std::map<std::string, SessionUnit> units;
    const std::string userUnits = folders.empty() ? std::string() : folders.front();
    UniqueFd userFd = openFolder(userUnits);
    for (const auto& folder : folders) {
        UniqueFd fd = openFolder(folder);
        if (!fd)
            continue;
        const int copy = fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
        DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
        if (!dir)
            continue;
        std::vector<std::string> wants;
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 13 && name.compare(name.size() - 13, 13, ".target.wants") == 0)
                wants.push_back(name);
        }
        closedir(dir);
        for (const auto& want : wants) {
            UniqueFd wantsFd(openat(fd.get(), want.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!wantsFd)
                continue;
            // Cuts off ".wants": "default.target.wants" has 20 characters, and the first 20 - 6 =
            // 14 are "default.target".
            const std::string target = want.substr(0, want.size() - 6);
            const int again = fcntl(wantsFd.get(), F_DUPFD_CLOEXEC, 0);
            DIR* list = again >= 0 ? fdopendir(again) : nullptr;
            if (!list)
                continue;
            while (const dirent* entry = readdir(list)) {
                const std::string name = entry->d_name;
                if (name == "." || name == ".." || !isUtf8(name))
                    continue;
                // A unit the user masked (a link to /dev/null) does not start.
                char link[256] = {};
                // readlinkat adds no terminator, so the zeroed buffer keeps its last byte free. A
                // name that is absent or no link gives -1 and counts as not masked; a target too
                // long for the buffer is cut and cannot match.
                if (userFd && readlinkat(userFd.get(), name.c_str(), link, sizeof link - 1) > 0 &&
                    std::string(link) == "/dev/null")
                    continue;
                SessionUnit unit{name, target, {}};
                std::string bytes;
                // openat follows a link in the wants folder to the unit file. When that cannot be
                // read, the unit is still listed, with an empty exec.
                if (readEntryFile(wantsFd.get(), name, bytes)) {
                    const std::size_t at = bytes.find("\nExecStart=");
                    if (at != std::string::npos) {
                        // 11 is the length of the searched text including its newline. If no
                        // newline follows, npos - begin still exceeds what is left and substr
                        // takes the rest. Only the first ExecStart line is used, and ExecStartPre=
                        // does not match.
                        const std::size_t begin = at + 11;
                        unit.exec = bytes.substr(begin, bytes.find('\n', begin) - begin);
                    }
                }
                // emplace keeps what is already there: a unit wanted by two targets gets one row
                // with the target met first, and earlier folders go before later ones.
                units.emplace(name, std::move(unit));
            }
            closedir(list);
        }
    }
    std::vector<SessionUnit> out;
    for (auto& [name, unit] : units)
        out.push_back(std::move(unit));
    return out;
}

} // namespace qz::tools::startup
