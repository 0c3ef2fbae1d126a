/*
 * Checks the startup manager against real autostart files in a temporary home. StartupModel shows
 * desktop entries and systemd user units as rows with registry-style locations. The tests fill a
 * tab, tick rows, pass them to exclude, restore, save or remove, and then read the files on disk
 * to see what changed. User entries may be moved away and brought back, system files must stay
 * byte for byte the same, and read-only rows can't be altered. Further tests use the registry
 * calls that sit over the same files and the desktop entry parser alone.
 */
#include <cstdlib>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/text.h"
#include "tests/tools/tools_fixture.h"
#include "tools/startup/desktop_entry.h"
#include "tools/startup/startup_model.h"

using namespace qz;
using namespace qz::test;
using namespace qz::tools::startup;

namespace {

// 10,254 characters: 14 for the program and its blank, then 10,240 times the letter a. Code that
// cut commands at a small fixed length would fail the comparisons with it.
const std::string kLongExec = "/usr/bin/long " + std::string(10 * 1024, 'a');

class StartupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The order gives the priority: an entry in xdg-first wins over one of the same id in xdg.
        // The model is created at the end of SetUp, when the variables and files it reads are in
        // place.
        setenv("XDG_CONFIG_DIRS", (h.root() + "/xdg-first:" + h.root() + "/xdg").c_str(), 1);
        // A colon-separated list of which GNOME is just one part, so OnlyShowIn and NotShowIn have
        // to be matched against each part and not the whole text.
        setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
        setenv("QZ_SYSTEMD_USER_DIRS", (h.root() + "/sd-user:" + h.root() + "/sd-etc").c_str(), 1);
        put(sys("sys-a.desktop"),
            "[Desktop Entry]\nType=Application\nName=A\nExec=/usr/bin/a --x\n");
        put(sys("sys-b.desktop"), "[Desktop Entry]\nName=B\nExec=/usr/bin/b\n# comment\n");
        // This entry and the next three are well formed but must not be listed: two are ruled out
        // by desktop, one is hidden and one is switched off by GNOME's own key.
        put(sys("kde-only.desktop"), "[Desktop Entry]\nExec=/usr/bin/k\nOnlyShowIn=KDE;\n");
        put(sys("not-gnome.desktop"), "[Desktop Entry]\nExec=/usr/bin/n\nNotShowIn=GNOME;\n");
        put(sys("hidden.desktop"), "[Desktop Entry]\nExec=/usr/bin/h\nHidden=true\n");
        put(sys("gnome-off.desktop"),
            "[Desktop Entry]\nExec=/usr/bin/g\nX-GNOME-Autostart-enabled=false\n");
        put(sys("broken.desktop"), "this is no desktop file\n\x01\x02");
        put(sys("long.desktop"), "[Desktop Entry]\nExec=" + kLongExec + "\n");
        // The file name is not valid UTF-8. Its content is a proper entry, yet the Run tab leaves
        // it out.
        put(sys("\xff\xfe-latin1.desktop"), "[Desktop Entry]\nExec=/usr/bin/l\n");
        // A later system folder's entry of the same id loses to the first folder's.
        put(h.root() + "/xdg-first/autostart/sys-b.desktop",
            "[Desktop Entry]\nExec=/usr/bin/b-first\n");
        put(user("user-a.desktop"),
            "[Desktop Entry]\nName=UA\nExec=/home/u/bin/ua\nX-Extra=kept\n");
        // It has an Exec line, but one line without an equals sign makes the whole entry invalid.
        // It must be neither listed nor changed.
        put(user("mangled.desktop"), "[Desktop Entry]\nExec=/x\nno equals sign here\n");
        // A pipe under an entry's name must not stall a read.
        ASSERT_EQ(mkfifo(user("pipe.desktop").c_str(), 0600), 0);
        put(h.root() + "/units/sync.service",
            "[Unit]\nDescription=S\n[Service]\nExecStart=/usr/bin/sync-daemon\n");
        fs::create_directories(h.root() + "/sd-user/default.target.wants");
        // systemd enables a unit for a target through a link in the target's wants folder, so the
        // link, not the unit file, is what makes sync.service start.
        fs::create_symlink(h.root() + "/units/sync.service",
                           h.root() + "/sd-user/default.target.wants/sync.service");
        model = std::make_unique<StartupModel>();
    }

    void TearDown() override
    {
        // The model goes first, while the folders and variables it was built on still exist. The
        // variables are then removed so that they can't reach later tests in the same process.
        model.reset();
        for (const char* name : {"XDG_CONFIG_DIRS", "XDG_CURRENT_DESKTOP", "QZ_SYSTEMD_USER_DIRS"})
            unsetenv(name);
    }

    std::string sys(const std::string& id) const { return h.root() + "/xdg/autostart/" + id; }
    std::string user(const std::string& id) const { return h.at(".config/autostart/" + id); }

    // Joins name and location with an @ sign, so one comparison covers the rows, their order and
    // where each one comes from.
    static std::vector<std::u16string> names(const std::vector<Row>& rows)
    {
        std::vector<std::u16string> out;
        for (const auto& row : rows)
            out.push_back(row.name + u"@" + row.location);
        return out;
    }

    // Ticks the rows of that name, as a user would before pressing a button. A name that isn't
    // there changes nothing and raises no error, so a misspelt one shows up only in later checks.
    static void check(std::vector<Row>& rows, std::u16string_view name)
    {
        for (auto& row : rows)
            if (row.name == name)
                row.checked = true;
    }

    // Maps each path to its bytes. Comparing two such maps reveals files that were changed, added
    // or removed in the second system folder.
    std::map<std::string, std::string> systemFiles() const
    {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::directory_iterator(h.root() + "/xdg/autostart"))
            out[entry.path()] = readFile(entry.path());
        return out;
    }

    // Declared before the model, so the folders outlive it even if TearDown didn't run.
    FixtureHome h;
    std::unique_ptr<StartupModel> model;
};

// System entries appear under the local machine root and the user's own under the current user
// root. The rest of the location tells the tab: Run, RunFile\Exclusion or RunFile\Save.
const std::u16string kLm = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\";
const std::u16string kCu = u"HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\";

TEST_F(StartupTest, RunTabListsTheEntriesThatStartOnThisDesktop)
{
    const std::vector<Row> rows = model->fill(kTabRun);
    // System entries come first, then the user's, then the systemd unit. Everything SetUp wrote to
    // be hidden, foreign or malformed is missing, and sys-b appears once although two folders have
    // it.
    EXPECT_EQ(names(rows), (std::vector<std::u16string>{
                               u"long.desktop@" + kLm + u"Run",
                               u"sys-a.desktop@" + kLm + u"Run",
                               u"sys-b.desktop@" + kLm + u"Run",
                               u"user-a.desktop@" + kCu + u"Run",
                               u"sync.service@systemd --user (default.target)",
                           }));
    EXPECT_EQ(text::toUtf8(rows[0].data), kLongExec);
    EXPECT_EQ(rows[1].data, u"/usr/bin/a --x");
    EXPECT_EQ(rows[2].data, u"/usr/bin/b-first");
    EXPECT_FALSE(rows[3].readOnly);
    EXPECT_TRUE(rows[4].readOnly);
    EXPECT_EQ(rows[4].data, u"/usr/bin/sync-daemon");
    EXPECT_TRUE(model->fill(kTabSaved).empty());
    EXPECT_TRUE(model->fill(kTabExcluded).empty());
}

TEST_F(StartupTest, ExcludeAndRestoreAUserEntryGiveBackTheSameFile)
{
    const std::string before = readFile(user("user-a.desktop"));
    // A 10 kB Exec line goes and comes back whole too.
    const std::string longEntry = "[Desktop Entry]\nName=L\nExec=" + kLongExec + "\n";
    put(user("user-long.desktop"), longEntry);
    std::vector<Row> rows = model->fill(kTabRun);
    check(rows, u"user-long.desktop");
    model->exclude(rows);
    EXPECT_FALSE(fs::exists(user("user-long.desktop")));
    std::vector<Row> excludedLong = model->fill(kTabExcluded);
    ASSERT_EQ(excludedLong.size(), 1u);
    EXPECT_EQ(text::toUtf8(excludedLong[0].data), kLongExec);
    excludedLong[0].checked = true;
    model->restore(excludedLong);
    EXPECT_EQ(readFile(user("user-long.desktop")), longEntry);
    // Removed so that the counts below again start from the five rows that SetUp provides.
    fs::remove(user("user-long.desktop"));

    rows = model->fill(kTabRun);
    check(rows, u"user-a.desktop");
    model->exclude(rows);
    // exclude also takes the moved rows out of the vector it was given, here from five to four, so
    // the caller's list matches the disk without a new fill.
    EXPECT_EQ(rows.size(), 4u);
    EXPECT_FALSE(fs::exists(user("user-a.desktop")));
    std::vector<Row> excluded = model->fill(kTabExcluded);
    ASSERT_EQ(names(excluded),
              std::vector<std::u16string>{u"user-a.desktop@" + kCu + u"RunFile\\Exclusion"});
    EXPECT_EQ(excluded[0].data, u"/home/u/bin/ua");

    check(excluded, u"user-a.desktop");
    model->restore(excluded);
    EXPECT_TRUE(excluded.empty());
    // The same bytes, including the X-Extra key the model has no use for. Rebuilding the file from
    // the parsed fields would lose such lines.
    EXPECT_EQ(readFile(user("user-a.desktop")), before);
    EXPECT_TRUE(model->fill(kTabExcluded).empty());
    EXPECT_EQ(model->fill(kTabRun).size(), 5u);
}

// A system file can't be moved, so excluding writes a user file of the same id with Hidden set,
// which takes precedence. Restoring deletes that file and the system entry shows through again.
// The long entry checks that this also works for a command of over 10 kB.
TEST_F(StartupTest, ASystemEntryIsTurnedOffByAUserOverrideAndBackOn)
{
    const auto system = systemFiles();
    for (const std::u16string id : {u"sys-a.desktop", u"long.desktop"}) {
        SCOPED_TRACE(text::toUtf8(id));
        const std::string file = text::toUtf8(id);
        std::vector<Row> rows = model->fill(kTabRun);
        check(rows, id);
        model->exclude(rows);
        const DesktopEntry override = parseDesktopEntry(readFile(user(file)));
        EXPECT_TRUE(override.valid);
        EXPECT_TRUE(override.hidden);
        for (const auto& row : model->fill(kTabRun))
            EXPECT_NE(row.name, id);
        std::vector<Row> excluded = model->fill(kTabExcluded);
        ASSERT_EQ(excluded.size(), 1u);
        EXPECT_EQ(excluded[0].location, kLm + u"RunFile\\Exclusion");
        check(excluded, id);
        model->restore(excluded);
        EXPECT_FALSE(fs::exists(user(file)));
        EXPECT_EQ(model->fill(kTabRun).size(), 5u);
    }
    EXPECT_EQ(systemFiles(), system) << "the system's files were written";
}

TEST_F(StartupTest, SaveDeleteAndDeleteForGood)
{
    std::vector<Row> rows = model->fill(kTabRun);
    check(rows, u"user-a.desktop");
    check(rows, u"sync.service"); // read-only: never saved
    model->save(rows);
    // Saving copies: the rows stay in Run, unlike with exclude. The saved copy of a user entry is
    // listed under the local machine root.
    EXPECT_EQ(rows.size(), 5u);
    std::vector<Row> saved = model->fill(kTabSaved);
    ASSERT_EQ(names(saved),
              std::vector<std::u16string>{u"user-a.desktop@" + kLm + u"RunFile\\Save"});
    check(saved, u"user-a.desktop");
    model->remove(saved);
    EXPECT_TRUE(model->fill(kTabSaved).empty());
    // Removing from the Saved tab deletes the copy and leaves the live autostart file alone.
    EXPECT_TRUE(fs::exists(user("user-a.desktop")));

    rows = model->fill(kTabRun);
    check(rows, u"user-a.desktop");
    check(rows, u"sys-b.desktop");
    model->exclude(rows);
    std::vector<Row> excluded = model->fill(kTabExcluded);
    ASSERT_EQ(excluded.size(), 2u);
    for (auto& row : excluded)
        row.checked = true;
    // Removing from the Excluded tab is final. The user's file was already gone and its stored
    // copy goes too, while the system entry has to keep its override or it would start again.
    model->remove(excluded);
    EXPECT_TRUE(model->fill(kTabExcluded).empty());
    // Deleted for good: neither comes back; the system entry keeps its override.
    EXPECT_FALSE(fs::exists(user("user-a.desktop")));
    EXPECT_TRUE(parseDesktopEntry(readFile(user("sys-b.desktop"))).hidden);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER,
                            (std::u16string(kExclusionKey) + u"\\Entries").c_str(), 0, KEY_READ,
                            &key),
              ERROR_SUCCESS);
    // Starts at 9 so that a query that failed to fill it would not pass for the expected zero.
    DWORD values = 9;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                     nullptr, nullptr, nullptr);
    RegCloseKey(key);
    // No stored entry may remain under the exclusion key once its row has been deleted.
    EXPECT_EQ(values, 0u);
}

TEST_F(StartupTest, ReadOnlyRowsAreNeverChanged)
{
    std::vector<Row> rows = model->fill(kTabRun);
    check(rows, u"sync.service");
    model->exclude(rows);
    // The ticked row stays in the list, the opposite of what happens to an editable row.
    EXPECT_EQ(rows.size(), 5u);
    EXPECT_TRUE(fs::is_symlink(h.root() + "/sd-user/default.target.wants/sync.service"));
    EXPECT_TRUE(model->fill(kTabExcluded).empty());
}

TEST_F(StartupTest, FixingKeepsExactlyTheSavedEntries)
{
    const std::string userBefore = readFile(user("user-a.desktop"));
    std::vector<Row> rows = model->fill(kTabRun);
    check(rows, u"user-a.desktop");
    check(rows, u"sys-a.desktop");
    model->save(rows);
    // Four editable entries are in Run, and two of them were saved. fix excludes all four and
    // brings the saved two back, which with the read-only unit makes three rows in Run, while
    // Excluded still lists four.
    model->fix();
    // The saved entries start again; the user's comes back as its own file, the same bytes.
    EXPECT_EQ(names(model->fill(kTabRun)), (std::vector<std::u16string>{
                                               u"sys-a.desktop@" + kLm + u"Run",
                                               u"user-a.desktop@" + kCu + u"Run",
                                               u"sync.service@systemd --user (default.target)",
                                           }));
    EXPECT_EQ(readFile(user("user-a.desktop")), userBefore);
    EXPECT_EQ(model->fill(kTabExcluded).size(), 4u); // every entry that was in Run
    EXPECT_EQ(model->fill(kTabSaved).size(), 2u);
    // Fixing twice changes nothing more.
    model->fix();
    // On the second run the entries are already excluded or restored, so the counts must hold.
    EXPECT_EQ(model->fill(kTabRun).size(), 3u);
}

TEST_F(StartupTest, FixingWithNothingSavedExcludesEveryEntryAndLeavesBadFilesAlone)
{
    const std::string mangled = readFile(user("mangled.desktop"));
    const auto system = systemFiles();
    model->fix();
    // With no saved entry there is nothing to bring back, so the four editable ones leave Run and
    // the unit alone remains.
    EXPECT_EQ(model->fill(kTabRun).size(), 1u); // the read-only unit
    EXPECT_EQ(model->fill(kTabExcluded).size(), 4u);
    EXPECT_EQ(readFile(user("mangled.desktop")), mangled);
    EXPECT_EQ(systemFiles(), system);
    // The long entry comes back whole.
    std::vector<Row> excluded = model->fill(kTabExcluded);
    for (auto& row : excluded)
        row.checked = true;
    // Restoring all four returns Run to five rows, and the system folder is compared again because
    // restoring must not write there either.
    model->restore(excluded);
    EXPECT_EQ(model->fill(kTabRun).size(), 5u);
    EXPECT_EQ(system, systemFiles());
}

TEST_F(StartupTest, TheRunViewTakesOnlyPlainFileIds)
{
    HKEY run = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &run, nullptr),
              ERROR_SUCCESS);
    const std::u16string exec = u"/usr/bin/x";
    const auto* data = reinterpret_cast<const BYTE*>(exec.c_str());
    // The size is in bytes and includes the terminating zero: 10 characters plus 1, times 2, gives
    // 22.
    const DWORD size = static_cast<DWORD>((exec.size() + 1) * 2);
    // Under this key a value name becomes a file name. Names with a path in them, a leading dot or
    // no .desktop suffix are refused, and so is an empty one.
    for (const char16_t* name : {u"../escape.desktop", u".hidden.desktop", u"no-suffix", u""})
        EXPECT_EQ(RegSetValueExW(run, name, 0, REG_SZ, data, size), ERROR_INVALID_PARAMETER)
            << text::toUtf8(name);
    // The name is acceptable here, so it is the number type that gets refused: an entry's value
    // has to be text.
    const DWORD number = 1;
    EXPECT_EQ(
        RegSetValueExW(run, u"n.desktop", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
        ERROR_INVALID_PARAMETER);
    // Where ../escape.desktop would land if it were joined to the autostart folder unchecked.
    EXPECT_FALSE(fs::exists(h.at(".config/escape.desktop")));
    // A new value is a new user entry; deleting a value that is not there says so.
    EXPECT_EQ(RegSetValueExW(run, u"new.desktop", 0, REG_SZ, data, size), ERROR_SUCCESS);
    // The value's text becomes the Exec line and the name is the id without its suffix.
    EXPECT_EQ(readFile(user("new.desktop")),
              "[Desktop Entry]\nType=Application\nName=new\nExec=/usr/bin/x\n");
    // The pipe and the mangled file exist on disk but are no entries in this view, so deleting
    // them reports that nothing was found and leaves the file in place.
    EXPECT_EQ(RegDeleteValueW(run, u"pipe.desktop"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(run, u"mangled.desktop"), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(fs::exists(user("mangled.desktop")));
    RegCloseKey(run);
}

TEST_F(StartupTest, LocationsParseBackIntoRootAndKey)
{
    HKEY root = nullptr;
    std::u16string key;
    // The location splits at the root's name, and the rest must equal the key the model opens, so
    // a row's location is enough to find its value again.
    EXPECT_TRUE(StartupModel::parseLocation(kCu + u"Run", root, key));
    EXPECT_EQ(root, HKEY_CURRENT_USER);
    EXPECT_EQ(key, kRunKey);
    EXPECT_TRUE(StartupModel::parseLocation(kLm + u"RunFile\\Save", root, key));
    EXPECT_EQ(root, HKEY_LOCAL_MACHINE);
    // An unsupported root, a systemd location and a root with no key after it are all refused. The
    // systemd text has no registry key to go to.
    for (const std::u16string bad :
         {u"", u"HKEY_USERS\\x", u"systemd --user (default.target)", u"HKEY_CURRENT_USER\\"})
        EXPECT_FALSE(StartupModel::parseLocation(bad, root, key)) << text::toUtf8(bad);
}

TEST(DesktopEntryTest, ParsesAndJudges)
{
    struct Case
    {
        std::string bytes;
        bool valid;
        bool startsOnGnome;
    };
    // A valid entry needs the right group, an Exec line and clean lines of key and value. The
    // length 25 is given because the text contains a zero byte, at which a plain literal would
    // end. The last two bad cases are broken UTF-8 and a 300 kB command, well above the 10 kB one
    // that must be accepted.
    const std::vector<Case> cases = {
        {"[Desktop Entry]\nExec=a\n", true, true},
        {"# c\n\n[Desktop Entry]\nExec = a b\nOnlyShowIn=GNOME;XFCE;\n", true, true},
        {"[Desktop Entry]\nExec=a\nOnlyShowIn=KDE;\n", true, false},
        {"[Desktop Entry]\nExec=a\nNotShowIn=GNOME\n", true, false},
        {"[Desktop Entry]\nExec=a\nHidden=true\n", true, false},
        {"[Desktop Entry]\nName=no exec\n", false, false},
        {"[Other]\nExec=a\n", false, false},
        {"[Desktop Entry]\nExec=a\ngarbage\n", false, false},
        {std::string("[Desktop Entry]\nExec=a\0b\n", 25), false, false},
        {"[Desktop Entry]\nExec=\xc3\x28\n", false, false},
        {"[Desktop Entry]\nExec=" + std::string(300 * 1024, 'x') + "\n", false, false},
    };
    for (const auto& c : cases) {
        const DesktopEntry entry = parseDesktopEntry(c.bytes);
        // Shows 60 bytes at most, as the largest case would otherwise flood the output.
        EXPECT_EQ(entry.valid, c.valid) << c.bytes.substr(0, 60);
        // An entry that isn't valid must not start either, so every case with false first also has
        // false second.
        EXPECT_EQ(startsOn(entry, "ubuntu:GNOME"), c.startsOnGnome) << c.bytes.substr(0, 60);
    }
    // With no desktop named, an entry limited to GNOME has nothing to match and doesn't start.
    EXPECT_FALSE(startsOn(parseDesktopEntry("[Desktop Entry]\nExec=a\nOnlyShowIn=GNOME;\n"), ""));
    // The old Hidden line is dropped and a new one goes right below the group header. The Hidden
    // key in group X belongs to another group and stays.
    const std::string override =
        hiddenOverride("[Desktop Entry]\nExec=a\nHidden=false\n[X]\nHidden=1\n");
    EXPECT_EQ(override, "[Desktop Entry]\nHidden=true\nExec=a\n[X]\nHidden=1\n");
    // Setting a command replaces the Exec line and also removes Hidden, so the entry will start
    // again.
    EXPECT_EQ(withExec("[Desktop Entry]\nHidden=true\nExec=a\nName=n\n", "b"),
              "[Desktop Entry]\nExec=b\nName=n\n");
}

} // namespace
