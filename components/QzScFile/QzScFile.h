#pragma once
// QzScFile.so, the front end's local virus engine over libclamav. The scan page binds it by
// name, loads the signature folder with LoadVdb before every scan, scans single files with
// ScanFileVirus (on several worker threads at once: one compiled engine serves them all, and
// QzScLastResult answers for the calling thread) and cleans them with ScanCleanFileVirus. LoadVdb
// and QzFreeVdb must not run while a scan does. Texts are 8-bit text in the ANSI code page (on
// Linux the file name's own bytes when it is UTF-8).
//
// Verdict cache. A file examined whole and found clean is remembered in the user's
// "$XDG_CACHE_HOME/brevanthorix/QzScFile-clean.db" (folder 0700, file 0600; as root only where
// root alone can write) by its device, inode, size, change and modification times, under a key
// of libclamav's version, the loaded database files (signed ones by their header's version,
// plain ones by their contents) and the scan options (archives, heuristics, limits). While all
// of that is unchanged the file is not read again (QzScLastResult: clean, detail "known clean");
// another key empties the cache. Infected, skipped and not-scanned files are never remembered,
// nor a file changed within the last 50 ms or during its scan. The cache holds at most 500,000
// files, the oldest going first.
//
// Signatures. LoadVdb loads the given folder ("<program>/Vdb": our brevanthorix.hdb and any
// other ClamAV database file in it; subfolders are not read). The system ClamAV database is
// added only when the settings file "<program folder>/QzFree.ini" says so in [ENGINE]
// SYSTEM_VDB: "TRUE" adds /var/lib/clamav, an absolute path adds that folder, anything else
// (the default) adds nothing. A system database that does not load is left out; our own folder
// must load. Every folder, and every file in it, must be writable by its owner only and owned
// by root or by the user running the engine, so that no other account can plant signatures
// that would have our files deleted.
//
// Options. The EngineOptions record stays the caller's and is read again at every call:
//   +0  executable-types switch and +4 all-files switch: only "executable types" are scanned
//       when +4 is 0 and +0 is 1; every file otherwise. Executable types: ELF, PE/DOS (MZ),
//       scripts ("#!"), OLE2 and PDF documents by their first bytes, and the extensions of the
//       page's type list plus the usual Linux script and package types (kExecutableExtensions).
//       Archives count as executable types while archive scanning is on.
//   +16 archive switch: 1 scans inside archives (zip, 7z, tar, gzip, cab, ...). The scan page
//       sets it to 0 after reading its settings (SCAN/COMPRESS goes to the service only), so
//       under the page archives are scanned by the service and land in its compressed-file
//       category instead of being deleted whole by a local clean.
//   +24 (16-bit) heuristics: 1 also reports libclamav's heuristic findings (names
//       "Brevanthorix.Heur.*"); the page clears it with its settings.
//   +28 backup switch and +32 (16-bit) clean-action code: see ScanCleanFileVirus.
//   +8, +12, +20: not used (the page always sets them to 1).
//
// Results. ScanFileVirus answers 1 only for an infected file. Everything else is 0, also a file
// that could not be scanned (unreadable, over the size limits, not a regular file, a symbolic
// link): the scan page cannot tell those from clean files. QzScLastResult tells them apart.
//
// Archives. A match inside an archive (when archive scanning is on) is reported for the file
// the caller named, which the page shows as the object; the second output text is the depth
// of the match ("0" the file itself, "1" a member, "2" a member of a member...), and
// QzScLastResult's detail holds the member as "<file>=><member>[=><inner member>...]", the
// notation of the service. While inside an archive the engine sends the parent window (when
// set) WM_COPYDATA 1123 with a ServiceResult for each member (second number the depth, object
// path the member as above), the progress record the page shows in its file label.

#include <cstddef>
#include <cstdint>

#include "platform/window.h"

extern "C" {

// The scan and clean options handed to LoadVdb (36 bytes, little-endian).
struct EngineOptions
{
    std::int32_t executableTypes = 1; // +0
    std::int32_t allFiles = 1;        // +4
    std::int32_t unused8 = 1;         // +8
    std::int32_t unused12 = 1;        // +12
    std::int32_t archives = 0;        // +16
    std::int32_t unused20 = 1;        // +20
    std::int16_t heuristics = 0;      // +24
    std::int16_t padding26 = 0;
    std::int32_t backup = 0;      // +28
    std::int16_t cleanAction = 2; // +32
    std::int16_t padding34 = 0;
};
static_assert(sizeof(EngineOptions) == 36);
static_assert(offsetof(EngineOptions, archives) == 16);
static_assert(offsetof(EngineOptions, heuristics) == 24);
static_assert(offsetof(EngineOptions, backup) == 28);
static_assert(offsetof(EngineOptions, cleanAction) == 32);

// What QzScLastResult says about the last ScanFileVirus of the calling thread.
inline constexpr int kScResultNone = -1;      // no scan: no database loaded, or no path given
inline constexpr int kScResultClean = 0;      // scanned whole, nothing found
inline constexpr int kScResultInfected = 1;   // a signature matched
inline constexpr int kScResultSkipped = 2;    // could not be scanned (whole): detail says why
inline constexpr int kScResultNotScanned = 3; // left out on purpose: not an executable type

// The results of ScanCleanFileVirus. libclamav cannot repair files, so a clean is a deletion.
inline constexpr std::uint16_t kScCleanNothing = 0;     // not infected (or gone): nothing done
inline constexpr std::uint16_t kScCleanRepaired = 1;    // never returned: no repair exists
inline constexpr std::uint16_t kScCleanDeleted = 2;     // infected and deleted
inline constexpr std::uint16_t kScCleanNotDeleted = 3;  // infected (or unverifiable), still there
inline constexpr std::uint16_t kScCleanLeft = 4;        // infected, left as the settings say
inline constexpr std::uint16_t kScCleanAtRestart = 5;   // never returned
inline constexpr std::uint16_t kScCleanNotRepaired = 6; // repair asked, impossible, not deleted

// Loads the signatures of dbFolder (and the system database when configured) and keeps the
// options' address. 1 when loaded; 0 on failure, and then no database is loaded.
int LoadVdb(const char* dbFolder, const char* programFolder, EngineOptions* options);

// Scans one file. 1 when infected: threatName (260 bytes) gets the name without ".UNOFFICIAL",
// numberText (260 bytes) the depth of the match in decimal. 0 otherwise (both buffers emptied).
int ScanFileVirus(const char* path, char* threatName, char* numberText, int reserved);

// Cleans one file: scans it again (archives included) and, when it is infected and may be
// deleted, deletes it. Arguments: path; work (20 bytes) gets a short word of what happened
// ("deleted", "not infected", "backup failed", ...); *status gets 1 infected, 0 not infected,
// -1 not verifiable; *flag gets 1 while the file is still there, 0 once deleted; *backupNumber
// is the number for a backup in "<restoreFolder>/Virus" (a taken one is replaced by the lowest
// free number) and gets the number written, or -1 when no backup was written; restoreFolder is
// the backup root "_RESTORE"; threatName names the threat in the backup. backupFirst 1 backs
// the file up first, and a failed backup keeps the file (code 3). repair 1 asks for a repair
// (impossible). allowDelete 1 lets an unrepairable file be deleted; 0 leaves it (code 6 when a
// repair was asked, else 4). The file is also left (code 4) when the clean-action code is 2 (the
// page's value before its settings are read), or 1 while QzFree.ini [CLEAN] METHOD is "0".
// Returns a code kScClean*.
std::uint16_t ScanCleanFileVirus(const char* path, char* work, int* status, int* flag,
                                 int* backupNumber, const char* restoreFolder,
                                 const char* threatName, int backupFirst, int repair,
                                 int allowDelete);

// The window that receives the progress records of archive scans (null: none).
void QzSetParentHWnd(qz::HWND window);
// The number of signatures loaded (0 when none).
int GetPatternVersion();
// libclamav's version text, for example "1.4.6".
const char* GetEngineVersion();
// Frees the loaded database and the engine's temporary folder; scans then answer 0.
void QzFreeVdb();
// The last ScanFileVirus of this thread: a kScResult* code; detail (size bytes, may be null)
// gets the member matched, the reason of a skip, or the threat name.
int QzScLastResult(char* detail, int size);
}
