#pragma once
// Control of the filter library (FLTLIB.so): its callbacks into the service, the program lists,
// the PID lists and the folder list, and the process and file-system protections.
//
// Program lists on Linux. The stored texts name the product's programs relative to the root of
// the file system, ";"-separated and in small letters; the product's own entries are the
// programs of the program folder (so they follow where the product is installed). Entries are
// rooted at "/", converted to capital letters and sorted; a process matches when its image path
// in capital letters is in the list. No development test programs are appended (none ship).
//   ExceptionProgramList: the front end and the scanning, restoring and log programs.
//   HelperProgramList:    the privilege helpers of the desktop (the stand-ins of consent.exe
//                         and dllhost.exe) and the updater, installer and setup tools.
//   ProtectedProgramList: the protector, the service, the front end, the updater and installer.
//   ProtectedFolderList:  the program folder, its Vdb, Plugins and _RESTORE folders.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "components/FLTLIB/fltlib.h"
#include "platform/module.h"

namespace qz::svc {

struct ServiceFlags;

// What the on-access callback needs of the scanner host.
class OnAccessScanner
{
public:
    // The outcome of one on-access scan.
    struct Outcome
    {
        int32_t status = 1;       // what the sink wrote last (1 when no event came)
        bool threatFound = false; // some event of the scan had status 3
    };
    virtual ~OnAccessScanner() = default;
    virtual void refreshIfDue(int slot) = 0;
    // A number that changes whenever the signatures the scans use change (a reload); 0 when
    // the scanner cannot tell, in which case the filter forgets its clean files at every
    // refresh interval instead.
    virtual std::uint64_t signatureGeneration() const { return 0; }
    // Scans the open file (the descriptor stays the caller's). opener: the uid of the process
    // that opened it (nullopt when unknown); its results reach only that user and root.
    virtual Outcome scanOpenFile(int slot, int fd, std::u16string_view path, uint64_t context,
                                 std::optional<uid_t> opener) = 0;
};

// The library's functions; a missing one answers FL_STATUS_NOT_SUPPORTED.
struct FilterApi
{
    std::function<int32_t(uint8_t*, uint8_t*)> queryDriver;
    std::function<int32_t(uint32_t, uint32_t, uint64_t)> setOpt;
    std::function<int32_t(uint32_t, uint32_t, uint32_t, const void*)> setOptVarlen;
    std::function<int32_t(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)>
        startScanner2;
    std::function<int32_t()> stopScanner;
};

// Binds FLTLIB.so from the program folder (root-owned files only when running as root).
// False, with one debug line, when it cannot be loaded or lacks a function.
bool loadFilterLibrary(module::Module& module, FilterApi& api);

// The product's stored list texts for a program folder (absolute, without a trailing '/').
std::string exceptionProgramText(const std::string& programFolder);
std::string helperProgramText(const std::string& programFolder);
std::string protectedProgramText(const std::string& programFolder);
std::string protectedFolderText(const std::string& programFolder);

// A program list from its stored text: pieces rooted at systemRoot ("/"), in capital letters,
// sorted; splitting stops at the first piece shorter than two characters.
std::vector<std::u16string> buildProgramList(std::string_view storedText,
                                             std::string_view systemRoot);
// The folder list: the same rooting, in the stored order; stops at a piece of one character
// or less.
std::vector<std::u16string> buildFolderList(std::string_view storedText,
                                            std::string_view systemRoot);
// "%08d".
std::u16string pidText(uint32_t pid);

// The outcome of starting the filter.
enum class FilterStart {
    Started,
    NoDriver, // FlQueryDriver says no fanotify here: the service runs without real-time scanning
    Failed,   // the design's start failures
};

class FilterControl
{
public:
    FilterControl(ServiceFlags& flags, FilterApi api = {});
    ~FilterControl();
    FilterControl(const FilterControl&) = delete;
    FilterControl& operator=(const FilterControl&) = delete;

    void setApi(FilterApi api);
    // The scanner host the on-access callback scans with, and the engine server's process id.
    void setScanner(OnAccessScanner* scanner, uint32_t engineServerPid);

    // Lists (start-up steps 7 to 10).
    void buildExceptionProgramList(std::string_view storedText, std::string_view systemRoot);
    void buildProtectedProgramList(std::string_view storedText, std::string_view systemRoot);
    void buildProtectedFolderList(std::string_view storedText, std::string_view systemRoot);
    void buildHelperProgramList(std::string_view storedText, std::string_view systemRoot);

    // Starts the filter: driver check, callbacks, scanner, options, with the design's messages.
    FilterStart start();
    // Clears the filter's lists and stops its scanner ("미니필터 해제 OK").
    void release();
    bool started() const { return m_started; }

    void processProtectionOn();
    void processProtectionOff();
    void fileSystemProtectionOn();
    void fileSystemProtectionOff();
    // Registers the running processes of the two exception lists (database load).
    void registerRunningExceptionsAndHelpers();
    // Protects one process id (the engine server at the database load).
    void protectProcess(uint32_t pid);
    // Sends a plain option (control 128's cache clear); the status.
    int32_t setOption(uint32_t option, uint64_t value);
    // Controls 128 and 129: tells the filter whether opens are to be scanned at all, so that
    // with scanning off they no longer come to the service (the file-system protection keeps
    // its folders watched). Result ignored: a filter without the option scans nothing anyway.
    void realTimeScanningChanged();
    // Empties every list (teardown).
    void discardLists();

    // The callbacks' bodies (the library calls them through static functions). The on-access
    // answer is 1 (go on) and 6 (no handle) as designed, FL_ANSWER_CLEAN for a file found clean
    // and FL_ANSWER_DENY for one found infected (the filter refuses the open, or lets it go on
    // in its notify-only mode).
    int32_t onAccessScan(uint32_t slot, uint64_t context, const char16_t* path, int64_t* handle,
                         uint64_t id1, uint64_t id2);
    int32_t processNotify(uint32_t pid, const char16_t* imagePath, uint32_t kind);

    // Copies of the lists, for tests and diagnostics.
    struct Lists
    {
        std::vector<std::u16string> exceptionPrograms, helperPrograms, protectedPrograms;
        std::vector<std::u16string> protectedFolders;
        std::vector<std::u16string> exceptionPids, helperPids, protectedPids;
    };
    Lists lists() const;
    // Test seam: the running processes as (pid, image path) pairs.
    void setProcessSource(std::function<std::vector<std::pair<uint32_t, std::string>>()> source);

private:
    int32_t setOpt(uint32_t option, uint64_t value);
    int32_t setOptVarlen(uint32_t option, uint32_t length, const void* data);
    // Clears the filter's clean files when the signatures changed (called after a refresh).
    void forgetCleanFilesIfSignaturesChanged();
    void registerRunning(const std::vector<std::u16string>& programs, uint32_t option,
                         std::vector<std::u16string>& pidList);
    std::vector<std::pair<uint32_t, std::string>> runningProcesses() const;

    ServiceFlags& m_flags;
    FilterApi m_api;
    OnAccessScanner* m_scanner = nullptr;
    uint32_t m_engineServerPid = 0;
    bool m_started = false;
    // The signatures the filter's clean files were found clean with.
    std::atomic<std::uint64_t> m_signatureGeneration{0};
    std::atomic<std::uint64_t> m_lastCacheClear{0}; // tick count
    std::mutex m_generationLock;
    mutable std::mutex m_listLock;
    Lists m_lists;
    std::function<std::vector<std::pair<uint32_t, std::string>>()> m_processSource;
};

} // namespace qz::svc
