#pragma once
// The threat scanner host: thirteen scanner objects of the QzThreatScan component, each with
// its options and its event sink, and the calls the query threads and the filter make on them.
//
// Slots 0-5 serve on-access scanning, 6 process clean, 7 process scan, 8 shell clean, 9 shell
// scan, 10 manual clean, 11 manual scan, 12 real-time clean.
//
// Sessions. The thirteen objects are made at the start as designed; the request kinds (6-12)
// are then served by request slots of each client session: openRequestSlot() makes a scanner
// object of that kind (on the one compiled engine) whose sink answers on the session's own
// channel, so two sessions' answers never mix and neither waits for the other. The on-access
// slots' sinks hand their results to RealTimeResults with the uid of the file's opener.
//
// Requests are served on an open descriptor: the query thread opens the named file once
// (without following symbolic links) and the engine scans or cleans through that descriptor
// (ScanHandleEx, else ScanHandle), so what was checked is what is scanned, backed up and
// cleaned. The engine takes the descriptor over.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "components/QzThreatScan/threat_scanner.h"
#include "platform/com.h"
#include "service/event_sinks.h"
#include "service/filter_control.h"

namespace qz::svc {

struct ServiceFlags;

inline constexpr int kSlotCount = 13;
// How long an on-access slot's cache stays before a refresh (option 66).
inline constexpr std::uint64_t kRefreshIntervalMs = 1800000;

// The option texts.
std::u16string pageFileList();
std::u16string extensionList();

// What a scan of one open file found.
struct Verdict
{
    HRESULT result = E_POINTER; // the engine call's result; E_POINTER before the load
    bool infected = false;
    std::u16string threatName; // of the last detection
};

class ScannerHost final : public OnAccessScanner
{
public:
    ScannerHost(const ServiceFlags& flags, RealTimeResults& results);
    ~ScannerHost() override;
    ScannerHost(const ScannerHost&) = delete;
    ScannerHost& operator=(const ScannerHost&) = delete;

    // Registers the component of programFolder, creates the thirteen objects with their sinks and
    // options. Logs the design's message and returns false at the first failure.
    [[nodiscard]] bool start(const std::string& programFolder);
    // The service-wide answer pair the clean sinks copy when they are created.
    void setActions(std::int32_t primary, std::int32_t secondary);
    // Disconnects the sinks and releases every object; "스캐너 제거 OK".
    void release();
    bool started() const { return m_started.load(); }

    // A scan (mode 0) or clean (mode -1) of an open file on a slot (one of the thirteen or a
    // request slot); the descriptor is taken over. E_POINTER when the slot has no object
    // (before the database load, or closed).
    HRESULT requestOnDescriptor(int slot, int fd, std::u16string_view path, LONG mode);
    // A scan of an open file (taken over) with the options of slot, on an object of its own that
    // has no sink: nothing reaches a client, and the engine never deletes in a scan.
    Verdict verdictOnDescriptor(int slot, int fd, std::u16string_view path);
    // A request slot of kind (6..12) whose sink offers on answer (the caller's, which must
    // outlive the slot): its number (kSlotCount or more), or -1 before the load or on failure.
    // Used by one thread at a time.
    [[nodiscard]] int openRequestSlot(int kind, AnswerChannel* answer);
    // Lets a request slot go (after its last call).
    void closeRequestSlot(int slot);
    // Controls 164 (true) and 165 (false) on slots 11, 10, 9 and 8 and the request slots of
    // those kinds; nothing before the load.
    void setArchiveOptions(bool on);
    // The process that hosts the scanner objects (this one).
    std::uint32_t engineServerPid() const { return m_engineServerPid; }

    void refreshIfDue(int slot) override;
    Outcome scanOpenFile(int slot, int fd, std::u16string_view path, uint64_t context,
                         std::optional<uid_t> opener) override;

    // The sink of a slot (tests); null before the start.
    ThreatEventSinkBase* sink(int slot) const { return m_slots[slot].sink; }

private:
    struct Slot
    {
        com::ComPtr<threatscan::IEngineScanner> scanner;
        com::ComPtr<threatscan::IEngineScannerEx> scannerEx;
        com::ComPtr<IConnectionPoint> point;
        ThreatEventSinkBase* sink = nullptr;
        std::atomic<std::uint64_t> lastRefresh{0};
    };

    // The on-access sinks' channel: hands each result on with the opener of the current scan.
    class OpenerRoute final : public AnswerChannel
    {
    public:
        bool offer(std::u16string_view record) override;
        RealTimeResults* results = nullptr;
        std::optional<uid_t> opener;
    };

    bool startSlot(int slot);
    bool makeObject(Slot& slot, int kind, AnswerChannel* channel);
    void releaseSlot(Slot& slot);
    void setOptions(threatscan::IEngineScanner* scanner);
    // The slot of a number, null when there is none.
    Slot* slotAt(int slot);
    HRESULT callOnDescriptor(Slot& slot, int fd, std::u16string_view path, LONG mode,
                             LONGLONG context);

    const ServiceFlags& m_flags;
    RealTimeResults& m_results;
    std::array<Slot, kSlotCount> m_slots;
    std::array<OpenerRoute, 6> m_routes;
    std::mutex m_requestSlotsMutex;
    std::map<int, std::pair<int, std::unique_ptr<Slot>>> m_requestSlots; // number -> kind, slot
    int m_nextRequestSlot = kSlotCount;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_archivesOn{false};
    bool m_comEntered = false;
    std::uint32_t m_engineServerPid = 0;
    std::int32_t m_primaryAction = 3;
    std::int32_t m_secondaryAction = 5;
};

} // namespace qz::svc
