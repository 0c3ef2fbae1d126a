#pragma once
// Waiting in GUI tests without stopping the GUI thread.

#include <functional>

namespace qz::test {

// Pumps Qt events and platform messages (1 ms apart) until done() holds; gives up after boundMs
// (a guard against a hang, not a measure of speed). Returns done().
bool pumpUntil(const std::function<bool()>& done, int boundMs = 10000);

} // namespace qz::test
