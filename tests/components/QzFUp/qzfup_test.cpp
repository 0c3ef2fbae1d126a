// The updater's core against a local HTTP mirror serving ClamAV's signed test databases.

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "components/QzFUp/updater.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"

// POSIX leaves the declaration of this variable to the program; the spawn test passes it on so
// that the child gets the same environment.
extern char** environ;

namespace qz::fup {
namespace {

// ClamAV's signed test databases: where QZ_FRESHCLAM_TEST_DATA points, else the shared data.
std::string dataFile(const std::string& name)
{
    // An unset variable and an empty one both select the shared folder, since an empty prefix
    // would turn the name into a path below the root.
    const char* folder = std::getenv("QZ_FRESHCLAM_TEST_DATA");
    return std::string(folder && *folder ? folder : "/work/shared/data/clamav-freshclam-test") +
           "/" + name;
}

std::string readAll(const std::string& path)
{
    // A file that cannot be opened gives an empty string and no error, so the callers compare the
    // result with content they expect.
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void writeAll(const std::string& path, const std::string& bytes)
{
    // Truncation matters because the tests write the same name again with shorter content, such as
    // half a database after a whole one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A small HTTP mirror on 127.0.0.1 and a port of the kernel's choice: GET of a file of folder
// (200 with the whole file, or 404), one connection at a time, each closed after its answer.
class MirrorServer
{
public:
    explicit MirrorServer(std::string folder) : m_folder(std::move(folder))
    {
        // The port in the zeroed address is 0, which asks the kernel for a free one; getsockname
        // then reads back the choice. If a step fails, the port stays 0 and no thread starts,
        // which tests can detect through port().
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
        // The thread starts last, when the socket is listening and the port is known, so a client
        // may connect as soon as the constructor returns.
        m_thread = std::thread([this] { serve(); });
    }
    ~MirrorServer()
    {
        // The flag is set before the shutdown so that the woken thread finds it and leaves its
        // loop. The descriptor is closed only after the join, because the number could otherwise
        // be reused while accept4 still works with it.
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR); // wakes accept
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_fd);
    }
    int port() const { return m_port; }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    void serve()
    {
        while (!m_stop) {
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            // An interrupted call or a connection dropped before it was accepted is no reason to
            // stop serving; other errors, including the one caused by the shutdown, end the
            // thread.
            if (client < 0) {
                if (m_stop || (errno != EINTR && errno != ECONNABORTED))
                    return;
                continue;
            }
            answer(client);
            ::close(client);
        }
    }
    void answer(int client)
    {
        std::string request;
        char buffer[4096];
        // A request may arrive in several pieces, so reading goes on until the blank line that
        // ends the headers. The 65536 limit keeps a request without that line from growing
        // forever.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            // Zero means the client has closed, a negative value an error; both leave without an
            // answer, and serve closes the connection.
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        // For "GET /test.cvd HTTP/1.1" the name starts at index 5 and the next blank is at 13, so
        // 8 characters are taken: "test.cvd". Other methods leave the path empty and end in a 404.
        std::string path;
        if (request.starts_with("GET /"))
            path = request.substr(5, request.find(' ', 5) - 5);
        // Only a bare file name is looked up. An empty name, a slash or two dots in a row give the
        // 404 without touching the disk.
        const bool plain = !path.empty() && path.find('/') == std::string::npos &&
                           path.find("..") == std::string::npos;
        // The file is read anew for each request, so what a test serves later is seen by a server
        // that already runs. For a 404 the body stays empty and the length is 0.
        std::string body;
        const bool found = plain && std::filesystem::is_regular_file(m_folder + "/" + path);
        if (found)
            body = readAll(m_folder + "/" + path);
        const std::string head = std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                                 "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nContent-Type: application/octet-stream"
                                 "\r\nConnection: close\r\n\r\n";
        const std::string reply = head + body;
        // send may take only part of the bytes, so the loop goes on from what is done.
        // MSG_NOSIGNAL turns a client that has hung up into an error return; the default SIGPIPE
        // would end the whole test program.
        for (std::size_t done = 0; done < reply.size();) {
            const ssize_t n =
                ::send(client, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }

    std::string m_folder;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};

// A listening socket that never accepts: connections complete in the kernel's backlog and no
// byte ever comes back.
class SilentServer
{
public:
    SilentServer()
    {
        // As in MirrorServer, port 0 lets the kernel choose, and a failed step leaves the port at
        // 0. A client connects here without trouble and then waits, so its receive timeout has to
        // end the attempt.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::listen(m_fd, 16) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~SilentServer() { ::close(m_fd); }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A port nothing listens on: bound, then closed.
int closedPort()
{
    // A connection to the returned port is refused at once, which gives the tests a quick network
    // failure, unlike the wait that SilentServer causes.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Builds a mirror folder and a program folder below one temporary folder. A test fills the first
// with serve, puts an older database into the second with installLocal, points m_settings at a
// server and calls runUpdate; local then shows what the update left behind.
class UpdaterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without the databases every later comparison would fail for a misleading reason, so the
        // setup stops here and prints the path it looked for.
        ASSERT_TRUE(std::filesystem::exists(dataFile("test-6.cvd"))) << dataFile("test-6.cvd");
        m_mirror = m_temp.file("mirror");
        m_program = m_temp.file("program");
        std::filesystem::create_directories(m_mirror);
        std::filesystem::create_directories(m_program + "/Vdb");
        std::filesystem::create_directories(m_program + "/Plugins");
        // A root update insists on folders only root can change; the temporary folder is ours.
        ::chmod(m_temp.path().c_str(), 0755);
        ::chmod(m_program.c_str(), 0755);
        ::chmod((m_program + "/Vdb").c_str(), 0755);
        m_target.databaseFolder = m_program + "/Vdb";
        m_target.reportFile = m_program + "/QzFUpdate.txt";
        m_target.engineDateFile = m_program + "/Plugins/update.txt";
        m_target.statusFile = m_program + "/Plugins/update.status";
        // The flag follows the user who runs the tests, so the same cases pass through the root
        // rules or the ordinary ones.
        m_target.root = ::geteuid() == 0;
        m_settings.databases = {"test"};
        // Whole files are the default here, and the increment tests switch scripted updates on.
        // One attempt and timeouts of three seconds keep the failing cases short.
        m_settings.scriptedUpdates = false;
        m_settings.maxAttempts = 1;
        m_settings.connectTimeoutSeconds = 3;
        m_settings.receiveTimeoutSeconds = 3;
    }

    void serve(const std::string& name, const std::string& bytes)
    {
        writeAll(m_mirror + "/" + name, bytes);
    }
    void installLocal(const std::string& source)
    {
        // Whatever version the source holds, it is stored as test.cvd, the name under which the
        // updater finds an installed database.
        writeAll(m_target.databaseFolder + "/test.cvd", readAll(dataFile(source)));
    }
    std::string local(const std::string& name) const
    {
        return readAll(m_target.databaseFolder + "/" + name);
    }

    // Declared first and so destroyed last: the folder outlives the paths and settings that point
    // into it.
    test::TempFolder m_temp;
    std::string m_mirror;
    std::string m_program;
    Target m_target;
    Settings m_settings;
};

TEST_F(UpdaterTest, FirstDownloadFetchesVerifiesAndReports)
{
    serve("test.cvd", readAll(dataFile("test-6.cvd")));
    MirrorServer server(m_mirror);
    // A port of 0 would mean the server never started, and the update would then fail for a reason
    // that has nothing to do with the updater.
    ASSERT_GT(server.port(), 0);
    m_settings.privateMirrors = {server.address()};

    std::vector<std::string> seen;
    // The callback gets the number of databases done, the total and the name of the next one. With
    // one database it is called twice: "0/1 test" before the work and "1/1 " with an empty name at
    // the end.
    const Outcome outcome = runUpdate(
        m_settings, m_target, [&](std::size_t index, std::size_t total, const std::string& name) {
            seen.push_back(std::to_string(index) + "/" + std::to_string(total) + " " + name);
        });
    ASSERT_EQ(outcome.status, Outcome::Status::Updated) << outcome.error;
    EXPECT_EQ(outcome.updatedCount, 1u);
    EXPECT_EQ(reportNumber(outcome), 1);
    ASSERT_EQ(outcome.databases.size(), 1u);
    EXPECT_EQ(outcome.databases[0].file, "test.cvd");
    EXPECT_EQ(outcome.databases[0].version, 6u);
    EXPECT_EQ(outcome.databases[0].signatures, 14u);
    // The installed file must equal the served one byte for byte, so the version and signature
    // count above cannot come from some other file.
    EXPECT_EQ(local("test.cvd"), readAll(dataFile("test-6.cvd")));
    EXPECT_EQ(seen, (std::vector<std::string>{"0/1 test", "1/1 "}));

    // One call writes the readable report, the engine date file and the status line; the checks
    // below read all three back.
    ASSERT_TRUE(writeReports(outcome, m_target));
    const std::string report = readAll(m_target.reportFile);
    EXPECT_NE(report.find("1개의 항목이 업데이트 되었습니다."), std::string::npos) << report;
    EXPECT_NE(report.find("test: 업데이트됨 (test.cvd, 버전 6, 시그니처 14개"), std::string::npos)
        << report;
    const std::string date = readAll(m_target.engineDateFile);
    // The day takes two characters, the first a blank for one-digit days, and the signature count
    // is the 14 of the database just installed.
    EXPECT_TRUE(std::regex_match(date, std::regex("Update time: [A-Z][a-z]{2} [A-Z][a-z]{2} "
                                                  "[ 0-9][0-9] [0-9:]{8} [0-9]{4}\n"
                                                  "Signature number: 14\n")))
        << date;
    EXPECT_EQ(readAll(m_target.statusFile), "updated 1\n");
    // Nothing of the update is left in the database folder but the database, libfreshclam's
    // state file and the lock.
    for (const auto& entry : std::filesystem::directory_iterator(m_target.databaseFolder)) {
        const std::string name = entry.path().filename();
        EXPECT_TRUE(name == "test.cvd" || name == "freshclam.dat" || name == ".QzFUp.lock") << name;
    }

    // The same again: nothing new.
    const Outcome again = runUpdate(m_settings, m_target);
    EXPECT_EQ(again.status, Outcome::Status::UpToDate) << again.error;
    EXPECT_EQ(reportNumber(again), 0);
}

// A database named by its address is fetched whole and checked the same way.
TEST_F(UpdaterTest, CustomAddressesAreFetchedAndVerified)
{
    serve("test.cvd", readAll(dataFile("test-4.cvd")));
    MirrorServer server(m_mirror);
    // With no database named, the address is the only source, and the name "test" in the result
    // has to come from its file name.
    m_settings.databases = {};
    m_settings.customUrls = {server.address() + "/test.cvd"};
    const Outcome outcome = runUpdate(m_settings, m_target);
    ASSERT_EQ(outcome.status, Outcome::Status::Updated) << outcome.error;
    ASSERT_EQ(outcome.databases.size(), 1u);
    EXPECT_EQ(outcome.databases[0].name, "test");
    EXPECT_EQ(outcome.databases[0].version, 4u);
    EXPECT_EQ(outcome.databases[0].signatures, 12u);
    EXPECT_EQ(local("test.cvd"), readAll(dataFile("test-4.cvd")));
}

TEST_F(UpdaterTest, IncrementAppliesEveryCdiff)
{
    serve("test.cvd", readAll(dataFile("test-6.cvd")));
    // Version 1 is installed, so five increments, 2 to 6, lead to version 6. The whole database is
    // served too, which means the version alone cannot tell which way was taken; the test.cld name
    // checked below does.
    for (int n = 2; n <= 6; ++n) {
        const std::string name = "test-" + std::to_string(n) + ".cdiff";
        serve(name, readAll(dataFile(name)));
    }
    installLocal("test-1.cvd");
    MirrorServer server(m_mirror);
    m_settings.privateMirrors = {server.address()};
    m_settings.scriptedUpdates = true;

    const Outcome outcome = runUpdate(m_settings, m_target);
    ASSERT_EQ(outcome.status, Outcome::Status::Updated) << outcome.error;
    ASSERT_EQ(outcome.databases.size(), 1u);
    EXPECT_EQ(outcome.databases[0].file, "test.cld");
    EXPECT_EQ(outcome.databases[0].version, 6u);
    EXPECT_EQ(outcome.databases[0].signatures, 14u);
    // The patched database takes the place of the old one; if both stayed, the folder would hold
    // two versions of the same database.
    EXPECT_FALSE(std::filesystem::exists(m_target.databaseFolder + "/test.cvd"));
}

// A broken increment is never applied: the whole, verified database replaces the old one.
TEST_F(UpdaterTest, ABrokenIncrementFallsBackToTheWholeDatabase)
{
    serve("test.cvd", readAll(dataFile("test-6.cvd")));
    for (int n = 2; n <= 6; ++n) {
        const std::string name = "test-" + std::to_string(n) + ".cdiff";
        std::string bytes = readAll(dataFile(name));
        // Flipping one bit with XOR changes the byte whatever its value and keeps the length.
        // Increments 2 and 3 are intact, so the chain breaks in its middle.
        if (n == 4)
            bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
        serve(name, bytes);
    }
    installLocal("test-1.cvd");
    MirrorServer server(m_mirror);
    m_settings.privateMirrors = {server.address()};
    m_settings.scriptedUpdates = true;
    const Outcome outcome = runUpdate(m_settings, m_target);
    ASSERT_EQ(outcome.status, Outcome::Status::Updated) << outcome.error;
    EXPECT_EQ(outcome.databases.at(0).version, 6u);
    EXPECT_EQ(outcome.databases.at(0).signatures, 14u);
}

// A download that does not verify never replaces the good database, and the report says so.
TEST_F(UpdaterTest, BadDownloadsKeepTheGoodDatabase)
{
    // Version 6 is offered while version 5 is installed, so there is a real reason to download in
    // both cases.
    const std::string good = readAll(dataFile("test-6.cvd"));
    std::string broken = good;
    broken[broken.size() / 2] = static_cast<char>(broken[broken.size() / 2] ^ 0x01);
    const struct
    {
        const char* name;
        std::string served;
    } cases[] = {
        {"truncated", good.substr(0, good.size() / 2)},
        {"one byte changed", broken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round serves its own bytes and puts version 5 back, so a round does not depend on
        // what the one before it left.
        serve("test.cvd", c.served);
        installLocal("test-5.cvd");
        MirrorServer server(m_mirror);
        m_settings.privateMirrors = {server.address()};
        const Outcome outcome = runUpdate(m_settings, m_target);
        EXPECT_EQ(outcome.status, Outcome::Status::Failed);
        EXPECT_EQ(reportNumber(outcome), kReportNothingToShow);
        EXPECT_EQ(local("test.cvd"), readAll(dataFile("test-5.cvd")));
        ASSERT_EQ(outcome.databases.size(), 1u);
        EXPECT_TRUE(outcome.databases[0].failed);
        // A failed entry still carries the version that stays in use, 5, which is also what the
        // report line shows.
        EXPECT_EQ(outcome.databases[0].version, 5u);
        ASSERT_TRUE(writeReports(outcome, m_target));
        const std::string report = readAll(m_target.reportFile);
        EXPECT_NE(report.find("test: 실패 (test.cvd, 버전 5"), std::string::npos) << report;
        EXPECT_NE(report.find("오류: "), std::string::npos) << report;
        // The working folder has to be gone after a failure as well as after a success.
        for (const auto& entry : std::filesystem::directory_iterator(m_target.databaseFolder))
            EXPECT_EQ(entry.path().filename().string().find(".QzFUp-tmp-"), std::string::npos);
    }
}

// No answer and no server: the old database stays, and the result says there was no network.
TEST_F(UpdaterTest, UnreachableMirrorsKeepTheOldDatabase)
{
    SilentServer silent;
    ASSERT_GT(silent.port(), 0);
    // The first address accepts the connection and stays silent, the second refuses it. Both must
    // be reported as a missing network and not as a bad database.
    const std::string addresses[] = {silent.address(),
                                     "http://127.0.0.1:" + std::to_string(closedPort())};
    for (const std::string& address : addresses) {
        SCOPED_TRACE(address);
        installLocal("test-5.cvd");
        m_settings.privateMirrors = {address};
        const Outcome outcome = runUpdate(m_settings, m_target);
        EXPECT_EQ(outcome.status, Outcome::Status::Failed);
        EXPECT_TRUE(outcome.noNetwork) << outcome.databases.at(0).error;
        EXPECT_EQ(local("test.cvd"), readAll(dataFile("test-5.cvd")));
        EXPECT_EQ(resultLine(outcome),
                  "업데이트 서버에 연결할 수 없습니다. 기존 데이터베이스를 그대로 사용합니다.");
    }
}

// A user of a system installation asks the root side first; its status file is the outcome.
// When the root side may not be asked, the user's private copy is updated instead.
TEST_F(UpdaterTest, AUserAsksTheRootSideBeforeUpdatingAPrivateCopy)
{
    // The status file is written beforehand and plays the part of a root update that has finished
    // with three databases.
    const std::string systemStatus = m_temp.file("system.status");
    writeAll(systemStatus, "updated 3\n");
    Target mine = m_target;
    mine.root = false;
    mine.databaseFolder = m_temp.file("mine/Vdb");
    // A closed port makes any private update fail quickly, and the noNetwork result in the second
    // half then proves that one was really tried.
    m_settings.privateMirrors = {"http://127.0.0.1:" + std::to_string(closedPort())};
    bool rootSide = false;
    int asked = 0;
    Outcome outcome = updateAsUser(
        m_settings, mine, systemStatus,
        [&](std::string&) {
            // Returning true means the request was accepted: the outcome is then read from the
            // status file, and the private folder must not even be created.
            ++asked;
            return true;
        },
        {}, &rootSide);
    EXPECT_TRUE(rootSide);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(outcome.status, Outcome::Status::Updated);
    EXPECT_EQ(reportNumber(outcome), 3);
    EXPECT_FALSE(std::filesystem::exists(mine.databaseFolder));

    // With the request refused, the same status file must be ignored. The private folder now
    // appears although the download fails, and rootSide turns back to false.
    outcome = updateAsUser(
        m_settings, mine, systemStatus,
        [](std::string& error) {
            error = "not allowed";
            return false;
        },
        {}, &rootSide);
    EXPECT_FALSE(rootSide);
    EXPECT_EQ(outcome.status, Outcome::Status::Failed);
    EXPECT_TRUE(outcome.noNetwork);
    EXPECT_TRUE(std::filesystem::exists(mine.databaseFolder));
}

TEST(UpdaterStatus, TheStatusLineCarriesTheOutcome)
{
    test::TempFolder temp;
    const std::string path = temp.file("update.status");
    // A count of zero or less contradicts the word "updated", so such a line reads as a failure,
    // as does an empty file.
    const struct
    {
        const char* text;
        Outcome::Status status;
        std::int32_t number;
        bool noNetwork;
    } cases[] = {
        {"updated 2\n", Outcome::Status::Updated, 2, false},
        {"uptodate 0\n", Outcome::Status::UpToDate, 0, false},
        {"nonetwork 0\n", Outcome::Status::Failed, kReportNothingToShow, true},
        {"failed 0\n", Outcome::Status::Failed, kReportNothingToShow, false},
        {"updated 0\n", Outcome::Status::Failed, kReportNothingToShow, false},
        {"updated -4\n", Outcome::Status::Failed, kReportNothingToShow, false},
        {"", Outcome::Status::Failed, kReportNothingToShow, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeAll(path, c.text);
        const Outcome outcome = readStatus(path);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(reportNumber(outcome), c.number);
        EXPECT_EQ(outcome.noNetwork, c.noNetwork);
        // Writing the outcome back must give the same line. Malformed texts are left out, since
        // they all read as a plain failure and their wording is lost.
        if (outcome.status != Outcome::Status::Failed || outcome.noNetwork) {
            EXPECT_EQ(statusText(outcome), c.text);
        }
    }
    EXPECT_EQ(readStatus(temp.file("missing")).status, Outcome::Status::Failed);
}

TEST_F(UpdaterTest, ASecondUpdateWaitsForNone)
{
    // A flock lock belongs to the open file, not to the process, so it also stands in the way of a
    // second open made by this same program.
    const int held =
        ::open((m_target.databaseFolder + "/.QzFUp.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // Busy with an empty database list shows that the update gives up at the lock, before the
    // closed port could turn it into a network failure.
    m_settings.privateMirrors = {"http://127.0.0.1:" + std::to_string(closedPort())};
    const Outcome outcome = runUpdate(m_settings, m_target);
    EXPECT_EQ(outcome.status, Outcome::Status::Busy);
    EXPECT_TRUE(outcome.databases.empty());
    ::close(held);
}

TEST_F(UpdaterTest, RootRefusesAFolderOthersCanChange)
{
    // For an ordinary user the folders do not belong to root and the target is not a root target,
    // so the rule under test would not apply.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // An empty reason means the folder is accepted; this first check shows that the refusals below
    // come from the changed mode alone.
    EXPECT_EQ(untrustedFolderReason(m_target.databaseFolder), "");
    ::chmod(m_target.databaseFolder.c_str(), 0777);
    EXPECT_NE(untrustedFolderReason(m_target.databaseFolder), "");
    m_settings.privateMirrors = {"http://127.0.0.1:" + std::to_string(closedPort())};
    const Outcome outcome = runUpdate(m_settings, m_target);
    EXPECT_EQ(outcome.status, Outcome::Status::Failed);
    // The empty database list below shows that the refusal comes before any database is tried.
    EXPECT_NE(outcome.error.find("can be changed by others"), std::string::npos) << outcome.error;
    EXPECT_TRUE(outcome.databases.empty());
    ::chmod(m_target.databaseFolder.c_str(), 0755);
    // A folder above that others may write is refused too.
    ::chmod(m_program.c_str(), 0775);
    // The database folder itself is back at 0755, so the group write bit of its parent is the one
    // cause left.
    EXPECT_NE(untrustedFolderReason(m_target.databaseFolder), "");
    ::chmod(m_program.c_str(), 0755);
}

// A user of a system installation never writes what the root service loads: the user's
// updater keeps its own databases and reports in the user's private data folder.
TEST(UpdaterTarget, AUserOfASystemInstallationUpdatesAPrivateCopy)
{
    test::TempProgramFolder program;
    const std::string data = program.home() + "/.local/share/brevanthorix";
    // Two flags select the folder: root, or an installation the user owns, leads to the program
    // folder. Only when both are false does the private data folder take its place.
    const struct
    {
        const char* name;
        bool root;
        bool owns;
        std::string folder;
    } cases[] = {
        {"root", true, true, program.programFolder()},
        {"user installation", false, true, program.programFolder()},
        {"user of a system installation", false, false, data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Target target = targetFor(c.root, c.owns);
        EXPECT_EQ(target.root, c.root);
        EXPECT_EQ(target.databaseFolder, c.folder + "/Vdb");
        EXPECT_EQ(target.reportFile, c.folder + "/QzFUpdate.txt");
        EXPECT_EQ(target.engineDateFile, c.folder + "/Plugins/update.txt");
        EXPECT_EQ(target.logFolder, c.folder + "/_LOG");
    }
    // Once a target has been asked for, the private folder has to exist and be open to its owner
    // alone. The mask removes the file type bits from the mode.
    struct stat st = {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The settings of the registry store, with their defaults.
TEST(UpdaterSettings, RegistryValuesOverrideTheDefaults)
{
    test::TempProgramFolder program;
    // Read before any value is written, so these are the defaults that the second reading is
    // compared with.
    const Settings defaults = readSettings();
    EXPECT_EQ(defaults.databases, (std::vector<std::string>{"main", "daily", "bytecode"}));
    EXPECT_EQ(defaults.mirrors, (std::vector<std::string>{"https://database.clamav.net"}));
    EXPECT_TRUE(defaults.privateMirrors.empty());
    EXPECT_EQ(defaults.dnsDatabaseInfo, "current.cvd.clamav.net");

    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size of a REG_SZ value is given in bytes and includes the terminator: "no" is (2 + 1) *
    // 2 = 6.
    auto set = [&](const char16_t* name, const std::u16string& value) {
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    };
    set(u"Databases", u"daily, ../etc/x .hidden bytecode");
    set(u"PrivateMirror", u"http://mirror.example:8080");
    set(u"DNSDatabaseInfo", u"no");
    const DWORD zero = 0;
    RegSetValueExW(key, u"ScriptedUpdates", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero),
                   sizeof zero);
    RegCloseKey(key);
    // The Databases text splits into four names; the one with slashes and the one starting with a
    // dot are dropped, so two remain. For the DNS setting, the word "no" reads as an empty string.
    const Settings settings = readSettings();
    // Names that would leave the database folder are dropped.
    EXPECT_EQ(settings.databases, (std::vector<std::string>{"daily", "bytecode"}));
    EXPECT_EQ(settings.privateMirrors, (std::vector<std::string>{"http://mirror.example:8080"}));
    EXPECT_EQ(settings.dnsDatabaseInfo, "");
    EXPECT_FALSE(settings.scriptedUpdates);
}

TEST(UpdaterSettings, ListsSplitOnBlanksCommasAndSemicolons)
{
    // Separators in a row, and those at either end, produce no empty items; a text made of nothing
    // else gives an empty list.
    EXPECT_EQ(splitList(" main, daily;bytecode  extra "),
              (std::vector<std::string>{"main", "daily", "bytecode", "extra"}));
    EXPECT_TRUE(splitList(" , ").empty());
}

TEST(UpdaterReport, EngineDateKeepsTheFormatTheMainWindowReads)
{
    // 2026-12-05 09:08:07 local time: one-digit days come with two blanks, as asctime writes.
    std::tm local = {};
    // tm counts years from 1900 and months from 0, so 126 and 11 mean December 2026. The -1 below
    // lets mktime decide about daylight saving time.
    local.tm_year = 126;
    local.tm_mon = 11;
    local.tm_mday = 5;
    local.tm_hour = 9;
    local.tm_min = 8;
    local.tm_sec = 7;
    local.tm_isdst = -1;
    // The time is built from local fields and printed as local time, so the expected text holds in
    // whatever zone the test runs.
    const std::time_t time = std::mktime(&local);
    EXPECT_EQ(engineDateText(time, 42),
              "Update time: Sat Dec  5 09:08:07 2026\nSignature number: 42\n");
}

// The report reaches the main window's class with the number as its first 32-bit integer.
TEST(UpdaterReport, CopyData2024ReachesTheMainWindow)
{
    // The window procedure runs on this thread while it pumps, so the list and the kind need no
    // lock.
    std::vector<std::int32_t> received;
    std::uintptr_t kind = 0;
    const HWND window = createWindow(
        kMainWindowClass, u"", [&](HWND, UINT message, WPARAM, LPARAM lParam) -> LRESULT {
            if (message != WM_COPYDATA)
                return 0;
            const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
            kind = data->dwData;
            std::int32_t n = 0;
            // The size is checked before the copy, so a shorter message is recorded as 0 and
            // nothing is read past its end; memcpy avoids any demand on the alignment of the data.
            if (data->cbData >= sizeof n)
                std::memcpy(&n, data->lpData, sizeof n);
            received.push_back(n);
            return 1;
        });
    ASSERT_NE(window, nullptr);
    for (const std::int32_t number : {3, 0, kReportNothingToShow}) {
        std::atomic<bool> sent = false;
        std::atomic<bool> done = false;
        // From another thread, as another process would: the window's thread handles it.
        std::thread sender([&] {
            // The result is stored before done, so a loop that has seen done can rely on it.
            sent = sendReport(number);
            done = true;
        });
        // The window's thread has to keep pumping while the sender waits for its answer, so the
        // join comes after this loop. The count puts a limit on the pumping.
        for (int i = 0; i < 10000 && !done; ++i)
            PumpFor(1);
        sender.join();
        EXPECT_TRUE(sent);
    }
    EXPECT_EQ(kind, kReportCopyData);
    EXPECT_EQ(received, (std::vector<std::int32_t>{3, 0, kReportNothingToShow}));
    destroyWindow(window);
}

// The program takes exactly one of its three arguments; anything else changes nothing.
TEST(UpdaterProgram, RefusesOtherArguments)
{
    const std::string program = test::builtProgramFolder() + "/QzFUp";
    // The four cases are no argument, an unknown one, two at once and a word without its slash.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{}, {"/bogus"}, {"/show", "/hide"}, {"show"}}) {
        std::vector<std::string> all{program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        // argv points into the strings of all, so that vector must be complete first: a later
        // insert could move the strings and leave the pointers dangling.
        std::vector<char*> argv;
        for (std::string& argument : all)
            argv.push_back(argument.data());
        // posix_spawn finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        pid_t pid = 0;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 2 is standard error; sending it to /dev/null keeps the child's messages out
        // of the test output.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Exit code 2 is the refusal. WIFEXITED comes first because the exit code has a meaning
        // only for a child that ended by itself and not by a signal.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    }
}

TEST(UpdaterReport, NumbersFollowTheOutcome)
{
    Outcome outcome;
    outcome.status = Outcome::Status::Updated;
    outcome.updatedCount = 2;
    EXPECT_EQ(reportNumber(outcome), 2);
    // updatedCount is still 2 from above, so the 0 here and the value after it show that the
    // status decides and the count matters only for Updated.
    outcome.status = Outcome::Status::UpToDate;
    EXPECT_EQ(reportNumber(outcome), 0);
    outcome.status = Outcome::Status::Failed;
    EXPECT_EQ(reportNumber(outcome), kReportNothingToShow);
}

} // namespace
} // namespace qz::fup
