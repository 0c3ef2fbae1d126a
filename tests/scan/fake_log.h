#pragma once
// The shared record of the stand-in engines: the calls they received, in order, and the results
// tests give them. One instance per process, linked by the stand-ins and the tests.

#include <string>
#include <vector>

namespace qz::test::fakes {

// Appends one entry to the call record.
void record(const std::string& entry);
// The entries so far; clear() empties the record and the results.
std::vector<std::string> calls();
void clear();
// The result a stand-in function gives (by function name), and the fallback when none was set.
void setResult(const std::string& name, long value);
long result(const std::string& name, long fallback);

} // namespace qz::test::fakes
