#pragma once
// The libclamav engine shared by every scanner object of the process: loading the signature
// folders, the private temporary folder, scanning one open file, and the clean-file memory (in
// memory, and for the service on disk as well).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

struct cl_engine;

namespace qz::verdict {
class VerdictCache;
}

namespace qz::threatscan {

// The largest single file scanned (top-level or unpacked), and the most unpacked from one object.
inline constexpr std::uint64_t kMaxFileSize = 100ull << 20;
inline constexpr std::uint64_t kMaxScanSize = 2ull << 30;

// What one scan call asks of the engine, taken from the object's options at the call's start.
struct ScanSettings
{
    bool archives = false;
    std::uint64_t archiveLimit = 0; // bytes unpacked from one object; used with archives
    bool heuristics = false;
    bool strictHeuristics = false;

    // A small number that differs whenever the settings would scan differently.
    std::uint64_t fingerprint() const;
};

// One signature match, on the object itself or on a member of it.
struct Detection
{
    std::string path; // native path, "<file>=><member>..." for a member
    int depth = 0;
    std::string name; // as reported to sinks: without ".UNOFFICIAL", heuristics as ".Heur."
};

// The result of scanning one open file.
struct ScanOutcome
{
    int engineResult = -1;             // libclamav's result (cl_error_t)
    std::vector<Detection> detections; // distinct by path, in the order found
    bool incomplete = false;           // a limit stopped the scan before the end
    std::string incompleteReason;      // which limit
    bool failed = false;               // the engine could not scan the file
    std::string failure;               // libclamav's message
};

// Told of every inner layer (archive member, unpacked object) as the scan reaches it: its
// "<file>=><member>..." name and depth (1 for a direct member).
using LayerObserver = std::function<void(const std::string& layer, int depth)>;

// The names given to sinks: ".UNOFFICIAL" removed, "Heuristics.X" as "Brevanthorix.Heur.X".
std::string sinkThreatName(std::string name);
// Why a signature folder may not be loaded (empty when it may): the folder and its files must
// be writable by their owner only, and owned by root when requireRoot. A process running as
// root checks its folders with trust::untrustedFolderReason instead (every folder up to /).
std::string untrustedDatabaseReason(const std::string& folder, bool requireRoot);
// Makes a private temporary folder for the engine's files: "<pid>" inside `configured`, or
// inside "$TMPDIR/<baseName>-<uid>" when that is empty, clearing the folders of processes
// that are gone. As root the base must be root's alone up to / (TMPDIR is used only when it
// is; else /tmp). False with the reason in error.
bool preparePrivateTempFolder(const std::string& configured, const std::string& baseName,
                              std::string& folder, std::string& error);
// A base for preparePrivateTempFolder on a memory file system (tmpfs) with room to spare, empty
// when there is none: the product's runtime folder when it is on tmpfs, else /dev/shm. As root
// only where root alone can write (sticky /dev/shm holds a folder of root's own).
std::string memoryTempBase(const std::string& baseName);
// Removes a folder made by preparePrivateTempFolder with what is in it, and its base too when
// that has the usual name ("<baseName>-<uid>") and nothing else is left there.
void removePrivateTempFolder(const std::string& folder, const std::string& baseName);

// Where the service's clean verdicts are kept on disk: as root the program folder's Plugins/
// when root alone can write it, else /var/cache/brevanthorix (made root's, 0700); otherwise
// $XDG_CACHE_HOME/brevanthorix (0700). Empty with the reason in error when none is usable.
std::string verdictCacheFolder(std::string& error);

class Engine;

// The clean verdicts of the process kept on disk: one SQLite cache (common/verdict_cache.h) per
// set of scan options, each under its key (the engine's databases and those options), so an
// object that unpacks archives never takes the word of one that did not. A new engine key drops
// a cache whole. Safe for any number of threads.
class VerdictStore
{
public:
    // How many files one cache remembers, and how many option sets get a cache.
    static constexpr std::size_t kMaxEntries = 1'000'000;
    static constexpr std::size_t kMaxOptionSets = 4;

    explicit VerdictStore(std::string folder);
    ~VerdictStore();
    VerdictStore(const VerdictStore&) = delete;
    VerdictStore& operator=(const VerdictStore&) = delete;

    bool knownClean(const Engine& engine, const struct stat& st, const ScanSettings& settings);
    void rememberClean(const Engine& engine, const struct stat& st, const ScanSettings& settings);
    // Writes what is pending.
    void flush();
    const std::string& folder() const { return m_folder; }

private:
    struct Entry
    {
        std::unique_ptr<verdict::VerdictCache> cache; // null: it could not be opened
        std::string key;
        unsigned generation = 0;
    };
    // The cache of settings under the engine's key; null when there is none. m_mutex held.
    verdict::VerdictCache* cacheFor(const Engine& engine, const ScanSettings& settings);

    const std::string m_folder;
    std::mutex m_mutex;
    std::map<std::uint64_t, Entry> m_caches; // by settings fingerprint
    std::chrono::steady_clock::time_point m_lastFlush;
};

// One compiled engine with the clean-file memory that belongs to it.
class Engine
{
public:
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Loads and compiles the signature folders; null with the reason in error.
    static std::shared_ptr<Engine> load(const std::string& tempFolder, unsigned generation,
                                        std::string& error);
    // Loads and compiles the given folders: the first `required` must load with signatures;
    // the others are dropped from the end when they do not load. Null with the reason in error.
    static std::shared_ptr<Engine> loadFolders(const std::string& tempFolder, unsigned generation,
                                               const std::vector<std::string>& folders,
                                               std::size_t required, std::string& error);

    // Scans fd (a regular file of `size` bytes) whose path is used for names only.
    ScanOutcome scan(int fd, const std::string& path, std::uint64_t size,
                     const ScanSettings& settings, const LayerObserver* observer = nullptr) const;
    // Whether a clean result is remembered for the file as fstat describes it now (in memory,
    // else in the verdict store when one is attached).
    bool knownClean(const struct stat& st, const ScanSettings& settings) const;
    // Remembers a clean result, unless the file changed too recently to trust its times.
    void rememberClean(const struct stat& st, const ScanSettings& settings) const;
    // Keeps clean results on disk too (before the engine is shared).
    void attachVerdicts(std::shared_ptr<VerdictStore> store) { m_verdicts = std::move(store); }
    // What the verdicts of this engine depend on besides the options: the engine's version, the
    // loaded databases (their files' names, sizes, times and inodes, version and signature
    // count) and the limits.
    const std::string& databaseKey() const { return m_databaseKey; }
    // Whether a signature folder differs from what was loaded.
    bool foldersChanged() const;

    unsigned signatures() const { return m_signatures; }
    unsigned generation() const { return m_generation; }
    const std::vector<std::string>& folders() const { return m_folders; }

private:
    Engine() = default;
    struct CleanEntry
    {
        std::int64_t size;
        std::int64_t modified;
        std::int64_t changed;
        std::uint64_t settings;
    };
    struct FileKey
    {
        std::uint64_t device;
        std::uint64_t inode;
        bool operator==(const FileKey&) const = default;
    };
    struct FileKeyHash
    {
        std::size_t operator()(const FileKey& key) const;
    };

    cl_engine* m_engine = nullptr;
    unsigned m_signatures = 0;
    unsigned m_generation = 0;
    std::vector<std::string> m_folders;
    std::vector<std::string> m_fingerprints; // per folder, as loaded
    std::string m_databaseKey;
    std::shared_ptr<VerdictStore> m_verdicts;
    mutable std::mutex m_cleanMutex;
    mutable std::unordered_map<FileKey, CleanEntry, FileKeyHash> m_clean;
};

// The process's engine and the count of scanner objects using it.
class EngineStore
{
public:
    static EngineStore& instance();

    // A new user; the first loads the engine. False with the reason when it cannot be loaded.
    bool acquire(std::string& error);
    // A user goes; with the last the engine goes too.
    void release();
    // The engine for a scan (kept alive by the pointer while the scan runs).
    std::shared_ptr<const Engine> current() const;
    // Loads a new engine now, or only when a folder changed. The old one stays on failure.
    bool reload(bool onlyIfChanged, std::string& error);
    unsigned users() const;

private:
    EngineStore() = default;
    bool prepareTempFolder(std::string& error);
    std::shared_ptr<Engine> loadEngine(unsigned generation, std::string& error);

    mutable std::mutex m_mutex;
    std::mutex m_reloadMutex; // one load at a time, without blocking scans meanwhile
    std::shared_ptr<const Engine> m_engine;
    unsigned m_users = 0;
    unsigned m_generation = 0;
    std::string m_tempFolder;
    std::shared_ptr<VerdictStore> m_verdicts; // for the life of the engine's users
};

} // namespace qz::threatscan
