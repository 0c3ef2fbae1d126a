#pragma once
// What the scanning benchmarks share: a corpus copied from /usr, and clamscan run over a folder
// with only a given signature folder, for the comparison.

#include <cstdint>
#include <string>
#include <vector>

namespace qz::bench {

// Copies up to count regular files of at most maxBytes from /usr into corpus (numbered names);
// their total size. files gets the copies' paths.
std::uint64_t buildCorpus(const std::string& corpus, std::size_t count, std::uintmax_t maxBytes,
                          std::vector<std::string>& files);

struct ClamscanRun
{
    int exitCode = -1;  // 0 clean, 1 something found, 2 error, 127 no clamscan, -1 killed
    bool ran = false;   // exit code 0 or 1
    double seconds = 0; // the whole run, its database load included
    long scanned = -1;  // from its summary
    long infected = -1;
};

// clamscan -r -i with only database as its signatures; archives as clamscan's --scan-archive.
ClamscanRun runClamscan(const std::string& database, const std::string& folder,
                        bool archives = true);

} // namespace qz::bench
