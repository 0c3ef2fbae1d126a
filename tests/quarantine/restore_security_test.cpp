// The backups and the restore as other users would attack them: links planted in backup
// folders and target paths, backups planted for root to restore, writers and restores killed
// midway, and the two backup folders of a system installation.
#include "quarantine/restore.h"

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "common/backup_format.h"
#include "common/user_data.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "quarantine/backup_list.h"
#include "quarantine/qz_plus_rest.h"
#include "quarantine/texts.h"
#include "tests/quarantine/message_capture.h"
#include "tests/support/as_user.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// Lists the entries of one folder whose names begin with prefix; rfind from position 0 matches
// only at the start. An empty prefix matches every name. A folder that is missing or cannot be
// opened gives an empty list and no exception, so an empty result does not prove that the folder
// exists.
std::vector<std::string> namesWithPrefix(const std::string& folder, const std::string& prefix)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            names.push_back(entry.path().filename().string());
    return names;
}

// Sets up a temporary program folder, a source folder beside the backups and a message capture for
// each test. The restore step hook and the ownership override live outside the fixture, so a test
// that sets one has to see that it is reset.
class RestoreSecurity : public ::testing::Test
{
protected:
    void SetUp() override { fs::create_directories(m_sources); }
    // Runs even when a test ends early on a failed ASSERT, so an ownership override cannot reach
    // the next test.
    void TearDown() override { userdata::overrideOwnership(std::nullopt); }

    // Backs up a new file sources/name into folder as number; the source is then removed.
    std::string backUp(const std::string& name, const std::string& content,
                       const std::string& folder, int number)
    {
        const std::string source = m_sources + "/" + name;
        EXPECT_TRUE(test::writeFile(source, content));
        CQzPlusRest writer;
        EXPECT_EQ(writer.BackupFile(source, folder, "Trojan.Test", number), 1);
        // With the source gone, a file seen at this path later must have been put there by a
        // restore.
        fs::remove(source);
        return backup::backupPath(folder, number);
    }

    test::TempProgramFolder m_program;
    std::string m_sources = m_program.root() + "/src";
    std::string m_virus = m_program.file("_RESTORE/Virus");
    // Captures boxes for the whole test, so a test that loops over cases must clear it before
    // counting the boxes of one case.
    test::MessageCapture m_messages;
};

// A restore killed just before its file is renamed into place.
QZ_TEST_CHILD(killedRestore)
{
    // The child is a process of its own and knows nothing of the fixture's temporary folder, so
    // the folder comes as the first argument and the backup as the second.
    paths::overrideProgramFolder(arguments.at(0));
    // SIGKILL cannot be caught: no destructor or cleanup code runs, and whatever the restore has
    // on disk at this step stays there.
    setRestoreStepHookForTests([] { std::raise(SIGKILL); });
    (void)RestoreFileBackup(arguments.at(1));
    // Reached only when the hook did not fire. The parent waits for 128 + SIGKILL, which is 137,
    // so an exit code of 1 fails the test.
    return 1;
}

TEST_F(RestoreSecurity, ARestoreKilledMidwayLeavesNoTemporaryFileAfterTheNextListing)
{
    const std::string backup = backUp("killed.txt", std::string(30000, 'k'), m_virus, 0);
    test::Child child = test::spawnChild("killedRestore", {m_program.programFolder(), backup});
    ASSERT_EQ(child.waitExit(), 128 + SIGKILL);
    // Exactly one temporary file must be there now. Without this check the later test for an empty
    // list would also pass if nothing had ever been written.
    ASSERT_EQ(namesWithPrefix(m_sources, ".qzrestore-").size(), 1u) << "killed too early";
    EXPECT_FALSE(fs::exists(m_sources + "/killed.txt"));

    // Called for its side effect as much as for its rows: listing the backups is what clears the
    // leftovers of the killed restore.
    const std::vector<BackupRow> rows = ListAllBackupRows(kModeVirus);
    EXPECT_TRUE(namesWithPrefix(m_sources, ".qzrestore-").empty());
    EXPECT_TRUE(namesWithPrefix(m_program.file("_RESTORE/.restoring"), "").empty());
    ASSERT_EQ(rows.size(), 1u);
    // The backup outlived the kill, and a second restore of it must give the full 30000 bytes.
    EXPECT_EQ(RestoreFileBackup(backup), RestoreResult::Restored);
    EXPECT_EQ(test::readFile(m_sources + "/killed.txt"), std::string(30000, 'k'));
}

TEST_F(RestoreSecurity, TheCleanupSparesARestoreThatIsRunning)
{
    const std::string backup = backUp("running.txt", "running", m_virus, 0);
    int cleaned = -1;
    // Runs the cleanup from inside the restore, while its temporary file waits to be renamed.
    // Since cleaned starts at -1, a 0 afterwards means that the cleanup ran and removed nothing,
    // not that the hook was skipped.
    setRestoreStepHookForTests([&] { cleaned = CleanRestoreLeftovers(); });
    EXPECT_EQ(RestoreFileBackup(backup), RestoreResult::Restored);
    // The hook outlasts this test and holds a reference to the local variable cleaned, so it has
    // to be taken out before the test returns.
    setRestoreStepHookForTests({});
    EXPECT_EQ(cleaned, 0);
    EXPECT_EQ(test::readFile(m_sources + "/running.txt"), "running");
}

// A backup writer killed after its second chunk: the form (claimed number or given number).
QZ_TEST_CHILD(killedBackup)
{
    paths::overrideProgramFolder(arguments.at(0));
    CQzPlusRest writer;
    int chunks = 0;
    // Kills the writer at its second chunk. The parent's source is three full chunks and 5 bytes
    // long, so data is still unwritten at that point.
    writer.SetChunkCallback([&] {
        if (++chunks == 2)
            std::raise(SIGKILL);
    });
    // The arguments are the program folder, the source, the backup folder and the form. "claim"
    // takes the next free number first; the other form writes straight to number 3, hence
    // QZ000003.QBF in the parent's table.
    if (arguments.at(3) == "claim") {
        std::optional<backup::BackupClaim> claim = backup::NextBackupNumber(arguments.at(2));
        // Its own exit code, so a claim that failed is not mistaken for a writer that was never
        // killed.
        if (!claim)
            return 2;
        (void)writer.BackupFile(arguments.at(1), *claim, "T");
    } else {
        (void)writer.BackupFile(arguments.at(1), arguments.at(2), "T", 3);
    }
    return 1;
}

TEST_F(RestoreSecurity, ABackupWriterKilledMidwayLeavesNoBackupThatLooksWhole)
{
    const std::string source = m_sources + "/big.exe";
    ASSERT_TRUE(test::writeFile(source, std::string(3 * backup::kChunkSize + 5, 'b')));
    struct Case
    {
        const char* form;
        std::string name;
    } const cases[] = {{"claim", "QZ000000.QBF"}, {"number", "QZ000003.QBF"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        test::Child child =
            test::spawnChild("killedBackup", {m_program.programFolder(), source, m_virus, c.form});
        ASSERT_EQ(child.waitExit(), 128 + SIGKILL);
        // At most the empty claimed name, which is no backup: nothing to list or restore.
        const std::string named = m_virus + "/" + c.name;
        EXPECT_TRUE(!fs::exists(named) || fs::file_size(named) == 0);
        EXPECT_TRUE(ListBackupRows(m_virus, kModeVirus).empty());
        // The unfinished data lies under the partial prefix and not under a backup name, which is
        // why the listing above shows nothing.
        EXPECT_EQ(namesWithPrefix(m_virus, backup::kPartialPrefix).size(), 1u);
        EXPECT_GE(CleanRestoreLeftovers(), 1);
        EXPECT_TRUE(namesWithPrefix(m_virus, backup::kPartialPrefix).empty());
        // Takes away the empty claimed name, if there is one, before the next form runs. Removing
        // a file that does not exist is no error here.
        fs::remove(named);
    }
    EXPECT_TRUE(fs::exists(source));
}

TEST_F(RestoreSecurity, ALinkInABackupFolderIsNeitherListedNorRestoredNorFollowed)
{
    // The linked backup is a valid one outside the backup folders, so only the link can be the
    // reason it is not listed or restored.
    const std::string elsewhere = m_program.root() + "/elsewhere";
    fs::create_directories(elsewhere);
    const std::string real = backUp("linked.txt", "linked", elsewhere, 0);
    const std::string link = m_virus + "/QZ000009.QBF";
    fs::create_symlink(real, link);

    EXPECT_TRUE(ListBackupRows(m_virus, kModeVirus).empty());
    EXPECT_EQ(RestoreFileBackup(link), RestoreResult::Unreadable);
    EXPECT_FALSE(fs::exists(m_sources + "/linked.txt"));
    EXPECT_TRUE(fs::exists(real));

    // A link planted at the name a backup is written to is replaced, never written through.
    const std::string outside = m_program.root() + "/outside.txt";
    ASSERT_TRUE(test::writeFile(outside, "outside"));
    // Backup number 0 is written to QZ000000.QBF, so the next backUp meets this link. Writing
    // through it would overwrite outside.txt.
    fs::create_symlink(outside, m_virus + "/QZ000000.QBF");
    backUp("written.txt", "written", m_virus, 0);
    EXPECT_EQ(test::readFile(outside), "outside");
    EXPECT_FALSE(fs::is_symlink(m_virus + "/QZ000000.QBF"));
    // Only the new backup counts; the link QZ000009.QBF still lies in the folder and stays
    // unlisted.
    EXPECT_EQ(ListBackupRows(m_virus, kModeVirus).size(), 1u);
}

TEST_F(RestoreSecurity, RootRestoresOnlyBackupsRootWrote)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "restoring as root needs root";
    const std::string refusal = " 파일은 관리자(root)가 만든 백업이 아니므로 복원하지 않습니다.";
    struct Case
    {
        // The first case is the accepted one, and each later case changes a single thing: the
        // file's owner, the folder's mode or the folder's owner. The 0770 folder is refused even
        // though its group is 0, so write permission for the group is enough for a refusal.
        const char* what;
        uid_t fileOwner;
        uid_t folderOwner;
        mode_t folderMode;
        bool restored;
    } const cases[] = {
        {"root's backup in root's folder", 0, 0, 0750, true},
        {"a planted backup of another user", test::kThrowAwayUid, 0, 0750, false},
        {"a folder others may write", 0, 0, 0777, false},
        {"a folder the group may write", 0, 0, 0770, false},
        {"a folder of another user", 0, test::kThrowAwayUid, 0700, false},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_messages.clear();
        const std::string folder = m_program.root() + "/backups" + std::to_string(number);
        fs::create_directories(folder);
        const std::string name = "r" + std::to_string(number) + ".txt";
        // The number goes up only here, after the folder and file names were built from it: the
        // first case uses backups0, r0.txt and number 0 together.
        const std::string backup = backUp(name, "content", folder, number++);
        // Owner and mode are changed after the backup was written, so all cases begin with the
        // same kind of backup and differ only in what is set here.
        ASSERT_EQ(::chown(backup.c_str(), c.fileOwner, 0), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, 0), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);

        const RestoreResult result = RestoreFileBackup(backup);
        EXPECT_EQ(fs::exists(m_sources + "/" + name), c.restored);
        // A restored backup is deleted and a refused one stays, so exactly one of the backup and
        // the target file exists after each case.
        EXPECT_EQ(fs::exists(backup), !c.restored);
        if (c.restored) {
            EXPECT_EQ(result, RestoreResult::Restored);
            EXPECT_TRUE(m_messages.boxes().empty());
        } else {
            EXPECT_EQ(result, RestoreResult::Kept);
            ASSERT_EQ(m_messages.boxes().size(), 1u);
            EXPECT_NE(m_messages.boxes()[0].text.find(backup + refusal), std::string::npos)
                << m_messages.boxes()[0].text;
        }
    }
}

TEST_F(RestoreSecurity, RootWritesNoPlantedRegistryBackupIntoTheRegistry)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "restoring as root needs root";
    const std::string adware = m_program.file("_RESTORE/Adware");
    const std::string gabage = m_program.file("_RESTORE/Gabage");
    // A registry backup put together by hand: the magic and a header line, an empty line, then the
    // key and its value. If it were imported, the key Software\QzPlanted would appear, and the
    // test looks for that.
    const std::string text = std::string(backup::kRegistryBackupMagic) +
                             "|Software\\QzPlanted|2024:01:02:03:04:05|T|0\r\n\r\n"
                             "[HKEY_CURRENT_USER\\Software\\QzPlanted]\r\n\"Evil\"=\"x\"\r\n";
    const std::string registryBackup = adware + "/QZ000000.QBF";
    ASSERT_TRUE(test::writeFile(registryBackup, text));
    const std::string regedit4 = gabage + "/PS20240102 03040518.reg";
    ASSERT_TRUE(test::writeFile(regedit4, "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\QzPlanted]"
                                          "\r\n\"Evil\"=\"x\"\r\n"));
    // Put there by another user: the files are the user's.
    for (const std::string& planted : {registryBackup, regedit4})
        ASSERT_EQ(::chown(planted.c_str(), test::kThrowAwayUid, test::kThrowAwayGid), 0);

    CQzPlusRest rest;
    RegistryRestoreReport report;
    // The return value is 0 here and also for the successful restore below, so it cannot tell the
    // two apart; report.restored and report.error can.
    EXPECT_EQ(rest.RestoreRegistry(registryBackup, &report), 0);
    EXPECT_FALSE(report.restored);
    EXPECT_NE(report.error.find("refused"), std::string::npos) << report.error;
    EXPECT_EQ(ImportGabageFile(gabage, "PS20240102 03040518.reg"), GabageImportResult::Refused);
    HKEY key = nullptr;
    EXPECT_NE(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\QzPlanted", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(test::readFile(registryBackup), text);
    EXPECT_TRUE(fs::exists(regedit4));

    // The same backup root wrote is restored.
    ASSERT_EQ(::chown(registryBackup.c_str(), 0, 0), 0);
    // The bytes are the ones refused above and only the owner has changed, which shows that the
    // refusal depended on the owner and not on the content.
    EXPECT_EQ(rest.RestoreRegistry(registryBackup, &report), 0);
    EXPECT_TRUE(report.restored) << report.error;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\QzPlanted", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST_F(RestoreSecurity, RootFollowsNoLinkInTheTargetsPath)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "restoring as root needs root";
    // The file lay in a folder a user may change; the user turned it into a link meanwhile.
    const std::string dir = m_sources + "/dir";
    fs::create_directories(dir);
    ASSERT_TRUE(test::writeFile(dir + "/file.txt", "root's file"));
    CQzPlusRest writer;
    // The backup records the path through dir while dir is still a real folder; the link takes its
    // place only afterwards.
    ASSERT_EQ(writer.BackupFile(dir + "/file.txt", m_virus, "T", 0), 1);
    fs::remove_all(dir);
    // A folder named etc inside the temporary root, not the system's own, so a restore that did
    // follow the link would write only there.
    const std::string target = m_program.root() + "/etc";
    fs::create_directories(target);
    // The recorded path src/dir/file.txt now leads to etc/file.txt. The restore has to notice the
    // link in the middle of the path, not just at its last part.
    fs::create_symlink(target, dir);

    const std::string backup = backup::backupPath(m_virus, 0);
    EXPECT_EQ(RestoreFileBackup(backup), RestoreResult::Kept);
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_TRUE(fs::exists(backup));
    ASSERT_EQ(m_messages.boxes().size(), 1u);
    EXPECT_NE(m_messages.boxes()[0].text.find("안전하게 접근할 수 없어"), std::string::npos);
}

TEST_F(RestoreSecurity, AUserListsOwnAndReadableServiceBackupsAndRestoresWithOwnRights)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a user beside the service needs root to switch to";
    // The service's folder root:group 0750: one backup every member may read, one root's alone.
    const gid_t group = test::kThrowAwayGid;
    ASSERT_EQ(::chmod(m_program.root().c_str(), 0711), 0);
    // The user may enter and read the program folder but not create files in it. The last restore
    // in the callback aims at planted.txt there and must fail for that reason.
    ASSERT_EQ(::chmod(m_program.programFolder().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(m_program.file("_RESTORE").c_str(), 0755), 0);
    const std::string shared = backUp("shared.txt", "shared", m_virus, 0);
    const std::string secret = backUp("secret.txt", "secret", m_virus, 1);
    ASSERT_EQ(::chown(m_virus.c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(m_virus.c_str(), 0750), 0);
    ASSERT_EQ(::chown(shared.c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0640), 0);
    // The group may read shared.txt's backup at 0640, but 0600 leaves this one to root. It
    // therefore must be missing from the user's list.
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    // The user's home and a file of the user's own to back up.
    const std::string home = m_program.home();
    // lchown changes a link itself and not what it points to. The iterator does not yield home, so
    // home gets its own chown after the loop.
    for (const auto& entry : fs::recursive_directory_iterator(home))
        ASSERT_EQ(::lchown(entry.path().c_str(), test::kThrowAwayUid, group), 0);
    ASSERT_EQ(::chown(home.c_str(), test::kThrowAwayUid, group), 0);

    // The group is passed as a supplementary group too. As in the model test, each failed check
    // returns its own number and 0 means success.
    const int result = test::runAsUser(test::kThrowAwayUid, group, {group}, [&] {
        test::MessageCapture messages;
        // The user must not count as the owner of the program folder, and prepare() has to succeed
        // before a number is claimed below restoreRoot().
        if (userdata::ownsProgramFolder() || !userdata::prepare())
            return 1;
        const std::string own = userdata::restoreRoot() + "/Virus";
        const std::string mine = home + "/mine.txt";
        if (!test::writeFile(mine, "mine"))
            return 2;
        std::optional<backup::BackupClaim> claim = backup::NextBackupNumber(own);
        CQzPlusRest writer;
        if (!claim || writer.BackupFile(mine, *claim, "T") != 1)
            return 3;
        const std::vector<BackupRow> rows = ListAllBackupRows(kModeVirus);
        // Two rows, the user's own first and the service's second. QZ000000.QBF is the shared
        // backup, number 0; the secret one, number 1, would have made it three.
        if (rows.size() != 2 || rows[0].folder != own || rows[0].service ||
            rows[1].folder != m_virus || !rows[1].service || rows[1].name != "QZ000000.QBF")
            return 4;
        // The service's backup comes back as the user's file; its backup is root's to delete.
        const std::string copy = home + "/shared-copy.txt";
        // The service folder is 0750, so a group member can read the backup but not remove it. The
        // restore succeeds and reports that the backup was kept.
        if (RestoreFileBackup(shared, copy, true) != RestoreResult::RestoredBackupKept ||
            test::readFile(copy) != "shared")
            return 5;
        struct stat st
        {};
        // The copy must belong to the user, which shows that it was created with the user's rights
        // and not root's.
        if (::stat(copy.c_str(), &st) != 0 || st.st_uid != test::kThrowAwayUid)
            return 6;
        // Where the user may not write, nothing is restored.
        if (RestoreFileBackup(shared, m_program.file("planted.txt"), true) != RestoreResult::Kept)
            return 7;
        return 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(fs::exists(shared));
    EXPECT_FALSE(fs::exists(m_program.file("planted.txt")));
}

} // namespace
} // namespace qz
