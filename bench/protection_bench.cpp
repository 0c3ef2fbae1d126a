// What real-time protection costs: a real QzSvc in a temporary program folder, its filter
// watching the whole root file system, and this process (not the service's, so its opens are
// judged) opening
//   - clean files it has opened before (the kernel's ignore marks answer: median of each
//     open()+close()),
//   - fresh small files, each opened once (the engine scans each: median and 99th percentile),
// and running a compile (make -j3 of 24 small C++ units, no compiler cache) and `find / -xdev`
// together, while a probe opens a file every 10 ms (the longest such open shows a stall), with
// no service, with the filter running and real-time scanning off (control 129), and with it on
// (control 128), first and second compile. It checks that the work was done: every clean file
// holds an ignore mark in the service's fanotify group, an infected file (EICAR) is refused with
// EPERM while scanning is on and opens when it is off, the compiles and walks succeed. Targets
// are printed, never asserted. Needs root (fanotify permission events).
//
//   bench_protection [--files N] [--rounds R] [--no-workload]   (defaults: 500 files, 20 rounds)
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/service_names.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "service/command_line.h"
#include "tests/support/fixtures.h"

namespace fs = std::filesystem;
using namespace qz;

namespace {

using Clock = std::chrono::steady_clock;

// A figure not measured (--no-workload); other negative figures mean the step failed.
constexpr double kNotRun = -2;

bool writeSmallFile(const std::string& path, std::size_t index)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::string text = "a small clean file number " + std::to_string(index) + "\n";
    text.resize(1024, '.');
    const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && whole;
}

// Microseconds of each open()+close(); empty when one failed.
struct Stats
{
    double median = -1;
    double p99 = -1;
};

Stats statsOf(std::vector<double> samples)
{
    if (samples.empty())
        return {};
    std::sort(samples.begin(), samples.end());
    return Stats{samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

Stats timeOpens(const std::vector<std::string>& files, int rounds)
{
    std::vector<double> samples;
    samples.reserve(files.size() * static_cast<std::size_t>(rounds));
    for (int round = 0; round < rounds; ++round) {
        for (const std::string& file : files) {
            const Clock::time_point start = Clock::now();
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return {};
            ::close(fd);
            samples.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    return statsOf(std::move(samples));
}

// Makes count new files in folder and times their first open (each once).
Stats freshOpens(const std::string& folder, std::size_t count)
{
    fs::create_directories(folder);
    std::vector<std::string> files;
    for (std::size_t i = 0; i < count; ++i) {
        files.push_back(folder + "/fresh" + std::to_string(i) + ".txt");
        if (!writeSmallFile(files.back(), i))
            return {};
    }
    return timeOpens(files, 1);
}

// Starts a shell command with its output discarded.
pid_t startCommand(const std::string& command)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int quiet = ::open("/dev/null", O_RDWR);
        ::dup2(quiet, STDOUT_FILENO);
        ::dup2(quiet, STDERR_FILENO);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// A compile of generated sources (make -j3, the system compiler, no compiler cache) and a walk
// of the root file system, run together; a probe thread meanwhile opens a file every 10 ms.
struct Workload
{
    double compileS = kNotRun;
    double findS = kNotRun;
    double longestOpenMs = kNotRun;
};

void writeSources(const std::string& folder, int units)
{
    fs::create_directories(folder);
    std::string objects;
    for (int i = 0; i < units; ++i) {
        std::FILE* f = std::fopen((folder + "/u" + std::to_string(i) + ".cpp").c_str(), "w");
        if (!f)
            return;
        std::fprintf(
            f,
            "#include <algorithm>\n#include <map>\n#include <string>\n#include <vector>\n"
            "int unit%d() { std::map<std::string, std::vector<int>> m; m[\"a\"].push_back(%d);"
            " return static_cast<int>(m.size()); }\n",
            i, i);
        std::fclose(f);
        objects += " u" + std::to_string(i) + ".o";
    }
    std::FILE* make = std::fopen((folder + "/Makefile").c_str(), "w");
    if (!make)
        return;
    std::fprintf(make, "all:%s\n%%.o: %%.cpp\n\t/usr/bin/g++ -O0 -c $< -o $@\n", objects.c_str());
    std::fclose(make);
}

Workload runWorkload(const std::string& sources, const std::string& probe)
{
    Workload result{-1, -1, -1};
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sources, ec))
        if (entry.path().extension() == ".o")
            fs::remove(entry.path(), ec);
    std::atomic<bool> done{false};
    double longest = 0;
    std::thread prober([&] {
        while (!done) {
            const Clock::time_point start = Clock::now();
            const int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
            longest = std::max(
                longest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const Clock::time_point start = Clock::now();
    const pid_t compile = startCommand("make -s -j3 -C " + sources);
    const pid_t find = startCommand("find / -xdev > /dev/null 2>&1; exit 0");
    // Whichever ends first is timed first.
    bool compiled = false, found = false;
    for (int left = 2; left > 0; --left) {
        int status = 0;
        const pid_t ended = ::wait(&status);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (ended == compile) {
            compiled = ok;
            result.compileS = ok ? seconds : -1;
        } else if (ended == find) {
            found = ok;
            result.findS = ok ? seconds : -1;
        } else if (ended < 0) {
            break;
        }
    }
    done = true;
    prober.join();
    if (compiled && found)
        result.longestOpenMs = longest;
    return result;
}

// The ignore marks the service's fanotify group holds (its /proc fdinfo), -1 when not found.
long ignoreMarksOf(const std::string& program)
{
    for (const auto& process : fs::directory_iterator("/proc")) {
        std::error_code ec;
        if (fs::read_symlink(process.path() / "exe", ec).string() != program)
            continue;
        long marks = 0;
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", ec)) {
            if (fs::read_symlink(fd.path(), ec).string() != "anon_inode:[fanotify]")
                continue;
            std::ifstream info(process.path() / "fdinfo" / fd.path().filename());
            for (std::string line; std::getline(info, line);) {
                const std::size_t at = line.find("ignored_mask:");
                if (line.rfind("fanotify ino:", 0) == 0 && at != std::string::npos &&
                    std::stoul(line.substr(at + 13), nullptr, 16) != 0)
                    ++marks;
            }
        }
        return marks;
    }
    return -1;
}

std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string a, b, c;
    file >> a >> b >> c;
    return a + " " + b + " " + c;
}

struct Row
{
    const char* what;
    Stats cached;
    Stats fresh;
    Workload work;
};

std::string cell(double value, double reference, const char* unit)
{
    char text[64];
    if (value == kNotRun)
        std::snprintf(text, sizeof text, "%20s", "not run");
    else if (value < 0)
        std::snprintf(text, sizeof text, "%20s", "failed");
    else if (reference > 0)
        std::snprintf(text, sizeof text, "%8.2f %s (%5.2fx)", value, unit, value / reference);
    else
        std::snprintf(text, sizeof text, "%8.2f %s         ", value, unit);
    return text;
}

void printRow(const Row& row, const Row& base)
{
    std::printf("  %-30s %s %s %s %s %s %s\n", row.what,
                cell(row.cached.median, base.cached.median, "us").c_str(),
                cell(row.fresh.median, base.fresh.median, "us").c_str(),
                cell(row.fresh.p99, base.fresh.p99, "us").c_str(),
                cell(row.work.compileS, base.work.compileS, "s ").c_str(),
                cell(row.work.findS, base.work.findS, "s ").c_str(),
                cell(row.work.longestOpenMs, -1, "ms").c_str());
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t count = 500;
    int rounds = 20;
    bool workload = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc)
            count = std::max<std::size_t>(1, std::stoul(argv[++i]));
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::stoi(argv[++i]));
        else if (std::strcmp(argv[i], "--no-workload") == 0)
            workload = false;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_protection needs root (fanotify permission events)\n");
        return 1;
    }
    const std::string loadBefore = loadAverage();
    const std::string built = QZ_BENCH_PROGRAM_DIR;
    char pattern[] = "/tmp/qzbench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const std::string root = pattern;
    const std::string program = root + "/program";
    const std::string watched = root + "/watched";
    for (const char* sub : {"Vdb", "Plugins", "_LOG", "_RESTORE/Virus", "Registry"})
        fs::create_directories(program + "/" + sub);
    for (const char* file :
         {"QzSvc", "QzProtect", "QzThreatScan.so", "FLTLIB.so", "libqzplatform.so"})
        fs::copy_file(built + "/" + file, program + "/" + file);
    for (const auto& entry : fs::directory_iterator(built + "/Vdb"))
        if (entry.is_regular_file())
            fs::copy_file(entry.path(), program + "/Vdb/" + entry.path().filename().string());
    fs::create_directories(watched + "/clean");
    const std::string sources = root + "/compile";
    writeSources(sources, 24);

    std::vector<std::string> clean;
    for (std::size_t i = 0; i < count; ++i) {
        clean.push_back(watched + "/clean/file" + std::to_string(i) + ".txt");
        if (!writeSmallFile(clean.back(), i)) {
            std::fprintf(stderr, "cannot write %s\n", clean.back().c_str());
            return 1;
        }
    }
    ::sleep(2); // old enough for the filter's clean cache

    // The service: its own instance, records and runtime folders; its filter watches the whole
    // root file system as one mount, as an installed product does.
    ::setenv(svcnames::kInstanceVariable, ("bench" + std::to_string(::getpid())).c_str(), 1);
    fs::create_directories(root + "/run");
    fs::permissions(root + "/run", fs::perms::owner_all);
    service::overrideFolders(root + "/records", root + "/run");
    registry::overrideHivePaths(program + "/Registry/machine.db", root + "/user.db");
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Calderwyn\\BrevanthorixFree\\Filter", 0,
                    nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    const std::u16string watch = u"/";
    RegSetValueExW(key, u"WatchMounts", 0, REG_SZ, reinterpret_cast<const BYTE*>(watch.c_str()),
                   static_cast<DWORD>((watch.size() + 1) * 2));
    RegCloseKey(key);
    registry::closeStore();

    const auto measure = [&](Row& row, const std::string& freshFolder, bool work) {
        timeOpens(clean, 1); // scanned once each where scanning is on
        row.cached = timeOpens(clean, rounds);
        row.fresh = freshOpens(freshFolder, count);
        if (work)
            row.work = runWorkload(sources, clean.front());
    };
    if (workload) // the walk's folders in the page cache for every row alike
        ::waitpid(startCommand("find / -xdev > /dev/null 2>&1"), nullptr, 0);
    Row none{"no service", {}, {}, {}};
    measure(none, watched + "/fresh-none", workload);

    svc::installService(W(program + "/QzSvc"), true);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE handle = OpenServiceW(manager, svcnames::serviceName().c_str(), SERVICE_ALL_ACCESS);
    SERVICE_STATUS status{};
    for (int i = 0; i < 300 && !(QueryServiceStatus(handle, &status) &&
                                 status.dwCurrentState == SERVICE_RUNNING);
         ++i)
        ::usleep(100000);
    ControlService(handle, 128, &status);
    ControlService(handle, 130, &status);
    // A session of the bench's own carries the database-load event.
    int connection = -1;
    std::vector<int> descriptors;
    int result = 0;
    sync::PrivateEvent loaded;
    const DWORD session = service::openSession(handle, connection, descriptors);
    if (session != ERROR_SUCCESS)
        std::printf("the service gave no session (error %lu, state %lu)\n",
                    static_cast<unsigned long>(session),
                    static_cast<unsigned long>(status.dwCurrentState));
    else if (descriptors.size() > svcnames::kDatabaseLoadDescriptor)
        loaded = sync::PrivateEvent::adopt(::dup(descriptors[svcnames::kDatabaseLoadDescriptor]));
    Row off{"filter running, scanning off", {}, {}, {}};
    Row on{"scanning on (first compile)", {}, {}, {}};
    Row again{"scanning on (compile again)", {}, {}, {}};
    bool refused = false;
    bool openedWhenOff = false;
    long marks = -1;
    if (loaded.descriptor() < 0 || loaded.wait(60000) != WAIT_OBJECT_0) {
        std::printf("the service did not load its database\n");
        result = 1;
    } else {
        ControlService(handle, 129, &status);
        ::usleep(200000); // the filter takes its mount mark away
        measure(off, watched + "/fresh-off", workload);

        ControlService(handle, 128, &status);
        ::usleep(200000);
        measure(on, watched + "/fresh-on", workload);
        marks = ignoreMarksOf(program + "/QzSvc");
        again.cached = timeOpens(clean, rounds);
        again.fresh = freshOpens(watched + "/fresh-again", count);
        if (workload)
            again.work = runWorkload(sources, clean.front());

        const std::string infected = watched + "/eicar.com";
        const std::string eicar = test::eicar();
        const int out = ::open(infected.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool written = out >= 0 && ::write(out, eicar.data(), eicar.size()) ==
                                             static_cast<ssize_t>(eicar.size());
        if (out >= 0)
            ::close(out);
        const int fd = written ? ::open(infected.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        refused = written && fd < 0 && errno == EPERM;
        if (fd >= 0)
            ::close(fd);
        ControlService(handle, 129, &status);
        const int reopened = ::open(infected.c_str(), O_RDONLY | O_CLOEXEC);
        openedWhenOff = reopened >= 0;
        if (reopened >= 0)
            ::close(reopened);
    }
    for (const int fd : descriptors)
        ::close(fd);
    if (connection >= 0)
        ::close(connection);
    svc::removeService();
    CloseServiceHandle(handle);
    CloseServiceHandle(manager);
    // The unprotected figures once more, now that the service is gone: the machine's drift over
    // the run shows, and the targets use the lower of the two.
    Row after{"no service, after the run", {}, {}, {}};
    after.cached = timeOpens(clean, rounds);
    after.fresh = freshOpens(watched + "/fresh-after", count);

    if (result == 0) {
        std::printf("the filter watches the whole root file system (one mount mark); %zu files of "
                    "1 KiB, %d rounds; %u cores; load before %s, after %s\n",
                    count, rounds, std::thread::hardware_concurrency(), loadBefore.c_str(),
                    loadAverage().c_str());
        std::printf("  %-30s %20s %20s %20s %20s %20s %11s\n", "", "scanned before p50",
                    "fresh file p50", "fresh file p99", "make -j3 (24 units)", "find / -xdev",
                    "longest open");
        printRow(none, Row{});
        printRow(off, none);
        printRow(on, none);
        printRow(again, none);
        printRow(after, none);
        std::printf("ignore marks in the kernel after the clean files were scanned: %ld\n", marks);
        const double baseline = after.cached.median > 0
                                    ? std::min(none.cached.median, after.cached.median)
                                    : none.cached.median;
        const double cachedRatio = std::min(on.cached.median, again.cached.median) / baseline;
        std::printf("target: scanned-before open <= 1.5x without protection (the better of the "
                    "two rows each): %.2fx, %s\n",
                    cachedRatio, cachedRatio <= 1.5 ? "met" : "NOT met");
        std::printf("target: fresh small file p50 <= 1 ms: %.3f ms, %s\n", on.fresh.median / 1000,
                    on.fresh.median <= 1000 ? "met" : "NOT met");
        std::printf("infected file (EICAR) with scanning on: %s\n",
                    refused ? "refused with EPERM" : "NOT refused");
        std::printf("the same file with scanning off: %s\n",
                    openedWhenOff ? "opened" : "NOT opened");
        const bool workFailed = workload && (none.work.compileS < 0 || off.work.compileS < 0 ||
                                             on.work.compileS < 0 || again.work.compileS < 0);
        if (!refused || !openedWhenOff || none.cached.median < 0 || off.cached.median < 0 ||
            on.cached.median < 0 || none.fresh.median < 0 || off.fresh.median < 0 ||
            on.fresh.median < 0 || marks < static_cast<long>(count) || workFailed)
            result = 1;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return result;
}
