// The scan page end to end: real scans of a small fixture tree with the built engines and
// service clients in a temporary program folder, the service path against a stand-in service,
// the records of the service and the garbage cleaner, stopping, progress ceilings, cleaning.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "app/ui/scan/result_tree_view.h"
#include "app/ui/scan/scan_page.h"
#include "common/message_box.h"
#include "components/QzSvcClient/records.h"
#include "controls/skin_button.h"
#include "framework/resources.h"
#include "framework/application.h"
#include "framework/theme_library.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "records/log_database.h"
#include "records/statements.h"
#include "records/write_log.h"
#include "tests/components/QzSvcClient/fake_service.h"
#include "tests/framework/screenshot.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"

namespace qz::app {
namespace {

namespace fs = std::filesystem;
using scan::Category;
using svcclient::ServiceResult;
using test::builtProgramFolder;
using test::eicar;

// The windows of this executable use the build's skin library; were it missing, the skinned
// buttons' alert is recorded instead of stopping the tests on a box.
class SkinLibrary : public ::testing::Environment
{
public:
    // Runs once before the first test of the program, so the windows of later tests find the skin
    // library loaded or the alert replaced.
    void SetUp() override
    {
        if (!framework::loadThemeLibrary())
            controls::setSkinAlert([](const QString&, const QString&) {});
    }
};
// The variable exists for its initialiser, which registers the environment before main runs the
// tests. GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kSkinLibrary =
    ::testing::AddGlobalTestEnvironment(new SkinLibrary);

// makeTree copies clam.exe from this folder. The copy throws if the file is not installed, and the
// test then fails.
constexpr char kTestFiles[] = "/usr/share/clamav-testfiles";

QString Q(const std::string& utf8)
{
    return QString::fromStdString(utf8);
}

std::u16string W16(const std::string& utf8)
{
    return text::fromUtf8(utf8);
}

// Gives each test its own program folder, log databases and page, and records what the page tells
// the outside: questions, message boxes, status lines, tray changes and the way home. A test sets
// its options, calls createPage, starts a scan and then reads these records.
class ScanPageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Comes first, before the test body makes a page or a fake service.
        test::useUniqueServiceInstance();
        const std::string built = builtProgramFolder();
        // The components are copied instead of used in place, so a test can change the program
        // folder, for instance by adding signatures, without touching the build.
        for (const char* component : {"QzScFile.so", "QzMcEng.so", "QzCleanX.so", "QzExcept.so",
                                      "QzSvcMc.so", "QzSvcPc.so", "QzMCfg.so", "Theme000.so"})
            fs::copy_file(built + "/" + component, m_program.file(component),
                          fs::copy_options::overwrite_existing);
        // The recursive iterator used on the copy yields what lies inside Vdb but not Vdb itself,
        // which is why the folder gets a chmod of its own after the loop.
        fs::copy(built + "/Vdb", m_program.file("Vdb"),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // The engines load signatures only from folders no other account may write.
        for (const auto& entry : fs::recursive_directory_iterator(m_program.file("Vdb")))
            ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
        ::chmod(m_program.file("Vdb").c_str(), 0755);
        // The databases have to exist before a scan writes its record; scanLog later opens the
        // scan log from this same folder.
        records::CreateLogDatabases(m_program.file("_LOG"), m_program.programFolder());

        // Just a path at this point. The folder comes into being in the tests that call makeTree
        // or build a tree of their own.
        m_files = m_temp.file("files");
        // Message boxes are answered with OK at once, so none blocks a test. Text and caption go
        // into two lists whose entries match by index.
        msgbox::setHandler([this](std::u16string_view text, std::u16string_view caption, unsigned) {
            m_boxes.push_back(text::toUtf8(text));
            m_boxCaptions.push_back(text::toUtf8(caption));
            return msgbox::IDOK;
        });
    }

    void TearDown() override
    {
        // The page goes first, since its callbacks use this fixture. The box handler also captures
        // the fixture and is taken out next. The locked folders get their mode back last, as a
        // folder with mode 0 cannot be listed, and so not removed, by an ordinary user.
        m_page.reset();
        msgbox::setHandler({});
        for (const std::string& locked : m_locked)
            ::chmod(locked.c_str(), 0755);
    }

    void set(settings::Key key, const char16_t* value)
    {
        // Writes straight to the settings file. A value has to be there before the step that reads
        // it: RealAuto before createPage, for example.
        ASSERT_TRUE(settings::writeText(settings::settingsFilePath(), key, value));
    }

    // The fixture tree: EICAR copies, ClamAV's test program, an excluded folder, a symbolic
    // link loop, a link to an infected file, an unreadable folder and a clean file.
    void makeTree()
    {
        fs::create_directories(m_files + "/sub/deep");
        fs::create_directories(m_files + "/skipme");
        fs::create_directories(m_files + "/locked");
        ASSERT_TRUE(test::writeFile(m_files + "/eicar.com", eicar()));
        ASSERT_TRUE(test::writeFile(m_files + "/sub/deep/eicar.txt", eicar()));
        ASSERT_TRUE(test::writeFile(m_files + "/skipme/eicar.com", eicar()));
        // Written while the folder is still open; the mode is set to 0 further down, after which
        // an ordinary user could no longer create the file.
        ASSERT_TRUE(test::writeFile(m_files + "/locked/eicar.com", eicar()));
        ASSERT_TRUE(test::writeFile(m_files + "/clean.txt", "nothing to see"));
        fs::copy_file(std::string(kTestFiles) + "/clam.exe", m_files + "/clam.exe");
        // The target "." is relative to the folder holding the link, so "loop" leads back to the
        // top of the tree and a walk that followed it would go round in circles.
        fs::create_directory_symlink(".", m_files + "/loop");
        fs::create_symlink("eicar.com", m_files + "/link.com");
        ::chmod((m_files + "/locked").c_str(), 0);
        // Remembered so that TearDown can reopen the folder. The exception entry set next is in
        // capitals while the folder is "skipme", so leaving that folder out also depends on a
        // match that ignores case.
        m_locked.push_back(m_files + "/locked");
        set({u"Exception", u"Max"}, u"1");
        set({u"Exception", u"0"}, u"SKIPME");
    }

    void createPage(std::function<bool(const QString&, const QString&)> answer = {})
    {
        // The callbacks are handed over before Create, so they are in place for whatever the page
        // reports while it is being made.
        m_page = std::make_unique<CSub_Scan_Real>();
        CSub_Scan_Real::Shell shell;
        // The question is recorded before the answer is worked out, so an answer function can
        // count how often it was asked, the present time included. Without an answer function each
        // question is confirmed.
        shell.ask = [this, answer](int, const QString& first, const QString& second) {
            m_questions << first;
            m_statusAtQuestion << m_page->GetDlgItemText(CSub_Scan_Real::kStatusId);
            return answer ? answer(first, second) : true;
        };
        shell.goHome = [this] { ++m_wentHome; };
        shell.trayScanning = [this](bool on) { m_tray << on; };
        shell.lastScanStored = [this] { ++m_lastScanShown; };
        // The hook runs inside the page's own report of the status, so a test can act in the
        // middle of a scan. It is looked up at each report and may therefore be set after
        // createPage.
        shell.statusShown = [this](const QString& status) {
            m_statuses << status;
            if (m_onStatus)
                m_onStatus(status);
        };
        m_page->setShell(shell);
        ASSERT_TRUE(m_page->Create(nullptr, framework::CDialogBase::Kind::Popup));
        m_page->ShowWindow(SW_SHOW);
    }

    // What the scan-target page does for a start.
    void startScan(const std::string& targets, bool registry, bool cookies, bool files,
                   bool scheduled = true)
    {
        // The order matters: PrepareScan resets the page, the choices follow, InitEngines comes
        // after them and RunScan last. A choice made before PrepareScan could be lost.
        m_page->PrepareScan();
        m_page->setScanRunning(true);
        m_page->setTargetList(W16(targets));
        m_page->setMalwareAreas(registry, cookies, files);
        // A target list shorter than two characters counts as no files: "" switches the file scan
        // off, "/a" switches it on.
        m_page->setFileTargets(targets.size() >= 2);
        m_page->setScheduled(scheduled);
        m_page->InitEngines();
        // Returns when the page's own scan is over, though answers from a service may still arrive
        // afterwards.
        m_page->RunScan();
    }

    // The captions are sorted, so comparisons made with this helper say which lines exist but
    // nothing about their order in the tree.
    std::vector<std::string> captions(Category category) const
    {
        std::vector<std::string> out;
        scan::ResultTree& tree = m_page->resultTree();
        for (scan::LineId id : tree.itemLines(category))
            out.push_back(text::toUtf8(tree.line(id)->caption));
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string categoryCaption(Category category) const
    {
        scan::ResultTree& tree = m_page->resultTree();
        return text::toUtf8(tree.line(tree.categoryLine(category))->caption);
    }

    QString label(int id) const { return m_page->GetDlgItemText(id); }

    // Waits at most 1000 rounds of 10 ms, about ten seconds, and handles window messages
    // meanwhile. The condition is evaluated once more for the result, so it must be repeatable.
    bool pumpUntil(const std::function<bool()>& condition)
    {
        for (int round = 0; round < 1000 && !condition(); ++round)
            framework::PumpFor(10);
        return condition();
    }

    void sendCopyData(std::uintptr_t code, const void* data, DWORD size)
    {
        // The record lives on the stack, which is enough because send returns after the page has
        // handled it. The cast is needed as the structure holds a non-const pointer.
        COPYDATASTRUCT record{code, size, const_cast<void*>(data)};
        m_page->send(WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record));
    }
    void sendResult(std::uintptr_t code, const ServiceResult& result)
    {
        // The full size of the structure is passed, because the page rejects a detection record of
        // another size.
        sendCopyData(code, &result, sizeof result);
    }

    // Reads the scan log back from its file as "name|contents" rows. If the database cannot be
    // opened, a marker row is returned, so that a comparison fails with a readable reason.
    std::vector<std::u16string> scanLog() const
    {
        std::vector<std::u16string> out;
        records::CQzLogDatabase db;
        if (!db.open(records::logFilePath(m_program.file("_LOG"), records::kLogScan),
                     records::kDefaultDatabasePassword))
            return {u"<cannot open>"};
        std::optional<records::RecordSet> rows = records::selectAllLogs(db);
        for (; rows && !rows->atEnd(); rows->moveNext())
            out.push_back(rows->field(u"LOG_NAME") + u"|" + rows->field(u"LOG_Contents"));
        return out;
    }

    // The folders are declared before the page, so they outlive it even if TearDown did not run.
    test::TempProgramFolder m_program;
    test::TempFolder m_temp;
    std::string m_files;
    std::vector<std::string> m_locked;
    std::unique_ptr<CSub_Scan_Real> m_page;
    std::vector<std::string> m_boxes;
    std::vector<std::string> m_boxCaptions;
    QStringList m_questions;
    QStringList m_statusAtQuestion; // the status line when each question came
    QStringList m_statuses;
    QList<bool> m_tray;
    int m_wentHome = 0;
    int m_lastScanShown = 0; // the main window was told of the stored "Last Scan"
    // Empty until a test sets it; a test may replace it between two scans on the same page.
    std::function<void(const QString&)> m_onStatus;
};

TEST_F(ScanPageTest, ARealScanFindsEveryCategoryCountsAndRecordsIt)
{
    makeTree();
    // Malware: a registry key of the test rules and a miner configuration in the home folder.
    HKEY key = nullptr;
    // The handle is needed just to create the key. Closing it leaves the key in place for the
    // registry phase to find.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\QzTest\\MalwareKey", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_TRUE(test::writeFile(m_program.home() + "/pool.json",
                                "{\"url\": \"stratum+tcp://pool.example:3333\", \"algo\": "
                                "\"randomx\"}"));
    // Unneeded information: a thumbnail cache.
    const char* cache = std::getenv("XDG_CACHE_HOME");
    // An unset and an empty XDG_CACHE_HOME are treated alike and lead to .cache in the home
    // folder.
    const std::string thumbnails =
        (cache && *cache ? std::string(cache) : m_program.home() + "/.cache") +
        "/thumbnails/normal";
    fs::create_directories(thumbnails);
    ASSERT_TRUE(test::writeFile(thumbnails + "/0123.png", "png"));

    createPage();
    bool shotMidScan = false;
    QString midShot;
    bool midClean = true;
    m_onStatus = [&](const QString& status) {
        // The walk can report "sub" again when it comes back from "deep", so the flag keeps the
        // first visit. It is set before messages are pumped, since pumping could bring another
        // status into this hook.
        if (!shotMidScan && status.endsWith(QStringLiteral("/sub/"))) {
            shotMidScan = true;
            // Pending messages are handled first, so that the picture shows the page's state at
            // this moment, and not before the last repaint.
            framework::PumpMessages();
            midShot = test::saveScreenshot(*m_page, QStringLiteral("scan_page_mid_scan"));
            midClean = m_page->GetDlgItem(CSub_Scan_Real::kCleanId)->isEnabled();
        }
    };
    startScan(m_files, true, false, true, false);
    const QString endShot = test::saveScreenshot(*m_page, QStringLiteral("scan_page_after_scan"));
    // What the user sees: mid-scan the clean button wears the disabled face, at the end the
    // normal one; the counters and the result tree's captions are drawn with dots, not commas.
    const QRect clean = m_page->GetDlgItem(CSub_Scan_Real::kCleanId)->geometry();
    // One pixel is compared: the left edge at half the button's height, in the screenshot and at
    // the same place in the bitmap. It lies away from the caption.
    const auto facePixel = [&](const QString& shot) {
        return QImage(shot).pixelColor(clean.topLeft() + QPoint(0, clean.height() / 2)).rgb();
    };
    const auto bitmapPixel = [&](int id) {
        return framework::loadBitmap(id).toImage().pixelColor(0, clean.height() / 2).rgb();
    };
    ASSERT_FALSE(midShot.isEmpty());
    ASSERT_FALSE(endShot.isEmpty());
    EXPECT_FALSE(midClean);
    EXPECT_EQ(facePixel(midShot), bitmapPixel(7060));
    EXPECT_EQ(facePixel(endShot), bitmapPixel(7024));
    // Guards the two comparisons above: if both faces had the same colour at that pixel, they
    // would prove nothing.
    EXPECT_NE(bitmapPixel(7060), bitmapPixel(7024));

    const bool root = ::geteuid() == 0;
    // These are the infected files reached by the walk: "loop", "link.com" and the copy below
    // "skipme" must be missing from the tree.
    std::vector<std::string> viruses = {m_files + "/clam.exe", m_files + "/eicar.com",
                                        m_files + "/sub/deep/eicar.txt"};
    if (root) // root reads the folder whatever its mode
        viruses.push_back(m_files + "/locked/eicar.com");
    std::sort(viruses.begin(), viruses.end());
    EXPECT_EQ(captions(Category::Virus), viruses) << "no link followed, the exception skipped";

    const std::vector<std::string> malware = captions(Category::Malware);
    EXPECT_NE(std::find(malware.begin(), malware.end(), m_program.home() + "/pool.json"),
              malware.end());
    EXPECT_TRUE(std::any_of(malware.begin(), malware.end(), [](const std::string& line) {
        return line.find("QzTest\\MalwareKey") != std::string::npos;
    }));
    EXPECT_EQ(captions(Category::Garbage), std::vector<std::string>{thumbnails + "/0123.png"});
    EXPECT_TRUE(captions(Category::Compressed).empty());

    scan::ResultTree& tree = m_page->resultTree();
    const int malwareCount = tree.categoryCount(Category::Malware);
    EXPECT_EQ(categoryCaption(Category::Virus),
              "바이러스 (" + std::to_string(viruses.size()) + ")");
    EXPECT_EQ(categoryCaption(Category::Garbage), "불필요정보 (1)");
    EXPECT_EQ(categoryCaption(Category::Compressed), "압축 파일") << "no line, no count";
    // Unneeded information has a counter of its own and does not raise the number of infections.
    EXPECT_EQ(m_page->infectedCount(), malwareCount + static_cast<int>(viruses.size()));
    EXPECT_EQ(m_page->garbageCount(), 1);
    EXPECT_EQ(label(CSub_Scan_Real::kInfectedId), QString::number(m_page->infectedCount()));
    EXPECT_GE(m_page->scannedCount(), 6);

    // The group of the two EICAR copies and the tree control's lines.
    const QStringList lines = m_page->treeControl()->dump();
    // For an ordinary user three files are infected, so the group heading ends in "(2)"; for root
    // it is "(3)". The heading is indented by two spaces, its files by four.
    const int eicarCopies = static_cast<int>(viruses.size()) - 1; // all but clam.exe
    EXPECT_TRUE(
        lines.contains(QStringLiteral("  [x] Brevanthorix.Test.EICAR (%1)").arg(eicarCopies)))
        << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("    [x] ") + Q(m_files + "/eicar.com")));

    // The end.
    EXPECT_TRUE(m_page->finished());
    EXPECT_FALSE(m_page->isScanRunning());
    EXPECT_EQ(label(CSub_Scan_Real::kStopId), QStringLiteral("종료"));
    EXPECT_TRUE(m_page->GetDlgItem(CSub_Scan_Real::kCleanId)->isEnabled());
    EXPECT_EQ(label(CSub_Scan_Real::kStatusId),
              QStringLiteral("검사가 정상적으로 종료 되었습니다.!"));
    EXPECT_EQ(label(CSub_Scan_Real::kStatusCaptionId), QStringLiteral("검사 결과 :"));
    EXPECT_EQ(label(CSub_Scan_Real::kFileId),
              QStringLiteral("악성코드 : %1, 바이러스 : %2, 불필요 정보 : 1 발견")
                  .arg(malwareCount)
                  .arg(viruses.size()));
    // The tray is switched on once and off once in the whole scan.
    EXPECT_EQ(m_tray, (QList<bool>{true, false}));
    EXPECT_EQ(settings::LastScanText(), u"오늘");
    EXPECT_EQ(m_lastScanShown, 1);
    const std::u16string start = u"QzFreeScan|BrevanthorixFree Scan 시작 - 악성 레지/악성 파일 - ";
    const std::u16string list = W16(m_files);
    // The log takes a target list of up to 100 characters whole. A longer one is cut to its first
    // 30 characters and five dots, so 101 characters become 35.
    EXPECT_EQ(scanLog(), (std::vector<std::u16string>{
                             start + (list.size() <= 100 ? list : list.substr(0, 30) + u".....")}));
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(m_boxes.empty()) << m_boxes.front();
    // No service runs: the client ends the hand-overs at once, while the unneeded-information
    // phase runs; the notice waits for the scan's own end.
    EXPECT_EQ(m_questions, QStringList{QStringLiteral("검사가 완료 되었습니다.")});
    EXPECT_EQ(m_statusAtQuestion,
              QStringList{QStringLiteral("검사가 정상적으로 종료 되었습니다.!")});
    EXPECT_TRUE(m_statuses.contains(QStringLiteral("메모리 검사 중")));
    EXPECT_TRUE(shotMidScan) << m_statuses.join(u'\n').toStdString();

    // Cleaning the checked lines deletes the infected files ("2": delete, always backed up).
    set(settings::keys::CleanMethod, u"2");
    // The same page is used again. PrepareScan drops the lines of the first scan, which is why a
    // single virus line is expected afterwards.
    m_page->PrepareScan();
    m_page->setScanRunning(true);
    m_page->setTargetList(W16(m_files + "/eicar.com"));
    m_page->setMalwareAreas(false, false, false);
    // This choice has no parameter in startScan, so the steps are written out here, in the same
    // order.
    m_page->setUnneededInformation(false);
    m_page->setFileTargets(true);
    m_page->setScheduled(true);
    m_page->InitEngines();
    m_page->RunScan();
    ASSERT_EQ(captions(Category::Virus), std::vector<std::string>{m_files + "/eicar.com"});
    // Cleaning by the local engine is over when the command returns, so the file can be checked at
    // once.
    m_page->sendCommand(CSub_Scan_Real::kCleanId);
    EXPECT_FALSE(fs::exists(m_files + "/eicar.com"))
        << label(CSub_Scan_Real::kStatusId).toStdString() << " "
        << m_page->treeControl()->dump().join(u'\n').toStdString() << " "
        << (m_boxes.empty() ? "" : m_boxes.back());
    EXPECT_EQ(m_page->cleanedCount(), 1);
    EXPECT_EQ(label(CSub_Scan_Real::kCleanedId), QStringLiteral("1"));
    // A copy in the restore folder shows that deletion did not lose the file.
    EXPECT_FALSE(fs::is_empty(m_program.file("_RESTORE/Virus"))) << "backed up first";
}

TEST_F(ScanPageTest, StopAsksPausesAndEndsTheWalk)
{
    makeTree();
    int stopQuestions = 0;
    // The stop question is refused the first time and confirmed the second. For other questions
    // the count decides: it is 1 at the first asking, which gives Cancel, and 2 at the next, which
    // gives OK.
    createPage([&](const QString& first, const QString&) {
        if (first == QStringLiteral("정말 중지 하시겠습니까?"))
            return ++stopQuestions > 1; // cancel the first, confirm the second
        return m_wentHome >= 0 && m_questions.count(first) > 1;
    });
    // The stop is pressed on entering "sub", where the answer is Cancel and the walk goes on, and
    // again on entering "deep", where OK ends it.
    m_onStatus = [&](const QString& status) {
        if (status.endsWith(QStringLiteral("/sub/")) || status.endsWith(QStringLiteral("/deep/")))
            m_page->sendCommand(CSub_Scan_Real::kStopId);
    };
    set(settings::keys::ScanGarbage, u"FALSE");
    startScan(m_files, false, false, false);

    EXPECT_EQ(stopQuestions, 2);
    EXPECT_TRUE(m_page->finished());
    EXPECT_TRUE(m_page->stopRequested());
    // The walk ended at "deep": its file was never scanned; the folders before "sub" were.
    std::vector<std::string> scanned = {m_files + "/clam.exe", m_files + "/eicar.com"};
    if (::geteuid() == 0) // root reads the locked folder whatever its mode
        scanned.push_back(m_files + "/locked/eicar.com");
    EXPECT_EQ(captions(Category::Virus), scanned);
    EXPECT_EQ(label(CSub_Scan_Real::kStopId), QStringLiteral("종료"));

    // Leaving with uncleaned lines asks first; Cancel stays, OK goes home.
    m_questions.clear();
    // The same button leaves the page now that the scan has ended; its caption has changed
    // accordingly.
    m_page->sendCommand(CSub_Scan_Real::kStopId);
    EXPECT_EQ(m_questions, QStringList{QStringLiteral("정말 종료 하시겠습니까?")});
    EXPECT_EQ(m_wentHome, 0);
    m_page->sendCommand(CSub_Scan_Real::kStopId);
    EXPECT_EQ(m_wentHome, 1);
    // Going home also unloads the engines.
    EXPECT_FALSE(m_page->enginesLoaded());
}

TEST_F(ScanPageTest, StopDuringTheMemoryPhaseEndsOnlyThatPhase)
{
    makeTree();
    // A service that takes the first process of the memory scan and keeps it until the test
    // ends: the client never reaches its end, so only the stop ends the wait.
    std::atomic<bool> release{false};
    // Requests on the process channel are held in 5 ms sleeps until the flag is set; other
    // channels get an empty answer at once.
    test::FakeService service([&](svcnames::Channel channel, std::u16string) {
        while (channel == svcnames::PScanQuery && !release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::vector<std::u16string>{};
    });
    ASSERT_TRUE(service.created());
    // Declared after the service and therefore destroyed before it, also when an ASSERT leaves the
    // test early. Without this the service would wait for a thread that is still looping.
    struct Release
    {
        std::atomic<bool>& flag;
        ~Release() { flag = true; } // before the service joins its threads
    } releaseAtEnd{release};
    createPage();
    // The command is posted, not sent: the status report returns first, and the click is then
    // handled by the message loop of the waiting memory phase.
    m_onStatus = [&](const QString& status) {
        if (status == QStringLiteral("메모리 검사 중"))
            m_page->post(WM_COMMAND, CSub_Scan_Real::kStopId, 0);
    };
    set(settings::keys::ScanGarbage, u"FALSE");
    startScan(m_files + "/eicar.com", false, false, false, false);
    // The list covers the whole run, so neither a stop question nor the completion notice has come
    // by the time RunScan returns.
    EXPECT_TRUE(m_questions.isEmpty()) << "no question while the memory phase waits";
    // The file phase still ran after the stop, which shows that the click ended one phase and not
    // the scan.
    EXPECT_EQ(captions(Category::Virus), std::vector<std::string>{m_files + "/eicar.com"});
    EXPECT_TRUE(m_page->finished());
}

TEST_F(ScanPageTest, ProgressCeilingsFollowThePhases)
{
    makeTree();
    struct Case
    {
        bool fileTargets;
        std::vector<std::pair<QString, int>> expected;
    };
    // With files to scan, the phases end at 33, 66, 92 and 99. Without them the virus phase is
    // left out and the malware phases get wider shares, 50 and 99.
    const std::vector<Case> cases = {
        {true,
         {{QStringLiteral("악성 레지스트리 검사"), 33},
          {QStringLiteral("악성 파일 검사"), 66},
          {QStringLiteral("바이러스 검사 중"), 92},
          {QStringLiteral("불필요 정보 검사 중"), 99}}},
        {false,
         {{QStringLiteral("악성 레지스트리 검사"), 50},
          {QStringLiteral("악성 파일 검사"), 99},
          {QStringLiteral("불필요 정보 검사 중"), 99}}},
    };
    createPage();
    for (const Case& testCase : cases) {
        std::vector<std::pair<QString, int>> seen;
        // Set anew in each round, because it refers to that round's case and list. A status that
        // is not in the case's table is ignored; a phase reported twice would add a second pair
        // and fail the comparison.
        m_onStatus = [&](const QString& status) {
            for (const auto& [phase, target] : testCase.expected)
                if (status == phase)
                    seen.emplace_back(status, m_page->progressTarget());
        };
        // The empty list of the second case is what turns the file targets off in startScan.
        startScan(testCase.fileTargets ? m_files + "/clean.txt" : "", true, false, true);
        EXPECT_EQ(seen, testCase.expected) << testCase.fileTargets;
        EXPECT_EQ(m_page->progressTarget(), 100);
    }
}

TEST_F(ScanPageTest, ServiceAndCleanerRecordsBecomeLines)
{
    set({u"Exception", u"Max"}, u"1");
    set({u"Exception", u"0"}, u"/x/skip");
    createPage();
    // No scan is run here. A prepared page takes records directly, so each message can be checked
    // without an engine or a service.
    m_page->PrepareScan();
    struct Case
    {
        std::uintptr_t code;
        int second;
        std::u16string path;
        Category category; // where a line appears
        bool listed;
    };
    // The code and the second number choose the place: 1124 goes to the viruses with 0 and to the
    // compressed files with 1, 8734 with 0 goes to the viruses and 8934 to the processes.
    const std::vector<Case> cases = {
        {1124, 0, u"/x/a.com", Category::Virus, true},
        {8734, 0, u"/x/b.com", Category::Virus, true},
        {1124, 1, u"/x/c.zip=>inner.com", Category::Compressed, true},
        {1124, 1, u"/x/skip/d.zip=>inner.com", Category::Compressed, false},
        {8934, 0, u"/usr/bin/proc", Category::Process, true},
    };
    for (const Case& c : cases) {
        // The size is taken just before sending, so a row tests its own effect whatever earlier
        // rows added to the same category.
        const std::size_t before = m_page->resultTree().itemLines(c.category).size();
        sendResult(c.code, svcclient::makeServiceResult(3, c.second, 0, u"Eicar", c.path));
        EXPECT_EQ(m_page->resultTree().itemLines(c.category).size(), before + (c.listed ? 1 : 0))
            << text::toUtf8(c.path);
    }
    // The memory phase names the process it looked at.
    EXPECT_EQ(label(CSub_Scan_Real::kFileId), QStringLiteral("/usr/bin/proc"));
    // Four of the five records gave a line, yet the counter stands at 3, so the number of lines
    // must not be taken for the number of infections.
    EXPECT_EQ(m_page->infectedCount(), 3) << "detections on the exception list are dropped";
    const QStringList lines = m_page->treeControl()->dump();
    EXPECT_TRUE(lines.contains(QStringLiteral("    /x/c.zip=>inner.com (red)")))
        << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("    /usr/bin/proc (red)")));

    // Garbage texts: findings inside Flash or Adobe folders are never listed.
    struct Garbage
    {
        std::uintptr_t code;
        std::string text;
        bool listed;
    };
    // The filter is not limited to folder names: "/tmp/acrobat-1.tmp" is dropped because of its
    // file name, while the bare name "Adobe.tmp" is listed.
    const std::vector<Garbage> garbage = {
        {1299, "/home/u/.cache/thumbnails/a.png", true},
        {1299, "/home/u/Adobe/x.tmp", false},
        {1299, "/home/u/.macromedia/Flash_Player/x", false},
        {1299, "/tmp/acrobat-1.tmp", false},
        {1299, "Adobe.tmp", true},
        {1309, "[HKEY_CURRENT_USER\\Software\\k]v=/gone/prog", true},
    };
    int listed = 0;
    for (const Garbage& g : garbage) {
        // These records are plain byte strings. The size includes the closing zero, hence the
        // added one.
        sendCopyData(g.code, g.text.c_str(), static_cast<DWORD>(g.text.size() + 1));
        // The flag adds 0 or 1, so the variable is a running total; it ends at 3, from the first
        // row and the last two.
        listed += g.listed;
        EXPECT_EQ(static_cast<int>(m_page->resultTree().itemLines(Category::Garbage).size()),
                  listed)
            << g.text;
    }
    EXPECT_EQ(m_page->garbageCount(), listed);

    // A record of the wrong size changes nothing and says so.
    const char shortRecord[8] = {};
    sendCopyData(1124, shortRecord, sizeof shortRecord);
    EXPECT_EQ(m_boxes, std::vector<std::string>{"OnCopyData Error"});
    EXPECT_EQ(m_boxCaptions, std::vector<std::string>{"BrevanthorixFree"});

    // A clean answer marks the first line holding its path.
    sendResult(8744, svcclient::makeServiceResult(1, 0, 1, u"Eicar", u"/x/a.com"));
    EXPECT_EQ(m_page->cleanedCount(), 1);
    EXPECT_TRUE(
        m_page->treeControl()->dump().contains(QStringLiteral("    [치료 됨]/x/a.com (red)")));

    // The service's end after the page's own end: only the notice; its late progress keeps the
    // summary.
    m_page->FinishScan();
    // Read after FinishScan, which writes the summary into this label; the late progress record
    // would otherwise put its path there.
    const QString summary = label(CSub_Scan_Real::kFileId);
    EXPECT_TRUE(summary.startsWith(QStringLiteral("악성코드 : "))) << summary.toStdString();
    sendResult(1123, svcclient::makeServiceResult(0, 0, 0, u"", u"/x/late.com"));
    EXPECT_EQ(label(CSub_Scan_Real::kFileId), summary);
    // Emptied so that the list holds nothing but what the completion message brings.
    m_questions.clear();
    m_page->send(svcclient::kMessageScanComplete);
    EXPECT_EQ(m_questions, QStringList{QStringLiteral("검사가 완료 되었습니다.")});
}

TEST(MalwareReportLabel, ThePartAfterTheLastBackslashOrTheWholeText)
{
    // The backslash decides. A text without one is shown whole, slashes included. With one, a
    // later slash cuts as well: "Ad/sub/leaf" after the backslash becomes "leaf". A backslash at
    // the end leaves an empty label.
    const struct
    {
        std::u16string report, shown;
    } cases[] = {
        {u"/home/u/.config/autostart/x.desktop", u"/home/u/.config/autostart/x.desktop"},
        {u"HKEY_CURRENT_USER\\Software\\Ad\\Key", u"Key"},
        {u"HKEY_CURRENT_USER\\Software\\Ad/sub/leaf", u"leaf"},
        {u"plain", u"plain"},
        {u"ends\\", u""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(malwareReportLabel(c.report), c.shown) << text::toUtf8(c.report);
}

// Clean and stop wear the dialog faces with their disabled face; the service clients get the
// page's four labels as handles that write into them; RealAuto is read when the page is made.
TEST_F(ScanPageTest, ButtonFacesLabelHandlesAndRealAuto)
{
    set(settings::keys::RealAuto, u"TRUEly");
    createPage();
    for (const int id : {CSub_Scan_Real::kCleanId, CSub_Scan_Real::kStopId}) {
        const auto* button = m_page->dlgItem<controls::CxSkinBtn>(id);
        ASSERT_NE(button, nullptr);
        // Both buttons must carry the same set of numbers; 7060 is the disabled face that the
        // screenshots of a running scan are compared with.
        EXPECT_EQ(button->skinNumbers(),
                  (controls::CxSkinBtn::SkinNumbers{7024, 7024, 7023, 7060, 0}));
    }
    // "TRUEly" begins with "TRUE" and so counts as on.
    EXPECT_TRUE(m_page->realAuto()) << "the first four characters count";
    for (const int id : {CSub_Scan_Real::kFileId, CSub_Scan_Real::kScannedId,
                         CSub_Scan_Real::kInfectedId, CSub_Scan_Real::kCleanedId}) {
        // Asking twice must give the same handle, since a client may keep the one it was given for
        // the whole scan.
        const HWND handle = m_page->controlHandle(id);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(m_page->controlHandle(id), handle);
        // The text goes in as a window message and is read back from the label, the route a client
        // has when it holds nothing but the handle.
        EXPECT_EQ(SendMessage(handle, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"/usr/bin/written")),
                  1);
        EXPECT_EQ(label(id), QStringLiteral("/usr/bin/written"));
    }
    // The setting is read when the page is made, so the old page is removed before each new value
    // is tried.
    m_page.reset();
    // "TRU" is too short, "true" has the wrong case and "FALSE" is another word; each of them
    // leaves the option off.
    for (const char16_t* value : {u"TRU", u"true", u"FALSE"}) {
        set(settings::keys::RealAuto, value);
        createPage();
        EXPECT_FALSE(m_page->realAuto()) << text::toUtf8(value);
        m_page.reset();
    }
}

TEST_F(ScanPageTest, TheServiceGivingUpStopsOnlyAScanWithoutTheLocalEngine)
{
    createPage();
    for (const bool local : {true, false}) {
        // Prepared again in each round, so that a stop request from one round cannot decide the
        // next.
        m_page->PrepareScan();
        m_page->setLocalEngine(local);
        // This message carries no data; the code alone is the news.
        sendCopyData(svcclient::kCodeScanEnded, nullptr, 0);
        EXPECT_EQ(m_page->stopRequested(), !local) << local;
    }
}

TEST_F(ScanPageTest, SingleModeHandsEveryFileToTheServiceAndCleansThroughIt)
{
    makeTree();
    set(settings::keys::ActionEngine, u"FALSE");
    set(settings::keys::ScanGarbage, u"FALSE");
    // Stands in for the service. It reports a detection for paths containing "eicar" and keeps
    // silent about others. A cleaning request has the path followed by one more field, so the path
    // is what comes before the last bar: "/x/a|1" gives "/x/a".
    test::FakeService service([](svcnames::Channel channel, std::u16string request) {
        if (channel == svcnames::MScanQuery && request.find(u"eicar") != std::u16string::npos)
            return std::vector<std::u16string>{u"3|0|0|Eicar|" + request};
        if (channel == svcnames::MCleanQuery) {
            const std::u16string path = request.substr(0, request.rfind(u'|'));
            return std::vector<std::u16string>{u"1|0|1|Eicar|" + path};
        }
        return std::vector<std::u16string>{};
    });
    ASSERT_TRUE(service.created());
    createPage();
    startScan(m_files, false, false, false);
    // The answers come from the service after RunScan has returned, so the test pumps messages
    // until the completion notice is there.
    ASSERT_TRUE(
        pumpUntil([&] { return m_questions.contains(QStringLiteral("검사가 완료 되었습니다.")); }));
    std::vector<std::string> expected = {m_files + "/eicar.com", m_files + "/sub/deep/eicar.txt"};
    if (::geteuid() == 0)
        expected.push_back(m_files + "/locked/eicar.com");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(captions(Category::Virus), expected);
    // Detections reported by the service count just as local ones do.
    EXPECT_EQ(m_page->infectedCount(), static_cast<int>(expected.size()));
    // Every chosen file went to the service once; none was scanned locally.
    const std::vector<std::u16string> requests = service.requests(svcnames::MScanQuery);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), W16(m_files + "/eicar.com")), 1);

    m_page->sendCommand(CSub_Scan_Real::kCleanId);
    // Cleaning runs through the service as well and finishes later. The counter is awaited first,
    // then the button, which becomes usable again when the whole batch is done.
    ASSERT_TRUE(
        pumpUntil([&] { return m_page->cleanedCount() == static_cast<int>(expected.size()); }));
    ASSERT_TRUE(
        pumpUntil([&] { return m_page->GetDlgItem(CSub_Scan_Real::kCleanId)->isEnabled(); }));
    // A search from the end that may start only at position 0 is a test for the prefix, so this
    // checks that each caption begins with the mark.
    for (const std::string& caption : captions(Category::Virus))
        EXPECT_EQ(caption.rfind("[치료 됨]", 0), 0u) << caption;
}

// The local engine scans on worker threads, several files at once; what the page shows and
// hands on comes in the order of a walk that scans one file at a time: folders in the status
// line as they are entered and resumed, infected files into the tree, clean ones to the service
// (the dual mode), each once. A second scan (the files now known clean) does the same.
TEST_F(ScanPageTest, TheWalkOnWorkersKeepsTheOrderOfOneFileAtATime)
{
    const std::string marker = "QZ-PAGE-ORDER-TEST-MARKER-7d1f";
    std::string hex;
    // Turns each byte into two hex digits for the signature: "Q" is 0x51 and gives "51". The
    // unsigned type keeps the shift from working on a negative value.
    for (const unsigned char c : marker) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    // A signature of our own, for any file type and any offset. It has to be in the folder before
    // InitEngines loads the signatures.
    ASSERT_TRUE(
        test::writeFile(m_program.file("Vdb/order.ndb"), "Page.Order.Marker:0:*:" + hex + "\n"));
    ::chmod(m_program.file("Vdb/order.ndb").c_str(), 0644);
    set(settings::keys::ScanGarbage, u"FALSE");

    // A tree walked in byte order, depth first: files before, between and after subfolders.
    std::vector<std::string> walkFiles;   // every file, in walk order
    std::vector<std::string> walkFolders; // the status line's folders, in order
    int made = 0;
    // The function calls itself, so it needs a named std::function captured by reference. It notes
    // files and folders in the order in which it makes them, and that order is the expected walk.
    const std::function<void(const std::string&, int)> build = [&](const std::string& folder,
                                                                   int depth) {
        fs::create_directories(folder);
        walkFolders.push_back(folder);
        for (int i = 0; i < 12; ++i) {
            const std::string name = std::string(1, static_cast<char>('a' + i));
            // In the two upper levels "d" and "i" are folders, which puts files before, between
            // and after them. In all that makes 78 files in 7 folders.
            if (depth < 2 && (i == 3 || i == 8)) {
                build(folder + "/" + name, depth + 1);
                walkFolders.push_back(folder); // resumed
                continue;
            }
            const std::string path = folder + "/" + name + ".bin";
            // One counter runs through all folders, so the infected files are spread over the tree
            // and not bunched in one place.
            const bool infected = ++made % 5 == 0;
            // The number gives each clean file contents of its own, so no two of them are alike.
            ASSERT_TRUE(test::writeFile(path, infected ? "head " + marker + " tail"
                                                       : "clean file " + std::to_string(made)));
            walkFiles.push_back(path);
        }
    };
    build(m_files, 0);
    std::vector<std::string> infected;
    std::vector<std::u16string> clean;
    // Splits the list by the same rule that wrote the files, every fifth being infected: 15
    // infected and 63 clean.
    for (std::size_t i = 0; i < walkFiles.size(); ++i)
        ((i + 1) % 5 == 0 ? (void)infected.push_back(walkFiles[i])
                          : (void)clean.push_back(W16(walkFiles[i])));

    // The service receives files but finds nothing, so the lines in the tree come from the local
    // engine.
    test::FakeService service(
        [](svcnames::Channel, std::u16string) { return std::vector<std::u16string>{}; });
    ASSERT_TRUE(service.created());
    createPage();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The status lines are collected per round; the service's list of requests is not emptied
        // and grows over both rounds.
        m_statuses.clear();
        m_page->PrepareScan();
        m_page->setScanRunning(true);
        m_page->setTargetList(W16(m_files));
        m_page->setAllFileTypes(true);
        m_page->setMalwareAreas(false, false, false);
        m_page->setFileTargets(true);
        m_page->setScheduled(true);
        ASSERT_TRUE(m_page->InitEngines());
        // Without the local engine the files would all go to the service, and the order of the
        // workers' results would not be tested.
        ASSERT_TRUE(m_page->localEngine());
        m_page->RunScan();
        // The hand-over continues after RunScan. Since the requests add up, the second round waits
        // for 126 of them, not 63.
        ASSERT_TRUE(pumpUntil([&] {
            return service.requests(svcnames::MScanQuery).size() >= clean.size() * (round + 1);
        }));

        EXPECT_EQ(m_page->scannedCount(), static_cast<int>(walkFiles.size()));
        EXPECT_EQ(m_page->infectedCount(), static_cast<int>(infected.size()));
        // Read directly from the tree, because the captions helper sorts and would hide a wrong
        // order.
        std::vector<std::string> lines;
        scan::ResultTree& tree = m_page->resultTree();
        for (scan::LineId id : tree.itemLines(Category::Virus))
            lines.push_back(text::toUtf8(tree.line(id)->caption));
        EXPECT_EQ(lines, infected) << "the tree's lines in walk order";
        std::vector<std::u16string> handed = service.requests(svcnames::MScanQuery);
        // Removes the requests of the earlier round from the front: none in the first round, 63 in
        // the second. Empty requests name no file and are dropped next.
        handed.erase(handed.begin(),
                     handed.begin() +
                         static_cast<std::ptrdiff_t>(clean.size() * static_cast<unsigned>(round)));
        handed.erase(std::remove(handed.begin(), handed.end(), std::u16string()), handed.end());
        EXPECT_EQ(handed, clean) << "the clean files to the service, each once, in walk order";
        std::vector<std::string> folders;
        // Texts that do not begin with the scanned folder are names of phases and are skipped. The
        // closing slash is cut, as the expected folders are noted without one.
        for (const QString& status : m_statuses) {
            std::string shown = status.toStdString();
            if (shown.rfind(m_files, 0) != 0)
                continue;
            while (shown.size() > 1 && shown.back() == '/')
                shown.pop_back();
            folders.push_back(shown);
        }
        // Thirteen entries are expected: seven folders entered and six returns to a parent. A
        // folder left out, repeated or out of turn fails the comparison.
        EXPECT_EQ(folders, walkFolders) << "the status line follows the walk";
    }
}

} // namespace
} // namespace qz::app
