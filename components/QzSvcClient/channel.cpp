/*
 * Turns the descriptors of a service session into channel ends and runs one request at a time over
 * a pair of them. A Session owns the connection and the received descriptors; a ChannelEnd works
 * on duplicates and holds a reference that keeps the Session alive; a RequestLink joins a query
 * end and an answer end of one session. connect() has to succeed before request(), and a link
 * found lost while waiting is taken down, so the next connect() opens its ends again. The
 * library's shared session sits behind g_sessionMutex.
 */
#include "components/QzSvcClient/channel.h"

#include <algorithm>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "components/QzSvcClient/records.h"
#include "platform/service.h"

namespace qz::svcclient {
namespace {

constexpr auto kWatchInterval = std::chrono::seconds(2);

// A code not listed here comes out as NotRunning, so callers see one status for every other way of
// failing to get a session.
LinkStatus statusOfSession(DWORD error)
{
    switch (error) {
    case ERROR_SUCCESS:
        return LinkStatus::Ok;
    case ERROR_ACCESS_DENIED:
    case ERROR_NOT_ENOUGH_MEMORY: // the service holds as many sessions of this user as it takes
        return LinkStatus::Refused;
    default:
        return LinkStatus::NotRunning;
    }
}

// How long a client waits for the reply to its session request.
constexpr DWORD kSessionReplyWaitMs = 10000;

std::mutex g_sessionMutex;
// Weak, so this pointer alone never keeps a session open: when the last ChannelEnd lets go, the
// Session closes its connection and the next acquire() finds nothing to lock.
std::weak_ptr<Session> g_session; // this library's

} // namespace

const char* describe(LinkStatus status)
{
    switch (status) {
    case LinkStatus::Ok:
        return "done";
    case LinkStatus::Stopped:
        return "stopped";
    case LinkStatus::NotRunning:
        return "the protection service is not running";
    case LinkStatus::Refused:
        return "the protection service refused this user (the system service admits root and "
               "members of the group brevanthorix; a user's own service only that user)";
    case LinkStatus::NotLoaded:
        return "the protection service has not loaded its signature database";
    case LinkStatus::Lost:
        return "the protection service stopped";
    case LinkStatus::Invalid:
        return "the path is too long for the protection service";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so a
    // compiler can warn when a new status is left out.
    return "unknown";
}

// --- ServiceWatch ---

ServiceWatch::ServiceWatch(std::u16string serviceName) : m_serviceName(std::move(serviceName)) {}

bool ServiceWatch::gone()
{
    const auto now = std::chrono::steady_clock::now();
    // A zero time point means never asked, so the first call always goes to the manager. After a
    // question at 0 s, a call at 1.8 s gets the stored answer and one at 2 s asks again.
    if (m_lastAsked != std::chrono::steady_clock::time_point{} &&
        now - m_lastAsked < kWatchInterval)
        return m_gone;
    m_lastAsked = now;
    // Cleared before asking: when the manager or the service cannot be opened, or the query fails,
    // the service counts as still there. Only a reported SERVICE_STOPPED gives true.
    m_gone = false;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager)
        return m_gone;
    if (SC_HANDLE service = OpenServiceW(manager, m_serviceName.c_str(), SERVICE_QUERY_STATUS)) {
        SERVICE_STATUS status{};
        m_gone = QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return m_gone;
}

// --- Session ---

Session::Session(int connection, std::vector<int> descriptors)
    : m_connection(connection), m_descriptors(std::move(descriptors))
{}

Session::~Session()
{
    // Channel ends hold duplicates made by duplicate(), so closing these does not take a
    // descriptor away from them.
    for (const int fd : m_descriptors)
        ::close(fd);
    if (m_connection >= 0)
        ::close(m_connection);
}

// Owns the connection from the call on: each failure path closes it, and on success the Session
// does so in its destructor.
LinkStatus Session::fromConnection(int connection, std::shared_ptr<Session>& session)
{
    session.reset();
    std::vector<int> descriptors;
    const DWORD rc = service::receiveSessionReply(connection, descriptors, kSessionReplyWaitMs);
    if (rc != ERROR_SUCCESS) {
        ::close(connection);
        return statusOfSession(rc);
    }
    // Channel parts are found by their index in the set, so a set of another size cannot be used.
    // No Session exists yet to own what arrived, hence the closing by hand.
    if (descriptors.size() != svcnames::kSessionDescriptorCount) {
        for (const int fd : descriptors)
            ::close(fd);
        ::close(connection);
        return LinkStatus::NotRunning;
    }
    // The constructor is private, which rules out std::make_shared here.
    session.reset(new Session(connection, std::move(descriptors)));
    return LinkStatus::Ok;
}

LinkStatus Session::acquire(std::shared_ptr<Session>& session)
{
    // Held while a session is being opened too, so two threads that both find none end up sharing
    // one instead of opening two.
    std::lock_guard lock(g_sessionMutex);
    session = g_session.lock();
    if (session && session->alive())
        return LinkStatus::Ok;
    // Also replaces a session whose connection has ended. Ends still holding the old one keep it
    // until they close; on failure the caller's pointer is left null.
    const LinkStatus status = openOwn(session);
    if (status == LinkStatus::Ok)
        g_session = session;
    return status;
}

LinkStatus Session::openOwn(std::shared_ptr<Session>& session)
{
    session.reset();
    int connection = -1;
    std::vector<int> descriptors;
    const DWORD rc = service::openSession(svcnames::serviceName(), connection, descriptors);
    if (rc != ERROR_SUCCESS)
        return statusOfSession(rc);
    if (descriptors.size() != svcnames::kSessionDescriptorCount) {
        for (const int fd : descriptors)
            ::close(fd);
        ::close(connection);
        return LinkStatus::NotRunning;
    }
    session.reset(new Session(connection, std::move(descriptors)));
    return LinkStatus::Ok;
}

bool Session::alive() const
{
    // The service never sends after its reply: anything to read is the end of the connection.
    pollfd p{m_connection, POLLIN | POLLRDHUP, 0};
    // A failed poll, such as one interrupted by a signal, says nothing about the connection, so it
    // counts as alive and the next look decides.
    if (::poll(&p, 1, 0) < 0)
        return true;
    return p.revents == 0;
}

int Session::duplicate(std::size_t index) const
{
    if (index >= m_descriptors.size())
        return -1;
    // Close-on-exec, so a program started by this process does not inherit the channel and hold it
    // open.
    return ::fcntl(m_descriptors[index], F_DUPFD_CLOEXEC, 0);
}

// --- ChannelEnd ---

LinkStatus ChannelEnd::open(svcnames::Channel channel)
{
    close();
    std::shared_ptr<Session> session;
    if (const LinkStatus status = Session::acquire(session); status != LinkStatus::Ok)
        return status;
    return open(channel, std::move(session));
}

LinkStatus ChannelEnd::open(svcnames::Channel channel, std::shared_ptr<Session> session)
{
    // The session is passed by value, so this close() cannot destroy it even when this end held
    // the same one.
    close();
    if (!session)
        return LinkStatus::NotRunning;
    m_section = sync::PrivateSection::adopt(
        session->duplicate(svcnames::sessionDescriptorIndex(channel, svcnames::SectionPart)),
        kSectionBytes);
    m_read = sync::PrivateEvent::adopt(
        session->duplicate(svcnames::sessionDescriptorIndex(channel, svcnames::ReadEventPart)));
    m_write = sync::PrivateEvent::adopt(
        session->duplicate(svcnames::sessionDescriptorIndex(channel, svcnames::WriteEventPart)));
    // All three parts or none: if one could not be taken, the others are released and the end
    // holds no session.
    if (!isOpen()) {
        close();
        return LinkStatus::NotRunning;
    }
    m_session = std::move(session);
    return LinkStatus::Ok;
}

void ChannelEnd::close()
{
    m_section = sync::PrivateSection();
    m_read = sync::PrivateEvent();
    m_write = sync::PrivateEvent();
    m_session.reset();
}

void ChannelEnd::write(std::u16string_view record)
{
    writeRecord(m_section.data(), record);
}

std::u16string ChannelEnd::read() const
{
    return readRecord(m_section.data());
}

LinkStatus openDatabaseEvent(const Session& session, sync::PrivateEvent& event)
{
    event = sync::PrivateEvent::adopt(session.duplicate(svcnames::kDatabaseLoadDescriptor));
    return event.valid() ? LinkStatus::Ok : LinkStatus::NotRunning;
}

// --- RequestLink ---

RequestLink::RequestLink(svcnames::Channel query, svcnames::Channel answer)
    : m_queryChannel(query), m_answerChannel(answer)
{}

LinkStatus RequestLink::connect(sync::Event& stop, DWORD databaseWaitMs)
{
    // A link that is already complete keeps its ends and goes straight to the wait, so calling
    // this before each request is cheap.
    if (!isConnected() || !m_database.valid()) {
        disconnect();
        LinkStatus status = m_ownSession ? m_query.open(m_queryChannel, m_ownSession)
                                         : m_query.open(m_queryChannel);
        // Taken from the query end's session, not acquired anew, so that query and answer always
        // belong to the same set of channels.
        if (status == LinkStatus::Ok)
            status = m_answer.open(m_answerChannel, m_query.session());
        if (status == LinkStatus::Ok)
            status = openDatabaseEvent(*m_query.session(), m_database);
        if (status != LinkStatus::Ok) {
            disconnect();
            return status;
        }
    }
    // The event is manual-reset: waiting for it leaves it set for everyone else.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(databaseWaitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // With 450 ms left the waits are 200, 200 and about 50 ms. Once the deadline has passed
        // the difference is negative, and the clamp to 0 keeps it from becoming a huge unsigned
        // wait.
        const DWORD slice = static_cast<DWORD>(
            std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, kWaitSliceMs));
        const DWORD result = sync::waitAny({&stop, &m_database}, slice);
        if (result == WAIT_OBJECT_0)
            return LinkStatus::Stopped;
        if (result == WAIT_OBJECT_0 + 1)
            return LinkStatus::Ok;
        if (result == WAIT_FAILED)
            return LinkStatus::Lost;
        if (lost()) {
            disconnect();
            return LinkStatus::Lost;
        }
        // A databaseWaitMs of 0 gives a slice of 0: the event is looked at once and NotLoaded
        // follows. The channels stay open for the next connect().
        if (slice == 0 || std::chrono::steady_clock::now() >= deadline)
            return LinkStatus::NotLoaded;
    }
}

void RequestLink::disconnect()
{
    // A session given to useSession() stays in m_ownSession, and the next connect() takes its ends
    // from it.
    m_query.close();
    m_answer.close();
    m_database = sync::PrivateEvent();
}

bool RequestLink::lost()
{
    // The connection is looked at first; the service manager is asked only while that still seems
    // alive.
    return !m_query.sessionAlive() || m_watch.gone();
}

LinkStatus RequestLink::request(std::u16string_view record, sync::Event& stop,
                                const AnswerHandler& onAnswer)
{
    if (!isConnected())
        return LinkStatus::NotRunning;
    // 1. The channel is free when its READ is set.
    for (;;) {
        // A timeout with the service still there just starts another slice. There is no overall
        // limit, so a long engine call for another request is waited out until stop is set.
        const DWORD result = sync::waitAny({&stop, &m_query.readEvent()}, kWaitSliceMs);
        if (result == WAIT_OBJECT_0)
            return LinkStatus::Stopped;
        if (result == WAIT_OBJECT_0 + 1)
            break;
        if (result == WAIT_FAILED || lost()) {
            disconnect();
            return LinkStatus::Lost;
        }
    }
    // 2. An answer signalled before our request belongs to an abandoned one.
    if (m_answer.writeEvent().wait(0) == WAIT_OBJECT_0)
        (void)m_answer.read();
    m_answer.readEvent().set();
    // 3.
    m_query.write(record);
    // Set after the record is in the section, because the service may read it as soon as this is
    // signalled.
    m_query.writeEvent().set();
    // 4.
    const auto takeAnswer = [&] {
        // Copied out before READ is set, since from then on the service may overwrite the section.
        // The handler runs last, so a slow one does not delay the service's next write.
        std::u16string text = m_answer.read();
        m_answer.readEvent().set();
        onAnswer(std::move(text));
    };
    for (;;) {
        const DWORD result =
            sync::waitAny({&stop, &m_answer.writeEvent(), &m_query.readEvent()}, kWaitSliceMs);
        if (result == WAIT_OBJECT_0)
            return LinkStatus::Stopped;
        if (result == WAIT_OBJECT_0 + 1) {
            takeAnswer();
            continue;
        }
        if (result == WAIT_OBJECT_0 + 2) {
            // The last answer and READ can both be signalled when the wait returns; without this
            // loop that answer would be left for the next request to discard.
            while (m_answer.writeEvent().wait(0) == WAIT_OBJECT_0)
                takeAnswer();
            // 5.
            m_query.readEvent().set();
            return LinkStatus::Ok;
        }
        if (result == WAIT_FAILED || lost()) {
            disconnect();
            return LinkStatus::Lost;
        }
    }
}

} // namespace qz::svcclient
