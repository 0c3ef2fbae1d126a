#pragma once
// The threat scanner host: thirteen scanner objects of the QzThreatScan component, each with
// its options and its event sink, and the calls the query threads and the filter make on them.
//
// Slots 0-5 serve on-access scanning, 6 process clean, 7 process scan, 8 shell clean, 9 shell
// scan, 10 manual clean, 11 manual scan, 12 real-time clean.
//
// Requests are served on an open descriptor: the query thread opens the named file once
// (without following symbolic links) and the engine scans or cleans through that descriptor
// (ScanHandleEx, else ScanHandle), so what was checked is what is scanned, backed up and
// cleaned. The engine takes the descriptor over.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "components/QzThreatScan/threat_scanner.h"
#include "platform/com.h"
#include "service/event_sinks.h"
#include "service/filter_control.h"

namespace qz::svc {

struct ServiceFlags;
class ChannelSet;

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
    ScannerHost(const ServiceFlags& flags, ChannelSet& channels);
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

    // A scan (mode 0) or clean (mode -1) of an open file on a slot; the descriptor is taken over.
    // E_POINTER when the slot has no object (before the database load).
    HRESULT requestOnDescriptor(int slot, int fd, std::u16string_view path, LONG mode);
    // A scan of an open file (taken over) with the options of slot, on an object of its own that
    // has no sink: nothing reaches a client, and the engine never deletes in a scan.
    Verdict verdictOnDescriptor(int slot, int fd, std::u16string_view path);
    // Controls 164 (true) and 165 (false) on slots 11, 10, 9 and 8; nothing before the load.
    void setArchiveOptions(bool on);
    // The process that hosts the scanner objects (this one).
    std::uint32_t engineServerPid() const { return m_engineServerPid; }

    void refreshIfDue(int slot) override;
    Outcome scanOpenFile(int slot, int fd, std::u16string_view path, uint64_t context) override;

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

    bool startSlot(int slot);
    void setOptions(threatscan::IEngineScanner* scanner);
    HRESULT callOnDescriptor(Slot& slot, int fd, std::u16string_view path, LONG mode,
                             LONGLONG context);

    const ServiceFlags& m_flags;
    ChannelSet& m_channels;
    std::array<Slot, kSlotCount> m_slots;
    std::atomic<bool> m_started{false};
    bool m_comEntered = false;
    std::uint32_t m_engineServerPid = 0;
    std::int32_t m_primaryAction = 3;
    std::int32_t m_secondaryAction = 5;
    // The last archive control (1 on, 0 off, -1 none yet), for the objects of verdicts.
    std::atomic<int> m_archiveControl{-1};
};

} // namespace qz::svc
