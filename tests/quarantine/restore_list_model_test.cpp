// The restore page's list without a window: modes, check marks, restore and delete over the
// checked rows, and a backup the user has no rights to restore.

#include "quarantine/restore_list_model.h"

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/backup_format.h"
#include "common/message_box.h"
#include "quarantine/qz_plus_rest.h"
#include "tests/quarantine/message_capture.h"
#include "tests/support/as_user.h"
#include "tests/support/temp_folder.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// Registry text written into the Gabage files. No test here gets as far as importing it, since the
// question is declined, the editor is absent or the file is deleted; one test compares it byte for
// byte to show the file was left alone.
const char* const kRegedit =
    "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\QzModel]\r\n\"V\"=\"d\"\r\n";

// Gives every test its own temporary program folder. Files put under folderOf(mode) reach a model
// built with lister() when setMode or refresh lists them, so a test prepares the disk first and
// selects the mode afterwards.
class RestoreListModelTest : public ::testing::Test
{
protected:
    void SetUp() override { fs::create_directories(m_sources); }

    // Lists the program folder's own category folders only (the service's are the same here).
    RestoreListModel::Lister lister()
    {
        // The lambda keeps this, so a model must not outlive the fixture. The models here are
        // locals of a test body and are gone before it.
        return [this](int mode) {
            const std::string folder = folderOf(mode);
            std::vector<BackupRow> rows = ListBackupRows(folder, mode);
            for (BackupRow& row : rows)
                row.folder = folder;
            return rows;
        };
    }
    std::string folderOf(int mode) const
    {
        // The mode is used as an index with no range check, so only 0 to 2 may arrive here, and
        // the order of the names has to follow the kMode values. The setMode(7) call further down
        // therefore relies on the model not passing that number to the lister.
        static const char* const names[] = {"Adware", "Virus", "Gabage"};
        return m_program.file(std::string("_RESTORE/") + names[mode]);
    }
    // Writes a source file, backs it up and removes it, so that a file found at the source path
    // later can only come from a restore. The checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    std::string backUp(const std::string& name, int mode, int number)
    {
        const std::string source = m_sources + "/" + name;
        EXPECT_TRUE(test::writeFile(source, "content of " + name));
        CQzPlusRest writer;
        EXPECT_EQ(writer.BackupFile(source, folderOf(mode), "Trojan." + name, number), 1);
        fs::remove(source);
        return backup::backupPath(folderOf(mode), number);
    }
    std::vector<std::u16string> shownFiles(const RestoreListModel& model) const
    {
        std::vector<std::u16string> names;
        for (const BackupRow& row : model.rows())
            names.push_back(row.fileName);
        return names;
    }

    test::TempProgramFolder m_program;
    // Built from m_program.root(), so it must stay declared after m_program: members are
    // initialized in the order of their declaration.
    std::string m_sources = m_program.root() + "/src";
};

TEST_F(RestoreListModelTest, RestoresTheCheckedFileBackupsAndDropsTheirRows)
{
    for (int mode : {kModeAdware, kModeVirus}) {
        SCOPED_TRACE(mode);
        const std::string a = backUp("a.txt", mode, 0);
        const std::string b = backUp("b.txt", mode, 1);
        const std::string c = backUp("c.txt", mode, 2);
        RestoreListModel model(lister());
        model.setMode(mode);
        ASSERT_EQ(model.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_FALSE(model.isChecked(i));
        // The checked rows lie on both sides of an unchecked one. Once row 0 is dropped, c.txt
        // moves from index 2 to 1, so a command that went on with the old indexes would miss it or
        // act on the wrong row.
        model.setChecked(0, true);
        model.setChecked(2, true);
        test::MessageCapture messages;
        const RestoreCommandReport report = model.restoreChecked();
        EXPECT_EQ(report.restored, 2);
        EXPECT_EQ(report.kept, 0);
        EXPECT_FALSE(report.stopped);
        EXPECT_TRUE(messages.boxes().empty());
        EXPECT_EQ(shownFiles(model), std::vector<std::u16string>{u"b.txt"});
        // b.txt has moved from row 1 to row 0, which was checked while a.txt stood there. The mark
        // has to go with the row and not stay with the index.
        EXPECT_FALSE(model.isChecked(0));
        EXPECT_EQ(test::readFile(m_sources + "/a.txt"), "content of a.txt");
        EXPECT_EQ(test::readFile(m_sources + "/c.txt"), "content of c.txt");
        EXPECT_FALSE(fs::exists(m_sources + "/b.txt"));
        EXPECT_FALSE(fs::exists(a));
        EXPECT_TRUE(fs::exists(b));
        EXPECT_FALSE(fs::exists(c));
        // Clears what this pass left behind, the unrestored backup and the two restored files, so
        // the second mode starts from the same state.
        fs::remove(b);
        fs::remove(m_sources + "/a.txt");
        fs::remove(m_sources + "/c.txt");
    }
}

TEST_F(RestoreListModelTest, AnEmptyFolderGivesAnEmptyListAndCommandsDoNothing)
{
    RestoreListModel model(lister());
    for (int mode : {kModeAdware, kModeVirus, kModeGabage}) {
        model.setMode(mode);
        EXPECT_EQ(model.mode(), mode);
        EXPECT_EQ(model.size(), 0u);
        test::MessageCapture messages;
        const RestoreCommandReport report = model.restoreChecked();
        // Both are counts, so a sum of 0 means that neither a restored nor a kept row was
        // reported.
        EXPECT_EQ(report.restored + report.kept, 0);
        EXPECT_EQ(model.deleteChecked(), 0);
        EXPECT_TRUE(messages.boxes().empty());
    }
    model.setMode(7); // ignored
    // The loop ended on kModeGabage, so that is the mode an ignored number must leave in place.
    EXPECT_EQ(model.mode(), kModeGabage);
    model.setChecked(5, true); // out of range: ignored
    EXPECT_FALSE(model.isChecked(5));
}

TEST_F(RestoreListModelTest, NoToTheGabageQuestionLeavesEveryCheckedRowAndFile)
{
    const char* const names[] = {"PS20130210 22142318.reg", "PS20130211 22142318.reg",
                                 "PS20130212 22142318.reg"};
    for (const char* name : names)
        ASSERT_TRUE(test::writeFile(folderOf(kModeGabage) + "/" + name, kRegedit));
    RestoreListModel model(lister());
    model.setMode(kModeGabage);
    ASSERT_EQ(model.size(), 3u);
    // With all three checked, a command that went on after the first No would show three boxes
    // instead of one.
    for (std::size_t i = 0; i < 3; ++i)
        model.setChecked(i, true);

    test::MessageCapture no(msgbox::IDNO);
    const RestoreCommandReport report = model.restoreChecked();
    // A No sets both flags: stopped says the command ended early, declined says the user's answer
    // was the reason. The test without the editor gets stopped alone.
    EXPECT_TRUE(report.declined);
    EXPECT_TRUE(report.stopped);
    ASSERT_EQ(no.boxes().size(), 1u); // asked once, for the lowest checked row, then ended
    EXPECT_NE(no.boxes()[0].text.find("정말로 복원하시겠습니까?"), std::string::npos);
    EXPECT_EQ(no.boxes()[0].caption, "BrevanthorixFree");
    EXPECT_EQ(no.boxes()[0].flags, msgbox::MB_YESNO | msgbox::MB_ICONWARNING);
    EXPECT_EQ(model.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(model.isChecked(i));
    for (const char* name : names)
        EXPECT_EQ(test::readFile(folderOf(kModeGabage) + "/" + name), kRegedit);
}

TEST_F(RestoreListModelTest, AGabageImportWithoutTheEditorEndsTheCommandAndKeepsTheFiles)
{
    // The temporary program folder has no QzRegEdit: the editor cannot be started.
    ASSERT_FALSE(fs::exists(m_program.file("QzRegEdit")));
    ASSERT_TRUE(test::writeFile(folderOf(kModeGabage) + "/PS20130210 22142318.reg", kRegedit));
    ASSERT_TRUE(test::writeFile(folderOf(kModeGabage) + "/PS20130211 22142318.reg", kRegedit));
    RestoreListModel model(lister());
    model.setMode(kModeGabage);
    model.setChecked(0, true);
    model.setChecked(1, true);
    // Yes takes the command past the question to the import, which fails on the first row. The
    // count of one box below shows that the second checked row was not asked about.
    test::MessageCapture yes(msgbox::IDYES);
    const RestoreCommandReport report = model.restoreChecked();
    EXPECT_TRUE(report.stopped);
    EXPECT_FALSE(report.declined);
    EXPECT_EQ(yes.boxes().size(), 1u);
    EXPECT_EQ(model.size(), 2u);
    EXPECT_TRUE(fs::exists(folderOf(kModeGabage) + "/PS20130210 22142318.reg"));
    EXPECT_TRUE(fs::exists(folderOf(kModeGabage) + "/PS20130211 22142318.reg"));
}

TEST_F(RestoreListModelTest, DeleteActsOnTheSelectedTabsFolderAndKeepsTheRestInOrder)
{
    // A backup in another category, which a delete on the Gabage tab must leave alone; the last
    // line of the test looks for it.
    backUp("keep.txt", kModeAdware, 0);
    ASSERT_TRUE(test::writeFile(folderOf(kModeGabage) + "/PS20130210 22142318.reg", kRegedit));
    ASSERT_TRUE(test::writeFile(folderOf(kModeGabage) + "/PS20130211 22142318.reg", kRegedit));
    ASSERT_TRUE(test::writeFile(folderOf(kModeGabage) + "/PS20130212 22142318.reg", kRegedit));
    RestoreListModel model(lister());
    model.setMode(kModeGabage);
    ASSERT_EQ(model.size(), 3u);
    // Copied before the delete, because the rows change: the middle file stands at index 1 now and
    // at index 0 afterwards.
    const std::u16string kept = model.rows()[1].backupFile;
    model.setChecked(0, true);
    model.setChecked(2, true);
    test::MessageCapture messages;
    EXPECT_EQ(model.deleteChecked(), 2);
    EXPECT_TRUE(messages.boxes().empty()); // no question
    ASSERT_EQ(model.size(), 1u);
    EXPECT_EQ(model.rows()[0].backupFile, kept);
    // Lists the folder again, so the checks that follow test the files on disk and not only the
    // rows held in memory.
    model.refresh();
    ASSERT_EQ(model.size(), 1u);
    EXPECT_EQ(model.rows()[0].backupFile, kept);
    EXPECT_TRUE(fs::exists(backup::backupPath(folderOf(kModeAdware), 0)));
}

TEST_F(RestoreListModelTest, ABackupTheUserHasNoRightsForIsSaidPlainlyAndKept)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's view of a backup needs root to switch to";
    // Like the service's: root's backups in root's folder, one every user may read, one not;
    // both of files in a folder only root may write.
    const std::string service = m_program.root() + "/service";
    fs::create_directories(service);
    const std::string readable = backUp("readable.txt", kModeVirus, 0);
    const std::string secret = backUp("secret.txt", kModeVirus, 1);
    // The copies keep the source paths recorded by backUp, so restoring one still aims at
    // m_sources although the backup now lies in the service folder.
    const std::string readableCopy = service + "/QZ000000.QBF";
    const std::string secretCopy = service + "/QZ000001.QBF";
    fs::copy_file(readable, readableCopy);
    fs::copy_file(secret, secretCopy);
    ASSERT_EQ(::chmod(readableCopy.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(secretCopy.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(service.c_str(), 0755), 0);
    // 0711 lets the other user pass through the root folder without listing it. 0755 on m_sources
    // lets that user enter but not create a file, and this is the missing right the restore has to
    // report.
    ASSERT_EQ(::chmod(m_program.root().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(m_sources.c_str(), 0755), 0);

    // Each check returns its own number and 0 means that all passed, so a failing result names the
    // step: 3, for example, is the message box.
    const int result = test::runAsUser(test::kThrowAwayUid, test::kThrowAwayGid, {}, [&] {
        test::MessageCapture messages;
        RestoreListModel model([&](int mode) {
            std::vector<BackupRow> rows = ListBackupRows(service, mode);
            for (BackupRow& row : rows)
                row.folder = service;
            return rows;
        });
        model.setMode(kModeVirus);
        // The one the user may not read is not listed.
        if (model.size() != 1)
            return 1;
        model.setChecked(0, true);
        const RestoreCommandReport report = model.restoreChecked();
        // The one checked row is counted twice, in kept and in refusedRights, which gives the
        // reason it was kept.
        if (report.refusedRights != 1 || report.kept != 1 || report.restored != 0)
            return 2;
        if (messages.boxes().size() != 1 ||
            messages.boxes()[0].text.find(m_sources + "/readable.txt 파일을 복원할 권한이 없어") ==
                std::string::npos ||
            messages.boxes()[0].caption != "BrevanthorixFree")
            return 3;
        std::string target;
        // Here the backup itself cannot be read, so the path handed back is the backup's own; for
        // the readable one, the message names the file to be restored.
        if (!LacksRestoreRights(secretCopy, &target) || target != secretCopy)
            return 4;
        return 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(fs::exists(readableCopy));
    EXPECT_TRUE(fs::exists(secretCopy));
    EXPECT_FALSE(fs::exists(m_sources + "/readable.txt"));
    // Root may write there: no lack of rights.
    EXPECT_FALSE(LacksRestoreRights(readableCopy));
}

} // namespace
} // namespace qz
