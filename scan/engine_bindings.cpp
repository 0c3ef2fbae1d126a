/*
 * Loads the scan page's engine and service-client libraries, fills their typed function pointers
 * and releases them again. Page creation binds the exception checker and then the service clients,
 * which must also start; a scan start binds afresh just the local engines it asks for. A binder
 * drops the previous copy before filling pointers, and a failed or partial bind can leave some of
 * them null, which is why many calls go through callIfBound. Page destruction unloads the engines
 * and then the clients, except the process-scan client, which the destructor keeps mapped.
 */
#include "scan/engine_bindings.h"

#include <initializer_list>
#include <limits>
#include <new>

#include "common/message_box.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace qz::scan {
namespace {

using msgbox::MB_ICONWARNING;
using msgbox::MB_OK;

constexpr char16_t kVirusCaption[] = u"QzFree - Virus 엔지 로딩";
constexpr char16_t kProcessCaption[] = u"QzFree - Process 엔진 로딩";

// One name to look up and the message shown when it is missing (null: none).
struct Lookup
{
    // Holds the export name, the pointer to fill and the function that stores an address in it, so
    // one list can mix exports of different signatures.
    module::Symbol symbol;
    const char16_t* message = nullptr;
};

// Looks the names up in order and stops at the first missing one, whose lookup is returned;
// the pointers before it stay bound. Null when every name was found.
const Lookup* bindInOrder(module::Module& module, std::initializer_list<Lookup> lookups)
{
    for (const Lookup& lookup : lookups) {
        void* address = module.resolve(lookup.symbol.name);
        if (!address)
            return &lookup;
        lookup.symbol.assign(lookup.symbol.target, address);
    }
    return nullptr;
}

std::u16string loadError(const char* name)
{
    return W(name) + u" 로드 오류";
}

} // namespace

// Assigning a fresh object clears the module and its function pointers in one step, so no pointer
// stays set after its library is dropped. The resets below work the same way.
void VirusEngine::reset()
{
    *this = VirusEngine{};
}

void MalwareEngine::reset()
{
    *this = MalwareEngine{};
}

void ExceptionChecker::reset()
{
    *this = ExceptionChecker{};
}

void ManualScanClient::reset()
{
    *this = ManualScanClient{};
}

void ManualConfigClient::reset()
{
    *this = ManualConfigClient{};
}

void ProcessScanClient::reset()
{
    *this = ProcessScanClient{};
}

std::optional<std::uint32_t> malwareTableBytes(std::uint32_t patternCount)
{
    // The sum is widened first: in 32 bits a count of 4294967295 plus 50 would wrap to 49 and give
    // a far too small table. A count of 0 still yields 50 slots. A size beyond 32 bits gives an
    // empty result, which the caller reports as lack of memory.
    const std::uint64_t bytes = (std::uint64_t{patternCount} + 50) * kMalwareSlotBytes;
    if (bytes > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(bytes);
}

EngineBindings::EngineBindings(BindingHooks hooks) : m_hooks(std::move(hooks)) {}

EngineBindings::~EngineBindings()
{
    // The page may have released the libraries already; the flag keeps the free functions from
    // being called a second time. Passing true frees the malware engine whatever the last scan
    // selected.
    if (!m_released)
        releaseAtPageDestruction(true);
    // The process-scan client is never freed: its threads may still run in it, so the library
    // stays mapped for the rest of the process.
    if (processScan.module.isLoaded())
        new module::Module(std::move(processScan.module));
}

void EngineBindings::pump()
{
    // Lets the page handle waiting messages between loading steps, so its handlers may run while
    // the bindings are only partly filled.
    if (m_hooks.pumpMessages)
        m_hooks.pumpMessages();
}

int EngineBindings::box(std::u16string_view text, unsigned flags)
{
    return msgbox::show(text, m_hooks.caption, flags);
}

int EngineBindings::box(std::u16string_view text, std::u16string_view caption, unsigned flags)
{
    return msgbox::show(text, caption, flags);
}

std::string EngineBindings::programFolder() const
{
    return m_hooks.programFolder.empty() ? paths::programFolder() : m_hooks.programFolder;
}

// --- Page creation ---

bool EngineBindings::bindAtPageCreation()
{
    // Set before the first load, so that the destructor also cleans up after a page creation that
    // fails halfway.
    m_released = false;
    pump();
    if (!bindExceptionChecker()) {
        box(u"ExcepEngineInit Error!!", MB_OK);
        return false;
    }
    callIfBound(exceptions.QzExceptionInit);
    pump();
    // Binding comes first because starting calls through the bound pointers. On failure the page
    // is asked to close, and what was loaded so far stays until releaseAtPageDestruction. A
    // missing exception checker, by contrast, returns false above without posting a close.
    if (!bindServiceClients() || !startServiceClients()) {
        if (m_hooks.postClose)
            m_hooks.postClose();
        return false;
    }
    return true;
}

bool EngineBindings::bindExceptionChecker()
{
    // A repeated page creation shuts the old checker down while its uninit pointer is still bound;
    // after the reset that call would no longer be possible.
    if (exceptions.module.isLoaded()) {
        callIfBound(exceptions.QzExceptionUninit);
        exceptions.reset();
    }
    exceptions.module = module::Module("QzExcept.dll");
    if (!exceptions.module.isLoaded())
        return false;
    const Lookup* missing = bindInOrder(
        exceptions.module,
        {{{"QzExceptionInit", exceptions.QzExceptionInit},
          u"예외처리엔진 로드 오류 - QzExceptionInit"},
         {{"QzExceptionUninit", exceptions.QzExceptionUninit},
          u"예외처리엔진 로드 오류 - QzExceptionUninitFunc"},
         {{"QzIsException", exceptions.QzIsException}, u"예외처리엔진 로드 오류 - QzIsException"}});
    if (!missing)
        return true;
    // A partly bound checker is dropped as a whole, so a later release neither finds a loaded
    // module nor calls its uninit.
    exceptions.reset();
    box(missing->message, MB_OK | MB_ICONWARNING);
    return false;
}

bool EngineBindings::bindServiceClients()
{
    // A library that does not load fails quietly; a missing name frees it with a message.
    auto bind = [this](module::Module& module, const char* library,
                       std::initializer_list<Lookup> lookups, std::u16string_view caption,
                       auto& client) {
        // The module argument is a member of client, so this reset drops the old library together
        // with its pointers. For the same reason, the reset after a missing name unloads the
        // library that was just loaded.
        client.reset();
        module = module::Module(library);
        if (!module.isLoaded())
            return false;
        if (const Lookup* missing = bindInOrder(module, lookups)) {
            const std::u16string text = loadError(missing->symbol.name);
            client.reset();
            box(text, caption, MB_OK | MB_ICONWARNING);
            return false;
        }
        return true;
    };
    // The clients are bound in a fixed order and the first failure ends the method. If the
    // configuration client fails, the manual-scan client stays bound and the process-scan client
    // is not tried.
    ManualScanClient& mc = manualScan;
    if (!bind(mc.module, "QzSvcMc.dll",
              {{{"QzSvcManualCtrlInit", mc.QzSvcManualCtrlInit}},
               {{"QzSvcManualCtrlFree", mc.QzSvcManualCtrlFree}},
               {{"QzSvcManualCtrlGUIControlMapping", mc.QzSvcManualCtrlGUIControlMapping}},
               {{"QzSvcManualCtrlIsVistaHigher", mc.QzSvcManualCtrlIsVistaHigher}},
               {{"QzSvcManualCtrlScannerStart", mc.QzSvcManualCtrlScannerStart}},
               {{"QzSvcManualCtrlScannerStop", mc.QzSvcManualCtrlScannerStop}},
               {{"QzSvcManualCtrlScannerPause", mc.QzSvcManualCtrlScannerPause}},
               {{"QzSvcManualCtrlScannerContinue", mc.QzSvcManualCtrlScannerContinue}},
               {{"QzSvcManualCtrlIsScannerRunning", mc.QzSvcManualCtrlIsScannerRunning}},
               {{"QzSvcManualCtrlCleanerStart", mc.QzSvcManualCtrlCleanerStart}},
               {{"QzSvcManualCtrlCleanerPause", mc.QzSvcManualCtrlCleanerPause}},
               {{"QzSvcManualCtrlCleanerContinue", mc.QzSvcManualCtrlCleanerContinue}},
               {{"QzSvcManualCtrlCleanerStop", mc.QzSvcManualCtrlCleanerStop}},
               {{"QzSvcManualCtrlIsCleanerRunning", mc.QzSvcManualCtrlIsCleanerRunning}},
               {{"QzSvcManualCtrlScan", mc.QzSvcManualCtrlScan}}},
              kVirusCaption, mc))
        return false;
    ManualConfigClient& cfg = manualConfig;
    if (!bind(cfg.module, "QzMCfg.dll",
              {{{"QzManualConfigInit", cfg.QzManualConfigInit}},
               {{"QzManualConfigFree", cfg.QzManualConfigFree}},
               {{"QzManualConfigSet", cfg.QzManualConfigSet}},
               {{"QzManualConfigSetRealTimeBackup", cfg.QzManualConfigSetRealTimeBackup}},
               {{"QzManualConfigSetScanHowTo", cfg.QzManualConfigSetScanHowTo}},
               {{"QzManualConfigSetArchive", cfg.QzManualConfigSetArchive}},
               {{"QzManualConfigSetBackup", cfg.QzManualConfigSetBackup}},
               {{"QzManualConfigSetHeuristic", cfg.QzManualConfigSetHeuristic}}},
              kVirusCaption, cfg))
        return false;
    ProcessScanClient& pc = processScan;
    return bind(pc.module, "QzSvcPc.dll",
                {{{"QzSvcProcessCtrlInit", pc.QzSvcProcessCtrlInit}},
                 {{"QzSvcProcessCtrlFree", pc.QzSvcProcessCtrlFree}},
                 {{"QzSvcProcessCtrlStart", pc.QzSvcProcessCtrlStart}},
                 {{"QzSvcProcessCtrlStop", pc.QzSvcProcessCtrlStop}},
                 {{"QzSvcProcessCtrlIsVistaHigher", pc.QzSvcProcessCtrlIsVistaHigher}},
                 {{"QzSvcProcessCtrlGUIControlMapping", pc.QzSvcProcessCtrlGUIControlMapping}}},
                kProcessCaption, pc);
}

bool EngineBindings::startServiceClients()
{
    // A client has started only if its init returns non-zero; value_or(0) makes a call that gave
    // no result count as a failure too. Clients started before a failing one are not stopped here
    // but left to releaseAtPageDestruction.
    if (callIfBound(manualScan.QzSvcManualCtrlInit, m_hooks.page).value_or(0) == 0)
        return false;
    if (callIfBound(manualConfig.QzManualConfigInit).value_or(0) == 0)
        return false;
    const auto& labels = m_hooks.labels;
    // The labels are mapped only after the client's init has succeeded. The manual-scan client
    // gets four labels, and the process-scan client below shares the first of them.
    callIfBound(manualScan.QzSvcManualCtrlGUIControlMapping, labels[0], labels[1], labels[2],
                labels[3]);
    if (callIfBound(processScan.QzSvcProcessCtrlInit, m_hooks.page).value_or(0) == 0)
        return false;
    callIfBound(processScan.QzSvcProcessCtrlGUIControlMapping, labels[0]);
    return true;
}

// --- Scan start ---

bool EngineBindings::bindScanEngines(bool localEngine, bool malwareArea, bool garbage)
{
    if (localEngine) {
        // The result is not checked here: a virus engine that fails to bind does not stop the scan
        // start, and its state remains in m_virusBinding. The malware engine and the garbage
        // cleaner, when requested, do end the start with false.
        bindVirusEngine();
        pump();
        // After an incomplete bind this pointer can be null, so the call must stay guarded.
        callIfBound(virus.QzSetParentHWnd, m_hooks.page);
        pump();
    }
    pump();
    if (malwareArea) {
        if (!bindMalwareEngine()) {
            box(u"MCEngineInit Error!!", MB_OK);
            return false;
        }
        callIfBound(malware.QzMcSetParentHWnd, m_hooks.page);
    }
    pump();
    if (garbage && !bindGarbageCleaner()) {
        box(u"GBEngineInit Error!!", MB_OK);
        return false;
    }
    return true;
}

VirusBinding EngineBindings::bindVirusEngine()
{
    freeVirusEngine();
    // A copy whose "QzFreeVdb" was missing stays loaded: the fresh load is made before that
    // reference is dropped, so the library is never unmapped in between.
    const std::string folder = programFolder();
    VirusEngine fresh;
    fresh.module = module::Module(paths::join(folder, "QzScFile.dll"));
    virus = std::move(fresh);
    if (!virus.module.isLoaded()) {
        virus.reset();
        box(u"AVEngineInit Error!!", MB_OK | MB_ICONWARNING);
        return m_virusBinding = VirusBinding::NotLoaded;
    }
    // LoadVdb is bound on its own because the database is loaded before the other names are looked
    // up. Without it the method stops here, with the library still loaded.
    if (bindInOrder(virus.module, {{{"LoadVdb", virus.LoadVdb}}})) {
        box(u"LoadVdb function not found!", MB_OK | MB_ICONWARNING);
        return m_virusBinding = VirusBinding::Incomplete;
    }
    m_virusBinding = VirusBinding::Ready;
    const auto database = toEngineText(W(paths::join(folder, "Vdb")));
    const auto program = toEngineText(W(folder));
    // The two conversion checks must come first, since the call dereferences both texts. A path
    // that cannot be converted therefore counts as a failed database, just like a zero result. The
    // engine is given the address of m_options, not a copy made here.
    if (!database || !program ||
        virus.LoadVdb(database->c_str(), program->c_str(), &m_options) == 0) {
        m_virusBinding = VirusBinding::DatabaseFailed;
        if (m_hooks.postClose)
            m_hooks.postClose();
    }
    // Binding goes on even after a database failure. The last status set wins: with a failed
    // database and a missing name, DatabaseFailed becomes Incomplete. Two of the names carry no
    // message, so their absence shows only in the status. QzSetParentHWnd is last in the list, so
    // an earlier missing name leaves it unbound.
    const Lookup* missing = bindInOrder(
        virus.module,
        {{{"ScanCleanFileVirus", virus.ScanCleanFileVirus},
          u"ScanCleanFileVirus function not found!"},
         {{"GetPatternVersion", virus.GetPatternVersion}, u"GetPatternVersion function not found!"},
         {{"GetEngineVersion", virus.GetEngineVersion}},
         {{"ScanFileVirus", virus.ScanFileVirus}},
         {{"QzSetParentHWnd", virus.QzSetParentHWnd}, u"QzSetParentHWnd function not found!"}});
    if (missing) {
        if (missing->message)
            box(missing->message, MB_OK);
        m_virusBinding = VirusBinding::Incomplete;
    }
    pump();
    callIfBound(virus.QzSetParentHWnd, m_hooks.page);
    pump();
    return m_virusBinding;
}

bool EngineBindings::bindMalwareEngine()
{
    // Frees the old result table along with the old library, so a bind that fails further down
    // leaves an empty table rather than one from the previous scan.
    freeMalwareEngine();
    const std::string folder = programFolder();
    malware.module = module::Module(paths::join(folder, "QzMcEng.dll"));
    if (!malware.module.isLoaded()) {
        malware.reset();
        box(u"QzMcEng.dll Not Found", MB_OK);
        return false;
    }
    MalwareEngine& m = malware;
    const Lookup* missing = bindInOrder(
        m.module,
        {{{"QzMcLoadVdb", m.QzMcLoadVdb}, u"QzLoadVdb Function Not Found."},
         {{"QzMcGetEngineVersion", m.QzMcGetEngineVersion},
          u"QzMcGetEngineVersion Function Not Found"},
         {{"QzMcGetPatternVersion", m.QzMcGetPatternVersion},
          u"QzGetPatternVersion Function Not Found"},
         {{"QzMcScanRegistry", m.QzMcScanRegistry}, u"QzScanRegistry Function Not Found."},
         {{"QzMcScanCookie", m.QzMcScanCookie}, u"QzMcScanCookie Function Not Found."},
         {{"QzMcScanFile", m.QzMcScanFile}, u"QzMcScanFile Function Not Found."},
         {{"QzMcFreeVdb", m.QzMcFreeVdb}, u"QzMcFreeVdb Function Not Found."},
         {{"QzMcCleanRegistry", m.QzMcCleanRegistry}, u"QzMcCleanRegistry Function Not Found."},
         {{"QzMcDeleteAtRebooting", m.QzMcDeleteAtRebooting},
          u"QzMcDeleteAtRebooting Fouction Not Found."},
         {{"QzMcKillProcess", m.QzMcKillProcess}, u"QzMcKillProcess Function Not Found."},
         {{"QzMcDelTree", m.QzMcDelTree}, u"QzMcDelTree Function Not Found."},
         {{"QzMcSetParentHWnd", m.QzMcSetParentHWnd}, u"QzMcSetParentHWnd Function Not Found."},
         {{"QzMcScanPause", m.QzMcScanPause}, u"QzMcScanPause Function Not Found."},
         {{"QzMcScanContinue", m.QzMcScanContinue}, u"QzMcScanContinue Function Not Found."}});
    if (missing) {
        box(missing->message, MB_OK); // the library stays loaded
        return false;
    }
    // Its result is not looked at: a malware scan runs even when the database did not load.
    if (const auto database = toEngineText(W(paths::join(folder, "Vdb"))))
        m.QzMcLoadVdb(database->c_str());
    m.QzMcGetEngineVersion();
    // The number returned by QzMcGetPatternVersion is used as the pattern count that sizes the
    // result table. It is read after the database load was attempted. The direct calls here need
    // no guard because the lookup above found each name.
    const auto bytes = malwareTableBytes(m.QzMcGetPatternVersion());
    // The nothrow form turns a failed allocation into null instead of an exception, and the
    // trailing parentheses zero the table. The check below thus covers both a size that does not
    // fit and memory that could not be had.
    if (bytes)
        m_malwareTable.reset(new (std::nothrow) std::byte[*bytes]());
    if (!bytes || !m_malwareTable) {
        m_malwareTable.reset();
        box(u"메모리가 부족합니다.", MB_OK | MB_ICONWARNING);
        return false;
    }
    // Stored only once the table exists, so the size never describes a missing buffer.
    m_malwareTableBytes = *bytes;
    return true;
}

bool EngineBindings::bindGarbageCleaner()
{
    // Closed explicitly because the assignment below loads the new copy before it drops the old
    // one; without this the two loads would overlap. No names are looked up here, so success means
    // only that the library loaded.
    cleaner.module.close();
    cleaner.module = module::Module("QzCleanX.dll");
    if (cleaner.module.isLoaded())
        return true;
    cleaner.module = module::Module();
    box(u"불필요 초기화중 예기치 않은 오류 발생 : gi - 001", MB_OK | MB_ICONWARNING);
    return false;
}

// --- Freeing ---

void EngineBindings::freeVirusEngine()
{
    if (!virus.module.isLoaded())
        return;
    // Without this export the engine cannot release its database, so the method returns with the
    // library and its pointers in place, and enginesLoaded goes on answering true. Otherwise the
    // database must be freed before the reset, while the library's code is still mapped.
    auto* freeVdb = virus.module.function<virus_fn::FreeVdb>("QzFreeVdb");
    if (!freeVdb) {
        box(u"QzFreeVdb function not found!", MB_OK);
        return;
    }
    freeVdb();
    virus.reset();
}

void EngineBindings::freeMalwareEngine()
{
    // The table goes even when the library is not loaded. QzMcFreeVdb has to run before the reset
    // clears its pointer, and it is guarded because a bind that stopped early may not have reached
    // it.
    m_malwareTable.reset();
    m_malwareTableBytes = 0;
    if (malware.module.isLoaded())
        callIfBound(malware.QzMcFreeVdb);
    malware.reset();
}

void EngineBindings::unloadEngines(bool malwareAreaSelected)
{
    freeVirusEngine();
    // When the malware area was not selected, a malware engine from an earlier scan stays loaded
    // with its table, until the next bind or a release that passes true.
    if (malwareAreaSelected)
        freeMalwareEngine();
    cleaner.module = module::Module();
}

void EngineBindings::releaseAtPageDestruction(bool malwareAreaSelected)
{
    // Both service clients have their free functions called before the resets that clear those
    // pointers. The process-scan client is left alone here; the destructor takes care of its
    // module.
    unloadEngines(malwareAreaSelected);
    callIfBound(manualScan.QzSvcManualCtrlFree);
    callIfBound(manualConfig.QzManualConfigFree);
    manualScan.reset();
    manualConfig.reset();
    if (exceptions.module.isLoaded()) {
        callIfBound(exceptions.QzExceptionUninit);
        exceptions.reset();
    }
    m_released = true;
}

bool EngineBindings::enginesLoaded() const
{
    // Only the three scan libraries count; the exception checker and the service clients stay
    // loaded between scans and are not considered.
    return virus.module.isLoaded() || malware.module.isLoaded() || cleaner.module.isLoaded();
}

std::span<const std::byte> EngineBindings::malwareResultTable() const
{
    // Without a table the span is empty. The view does not own the bytes and becomes invalid when
    // the malware engine is freed or bound again.
    return {m_malwareTable.get(), m_malwareTable ? m_malwareTableBytes : 0u};
}

} // namespace qz::scan
