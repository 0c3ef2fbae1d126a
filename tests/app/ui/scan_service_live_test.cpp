// The scan page and the threat alert against a real QzSvc: the service, its engine and the front
// end's components copied into one temporary program folder, the service run under the project's
// service manager with its records, channels and registry in the test's own folders, and the page
// and the alert talking to it only through the client libraries bound from that folder.
//
// The scans: single mode (every file handed to the service) with its clean through the service,
// the dual mode's hand-over of the files the local engine finds clean, and the memory phase,
// whose end comes from the service. The alert: a real on-access detection, its clean through the
// real-time client and a second detection that comes while that clean runs. On-access scanning
// needs fanotify (root); without it that test says why it is skipped.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <gtest/gtest.h>

#include "common/settings.h"
#include "app/ui/scan/result_tree_view.h"
#include "app/ui/scan/scan_page.h"
#include "app/ui/scan/user_alert.h"
#include "common/backup_format.h"
#include "common/message_box.h"
#include "common/service_names.h"
#include "components/QzSvcClient/records.h"
#include "components/QzSvcRTc/QzSvcRTc.h"
#include "controls/skin_button.h"
#include "controls/skin_list.h"
#include "framework/application.h"
#include "framework/theme_library.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/window.h"
#include "records/write_log.h"
#include "scan/cleaning.h"
#include "tests/framework/pump.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace qz::app {
namespace {

namespace fs = std::filesystem;
using scan::Category;
using svcclient::DetectionRecord;
using test::builtProgramFolder;
using test::eicar;
using test::eventually;

constexpr char kEicarName[] = "Brevanthorix.Test.EICAR";
constexpr char kProbeName[] = "Brevanthorix.Test.MemoryProbe";
constexpr char kTestFiles[] = "/usr/share/clamav-testfiles";
const QString kScanCompleted = QStringLiteral("검사가 완료 되었습니다.");
const QString kEndedNormally = QStringLiteral("검사가 정상적으로 종료 되었습니다.!");

QString Q(const std::string& utf8)
{
    return QString::fromStdString(utf8);
}

// A list of texts on one line, for readable failures.
std::string joined(const QStringList& texts)
{
    return texts.join(u'|').toStdString();
}

// Whether this process may hold fanotify permission events, as the service's file filter must.
bool fanotifyHere()
{
    if (::geteuid() != 0)
        return false;
    const int probe = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (probe < 0)
        return false;
    ::close(probe);
    return true;
}

// The windows of this executable use the build's skin library; were it missing, the skinned
// controls' alert is swallowed instead of stopping the tests on a box.
class SkinLibrary : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (!framework::loadThemeLibrary(builtProgramFolder() + "/Theme000.so"))
            controls::setSkinAlert([](const QString&, const QString&) {});
    }
};
[[maybe_unused]] ::testing::Environment* const kSkinLibrary =
    ::testing::AddGlobalTestEnvironment(new SkinLibrary);

// Who opens the files of a folder tree (its folders as they are now), counted per path for this
// process and for the others (the service): the service's scans seen from outside it. A
// notification group needs root; where it cannot be had, available() is false. Opens by one
// process of one file that are still unread are merged by the kernel, so the reader drains the
// group at once.
class OpenWatch
{
public:
    explicit OpenWatch(const std::string& folder)
    {
        m_group = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK,
                                O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        if (m_group < 0)
            return;
        std::vector<std::string> folders{folder};
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_directory() && !entry.is_symlink())
                folders.push_back(entry.path().string());
        for (const std::string& watched : folders) {
            if (fanotify_mark(m_group, FAN_MARK_ADD, FAN_OPEN | FAN_EVENT_ON_CHILD, AT_FDCWD,
                              watched.c_str()) != 0) {
                ::close(m_group);
                m_group = -1;
                return;
            }
        }
        m_reader = std::thread([this] { run(); });
    }
    ~OpenWatch()
    {
        m_stop = true;
        if (m_reader.joinable())
            m_reader.join();
        if (m_group >= 0)
            ::close(m_group);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool available() const { return m_group >= 0; }
    int byOthers(const std::string& path) const { return count(path, true); }
    int byThisProcess(const std::string& path) const { return count(path, false); }

private:
    int count(const std::string& path, bool others) const
    {
        const std::lock_guard lock(m_mutex);
        const auto found = m_opens.find({path, others});
        return found == m_opens.end() ? 0 : found->second;
    }

    void run()
    {
        while (!m_stop) {
            pollfd ready{m_group, POLLIN, 0};
            if (::poll(&ready, 1, 10) > 0)
                drain();
        }
        drain();
    }

    void drain()
    {
        alignas(fanotify_event_metadata) char buffer[8192];
        for (;;) {
            ssize_t left = ::read(m_group, buffer, sizeof buffer);
            if (left <= 0)
                return;
            for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
                 FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (event->fd < 0)
                    continue;
                char path[PATH_MAX];
                const std::string link = "/proc/self/fd/" + std::to_string(event->fd);
                const ssize_t length = ::readlink(link.c_str(), path, sizeof path);
                if (length > 0) {
                    const std::lock_guard lock(m_mutex);
                    ++m_opens[{std::string(path, static_cast<std::size_t>(length)),
                               event->pid != ::getpid()}];
                }
                ::close(event->fd);
            }
        }
    }

    int m_group = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, bool>, int> m_opens;
};

int g_run = 0;

class LiveScanService : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_instance = "sp" + std::to_string(::getpid()) + "_" + std::to_string(++g_run);
        ::setenv(svcnames::kInstanceVariable, m_instance.c_str(), 1);
        const std::string built = builtProgramFolder();
        for (const char* file :
             {"QzSvc", "QzProtect", "QzThreatScan.so", "FLTLIB.so", "QzScFile.so", "QzMcEng.so",
              "QzCleanX.so", "QzExcept.so", "QzSvcMc.so", "QzSvcPc.so", "QzMCfg.so", "QzSvcRTc.so",
              "Theme000.so", "libqzplatform.so"})
            fs::copy_file(built + "/" + file, m_program.file(file),
                          fs::copy_options::overwrite_existing);
        fs::copy(built + "/Vdb", m_program.file("Vdb"),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        makeMemoryProbe();
        // The engines load signatures only from folders no other account may write.
        for (const auto& entry : fs::recursive_directory_iterator(m_program.file("Vdb")))
            ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
        ::chmod(m_program.file("Vdb").c_str(), 0755);
        records::CreateLogDatabases(m_program.file("_LOG"), m_program.programFolder());

        // Where the product group exists the service serves only what a member could read.
        ::chmod(m_program.root().c_str(), 0755);
        m_files = m_program.root() + "/files";
        m_watched = m_program.root() + "/watched";
        fs::create_directories(m_files);
        fs::create_directories(m_watched);
        ASSERT_TRUE(paths::makeFolders(m_program.root() + "/run", 0700));
        service::overrideFolders(m_program.root() + "/records", m_program.root() + "/run");
        m_debugLog = m_program.root() + "/debug.log";
        ::setenv("QZ_DEBUG_OUTPUT", m_debugLog.c_str(), 1);

        // The file filter watches only this test's folder.
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                  u"SOFTWARE\\Calderwyn\\BrevanthorixFree\\Filter", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const std::u16string watch = W(m_watched);
        ASSERT_EQ(RegSetValueExW(key, u"WatchMounts", 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(watch.c_str()),
                                 static_cast<DWORD>((watch.size() + 1) * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        registry::closeStore();

        // Installed and started under the service manager, then real-time scanning on and the
        // database loaded, as the real-time configuration library has it done for the main
        // window.
        m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(m_manager, nullptr);
        const std::u16string name = svcnames::serviceName();
        m_service = CreateServiceW(m_manager, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                   SERVICE_ERROR_NORMAL, W(m_program.file("QzSvc")).c_str(),
                                   nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(m_service, nullptr) << "installed";
        ASSERT_TRUE(StartServiceW(m_service, 0, nullptr));
        ASSERT_TRUE(eventually([&] { return state() == SERVICE_RUNNING; })) << debugLog();
        ASSERT_TRUE(control(128));
        ASSERT_TRUE(control(130));
        // The database-load event of a session of our own.
        int session = -1;
        std::vector<int> descriptors;
        ASSERT_EQ(service::openSession(name, session, descriptors), ERROR_SUCCESS);
        sync::PrivateEvent loaded =
            sync::PrivateEvent::adopt(::dup(descriptors.at(svcnames::kDatabaseLoadDescriptor)));
        for (const int fd : descriptors)
            ::close(fd);
        const DWORD waited = loaded.wait(30000);
        ::close(session);
        ASSERT_EQ(waited, WAIT_OBJECT_0) << debugLog();

        msgbox::setHandler([this](std::u16string_view text, std::u16string_view, unsigned) {
            m_boxes.push_back(text::toUtf8(text));
            return msgbox::IDOK;
        });
    }

    void TearDown() override
    {
        // The clients go with the page, before the service they talk to.
        m_page.reset();
        msgbox::setHandler({});
        if (m_probe > 0) {
            ::kill(m_probe, SIGKILL);
            ::waitpid(m_probe, nullptr, 0);
        }
        if (m_service) {
            SERVICE_STATUS status{};
            if (ControlService(m_service, SERVICE_CONTROL_STOP, &status)) {
                EXPECT_TRUE(eventually([&] { return state() == SERVICE_STOPPED; }));
            }
            DeleteService(m_service);
            CloseServiceHandle(m_service);
        }
        if (m_manager)
            CloseServiceHandle(m_manager);
        // Nothing of this program folder may run any more.
        EXPECT_TRUE(eventually([&] { return runningFromProgram().empty(); }));
        for (pid_t pid : runningFromProgram())
            ::kill(pid, SIGKILL);
        if (HasFailure())
            std::printf("%s\n", debugLog().c_str());
        service::overrideFolders({}, {});
        ::unsetenv("QZ_DEBUG_OUTPUT");
        ::unsetenv(svcnames::kInstanceVariable);
    }

    // A program of this test, known to this test's own signature file: the memory phase finds
    // it while it runs.
    void makeMemoryProbe()
    {
        m_probePath = m_program.root() + "/probe/qz-memory-probe";
        fs::create_directories(m_program.root() + "/probe");
        // The system's sleep with a tail of its own, so that only this copy has its hash.
        const std::string bytes =
            test::readFile("/usr/bin/sleep") + "\nqz-memory-probe " + m_instance;
        ASSERT_TRUE(test::writeFile(m_probePath, bytes));
        ::chmod(m_probePath.c_str(), 0755);
        const QByteArray md5 =
            QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Md5)
                .toHex();
        ASSERT_TRUE(test::writeFile(m_program.file("Vdb/memory_probe.hdb"),
                                    md5.toStdString() + ":" + std::to_string(bytes.size()) + ":" +
                                        kProbeName + "\n"));
    }

    DWORD state()
    {
        SERVICE_STATUS status{};
        return m_service && QueryServiceStatus(m_service, &status) ? status.dwCurrentState : 0;
    }
    DWORD serviceSpecificStatus()
    {
        SERVICE_STATUS status{};
        return m_service && QueryServiceStatus(m_service, &status)
                   ? status.dwServiceSpecificExitCode
                   : 0;
    }
    bool control(DWORD code)
    {
        SERVICE_STATUS status{};
        return ControlService(m_service, code, &status);
    }
    std::string debugLog() const { return test::readFile(m_debugLog); }

    std::vector<pid_t> runningFromProgram() const
    {
        std::vector<pid_t> pids;
        for (const process::ProcessEntry& entry : process::enumerate())
            if (entry.imagePath.rfind(m_program.programFolder() + "/", 0) == 0)
                pids.push_back(entry.pid);
        return pids;
    }

    void set(settings::Key key, const char16_t* value)
    {
        ASSERT_TRUE(settings::writeText(settings::settingsFilePath(), key, value));
    }

    std::string eicarFile(const std::string& path)
    {
        fs::create_directories(fs::path(path).parent_path());
        EXPECT_TRUE(test::writeFile(path, eicar()));
        return path;
    }

    void createPage()
    {
        m_page = std::make_unique<CSub_Scan_Real>();
        CSub_Scan_Real::Shell shell;
        shell.ask = [this](int, const QString& first, const QString&) {
            m_questions << first;
            m_statusAtQuestion << m_page->GetDlgItemText(CSub_Scan_Real::kStatusId);
            return true;
        };
        shell.goHome = [] {};
        shell.trayScanning = [](bool) {};
        shell.statusShown = [this](const QString& status) { m_statuses << status; };
        m_page->setShell(shell);
        ASSERT_TRUE(m_page->Create(nullptr, framework::CDialogBase::Kind::Popup));
        m_page->ShowWindow(SW_SHOW);
    }

    // What the scan-target page does for a start; scheduled scans leave out the memory phase.
    void startScan(const std::string& targets, bool scheduled)
    {
        m_page->PrepareScan();
        m_page->setScanRunning(true);
        m_page->setTargetList(W(targets));
        m_page->setMalwareAreas(false, false, false);
        m_page->setFileTargets(!targets.empty());
        m_page->setScheduled(scheduled);
        ASSERT_TRUE(m_page->InitEngines());
        m_page->RunScan();
    }

    bool pumpUntil(const std::function<bool()>& condition)
    {
        return test::pumpUntil(condition, 10000);
    }

    std::vector<std::string> captions(Category category) const
    {
        std::vector<std::string> out;
        scan::ResultTree& tree = m_page->resultTree();
        for (scan::LineId id : tree.itemLines(category))
            out.push_back(text::toUtf8(tree.line(id)->caption));
        std::sort(out.begin(), out.end());
        return out;
    }

    // The kind of the one detection line showing this caption; 0 when there is none or more.
    std::uint16_t kindOfLine(const std::string& caption) const
    {
        scan::ResultTree& tree = m_page->resultTree();
        std::vector<std::uint16_t> kinds;
        for (Category category : {Category::Malware, Category::Virus, Category::Compressed})
            for (scan::LineId id : tree.itemLines(category))
                if (text::toUtf8(tree.line(id)->caption) == caption && tree.line(id)->item)
                    kinds.push_back(tree.line(id)->item->kind);
        return kinds.size() == 1 ? kinds.front() : 0;
    }

    std::string treeDump() const { return m_page->treeControl()->dump().join(u'\n').toStdString(); }
    // A control's text, as UTF-8 for readable failures.
    std::string label(int id) const { return m_page->GetDlgItemText(id).toStdString(); }

    // The file backups of the Virus folder: source path -> restored bytes; every one must be
    // whole and name its threat.
    std::map<std::string, std::string> virusBackups(const std::string& threat)
    {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::directory_iterator(m_program.file("_RESTORE/Virus"))) {
            std::string bytes;
            EXPECT_TRUE(backup::readFilePrefix(entry.path().string(), 4096, bytes)) << entry.path();
            backup::FileBackupHeader header;
            std::size_t length = 0;
            EXPECT_EQ(backup::parseFileBackupHeader(bytes, header, length),
                      backup::HeaderError::None)
                << entry.path();
            EXPECT_EQ(header.description, threat) << entry.path();
            std::string payload = bytes.substr(std::min(length, bytes.size()));
            backup::scramble(backup::kPayloadKey, payload.data(), payload.size());
            out[header.path] = payload;
        }
        return out;
    }

    test::TempProgramFolder m_program;
    std::string m_instance, m_files, m_watched, m_debugLog, m_probePath;
    pid_t m_probe = 0;
    SC_HANDLE m_manager = nullptr;
    SC_HANDLE m_service = nullptr;
    std::unique_ptr<CSub_Scan_Real> m_page;
    std::vector<std::string> m_boxes;
    QStringList m_questions;
    QStringList m_statusAtQuestion;
    QStringList m_statuses;
};

TEST_F(LiveScanService, SingleModeHandsEveryFileToTheServiceAndCleansThroughIt)
{
    set(settings::keys::ActionEngine, u"FALSE");
    set(settings::keys::ScanGarbage, u"FALSE");
    set(settings::keys::ScanCompress, u"TRUE");
    const std::string first = eicarFile(m_files + "/eicar.com");
    const std::string second = eicarFile(m_files + "/sub/deep/eicar.txt");
    const std::string clean = m_files + "/clean.txt";
    ASSERT_TRUE(test::writeFile(clean, "nothing to see"));
    const std::string zip = m_files + "/clam.zip";
    const bool archive = ::access((std::string(kTestFiles) + "/clam.zip").c_str(), R_OK) == 0;
    if (archive)
        fs::copy_file(std::string(kTestFiles) + "/clam.zip", zip);
    else
        std::printf("clamav-testfiles is not installed: the archive case was not run\n");
    const OpenWatch opens(m_files);

    createPage();
    startScan(m_files, true);
    ASSERT_TRUE(pumpUntil([&] { return m_questions.contains(kScanCompleted); })) << treeDump();
    // Anything the service sent late (a second answer for a file, say) comes in now.
    framework::PumpFor(200);

    EXPECT_EQ(captions(Category::Virus), (std::vector<std::string>{first, second}));
    EXPECT_EQ(kindOfLine(first), scan::kind::ServiceVirus) << "found by the service";
    const std::vector<std::string> compressed = captions(Category::Compressed);
    if (archive) {
        ASSERT_EQ(compressed.size(), 1u) << treeDump();
        EXPECT_EQ(compressed.front().rfind(zip + "=>", 0), 0u) << compressed.front();
        EXPECT_EQ(kindOfLine(compressed.front()), scan::kind::ServiceArchive);
    } else {
        EXPECT_TRUE(compressed.empty());
    }
    const int infected = 2 + (archive ? 1 : 0);
    EXPECT_EQ(m_page->infectedCount(), infected);
    EXPECT_EQ(label(CSub_Scan_Real::kInfectedId), std::to_string(infected));
    EXPECT_EQ(m_page->scannedCount(), infected + 1) << "the clean file is counted too";
    const QStringList lines = m_page->treeControl()->dump();
    EXPECT_TRUE(lines.contains(QStringLiteral("  [x] %1 (2)").arg(Q(kEicarName)))) << treeDump();
    EXPECT_TRUE(lines.contains(QStringLiteral("    [x] ") + Q(first))) << treeDump();
    // One notice, after the page's own end texts.
    EXPECT_EQ(joined(m_questions), kScanCompleted.toStdString());
    EXPECT_EQ(joined(m_statusAtQuestion), kEndedNormally.toStdString());
    EXPECT_TRUE(m_page->GetDlgItem(CSub_Scan_Real::kCleanId)->isEnabled());
    EXPECT_TRUE(m_boxes.empty()) << m_boxes.front();
    if (opens.available()) {
        // Single mode: the service read every file once, this process none.
        for (const std::string& path : {first, second, clean})
            EXPECT_EQ(opens.byOthers(path), 1) << path;
        if (archive) {
            EXPECT_EQ(opens.byOthers(zip), 1);
        }
        for (const std::string& path : {first, second, clean, zip})
            EXPECT_EQ(opens.byThisProcess(path), 0) << path;
    } else {
        std::printf("no fanotify notification group here: the service's reads were not counted\n");
    }

    // The clean: the service backs up and deletes both copies; the archive line stays.
    m_questions.clear();
    m_page->sendCommand(CSub_Scan_Real::kCleanId);
    ASSERT_TRUE(pumpUntil([&] { return !m_page->cleaner()->isCleaning(); })) << treeDump();
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
    EXPECT_TRUE(fs::exists(clean));
    if (archive) {
        EXPECT_TRUE(fs::exists(zip)) << "archives are not cleaned from the page";
    }
    EXPECT_EQ(captions(Category::Virus),
              (std::vector<std::string>{"[치료 됨]" + first, "[치료 됨]" + second}))
        << treeDump();
    EXPECT_EQ(m_page->cleanedCount(), 2);
    EXPECT_EQ(label(CSub_Scan_Real::kCleanedId), "2");
    EXPECT_EQ(label(CSub_Scan_Real::kStatusId), "선택된 항목 2개를 치료 하였습니다.");
    EXPECT_EQ(joined(m_questions), archive ? "압축파일의 내부에 감염된 파일이 있습니다." : "");
    EXPECT_TRUE(m_page->GetDlgItem(CSub_Scan_Real::kCleanId)->isEnabled());
    const std::map<std::string, std::string> backups = virusBackups(kEicarName);
    EXPECT_EQ(backups, (std::map<std::string, std::string>{{first, eicar()}, {second, eicar()}}));
    EXPECT_TRUE(m_boxes.empty()) << m_boxes.front();
}

TEST_F(LiveScanService, DualModeHandsTheLocallyCleanFilesToTheServiceOnce)
{
    set(settings::keys::ActionEngine, u"TRUE");
    set(settings::keys::ScanGarbage, u"FALSE");
    set(settings::keys::ScanCompress, u"TRUE");
    if (::access((std::string(kTestFiles) + "/clam.zip").c_str(), R_OK) != 0)
        GTEST_SKIP() << "clamav-testfiles is not installed: no archive that only the service "
                        "unpacks";
    const std::string infected = eicarFile(m_files + "/eicar.com");
    const std::string clean = m_files + "/clean.txt";
    ASSERT_TRUE(test::writeFile(clean, "nothing to see"));
    // The local engine leaves archives to the service: it finds this one clean, the service
    // finds its member and reports it for a re-check, which must not hand it over again.
    const std::string zip = m_files + "/clam.zip";
    fs::copy_file(std::string(kTestFiles) + "/clam.zip", zip);
    const OpenWatch opens(m_files);

    createPage();
    startScan(m_files, true);
    ASSERT_TRUE(pumpUntil([&] { return m_questions.contains(kScanCompleted); })) << treeDump();
    framework::PumpFor(200);

    EXPECT_EQ(captions(Category::Virus), std::vector<std::string>{infected}) << treeDump();
    EXPECT_EQ(kindOfLine(infected), scan::kind::LocalVirus) << "found by the local engine";
    const std::vector<std::string> compressed = captions(Category::Compressed);
    ASSERT_EQ(compressed.size(), 1u) << treeDump();
    EXPECT_EQ(compressed.front().rfind(zip + "=>", 0), 0u) << compressed.front();
    EXPECT_EQ(kindOfLine(compressed.front()), scan::kind::ServiceArchive);
    EXPECT_EQ(m_page->infectedCount(), 2) << "each detection counted once";
    EXPECT_EQ(m_page->scannedCount(), 3);
    EXPECT_EQ(joined(m_questions), kScanCompleted.toStdString());
    EXPECT_TRUE(m_boxes.empty()) << m_boxes.front();
    if (opens.available()) {
        // The local engine read each file once; the service only the two it was handed, once
        // each (an infected file is never taken from the service's cache of clean results, so
        // a second hand-over of the archive would be read again).
        for (const std::string& path : {infected, clean, zip})
            EXPECT_EQ(opens.byThisProcess(path), 1) << path;
        EXPECT_EQ(opens.byOthers(infected), 0);
        EXPECT_EQ(opens.byOthers(clean), 1);
        EXPECT_EQ(opens.byOthers(zip), 1);
    } else {
        std::printf("no fanotify notification group here: only the result tree shows that no "
                    "file went back and forth\n");
    }
}

TEST_F(LiveScanService, TheServiceEndsTheMemoryPhaseAndTheScanGoesOn)
{
    set(settings::keys::ScanGarbage, u"FALSE");
    // A running program the service's signatures know.
    char argument0[] = "sleep";
    char argument1[] = "30";
    char* arguments[] = {argument0, argument1, nullptr};
    ASSERT_EQ(::posix_spawn(&m_probe, m_probePath.c_str(), nullptr, nullptr, arguments, environ),
              0);
    ASSERT_TRUE(eventually([&] {
        for (const process::ProcessEntry& entry : process::enumerate())
            if (entry.pid == m_probe && entry.imagePath == m_probePath)
                return true;
        return false;
    }));
    const std::string clean = m_files + "/clean.txt";
    ASSERT_TRUE(test::writeFile(clean, "nothing to see"));

    createPage();
    // Not scheduled: the memory phase runs, and only the service's end of it lets the scan go
    // on to the walk. Nothing here presses stop but a guard against a wait without end.
    bool guardStopped = false;
    QTimer::singleShot(20000, m_page.get(), [&] {
        if (m_page->waitingForMemoryScan()) {
            guardStopped = true;
            m_page->sendCommand(CSub_Scan_Real::kStopId);
        }
    });
    startScan(clean, false);
    EXPECT_FALSE(guardStopped) << "the memory phase waited until the guard stopped it";
    EXPECT_FALSE(m_page->waitingForMemoryScan());
    const auto memory = m_statuses.indexOf(QStringLiteral("메모리 검사 중"));
    const auto walk = m_statuses.indexOf(QStringLiteral("바이러스 검사 중"));
    ASSERT_GE(memory, 0) << joined(m_statuses);
    EXPECT_GT(walk, memory) << joined(m_statuses);
    EXPECT_FALSE(m_questions.contains(QStringLiteral("정말 중지 하시겠습니까?")));
    EXPECT_TRUE(m_page->finished());
    EXPECT_EQ(label(CSub_Scan_Real::kStatusId), kEndedNormally.toStdString());

    // The service scanned the running programs: the probe is a memory-scan line.
    const std::vector<std::string> processes = captions(Category::Process);
    EXPECT_NE(std::find(processes.begin(), processes.end(), m_probePath), processes.end())
        << treeDump();
    EXPECT_TRUE(m_page->treeControl()->dump().join(u'\n').contains(Q(kProbeName))) << treeDump();
    EXPECT_TRUE(m_boxes.empty()) << m_boxes.front();
}

// --- The threat alert ---

using RtInit = decltype(::QzSvcRealTimeCtrlInit);
using RtFree = decltype(::QzSvcRealTimeCtrlFree);
using RtClean = decltype(::QzSvcRealTimeCtrlServiceRealTimeCleanQuery);

constexpr char kInfected[] = "감염";
constexpr char kCleaned[] = "치료";
constexpr char kNewFound[] = "새로운 바이러스가 발견 되었습니다.";
constexpr char kAllCleaned[] = "바이러스 치료가 완료 되었습니다.";

TEST_F(LiveScanService, TheAlertCleansThroughTheServiceWhileASecondDetectionComes)
{
    if (!fanotifyHere())
        GTEST_SKIP() << "fanotify permission events need root and kernel support: the service "
                        "has no on-access scanning here to raise the alert";
    // The service decides before its database is loaded.
    if (serviceSpecificStatus() == svcnames::kStatusNoRealTimeProtection)
        GTEST_SKIP() << "the service reports no real-time protection: " << debugLog();

    // The real-time client of the program folder, on a window that routes as the main window
    // does: detections open or reach the alert, answers reach it, its requests go to the client.
    module::Module client(m_program.file("QzSvcRTc.so"));
    ASSERT_TRUE(client.isLoaded()) << client.error();
    auto* init = client.function<RtInit>("QzSvcRealTimeCtrlInit");
    auto* release = client.function<RtFree>("QzSvcRealTimeCtrlFree");
    auto* cleanQuery = client.function<RtClean>("QzSvcRealTimeCtrlServiceRealTimeCleanQuery");
    ASSERT_TRUE(init && release && cleanQuery);

    QPointer<CQzFree_UserAlertDlg> alert;
    std::vector<std::string> requests;
    std::function<void()> onFirstRequest;
    HWND owner = nullptr;
    owner = createWindow(u"", u"", [&](HWND, UINT message, WPARAM, LPARAM lParam) -> LRESULT {
        if (message == WM_COPYDATA && lParam) {
            const auto& data = *reinterpret_cast<const COPYDATASTRUCT*>(lParam);
            if (data.dwData == svcclient::kCodeRealTimeDetection &&
                data.cbData == sizeof(DetectionRecord)) {
                DetectionRecord record;
                std::memcpy(&record, data.lpData, sizeof record);
                if (alert && alert->GetSafeHwnd()) {
                    COPYDATASTRUCT forward{CQzFree_UserAlertDlg::kDetectionCode, sizeof record,
                                           &record};
                    return SendMessage(alert->GetSafeHwnd(), WM_COPYDATA, 0,
                                       reinterpret_cast<LPARAM>(&forward));
                }
                alert = new CQzFree_UserAlertDlg(
                    QString::fromStdU16String(svcclient::threatNameOf(record)),
                    QString::fromStdU16String(svcclient::filePathOf(record)), owner);
                alert->environment().inform = [this](const QString& text) {
                    m_boxes.push_back(text.toStdString());
                };
                alert->environment().ask = [](const QString&, const QString&) { return true; };
                if (!alert->Create(nullptr, framework::CDialogBase::Kind::Popup))
                    return 0;
                alert->ShowWindow(SW_SHOW);
                return 1;
            }
            if (data.dwData == svcclient::kCodeRealTimeCleanResult && alert &&
                alert->GetSafeHwnd()) {
                COPYDATASTRUCT forward{CQzFree_UserAlertDlg::kCleanResultCode, data.cbData,
                                       data.lpData};
                return SendMessage(alert->GetSafeHwnd(), WM_COPYDATA, 0,
                                   reinterpret_cast<LPARAM>(&forward));
            }
            return 0;
        }
        if (message == CQzFree_UserAlertDlg::kCleanRequestMessage && lParam) {
            const auto& request = *reinterpret_cast<const DetectionRecord*>(lParam);
            const std::u16string path = svcclient::filePathOf(request);
            requests.push_back(text::toUtf8(path));
            if (auto hook = std::exchange(onFirstRequest, {}))
                hook();
            return cleanQuery(path.c_str(), svcclient::threatNameOf(request).c_str());
        }
        return 0;
    });
    ASSERT_NE(owner, nullptr);
    // Also after a failed assertion: the client's threads end before its library goes, the
    // alert's worker before the owner it sends to.
    struct Teardown
    {
        std::function<void()> run;
        ~Teardown() { run(); }
    } teardown{[&] {
        release();
        delete alert.data();
        destroyWindow(owner);
    }};
    ASSERT_TRUE(init(owner));

    const auto rows = [&] { return alert ? alert->list()->GetItemCount() : 0; };
    const auto states = [&] {
        std::vector<std::string> out;
        for (int row = 0; row < rows(); ++row)
            out.push_back(
                alert->list()->GetItemText(row, CQzFree_UserAlertDlg::kStateColumn).toStdString());
        return out;
    };
    // Opens an infected file of the watched folder until the alert lists it (the client may
    // not hold the result channel yet when the first open is scanned; infected files are
    // scanned again at every open).
    const auto detect = [&](const std::string& path, int row) {
        eicarFile(path);
        for (int attempt = 0; attempt < 10 && rows() <= row; ++attempt) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
            test::pumpUntil([&] { return rows() > row; }, 1000);
        }
        return rows() > row;
    };

    const std::string a = m_watched + "/a.com";
    const std::string b = m_watched + "/b.com";
    ASSERT_TRUE(detect(a, 0)) << debugLog();
    EXPECT_EQ(alert->list()->GetItemText(0, CQzFree_UserAlertDlg::kNameColumn).toStdString(),
              kEicarName);
    EXPECT_EQ(alert->list()->GetItemText(0, CQzFree_UserAlertDlg::kFileColumn).toStdString(), a);

    // The second detection comes while the first clean runs: after the alert has sent its
    // request and before the client passes it on to the service.
    bool secondListed = false;
    onFirstRequest = [&] { secondListed = detect(b, 1); };
    alert->sendCommand(CQzFree_UserAlertDlg::kCleanId);
    ASSERT_TRUE(pumpUntil([&] { return !requests.empty() && !alert->cleaning(); }))
        << alert->statusText().toStdString();
    ASSERT_TRUE(secondListed) << debugLog();
    EXPECT_EQ(requests, std::vector<std::string>{a});
    EXPECT_EQ(states(), (std::vector<std::string>{kCleaned, kInfected}));
    EXPECT_EQ(alert->statusText().toStdString(), kNewFound);
    EXPECT_FALSE(alert->GetDlgItem(CQzFree_UserAlertDlg::kCleanId)->isHidden());
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));

    // The second clean handles the second file only.
    alert->sendCommand(CQzFree_UserAlertDlg::kCleanId);
    ASSERT_TRUE(pumpUntil([&] { return requests.size() == 2 && !alert->cleaning(); }))
        << alert->statusText().toStdString();
    EXPECT_EQ(requests, (std::vector<std::string>{a, b}));
    EXPECT_EQ(states(), (std::vector<std::string>{kCleaned, kCleaned}));
    EXPECT_EQ(alert->statusText().toStdString(), kAllCleaned);
    EXPECT_EQ(alert->cleaned(), 2);
    EXPECT_TRUE(alert->GetDlgItem(CQzFree_UserAlertDlg::kCleanId)->isHidden());
    EXPECT_FALSE(alert->GetDlgItem(CQzFree_UserAlertDlg::kCloseId)->isHidden());
    EXPECT_FALSE(fs::exists(b));
    EXPECT_EQ(virusBackups(kEicarName),
              (std::map<std::string, std::string>{{a, eicar()}, {b, eicar()}}));

    // All cleaned: the close button closes, the worker ends with the window.
    alert->sendCommand(CQzFree_UserAlertDlg::kCloseId);
    EXPECT_EQ(alert ? alert->GetSafeHwnd() : nullptr, nullptr);
    EXPECT_FALSE(alert && alert->workerRunning());
    EXPECT_TRUE(m_boxes.empty()) << m_boxes.front();
}

} // namespace
} // namespace qz::app
