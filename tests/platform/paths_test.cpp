#include "platform/paths.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace qz::paths {

TEST(Paths, JoinUsesOneSeparator)
{
    EXPECT_EQ(join("/opt/x/", "/_RESTORE"), "/opt/x/_RESTORE");
    EXPECT_EQ(join("/", "etc"), "/etc");
    EXPECT_EQ(join("", "a"), "a");
    EXPECT_EQ(join("a", "b", "c"), "a/b/c");
    EXPECT_EQ(fileName("/a/b.txt"), "b.txt");
    EXPECT_EQ(parentFolder("/a/b.txt"), "/a");
    EXPECT_EQ(parentFolder("/b"), "/");
    EXPECT_EQ(parentFolder("b"), "");
}

TEST(Paths, ProgramFolderIsTheExecutablesFolderUnlessOverridden)
{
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
    setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    EXPECT_EQ(configHome(), folder.home() + "/.config");
    EXPECT_EQ(productConfigFolder(), folder.home() + "/.config/brevanthorix");
    test::writeFile(folder.home() + "/.config/user-dirs.dirs",
                    "# comment\nXDG_DESKTOP_DIR=\"$HOME/바탕화면\"\n");
    EXPECT_EQ(userFolder("DESKTOP"), folder.home() + "/바탕화면");
    EXPECT_EQ(userFolder("DOCUMENTS"), folder.home() + "/Documents");
}

} // namespace qz::paths
