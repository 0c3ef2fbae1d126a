// What real-time protection costs an ordinary open()+close(): a real QzSvc in a temporary
// program folder, its filter watching one folder of its own, and this process (not the
// service's, so its opens are judged) opening
//   - clean files it has opened before (the filter's clean cache answers),
//   - fresh small files, each opened once (the engine scans each),
// with no service, with the filter running and real-time scanning off (control 129), and with
// it on (control 128). Last, it checks that an infected file (EICAR) is refused with EPERM while
// scanning is on. Needs root (fanotify permission events).
//
//   bench_protection [--files N] [--rounds R]      (defaults: 500 files, 20 rounds)
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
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

// Microseconds per open()+close() over the files, rounds times each; negative when one failed.
double timeOpens(const std::vector<std::string>& files, int rounds)
{
    const Clock::time_point start = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        for (const std::string& file : files) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return -1;
            ::close(fd);
        }
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return us / (static_cast<double>(files.size()) * rounds);
}

// Makes count new files in folder and times their first open (each once).
double freshOpens(const std::string& folder, std::size_t count)
{
    std::vector<std::string> files;
    for (std::size_t i = 0; i < count; ++i) {
        files.push_back(folder + "/fresh" + std::to_string(i) + ".txt");
        if (!writeSmallFile(files.back(), i))
            return -1;
    }
    return timeOpens(files, 1);
}

struct Row
{
    const char* what;
    double cached = -1;
    double fresh = -1;
};

void printRow(const Row& row, const Row& base)
{
    const auto cell = [](double value, double reference) {
        char text[64];
        if (value < 0)
            std::snprintf(text, sizeof text, "%22s", "failed");
        else if (reference > 0)
            std::snprintf(text, sizeof text, "%9.2f us (%6.1fx)", value, value / reference);
        else
            std::snprintf(text, sizeof text, "%9.2f us          ", value);
        return std::string(text);
    };
    std::printf("  %-34s %s   %s\n", row.what, cell(row.cached, base.cached).c_str(),
                cell(row.fresh, base.fresh).c_str());
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t count = 500;
    int rounds = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--files") == 0)
            count = std::max<std::size_t>(1, std::stoul(argv[i + 1]));
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::stoi(argv[i + 1]));
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_protection needs root (fanotify permission events)\n");
        return 1;
    }
    const std::string built = QZ_BENCH_PROGRAM_DIR;
    char pattern[] = "/tmp/qzbench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const std::string root = pattern;
    const std::string program = root + "/program";
    const std::string watched = root + "/watched";
    for (const char* sub : {"Vdb", "Plugins", "_LOG", "_RESTORE/Virus", "Registry"})
        fs::create_directories(program + "/" + sub);
    for (const char* file : {"QzSvc", "QzProtect", "QzThreatScan.so", "FLTLIB.so"})
        fs::copy_file(built + "/" + file, program + "/" + file);
    for (const auto& entry : fs::directory_iterator(built + "/Vdb"))
        if (entry.is_regular_file())
            fs::copy_file(entry.path(), program + "/Vdb/" + entry.path().filename().string());
    // Every folder before the service starts: the filter marks the folders that exist then.
    for (const char* sub : {"/clean", "/fresh-none", "/fresh-off", "/fresh-on"})
        fs::create_directories(watched + sub);

    std::vector<std::string> clean;
    for (std::size_t i = 0; i < count; ++i) {
        clean.push_back(watched + "/clean/file" + std::to_string(i) + ".txt");
        if (!writeSmallFile(clean.back(), i)) {
            std::fprintf(stderr, "cannot write %s\n", clean.back().c_str());
            return 1;
        }
    }
    ::sleep(2); // old enough for the filter's clean cache

    // The service: its own instance, records and runtime folders; the filter watches only the
    // bench's folder.
    ::setenv(svcnames::kInstanceVariable, ("bench" + std::to_string(::getpid())).c_str(), 1);
    fs::create_directories(root + "/run");
    fs::permissions(root + "/run", fs::perms::owner_all);
    service::overrideFolders(root + "/records", root + "/run");
    registry::overrideHivePaths(program + "/Registry/machine.db", root + "/user.db");
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Calderwyn\\BrevanthorixFree\\Filter", 0,
                    nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    const std::u16string watch = W(watched);
    RegSetValueExW(key, u"WatchMounts", 0, REG_SZ, reinterpret_cast<const BYTE*>(watch.c_str()),
                   static_cast<DWORD>((watch.size() + 1) * 2));
    RegCloseKey(key);
    registry::closeStore();

    Row none{"no service"};
    timeOpens(clean, 1);
    none.cached = timeOpens(clean, rounds);
    none.fresh = freshOpens(watched + "/fresh-none", count);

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
    sync::NamedEvent loaded =
        sync::NamedEvent::create(svcnames::objectName(svcnames::kDatabaseLoadEvent), true, false);
    int result = 0;
    Row off{"filter running, scanning off"};
    Row on{"real-time scanning on"};
    bool refused = false;
    bool openedWhenOff = false;
    if (loaded.wait(60000) != WAIT_OBJECT_0) {
        std::printf("the service did not load its database\n");
        result = 1;
    } else {
        ControlService(handle, 129, &status);
        timeOpens(clean, 1);
        off.cached = timeOpens(clean, rounds);
        off.fresh = freshOpens(watched + "/fresh-off", count);

        ControlService(handle, 128, &status);
        timeOpens(clean, 1); // scanned once each, then answered by the clean cache
        on.cached = timeOpens(clean, rounds);
        on.fresh = freshOpens(watched + "/fresh-on", count);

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
        const int again = ::open(infected.c_str(), O_RDONLY | O_CLOEXEC);
        openedWhenOff = again >= 0;
        if (again >= 0)
            ::close(again);
    }
    svc::removeService();
    CloseServiceHandle(handle);
    CloseServiceHandle(manager);

    if (result == 0) {
        std::printf("open()+close() of 1 KiB files in a watched folder, %zu files\n", count);
        std::printf("  %-34s %22s   %22s\n", "", "clean, opened before", "fresh, first open");
        std::printf("  %-34s %22s   %22s\n", "", std::to_string(rounds).append(" rounds").c_str(),
                    "once each");
        printRow(none, Row{});
        printRow(off, none);
        printRow(on, none);
        std::printf("infected file (EICAR) with scanning on: %s\n",
                    refused ? "refused with EPERM" : "NOT refused");
        std::printf("the same file with scanning off: %s\n",
                    openedWhenOff ? "opened" : "NOT opened");
        if (!refused || !openedWhenOff || none.cached < 0 || off.cached < 0 || on.cached < 0 ||
            none.fresh < 0 || off.fresh < 0 || on.fresh < 0)
            result = 1;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return result;
}
