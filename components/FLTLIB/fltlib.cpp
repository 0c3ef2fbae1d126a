// FLTLIB.so: the exported calls over the fanotify and process-connector monitors.
//
// How the filter decides, in the order an event meets the rules:
//  1. An open by this process (any thread) is let through at once: the service's and the
//     engine's own reads never wait for themselves.
//  2. Only regular files are looked at; everything else is let through.
//  3. File-system protection. fanotify does not report the mode of the open it holds: the
//     descriptor it gives us is its own read-only one. The opener, though, waits inside its
//     system call for our answer, so /proc/TID/syscall (the event names the thread) shows the
//     call and its arguments as the kernel took them. open, openat, creat and
//     open_by_handle_at carry their flags in registers, which nothing can change while the
//     thread waits; exec calls only read. Under a protected folder, a process that is not
//     exempted is refused (EPERM) unless its open is known to be read-only: write modes,
//     O_TRUNC, O_CREAT, openat2 (whose flags live in memory that another thread could change
//     after the kernel copied them), io_uring and kernel-internal opens (a core dump) are
//     refused. The opener is caught a moment before it sleeps on the event at times, when the
//     kernel shows "running" instead of its call: then it is read again (bounded). What an
//     open cannot see is not covered: unlink, rename, truncate by path, chmod, times set by
//     path, and names reached through a hard link or a bind mount outside the folder.
//  4. Exempted processes, excluded folders and extensions, and files in the clean cache are
//     let through unscanned. Where every watch is a mount (the default), a file found clean
//     also gets a fanotify ignore mark (see CleanFiles in filter_policy.h): the kernel then
//     lets its opens through without asking, until the file is modified or closed after a
//     write, or the cache is cleared (FL_OPTION_SCAN_CACHE_CLEAR flushes every ignore mark).
//     Files under a protected folder never get one, so rule 3 sees all their opens.
//  5. Everything else waits for a slot and the on-access callback, at most the scan timeout.
//     The callback's FL_ANSWER_DENY refuses the open (EPERM), unless the NotifyOnly setting
//     lets it go on; a scan that outlasts the timeout, or a callback that fails, lets it go on,
//     so that no opener ever waits longer than the timeout for us.
//
// Who the opener is. The service exempts the product's programs by process id when the
// process-notify callback tells it one started. The process connector reports an exec a
// little after the new program already runs, so a program that writes its files at once could
// be judged before its exemption existed, and refused.
// Before rules 3 and 4 judge a process that started since the scanner did, its current image
// is therefore reported from the event thread itself (once per image: the connector's own
// report of the same exec is then dropped), and the lists are asked again.
//
// Exec. Where the kernel has FAN_OPEN_EXEC_PERM (Linux 5.0), an exec open comes first as that
// event and then as FAN_OPEN_PERM for the same open: the first is scanned (a refusal makes the
// exec fail with EPERM), the second let through when the first was. File-system protection
// never refuses an exec open: it only reads.
//
// What fanotify cannot stop. Permission events exist for opens (and exec opens) only. A
// protected file can still be renamed, unlinked, replaced by a rename over it, linked, chmod-ed
// or truncated by path by anyone the file system's own permissions allow; in a system
// installation that is root alone, since the program folder is root-owned and writable by root
// only. The protection keeps a non-exempt process from opening the product's files to write
// them; it is not a barrier against root.

#include "components/FLTLIB/fltlib.h"

#include <cstring>
#include <memory>
#include <mutex>

#include <sys/fanotify.h>
#include <fcntl.h>
#include <unistd.h>

#include "components/FLTLIB/access_monitor.h"
#include "components/FLTLIB/filter_policy.h"
#include "components/FLTLIB/process_monitor.h"
#include "platform/debug.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

using namespace qz::fltlib;

constexpr std::uint32_t kMaxTextBytes = 65536;
constexpr std::uint32_t kMaxTimeoutMs = 600000;
constexpr const char16_t* kFilterKey = u"SOFTWARE\\Calderwyn\\BrevanthorixFree\\Filter";

struct Library
{
    FilterPolicy policy;
    std::mutex lifecycle;
    std::unique_ptr<AccessMonitor> access;
    std::unique_ptr<ProcessMonitor> process;
};

Library& library()
{
    static Library* instance = new Library; // never destroyed: its threads may outlive main
    return *instance;
}

void say(const std::string& line)
{
    qz::debug::output("FLTLIB: " + line);
}

template <typename Callback> Callback toCallback(std::uint64_t value)
{
    return reinterpret_cast<Callback>(static_cast<std::uintptr_t>(value));
}

// HKLM\...\Filter "WatchMounts": REG_SZ with ';' between entries, or REG_MULTI_SZ.
std::vector<std::string> registryWatchList()
{
    qz::HKEY key = nullptr;
    if (qz::RegOpenKeyExW(qz::HKEY_LOCAL_MACHINE, kFilterKey, 0, qz::KEY_QUERY_VALUE, &key) !=
        qz::ERROR_SUCCESS)
        return {};
    qz::DWORD type = 0;
    qz::DWORD size = 0;
    std::vector<qz::BYTE> data;
    qz::LONG result = qz::RegQueryValueExW(key, u"WatchMounts", nullptr, &type, nullptr, &size);
    if (result == qz::ERROR_SUCCESS && size > 0) {
        data.resize(size);
        result = qz::RegQueryValueExW(key, u"WatchMounts", nullptr, &type, data.data(), &size);
    }
    qz::RegCloseKey(key);
    if (result != qz::ERROR_SUCCESS || data.empty() ||
        (type != qz::REG_SZ && type != qz::REG_EXPAND_SZ && type != qz::REG_MULTI_SZ))
        return {};
    std::u16string wide(size / 2, u'\0');
    std::memcpy(wide.data(), data.data(), wide.size() * 2);
    for (auto& c : wide)
        if (c == u'\0')
            c = u';';
    std::vector<std::string> out;
    for (const auto& piece : splitList(qz::text::toUtf8(wide))) {
        if (const auto folder = normalizeFolder(piece))
            out.push_back(*folder);
        else
            say("WatchMounts entry is not an absolute path: " + piece);
    }
    return out;
}

// HKLM\...\Filter "NotifyOnly": a REG_DWORD, non-zero to let an infected file's open go on (it
// is still reported). Absent or of another type: opens of infected files are refused.
bool registryNotifyOnly()
{
    qz::HKEY key = nullptr;
    if (qz::RegOpenKeyExW(qz::HKEY_LOCAL_MACHINE, kFilterKey, 0, qz::KEY_QUERY_VALUE, &key) !=
        qz::ERROR_SUCCESS)
        return false;
    qz::DWORD type = 0;
    qz::DWORD value = 0;
    qz::DWORD size = sizeof value;
    const qz::LONG result = qz::RegQueryValueExW(key, u"NotifyOnly", nullptr, &type,
                                                 reinterpret_cast<qz::BYTE*>(&value), &size);
    qz::RegCloseKey(key);
    if (result == qz::ERROR_SUCCESS && type != qz::REG_DWORD)
        say("NotifyOnly is not a REG_DWORD; infected files are refused");
    return result == qz::ERROR_SUCCESS && type == qz::REG_DWORD && size == sizeof value &&
           value != 0;
}

// The options FlSetOpt takes, so that FlSetOptVarlen can tell a misused id from an unknown one.
bool isNumericOption(std::uint32_t option)
{
    constexpr std::uint32_t kOptions[] = {FL_OPTION_NO_ACTION_CALLBACK_1,
                                          FL_OPTION_NO_ACTION_CALLBACK_2,
                                          FL_OPTION_NO_ACTION_CALLBACK_3,
                                          FL_OPTION_NO_ACTION_CALLBACK_4,
                                          FL_OPTION_ALLOW_CALLBACK_6,
                                          FL_OPTION_ALLOW_CALLBACK_7,
                                          FL_OPTION_ALLOW_CALLBACK_8,
                                          FL_OPTION_NO_ACTION_CALLBACK_A,
                                          FL_OPTION_PROCESS_NOTIFY_CALLBACK,
                                          FL_OPTION_CLOSE_NOTIFY_CALLBACK,
                                          FL_OPTION_ON_ACCESS_SCAN_CALLBACK,
                                          FL_OPTION_SETTING_103,
                                          FL_OPTION_SETTING_107,
                                          FL_OPTION_SETTING_111,
                                          FL_OPTION_SETTING_112,
                                          FL_OPTION_SETTING_114,
                                          FL_OPTION_SETTING_119,
                                          FL_OPTION_EXCEPTION_ADD,
                                          FL_OPTION_EXCEPTION_REMOVE,
                                          FL_OPTION_SECOND_EXCEPTION_ADD,
                                          FL_OPTION_HELPER_ADD,
                                          FL_OPTION_HELPER_REMOVE,
                                          FL_OPTION_EXCEPTION_RELEASE_ALL,
                                          FL_OPTION_PROCESS_PROTECTION_SETTING,
                                          FL_OPTION_PROCESS_PROTECTION_ADD,
                                          FL_OPTION_PROCESS_PROTECTION_REMOVE,
                                          FL_OPTION_PROCESS_PROTECTION_CLEAR,
                                          FL_OPTION_FILE_PROTECTION_SETTING,
                                          FL_OPTION_FILE_PROTECTION_CLEAR,
                                          FL_OPTION_EXCLUDED_FOLDERS_CLEAR,
                                          FL_OPTION_EXCLUDED_EXTENSIONS_CLEAR,
                                          FL_OPTION_SCAN_CACHE_CLEAR,
                                          FL_OPTION_SCAN_TIMEOUT,
                                          FL_OPTION_NOTIFY_ONLY,
                                          FL_OPTION_ON_ACCESS_SCANNING};
    for (const std::uint32_t known : kOptions)
        if (known == option)
            return true;
    return false;
}

bool fanotifyAvailable()
{
    const int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace

extern "C" {

int32_t FlQueryDriver(uint8_t* registered, uint8_t* other)
{
    if (!registered && !other)
        return FL_STATUS_INVALID_PARAMETER;
    if (registered)
        *registered = fanotifyAvailable() ? 1 : 0;
    if (other)
        *other = ProcessMonitor::available() ? 1 : 0;
    return FL_STATUS_SUCCESS;
}

int32_t FlSetOpt(uint32_t option, uint32_t reserved, uint64_t value)
{
    if (reserved != 0)
        return FL_STATUS_INVALID_PARAMETER;
    FilterPolicy& policy = library().policy;
    switch (option) {
    case FL_OPTION_NO_ACTION_CALLBACK_1:
    case FL_OPTION_NO_ACTION_CALLBACK_2:
    case FL_OPTION_NO_ACTION_CALLBACK_3:
    case FL_OPTION_NO_ACTION_CALLBACK_4:
    case FL_OPTION_ALLOW_CALLBACK_6:
    case FL_OPTION_ALLOW_CALLBACK_7:
    case FL_OPTION_ALLOW_CALLBACK_8:
    case FL_OPTION_NO_ACTION_CALLBACK_A:
    case FL_OPTION_SETTING_103:
    case FL_OPTION_SETTING_107:
    case FL_OPTION_SETTING_111:
    case FL_OPTION_SETTING_112:
    case FL_OPTION_SETTING_114:
    case FL_OPTION_SETTING_119:
        policy.storeValue(option, value);
        return FL_STATUS_SUCCESS;
    case FL_OPTION_ON_ACCESS_SCAN_CALLBACK:
        policy.onAccessScan = toCallback<FlOnAccessScanCallback>(value);
        return FL_STATUS_SUCCESS;
    case FL_OPTION_CLOSE_NOTIFY_CALLBACK:
        policy.closeNotify = toCallback<FlCloseNotifyCallback>(value);
        return FL_STATUS_SUCCESS;
    case FL_OPTION_PROCESS_NOTIFY_CALLBACK:
        policy.processNotify = toCallback<FlProcessNotifyCallback>(value);
        return FL_STATUS_SUCCESS;
    case FL_OPTION_EXCEPTION_ADD:
        return policy.addException(ExceptionKind::Exception, value);
    case FL_OPTION_EXCEPTION_REMOVE:
        return policy.removeException(ExceptionKind::Exception, value);
    case FL_OPTION_SECOND_EXCEPTION_ADD:
        return policy.addException(ExceptionKind::Second, value);
    case FL_OPTION_HELPER_ADD:
        return policy.addException(ExceptionKind::Helper, value);
    case FL_OPTION_HELPER_REMOVE:
        return policy.removeException(ExceptionKind::Helper, value);
    case FL_OPTION_EXCEPTION_RELEASE_ALL:
        policy.releaseExceptions();
        return FL_STATUS_SUCCESS;
    case FL_OPTION_PROCESS_PROTECTION_SETTING:
        policy.sayProcessProtectionIsNotEnforced();
        policy.storeValue(option, value);
        return FL_STATUS_SUCCESS;
    case FL_OPTION_PROCESS_PROTECTION_ADD:
        return policy.addProtectedProcess(value);
    case FL_OPTION_PROCESS_PROTECTION_REMOVE:
        return policy.removeProtectedProcess(value);
    case FL_OPTION_PROCESS_PROTECTION_CLEAR:
        policy.clearProtectedProcesses();
        return FL_STATUS_SUCCESS;
    case FL_OPTION_FILE_PROTECTION_SETTING:
        policy.setFileProtection((value & 0xffffffffu) != 0);
        return FL_STATUS_SUCCESS;
    case FL_OPTION_FILE_PROTECTION_CLEAR:
        policy.clearProtectedFolders();
        return FL_STATUS_SUCCESS;
    case FL_OPTION_EXCLUDED_FOLDERS_CLEAR:
        policy.clearExcludedFolders();
        return FL_STATUS_SUCCESS;
    case FL_OPTION_EXCLUDED_EXTENSIONS_CLEAR:
        policy.clearExcludedExtensions();
        return FL_STATUS_SUCCESS;
    case FL_OPTION_SCAN_CACHE_CLEAR:
        policy.cache.clear();
        return FL_STATUS_SUCCESS;
    case FL_OPTION_SCAN_TIMEOUT:
        if (value == 0 || value > kMaxTimeoutMs)
            return FL_STATUS_INVALID_PARAMETER;
        policy.scanTimeoutMs = static_cast<std::uint32_t>(value);
        return FL_STATUS_SUCCESS;
    case FL_OPTION_NOTIFY_ONLY:
        if (value > 1)
            return FL_STATUS_INVALID_PARAMETER;
        policy.notifyOnly = value == 1;
        return FL_STATUS_SUCCESS;
    case FL_OPTION_ON_ACCESS_SCANNING:
        if (value > 1)
            return FL_STATUS_INVALID_PARAMETER;
        policy.onAccessScanning = value == 1;
        policy.wakeScanner(); // the dispatcher changes the marks
        return FL_STATUS_SUCCESS;
    case FL_OPTION_FILE_PROTECTION_ADD_FOLDER:
    case FL_OPTION_WATCH_LIST:
    case FL_OPTION_EXCLUDED_FOLDER_ADD:
    case FL_OPTION_EXCLUDED_EXTENSION_ADD:
        return FL_STATUS_INVALID_PARAMETER; // texts come through FlSetOptVarlen
    default:
        return FL_STATUS_NOT_SUPPORTED;
    }
}

int32_t FlSetOptVarlen(uint32_t option, uint32_t reserved, uint32_t length, const void* data)
{
    if (reserved != 0 || length > kMaxTextBytes)
        return FL_STATUS_INVALID_PARAMETER;
    FilterPolicy& policy = library().policy;
    switch (option) {
    case FL_OPTION_FILE_PROTECTION_ADD_FOLDER:
        return policy.addProtectedFolder(data, length);
    case FL_OPTION_WATCH_LIST:
        return policy.setWatchList(data, length);
    case FL_OPTION_EXCLUDED_FOLDER_ADD:
        return policy.addExcludedFolder(data, length);
    case FL_OPTION_EXCLUDED_EXTENSION_ADD:
        return policy.addExcludedExtension(data, length);
    default:
        return isNumericOption(option) ? FL_STATUS_INVALID_PARAMETER : FL_STATUS_NOT_SUPPORTED;
    }
}

int32_t FlStartScanner2(uint32_t mode, uint32_t highestSlot, uint32_t, uint32_t, uint32_t, uint32_t,
                        uint32_t)
{
    if (tOnLibraryThread)
        return FL_STATUS_BUSY;
    if (mode != 1 || highestSlot >= AccessMonitor::kMaxSlots)
        return FL_STATUS_INVALID_PARAMETER;
    Library& lib = library();
    std::lock_guard lock(lib.lifecycle);
    if (lib.access)
        return FL_STATUS_BUSY;
    std::vector<std::string> watchList = lib.policy.watchList();
    if (watchList.empty())
        watchList = registryWatchList();
    lib.policy.notifyOnly = registryNotifyOnly();
    lib.policy.markReportStart();
    auto access = std::make_unique<AccessMonitor>(lib.policy);
    if (const std::int32_t status = access->start(highestSlot + 1, watchList); status < 0)
        return status;
    auto process = std::make_unique<ProcessMonitor>(lib.policy);
    if (const std::int32_t status = process->start(); status < 0) {
        say(status == FL_STATUS_ACCESS_DENIED
                ? "process events need root (CAP_NET_ADMIN); running without them"
                : "the process connector cannot be joined (status " + std::to_string(status) +
                      "); running without process events");
        process.reset();
    }
    lib.access = std::move(access);
    lib.process = std::move(process);
    say("scanner started with " + std::to_string(highestSlot + 1) + " slots, watching " +
        (watchList.empty() ? std::string("every real file system")
                           : std::to_string(watchList.size()) + " entries") +
        (lib.policy.notifyOnly ? "; infected files are reported, not refused (NotifyOnly)"
                               : "; opens of infected files are refused"));
    return FL_STATUS_SUCCESS;
}

int32_t FlStopScanner(void)
{
    if (tOnLibraryThread)
        return FL_STATUS_BUSY; // from a callback: stopping would wait for that very callback
    Library& lib = library();
    std::lock_guard lock(lib.lifecycle);
    if (lib.access)
        lib.access->stop();
    if (lib.process)
        lib.process->stop();
    const bool wasRunning = lib.access != nullptr;
    lib.access.reset();
    lib.process.reset();
    if (wasRunning)
        say("scanner stopped");
    return FL_STATUS_SUCCESS;
}

} // extern "C"
