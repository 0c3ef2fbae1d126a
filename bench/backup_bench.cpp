// Backup and restore throughput against a plain copy of the same files.
//
//   bench_backup [folder]    (default: a new folder under $TMPDIR or /tmp, removed afterwards)
//
// Sets: 2000 files of 4 KiB and 4 files of 64 MiB. Each set is copied plainly (read, write,
// fdatasync: the same durability as a backup), backed up into numbered backups, and restored
// over the originals. Prints MB/s for each and the ratios backup/copy and restore/copy.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/backup_format.h"
#include "platform/files.h"
#include "quarantine/qz_plus_rest.h"
#include "quarantine/restore.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One workload: name prefixes the set's three folders and labels its result line, and size is the
// bytes per file.
struct Set
{
    const char* name;
    int count;
    std::size_t size;
};

// Creates or truncates the file and does not sync it, which is enough for sources written before
// any clock starts.
bool writeFile(const std::string& path, const std::string& bytes)
{
    qz::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return fd && qz::files::writeAll(fd.get(), bytes.data(), bytes.size());
}

// Moves the file in pieces of kChunkSize, so a 64 MiB source never sits in memory whole. Any
// failed open, read, write or flush gives false.
bool plainCopy(const std::string& from, const std::string& to)
{
    qz::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    qz::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!in || !out)
        return false;
    std::vector<char> buffer(qz::backup::kChunkSize);
    for (;;) {
        std::size_t got = 0;
        if (!qz::backup::readFully(in.get(), buffer.data(), buffer.size(), got))
            return false;
        if (got == 0)
            break;
        if (!qz::files::writeAll(out.get(), buffer.data(), got))
            return false;
    }
    // The flush belongs to the timed work: without it the copy could finish with its data still in
    // the page cache and look faster than it is.
    return fdatasync(out.get()) == 0 && out.reset();
}

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Runs the phases in a fixed order, since the restore needs the paths the backup phase collects.
// The first failure returns false at once, before the result line and the removal of the folders.
bool runSet(const std::string& root, const Set& set)
{
    const std::string sources = root + "/" + set.name + "-files";
    const std::string copies = root + "/" + set.name + "-copies";
    const std::string backups = root + "/" + set.name + "-backups";
    for (const std::string& folder : {sources, copies, backups})
        fs::create_directories(folder);

    // The fixed seed gives the same bytes on every run, so runs are comparable. The generator
    // carries on from file to file, so each file gets its own content.
    std::mt19937 random(42);
    std::string content(set.size, '\0');
    std::vector<std::string> files;
    for (int i = 0; i < set.count; ++i) {
        for (char& c : content)
            c = static_cast<char>(random());
        files.push_back(sources + "/file" + std::to_string(i) + ".bin");
        if (!writeFile(files.back(), content))
            return false;
    }
    // Decimal megabytes: the small set is 2000 x 4096 = 8,192,000 bytes, so 8.192 MB.
    const double megabytes = static_cast<double>(set.size) * set.count / 1e6;

    auto start = Clock::now();
    for (int i = 0; i < set.count; ++i)
        if (!plainCopy(files[i], copies + "/file" + std::to_string(i) + ".bin"))
            return false;
    const double copyTime = seconds(start);

    start = Clock::now();
    std::vector<std::string> made;
    for (const std::string& file : files) {
        // Claiming a number is inside the timed loop, so its cost counts as backup time. An empty
        // claim, or any result but 1 from BackupFile, fails the set.
        std::optional<qz::backup::BackupClaim> claim = qz::backup::NextBackupNumber(backups);
        qz::CQzPlusRest writer;
        if (!claim || writer.BackupFile(file, *claim, "Bench.Threat") != 1)
            return false;
        made.push_back(claim->path());
    }
    const double backupTime = seconds(start);

    start = Clock::now();
    for (const std::string& backup : made)
        if (qz::RestoreFileBackup(backup) != qz::RestoreResult::Restored)
            return false;
    const double restoreTime = seconds(start);

    // The ratios compare throughput, so the times are inverted: a 2 s copy and a 4 s backup print
    // backup/copy 0.50, and below 1 means slower than the copy.
    std::printf("%-6s %5d x %9zu bytes: copy %8.1f MB/s  backup %8.1f MB/s  restore %8.1f MB/s  "
                "backup/copy %.2f  restore/copy %.2f\n",
                set.name, set.count, set.size, megabytes / copyTime, megabytes / backupTime,
                megabytes / restoreTime, copyTime / backupTime, copyTime / restoreTime);
    for (const std::string& folder : {sources, copies, backups})
        fs::remove_all(folder);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::string root;
    // Set only for a folder created here, so the final removal never deletes a root the user
    // named.
    bool own = false;
    if (argc > 1) {
        root = argv[1];
    } else {
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so the pattern must
        // be a writable string and afterwards holds the real path.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qzbench-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        root = pattern;
        own = true;
    }
    const Set sets[] = {{"small", 2000, 4096}, {"large", 4, 64u << 20}};
    int result = 0;
    // A failed set does not stop the next one; it only turns the exit code into 1.
    for (const Set& set : sets) {
        if (!runSet(root, set)) {
            std::fprintf(stderr, "bench_backup: the %s set failed\n", set.name);
            result = 1;
        }
    }
    if (own)
        fs::remove_all(root);
    return result;
}
