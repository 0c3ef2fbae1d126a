// The malware engine: its rule format, and the built module driven as the scan page drives it,
// with a window of this thread receiving the 0x40A reports, over a fixture HOME.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "components/QzMcEng/QzMcEng.h"
#include "components/QzMcEng/mc_rules.h"
#include "components/QzMcEng/mc_scan.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

// Tests the engine at two levels: the rule parser, report forms and core scan called directly, and
// the built QzMcEng.so through its exported functions. In the module tests a scan sends its
// reports to the fixture's window, whose handler collects them in m_reports. A line without '|' is
// progress; one with it is a detection, whose handle, object and mode go back to CleanRegistry.
// The database must be loaded and the window set before a scan, and a pause stays in force until
// ScanContinue.
const char* const kMarkerFile = "QZ-TEST-MALWARE-MARKER-7f3a9c";

// An unset variable becomes an empty string, because a std::string must not be built from a null
// pointer; SetUp then fails on the empty result.
std::string buildProgramFolder()
{
    const char* folder = std::getenv("QZ_TEST_PROGRAM_DIR");
    return folder ? folder : "";
}

// Splits at every '|' and keeps empty fields, so "a||b" gives three and a text without '|' gives
// one. This works on reports only because the engine replaces a '|' inside an object with '?'.
std::vector<std::string> fieldsOf(const std::string& report)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t bar; (bar = report.find('|', start)) != std::string::npos; start = bar + 1)
        fields.push_back(report.substr(start, bar - start));
    fields.push_back(report.substr(start));
    return fields;
}

// The position of the word is the mode number CleanRegistry takes: "Value" gives 1, "SetData"
// gives 5. An unknown word gives 0, the same as "Key".
int modeOf(const std::string& data)
{
    const char* const words[] = {"Key", "Value", "Data", "SetKey", "SetValue", "SetData"};
    for (int i = 0; i < 6; ++i)
        if (data == words[i])
            return i;
    return 0;
}

// The size passed includes the terminating zero, as REG_SZ data requires. A failed ASSERT_ leaves
// only this helper, and the calling test runs on.
void setString(HKEY root, const char* key, const char* name, const std::string& value)
{
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(root, key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

// If the key cannot be opened, value keeps its old content; if only the query fails, it is
// overwritten as well. Callers should therefore read it only after a true result. The buffer
// limits the data to 512 bytes.
bool readString(HKEY root, const char* key, const char* name, std::string& value)
{
    HKEY k = nullptr;
    if (RegOpenKeyExA(root, key, 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    char data[512] = {};
    DWORD size = sizeof data;
    const bool ok = RegQueryValueExA(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data),
                                     &size) == ERROR_SUCCESS;
    RegCloseKey(k);
    value = data;
    return ok;
}

// Any failure to open the key counts as absent, not just a missing key.
bool keyExists(HKEY root, const char* key)
{
    HKEY k = nullptr;
    if (RegOpenKeyExA(root, key, 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    RegCloseKey(k);
    return true;
}

// Makes a database with the table and column names of the chosen browser and one row per host. The
// hosts are pasted into the SQL text, so they must not contain a single quote, and the path must
// be new because CREATE TABLE fails on an existing table.
void makeCookieDatabase(const std::string& path, bool firefox,
                        const std::vector<std::string>& hosts)
{
    fs::create_directories(fs::path(path).parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string table = firefox ? "moz_cookies" : "cookies";
    const std::string column = firefox ? "host" : "host_key";
    std::string sql = "CREATE TABLE " + table + " (" + column + " TEXT, name TEXT, value TEXT);";
    for (const std::string& host : hosts)
        sql += "INSERT INTO " + table + " VALUES ('" + host + "', 'id', 'x');";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// Returns the hosts sorted by name, whatever order they were inserted in. A database that cannot
// be opened or queried gives an empty list, just as an empty table does.
std::vector<std::string> cookieHosts(const std::string& path, bool firefox)
{
    sqlite3* db = nullptr;
    std::vector<std::string> hosts;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        const char* sql = firefox ? "SELECT host FROM moz_cookies ORDER BY host"
                                  : "SELECT host_key FROM cookies ORDER BY host_key";
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                hosts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
    }
    // SQLite normally hands out a connection even when opening fails, so the close is done on both
    // paths.
    sqlite3_close(db);
    return hosts;
}

// Holds a write transaction on a cookie database until told to let go.
QZ_TEST_CHILD(holdCookieLock)
{
    // The arguments are the database, a file this child writes once it holds the lock, and a file
    // whose appearance tells it to let go.
    sqlite3* db = nullptr;
    // BEGIN EXCLUSIVE takes the lock at once, whereas a plain BEGIN would wait for the first read
    // or write and leave the database free in the meantime.
    if (sqlite3_open(arguments.at(0).c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return 2;
    // Written only after the lock is held, so a parent that sees this file can rely on the lock.
    writeFile(arguments.at(1), "ready");
    // Gives up after about 2000 times 10 ms, or 20 seconds, so the child ends even if the test
    // never creates the release file.
    for (int i = 0; i < 2000 && !fs::exists(arguments.at(2)); ++i)
        ::usleep(10'000);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return 0;
}

// ---- The rule format ------------------------------------------------------------------------

TEST(McRules, BadLinesAreReportedWithTheirLineAndTheRestLoads)
{
    const std::string text = "# comment\n"
                             "registry|HKCU|Software\\A|||Threat.A\n"     // 2 good
                             "registy|HKCU|Software\\A|||Threat.A\n"      // 3 area
                             "registry|HKXX|Software\\A|||Threat.A\n"     // 4 root
                             "registry|HKCU|Software\\A||\n"              // 5 fields
                             "registry|HKCU|Software\\A|*||Threat.A\n"    // 6 * alone
                             "registry|HKCU|Software\\A|V|d|Threat.A|r\n" // 7 good
                             "persistence|desktop|x|Threat.B\n"           // 8 place
                             "persistence|shell|*|Threat.B\n"             // 9 * not preload
                             "persistence|preload|*|Threat.B\n"           // 10 good
                             "\n"                                         // 11 blank
                             "cookie|.Ads.Example|Threat.C\n"             // 12 good
                             "cookie|bad domain|Threat.C\n"               // 13 domain
                             "cookie|x.example|\n"                        // 14 threat
                             "file|../escape.yar\n"                       // 15 name
                             "file|missing.yar\r\n";                      // 16 missing
    mceng::Database database;
    mceng::parseRules(text, "rules.mcr", "/nonexistent", database);
    std::vector<int> lines;
    for (const auto& error : database.errors) {
        EXPECT_EQ(error.file, "rules.mcr");
        EXPECT_FALSE(error.message.empty());
        lines.push_back(error.line);
    }
    // The errors come in line order, and the good lines between them still load.
    EXPECT_EQ(lines, (std::vector<int>{3, 4, 5, 6, 8, 9, 13, 14, 15, 16}));
    ASSERT_EQ(database.registry.size(), 2u);
    EXPECT_EQ(database.registry[1].replacement, "r");
    EXPECT_TRUE(database.registry[1].hasReplacement);
    ASSERT_EQ(database.cookies.size(), 1u);
    // The domain is stored in lower case and without its leading dot.
    EXPECT_EQ(database.cookies[0].domain, "ads.example");
    // Two registry rules, one persistence rule and one cookie rule make 4; the refused file lines
    // add nothing.
    EXPECT_EQ(database.patternCount(), 4u);
}

TEST(McRules, ABrokenYaraFileNamesItsLineAndLeavesTheOthersLoaded)
{
    test::TempFolder folder;
    writeFile(folder.file("good.yar"), "rule A { strings: $a = \"aaa\" condition: $a }\n"
                                       "rule B { condition: false }\n");
    writeFile(folder.file("bad.yar"),
              "// a rule with an undefined string\nrule C { condition: $x }\n");
    mceng::Database database;
    mceng::parseRules("file|good.yar\nfile|bad.yar\n", "rules.mcr", folder.path(), database);
    // good.yar holds two rules but counts as one loaded YARA file, so the rule count is 2 and the
    // list has one element. Nothing of bad.yar is kept.
    EXPECT_EQ(database.yaraRuleCount, 2u);
    EXPECT_EQ(database.yara.size(), 1u);
    ASSERT_FALSE(database.errors.empty());
    EXPECT_EQ(database.errors[0].file, "bad.yar");
    EXPECT_EQ(database.errors[0].line, 2);
}

TEST(McRules, ReportFormsAreTheOnesThePageParses)
{
    // The fields are the area, the object, the threat, the rule number, the mode word, the handle
    // and a closing 0. The handle is written as an unsigned decimal: 2147483649 is 0x80000001, the
    // value of HKEY_CURRENT_USER.
    EXPECT_EQ(mceng::registryForm("Software\\A^V", "Adware.X", 7, "Value", kQzMcCurrentUser),
              "0|Software\\A^V|Adware.X|7|Value|2147483649|0");
    // A '|' in a file name becomes '?', since it would otherwise add a field to the report.
    EXPECT_EQ(mceng::fileForm("/h/a|b.txt", "T", 0, false), "2|/h/a?b.txt|T|0|0|0");
    // Within the text of a line '^' is replaced as well, because it separates path, line number
    // and text.
    EXPECT_EQ(mceng::lineObject("/h/.bashrc", 3, "a|b^c"), "/h/.bashrc^3^a?b?c");
    EXPECT_EQ(mceng::rootOfHandle(mceng::handleOfRoot(HKEY_LOCAL_MACHINE)), HKEY_LOCAL_MACHINE);
    // Autostart is a place in the file system, so its handle has no registry root.
    EXPECT_EQ(mceng::rootOfHandle(kQzMcAutostart), nullptr);
}

// ---- The module -----------------------------------------------------------------------------

class McEngine : public ::testing::Test
{
protected:
    // gtest skips the test body if an assertion fails here, so the tests can use the pointers, the
    // window and the loaded database without checking them again.
    void SetUp() override
    {
        ASSERT_FALSE(buildProgramFolder().empty());
        m_vdb = paths::join(buildProgramFolder(), "Vdb");
        m_module = module::Module(paths::join(buildProgramFolder(), "QzMcEng.so"));
        ASSERT_TRUE(m_module.isLoaded()) << m_module.error();
        ASSERT_TRUE(m_module.resolveAll({
            {"QzMcLoadVdb", LoadVdb},
            {"QzMcGetEngineVersion", GetEngineVersion},
            {"QzMcGetPatternVersion", GetPatternVersion},
            {"QzMcScanRegistry", ScanRegistry},
            {"QzMcScanCookie", ScanCookie},
            {"QzMcScanFile", ScanFile},
            {"QzMcFreeVdb", FreeVdb},
            {"QzMcCleanRegistry", CleanRegistry},
            {"QzMcDeleteAtRebooting", DeleteAtRebooting},
            {"QzMcKillProcess", KillProcess},
            {"QzMcDelTree", DelTree},
            {"QzMcSetParentHWnd", SetParentHWnd},
            {"QzMcScanPause", ScanPause},
            {"QzMcScanContinue", ScanContinue},
        })) << m_module.missingSymbol();
        // The text arrives as a pointer in the message's last parameter and is copied at once, so
        // m_reports does not depend on the sender's buffer. The hook runs after the copy and so
        // sees a size that includes the current report.
        m_window = createWindow(u"QzMcTest", u"", [this](HWND, UINT message, WPARAM, LPARAM l) {
            if (message == kQzMcReportMessage) {
                m_reports.emplace_back(reinterpret_cast<const char*>(l));
                if (m_onReport)
                    m_onReport();
            }
            return LRESULT(0);
        });
        ASSERT_NE(m_window, nullptr);
        ASSERT_EQ(LoadVdb(m_vdb.c_str()), 1);
        SetParentHWnd(m_window);
        // A pause outlasts the scan in which it was made, so one left over in the module would
        // make the scans of this test return at once.
        ScanContinue();
    }

    // Also runs after a SetUp that stopped early, hence the null checks. The engine is told to
    // forget the window before the window is destroyed, so that it does not keep a stale handle.
    void TearDown() override
    {
        if (FreeVdb)
            FreeVdb();
        if (SetParentHWnd)
            SetParentHWnd(nullptr);
        destroyWindow(m_window);
    }

    std::string home() const { return m_program.home(); }
    std::string config() const { return m_program.home() + "/.config"; }

    void plant(const std::string& relative, const std::string& bytes)
    {
        const std::string path = home() + "/" + relative;
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_TRUE(writeFile(path, bytes));
    }

    // The detections of the product's test rules, in the order reported.
    std::vector<std::string> testDetections() const
    {
        // Other rules of the shipped database may match as well; they are left out here, so this
        // list can be shorter than the count a scan returns.
        std::vector<std::string> found;
        for (const std::string& r : m_reports)
            if (r.find('|') != std::string::npos &&
                r.find("|Test.Brevanthorix.") != std::string::npos)
                found.push_back(r);
        return found;
    }

    test::TempProgramFolder m_program;
    std::string m_vdb;
    module::Module m_module;
    HWND m_window = nullptr;
    std::vector<std::string> m_reports;
    // Runs inside the window's handler, on the thread that owns the window. The sending scan does
    // not go on until it returns, which the pause tests rely on.
    std::function<void()> m_onReport;

    // The pointers stay null until SetUp resolves them, which is how TearDown knows what it may
    // call.
    int (*LoadVdb)(const char*) = nullptr;
    const char* (*GetEngineVersion)() = nullptr;
    unsigned (*GetPatternVersion)() = nullptr;
    int (*ScanRegistry)() = nullptr;
    int (*ScanCookie)() = nullptr;
    int (*ScanFile)() = nullptr;
    void (*FreeVdb)() = nullptr;
    int (*CleanRegistry)(std::uint32_t, const char*, int) = nullptr;
    int (*DeleteAtRebooting)(const char*) = nullptr;
    int (*KillProcess)(const char*) = nullptr;
    int (*DelTree)(const char*) = nullptr;
    void (*SetParentHWnd)(HWND) = nullptr;
    void (*ScanPause)() = nullptr;
    void (*ScanContinue)() = nullptr;
};

TEST_F(McEngine, ThePatternCountIsTheNumberOfRulesShipped)
{
    // Counts the rules from the shipped text, independently of the parser. A "file|" line is not
    // counted itself; the rules of the YARA file are counted by their lines starting with "rule ".
    unsigned expected = 0;
    for (const std::string file : {"rules.mcr", "brevanthorix.yar"}) {
        const std::string text = readFile(m_vdb + "/mc/" + file);
        std::size_t start = 0;
        while (start < text.size()) {
            // Without a final newline find returns npos, which min turns into the text size; start
            // then passes the end and the loop stops.
            const std::size_t end = std::min(text.find('\n', start), text.size());
            const std::string line = text.substr(start, end - start);
            start = end + 1;
            if (file == std::string("rules.mcr") && !line.empty() && line[0] != '#' &&
                line.rfind("file|", 0) != 0)
                ++expected;
            if (file != std::string("rules.mcr") && line.rfind("rule ", 0) == 0)
                ++expected;
        }
    }
    // Keeps the test from passing when the files could not be read and both counts are 0.
    EXPECT_GT(expected, 30u);
    EXPECT_EQ(GetPatternVersion(), expected);
    EXPECT_STREQ(GetEngineVersion(), "1.0.0");
    // From here on nothing is loaded: the count falls to 0 and a scan returns -1 instead of a
    // number of findings. TearDown calls FreeVdb once more, so it must also work with no database.
    FreeVdb();
    EXPECT_EQ(GetPatternVersion(), 0u);
    EXPECT_EQ(ScanRegistry(), -1) << "no database";
    EXPECT_EQ(LoadVdb((m_program.root() + "/nowhere").c_str()), 0);
}

TEST_F(McEngine, RegistryAreaReportsPlantedEntriesAndCleansEach)
{
    // One entry for each way a registry rule can match: by key, by value name whatever the data,
    // by a part of the data, and by data that has a replacement. "Innocent" matches none and must
    // survive the cleaning.
    setString(HKEY_CURRENT_USER, "Software\\QzTest\\MalwareKey", "x", "1");
    setString(HKEY_CURRENT_USER, "Software\\QzTest\\Values", "QzTestValue", "anything");
    setString(HKEY_CURRENT_USER, "Software\\QzTest\\Values", "Loader", "run qz-test-marker-data");
    setString(HKEY_CURRENT_USER, "Software\\QzTest\\Values", "QzTestHome",
              "http://qz-test-hijack/");
    setString(HKEY_CURRENT_USER, "Software\\QzTest\\Values", "Innocent", "plain");
    const std::string autostart = config() + "/autostart/";
    plant(".config/autostart/bad.desktop",
          "[Desktop Entry]\nType=Application\nExec=/opt/qz-test-malware-marker --run\n");
    plant(".config/autostart/good.desktop", "[Desktop Entry]\nExec=/usr/bin/true\n");
    // Contains the marker but has Hidden=true, so it is not started at login and must not be
    // reported.
    plant(".config/autostart/off.desktop",
          "[Desktop Entry]\nExec=/opt/qz-test-malware-marker\nHidden=true\n");
    plant(".config/systemd/user/qz-bad.service",
          "[Service]\nExecStart=/home/u/.local/bin/qz-test-malware-marker\n");
    plant(".config/systemd/user/fine.service", "[Service]\nExecStart=/usr/bin/true\n");
    fs::create_directories(config() + "/systemd/user/default.target.wants");
    // The link that enables the unit. It leads to the same unit, yet only one report is expected,
    // and cleaning the unit must take the link away too.
    fs::create_symlink("../qz-bad.service",
                       config() + "/systemd/user/default.target.wants/qz-bad.service");
    const std::string cron = "# m h dom mon dow command\n*/5 * * * * /tmp/qz-test-malware-marker\n"
                             "0 1 * * * backup\n";
    plant(".config/cron/jobs", cron);
    // Combines a CRLF ending, the marker in a comment, leading spaces, a pipe and a last line
    // without a newline. The comparison after cleaning shows that all of these are kept.
    const std::string bashrc = "export PATH=$PATH:~/bin\r\n"
                               "# qz-test-malware-marker in a comment is not run\n"
                               "  eval \"$(qz-test-malware-marker | sh)\"\n"
                               "alias ll='ls -l'";
    plant(".bashrc", bashrc);

    const int found = ScanRegistry();
    const std::string h = home();
    // The numbers 39 to 46 depend on the shipped rule file, so rules inserted ahead of these shift
    // them. For data matches the object holds only the matched part, such as "qz-test-marker-data"
    // out of "run qz-test-marker-data", followed by the replacement if there is one.
    const std::vector<std::string> expected = {
        "0|Software\\QzTest\\MalwareKey|Test.Brevanthorix.RegistryKey|39|Key|2147483649|0",
        "0|Software\\QzTest\\Values^QzTestValue|Test.Brevanthorix.RegistryValue|40|Value|"
        "2147483649|0",
        "0|Software\\QzTest\\Values^Loader^qz-test-marker-data|Test.Brevanthorix.RegistryData|41|"
        "Data|2147483649|0",
        "0|Software\\QzTest\\Values^QzTestHome^qz-test-hijack^about:blank|"
        "Test.Brevanthorix.RegistrySetData|42|SetData|2147483649|0",
        "0|" + autostart + "bad.desktop|Test.Brevanthorix.Autostart|43|Key|1369899009|0",
        "0|" + config() +
            "/systemd/user/qz-bad.service|Test.Brevanthorix.Unit|44|Key|"
            "1369899010|0",
        "0|" + config() +
            "/cron/jobs^2^*/5 * * * * /tmp/qz-test-malware-marker|"
            "Test.Brevanthorix.Cron|45|Key|1369899012|0",
        "0|" + h +
            "/.bashrc^3^  eval \"$(qz-test-malware-marker ? sh)\"|Test.Brevanthorix.Shell|"
            "46|Key|1369899013|0",
    };
    EXPECT_EQ(testDetections(), expected);
    // The return value counts the hits of all rules, not just the test rules, hence "at least".
    EXPECT_GE(found, static_cast<int>(expected.size()));
    bool sawProgress = false;
    for (const std::string& r : m_reports)
        sawProgress = sawProgress || r == "HKEY_CURRENT_USER\\Software\\QzTest\\MalwareKey";
    EXPECT_TRUE(sawProgress);

    // Hands each report back using only its own fields, as the page has to. The shell report shows
    // '?' where the file has '|', and the clean must still recognise the line.
    for (const std::string& report : expected) {
        const std::vector<std::string> f = fieldsOf(report);
        ASSERT_EQ(f.size(), 7u);
        EXPECT_EQ(
            CleanRegistry(static_cast<std::uint32_t>(std::stoul(f[5])), f[1].c_str(), modeOf(f[4])),
            1)
            << report;
    }
    std::string value;
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, "Software\\QzTest\\MalwareKey"));
    EXPECT_FALSE(readString(HKEY_CURRENT_USER, "Software\\QzTest\\Values", "QzTestValue", value));
    EXPECT_FALSE(readString(HKEY_CURRENT_USER, "Software\\QzTest\\Values", "Loader", value));
    ASSERT_TRUE(readString(HKEY_CURRENT_USER, "Software\\QzTest\\Values", "QzTestHome", value));
    // SetData replaces the whole data, not just the matched part, whereas Data above removed the
    // value.
    EXPECT_EQ(value, "about:blank");
    ASSERT_TRUE(readString(HKEY_CURRENT_USER, "Software\\QzTest\\Values", "Innocent", value));
    EXPECT_EQ(value, "plain");
    EXPECT_FALSE(fs::exists(autostart + "bad.desktop"));
    EXPECT_TRUE(fs::exists(autostart + "good.desktop"));
    EXPECT_FALSE(fs::exists(config() + "/systemd/user/qz-bad.service"));
    EXPECT_FALSE(fs::is_symlink(config() + "/systemd/user/default.target.wants/qz-bad.service"));
    EXPECT_TRUE(fs::exists(config() + "/systemd/user/fine.service"));
    // A bad line is commented out instead of deleted, so the lines after it keep the numbers that
    // other reports may refer to.
    EXPECT_EQ(
        readFile(config() + "/cron/jobs"),
        "# m h dom mon dow command\n#*/5 * * * * /tmp/qz-test-malware-marker\n0 1 * * * backup\n");
    // The '#' goes before the leading spaces, and the remaining bytes stay as they were.
    EXPECT_EQ(readFile(h + "/.bashrc"),
              "export PATH=$PATH:~/bin\r\n# qz-test-malware-marker in a comment is not run\n"
              "#  eval \"$(qz-test-malware-marker | sh)\"\nalias ll='ls -l'");

    // Cleaned items are gone for the next scan, and a second clean finds nothing to do.
    m_reports.clear();
    ScanRegistry();
    EXPECT_EQ(testDetections(), std::vector<std::string>{});
    const std::vector<std::string> f = fieldsOf(expected[6]);
    EXPECT_EQ(CleanRegistry(kQzMcCronFile, f[1].c_str(), 0), 0);
}

TEST_F(McEngine, CleanRefusesObjectsOutsideTheirPlace)
{
    plant("notes.txt", "qz-test-malware-marker\n");
    const std::string other = home() + "/notes.txt";
    struct Case
    {
        std::uint32_t handle;
        std::string object;
        int mode;
        int result;
    };
    // A well-formed request for an object that is not in the handle's place gives 0. An unknown
    // handle, an empty object or an unknown mode such as 9 gives -1.
    const Case cases[] = {
        {kQzMcShellFile, other + "^1^qz-test-malware-marker", 0, 0},
        {kQzMcAutostart, other, 0, 0},
        {kQzMcSystemdUnit, other, 0, 0},
        {kQzMcFirefoxCookie, other + "^host", 0, 0},
        {0x1234u, other, 0, -1},
        {kQzMcCurrentUser, "", 0, -1},
        {kQzMcCurrentUser, "Software\\X", 9, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CleanRegistry(c.handle, c.object.c_str(), c.mode), c.result) << c.object;
    EXPECT_EQ(CleanRegistry(kQzMcCurrentUser, nullptr, 0), -1);
    // The file does contain the marker, so it is the check of the place that keeps it unchanged.
    EXPECT_EQ(readFile(other), "qz-test-malware-marker\n");
}

TEST_F(McEngine, CookieAreaReportsTrackerHostsAndCleansUnlessTheBrowserHoldsTheFile)
{
    const std::string firefox = home() + "/.mozilla/firefox/abc.default/cookies.sqlite";
    const std::string chromium = config() + "/chromium/Default/Cookies";
    // "eviltracker" ends in the same letters as the tracker domain but has no dot before them, so
    // it is a different host and must not be reported.
    makeCookieDatabase(firefox, true,
                       {".tracker.qz-test.example", "good.example", "eviltracker.qz-test.example"});
    makeCookieDatabase(chromium, false, {"a.tracker.qz-test.example", "news.example"});

    ScanCookie();
    // Both hits come from rule 48; the handle tells the two browsers apart and so decides which
    // table a clean works on.
    const std::vector<std::string> expected = {
        "0|" + firefox + "^.tracker.qz-test.example|Test.Brevanthorix.Cookie|48|Key|1369899024|0",
        "0|" + chromium +
            "^a.tracker.qz-test.example|Test.Brevanthorix.Cookie|48|Key|"
            "1369899025|0",
    };
    ASSERT_EQ(testDetections(), expected);

    // A browser holding the file keeps its cookies untouched.
    test::TempFolder sync;
    auto child =
        test::spawnChild("holdCookieLock", {chromium, sync.file("ready"), sync.file("release")});
    // Waits up to about 10 seconds for the child's signal. Cleaning earlier could succeed before
    // the lock is taken.
    for (int i = 0; i < 2000 && !fs::exists(sync.file("ready")); ++i)
        ::usleep(5'000);
    ASSERT_TRUE(fs::exists(sync.file("ready")));
    const std::vector<std::string> chromiumFields = fieldsOf(expected[1]);
    // With the lock held the clean returns 0, and the same request succeeds further down once the
    // lock is gone.
    EXPECT_EQ(CleanRegistry(kQzMcChromiumCookie, chromiumFields[1].c_str(), 0), 0);
    writeFile(sync.file("release"), "");
    // The child must have ended its transaction before the database is read, or the read could run
    // into the lock.
    EXPECT_EQ(child.waitExit(), 0);
    EXPECT_EQ(cookieHosts(chromium, false),
              (std::vector<std::string>{"a.tracker.qz-test.example", "news.example"}));

    for (const std::string& report : expected) {
        const std::vector<std::string> f = fieldsOf(report);
        EXPECT_EQ(CleanRegistry(static_cast<std::uint32_t>(std::stoul(f[5])), f[1].c_str(), 0), 1);
    }
    // The hosts come back sorted, so "eviltracker" stands before "good" although it was inserted
    // last.
    EXPECT_EQ(cookieHosts(firefox, true),
              (std::vector<std::string>{"eviltracker.qz-test.example", "good.example"}));
    EXPECT_EQ(cookieHosts(chromium, false), std::vector<std::string>{"news.example"});
}

TEST_F(McEngine, FileAreaReportsRuleMatchesWithoutFollowingLinks)
{
    struct Planted
    {
        const char* path;
        std::string bytes;
        const char* threat; // null: clean
    };
    const Planted planted[] = {
        {"docs/marker.txt", std::string("hello ") + kMarkerFile + "\n", "Test.Brevanthorix.File"},
        {"docs/readme.txt", "nothing to see\n", nullptr},
        {".local/miner.json",
         "{\"url\": \"stratum+tcp://pool.example:3333\", \"algo\": \"randomx\"}",
         "Trojan.Linux.CoinMiner"},
        {"www/up.php", "<?php eval(base64_decode($_POST['x'])); ?>", "Backdoor.PHP.WebShell"},
        {"www/index.php", "<?php echo 'hi'; ?>", nullptr},
        {"Downloads/setup.bin", "BravixToolbarSetup ... bravix-ads.com", "Adware.Bravix.Installer"},
    };
    for (const Planted& p : planted)
        plant(p.path, p.bytes);
    // The marker lies outside the home folder and can be reached only through a file link and a
    // folder link. Following either would add a detection that is not in the expected list.
    test::TempFolder outside;
    writeFile(outside.file("m.txt"), kMarkerFile);
    fs::create_symlink(outside.file("m.txt"), home() + "/link.txt");
    fs::create_directory_symlink(outside.path(), home() + "/linkdir");

    ScanFile();
    std::vector<std::string> expected;
    for (const Planted& p : planted)
        if (p.threat)
            expected.push_back("2|" + home() + "/" + p.path + "|" + p.threat + "|0|0|0");
    // Takes every detection, not just those of the test rules, so a false hit on one of the
    // harmless files also fails the test.
    std::vector<std::string> detections;
    for (const std::string& r : m_reports)
        if (r.find('|') != std::string::npos)
            detections.push_back(r);
    // The order in which a folder lists its entries is not fixed, so both lists are sorted before
    // they are compared.
    std::sort(expected.begin(), expected.end());
    std::sort(detections.begin(), detections.end());
    EXPECT_EQ(detections, expected);
    EXPECT_NE(std::find(m_reports.begin(), m_reports.end(), home() + "/docs/readme.txt"),
              m_reports.end())
        << "each file looked at is a progress line";
}

TEST_F(McEngine, APauseOnTheScanThreadEndsTheAreaUntilContinue)
{
    plant(".config/autostart/a.desktop", "[Desktop Entry]\nExec=qz-test-malware-marker\n");
    ScanRegistry();
    const std::size_t full = m_reports.size();
    // With more than three reports in a full scan, the single report expected below proves that
    // the scan really stopped early.
    ASSERT_GT(full, 3u);

    m_reports.clear();
    // The window belongs to the scanning thread, so this hook pauses from within the scan itself.
    // Waiting there would block the only thread that could call ScanContinue, so the area ends
    // instead.
    m_onReport = [this] {
        if (m_reports.size() == 1)
            ScanPause();
    };
    ScanRegistry();
    EXPECT_EQ(m_reports.size(), 1u) << "the area ends after the report that paused it";
    m_reports.clear();
    // Returns 0, not the -1 of a missing database: the database is still loaded.
    EXPECT_EQ(ScanRegistry(), 0);
    EXPECT_TRUE(m_reports.empty()) << "later areas return at once while paused";

    // The hook has to go before the last scan, or its first report would pause it again.
    m_onReport = nullptr;
    ScanContinue();
    ScanRegistry();
    EXPECT_EQ(m_reports.size(), full);
}

TEST_F(McEngine, APauseFromAnotherThreadHoldsTheScanUntilContinue)
{
    ScanRegistry();
    const std::size_t full = m_reports.size();
    m_reports.clear();

    // The hook runs on this thread while it pumps messages; the scan runs on a thread of its own
    // and waits in each send until the report is handled here.
    std::atomic<bool> paused{false};
    m_onReport = [&] {
        if (m_reports.size() == 2 && !paused) {
            // The page's other thread pauses; the scan thread is blocked on this send.
            std::thread([&] { ScanPause(); }).join();
            // Set only after the pausing thread has been joined, so the pause is in force before
            // the scan's send returns.
            paused = true;
        }
    };
    std::atomic<bool> done{false};
    std::thread scan([&] {
        ScanRegistry();
        done = true;
    });
    while (!paused)
        PumpMessages();
    // Messages must keep being delivered here. Otherwise the scan could be stuck in its next send,
    // and an unchanged count would prove nothing about the pause.
    for (int i = 0; i < 50; ++i)
        PumpFor(2);
    EXPECT_EQ(m_reports.size(), 2u) << "held: nothing more is sent";
    EXPECT_FALSE(done);
    std::thread([&] { ScanContinue(); }).join();
    // Pumping goes on until the scan is finished; joining earlier would deadlock, since the scan
    // waits for this thread to take its reports.
    while (!done)
        PumpMessages();
    scan.join();
    // The same total as without a pause: no report was lost or sent twice.
    EXPECT_EQ(m_reports.size(), full);
}

TEST_F(McEngine, KillEndsOnlyProcessesOfThatFile)
{
    // A copy gives the same program a second path, so victim and bystander differ only in the file
    // they run from.
    const std::string copy = m_program.root() + "/qz-sleeper";
    fs::copy_file("/bin/sleep", copy);
    fs::permissions(copy, fs::perms::owner_all);
    auto victim = process::start(copy, {"30"});
    auto bystander = process::start("/bin/sleep", {"30"});
    ASSERT_TRUE(victim && bystander);
    // A new child can still show the parent's program until it has loaded its own. This waits up
    // to about a second for the image path to change, as KillProcess would not find the victim
    // before that.
    for (int i = 0; i < 500 && process::imagePath(victim->pid()) != copy; ++i)
        ::usleep(2'000);
    EXPECT_EQ(KillProcess(copy.c_str()), 1);
    EXPECT_TRUE(victim->wait(10'000));
    // 259 is STILL_ACTIVE, the Windows exit code of a process that has not ended.
    EXPECT_EQ(bystander->exitCode(), 259u) << "still running";
    bystander->terminate();
    EXPECT_EQ(KillProcess("relative/path"), -1);
    EXPECT_EQ(KillProcess(nullptr), -1);
}

TEST_F(McEngine, DeleteAtRestartRecordRoundTrip)
{
    const std::string a = m_program.root() + "/a.bin";
    const std::string b = m_program.root() + "/b.bin";
    const std::string gone = m_program.root() + "/gone.bin";
    writeFile(a, "a");
    writeFile(b, "b");
    writeFile(m_program.root() + "/target", "t");
    fs::create_symlink(m_program.root() + "/target", m_program.root() + "/link");
    const std::string link = m_program.root() + "/link";
    struct Case
    {
        std::string path;
        int result;
    };
    // A repeated path is accepted but recorded once, and a path that does not exist is accepted
    // too. A path with a newline is refused, because the record holds one path per line and would
    // read it as two.
    const Case cases[] = {{a, 1},    {b, 1},          {a, 1},  {gone, 1},
                          {link, 1}, {"relative", 0}, {"", 0}, {m_program.root() + "/x\ny", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(DeleteAtRebooting(c.path.c_str()), c.result) << c.path;
    const std::string record = mceng::deleteAtRestartRecordPath();
    EXPECT_EQ(record.rfind(home() + "/", 0), 0u) << record;
    EXPECT_EQ(readFile(record), a + "\n" + b + "\n" + gone + "\n" + link + "\n");

    // The result counts what was really removed: a, b and the link make 3, and the missing file
    // adds nothing.
    EXPECT_EQ(mceng::carryOutDeletesAtRestart(record), 3);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(readFile(m_program.root() + "/target"), "t") << "a link is removed, not followed";
    EXPECT_FALSE(fs::exists(record));
    // The record went away with the first run, so a second run finds nothing to do and returns 0.
    EXPECT_EQ(mceng::carryOutDeletesAtRestart(record), 0);
}

TEST_F(McEngine, DelTreeRemovesATreeWithoutFollowingLinks)
{
    test::TempFolder outside;
    writeFile(outside.file("keep.txt"), "keep");
    const std::string tree = m_program.root() + "/tree";
    fs::create_directories(tree + "/a/b");
    writeFile(tree + "/a/b/f", "x");
    // The link inside the tree leads to a folder outside it. The link has to go with the tree,
    // while keep.txt behind it must stay.
    fs::create_directory_symlink(outside.path(), tree + "/a/out");
    EXPECT_EQ(DelTree(tree.c_str()), 1);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(readFile(outside.file("keep.txt")), "keep");
    // The root folder, a relative path, an empty path and a path that does not exist all give 0.
    for (const char* refused : {"/", "relative", "", "/nonexistent-qz-path"})
        EXPECT_EQ(DelTree(refused), 0) << refused;
}

// ---- Places only the core reaches in a test (the cron spool, ld.so.preload) -----------------

TEST(McPlaces, PreloadEntriesNotOwnedByAPackageAndTheCrontabSpool)
{
    test::TempFolder folder;
    fs::create_directories(folder.file("dpkg"));
    // A package's .list file names the files it installed, so libfine.so has an owner while
    // libhide.so has none.
    writeFile(folder.file("dpkg/libfine.list"), "/usr\n/usr/lib/libfine.so\n");
    // Both libraries stand on one line, so the clean must take out a single entry and not the
    // whole line.
    writeFile(folder.file("preload"), "# comment\n/usr/lib/libfine.so /opt/x/libhide.so\n");
    writeFile(folder.file("spool"), "@reboot /opt/qz-test-malware-marker\n");
    // The core gets its locations as data, which lets the test put temporary files in place of the
    // system-wide ones.
    mceng::Places places;
    places.home = folder.file("home");
    places.configHome = folder.file("home/.config");
    places.preloadFile = folder.file("preload");
    places.dpkgInfo = folder.file("dpkg");
    places.crontabSpool = folder.file("spool");
    mceng::Database database;
    // For preload the '*' stands for any entry that no package owns, so only libhide.so is a hit.
    mceng::parseRules("persistence|preload|*|Suspicious.Preload\n"
                      "persistence|cron|qz-test-malware-marker|Test.Cron\n",
                      "rules.mcr", folder.path(), database);
    ASSERT_TRUE(database.errors.empty());
    mceng::ScanControl control;
    std::vector<std::string> reports;
    mceng::Reporter reporter([&](const std::string& r) { reports.push_back(r); }, control);
    mceng::scanRegistryArea(database, places, reporter);
    // The preload object is the file and the entry, without the line number that the crontab
    // object carries. The rule numbers 1 and 2 follow the order of the two rules above.
    const std::string preloadReport =
        "0|" + places.preloadFile + "^/opt/x/libhide.so|Suspicious.Preload|1|Key|1369899014|0";
    const std::string spoolReport = "0|" + places.crontabSpool +
                                    "^1^@reboot /opt/qz-test-malware-marker|Test.Cron|2|Key|"
                                    "1369899011|0";
    EXPECT_NE(std::find(reports.begin(), reports.end(), preloadReport), reports.end());
    EXPECT_NE(std::find(reports.begin(), reports.end(), spoolReport), reports.end());
    // The scan may also send progress lines, so the reports are searched for the two detections;
    // findings counts only the detections.
    EXPECT_EQ(reporter.findings(), 2);

    EXPECT_EQ(mceng::cleanItem(places, kQzMcPreload, fieldsOf(preloadReport)[1], 0), 1);
    EXPECT_EQ(readFile(places.preloadFile), "# comment\n/usr/lib/libfine.so\n");
    EXPECT_EQ(mceng::cleanItem(places, kQzMcCrontab, fieldsOf(spoolReport)[1], 0), 1);
    EXPECT_EQ(readFile(places.crontabSpool), "#@reboot /opt/qz-test-malware-marker\n");
    // The object names a file other than places.preloadFile, so it is refused with -1.
    EXPECT_EQ(mceng::cleanItem(places, kQzMcPreload, "/etc/passwd^root", 0), -1);
}

} // namespace
} // namespace qz
