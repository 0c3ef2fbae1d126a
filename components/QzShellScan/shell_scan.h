#pragma once
// QzShellScan in console mode: scans files through the protection service's shell scan channels
// and prints what it finds, the way a virus scanner's console does (see usage() for the
// options).
//
// Each PATH is a file or a folder ("-" scans the bytes of standard input, through a private
// temporary file, reported as "stdin"). A symbolic link named as a PATH (or in --file-list) is
// followed; folders are walked in name order without following the symbolic links met inside
// and without entering virtual file systems (proc, sysfs, devtmpfs, cgroup, ...). Devices,
// pipes and sockets are not scanned. A file the user cannot read is not sent to the service (the
// service would refuse it, and silence would look clean): it counts as an error.
//
// Several files are in flight at once: one session with the service per worker (min(cores, 8)
// by default, --sessions N), each with one request outstanding. Results are printed in walk
// order whatever order they come back in.
//
// Each detection prints "PATH: NAME FOUND" on standard output (PATH as the service names the
// object; inside an archive "archive=>inner"). With --clean every infected file is then cleaned
// through the shell clean channels ("PATH: Removed." or "PATH: Not removed. (reason)"); with
// --move DIR / --copy DIR it is moved or copied into DIR by this process, with the user's own
// rights ("PATH: moved to 'DEST'"). A summary follows. The service reports detections only, so
// a file its engine skipped (over its size limits) cannot be told from a clean one here.
//
// Archives. The service has one switch for the archives of every manual and shell scan
// (controls 164/165), not one per request. A console scan turns it on (the default) or off
// (--no-archive) before it starts; a --no-archive scan turns it back on when it ends, so that
// skipping archives never outlasts the scan that asked for it. The front end sets the switch
// itself before each of its scans.
//
// Exit status: 0 nothing found, 1 something found, 2 an error and nothing found (the service is
// not running or has not loaded its database within --wait seconds, 5 by default; a file could
// not be read or scanned; bad arguments).

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace qz::shellscan {

inline constexpr int kExitClean = 0;
inline constexpr int kExitFound = 1;
inline constexpr int kExitError = 2;

// The most sessions (files in flight) a scan opens; the service admits a few more per user.
inline constexpr unsigned kMaxSessions = 8;

struct Options
{
    bool clean = false;
    bool help = false;
    bool version = false;
    bool archives = true;
    bool json = false;
    std::string moveFolder; // --move DIR
    std::string copyFolder; // --copy DIR
    std::string logFile;    // --log FILE
    std::string fileList;   // --file-list FILE ("-": standard input)
    std::vector<std::string> excludes;
    std::vector<std::string> includes;
    std::optional<std::uint64_t> maxFileSize;
    unsigned waitSeconds = 5;
    unsigned sessions = 0; // 0: min(cores, kMaxSessions)
    std::vector<std::string> paths;
};

// The options of a command line (without the program name); nullopt with the reason in error.
std::optional<Options> parseArguments(const std::vector<std::string>& arguments,
                                      std::string& error);
// A size with an optional K, M or G suffix (powers of 1024); nullopt when it is not one.
std::optional<std::uint64_t> parseSize(const std::string& text);
// Whether a glob pattern of --exclude / --include matches: a pattern with a "/" is matched
// against the whole path ("*" also crossing "/"), one without against the last name only.
bool patternMatches(const std::string& pattern, const std::string& path);
// text as the body of a JSON string (without the quotes): valid UTF-8 is kept, '"', '\\' and
// control characters are escaped, and each byte that is not part of valid UTF-8 becomes U+FFFD.
std::string jsonEscape(const std::string& text);
// Whether text is valid UTF-8.
bool isUtf8(const std::string& text);
// The usage text.
const char* usage();
// Scans as the options say, printing to out and err; returns the exit status.
int run(const Options& options, std::FILE* out, std::FILE* err);

} // namespace qz::shellscan
