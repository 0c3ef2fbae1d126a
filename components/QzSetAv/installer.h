#pragma once
// The installer's core, without windows: the system installation (as root) and the user
// installation (as a normal user), and their exact removal.
//
// Every file and folder an installation makes, and every system step it takes, is written to a
// manifest; the removal undoes what the manifest names and nothing else. Every path is written
// below a base folder ("/" for real, a temporary folder in tests), so no test touches /etc.

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qz::setav {

// File names of what an installation makes.
inline constexpr char kDesktopFileName[] = "brevanthorix.desktop";
inline constexpr char kAutostartFileName[] = "brevanthorix-tray.desktop";
inline constexpr char kIconName[] = "brevanthorix";
inline constexpr char kIconFileName[] = "brevanthorix.svg";
inline constexpr char kUpdateServiceName[] = "brevanthorix-update.service";
inline constexpr char kUpdateTimerName[] = "brevanthorix-update.timer";
inline constexpr char kManifestFileName[] = "install.manifest";
inline constexpr char kPolkitRuleName[] = "50-brevanthorix-update.rules";
inline constexpr char kGroupName[] = "brevanthorix";

// Where one installation writes. Paths are the final ones (as entries name them); they are
// written below base.
struct Layout
{
    bool system = true;        // root's system installation; false: the user's own
    std::string base = "/";    // every path below is written under this folder
    std::string programFolder; // e.g. /opt/brevanthorix
    std::string applications;  // the desktop entry's folder
    std::string iconFolder;    // hicolor/scalable/apps
    std::string autostart;     // the XDG autostart folder
    std::string units;         // systemd units (system or user)
    std::string polkitRules;   // the rule that lets the group start the update (system only)
    std::string manifestFolder;
};

// /usr/share/applications, /usr/share/icons/hicolor/scalable/apps, /etc/xdg/autostart,
// /etc/systemd/system, /etc/polkit-1/rules.d and /var/lib/brevanthorix.
Layout systemLayout(const std::string& programFolder, const std::string& base = "/");
// The user's XDG folders: $XDG_DATA_HOME/applications, $XDG_DATA_HOME/icons/...,
// $XDG_CONFIG_HOME/autostart, $XDG_CONFIG_HOME/systemd/user and $XDG_STATE_HOME/brevanthorix.
Layout userLayout(const std::string& programFolder, const std::string& base = "/");

// The operations on the running system that a test cannot take: the group, the service manager
// and systemd. The real one runs the system's tools; tests record the calls.
class SystemActions
{
public:
    virtual ~SystemActions() = default;
    // The product group's id, when the group exists.
    virtual std::optional<gid_t> productGroup() = 0;
    // groupadd --system brevanthorix.
    virtual bool createProductGroup(std::string& error) = 0;
    virtual bool removeProductGroup(std::string& error) = 0;
    // <program folder>/QzSvc with one argument ("-install-keenguard", "-remove-keenguard").
    virtual bool runService(const std::string& argument, std::string& error) = 0;
    // systemctl (with --user for a user installation) and its arguments; false when it failed
    // or systemd does not run.
    virtual bool systemctl(bool user, const std::vector<std::string>& arguments,
                           std::string& error) = 0;
};

// The real system: /usr/sbin/groupadd and groupdel, the installed QzSvc, systemctl.
class RealSystemActions : public SystemActions
{
public:
    explicit RealSystemActions(std::string programFolder) : m_program(std::move(programFolder)) {}
    std::optional<gid_t> productGroup() override;
    bool createProductGroup(std::string& error) override;
    bool removeProductGroup(std::string& error) override;
    bool runService(const std::string& argument, std::string& error) override;
    bool systemctl(bool user, const std::vector<std::string>& arguments,
                   std::string& error) override;

private:
    std::string m_program;
};

// What a run did and what went wrong, in lines for the terminal.
struct Report
{
    std::vector<std::string> done;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
    bool ok() const { return errors.empty(); }
};

struct InstallOptions
{
    bool startService = true; // install and start the protection service
    bool enableTimer = true;  // enable the periodic signature update
};

// Makes the installation of layout: owners and modes of the program folder (system), the
// service, the desktop entry with its icon, the autostart entry "QzFree /HIDE", the update
// timer, and the manifest. Running it again refreshes what it made.
Report installAll(const Layout& layout, SystemActions& system, const InstallOptions& options = {});

// Removes what the manifest names: the timer, the service, the entries, the icon, the folders
// made for them, and the group when the installation made it and purge is set. The service's
// backups and logs in the program folder stay unless purge.
Report uninstallAll(const Layout& layout, SystemActions& system, bool purge = false);

// The text of the entries and units (the program folder is quoted for their formats).
std::string desktopEntryText(const std::string& programFolder);
std::string autostartEntryText(const std::string& programFolder);
std::string updateServiceText(const std::string& programFolder, bool system);
std::string updateTimerText();
// Members of the product group may start the root side's update unit, nothing else.
std::string polkitRuleText();

} // namespace qz::setav
