#pragma once
// QzSvcPc.so, the process-scan client: the memory phase of a manual scan, done by the
// protection service. Entry points as the scan page binds them, in lookup order.
//
// Inside. QzSvcProcessCtrlStart() walks the running processes once (platform/process.h, in pid
// order) and queues the image file of each, once per file: several processes of one program
// are one request. Images that cannot be read ("<unknown>": kernel threads, other users'
// processes without the right to look) and images whose file has been deleted since the start
// (" (deleted)") are left out: the service scans files by path. A request thread sends each
// image path as a ScanQuery on the process scan channel and a delivery thread sends the results
// to the page window with SendMessage, in order:
//   WM_COPYDATA 8934 for every detection (ServiceResult: 3, the engine's two numbers, the threat
//     name, the image path), which the page shows as a memory-scan line;
//   message 0x22FA once every image has been finished: the memory scan has ended. It also comes
//     when the service cannot be reached (not running, database not loaded within 30 s, stopped
//     meanwhile): the phase never waits for ever on a service that is not there.
// A Start while a walk is still running adds the processes not yet queued; one 0x22FA ends both.
// QzSvcProcessCtrlStop() drops the images not yet sent; the one in the service finishes and its
// detections are still sent, but no 0x22FA follows (the page has ended the phase itself), so a
// late end can never cut short the memory phase of the next scan.
// The private twin 0x22E6 of code 8934 is not sent. The mapped label is kept but not written.

#include "platform/types.h"
#include "platform/window.h"

extern "C" {

// Connects the client to the scan page's window; 0 when the window is not valid. Does not need
// the service.
qz::BOOL QzSvcProcessCtrlInit(qz::HWND page);
// Ends the threads.
void QzSvcProcessCtrlFree();
// Starts the memory scan (returns at once).
qz::BOOL QzSvcProcessCtrlStart();
// Stops it (returns at once).
qz::BOOL QzSvcProcessCtrlStop();
// 1: the service's named objects carry the security of the newer systems.
qz::BOOL QzSvcProcessCtrlIsVistaHigher();
// The page's current-file label.
void QzSvcProcessCtrlGUIControlMapping(qz::HWND fileLabel);
}
