/*
 * Checks how advertising addresses are found in and removed from the Exec lines of desktop
 * entries. It goes from splitting one line, through cleaning the text of a whole file, to
 * searching folders and repairing a launcher on disk. Tables cover the text functions, real files
 * in a temporary folder cover the search and the repair, and the last test reads the address list
 * from the settings.
 */
#include "scan/shortcut_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/paths.h"
#include "platform/text.h"
#include "tests/support/temp_folder.h"

namespace qz::scan {
namespace {

using test::readFile;
using test::writeFile;

const std::vector<std::string> kAddresses = {"http://ads.example/start", "http://b.example/"};

TEST(ShortcutChecksTest, SplitExecResolvesQuotingEscapesAndFieldCodes)
{
    struct Case
    {
        std::string raw;
        std::vector<std::string> texts; // empty with `malformed`
        bool malformed = false;
    };
    // A field code such as %u gives an argument with empty text, and %% gives a plain percent
    // sign. An open quote, an unknown code or a percent sign at the end makes the whole line
    // malformed. Of the four backslashes the string escape leaves two, and the quoting rule then
    // leaves one.
    const Case cases[] = {
        {"firefox %u", {"firefox", ""}},
        {"  \"/opt/my app/run\"  --a=\"x y\" ", {"/opt/my app/run", "--a=x y"}},
        {"\"a\\\\\\\\b\" 100%%", {"a\\b", "100%"}}, // four backslashes in the file mean one
        {"a\\sb c", {"a", "b", "c"}},               // the string escape comes before the splitting
        {"\"open", {}, true},
        {"a %q", {}, true},
        {"a %", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        const auto arguments = splitExec(c.raw);
        ASSERT_EQ(!arguments, c.malformed);
        // A malformed line has no arguments to look at, and the dereference below would not be
        // valid.
        if (c.malformed)
            continue;
        std::vector<std::string> texts;
        for (const auto& a : *arguments) {
            texts.push_back(a.text);
            // rawEnd is a position in the raw line and not in the resolved text, so the raw length
            // bounds it.
            EXPECT_LE(a.rawEnd, c.raw.size());
        }
        EXPECT_EQ(texts, c.texts);
    }
    // The text of %u is empty, so this flag is what tells it from an empty argument.
    EXPECT_TRUE((*splitExec("firefox %u"))[1].fieldCode);
}

TEST(ShortcutChecksTest, AddressesAreDroppedAndTheRestKeptByteForByte)
{
    struct Case
    {
        std::string before;
        std::string after; // empty: nothing to repair
    };
    // Double blanks, CRLF line ends and an odd first line are here to come back unchanged.
    const std::string head =
        "#!x\r\n[Desktop Entry]\r\nName=Web  Browser\r\nCategories=Network;WebBrowser;\r\n";
    // An address goes only when it is a whole argument, compared without regard to case or quotes;
    // a longer address or an option containing it stays. The blank before it goes too, while the
    // three blanks after it remain. Exec lines of action groups are treated alike.
    const Case cases[] = {
        {head + "Exec=browser %u HTTP://ADS.example/START\r\n", head + "Exec=browser %u\r\n"},
        {head + "Exec = browser \"http://b.example/\"   --new\r\n[Desktop Action "
                "w]\r\nExec=browser --w http://b.example/\r\n",
         head + "Exec = browser   --new\r\n[Desktop Action w]\r\nExec=browser --w\r\n"},
        {head + "Exec=browser http://ads.example/start/more\n", ""},
        {head + "Exec=browser --home=http://ads.example/start\n", ""},
        {head + "Exec=http://ads.example/start\n", ""}, // never the program itself
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        const auto repaired = withoutAddresses(c.before, kAddresses);
        // An empty result means that nothing was repaired. The "-" makes an unexpected empty
        // result fail the comparison instead of throwing.
        if (c.after.empty())
            EXPECT_FALSE(repaired);
        else
            EXPECT_EQ(repaired.value_or("-"), c.after);
    }
}

TEST(ShortcutChecksTest, CheckReportsBrowserLaunchersAndRepairKeepsTheMode)
{
    test::TempFolder temp;
    const std::string desktop = temp.file("Desktop");
    const std::string menu = temp.file("applications");
    ASSERT_EQ(::mkdir(desktop.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(menu.c_str(), 0755), 0);
    const std::string harmful =
        "[Desktop Entry]\nType=Application\nExec=/usr/bin/firefox http://b.example/ %u\n";
    const std::string repaired = "[Desktop Entry]\nType=Application\nExec=/usr/bin/firefox %u\n";
    ASSERT_TRUE(writeFile(desktop + "/b.desktop", harmful));
    // Holds a listed address too, but its program is not a browser, so it must not be reported.
    ASSERT_TRUE(writeFile(desktop + "/a-editor.desktop",
                          "[Desktop Entry]\nExec=editor http://b.example/\n"));
    ASSERT_TRUE(writeFile(menu + "/ro.desktop", harmful));
    ASSERT_TRUE(writeFile(menu + "/ok.desktop", repaired));
    // Points to a harmful launcher. The search must not report that file a second time under this
    // name.
    ASSERT_EQ(::symlink((desktop + "/b.desktop").c_str(), (menu + "/link.desktop").c_str()), 0);
    // An uncommon mode, so that a repair which wrote the file with default rights would be
    // noticed.
    ASSERT_EQ(::chmod((desktop + "/b.desktop").c_str(), 0640), 0);
    ASSERT_EQ(::chmod((menu + "/ro.desktop").c_str(), 0444), 0);

    std::vector<HarmfulLink> found;
    // The third folder does not exist and must be passed over without ending the search.
    HarmfulLinkCheck({{desktop, menu, temp.file("missing")}}, kAddresses,
                     [&](const HarmfulLink& link) {
                         found.push_back(link);
                         return true;
                     });
    // Two of the five entries: the editor, the launcher without an address and the link do not
    // count.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].path, desktop + "/b.desktop");
    EXPECT_EQ(found[0].address, "http://b.example/");
    EXPECT_EQ(found[1].path, menu + "/ro.desktop");

    EXPECT_EQ(repairHarmfulLink(found[0].path, kAddresses), RepairResult::Repaired);
    EXPECT_EQ(readFile(found[0].path), repaired);
    struct stat st = {};
    ASSERT_EQ(::stat(found[0].path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A repaired file holds no listed address any more, so a second repair has nothing to do.
    EXPECT_EQ(repairHarmfulLink(found[0].path, kAddresses), RepairResult::NothingToRepair);

    // A file without write permission is refused and its content stays as it was.
    EXPECT_EQ(repairHarmfulLink(found[1].path, kAddresses), RepairResult::ReadOnly);
    EXPECT_EQ(readFile(found[1].path), harmful);
    EXPECT_EQ(repairHarmfulLink(menu + "/link.desktop", kAddresses), RepairResult::Failed);
    EXPECT_EQ(repairHarmfulLink(temp.file("none.desktop"), kAddresses), RepairResult::Failed);
    EXPECT_EQ(::unlink((menu + "/link.desktop").c_str()), 0);
}

TEST(ShortcutChecksTest, AddressesComeFromTheSettingsWithDefaults)
{
    test::TempProgramFolder program;
    const std::u16string settings = W(program.file("QzFree.ini"));
    // The settings file does not exist yet, so the three defaults apply.
    EXPECT_EQ(readAdvertisingAddresses(settings).size(), 3u);
    ASSERT_TRUE(
        writeFile(program.file("QzFree.ini"), "[HARMFULLINK]\nURL1=http://x.example/\nURL2=\n"));
    // URL1 replaces its default, the empty URL2 takes its default out, and the absent URL3 keeps
    // its own: 3 - 1 = 2 addresses.
    const auto addresses = readAdvertisingAddresses(settings);
    ASSERT_EQ(addresses.size(), 2u);
    EXPECT_EQ(addresses[0], "http://x.example/");
    EXPECT_EQ(addresses[1], U8(kDefaultAdvertisingAddresses[2]));
}

} // namespace
} // namespace qz::scan
