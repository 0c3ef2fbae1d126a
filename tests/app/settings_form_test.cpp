// The settings dialog's form: loading with the dialog's defaults, writing in its order.

#include "app/settings_form.h"

#include <gtest/gtest.h>

#include "common/settings.h"
#include "platform/text.h"
#include "tests/support/temp_folder.h"

namespace qz::settings {
namespace {

class SettingsFormTest : public ::testing::Test
{
protected:
    test::TempProgramFolder m_folder;
    // Initialised after m_folder, in the order of declaration: the path has to be worked out when
    // the temporary folder is already the program folder. Swapping the two members would point it
    // elsewhere.
    std::u16string m_file = settingsFilePath();

    // Returns void because ASSERT_TRUE needs that. A failure here leaves only this helper, not the
    // test that called it.
    void writeIni(const std::string& text)
    {
        ASSERT_TRUE(test::writeFile(m_folder.file("QzFree.ini"), text));
    }
    std::u16string read(Key key) { return readText(m_file, key, u"<none>"); }
};

TEST_F(SettingsFormTest, AFileWithoutItsSectionsGivesTheDialogsDefaults)
{
    // The file exists but holds only a foreign section, so the defaults come from missing keys and
    // not from a missing file.
    writeIni("[OTHER]\nX=1\n");
    const SettingsForm form = loadSettingsForm(m_file);
    EXPECT_EQ(form.scanMethod, 1);
    EXPECT_TRUE(form.scanMacro);
    // False although scanMacro is set, since it follows the scan method, which is 1 here.
    EXPECT_FALSE(form.macroEnabled());
    EXPECT_FALSE(form.scanCompress);
    EXPECT_FALSE(form.scanHeuristic);
    EXPECT_TRUE(form.scanGarbage);
    EXPECT_FALSE(form.scanRestore);
    EXPECT_TRUE(form.autoScan);
    EXPECT_FALSE(form.delayEnabled());
    EXPECT_EQ(form.autoScanItem, 2); // "20분"
    EXPECT_EQ(form.cleanMethod, 1);
    EXPECT_TRUE(form.cleanBackup);
    EXPECT_TRUE(form.realTime);
    EXPECT_TRUE(form.dualEngine);
    EXPECT_TRUE(form.updateBooting && form.updateHide && form.scheduleBack && form.gameMode);
}

TEST_F(SettingsFormTest, ReadsEachValueTheWayTheDialogShowsIt)
{
    struct Case
    {
        const char* ini;
        // Minutes become a list position: 5 is item 0 and 60 is item 4, while 45, which is not in
        // the list, falls to item 5 like 120. A scan method of 7 or "x" reads as 2, but a clean
        // method of 9 reads as 0.
        int scanMethod, autoScanItem, cleanMethod;
        // Only the exact "TRUE" turns it on: "true" gives false. The last case has no such key and
        // gets the default, true.
        bool dual;
    } const cases[] = {
        {"[SCAN]\nMETHOD=2\nAUTO_SCAN=5\n[CLEAN]\nMETHOD=2\n[ENGINE]\nACTION_ENGINE=TRUE\n", 2, 0,
         2, true},
        {"[SCAN]\nMETHOD=7\nAUTO_SCAN=60\n[CLEAN]\nMETHOD=0\n[ENGINE]\nACTION_ENGINE=true\n", 2, 4,
         0, false},
        {"[SCAN]\nMETHOD=1\nAUTO_SCAN=45\n[CLEAN]\nMETHOD=9\n[ENGINE]\nACTION_ENGINE=FALSE\n", 1, 5,
         0, false},
        {"[SCAN]\nMETHOD=x\nAUTO_SCAN=120\n[CLEAN]\nMETHOD=1\n", 2, 5, 1, true},
    };
    for (const Case& c : cases) {
        // Replaces the whole file, so no key of the case before remains.
        writeIni(c.ini);
        const SettingsForm form = loadSettingsForm(m_file);
        EXPECT_EQ(form.scanMethod, c.scanMethod) << c.ini;
        EXPECT_EQ(form.macroEnabled(), c.scanMethod != 1) << c.ini;
        EXPECT_EQ(form.autoScanItem, c.autoScanItem) << c.ini;
        EXPECT_EQ(form.cleanMethod, c.cleanMethod) << c.ini;
        EXPECT_EQ(form.dualEngine, c.dual) << c.ini;
    }
}

TEST_F(SettingsFormTest, WritesEveryKeyInOrderWithTheRealTimeStepBetween)
{
    writeIni("");
    SettingsForm form;
    form.scanMethod = 2;
    form.scanCompress = true;
    form.autoScan = false;
    form.autoScanItem = 4;
    form.cleanMethod = 0;
    form.realTime = false;
    form.dualEngine = false;
    form.gameMode = false;
    int steps = 0;
    // The step runs in the middle of the save and reads the file itself, so the writes before it
    // must already be visible there.
    ASSERT_TRUE(saveSettingsForm(m_file, form, [&](bool realTime) {
        ++steps;
        // The value handed over is form.realTime, set to false above.
        EXPECT_FALSE(realTime);
        // Everything before the step is written, nothing after it.
        EXPECT_EQ(read(keys::CleanBackup), u"TRUE");
        EXPECT_EQ(read(keys::ActionEngine), u"<none>");
        EXPECT_EQ(read(keys::GameMode), u"<none>");
    }));
    // Without this count a step that was never called would pass, its checks never having run.
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(read(keys::ScanMethod), u"2");
    EXPECT_EQ(read(keys::ScanCompress), u"TRUE");
    EXPECT_EQ(read(keys::AutoScanFlag), u"FALSE");
    EXPECT_EQ(read(keys::AutoScanMinutes), u"60");
    EXPECT_EQ(read(keys::CleanMethod), u"0");
    EXPECT_EQ(read(keys::RealTime), u"<none>"); // the caller's to write
    EXPECT_EQ(read(keys::ActionEngine), u"FALSE");
    EXPECT_EQ(read(keys::GameMode), u"FALSE");
    // Not changed in the form above, so the form's own default is written out as well.
    EXPECT_EQ(read(keys::ScheduleBack), u"TRUE");
    const SettingsForm back = loadSettingsForm(m_file);
    EXPECT_EQ(back.autoScanItem, 4); // "1시간" again

    // Nothing selected in the list writes "120"; neither method radio writes no method.
    form.autoScanItem = -1;
    form.scanMethod = 0;
    ASSERT_TRUE(saveSettingsForm(m_file, form, {}));
    EXPECT_EQ(read(keys::AutoScanMinutes), u"120");
    // Still the "2" of the first save: a method of 0 leaves the key as it was.
    EXPECT_EQ(read(keys::ScanMethod), u"2");
}

TEST_F(SettingsFormTest, SavingWhatWasLoadedRewritesTheSameValues)
{
    // Values such as METHOD=2, MACRO=FALSE and AUTO_SCAN=30 differ from the dialog's defaults, so
    // a key lost in the save would come back as its default and be noticed.
    writeIni("[SCAN]\nMETHOD=2\nMACRO=FALSE\nCOMPRESS=TRUE\nHEUR=TRUE\n_RESTORE=FALSE\n"
             "SCANGABAGE=FALSE\nAUTO_SCAN_FLAGE=FALSE\nAUTO_SCAN=30\n[CLEAN]\nMETHOD=2\n"
             "BACKUP=FALSE\n[REALTIME]\nREALTIME=TRUE\n[ENGINE]\nACTION_ENGINE=FALSE\n"
             "[UPDATE]\nUPDATE_BOOTING=FALSE\nUPDATE_HIDE=TRUE\n[ETC]\nSCHEDULEBACK=FALSE\n"
             "GAMEMODE=TRUE\n");
    const SettingsForm form = loadSettingsForm(m_file);
    ASSERT_TRUE(saveSettingsForm(m_file, form, {}));
    const SettingsForm again = loadSettingsForm(m_file);
    EXPECT_EQ(again.scanMethod, 2);
    EXPECT_EQ(again.autoScanItem, 3);
    EXPECT_EQ(again.cleanMethod, 2);
    EXPECT_FALSE(again.dualEngine);
    EXPECT_FALSE(again.scanMacro);
    EXPECT_TRUE(again.scanHeuristic);
    // The save had no step to call, and it neither changed nor removed this key.
    EXPECT_EQ(read(keys::RealTime), u"TRUE");
    // Searches the raw file, because reading back through the same keys would not show a change in
    // their spelling.
    for (const char* line : {"METHOD=2", "AUTO_SCAN=30", "ACTION_ENGINE=FALSE", "GAMEMODE=TRUE"})
        EXPECT_NE(test::readFile(m_folder.file("QzFree.ini")).find(line), std::string::npos)
            << line;
}

} // namespace
} // namespace qz::settings
