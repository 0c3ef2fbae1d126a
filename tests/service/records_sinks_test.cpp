// Channel records, the sinks' handlers, status reports, the OS check and the command line.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "service/channel_records.h"
#include "service/command_line.h"
#include "service/diag_log.h"
#include "service/os_check.h"
#include "service/service_flags.h"
#include "service/sink_logic.h"
#include "service/status_reporter.h"

namespace qz::svc {
namespace {

// The count is in UTF-16 code units, not characters, so a test can put a surrogate pair at an
// exact offset from the end of a record.
std::u16string units(std::size_t count, char16_t unit = u'a')
{
    return std::u16string(count, unit);
}

// --- Records ----------------------------------------------------------------------------------

TEST(ChannelRecords, WritesAtMost499UnitsAndNeverPastTheSection)
{
    const std::u16string pair = u"\U0001F600"; // two units
    struct Case
    {
        const char* what;
        std::u16string record;
        std::size_t kept;
    };
    // The kept length is the smaller of the record's size and 499, less one where the cut would
    // split a pair. 498 units and a pair make 500, and unit 499 would be a lone high surrogate, so
    // 498 stay; 497 units and a pair make exactly 499 and stay whole.
    const Case cases[] = {
        {"short", u"3|0|0|X|/a", 10},
        {"exactly 499", units(499), 499},
        {"800 units", units(800), 499},
        {"pair across the end", units(498) + pair, 498},
        {"pair just inside", units(497) + pair, 499},
    };
    for (const Case& c : cases) {
        // Filling with 0xEE rather than zero shows that the terminator checked below was really
        // written, and the eight extra bytes reveal a write past the section.
        std::vector<unsigned char> buffer(kSectionBytes + 8, 0xEE);
        const std::size_t written = writeRecord(buffer.data(), c.record);
        EXPECT_EQ(written, c.kept) << c.what;
        // The result counts units while the buffer holds bytes, hence the factor of two. Both
        // bytes of the closing NUL are checked; after 499 units they are bytes 998 and 999.
        EXPECT_EQ(buffer[2 * written], 0) << c.what;
        EXPECT_EQ(buffer[2 * written + 1], 0) << c.what;
        for (std::size_t i = kSectionBytes; i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], 0xEE) << c.what << " byte " << i;
        EXPECT_EQ(readRequest(buffer.data()), c.record.substr(0, c.kept)) << c.what;
    }
}

TEST(ChannelRecords, RecordsAreLittleEndianUtf16)
{
    unsigned char buffer[kSectionBytes] = {};
    // The units are 0x0041 and 0xAC00, so their low bytes 41 and 00 come first, and a NUL unit
    // closes the record. Comparing raw bytes keeps the check independent of the host's own byte
    // order.
    writeRecord(buffer, u"A\uAC00");
    const unsigned char expected[] = {0x41, 0x00, 0x00, 0xAC, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(buffer, expected, sizeof expected), 0);
}

TEST(ChannelRecords, RequestWithoutNulIsTakenAs499Units)
{
    std::vector<unsigned char> buffer(kSectionBytes);
    // The loop fills the section to its last unit, so there is no NUL to stop at and the reader
    // has to end by its own limit.
    for (std::size_t i = 0; i < kSectionBytes; i += 2) {
        buffer[i] = 'x';
        buffer[i + 1] = 0;
    }
    EXPECT_EQ(readRequest(buffer.data()), units(499, u'x'));
    // A high surrogate as unit 499 would be half a pair: the text ends before it.
    buffer[2 * 498] = 0x3D;
    // Index 498 is the 499th unit. The bytes 3D D8 read as 0xD83D, a high surrogate whose low half
    // would lie beyond the limit.
    buffer[2 * 498 + 1] = 0xD8;
    EXPECT_EQ(readRequest(buffer.data()), units(498, u'x'));
}

TEST(ChannelRecords, CleanQueryIsSplitAtTheLastBar)
{
    struct Case
    {
        std::u16string text;
        std::optional<std::pair<std::u16string, std::u16string>> split;
    };
    // A path may itself hold bars, so only the last one separates: "/a|b|Name" gives "/a|b" and
    // "Name". An empty half on either side is still a split; only a text with no bar at all gives
    // no request.
    const Case cases[] = {
        {u"/a/b|Name", {{u"/a/b", u"Name"}}},
        {u"/a|b|Name", {{u"/a|b", u"Name"}}},
        {u"/a/b|", {{u"/a/b", u""}}},
        {u"|Name", {{u"", u"Name"}}},
        {u"/a/b", std::nullopt},
        {u"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto request = splitCleanQuery(c.text);
        // Both sides must agree before going on, because the block below tests only request and
        // then dereferences c.split as well.
        ASSERT_EQ(request.has_value(), c.split.has_value()) << U8(c.text);
        if (request) {
            EXPECT_EQ(request->path, c.split->first) << U8(c.text);
            EXPECT_EQ(request->threatName, c.split->second) << U8(c.text);
        }
    }
}

TEST(ChannelRecords, AnswerFormats)
{
    EXPECT_EQ(formatRealTimeResult(u"N", u"/p"), u"N|/p");
    // The leading 3 of a scan answer is no argument but part of the format, while a clean answer
    // starts with the status it is given. In all three formats the path is the last field.
    EXPECT_EQ(formatScanAnswer(-2, 7, u"N", u"/p"), u"3|-2|7|N|/p");
    EXPECT_EQ(formatCleanAnswer(4, 0, -1, u"N", u"/p"), u"4|0|-1|N|/p");
    EXPECT_EQ(formatCleanAnswer(0, 1, 2, u"", u"/p"), u"0|1|2|UNKNOWN|/p");
}

// --- Sinks ------------------------------------------------------------------------------------

class RecordingChannel final : public AnswerChannel
{
public:
    bool offer(std::u16string_view record) override
    {
        // The view is copied into a string of its own, since the characters it points to need not
        // outlive the call.
        records.emplace_back(record);
        return true;
    }
    std::vector<std::u16string> records;
};

// Arguments 1, 4 and 6 carry their own numbers so that a record shows which of them it was built
// from: "3|4|6|N|/f" holds the fourth and sixth, and the first appears nowhere.
ThreatEventArgs event(std::u16string path, std::int32_t status, std::u16string name)
{
    ThreatEventArgs args;
    args.argument1 = 1;
    args.path = std::move(path);
    args.argument4 = 4;
    args.status = status;
    args.argument6 = 6;
    args.threatName = std::move(name);
    return args;
}

TEST(Sinks, WhatEachKindOffers)
{
    struct Case
    {
        const char* what;
        SinkKind kind;
        std::uint32_t realTime, heuristic;
        ThreatEventArgs args;
        std::vector<std::u16string> records;
        std::int32_t answer;
    };
    // Scan kinds answer 1 whether or not they offer a record; clean kinds answer 3 for status 3 or
    // 4 and 5 for status 0. An event without a path offers nothing. The real-time flag holds back
    // only the real-time scan, and that scan drops ".Heur." names even with the heuristic flag on,
    // whereas a process scan then offers them. The match is case-sensitive, so "A.heur.B" passes.
    const Case cases[] = {
        {"rt found", SinkKind::RealTimeScan, 1, 0, event(u"/f", 3, u"N"), {u"N|/f"}, 1},
        {"rt off", SinkKind::RealTimeScan, 0, 0, event(u"/f", 3, u"N"), {}, 1},
        {"rt clean", SinkKind::RealTimeScan, 1, 0, event(u"/f", 0, u""), {}, 1},
        {"rt heuristic", SinkKind::RealTimeScan, 1, 1, event(u"/f", 3, u"A.Heur.B"), {}, 1},
        {"rt small heur",
         SinkKind::RealTimeScan,
         1,
         0,
         event(u"/f", 3, u"A.heur.B"),
         {u"A.heur.B|/f"},
         1},
        {"rt no path", SinkKind::RealTimeScan, 1, 0, event(u"", 3, u"N"), {}, 1},
        {"manual found", SinkKind::ManualScan, 0, 0, event(u"/f", 3, u"N"), {u"3|4|6|N|/f"}, 1},
        {"shell heur off", SinkKind::ShellScan, 0, 0, event(u"/f", 3, u"X.Heur.Y"), {}, 1},
        {"process heur on",
         SinkKind::ProcessScan,
         0,
         1,
         event(u"/f", 3, u"X.Heur.Y"),
         {u"3|4|6|X.Heur.Y|/f"},
         1},
        {"manual clean file", SinkKind::ManualScan, 0, 0, event(u"/f", 0, u""), {}, 1},
        {"clean infected", SinkKind::ManualClean, 0, 0, event(u"/f", 3, u"N"), {u"3|4|6|N|/f"}, 3},
        {"clean deleted", SinkKind::ShellClean, 0, 0, event(u"/f", 4, u"N"), {u"4|4|6|N|/f"}, 3},
        {"clean unnamed",
         SinkKind::RealTimeClean,
         0,
         0,
         event(u"/f", 0, u""),
         {u"0|4|6|UNKNOWN|/f"},
         5},
        {"clean no path", SinkKind::ProcessClean, 0, 0, event(u"", 0, u""), {}, 5},
    };
    for (const Case& c : cases) {
        ServiceFlags flags;
        flags.RealTimeScanning = c.realTime;
        flags.ReportHeuristic = c.heuristic;
        // The state is new for each case because repeats of one path change a clean's answer, and
        // most rows use the same "/f".
        SinkState state;
        RecordingChannel channel;
        std::int32_t status = 1;
        // No row has status 1, so finding the event's status here proves that the handler wrote
        // it, also where it offers no record.
        state.statusTarget = &status;
        EXPECT_EQ(handleThreatEvent(c.kind, state, c.args, &channel, flags), c.answer) << c.what;
        EXPECT_EQ(channel.records, c.records) << c.what;
        EXPECT_EQ(status, c.args.status) << c.what;
    }
}

TEST(Sinks, CleanAnswersFiveFiveThenThreeForOnePath)
{
    ServiceFlags flags;
    SinkState state;
    RecordingChannel channel;
    std::vector<std::int32_t> answers;
    for (int i = 0; i < 3; ++i)
        answers.push_back(
            handleThreatEvent(SinkKind::ManualClean, state, event(u"/A", 0, u""), &channel, flags));
    // The path compares without regard to case; another path starts again.
    answers.push_back(
        handleThreatEvent(SinkKind::ManualClean, state, event(u"/a", 0, u""), &channel, flags));
    answers.push_back(
        handleThreatEvent(SinkKind::ManualClean, state, event(u"/b", 0, u""), &channel, flags));
    // Traced: "/A" is answered 5, 5 and, the third time, 3. "/a" counts as the same path and gets
    // 3 again, and "/b" starts over with 5.
    EXPECT_EQ(answers, (std::vector<std::int32_t>{5, 5, 3, 3, 5}));
    EXPECT_EQ(state.lastAnswer, 5);
}

TEST(Sinks, ScanEventWithoutThreatLeavesTheRepeatCounter)
{
    ServiceFlags flags;
    SinkState state;
    // With a null channel there is nowhere to offer the record, yet the state is still updated.
    handleThreatEvent(SinkKind::ManualScan, state, event(u"/a", 3, u"N"), nullptr, flags);
    handleThreatEvent(SinkKind::ManualScan, state, event(u"/a", 3, u"N"), nullptr, flags);
    // Two events for one path leave 1, so the counter holds the repeats and not the events.
    EXPECT_EQ(state.repeatCounter, 1u);
    // A different path with no threat changes neither the path nor the counter, so a harmless file
    // between two detections does not break a run of repeats.
    handleThreatEvent(SinkKind::ManualScan, state, event(u"/b", 0, u""), nullptr, flags);
    EXPECT_EQ(state.lastPath, u"/a");
    EXPECT_EQ(state.repeatCounter, 1u);
}

TEST(Sinks, ThreatNameIsTakenUpTo999Units)
{
    ServiceFlags flags;
    SinkState state;
    RecordingChannel channel;
    handleThreatEvent(SinkKind::ManualScan, state, event(u"/f", 3, units(1200, u'n')), &channel,
                      flags);
    ASSERT_EQ(channel.records.size(), 1u);
    // The recording channel keeps records whole, so this limit is the handler's own. The record
    // has 6 + 999 + 3 = 1008 units, well over the 499 that writeRecord would keep.
    EXPECT_EQ(channel.records[0], u"3|4|6|" + units(999, u'n') + u"|/f");
}

// --- Status reports ---------------------------------------------------------------------------

TEST(StatusReports, TableOfReports)
{
    std::vector<SERVICE_STATUS> sent;
    StatusReporter reporter([&](const SERVICE_STATUS& s) {
        sent.push_back(s);
        return true;
    });
    // The order of these calls is what the table below checks, since each report depends on the
    // ones before it.
    ASSERT_TRUE(reporter.reportStartPending());
    ASSERT_TRUE(reporter.reportStartPending());
    ASSERT_TRUE(reporter.reReport());
    ASSERT_TRUE(reporter.reportRunning());
    ASSERT_TRUE(reporter.reReport());
    ASSERT_TRUE(reporter.reportStopPending());
    ASSERT_TRUE(reporter.reportStopped());
    struct Expected
    {
        DWORD state, accepted, checkpoint, wait;
    };
    // Each pending report raises the checkpoint: 1, 2, 3. Running shows 0 but does not restart the
    // count, so stop pending continues with 4. A repeated report keeps the state but uses the 3000
    // wait hint, which is why running goes from 20000 to 3000. Stop is not accepted while a stop
    // is pending.
    const Expected expected[] = {
        {SERVICE_START_PENDING, SERVICE_ACCEPT_STOP, 1, 3000},
        {SERVICE_START_PENDING, SERVICE_ACCEPT_STOP, 2, 3000},
        {SERVICE_START_PENDING, SERVICE_ACCEPT_STOP, 3, 3000},
        {SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 20000},
        {SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 3000},
        {SERVICE_STOP_PENDING, 0, 4, 3000},
        {SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 1000},
    };
    // The sizes must match first, as the loop indexes both lists with one counter.
    ASSERT_EQ(sent.size(), std::size(expected));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].dwServiceType, SERVICE_WIN32_OWN_PROCESS) << i;
        EXPECT_EQ(sent[i].dwCurrentState, expected[i].state) << i;
        EXPECT_EQ(sent[i].dwControlsAccepted, expected[i].accepted) << i;
        EXPECT_EQ(sent[i].dwCheckPoint, expected[i].checkpoint) << i;
        EXPECT_EQ(sent[i].dwWaitHint, expected[i].wait) << i;
        EXPECT_EQ(sent[i].dwWin32ExitCode, 0u) << i;
    }
    EXPECT_EQ(reporter.lastState(), SERVICE_STOPPED);
}

TEST(StatusReports, FailedSendIsReportedAndNoRealTimeIsShown)
{
    StatusReporter reporter([](const SERVICE_STATUS&) { return false; });
    EXPECT_FALSE(reporter.reportStartPending());
    reporter.setNoRealTimeProtection(true);
    // The send fails, but the status built for it can still be read from the reporter. The missing
    // protection is told only in the service-specific code; the Win32 exit code stays 0, so it
    // does not count as an error.
    EXPECT_FALSE(reporter.reportRunning());
    EXPECT_EQ(reporter.lastStatus().dwServiceSpecificExitCode, kStatusNoRealTimeProtection);
    EXPECT_EQ(reporter.lastStatus().dwWin32ExitCode, 0u);
}

// --- OS check ---------------------------------------------------------------------------------

TEST(OsCheck, DescriptionAndVerdicts)
{
    struct Case
    {
        OsInfo info;
        std::string description;
        OsVerdict verdict;
    };
    // The bit width comes from the machine name, the last field, and not from words in the
    // distribution such as "x64". An empty distribution leaves no double space. A system name
    // other than Linux gives Unknown rather than Refused.
    const Case cases[] = {
        {{"Linux", "Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64", "#1 SMP 2000", "x86_64"},
         "Linux Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64, build #1 SMP 2000), 64-bit",
         OsVerdict::Accepted},
        {{"Linux", "Debian x64", "6.1", "#1", "aarch64"},
         "Linux Debian x64 (kernel 6.1, build #1), 64-bit",
         OsVerdict::Accepted},
        {{"Linux", "", "4.19", "#2", "i686"},
         "Linux (kernel 4.19, build #2), 32-bit",
         OsVerdict::Refused},
        {{"FreeBSD", "", "14.0", "#0", "amd64"},
         "FreeBSD (kernel 14.0, build #0), 64-bit",
         OsVerdict::Unknown},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(osDescription(c.info), c.description);
        EXPECT_EQ(checkOs(c.info), c.verdict) << c.description;
    }
    OsInfo longInfo{"Linux", std::string(400, 'd'), "6.1", "#1", "x86_64"};
    const std::string cut = osDescription(longInfo);
    // The length is counted in UTF-16 units after conversion, not in bytes. The closing ", 64-bit"
    // survives, so the excess is taken from the text before it.
    EXPECT_EQ(text::fromUtf8(cut).size(), 259u);
    EXPECT_TRUE(cut.ends_with(", 64-bit"));
}

TEST(OsCheck, DistributionFromOsRelease)
{
    // PRETTY_NAME wins when present; otherwise NAME and VERSION are joined with a space. Double
    // and single quotes are removed, and a text with neither gives an empty string.
    EXPECT_EQ(distributionFromOsRelease("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12\"\n"),
              "Debian GNU/Linux 12");
    EXPECT_EQ(distributionFromOsRelease("NAME=Foo\nVERSION='1 (x)'\n"), "Foo 1 (x)");
    EXPECT_EQ(distributionFromOsRelease("# nothing\n"), "");
    // The machine this runs on is described as the platform it is built for.
    EXPECT_EQ(checkOs(currentOsInfo()), OsVerdict::Accepted);
}

// --- Command line -----------------------------------------------------------------------------

TEST(CommandLine, Verbs)
{
    struct Case
    {
        const char* argument;
        Verb verb;
    };
    // Only a leading "-" or "/" makes an argument a verb, so the bare word runs as a service while
    // an unknown switch gives None. Case is ignored, and so is text after a full verb, as in
    // "-install-keenguardXYZ"; a shortened one such as "-install" does not match.
    const Case cases[] = {
        {"", Verb::RunAsService},
        {"install-keenguard", Verb::RunAsService},
        {"/INSTALL-KEENGUARD", Verb::Install},
        {"-install-keenguard", Verb::Install},
        {"-install-keenguardXYZ", Verb::Install},
        {"-install", Verb::None},
        {"-remove-keenguard", Verb::Remove},
        {"/Start-KeenGuard", Verb::Start},
        {"-installnostart", Verb::InstallNoStart},
        {"-", Verb::None},
        {"/unknown", Verb::None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseVerb(c.argument), c.verb) << c.argument;
}

TEST(CommandLine, FromAConsoleTheDispatcherFailsAndTheExitIsZero)
{
    char name[] = "QzSvc";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(runProgram(1, argv), 0);
}

// --- DiagLog ----------------------------------------------------------------------------------

TEST(DiagLog, LinesAreNamedAndCut)
{
    std::vector<std::u16string> lines;
    // The sink refers to the local list, so it is taken out again below before any assertion can
    // leave the test.
    setDiagLogSink([&](const std::u16string& line) { lines.push_back(line); });
    DiagLog("%s %d", "DB 로딩", 7);
    DiagLog("%s", std::string(1298, 'x').append("\xF0\x9F\x98\x80").c_str());
    DiagLog("%s", std::string(2000, 'y').c_str());
    setDiagLogSink({});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], u"Brevanthorix Services : DB 로딩 7");
    // The limit of 1299 units covers the message alone; the prefix comes on top of it.
    const std::size_t prefix = std::u16string(u"Brevanthorix Services : ").size();
    EXPECT_EQ(lines[1].size(), prefix + 1298); // the pair would pass unit 1299: left out
    EXPECT_EQ(lines[2].size(), prefix + 1299);
}

} // namespace
} // namespace qz::svc
