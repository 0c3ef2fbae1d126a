/*
 * Gives a process windows that serve as message receivers, and lets threads and other processes of
 * the same user send and post to them. Each thread that takes part has a ThreadQueue; a window's
 * messages go to the queue of the thread that created it and are handled when that thread pumps or
 * waits for an answer. The Table maps window numbers to windows and thread ids to queues. Messages
 * for another process travel as frames over a Unix socket to its listener thread, which feeds the
 * same queues. Window procedures run with no table or queue mutex held, so they may send, post or
 * destroy windows themselves.
 */
#include "platform/window.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/debug.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace qz {
namespace {

using Clock = std::chrono::steady_clock;

// How long a peer process may take to accept a connection, read a request or answer one that
// does not run a window procedure (finding, posting).
constexpr int kPeerTimeoutMs = 2000;

// --- Handles: the owner's pid in the high half, the window's number in the low half ---

HWND makeHandle(pid_t pid, std::uint32_t id)
{
    // Window 5 of process 1000 (0x3E8) gets the handle 0x3E800000005. Any process can thus tell
    // from a handle alone where to send.
    return reinterpret_cast<HWND>(
        static_cast<std::uintptr_t>((static_cast<std::uint64_t>(pid) << 32) | id));
}
std::uint64_t handleValue(HWND hwnd)
{
    return reinterpret_cast<std::uintptr_t>(hwnd);
}
pid_t handlePid(HWND hwnd)
{
    return static_cast<pid_t>(handleValue(hwnd) >> 32);
}
std::uint32_t handleId(HWND hwnd)
{
    return static_cast<std::uint32_t>(handleValue(hwnd));
}

// --- Queues ---

struct ThreadQueue;

// One message that waits for an answer. The queue and a local sender share it, so a sender that
// times out can leave while the owner still works on it. Either sender or onDone is set, and
// finish answers through the one it finds.
struct SentMessage
{
    enum State { Queued, Taken };

    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    // Whoever moves it from Queued to Taken handles it (the owner) or withdraws it (a sender
    // whose time ran out, a destroyed window, an ended thread).
    std::atomic<int> state{Queued};

    // A sender of this process waits on its own queue; done and result are guarded by its mutex.
    std::shared_ptr<ThreadQueue> sender;
    bool done = false;
    bool delivered = false;
    LRESULT result = 0;

    // A sender in another process: the answer goes back over its connection.
    std::function<void(bool delivered, LRESULT result)> onDone;

    // The receiver's own copy of the bytes of a WM_COPYDATA from another process.
    std::vector<unsigned char> data;
    // For a message from another process, lParam points to this structure and lpData into data
    // above, so both live as long as the message.
    COPYDATASTRUCT copyData;
};

// One thread's inbox. The mutex guards both queues, the hook and the flags. The single condition
// variable announces new messages as well as answers to what this thread has sent, so whoever
// waits on it must check again after waking.
struct ThreadQueue
{
    DWORD threadId = 0;
    int fd = -1;     // readable while anything waits
    int sentFd = -1; // readable while sent messages wait (a sender waiting on a socket polls it)

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::deque<MSG> posted;
    std::shared_ptr<std::function<void()>> wakeHook;
    // Set when the thread ends. queueSent and queuePosted then refuse, so that nothing lands in a
    // queue that no one reads any more.
    bool ended = false;
    bool fdSignalled = false;
    bool sentFdSignalled = false;

    ~ThreadQueue()
    {
        if (fd >= 0)
            ::close(fd);
        if (sentFd >= 0)
            ::close(sentFd);
    }
};

// The flag mirrors the state of the eventfd, so there is one write or read for each change and the
// counter stays at 0 or 1. A descriptor that could not be created is skipped.
void setSignalled(int fd, bool& signalled, bool want)
{
    if (fd < 0 || signalled == want)
        return;
    if (want) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    } else {
        std::uint64_t value = 0;
        [[maybe_unused]] const ssize_t n = ::read(fd, &value, sizeof value);
    }
    signalled = want;
}

// Keeps the eventfds in step with the queues; called with the queue's mutex held.
void updateSignalsLocked(ThreadQueue& queue)
{
    setSignalled(queue.fd, queue.fdSignalled, !queue.sent.empty() || !queue.posted.empty());
    setSignalled(queue.sentFd, queue.sentFdSignalled, !queue.sent.empty());
}

// The exchange from Queued to Taken succeeds for one caller only, so a message is either handled
// or withdrawn, never both.
bool claim(SentMessage& message)
{
    int expected = SentMessage::Queued;
    return message.state.compare_exchange_strong(expected, SentMessage::Taken);
}

// Takes the sender's mutex, so the caller must not hold it. The result is stored together with
// done under that lock, and an undelivered message always answers 0.
void finish(SentMessage& message, bool delivered, LRESULT result)
{
    if (message.sender) {
        ThreadQueue& sender = *message.sender;
        std::lock_guard lock(sender.mutex);
        message.done = true;
        message.delivered = delivered;
        message.result = delivered ? result : 0;
        sender.wake.notify_all();
    } else if (message.onDone) {
        message.onDone(delivered, delivered ? result : 0);
    }
}

// Answers a queued message with 0 unless someone took it first.
void withdraw(SentMessage& message)
{
    if (claim(message))
        finish(message, false, 0);
}

// --- The window table ---

struct Window
{
    HWND handle = nullptr;
    // Keeps the queue alive as long as the window, so a thread that found the window can still
    // reach its queue and be refused there.
    std::shared_ptr<ThreadQueue> owner;
    WindowProcedure procedure; // set once at creation, called only on the owner's thread
    // Guarded by the table's mutex:
    std::u16string className;
    std::u16string title;
    HWND parent = nullptr;
    LONG_PTR userData = 0;
    bool destroying = false;
};

// The process's one list of windows and message threads. Its mutex and a queue's mutex are taken
// one after the other in this code, not nested.
struct Table
{
    std::mutex mutex;
    std::map<std::uint32_t, std::shared_ptr<Window>> windows; // in order of creation
    std::uint32_t nextId = 1;
    // Weak, so that the table does not keep the queue of an ended thread alive.
    std::unordered_map<DWORD, std::weak_ptr<ThreadQueue>> threads;
};

Table& table()
{
    // Never destroyed: threads and atexit handlers may still reach it during exit.
    static Table* t = new Table;
    return *t;
}

// Gives null for a handle of another process. The shared pointer keeps the window usable after the
// lock is released, even if its owner destroys it meanwhile.
std::shared_ptr<Window> findLocal(HWND hwnd)
{
    if (!hwnd || handlePid(hwnd) != getpid())
        return {};
    Table& t = table();
    std::lock_guard lock(t.mutex);
    const auto it = t.windows.find(handleId(hwnd));
    return it == t.windows.end() ? nullptr : it->second;
}

// Reads the names, so the table's mutex must be held. An absent name matches anything, while an
// empty one matches just an empty name. Child windows never match.
bool matches(const Window& window, std::optional<std::u16string_view> className,
             std::optional<std::u16string_view> title)
{
    return !window.parent && (!className || window.className == *className) &&
           (!title || window.title == *title);
}

// Top-level windows of this process that match, oldest first.
std::vector<HWND> findLocalWindows(std::optional<std::u16string_view> className,
                                   std::optional<std::u16string_view> title, std::size_t most)
{
    std::vector<HWND> found;
    Table& t = table();
    std::lock_guard lock(t.mutex);
    for (const auto& [id, window] : t.windows) {
        if (found.size() >= most)
            break;
        if (matches(*window, className, title))
            found.push_back(window->handle);
    }
    return found;
}

// A procedure that throws counts as having answered 0: the message is still reported as delivered.
LRESULT callProcedure(const Window& window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // A failing procedure must not unwind through a pump or leave a sender waiting.
    try {
        return window.procedure(window.handle, message, wParam, lParam);
    } catch (const std::exception& e) {
        debug::output(
            text::format("window procedure failed on message 0x%X: %s", message, e.what()));
    } catch (...) {
        debug::output(text::format("window procedure failed on message 0x%X", message));
    }
    return 0;
}

// --- The calling thread's queue ---

void endThread(const std::shared_ptr<ThreadQueue>& queue);

// Its destructor runs when the thread ends, which is what triggers endThread.
struct ThreadHolder
{
    std::shared_ptr<ThreadQueue> queue;
    ~ThreadHolder()
    {
        if (queue)
            endThread(queue);
    }
};

thread_local ThreadHolder t_holder;

// The queue is made on first use. Until then PostThreadMessage does not find the thread.
const std::shared_ptr<ThreadQueue>& currentQueue()
{
    if (!t_holder.queue) {
        auto queue = std::make_shared<ThreadQueue>();
        queue->threadId = static_cast<DWORD>(gettid());
        queue->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        queue->sentFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (queue->fd < 0 || queue->sentFd < 0)
            debug::output(text::format("message queue: eventfd failed: %s", std::strerror(errno)));
        Table& t = table();
        {
            std::lock_guard lock(t.mutex);
            t.threads[queue->threadId] = queue;
        }
        t_holder.queue = std::move(queue);
    }
    return t_holder.queue;
}

// A thread that ends takes its windows with it; whoever waits on them gets 0.
void endThread(const std::shared_ptr<ThreadQueue>& queue)
{
    Table& t = table();
    {
        std::lock_guard lock(t.mutex);
        // The windows are removed without a WM_DESTROY call to their procedures.
        for (auto it = t.windows.begin(); it != t.windows.end();) {
            if (it->second->owner == queue)
                it = t.windows.erase(it);
            else
                ++it;
        }
        const auto it = t.threads.find(queue->threadId);
        // Thread ids are reused by the system, so the entry may already belong to a newer thread;
        // it is removed only if it still leads to this queue.
        if (it != t.threads.end() && it->second.lock() == queue)
            t.threads.erase(it);
    }
    std::deque<std::shared_ptr<SentMessage>> pending;
    {
        std::lock_guard lock(queue->mutex);
        queue->ended = true;
        // Taken out under the lock but answered after it, because withdraw locks the mutex of the
        // waiting sender.
        pending.swap(queue->sent);
        queue->posted.clear();
        queue->wakeHook.reset();
        updateSignalsLocked(*queue);
    }
    for (const auto& message : pending)
        withdraw(*message);
}

// Runs on the thread that queued the message, not on the queue's own, and with the queue's mutex
// released, so a hook may use the queue.
void callWakeHook(const std::shared_ptr<std::function<void()>>& hook)
{
    if (!hook)
        return;
    try {
        (*hook)();
    } catch (...) {
        debug::output("message queue: wake hook failed");
    }
}

// False means that the receiving thread has ended and the message was not queued; the caller must
// then settle it.
bool queueSent(ThreadQueue& target, std::shared_ptr<SentMessage> message)
{
    std::shared_ptr<std::function<void()>> hook;
    {
        std::lock_guard lock(target.mutex);
        if (target.ended)
            return false;
        target.sent.push_back(std::move(message));
        updateSignalsLocked(target);
        target.wake.notify_all();
        // A shared copy, so that setWakeHook can replace the hook while the old one is still
        // running.
        hook = target.wakeHook;
    }
    callWakeHook(hook);
    return true;
}

bool queuePosted(ThreadQueue& target, const MSG& message)
{
    std::shared_ptr<std::function<void()>> hook;
    {
        std::lock_guard lock(target.mutex);
        if (target.ended)
            return false;
        target.posted.push_back(message);
        updateSignalsLocked(target);
        target.wake.notify_all();
        hook = target.wakeHook;
    }
    callWakeHook(hook);
    return true;
}

// Handles every message other threads (and processes) have sent to this thread's windows.
void handleSent(ThreadQueue& queue)
{
    for (;;) {
        std::shared_ptr<SentMessage> message;
        {
            // The lock covers taking out one message and not the call, so the procedure can send
            // in turn. A nested handleSent then simply carries on with the rest of the queue.
            std::lock_guard lock(queue.mutex);
            if (queue.sent.empty())
                return;
            message = std::move(queue.sent.front());
            queue.sent.pop_front();
            updateSignalsLocked(queue);
        }
        if (!claim(*message))
            continue; // withdrawn by its sender
        const auto window = findLocal(message->hwnd);
        // The window may have been destroyed after the message was queued; its sender still needs
        // an answer.
        if (!window || window->owner.get() != &queue) {
            finish(*message, false, 0);
            continue;
        }
        const LRESULT result =
            callProcedure(*window, message->message, message->wParam, message->lParam);
        finish(*message, true, result);
    }
}

// Waits for the answer to a message sent to another thread of this process, handling what is
// sent to this thread meanwhile.
bool waitForAnswer(ThreadQueue& self, SentMessage& message, DWORD timeoutMs, LRESULT* result)
{
    const bool forever = timeoutMs == INFINITE;
    // Fixed once at the start, so handling other messages does not prolong the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    std::unique_lock lock(self.mutex);
    for (;;) {
        // Checked before the deadline, so an answer that arrived just in time still counts.
        if (message.done) {
            *result = message.result;
            return message.delivered;
        }
        // Without this, two threads that send to each other at the same moment would both wait
        // forever. The lock is dropped because handleSent takes the same mutex.
        if (!self.sent.empty()) {
            lock.unlock();
            handleSent(self);
            lock.lock();
            continue;
        }
        if (forever) {
            self.wake.wait(lock);
            continue;
        }
        if (Clock::now() >= deadline) {
            lock.unlock();
            // Not taken yet: withdrawn, the owner will skip it. Taken: it runs without us.
            claim(message);
            return false;
        }
        self.wake.wait_until(lock, deadline);
    }
}

// --- Talking to other processes ---

constexpr std::uint32_t kMagic = 0x4E575A51; // "QZWN"
enum Kind : std::uint32_t { KindFind = 1, KindSend = 2, KindPost = 3, KindIsWindow = 4 };
// Added to the request's kind in a reply: a find request of kind 1 is answered with 0x81.
constexpr std::uint32_t kAnswer = 0x80;
enum Status : std::uint32_t { StatusDone = 0, StatusNoWindow = 1 };
// Stands in place of a name's length when any name will do, which keeps "not given" apart from an
// empty name.
constexpr std::uint32_t kAny = 0xFFFFFFFFu;
constexpr std::size_t kMaxNameUnits = 32768;
constexpr std::size_t kMessageFixedSize = 48;
// The longest frame accepted in either direction: the fixed part of a message with the largest
// WM_COPYDATA behind it.
constexpr std::size_t kMaxPayload = kMessageFixedSize + kMaxCopyDataBytes;
constexpr std::size_t kMaxFound = 64;

// Precedes each request and answer. The size counts the payload that follows, without these 16
// bytes.
struct Header
{
    std::uint32_t magic = kMagic;
    std::uint32_t kind = 0;
    std::uint32_t size = 0;
    std::uint32_t reserved = 0;
};
static_assert(sizeof(Header) == 16);

// A message to a window of another process, as it travels.
struct WireMessage
{
    // The fields travel as they lie in memory. Their order leaves no gaps, 8+4+4+8+8+8+4+4 = 48,
    // and both ends run on the same machine, so byte order is no concern.
    std::uint64_t hwnd = 0;
    std::uint32_t message = 0;
    std::uint32_t hasData = 0;
    std::uint64_t wParam = 0;
    std::int64_t lParam = 0;
    std::uint64_t dwData = 0;
    std::uint32_t cbData = 0;
    std::uint32_t reserved = 0;
};
static_assert(sizeof(WireMessage) == kMessageFixedSize);

struct WireAnswer
{
    std::uint32_t status = StatusNoWindow;
    std::uint32_t reserved = 0;
    std::int64_t result = 0;
};
static_assert(sizeof(WireAnswer) == 16);

class Writer
{
public:
    // Copies the value's bytes as they are, so T must be plain data that means the same in another
    // process.
    template <typename T> void put(const T& value)
    {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
        m_bytes.insert(m_bytes.end(), bytes, bytes + sizeof(T));
    }
    void putBytes(const void* data, std::size_t size)
    {
        const auto* bytes = static_cast<const unsigned char*>(data);
        m_bytes.insert(m_bytes.end(), bytes, bytes + size);
    }
    // The frame: a header with the kind and size, then what was put.
    std::vector<unsigned char> frame(std::uint32_t kind) const
    {
        Writer out;
        out.put(Header{kMagic, kind, static_cast<std::uint32_t>(m_bytes.size()), 0});
        out.putBytes(m_bytes.data(), m_bytes.size());
        return std::move(out.m_bytes);
    }

private:
    std::vector<unsigned char> m_bytes;
};

class Reader
{
public:
    // Keeps a reference and no copy, so the payload must outlive the reader.
    explicit Reader(const std::vector<unsigned char>& bytes) : m_bytes(bytes) {}
    template <typename T> bool get(T& value)
    {
        // The offset never passes the size, so this subtraction cannot wrap.
        if (m_bytes.size() - m_offset < sizeof(T))
            return false;
        std::memcpy(&value, m_bytes.data() + m_offset, sizeof(T));
        m_offset += sizeof(T);
        return true;
    }
    bool getText(std::uint32_t units, std::u16string& text)
    {
        // The bytes left are halved instead of doubling units: 0x80000000 units times 2 would wrap
        // to 0 in 32 bits and pass the test.
        if ((m_bytes.size() - m_offset) / 2 < units)
            return false;
        text.resize(units);
        std::memcpy(text.data(), m_bytes.data() + m_offset, units * 2u);
        m_offset += units * 2u;
        return true;
    }
    const unsigned char* rest() const { return m_bytes.data() + m_offset; }
    std::size_t left() const { return m_bytes.size() - m_offset; }

private:
    const std::vector<unsigned char>& m_bytes;
    std::size_t m_offset = 0;
};

bool writeAll(int fd, const std::vector<unsigned char>& bytes)
{
    return files::sendAll(fd, bytes.data(), bytes.size());
}

bool readAll(int fd, void* buffer, std::size_t size)
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::recv(fd, bytes + done, size - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means that the peer closed the connection, a negative value an error or the
        // socket's time-out. Either way the frame is incomplete.
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one frame; false for anything malformed, oversized or cut short.
bool readFrame(int fd, Header& header, std::vector<unsigned char>& payload)
{
    // The size is checked before the payload is allocated, so a header cannot ask for more than
    // kMaxPayload.
    if (!readAll(fd, &header, sizeof header) || header.magic != kMagic || header.size > kMaxPayload)
        return false;
    payload.resize(header.size);
    return readAll(fd, payload.data(), payload.size());
}

void setTimeouts(int fd, int milliseconds)
{
    timeval tv{};
    // 2000 ms becomes 2 s and 0 µs; 1500 ms would be 1 s and 500000 µs.
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Only processes of our own uid are spoken to, root's included: a window message from another
// user's process is never trusted, and ours never go to one.
bool peerIsOurs(int fd, pid_t expectedPid)
{
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return false;
    // An expected pid of 0 accepts any process of the user, as the listener needs. A connecting
    // side names the pid, since a socket's file name alone does not prove who is behind it.
    return cred.uid == geteuid() && (expectedPid == 0 || cred.pid == expectedPid);
}

// productRuntimeFolder()/windows, made 0700 and ours; empty when it cannot be trusted.
std::string windowsFolder()
{
    const std::string base = paths::productRuntimeFolder();
    if (base.empty())
        return {};
    const std::string folder = paths::join(base, "windows");
    // An existing folder is the normal case, so it is examined below instead of being trusted
    // because of its name.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    struct stat st
    {};
    // With lstat a symbolic link in this place is not a folder and is refused.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return {};
    if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return {};
    return folder;
}

bool socketAddress(const std::string& path, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    // The path must leave room for its NUL, which is copied along.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool processGone(pid_t pid)
{
    // Signal 0 delivers nothing and just tests the pid. Failing with EPERM would mean that the
    // process exists.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A connection to the listener of process pid, or -1. A socket left by a process that is gone
// is removed on the way.
int connectToProcess(pid_t pid)
{
    const std::string folder = windowsFolder();
    if (folder.empty() || pid <= 0)
        return -1;
    const std::string path = folder + "/" + std::to_string(pid);
    sockaddr_un address;
    if (!socketAddress(path, address))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Set before connecting, so that waiting for a peer whose backlog is full is limited as well.
    setTimeouts(fd, kPeerTimeoutMs);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved at once, because close may change errno.
        const int error = errno;
        ::close(fd);
        // Both conditions are needed: a live process that has bound its socket but does not listen
        // yet refuses connections too, and its socket must stay.
        if (error == ECONNREFUSED && processGone(pid))
            ::unlink(path.c_str());
        return -1;
    }
    if (!peerIsOurs(fd, pid)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends a request and reads the answer frame of the expected kind.
bool exchange(int fd, const Writer& request, std::uint32_t kind, std::vector<unsigned char>& answer)
{
    Header header;
    // Each step is limited by the socket's time-outs. The kind must match, so an answer to
    // something else counts as failure.
    return writeAll(fd, request.frame(kind)) && readFrame(fd, header, answer) &&
           header.kind == (kind | kAnswer);
}

bool readWireAnswer(const std::vector<unsigned char>& payload, WireAnswer& answer)
{
    Reader reader(payload);
    return reader.get(answer);
}

// Builds the wire form of a message; false when it cannot travel (WM_COPYDATA without its
// structure, or with more bytes than allowed).
bool makeWireMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, Writer& out)
{
    WireMessage wire;
    wire.hwnd = handleValue(hwnd);
    wire.message = message;
    wire.wParam = wParam;
    wire.lParam = lParam;
    const COPYDATASTRUCT* copyData = nullptr;
    if (message == WM_COPYDATA) {
        copyData = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (!copyData || (copyData->cbData > 0 && !copyData->lpData))
            return false;
        if (copyData->cbData > kMaxCopyDataBytes) {
            debug::output(text::format("WM_COPYDATA of %u bytes refused (at most %zu)",
                                       copyData->cbData, kMaxCopyDataBytes));
            return false;
        }
        wire.hasData = 1;
        // The sender's pointer means nothing in the other process. The bytes follow the fixed part
        // instead, and the receiver sets up its own structure.
        wire.lParam = 0;
        wire.dwData = copyData->dwData;
        wire.cbData = copyData->cbData;
    }
    out.put(wire);
    if (copyData && copyData->cbData > 0)
        out.putBytes(copyData->lpData, copyData->cbData);
    return true;
}

bool remoteSend(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD timeoutMs,
                LRESULT* result)
{
    // Built before connecting, so a message that cannot travel fails without troubling the peer.
    Writer request;
    if (!makeWireMessage(hwnd, message, wParam, lParam, request))
        return false;
    const bool forever = timeoutMs == INFINITE;
    // Taken before connecting, so the time spent on the connection counts too.
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    const int fd = connectToProcess(handlePid(hwnd));
    if (fd < 0)
        return false;
    bool ok = false;
    if (writeAll(fd, request.frame(KindSend))) {
        ThreadQueue& self = *currentQueue();
        for (;;) {
            // Watches the answer and this thread's own sent messages together. If the other
            // process sends back to us while handling our message, we must serve it or both sides
            // would hang.
            pollfd fds[2] = {{fd, POLLIN, 0}, {self.sentFd, POLLIN, 0}};
            int waitMs = -1;
            if (!forever) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                waitMs = static_cast<int>(std::max<std::int64_t>(0, left.count()));
            }
            const int n = ::poll(fds, self.sentFd >= 0 ? 2 : 1, waitMs);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break; // time-out or failure
            if (self.sentFd >= 0 && (fds[1].revents & POLLIN))
                handleSent(self);
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                // The peer answers or is gone (it closed: the answer is 0).
                Header header;
                std::vector<unsigned char> payload;
                WireAnswer answer;
                if (readFrame(fd, header, payload) && header.kind == (KindSend | kAnswer) &&
                    readWireAnswer(payload, answer) && answer.status == StatusDone) {
                    *result = static_cast<LRESULT>(answer.result);
                    ok = true;
                }
                // Whatever came, the exchange is over. A broken frame or a status other than
                // StatusDone leaves ok false.
                break;
            }
        }
    }
    ::close(fd);
    return ok;
}

bool remoteSimple(HWND hwnd, Kind kind, UINT message, WPARAM wParam, LPARAM lParam)
{
    Writer request;
    if (!makeWireMessage(hwnd, message, wParam, lParam, request))
        return false;
    const int fd = connectToProcess(handlePid(hwnd));
    if (fd < 0)
        return false;
    std::vector<unsigned char> payload;
    WireAnswer answer;
    // Sent messages are not served during this wait. It stays short because the peer's listener
    // answers these kinds itself, without running a window procedure.
    const bool ok = exchange(fd, request, kind, payload) && readWireAnswer(payload, answer) &&
                    answer.status == StatusDone;
    ::close(fd);
    return ok;
}

HWND remoteFind(pid_t pid, const char16_t* className, const char16_t* title)
{
    const int fd = connectToProcess(pid);
    if (fd < 0)
        return nullptr;
    Writer request;
    const std::u16string_view classText = className ? className : u"";
    const std::u16string_view titleText = title ? title : u"";
    // A null name is sent as kAny and adds no bytes; an empty one is sent as length 0.
    request.put(className ? static_cast<std::uint32_t>(classText.size()) : kAny);
    request.put(title ? static_cast<std::uint32_t>(titleText.size()) : kAny);
    request.putBytes(classText.data(), classText.size() * 2);
    request.putBytes(titleText.data(), titleText.size() * 2);
    HWND found = nullptr;
    std::vector<unsigned char> payload;
    // Over-long names are dropped here, before anything is sent; the result is then the same as
    // for no match.
    if (classText.size() <= kMaxNameUnits && titleText.size() <= kMaxNameUnits &&
        exchange(fd, request, KindFind, payload)) {
        Reader reader(payload);
        std::uint32_t count = 0;
        std::uint64_t handle = 0;
        // A peer names only its own windows.
        if (reader.get(count) && count > 0 && reader.get(handle) &&
            handlePid(reinterpret_cast<HWND>(handle)) == pid)
            found = reinterpret_cast<HWND>(handle);
    }
    ::close(fd);
    return found;
}

// --- The listener: answers other processes of the user ---

struct Connection
{
    // Owns the descriptor. Shared between serveConnection and a message's onDone, it keeps the
    // connection open until the last of them lets go.
    explicit Connection(int descriptor) : fd(descriptor) {}
    ~Connection() { ::close(fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    int fd;
};

void sendAnswer(int fd, Kind kind, Status status, LRESULT result = 0)
{
    Writer out;
    out.put(WireAnswer{status, 0, result});
    // Whether the answer gets through is not checked: a sender that timed out has closed its end,
    // and nothing is left to do for it.
    writeAll(fd, out.frame(kind | kAnswer));
}

void serveFind(int fd, const std::vector<unsigned char>& payload)
{
    Reader reader(payload);
    std::uint32_t classUnits = 0;
    std::uint32_t titleUnits = 0;
    std::u16string className;
    std::u16string title;
    // A malformed request gets no answer. Closing the connection is enough to end the peer's wait.
    if (!reader.get(classUnits) || !reader.get(titleUnits))
        return;
    if ((classUnits != kAny && !reader.getText(classUnits, className)) ||
        (titleUnits != kAny && !reader.getText(titleUnits, title)))
        return;
    const auto found = findLocalWindows(
        classUnits == kAny ? std::nullopt : std::optional<std::u16string_view>(className),
        titleUnits == kAny ? std::nullopt : std::optional<std::u16string_view>(title), kMaxFound);
    Writer out;
    // A count followed by that many handles of 8 bytes each; a search without a match answers with
    // a count of 0.
    out.put(static_cast<std::uint32_t>(found.size()));
    for (HWND hwnd : found)
        out.put(handleValue(hwnd));
    writeAll(fd, out.frame(KindFind | kAnswer));
}

void serveSend(std::shared_ptr<Connection> connection, const WireMessage& wire, Reader& reader)
{
    const HWND hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(wire.hwnd));
    const auto window = findLocal(hwnd);
    if (!window) {
        sendAnswer(connection->fd, KindSend, StatusNoWindow);
        return;
    }
    auto message = std::make_shared<SentMessage>();
    message->hwnd = hwnd;
    message->message = wire.message;
    message->wParam = static_cast<WPARAM>(wire.wParam);
    message->lParam = static_cast<LPARAM>(wire.lParam);
    if (wire.hasData) {
        // Relies on serveConnection having checked that exactly cbData bytes are left in the
        // reader.
        message->data.assign(reader.rest(), reader.rest() + wire.cbData);
        message->copyData.dwData = static_cast<std::uintptr_t>(wire.dwData);
        message->copyData.cbData = wire.cbData;
        message->copyData.lpData = message->data.empty() ? nullptr : message->data.data();
        // Points into the message itself, which lives on the heap and does not move, so the
        // address holds until the procedure has returned.
        message->lParam = reinterpret_cast<LPARAM>(&message->copyData);
    }
    // Answered from the window's thread once handled, so the listener never waits for it.
    message->onDone = [connection](bool delivered, LRESULT result) {
        sendAnswer(connection->fd, KindSend, delivered ? StatusDone : StatusNoWindow, result);
    };
    // If the window's thread has just ended, withdraw runs onDone, and the peer gets
    // StatusNoWindow instead of silence.
    if (!queueSent(*window->owner, message))
        withdraw(*message);
}

std::mutex g_remoteMessagesMutex;
std::vector<UINT> g_remoteMessages; // allowed from other processes besides WM_COPYDATA

bool allowedFromOtherProcesses(UINT message)
{
    if (message == WM_COPYDATA)
        return true;
    std::lock_guard lock(g_remoteMessagesMutex);
    return std::find(g_remoteMessages.begin(), g_remoteMessages.end(), message) !=
           g_remoteMessages.end();
}

void serveConnection(int fd)
{
    // Takes over the descriptor first, so each early return below closes it.
    auto connection = std::make_shared<Connection>(fd);
    // Checked before a single byte of the request is read.
    if (!peerIsOurs(fd, 0)) {
        debug::output("window messages: a process of another user was refused");
        return;
    }
    setTimeouts(fd, kPeerTimeoutMs);
    Header header;
    std::vector<unsigned char> payload;
    if (!readFrame(fd, header, payload))
        return;
    if (header.kind == KindFind) {
        serveFind(fd, payload);
        return;
    }
    Reader reader(payload);
    WireMessage wire;
    if (!reader.get(wire) || reader.left() != (wire.hasData ? wire.cbData : 0u) ||
        wire.cbData > kMaxCopyDataBytes || (wire.hasData != 0) != (wire.message == WM_COPYDATA))
        return; // a WM_COPYDATA always brings its bytes: a bare lParam would be read as a pointer
    const HWND hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(wire.hwnd));
    // Only windows of this process are served: a request never travels on from here.
    if (!hwnd || handlePid(hwnd) != getpid()) {
        sendAnswer(fd, static_cast<Kind>(header.kind), StatusNoWindow);
        return;
    }
    // Finding and testing windows is open to each process of the user; sending and posting is
    // limited to the allowed messages.
    if ((header.kind == KindSend || header.kind == KindPost) &&
        !allowedFromOtherProcesses(wire.message)) {
        debug::output(text::format("window messages: message 0x%X from another process refused",
                                   wire.message));
        sendAnswer(fd, static_cast<Kind>(header.kind), StatusNoWindow);
        return;
    }
    switch (header.kind) {
    case KindSend:
        serveSend(std::move(connection), wire, reader);
        break;
    case KindPost:
        // The post is queued before the answer goes out, so StatusDone means queued, not handled.
        sendAnswer(fd, KindPost,
                   !wire.hasData &&
                           PostMessage(hwnd, wire.message, static_cast<WPARAM>(wire.wParam),
                                       static_cast<LPARAM>(wire.lParam))
                       ? StatusDone
                       : StatusNoWindow);
        break;
    case KindIsWindow:
        sendAnswer(fd, KindIsWindow, findLocal(hwnd) ? StatusDone : StatusNoWindow);
        break;
    // An unknown kind gets no answer; the connection closes on return.
    default:
        break;
    }
}

// The process's one listener and its descriptors. The mutex guards starting and stopping; the
// running thread works on the copies of the descriptors it was given.
struct Listener
{
    std::mutex mutex;
    pid_t pid = 0; // the process that started it (a forked child starts its own)
    // Set before the attempt, so a start that fails is not repeated in this process.
    bool tried = false;
    int socketFd = -1;
    int stopFd = -1;
    std::string path;
    std::thread* thread = nullptr; // never destroyed, like the listener itself
};

Listener& listener()
{
    static Listener* l = new Listener; // never destroyed, see table()
    return *l;
}

void listenLoop(int socketFd, int stopFd)
{
    for (;;) {
        pollfd fds[2] = {{socketFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the socket, so that connections still waiting are not served once the
        // stop is signalled.
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        // The listening socket does not block, so a client that gave up after poll yields an error
        // here instead of a hang. The accepted socket does block, within the limits
        // serveConnection sets.
        const int client = ::accept4(socketFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // An exception leaving the thread's function would end the whole process.
        try {
            serveConnection(client);
        } catch (...) {
            debug::output("window messages: a request failed");
        }
    }
}

void stopListener()
{
    Listener& l = listener();
    std::lock_guard lock(l.mutex);
    // A forked child inherits this exit handler. Without the pid test it would remove the parent's
    // socket.
    if (l.pid != getpid() || !l.thread)
        return;
    // The order matters: signal, join, and only then close, so that the loop does not poll
    // descriptors that are already closed.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(l.stopFd, &one, sizeof one);
    l.thread->join();
    delete l.thread;
    l.thread = nullptr;
    ::unlink(l.path.c_str());
    ::close(l.socketFd);
    ::close(l.stopFd);
    l.socketFd = l.stopFd = -1;
}

void ensureListener()
{
    Listener& l = listener();
    std::lock_guard lock(l.mutex);
    if (l.tried && l.pid == getpid())
        return;
    if (l.tried) {
        // A forked child: the copies belong to the parent's listener, whose thread is not here.
        if (l.socketFd >= 0)
            ::close(l.socketFd);
        if (l.stopFd >= 0)
            ::close(l.stopFd);
        l.socketFd = l.stopFd = -1;
        // Dropped and not deleted: destroying a std::thread that still counts as joinable
        // terminates the process.
        l.thread = nullptr; // the parent's thread, which does not run here
    }
    l.tried = true;
    l.pid = getpid();
    const std::string folder = windowsFolder();
    if (folder.empty()) {
        debug::output("window messages: no private runtime folder; windows cannot be found");
        return;
    }
    l.path = folder + "/" + std::to_string(l.pid);
    sockaddr_un address;
    if (!socketAddress(l.path, address)) {
        debug::output("window messages: runtime folder path too long for a socket");
        return;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return;
    ::unlink(l.path.c_str()); // left by an ended process that had our pid
    // No one can connect between bind and listen, so the mode is in place before the first peer
    // arrives.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(l.path.c_str(), 0600) != 0 || ::listen(fd, 64) != 0) {
        debug::output(text::format("window messages: cannot listen on %s: %s", l.path.c_str(),
                                   std::strerror(errno)));
        ::close(fd);
        ::unlink(l.path.c_str());
        return;
    }
    const int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0) {
        ::close(fd);
        ::unlink(l.path.c_str());
        return;
    }
    l.socketFd = fd;
    l.stopFd = stopFd;
    l.thread = new std::thread(listenLoop, fd, stopFd);
    static std::once_flag registered;
    // A forked child inherits both the flag and the exit handler, so the handler is not registered
    // twice.
    std::call_once(registered, [] { std::atexit(stopListener); });
}

} // namespace

// --- Windows ---

HWND createWindow(std::u16string_view className, std::u16string_view title,
                  WindowProcedure procedure, HWND parent)
{
    // A parent must be a window of this process, though it may belong to another thread.
    if (!procedure || (parent && !findLocal(parent)))
        return nullptr;
    auto window = std::make_shared<Window>();
    window->owner = currentQueue();
    window->procedure = std::move(procedure);
    window->className = className;
    window->title = title;
    window->parent = parent;
    Table& t = table();
    {
        std::lock_guard lock(t.mutex);
        std::uint32_t id = t.nextId;
        // Matters once the counter has wrapped: after 0xFFFFFFFF comes 0, which is skipped because
        // ids start at 1, and then numbers that old windows still hold.
        while (id == 0 || t.windows.count(id))
            ++id;
        t.nextId = id + 1;
        window->handle = makeHandle(getpid(), id);
        t.windows.emplace(id, window);
    }
    // Started after the window is in the table, so that even the first request can find it.
    if (!parent && (!className.empty() || !title.empty()))
        ensureListener();
    return window->handle;
}

bool destroyWindow(HWND hwnd)
{
    const auto window = findLocal(hwnd);
    // A thread that has not used messages has no queue, which matches no owner. So just the
    // creating thread gets past this test.
    if (!window || window->owner != t_holder.queue)
        return false;
    Table& t = table();
    {
        std::lock_guard lock(t.mutex);
        // Stops a WM_DESTROY handler that calls destroyWindow on its own window from going round
        // again.
        if (window->destroying)
            return false;
        window->destroying = true;
    }
    // The window is still in the table, so its procedure can read the title, user data and parent
    // for the last time.
    callProcedure(*window, WM_DESTROY, 0, 0);
    std::vector<HWND> children;
    {
        // The handles are gathered first, because the calls below change the table and take this
        // mutex again. Children that belong to other threads are left alone, since only their
        // owner may destroy them.
        std::lock_guard lock(t.mutex);
        for (const auto& [id, other] : t.windows)
            if (other->parent == hwnd && other->owner == window->owner)
                children.push_back(other->handle);
    }
    for (HWND child : children)
        destroyWindow(child);
    {
        std::lock_guard lock(t.mutex);
        t.windows.erase(handleId(hwnd));
    }
    std::vector<std::shared_ptr<SentMessage>> pending;
    {
        // The table no longer has the window, so what arrives after this sweep finds no window
        // when its turn comes.
        ThreadQueue& queue = *window->owner;
        std::lock_guard lock(queue.mutex);
        for (auto it = queue.sent.begin(); it != queue.sent.end();) {
            if ((*it)->hwnd == hwnd) {
                pending.push_back(std::move(*it));
                it = queue.sent.erase(it);
            } else {
                ++it;
            }
        }
        std::erase_if(queue.posted, [hwnd](const MSG& m) { return m.hwnd == hwnd; });
        updateSignalsLocked(queue);
    }
    // Done with the queue's mutex released, because each answer locks its sender's mutex.
    for (const auto& message : pending)
        withdraw(*message);
    return true;
}

bool isWindow(HWND hwnd)
{
    if (!hwnd)
        return false;
    if (handlePid(hwnd) == getpid())
        return findLocal(hwnd) != nullptr;
    return remoteSimple(hwnd, KindIsWindow, WM_NULL, 0, 0);
}

DWORD getWindowThread(HWND hwnd)
{
    // Works for windows of this process; handles of others give 0.
    const auto window = findLocal(hwnd);
    return window ? window->owner->threadId : 0;
}

pid_t getWindowProcess(HWND hwnd)
{
    // Read from the handle alone, so it also gives a pid when the window or its process no longer
    // exists.
    return hwnd ? handlePid(hwnd) : 0;
}

HWND getParent(HWND hwnd)
{
    const auto window = findLocal(hwnd);
    if (!window)
        return nullptr;
    std::lock_guard lock(table().mutex);
    return window->parent;
}

bool setWindowText(HWND hwnd, std::u16string_view title)
{
    const auto window = findLocal(hwnd);
    if (!window)
        return false;
    bool findable;
    {
        std::lock_guard lock(table().mutex);
        window->title = title;
        // Worked out under the lock and used after it, so that the listener's file and socket work
        // does not hold up the table.
        findable = !window->parent && !title.empty();
    }
    if (findable)
        ensureListener();
    return true;
}

std::u16string getWindowText(HWND hwnd)
{
    const auto window = findLocal(hwnd);
    if (!window)
        return {};
    std::lock_guard lock(table().mutex);
    return window->title;
}

std::u16string getClassName(HWND hwnd)
{
    const auto window = findLocal(hwnd);
    if (!window)
        return {};
    std::lock_guard lock(table().mutex);
    return window->className;
}

bool setWindowUserData(HWND hwnd, LONG_PTR value)
{
    const auto window = findLocal(hwnd);
    if (!window)
        return false;
    std::lock_guard lock(table().mutex);
    window->userData = value;
    return true;
}

LONG_PTR getWindowUserData(HWND hwnd)
{
    const auto window = findLocal(hwnd);
    if (!window)
        return 0;
    std::lock_guard lock(table().mutex);
    return window->userData;
}

void allowMessageFromOtherProcesses(UINT message)
{
    std::lock_guard lock(g_remoteMessagesMutex);
    if (std::find(g_remoteMessages.begin(), g_remoteMessages.end(), message) ==
        g_remoteMessages.end())
        g_remoteMessages.push_back(message);
}

HWND FindWindow(const char16_t* className, const char16_t* title)
{
    // This process comes first and needs neither the folder nor a connection. The oldest match
    // wins.
    const auto local =
        findLocalWindows(className ? std::optional<std::u16string_view>(className) : std::nullopt,
                         title ? std::optional<std::u16string_view>(title) : std::nullopt, 1);
    if (!local.empty())
        return local.front();
    const std::string folder = windowsFolder();
    if (folder.empty())
        return nullptr;
    std::vector<pid_t> pids;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            // Nine digits at most keep std::stol from overflowing; names that are not plain
            // numbers are no sockets of ours.
            if (name.empty() || name.size() > 9 ||
                !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            const pid_t pid = static_cast<pid_t>(std::stol(std::string(name)));
            if (pid > 0 && pid != getpid())
                pids.push_back(pid);
        }
        ::closedir(dir);
    }
    // The folder has been read to the end before the first connection, since connecting may remove
    // stale sockets from it. Sorting makes the order fixed: the lowest pid with a match wins.
    std::sort(pids.begin(), pids.end());
    for (pid_t pid : pids)
        if (HWND found = remoteFind(pid, className, title))
            return found;
    return nullptr;
}

// --- Messages ---

bool SendMessageTimeout(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD timeoutMs,
                        LRESULT* result)
{
    LRESULT value = 0;
    bool ok = false;
    if (hwnd && handlePid(hwnd) != getpid()) {
        ok = remoteSend(hwnd, message, wParam, lParam, timeoutMs, &value);
    } else if (const auto window = findLocal(hwnd)) {
        const auto& self = currentQueue();
        // On the window's own thread the procedure is called directly, ahead of anything queued.
        // The time-out has no effect here, as the call cannot be cut short.
        if (window->owner == self) {
            value = callProcedure(*window, message, wParam, lParam);
            ok = true;
        } else {
            auto sent = std::make_shared<SentMessage>();
            sent->hwnd = hwnd;
            sent->message = message;
            sent->wParam = wParam;
            sent->lParam = lParam;
            // The message holds the sender's queue, so a late answer after a time-out still has a
            // valid place to go.
            sent->sender = self;
            if (queueSent(*window->owner, sent))
                ok = waitForAnswer(*self, *sent, timeoutMs, &value);
        }
    }
    if (result)
        *result = ok ? value : 0;
    return ok;
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // 0 is returned both for a message that failed and for a procedure that answered 0;
    // SendMessageTimeout tells them apart.
    LRESULT result = 0;
    (void)SendMessageTimeout(hwnd, message, wParam, lParam, INFINITE, &result);
    return result;
}

bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // A post returns before the message is handled, so the data behind the pointer might be gone
    // by then.
    if (message == WM_COPYDATA)
        return false;
    // Without a window the message goes to the calling thread's own queue, where dispatchMessage
    // ignores it; the thread's loop has to look at it.
    if (!hwnd)
        return queuePosted(*currentQueue(), MSG{nullptr, message, wParam, lParam});
    if (handlePid(hwnd) != getpid())
        return remoteSimple(hwnd, KindPost, message, wParam, lParam);
    const auto window = findLocal(hwnd);
    return window && queuePosted(*window->owner, MSG{hwnd, message, wParam, lParam});
}

bool PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_COPYDATA)
        return false;
    std::shared_ptr<ThreadQueue> queue;
    {
        Table& t = table();
        std::lock_guard lock(t.mutex);
        const auto it = t.threads.find(threadId);
        // lock gives null when the thread's queue is already gone, and the post then fails.
        if (it != t.threads.end())
            queue = it->second.lock();
    }
    return queue && queuePosted(*queue, MSG{nullptr, message, wParam, lParam});
}

void PostQuitMessage(int exitCode)
{
    // Goes behind what is already posted, so earlier messages are still handled before the loop
    // sees the quit.
    queuePosted(*currentQueue(), MSG{nullptr, WM_QUIT, static_cast<WPARAM>(exitCode), 0});
}

DWORD currentThreadId()
{
    return static_cast<DWORD>(gettid());
}

// --- The calling thread's queue ---

int messageQueueFd()
{
    // For waiting with poll or a similar call. It must not be read: updateSignalsLocked would
    // still take it for signalled and skip the next write.
    return currentQueue()->fd;
}

void setWakeHook(std::function<void()> hook)
{
    ThreadQueue& queue = *currentQueue();
    std::lock_guard lock(queue.mutex);
    // Called for messages that arrive from now on. What already waits in the queue does not
    // trigger it.
    if (hook)
        queue.wakeHook = std::make_shared<std::function<void()>>(std::move(hook));
    else
        queue.wakeHook.reset();
}

bool peekMessage(MSG& message, bool remove)
{
    ThreadQueue& queue = *currentQueue();
    // Sent messages come first, as their senders are waiting. Their procedures may post, and such
    // posts are already seen below.
    handleSent(queue);
    std::lock_guard lock(queue.mutex);
    if (queue.posted.empty())
        return false;
    // WM_QUIT is handed out like any other message and the result is true. Without remove it
    // stays, and the descriptor stays readable.
    message = queue.posted.front();
    if (remove) {
        queue.posted.pop_front();
        updateSignalsLocked(queue);
    }
    return true;
}

bool getMessage(MSG& message)
{
    ThreadQueue& queue = *currentQueue();
    for (;;) {
        handleSent(queue);
        std::unique_lock lock(queue.mutex);
        if (!queue.posted.empty()) {
            message = queue.posted.front();
            queue.posted.pop_front();
            updateSignalsLocked(queue);
            // The quit message is taken out of the queue, so a further call waits for new
            // messages.
            return message.message != WM_QUIT;
        }
        // A message may have been sent after handleSent returned. Testing under the lock makes
        // sure that it is served and not slept through.
        if (queue.sent.empty())
            queue.wake.wait(lock);
    }
}

LRESULT dispatchMessage(const MSG& message)
{
    const auto window = findLocal(message.hwnd);
    // The window may be gone since the message was posted, and messages without a window find
    // none; both answer 0.
    if (!window || window->owner != t_holder.queue)
        return 0;
    return callProcedure(*window, message.message, message.wParam, message.lParam);
}

bool PumpMessages()
{
    ThreadQueue& queue = *currentQueue();
    std::size_t budget;
    {
        std::lock_guard lock(queue.mutex);
        // With three messages waiting whose handlers each post another, this call handles three
        // and leaves the three new ones to the next.
        budget = queue.posted.size();
    }
    // Only what was posted before the call: a handler that posts again cannot keep us here.
    for (;;) {
        // Comes before the budget test, so sent messages are served even when nothing is posted,
        // and once more after the last post.
        handleSent(queue);
        if (budget == 0)
            return true;
        MSG message;
        {
            std::lock_guard lock(queue.mutex);
            // A handler that pumps by itself may have taken messages that were counted in the
            // budget.
            if (queue.posted.empty())
                return true;
            // Left in the queue, so that after a nested pump the outer loop sees the quit as well.
            if (queue.posted.front().message == WM_QUIT)
                return false;
            message = queue.posted.front();
            queue.posted.pop_front();
            updateSignalsLocked(queue);
        }
        --budget;
        dispatchMessage(message);
    }
}

bool PumpFor(DWORD milliseconds)
{
    const auto start = Clock::now();
    const auto length = std::chrono::milliseconds(milliseconds);
    bool quit = false;
    do {
        // Pumps at least once, even for 0 milliseconds. A quit does not shorten the wait: the
        // rounds go on until the time is up, and the last one decides the result.
        quit = !PumpMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (Clock::now() - start < length);
    return !quit;
}

} // namespace qz
