#pragma once
// Hands the clients' results to a window, in order, from a thread of its own.
//
// Each delivery is a SendMessage: WM_COPYDATA with a code and a copy of the record, or a private
// message with the record's address in lParam (null when there is none). The record lives until
// the window has handled it. Reading the service's channels never waits for the window: the
// channel threads only queue, so a page busy in a long handler slows nothing but its own
// messages, and no answer offer of the service is dropped for it.
//
// While a WM_COPYDATA is being handled, isDelivering() names its code and key (the object path),
// so that a client can recognise a call the window makes back into it from inside that handler.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/window.h"

namespace qz::svcclient {

class Deliverer
{
public:
    explicit Deliverer(HWND window);
    ~Deliverer();
    Deliverer(const Deliverer&) = delete;
    Deliverer& operator=(const Deliverer&) = delete;

    HWND window() const { return m_window; }
    // Queues WM_COPYDATA with dwData = code and a copy of the bytes.
    void copyData(std::uintptr_t code, const void* data, std::size_t size, std::u16string key = {});
    template <typename Record>
    void copyRecord(std::uintptr_t code, const Record& record, std::u16string key = {})
    {
        copyData(code, &record, sizeof record, std::move(key));
    }
    // Queues a private message; with a record its address goes in lParam.
    void message(UINT message, const void* data = nullptr, std::size_t size = 0);
    // Drops what is queued and not yet being handled.
    void dropPending();
    // Drops the queued private messages of this number.
    void dropPendingMessages(UINT message);
    // True while the window handles a WM_COPYDATA of this code and key.
    bool isDelivering(std::uintptr_t code, std::u16string_view key) const;
    // Waits until everything queued so far has been handled (tests and orderly ends).
    void flush();
    // Ends the thread; what is still queued is dropped. The calling thread's sent messages are
    // handled while it waits, so a window of this thread that the thread is sending to cannot
    // hold the end up.
    void close();

private:
    struct State;

    void enqueue(bool copyData, std::uintptr_t code, const void* data, std::size_t size,
                 std::u16string key);

    HWND m_window;
    // Shared with the thread, which may outlive this object when close() gives up waiting.
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

} // namespace qz::svcclient
