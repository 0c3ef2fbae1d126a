/*
 * Implements the Windows service calls on Linux, both for programs that manage services and for
 * the service's own process. A manager handle fixes the folders; a service handle derives from
 * them a record file for the configuration and a Unix socket for live state. Changes to a record
 * happen under its lock file. Starting runs the program through systemd or a double fork, with the
 * name and socket path in its environment, then waits until the socket answers. In that process
 * the dispatcher serves the socket on other threads and runs control handlers on the calling
 * thread. Run state is asked over the socket and not stored.
 */
#include "platform/service.h"

#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/credentials.h"
#include "platform/debug.h"
#include "platform/files.h"
#include "platform/lock_file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"

extern char** environ;

namespace qz {
namespace {

// Kept per thread, so a failure on one thread does not overwrite the code another thread is about
// to read. The calls here set it when they fail and leave it alone when they succeed, so it means
// something only right after a failure.
thread_local DWORD t_lastError = 0;

// Fails a call: sets the last error and returns the failure value of the call's type.
BOOL fail(DWORD error)
{
    SetLastError(error);
    return 0;
}

SC_HANDLE failHandle(DWORD error)
{
    SetLastError(error);
    return nullptr;
}

constexpr const char* kSystemRecordsFolder = "/var/lib/brevanthorix/services";
constexpr const char* kSystemRuntimeFolder = "/run/brevanthorix";
constexpr const char* kSystemdFolder = "/etc/systemd/system";
constexpr std::size_t kMaxNameLength = 256;
// Leaves room for what is added to a stem within Linux's 255-byte limit for a file name: 200 bytes
// plus ".svc" and ".lock" make 209, and the temporary name of a record, with its leading dot and
// ".XXXXXX", makes 212.
constexpr std::size_t kMaxRecordStem = 200;
constexpr std::size_t kMaxRecordSize = 64 * 1024;
// How long a start or a control waits for the service.
constexpr int kRequestTimeoutMs = 30000;
// How long the dispatcher waits for a caller to send its request.
constexpr int kPeerTimeoutMs = 1000;

// ---------------------------------------------------------------------------------------------
// Names

bool hasControlCharacter(std::u16string_view text)
{
    // Records and unit files hold one setting per line and records have no escapes, so a newline
    // inside a name, path or description would begin a setting of its own. Callers refuse such
    // text before it is stored. Code units from 0x80 upwards pass.
    for (const char16_t c : text) {
        if (c < 0x20 || c == 0x7F)
            return true;
    }
    return false;
}

// The length is counted in UTF-16 code units: 256 pass, 257 do not. Null gives a different error
// from a malformed name because OpenServiceW passes the first on and turns the second into "does
// not exist".
DWORD checkServiceName(const char16_t* name)
{
    if (!name)
        return ERROR_INVALID_PARAMETER;
    const std::u16string_view view(name);
    if (view.empty() || view.size() > kMaxNameLength || hasControlCharacter(view))
        return ERROR_INVALID_NAME;
    for (const char16_t c : view) {
        if (c == u'/' || c == u'\\')
            return ERROR_INVALID_NAME;
    }
    return ERROR_SUCCESS;
}

// The form names are compared in: ASCII lower case, as UTF-8.
std::string foldedName(std::u16string_view name)
{
    // Record files, socket files and unit names are all derived from this form, so "Spooler" and
    // "SPOOLER" share one record, one lock and one socket. Letters outside ASCII keep their case
    // and make different names.
    std::u16string lower(name);
    for (char16_t& c : lower)
        c = text::asciiLower(c);
    return text::toUtf8(lower);
}

// 64-bit FNV-1a: XOR in a byte, then multiply with wrap-around. The cast keeps a byte of 0x80 or
// more from being sign-extended into the upper bits. File and unit names on disk contain this
// hash, so a change to it would cut long-named services off from their existing files.
std::uint64_t fnv1a(std::string_view bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// A file name stem for a service: the folded name with everything but [a-z0-9._-] percent-
// encoded; a stem longer than maxBytes keeps its start and ends in a hash of the whole name.
std::string fileStem(std::u16string_view name, std::size_t maxBytes)
{
    const std::string folded = foldedName(name);
    std::string stem;
    for (const char c : folded) {
        // '%' is itself outside the plain set, so different names cannot meet in one stem: "a b"
        // becomes "a%20b", while the literal name "a%20b" becomes "a%2520b".
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.' || u == '_' || u == '-')
            stem += c;
        else
            stem += text::format("%%%02X", u);
    }
    if (stem.size() <= maxBytes)
        return stem;
    // The tail is 17 bytes, '~' and 16 hex digits. With a limit of 200 the stem keeps its first
    // 183 bytes. A '~' in a name is encoded as "%7E", so a shortened stem cannot equal an
    // unshortened one.
    const std::string tail =
        text::format("~%016llx", static_cast<unsigned long long>(fnv1a(folded)));
    return stem.substr(0, maxBytes > tail.size() ? maxBytes - tail.size() : 0) + tail;
}

std::string socketPathFor(const std::string& runtimeFolder, std::u16string_view name)
{
    // On Linux sun_path has 108 bytes, which leaves 107 for the path after the terminating NUL.
    // The stem gets what the folder, a slash and the suffix leave over: a 17-byte folder leaves
    // 107 - 17 - 1 - 5 = 84.
    constexpr std::size_t kCapacity = sizeof(sockaddr_un{}.sun_path) - 1;
    constexpr std::string_view kSuffix = ".sock";
    // The 20 bytes are the least room a stem must get, enough for the 17-byte hash tail and a few
    // bytes of the name. The longest folder that passes is therefore 81 bytes. An empty result is
    // the failure value, and CreateServiceW and OpenServiceW turn it into ERROR_INVALID_NAME.
    if (runtimeFolder.empty() || runtimeFolder.size() + 1 + kSuffix.size() + 20 > kCapacity)
        return {};
    const std::size_t room = kCapacity - runtimeFolder.size() - 1 - kSuffix.size();
    return paths::join(runtimeFolder, fileStem(name, room) + std::string(kSuffix));
}

// ---------------------------------------------------------------------------------------------
// Folders and trust

std::mutex g_settingsMutex;
std::string g_recordsOverride;
std::string g_runtimeOverride;
// Two levels of optional tell two cases apart: the outer one empty means no override, while the
// outer one set with an empty inner one means there is no product group. overrideProductGroup sets
// the outer one whatever it is given.
std::optional<std::optional<gid_t>> g_groupOverride;

std::optional<gid_t> productGroup()
{
    {
        std::lock_guard lock(g_settingsMutex);
        if (g_groupOverride)
            return *g_groupOverride;
    }
    return paths::productGroupId();
}

bool writableByOthers(const struct stat& st)
{
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Every folder from path's parent up to "/" belongs to root or to us and cannot be changed by
// anyone else (a sticky folder such as /tmp keeps others from replacing what is ours). Only root
// needs this: whoever can change a user's own folders can already act as that user.
bool ancestorsTrusted(const std::string& path)
{
    if (::geteuid() != 0)
        return true;
    // The walk begins at the parent, so a caller has to check the last component itself. For
    // /var/lib/x/services it looks at /var/lib/x, /var/lib, /var and /, and one unsuitable folder
    // fails the whole path.
    std::string folder(paths::parentFolder(path));
    while (!folder.empty()) {
        struct stat st = {};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
        if (st.st_uid != 0 && st.st_uid != ::geteuid())
            return false;
        if (writableByOthers(st) && (st.st_mode & S_ISVTX) == 0)
            return false;
        if (folder == "/")
            break;
        folder = std::string(paths::parentFolder(folder));
    }
    return true;
}

// A folder of ours with exactly `mode`, made when missing; false when it cannot be trusted.
bool prepareOwnFolder(const std::string& folder, mode_t mode)
{
    if (folder.empty() || folder[0] != '/' || !paths::makeFolders(folder, mode))
        return false;
    // lstat does not follow a link, so a symbolic link standing where the folder should be is
    // refused. The mode is then set exactly, in both directions: a private folder found at 0755
    // goes back to 0700. The ancestors come last because they matter only once the folder itself
    // is ours.
    struct stat st = {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if ((st.st_mode & 07777) != mode && ::chmod(folder.c_str(), mode) != 0)
        return false;
    return ancestorsTrusted(folder);
}

// A folder that only root (or we) can change, with trusted parents.
bool folderTrusted(const std::string& folder, bool rootOnly)
{
    // The counterpart of prepareOwnFolder for folders this process does not own outright: it looks
    // but creates and corrects nothing. With rootOnly even a folder of our own user is refused,
    // which is what reading the system's records calls for.
    struct stat st = {};
    if (folder.empty() || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (st.st_uid != 0 && (rootOnly || st.st_uid != ::geteuid()))
        return false;
    return !writableByOthers(st) && ancestorsTrusted(folder);
}

// Where a manager keeps its records and its services' sockets.
struct Location
{
    std::string records;
    std::string runtime;
    bool readOnly = false; // the system's records seen by someone who is not root
};

// A service handle copies this from its manager. `own` is where services are created; `system` is
// filled in only for a user who is not root and has no folder override; `systemd` can be true only
// for root without an override.
struct Locations
{
    Location own;
    std::optional<Location> system;
    bool systemd = false;
};

bool systemdRunning()
{
    struct stat st = {};
    // The same test sd_booted uses: this folder exists when systemd runs as the init system. An
    // installed systemctl would not show that, for instance inside a container.
    return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// The folders this process's managers use; false when its own records folder is unusable.
bool resolveLocations(Locations& out)
{
    std::string recordsOverride, runtimeOverride;
    {
        std::lock_guard lock(g_settingsMutex);
        recordsOverride = g_recordsOverride;
        runtimeOverride = g_runtimeOverride;
    }
    // Folders set in code win over the environment. The runtime variable is looked at only
    // together with an absolute records variable, so the two cannot come from different settings.
    if (recordsOverride.empty()) {
        const char* records = std::getenv(service::kRecordsFolderVariable);
        const char* runtime = std::getenv(service::kRuntimeFolderVariable);
        if (records && records[0] == '/') {
            recordsOverride = records;
            runtimeOverride = runtime && runtime[0] == '/' ? runtime : "";
        }
    }
    const bool root = ::geteuid() == 0;
    // Root's folder is readable by all, which lets other users' managers find the system's
    // services in it. A user's own folder stays private.
    const mode_t mode = root ? 0755 : 0700;
    out = {};
    // With overridden folders systemd stays false even for root, so such a manager spawns its
    // daemons itself and writes no unit files. Without a runtime folder the sockets go beside the
    // records.
    if (!recordsOverride.empty()) {
        out.own.records = recordsOverride;
        out.own.runtime = runtimeOverride.empty() ? recordsOverride : runtimeOverride;
    } else if (root) {
        out.own = {kSystemRecordsFolder, kSystemRuntimeFolder, false};
        out.systemd = systemdRunning();
    } else {
        out.own = {paths::join(paths::stateHome(), "brevanthorix/services"),
                   paths::productRuntimeFolder(), false};
        if (folderTrusted(kSystemRecordsFolder, true))
            out.system = Location{kSystemRecordsFolder, kSystemRuntimeFolder, true};
    }
    // This creates the records folder when it is missing, so even opening a manager just to
    // connect leaves the folder behind. An empty runtime folder fails here because no socket path
    // could be formed from it.
    return !out.own.runtime.empty() && prepareOwnFolder(out.own.records, mode);
}

// ---------------------------------------------------------------------------------------------
// Small POSIX helpers

class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    // The source is left at -1, so one object at a time owns a descriptor and it is closed once.
    // This is what lets a connection travel from the accept loop to its thread and on into the
    // control queue.
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// An exclusive lock on a lock file, held while the object lives; the file goes with the lock
// (platform/lock_file.h), so record lock files never pile up.
class FileLock
{
public:
    explicit FileLock(std::string path)
        : m_path(std::move(path)), m_fd(lockfile::acquire(m_path, true))
    {}
    ~FileLock() { lockfile::release(m_path, m_fd); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool locked() const { return m_fd >= 0; }

private:
    // Must stay declared before m_fd: members are initialised in declaration order, and acquire
    // reads m_path.
    std::string m_path;
    int m_fd;
};

int openPidFd(pid_t pid)
{
    // Called by number, so it does not depend on a C library wrapper. On a kernel without the call
    // it returns -1, and waitUntilAnswering then sleeps between attempts and does not watch the
    // process.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// ---------------------------------------------------------------------------------------------
// Records

using service::ServiceConfig;

std::string recordPath(const Location& location, std::u16string_view name)
{
    return paths::join(location.records, fileStem(name, kMaxRecordStem) + ".svc");
}

// Writes the settings as UTF-8 text, one per line and with decimal numbers, for example "Type=16"
// for an own-process service. Nothing is escaped, which relies on control characters having been
// refused earlier. Empty optional settings are left out and read back as empty.
std::string serializeRecord(const ServiceConfig& config)
{
    std::string out = "[Service]\n";
    auto line = [&out](const char* key, const std::string& value) {
        out += key;
        out += '=';
        out += value;
        out += '\n';
    };
    line("Name", text::toUtf8(config.name));
    line("DisplayName", text::toUtf8(config.displayName));
    if (!config.description.empty())
        line("Description", text::toUtf8(config.description));
    line("ImagePath", text::toUtf8(config.imagePath));
    line("Type", std::to_string(config.serviceType));
    line("Start", std::to_string(config.startType));
    line("ErrorControl", std::to_string(config.errorControl));
    line("ObjectName", text::toUtf8(config.objectName));
    if (!config.systemdUnit.empty())
        line("SystemdUnit", config.systemdUnit);
    if (config.markedForDelete)
        line("DeleteFlag", "1");
    return out;
}

bool parseNumber(std::string_view text, DWORD& value)
{
    // Ten digits are enough for 4294967295 and too few to overflow the 64-bit sum, so the range
    // can be checked once at the end: "4294967296" is refused there. On failure the caller's value
    // is untouched.
    if (text.empty() || text.size() > 10)
        return false;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFull)
        return false;
    value = static_cast<DWORD>(v);
    return true;
}

// Accepts lines in any order after the header, and a repeated key takes its last value. A required
// number that does not parse clears its flag, so one bad "Type" line rejects the whole record.
// Empty input fails because the header was never seen.
std::optional<ServiceConfig> parseRecord(std::string_view data)
{
    ServiceConfig config;
    bool haveName = false, haveImage = false, haveType = false, haveStart = false,
         haveErrorControl = false;
    std::size_t position = 0;
    bool first = true;
    while (position < data.size()) {
        const std::size_t end = data.find('\n', position);
        if (end == std::string_view::npos)
            return std::nullopt; // every line ends in '\n'; anything else was cut short
        const std::string_view line = data.substr(position, end - position);
        position = end + 1;
        if (first) {
            if (line != "[Service]")
                return std::nullopt;
            first = false;
            continue;
        }
        // Splits at the first '=', so values may contain more of them: "ImagePath=/opt/a --x=1"
        // gives "/opt/a --x=1". A blank line has no '=' and makes the record invalid.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            return std::nullopt;
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        if (key == "Name") {
            config.name = text::fromUtf8(value);
            haveName = true;
        } else if (key == "DisplayName") {
            config.displayName = text::fromUtf8(value);
        } else if (key == "Description") {
            config.description = text::fromUtf8(value);
        } else if (key == "ImagePath") {
            config.imagePath = text::fromUtf8(value);
            haveImage = true;
        } else if (key == "ObjectName") {
            config.objectName = text::fromUtf8(value);
        } else if (key == "Type") {
            haveType = parseNumber(value, config.serviceType);
        } else if (key == "Start") {
            haveStart = parseNumber(value, config.startType);
        } else if (key == "ErrorControl") {
            haveErrorControl = parseNumber(value, config.errorControl);
        } else if (key == "SystemdUnit") {
            config.systemdUnit = std::string(value);
        } else if (key == "DeleteFlag") {
            config.markedForDelete = value == "1";
        }
        // Keys of later versions are skipped.
    }
    // The display name, description and account may be missing. A missing account stays empty,
    // which isLocalSystem treats like "LocalSystem".
    if (first || !haveName || !haveImage || !haveType || !haveStart || !haveErrorControl)
        return std::nullopt;
    return config;
}

// Reads a record. The file must belong to its folder's owner and be writable by nobody else.
DWORD readRecord(const std::string& path, uid_t owner, std::u16string_view name,
                 ServiceConfig& config)
{
    // The checks below use fstat on this descriptor, so they describe the very file that is read
    // even if the name is replaced meanwhile. O_NOFOLLOW refuses a symbolic link, and a link count
    // other than 1 refuses a file that also has a name elsewhere.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid())
        return errno == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : ERROR_ACCESS_DENIED;
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != owner || writableByOthers(st))
        return ERROR_ACCESS_DENIED;
    if (static_cast<std::size_t>(st.st_size) > kMaxRecordSize)
        return ERROR_BADDB;
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // read may return less than was asked, so the loop continues until the size seen by fstat is
    // reached. An end before that means the file shrank, and the record is reported as damaged.
    while (got < data.size()) {
        const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return ERROR_BADDB;
        got += static_cast<std::size_t>(n);
    }
    auto parsed = parseRecord(data);
    // A record under another service's file name is not that service's.
    if (!parsed || foldedName(parsed->name) != foldedName(name))
        return ERROR_BADDB;
    config = std::move(*parsed);
    return ERROR_SUCCESS;
}

// Writes a file whole through a temporary file and a rename.
bool writeFileAtomically(const std::string& path, const std::string& data, mode_t mode)
{
    // The temporary file is made in the target's own folder because a rename is atomic only within
    // one file system. Readers that take no lock, such as a user reading the system's records,
    // therefore find either the old file or the new one and never a half-written one.
    const std::string folder(paths::parentFolder(path));
    std::string temporary =
        paths::join(folder, "." + std::string(paths::fileName(path)) + ".XXXXXX");
    Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid())
        return false;
    // mkostemp creates the file with mode 0600, so the wanted mode is set before it gets its final
    // name. The fsync has to come before the rename; otherwise a crash could leave the new name
    // pointing at data that never reached the disk.
    const bool written = ::fchmod(fd.get(), mode) == 0 &&
                         files::writeAll(fd.get(), data.data(), data.size()) &&
                         ::fsync(fd.get()) == 0;
    fd.reset();
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself last through a crash. Its result is ignored
    // because the new file is already in place.
    Fd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.valid())
        ::fsync(folderFd.get());
    return true;
}

bool writeRecord(const std::string& path, const ServiceConfig& config)
{
    // Root's records are world-readable so that other users can query system services; a user's
    // records are private. Neither mode has a group or world write bit, which readRecord would
    // refuse.
    return writeFileAtomically(path, serializeRecord(config), ::geteuid() == 0 ? 0644 : 0600);
}

// ---------------------------------------------------------------------------------------------
// Handles

DWORD mapServiceAccess(DWORD access)
{
    // Bits outside the service rights and the generic ones are dropped without an error. Generic
    // rights are expanded here once, so later checks compare plain service rights: GENERIC_WRITE,
    // for example, becomes SERVICE_CHANGE_CONFIG and READ_CONTROL.
    DWORD mapped = access & (SERVICE_ALL_ACCESS | READ_CONTROL);
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED))
        mapped |= SERVICE_ALL_ACCESS;
    if (access & GENERIC_READ)
        mapped |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                  SERVICE_ENUMERATE_DEPENDENTS | READ_CONTROL;
    if (access & GENERIC_WRITE)
        mapped |= SERVICE_CHANGE_CONFIG | READ_CONTROL;
    if (access & GENERIC_EXECUTE)
        mapped |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                  SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;
    return mapped;
}

DWORD mapManagerAccess(DWORD access)
{
    DWORD mapped = access & SC_MANAGER_ALL_ACCESS;
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED | GENERIC_WRITE))
        mapped |= SC_MANAGER_ALL_ACCESS;
    if (access & (GENERIC_READ | GENERIC_EXECUTE))
        mapped |= SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE;
    // Connecting is granted whatever was asked, so a manager opened with access 0 can still open
    // services. Creating one needs SC_MANAGER_CREATE_SERVICE, which CreateServiceW tests.
    return mapped | SC_MANAGER_CONNECT;
}

// What someone who is not root may do with the system's records: ask and control; the
// dispatcher decides which controls it takes from them.
constexpr DWORD kReadOnlyAccess =
    SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS | SERVICE_STOP |
    SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;

} // namespace

// One type stands behind both kinds of handle, and isManager tells them apart. An object is filled
// in completely before addHandle and not changed afterwards, so calls on several threads read it
// without a lock.
struct ScHandleObject
{
    bool isManager = true;
    DWORD access = 0;
    Locations locations;
    // Service handles only.
    Location location;
    std::u16string name;
    std::string recordPath;
    std::string socketPath;
    uid_t owner = 0; // the owner of the record's folder
};

namespace {

std::mutex g_handlesMutex;
// Handles are looked up here and not dereferenced, so a closed or made-up handle is just a key
// that is not found. The map holds shared pointers and findHandle returns a copy, so closing a
// handle on one thread does not free it under a call still running on another.
std::unordered_map<const ScHandleObject*, std::shared_ptr<ScHandleObject>> g_handles;

SC_HANDLE addHandle(std::shared_ptr<ScHandleObject> object)
{
    try {
        std::lock_guard lock(g_handlesMutex);
        SC_HANDLE raw = object.get();
        g_handles.emplace(raw, std::move(object));
        return raw;
    } catch (...) {
        return failHandle(ERROR_NOT_ENOUGH_MEMORY);
    }
}

std::shared_ptr<ScHandleObject> findHandle(SC_HANDLE handle, bool manager)
{
    std::lock_guard lock(g_handlesMutex);
    const auto it = g_handles.find(handle);
    if (it == g_handles.end() || it->second->isManager != manager)
        return nullptr;
    return it->second;
}

// The service handle behind `handle` when it carries `access`; null (last error set) otherwise.
std::shared_ptr<ScHandleObject> serviceHandle(SC_HANDLE handle, DWORD access)
{
    // A manager handle passed here is reported as invalid, the same as an unknown one. All the
    // bits in `access` must have been granted at open; the service's record plays no part in this
    // check.
    auto object = findHandle(handle, false);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((object->access & access) != access) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return object;
}

// The lock lies beside the record and has a name derived from it, so processes that use the same
// folder meet at one lock whatever spelling of the service name they use. It is separate from the
// ".lock" file of the socket, which the running service holds.
std::string recordLockPath(const ScHandleObject& service)
{
    return service.recordPath + ".lock";
}

// ---------------------------------------------------------------------------------------------
// The control socket's wire format

constexpr std::uint32_t kMagic = 0x31435351; // "QSC1"
constexpr std::uint32_t kQuery = 1;
constexpr std::uint32_t kControl = 2;
constexpr std::uint32_t kSession = 3;
// A session's reply carries at most this many descriptors.
constexpr std::size_t kMaxSessionDescriptors = 64;
// How long a client waits for a session's reply.
constexpr int kSessionReplyTimeoutMs = 10000;

// Requests and replies cross the socket as raw structures in host byte order, which works because
// both ends run on one machine. Any change to the fields has to reach managers and running
// services together.
struct Request
{
    std::uint32_t magic;
    std::uint32_t kind;
    std::uint32_t code;
    std::uint32_t reserved;
};

struct Reply
{
    std::uint32_t magic;
    std::uint32_t error;
    SERVICE_STATUS status;
    std::uint32_t processId;
};

static_assert(sizeof(Request) == 16);
// 4 + 4 bytes of header, 28 for the seven DWORDs of SERVICE_STATUS and 4 for the process id make
// 40. The check catches padding or a changed field that would leave the two ends disagreeing on
// the length.
static_assert(sizeof(Reply) == 40);

void setTimeouts(int fd, int milliseconds)
{
    // 1500 ms become 1 s and 500000 us. Zero turns the time limits off, which openSession uses
    // once a session is established. On a Unix socket the send limit also bounds connect.
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool socketAddress(const std::string& path, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    // The path must leave a byte for its NUL, the same bound socketPathFor works to. Cutting it
    // short instead would address a different socket.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Receives exactly size bytes: 0, or the errno (ECONNRESET for an early end).
int receiveAll(int fd, void* data, std::size_t size)
{
    auto* p = static_cast<char*>(data);
    // A stream may deliver a message in pieces, so this reads until the structure is complete.
    // When the socket has a time limit, running into it comes back as EAGAIN, which exchange
    // reports as a time-out and not as a missing service.
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return ECONNRESET;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Connects to a service's control socket; ERROR_SUCCESS or why not.
DWORD connectControl(const std::string& socketPath, Fd& connection)
{
    sockaddr_un address;
    if (!socketAddress(socketPath, address))
        return ERROR_SERVICE_NOT_ACTIVE;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return ERROR_NOT_ENOUGH_MEMORY;
    // Set before connect because a full backlog makes connect itself wait. When the limit passes
    // it fails with EAGAIN, which is mapped to a time-out below.
    setTimeouts(fd.get(), kRequestTimeoutMs);
    int rc;
    while ((rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address),
                           sizeof address)) != 0 &&
           errno == EINTR) {
    }
    if (rc != 0) {
        if (errno == EACCES || errno == EPERM)
            return ERROR_ACCESS_DENIED;
        if (errno == EAGAIN || errno == ETIMEDOUT)
            return ERROR_SERVICE_REQUEST_TIMEOUT;
        return ERROR_SERVICE_NOT_ACTIVE; // no socket, or nobody listening on it
    }
    connection = std::move(fd);
    return ERROR_SUCCESS;
}

// One request to a service's dispatcher. ERROR_SUCCESS with the reply, or why there is none.
DWORD exchange(const std::string& socketPath, std::uint32_t kind, DWORD code, Reply& reply)
{
    // Each request gets its own connection, closed on return. ERROR_SUCCESS means only that a
    // well-formed reply arrived: the service's verdict is in reply.error, which ControlService
    // checks separately.
    Fd fd;
    if (const DWORD rc = connectControl(socketPath, fd); rc != ERROR_SUCCESS)
        return rc;
    const Request request{kMagic, kind, code, 0};
    if (!files::sendAll(fd.get(), &request, sizeof request))
        return ERROR_SERVICE_NOT_ACTIVE;
    const int received = receiveAll(fd.get(), &reply, sizeof reply);
    if (received == EAGAIN || received == EWOULDBLOCK)
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    if (received != 0 || reply.magic != kMagic)
        return ERROR_SERVICE_NOT_ACTIVE;
    return ERROR_SUCCESS;
}

SERVICE_STATUS stoppedStatus()
{
    return SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
}

// True when the service's dispatcher answers with a state other than stopped.
bool isRunning(const ScHandleObject& service)
{
    // Pending states count as running, so a service that is still starting or stopping keeps its
    // record when it is deleted.
    Reply reply{};
    return exchange(service.socketPath, kQuery, 0, reply) == ERROR_SUCCESS &&
           reply.status.dwCurrentState != SERVICE_STOPPED;
}

// ---------------------------------------------------------------------------------------------
// Image path and account

bool isExistingFile(const std::string& path)
{
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> imageCommand(const std::u16string& imagePath)
{
    const std::string utf8 = text::toUtf8(imagePath);
    // A path that names an existing file is used whole, so "/opt/My App/daemon" needs no quotes.
    // Otherwise the text is split into a program and its arguments. The result depends on the file
    // system at that moment, which is why StartServiceW works it out again and checks it again.
    if (isExistingFile(utf8))
        return {utf8};
    return process::splitCommandLine(utf8);
}

// A program root may run: owned by root and changeable by nobody else, in folders to match.
bool programTrustedForRoot(const std::string& program)
{
    // Links are resolved first, so owner, mode and parent folders are checked on the file that
    // will really run and not on the link that leads to it.
    char resolved[PATH_MAX];
    if (!::realpath(program.c_str(), resolved))
        return false;
    struct stat st = {};
    if (::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        writableByOthers(st))
        return false;
    return ancestorsTrusted(resolved);
}

struct Account
{
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::vector<gid_t> groups;
};

bool isLocalSystem(std::u16string_view name)
{
    // An empty name counts too, since the Windows call takes a missing account to mean
    // LocalSystem. resolveObjectName therefore has to look at the raw argument to tell "not given"
    // from "asked for by name".
    return name.empty() || text::equalsIgnoreCase(name, u"LocalSystem") ||
           text::equalsIgnoreCase(name, u".\\LocalSystem") ||
           text::equalsIgnoreCase(name, u"NT AUTHORITY\\SYSTEM");
}

std::optional<Account> lookUpAccount(const std::string& name, uid_t uid, bool byUid)
{
    std::vector<char> buffer(4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = byUid
                           ? getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)
                           : getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit. The buffer doubles from 4096 bytes up to 1 MiB; a
        // failure at that size ends the lookup.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found)
            return std::nullopt;
        Account account{found->pw_uid, found->pw_gid, found->pw_name, {}};
        int count = 32;
        // getgrouplist fails when the array is too small and normally reports the count it needs,
        // which the next round uses. If the count did not grow it is doubled, and after eight
        // tries the account is left with its primary group alone.
        for (int attempt = 0; attempt < 8; ++attempt) {
            account.groups.resize(static_cast<std::size_t>(count));
            const int previous = count;
            if (getgrouplist(account.name.c_str(), account.gid, account.groups.data(), &count) >=
                0) {
                account.groups.resize(static_cast<std::size_t>(count));
                return account;
            }
            if (count <= previous)
                count = previous * 2;
        }
        account.groups = {account.gid};
        return account;
    }
}

// The account a record names, as stored: "LocalSystem" for root, else a user name (".\" dropped).
DWORD resolveObjectName(const char16_t* requested, std::u16string& stored)
{
    const bool root = ::geteuid() == 0;
    std::u16string_view name = requested ? std::u16string_view(requested) : std::u16string_view();
    if (isLocalSystem(name)) {
        // A user who is not root and names LocalSystem explicitly is refused, while one who gives
        // no account gets their own user name. Root gets LocalSystem either way.
        if (!root && requested && *requested)
            return ERROR_ACCESS_DENIED;
        if (root) {
            stored = u"LocalSystem";
            return ERROR_SUCCESS;
        }
        const auto self = lookUpAccount({}, ::geteuid(), true);
        if (!self)
            return ERROR_INVALID_SERVICE_ACCOUNT;
        stored = text::fromUtf8(self->name);
        return ERROR_SUCCESS;
    }
    // ".\bob" becomes "bob". The length test keeps a bare ".\" from turning into an empty name,
    // and it then fails as an unknown user.
    if (name.size() > 2 && name[0] == u'.' && name[1] == u'\\')
        name.remove_prefix(2);
    if (hasControlCharacter(name))
        return ERROR_INVALID_SERVICE_ACCOUNT;
    const auto account = lookUpAccount(text::toUtf8(name), 0, false);
    if (!account)
        return ERROR_INVALID_SERVICE_ACCOUNT;
    // Only root can make a service run as someone else.
    if (!root && account->uid != ::geteuid())
        return ERROR_ACCESS_DENIED;
    stored = text::fromUtf8(account->name);
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Starting a daemon

std::string encodeArgument(std::string_view argument)
{
    std::string out;
    for (const char c : argument) {
        const auto u = static_cast<unsigned char>(c);
        // Blanks are encoded, so encoded arguments can be joined with single blanks and split
        // again without quoting. '%' is encoded to keep decoding unambiguous: "a b%" becomes
        // "a%20b%25".
        if (u <= 0x20 || u == '%' || u >= 0x7F)
            out += text::format("%%%02X", u);
        else
            out += c;
    }
    return out;
}

std::string decodeArgument(std::string_view encoded)
{
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        // A '%' without two hex digits after it is kept as it stands, so "50%" decodes to itself.
        if (encoded[i] == '%' && i + 2 < encoded.size()) {
            const std::string hex(encoded.substr(i + 1, 2));
            char* end = nullptr;
            const long value = std::strtol(hex.c_str(), &end, 16);
            if (end == hex.c_str() + 2) {
                out += static_cast<char>(value);
                i += 2;
                continue;
            }
        }
        out += encoded[i];
    }
    return out;
}

bool isServiceVariable(const char* entry)
{
    for (const char* name :
         {service::kNameVariable, service::kSocketVariable, service::kArgumentsVariable}) {
        const std::size_t length = std::strlen(name);
        // The '=' test keeps a longer variable name that merely starts with one of these from
        // matching. Reading entry[length] stays within the string because the comparison has
        // already matched that many characters.
        if (std::strncmp(entry, name, length) == 0 && entry[length] == '=')
            return true;
    }
    return false;
}

std::vector<std::string> serviceEnvironment(const ServiceConfig& config,
                                            const std::string& socketPath,
                                            const std::vector<std::string>& arguments)
{
    std::vector<std::string> environment;
    // The caller may itself be a service or carry old values of these variables. They are removed
    // before the new ones are added, so the daemon finds one value for each and not a stale
    // earlier one.
    for (char** entry = environ; entry && *entry; ++entry) {
        if (!isServiceVariable(*entry))
            environment.emplace_back(*entry);
    }
    environment.push_back(std::string(service::kNameVariable) + "=" + text::toUtf8(config.name));
    environment.push_back(std::string(service::kSocketVariable) + "=" + socketPath);
    if (!arguments.empty()) {
        std::string joined;
        for (const auto& argument : arguments) {
            if (!joined.empty())
                joined += ' ';
            joined += encodeArgument(argument);
        }
        environment.push_back(std::string(service::kArgumentsVariable) + "=" + joined);
    }
    return environment;
}

void closeDescriptorsFrom(int first, int keep)
{
    // Closes around the one descriptor that must survive. With first 3 and keep 5 it closes 3 to 4
    // and then 6 upwards; with keep 3 the lower range is empty and is skipped.
    if (keep >= first) {
        if (keep > first)
            ::syscall(SYS_close_range, first, keep - 1, 0);
        ::syscall(SYS_close_range, keep + 1, ~0u, 0);
    } else {
        ::syscall(SYS_close_range, first, ~0u, 0);
    }
}

// In the grandchild, between fork and exec: only async-signal-safe calls.
[[noreturn]] void becomeDaemon(int reportFd, char* const* argv, char* const* envp,
                               const Account* account)
{
    ::umask(077);
    if (::chdir("/") != 0)
        ::_exit(127);
    // If the caller had closed its standard descriptors, open may return 0, 1 or 2. The descriptor
    // is then already one of the three and must not be closed, hence the test below.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 2)
            ::close(null);
    }
    closeDescriptorsFrom(3, reportFd);
    struct sigaction action
    {};
    // Handlers are reset by exec anyway, but an ignored signal stays ignored across it, and so
    // does the signal mask. Without this a daemon could inherit an ignored or blocked SIGTERM from
    // whoever started it. The kernel refuses the change for SIGKILL and SIGSTOP, which does no
    // harm.
    action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (account) {
        // The order matters: setting groups needs root's rights, and setuid gives them up. With
        // setuid first, the two group calls would fail.
        if (::setgroups(account->groups.size(), account->groups.data()) != 0 ||
            ::setgid(account->gid) != 0 || ::setuid(account->uid) != 0) {
            const int error = errno;
            files::writeAll(reportFd, &error, sizeof error);
            ::_exit(127);
        }
    }
    ::execve(argv[0], argv, envp);
    // execve returns only on failure. On success the close-on-exec pipe closes by itself, and that
    // is how the waiting parent learns that the program started.
    const int error = errno;
    files::writeAll(reportFd, &error, sizeof error);
    ::_exit(127);
}

DWORD errorFromErrno(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_PROCESS_ABORTED;
    }
}

// Spawns the daemon through a double fork, so it is nobody's child here and leads its own
// session. Reports its pid, or why it could not be run.
DWORD spawnDaemon(const std::vector<std::string>& command,
                  const std::vector<std::string>& environment, const Account* account, pid_t& pid)
{
    // The argument and environment arrays are built before the fork. In a process with several
    // threads a child may not allocate, because another thread could have held the heap lock at
    // the moment of the fork.
    std::vector<std::string> arguments = command;
    std::vector<std::string> variables = environment;
    std::vector<char*> argv, envp;
    for (auto& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return ERROR_NOT_ENOUGH_MEMORY;
    const pid_t middle = ::fork();
    if (middle < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (middle == 0) {
        ::close(report[0]);
        ::setsid();
        // The session is made before this second fork, so the daemon belongs to it without leading
        // it, and opening a terminal cannot give it a controlling one. When the middle process
        // exits, the daemon passes to init or a subreaper, which collects it at its end.
        const pid_t daemon = ::fork();
        if (daemon == 0)
            becomeDaemon(report[1], argv.data(), envp.data(), account);
        const pid_t sent = daemon;
        files::writeAll(report[1], &sent, sizeof sent);
        ::_exit(daemon < 0 ? 1 : 0);
    }
    ::close(report[1]);
    int status = 0;
    // The middle process exits right after its second fork, so this wait is short and leaves no
    // zombie behind.
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // The end of the pipe shows only when each copy of its write end is closed: the parent's just
    // above, the middle process's at its exit and the daemon's at exec or exit.
    Fd reader(report[0]);
    pid_t daemon = -1;
    int error = 0;
    const ssize_t got = ::read(reader.get(), &daemon, sizeof daemon);
    if (got != static_cast<ssize_t>(sizeof daemon) || daemon <= 0)
        return ERROR_NOT_ENOUGH_MEMORY;
    // The pipe closes at exec; an errno before that means the program did not start.
    ssize_t n;
    while ((n = ::read(reader.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof error))
        return errorFromErrno(error);
    pid = daemon;
    return ERROR_SUCCESS;
}

// Waits until the service's dispatcher answers; pidFd (or -1) tells when its process ended.
DWORD waitUntilAnswering(const std::string& socketPath, int pidFd)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    // The pauses grow as 2, 4, 8, 16, 32 and then 50 ms, so a quick service is noticed at once and
    // a slow one is not asked too often. Any answer ends the wait, including one that says the
    // service is still starting.
    int pause = 2;
    for (;;) {
        Reply reply{};
        const DWORD rc = exchange(socketPath, kQuery, 0, reply);
        if (rc == ERROR_SUCCESS)
            return ERROR_SUCCESS;
        // A refusal by the socket's permissions would not change with waiting, so it ends the loop
        // at once.
        if (rc == ERROR_ACCESS_DENIED)
            return rc;
        if (std::chrono::steady_clock::now() >= deadline)
            return ERROR_SERVICE_REQUEST_TIMEOUT;
        if (pidFd >= 0) {
            // A pidfd becomes readable when its process ends, so this poll serves as the pause and
            // also wakes early if the daemon dies.
            pollfd p{pidFd, POLLIN, 0};
            if (::poll(&p, 1, pause) > 0) {
                // One more look: it may have answered and stopped already.
                return exchange(socketPath, kQuery, 0, reply) == ERROR_SUCCESS
                           ? ERROR_SUCCESS
                           : ERROR_PROCESS_ABORTED;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
        pause = std::min(pause * 2, 50);
    }
}

// Waits for a dispatcher that reported stopped but has not yet let go of its socket.
void waitForDispatcherGone(const std::string& socketPath)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    // The first failed query means the old dispatcher no longer serves its socket. If it still
    // answers at the deadline the function just returns; the run lock then decides whether a new
    // process may take over.
    while (std::chrono::steady_clock::now() < deadline) {
        Reply reply{};
        if (exchange(socketPath, kQuery, 0, reply) != ERROR_SUCCESS)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---------------------------------------------------------------------------------------------
// systemd

bool runSystemctl(const std::vector<std::string>& arguments)
{
    const char* program =
        ::access("/usr/bin/systemctl", X_OK) == 0 ? "/usr/bin/systemctl" : "/bin/systemctl";
    auto child = process::start(program, arguments);
    if (!child)
        return false;
    // A systemctl that hangs is killed after the time limit and then collected, because the
    // callers hold the service's record lock meanwhile.
    if (!child->wait(static_cast<DWORD>(kRequestTimeoutMs))) {
        child->terminate();
        child->wait(INFINITE);
        return false;
    }
    return child->exitCode() == 0;
}

std::string unitFilePath(const std::string& unit)
{
    return paths::join(kSystemdFolder, unit);
}

// Declared early because unitFileFree looks for this very line. The writer of the unit text uses
// the same function, so what is written and what is recognised cannot drift apart.
std::string nameEnvironmentLine(std::u16string_view name);

// True when the unit file is absent or was made for this service.
bool unitFileFree(const std::string& path, std::u16string_view name)
{
    // A unit belongs to a service when it contains that service's name line, spelled exactly as
    // given. A file that cannot be read, is empty or lacks the line counts as someone else's, so
    // CreateServiceW does not overwrite it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid())
        return errno == ENOENT;
    std::string data(kMaxRecordSize, '\0');
    const ssize_t n = ::read(fd.get(), data.data(), data.size());
    if (n <= 0)
        return false;
    data.resize(static_cast<std::size_t>(n));
    return data.find(nameEnvironmentLine(name)) != std::string::npos;
}

void removeUnit(const std::string& unit)
{
    // Disabling comes first because systemctl reads the unit file to find the links to remove. The
    // reload comes last so that systemd forgets the deleted unit. The results are ignored: the
    // steps are tried one after another whatever happened before.
    runSystemctl({"disable", unit});
    ::unlink(unitFilePath(unit).c_str());
    runSystemctl({"daemon-reload"});
}

// Finishes a delete: the record goes, and its unit with it.
void removeRecord(const ScHandleObject& service, const ServiceConfig& config)
{
    ::unlink(service.recordPath.c_str());
    // The record is already gone here. If removing the unit fails, what remains still carries the
    // service's name line, so the same name can be created again.
    if (!config.systemdUnit.empty() && ::geteuid() == 0 && !service.location.readOnly)
        removeUnit(config.systemdUnit);
}

// Reads the record behind a handle under its lock; a record marked for delete whose service
// has stopped is removed here and reported as gone.
DWORD readCurrentRecord(const ScHandleObject& service, ServiceConfig& config)
{
    // The caller must hold the record's lock, since this may delete the record. Nothing watches
    // for the end of a service that is marked for delete; the deletion is finished by the next
    // call that reads its record. The socket is asked only for marked records.
    const DWORD rc = readRecord(service.recordPath, service.owner, service.name, config);
    if (rc != ERROR_SUCCESS)
        return rc;
    if (config.markedForDelete && !service.location.readOnly && !isRunning(service)) {
        removeRecord(service, config);
        return ERROR_SERVICE_DOES_NOT_EXIST;
    }
    return ERROR_SUCCESS;
}

std::shared_ptr<ScHandleObject> makeServiceHandle(const ScHandleObject& manager,
                                                  const Location& location,
                                                  std::u16string_view name, DWORD access)
{
    // Works out the paths without touching the disk, so CreateServiceW can use it before a record
    // exists. The socket path may come back empty and the caller has to check it. Read-only
    // locations expect root as the owner, others the current user.
    auto object = std::make_shared<ScHandleObject>();
    object->isManager = false;
    object->access = access;
    object->locations = manager.locations;
    object->location = location;
    object->name = std::u16string(name);
    object->recordPath = recordPath(location, name);
    object->socketPath = socketPathFor(location.runtime, name);
    object->owner = location.readOnly ? 0 : ::geteuid();
    return object;
}

bool validText(const char16_t* text, std::size_t maxLength)
{
    // Null is valid because the callers use this for optional text; a required one is tested for
    // null separately.
    if (!text)
        return true;
    const std::u16string_view view(text);
    return view.size() <= maxLength && !hasControlCharacter(view);
}

} // namespace

// =============================================================================================
// Manager calls

DWORD GetLastError()
{
    return t_lastError;
}
void SetLastError(DWORD error)
{
    t_lastError = error;
}

SC_HANDLE OpenSCManagerW(const char16_t* machineName, const char16_t* databaseName,
                         DWORD desiredAccess)
{
    if (machineName && *machineName)
        return failHandle(ERROR_INVALID_PARAMETER);
    if (databaseName && *databaseName &&
        !text::equalsIgnoreCase(std::u16string_view(databaseName), u"ServicesActive"))
        return failHandle(ERROR_DATABASE_DOES_NOT_EXIST);
    // The folders are settled here once and copied into the service handles opened from this
    // manager. A later change of the environment or an override affects new managers, not existing
    // handles.
    auto object = std::make_shared<ScHandleObject>();
    if (!resolveLocations(object->locations))
        return failHandle(ERROR_ACCESS_DENIED);
    object->access = mapManagerAccess(desiredAccess);
    return addHandle(std::move(object));
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, const char16_t* serviceName,
                         const char16_t* displayName, DWORD desiredAccess, DWORD serviceType,
                         DWORD startType, DWORD errorControl, const char16_t* binaryPathName,
                         const char16_t* loadOrderGroup, DWORD* tagId, const char16_t* dependencies,
                         const char16_t* serviceStartName,
                         const char16_t* /*password: accounts need none here*/)
{
    const auto owner = findHandle(manager, true);
    if (!owner)
        return failHandle(ERROR_INVALID_HANDLE);
    if ((owner->access & SC_MANAGER_CREATE_SERVICE) == 0)
        return failHandle(ERROR_ACCESS_DENIED);
    if (const DWORD rc = checkServiceName(serviceName); rc != ERROR_SUCCESS)
        return failHandle(rc);
    if (!validText(displayName, kMaxNameLength))
        return failHandle(ERROR_INVALID_NAME);
    // Only a program that hosts a single service is supported. Drivers, shared processes and boot
    // or system start types are refused, so the later code need not handle them.
    if (serviceType != SERVICE_WIN32_OWN_PROCESS ||
        (startType != SERVICE_AUTO_START && startType != SERVICE_DEMAND_START &&
         startType != SERVICE_DISABLED) ||
        errorControl > SERVICE_ERROR_CRITICAL)
        return failHandle(ERROR_INVALID_PARAMETER);
    // Load-order groups and dependencies have nothing to order here; refuse rather than drop.
    if ((loadOrderGroup && *loadOrderGroup) || tagId || (dependencies && *dependencies))
        return failHandle(ERROR_INVALID_PARAMETER);
    if (!binaryPathName || !*binaryPathName || !validText(binaryPathName, 32767))
        return failHandle(ERROR_INVALID_PARAMETER);

    ServiceConfig config;
    config.name = serviceName;
    config.displayName = displayName && *displayName ? displayName : serviceName;
    config.imagePath = binaryPathName;
    config.serviceType = serviceType;
    config.startType = startType;
    config.errorControl = errorControl;
    // The daemon runs from "/", so only an absolute program means one file.
    const auto command = imageCommand(config.imagePath);
    if (command.empty() || command[0].empty() || command[0][0] != '/')
        return failHandle(ERROR_INVALID_PARAMETER);
    if (const DWORD rc = resolveObjectName(serviceStartName, config.objectName);
        rc != ERROR_SUCCESS)
        return failHandle(rc);

    // New services go to the caller's own location even when the system's records are visible as
    // well.
    auto service = makeServiceHandle(*owner, owner->locations.own, config.name,
                                     mapServiceAccess(desiredAccess));
    if (service->socketPath.empty())
        return failHandle(ERROR_INVALID_NAME);
    // Held until the function returns, so the test for an existing record, the unit file and the
    // new record form one step for other managers. Two simultaneous creates cannot both find the
    // name free.
    FileLock lock(recordLockPath(*service));
    if (!lock.locked())
        return failHandle(ERROR_CANTWRITE);
    ServiceConfig existing;
    // A service that was marked for delete and has stopped since is cleared away by this read, so
    // its name can be reused at once. One that still runs gives ERROR_SERVICE_MARKED_FOR_DELETE.
    const DWORD found = readCurrentRecord(*service, existing);
    if (found == ERROR_SUCCESS)
        return failHandle(existing.markedForDelete ? ERROR_SERVICE_MARKED_FOR_DELETE
                                                   : ERROR_SERVICE_EXISTS);
    if (found != ERROR_SERVICE_DOES_NOT_EXIST)
        return failHandle(found);

    const bool useSystemd = owner->locations.systemd && ::geteuid() == 0;
    std::string unitPath;
    if (useSystemd) {
        config.systemdUnit = service::systemdUnitName(config.name);
        unitPath = unitFilePath(config.systemdUnit);
        if (!unitFileFree(unitPath, config.name))
            return failHandle(ERROR_SERVICE_EXISTS);
        // An empty user leaves out the User= line, and systemd then runs the program as root.
        const std::string user =
            isLocalSystem(config.objectName) ? std::string() : text::toUtf8(config.objectName);
        const std::string unit = service::systemdUnitText(command, config.name, config.displayName,
                                                          service->socketPath, user);
        if (!writeFileAtomically(unitPath, unit, 0644))
            return failHandle(ERROR_CANTWRITE);
    }
    // The unit is written first and taken back if the record cannot be written, so a failed create
    // does not leave a unit that no record mentions.
    if (!writeRecord(service->recordPath, config)) {
        if (useSystemd) {
            ::unlink(unitPath.c_str());
        }
        return failHandle(ERROR_CANTWRITE);
    }
    if (useSystemd) {
        // systemd has to reload before it can see the new unit, so enabling comes second. Only
        // automatic start is enabled; for other start types the unit just waits to be started. A
        // failure undoes both the record and the unit.
        const bool enabled =
            runSystemctl({"daemon-reload"}) &&
            (startType != SERVICE_AUTO_START || runSystemctl({"enable", config.systemdUnit}));
        if (!enabled) {
            ::unlink(service->recordPath.c_str());
            removeUnit(config.systemdUnit);
            return failHandle(ERROR_CANTWRITE);
        }
    }
    return addHandle(std::move(service));
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, const char16_t* serviceName, DWORD desiredAccess)
{
    const auto owner = findHandle(manager, true);
    if (!owner)
        return failHandle(ERROR_INVALID_HANDLE);
    // A name that could not have been created cannot exist, so opening it reports a missing
    // service. Null stays a parameter error.
    if (const DWORD rc = checkServiceName(serviceName); rc != ERROR_SUCCESS)
        return failHandle(rc == ERROR_INVALID_NAME ? ERROR_SERVICE_DOES_NOT_EXIST : rc);
    const DWORD access = mapServiceAccess(desiredAccess);
    // The caller's own services are tried first and hide a system service of the same name.
    std::vector<Location> places{owner->locations.own};
    if (owner->locations.system)
        places.push_back(*owner->locations.system);
    for (const Location& place : places) {
        auto service = makeServiceHandle(*owner, place, serviceName, access);
        ServiceConfig config;
        DWORD rc;
        if (place.readOnly) {
            // Read without a lock because this user cannot write in the system's folder. Records
            // are replaced by rename, so the read still finds a complete one.
            rc = readRecord(service->recordPath, service->owner, service->name, config);
        } else {
            FileLock lock(recordLockPath(*service));
            rc = lock.locked() ? readCurrentRecord(*service, config) : ERROR_ACCESS_DENIED;
        }
        // Only a missing record moves the search on. A damaged or unreadable one ends it with an
        // error, so the system's service does not quietly take the place of the user's own.
        if (rc == ERROR_SERVICE_DOES_NOT_EXIST)
            continue;
        if (rc != ERROR_SUCCESS)
            return failHandle(rc);
        if (place.readOnly) {
            // MAXIMUM_ALLOWED is cut down to what is permitted, while rights asked for by name
            // must all be permitted. GENERIC_READ passes; GENERIC_WRITE is refused for
            // SERVICE_CHANGE_CONFIG and GENERIC_EXECUTE for SERVICE_START.
            if ((desiredAccess & MAXIMUM_ALLOWED) != 0)
                service->access &= kReadOnlyAccess;
            if ((service->access & ~kReadOnlyAccess) != 0)
                return failHandle(ERROR_ACCESS_DENIED);
        }
        service->name = config.name;
        if (service->socketPath.empty())
            return failHandle(ERROR_INVALID_NAME);
        return addHandle(std::move(service));
    }
    return failHandle(ERROR_SERVICE_DOES_NOT_EXIST);
}

BOOL ChangeServiceConfig2W(SC_HANDLE handle, DWORD infoLevel, void* info)
{
    const auto service = serviceHandle(handle, SERVICE_CHANGE_CONFIG);
    if (!service)
        return 0;
    if (infoLevel != SERVICE_CONFIG_DESCRIPTION)
        return fail(ERROR_INVALID_LEVEL);
    if (!info)
        return fail(ERROR_INVALID_PARAMETER);
    const auto* description = static_cast<const SERVICE_DESCRIPTIONW*>(info);
    if (!description->lpDescription)
        return 1; // null: leave the description as it is
    if (!validText(description->lpDescription, 32767))
        return fail(ERROR_INVALID_PARAMETER);
    FileLock lock(recordLockPath(*service));
    if (!lock.locked())
        return fail(ERROR_CANTWRITE);
    // Read, change and write happen under one lock, so settings written by another process in
    // between are not lost. The unit file needs no update because its Description= comes from the
    // display name. An empty description removes the line from the record.
    ServiceConfig config;
    if (const DWORD rc = readCurrentRecord(*service, config); rc != ERROR_SUCCESS)
        return fail(rc);
    if (config.markedForDelete)
        return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    config.description = description->lpDescription;
    if (!writeRecord(service->recordPath, config))
        return fail(ERROR_CANTWRITE);
    return 1;
}

BOOL DeleteService(SC_HANDLE handle)
{
    const auto service = serviceHandle(handle, DELETE);
    if (!service)
        return 0;
    FileLock lock(recordLockPath(*service));
    if (!lock.locked())
        return fail(ERROR_CANTWRITE);
    ServiceConfig config;
    if (const DWORD rc = readCurrentRecord(*service, config); rc != ERROR_SUCCESS)
        return fail(rc);
    if (config.markedForDelete)
        return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    // A stopped service is removed at once. Otherwise the record is rewritten with its mark, which
    // refuses new starts and changes, and the first read after the service stops removes it.
    // Handles already open stay usable until then.
    if (!isRunning(*service)) {
        removeRecord(*service, config);
        return 1;
    }
    // A running service keeps its record until it has stopped; it no longer starts at boot.
    config.markedForDelete = true;
    if (!writeRecord(service->recordPath, config))
        return fail(ERROR_CANTWRITE);
    if (!config.systemdUnit.empty() && ::geteuid() == 0)
        runSystemctl({"disable", config.systemdUnit});
    return 1;
}

BOOL CloseServiceHandle(SC_HANDLE handle)
{
    std::lock_guard lock(g_handlesMutex);
    // Erasing drops the map's reference, and the object goes when the last call still using it
    // returns. A null or already closed handle is not in the map and gives ERROR_INVALID_HANDLE.
    if (g_handles.erase(handle) == 0)
        return fail(ERROR_INVALID_HANDLE);
    return 1;
}

// Success means that the service's dispatcher answers, not that the service is running: the state
// may still be SERVICE_START_PENDING, and callers have to query until it changes.
BOOL StartServiceW(SC_HANDLE handle, DWORD argc, const char16_t** argv)
{
    const auto service = serviceHandle(handle, SERVICE_START);
    if (!service)
        return 0;
    if (argc > 0 && !argv)
        return fail(ERROR_INVALID_PARAMETER);
    std::vector<std::string> arguments;
    for (DWORD i = 0; i < argc; ++i) {
        if (!argv[i])
            return fail(ERROR_INVALID_PARAMETER);
        arguments.push_back(text::toUtf8(argv[i]));
    }
    // One start at a time per service, so two starters never spawn two processes.
    FileLock lock(recordLockPath(*service));
    if (!lock.locked())
        return fail(ERROR_CANTWRITE);
    ServiceConfig config;
    if (const DWORD rc = readCurrentRecord(*service, config); rc != ERROR_SUCCESS)
        return fail(rc);
    if (config.markedForDelete)
        return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (config.startType == SERVICE_DISABLED)
        return fail(ERROR_SERVICE_DISABLED);
    Reply reply{};
    // A stopped answer comes from a process that is on its way out but still holds the run lock. A
    // new one started now would fail on that lock, so this waits for the old one to let go.
    if (exchange(service->socketPath, kQuery, 0, reply) == ERROR_SUCCESS) {
        if (reply.status.dwCurrentState != SERVICE_STOPPED)
            return fail(ERROR_SERVICE_ALREADY_RUNNING);
        waitForDispatcherGone(service->socketPath);
    }

    const auto command = imageCommand(config.imagePath);
    if (command.empty() || command[0].empty() || command[0][0] != '/')
        return fail(ERROR_FILE_NOT_FOUND);
    std::optional<Account> account;
    // A switch of account happens only when root starts the service. For other users the stored
    // account is their own, as resolveObjectName saw to at creation.
    if (::geteuid() == 0 && !isLocalSystem(config.objectName)) {
        account = lookUpAccount(text::toUtf8(config.objectName), 0, false);
        if (!account)
            return fail(ERROR_INVALID_SERVICE_ACCOUNT);
        // Another name for uid 0 is treated as root itself, so the check of the program below
        // applies to it as well.
        if (account->uid == 0)
            account.reset();
    }
    if (::geteuid() == 0 && !account && !programTrustedForRoot(command[0])) {
        debug::output("service: refused to run " + command[0] + " as root: it is not root's alone");
        return fail(isExistingFile(command[0]) ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    }
    if (!config.systemdUnit.empty() && service->locations.systemd && ::geteuid() == 0) {
        // A unit's environment is fixed in its file; it cannot carry start arguments.
        if (!arguments.empty())
            return fail(ERROR_INVALID_PARAMETER);
        if (!runSystemctl({"start", config.systemdUnit}))
            return fail(ERROR_PROCESS_ABORTED);
        // The process belongs to systemd and its pid is not known here, so there is no pidfd to
        // watch. A service that dies early is noticed only through the time limit.
        const DWORD rc = waitUntilAnswering(service->socketPath, -1);
        return rc == ERROR_SUCCESS ? 1 : fail(rc);
    }
    pid_t pid = 0;
    const DWORD spawned =
        spawnDaemon(command, serviceEnvironment(config, service->socketPath, arguments),
                    account ? &*account : nullptr, pid);
    if (spawned != ERROR_SUCCESS)
        return fail(spawned);
    Fd pidFd(openPidFd(pid));
    // ESRCH means that the daemon has already ended and been collected. One last query decides: if
    // something still answers at the socket the start counts as done, otherwise the process ended
    // too early.
    if (!pidFd.valid() && errno == ESRCH) {
        Reply last{};
        return exchange(service->socketPath, kQuery, 0, last) == ERROR_SUCCESS
                   ? 1
                   : fail(ERROR_PROCESS_ABORTED);
    }
    const DWORD rc = waitUntilAnswering(service->socketPath, pidFd.get());
    return rc == ERROR_SUCCESS ? 1 : fail(rc);
}

namespace {

// The access right a control needs on the handle.
DWORD rightForControl(DWORD control)
{
    if (control == SERVICE_CONTROL_STOP)
        return SERVICE_STOP;
    if (control == SERVICE_CONTROL_INTERROGATE)
        return SERVICE_INTERROGATE;
    if (control >= 128)
        return SERVICE_USER_DEFINED_CONTROL;
    return SERVICE_PAUSE_CONTINUE;
}

} // namespace

BOOL ControlService(SC_HANDLE handle, DWORD control, SERVICE_STATUS* status)
{
    // The handle is looked up before the code is checked, so a bad handle is reported as such even
    // with a bad code. The right depends on the code, which is why the second lookup waits until
    // the code is known to lie between 1 and 255.
    if (!findHandle(handle, false))
        return fail(ERROR_INVALID_HANDLE);
    if (control == 0 || control > 255)
        return fail(ERROR_INVALID_PARAMETER);
    const auto service = serviceHandle(handle, rightForControl(control));
    if (!service)
        return 0;
    Reply reply{};
    if (const DWORD rc = exchange(service->socketPath, kControl, control, reply);
        rc != ERROR_SUCCESS)
        return fail(rc);
    // The status is handed over even when the service refused the control, so the caller can see
    // the state that led to the refusal. If no reply came, it is left as it was.
    if (status)
        *status = reply.status;
    if (reply.error != ERROR_SUCCESS)
        return fail(reply.error);
    return 1;
}

namespace {

// The status and process id of a service; a service that does not answer is stopped.
DWORD queryStatus(const ScHandleObject& service, SERVICE_STATUS& status, DWORD& processId)
{
    Reply reply{};
    const DWORD rc = exchange(service.socketPath, kQuery, 0, reply);
    // No listener is the normal sign of a stopped service, so this is a successful answer. A
    // time-out is still an error because a service that hangs has not stopped.
    if (rc == ERROR_SERVICE_NOT_ACTIVE) {
        status = stoppedStatus();
        processId = 0;
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS)
        return rc;
    status = reply.status;
    // A dispatcher that is shutting down can still report its own pid together with the stopped
    // state; callers get 0, as for a service with no process.
    processId = reply.status.dwCurrentState == SERVICE_STOPPED ? 0 : reply.processId;
    return ERROR_SUCCESS;
}

} // namespace

BOOL QueryServiceStatus(SC_HANDLE handle, SERVICE_STATUS* status)
{
    const auto service = serviceHandle(handle, SERVICE_QUERY_STATUS);
    if (!service)
        return 0;
    if (!status)
        return fail(ERROR_INVALID_PARAMETER);
    DWORD processId = 0;
    if (const DWORD rc = queryStatus(*service, *status, processId); rc != ERROR_SUCCESS)
        return fail(rc);
    return 1;
}

BOOL QueryServiceStatusEx(SC_HANDLE handle, DWORD infoLevel, BYTE* buffer, DWORD bufferSize,
                          DWORD* bytesNeeded)
{
    const auto service = serviceHandle(handle, SERVICE_QUERY_STATUS);
    if (!service)
        return 0;
    if (infoLevel != SC_STATUS_PROCESS_INFO)
        return fail(ERROR_INVALID_LEVEL);
    if (!bytesNeeded)
        return fail(ERROR_INVALID_PARAMETER);
    *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    // The needed size is stored before this test, so a first call with a null buffer learns how
    // much to allocate: nine DWORDs, 36 bytes.
    if (!buffer || bufferSize < sizeof(SERVICE_STATUS_PROCESS))
        return fail(ERROR_INSUFFICIENT_BUFFER);
    SERVICE_STATUS status{};
    DWORD processId = 0;
    if (const DWORD rc = queryStatus(*service, status, processId); rc != ERROR_SUCCESS)
        return fail(rc);
    const SERVICE_STATUS_PROCESS full{status.dwServiceType,
                                      status.dwCurrentState,
                                      status.dwControlsAccepted,
                                      status.dwWin32ExitCode,
                                      status.dwServiceSpecificExitCode,
                                      status.dwCheckPoint,
                                      status.dwWaitHint,
                                      processId,
                                      0};
    // Copied bytewise because a BYTE buffer need not be aligned for the structure.
    std::memcpy(buffer, &full, sizeof full);
    return 1;
}

// =============================================================================================
// The dispatcher, in the service's process

struct ServiceStatusHandleObject
{};

namespace {

// The handle given to a service is the address of this empty object. One process runs one service
// at a time, so the handle only needs to be recognised and carries no data.
ServiceStatusHandleObject g_statusHandle;

// The connection stays open while the control waits in the queue, because the caller is blocked on
// it until the handler has run and the reply is sent.
struct PendingControl
{
    Fd connection;
    DWORD code = 0;
};

// The state shared by the thread that called the dispatcher, the service's main thread and the
// connection threads. The mutex guards the fields, and `changed` is signalled when a control
// arrives, the status changes or the main function returns. The queue keeps arrival order, and one
// thread empties it, so handlers do not overlap.
struct Dispatcher
{
    std::mutex mutex;
    std::condition_variable changed;
    bool active = false;
    std::u16string name;
    SERVICE_STATUS status{};
    LPHANDLER_FUNCTION handler = nullptr;
    LPHANDLER_FUNCTION_EX handlerEx = nullptr;
    void* context = nullptr;
    bool mainReturned = false;
    std::deque<PendingControl> queue;

    bool handlerRegistered() const { return handler || handlerEx; }
    // Back to the state before any dispatcher ran; the caller holds the mutex.
    void reset()
    {
        active = false;
        name.clear();
        status = {};
        handler = nullptr;
        handlerEx = nullptr;
        context = nullptr;
        mainReturned = false;
        queue.clear();
    }
    // Done once the service has stopped and its main function is back; a main function that
    // returned without ever registering a handler can report nothing any more.
    bool finished() const
    {
        return mainReturned && (status.dwCurrentState == SERVICE_STOPPED || !handlerRegistered());
    }
};

Dispatcher g_dispatcher;

// The accepted-controls bit a code below 128 needs; 0 for codes no service can accept.
DWORD acceptBitFor(DWORD control)
{
    // Windows groups some codes under one bit: the four network binding changes, 7 to 10, share
    // 0x10. The result is masked with what the service last reported, so 0 can never count as
    // accepted.
    switch (control) {
    case SERVICE_CONTROL_STOP:
        return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
        return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN:
        return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PARAMCHANGE:
        return SERVICE_ACCEPT_PARAMCHANGE;
    case 7:
    case 8:
    case 9:
    case 10: // network binding changes
        return 0x10;
    case 11: // hardware profile change
        return 0x20;
    case 12: // power event
        return 0x40;
    case 13: // session change
        return 0x80;
    case 15: // pre-shutdown
        return 0x100;
    case 16: // time change
        return 0x200;
    case 32: // trigger event
        return 0x400;
    default:
        return 0;
    }
}

void sendReply(int fd, DWORD error)
{
    // The status is copied under the lock and sent after releasing it, so a caller that reads
    // slowly cannot hold up the dispatcher. This function takes the mutex itself, and a caller
    // that already holds it would deadlock.
    Reply reply{};
    {
        std::lock_guard lock(g_dispatcher.mutex);
        reply.status = g_dispatcher.status;
    }
    reply.magic = kMagic;
    reply.error = error;
    reply.processId = static_cast<std::uint32_t>(::getpid());
    files::sendAll(fd, &reply, sizeof reply);
}

std::optional<service::PeerCredentials> peerCredentials(const credentials::Credentials& client)
{
    return service::PeerCredentials{client.uid, client.gid, client.groups};
}

// The service's session handler; calls hold the lock shared, so clearing it waits for them.
std::shared_mutex g_sessionMutex;
service::SessionHandler g_sessionHandler;

// Takes one caller: queries are answered here, controls that pass the credential check go to
// the dispatcher's thread, sessions that pass it to the service's session handler.
void serveConnection(Fd connection, uid_t serviceUid, std::optional<gid_t> group)
{
    setTimeouts(connection.get(), kPeerTimeoutMs);
    Request request{};
    pollfd p{connection.get(), POLLIN, 0};
    // A caller that sends nothing within a second, stops halfway or starts with the wrong number
    // is dropped without a reply; its end of the connection simply closes.
    if (::poll(&p, 1, kPeerTimeoutMs) <= 0 ||
        receiveAll(connection.get(), &request, sizeof request) != 0 || request.magic != kMagic)
        return;
    // Queries need no credential check: whoever the socket's permissions let connect may see the
    // status.
    if (request.kind == kQuery) {
        sendReply(connection.get(), ERROR_SUCCESS);
        return;
    }
    if (request.kind != kControl && request.kind != kSession)
        return;
    // The kernel's record of the peer (SO_PEERCRED, SO_PEERGROUPS): its real groups, not the
    // ones the user database names.
    const auto client = credentials::ofPeer(connection.get());
    if (request.kind == kSession) {
        if (!client || !service::sessionAllowed(*client, serviceUid, group)) {
            debug::output(text::format("service: session refused to uid %u",
                                       client ? static_cast<unsigned>(client->uid) : 0u));
            sendReply(connection.get(), ERROR_ACCESS_DENIED);
            return;
        }
        // The shared lock is held for the whole call, so several sessions can begin at once while
        // a replacement of the handler waits. For the same reason the handler must not call
        // setSessionHandler itself.
        std::shared_lock lock(g_sessionMutex);
        if (!g_sessionHandler) {
            sendReply(connection.get(), ERROR_SERVICE_NOT_ACTIVE);
            return;
        }
        // The descriptor passes to the handler, which has to close it. Nothing here replies, so
        // the handler must do that too, for example with sendSessionReply.
        g_sessionHandler(connection.release(), *client);
        return;
    }
    const auto peer = client ? peerCredentials(*client) : std::nullopt;
    if (!peer || !service::controlAllowed(*peer, request.code, serviceUid, group)) {
        debug::output(text::format("service: control %u refused to uid %u", request.code,
                                   peer ? static_cast<unsigned>(peer->uid) : 0u));
        sendReply(connection.get(), ERROR_ACCESS_DENIED);
        return;
    }
    std::lock_guard lock(g_dispatcher.mutex);
    // The connection moves into the queue and this thread ends without waiting for the handler.
    // The reply is sent later by runControl, or by the shutdown code if the service ends first.
    g_dispatcher.queue.push_back(PendingControl{std::move(connection), request.code});
    g_dispatcher.changed.notify_all();
}

// The callers being served, each on a thread of its own, so one that sends nothing holds up
// nobody else; a user has at most kMaxConnectionsPerUser at a time.
struct Connections
{
    std::mutex mutex;
    std::condition_variable changed;
    std::unordered_map<uid_t, int> perUser;
    int total = 0;
};

constexpr int kMaxConnections = 128;

void serveListener(int listenFd, int stopFd, uid_t serviceUid, std::optional<gid_t> group)
{
    // A local that the detached threads refer to, so the function may not return before `total` is
    // back at 0. The wait at its end sees to that.
    Connections connections;
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // The stop signal is looked at before the listener, so a steady stream of new callers
        // cannot delay the shutdown.
        if (fds[1].revents)
            break;
        if (!(fds[0].revents & POLLIN))
            continue;
        Fd connection(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid())
            continue;
        // The limit is applied by the peer's user id from the kernel before a thread is made, so a
        // user over the limit costs no thread. The connection closes when the loop moves on.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
            continue;
        {
            std::lock_guard lock(connections.mutex);
            int& mine = connections.perUser[peer.uid];
            if (mine >= service::kMaxConnectionsPerUser || connections.total >= kMaxConnections) {
                debug::output(text::format("service: too many connections of uid %u",
                                           static_cast<unsigned>(peer.uid)));
                continue;
            }
            ++mine;
            ++connections.total;
        }
        const auto done = [&connections, uid = peer.uid] {
            // The notification is given with the lock held: the waiting function destroys these
            // counters as soon as it sees 0, so it must not get that far while this call still
            // uses them. Erasing at 0 keeps the map from growing with each user seen.
            std::lock_guard lock(connections.mutex);
            if (--connections.perUser[uid] == 0)
                connections.perUser.erase(uid);
            --connections.total;
            connections.changed.notify_all();
        };
        try {
            std::thread([connection = std::move(connection), serviceUid, group, done]() mutable {
                serveConnection(std::move(connection), serviceUid, group);
                done();
            }).detach();
        } catch (...) {
            // If the thread could not be made, the connection went down with the lambda that owned
            // it, and only the counts have to be taken back.
            done();
        }
    }
    // Every caller's wait is bounded (kPeerTimeoutMs), so this ends soon.
    std::unique_lock lock(connections.mutex);
    connections.changed.wait(lock, [&] { return connections.total == 0; });
}

// Runs one control on the dispatcher's thread; the lock is held on entry and on return.
void runControl(std::unique_lock<std::mutex>& lock, PendingControl& control)
{
    DWORD error = ERROR_SUCCESS;
    const DWORD code = control.code;
    const DWORD state = g_dispatcher.status.dwCurrentState;
    // Codes from 128 up and interrogate need no accept bit. A stop sent while dwControlsAccepted
    // is 0, for instance during start-up, gives ERROR_INVALID_SERVICE_CONTROL. A stopped service
    // is tested first, so it reports that it is not active whatever the code.
    const bool accepted = code >= 128 || code == SERVICE_CONTROL_INTERROGATE ||
                          (acceptBitFor(code) & g_dispatcher.status.dwControlsAccepted) != 0;
    if (state == SERVICE_STOPPED) {
        error = ERROR_SERVICE_NOT_ACTIVE;
    } else if (!accepted) {
        error = ERROR_INVALID_SERVICE_CONTROL;
    } else if (!g_dispatcher.handlerRegistered()) {
        error =
            code == SERVICE_CONTROL_INTERROGATE ? ERROR_SUCCESS : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    } else {
        // The handler is copied and called without the lock, because handlers normally call
        // SetServiceStatus, which takes the same mutex. An exception is caught here so that one
        // failed control does not end the dispatcher.
        const auto handler = g_dispatcher.handler;
        const auto handlerEx = g_dispatcher.handlerEx;
        void* const context = g_dispatcher.context;
        lock.unlock();
        try {
            if (handlerEx)
                error = handlerEx(code, 0, nullptr, context);
            else
                handler(code);
        } catch (...) {
            error = ERROR_EXCEPTION_IN_SERVICE;
        }
        lock.lock();
    }
    lock.unlock();
    // The reply goes out after the handler has returned, so it carries whatever status the handler
    // reported. The lock must be free here because sendReply takes it.
    sendReply(control.connection.get(), error);
    control.connection.reset();
    lock.lock();
}

struct ServiceArguments
{
    std::vector<std::u16string> values;
    std::vector<char16_t*> pointers;

    // Pointers into values; made where the values stay put.
    char16_t** argv()
    {
        // Built anew at each call because moving this object can move short strings with it, which
        // would leave old pointers dangling. The closing null is for convenience and is not
        // counted in argc.
        pointers.clear();
        for (auto& value : values)
            pointers.push_back(value.data());
        pointers.push_back(nullptr);
        return pointers.data();
    }
};

ServiceArguments takeArguments(const std::u16string& name)
{
    ServiceArguments arguments;
    // As on Windows, argv[0] is the service's name and the caller's arguments follow it.
    arguments.values.push_back(name);
    if (const char* encoded = std::getenv(service::kArgumentsVariable); encoded && *encoded) {
        std::string_view rest(encoded);
        while (!rest.empty()) {
            const std::size_t blank = rest.find(' ');
            // Splitting comes before decoding, so an encoded blank stays inside its argument:
            // "a%20b c" gives "a b" and "c". Without a further blank the rest of the text is the
            // last argument.
            arguments.values.push_back(text::fromUtf8(decodeArgument(rest.substr(0, blank))));
            if (blank == std::string_view::npos)
                break;
            rest.remove_prefix(blank + 1);
        }
    }
    return arguments;
}

// The socket's folder, made when missing (/run is emptied at boot), must be one that nobody but
// root or we can change.
bool prepareSocketFolder(const std::string& socketPath)
{
    const std::string folder(paths::parentFolder(socketPath));
    // The result is ignored because the check on the next line covers it: a folder that could not
    // be made does not pass.
    paths::makeFolders(folder, ::geteuid() == 0 ? 0755 : 0700);
    return folderTrusted(folder, false);
}

// Makes the listening socket; the caller holds the service's run lock, so any socket file left
// at the path belongs to a run that is over.
DWORD makeListener(const std::string& path, Fd& listener)
{
    sockaddr_un address;
    if (!socketAddress(path, address))
        return ERROR_INVALID_NAME;
    struct stat st = {};
    // A socket file left by a crash would make bind fail, so it is removed. Anything else at the
    // path is not ours to delete and ends the start.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return ERROR_ACCESS_DENIED;
        ::unlink(path.c_str());
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return ERROR_NOT_ENOUGH_MEMORY;
    // Born private, then given its group and mode.
    const mode_t previous = ::umask(077);
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(previous);
    if (bound != 0)
        return ERROR_ACCESS_DENIED;
    // Connecting to a Unix socket needs write permission on it. Root opens it to the product group
    // with 0660, but only if the group could be set; otherwise 0600 leaves it to the owner and
    // root.
    mode_t mode = 0600;
    if (::geteuid() == 0) {
        if (const auto group = productGroup()) {
            if (::chown(path.c_str(), static_cast<uid_t>(-1), *group) == 0)
                mode = 0660;
        }
    }
    // Nobody can connect before listen, so by then the group and mode are settled.
    if (::chmod(path.c_str(), mode) != 0 || ::listen(fd.get(), 16) != 0) {
        ::unlink(path.c_str());
        return ERROR_ACCESS_DENIED;
    }
    listener = std::move(fd);
    return ERROR_SUCCESS;
}

const SERVICE_TABLE_ENTRYW* findEntry(const SERVICE_TABLE_ENTRYW* table, std::u16string_view name)
{
    // The table ends at an entry with a null name. Entries without a main function are passed
    // over. The result points into the caller's table.
    for (const SERVICE_TABLE_ENTRYW* entry = table; entry->lpServiceName; ++entry) {
        if (entry->lpServiceProc && text::equalsIgnoreCase(entry->lpServiceName, name))
            return entry;
    }
    return nullptr;
}

} // namespace

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable)
{
    if (!serviceTable)
        return fail(ERROR_INVALID_PARAMETER);
    // Started by hand (from a console) there is no manager to talk to: fail at once.
    const char* nameVariable = std::getenv(service::kNameVariable);
    if (!nameVariable || !*nameVariable)
        return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    const std::u16string name = text::fromUtf8(nameVariable);
    const SERVICE_TABLE_ENTRYW* entry = findEntry(serviceTable, name);
    if (!entry)
        return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    {
        std::lock_guard lock(g_dispatcher.mutex);
        // Claims the one dispatcher of this process. From here on each early return has to call
        // deactivate, or later attempts would fail as already running.
        if (g_dispatcher.active)
            return fail(ERROR_SERVICE_ALREADY_RUNNING);
        g_dispatcher.active = true;
    }
    auto deactivate = [] {
        std::lock_guard lock(g_dispatcher.mutex);
        g_dispatcher.reset();
    };
    const char* socketVariable = std::getenv(service::kSocketVariable);
    std::string socketPath =
        socketVariable && *socketVariable
            ? std::string(socketVariable)
            : socketPathFor(::geteuid() == 0 ? std::string(kSystemRuntimeFolder)
                                             : paths::productRuntimeFolder(),
                            name);
    // The arguments and the two names are copied before the variables are removed below, since
    // getenv points into the environment.
    ServiceArguments arguments = takeArguments(std::u16string(entry->lpServiceName));
    // What this process starts is not started by the manager.
    ::unsetenv(service::kNameVariable);
    ::unsetenv(service::kSocketVariable);
    ::unsetenv(service::kArgumentsVariable);
    if (socketPath.empty() || socketPath[0] != '/' || !prepareSocketFolder(socketPath)) {
        deactivate();
        return fail(ERROR_ACCESS_DENIED);
    }

    // The run lock: held for the life of the dispatcher, so a second copy fails here; removed
    // when the dispatcher ends, so stopped services leave nothing in the runtime folder.
    const std::string runLockPath = socketPath + ".lock";
    const int runLockFd = lockfile::acquire(runLockPath, false);
    if (runLockFd < 0) {
        // errno is read before deactivate, which could change it. A lock held elsewhere means that
        // another copy of the service runs; other failures are reported as access denied.
        const bool busy = errno == EWOULDBLOCK;
        deactivate();
        return fail(busy ? ERROR_SERVICE_ALREADY_RUNNING : ERROR_ACCESS_DENIED);
    }
    // Released on each way out of the function. Being declared before the listener it is destroyed
    // after it, so the lock still covers the socket while that is being closed.
    struct RunLock
    {
        const std::string& path;
        int fd;
        ~RunLock() { lockfile::release(path, fd); }
    } runLock{runLockPath, runLockFd};
    const std::string pidText = std::to_string(::getpid()) + "\n";
    // The pid in the lock file is a note for people, so failing to write it stops nothing.
    // Truncating first keeps digits of a longer old pid from remaining behind.
    if (::ftruncate(runLock.fd, 0) == 0)
        files::writeAll(runLock.fd, pidText.data(), pidText.size());

    Fd listener;
    if (const DWORD rc = makeListener(socketPath, listener); rc != ERROR_SUCCESS) {
        deactivate();
        return fail(rc);
    }
    Fd stopFd(::eventfd(0, EFD_CLOEXEC));
    {
        std::lock_guard lock(g_dispatcher.mutex);
        g_dispatcher.name = entry->lpServiceName;
        // Set before the listener thread starts, so the first query already sees a starting
        // service and not an empty status.
        g_dispatcher.status =
            SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
    }
    std::thread listenerThread, mainThread;
    try {
        if (!stopFd.valid())
            throw std::bad_alloc();
        // The listener comes first so that whoever started the service gets an answer while its
        // main function is still setting up.
        listenerThread =
            std::thread(serveListener, listener.get(), stopFd.get(), ::geteuid(), productGroup());
        mainThread = std::thread([main = entry->lpServiceProc, &arguments] {
            try {
                main(static_cast<DWORD>(arguments.values.size()), arguments.argv());
            } catch (...) {
                debug::output(std::string_view("service: the service main function threw"));
            }
            // Reached after a normal return and after an exception alike. The loop below then
            // decides whether the service is finished or still has to report that it stopped.
            std::lock_guard lock(g_dispatcher.mutex);
            g_dispatcher.mainReturned = true;
            g_dispatcher.changed.notify_all();
        });
    } catch (...) {
        // The main thread is the last thing created, so only the listener can be running here. It
        // must be told to stop and joined, because destroying a joinable thread ends the process.
        if (listenerThread.joinable()) {
            const std::uint64_t one = 1;
            files::writeAll(stopFd.get(), &one, sizeof one);
            listenerThread.join();
        }
        ::unlink(socketPath.c_str());
        deactivate();
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }

    {
        std::unique_lock lock(g_dispatcher.mutex);
        for (;;) {
            g_dispatcher.changed.wait(
                lock, [] { return !g_dispatcher.queue.empty() || g_dispatcher.finished(); });
            // The end is tested before the queue, so controls that arrive once the service is
            // finished are not run. They are answered after the loop.
            if (g_dispatcher.finished())
                break;
            // Taken out of the queue first, because runControl gives up the lock and connection
            // threads may add entries meanwhile.
            PendingControl control = std::move(g_dispatcher.queue.front());
            g_dispatcher.queue.pop_front();
            runControl(lock, control);
        }
    }
    const std::uint64_t one = 1;
    // The listener is stopped and joined before the queue is emptied. That join also waits for
    // callers still being served, who may add a last control, so afterwards nothing new can arrive
    // and nobody is left without an answer.
    files::writeAll(stopFd.get(), &one, sizeof one);
    listenerThread.join();
    mainThread.join();
    {
        std::lock_guard lock(g_dispatcher.mutex);
        for (auto& control : g_dispatcher.queue) {
            // Built by hand because sendReply would take the mutex that is already held here.
            Reply reply{kMagic, ERROR_SERVICE_NOT_ACTIVE, g_dispatcher.status,
                        static_cast<std::uint32_t>(::getpid())};
            files::sendAll(control.connection.get(), &reply, sizeof reply);
        }
    }
    ::unlink(socketPath.c_str());
    // The socket file is removed while the run lock is still held. A new copy of the service
    // cannot have made its own socket yet, so the removal cannot hit the wrong one.
    listener.reset();
    deactivate();
    return 1;
}

namespace {

// Both registrations: the dispatcher of this process must serve the named service.
SERVICE_STATUS_HANDLE registerHandler(const char16_t* serviceName, LPHANDLER_FUNCTION handler,
                                      LPHANDLER_FUNCTION_EX handlerEx, void* context)
{
    if (!serviceName || (!handler && !handlerEx)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard lock(g_dispatcher.mutex);
    if (!g_dispatcher.active) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return nullptr;
    }
    if (!text::equalsIgnoreCase(serviceName, g_dispatcher.name)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    // A second registration replaces the first. The wrappers pass one kind of handler and null for
    // the other, so the earlier kind is cleared as well.
    g_dispatcher.handler = handler;
    g_dispatcher.handlerEx = handlerEx;
    g_dispatcher.context = context;
    return &g_statusHandle;
}

} // namespace

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(const char16_t* serviceName,
                                                    LPHANDLER_FUNCTION_EX handler, void* context)
{
    return registerHandler(serviceName, nullptr, handler, context);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(const char16_t* serviceName,
                                                  LPHANDLER_FUNCTION handler)
{
    return registerHandler(serviceName, handler, nullptr, nullptr);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, const SERVICE_STATUS* status)
{
    if (statusHandle != &g_statusHandle)
        return fail(ERROR_INVALID_HANDLE);
    if (!status)
        return fail(ERROR_INVALID_PARAMETER);
    // Relies on the states being consecutive, from SERVICE_STOPPED (1) to SERVICE_PAUSED (7).
    if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED)
        return fail(ERROR_INVALID_DATA);
    std::lock_guard lock(g_dispatcher.mutex);
    if (!g_dispatcher.active || !g_dispatcher.handlerRegistered())
        return fail(ERROR_INVALID_HANDLE);
    g_dispatcher.status = *status;
    // Wakes the dispatcher to test again whether it is finished. This matters when the stopped
    // state is reported by another thread after the main function has returned.
    g_dispatcher.changed.notify_all();
    return 1;
}

// =============================================================================================
// Pure parts and test hooks

namespace service {

DWORD queryConfig(SC_HANDLE handle, ServiceConfig& config)
{
    // Errors come back as the result, unlike in the Win32-style calls. Reading a service that is
    // marked for delete and has stopped also finishes its removal, and the answer is then that it
    // does not exist.
    const auto service = serviceHandle(handle, SERVICE_QUERY_CONFIG);
    if (!service)
        return GetLastError();
    if (service->location.readOnly)
        return readRecord(service->recordPath, service->owner, service->name, config);
    FileLock lock(recordLockPath(*service));
    if (!lock.locked())
        return ERROR_ACCESS_DENIED;
    return readCurrentRecord(*service, config);
}

void overrideFolders(std::string recordsFolder, std::string runtimeFolder)
{
    // Applies to managers opened from now on. Empty strings lift the override, and the environment
    // and the defaults count again.
    std::lock_guard lock(g_settingsMutex);
    g_recordsOverride = std::move(recordsFolder);
    g_runtimeOverride = std::move(runtimeFolder);
}

void overrideProductGroup(std::optional<gid_t> group)
{
    std::lock_guard lock(g_settingsMutex);
    g_groupOverride = group;
}

std::optional<gid_t> effectiveProductGroup()
{
    return productGroup();
}

bool sessionAllowed(const credentials::Credentials& client, uid_t serviceUid,
                    std::optional<gid_t> productGroup)
{
    // Root and the service's own user pass without a group. Others need to belong to the product
    // group, and if there is none they are refused.
    if (client.uid == 0 || client.uid == serviceUid)
        return true;
    return productGroup && client.hasGroup(*productGroup);
}

void setSessionHandler(SessionHandler handler)
{
    // The exclusive lock is granted once running handler calls have returned, so afterwards the
    // caller may destroy what the old handler used. With an empty handler, new sessions get
    // ERROR_SERVICE_NOT_ACTIVE.
    std::unique_lock lock(g_sessionMutex);
    g_sessionHandler = std::move(handler);
}

bool sendSessionReply(int connection, DWORD error, std::span<const int> descriptors)
{
    if (descriptors.size() > kMaxSessionDescriptors)
        return false;
    Reply reply{};
    {
        std::lock_guard lock(g_dispatcher.mutex);
        reply.status = g_dispatcher.status;
    }
    reply.magic = kMagic;
    reply.error = error;
    reply.processId = static_cast<std::uint32_t>(::getpid());
    iovec part{&reply, sizeof reply};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // Large enough for the most descriptors allowed and aligned for the header that is written
    // into it.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxSessionDescriptors)] = {};
    if (!descriptors.empty()) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        // The length counts header and data without the final padding, the space includes it. For
        // three descriptors on a 64-bit system that is 16 + 12 = 28 against 32.
        header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
        std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
    }
    ssize_t sent;
    while ((sent = ::sendmsg(connection, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    // A partly sent reply counts as a failure and is not continued. The descriptors remain the
    // sender's to close in either case, because the kernel gives the receiver duplicates.
    return sent == static_cast<ssize_t>(sizeof reply);
}

DWORD receiveSessionReply(int connection, std::vector<int>& descriptors, DWORD timeoutMs)
{
    // Descriptors already in the caller's vector are closed before anything is received, so the
    // vector must hold only ones that the caller is ready to give up.
    for (const int fd : descriptors)
        ::close(fd);
    descriptors.clear();
    pollfd p{connection, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, static_cast<int>(timeoutMs))) < 0 && errno == EINTR) {
    }
    if (ready == 0)
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    if (ready < 0)
        return ERROR_SERVICE_NOT_ACTIVE;
    Reply reply{};
    iovec part{&reply, sizeof reply};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // Zeroed because the loop below also runs after a failed recvmsg; it then finds an empty
    // header and collects nothing.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxSessionDescriptors)] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received;
    while ((received = ::recvmsg(connection, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        // The reverse of the length set by the sender: (28 - 16) / 4 gives 3 descriptors.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            descriptors.push_back(fd);
        }
    }
    // The descriptors were collected before any check, since the kernel has already placed them in
    // this process. Each failure from here on has to close them or they would leak.
    const auto failed = [&](DWORD error) {
        for (const int fd : descriptors)
            ::close(fd);
        descriptors.clear();
        return error;
    };
    if (received <= 0)
        return failed(ERROR_SERVICE_NOT_ACTIVE);
    // The kernel sets this flag when it had to drop descriptors. An incomplete set is refused as a
    // whole, because the caller could not tell which ones are missing.
    if (message.msg_flags & MSG_CTRUNC)
        return failed(ERROR_INVALID_DATA);
    // The rest of a reply split by the stream (no descriptors come after its first byte).
    if (static_cast<std::size_t>(received) < sizeof reply &&
        receiveAll(connection, reinterpret_cast<char*>(&reply) + received,
                   sizeof reply - static_cast<std::size_t>(received)) != 0)
        return failed(ERROR_SERVICE_NOT_ACTIVE);
    if (reply.magic != kMagic)
        return failed(ERROR_SERVICE_NOT_ACTIVE);
    if (reply.error != ERROR_SUCCESS)
        return failed(reply.error);
    return ERROR_SUCCESS;
}

DWORD openSession(std::u16string_view serviceName, int& connection, std::vector<int>& descriptors)
{
    connection = -1;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager)
        return GetLastError();
    const std::u16string name(serviceName);
    SC_HANDLE handle = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
    // The error is read before the handles are closed, since closing a null handle sets an error
    // of its own. The session needs neither handle once the connection is made.
    const DWORD rc = handle ? openSession(handle, connection, descriptors) : GetLastError();
    CloseServiceHandle(handle);
    CloseServiceHandle(manager);
    return rc;
}

DWORD openSession(SC_HANDLE handle, int& connection, std::vector<int>& descriptors)
{
    connection = -1;
    const auto service = serviceHandle(handle, SERVICE_QUERY_STATUS);
    if (!service)
        return GetLastError();
    Fd fd;
    // The socket is held by `fd` until the service has agreed, so a refusal or time-out closes it
    // and the caller keeps -1.
    if (const DWORD rc = connectControl(service->socketPath, fd); rc != ERROR_SUCCESS)
        return rc;
    const Request request{kMagic, kSession, 0, 0};
    if (!files::sendAll(fd.get(), &request, sizeof request))
        return ERROR_SERVICE_NOT_ACTIVE;
    if (const DWORD rc = receiveSessionReply(fd.get(), descriptors, kSessionReplyTimeoutMs);
        rc != ERROR_SUCCESS)
        return rc;
    // The connection now only stands for the session: no time-outs on it any more.
    setTimeouts(fd.get(), 0);
    connection = fd.release();
    return ERROR_SUCCESS;
}

std::string controlSocketPath(SC_HANDLE handle)
{
    // Needs no particular access right. An unknown handle or a manager handle gives an empty
    // string.
    const auto object = findHandle(handle, false);
    return object ? object->socketPath : std::string();
}

bool controlAllowed(const PeerCredentials& peer, DWORD control, uid_t serviceUid,
                    std::optional<gid_t> productGroup)
{
    if (control == 0 || control > 255)
        return false;
    if (peer.uid == 0 || peer.uid == serviceUid)
        return true;
    if (control == SERVICE_CONTROL_INTERROGATE)
        return true;
    // Members of the product group may send the service's own codes but not the system ones: 200
    // is accepted from them, a stop is not. Interrogate is open to everyone who can connect.
    if (control < 128 || !productGroup)
        return false;
    // The primary group is compared by itself because the list of supplementary groups need not
    // contain it.
    if (peer.gid == *productGroup)
        return true;
    for (const gid_t group : peer.groups) {
        if (group == *productGroup)
            return true;
    }
    return false;
}

std::string systemdUnitName(std::u16string_view serviceName)
{
    constexpr std::string_view kPrefix = "brevanthorix";
    std::string slug;
    // Each run of other characters becomes a single hyphen, with none at the start or end: "My
    // Service (2)" gives "my-service-2". Bytes of non-ASCII letters count as other characters.
    for (const char c : foldedName(serviceName)) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            slug += c;
        } else if (!slug.empty() && slug.back() != '-') {
            slug += '-';
        }
    }
    while (!slug.empty() && slug.back() == '-')
        slug.pop_back();
    // A name with no letters of its own, or a very long one, becomes a hash of itself. Names
    // that read alike ("A B", "A-B") get one unit name; creating the second one is refused.
    if (slug.empty() || slug.size() > 100)
        slug = text::format("%016llx",
                            static_cast<unsigned long long>(fnv1a(foldedName(serviceName))));
    // Never the name of one of the system's own units.
    if (slug.compare(0, kPrefix.size(), kPrefix) != 0)
        slug = std::string(kPrefix) + "-" + slug;
    return slug + ".service";
}

} // namespace service

namespace {

// systemd's quoting: a double-quoted word with C escapes; '%' starts a specifier and '$' a
// variable in command lines, so both are doubled where they stand for themselves.
std::string quoteForUnit(std::string_view value, bool commandLine)
{
    // In a command line a$b"c becomes "a$$b\"c". In an Environment= line the '$' stays single,
    // because systemd does not expand variables there.
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '%')
            out += '%';
        if (c == '$' && commandLine)
            out += '$';
        out += c;
    }
    out += '"';
    return out;
}

std::string nameEnvironmentLine(std::u16string_view name)
{
    // unitFileFree looks for this exact text in existing unit files, so a change to its form would
    // make units already on disk look like someone else's.
    return "Environment=" +
           quoteForUnit(std::string(service::kNameVariable) + "=" + text::toUtf8(name), false);
}

// Unit file texts such as Description= take specifiers too, but no quotes.
std::string escapeSpecifiers(std::string_view value)
{
    std::string out;
    for (const char c : value) {
        if (c == '%')
            out += '%';
        out += c;
    }
    return out;
}

} // namespace

namespace service {

std::string systemdUnitText(const std::vector<std::string>& command,
                            std::u16string_view serviceName, std::u16string_view displayName,
                            const std::string& socketPath, const std::string& user)
{
    std::string execStart;
    // Each argument is quoted on its own, so blanks inside one do not split it. systemd thus gets
    // the same argument list that the daemon would get when spawned directly.
    for (const auto& argument : command) {
        if (!execStart.empty())
            execStart += ' ';
        execStart += quoteForUnit(argument, true);
    }
    std::string out;
    out += "[Unit]\n";
    out += "Description=" + escapeSpecifiers(text::toUtf8(displayName)) + "\n";
    out += "\n[Service]\n";
    // With this type systemd reports the start as done without waiting for the service to be
    // ready, so StartServiceW waits for the socket itself.
    out += "Type=simple\n";
    out += "ExecStart=" + execStart + "\n";
    // These two variables are how the dispatcher learns its name and socket. Without the name it
    // takes the program to be started by hand and refuses to run.
    out += nameEnvironmentLine(serviceName) + "\n";
    out += "Environment=" + quoteForUnit(std::string(kSocketVariable) + "=" + socketPath, false) +
           "\n";
    if (!user.empty())
        out += "User=" + user + "\n";
    // The folder and the mask match what becomeDaemon sets, so a service finds the same
    // surroundings whichever way it was started.
    out += "WorkingDirectory=/\n";
    out += "UMask=0077\n";
    // systemd starts the service again after a crash or an error exit, but not after it ends
    // cleanly. A directly spawned daemon has no such supervision here.
    out += "Restart=on-failure\n";
    out += "\n[Install]\n";
    // Takes effect only when the unit is enabled, which CreateServiceW does for automatic start.
    out += "WantedBy=multi-user.target\n";
    return out;
}

} // namespace service
} // namespace qz
