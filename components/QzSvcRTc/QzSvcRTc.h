#pragma once
// QzSvcRTc.so, the real-time client: brings the protection service's on-access detections to the
// main window and asks the service to clean them. Entry points as the main window binds them.
//
// Inside. A reader thread holds the real-time result channel: it sets READ whenever it is ready
// for a record, waits for WRITE, reads "name|path" and sets READ again at once, so the service's
// offers (five waits of 50 ms each) find a reader even while the main window is busy. A
// delivery thread sends each detection to the main window as WM_COPYDATA 8624 with a 1998-byte
// record (the threat name from byte 0, 260 UTF-16 units; the file path from byte 520, 739
// units). While the service is not there the reader tries to open the channel again every
// second, so the client may be started before the service is installed and started.
// A request thread sends the clean requests as CleanQuery ("path|name") on the real-time clean
// channel, one at a time and each path once while it waits; every clean answer comes back as
// WM_COPYDATA 8634 with a 2012-byte ServiceResult (status, the engine's two numbers, threat name
// or "UNKNOWN", path). A request that cannot reach the service is dropped (debug output).

#include "platform/types.h"
#include "platform/window.h"

extern "C" {

// Connects the main window to the real-time channel; 0 when the window is not valid. Does not
// need the service to run yet.
qz::BOOL QzSvcRealTimeCtrlInit(qz::HWND mainWindow);
// Disconnects and ends the threads.
void QzSvcRealTimeCtrlFree();
// 1: the service's named objects carry the security of the newer systems.
qz::BOOL QzSvcRealTimeCtrlIsVistaHigher();
// Queues a clean of a real-time detection (returns at once); 0 for an empty path or before Init.
qz::BOOL QzSvcRealTimeCtrlServiceRealTimeCleanQuery(const char16_t* path,
                                                    const char16_t* threatName);
}
