#pragma once
// The threat scanner component QzThreatScan.so: its class, its two interfaces and its event
// interface, as the service and the component both see them.
//
// Objects are created in-process (CoCreateInstance with CLSID_ThreatScanner, through
// HKEY_CLASSES_ROOT\CLSID; the service registers "QzThreatScan.dll" with
// qz::com::registerInprocServer). An object is asked for IProxyManager answers E_NOINTERFACE:
// it lives in the caller's process, so the engine server's process id is the caller's own.
//
// The engine is libclamav. All objects of a process share ONE compiled engine, loaded when the
// first object is created and freed with the last; scans run concurrently on it from any
// number of threads (one call at a time per object is expected, as each object reports to one
// sink). The signatures are those of the program folder's Vdb/ plus, when that folder exists
// and holds signatures, the system ClamAV database: the folder named by the REG_SZ value
// "SystemDatabase" of HKEY_LOCAL_MACHINE\SOFTWARE\Calderwyn\BrevanthorixFree\Engine (default
// /var/lib/clamav; an empty value turns it off). Creating an object fails (E_FAIL) when the
// signatures cannot be loaded, so nothing is ever reported clean by an engine without signatures. A
// process running as root loads Vdb/ and the system database only when root alone can write them,
// their files and every folder up to / (platform/trust.h), and reads its settings only from the
// root-only system part of the machine hive. Scans write temporary files in a private folder,
// <base>/<process id>. The base is the value "TempFolder" of the same key (used only when it is
// ours with mode 0700, and as root root's alone up to /; otherwise the default serves and the log
// says so, so a setting never stops the engine), or by default $TMPDIR (else /tmp) followed by
// "/brevanthorix-scan-<user id>"; when someone else holds that name, a fresh private folder beside
// it is used instead (memory file systems: below). Folders left in the base by processes that no
// longer run are removed when an engine loads; ours goes with the last object.
//
// Every object examined is reported, synchronously within the scan call, as one ThreatEvent
// (dispatch id 1) on the sink advised at the object's connection point for
// DIID__IThreatScannerEvents (one sink per object; a second Advise gets CONNECT_E_ADVISELIMIT).
// An object is a file named by the call, or each file found below a folder named by it (walked
// without following symbolic links, never into virtual file systems). An archive or other
// container is one object: it is reported clean once, or for each infected member with the
// member's path, "<archive path>=><inner name>" (one "=>" step per named layer).
//
// ThreatEvent arguments (in declaration order; dispatch passes them reversed):
//   1 VT_I4   engine result of the scan: 0 no match, 1 match, other libclamav error codes;
//             -1 when the engine did not run (object skipped or not opened)
//   2 VT_BSTR reason for statuses 2, 6 and 7 (short English text), else empty
//   3 VT_BSTR object path
//   4 VT_I4   depth of that path: 0 the file itself, n for a member n containers down
//   5 VT_I4   status (kStatus* below)
//   6 VT_I4   the system error number (errno) for statuses 6 and 7, else 0
//   7 VT_BSTR threat name for statuses 3, 4 and 6, else empty
// The sink's answer (the VT_I4 result of Invoke) matters only in clean mode and only for an
// event of status 3 (below); answers to other events are ignored, whatever they say.
//
// Scan modes: 0 scans, -1 cleans. libclamav cannot repair, so in a clean every infected object
// is shown to the sink with status 3, and when the sink answers kAnswerDelete (3) or
// kAnswerQuarantineDelete (5; the caller has already backed the file up) the object is deleted:
// for an infected member, the whole top-level file. Then one more event reports the result for
// the top-level path: kStatusDeleted, or kStatusNotDeleted with the reason. Any other answer
// leaves the file as it is (no further event). A clean of a clean file reports status 0 once.
// Deleting acts on the file that was scanned: it was opened once without following symbolic
// links, scanned through that descriptor, and is unlinked only if its name in the same folder
// (held open) still names the same inode. What remains: someone who may write that folder could
// swap another file under the name between the last check and the unlink.
//
// Options (SetOption id, value; anything else is accepted and ignored):
//   26  archive scanning: 1 unpacks archives (zip, 7z, cab, tar, gzip, ...); 0 scans them as
//       plain files. Documents, mail, PDF and packed executables are unpacked either way.
//   71  archive content limit in KiB, used while 26 is 1: when the files unpacked from one
//       object exceed it in total, the rest is not scanned and the object is reported skipped
//       (2) unless something was found first. (Option pairs in use: 26=1 with 71=1 024 000, that
//       is 1000 MiB; 26=0 with 71=1.)
//   25  heuristic alerts (libclamav's heuristics); their names are given as
//       "Brevanthorix.Heur.<what>" (libclamav's "Heuristics.<what>"), so ".Heur." marks them.
//   27  strict heuristics, used while 25 is 1: broken executables, encrypted archives and
//       documents, documents with macros.
//   66  refresh: when a signature folder changed since the engine was loaded, a new engine is
//       loaded for the process (scans under way finish on the old one); otherwise nothing.
//   Text options (SetTextOption id, text; a ';'-separated list):
//   86  page-file list: a path equal to an entry (ignoring ASCII case) is not scanned, nor is a
//       swap file the system uses (/proc/swaps); reported as skipped (2).
//   44  extension list: a file whose extension (after the last '.', ignoring ASCII case) is
//       listed is not scanned; reported as skipped (2). Entries may be written "ext", ".ext" or
//       "*.ext".
// Whatever the options, no single file over 100 MiB (a top-level file or an unpacked member) is
// scanned, nor more than 2 GiB unpacked from one object; such objects are reported skipped (2).
// Symbolic links, devices, pipes and sockets are reported skipped (2) as well.
//
// Clean results of unchanged top-level files are remembered (by device, inode, size, change
// and modification times, options and engine), so a file opened again is not scanned again: in
// memory, and on disk (common/verdict_cache.h) across restarts of the process, one SQLite file
// "verdicts-<options>.db" per set of options, of at most 1 000 000 files each, dropped whole when
// the loaded databases (their files, version, signature count) or the engine's version differ.
// Only a file examined whole and found clean is remembered; skipped (limits, lists) and failed
// files and files changed less than two seconds before their scan never are. The folder: as
// root the program folder's Plugins/ when root alone can write it, else /var/cache/brevanthorix
// (root's, 0700); otherwise $XDG_CACHE_HOME/brevanthorix (0700). A verdict is looked up only
// after the caller opened the file, so it never tells anyone about a file they could not read.
//
// Scans run concurrently on the one engine from every calling thread. Files up to 16 MiB are
// read whole into the calling thread's buffer and scanned from memory; bigger ones through
// libclamav's map of the descriptor. Without a TempFolder setting and a TMPDIR, the temporary
// folder's base is on a memory file system when one has 1 GiB free: the product's runtime
// folder where /run is tmpfs (root) or the user's runtime folder, else /dev/shm; its base
// "brevanthorix-scan-<uid>" goes with the last process using it.

#include "platform/com.h"

namespace qz::threatscan {

// The scanner class and its interfaces.
inline constexpr CLSID CLSID_ThreatScanner =
    guidFromText("{3F2B8A41-7C19-4E6D-A5B2-91D0C4E7F813}").value();
inline constexpr IID IID_IEngineScanner =
    guidFromText("{A8D4E2C7-5B36-4F1A-8C09-2E7B6D15F4A0}").value();
inline constexpr IID IID_IEngineScannerEx =
    guidFromText("{C71E9F03-24AD-4B58-B6E1-0F83A29D57C4}").value();
inline constexpr IID DIID__IThreatScannerEvents =
    guidFromText("{5E0A7D92-B813-46C5-9F27-D4C18E6A03B9}").value();

// The component's library name, as registered under InprocServer32.
inline constexpr const char16_t* kLibraryName = u"QzThreatScan.dll";

// The one member of _IThreatScannerEvents, with its seven arguments.
inline constexpr DISPID DISPID_ThreatEvent = 1;
inline constexpr UINT kThreatEventArguments = 7;

// Statuses (ThreatEvent argument 5).
inline constexpr LONG kStatusClean = 0;
inline constexpr LONG kStatusSkipped = 2; // not scanned, or not completely (never "clean")
inline constexpr LONG kStatusInfected = 3;
inline constexpr LONG kStatusDeleted = 4;    // clean mode: the object was deleted
inline constexpr LONG kStatusNotDeleted = 6; // clean mode: deleting was asked for and failed
inline constexpr LONG kStatusError = 7;      // could not be opened, read or scanned

// Sink answers that ask for deletion in clean mode.
inline constexpr LONG kAnswerDelete = 3;
inline constexpr LONG kAnswerQuarantineDelete = 5;

// Scan modes.
inline constexpr LONG kModeScan = 0;
inline constexpr LONG kModeClean = -1;

// Option ids.
inline constexpr LONG kOptionHeuristics = 25;
inline constexpr LONG kOptionArchives = 26;
inline constexpr LONG kOptionStrictHeuristics = 27;
inline constexpr LONG kOptionExtensionList = 44;
inline constexpr LONG kOptionRefresh = 66;
inline constexpr LONG kOptionArchiveLimit = 71;
inline constexpr LONG kOptionPageFileList = 86;

// The scan calls' three out values (each pointer may be null): the status of the last object
// reported, the number of events fired, and the threat name of the last detection (a BSTR for
// the caller to free; null when nothing was found). The calls return S_OK when every object was
// examined (whatever was found), E_INVALIDARG for a null or empty path or an unknown mode, and
// a failure code (after the status-7 event) when an object could not be opened or scanned.

// Main interface. Positions 3-11, 13, 14, 17 and 18 are this component's own.
class IEngineScanner : public IUnknown
{
public:
    // 3: the engine's version text ("libclamav 1.4.6") for the caller to free.
    virtual HRESULT GetEngineVersion(BSTR* version) = 0;
    // 4: how many signatures the shared engine holds.
    virtual HRESULT GetSignatureCount(ULONG* count) = 0;
    // 5: the value of a number option (0 for one never set).
    virtual HRESULT GetOption(LONG option, LONG* value) = 0;
    // 6: the text of a text option (null for one never set), for the caller to free.
    virtual HRESULT GetTextOption(LONG option, BSTR* text) = 0;
    // 7: loads the signature folders again now, whether or not they changed.
    virtual HRESULT ReloadDatabase() = 0;
    // 8-11: reserved (E_NOTIMPL).
    virtual HRESULT Reserved8() = 0;
    virtual HRESULT Reserved9() = 0;
    virtual HRESULT Reserved10() = 0;
    virtual HRESULT Reserved11() = 0;
    // 12: scans (mode 0) or cleans (mode -1) a file or a folder by path.
    virtual HRESULT ScanPath(LONG reserved, BSTR path, LONG mode, LONG* lastStatus,
                             LONG* eventCount, BSTR* threatName) = 0;
    // 13: a short English description of a status ("infected"), for the caller to free.
    virtual HRESULT GetStatusText(LONG status, BSTR* text) = 0;
    // 14: reserved (E_NOTIMPL).
    virtual HRESULT Reserved14() = 0;
    // 15: sets a number option.
    virtual HRESULT SetOption(LONG option, LONG value) = 0;
    // 16: sets a text option.
    virtual HRESULT SetTextOption(LONG option, BSTR text) = 0;
    // 17, 18: reserved (E_NOTIMPL).
    virtual HRESULT Reserved17() = 0;
    virtual HRESULT Reserved18() = 0;
    // 19: scans (mode 0) or cleans (mode -1) an open file. handle is the file descriptor,
    // which the call takes over: it is closed before the call returns. path names the file in
    // the events and, in a clean, is unlinked only while it still names that same file.
    virtual HRESULT ScanHandle(LONGLONG handle, BSTR path, LONG mode, LONG* lastStatus,
                               LONG* eventCount, BSTR* threatName) = 0;

protected:
    ~IEngineScanner() = default;
};

// Second interface. Positions 3-6 are this component's own.
class IEngineScannerEx : public IUnknown
{
public:
    // 3: the number of scanner objects sharing the engine now, its signature count, and its
    // generation (1 for the first engine of the process, +1 for each reload).
    virtual HRESULT GetEngineInfo(ULONG* objects, ULONG* signatures, ULONG* generation) = 0;
    // 4-6: reserved (E_NOTIMPL).
    virtual HRESULT Reserved4() = 0;
    virtual HRESULT Reserved5() = 0;
    virtual HRESULT Reserved6() = 0;
    // 7: ScanPath with the caller's process id (unused: the objects live in the caller's
    // process).
    virtual HRESULT ScanPathEx(LONG reserved, BSTR path, LONG reserved2, DWORD processId, LONG mode,
                               LONG* lastStatus, LONG* eventCount, BSTR* threatName) = 0;
    // 8: ScanHandle with the filter's context value (not used by the engine).
    virtual HRESULT ScanHandleEx(LONGLONG handle, BSTR path, LONGLONG context, LONG mode,
                                 LONG* lastStatus, LONG* eventCount, BSTR* threatName) = 0;

protected:
    ~IEngineScannerEx() = default;
};

} // namespace qz::threatscan
