#pragma once
// Worker threads for the virus phase. The engine's scans of several files run at once, while
// the window thread keeps the walk's order: it hands every file over as the walk finds it and
// applies the results itself, one by one, in the same order, pumping its messages while it
// waits for the next one.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qz::scan {

class ScanWorkers
{
public:
    static constexpr unsigned kMaxThreads = 16;

    // threads 0: one per core, at least two and at most kMaxThreads.
    explicit ScanWorkers(unsigned threads = 0);
    // Drops the jobs not yet started and waits for those that run.
    ~ScanWorkers();
    ScanWorkers(const ScanWorkers&) = delete;
    ScanWorkers& operator=(const ScanWorkers&) = delete;

    // Queues a job; the first free worker runs it.
    void submit(std::function<void()> job);
    // Waits until done() answers true or the time is up (whichever comes first); done() is asked
    // again whenever a job ends, under the workers' lock (so it must not call them). Returns
    // done()'s last answer.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Drops the jobs not yet started (their work is no longer wanted).
    void dropQueued();
    // Waits until no job is queued or running, at most `timeout`; true when none is.
    bool waitIdle(std::chrono::milliseconds timeout);

    unsigned threads() const { return static_cast<unsigned>(m_threads.size()); }
    // Jobs queued or running.
    std::size_t pending() const;

private:
    void run();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;  // a job was queued, or the end
    std::condition_variable m_ended; // a job ended
    std::deque<std::function<void()>> m_queue;
    std::size_t m_running = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

} // namespace qz::scan
