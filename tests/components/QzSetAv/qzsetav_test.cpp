// The installer's core into a temporary root: every system path is checked as a file, the
// group, the service manager and systemd through a recording stand-in.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "components/QzSetAv/installer.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace qz::setav {
namespace {

constexpr gid_t kFakeGroup = 54321; // a throw-away number; no such group needs to exist
// The program path as the installed machine sees it. Tests put m_base in front to reach the real
// files, whereas lines the installer writes, such as Exec=, must hold this path without that
// prefix.
const std::string kProgram = "/opt/brevanthorix";

// Each call that would change the machine is appended to calls in order, so a test can compare the
// whole sequence. The group is the only simulated state: creating sets it and removing clears it,
// so an uninstall sees what the install before it left behind.
class RecordingSystem : public SystemActions
{
public:
    std::optional<gid_t> group;
    bool canCreateGroup = true;
    std::vector<std::string> calls;

    // Not recorded, so the number of lookups the installer makes has no effect on the comparisons
    // of calls. An empty optional means that the group does not exist.
    std::optional<gid_t> productGroup() override { return group; }
    bool createProductGroup(std::string& error) override
    {
        // Recorded before the refusal below, so a failed attempt shows up in calls as well.
        calls.push_back("groupadd");
        if (!canCreateGroup) {
            error = "refused";
            return false;
        }
        group = kFakeGroup;
        return true;
    }
    bool removeProductGroup(std::string&) override
    {
        calls.push_back("groupdel");
        group.reset();
        return true;
    }
    bool runService(const std::string& argument, std::string&) override
    {
        calls.push_back("QzSvc " + argument);
        return true;
    }
    bool systemctl(bool user, const std::vector<std::string>& arguments, std::string&) override
    {
        // Joins the call into one comparable line: user set and the arguments enable, --now,
        // x.timer give "systemctl --user enable --now x.timer".
        std::string line = user ? "systemctl --user" : "systemctl";
        for (const std::string& argument : arguments)
            line += " " + argument;
        calls.push_back(line);
        return true;
    }
};

std::string readAll(const std::string& path)
{
    // A file that cannot be opened yields an empty string, so a test that looks for expected text
    // in it fails on the check instead of stopping here.
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void writeAll(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    // The stream is a temporary that closes at the end of this statement, so the text is on file
    // before the mode changes. The explicit chmod is needed because the umask narrows the mode of
    // a newly created file but not one set by chmod.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

struct stat statOf(const std::string& path)
{
    // Starts zeroed, since the check below only records a failure and the function still returns.
    // lstat describes a symbolic link itself, not its target.
    struct stat st = {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Every path below folder, relative to it, sorted.
std::vector<std::string> tree(const std::string& folder)
{
    std::vector<std::string> paths;
    // The iterator lists links to folders but does not descend into them. Cutting off the prefix
    // turns /tmp/x/opt under the folder /tmp/x into /opt, which lets results be compared with
    // literal paths.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        paths.push_back(entry.path().string().substr(folder.size()));
    // Directory iteration has no fixed order, so lists are equal only once sorted; a test that
    // builds an expected list has to sort it too.
    std::sort(paths.begin(), paths.end());
    return paths;
}

class InstallerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_base = m_temp.path();
        m_program = m_base + kProgram;
        for (const char* folder :
             {"Vdb", "Plugins", "_LOG", "_RESTORE/Virus", "_RESTORE/Adware", "_RESTORE/Gabage"})
            std::filesystem::create_directories(m_program + "/" + folder);
        // These modes are looser than a system installation allows, so it has to change them: 0775
        // becomes 0755, 0666 becomes 0644, and the 0777 of the program folder becomes 0755.
        writeAll(m_program + "/QzFree", "program", 0775);
        writeAll(m_program + "/Vdb/own.hdb", "sig", 0666);
        writeAll(m_program + "/brevanthorix.svg", "<svg/>");
        ::chmod(m_program.c_str(), 0777);
        // Taken last, so that it holds everything laid out above. It records paths only; modes and
        // owners need checks of their own.
        m_before = tree(m_base);
    }
    std::string at(const std::string& path) const { return m_base + path; }

    test::TempFolder m_temp;
    std::string m_base;
    std::string m_program;
    std::vector<std::string> m_before;
    RecordingSystem m_system;
};

TEST_F(InstallerTest, SystemInstallationOwnsModesEntriesAndUnits)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the system installation needs root";
    const Layout layout = systemLayout(kProgram, m_base);
    const Report report = installAll(layout, m_system);
    // The streamed message is evaluated only when the assertion fails, so front() is not called on
    // the empty error list of a good report.
    ASSERT_TRUE(report.ok()) << report.errors.front();

    struct Expected
    {
        const char* path;
        mode_t mode;
        gid_t group;
    };
    // The empty path is the program folder itself. Only _RESTORE and its Virus folder go to the
    // product group, with 0750; Adware beside it stays root's alone with 0700, so the group must
    // not be applied to the whole subtree.
    for (const Expected& e :
         {Expected{"", 0755, 0}, Expected{"/QzFree", 0755, 0}, Expected{"/Vdb", 0755, 0},
          Expected{"/Vdb/own.hdb", 0644, 0}, Expected{"/Plugins", 0755, 0},
          Expected{"/_LOG", 0755, 0}, Expected{"/_RESTORE", 0750, kFakeGroup},
          Expected{"/_RESTORE/Virus", 0750, kFakeGroup}, Expected{"/_RESTORE/Adware", 0700, 0}}) {
        SCOPED_TRACE(e.path);
        const struct stat st = statOf(m_program + e.path);
        // The mask drops the file type bits but keeps set-user-id, set-group-id and sticky, so a
        // leftover special bit fails the comparison too.
        EXPECT_EQ(st.st_mode & 07777, e.mode);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, e.group);
    }

    const std::string desktop = readAll(at("/usr/share/applications/brevanthorix.desktop"));
    // The line breaks at both ends make this a whole-line match: a staging prefix before the path
    // or an argument after it would fail.
    EXPECT_NE(desktop.find("\nExec=/opt/brevanthorix/QzFree\n"), std::string::npos) << desktop;
    EXPECT_NE(desktop.find("\nIcon=brevanthorix\n"), std::string::npos);
    EXPECT_EQ(readAll(at("/usr/share/icons/hicolor/scalable/apps/brevanthorix.svg")), "<svg/>");
    const std::string autostart = readAll(at("/etc/xdg/autostart/brevanthorix-tray.desktop"));
    EXPECT_NE(autostart.find("\nExec=/opt/brevanthorix/QzFree /HIDE\n"), std::string::npos);
    const std::string service = readAll(at("/etc/systemd/system/brevanthorix-update.service"));
    EXPECT_NE(service.find("\nExecStart=/opt/brevanthorix/QzFUp /hide\n"), std::string::npos);
    EXPECT_NE(service.find("\nReadWritePaths=/opt/brevanthorix\n"), std::string::npos);
    const std::string timer = readAll(at("/etc/systemd/system/brevanthorix-update.timer"));
    EXPECT_NE(timer.find("\nOnUnitActiveSec=3h\n"), std::string::npos);
    EXPECT_NE(timer.find("\nWantedBy=timers.target\n"), std::string::npos);
    const std::string rule = readAll(at("/etc/polkit-1/rules.d/50-brevanthorix-update.rules"));
    // The rule is checked as text, not evaluated. Unit, verb and group must all be named, so that
    // it covers starting this one service by members of the group and nothing wider.
    EXPECT_NE(rule.find("action.lookup(\"unit\") == \"brevanthorix-update.service\""),
              std::string::npos)
        << rule;
    EXPECT_NE(rule.find("action.lookup(\"verb\") == \"start\""), std::string::npos);
    EXPECT_NE(rule.find("subject.isInGroup(\"brevanthorix\")"), std::string::npos);
    for (const char* file : {"/usr/share/applications/brevanthorix.desktop",
                             "/etc/polkit-1/rules.d/50-brevanthorix-update.rules",
                             "/etc/systemd/system/brevanthorix-update.timer"}) {
        const struct stat st = statOf(at(file));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_uid, 0u);
    }
    // Compares the complete sequence, so an extra, missing or reordered call fails. The reload
    // stands before the enable so that systemd has read the new unit files when the timer is
    // started.
    EXPECT_EQ(m_system.calls,
              (std::vector<std::string>{"groupadd", "systemctl daemon-reload",
                                        "systemctl enable --now brevanthorix-update.timer",
                                        "QzSvc -install-keenguard"}));
}

// The removal undoes exactly what the installation made, keeps backups and logs unless asked,
// and leaves what others put beside our files.
TEST_F(InstallerTest, RemovalUndoesExactlyTheInstallation)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the system installation needs root";
    // Made before the installation, so these folders are not the installer's own and must outlive
    // the removal, even though its desktop entry was placed in the same folder.
    std::filesystem::create_directories(at("/usr/share/applications"));
    writeAll(at("/usr/share/applications/other.desktop"), "not ours");
    const Layout layout = systemLayout(kProgram, m_base);
    ASSERT_TRUE(installAll(layout, m_system).ok());
    ASSERT_TRUE(installAll(layout, m_system).ok()); // again: a refresh, no second record
    writeAll(m_program + "/_RESTORE/Virus/QZ000001.QBF", "backup", 0640);
    writeAll(m_program + "/_LOG/LogScan.Qzf", "log");
    m_system.calls.clear();

    Report report = uninstallAll(layout, m_system);
    ASSERT_TRUE(report.ok()) << report.errors.front();
    // No groupdel appears here: without purge the backups stay, and the group stays with them. The
    // timer is stopped first and the reload comes last.
    EXPECT_EQ(m_system.calls,
              (std::vector<std::string>{"systemctl disable --now brevanthorix-update.timer",
                                        "QzSvc -remove-keenguard", "systemctl daemon-reload"}));
    // What stays: the backups, the logs, the file of others, and the note that the kept group
    // is ours.
    const std::vector<std::string> others = {"/usr", "/usr/share", "/usr/share/applications",
                                             "/usr/share/applications/other.desktop"};
    // The snapshot dates from SetUp, before the folders of others were made, so adding them
    // creates no duplicates. The two files written after the installation and the kept manifest
    // with its parent folders are added next.
    std::vector<std::string> expected = m_before;
    expected.insert(expected.end(), others.begin(), others.end());
    expected.insert(expected.end(),
                    {"/opt/brevanthorix/_RESTORE/Virus/QZ000001.QBF",
                     "/opt/brevanthorix/_LOG/LogScan.Qzf", "/var", "/var/lib",
                     "/var/lib/brevanthorix", "/var/lib/brevanthorix/install.manifest"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tree(m_base), expected);

    // With purge the backups and logs go, and so does the group the first installation made.
    ASSERT_TRUE(installAll(layout, m_system).ok());
    m_system.calls.clear();
    report = uninstallAll(layout, m_system, true);
    ASSERT_TRUE(report.ok());
    EXPECT_NE(std::find(m_system.calls.begin(), m_system.calls.end(), "groupdel"),
              m_system.calls.end());
    // The snapshot contains the _LOG and _RESTORE folders, so purge has to empty them and leave
    // the folders standing. The manifest and the /var folders above it must be gone this time.
    expected = m_before;
    expected.insert(expected.end(), others.begin(), others.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tree(m_base), expected);
    // A second removal has nothing to go by and says so.
    EXPECT_FALSE(uninstallAll(layout, m_system).ok());
}

// A file linked into the program folder from elsewhere is never taken over: its owner and mode
// stay and the installation says so.
TEST_F(InstallerTest, AHardLinkInTheProgramFolderIsNotTakenOver)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the system installation needs root";
    // Placed in the same temporary folder but outside the program folder: a hard link works only
    // within one file system.
    const std::string outside = m_temp.file("outside");
    writeAll(outside, "someone's", 04775);
    ASSERT_EQ(::chown(outside.c_str(), 4242, 4242), 0);
    ASSERT_EQ(::chmod(outside.c_str(), 04775), 0); // after chown, which clears set-user-id
    ASSERT_EQ(::link(outside.c_str(), (m_program + "/linked").c_str()), 0);
    const Report report = installAll(systemLayout(kProgram, m_base), m_system);
    EXPECT_FALSE(report.ok());
    // Both names share one inode, so a change of owner or mode made through the linked name would
    // be visible here.
    const struct stat st = statOf(outside);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_mode & 07777, 04775u);
    ::unlink((m_program + "/linked").c_str());
    ::unlink(outside.c_str());
}

TEST_F(InstallerTest, GroupsTheInstallationDidNotMakeStay)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the system installation needs root";
    const struct
    {
        const char* name;
        std::optional<gid_t> existing;
        bool canCreate;
        mode_t restoreMode;
        gid_t restoreGroup;
    } cases[] = {
        {"group exists", kFakeGroup, true, 0750, kFakeGroup},
        {"group cannot be made", std::nullopt, false, 0700, 0},
    };
    // In the second case the lookup finds no group and the creation is refused: the installation
    // still succeeds, _RESTORE falls back to 0700 with group 0, and a warning is given. The purge
    // at the end of each pass clears the shared root for the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSystem system;
        system.group = c.existing;
        system.canCreateGroup = c.canCreate;
        const Layout layout = systemLayout(kProgram, m_base);
        const Report report = installAll(layout, system);
        EXPECT_TRUE(report.ok());
        const struct stat st = statOf(m_program + "/_RESTORE");
        EXPECT_EQ(st.st_mode & 07777, c.restoreMode);
        EXPECT_EQ(st.st_gid, c.restoreGroup);
        EXPECT_EQ(report.warnings.empty(), c.canCreate);
        ASSERT_TRUE(uninstallAll(layout, system, true).ok());
        // Even with purge, the group is deleted only if the installation created it, which is true
        // in neither case.
        EXPECT_EQ(std::count(system.calls.begin(), system.calls.end(), "groupdel"), 0);
    }
}

TEST_F(InstallerTest, UserInstallationStaysInTheUsersFolders)
{
    ::setenv("XDG_DATA_HOME", "/home/u/.local/share", 1);
    ::setenv("XDG_CONFIG_HOME", "/home/u/.config", 1);
    ::setenv("XDG_STATE_HOME", "/home/u/.local/state", 1);
    // The layout has to be built while the variables are set. They are cleared before installAll
    // runs, yet the entries still land below /home/u, so the layout carries the folders with it.
    const Layout layout = userLayout(kProgram, m_base);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_STATE_HOME");
    const struct stat before = statOf(m_program + "/QzFree");
    const Report report = installAll(layout, m_system);
    ASSERT_TRUE(report.ok()) << report.errors.front();
    EXPECT_EQ(statOf(m_program + "/QzFree").st_mode, before.st_mode); // nothing re-owned
    EXPECT_TRUE(
        std::filesystem::exists(at("/home/u/.local/share/applications/brevanthorix.desktop")));
    EXPECT_TRUE(std::filesystem::exists(at("/home/u/.config/autostart/brevanthorix-tray.desktop")));
    const std::string service =
        readAll(at("/home/u/.config/systemd/user/brevanthorix-update.service"));
    EXPECT_EQ(service.find("ProtectSystem"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(at("/etc/polkit-1")));
    // No groupadd is expected, and each systemctl call carries --user, so the system's manager is
    // left alone.
    EXPECT_EQ(m_system.calls,
              (std::vector<std::string>{"systemctl --user daemon-reload",
                                        "systemctl --user enable --now brevanthorix-update.timer",
                                        "QzSvc -install-keenguard"}));
    ASSERT_FALSE(report.warnings.empty());
    EXPECT_NE(report.warnings[0].find("without real-time protection"), std::string::npos);
    ASSERT_TRUE(uninstallAll(layout, m_system).ok());
    // The snapshot has no /home, so the removal must also take away the parent folders that the
    // installation had to create.
    EXPECT_EQ(tree(m_base), m_before);
}

TEST_F(InstallerTest, BadInputWritesNothing)
{
    // Program paths end up in generated entries, where a line break would add a line of its own:
    // the second path would bring in another Exec= line. Such input must be refused before the
    // first file or outside call.
    const struct
    {
        const char* name;
        std::string program;
    } cases[] = {
        {"a dollar", "/opt/$(touch x)"},
        {"a newline", "/opt/a\nExec=/bin/sh"},
        {"relative", "opt/brevanthorix"},
        {"missing", "/opt/none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Report report = installAll(userLayout(c.program, m_base), m_system);
        EXPECT_FALSE(report.ok());
        EXPECT_EQ(tree(m_base), m_before);
        EXPECT_TRUE(m_system.calls.empty());
    }
}

// The program with a staging root: a copy of QzSetAv in <root>/opt/brevanthorix installs its
// entries below <root> and removes them again, with no group, service or systemd step.
TEST_F(InstallerTest, TheProgramInstallsIntoAStagingRoot)
{
    const std::string built = test::builtProgramFolder();
    std::filesystem::copy_file(built + "/QzSetAv", m_program + "/QzSetAv");
    std::filesystem::create_symlink(built + "/libqzplatform.so", m_program + "/libqzplatform.so");
    // Taken again because the two entries just added are missing from the snapshot of SetUp; the
    // final comparison would otherwise differ by them.
    m_before = tree(m_base);
    // Gives the exit status of the program, or -1 if it could not be spawned or was ended by a
    // signal. The arguments come by value because argv needs writable strings.
    auto run = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), m_program + "/QzSetAv");
        // These pointers refer into arguments, so the program path has to be inserted before they
        // are collected and the vector must not change afterwards.
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // Status 2 stands for a wrong command line, including /purge together with /installall; status
    // 1 is for a valid command that could not be carried out.
    EXPECT_EQ(run({"/bogus"}), 2);
    EXPECT_EQ(run({"/installall", "/purge"}), 2);
    EXPECT_EQ(run({"/installall", "/root", "/elsewhere"}), 1); // not below that root
    // The refused calls above need no root, so an ordinary user still checks that they left the
    // tree unchanged before skipping the rest.
    if (::geteuid() != 0) {
        EXPECT_EQ(tree(m_base), m_before);
        GTEST_SKIP() << "the system installation needs root";
    }
    ASSERT_EQ(run({"/installall", "/root", m_base}), 0);
    const std::string autostart = readAll(at("/etc/xdg/autostart/brevanthorix-tray.desktop"));
    EXPECT_NE(autostart.find("\nExec=/opt/brevanthorix/QzFree /HIDE\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(at("/etc/systemd/system/brevanthorix-update.timer")));
    EXPECT_TRUE(std::filesystem::exists(at("/var/lib/brevanthorix/install.manifest")));
    // The group is used when the machine has it; without it the backups stay root's alone.
    const struct stat restore = statOf(m_program + "/_RESTORE");
    EXPECT_EQ(restore.st_mode & 07777, restore.st_gid != 0 ? 0750u : 0700u);
    ASSERT_EQ(run({"/uninstallall", "/root", m_base}), 0);
    EXPECT_EQ(tree(m_base), m_before);
}

} // namespace
} // namespace qz::setav
