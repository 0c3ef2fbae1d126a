#include "components/FLTLIB/access_monitor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "components/FLTLIB/proc_files.h"
#include "platform/debug.h"
#include "platform/text.h"

namespace qz::fltlib {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kPermissionEvents = FAN_OPEN_PERM | FAN_ACCESS_PERM | FAN_OPEN_EXEC_PERM;
// Folders marked below one watched folder at most (each mark pins an inode).
constexpr std::size_t kMaxFolderMarks = 8192;

void say(const std::string& line)
{
    debug::output("FLTLIB: " + line);
}

std::int64_t wallClockNs()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return toNanoseconds(now);
}

std::int32_t callOnAccess(FlOnAccessScanCallback callback, unsigned slot, pid_t process,
                          const char16_t* path, std::int64_t* handle, std::uint64_t sequence)
{
    try {
        return callback(slot, static_cast<std::uint64_t>(process), path, handle,
                        static_cast<std::uint64_t>(process), sequence);
    } catch (...) { // a callback written in C++ must not take the slot thread down
        return FL_ANSWER_CONTINUE;
    }
}

// The existing folders that folder names, compared without regard to ASCII case (the service
// gives its folders in capital letters). Symbolic links are not followed.
std::vector<std::string> existingFolders(const std::string& folder)
{
    std::vector<std::string> found{"/"};
    std::size_t start = 1;
    while (start < folder.size() && !found.empty()) {
        const std::size_t end = std::min(folder.find('/', start), folder.size());
        const std::string part = folder.substr(start, end - start);
        start = end + 1;
        if (part.empty())
            continue;
        std::vector<std::string> next;
        for (const std::string& parent : found) {
            DIR* dir = ::opendir(parent.c_str());
            if (!dir)
                continue;
            while (const dirent* item = ::readdir(dir)) {
                if (::strcasecmp(item->d_name, part.c_str()) != 0)
                    continue;
                const std::string child = (parent == "/" ? "" : parent) + "/" + item->d_name;
                struct stat st;
                if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                    next.push_back(child);
            }
            ::closedir(dir);
        }
        found = std::move(next);
    }
    return found;
}

} // namespace

AccessMonitor::AccessMonitor(FilterPolicy& policy) : m_policy(policy) {}

AccessMonitor::~AccessMonitor()
{
    stop();
}

std::int32_t AccessMonitor::start(unsigned slotCount, const std::vector<std::string>& watchList)
{
    if (m_fanotify >= 0)
        return FL_STATUS_BUSY;
    if (slotCount == 0 || slotCount > kMaxSlots)
        return FL_STATUS_INVALID_PARAMETER;
    // FAN_REPORT_TID: the opening thread, whose system call tells the open's mode. Event
    // descriptors are non-blocking so that opening a FIFO for the scanner never waits.
    m_fanotify = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_TID,
                               O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK);
    if (m_fanotify < 0) {
        const int error = errno;
        say(std::string("fanotify_init failed: ") + std::strerror(error));
        return error == EPERM ? FL_STATUS_ACCESS_DENIED : FL_STATUS_NOT_SUPPORTED;
    }
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
        const int error = errno;
        ::close(m_fanotify);
        m_fanotify = -1;
        return -error;
    }
    m_markMask = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM;
    m_watchList = watchList;
    m_mountsOnly = true; // until a watch entry needs an inode mark
    const std::int32_t marked = markWatches();
    if (marked <= 0) {
        say("nothing could be watched; the scanner does not start");
        ::close(m_fanotify);
        ::close(m_wake);
        if (m_mounts >= 0)
            ::close(m_mounts);
        m_fanotify = m_wake = m_mounts = -1;
        return FL_STATUS_NO_WATCH;
    }
    m_mountsMarked = true;
    m_protectionApplied = m_policy.protectionChanges.load();
    m_policy.cache.attach(m_fanotify, m_mountsOnly, m_markMask);
    m_policy.setWake(m_wake);
    if (!m_mountsOnly)
        say("a watch entry is a folder or a file: clean files are remembered by the filter, "
            "without kernel ignore marks");
    m_slotCount = slotCount;
    m_stopping = false;
    m_quit = false;
    m_stopSlots = false;
    m_dispatcher = std::thread([this] { dispatcherMain(); });
    for (unsigned slot = 0; slot < slotCount; ++slot)
        m_slots.emplace_back([this, slot] { slotMain(slot); });
    return FL_STATUS_SUCCESS;
}

std::int32_t AccessMonitor::markWatches()
{
    return m_watchList.empty() ? markDefaultMounts() : markWatchList(m_watchList);
}

std::int32_t AccessMonitor::markDefaultMounts()
{
    if (m_mounts < 0)
        m_mounts = ::open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
    const auto text = readSmallFile("/proc/self/mounts", 4 << 20);
    if (!text) {
        say("/proc/self/mounts cannot be read");
        return 0;
    }
    std::int32_t marked = 0;
    std::vector<std::string> done;
    for (const auto& mount : parseMounts(*text)) {
        if (!isWatchedByDefault(mount) ||
            std::find(done.begin(), done.end(), mount.mountPoint) != done.end())
            continue;
        done.push_back(mount.mountPoint);
        if (markMount(mount.mountPoint))
            ++marked;
    }
    return marked;
}

std::int32_t AccessMonitor::markWatchList(const std::vector<std::string>& watchList)
{
    const auto text = readSmallFile("/proc/self/mounts", 4 << 20);
    const std::vector<MountEntry> mounts = text ? parseMounts(*text) : std::vector<MountEntry>{};
    std::int32_t marked = 0;
    for (const auto& entry : watchList) {
        char resolved[PATH_MAX];
        if (!::realpath(entry.c_str(), resolved)) {
            say("watch entry not found: " + entry);
            continue;
        }
        const std::string path = resolved;
        const MountEntry* mount = containingMount(mounts, path);
        if (mount && isPseudoFileSystem(mount->type)) {
            say("watch entry on a virtual file system is not marked: " + path);
            continue;
        }
        struct statx info = {};
        if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &info) != 0) {
            say("watch entry cannot be examined: " + path);
            continue;
        }
        const bool mountRoot = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
                                   ? (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0
                                   : (mount && mount->mountPoint == path);
        if (mountRoot) {
            marked += markMount(path) ? 1 : 0;
        } else if (S_ISDIR(info.stx_mode)) {
            m_mountsOnly = false;
            marked += markFolderTree(path) > 0 ? 1 : 0;
        } else if (S_ISREG(info.stx_mode)) {
            m_mountsOnly = false;
            if (mark(FAN_MARK_ADD, 0, path))
                ++marked;
            else
                say("file " + path + " cannot be marked: " + std::strerror(errno));
        }
    }
    return marked;
}

bool AccessMonitor::mark(unsigned flags, std::uint64_t extra, const std::string& path)
{
    if (fanotify_mark(m_fanotify, flags, m_markMask | extra, AT_FDCWD, path.c_str()) == 0)
        return true;
    // Exec opens have their own event since Linux 5.0; an older kernel refuses the bit, and
    // its exec opens still come as FAN_OPEN_PERM.
    if (errno != EINVAL || !(m_markMask & FAN_OPEN_EXEC_PERM))
        return false;
    m_markMask = FAN_OPEN_PERM;
    say("the kernel has no exec permission event; exec opens are checked as opens");
    return fanotify_mark(m_fanotify, flags, m_markMask | extra, AT_FDCWD, path.c_str()) == 0;
}

bool AccessMonitor::markMount(const std::string& mountPoint)
{
    // Closes after a write drop the file's ignore mark (and cache entry): a change through a
    // shared writable mapping has no modify event of its own.
    if (mark(FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_CLOSE_WRITE, mountPoint))
        return true;
    say("mount " + mountPoint + " cannot be marked: " + std::strerror(errno));
    return false;
}

std::size_t AccessMonitor::markFolderTree(const std::string& folder)
{
    struct stat top;
    if (::lstat(folder.c_str(), &top) != 0)
        return 0;
    std::deque<std::string> todo{folder};
    std::size_t marked = 0;
    while (!todo.empty()) {
        if (marked >= kMaxFolderMarks) {
            say("only the first " + std::to_string(kMaxFolderMarks) + " folders of " + folder +
                " are watched");
            break;
        }
        const std::string current = std::move(todo.front());
        todo.pop_front();
        if (!mark(FAN_MARK_ADD, FAN_EVENT_ON_CHILD, current)) {
            say("folder " + current + " cannot be marked: " + std::strerror(errno));
            continue;
        }
        ++marked;
        DIR* dir = ::opendir(current.c_str());
        if (!dir)
            continue;
        while (const dirent* item = ::readdir(dir)) {
            if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
                continue;
            if (item->d_type != DT_DIR && item->d_type != DT_UNKNOWN)
                continue;
            std::string child =
                current == "/" ? "/" + std::string(item->d_name) : current + "/" + item->d_name;
            struct stat st;
            // Never through a symbolic link, never into another file system.
            if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == top.st_dev)
                todo.push_back(std::move(child));
        }
        ::closedir(dir);
    }
    return marked;
}

void AccessMonitor::applySettings()
{
    if (!m_mountsOnly || m_stopping)
        return;
    const bool scanning = m_policy.onAccessScanning.load();
    const std::uint64_t protection = m_policy.protectionChanges.load();
    if (scanning == m_mountsMarked && (scanning || protection == m_protectionApplied))
        return;
    m_protectionApplied = protection;
    if (scanning) {
        // Mounts first, so that the protected folders are never unwatched; then their inode
        // marks go, with every ignore mark (the cache starts empty).
        markWatches();
        m_mountsMarked = true;
        m_policy.cache.clearWithInodeMarks();
        say("on-access scanning on: the mounts are watched again");
        return;
    }
    std::vector<std::string> folders;
    for (const std::string& folder : m_policy.protectedFolders()) {
        const std::vector<std::string> found = existingFolders(folder);
        if (found.empty()) {
            // The rule must keep seeing opens below it, wherever it appears: mounts stay.
            say("protected folder " + folder + " is not found; with scanning off the mounts " +
                "stay watched");
            return;
        }
        folders.insert(folders.end(), found.begin(), found.end());
    }
    m_policy.cache.clearWithInodeMarks();
    for (const std::string& folder : folders)
        markFolderTree(folder);
    if (m_mountsMarked) {
        fanotify_mark(m_fanotify, FAN_MARK_FLUSH | FAN_MARK_MOUNT, 0, AT_FDCWD, "/");
        m_mountsMarked = false;
        say("on-access scanning off: only the protected folders are watched");
    }
}

void AccessMonitor::dispatcherMain()
{
    tOnLibraryThread = true;
    while (!m_quit) {
        pollfd fds[3] = {};
        nfds_t count = 0;
        fds[count++] = {m_wake, POLLIN, 0};
        int timeout = -1;
        bool paused = false;
        {
            std::lock_guard lock(m_mutex);
            paused = m_queue.size() >= kMaxQueued && !m_stopping;
            m_readPaused = paused;
            timeout = pollTimeoutLocked();
        }
        const nfds_t fanotifyIndex = paused ? 0 : count;
        if (!paused)
            fds[count++] = {m_fanotify, POLLIN, 0};
        const nfds_t mountsIndex = m_mounts >= 0 ? count : 0;
        if (m_mounts >= 0)
            fds[count++] = {m_mounts, POLLPRI, 0};
        const int ready = ::poll(fds, count, timeout);
        if (ready < 0 && errno != EINTR) {
            say(std::string("poll failed: ") + std::strerror(errno));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (ready > 0) {
            if (fds[0].revents & POLLIN) {
                std::uint64_t value = 0;
                [[maybe_unused]] const ssize_t n = ::read(m_wake, &value, sizeof value);
            }
            if (fanotifyIndex && (fds[fanotifyIndex].revents & POLLIN))
                readEvents();
            if (mountsIndex && (fds[mountsIndex].revents & (POLLPRI | POLLERR)) && m_mountsMarked)
                markDefaultMounts(); // a new mount is marked; marking one again changes nothing
        }
        applySettings();
        answerExpired();
    }
    readEvents(); // what came in while stopping is let through
}

void AccessMonitor::readEvents()
{
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
        const ssize_t length = ::read(m_fanotify, buffer, sizeof buffer);
        if (length < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                say(std::string("reading events failed: ") + std::strerror(errno));
            return;
        }
        if (length == 0)
            return;
        ssize_t left = length;
        for (auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
             FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            if (event->vers != FANOTIFY_METADATA_VERSION) {
                say("unexpected fanotify event version");
                if (event->fd >= 0)
                    allowAndClose(event->fd);
                continue;
            }
            handleEvent(*event);
        }
        std::lock_guard lock(m_mutex);
        if (m_queue.size() >= kMaxQueued && !m_stopping)
            return; // the dispatcher stops reading until a slot takes an event
    }
}

void AccessMonitor::handleEvent(const fanotify_event_metadata& event)
{
    if (event.mask & FAN_Q_OVERFLOW) {
        // Close events may be lost with it: no ignore mark may outlive a change unseen.
        m_policy.cache.clear();
        say("event queue overflow: the clean cache is cleared");
        return;
    }
    if (event.fd < 0)
        return;
    if (!(event.mask & kPermissionEvents)) {
        if (event.mask & FAN_CLOSE_WRITE)
            m_policy.cache.forget(event.fd);
        ::close(event.fd);
        return;
    }
    const int fd = event.fd;
    const pid_t thread = event.pid;
    // Our own opens (the service, the engine, this library) never wait for ourselves.
    if (m_stopping || isOwnThread(thread)) {
        allowAndClose(fd);
        return;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        allowAndClose(fd);
        return;
    }
    const std::int64_t statusTimeNs = wallClockNs();
    const bool exec = (event.mask & FAN_OPEN_EXEC_PERM) != 0;
    // The second event of an exec open whose program was just scanned and let through.
    if (!exec && takeRememberedExec(thread, status)) {
        allowAndClose(fd);
        return;
    }
    const std::optional<std::string> path = descriptorPath(fd);
    pid_t process = 0;
    // An exec open only reads: the kernel itself says so with FAN_OPEN_EXEC_PERM.
    if (!exec && path && m_policy.isProtectedPath(*path)) {
        process = threadGroupOf(thread);
        if (!m_policy.isExempt(process) && openIntentOf(thread) != OpenIntent::ReadOnly) {
            // A program of the exception lists may open its files before the process
            // connector's exec event has made it exempt: its image is reported now (once),
            // and the rule asks again.
            if (!m_policy.reportEarlyExec(process) || !m_policy.isExempt(process)) {
                respond(fd, false);
                ::close(fd);
                return;
            }
        }
    }
    if (!m_policy.onAccessScanning.load() || !m_policy.onAccessScan.load() ||
        (path && m_policy.isExcluded(*path)) || m_policy.cache.contains(status)) {
        allowAndClose(fd);
        return;
    }
    if (!process)
        process = threadGroupOf(thread);
    // The service, the engine and the programs of the exception lists are never held; a
    // program started a moment ago is made known first, so that its exemption does not wait
    // for the process connector (one lookup for a process already known).
    if (m_policy.isExempt(process) ||
        (m_policy.reportIfUnknown(process) && m_policy.isExempt(process))) {
        allowAndClose(fd);
        return;
    }
    auto pending = std::make_shared<PendingEvent>();
    pending->fd = fd;
    pending->process = process ? process : thread;
    pending->thread = thread;
    pending->exec = exec;
    // Under a protected folder the rule must see every open: never an ignore mark there; nor
    // on a file someone other than root could change unseen through a shared mapping.
    pending->markable = path && !m_policy.isProtectedPath(*path) && onlyRootMayWrite(status);
    pending->sequence = ++m_sequence;
    pending->hasPath = path.has_value();
    if (path)
        pending->path = text::fromUtf8(*path);
    pending->status = status;
    pending->statusTimeNs = statusTimeNs;
    struct statfs fileSystem;
    pending->minimumCleanAgeNs = minimumCleanAgeNs(
        ::fstatfs(fd, &fileSystem) == 0 ? static_cast<long>(fileSystem.f_type) : 0);
    const auto now = Clock::now();
    pending->deadline = now + std::chrono::milliseconds(m_policy.scanTimeoutMs.load());
    {
        std::lock_guard lock(m_mutex);
        // A scanner stuck in every slot: waiting would only delay the opener.
        if (!m_stopping && hasHealthySlotLocked(now)) {
            m_queue.push_back(std::move(pending));
            m_slotWake.notify_one();
            return;
        }
    }
    allowAndClose(fd);
}

bool AccessMonitor::hasHealthySlotLocked(Clock::time_point now) const
{
    for (unsigned slot = 0; slot < m_slotCount; ++slot)
        if (!m_current[slot] || m_current[slot]->deadline > now)
            return true;
    return false;
}

int AccessMonitor::pollTimeoutLocked() const
{
    std::optional<Clock::time_point> earliest;
    if (!m_queue.empty())
        earliest = m_queue.front()->deadline;
    for (unsigned slot = 0; slot < m_slotCount; ++slot) {
        const auto& current = m_current[slot];
        if (current && !current->answered && (!earliest || current->deadline < *earliest))
            earliest = current->deadline;
    }
    if (!earliest)
        return -1;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*earliest - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 600000));
}

void AccessMonitor::answerExpired()
{
    const auto now = Clock::now();
    std::lock_guard lock(m_mutex);
    while (!m_queue.empty() && m_queue.front()->deadline <= now) {
        allowAndClose(m_queue.front()->fd);
        m_queue.pop_front();
    }
    for (unsigned slot = 0; slot < m_slotCount; ++slot) {
        auto& current = m_current[slot];
        if (current && !current->answered && current->deadline <= now) {
            // The opener goes on; the slot thread drops the late answer.
            respond(current->fd, true);
            current->answered = true;
        }
    }
}

void AccessMonitor::allowAndClose(int fd)
{
    respond(fd, true);
    ::close(fd);
}

void AccessMonitor::respond(int fd, bool allow)
{
    fanotify_response response = {};
    response.fd = fd;
    response.response = allow ? FAN_ALLOW : FAN_DENY;
    while (::write(m_fanotify, &response, sizeof response) < 0) {
        if (errno == EINTR)
            continue;
        say(std::string("answering an event failed: ") + std::strerror(errno));
        break;
    }
}

void AccessMonitor::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
}

void AccessMonitor::slotMain(unsigned slot)
{
    tOnLibraryThread = true;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_slotWake.wait(lock, [this] { return m_stopSlots || !m_queue.empty(); });
        if (m_stopSlots)
            return;
        EventPointer event = std::move(m_queue.front());
        m_queue.pop_front();
        m_current[slot] = event;
        if (m_readPaused)
            wake();
        lock.unlock();

        // The callback may take the descriptor and close it: a copy keeps the number (which
        // the answer names) from going to another event meanwhile, and the inode at hand for
        // an ignore mark.
        const int kept = ::fcntl(event->fd, F_DUPFD_CLOEXEC, 0);
        const std::uint64_t epoch = m_policy.cache.epoch();
        std::int64_t handle = event->fd;
        std::int32_t answer = FL_ANSWER_CONTINUE;
        if (const auto callback = m_policy.onAccessScan.load())
            answer = callOnAccess(callback, slot, event->process,
                                  event->hasPath ? event->path.c_str() : nullptr, &handle,
                                  event->sequence);

        lock.lock();
        m_current[slot].reset();
        const bool late = event->answered;
        event->answered = true; // claimed: the dispatcher no longer answers it
        lock.unlock();
        // A late answer is dropped: the opener was let through at the deadline.
        if (!late)
            answerScanned(*event, answer, kept, epoch);
        if (handle == event->fd)
            ::close(event->fd);
        if (kept >= 0)
            ::close(kept);
        if (const auto closeNotify = m_policy.closeNotify.load()) {
            try {
                closeNotify(static_cast<std::uint64_t>(event->process), event->sequence);
            } catch (...) {
            }
        }
        lock.lock();
    }
}

void AccessMonitor::answerScanned(const PendingEvent& event, std::int32_t answer, int keptFd,
                                  std::uint64_t epoch)
{
    bool allow = answer != FL_ANSWER_DENY;
    // A program of the exception lists that started a moment ago may have been scanned before
    // the process connector's exec event made it exempt: asked again before it is refused.
    if (!allow && m_policy.reportEarlyExec(event.process) && m_policy.isExempt(event.process))
        allow = true;
    if (!allow && m_policy.notifyOnly.load()) {
        // The callback has reported the detection; the setting asks to let the open go on.
        say("notify only: an open of " + text::toUtf8(event.path) + " refused by the scan " +
            "is let through");
        allow = true;
    }
    // Cached before the answer, so the opener's next open already finds it.
    // A clear since the scan started (new signatures) voids the answer.
    if (answer == FL_ANSWER_CLEAN)
        m_policy.cache.remember(keptFd, event.status, event.statusTimeNs, event.minimumCleanAgeNs,
                                epoch, event.markable);
    if (allow && event.exec)
        rememberExec(event);
    respond(event.fd, allow);
}

void AccessMonitor::rememberExec(const PendingEvent& event)
{
    std::lock_guard lock(m_execMutex);
    const auto now = Clock::now();
    if (m_execs.size() >= kMaxQueued * 8)
        std::erase_if(m_execs, [now](const auto& entry) { return entry.second.until <= now; });
    m_execs[event.thread] =
        RememberedExec{event.status.st_dev, event.status.st_ino, now + std::chrono::seconds(1)};
}

bool AccessMonitor::takeRememberedExec(pid_t thread, const struct stat& status)
{
    std::lock_guard lock(m_execMutex);
    const auto it = m_execs.find(thread);
    if (it == m_execs.end())
        return false;
    const bool same = it->second.device == status.st_dev && it->second.inode == status.st_ino &&
                      it->second.until > Clock::now();
    m_execs.erase(it);
    return same;
}

void AccessMonitor::stop()
{
    if (m_fanotify < 0)
        return;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_stopSlots = true;
        for (const auto& event : m_queue)
            allowAndClose(event->fd);
        m_queue.clear();
        for (unsigned slot = 0; slot < m_slotCount; ++slot) {
            auto& current = m_current[slot];
            if (current && !current->answered) {
                respond(current->fd, true);
                current->answered = true;
            }
        }
    }
    m_slotWake.notify_all();
    wake();
    m_policy.setWake(-1);
    m_policy.cache.detach();
    fanotify_mark(m_fanotify, FAN_MARK_FLUSH | FAN_MARK_MOUNT, 0, AT_FDCWD, "/");
    fanotify_mark(m_fanotify, FAN_MARK_FLUSH, 0, AT_FDCWD, "/");
    // The dispatcher lets everything through while callbacks that still run come back.
    for (auto& thread : m_slots)
        thread.join();
    m_slots.clear();
    m_quit = true;
    wake();
    if (m_dispatcher.joinable())
        m_dispatcher.join();
    // Closing the group lets through whatever the kernel still holds.
    ::close(m_fanotify);
    ::close(m_wake);
    if (m_mounts >= 0)
        ::close(m_mounts);
    m_fanotify = m_wake = m_mounts = -1;
    m_slotCount = 0;
    std::lock_guard lock(m_execMutex);
    m_execs.clear();
}

} // namespace qz::fltlib
