// On-demand throughput of the service path: a real QzSvc in a temporary program folder scans a
// corpus of files copied from /usr, one ScanQuery at a time through the manual scan channel, as
// a client sends them; then clamscan scans the same corpus with the same signature database.
// Prints files/s and MB/s of both and their ratio.
//
//   bench_service [--files N] [--max-bytes B]      (defaults: 3000 files of at most 1 MiB)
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

#include "bench/bench_corpus.h"
#include "common/service_names.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "service/command_line.h"

namespace fs = std::filesystem;
using namespace qz;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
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
    for (const char* file : {"QzSvc", "QzProtect", "QzThreatScan.so", "FLTLIB.so"})
        fs::copy_file(built + "/" + file, program + "/" + file);
    // The service's signatures: the files of Vdb (the malware rules below it are the front end's).
    for (const auto& entry : fs::directory_iterator(built + "/Vdb"))
        if (entry.is_regular_file())
            fs::copy_file(entry.path(), program + "/Vdb/" + entry.path().filename().string());
    fs::create_directories(root + "/unwatched");

    std::vector<std::string> files;
    const std::uint64_t bytes = bench::buildCorpus(root + "/corpus", count, maxBytes, files);
    std::printf("corpus: %zu files, %.1f MB from /usr\n", files.size(), bytes / 1e6);

    // The service: its own instance, records and runtime folders; the filter watches nothing
    // of the machine (an empty folder of its own).
    ::setenv(svcnames::kInstanceVariable, ("bench" + std::to_string(::getpid())).c_str(), 1);
    fs::create_directories(root + "/run");
    fs::permissions(root + "/run", fs::perms::owner_all);
    service::overrideFolders(root + "/records", root + "/run");
    registry::overrideHivePaths(program + "/Registry/machine.db", root + "/user.db");
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Calderwyn\\BrevanthorixFree\\Filter", 0,
                    nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    const std::u16string watch = W(root + "/unwatched");
    RegSetValueExW(key, u"WatchMounts", 0, REG_SZ, reinterpret_cast<const BYTE*>(watch.c_str()),
                   static_cast<DWORD>((watch.size() + 1) * 2));
    RegCloseKey(key);
    registry::closeStore();

    svc::installService(W(program + "/QzSvc"), true);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE handle = OpenServiceW(manager, svcnames::serviceName().c_str(), SERVICE_ALL_ACCESS);
    SERVICE_STATUS status{};
    for (int i = 0; i < 300 && !(QueryServiceStatus(handle, &status) &&
                                 status.dwCurrentState == SERVICE_RUNNING);
         ++i)
        ::usleep(100000);
    ControlService(handle, 130, &status);
    // A session of the bench's own: the database-load event and the manual scan channel.
    int connection = -1;
    std::vector<int> descriptors;
    if (service::openSession(handle, connection, descriptors) != ERROR_SUCCESS) {
        std::printf("the service gave no session\n");
        svc::removeService();
        return 1;
    }
    const auto take = [&](std::size_t index) { return ::dup(descriptors.at(index)); };
    sync::PrivateEvent loaded = sync::PrivateEvent::adopt(take(svcnames::kDatabaseLoadDescriptor));
    if (loaded.wait(60000) != WAIT_OBJECT_0) {
        std::printf("the service did not load its database\n");
        svc::removeService();
        return 1;
    }

    const svcnames::Channel query = svcnames::MScanQuery;
    sync::PrivateSection section = sync::PrivateSection::adopt(
        take(svcnames::sessionDescriptorIndex(query, svcnames::SectionPart)), 1000);
    sync::PrivateEvent read = sync::PrivateEvent::adopt(
        take(svcnames::sessionDescriptorIndex(query, svcnames::ReadEventPart)));
    sync::PrivateEvent write = sync::PrivateEvent::adopt(
        take(svcnames::sessionDescriptorIndex(query, svcnames::WriteEventPart)));
    for (const int fd : descriptors)
        ::close(fd);
    std::size_t served = 0;
    const Clock::time_point serviceStart = Clock::now();
    for (const std::string& file : files) {
        if (read.wait(30000) != WAIT_OBJECT_0)
            break;
        const std::u16string path = W(file);
        std::memcpy(section.data(), path.c_str(), (path.size() + 1) * 2);
        write.set();
        ++served;
    }
    read.wait(30000); // the last request is done
    const double serviceSeconds = seconds(serviceStart);
    ::close(connection);
    svc::removeService();
    CloseServiceHandle(handle);
    CloseServiceHandle(manager);

    const Clock::time_point emptyStart = Clock::now();
    fs::create_directories(root + "/empty");
    const int emptyCode = bench::runClamscan(program + "/Vdb", root + "/empty").exitCode;
    const double clamStartup = seconds(emptyStart);
    const Clock::time_point clamStart = Clock::now();
    const int clamCode = bench::runClamscan(program + "/Vdb", root + "/corpus").exitCode;
    const double clamSeconds = seconds(clamStart);

    std::printf("service path: %zu files in %.2f s: %.0f files/s, %.1f MB/s\n", served,
                serviceSeconds, served / serviceSeconds, bytes / 1e6 / serviceSeconds);
    if (emptyCode == 127 || clamCode == 127) {
        std::printf("clamscan is not installed (Debian package clamav): no comparison\n");
    } else {
        const double clamWork = clamSeconds - clamStartup;
        std::printf("clamscan:     %zu files in %.2f s (%.2f s of it start-up): %.0f files/s, "
                    "%.1f MB/s; without start-up %.0f files/s\n",
                    files.size(), clamSeconds, clamStartup, files.size() / clamSeconds,
                    bytes / 1e6 / clamSeconds, files.size() / clamWork);
        std::printf("ratio service/clamscan: %.2f (files/s), %.2f without clamscan's start-up\n",
                    clamSeconds / serviceSeconds, clamWork / serviceSeconds);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
