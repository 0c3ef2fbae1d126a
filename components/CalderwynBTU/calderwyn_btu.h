#pragma once
// CalderwynBTU.so: the crash reporter the front end installs first thing at start-up.
//
// On a crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, or an exception nobody catches) it
// writes a text report into <program folder>/_LOG, "crash-YYYYmmdd-HHMMSS-PID.txt": the
// application name and version, the local time, process and thread, the signal with its code
// and fault address, flags and dump type, a back trace, the last debug lines and the
// file-backed mappings (the loaded modules); then the signal ends the program with the system's
// default action, so the exit status and the core dump rules stay the system's. Back traces
// name a program's own functions when it is linked with -rdynamic; otherwise they give module
// and offset, which addr2line resolves.
//
// Flags are kept and written into the report as given; no flag changes what is collected.
// The dump type asks on Windows for a memory image (65: data segments and indirectly
// referenced memory); on Linux the memory image is the system's core dump, so the report says
// whether core dumps are on (RLIMIT_CORE) and where the kernel puts them.
//
// Sending to the support server is a setting and off by default; see report_sender.h for the
// settings, the file names and the protocol. Reports are never sent from a crashing process:
// BT_InstallSehFilter sends earlier ones from a background thread, when the setting is on and a
// support host is set.
//
// The alternate signal stack that lets a stack overflow be reported belongs to the thread that
// calls BT_InstallSehFilter; an overflow on another thread ends the program without a report.
//
// Every call returns TRUE on success and FALSE on bad arguments (the old value then stays);
// texts are UTF-16 and kept as UTF-8, at most 255 bytes (version 127, web address 1023).

#include "platform/types.h"

#define BT_API __attribute__((visibility("default")))

extern "C" {

// Installs the crash handlers and starts sending earlier reports when that is on.
BT_API qz::BOOL BT_InstallSehFilter();
// The version written into reports (the front end gives today's date, "%Y-%m-%d").
BT_API qz::BOOL BT_SetAppVersion(const char16_t* version);
// The application name written into reports.
BT_API qz::BOOL BT_SetAppName(const char16_t* name);
// Flags, kept and written into reports.
BT_API qz::BOOL BT_SetFlags(qz::DWORD flags);
// Dump type, kept and written into reports with the core dump state.
BT_API qz::BOOL BT_SetDumpType(qz::DWORD dumpType);
// The support server reports are sent to (port 1 to 65535); replaces the setting
// "SupportServer". An empty host means none: nothing is sent.
BT_API qz::BOOL BT_SetSupportServer(const char16_t* host, qz::UINT port);
// The support web address written into reports; replaces the setting "SupportURL".
BT_API qz::BOOL BT_SetSupportURL(const char16_t* url);

} // extern "C"
