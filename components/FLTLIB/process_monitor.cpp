/*
 * Listens to the kernel's process connector over netlink and passes each exec and each process
 * exit on to the filter policy. start() opens the socket, asks for events, waits for the kernel's
 * answer and only then starts the reader thread. That thread sleeps on the socket and a wake
 * eventfd, and sends what it reads through handleMessage() to onExec() or onExit(). A non-negative
 * m_socket marks the monitor as running for both start() and stop(). stop() wakes and joins the
 * thread before it closes the descriptors the thread uses.
 */
#include "components/FLTLIB/process_monitor.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/netlink.h>
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic" // the kernel's flexible array member
#include <linux/cn_proc.h>
#include <linux/connector.h>
#pragma GCC diagnostic pop

#include "platform/debug.h"
#include "platform/process.h"
#include "platform/text.h"

namespace qz::fltlib {
namespace {

constexpr int kAcknowledgementWaitMs = 1000;

void say(const std::string& line)
{
    debug::output("FLTLIB: " + line);
}

int openConnector()
{
    // The reader drains the socket until recv fails, so it has to be non-blocking; a blocking recv
    // would keep the thread from seeing the wake event.
    const int fd =
        ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
    if (fd < 0)
        return -1;
    sockaddr_nl address = {};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // close may overwrite errno, and start() turns the bind error into its status.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace

ProcessMonitor::ProcessMonitor(FilterPolicy& policy) : m_policy(policy) {}

ProcessMonitor::~ProcessMonitor()
{
    stop();
}

// Probes by opening and binding the same kind of socket that start() uses. No listen request is
// sent, and a running monitor's socket is untouched.
bool ProcessMonitor::available()
{
    const int fd = openConnector();
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

std::int32_t ProcessMonitor::start()
{
    if (m_socket >= 0)
        return FL_STATUS_BUSY;
    m_socket = openConnector();
    if (m_socket < 0) {
        const int error = errno;
        return error == EPERM || error == EACCES ? FL_STATUS_ACCESS_DENIED : -error;
    }
    // A burst of process starts must not overflow the socket; the forced size needs root.
    const int size = 4 << 20;
    // Without the privilege the plain option still applies, limited by the system's maximum, so
    // the start goes on with a smaller buffer.
    if (::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Clearing the top bit keeps ack + 1 from wrapping: the largest value, 0x7fffffff, is answered
    // with 0x80000000.
    const std::uint32_t ack = std::random_device{}() & 0x7fffffffu;
    std::int32_t status =
        sendControl(PROC_CN_MCAST_LISTEN, ack) ? awaitAcknowledgement(ack) : -errno;
    if (status >= 0) {
        m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_wake < 0)
            status = -errno;
    }
    if (status < 0) {
        ::close(m_socket);
        m_socket = -1;
        return status;
    }
    // Reset before the thread exists, since an earlier stop() leaves it true and the new thread
    // would end at once.
    m_quit = false;
    m_thread = std::thread([this] { threadMain(); });
    return FL_STATUS_SUCCESS;
}

// Builds one datagram: netlink header, cn_msg, then the 32-bit operation. With 16, 20 and 4 bytes,
// nlmsg_len is 40 and the operation sits at offset 36. On failure errno is left for the caller.
bool ProcessMonitor::sendControl(std::uint32_t operation, std::uint32_t ack)
{
    alignas(nlmsghdr) char message[NLMSG_SPACE(sizeof(cn_msg) + sizeof(std::uint32_t))] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(message);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(std::uint32_t));
    header->nlmsg_type = NLMSG_DONE;
    header->nlmsg_pid = static_cast<std::uint32_t>(::getpid());
    cn_msg body = {};
    body.id.idx = CN_IDX_PROC;
    body.id.val = CN_VAL_PROC;
    body.ack = ack;
    body.len = sizeof(std::uint32_t);
    std::memcpy(NLMSG_DATA(header), &body, sizeof body);
    std::memcpy(static_cast<char*>(NLMSG_DATA(header)) + sizeof(cn_msg), &operation,
                sizeof operation);
    return ::send(m_socket, message, header->nlmsg_len, 0) >= 0;
}

// Reads until the matching answer or the deadline. Events that arrive meanwhile are dropped, as
// the reader thread does not run yet. A timeout counts as success, so only an error reported by
// the kernel fails the start.
std::int32_t ProcessMonitor::awaitAcknowledgement(std::uint32_t ack)
{
    // The kernel answers every control message with an acknowledgement (ack + 1) carrying the
    // error; others' acknowledgements reach us too, hence the match on our number.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcknowledgementWaitMs);
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd fd = {m_socket, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            continue;
        const ssize_t length = ::recv(m_socket, buffer, sizeof buffer, 0);
        if (length <= 0)
            continue;
        int remaining = static_cast<int>(length);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event)))
                continue;
            cn_msg body;
            std::memcpy(&body, NLMSG_DATA(header), sizeof body);
            proc_event event;
            std::memcpy(&event, static_cast<const char*>(NLMSG_DATA(header)) + sizeof(cn_msg),
                        sizeof event);
            // The kernel reports a positive errno: 1 (EPERM) becomes -1, which is
            // FL_STATUS_ACCESS_DENIED.
            if (event.what == proc_event::PROC_EVENT_NONE && body.ack == ack + 1)
                return event.event_data.ack.err == 0
                           ? FL_STATUS_SUCCESS
                           : -static_cast<std::int32_t>(event.event_data.ack.err);
        }
    }
    say("the process connector did not acknowledge; process events may be missing");
    return FL_STATUS_SUCCESS;
}

void ProcessMonitor::threadMain()
{
    tOnLibraryThread = true;
    std::vector<char> storage(65536); // new[] storage is aligned for nlmsghdr
    char* const buffer = storage.data();
    while (!m_quit) {
        pollfd fds[2] = {{m_wake, POLLIN, 0}, {m_socket, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            // The pause keeps a lasting poll error from turning the loop into a busy spin.
            if (errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // The wake event is checked first, so events still queued at a stop are not delivered.
        if (fds[0].revents & POLLIN)
            break;
        if (!(fds[1].revents & POLLIN))
            continue;
        for (;;) {
            const ssize_t length = ::recv(m_socket, buffer, storage.size(), 0);
            if (length < 0) {
                if (errno == ENOBUFS)
                    say("process events were lost (the socket overflowed)");
                break;
            }
            if (length == 0)
                break;
            handleMessage(buffer, static_cast<std::size_t>(length));
        }
    }
}

void ProcessMonitor::handleMessage(const char* data, std::size_t length)
{
    int remaining = static_cast<int>(length);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
        // NLMSG_DONE must not be skipped here, because connector messages carry that type. The
        // length check guards the fixed-size copies below.
        if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_NOOP ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event)))
            continue;
        cn_msg body;
        std::memcpy(&body, NLMSG_DATA(header), sizeof body);
        if (body.id.idx != CN_IDX_PROC || body.id.val != CN_VAL_PROC)
            continue;
        // Copied out because the event starts 36 bytes into the message, which does not suit its
        // 64-bit timestamp.
        proc_event event;
        std::memcpy(&event, static_cast<const char*>(NLMSG_DATA(header)) + sizeof(cn_msg),
                    sizeof event);
        // Threads send exit events too: pid 105 in group 100 is ignored, pid 100 in group 100 is
        // reported.
        if (event.what == proc_event::PROC_EVENT_EXEC)
            onExec(event.event_data.exec.process_tgid);
        else if (event.what == proc_event::PROC_EVENT_EXIT &&
                 event.event_data.exit.process_pid == event.event_data.exit.process_tgid)
            onExit(event.event_data.exit.process_tgid); // the thread-group leader: the process
    }
}

void ProcessMonitor::onExec(pid_t pid)
{
    m_policy.reportImage(pid);
}

void ProcessMonitor::onExit(pid_t pid)
{
    m_policy.forgetProcess(pid);
    m_policy.reportExit(pid);
}

// Does nothing when not running, so a repeated call is harmless. Must not run on the monitor's own
// thread, which cannot join itself.
void ProcessMonitor::stop()
{
    if (m_socket < 0)
        return;
    m_quit = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
    if (m_thread.joinable())
        m_thread.join();
    // Sent while the socket is still open; the ack is 0 because nobody waits for the answer.
    sendControl(PROC_CN_MCAST_IGNORE, 0);
    ::close(m_socket);
    ::close(m_wake);
    m_socket = m_wake = -1;
    // Comes after the join, so no late event can reach the policy once the images are forgotten.
    m_policy.forgetImages();
}

} // namespace qz::fltlib
