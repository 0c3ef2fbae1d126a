#pragma once
// The records of the result tree: ThreatItem (one detection, 2536 bytes, the very record the
// manual-scan client takes for service cleaning) and ProcessItem (one memory-scan line), the
// origins and kinds of detections, and the parsing of the malware engine's report texts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "components/QzSvcClient/records.h"

namespace qz::scan {

// One detection. The record is shared with the service clients so that the layouts can never
// drift apart.
using ThreatItem = svcclient::ThreatItemRecord;
inline constexpr std::size_t kThreatItemBytes = 2536;
static_assert(sizeof(ThreatItem) == kThreatItemBytes);
static_assert(std::is_trivially_copyable_v<ThreatItem>);

// Field widths in UTF-16 units, the NUL included.
inline constexpr std::size_t kObjectUnits = 739;
inline constexpr std::size_t kGroupUnits = 260;
inline constexpr std::size_t kDataUnits = 260;

// Who found a detection.
namespace origin {
inline constexpr std::uint16_t Malware = 0;
inline constexpr std::uint16_t Virus = 1;
inline constexpr std::uint16_t Page = 3; // the page's own checks and the garbage cleaner
} // namespace origin

// What the clean action of a line is.
namespace kind {
inline constexpr std::uint16_t LocalVirus = 10;
inline constexpr std::uint16_t GarbageFile = 20;
inline constexpr std::uint16_t GarbageRegistry = 21;
inline constexpr std::uint16_t UnlinkedBho = 30;
inline constexpr std::uint16_t UnlinkedRun = 40;
inline constexpr std::uint16_t ServiceVirus = 50;
inline constexpr std::uint16_t ServiceArchive = 51;
} // namespace kind

// One line of the memory scan: the service record's first number, 0, 1, its third number,
// the object (the line caption) and the group text.
struct ProcessItem
{
    std::int32_t first = 0;
    std::int32_t second = 0;
    std::int32_t third = 1;
    std::uint16_t number = 0;
    char16_t object[1300] = {};
    char16_t group[261] = {};
};
static_assert(offsetof(ProcessItem, number) == 12);
static_assert(offsetof(ProcessItem, object) == 14);
static_assert(offsetof(ProcessItem, group) == 14 + 2600);

// Fills a ThreatItem; texts are cut to their fields at a character boundary, other fields 0.
ThreatItem makeThreatItem(std::uint16_t origin, std::uint16_t kind, std::u16string_view object,
                          std::u16string_view group, std::uint16_t number = 0);
// Writes a text into one of the record's fields (cut to fit).
void setObject(ThreatItem& item, std::u16string_view text);
void setGroup(ThreatItem& item, std::u16string_view text);
void setData(ThreatItem& item, std::u16string_view text);
std::u16string dataOf(const ThreatItem& item);

ProcessItem makeProcessItem(std::int32_t first, std::u16string_view object,
                            std::u16string_view group, std::int32_t third);
std::u16string objectOf(const ProcessItem& item);
std::u16string groupOf(const ProcessItem& item);

// The record's bytes as they cross to the client, and back; nullopt for a wrong size.
std::array<std::byte, kThreatItemBytes> toBytes(const ThreatItem& item);
std::optional<ThreatItem> threatItemFromBytes(std::span<const std::byte> bytes);

// The decimal number at the start of a text, as the reports' numbers are read: blanks, an
// optional sign, digits; 0 without digits; saturated to the 32-bit range.
std::int32_t decimalValue(std::u16string_view text);

// A malware report parsed into its record and the images of its group and item lines.
struct MalwareReport
{
    ThreatItem item{};
    int groupImage = 0;
    int itemImage = 0;
};
// The two report forms of message 0x40A, fields separated by "|": "0|object|group|number|data|
// handle|extra" (seven fields) and "2|object|group|number|folder|extra" (six fields). Any other
// first character, or too few fields, is no detection (nullopt).
std::optional<MalwareReport> parseMalwareReport(std::u16string_view report);

} // namespace qz::scan
