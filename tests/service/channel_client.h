#pragma once
// The client side of the service's sessions and channel handshake, as the tests speak it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/service_names.h"
#include "platform/credentials.h"
#include "platform/sync.h"

namespace qz::test {

// A session of a test with a service: the connection that stands for it and the descriptors.
class TestSession
{
public:
    ~TestSession();
    TestSession(const TestSession&) = delete;
    TestSession& operator=(const TestSession&) = delete;

    // Waits for the service's reply on a connection (taken over) on which a session was asked
    // for; the session, or null with the error.
    static std::unique_ptr<TestSession> fromConnection(int connection, DWORD& error);
    // A session with a running service over its control socket (platform/service.h).
    static std::unique_ptr<TestSession> open(std::u16string_view serviceName, DWORD& error);

    // A duplicate of one of the descriptors (the caller's), -1 when there is none.
    int duplicate(std::size_t index) const;
    int descriptor(std::size_t index) const { return m_descriptors.at(index); }
    int connection() const { return m_connection; }
    // Adopts the database-load event.
    sync::PrivateEvent databaseLoadEvent() const;

private:
    TestSession(int connection, std::vector<int> descriptors);

    int m_connection;
    std::vector<int> m_descriptors;
};

// The service's door for in-process tests: an abstract Unix socket whose connections go to
// admit with the credentials the kernel recorded for the connecting process, as the
// dispatcher hands them on.
class SessionDoor
{
public:
    using Admit = std::function<void(int connection, const credentials::Credentials& client)>;

    explicit SessionDoor(Admit admit);
    ~SessionDoor();
    SessionDoor(const SessionDoor&) = delete;
    SessionDoor& operator=(const SessionDoor&) = delete;

    // The abstract name (without the leading NUL), for child processes.
    const std::string& name() const { return m_name; }
    // Connects as this process and opens a session (null with the error when refused).
    std::unique_ptr<TestSession> connect(DWORD* error = nullptr) const;
    // Connects to a door by name; -1 on failure.
    static int connectTo(const std::string& name);

private:
    void run();

    Admit m_admit;
    std::string m_name;
    int m_listener = -1;
    int m_stop = -1;
    std::thread m_thread;
};

class ChannelClient
{
public:
    // Takes the channel's objects from a session.
    ChannelClient(const TestSession& session, svcnames::Channel channel);
    bool valid() const;

    // A request: waits for READ, writes the record (raw: exactly these bytes, at most 1000),
    // sets WRITE. False when READ did not come within timeoutMs.
    bool sendRaw(const std::string& bytes, DWORD timeoutMs = 5000);
    bool send(std::u16string_view text, DWORD timeoutMs = 5000);
    // Waits until the service has finished the request (READ set again) and takes READ back.
    bool waitDone(DWORD timeoutMs = 10000);
    // An answer: sets READ, waits for WRITE, returns the section's bytes up to the NUL.
    std::optional<std::string> receive(DWORD timeoutMs = 5000);
    // Sets READ (ready for one record) without waiting.
    void ready();
    std::optional<std::string> takeWritten(DWORD timeoutMs);

    sync::PrivateSection& section() { return m_section; }
    sync::PrivateEvent& readEvent() { return m_read; }
    sync::PrivateEvent& writeEvent() { return m_write; }

private:
    sync::PrivateSection m_section;
    sync::PrivateEvent m_read;
    sync::PrivateEvent m_write;
};

// The UTF-16LE bytes of a text, without a NUL.
std::string utf16Bytes(std::u16string_view text);

} // namespace qz::test
