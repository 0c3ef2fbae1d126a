// The main of every test executable: runs a registered child process when asked to, and
// otherwise the tests.
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"

int main(int argc, char** argv)
{
    // Tests run against the build's program folder unless a test lays out its own.
    if (const char* folder = std::getenv("QZ_TEST_PROGRAM_DIR"); folder && *folder)
        qz::paths::overrideProgramFolder(folder);
    if (const int rc = qz::test::runChildIfRequested(argc, argv); rc >= 0)
        return rc;
    const qz::test::OwnRuntimeFolder runtime;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
