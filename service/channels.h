#pragma once
// The service's fifteen channels (a 1000-byte section with an auto-reset READ and WRITE event
// each), the database-load event, and the seven query threads with the protector watch.
//
// Names come from common/service_names.h (with the QZ_SVC_INSTANCE rule). The platform creates
// the objects for root and the product group only (0660 root:brevanthorix when the service runs
// as root, 0600 for a user installation); the one security form replaces both Windows forms.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/service_names.h"
#include "platform/sync.h"
#include "service/channel_records.h"
#include "service/sink_logic.h"

namespace qz::svc {

struct ServiceFlags;

// One channel's objects.
struct Channel
{
    sync::NamedSection section;
    sync::NamedEvent readEvent;
    sync::NamedEvent writeEvent;
};

// The number of the query thread (1..7) of each query channel, and back.
svcnames::Channel queryChannelOfThread(int thread);
// The engine slot (of the scanner host) a query thread drives.
int slotOfThread(int thread);
bool isCleanThread(int thread);

// What the query threads do with a request.
struct QueryActions
{
    // A scan of path on the thread's engine instance; returns when the engine has finished.
    std::function<void(int thread, const std::u16string& path)> scan;
    // A clean of the request's path on the thread's engine instance; backup: the thread's
    // backup flag (RealTimeBackup for thread 1, RequestBackup for the others) was 1, so the
    // object is backed up first, under backupLock().
    std::function<void(int thread, const CleanRequest& request, bool backup)> clean;
    // The protector watch: runs until its stop event is set.
    std::function<void(sync::Event& stop)> protectorWatch;
};

// Offers records on one answer channel: up to five waits of waitMs for the reader's READ, then
// the record is written and WRITE set; otherwise it is dropped.
class ChannelAnswer final : public AnswerChannel
{
public:
    ChannelAnswer(Channel* channel, DWORD waitMs) : m_channel(channel), m_waitMs(waitMs) {}
    bool offer(std::u16string_view record) override;

private:
    Channel* m_channel;
    DWORD m_waitMs;
};

class ChannelSet
{
public:
    explicit ChannelSet(const ServiceFlags& flags);
    ~ChannelSet();
    ChannelSet(const ChannelSet&) = delete;
    ChannelSet& operator=(const ChannelSet&) = delete;

    // Creates the events, the database-load event and the sections, then starts the threads.
    // Logs the failing object's message and returns false at the first failure (what exists
    // stays for release()).
    [[nodiscard]] bool create(QueryActions actions);
    // Stops the protector watch, then threads 1..7, each waited for without limit.
    void stopThreads();
    // Closes every object in table order, then the database-load event.
    void release();

    Channel& channel(svcnames::Channel which) { return m_channels[which]; }
    sync::NamedEvent& databaseLoadEvent() { return m_databaseLoad; }
    // The answer writer of an answer or result channel.
    AnswerChannel* answer(svcnames::Channel which);
    // The lock the clean threads take around a backup.
    std::mutex& backupLock() { return m_backupLock; }

private:
    void scanThread(int thread, sync::LocalEvent& stop);
    void cleanThread(int thread, sync::LocalEvent& stop);
    // A query thread's loop: each request on the channel goes to handle, then READ is set again.
    void serveQueries(Channel& channel, sync::LocalEvent& stop,
                      const std::function<void()>& handle);

    const ServiceFlags& m_flags;
    QueryActions m_actions;
    std::array<Channel, svcnames::ChannelCount> m_channels;
    std::array<std::unique_ptr<ChannelAnswer>, svcnames::ChannelCount> m_answers;
    sync::NamedEvent m_databaseLoad;
    std::mutex m_backupLock;
    // Index 0 is the protector watch, 1..7 the query threads.
    std::array<std::unique_ptr<sync::LocalEvent>, 8> m_stopEvents;
    std::array<std::thread, 8> m_threads;
    bool m_created = false;
};

} // namespace qz::svc
