#pragma once
// The filter's settings and lists, set through the option calls and read by the event threads.
// Every member is safe to use from several threads at once.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include "components/FLTLIB/filter_rules.h"
#include "components/FLTLIB/fltlib.h"

namespace qz::fltlib {

enum class ExceptionKind { Exception, Second, Helper };

// True on the library's own threads, from which the scanner cannot be stopped (it would wait
// for itself).
inline thread_local bool tOnLibraryThread = false;

class FilterPolicy
{
public:
    std::atomic<FlOnAccessScanCallback> onAccessScan{nullptr};
    std::atomic<FlCloseNotifyCallback> closeNotify{nullptr};
    std::atomic<FlProcessNotifyCallback> processNotify{nullptr};
    std::atomic<std::uint32_t> scanTimeoutMs{5000};
    // An infected file's open is let through (and still reported by the callback) instead of
    // refused.
    std::atomic<bool> notifyOnly{false};
    ScanCache cache;

    // Callbacks that no Linux event calls, and settings without effect: kept as given.
    void storeValue(std::uint32_t option, std::uint64_t value);

    // Exempted processes, each bound to its start time and image file.
    [[nodiscard]] std::int32_t addException(ExceptionKind kind, std::uint64_t pid);
    [[nodiscard]] std::int32_t removeException(ExceptionKind kind, std::uint64_t pid);
    void releaseExceptions();
    bool isExempt(pid_t pid);
    // The process ended: it leaves every list.
    void forgetProcess(pid_t pid);

    // Process events. The image a process runs now goes to the process-notify callback once:
    // the end of the image reported before (or "<unknown>") and the start of this one. Called
    // by the process connector's thread at each exec and, when an open is about to be refused,
    // by the event thread, which may see a new program before its exec event arrives.
    void reportImage(pid_t pid);
    // The event thread's form: only for a process started since markReportStart (the older
    // ones were registered from the process list) and not reported in its current image.
    // True when the process is a new one whose current image has now been reported (by this
    // call or, before it returned, by the other thread): its lists are worth asking again.
    bool reportEarlyExec(pid_t pid);
    // The cheap form for every scanned open: a process this library has not met before is
    // reported when it started since markReportStart, and remembered (unreported) when older;
    // a known one is reported again when it runs another image file now. True when the
    // process's current image has been reported (now or before): its lists may have changed.
    bool reportIfUnknown(pid_t pid);
    // Processes started from now on are the process connector's to report.
    void markReportStart();
    // The process ended: the end of its last reported image.
    void reportExit(pid_t pid);
    void forgetImages();

    // Process protection: a list only (see fltlib.h).
    [[nodiscard]] std::int32_t addProtectedProcess(std::uint64_t pid);
    [[nodiscard]] std::int32_t removeProtectedProcess(std::uint64_t pid);
    void clearProtectedProcesses();
    std::size_t protectedProcessCount() const;
    void sayProcessProtectionIsNotEnforced();

    // File-system protection.
    void setFileProtection(bool on);
    [[nodiscard]] std::int32_t addProtectedFolder(const void* data, std::uint32_t length);
    void clearProtectedFolders();
    bool isProtectedPath(std::string_view path) const;

    // On-access exclusions.
    [[nodiscard]] std::int32_t addExcludedFolder(const void* data, std::uint32_t length);
    [[nodiscard]] std::int32_t addExcludedExtension(const void* data, std::uint32_t length);
    void clearExcludedFolders();
    void clearExcludedExtensions();
    bool isExcluded(std::string_view path) const;

    // Mount points and folders to watch (empty: the registry or every real file system).
    [[nodiscard]] std::int32_t setWatchList(const void* data, std::uint32_t length);
    std::vector<std::string> watchList() const;

private:
    static bool validPid(std::uint64_t value);

    mutable std::shared_mutex m_mutex;
    std::map<std::uint32_t, std::uint64_t> m_values;
    // Who a process id stood for when it was listed.
    struct Identity
    {
        std::uint64_t startTime = 0;
        dev_t imageDevice = 0;
        ino_t imageInode = 0;
        bool operator==(const Identity&) const = default;
    };
    static Identity identityOf(pid_t pid);

    std::map<pid_t, Identity> m_exceptions[3];
    std::multiset<pid_t> m_protectedProcesses;
    bool m_fileProtection = true;
    std::vector<std::string> m_protectedFolders;
    std::vector<std::string> m_excludedFolders;
    std::vector<std::string> m_excludedExtensions;
    std::vector<std::string> m_watchList;
    std::once_flag m_processProtectionNotice;

    struct Reported
    {
        Identity identity;
        std::string image;
    };
    std::mutex m_reportMutex; // held over the callback, so ends and starts keep their order
    std::atomic<std::uint64_t> m_reportSince{~std::uint64_t{0}}; // clock ticks since boot
    std::unordered_map<pid_t, Reported> m_reported;
};

} // namespace qz::fltlib
