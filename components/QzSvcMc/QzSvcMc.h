#pragma once
// QzSvcMc.so, the manual-scan client: the scan page hands files to the protection service and
// has its detections cleaned by it. Entry points as the scan page binds them, in lookup order.
//
// Inside. Two request threads, one on the manual scan channels and one on the manual clean
// channels, each taking its queue in order (components/QzSvcClient/request_queue.h), and one
// delivery thread that sends every result to the page window with SendMessage, in order. The
// calls below only queue and return at once.
//
// Scanning. QzSvcManualCtrlScan(path) queues the file and returns at once while fewer than
// 10 000 files wait; a walk that far ahead of the service waits in the call, handling the
// calling thread's messages meanwhile (as the walk itself does between files), so the queue's
// memory stays bounded on a scan of a whole disk. For each file the page gets:
//   WM_COPYDATA 1123 (ServiceResult 0, 0, 0, "", path) when it goes to the service;
//   WM_COPYDATA 1124 for every detection (the service's three numbers, threat name and object
//     path, which for a file inside an archive reads "archive=>inner");
//   WM_COPYDATA 1125 (0, 0, 0, "", path) when the service has finished it, or (1, 0, 0, "", path)
//     when it could not be sent (a path longer than a channel record).
// End of scan: the client cannot know when the walk ends, and a "scan complete" before that
// would end the walk (the page's FinishScan stops it). So the page marks the end of its
// hand-overs with QzSvcManualCtrlScan(null or ""): when every file handed over before the mark
// has been finished by the service, the page gets message 0x2232 (scan complete), once.
// QzSvcManualCtrlIsScannerRunning() is 1 while files wait or one is in the service.
// When the service cannot be reached (not running, database not loaded within 30 s, stopped
// meanwhile, access refused) the waiting files and the end mark are dropped and the page gets
// WM_COPYDATA 1419 (the service's scan has ended) once, until a later file reaches it again.
//
// No file goes back and forth between the engines. In the dual mode the page re-checks a
// detection (1124) with its local engine inside the 1124 handler and, when that finds it clean,
// hands the path back. Such a hand-over, made while the page is handling the 1124 of that very
// path, is dropped: the page shows the detection after its re-check anyway. Besides, a path the
// client has reported with 1124 before (the last 4096 such paths are remembered) is reported
// with WM_COPYDATA 8734 (no re-check) from then on, so even a page that re-checked later could
// bounce a file once at most. A path already waiting or in the service is not queued twice.
//
// Stopping: ScannerPause holds further files back (the file in the service finishes);
// ScannerContinue goes on; ScannerStop drops the waiting files and the end mark (no 0x2232
// follows); ScannerStart undoes a pause. Results of the file in the service are still sent.
//
// Cleaning. QzSvcManualCtrlCleanerStart(items, count) queues the ThreatItem records (2536 bytes
// each, contiguous): each object path is sent with its group text (the threat name) as a
// CleanQuery; every clean answer of the service comes back as WM_COPYDATA 8744 (its status, two
// engine numbers, threat name or "UNKNOWN", path), and when the whole list is done, message
// 0x223C (the service clean has ended), once per list, also after CleanerStop or when the service
// cannot be reached. A list given while another is being cleaned joins it: one 0x223C at the end.
//
// The private twins 0x221E, 0x2228 and 0x22E6 of the codes above are not sent; the page handles
// both forms alike. The mapped labels are kept but not written: the page shows progress from
// 1123 itself, and writing its controls from another thread would race with it.

#include "platform/types.h"
#include "platform/window.h"

extern "C" {

// Connects the client to the scan page's window; 0 when the window is not valid. Does not need
// the service: the channels are opened when the first file is handed over.
qz::BOOL QzSvcManualCtrlInit(qz::HWND page);
// Ends the threads (the page window must not be waited for by the caller's thread).
void QzSvcManualCtrlFree();
// The page's current-file, scanned, infected and cleaned labels.
void QzSvcManualCtrlGUIControlMapping(qz::HWND fileLabel, qz::HWND scannedLabel,
                                      qz::HWND infectedLabel, qz::HWND cleanedLabel);
// 1: the service's named objects carry the security of the newer systems.
qz::BOOL QzSvcManualCtrlIsVistaHigher();
qz::BOOL QzSvcManualCtrlScannerStart();
qz::BOOL QzSvcManualCtrlScannerStop();
qz::BOOL QzSvcManualCtrlScannerPause();
qz::BOOL QzSvcManualCtrlScannerContinue();
qz::BOOL QzSvcManualCtrlIsScannerRunning();
// items: count contiguous ThreatItem records; 0 when there is nothing to clean.
qz::BOOL QzSvcManualCtrlCleanerStart(const void* items, int count);
qz::BOOL QzSvcManualCtrlCleanerPause();
qz::BOOL QzSvcManualCtrlCleanerContinue();
qz::BOOL QzSvcManualCtrlCleanerStop();
qz::BOOL QzSvcManualCtrlIsCleanerRunning();
// Hands one file to the service (null or "": the end mark); returns at once, 1 when taken.
qz::BOOL QzSvcManualCtrlScan(const char16_t* path);
}
