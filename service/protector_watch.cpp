#include "service/protector_watch.h"

#include <algorithm>

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/unique_fd.h"

#include "platform/paths.h"
#include "platform/text.h"
#include "service/diag_log.h"

namespace qz::svc {
namespace {

// How many searches (100 ms apart) wait for a started protector to appear.
constexpr int kSearchesAfterStart = 10;

} // namespace

ProtectorSystem realProtectorSystem()
{
    ProtectorSystem system;
    system.processes = [] { return process::enumerate(); };
    system.exists = [](const std::string& path) {
        struct stat st
        {};
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    // The started program's object goes at once: its exit is then collected as soon as it
    // ends, so a protector that died never lingers as a zombie that looks alive.
    system.start = [](const std::string& path) { return process::start(path, {}) != nullptr; };
    system.terminate = [](pid_t pid) { return process::terminate(pid); };
    system.watchProcess = [](pid_t pid) {
        return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    };
    return system;
}

pid_t findProtector(const std::vector<process::ProcessEntry>& processes, std::string_view folder)
{
    const std::string_view name = kProtectorName;
    for (const process::ProcessEntry& entry : processes) {
        const std::string_view file = paths::fileName(entry.imagePath);
        if (file.size() >= name.size() &&
            text::equalsIgnoreCase(file.substr(0, name.size()), name) &&
            text::equalsIgnoreCase(paths::parentFolder(entry.imagePath), folder))
            return entry.pid;
    }
    return 0;
}

ProtectorWatch::ProtectorWatch(std::string protectorPath, ProtectorSystem system)
    : m_path(std::move(protectorPath)), m_system(std::move(system))
{}

void ProtectorWatch::startProtector(sync::Event& stop, pid_t& protector)
{
    if (!m_system.exists(m_path))
        return;
    m_system.start(m_path);
    for (int search = 0; search < kSearchesAfterStart && protector == 0; ++search) {
        WaitPumping(100);
        protector = findProtector(m_system.processes(), paths::parentFolder(m_path));
        // A stop request is seen between searches; the stop itself is handled by the loop.
        if (stop.wait(0) == WAIT_OBJECT_0) {
            stop.set();
            return;
        }
    }
}

namespace {

// True when the process behind a pidfd has ended.
bool hasEnded(int fd)
{
    struct pollfd entry = {fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

} // namespace

void ProtectorWatch::run(sync::Event& stop)
{
    pid_t protector = findProtector(m_system.processes(), paths::parentFolder(m_path));
    std::vector<pid_t> previous;
    UniqueFd watched;
    pid_t watchedPid = 0;
    while (stop.wait(500) != WAIT_OBJECT_0) {
        if (protector == 0)
            startProtector(stop, protector);
        if (protector != 0 && protector != watchedPid && m_system.watchProcess) {
            watched.reset(m_system.watchProcess(protector));
            watchedPid = watched.valid() ? protector : 0;
            // The protector may have ended before the descriptor was taken: ask the list.
            if (watched.valid() &&
                findProtector(m_system.processes(), paths::parentFolder(m_path)) != protector) {
                watched.reset();
                watchedPid = 0;
                protector = 0;
                continue;
            }
        }
        if (watched.valid() && watchedPid == protector) {
            if (hasEnded(watched.get())) {
                watched.reset();
                watchedPid = 0;
                protector = 0;
                previous.clear();
            }
            continue;
        }
        const std::vector<process::ProcessEntry> entries = m_system.processes();
        if (entries.empty())
            continue;
        std::vector<pid_t> current;
        current.reserve(entries.size());
        for (const process::ProcessEntry& entry : entries)
            current.push_back(entry.pid);
        std::sort(current.begin(), current.end());
        if (current == previous)
            continue;
        if (protector != 0 && std::binary_search(previous.begin(), previous.end(), protector) &&
            !std::binary_search(current.begin(), current.end(), protector))
            protector = 0;
        // A protector found before the first list was taken is checked against this one.
        if (protector != 0 && previous.empty() &&
            !std::binary_search(current.begin(), current.end(), protector))
            protector = 0;
        previous = std::move(current);
    }
    endProtectors();
}

void ProtectorWatch::endProtectors()
{
    for (const process::ProcessEntry& entry : m_system.processes()) {
        if (entry.pid == 0 || !text::equalsIgnoreCase(entry.imagePath, m_path))
            continue;
        for (int attempt = 0; attempt < 4; ++attempt)
            if (m_system.terminate(entry.pid))
                break;
    }
}

} // namespace qz::svc
