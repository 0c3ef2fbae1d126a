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

// Files found clean. The user-space cache answers every open it knows; where the scanner's
// watches are whole mounts, each file remembered also gets a fanotify ignore mark, so that the
// kernel stops asking about it at all. An ignore mark is added without
// FAN_MARK_IGNORED_SURV_MODIFY: the kernel drops it at the file's next modify event (write,
// truncate, fallocate, copy_file_range...), and the scanner's FAN_CLOSE_WRITE events drop it
// too (a shared writable mapping changes a file without a modify event; so that no user can
// use one to change a marked file behind the mark, only files that root alone may write get
// one, see onlyRootMayWrite). clear() drops every
// ignore mark at once (FAN_MARK_FLUSH of the group's inode marks, which in that mode are ignore
// marks only) and every cached entry.
class CleanFiles
{
public:
    // The kernel's limit is shared by every fanotify group of root: stay well below it.
    static constexpr std::size_t kMaxMarks = 16384;

    bool contains(const struct stat& st) const { return m_cache.contains(st); }
    // Taken before a scan starts: a clear() during the scan voids its clean answer.
    std::uint64_t epoch() const;
    // A scan that started at epoch found the file of fd (status st, taken at nowNs) clean.
    // markable: the file may get an ignore mark (not under a protected folder).
    void remember(int fd, const struct stat& st, std::int64_t nowNs, std::int64_t minimumAgeNs,
                  std::uint64_t epoch, bool markable);
    // The file of fd was closed after a write: forgotten, and its ignore mark removed.
    void forget(int fd);
    // Every entry and every ignore mark goes.
    void clear();
    // The same, and every other inode mark of the group too (the protected folders' marks of
    // the scanning-off mode).
    void clearWithInodeMarks();
    // The scanner's group; kernelMarks when every watch is a mount mark. -1 detaches.
    void attach(int fanotify, bool kernelMarks, std::uint64_t ignoreMask);
    void detach();
    std::size_t markCount() const;
    std::size_t size() const { return m_cache.size(); }

private:
    void clearLocked(bool everyInodeMark);

    mutable std::mutex m_mutex;
    ScanCache m_cache;
    std::uint64_t m_epoch = 0;
    int m_fanotify = -1;
    bool m_kernelMarks = false;
    bool m_marksRefused = false; // the kernel's mark limit was met: no more until a clear
    std::uint64_t m_ignoreMask = 0;
    std::size_t m_marks = 0;
};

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
    // On-access scanning (FL_OPTION_ON_ACCESS_SCANNING): off, nothing is handed to a slot.
    std::atomic<bool> onAccessScanning{true};
    CleanFiles cache;

    // The scanner's eventfd, written when a setting changes what must be marked.
    void setWake(int eventFd);
    void wakeScanner();
    // Bumped whenever the protected folders or their setting change.
    std::atomic<std::uint64_t> protectionChanges{0};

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
    // The protected folders while the rule is on (empty when off).
    std::vector<std::string> protectedFolders() const;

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
    std::mutex m_wakeMutex;
    int m_wake = -1;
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
