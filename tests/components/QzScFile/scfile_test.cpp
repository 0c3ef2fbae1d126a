// QzScFile.so loaded by path the way the scan page binds it, driven with a real window for its
// progress records.
#include "components/QzScFile/QzScFile.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <clamav.h>

#include "common/backup_format.h"
#include "common/user_data.h"
#include "components/QzSvcClient/records.h"
#include "platform/module.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "platform/window.h"
#include "quarantine/backup_list.h"
#include "quarantine/restore.h"
#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using qz::test::builtProgramFolder;
using qz::test::eicar;
using qz::test::readFile;
using qz::test::writeFile;

// An optional package of sample files; tests that need it skip themselves when the folder is not
// there.
constexpr const char* kTestFiles = "/usr/share/clamav-testfiles";
// The threat names that scans with the copied brevanthorix.hdb must report.
constexpr const char* kEicarName = "Brevanthorix.Test.EICAR";
constexpr const char* kTestFileName = "Brevanthorix.Test.ClamAVTestFile";

bool haveTestFiles()
{
    return fs::is_directory(kTestFiles);
}

// The entry points, bound as the scan page binds them.
struct Engine
{
    // The pointers below lead into this library, so they hold as long as the module stays loaded.
    qz::module::Module module;
    // Taking the types from the header keeps the pointers in step with the declared signatures.
    decltype(&LoadVdb) loadVdb = nullptr;
    decltype(&ScanFileVirus) scanFileVirus = nullptr;
    decltype(&ScanCleanFileVirus) scanCleanFileVirus = nullptr;
    decltype(&QzSetParentHWnd) setParentHWnd = nullptr;
    decltype(&GetPatternVersion) getPatternVersion = nullptr;
    decltype(&GetEngineVersion) getEngineVersion = nullptr;
    decltype(&QzFreeVdb) freeVdb = nullptr;
    decltype(&QzScLastResult) lastResult = nullptr;

    bool bind()
    {
        module = qz::module::Module(builtProgramFolder() + "/QzScFile.dll");
        // The names are looked up only after the library has loaded, and bind() is true when both
        // steps worked.
        return module && module.resolveAll({{"LoadVdb", loadVdb},
                                            {"ScanFileVirus", scanFileVirus},
                                            {"ScanCleanFileVirus", scanCleanFileVirus},
                                            {"QzSetParentHWnd", setParentHWnd},
                                            {"GetPatternVersion", getPatternVersion},
                                            {"GetEngineVersion", getEngineVersion},
                                            {"QzFreeVdb", freeVdb},
                                            {"QzScLastResult", lastResult}});
    }
};

// What one ScanFileVirus gave back.
struct Scan
{
    // A start value that no check expects, so a field left unfilled makes its test fail.
    int result = -100;
    std::string name;
    std::string number;
    int last = -100;
    std::string detail;
};

// What one ScanCleanFileVirus gave back.
struct Clean
{
    int code = -100;
    std::string work;
    int status = -100;
    int flag = -100;
    int backupNumber = -100;
};

// Binds the engine library to a private program folder with its own signature, file and backup
// folders. The loaded databases and the parent window are state inside the library, so a test
// starts with load() where it needs signatures, and TearDown frees them for the next one. The
// helpers scan() and clean() turn the C calls with their output buffers into plain structs.
class ScFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Must come first and be fatal: everything after it calls through the bound pointers.
        ASSERT_TRUE(m_engine.bind()) << m_engine.module.error();
        for (const char* folder : {"Vdb", "files", "_RESTORE"})
            fs::create_directories(m_folder.file(folder));
        // A copy lets tests add signatures beside it without touching the built folder. The modes
        // set below matter, since LoadVdb refuses a signature folder that everyone can write.
        fs::copy_file(builtProgramFolder() + "/Vdb/brevanthorix.hdb", vdb("brevanthorix.hdb"));
        ::chmod(vdb("").c_str(), 0755);
        ::chmod(vdb("brevanthorix.hdb").c_str(), 0644);
        // The handler captures this, so TearDown destroys the window while the fixture still
        // exists.
        m_window = qz::createWindow(
            u"", u"", [this](qz::HWND, qz::UINT message, qz::WPARAM, qz::LPARAM l) {
                if (message == qz::WM_COPYDATA) {
                    const auto* data = reinterpret_cast<const qz::COPYDATASTRUCT*>(l);
                    // Both the code and the size are compared before the cast, so other messages
                    // are passed over. The record is copied because WM_COPYDATA lends its data for
                    // the duration of the message only.
                    if (data->dwData == qz::svcclient::kCodeScanProgress &&
                        data->cbData == sizeof(qz::svcclient::ServiceResult))
                        m_progress.push_back(
                            *static_cast<const qz::svcclient::ServiceResult*>(data->lpData));
                }
                return qz::LRESULT(0);
            });
        ASSERT_NE(m_window, nullptr);
    }

    void TearDown() override
    {
        // TearDown also runs after a fatal failure in SetUp, when the pointer may still be null.
        if (m_engine.freeVdb)
            m_engine.freeVdb();
        qz::destroyWindow(m_window);
    }

    // An empty name gives the folder itself with a trailing slash, which load() and several tests
    // use; file() works the same way.
    std::string vdb(const std::string& name) const { return m_folder.file("Vdb/" + name); }
    std::string file(const std::string& name) const { return m_folder.file("files/" + name); }
    std::string restore() const { return m_folder.file("_RESTORE"); }
    std::string write(const std::string& name, const std::string& bytes) const
    {
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has
        // to give back the path.
        EXPECT_TRUE(writeFile(file(name), bytes));
        return file(name);
    }
    std::string testFile(const std::string& name) const
    {
        // Tests work on a copy in their own folder. Overwriting is allowed because one test may
        // ask for the same sample twice, as the depth table does with clam.zip.
        const std::string copy = file(name);
        fs::copy_file(std::string(kTestFiles) + "/" + name, copy,
                      fs::copy_options::overwrite_existing);
        return copy;
    }
    void setSetting(const char* section, const char* key, const char* value) const
    {
        // A null value removes the key, which is how the tables express "not set".
        ASSERT_TRUE(qz::WritePrivateProfileStringA(section, key, value,
                                                   m_folder.file("QzFree.ini").c_str()));
    }

    int load(const std::string& folder)
    {
        // The engine gets the address of m_options and reads it again at later scans. A test can
        // therefore change an option without loading anew, and the object must stay where it is
        // while databases are loaded. The result is 1 for success and 0 for a refusal.
        return m_engine.loadVdb(folder.c_str(), m_folder.programFolder().c_str(), &m_options);
    }
    int load() { return load(vdb("")); }

    Scan scan(const std::string& path) const
    {
        Scan out;
        char name[260];
        char number[260];
        // Filling the buffers with x shows whether the engine writes them: an untouched buffer has
        // no terminator, and strnlen would then hand back all 260 characters.
        std::memset(name, 'x', sizeof name);
        std::memset(number, 'x', sizeof number);
        out.result = m_engine.scanFileVirus(path.c_str(), name, number, 0);
        out.name.assign(name, strnlen(name, sizeof name));
        out.number.assign(number, strnlen(number, sizeof number));
        char detail[1024] = {};
        // Asked right after the scan and on the same thread, so that the answer belongs to this
        // scan even when other threads are scanning.
        out.last = m_engine.lastResult(detail, sizeof detail);
        out.detail = detail;
        return out;
    }

    // The page's call: no backup by the engine, repair asked, deletion allowed.
    Clean clean(const std::string& path, int backupFirst = 0, int repair = 1, int allowDelete = 1,
                int backupNumber = 0, const std::string& restoreFolder = {}) const
    {
        Clean out;
        char work[20];
        // The same trick as in scan(): text without a terminator would come back as 20 characters.
        std::memset(work, 'x', sizeof work);
        out.status = -1;
        // Goes in as 1 and comes back as 0 when no file is left at the path.
        out.flag = 1;
        // In and out: the number to try first goes in, and the number used comes back, or -1 when
        // no backup was made.
        out.backupNumber = backupNumber;
        const std::string folder = restoreFolder.empty() ? restore() : restoreFolder;
        // The threat name is passed in by the caller; it is the name that the backup list later
        // shows for the file.
        out.code = m_engine.scanCleanFileVirus(path.c_str(), work, &out.status, &out.flag,
                                               &out.backupNumber, folder.c_str(), kEicarName,
                                               backupFirst, repair, allowDelete);
        out.work.assign(work, strnlen(work, sizeof work));
        return out;
    }

    // Declared first and so destroyed last, after the library that works with files in this
    // folder.
    qz::test::TempProgramFolder m_folder;
    Engine m_engine;
    EngineOptions m_options;
    qz::HWND m_window = nullptr;
    std::vector<qz::svcclient::ServiceResult> m_progress;
};

TEST_F(ScFileTest, LoadsOurSignaturesAndReportsVersions)
{
    // Nothing has been loaded yet, so the version is 0; LoadVdb has to raise it.
    EXPECT_EQ(m_engine.getPatternVersion(), 0);
    ASSERT_EQ(load(), 1);
    EXPECT_EQ(m_engine.getPatternVersion(), 2);
    // The engine version is the text of the ClamAV library itself, compared by content.
    EXPECT_STREQ(m_engine.getEngineVersion(), cl_retver());
}

TEST_F(ScFileTest, FindsThreatsByNameAndDepth)
{
    if (!haveTestFiles())
        GTEST_SKIP() << "clamav-testfiles is not installed";
    struct Case
    {
        const char* label;
        std::string path;
        bool archives;
        int result;
        const char* name;
        // How deep in archives the threat lies, as text: "0" for the file itself, "1" for a member
        // of a zip, "2" for clam.tar.gz, where the gzip layer and the tar layer each count.
        const char* number;
        int last;
        // Just the end is compared, since the detail can begin with the path of the temporary
        // folder. An empty string matches any ending, so the clean rows check nothing about the
        // detail.
        const char* detailEnd;
    };
    const std::vector<Case> cases = {
        {"eicar", write("eicar.com", eicar()), false, 1, kEicarName, "0", kScResultInfected,
         kEicarName},
        {"test program", testFile("clam.exe"), false, 1, kTestFileName, "0", kScResultInfected,
         kTestFileName},
        {"zip member", testFile("clam.zip"), true, 1, kTestFileName, "1", kScResultInfected,
         "clam.zip=>clam.exe"},
        {"tar.gz member", testFile("clam.tar.gz"), true, 1, kTestFileName, "2", kScResultInfected,
         "=>clam.exe"},
        {"zip, archives off", testFile("clam.zip"), false, 0, "", "", kScResultClean, ""},
        {"clean text", write("notes.txt", "nothing to see here\n"), true, 0, "", "", kScResultClean,
         ""},
        {"empty", write("empty.exe", ""), true, 0, "", "", kScResultClean, ""},
    };
    ASSERT_EQ(load(), 1);
    for (const Case& c : cases) {
        // Changing the option is enough here; one load serves all rows.
        m_options.archives = c.archives ? 1 : 0;
        const Scan got = scan(c.path);
        EXPECT_EQ(got.result, c.result) << c.label;
        EXPECT_EQ(got.name, c.name) << c.label;
        EXPECT_EQ(got.number, c.number) << c.label;
        EXPECT_EQ(got.last, c.last) << c.label;
        EXPECT_TRUE(got.detail.ends_with(c.detailEnd)) << c.label << ": " << got.detail;
    }
}

TEST_F(ScFileTest, ArchiveMembersReachTheParentWindowAsProgress)
{
    if (!haveTestFiles())
        GTEST_SKIP() << "clamav-testfiles is not installed";
    ASSERT_EQ(load(), 1);
    m_options.archives = 1;
    const std::string zip = testFile("clam.zip");
    EXPECT_EQ(scan(zip).result, 1); // no parent yet: nothing sent
    EXPECT_TRUE(m_progress.empty());
    // From here on scans report archive members to the window; the scan before shows that a
    // missing parent does no harm.
    m_engine.setParentHWnd(m_window);
    EXPECT_EQ(scan(zip).result, 1);
    // clam.zip yields one record, whose path joins the archive and its member with "=>".
    ASSERT_EQ(m_progress.size(), 1u);
    EXPECT_EQ(m_progress[0].second, 1);
    EXPECT_EQ(qz::text::toUtf8(m_progress[0].objectPath), zip + "=>clam.exe");
}

TEST_F(ScFileTest, FilesThatCannotBeScannedAreNotInfectedButSkipped)
{
    ASSERT_EQ(load(), 1);
    // The link below points to an infected file, so a result of 0 also proves that the scan did
    // not follow it.
    const std::string infected = write("eicar.com", eicar());
    const std::string link = file("link.com");
    fs::create_symlink(infected, link);
    const std::string fifo = file("pipe.com");
    // Opening a pipe for reading can block until someone writes to it, so the engine has to turn
    // it down instead of waiting.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = write("large.exe", eicar());
    // 100 << 20 is 104857600, so the file is one byte larger than 100 MiB. The test text is still
    // at its start, which means that only the size keeps it from being found.
    fs::resize_file(large, (100ull << 20) + 1); // sparse: quick to make
    struct Case
    {
        std::string path;
        const char* reason;
    };
    for (const Case& c : std::vector<Case>{{file("missing.com"), "No such file"},
                                           {link, "symbolic link"},
                                           {fifo, "not a regular file"},
                                           {file(""), "Is a directory"},
                                           {large, "size limit"}}) {
        const Scan got = scan(c.path);
        // A result of 0 would look the same for a clean file; the last result and its reason are
        // what tell a skipped one apart.
        EXPECT_EQ(got.result, 0) << c.path;
        EXPECT_EQ(got.last, kScResultSkipped) << c.path;
        EXPECT_NE(got.detail.find(c.reason), std::string::npos) << c.path << ": " << got.detail;
    }
}

// Scans an unreadable file as an unprivileged user: root reads every file.
QZ_TEST_CHILD(scanUnreadable)
{
    // The child is a process of its own, so it binds and loads its own engine. Its arguments are
    // the signature folder, the program folder and the file to scan.
    Engine engine;
    EngineOptions options;
    if (!engine.bind() || engine.loadVdb(arguments[0].c_str(), arguments[1].c_str(), &options) != 1)
        return 10;
    // The databases are loaded before the rights are dropped. Groups go first and the user last,
    // because without root's user id the other two calls would be refused. A child that is not
    // root skips this, since mode 0 already shuts it out.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) ||
                             ::setresuid(65534, 65534, 65534) != 0))
        return 11;
    char name[260];
    char number[260];
    const int result = engine.scanFileVirus(arguments[2].c_str(), name, number, 0);
    char detail[256] = {};
    const int last = engine.lastResult(detail, sizeof detail);
    // 0 means that the file was skipped for lack of permission; 10, 11 and 12 tell which step went
    // wrong.
    return result == 0 && last == kScResultSkipped && std::strstr(detail, "Permission") ? 0 : 12;
}

TEST_F(ScFileTest, AnUnreadableFileIsSkipped)
{
    const std::string secret = write("secret.com", eicar());
    // Mode 0 takes the right to read even from the owner.
    ASSERT_EQ(::chmod(secret.c_str(), 0), 0);
    auto child =
        qz::test::spawnChild("scanUnreadable", {vdb(""), m_folder.programFolder(), secret});
    EXPECT_EQ(child.waitExit(), 0);
}

TEST_F(ScFileTest, OptionsAreReadAtEveryScan)
{
    if (!haveTestFiles())
        GTEST_SKIP() << "clamav-testfiles is not installed";
    ASSERT_EQ(load(), 1);
    const std::string text = write("eicar.txt", eicar());
    const std::string zip = testFile("clam.zip");
    struct Step
    {
        int executableTypes, allFiles, archives;
        int textResult, textLast, zipResult;
    };
    // The text file is left out in just one combination, executableTypes on with allFiles off. The
    // zip result follows archives alone: in the third row both are off limits, in the fourth the
    // text is found and the zip member is not.
    for (const Step& s : std::vector<Step>{{1, 1, 1, 1, kScResultInfected, 1},
                                           {1, 0, 1, 0, kScResultNotScanned, 1},
                                           {1, 0, 0, 0, kScResultNotScanned, 0},
                                           {0, 0, 0, 1, kScResultInfected, 0},
                                           {0, 1, 1, 1, kScResultInfected, 1}}) {
        // The options change between scans of one loaded engine, with no new LoadVdb.
        m_options.executableTypes = s.executableTypes;
        m_options.allFiles = s.allFiles;
        m_options.archives = s.archives;
        const Scan got = scan(text);
        // The three digits printed on failure name the row, such as 101 for the second one.
        EXPECT_EQ(got.result, s.textResult) << s.executableTypes << s.allFiles << s.archives;
        EXPECT_EQ(got.last, s.textLast) << s.executableTypes << s.allFiles << s.archives;
        EXPECT_EQ(scan(zip).result, s.zipResult) << s.executableTypes << s.allFiles << s.archives;
    }
    // An ELF file without an extension is an executable type.
    m_options.executableTypes = 1;
    m_options.allFiles = 0;
    // The literal is split because the E of ELF is a hex digit and would otherwise become part of
    // the \x7F escape. The result is clean, not "not scanned", so the type was recognised by
    // content.
    EXPECT_EQ(scan(write("program", "\x7F"
                                    "ELF plain bytes"))
                  .last,
              kScResultClean);
}

TEST_F(ScFileTest, CleanDeletesInfectedFilesAndNeverRepairs)
{
    struct Case
    {
        const char* label;
        std::string bytes;
        // Tells the engine how to act on an infected file. With 1 the METHOD in the settings file
        // decides between deleting and leaving; with 2 the file is left.
        int cleanAction;
        const char* method; // QzFree.ini [CLEAN] METHOD, null: not set
        int repair, allowDelete;
        int code;
        const char* work;
        // 1 when the file was found infected, whatever was then done with it, and 0 when it was
        // not.
        int status;
        bool gone;
    };
    // In the infected rows with cleanAction 0 the two arguments pick the outcome: repair and
    // allowDelete both 1 deletes, repair alone reports that there is no repair, and neither leaves
    // the file. The same 1 and 1 gives "left" once cleanAction is 2 or METHOD is "0".
    const std::vector<Case> cases = {
        {"page's call", eicar(), 0, nullptr, 1, 1, kScCleanDeleted, "deleted", 1, true},
        {"delete at once", eicar(), 1, "2", 1, 1, kScCleanDeleted, "deleted", 1, true},
        {"leave setting", eicar(), 1, "0", 1, 1, kScCleanLeft, "left", 1, false},
        {"settings not read", eicar(), 2, nullptr, 1, 1, kScCleanLeft, "left", 1, false},
        {"repair only", eicar(), 0, nullptr, 1, 0, kScCleanNotRepaired, "no repair", 1, false},
        {"neither", eicar(), 0, nullptr, 0, 0, kScCleanLeft, "left", 1, false},
        {"clean file", "harmless", 0, nullptr, 1, 1, kScCleanNothing, "not infected", 0, false},
    };
    ASSERT_EQ(load(), 1);
    int index = 0;
    for (const Case& c : cases) {
        m_options.cleanAction = static_cast<std::int16_t>(c.cleanAction);
        // Written after load() and still obeyed, so the method is read when cleaning. A null also
        // clears what the previous row had set.
        setSetting("CLEAN", "METHOD", c.method);
        // Each row gets its own file name, because some rows leave their victim in place.
        const std::string path = write("victim" + std::to_string(index++) + ".com", c.bytes);
        const Clean got = clean(path, 0, c.repair, c.allowDelete);
        EXPECT_EQ(got.code, c.code) << c.label;
        EXPECT_EQ(got.work, c.work) << c.label;
        EXPECT_EQ(got.status, c.status) << c.label;
        EXPECT_EQ(got.flag, c.gone ? 0 : 1) << c.label;
        // The number 0 went in; -1 comes back because no backup was made.
        EXPECT_EQ(got.backupNumber, -1) << c.label;
        EXPECT_EQ(fs::exists(path), !c.gone) << c.label;
    }
    // is_empty throws for a path that does not exist, so this also requires the Virus folder,
    // which SetUp does not create.
    EXPECT_TRUE(fs::is_empty(restore() + "/Virus")) << "no backup was asked for";
    // For a file that is not there nothing is done, yet the flag still turns to 0.
    const Clean missing = clean(file("missing.com"));
    EXPECT_EQ(missing.code, kScCleanNothing);
    EXPECT_EQ(missing.flag, 0);
}

// In a system installation the engine follows the user's own settings, never the shipped file.
// The engine library has its own copy of the ownership question, so the program folder is
// really handed to another owner.
TEST_F(ScFileTest, ASystemInstallationReadsTheUsersSettings)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "handing the program folder to another owner needs root";
    ASSERT_EQ(load(), 1);
    m_options.cleanAction = 1;
    setSetting("CLEAN", "METHOD", "2"); // the shipped defaults: delete at once
    const std::string program = m_folder.programFolder();
    // Any owner other than the running user will do; it makes the program folder count as a system
    // installation.
    ASSERT_EQ(::chown(program.c_str(), 61001, 61001), 0);
    // Asked after the change of owner because the answer depends on it: it must now be a file
    // other than the one in the program folder.
    const std::string userIni = qz::userdata::settingsFile();
    ASSERT_NE(userIni, m_folder.file("QzFree.ini"));
    fs::create_directories(fs::path(userIni).parent_path());
    ASSERT_TRUE(qz::WritePrivateProfileStringA("CLEAN", "METHOD", "0", userIni.c_str()));
    const std::string path = write("victim.com", eicar());
    const Clean got = clean(path, 0, 1, 1);
    ASSERT_EQ(::chown(program.c_str(), 0, 0), 0);
    // Both files hold a METHOD, "2" in the program folder and "0" for the user, so the result
    // shows which one was read.
    EXPECT_EQ(got.code, kScCleanLeft) << "the user's \"leave\" wins over the shipped \"delete\"";
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(ScFileTest, CleanWithBackupLeavesABackupTheRestorePageReadsBack)
{
    ASSERT_EQ(load(), 1);
    m_options.cleanAction = 0; // CLEAN/METHOD "1": back up, then delete
    const std::string path = write("eicar.com", eicar());
    // Number 0 is taken by an older backup: it must not be overwritten.
    const std::string virus = restore() + "/Virus";
    fs::create_directories(virus);
    ASSERT_TRUE(writeFile(qz::backup::backupPath(virus, 0), "older backup"));

    // Number 0 is asked for but already taken, so the engine has to move on to 1 and report that.
    const Clean got = clean(path, /*backupFirst=*/1, 1, 1, /*backupNumber=*/0);
    EXPECT_EQ(got.code, kScCleanDeleted);
    EXPECT_EQ(got.backupNumber, 1);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(readFile(qz::backup::backupPath(virus, 0)), "older backup");

    // From here the quarantine code takes over from the engine, which proves that both agree on
    // the backup's name and format.
    const std::vector<qz::BackupRow> rows = qz::ListBackupRows(virus, qz::kModeVirus);
    bool listed = false;
    for (const qz::BackupRow& row : rows)
        listed |= row.name == "QZ000001.QBF" && qz::text::toUtf8(row.threatName) == kEicarName;
    EXPECT_TRUE(listed);
    EXPECT_EQ(qz::RestoreFileBackup(qz::backup::backupPath(virus, 1)), qz::RestoreResult::Restored);
    // The file had been deleted, so its content can only have come out of the backup.
    EXPECT_EQ(readFile(path), eicar());
}

TEST_F(ScFileTest, AFailedBackupKeepsTheFile)
{
    ASSERT_EQ(load(), 1);
    m_options.cleanAction = 0;
    const std::string path = write("eicar.com", eicar());
    // A plain file in the place of the backup folder makes the backup fail even for root, whom
    // permissions would not stop.
    const std::string notAFolder = write("restore-is-a-file", "x");
    const Clean got = clean(path, 1, 1, 1, 0, notAFolder);
    // A backup that was asked for must succeed before the file is deleted; otherwise the only copy
    // would be lost.
    EXPECT_EQ(got.code, kScCleanNotDeleted);
    EXPECT_EQ(got.work, "backup failed");
    EXPECT_EQ(got.flag, 1);
    EXPECT_EQ(got.backupNumber, -1);
    EXPECT_EQ(readFile(path), eicar());
}

TEST_F(ScFileTest, AfterFreeVdbScansAndCleansFailCleanly)
{
    ASSERT_EQ(load(), 1);
    const std::string path = write("eicar.com", eicar());
    ASSERT_EQ(scan(path).result, 1);
    m_engine.freeVdb();
    m_engine.freeVdb(); // twice is harmless
    const Scan got = scan(path);
    // Without databases the result is 0 as for a clean file, but the last result is kScResultNone,
    // so a caller can tell that nothing was scanned.
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.last, kScResultNone);
    EXPECT_EQ(m_engine.getPatternVersion(), 0);
    // Cleaning needs a verdict first, so without an engine the file stays where it is.
    EXPECT_EQ(clean(path).code, kScCleanNotDeleted);
    EXPECT_TRUE(fs::exists(path));
    // Freeing is not final: the same bound library can load again and finds the file as before.
    ASSERT_EQ(load(), 1);
    EXPECT_EQ(scan(path).result, 1);
}

TEST_F(ScFileTest, LoadVdbRefusesMissingBrokenAndUntrustedFolders)
{
    const std::string empty = m_folder.file("empty");
    fs::create_directories(empty);
    const std::string broken = m_folder.file("broken");
    fs::create_directories(broken);
    ASSERT_TRUE(writeFile(broken + "/bad.hdb", "this is no signature line\n"));
    // Holds good signatures, so its mode 0777 is the one reason left for refusing it.
    const std::string open = m_folder.file("open");
    fs::create_directories(open);
    fs::copy_file(vdb("brevanthorix.hdb"), open + "/brevanthorix.hdb");
    ::chmod(open.c_str(), 0777);
    for (const std::string& folder : {m_folder.file("missing"), empty, broken, open}) {
        // A good load comes before each bad one. That the version then drops to 0 shows that a
        // failed load leaves no older databases in use.
        ASSERT_EQ(load(), 1);
        EXPECT_EQ(load(folder), 0) << folder;
        EXPECT_EQ(m_engine.getPatternVersion(), 0) << folder;
        EXPECT_EQ(scan(write("eicar.com", eicar())).last, kScResultNone) << folder;
    }
    // A null folder is refused with 0 like the others.
    EXPECT_EQ(m_engine.loadVdb(nullptr, nullptr, &m_options), 0);
}

TEST_F(ScFileTest, SystemDatabaseOnlyWhenConfigured)
{
    const std::string extra = m_folder.file("system");
    fs::create_directories(extra);
    ::chmod(extra.c_str(), 0755);
    // MD5 of "brevanthorix system sample\n".
    const std::string sample = write("sample.com", "brevanthorix system sample\n");
    // A signature line holds the hash, the size and the name; the sample text is 27 bytes long
    // with its line break.
    ASSERT_TRUE(writeFile(extra + "/system.hdb",
                          "7c9475f8586b5a34db994ffd760e4a20:27:System.Test.Sample\n"));
    ::chmod((extra + "/system.hdb").c_str(), 0644);
    const std::string broken = m_folder.file("broken-system");
    fs::create_directories(broken);
    ::chmod(broken.c_str(), 0755);
    // An extra database that cannot be parsed must not cost the user the main one: LoadVdb still
    // returns 1 and the infected file is still found.
    ASSERT_TRUE(writeFile(broken + "/bad.ndb", "no signature\n"));
    const std::string infected = write("eicar.com", eicar());
    struct Case
    {
        const char* value;
        int sampleResult;
    };
    // Only the row that names a usable folder finds the sample. Not set, "FALSE" and a broken
    // folder all leave just the shipped signatures.
    for (const Case& c :
         std::vector<Case>{{nullptr, 0}, {"FALSE", 0}, {extra.c_str(), 1}, {broken.c_str(), 0}}) {
        // Each load reads the setting anew, so there is no need to free the engine between rows.
        setSetting("ENGINE", "SYSTEM_VDB", c.value);
        ASSERT_EQ(load(), 1) << (c.value ? c.value : "unset");
        EXPECT_EQ(scan(sample).result, c.sampleResult) << (c.value ? c.value : "unset");
        EXPECT_EQ(scan(infected).result, 1) << (c.value ? c.value : "unset");
    }
}

// As root, a setting or a database someone else could have written decides nothing.
TEST_F(ScFileTest, RootTakesNoSettingOrDatabaseOthersCanWrite)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the rule of root's own inputs needs root";
    // The extra level exists so that a case can loosen the folder above the database while the
    // database folder itself stays as it was.
    const std::string parent = m_folder.file("shared");
    const std::string extra = parent + "/system";
    fs::create_directories(extra);
    ASSERT_TRUE(writeFile(extra + "/system.hdb",
                          "7c9475f8586b5a34db994ffd760e4a20:27:System.Test.Sample\n"));
    ::chmod(parent.c_str(), 0755);
    ::chmod(extra.c_str(), 0755);
    ::chmod((extra + "/system.hdb").c_str(), 0644);
    const std::string sample = write("sample.com", "brevanthorix system sample\n");
    const std::string ini = m_folder.file("QzFree.ini");
    struct Case
    {
        const char* what;
        // Makes exactly one change to a setup that is otherwise root's alone, so a failing row
        // points to one rule.
        std::function<void()> plant;
        int sampleResult;
    };
    const Case cases[] = {
        {"root's alone", [] {}, 1},
        {"a group-writable folder above the database",
         [&] { ASSERT_EQ(::chmod(parent.c_str(), 0775), 0); }, 0},
        {"a database folder of another user",
         [&] { ASSERT_EQ(::chown(extra.c_str(), 54321, 54321), 0); }, 0},
        {"a settings file of another user",
         [&] { ASSERT_EQ(::chown(ini.c_str(), 54321, 54321), 0); }, 0},
        {"a group-writable settings file", [&] { ASSERT_EQ(::chmod(ini.c_str(), 0664), 0); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The settings file is written and given its mode before plant runs, so the planted owner
        // or mode is what the engine meets.
        setSetting("ENGINE", "SYSTEM_VDB", extra.c_str());
        ::chmod(ini.c_str(), 0644);
        c.plant();
        // A refused setting or folder is passed over without failing the load; what is lost is the
        // extra database, and so the sample.
        ASSERT_EQ(load(), 1);
        EXPECT_EQ(scan(sample).result, c.sampleResult);
        // Owners and modes are put back so that the next row starts from the first state again.
        ASSERT_EQ(::chown(ini.c_str(), 0, 0), 0);
        ASSERT_EQ(::chown(extra.c_str(), 0, 0), 0);
        ::chmod(parent.c_str(), 0755);
    }
}

// --- The verdict cache ---

std::string md5Of(const std::string& bytes)
{
    // An MD5 digest has 16 bytes and becomes 32 hex digits.
    unsigned char digest[16] = {};
    unsigned int length = sizeof digest;
    cl_hash_data("md5", bytes.data(), bytes.size(), digest, &length);
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        char pair[3] = {};
        // The 02 keeps leading zeros: a byte of value 10 becomes "0a", and without it the text
        // would be too short to match.
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// Tests the engine's memory of clean files, which is kept on disk below the user's home. The
// detail "known clean" marks an answer taken from it, and an empty detail a file that was read.
// Each step therefore loads a new engine and looks at the detail of the next scan.
class VerdictCacheTest : public ScFileTest
{
protected:
    // Both texts have the same length, checked at compile time in SetUp, so swapping one for the
    // other cannot be noticed by the size.
    static constexpr const char* kCleanBytes = "a clean file of forty-two bytes, or so...\n";
    static constexpr const char* kBadBytes = "a file that the test signature will match\n";

    void SetUp() override
    {
        ScFileTest::SetUp();
        static_assert(std::char_traits<char>::length(kCleanBytes) ==
                      std::char_traits<char>::length(kBadBytes));
        // Written before the first load() so that the engine picks it up along with the shipped
        // signatures.
        writeSignatures(kBadBytes, "Cache.Test.Sample");
        m_options.allFiles = 1;
        m_clean = write("clean.bin", kCleanBytes);
        settle();
    }

    void writeSignatures(const std::string& bytes, const std::string& name) const
    {
        const std::string path = vdb("cachetest.hdb");
        std::string lines;
        if (fs::exists(path))
            lines = readFile(path);
        // The new line goes after the old ones, so a second call changes the databases and keeps
        // the first signature working.
        lines += md5Of(bytes) + ":" + std::to_string(bytes.size()) + ":" + name + "\n";
        ASSERT_TRUE(writeFile(path, lines));
        ::chmod(path.c_str(), 0644);
    }

    // A file changed within the last moments is not remembered; the test's files are older.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(120)); }

    // A new engine (as the page loads one for every scan), so no memory of the last one helps.
    Scan scanAfterReload(const std::string& path)
    {
        // Frees what the engine holds in memory, so "known clean" can only come from the file on
        // disk.
        m_engine.freeVdb();
        EXPECT_EQ(load(), 1);
        return scan(path);
    }

    std::string cacheFolder() const { return m_folder.home() + "/.cache/brevanthorix"; }

    std::string m_clean;
};

TEST_F(VerdictCacheTest, ACleanFileIsNotReadAgainUntilItOrTheEngineChanges)
{
    // Puts back the access and modification times. The change time cannot be set this way; the
    // call itself moves it forward, which is the trace the engine has to notice.
    const auto restoreTimes = [](const std::string& path, const struct stat& before) {
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    struct Case
    {
        const char* name;
        std::function<void(const std::string&)> change;
        // Comes from reading the file again, so it is 1 in the row whose content turned bad.
        int result;        // of the scan after the change
        const char* again; // the detail of that scan: read again ("") or not ("known clean")
    };
    const std::vector<Case> cases = {
        {"unchanged", [&](const std::string&) {}, 0, "known clean"},
        {"same size, modification time restored (the change time moved)",
         [&](const std::string& path) {
             struct stat before = {};
             ASSERT_EQ(::stat(path.c_str(), &before), 0);
             // The size and the modification time stay the same here. An engine that compared just
             // those would go on calling an infected file clean.
             ASSERT_TRUE(writeFile(path, kBadBytes));
             restoreTimes(path, before);
         },
         1, ""},
        {"size changed, times restored",
         [&](const std::string& path) {
             struct stat before = {};
             ASSERT_EQ(::stat(path.c_str(), &before), 0);
             ASSERT_TRUE(writeFile(path, std::string(kCleanBytes) + "more"));
             restoreTimes(path, before);
         },
         0, ""},
        {"modification time set back (touch -d)",
         [&](const std::string& path) {
             const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         },
         0, ""},
        {"attributes changed (change time only)",
         [&](const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 0600), 0); }, 0, ""},
        {"replaced by a copy with the same times (another inode)",
         [&](const std::string& path) {
             struct stat before = {};
             ASSERT_EQ(::stat(path.c_str(), &before), 0);
             // The copy has the same bytes, size and times, but after the rename another inode
             // stands behind the path, so the remembered verdict no longer applies.
             ASSERT_TRUE(writeFile(path + ".new", kCleanBytes));
             restoreTimes(path + ".new", before);
             ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
         },
         0, ""},
        {"a signature added to the databases",
         [&](const std::string&) { writeSignatures("another sample\n", "Cache.Test.Other"); }, 0,
         ""},
        {"heuristics switched on", [&](const std::string&) { m_options.heuristics = 1; }, 0, ""},
        {"archive scanning switched on", [&](const std::string&) { m_options.archives = 1; }, 0,
         ""},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears options set by an earlier row, such as heuristics. The assignment keeps the
        // object's address, which the engine holds.
        m_options = EngineOptions{};
        m_options.allFiles = 1;
        const std::string path = write("case" + std::to_string(index++) + ".bin", kCleanBytes);
        // Needed before the first scan too: a file that fresh would not be remembered, and the
        // "known clean" check would fail.
        settle();
        const Scan first = scanAfterReload(path);
        ASSERT_EQ(first.result, 0);
        ASSERT_EQ(first.last, kScResultClean);
        EXPECT_EQ(first.detail, "");
        // Remembered: a new engine with the same databases and options does not read it.
        EXPECT_EQ(scanAfterReload(path).detail, "known clean");
        c.change(path);
        settle();
        const Scan after = scanAfterReload(path);
        EXPECT_EQ(after.result, c.result);
        // An infected file carries the signature's name in its detail; otherwise the row says
        // whether the file was read again.
        EXPECT_EQ(after.detail, c.result == 1 ? "Cache.Test.Sample" : c.again);
    }
}

TEST_F(VerdictCacheTest, OnlyFilesScannedWholeAndCleanAreRemembered)
{
    const std::string bad = write("bad.dat", kBadBytes);
    const std::string script = write("notes.txt", kCleanBytes);
    settle();
    m_options.allFiles = 0; // executable types only: the text file is left out
    ASSERT_EQ(load(), 1);
    // The result is 0 because the file was left out, not because it is clean. Remembering that as
    // a verdict would hide the infection once allFiles is on.
    EXPECT_EQ(scan(bad).result, 0);
    EXPECT_EQ(scan(script).last, kScResultNotScanned);
    m_options.allFiles = 1;
    EXPECT_EQ(scan(bad).result, 1);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const Scan again = scanAfterReload(bad);
        EXPECT_EQ(again.result, 1);
        EXPECT_EQ(again.last, kScResultInfected);
        // Round 0 has to read the file, as the earlier "not scanned" left nothing behind; round 1
        // finds what round 0 stored.
        EXPECT_EQ(scanAfterReload(script).detail, round == 0 ? "" : "known clean");
    }
}

TEST_F(VerdictCacheTest, TheCacheIsPrivateAndNeverFollowsALink)
{
    ASSERT_EQ(scanAfterReload(m_clean).result, 0);
    EXPECT_EQ(scanAfterReload(m_clean).detail, "known clean");
    struct stat folder = {};
    // lstat describes a link itself rather than its target, so a link in this place would fail the
    // next check.
    ASSERT_EQ(::lstat(cacheFolder().c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    struct stat file = {};
    ASSERT_EQ(::lstat((cacheFolder() + "/QzScFile-clean.db").c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(file.st_uid, ::geteuid());

    // A folder put in the cache's place as a link (to where someone else could write) is not
    // used: the scans go on, without a cache.
    m_engine.freeVdb();
    fs::remove_all(cacheFolder());
    const std::string elsewhere = m_folder.file("elsewhere");
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, cacheFolder());
    // Two rounds are needed: the first scan would read the file even with a working cache, and
    // just the second would answer "known clean".
    for (int round = 0; round < 2; ++round) {
        const Scan result = scanAfterReload(m_clean);
        EXPECT_EQ(result.last, kScResultClean);
        EXPECT_EQ(result.detail, "");
    }
    // Nothing may have been written through the link either.
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // As root only a folder root alone can write holds the cache; another user's is never used.
    if (::geteuid() == 0) {
        struct Case
        {
            const char* name;
            std::function<void()> plant;
        };
        const std::string cacheHome = m_folder.home() + "/.cache";
        const std::vector<Case> cases = {
            {"cache home writable by all", [&] { ASSERT_EQ(::chmod(cacheHome.c_str(), 0777), 0); }},
            {"cache folder of another user",
             [&] { ASSERT_EQ(::chown(cacheFolder().c_str(), 54321, 54321), 0); }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            m_engine.freeVdb();
            // On the first pass this removes the link itself and not the folder it points to.
            fs::remove_all(cacheFolder());
            fs::create_directories(cacheFolder());
            ::chmod(cacheFolder().c_str(), 0700);
            c.plant();
            for (int round = 0; round < 2; ++round)
                EXPECT_EQ(scanAfterReload(m_clean).detail, "");
            // The folder is not just ignored for reading; no cache file may be created in it.
            EXPECT_FALSE(fs::exists(cacheFolder() + "/QzScFile-clean.db"));
            ::chmod(cacheHome.c_str(), 0700);
            // Given back to root so that the next case, and the part below, start with one change
            // at most.
            EXPECT_EQ(::chown(cacheFolder().c_str(), 0, 0), 0);
        }
    }

    // A damaged cache file is replaced, and then works again.
    m_engine.freeVdb();
    // Removes either the link or the empty folder that the root cases leave behind. It throws for
    // a folder with content, so a stray cache file would show up here.
    fs::remove(cacheFolder());
    fs::create_directories(cacheFolder());
    ASSERT_TRUE(writeFile(cacheFolder() + "/QzScFile-clean.db", "not a database at all"));
    // The scan still gives its answer by reading the file, and stores it in the replaced cache for
    // the next line to find.
    EXPECT_EQ(scanAfterReload(m_clean).detail, "");
    EXPECT_EQ(scanAfterReload(m_clean).detail, "known clean");
}

TEST_F(VerdictCacheTest, ScansOnSeveralThreadsAtOnceAgreeWithOneAtATime)
{
    std::vector<std::string> files;
    // Every eighth file is infected, so 8 of the 64 are bad and 56 are clean.
    for (int i = 0; i < 64; ++i)
        files.push_back(
            write("f" + std::to_string(i) + ".bin", i % 8 == 0 ? kBadBytes : kCleanBytes));
    settle();
    // Pass 0 makes eight threads fill the cache at once; pass 1 makes them read from it at once.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        m_engine.freeVdb();
        ASSERT_EQ(load(), 1);
        // Sized before the threads start and never resized. Each thread writes its own elements,
        // so no lock is needed.
        std::vector<Scan> results(files.size());
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                // Thread 3 takes files 3, 11, 19 and so on up to 59. Thread 0 gets all the
                // infected ones, so a result that slipped from one thread to another would show as
                // a wrong verdict.
                for (std::size_t i = t; i < files.size(); i += 8)
                    results[i] = scan(files[i]);
            });
        // All results must be in before they are compared.
        for (std::thread& thread : threads)
            thread.join();
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(results[i].result, i % 8 == 0 ? 1 : 0) << files[i];
            EXPECT_EQ(results[i].last, i % 8 == 0 ? kScResultInfected : kScResultClean);
            // Infected files are not remembered, so their name must come from a real scan in both
            // passes, while the clean ones turn to "known clean" in the second.
            if (i % 8 == 0)
                EXPECT_EQ(results[i].name, "Cache.Test.Sample");
            else
                EXPECT_EQ(results[i].detail, pass == 0 ? "" : "known clean") << files[i];
        }
    }
}

} // namespace
