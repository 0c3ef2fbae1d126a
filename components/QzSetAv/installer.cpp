/*
 * Installs the menu, autostart, systemd and polkit files around a program folder that is already
 * in place, and removes them again. installAll loads an earlier manifest, adds to it what
 * Installer writes and which SystemActions steps succeed, and saves it; uninstallAll reads it back
 * and undoes the noted steps, then files, then folders. Paths in a Layout and in the manifest
 * leave out layout.base, which under() puts in front just before a file is touched. Problems are
 * collected in the Report, so once the opening checks pass, later steps still run after one has
 * failed.
 */
#include "components/QzSetAv/installer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/paths.h"

// Handed by runAndWait to children that keep the caller's environment.
extern char** environ;

namespace qz::setav {

namespace {

// A manifest line: "file PATH", "dir PATH" or "step NAME".
struct Manifest
{
    // Paths without layout.base, noted after a successful write, so a failed write is not claimed
    // as ours.
    std::vector<std::string> files;
    // Parents stand before their children, which lets uninstallAll empty the tree by walking the
    // list backwards.
    std::vector<std::string> dirs; // in the order they were made
    // "group", "timer" and "service": a name here means that an installation took this step, and
    // uninstallAll undoes the ones it finds.
    std::vector<std::string> steps;

    bool has(const std::vector<std::string>& list, const std::string& item) const
    {
        return std::find(list.begin(), list.end(), item) != list.end();
    }
    // A repeated item keeps its first place, so installing again neither doubles lines nor
    // disturbs the parent-first order of dirs.
    void add(std::vector<std::string>& list, const std::string& item)
    {
        if (!has(list, item))
            list.push_back(item);
    }
};

// Base "/tmp/root" and path "/etc/x" give "/tmp/root/etc/x". The path must start with a slash,
// since none is put between the two.
std::string under(const Layout& layout, const std::string& path)
{
    if (layout.base.empty() || layout.base == "/")
        return path;
    return layout.base + path;
}

// "/etc/xdg" gives "/etc" and "/etc" gives "/". A text without a slash, and "/" itself, give "/"
// too, so loops that climb with this come to an end at "/".
std::string parentOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string manifestPath(const Layout& layout)
{
    return paths::join(layout.manifestFolder, kManifestFileName);
}

// Null means the manifest could not be opened, which uninstallAll treats as not installed; an
// empty file gives an empty Manifest instead. Lines without a blank or of another kind are
// dropped, and so are not written back by the next save.
std::optional<Manifest> loadManifest(const Layout& layout)
{
    std::ifstream in(under(layout, manifestPath(layout)));
    if (!in)
        return std::nullopt;
    Manifest manifest;
    std::string line;
    while (std::getline(in, line)) {
        // Split at the first blank alone, so a path with blanks stays whole: "file /opt/a b" gives
        // "file" and "/opt/a b".
        const std::size_t blank = line.find(' ');
        if (blank == std::string::npos)
            continue;
        const std::string kind = line.substr(0, blank);
        const std::string value = line.substr(blank + 1);
        // Only absolute, plain paths: a manifest never sends the removal elsewhere.
        const bool plainPath = value.starts_with('/') && value.find("/../") == std::string::npos &&
                               !value.ends_with("/..");
        // "/etc/../x" and "/etc/.." are dropped, while "/etc/..x" passes. Step names are not
        // checked as paths, because they are only compared with fixed words and written back.
        if (kind == "file" && plainPath)
            manifest.add(manifest.files, value);
        else if (kind == "dir" && plainPath)
            manifest.add(manifest.dirs, value);
        else if (kind == "step")
            manifest.add(manifest.steps, value);
    }
    return manifest;
}

// Writes text whole: a new file under a temporary name, then renamed over path.
bool writeWhole(const std::string& path, const std::string& text, mode_t mode, bool rootOwned,
                std::string& error)
{
    std::random_device random;
    // In the same folder as path, so the rename stays within one file system and replaces an old
    // file in one step: a reader sees the old text or the new one, not half of it.
    const std::string temp =
        path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random() & 0xFFFFFF);
    // O_EXCL makes the open fail when the temporary name exists already, even as a link, instead
    // of writing into something another process put there.
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    // A write may take less than asked, so each round goes on from done. An interrupted call is
    // repeated, and a return of 0 counts as a failure, or the loop could spin forever. Empty text
    // skips the loop and leaves an empty file.
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // The umask may have cut the mode given to open. Mode and owner are set before the rename, so
    // the final name does not appear with the wrong ones.
    ok = ok && ::fchmod(fd, mode & 07777) == 0;
    if (ok && rootOwned)
        ok = ::fchown(fd, 0, 0) == 0;
    // The contents must reach the disk before the rename does, or a crash could leave the final
    // name on an incomplete file.
    ok = ok && ::fsync(fd) == 0;
    // close stands first in the expression so that it runs after a failure as well and the
    // descriptor is not leaked.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        error = path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
    }
    return ok;
}

// Holds references, so the layout, manifest and report must outlive it. It takes paths without the
// base and notes its work in the manifest in memory; saveManifest has to be called to put that on
// disk.
class Installer
{
public:
    Installer(const Layout& layout, Manifest& manifest, Report& report)
        : m_layout(layout), m_manifest(manifest), m_report(report)
    {}

    // Makes the folders of path that are missing, each 0755, and notes them.
    bool makeFolders(const std::string& path)
    {
        std::vector<std::string> missing;
        // Climbs to the nearest thing that exists. With only "/a" there, "/a/b/c" collects
        // "/a/b/c" and then "/a/b".
        for (std::string at = path; at != "/"; at = parentOf(at)) {
            struct stat st = {};
            if (::lstat(under(m_layout, at).c_str(), &st) == 0) {
                // lstat does not follow a link in the last place, so a link found here is refused
                // even when it leads to a folder.
                if (!S_ISDIR(st.st_mode)) {
                    m_report.errors.push_back(under(m_layout, at) + " is not a folder");
                    return false;
                }
                break;
            }
            missing.push_back(at);
        }
        // Collected deepest first; mkdir needs the parent first, and so does the order of the
        // manifest.
        std::reverse(missing.begin(), missing.end());
        for (const std::string& folder : missing) {
            const std::string real = under(m_layout, folder);
            if (::mkdir(real.c_str(), 0755) != 0 && errno != EEXIST) {
                m_report.errors.push_back(real + ": " + std::strerror(errno));
                return false;
            }
            ::chmod(real.c_str(), 0755); // whatever the umask
            // Folders the climb found in place, such as "/etc", are not noted and so are not tried
            // for removal later.
            m_manifest.add(m_manifest.dirs, folder);
        }
        return true;
    }

    // Replaces a file that is already at path. A failure is put in the report as well as returned,
    // which is why installAll can ignore the result and carry on with the next file.
    bool writeFile(const std::string& path, const std::string& text, mode_t mode = 0644)
    {
        if (!makeFolders(parentOf(path)))
            return false;
        std::string error;
        // The owner is set to root only for a system layout run as root; a user's own files must
        // stay the user's.
        if (!writeWhole(under(m_layout, path), text, mode, m_layout.system && ::geteuid() == 0,
                        error)) {
            m_report.errors.push_back(error);
            return false;
        }
        m_manifest.add(m_manifest.files, path);
        m_report.done.push_back("wrote " + path);
        return true;
    }

private:
    const Layout& m_layout;
    Manifest& m_manifest;
    Report& m_report;
};

// Rewrites the manifest whole from memory. The manifest file is not listed in itself, so
// uninstallAll deletes it in a step of its own.
bool saveManifest(const Layout& layout, Manifest& manifest, Report& report)
{
    Installer installer(layout, manifest, report);
    // Done before the text is put together, so that folders made just for the manifest are listed
    // in it too.
    if (!installer.makeFolders(layout.manifestFolder))
        return false;
    std::string text;
    for (const std::string& dir : manifest.dirs)
        text += "dir " + dir + "\n";
    for (const std::string& file : manifest.files)
        text += "file " + file + "\n";
    for (const std::string& step : manifest.steps)
        text += "step " + step + "\n";
    std::string error;
    if (!writeWhole(under(layout, manifestPath(layout)), text, 0644,
                    layout.system && ::geteuid() == 0, error)) {
        report.errors.push_back(error);
        return false;
    }
    return true;
}

// Characters that would change what an entry's Exec= or a unit's ExecStart= line runs.
bool safeProgramFolder(const std::string& folder)
{
    // Entries and units need an absolute path, and under() and parentOf() count on the leading
    // slash.
    if (folder.empty() || folder[0] != '/')
        return false;
    // The bytes are compared as unsigned: a UTF-8 byte such as 0xEA would be negative as a signed
    // char and fall under the control character test. Blanks pass, since quoted() deals with them.
    return std::none_of(folder.begin(), folder.end(), [](unsigned char c) {
        return c < 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '`' || c == '$' ||
               c == '\\' || c == '%' || c == ';';
    });
}

// Looks for blanks alone and escapes nothing. It relies on safeProgramFolder, which installAll
// runs first, having refused quotes, backslashes, "$" and "%".
std::string quoted(const std::string& path)
{
    return path.find(' ') == std::string::npos ? path : "\"" + path + "\"";
}

// ---- Owners and modes of the program folder ----------------------------------------------

struct WalkState
{
    std::vector<std::string> errors;
};
// nftw hands no pointer of the caller's to its callback, so the errors travel through this global.
// It is set only while secureProgramFolder walks, and two walks at once would mix their errors.
WalkState* g_walk = nullptr;

// Called for each entry of the program folder. It returns 0 after a failure too, because any other
// value would end the walk and leave the remaining entries with their old owners.
int ownByRoot(const char* path, const struct stat* st, int type, struct FTW*)
{
    // lchown changes the link itself; chown would follow it and re-own a target that may lie
    // outside the program folder.
    if (type == FTW_SL || S_ISLNK(st->st_mode)) {
        if (::lchown(path, 0, 0) != 0)
            g_walk->errors.push_back(std::string(path) + ": " + std::strerror(errno));
        return 0;
    }
    // A file with a second name elsewhere may be another's file linked in: never re-owned.
    if (!S_ISDIR(st->st_mode) && st->st_nlink > 1) {
        g_walk->errors.push_back(std::string(path) +
                                 " has other names (hard links): not taken over");
        return 0;
    }
    // Takes away writing by group and others and the set-id bits: 04775 becomes 0755. A folder
    // also gets full owner rights, so 0600 becomes 0700.
    mode_t mode = st->st_mode & 07777 & ~mode_t(S_IWGRP | S_IWOTH | S_ISUID | S_ISGID);
    if (S_ISDIR(st->st_mode))
        mode |= S_IRWXU;
    if (::chown(path, 0, 0) != 0 || ::chmod(path, mode) != 0)
        g_walk->errors.push_back(std::string(path) + ": " + std::strerror(errno));
    return 0;
}

// Takes a path that already includes the base. It makes one level only, so a parent must be set up
// before its subfolder, and a link in place of the folder is refused.
void setFolder(const std::string& path, gid_t group, mode_t mode, Report& report)
{
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (::mkdir(path.c_str(), mode) != 0) {
            report.errors.push_back(path + ": " + std::strerror(errno));
            return;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        report.errors.push_back(path + " is not a folder");
        return;
    }
    // Needed for a new folder as well, since the umask may have cut the mode given to mkdir.
    if (::chown(path.c_str(), 0, group) != 0 || ::chmod(path.c_str(), mode) != 0)
        report.errors.push_back(path + ": " + std::strerror(errno));
}

// The walk comes first because it gives everything to root's group; run after the setFolder calls,
// it would take the product group off _RESTORE again.
void secureProgramFolder(const Layout& layout, std::optional<gid_t> group, Report& report)
{
    const std::string program = under(layout, layout.programFolder);
    WalkState state;
    // FTW_PHYS below keeps the walk from following links out of the program folder, and 32 limits
    // how many folders it holds open at once.
    g_walk = &state;
    ::nftw(program.c_str(), ownByRoot, 32, FTW_PHYS);
    // state ends with this function, so the pointer must not outlast the walk.
    g_walk = nullptr;
    for (const std::string& error : state.errors)
        report.errors.push_back(error);
    // Every folder above the program folder must be root's alone too, or the root service
    // could be handed other components.
    for (std::string at = parentOf(layout.programFolder);; at = parentOf(at)) {
        struct stat st = {};
        // A folder others can write to passes when it has the sticky bit, as "/tmp" does, because
        // there they cannot rename or delete entries of other owners. Findings are warnings only:
        // these folders are not ours to change.
        if (::stat(under(layout, at).c_str(), &st) == 0 &&
            (st.st_uid != 0 || ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))))
            report.warnings.push_back(at + " can be changed by others than root");
        // Tested after the check, so that "/" is looked at as well before the loop ends.
        if (at == "/")
            break;
    }
    setFolder(paths::join(program, "Vdb"), 0, 0755, report);
    setFolder(paths::join(program, "Plugins"), 0, 0755, report);
    setFolder(paths::join(program, "_LOG"), 0, 0755, report);
    // The service's backups: root writes, the product group reads.
    const gid_t restoreGroup = group.value_or(0);
    // With a group, 0750 lets its members list and enter but not write; without one the group is 0
    // and 0700 leaves the folder to root.
    const mode_t restoreMode = group ? 0750 : 0700;
    setFolder(paths::join(program, "_RESTORE"), restoreGroup, restoreMode, report);
    setFolder(paths::join(program, "_RESTORE", "Virus"), restoreGroup, restoreMode, report);
    setFolder(paths::join(program, "_RESTORE", "Adware"), 0, 0700, report);
    setFolder(paths::join(program, "_RESTORE", "Gabage"), 0, 0700, report);
    report.done.push_back("secured " + layout.programFolder + " (root-owned, 0755; _RESTORE " +
                          (group ? "root:brevanthorix 0750" : "root 0700") + ")");
}

// The regular files directly in folder (for the purge of backups and logs).
void removeFilesIn(const std::string& folder, Report& report)
{
    // With the error code, a folder that is missing gives an empty loop instead of an exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        // is_regular_file follows links, so is_symlink is asked too, to catch links that dangle or
        // lead to folders. remove deletes the link, not its target. Subfolders are left.
        if (entry.is_regular_file(ec) || entry.is_symlink(ec)) {
            std::filesystem::remove(entry.path(), ec);
            if (ec)
                report.errors.push_back(entry.path().string() + ": " + ec.message());
        }
    }
}

// Returns the exit code, 128 plus the signal for a child that was killed (signal 9 gives 137), or
// -1 when it could not be started; error is set for each of these but 0. The first argument must
// be a full path, because posix_spawn does not search PATH.
int runAndWait(const std::vector<std::string>& arguments, bool cleanEnvironment, std::string& error)
{
    std::vector<char*> argv;
    // argv borrows the texts of arguments, which must stay unchanged until the child has been
    // spawned.
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // The whole environment of a clean run, so that variables such as LD_PRELOAD do not pass from
    // the caller into tools run as root.
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* clean[] = {path, nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(),
                                 cleanEnvironment ? clean : environ);
    if (rc != 0) {
        // posix_spawn returns the error number itself, so rc is put into words here and not errno.
        error = arguments[0] + ": " + std::strerror(rc);
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code != 0)
        error = arguments[0] + " ended with status " + std::to_string(code);
    return code;
}

// The order of the candidates is the order of preference; an empty text means that none can be
// executed.
std::string firstExisting(std::initializer_list<const char*> candidates)
{
    for (const char* candidate : candidates)
        if (::access(candidate, X_OK) == 0)
            return candidate;
    return {};
}

} // namespace

// ---- Layouts and texts -------------------------------------------------------------------

Layout systemLayout(const std::string& programFolder, const std::string& base)
{
    Layout layout;
    layout.system = true;
    // The base is kept out of the other paths. File calls add it through under(), while the
    // entries and units name the program as it will be found once the base is the real root.
    layout.base = base;
    layout.programFolder = programFolder;
    layout.applications = "/usr/share/applications";
    layout.iconFolder = "/usr/share/icons/hicolor/scalable/apps";
    layout.autostart = "/etc/xdg/autostart";
    layout.units = "/etc/systemd/system";
    layout.polkitRules = "/etc/polkit-1/rules.d";
    layout.manifestFolder = "/var/lib/brevanthorix";
    return layout;
}

Layout userLayout(const std::string& programFolder, const std::string& base)
{
    Layout layout;
    // Makes installAll skip the group, the ownership changes and the polkit rule, and makes
    // systemctl talk to the user's own manager.
    layout.system = false;
    layout.base = base;
    layout.programFolder = programFolder;
    layout.applications = paths::join(paths::dataHome(), "applications");
    layout.iconFolder = paths::join(paths::dataHome(), "icons", "hicolor", "scalable", "apps");
    layout.autostart = paths::join(paths::configHome(), "autostart");
    layout.units = paths::join(paths::configHome(), "systemd", "user");
    layout.manifestFolder = paths::join(paths::stateHome(), "brevanthorix");
    return layout;
}

std::string desktopEntryText(const std::string& programFolder)
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Brevanthorix Free\n"
           "Name[ko]=Brevanthorix 프리\n"
           "Comment=Antivirus and PC care\n"
           "Comment[ko]=바이러스 검사와 PC 관리\n"
           "Exec=" +
           quoted(paths::join(programFolder, "QzFree")) +
           "\n"
           "Icon=" +
           std::string(kIconName) +
           "\n"
           "Terminal=false\n"
           "Categories=System;Security;\n"
           "StartupNotify=true\n";
}

std::string autostartEntryText(const std::string& programFolder)
{
    // NoDisplay keeps this entry out of the menus, where the one from desktopEntryText already
    // stands. The argument follows the quoted path, outside its quotes.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Brevanthorix Free\n"
           "Exec=" +
           quoted(paths::join(programFolder, "QzFree")) +
           " /HIDE\n"
           "Icon=" +
           std::string(kIconName) +
           "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::string updateServiceText(const std::string& programFolder, bool system)
{
    // The start limit makes systemd refuse a 21st start within 3600 seconds, which also bounds the
    // starts that group members can ask for. There is no [Install] section, because the timer
    // starts this unit.
    std::string text = "[Unit]\n"
                       "Description=Brevanthorix Free signature update\n"
                       "Wants=network-online.target\n"
                       "After=network-online.target\n"
                       "StartLimitIntervalSec=3600\n"
                       "StartLimitBurst=20\n"
                       "\n"
                       "[Service]\n"
                       "Type=oneshot\n"
                       "ExecStart=" +
                       quoted(paths::join(programFolder, "QzFUp")) + " /hide\n";
    // ProtectSystem=strict makes the file system read-only for the updater, so ReadWritePaths has
    // to open the program folder again or no update could be stored there.
    if (system)
        text += "PrivateTmp=yes\n"
                "NoNewPrivileges=yes\n"
                "ProtectSystem=strict\n"
                "ProtectHome=yes\n"
                "ReadWritePaths=" +
                quoted(programFolder) + "\n";
    // Still falls under [Service], as no other section has been opened since.
    return text + "Nice=10\n";
}

std::string polkitRuleText()
{
    // Unit, verb and group must all match. Otherwise the function returns nothing and polkit goes
    // on to its other rules, so stopping the unit, for one, is not granted here.
    return "// Brevanthorix Free: members of the group brevanthorix may start the signature "
           "update\n"
           "// of the system installation. It runs the root-owned updater with root's settings\n"
           "// only, so a request can change when an update runs, never what it installs.\n"
           "polkit.addRule(function(action, subject) {\n"
           "    if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
           "        action.lookup(\"unit\") == \"" +
           std::string(kUpdateServiceName) +
           "\" &&\n"
           "        action.lookup(\"verb\") == \"start\" &&\n"
           "        subject.isInGroup(\"" +
           std::string(kGroupName) +
           "\")) {\n"
           "        return polkit.Result.YES;\n"
           "    }\n"
           "});\n";
}

std::string updateTimerText()
{
    // First runs 10 minutes after boot, then 3 hours after the last start, each time plus a random
    // delay of up to 10 minutes. No Unit= is given, so systemd starts the service of the same base
    // name: kUpdateTimerName and kUpdateServiceName must differ in their suffix only.
    return "[Unit]\n"
           "Description=Brevanthorix Free signature update every three hours\n"
           "\n"
           "[Timer]\n"
           "OnBootSec=10min\n"
           "OnUnitActiveSec=3h\n"
           "RandomizedDelaySec=10min\n"
           "Persistent=true\n"
           "\n"
           "[Install]\n"
           "WantedBy=timers.target\n";
}

// ---- The real system ---------------------------------------------------------------------

std::optional<gid_t> RealSystemActions::productGroup()
{
    return paths::productGroupId();
}

bool RealSystemActions::createProductGroup(std::string& error)
{
    const std::string tool = firstExisting({"/usr/sbin/groupadd", "/sbin/groupadd"});
    if (tool.empty()) {
        error = "groupadd is missing";
        return false;
    }
    return runAndWait({tool, "--system", kGroupName}, true, error) == 0;
}

bool RealSystemActions::removeProductGroup(std::string& error)
{
    const std::string tool = firstExisting({"/usr/sbin/groupdel", "/sbin/groupdel"});
    if (tool.empty()) {
        error = "groupdel is missing";
        return false;
    }
    return runAndWait({tool, kGroupName}, true, error) == 0;
}

bool RealSystemActions::runService(const std::string& argument, std::string& error)
{
    // As root the child gets the fixed PATH alone; a user's run keeps the caller's environment.
    return runAndWait({paths::join(m_program, "QzSvc"), argument}, ::geteuid() == 0, error) == 0;
}

bool RealSystemActions::systemctl(bool user, const std::vector<std::string>& arguments,
                                  std::string& error)
{
    struct stat st = {};
    // This folder exists only where systemd is the running init, so its absence gives a clear
    // message instead of a failing systemctl.
    if (!user && ::stat("/run/systemd/system", &st) != 0) {
        error = "systemd does not run here";
        return false;
    }
    const std::string tool = firstExisting({"/usr/bin/systemctl", "/bin/systemctl"});
    if (tool.empty()) {
        error = "systemctl is missing";
        return false;
    }
    std::vector<std::string> command{tool};
    if (user)
        command.push_back("--user");
    command.insert(command.end(), arguments.begin(), arguments.end());
    // A --user call keeps the environment, because systemctl finds the user's manager through
    // variables such as XDG_RUNTIME_DIR.
    return runAndWait(command, !user, error) == 0;
}

// ---- Install and remove ------------------------------------------------------------------

Report installAll(const Layout& layout, SystemActions& system, const InstallOptions& options)
{
    Report report;
    // Comes before anything is written, since this folder goes into the Exec= and ExecStart= lines
    // as it stands.
    if (!safeProgramFolder(layout.programFolder)) {
        report.errors.push_back("the program folder \"" + layout.programFolder +
                                "\" has characters an entry or unit cannot hold");
        return report;
    }
    struct stat st = {};
    if (::stat(under(layout, layout.programFolder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        report.errors.push_back(under(layout, layout.programFolder) + " is not a folder");
        return report;
    }
    if (layout.system && ::geteuid() != 0) {
        report.errors.push_back("the system installation needs root");
        return report;
    }
    // An earlier manifest is carried on: its folders exist by now, so makeFolders would not note
    // them again, and the steps of the first installation would be lost as well.
    Manifest manifest = loadManifest(layout).value_or(Manifest{});
    Installer installer(layout, manifest, report);

    std::optional<gid_t> group;
    if (layout.system) {
        group = system.productGroup();
        // The step "group" is noted only when the group is made here, so one that existed before
        // is not deleted by a later purge.
        if (!group) {
            std::string error;
            if (system.createProductGroup(error)) {
                manifest.add(manifest.steps, "group");
                // createProductGroup tells success only, so the number is looked up again.
                group = system.productGroup();
                report.done.push_back("created the group brevanthorix");
            } else {
                report.warnings.push_back("cannot create the group brevanthorix (" + error +
                                          "): only root can use the service");
            }
        }
        // Comes before the timer and the service are started, as both run programs from this
        // folder as root.
        secureProgramFolder(layout, group, report);
    } else {
        report.warnings.push_back(
            "user installation: the service runs as you, without real-time protection");
    }

    // The menu entry and its icon.
    const std::string icon = paths::join(under(layout, layout.programFolder), kIconFileName);
    std::ifstream iconIn(icon, std::ios::binary);
    if (iconIn) {
        std::stringstream bytes;
        bytes << iconIn.rdbuf();
        installer.writeFile(paths::join(layout.iconFolder, kIconFileName), bytes.str());
    } else {
        report.warnings.push_back("no icon " + icon + ": the menu entry shows a generic one");
    }
    installer.writeFile(paths::join(layout.applications, kDesktopFileName),
                        desktopEntryText(layout.programFolder));
    installer.writeFile(paths::join(layout.autostart, kAutostartFileName),
                        autostartEntryText(layout.programFolder));

    // The periodic signature update.
    installer.writeFile(paths::join(layout.units, kUpdateServiceName),
                        updateServiceText(layout.programFolder, layout.system));
    installer.writeFile(paths::join(layout.units, kUpdateTimerName), updateTimerText());
    // A user's update button asks the root side through this rule (QzFUp as a user).
    if (layout.system && !layout.polkitRules.empty())
        installer.writeFile(paths::join(layout.polkitRules, kPolkitRuleName), polkitRuleText());
    // The manifest first names what exists, so a failure below still leaves it removable.
    saveManifest(layout, manifest, report);

    if (options.enableTimer) {
        std::string error;
        const bool user = !layout.system;
        // systemd learns of the unit files just written at the reload, so that has to precede
        // enable. When the reload fails, enable is not tried and error holds the reason.
        if (system.systemctl(user, {"daemon-reload"}, error) &&
            system.systemctl(user, {"enable", "--now", kUpdateTimerName}, error)) {
            manifest.add(manifest.steps, "timer");
            report.done.push_back(std::string("enabled ") + kUpdateTimerName);
        } else {
            report.warnings.push_back(std::string("the update timer is not enabled: ") + error);
        }
    }
    if (options.startService) {
        std::string error;
        if (system.runService("-install-keenguard", error)) {
            manifest.add(manifest.steps, "service");
            report.done.push_back("installed and started the protection service");
        } else {
            report.errors.push_back("the protection service: " + error);
        }
    }
    // Saved again for the steps taken since; without them uninstallAll would leave the timer
    // enabled and the service in place.
    saveManifest(layout, manifest, report);
    return report;
}

Report uninstallAll(const Layout& layout, SystemActions& system, bool purge)
{
    Report report;
    if (layout.system && ::geteuid() != 0) {
        report.errors.push_back("removing the system installation needs root");
        return report;
    }
    // Without a manifest nothing is touched, as there is no telling which files are ours.
    const std::optional<Manifest> found = loadManifest(layout);
    if (!found) {
        report.errors.push_back("no installation manifest at " +
                                under(layout, manifestPath(layout)) + ": nothing removed");
        return report;
    }
    const Manifest& manifest = *found;
    const bool user = !layout.system;
    std::string error;
    // Disabled while its unit file still exists; the loop over the files below deletes it.
    if (manifest.has(manifest.steps, "timer")) {
        if (system.systemctl(user, {"disable", "--now", kUpdateTimerName}, error))
            report.done.push_back(std::string("disabled ") + kUpdateTimerName);
        else
            report.warnings.push_back("cannot disable the update timer: " + error);
    }
    if (manifest.has(manifest.steps, "service")) {
        if (system.runService("-remove-keenguard", error))
            report.done.push_back("stopped and removed the protection service");
        else
            report.errors.push_back("the protection service: " + error);
    }
    bool units = false;
    for (const std::string& file : manifest.files) {
        const std::string real = under(layout, file);
        struct stat st = {};
        if (::lstat(real.c_str(), &st) != 0)
            continue;
        // lstat above sees a link as a link, so the link is removed and its target left alone. A
        // folder that has taken the file's place is kept.
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            report.warnings.push_back(real + " is no longer a file: left");
            continue;
        }
        if (::unlink(real.c_str()) != 0)
            report.errors.push_back(real + ": " + std::strerror(errno));
        else
            report.done.push_back("removed " + file);
        // The added slash keeps a neighbour such as "/etc/systemd/system2" from counting as the
        // unit folder.
        units = units || file.starts_with(layout.units + "/");
    }
    // Lets systemd forget the deleted units. The result is not reported, since the files are gone
    // either way.
    if (units && manifest.has(manifest.steps, "timer"))
        system.systemctl(user, {"daemon-reload"}, error);

    if (purge) {
        const std::string program = under(layout, layout.programFolder);
        for (const char* folder : {"_RESTORE/Virus", "_RESTORE/Adware", "_RESTORE/Gabage", "_LOG"})
            removeFilesIn(paths::join(program, folder), report);
        report.done.push_back("removed the service's backups and logs");
    } else {
        report.done.push_back("kept the backups and logs in " + layout.programFolder +
                              " (/uninstallall /purge removes them)");
    }
    if (manifest.has(manifest.steps, "group")) {
        // Files carry the group's number, not its name: once the group is deleted, kept backups
        // would fall to whichever group gets that number next.
        if (purge) {
            if (system.removeProductGroup(error))
                report.done.push_back("removed the group brevanthorix");
            else
                report.warnings.push_back("cannot remove the group brevanthorix: " + error);
        } else {
            report.done.push_back("kept the group brevanthorix (the kept backups belong to it)");
        }
    }
    ::unlink(under(layout, manifestPath(layout)).c_str());
    // Backwards, so children go before their parents. The manifest is deleted just before this, so
    // that its own folder can be empty by now.
    for (auto it = manifest.dirs.rbegin(); it != manifest.dirs.rend(); ++it)
        ::rmdir(under(layout, *it).c_str()); // only when empty: others may have put files there
    // A kept group is still ours: the next installation's purge removes it.
    if (manifest.has(manifest.steps, "group") && !purge) {
        // Holds the step "group" alone; saveManifest makes the manifest folder again when the loop
        // above removed it, and notes it. installAll loads this record next time and so keeps the
        // step.
        Manifest kept;
        kept.add(kept.steps, "group");
        saveManifest(layout, kept, report);
    }
    return report;
}

} // namespace qz::setav
