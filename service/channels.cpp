/*
 * Runs the per-client channels and the table of client sessions. SessionTable::admit builds a
 * ChannelSet, passes its descriptors to the client and files it in the table; from then on the
 * set's query threads wait for WRITE, copy the request out, call the QueryActions and set READ
 * again. Real-time results go from deliver through each set's queue to its result thread. The
 * monitor thread polls the connections and destroys the set of a client that ends. Table state is
 * guarded by m_mutex, and the actions must be in place before the first session, because each set
 * refers to them.
 */
#include "service/channels.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/debug.h"
#include "platform/service.h"
#include "platform/text.h"
#include "platform/window.h"
#include "service/diag_log.h"
#include "service/service_flags.h"

namespace qz::svc {
namespace {

// The failure messages of the sections, in table order: not created / not mapped.
struct SectionMessages
{
    const char* created;
    const char* mapped;
};

// Indexed by channel number, so the entries must stay in the order of svcnames::Channel; create()
// reports a failure by the loop index alone.
constexpr std::array<SectionMessages, svcnames::ChannelCount> kSectionMessages = {{
    {"ERROR: 실시간 검사 결과 공유 메모리 생성 실패",
     "ERROR: 실시간 검사 결과 공유 메모리 매핑 실패"},
    {"ERROR: 실시간 치료 요청 공유 메모리 생성 실패",
     "ERROR: 실시간 치료 요청 공유 메모리 매핑 실패"},
    {"ERROR: 실시간 치료 결과 공유 메모리 생성 실패",
     "ERROR: 실시간 치료 결과 공유 메모리 매핑 실패"},
    {"ERROR: 매뉴얼 검사 요청 공유 메모리 생성 실패",
     "ERROR: 매뉴얼 검사 요청 공유 메모리 매핑 실패"},
    {"ERROR: 매뉴얼 검사 결과 공유 메모리 생성 실패",
     "ERROR: 매뉴얼 검사 결과 공유 메모리 매핑 실패"},
    {"ERROR: 매뉴얼 치료 요청 공유메모리 생성 실패",
     "ERROR: 매뉴얼 치료 요청 공유메모리 매핑 실패"},
    {"ERROR: 매뉴얼 치료 결과 공유메모리 생성 실패",
     "ERROR: 매뉴얼 치료 결과 공유메모리 매핑 실패"},
    {"ERROR: 쉘 검사 요청 공유 메모리 생성 실패", "ERROR: 쉘 검사 요청 공유 메모리 매핑 실패"},
    {"ERROR: 쉘 검사 결과 공유 메모리 생성 실패", "ERROR: 쉘 검사 결과 공유 메모리 매핑 실패"},
    {"ERROR: 쉘 치료 요청 공유메모리 생성 실패", "ERROR: 쉘 치료 요청 공유메모리 매핑 실패"},
    {"ERROR: 쉘 치료 결과 공유메모리 생성 실패", "ERROR: 쉘 치료 결과 공유메모리 매핑 실패"},
    {"ERROR: 프로세스 검사 요청 공유 메모리 생성 실패",
     "ERROR: 프로세스 검사 요청 공유 메모리 매핑 실패"},
    {"ERROR: 프로세스 검사 결과 공유 메모리 생성 실패",
     "ERROR: 프로세스 검사 결과 공유 메모리 매핑 실패"},
    {"ERROR: 프로세스 치료 요청 공유메모리 생성 실패",
     "ERROR: 프로세스 치료 요청 공유메모리 매핑 실패"},
    {"ERROR: 프로세스 치료 결과 공유메모리 생성 실패",
     "ERROR: 프로세스 치료 결과 공유메모리 매핑 실패"},
}};

// The failure messages of the threads: index 0 the protector watch, 1..7 the query threads.
constexpr std::array<const char*, 8> kThreadMessages = {
    "ERROR : Brevanthorix 서비스 프로텍터 감시 스레드 생성 실패",
    "ERROR : 실시간 치료 수신 스레드 생성 실패",
    "ERROR : 매뉴얼 검사 수신 스레드 생성 실패",
    "ERROR : 매뉴얼 치료 수신 스레드 생성 실패",
    "ERROR : 쉘 검사 수신 스레드 생성 실패",
    "ERROR : 쉘 치료 수신 스레드 생성 실패",
    "ERROR : 프로세스 검사 수신 스레드 생성 실패",
    "ERROR : 프로세스 치료 수신 스레드 생성 실패",
};

// How long a query thread pauses after a wait that failed (a client's scribbled event word).
constexpr DWORD kFailedWaitPauseMs = 50;

std::size_t sessionsPerUser()
{
    // hardware_concurrency may return 0 when the count is unknown, hence the minimum of one. 4
    // cores give 8, raised to 16; 12 cores give 24; 40 cores give 80, cut to 64.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(2 * cores, SessionTable::kMaxSessionsPerUser, 64);
}

bool isRealTimeChannel(std::size_t channel)
{
    return channel == svcnames::RtScanResult || channel == svcnames::RtCleanAnswer;
}

} // namespace

// Odd threads map to clean queries and even ones to scan queries, which isCleanThread relies on.
// The default branch serves thread 7 but also takes an out-of-range number, so callers must pass 1
// to 7.
svcnames::Channel queryChannelOfThread(int thread)
{
    switch (thread) {
    case 1:
        return svcnames::RtCleanQuery;
    case 2:
        return svcnames::MScanQuery;
    case 3:
        return svcnames::MCleanQuery;
    case 4:
        return svcnames::SScanQuery;
    case 5:
        return svcnames::SCleanQuery;
    case 6:
        return svcnames::PScanQuery;
    default:
        return svcnames::PCleanQuery;
    }
}

svcnames::Channel answerChannelOfThread(int thread)
{
    // Relies on the enumeration placing each answer channel directly after its query channel;
    // inserting a value between them would send answers to the wrong section.
    return static_cast<svcnames::Channel>(queryChannelOfThread(thread) + 1);
}

int slotOfThread(int thread)
{
    // Counts down as the thread number goes up: thread 1 gives 12 and thread 7 gives 6.
    return 13 - thread;
}

bool isCleanThread(int thread)
{
    return thread % 2 == 1;
}

bool ChannelAnswer::offer(std::u16string_view record)
{
    if (!m_channel || !m_channel->section.valid())
        return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Tested before each wait, so a closing set is held up by at most the one wait already in
        // progress, not by the whole series.
        if (m_closing && m_closing->load())
            return false;
        // A timeout and a failed wait both use up an attempt. With a client that never reads, a
        // record is given up after about 250 ms (5 x 50) or 300 ms (5 x 60).
        if (m_channel->readEvent.wait(m_waitMs) != WAIT_OBJECT_0)
            continue;
        writeRecord(m_channel->section.data(), record);
        // WRITE is set only after the record and its NUL are in place, since the reader may start
        // as soon as it sees the event.
        m_channel->writeEvent.set();
        return true;
    }
    return false;
}

// ---- one client's set ----

ChannelSet::ChannelSet(const ServiceFlags& flags, credentials::Credentials client,
                       const QueryActions& actions)
    : m_flags(flags), m_client(std::move(client)), m_actions(actions)
{}

ChannelSet::~ChannelSet()
{
    // The threads use the members of this object, so they must be joined before any member is
    // destroyed.
    stopThreads();
}

// The threads come last because they use the events, sections and answer writers from their first
// step. After a false return the set may already have running threads; destroying the set stops
// them.
bool ChannelSet::create()
{
    for (std::size_t i = 0; i < svcnames::ChannelCount; ++i) {
        Channel& channel = m_channels[i];
        channel.readEvent = sync::PrivateEvent::create(false, false);
        channel.writeEvent = sync::PrivateEvent::create(false, false);
        if (!channel.readEvent.valid() || !channel.writeEvent.valid()) {
            // An event that cannot be made is reported with the message of its channel's section.
            DiagLog("%s", kSectionMessages[i].created);
            return false;
        }
    }
    m_databaseLoad = sync::PrivateEvent::create(true, false);
    if (!m_databaseLoad.valid()) {
        // The database-load event has no message of its own and borrows that of the first result
        // channel.
        DiagLog("%s", kSectionMessages[svcnames::RtScanResult].created);
        return false;
    }
    for (std::size_t i = 0; i < svcnames::ChannelCount; ++i) {
        Channel& channel = m_channels[i];
        channel.section = sync::PrivateSection::create(kSectionBytes);
        if (!channel.section.valid()) {
            DiagLog("%s", kSectionMessages[i].created);
            return false;
        }
        if (channel.section.size() < kSectionBytes) {
            DiagLog("%s", kSectionMessages[i].mapped);
            return false;
        }
        // The writer keeps pointers to the channel and to m_closing, which stay valid because the
        // set is neither copied nor moved.
        m_answers[i] =
            std::make_unique<ChannelAnswer>(&channel, isRealTimeChannel(i) ? 50 : 60, &m_closing);
    }
    // Query threads 1..7, then the real-time result thread.
    for (int index : {1, 2, 3, 4, 5, 6, 7, 0}) {
        try {
            if (index == 0) {
                m_threads[0] = std::thread([this] { resultThread(); });
                continue;
            }
            // Each query thread gets its own stop event, made before the thread starts, so
            // stopThreads can always reach a thread that runs.
            m_stopEvents[index] = std::make_unique<sync::LocalEvent>(false, false);
            sync::LocalEvent* stop = m_stopEvents[index].get();
            m_threads[index] = std::thread([this, index, stop] { queryThread(index, *stop); });
        } catch (const std::exception&) {
            DiagLog("%s", index == 0 ? "ERROR: real-time result thread not created"
                                     : kThreadMessages[index]);
            return false;
        }
    }
    return true;
}

std::vector<int> ChannelSet::descriptors() const
{
    // Entries start at -1 and are then filled by computed index, so the order is that of
    // sessionDescriptorIndex and not that of this loop.
    std::vector<int> fds(svcnames::kSessionDescriptorCount, -1);
    for (std::size_t i = 0; i < svcnames::ChannelCount; ++i) {
        const auto channel = static_cast<svcnames::Channel>(i);
        fds[svcnames::sessionDescriptorIndex(channel, svcnames::SectionPart)] =
            m_channels[i].section.descriptor();
        fds[svcnames::sessionDescriptorIndex(channel, svcnames::ReadEventPart)] =
            m_channels[i].readEvent.descriptor();
        fds[svcnames::sessionDescriptorIndex(channel, svcnames::WriteEventPart)] =
            m_channels[i].writeEvent.descriptor();
    }
    fds[svcnames::kDatabaseLoadDescriptor] = m_databaseLoad.descriptor();
    return fds;
}

AnswerChannel* ChannelSet::answer(svcnames::Channel which)
{
    return m_answers[which].get();
}

void ChannelSet::queueRealTimeResult(std::u16string record)
{
    {
        std::lock_guard lock(m_resultMutex);
        // The newest results win: with 64 waiting, a 65th pushes out the first, and the caller
        // never blocks on a slow client.
        if (m_results.size() >= kMaxQueuedResults)
            m_results.pop_front();
        m_results.push_back(std::move(record));
    }
    m_resultReady.notify_one();
}

void ChannelSet::resultThread()
{
    AnswerChannel* result = answer(svcnames::RtScanResult);
    for (;;) {
        std::u16string record;
        {
            std::unique_lock lock(m_resultMutex);
            m_resultReady.wait(lock, [&] { return m_closing.load() || !m_results.empty(); });
            // Closing is tested before the queue is used, so results still waiting at teardown are
            // discarded.
            if (m_closing.load())
                return;
            // The record is moved out and the lock released before the offer, which can wait for
            // several periods; otherwise queueRealTimeResult would be held up for that time.
            record = std::move(m_results.front());
            m_results.pop_front();
        }
        if (result)
            result->offer(record);
    }
}

void ChannelSet::queryThread(int thread, sync::LocalEvent& stop)
{
    Channel& channel = m_channels[queryChannelOfThread(thread)];
    // The first READ tells the client that the section is free. Without it, a client that waits
    // for READ before writing would never send its first request.
    channel.readEvent.set();
    for (;;) {
        // Blocks until a request or the stop: nothing runs while the channel is idle.
        const DWORD result = sync::waitAny({&stop, &channel.writeEvent}, INFINITE);
        if (result == WAIT_OBJECT_0)
            break;
        if (result == WAIT_OBJECT_0 + 1) {
            try {
                if (isCleanThread(thread))
                    handleClean(thread, channel);
                else
                    handleScan(thread, channel);
            } catch (const std::exception&) {
                // A request that could not be handled is dropped; the channel stays usable.
            }
            // READ is set again even when the handler threw or dropped the request; otherwise the
            // client would find the channel busy for good.
            channel.readEvent.set();
            PumpMessages();
            continue;
        }
        // A wait that fails would fail again at once, so the pause keeps the loop from spinning.
        // It waits on the stop event and not in a plain sleep, so a stop still ends the thread
        // promptly.
        if (stop.wait(kFailedWaitPauseMs) == WAIT_OBJECT_0)
            break;
    }
    // Runs on the query thread itself after its last request, so what the thread opened is
    // released by the same thread that used it.
    if (m_actions.threadEnded)
        m_actions.threadEnded(*this, thread);
}

void ChannelSet::handleScan(int thread, Channel& channel)
{
    // The client can change the section at any time: the request is taken from a copy.
    std::array<unsigned char, kSectionBytes> copy;
    std::memcpy(copy.data(), channel.section.data(), copy.size());
    const std::u16string path = readRequest(copy.data());
    if (m_actions.scan)
        m_actions.scan(*this, thread, path);
}

void ChannelSet::handleClean(int thread, Channel& channel)
{
    std::array<unsigned char, kSectionBytes> copy;
    std::memcpy(copy.data(), channel.section.data(), copy.size());
    const std::u16string text = readRequest(copy.data());
    std::optional<CleanRequest> request = splitCleanQuery(text);
    // A request without a bar is dropped with no answer; queryThread still sets READ afterwards.
    if (!request)
        return;
    // The NUL over the last "|" marks the request as taken apart (within the section: the
    // request is at most 499 units).
    const std::size_t bar = text.rfind(u'|');
    auto* bytes = static_cast<unsigned char*>(channel.section.data());
    bytes[2 * bar] = 0;
    bytes[2 * bar + 1] = 0;
    // The flag is read anew for each request, so a changed setting applies from the next clean.
    // Only the value 1 turns the backup on.
    const bool backupOn =
        thread == 1 ? m_flags.RealTimeBackup.load() == 1 : m_flags.RequestBackup.load() == 1;
    if (m_actions.clean)
        m_actions.clean(*this, thread, *request, backupOn);
}

void ChannelSet::stopThreads()
{
    // Set before any thread is signalled, so an offer in progress gives up instead of running
    // through its remaining waits while the join below waits for it.
    m_closing = true;
    {
        // Taken once, so the result thread is either waiting (and woken) or sees m_closing.
        std::lock_guard lock(m_resultMutex);
    }
    m_resultReady.notify_all();
    for (int index : {0, 1, 2, 3, 4, 5, 6, 7}) {
        // Skips threads that create() never started and those already joined, so the destructor
        // can call this again after SessionTable::stopThreads.
        if (!m_threads[index].joinable())
            continue;
        // Index 0 has no stop event; the result thread was woken through the condition variable
        // above.
        if (m_stopEvents[index])
            m_stopEvents[index]->set();
        m_threads[index].join();
    }
}

// ---- the sessions ----

SessionTable::SessionTable(const ServiceFlags& flags) : m_flags(flags) {}

SessionTable::~SessionTable()
{
    close();
}

bool SessionTable::open(QueryActions actions, std::function<void(sync::Event& stop)> protectorWatch)
{
    // Stored before sessions are taken, because every ChannelSet holds a reference to this member
    // and not a copy.
    m_actions = std::move(actions);
    m_opened = true;
    m_monitorStop = false;
    m_watchStop.reset();
    // Non-blocking, so neither the write that wakes the monitor nor the read that clears the
    // counter can hang.
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    try {
        // Thrown only to share the failure path of a thread that cannot be started.
        if (m_wakeFd < 0)
            throw std::bad_alloc();
        m_monitor = std::thread([this] { monitor(); });
    } catch (const std::exception&) {
        DiagLog("%s", "ERROR: session monitor thread not created");
        return false;
    }
    try {
        m_watch = std::thread([this, watch = std::move(protectorWatch)] {
            if (watch)
                watch(m_watchStop);
            else
                m_watchStop.wait(INFINITE);
        });
    } catch (const std::exception&) {
        DiagLog("%s", kThreadMessages[0]);
        // The monitor is already running here; it keeps going until close() or the destructor ends
        // it.
        return false;
    }
    {
        std::lock_guard lock(m_mutex);
        // Set before the handler is installed, or a client arriving at once would be refused as if
        // the service were stopped.
        m_accepting = true;
    }
    service::setSessionHandler([this](int connection, const credentials::Credentials& client) {
        (void)admit(connection, client);
    });
    DiagLog("COMMUNICATION 생성 OK");
    return true;
}

// Owns the connection from the start: a refusal replies with the error and closes it, while
// success leaves it to the table entry.
bool SessionTable::admit(int connection, const credentials::Credentials& client)
{
    const auto refuse = [connection](DWORD error) {
        (void)service::sendSessionReply(connection, error, {});
        ::close(connection);
        return false;
    };
    if (!service::sessionAllowed(client, ::geteuid(), service::effectiveProductGroup())) {
        debug::output(
            text::format("QzSvc: session refused to uid %u", static_cast<unsigned>(client.uid)));
        return refuse(ERROR_ACCESS_DENIED);
    }
    {
        std::lock_guard lock(m_mutex);
        if (!m_accepting)
            return refuse(ERROR_SERVICE_NOT_ACTIVE);
        std::size_t mine = 0;
        // Counts the sessions of this uid only, so one user reaching the limit does not use up
        // another's share.
        for (const Session& session : m_sessions)
            mine += session.set->client().uid == client.uid ? 1 : 0;
        if (mine >= sessionsPerUser()) {
            debug::output(text::format("QzSvc: too many sessions of uid %u",
                                       static_cast<unsigned>(client.uid)));
            return refuse(ERROR_NOT_ENOUGH_MEMORY);
        }
    }
    // Built without the lock, since it creates many objects and starts eight threads; deliver and
    // the monitor can go on meanwhile.
    auto set = std::make_unique<ChannelSet>(m_flags, client, m_actions);
    if (!set->create())
        return refuse(ERROR_NOT_ENOUGH_MEMORY);
    const std::vector<int> descriptors = set->descriptors();
    {
        std::lock_guard lock(m_mutex);
        // Asked a second time because stopThreads may have run while the set was being built. A
        // set added after that would keep its threads running.
        if (!m_accepting)
            return refuse(ERROR_SERVICE_NOT_ACTIVE);
        // The flag is read under the same lock that adds the session. A load that finishes around
        // this moment is either seen here or finds the session in the list, so the event is not
        // missed.
        if (m_loaded)
            set->databaseLoadEvent().set();
        m_sessions.push_back(Session{connection, std::move(set)});
    }
    // A client that is gone by now is noticed by the monitor like any other.
    if (!service::sendSessionReply(connection, ERROR_SUCCESS, descriptors))
        ::shutdown(connection, SHUT_RDWR);
    // The monitor may be in a poll that does not include the new connection; waking it makes it
    // rebuild its list.
    wakeMonitor();
    return true;
}

void SessionTable::databaseLoaded()
{
    std::lock_guard lock(m_mutex);
    // Remembered for sessions admitted later, which get their event set in admit.
    m_loaded = true;
    for (Session& session : m_sessions)
        session.set->databaseLoadEvent().set();
}

void SessionTable::deliver(std::optional<uid_t> opener, std::u16string_view record)
{
    std::lock_guard lock(m_mutex);
    for (Session& session : m_sessions) {
        const uid_t uid = session.set->client().uid;
        // For a file opened by uid 1000, the sessions of uid 1000 and of root get the record. With
        // no opener, only root's do.
        if (uid == 0 || (opener && uid == *opener))
            session.set->queueRealTimeResult(std::u16string(record));
    }
}

std::size_t SessionTable::count() const
{
    std::lock_guard lock(m_mutex);
    return m_sessions.size();
}

void SessionTable::wakeMonitor()
{
    if (m_wakeFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
    }
}

void SessionTable::monitor()
{
    std::vector<pollfd> fds;
    while (!m_monitorStop.load()) {
        fds.clear();
        // Entry 0 is the wake descriptor, so the connections start at index 1 in the loop below.
        fds.push_back({m_wakeFd, POLLIN, 0});
        {
            std::lock_guard lock(m_mutex);
            for (const Session& session : m_sessions)
                fds.push_back({session.connection, POLLIN, 0});
        }
        // Waits without a timeout and without the lock; a new session or a stop gets through by
        // way of wakeMonitor.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            // An interrupted poll is repeated at once. Other errors pause for 10 ms first, so a
            // lasting failure does not take a whole core.
            if (errno != EINTR)
                ::usleep(10000);
            continue;
        }
        // Reading resets the counter; left unread, it would make every following poll return
        // immediately.
        if (fds[0].revents) {
            std::uint64_t value = 0;
            [[maybe_unused]] const ssize_t got = ::read(m_wakeFd, &value, sizeof value);
        }
        std::list<Session> ended;
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            // A client never sends after its request: data, an end or an error all end it.
            bool over = (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
            if (!over && (fds[i].revents & POLLIN)) {
                char buffer[64];
                const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                // A result of 0 is the end of the stream and a positive one is unexpected data;
                // both end the session. EAGAIN and EINTR leave it open for the next round.
                over = got >= 0 || (errno != EAGAIN && errno != EINTR);
            }
            if (!over)
                continue;
            std::lock_guard lock(m_mutex);
            for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
                if (it->connection == fds[i].fd) {
                    // Splicing takes the session out of the table without destroying it under the
                    // lock. The iterator then belongs to the other list, so the search must stop
                    // here.
                    ended.splice(ended.end(), m_sessions, it);
                    break;
                }
            }
        }
        // Stopped and closed here, outside the lock: a request in the engine finishes first.
        for (Session& session : ended) {
            // The connection is closed after the set is gone, so its descriptor number cannot be
            // reused while the set's threads are still ending.
            session.set.reset();
            ::close(session.connection);
        }
    }
}

void SessionTable::stopThreads()
{
    // The handler goes first, and m_accepting then turns away an admission that is already under
    // way.
    service::setSessionHandler({});
    {
        std::lock_guard lock(m_mutex);
        m_accepting = false;
    }
    if (m_watch.joinable()) {
        m_watchStop.set();
        m_watch.join();
    }
    // The sessions stay in the table with their objects and connections; only their threads end.
    // close() removes the rest.
    std::lock_guard lock(m_mutex);
    for (Session& session : m_sessions)
        session.set->stopThreads();
}

void SessionTable::close()
{
    stopThreads();
    if (m_monitor.joinable()) {
        // Set before the wake, so the monitor sees it when its poll returns.
        m_monitorStop = true;
        wakeMonitor();
        m_monitor.join();
    }
    std::list<Session> sessions;
    {
        std::lock_guard lock(m_mutex);
        // With the monitor joined, the list is taken over in one step, and the sets are then
        // destroyed without holding the lock.
        sessions.swap(m_sessions);
        // Sessions admitted after another open() must wait for a new databaseLoaded call.
        m_loaded = false;
    }
    for (Session& session : sessions) {
        session.set.reset();
        ::close(session.connection);
    }
    if (m_wakeFd >= 0) {
        ::close(m_wakeFd);
        // Makes a later wakeMonitor do nothing instead of writing to a closed descriptor.
        m_wakeFd = -1;
    }
    if (m_opened)
        DiagLog("COMMUNICATION 해제 OK");
    // Keeps the closing message from being logged again when the destructor calls close() a second
    // time.
    m_opened = false;
}

} // namespace qz::svc
