/*
 * Runs queued jobs on a fixed set of threads that live as long as the object. submit adds a job, a
 * worker takes the oldest one and runs it without the lock, and each end of a job wakes the
 * waiters. One mutex guards the queue, the running count and the stop flag.
 */
#include "scan/scan_workers.h"

#include <algorithm>

namespace qz::scan {

ScanWorkers::ScanWorkers(unsigned threads)
{
    // hardware_concurrency may return 0 when the number is unknown; the clamp turns that into 2.
    if (threads == 0)
        threads = std::clamp(std::thread::hardware_concurrency(), 2u, kMaxThreads);
    m_threads.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { run(); });
}

ScanWorkers::~ScanWorkers()
{
    {
        std::lock_guard lock(m_mutex);
        m_queue.clear();
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads)
        thread.join();
}

void ScanWorkers::submit(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(job));
    }
    m_wake.notify_one();
}

bool ScanWorkers::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_ended.wait_for(lock, timeout, done);
}

void ScanWorkers::dropQueued()
{
    {
        std::lock_guard lock(m_mutex);
        m_queue.clear();
    }
    // Waiters are woken here too, since emptying the queue can make waitIdle true without a job
    // ending.
    m_ended.notify_all();
}

bool ScanWorkers::waitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_ended.wait_for(lock, timeout, [this] { return m_queue.empty() && m_running == 0; });
}

std::size_t ScanWorkers::pending() const
{
    std::lock_guard lock(m_mutex);
    return m_queue.size() + m_running;
}

void ScanWorkers::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty())
            return; // stopping, nothing left
        std::function<void()> job = std::move(m_queue.front());
        m_queue.pop_front();
        // Counted under the same lock as the removal, so waitIdle never sees the job in neither
        // place.
        ++m_running;
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A job reports its own failures; nothing may end the worker.
        }
        // Destroys what the job captured while the lock is free and before the job counts as
        // ended.
        job = nullptr;
        lock.lock();
        --m_running;
        // Notified under the lock: a waiter's predicate reads what the job wrote.
        m_ended.notify_all();
    }
}

} // namespace qz::scan
