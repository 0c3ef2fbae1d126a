// Stand-ins for the seven libraries the scan page binds, one per QZ_FAKE_KIND. Each entry point
// records its call and returns the result the test set (tests/scan/fake_log.h). A variant
// built with -D<Name>=<Name>_omitted exports that name under another one, so its lookup fails.
#include <cstdint>
#include <string>

#include "tests/scan/fake_log.h"

namespace {
using qz::test::fakes::record;
using qz::test::fakes::result;
// Shared body of the entry points whose int result a test can choose. The logged entry and the
// setResult key are the same string, so a test uses one name for both. With nothing set the caller
// gets the fallback, 1 unless the entry point passes another.
int answer(const char* name, long fallback = 1)
{
    // Logged before the lookup, so the call shows up whatever result was set.
    record(name);
    return static_cast<int>(result(name, fallback));
}
} // namespace

// C linkage keeps the symbol unmangled, so a lookup by plain name finds it, and default visibility
// keeps it exported under a hidden-by-default build. A -D rename changes the exported identifier
// but not the quoted names below, as macros are not expanded inside string literals.
#define QZ_EXPORT extern "C" __attribute__((visibility("default")))

#if QZ_FAKE_KIND == 1 // QzScFile
// Its log entry also holds the arguments, so a test can check which paths were passed. Both
// strings must be non-null, since they are appended to a std::string.
QZ_EXPORT int LoadVdb(const char* database, const char* program, void* options)
{
    // The pointer is logged as a decimal number: "db", "prog" and null options give
    // "LoadVdb:db|prog|0".
    record(std::string("LoadVdb:") + database + "|" + program + "|" +
           std::to_string(reinterpret_cast<std::uintptr_t>(options)));
    // The result is looked up by the bare name, not by the logged entry, so one
    // setResult("LoadVdb", 0) holds for whatever arguments come in.
    return static_cast<int>(result("LoadVdb", 1));
}
// Falls back to 0, not 1, and leaves the caller's buffers unwritten.
QZ_EXPORT int ScanFileVirus(const char*, char*, char*, int)
{
    return answer("ScanFileVirus", 0);
}
// Cut to 16 bits on return, so a set result of 65537 arrives as 1. The output pointers are not
// written, so callers keep the values they put there.
QZ_EXPORT std::uint16_t ScanCleanFileVirus(const char*, void*, int*, int*, int*, const char*,
                                           const char*, int, int, int)
{
    return static_cast<std::uint16_t>(answer("ScanCleanFileVirus"));
}
QZ_EXPORT void QzSetParentHWnd(void*)
{
    record("QzSetParentHWnd");
}
QZ_EXPORT unsigned int GetPatternVersion()
{
    return static_cast<unsigned>(answer("GetPatternVersion"));
}
// A fixed literal with static lifetime: setResult has no effect here and the caller must not free
// it.
QZ_EXPORT const char* GetEngineVersion()
{
    record("GetEngineVersion");
    return "1";
}
QZ_EXPORT void QzFreeVdb()
{
    record("QzFreeVdb");
}
#elif QZ_FAKE_KIND == 2 // QzMcEng
// Returns 0 whatever the test set, unlike LoadVdb. The folder follows the colon in the log entry
// and must not be null.
QZ_EXPORT int QzMcLoadVdb(const char* folder)
{
    record(std::string("QzMcLoadVdb:") + folder);
    return 0;
}
QZ_EXPORT const char* QzMcGetEngineVersion()
{
    record("QzMcGetEngineVersion");
    return "1.0";
}
QZ_EXPORT unsigned int QzMcGetPatternVersion()
{
    record("QzMcGetPatternVersion");
    // The fallback is 3, while GetPatternVersion falls back to 1, so the two engines report
    // different versions by default.
    return static_cast<unsigned int>(result("QzMcGetPatternVersion", 3));
}
QZ_EXPORT int QzMcScanRegistry()
{
    return answer("QzMcScanRegistry");
}
QZ_EXPORT int QzMcScanCookie()
{
    return answer("QzMcScanCookie");
}
QZ_EXPORT int QzMcScanFile()
{
    return answer("QzMcScanFile");
}
QZ_EXPORT void QzMcFreeVdb()
{
    record("QzMcFreeVdb");
}
// The arguments are dropped: the log shows that a clean was asked for, not which key or mode.
QZ_EXPORT int QzMcCleanRegistry(std::uint32_t, const char*, int)
{
    return answer("QzMcCleanRegistry");
}
QZ_EXPORT int QzMcDeleteAtRebooting(const char*)
{
    return answer("QzMcDeleteAtRebooting");
}
QZ_EXPORT int QzMcKillProcess(const char*)
{
    return answer("QzMcKillProcess");
}
QZ_EXPORT int QzMcDelTree(const char*)
{
    return answer("QzMcDelTree");
}
QZ_EXPORT void QzMcSetParentHWnd(void*)
{
    record("QzMcSetParentHWnd");
}
// Without a return value the log entry is the only trace, so tests check pausing by its place
// among the other calls.
QZ_EXPORT void QzMcScanPause()
{
    record("QzMcScanPause");
}
QZ_EXPORT void QzMcScanContinue()
{
    record("QzMcScanContinue");
}
#elif QZ_FAKE_KIND == 3 // QzCleanX
QZ_EXPORT void QzCleanerSetParentHWnd(void*)
{
    record("QzCleanerSetParentHWnd");
}
QZ_EXPORT int QzCleanerStart()
{
    return answer("QzCleanerStart");
}
QZ_EXPORT void QzCleanerPause()
{
    record("QzCleanerPause");
}
QZ_EXPORT void QzCleanerContinue()
{
    record("QzCleanerContinue");
}
#elif QZ_FAKE_KIND == 4 // QzExcept
QZ_EXPORT int QzExceptionInit()
{
    return answer("QzExceptionInit");
}
QZ_EXPORT void QzExceptionUninit()
{
    record("QzExceptionUninit");
}
// With nothing set the answer is 0 for every path, and the path itself is not logged.
QZ_EXPORT int QzIsException(const char16_t*)
{
    return answer("QzIsException", 0);
}
#elif QZ_FAKE_KIND == 5 // QzSvcMc
QZ_EXPORT int QzSvcManualCtrlInit(void*)
{
    return answer("QzSvcManualCtrlInit");
}
QZ_EXPORT void QzSvcManualCtrlFree()
{
    record("QzSvcManualCtrlFree");
}
// The pointers are neither kept nor logged.
QZ_EXPORT void QzSvcManualCtrlGUIControlMapping(void*, void*, void*, void*)
{
    record("QzSvcManualCtrlGUIControlMapping");
}
QZ_EXPORT int QzSvcManualCtrlIsVistaHigher()
{
    return answer("QzSvcManualCtrlIsVistaHigher");
}
QZ_EXPORT int QzSvcManualCtrlScannerStart()
{
    return answer("QzSvcManualCtrlScannerStart");
}
QZ_EXPORT int QzSvcManualCtrlScannerStop()
{
    return answer("QzSvcManualCtrlScannerStop");
}
QZ_EXPORT int QzSvcManualCtrlScannerPause()
{
    return answer("QzSvcManualCtrlScannerPause");
}
QZ_EXPORT int QzSvcManualCtrlScannerContinue()
{
    return answer("QzSvcManualCtrlScannerContinue");
}
// No running state is kept: this answers 1 even after QzSvcManualCtrlScannerStop until a test sets
// another result.
QZ_EXPORT int QzSvcManualCtrlIsScannerRunning()
{
    return answer("QzSvcManualCtrlIsScannerRunning");
}
QZ_EXPORT int QzSvcManualCtrlCleanerStart(const void*, int)
{
    return answer("QzSvcManualCtrlCleanerStart");
}
QZ_EXPORT int QzSvcManualCtrlCleanerPause()
{
    return answer("QzSvcManualCtrlCleanerPause");
}
QZ_EXPORT int QzSvcManualCtrlCleanerContinue()
{
    return answer("QzSvcManualCtrlCleanerContinue");
}
QZ_EXPORT int QzSvcManualCtrlCleanerStop()
{
    return answer("QzSvcManualCtrlCleanerStop");
}
// As with the scanner, start and stop calls do not change this answer.
QZ_EXPORT int QzSvcManualCtrlIsCleanerRunning()
{
    return answer("QzSvcManualCtrlIsCleanerRunning");
}
QZ_EXPORT int QzSvcManualCtrlScan(const char16_t*)
{
    return answer("QzSvcManualCtrlScan");
}
#elif QZ_FAKE_KIND == 6 // QzMCfg
QZ_EXPORT int QzManualConfigInit()
{
    return answer("QzManualConfigInit");
}
QZ_EXPORT void QzManualConfigFree()
{
    record("QzManualConfigFree");
}
QZ_EXPORT int QzManualConfigSet()
{
    return answer("QzManualConfigSet");
}
// The value passed is not logged, here or in the setters below, so a test sees that a setting was
// sent but not what it was.
QZ_EXPORT int QzManualConfigSetRealTimeBackup(int)
{
    return answer("QzManualConfigSetRealTimeBackup");
}
QZ_EXPORT int QzManualConfigSetScanHowTo(int)
{
    return answer("QzManualConfigSetScanHowTo");
}
QZ_EXPORT int QzManualConfigSetArchive(int)
{
    return answer("QzManualConfigSetArchive");
}
QZ_EXPORT int QzManualConfigSetBackup(int)
{
    return answer("QzManualConfigSetBackup");
}
QZ_EXPORT int QzManualConfigSetHeuristic(int)
{
    return answer("QzManualConfigSetHeuristic");
}
#elif QZ_FAKE_KIND == 7 // QzSvcPc
QZ_EXPORT int QzSvcProcessCtrlInit(void*)
{
    return answer("QzSvcProcessCtrlInit");
}
QZ_EXPORT void QzSvcProcessCtrlFree()
{
    record("QzSvcProcessCtrlFree");
}
QZ_EXPORT int QzSvcProcessCtrlStart()
{
    return answer("QzSvcProcessCtrlStart");
}
QZ_EXPORT int QzSvcProcessCtrlStop()
{
    return answer("QzSvcProcessCtrlStop");
}
// Answers 1 by default; a test for the other branch has to set 0.
QZ_EXPORT int QzSvcProcessCtrlIsVistaHigher()
{
    return answer("QzSvcProcessCtrlIsVistaHigher");
}
QZ_EXPORT void QzSvcProcessCtrlGUIControlMapping(void*)
{
    record("QzSvcProcessCtrlGUIControlMapping");
}
#endif
