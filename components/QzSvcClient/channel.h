#pragma once
// The client side of the service's channels: opening a channel, the request handshake with the
// answers it brings, and telling a service that is gone from one that is busy.
//
// Sessions. The service's channels have no names: a client library opens one session with the
// service over its control socket (platform/service.h openSession; the service checks the
// caller's credentials) and gets its own private set of the fifteen channels and the
// database-load event as descriptors. The links of one library share its session (each client
// library, QzSvcMc, QzSvcPc, QzSvcRTc and QzShellScan, holds its own, so a front end has one per
// client library); the session lasts while any of its channels is open and ends when the last
// closes or the service closes the connection (it stopped). The service name comes from
// common/service_names.h, so QZ_SVC_INSTANCE selects the same instance on both sides.
//
// A request (RequestLink::request):
//   1. wait for the query channel's READ (the channel is free);
//   2. drop an answer left in the answer channel by an earlier, abandoned exchange, then set the
//      answer channel's READ (ready for one record);
//   3. write the query record and set the query channel's WRITE;
//   4. until the service sets the query channel's READ again (its engine call has returned):
//      on the answer channel's WRITE read the record, set READ at once (so the service's next
//      offer finds a reader within its waits) and hand the record on. The service writes every
//      answer of a request before it gives the query channel back, so an answer already
//      signalled when READ comes is still read;
//   5. set the query channel's READ again: waiting for it took it, and the next request (ours or
//      another client's) needs it.
// A stop during step 4 leaves READ to the service, which sets it when its call returns.
//
// Waits run in slices of kWaitSliceMs. Between slices the session's connection is looked at (a
// service that closed it is gone), and a ServiceWatch asks the service manager, at most every
// two seconds, whether the service still runs; either ends the wait (Lost).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "common/service_names.h"
#include "platform/sync.h"
#include "platform/types.h"

namespace qz::svcclient {

inline constexpr DWORD kWaitSliceMs = 200;

// How a connection or a request ended.
enum class LinkStatus {
    Ok,         // done
    Stopped,    // the caller's stop event was set
    NotRunning, // the service is not running (or not yet taking sessions)
    Refused,    // the service refused a session to this user
    NotLoaded,  // the service runs but has not loaded its database
    Lost,       // the service stopped while we waited
    Invalid,    // the request cannot be sent (a path that does not fit a record)
};

// A short English description of a status, for logs and the console.
const char* describe(LinkStatus status);

// Whether the service still runs, as the service manager says.
class ServiceWatch
{
public:
    explicit ServiceWatch(std::u16string serviceName = svcnames::serviceName());
    // True when the manager knows the service and reports it stopped. Asks at most every two
    // seconds; in between the last answer stands.
    bool gone();

private:
    std::u16string m_serviceName;
    std::chrono::steady_clock::time_point m_lastAsked{};
    bool m_gone = false;
};

// A session with the service: the connection that stands for it and the set's descriptors.
class Session
{
public:
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // This library's live session, opened when there is none: Ok, NotRunning or Refused.
    [[nodiscard]] static LinkStatus acquire(std::shared_ptr<Session>& session);
    // A new session that is not this library's shared one, for a client that keeps several
    // requests in flight (one session each): Ok, NotRunning or Refused.
    [[nodiscard]] static LinkStatus openOwn(std::shared_ptr<Session>& session);
    // A session over a connection on which a session was asked for (taken over): waits for the
    // service's reply. For a service in the same process (tests) and for acquire().
    [[nodiscard]] static LinkStatus fromConnection(int connection,
                                                   std::shared_ptr<Session>& session);
    // False once the service has closed the connection.
    bool alive() const;
    // A duplicate of one of the set's descriptors (the caller's), -1 on failure.
    int duplicate(std::size_t index) const;

private:
    Session(int connection, std::vector<int> descriptors);

    int m_connection;
    std::vector<int> m_descriptors;
};

// One channel as a client holds it: the section and its READ and WRITE events.
class ChannelEnd
{
public:
    // Takes the channel's three objects from this library's session; Ok, NotRunning or Refused.
    [[nodiscard]] LinkStatus open(svcnames::Channel channel);
    // The same from a given session.
    [[nodiscard]] LinkStatus open(svcnames::Channel channel, std::shared_ptr<Session> session);
    void close();
    bool isOpen() const { return m_section.valid() && m_read.valid() && m_write.valid(); }
    // False once the service has ended the session.
    bool sessionAlive() const { return m_session && m_session->alive(); }
    const std::shared_ptr<Session>& session() const { return m_session; }

    sync::Event& readEvent() { return m_read; }
    sync::Event& writeEvent() { return m_write; }
    // Writes a record into the section (cut to fit, as writeRecord).
    void write(std::u16string_view record);
    // The record in the section.
    std::u16string read() const;

private:
    std::shared_ptr<Session> m_session;
    sync::PrivateSection m_section;
    sync::PrivateEvent m_read;
    sync::PrivateEvent m_write;
};

// Takes the session's database-load event; Ok or NotRunning.
[[nodiscard]] LinkStatus openDatabaseEvent(const Session& session, sync::PrivateEvent& event);

// A query channel with its answer channel, as one client kind uses them.
class RequestLink
{
public:
    using AnswerHandler = std::function<void(std::u16string record)>;

    RequestLink(svcnames::Channel query, svcnames::Channel answer);

    // Opens both channels and the database-load event, then waits up to databaseWaitMs for the
    // database to be loaded. Ok, Stopped, NotRunning, Refused, NotLoaded or Lost. Already
    // connected: checks the database-load event only.
    [[nodiscard]] LinkStatus connect(sync::Event& stop, DWORD databaseWaitMs);
    // Lets the objects go (the next connect opens them again).
    void disconnect();
    // Connects through this session instead of the library's shared one (null: the shared one).
    void useSession(std::shared_ptr<Session> session) { m_ownSession = std::move(session); }
    bool isConnected() const { return m_query.isOpen() && m_answer.isOpen(); }

    // Sends one record and hands each answer the service offers meanwhile to onAnswer (on the
    // calling thread). Ok when the service has finished the request; Stopped or Lost otherwise.
    [[nodiscard]] LinkStatus request(std::u16string_view record, sync::Event& stop,
                                     const AnswerHandler& onAnswer);

private:
    // The service stopped or ended the session.
    bool lost();

    svcnames::Channel m_queryChannel;
    svcnames::Channel m_answerChannel;
    ChannelEnd m_query;
    ChannelEnd m_answer;
    sync::PrivateEvent m_database;
    ServiceWatch m_watch;
    std::shared_ptr<Session> m_ownSession;
};

} // namespace qz::svcclient
