// QzShellScan: the right-click scan, in console mode (see shell_scan.h).
#include <cstdio>
#include <string>
#include <vector>

#include "components/QzShellScan/shell_scan.h"

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string error;
    const auto options = qz::shellscan::parseArguments(arguments, error);
    if (!options) {
        // The error gets its newline here and the usage text brings its own; both go to standard
        // error, so standard output stays empty when the arguments are refused.
        std::fprintf(stderr, "QzShellScan: %s\n%s", error.c_str(), qz::shellscan::usage());
        return qz::shellscan::kExitError;
    }
    return qz::shellscan::run(*options, stdout, stderr);
}
