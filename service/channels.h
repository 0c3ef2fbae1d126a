#pragma once
// The service's channels: one private set per client session, the sessions' table, and the
// protector watch.
//
// Sessions. A client asks for a session on the control socket; the dispatcher checks its
// credentials (root, the service's own user, members of the product group) and hands the
// connection to SessionTable::admit, which checks them again, makes the client's set and sends
// it over the connection as descriptors (SCM_RIGHTS, in the order of
// svcnames::sessionDescriptorIndex). The set lives until the client closes the connection or
// dies: then its threads are stopped and its objects closed. The objects are sealed memfds
// (platform/sync.h PrivateEvent, PrivateSection): they have no names, so nobody else can open
// or plant them, and nobody can resize them, so the service's mappings never fault.
//
// Inside a set everything is as designed: fifteen channels (a 1000-byte section and an
// auto-reset READ and WRITE event each), a manual-reset database-load event, and the seven
// query threads with the handshake, the record texts and the answer waits (50 ms for the
// real-time channels, 60 ms for the others, five times). A client's channels are its own, so
// answers never cross and a client that stops reading stalls only its own threads.
//
// Client-writable memory. A request is copied out of its section before it is parsed; answers
// are written within the section's fixed size; an event word a client scribbles on can make its
// own threads wake for nothing, but every service wait also waits for the thread's own stop
// event, so teardown never hangs on it.
//
// Real-time results. The on-access sinks hand each result to SessionTable::deliver with the uid of
// the process that opened the file; it is queued for the sessions of that user and of root only
// (root's only, when the opener is unknown), and each set's own thread offers it on its
// result channel with the design's waits, so the on-access path never waits for a client.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "common/service_names.h"
#include "platform/credentials.h"
#include "platform/sync.h"
#include "service/channel_records.h"
#include "service/sink_logic.h"

namespace qz::svc {

struct ServiceFlags;
class ChannelSet;

// One channel's objects.
struct Channel
{
    sync::PrivateSection section;
    sync::PrivateEvent readEvent;
    sync::PrivateEvent writeEvent;
};

// The number of the query thread (1..7) of each query channel, and back.
svcnames::Channel queryChannelOfThread(int thread);
// The engine slot kind (of the scanner host) a query thread drives.
int slotOfThread(int thread);
bool isCleanThread(int thread);
// The answer channel of a query thread.
svcnames::Channel answerChannelOfThread(int thread);

// What the query threads do with a request; called on the set's query thread.
struct QueryActions
{
    // A scan of path for the set's client; returns when the engine has finished.
    std::function<void(ChannelSet& set, int thread, const std::u16string& path)> scan;
    // A clean of the request's path for the set's client; backup: the thread's backup flag
    // (RealTimeBackup for thread 1, RequestBackup for the others) was 1.
    std::function<void(ChannelSet& set, int thread, const CleanRequest& request, bool backup)>
        clean;
    // The query thread ends (what it opened for the set, such as its engine slot, can go).
    std::function<void(ChannelSet& set, int thread)> threadEnded;
};

// Offers records on one answer channel: up to five waits of waitMs for the reader's READ, then
// the record is written and WRITE set; otherwise it is dropped. Once the set is closing every
// offer is dropped at once, so a client that stopped reading cannot hold up its own teardown.
class ChannelAnswer final : public AnswerChannel
{
public:
    ChannelAnswer(Channel* channel, DWORD waitMs, const std::atomic<bool>* closing = nullptr)
        : m_channel(channel), m_waitMs(waitMs), m_closing(closing)
    {}
    bool offer(std::u16string_view record) override;

private:
    Channel* m_channel;
    DWORD m_waitMs;
    const std::atomic<bool>* m_closing;
};

// One client's set of channels with its query threads and its real-time result thread.
class ChannelSet
{
public:
    // How many real-time results may wait for a client that does not read them.
    static constexpr std::size_t kMaxQueuedResults = 64;

    ChannelSet(const ServiceFlags& flags, credentials::Credentials client,
               const QueryActions& actions);
    ~ChannelSet();
    ChannelSet(const ChannelSet&) = delete;
    ChannelSet& operator=(const ChannelSet&) = delete;

    // Makes the objects, then starts the threads. Logs the failing object's message and returns
    // false at the first failure (what exists goes with the set).
    [[nodiscard]] bool create();
    // Stops the threads, each waited for (a request in the engine finishes first).
    void stopThreads();

    const credentials::Credentials& client() const { return m_client; }
    // The descriptors to hand to the client, in session order (they stay the set's).
    std::vector<int> descriptors() const;
    Channel& channel(svcnames::Channel which) { return m_channels[which]; }
    sync::PrivateEvent& databaseLoadEvent() { return m_databaseLoad; }
    // The answer writer of an answer or result channel.
    AnswerChannel* answer(svcnames::Channel which);
    // The engine slot a query thread (1..7) opened for this set, -1 until it has one; only
    // that thread uses it.
    int& slot(int thread) { return m_slots[thread]; }
    // Queues a real-time result for the set's result channel; the oldest is dropped when
    // kMaxQueuedResults wait already.
    void queueRealTimeResult(std::u16string record);

private:
    void queryThread(int thread, sync::LocalEvent& stop);
    void resultThread();
    void handleScan(int thread, Channel& channel);
    void handleClean(int thread, Channel& channel);

    const ServiceFlags& m_flags;
    const credentials::Credentials m_client;
    const QueryActions& m_actions;
    std::array<Channel, svcnames::ChannelCount> m_channels;
    std::array<std::unique_ptr<ChannelAnswer>, svcnames::ChannelCount> m_answers;
    sync::PrivateEvent m_databaseLoad;
    std::atomic<bool> m_closing{false};
    std::array<int, 8> m_slots{-1, -1, -1, -1, -1, -1, -1, -1};
    // Index 0 is the real-time result thread, 1..7 the query threads.
    std::array<std::unique_ptr<sync::LocalEvent>, 8> m_stopEvents;
    std::array<std::thread, 8> m_threads;
    std::mutex m_resultMutex;
    std::condition_variable m_resultReady;
    std::deque<std::u16string> m_results;
};

// The service's sessions, and the protector watch.
class SessionTable final : public RealTimeResults
{
public:
    // How many sessions one user may hold at a time at least: a client keeps one file in flight
    // per session, so a machine with more cores allows two per core (at most 64; each session
    // costs the service eight threads).
    static constexpr std::size_t kMaxSessionsPerUser = 16;

    explicit SessionTable(const ServiceFlags& flags);
    ~SessionTable() override;
    SessionTable(const SessionTable&) = delete;
    SessionTable& operator=(const SessionTable&) = delete;

    // Starts the protector watch and the session monitor, then takes sessions from the
    // dispatcher ("COMMUNICATION 생성 OK"). False (with the thread's message) when a thread
    // cannot be started.
    [[nodiscard]] bool open(QueryActions actions,
                            std::function<void(sync::Event& stop)> protectorWatch);
    // Admits a client on its connected socket (taken over): checks its credentials, makes its
    // set and sends the descriptors. False when refused or failed (the client got the reason).
    bool admit(int connection, const credentials::Credentials& client);
    // The database is loaded: every set's database-load event is set, and those of later sets.
    void databaseLoaded();
    // A real-time result for the opener's user (and root); nullopt: root's sessions only.
    void deliver(std::optional<uid_t> opener, std::u16string_view record) override;
    // Takes no more sessions, stops the protector watch and every set's threads.
    void stopThreads();
    // Ends every session (objects closed, connections closed) and the monitor.
    void close();
    std::size_t count() const;
    // The lock the clean threads of every set take around a backup.
    std::mutex& backupLock() { return m_backupLock; }

private:
    struct Session
    {
        int connection = -1;
        std::unique_ptr<ChannelSet> set;
    };

    void monitor();
    void wakeMonitor();

    const ServiceFlags& m_flags;
    QueryActions m_actions;
    mutable std::mutex m_mutex;
    std::list<Session> m_sessions;
    bool m_loaded = false;
    bool m_accepting = false;
    std::atomic<bool> m_monitorStop{false};
    int m_wakeFd = -1;
    std::thread m_monitor;
    std::mutex m_backupLock;
    sync::LocalEvent m_watchStop{false, false};
    std::thread m_watch;
    bool m_opened = false;
};

} // namespace qz::svc
