#pragma once
// QzCleanX.so: the garbage cleaner. QzCleanerStart searches, for the user running it, what can
// go without anyone missing it, and reports each finding to the parent window as WM_COPYDATA
// (wParam 0; lpData the text in the ANSI code page with its terminating NUL, cbData counting it):
//
//   dwData 1299: an unneeded file, its absolute path
//   dwData 1309: a stale registry-store value, "[" ROOT "\" key "]" value name "=" data
//
// Unneeded files, each a regular file (never a symbolic link, socket, fifo or device) owned by
// the user, on a real file system (no virtual file systems, no crossing into other mounts), and
// open in no process the user can see (/proc/PID/fd and the mapped files of /proc/PID/maps;
// processes of other users cannot be seen without root):
//   - thumbnail caches: everything below $XDG_CACHE_HOME/thumbnails and ~/.thumbnails;
//   - stale temporary files: below /tmp and $TMPDIR (not when $TMPDIR is the home folder, holds
//     it or an XDG user folder), in folders owned by the user, untouched for 7 days;
//   - old crash reports: /var/crash/ *.crash, untouched for 7 days;
//   - core dumps: "core" or "core.<digits>" with an ELF core header in the home folder or up to
//     three folders below it (hidden folders left out), untouched for 7 days;
//   - partial downloads: *.part, *.crdownload, *.partial (any letter case) directly in the
//     download folder (xdg-user-dirs, and ~/Downloads), untouched for 2 days.
// "Untouched" means the newest of the last access, modification and status change times.
//
// Stale registry-store values (REG_SZ / REG_EXPAND_SZ) in the startup tool's keys
//   HKEY_CURRENT_USER\SOFTWARE\Microsoft\Windows\CurrentVersion\RunFile\Exclusion
//   HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\RunFile\Exclusion
//   HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\RunFile\Save
// whose command starts with an absolute program path that no longer exists while its folder
// does (so an unmounted drive never counts as gone). Commands with '%' or a program given by
// bare name are never judged. The Run keys are left to the scan page's own autostart check.
//
// Nothing is reported that the cleaning could not handle exactly: texts over 519 bytes, texts
// with '|' (the page splits its lines there), paths the ANSI code page cannot carry, registry
// values whose name holds '"', '=', ']' or a control character, and data over 499 bytes.
//
// Test seams (environment): QZ_CLEANX_TEST_ROOT puts the fixed system folders (/tmp,
// /var/crash) below that folder; QZ_CLEANX_TEST_NOW (seconds since 1970) is the clock of the
// age rules.

#include "platform/window.h"

// The WM_COPYDATA codes of the reports.
inline constexpr unsigned kQzCleanerFileCode = 1299;
inline constexpr unsigned kQzCleanerRegistryCode = 1309;

extern "C" {

// The window that receives the reports (null: none).
void QzCleanerSetParentHWnd(qz::HWND parent);
// Runs the whole search on the calling thread, sending each finding as it is found. Returns
// the number of findings sent, or -1 when no parent window is set or a search is already
// running. A paused search (QzCleanerPause) returns early with the findings sent so far.
int QzCleanerStart();
// Pauses the search. Called on the search's own thread (re-entrantly, while a finding is being
// sent) or while no search runs, the running search ends at its next step and later searches
// return at once until QzCleanerContinue: the scan page stops with it and may unload the module
// right after, so nothing may stay running inside its thread. From another thread the search
// waits at its next step until QzCleanerContinue.
void QzCleanerPause();
// Resumes a paused search and lets new searches run.
void QzCleanerContinue();
// 1 when the path (ANSI) is still a finding of the file rules above, checked afresh (no
// symbolic link on the way, owner, age, not open in any process); 0 otherwise. The cleaning
// asks this right before it deletes a 1299 finding.
int QzCleanerIsSafeToDelete(const char* path);

} // extern "C"
