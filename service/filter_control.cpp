/*
 * Connects the service to the file filter library: it registers callbacks, sets options, answers
 * file opens with a scan, and keeps the lists of excepted, helper and protected programs with
 * their running pids. The library calls plain functions, which reach the object through g_active.
 * The scanner and its server pid have to be set before start(), and release() undoes the settings
 * and stops the library. Program lists are built first, then matched with running processes, and
 * processNotify keeps the pid lists current from then on. The lists are shared between threads
 * under m_listLock.
 */
#include "service/filter_control.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include <unistd.h>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "service/diag_log.h"
#include "service/service_flags.h"

namespace qz::svc {
namespace {

// How often the filter's clean files are forgotten when the scanner cannot say that its
// signatures changed: the on-access slots' refresh interval, when a reload may happen.
constexpr std::uint64_t kCacheClearIntervalMs = 1800000;

// Uses the steady clock, so setting the system time neither shortens nor stretches the interval
// between cache clears.
std::uint64_t tickCountMs()
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The control whose callbacks the library calls (one per process).
std::atomic<FilterControl*> g_active{nullptr};

int32_t noActionCallback()
{
    return 0;
}

int32_t allowCallback()
{
    return 1;
}

int32_t onAccessScanCallback(uint32_t slot, uint64_t context, const char16_t* path, int64_t* handle,
                             uint64_t id1, uint64_t id2)
{
    // Without an active control the open is answered with 1, the same value allowCallback gives.
    FilterControl* control = g_active.load();
    return control ? control->onAccessScan(slot, context, path, handle, id1, id2) : 1;
}

int32_t closeNotifyCallback(uint64_t, uint64_t)
{
    return 0;
}

int32_t processNotifyCallback(uint32_t pid, const char16_t* imagePath, uint32_t kind)
{
    FilterControl* control = g_active.load();
    return control ? control->processNotify(pid, imagePath, kind) : 0;
}

// Options carry plain 64-bit numbers, so a callback is passed as the numeric value of its address.
template <typename F> uint64_t address(F* function)
{
    return reinterpret_cast<uint64_t>(reinterpret_cast<void*>(function));
}

// Splits the text at ";", puts each piece under the root and turns it into capitals, the form in
// which process paths are compared later. With "ab;cd" the pieces end at 2 and 5; start then
// becomes 6, past the size of 5, and the loop stops.
std::vector<std::u16string> rooted(std::string_view storedText, std::string_view systemRoot,
                                   std::size_t shortest)
{
    std::vector<std::u16string> list;
    std::size_t start = 0;
    while (start <= storedText.size()) {
        const std::size_t end = std::min(storedText.find(';', start), storedText.size());
        const std::string_view piece = storedText.substr(start, end - start);
        // A piece that is too short ends the whole list instead of being skipped. A trailing ";"
        // therefore adds no entry, and entries behind an empty piece are not read.
        if (piece.size() < shortest)
            break;
        list.push_back(
            text::asciiUpper(text::fromUtf8(paths::join(systemRoot, std::string(piece)))));
        start = end + 1;
    }
    return list;
}

// The program folder relative to the root, in small letters as the stored texts are.
std::string relativeFolder(const std::string& programFolder)
{
    // Only leading slashes are removed: "/opt/qz" becomes "opt/qz". Without this the stored text
    // would hold absolute paths where rooted() expects paths below the root.
    std::string relative = programFolder;
    while (!relative.empty() && relative.front() == '/')
        relative.erase(0, 1);
    return relative;
}

std::string programEntries(const std::string& programFolder,
                           std::initializer_list<const char*> programs)
{
    const std::string folder = relativeFolder(programFolder);
    std::string text;
    for (const char* program : programs) {
        if (!text.empty())
            text += ';';
        text += paths::join(folder, program);
    }
    return text;
}

// The list must be sorted, since this is a binary search; addSorted and removeOne keep that order.
bool contains(const std::vector<std::u16string>& sorted, const std::u16string& item)
{
    return std::binary_search(sorted.begin(), sorted.end(), item);
}

void addSorted(std::vector<std::u16string>& list, std::u16string item)
{
    // Inserts behind equal items, so a duplicate is kept as an entry of its own.
    list.insert(std::upper_bound(list.begin(), list.end(), item), std::move(item));
}

bool removeOne(std::vector<std::u16string>& list, const std::u16string& item)
{
    // lower_bound gives the first item not less than the one sought, which may be a different one,
    // hence the comparison before erasing. One entry is removed per call.
    const auto it = std::lower_bound(list.begin(), list.end(), item);
    if (it == list.end() || *it != item)
        return false;
    list.erase(it);
    return true;
}

} // namespace

// The function pointers in api point into the loaded library, so library must stay loaded as long
// as api is used. On failure api keeps its former content, because it is assigned only after all
// five functions were found.
bool loadFilterLibrary(module::Module& library, FilterApi& api)
{
    library = module::Module("FLTLIB.dll");
    if (!library) {
        DiagLog("FLTLIB: %s", library.error().c_str());
        return false;
    }
    decltype(&FlQueryDriver) queryDriver = nullptr;
    decltype(&FlSetOpt) setOpt = nullptr;
    decltype(&FlSetOptVarlen) setOptVarlen = nullptr;
    decltype(&FlStartScanner2) startScanner2 = nullptr;
    decltype(&FlStopScanner) stopScanner = nullptr;
    if (!library.resolveAll({{"FlQueryDriver", queryDriver},
                             {"FlSetOpt", setOpt},
                             {"FlSetOptVarlen", setOptVarlen},
                             {"FlStartScanner2", startScanner2},
                             {"FlStopScanner", stopScanner}})) {
        DiagLog("FLTLIB: %s is missing", library.missingSymbol().c_str());
        return false;
    }
    api = FilterApi{queryDriver, setOpt, setOptVarlen, startScanner2, stopScanner};
    return true;
}

std::string exceptionProgramText(const std::string& programFolder)
{
    return programEntries(programFolder,
                          {"qzfree", "qzshellscan", "qzrestore", "qzlog", "qzregedit"});
}

std::string helperProgramText(const std::string& programFolder)
{
    // The desktop's privilege helpers stand where consent.exe and dllhost.exe stood.
    return "usr/bin/pkexec;usr/lib/polkit-1/polkit-agent-helper-1;" +
           programEntries(programFolder, {"qzfup", "qzsetav"});
}

std::string protectedProgramText(const std::string& programFolder)
{
    return programEntries(programFolder,
                          {"qzprotect", "qzsvc", "qzfree", "qzfup", "qzsetav", "qzshellscan"});
}

std::string protectedFolderText(const std::string& programFolder)
{
    const std::string folder = relativeFolder(programFolder);
    std::string text;
    // The empty name stands for the program folder itself. For "/opt/qz" the text is
    // "opt/qz/;opt/qz/vdb/;opt/qz/plugins/;opt/qz/_restore/".
    for (const char* sub : {"", "vdb/", "plugins/", "_restore/"}) {
        if (!text.empty())
            text += ';';
        text += folder + "/" + sub;
    }
    return text;
}

std::vector<std::u16string> buildProgramList(std::string_view storedText,
                                             std::string_view systemRoot)
{
    std::vector<std::u16string> list = rooted(storedText, systemRoot, 2);
    // Sorted because processNotify and registerRunning look programs up by binary search.
    std::sort(list.begin(), list.end());
    return list;
}

std::vector<std::u16string> buildFolderList(std::string_view storedText,
                                            std::string_view systemRoot)
{
    // Stays in the order of the text: folders are only walked from first to last, not searched.
    return rooted(storedText, systemRoot, 2);
}

std::u16string pidText(uint32_t pid)
{
    char buffer[16];
    // The zero padding gives every pid one spelling, so that 42 is stored and found as "00000042".
    // The longest int with its sign and terminator fits the buffer.
    std::snprintf(buffer, sizeof buffer, "%08d", static_cast<int>(pid));
    return text::fromUtf8(buffer);
}

FilterControl::FilterControl(ServiceFlags& flags, FilterApi api)
    : m_flags(flags), m_api(std::move(api))
{}

// Only withdraws the object from the callbacks. It does not stop the library, so release() has to
// run before.
FilterControl::~FilterControl()
{
    FilterControl* self = this;
    // The exchange happens only if this object is still the active one; another control that took
    // its place is left alone.
    g_active.compare_exchange_strong(self, nullptr);
}

void FilterControl::setApi(FilterApi api)
{
    m_api = std::move(api);
}

// Call this before start(), which passes the pid to the filter and takes the scanner's signature
// generation as its starting value. The scanner is not owned here and must outlive the callbacks.
void FilterControl::setScanner(OnAccessScanner* scanner, uint32_t engineServerPid)
{
    m_scanner = scanner;
    m_engineServerPid = engineServerPid;
}

void FilterControl::setProcessSource(
    std::function<std::vector<std::pair<uint32_t, std::string>>()> source)
{
    m_processSource = std::move(source);
}

int32_t FilterControl::setOpt(uint32_t option, uint64_t value)
{
    // A missing library function is reported as a status, so callers need no check of their own
    // for an unloaded library.
    return m_api.setOpt ? m_api.setOpt(option, 0, value) : FL_STATUS_NOT_SUPPORTED;
}

int32_t FilterControl::setOptVarlen(uint32_t option, uint32_t length, const void* data)
{
    return m_api.setOptVarlen ? m_api.setOptVarlen(option, 0, length, data)
                              : FL_STATUS_NOT_SUPPORTED;
}

int32_t FilterControl::setOption(uint32_t option, uint64_t value)
{
    return setOpt(option, value);
}

void FilterControl::realTimeScanningChanged()
{
    // Before the start nothing is sent; start() calls this itself at its end, so a flag changed
    // earlier still takes effect. Only the value 1 turns the option on.
    if (m_started)
        setOpt(FL_OPTION_ON_ACCESS_SCANNING, m_flags.RealTimeScanning.load() == 1 ? 1 : 0);
}

void FilterControl::buildExceptionProgramList(std::string_view storedText,
                                              std::string_view systemRoot)
{
    std::lock_guard lock(m_listLock);
    // The pids found for the old programs go together with them, under one lock, so processNotify
    // does not see new programs beside old pids. registerRunningExceptionsAndHelpers fills the
    // list again.
    m_lists.exceptionPids.clear();
    m_lists.exceptionPrograms = buildProgramList(storedText, systemRoot);
}

void FilterControl::buildProtectedProgramList(std::string_view storedText,
                                              std::string_view systemRoot)
{
    std::lock_guard lock(m_listLock);
    m_lists.protectedPids.clear();
    m_lists.protectedPrograms = buildProgramList(storedText, systemRoot);
}

void FilterControl::buildProtectedFolderList(std::string_view storedText,
                                             std::string_view systemRoot)
{
    std::lock_guard lock(m_listLock);
    m_lists.protectedFolders = buildFolderList(storedText, systemRoot);
}

void FilterControl::buildHelperProgramList(std::string_view storedText, std::string_view systemRoot)
{
    std::lock_guard lock(m_listLock);
    m_lists.helperPids.clear();
    m_lists.helperPrograms = buildProgramList(storedText, systemRoot);
}

// Works in a fixed order: ask for the driver, register callbacks, start the scanner, set options,
// then send the real-time setting. Any required step that fails ends the start, and NoDriver is
// kept apart from Failed so the caller can tell the two cases.
FilterStart FilterControl::start()
{
    uint8_t registered = 0;
    uint8_t other = 0;
    if (!m_api.queryDriver) {
        // No usable library at all counts as no driver.
        DiagLog("ERROR: driver is NOT registered");
        return FilterStart::NoDriver;
    }
    if (m_api.queryDriver(&registered, &other) < 0) {
        DiagLog("ERROR: FlQueryDriver failed, status");
        return FilterStart::Failed;
    }
    if (registered == 0) {
        DiagLog("ERROR: driver is NOT registered");
        return FilterStart::NoDriver;
    }
    // Set before the first callback is registered, so that a callback arriving right away already
    // finds the control.
    g_active = this;
    // One of these two registrations is enough; the start fails only when both are refused. The
    // callbacks in the table below must all be accepted.
    if (setOpt(FL_OPTION_NO_ACTION_CALLBACK_3, address(noActionCallback)) < 0 &&
        setOpt(FL_OPTION_NO_ACTION_CALLBACK_4, address(noActionCallback)) < 0) {
        DiagLog("ERROR: SetCallbacks");
        return FilterStart::Failed;
    }
    const std::pair<uint32_t, uint64_t> callbacks[] = {
        {FL_OPTION_NO_ACTION_CALLBACK_1, address(noActionCallback)},
        {FL_OPTION_NO_ACTION_CALLBACK_2, address(noActionCallback)},
        {FL_OPTION_ON_ACCESS_SCAN_CALLBACK, address(onAccessScanCallback)},
        {FL_OPTION_CLOSE_NOTIFY_CALLBACK, address(closeNotifyCallback)},
        {FL_OPTION_ALLOW_CALLBACK_6, address(allowCallback)},
        {FL_OPTION_ALLOW_CALLBACK_7, address(allowCallback)},
        {FL_OPTION_ALLOW_CALLBACK_8, address(allowCallback)},
        {FL_OPTION_NO_ACTION_CALLBACK_A, address(noActionCallback)},
        {FL_OPTION_PROCESS_NOTIFY_CALLBACK, address(processNotifyCallback)},
    };
    for (const auto& [option, value] : callbacks) {
        if (setOpt(option, value) < 0) {
            DiagLog("ERROR: SetCallbacks");
            return FilterStart::Failed;
        }
    }
    const int32_t started =
        m_api.startScanner2 ? m_api.startScanner2(1, 5, 0, 0, 8, 0, 0) : FL_STATUS_NOT_SUPPORTED;
    if (started < 0) {
        DiagLog("ERROR: Scanner start");
        return FilterStart::Failed;
    }
    // Set as soon as the library runs and before the remaining options, so that release() still
    // stops it when one of them fails.
    m_started = true;
    if (setOpt(FL_OPTION_SETTING_114, 1) < 0)
        return FilterStart::Failed;
    const uint64_t self = static_cast<uint64_t>(::getpid());
    const uint64_t engine = m_engineServerPid;
    // Sent from top to bottom, and the first refusal ends the start. This process and the engine
    // server are each entered in both exception lists.
    const std::pair<uint32_t, uint64_t> options[] = {
        {FL_OPTION_SETTING_107, 0},
        {FL_OPTION_SETTING_119, 1},
        {FL_OPTION_SETTING_103, 11000},
        {FL_OPTION_EXCEPTION_ADD, self},
        {FL_OPTION_SECOND_EXCEPTION_ADD, self},
        {FL_OPTION_EXCEPTION_ADD, engine},
        {FL_OPTION_SECOND_EXCEPTION_ADD, engine},
        {FL_OPTION_SETTING_114, 1},
        {FL_OPTION_SCAN_CACHE_CLEAR, 1},
        {FL_OPTION_SETTING_112, 1},
        {FL_OPTION_SETTING_111, 1},
        {FL_OPTION_PROCESS_PROTECTION_SETTING, 3},
    };
    for (const auto& [option, value] : options) {
        if (setOpt(option, value) < 0) {
            DiagLog("ERROR: Setting Options");
            return FilterStart::Failed;
        }
    }
    // The status is not looked at here, unlike the options around it: a refusal does not fail the
    // start.
    setOpt(FL_OPTION_PROCESS_PROTECTION_ADD, self);
    if (setOpt(FL_OPTION_FILE_PROTECTION_SETTING, 3) < 0) {
        DiagLog("ERROR: Setting Options");
        return FilterStart::Failed;
    }
    // The cache was cleared by the options above, so generation and time are noted now as the
    // point from which later changes are measured.
    m_signatureGeneration = m_scanner ? m_scanner->signatureGeneration() : 0;
    m_lastCacheClear = tickCountMs();
    realTimeScanningChanged();
    return FilterStart::Started;
}

void FilterControl::release()
{
    // A second call, or one without a successful scanner start, does nothing.
    if (!m_started)
        return;
    // The lists are emptied while the scanner still runs, and it is stopped afterwards. A step
    // that fails is logged and the next ones are carried out all the same.
    const std::pair<uint32_t, const char*> steps[] = {
        {FL_OPTION_EXCLUDED_FOLDERS_CLEAR, "실시간 검사 폴더 제외 목록 제거 실패"},
        {FL_OPTION_EXCLUDED_EXTENSIONS_CLEAR, "실시간 검사 파일 확장자 제외 목록 제거 실패"},
        {FL_OPTION_EXCEPTION_RELEASE_ALL, "자기 보호 자동 예외 PID 해제 실패"},
        {FL_OPTION_FILE_PROTECTION_CLEAR, "파일 시스템 보호 목록 제거 실패"},
        {FL_OPTION_PROCESS_PROTECTION_CLEAR, "프로세스 보호 목록 제거 실패"},
        {FL_OPTION_SCAN_CACHE_CLEAR, "실시간 검사 캐시 제거 실패"},
    };
    for (const auto& [option, message] : steps) {
        const int32_t status = setOpt(option, 1);
        if (status < 0)
            DiagLog("%s status=%x", message, static_cast<unsigned>(status));
    }
    const int32_t stopped = m_api.stopScanner ? m_api.stopScanner() : FL_STATUS_NOT_SUPPORTED;
    if (stopped >= 0)
        DiagLog("미니필터 해제 OK");
    m_started = false;
    // A local copy is needed because a failed exchange writes the current pointer into it.
    FilterControl* self = this;
    g_active.compare_exchange_strong(self, nullptr);
}

std::vector<std::pair<uint32_t, std::string>> FilterControl::runningProcesses() const
{
    // A source that has been set replaces the system's process list completely.
    if (m_processSource)
        return m_processSource();
    std::vector<std::pair<uint32_t, std::string>> running;
    for (const process::ProcessEntry& entry : process::enumerate())
        running.emplace_back(static_cast<uint32_t>(entry.pid), entry.imagePath);
    return running;
}

// Goes through the running processes and registers those whose program is in the list, with the
// filter and in pidList. The caller must pass a copy of the programs and not hold m_listLock,
// because the lock is taken here for each process.
void FilterControl::registerRunning(const std::vector<std::u16string>& programs, uint32_t option,
                                    std::vector<std::u16string>& pidList)
{
    for (const auto& [pid, image] : runningProcesses()) {
        if (pid != 0) {
            const std::u16string path = text::asciiUpper(text::fromUtf8(image));
            // Held for one process at a time and released before the pause, so processNotify can
            // get in during a long walk.
            std::lock_guard lock(m_listLock);
            if (contains(programs, path)) {
                setOpt(option, pid);
                addSorted(pidList, pidText(pid));
            }
        }
        WaitPumping(1);
    }
}

void FilterControl::processProtectionOn()
{
    // Set before the walk: a process created while the walk is under way is then added by
    // processNotify instead of being missed.
    m_flags.ProcessProtectionOn = 1;
    std::vector<std::u16string> programs;
    {
        std::lock_guard lock(m_listLock);
        programs = m_lists.protectedPrograms;
    }
    registerRunning(programs, FL_OPTION_PROCESS_PROTECTION_ADD, m_lists.protectedPids);
}

void FilterControl::processProtectionOff()
{
    // Cleared before the filter's list, so that processNotify stops adding new processes once the
    // flag is down.
    m_flags.ProcessProtectionOn = 0;
    const int32_t status = setOpt(FL_OPTION_PROCESS_PROTECTION_CLEAR, 1);
    if (status < 0)
        DiagLog("프로세스 보호 해제 오류 status=%x", static_cast<unsigned>(status));
}

void FilterControl::fileSystemProtectionOn()
{
    std::vector<std::u16string> folders;
    {
        std::lock_guard lock(m_listLock);
        folders = m_lists.protectedFolders;
    }
    for (const std::u16string& folder : folders) {
        // The length is in bytes and leaves out the terminator: a folder of 10 units is passed as
        // 20.
        const int32_t status =
            setOptVarlen(FL_OPTION_FILE_PROTECTION_ADD_FOLDER,
                         static_cast<uint32_t>(folder.size() * sizeof(char16_t)), folder.data());
        if (status < 0)
            DiagLog("미니필터 설정 : 파일 시스템 보호 오류 : %x", static_cast<unsigned>(status));
    }
}

void FilterControl::fileSystemProtectionOff()
{
    const int32_t status = setOpt(FL_OPTION_FILE_PROTECTION_CLEAR, 1);
    if (status < 0)
        DiagLog("파일 시스템 보호 해제 오류 status=%x", static_cast<unsigned>(status));
}

void FilterControl::registerRunningExceptionsAndHelpers()
{
    std::vector<std::u16string> exceptions, helpers;
    {
        // Both program lists are copied under one lock, so they belong to the same state, and the
        // lock is free again when registerRunning needs it.
        std::lock_guard lock(m_listLock);
        exceptions = m_lists.exceptionPrograms;
        helpers = m_lists.helperPrograms;
    }
    registerRunning(exceptions, FL_OPTION_EXCEPTION_ADD, m_lists.exceptionPids);
    registerRunning(helpers, FL_OPTION_HELPER_ADD, m_lists.helperPids);
}

// Protects a process by pid whatever its program is and whether or not ProcessProtectionOn is set.
// The recorded pid lets processNotify withdraw the protection when the process ends.
void FilterControl::protectProcess(uint32_t pid)
{
    setOpt(FL_OPTION_PROCESS_PROTECTION_ADD, pid);
    std::lock_guard lock(m_listLock);
    addSorted(m_lists.protectedPids, pidText(pid));
}

void FilterControl::discardLists()
{
    std::lock_guard lock(m_listLock);
    // Empties only this object's records; the filter is not told and keeps its own lists until
    // release() or a clear option.
    m_lists = Lists{};
}

FilterControl::Lists FilterControl::lists() const
{
    std::lock_guard lock(m_listLock);
    return m_lists;
}

namespace {

// The real uid of a process, from /proc/PID/status; nullopt when it cannot be read. The opener
// of a file waits for the answer to its open, so the process is still the one that opened it.
std::optional<uid_t> openerUid(uint64_t pid)
{
    // Zero names no opener, and a number above the largest 32-bit signed value cannot be a pid, so
    // neither is looked up.
    if (pid == 0 || pid > 0x7FFFFFFF)
        return std::nullopt;
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file)
        return std::nullopt;
    std::optional<uid_t> uid;
    char line[256];
    while (std::fgets(line, sizeof line, file)) {
        unsigned long value = 0;
        // The line holds several ids and the first is the real one: "Uid: 1000 0 0 0" gives 1000.
        // Lines that begin differently do not match and are passed over.
        if (std::sscanf(line, "Uid: %lu", &value) == 1) {
            uid = static_cast<uid_t>(value);
            break;
        }
    }
    std::fclose(file);
    return uid;
}

} // namespace

// Decides about one file open. The checks come first and leave the handle untouched, so until the
// scan begins the descriptor still belongs to the library. After that the answer follows the
// outcome: a threat is denied, a status of 0 counts as clean, and any other status lets the open
// continue.
int32_t FilterControl::onAccessScan(uint32_t slot, uint64_t context, const char16_t* path,
                                    int64_t* handle, uint64_t opener, uint64_t)
{
    if (m_flags.RealTimeScanning.load() == 0)
        return FL_ANSWER_CONTINUE;
    if (!handle || *handle == FL_NO_HANDLE)
        return FL_ANSWER_NO_HANDLE;
    if (!path || !*path)
        return FL_ANSWER_CONTINUE;
    if (!m_scanner)
        return FL_ANSWER_CONTINUE;
    // The refresh comes first because it may load new signatures; the next call then sees the
    // changed generation and clears the cache before this file is scanned.
    m_scanner->refreshIfDue(static_cast<int>(slot));
    forgetCleanFilesIfSignaturesChanged();
    // The engine runs in this process: the library's descriptor is handed over as it is, and
    // clearing the handle tells the library it is no longer its to close.
    const int fd = static_cast<int>(*handle);
    *handle = FL_NO_HANDLE;
    const OnAccessScanner::Outcome outcome =
        m_scanner->scanOpenFile(static_cast<int>(slot), fd, path, context, openerUid(opener));
    // The sink has reported the detection on the real-time result channel during the scan; the
    // open (or exec) is refused here, or let through when the filter's NotifyOnly setting says
    // so. A scan that fails, or that the filter's timeout overtakes, lets the open go on:
    // nobody waits on us longer than the timeout.
    if (outcome.threatFound)
        return FL_ANSWER_DENY;
    // A file the engine examined whole and found clean may be remembered by the filter.
    if (outcome.status == 0)
        return FL_ANSWER_CLEAN;
    return FL_ANSWER_CONTINUE;
}

// Clears the filter's cache when the scanner's generation differs from the noted one. Generation 0
// means the scanner cannot tell, and the time decides instead: a clear is due once 1800000 ms, or
// 30 minutes, have passed since the last. The first test runs without the lock, so the common case
// with no change costs no waiting.
void FilterControl::forgetCleanFilesIfSignaturesChanged()
{
    const std::uint64_t generation = m_scanner->signatureGeneration();
    const std::uint64_t now = tickCountMs();
    if (generation != 0 ? generation == m_signatureGeneration.load()
                        : now - m_lastCacheClear.load() < kCacheClearIntervalMs)
        return;
    std::lock_guard lock(m_generationLock); // one slot clears; the others see it done
    // Tested again because another slot may have cleared the cache while this one waited for the
    // lock.
    if (generation != 0 ? generation == m_signatureGeneration.load()
                        : now - m_lastCacheClear.load() < kCacheClearIntervalMs)
        return;
    // Files found clean with other signatures are scanned again: the filter's cache and the
    // kernel's ignore marks go. The filter does not remember this scan's own clean answer
    // either (it began before the clear); the file's next open is scanned once more.
    setOpt(FL_OPTION_SCAN_CACHE_CLEAR, 1);
    // Noted only after the clear. Noted earlier, another slot could pass the unlocked test and go
    // on while old clean results were still in the cache.
    m_signatureGeneration = generation;
    m_lastCacheClear = now;
}

// Keeps the filter's pid lists in step with processes that come and go. The lock is held
// throughout, so a program list cannot be exchanged between the lookup and the recording of the
// pid.
int32_t FilterControl::processNotify(uint32_t pid, const char16_t* imagePath, uint32_t kind)
{
    const std::u16string pidString = pidText(pid);
    const std::u16string path = text::asciiUpper(imagePath ? imagePath : u"");
    std::lock_guard lock(m_listLock);
    if (kind == FL_PROCESS_ENDED) {
        // An ending process is found by its pid alone, so the path does not matter. Removing it is
        // necessary because the system reuses pids: a later, unrelated process would otherwise
        // inherit the exception or protection.
        if (contains(m_lists.protectedPids, pidString)) {
            setOpt(FL_OPTION_PROCESS_PROTECTION_REMOVE, pid);
            removeOne(m_lists.protectedPids, pidString);
        }
        if (contains(m_lists.exceptionPids, pidString)) {
            setOpt(FL_OPTION_EXCEPTION_REMOVE, pid);
            removeOne(m_lists.exceptionPids, pidString);
        }
        if (contains(m_lists.helperPids, pidString)) {
            setOpt(FL_OPTION_HELPER_REMOVE, pid);
            removeOne(m_lists.helperPids, pidString);
        }
    } else if (kind == FL_PROCESS_CREATED) {
        // The three tests are independent, so one program can be in several lists; "qzfree", for
        // example, is named in both the exception and the protected text.
        if (contains(m_lists.exceptionPrograms, path)) {
            setOpt(FL_OPTION_EXCEPTION_ADD, pid);
            addSorted(m_lists.exceptionPids, pidString);
        }
        if (contains(m_lists.helperPrograms, path)) {
            setOpt(FL_OPTION_HELPER_ADD, pid);
            addSorted(m_lists.helperPids, pidString);
        }
        if (m_flags.ProcessProtectionOn.load() == 1 && contains(m_lists.protectedPrograms, path)) {
            const int32_t status = setOpt(FL_OPTION_PROCESS_PROTECTION_ADD, pid);
            if (status < 0)
                DiagLog("프로세스 보호 추가 오류 status=%x", static_cast<unsigned>(status));
            // The pid is recorded even when the filter reported an error, so a removal is sent for
            // it when the process ends.
            addSorted(m_lists.protectedPids, pidString);
        }
    }
    return 0;
}

} // namespace qz::svc
