#include "platform/debug.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace qz {

TEST(Debug, LinesGoToTheFileNamedByTheEnvironmentAndTheRecentList)
{
    test::TempFolder folder;
    const std::string log = folder.file("debug.txt");
    setenv("QZ_DEBUG_OUTPUT", log.c_str(), 1);
    debug::reloadSettings();
    OutputDebugStringW(u"CBrevanthorixFreeApp::InitInstance - 4");
    OutputDebugStringA("Reg Create ERROR!!\n");
    unsetenv("QZ_DEBUG_OUTPUT");
    debug::reloadSettings();
    OutputDebugStringA("not in the file");
    EXPECT_EQ(test::readFile(log), "CBrevanthorixFreeApp::InitInstance - 4\nReg Create ERROR!!\n");
    const auto recent = debug::recentLines();
    ASSERT_GE(recent.size(), 3u);
    EXPECT_EQ(recent.back(), "not in the file");
}

} // namespace qz
