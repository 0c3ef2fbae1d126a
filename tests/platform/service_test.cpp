/*
 * Runs the service manager calls (create, open, configure, start, control, delete) and the service
 * dispatcher against records and sockets kept in a temporary folder. The test executable plays
 * several parts: the manager starts it again as the test service, and the tests spawn it as
 * callers with other credentials. The service waits at fixed points for control codes, so a test
 * that drives it has to see one state before it sends the code for the next. What the service
 * received goes into a log file, whose exact text several tests compare. The tests near the end
 * call the permission and systemd text functions directly, without a service.
 */
#include "platform/service.h"

#include <chrono>
#include <cstring>
#include <span>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/credentials.h"
#include "platform/paths.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

using namespace qz;
namespace fs = std::filesystem;

namespace {

// Codes that move the test service on: out of its first start-pending step, and from stop
// pending to stopped.
constexpr DWORD kGoCode = 140;
// Both codes lie in the range from 128 that handler() logs, so each one sent also appears in the
// log text the tests expect.
constexpr DWORD kFinishCode = 141;

DWORD lastError()
{
    return GetLastError();
}

// The process id keeps runs apart and the counter keeps names within a run apart: in process 4242
// the first call with "Run Svc" gives "Qz Run Svc 4242-1". The spaces and mixed letter case
// matter, since tests pass the name through a command line and look it up in capitals.
std::u16string uniqueName(const char* what)
{
    static int counter = 0;
    return W(text::format("Qz %s %d-%d", what, static_cast<int>(::getpid()), ++counter));
}

// Checks the condition every 5 ms for about 10 seconds. The condition is checked before the
// deadline, so one that already holds returns without sleeping. It may run many times and has to
// stand being repeated; the steady clock keeps changes to the system time from shortening or
// stretching the wait.
bool waitFor(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The mask drops the file type bits, so a regular file with st_mode 0100600 gives 0600. A path
// that cannot be read gives 0, which then fails the comparison with an expected mode.
mode_t modeOf(const std::string& path)
{
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// With the error code overload, a folder that does not exist gives an empty list where the other
// overload would throw. Directory order is unspecified, hence the sort.
std::vector<std::string> filesIn(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> withSuffix(const std::string& folder, const std::string& suffix)
{
    std::vector<std::string> out;
    for (const auto& name : filesIn(folder)) {
        // The length has to be compared first: for a name shorter than the suffix the unsigned
        // subtraction would wrap round, and compare() would throw for a position past the end.
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(name);
    }
    return out;
}

// -- The test service, run by the manager as this executable with "--qz-child=svc" ----------

namespace testService {

// Set before the dispatcher starts and left alone after that, because the service table holds a
// pointer to its characters.
std::u16string g_name;
std::string g_log;
SERVICE_STATUS_HANDLE g_status = nullptr;
// Guards the three flags below. serviceMain holds it from its first wait to its end, except while
// it is waiting, so the states it reports there cannot mix with the one handler() reports.
std::mutex g_mutex;
std::condition_variable g_changed;
// The flags are set once and never cleared. A code that arrives before serviceMain gets to the
// matching wait is therefore not lost.
bool g_go = false;
bool g_stop = false;
bool g_finish = false;

// Opens, appends and closes for every line, so a line can be read by the test as soon as the call
// returns. If the file cannot be opened the line is dropped without a word, and the test that
// compares the log fails on its absence.
void log(const std::string& line)
{
    const int fd = ::open(g_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

void report(DWORD state, DWORD accepted, DWORD checkPoint)
{
    // The two zeros are the exit codes, and 3000 is the wait hint in milliseconds. The tests use
    // the check point to tell the steps of a pending state apart.
    const SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, checkPoint, 3000};
    SetServiceStatus(g_status, &status);
}

// Logs a custom code before it sets the flag, so the line is in the file before serviceMain can
// act on it: 141 is written before the service can report stopped. Stop is below 128 and leaves no
// line.
DWORD handler(DWORD control, DWORD, void*, void*)
{
    if (control >= 128)
        log(std::to_string(control));
    std::lock_guard lock(g_mutex);
    if (control == kGoCode)
        g_go = true;
    if (control == kFinishCode)
        g_finish = true;
    if (control == SERVICE_CONTROL_STOP) {
        // Stop pending is reported before the flag is set and while the lock is held. serviceMain
        // thus cannot report stopped first, and the caller of the stop control finds stop pending
        // in the status it gets back.
        report(SERVICE_STOP_PENDING, 0, 1);
        g_stop = true;
    }
    g_changed.notify_all();
    return 0;
}

// Goes through start pending with check point 1, then 2, then running, then stopped, with a wait
// before each change the tests want to observe. The status handle comes from registering the
// handler, so that has to succeed before the first report; without it the function returns and
// reports nothing.
void serviceMain(DWORD argc, char16_t** argv)
{
    // Joins the arguments with a bar between them and none before the first, so a name and two
    // start arguments become "argv:NAME|extra arg|100%". The bar keeps an argument containing a
    // space recognisable as one.
    std::string line = "argv:";
    for (DWORD i = 0; i < argc; ++i)
        line += (i ? "|" : "") + U8(argv[i]);
    log(line);
    // What the service starts in turn is not started by the manager.
    log(std::getenv(service::kNameVariable) || std::getenv(service::kSocketVariable) ? "env:kept"
                                                                                     : "env:clean");
    g_status = RegisterServiceCtrlHandlerExW(g_name.c_str(), handler, nullptr);
    if (!g_status)
        return;
    // A session is one set event, and ends at once.
    service::setSessionHandler([](int connection, const credentials::Credentials&) {
        // The event is created already set, so the receiver can tell that it got this object by a
        // wait that succeeds at once. The handler owns the connection and has to close it after
        // replying.
        sync::PrivateEvent event = sync::PrivateEvent::create(true, true);
        const int fd = event.descriptor();
        service::sendSessionReply(connection, ERROR_SUCCESS, std::span<const int>(&fd, 1));
        ::close(connection);
    });
    // Nothing but the service's own codes is accepted until the test says go.
    report(SERVICE_START_PENDING, 0, 1);
    // The lock is taken before the flag is looked at and is given up only inside the waits, which
    // is what lets handler() in to set the flags.
    std::unique_lock lock(g_mutex);
    g_changed.wait(lock, [] { return g_go; });
    // From this report on a stop is accepted. Check point 2 also differs from the 1 that the tests
    // wait for before they send the go code.
    report(SERVICE_START_PENDING, SERVICE_ACCEPT_STOP, 2);
    report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0);
    // Two separate waits keep the service in stop pending until the finish code comes, which gives
    // a test time to check what is refused in that state. A finish code that came before the stop
    // still counts, as its flag stays set.
    g_changed.wait(lock, [] { return g_stop; });
    g_changed.wait(lock, [] { return g_finish; });
    report(SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0);
}

} // namespace testService

// Arguments: service name (its table spells it in capitals), log file, [product group id or
// "none"].
QZ_TEST_CHILD(svc)
{
    // The exit codes tell the failures apart: 2 for missing arguments, 3 for a dispatcher that
    // failed, 0 for a service that ran to its end.
    if (arguments.size() < 2)
        return 2;
    // The capitals differ from the spelling in the record, so the service is found only if the
    // names are compared without regard to case. The log then shows which spelling serviceMain was
    // given.
    testService::g_name = text::asciiUpper(W(arguments[0]));
    testService::g_log = arguments[1];
    // Hermetic: the product group is the test's ("none": no group), never the machine's.
    if (arguments.size() > 2 && arguments[2] == "none")
        service::overrideProductGroup(std::nullopt);
    else if (arguments.size() > 2)
        service::overrideProductGroup(static_cast<gid_t>(std::stoul(arguments[2])));
    // Both named rows lead to the same main function, so only the name in the log shows which row
    // was meant. The null row ends the table.
    const SERVICE_TABLE_ENTRYW table[] = {{u"Some Other Service", testService::serviceMain},
                                          {testService::g_name.c_str(), testService::serviceMain},
                                          {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 3;
}

// A caller that is neither root nor the service's user but in the product group. Arguments:
// records folder, runtime folder, service name, group id. Exit 0 when every answer was right.
QZ_TEST_CHILD(groupPeer)
{
    // Has to come before the manager is opened, so that this process works with the parent test's
    // records and sockets.
    service::overrideFolders(arguments.at(0), arguments.at(1));
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    // Opened before the process gives up root, and with the stop right included. The refusal of
    // the stop below can then not be put down to a right missing from the handle.
    SC_HANDLE handle = OpenServiceW(manager, W(arguments.at(2)).c_str(),
                                    SERVICE_QUERY_STATUS | SERVICE_STOP | SERVICE_INTERROGATE |
                                        SERVICE_USER_DEFINED_CONTROL);
    if (!handle)
        return 10;
    const gid_t group = static_cast<gid_t>(std::stoul(arguments.at(3)));
    // The order matters: once setuid() has given up root, the process may no longer change its
    // groups. Emptying the supplementary groups leaves the group id argument, as primary group, as
    // the only membership.
    if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(65534) != 0)
        return 11;
    SERVICE_STATUS status{};
    // Each check sets its own bit, so one exit code tells which of them failed: 1 the custom code,
    // 2 the stop, 4 the interrogation, 8 the session. A refused stop and a failed interrogation,
    // for example, are not mixed up.
    int failures = 0;
    if (!ControlService(handle, 201, &status))
        failures |= 1;
    // Passes only when the stop is refused and the reason is 5, access denied. A stop that
    // succeeds and one that fails for another reason both count as failures.
    if (ControlService(handle, SERVICE_CONTROL_STOP, &status) || GetLastError() != 5)
        failures |= 2;
    if (!ControlService(handle, SERVICE_CONTROL_INTERROGATE, &status) ||
        status.dwCurrentState != SERVICE_RUNNING)
        failures |= 4;
    int connection = -1;
    std::vector<int> descriptors;
    if (service::openSession(handle, connection, descriptors) != ERROR_SUCCESS ||
        descriptors.size() != 1)
        failures |= 8; // a member gets a session
    return failures;
}

// A caller outside the product group asks for a session. Arguments: as groupPeer.
QZ_TEST_CHILD(strangerPeer)
{
    service::overrideFolders(arguments.at(0), arguments.at(1));
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE handle = OpenServiceW(manager, W(arguments.at(2)).c_str(), SERVICE_QUERY_STATUS);
    if (!handle)
        return 10;
    // Neither the primary group nor a supplementary one is the product group afterwards. As in
    // groupPeer, the user id has to change last.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
        return 11;
    int connection = -1;
    std::vector<int> descriptors;
    // Only access denied counts as success. Any other error, such as a service that is not found,
    // gives 1 and fails the parent test.
    return service::openSession(handle, connection, descriptors) == ERROR_ACCESS_DENIED ? 0 : 1;
}

// -- Fixture -----------------------------------------------------------------------------------

class ServiceTest : public ::testing::Test
{
protected:
    // The folders are chosen before the manager is opened, because a manager works with the
    // folders in force at that moment, as FoldersCanBeChosenThroughTheEnvironment shows.
    void SetUp() override
    {
        m_records = m_temp.file("records");
        m_runtime = m_temp.file("run");
        ASSERT_TRUE(paths::makeFolders(m_runtime, 0700));
        service::overrideFolders(m_records, m_runtime);
        m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(m_manager, nullptr) << lastError();
    }

    void TearDown() override
    {
        // Whatever step a failed test left its service in, these end it.
        for (SC_HANDLE handle : m_started) {
            // The codes go out in the order in which serviceMain waits for them. Their results are
            // ignored, since a service that has already stopped refuses them all.
            SERVICE_STATUS s{};
            for (const DWORD code : {kGoCode, DWORD{SERVICE_CONTROL_STOP}, kFinishCode})
                ControlService(handle, code, &s);
            waitFor([&] { return state(handle) == SERVICE_STOPPED; });
        }
        if (m_manager)
            CloseServiceHandle(m_manager);
        // The choice of folders holds for the whole process, so it is undone here to keep it from
        // reaching the next test.
        service::overrideFolders({}, {});
    }

    // The name serves as the display name too. A failure returns null and leaves the reason for
    // lastError(); on success the handle belongs to the caller.
    SC_HANDLE create(const std::u16string& name, const std::u16string& image,
                     DWORD start = SERVICE_DEMAND_START, DWORD access = SERVICE_ALL_ACCESS)
    {
        return CreateServiceW(m_manager, name.c_str(), name.c_str(), access,
                              SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL, image.c_str(),
                              nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    // A record that runs this test executable as the test service.
    SC_HANDLE createTestService(const std::u16string& name,
                                const std::string& groupArgument = "none")
    {
        // The program path, the service name and the log path are in quotes because each may
        // contain spaces. The result has the form "program" --qz-child=svc "Qz Run Svc 4242-1"
        // "log file" none.
        std::string image = "\"" + paths::programPath() + "\" --qz-child=svc \"" + U8(name) +
                            "\" \"" + logFile() + "\"";
        // With an empty argument the child gets only two, and then it overrides no product group
        // at all, which is not the same as passing "none".
        if (!groupArgument.empty())
            image += " " + groupArgument;
        return create(name, W(image));
    }

    std::string logFile() const { return m_temp.file("service.log"); }

    // Gives 0 when the query fails. Service states start at 1, so a failed query matches no state
    // and a waiting test simply goes on waiting.
    DWORD state(SC_HANDLE handle)
    {
        SERVICE_STATUS s{};
        return QueryServiceStatus(handle, &s) ? s.dwCurrentState : 0;
    }

    // Starts the test service and brings it to running.
    void startToRunning(SC_HANDLE handle)
    {
        // A failed ASSERT leaves only this function, not the test that called it.
        ASSERT_TRUE(StartServiceW(handle, 0, nullptr)) << lastError();
        // Noted right after the start, so that TearDown ends the service even if one of the steps
        // below fails.
        m_started.push_back(handle);
        // Check point 1 is reported only after the control handler is registered, so once it is
        // seen the go code has a handler to reach.
        ASSERT_TRUE(waitFor([&] {
            SERVICE_STATUS s{};
            return QueryServiceStatus(handle, &s) && s.dwCheckPoint == 1;
        }));
        SERVICE_STATUS s{};
        ASSERT_TRUE(ControlService(handle, kGoCode, &s)) << lastError();
        ASSERT_TRUE(waitFor([&] { return state(handle) == SERVICE_RUNNING; }));
    }

    test::TempFolder m_temp;
    std::string m_records;
    std::string m_runtime;
    SC_HANDLE m_manager = nullptr;
    // Handles of services that were started. A test must not close one it has put here, because
    // TearDown still sends codes and queries through it.
    std::vector<SC_HANDLE> m_started;
};

// -- Records -----------------------------------------------------------------------------------

TEST_F(ServiceTest, RecordLivesFromCreateToDelete)
{
    const std::u16string name = uniqueName("Record");
    SC_HANDLE created = create(name, u"/usr/bin/true --flag", SERVICE_AUTO_START);
    ASSERT_NE(created, nullptr) << lastError();

    // Another spelling of the name finds it and cannot create it again.
    const std::u16string upper = text::asciiUpper(name);
    SC_HANDLE opened = OpenServiceW(m_manager, upper.c_str(), SERVICE_ALL_ACCESS);
    ASSERT_NE(opened, nullptr) << lastError();
    // Fails although the letter case differs, and leaves the existing record as it was, which the
    // checks on the configuration below rely on.
    EXPECT_EQ(create(upper, u"/usr/bin/true"), nullptr);
    EXPECT_EQ(lastError(), ERROR_SERVICE_EXISTS);

    SERVICE_DESCRIPTIONW description{u"Brevanthorix 서비스"};
    ASSERT_TRUE(ChangeServiceConfig2W(opened, SERVICE_CONFIG_DESCRIPTION, &description));
    service::ServiceConfig config;
    // The description was written through one handle and is read through the other, so both have
    // to refer to the same stored record. The text contains Korean letters, so it also has to
    // survive being stored.
    ASSERT_EQ(service::queryConfig(created, config), 0u);
    EXPECT_EQ(config.name, name);
    EXPECT_EQ(config.displayName, name);
    EXPECT_EQ(config.description, u"Brevanthorix 서비스");
    EXPECT_EQ(config.imagePath, u"/usr/bin/true --flag");
    EXPECT_EQ(config.serviceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(config.startType, SERVICE_AUTO_START);
    EXPECT_EQ(config.errorControl, SERVICE_ERROR_NORMAL);
    EXPECT_TRUE(config.systemdUnit.empty()); // a private manager never touches systemd
    // create() names no account, so the one recorded follows from who runs the test.
    if (::geteuid() == 0)
        EXPECT_EQ(config.objectName, u"LocalSystem");
    else
        EXPECT_EQ(config.objectName, W(::getpwuid(::geteuid())->pw_name));

    // An empty description removes it; a null one changes nothing.
    description.lpDescription = u"";
    ASSERT_TRUE(ChangeServiceConfig2W(opened, SERVICE_CONFIG_DESCRIPTION, &description));
    description.lpDescription = nullptr;
    ASSERT_TRUE(ChangeServiceConfig2W(opened, SERVICE_CONFIG_DESCRIPTION, &description));
    ASSERT_EQ(service::queryConfig(opened, config), 0u);
    EXPECT_EQ(config.description, u"");

    // Only the owner can write the folder; records are written whole, nothing left behind.
    const bool root = ::geteuid() == 0;
    // Records made by root can be read by other users, while those of an ordinary user are closed
    // to everyone else.
    EXPECT_EQ(modeOf(m_records), root ? 0755u : 0700u);
    const auto records = withSuffix(m_records, ".svc");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(modeOf(m_records + "/" + records[0]), root ? 0644u : 0600u);
    // A file with a leading dot would count as a leftover of an unfinished write.
    for (const auto& file : filesIn(m_records))
        EXPECT_NE(file[0], '.') << file;
    // Each call's record lock goes with the call.
    EXPECT_EQ(withSuffix(m_records, ".lock"), std::vector<std::string>{});

    EXPECT_TRUE(DeleteService(opened)) << lastError();
    // The second handle outlives the record: using it reports that the service does not exist, not
    // that the handle is invalid, and it can still be closed below.
    EXPECT_FALSE(DeleteService(created));
    EXPECT_EQ(lastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(OpenServiceW(m_manager, name.c_str(), SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(lastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_TRUE(withSuffix(m_records, ".svc").empty());
    EXPECT_TRUE(withSuffix(m_records, ".lock").empty());
    EXPECT_TRUE(CloseServiceHandle(opened));
    EXPECT_TRUE(CloseServiceHandle(created));
}

TEST_F(ServiceTest, BadRecordsAreRefusedAndNothingIsWritten)
{
    // One character over the limit of 256.
    const std::u16string longName(257, u'x');
    struct Case
    {
        const char* what;
        std::u16string name;
        const char16_t* image;
        DWORD type;
        DWORD start;
        DWORD errorControl;
        const char16_t* dependencies;
        const char16_t* account;
        DWORD error;
    };
    const DWORD own = SERVICE_WIN32_OWN_PROCESS;
    // Each row has a single bad value and is valid otherwise, so the expected error can only come
    // from that value. Start type 3 is on demand, error control 1 is normal, and 87 is the invalid
    // parameter error. A line break matters because records are text files made of lines, where it
    // could begin an entry of its own.
    const std::vector<Case> cases = {
        {"empty name", u"", u"/usr/bin/true", own, 3, 1, nullptr, nullptr, ERROR_INVALID_NAME},
        {"slash", u"a/b", u"/usr/bin/true", own, 3, 1, nullptr, nullptr, ERROR_INVALID_NAME},
        {"backslash", u"a\\b", u"/usr/bin/true", own, 3, 1, nullptr, nullptr, ERROR_INVALID_NAME},
        {"too long", longName, u"/usr/bin/true", own, 3, 1, nullptr, nullptr, ERROR_INVALID_NAME},
        {"line break", u"a\nb", u"/usr/bin/true", own, 3, 1, nullptr, nullptr, ERROR_INVALID_NAME},
        {"no image", u"ok", nullptr, own, 3, 1, nullptr, nullptr, 87},
        {"relative image", u"ok", u"bin/true", own, 3, 1, nullptr, nullptr, 87},
        {"image with a line break", u"ok", u"/usr/bin/true\n[Service]", own, 3, 1, nullptr, nullptr,
         87},
        {"shared process", u"ok", u"/usr/bin/true", 0x20, 3, 1, nullptr, nullptr, 87},
        {"boot start", u"ok", u"/usr/bin/true", own, 0, 1, nullptr, nullptr, 87},
        {"error control", u"ok", u"/usr/bin/true", own, 3, 4, nullptr, nullptr, 87},
        {"dependencies", u"ok", u"/usr/bin/true", own, 3, 1, u"Other\0", nullptr, 87},
        {"unknown account", u"ok", u"/usr/bin/true", own, 3, 1, nullptr, u"qz-no-such-user",
         ERROR_INVALID_SERVICE_ACCOUNT},
    };
    for (const Case& c : cases) {
        SC_HANDLE handle = CreateServiceW(m_manager, c.name.c_str(), nullptr, SERVICE_ALL_ACCESS,
                                          c.type, c.start, c.errorControl, c.image, nullptr,
                                          nullptr, c.dependencies, c.account, nullptr);
        EXPECT_EQ(handle, nullptr) << c.what;
        EXPECT_EQ(lastError(), c.error) << c.what;
    }
    // A row that created its record by mistake would show up here.
    EXPECT_TRUE(withSuffix(m_records, ".svc").empty());
}

TEST_F(ServiceTest, HandlesAndAccessRightsAreChecked)
{
    const std::u16string name = uniqueName("Access");
    SC_HANDLE full = create(name, u"/usr/bin/true");
    ASSERT_NE(full, nullptr);
    SC_HANDLE queryOnly = OpenServiceW(m_manager, name.c_str(), SERVICE_QUERY_STATUS);
    ASSERT_NE(queryOnly, nullptr);

    SERVICE_DESCRIPTIONW description{u"x"};
    SERVICE_STATUS s{};
    struct Case
    {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;
    };
    // The rows with the query handle lack one right each; the rows with the full handle have a bad
    // argument instead. The errors are 5 for access denied, 6 for an invalid handle and 87 for an
    // invalid parameter. The service is stopped throughout, so getting 5 or 87 for a control also
    // shows that rights and code are checked before the state.
    const std::vector<Case> cases = {
        {"delete without DELETE", [&] { return DeleteService(queryOnly); }, 5},
        {"start without START", [&] { return StartServiceW(queryOnly, 0, nullptr); }, 5},
        {"describe without CHANGE_CONFIG",
         [&] { return ChangeServiceConfig2W(queryOnly, SERVICE_CONFIG_DESCRIPTION, &description); },
         5},
        {"stop without STOP", [&] { return ControlService(queryOnly, 1, &s); }, 5},
        {"custom without USER_DEFINED_CONTROL", [&] { return ControlService(queryOnly, 130, &s); },
         5},
        {"unknown information level", [&] { return ChangeServiceConfig2W(full, 2, &description); },
         ERROR_INVALID_LEVEL},
        {"control code 0", [&] { return ControlService(full, 0, &s); }, 87},
        {"control code 256", [&] { return ControlService(full, 256, &s); }, 87},
        {"manager as a service", [&] { return QueryServiceStatus(m_manager, &s); }, 6},
        {"null handle", [&] { return CloseServiceHandle(nullptr); }, 6},
    };
    for (const Case& c : cases) {
        // Cleared for each row, so that an error left by the row before cannot pass for this
        // one's.
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(lastError(), c.error) << c.what;
    }
    // Nothing above changed the record.
    service::ServiceConfig config;
    ASSERT_EQ(service::queryConfig(full, config), 0u);
    EXPECT_TRUE(config.description.empty());

    // The right to connect does not include the right to create, so the otherwise valid call below
    // has to fail with 5.
    SC_HANDLE connectOnly = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(connectOnly, nullptr);
    EXPECT_EQ(CreateServiceW(connectOnly, uniqueName("Denied").c_str(), nullptr, SERVICE_ALL_ACCESS,
                             SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                             u"/usr/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(lastError(), 5u);
    EXPECT_TRUE(CloseServiceHandle(connectOnly));
    // The same handle closed again has to be recognised as no longer open and give 6.
    EXPECT_FALSE(CloseServiceHandle(connectOnly));
    EXPECT_EQ(lastError(), 6u);

    EXPECT_EQ(OpenSCManagerW(u"otherhost", nullptr, SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(lastError(), 87u);
    EXPECT_EQ(OpenSCManagerW(nullptr, u"OtherDatabase", SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(lastError(), ERROR_DATABASE_DOES_NOT_EXIST);

    // A stopped service reports stopped and takes no control.
    ASSERT_TRUE(QueryServiceStatus(queryOnly, &s));
    EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
    EXPECT_FALSE(ControlService(full, SERVICE_CONTROL_INTERROGATE, &s));
    EXPECT_EQ(lastError(), ERROR_SERVICE_NOT_ACTIVE);
    CloseServiceHandle(queryOnly);
    CloseServiceHandle(full);
}

TEST_F(ServiceTest, DamagedRecordIsRefused)
{
    const std::u16string name = uniqueName("Damaged");
    SC_HANDLE handle = create(name, u"/usr/bin/true");
    ASSERT_NE(handle, nullptr);
    CloseServiceHandle(handle);
    const auto records = withSuffix(m_records, ".svc");
    ASSERT_EQ(records.size(), 1u);
    const std::string path = m_records + "/" + records[0];
    const std::string whole = test::readFile(path);
    // The cut is at the very end and leaves the start of the record intact, so it is noticed only
    // if the record is checked to its last bytes.
    ASSERT_TRUE(test::writeFile(path, whole.substr(0, whole.size() - 3)));
    EXPECT_EQ(OpenServiceW(m_manager, name.c_str(), SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(lastError(), static_cast<DWORD>(ERROR_BADDB));
    // A record under another name's file is not taken for it either.
    ASSERT_TRUE(test::writeFile(path, "[Service]\nName=Other\nImagePath=/usr/bin/true\nType=16\n"
                                      "Start=3\nErrorControl=1\n"));
    EXPECT_EQ(OpenServiceW(m_manager, name.c_str(), SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(lastError(), static_cast<DWORD>(ERROR_BADDB));
}

TEST_F(ServiceTest, FoldersCanBeChosenThroughTheEnvironment)
{
    // What a test sets for a program it runs; the in-process choice wins while it is made.
    const std::string records = m_temp.file("env-records");
    ::setenv(service::kRecordsFolderVariable, records.c_str(), 1);
    ::setenv(service::kRuntimeFolderVariable, m_runtime.c_str(), 1);
    // With the in-process choice cleared, the environment decides while the manager is opened. The
    // override is put back and both variables are removed before the first ASSERT, so a failure
    // cannot leave them set for later tests.
    service::overrideFolders({}, {});
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    service::overrideFolders(m_records, m_runtime);
    ::unsetenv(service::kRecordsFolderVariable);
    ::unsetenv(service::kRuntimeFolderVariable);
    ASSERT_NE(manager, nullptr) << lastError();
    const std::u16string name = uniqueName("Env");
    SC_HANDLE handle =
        CreateServiceW(manager, name.c_str(), nullptr, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       u"/usr/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(handle, nullptr) << lastError();
    // The record lands in the folder from the environment although the override has been back in
    // force since before it was created: the manager keeps the folders it was opened with.
    EXPECT_EQ(withSuffix(records, ".svc").size(), 1u);
    EXPECT_TRUE(withSuffix(m_records, ".svc").empty());
    DeleteService(handle);
    CloseServiceHandle(handle);
    CloseServiceHandle(manager);
}

// -- Starting ----------------------------------------------------------------------------------

TEST_F(ServiceTest, StartFailuresAreReported)
{
    struct Case
    {
        const char* what;
        std::u16string image;
        DWORD start;
        DWORD error;
    };
    // The program in the second row does run, but exits without ever calling the dispatcher, and
    // the start has to notice that and fail. Services can be created with all of these images;
    // only the start refuses them.
    std::vector<Case> cases = {
        {"missing program", u"/nonexistent/qz-program", SERVICE_DEMAND_START, ERROR_FILE_NOT_FOUND},
        {"program without a dispatcher", u"/bin/true", SERVICE_DEMAND_START, ERROR_PROCESS_ABORTED},
        {"disabled", u"/bin/true", SERVICE_DISABLED, ERROR_SERVICE_DISABLED},
    };
    if (::geteuid() == 0) {
        // Root runs only programs that nobody else can change.
        const std::string foreign = m_temp.file("foreign-program");
        fs::copy_file("/bin/true", foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        cases.push_back({"program of another user", W(foreign), SERVICE_DEMAND_START, 5});
    }
    for (const Case& c : cases) {
        SC_HANDLE handle = create(uniqueName("Start"), c.image, c.start);
        ASSERT_NE(handle, nullptr) << c.what;
        EXPECT_FALSE(StartServiceW(handle, 0, nullptr)) << c.what;
        EXPECT_EQ(lastError(), c.error) << c.what;
        // A failed start must not leave the service looking as if it were still starting.
        EXPECT_EQ(state(handle), SERVICE_STOPPED) << c.what;
        DeleteService(handle);
        CloseServiceHandle(handle);
    }
}

TEST_F(ServiceTest, ServiceRunsTakesControlsAndStops)
{
    const std::u16string name = uniqueName("Run Svc");
    // No product group, whether or not the machine has one: the socket stays private.
    SC_HANDLE handle = createTestService(name, "none");
    ASSERT_NE(handle, nullptr) << lastError();
    // The space and the percent sign have to arrive unchanged and as part of their own argument,
    // which the log comparison at the end checks.
    const char16_t* arguments[] = {u"extra arg", u"100%"};
    ASSERT_TRUE(StartServiceW(handle, 2, arguments)) << lastError();
    m_started.push_back(handle);

    // Before it accepts stop, stop is refused and the handler never sees it; the service's own
    // codes are delivered whatever it accepts.
    SERVICE_STATUS s{};
    // The lambda fills the outer status, so the checks that follow look at the same snapshot that
    // ended the wait.
    ASSERT_TRUE(waitFor([&] { return QueryServiceStatus(handle, &s) && s.dwCheckPoint == 1; }));
    EXPECT_EQ(s.dwCurrentState, SERVICE_START_PENDING);
    EXPECT_EQ(s.dwControlsAccepted, 0u);
    EXPECT_FALSE(ControlService(handle, SERVICE_CONTROL_STOP, &s));
    EXPECT_EQ(lastError(), ERROR_INVALID_SERVICE_CONTROL);
    ASSERT_TRUE(ControlService(handle, kGoCode, &s)) << lastError();
    ASSERT_TRUE(waitFor([&] { return state(handle) == SERVICE_RUNNING; }));

    EXPECT_FALSE(StartServiceW(handle, 0, nullptr));
    EXPECT_EQ(lastError(), ERROR_SERVICE_ALREADY_RUNNING);

    struct Control
    {
        DWORD code;
        DWORD error;
    };
    // 128 and 255 are the two ends of the custom range. Pause and shutdown are refused because the
    // service reports that it accepts stop only, while interrogate needs no such flag.
    for (const Control c : {Control{200, 0}, Control{255, 0}, Control{128, 0},
                            Control{SERVICE_CONTROL_PAUSE, ERROR_INVALID_SERVICE_CONTROL},
                            Control{SERVICE_CONTROL_SHUTDOWN, ERROR_INVALID_SERVICE_CONTROL},
                            Control{SERVICE_CONTROL_INTERROGATE, 0}}) {
        // Cleared so that the rows that expect no error can check that the call left none.
        SetLastError(0);
        EXPECT_EQ(ControlService(handle, c.code, &s), c.error == 0 ? 1 : 0) << c.code;
        EXPECT_EQ(lastError(), c.error) << c.code;
        EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING) << c.code;
    }

    // One private socket while it runs.
    const auto sockets = withSuffix(m_runtime, ".sock");
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_EQ(modeOf(m_runtime + "/" + sockets[0]), 0600u);

    // Deleting a running service waits for its stop; until then the name stays taken.
    EXPECT_TRUE(DeleteService(handle)) << lastError();
    // The image is valid and the name is the only obstacle, so the error shows that the deleted
    // service still holds it.
    EXPECT_EQ(create(name, u"/usr/bin/true"), nullptr);
    EXPECT_EQ(lastError(), ERROR_SERVICE_MARKED_FOR_DELETE);

    SERVICE_STATUS_PROCESS process{};
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceStatusEx(handle, SC_STATUS_PROCESS_INFO,
                                     reinterpret_cast<BYTE*>(&process), sizeof process, &needed));
    ASSERT_GT(process.dwProcessId, 0u);
    // Taken while the process is certain to be running. The descriptor stays tied to that one
    // process, so the wait below cannot be misled if its id is given to another.
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, process.dwProcessId, 0));
    ASSERT_GE(pidFd, 0);

    // The caller gets the status the handler left; stop pending accepts no stop, but the
    // service's own codes still reach it.
    ASSERT_TRUE(ControlService(handle, SERVICE_CONTROL_STOP, &s)) << lastError();
    EXPECT_EQ(s.dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_FALSE(ControlService(handle, SERVICE_CONTROL_STOP, &s));
    EXPECT_EQ(lastError(), ERROR_INVALID_SERVICE_CONTROL);
    ASSERT_TRUE(ControlService(handle, kFinishCode, &s)) << lastError();
    ASSERT_TRUE(waitFor([&] { return state(handle) == SERVICE_STOPPED; }));
    // The service reports stopped before its process has ended, so the exit is waited for
    // separately. A process descriptor becomes readable when the process ends.
    pollfd p{pidFd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 20000), 1) << "the service's process is still there";
    ::close(pidFd);

    EXPECT_FALSE(ControlService(handle, SERVICE_CONTROL_INTERROGATE, &s));
    EXPECT_EQ(lastError(), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_TRUE(withSuffix(m_runtime, ".sock").empty());
    EXPECT_TRUE(withSuffix(m_runtime, ".lock").empty()) << "the run lock goes with the service";
    EXPECT_EQ(OpenServiceW(m_manager, name.c_str(), SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(lastError(), ERROR_SERVICE_DOES_NOT_EXIST);

    // The main function got the name first and then the start arguments; the handler saw the
    // service's own codes only.
    EXPECT_EQ(test::readFile(logFile()),
              "argv:" + U8(text::asciiUpper(name)) +
                  "|extra arg|100%\nenv:clean\n140\n200\n255\n128\n141\n");
}

TEST_F(ServiceTest, ProductGroupMemberSendsCustomCodesButCannotStop)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const gid_t group = 65533;
    // The peer must reach the socket: the folders let it pass, the socket's group lets it in.
    ASSERT_EQ(::chmod(m_temp.path().c_str(), 0711), 0);
    // Mode 0711 lets other users pass through the folder to a path they know, but does not let
    // them list it.
    ASSERT_EQ(::chmod(m_runtime.c_str(), 0711), 0);
    const std::u16string name = uniqueName("Group Svc");
    SC_HANDLE handle = createTestService(name, std::to_string(group));
    ASSERT_NE(handle, nullptr) << lastError();
    startToRunning(handle);

    const auto sockets = withSuffix(m_runtime, ".sock");
    ASSERT_EQ(sockets.size(), 1u);
    struct stat st = {};
    ASSERT_EQ(::stat((m_runtime + "/" + sockets[0]).c_str(), &st), 0);
    // The group gets read and write on the socket and everyone else gets nothing. Without a
    // product group the mode is 0600.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, group);

    auto peer =
        test::spawnChild("groupPeer", {m_records, m_runtime, U8(name), std::to_string(group)});
    EXPECT_EQ(peer.waitExit(), 0);
    // The handler writes no log line for a stop, so the log could not show that one got through;
    // the state does.
    EXPECT_EQ(state(handle), SERVICE_RUNNING);
    EXPECT_EQ(test::readFile(logFile()),
              "argv:" + U8(text::asciiUpper(name)) + "\nenv:clean\n140\n201\n");
}

// A connection to the control socket that sends nothing.
int silentConnection(const std::string& socketPath)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts out zeroed and the copy stops one byte short of the end, so the path
    // stays terminated whatever its length.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        // The descriptor has already been closed here, so the caller has something to close only
        // when the result is not negative.
        return -1;
    }
    return fd;
}

// True while the service has not closed the connection.
bool stillOpen(int fd)
{
    // A time-out of zero makes poll() a mere look: a result of 0 means that nothing has happened
    // on the connection. Data from the service would count as closed too, but a caller that sent
    // no request has none to expect.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
}

TEST_F(ServiceTest, CallersThatSendNothingHoldUpNobodyElse)
{
    const std::u16string name = uniqueName("Silent Svc");
    SC_HANDLE handle = createTestService(name);
    ASSERT_NE(handle, nullptr) << lastError();
    startToRunning(handle);
    const auto sockets = withSuffix(m_runtime, ".sock");
    ASSERT_EQ(sockets.size(), 1u);
    const std::string socketPath = m_runtime + "/" + sockets[0];

    // While a silent caller is connected, others are answered: it is still connected after.
    const int silent = silentConnection(socketPath);
    ASSERT_GE(silent, 0);
    SERVICE_STATUS s{};
    EXPECT_TRUE(QueryServiceStatus(handle, &s));
    EXPECT_TRUE(ControlService(handle, 200, &s)) << lastError();
    int connection = -1;
    std::vector<int> descriptors;
    ASSERT_EQ(service::openSession(name, connection, descriptors), ERROR_SUCCESS);
    ASSERT_EQ(descriptors.size(), 1u);
    sync::PrivateEvent event = sync::PrivateEvent::adopt(descriptors[0]);
    // The session handler created the event already set, so a wait of zero length succeeds only if
    // the descriptor really leads to that event.
    EXPECT_EQ(event.wait(0), WAIT_OBJECT_0) << "the service's object came over";
    ::close(connection);
    EXPECT_TRUE(stillOpen(silent)) << "served only after the silent caller was dropped";
    // ... and it is dropped after its time-out.
    pollfd p{silent, POLLIN, 0};
    // The socket becomes readable when the service closes its end. The 10 seconds are only an
    // upper limit on the wait for that.
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
    ::close(silent);

    // One user holds at most kMaxConnectionsPerUser at once: a further one is closed at once.
    std::vector<int> held;
    for (int i = 0; i < service::kMaxConnectionsPerUser; ++i)
        held.push_back(silentConnection(socketPath));
    ::usleep(100000); // all accepted
    const int extra = silentConnection(socketPath);
    // Connecting succeeds even for the caller over the limit, because the kernel completes it
    // before the service accepts. The refusal appears only as the close that follows.
    ASSERT_GE(extra, 0);
    pollfd q{extra, POLLIN, 0};
    EXPECT_EQ(::poll(&q, 1, 10000), 1);
    EXPECT_TRUE(stillOpen(held.back())) << "the extra one was closed, not waited for";
    ::close(extra);
    for (const int fd : held)
        ::close(fd);
    // Tried repeatedly, to give the service time to let go of the connections just closed.
    EXPECT_TRUE(waitFor([&] { return QueryServiceStatus(handle, &s) != 0; }));
    EXPECT_EQ(test::readFile(logFile()),
              "argv:" + U8(text::asciiUpper(name)) + "\nenv:clean\n140\n200\n");
}

TEST_F(ServiceTest, SessionsOnlyForRootTheServicesUserAndTheProductGroup)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const gid_t group = 65533;
    ASSERT_EQ(::chmod(m_temp.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(m_runtime.c_str(), 0711), 0);
    const std::u16string name = uniqueName("Session Svc");
    SC_HANDLE handle = createTestService(name, std::to_string(group));
    ASSERT_NE(handle, nullptr) << lastError();
    startToRunning(handle);
    // The socket has mode 0660 here, so this caller is already stopped when it tries to connect.
    auto stranger = test::spawnChild("strangerPeer", {m_records, m_runtime, U8(name)});
    EXPECT_EQ(stranger.waitExit(), 0) << "a non-member is refused (the socket's mode)";
    // The dispatcher's own check stands even where the socket's mode would let anyone in.
    const auto sockets = withSuffix(m_runtime, ".sock");
    ASSERT_EQ(sockets.size(), 1u);
    // With the mode opened to everyone the same caller gets through to the dispatcher, so the
    // second refusal has to come from the check of its credentials.
    ASSERT_EQ(::chmod((m_runtime + "/" + sockets[0]).c_str(), 0666), 0);
    auto past = test::spawnChild("strangerPeer", {m_records, m_runtime, U8(name)});
    EXPECT_EQ(past.waitExit(), 0) << "a non-member is refused (its credentials)";
    int connection = -1;
    std::vector<int> descriptors;
    EXPECT_EQ(service::openSession(name, connection, descriptors), ERROR_SUCCESS) << "root";
    for (const int fd : descriptors)
        ::close(fd);
    ::close(connection);
    // A stopped service has no sessions to give.
    const std::u16string missing = uniqueName("No Such Svc");
    // This name has no record at all, so the error is that of an unknown service.
    EXPECT_EQ(service::openSession(missing, connection, descriptors), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST(ServicePermissions, SessionsAreForRootTheServicesUserAndMembers)
{
    // The member belongs to 61300 through its supplementary groups only; its primary group is
    // 61101. It is allowed below only if the whole list is searched.
    credentials::Credentials member{61001, 61101, {61101, 61300}, 0};
    credentials::Credentials stranger{61002, 61102, {61102}, 0};
    credentials::Credentials root{0, 0, {}, 0};
    EXPECT_TRUE(service::sessionAllowed(root, 1000, std::nullopt));
    EXPECT_TRUE(service::sessionAllowed(stranger, 61002, std::nullopt)) << "its own service";
    EXPECT_TRUE(service::sessionAllowed(member, 0, gid_t{61300}));
    EXPECT_FALSE(service::sessionAllowed(stranger, 0, gid_t{61300}));
    EXPECT_FALSE(service::sessionAllowed(member, 0, std::nullopt)) << "no group: no members";
}

// -- The dispatcher outside a started service ---------------------------------------------------

void unusedMain(DWORD, char16_t**) {}

TEST(ServiceDispatcher, FailsAtOnceWhenNotStartedByTheManager)
{
    const SERVICE_TABLE_ENTRYW table[] = {{u"Brevanthorix Services", unusedMain},
                                          {nullptr, nullptr}};
    // Three cases have to fail alike: no service name in the environment, an empty one, and one
    // that is not in the table.
    for (const char* environment : {static_cast<const char*>(nullptr), "", "Another Service"}) {
        if (environment)
            ::setenv(service::kNameVariable, environment, 1);
        else
            ::unsetenv(service::kNameVariable);
        SetLastError(0);
        EXPECT_FALSE(StartServiceCtrlDispatcherW(table)) << (environment ? environment : "unset");
        EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    }
    ::unsetenv(service::kNameVariable);
    // A missing table is a bad argument and gives 87, unlike a good table in a process the manager
    // did not start.
    EXPECT_FALSE(StartServiceCtrlDispatcherW(nullptr));
    EXPECT_EQ(GetLastError(), 87u);
    EXPECT_EQ(RegisterServiceCtrlHandlerW(u"Brevanthorix Services", [](DWORD) {}), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    // The status itself is a valid one, so error 6 can only be due to the null handle.
    const SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 1, 0, 0, 0, 0};
    EXPECT_FALSE(SetServiceStatus(nullptr, &s));
    EXPECT_EQ(GetLastError(), 6u);
}

// -- Pure parts --------------------------------------------------------------------------------

TEST(ServicePermissions, CallersAreCheckedByCodeAndCredentials)
{
    const uid_t serviceUid = 1000;
    const gid_t productGroup = 500;
    struct Case
    {
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        DWORD code;
        bool allowed;
    };
    // Codes 1, 2 and 4 are stop, pause and interrogate. Root and the service's own user may send
    // what is a valid code, members of the group gain 128 to 255, and a stranger may only
    // interrogate. The rows with 127, 128, 255 and 256 test both edges of the custom range, and
    // membership is tried through the primary group as well as the supplementary ones.
    const std::vector<Case> cases = {
        {0, 0, {}, 1, true},            // root stops
        {1000, 1000, {}, 1, true},      // the service's own user stops
        {1000, 1000, {}, 200, true},    // ... and sends its codes
        {2000, 2000, {}, 1, false},     // a stranger cannot stop
        {2000, 2000, {}, 2, false},     // nor pause
        {2000, 2000, {}, 4, true},      // but may ask how it is
        {2000, 2000, {}, 130, false},   // and cannot send the custom codes
        {2000, 2000, {500}, 130, true}, // a member of the product group can
        {2000, 500, {}, 255, true},     // also as the primary group
        {2000, 500, {500}, 128, true},  // the lowest custom code
        {2000, 500, {500}, 127, false}, // below it: not for members
        {2000, 500, {500}, 1, false},   // members cannot stop
        {2000, 500, {500}, 256, false}, // no such code
        {0, 0, {}, 0, false},           // no such code, even for root
    };
    for (const Case& c : cases) {
        const service::PeerCredentials peer{c.uid, c.gid, c.groups};
        EXPECT_EQ(service::controlAllowed(peer, c.code, serviceUid, productGroup), c.allowed)
            << "uid " << c.uid << " gid " << c.gid << " code " << c.code;
    }
    // Without a product group only root and the service's user send custom codes.
    EXPECT_FALSE(service::controlAllowed({2000, 500, {500}}, 130, serviceUid, std::nullopt));
    // A root service is stopped by root only.
    EXPECT_FALSE(service::controlAllowed({1000, 1000, {}}, 1, 0, productGroup));
}

TEST(ServiceSystemd, UnitNamesAreReadableAndPrefixed)
{
    struct Case
    {
        std::u16string name;
        std::string unit;
    };
    // Letters become lower case, each run of other characters becomes one dash, and dashes at the
    // ends go: "  --Weird__Name!! " is reduced to "weird-name" before the prefix is added. The
    // first name already starts with the prefix, which is not added twice.
    for (const Case& c : {Case{u"Brevanthorix Services", "brevanthorix-services.service"},
                          Case{u"Other Svc", "brevanthorix-other-svc.service"},
                          Case{u"  --Weird__Name!! ", "brevanthorix-weird-name.service"},
                          Case{u"ssh", "brevanthorix-ssh.service"}})
        EXPECT_EQ(service::systemdUnitName(c.name), c.unit) << U8(c.name);
    // A name without a letter of its own still gets a valid, distinct unit name.
    const std::string korean = service::systemdUnitName(u"서비스");
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    EXPECT_EQ(korean.rfind("brevanthorix-", 0), 0u) << korean;
    // Sixteen characters stand in for the name, and the 8 is the length of ".service".
    EXPECT_EQ(korean.size(), std::string("brevanthorix-").size() + 16 + 8) << korean;
    // Both names contain no usable letter, so a fixed substitute would give two services the same
    // unit.
    EXPECT_NE(korean, service::systemdUnitName(u"다른 서비스"));
}

TEST(ServiceSystemd, UnitTextQuotesWhatSystemdWouldExpand)
{
    // systemd expands percent signs and, in commands, dollar signs, so both are doubled: 100%
    // becomes 100%% and $HOME becomes $$HOME. Quotes and backslashes inside an argument get a
    // backslash, and the quotes around it hold a path with a space together. The percent sign in
    // the socket path is doubled as well. The last argument is the user; empty, it leaves out the
    // User line.
    const std::string unit = service::systemdUnitText(
        {"/opt/my dir/QzSvc", "100%", "$HOME", "a\"b\\c"}, u"Brevanthorix Services",
        u"Brevanthorix 100% Services", "/run/brevanthorix/brevanthorix%20services.sock", "");
    EXPECT_EQ(unit,
              "[Unit]\n"
              "Description=Brevanthorix 100%% Services\n"
              "\n[Service]\n"
              "Type=simple\n"
              "ExecStart=\"/opt/my dir/QzSvc\" \"100%%\" \"$$HOME\" \"a\\\"b\\\\c\"\n"
              "Environment=\"QZ_SERVICE_NAME=Brevanthorix Services\"\n"
              "Environment=\"QZ_SERVICE_SOCKET=/run/brevanthorix/brevanthorix%%20services.sock\"\n"
              "WorkingDirectory=/\n"
              "UMask=0077\n"
              "Restart=on-failure\n"
              "\n[Install]\n"
              "WantedBy=multi-user.target\n");
    const std::string asUser =
        service::systemdUnitText({"/opt/QzSvc"}, u"S", u"S", "/run/brevanthorix/s.sock", "nobody");
    // The line breaks on both sides make sure that the entry is a whole line of its own.
    EXPECT_NE(asUser.find("\nUser=nobody\n"), std::string::npos);
}

} // namespace
