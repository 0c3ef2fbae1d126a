#pragma once
// The records the service clients read and write: the channel texts they exchange with the
// service, and the fixed binary records they hand to the front end's windows.
//
// Channel texts. A section holds 1000 bytes, that is 500 UTF-16LE units: a record of at most 499
// units followed by a NUL, written from offset 0. Reading takes the text up to the first NUL
// within the section; a section without a NUL is taken as its first 499 units (never ending in
// half a surrogate pair), the longest text a writer could have left there.
//
// Queries are never cut: a shorter path would name another file. A ScanQuery whose path does not
// fit is refused. A CleanQuery ("path|name") keeps its path whole and gives the threat name only
// the room that is left (at most 259 units); a "|" inside the name, which would move the
// service's split at the last "|" into the name, is replaced by "_".
//
// Answers ("%d|%d|%d|name|path") are split at their first four "|": the name holds none, the path
// may. The real-time result ("name|path") is split at its first "|" for the same reason.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace qz::svcclient {

static_assert(std::endian::native == std::endian::little, "the records are little-endian");

inline constexpr std::size_t kSectionBytes = 1000;
inline constexpr std::size_t kMaxRecordUnits = kSectionBytes / 2 - 1;
// The widest fields of a CleanQuery.
inline constexpr std::size_t kMaxCleanPathUnits = 738;
inline constexpr std::size_t kMaxCleanNameUnits = 259;

// --- Messages to the front end's windows ---

// WM_COPYDATA codes (dwData) sent to the scan page.
inline constexpr std::uintptr_t kCodeScanProgress = 1123;       // ServiceResult: file handed over
inline constexpr std::uintptr_t kCodeScanDetection = 1124;      // ServiceResult: detection
inline constexpr std::uintptr_t kCodeScanFileDone = 1125;       // ServiceResult: file finished
inline constexpr std::uintptr_t kCodeScanEnded = 1419;          // no data: the service gave up
inline constexpr std::uintptr_t kCodeScanDetectionFinal = 8734; // ServiceResult: no re-check
inline constexpr std::uintptr_t kCodeCleanResult = 8744;        // ServiceResult: one clean answer
inline constexpr std::uintptr_t kCodeProcessResult = 8934;      // ServiceResult: memory-scan line
// WM_COPYDATA codes sent to the main window.
inline constexpr std::uintptr_t kCodeRealTimeDetection = 8624;   // DetectionRecord, 1998 bytes
inline constexpr std::uintptr_t kCodeRealTimeCleanResult = 8634; // ServiceResult, 2012 bytes
// Private messages to the scan page (a ServiceResult, when there is one, by pointer in lParam).
inline constexpr UINT kMessageDetectionFinal = 0x221E;
inline constexpr UINT kMessageCleanResult = 0x2228;
inline constexpr UINT kMessageScanComplete = 0x2232;
inline constexpr UINT kMessageCleanEnded = 0x223C;
inline constexpr UINT kMessageProcessResult = 0x22E6;
inline constexpr UINT kMessageProcessEnded = 0x22FA;

// The status (first number) of the service's scan and clean answers. A clean answers each file
// twice: the finding, then its outcome.
inline constexpr std::int32_t kAnswerClean = 0;
inline constexpr std::int32_t kAnswerSkipped = 2; // not scanned, or not completely
inline constexpr std::int32_t kAnswerInfected = 3;
inline constexpr std::int32_t kAnswerDeleted = 4;
inline constexpr std::int32_t kAnswerNotDeleted = 6;
inline constexpr std::int32_t kAnswerError = 7; // could not be opened or read

// The record of the scan page's messages: three numbers, the threat name and the object path.
struct ServiceResult
{
    std::int32_t first = 0;
    std::int32_t second = 0;
    std::int32_t third = 0;
    char16_t threatName[260] = {};
    char16_t objectPath[740] = {};
};
static_assert(sizeof(ServiceResult) == 2012);
static_assert(offsetof(ServiceResult, second) == 4);
static_assert(offsetof(ServiceResult, third) == 8);
static_assert(offsetof(ServiceResult, threatName) == 12);
static_assert(offsetof(ServiceResult, objectPath) == 532);

// A real-time detection for the main window (8624), and the alert dialog's clean request
// (message 0x1A42): the threat name from byte 0, the file path from byte 520.
struct DetectionRecord
{
    char16_t threatName[260] = {};
    char16_t filePath[739] = {};
};
static_assert(sizeof(DetectionRecord) == 1998);
static_assert(offsetof(DetectionRecord, filePath) == 520);

// One line of the scan page's result tree as the page hands its service clean list over
// (contiguous records). The client reads the object and the group (the threat name).
struct ThreatItemRecord
{
    std::uint16_t origin = 0;
    std::uint16_t kind = 0;
    std::uint16_t reserved = 0;
    char16_t object[739] = {};
    char16_t group[260] = {};
    std::uint16_t number = 0;
    std::uint16_t folderFlag = 0;
    std::uint32_t handle = 0;
    char16_t data[260] = {};
    std::uint16_t extra = 0;
    std::uint16_t reserved2 = 0;
};
static_assert(sizeof(ThreatItemRecord) == 2536);
static_assert(offsetof(ThreatItemRecord, kind) == 2);
static_assert(offsetof(ThreatItemRecord, object) == 6);
static_assert(offsetof(ThreatItemRecord, group) == 1484);
static_assert(offsetof(ThreatItemRecord, number) == 2004);
static_assert(offsetof(ThreatItemRecord, folderFlag) == 2006);
static_assert(offsetof(ThreatItemRecord, handle) == 2008);
static_assert(offsetof(ThreatItemRecord, data) == 2012);
static_assert(offsetof(ThreatItemRecord, extra) == 2532);

// Builds a ServiceResult; the texts are cut to their fields at a character boundary.
ServiceResult makeServiceResult(std::int32_t first, std::int32_t second, std::int32_t third,
                                std::u16string_view threatName, std::u16string_view objectPath);
// Builds a DetectionRecord the same way.
DetectionRecord makeDetectionRecord(std::u16string_view threatName, std::u16string_view filePath);
// The texts of the fixed records, up to their NUL (bounded by the field).
std::u16string threatNameOf(const ServiceResult& result);
std::u16string objectPathOf(const ServiceResult& result);
std::u16string threatNameOf(const DetectionRecord& record);
std::u16string filePathOf(const DetectionRecord& record);
std::u16string objectOf(const ThreatItemRecord& item);
std::u16string groupOf(const ThreatItemRecord& item);

// --- Channel texts ---

// Writes a record into a section of kSectionBytes (cut to kMaxRecordUnits at a character
// boundary, NUL-terminated); returns the units written without the NUL.
std::size_t writeRecord(void* section, std::u16string_view record);
// The record in a section, by the rule above.
std::u16string readRecord(const void* section);

// The ScanQuery for a path; nullopt when the path is empty or does not fit a record.
std::optional<std::u16string> formatScanQuery(std::u16string_view path);
// The CleanQuery "path|name"; nullopt when the path is empty, longer than kMaxCleanPathUnits or
// leaves no room for the "|".
std::optional<std::u16string> formatCleanQuery(std::u16string_view path,
                                               std::u16string_view threatName);
// A ScanAnswer or CleanAnswer as the numbers, name and path of a ServiceResult; nullopt when
// the text is not of that form (a number missing or out of range, fewer than four "|").
std::optional<ServiceResult> parseAnswer(std::u16string_view record);
// A RealTimeResult "name|path" as a DetectionRecord; nullopt without "|" or without a path.
std::optional<DetectionRecord> parseRealTimeResult(std::u16string_view record);

} // namespace qz::svcclient
