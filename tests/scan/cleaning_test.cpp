// The cleaning of checked result lines with the real engines of the build's program folder, on
// fixture files under a temporary program folder and HOME.
#include "scan/cleaning.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/message_box.h"
#include "platform/module.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "quarantine/backup_list.h"
#include "quarantine/qz_plus_rest.h"
#include "quarantine/restore.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace qz::scan;
using qz::test::builtProgramFolder;
using qz::test::eicar;
using qz::test::readFile;
using qz::test::writeFile;

std::u16string W(const std::string& text)
{
    return qz::text::fromUtf8(text);
}

// The same texts as cleanResultPrefix(2) and cleanResultPrefix(3), spelled out so that the caption
// checks do not depend on the function under test.
constexpr char16_t kDeletedPrefix[] = u"[삭제 됨]";
constexpr char16_t kNotDeletedPrefix[] = u"[삭제불가]";

// Runs the cleaner against the real engine libraries but on private files, registry hives and
// restore folder. A test calls useSettings(), inserts the categories, adds result lines, then
// calls CleanSelected() on a cleaner and compares files, captions, backups and the recorded
// callbacks.
class CleaningTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Answers message boxes raised outside the cleaner's own callbacks. They land in m_boxes
        // as well, so a test finds a text whichever way it was shown.
        qz::msgbox::setHandler([this](std::u16string_view text, std::u16string_view, unsigned) {
            m_boxes.emplace_back(text);
            return qz::msgbox::IDOK;
        });
        // Engine libraries are loaded from the build's folder, but the virus database is copied,
        // because useSettings() loads it from the private program folder.
        fs::create_directories(m_program.file("Vdb"));
        fs::copy_file(builtProgramFolder() + "/Vdb/brevanthorix.hdb",
                      m_program.file("Vdb/brevanthorix.hdb"));
        ::chmod(m_program.file("Vdb").c_str(), 0755);
        ::chmod(m_program.file("Vdb/brevanthorix.hdb").c_str(), 0644);
        fs::create_directories(files());
        // bindEngines() fills the object made here, so this order is fixed.
        m_bindings = std::make_unique<EngineBindings>(hooks());
        bindEngines();
    }

    void TearDown() override
    {
        m_bindings.reset();
        // The handler captures this fixture and must be gone before the fixture is destroyed.
        qz::msgbox::setHandler({});
    }

    BindingHooks hooks() const
    {
        BindingHooks result;
        result.programFolder = m_program.programFolder();
        return result;
    }

    // Loads the three engine libraries and looks up the functions the cleaning calls. A missing
    // export stops the test here with the module's own error text, instead of failing later
    // through an unset function pointer. The third library needs only to be loaded.
    void bindEngines()
    {
        const std::string folder = builtProgramFolder();
        VirusEngine& virus = m_bindings->virus;
        virus.module = qz::module::Module(folder + "/QzScFile.dll");
        ASSERT_TRUE(virus.module.resolveAll({{"LoadVdb", virus.LoadVdb},
                                             {"ScanCleanFileVirus", virus.ScanCleanFileVirus},
                                             {"ScanFileVirus", virus.ScanFileVirus}}))
            << virus.module.error();
        MalwareEngine& malware = m_bindings->malware;
        malware.module = qz::module::Module(folder + "/QzMcEng.dll");
        ASSERT_TRUE(
            malware.module.resolveAll({{"QzMcCleanRegistry", malware.QzMcCleanRegistry},
                                       {"QzMcKillProcess", malware.QzMcKillProcess},
                                       {"QzMcDeleteAtRebooting", malware.QzMcDeleteAtRebooting}}))
            << malware.module.error();
        m_bindings->cleaner.module = qz::module::Module(folder + "/QzCleanX.dll");
        ASSERT_TRUE(m_bindings->cleaner.module.isLoaded());
    }

    // The settings the options are filled from, as the scan preparation reads them.
    void useSettings(const char* method, const char* backup)
    {
        // The method goes to two places, the ini file and the engine options, and both must agree.
        // The backup setting is passed through the options alone.
        ASSERT_TRUE(qz::WritePrivateProfileStringA("CLEAN", "METHOD", method,
                                                   m_program.file("QzFree.ini").c_str()));
        EngineSettings settings;
        settings.cleanMethod = W(method);
        settings.cleanBackup = W(backup);
        fillEngineOptions(m_options, settings);
        // Loading comes last, since the engine is handed m_options and these must already hold the
        // new settings. A test may call useSettings() again for a further case; the same options
        // object is then refilled.
        ASSERT_EQ(m_bindings->virus.LoadVdb(m_program.file("Vdb").c_str(),
                                            m_program.programFolder().c_str(), &m_options),
                  1);
    }

    // Records what the cleaner tells its window, so tests can check the order and number of calls.
    // Message boxes are answered with OK at once, and nothing blocks.
    Cleaner::Callbacks callbacks()
    {
        Cleaner::Callbacks result;
        result.cleanedCounter = [this](int total) { m_counter = total; };
        result.statusLine = [this](const std::u16string& text) { m_status.push_back(text); };
        result.buttonsEnabled = [this](bool enabled) { m_buttons.push_back(enabled); };
        result.messageBox = [this](const std::u16string& text, const std::u16string&, unsigned) {
            m_boxes.push_back(text);
            return qz::msgbox::IDOK;
        };
        result.noticeBox = [this](const std::u16string& title, const std::u16string&) {
            // A notice is kept by its title, a message box by its text; both share m_boxes.
            m_boxes.push_back(title);
        };
        result.serviceCleanerStart = [this](const ThreatItem* items, int count) {
            // The items are copied so that they can be examined after the call. Returning true
            // reports a started service cleaner, which leaves the cleaning open until
            // onServiceCleanEnd().
            m_serviceItems.assign(items, items + count);
            return true;
        };
        result.report = [this](const std::u16string& text) { m_reports.push_back(text); };
        return result;
    }

    // An empty argument stands for the usual _RESTORE folder below the program folder. Another
    // path lets a test make backups fail. The callbacks capture the fixture, so a cleaner must not
    // outlive its test.
    Cleaner cleaner(const std::string& restore = {})
    {
        return Cleaner(m_tree, *m_bindings, m_options,
                       restore.empty() ? m_program.file("_RESTORE") : restore, callbacks(),
                       m_program.programFolder());
    }

    std::string files() const { return m_program.home() + "/files"; }
    std::string write(const std::string& name, const std::string& bytes) const
    {
        const std::string path = files() + "/" + name;
        EXPECT_TRUE(writeFile(path, bytes));
        return path;
    }
    // The category is the folder name below _RESTORE, such as "Virus", and has to match the mode
    // given with it.
    std::vector<qz::BackupRow> backups(const char* category, int mode) const
    {
        return qz::ListBackupRows(m_program.file(std::string("_RESTORE/") + category), mode);
    }
    std::string backupPath(const char* category, const qz::BackupRow& row) const
    {
        return m_program.file(std::string("_RESTORE/") + category + "/" + row.name);
    }
    std::u16string caption(LineId line) const { return m_tree.line(line)->caption; }

    // Declared first and therefore destroyed last, after the members that work on files inside it.
    qz::test::TempProgramFolder m_program;
    std::unique_ptr<EngineBindings> m_bindings;
    EngineOptions m_options = engineOptionsAtCreation();
    ResultTree m_tree;
    int m_counter = 0;
    std::vector<std::u16string> m_status;
    std::vector<bool> m_buttons;
    std::vector<std::u16string> m_boxes;
    std::vector<std::u16string> m_reports;
    std::vector<ThreatItem> m_serviceItems;
};

TEST(CleaningRules, PrefixesAndRegistryModes)
{
    EXPECT_EQ(cleanResultPrefix(1), u"[치료 됨]");
    EXPECT_EQ(cleanResultPrefix(2), u"[삭제 됨]");
    EXPECT_EQ(cleanResultPrefix(3), u"[삭제불가]");
    EXPECT_EQ(cleanResultPrefix(4),
              u"[그대로둠(치료 가능하지만 치료설정에서 '그대로 둡니다'로 설정되어 있습니다.)]");
    EXPECT_EQ(cleanResultPrefix(5), u"[재부팅시 치료됨]");
    // Results run from 1 to 5; the numbers just outside give an empty prefix.
    EXPECT_TRUE(cleanResultPrefix(0).empty());
    EXPECT_TRUE(cleanResultPrefix(6).empty());
    // The names are matched with their case, and anything unknown falls back to 0, the same mode
    // as "Key". So "value" gives 0 where "Value" gives 1.
    const std::vector<std::pair<std::u16string, int>> modes = {
        {u"Key", 0},      {u"Value", 1},   {u"Data", 2},  {u"SetKey", 3},
        {u"SetValue", 4}, {u"SetData", 5}, {u"value", 0}, {u"", 0}};
    for (const auto& [text, mode] : modes)
        EXPECT_EQ(registryRemovalMode(text), mode) << qz::text::toUtf8(text);
}

TEST(CleaningRules, ProtectedObjects)
{
    const qz::test::TempFolder temp;
    const std::string program = temp.file("program");
    fs::create_directories(program);
    ASSERT_TRUE(writeFile(temp.file("program/QzScFile.so"), "x"));
    ASSERT_TRUE(writeFile(temp.file("other.bin"), "x"));
    fs::create_directory_symlink(program, temp.file("link"));
    // Paths are judged after links and ".." are resolved, and by whole folder names:
    // "programs.bin" next to "program" and "/procfile" next to "/proc" stay unprotected. A path
    // that is relative or empty counts as protected, so an unclear object is kept rather than
    // deleted. Several of the paths need not exist for the answer.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/sbin/init", true},
        {"/usr/lib/systemd/systemd", true},
        {"/boot/vmlinuz-6.1.0-test", true},
        {"/vmlinuz", true},
        {"/proc/self/exe", true},
        {"/sys/kernel/notes", true},
        {"/proc", true},
        {program + "/QzScFile.so", true},
        {temp.file("link/QzScFile.so"), true}, // through a link into the program folder
        {program + "/../program/QzScFile.so", true},
        {"relative/file", true},
        {"", true},
        {temp.file("other.bin"), false},
        {temp.file("programs.bin"), false}, // a name that only starts like the folder
        {"/procfile", false},
    };
    for (const auto& [path, protectedObject] : cases)
        EXPECT_EQ(isProtectedObject(W(path), W(program)), protectedObject) << path;
}

// Each clean setting on an EICAR file: what is left, what is backed up, what the line says.
TEST_F(CleaningTest, VirusLineForEachCleanSetting)
{
    struct Case
    {
        const char* method;
        const char* backup;
        bool backedUp;
        bool deleted;
        std::u16string_view prefix;
    };
    const std::u16string_view left = cleanResultPrefix(4);
    // Method 0 leaves the file but still makes a backup, whatever the backup setting says. Method
    // 1 deletes and follows the setting: TRUE gives one backup, FALSE none. Method 2 deletes and
    // makes a backup in both cases.
    const std::vector<Case> cases = {
        {"0", "TRUE", true, false, left},          {"0", "FALSE", true, false, left},
        {"1", "TRUE", true, true, kDeletedPrefix}, {"1", "FALSE", false, true, kDeletedPrefix},
        {"2", "TRUE", true, true, kDeletedPrefix}, {"2", "FALSE", true, true, kDeletedPrefix},
    };
    const std::string bytes = eicar();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + "/" + c.backup);
        useSettings(c.method, c.backup);
        // Backups of the previous case must go, or the row count below would include them.
        fs::remove_all(m_program.file("_RESTORE/Virus"));
        m_tree.DeleteAll();
        // The categories are put back after DeleteAll() and before a line is added.
        m_tree.InsertCategories();
        const std::string path = write("eicar.com", bytes);
        const LineId line = m_tree.AddLocalVirus(W(path), u"Brevanthorix.Test.EICAR", u"0");
        // A line id of 0 means that the tree did not take the line.
        ASSERT_NE(line, 0u);
        Cleaner run = cleaner();
        run.CleanSelected();
        EXPECT_EQ(fs::exists(path), !c.deleted);
        EXPECT_EQ(caption(line), std::u16string(c.prefix) + W(path));
        EXPECT_EQ(m_tree.line(line)->cleaned, c.deleted);
        EXPECT_EQ(run.cleanCount(), c.deleted ? 1 : 0);
        const auto rows = backups("Virus", qz::kModeVirus);
        ASSERT_EQ(rows.size(), c.backedUp ? 1u : 0u);
        // Restoring is tried where the original is gone, and has to bring back the same bytes at
        // the same path.
        if (c.backedUp && c.deleted) {
            EXPECT_EQ(rows[0].threatName, u"Brevanthorix.Test.EICAR");
            EXPECT_EQ(qz::RestoreFileBackup(backupPath("Virus", rows[0])),
                      qz::RestoreResult::Restored);
            EXPECT_EQ(readFile(path), bytes);
        }
        // Restored or left files are removed before the next case; removing a path that does not
        // exist is no error.
        fs::remove(path);
    }
}

// A backup that cannot be written keeps the file, for files of every deleting kind.
TEST_F(CleaningTest, FailedBackupLeavesTheFile)
{
    // Method 2 asks for a backup of the virus even with the setting FALSE, so both lines depend on
    // a backup that cannot be made.
    useSettings("2", "FALSE");
    m_tree.InsertCategories();
    const std::string virus = write("virus.com", eicar());
    const std::string malware = write("malware.bin", "adware");
    const LineId virusLine = m_tree.AddLocalVirus(W(virus), u"Brevanthorix.Test.EICAR", u"0");
    // The report's fields are separated by "|". In these tests a leading 2 goes with a file and 0
    // with a registry object, followed by the object and the threat's name.
    const LineId malwareLine = m_tree.AddMalwareReport(u"2|" + W(malware) + u"|Adware.Test|1|0|0");
    ASSERT_NE(malwareLine, 0u);
    // The restore folder lies below a file: no category folder can be made in it.
    const std::string blocker = write("blocker", "");
    Cleaner run = cleaner(blocker + "/_RESTORE");
    run.CleanSelected();
    EXPECT_TRUE(fs::exists(virus));
    EXPECT_TRUE(fs::exists(malware));
    EXPECT_EQ(caption(virusLine), kNotDeletedPrefix + W(virus));
    EXPECT_EQ(caption(malwareLine), kNotDeletedPrefix + W(malware));
    EXPECT_EQ(run.cleanCount(), 0);
    // One message per file: the failure on the first does not end the run or silence the second.
    EXPECT_EQ(
        std::count(m_boxes.begin(), m_boxes.end(), u"백업 폴더 생성 실패로 백업 되지 않습니다."),
        2);
    // With nothing cleaned, the closing report says that there was no item to clean instead of
    // naming a count of 0.
    EXPECT_EQ(m_reports, std::vector<std::u16string>{u"치료 할 항목이 없습니다."});
}

// Malware files: deleted after their backup, the program's own files never, unchecked never.
TEST_F(CleaningTest, MalwareFilesAndProtectedFiles)
{
    useSettings("1", "TRUE");
    m_tree.InsertCategories();
    const std::string bytes = "installer of adware\n";
    const std::string malware = write("setup.bin", bytes);
    // Placed directly in the program folder, which makes it a protected object. It is listed
    // twice, as malware and as a virus, because the two kinds answer differently: the malware line
    // is marked cleaned without a prefix, the virus line gets the "not deleted" prefix.
    const std::string own = m_program.file("QzOwn.so");
    ASSERT_TRUE(writeFile(own, bytes));
    const std::string unchecked = write("keep.bin", bytes);
    const LineId malwareLine = m_tree.AddMalwareReport(u"2|" + W(malware) + u"|Adware.A|1|0|0");
    const LineId ownLine = m_tree.AddMalwareReport(u"2|" + W(own) + u"|Adware.B|1|0|0");
    const LineId ownVirus = m_tree.AddLocalVirus(W(own), u"Brevanthorix.Test.EICAR", u"0");
    const LineId uncheckedLine = m_tree.AddMalwareReport(u"2|" + W(unchecked) + u"|Adware.C|1|0|0");
    // Lines start out checked, so one click clears the box.
    m_tree.ClickCheckBox(uncheckedLine);
    ASSERT_EQ(m_tree.line(uncheckedLine)->check, CheckState::Unchecked);
    Cleaner run = cleaner();
    run.CleanSelected();
    EXPECT_FALSE(fs::exists(malware));
    EXPECT_EQ(caption(malwareLine), u"[치료 됨]" + W(malware));
    EXPECT_TRUE(fs::exists(own));
    EXPECT_EQ(caption(ownLine), W(own)); // marked cleaned without a prefix, as designed
    EXPECT_TRUE(m_tree.line(ownLine)->cleaned);
    EXPECT_EQ(caption(ownVirus), kNotDeletedPrefix + W(own));
    EXPECT_FALSE(m_tree.line(ownVirus)->cleaned);
    EXPECT_TRUE(fs::exists(unchecked));
    EXPECT_EQ(caption(uncheckedLine), W(unchecked));
    // The two are setup.bin and the malware line of the protected file. The virus line and the
    // unchecked line add nothing.
    EXPECT_EQ(run.cleanCount(), 2);
    EXPECT_EQ(m_counter, 2);
    const auto rows = backups("Adware", qz::kModeAdware);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(qz::RestoreFileBackup(backupPath("Adware", rows[0])), qz::RestoreResult::Restored);
    EXPECT_EQ(readFile(malware), bytes);
    EXPECT_EQ(m_reports, std::vector<std::u16string>{u"선택된 항목 2개를 치료 하였습니다."});
    // Buttons are disabled once at the start and enabled once at the end of a run that needs no
    // service.
    EXPECT_EQ(m_buttons, (std::vector<bool>{false, true}));
}

// Known adware loses its autostart values before its file goes; other names keep theirs.
TEST_F(CleaningTest, KnownAdwareLosesItsAutostartValuesFirst)
{
    using namespace qz;
    const char16_t* run = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
    // Only the value's name matters to the takedown, so one harmless command serves as data for
    // all three. The key is created or just opened, which allows repeated calls.
    const auto setRun = [&](const char16_t* name) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, run, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        const std::u16string data = u"/usr/bin/true";
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                 static_cast<DWORD>((data.size() + 1) * sizeof(char16_t))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    };
    // Gives false both when the key cannot be opened and when the value is missing. The first
    // check with it, right after setRun(), shows that a later false really means a removal.
    const auto hasRun = [&](const char16_t* name) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, run, 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        const bool found =
            RegQueryValueExW(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
        RegCloseKey(key);
        return found;
    };
    setRun(u"TBPS");
    setRun(u"WinTools");
    setRun(u"Other");
    ASSERT_TRUE(hasRun(u"TBPS"));
    // The choice goes by the file name without regard to case, and the folder plays no part.
    // "TBPS.EXE" takes the value TBPS, "wtoolsa.exe" takes WinTools, and "other.exe" takes nothing
    // even though a value named Other exists. The files themselves need not exist.
    takeDownKnownAdware("/home/u/Downloads/other.exe");
    EXPECT_TRUE(hasRun(u"TBPS"));
    takeDownKnownAdware("/home/u/Downloads/TBPS.EXE");
    EXPECT_FALSE(hasRun(u"TBPS"));
    EXPECT_TRUE(hasRun(u"WinTools"));
    takeDownKnownAdware("/home/u/wtoolsa.exe");
    EXPECT_FALSE(hasRun(u"WinTools"));
    EXPECT_TRUE(hasRun(u"Other"));

    // Through the cleaning of a malware file of that name.
    setRun(u"TBPS");
    useSettings("1", "FALSE");
    m_tree.InsertCategories();
    const std::string file = write("tbps.exe", "adware\n");
    m_tree.AddMalwareReport(u"2|" + W(file) + u"|Adware.TBPS|1|0|0");
    Cleaner run2 = cleaner();
    run2.CleanSelected();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(hasRun(u"TBPS"));
}

// Registry items of the malware engine: removed after a registry backup that restores them.
TEST_F(CleaningTest, RegistryValueAndKeyWithBackups)
{
    struct Case
    {
        std::u16string object;
        std::u16string data;
        bool keyGone;
    };
    // A "^" parts the key from the value's name. With "Value" only Bad is removed and its key
    // stays; with "Key" the whole key goes, including the value in it.
    const std::vector<Case> cases = {
        {u"Software\\QzCleanTest\\Evil^Bad", u"Value", false},
        {u"Software\\QzCleanTest\\Evil", u"Key", true},
    };
    useSettings("1", "TRUE");
    for (const Case& c : cases) {
        SCOPED_TRACE(qz::text::toUtf8(c.data));
        qz::HKEY key = nullptr;
        // Made anew for each case, since the previous one ends by deleting the tree.
        ASSERT_EQ(qz::RegCreateKeyExW(qz::HKEY_CURRENT_USER, u"Software\\QzCleanTest\\Evil", 0,
                                      nullptr, 0, qz::KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  qz::ERROR_SUCCESS);
        const std::u16string data = u"evil.exe";
        ASSERT_EQ(qz::RegSetValueExW(key, u"Bad", 0, qz::REG_SZ,
                                     reinterpret_cast<const qz::BYTE*>(data.c_str()),
                                     static_cast<qz::DWORD>((data.size() + 1) * 2)),
                  qz::ERROR_SUCCESS);
        qz::RegCloseKey(key);
        fs::remove_all(m_program.file("_RESTORE/Adware"));
        m_tree.DeleteAll();
        m_tree.InsertCategories();
        // 2147483649 is 0x80000001, the number of HKEY_CURRENT_USER, where the key above was
        // created.
        const LineId line = m_tree.AddMalwareReport(u"0|" + c.object + u"|Adware.Reg|1|" + c.data +
                                                    u"|2147483649|0");
        ASSERT_NE(line, 0u);
        Cleaner run = cleaner();
        run.CleanSelected();
        EXPECT_TRUE(caption(line).starts_with(u"[치료 됨]"));
        EXPECT_EQ(run.cleanCount(), 1);
        // Gives -1 when the key cannot be opened, 0 when the key is there without the expected
        // value, and 1 when the value holds its original data. The three results tell a removed
        // value from a removed key. Comparing the data also makes the check after the restore
        // stricter than mere presence.
        const auto valueThere = [] {
            qz::HKEY opened = nullptr;
            if (qz::RegOpenKeyExW(qz::HKEY_CURRENT_USER, u"Software\\QzCleanTest\\Evil", 0,
                                  qz::KEY_READ, &opened) != qz::ERROR_SUCCESS)
                return -1;
            // Zero-filled, so the text made from it ends properly even if nothing was written.
            char16_t buffer[64] = {};
            qz::DWORD size = sizeof buffer;
            const bool found = qz::RegQueryValueExW(opened, u"Bad", nullptr, nullptr,
                                                    reinterpret_cast<qz::BYTE*>(buffer),
                                                    &size) == qz::ERROR_SUCCESS &&
                               std::u16string(buffer) == u"evil.exe";
            qz::RegCloseKey(opened);
            return found ? 1 : 0;
        };
        EXPECT_EQ(valueThere(), c.keyGone ? -1 : 0);
        const auto rows = backups("Adware", qz::kModeAdware);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].kind, qz::BackupKind::Registry);
        qz::CQzPlusRest restorer;
        qz::RegistryRestoreReport report;
        // The one backup has to be enough to rebuild what its case removed: a single value, or the
        // key together with its value.
        restorer.RestoreRegistry(backupPath("Adware", rows[0]), &report);
        EXPECT_TRUE(report.restored) << report.error;
        EXPECT_EQ(valueThere(), 1);
        // Clears the restored key, so the second case does not start with leftovers of the first.
        ASSERT_EQ(qz::RegDeleteTreeW(qz::HKEY_CURRENT_USER, u"Software\\QzCleanTest"),
                  qz::ERROR_SUCCESS);
    }
}

// Unneeded files are asked about again right before deletion: one opened since stays.
TEST_F(CleaningTest, GarbageFilesAreCheckedAgain)
{
    useSettings("1", "TRUE");
    m_tree.InsertCategories();
    const std::string thumbnails = m_program.home() + "/.cache/thumbnails/normal";
    fs::create_directories(thumbnails);
    const std::string stale = thumbnails + "/stale.png";
    const std::string opened = thumbnails + "/opened.png";
    const std::string elsewhere = write("notes.txt", "mine");
    for (const std::string& path : {stale, opened})
        ASSERT_TRUE(writeFile(path, "png"));
    // Held open during the whole cleaning, because an open file is what the second check has to
    // notice. It is closed only after CleanSelected() has returned.
    const int holder = ::open(opened.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    const LineId staleLine = m_tree.AddGarbage(W(stale) + u"|Disk");
    const LineId openedLine = m_tree.AddGarbage(W(opened) + u"|Disk");
    // This file is not open, but it lies outside the thumbnail cache. A garbage line naming it
    // must not be enough to delete it.
    const LineId elsewhereLine = m_tree.AddGarbage(W(elsewhere) + u"|Disk");
    ASSERT_NE(staleLine, 0u);
    Cleaner run = cleaner();
    run.CleanSelected();
    ::close(holder);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(caption(staleLine), kDeletedPrefix + W(stale));
    EXPECT_TRUE(fs::exists(opened));
    EXPECT_EQ(caption(openedLine), kNotDeletedPrefix + W(opened));
    EXPECT_TRUE(fs::exists(elsewhere));
    EXPECT_EQ(caption(elsewhereLine), kNotDeletedPrefix + W(elsewhere));
    // Just stale.png counts; refused files are marked on their lines and left out of the total.
    EXPECT_EQ(run.cleanCount(), 1);
}

// Unneeded registry entries: without "]" a message and nothing removed.
TEST_F(CleaningTest, GarbageRegistryTextWithoutKeyEnd)
{
    useSettings("1", "TRUE");
    m_tree.InsertCategories();
    // The part after the last "|" tells the kind of garbage, here Registry in place of Disk. The
    // text opens a key with "[" and never closes it, so where the key's name ends cannot be
    // determined.
    const LineId line = m_tree.AddGarbage(u"[Software\\QzNoEnd=x|Registry");
    ASSERT_NE(line, 0u);
    Cleaner run = cleaner();
    run.CleanSelected();
    EXPECT_EQ(std::count(m_boxes.begin(), m_boxes.end(),
                         u"불필요 치료중 예기치 않은 오류 발생 : gc - 020"),
              1);
    EXPECT_TRUE(caption(line).starts_with(kNotDeletedPrefix));
    EXPECT_EQ(run.cleanCount(), 0);
}

// Service detections are handed over as one list; the clean ends with the service's end.
TEST_F(CleaningTest, ServiceListAndEndMessage)
{
    useSettings("1", "TRUE");
    m_tree.InsertCategories();
    // The first argument is 0 for a plain file and 1 for a file inside an archive. The archive
    // line is kept out of the list for the service and leads to a notice.
    const LineId first = m_tree.AddServiceDetection(0, u"/srv/a.exe", u"Trojan.A", u"1");
    const LineId second = m_tree.AddServiceDetection(0, u"/srv/b.exe", u"Trojan.B", u"1");
    const LineId archive = m_tree.AddServiceDetection(1, u"/srv/c.zip=>x.exe", u"Trojan.C", u"1");
    ASSERT_NE(archive, 0u);
    const std::string stale = m_program.home() + "/.cache/thumbnails/stale.png";
    fs::create_directories(fs::path(stale).parent_path());
    ASSERT_TRUE(writeFile(stale, "png"));
    m_tree.AddGarbage(W(stale) + u"|Disk");
    Cleaner run = cleaner();
    run.CleanSelected();
    ASSERT_EQ(m_serviceItems.size(), 2u);
    EXPECT_EQ(qz::svcclient::objectOf(m_serviceItems[0]), u"/srv/a.exe");
    EXPECT_EQ(qz::svcclient::objectOf(m_serviceItems[1]), u"/srv/b.exe");
    // CleanSelected() has returned, yet the cleaning is still under way: the buttons stay disabled
    // and no report has come.
    EXPECT_TRUE(run.isCleaning());
    EXPECT_EQ(m_buttons, std::vector<bool>{false});
    EXPECT_TRUE(fs::exists(stale)); // unneeded information waits for the service's end
    EXPECT_TRUE(m_reports.empty());

    // The service's answers as it sends them: the finding, then the outcome (errno third). The
    // finding and a failed deletion clean nothing.
    run.onServiceCleanResult(qz::svcclient::makeServiceResult(3, 0, 0, u"Trojan.B", u"/srv/b.exe"));
    run.onServiceCleanResult(qz::svcclient::makeServiceResult(3, 0, 0, u"Trojan.A", u"/srv/a.exe"));
    // 6 is the failed outcome, with error number 13 as the reason. It ends the matter for a.exe
    // without marking its line.
    run.onServiceCleanResult(
        qz::svcclient::makeServiceResult(6, 0, 13, u"Trojan.A", u"/srv/a.exe"));
    EXPECT_FALSE(m_tree.line(second)->cleaned);
    EXPECT_TRUE(m_status.empty() || m_status.back() != u"치료 진행 중! 1개 치료 완료");
    // The outcome 4 is matched to its line by the object's path, not by order: b.exe is second in
    // the list but the first to be cleaned. Only now does the status line speak of one cleaned
    // item.
    run.onServiceCleanResult(qz::svcclient::makeServiceResult(4, 0, 0, u"Trojan.B", u"/srv/b.exe"));
    EXPECT_TRUE(m_tree.line(second)->cleaned);
    EXPECT_EQ(caption(second), u"[치료 됨]/srv/b.exe");
    EXPECT_FALSE(m_tree.line(first)->cleaned);
    EXPECT_EQ(m_status.back(), u"치료 진행 중! 1개 치료 완료");
    // The end message starts the part that was put off, deleting the stale thumbnail, and then
    // closes the run with the report and the enabled buttons.
    run.onServiceCleanEnd();
    EXPECT_FALSE(run.isCleaning());
    EXPECT_FALSE(fs::exists(stale));
    // b.exe from the service and the thumbnail make two; a.exe failed and the archive was not
    // tried.
    EXPECT_EQ(m_counter, 2);
    EXPECT_EQ(m_reports, std::vector<std::u16string>{u"선택된 항목 2개를 치료 하였습니다."});
    EXPECT_EQ(m_buttons, (std::vector<bool>{false, true}));
    // The compressed-file line was not touched, and its notice was shown.
    EXPECT_EQ(caption(archive), u"/srv/c.zip=>x.exe");
    EXPECT_EQ(
        std::count(m_boxes.begin(), m_boxes.end(), u"압축파일의 내부에 감염된 파일이 있습니다."),
        1);
    // Without the guard on a finished run, a repeated message would report the same result twice.
    run.onServiceCleanEnd(); // a second end finishes nothing
    EXPECT_EQ(m_reports.size(), 1u);
}

} // namespace
