/*
 * Reads the crash report settings from the registry, finishes reports whose writer stopped midway,
 * and sends finished ones to the support server over a plain TCP connection. A report's state is
 * carried by its file name, so a rename moves it from partial to finished to sent, and an flock on
 * the file keeps two processes off the same report. The background pass waits briefly for the
 * server to be named, then lists the folder and sends the reports one after another. The one state
 * shared between threads is the mutex-guarded record behind sending(). The host and port must be
 * stored before supportServerChanged is called, since that call releases the waiting thread to
 * read them.
 */
#include "components/CalderwynBTU/report_sender.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "components/CalderwynBTU/crash_handler.h"
#include "platform/debug.h"
#include "platform/files.h"
#include "common/user_data.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace qz::crash {
namespace {

// Neither suffix ends in ".txt", so isReportName refuses partial and sent files and they never
// enter the list of reports to send.
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kSentSuffix = ".sent";
// 16 MiB, or 16777216 bytes; a file of exactly this size is still sent. The limit matters because
// sendReport holds the whole report in memory.
constexpr off_t kMaxReportBytes = 16 * 1024 * 1024;
// Bounds the buffer that readStringValue allocates; 8192 bytes are 4096 UTF-16 units, terminator
// included.
constexpr DWORD kMaxSettingBytes = 8192;
// Applies to each resolved address in turn, so a host with three silent addresses can take 30
// seconds.
constexpr int kConnectTimeoutMs = 10000;
// Limits each blocking send or receive call, not the transfer as a whole.
constexpr int kTransferTimeoutSeconds = 30;
// How long the background sender waits for the start-up to name the support server.
constexpr auto kServerWait = std::chrono::seconds(5);

// Sole owner of a descriptor, with -1 standing for a failed open. Copying is deleted, and that
// rules out moving as well, so a descriptor is closed exactly once. Closing also drops the flock
// taken through it, which is how the report locks are released on every return path.
class UniqueFd
{
public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    ~UniqueFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

private:
    int m_fd;
};

void note(const std::string& line)
{
    debug::output("CalderwynBTU: " + line);
}

// Asks for the size first, then fetches the data. A missing value, one that is not a string and
// one over the limit all give nullopt, while an empty string value gives an empty text.
std::optional<std::string> readStringValue(HKEY key, const char16_t* name)
{
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    if ((type != REG_SZ && type != REG_EXPAND_SZ) || size > kMaxSettingBytes)
        return std::nullopt;
    std::vector<BYTE> data(size);
    if (size > 0 &&
        RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    std::u16string wide;
    // Joins the bytes low byte first, so 0x54 0x00 becomes u'T'; an odd last byte is dropped.
    for (DWORD i = 0; i + 1 < size; i += 2)
        wide.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    // The stored data may or may not carry a terminator, so trailing NULs are removed however many
    // there are.
    while (!wide.empty() && wide.back() == u'\0')
        wide.pop_back();
    return text::toUtf8(wide);
}

bool endsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool ownRegularFile(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

// True when `name` in the folder is still the file open as `st` (not replaced meanwhile).
bool stillNamed(int folderFd, const std::string& name, const struct stat& st)
{
    struct stat now
    {};
    // An inode number is unique only within its file system, so the device is compared too. A
    // symbolic link put in place of the file is looked at itself and does not match.
    return fstatat(folderFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// Both names are relative to the open folder. With RENAME_NOREPLACE the kernel checks and renames
// in one step; an existing target gives false and leaves both files as they were.
bool renameNoReplace(int folderFd, const std::string& from, const std::string& to)
{
    if (renameat2(folderFd, from.c_str(), folderFd, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without the flag: the names carry time and pid, so a plain rename after a
    // look is enough.
    struct stat existing
    {};
    if (fstatat(folderFd, to.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
        return false;
    return renameat(folderFd, from.c_str(), folderFd, to.c_str()) == 0;
}

// Takes the whole listing before the callers rename anything, so their renames cannot disturb the
// directory walk. The result is in byte order and includes "." and ".."; a folder that cannot be
// opened looks the same as an empty one.
std::vector<std::string> folderNames(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return names;
    while (const dirent* entry = readdir(dir))
        names.emplace_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Reads at most size bytes. If the file ends earlier, out is cut to what arrived and the call
// still succeeds, so callers must use out.size() and not the size they asked for.
bool readAll(int fd, std::string& out, std::size_t size)
{
    out.resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = ::read(fd, out.data() + done, size - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return false;
        if (count == 0)
            break;
        done += static_cast<std::size_t>(count);
    }
    out.resize(done);
    return true;
}

// The value after "label" on one of the report's first lines, with tabs made spaces so that it
// cannot break the header line.
std::string reportValue(std::string_view report, std::string_view label)
{
    std::size_t position = 0;
    // Looks at no more than 40 lines, so text further down that happens to start with the label is
    // not taken. With the label "Version: ", the line "Version: 1.2" gives "1.2"; a label not
    // found gives an empty value.
    for (int line = 0; line < 40 && position < report.size(); ++line) {
        std::size_t end = report.find('\n', position);
        if (end == std::string_view::npos)
            end = report.size();
        const std::string_view text = report.substr(position, end - position);
        if (text.substr(0, label.size()) == label) {
            std::string value(text.substr(label.size()));
            std::replace(value.begin(), value.end(), '\t', ' ');
            std::replace(value.begin(), value.end(), '\r', ' ');
            return value;
        }
        position = end + 1;
    }
    return {};
}

// Tries the resolved addresses in order and returns the first socket that connects, or -1. The
// caller owns the descriptor.
int connectTo(const std::string& host, unsigned port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
        note("the support server " + host + " cannot be resolved: " + gai_strerror(rc));
        return -1;
    }
    int connected = -1;
    for (const addrinfo* address = list; address && connected < 0; address = address->ai_next) {
        const int s =
            socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                   address->ai_protocol);
        if (s < 0)
            continue;
        // The socket is non-blocking, so connect normally reports EINPROGRESS and the outcome is
        // collected below.
        bool ok = connect(s, address->ai_addr, address->ai_addrlen) == 0 || errno == EINPROGRESS;
        if (ok) {
            pollfd waiting{s, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            // poll also wakes for a refused connection, so SO_ERROR has to tell success from
            // failure.
            ok = poll(&waiting, 1, kConnectTimeoutMs) == 1 &&
                 getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
        if (ok) {
            const timeval timeout{kTransferTimeoutSeconds, 0};
            // Back to blocking mode, because the send and receive timeouts have no effect on a
            // non-blocking socket.
            ok = fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK) == 0 &&
                 setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0 &&
                 setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
        }
        if (ok)
            connected = s;
        else
            ::close(s);
    }
    freeaddrinfo(list);
    if (connected < 0)
        note("the support server " + host + ":" + service + " cannot be reached");
    return connected;
}

// Reads byte by byte up to a newline, the end of the connection, an error or timeout, or 64
// characters, and returns what came so far. Only '\n' is removed: "OK\r\n" comes back as "OK\r",
// which sendReport does not accept.
std::string readAnswerLine(int s)
{
    std::string line;
    char c = 0;
    while (line.size() < 64) {
        const ssize_t count = ::recv(s, &c, 1, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0 || c == '\n')
            break;
        line.push_back(c);
    }
    return line;
}

// The mutex guards the two flags and the thread handle. Neither flag is ever cleared, so a process
// makes at most one background pass.
struct Sending
{
    std::mutex mutex;
    std::condition_variable changed;
    bool serverSet = false;
    bool started = false;
    std::thread thread;
};

Sending& sending()
{
    static Sending* s = new Sending; // never destroyed: the thread may outlive static teardown
    return *s;
}

// Body of the background thread. Exceptions end here, because one leaving a thread function would
// terminate the program.
void runSending(const std::string& folder)
{
    try {
        Sending& s = sending();
        {
            std::unique_lock lock(s.mutex);
            // Returns at once if the server was already announced. After a timeout the pass goes
            // on all the same and uses whatever host is stored by then.
            s.changed.wait_for(lock, kServerWait, [&] { return s.serverSet; });
        }
        const std::string host = field(Field::SupportHost);
        const unsigned port = supportPort();
        if (host.empty()) {
            note("sending is on but no support server is set; the reports stay in " + folder);
            return;
        }
        const std::size_t waiting = unsentReports(folder).size();
        if (waiting == 0)
            return;
        const int sent = sendUnsentReports(folder, host, port);
        note(std::to_string(sent) + " of " + std::to_string(waiting) + " crash reports sent to " +
             host + ":" + std::to_string(port));
    } catch (const std::exception& error) {
        note(std::string("sending stopped: ") + error.what());
    }
}

} // namespace

// When the settings key cannot be opened, everything but the report folder keeps the defaults of
// Settings.
Settings readSettings()
{
    Settings settings;
    // The user's log folder: a system installation's program folder is not the user's to write.
    settings.reportFolder = userdata::logFolder();
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return settings;
    // The comparison is exact: "true", "1" or a missing value leaves sending off.
    settings.sendReports = readStringValue(key, u"SendReports").value_or("") == "TRUE";
    settings.supportServer = readStringValue(key, u"SupportServer").value_or("");
    if (const auto url = readStringValue(key, u"SupportURL"); url && !url->empty())
        settings.supportUrl = *url;
    if (const auto folder = readStringValue(key, u"ReportFolder"); folder && !folder->empty()) {
        // A relative path would depend on the working directory of the process, so the default
        // folder stays in use.
        if (folder->front() == '/')
            settings.reportFolder = *folder;
        else
            note("ReportFolder \"" + *folder + "\" is not an absolute path; reports go to " +
                 settings.reportFolder);
    }
    RegCloseKey(key);
    return settings;
}

// Accepts names such as "crash-12-7.txt": digits and dashes between prefix and suffix, starting
// with a digit. No slash can pass, so an accepted name stays inside the folder it is opened in.
bool isReportName(std::string_view name)
{
    constexpr std::string_view prefix = "crash-";
    constexpr std::string_view suffix = ".txt";
    // Needs at least one character in the middle: "crash-.txt" has 10 characters, exactly prefix
    // plus suffix, and is refused. middle.front() below relies on this.
    if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
        !endsWith(name, suffix))
        return false;
    const std::string_view middle =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    return std::all_of(middle.begin(), middle.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '-'; }) &&
           middle.front() != '-';
}

// Turns "crash-12-7.txt.part" into "crash-12-7.txt" once its writer is gone, and returns how many
// were turned. Recovered reports are sent only by a pass that lists the folder afterwards.
int recoverPartialReports(const std::string& folder)
{
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return 0;
    int recovered = 0;
    for (const std::string& name : folderNames(folder)) {
        if (!endsWith(name, kPartSuffix))
            continue;
        const std::string report = name.substr(0, name.size() - kPartSuffix.size());
        if (!isReportName(report))
            continue;
        // O_APPEND puts the closing text after whatever was written. O_NONBLOCK makes opening a
        // FIFO without a reader fail instead of hanging.
        const UniqueFd fd(openat(dir.get(), name.c_str(),
                                 O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat st
        {};
        if (!fd.valid() || fstat(fd.get(), &st) != 0 || !ownRegularFile(st))
            continue;
        // A live writer holds the lock; an empty file may be one that has not taken it yet.
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || fstat(fd.get(), &st) != 0 ||
            st.st_size == 0 || !stillNamed(dir.get(), name, st))
            continue;
        constexpr std::string_view closing =
            "\n(Report incomplete: the crash handler stopped while writing it.)\n";
        if (::write(fd.get(), closing.data(), closing.size()) !=
                static_cast<ssize_t>(closing.size()) ||
            !renameNoReplace(dir.get(), name, report)) {
            note("the partial report " + name + " cannot be finished");
            continue;
        }
        ++recovered;
    }
    return recovered;
}

std::vector<std::string> unsentReports(const std::string& folder)
{
    std::vector<std::string> reports;
    for (std::string& name : folderNames(folder)) {
        if (isReportName(name))
            reports.push_back(std::move(name));
    }
    return reports;
}

// Skipped concerns this report alone, while Failed makes sendUnsentReports stop. The lock is held
// until the function returns, so it covers the sending and the rename together.
SendResult sendReport(const std::string& folder, const std::string& name, const std::string& host,
                      unsigned port)
{
    if (!isReportName(name))
        return SendResult::Skipped;
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return SendResult::Skipped;
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the check for a regular file then
    // turns away.
    const UniqueFd fd(
        openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st
    {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !ownRegularFile(st)) {
        note("not sent: " + name + " is not a report file of this user");
        return SendResult::Skipped;
    }
    if (st.st_size > kMaxReportBytes) {
        note("not sent: " + name + " is larger than a crash report can be");
        return SendResult::Skipped;
    }
    // Another process of the product may be sending the same folder.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !stillNamed(dir.get(), name, st))
        return SendResult::Skipped;
    // The name was compared after taking the lock because another process may have sent and
    // renamed the file between the open and the lock; the report would otherwise go out twice.
    std::string report;
    if (!readAll(fd.get(), report, static_cast<std::size_t>(st.st_size)))
        return SendResult::Failed;

    const UniqueFd connection(connectTo(host, port));
    if (!connection.valid())
        return SendResult::Failed;
    // One line of tab-separated fields, for example "CRASHREPORT/1", "Foo", "1.2" and "5000". The
    // length is that of the bytes actually read, so it matches the body even if the file shrank
    // after fstat.
    const std::string header = "CRASHREPORT/1\t" + reportValue(report, "Application: ") + "\t" +
                               reportValue(report, "Version: ") + "\t" +
                               std::to_string(report.size()) + "\n";
    if (!files::sendAll(connection.get(), header.data(), header.size()) ||
        !files::sendAll(connection.get(), report.data(), report.size())) {
        note("sending " + name + " was cut off");
        return SendResult::Failed;
    }
    const std::string answer = readAnswerLine(connection.get());
    if (answer != "OK") {
        note("the support server did not take " + name + (answer.empty() ? "" : ": " + answer));
        return SendResult::Failed;
    }
    // Renamed only after the server's OK, so an interrupted transfer leaves the report in the list
    // for a later pass. If the rename itself fails, the name also stays in the list and the report
    // will be sent again.
    if (!renameNoReplace(dir.get(), name, name + std::string(kSentSuffix))) {
        note("sent " + name + ", but it cannot be marked as sent");
        return SendResult::Failed;
    }
    return SendResult::Sent;
}

int sendUnsentReports(const std::string& folder, const std::string& host, unsigned port)
{
    int sent = 0;
    for (const std::string& name : unsentReports(folder)) {
        const SendResult result = sendReport(folder, name, host, port);
        if (result == SendResult::Sent)
            ++sent;
        else if (result == SendResult::Failed)
            break; // the server is away or refuses: the rest waits for the next start
    }
    return sent;
}

// If the thread cannot be created, started stays false and a later call may try again.
void startSending(const std::string& folder)
{
    Sending& s = sending();
    std::lock_guard lock(s.mutex);
    if (s.started)
        return;
    try {
        s.thread = std::thread(runSending, folder);
        s.started = true;
    } catch (const std::system_error& error) {
        note(std::string("the sending thread cannot start: ") + error.what());
    }
}

void supportServerChanged()
{
    Sending& s = sending();
    {
        std::lock_guard lock(s.mutex);
        // Set under the mutex so that the sender cannot miss it between testing the flag and going
        // to sleep.
        s.serverSet = true;
    }
    s.changed.notify_all();
}

// Blocks until the background pass ends, which can include the wait for the server and the network
// timeouts. With no thread started, or on a second call, it returns at once.
void waitForSending()
{
    Sending& s = sending();
    std::thread running;
    {
        std::lock_guard lock(s.mutex);
        // The handle is moved out so that join runs without the mutex; runSending needs that mutex
        // to come back from its wait, and joining while holding it could deadlock.
        running = std::move(s.thread);
    }
    if (running.joinable())
        running.join();
}

} // namespace qz::crash
