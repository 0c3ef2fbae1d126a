/*
 * Owns the threat engine's objects and the sinks through which they report. start builds a fixed
 * table of slots, of which 0 to 5 serve on-access scans and answer through opener routes; sessions
 * get further slots, known by number, from openRequestSlot. A scan points the state of its slot's
 * sink at local variables, makes the engine call and withdraws the pointers, so a slot can carry
 * one call at a time. m_started gates the use of the slots, m_requestSlotsMutex guards the map of
 * session slots, and release takes everything down.
 */
#include "service/scanner_host.h"

#include <chrono>

#include <fcntl.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/text.h"
#include "service/diag_log.h"
#include "service/service_flags.h"

namespace qz::svc {
namespace {

using threatscan::IEngineScanner;
using threatscan::IEngineScannerEx;

// Milliseconds of the steady clock, so setting the system time cannot hasten or delay a refresh.
// The value has meaning only as a difference from another one.
std::uint64_t tickCount()
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The sink class named in a slot's creation message.
const char* sinkClassName(int slot)
{
    switch (slot) {
    case 6:
    case 7:
        return "CThreatProcessEventSink";
    case 8:
        return "CThreatShellCleanEventSink";
    case 9:
        return "CThreatShellScanEventSink";
    case 10:
        return "CThreatManualCleanEventSink";
    case 11:
        return "CThreatManualScanEventSink";
    case 12:
        return "CThreatRealTimeCleanEventSink";
    // Reached by slots 0 to 5, the on-access ones.
    default:
        return "CThreatRealTimeScanEventSink";
    }
}

} // namespace

// Builds c:\pagefile.sys;d:\pagefile.sys and so on up to z:, 24 entries with no separator at
// either end.
std::u16string pageFileList()
{
    std::u16string list;
    for (char16_t drive = u'c'; drive <= u'z'; ++drive) {
        if (!list.empty())
            list.push_back(u';');
        list.push_back(drive);
        list.append(u":\\pagefile.sys");
    }
    return list;
}

std::u16string extensionList()
{
    // The first operand has to be a string object, as two literals cannot be joined with +. The
    // result is upd;vdb;qbf;thmx;chi;msu;msi.
    return std::u16string(u"upd;vdb;qbf") + u";" + u"thmx;chi;msu;msi";
}

ScannerHost::ScannerHost(const ServiceFlags& flags, RealTimeResults& results)
    : m_flags(flags), m_results(results)
{
    // The routes keep a pointer to the results table, which therefore has to outlive this host.
    for (OpenerRoute& route : m_routes)
        route.results = &m_results;
}

// True means that the record was passed on to the results table, not that a client received it.
// The opener is the one scanOpenFile set for the scan in progress.
bool ScannerHost::OpenerRoute::offer(std::u16string_view record)
{
    if (!results)
        return false;
    results->deliver(opener, record);
    return true;
}

ScannerHost::~ScannerHost()
{
    // Harmless after an explicit release, which leaves nothing for a second call to undo.
    release();
}

// On failure the slots built so far stay in the table and m_started stays false; the caller must
// use release, or the destructor, to clear them.
bool ScannerHost::start(const std::string& programFolder)
{
    const std::uint64_t now = tickCount();
    // Counts as a refresh, so refreshIfDue first acts a full interval after the start.
    for (Slot& slot : m_slots)
        slot.lastRefresh = now;
    // Success includes the case where this thread had already entered COM; that entry must be
    // balanced too. A failed entry must not be, hence the remembered result.
    m_comEntered = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));

    // The engine cache file of earlier builds: kept so that the folder looks as the product
    // expects. Linux has no delete-at-restart; the file is recreated at every start instead.
    const std::string cache = paths::join(programFolder, "Plugins", "cache.000");
    // An existing file keeps its content, a symbolic link in its place is not followed, and a
    // failure does not stop the start.
    const int cacheFd = ::open(cache.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (cacheFd >= 0)
        ::close(cacheFd);

    // The service registers its own component, so no installer step is needed; the library is
    // loaded only when it is root's and writable by no one else (module trust, as root).
    const std::string library = paths::join(programFolder, "QzThreatScan.so");
    com::registerInprocServer(threatscan::CLSID_ThreatScanner, text::fromUtf8(library),
                              u"Brevanthorix threat scanner");

    for (int slot = 0; slot < kSlotCount; ++slot)
        if (!startSlot(slot))
            return false;
    // Set only when the whole table stands, because the scan functions take it as leave to use the
    // slots.
    m_started = true;
    DiagLog("스캐너 생성 OK");
    return true;
}

bool ScannerHost::startSlot(int index)
{
    // The request kinds' objects of the start answer nowhere: each session has its own.
    AnswerChannel* channel = index < 6 ? &m_routes[index] : nullptr;
    return makeObject(m_slots[index], index, channel);
}

// Fills a slot in a fixed order: engine object, its interfaces, sink, connection, options. A false
// return may leave the slot partly filled, and the caller has to see that releaseSlot is run on
// it.
bool ScannerHost::makeObject(Slot& slot, int index, AnswerChannel* channel)
{
    slot.scanner.reset();
    com::ComPtr<IUnknown> unknown;
    HRESULT hr = CoCreateInstance(threatscan::CLSID_ThreatScanner, nullptr, CLSCTX_LOCAL_SERVER,
                                  IID_IUnknown, unknown.putVoid());
    if (hr == S_OK && unknown)
        hr = OleRun(unknown.get());
    if (hr == S_OK && unknown)
        hr = unknown->QueryInterface(threatscan::IID_IEngineScanner, slot.scanner.putVoid());
    unknown.reset();
    if (hr != S_OK || !slot.scanner) {
        DiagLog("CreateInstance() error %d", hr);
        return false;
    }
    // The extended interface is optional; without it callOnDescriptor falls back to the plain
    // call.
    if (FAILED(slot.scanner->QueryInterface(threatscan::IID_IEngineScannerEx,
                                            slot.scannerEx.putVoid())))
        slot.scannerEx.reset();

    // Done once, for the first slot of the fixed table; session slots never match this address.
    if (&slot == &m_slots[0]) {
        // The engine's objects live in this process: there is no proxy to ask for the server.
        com::ComPtr<IUnknown> proxy;
        hr = slot.scanner->QueryInterface(IID_IProxyManager, proxy.putVoid());
        if (SUCCEEDED(hr)) {
            DiagLog("CoGetServerPID() error %d", RPC_E_INVALID_OBJREF);
            return false;
        }
        DiagLog("CoGetServerPID() error %d", hr);
        // Lack of the proxy interface is the expected answer, so the line logged just before
        // appears on a normal start as well. Other errors fail the slot.
        if (hr != E_NOINTERFACE)
            return false;
        m_engineServerPid = static_cast<std::uint32_t>(::getpid());
    }

    slot.sink = createSinkForSlot(index, channel, m_flags);
    if (!slot.sink) {
        DiagLog("CComObject<%s>::CreateInstance error %d", sinkClassName(index), E_OUTOFMEMORY);
        return false;
    }
    // Copied at creation: a later setActions does not reach sinks that already exist.
    slot.sink->state().primaryAction = m_primaryAction;
    slot.sink->state().secondaryAction = m_secondaryAction;
    com::ComPtr<IConnectionPointContainer> container;
    hr = slot.scanner->QueryInterface(IID_IConnectionPointContainer, container.putVoid());
    if (SUCCEEDED(hr))
        hr = container->FindConnectionPoint(threatscan::DIID__IThreatScannerEvents,
                                            slot.point.put());
    // A new sink must still be unconnected, as its state has room for a single cookie, the one
    // releaseSlot needs to disconnect it.
    if (FAILED(hr) || slot.sink->state().cookie.load() != kNotConnectedCookie) {
        DiagLog("CComObject<%s>::CreateInstance error %d", sinkClassName(index), hr);
        return false;
    }
    DWORD cookie = 0;
    hr = slot.point->Advise(static_cast<IDispatch*>(slot.sink), &cookie);
    if (FAILED(hr)) {
        DiagLog("CComObject<%s>::CreateInstance error %d", sinkClassName(index), hr);
        return false;
    }
    slot.sink->state().cookie = cookie;
    setOptions(slot.scanner.get());
    return true;
}

// Accepts the request kinds, 6 and above; 0 to 5 belong to the on-access slots. Returns a number
// for requestOnDescriptor and closeRequestSlot, or -1 with nothing left behind.
int ScannerHost::openRequestSlot(int kind, AnswerChannel* answer)
{
    if (kind < 6 || kind >= kSlotCount || !m_started)
        return -1;
    auto slot = std::make_unique<Slot>();
    slot->lastRefresh = tickCount();
    // Built before the lock is taken, so creating an engine object does not hold up requests on
    // other slots.
    if (!makeObject(*slot, kind, answer)) {
        releaseSlot(*slot);
        return -1;
    }
    // The archive options of the controls so far (164/165) hold for new objects too.
    if (kind >= 8 && kind <= 11 && m_archivesOn.load()) {
        slot->scanner->SetOption(26, 1);
        slot->scanner->SetOption(71, 1024000);
    }
    std::lock_guard lock(m_requestSlotsMutex);
    const int number = m_nextRequestSlot++;
    m_requestSlots.emplace(number, std::make_pair(kind, std::move(slot)));
    return number;
}

void ScannerHost::closeRequestSlot(int number)
{
    // The slot is taken out of the map under the lock but released after it, so disconnecting from
    // the engine does not run with the mutex held. An unknown or already closed number is ignored.
    std::unique_ptr<Slot> slot;
    {
        std::lock_guard lock(m_requestSlotsMutex);
        const auto it = m_requestSlots.find(number);
        if (it == m_requestSlots.end())
            return;
        slot = std::move(it->second.second);
        m_requestSlots.erase(it);
    }
    releaseSlot(*slot);
}

// Numbers below kSlotCount mean the fixed table, so session slots must be numbered from kSlotCount
// upwards. The pointer is used after the lock is gone: the map holds its slots by pointer, so
// other insertions do not move them, but closing this slot ends its life.
ScannerHost::Slot* ScannerHost::slotAt(int number)
{
    if (number >= 0 && number < kSlotCount)
        return &m_slots[number];
    std::lock_guard lock(m_requestSlotsMutex);
    const auto it = m_requestSlots.find(number);
    return it == m_requestSlots.end() ? nullptr : it->second.second.get();
}

// Disconnects the sink before dropping the interfaces, so that no event arrives at a sink already
// released, and then gives up the slot's own reference to it. Pointers are cleared on the way, so
// a second call does nothing.
void ScannerHost::releaseSlot(Slot& slot)
{
    if (slot.point && slot.sink) {
        slot.point->Unadvise(slot.sink->state().cookie.load());
        slot.sink->state().cookie = kNotConnectedCookie;
    }
    slot.point.reset();
    slot.scannerEx.reset();
    slot.scanner.reset();
    if (slot.sink) {
        slot.sink->Release();
        slot.sink = nullptr;
    }
}

// The starting values for each new engine object. Options 26 and 71 begin at 0 and 1, the same
// values setArchiveOptions(false) restores.
void ScannerHost::setOptions(IEngineScanner* scanner)
{
    for (const auto& [option, value] :
         {std::pair<LONG, LONG>{82, 1}, {4078, 0}, {27, 0}, {26, 0}, {71, 1}, {25, 1}, {87, 0}})
        scanner->SetOption(option, value);
    com::Bstr pages(pageFileList());
    scanner->SetTextOption(86, pages.get());
    com::Bstr extensions(extensionList());
    scanner->SetTextOption(44, extensions.get());
    scanner->SetOption(6001, 1);
}

// Must be called before start; the values are read when a sink is made.
void ScannerHost::setActions(std::int32_t primary, std::int32_t secondary)
{
    m_primaryAction = primary;
    m_secondaryAction = secondary;
}

void ScannerHost::release()
{
    // Cleared first, so that new requests are refused while the slots are taken down.
    const bool wasStarted = m_started.exchange(false);
    bool any = false;
    std::map<int, std::pair<int, std::unique_ptr<Slot>>> requestSlots;
    {
        std::lock_guard lock(m_requestSlotsMutex);
        // Swapping empties the shared map in one step under the lock; the slots are then released
        // without it.
        requestSlots.swap(m_requestSlots);
    }
    for (auto& entry : requestSlots)
        releaseSlot(*entry.second.second);
    for (Slot& slot : m_slots) {
        // Noted before releaseSlot clears the pointer. It lets a start that failed halfway be
        // logged as removed, while a repeated release stays silent.
        any = any || slot.scanner;
        releaseSlot(slot);
    }
    m_archivesOn = false;
    // Left after all the interfaces are gone, since they must not be released once COM has been
    // left.
    if (m_comEntered) {
        CoUninitialize();
        m_comEntered = false;
    }
    if (wasStarted || any)
        DiagLog("스캐너 제거 OK");
}

// The status, event count and name returned by the call are dropped here; callers learn the
// outcome from the sink's state and the result code.
HRESULT ScannerHost::callOnDescriptor(Slot& slot, int fd, std::u16string_view path, LONG mode,
                                      LONGLONG context)
{
    com::Bstr text(path);
    LONG lastStatus = 0;
    LONG eventCount = 0;
    com::Bstr threatName;
    if (slot.scannerEx)
        return slot.scannerEx->ScanHandleEx(fd, text.get(), context, mode, &lastStatus, &eventCount,
                                            threatName.put());
    return slot.scanner->ScanHandle(fd, text.get(), mode, &lastStatus, &eventCount,
                                    threatName.put());
}

// Takes over fd: it is closed here if the slot is missing or the host is not started, and
// otherwise passed to the engine.
HRESULT ScannerHost::requestOnDescriptor(int index, int fd, std::u16string_view path, LONG mode)
{
    Slot* found = m_started ? slotAt(index) : nullptr;
    if (!found || !found->scanner) {
        if (fd >= 0)
            ::close(fd);
        return E_POINTER;
    }
    Slot& slot = *found;
    std::int32_t status = 1;
    slot.sink->state().statusTarget = &status;
    const HRESULT hr = callOnDescriptor(slot, fd, path, mode, 0);
    // The target is a local variable, so it has to be withdrawn before returning or a later event
    // would write to a dead stack frame.
    slot.sink->state().statusTarget = nullptr;
    return hr;
}

// Ignored until the scanner has started. Switching on sets option 26 to 1 and option 71 to
// 1024000, for the fixed slots 8 to 11 and for open session slots of those kinds; m_archivesOn
// carries the choice to objects made later.
void ScannerHost::setArchiveOptions(bool on)
{
    if (!m_started)
        return;
    m_archivesOn = on;
    for (int index : {11, 10, 9, 8})
        if (m_slots[index].scanner)
            m_slots[index].scanner->SetOption(26, on ? 1 : 0);
    for (int index : {11, 10, 9, 8})
        if (m_slots[index].scanner)
            m_slots[index].scanner->SetOption(71, on ? 1024000 : 1);
    std::lock_guard lock(m_requestSlotsMutex);
    for (auto& [number, entry] : m_requestSlots) {
        if (entry.first < 8 || entry.first > 11 || !entry.second->scanner)
            continue;
        entry.second->scanner->SetOption(26, on ? 1 : 0);
        entry.second->scanner->SetOption(71, on ? 1024000 : 1);
    }
}

// Scans with an engine object of its own instead of the slot's, so no sink is connected and no
// answer goes out to a client. The slot number serves to check that the slot exists and to choose
// the options.
Verdict ScannerHost::verdictOnDescriptor(int index, int fd, std::u16string_view path)
{
    Verdict verdict;
    // The options follow the slot's kind: one of the thirteen, or a session's request slot.
    int kind = -1;
    if (m_started && index >= 0 && index < kSlotCount && m_slots[index].scanner) {
        kind = index;
    } else if (m_started && index >= kSlotCount) {
        std::lock_guard lock(m_requestSlotsMutex);
        const auto it = m_requestSlots.find(index);
        if (it != m_requestSlots.end() && it->second.second->scanner)
            kind = it->second.first;
    }
    if (kind < 0) {
        if (fd >= 0)
            ::close(fd);
        verdict.result = E_POINTER;
        return verdict;
    }
    const bool comEntered = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    {
        // The inner block makes these pointers release their objects before CoUninitialize below.
        com::ComPtr<IUnknown> unknown;
        com::ComPtr<IEngineScanner> scanner;
        com::ComPtr<IEngineScannerEx> scannerEx;
        HRESULT hr = CoCreateInstance(threatscan::CLSID_ThreatScanner, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID_IUnknown, unknown.putVoid());
        if (hr == S_OK && unknown)
            hr = OleRun(unknown.get());
        if (hr == S_OK && unknown)
            hr = unknown->QueryInterface(threatscan::IID_IEngineScanner, scanner.putVoid());
        if (hr != S_OK || !scanner) {
            ::close(fd);
            // A success code that came without a usable object is turned into E_FAIL, so the
            // caller cannot take it for a completed scan.
            verdict.result = FAILED(hr) ? hr : E_FAIL;
        } else {
            setOptions(scanner.get());
            if (m_archivesOn.load() && kind >= 8 && kind <= 11) {
                scanner->SetOption(26, 1);
                scanner->SetOption(71, 1024000);
            }
            com::Bstr text(path);
            LONG lastStatus = 0;
            LONG eventCount = 0;
            com::Bstr threatName;
            if (SUCCEEDED(scanner->QueryInterface(threatscan::IID_IEngineScannerEx,
                                                  scannerEx.putVoid())) &&
                scannerEx)
                verdict.result =
                    scannerEx->ScanHandleEx(fd, text.get(), 0, threatscan::kModeScan, &lastStatus,
                                            &eventCount, threatName.put());
            else
                verdict.result = scanner->ScanHandle(fd, text.get(), threatscan::kModeScan,
                                                     &lastStatus, &eventCount, threatName.put());
            verdict.threatName = std::u16string(com::bstrView(threatName.get()));
            // Either sign is enough: a reported name counts even if the last status says
            // otherwise.
            verdict.infected =
                !verdict.threatName.empty() || lastStatus == threatscan::kStatusInfected;
        }
    }
    if (comEntered)
        CoUninitialize();
    return verdict;
}

void ScannerHost::refreshIfDue(int index)
{
    if (index < 0 || index >= kSlotCount || !m_slots[index].scanner)
        return;
    Slot& slot = m_slots[index];
    const std::uint64_t now = tickCount();
    // Strictly greater: at exactly kRefreshIntervalMs the refresh waits for the next call.
    if (now - slot.lastRefresh.load() > kRefreshIntervalMs) {
        slot.scanner->SetOption(66, 1);
        slot.lastRefresh = now;
    }
}

// Used by the filter for slots 0 to 5, and takes over fd like requestOnDescriptor. An unusable
// slot closes it and returns the default outcome.
OnAccessScanner::Outcome ScannerHost::scanOpenFile(int index, int fd, std::u16string_view path,
                                                   uint64_t context, std::optional<uid_t> opener)
{
    Outcome outcome;
    if (index < 0 || index > 5 || !m_started || !m_slots[index].scanner) {
        ::close(fd);
        return outcome;
    }
    Slot& slot = m_slots[index];
    // Starts at 1, so a scan during which the sink writes no status ends with 1 and not with a
    // clean answer.
    std::int32_t status = 1;
    bool threat = false;
    slot.sink->state().statusTarget = &status;
    slot.sink->state().threatTarget = &threat;
    // The slot is used by one filter thread at a time: its results are the opener's.
    m_routes[index].opener = opener;
    const HRESULT hr =
        callOnDescriptor(slot, fd, path, threatscan::kModeScan, static_cast<LONGLONG>(context));
    // Cleared after the call, so that the route does not credit a later record to this opener.
    m_routes[index].opener.reset();
    slot.sink->state().threatTarget = nullptr;
    slot.sink->state().statusTarget = nullptr;
    // A detection stands whatever the call returns; a failed call that found nothing is not a
    // clean file (the open goes on, uncached).
    outcome.status = FAILED(hr) && !threat ? 1 : status;
    outcome.threatFound = threat;
    return outcome;
}

} // namespace qz::svc
