#pragma once
// What the eight event sinks do with one ThreatEvent: the records they offer on their answer
// channels, the status they hand to the waiting caller, and the answer they give the engine.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace qz::svc {

struct ServiceFlags;

enum class SinkKind {
    RealTimeScan,
    ManualScan,
    ShellScan,
    ProcessScan,
    RealTimeClean,
    ManualClean,
    ShellClean,
    ProcessClean,
};

bool isCleanSink(SinkKind kind);

// Where a sink offers its records: an answer channel (five waits for the reader's READ).
class AnswerChannel
{
public:
    virtual ~AnswerChannel() = default;
    // Offers one record; true when a reader took it, false when it was dropped.
    virtual bool offer(std::u16string_view record) = 0;
};

// Where the on-access sinks' results go: to the sessions of the opener's user and of root.
class RealTimeResults
{
public:
    virtual ~RealTimeResults() = default;
    // opener: the uid of the process that opened the file; nullopt when it is not known.
    virtual void deliver(std::optional<uid_t> opener, std::u16string_view record) = 0;
};

// The seven arguments of ThreatEvent, in their order.
struct ThreatEventArgs
{
    std::int32_t argument1 = 0;
    std::u16string argument2;
    std::u16string path;        // argument 3
    std::int32_t argument4 = 0; // passed through
    std::int32_t status = 0;    // argument 5; 3 = threat found
    std::int32_t argument6 = 0; // passed through
    std::u16string threatName;  // argument 7
};

inline constexpr std::uint32_t kNotConnectedCookie = 0xFEFEFEFE;
inline constexpr std::int32_t kStatusThreatFound = 3;

// The fields of a sink, in the order the design gives them.
struct SinkState
{
    std::atomic<std::uint32_t> cookie{kNotConnectedCookie};
    std::u16string lastPath;
    // Where the handler writes each event's status; set by the caller before each engine call.
    std::atomic<std::int32_t*> statusTarget{nullptr};
    // Set to true by any event of status 3 while the caller watches (on-access scans).
    std::atomic<bool*> threatTarget{nullptr};
    std::uint32_t repeatCounter = 0;
    // Clean sinks only.
    std::int32_t primaryAction = 3;
    std::int32_t secondaryAction = 5;
    std::int32_t lastAnswer = 1;
    // The handler's fields are its own; the lock only keeps tests' reads whole.
    std::mutex handlerMutex;
};

// Handles one event for a sink of that kind and returns the answer to the engine.
std::int32_t handleThreatEvent(SinkKind kind, SinkState& state, const ThreatEventArgs& args,
                               AnswerChannel* channel, const ServiceFlags& flags);

} // namespace qz::svc
