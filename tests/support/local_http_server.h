/*
 * Serves canned HTTP answers from a map keyed by request path and records the raw requests. The
 * constructor binds and listens before it starts the thread, so base() and host() are usable as
 * soon as the object exists. The thread takes one connection at a time, and the test reads the
 * recorded requests through a mutex-guarded copy.
 */
#pragma once
// A one-thread HTTP server on 127.0.0.1 and a free port for tests: started by the test, stopped
// when it goes. The proxy variables are cleared so that fetches reach it directly.

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qz::test {

// A one-thread HTTP server: each request's path picks a raw answer; an answer of "HANG" is
// never sent (the connection is held until the server stops).
class LocalServer
{
public:
    explicit LocalServer(std::map<std::string, std::string> answers) : m_answers(std::move(answers))
    {
        // The fetch honours the proxy variables; the local server is asked directly.
        for (const char* proxy :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(proxy);
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listen, 8) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no local server";
        // The address was bound with port 0, so the kernel chose a port and getsockname wrote it
        // back in network byte order.
        m_port = ntohs(address.sin_port);
        // Started last, when the socket is listening; connections that arrive before the first
        // accept wait in the backlog.
        m_thread = std::thread([this] { serve(); });
    }
    ~LocalServer()
    {
        // The thread still polls m_listen until it sees the flag, so the socket is closed after
        // the join.
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::vector<std::string> requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    void serve()
    {
        std::vector<int> held;
        while (!m_stop) {
            pollfd poll{m_listen, POLLIN, 0};
            // The 20 ms limit lets the loop look at m_stop again even when no client connects.
            if (::poll(&poll, 1, 20) <= 0)
                continue;
            const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::string request;
            char buffer[4096];
            // Reads up to the blank line that ends the headers and does not wait for a body. A
            // client that closes early leaves a partial request, which is recorded as it is.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(m_mutex);
                // Recorded before the answer goes out, so a client that has its answer will find
                // its request in requests().
                m_requests.push_back(request);
            }
            // For "GET /a HTTP/1.1" start is 4 and the next space is at 6, which gives "/a"; a
            // query string stays part of the path. With no space at all, npos + 1 wraps to 0 and
            // the whole text is the key.
            const std::size_t start = request.find(' ') + 1;
            const std::string path = request.substr(start, request.find(' ', start) - start);
            const auto found = m_answers.find(path);
            const std::string answer = found == m_answers.end()
                                           ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
                                           : found->second;
            if (answer == "HANG") {
                held.push_back(client);
                continue;
            }
            for (std::size_t sent = 0; sent < answer.size();) {
                const ssize_t n =
                    ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                // send may take part of the answer, hence the loop; MSG_NOSIGNAL turns a closed
                // connection into an error here instead of a SIGPIPE that would end the test
                // process.
                if (n <= 0)
                    break; // the client stopped reading
                sent += static_cast<std::size_t>(n);
            }
            ::close(client);
        }
        for (int fd : held)
            ::close(fd);
    }

    // Read by the server thread without a lock, as it does not change after construction.
    std::map<std::string, std::string> m_answers;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

inline std::string httpOk(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace qz::test
