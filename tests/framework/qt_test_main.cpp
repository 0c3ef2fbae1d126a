// The main of every Qt test executable: makes the front end's application object, on Qt's
// offscreen platform unless QT_QPA_PLATFORM names another (test discovery runs without the
// test's environment), then runs a registered child process when asked to, or the tests.
#include <cstdlib>

#include <gtest/gtest.h>

#include "framework/application.h"
#include "platform/paths.h"
#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"

int main(int argc, char** argv)
{
    if (const char* platform = std::getenv("QT_QPA_PLATFORM"); !platform || !*platform)
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Tests run against the build's program folder unless a test lays out its own.
    if (const char* folder = std::getenv("QZ_TEST_PROGRAM_DIR"); folder && *folder)
        qz::paths::overrideProgramFolder(folder);
    qz::framework::Application application(argc, argv);
    if (const int rc = qz::test::runChildIfRequested(argc, argv); rc >= 0)
        return rc;
    const qz::test::OwnRuntimeFolder runtime;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
