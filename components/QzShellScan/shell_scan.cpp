/*
 * Scans files, folders or standard input for viruses by asking a running service, then cleans,
 * moves or copies what is infected and prints a report. One thread walks the targets and queues
 * items, several workers send the queued files over links of their own, and the calling thread
 * prints finished items in walk order. They share one mutex with the item and job queues, and
 * atomic flags set by a signal or a failed request stop them. The order of a run matters: prepare,
 * connect, start the threads, report, then join the walker before the workers.
 */
#include "components/QzShellScan/shell_scan.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <fnmatch.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <clamav.h>

#include "common/unique_fd.h"
#include "common/user_data.h"
#include "components/QzSvcClient/channel.h"
#include "components/QzSvcClient/records.h"
#include "components/QzSvcClient/service_control.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "records/write_log.h"

#ifndef QZ_PRODUCT_VERSION
#define QZ_PRODUCT_VERSION "unknown"
#endif

namespace qz::shellscan {
namespace {

using svcclient::LinkStatus;
using svcclient::RequestLink;
using svcclient::Session;

// Pause between two attempts to reach a service that does not run yet; connectWorker cuts it down
// to the time left, so --wait is not overshot by a whole pause.
constexpr auto kConnectRetry = std::chrono::milliseconds(200);
// Serves both as the least time between two redraws of the progress line and as the longest sleep
// of report() before it looks at its conditions again.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
// How far the walk may run ahead of the report (items held in memory).
constexpr std::size_t kMaxAhead = 4096;
constexpr const char16_t* kLogName = u"QzShellScan";
// Printed in place of the temporary file's path. moveOrCopy also compares Item::shown with it to
// recognise standard input, which works because real files are shown under an absolute path.
constexpr const char* kStdinName = "stdin";

// --- Texts ---

constexpr const char* kUsage =
    "Usage: QzShellScan [OPTION]... [--] PATH...\n"
    "Scans files and folders for viruses through the Brevanthorix protection service.\n"
    "PATH is a file or a folder (walked without following symbolic links inside it; a link\n"
    "named here is followed); \"-\" scans standard input.\n"
    "  --clean            clean (delete) every infected file through the service, after its\n"
    "                     backup\n"
    "  --move DIR         move every infected file into DIR (with your own rights)\n"
    "  --copy DIR         copy every infected file into DIR (mode 0600)\n"
    "  --no-archive       do not look inside archives (scanned by default)\n"
    "  --exclude PATTERN  skip files and folders matching the shell glob PATTERN (a pattern\n"
    "                     with a \"/\" matches the whole path, else the name); repeatable\n"
    "  --include PATTERN  scan only files matching PATTERN (as --exclude); repeatable\n"
    "  --max-filesize SIZE  skip files larger than SIZE (bytes, or with K, M, G)\n"
    "  --file-list FILE   scan the paths listed in FILE, one a line (\"-\": standard input)\n"
    "  --log FILE         append a report of the scan to FILE\n"
    "  --json             print one JSON object a line: each detection, each error, and a\n"
    "                     summary (paths that are not UTF-8 also come as base64 bytes)\n"
    "  --sessions N       files in flight at once (1 to 8; default: the cores, at most 8)\n"
    "  --wait SECONDS     how long to wait for the service to be ready (default 5)\n"
    "  --version          print the product, engine and database versions\n"
    "  --help             print this help\n"
    "Exit status: 0 nothing found, 1 something found, 2 an error occurred.\n";
constexpr const char* kServiceLine = "QzShellScan: %s\n";
constexpr const char* kLogSeparator =
    "-------------------------------------------------------------------------------\n";

// --- Small helpers ---

std::atomic<bool> g_interrupted{false};

// Runs in signal context, so it does nothing but set an atomic flag; locking the mutex or
// notifying a condition variable here could deadlock.
void onInterrupt(int)
{
    g_interrupted = true;
}

// Maps device numbers to file system types, so the walk can look a file up by its st_dev. The
// Scanner calls it once, at construction; a file system mounted later is not in the map and counts
// as an ordinary one. An unreadable mountinfo gives an empty map, with the same effect for all of
// them.
std::map<dev_t, std::string> mountTypes()
{
    std::map<dev_t, std::string> types;
    std::FILE* file = std::fopen("/proc/self/mountinfo", "re");
    if (!file)
        return types;
    char* line = nullptr;
    std::size_t capacity = 0;
    while (::getline(&line, &capacity, file) > 0) {
        // "36 35 98:0 /root /mount/point options ... - type source options"
        const std::string_view text(line);
        unsigned major = 0;
        unsigned minor = 0;
        // Finds the space before the third field: in "36 35 98:0 ..." the spaces are at 2 and 5,
        // so sscanf starts at index 6 and reads 98 and 0.
        const std::size_t third = text.find(' ', text.find(' ') + 1);
        if (third == std::string_view::npos ||
            std::sscanf(line + third + 1, "%u:%u", &major, &minor) != 2)
            continue;
        // A varying number of optional fields stands before the " - " separator, so the type is
        // looked for after it and not by counting fields.
        const std::size_t dash = text.find(" - ");
        if (dash == std::string_view::npos)
            continue;
        const std::string_view rest = text.substr(dash + 3);
        types[makedev(major, minor)] = std::string(rest.substr(0, rest.find(' ')));
    }
    std::free(line);
    std::fclose(file);
    return types;
}

// Makes a path absolute against the current folder; links and ".." in it stay as they are. In
// /home/u, "././docs/" becomes "/home/u/docs" and "." becomes "/home/u".
std::string absolutePath(const std::string& path)
{
    std::string result = path;
    if (result.empty() || result.front() != '/') {
        char buffer[4096];
        const std::string cwd = ::getcwd(buffer, sizeof buffer) ? buffer : "/";
        std::string_view rest(result);
        while (rest.starts_with("./"))
            rest.remove_prefix(2);
        result = rest == "." ? cwd : paths::join(cwd, rest);
    }
    // A slash at the end would make lstat() follow a link in last place, so it goes; the size test
    // keeps "/" itself.
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    return result;
}

std::string baseName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Encodes three bytes as four digits, highest bits first, and pads a rest of one or two bytes with
// "=". The single byte "M" (0x4D) gives v = 0x4D0000, so digits 19 and 16: "TQ==".
std::string base64(const std::string& bytes)
{
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round to a huge number for an input
    // shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0})
            out += kDigits[(v >> shift) & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The length of the UTF-8 sequence at text[i], 0 when it is not a valid one.
std::size_t utf8Sequence(const std::string& text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80)
        return 1;
    std::size_t length = 0;
    std::uint32_t code = 0;
    if ((c & 0xE0) == 0xC0) {
        length = 2;
        code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        code = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; the test also keeps the loop below
    // inside the string.
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // The bytes C0 AF decode to 0x2F, less than the 0x80 that two bytes must at least hold, and
    // are refused; C3 A9 gives 0xE9 and passes with length 2.
    if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

std::string localDate(std::time_t when)
{
    std::tm parts{};
    localtime_r(&when, &parts);
    // The result takes 19 characters for a four-digit year, so 32 bytes are enough. It holds only
    // digits, colons and a space, so summary() can put it into JSON without escaping.
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y:%m:%d %H:%M:%S", &parts);
    return buffer;
}

// --- Versions ---

// The signature folders the service's engine loads: the program folder's Vdb, and the system
// database folder of the engine settings (libclamav's default place when none is set).
std::vector<std::string> signatureFolders()
{
    std::vector<std::string> folders{paths::join(paths::programFolder(), "Vdb")};
    // Stays in force when the key or the value is missing or has another type; a setting that is
    // present but empty drops the system folder instead.
    std::string system = "/var/lib/clamav";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Calderwyn\\BrevanthorixFree\\Engine", 0,
                      KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        char16_t value[1024] = {};
        DWORD type = 0;
        // One character less than the buffer is offered, so the zeros it was filled with still end
        // the string when the stored value has no terminator.
        DWORD bytes = sizeof value - sizeof(char16_t);
        if (RegQueryValueExW(key, u"SystemDatabase", nullptr, &type, reinterpret_cast<BYTE*>(value),
                             &bytes) == ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ))
            system = text::toUtf8(value);
        RegCloseKey(key);
    }
    // Without the comparison, a system folder set to the program's own Vdb would be counted twice.
    if (!system.empty() && system != folders.front())
        folders.push_back(system);
    return folders;
}

// Counts the signatures in a folder on disk, without asking the service. A missing folder,
// something that is no folder and a libclamav failure all give 0, so one bad folder does not spoil
// the total.
unsigned signatureCount(const std::string& folder)
{
    // A static of a function is initialised once, so libclamav is set up by the first count and
    // not again by later ones.
    static const bool initialised = cl_init(CL_INIT_DEFAULT) == CL_SUCCESS;
    (void)initialised;
    struct stat st;
    unsigned count = 0;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        cl_countsigs(folder.c_str(), CL_COUNTSIGS_ALL, &count) != CL_SUCCESS)
        return 0;
    return count;
}

unsigned knownSignatures()
{
    unsigned total = 0;
    for (const std::string& folder : signatureFolders())
        total += signatureCount(folder);
    return total;
}

// The release note of the signatures (Plugins/update.txt), one line.
std::string releaseNote()
{
    std::FILE* file =
        std::fopen(paths::join(paths::programFolder(), "Plugins/update.txt").c_str(), "re");
    if (!file)
        return {};
    std::string note;
    char line[512];
    while (std::fgets(line, sizeof line, file)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        if (text.empty())
            continue;
        // Joins the lines that are not empty: "a", "" and "b" become "a; b".
        note += (note.empty() ? "" : "; ") + text;
    }
    std::fclose(file);
    return note;
}

// Reads the signature folders itself and needs no connection, so --version works while the service
// is down. A missing folder is still listed, with 0 signatures and no versions.
int printVersion(std::FILE* out)
{
    std::fprintf(out, "QzShellScan (Brevanthorix Free for Linux) %s\n", QZ_PRODUCT_VERSION);
    std::fprintf(out, "Engine: libclamav %s\n", cl_retver());
    unsigned total = 0;
    for (const std::string& folder : signatureFolders()) {
        const unsigned count = signatureCount(folder);
        total += count;
        std::string versions;
        if (DIR* dir = ::opendir(folder.c_str())) {
            std::vector<std::string> names;
            while (const dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name.ends_with(".cvd") || name.ends_with(".cld"))
                    names.push_back(name);
            }
            ::closedir(dir);
            // readdir() returns names in no fixed order; sorting keeps the output the same from
            // run to run.
            std::sort(names.begin(), names.end());
            // A file whose header cannot be read gives null and is left out; a header that is
            // returned must be freed with cl_cvdfree().
            for (const std::string& name : names)
                if (cl_cvd* head = cl_cvdhead(paths::join(folder, name).c_str())) {
                    versions += " " + name + " version " + std::to_string(head->version);
                    cl_cvdfree(head);
                }
        }
        std::fprintf(out, "Database: %s: %u signatures%s\n", folder.c_str(), count,
                     versions.c_str());
    }
    if (const std::string note = releaseNote(); !note.empty())
        std::fprintf(out, "Release: %s\n", note.c_str());
    std::fprintf(out, "Known signatures: %u\n", total);
    return kExitClean;
}

// --- The work ---

enum class Action { None, Removed, NotRemoved, Moved, Copied, NotMoved };

// One line of the report, in walk order: a file to scan, or an error or note of the walk.
struct Item
{
    // Error counts towards the exit status and the "Not scanned" line; Note is only printed, and
    // with an empty message not even that.
    enum Kind { File, Error, Note };
    Kind kind = File;
    std::string path;  // what the service is asked about
    std::string shown; // what is printed
    std::string message;
    std::uint64_t size = 0;
    // Device and inode as the walk saw them; moveOrCopy compares both with the file it finds later
    // and gives up when they differ.
    dev_t device = 0;
    ino_t inode = 0;
    // Results.
    bool done = false;
    bool scanned = false;
    std::vector<std::pair<std::string, std::string>> detections; // object, threat
    Action action = Action::None;
    std::string actionDetail; // destination or reason
};

// One thread with its own session and links, so the requests of different workers run side by
// side. cleanLink stays null unless --clean is given.
struct Worker
{
    std::shared_ptr<Session> session;
    std::unique_ptr<RequestLink> scanLink;
    std::unique_ptr<RequestLink> cleanLink;
    std::thread thread;
};

class Scanner
{
public:
    Scanner(const Options& options, std::FILE* out, std::FILE* err)
        : m_options(options), m_out(out), m_err(err), m_mountTypes(mountTypes())
    {
        // Progress is drawn only when the error stream is a terminal, so a redirected one gets no
        // control sequences.
        m_progress = ::isatty(::fileno(err)) == 1;
    }

    // Runs also when prepare() or connectAll() gives up, so the copy of standard input is removed
    // then too. The file goes before its folder because rmdir() takes only an empty one.
    ~Scanner()
    {
        if (!m_stdinFile.empty())
            ::unlink(m_stdinFile.c_str());
        if (!m_stdinFolder.empty())
            ::rmdir(m_stdinFolder.c_str());
        if (m_log)
            std::fclose(m_log);
        if (m_actionFolder >= 0)
            ::close(m_actionFolder);
    }

    int run()
    {
        m_start = std::chrono::steady_clock::now();
        m_startTime = std::time(nullptr);
        // Files and folders named in the options are checked before the service is contacted, and
        // both early returns come before a thread is started, so there is nothing to join.
        if (!prepare())
            return kExitError;
        if (!connectAll())
            return kExitError;
        // Sent before the first worker thread starts, so that no file of this run goes out ahead
        // of the setting.
        setArchives(m_options.archives);
        writeStartRow();

        std::signal(SIGINT, onInterrupt);
        std::signal(SIGTERM, onInterrupt);
        // m_workers is complete at this point and does not change again, so report() may compare
        // its size while the threads run.
        for (auto& worker : m_workers)
            worker->thread = std::thread([this, w = worker.get()] { workLoop(*w); });
        std::thread walker([this] { walkAll(); });
        report();
        // The walker must end first: only then is it certain that no more jobs come, which is what
        // m_closing tells the workers.
        walker.join();
        {
            // Set under the mutex, so that a worker between testing its condition and falling
            // asleep cannot miss it.
            std::lock_guard lock(m_mutex);
            m_closing = true;
        }
        m_wake.notify_all();
        for (auto& worker : m_workers)
            worker->thread.join();
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        // Only a run with --no-archive sends a second control, which turns archives on.
        if (!m_options.archives)
            setArchives(true);

        // A find outranks trouble: with 1 infected file and 3 errors the status is kExitFound.
        // Errors, a lost service or an interrupt decide only when nothing was found.
        const int code = m_infected                                       ? kExitFound
                         : (m_errors || m_serviceFailed || g_interrupted) ? kExitError
                                                                          : kExitClean;
        summary(code);
        writeEndRow(code);
        return code;
    }

private:
    // --- Before the scan ---

    bool prepare()
    {
        if (!m_options.logFile.empty()) {
            // No link is followed and only a regular file is appended to: a scan run by root
            // must not be steered into another file by a link planted where the log goes.
            const int fd = ::open(m_options.logFile.c_str(),
                                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            struct stat st;
            if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                std::fprintf(m_err, "QzShellScan: --log %s: %s\n", m_options.logFile.c_str(),
                             fd < 0 ? std::strerror(errno) : "not a regular file");
                if (fd >= 0)
                    ::close(fd);
                return false;
            }
            // On success the stream owns the descriptor and the destructor closes both with
            // fclose(); after a failure the descriptor must still be closed by hand.
            m_log = ::fdopen(fd, "a");
            if (!m_log) {
                ::close(fd);
                return false;
            }
        }
        // At most one of the two is set, since parseArguments refuses them together; an empty
        // result means that neither was given.
        const std::string& folder =
            !m_options.moveFolder.empty() ? m_options.moveFolder : m_options.copyFolder;
        if (!folder.empty()) {
            // The folder is held open for the whole scan, so targets are made in this very folder
            // even if its path is renamed or replaced meanwhile. The path is kept only for
            // messages.
            m_actionFolder = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (m_actionFolder < 0) {
                std::fprintf(m_err, "QzShellScan: %s %s: %s\n",
                             m_options.moveFolder.empty() ? "--copy" : "--move", folder.c_str(),
                             std::strerror(errno));
                return false;
            }
            m_actionFolderPath = absolutePath(folder);
        }
        m_targets = m_options.paths;
        if (!m_options.fileList.empty() && !readFileList())
            return false;
        // A "-" in the targets comes from the command line alone, because readFileList rewrites
        // its own, and parseArguments lets it through once at most.
        if (std::find(m_targets.begin(), m_targets.end(), "-") != m_targets.end() &&
            !saveStandardInput())
            return false;
        return true;
    }

    // Appends the listed paths after those of the command line. Blank lines are skipped, and a
    // line end of either kind, "\n" or "\r\n", is removed.
    bool readFileList()
    {
        const bool standardInput = m_options.fileList == "-";
        std::FILE* file = standardInput ? stdin : std::fopen(m_options.fileList.c_str(), "re");
        if (!file) {
            std::fprintf(m_err, "QzShellScan: --file-list %s: %s\n", m_options.fileList.c_str(),
                         std::strerror(errno));
            return false;
        }
        char* line = nullptr;
        std::size_t capacity = 0;
        ssize_t length = 0;
        while ((length = ::getline(&line, &capacity, file)) > 0) {
            std::string entry(line, static_cast<std::size_t>(length));
            while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r'))
                entry.pop_back();
            // A listed "-" means a file of that name and not standard input; "./-" says so, and
            // absolutePath drops the "./" again.
            if (!entry.empty())
                m_targets.push_back(entry == "-" ? "./-" : entry);
        }
        std::free(line);
        if (!standardInput)
            std::fclose(file);
        return true;
    }

    // The service scans files it opens with our rights: standard input goes into a file of a
    // private folder first.
    bool saveStandardInput()
    {
        // An empty TMPDIR counts as unset. mkdtemp() replaces the six X in place and makes the
        // folder for its owner only, so the copy is not open to other ordinary users.
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/QzShellScan-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::fprintf(m_err, "QzShellScan: stdin: %s\n", std::strerror(errno));
            return false;
        }
        // Recorded as soon as the folder exists, so the destructor removes it whatever fails next.
        m_stdinFolder = pattern;
        m_stdinFile = m_stdinFolder + "/stdin";
        const int fd =
            ::open(m_stdinFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::fprintf(m_err, "QzShellScan: stdin: %s\n", std::strerror(errno));
            m_stdinFile.clear();
            return false;
        }
        // An interrupt ends a read that waits for input (no restart), so that the private copy
        // is still removed.
        struct sigaction action
        {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
        char buffer[65536];
        bool ok = true;
        for (;;) {
            // The flag is tested before each read, so a signal that came while the buffer was
            // being written ends the loop too. A signal that left the flag unset only restarts the
            // read.
            const ssize_t got = g_interrupted ? -1 : ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR && !g_interrupted)
                continue;
            if (got <= 0) {
                ok = got == 0;
                break;
            }
            // write() may take less than it was given: with 65536 bytes read and 40000 written,
            // the next round sends the other 25536.
            for (ssize_t written = 0; written < got;) {
                const ssize_t put = ::write(fd, buffer + written, got - written);
                if (put < 0 && errno == EINTR)
                    continue;
                if (put <= 0) {
                    ok = false;
                    break;
                }
                written += put;
            }
            if (!ok)
                break;
        }
        // Saved before close() and signal() can change errno. An interrupt is given as EINTR,
        // since no read may have failed and errno may hold something older.
        const int savedErrno = g_interrupted ? EINTR : errno;
        ::close(fd);
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        if (!ok)
            std::fprintf(m_err, "QzShellScan: stdin: %s\n", std::strerror(savedErrno));
        return ok;
    }

    // Connects one worker, giving a service that is starting the --wait time to get ready.
    LinkStatus connectWorker(Worker& worker, std::chrono::steady_clock::time_point deadline)
    {
        // Each round works out the time left and tries the session and then the links. It returns
        // unless the service is not running yet or has just been asked to load its signatures.
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // A deadline already passed gives 0 and not a negative number that would turn into a
            // huge DWORD. The upper end fits, since --wait allows 3600 seconds, or 3600000 ms.
            const DWORD waitMs = static_cast<DWORD>(std::max<long long>(left.count(), 0));
            LinkStatus status = LinkStatus::Ok;
            // A session that is still alive is kept, so the round after the load request does not
            // open a second one.
            if (!worker.session || !worker.session->alive())
                status = Session::openOwn(worker.session);
            if (status == LinkStatus::Ok) {
                worker.scanLink->useSession(worker.session);
                // A console has no front end to have the service load its signatures: when they
                // are not loaded yet, ask for it once, then give the load the rest of the wait.
                status = worker.scanLink->connect(m_stop, m_askedForDatabase ? waitMs : 0);
                // The flag belongs to the scanner and not to the worker: the first worker that
                // meets NotLoaded asks, and the later ones wait without asking again. Until then a
                // wait of 0 is passed, so the missing signatures are noticed without using up the
                // time left.
                if (status == LinkStatus::NotLoaded && !m_askedForDatabase) {
                    m_askedForDatabase = true;
                    (void)svcclient::sendControl(svcclient::kControlDatabaseLoad);
                    continue;
                }
            }
            if (status == LinkStatus::Ok && worker.cleanLink) {
                worker.cleanLink->useSession(worker.session);
                status = worker.cleanLink->connect(m_stop, waitMs);
            }
            // Only NotRunning is tried again after a pause; other statuses go back to connectAll
            // at once. The test of waitMs also ensures that left is positive when it bounds the
            // sleep.
            if (status == LinkStatus::NotRunning && waitMs > 0) {
                std::this_thread::sleep_for(
                    std::min<std::chrono::milliseconds>(kConnectRetry, left));
                continue;
            }
            return status;
        }
    }

    bool connectAll()
    {
        // hardware_concurrency() may return 0 when it cannot tell, hence the lower bound of 1.
        // Without --sessions, 4 cores give 4 workers and a larger number is cut to kMaxSessions.
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const unsigned wanted =
            m_options.sessions ? m_options.sessions : std::min(cores, kMaxSessions);
        // One deadline serves all workers, so --wait 5 is meant for the whole connecting and not
        // for each session.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(m_options.waitSeconds);
        for (unsigned i = 0; i < wanted; ++i) {
            auto worker = std::make_unique<Worker>();
            worker->scanLink =
                std::make_unique<RequestLink>(svcnames::SScanQuery, svcnames::SScanAnswer);
            if (m_options.clean)
                worker->cleanLink =
                    std::make_unique<RequestLink>(svcnames::SCleanQuery, svcnames::SCleanAnswer);
            const LinkStatus status = connectWorker(*worker, deadline);
            if (status != LinkStatus::Ok) {
                // The first session decides; the service may hold fewer of ours than asked for.
                if (i == 0) {
                    std::fprintf(m_err, kServiceLine, svcclient::describe(status));
                    return false;
                }
                break;
            }
            // Only a fully connected worker is kept, and a failure of the first one has already
            // returned, so the scan starts with at least one.
            m_workers.push_back(std::move(worker));
        }
        return true;
    }

    // A control that the service does not take is only a warning, and the scan goes on.
    void setArchives(bool on)
    {
        const DWORD code = on ? svcclient::kControlArchivesOn : svcclient::kControlArchivesOff;
        if (const DWORD error = svcclient::sendControl(code); error != ERROR_SUCCESS)
            std::fprintf(m_err,
                         "QzShellScan: the service did not take control %u (error %u): archives "
                         "follow its current setting\n",
                         code, error);
    }

    // Paths are made absolute, so the log row can be read without knowing the folder the program
    // ran in.
    std::u16string targetList() const
    {
        std::string list;
        for (const std::string& target : m_targets)
            list += (list.empty() ? "" : ",") + (target == "-" ? kStdinName : absolutePath(target));
        return text::fromUtf8(list);
    }

    void writeStartRow()
    {
        // The same entry a scan of the front end writes, under this program's name; the log
        // files are made as the front end makes them at its start.
        std::string reason;
        // Neither a failure here nor one of CreateLogDatabases stops the scan.
        if (!userdata::prepare(&reason))
            std::fprintf(m_err, "QzShellScan: the scan log cannot be written: %s\n",
                         reason.c_str());
        (void)records::CreateLogDatabases(userdata::logFolder(), userdata::dataFolder());
        records::WriteLog(userdata::logFolder(),
                          records::scanStartLog(false, false, false, targetList(), kLogName));
    }

    // The row's second value is 1 only for kExitError, so a run with infected files and errors is
    // entered as 0, with both counts in the text. The third count adds up cleaned, moved and
    // copied files, of which one run can have only one kind.
    void writeEndRow(int code)
    {
        const std::string contents = text::format(
            "BrevanthorixFree Scan 종료 - 검사 %zu개, 감염 %zu개, 치료 %zu개, 오류 %zu개",
            m_scanned, m_infected, m_cleaned + m_moved + m_copied, m_errors);
        records::WriteLog(userdata::logFolder(),
                          records::LogRecord{records::kLogScan, code == kExitError ? 1 : 0,
                                             kLogName, text::fromUtf8(contents)});
    }

    // --- The walk (its own thread) ---

    bool onVirtualFileSystem(const struct stat& st) const
    {
        // A device missing from the map counts as a real file system, so its files are scanned
        // rather than passed over.
        const auto it = m_mountTypes.find(st.st_dev);
        return it != m_mountTypes.end() && files::isVirtualFileSystemType(it->second);
    }

    // Asked for folders as well as files; a folder that matches one pattern is left out with its
    // whole tree.
    bool excluded(const std::string& path) const
    {
        for (const std::string& pattern : m_options.excludes)
            if (patternMatches(pattern, path))
                return true;
        return false;
    }

    bool included(const std::string& path) const
    {
        // Without --include all files are taken; otherwise one match is enough. Folders are not
        // tested, so --include "*.exe" still goes down into folders of other names.
        if (m_options.includes.empty())
            return true;
        for (const std::string& pattern : m_options.includes)
            if (patternMatches(pattern, path))
                return true;
        return false;
    }

    // Reads two atomics, so it may be called with or without m_mutex. A thread asleep on a
    // condition that uses it still has to be notified, which serviceFailed and report() do.
    bool stopping() const { return g_interrupted || m_serviceFailed; }

    // Queues an item; waits while the walk is too far ahead of the report.
    void add(std::unique_ptr<Item> item)
    {
        // Holds the walk back while kMaxAhead items wait, which bounds the memory needed for a
        // large tree. After a stop the wait ends, and the item is dropped instead of queued.
        std::unique_lock lock(m_mutex);
        m_room.wait(lock, [&] { return m_items.size() < kMaxAhead || stopping(); });
        if (stopping())
            return;
        // Read before the move below, after which item is null.
        const bool file = item->kind == Item::File;
        if (!file)
            item->done = true;
        m_items.push_back(std::move(item));
        // A plain pointer to an item that m_items owns. It stays valid because report() takes out
        // only finished items, and moving a unique_ptr does not move the object it points to.
        if (file)
            m_jobs.push_back(m_items.back().get());
        lock.unlock();
        m_wake.notify_all();
    }

    // For Error and Note only: no path is filled in, and add() marks such an item done and gives
    // it to no worker.
    void addNote(Item::Kind kind, const std::string& shown, const std::string& message)
    {
        auto item = std::make_unique<Item>();
        item->kind = kind;
        item->shown = shown;
        item->message = message;
        add(std::move(item));
    }

    void walkAll()
    {
        for (const std::string& target : m_targets) {
            if (stopping())
                break;
            // The copy of standard input goes past the tests of walkArgument, so --exclude and
            // --include do not act on its temporary name.
            if (target == "-")
                addFile(m_stdinFile, kStdinName);
            else
                walkArgument(target);
        }
        // Reached after an early stop too. The report takes an empty queue for the end once this
        // is set, so it must come after the last add().
        std::lock_guard lock(m_mutex);
        m_walkDone = true;
        m_wake.notify_all();
    }

    // Errors are queued under shown, the name the user knows, while path is what the service is
    // asked about; the two differ only for standard input.
    void addFile(const std::string& path, const std::string& shown)
    {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            addNote(Item::Error, shown, std::strerror(errno));
            return;
        }
        // The first test asks whether a limit was given, not whether it is above zero: a limit of
        // 0 leaves only empty files. A file of exactly the limit is scanned.
        if (m_options.maxFileSize &&
            static_cast<std::uint64_t>(st.st_size) > *m_options.maxFileSize) {
            ++m_skipped;
            return;
        }
        auto item = std::make_unique<Item>();
        item->path = path;
        item->shown = shown;
        item->size = static_cast<std::uint64_t>(st.st_size);
        item->device = st.st_dev;
        item->inode = st.st_ino;
        add(std::move(item));
    }

    // Decides what one named target is. Unlike an entry met inside a folder, a target on a virtual
    // file system or of a special type gets a note, so the user sees why it was not scanned; an
    // excluded one is dropped silently.
    void walkArgument(const std::string& given)
    {
        std::string path = absolutePath(given);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            addNote(Item::Error, given, std::strerror(errno));
            return;
        }
        if (S_ISLNK(st.st_mode)) {
            // A link named by the user is what the user means: follow it, and scan what it
            // names under its real path (the service opens the last name without following).
            char* real = ::realpath(path.c_str(), nullptr);
            if (!real || ::stat(real, &st) != 0) {
                addNote(Item::Error, given, std::strerror(errno));
                std::free(real);
                return;
            }
            // The path is now free of links, and stat() has replaced the link's data in st, so the
            // tests below judge the file or folder it leads to.
            path = real;
            std::free(real);
        }
        if (onVirtualFileSystem(st)) {
            addNote(Item::Note, given, "virtual file system, not scanned");
            return;
        }
        if (excluded(path))
            return;
        if (S_ISDIR(st.st_mode)) {
            walkFolder(path);
        } else if (S_ISREG(st.st_mode)) {
            if (included(path))
                addFile(path, path);
        } else {
            addNote(Item::Note, given, "not a regular file, not scanned");
        }
    }

    // Queues an error for each entry it could not examine, then takes the rest in name order and
    // goes down into a folder where it stands in that order. Links, sockets, pipes and devices met
    // inside are passed over silently.
    void walkFolder(const std::string& folder)
    {
        // The names are read first and the folder closed before going down, so a deep tree
        // never holds more than one folder open.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            addNote(Item::Error, folder, std::strerror(errno));
            return;
        }
        // On success the DIR owns fd and closedir() closes it; only after a failure must it be
        // closed here.
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            addNote(Item::Error, folder, std::strerror(errno));
            ::close(fd);
            return;
        }
        ++m_folders;
        std::vector<std::pair<std::string, struct stat>> entries;
        std::vector<std::pair<std::string, int>> failures;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat st;
            // Asks through the open folder, so a name is looked up in the folder that was listed.
            // A mount point gives the device of what is mounted on it, which onVirtualFileSystem
            // needs.
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // errno is kept with the name, because the errors are queued only after the folder
                // is closed.
                failures.emplace_back(std::string(name), errno);
                continue;
            }
            entries.emplace_back(std::string(name), st);
        }
        ::closedir(dir);
        for (const auto& [name, error] : failures)
            addNote(Item::Error, paths::join(folder, name), std::strerror(error));
        // Plain byte order of the names, independent of the locale, makes the report repeatable.
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [name, st] : entries) {
            if (stopping())
                return;
            const std::string path = paths::join(folder, name);
            if (excluded(path))
                continue;
            // On a walk of "/", a folder such as /proc stops here without a note; being no regular
            // file, it does not enter the second branch either.
            if (S_ISDIR(st.st_mode) && !onVirtualFileSystem(st)) {
                walkFolder(path);
            } else if (S_ISREG(st.st_mode) && included(path)) {
                // Uses the data read with the listing, which saves a second lstat() for each file;
                // the limit works as in addFile.
                if (m_options.maxFileSize &&
                    static_cast<std::uint64_t>(st.st_size) > *m_options.maxFileSize) {
                    ++m_skipped;
                    continue;
                }
                auto item = std::make_unique<Item>();
                item->path = path;
                item->shown = path;
                item->size = static_cast<std::uint64_t>(st.st_size);
                item->device = st.st_dev;
                item->inode = st.st_ino;
                add(std::move(item));
            }
        }
    }

    // --- The workers ---

    void workLoop(Worker& worker)
    {
        for (;;) {
            Item* item = nullptr;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return !m_jobs.empty() || m_closing || stopping(); });
                // With m_closing set the remaining jobs are still done, since only an empty queue
                // ends the loop then; after a stop they are left.
                if (m_jobs.empty() || stopping())
                    break;
                item = m_jobs.front();
                m_jobs.pop_front();
            }
            scanItem(worker, *item);
            {
                // Taking the mutex here makes all that scanItem wrote to the item visible to the
                // report thread once it sees done.
                std::lock_guard lock(m_mutex);
                item->done = true;
            }
            m_reported.notify_all();
        }
        std::lock_guard lock(m_mutex);
        // Lets report() tell that an unfinished item at the front will stay unfinished.
        ++m_workersEnded;
        m_reported.notify_all();
    }

    void serviceFailed(LinkStatus status)
    {
        std::lock_guard lock(m_mutex);
        // Keeps the first failure: m_stop ends the requests of the other workers as well, and
        // their later statuses would hide the cause. Stopped follows from such a stop and is no
        // failure of the service.
        if (status != LinkStatus::Stopped && !m_serviceFailed) {
            m_serviceStatus = status;
            m_serviceFailed = true;
        }
        // Requests in progress are given m_stop, idle workers sleep on m_wake and a held-back walk
        // on m_room, so each of the three needs its own signal.
        m_stop.set();
        m_wake.notify_all();
        m_room.notify_all();
    }

    // Opens the file once as a test, then sends one query and adds a detection for each answer
    // that parses. The item is written without the mutex, as report() does not read it before done
    // is set. O_NONBLOCK keeps a pipe put in the file's place from blocking the open.
    void scanItem(Worker& worker, Item& item)
    {
        // The service refuses what the user could not read; say so instead of seeming clean.
        const int fd = ::open(item.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            item.kind = Item::Error;
            item.message = std::strerror(errno);
            return;
        }
        ::close(fd);
        const std::u16string widePath = text::fromUtf8(item.path);
        const auto record = svcclient::formatScanQuery(widePath);
        if (!record) {
            item.kind = Item::Error;
            item.message = svcclient::describe(LinkStatus::Invalid);
            return;
        }
        const LinkStatus status =
            worker.scanLink->request(*record, m_stop, [&](std::u16string text) {
                const auto answer = svcclient::parseAnswer(text);
                if (!answer)
                    return;
                item.detections.emplace_back(text::toUtf8(svcclient::objectPathOf(*answer)),
                                             text::toUtf8(svcclient::threatNameOf(*answer)));
            });
        if (status != LinkStatus::Ok) {
            // The file gets neither a result nor an error of its own: an empty Note prints
            // nothing, and report() states the service's failure once at the end.
            serviceFailed(status);
            item.kind = Item::Note;
            item.message.clear();
            return;
        }
        item.scanned = true;
        if (item.detections.empty())
            return;
        if (m_options.clean)
            cleanItem(worker, item, widePath);
        else if (m_actionFolder >= 0)
            moveOrCopy(item);
    }

    // Has the service delete the file with a single request that names only the first threat,
    // however many detections the file has.
    void cleanItem(Worker& worker, Item& item, const std::u16string& widePath)
    {
        const auto record =
            svcclient::formatCleanQuery(widePath, text::fromUtf8(item.detections.front().second));
        if (!record) {
            item.action = Action::NotRemoved;
            item.actionDetail = svcclient::describe(LinkStatus::Invalid);
            return;
        }
        bool reported = false;
        const LinkStatus status =
            worker.cleanLink->request(*record, m_stop, [&](std::u16string text) {
                const auto answer = svcclient::parseAnswer(text);
                // The first answer that says deleted or not deleted decides; other kinds and later
                // ones are ignored.
                if (!answer || reported)
                    return;
                if (answer->first == svcclient::kAnswerDeleted) {
                    reported = true;
                    item.action = Action::Removed;
                } else if (answer->first == svcclient::kAnswerNotDeleted) {
                    reported = true;
                    item.action = Action::NotRemoved;
                    // A third value above zero is taken as an errno and shown as its text,
                    // otherwise the reason reads "refused".
                    item.actionDetail =
                        answer->third > 0 ? std::strerror(answer->third) : "refused";
                }
            });
        if (status != LinkStatus::Ok) {
            serviceFailed(status);
            item.action = Action::NotRemoved;
            item.actionDetail = svcclient::describe(status);
        } else if (!reported) {
            // The request can end well without a deciding answer; the file then counts as not
            // removed, since nothing confirmed it.
            item.action = Action::NotRemoved;
            item.actionDetail = "no answer from the service";
        }
    }

    // The folder an item lies in, opened for the move: as root no symbolic link on the way is
    // followed (a user who can write a folder of a scanned tree could otherwise swap it for a
    // link between the check and the rename, and have root move one of root's files); a normal
    // user acts with its own rights anyway. -1 with errno when it cannot be had.
    static int openParentFolder(const std::string& path)
    {
        const std::string folder(paths::parentFolder(path));
        open_how how{};
        // O_PATH needs no read permission on the folder and is enough for the fstatat, renameat2
        // and openat calls made through it.
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_NO_MAGICLINKS | (::geteuid() == 0 ? RESOLVE_NO_SYMLINKS : 0);
        const long fd = ::syscall(SYS_openat2, AT_FDCWD, folder.empty() ? "/" : folder.c_str(),
                                  &how, sizeof how);
        // Only ENOSYS, a kernel without openat2, goes on to the fallback; a link that was refused
        // and other failures return -1 with their errno.
        if (fd >= 0 || errno != ENOSYS)
            return static_cast<int>(fd);
        if (::geteuid() == 0) {
            errno = ENOTSUP; // no way to open it without following links: refuse as root
            return -1;
        }
        return ::open(folder.empty() ? "/" : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }

    // Moves or copies an infected file into the folder of --move / --copy, with this process's
    // rights; a name already there is never replaced ("name.1", "name.2", ... instead). The file
    // is reached through its folder's descriptor and must still be the file that was scanned.
    void moveOrCopy(Item& item)
    {
        const bool move = !m_options.moveFolder.empty();
        const std::string name = item.shown == kStdinName ? "stdin" : baseName(item.path);
        const auto fail = [&](int error) {
            item.action = Action::NotMoved;
            item.actionDetail = std::strerror(error);
        };
        UniqueFd parent(openParentFolder(item.path));
        if (!parent)
            return fail(errno);
        const std::string source = baseName(item.path);
        struct stat st;
        if (::fstatat(parent.get(), source.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(errno);
        if (st.st_dev != item.device || st.st_ino != item.inode)
            return fail(ESTALE); // replaced since it was scanned
        // Tries "a.exe", "a.exe.1" and so on up to "a.exe.999". If the first two are taken, the
        // third attempt gives "a.exe.2". Only EEXIST leads to the next name; other errors end the
        // loop.
        for (int attempt = 0; attempt < 1000; ++attempt) {
            const std::string target = attempt ? name + "." + std::to_string(attempt) : name;
            int result = -1;
            if (move) {
                result = ::renameat2(parent.get(), source.c_str(), m_actionFolder, target.c_str(),
                                     RENAME_NOREPLACE);
                // A rename cannot cross file systems, so it becomes a copy followed by removal. A
                // renamed file keeps its owner and mode, while the copy is a new file with mode
                // 0600.
                if (result != 0 && errno == EXDEV)
                    result = copyInto(parent.get(), source, target, true);
            } else {
                result = copyInto(parent.get(), source, target, false);
            }
            if (result == 0) {
                item.action = move ? Action::Moved : Action::Copied;
                item.actionDetail = paths::join(m_actionFolderPath, target);
                return;
            }
            if (errno != EEXIST)
                return fail(errno);
        }
        fail(EEXIST);
    }

    // Copies source (in the folder held open) to target in the action folder (O_EXCL: never over
    // an existing file, mode 0600), removing the source afterwards when moving; 0, or -1 with
    // errno.
    int copyInto(int folder, const std::string& sourceName, const std::string& target,
                 bool removeSource)
    {
        const int source = ::openat(folder, sourceName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (source < 0)
            return -1;
        // EEXIST from this open goes back unchanged, which makes moveOrCopy try the next name.
        const int copy = ::openat(m_actionFolder, target.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (copy < 0) {
            // close() may overwrite errno, through which the caller learns the reason.
            const int error = errno;
            ::close(source);
            errno = error;
            return -1;
        }
        char buffer[65536];
        int error = 0;
        for (;;) {
            const ssize_t got = ::read(source, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                error = errno;
            if (got <= 0)
                break;
            for (ssize_t written = 0; written < got && !error;) {
                const ssize_t put = ::write(copy, buffer + written, got - written);
                if (put < 0 && errno == EINTR)
                    continue;
                // A write that returns 0 sets no errno, so EIO is used and the loop cannot spin.
                if (put <= 0)
                    error = put < 0 ? errno : EIO;
                else
                    written += put;
            }
            if (error)
                break;
        }
        ::close(source);
        // The data must have reached the disk before the source is unlinked, or a crash could lose
        // both.
        if (!error && ::fsync(copy) != 0)
            error = errno;
        // Some file systems report a failed write only at close(), so its result counts as well.
        if (::close(copy) != 0 && !error)
            error = errno;
        // A half copy is never left behind, and the original goes only once the copy is whole.
        if (!error && removeSource && ::unlinkat(folder, sourceName.c_str(), 0) != 0)
            error = errno;
        // A source that could not be removed also leads here: the copy is taken away again, so
        // that a failed move does not leave the file in two places.
        if (error) {
            ::unlinkat(m_actionFolder, target.c_str(), 0);
            // EEXIST would tell moveOrCopy that the name is taken and start another attempt, so a
            // late failure must not carry it.
            errno = error == EEXIST ? EIO : error;
            return -1;
        }
        return 0;
    }

    // --- The report (the calling thread) ---

    // A line of the text report: standard output (not with --json) and the --log file.
    void print(const std::string& line)
    {
        // With --json the text goes only to the log, which thus keeps the same form in both modes.
        // The progress line is wiped first because both streams may show on one terminal.
        if (!m_options.json) {
            clearProgress();
            std::fputs(line.c_str(), m_out);
        }
        if (m_log)
            std::fputs(line.c_str(), m_log);
    }

    void printError(const std::string& path, const std::string& message)
    {
        clearProgress();
        std::fprintf(m_err, "%s: %s\n", path.c_str(), message.c_str());
        std::fflush(m_err);
        if (m_log)
            std::fprintf(m_log, "%s: %s\n", path.c_str(), message.c_str());
    }

    // A JSON member "key":"text", with the exact bytes in key_base64 when text is not UTF-8.
    static std::string jsonText(const char* key, const std::string& text)
    {
        // A name made of the single byte E9 is not UTF-8: "path" then holds U+FFFD and
        // "path_base64" holds "6Q==", from which a reader can get the real name.
        std::string member = std::string("\"") + key + "\":\"" + jsonEscape(text) + "\"";
        if (!isUtf8(text))
            member += std::string(",\"") + key + "_base64\":\"" + base64(text) + "\"";
        return member;
    }

    // Text after the temporary path is kept, so that path followed by "/x" becomes "stdin/x".
    std::string shownObject(const std::string& object) const
    {
        // Standard input is reported under its name, not the temporary file's.
        if (!m_stdinFile.empty() && object.starts_with(m_stdinFile))
            return kStdinName + object.substr(m_stdinFile.size());
        return object;
    }

    // Runs on the calling thread without the mutex and is the only place that changes the report's
    // counters, so they are plain numbers. Infection is counted by file: one with three detections
    // adds 1 to m_infected and prints three FOUND lines.
    void reportItem(const Item& item)
    {
        if (item.kind == Item::Error) {
            ++m_errors;
            printError(item.shown, item.message);
            if (m_options.json)
                std::fprintf(m_out, "{\"type\":\"error\",%s,%s}\n",
                             jsonText("path", item.shown).c_str(),
                             jsonText("message", item.message).c_str());
            return;
        }
        if (item.kind == Item::Note) {
            if (!item.message.empty())
                printError(item.shown, item.message);
            return;
        }
        if (!item.scanned)
            return;
        ++m_scanned;
        m_bytes += item.size;
        m_lastFolder = item.path.substr(0, item.path.rfind('/'));
        if (item.detections.empty())
            return;
        ++m_infected;
        // The word goes into each JSON line of this file. The switch also counts, so it stands
        // before the loop and runs once for the file, not once for each detection.
        const char* action = "none";
        switch (item.action) {
        case Action::None:
            break;
        case Action::Removed:
            ++m_cleaned;
            action = "removed";
            break;
        case Action::NotRemoved:
            action = "not removed";
            break;
        case Action::Moved:
            ++m_moved;
            action = "moved";
            break;
        case Action::Copied:
            ++m_copied;
            action = "copied";
            break;
        case Action::NotMoved:
            action = m_options.moveFolder.empty() ? "not copied" : "not moved";
            break;
        }
        for (const auto& [object, threat] : item.detections) {
            const std::string shown = shownObject(object);
            if (m_options.json) {
                clearProgress();
                std::string line = "{\"type\":\"detection\"," + jsonText("path", item.shown) + "," +
                                   jsonText("object", shown) + "," + jsonText("threat", threat) +
                                   ",\"action\":\"" + action + "\"";
                // actionDetail holds the new path after a move or copy and the reason after a
                // failure, so the key depends on the action; a removed file has none.
                if (!item.actionDetail.empty())
                    line += std::string(",") +
                            jsonText(item.action == Action::Moved || item.action == Action::Copied
                                         ? "destination"
                                         : "reason",
                                     item.actionDetail);
                std::fprintf(m_out, "%s}\n", line.c_str());
            }
            print(shown + ": " + threat + " FOUND\n");
        }
        switch (item.action) {
        case Action::Removed:
            print(item.shown + ": Removed.\n");
            break;
        case Action::NotRemoved:
            print(item.shown + ": Not removed. (" + item.actionDetail + ")\n");
            break;
        case Action::Moved:
            print(item.shown + ": moved to '" + item.actionDetail + "'\n");
            break;
        case Action::Copied:
            print(item.shown + ": copied to '" + item.actionDetail + "'\n");
            break;
        case Action::NotMoved:
            print(item.shown +
                  (m_options.moveFolder.empty() ? ": not copied. (" : ": not moved. (") +
                  item.actionDetail + ")\n");
            break;
        case Action::None:
            break;
        }
        std::fflush(m_out);
    }

    // Prints items strictly from the front of the queue. If the second of three files is finished
    // first, it waits until the first is done, so the output follows the walk however the workers
    // finish.
    void report()
    {
        auto lastDraw = std::chrono::steady_clock::now();
        std::unique_lock lock(m_mutex);
        for (;;) {
            // The signal handler cannot wake the threads, so this loop does it for them. After a
            // service failure serviceFailed has already done the same.
            if (g_interrupted && !m_serviceFailed) {
                m_stop.set();
                m_wake.notify_all();
                m_room.notify_all();
            }
            // Looked at before the end conditions, so finished items at the front are still
            // printed after a stop.
            if (!m_items.empty() && m_items.front()->done) {
                std::unique_ptr<Item> item = std::move(m_items.front());
                m_items.pop_front();
                // Released while printing, since a slow terminal would otherwise block the workers
                // and the walk. The item has left the queue and belongs to this thread alone.
                lock.unlock();
                m_room.notify_all();
                reportItem(*item);
                lock.lock();
                continue;
            }
            const bool nothingMore = m_items.empty() && m_walkDone;
            const bool noWorkers =
                m_workersEnded == m_workers.size() && !m_items.empty() && !m_items.front()->done;
            // The loop ends in three cases: everything is reported; the front item cannot be
            // finished because no worker is left; or a stop came with the queue empty, to which
            // add() then adds nothing.
            if (nothingMore || noWorkers || (stopping() && (m_items.empty() || noWorkers)))
                break;
            // The time limit is needed: a queued note, the end of the walk and a signal do not
            // notify m_reported, so without it the loop could sleep on.
            m_reported.wait_for(lock, kProgressInterval);
            if (m_progress && std::chrono::steady_clock::now() - lastDraw >= kProgressInterval) {
                lastDraw = std::chrono::steady_clock::now();
                lock.unlock();
                drawProgress();
                lock.lock();
            }
        }
        // Copied while the mutex is held, because m_serviceStatus is a plain value that workers
        // write.
        const LinkStatus status = m_serviceStatus;
        lock.unlock();
        clearProgress();
        if (m_serviceFailed) {
            std::fprintf(m_err, kServiceLine, svcclient::describe(status));
            if (m_log)
                std::fprintf(m_log, kServiceLine, svcclient::describe(status));
        }
        if (g_interrupted) {
            std::fprintf(m_err, kServiceLine, "interrupted");
            if (m_log)
                std::fprintf(m_log, kServiceLine, "interrupted");
        }
    }

    void drawProgress()
    {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
        winsize size{};
        // 80 columns are assumed when the terminal does not tell its width.
        const int columns =
            ::ioctl(::fileno(m_err), TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
        std::string line =
            text::format("%zu files, %.0f files/s, %.1f MB ", m_scanned,
                         seconds > 0 ? m_scanned / seconds : 0.0, m_bytes / 1048576.0);
        std::string folder = m_lastFolder;
        // One column stays free so that the line does not wrap, as clearProgress wipes a single
        // line. With 80 columns and 40 characters of counts, room is 39; a folder of 50 characters
        // then shows as "..." and its last 36.
        const std::size_t room =
            columns > static_cast<int>(line.size()) + 1 ? columns - line.size() - 1 : 0;
        if (folder.size() > room)
            folder = room > 3 ? "..." + folder.substr(folder.size() - (room - 3)) : "";
        // Control characters in a name would move the cursor.
        for (char& c : folder)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                c = '?';
        // The carriage return goes back to the start of the line and the sequence after it erases
        // to the end, so a shorter line leaves no rest of a longer one.
        std::fprintf(m_err, "\r\033[K%s%s", line.c_str(), folder.c_str());
        std::fflush(m_err);
        m_progressShown = true;
    }

    void clearProgress()
    {
        // The flag keeps the control sequence out of the error stream when no progress line stands
        // there.
        if (!m_progressShown)
            return;
        std::fputs("\r\033[K", m_err);
        std::fflush(m_err);
        m_progressShown = false;
    }

    void summary(int code)
    {
        // Elapsed time and end date are taken before knownSignatures(), which reads the signature
        // folders and would otherwise add to the scan time.
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
        const std::time_t end = std::time(nullptr);
        const unsigned known = knownSignatures();
        if (m_options.json) {
            std::string line = text::format(
                "{\"type\":\"summary\",\"known_signatures\":%u,\"engine_version\":\"%s\","
                "\"scanned_directories\":%zu,\"scanned_files\":%zu,\"infected_files\":%zu,"
                "\"cleaned_files\":%zu,\"moved_files\":%zu,\"copied_files\":%zu,"
                "\"errors\":%zu,\"skipped_files\":%zu,\"data_scanned_bytes\":%llu,"
                "\"seconds\":%.3f,\"archives\":%s,\"sessions\":%zu,\"start\":\"%s\","
                "\"end\":\"%s\",\"exit_code\":%d}\n",
                known, jsonEscape(cl_retver()).c_str(), m_folders.load(), m_scanned, m_infected,
                m_cleaned, m_moved, m_copied, m_errors, m_skipped.load(),
                static_cast<unsigned long long>(m_bytes), seconds,
                m_options.archives ? "true" : "false", m_workers.size(),
                localDate(m_startTime).c_str(), localDate(end).c_str(), code);
            std::fputs(line.c_str(), m_out);
        }
        // Built in JSON mode too, because the log gets the text form in either case.
        std::string text = "\n----------- SCAN SUMMARY -----------\n";
        text += text::format("Known viruses: %u\nEngine version: %s\nScanned directories: %zu\n",
                             known, cl_retver(), m_folders.load());
        text += text::format("Scanned files: %zu\nInfected files: %zu\n", m_scanned, m_infected);
        if (m_options.clean)
            text += text::format("Cleaned files: %zu\n", m_cleaned);
        if (!m_options.moveFolder.empty())
            text += text::format("Moved files: %zu\n", m_moved);
        if (!m_options.copyFolder.empty())
            text += text::format("Copied files: %zu\n", m_copied);
        if (m_errors)
            text += text::format("Not scanned: %zu\n", m_errors);
        if (m_skipped)
            text += text::format("Skipped files: %zu\n", m_skipped.load());
        // With 125.4 seconds, whole is 125, and the line ends in "(2 m 5 s)".
        const long whole = static_cast<long>(seconds);
        text += text::format("Data scanned: %.2f MB\nTime: %.3f sec (%ld m %ld s)\n",
                             m_bytes / 1048576.0, seconds, whole / 60, whole % 60);
        text += "Start Date: " + localDate(m_startTime) + "\nEnd Date:   " + localDate(end) + "\n";
        if (!m_options.json)
            std::fputs(text.c_str(), m_out);
        std::fflush(m_out);
        if (m_log) {
            std::fputs(text.c_str(), m_log);
            std::fputs(kLogSeparator, m_log);
            std::fflush(m_log);
        }
    }

    // A reference and not a copy: the options must outlive the scanner and stay unchanged, since
    // the walker and the workers read them without a lock.
    const Options& m_options;
    std::FILE* m_out;
    std::FILE* m_err;
    std::FILE* m_log = nullptr;
    // -1 means that neither --move nor --copy was given; scanItem tests this to choose what to do
    // with an infected file.
    int m_actionFolder = -1;
    std::string m_actionFolderPath;
    std::string m_stdinFolder;
    std::string m_stdinFile;
    std::vector<std::string> m_targets;
    sync::LocalEvent m_stop{true};
    // Filled in the constructor and only read afterwards, so the walk needs no lock for it.
    std::map<dev_t, std::string> m_mountTypes;
    std::vector<std::unique_ptr<Worker>> m_workers;
    bool m_askedForDatabase = false;
    bool m_progress = false;
    bool m_progressShown = false;
    std::chrono::steady_clock::time_point m_start;
    std::time_t m_startTime = 0;

    // Shared between the walk, the workers and the report (m_mutex).
    std::mutex m_mutex;
    std::condition_variable m_wake;     // jobs, closing, stop
    std::condition_variable m_reported; // an item done, a worker ended
    std::condition_variable m_room;     // the report has taken items
    // Owns the items, in walk order; those left after a stop are freed with the scanner, when no
    // worker can point to them any more.
    std::deque<std::unique_ptr<Item>> m_items;
    std::deque<Item*> m_jobs;
    bool m_walkDone = false;
    bool m_closing = false;
    std::size_t m_workersEnded = 0;
    // Set under m_mutex together with m_serviceStatus, yet atomic because stopping() reads it
    // without the lock.
    std::atomic<bool> m_serviceFailed{false};
    LinkStatus m_serviceStatus = LinkStatus::Ok;
    std::atomic<std::size_t> m_folders{0}; // the walk's
    std::atomic<std::size_t> m_skipped{0}; // the walk's

    // The report's own.
    std::size_t m_scanned = 0;
    std::size_t m_infected = 0;
    std::size_t m_cleaned = 0;
    std::size_t m_moved = 0;
    std::size_t m_copied = 0;
    std::size_t m_errors = 0;
    std::uint64_t m_bytes = 0;
    std::string m_lastFolder;
};

// Moves i on to the value, so the caller's loop does not take it for an option. The next word
// counts as the value even with a leading dash, as in "--file-list -".
bool takeValue(const std::vector<std::string>& arguments, std::size_t& i, std::string& value,
               std::string& error)
{
    if (i + 1 == arguments.size()) {
        error = arguments[i] + " needs a value";
        return false;
    }
    value = arguments[++i];
    return true;
}

} // namespace

// Gives nothing for text without leading digits, a sign, a number too large or a suffix other than
// one of the letters, such as "KB". "10M" gives 10 << 20, or 10485760.
std::optional<std::uint64_t> parseSize(const std::string& text)
{
    std::uint64_t value = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failure != std::errc() || end == text.data())
        return std::nullopt;
    const std::string_view suffix(end, text.data() + text.size() - end);
    unsigned shift = 0;
    if (suffix == "K" || suffix == "k")
        shift = 10;
    else if (suffix == "M" || suffix == "m")
        shift = 20;
    else if (suffix == "G" || suffix == "g")
        shift = 30;
    else if (!suffix.empty())
        return std::nullopt;
    // Tested before the shift, which would drop high bits silently: with G the largest number
    // allowed is 17179869183.
    if (shift && value > (UINT64_MAX >> shift))
        return std::nullopt;
    return value << shift;
}

bool patternMatches(const std::string& pattern, const std::string& path)
{
    if (pattern.find('/') != std::string::npos)
        return ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0;
    return ::fnmatch(pattern.c_str(), baseName(path).c_str(), 0) == 0;
}

// Steps from sequence to sequence; one bad byte makes the whole text invalid, and an empty text is
// valid.
bool isUtf8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8Sequence(text, i);
        if (!length)
            return false;
        i += length;
    }
    return true;
}

// Makes text fit between JSON quotes, and valid UTF-8 whatever bytes come in. A byte that starts
// no valid sequence becomes U+FFFD, so different names can come out alike; jsonText adds the exact
// bytes for that case.
std::string jsonEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8Sequence(text, i);
        if (!length) {
            out += "\xEF\xBF\xBD"; // U+FFFD
            // Only one byte is skipped, so a valid character right after a bad byte is kept.
            ++i;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"')
            out += "\\\"";
        else if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f)
            out += text::format("\\u%04x", c);
        else
            out.append(text, i, length);
        i += length;
    }
    return out;
}

// Reads the arguments from left to right, then checks them against each other. Of a repeated
// option with one value the last wins, while --exclude and --include collect theirs. On a mistake
// it sets error and returns nothing.
std::optional<Options> parseArguments(const std::vector<std::string>& arguments, std::string& error)
{
    Options options;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        std::string value;
        // The test for an empty argument must come before argument[0]; such an argument counts as
        // a path. So does "-", which means standard input even after "--"; a file of that name has
        // to be given as "./-".
        if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
            options.paths.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "--clean") {
            options.clean = true;
        } else if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--version" || argument == "-V") {
            options.version = true;
        } else if (argument == "--no-archive") {
            options.archives = false;
        } else if (argument == "--json") {
            options.json = true;
        } else if (argument == "--move" || argument == "--copy" || argument == "--log" ||
                   argument == "--file-list" || argument == "--exclude" ||
                   argument == "--include") {
            if (!takeValue(arguments, i, value, error))
                return std::nullopt;
            // An empty value is refused because the scanner takes an empty folder or file name to
            // mean that the option was not given.
            if (value.empty()) {
                error = argument + " needs a value";
                return std::nullopt;
            }
            if (argument == "--move")
                options.moveFolder = value;
            else if (argument == "--copy")
                options.copyFolder = value;
            else if (argument == "--log")
                options.logFile = value;
            else if (argument == "--file-list")
                options.fileList = value;
            else if (argument == "--exclude")
                options.excludes.push_back(value);
            else
                options.includes.push_back(value);
        } else if (argument == "--max-filesize") {
            if (!takeValue(arguments, i, value, error))
                return std::nullopt;
            options.maxFileSize = parseSize(value);
            if (!options.maxFileSize) {
                error = "--max-filesize needs a size (bytes, or with K, M or G): " + value;
                return std::nullopt;
            }
        } else if (argument == "--wait" || argument == "--sessions") {
            const bool wait = argument == "--wait";
            if (i + 1 == arguments.size()) {
                error = wait ? "--wait needs a number of seconds" : "--sessions needs a number";
                return std::nullopt;
            }
            value = arguments[++i];
            unsigned number = 0;
            const auto [end, failure] =
                std::from_chars(value.data(), value.data() + value.size(), number);
            // The whole word must be a number, so "5s" fails. 0 is allowed for --wait but not for
            // --sessions, where connectAll takes 0 to mean that no number was given.
            const bool bad = failure != std::errc() || end != value.data() + value.size() ||
                             (wait ? number > 3600 : (number < 1 || number > kMaxSessions));
            if (bad) {
                error = wait ? "--wait needs a number of seconds (0 to 3600): " + value
                             : "--sessions needs a number from 1 to 8: " + value;
                return std::nullopt;
            }
            (wait ? options.waitSeconds : options.sessions) = number;
        } else {
            error = "unknown option " + argument;
            return std::nullopt;
        }
    }
    // Returned before the checks below, so --help needs no path; an unknown option anywhere in the
    // line has already failed.
    if (options.help || options.version)
        return options;
    // The scanner acts on one of the three only: with --clean and --move both set, scanItem would
    // clean and never move.
    if ((options.clean ? 1 : 0) + (options.moveFolder.empty() ? 0 : 1) +
            (options.copyFolder.empty() ? 0 : 1) >
        1) {
        error = "--clean, --move and --copy exclude each other";
        return std::nullopt;
    }
    // Counts both uses of the stream, as a path to scan and as the list of paths, because the
    // first reader would leave nothing for the second.
    const auto dashes = std::count(options.paths.begin(), options.paths.end(), "-");
    if (dashes > 1 || (dashes == 1 && options.fileList == "-")) {
        error = "standard input can be read only once";
        return std::nullopt;
    }
    if (options.paths.empty() && options.fileList.empty()) {
        error = "no file or folder to scan";
        return std::nullopt;
    }
    return options;
}

const char* usage()
{
    return kUsage;
}

// Handles --help and --version before a Scanner exists, so they start no threads and send the
// service nothing. Expects options that parseArguments accepted, since the scanner does not check
// again which of them exclude each other.
int run(const Options& options, std::FILE* out, std::FILE* err)
{
    if (options.help) {
        std::fputs(kUsage, out);
        return kExitClean;
    }
    if (options.version)
        return printVersion(out);
    Scanner scanner(options, out, err);
    return scanner.run();
}

} // namespace qz::shellscan
