/*
 * Finds two kinds of registration whose target is gone, browser helper objects in the registry and
 * desktop autostart entries, and removes them on request. The checks are cautious: an entry that
 * cannot be decided, such as one whose program lies on removable media, is not reported. A finding
 * leaves as a root value plus a name, from which the matching removal rebuilds the key or path.
 * Each removal tests the item, confirms that the entry still exists, makes the backup if asked,
 * and then deletes.
 */
#include "scan/registry_checks.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "scan/shortcut_checks.h"

namespace qz::scan {
namespace {

constexpr std::string_view kSpecialCharacters = "%|^~*&$#@!+=()?;<`>'";
constexpr std::string_view kDesktopSuffix = ".desktop";

// Other errors, such as a denied folder, do not count as missing. stat follows links, so a
// dangling link does count. fileExists is not the opposite: with EACCES both return false.
bool fileMissing(const std::string& path)
{
    struct stat st = {};
    return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool fileExists(const std::string& path)
{
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0;
}

bool onRemovableMedia(std::string_view path)
{
    for (std::string_view base : {"/media/", "/mnt/", "/run/media/"})
        if (path.starts_with(base))
            return true;
    return false;
}

// The entry file names (".desktop") of a folder, sorted; symbolic links are kept (they are read,
// never written through).
std::vector<std::string> entryNames(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > kDesktopSuffix.size() && name.ends_with(kDesktopSuffix))
                names.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> readText(const std::string& path)
{
    // O_NONBLOCK keeps the open from hanging on a pipe without a writer; the S_ISREG test then
    // turns the pipe away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st = {};
    std::string out;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buffer[8192];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok ? std::optional<std::string>(std::move(out)) : std::nullopt;
}

// The value name of a Run object ("...\\Run^name"), empty when it is not one or the name could
// name another file.
std::string runValueName(std::u16string_view object)
{
    const std::u16string_view prefix = kRunKeyPrefix;
    // The prefix is matched without regard to case. A slash in the name could lead the path built
    // from it out of the autostart folder, and a NUL would cut it short as a C string.
    if (object.size() <= prefix.size() ||
        !text::equalsIgnoreCase(object.substr(0, prefix.size()), prefix))
        return {};
    const std::string name = U8(object.substr(prefix.size()));
    if (name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return {};
    return name;
}

bool writeHiddenOverride(const std::string& path, const std::string& name)
{
    // Hidden=true makes judgeAutostartEntry pass over this file, so the override is not reported
    // itself.
    const std::string content =
        "[Desktop Entry]\nType=Application\nName=" + name + "\nHidden=true\n";
    // Written beside the target and renamed over it, so a reader sees the old file or the whole
    // new one. The random ending keeps a leftover from matching the suffix in entryNames.
    std::string temp = path + ".qz-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    // mkstemp creates the file as 0600, hence the wider mode. fsync comes before the rename so
    // that a crash does not leave the final name on unwritten data.
    bool ok = ::fchmod(fd, 0644) == 0 && files::writeAll(fd, content.data(), content.size()) &&
              ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temp.c_str());
    return false;
}

} // namespace

HKEY rootOfValue(std::uint32_t value)
{
    if (value == kRootCurrentUser)
        return HKEY_CURRENT_USER;
    if (value == kRootLocalMachine)
        return HKEY_LOCAL_MACHINE;
    return nullptr;
}

// --- Browser helper objects ---

void UnlinkedBhoCheck(const UnlinkedFound& found, const std::function<void()>& pump)
{
    if (pump)
        pump();
    HKEY list = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBhoListKey, 0, KEY_READ, &list) != ERROR_SUCCESS)
        return;
    std::vector<char16_t> name(2049);
    for (DWORD index = 0;; ++index) {
        DWORD size = static_cast<DWORD>(name.size());
        const LONG rc =
            RegEnumKeyExW(list, index, name.data(), &size, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_MORE_DATA)
            continue; // a name longer than the buffer is not a class id
        if (rc != ERROR_SUCCESS)
            break;
        const std::u16string classId(name.data(), size);
        if (classId.empty() || classId.front() == u'~')
            continue;
        if (pump)
            pump();
        const std::u16string serverKey =
            u"SOFTWARE\\Classes\\CLSID\\" + classId + u"\\InprocServer32";
        HKEY server = nullptr;
        const LONG open =
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, serverKey.c_str(), 0, KEY_READ, &server);
        // A missing server key is proof enough; any other failure to open, such as denied access,
        // leaves the entry unreported.
        bool unlinked = open == ERROR_FILE_NOT_FOUND;
        if (open == ERROR_SUCCESS) {
            char16_t value[261] = {};
            DWORD type = 0;
            // One character is held back: 522 - 2 = 520 bytes, or 260 characters, so the zeroed
            // last element still ends a value stored without a terminator. A longer value fails
            // the query and is not reported.
            DWORD bytes = sizeof value - sizeof(char16_t);
            if (RegQueryValueExW(server, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value),
                                 &bytes) == ERROR_SUCCESS &&
                (type == REG_SZ || type == REG_EXPAND_SZ)) {
                const std::u16string path(value,
                                          text::boundedLength(value, bytes / sizeof(char16_t)));
                // Only an absolute path without '%' is tested. "/opt/a/b.so" is reported when
                // missing, while a bare "b.so" or "%dir%/b.so" is not, since variables are not
                // expanded and no folder is searched.
                unlinked = !path.empty() && path.front() != u',' && path.front() != u' ' &&
                           path.find(u'%') == std::u16string::npos && path.front() == u'/' &&
                           fileMissing(U8(path));
            }
            RegCloseKey(server);
        }
        // Runs in the middle of an enumeration by index, so a callback that deletes the key here
        // could shift the following entries and have one skipped.
        if (unlinked)
            found(kRootLocalMachine, classId);
    }
    RegCloseKey(list);
}

// --- Autostart entries ---

AutostartPlaces AutostartPlaces::forCurrentUser()
{
    AutostartPlaces places;
    places.userFolder = paths::join(paths::configHome(), "autostart");
    std::string systemConfig = "/etc/xdg";
    // Of several folders the first is used: "/a/xdg:/b/xdg" gives "/a/xdg/autostart". An unset or
    // relative value falls back to /etc/xdg.
    if (const char* dirs = std::getenv("XDG_CONFIG_DIRS"); dirs && *dirs == '/') {
        const std::string_view all = dirs;
        systemConfig = std::string(all.substr(0, all.find(':')));
    }
    places.systemFolder = paths::join(systemConfig, "autostart");
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            const std::string_view folder = rest.substr(0, colon);
            if (!folder.empty() && folder.front() == '/')
                places.programFolders.emplace_back(folder);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    // These are searched besides PATH, because the session that starts the entries may have a
    // wider PATH than this process, and its programs must not be taken for missing.
    for (std::string folder :
         {std::string("/usr/local/sbin"), std::string("/usr/local/bin"), std::string("/usr/sbin"),
          std::string("/usr/bin"), std::string("/sbin"), std::string("/bin"),
          std::string("/usr/games"), paths::join(paths::homeFolder(), ".local/bin")})
        if (std::find(places.programFolders.begin(), places.programFolders.end(), folder) ==
            places.programFolders.end())
            places.programFolders.push_back(std::move(folder));
    return places;
}

// Linked and Unlinked are given just for an application whose program is a plain absolute path or
// a bare name; doubtful cases end as NotJudged. A missing Type does not stop the judgement.
AutostartJudgement judgeAutostartEntry(std::string_view content, const AutostartPlaces& places)
{
    const auto group = kDesktopEntryGroup;
    if (desktopValue(content, group, "Hidden") == "true")
        return AutostartJudgement::NotJudged;
    if (const auto type = desktopValue(content, group, "Type"); type && *type != "Application")
        return AutostartJudgement::NotJudged;
    const auto exec = [&]() -> std::optional<std::vector<ExecArgument>> {
        for (const DesktopKeyLine& line : desktopKeyLines(content))
            if (line.group == group && line.key == "Exec")
                return splitExec(content.substr(line.valueBegin, line.valueEnd - line.valueBegin));
        return std::nullopt;
    }();
    if (!exec || exec->empty() || exec->front().fieldCode)
        return AutostartJudgement::NotJudged;
    const std::string& program = exec->front().text;
    if (program.empty() || program.find_first_of(kSpecialCharacters) != std::string::npos)
        return AutostartJudgement::NotJudged;
    if (program.find('/') != std::string::npos) {
        if (program.front() != '/' || onRemovableMedia(program))
            return AutostartJudgement::NotJudged;
        return fileMissing(program) ? AutostartJudgement::Unlinked : AutostartJudgement::Linked;
    }
    for (const std::string& folder : places.programFolders)
        if (fileExists(paths::join(folder, program)))
            return AutostartJudgement::Linked;
    return AutostartJudgement::Unlinked;
}

void UnlinkedRunCheck(HKEY root, const AutostartPlaces& places, const UnlinkedFound& found,
                      const std::function<void()>& pump)
{
    const bool user = root == HKEY_CURRENT_USER;
    if (!user && root != HKEY_LOCAL_MACHINE)
        return;
    const std::string& folder = user ? places.userFolder : places.systemFolder;
    if (folder.empty())
        return;
    // The names are collected and the folder is closed before the first callback, so found may
    // delete entries without upsetting the loop.
    for (const std::string& name : entryNames(folder)) {
        if (pump)
            pump();
        // A user entry of the same name replaces the system one.
        if (!user && !places.userFolder.empty() &&
            ::access(paths::join(places.userFolder, name).c_str(), F_OK) == 0)
            continue;
        const auto content = readText(paths::join(folder, name));
        if (!content || judgeAutostartEntry(*content, places) != AutostartJudgement::Unlinked)
            continue;
        // "foo.desktop" is reported as the Run prefix plus "foo"; runValueName and
        // RemoveUnlinkedRun reverse this, so both sides must change together.
        const std::string valueName = name.substr(0, name.size() - kDesktopSuffix.size());
        found(user ? kRootCurrentUser : kRootLocalMachine, kRunKeyPrefix + W(valueName));
    }
}

// --- Removal ---

RemovalResult RemoveUnlinkedBho(const ThreatItem& item, bool backup, const BackupHook& hook,
                                const RegistryRemover& remove)
{
    const std::u16string classId = svcclient::objectOf(item);
    HKEY root = rootOfValue(item.handle);
    // A backslash in the class id would make the removal reach a key below the list instead of one
    // of its entries.
    if (item.kind != kind::UnlinkedBho || !root || classId.empty() ||
        classId.find(u'\\') != std::u16string::npos)
        return RemovalResult::Refused;
    const std::u16string key = kBhoRemovalKeyPrefix + classId;
    HKEY probe = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &probe) != ERROR_SUCCESS)
        return RemovalResult::NotFound;
    RegCloseKey(probe);
    const std::string engineKey = text::toUtf8(key);
    constexpr std::size_t kEngineKeyBytes = 259;
    if (engineKey.size() > kEngineKeyBytes)
        return RemovalResult::Refused;
    // A wanted backup without a hook counts as failed, and a failed backup leaves the key in
    // place.
    if (backup && (!hook || !hook({item.handle, key, 0, svcclient::groupOf(item), {}})))
        return RemovalResult::BackupFailed;
    if (!remove)
        return RemovalResult::Failed;
    return remove(item.handle, engineKey, 0) == 1 ? RemovalResult::Removed : RemovalResult::Failed;
}

RemovalResult RemoveUnlinkedRun(const ThreatItem& item, bool backup, const BackupHook& hook,
                                const AutostartPlaces& places)
{
    const std::u16string object = svcclient::objectOf(item);
    const std::string name = runValueName(object);
    const bool user = item.handle == kRootCurrentUser;
    if (item.kind != kind::UnlinkedRun || name.empty() ||
        (!user && item.handle != kRootLocalMachine))
        return RemovalResult::Refused;
    const std::string fileName = name + std::string(kDesktopSuffix);
    const std::string& folder = user ? places.userFolder : places.systemFolder;
    const std::string path = paths::join(folder, fileName);
    // lstat sees the link itself, so an entry that is a dangling link is still found; unlink then
    // removes the link and not its target.
    struct stat st = {};
    if (folder.empty() || ::lstat(path.c_str(), &st) != 0)
        return RemovalResult::NotFound;
    if (backup && (!hook || !hook({item.handle, object, 1, svcclient::groupOf(item), path})))
        return RemovalResult::BackupFailed;
    if (::unlink(path.c_str()) == 0)
        return RemovalResult::Removed;
    // errno still belongs to the unlink, so no call may come between. The fallback is for system
    // entries held by permissions or a read-only file system.
    if (user || (errno != EACCES && errno != EPERM && errno != EROFS) || places.userFolder.empty())
        return RemovalResult::Failed;
    // A system entry this user may not delete is switched off for the user.
    if (!paths::makeFolders(places.userFolder, 0700))
        return RemovalResult::Failed;
    // The system file stays, yet the result is Removed: UnlinkedRunCheck skips a system entry once
    // the user folder has one of the same name.
    return writeHiddenOverride(paths::join(places.userFolder, fileName), name)
               ? RemovalResult::Removed
               : RemovalResult::Failed;
}

} // namespace qz::scan
