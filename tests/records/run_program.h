#pragma once
// Runs a built program with arguments (no shell) and collects its output and exit code, for
// the tests that drive the product's programs end to end.

#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace qz::test {

struct ProgramResult
{
    int exitCode = -1; // the exit status, 128 + signal, or -1 when it could not be run
    std::string out;   // standard output
    std::string err;   // standard error
};

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments);

} // namespace qz::test
