#pragma once
// The scan page's table of outside engines and service clients, bound by library and function
// name at run time: one object per library with its module and one pointer per looked-up name.
// A pointer stays null until its lookup succeeds, and every call goes through callIfBound, so a
// function that is not bound is never called. The binding steps show their messages through
// common/message_box.h, with the product caption unless a step names its own.
//
// The virus engine is "QzScFile.so" of the program folder. When it cannot be loaded the scan goes
// on without the local engine after "AVEngineInit Error!!" (a GUI program must not end itself).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "components/QzCleanX/QzCleanX.h"
#include "components/QzExcept/QzExcept.h"
#include "components/QzMCfg/QzMCfg.h"
#include "components/QzMcEng/QzMcEng.h"
#include "components/QzSvcMc/QzSvcMc.h"
#include "components/QzSvcPc/QzSvcPc.h"
#include "platform/module.h"
#include "platform/window.h"
#include "scan/engine_options.h"

namespace qz::scan {

// Calls a bound function; a null pointer is not called. Returns whether it was called (void
// functions) or its result (nullopt when not bound).
template <typename R, typename... Parameters, typename... Arguments>
auto callIfBound(R (*function)(Parameters...), Arguments&&... arguments)
    -> std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>
{
    if constexpr (std::is_void_v<R>) {
        if (!function)
            return false;
        function(std::forward<Arguments>(arguments)...);
        return true;
    } else {
        if (!function)
            return std::nullopt;
        return function(std::forward<Arguments>(arguments)...);
    }
}

// The entry points of the virus engine.
namespace virus_fn {
// database folder, program folder, options (kept by the engine) -> non-zero when loaded
using LoadVdb = int(const char* databaseFolder, const char* programFolder, EngineOptions* options);
// path, threat name out (260), number text out (260), 0 -> 1 when infected
using ScanFileVirus = int(const char* path, char* threatName, char* numberText, int reserved);
// the ten arguments of the local clean -> result code (1 cleaned, 1-5 shown)
using ScanCleanFileVirus = std::uint16_t(const char* path, void* work, int* status, int* flag,
                                         int* backupNumber, const char* restoreFolder,
                                         const char* threatName, int, int, int);
using SetParentHWnd = void(HWND page);
using GetPatternVersion = unsigned int();
using GetEngineVersion = const char*();
using FreeVdb = void();
} // namespace virus_fn

// "QzScFile.so": the local virus engine.
struct VirusEngine
{
    module::Module module;
    virus_fn::LoadVdb* LoadVdb = nullptr;
    virus_fn::ScanCleanFileVirus* ScanCleanFileVirus = nullptr;
    virus_fn::GetPatternVersion* GetPatternVersion = nullptr;
    virus_fn::GetEngineVersion* GetEngineVersion = nullptr;
    virus_fn::ScanFileVirus* ScanFileVirus = nullptr;
    virus_fn::SetParentHWnd* QzSetParentHWnd = nullptr;
    void reset();
};

// "QzMcEng.so": the malware engine.
struct MalwareEngine
{
    module::Module module;
    decltype(::QzMcLoadVdb)* QzMcLoadVdb = nullptr;
    decltype(::QzMcGetEngineVersion)* QzMcGetEngineVersion = nullptr;
    decltype(::QzMcGetPatternVersion)* QzMcGetPatternVersion = nullptr;
    decltype(::QzMcScanRegistry)* QzMcScanRegistry = nullptr;
    decltype(::QzMcScanCookie)* QzMcScanCookie = nullptr;
    decltype(::QzMcScanFile)* QzMcScanFile = nullptr;
    decltype(::QzMcFreeVdb)* QzMcFreeVdb = nullptr;
    decltype(::QzMcCleanRegistry)* QzMcCleanRegistry = nullptr;
    decltype(::QzMcDeleteAtRebooting)* QzMcDeleteAtRebooting = nullptr;
    decltype(::QzMcKillProcess)* QzMcKillProcess = nullptr;
    decltype(::QzMcDelTree)* QzMcDelTree = nullptr;
    decltype(::QzMcSetParentHWnd)* QzMcSetParentHWnd = nullptr;
    decltype(::QzMcScanPause)* QzMcScanPause = nullptr;
    decltype(::QzMcScanContinue)* QzMcScanContinue = nullptr;
    void reset();
};

// "QzCleanX.so": only the module is bound; its functions are looked up at each use.
struct GarbageCleaner
{
    module::Module module;
    // The named function, null when the module is not loaded or lacks it.
    template <typename F>
    requires std::is_function_v<F> F* function(const char* name)
    {
        return module.isLoaded() ? module.function<F>(name) : nullptr;
    }
};

// "QzExcept.so": the exception checker.
struct ExceptionChecker
{
    module::Module module;
    decltype(::QzExceptionInit)* QzExceptionInit = nullptr;
    decltype(::QzExceptionUninit)* QzExceptionUninit = nullptr;
    decltype(::QzIsException)* QzIsException = nullptr;
    void reset();
};

// "QzSvcMc.so": the manual-scan client of the service.
struct ManualScanClient
{
    module::Module module;
    decltype(::QzSvcManualCtrlInit)* QzSvcManualCtrlInit = nullptr;
    decltype(::QzSvcManualCtrlFree)* QzSvcManualCtrlFree = nullptr;
    decltype(::QzSvcManualCtrlGUIControlMapping)* QzSvcManualCtrlGUIControlMapping = nullptr;
    decltype(::QzSvcManualCtrlIsVistaHigher)* QzSvcManualCtrlIsVistaHigher = nullptr;
    decltype(::QzSvcManualCtrlScannerStart)* QzSvcManualCtrlScannerStart = nullptr;
    decltype(::QzSvcManualCtrlScannerStop)* QzSvcManualCtrlScannerStop = nullptr;
    decltype(::QzSvcManualCtrlScannerPause)* QzSvcManualCtrlScannerPause = nullptr;
    decltype(::QzSvcManualCtrlScannerContinue)* QzSvcManualCtrlScannerContinue = nullptr;
    decltype(::QzSvcManualCtrlIsScannerRunning)* QzSvcManualCtrlIsScannerRunning = nullptr;
    decltype(::QzSvcManualCtrlCleanerStart)* QzSvcManualCtrlCleanerStart = nullptr;
    decltype(::QzSvcManualCtrlCleanerPause)* QzSvcManualCtrlCleanerPause = nullptr;
    decltype(::QzSvcManualCtrlCleanerContinue)* QzSvcManualCtrlCleanerContinue = nullptr;
    decltype(::QzSvcManualCtrlCleanerStop)* QzSvcManualCtrlCleanerStop = nullptr;
    decltype(::QzSvcManualCtrlIsCleanerRunning)* QzSvcManualCtrlIsCleanerRunning = nullptr;
    decltype(::QzSvcManualCtrlScan)* QzSvcManualCtrlScan = nullptr;
    void reset();
};

// "QzMCfg.so": the manual-scan settings client.
struct ManualConfigClient
{
    module::Module module;
    decltype(::QzManualConfigInit)* QzManualConfigInit = nullptr;
    decltype(::QzManualConfigFree)* QzManualConfigFree = nullptr;
    decltype(::QzManualConfigSet)* QzManualConfigSet = nullptr;
    decltype(::QzManualConfigSetRealTimeBackup)* QzManualConfigSetRealTimeBackup = nullptr;
    decltype(::QzManualConfigSetScanHowTo)* QzManualConfigSetScanHowTo = nullptr;
    decltype(::QzManualConfigSetArchive)* QzManualConfigSetArchive = nullptr;
    decltype(::QzManualConfigSetBackup)* QzManualConfigSetBackup = nullptr;
    decltype(::QzManualConfigSetHeuristic)* QzManualConfigSetHeuristic = nullptr;
    void reset();
};

// "QzSvcPc.so": the process-scan client of the service.
struct ProcessScanClient
{
    module::Module module;
    decltype(::QzSvcProcessCtrlInit)* QzSvcProcessCtrlInit = nullptr;
    decltype(::QzSvcProcessCtrlFree)* QzSvcProcessCtrlFree = nullptr;
    decltype(::QzSvcProcessCtrlStart)* QzSvcProcessCtrlStart = nullptr;
    decltype(::QzSvcProcessCtrlStop)* QzSvcProcessCtrlStop = nullptr;
    decltype(::QzSvcProcessCtrlIsVistaHigher)* QzSvcProcessCtrlIsVistaHigher = nullptr;
    decltype(::QzSvcProcessCtrlGUIControlMapping)* QzSvcProcessCtrlGUIControlMapping = nullptr;
    void reset();
};

// What the binding needs of the scan page.
struct BindingHooks
{
    std::u16string caption = u"BrevanthorixFree"; // the product caption of the message boxes
    std::string programFolder;                    // empty: the running program's folder
    HWND page = nullptr;
    // The current-file (1003), scanned (1006), infected (1007) and cleaned (1009) labels.
    std::array<HWND, 4> labels{};
    std::function<void()> pumpMessages; // PumpMessages of the page
    std::function<void()> postClose;    // what posting WM_CLOSE to the page does
};

// How binding the virus engine went.
enum class VirusBinding {
    Ready,          // loaded, database loaded, every name bound
    NotLoaded,      // the library could not be loaded: the scan runs without the local engine
    DatabaseFailed, // "LoadVdb" returned zero (the page was asked to close)
    Incomplete,     // a name is missing; the pointers before it are bound
};

// Size in bytes of one slot of the malware result table.
inline constexpr std::uint64_t kMalwareSlotBytes = 1068;
// The table's size for a pattern count, nullopt when it does not fit in 32 bits.
std::optional<std::uint32_t> malwareTableBytes(std::uint32_t patternCount);

// The table of the seven libraries and the steps that bind and free them.
class EngineBindings
{
public:
    explicit EngineBindings(BindingHooks hooks);
    // Runs the page-destruction release when it has not run yet.
    ~EngineBindings();
    EngineBindings(const EngineBindings&) = delete;
    EngineBindings& operator=(const EngineBindings&) = delete;

    // Page creation: the exception checker, then the three service clients, started. False
    // when a step failed (a client failure has asked the page to close).
    [[nodiscard]] bool bindAtPageCreation();

    // Scan start (InitEngines' binding steps): the virus engine when the local engine is used,
    // the malware engine when a malware area is chosen, the garbage cleaner when the
    // unneeded-information option is on. False, after its message, when the malware engine or
    // the cleaner could not be bound; the virus engine's result is in virusBinding().
    [[nodiscard]] bool bindScanEngines(bool localEngine, bool malwareArea, bool garbage);
    // The single steps of bindScanEngines.
    VirusBinding bindVirusEngine();
    [[nodiscard]] bool bindMalwareEngine();
    [[nodiscard]] bool bindGarbageCleaner();
    VirusBinding virusBinding() const { return m_virusBinding; }

    // UnloadEngines: the virus engine (kept, with a message, when it has no "QzFreeVdb"), the
    // malware engine when a malware area was chosen for the scan, the garbage cleaner.
    void unloadEngines(bool malwareAreaSelected);
    // Page destruction: UnloadEngines, then the manual-scan clients and the exception checker.
    void releaseAtPageDestruction(bool malwareAreaSelected);
    // Whether any scan-start engine is loaded.
    bool enginesLoaded() const;

    // The page's option record, handed to "LoadVdb"; it lives as long as this object.
    EngineOptions& options() { return m_options; }
    // The zeroed malware result table (empty while the malware engine is not bound).
    std::span<const std::byte> malwareResultTable() const;

    VirusEngine virus;
    MalwareEngine malware;
    GarbageCleaner cleaner;
    ExceptionChecker exceptions;
    ManualScanClient manualScan;
    ManualConfigClient manualConfig;
    ProcessScanClient processScan;

private:
    bool bindExceptionChecker();
    bool bindServiceClients();
    bool startServiceClients();
    void freeVirusEngine();
    void freeMalwareEngine();
    void pump();
    int box(std::u16string_view text, unsigned flags);
    int box(std::u16string_view text, std::u16string_view caption, unsigned flags);
    std::string programFolder() const;

    BindingHooks m_hooks;
    EngineOptions m_options = engineOptionsAtCreation();
    VirusBinding m_virusBinding = VirusBinding::NotLoaded;
    std::unique_ptr<std::byte[]> m_malwareTable;
    std::uint32_t m_malwareTableBytes = 0;
    bool m_released = false;
};

} // namespace qz::scan
