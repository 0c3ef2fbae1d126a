/*
 * Accepts TCP connections one at a time on a background thread, records a header line and a body
 * from each, then sends back the configured answer. The constructor has the socket listening
 * before the thread starts, so a client can connect to port() as soon as the object exists.
 * serve() passes connections to take(), which appends to m_received without a lock. That is sound
 * because stop() joins the thread before it touches the vector itself.
 */
#include "tests/components/CalderwynBTU/loopback_server.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qz::test {
namespace {

constexpr std::size_t kMaxHeader = 4096;
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;

// Reads a single byte so that the header loop cannot swallow the start of the body. A closed
// connection and an error both give false.
bool readByte(int connection, char& c)
{
    return ::recv(connection, &c, 1, 0) == 1;
}

} // namespace

LoopbackServer::LoopbackServer(Answer answer) : m_answer(answer)
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero here, which lets the kernel pick a free one; getsockname() then writes
    // the chosen port back into this struct.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(m_listener, 8) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no loopback listener");
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer()
{
    stop();
    if (m_listener >= 0)
        ::close(m_listener);
}

std::vector<LoopbackServer::Received> LoopbackServer::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    // The zero timeout drains what is already queued without waiting for new clients.
    pollfd queued{m_listener, POLLIN, 0};
    while (::poll(&queued, 1, 0) == 1) {
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            break;
        m_received.push_back({});
        ::close(connection);
    }
    return m_received;
}

void LoopbackServer::serve()
{
    while (!m_stop) {
        pollfd waiting{m_listener, POLLIN, 0};
        if (::poll(&waiting, 1, 20) != 1)
            continue;
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        take(connection);
        ::close(connection);
    }
}

void LoopbackServer::take(int connection)
{
    Received received;
    char c = 0;
    while (received.header.size() < kMaxHeader && readByte(connection, c) && c != '\n')
        received.header.push_back(c);
    // The body length follows the last tab: "X\tA\t1.0\t120" makes 120 bytes expected. Without a
    // tab the length stays 0 and no body is read.
    const std::size_t tab = received.header.rfind('\t');
    std::size_t length = 0;
    if (tab != std::string::npos)
        length = std::strtoul(received.header.c_str() + tab + 1, nullptr, 10);
    char chunk[65536];
    while (received.body.size() < length && received.body.size() < kMaxBody) {
        const std::size_t wanted = std::min(sizeof chunk, length - received.body.size());
        const ssize_t count = ::recv(connection, chunk, wanted, 0);
        if (count <= 0)
            break;
        received.body.append(chunk, static_cast<std::size_t>(count));
    }
    m_received.push_back(received);
    const char* answer = m_answer == Answer::Ok       ? "OK\n"
                         : m_answer == Answer::Refuse ? "BUSY\n"
                                                      : "";
    // MSG_NOSIGNAL keeps a client that has already hung up from ending the test process with
    // SIGPIPE.
    if (*answer)
        ::send(connection, answer, std::char_traits<char>::length(answer), MSG_NOSIGNAL);
}

} // namespace qz::test
