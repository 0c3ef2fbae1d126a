// The file walk's own pace: a walk of a tree with a visitor that does nothing, in both modes
// of the scan page (every file, and the listed types with the executables of the system).
//
//   bench_walk [folder]    (default: /usr)
//
// Prints files/s for each mode; the second pass of the same tree runs on a warm cache.
#include <chrono>
#include <cstdio>
#include <string>

#include "scan/file_walk.h"

namespace {

using Clock = std::chrono::steady_clock;

void run(const std::string& folder, bool allFiles, const char* label)
{
    qz::scan::ExtensionList extensions;
    extensions.build(true);
    qz::scan::WalkOptions options;
    options.allFiles = allFiles;
    options.extensions = &extensions;
    std::uint64_t pumps = 0;
    qz::scan::WalkCallbacks callbacks;
    callbacks.visitFile = [](const qz::scan::WalkFile&) { return qz::scan::WalkAction::Continue; };
    callbacks.pump = [&] { ++pumps; };
    qz::scan::FileWalk walk(options, callbacks);
    const auto start = Clock::now();
    walk.ScanFolder(folder);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const qz::scan::WalkCounts& counts = walk.counts();
    std::printf("%-12s %8llu files (%8llu chosen), %6llu folders, %llu links, %llu unreadable in "
                "%.2f s: %10.0f files/s\n",
                label, static_cast<unsigned long long>(counts.fileEntries),
                static_cast<unsigned long long>(counts.filesChosen),
                static_cast<unsigned long long>(counts.foldersEntered),
                static_cast<unsigned long long>(counts.symbolicLinks),
                static_cast<unsigned long long>(counts.unreadableFolders), seconds,
                static_cast<double>(counts.fileEntries) / seconds);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string folder = argc > 1 ? argv[1] : "/usr";
    run(folder, true, "all files");
    run(folder, false, "types");
    run(folder, true, "all files");
    return 0;
}
