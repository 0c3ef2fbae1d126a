/*
 * Loads the built QzExcept.so at run time and checks, through its three exported functions, which
 * paths are covered by the exception list in QzFree.ini. A test writes the settings into a
 * temporary program folder, calls the init function, then passes UTF-16 paths and compares the 1
 * or 0 that comes back. The fixture holds the folder, the module and the resolved function
 * pointers, so one test's list does not reach the next. Questions belong between init and uninit:
 * outside that span the expected answer is 0, even for a listed path.
 */
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/module.h"
#include "platform/paths.h"
#include "tests/support/temp_folder.h"

namespace {

using InitFunction = int();
using UninitFunction = void();
using IsExceptionFunction = int(const char16_t*);

class ExceptTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_module = qz::module::Module(qz::paths::join(QZ_BUILT_PROGRAM_DIR, "QzExcept.so"));
        ASSERT_TRUE(m_module.isLoaded()) << m_module.error();
        ASSERT_TRUE(m_module.resolveAll({{"QzExceptionInit", m_init},
                                         {"QzExceptionUninit", m_uninit},
                                         {"QzIsException", m_isException}}))
            << m_module.missingSymbol();
    }

    void TearDown() override
    {
        // GoogleTest runs TearDown even when an assertion in SetUp has failed, so the pointer may
        // still be null here.
        if (m_uninit)
            m_uninit();
    }

    // The ASSERT macros return from this helper alone; after a failure here the calling test still
    // goes on.
    void writeSettings(const std::string& exceptionSection)
    {
        // Written beside and renamed over, as the profile calls do: a new file each time.
        const std::string file = m_program.file("QzFree.ini");
        ASSERT_TRUE(qz::test::writeFile(file + ".new",
                                        "[SCAN]\nMETHOD=2\n[Exception]\n" + exceptionSection));
        ASSERT_EQ(std::rename((file + ".new").c_str(), file.c_str()), 0);
    }

    // Members are destroyed in reverse order, so the module object goes before the folder its
    // settings were read from.
    qz::test::TempProgramFolder m_program;
    qz::module::Module m_module;
    InitFunction* m_init = nullptr;
    UninitFunction* m_uninit = nullptr;
    IsExceptionFunction* m_isException = nullptr;
};

TEST_F(ExceptTest, PathsMatchEntriesAtFolderBoundariesWithLetterCase)
{
    // Max=4 lets keys 0 to 3 count. Entry 1 ends in a slash and must still cover "/srv/data"
    // itself; entry 2 has to be expanded to the home folder.
    writeSettings("Max=4\n0=/home/a/b\n1=/srv/data/\n2=~/cache\n3=TEMP\n");
    ASSERT_EQ(m_init(), 1);
    const std::string home = m_program.home();
    struct Case
    {
        std::u16string path;
        int expected;
    };
    // Paths are resolved as text before the comparison: "/home/a/b/../bc" becomes "/home/a/bc" and
    // fails, while "/home/a/c/../b/x" becomes "/home/a/b/x" and matches.
    const std::vector<Case> cases = {
        {u"/home/a/b", 1},
        {u"/home/a/b/", 1},
        {u"/home/a/b/x/y.txt", 1},
        {u"//home//a/./b/z", 1},
        {u"/home/a/bc", 0},
        {u"/home/a/bc/x", 0},
        {u"/home/a", 0},
        {u"/HOME/A/B", 0},
        {u"/home/a/B/x", 0},
        {u"/home/a/b/../bc", 0},
        {u"/home/a/c/../b/x", 1},
        {u"/srv/data", 1},
        {u"/srv/data/f", 1},
        {u"/srv/database", 0},
        {std::u16string(home.begin(), home.end()) + u"/cache/t.png", 1},
        {std::u16string(home.begin(), home.end()) + u"/cachet", 0},
        {u"/var/TEMP/x", 0}, // a relative entry matches nothing
        {u"home/a/b", 0},    // nor does a relative path
        {u"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(m_isException(c.path.c_str()), c.expected)
            << std::string(c.path.begin(), c.path.end());
    EXPECT_EQ(m_isException(nullptr), 0);
}

TEST_F(ExceptTest, CountRulesDecideWhichEntriesCount)
{
    struct Case
    {
        const char* section;
        std::vector<int> expected; // for /e0, /e1, /e2
    };
    const std::vector<Case> cases = {
        {"", {0, 0, 0}},                                 // empty list
        {"0=/e0\n", {0, 0, 0}},                          // no Max: 0 entries
        {"Max=9\n0=/e0\n", {1, 0, 0}},                   // Max larger than the entries
        {"Max=9\n0=/e0\n1=\n", {1, 0, 0}},               // an empty entry hides nothing
        {"Max=abc\n0=/e0\n", {0, 0, 0}},                 // garbage Max
        {"Max=-1\n0=/e0\n", {0, 0, 0}},                  // negative Max
        {"Max=2x\n0=/e0\n1=/e1\n2=/e2\n", {1, 1, 0}},    // leading digits
        {"Max=1\n0=/e0\n1=/e1\n", {1, 0, 0}},            // keys beyond Max ignored
        {"Max=3\n00=/e0\n1=/e1\n2=/e2\n", {0, 1, 1}},    // only canonical key numbers
        {"Max=00002\n0=/e0\n1=/e1\n2=/e2\n", {0, 0, 0}}, // five-character buffer: "0000"
        {"Max=12345\n0=/e0\n1=/e1\n2=/e2\n", {1, 1, 1}}, // cut to "1234"
    };
    // Each round pairs init with uninit, so no entry of the previous section can answer for the
    // next one.
    for (const Case& c : cases) {
        writeSettings(c.section);
        ASSERT_EQ(m_init(), 1);
        const std::vector<int> got = {m_isException(u"/e0/x"), m_isException(u"/e1/x"),
                                      m_isException(u"/e2/x")};
        EXPECT_EQ(got, c.expected) << c.section;
        m_uninit();
    }
}

TEST_F(ExceptTest, MissingFileIsAnEmptyListAndLongEntriesAreIgnoredNotCut)
{
    ASSERT_EQ(m_init(), 1);
    EXPECT_EQ(m_isException(u"/anything"), 0);
    m_uninit();

    // The entry is 5003 characters long. It must be dropped as a whole, while the short entry
    // after it still counts.
    const std::string longEntry = "/l/" + std::string(5000, 'x');
    writeSettings("Max=2\n0=" + longEntry + "\n1=/short\n");
    ASSERT_EQ(m_init(), 1);
    // Cut to what a path may hold, the entry would cover this path.
    const std::string cut = longEntry.substr(0, 4095) + "/f";
    EXPECT_EQ(m_isException(std::u16string(cut.begin(), cut.end()).c_str()), 0);
    EXPECT_EQ(m_isException(u"/short/f"), 1);
}

TEST_F(ExceptTest, ChangedSettingsFileIsReadAgainAndUninitForgets)
{
    EXPECT_EQ(m_isException(u"/a"), 0) << "nothing before Init";
    writeSettings("Max=1\n0=/a\n");
    ASSERT_EQ(m_init(), 1);
    EXPECT_EQ(m_isException(u"/a/f"), 1);

    // There is no second init here: the question itself has to notice the replaced file and load
    // the new list.
    writeSettings("Max=1\n0=/b\n");
    EXPECT_EQ(m_isException(u"/a/f"), 0);
    EXPECT_EQ(m_isException(u"/b/f"), 1);

    ASSERT_EQ(std::remove(m_program.file("QzFree.ini").c_str()), 0);
    EXPECT_EQ(m_isException(u"/b/f"), 0);

    // The file now lists /c, so a 0 below shows that uninit also stops the reloading.
    writeSettings("Max=1\n0=/c\n");
    m_uninit();
    EXPECT_EQ(m_isException(u"/c/f"), 0);
}

} // namespace
