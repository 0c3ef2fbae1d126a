/*
 * Checks where debug lines go and which characters they may contain. A test points QZ_DEBUG_OUTPUT
 * at a temporary file, calls reloadSettings() so that the value takes effect, writes its lines,
 * then unsets the variable and reloads, so that later output stays out of the file. The result is
 * compared with the file's bytes and with the in-memory list of recent lines. The last test
 * prepares output paths that must be refused and checks that nothing was written through them.
 */
#include "platform/debug.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_folder.h"

namespace qz {

TEST(Debug, LinesGoToTheFileNamedByTheEnvironmentAndTheRecentList)
{
    test::TempFolder folder;
    const std::string log = folder.file("debug.txt");
    setenv("QZ_DEBUG_OUTPUT", log.c_str(), 1);
    debug::reloadSettings();
    // This text has no newline and the next one ends in one, yet each gives one line in the file:
    // a missing line end is added, a present one is not doubled.
    OutputDebugStringW(u"CBrevanthorixFreeApp::InitInstance - 4");
    OutputDebugStringA("Reg Create ERROR!!\n");
    unsetenv("QZ_DEBUG_OUTPUT");
    debug::reloadSettings();
    OutputDebugStringA("not in the file");
    EXPECT_EQ(test::readFile(log), "CBrevanthorixFreeApp::InitInstance - 4\nReg Create ERROR!!\n");
    const auto recent = debug::recentLines();
    // A lower bound, because the list belongs to the process and may hold lines of earlier tests.
    ASSERT_GE(recent.size(), 3u);
    EXPECT_EQ(recent.back(), "not in the file");
}

TEST(Debug, ControlCharactersNeverStartALineOfTheirOwn)
{
    struct Case
    {
        std::string_view in;
        std::string out;
    };
    // Control bytes and 0x7F become \xNN with upper-case digits; UTF-8 text and backslashes pass
    // unchanged. The explicit length 7 (3 + 1 + 3) keeps the view from ending at the zero byte.
    const Case cases[] = {
        {"plain", "plain"},
        {"a\nQzSvc: fake line", "a\\x0AQzSvc: fake line"},
        {"cr\rover", "cr\\x0Dover"},
        {"\x1b[2Jclear", "\\x1B[2Jclear"},
        {"tab\tdel\x7f", "tab\\x09del\\x7F"},
        {std::string_view("nul\0end", 7), "nul\\x00end"},
        {"한글 \\ back\\slash", "한글 \\ back\\slash"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(debug::escapeLine(c.in), c.out) << c.out;

    test::TempFolder folder;
    const std::string log = folder.file("debug.txt");
    setenv("QZ_DEBUG_OUTPUT", log.c_str(), 1);
    debug::reloadSettings();
    // The inner newline is escaped and the final one still ends the line, so one call gives one
    // line.
    OutputDebugStringA("cannot open /tmp/x\nBrevanthorix Services : DB 로딩 OK\n");
    unsetenv("QZ_DEBUG_OUTPUT");
    debug::reloadSettings();
    EXPECT_EQ(test::readFile(log), "cannot open /tmp/x\\x0ABrevanthorix Services : DB 로딩 OK\n");
    EXPECT_EQ(debug::recentLines().back(),
              "cannot open /tmp/x\\x0ABrevanthorix Services : DB 로딩 OK");
}

// A debug file that is a symbolic link is not followed; as root, neither is a file someone
// else owns or can write (root must not append to what a user planted).
TEST(Debug, PlantedOutputFilesAreNotWritten)
{
    test::TempFolder folder;
    const std::string target = folder.file("target.txt");
    ASSERT_TRUE(test::writeFile(target, "kept\n"));
    struct Case
    {
        const char* name;
        bool rootOnly;
        // A plain function pointer, so the lambdas cannot capture and get both paths as arguments.
        void (*plant)(const std::string& path, const std::string& target);
    };
    const Case cases[] = {
        {"link", false,
         [](const std::string& path, const std::string& to) {
             ASSERT_EQ(::symlink(to.c_str(), path.c_str()), 0);
         }},
        {"foreign", true,
         [](const std::string& path, const std::string&) {
             ASSERT_TRUE(test::writeFile(path, ""));
             ASSERT_EQ(::chown(path.c_str(), 54321, 54321), 0);
         }},
        {"groupWritable", true,
         [](const std::string& path, const std::string&) {
             ASSERT_TRUE(test::writeFile(path, ""));
             ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
         }},
    };
    for (const auto& c : cases) {
        if (c.rootOnly && ::geteuid() != 0)
            continue; // needs root: only root refuses other owners' files
        const std::string path = folder.file(c.name);
        c.plant(path, target);
        setenv("QZ_DEBUG_OUTPUT", path.c_str(), 1);
        debug::reloadSettings();
        OutputDebugStringA("planted");
        unsetenv("QZ_DEBUG_OUTPUT");
        debug::reloadSettings();
        EXPECT_EQ(test::readFile(target), "kept\n") << c.name;
        // The link case is left out here, since reading its path would give the target's text.
        if (c.rootOnly) {
            EXPECT_EQ(test::readFile(path), "") << c.name;
        }
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "the cases of other owners need root";
}

} // namespace qz
