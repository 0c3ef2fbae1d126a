/*
 * Checks where settings, logs, schedule and backups live for a user who owns the program folder
 * and for one who does not, and that prepare() makes the per-user folders private. Several tests
 * force the ownership answer with overrideOwnership, which holds until it is cleared; the others
 * rely on the real owner of the folder. Cases that need files of another owner run only as root
 * and are skipped otherwise. The last test acts as two different users in turn on one home folder.
 */
#include "common/user_data.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "tests/support/as_user.h"
#include "tests/support/temp_folder.h"

namespace qz::userdata {
namespace {

namespace fs = std::filesystem;

// Gives the permission bits, or 07777 when stat fails. That value fails the checks for private
// modes, so a missing file can never pass as a private one.
mode_t modeOf(const std::string& path)
{
    struct stat st
    {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

class UserData : public ::testing::Test
{
protected:
    // Returns to the real ownership decision, because a forced answer would otherwise carry over
    // into the next test.
    void TearDown() override { overrideOwnership(std::nullopt); }

    std::string config() const { return m_program.home() + "/.config/brevanthorix"; }
    std::string data() const { return m_program.home() + "/.local/share/brevanthorix"; }

    test::TempProgramFolder m_program;
};

TEST_F(UserData, PathsFollowWhoOwnsTheProgramFolder)
{
    const std::string program = m_program.programFolder();
    // For the owner, the restore folder and the service's restore folder are the same, and one
    // root is listed. For anyone else there are two roots, and the user's own must come first.
    struct Case
    {
        bool owns;
        std::string settings;
        std::string logs;
        std::string schedule;
        std::string restore;
        std::size_t roots;
    } const cases[] = {
        {true, program + "/QzFree.ini", program + "/_LOG", program + "/Schedule.sdl",
         program + "/_RESTORE", 1},
        {false, config() + "/QzFree.ini", data() + "/_LOG", data() + "/Schedule.sdl",
         data() + "/_RESTORE", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.owns);
        overrideOwnership(c.owns);
        EXPECT_EQ(systemInstallation(), !c.owns);
        EXPECT_EQ(settingsFile(), c.settings);
        EXPECT_EQ(shippedSettingsFile(), program + "/QzFree.ini");
        EXPECT_EQ(logFolder(), c.logs);
        EXPECT_EQ(scheduleFile(), c.schedule);
        EXPECT_EQ(restoreRoot(), c.restore);
        EXPECT_EQ(serviceRestoreRoot(), program + "/_RESTORE");
        ASSERT_EQ(restoreRoots().size(), c.roots);
        EXPECT_EQ(restoreRoots().front(), c.restore);
    }
}

TEST_F(UserData, TheOwnerOfTheProgramFolderDecides)
{
    EXPECT_TRUE(ownsProgramFolder()); // the test's own folder
    if (::geteuid() != 0)
        GTEST_SKIP() << "a program folder of another owner needs root to make";
    ASSERT_EQ(::chown(m_program.programFolder().c_str(), test::kThrowAwayUid, test::kThrowAwayGid),
              0);
    // No override is set in this test, so the answer comes from the folder's new owner alone.
    EXPECT_FALSE(ownsProgramFolder());
    EXPECT_TRUE(systemInstallation());
    // Root takes the folder back, so cleaning up starts from the owner it had at first.
    ASSERT_EQ(::chown(m_program.programFolder().c_str(), 0, 0), 0);
}

TEST_F(UserData, PrepareMakesPrivateFoldersAndTakesTheShippedDefaultsOnce)
{
    const std::string shipped = m_program.file("QzFree.ini");
    ASSERT_TRUE(test::writeFile(shipped, "[SCAN]\r\nMACRO=FALSE\r\n"));
    // The defaults are readable by everyone, so the check of the copy's mode below shows that it
    // does not take over the mode of its source.
    ASSERT_EQ(::chmod(shipped.c_str(), 0644), 0);
    // A folder another part made before (the per-user registry store) is made private too.
    fs::create_directories(config());
    ASSERT_EQ(::chmod(config().c_str(), 0755), 0);

    overrideOwnership(false);
    std::string reason;
    ASSERT_TRUE(prepare(&reason)) << reason;
    for (const std::string& folder :
         {config(), data(), data() + "/_LOG", data() + "/_RESTORE", data() + "/_RESTORE/Adware",
          data() + "/_RESTORE/Virus", data() + "/_RESTORE/Gabage"}) {
        SCOPED_TRACE(folder);
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(modeOf(folder), 0700u);
    }
    EXPECT_EQ(test::readFile(settingsFile()), "[SCAN]\r\nMACRO=FALSE\r\n");
    // Only the bits for group and others are checked; what the owner may do is left open.
    EXPECT_EQ(modeOf(settingsFile()) & 077, 0u);

    // The user's own settings are never replaced by the defaults again, nor the defaults written.
    ASSERT_TRUE(test::writeFile(settingsFile(), "[SCAN]\r\nMACRO=TRUE\r\n"));
    // A second run must succeed on folders that already exist and leave the changed settings
    // alone.
    ASSERT_TRUE(prepare(&reason)) << reason;
    EXPECT_EQ(test::readFile(settingsFile()), "[SCAN]\r\nMACRO=TRUE\r\n");
    EXPECT_EQ(test::readFile(shipped), "[SCAN]\r\nMACRO=FALSE\r\n");
    // rfind with position 0 tests for a prefix, so a file such as "QzFree.ini.x" would fail here
    // while QzFree.ini itself passes.
    for (const auto& entry : fs::directory_iterator(config()))
        EXPECT_NE(entry.path().filename().string().rfind("QzFree.ini.", 0), 0u)
            << "a temporary copy was left";
}

TEST_F(UserData, AUserInstallationPreparesNothingInTheUsersFolders)
{
    overrideOwnership(true);
    ASSERT_TRUE(prepare());
    EXPECT_FALSE(fs::exists(data()));
}

TEST_F(UserData, AFolderOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a folder of another owner needs root to make";
    overrideOwnership(false);
    const std::string elsewhere = m_program.root() + "/elsewhere";
    fs::create_directories(elsewhere);
    ASSERT_EQ(::chown(elsewhere.c_str(), test::kThrowAwayUid, test::kThrowAwayGid), 0);
    // Both ways lead to a folder of another owner: data() itself belongs to that user, or data()
    // is a link to such a folder. The second would slip through a check that looks only at the
    // link.
    struct Case
    {
        const char* what;
        std::function<void()> plant;
    } const cases[] = {
        {"the folder itself",
         [&] {
             fs::create_directories(data());
             ASSERT_EQ(::chown(data().c_str(), test::kThrowAwayUid, test::kThrowAwayGid), 0);
         }},
        {"a link to it", [&] { fs::create_symlink(elsewhere, data()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The link needs an existing parent folder, since create_symlink makes none.
        fs::create_directories(fs::path(data()).parent_path());
        c.plant();
        std::string reason;
        EXPECT_FALSE(prepare(&reason));
        EXPECT_NE(reason.find("belongs to another user"), std::string::npos) << reason;
        // prepare() must refuse before it creates anything, or its subfolders would appear in the
        // other user's folder.
        EXPECT_TRUE(fs::is_empty(elsewhere));
        // Removes a planted link itself and not the folder it points to, so the next case starts
        // from an empty place.
        fs::remove_all(data());
    }
}

TEST_F(UserData, AnotherUserCanNeitherReadNorPlantInAUsersData)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "two users need root to switch to";
    // A system installation: the program folder is root's, the home the first user's.
    ASSERT_EQ(::chmod(m_program.root().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(m_program.programFolder().c_str(), 0755), 0);
    // lchown changes a link itself and not its target, so nothing outside the home folder can
    // change owner.
    for (const auto& entry : fs::recursive_directory_iterator(m_program.home()))
        ASSERT_EQ(::lchown(entry.path().c_str(), test::kThrowAwayUid, test::kThrowAwayGid), 0);
    ASSERT_EQ(::chown(m_program.home().c_str(), test::kThrowAwayUid, test::kThrowAwayGid), 0);
    // The home folder is left open to all, so what stops the second user must be the private
    // folders that prepare() makes.
    ASSERT_EQ(::chmod(m_program.home().c_str(), 0755), 0);

    // The returned number names the step that failed, and 0 means that all of them passed.
    const int first = test::runAsUser(test::kThrowAwayUid, test::kThrowAwayGid, {}, [] {
        if (ownsProgramFolder())
            return 1; // the real decision: root's program folder is not this user's
        if (!prepare())
            return 2;
        if (!test::writeFile(settingsFile(), "[A]\r\nB=1\r\n") ||
            !test::writeFile(restoreRoot() + "/Virus/QZ000000.QBF", "backup"))
            return 3;
        return 0;
    });
    ASSERT_EQ(first, 0);

    // The second user, in the same group even, reaches none of it.
    const std::string settings = config() + "/QzFree.ini";
    const std::string virus = data() + "/_RESTORE/Virus";
    // Each attempt must fail with EACCES. Another error, such as a missing file, would prove
    // nothing about the permissions. Sharing the first user's group also shows that the group gets
    // no access.
    const int second =
        test::runAsUser(test::kOtherThrowAwayUid, test::kThrowAwayGid, {test::kThrowAwayGid}, [&] {
            if (::open(settings.c_str(), O_RDONLY) >= 0 || errno != EACCES)
                return 1;
            if (::open((virus + "/QZ000000.QBF").c_str(), O_RDONLY) >= 0 || errno != EACCES)
                return 2;
            if (::open((virus + "/QZ000001.QBF").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644) >= 0 ||
                errno != EACCES)
                return 3;
            if (::symlink("/etc/passwd", (data() + "/_LOG/LogScan.Qzf").c_str()) == 0 ||
                errno != EACCES)
                return 4;
            return 0;
        });
    EXPECT_EQ(second, 0);
    EXPECT_FALSE(fs::exists(virus + "/QZ000001.QBF"));
}

} // namespace
} // namespace qz::userdata
