/*
 * Sends messages to a window from a thread of its own, so that queuing one does not wait for the
 * window to handle it. The public calls copy their data into an Item at the end of a queue; the
 * thread takes the items in order and passes each to SendMessage with the lock released. One mutex
 * guards the queue and the flags, and one condition variable announces their changes to the
 * thread, flush() and close().
 */
#include "components/QzSvcClient/delivery.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/debug.h"

namespace qz::svcclient {
namespace {

// A close that cannot finish because the window's thread is inside one of our own messages
// (and so waits for us) stops waiting after this long and leaves the thread to end by itself.
constexpr auto kCloseWait = std::chrono::seconds(5);

// Holds its own copy of the data, so the caller's buffer may go as soon as the item is queued.
struct Item
{
    bool copyData = false;
    std::uintptr_t code = 0; // dwData, or the message
    std::vector<unsigned char> bytes;
    std::u16string key;
};

} // namespace

// Shared by the Deliverer and its thread, so it outlives the Deliverer when close() has to detach
// the thread.
struct Deliverer::State
{
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Item> queue;
    bool busy = false;
    bool closing = false;
    bool ended = false;
    // What is being sent has already left the queue; these copies let isDelivering() recognise it.
    bool currentIsCopyData = false;
    std::uintptr_t currentCode = 0;
    std::u16string currentKey;
};

Deliverer::Deliverer(HWND window) : m_window(window), m_state(std::make_shared<State>())
{
    // Captures the window and the state but not this, because a detached thread may still run
    // after the object is gone.
    m_thread = std::thread([window, state = m_state] {
        std::unique_lock lock(state->mutex);
        for (;;) {
            state->changed.wait(lock, [&] { return state->closing || !state->queue.empty(); });
            if (state->closing)
                break;
            Item item = std::move(state->queue.front());
            state->queue.pop_front();
            // Set under the same lock as the pop, so flush() never sees an empty queue with
            // nothing busy while an item is on its way.
            state->busy = true;
            state->currentIsCopyData = item.copyData;
            state->currentCode = item.code;
            state->currentKey = item.key;
            // SendMessage returns only after the window has handled the message, and a handler
            // that queues or drops items needs this mutex.
            lock.unlock();
            if (item.copyData) {
                COPYDATASTRUCT data;
                data.dwData = item.code;
                data.cbData = static_cast<DWORD>(item.bytes.size());
                data.lpData = item.bytes.empty() ? nullptr : item.bytes.data();
                (void)SendMessage(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
            } else {
                const LPARAM record =
                    item.bytes.empty() ? 0 : reinterpret_cast<LPARAM>(item.bytes.data());
                (void)SendMessage(window, static_cast<UINT>(item.code), 0, record);
            }
            lock.lock();
            state->busy = false;
            state->currentKey.clear();
            state->changed.notify_all();
        }
        state->ended = true;
        state->changed.notify_all();
    });
}

Deliverer::~Deliverer()
{
    close();
}

void Deliverer::copyData(std::uintptr_t code, const void* data, std::size_t size,
                         std::u16string key)
{
    enqueue(true, code, data, size, std::move(key));
}

void Deliverer::message(UINT message, const void* data, std::size_t size)
{
    enqueue(false, message, data, size, {});
}

void Deliverer::enqueue(bool copyData, std::uintptr_t code, const void* data, std::size_t size,
                        std::u16string key)
{
    Item item;
    item.copyData = copyData;
    item.code = code;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Null data leaves the bytes empty whatever the size, and the window then gets a null pointer.
    if (bytes)
        item.bytes.assign(bytes, bytes + size);
    item.key = std::move(key);
    std::lock_guard lock(m_state->mutex);
    // Once closing has begun, new items are dropped silently.
    if (m_state->closing)
        return;
    m_state->queue.push_back(std::move(item));
    m_state->changed.notify_all();
}

void Deliverer::dropPending()
{
    std::lock_guard lock(m_state->mutex);
    // An item already being sent is not affected. The notification lets a waiting flush() see the
    // empty queue.
    m_state->queue.clear();
    m_state->changed.notify_all();
}

void Deliverer::dropPendingMessages(UINT message)
{
    std::lock_guard lock(m_state->mutex);
    // Copy-data items stay even when their code equals the message number, as the two kinds number
    // separately.
    std::erase_if(m_state->queue,
                  [&](const Item& item) { return !item.copyData && item.code == message; });
    m_state->changed.notify_all();
}

bool Deliverer::isDelivering(std::uintptr_t code, std::u16string_view key) const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->busy && m_state->currentIsCopyData && m_state->currentCode == code &&
           m_state->currentKey == key;
}

void Deliverer::flush()
{
    std::unique_lock lock(m_state->mutex);
    // The ended flag also releases a caller whose thread has finished.
    m_state->changed.wait(
        lock, [&] { return m_state->ended || (m_state->queue.empty() && !m_state->busy); });
}

void Deliverer::close()
{
    // A second call, such as the destructor's after an explicit close(), finds no joinable thread
    // and returns.
    if (!m_thread.joinable())
        return;
    std::unique_lock lock(m_state->mutex);
    m_state->closing = true;
    m_state->queue.clear();
    m_state->changed.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
    while (!m_state->ended) {
        // Released so that the thread can take the lock and set ended, and so that handlers run by
        // peekMessage can use this object.
        lock.unlock();
        MSG ignored;
        (void)peekMessage(ignored, false); // handles what is sent to this thread meanwhile
        lock.lock();
        // Checked again because the thread may have ended, and notified, while the lock was
        // released.
        if (m_state->ended)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            debug::output(std::string_view(
                "service client: a window is still handling one of our messages; the "
                "delivery thread will end on its own"));
            m_thread.detach();
            return;
        }
        // Kept to 1 ms so that messages sent to this thread are handled promptly; the delivery
        // thread may be waiting for just that.
        m_state->changed.wait_for(lock, std::chrono::milliseconds(1));
    }
    lock.unlock();
    m_thread.join();
}

} // namespace qz::svcclient
