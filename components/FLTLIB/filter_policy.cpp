/*
 * Keeps the filter's settings, process lists and cache of clean files, and decides from them
 * whether a process is exempt or a path is protected or excluded. CleanFiles pairs a user-space
 * cache with kernel ignore marks under one mutex, and an epoch taken before a scan decides whether
 * the result may still be stored. FilterPolicy guards its lists with a shared mutex, and holds
 * separate mutexes for the wake descriptor and for process reports. Protection changes follow one
 * order: change the list, clear the cache where marks could hide opens, bump protectionChanges,
 * wake the scanner. Process reports pass through reportImage, which tells the callback of the old
 * image's end and the new one's start.
 */
#include "components/FLTLIB/filter_policy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <ctime>

#include <fcntl.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "components/FLTLIB/proc_files.h"
#include "platform/debug.h"
#include "platform/process.h"
#include "platform/text.h"

namespace qz::fltlib {
namespace {

// Bounds the table of reported processes. reportImage prunes dead processes at this size but still
// adds its own entry, while reportIfUnknown adds nothing once the table is full.
constexpr std::size_t kMaxReported = 65536;
constexpr const char* kUnknownImage = "<unknown>";

// The enumerators count from 0 in the order of m_exceptions, so a fourth kind would need a larger
// array there.
std::size_t indexOf(ExceptionKind kind)
{
    return static_cast<std::size_t>(kind);
}

// An absolute folder from an option's UTF-16 text.
std::optional<std::string> folderFromOption(const void* data, std::uint32_t length)
{
    const auto text = textFromBytes(data, length);
    if (!text)
        return std::nullopt;
    return normalizeFolder(*text);
}

} // namespace

std::uint64_t CleanFiles::epoch() const
{
    std::lock_guard lock(m_mutex);
    return m_epoch;
}

// Runs under one lock from the epoch check to the last stamp check, so no clear() can fall between
// the cache entry and its mark.
void CleanFiles::remember(int fd, const struct stat& st, std::int64_t nowNs,
                          std::int64_t minimumAgeNs, std::uint64_t epoch, bool markable)
{
    std::lock_guard lock(m_mutex);
    // Any clear, attach or detach since the scan began has moved the epoch. With 7 taken before
    // the scan and 8 now, the clean answer is dropped and the file stays unknown.
    if (epoch != m_epoch)
        return;
    // The cache would forget everything to make room: the marks go with it, so that the two
    // never disagree.
    if (m_cache.size() >= ScanCache::kMaxEntries)
        clearLocked(false);
    // A file the cache declines gets no mark either, since a mark without an entry would let opens
    // through that the cache does not vouch for.
    if (!m_cache.insert(st, nowNs, minimumAgeNs))
        return;
    // From here on only the mark is at stake: when one of these conditions rules it out, the cache
    // entry stays and answers the opens by itself.
    if (m_fanotify < 0 || !m_kernelMarks || !markable || fd < 0 || m_marksRefused)
        return;
    // The clear also removes the entry inserted just above, so this file is scanned again at its
    // next open.
    if (m_marks >= kMaxMarks) {
        // Marks the kernel dropped on modification still count: start over.
        clearLocked(false);
        return;
    }
    if (fanotify_mark(m_fanotify, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, m_ignoreMask, fd,
                      nullptr) != 0) {
        // ENOSPC stops further attempts until a clear resets m_marksRefused. After another error
        // the next file tries again.
        if (errno == ENOSPC) {
            m_marksRefused = true;
            debug::output("FLTLIB: the kernel's fanotify mark limit is reached; clean files are "
                          "remembered in the filter only until the cache is cleared");
        }
        return;
    }
    // Counts marks added since the last clear, not marks still in place: neither the removal below
    // nor forget() lowers it.
    ++m_marks;
    // A write between the scan's status and the mark found no mark to drop; its times show it
    // (the file is old enough that any change moves ctime).
    struct stat now;
    if (::fstat(fd, &now) != 0 || !ScanCache::sameStamp(now, st)) {
        fanotify_mark(m_fanotify, FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK, m_ignoreMask, fd,
                      nullptr);
        m_cache.erase(st);
    }
}

// Works on the open descriptor, so a rename of the file does not matter. The entry goes even in
// the mode without kernel marks.
void CleanFiles::forget(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    std::lock_guard lock(m_mutex);
    m_cache.erase(st);
    if (m_fanotify < 0 || !m_kernelMarks || m_marks == 0)
        return;
    // ENOENT when there is none, or the kernel dropped it already.
    fanotify_mark(m_fanotify, FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK, m_ignoreMask, fd, nullptr);
}

void CleanFiles::clear()
{
    std::lock_guard lock(m_mutex);
    clearLocked(false);
}

void CleanFiles::clearWithInodeMarks()
{
    std::lock_guard lock(m_mutex);
    clearLocked(true);
}

// The caller holds m_mutex. The epoch moves first, which voids scans still under way. The flush
// removes the group's inode marks and leaves its mount marks, so watching goes on.
void CleanFiles::clearLocked(bool everyInodeMark)
{
    ++m_epoch;
    m_cache.clear();
    // The protected folders' marks are not in m_marks, so everyInodeMark forces the flush even
    // when the count is 0.
    if (m_fanotify >= 0 && m_kernelMarks && (m_marks > 0 || everyInodeMark) &&
        fanotify_mark(m_fanotify, FAN_MARK_FLUSH, 0, AT_FDCWD, "/") != 0)
        debug::output(std::string("FLTLIB: the ignore marks cannot be flushed: ") +
                      std::strerror(errno));
    m_marks = 0;
    m_marksRefused = false;
}

// A new group starts without ignore marks, hence the zero count. The new epoch keeps a scan begun
// under the previous group from adding its result to this one.
void CleanFiles::attach(int fanotify, bool kernelMarks, std::uint64_t ignoreMask)
{
    std::lock_guard lock(m_mutex);
    m_fanotify = fanotify;
    m_kernelMarks = kernelMarks;
    m_ignoreMask = ignoreMask;
    m_marks = 0;
    m_marksRefused = false;
    ++m_epoch;
}

// With m_fanotify at -1 the other methods skip their fanotify_mark calls. Cached entries are kept.
void CleanFiles::detach()
{
    std::lock_guard lock(m_mutex);
    m_fanotify = -1;
    m_kernelMarks = false;
    m_marks = 0;
    ++m_epoch;
}

std::size_t CleanFiles::markCount() const
{
    std::lock_guard lock(m_mutex);
    return m_marks;
}

void FilterPolicy::setWake(int eventFd)
{
    std::lock_guard lock(m_wakeMutex);
    m_wake = eventFd;
}

void FilterPolicy::wakeScanner()
{
    // Held over the write, so once setWake(-1) has returned no write to the old descriptor is
    // under way and its owner can close it.
    std::lock_guard lock(m_wakeMutex);
    if (m_wake < 0)
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
}

void FilterPolicy::storeValue(std::uint32_t option, std::uint64_t value)
{
    std::unique_lock lock(m_mutex);
    m_values[option] = value;
}

// The start time tells a process from a later one with the same id, and the image's device and
// inode tell one program from the next after an exec. A start time of 0 means the process could
// not be read; the image fields then stay 0 too.
FilterPolicy::Identity FilterPolicy::identityOf(pid_t pid)
{
    Identity identity;
    identity.startTime = processStartTime(pid);
    // Cached attributes only: an image on a stalled network file system must not stall us.
    struct statx image = {};
    if (identity.startTime && ::statx(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/exe").c_str(),
                                      AT_STATX_DONT_SYNC, STATX_INO, &image) == 0) {
        identity.imageDevice = makedev(image.stx_dev_major, image.stx_dev_minor);
        identity.imageInode = image.stx_ino;
    }
    return identity;
}

// The upper bound keeps the cast to a 32-bit pid_t positive: 2147483647 passes, 2147483648 would
// turn negative and is rejected.
bool FilterPolicy::validPid(std::uint64_t value)
{
    return value > 0 && value <= 0x7fffffffu;
}

std::int32_t FilterPolicy::addException(ExceptionKind kind, std::uint64_t pid)
{
    if (!validPid(pid))
        return FL_STATUS_INVALID_PARAMETER;
    const auto id = static_cast<pid_t>(pid);
    // Read before the lock is taken, so that slow /proc access does not hold up the event threads.
    // Listing an id again replaces its identity, which is how a process can be exempted anew after
    // an exec.
    const Identity identity = identityOf(id);
    if (identity.startTime == 0)
        return FL_STATUS_NOT_FOUND;
    std::unique_lock lock(m_mutex);
    m_exceptions[indexOf(kind)][id] = identity;
    return FL_STATUS_SUCCESS;
}

std::int32_t FilterPolicy::removeException(ExceptionKind kind, std::uint64_t pid)
{
    if (!validPid(pid))
        return FL_STATUS_INVALID_PARAMETER;
    std::unique_lock lock(m_mutex);
    return m_exceptions[indexOf(kind)].erase(static_cast<pid_t>(pid)) ? FL_STATUS_SUCCESS
                                                                      : FL_STATUS_NOT_FOUND;
}

void FilterPolicy::releaseExceptions()
{
    std::unique_lock lock(m_mutex);
    for (auto& list : m_exceptions)
        list.clear();
}

bool FilterPolicy::isExempt(pid_t pid)
{
    if (pid <= 0)
        return false;
    // Copied out so that the shared lock is gone before /proc is read and before forgetProcess
    // takes the same mutex exclusively, which would deadlock. The first list with the id decides.
    std::optional<Identity> expected;
    {
        std::shared_lock lock(m_mutex);
        for (const auto& list : m_exceptions) {
            if (const auto it = list.find(pid); it != list.end()) {
                expected = it->second;
                break;
            }
        }
    }
    if (!expected)
        return false;
    const Identity now = identityOf(pid);
    if (now == *expected)
        return true;
    if (now.startTime != expected->startTime)
        forgetProcess(pid); // the process is gone and its id went to another one
    // Otherwise it runs another program now (exec): not exempted while it does.
    return false;
}

void FilterPolicy::forgetProcess(pid_t pid)
{
    std::unique_lock lock(m_mutex);
    for (auto& list : m_exceptions)
        list.erase(pid);
}

namespace {

void notifyProcess(FlProcessNotifyCallback callback, pid_t pid, const std::string& image,
                   std::uint32_t kind)
{
    if (!callback)
        return;
    const std::u16string wide = text::fromUtf8(image);
    try {
        callback(static_cast<std::uint32_t>(pid), wide.c_str(), kind);
    } catch (...) { // a callback written in C++ must not end the library's thread
    }
}

} // namespace

// Call before events are handled: until then m_reportSince holds its largest value and every
// process counts as older.
void FilterPolicy::markReportStart()
{
    struct timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    const auto ticks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    // A tick back, so that a process started in the same tick counts as new.
    const std::uint64_t since = static_cast<std::uint64_t>(now.tv_sec) * ticks +
                                static_cast<std::uint64_t>(now.tv_nsec) * ticks / 1000000000u;
    m_reportSince = since > 0 ? since - 1 : 0;
}

bool FilterPolicy::reportEarlyExec(pid_t pid)
{
    if (pid <= 0 || processStartTime(pid) < m_reportSince.load())
        return false;
    const Identity identity = identityOf(pid);
    {
        // Taken also to wait for a report of this process that the other thread is making.
        std::lock_guard lock(m_reportMutex);
        // The lock is released before reportImage, which takes it itself. Should the other thread
        // report in between, reportImage finds the entry and returns without a second callback.
        if (const auto it = m_reported.find(pid);
            it != m_reported.end() && identity.startTime && it->second.identity == identity)
            return true;
    }
    reportImage(pid);
    return true;
}

bool FilterPolicy::reportIfUnknown(pid_t pid)
{
    if (pid <= 0)
        return false;
    std::optional<Identity> known;
    {
        std::lock_guard lock(m_reportMutex);
        if (const auto it = m_reported.find(pid); it != m_reported.end())
            known = it->second.identity;
    }
    // The mutex is free during the statx. A failed statx, as when the process has just ended,
    // reports nothing but still returns true.
    if (known) {
        // Known: only an exec since (a fork's child becoming a program) is news. One statx.
        struct statx image = {};
        if (::statx(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/exe").c_str(), AT_STATX_DONT_SYNC,
                    STATX_INO, &image) == 0 &&
            (makedev(image.stx_dev_major, image.stx_dev_minor) != known->imageDevice ||
             image.stx_ino != known->imageInode))
            reportImage(pid);
        // Reported now, or by the other thread while we looked (its report ended before the
        // lookup above could take the lock): worth asking the lists again.
        return true;
    }
    const std::uint64_t started = processStartTime(pid);
    if (started == 0)
        return false;
    if (started < m_reportSince.load()) {
        // Registered from the process list, if at all: remembered so that it costs one lookup
        // from now on, and so that its next exec reports the end of this image.
        const Identity identity = identityOf(pid);
        std::string image = process::imagePath(pid);
        std::lock_guard lock(m_reportMutex);
        // emplace leaves an entry the other thread may have added meanwhile untouched. When the
        // table is full the process is simply looked at again at its next open.
        if (m_reported.size() < kMaxReported)
            m_reported.emplace(pid, Reported{identity, std::move(image)});
        return false;
    }
    reportImage(pid);
    return true;
}

// The callback runs with m_reportMutex held, so it must not lead back into the report functions on
// the same thread. Adding or removing exceptions from it is possible, as those take only m_mutex.
void FilterPolicy::reportImage(pid_t pid)
{
    if (pid <= 0)
        return;
    const Identity identity = identityOf(pid);
    const std::string image = identity.startTime ? process::imagePath(pid) : kUnknownImage;
    std::lock_guard lock(m_reportMutex);
    std::string previous = kUnknownImage;
    // An exec from A to B finds A here and reports the end of A, then the start of B. A process
    // met for the first time reports the end of "<unknown>" instead.
    if (const auto it = m_reported.find(pid); it != m_reported.end()) {
        // Already told (the other thread came first): the same process, the same image file.
        if (identity.startTime && it->second.identity == identity && it->second.image == image)
            return;
        previous = it->second.image;
    }
    if (m_reported.size() >= kMaxReported) {
        // Exits were lost: drop the processes that are gone.
        for (auto it = m_reported.begin(); it != m_reported.end();)
            it = ::kill(it->first, 0) != 0 && errno == ESRCH ? m_reported.erase(it) : std::next(it);
    }
    m_reported[pid] = Reported{identity, image};
    const auto callback = processNotify.load();
    notifyProcess(callback, pid, previous, FL_PROCESS_ENDED);
    notifyProcess(callback, pid, image, FL_PROCESS_CREATED);
}

// The entry is erased before the callback, so a new process with the same id starts without a
// previous image. A process never met is reported as "<unknown>".
void FilterPolicy::reportExit(pid_t pid)
{
    std::lock_guard lock(m_reportMutex);
    std::string image = kUnknownImage;
    if (const auto it = m_reported.find(pid); it != m_reported.end()) {
        image = it->second.image;
        m_reported.erase(it);
    }
    notifyProcess(processNotify.load(), pid, image, FL_PROCESS_ENDED);
}

void FilterPolicy::forgetImages()
{
    std::lock_guard lock(m_reportMutex);
    m_reported.clear();
}

std::int32_t FilterPolicy::addProtectedProcess(std::uint64_t pid)
{
    sayProcessProtectionIsNotEnforced();
    if (!validPid(pid))
        return FL_STATUS_INVALID_PARAMETER;
    std::unique_lock lock(m_mutex);
    m_protectedProcesses.insert(static_cast<pid_t>(pid));
    return FL_STATUS_SUCCESS;
}

std::int32_t FilterPolicy::removeProtectedProcess(std::uint64_t pid)
{
    if (!validPid(pid))
        return FL_STATUS_INVALID_PARAMETER;
    std::unique_lock lock(m_mutex);
    const auto it = m_protectedProcesses.find(static_cast<pid_t>(pid));
    if (it == m_protectedProcesses.end())
        return FL_STATUS_NOT_FOUND;
    // Erasing by iterator removes one occurrence, where erasing by value would remove them all. An
    // id added twice needs two removals, and protectedProcessCount counts it twice.
    m_protectedProcesses.erase(it);
    return FL_STATUS_SUCCESS;
}

void FilterPolicy::clearProtectedProcesses()
{
    std::unique_lock lock(m_mutex);
    m_protectedProcesses.clear();
}

std::size_t FilterPolicy::protectedProcessCount() const
{
    std::shared_lock lock(m_mutex);
    return m_protectedProcesses.size();
}

void FilterPolicy::sayProcessProtectionIsNotEnforced()
{
    std::call_once(m_processProtectionNotice, [] {
        debug::output("FLTLIB: process protection cannot be enforced on Linux (root can end any "
                      "process); the protected process list is kept but not applied");
    });
}

// The new value is stored before the cache is cleared, and the clear voids scans in progress that
// judged the file markable under the old setting. The counter moves before the wake, so the woken
// scanner sees the change.
void FilterPolicy::setFileProtection(bool on)
{
    {
        std::unique_lock lock(m_mutex);
        m_fileProtection = on;
    }
    if (on)
        cache.clear(); // ignore marks below the folders would hide opens from the rule
    ++protectionChanges;
    wakeScanner();
}

std::int32_t FilterPolicy::addProtectedFolder(const void* data, std::uint32_t length)
{
    const auto folder = folderFromOption(data, length);
    if (!folder)
        return FL_STATUS_INVALID_PARAMETER;
    std::unique_lock lock(m_mutex);
    // A folder already listed is not added twice, but the call still succeeds, clears the cache
    // and wakes the scanner.
    if (std::find(m_protectedFolders.begin(), m_protectedFolders.end(), *folder) ==
        m_protectedFolders.end())
        m_protectedFolders.push_back(*folder);
    lock.unlock();
    // A file below it may carry an ignore mark, which would hide its opens from the rule.
    cache.clear();
    ++protectionChanges;
    wakeScanner();
    return FL_STATUS_SUCCESS;
}

// No cache clear is needed here: with fewer folders protected, an existing ignore mark cannot hide
// an open that the rule wants to see.
void FilterPolicy::clearProtectedFolders()
{
    {
        std::unique_lock lock(m_mutex);
        m_protectedFolders.clear();
    }
    ++protectionChanges;
    wakeScanner();
}

std::vector<std::string> FilterPolicy::protectedFolders() const
{
    std::shared_lock lock(m_mutex);
    return m_fileProtection ? m_protectedFolders : std::vector<std::string>{};
}

bool FilterPolicy::isProtectedPath(std::string_view path) const
{
    std::shared_lock lock(m_mutex);
    if (!m_fileProtection)
        return false;
    return std::any_of(m_protectedFolders.begin(), m_protectedFolders.end(),
                       [&](const std::string& folder) { return isUnderFolder(path, folder); });
}

std::int32_t FilterPolicy::addExcludedFolder(const void* data, std::uint32_t length)
{
    const auto folder = folderFromOption(data, length);
    if (!folder)
        return FL_STATUS_INVALID_PARAMETER;
    std::unique_lock lock(m_mutex);
    m_excludedFolders.push_back(*folder);
    return FL_STATUS_SUCCESS;
}

std::int32_t FilterPolicy::addExcludedExtension(const void* data, std::uint32_t length)
{
    const auto text = textFromBytes(data, length);
    const auto extension = text ? normalizeExtension(*text) : std::nullopt;
    if (!extension)
        return FL_STATUS_INVALID_PARAMETER;
    std::unique_lock lock(m_mutex);
    m_excludedExtensions.push_back(*extension);
    return FL_STATUS_SUCCESS;
}

void FilterPolicy::clearExcludedFolders()
{
    std::unique_lock lock(m_mutex);
    m_excludedFolders.clear();
}

void FilterPolicy::clearExcludedExtensions()
{
    std::unique_lock lock(m_mutex);
    m_excludedExtensions.clear();
}

// One matching folder or extension is enough. Folders are tried first, and with both lists empty
// nothing is excluded.
bool FilterPolicy::isExcluded(std::string_view path) const
{
    std::shared_lock lock(m_mutex);
    for (const auto& folder : m_excludedFolders)
        if (isUnderFolder(path, folder))
            return true;
    for (const auto& extension : m_excludedExtensions)
        if (hasExtension(path, extension))
            return true;
    return false;
}

// All or nothing: the pieces are collected aside, and one that cannot be normalized rejects the
// whole call and leaves the old list in place. The list is only stored; unlike the protection
// setters this wakes nobody.
std::int32_t FilterPolicy::setWatchList(const void* data, std::uint32_t length)
{
    const auto text = textFromBytes(data, length);
    if (!text)
        return FL_STATUS_INVALID_PARAMETER;
    std::vector<std::string> entries;
    for (const auto& piece : splitList(*text)) {
        const auto folder = normalizeFolder(piece);
        if (!folder)
            return FL_STATUS_INVALID_PARAMETER;
        entries.push_back(*folder);
    }
    std::unique_lock lock(m_mutex);
    m_watchList = std::move(entries);
    return FL_STATUS_SUCCESS;
}

std::vector<std::string> FilterPolicy::watchList() const
{
    std::shared_lock lock(m_mutex);
    return m_watchList;
}

} // namespace qz::fltlib
