/*
 * Fills, reads back and serialises the fixed-size detection records, and turns a malware report
 * text into one of them. A report is cut at its bars into views, its numbers pass through one
 * saturating reader before they are narrowed, and its texts go through the same setters that
 * makeThreatItem uses. The byte conversions copy the record whole, so both ends must share its
 * layout.
 */
#include "scan/threat_item.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/text.h"

namespace qz::scan {
namespace {

// Gives at least one field, since the text after the last bar is added even when empty: "2|a||"
// gives "2", "a", "" and "". The views point into text and must not outlive it.
std::vector<std::u16string_view> splitFields(std::u16string_view text)
{
    std::vector<std::u16string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t bar = text.find(u'|', start);
        if (bar == std::u16string_view::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, bar - start));
        start = bar + 1;
    }
}

// Blanks, an optional sign and digits, saturated well beyond the 32-bit range.
std::int64_t wideDecimal(std::u16string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+'))
        negative = text[i++] == u'-';
    // The cap is applied after each digit, so the next multiplication cannot overflow 64 bits
    // however long the digit run is. It lies above 4294967295, so a capped number still fails the
    // range test in handleValue.
    constexpr std::int64_t kLimit = std::int64_t{1} << 40;
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
        value = std::min(value * 10 + (text[i] - u'0'), kLimit);
    return negative ? -value : value;
}

// A registry root handle value: a 32-bit word, written signed or unsigned.
std::uint32_t handleValue(std::u16string_view text)
{
    // Both spellings of a word give the same result: "-2147483646" and "2147483650" each become
    // 2147483650. A number outside -2147483648 to 4294967295 gives 0 rather than a truncated word.
    const std::int64_t value = wideDecimal(text);
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::uint32_t>::max())
        return 0;
    return static_cast<std::uint32_t>(value);
}

} // namespace

ThreatItem makeThreatItem(std::uint16_t origin, std::uint16_t kind, std::u16string_view object,
                          std::u16string_view group, std::uint16_t number)
{
    ThreatItem item{};
    item.origin = origin;
    item.kind = kind;
    setObject(item, object);
    setGroup(item, group);
    item.number = number;
    return item;
}

void setObject(ThreatItem& item, std::u16string_view text)
{
    text::copyToBuffer(item.object, kObjectUnits, text);
}

void setGroup(ThreatItem& item, std::u16string_view text)
{
    text::copyToBuffer(item.group, kGroupUnits, text);
}

void setData(ThreatItem& item, std::u16string_view text)
{
    text::copyToBuffer(item.data, kDataUnits, text);
}

std::u16string dataOf(const ThreatItem& item)
{
    // The search for the NUL stops at the field width, since a record taken from bytes may have
    // none.
    return std::u16string(item.data, text::boundedLength(item.data, kDataUnits));
}

ProcessItem makeProcessItem(std::int32_t first, std::u16string_view object,
                            std::u16string_view group, std::int32_t third)
{
    ProcessItem item;
    item.first = first;
    // The fields second and third keep their defaults 0 and 1; the argument third goes into
    // number, low 16 bits only.
    item.number = static_cast<std::uint16_t>(third);
    text::copyToBuffer(item.object, std::size(item.object), object);
    text::copyToBuffer(item.group, std::size(item.group), group);
    return item;
}

std::u16string objectOf(const ProcessItem& item)
{
    return std::u16string(item.object, text::boundedLength(item.object, std::size(item.object)));
}

std::u16string groupOf(const ProcessItem& item)
{
    return std::u16string(item.group, text::boundedLength(item.group, std::size(item.group)));
}

std::array<std::byte, kThreatItemBytes> toBytes(const ThreatItem& item)
{
    std::array<std::byte, kThreatItemBytes> bytes{};
    std::memcpy(bytes.data(), &item, kThreatItemBytes);
    return bytes;
}

std::optional<ThreatItem> threatItemFromBytes(std::span<const std::byte> bytes)
{
    if (bytes.size() != kThreatItemBytes)
        return std::nullopt;
    ThreatItem item;
    std::memcpy(&item, bytes.data(), kThreatItemBytes);
    return item;
}

std::int32_t decimalValue(std::u16string_view text)
{
    const std::int64_t value = wideDecimal(text);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::optional<MalwareReport> parseMalwareReport(std::u16string_view report)
{
    if (report.empty() || (report.front() != u'0' && report.front() != u'2'))
        return std::nullopt;
    const std::vector<std::u16string_view> fields = splitFields(report);
    const bool registryForm = report.front() == u'0';
    // Checked before any field is indexed; fields beyond the required count are ignored.
    if (fields.size() < (registryForm ? 7u : 6u))
        return std::nullopt;
    MalwareReport parsed;
    ThreatItem& item = parsed.item;
    item.origin = origin::Malware;
    item.kind = static_cast<std::uint16_t>(decimalValue(fields[0]));
    setObject(item, fields[1]);
    setGroup(item, fields[2]);
    item.number = static_cast<std::uint16_t>(decimalValue(fields[3]));
    parsed.groupImage = 3;
    if (registryForm) {
        setData(item, fields[4]);
        // For "0|a|b|5|c|-1|2" the handle becomes 4294967295, with number 5, data "c" and extra 2;
        // folderFlag stays 0, as handle and data do in the other form.
        item.handle = handleValue(fields[5]);
        item.extra = static_cast<std::uint16_t>(decimalValue(fields[6]));
        parsed.itemImage = 7;
    } else {
        item.folderFlag = static_cast<std::uint16_t>(decimalValue(fields[4]));
        item.extra = static_cast<std::uint16_t>(decimalValue(fields[5]));
        parsed.itemImage = 8;
    }
    return parsed;
}

} // namespace qz::scan
