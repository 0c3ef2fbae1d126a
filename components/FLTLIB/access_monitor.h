#pragma once
// On-access scanning over fanotify: one dispatcher thread reads the permission events and
// answers those it can decide at once; one thread per slot hands the others to the on-access
// callback. Every event is answered, at the latest when the scan timeout passes.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include "components/FLTLIB/filter_policy.h"

struct fanotify_event_metadata;

namespace qz::fltlib {

class AccessMonitor
{
public:
    static constexpr unsigned kMaxSlots = 6;
    // Events held for a slot at most; beyond it the kernel keeps them (and their openers).
    static constexpr std::size_t kMaxQueued = 128;

    explicit AccessMonitor(FilterPolicy& policy);
    ~AccessMonitor();
    AccessMonitor(const AccessMonitor&) = delete;
    AccessMonitor& operator=(const AccessMonitor&) = delete;

    // Marks the watch list (empty: every real file system) and starts the threads.
    [[nodiscard]] std::int32_t start(unsigned slotCount, const std::vector<std::string>& watchList);
    // Answers everything "allow", removes the marks and ends the threads; no callback runs
    // after it returns.
    void stop();

private:
    struct PendingEvent
    {
        int fd = -1;
        pid_t process = 0;
        pid_t thread = 0;
        bool exec = false;     // the open of a program being started (FAN_OPEN_EXEC_PERM)
        bool markable = false; // not under a protected folder: may get an ignore mark
        std::uint64_t sequence = 0;
        bool hasPath = false;
        std::u16string path;
        struct stat status = {};
        std::int64_t statusTimeNs = 0;
        std::int64_t minimumCleanAgeNs = 0;
        std::chrono::steady_clock::time_point deadline;
        bool answered = false;
    };
    using EventPointer = std::shared_ptr<PendingEvent>;

    std::int32_t markDefaultMounts();
    std::int32_t markWatches();
    // Scanning off (in the mounts-only mode): the mount marks go and only the protected
    // folders stay marked, for the file-system protection rule. Run on the dispatcher.
    void applySettings();
    std::int32_t markWatchList(const std::vector<std::string>& watchList);
    // fanotify_mark with the event mask (and extra flags), errno kept for the caller's message.
    bool mark(unsigned flags, std::uint64_t extra, const std::string& path);
    bool markMount(const std::string& mountPoint);
    std::size_t markFolderTree(const std::string& folder);

    void dispatcherMain();
    void readEvents();
    void handleEvent(const fanotify_event_metadata& event);
    void answerExpired();
    int pollTimeoutLocked() const;
    bool hasHealthySlotLocked(std::chrono::steady_clock::time_point now) const;
    void allowAndClose(int fd);
    void respond(int fd, bool allow);
    void wake();

    void slotMain(unsigned slot);
    void answerScanned(const PendingEvent& event, std::int32_t answer, int keptFd,
                       std::uint64_t epoch);
    // The open of an exec whose program was scanned and let through: its FAN_OPEN_PERM event,
    // which follows for the same open, is let through without a second scan.
    void rememberExec(const PendingEvent& event);
    bool takeRememberedExec(pid_t thread, const struct stat& status);

    FilterPolicy& m_policy;
    int m_fanotify = -1;
    int m_wake = -1;
    int m_mounts = -1;            // /proc/self/mounts, watched for new mounts in the default mode
    std::uint64_t m_markMask = 0; // FAN_OPEN_PERM, with FAN_OPEN_EXEC_PERM where the kernel has it
    std::vector<std::string> m_watchList;
    bool m_mountsOnly = false;   // every watch is a mount mark: ignore marks are used
    bool m_mountsMarked = false; // the mount marks are in place (scanning on)
    std::uint64_t m_protectionApplied = 0;
    unsigned m_slotCount = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_quit{false};
    std::atomic<std::uint64_t> m_sequence{0};

    mutable std::mutex m_mutex;
    std::condition_variable m_slotWake;
    std::deque<EventPointer> m_queue;
    EventPointer m_current[kMaxSlots];
    bool m_stopSlots = false;
    bool m_readPaused = false;

    struct RememberedExec
    {
        dev_t device;
        ino_t inode;
        std::chrono::steady_clock::time_point until;
    };
    std::mutex m_execMutex;
    std::unordered_map<pid_t, RememberedExec> m_execs;

    std::thread m_dispatcher;
    std::vector<std::thread> m_slots;
};

} // namespace qz::fltlib
