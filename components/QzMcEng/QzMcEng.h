#pragma once
// QzMcEng.so: the malware engine. It loads the rule database of Vdb/mc (rules.mcr and the YARA
// files it names, see resources/Vdb/README.md), scans the registry store and the user's
// persistence places, the browsers' cookie databases and the user's files, and reports to the
// parent window with message 0x40A (lParam: an 8-bit text, valid during the call):
//
//   progress:   the item being looked at, with no '|'
//   "0" form:   kind|object|threat|number|data|handle|extra   (kind 0: registry-like item)
//   "2" form:   2|path|threat|number|folder flag|extra          (a malicious file)
//
// The scans run on the caller's thread to the end. Texts are in the ANSI code page (the
// locale's, UTF-8 on Linux: path bytes as they are).

#include <cstdint>
#include <string>

#include "platform/registry.h"
#include "platform/window.h"

// The message that carries reports to the parent window.
inline constexpr qz::UINT kQzMcReportMessage = 0x40A;

// The "registry root handle" values of reports (the 32-bit handle field of a ThreatItem). The
// registry roots keep their classic numbers; the persistence places and the cookie stores have
// values of their own, which QzMcCleanRegistry takes back with the object text of the report.
enum QzMcHandle : std::uint32_t {
    kQzMcClassesRoot = 0x80000000u,
    kQzMcCurrentUser = 0x80000001u,
    kQzMcLocalMachine = 0x80000002u,
    kQzMcUsers = 0x80000003u,
    kQzMcCurrentConfig = 0x80000005u,
    kQzMcAutostart = 0x51A70001u,      // object: the .desktop file of ~/.config/autostart
    kQzMcSystemdUnit = 0x51A70002u,    // object: the unit file of ~/.config/systemd/user
    kQzMcCrontab = 0x51A70003u,        // object: "file^line^text" of the user's crontab spool
    kQzMcCronFile = 0x51A70004u,       // object: "file^line^text" of ~/.config/cron files
    kQzMcShellFile = 0x51A70005u,      // object: "file^line^text" of a shell start file
    kQzMcPreload = 0x51A70006u,        // object: "/etc/ld.so.preload^entry"
    kQzMcFirefoxCookie = 0x51A70010u,  // object: "cookies.sqlite path^host"
    kQzMcChromiumCookie = 0x51A70011u, // object: "Cookies path^host"
};

namespace qz::mceng {

// The registry root of a handle value, null when the value is not a registry root.
HKEY rootOfHandle(std::uint32_t handle);
// The handle value of a registry root, 0 for another key.
std::uint32_t handleOfRoot(HKEY root);

// Deletion at the next start: QzMcDeleteAtRebooting appends the path to this file of the
// user ($XDG_STATE_HOME/brevanthorix/delete_at_restart.txt, one path a line, UTF-8 bytes),
// and the front end (or the service, on the user's behalf) calls carryOutDeletesAtRestart.
std::string deleteAtRestartRecordPath();
// Adds a path to the record (written whole through a temporary file); false for an empty or
// relative path, one with a line break, or when the record cannot be written.
[[nodiscard]] bool recordDeleteAtRestart(const std::string& path);
// Deletes every listed file or empty folder still there (a symbolic link is removed as itself,
// never followed; as root only entries owned by the record's owner), then clears the record.
// Returns the number of entries deleted.
int carryOutDeletesAtRestart(const std::string& recordPath = deleteAtRestartRecordPath());

} // namespace qz::mceng

extern "C" {

// Loads the database of folder (the program's Vdb; the rules are in its "mc" subfolder). 1 when
// at least one rule loaded, 0 when none did; bad lines are skipped and logged with their line.
int QzMcLoadVdb(const char* vdbFolder);
// The engine's version text ("1.0.0"), owned by the engine.
const char* QzMcGetEngineVersion();
// The number of rules loaded (rules.mcr lines plus YARA rules).
unsigned int QzMcGetPatternVersion();
// Scans the registry store and the persistence places; returns the number of findings, -1
// when no database is loaded.
int QzMcScanRegistry();
// Scans the cookies of Firefox and Chromium-family profiles; findings, or -1 without database.
int QzMcScanCookie();
// Scans the home folder's files with the YARA rules; findings, or -1 without database.
int QzMcScanFile();
// Releases the database (ignored while a scan runs on this thread; it is freed after it).
void QzMcFreeVdb();
// Removes a reported item: handle and object as reported, mode 0-5 from the data text
// (0 key, 1 value, 2 data: delete; 3 empty the key, 4 empty the value, 5 set the data to the
// replacement part). 1 when removed, 0 when not (missing item, file held by the browser,
// no right to write), -1 for bad arguments.
int QzMcCleanRegistry(std::uint32_t handle, const char* object, int mode);
// Records the file for deletion at the next start; 1 recorded, 0 failed.
int QzMcDeleteAtRebooting(const char* path);
// Ends every process whose image is that file (never pid 1 or this process); the number ended,
// -1 for a bad path.
int QzMcKillProcess(const char* path);
// Deletes a folder tree without following symbolic links; 1 done, 0 failed (the root folder,
// a relative path or an entry that could not be removed).
int QzMcDelTree(const char* path);
// The window that receives the reports (null: none).
void QzMcSetParentHWnd(qz::HWND parent);
// Pauses the running scan. From another thread the scan waits until QzMcScanContinue; on the
// scan's own thread (re-entrantly, while it sends a report) the running area ends at once,
// since nothing could resume it there without trapping the caller under the scan, and later
// areas return at once until QzMcScanContinue.
void QzMcScanPause();
// Resumes a paused scan and lets new scans run.
void QzMcScanContinue();

} // extern "C"
