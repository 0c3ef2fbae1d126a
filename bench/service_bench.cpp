// On-demand throughput of the service path against clamscan and clamd, in one run, on one corpus
// and one signature database.
//
// A real QzSvc in a temporary program folder scans a corpus copied from /usr with test samples
// (the clamav-testfiles containers and EICAR files), through the manual scan channel of several
// sessions at once (one file in flight per session, as a client sends them). Before any figure
// is printed the work is checked: every request must have been taken and finished, none refused,
// and the files the service reports infected must be exactly those clamscan reports (and clamd,
// and every planted EICAR file). Then:
//   - cold: a fresh service (empty verdict cache) against clamscan and clamdscan --multiscan
//     (a clamd of our own, with the same database, its own socket and configuration);
//   - cached: the service restarted (nothing in memory), a second pass over the unchanged tree;
//   - touched: after 1% of the files were touched (new change and modification times).
//
//   bench_service [--files N] [--max-bytes B] [--sessions S] [--touch-percent P] [--largest-first]
//   (defaults: 20000 files of at most 16 MiB, one session per core, 1%; files sent in walk order,
//   or the biggest first as a client that plans its queue would, so one big archive does not
//   start last and end the pass alone)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
#include "tests/support/fixtures.h"

namespace fs = std::filesystem;
using namespace qz;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The result is the first three fields of /proc/loadavg, which are the averages over 1, 5 and 15
// minutes. If the file cannot be read the fields stay empty and the result is just two spaces.
std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// A file that is missing or cannot be opened gives an empty string, not an error, so counting
// lines in a debug log that does not exist yet gives zero. The corpus warm-up calls this too and
// drops the result.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Counts occurrences that do not overlap, because each search resumes behind the last hit: "aaaa"
// holds "aa" twice. The needle must not be empty, or the search would stay at the same place for
// good.
std::size_t countOf(const std::string& haystack, const std::string& needle)
{
    std::size_t count = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}

// A program run to its end: its standard output, exit code and time.
struct ToolRun
{
    // Stays -1 when the pipe or the fork failed, and is also -1 when a signal ended the program.
    int exitCode = -1; // 127: not installed
    double seconds = 0;
    std::string output;
};

// Runs argv[0] through PATH and blocks until it ends. Standard output is collected through a pipe
// and standard error is dropped. The time runs from before the fork to the reaping of the child,
// so a tool that loads its own database has that load in its figure.
ToolRun runTool(const std::vector<std::string>& argv)
{
    ToolRun run;
    int out[2];
    // Both pipe ends close on exec. The copy that dup2 puts on standard output does not inherit
    // that flag, so it is the one end the program keeps.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return run;
    const Clock::time_point start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0)
            ::dup2(null, STDERR_FILENO);
        // execvp wants an array of pointers that ends in null. The pointers borrow the strings of
        // argv, which live on in the child's copy of the memory until exec replaces it.
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its own write end by now, otherwise read would never see the end of
    // the output. The pipe is drained before waitpid, since a child that fills the pipe would
    // block and never exit.
    char buffer[65536];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        run.output.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = 0;
    if (pid > 0)
        ::waitpid(pid, &status, 0);
    run.seconds = seconds(start);
    // A normal exit gives its code, for example 1 from clamscan when it found something, or the
    // 127 the child returns when execvp fails.
    run.exitCode = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// "path: NAME FOUND" lines of clamscan and clamdscan: the infected files.
std::set<std::string> foundFiles(const std::string& output)
{
    std::set<std::string> files;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        // " FOUND" has 6 characters, so a line needs at least 7 to hold anything in front of it.
        // The size test also keeps the subtraction that follows from wrapping round.
        if (line.size() < 7 || line.compare(line.size() - 6, 6, " FOUND") != 0)
            continue;
        // Searches backwards from the " FOUND" suffix, so the last ": " separates path and name.
        // "/c/a: b.txt: Eicar FOUND" gives "/c/a: b.txt", where a forward search would cut the
        // path at "/c/a".
        const std::size_t colon = line.rfind(": ", line.size() - 6);
        if (colon != std::string::npos)
            files.insert(line.substr(0, colon));
    }
    return files;
}

// Reduces a finding inside a container to the file that was sent: "/c/a.zip=>b.zip=>x.com" becomes
// "/c/a.zip". Cutting at the first arrow handles any depth, and a path without an arrow comes back
// unchanged.
std::string topLevel(const std::string& path)
{
    const std::size_t arrow = path.find("=>");
    return arrow == std::string::npos ? path : path.substr(0, arrow);
}

// One pass of the service over the files, on `sessions` sessions at once.
struct PassResult
{
    // True when the pass ran to its end, which says nothing about its findings or counts;
    // checkPass judges those.
    bool ok = false;
    std::string problem;
    double seconds = 0;
    std::size_t sent = 0;
    std::size_t finished = 0;
    std::size_t answers = 0;
    std::size_t refused = 0;
    // A set, because one archive can bring several answers that all reduce to the same path. It is
    // therefore often smaller than the answers count.
    std::set<std::string> infected;                      // top-level files with an answer
    // At most three entries, longest first. The index refers to the file list given to pass, so it
    // has meaning only together with that same list in that same order.
    std::vector<std::pair<double, std::size_t>> slowest; // seconds, file index
};

// One installed and running service for the lifetime of the object. start must succeed before pass
// is called, pass may be called repeatedly on the same running service, and the destructor removes
// it, so a new object begins with a new service.
class BenchService
{
public:
    BenchService(std::string program, std::string debugLog)
        : m_program(std::move(program)), m_debugLog(std::move(debugLog))
    {}
    ~BenchService() { stop(); }

    // Installs the service from the program folder and polls its state every 100 ms, up to 300
    // times, so for about 30 seconds. A handle that could not be opened ends the loop at once and
    // gives false.
    bool start()
    {
        svc::installService(W(m_program + "/QzSvc"), true);
        m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        m_handle = OpenServiceW(m_manager, svcnames::serviceName().c_str(), SERVICE_ALL_ACCESS);
        SERVICE_STATUS status{};
        for (int i = 0;
             i < 300 && m_handle &&
             !(QueryServiceStatus(m_handle, &status) && status.dwCurrentState == SERVICE_RUNNING);
             ++i)
            ::usleep(100000);
        if (!m_handle || status.dwCurrentState != SERVICE_RUNNING)
            return false;
        // Sent only once the service is running. Nothing here waits for the outcome: pass does
        // that, through the database event it receives with each session.
        ControlService(m_handle, 130, &status); // the database
        return true;
    }

    // m_handle marks whether there is anything to stop, and it is cleared at the end, so a second
    // call or the destructor after an explicit stop does nothing.
    void stop()
    {
        if (!m_handle)
            return;
        svc::removeService();
        CloseServiceHandle(m_handle);
        CloseServiceHandle(m_manager);
        m_handle = nullptr;
        m_manager = nullptr;
    }

    // Opens the sessions, then runs two threads for each: a sender that writes paths and a reader
    // that collects answers. A session that cannot be opened, or a database that does not load,
    // returns early with ok false and a problem text, before any thread exists.
    PassResult pass(const std::vector<std::string>& files, std::size_t sessions)
    {
        PassResult result;
        // The log is the same file for each pass, so only the growth counts: 2 refusals before and
        // 2 after means this pass had none.
        const std::size_t refusedBefore = countOf(readAll(m_debugLog), "요청 거부");
        struct Session
        {
            int connection = -1;
            sync::PrivateSection querySection;
            sync::PrivateEvent queryRead, queryWrite;
            sync::PrivateSection answerSection;
            sync::PrivateEvent answerRead, answerWrite;
        };
        // Sized once and never changed afterwards, because the threads keep pointers to its
        // elements and a reallocation would leave them dangling.
        std::vector<Session> open(sessions);
        for (Session& s : open) {
            std::vector<int> fds;
            if (service::openSession(m_handle, s.connection, fds) != ERROR_SUCCESS) {
                result.problem = "the service gave no session";
                return result;
            }
            // The events and sections adopt duplicates, so the loop below can close every received
            // descriptor without regard to which ones were used. The at call throws if the service
            // sent fewer descriptors than the index needs.
            const auto take = [&](std::size_t index) { return ::dup(fds.at(index)); };
            sync::PrivateEvent loaded =
                sync::PrivateEvent::adopt(take(svcnames::kDatabaseLoadDescriptor));
            const auto part = [](svcnames::Channel c, svcnames::ChannelPart p) {
                return svcnames::sessionDescriptorIndex(c, p);
            };
            using svcnames::MScanAnswer;
            using svcnames::MScanQuery;
            s.querySection =
                sync::PrivateSection::adopt(take(part(MScanQuery, svcnames::SectionPart)), 1000);
            s.queryRead =
                sync::PrivateEvent::adopt(take(part(MScanQuery, svcnames::ReadEventPart)));
            s.queryWrite =
                sync::PrivateEvent::adopt(take(part(MScanQuery, svcnames::WriteEventPart)));
            s.answerSection =
                sync::PrivateSection::adopt(take(part(MScanAnswer, svcnames::SectionPart)), 1000);
            s.answerRead =
                sync::PrivateEvent::adopt(take(part(MScanAnswer, svcnames::ReadEventPart)));
            s.answerWrite =
                sync::PrivateEvent::adopt(take(part(MScanAnswer, svcnames::WriteEventPart)));
            for (int fd : fds)
                ::close(fd);
            // Waits up to 60 seconds per session. No request goes out and the clock does not start
            // before this has succeeded for all of them.
            if (loaded.wait(60000) != WAIT_OBJECT_0) {
                result.problem = "the service did not load its database";
                return result;
            }
        }
        // Once loaded: archives scanned (as clamscan and clamd here), every finding reported.
        SERVICE_STATUS status{};
        for (DWORD code : {164u, 168u})
            ControlService(m_handle, code, &status);

        // The shared position in the file list. Each sender takes the next index atomically, so no
        // file is sent twice and a session busy with a big archive does not hold back the others.
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> sent{0}, finished{0}, answers{0};
        std::atomic<bool> sendersDone{false};
        std::mutex foundMutex;
        std::vector<std::thread> threads;
        // Started after the sessions are open and the database is loaded, so the time of a pass
        // leaves out the load, which the time of clamscan includes.
        const Clock::time_point start = Clock::now();
        for (Session& s : open) {
            // The answers: READ offered, the record taken when WRITE comes.
            threads.emplace_back([&, session = &s] {
                session->answerRead.set();
                for (;;) {
                    // The short timeout lets the reader look at sendersDone now and then. It
                    // leaves only after 50 ms without an answer, so answers that are still
                    // arriving are taken first.
                    if (session->answerWrite.wait(50) != WAIT_OBJECT_0) {
                        if (sendersDone.load())
                            return;
                        continue;
                    }
                    // Copies the whole section, 500 units of 2 bytes for its 1000 bytes, before
                    // READ is set again, because from then on the service may write the next
                    // record over it.
                    std::u16string record(
                        static_cast<const char16_t*>(session->answerSection.data()), 500);
                    // Cuts the copy at its first null character, dropping whatever lies behind the
                    // record. If there is none within the 500 units, the string's own terminator
                    // ends the count.
                    record.resize(std::char_traits<char16_t>::length(record.c_str()));
                    session->answerRead.set();
                    // Counted before the record is parsed, so one with too few bars still shows up
                    // in the number of answers though it adds no file.
                    ++answers;
                    // "3|a|b|name|path"
                    std::size_t at = std::u16string::npos;
                    // Finds the fourth bar. In "3|a|b|name|path" the bars are at 1, 3, 5 and 10,
                    // so the path starts at 11. Only four bars are looked for, so a bar within the
                    // path itself stays part of it.
                    for (int bar = 0; bar < 4; ++bar) {
                        at = record.find(u'|', at == std::u16string::npos ? 0 : at + 1);
                        if (at == std::u16string::npos)
                            break;
                    }
                    if (at == std::u16string::npos)
                        continue;
                    std::lock_guard lock(foundMutex);
                    // Converted to UTF-8 and cut to the outer file, so that it can be compared as
                    // it stands with the paths clamscan prints.
                    result.infected.insert(topLevel(text::toUtf8(record.substr(at + 1))));
                }
            });
        }
        std::vector<std::thread> senders;
        for (Session& s : open) {
            senders.emplace_back([&, session = &s] {
                // READ comes back when the service has finished the request before.
                bool pending = false;
                // The file in flight. When READ comes back, index already names the following
                // file, so the time that is measured then must be booked on this one.
                std::size_t last = 0;
                Clock::time_point sentAt;
                // Keeps the three slowest requests of all sessions together. Sorting through
                // reverse iterators puts the longest first, so the last one is dropped: 0.6 added
                // to 0.5, 0.4 and 0.3 leaves 0.6, 0.5 and 0.4.
                const auto note = [&] {
                    const double took = seconds(sentAt);
                    std::lock_guard lock(foundMutex);
                    result.slowest.emplace_back(took, last);
                    std::sort(result.slowest.rbegin(), result.slowest.rend());
                    if (result.slowest.size() > 3)
                        result.slowest.pop_back();
                };
                for (;;) {
                    const std::size_t index = next++;
                    if (index >= files.size())
                        break;
                    // The first wait gets the free request slot, each later one the end of the
                    // request before. After 60 seconds without READ this sender gives up; the file
                    // it had taken is not sent by another, so the pass falls short in its counts
                    // and checkPass reports it.
                    if (session->queryRead.wait(60000) != WAIT_OBJECT_0)
                        return;
                    // The first READ of a session has no request behind it and must not be counted
                    // as a finished one.
                    if (pending) {
                        ++finished;
                        note();
                    }
                    const std::u16string path = W(files[index]);
                    // The size includes the terminating null: a path of 40 units takes (40 + 1) *
                    // 2 = 82 of the section's 1000 bytes.
                    std::memcpy(session->querySection.data(), path.c_str(), (path.size() + 1) * 2);
                    ++sent;
                    pending = true;
                    last = index;
                    sentAt = Clock::now();
                    // Comes last, because this signal hands the section to the service: the path
                    // must be complete by then, and sentAt already taken so that the whole
                    // handling is timed.
                    session->queryWrite.set();
                }
                // The last request of a session has no further round of the loop to collect its
                // READ, so its end is awaited here.
                if (pending && session->queryRead.wait(60000) == WAIT_OBJECT_0) {
                    ++finished;
                    note();
                }
            });
        }
        for (std::thread& t : senders)
            t.join();
        // Taken as soon as the senders are through, so the pauses for late answers and log lines
        // below do not count as scan time.
        result.seconds = seconds(start);
        // Every answer was offered before its request was finished: the readers have it or
        // take it now.
        ::usleep(200000);
        // Set only after the senders have ended and the pause is over. Set earlier, a reader could
        // leave in a quiet 50 ms while a request was still being scanned.
        sendersDone = true;
        for (std::thread& t : threads)
            t.join();
        // The connections stay open until both kinds of threads have been joined, since those
        // still use the session's events and sections.
        for (Session& s : open)
            ::close(s.connection);
        result.sent = sent.load();
        result.finished = finished.load();
        result.answers = answers.load();
        ::usleep(100000);
        result.refused = countOf(readAll(m_debugLog), "요청 거부") - refusedBefore;
        // Also reached when a sender gave up on a timeout; sent and finished then stay below the
        // number of files.
        result.ok = true;
        return result;
    }

private:
    std::string m_program;
    std::string m_debugLog;
    SC_HANDLE m_manager = nullptr;
    SC_HANDLE m_handle = nullptr;
};

// A clamd of our own: the same database, its own socket, configuration and temporary folder.
class OwnClamd
{
public:
    // Only remembers the folder; start creates what lies below it. The folder's removal is left to
    // the caller.
    explicit OwnClamd(const std::string& folder) : m_folder(folder) {}
    ~OwnClamd() { stop(); }

    // Copies the database files, writes the configuration, starts clamd and pings it every 100 ms,
    // for 600 rounds or about a minute. False means that it exited or never answered; in the
    // second case the process still runs and stop ends it.
    bool start(const std::string& database, unsigned threads)
    {
        fs::create_directories(m_folder + "/db");
        fs::create_directories(m_folder + "/tmp");
        for (const auto& entry : fs::directory_iterator(database))
            if (entry.is_regular_file())
                fs::copy_file(entry.path(), m_folder + "/db/" + entry.path().filename().string());
        m_config = m_folder + "/clamd.conf";
        std::ofstream conf(m_config);
        // "Foreground yes" keeps clamd in the forked process, so m_pid stays the right one to wait
        // for and to signal. The queue follows the threads: 8 threads give a queue of 32.
        conf << "LocalSocket " << m_folder << "/clamd.sock\n"
             << "DatabaseDirectory " << m_folder << "/db\n"
             << "TemporaryDirectory " << m_folder << "/tmp\n"
             << "LogFile " << m_folder << "/clamd.log\n"
             << "Foreground yes\n"
             << "MaxThreads " << threads << "\n"
             << "MaxQueue " << threads * 4 << "\n"
             << "ScanArchive yes\n"
             << "MaxFileSize 100M\nMaxScanSize 2000M\n";
        // Closed before the fork, so the text is flushed and clamd reads a complete configuration.
        conf.close();
        m_pid = ::fork();
        if (m_pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            const std::string option = "--config-file=" + m_config;
            ::execlp("clamd", "clamd", option.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Ready when its socket answers.
        for (int i = 0; i < 600; ++i) {
            int status = 0;
            // Notices a clamd that has already ended, be it over its configuration or because it
            // is not installed, without waiting out the minute. The child is reaped by this call,
            // so m_pid is cleared and stop will not signal a number that may since belong to
            // another process.
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            if (ping())
                return true;
            ::usleep(100000);
        }
        return false;
    }

    // The client reads the same configuration as the daemon and finds its socket there. start must
    // have returned true before.
    ToolRun multiscan(const std::string& folder) const
    {
        return runTool(
            {"clamdscan", "--config-file=" + m_config, "--multiscan", "--infected", folder});
    }

    void stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        // Gives clamd up to 10 seconds to end after SIGTERM.
        for (int i = 0; i < 100 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i)
            ::usleep(100000);
        // Zero means the child is still running, and only then is it killed. If the loop above has
        // reaped it, waitpid returns -1 here and the branch is skipped.
        if (::waitpid(m_pid, &status, WNOHANG) == 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }

private:
    bool ping() const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = m_folder + "/clamd.sock";
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // The 6 bytes are the five letters and their terminating null, which ends a command that
        // starts with z in clamd's protocol. If connect fails, as it does until the socket exists,
        // nothing is written or read.
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::write(fd, "zPING", 6) == 6;
        char reply[16] = {};
        // At most 15 bytes go into the zeroed buffer of 16, so the reply is always terminated for
        // the comparison.
        ok = ok && ::read(fd, reply, sizeof reply - 1) > 0 && std::strncmp(reply, "PONG", 4) == 0;
        ::close(fd);
        return ok;
    }

    std::string m_folder;
    std::string m_config;
    pid_t m_pid = -1;
};

// The corpus's test samples: the containers of the 544-byte test program and EICAR files.
std::vector<std::string> plantSamples(const std::string& corpus, std::vector<std::string>& eicars)
{
    std::vector<std::string> planted;
    std::error_code ec;
    fs::create_directories(corpus + "/samples", ec);
    // With an error code, a missing folder gives an empty loop and not an exception; the corpus
    // then has just the EICAR files as samples.
    for (const auto& entry : fs::directory_iterator("/usr/share/clamav-testfiles", ec)) {
        if (!entry.is_regular_file())
            continue;
        const std::string target = corpus + "/samples/" + entry.path().filename().string();
        if (fs::copy_file(entry.path(), target, ec))
            planted.push_back(target);
    }
    for (int i = 0; i < 8; ++i) {
        const std::string target = corpus + "/samples/eicar-" + std::to_string(i) + ".com";
        // The temporary stream is destroyed at the end of the statement, which writes the file out
        // before anything scans it.
        std::ofstream(target, std::ios::binary) << test::eicar();
        planted.push_back(target);
        // Listed separately because main demands that clamscan find each of these, while for the
        // other samples clamscan's own result is the standard.
        eicars.push_back(target);
    }
    return planted;
}

// The checks are independent and each prints its own line, so one call can report several
// failures. A pass that returned early fails the count check too, as it sent nothing.
bool checkPass(const char* name, const PassResult& pass, std::size_t files,
               const std::set<std::string>& expected)
{
    bool good = pass.ok;
    if (!pass.ok)
        std::printf("FAILED %s: %s\n", name, pass.problem.c_str());
    if (pass.sent != files || pass.finished != files) {
        std::printf("FAILED %s: %zu of %zu requests sent, %zu finished\n", name, pass.sent, files,
                    pass.finished);
        good = false;
    }
    if (pass.refused != 0) {
        std::printf("FAILED %s: the service refused %zu requests\n", name, pass.refused);
        good = false;
    }
    // Compares the sets both ways: a missed file and a finding that clamscan does not have fail
    // the pass alike, even when the numbers are equal.
    if (pass.infected != expected) {
        std::printf("FAILED %s: %zu files reported infected, %zu expected\n", name,
                    pass.infected.size(), expected.size());
        for (const std::string& f : expected)
            if (!pass.infected.count(f))
                std::printf("  missed: %s\n", f.c_str());
        for (const std::string& f : pass.infected)
            if (!expected.count(f))
                std::printf("  not expected: %s\n", f.c_str());
        good = false;
    }
    return good;
}

// The MB/s figure uses the bytes of the whole corpus in units of a million. Given files, which
// must be the list the pass ran over, it also names the slowest ones.
void printPass(const char* name, const PassResult& pass, std::uint64_t bytes,
               const std::vector<std::string>* files = nullptr)
{
    std::printf("%-22s %6zu files in %7.2f s: %8.0f files/s, %7.1f MB/s (%zu answers, %zu "
                "infected files)\n",
                name, pass.sent, pass.seconds, pass.sent / pass.seconds, bytes / 1e6 / pass.seconds,
                pass.answers, pass.infected.size());
    if (files)
        for (const auto& [took, index] : pass.slowest)
            std::printf("    slowest: %.2f s %s (%.1f MB)\n", took, files->at(index).c_str(),
                        double(fs::file_size(files->at(index))) / 1e6);
}

} // namespace

// Returns 2 for a bad command line, 1 when the setup or a check failed and 0 otherwise. The
// reference scan comes first, because the expected set has to exist before a service pass can be
// judged.
int main(int argc, char** argv)
{
    std::size_t count = 20000;
    std::uintmax_t maxBytes = 16 << 20;
    // hardware_concurrency may return 0 when it cannot tell, and without a session nothing would
    // be sent.
    std::size_t sessions = std::max(1u, std::thread::hardware_concurrency());
    double touchPercent = 1;
    bool largestFirst = false;
    for (int i = 1; i < argc; i += 2) {
        if (std::strcmp(argv[i], "--largest-first") == 0) {
            largestFirst = true;
            // This option has no value, so the step of two is cut to one: at i = 3, going back to
            // 2 makes the next round start at 4.
            --i;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", argv[i]);
            return 2;
        }
        if (std::strcmp(argv[i], "--files") == 0)
            count = std::stoul(argv[i + 1]);
        else if (std::strcmp(argv[i], "--max-bytes") == 0)
            maxBytes = std::stoull(argv[i + 1]);
        else if (std::strcmp(argv[i], "--sessions") == 0)
            sessions = std::max<std::size_t>(1, std::stoul(argv[i + 1]));
        else if (std::strcmp(argv[i], "--touch-percent") == 0)
            touchPercent = std::stod(argv[i + 1]);
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    std::printf("machine: %u cores, load %s\n", std::thread::hardware_concurrency(),
                loadAverage().c_str());
    const std::string built = QZ_BENCH_PROGRAM_DIR;
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/qzbench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const std::string root = pattern;
    // Where the product group exists the service serves only what a member could read.
    ::chmod(root.c_str(), 0755);
    const std::string program = root + "/program";
    for (const char* sub : {"Vdb", "Plugins", "_LOG", "_RESTORE/Virus", "Registry"})
        fs::create_directories(program + "/" + sub);
    for (const char* file :
         {"QzSvc", "QzProtect", "QzThreatScan.so", "FLTLIB.so", "libqzplatform.so"})
        fs::copy_file(built + "/" + file, program + "/" + file);
    // The service's signatures: the files of Vdb (the malware rules below it are the front end's).
    for (const auto& entry : fs::directory_iterator(built + "/Vdb"))
        if (entry.is_regular_file())
            fs::copy_file(entry.path(), program + "/Vdb/" + entry.path().filename().string());
    fs::create_directories(root + "/unwatched");

    const std::string corpus = root + "/corpus";
    // As root the corpus gets a file system of its own: on-access filters that others run on this
    // machine (marks on the mounts they watch) then never hold or refuse its files.
    fs::create_directories(corpus);
    // Fails without the right to mount. The run then goes on with the corpus in the plain folder,
    // and the flag tells the cleanup whether there is something to unmount.
    const bool mounted =
        ::mount("qzbench", corpus.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
    // Whatever way the run ends, nothing of it stays (QZ_BENCH_KEEP keeps the folder to look at).
    struct Cleanup
    {
        std::string root, corpus;
        bool mounted;
        // Runs on every return of main after this point. Services and clamd live in inner scopes,
        // so they have been stopped by then. The unmount comes before the removal, because a mount
        // point cannot be removed while it is mounted; with QZ_BENCH_KEEP set the mount stays too.
        ~Cleanup()
        {
            if (std::getenv("QZ_BENCH_KEEP")) {
                std::printf("kept: %s\n", root.c_str());
                return;
            }
            if (mounted)
                ::umount2(corpus.c_str(), MNT_DETACH);
            std::error_code error;
            fs::remove_all(root, error);
        }
    } cleanup{root, corpus, mounted};
    std::vector<std::string> eicars;
    std::vector<std::string> files = plantSamples(corpus, eicars);
    std::vector<std::string> copied;
    // The samples count towards the number asked for: 20000 with 30 samples leaves 19970 to copy.
    // With more samples than files the answer is 0, where the plain subtraction would wrap to a
    // huge number.
    std::uint64_t bytes = bench::buildCorpus(
        corpus, count > files.size() ? count - files.size() : 0, maxBytes, copied);
    for (const std::string& f : files)
        bytes += fs::file_size(f);
    files.insert(files.end(), copied.begin(), copied.end());
    std::printf("corpus: %zu files, %.1f MB from /usr with %zu test samples (%s); %zu sessions\n",
                files.size(), bytes / 1e6, files.size() - copied.size(),
                mounted ? "on a tmpfs of its own" : "in a folder of /tmp", sessions);
    // Everything read once, so every tool finds the corpus in the page cache.
    for (const std::string& f : files)
        readAll(f);
    if (largestFirst)
        std::stable_sort(files.begin(), files.end(),
                         [](const std::string& a, const std::string& b) {
                             // Strictly greater, as a sort order requires. Files of equal size
                             // keep their walk order because the sort is stable.
                             return fs::file_size(a) > fs::file_size(b);
                         });
    std::printf("requests in %s order\n", largestFirst ? "largest-first" : "walk");

    int failures = 0;
    // clamscan and clamd first: what they find is what the service must find.
    const ToolRun clamscan = runTool(
        {"clamscan", "-r", "-i", "--scan-archive=yes", "--database=" + program + "/Vdb", corpus});
    // clamscan exits with 0 when it found nothing and with 1 when it found something. Anything
    // else leaves no expected set to compare with, so the run ends here.
    if (clamscan.exitCode != 0 && clamscan.exitCode != 1) {
        std::printf("FAILED: clamscan did not run (exit %d; Debian package clamav)\n",
                    clamscan.exitCode);
        return 1;
    }
    const std::set<std::string> expected = foundFiles(clamscan.output);
    // Guards the reference itself. If clamscan found nothing, a service that also found nothing
    // would match it and pass.
    for (const std::string& e : eicars)
        if (!expected.count(e)) {
            std::printf("FAILED: clamscan did not find %s\n", e.c_str());
            ++failures;
        }
    // Keeps its exit code of -1 when clamd does not start, and the result table then leaves out
    // its row.
    ToolRun clamdscan;
    {
        // The inner scope ends clamd before the service starts, so the two do not compete for
        // processor and memory.
        OwnClamd clamd(root + "/clamd");
        if (!clamd.start(program + "/Vdb", std::max(1u, std::thread::hardware_concurrency()))) {
            std::printf("FAILED: clamd did not start (Debian packages clamav-daemon, clamdscan)\n");
            ++failures;
        } else {
            clamdscan = clamd.multiscan(corpus);
            if (foundFiles(clamdscan.output) != expected) {
                std::printf("FAILED: clamdscan found %zu files, clamscan %zu\n",
                            foundFiles(clamdscan.output).size(), expected.size());
                ++failures;
            }
        }
    }

    // The service: its own instance, records and runtime folders; the filter watches nothing
    // of the machine (an empty folder of its own).
    const std::string debugLog = root + "/debug.log";
    ::setenv("QZ_DEBUG_OUTPUT", debugLog.c_str(), 1);
    ::setenv(svcnames::kInstanceVariable, ("bench" + std::to_string(::getpid())).c_str(), 1);
    fs::create_directories(root + "/run");
    fs::permissions(root + "/run", fs::perms::owner_all);
    service::overrideFolders(root + "/records", root + "/run");
    registry::overrideHivePaths(program + "/Registry/machine.db", root + "/user.db");
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Calderwyn\\BrevanthorixFree\\Filter", 0,
                    nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    const std::u16string watch = W(root + "/unwatched");
    // The length of the value is given in bytes and includes the terminating null, hence one unit
    // more, times two.
    RegSetValueExW(key, u"WatchMounts", 0, REG_SZ, reinterpret_cast<const BYTE*>(watch.c_str()),
                   static_cast<DWORD>((watch.size() + 1) * 2));
    RegCloseKey(key);
    registry::closeStore();

    PassResult cold, cached, touched;
    std::error_code ec;
    {
        // The scope ends the service after the pass, which gives the next block a new process.
        BenchService service(program, debugLog);
        if (!service.start()) {
            std::printf("FAILED: the service did not start\n%s\n", readAll(debugLog).c_str());
            return 1;
        }
        cold = service.pass(files, sessions);
        if (!checkPass("cold pass", cold, files.size(), expected))
            ++failures;
    }
    // Restarted: whatever it still knows comes from its verdict cache on disk.
    {
        BenchService service(program, debugLog);
        if (!service.start()) {
            std::printf("FAILED: the service did not start again\n");
            return 1;
        }
        // QZ_BENCH_PERF=FILE: the service's second pass is recorded with perf into FILE.
        pid_t perf = -1;
        if (const char* out = std::getenv("QZ_BENCH_PERF")) {
            std::string pid;
            // Looks for the process whose executable is this run's own copy, so another QzSvc on
            // the machine does not match. Links that cannot be read give an empty path and are
            // passed over.
            for (const auto& entry : fs::directory_iterator("/proc"))
                if (fs::read_symlink(entry.path() / "exe", ec).string() == program + "/QzSvc")
                    pid = entry.path().filename().string();
            perf = ::fork();
            if (perf == 0) {
                ::execlp("perf", "perf", "record", "-q", "-g", "-F", "4000", "-o", out, "-p",
                         pid.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ::sleep(1);
        }
        cached = service.pass(files, sessions);
        // SIGINT makes perf finish and write its file. It is awaited here, so the recording ends
        // before the touched pass. After a failed fork the value is -1 and nothing is signalled.
        if (perf > 0) {
            ::kill(perf, SIGINT);
            ::waitpid(perf, nullptr, 0);
        }
        if (!checkPass("second pass", cached, files.size(), expected))
            ++failures;
        // The distance between touched files: 1 percent gives 100, so 20000 files have 200
        // touched, starting with the first. The fraction is dropped, so 3 percent gives a step of
        // 33, and anything above 100 percent is held at a step of 1.
        const std::size_t step = std::max<std::size_t>(1, std::size_t(100 / touchPercent));
        std::size_t touchedFiles = 0;
        // Null times set access and modification time to now, and the change time moves along with
        // them. The contents stay the same, so the expected set still holds.
        for (std::size_t i = 0; i < files.size(); i += step, ++touchedFiles)
            ::utimensat(AT_FDCWD, files[i].c_str(), nullptr, 0);
        std::printf("touched %zu files\n", touchedFiles);
        touched = service.pass(files, sessions);
        if (!checkPass("touched pass", touched, files.size(), expected))
            ++failures;
    }

    std::printf("\n%-22s %6zu files in %7.2f s: %8.0f files/s, %7.1f MB/s (%zu infected files)\n",
                "clamscan", files.size(), clamscan.seconds, files.size() / clamscan.seconds,
                bytes / 1e6 / clamscan.seconds, expected.size());
    if (clamdscan.exitCode == 0 || clamdscan.exitCode == 1)
        std::printf("%-22s %6zu files in %7.2f s: %8.0f files/s, %7.1f MB/s\n",
                    "clamdscan --multiscan", files.size(), clamdscan.seconds,
                    files.size() / clamdscan.seconds, bytes / 1e6 / clamdscan.seconds);
    printPass("service cold", cold, bytes, &files);
    printPass("service second pass", cached, bytes);
    printPass("service 1% touched", touched, bytes);
    // The ratios are times over the same files, so 300 s against 30 s prints 10.00x and above 1
    // the service is faster. A failed check withholds them. The targets are only printed; missing
    // one does not change the exit code.
    if (failures == 0) {
        std::printf("\ncold:    %.2fx clamscan, %.2fx clamdscan --multiscan\n",
                    clamscan.seconds / cold.seconds, clamdscan.seconds / cold.seconds);
        std::printf("second:  %.2fx clamscan (target 20x)\n", clamscan.seconds / cached.seconds);
        std::printf("touched: %.2fx clamscan (target 15x)\n", clamscan.seconds / touched.seconds);
    } else {
        std::printf("\nno ratios: %d check(s) failed\n", failures);
    }
    std::printf("load at the end: %s\n", loadAverage().c_str());
    ::unsetenv("QZ_DEBUG_OUTPUT");
    return failures == 0 ? 0 : 1;
}
