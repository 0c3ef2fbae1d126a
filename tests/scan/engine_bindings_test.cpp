/*
 * Tests how EngineBindings loads the scan libraries, binds their functions, starts them and lets
 * them go again, along with the option and text helpers the engines need. Symbolic links in a
 * temporary program folder decide which variant of a library is found, so a missing file or
 * function can be played through. Library calls, message boxes, pumps and close requests go into
 * one shared record in the order they happen, and most checks compare that record. It has to be
 * cleared before the step under test, and the links must exist before anything is bound.
 */
#include "scan/engine_bindings.h"

#include <map>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/message_box.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/scan/fake_log.h"
#include "tests/support/temp_folder.h"

namespace qz::scan {
namespace {

using test::fakes::calls;

constexpr const char* kLibraries[] = {"QzScFile", "QzMcEng", "QzCleanX", "QzExcept",
                                      "QzSvcMc",  "QzMCfg",  "QzSvcPc"};

// A program folder with the stand-ins linked in: every library from "full" unless a variant
// folder is named for it ("" leaves the library out).
class Bindings : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The record is shared by the whole process, so entries from an earlier test would
        // otherwise show up in this one's comparisons.
        test::fakes::clear();
        // Boxes are written to the same record as the library calls, which lets a test check their
        // order against each other. Answering IDOK at once keeps a test from waiting for a user.
        msgbox::setHandler(
            [](std::u16string_view text, std::u16string_view caption, unsigned flags) {
                test::fakes::record("box:" + U8(text) + "|" + U8(caption) + "|" +
                                    std::to_string(flags));
                return msgbox::IDOK;
            });
    }
    // The handler is process-wide too and would otherwise stay installed after the fixture is
    // gone.
    void TearDown() override { msgbox::setHandler({}); }

    void layout(const std::map<std::string, std::string>& variants = {})
    {
        for (const char* library : kLibraries) {
            const auto it = variants.find(library);
            const std::string folder = it == variants.end() ? "full" : it->second;
            if (folder.empty())
                continue;
            const std::string target =
                std::string(QZ_SCAN_FAKES) + "/" + folder + "/" + library + ".so";
            // A failed assertion leaves only layout(), not the test that called it. symlink() also
            // fails when the name exists, so call layout() once per program folder.
            ASSERT_EQ(
                ::symlink(target.c_str(), m_program.file(std::string(library) + ".so").c_str()), 0);
        }
    }

    BindingHooks hooks()
    {
        BindingHooks out;
        out.caption = u"Caption";
        out.pumpMessages = [] { test::fakes::record("pump"); };
        out.postClose = [] { test::fakes::record("close"); };
        return out;
    }

    // The call record without the pumps.
    static std::vector<std::string> callsWithoutPumps()
    {
        // The pumps are dropped where a test cares about the order of the engine calls but not
        // about how often messages are pumped between them.
        std::vector<std::string> out;
        for (const auto& entry : calls())
            if (entry != "pump")
                out.push_back(entry);
        return out;
    }

    // As a fixture member it outlives the EngineBindings a test body creates, so the links are
    // still there while the libraries are released.
    test::TempProgramFolder m_program;
};

// Builds the entry the message handler records, with the flags in decimal: box("x", 0x30) gives
// "box:x|Caption|48". The default caption matches the one set in hooks().
std::string box(const std::string& text, unsigned flags, const std::string& caption = "Caption")
{
    return "box:" + text + "|" + caption + "|" + std::to_string(flags);
}

TEST(EngineOptionsTest, FillRulesFollowTheSettings)
{
    struct Case
    {
        EngineSettings settings;
        std::int32_t executable, allFiles, backup;
        std::int16_t cleanAction;
        bool backupWanted;
    };
    // The first setting turns allFiles on only for "2", and the third turns backup on only for
    // "TRUE" in capitals. The second gives cleanAction 0 for "1", 2 for "3" and 1 for "2" or "0".
    // A backup is wanted unless both backup and cleanAction are 0, as in the second case.
    const Case cases[] = {
        {{u"2", u"1", u"TRUE", u"FALSE", u"FALSE"}, 1, 1, 1, 0, true},
        {{u"1", u"1", u"FALSE", u"TRUE", u"FALSE"}, 1, 0, 0, 0, false},
        {{u"2", u"2", u"FALSE", u"FALSE", u"FALSE"}, 1, 1, 0, 1, true},
        {{u"x", u"0", u"true", u"FALSE", u"FALSE"}, 1, 0, 0, 1, true},
        {{u"2", u"3", u"TRUE", u"TRUE", u"FALSE"}, 1, 1, 1, 2, true},
    };
    for (const Case& c : cases) {
        EngineOptions options = engineOptionsAtCreation();
        EXPECT_EQ(options.reserved24, 1);
        EXPECT_EQ(options.cleanAction, 2);
        fillEngineOptions(options, c.settings);
        EXPECT_EQ(options.executableTypes, c.executable);
        EXPECT_EQ(options.allFiles, c.allFiles);
        EXPECT_EQ(options.backup, c.backup);
        EXPECT_EQ(options.cleanAction, c.cleanAction);
        // Only the sum of the three fields is checked, not the value of each one.
        EXPECT_EQ(options.reserved8 + options.reserved12 + options.reserved20, 3);
        EXPECT_EQ(options.reserved16, 0);
        EXPECT_EQ(options.reserved24, 0);
        EXPECT_EQ(backupWanted(options), c.backupWanted);
        // The switch makes the two fields exclusive, whereas filling from the settings can leave
        // both at 1.
        setFileTypeSwitch(options, true);
        EXPECT_EQ(options.executableTypes, 0);
        EXPECT_EQ(options.allFiles, 1);
        setFileTypeSwitch(options, false);
        EXPECT_EQ(options.executableTypes, 1);
        EXPECT_EQ(options.allFiles, 0);
    }
}

TEST(EngineOptionsTest, EngineTextRefusesWhatItCannotCarryExactly)
{
    EXPECT_STREQ(toEngineText(u"/home/a/b.exe")->c_str(), "/home/a/b.exe");
    // 519 characters are the longest text accepted; one more is refused rather than cut short.
    EXPECT_TRUE(toEngineText(std::u16string(519, u'a')));
    EXPECT_FALSE(toEngineText(std::u16string(520, u'a')));
    // The explicit length keeps the embedded null in the string. An engine reading up to the first
    // null would see only "/a", a different path.
    EXPECT_FALSE(toEngineText(std::u16string(u"/a\0b", 4)));
    EXPECT_FALSE(toEngineText(std::u16string(1, char16_t(0xD800)))); // a lone surrogate
    EXPECT_STREQ(toEngineText(u"/홈/검사")->c_str(), "/홈/검사");
    // From here the same path must come out as code page bytes. The setting lies outside the test
    // and stays in force until it is set again, hence the call at the end.
    text::setAnsiCodePage("CP949");
    EXPECT_EQ(std::string(toEngineText(u"/홈/검사")->c_str()), text::toAnsi(u"/홈/검사"));
    EXPECT_FALSE(toEngineText(u"/\U0001F600")); // not in the code page: never a '?' path
    text::setAnsiCodePage("");
}

TEST(EngineOptionsTest, MalwareTableSizeSaturatesAt32Bits)
{
    // The table has 50 slots more than the pattern count, so a count of 0 still gives 53400 bytes.
    EXPECT_EQ(malwareTableBytes(0), 50u * 1068u);
    // 4021504 slots of 1068 bytes are the most that fit in 32 bits.
    EXPECT_EQ(malwareTableBytes(4021454), 4294966272u);
    // One slot more makes 4021505 * 1068 = 4294967340, above the 32-bit limit of 4294967295, so no
    // size is returned.
    EXPECT_FALSE(malwareTableBytes(4021455));
    // Wrapped, the sum would be 34 slots and look like a small valid table of 36312 bytes.
    EXPECT_FALSE(malwareTableBytes(0xFFFFFFF0u)); // count + 50 would wrap in 32 bits
}

TEST_F(Bindings, PageCreationBindsAndStartsInOrder)
{
    layout();
    EngineBindings bindings(hooks());
    ASSERT_TRUE(bindings.bindAtPageCreation());
    // Compared with the pumps included, so their places around QzExceptionInit are fixed as well.
    // Both service clients are initialised before their own control mapping.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "pump", "QzExceptionInit", "pump", "QzSvcManualCtrlInit",
                           "QzManualConfigInit", "QzSvcManualCtrlGUIControlMapping",
                           "QzSvcProcessCtrlInit", "QzSvcProcessCtrlGUIControlMapping"}));
    EXPECT_TRUE(bindings.manualScan.QzSvcManualCtrlScan);
    EXPECT_TRUE(bindings.exceptions.QzIsException);
    // Page creation binds only the services and the exception engine; the scan engines wait for
    // bindScanEngines().
    EXPECT_FALSE(bindings.enginesLoaded());
}

TEST_F(Bindings, PageCreationFailures)
{
    struct Case
    {
        std::map<std::string, std::string> variants;
        const char* zeroResult;
        std::vector<std::string> expected;
    };
    const std::string virusCaption = "QzFree - Virus 엔지 로딩";
    // A broken exception engine shows two boxes and posts no close, while the other failures end
    // in a close. With the mapping missing from QzSvcPc, QzSvcManualCtrlInit is not called either,
    // so the functions of both clients are looked up before either one starts. An init that
    // returns 0 closes without a box.
    const Case cases[] = {
        {{{"QzExcept", "noUninit"}},
         nullptr,
         {box("예외처리엔진 로드 오류 - QzExceptionUninitFunc", 0x30),
          box("ExcepEngineInit Error!!", 0)}},
        {{{"QzSvcMc", "noScan"}},
         nullptr,
         {"QzExceptionInit", box("QzSvcManualCtrlScan 로드 오류", 0x30, virusCaption), "close"}},
        {{{"QzSvcPc", "noMapping"}},
         nullptr,
         {"QzExceptionInit",
          box("QzSvcProcessCtrlGUIControlMapping 로드 오류", 0x30, "QzFree - Process 엔진 로딩"),
          "close"}},
        {{}, "QzSvcManualCtrlInit", {"QzExceptionInit", "QzSvcManualCtrlInit", "close"}},
        {{},
         "QzSvcProcessCtrlInit",
         {"QzExceptionInit", "QzSvcManualCtrlInit", "QzManualConfigInit",
          "QzSvcManualCtrlGUIControlMapping", "QzSvcProcessCtrlInit", "close"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.back());
        test::TempProgramFolder program;
        // Clearing also drops the results set for an earlier case. Otherwise the zero for
        // QzSvcManualCtrlInit would stop the last case too early, and for the same reason
        // setResult has to come after this.
        test::fakes::clear();
        for (const char* library : kLibraries) {
            const auto it = c.variants.find(library);
            const std::string target = std::string(QZ_SCAN_FAKES) + "/" +
                                       (it == c.variants.end() ? "full" : it->second) + "/" +
                                       library + ".so";
            ASSERT_EQ(::symlink(target.c_str(), program.file(std::string(library) + ".so").c_str()),
                      0);
        }
        if (c.zeroResult)
            test::fakes::setResult(c.zeroResult, 0);
        EngineBindings bindings(hooks());
        EXPECT_FALSE(bindings.bindAtPageCreation());
        EXPECT_EQ(callsWithoutPumps(), c.expected);
        // Runs after the comparison, so the calls made by the release do not count towards the
        // expected list.
        bindings.releaseAtPageDestruction(false);
    }
}

TEST_F(Bindings, ScanStartBindsFreshEnginesEachScan)
{
    layout();
    test::fakes::setResult("QzMcGetPatternVersion", 7);
    EngineBindings bindings(hooks());
    ASSERT_TRUE(bindings.bindScanEngines(true, true, true));
    const std::string folder = paths::programFolder();
    // The fake records the options pointer as a number, so this proves that LoadVdb receives the
    // bindings' own options object and not a copy.
    const std::string options =
        std::to_string(reinterpret_cast<std::uintptr_t>(&bindings.options()));
    EXPECT_EQ(callsWithoutPumps(),
              (std::vector<std::string>{"LoadVdb:" + folder + "/Vdb|" + folder + "|" + options,
                                        "QzSetParentHWnd", "QzSetParentHWnd",
                                        "QzMcLoadVdb:" + folder + "/Vdb", "QzMcGetEngineVersion",
                                        "QzMcGetPatternVersion", "QzMcSetParentHWnd"}));
    EXPECT_EQ(bindings.virusBinding(), VirusBinding::Ready);
    // The faked pattern version 7 plus the 50 extra slots makes 57.
    EXPECT_EQ(bindings.malwareResultTable().size(), 57u * 1068u);
    for (std::byte b : bindings.malwareResultTable())
        ASSERT_EQ(b, std::byte{0});
    EXPECT_TRUE(bindings.cleaner.function<decltype(::QzCleanerStart)>("QzCleanerStart"));
    EXPECT_TRUE(bindings.enginesLoaded());

    test::fakes::clear();
    // A second scan without a release in between has to free the old engines itself. The virus
    // engine is freed and loaded again before the malware engine's turn, which is why LoadVdb
    // directly follows QzFreeVdb.
    ASSERT_TRUE(bindings.bindScanEngines(true, true, false));
    const auto second = callsWithoutPumps();
    // Fatal on purpose, since the next lines index into the list.
    ASSERT_GE(second.size(), 3u);
    EXPECT_EQ(second[0], "QzFreeVdb");
    EXPECT_EQ(second[1].rfind("LoadVdb:", 0), 0u);
    EXPECT_NE(std::find(second.begin(), second.end(), "QzMcFreeVdb"), second.end());

    test::fakes::clear();
    bindings.releaseAtPageDestruction(true);
    EXPECT_EQ(callsWithoutPumps(), (std::vector<std::string>{"QzFreeVdb", "QzMcFreeVdb"}));
    EXPECT_FALSE(bindings.enginesLoaded());
    EXPECT_TRUE(bindings.malwareResultTable().empty());
}

TEST_F(Bindings, VirusEngineFailures)
{
    struct Case
    {
        std::string variant; // "" : the library is missing
        bool loadVdbFails;
        VirusBinding binding;
        std::vector<std::string> boxes;
        bool scanFileBound;
    };
    // None of these failures stops the scan; they differ in the state and in what the user sees. A
    // database that fails to load asks for a close but keeps its functions bound, while a missing
    // function leaves ScanFileVirus null. A missing engine version function is not reported at
    // all.
    const Case cases[] = {
        {"", false, VirusBinding::NotLoaded, {box("AVEngineInit Error!!", 0x30)}, false},
        {"noLoadVdb",
         false,
         VirusBinding::Incomplete,
         {box("LoadVdb function not found!", 0x30)},
         false},
        {"full", true, VirusBinding::DatabaseFailed, {"close"}, true},
        {"noScanClean",
         false,
         VirusBinding::Incomplete,
         {box("ScanCleanFileVirus function not found!", 0)},
         false},
        {"noEngineVersion", false, VirusBinding::Incomplete, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        test::TempProgramFolder program;
        test::fakes::clear();
        if (!c.variant.empty()) {
            const std::string target =
                std::string(QZ_SCAN_FAKES) + "/" + c.variant + "/QzScFile.so";
            ASSERT_EQ(::symlink(target.c_str(), program.file("QzScFile.so").c_str()), 0);
        }
        if (c.loadVdbFails)
            test::fakes::setResult("LoadVdb", 0);
        EngineBindings bindings(hooks());
        EXPECT_TRUE(bindings.bindScanEngines(true, false, false)); // the scan goes on
        EXPECT_EQ(bindings.virusBinding(), c.binding);
        std::vector<std::string> shown;
        for (const auto& entry : calls())
            if (entry.starts_with("box:") || entry == "close")
                shown.push_back(entry);
        EXPECT_EQ(shown, c.boxes);
        EXPECT_EQ(bindings.virus.ScanFileVirus != nullptr, c.scanFileBound);
        const auto all = calls();
        // The parent window is set twice even when the database failed to load, but not when
        // binding was incomplete.
        EXPECT_EQ(std::count(all.begin(), all.end(), "QzSetParentHWnd"), c.scanFileBound ? 2 : 0);
        bindings.releaseAtPageDestruction(false);
    }
}

TEST_F(Bindings, MalwareEngineFailuresStopTheScan)
{
    struct Case
    {
        std::string variant;
        long patterns;
        std::string message;
    };
    // The last case has a complete library but one pattern too many for a 32-bit table size, so it
    // ends in the out-of-memory box.
    const Case cases[] = {
        {"", 1, box("QzMcEng.dll Not Found", 0)},
        {"noScanFile", 1, box("QzMcScanFile Function Not Found.", 0)},
        {"full", 4021455, box("메모리가 부족합니다.", 0x30)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        test::TempProgramFolder program;
        test::fakes::clear();
        test::fakes::setResult("QzMcGetPatternVersion", c.patterns);
        if (!c.variant.empty()) {
            const std::string target = std::string(QZ_SCAN_FAKES) + "/" + c.variant + "/QzMcEng.so";
            ASSERT_EQ(::symlink(target.c_str(), program.file("QzMcEng.so").c_str()), 0);
        }
        EngineBindings bindings(hooks());
        EXPECT_FALSE(bindings.bindScanEngines(false, true, true));
        std::vector<std::string> shown;
        for (const auto& entry : calls())
            if (entry.starts_with("box:"))
                shown.push_back(entry);
        // Two boxes each time: the precise cause first, then the general message that the engine
        // could not start.
        EXPECT_EQ(shown, (std::vector<std::string>{c.message, box("MCEngineInit Error!!", 0)}));
        EXPECT_TRUE(bindings.malwareResultTable().empty());
        EXPECT_FALSE(bindings.cleaner.module.isLoaded()); // the scan did not get that far
        if (c.variant == "noScanFile") {
            EXPECT_TRUE(bindings.malware.module.isLoaded()); // stays loaded, as designed
            EXPECT_TRUE(bindings.malware.QzMcScanCookie);
            // Binding stops at the first function that is missing: QzMcScanCookie is already set
            // by then, and QzMcFreeVdb is still null.
            EXPECT_FALSE(bindings.malware.QzMcFreeVdb);
        }
        bindings.releaseAtPageDestruction(true);
    }
}

TEST_F(Bindings, VirusEngineWithoutFreeVdbStaysLoadedAndSaysSoEachTime)
{
    layout({{"QzScFile", "noFreeVdb"}});
    EngineBindings bindings(hooks());
    ASSERT_TRUE(bindings.bindScanEngines(true, false, false));
    // The second round shows that a failed unload changes nothing: the library is still loaded,
    // and the next attempt reports the same box again.
    for (int i = 0; i < 2; ++i) {
        test::fakes::clear();
        bindings.unloadEngines(false);
        EXPECT_EQ(calls(), (std::vector<std::string>{box("QzFreeVdb function not found!", 0)}));
        EXPECT_TRUE(bindings.virus.module.isLoaded());
    }
}

TEST_F(Bindings, PageDestructionFreesInOrderAndKeepsTheProcessClient)
{
    layout();
    EngineBindings bindings(hooks());
    ASSERT_TRUE(bindings.bindAtPageCreation());
    ASSERT_TRUE(bindings.bindScanEngines(true, true, true));
    test::fakes::clear();
    bindings.releaseAtPageDestruction(true);
    // The scan engines go first, then the manual scan client and its configuration, and the
    // exception engine last, although it was started first. No call is recorded for the process
    // client, which stays loaded.
    EXPECT_EQ(calls(), (std::vector<std::string>{"QzFreeVdb", "QzMcFreeVdb", "QzSvcManualCtrlFree",
                                                 "QzManualConfigFree", "QzExceptionUninit"}));
    EXPECT_FALSE(bindings.manualScan.module.isLoaded());
    EXPECT_FALSE(bindings.exceptions.module.isLoaded());
    EXPECT_TRUE(bindings.processScan.module.isLoaded());
}

} // namespace
} // namespace qz::scan
