/*
 * Runs a fake of the service inside the test process, so that clients can open sessions, send
 * queries and receive answers without the real one. A FakeService either registers a record and
 * runs a service dispatcher on its own thread, or installs only the session handler; in both modes
 * each new connection reaches admit, which builds the session's channels and sends back their
 * descriptors. Serving threads then pass requests to the test's handler and offer its answers,
 * while offer pushes records from the test's own thread. The session list, the request log and the
 * loaded flag are shared under m_mutex, and m_stop ends the service and its threads.
 * RecordingWindow covers the receiving side by keeping a copy of the messages a client posts to a
 * window.
 */
#include "tests/components/QzSvcClient/fake_service.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "components/QzSvcClient/records.h"
#include "platform/paths.h"
#include "platform/credentials.h"
#include "platform/service.h"
#include "platform/text.h"
#include "tests/support/temp_folder.h"

namespace qz::test {
namespace {

bool isQuery(svcnames::Channel channel)
{
    switch (channel) {
    case svcnames::RtCleanQuery:
    case svcnames::MScanQuery:
    case svcnames::MCleanQuery:
    case svcnames::SScanQuery:
    case svcnames::SCleanQuery:
    case svcnames::PScanQuery:
    case svcnames::PCleanQuery:
        return true;
    default:
        return false;
    }
}

} // namespace

std::string useUniqueServiceInstance()
{
    // The process id keeps test processes that run at once apart: pid 4321 gives the instance
    // "T4321".
    const std::string instance = "T" + std::to_string(::getpid());
    ::setenv(svcnames::kInstanceVariable, instance.c_str(), 1);
    // The clients ask the service manager about the service; it looks at records of our own.
    // Child processes inherit the parent's folders and make none of their own.
    if (!std::getenv(service::kRecordsFolderVariable)) {
        // Static, so the folder object lives until the process exits rather than ending with this
        // call, while the variables below still point into it.
        static const TempFolder folders;
        const std::string runtime = folders.file("run");
        paths::makeFolders(runtime, 0700);
        ::setenv(service::kRecordsFolderVariable, folders.file("records").c_str(), 1);
        ::setenv(service::kRuntimeFolderVariable, runtime.c_str(), 1);
    }
    return instance;
}

FakeService* g_fake = nullptr; // the one whose dispatcher runs
SERVICE_STATUS_HANDLE g_fakeStatus = nullptr;

void reportFake(DWORD state)
{
    const SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
    SetServiceStatus(g_fakeStatus, &status);
}

FakeService::FakeService(Handler handler) : FakeService(std::move(handler), Options{}) {}

FakeService::FakeService(Handler handler, Options options)
    : m_handler(std::move(handler)), m_options(options), m_loaded(options.loadDatabase)
{
    m_name = svcnames::serviceName();
    // Without a dispatcher no service record is opened or made; connections are taken through the
    // session handler alone, and the destructor has only that handler to remove.
    if (!options.dispatch) {
        service::setSessionHandler(
            [this](int connection, const credentials::Credentials&) { admit(connection); });
        m_created = true;
        return;
    }
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager)
        return;
    // A record that already exists under this name is reused, and one is created only when opening
    // fails.
    SC_HANDLE record = OpenServiceW(manager, m_name.c_str(), SERVICE_ALL_ACCESS);
    if (!record)
        record =
            CreateServiceW(manager, m_name.c_str(), m_name.c_str(), SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                           u"/usr/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr);
    const std::string socket = record ? service::controlSocketPath(record) : std::string();
    CloseServiceHandle(record);
    CloseServiceHandle(manager);
    // One fake at a time can own the dispatcher. A second one gives up here, before it starts a
    // thread or touches the variables, and its destructor leaves g_fake alone.
    if (socket.empty() || g_fake)
        return;
    g_fake = this;
    g_fakeStatus = nullptr;
    // This process's dispatcher serves the record's socket, as the manager would start it.
    ::setenv(service::kNameVariable, text::toUtf8(m_name).c_str(), 1);
    ::setenv(service::kSocketVariable, socket.c_str(), 1);
    // The dispatcher call blocks until the service has stopped, so it needs a thread of its own.
    m_dispatcher = std::thread([this] {
        const SERVICE_TABLE_ENTRYW table[] = {{m_name.c_str(), &FakeService::serviceMain},
                                              {nullptr, nullptr}};
        // serviceMain may never have run in this case, so the constructor is woken here instead of
        // waiting out its ten seconds.
        if (!StartServiceCtrlDispatcherW(table))
            m_running.set();
    });
    m_running.wait(10000);
    // m_running is set on failure as well as on success, so the status handle tells the two apart.
    m_created = m_dispatcher.joinable() && g_fakeStatus != nullptr;
}

void FakeService::serviceMain(DWORD, char16_t**)
{
    // A service entry point gets no context pointer, which is why the constructor sets g_fake
    // before it starts the dispatcher.
    FakeService* fake = g_fake;
    // The control handler answers 0 and acts on nothing; what ends this service is m_stop, set by
    // the destructor.
    g_fakeStatus = RegisterServiceCtrlHandlerExW(
        fake->m_name.c_str(), [](DWORD, DWORD, void*, void*) -> DWORD { return 0; }, nullptr);
    if (!g_fakeStatus) {
        fake->m_running.set();
        return;
    }
    // Installed before the running state is reported, so whoever sees the service running finds a
    // handler for its connection. It captures the fake and is therefore removed again before
    // serviceMain returns.
    service::setSessionHandler(
        [fake](int connection, const credentials::Credentials&) { fake->admit(connection); });
    reportFake(SERVICE_RUNNING);
    fake->m_running.set();
    fake->m_stop.wait(INFINITE);
    service::setSessionHandler({});
    reportFake(SERVICE_STOPPED);
}

FakeService::~FakeService()
{
    if (!m_options.dispatch)
        service::setSessionHandler({});
    m_stop.set();
    // serviceMain uses this object until it returns, so the thread has to end before any member
    // goes away.
    if (m_dispatcher.joinable())
        m_dispatcher.join();
    {
        std::lock_guard lock(m_mutex);
        m_sessions.clear();
    }
    if (g_fake != this)
        return;
    // Lets a later FakeService in the same process run a dispatcher.
    g_fake = nullptr;
    if (!m_created)
        return;
    g_fakeStatus = nullptr;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // The record goes even if the constructor found it rather than created it.
    if (SC_HANDLE record = OpenServiceW(manager, m_name.c_str(), SERVICE_ALL_ACCESS)) {
        DeleteService(record);
        CloseServiceHandle(record);
    }
    CloseServiceHandle(manager);
}

// m_stop must be set before a session is destroyed, since serve leaves its loop for nothing else
// and the joins would block. The joins come first because the threads use this session's channels.
FakeService::Session::~Session()
{
    // The stop event of the fake ends the threads; the connection's end tells the client.
    for (std::thread& thread : threads)
        thread.join();
    ::close(connection);
}

bool FakeService::Session::alive() const
{
    pollfd p{connection, POLLIN | POLLRDHUP, 0};
    // A zero timeout makes this a snapshot. Zero means that nothing is pending; a hang-up, an
    // error or even unread data from the client counts as no longer alive.
    return ::poll(&p, 1, 0) == 0;
}

void FakeService::admit(int connection)
{
    auto session = std::make_unique<Session>();
    session->connection = connection;
    session->channels.resize(svcnames::ChannelCount);
    // Slots start at -1 and are filled by index, so the order of the reply is set by
    // sessionDescriptorIndex and not by this loop.
    std::vector<int> descriptors(svcnames::kSessionDescriptorCount, -1);
    for (std::size_t i = 0; i < svcnames::ChannelCount; ++i) {
        Channel& channel = session->channels[i];
        channel.section = sync::PrivateSection::create(svcclient::kSectionBytes);
        channel.read = sync::PrivateEvent::create(false, false);
        channel.write = sync::PrivateEvent::create(false, false);
        const auto which = static_cast<svcnames::Channel>(i);
        descriptors[svcnames::sessionDescriptorIndex(which, svcnames::SectionPart)] =
            channel.section.descriptor();
        descriptors[svcnames::sessionDescriptorIndex(which, svcnames::ReadEventPart)] =
            channel.read.descriptor();
        descriptors[svcnames::sessionDescriptorIndex(which, svcnames::WriteEventPart)] =
            channel.write.descriptor();
    }
    session->database = sync::PrivateEvent::create(true, false);
    descriptors[svcnames::kDatabaseLoadDescriptor] = session->database.descriptor();
    // The threads keep this reference. It stays valid when the pointer moves into the list and
    // when the list grows, because the session itself is on the heap.
    Session& made = *session;
    {
        // Checking m_loaded and listing the session under one lock leaves no gap for loadDatabase:
        // either its flag is seen here, or it finds the session in the list.
        std::lock_guard lock(m_mutex);
        if (m_loaded)
            made.database.set();
        if (m_options.serve)
            for (std::size_t i = 0; i < svcnames::ChannelCount; ++i)
                if (isQuery(static_cast<svcnames::Channel>(i)))
                    made.threads.emplace_back(
                        [this, &made, i] { serve(made, static_cast<svcnames::Channel>(i)); });
        // Listed before the reply is sent, so a client that has its reply is already visible to
        // offer and sessions.
        m_sessions.push_back(std::move(session));
        m_changed.notify_all();
    }
    (void)service::sendSessionReply(connection, ERROR_SUCCESS, descriptors);
}

void FakeService::loadDatabase()
{
    std::lock_guard lock(m_mutex);
    m_loaded = true;
    for (auto& session : m_sessions)
        session->database.set();
}

// Ended sessions stay in the list until the destructor clears it, so they are filtered out here.
std::size_t FakeService::sessions() const
{
    std::lock_guard lock(m_mutex);
    std::size_t alive = 0;
    for (const auto& session : m_sessions)
        alive += session->alive() ? 1 : 0;
    return alive;
}

// Hands over one record if the reader signals within waitMs that it is ready; otherwise nothing is
// written. The record must be in the section before the write event is set, as that event tells
// the reader to look.
bool FakeService::offerOn(Channel& answer, std::u16string_view record, DWORD waitMs)
{
    if (answer.read.wait(waitMs) != WAIT_OBJECT_0)
        return false;
    svcclient::writeRecord(answer.section.data(), record);
    answer.write.set();
    return true;
}

// Gives the record to the first live session that takes it, not to all of them. Each pass shares
// waitMs among the sessions, and passes repeat for about five times waitMs: 200 ms with four
// sessions means 50 ms each and a limit of 1000 ms. The limit is checked after a pass, so one pass
// is always made.
bool FakeService::offer(svcnames::Channel channel, std::u16string_view record, DWORD waitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5 * waitMs);
    for (;;) {
        std::vector<Session*> open;
        {
            // The lock covers only the collecting, so sessions can be admitted and requests logged
            // during the waits. The plain pointers stay good because sessions are not removed
            // before the destructor.
            std::lock_guard lock(m_mutex);
            for (auto& session : m_sessions)
                if (session->alive())
                    open.push_back(session.get());
        }
        // The division can give 0, as with 2 ms for three sessions, so at least 1 ms is used.
        const DWORD slice = open.empty() ? 10 : std::max<DWORD>(1, waitMs / open.size());
        if (open.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        for (Session* session : open)
            if (offerOn(session->channels[channel], record, slice))
                return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

std::vector<std::u16string> FakeService::requests(svcnames::Channel query) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_requests.find(query);
    return it == m_requests.end() ? std::vector<std::u16string>{} : it->second;
}

// Counts the requests logged for this query since the fake was made, over all sessions, and
// returns at once if there are enough. Even a count of 0 needs one request, because the query has
// no entry before that.
bool FakeService::waitForRequests(svcnames::Channel query, std::size_t count) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] {
        const auto it = m_requests.find(query);
        return it != m_requests.end() && it->second.size() >= count;
    });
}

void FakeService::serve(Session& session, svcnames::Channel query)
{
    Channel& channel = session.channels[query];
    // Relies on the channel numbering: each query's answer channel comes directly after it.
    const auto answerChannel = static_cast<svcnames::Channel>(query + 1);
    // Tells the client that the section is free for its first request.
    channel.read.set();
    for (;;) {
        // The result follows the order of the list: the first index is the stop event, the second
        // a new request.
        const DWORD result = sync::waitAny({&m_stop, &channel.write}, INFINITE);
        if (result == WAIT_OBJECT_0)
            return;
        if (result != WAIT_OBJECT_0 + 1)
            continue;
        std::u16string request = svcclient::readRecord(channel.section.data());
        {
            std::lock_guard lock(m_mutex);
            m_requests[query].push_back(request);
            m_changed.notify_all();
        }
        // The handler runs on this thread without m_mutex held, so handlers for different queries
        // or sessions can overlap and must guard any state they share. The request was logged
        // before this, so waitForRequests can return before the answers are out.
        for (const std::u16string& answer : m_handler(query, std::move(request))) {
            // An answer gets five tries of 60 ms, about 300 ms in all, and is then dropped so that
            // the next one can go out.
            for (int attempt = 0; attempt < 5; ++attempt)
                if (offerOn(session.channels[answerChannel], answer, 60))
                    break;
        }
        // Set only after the answers are dealt with, so the client's next request on this channel
        // waits until then.
        channel.read.set();
    }
}

// --- RecordingWindow ---

RecordingWindow::RecordingWindow(std::size_t recordSize) : m_recordSize(recordSize)
{
    m_window =
        createWindow(u"QzTestRecordingWindow", u"",
                     [this](HWND, UINT message, WPARAM, LPARAM lParam) -> LRESULT {
                         // Leaves out the system's own window messages, such as those sent on
                         // creation, and keeps WM_COPYDATA and everything from WM_USER up.
                         if (message != WM_COPYDATA && message < WM_USER)
                             return 0;
                         Received received;
                         received.message = message;
                         if (message == WM_COPYDATA) {
                             const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
                             received.code = data->dwData;
                             // The sender's memory is valid only while the message is handled, so
                             // the bytes are copied. A null pointer leaves the data empty.
                             const auto* bytes = static_cast<const unsigned char*>(data->lpData);
                             if (bytes)
                                 received.data.assign(bytes, bytes + data->cbData);
                         } else if (lParam) {
                             // A non-zero lParam is taken as the address of a record, so senders
                             // of such messages must pass either zero or a pointer to at least
                             // m_recordSize readable bytes.
                             received.hadRecord = true;
                             const auto* bytes = reinterpret_cast<const unsigned char*>(lParam);
                             received.data.assign(bytes, bytes + m_recordSize);
                         }
                         // Stored before the callback runs, so the callback finds the message in
                         // the list. It is given the local copy, which stays valid if the list
                         // grows meanwhile.
                         m_received.push_back(received);
                         if (m_callback)
                             m_callback(received);
                         return 0;
                     });
}

RecordingWindow::~RecordingWindow()
{
    destroyWindow(m_window);
}

// Tests the condition before pumping, so messages already received can satisfy it at once; gives
// up after ten seconds.
bool RecordingWindow::pumpUntil(const std::function<bool(const std::vector<Received>&)>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done(m_received)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        PumpFor(2);
    }
    return true;
}

const std::vector<Received>& RecordingWindow::pumpFor(DWORD milliseconds)
{
    PumpFor(milliseconds);
    // This is the live list, not a copy: it holds everything since the window was made and grows
    // with later messages.
    return m_received;
}

std::vector<Received> RecordingWindow::withCode(std::uintptr_t code) const
{
    std::vector<Received> result;
    for (const Received& r : m_received)
        if (r.message == WM_COPYDATA && r.code == code)
            result.push_back(r);
    return result;
}

std::vector<Received> RecordingWindow::withMessage(UINT message) const
{
    std::vector<Received> result;
    for (const Received& r : m_received)
        if (r.message == message)
            result.push_back(r);
    return result;
}

module::Module loadComponent(const std::string& fileName)
{
    return module::Module(paths::join(builtProgramFolder(), fileName));
}

} // namespace qz::test
