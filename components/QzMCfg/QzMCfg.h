#pragma once
// QzMCfg.so, the manual-scan settings client: passes the scan page's scan and clean settings to
// the protection service as control codes. Entry points as the scan page binds them, in lookup
// order. The setters return 1 when the service took the code and 0 when it cannot be reached
// (the reason goes to the debug output); every value is kept either way, and
// QzManualConfigSet() sends all kept values again (for instance once the service runs).
//
// Codes: archives 164 (on) / 165 (off), backups before cleaning 166 / 167, heuristic detections
// reported 168 / 169, real-time backups 160 / 161, and the file selection 162 (all files) / 163
// (executable types only). The service takes no action on 162 and 163: it scans every file it
// is handed, and the page's walk chooses the files. The archive codes act only once the service
// has loaded its database.

#include "platform/types.h"

extern "C" {

// Prepares the library; 0 when the service manager cannot be used at all.
qz::BOOL QzManualConfigInit();
void QzManualConfigFree();
// Sends every value given so far again; 1 when there was none or all were taken.
qz::BOOL QzManualConfigSet();
// Non-zero: back files up before real-time cleans.
qz::BOOL QzManualConfigSetRealTimeBackup(int on);
// Non-zero: all files; zero: executable types only.
qz::BOOL QzManualConfigSetScanHowTo(int allFiles);
// Non-zero: scan inside archives.
qz::BOOL QzManualConfigSetArchive(int on);
// Non-zero: back files up before cleaning them.
qz::BOOL QzManualConfigSetBackup(int on);
// Non-zero: report heuristic detections.
qz::BOOL QzManualConfigSetHeuristic(int on);
}
