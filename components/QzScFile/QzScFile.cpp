#include "components/QzScFile/QzScFile.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <ctime>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clamav.h>

#include "common/backup_format.h"
#include "common/unique_fd.h"
#include "common/verdict_cache.h"
#include "components/QzSvcClient/records.h"
#include "components/QzThreatScan/engine.h"
#include "platform/debug.h"
#include "common/user_data.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "platform/trust.h"
#include "quarantine/qz_plus_rest.h"

#define QZ_SC_API __attribute__((visibility("default")))

namespace {

using qz::threatscan::Engine;
using qz::threatscan::ScanOutcome;
using qz::threatscan::ScanSettings;

constexpr const char* kSystemDatabase = "/var/lib/clamav";
constexpr std::size_t kNameBytes = 260;
constexpr std::size_t kWorkBytes = 20;
// The verdict cache: where it lives under the user's cache folder, and how many files it holds.
constexpr const char* kCacheFolderName = "brevanthorix";
constexpr const char* kCacheFileName = "QzScFile-clean.db";
constexpr std::size_t kCacheEntries = 500000;
// How long a scan on a worker thread waits for the window to take a progress record.
constexpr qz::DWORD kWorkerReportMs = 100;
// A file changed this recently is not remembered: a second write within the same tick of the
// file system's clock would leave its times as they were.
constexpr std::int64_t kSettledNs = 50'000'000;
// Plain database files up to this size are known by their contents, larger ones by their times.
constexpr std::uint64_t kDigestedBytes = 64ull << 20;

// Extensions scanned in executable-types-only mode: the scan page's type list and the script,
// library and package types of Linux.
constexpr std::array<std::string_view, 44> kExecutableExtensions = {
    "BIN", "COM", "EXE", "DLL", "OCX", "SCR",  "SYS", "VXD", "PIF", "VBS", "HTA",
    "EML", "HTM", "NWS", "HTT", "TMP", "CEO",  "DOC", "DOT", "RTF", "XLS", "XLT",
    "XLK", "MDB", "PPT", "PPS", "SH",  "BASH", "PY",  "PL",  "RB",  "JS",  "JAR",
    "SO",  "KO",  "ELF", "BAT", "CMD", "PS1",  "MSI", "LNK", "PDF", "RUN", "APPIMAGE"};
constexpr std::array<std::string_view, 14> kArchiveExtensions = {
    "ZIP", "GZ", "TGZ", "BZ2", "XZ", "7Z", "TAR", "CAB", "ARJ", "CPIO", "ISO", "DEB", "RPM", "APK"};

void log(const std::string& line)
{
    qz::debug::output("QzScFile: " + line);
}

std::string nativeOf(const char* ansi)
{
    return qz::text::toUtf8(qz::text::fromAnsi(ansi));
}

std::string ansiOf(const std::string& utf8)
{
    return qz::text::toAnsi(qz::text::fromUtf8(utf8));
}

// The verdict cache of one load, opened at the first scan, when the options' key is known
// (opened under another key it would be emptied).
struct CacheSlot
{
    std::mutex mutex;
    bool tried = false;
    std::unique_ptr<qz::verdict::VerdictCache> cache;
};

// The loaded database and what the caller handed over with it.
struct EngineState
{
    std::mutex mutex;
    std::shared_ptr<const Engine> engine;
    const EngineOptions* options = nullptr;
    std::string programFolder;
    std::string tempFolder;
    qz::HWND parent = nullptr;
    unsigned generation = 0;
    // The files found clean, and the key of the databases loaded ("" leaves the cache unused).
    std::shared_ptr<CacheSlot> cache;
    std::string databaseKey;
};

EngineState& engineState()
{
    static EngineState* state = new EngineState; // outlives callers that run at exit
    return *state;
}

struct Snapshot
{
    std::shared_ptr<const Engine> engine;
    EngineOptions options;
    std::string programFolder;
    qz::HWND parent = nullptr;
    std::shared_ptr<CacheSlot> cache;
    std::string databaseKey;
};

Snapshot snapshot()
{
    EngineState& state = engineState();
    std::lock_guard lock(state.mutex);
    Snapshot shot;
    shot.engine = state.engine;
    if (state.options)
        shot.options = *state.options;
    shot.programFolder = state.programFolder;
    shot.parent = state.parent;
    shot.cache = state.cache;
    shot.databaseKey = state.databaseKey;
    return shot;
}

// The last scan of this thread, for QzScLastResult.
struct LastResult
{
    int code = kScResultNone;
    std::string detail;
};
thread_local LastResult t_last;

void setLast(int code, std::string detail)
{
    t_last.code = code;
    t_last.detail = std::move(detail);
}

std::string settingsFile(const std::string& programFolder)
{
    // This program's own folder: the user's settings, which a system installation keeps in the
    // user's folders; another folder named by the caller keeps its own.
    if (programFolder.empty() || programFolder == qz::paths::programFolder())
        return qz::userdata::settingsFile();
    return qz::paths::join(programFolder, "QzFree.ini");
}

std::string setting(const std::string& programFolder, const char* section, const char* key,
                    const char* fallback)
{
    const std::string file = settingsFile(programFolder);
    if (qz::trust::actsAsRoot()) {
        // Root decides nothing by a file someone else could have written.
        if (const std::string why = qz::trust::untrustedReason(file, true); !why.empty()) {
            static std::atomic<bool> said{false};
            if (!said.exchange(true))
                log("the settings are not read, as root: " + why);
            return fallback;
        }
    }
    char buffer[1024] = {};
    qz::GetPrivateProfileStringA(section, key, fallback, buffer, sizeof buffer, file.c_str());
    return buffer;
}

// Why a signature folder may not be loaded (empty when it may): writable by others, or owned
// by an account that is neither root nor ours; as root, anything root alone cannot write.
std::string untrustedReason(const std::string& folder)
{
    // As root: root's alone, with every folder above it.
    if (qz::trust::actsAsRoot())
        return qz::trust::untrustedFolderReason(folder);
    const uid_t self = ::geteuid();
    if (std::string why = qz::threatscan::untrustedDatabaseReason(folder, false); !why.empty())
        return why;
    auto foreign = [self](const struct stat& st) { return st.st_uid != 0 && st.st_uid != self; };
    struct stat st = {};
    if (::lstat(folder.c_str(), &st) != 0 || foreign(st))
        return folder + " belongs to another user";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return folder + ": " + std::strerror(errno);
    std::string reason;
    while (const dirent* entry = ::readdir(dir)) {
        struct stat file = {};
        if (std::strcmp(entry->d_name, "..") != 0 &&
            (::fstatat(::dirfd(dir), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 ||
             foreign(file))) {
            reason = folder + "/" + entry->d_name + " belongs to another user";
            break;
        }
    }
    ::closedir(dir);
    return reason;
}

// The system database folder the settings ask for, or "".
std::string systemDatabase(const std::string& programFolder)
{
    const std::string value = setting(programFolder, "ENGINE", "SYSTEM_VDB", "FALSE");
    if (value == "TRUE")
        return kSystemDatabase;
    if (!value.empty() && value.front() == '/')
        return value;
    return {};
}

std::string hexOf(const unsigned char* bytes, unsigned length)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 15];
    }
    return hex;
}

std::string sha256Of(std::string_view bytes)
{
    unsigned char digest[32] = {};
    unsigned int length = sizeof digest;
    if (!cl_hash_data("sha256", bytes.data(), bytes.size(), digest, &length))
        return {};
    return hexOf(digest, length);
}

bool readWhole(int folderFd, const char* name, std::uint64_t size, std::string& bytes)
{
    qz::UniqueFd fd(::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return false;
    bytes.resize(size);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += std::size_t(got);
    }
    return true;
}

// What one signature file is: a signed database by the version in its header, a plain one by
// its contents (or, when very large, by its identity and times).
std::string databaseFileKey(int folderFd, const std::string& folder, const std::string& name,
                            const struct stat& st)
{
    std::string key = name + ":" + std::to_string(st.st_size) + ":";
    const std::string upper = qz::text::asciiUpper(name);
    const bool signedDatabase =
        upper.ends_with(".CVD") || upper.ends_with(".CLD") || upper.ends_with(".CUD");
    if (signedDatabase) {
        if (cl_cvd* head = cl_cvdhead((folder + "/" + name).c_str())) {
            key += "v" + std::to_string(head->version) + "/" + std::to_string(head->sigs) + "/" +
                   (head->md5 ? head->md5 : "");
            cl_cvdfree(head);
            return key;
        }
    } else if (std::uint64_t(st.st_size) <= kDigestedBytes) {
        std::string bytes;
        if (readWhole(folderFd, name.c_str(), std::uint64_t(st.st_size), bytes))
            return key + sha256Of(bytes);
    }
    return key + std::to_string(st.st_ino) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + "/" + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec);
}

// The key of the signatures the folders hold now and of the engine that reads them; "" when a
// folder cannot be read whole (the cache then stays unused).
std::string databaseKey(const std::vector<std::string>& folders)
{
    std::string key = std::string("scfile1|") + cl_retver() + "|" + std::to_string(cl_retflevel());
    for (const std::string& folder : folders) {
        qz::UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* dir = folderFd ? ::fdopendir(::dup(folderFd.get())) : nullptr;
        if (!dir)
            return {};
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                names.emplace_back(entry->d_name);
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        key += "|" + folder + "{";
        for (const std::string& name : names) {
            struct stat st = {};
            if (::fstatat(folderFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return {};
            if (S_ISREG(st.st_mode))
                key += databaseFileKey(folderFd.get(), folder, name, st) + ";";
        }
        key += "}";
    }
    return sha256Of(key);
}

// The user's verdict cache, in a folder of the user's own (mode 0700) under the cache home; as
// root only where root alone can write. Null (with one line) when there is none to be had.
std::unique_ptr<qz::verdict::VerdictCache> openCache(const std::string& engineKey)
{
    const std::string folder = qz::paths::join(qz::paths::cacheHome(), kCacheFolderName);
    std::string why;
    if (!qz::paths::makeFolders(folder, 0700)) {
        why = folder + ": cannot be made";
    } else {
        struct stat st = {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            why = folder + ": not a folder of this user";
        else if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
            why = folder + ": cannot be made private";
        else if (qz::trust::actsAsRoot())
            why = qz::trust::untrustedFolderReason(folder);
    }
    if (why.empty()) {
        std::unique_ptr<qz::verdict::VerdictCache> cache = qz::verdict::VerdictCache::open(
            qz::paths::join(folder, kCacheFileName), engineKey, kCacheEntries, &why);
        if (cache)
            return cache;
    }
    log("no verdict cache: " + why);
    return nullptr;
}

// The cache under the key of these databases and options; null when it must not be used.
qz::verdict::VerdictCache* cacheFor(const Snapshot& shot, const ScanSettings& settings)
{
    if (!shot.cache || shot.databaseKey.empty())
        return nullptr;
    const std::string key = shot.databaseKey + "|" + std::to_string(settings.fingerprint());
    CacheSlot& slot = *shot.cache;
    std::lock_guard lock(slot.mutex);
    if (!slot.tried) {
        slot.tried = true;
        slot.cache = openCache(key);
    } else if (slot.cache && slot.cache->engineKey() != key) {
        slot.cache->setEngineKey(key);
    }
    return slot.cache.get();
}

std::int64_t nanosecondsOf(const struct timespec& t)
{
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Whether a clean result may be kept: the file is as it was when the scan began, and settled.
bool mayRemember(int fd, const struct stat& before)
{
    struct stat now = {};
    if (::fstat(fd, &now) != 0 || qz::verdict::identityOf(now) != qz::verdict::identityOf(before))
        return false;
    struct timespec clock = {};
    ::clock_gettime(CLOCK_REALTIME, &clock);
    return nanosecondsOf(clock) - nanosecondsOf(now.st_ctim) >= kSettledNs &&
           nanosecondsOf(clock) - nanosecondsOf(now.st_mtim) >= kSettledNs;
}

ScanSettings scanSettings(const EngineOptions& options, bool archives)
{
    ScanSettings settings;
    settings.archives = archives;
    settings.archiveLimit = qz::threatscan::kMaxScanSize;
    settings.heuristics = options.heuristics != 0;
    return settings;
}

bool onlyExecutableTypes(const EngineOptions& options)
{
    return options.allFiles == 0 && options.executableTypes != 0;
}

bool startsWith(std::string_view bytes, std::string_view magic)
{
    return bytes.substr(0, magic.size()) == magic;
}

bool isArchiveContent(std::string_view head)
{
    using namespace std::string_view_literals;
    for (const std::string_view magic : {"PK\x03\x04"sv, "\x1f\x8b"sv, "BZh"sv,
                                         "\xFD"
                                         "7zXZ"sv,
                                         "7z\xBC\xAF\x27\x1C"sv, "MSCF"sv, "Rar!"sv, "\x60\xEA"sv})
        if (startsWith(head, magic))
            return true;
    return head.size() >= 262 && head.substr(257, 5) == "ustar";
}

// Whether a file counts as an executable type: by its first bytes or by its extension.
bool isExecutableType(int fd, const std::string& path, bool archives)
{
    char buffer[512] = {};
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
    const std::string_view head(buffer, got > 0 ? std::size_t(got) : 0);
    using namespace std::string_view_literals;
    for (const std::string_view magic :
         {"\x7F"
          "ELF"sv,
          "MZ"sv, "#!"sv, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, "%PDF"sv})
        if (startsWith(head, magic))
            return true;
    if (archives && isArchiveContent(head))
        return true;
    const std::string_view name = qz::paths::fileName(path);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    const std::string extension = qz::text::asciiUpper(name.substr(dot + 1));
    auto listed = [&](const auto& list) {
        return std::find(list.begin(), list.end(), extension) != list.end();
    };
    return listed(kExecutableExtensions) || (archives && listed(kArchiveExtensions));
}

// An open regular file with the folder it was opened in, never through a symbolic link.
struct OpenFile
{
    qz::UniqueFd folder;
    std::string name;
    qz::UniqueFd fd;
    struct stat st = {};
    int error = 0;
    std::string reason;
};

OpenFile openFile(const std::string& path)
{
    OpenFile file;
    const std::string_view parent = qz::paths::parentFolder(path);
    file.name = std::string(qz::paths::fileName(path));
    const std::string folder = parent.empty() ? std::string(".") : std::string(parent);
    file.folder = qz::UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!file.folder || file.name.empty()) {
        file.error = file.folder ? EISDIR : errno;
        file.reason = std::strerror(file.error);
        return file;
    }
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::openat(file.folder.get(), file.name.c_str(), kFlags | O_NOATIME);
    if (fd < 0 && errno == EPERM)
        fd = ::openat(file.folder.get(), file.name.c_str(), kFlags);
    if (fd < 0) {
        file.error = errno;
        file.reason = errno == ELOOP ? "symbolic link" : std::strerror(errno);
        return file;
    }
    file.fd = qz::UniqueFd(fd);
    if (::fstat(fd, &file.st) != 0) {
        file.error = errno;
        file.reason = std::strerror(errno);
        file.fd.reset();
    } else if (!S_ISREG(file.st.st_mode)) {
        file.error = EINVAL;
        file.reason = "not a regular file";
        file.fd.reset();
    }
    return file;
}

// Sends the page the progress record of one archive member.
void reportMember(qz::HWND parent, const std::string& member, int depth)
{
    if (!parent || !qz::isWindow(parent))
        return;
    qz::svcclient::ServiceResult record;
    record.second = depth;
    qz::text::copyToBuffer(record.objectPath, std::size(record.objectPath),
                           qz::text::fromUtf8(member));
    qz::COPYDATASTRUCT data;
    data.dwData = qz::svcclient::kCodeScanProgress;
    data.cbData = sizeof record;
    data.lpData = &record;
    if (qz::getWindowThread(parent) == qz::currentThreadId()) {
        qz::SendMessage(parent, qz::WM_COPYDATA, 0, reinterpret_cast<qz::LPARAM>(&data));
        return;
    }
    // From a worker the record waits only briefly: a window busy elsewhere (or waiting for this
    // very scan) loses one progress line rather than stalling the scan.
    qz::LRESULT ignored = 0;
    (void)qz::SendMessageTimeout(parent, qz::WM_COPYDATA, 0, reinterpret_cast<qz::LPARAM>(&data),
                                 kWorkerReportMs, &ignored);
}

ScanOutcome scanOpen(const Snapshot& shot, const OpenFile& file, const std::string& path,
                     const ScanSettings& settings)
{
    const qz::threatscan::LayerObserver observer = [&shot](const std::string& layer, int depth) {
        reportMember(shot.parent, layer, depth);
    };
    return shot.engine->scan(file.fd.get(), path, std::uint64_t(file.st.st_size), settings,
                             shot.parent ? &observer : nullptr);
}

void clearBuffer(char* buffer)
{
    if (buffer)
        buffer[0] = '\0';
}

int scanFile(const char* ansiPath, char* threatName, char* numberText)
{
    clearBuffer(threatName);
    clearBuffer(numberText);
    const Snapshot shot = snapshot();
    if (!ansiPath || !*ansiPath) {
        setLast(kScResultNone, "no path");
        return 0;
    }
    if (!shot.engine) {
        setLast(kScResultNone, "no database loaded");
        return 0;
    }
    const std::string path = nativeOf(ansiPath);
    const OpenFile file = openFile(path);
    if (!file.fd) {
        setLast(kScResultSkipped, file.reason);
        return 0;
    }
    if (std::uint64_t(file.st.st_size) > qz::threatscan::kMaxFileSize) {
        setLast(kScResultSkipped, "size limit");
        return 0;
    }
    const bool archives = shot.options.archives != 0;
    const ScanSettings settings = scanSettings(shot.options, archives);
    // A file found clean before under the same signatures and options is not read again.
    qz::verdict::VerdictCache* cache = cacheFor(shot, settings);
    const qz::verdict::FileIdentity identity = qz::verdict::identityOf(file.st);
    if (cache && cache->knownClean(identity)) {
        setLast(kScResultClean, "known clean");
        return 0;
    }
    if (onlyExecutableTypes(shot.options) && !isExecutableType(file.fd.get(), path, archives)) {
        setLast(kScResultNotScanned, "not an executable type");
        return 0;
    }
    // Without the cache on disk, the engine's memory of this load still saves a second read.
    if (!cache && shot.engine->knownClean(file.st, settings)) {
        setLast(kScResultClean, {});
        return 0;
    }
    const ScanOutcome outcome = scanOpen(shot, file, path, settings);
    if (!outcome.detections.empty()) {
        if (cache)
            cache->forget(identity);
        const qz::threatscan::Detection& found = outcome.detections.front();
        if (threatName)
            qz::text::copyToBuffer(threatName, kNameBytes, ansiOf(found.name));
        if (numberText)
            qz::text::copyToBuffer(numberText, kNameBytes, std::to_string(found.depth));
        setLast(kScResultInfected, found.depth > 0 ? found.path : found.name);
        return 1;
    }
    if (outcome.failed || outcome.incomplete) {
        setLast(kScResultSkipped, outcome.failed ? outcome.failure : outcome.incompleteReason);
        return 0;
    }
    if (!cache)
        shot.engine->rememberClean(file.st, settings);
    else if (mayRemember(file.fd.get(), file.st))
        cache->rememberClean(identity);
    setLast(kScResultClean, {});
    return 0;
}

// Whether the clean-action code and the settings say to leave infected files as they are.
bool settingsSayLeave(const Snapshot& shot)
{
    // The page maps both "0" (leave) and "2" (delete at once) to 1: the file tells them apart.
    if (shot.options.cleanAction == 1)
        return setting(shot.programFolder, "CLEAN", "METHOD", "1") == "0";
    return shot.options.cleanAction == 2;
}

// Backs the file up into "<restoreFolder>/Virus", at *number when that is free; false when no
// backup could be written.
bool backUp(const std::string& source, const std::string& restoreFolder,
            const std::string& threatName, int* number)
{
    const std::string folder = qz::paths::join(restoreFolder, qz::backup::kVirusFolderName);
    if (!qz::paths::makeFolders(folder, 0755))
        return false;
    qz::CQzPlusRest writer;
    if (number && *number >= 0 && *number <= qz::backup::kMaxBackupNumber) {
        // The caller's number is used only while its name is free or an empty claim.
        const std::string target = qz::backup::backupPath(folder, *number);
        struct stat st = {};
        const bool absent = ::lstat(target.c_str(), &st) != 0 && errno == ENOENT;
        if (absent || (S_ISREG(st.st_mode) && st.st_size == 0 && st.st_nlink == 1 &&
                       st.st_uid == ::geteuid())) {
            if (writer.BackupFile(source, folder, threatName, *number) == 1)
                return true;
        }
    }
    std::optional<qz::backup::BackupClaim> claim = qz::backup::NextBackupNumber(folder);
    if (!claim)
        return false;
    const int taken = claim->number();
    if (writer.BackupFile(source, *claim, threatName) != 1)
        return false;
    if (number)
        *number = taken;
    return true;
}

struct CleanReply
{
    std::uint16_t code = kScCleanNothing;
    const char* word = "";
    int status = -1;
    bool present = true;
    bool backedUp = false;
};

CleanReply cleanFile(const char* ansiPath, int* backupNumber, const char* ansiRestoreFolder,
                     const char* ansiThreatName, bool backupFirst, bool repair, bool allowDelete)
{
    const Snapshot shot = snapshot();
    if (!ansiPath || !*ansiPath)
        return {kScCleanNothing, "no path", -1, false};
    if (!shot.engine)
        return {kScCleanNotDeleted, "no database", -1, true};
    const std::string path = nativeOf(ansiPath);
    const OpenFile file = openFile(path);
    if (!file.fd) {
        if (file.error == ENOENT)
            return {kScCleanNothing, "not found", -1, false};
        return {kScCleanNotDeleted, "cannot open", -1, true};
    }
    if (std::uint64_t(file.st.st_size) > qz::threatscan::kMaxFileSize)
        return {kScCleanNotDeleted, "too large", -1, true};
    // The file is looked at again, members included: nothing is deleted on the caller's word.
    const ScanOutcome outcome =
        scanOpen(shot, file, path, scanSettings(shot.options, /*archives=*/true));
    if (outcome.detections.empty()) {
        if (outcome.failed || outcome.incomplete)
            return {kScCleanNotDeleted, "not verifiable", -1, true};
        return {kScCleanNothing, "not infected", 0, true};
    }
    if (settingsSayLeave(shot))
        return {kScCleanLeft, "left", 1, true};
    if (!allowDelete)
        return {repair ? kScCleanNotRepaired : kScCleanLeft, repair ? "no repair" : "left", 1,
                true};
    if (backupFirst) {
        const std::string name = ansiThreatName && *ansiThreatName
                                     ? std::string(ansiThreatName)
                                     : ansiOf(outcome.detections.front().name);
        if (!ansiRestoreFolder || !*ansiRestoreFolder ||
            !backUp(path, nativeOf(ansiRestoreFolder), name, backupNumber)) {
            log("no backup of " + path + ": the file stays");
            return {kScCleanNotDeleted, "backup failed", 1, true};
        }
    }
    CleanReply reply{kScCleanNotDeleted, "", 1, true, backupFirst};
    // Only the file that was scanned is deleted, not one put in its place meanwhile.
    struct stat now = {};
    if (::fstatat(file.folder.get(), file.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_dev != file.st.st_dev || now.st_ino != file.st.st_ino) {
        reply.word = "file replaced";
        return reply;
    }
    if (::unlinkat(file.folder.get(), file.name.c_str(), 0) != 0) {
        log("cannot delete " + path + ": " + std::strerror(errno));
        reply.word = "delete failed";
        return reply;
    }
    reply.code = kScCleanDeleted;
    reply.word = "deleted";
    reply.present = false;
    return reply;
}

} // namespace

extern "C" {

QZ_SC_API int LoadVdb(const char* dbFolder, const char* programFolder, EngineOptions* options)
{
    try {
        QzFreeVdb();
        if (!dbFolder || !*dbFolder)
            return 0;
        const std::string own = nativeOf(dbFolder);
        const std::string program =
            programFolder && *programFolder ? nativeOf(programFolder) : qz::paths::programFolder();
        if (const std::string why = untrustedReason(own); !why.empty()) {
            log("refused the signature folder: " + why);
            return 0;
        }
        std::vector<std::string> folders{own};
        if (const std::string system = systemDatabase(program); !system.empty() && system != own) {
            if (const std::string why = untrustedReason(system); !why.empty())
                log("refused the system signature folder: " + why);
            else
                folders.push_back(system);
        }
        EngineState& state = engineState();
        std::string temp;
        std::string error;
        if (!qz::threatscan::preparePrivateTempFolder({}, "brevanthorix-scfile", temp, error)) {
            log(error);
            return 0;
        }
        unsigned generation = 0;
        {
            std::lock_guard lock(state.mutex);
            generation = ++state.generation;
        }
        // The key of what is loaded: the same before and after the load, or the folders
        // changed meanwhile and no one knows which signatures the engine holds.
        const std::string keyBefore = databaseKey(folders);
        std::shared_ptr<const Engine> engine =
            Engine::loadFolders(temp, generation, folders, 1, error);
        if (!engine) {
            log("cannot load " + own + ": " + error);
            std::error_code ec;
            std::filesystem::remove_all(temp, ec);
            return 0;
        }
        std::string key = databaseKey(engine->folders());
        if (key != keyBefore) {
            log("the signature folders changed while they were loaded: no verdict cache");
            key.clear();
        }
        std::lock_guard lock(state.mutex);
        state.engine = std::move(engine);
        state.tempFolder = temp;
        state.options = options;
        state.programFolder = program;
        state.cache = key.empty() ? nullptr : std::make_shared<CacheSlot>();
        state.databaseKey = key;
        return 1;
    } catch (...) {
        return 0;
    }
}

QZ_SC_API int ScanFileVirus(const char* path, char* threatName, char* numberText, int)
{
    try {
        return scanFile(path, threatName, numberText);
    } catch (...) {
        setLast(kScResultSkipped, "internal error");
        return 0;
    }
}

QZ_SC_API std::uint16_t ScanCleanFileVirus(const char* path, char* work, int* status, int* flag,
                                           int* backupNumber, const char* restoreFolder,
                                           const char* threatName, int backupFirst, int repair,
                                           int allowDelete)
{
    CleanReply reply;
    const int requested = backupNumber ? *backupNumber : -1;
    if (backupNumber)
        *backupNumber = -1;
    int number = requested;
    try {
        reply = cleanFile(path, &number, restoreFolder, threatName, backupFirst != 0, repair != 0,
                          allowDelete != 0);
    } catch (...) {
        reply = {kScCleanNotDeleted, "internal error", -1, true};
    }
    if (backupNumber && reply.backedUp)
        *backupNumber = number;
    if (work) {
        std::memset(work, 0, kWorkBytes);
        qz::text::copyToBuffer(work, kWorkBytes, reply.word);
    }
    if (status)
        *status = reply.status;
    if (flag)
        *flag = reply.present ? 1 : 0;
    return reply.code;
}

QZ_SC_API void QzSetParentHWnd(qz::HWND window)
{
    EngineState& state = engineState();
    std::lock_guard lock(state.mutex);
    state.parent = window;
}

QZ_SC_API int GetPatternVersion()
{
    const Snapshot shot = snapshot();
    return shot.engine ? static_cast<int>(shot.engine->signatures()) : 0;
}

QZ_SC_API const char* GetEngineVersion()
{
    return cl_retver();
}

QZ_SC_API void QzFreeVdb()
{
    EngineState& state = engineState();
    std::shared_ptr<const Engine> last;
    std::shared_ptr<CacheSlot> cache;
    std::string temp;
    {
        std::lock_guard lock(state.mutex);
        last.swap(state.engine);
        cache.swap(state.cache);
        state.databaseKey.clear();
        temp.swap(state.tempFolder);
        state.options = nullptr;
    }
    last.reset();
    if (cache) {
        std::lock_guard lock(cache->mutex);
        cache->cache.reset(); // written out
    }
    if (!temp.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(temp, ec);
    }
}

QZ_SC_API int QzScLastResult(char* detail, int size)
{
    if (detail && size > 0)
        qz::text::copyToBuffer(detail, static_cast<std::size_t>(size), ansiOf(t_last.detail));
    return t_last.code;
}
}
