/*
 * Tests the search for browser helper and autostart entries whose program is gone, and their
 * removal. The helper test writes registry keys, runs the check, then removes one entry through a
 * callback that logs each deletion. The autostart tests first judge entry texts alone, then run
 * the check over two folders of desktop files and delete what it found. Both removals ask for a
 * backup before they delete, and the tests confirm that a refused backup leaves the key or file in
 * place. An item's handle says which root it belongs to.
 */
#include "scan/registry_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/temp_folder.h"

namespace qz::scan {
namespace {

using test::readFile;
using test::writeFile;

// Creates the key, with any missing parents, and writes its unnamed value. A failed ASSERT leaves
// only this helper, so the calling test runs on with the failure noted.
void setDefault(HKEY root, const std::u16string& key, const std::u16string& value)
{
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle,
                              nullptr),
              ERROR_SUCCESS);
    // REG_SZ sizes are in bytes and include the terminator: u",x" is stored as (2 + 1) * 2 = 6
    // bytes.
    ASSERT_EQ(RegSetValueExW(handle, nullptr, 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(handle);
}

// Any failure to open counts as absent, not just a missing key.
bool keyExists(HKEY root, const std::u16string& key)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return false;
    RegCloseKey(handle);
    return true;
}

TEST(RegistryChecksTest, UnlinkedBrowserHelpers)
{
    test::TempProgramFolder program;
    const std::string present = program.file("present.so");
    ASSERT_TRUE(writeFile(present, "x"));
    struct Entry
    {
        const char16_t* classId;
        const char16_t* server; // null: no InprocServer32 key
        bool listed;
    };
    // Kept in a named variable because the table below stores a pointer into it.
    const std::u16string gone = W(program.file("gone.so"));
    // Just two are listed: {A1} has no server key and {A2} names an absolute path with no file. An
    // empty, malformed or relative server proves nothing, so those stay unlisted. ~{A7} has no
    // server either, but its name does not start with a brace.
    const Entry entries[] = {
        {u"{A1}", nullptr, true},    {u"{A2}", gone.c_str(), true},
        {u"{A3}", u"", false},       {u"{A4}", u",x", false},
        {u"{A5}", u" /gone", false}, {u"{A6}", u"%HOME%/gone.so", false},
        {u"~{A7}", nullptr, false},  {u"{A8}", u"gone.so", false}, // relative: cannot be judged
    };
    std::u16string presentWide = W(present);
    // {A0} is the healthy entry: its server file exists, so it must not be found.
    setDefault(HKEY_LOCAL_MACHINE, std::u16string(kBhoListKey) + u"\\{A0}", u"");
    setDefault(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID\\{A0}\\InprocServer32", presentWide);
    for (const Entry& e : entries) {
        setDefault(HKEY_LOCAL_MACHINE, std::u16string(kBhoListKey) + u"\\" + e.classId, u"");
        if (e.server)
            setDefault(HKEY_LOCAL_MACHINE,
                       std::u16string(u"SOFTWARE\\Classes\\CLSID\\") + e.classId +
                           u"\\InprocServer32",
                       e.server);
    }
    std::vector<std::u16string> found;
    int pumps = 0;
    UnlinkedBhoCheck(
        [&](std::uint32_t root, std::u16string_view object) {
            EXPECT_EQ(root, kRootLocalMachine);
            found.emplace_back(object);
        },
        [&] { ++pumps; });
    EXPECT_EQ(found, (std::vector<std::u16string>{u"{A1}", u"{A2}"}));
    // Nine keys were written, {A0} and the eight above, so the callback has to run at least once
    // for each.
    EXPECT_GE(pumps, 9);

    // Removal: the backup comes first and a failed backup removes nothing.
    const std::u16string key = std::u16string(kBhoRemovalKeyPrefix) + u"{A2}";
    ThreatItem item =
        makeThreatItem(origin::Page, kind::UnlinkedBho, u"{A2}", u"Unlinked BHO Entry");
    // The root is not among the arguments of makeThreatItem, so it is set here; the removal passes
    // it on to the remover.
    item.handle = kRootLocalMachine;
    std::vector<BackupRequest> requests;
    // The removal is the malware engine's (here: what it does for mode 0, recorded).
    std::vector<std::string> removals;
    // Deletes the key for real and returns 1 for success and 0 for failure, so the test can check
    // both the request and its effect on the registry.
    const RegistryRemover remove = [&](std::uint32_t root, const std::string& object, int mode) {
        removals.push_back(std::to_string(root) + " " + object + " " + std::to_string(mode));
        return RegDeleteTreeA(rootOfValue(root), object.c_str()) == ERROR_SUCCESS ? 1 : 0;
    };
    // The backup callback returns false, so the removal must end before it reaches the remover.
    EXPECT_EQ(RemoveUnlinkedBho(
                  item, true,
                  [&](const BackupRequest& r) {
                      requests.push_back(r);
                      return false;
                  },
                  remove),
              RemovalResult::BackupFailed);
    EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, key));
    EXPECT_TRUE(removals.empty());
    EXPECT_EQ(RemoveUnlinkedBho(
                  item, true,
                  [&](const BackupRequest& r) {
                      requests.push_back(r);
                      return true;
                  },
                  remove),
              RemovalResult::Removed);
    // One line only, from the second attempt. It holds the root, the full key built from the
    // prefix and {A2}, and mode 0.
    EXPECT_EQ(removals, std::vector<std::string>{std::to_string(kRootLocalMachine) + " " +
                                                 text::toUtf8(key) + " 0"});
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, key));
    // Only the entry in the helper list goes; the class registration it pointed to stays.
    EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID\\{A2}\\InprocServer32"));
    // The refused attempt also made a request, so the accepted one is at index 1.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].keyText, key);
    EXPECT_EQ(requests[1].mode, 0);
    EXPECT_EQ(requests[1].threatName, u"Unlinked BHO Entry");
    // The key is already gone. With the backup flag false, the empty callback is never needed.
    EXPECT_EQ(RemoveUnlinkedBho(item, false, {}, remove), RemovalResult::NotFound);
    // The engine says no: the line is not counted as cleaned.
    setObject(item, u"{A1}");
    // {A1} is still in the registry, so the failure comes from the remover's 0 and not from a
    // missing key.
    EXPECT_EQ(RemoveUnlinkedBho(item, false, {},
                                [](std::uint32_t, const std::string&, int) { return 0; }),
              RemovalResult::Failed);
    // The object is appended to a key prefix, so a backslash in it could name a key outside the
    // helper list. Such an item is refused.
    setObject(item, u"{A1}\\..");
    EXPECT_EQ(RemoveUnlinkedBho(item, false, {}, remove), RemovalResult::Refused);
}

TEST(RegistryChecksTest, AutostartJudgement)
{
    test::TempFolder temp;
    ASSERT_TRUE(writeFile(temp.file("tool"), "x"));
    ASSERT_EQ(::mkdir(temp.file("bin").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(temp.file("bin/helper"), "x"));
    AutostartPlaces places;
    // Bare program names are looked up here; the autostart folders stay empty because the
    // judgement works on text alone.
    places.programFolders = {temp.file("bin")};
    const std::string tool = temp.file("tool");
    const std::string gone = temp.file("gone");
    struct Case
    {
        std::string exec;
        AutostartJudgement expected;
        // Extra lines for the entry, placed before Exec.
        std::string extra = {};
    };
    using J = AutostartJudgement;
    // An entry is Unlinked only when its program can be worked out and is missing. For gone + "
    // --flag %U" the arguments and the known field code are set aside, and the missing first word
    // decides. Where the program is unclear or the entry is not in force, the answer is NotJudged,
    // so a doubtful entry is not offered for removal.
    const Case cases[] = {
        {tool, J::Linked},
        {gone, J::Unlinked},
        {gone + " --flag %U", J::Unlinked},
        {"\"" + tool + "\" %f", J::Linked},
        {"\"" + temp.file("with space/gone") + "\"", J::Unlinked},
        {"\"" + gone, J::NotJudged},  // open quote
        {gone + " %z", J::NotJudged}, // unknown field code
        {"%U " + gone, J::NotJudged}, // no program
        {"helper --x", J::Linked},    // a bare name in the program folders
        {"nohelper", J::Unlinked},
        {"bin/gone", J::NotJudged},               // relative
        {gone + "$x", J::NotJudged},              // special character
        {"/bin/sh -c '" + gone + "'", J::Linked}, // only the program is judged
        {"/media/usb/gone", J::NotJudged},        // maybe just unmounted
        {gone, J::NotJudged, "Hidden=true\n"},
        {gone, J::NotJudged, "Type=Link\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exec + " " + c.extra);
        // The text opens with a comment line, which the parser has to pass over to reach the group
        // header.
        const std::string content =
            "# c\n[Desktop Entry]\nName=x\n" + c.extra + "Exec=" + c.exec + "\n";
        EXPECT_EQ(judgeAutostartEntry(content, places), c.expected);
    }
}

TEST(RegistryChecksTest, AutostartCheckAndRemoval)
{
    test::TempProgramFolder program;
    AutostartPlaces places;
    // Both folders lie inside the temporary program folder, so the machine's own autostart entries
    // are not touched.
    places.userFolder = program.home() + "/.config/autostart";
    places.systemFolder = program.root() + "/etc/xdg/autostart";
    ASSERT_TRUE(paths::makeFolders(places.userFolder));
    ASSERT_TRUE(paths::makeFolders(places.systemFolder));
    const std::string entry =
        "[Desktop Entry]\nType=Application\nExec=" + program.file("gone") + " -q\n";
    ASSERT_TRUE(writeFile(places.userFolder + "/old.desktop", entry));
    // Its program exists and it has no Type line, so it must not be reported.
    ASSERT_TRUE(writeFile(places.userFolder + "/fine.desktop", "[Desktop Entry]\nExec=/bin/sh\n"));
    ASSERT_TRUE(writeFile(places.systemFolder + "/sys.desktop", entry));
    ASSERT_TRUE(writeFile(places.systemFolder + "/old.desktop", entry)); // replaced by the user's
    // The same broken content under another extension, which the check must ignore.
    ASSERT_TRUE(writeFile(places.userFolder + "/notes.txt", entry));

    std::vector<std::pair<std::uint32_t, std::u16string>> found;
    auto collect = [&](std::uint32_t root, std::u16string_view object) {
        found.emplace_back(root, object);
    };
    UnlinkedRunCheck(HKEY_LOCAL_MACHINE, places, collect);
    UnlinkedRunCheck(HKEY_CURRENT_USER, places, collect);
    // This root has no autostart folder, so it adds nothing to the list.
    UnlinkedRunCheck(HKEY_USERS, places, collect);
    const std::u16string prefix = kRunKeyPrefix;
    // In the order of the calls above. The object is the key prefix followed by the file name
    // without ".desktop".
    ASSERT_EQ(found,
              (std::vector<std::pair<std::uint32_t, std::u16string>>{
                  {kRootLocalMachine, prefix + u"sys"}, {kRootCurrentUser, prefix + u"old"}}));

    ThreatItem item = makeThreatItem(origin::Page, kind::UnlinkedRun, prefix + u"old",
                                     u"Unlinked Autoloading Entry");
    // The root picks the folder: current user means userFolder, local machine means systemFolder.
    item.handle = kRootCurrentUser;
    EXPECT_EQ(RemoveUnlinkedRun(
                  item, true, [](const BackupRequest&) { return false; }, places),
              RemovalResult::BackupFailed);
    // Compares the whole content, so a file emptied or rewritten on the way would fail too.
    EXPECT_EQ(readFile(places.userFolder + "/old.desktop"), entry);
    BackupRequest seen;
    EXPECT_EQ(RemoveUnlinkedRun(
                  item, true,
                  [&](const BackupRequest& r) {
                      seen = r;
                      return true;
                  },
                  places),
              RemovalResult::Removed);
    EXPECT_FALSE(files::exists(places.userFolder + "/old.desktop"));
    // Autostart entries are backed up with mode 1 and the path of the file; the browser helper
    // request above used mode 0.
    EXPECT_EQ(seen.mode, 1);
    EXPECT_EQ(seen.keyText, prefix + u"old");
    EXPECT_EQ(seen.file, places.userFolder + "/old.desktop");
    // The system folder still holds an old.desktop, but an item of the current user must not fall
    // back to it.
    EXPECT_EQ(RemoveUnlinkedRun(item, false, {}, places), RemovalResult::NotFound);

    item.handle = kRootLocalMachine;
    setObject(item, prefix + u"sys");
    EXPECT_EQ(RemoveUnlinkedRun(item, false, {}, places), RemovalResult::Removed);
    EXPECT_FALSE(files::exists(places.systemFolder + "/sys.desktop"));

    // Three refusals: a name that climbs out of the folder, a key other than the Run key, and an
    // empty name after the "^".
    for (const char16_t* bad :
         {u"Software\\Microsoft\\Windows\\CurrentVersion\\Run^../x", u"Software\\Other^old",
          u"Software\\Microsoft\\Windows\\CurrentVersion\\Run^"}) {
        setObject(item, bad);
        EXPECT_EQ(RemoveUnlinkedRun(item, false, {}, places), RemovalResult::Refused);
    }
}

} // namespace
} // namespace qz::scan
