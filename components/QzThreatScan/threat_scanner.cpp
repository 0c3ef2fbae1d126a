// The scanner class of QzThreatScan.so: the COM object over the shared engine, its options,
// the walk of folders, the events and the cleaning.
#include "components/QzThreatScan/threat_scanner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <clamav.h>

#include "components/QzThreatScan/engine.h"
#include "platform/credentials.h"
#include "platform/debug.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace qz::threatscan {
namespace {

// Answers scan and clean requests for a path or an open descriptor: it finds the regular files,
// passes them to the shared engine and reports findings, skips, errors and clean results to the
// connected sinks as events. ScanPath and ScanHandle have prepare copy the options, skip lists,
// engine and sinks into a Call, so a running scan does not see later option changes. examinePath
// and examineHandle narrow the target to open files and meet in examineOpen; fire counts the
// events in the Call and deliver copies the totals out. DllGetClassObject gives out the factory,
// whose CreateInstance must get start to succeed before a caller receives the object. m_mutex
// guards the options and is not held while sinks run.
constexpr int kMaxFolderDepth = 256;
constexpr int kNotScanned = -1; // event argument 1 when the engine did not run

// Which statuses mean what, for GetStatusText.
const std::map<LONG, const char16_t*>& statusTexts()
{
    // Built on the first call and kept, so the text pointers that GetStatusText copies from stay
    // valid.
    static const std::map<LONG, const char16_t*> texts = {
        {kStatusClean, u"clean"},
        {kStatusSkipped, u"skipped"},
        {kStatusInfected, u"infected"},
        {kStatusDeleted, u"deleted"},
        {kStatusNotDeleted, u"not deleted"},
        {kStatusError, u"error"},
    };
    return texts;
}

// Pseudo file systems are never walked into.
bool isVirtualFileSystem(unsigned long type)
{
    static constexpr unsigned long kTypes[] = {
        PROC_SUPER_MAGIC,
        SYSFS_MAGIC,
        DEVPTS_SUPER_MAGIC,
        CGROUP_SUPER_MAGIC,
        CGROUP2_SUPER_MAGIC,
        DEBUGFS_MAGIC,
        TRACEFS_MAGIC,
        SECURITYFS_MAGIC,
        PSTOREFS_MAGIC,
        EFIVARFS_MAGIC,
        BPF_FS_MAGIC,
        BINFMTFS_MAGIC,
        NSFS_MAGIC,
        HUGETLBFS_MAGIC,
        AUTOFS_SUPER_MAGIC,
        0x19800202 /* mqueue */,
        0x62656570 /* configfs */,
        0x65735543 /* fusectl */,
    };
    return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

// Decides by the open descriptor, so the answer is about the folder that would really be walked.
// When fstatfs fails, the folder counts as an ordinary one and the walk goes on.
bool isVirtualFolder(int fd, const std::string& path)
{
    struct statfs fs = {};
    if (::fstatfs(fd, &fs) != 0)
        return false;
    // This test goes by path because the type number cannot tell /dev from an ordinary tmpfs
    // folder such as a tmpfs /tmp, which is walked. "/dev/" is matched with its slash, so a folder
    // named "/devices" is not caught.
    if (path == "/dev" || path.rfind("/dev/", 0) == 0)
        return true; // devtmpfs looks like tmpfs
    // f_type is a signed field on common platforms while the table holds unsigned values, so the
    // cast puts both in one type before they are compared.
    return isVirtualFileSystem(static_cast<unsigned long>(fs.f_type));
}

// Changes only the letters A to Z. Bytes of multi-byte UTF-8 characters are left as they are, so
// the text stays valid UTF-8, but two names that differ only in the case of an accented letter
// stay different.
std::string lowerAscii(std::string_view text)
{
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return result;
}

// Cuts a semicolon list into items, trims spaces and tabs around each and drops the empty ones.
// Blanks inside an item stay, as file names may hold them.
std::vector<std::string> splitList(std::u16string_view list)
{
    std::vector<std::string> items;
    std::string all = text::toUtf8(list);
    std::size_t start = 0;
    while (start <= all.size()) {
        // With no further semicolon, find gives npos and min turns it into the length, so the last
        // item runs to the end and start then passes the length, ending the loop. For "a; b;" the
        // rounds yield "a" (0 to 1), "b" (2 to 4, trimmed) and an empty item at 5, which is
        // dropped; start becomes 6 and 6 <= 5 fails.
        const std::size_t end = std::min(all.find(';', start), all.size());
        std::string item = all.substr(start, end - start);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.erase(item.begin());
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.pop_back();
        if (!item.empty())
            items.push_back(std::move(item));
        start = end + 1;
    }
    return items;
}

// The swap files in use, which no scan should read.
std::vector<std::string> swapFiles()
{
    std::vector<std::string> files;
    std::ifstream swaps("/proc/swaps");
    std::string line;
    std::getline(swaps, line); // header
    while (std::getline(swaps, line)) {
        std::istringstream fields(line);
        std::string file, type;
        // Swap partitions are listed in the same table with another type and are left out, since a
        // walk passes over block devices anyway.
        if (fields >> file >> type && type == "file")
            files.push_back(file);
    }
    return files;
}

// Folds errno values into the few results a caller can tell apart. Values without a case of their
// own, such as ESTALE or EINVAL from removeScanned, come out as E_FAIL; the precise number is
// still in the event's error argument.
HRESULT resultOfErrno(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case EACCES:
    case EPERM:
        return E_ACCESSDENIED;
    case EBADF:
        return E_HANDLE;
    case ENOMEM:
        return E_OUTOFMEMORY;
    default:
        return E_FAIL;
    }
}

// The skip lists of an object, replaced whole when an option changes.
struct SkipLists
{
    // Compared with the whole lower-case path, not with the file name alone, so an entry matches
    // only when it is a full path.
    std::vector<std::string> pageFiles; // lower case
    std::set<std::string> extensions;   // lower case, without dots
    // Kept in their own case and compared exactly, unlike pageFiles.
    std::vector<std::string> swapFiles;
};

// Where an object can be unlinked: its name in a folder held open.
struct Location
{
    // A descriptor that whoever fills in the Location opens and closes; -1 means there is no
    // folder, and removeScanned then refuses to delete.
    int folder = -1;
    std::string name;
};

// One scan call: what it reports to and what it has reported.
struct Call
{
    LONG mode = kModeScan;
    ScanSettings settings;
    // Shared with the scanner object. A change of the lists makes a new SkipLists, so this one
    // does not change during the call.
    std::shared_ptr<const SkipLists> skips;
    // Keeps the engine of the call's start alive, so a reload or the release of other objects
    // during a long walk does not take it away, and all files of one call meet the same
    // signatures.
    std::shared_ptr<const Engine> engine;
    std::vector<com::ComPtr<IDispatch>> sinks;
    // The same start value as in clearOuts, so a call that fires no event, such as one on an empty
    // folder, gives the caller 1 with an event count of 0.
    LONG lastStatus = 1;
    LONG events = 0;
    std::string lastThreat;
    HRESULT result = S_OK;

    // Keeps the first failure only. Later errors in a walk still fire their own events but do not
    // change the result, so the caller sees what went wrong first.
    void failed(HRESULT hr)
    {
        if (SUCCEEDED(result))
            result = hr;
    }
};

// The values of one event before they are turned into call arguments. The defaults describe a
// clean file at depth 0 that the engine did not touch, so each user sets only what differs.
struct Event
{
    LONG engineResult = kNotScanned;
    std::string reason;
    std::string path;
    LONG depth = 0;
    LONG status = kStatusClean;
    // An errno value, 0 when there is no system error. A failure of the engine itself has status
    // kStatusError with 0 here and its message in reason.
    LONG error = 0;
    std::string threat;
};

// Fires ThreatEvent on every sink of the call; the first sink's VT_I4 answer is returned
// (0 when there is none).
LONG fire(Call& call, const Event& event)
{
    // Built once and passed to all sinks. The order of the add calls is the order of the event's
    // arguments and part of the contract with the sinks.
    com::DispatchArguments arguments;
    arguments.addInt32(event.engineResult)
        .addText(text::fromUtf8(event.reason))
        .addText(text::fromUtf8(event.path))
        .addInt32(event.depth)
        .addInt32(event.status)
        .addInt32(event.error)
        .addText(text::fromUtf8(event.threat));
    LONG answer = 0;
    bool answered = false;
    for (const auto& sink : call.sinks) {
        VARIANT result;
        // Initialised anew for each sink, because a sink may leave it untouched; it then reads as
        // empty and gives no answer.
        VariantInit(&result);
        HRESULT hr = E_FAIL;
        try {
            hr = sink->Invoke(DISPID_ThreatEvent, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                              arguments.params(), &result, nullptr, nullptr);
        } catch (...) {
            hr = E_UNEXPECTED; // a sink's failure is its own, the scan goes on
        }
        // The first sink with an integer answer decides. One that fails or returns another type is
        // passed over and the next may answer, but later sinks are still called so that they see
        // the event.
        if (SUCCEEDED(hr) && !answered) {
            switch (result.vt) {
            case VT_I4:
            case VT_INT:
                answer = result.lVal;
                answered = true;
                break;
            case VT_I2:
                answer = result.iVal;
                answered = true;
                break;
            case VT_UI4:
            case VT_UINT:
                answer = static_cast<LONG>(result.ulVal);
                answered = true;
                break;
            default:
                break;
            }
        }
        // Frees what a sink may have put in the result, such as a string, even when its type was
        // not used as an answer.
        VariantClear(&result);
    }
    ++call.events;
    call.lastStatus = event.status;
    // Only an infected event sets the name. The deleted or not deleted event that follows changes
    // lastStatus but leaves lastThreat at the last detection reported.
    if (event.status == kStatusInfected)
        call.lastThreat = event.threat;
    return answer;
}

// A skip is not a failure: the event is fired but the result of the call stays as it was.
void fireSkipped(Call& call, const std::string& path, const std::string& reason)
{
    Event event;
    event.path = path;
    event.status = kStatusSkipped;
    event.reason = reason;
    fire(call, event);
}

// Reports a system error and makes it the result of the call unless an earlier one is already
// there. It returns normally, so a walk goes on with the next entry.
void fireError(Call& call, const std::string& path, int error, const std::string& reason)
{
    Event event;
    event.path = path;
    event.status = kStatusError;
    event.error = error;
    event.reason = reason.empty() ? std::strerror(error) : reason;
    fire(call, event);
    call.failed(error ? resultOfErrno(error) : E_FAIL);
}

// Why the object of that path is not to be scanned by the lists (empty when it is).
std::string listedSkip(const Call& call, const std::string& path)
{
    const std::string lower = lowerAscii(path);
    const SkipLists& lists = *call.skips;
    if (std::find(lists.pageFiles.begin(), lists.pageFiles.end(), lower) != lists.pageFiles.end())
        return "page file";
    // Compared in the original case, since Linux paths that differ in case are different files.
    if (std::find(lists.swapFiles.begin(), lists.swapFiles.end(), path) != lists.swapFiles.end())
        return "page file";
    const std::string_view name = paths::fileName(lower);
    // Only the part after the last dot counts: "/d/Old.TAR.GZ" is looked up as "gz". The test for
    // dot > 0 makes a name like ".iso" a hidden file without an extension, so it is scanned even
    // when "iso" is listed.
    if (const std::size_t dot = name.rfind('.');
        dot != std::string_view::npos && dot > 0 &&
        lists.extensions.count(std::string(name.substr(dot + 1))))
        return "excluded extension";
    return {};
}

// Unlinks the object if its name still names the file that was scanned. 0 on success, else an
// errno value (ESTALE when the name now names another file) with the reason. A thread that
// serves a client deletes with the client's rights, so the kernel decides (folder write rights,
// sticky folders) as it would for the client itself.
int removeScanned(const Location& where, const struct stat& scanned, std::string& reason)
{
    if (where.folder < 0 || where.name.empty()) {
        reason = "no path to delete";
        return EINVAL;
    }
    // Declared at function level so that it outlives the block below and covers both the look at
    // the name and the unlink. Moved inside the block, it would end before either of them.
    std::optional<credentials::ScopedActAs> acting;
    if (const std::optional<credentials::Credentials>& requester = credentials::threadRequester()) {
        acting.emplace(*requester);
        // Deleting with the process's own rights instead could remove a file that the client may
        // not delete, so a failure here ends the attempt.
        if (!acting->ok()) {
            reason = "the requester's rights cannot be taken";
            return EPERM;
        }
    }
    struct stat now = {};
    if (::fstatat(where.folder, where.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        reason = std::strerror(errno);
        return errno;
    }
    // Device and inode together identify a file. A symbolic link put in the file's place has an
    // inode of its own, as the flag above keeps fstatat from following it, and so it does not
    // match.
    if (now.st_dev != scanned.st_dev || now.st_ino != scanned.st_ino) {
        reason = "the name no longer names the scanned file";
        return ESTALE;
    }
    // Flags of 0 remove a file name but not a folder. Other hard links to the same file stay,
    // since only this one name is unlinked.
    if (::unlinkat(where.folder, where.name.c_str(), 0) != 0) {
        reason = std::strerror(errno);
        return errno;
    }
    return 0;
}

// Examines one open regular file: skips, remembered clean results, the scan, and in a clean
// the deletion the sink asks for.
void examineOpen(Call& call, int fd, const struct stat& st, const std::string& path,
                 const Location& where)
{
    // The lists come first and the size second because neither reads the file. Both report a skip
    // without an engine result, and neither touches the remembered results.
    if (const std::string why = listedSkip(call, path); !why.empty())
        return fireSkipped(call, path, why);
    // The limit itself is still scanned: 100 << 20 is 104857600 bytes, and the first size skipped
    // is 104857601.
    if (std::uint64_t(st.st_size) > kMaxFileSize)
        return fireSkipped(call, path, "size limit");
    // A remembered file gives the same kind of event as a fresh clean scan, with CL_CLEAN as
    // engine result, so sinks cannot tell the two apart.
    if (call.engine->knownClean(st, call.settings)) {
        Event event;
        event.engineResult = CL_CLEAN;
        event.path = path;
        fire(call, event);
        return;
    }

    const ScanOutcome outcome =
        call.engine->scan(fd, path, std::uint64_t(st.st_size), call.settings);
    // Detections are looked at before failed and incomplete, so a threat found before the engine
    // stopped or hit a limit is reported as infected and not hidden behind an error or a skip.
    if (!outcome.detections.empty()) {
        bool remove = false;
        for (const Detection& found : outcome.detections) {
            Event event;
            event.engineResult = outcome.engineResult;
            event.path = found.path;
            event.depth = found.depth;
            event.status = kStatusInfected;
            event.threat = found.name;
            const LONG answer = fire(call, event);
            // The answer counts only in a clean; in a scan it is ignored. One request to delete
            // among several detections is enough, and a later answer does not take it back.
            if (call.mode == kModeClean &&
                (answer == kAnswerDelete || answer == kAnswerQuarantineDelete))
                remove = true;
        }
        if (!remove)
            return;
        // The deletion is reported once for the whole file, even when the threat sits in a member:
        // a hit in "/d/a.zip=>x" removes "/d/a.zip". The name given is that of the first
        // detection.
        Event result;
        result.engineResult = outcome.engineResult;
        result.path = path;
        result.threat = outcome.detections.front().name;
        result.error = removeScanned(where, st, result.reason);
        result.status = result.error == 0 ? kStatusDeleted : kStatusNotDeleted;
        fire(call, result);
        // A failed deletion fails the call, whereas an infection by itself leaves the result at
        // S_OK.
        if (result.error != 0)
            call.failed(resultOfErrno(result.error));
        return;
    }
    if (outcome.failed) {
        Event event;
        event.engineResult = outcome.engineResult;
        event.path = path;
        event.status = kStatusError;
        event.reason = outcome.failure;
        fire(call, event);
        call.failed(E_FAIL);
        return;
    }
    Event event;
    event.engineResult = outcome.engineResult;
    event.path = path;
    // A scan cut short found nothing in the part it read, which proves nothing about the rest. It
    // is reported as skipped and not remembered, so the next call scans the file again.
    if (outcome.incomplete) {
        event.status = kStatusSkipped;
        event.reason = outcome.incompleteReason;
    } else {
        // Uses the st taken before the scan, so what is remembered describes the file as it stood
        // then and not as it may be after a change made meanwhile.
        call.engine->rememberClean(st, call.settings);
    }
    fire(call, event);
}

// Opens `name` in `folder` without following a symbolic link and examines it. In a walk
// (quiet) what is not a regular file is passed over; named directly it is reported skipped.
void examineEntry(Call& call, int folder, const std::string& name, const std::string& path,
                  bool quiet)
{
    // A scan leaves the access time alone where it may (the owner's files, or root).
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
    // from becoming the controlling one. Both matter because the type is checked only after the
    // open.
    int fd = ::openat(folder, name.c_str(), kFlags | O_NOATIME);
    // The kernel answers EPERM to O_NOATIME when the caller neither owns the file nor has the
    // privilege for it. The second try drops that flag alone.
    if (fd < 0 && errno == EPERM)
        fd = ::openat(folder, name.c_str(), kFlags);
    if (fd < 0) {
        // ELOOP is how O_NOFOLLOW reports that the last part of the name is a symbolic link. In a
        // walk this means that a link took the place of the regular file seen just before.
        if (errno == ELOOP) {
            if (!quiet)
                fireSkipped(call, path, "symbolic link");
            return;
        }
        return fireError(call, path, errno, {});
    }
    struct stat st = {};
    if (::fstat(fd, &st) != 0) {
        // Saved before close, which may set errno itself.
        const int error = errno;
        ::close(fd);
        return fireError(call, path, error, {});
    }
    // Checked on the open descriptor, so it holds for the very file that is scanned whatever
    // happens to the name.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (!quiet)
            fireSkipped(call, path, "not a regular file");
        return;
    }
    // The folder and name go along so that a clean can unlink the file relative to the same open
    // folder, without resolving the path a second time.
    examineOpen(call, fd, st, path, {folder, name});
    ::close(fd);
}

// Walks by descriptor: entries are opened relative to the open folder and path serves for names
// and list checks. The caller keeps ownership of folder and closes it after the return.
void walkFolder(Call& call, int folder, const std::string& path, int depth)
{
    // The starting folder has depth 0, so folders down to depth 256 are entered and one at 257 is
    // not. This leaves a debug line but no event and no error result, and it bounds both the
    // recursion and the folders held open.
    if (depth > kMaxFolderDepth) {
        debug::output("QzThreatScan: folders nested too deep, not entered: " + path);
        return;
    }
    // closedir closes the descriptor given to fdopendir, while folder is still needed below for
    // fstatat and openat, so the listing works on a duplicate.
    const int listing = ::dup(folder);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
        if (listing >= 0)
            ::close(listing);
        return fireError(call, path, errno, {});
    }
    // The names are read in full and the listing closed before anything is scanned. A deletion in
    // a clean thus cannot disturb the reading, and the recursion holds no directory stream per
    // level.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    // readdir gives no fixed order; sorting by bytes makes the events come in the same order on
    // each walk of the same tree.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string child = paths::join(path, name);
        struct stat st = {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        // The type comes from fstatat without following links, so a link to a folder is not
        // entered and cannot lead the walk in a circle. Links, sockets, FIFOs and devices match
        // neither branch and are passed over without an event.
        if (S_ISDIR(st.st_mode)) {
            const int sub =
                ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // A folder that cannot be opened costs only its own subtree; its neighbours are still
            // scanned.
            if (sub < 0) {
                fireError(call, child, errno, {});
                continue;
            }
            // Checked at every level, since a virtual file system may be mounted deep inside an
            // ordinary tree. Here it is left out silently, while examinePath reports it when it
            // was named directly.
            if (!isVirtualFolder(sub, child))
                walkFolder(call, sub, child, depth + 1);
            ::close(sub);
        } else if (S_ISREG(st.st_mode)) {
            examineEntry(call, folder, name, child, true);
        }
    }
}

// The folder part and the name part of a path ("." for a bare name).
std::pair<std::string, std::string> splitPath(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    // "/a/b" gives "/a" and "b"; "/a" gives "/" and "a", because the part before the slash would
    // be empty.
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

void examinePath(Call& call, std::string path)
{
    // With a trailing slash lstat would follow a symbolic link to a folder, and splitPath would
    // give an empty name. "/tmp//" becomes "/tmp", while "/" alone is kept.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0)
        return fireError(call, path, errno, {});
    if (S_ISDIR(st.st_mode)) {
        const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0)
            return fireError(call, path, errno, {});
        if (isVirtualFolder(folder, path))
            fireSkipped(call, path, "virtual file system");
        else
            walkFolder(call, folder, path, 0);
        ::close(folder);
        return;
    }
    if (S_ISLNK(st.st_mode))
        return fireSkipped(call, path, "symbolic link");
    if (!S_ISREG(st.st_mode))
        return fireSkipped(call, path, "not a regular file");
    const auto [parent, name] = splitPath(path);
    // O_PATH needs no read permission on the folder, so a file can be scanned in a folder that may
    // be searched but not listed. Such a descriptor is enough for openat, fstatat and unlinkat.
    const int folder = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return fireError(call, path, errno, {});
    examineEntry(call, folder, name, path, false);
    ::close(folder);
}

// Scans the descriptor it is given; path is used for names, for the skip lists and, in a clean, to
// find the name to unlink. The descriptor stays open, and scanHandle closes it.
void examineHandle(Call& call, int fd, const std::string& path)
{
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        return fireError(call, path, errno, {});
    if (!S_ISREG(st.st_mode))
        return fireSkipped(call, path, "not a regular file");
    Location where;
    // Only a clean deletes, and only it needs the folder (a scan spares the second walk).
    if (!path.empty() && call.mode == kModeClean) {
        const auto [parent, name] = splitPath(path);
        where.folder = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        where.name = name;
    }
    // If the folder could not be opened, its descriptor is -1 and the scan still runs; a requested
    // deletion is then reported as not deleted with EINVAL. A path that names some other file
    // fails the inode check in removeScanned.
    examineOpen(call, fd, st, path, where);
    if (where.folder >= 0)
        ::close(where.folder);
}

// A reference-counted object that may be used from several threads: m_mutex covers the options and
// skip lists, and each call works on its own copy of them. Sinks run without that lock, so a sink
// may set options from within an event; they count from the next call on.
class ThreatScanner final : public IEngineScanner,
                            public IEngineScannerEx,
                            public IConnectionPointContainer
{
public:
    ThreatScanner() : m_events(this, DIID__IThreatScannerEvents, 1) {}
    ThreatScanner(const ThreatScanner&) = delete;
    ThreatScanner& operator=(const ThreatScanner&) = delete;

    // Joins the shared engine; false (with a debug line) when it cannot be loaded.
    bool start()
    {
        std::string error;
        if (!EngineStore::instance().acquire(error)) {
            debug::output("QzThreatScan: no engine: " + error);
            return false;
        }
        // Tells the destructor that there is a use of the engine to give back. After a failed
        // acquire it stays false, so the count is not lowered for an object that never raised it.
        m_started = true;
        return true;
    }

    // IUnknown
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        // IUnknown is inherited three times, once through each interface. COM compares objects by
        // their IUnknown pointer, so this request must always get the same one of the three.
        if (iid == IID_IUnknown || iid == IID_IEngineScanner)
            *object = static_cast<IEngineScanner*>(this);
        else if (iid == IID_IEngineScannerEx)
            *object = static_cast<IEngineScannerEx*>(this);
        else if (iid == IID_IConnectionPointContainer)
            *object = static_cast<IConnectionPointContainer*>(this);
        else {
            *object = nullptr; // IProxyManager among others: this object is no proxy
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_references; }
    ULONG Release() override
    {
        // Kept in a local because the members are gone after the delete. The destructor is
        // private, so this is the one way the object ends.
        const ULONG left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }

    // IEngineScanner
    HRESULT GetEngineVersion(BSTR* version) override
    {
        if (!version)
            return E_POINTER;
        *version = com::Bstr(text::fromUtf8(std::string("libclamav ") + cl_retver())).release();
        return *version ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT GetSignatureCount(ULONG* count) override
    {
        if (!count)
            return E_POINTER;
        const auto engine = EngineStore::instance().current();
        *count = engine ? engine->signatures() : 0;
        return S_OK;
    }
    HRESULT GetOption(LONG option, LONG* value) override
    {
        if (!value)
            return E_POINTER;
        std::lock_guard lock(m_mutex);
        // An option that was never set reads as 0, which cannot be told from one set to 0.
        const auto found = m_options.find(option);
        *value = found == m_options.end() ? 0 : found->second;
        return S_OK;
    }
    HRESULT GetTextOption(LONG option, BSTR* value) override
    {
        if (!value)
            return E_POINTER;
        std::lock_guard lock(m_mutex);
        // An option that was never set gives a null string with S_OK.
        const auto found = m_textOptions.find(option);
        *value = found == m_textOptions.end() ? nullptr : com::Bstr(found->second).release();
        return S_OK;
    }
    HRESULT ReloadDatabase() override
    {
        std::string error;
        // Reloads the engine of the whole process, so other scanner objects get the new signatures
        // too. Calls already running finish with the engine they hold.
        if (EngineStore::instance().reload(false, error))
            return S_OK;
        debug::output("QzThreatScan: reload failed, the loaded signatures stay: " + error);
        return E_FAIL;
    }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT Reserved10() override { return E_NOTIMPL; }
    HRESULT Reserved11() override { return E_NOTIMPL; }
    HRESULT ScanPath(LONG, BSTR path, LONG mode, LONG* lastStatus, LONG* eventCount,
                     BSTR* threatName) override
    {
        return scanPath(path, mode, lastStatus, eventCount, threatName);
    }
    HRESULT GetStatusText(LONG status, BSTR* text) override
    {
        if (!text)
            return E_POINTER;
        *text = nullptr;
        const auto found = statusTexts().find(status);
        if (found == statusTexts().end())
            return E_INVALIDARG;
        *text = SysAllocString(found->second);
        return *text ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT Reserved14() override { return E_NOTIMPL; }
    HRESULT SetOption(LONG option, LONG value) override
    {
        // An action and not a setting: the value is ignored and nothing is stored, so GetOption
        // does not show it. It reloads only when a signature folder changed, unlike
        // ReloadDatabase.
        if (option == kOptionRefresh) {
            std::string error;
            if (EngineStore::instance().reload(true, error))
                return S_OK;
            debug::output("QzThreatScan: refresh failed, the loaded signatures stay: " + error);
            return E_FAIL;
        }
        std::lock_guard lock(m_mutex);
        // Stored without a check of number or range; prepare interprets the values when a scan
        // starts.
        m_options[option] = value;
        return S_OK;
    }
    HRESULT SetTextOption(LONG option, BSTR value) override
    {
        const std::u16string text(com::bstrView(value));
        std::lock_guard lock(m_mutex);
        m_textOptions[option] = text;
        // The lists are worked out here once instead of for each file scanned. Other text options
        // are only stored.
        if (option == kOptionPageFileList || option == kOptionExtensionList)
            rebuildSkipLists();
        return S_OK;
    }
    HRESULT Reserved17() override { return E_NOTIMPL; }
    HRESULT Reserved18() override { return E_NOTIMPL; }
    HRESULT ScanHandle(LONGLONG handle, BSTR path, LONG mode, LONG* lastStatus, LONG* eventCount,
                       BSTR* threatName) override
    {
        return scanHandle(handle, path, mode, lastStatus, eventCount, threatName);
    }

    // IEngineScannerEx
    HRESULT GetEngineInfo(ULONG* objects, ULONG* signatures, ULONG* generation) override
    {
        // The caller may pass null for values it does not want. The user count is read separately
        // from the engine, so the numbers need not belong to the same moment when other threads
        // create objects.
        const auto engine = EngineStore::instance().current();
        if (objects)
            *objects = EngineStore::instance().users();
        if (signatures)
            *signatures = engine ? engine->signatures() : 0;
        if (generation)
            *generation = engine ? engine->generation() : 0;
        return S_OK;
    }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    // The unnamed arguments are ignored, so this behaves exactly like ScanPath.
    HRESULT ScanPathEx(LONG, BSTR path, LONG, DWORD, LONG mode, LONG* lastStatus, LONG* eventCount,
                       BSTR* threatName) override
    {
        return scanPath(path, mode, lastStatus, eventCount, threatName);
    }
    HRESULT ScanHandleEx(LONGLONG handle, BSTR path, LONGLONG, LONG mode, LONG* lastStatus,
                         LONG* eventCount, BSTR* threatName) override
    {
        return scanHandle(handle, path, mode, lastStatus, eventCount, threatName);
    }

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override
    {
        if (points)
            *points = nullptr;
        return E_NOTIMPL;
    }
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override
    {
        if (!point)
            return E_POINTER;
        *point = nullptr;
        if (iid != DIID__IThreatScannerEvents)
            return CONNECT_E_NOCONNECTION;
        // The caller gets a reference of its own to the connection point and has to release it.
        m_events.AddRef();
        *point = &m_events;
        return S_OK;
    }

private:
    ~ThreatScanner()
    {
        m_events.disconnectAll();
        if (m_started)
            EngineStore::instance().release();
    }

    // Called with m_mutex held.
    void rebuildSkipLists()
    {
        auto lists = std::make_shared<SkipLists>();
        if (const auto found = m_textOptions.find(kOptionPageFileList);
            found != m_textOptions.end()) {
            for (const std::string& entry : splitList(found->second))
                lists->pageFiles.push_back(lowerAscii(entry));
            // Read when a list option is set and not at scan time, so swap files added later are
            // missed until one of the two lists is set again. Without a page file option, swap
            // files are not skipped.
            lists->swapFiles = swapFiles();
        }
        if (const auto found = m_textOptions.find(kOptionExtensionList);
            found != m_textOptions.end())
            for (std::string entry : splitList(found->second)) {
                // "*.ISO", ".iso" and "iso" all end up as "iso", the form listedSkip looks up. A
                // bare "*." or "." becomes empty and is dropped.
                if (entry.rfind("*.", 0) == 0)
                    entry.erase(0, 2);
                else if (entry.rfind('.', 0) == 0)
                    entry.erase(0, 1);
                if (!entry.empty())
                    lists->extensions.insert(lowerAscii(entry));
            }
        m_skips = std::move(lists);
    }

    // A call set up from the options as they are now; false when the engine has gone.
    bool prepare(Call& call, LONG mode)
    {
        call.mode = mode;
        // Engine and sinks are fetched before m_mutex is taken, so this lock is not held while the
        // locks of other objects are.
        call.engine = EngineStore::instance().current();
        call.sinks = m_events.sinks();
        std::lock_guard lock(m_mutex);
        auto option = [&](LONG id) {
            const auto found = m_options.find(id);
            return found == m_options.end() ? 0 : found->second;
        };
        call.settings.archives = option(kOptionArchives) != 0;
        // The option is in units of 1024 bytes: 2048 becomes 2097152. A negative value is raised
        // to 0 first, as its conversion to unsigned would give a huge limit.
        call.settings.archiveLimit = std::uint64_t(std::max<LONG>(option(kOptionArchiveLimit), 0))
                                     << 10;
        call.settings.heuristics = option(kOptionHeuristics) != 0;
        call.settings.strictHeuristics = option(kOptionStrictHeuristics) != 0;
        call.skips = m_skips;
        return call.engine != nullptr;
    }

    // The caller owns the string put in threatName and frees it. It is null when nothing infected
    // was found.
    static void deliver(const Call& call, LONG* lastStatus, LONG* eventCount, BSTR* threatName)
    {
        if (lastStatus)
            *lastStatus = call.lastStatus;
        if (eventCount)
            *eventCount = call.events;
        if (threatName)
            *threatName = call.lastThreat.empty()
                              ? nullptr
                              : com::Bstr(text::fromUtf8(call.lastThreat)).release();
    }

    // Runs before the arguments are checked, so the outputs hold defined values even when the call
    // is refused.
    static void clearOuts(LONG* lastStatus, LONG* eventCount, BSTR* threatName)
    {
        if (lastStatus)
            *lastStatus = 1;
        if (eventCount)
            *eventCount = 0;
        if (threatName)
            *threatName = nullptr;
    }

    // The result tells only whether something failed. S_OK therefore does not mean clean:
    // infections and skips show in the outputs and events.
    HRESULT scanPath(BSTR path, LONG mode, LONG* lastStatus, LONG* eventCount, BSTR* threatName)
    {
        clearOuts(lastStatus, eventCount, threatName);
        if (com::bstrView(path).empty() || (mode != kModeScan && mode != kModeClean))
            return E_INVALIDARG;
        Call call;
        if (!prepare(call, mode))
            return E_UNEXPECTED;
        try {
            examinePath(call, text::toUtf8(com::bstrView(path)));
        } catch (const std::bad_alloc&) {
            call.failed(E_OUTOFMEMORY);
        }
        deliver(call, lastStatus, eventCount, threatName);
        return call.result;
    }

    // Takes over the descriptor: once it is known to be in range it is closed on the refusals
    // below as well as after the scan. The caller must not close it again, since the number may by
    // then belong to another file.
    HRESULT scanHandle(LONGLONG handle, BSTR path, LONG mode, LONG* lastStatus, LONG* eventCount,
                       BSTR* threatName)
    {
        clearOuts(lastStatus, eventCount, threatName);
        // Refused without a close, as such a value cannot be a descriptor and the cast to int
        // could turn it into the number of an unrelated one.
        if (handle < 0 || handle > INT_MAX)
            return E_HANDLE;
        const int fd = static_cast<int>(handle);
        if (mode != kModeScan && mode != kModeClean) {
            ::close(fd);
            return E_INVALIDARG;
        }
        Call call;
        if (!prepare(call, mode)) {
            ::close(fd);
            return E_UNEXPECTED;
        }
        try {
            examineHandle(call, fd, text::toUtf8(com::bstrView(path)));
        } catch (const std::bad_alloc&) {
            call.failed(E_OUTOFMEMORY);
        }
        ::close(fd);
        deliver(call, lastStatus, eventCount, threatName);
        return call.result;
    }

    // Starts at 1 for the creator, so the object lives until CreateInstance drops that reference.
    std::atomic<ULONG> m_references{1};
    com::ConnectionPoint m_events;
    bool m_started = false;
    std::mutex m_mutex;
    std::map<LONG, LONG> m_options;
    std::map<LONG, std::u16string> m_textOptions;
    // Never null, so listedSkip can use it without a check; before any list is set it is empty and
    // skips nothing.
    std::shared_ptr<const SkipLists> m_skips = std::make_shared<SkipLists>();
};

// The class object: one for the process, never destroyed.
class ThreatScannerFactory final : public IClassFactory
{
public:
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            // No AddRef is needed, since the factory's lifetime does not depend on a count.
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed numbers in place of a count: the factory is a static object, so no release may delete
    // it.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* scanner = new (std::nothrow) ThreatScanner;
        if (!scanner)
            return E_OUTOFMEMORY;
        if (!scanner->start()) {
            // Drops the only reference and so deletes the object that has no engine.
            scanner->Release();
            return E_FAIL;
        }
        // On success the count goes from 1 to 2 and the Release below leaves 1 for the caller. For
        // an unknown interface it stays at 1, and the same Release deletes the object and gives
        // the engine back.
        const HRESULT hr = scanner->QueryInterface(iid, object);
        scanner->Release();
        return hr;
    }
    // Accepts the call but counts nothing, so a lock does not keep the engine loaded; only scanner
    // objects do.
    HRESULT LockServer(BOOL) override { return S_OK; }
};

} // namespace
} // namespace qz::threatscan

// The component's one entry point.
extern "C" __attribute__((visibility("default"))) qz::HRESULT
DllGetClassObject(const qz::CLSID& clsid, const qz::IID& iid, void** object)
{
    using namespace qz;
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (clsid != threatscan::CLSID_ThreatScanner)
        return CLASS_E_CLASSNOTAVAILABLE;
    // Made at the first request for this class; the language lets only one thread construct it
    // while others wait.
    static threatscan::ThreatScannerFactory factory;
    return factory.QueryInterface(iid, object);
}
