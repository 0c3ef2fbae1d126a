/*
 * Feeds scan or clean requests to the service one at a time from a worker thread. Callers change
 * the deque, the set of pending paths and the flags under m_mutex and wake the thread, which takes
 * the front item and works on it with the mutex released. Hooks therefore run on the worker
 * without the lock and may call back into the queue, except for close(), which joins that very
 * thread. A failed connection or request empties the queue and ends in the gaveUp hook.
 */
#include "components/QzSvcClient/request_queue.h"

#include <algorithm>
#include <optional>

#include "components/QzSvcClient/records.h"
#include "platform/debug.h"
#include "platform/text.h"

namespace qz::svcclient {

RequestQueue::RequestQueue(Kind kind, svcnames::Channel query, svcnames::Channel answer,
                           Markers markers, Hooks hooks, DWORD databaseWaitMs)
    : m_kind(kind), m_markers(markers), m_hooks(std::move(hooks)), m_databaseWaitMs(databaseWaitMs),
      m_link(query, answer)
{
    // Started in the body, once the other members are built, because run() uses them at once.
    m_thread = std::thread([this] { run(); });
}

RequestQueue::~RequestQueue()
{
    close();
}

bool RequestQueue::add(Entry entry)
{
    std::lock_guard lock(m_mutex);
    // The insert both tests for a duplicate and reserves the path. It copies the path, so it has
    // to come before the entry is moved into the item.
    if (m_closing || entry.path.empty() || !m_pending.insert(entry.path).second)
        return false;
    m_items.push_back(Item{std::move(entry), false, 0});
    ++m_waiting;
    m_changed.notify_all();
    return true;
}

void RequestQueue::addMarker(std::uint64_t tag)
{
    std::lock_guard lock(m_mutex);
    if (m_closing)
        return;
    if (!m_items.empty() && m_items.back().marker)
        m_items.back().tag = tag;
    else
        m_items.push_back(Item{{}, true, tag});
    m_changed.notify_all();
}

void RequestQueue::addBatch(std::vector<Entry> entries, std::uint64_t tag)
{
    std::lock_guard lock(m_mutex);
    if (m_closing)
        return;
    // Only markers still in the deque go; one the thread has already taken is still reported. The
    // new marker is queued even if every entry turns out to be a duplicate.
    std::erase_if(m_items, [](const Item& item) { return item.marker; });
    for (Entry& entry : entries)
        if (!entry.path.empty() && m_pending.insert(entry.path).second) {
            m_items.push_back(Item{std::move(entry), false, 0});
            ++m_waiting;
        }
    m_items.push_back(Item{{}, true, tag});
    m_changed.notify_all();
}

void RequestQueue::pause()
{
    std::lock_guard lock(m_mutex);
    m_paused = true;
}

void RequestQueue::resume()
{
    std::lock_guard lock(m_mutex);
    m_paused = false;
    m_changed.notify_all();
}

void RequestQueue::clear(bool keepMarkers)
{
    std::lock_guard lock(m_mutex);
    // Clearing also lifts a pause, so objects added afterwards are sent without a resume().
    m_paused = false;
    dropWaiting(keepMarkers);
}

// The caller holds m_mutex. The path in the service is no longer in m_items, so it stays in
// m_pending and cannot be queued a second time.
void RequestQueue::dropWaiting(bool keepMarkers)
{
    std::optional<std::uint64_t> markerTag;
    for (const Item& item : m_items) {
        if (item.marker)
            markerTag = item.tag;
        else
            m_pending.erase(item.entry.path);
    }
    m_items.clear();
    m_waiting = 0;
    if (markerTag && keepMarkers)
        m_items.push_back(Item{{}, true, *markerTag});
    m_changed.notify_all();
}

bool RequestQueue::busy() const
{
    std::lock_guard lock(m_mutex);
    // A marker already taken from the deque does not count, so inside the hook of the last marker
    // this is false.
    return m_inService || !m_items.empty();
}

std::size_t RequestQueue::waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

bool RequestQueue::contains(const std::u16string& path) const
{
    std::lock_guard lock(m_mutex);
    return m_pending.count(path) != 0;
}

void RequestQueue::close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
        m_items.clear();
        m_pending.clear();
        m_waiting = 0;
        m_changed.notify_all();
    }
    // Set after the mutex is released, and before the join: the thread may be inside a connect or
    // request that has to be interrupted, and it needs the mutex to see m_closing.
    m_stop.set();
    if (m_thread.joinable())
        m_thread.join();
}

void RequestQueue::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [&] {
            // A marker at the front passes even while paused: if A is in the service and a marker
            // follows, a pause lets A finish and the marker is still reported.
            return m_closing || (!m_items.empty() && (!m_paused || m_items.front().marker));
        });
        if (m_closing)
            return;
        Item item = std::move(m_items.front());
        m_items.pop_front();
        if (item.marker) {
            lock.unlock();
            if (m_hooks.marker)
                m_hooks.marker(item.tag);
            lock.lock();
            continue;
        }
        // Set under the same lock as the pop, so busy() never sees a gap between waiting and in
        // service.
        m_inService = true;
        --m_waiting;
        lock.unlock();
        handle(item.entry);
        lock.lock();
        m_inService = false;
        // Released only after the hooks have returned, so an add() of the same path from the
        // finished hook is still refused.
        m_pending.erase(item.entry.path);
        m_changed.notify_all();
    }
}

void RequestQueue::handle(const Entry& entry)
{
    // After a failure the wait is 0, so later entries fail quickly, until a successful request
    // restores the full wait.
    LinkStatus status = m_link.connect(m_stop, m_unreachable ? 0 : m_databaseWaitMs);
    if (status == LinkStatus::Ok) {
        const auto record = m_kind == Kind::Scan ? formatScanQuery(entry.path)
                                                 : formatCleanQuery(entry.path, entry.threatName);
        if (!record) {
            debug::output(std::string_view("service client: not sent, the path does not fit a "
                                           "record: " +
                                           text::toUtf8(entry.path)));
            // The started hook has not been called for such an entry; the queue goes on with the
            // next one.
            if (m_hooks.finished)
                m_hooks.finished(entry, LinkStatus::Invalid);
            return;
        }
        if (m_hooks.started)
            m_hooks.started(entry);
        status = m_link.request(*record, m_stop, [&](std::u16string answer) {
            if (m_hooks.answer)
                m_hooks.answer(entry, std::move(answer));
        });
        if (status == LinkStatus::Ok) {
            m_unreachable = false;
            if (m_hooks.finished)
                m_hooks.finished(entry, LinkStatus::Ok);
            return;
        }
    }
    // No hook is called and nothing is dropped here; close() empties the queue itself.
    if (status == LinkStatus::Stopped)
        return;
    if (!m_unreachable)
        debug::output(std::string_view(std::string("service client: ") + describe(status)));
    m_unreachable = true;
    {
        // handle() runs unlocked, so the lock is taken for the drop and released again before the
        // gaveUp hook.
        std::lock_guard lock(m_mutex);
        dropWaiting(m_markers == Markers::KeepOnDrop);
    }
    if (m_hooks.gaveUp)
        m_hooks.gaveUp(status);
}

} // namespace qz::svcclient
