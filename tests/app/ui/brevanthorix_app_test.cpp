/*
 * Takes the application object through start-up, a second start and its exit inside a temporary
 * program folder. The fixture fills a StartupEnvironment with unique object names, a recorder for
 * started programs and a main window step that only counts its calls, and make() hands it to the
 * application. Tests then call InitInstance, which goes on to the window, or startUp, which does
 * not, and call waitForStartFiles before they look at files that start-up leaves for later.
 * Results are read from the recorders, from the folders and from logs switched on by environment
 * variables. The second start runs in a child process that is given the first one's names.
 */
#include "app/ui/shell/brevanthorix_app.h"

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "common/settings.h"
#include "app/ui/shell/main_window.h"
#include "common/user_data.h"
#include "components/QzMcEng/QzMcEng.h"
#include "controls/skin_button.h"
#include "framework/theme_library.h"
#include "platform/debug.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "records/write_log.h"
#include "tests/framework/pump.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace qz::app {
namespace {

// The process number keeps test programs running side by side apart, and the counter separates the
// names within one program. Sharing a name would make a start look like a second one.
std::string uniqueName(const char* what)
{
    static int counter = 0;
    return text::format("QzAppTest %s %d-%d", what, getpid(), ++counter);
}

// The default for containing is empty, which is found in every line, so all lines are returned.
std::vector<std::string> linesOf(const std::string& path, const std::string& containing = {})
{
    std::vector<std::string> result;
    const std::string all = test::readFile(path);
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        // A last line without a line end is kept. With one, start reaches the size of the text and
        // no empty line is added: "a\nb" and "a\nb\n" both give two lines.
        if (end == std::string::npos)
            end = all.size();
        const std::string line = all.substr(start, end - start);
        if (line.find(containing) != std::string::npos)
            result.push_back(line);
        start = end + 1;
    }
    return result;
}

// An application in a temporary program folder, with unique object names and recorded program
// starts; the main window is not run.
class App : public ::testing::Test
{
protected:
    // Tests also call this between two starts to get new names. It does not clear m_started or
    // m_runs.
    void SetUp() override
    {
        // The window's skinned buttons must never stop a test with their missing-skin box.
        static const bool theme = framework::loadThemeLibrary(QZ_BUILD_PROGRAM_DIR "/Theme000.so");
        (void)theme;
        controls::setSkinAlert([](const QString&, const QString&) {});
        m_environment.restoreEventName = text::fromUtf8(uniqueName("restore"));
        m_environment.instanceMutexName = text::fromUtf8(uniqueName("instance"));
        m_environment.windowClass = text::fromUtf8(uniqueName("class"));
        // Notes the file name and arguments as one line, such as "QzFUp /show". The folder is left
        // out because it is temporary. Returning true reports the program as started.
        m_environment.startProgram = [this](const std::string& program,
                                            const std::vector<std::string>& arguments) {
            std::string line(paths::fileName(program));
            for (const std::string& argument : arguments)
                line += " " + argument;
            m_started.push_back(line);
            return true;
        };
        // Ignores the window name it is asked for and answers from m_rightClickOpen, read at the
        // time of the call, so a test can change the answer after SetUp.
        m_environment.windowExists = [this](const std::u16string&) { return m_rightClickOpen; };
        m_environment.runMainWindow = [this](CBrevanthorixFreeDlg& window) {
            m_windowClass = window.windowClass();
            ++m_runs;
        };
    }

    std::unique_ptr<CBrevanthorixFreeApp> make(const std::u16string& commandLine)
    {
        return std::make_unique<CBrevanthorixFreeApp>(commandLine, m_environment);
    }

    test::TempProgramFolder m_program;
    StartupEnvironment m_environment;
    std::vector<std::string> m_started;
    std::u16string m_windowClass;
    bool m_rightClickOpen = false;
    int m_runs = 0;
};

TEST_F(App, StartsUpInOrderWithTracesAndTheCrashReporter)
{
    namespace fs = std::filesystem;
    // A module that writes each call it receives to the file named in QZ_FAKE_MODULE_LOG, which is
    // compared at the end of the test.
    fs::copy_file(QZ_SHELL_MODULES "/full/CalderwynBTU.so", m_program.file("CalderwynBTU.so"));
    // The marker file is empty: its presence alone turns the traces on.
    ASSERT_TRUE(test::writeFile(m_program.file("Debug_QzFree.ini"), ""));
    const std::string calls = m_program.root() + "/calls.log";
    const std::string debugFile = m_program.root() + "/debug.log";
    setenv("QZ_FAKE_MODULE_LOG", calls.c_str(), 1);
    setenv("QZ_DEBUG_OUTPUT", debugFile.c_str(), 1);
    // Makes the debug code take up the variable just set. The same call after unsetenv keeps later
    // tests in this process from writing to this file.
    debug::reloadSettings();

    const std::string traces = "CBrevanthorixFreeApp::InitInstance - ";
    std::vector<std::string> tracesAtUpdater;
    // Keeps the fixture's recorder, which the assignment below replaces, so the new function can
    // pass the call on and m_started is still filled.
    auto start = m_environment.startProgram;
    m_environment.startProgram = [&](const std::string& program,
                                     const std::vector<std::string>& arguments) {
        // Copies the traces at the moment the updater is started, which fixes its place in the
        // order.
        tracesAtUpdater = linesOf(debugFile, traces);
        return start(program, arguments);
    };
    std::unique_ptr<CBrevanthorixFreeApp> app = make(u"");
    // False is also the result of a good start: the window has already run inside the call, as
    // m_runs shows below.
    EXPECT_FALSE(app->InitInstance());
    unsetenv("QZ_FAKE_MODULE_LOG");
    unsetenv("QZ_DEBUG_OUTPUT");
    debug::reloadSettings();

    EXPECT_TRUE(app->debugFlag());
    std::vector<std::string> expected;
    for (int step : {4, 5, 6, 7, 8, 9, 9})
        expected.push_back(traces + std::to_string(step));
    EXPECT_EQ(linesOf(debugFile, traces), expected);
    // The updater starts after the fifth trace, so steps 4 to 8 are there and neither of the two
    // 9s is.
    EXPECT_EQ(tracesAtUpdater, std::vector<std::string>(expected.begin(), expected.begin() + 5));
    // The log databases are made while the window is: there by the first log entry.
    app->waitForStartFiles();
    EXPECT_TRUE(fs::exists(m_program.file("_LOG/LogScan.Qzf")));
    EXPECT_TRUE(fs::exists(m_program.file("Schedule.sdl")));
    EXPECT_EQ(m_started, std::vector<std::string>{"QzFUp /show"});
    EXPECT_EQ(m_runs, 1);
    EXPECT_EQ(m_windowClass, m_environment.windowClass);

    char today[16] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(today, sizeof today, "%Y-%m-%d", &local);
    // Whole lists are compared, so a call that is missing, added or out of order fails. The
    // version given to the reporter is the current local date, which is why that line is built at
    // run time.
    const std::vector<std::string> reporter = {
        "BT_InstallSehFilter",
        std::string("BT_SetAppVersion ") + today,
        "BT_SetAppName Brevanthorix프리",
        "BT_SetFlags 33",
        "BT_SetDumpType 65",
        "BT_SetSupportServer :9999",
        "BT_SetSupportURL https://support.brevanthorix.example/crash"};
    EXPECT_EQ(linesOf(calls), reporter);
}

TEST_F(App, NoTracesWithoutTheMarker)
{
    const std::string debugFile = m_program.root() + "/debug.log";
    // Debug output is switched on here as well, so it is the missing marker file alone that keeps
    // the traces away.
    setenv("QZ_DEBUG_OUTPUT", debugFile.c_str(), 1);
    debug::reloadSettings();
    std::unique_ptr<CBrevanthorixFreeApp> app = make(u"");
    EXPECT_FALSE(app->InitInstance());
    unsetenv("QZ_DEBUG_OUTPUT");
    debug::reloadSettings();
    EXPECT_FALSE(app->debugFlag());
    EXPECT_TRUE(linesOf(debugFile, "InitInstance").empty());
    EXPECT_EQ(app->programFolder(), m_program.programFolder());
    EXPECT_EQ(app->restoreFolder(), m_program.file("_RESTORE"));
    EXPECT_EQ(app->logFolder(), m_program.file("_LOG"));
    EXPECT_EQ(app->settingsFile(), text::fromUtf8(m_program.file("QzFree.ini")));
}

TEST_F(App, ASystemInstallationKeepsTheUsersDataInTheUsersOwnFolders)
{
    namespace fs = std::filesystem;
    // The program folder is someone else's: only its shipped files are read.
    const std::string shipped = m_program.file("QzFree.ini");
    // The line ends are CR LF and must arrive unchanged in the user's copy, which is compared byte
    // for byte below.
    ASSERT_TRUE(test::writeFile(shipped, "[CAPTION]\r\nTEXT=shipped\r\n"));
    const std::string data = m_program.home() + "/.local/share/brevanthorix";
    const std::string config = m_program.home() + "/.config/brevanthorix";
    struct Restore
    {
        // A destructor, so the override is also taken back when an ASSERT leaves the test early.
        // Later tests in this process would otherwise run as a system installation.
        ~Restore() { userdata::overrideOwnership(std::nullopt); }
    } restore;
    // Set before the application is made, so that its folders are worked out under this rule.
    userdata::overrideOwnership(false);

    std::unique_ptr<CBrevanthorixFreeApp> app = make(u"");
    ASSERT_TRUE(app->startUp());
    app->waitForStartFiles();
    EXPECT_EQ(app->programFolder(), m_program.programFolder());
    EXPECT_EQ(app->dataFolder(), data);
    EXPECT_EQ(app->restoreFolder(), data + "/_RESTORE");
    EXPECT_EQ(app->logFolder(), data + "/_LOG");
    EXPECT_EQ(app->settingsFile(), text::fromUtf8(config + "/QzFree.ini"));
    // Code that asks the settings module for the path, and not the application, must end up at the
    // same file.
    EXPECT_EQ(settings::settingsFilePath(), app->settingsFile());
    for (const char* made :
         {"_LOG/LogScan.Qzf", "_LOG/LogUpdate.Qzf", "_LOG/LogUtil.Qzf", "Schedule.sdl"}) {
        SCOPED_TRACE(made);
        EXPECT_TRUE(fs::exists(data + "/" + made));
        EXPECT_FALSE(fs::exists(m_program.file(made)));
    }
    for (const std::string& folder : {data, config, data + "/_LOG", data + "/_RESTORE/Adware",
                                      data + "/_RESTORE/Virus", data + "/_RESTORE/Gabage"}) {
        SCOPED_TRACE(folder);
        // owner_all is mode 0700: the group and others get no access to the user's folders.
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    }
    // The shipped settings are the first defaults, and every write goes to the user's copy.
    EXPECT_EQ(test::readFile(config + "/QzFree.ini"), "[CAPTION]\r\nTEXT=shipped\r\n");
    settings::writeText(app->settingsFile(), settings::keys::RealTime, u"FALSE");
    EXPECT_EQ(test::readFile(shipped), "[CAPTION]\r\nTEXT=shipped\r\n");
    // So do the logs written without a folder.
    records::WriteLog(records::LogRecord{records::kLogUtil, 0, u"QzAppTest", u"per user"});
    EXPECT_GT(fs::file_size(data + "/_LOG/LogUtil.Qzf"), 0u);
    EXPECT_FALSE(fs::exists(m_program.file("_LOG/LogUtil.Qzf")));
}

TEST_F(App, CommandLineDecidesHideFlagAndUpdater)
{
    // Only a line that is "/HIDE" as a whole, in either case, hides the window: "/HIDE x" does
    // not. Any text counts as a command line and keeps the updater from starting, as does an open
    // right-click window.
    struct Case
    {
        const char16_t* line;
        bool hide;
        bool present;
        bool rightClickOpen;
        bool updater;
    };
    const Case cases[] = {
        {u"", false, false, false, true},        {u"", false, false, true, false},
        {u"/HIDE", true, true, false, false},    {u"/hide", true, true, false, false},
        {u"/HIDE x", false, true, false, false}, {u"-x", false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text::toUtf8(c.line));
        // Cleared by hand, since the SetUp call below leaves the earlier entries in place.
        m_started.clear();
        m_rightClickOpen = c.rightClickOpen;
        SetUp(); // fresh object names for each start
        std::unique_ptr<CBrevanthorixFreeApp> app = make(c.line);
        ASSERT_TRUE(app->startUp());
        EXPECT_EQ(app->hideFlag(), c.hide);
        EXPECT_EQ(app->commandLinePresent(), c.present);
        EXPECT_EQ(m_started,
                  c.updater ? std::vector<std::string>{"QzFUp /show"} : std::vector<std::string>{});
    }
}

TEST_F(App, CaptionFromTheRegistry)
{
    // 49 characters is the longest caption taken. One of 50 is not shortened but replaced by the
    // default.
    const std::u16string longest(49, u'가');
    struct Case
    {
        std::optional<std::u16string> value;
        std::u16string caption;
    };
    const Case cases[] = {
        {std::nullopt, u"BrevanthorixFree"},
        {u"", u"BrevanthorixFree"},
        {u"Brevanthorix 프리", u"Brevanthorix 프리"},
        {longest, longest},
        {std::u16string(50, u'가'), u"BrevanthorixFree"},
    };
    for (const Case& c : cases) {
        // A case without a value writes nothing, so it has to be the first row: further down it
        // would find the caption of the row before.
        if (c.value) {
            ASSERT_TRUE(settings::WriteRegistryValue(HKEY_LOCAL_MACHINE, settings::kProductKey,
                                                     settings::kValueCaption, c.value->c_str()));
        }
        SetUp();
        std::unique_ptr<CBrevanthorixFreeApp> app = make(u"/HIDE");
        ASSERT_TRUE(app->startUp());
        EXPECT_EQ(app->caption().toStdU16String(), c.caption);
    }
}

TEST(InstallerRule, StartsOnlyOnOldWorkstations)
{
    EXPECT_TRUE(installerRuleStarts(SystemVersion{5, true}));
    EXPECT_FALSE(installerRuleStarts(SystemVersion{5, false}));
    EXPECT_FALSE(installerRuleStarts(SystemVersion{6, true}));
    // A version that cannot be told counts as old.
    EXPECT_TRUE(installerRuleStarts(std::nullopt));
    // The system the test runs on is never an old one, in agreement with IsVistaOrLater below.
    EXPECT_FALSE(installerRuleStarts(systemVersion()));
    EXPECT_TRUE(CBrevanthorixFreeApp::IsVistaOrLater());
}

TEST_F(App, NeverStartsTheInstallerHere)
{
    // With /HIDE the updater is not started either, so an empty m_started at the end speaks for
    // the installer calls alone.
    std::unique_ptr<CBrevanthorixFreeApp> app = make(u"/HIDE");
    ASSERT_TRUE(app->startUp());
    EXPECT_FALSE(app->RunInstaller(true));
    EXPECT_FALSE(app->RunInstaller(false));
    EXPECT_FALSE(app->RunInstallerServiceControl(1));
    EXPECT_TRUE(m_started.empty());
}

// What the malware cleaning could not delete is deleted at the next start, then forgotten.
TEST_F(App, StartCarriesOutTheDeletionsLeftForIt)
{
    const std::string left = m_program.home() + "/left.bin";
    ASSERT_TRUE(test::writeFile(left, "x"));
    ASSERT_TRUE(mceng::recordDeleteAtRestart(left));
    std::unique_ptr<CBrevanthorixFreeApp> app = make(u"/HIDE");
    ASSERT_TRUE(app->startUp());
    app->waitForStartFiles();
    EXPECT_FALSE(std::filesystem::exists(left));
    // The record goes too, so a later start does not delete a new file that has the same name.
    EXPECT_FALSE(std::filesystem::exists(mceng::deleteAtRestartRecordPath()));
}

TEST_F(App, ExitInstanceDeletesThePopup)
{
    std::unique_ptr<CBrevanthorixFreeApp> app = make(u"/HIDE");
    app->notices().environment().fileOpener = [](const QString&) {};
    ASSERT_TRUE(app->notices().showNotice(QStringLiteral("최신항목"), 190));
    // A QPointer turns null when its object is destroyed, which shows the deletion itself and not
    // just a cleared popup().
    const QPointer<CQzFree_MgrPopup> alive(app->notices().popup());
    ASSERT_FALSE(alive.isNull());
    EXPECT_EQ(app->ExitInstance(), 0);
    EXPECT_EQ(app->notices().popup(), nullptr);
    // No event loop runs in this test, so a deletion put off with deleteLater has to be carried
    // out by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive.isNull());
    EXPECT_EQ(theApp(), app.get());
}

// A second start: arguments are the event name, the mutex name and the program folder.
QZ_TEST_CHILD(secondStart)
{
    // The child is a new process and does not share the parent's override of the program folder.
    paths::overrideProgramFolder(arguments.at(2));
    StartupEnvironment environment;
    environment.restoreEventName = text::fromUtf8(arguments.at(0));
    environment.instanceMutexName = text::fromUtf8(arguments.at(1));
    bool touched = false;
    environment.startProgram = [&](const std::string&, const std::vector<std::string>&) {
        // Notes the call and reports success in one expression.
        return touched = true;
    };
    environment.runMainWindow = [&](CBrevanthorixFreeDlg&) { touched = true; };
    CBrevanthorixFreeApp app(u"", environment);
    const bool result = app.InitInstance();
    // InitInstance returns false after a normal start as well, so touched is what tells the two
    // apart. With an empty command line a first start would start the updater and run the window.
    return !result && !touched ? 0 : 1;
}

TEST_F(App, SecondStartWakesTheFirst)
{
    std::unique_ptr<CBrevanthorixFreeApp> app = make(u"/HIDE");
    // startUp and not InitInstance: this application holds the names of the first start while the
    // test makes the window itself.
    ASSERT_TRUE(app->startUp());
    CBrevanthorixFreeDlg window(*app);
    window.trayIcon().setTrayHostProbe([] { return true; });
    // Reports no connection, so the window's behaviour here does not depend on the network.
    window.environment().isConnected = [] { return false; };
    ASSERT_TRUE(window.Create(nullptr, framework::CDialogBase::Kind::Popup));
    // Hidden because of /HIDE; only the second start may bring it up.
    EXPECT_FALSE(window.isVisible());
    test::Child child = test::spawnChild(
        "secondStart", {text::toUtf8(m_environment.restoreEventName),
                        text::toUtf8(m_environment.instanceMutexName), m_program.programFolder()});
    // The wake-up reaches the window through the event loop, so events are pumped here first.
    // Waiting for the child's exit comes after, as that wait is not what shows the window.
    EXPECT_TRUE(test::pumpUntil([&] { return window.isVisible(); }));
    EXPECT_EQ(child.waitExit(), 0);
    // Waking takes back the hidden state as well as showing the window.
    EXPECT_FALSE(window.hiddenFlag());
}

} // namespace
} // namespace qz::app
