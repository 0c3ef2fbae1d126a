// The service run headless: start-up, controls, database load, the channels end to end, with a
// stand-in scanner class and filter library.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/backup_format.h"
#include "platform/text.h"
#include "service/diag_log.h"
#include "service/qz_service.h"
#include "tests/service/channel_client.h"
#include "tests/service/fake_scanner.h"
#include "tests/support/temp_folder.h"

namespace qz::svc {
namespace {

using test::ChannelClient;
using test::utf16Bytes;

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
        setDiagLogSink([this](const std::u16string& line) {
            std::lock_guard lock(m_mutex);
            m_log.push_back(U8(line).substr(std::string("Brevanthorix Services : ").size()));
        });
        m_environment.registerHandler = [this](StatusReporter& reporter) {
            reporter.setSender([this](const SERVICE_STATUS& status) {
                std::lock_guard lock(m_mutex);
                m_states.push_back(status);
                return true;
            });
            return true;
        };
        m_environment.osInfo = [this] { return m_os; };
        m_environment.programFolder = [this] { return m_program.programFolder(); };
        m_environment.systemRoot = m_program.root();
        m_environment.loadFilter = [this](FilterApi& api) {
            if (!m_driver)
                return false;
            api.queryDriver = [](uint8_t* r, uint8_t*) {
                *r = 1;
                return 0;
            };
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
        m_environment.protector.processes = [] { return std::vector<process::ProcessEntry>{}; };
        m_environment.protector.exists = [](const std::string&) { return false; };
        m_environment.policy = [] {
            RequestPolicy policy;
            policy.enforce = false;
            return policy;
        };
    }

    void TearDown() override
    {
        stop();
        setDiagLogSink({});
        if (HasFailure())
            for (const std::string& line : m_log)
                std::printf("  log: %s\n", line.c_str());
        ::unsetenv(svcnames::kInstanceVariable);
    }

    void start()
    {
        m_service = std::make_unique<QzService>(m_environment);
        m_thread = std::thread([this] { m_service->serviceMain(); });
    }

    void stop()
    {
        if (!m_thread.joinable())
            return;
        m_service->handleControl(SERVICE_CONTROL_STOP);
        m_thread.join();
    }

    bool waitFor(const std::function<bool()>& condition, int ms = 10000)
    {
        for (int waited = 0; waited < ms; waited += 10) {
            if (condition())
                return true;
            ::usleep(10000);
        }
        return condition();
    }

    DWORD lastState()
    {
        std::lock_guard lock(m_mutex);
        return m_states.empty() ? 0 : m_states.back().dwCurrentState;
    }
    bool logged(const std::string& message)
    {
        std::lock_guard lock(m_mutex);
        return std::find(m_log.begin(), m_log.end(), message) != m_log.end();
    }

    void startAndLoad()
    {
        start();
        ASSERT_TRUE(waitFor([&] { return lastState() == SERVICE_RUNNING; }));
        m_service->handleControl(130);
        ASSERT_TRUE(waitFor([&] { return m_service->databaseLoaded(); }));
    }

    void badRequestsAreHandledAndTheServiceGoesOn();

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
    FlOnAccessScanCallback m_onAccess = nullptr;
    std::unique_ptr<QzService> m_service;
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
    m_service->handleControl(130);
    ASSERT_TRUE(waitFor([&] { return m_service->databaseLoaded(); }));
    ::usleep(1050000); // a main-loop slice after the load
    EXPECT_EQ(m_scanner.log().objects, 13) << "the database load ran once";
    sync::NamedEvent loaded =
        sync::NamedEvent::open(svcnames::objectName(svcnames::kDatabaseLoadEvent));
    ASSERT_TRUE(loaded.valid());
    EXPECT_EQ(loaded.wait(0), WAIT_OBJECT_0);

    const std::vector<std::string> calls = m_scanner.log().snapshot();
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
    EXPECT_EQ(U8(pageFileList()).size(), 383u);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetOption 26=1"), 0);

    m_service->handleControl(164);
    const std::vector<std::string> after = m_scanner.log().snapshot();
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
    EXPECT_EQ(m_states.size(), reports + 1) << "only the unknown code re-reports";
}

TEST_F(HeadlessService, ScanCleanAndBadRequestsThroughTheChannels)
{
    startAndLoad();
    const std::string infected = infectedFile("eicar.com");
    ChannelClient query(svcnames::MScanQuery);
    ChannelClient answer(svcnames::MScanAnswer);
    answer.ready();
    ASSERT_TRUE(query.send(W(infected)));
    const auto record = answer.takeWritten(5000);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, utf16Bytes(u"3|0|7|Fake.Threat|" + W(infected)));
    EXPECT_TRUE(query.waitDone());

    ChannelClient clean(svcnames::SCleanQuery);
    ChannelClient cleanAnswer(svcnames::SCleanAnswer);
    cleanAnswer.ready();
    ASSERT_TRUE(clean.send(W(infected) + u"|Fake.Threat"));
    const auto first = cleanAnswer.takeWritten(5000);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, utf16Bytes(u"3|0|7|Fake.Threat|" + W(infected)));
    const auto second = cleanAnswer.receive(5000);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, utf16Bytes(u"4|0|7|Fake.Threat|" + W(infected)));
    EXPECT_TRUE(clean.waitDone());
    EXPECT_NE(::access(infected.c_str(), F_OK), 0) << "cleaned";
    const std::string backupFile =
        backup::backupPath(m_program.programFolder() + "/_RESTORE/Virus", 0);
    std::string bytes;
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
    badRequestsAreHandledAndTheServiceGoesOn();
}

void HeadlessService::badRequestsAreHandledAndTheServiceGoesOn()
{
    ChannelClient clean(svcnames::MCleanQuery);
    ChannelClient cleanAnswer(svcnames::MCleanAnswer);
    // No "|": ignored, READ comes back, no answer.
    const std::string infected = infectedFile("kept.com");
    cleanAnswer.ready();
    ASSERT_TRUE(clean.send(W(infected)));
    EXPECT_TRUE(clean.waitDone());
    EXPECT_FALSE(cleanAnswer.takeWritten(400));
    EXPECT_EQ(::access(infected.c_str(), F_OK), 0);

    // 1000 bytes without a NUL, and an 800-character path cut by the section.
    ChannelClient scan(svcnames::PScanQuery);
    ASSERT_TRUE(scan.sendRaw(std::string(1000, 'A')));
    EXPECT_TRUE(scan.waitDone());
    ASSERT_TRUE(scan.sendRaw(utf16Bytes(u"/" + std::u16string(799, u'p')).substr(0, 1000)));
    EXPECT_TRUE(scan.waitDone());

    // A symbolic link named in a clean: nothing behind it is touched or backed up.
    const std::string target = infectedFile("target.com");
    const std::string link = m_program.root() + "/link.com";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_TRUE(clean.send(W(link) + u"|X"));
    EXPECT_TRUE(clean.waitDone());
    EXPECT_EQ(::access(target.c_str(), F_OK), 0);
    EXPECT_EQ(test::readFile(backup::backupPath(m_program.programFolder() + "/_RESTORE/Virus", 1)),
              "");

    // Still serving.
    ChannelClient answer(svcnames::PScanAnswer);
    answer.ready();
    ASSERT_TRUE(scan.send(W(infected)));
    const auto record = answer.takeWritten(5000);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, utf16Bytes(u"3|0|7|Fake.Threat|" + W(infected)));
}

TEST_F(HeadlessService, OnAccessDetectionGoesToTheRealTimeChannel)
{
    startAndLoad();
    ASSERT_NE(m_onAccess, nullptr);
    const std::string infected = infectedFile("opened.com");
    ChannelClient result(svcnames::RtScanResult);
    int64_t handle = ::open(infected.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(m_onAccess(0, 0, W(infected).c_str(), &handle, 1, 1), 1) << "off: not scanned";
    EXPECT_NE(handle, FL_NO_HANDLE);
    ::close(static_cast<int>(handle));
    m_service->handleControl(128);
    result.ready();
    handle = ::open(infected.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(m_onAccess(1, 0, W(infected).c_str(), &handle, 1, 1), FL_ANSWER_DENY);
    EXPECT_EQ(handle, FL_NO_HANDLE);
    const auto record = result.takeWritten(5000);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, utf16Bytes(u"Fake.Threat|" + W(infected)));
}

TEST_F(HeadlessService, WithoutADriverScansGoOnAndTheStatusSaysSo)
{
    m_driver = false;
    startAndLoad();
    EXPECT_TRUE(logged("ERROR: driver is NOT registered"));
    EXPECT_FALSE(logged("ERROR: Starting driver"));
    {
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(m_states.back().dwServiceSpecificExitCode, kStatusNoRealTimeProtection);
    }
    ChannelClient query(svcnames::SScanQuery);
    ChannelClient answer(svcnames::SScanAnswer);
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
        m_states.clear();
        start();
        m_thread.join();
        ::unlink(marker.c_str());
        EXPECT_TRUE(logged(c.message)) << c.what;
        std::lock_guard lock(m_mutex);
        ASSERT_FALSE(m_states.empty()) << c.what;
        EXPECT_EQ(m_states.back().dwCurrentState, SERVICE_STOPPED) << c.what;
        for (const SERVICE_STATUS& s : m_states)
            EXPECT_NE(s.dwCurrentState, SERVICE_RUNNING) << c.what;
    }
}

TEST_F(HeadlessService, StopWhileWaitingForTheLoadReleasesNoScanner)
{
    start();
    ASSERT_TRUE(waitFor([&] { return lastState() == SERVICE_RUNNING; }));
    stop();
    EXPECT_EQ(lastState(), SERVICE_STOPPED);
    EXPECT_FALSE(logged("스캐너 제거 OK"));
    EXPECT_FALSE(logged("미니필터 해제 OK"));
    EXPECT_EQ(m_scanner.log().objects, 0);
}

} // namespace
} // namespace qz::svc
