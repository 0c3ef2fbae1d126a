#pragma once
// Test stand-ins for the service clients' tests: the service's side of the channels, a window
// that records what it is sent, and the clients' libraries loaded by their product names.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/service_names.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "platform/window.h"
#include "tests/support/fixtures.h"

namespace qz::test {

// Points QZ_SVC_INSTANCE at a name of this process, so concurrent test processes never share
// channels or a service, and the service manager at records of this process (unless a test has
// chosen others). Returns the instance.
std::string useUniqueServiceInstance();

// The service's side of the sessions, as the service serves them: a record of the service (the
// instance's name) whose control socket a dispatcher of this process serves, handing each
// client a private set of channels and a database-load event over the connection. Each set has
// one thread per query channel that serves it as the service's query threads do. The handler
// gives the answer records of a request; they are offered on the set's matching answer channel
// as the sinks offer them (five waits for READ, then dropped) before READ is set again on the
// query channel. One FakeService at a time per process (it runs the process's dispatcher).
class FakeService
{
public:
    using Handler =
        std::function<std::vector<std::u16string>(svcnames::Channel query, std::u16string request)>;

    struct Options
    {
        bool loadDatabase = true; // set the database-load event at once
        bool serve = true;        // run the query threads
        // Run this process's dispatcher for a record of the service; false: only take the
        // sessions of a dispatcher that runs already (inside a stand-in service program).
        bool dispatch = true;
    };

    explicit FakeService(Handler handler);
    FakeService(Handler handler, Options options);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    bool created() const { return m_created; }
    void loadDatabase();
    // Offers a record on an answer channel (or the real-time result channel) of the sessions,
    // the first reader taking it; false when nobody took it within five waits of waitMs (a
    // client that is still connecting is waited for within them).
    bool offer(svcnames::Channel channel, std::u16string_view record, DWORD waitMs = 60);
    // The sessions open now.
    std::size_t sessions() const;
    // The requests each query channel received, in order.
    std::vector<std::u16string> requests(svcnames::Channel query) const;
    // Waits (bounded) until the query channel has received count requests.
    bool waitForRequests(svcnames::Channel query, std::size_t count) const;

private:
    struct Channel
    {
        sync::PrivateSection section;
        sync::PrivateEvent read;
        sync::PrivateEvent write;
    };
    struct Session
    {
        ~Session();
        int connection = -1;
        std::vector<Channel> channels;
        sync::PrivateEvent database;
        std::vector<std::thread> threads;
        bool alive() const;
    };

    static void serviceMain(DWORD argc, char16_t** argv);
    void admit(int connection);
    void serve(Session& session, svcnames::Channel query);
    static bool offerOn(Channel& answer, std::u16string_view record, DWORD waitMs);

    Handler m_handler;
    Options m_options;
    bool m_created = false;
    bool m_loaded = false;
    std::u16string m_name;
    sync::LocalEvent m_stop{true};
    sync::LocalEvent m_running{true};
    std::thread m_dispatcher;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::unique_ptr<Session>> m_sessions;
    std::map<svcnames::Channel, std::vector<std::u16string>> m_requests;
};

// A message a RecordingWindow received.
struct Received
{
    UINT message = 0;
    std::uintptr_t code = 0; // WM_COPYDATA's dwData
    std::vector<unsigned char> data;
    bool hadRecord = false; // a private message's lParam was not null

    template <typename Record> Record as() const
    {
        Record record{};
        std::memcpy(&record, data.data(), std::min(sizeof record, data.size()));
        return record;
    }
};

// A window of the calling thread that records every WM_COPYDATA and private message (copying
// a private message's ServiceResult), optionally calling back while it handles one.
class RecordingWindow
{
public:
    // recordSize: the bytes a private message's lParam points to (copied when not null).
    explicit RecordingWindow(std::size_t recordSize = 0);
    ~RecordingWindow();

    HWND handle() const { return m_window; }
    // Called on the window's thread inside the handler, after the message was recorded.
    void onMessage(std::function<void(const Received&)> callback)
    {
        m_callback = std::move(callback);
    }
    // Pumps this thread's messages until the predicate holds over what was received (at most
    // 10 s); true when it held.
    bool pumpUntil(const std::function<bool(const std::vector<Received>&)>& done);
    // Pumps for a while and returns what was received (for "nothing more came" checks).
    const std::vector<Received>& pumpFor(DWORD milliseconds);
    const std::vector<Received>& received() const { return m_received; }
    // The received messages with this WM_COPYDATA code (message WM_COPYDATA) or this message.
    std::vector<Received> withCode(std::uintptr_t code) const;
    std::vector<Received> withMessage(UINT message) const;

private:
    HWND m_window = nullptr;
    std::size_t m_recordSize;
    std::vector<Received> m_received;
    std::function<void(const Received&)> m_callback;
};

// Loads a component from the built program folder.
module::Module loadComponent(const std::string& fileName);

} // namespace qz::test
