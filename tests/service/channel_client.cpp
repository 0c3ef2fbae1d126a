/*
 * Lets tests act as a client of the service, either over its control socket or in process through
 * a SessionDoor. A door listens on an abstract socket, reads the request on its own thread and
 * passes the connection to the admit callback. The client waits for the reply, and a TestSession
 * then owns the connection and the descriptors received. ChannelClient takes duplicates of three
 * of them, a shared section and two events, and exchanges records in turns: READ gives permission
 * to write and WRITE announces a record.
 */
#include "tests/service/channel_client.h"

#include <atomic>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/service.h"

namespace qz::test {
namespace {

std::atomic<int> g_doors{0};

// An abstract name starts with a NUL, left by the zero initialisation, and is delimited by the
// length alone. The length therefore ends with the last character; counting the rest of sun_path
// would make its zeros part of the name. The name must fit in sun_path after that NUL.
sockaddr_un abstractAddress(const std::string& name, socklen_t& length)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

// The request kind of a session on the control socket (as the dispatcher reads it).
void askForSession(int connection)
{
    const std::uint32_t request[4] = {0x31435351, 3, 0, 0};
    // MSG_NOSIGNAL turns a closed peer into an error return where SIGPIPE would end the test
    // process.
    [[maybe_unused]] const ssize_t sent = ::send(connection, request, sizeof request, MSG_NOSIGNAL);
}

} // namespace

TestSession::TestSession(int connection, std::vector<int> descriptors)
    : m_connection(connection), m_descriptors(std::move(descriptors))
{}

// Duplicates handed out earlier stay open, as each is a descriptor of its own.
TestSession::~TestSession()
{
    for (const int fd : m_descriptors)
        ::close(fd);
    ::close(m_connection);
}

// The connection is closed here on an error and by the session otherwise, so the caller must not
// use or close it after the call.
std::unique_ptr<TestSession> TestSession::fromConnection(int connection, DWORD& error)
{
    std::vector<int> descriptors;
    error = service::receiveSessionReply(connection, descriptors, 10000);
    if (error != ERROR_SUCCESS) {
        ::close(connection);
        return nullptr;
    }
    return std::unique_ptr<TestSession>(new TestSession(connection, std::move(descriptors)));
}

std::unique_ptr<TestSession> TestSession::open(std::u16string_view serviceName, DWORD& error)
{
    int connection = -1;
    std::vector<int> descriptors;
    error = service::openSession(serviceName, connection, descriptors);
    if (error != ERROR_SUCCESS)
        return nullptr;
    return std::unique_ptr<TestSession>(new TestSession(connection, std::move(descriptors)));
}

int TestSession::duplicate(std::size_t index) const
{
    return index < m_descriptors.size() ? ::fcntl(m_descriptors[index], F_DUPFD_CLOEXEC, 0) : -1;
}

sync::PrivateEvent TestSession::databaseLoadEvent() const
{
    return sync::PrivateEvent::adopt(duplicate(svcnames::kDatabaseLoadDescriptor));
}

// The process id and a counter keep names apart between parallel test processes and between doors,
// for example qz-test-door-4321-2. Listening starts before the thread does, so a client can
// connect as soon as the constructor returns. After a failed step no thread is started.
SessionDoor::SessionDoor(Admit admit) : m_admit(std::move(admit))
{
    m_name = "qz-test-door-" + std::to_string(::getpid()) + "-" + std::to_string(++g_doors);
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    const sockaddr_un address = abstractAddress(m_name, length);
    if (m_listener < 0 ||
        ::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(m_listener, 16) != 0)
        return;
    m_stop = ::eventfd(0, EFD_CLOEXEC);
    m_thread = std::thread([this] { run(); });
}

// The thread polls both descriptors, so it is woken and joined before they are closed. The join
// also waits for a running admit call.
SessionDoor::~SessionDoor()
{
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_stop, &one, sizeof one);
        m_thread.join();
    }
    if (m_stop >= 0)
        ::close(m_stop);
    if (m_listener >= 0)
        ::close(m_listener);
}

// Serves one connection at a time and calls admit on this thread, so a slow admit holds up the
// next client.
void SessionDoor::run()
{
    for (;;) {
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        // Checked before the listener, so a stop wins over connections still waiting.
        if (fds[1].revents)
            return;
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        // The dispatcher reads the request first; so does the door.
        std::uint32_t request[4] = {};
        pollfd p{connection, POLLIN, 0};
        const auto client = credentials::ofPeer(connection);
        if (::poll(&p, 1, 5000) != 1 ||
            ::recv(connection, request, sizeof request, MSG_WAITALL) != sizeof request || !client) {
            ::close(connection);
            continue;
        }
        // From here on admit owns the connection; the door closes only those it turns away.
        m_admit(connection, *client);
    }
}

int SessionDoor::connectTo(const std::string& name)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    const sockaddr_un address = abstractAddress(name, length);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    askForSession(fd);
    return fd;
}

std::unique_ptr<TestSession> SessionDoor::connect(DWORD* error) const
{
    // Reported when no connection came about; otherwise fromConnection replaces it.
    DWORD rc = ERROR_INVALID_HANDLE;
    std::unique_ptr<TestSession> session;
    const int fd = connectTo(m_name);
    if (fd >= 0)
        session = TestSession::fromConnection(fd, rc);
    if (error)
        *error = rc;
    return session;
}

ChannelClient::ChannelClient(const TestSession& session, svcnames::Channel channel)
{
    m_section = sync::PrivateSection::adopt(
        session.duplicate(svcnames::sessionDescriptorIndex(channel, svcnames::SectionPart)), 1000);
    m_read = sync::PrivateEvent::adopt(
        session.duplicate(svcnames::sessionDescriptorIndex(channel, svcnames::ReadEventPart)));
    m_write = sync::PrivateEvent::adopt(
        session.duplicate(svcnames::sessionDescriptorIndex(channel, svcnames::WriteEventPart)));
}

bool ChannelClient::valid() const
{
    return m_section.valid() && m_read.valid() && m_write.valid();
}

// The size is checked before the wait, so a record that is too long does not use up READ. The
// bytes must be in the section before WRITE is set, because the other side may read at once.
bool ChannelClient::sendRaw(const std::string& bytes, DWORD timeoutMs)
{
    if (!valid() || bytes.size() > 1000 || m_read.wait(timeoutMs) != WAIT_OBJECT_0)
        return false;
    std::memcpy(m_section.data(), bytes.data(), bytes.size());
    return m_write.set();
}

// Adds a two-byte NUL, so the longest text is 499 units: 998 + 2 = 1000 bytes.
bool ChannelClient::send(std::u16string_view text, DWORD timeoutMs)
{
    return sendRaw(utf16Bytes(text) + std::string(2, '\0'), timeoutMs);
}

bool ChannelClient::waitDone(DWORD timeoutMs)
{
    if (m_read.wait(timeoutMs) != WAIT_OBJECT_0)
        return false;
    m_read.set(); // leave it for the next request
    return true;
}

void ChannelClient::ready()
{
    m_read.set();
}

std::optional<std::string> ChannelClient::takeWritten(DWORD timeoutMs)
{
    if (m_write.wait(timeoutMs) != WAIT_OBJECT_0)
        return std::nullopt;
    const char* data = static_cast<const char*>(m_section.data());
    std::size_t length = 0;
    // Looks for a zero pair at even offsets, since a single zero byte is just the high half of a
    // Latin letter. "Hi" is 48 00 69 00 00 00 and gives length 4; without a NUL the loop ends at
    // 1000.
    while (length + 1 < 1000 && (data[length] != 0 || data[length + 1] != 0))
        length += 2;
    return std::string(data, length);
}

std::optional<std::string> ChannelClient::receive(DWORD timeoutMs)
{
    ready();
    return takeWritten(timeoutMs);
}

// Writes the low byte first on any host: U+20AC becomes AC 20.
std::string utf16Bytes(std::u16string_view text)
{
    std::string bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

} // namespace qz::test
