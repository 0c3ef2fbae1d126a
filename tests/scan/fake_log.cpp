/*
 * Keeps the call log and the preset results in process-wide variables behind one mutex, so code on
 * several threads can record while a test reads.
 */
#include "tests/scan/fake_log.h"

#include <map>
#include <mutex>

namespace qz::test::fakes {
namespace {
std::mutex g_mutex;
std::vector<std::string> g_calls;
std::map<std::string, long> g_results;
} // namespace

void record(const std::string& entry)
{
    std::lock_guard lock(g_mutex);
    g_calls.push_back(entry);
}

std::vector<std::string> calls()
{
    std::lock_guard lock(g_mutex);
    // Copied while the lock is held, so later calls cannot change the list a test is examining.
    return g_calls;
}

void clear()
{
    std::lock_guard lock(g_mutex);
    g_calls.clear();
    g_results.clear();
}

void setResult(const std::string& name, long value)
{
    std::lock_guard lock(g_mutex);
    g_results[name] = value;
}

long result(const std::string& name, long fallback)
{
    std::lock_guard lock(g_mutex);
    const auto it = g_results.find(name);
    return it == g_results.end() ? fallback : it->second;
}

} // namespace qz::test::fakes
