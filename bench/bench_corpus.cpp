/*
 * Supplies scanning benchmarks with input files and a reference result. One function fills a flat
 * folder with copies of system files; the other runs clamscan on a folder as a child process and
 * reads the figures from its printed summary. They share no state, and both report failure through
 * their results.
 */
#include "bench/bench_corpus.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace qz::bench {

// files.size() is both the limit check and the next name: with 12 entries the next copy is
// "/000012". A file that fails to copy uses up no number, and entries already in files count
// towards count.
std::uint64_t buildCorpus(const std::string& corpus, std::size_t count, std::uintmax_t maxBytes,
                          std::vector<std::string>& files)
{
    std::uint64_t total = 0;
    std::error_code ec;
    fs::create_directories(corpus, ec);
    for (auto it = fs::recursive_directory_iterator(
             "/usr", fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator() && files.size() < count; it.increment(ec)) {
        if (ec)
            break;
        // is_regular_file follows links, so symlinks need their own test to be left out.
        if (it->is_symlink(ec) || !it->is_regular_file(ec))
            continue;
        const std::uintmax_t size = it->file_size(ec);
        if (ec || size == 0 || size > maxBytes)
            continue;
        char name[32];
        std::snprintf(name, sizeof name, "/%06zu", files.size());
        const std::string target = corpus + name;
        if (!fs::copy_file(it->path(), target, ec))
            continue;
        files.push_back(target);
        total += size;
    }
    return total;
}

ClamscanRun runClamscan(const std::string& database, const std::string& folder, bool archives)
{
    ClamscanRun run;
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of clamscan; the dup2 copy on stdout does
    // not inherit the flag and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return run;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0)
            ::dup2(null, STDERR_FILENO);
        const std::string db = "--database=" + database;
        ::execlp("clamscan", "clamscan", "-r", "-i", db.c_str(),
                 archives ? "--scan-archive=yes" : "--scan-archive=no", folder.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // The output is drained to its end before waitpid; waiting first could hang, with the child
    // blocked on a full pipe.
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = 0;
    if (pid > 0)
        ::waitpid(pid, &status, 0);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.exitCode = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Exit code 1 means detections, which is still a completed scan.
    run.ran = run.exitCode == 0 || run.exitCode == 1;
    // The number after a label, or -1 if the label is absent; atol skips the blanks, so "Scanned
    // files: 120" gives 120.
    const auto field = [&text](const char* label) {
        const std::size_t at = text.find(label);
        return at == std::string::npos ? -1L : std::atol(text.c_str() + at + std::strlen(label));
    };
    run.scanned = field("Scanned files:");
    run.infected = field("Infected files:");
    return run;
}

} // namespace qz::bench
