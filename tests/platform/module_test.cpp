/*
 * Checks the loading of shared libraries under Windows-style names, the lookup of functions in
 * them, and the refusal of files that others could change. The fixture puts a copy of a probe
 * library into a temporary program folder, from where most tests load it. A failed load leaves an
 * empty Module that can still be asked for its error text, so the tests look at both. The last
 * test varies the modes of files and folders and finally searches the recent debug lines for a
 * refusal.
 */
#include "platform/module.h"

#include <algorithm>
#include <filesystem>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/debug.h"
#include "tests/support/temp_folder.h"

namespace qz::module {
namespace {

using Answer = int();

// A program folder holding a copy of the probe component.
class ModuleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::filesystem::copy_file(QZ_PROBE_MODULE, m_folder.file("QzProbe.so"));
        // Takes away write permission for group and others whatever mode the copy came with; for
        // root such a file would be refused, as the last test shows.
        ASSERT_EQ(::chmod(m_folder.file("QzProbe.so").c_str(), 0755), 0);
    }

    test::TempProgramFolder m_folder;
};

TEST(ModuleNames, MapToFileNames)
{
    struct Case
    {
        const char* name;
        const char* file;
    };
    // A .dll ending in any case becomes .so, a bare name gets .so added, and a name that has .so
    // in it, as libm.so.6, stays. The dot in the folder /opt/x.dll is not taken for an extension
    // of QzMcEng, and .dll with nothing before it is left alone.
    const Case cases[] = {
        {"QzScFile.dll", "QzScFile.so"},
        {"QzScFile.DLL", "QzScFile.so"},
        {"QzScFile.Dll", "QzScFile.so"},
        {"QzScFile", "QzScFile.so"},
        {"libm.so.6", "libm.so.6"},
        {"QzScFile.so", "QzScFile.so"},
        {"/opt/x/QzMcEng.dll", "/opt/x/QzMcEng.so"},
        {"/opt/x.dll/QzMcEng", "/opt/x.dll/QzMcEng.so"},
        {".dll", ".dll"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(libraryFileName(c.name), c.file) << c.name;
}

TEST_F(ModuleTest, OpensByDesignNameFromTheProgramFolder)
{
    for (const std::string& name : std::vector<std::string>{"QzProbe.dll", "QzProbe.DLL", "QzProbe",
                                                            m_folder.file("QzProbe.dll")}) {
        Module probe(name);
        ASSERT_TRUE(probe) << name << ": " << probe.error();
        EXPECT_EQ(probe.path(), m_folder.file("QzProbe.so"));
        Answer* answer = probe.function<Answer>("QzProbeAnswer");
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer(), 42);
    }
}

TEST_F(ModuleTest, BareNameFallsBackToTheSystemLibraryPath)
{
    Module libm("libm.so.6");
    ASSERT_TRUE(libm) << libm.error();
    // Compares the file name alone, because the folder of the system libraries differs between
    // distributions.
    EXPECT_EQ(std::filesystem::path(libm.path()).filename(), "libm.so.6");
    double (*cosine)(double) = nullptr;
    // resolveAll() stores the address in the typed pointer it is given; cos(0) = 1 shows that the
    // right function was bound.
    ASSERT_TRUE(libm.resolveAll({{"cos", cosine}}));
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
}

TEST_F(ModuleTest, MissingSymbolsAndFilesGiveClearErrors)
{
    Module probe("QzProbe.dll");
    ASSERT_TRUE(probe);
    // A failed lookup leaves the library loaded, and the calls below go on using it.
    EXPECT_EQ(probe.resolve("QzProbeMissing"), nullptr);
    EXPECT_NE(probe.error().find("QzProbeMissing"), std::string::npos) << probe.error();

    Answer* answer = nullptr;
    Answer* missing = nullptr;
    // The first name exists and the second does not. Either all pointers are bound or none, so a
    // caller cannot go on with a partly filled table.
    EXPECT_FALSE(probe.resolveAll({{"QzProbeAnswer", answer}, {"QzProbeMissing", missing}}));
    EXPECT_EQ(probe.missingSymbol(), "QzProbeMissing");
    EXPECT_EQ(answer, nullptr); // nothing half-bound
    EXPECT_TRUE(probe.resolveAll({{"QzProbeAnswer", answer}}));
    // A later success clears the name left by the failure.
    EXPECT_EQ(probe.missingSymbol(), "");
    EXPECT_NE(answer, nullptr);

    for (const std::string& name :
         std::vector<std::string>{"QzNothing.dll", m_folder.file("QzNothing.dll")}) {
        Module nothing(name);
        EXPECT_FALSE(nothing);
        EXPECT_NE(nothing.error().find("QzNothing"), std::string::npos) << nothing.error();
        EXPECT_EQ(nothing.resolve("QzProbeAnswer"), nullptr);
    }

    // This file is found but cannot be loaded. The error has to name the mapped file, QzBroken.so,
    // and not the name that was asked for.
    ASSERT_TRUE(test::writeFile(m_folder.file("QzBroken.so"), "not a library"));
    Module broken("QzBroken.dll");
    EXPECT_FALSE(broken);
    EXPECT_NE(broken.error().find("QzBroken.so"), std::string::npos) << broken.error();
}

TEST_F(ModuleTest, MovesOwnership)
{
    Module first("QzProbe.dll");
    ASSERT_TRUE(first);
    Module second(std::move(first));
    // A moved-from Module tests as empty, which leaves one owner of the library handle.
    EXPECT_FALSE(first);
    ASSERT_TRUE(second);
    Module third;
    third = std::move(second);
    EXPECT_FALSE(second);
    ASSERT_NE(third.function<Answer>("QzProbeAnswer"), nullptr);
    third.close();
    EXPECT_FALSE(third);
}

TEST_F(ModuleTest, TrustedLoadsRefuseFilesOthersCanChange)
{
    if (::geteuid() != 0) {
        // Our own file is not root's.
        Module own("QzProbe.dll", Trust::RootOwnedOnly);
        EXPECT_FALSE(own);
        GTEST_SKIP() << "the group-writable case needs root";
    }
    Module trusted("QzProbe.dll", Trust::RootOwnedOnly);
    ASSERT_TRUE(trusted) << trusted.error();
    EXPECT_NE(trusted.function<Answer>("QzProbeAnswer"), nullptr);
    EXPECT_EQ(trusted.path(), m_folder.file("QzProbe.so"));

    for (const char* name : {"QzProbeG.so", "QzProbeO.so"}) {
        std::filesystem::copy_file(QZ_PROBE_MODULE, m_folder.file(name));
        // Index 7 is the letter after QzProbe: G gets 0775 (the group may write), O gets 0757
        // (others may write).
        ASSERT_EQ(::chmod(m_folder.file(name).c_str(), name[7] == 'G' ? 0775 : 0757), 0);
        // For root both settings must refuse, so Automatic is as strict as RootOwnedOnly here.
        for (const Trust trust : {Trust::Automatic, Trust::RootOwnedOnly}) {
            Module refused(name, trust);
            EXPECT_FALSE(refused) << name;
            EXPECT_NE(refused.error().find("refused"), std::string::npos) << refused.error();
        }
    }
    // A root-owned file in a folder others can change could be swapped before it loads; a
    // sticky folder (as /tmp) lets no one else rename root's files.
    for (const auto& [folder, mode, loads] :
         {std::tuple{"open", 0777, false}, std::tuple{"group", 0775, false},
          std::tuple{"sticky", 01777, true}}) {
        const std::string path = m_folder.file(folder);
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        // mkdir applies the umask to its mode, so the exact bits, with the sticky one, are set
        // separately.
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
        std::filesystem::copy_file(QZ_PROBE_MODULE, path + "/QzProbe.so");
        // The library itself has acceptable permissions, which leaves the folder as the sole
        // reason for a refusal.
        ASSERT_EQ(::chmod((path + "/QzProbe.so").c_str(), 0755), 0);
        Module probe(path + "/QzProbe.dll");
        EXPECT_EQ(probe.isLoaded(), loads) << folder << ": " << probe.error();
        if (!loads) {
            EXPECT_NE(probe.error().find("folder " + path), std::string::npos) << probe.error();
        }
    }

    const auto lines = debug::recentLines();
    // Searches the whole list, since the refusals that came later have added lines after this one.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find("refused to load " + m_folder.file("QzProbeG.so")) != std::string::npos;
    }));
}

} // namespace
} // namespace qz::module
