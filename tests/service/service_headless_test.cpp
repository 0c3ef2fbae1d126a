// The service run headless: start-up, controls, database load, the channels end to end, with a
// stand-in scanner class and filter library.
#include <atomic>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/backup_format.h"
#include "platform/text.h"
#include "service/diag_log.h"
#include "platform/paths.h"
#include "platform/service.h"
#include "service/qz_service.h"
#include "tests/service/channel_client.h"
#include "tests/service/fake_scanner.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace qz::svc {
namespace {

using test::ChannelClient;
using test::SessionDoor;
using test::TestSession;
using test::utf16Bytes;

// Runs the real service object on a thread of its own inside the test process and drives it as the
// system and its clients would. The fixture replaces the status sender, system information,
// program folder, filter library and process list with lambdas, then collects reported states and
// log lines under one mutex. A test usually starts the service, waits for the running state, sends
// control 130 for the load, opens a session and exchanges UTF-16 records over named query and
// answer channels. Tests that need clients or services of other users spawn child processes, which
// hand their verdict back as an exit code. Stopping joins the service thread before the collected
// data is read without the lock.
int g_instance = 0;

class HeadlessService : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Every test has channels of its own.
        const std::string instance =
            "ut" + std::to_string(::getpid()) + "_" + std::to_string(++g_instance);
        ::setenv(svcnames::kInstanceVariable, instance.c_str(), 1);
        // The prefix is cut by its length alone, so a line shorter than it would make substr
        // throw. Later comparisons are against the bare message.
        setDiagLogSink([this](const std::u16string& line) {
            std::lock_guard lock(m_mutex);
            m_log.push_back(U8(line).substr(std::string("Brevanthorix Services : ").size()));
        });
        // Status reports arrive on the service's thread as well as on the thread that calls
        // handleControl, hence the lock around m_states.
        m_environment.registerHandler = [this](StatusReporter& reporter) {
            reporter.setSender([this](const SERVICE_STATUS& status) {
                std::lock_guard lock(m_mutex);
                m_states.push_back(status);
                return true;
            });
            return true;
        };
        // The lambda reads m_os when the service asks, so a test may change the field up to the
        // moment it calls start().
        m_environment.osInfo = [this] { return m_os; };
        m_environment.programFolder = [this] { return m_program.programFolder(); };
        m_environment.systemRoot = m_program.root();
        // Returning false stands for a filter library that cannot be loaded. m_driver is read at
        // that moment, so it has to be set before the service starts.
        m_environment.loadFilter = [this](FilterApi& api) {
            if (!m_driver)
                return false;
            api.queryDriver = [](uint8_t* r, uint8_t*) {
                *r = 1;
                return 0;
            };
            // The on-access callback travels as a 64-bit option value. Keeping it lets a test call
            // it directly, in the place of the driver.
            api.setOpt = [this](uint32_t option, uint32_t, uint64_t value) {
                if (option == FL_OPTION_ON_ACCESS_SCAN_CALLBACK)
                    m_onAccess = reinterpret_cast<FlOnAccessScanCallback>(value);
                return 0;
            };
            api.setOptVarlen = [](uint32_t, uint32_t, uint32_t, const void*) { return 0; };
            api.startScanner2 = [](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                   uint32_t) { return 0; };
            api.stopScanner = [] { return 0; };
            return true;
        };
        // An empty process list and an exists() that answers false keep the protector away from
        // the machine's real processes and files.
        m_environment.protector.processes = [] { return std::vector<process::ProcessEntry>{}; };
        m_environment.protector.exists = [](const std::string&) { return false; };
    }

    void TearDown() override
    {
        // The service goes first: its thread still uses the log sink and the fixture's fields.
        // After the join the log can be printed without the lock.
        stop();
        setDiagLogSink({});
        if (HasFailure())
            for (const std::string& line : m_log)
                std::printf("  log: %s\n", line.c_str());
        ::unsetenv(svcnames::kInstanceVariable);
    }

    // Builds the service, the door that feeds it connections, and the thread that runs it. The
    // previous thread must have been joined, because assigning to a joinable std::thread ends the
    // process.
    void start()
    {
        m_service = std::make_unique<QzService>(m_environment);
        // The door holds a plain pointer to the service, so the service object has to outlive the
        // connections the door hands over.
        m_door = std::make_unique<SessionDoor>(
            [service = m_service.get()](int connection, const credentials::Credentials& client) {
                (void)service->sessions().admit(connection, client);
            });
        m_thread = std::thread([this] { m_service->serviceMain(); });
    }

    // Asks the service to stop and waits until serviceMain returns. m_service is kept, so a test
    // can still send controls to the stopped object.
    void stop()
    {
        // Makes a second call harmless: tests that stop the service themselves, or join the thread
        // directly, still pass through TearDown.
        if (!m_thread.joinable())
            return;
        m_service->handleControl(SERVICE_CONTROL_STOP);
        m_thread.join();
        m_door.reset();
    }

    // A session of this process (root's when the tests run as root).
    std::unique_ptr<TestSession> session()
    {
        // A refusal is recorded with EXPECT because ASSERT cannot be used in a function that
        // returns a value. Callers check the pointer before using it.
        DWORD error = 0;
        auto opened = m_door->connect(&error);
        EXPECT_TRUE(opened) << "session refused: " << error;
        return opened;
    }

    // Polls the condition every 10 ms, so the default allows 1000 tries. The condition may take
    // m_mutex, which is why callers must not hold it.
    bool waitFor(const std::function<bool()>& condition, int ms = 10000)
    {
        for (int waited = 0; waited < ms; waited += 10) {
            if (condition())
                return true;
            ::usleep(10000);
        }
        // One last look after the final sleep catches a condition that came true during it.
        return condition();
    }

    DWORD lastState()
    {
        std::lock_guard lock(m_mutex);
        // Zero means nothing has been reported yet; it is not one of the service state values,
        // which start at 1.
        return m_states.empty() ? 0 : m_states.back().dwCurrentState;
    }
    bool logged(const std::string& message)
    {
        std::lock_guard lock(m_mutex);
        // Compares the whole message, so a log line that merely contains the text does not count.
        return std::find(m_log.begin(), m_log.end(), message) != m_log.end();
    }

    // Brings the service to the point where scans can be asked for. A failed ASSERT here leaves
    // this helper only; the calling test runs on with the failure recorded.
    void startAndLoad()
    {
        start();
        ASSERT_TRUE(waitFor([&] { return lastState() == SERVICE_RUNNING; }));
        // Control 130 starts the database load. It is sent after the running state is seen, and
        // the load is then awaited separately.
        m_service->handleControl(130);
        ASSERT_TRUE(waitFor([&] { return m_service->databaseLoaded(); }));
    }

    // A void member so that ASSERT works inside it and the fixture's folder and helpers are at
    // hand.
    void badRequestsAreHandledAndTheServiceGoesOn(const TestSession& session);

    // Writes a file with the content the tests expect to be reported as Fake.Threat. It lands
    // beside the program folder's tree under the fixture's root, and the full path is returned for
    // use in requests.
    std::string infectedFile(const std::string& name)
    {
        const std::string path = m_program.root() + "/" + name;
        EXPECT_TRUE(test::writeFile(path, "INFECTED test content"));
        return path;
    }

    test::TempProgramFolder m_program;
    test::FakeScannerRegistration m_scanner;
    ServiceEnvironment m_environment;
    OsInfo m_os{"Linux", "Debian GNU/Linux 12", "6.1.0", "#1 SMP", "x86_64"};
    bool m_driver = true;
    // Stays null until the service passes its callback through setOpt, so tests assert on it
    // before calling it.
    FlOnAccessScanCallback m_onAccess = nullptr;
    std::unique_ptr<QzService> m_service;
    std::unique_ptr<SessionDoor> m_door;
    // The vectors and the mutex below are destroyed before this thread object, so it must have
    // been joined by then. TearDown sees to that.
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<SERVICE_STATUS> m_states;
    std::vector<std::string> m_log;
};

TEST_F(HeadlessService, StartsLoadsOnceAndTearsDownInOrder)
{
    start();
    ASSERT_TRUE(waitFor([&] { return lastState() == SERVICE_RUNNING; }));
    m_service->handleControl(164); // before the load: nothing
    m_service->handleControl(130);
    // The repeated control must not load a second time; the object count below, taken after a
    // further main-loop slice, would show it.
    m_service->handleControl(130);
    ASSERT_TRUE(waitFor([&] { return m_service->databaseLoaded(); }));
    ::usleep(1050000); // a main-loop slice after the load
    EXPECT_EQ(m_scanner.log().objects, 13) << "the database load ran once";
    const auto client = session();
    ASSERT_TRUE(client);
    sync::PrivateEvent loaded = client->databaseLoadEvent();
    ASSERT_TRUE(loaded.valid());
    // A zero timeout polls the event: it must already be signalled when the session opens, not
    // become so later.
    EXPECT_EQ(loaded.wait(0), WAIT_OBJECT_0) << "a session after the load finds it loaded";

    const std::vector<std::string> calls = m_scanner.log().snapshot();
    // The first ten calls are the set-up of one scanner, compared as an ordered list, so a changed
    // order of options fails as well as a changed value.
    const std::vector<std::string> firstSlot(calls.begin(), calls.begin() + 10);
    const std::vector<std::string> expected = {"SetOption 82=1",
                                               "SetOption 4078=0",
                                               "SetOption 27=0",
                                               "SetOption 26=0",
                                               "SetOption 71=1",
                                               "SetOption 25=1",
                                               "SetOption 87=0",
                                               "SetTextOption 86=" + U8(pageFileList()),
                                               "SetTextOption 44=upd;vdb;qbf;thmx;chi;msu;msi",
                                               "SetOption 6001=1"};
    EXPECT_EQ(firstSlot, expected);
    // Pins the length of the generated list, since the comparison above builds its expected text
    // from the same function.
    EXPECT_EQ(U8(pageFileList()).size(), 383u);
    // Proves that the control 164 sent before the load had no late effect: the same control after
    // the load produces exactly this call, as shown below.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetOption 26=1"), 0);

    m_service->handleControl(164);
    // The snapshot is taken as soon as handleControl returns, so the switch has to be finished
    // within the call.
    const std::vector<std::string> after = m_scanner.log().snapshot();
    // The last eight calls are four of one option followed by four of the other: the first option
    // is set throughout before the second one starts.
    const std::vector<std::string> switched(after.end() - 8, after.end());
    EXPECT_EQ(switched, (std::vector<std::string>{"SetOption 26=1", "SetOption 26=1",
                                                  "SetOption 26=1", "SetOption 26=1",
                                                  "SetOption 71=1024000", "SetOption 71=1024000",
                                                  "SetOption 71=1024000", "SetOption 71=1024000"}));
    stop();
    EXPECT_EQ(lastState(), SERVICE_STOPPED);
    for (const char* message : {"서비스 NORMAL", "COMMUNICATION 생성 OK", "스캐너 생성 OK",
                                "DB 로딩 OK", "서비스 프로세스 종료", "미니필터 해제 OK",
                                "스캐너 제거 OK", "DB 해제 OK", "COMMUNICATION 해제 OK"})
        EXPECT_TRUE(logged(message)) << message;
    // After the stopped report a stop request is ignored (same number as the state).
    const std::size_t reports = m_states.size();
    m_service->handleControl(SERVICE_CONTROL_STOP);
    m_service->handleControl(200);
    // With n reports before, the stop adds none and code 200 adds one, giving n + 1.
    EXPECT_EQ(m_states.size(), reports + 1) << "only the unknown code re-reports";
}

TEST_F(HeadlessService, ScanCleanAndBadRequestsThroughTheChannels)
{
    startAndLoad();
    const std::string infected = infectedFile("eicar.com");
    const auto client = session();
    ASSERT_TRUE(client);
    ChannelClient query(*client, svcnames::MScanQuery);
    ChannelClient answer(*client, svcnames::MScanAnswer);
    // Announces that the answer channel is free before the request goes out, so the service finds
    // a reader when it has a result.
    answer.ready();
    ASSERT_TRUE(query.send(W(infected)));
    const auto record = answer.takeWritten(5000);
    ASSERT_TRUE(record);
    // Fields are separated by "|" with the path last. The threat name sits just before it, and the
    // record is compared byte for byte in UTF-16.
    EXPECT_EQ(*record, utf16Bytes(u"3|0|7|Fake.Threat|" + W(infected)));
    EXPECT_TRUE(query.waitDone());

    ChannelClient clean(*client, svcnames::SCleanQuery);
    ChannelClient cleanAnswer(*client, svcnames::SCleanAnswer);
    cleanAnswer.ready();
    // A clean request is the path, a "|" and the threat name, unlike a scan request, which is the
    // path alone.
    ASSERT_TRUE(clean.send(W(infected) + u"|Fake.Threat"));
    const auto first = cleanAnswer.takeWritten(5000);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, utf16Bytes(u"3|0|7|Fake.Threat|" + W(infected)));
    // One clean yields two records: first the detection, the same as a scan gives, then one that
    // starts with 4 once the file is gone. receive() is used here without a ready() before it.
    const auto second = cleanAnswer.receive(5000);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, utf16Bytes(u"4|0|7|Fake.Threat|" + W(infected)));
    EXPECT_TRUE(clean.waitDone());
    EXPECT_NE(::access(infected.c_str(), F_OK), 0) << "cleaned";
    // Index 0 is the first backup of this fresh program folder. The helper called at the end
    // relies on that slot being taken.
    const std::string backupFile =
        backup::backupPath(m_program.programFolder() + "/_RESTORE/Virus", 0);
    std::string bytes;
    // A prefix is enough, because the header comes first and names the original path and the
    // threat.
    ASSERT_TRUE(backup::readFilePrefix(backupFile, 4096, bytes));
    backup::FileBackupHeader header;
    std::size_t length = 0;
    ASSERT_EQ(backup::parseFileBackupHeader(bytes, header, length), backup::HeaderError::None);
    EXPECT_EQ(header.path, infected);
    EXPECT_EQ(header.description, "Fake.Threat");

    // The descriptor was scanned, not the name.
    const auto calls = m_scanner.log().snapshot();
    EXPECT_NE(
        std::find(calls.begin(), calls.end(), "ScanHandleEx " + infected + " mode -1 context 0"),
        calls.end());
    // Runs in the same session on purpose, so the bad requests meet a service that has already
    // done real work.
    badRequestsAreHandledAndTheServiceGoesOn(*client);
}

// Sends malformed and hostile requests and checks after each that the request still finishes. It
// expects one backup to exist already, so index 1 is the next free slot.
void HeadlessService::badRequestsAreHandledAndTheServiceGoesOn(const TestSession& client)
{
    ChannelClient clean(client, svcnames::MCleanQuery);
    ChannelClient cleanAnswer(client, svcnames::MCleanAnswer);
    // No "|": ignored, READ comes back, no answer.
    const std::string infected = infectedFile("kept.com");
    cleanAnswer.ready();
    ASSERT_TRUE(clean.send(W(infected)));
    EXPECT_TRUE(clean.waitDone());
    // The request is already done at this point, so a short wait is enough to show that no record
    // follows.
    EXPECT_FALSE(cleanAnswer.takeWritten(400));
    EXPECT_EQ(::access(infected.c_str(), F_OK), 0);

    // 1000 bytes without a NUL, and an 800-character path cut by the section.
    ChannelClient scan(client, svcnames::PScanQuery);
    ASSERT_TRUE(scan.sendRaw(std::string(1000, 'A')));
    EXPECT_TRUE(scan.waitDone());
    // One slash and 799 letters make 800 UTF-16 units, or 1600 bytes. Cutting at 1000 bytes leaves
    // 500 units with no terminator, so the reader has to stop at the section's end by itself.
    ASSERT_TRUE(scan.sendRaw(utf16Bytes(u"/" + std::u16string(799, u'p')).substr(0, 1000)));
    EXPECT_TRUE(scan.waitDone());

    // A symbolic link named in a clean: nothing behind it is touched or backed up.
    const std::string target = infectedFile("target.com");
    const std::string link = m_program.root() + "/link.com";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // The path is well formed and carries a threat name, so what holds the clean back is the link
    // itself and not the request's syntax.
    ASSERT_TRUE(clean.send(W(link) + u"|X"));
    EXPECT_TRUE(clean.waitDone());
    EXPECT_EQ(::access(target.c_str(), F_OK), 0);
    // An empty read at index 1 shows that the link's target was not copied into the backup folder;
    // index 0 belongs to the earlier clean.
    EXPECT_EQ(test::readFile(backup::backupPath(m_program.programFolder() + "/_RESTORE/Virus", 1)),
              "");

    // Still serving.
    ChannelClient answer(client, svcnames::PScanAnswer);
    answer.ready();
    // Reuses the query channel that took the two malformed requests, which shows that its handler
    // survived them. The file is still there because the clean without "|" was ignored.
    ASSERT_TRUE(scan.send(W(infected)));
    const auto record = answer.takeWritten(5000);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, utf16Bytes(u"3|0|7|Fake.Threat|" + W(infected)));
}

// A backup folder planted as a symbolic link is never followed: backups are off, and a clean
// that asks for one keeps the file and answers "not deleted".
TEST_F(HeadlessService, ABackupFolderThatIsALinkTurnsBackupsOffAndCleansKeepTheFile)
{
    const std::string virus = m_program.programFolder() + "/_RESTORE/Virus";
    const std::string decoy = m_program.root() + "/decoy";
    ASSERT_EQ(::mkdir(decoy.c_str(), 0777), 0);
    // rmdir succeeds only on an existing empty folder, so this also confirms the layout before the
    // link takes its place. The swap happens before the service starts.
    ASSERT_EQ(::rmdir(virus.c_str()), 0);
    ASSERT_EQ(::symlink(decoy.c_str(), virus.c_str()), 0);
    startAndLoad();
    const std::string infected = infectedFile("kept.com");
    const auto client = session();
    ASSERT_TRUE(client);
    ChannelClient clean(*client, svcnames::SCleanQuery);
    ChannelClient cleanAnswer(*client, svcnames::SCleanAnswer);
    cleanAnswer.ready();
    ASSERT_TRUE(clean.send(W(infected) + u"|Fake.Threat"));
    const auto answer = cleanAnswer.takeWritten(5000);
    ASSERT_TRUE(answer);
    // This is the first record taken, with no detection record before it: the clean reports its
    // failure at once, with 6 and 13 in place of the 3 and 7 of a detection.
    EXPECT_EQ(*answer, utf16Bytes(u"6|0|13|Fake.Threat|" + W(infected)));
    EXPECT_TRUE(clean.waitDone());
    EXPECT_EQ(::access(infected.c_str(), F_OK), 0) << "kept without its backup";
    EXPECT_TRUE(logged("ERROR: " + virus +
                       " refused (a symbolic link or not a folder): backups "
                       "are off"));
    std::error_code ec;
    // The error_code form returns false on failure, so a missing decoy fails the test too. An
    // empty folder shows that no backup was written through the link.
    EXPECT_TRUE(std::filesystem::is_empty(decoy, ec));
}

TEST_F(HeadlessService, OnAccessDetectionGoesToTheRealTimeChannel)
{
    startAndLoad();
    ASSERT_NE(m_onAccess, nullptr);
    const std::string infected = infectedFile("opened.com");
    const auto client = session();
    ASSERT_TRUE(client);
    ChannelClient result(*client, svcnames::RtScanResult);
    // The callback takes the descriptor as a 64-bit value by pointer, because it may replace it.
    int64_t handle = ::open(infected.c_str(), O_RDONLY | O_CLOEXEC);
    // With real-time protection off, the callback leaves the descriptor to its caller, which
    // therefore closes it below.
    EXPECT_EQ(m_onAccess(0, 0, W(infected).c_str(), &handle, 1, 1), 1) << "off: not scanned";
    EXPECT_NE(handle, FL_NO_HANDLE);
    ::close(static_cast<int>(handle));
    // Control 128 turns on-access scanning on; the same kind of call that passed above is now
    // denied.
    m_service->handleControl(128);
    result.ready();
    handle = ::open(infected.c_str(), O_RDONLY | O_CLOEXEC);
    // This process is named as the opener, so the result belongs to the user whose session is
    // listening.
    EXPECT_EQ(m_onAccess(1, 0, W(infected).c_str(), &handle, static_cast<uint64_t>(::getpid()), 1),
              FL_ANSWER_DENY);
    // The callback has taken the descriptor over and cleared the caller's copy, so the test must
    // not close it again.
    EXPECT_EQ(handle, FL_NO_HANDLE);
    const auto record = result.takeWritten(5000);
    ASSERT_TRUE(record);
    // A real-time record has no leading numbers, just the threat name and the path.
    EXPECT_EQ(*record, utf16Bytes(u"Fake.Threat|" + W(infected)));
}

TEST_F(HeadlessService, WithoutADriverScansGoOnAndTheStatusSaysSo)
{
    // Has to come before the start, since the service asks for the filter library while it runs
    // up.
    m_driver = false;
    startAndLoad();
    EXPECT_TRUE(logged("ERROR: driver is NOT registered"));
    EXPECT_FALSE(logged("ERROR: Starting driver"));
    {
        // The service is still running here, so the states are read under the lock. The inner
        // scope lets go of it before the session work, during which the service may log or report.
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(m_states.back().dwServiceSpecificExitCode, kStatusNoRealTimeProtection);
    }
    const auto client = session();
    ASSERT_TRUE(client);
    ChannelClient query(*client, svcnames::SScanQuery);
    ChannelClient answer(*client, svcnames::SScanAnswer);
    answer.ready();
    ASSERT_TRUE(query.send(W(infectedFile("x.com"))));
    EXPECT_TRUE(answer.takeWritten(5000));
}

TEST_F(HeadlessService, StartUpRefusals)
{
    struct Case
    {
        const char* what;
        OsInfo os;
        bool marker;
        const char* message;
    };
    // The third entry copies m_os before the loop changes it, so that case runs on the supported
    // system again although the two before it have overwritten the field.
    const Case cases[] = {
        {"32-bit", {"Linux", "", "6.1", "#1", "i686"}, false, "동작 환경이 아님"},
        {"not Linux", {"Darwin", "", "23", "#1", "arm64"}, false, "알 수 없는 버전의 윈도우"},
        {"interrupt marker", m_os, true, "서비스 INTERRUPT"},
    };
    for (const Case& c : cases) {
        m_os = c.os;
        const std::string marker = m_program.root() + "/calderwyn.txt";
        if (c.marker) {
            ASSERT_TRUE(test::writeFile(marker, ""));
        }
        // Clears the previous case's reports so that the checks below see this start alone. The
        // log is not cleared, so every case needs a message of its own.
        m_states.clear();
        start();
        // Joins without sending a stop: a refused start has to make serviceMain return by itself.
        // If it went on running, this line would block.
        m_thread.join();
        ::unlink(marker.c_str());
        EXPECT_TRUE(logged(c.message)) << c.what;
        std::lock_guard lock(m_mutex);
        ASSERT_FALSE(m_states.empty()) << c.what;
        EXPECT_EQ(m_states.back().dwCurrentState, SERVICE_STOPPED) << c.what;
        // Looks at the whole history, so a brief running state before the stop is caught as well.
        for (const SERVICE_STATUS& s : m_states)
            EXPECT_NE(s.dwCurrentState, SERVICE_RUNNING) << c.what;
    }
}

TEST_F(HeadlessService, StopWhileWaitingForTheLoadReleasesNoScanner)
{
    start();
    ASSERT_TRUE(waitFor([&] { return lastState() == SERVICE_RUNNING; }));
    // Stops between the running state and control 130, when no scanner has been created. The two
    // removal messages checked below are the ones a full run does log.
    stop();
    EXPECT_EQ(lastState(), SERVICE_STOPPED);
    EXPECT_FALSE(logged("스캐너 제거 OK"));
    EXPECT_FALSE(logged("미니필터 해제 OK"));
    EXPECT_EQ(m_scanner.log().objects, 0);
}

// Throw-away ids no account on a test machine uses.
constexpr uid_t kUserA = 61011;
constexpr uid_t kUserB = 61012;
// The primary group of the test users. It gives no right to a session; membership of the group
// below is what differs between "member" and "stranger".
constexpr gid_t kOwnGroup = 61111;
constexpr gid_t kProductGroup = 61300;

// Exit codes of the child processes. Zero is success, and a failed preparation has its own code so
// that it is not mistaken for a wrong answer or a refusal.
enum ChildExit { kChildOk = 0, kChildWrong = 1, kChildRefused = 2, kChildSetup = 3 };

// A client of another user. Arguments: door, uid, "member" or "stranger", action, its
// arguments. Actions: "session" (only opens one), "scan FILE COUNT" (every answer must be the
// file's own), "realtime PATH" (the first real-time result must name PATH).
QZ_TEST_CHILD(sessionClient)
{
    if (arguments.size() < 4)
        return kChildSetup;
    const uid_t uid = static_cast<uid_t>(std::stoul(arguments[1]));
    std::vector<gid_t> groups{kOwnGroup};
    if (arguments[2] == "member")
        groups.push_back(kProductGroup);
    // The order matters: groups and group id need root's rights, which setuid gives up, so the
    // user id changes last.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(kOwnGroup) != 0 ||
        ::setuid(uid) != 0)
        return kChildSetup;
    // Connecting after the switch makes the connection carry the new user's identity, which is
    // what the service judges.
    const int connection = SessionDoor::connectTo(arguments[0]);
    if (connection < 0)
        return kChildSetup;
    DWORD error = 0;
    const auto client = TestSession::fromConnection(connection, error);
    // Separates the denial the parent may be expecting from every other way of not getting a
    // session.
    if (!client)
        return error == ERROR_ACCESS_DENIED ? kChildRefused : kChildSetup;
    const std::string& action = arguments[3];
    if (action == "session")
        return kChildOk;
    if (action == "scan" && arguments.size() == 6) {
        const std::u16string file = W(arguments[4]);
        const int count = std::stoi(arguments[5]);
        ChannelClient query(*client, svcnames::MScanQuery);
        ChannelClient answer(*client, svcnames::MScanAnswer);
        const std::string own = utf16Bytes(u"3|0|7|Fake.Threat|" + file);
        // Each round finishes completely, answer and request both, before the next one starts. A
        // record from the other client would differ in its path and end the loop as wrong.
        for (int i = 0; i < count; ++i) {
            answer.ready();
            if (!query.send(file))
                return kChildSetup;
            const auto record = answer.takeWritten(5000);
            if (!record || *record != own || !query.waitDone())
                return kChildWrong;
        }
        // Nothing more came: no other client's answer.
        answer.ready();
        // The channel is opened once more after the last round, so a stray extra record would have
        // a free place to arrive in.
        return answer.takeWritten(300) ? kChildWrong : kChildOk;
    }
    if (action == "realtime" && arguments.size() == 5) {
        ChannelClient result(*client, svcnames::RtScanResult);
        // The wait is long because the parent triggers the detection only after both children's
        // sessions are open. The first record decides the result.
        const auto record = result.receive(10000);
        return record && *record == utf16Bytes(u"Fake.Threat|" + W(arguments[4])) ? kChildOk
                                                                                  : kChildWrong;
    }
    // Reached by an unknown action or a wrong number of arguments for a known one.
    return kChildSetup;
}

// Two users' clients scan at once, each many times: each gets exactly its own answers.
TEST_F(HeadlessService, TwoUsersScanningAtOnceGetOnlyTheirOwnAnswers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run clients as other users";
    // Set before the children connect, because admission depends on it.
    service::overrideProductGroup(kProductGroup);
    startAndLoad();
    // Requests act with the clients' rights: they must be able to read the files.
    ASSERT_EQ(::chmod(m_program.root().c_str(), 0755), 0);
    const std::string a = infectedFile("a.com");
    const std::string b = infectedFile("b.com");
    // Both children are spawned before either is waited for, so their 25 rounds each can overlap.
    auto first = test::spawnChild(
        "sessionClient", {m_door->name(), std::to_string(kUserA), "member", "scan", a, "25"});
    auto second = test::spawnChild(
        "sessionClient", {m_door->name(), std::to_string(kUserB), "member", "scan", b, "25"});
    EXPECT_EQ(first.waitExit(), kChildOk);
    EXPECT_EQ(second.waitExit(), kChildOk);
    // Their sessions ended with them.
    EXPECT_TRUE(waitFor([&] { return m_service->sessions().count() == 0; }));
}

TEST_F(HeadlessService, OnlyRootTheServicesUserAndMembersGetASession)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run clients as other users";
    service::overrideProductGroup(kProductGroup);
    startAndLoad();
    struct Case
    {
        const char* who;
        const char* membership;
        int exit;
    };
    // Both cases use the same user id, so the group membership alone explains the different
    // outcomes.
    for (const Case& c :
         {Case{"member", "member", kChildOk}, Case{"stranger", "stranger", kChildRefused}}) {
        auto child = test::spawnChild(
            "sessionClient", {m_door->name(), std::to_string(kUserA), c.membership, "session"});
        EXPECT_EQ(child.waitExit(), c.exit) << c.who;
    }
    EXPECT_TRUE(session()) << "root (this process)";
    // Without a product group nobody but root and the service's user is admitted.
    service::overrideProductGroup(std::nullopt);
    auto member = test::spawnChild("sessionClient",
                                   {m_door->name(), std::to_string(kUserA), "member", "session"});
    EXPECT_EQ(member.waitExit(), kChildRefused);
}

// A client that never reads its answers holds up its own channel only.
TEST_F(HeadlessService, AClientThatStopsReadingHoldsUpNobodyElse)
{
    startAndLoad();
    const std::string infected = infectedFile("slow.com");
    const auto stuck = session();
    const auto other = session();
    ASSERT_TRUE(stuck && other);
    ChannelClient stuckQuery(*stuck, svcnames::MScanQuery);
    // No answer channel is opened or made ready in this session, so the service has nobody to hand
    // the result to.
    ASSERT_TRUE(stuckQuery.send(W(infected)));
    // The stuck client's thread now offers its answer five times 60 ms and nobody takes it.
    ChannelClient query(*other, svcnames::MScanQuery);
    ChannelClient answer(*other, svcnames::MScanAnswer);
    answer.ready();
    ASSERT_TRUE(query.send(W(infected)));
    const auto record = answer.takeWritten(5000);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, utf16Bytes(u"3|0|7|Fake.Threat|" + W(infected)));
    EXPECT_TRUE(query.waitDone());
    // A poll with no wait: the stuck request must still be unfinished now. Five offers of 60 ms
    // make about 300 ms, and the other client's scan has to complete within that time.
    EXPECT_NE(stuckQuery.readEvent().wait(0), WAIT_OBJECT_0)
        << "the other client was served while the stuck one's request still waited";
    // The request is given up rather than kept forever, so its channel becomes free again.
    EXPECT_TRUE(stuckQuery.waitDone()) << "the stuck request ends after the design's waits";
}

// A client resizes and scribbles on its objects: the service neither crashes nor hangs, and
// goes on serving the others; the scribbler's session ends cleanly.
TEST_F(HeadlessService, AClientScribblingOnItsObjectsHarmsOnlyItself)
{
    startAndLoad();
    const std::string infected = infectedFile("scribble.com");
    auto vandal = session();
    const auto other = session();
    ASSERT_TRUE(vandal && other);
    // Covers every descriptor handed over in the session, not just those of one channel.
    for (std::size_t i = 0; i < svcnames::kSessionDescriptorCount; ++i) {
        const int fd = vandal->descriptor(i);
        // Shrinking would make the service's own access to the mapping fail beyond the new end.
        // The seals on the object turn the call down with EPERM.
        EXPECT_NE(::ftruncate(fd, 0), 0) << "object " << i << " shrank";
        EXPECT_EQ(errno, EPERM);
        EXPECT_NE(::ftruncate(fd, 1 << 20), 0) << "object " << i << " grew";
        // A client that could add seals might block later writes to an object both sides share.
        EXPECT_NE(::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), 0) << "object " << i << " resealed";
        // Header, event words and records: all ones.
        void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        struct stat st = {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        // Fills the object's real size, which must fit in the 4096 bytes mapped above.
        std::memset(mapped, 0xFF, static_cast<std::size_t>(st.st_size));
        ::munmap(mapped, 4096);
    }
    ::usleep(200000); // the vandal's threads wake on the scribbled words and take the garbage
    ChannelClient query(*other, svcnames::MScanQuery);
    ChannelClient answer(*other, svcnames::MScanAnswer);
    answer.ready();
    ASSERT_TRUE(query.send(W(infected)));
    const auto record = answer.takeWritten(5000);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, utf16Bytes(u"3|0|7|Fake.Threat|" + W(infected)));
    EXPECT_TRUE(query.waitDone());
    vandal.reset();
    // Two sessions were open, so one remains after the vandal's. Its threads must have ended
    // despite the garbage for the count to drop.
    EXPECT_TRUE(waitFor([&] { return m_service->sessions().count() == 1; }));
    // A client that talks on its connection after the handshake is ended too.
    const auto chatty = session();
    ASSERT_TRUE(chatty);
    ASSERT_TRUE(waitFor([&] { return m_service->sessions().count() == 2; }));
    // One byte is enough. The count goes from 2 back to 1 while the client still holds its end
    // open, so it is the service that ends the session.
    ASSERT_EQ(::send(chatty->connection(), "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_TRUE(waitFor([&] { return m_service->sessions().count() == 1; }));
}

// Real-time results go to the opener's user and root only: each user's client sees its own
// file first, never the other's.
TEST_F(HeadlessService, RealTimeResultsReachOnlyTheOpenersUserAndRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run clients as other users";
    service::overrideProductGroup(kProductGroup);
    startAndLoad();
    ASSERT_NE(m_onAccess, nullptr);
    m_service->handleControl(128);
    const std::string a = infectedFile("private-a.com");
    const std::string b = infectedFile("private-b.com");
    // The test process runs as root, so this session is expected to see both users' results.
    const auto root = session();
    ASSERT_TRUE(root);
    ChannelClient rootResults(*root, svcnames::RtScanResult);
    auto first = test::spawnChild(
        "sessionClient", {m_door->name(), std::to_string(kUserA), "member", "realtime", a});
    auto second = test::spawnChild(
        "sessionClient", {m_door->name(), std::to_string(kUserB), "member", "realtime", b});
    // Three sessions are this one and the two children's. Without the wait a detection could come
    // before its owner is listening.
    ASSERT_TRUE(waitFor([&] { return m_service->sessions().count() == 3; }));
    // The children are the openers: their own processes, of their own users.
    for (const auto& [path, pid] : {std::pair{a, first.pid()}, std::pair{b, second.pid()}}) {
        int64_t handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // The process id tells the service whose result this is. The callback answers before
        // root's channel is made ready, so the denial does not wait for a reader.
        EXPECT_EQ(m_onAccess(0, 0, W(path).c_str(), &handle, static_cast<uint64_t>(pid), 1),
                  FL_ANSWER_DENY);
        rootResults.ready();
        const auto record = rootResults.takeWritten(5000);
        ASSERT_TRUE(record) << "root sees every user's results";
        EXPECT_EQ(*record, utf16Bytes(u"Fake.Threat|" + W(path)));
    }
    EXPECT_EQ(first.waitExit(), kChildOk);
    EXPECT_EQ(second.waitExit(), kChildOk);
    // An opener that cannot be told: root's sessions only.
    int64_t handle = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
    // This process id is far above what Linux hands out, so no user can be found for it. The
    // access is denied all the same and root is still told.
    EXPECT_EQ(m_onAccess(0, 0, W(a).c_str(), &handle, 0x7FFFFFF0u, 1), FL_ANSWER_DENY);
    rootResults.ready();
    EXPECT_TRUE(rootResults.takeWritten(5000));
}

// A user-level service of its own user, headless, that serves one scan of a session and then
// stays up until told to end. Arguments: uid, program folder, file, ready marker, end marker.
QZ_TEST_CHILD(userService)
{
    if (arguments.size() != 5)
        return kChildSetup;
    const uid_t uid = static_cast<uid_t>(std::stoul(arguments[0]));
    const gid_t groups[] = {kOwnGroup};
    if (::setgroups(1, groups) != 0 || ::setgid(kOwnGroup) != 0 || ::setuid(uid) != 0)
        return kChildSetup;
    test::FakeScannerRegistration scanner;
    // Written from the service's thread and polled from this one, hence atomic.
    std::atomic<DWORD> state{0};
    ServiceEnvironment environment;
    environment.registerHandler = [&](StatusReporter& reporter) {
        reporter.setSender([&](const SERVICE_STATUS& status) {
            state = status.dwCurrentState;
            return true;
        });
        return true;
    };
    environment.osInfo = [] {
        return OsInfo{"Linux", "Debian GNU/Linux 12", "6.1.0", "#1 SMP", "x86_64"};
    };
    const std::string folder = arguments[1];
    environment.programFolder = [folder] { return folder; };
    environment.systemRoot = folder;
    // No filter library for this service: the test needs scans on request only.
    environment.loadFilter = [](FilterApi&) { return false; };
    environment.protector.processes = [] { return std::vector<process::ProcessEntry>{}; };
    environment.protector.exists = [](const std::string&) { return false; };
    QzService service(environment);
    std::thread main([&] { service.serviceMain(); });
    // Assume failure: the value changes only when the exact expected record has arrived.
    int result = kChildWrong;
    // Polls up to 1000 times at 10 ms, about ten seconds, then gives the condition's final value.
    const auto waitUntil = [](const std::function<bool()>& condition) {
        for (int i = 0; i < 1000 && !condition(); ++i)
            ::usleep(10000);
        return condition();
    };
    if (waitUntil([&] { return state.load() == SERVICE_RUNNING; })) {
        service.handleControl(130);
        int pair[2];
        // A socket pair takes the place of the door: one end is admitted to the service, the other
        // becomes the client, both within this process and under its user.
        if (waitUntil([&] { return service.databaseLoaded(); }) &&
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
            (void)service.sessions().admit(pair[0], *credentials::ofPeer(pair[0]));
            DWORD error = 0;
            const auto client = TestSession::fromConnection(pair[1], error);
            if (client) {
                ChannelClient query(*client, svcnames::MScanQuery);
                ChannelClient answer(*client, svcnames::MScanAnswer);
                answer.ready();
                const std::u16string file = W(arguments[2]);
                if (query.send(file)) {
                    const auto record = answer.takeWritten(5000);
                    if (record && *record == utf16Bytes(u"3|0|7|Fake.Threat|" + file))
                        result = kChildOk;
                }
                // Both services run at once before either ends.
                (void)test::writeFile(arguments[3], "ready");
                waitUntil([&] { return ::access(arguments[4].c_str(), F_OK) == 0; });
            }
        }
    }
    // Reached on every path after the thread has started. The join has to come before the return,
    // because the service and its lambdas refer to locals of this function.
    service.handleControl(SERVICE_CONTROL_STOP);
    main.join();
    return result;
}

// Two users' own services with the same instance run at once and never meet.
TEST(UserServices, TwoUsersOwnServicesRunAtOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run services as other users";
    test::TempFolder temp;
    // Opens the folder for passage to the two users, whose program folders lie inside it.
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    ::setenv(svcnames::kInstanceVariable, ("us" + std::to_string(::getpid())).c_str(), 1);
    std::vector<test::Child> services;
    std::vector<std::string> ready;
    // Each user gets a program folder and an infected file of their own. The end marker is one
    // shared path, so a single write releases both services.
    for (const uid_t uid : {kUserA, kUserB}) {
        const std::string folder = temp.file("program" + std::to_string(uid));
        ASSERT_TRUE(paths::makeFolders(folder, 0755));
        const std::string file = folder + "/infected.com";
        ASSERT_TRUE(test::writeFile(file, "INFECTED test content"));
        // The service writes its ready marker into this folder, so the folder must belong to its
        // user.
        ASSERT_EQ(::chown(folder.c_str(), uid, kOwnGroup), 0);
        ASSERT_EQ(::chown(file.c_str(), uid, kOwnGroup), 0);
        ready.push_back(folder + "/ready");
        services.push_back(test::spawnChild(
            "userService", {std::to_string(uid), folder, file, ready.back(), temp.file("end")}));
    }
    for (const std::string& marker : ready) {
        bool there = false;
        // Allows about twenty seconds per marker, since a child may spend up to ten on start-up
        // and ten more on the load before it can scan.
        for (int i = 0; i < 2000 && !there; ++i) {
            there = ::access(marker.c_str(), F_OK) == 0;
            if (!there)
                ::usleep(10000);
        }
        EXPECT_TRUE(there) << marker;
    }
    // Written after both markers have been looked for, so neither service is told to end while the
    // other is still coming up.
    ASSERT_TRUE(test::writeFile(temp.file("end"), ""));
    for (test::Child& child : services)
        EXPECT_EQ(child.waitExit(), kChildOk);
    ::unsetenv(svcnames::kInstanceVariable);
}

} // namespace
} // namespace qz::svc
