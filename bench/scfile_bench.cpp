// Throughput of the front end's virus engine: QzScFile.so, bound by path as the scan page binds
// it, scans a corpus of files copied from /usr one ScanFileVirus at a time (all files, archives
// on, as clamscan does by default); then clamscan scans the same corpus with the same signature
// folder. Prints files/s and MB/s of both and their ratio, and a second pass of our engine (its
// clean-file memory skips files changed in the last two seconds, so a fresh corpus scans again).
//
//   bench_scfile [--files N] [--max-bytes B]      (defaults: 2000 files of at most 1 MiB)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "components/QzScFile/QzScFile.h"
#include "bench/bench_corpus.h"
#include "platform/module.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(const char* what, std::size_t files, std::uint64_t bytes, double elapsed)
{
    std::printf("%-22s %8.0f files/s %8.1f MB/s  (%.2f s)\n", what, files / elapsed,
                bytes / 1e6 / elapsed, elapsed);
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t count = 2000;
    std::uintmax_t maxBytes = 1 << 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--files") == 0)
            count = std::stoul(argv[i + 1]);
        else if (std::strcmp(argv[i], "--max-bytes") == 0)
            maxBytes = std::stoull(argv[i + 1]);
    }
    const std::string built = QZ_BENCH_PROGRAM_DIR;
    const std::string database = built + "/Vdb";
    qz::module::Module module(built + "/QzScFile.dll");
    decltype(&LoadVdb) loadVdb = nullptr;
    decltype(&ScanFileVirus) scanFileVirus = nullptr;
    decltype(&QzFreeVdb) freeVdb = nullptr;
    if (!module ||
        !module.resolveAll(
            {{"LoadVdb", loadVdb}, {"ScanFileVirus", scanFileVirus}, {"QzFreeVdb", freeVdb}})) {
        std::printf("cannot bind QzScFile.so: %s\n", module.error().c_str());
        return 1;
    }

    char pattern[] = "/tmp/qzbench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const std::string root = pattern;
    std::vector<std::string> files;
    const std::uint64_t bytes = qz::bench::buildCorpus(root + "/corpus", count, maxBytes, files);
    std::printf("corpus: %zu files, %.1f MB from /usr\n", files.size(), bytes / 1e6);

    EngineOptions options;
    options.cleanAction = 0;
    options.archives = 1;
    auto start = Clock::now();
    if (loadVdb(database.c_str(), built.c_str(), &options) != 1) {
        std::printf("LoadVdb failed for %s\n", database.c_str());
        return 1;
    }
    std::printf("LoadVdb: %.2f s\n", seconds(start));
    double ours = 0;
    for (int pass = 1; pass <= 2; ++pass) {
        int infected = 0;
        start = Clock::now();
        for (const std::string& file : files) {
            char name[260];
            char number[260];
            infected += scanFileVirus(file.c_str(), name, number, 0) == 1;
        }
        const double elapsed = seconds(start);
        if (pass == 1)
            ours = elapsed;
        report(pass == 1 ? "QzScFile" : "QzScFile (2nd pass)", files.size(), bytes, elapsed);
        if (infected)
            std::printf("  %d infected\n", infected);
    }
    freeVdb();

    start = Clock::now();
    const int rc = qz::bench::runClamscan(database, root + "/corpus").exitCode;
    const double theirs = seconds(start);
    if (rc == 127 || rc < 0)
        std::printf("clamscan could not run\n");
    else {
        report("clamscan (with load)", files.size(), bytes, theirs);
        std::printf("ratio QzScFile / clamscan (files/s): %.2f\n", theirs / ours);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
