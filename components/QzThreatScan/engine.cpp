#include "components/QzThreatScan/engine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <clamav.h>

#include "common/verdict_cache.h"
#include "platform/debug.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/trust.h"

namespace qz::threatscan {
namespace {

constexpr const char* kBaseName = "brevanthorix-scan";
constexpr const char16_t* kSettingsKey = u"SOFTWARE\\Calderwyn\\BrevanthorixFree\\Engine";
constexpr const char* kDefaultSystemDatabase = "/var/lib/clamav";
constexpr const char* kUnofficialSuffix = ".UNOFFICIAL";
constexpr const char* kLimitsPrefix = "Heuristics.Limits.Exceeded";
constexpr const char* kHeuristicsPrefix = "Heuristics.";
constexpr const char* kHeuristicsName = "Brevanthorix.Heur.";
// Big files are read through libclamav's aging map, so they are never resident all at once.
constexpr std::uint64_t kAgingThreshold = 32ull << 20;
// Files up to this size are read whole into a buffer of the scanning thread and scanned from
// memory. libclamav's own map of a descriptor reads into pages it touched before, and each such
// copy-on-write fault flushes the TLB of every core running the process: with many scans at once
// that, not the matching, sets the pace. A plain read copy stays private and costs little next
// to the scan. (Mapping the file itself would put a SIGBUS in reach of whoever truncates it.)
constexpr std::uint64_t kMemoryScanLimit = 16ull << 20;
// What a thread keeps of its buffer between scans.
constexpr std::size_t kKeptBuffer = 4u << 20;
// Clean results of files changed less than this long ago are not remembered: on file systems
// with coarse times a second change could leave the times as they were.
constexpr std::int64_t kRacyNanoseconds = 2'000'000'000;
constexpr std::size_t kMaxCleanEntries = 200'000;
// A memory file system is used for the engine's files only with this much room: an archive's
// members are written there while they are scanned.
constexpr std::uint64_t kMemoryTempRoom = 1ull << 30;
// Verdicts waiting in the cache's open transaction are written at least this often.
constexpr auto kVerdictFlushInterval = std::chrono::seconds(5);

void log(const std::string& line)
{
    debug::output("QzThreatScan: " + line);
}

void libraryMessage(enum cl_msg severity, const char* fullMessage, const char*, void*)
{
    if (severity >= CL_MSG_WARN && fullMessage) {
        std::string line(fullMessage);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        log(line);
    }
}

// A REG_SZ value of the engine settings key, or nullopt when it is not set.
std::optional<std::string> engineSetting(const char16_t* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0;
    DWORD size = 0;
    std::optional<std::string> result;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        std::u16string value(size / sizeof(char16_t) + 1, u'\0');
        DWORD bytes = static_cast<DWORD>(value.size() * sizeof(char16_t));
        if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                             &bytes) == ERROR_SUCCESS) {
            value.resize(text::boundedLength(value.data(), bytes / sizeof(char16_t)));
            result = text::toUtf8(value);
        }
    }
    RegCloseKey(key);
    return result;
}

std::int64_t nanoseconds(const struct timespec& t)
{
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Names, sizes, times and inodes of a folder's entries: changes when any file is replaced.
std::string folderFingerprint(const std::string& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return "-";
    std::vector<std::string> entries;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st = {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        entries.push_back(text::format("%s/%lld/%lld/%lld/%llu", name.c_str(),
                                       static_cast<long long>(st.st_size),
                                       static_cast<long long>(nanoseconds(st.st_mtim)),
                                       static_cast<long long>(nanoseconds(st.st_ctim)),
                                       static_cast<unsigned long long>(st.st_ino)));
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end());
    std::string fingerprint;
    for (const std::string& e : entries)
        fingerprint += e + "\n";
    return fingerprint;
}

unsigned signatureCount(const std::string& folder)
{
    unsigned count = 0;
    struct stat st = {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return 0;
    if (cl_countsigs(folder.c_str(), CL_COUNTSIGS_ALL, &count) != CL_SUCCESS)
        return 0;
    return count;
}

void initialiseLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        cl_set_clcb_msg(libraryMessage);
        if (const cl_error_t rc = cl_init(CL_INIT_DEFAULT); rc != CL_SUCCESS)
            log(std::string("cl_init: ") + cl_strerror(rc));
    });
}

// What one scan collects through the engine-wide callbacks.
struct ScanState
{
    const ScanSettings* settings = nullptr;
    std::string path;
    std::string layerPath; // the layer inspected last: a match belongs to it
    int layerDepth = 0;
    std::uint64_t unpacked = 0;
    ScanOutcome* outcome = nullptr;
    const LayerObserver* observer = nullptr;
};

cl_error_t inspectLayer(int, const char*, const char** ancestors, size_t, const char* fileName,
                        size_t fileSize, const char*, uint32_t level, uint32_t, void* context)
{
    auto* state = static_cast<ScanState*>(context);
    if (!state)
        return CL_CLEAN;
    std::string layer = state->path;
    for (uint32_t i = 1; i < level; ++i)
        if (ancestors && ancestors[i] && *ancestors[i])
            layer += std::string("=>") + ancestors[i];
    if (level >= 1 && fileName && *fileName)
        layer += std::string("=>") + fileName;
    state->layerPath = std::move(layer);
    state->layerDepth = static_cast<int>(level);
    if (level >= 1 && state->observer && *state->observer)
        (*state->observer)(state->layerPath, state->layerDepth);
    if (level >= 1 && state->settings->archives) {
        state->unpacked += fileSize;
        if (state->unpacked > state->settings->archiveLimit) {
            state->outcome->incomplete = true;
            state->outcome->incompleteReason = "archive content limit";
            return CL_BREAK; // safe to skip: the engine keeps no clean cache of its own
        }
    }
    return CL_CLEAN;
}

void matchFound(int, const char* name, void* context)
{
    auto* state = static_cast<ScanState*>(context);
    if (!state || !name)
        return;
    if (std::strncmp(name, kLimitsPrefix, std::strlen(kLimitsPrefix)) == 0) {
        state->outcome->incomplete = true;
        if (state->outcome->incompleteReason.empty())
            state->outcome->incompleteReason = sinkThreatName(name);
        return;
    }
    auto& found = state->outcome->detections;
    const std::string& path = state->layerPath.empty() ? state->path : state->layerPath;
    if (std::none_of(found.begin(), found.end(),
                     [&](const Detection& d) { return d.path == path; }))
        found.push_back(
            {path, state->layerPath.empty() ? 0 : state->layerDepth, sinkThreatName(name)});
}

// The scanning thread's buffer for files read whole.
struct ScanBuffer
{
    std::unique_ptr<unsigned char[]> data;
    std::size_t capacity = 0;
};
thread_local ScanBuffer t_buffer;

// Reads size bytes of fd from its start into the thread's buffer; false when the file gave less
// (it shrank meanwhile) or could not be read.
bool readWhole(int fd, std::size_t size)
{
    if (t_buffer.capacity < size) {
        t_buffer.data.reset(new (std::nothrow) unsigned char[size]);
        t_buffer.capacity = t_buffer.data ? size : 0;
        if (!t_buffer.data)
            return false;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, t_buffer.data.get() + done, size - done, off_t(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += std::size_t(got);
    }
    return true;
}

void trimBuffer()
{
    if (t_buffer.capacity > kKeptBuffer) {
        t_buffer.data.reset();
        t_buffer.capacity = 0;
    }
}

off_t readAt(void* handle, void* buffer, size_t count, off_t offset)
{
    const int fd = *static_cast<int*>(handle);
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, count, offset);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

// FNV-1a: a stable digest of a text for the cache key.
std::uint64_t digest(const std::string& text)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const unsigned char c : text)
        hash = (hash ^ c) * 0x100000001b3ull;
    return hash;
}

std::string settingsText(const ScanSettings& settings)
{
    return text::format(
        "archives %d limit %llu heuristics %d strict %d", settings.archives ? 1 : 0,
        static_cast<unsigned long long>(settings.archives ? settings.archiveLimit : 0),
        settings.heuristics ? 1 : 0, settings.heuristics && settings.strictHeuristics ? 1 : 0);
}

bool onMemoryFileSystem(const std::string& path)
{
    struct statfs fs = {};
    struct statvfs room = {};
    return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
           ::statvfs(path.c_str(), &room) == 0 &&
           std::uint64_t(room.f_bavail) * room.f_frsize >= kMemoryTempRoom;
}

} // namespace

std::uint64_t ScanSettings::fingerprint() const
{
    return (archives ? 1u : 0u) | (heuristics ? 2u : 0u) | (strictHeuristics ? 4u : 0u) |
           (archives ? archiveLimit << 3 : 0u);
}

std::string sinkThreatName(std::string name)
{
    const std::size_t suffix = std::strlen(kUnofficialSuffix);
    if (name.size() > suffix && name.compare(name.size() - suffix, suffix, kUnofficialSuffix) == 0)
        name.resize(name.size() - suffix);
    const std::size_t prefix = std::strlen(kHeuristicsPrefix);
    if (name.size() > prefix && name.compare(0, prefix, kHeuristicsPrefix) == 0)
        name = kHeuristicsName + name.substr(prefix);
    return name;
}

std::string untrustedDatabaseReason(const std::string& folder, bool requireRoot)
{
    auto problem = [&](const struct stat& st) {
        return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (requireRoot && st.st_uid != 0);
    };
    struct stat st = {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return folder + " is not a folder";
    if (problem(st))
        return folder + " can be changed by others";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return folder + ": " + std::strerror(errno);
    std::string reason;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        struct stat file = {};
        if (::fstatat(::dirfd(dir), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 ||
            S_ISLNK(file.st_mode) || problem(file)) {
            reason = folder + "/" + entry->d_name + " can be changed by others";
            break;
        }
    }
    ::closedir(dir);
    return reason;
}

// ---- Engine ---------------------------------------------------------------------------------

// The engine's version, the folders as loaded (their files' names, sizes, times and inodes), the
// databases' version and signature count, and the limits.
static std::string databaseKeyOf(const Engine& engine, const std::vector<std::string>& fingerprints,
                                 cl_engine* compiled)
{
    std::string folders;
    for (std::size_t i = 0; i < engine.folders().size(); ++i)
        folders += engine.folders()[i] + "\n" + fingerprints[i] + "\n";
    int error = 0;
    const long long version = cl_engine_get_num(compiled, CL_ENGINE_DB_VERSION, &error);
    const long long time = cl_engine_get_num(compiled, CL_ENGINE_DB_TIME, &error);
    return text::format(
        "libclamav %s; signatures %u; db %lld/%lld; limits %llu/%llu; folders %016llx", cl_retver(),
        engine.signatures(), version, time, static_cast<unsigned long long>(kMaxFileSize),
        static_cast<unsigned long long>(kMaxScanSize),
        static_cast<unsigned long long>(digest(folders)));
}

std::size_t Engine::FileKeyHash::operator()(const FileKey& key) const
{
    return std::hash<std::uint64_t>()(key.inode * 0x9E3779B97F4A7C15ull ^ key.device);
}

Engine::~Engine()
{
    if (m_engine)
        cl_engine_free(m_engine);
}

std::shared_ptr<Engine> Engine::load(const std::string& tempFolder, unsigned generation,
                                     std::string& error)
{
    initialiseLibrary();
    const bool root = trust::actsAsRoot();

    std::vector<std::string> folders;
    const std::string own = paths::join(paths::programFolder(), "Vdb");
    if (const std::string why = root ? trust::untrustedFolderReason(own) : std::string();
        !why.empty())
        log("refused the signature folder: " + why);
    else if (signatureCount(own) > 0)
        folders.push_back(own);
    const std::string system = engineSetting(u"SystemDatabase").value_or(kDefaultSystemDatabase);
    if (!system.empty() && system != own && signatureCount(system) > 0) {
        // As root only a folder root alone can write, with every folder above it: signatures
        // decide what the service deletes.
        if (const std::string why = root ? trust::untrustedFolderReason(system)
                                         : untrustedDatabaseReason(system, false);
            !why.empty())
            log("refused the system signature folder: " + why);
        else
            folders.push_back(system);
    }
    if (folders.empty()) {
        error = "no signatures in " + own + (system.empty() ? "" : " or " + system);
        return nullptr;
    }
    return loadFolders(tempFolder, generation, folders, 1, error);
}

std::shared_ptr<Engine> Engine::loadFolders(const std::string& tempFolder, unsigned generation,
                                            const std::vector<std::string>& folders,
                                            std::size_t required, std::string& error)
{
    initialiseLibrary();
    required = std::min(required, folders.size());
    for (std::size_t i = 0; i < required; ++i)
        if (signatureCount(folders[i]) == 0) {
            error = "no signatures in " + folders[i];
            return nullptr;
        }
    if (folders.empty()) {
        error = "no signature folder";
        return nullptr;
    }

    // Folders past the required ones are guests: when they do not load, the engine is built
    // without them.
    for (std::size_t use = folders.size(); use > 0 && use >= required; --use) {
        std::shared_ptr<Engine> engine(new Engine);
        engine->m_generation = generation;
        engine->m_engine = cl_engine_new();
        if (!engine->m_engine) {
            error = "cannot create an engine";
            return nullptr;
        }
        cl_engine* e = engine->m_engine;
        cl_engine_set_str(e, CL_ENGINE_TMPDIR, tempFolder.c_str());
        cl_engine_set_num(e, CL_ENGINE_MAX_FILESIZE, static_cast<long long>(kMaxFileSize));
        cl_engine_set_num(e, CL_ENGINE_MAX_SCANSIZE, static_cast<long long>(kMaxScanSize));
        // libclamav's clean cache does not tell scan options apart: a zip scanned by an object
        // without archive scanning would be taken as clean by one with it. Ours does.
        cl_engine_set_num(e, CL_ENGINE_DISABLE_CACHE, 1);
        cl_error_t rc = CL_SUCCESS;
        for (std::size_t i = 0; i < use && rc == CL_SUCCESS; ++i) {
            unsigned loaded = 0;
            rc = cl_load(folders[i].c_str(), e, &loaded, CL_DB_STDOPT);
            if (rc != CL_SUCCESS)
                error = folders[i] + ": " + cl_strerror(rc);
            engine->m_signatures += loaded;
        }
        if (rc == CL_SUCCESS) {
            cl_engine_set_clcb_file_inspection(e, inspectLayer);
            cl_engine_set_clcb_virus_found(e, matchFound);
            rc = cl_engine_compile(e);
            if (rc != CL_SUCCESS)
                error = std::string("cannot compile the engine: ") + cl_strerror(rc);
        }
        if (rc == CL_SUCCESS) {
            engine->m_folders.assign(folders.begin(), folders.begin() + long(use));
            for (const std::string& folder : engine->m_folders)
                engine->m_fingerprints.push_back(folderFingerprint(folder));
            engine->m_databaseKey =
                databaseKeyOf(*engine, engine->m_fingerprints, engine->m_engine);
            std::string list;
            for (const std::string& folder : engine->m_folders)
                list += (list.empty() ? "" : ", ") + folder;
            log(text::format("engine %u loaded: %u signatures from ", generation,
                             engine->m_signatures) +
                list);
            error.clear();
            return engine;
        }
        log("cannot load the signatures: " + error);
        if (use == 1 || use == required)
            return nullptr;
    }
    return nullptr;
}

bool Engine::foldersChanged() const
{
    for (std::size_t i = 0; i < m_folders.size(); ++i)
        if (folderFingerprint(m_folders[i]) != m_fingerprints[i])
            return true;
    // A folder that was left out for lack of signatures may have some now.
    const std::string own = paths::join(paths::programFolder(), "Vdb");
    const std::string system = engineSetting(u"SystemDatabase").value_or(kDefaultSystemDatabase);
    for (const std::string& folder : {own, system})
        if (!folder.empty() &&
            std::find(m_folders.begin(), m_folders.end(), folder) == m_folders.end() &&
            signatureCount(folder) > 0)
            return true;
    return false;
}

ScanOutcome Engine::scan(int fd, const std::string& path, std::uint64_t size,
                         const ScanSettings& settings, const LayerObserver* observer) const
{
    ScanOutcome outcome;
    if (size == 0) {
        outcome.engineResult = CL_CLEAN; // nothing to match
        return outcome;
    }
    cl_scan_options options = {};
    options.general = CL_SCAN_GENERAL_ALLMATCHES; // go on after a limit alert or a first match
    if (settings.heuristics)
        options.general |= CL_SCAN_GENERAL_HEURISTICS;
    options.parse = CL_SCAN_PARSE_ELF | CL_SCAN_PARSE_PDF | CL_SCAN_PARSE_SWF | CL_SCAN_PARSE_HWP3 |
                    CL_SCAN_PARSE_XMLDOCS | CL_SCAN_PARSE_MAIL | CL_SCAN_PARSE_OLE2 |
                    CL_SCAN_PARSE_HTML | CL_SCAN_PARSE_PE | CL_SCAN_PARSE_ONENOTE |
                    CL_SCAN_PARSE_IMAGE | CL_SCAN_PARSE_IMAGE_FUZZY_HASH;
    if (settings.archives)
        options.parse |= CL_SCAN_PARSE_ARCHIVE;
    // Files over the limits would otherwise come back clean without a word.
    options.heuristic = CL_SCAN_HEURISTIC_EXCEEDS_MAX;
    if (settings.heuristics && settings.strictHeuristics)
        options.heuristic |= CL_SCAN_HEURISTIC_BROKEN | CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE |
                             CL_SCAN_HEURISTIC_ENCRYPTED_DOC | CL_SCAN_HEURISTIC_MACROS;

    int handle = fd;
    cl_fmap_t* map = nullptr;
    const bool inMemory = size <= kMemoryScanLimit && readWhole(fd, static_cast<size_t>(size));
    if (inMemory)
        map = cl_fmap_open_memory(t_buffer.data.get(), static_cast<size_t>(size));
    else
        map = cl_fmap_open_handle(&handle, 0, static_cast<size_t>(size), readAt,
                                  size > kAgingThreshold ? 1 : 0);
    if (!map) {
        outcome.failed = true;
        outcome.failure = "cannot map the file";
        outcome.engineResult = CL_EMAP;
        return outcome;
    }
    ScanState state;
    state.settings = &settings;
    state.path = path;
    state.outcome = &outcome;
    state.observer = observer;
    const char* name = nullptr;
    unsigned long scanned = 0;
    const cl_error_t rc =
        cl_scanmap_callback(map, path.c_str(), &name, &scanned, m_engine, &options, &state);
    cl_fmap_close(map);
    if (inMemory)
        trimBuffer();
    outcome.engineResult = rc;
    if (rc == CL_VIRUS && outcome.detections.empty() && !outcome.incomplete && name)
        outcome.detections.push_back({path, 0, sinkThreatName(name)});
    if (rc != CL_CLEAN && rc != CL_VIRUS && rc != CL_BREAK) {
        outcome.failed = true;
        outcome.failure = cl_strerror(rc);
    }
    return outcome;
}

bool Engine::knownClean(const struct stat& st, const ScanSettings& settings) const
{
    {
        std::lock_guard lock(m_cleanMutex);
        const auto found = m_clean.find({std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)});
        if (found != m_clean.end() && found->second.size == st.st_size &&
            found->second.modified == nanoseconds(st.st_mtim) &&
            found->second.changed == nanoseconds(st.st_ctim) &&
            found->second.settings == settings.fingerprint())
            return true;
    }
    return m_verdicts && m_verdicts->knownClean(*this, st, settings);
}

void Engine::rememberClean(const struct stat& st, const ScanSettings& settings) const
{
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t latest = std::max(nanoseconds(st.st_mtim), nanoseconds(st.st_ctim));
    if (nanoseconds(now) - latest < kRacyNanoseconds)
        return;
    {
        std::lock_guard lock(m_cleanMutex);
        if (m_clean.size() >= kMaxCleanEntries)
            m_clean.clear();
        m_clean[{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)}] = {
            st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim), settings.fingerprint()};
    }
    if (m_verdicts)
        m_verdicts->rememberClean(*this, st, settings);
}

// ---- VerdictStore ---------------------------------------------------------------------------

VerdictStore::VerdictStore(std::string folder)
    : m_folder(std::move(folder)), m_lastFlush(std::chrono::steady_clock::now())
{}

VerdictStore::~VerdictStore() = default;

verdict::VerdictCache* VerdictStore::cacheFor(const Engine& engine, const ScanSettings& settings)
{
    const std::uint64_t options = settings.fingerprint();
    const std::string key = engine.databaseKey() + "; " + settingsText(settings);
    auto found = m_caches.find(options);
    if (found == m_caches.end()) {
        if (m_caches.size() >= kMaxOptionSets)
            return nullptr;
        Entry entry;
        const std::string path =
            paths::join(m_folder, text::format("verdicts-%016llx.db",
                                               static_cast<unsigned long long>(options)));
        std::string error;
        entry.cache = verdict::VerdictCache::open(path, key, kMaxEntries, &error);
        if (!entry.cache)
            log("no verdict cache: " + error);
        entry.key = key;
        entry.generation = engine.generation();
        found = m_caches.emplace(options, std::move(entry)).first;
    }
    Entry& entry = found->second;
    if (!entry.cache)
        return nullptr;
    if (entry.key != key) {
        // Scans still running on an engine that was replaced neither read nor write the new
        // engine's verdicts; a newer engine drops what the old one found.
        if (engine.generation() < entry.generation)
            return nullptr;
        entry.cache->setEngineKey(key);
        entry.key = key;
        entry.generation = engine.generation();
    }
    return entry.cache.get();
}

bool VerdictStore::knownClean(const Engine& engine, const struct stat& st,
                              const ScanSettings& settings)
{
    std::lock_guard lock(m_mutex);
    verdict::VerdictCache* cache = cacheFor(engine, settings);
    return cache && cache->knownClean(verdict::identityOf(st));
}

void VerdictStore::rememberClean(const Engine& engine, const struct stat& st,
                                 const ScanSettings& settings)
{
    std::lock_guard lock(m_mutex);
    verdict::VerdictCache* cache = cacheFor(engine, settings);
    if (!cache)
        return;
    cache->rememberClean(verdict::identityOf(st));
    if (const auto now = std::chrono::steady_clock::now();
        now - m_lastFlush > kVerdictFlushInterval) {
        for (auto& [options, entry] : m_caches)
            if (entry.cache)
                entry.cache->flush();
        m_lastFlush = now;
    }
}

void VerdictStore::flush()
{
    std::lock_guard lock(m_mutex);
    for (auto& [options, entry] : m_caches)
        if (entry.cache)
            entry.cache->flush();
    m_lastFlush = std::chrono::steady_clock::now();
}

std::string verdictCacheFolder(std::string& error)
{
    const auto privateFolder = [](const std::string& path, bool root) {
        struct stat st = {};
        return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
               (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
               (!root || trust::untrustedReason(path).empty());
    };
    if (trust::actsAsRoot()) {
        // Which files are clean decides what the service lets through: only root may write it.
        const std::string plugins = paths::join(paths::programFolder(), "Plugins");
        if (privateFolder(plugins, true))
            return plugins;
        const std::string system = "/var/cache/brevanthorix";
        if (const std::string why = trust::untrustedReason(system, true); !why.empty()) {
            error = why;
            return {};
        }
        ::mkdir(system.c_str(), 0700);
        if (!privateFolder(system, true)) {
            error = system + " is not root's alone";
            return {};
        }
        return system;
    }
    const std::string own = paths::join(paths::cacheHome(), "brevanthorix");
    if (!paths::makeFolders(own, 0700) || !privateFolder(own, false)) {
        error = own + " is not a private folder of this user";
        return {};
    }
    return own;
}

// ---- EngineStore ----------------------------------------------------------------------------

EngineStore& EngineStore::instance()
{
    static EngineStore* store = new EngineStore; // outlives objects released at exit
    return *store;
}

namespace {

// The usual base of the private temporary folders: $TMPDIR (for root only when root alone can
// write it), else /tmp, with "<baseName>-<uid>".
std::string defaultTempBase(const std::string& baseName)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string parent = tmp && *tmp && tmp[0] == '/' ? tmp : "/tmp";
    if (trust::actsAsRoot() && parent != "/tmp") {
        if (const std::string why = trust::untrustedReason(parent); !why.empty()) {
            log("TMPDIR is not used: " + why);
            parent = "/tmp";
        }
    }
    return paths::join(parent, text::format("%s-%u", baseName.c_str(), unsigned(::geteuid())));
}

bool isPrivateFolder(const std::string& path)
{
    struct stat st = {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

} // namespace

bool preparePrivateTempFolder(const std::string& configured, const std::string& baseName,
                              std::string& folder, std::string& error)
{
    std::string base = configured.empty() ? defaultTempBase(baseName) : configured;
    if (base.front() != '/') {
        error = "the temporary folder " + base + " is not a full path";
        return false;
    }
    const bool created = ::mkdir(base.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) {
        error = "cannot create " + base + ": " + std::strerror(errno);
        return false;
    }
    // Root clears and writes inside the base: no one else may be able to swap it, or a folder
    // above it, for a link to somewhere else.
    auto refusal = [](const std::string& path) {
        if (!isPrivateFolder(path))
            return "the temporary folder " + path + " is not private to this user";
        if (trust::actsAsRoot())
            if (std::string why = trust::untrustedReason(path); !why.empty())
                return "the temporary folder " + path + " is not root's alone: " + why;
        return std::string();
    };
    if (std::string why = refusal(base); !why.empty()) {
        if (!configured.empty()) {
            if (created)
                ::rmdir(base.c_str());
            error = why;
            return false;
        }
        // Someone else holds the usual name in a shared folder: take a fresh one beside it.
        std::string unique = base + "-XXXXXX";
        if (!::mkdtemp(unique.data())) {
            error = "cannot create a temporary folder beside " + base + ": " + std::strerror(errno);
            return false;
        }
        if (std::string again = refusal(unique); !again.empty()) {
            ::rmdir(unique.c_str());
            error = again;
            return false;
        }
        log(why + "; using " + unique);
        folder = unique;
        return true;
    }
    // Folders of scans that were killed, by the id of their process.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        const long pid = std::strtol(name.c_str(), nullptr, 10);
        if (pid == ::getpid() || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH))
            std::filesystem::remove_all(entry.path(), ec);
    }
    folder = paths::join(base, std::to_string(::getpid()));
    if (::mkdir(folder.c_str(), 0700) != 0) {
        error = "cannot create " + folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string memoryTempBase(const std::string& baseName)
{
    std::vector<std::string> parents;
    if (trust::actsAsRoot()) {
        // /run/brevanthorix is made only where /run is a memory file system.
        if (onMemoryFileSystem("/run"))
            parents.push_back(paths::productRuntimeFolder());
    } else {
        parents.push_back(paths::runtimeFolder());
    }
    parents.push_back("/dev/shm");
    for (const std::string& parent : parents) {
        if (parent.empty() || !onMemoryFileSystem(parent))
            continue;
        const std::string base =
            paths::join(parent, text::format("%s-%u", baseName.c_str(), unsigned(::geteuid())));
        if (trust::actsAsRoot() && !trust::untrustedReason(base, true).empty())
            continue;
        return base;
    }
    return {};
}

void removePrivateTempFolder(const std::string& folder, const std::string& baseName)
{
    if (folder.empty())
        return;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    // A base of the usual name goes too once no other process has a folder in it (rmdir fails
    // otherwise); a configured one stays.
    const std::filesystem::path base = std::filesystem::path(folder).parent_path();
    if (base.filename().string().rfind(baseName + "-", 0) == 0)
        ::rmdir(base.c_str());
}

bool EngineStore::prepareTempFolder(std::string& error)
{
    const std::string configured = engineSetting(u"TempFolder").value_or("");
    if (!configured.empty()) {
        if (preparePrivateTempFolder(configured, kBaseName, m_tempFolder, error))
            return true;
        // A setting never stops the engine: the usual private folder serves instead.
        log("the TempFolder setting is not used (" + error + "); using the default folder");
        error.clear();
    }
    // Without a TMPDIR of its own the engine writes to memory where it can: every archive
    // member and unpacked object goes through a file.
    const char* tmp = std::getenv("TMPDIR");
    if (!(tmp && *tmp)) {
        const std::string memory = memoryTempBase(kBaseName);
        // Another process may take the base away between the two steps: one more try.
        for (int attempt = 0; !memory.empty() && attempt < 2; ++attempt) {
            std::string why;
            if (preparePrivateTempFolder(memory, kBaseName, m_tempFolder, why))
                return true;
            if (attempt == 1)
                log("the memory folder " + memory + " is not used: " + why);
        }
    }
    return preparePrivateTempFolder({}, kBaseName, m_tempFolder, error);
}

std::shared_ptr<Engine> EngineStore::loadEngine(unsigned generation, std::string& error)
{
    std::shared_ptr<Engine> engine = Engine::load(m_tempFolder, generation, error);
    if (engine && m_verdicts)
        engine->attachVerdicts(m_verdicts);
    return engine;
}

bool EngineStore::acquire(std::string& error)
{
    std::lock_guard reloading(m_reloadMutex);
    {
        std::lock_guard lock(m_mutex);
        if (m_engine) {
            ++m_users;
            return true;
        }
    }
    if (!prepareTempFolder(error))
        return false;
    if (!m_verdicts) {
        std::string why;
        const std::string folder = verdictCacheFolder(why);
        if (folder.empty())
            log("clean verdicts are kept in memory only: " + why);
        else
            m_verdicts = std::make_shared<VerdictStore>(folder);
    }
    std::shared_ptr<const Engine> engine = loadEngine(m_generation + 1, error);
    if (!engine) {
        m_verdicts.reset();
        return false;
    }
    std::lock_guard lock(m_mutex);
    m_engine = std::move(engine);
    ++m_generation;
    ++m_users;
    return true;
}

void EngineStore::release()
{
    std::lock_guard reloading(m_reloadMutex);
    std::shared_ptr<const Engine> last;
    {
        std::lock_guard lock(m_mutex);
        if (m_users == 0 || --m_users > 0)
            return;
        last.swap(m_engine);
    }
    last.reset();
    // The verdicts are written when the last scan has let go of the engine.
    if (m_verdicts)
        m_verdicts->flush();
    m_verdicts.reset();
    removePrivateTempFolder(m_tempFolder, kBaseName);
    m_tempFolder.clear();
}

std::shared_ptr<const Engine> EngineStore::current() const
{
    std::lock_guard lock(m_mutex);
    return m_engine;
}

bool EngineStore::reload(bool onlyIfChanged, std::string& error)
{
    std::lock_guard reloading(m_reloadMutex);
    const std::shared_ptr<const Engine> old = current();
    if (!old) {
        error = "no engine is loaded";
        return false;
    }
    if (onlyIfChanged && !old->foldersChanged())
        return true;
    std::shared_ptr<const Engine> engine = loadEngine(m_generation + 1, error);
    if (!engine)
        return false;
    std::lock_guard lock(m_mutex);
    m_engine = std::move(engine);
    ++m_generation;
    return true;
}

unsigned EngineStore::users() const
{
    std::lock_guard lock(m_mutex);
    return m_users;
}

} // namespace qz::threatscan
