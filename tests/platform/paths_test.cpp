/*
 * Checks how paths are joined and split, and how the program, configuration and runtime folders
 * are chosen. The folder tests run inside a temporary home and change environment variables or
 * overrides to steer the choice. For the runtime folder, a fixture replaces /tmp and removes
 * XDG_RUNTIME_DIR; each case then prepares something at the expected name and looks at which
 * folder runtimeFolder() returns. The order shown is the XDG folder, then a name in the temporary
 * root, then one under the cache folder, and an empty string if none will do.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_folder.h"

namespace qz::paths {

TEST(Paths, JoinUsesOneSeparator)
{
    EXPECT_EQ(join("/opt/x/", "/_RESTORE"), "/opt/x/_RESTORE");
    EXPECT_EQ(join("/", "etc"), "/etc");
    // An empty part adds no separator, so a relative path does not turn into an absolute one.
    EXPECT_EQ(join("", "a"), "a");
    EXPECT_EQ(join("a", "b", "c"), "a/b/c");
    EXPECT_EQ(fileName("/a/b.txt"), "b.txt");
    EXPECT_EQ(parentFolder("/a/b.txt"), "/a");
    EXPECT_EQ(parentFolder("/b"), "/");
    // A name without a separator has no parent, which is told apart from the root folder in the
    // line above.
    EXPECT_EQ(parentFolder("b"), "");
}

TEST(Paths, ProgramFolderIsTheExecutablesFolderUnlessOverridden)
{
    // An empty string removes an override, so the test starts and ends with the real folder and
    // leaves nothing behind for later tests.
    overrideProgramFolder("");
    EXPECT_EQ(programFolder(), std::string(parentFolder(programPath())));
    overrideProgramFolder("/tmp/x/");
    EXPECT_EQ(programFolder(), "/tmp/x");
    overrideProgramFolder("");
}

TEST(Paths, XdgFoldersFollowTheEnvironment)
{
    test::TempProgramFolder folder;
    EXPECT_EQ(configHome(), folder.home() + "/.config");
    // A relative value is treated as if the variable were not set, as the XDG rules ask.
    setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    EXPECT_EQ(configHome(), folder.home() + "/.config");
    EXPECT_EQ(productConfigFolder(), folder.home() + "/.config/brevanthorix");
    test::writeFile(folder.home() + "/.config/user-dirs.dirs",
                    "# comment\nXDG_DESKTOP_DIR=\"$HOME/바탕화면\"\n");
    // $HOME in the file is replaced by the home folder. DOCUMENTS has no entry, so the next line
    // gets the default name below home.
    EXPECT_EQ(userFolder("DESKTOP"), folder.home() + "/바탕화면");
    EXPECT_EQ(userFolder("DOCUMENTS"), folder.home() + "/Documents");
}

// The runtime folder without XDG_RUNTIME_DIR: a folder of ours in /tmp (here a stand-in for it),
// made private; a name someone else holds, or one others can reach, is never used.
class RuntimeFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The old value is copied before the variable is removed, since the pointer from getenv()
        // need not stay valid after that. The optional stays empty if there was none.
        if (const char* saved = std::getenv("XDG_RUNTIME_DIR"))
            m_savedRuntime = saved;
        ::unsetenv("XDG_RUNTIME_DIR");
        m_tmp = m_folder.root() + "/tmp";
        ASSERT_EQ(::mkdir(m_tmp.c_str(), 01777), 0);
        ASSERT_EQ(::chmod(m_tmp.c_str(), 01777), 0);
        overrideTemporaryRoot(m_tmp);
        const std::string uid = std::to_string(::geteuid());
        m_fallback = m_tmp + "/brevanthorix-" + uid;
        // The second choice, used when the name in the temporary root cannot be used.
        m_alternative = cacheHome() + "/brevanthorix-runtime-" + uid;
    }
    void TearDown() override
    {
        overrideTemporaryRoot("");
        if (m_savedRuntime)
            ::setenv("XDG_RUNTIME_DIR", m_savedRuntime->c_str(), 1);
    }
    // Uses lstat, so a link to a private folder does not pass for one. An ASSERT here leaves just
    // this helper, not the calling test.
    static void expectPrivate(const std::string& folder)
    {
        struct stat st
        {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
        EXPECT_EQ(st.st_uid, ::geteuid()) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }

    test::TempProgramFolder m_folder;
    std::optional<std::string> m_savedRuntime;
    std::string m_tmp, m_fallback, m_alternative;
};

TEST_F(RuntimeFolder, OnlyAPrivateFolderOfOursIsUsed)
{
    namespace fs = std::filesystem;
    const bool root = ::geteuid() == 0;
    // Fallback is the name in the temporary root, Alternative the one under the cache folder, and
    // Nothing an empty result.
    enum class Uses { Fallback, Alternative, Nothing };
    struct Case
    {
        const char* what;
        std::function<void()> make;
        Uses uses;
        bool needsRoot;
    };
    // Returns a function that makes the folder later. mode is captured by value because the inner
    // lambda runs after the outer call has returned, when a reference to it would dangle.
    const auto folderWithMode = [&](mode_t mode) {
        return [&, mode] {
            ASSERT_EQ(::mkdir(m_fallback.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(m_fallback.c_str(), mode), 0);
        };
    };
    const Case cases[] = {
        {"nothing there yet", [] {}, Uses::Fallback, false},
        {"our own private folder", folderWithMode(0700), Uses::Fallback, false},
        {"ours, but others may look in", folderWithMode(0755), Uses::Alternative, false},
        {"ours, but the group may write", folderWithMode(0770), Uses::Alternative, false},
        {"a link to a private folder of ours",
         [&] {
             // The folder behind the link would be good enough by itself, so the refusal can come
             // from the link alone.
             ASSERT_TRUE(fs::create_directory(m_folder.root() + "/elsewhere"));
             ASSERT_EQ(::chmod((m_folder.root() + "/elsewhere").c_str(), 0700), 0);
             fs::create_directory_symlink(m_folder.root() + "/elsewhere", m_fallback);
         },
         Uses::Alternative, false},
        {"a file of that name", [&] { ASSERT_TRUE(test::writeFile(m_fallback, "")); },
         Uses::Alternative, false},
        {"another user's private folder",
         [&] {
             ASSERT_EQ(::mkdir(m_fallback.c_str(), 0700), 0);
             ASSERT_EQ(::chown(m_fallback.c_str(), 54321, 54321), 0);
         },
         Uses::Alternative, true},
        {"another user's folder, and a cache folder others may write",
         [&] {
             // Both choices are spoiled: the first belongs to someone else, and in a cache folder
             // open to everyone the second could be replaced by others.
             ASSERT_EQ(::mkdir(m_fallback.c_str(), 0700), 0);
             ASSERT_EQ(::chown(m_fallback.c_str(), 54321, 54321), 0);
             ASSERT_TRUE(paths::makeFolders(cacheHome(), 0700));
             ASSERT_EQ(::chmod(cacheHome().c_str(), 0777), 0);
         },
         Uses::Nothing, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root) {
            std::printf("skipped without root (needs a folder of another user): %s\n", c.what);
            continue;
        }
        std::error_code ignored;
        // Clears what the case before left. remove_all() deletes a link and not what it points to,
        // so the elsewhere folder needs its own call. Names that are not there are no error here.
        fs::remove_all(m_fallback, ignored);
        fs::remove_all(m_alternative, ignored);
        fs::remove_all(m_folder.root() + "/elsewhere", ignored);
        ::chmod(cacheHome().c_str(), 0700);
        struct stat before
        {};
        // before is filled a second time after make(), so it then describes the planted entry.
        // made is true when this case put something there that had not existed.
        const bool existed = ::lstat(m_fallback.c_str(), &before) == 0;
        c.make();
        const bool made = ::lstat(m_fallback.c_str(), &before) == 0 && !existed;
        const std::string folder = runtimeFolder();
        switch (c.uses) {
        case Uses::Fallback:
            EXPECT_EQ(folder, m_fallback);
            expectPrivate(m_fallback);
            break;
        case Uses::Alternative:
            EXPECT_EQ(folder, m_alternative);
            expectPrivate(m_alternative);
            break;
        case Uses::Nothing:
            EXPECT_EQ(folder, "");
            break;
        }
        if (made && c.uses != Uses::Fallback) {
            // A refused name is left as it was: no change of mode, owner or kind.
            struct stat after
            {};
            ASSERT_EQ(::lstat(m_fallback.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
        }
    }
    ::chmod(cacheHome().c_str(), 0700);
}

TEST_F(RuntimeFolder, AFolderWeMakeIsPrivateWhateverTheUmask)
{
    // With umask 0777 a folder made by mkdir has mode 0700 & ~0777 = 0, so the right mode has to
    // be set explicitly. Umask 0 shows that nothing wider than 0700 is left when the umask removes
    // nothing.
    for (const mode_t mask : {mode_t(0), mode_t(077), mode_t(0777)}) {
        SCOPED_TRACE(mask);
        std::filesystem::remove_all(m_fallback);
        // The umask belongs to the whole process, so it is put back before any check can fail and
        // before other files are made.
        const mode_t old = ::umask(mask);
        const std::string folder = runtimeFolder();
        ::umask(old);
        EXPECT_EQ(folder, m_fallback);
        expectPrivate(m_fallback);
    }
}

TEST_F(RuntimeFolder, XdgRuntimeDirIsUsedOnlyWhenOursAndPrivate)
{
    const std::string xdg = m_folder.root() + "/xdg";
    ASSERT_EQ(::mkdir(xdg.c_str(), 0700), 0);
    struct Case
    {
        mode_t mode;
        uid_t owner;
        bool used;
    };
    const uid_t self = ::geteuid();
    // Even 0711, where others can pass through but not list, is too open. The foreign owner has
    // mode 0700, so that ownership alone decides.
    for (const Case& c : {Case{0700, self, true}, Case{0755, self, false}, Case{0711, self, false},
                          Case{0700, 54321, false}}) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.owner));
        if (c.owner != self && self != 0)
            continue; // another owner needs root
        // A group of -1 leaves the group as it is.
        ASSERT_EQ(::chown(xdg.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod(xdg.c_str(), c.mode), 0);
        ::setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
        // A refused XDG folder is no error: the choice moves on to the name in the temporary root.
        EXPECT_EQ(runtimeFolder(), c.used ? xdg : m_fallback);
        // Ownership goes back to the test user, so the next case does not start from a foreign
        // folder.
        ASSERT_EQ(::chown(xdg.c_str(), self, static_cast<gid_t>(-1)), 0);
    }
    // The product's folder in it is made private too.
    if (self != 0) {
        // Without root the last case that ran left mode 0711, with which the XDG folder would be
        // refused. The variable still points at it from the loop.
        ASSERT_EQ(::chmod(xdg.c_str(), 0700), 0);
        EXPECT_EQ(productRuntimeFolder(), xdg + "/brevanthorix");
        expectPrivate(xdg + "/brevanthorix");
    }
}

} // namespace qz::paths
