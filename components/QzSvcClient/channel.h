#pragma once
// The client side of the service's channels: opening a channel, the request handshake with the
// answers it brings, and telling a service that is gone from one that is busy.
//
// The service creates every channel object; a client only opens them (a client that created
// them as another user would hold objects the root service replaces). Names come from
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
// Waits run in slices of kWaitSliceMs. Between slices a ServiceWatch asks the service manager,
// at most every two seconds, whether the service still runs; a stopped service ends the wait
// (Lost). A service the manager does not know (a test's stand-in) is never taken for gone.

#include <chrono>
#include <functional>
#include <optional>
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
    NotRunning, // the service's objects do not exist: it is not running
    Refused,    // the objects exist but may not be opened (not root, not in the product group)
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

// One channel as a client holds it: the section and its READ and WRITE events.
class ChannelEnd
{
public:
    // Opens the channel's three objects; Ok, NotRunning or Refused.
    [[nodiscard]] LinkStatus open(svcnames::Channel channel);
    void close();
    bool isOpen() const { return m_section.valid() && m_read.valid() && m_write.valid(); }

    sync::Event& readEvent() { return m_read; }
    sync::Event& writeEvent() { return m_write; }
    // Writes a record into the section (cut to fit, as writeRecord).
    void write(std::u16string_view record);
    // The record in the section.
    std::u16string read() const;

private:
    sync::NamedSection m_section;
    sync::NamedEvent m_read;
    sync::NamedEvent m_write;
};

// Opens the database-load event; Ok, NotRunning or Refused.
[[nodiscard]] LinkStatus openDatabaseEvent(sync::NamedEvent& event);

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
    bool isConnected() const { return m_query.isOpen() && m_answer.isOpen(); }

    // Sends one record and hands each answer the service offers meanwhile to onAnswer (on the
    // calling thread). Ok when the service has finished the request; Stopped or Lost otherwise.
    [[nodiscard]] LinkStatus request(std::u16string_view record, sync::Event& stop,
                                     const AnswerHandler& onAnswer);

private:
    svcnames::Channel m_queryChannel;
    svcnames::Channel m_answerChannel;
    ChannelEnd m_query;
    ChannelEnd m_answer;
    sync::NamedEvent m_database;
    ServiceWatch m_watch;
};

} // namespace qz::svcclient
