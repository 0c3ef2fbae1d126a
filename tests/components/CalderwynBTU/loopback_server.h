#pragma once
// A support server on 127.0.0.1 (ephemeral port) that takes crash reports the way the
// reporter sends them, one per connection, and answers as told.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qz::test {

class LoopbackServer
{
public:
    enum class Answer { Ok, Refuse, Silent };
    struct Received
    {
        std::string header; // the header line without its LF
        std::string body;
    };

    explicit LoopbackServer(Answer answer = Answer::Ok);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    unsigned port() const { return m_port; }
    // Stops serving and returns what came in; a connection still queued counts with an empty
    // header.
    std::vector<Received> stop();

private:
    void serve();
    void take(int connection);

    Answer m_answer;
    int m_listener = -1;
    unsigned m_port = 0;
    std::atomic<bool> m_stop{false};
    std::vector<Received> m_received;
    std::thread m_thread;
};

} // namespace qz::test
