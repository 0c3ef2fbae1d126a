#pragma once
// A queue of requests to one kind of service channel, sent in order by a thread of its own.
//
// Entries are objects to scan or clean (a path, and for cleans the threat name) and end
// markers. The thread takes one entry at a time: for an object it connects when needed (waiting
// for the database load), sends the ScanQuery or CleanQuery and hands every answer to the
// owner's hook until the service has finished the request; for a marker it calls the marker
// hook. So a marker is reached exactly when everything queued before it has been finished by the
// service.
//
// - An object is queued once: a path already waiting or in the service is not queued again.
// - Pausing lets the request in the service finish and sends no further one until resumed.
// - Clearing drops the waiting entries (the request in the service still finishes, and its
//   answers are still handed on), and the waiting markers unless told to keep them.
// - When the service cannot be reached (not running, database not loaded within the wait,
//   stopped meanwhile, access refused) the waiting entries are dropped and the give-up hook
//   is told. Until a request succeeds again, later entries wait for the database no longer.
// Markers carry a tag that the marker hook gets back. When the service cannot be reached,
// Markers::KeepOnDrop keeps the waiting markers (so an end is always reported), and
// Markers::DropWithEntries drops them with the entries.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "components/QzSvcClient/channel.h"

namespace qz::svcclient {

class RequestQueue
{
public:
    enum class Kind { Scan, Clean };
    enum class Markers { DropWithEntries, KeepOnDrop };

    struct Entry
    {
        std::u16string path;
        std::u16string threatName; // cleans only
    };

    struct Hooks
    {
        // Before the request is sent.
        std::function<void(const Entry&)> started;
        // Each answer record the service offers during the request.
        std::function<void(const Entry&, std::u16string answer)> answer;
        // After the request: Ok (the service has finished it) or Invalid (it could not be sent).
        std::function<void(const Entry&, LinkStatus)> finished;
        // The service could not be reached; the waiting entries have been dropped.
        std::function<void(LinkStatus)> gaveUp;
        // A marker was reached.
        std::function<void(std::uint64_t tag)> marker;
    };

    RequestQueue(Kind kind, svcnames::Channel query, svcnames::Channel answer, Markers markers,
                 Hooks hooks, DWORD databaseWaitMs);
    ~RequestQueue();
    RequestQueue(const RequestQueue&) = delete;
    RequestQueue& operator=(const RequestQueue&) = delete;

    // Queues one object; false when it is waiting or in the service already.
    bool add(Entry entry);
    // Queues an end marker (one directly after another is one: the later tag stands).
    void addMarker(std::uint64_t tag = 0);
    // Queues objects followed by one marker, which replaces every marker still waiting: the
    // batch ends once, after everything queued.
    void addBatch(std::vector<Entry> entries, std::uint64_t tag = 0);
    void pause();
    void resume();
    // Drops the waiting entries, and the waiting markers unless keepMarkers (then one stays,
    // with the last tag).
    void clear(bool keepMarkers);
    // True while entries wait or a request is in the service.
    bool busy() const;
    // The objects waiting (not the one in the service, nor markers).
    std::size_t waiting() const;
    // True when this path waits or is in the service.
    bool contains(const std::u16string& path) const;
    // Ends the thread (a request in the service is abandoned; the service finishes it alone).
    void close();

private:
    struct Item
    {
        Entry entry;
        bool marker = false;
        std::uint64_t tag = 0;
    };

    void run();
    void handle(const Entry& entry);
    void dropWaiting(bool keepMarkers);

    const Kind m_kind;
    const Markers m_markers;
    const Hooks m_hooks;
    const DWORD m_databaseWaitMs;
    RequestLink m_link;         // used by the thread only
    bool m_unreachable = false; // used by the thread only
    sync::LocalEvent m_stop{true};

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Item> m_items;
    std::unordered_set<std::u16string> m_pending; // waiting or in the service
    std::size_t m_waiting = 0;                    // objects in m_items
    bool m_paused = false;
    bool m_inService = false;
    bool m_closing = false;
    std::thread m_thread;
};

} // namespace qz::svcclient
