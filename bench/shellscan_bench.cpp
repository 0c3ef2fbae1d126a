// The console scan against clamscan: a real QzSvc in a temporary program folder, QzShellScan
// run over a corpus copied from /usr with test samples added (the EICAR file loose and in a zip),
// with one session and with the default number; then clamscan over the same corpus with the
// same signature database. Each run's counts are checked against the corpus (every file
// scanned, every sample found) before a figure is printed.
//
//   bench_shellscan [--files N] [--max-bytes B]      (defaults: 3000 files of at most 1 MiB)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_corpus.h"
#include "common/service_names.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/text.h"
#include "service/command_line.h"

namespace fs = std::filesystem;
using namespace qz;

namespace {

using Clock = std::chrono::steady_clock;

std::string eicar()
{
    // Kept apart so that this source is not itself the test file.
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") +
           "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

struct ConsoleRun
{
    int exitCode = -1;
    double seconds = 0;
    long scanned = -1;
    long infected = -1;
};

long summaryNumber(const std::string& text, const std::string& key)
{
    const std::size_t at = text.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + key.size() + 3);
}

ConsoleRun runConsole(const std::string& program, const std::string& folder,
                      const std::string& output, const std::vector<std::string>& extra)
{
    std::vector<std::string> arguments = {"--json", "--wait", "60"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(folder);
    std::string command = "exec '" + program + "/QzShellScan'";
    for (const std::string& argument : arguments)
        command += " '" + argument + "'";
    command += " >'" + output + "' 2>/dev/null";
    ConsoleRun run;
    const Clock::time_point start = Clock::now();
    auto child = process::start("/bin/sh", {"-c", command});
    if (!child || !child->wait(600000))
        return run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.exitCode = static_cast<int>(child->exitCode());
    std::ifstream in(output);
    std::string line, last;
    while (std::getline(in, line))
        if (line.find("\"type\":\"summary\"") != std::string::npos)
            last = line;
    run.scanned = summaryNumber(last, "scanned_files");
    run.infected = summaryNumber(last, "infected_files");
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t count = 3000;
    std::uintmax_t maxBytes = 1 << 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--files") == 0)
            count = std::stoul(argv[i + 1]);
        else if (std::strcmp(argv[i], "--max-bytes") == 0)
            maxBytes = std::stoull(argv[i + 1]);
    }
    const std::string built = QZ_BENCH_PROGRAM_DIR;
    char pattern[] = "/tmp/qzbench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const std::string root = pattern;
    const std::string program = root + "/program";
    for (const char* sub : {"Vdb", "Plugins", "_LOG", "_RESTORE/Virus", "Registry"})
        fs::create_directories(program + "/" + sub);
    for (const char* file :
         {"QzSvc", "QzProtect", "QzThreatScan.so", "FLTLIB.so", "QzShellScan", "libqzplatform.so"})
        fs::copy_file(built + "/" + file, program + "/" + file);
    for (const auto& entry : fs::directory_iterator(built + "/Vdb"))
        if (entry.is_regular_file())
            fs::copy_file(entry.path(), program + "/Vdb/" + entry.path().filename().string());
    fs::create_directories(root + "/unwatched");

    std::vector<std::string> files;
    const std::string corpus = root + "/corpus";
    std::uint64_t bytes = bench::buildCorpus(corpus, count, maxBytes, files);
    // The samples: two loose, two in a zip (found only with archives on).
    fs::create_directories(corpus + "/samples");
    // Another protection service on the machine may deny opens of the loose samples: a tmpfs of
    // our own is mounted after it started watching, so it is not watched.
    const bool mounted = ::geteuid() == 0 &&
                         ::mount("none", (corpus + "/samples").c_str(), "tmpfs", 0, nullptr) == 0;
    for (const char* name : {"a.com", "b.com"}) {
        std::ofstream(corpus + "/samples/" + name) << eicar();
        files.push_back(corpus + "/samples/" + name);
    }
    const std::string zip = corpus + "/samples/inner.zip";
    const std::string python = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n"
                               "for n in ('x.com','y.com'): z.writestr(n, sys.argv[2])\n";
    if (auto maker = process::start("/usr/bin/python3", {"-c", python, zip, eicar()});
        !maker || !maker->wait(30000) || maker->exitCode() != 0) {
        std::printf("python3 could not make the zip sample\n");
        return 1;
    }
    files.push_back(zip);
    // Every regular file of the corpus; clamscan leaves empty ones out of its count.
    long expectedFiles = 0;
    long emptyFiles = 0;
    for (const auto& entry : fs::recursive_directory_iterator(corpus))
        if (entry.is_regular_file() && !entry.is_symlink()) {
            ++expectedFiles;
            emptyFiles += entry.file_size() == 0 ? 1 : 0;
        }
    // What clamscan finds on the same corpus is what every run must find: the samples and
    // whatever test files /usr holds.
    const bench::ClamscanRun clam = bench::runClamscan(program + "/Vdb", corpus, true);
    const bench::ClamscanRun clamFlat = bench::runClamscan(program + "/Vdb", corpus, false);
    const long expectedInfected = clam.infected;
    bytes += 2 * eicar().size() + fs::file_size(zip);
    std::printf("corpus: %ld files, %.1f MB from /usr and samples; %u cores, load %s",
                expectedFiles, bytes / 1e6, std::thread::hardware_concurrency(), "");
    {
        std::ifstream load("/proc/loadavg");
        std::string text;
        std::getline(load, text);
        std::printf("%s\n", text.c_str());
    }

    ::setenv(svcnames::kInstanceVariable, ("bench" + std::to_string(::getpid())).c_str(), 1);
    fs::create_directories(root + "/run");
    fs::permissions(root + "/run", fs::perms::owner_all);
    service::overrideFolders(root + "/records", root + "/run");
    ::setenv(service::kRecordsFolderVariable, (root + "/records").c_str(), 1);
    ::setenv(service::kRuntimeFolderVariable, (root + "/run").c_str(), 1);
    registry::overrideHivePaths(program + "/Registry/machine.db", root + "/user.db");
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Calderwyn\\BrevanthorixFree\\Filter", 0,
                    nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    const std::u16string watch = text::fromUtf8(root + "/unwatched");
    RegSetValueExW(key, u"WatchMounts", 0, REG_SZ, reinterpret_cast<const BYTE*>(watch.c_str()),
                   static_cast<DWORD>((watch.size() + 1) * 2));
    RegCloseKey(key);
    registry::closeStore();
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);

    bool ok = true;
    const auto check = [&](const char* what, const ConsoleRun& run, long infected) {
        const bool good = run.scanned == expectedFiles && run.infected == infected;
        if (!good) {
            std::printf("%s: exit %d, scanned %ld of %ld, infected %ld of %ld: no figure\n", what,
                        run.exitCode, run.scanned, expectedFiles, run.infected, infected);
            ok = false;
        }
        return good;
    };
    // Each measured run gets a new service, so that nothing it remembers of an earlier pass (its
    // clean-file memory) helps; its signatures are loaded before the clock starts.
    fs::create_directories(root + "/empty");
    const auto cold = [&](const std::string& name, const std::vector<std::string>& extra,
                          bool secondPass = false) {
        svc::installService(text::fromUtf8(program + "/QzSvc"), true);
        (void)runConsole(program, root + "/empty", root + "/load.json", {});
        ConsoleRun run = runConsole(program, corpus, root + "/" + name + ".json", extra);
        if (secondPass)
            run = runConsole(program, corpus, root + "/" + name + "2.json", extra);
        svc::removeService();
        return run;
    };
    const ConsoleRun one = cold("one", {"--sessions", "1"});
    const ConsoleRun many = cold("many", {});
    const ConsoleRun flat = cold("flat", {"--no-archive"});
    const ConsoleRun again = cold("again", {}, true);

    const auto rate = [&](double seconds) { return expectedFiles / seconds; };
    if (check("QzShellScan --sessions 1", one, expectedInfected))
        std::printf("QzShellScan, 1 session:    %.2f s, %.0f files/s\n", one.seconds,
                    rate(one.seconds));
    if (check("QzShellScan", many, expectedInfected))
        std::printf("QzShellScan, default:      %.2f s, %.0f files/s\n", many.seconds,
                    rate(many.seconds));
    if (check("QzShellScan --no-archive", flat, clamFlat.infected))
        std::printf("QzShellScan --no-archive:  %.2f s, %.0f files/s\n", flat.seconds,
                    rate(flat.seconds));
    if (check("QzShellScan, second pass", again, expectedInfected))
        std::printf("QzShellScan, second pass:  %.2f s, %.0f files/s (the service's clean-file "
                    "memory)\n",
                    again.seconds, rate(again.seconds));
    if (clam.exitCode == 127) {
        std::printf("clamscan is not installed (Debian package clamav): no comparison\n");
    } else if (clam.scanned != expectedFiles - emptyFiles || clam.infected < 3) {
        std::printf("clamscan: exit %d, scanned %ld, infected %ld: no comparison\n", clam.exitCode,
                    clam.scanned, clam.infected);
        ok = false;
    } else {
        std::printf("clamscan:                  %.2f s, %.0f files/s (%ld found)\n", clam.seconds,
                    rate(clam.seconds), clam.infected);
        std::printf("clamscan --scan-archive=no: %.2f s, %.0f files/s (%ld found)\n",
                    clamFlat.seconds, rate(clamFlat.seconds), clamFlat.infected);
        if (one.scanned == expectedFiles && many.scanned == expectedFiles)
            std::printf("ratio QzShellScan/clamscan: %.2f (1 session), %.2f (default), %.2f "
                        "(--no-archive against --scan-archive=no), %.2f (second pass)\n",
                        clam.seconds / one.seconds, clam.seconds / many.seconds,
                        clamFlat.seconds / flat.seconds, clam.seconds / again.seconds);
    }
    if (mounted)
        ::umount((corpus + "/samples").c_str());
    std::error_code ec;
    if (ok || !std::getenv("QZ_BENCH_KEEP"))
        fs::remove_all(root, ec);
    else
        std::printf("kept %s\n", root.c_str());
    return ok ? 0 : 1;
}
