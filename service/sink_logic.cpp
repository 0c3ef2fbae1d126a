/*
 * Turns one engine event into a record on the sink's answer channel and an answer for the engine.
 * The caller's targets are written first, then the branch of the sink's kind runs: scan kinds
 * offer found threats and return 1, clean kinds offer the outcome and return one of two set
 * actions. The handler lock is held to the end, offer included, so events of one sink are handled
 * one after another.
 */
#include "service/sink_logic.h"

#include "platform/text.h"
#include "service/channel_records.h"
#include "service/service_flags.h"

namespace qz::svc {
namespace {

constexpr std::u16string_view kHeuristicMark = u".Heur.";

bool isHeuristic(std::u16string_view name)
{
    return name.find(kHeuristicMark) != std::u16string_view::npos;
}

std::u16string_view takeName(const ThreatEventArgs& args)
{
    return text::cutAtBoundary(args.threatName, kMaxThreatNameUnits);
}

void offer(AnswerChannel* channel, const std::u16string& record)
{
    if (channel)
        channel->offer(record);
}

// The common end of every handler: counts events in a row that name the same object.
void comparePath(SinkState& state, const ThreatEventArgs& args)
{
    if (text::equalsIgnoreCase(args.path, state.lastPath)) {
        ++state.repeatCounter;
    } else {
        state.lastPath = args.path;
        state.repeatCounter = 0;
    }
}

} // namespace

bool isCleanSink(SinkKind kind)
{
    return kind == SinkKind::RealTimeClean || kind == SinkKind::ManualClean ||
           kind == SinkKind::ShellClean || kind == SinkKind::ProcessClean;
}

std::int32_t handleThreatEvent(SinkKind kind, SinkState& state, const ThreatEventArgs& args,
                               AnswerChannel* channel, const ServiceFlags& flags)
{
    std::lock_guard lock(state.handlerMutex);
    // Both targets are written before the kind is looked at, so the caller also learns of events
    // that yield no record. The status keeps the latest event only; the flag is never cleared
    // here, so a detection outlasts later events.
    if (std::int32_t* target = state.statusTarget.load())
        *target = args.status;
    if (bool* seen = state.threatTarget.load(); seen && args.status == kStatusThreatFound)
        *seen = true;

    switch (kind) {
    case SinkKind::RealTimeScan:
        if (flags.RealTimeScanning.load() != 1 || args.status != kStatusThreatFound)
            return 1;
        if (!args.path.empty()) {
            const std::u16string_view name = takeName(args);
            // Heuristic names are dropped here whatever ReportHeuristic says, unlike in the
            // request scans below.
            if (!isHeuristic(name))
                offer(channel, formatRealTimeResult(name, args.path));
        }
        comparePath(state, args);
        return 1;
    case SinkKind::ManualScan:
    case SinkKind::ShellScan:
    case SinkKind::ProcessScan: {
        if (args.status != kStatusThreatFound)
            return 1;
        const std::u16string_view name = takeName(args);
        if (flags.ReportHeuristic.load() == 1 || !isHeuristic(name))
            offer(channel, formatScanAnswer(args.argument4, args.argument6, name, args.path));
        comparePath(state, args);
        return 1;
    }
    case SinkKind::RealTimeClean:
    case SinkKind::ManualClean:
    case SinkKind::ShellClean:
    case SinkKind::ProcessClean: {
        if (!args.path.empty())
            offer(channel, formatCleanAnswer(args.status, args.argument4, args.argument6,
                                             args.threatName, args.path));
        comparePath(state, args);
        // With the defaults, three status 0 events in a row for one new path count 0, 1, 2 and are
        // answered 5, 5, 3. A nonzero status gets 3 at once.
        const bool firstLooks = state.repeatCounter < 2 && args.status == 0;
        state.lastAnswer = firstLooks ? state.secondaryAction : state.primaryAction;
        return state.lastAnswer;
    }
    }
    return 1;
}

} // namespace qz::svc
