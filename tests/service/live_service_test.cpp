// A real QzSvc in a temporary program folder under the service manager, driven as its clients
// drive it: control codes, the database-load event, scans and cleans of the EICAR test file
// (made here at run time) through every channel kind, backups read back, bad input, the
// protector, and nothing left running after the stop. On-access scanning is tested where
// fanotify can be had (root); elsewhere those tests say why they are skipped.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/backup_format.h"
#include "common/service_names.h"
#include "components/FLTLIB/fltlib.h"
#include "components/QzProtect/protector.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/text.h"
#include "service/command_line.h"
#include "service/status_reporter.h"
#include "tests/service/channel_client.h"
#include "tests/support/child_process.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"

namespace qz {
namespace {

using test::ChannelClient;
using test::eicar;
using test::utf16Bytes;

// The name expected in the service's records for the EICAR file; the clean requests send it back
// after the path.
constexpr const char* kEicarName = "Brevanthorix.Test.EICAR";

// The service's steps may take a while on a loaded machine.
bool eventually(const std::function<bool()>& condition, int ms = 30000)
{
    return test::eventually(condition, ms, 20);
}

// Tells whether on-access scanning can work here. The checks run left to right, so without root
// the driver is not queried, and a failed query counts as not registered.
bool fanotifyHere()
{
    uint8_t registered = 0;
    return ::geteuid() == 0 && FlQueryDriver(&registered, nullptr) >= 0 && registered;
}

// Counted up for each test of this process, giving names such as it4711_1 and it4711_2, so a test
// does not meet the service of the one before.
int g_instance = 0;

// A refused caller: a user in no group of the service. Arguments: records, runtime, name.
QZ_TEST_CHILD(unprivilegedControl)
{
    // The child is a process of its own, so it must be pointed at the test's folders before it
    // opens the manager.
    service::overrideFolders(arguments.at(0), arguments.at(1));
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    // Opened while still root and with the rights for all three controls. A refusal further down
    // therefore comes from who sends the control, not from a handle with too few rights.
    SC_HANDLE handle =
        OpenServiceW(manager, W(arguments.at(2)).c_str(),
                     SERVICE_QUERY_STATUS | SERVICE_STOP | SERVICE_USER_DEFINED_CONTROL);
    if (!handle)
        return 10;
    // The order matters: after setuid() the process has lost the right to change its groups, so
    // they are dropped first. The exit codes 10 and 11 tell a failed preparation from an accepted
    // control, which gives 1.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
        return 11;
    SERVICE_STATUS status{};
    int wrong = 0;
    for (DWORD code : {DWORD{SERVICE_CONTROL_STOP}, DWORD{129}, DWORD{165}})
        if (ControlService(handle, code, &status))
            wrong |= 1;
    // 0 means that all three controls were refused.
    return wrong;
}

// Gives each test its own folder, registry hives and running service. SetUp() ends when the
// service reports RUNNING; a test that talks over channels calls load() first to get m_session.
// TearDown() removes the service and checks that no process of the folder is left.
class LiveService : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_instance = "it" + std::to_string(::getpid()) + "_" + std::to_string(++g_instance);
        ::setenv(svcnames::kInstanceVariable, m_instance.c_str(), 1);
        m_program = m_temp.file("program");
        namespace fs = std::filesystem;
        for (const char* sub : {"Vdb", "Plugins", "_LOG", "_RESTORE/Virus", "Registry"})
            fs::create_directories(m_program + "/" + sub);
        const char* built = std::getenv("QZ_TEST_PROGRAM_DIR");
        ASSERT_TRUE(built && *built);
        for (const char* file :
             {"QzSvc", "QzProtect", "QzThreatScan.so", "FLTLIB.so", "libqzplatform.so"})
            fs::copy_file(std::string(built) + "/" + file, m_program + "/" + file);
        // The databases are copied per test, so a test may add a signature without touching the
        // build.
        for (const auto& entry : fs::directory_iterator(std::string(built) + "/Vdb"))
            fs::copy(entry.path(), m_program + "/Vdb/" + entry.path().filename().string(),
                     fs::copy_options::recursive);
        // Where the product group exists the service serves only what a member could read.
        ASSERT_EQ(::chmod(m_temp.path().c_str(), 0755), 0);
        m_files = m_temp.file("files");
        m_watched = m_temp.file("watched");
        fs::create_directories(m_files);
        fs::create_directories(m_watched);
        ASSERT_TRUE(paths::makeFolders(m_temp.file("run"), 0700));
        // Set before the service is installed below, so that the install works on this test's
        // folders.
        service::overrideFolders(m_temp.file("records"), m_temp.file("run"));
        ::setenv("QZ_DEBUG_OUTPUT", m_temp.file("debug.log").c_str(), 1);

        // The filter watches only this test's folder.
        registry::overrideHivePaths(m_program + "/Registry/machine.db", m_temp.file("user.db"));
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                  u"SOFTWARE\\Calderwyn\\BrevanthorixFree\\Filter", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const std::u16string watch = W(m_watched);
        // The size is in bytes and includes the terminating null: a path of 20 characters gives
        // (20 + 1) * 2 = 42.
        ASSERT_EQ(RegSetValueExW(key, u"WatchMounts", 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(watch.c_str()),
                                 static_cast<DWORD>((watch.size() + 1) * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        // Closed before the install, so that this process does not hold the hive open while the
        // service, a process of its own, starts.
        registry::closeStore();

        // The report is not looked at here; a failed install shows below as a missing service or
        // one that does not reach RUNNING.
        svc::installService(W(m_program + "/QzSvc"), true);
        m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        m_service = OpenServiceW(m_manager, svcnames::serviceName().c_str(), SERVICE_ALL_ACCESS);
        ASSERT_NE(m_service, nullptr) << "installed";
        ASSERT_TRUE(eventually([&] { return state() == SERVICE_RUNNING; })) << debugLog();
    }

    void TearDown() override
    {
        // The session is let go while its service still exists.
        m_session.reset();
        // Null when SetUp() stopped early, or when a test had closed the handle to install the
        // service anew and failed before it had another.
        if (m_service) {
            svc::removeService();
            CloseServiceHandle(m_service);
        }
        if (m_manager)
            CloseServiceHandle(m_manager);
        // Nothing of this program folder may run any more.
        EXPECT_TRUE(eventually([&] { return runningFromProgram().empty(); }, 10000));
        // Empty if the wait above succeeded; otherwise the leftovers are killed after the failure
        // has been noted.
        for (pid_t pid : runningFromProgram())
            ::kill(pid, SIGKILL);
        // The log lies in m_temp, which is deleted with the fixture after TearDown(), so a failed
        // test prints it now.
        if (HasFailure())
            std::printf("%s\n", debugLog().c_str());
        // Both overrides belong to the whole process and would otherwise carry over into the next
        // test.
        service::overrideFolders({}, {});
        registry::overrideHivePaths({}, {});
        ::unsetenv("QZ_DEBUG_OUTPUT");
        ::unsetenv(svcnames::kInstanceVariable);
    }

    DWORD state()
    {
        SERVICE_STATUS status{};
        // 0 stands for no handle or a failed query and equals none of the SERVICE_ states, so a
        // wait for a state simply goes on.
        return m_service && QueryServiceStatus(m_service, &status) ? status.dwCurrentState : 0;
    }
    bool control(DWORD code)
    {
        SERVICE_STATUS status{};
        // True means the control was accepted. Its effect may come later, which is why callers
        // poll state() after a stop.
        return ControlService(m_service, code, &status);
    }
    std::string debugLog() { return test::readFile(m_temp.file("debug.log")); }
    // Searches the whole log as it stands now, so a hit does not tell when the text was written.
    bool logged(const std::string& text) { return debugLog().find(text) != std::string::npos; }

    std::vector<pid_t> runningFromProgram()
    {
        std::vector<pid_t> pids;
        for (const process::ProcessEntry& entry : process::enumerate())
            if (entry.imagePath.rfind(m_program + "/", 0) == 0)
                pids.push_back(entry.pid);
        return pids;
    }

    // Sends the controls 128 and 130, opens a session and waits until the database is loaded, so a
    // scan that follows has signatures to work with. After a restart it is called again and
    // replaces the session of the earlier service run.
    void load()
    {
        ASSERT_TRUE(control(128));
        ASSERT_TRUE(control(130));
        DWORD error = 0;
        m_session = test::TestSession::open(svcnames::serviceName(), error);
        ASSERT_TRUE(m_session) << "no session: " << error;
        sync::PrivateEvent loaded = m_session->databaseLoadEvent();
        ASSERT_EQ(loaded.wait(60000), WAIT_OBJECT_0) << debugLog();
    }

    std::string eicarFile(const std::string& folder, const std::string& name)
    {
        const std::string path = folder + "/" + name;
        // EXPECT, since the fatal ASSERT form cannot be used in a function that returns a value.
        EXPECT_TRUE(test::writeFile(path, eicar()));
        return path;
    }

    // Sends one path on the query channel and gives the record from the answer channel. Nothing
    // comes back when the request could not be sent or finished, and also when the file was found
    // clean, as clean files get no answer.
    std::optional<std::string> scan(svcnames::Channel query, svcnames::Channel answer,
                                    const std::string& path)
    {
        ChannelClient q(*m_session, query);
        ChannelClient a(*m_session, answer);
        // The answer side has to be ready before the request goes out; a record offered with no
        // one ready for it would be missed.
        a.ready();
        // Answers are offered while the request runs, so once READ is back any answer is written.
        if (!q.send(W(path)) || !q.waitDone(30000))
            return std::nullopt;
        return a.takeWritten(100);
    }

    // Declared first and so destroyed last: the session and the strings go before the folder is
    // deleted.
    test::TempFolder m_temp;
    std::unique_ptr<test::TestSession> m_session;
    std::string m_instance, m_program, m_files, m_watched;
    // Plain handles without an owner; TearDown() closes them.
    SC_HANDLE m_manager = nullptr;
    SC_HANDLE m_service = nullptr;
};

TEST_F(LiveService, ScansAndCleansThroughEveryChannelKind)
{
    load();
    EXPECT_TRUE(logged("Brevanthorix Services : DB 로딩 OK"));
    const std::pair<svcnames::Channel, svcnames::Channel> scans[] = {
        {svcnames::MScanQuery, svcnames::MScanAnswer},
        {svcnames::SScanQuery, svcnames::SScanAnswer},
        {svcnames::PScanQuery, svcnames::PScanAnswer}};
    for (const auto& [query, answer] : scans) {
        // The channel number in the name gives each scanner a file of its own.
        const std::string path = eicarFile(m_files, "scan" + std::to_string(query) + ".com");
        const auto record = scan(query, answer, path);
        ASSERT_TRUE(record) << query;
        // The record is compared whole: 3|0|0|Brevanthorix.Test.EICAR|path, in UTF-16.
        EXPECT_EQ(*record, utf16Bytes(W(std::string("3|0|0|") + kEicarName + "|" + path)));
    }
    // An archive member is named with "=>".
    const char* testFile = "/usr/share/clamav-testfiles/clam.zip";
    if (::access(testFile, R_OK) == 0) {
        const std::string zip = m_files + "/clam.zip";
        std::filesystem::copy_file(testFile, zip);
        // Archives are unpacked only after control 164 (manual and shell scanners).
        EXPECT_FALSE(scan(svcnames::MScanQuery, svcnames::MScanAnswer, zip));
        ASSERT_TRUE(control(164));
        const auto record = scan(svcnames::MScanQuery, svcnames::MScanAnswer, zip);
        ASSERT_TRUE(record);
        // The path followed by "=>" shows that the hit is inside the archive. The record is
        // searched, not compared, because the member's name is not fixed here.
        EXPECT_NE(record->find(utf16Bytes(W(zip + "=>"))), std::string::npos);
        EXPECT_NE(record->find(utf16Bytes(u"Brevanthorix.Test.ClamAVTestFile")), std::string::npos);
    } else {
        std::printf("clamav-testfiles is not installed: the archive case was not run\n");
    }

    const std::pair<svcnames::Channel, svcnames::Channel> cleans[] = {
        {svcnames::RtCleanQuery, svcnames::RtCleanAnswer},
        {svcnames::MCleanQuery, svcnames::MCleanAnswer},
        {svcnames::SCleanQuery, svcnames::SCleanAnswer},
        {svcnames::PCleanQuery, svcnames::PCleanAnswer}};
    // Number of the next backup. The scans above make none, so the four cleans are expected to
    // fill 0 to 3 in this order.
    int number = 0;
    for (const auto& [query, answer] : cleans) {
        const std::string path = eicarFile(m_files, "clean" + std::to_string(query) + ".com");
        ChannelClient q(*m_session, query);
        ChannelClient a(*m_session, answer);
        a.ready();
        // A clean request is the path, a bar and the name of what was found.
        ASSERT_TRUE(q.send(W(path + "|" + kEicarName)));
        // One clean gives two records on the same channel: first the detection, starting with 3,
        // then the deletion, starting with 4. ready() above serves the first, and receive()
        // fetches the second.
        const auto infected = a.takeWritten(10000);
        const auto deleted = a.receive(10000);
        ASSERT_TRUE(q.waitDone());
        ASSERT_TRUE(infected && deleted) << query;
        EXPECT_EQ(*infected, utf16Bytes(W(std::string("3|0|0|") + kEicarName + "|" + path)));
        EXPECT_EQ(*deleted, utf16Bytes(W(std::string("4|0|0|") + kEicarName + "|" + path)));
        EXPECT_NE(::access(path.c_str(), F_OK), 0) << "deleted";
        // Backed up first, into the front end's Virus folder, readable by the restore page.
        const std::string backupFile = backup::backupPath(m_program + "/_RESTORE/Virus", number++);
        std::string bytes;
        // The limit must cover the header and the entire payload, since the payload is compared in
        // full below.
        ASSERT_TRUE(backup::readFilePrefix(backupFile, 4096, bytes)) << backupFile;
        backup::FileBackupHeader header;
        std::size_t length = 0;
        ASSERT_EQ(backup::parseFileBackupHeader(bytes, header, length), backup::HeaderError::None);
        EXPECT_EQ(header.path, path);
        EXPECT_EQ(header.description, kEicarName);
        // The parser has set length to the size of the header, so the payload starts there.
        std::string payload = bytes.substr(length);
        // Running the stored bytes through scramble() with the same key gives the original content
        // back.
        backup::scramble(backup::kPayloadKey, payload.data(), payload.size());
        EXPECT_EQ(payload, eicar());
    }
}

TEST_F(LiveService, BadInputIsHandledAndTheServiceKeepsServing)
{
    load();
    ChannelClient scanQuery(*m_session, svcnames::SScanQuery);
    // Bytes that are no path: 1000 of them read as 500 UTF-16 units of 0x4242, with no terminating
    // null. waitDone() proves that the service finishes such a request instead of hanging on it.
    ASSERT_TRUE(scanQuery.sendRaw(std::string(1000, 'B')));
    ASSERT_TRUE(scanQuery.waitDone());
    // The path has more than 780 characters, over 1560 bytes in UTF-16. Cut at 1000 bytes it ends
    // in the middle of the name, without a terminator.
    ASSERT_TRUE(
        scanQuery.sendRaw(utf16Bytes(W(m_files + "/" + std::string(780, 'p'))).substr(0, 1000)));
    ASSERT_TRUE(scanQuery.waitDone());

    ChannelClient cleanQuery(*m_session, svcnames::MCleanQuery);
    const std::string kept = eicarFile(m_files, "kept.com");
    ASSERT_TRUE(cleanQuery.send(W(kept)));
    ASSERT_TRUE(cleanQuery.waitDone());
    EXPECT_EQ(::access(kept.c_str(), F_OK), 0) << "a clean query without | is ignored";

    // A symbolic link swapped in for the file after the request was made: nothing is touched.
    const std::string target = eicarFile(m_temp.path(), "target.com");
    const std::string named = m_files + "/swapped.com";
    ASSERT_TRUE(test::writeFile(named, "harmless"));
    // symlink() fails if the name exists, so the harmless file has to go first.
    ASSERT_EQ(::unlink(named.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), named.c_str()), 0);
    ASSERT_TRUE(cleanQuery.send(W(named + "|X")));
    ASSERT_TRUE(cleanQuery.waitDone());
    EXPECT_EQ(test::readFile(target), eicar());
    // The backup folder is new for this test, so number 0 would be the first one used. Its absence
    // shows that neither clean request backed anything up.
    EXPECT_FALSE(std::filesystem::exists(backup::backupPath(m_program + "/_RESTORE/Virus", 0)));

    if (::geteuid() == 0) {
        const std::string name = U8(svcnames::serviceName());
        // The parent stays root; the child drops its rights itself after opening the service.
        auto child = test::spawnChild("unprivilegedControl",
                                      {m_temp.file("records"), m_temp.file("run"), name});
        EXPECT_EQ(child.waitExit(), 0) << "every control of an outsider is refused";
    } else {
        std::printf("not root: the unprivileged-caller case needs a second user and was not run\n");
    }
    EXPECT_EQ(state(), SERVICE_RUNNING);
    // An ordinary scan after all the bad requests: RUNNING alone would not show that the channels
    // still work.
    const auto record =
        scan(svcnames::SScanQuery, svcnames::SScanAnswer, eicarFile(m_files, "after.com"));
    ASSERT_TRUE(record) << "still serving";
}

TEST_F(LiveService, RealTimeProtectionWhereTheFilterCanBeHad)
{
    if (!fanotifyHere()) {
        // A user installation: everything but on-access scanning works, and the status says so.
        std::printf("fanotify permission events need root and kernel support: on-access "
                    "scanning is not tested here, only that the service says it is off\n");
        load();
        SERVICE_STATUS status{};
        // Polled, because the status may be posted after the service has reported RUNNING. The
        // service keeps running and uses the specific exit code to say what is off.
        ASSERT_TRUE(eventually([&] {
            return QueryServiceStatus(m_service, &status) &&
                   status.dwServiceSpecificExitCode == svc::kStatusNoRealTimeProtection;
        }));
        EXPECT_TRUE(logged("ERROR: driver is NOT registered"));
        return;
    }
    // Blocking has to come first: the second round writes NotifyOnly into the hive and nothing in
    // this test takes it out again.
    for (const bool notifyOnly : {false, true}) {
        SCOPED_TRACE(notifyOnly ? "notify only" : "blocking");
        if (notifyOnly) { // read when the filter starts: a second service run
            ASSERT_TRUE(control(SERVICE_CONTROL_STOP));
            // The old run must have ended before the value is written and the service started
            // again, or the start would meet a service still stopping.
            ASSERT_TRUE(eventually([&] { return state() == SERVICE_STOPPED; }));
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                      u"SOFTWARE\\Calderwyn\\BrevanthorixFree\\Filter", 0, nullptr,
                                      0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            const DWORD one = 1;
            ASSERT_EQ(RegSetValueExW(key, u"NotifyOnly", 0, REG_DWORD,
                                     reinterpret_cast<const BYTE*>(&one), sizeof one),
                      ERROR_SUCCESS);
            RegCloseKey(key);
            // As in SetUp(), the store is closed before the service starts on the changed hive.
            registry::closeStore();
            ASSERT_TRUE(StartServiceW(m_service, 0, nullptr));
            ASSERT_TRUE(eventually([&] { return state() == SERVICE_RUNNING; })) << debugLog();
        }
        // A new name per round, so the second does not depend on what the first did with its file.
        const std::string path = eicarFile(m_watched, notifyOnly ? "notify.com" : "opened.com");
        load();
        ChannelClient result(*m_session, svcnames::RtScanResult);
        // Ready before the open below, which is what sets off the detection.
        result.ready();
        // This process is not the service's: an infected file is refused, or in the
        // notify-only mode opened; either way the detection is reported.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // Saved at once, since the calls that follow may change errno.
        const int error = errno;
        if (notifyOnly) {
            EXPECT_GE(fd, 0);
        } else {
            EXPECT_EQ(fd, -1);
            // EPERM is what an open refused through fanotify gives; a file without read permission
            // would give EACCES.
            EXPECT_EQ(error, EPERM);
        }
        if (fd >= 0)
            ::close(fd);
        const auto record = result.takeWritten(10000);
        ASSERT_TRUE(record) << debugLog();
        // Records of this channel hold just the name and the path, without the 3|0|0| that the
        // scan answers start with.
        EXPECT_EQ(*record, utf16Bytes(W(std::string(kEicarName) + "|" + path)));
        // Real-time scanning off: opens are neither scanned nor refused.
        ASSERT_TRUE(control(129));
        // The channel is made ready again, so that the missing record means no detection and not
        // an unready reader.
        result.ready();
        const int again = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(again, 0);
        if (again >= 0)
            ::close(again);
        // Waits half a second for a record that must not come.
        EXPECT_FALSE(result.takeWritten(500));
    }
}

TEST_F(LiveService, TheProtectorIsKeptRunningAndKeepsTheServiceRunning)
{
    const std::string protector = m_program + "/QzProtect";
    // Finds the protector by its full path, so that of another installation does not count. 0
    // means none is running.
    auto protectorPid = [&] {
        for (const process::ProcessEntry& entry : process::enumerate())
            if (entry.imagePath == protector)
                return entry.pid;
        return pid_t{0};
    };
    ASSERT_TRUE(eventually([&] { return protectorPid() != 0; })) << debugLog();
    const pid_t first = protectorPid();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // Right after the kill the list may still show the old process or none at all, so both are
    // ruled out before a restart is accepted.
    ASSERT_TRUE(eventually([&] {
        const pid_t now = protectorPid();
        return now != 0 && now != first;
    })) << "started again";

    // The protector's round: a stopped service is started again, a running one left alone.
    EXPECT_EQ(protect::protectOnce(svcnames::serviceName()), protect::Round::Running);
    ASSERT_TRUE(control(SERVICE_CONTROL_STOP));
    ASSERT_TRUE(eventually([&] { return state() == SERVICE_STOPPED; }));
    // This wait has to come before protectOnce(): a protector still alive could start the service
    // itself, and the round below would then find it running instead of restarting it.
    EXPECT_TRUE(eventually([&] { return runningFromProgram().empty(); }, 10000))
        << "the stop ends the protector too";
    EXPECT_EQ(protect::protectOnce(svcnames::serviceName()), protect::Round::Restarted);
    EXPECT_TRUE(eventually([&] { return state() == SERVICE_RUNNING; }));
}

namespace parallel {

// One session's scans, with a reader that keeps the answer channel ready and counts every record.
struct SessionRun
{
    // Each session thread works on its own element: its reader fills answers, the thread itself
    // counts finished. They are read after the joins, so no lock is needed.
    std::vector<std::string> files;
    std::set<std::string> infected; // the files that must be answered, once each
    std::vector<std::string> answers;
    int finished = 0;
};

} // namespace parallel

TEST_F(LiveService, ParallelSessionsAnswerEachRequestOnceInFull)
{
    load();
    // Needed for the zip files below, which are answered only when archives are unpacked.
    ASSERT_TRUE(control(164));
    const bool haveZip = ::access("/usr/share/clamav-testfiles/clam.zip", R_OK) == 0;
    constexpr int kSessions = 6;
    constexpr int kFiles = 15;
    std::vector<parallel::SessionRun> runs(kSessions);
    for (int s = 0; s < kSessions; ++s) {
        for (int f = 0; f < kFiles; ++f) {
            const std::string path = m_files + "/s" + std::to_string(s) + "-" + std::to_string(f);
            // Of 15 files, numbers 0, 5 and 10 are EICAR, and 1, 6 and 11 the archive if it is
            // installed. That makes six infected and nine clean files per session, or three and
            // twelve without the archive.
            if (f % 5 == 0) {
                ASSERT_TRUE(test::writeFile(path, eicar()));
                runs[s].infected.insert(path);
            } else if (f % 5 == 1 && haveZip) {
                std::filesystem::copy_file("/usr/share/clamav-testfiles/clam.zip", path);
                runs[s].infected.insert(path);
            } else {
                // Clean files differ in size and letter: file 2 of session 0 is 1074 times 'a',
                // file 2 of session 5 is 1074 times 'f'.
                ASSERT_TRUE(
                    test::writeFile(path, std::string(size_t(1000 + f * 37), char('a' + s))));
            }
            runs[s].files.push_back(path);
        }
    }
    // All six are opened before the first thread starts, so they exist side by side, next to the
    // one that load() opened.
    std::vector<std::unique_ptr<test::TestSession>> sessions;
    for (int s = 0; s < kSessions; ++s) {
        DWORD error = 0;
        sessions.push_back(test::TestSession::open(svcnames::serviceName(), error));
        ASSERT_TRUE(sessions.back()) << error;
        ASSERT_EQ(sessions.back()->databaseLoadEvent().wait(60000), WAIT_OBJECT_0);
    }
    std::vector<std::thread> threads;
    for (int s = 0; s < kSessions; ++s) {
        // The session number is captured by value, because the loop variable moves on while the
        // threads run.
        threads.emplace_back([&, s] {
            ChannelClient q(*sessions[s], svcnames::MScanQuery);
            ChannelClient a(*sessions[s], svcnames::MScanAnswer);
            std::atomic<bool> done{false};
            std::thread reader([&] {
                // The short wait of 50 ms lets the loop see done soon after it is set, even when
                // no record comes.
                while (!done.load())
                    if (auto record = a.receive(50))
                        runs[s].answers.push_back(*record);
            });
            // A request counts as finished when it was both sent and completed; a failed one is
            // left out and shows in the comparison with kFiles.
            for (const std::string& path : runs[s].files)
                if (q.send(W(path), 30000) && q.waitDone(30000))
                    ++runs[s].finished;
            // Gives the reader time to collect a last or surplus record before it is told to end.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            done = true;
            reader.join();
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (int s = 0; s < kSessions; ++s) {
        SCOPED_TRACE("session " + std::to_string(s));
        EXPECT_EQ(runs[s].finished, kFiles);
        // One answer per infected file of this session's own, none for the clean ones.
        std::multiset<std::string> answered;
        for (const std::string& record : runs[s].answers) {
            // Two bytes make one UTF-16 unit, hence size() / 2.
            const std::string text = text::toUtf8(std::u16string(
                reinterpret_cast<const char16_t*>(record.data()), record.size() / 2));
            std::size_t at = std::string::npos;
            // Steps to the fourth bar. In 3|0|0|Name|/dir/file the bars are at 1, 3, 5 and 10, so
            // the path starts at 11.
            for (int bar = 0; bar < 4; ++bar)
                at = text.find('|', at == std::string::npos ? 0 : at + 1);
            ASSERT_NE(at, std::string::npos) << text;
            const std::string path = text.substr(at + 1);
            // For an archive member the part from "=>" on is cut off, leaving the path of the
            // archive that was sent. Without "=>" the whole path is kept.
            answered.insert(path.substr(0, path.find("=>")));
        }
        EXPECT_EQ(answered,
                  std::multiset<std::string>(runs[s].infected.begin(), runs[s].infected.end()));
    }
    // The Korean text means "request refused": none of the parallel requests may have been turned
    // away.
    EXPECT_FALSE(logged("요청 거부"));
}

TEST_F(LiveService, ItsCleanVerdictsGoWhenTheFileTheDatabaseOrTheOptionsChange)
{
    const std::string changed = m_files + "/changed.bin";
    const std::string target = m_files + "/target.bin";
    const std::string zip = m_files + "/inside.zip";
    // As long as the EICAR file that replaces it later, so the size will not give the change away.
    ASSERT_TRUE(test::writeFile(changed, std::string(eicar().size(), 'c')));
    // Holds the words "until the database says", which become a signature further down.
    ASSERT_TRUE(test::writeFile(target, "clean until the database says otherwise"));
    const bool haveZip = ::access("/usr/share/clamav-testfiles/clam.zip", R_OK) == 0;
    if (haveZip)
        std::filesystem::copy_file("/usr/share/clamav-testfiles/clam.zip", zip);
    // Times younger than two seconds are not trusted to tell a change.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    load();
    // True when an answer came, that is, when the file was found infected.
    const auto scanned = [&](const std::string& path) {
        return scan(svcnames::MScanQuery, svcnames::MScanAnswer, path).has_value();
    };
    EXPECT_FALSE(scanned(changed));
    EXPECT_FALSE(scanned(target));
    if (haveZip) {
        // Archives are not unpacked yet, so the zip passes as clean, and that verdict must not
        // hold once they are.
        EXPECT_FALSE(scanned(zip));
    }
    // The verdict file is required when the test runs as root; for other users the check passes
    // either way.
    EXPECT_TRUE(std::filesystem::exists(m_program + "/Plugins/verdicts-0000000000000002.db") ||
                ::geteuid() != 0);

    // Same size, modification time set back: the change time tells.
    struct stat before = {};
    ASSERT_EQ(::stat(changed.c_str(), &before), 0);
    ASSERT_TRUE(test::writeFile(changed, eicar()));
    // utimensat() takes the access time first and the modification time second. It cannot set the
    // change time, which moves on with this very call.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, changed.c_str(), times, 0), 0);
    EXPECT_TRUE(scanned(changed));
    // Archives on: the verdict of the plain scan does not count.
    if (haveZip) {
        // Control 164 changes the options, not the file: the same zip must now be unpacked and
        // found infected. 165 switches unpacking off again for the steps below.
        ASSERT_TRUE(control(164));
        EXPECT_TRUE(scanned(zip));
        ASSERT_TRUE(control(165));
    }

    // A new signature while the service is stopped: the next service drops every verdict.
    m_session.reset();
    svc::removeService();
    CloseServiceHandle(m_service);
    // Cleared so that TearDown() does not close the handle a second time if the test ends before a
    // new one is opened.
    m_service = nullptr;
    // The old service must be gone before its database folder is changed and a new one is
    // installed.
    ASSERT_TRUE(eventually([&] { return runningFromProgram().empty(); }, 10000));
    std::string hex;
    // Two digits per byte, high half first: 'u' is 0x75 and becomes "75".
    for (const unsigned char c : std::string("until the database says"))
        hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
    // One line of a ClamAV .ndb file: name, target type 0 for any file, offset * for anywhere,
    // then the bytes in hex.
    ASSERT_TRUE(
        test::writeFile(m_program + "/Vdb/tomorrow.ndb", "Test.Tomorrow:0:*:" + hex + "\n"));
    svc::installService(W(m_program + "/QzSvc"), true);
    // The manager handle from SetUp() is still open; only the service handle has to be opened
    // anew.
    m_service = OpenServiceW(m_manager, svcnames::serviceName().c_str(), SERVICE_ALL_ACCESS);
    ASSERT_TRUE(eventually([&] { return state() == SERVICE_RUNNING; })) << debugLog();
    load();
    // The target has not changed since it was found clean, so an answer now proves that the old
    // verdict was dropped with the new database.
    const auto record = scan(svcnames::MScanQuery, svcnames::MScanAnswer, target);
    ASSERT_TRUE(record);
    EXPECT_NE(record->find(utf16Bytes(u"Test.Tomorrow")), std::string::npos);
}

} // namespace
} // namespace qz
