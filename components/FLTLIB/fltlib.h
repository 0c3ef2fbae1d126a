#pragma once
// FLTLIB.so: on-access file scanning and process events for the protection service.
//
// On Linux the filter is a fanotify group of permission events (FAN_CLASS_CONTENT,
// FAN_OPEN_PERM and, where the kernel has it, FAN_OPEN_EXEC_PERM) and the kernel's process
// connector (netlink). Both need root (CAP_SYS_ADMIN for fanotify, CAP_NET_ADMIN for the
// connector).
//
// Status codes: a value >= 0 is success; a failure is a negated errno value (FL_STATUS_*).
//
// Every permission event is answered. An open is let through (FAN_ALLOW) unless the
// file-system protection rule or the on-access callback's answer denies it (FAN_DENY: the
// opener gets EPERM; see FL_OPTION_NOTIFY_ONLY); an event that
// waits for a slot, or whose callback runs longer than the scan timeout, is answered "allow"
// when the timeout passes and the callback's late answer is dropped. Opens made by this
// library's own process (any of its threads) are let through at once and never reported.

#include <stdint.h>

#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define FL_API __attribute__((visibility("default")))

// ----- Status codes -----------------------------------------------------------------------

#define FL_STATUS_SUCCESS 0
#define FL_STATUS_ACCESS_DENIED (-1) // the caller lacks the privilege fanotify needs
#define FL_STATUS_NOT_FOUND (-2)     // no such process, folder or list entry
#define FL_STATUS_NO_MEMORY (-12)
#define FL_STATUS_BUSY (-16)              // the scanner already runs
#define FL_STATUS_NO_WATCH (-19)          // not one mount or folder could be watched
#define FL_STATUS_INVALID_PARAMETER (-22) // bad option value, length, text or argument
#define FL_STATUS_NOT_SUPPORTED (-95)     // unknown option id, or the kernel lacks the feature

// ----- Callbacks ---------------------------------------------------------------------------

// The handle is a file descriptor; FL_NO_HANDLE clears it.
#define FL_NO_HANDLE (-1)

// Answers of the on-access callback.
#define FL_ANSWER_CONTINUE 1  // let the open go on; the file is not known to be clean
#define FL_ANSWER_CLEAN 2     // let the open go on and remember the file as clean (cache)
#define FL_ANSWER_DENY 3      // refuse the open or exec (EPERM), unless notify only is set
#define FL_ANSWER_NO_HANDLE 6 // the handle was missing; let the open go on

// A file was opened. slot: 0..5, each slot used by one thread at a time. context: the
// opener's process id. path: the file's path as the opener named it (null when it cannot be
// read). handle: points at a read-only descriptor of the file (int64); the library closes it
// after the call unless the callback set *handle to another value (FL_NO_HANDLE), which hands
// the descriptor over to the callback. id1: the opener's process id; id2: a number unique to
// this open for the life of the scanner. Any answer other than FL_ANSWER_CLEAN and
// FL_ANSWER_DENY lets the open go on.
typedef int32_t (*FlOnAccessScanCallback)(uint32_t slot, uint64_t context, const char16_t* path,
                                          int64_t* handle, uint64_t id1, uint64_t id2);
// The library is done with the open (id1, id2) that it handed to the on-access callback: it
// has been answered and the library's descriptor is closed or was taken. The answer is ignored.
typedef int32_t (*FlCloseNotifyCallback)(uint64_t id1, uint64_t id2);
// A process started (kind FL_PROCESS_CREATED, on exec) or ended (FL_PROCESS_ENDED).
// imagePath: the target of /proc/PID/exe, "<unknown>" when it cannot be read. An exec is
// reported as the end of the old image followed by the start of the new one, so lists kept
// by process id never keep a process that became another program. The answer is ignored.
typedef int32_t (*FlProcessNotifyCallback)(uint32_t pid, const char16_t* imagePath, uint32_t kind);
// The "no action" and "allow" callbacks: kept so that they can be given, never called (no
// Linux event corresponds to them).
typedef int32_t (*FlUnusedCallback)(void);

#define FL_PROCESS_ENDED 1
#define FL_PROCESS_CREATED 2

// ----- Option ids --------------------------------------------------------------------------
// FlSetOpt(option, 0, value): callbacks take the function's address as the value (0 removes
// it); numbers are in the value's low 32 bits. FlSetOptVarlen(option, 0, length, data): texts
// are UTF-16 without a terminator, the length in bytes. Options may be set at any time unless
// noted.

// Callbacks.
#define FL_OPTION_NO_ACTION_CALLBACK_1 0x10001001u // stored, never called
#define FL_OPTION_NO_ACTION_CALLBACK_2 0x10001002u // stored, never called
#define FL_OPTION_NO_ACTION_CALLBACK_3 0x10001003u // stored, never called
#define FL_OPTION_NO_ACTION_CALLBACK_4 0x10001004u // stored, never called
#define FL_OPTION_ALLOW_CALLBACK_6 0x10001006u     // stored, never called
#define FL_OPTION_ALLOW_CALLBACK_7 0x10001007u     // stored, never called
#define FL_OPTION_ALLOW_CALLBACK_8 0x10001008u     // stored, never called
#define FL_OPTION_NO_ACTION_CALLBACK_A 0x1000100au // stored, never called
#define FL_OPTION_PROCESS_NOTIFY_CALLBACK 0x1000100eu
#define FL_OPTION_CLOSE_NOTIFY_CALLBACK 0x1000100fu
#define FL_OPTION_ON_ACCESS_SCAN_CALLBACK 0x10001012u

// Scanner settings without a Linux counterpart: the value is stored and has no effect.
#define FL_OPTION_SETTING_103 0x2000103u
#define FL_OPTION_SETTING_107 0x2000107u
#define FL_OPTION_SETTING_111 0x2000111u
#define FL_OPTION_SETTING_112 0x2000112u
#define FL_OPTION_SETTING_114 0x2000114u
#define FL_OPTION_SETTING_119 0x2000119u

// Exempted processes (value: process id). Their opens are let through without scanning and
// are not subject to file-system protection. An entry is bound to the process's start time and
// image file, so neither a reused process id nor a process that execs another program keeps it;
// a process that ends leaves every list.
#define FL_OPTION_EXCEPTION_ADD 0x2000700u // fails with FL_STATUS_NOT_FOUND if not running
#define FL_OPTION_EXCEPTION_REMOVE 0x2000701u
#define FL_OPTION_SECOND_EXCEPTION_ADD 0x2000702u // removed by FL_OPTION_EXCEPTION_RELEASE_ALL
#define FL_OPTION_HELPER_ADD 0x2000708u
#define FL_OPTION_HELPER_REMOVE 0x2000709u
#define FL_OPTION_EXCEPTION_RELEASE_ALL 0x200070eu // empties the three lists above

// Process protection. Linux cannot keep root from ending a process, so the list is kept
// (and can be cleared) but nothing is enforced; the first use says so in the debug output.
#define FL_OPTION_PROCESS_PROTECTION_SETTING 0x2000901u // stored
#define FL_OPTION_PROCESS_PROTECTION_ADD 0x2000902u     // value: process id
#define FL_OPTION_PROCESS_PROTECTION_REMOVE 0x2000903u  // value: process id, one occurrence
#define FL_OPTION_PROCESS_PROTECTION_CLEAR 0x2000904u

// File-system protection: an open of a file under a protected folder by a process that is not
// exempted is refused unless it is known to be read-only (see fltlib.cpp for how the open's
// mode is learned). 0 switches the rule off, any other value on (the default).
#define FL_OPTION_FILE_PROTECTION_SETTING 0x2000501u
#define FL_OPTION_FILE_PROTECTION_ADD_FOLDER 0x2000502u // FlSetOptVarlen: absolute folder path
#define FL_OPTION_FILE_PROTECTION_CLEAR 0x2000505u

// On-access scan exclusions and cache.
#define FL_OPTION_EXCLUDED_FOLDERS_CLEAR 0x2000d04u
#define FL_OPTION_EXCLUDED_EXTENSIONS_CLEAR 0x2000d14u
// Forgets every file found clean: the filter's cache and the kernel's ignore marks. The service
// sends it when the signatures change (and at control 128).
#define FL_OPTION_SCAN_CACHE_CLEAR 0x2010101u

// Options of this library.
// FlSetOptVarlen: the mount points and folders to watch, separated by ';' (empty: the
// registry value HKLM\SOFTWARE\Calderwyn\BrevanthorixFree\Filter "WatchMounts" of the same
// form, or, without it, every real file system). Takes effect at the next FlStartScanner2.
// A mount point is watched whole; a folder with the folders below it that exist at the start.
#define FL_OPTION_WATCH_LIST 0x2000e01u
// FlSetOpt: the scan timeout in milliseconds, 1..600000 (default 5000).
#define FL_OPTION_SCAN_TIMEOUT 0x2000e02u
// FlSetOptVarlen: add an absolute folder whose files are not scanned.
#define FL_OPTION_EXCLUDED_FOLDER_ADD 0x2000e03u
// FlSetOptVarlen: add a file extension ("log" or ".log") whose files are not scanned.
#define FL_OPTION_EXCLUDED_EXTENSION_ADD 0x2000e04u
// FlSetOpt: 1 lets the open of a file the callback answers FL_ANSWER_DENY for go on (the
// callback has reported it: notify only), 0 refuses it (the default). FlStartScanner2 sets it
// from the registry value HKLM\SOFTWARE\Calderwyn\BrevanthorixFree\Filter "NotifyOnly"
// (REG_DWORD, non-zero: notify only), a key only root can write in a system installation.
#define FL_OPTION_NOTIFY_ONLY 0x2000e05u
// FlSetOpt: 1 hands opens to the on-access callback (the default), 0 lets every open go on
// unscanned. Where every watch is a mount, off also takes the mount marks away, so that opens
// no longer come to user space at all; the protected folders stay marked for the file-system
// protection rule (process events come from the process connector and need no mark).
#define FL_OPTION_ON_ACCESS_SCANNING 0x2000e06u

// ----- Functions ---------------------------------------------------------------------------

// *registered: non-zero when fanotify permission events can be had (privilege and kernel
// support); *other: non-zero when the process connector can be joined. Either pointer may be
// null. Status >= 0 unless both are null.
FL_API int32_t FlQueryDriver(uint8_t* registered, uint8_t* other);
// Sets a numeric or callback option (see the option ids).
FL_API int32_t FlSetOpt(uint32_t option, uint32_t reserved, uint64_t value);
// Sets a text option; length in bytes.
FL_API int32_t FlSetOptVarlen(uint32_t option, uint32_t reserved, uint32_t length,
                              const void* data);
// Starts the scanner: mode must be 1 (on-access scanning with process events), highestSlot
// 0..5 gives slots 0..highestSlot (the service passes 5: six slots). The other arguments have
// no meaning on Linux and are ignored. Marks the watched mounts or folders, starts one thread
// per slot, and joins the process connector (without it, for want of privilege, the scanner
// runs without process events and says so in the debug output).
FL_API int32_t FlStartScanner2(uint32_t mode, uint32_t highestSlot, uint32_t argument3,
                               uint32_t argument4, uint32_t argument5, uint32_t argument6,
                               uint32_t argument7);
// Stops the scanner: removes the marks, answers every waiting event "allow", waits for the
// callbacks that run to return and ends the threads. No callback runs after it returns.
// Stopping a scanner that does not run succeeds; from a callback it fails (FL_STATUS_BUSY).
FL_API int32_t FlStopScanner(void);

#ifdef __cplusplus
}
#endif
