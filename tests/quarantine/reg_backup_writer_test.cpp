/*
 * Tests the registry side of the garbage cleaning: writing values to a REGEDIT4 file, deleting
 * those that match, and importing such a file again. RegBackupWriter gets a full key path, a value
 * name and a pattern; it writes the entry in any case and returns 1 only if the value was deleted.
 * The tests set up values through the registry calls, run the writer, then look at both the
 * registry and the file. The import runs a shell script in the place of the registry editor.
 */
#include "quarantine/reg_backup_writer.h"

#include <cstdlib>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/debug.h"
#include "platform/registry.h"
#include "quarantine/restore.h"
#include "tests/support/temp_folder.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// The registry calls take the path below the root, the writer takes it with the root's name in
// front.
const char* const kKey = "Software\\QzGarbage";
const std::string kFullKey = std::string("HKEY_CURRENT_USER\\") + kKey;

// Creates the key if needed. The size includes the closing NUL, as REG_SZ data should. A failing
// ASSERT returns from this helper only, not from the test.
void setString(const std::string& keyPath, const char* name, const std::string& value)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, keyPath.c_str(), 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// A missing key counts as a missing value. An empty name asks for the default value.
bool exists(const std::string& keyPath, const char* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    const bool found =
        RegQueryValueExA(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return found;
}

std::vector<std::string> gabageFiles(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

class RegBackup : public ::testing::Test
{
protected:
    test::TempProgramFolder m_program;
    std::string m_gabage = m_program.file("_RESTORE/Gabage");
};

// The third argument is compared with the stored data. Without its quotation marks, C ends in
// "x.exe -run", so that pattern matches a part of it. B holds other data and stays, and the
// default value was never set, yet both get their entry.
TEST_F(RegBackup, PutsTheValuesOfOneRunIntoOneFileAndDeletesOnlyMatchingOnes)
{
    setString(kKey, "A", "C:\\old\\a.exe");
    setString(kKey, "B", "keep me");
    setString(kKey, "C", "\"C:\\Program Files\\x.exe\" -run");
    {
        RegBackupWriter writer;
        EXPECT_EQ(writer.BackupAndDeleteValue(kFullKey, "A", "C:\\old\\a.exe"), 1);
        EXPECT_EQ(writer.BackupAndDeleteValue(kFullKey, "B", "something else"), 0);
        EXPECT_EQ(writer.BackupAndDeleteValue(kFullKey, "C", "x.exe -run"), 1);
        EXPECT_EQ(writer.BackupAndDeleteValue(kFullKey, "", "dword:00000001"), 0);
    }
    EXPECT_FALSE(exists(kKey, "A"));
    EXPECT_TRUE(exists(kKey, "B"));
    EXPECT_FALSE(exists(kKey, "C"));

    const std::vector<std::string> names = gabageFiles(m_gabage);
    ASSERT_EQ(names.size(), 1u);
    // The name is PS, the date, a blank, the time and a fixed 18, as in "PS20130210 22142318.reg"
    // for 22:14:23.
    EXPECT_TRUE(std::regex_match(names[0], std::regex("PS\\d{8} \\d{6}18\\.reg"))) << names[0];

    std::string user = getpwuid(geteuid())->pw_name;
    // The writer puts the user name in with a capital first letter. The cast is needed because
    // toupper is undefined for negative char values.
    user[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(user[0])));
    const std::string content = test::readFile(m_gabage + "/" + names[0]);
    const std::string start = "REGEDIT4\r\n\r\n;\tPc Vorla Registry Backup\r\n\r\n"
                              ";   Created by PC Vorla - Registry Backup v1.0 from computer: " +
                              user + "\r\n;   on ";
    ASSERT_EQ(content.substr(0, start.size()), start);
    // The date is found by the blank line after it and checked by its form, as its value depends
    // on the clock. The + 4 below skips the two line ends.
    const std::size_t dateEnd = content.find("\r\n\r\n", start.size());
    ASSERT_NE(dateEnd, std::string::npos);
    EXPECT_TRUE(std::regex_match(content.substr(start.size(), dateEnd - start.size()),
                                 std::regex("[A-Z][a-z]+day, [A-Z][a-z]+ \\d{1,2}, \\d{4} "
                                            "\\d\\d:\\d\\d:\\d\\d")))
        << content;
    const std::string section = "[" + kFullKey + "]\r\n";
    // What is written is the pattern, not the stored data: B appears with "something else"
    // although it holds "keep me". The section line is repeated for each value, and a pattern with
    // "dword:" goes out without quotes.
    EXPECT_EQ(content.substr(dateEnd + 4), section + "\"A\"=\"C:\\\\old\\\\a.exe\"\r\n" + section +
                                               "\"B\"=\"something else\"\r\n" + section +
                                               "\"C\"=\"x.exe -run\"\r\n" + section +
                                               "@=dword:00000001\r\n");
    // The settings file of the program is there afterwards.
    const std::string program = fs::read_symlink("/proc/self/exe").filename().string();
    EXPECT_TRUE(fs::exists(m_program.file(program + ".ini")));
}

// Under a SharedDLLs key a named value is deleted even if the pattern does not match. The default
// value has no name, so the comparison still applies and it stays.
TEST_F(RegBackup, DeletesNamedValuesUnderSharedDllsWhateverTheirData)
{
    const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs";
    setString(key, "C:\\x.dll", "1");
    setString(key, "", "default");
    RegBackupWriter writer;
    EXPECT_EQ(writer.BackupAndDeleteValue("HKEY_CURRENT_USER\\" + key, "C:\\x.dll", "no match"), 1);
    EXPECT_EQ(writer.BackupAndDeleteValue("HKEY_CURRENT_USER\\" + key, "", "no match"), 0);
    EXPECT_FALSE(exists(key, "C:\\x.dll"));
    EXPECT_TRUE(exists(key, ""));
}

TEST_F(RegBackup, FailuresDeleteNothingButTheEntryIsWritten)
{
    setString(kKey, "V", "data");
    test::TempFolder temp;
    const std::string log = temp.file("debug.txt");
    setenv("QZ_DEBUG_OUTPUT", log.c_str(), 1);
    debug::reloadSettings();
    // Starting at -1 keeps a call that never ran from passing as the expected 0.
    int noRoot = -1;
    int noValue = -1;
    int noKey = -1;
    std::string path;
    {
        RegBackupWriter writer;
        noRoot = writer.BackupAndDeleteValue("HKEY_NOWHERE\\Software\\QzGarbage", "V", "data");
        noValue = writer.BackupAndDeleteValue(kFullKey, "Missing", "data");
        noKey = writer.BackupAndDeleteValue(kFullKey + "\\Missing", "V", "data");
        path = writer.path();
    }
    // The debug output is switched back before anything is checked, so that it does not carry over
    // into later tests.
    unsetenv("QZ_DEBUG_OUTPUT");
    debug::reloadSettings();

    EXPECT_EQ(noRoot, 0);
    EXPECT_EQ(noValue, 0);
    EXPECT_EQ(noKey, 0);
    EXPECT_TRUE(exists(kKey, "V"));
    EXPECT_NE(test::readFile(log).find("불필요 치료중 예기치 않은 오류 발생 : gc - 012"),
              std::string::npos);
    // An unknown root, a missing value and a missing key all fail to delete, but their entries are
    // still in the file.
    const std::string content = test::readFile(path);
    EXPECT_NE(content.find("[HKEY_NOWHERE\\Software\\QzGarbage]\r\n\"V\"=\"data\"\r\n"),
              std::string::npos);
    EXPECT_NE(content.find("\"Missing\"=\"data\"\r\n"), std::string::npos);
}

TEST_F(RegBackup, NeverWritesOverAnotherRunsFile)
{
    // Files for every name the next seconds could give.
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> taken;
    // Occupies five names, from one second before now to three after, so a writer that starts
    // within that time finds its natural name taken and has to choose another.
    for (std::time_t t = now - 1; t <= now + 3; ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        taken.push_back(m_gabage + "/PS" + regedit4_text::nameDateTime(local) + "18.reg");
        ASSERT_TRUE(test::writeFile(taken.back(), "another run"));
    }
    setString(kKey, "V", "data");
    RegBackupWriter writer;
    EXPECT_EQ(writer.BackupAndDeleteValue(kFullKey, "V", "data"), 1);
    for (const std::string& file : taken) {
        EXPECT_NE(writer.path(), file);
        EXPECT_EQ(test::readFile(file), "another run");
    }
    EXPECT_NE(test::readFile(writer.path()).find("\"V\"=\"data\""), std::string::npos);
}

// The day has no leading zero while the time has two digits throughout, as "March 5" and
// "08:00:09" show.
TEST(Regedit4Text, FormatsTheLongDateInEnglish)
{
    struct Case
    {
        int year, month, day, hour, minute, second;
        const char* expected;
    } const cases[] = {
        {2013, 2, 10, 22, 20, 7, "Sunday, February 10, 2013 22:20:07"},
        {2024, 3, 5, 8, 0, 9, "Tuesday, March 5, 2024 08:00:09"},
    };
    for (const Case& c : cases) {
        std::tm time{};
        time.tm_year = c.year - 1900;
        time.tm_mon = c.month - 1;
        time.tm_mday = c.day;
        time.tm_hour = c.hour;
        time.tm_min = c.minute;
        time.tm_sec = c.second;
        const std::time_t t = timegm(&time); // fills in the weekday
        gmtime_r(&t, &time);
        EXPECT_EQ(regedit4_text::longDate(time), c.expected);
    }
}

// The result may take up to 1039 bytes. 600 backslashes double to 1200 and are cut to 1038, since
// 1039 would split a pair; with an "a" in front, 1 + 1038 uses the limit fully. The Korean letter
// has three bytes, so it fits after 1036 letters but not after 1037.
TEST(Regedit4Text, DoublesBackslashesWithinTheLimit)
{
    EXPECT_EQ(regedit4_text::escaped("C:\\a\\b"), "C:\\\\a\\\\b");
    // The cut never splits a doubled backslash, which would escape the closing quote, nor a
    // character.
    EXPECT_EQ(regedit4_text::escaped(std::string(600, '\\')), std::string(1038, '\\'));
    EXPECT_EQ(regedit4_text::escaped("a" + std::string(600, '\\')), "a" + std::string(1038, '\\'));
    EXPECT_EQ(regedit4_text::escaped(std::string(1037, 'a') + "한"), std::string(1037, 'a'));
    EXPECT_EQ(regedit4_text::escaped(std::string(1036, 'a') + "한"), std::string(1036, 'a') + "한");
}

// A stand-in for the registry editor: records its arguments, then exits or sleeps.
void writeEditor(const std::string& programFolder, const std::string& body)
{
    // The script writes its arguments next to itself, as $0 is its own path, and then runs the
    // body, which decides the exit code.
    const std::string path = programFolder + "/QzRegEdit";
    ASSERT_TRUE(test::writeFile(path, "#!/bin/sh\necho \"$@\" > \"$0.args\"\n" + body + "\n"));
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// The file may be deleted only once the editor has ended with 0. A failure, an editor still
// running or none at all must leave it, or the only copy of the deleted values would be lost.
TEST_F(RegBackup, GabageImportDeletesTheFileOnlyAfterASuccessfulImport)
{
    struct Case
    {
        const char* editor; // nullptr: no editor at all
        GabageImportResult result;
        bool fileKept;
    } const cases[] = {
        {"exit 0", GabageImportResult::Imported, false},
        {"exit 1", GabageImportResult::Failed, true},
        {"exec sleep 3", GabageImportResult::StillRunning, true},
        {nullptr, GabageImportResult::NotStarted, true},
    };
    const GabageImportTiming quick{10, 10, 3};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.editor ? c.editor : "none");
        // Both files are removed first, so that no editor or argument record from the previous
        // case is mistaken for one of this case.
        fs::remove(m_program.file("QzRegEdit"));
        fs::remove(m_program.file("QzRegEdit.args"));
        if (c.editor)
            writeEditor(m_program.programFolder(), c.editor);
        const std::string name = "PS20130210 22142318.reg";
        ASSERT_TRUE(test::writeFile(m_gabage + "/" + name, "REGEDIT4\r\n"));
        EXPECT_EQ(ImportGabageFile(m_gabage, name, quick), c.result);
        EXPECT_EQ(fs::exists(m_gabage + "/" + name), c.fileKept);
        // The arguments are read only where the editor has ended, since its record is certain to
        // be complete then. The line end comes from echo.
        if (c.result == GabageImportResult::Imported || c.result == GabageImportResult::Failed) {
            EXPECT_EQ(test::readFile(m_program.file("QzRegEdit.args")),
                      "/S " + m_gabage + "/" + name + "\n");
        }
    }
}

} // namespace
} // namespace qz
