#pragma once
// QzShellScan in console mode: scans files through the protection service's shell scan channels
// and prints what it finds, the way a virus scanner's console does.
//
//   QzShellScan [--clean] [--wait SECONDS] [--] PATH...     (--help: the usage)
//
// Each PATH is a file or a folder; folders are walked in name order, without following symbolic
// links and without entering virtual file systems (proc, sysfs, devtmpfs, cgroup, ...). Symbolic
// links, devices, pipes and sockets are not scanned. A file the user cannot read is not sent to
// the service (the service would refuse it, and silence would look clean): it counts as an
// error. Each detection prints "PATH: NAME FOUND" on standard output (PATH as the service names
// the object; inside an archive "archive=>inner"). With --clean every infected file is then
// cleaned through the shell clean channels: "PATH: Removed." or "PATH: Not removed. (reason)".
// A summary follows. The service reports detections only, so a file the engine skipped (over its
// size limits, a listed extension) cannot be told from a clean one here.
//
// Exit status: 0 nothing found, 1 something found, 2 an error and nothing found (the service is
// not running or has not loaded its database within --wait seconds, 5 by default; a file could
// not be read or scanned; bad arguments).

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace qz::shellscan {

inline constexpr int kExitClean = 0;
inline constexpr int kExitFound = 1;
inline constexpr int kExitError = 2;

struct Options
{
    bool clean = false;
    bool help = false;
    unsigned waitSeconds = 5;
    std::vector<std::string> paths;
};

// The options of a command line (without the program name); nullopt with the reason in error.
std::optional<Options> parseArguments(const std::vector<std::string>& arguments,
                                      std::string& error);
// The usage text.
const char* usage();
// Scans as the options say, printing to out and err; returns the exit status.
int run(const Options& options, std::FILE* out, std::FILE* err);

} // namespace qz::shellscan
