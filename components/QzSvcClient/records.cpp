/*
 * Turns the service's channel texts into fixed binary records for the windows, and builds the
 * query texts that go the other way. An incoming text is copied out of its section by readRecord,
 * then split by parseAnswer or parseRealTimeResult, whose pieces go through the make functions
 * into the record's fields. For queries, the format functions check that a path fits, and
 * writeRecord stores a text in a section. No state is kept between calls, and a text of the wrong
 * form gives nullopt, not a half-filled record.
 */
#include "components/QzSvcClient/records.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "platform/text.h"

namespace qz::svcclient {
namespace {

constexpr std::size_t kSectionUnits = kSectionBytes / 2;

// N comes from the array type, so the search for the NUL ends with the field itself.
template <std::size_t N> std::u16string fieldText(const char16_t (&field)[N])
{
    return std::u16string(field, text::boundedLength(field, N));
}

// A signed decimal number as the service prints it ("%d"); nullopt for anything else.
std::optional<std::int32_t> parseNumber(std::u16string_view digits)
{
    // The longest number that fits, -2147483648, has 11 characters. Any 11 digits also fit the
    // 64-bit value below, so 2147483648 is read whole and then refused by the range check.
    if (digits.empty() || digits.size() > 11)
        return std::nullopt;
    std::string ascii;
    for (const char16_t c : digits) {
        // Without this test the cast would keep only the low byte, and U+0131 would pass as the
        // digit 1 (0x31).
        if (c > 0x7F)
            return std::nullopt;
        ascii.push_back(static_cast<char>(c));
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    // from_chars stops at the first character it cannot use: "12x" gives 12 with the end short of
    // the text, and comparing the ends refuses it.
    if (error != std::errc() || end != ascii.data() + ascii.size() ||
        value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

} // namespace

ServiceResult makeServiceResult(std::int32_t first, std::int32_t second, std::int32_t third,
                                std::u16string_view threatName, std::u16string_view objectPath)
{
    // The member initialisers zero the fields first, so a short text is not followed by stray
    // memory when the record is sent as raw bytes.
    ServiceResult result;
    result.first = first;
    result.second = second;
    result.third = third;
    text::copyToBuffer(result.threatName, std::size(result.threatName), threatName);
    text::copyToBuffer(result.objectPath, std::size(result.objectPath), objectPath);
    return result;
}

DetectionRecord makeDetectionRecord(std::u16string_view threatName, std::u16string_view filePath)
{
    DetectionRecord record;
    text::copyToBuffer(record.threatName, std::size(record.threatName), threatName);
    text::copyToBuffer(record.filePath, std::size(record.filePath), filePath);
    return record;
}

std::u16string threatNameOf(const ServiceResult& result)
{
    return fieldText(result.threatName);
}

std::u16string objectPathOf(const ServiceResult& result)
{
    return fieldText(result.objectPath);
}

std::u16string threatNameOf(const DetectionRecord& record)
{
    return fieldText(record.threatName);
}

std::u16string filePathOf(const DetectionRecord& record)
{
    return fieldText(record.filePath);
}

std::u16string objectOf(const ThreatItemRecord& item)
{
    return fieldText(item.object);
}

std::u16string groupOf(const ThreatItemRecord& item)
{
    return fieldText(item.group);
}

std::size_t writeRecord(void* section, std::u16string_view record)
{
    // With at most 499 units kept, the NUL starts at byte 998 at the latest and ends exactly with
    // the section. Bytes behind the NUL keep their earlier content.
    const std::u16string_view kept = text::cutAtBoundary(record, kMaxRecordUnits);
    auto* bytes = static_cast<unsigned char*>(section);
    std::memcpy(bytes, kept.data(), kept.size() * 2);
    std::memset(bytes + kept.size() * 2, 0, 2);
    return kept.size();
}

std::u16string readRecord(const void* section)
{
    // The section is copied unit by unit: it is shared memory another process may change, and
    // it is not necessarily aligned for char16_t in the reader's view.
    char16_t units[kSectionUnits];
    std::memcpy(units, section, sizeof units);
    // The length is measured on the private copy, so a writer changing the section meanwhile
    // cannot move the end between measuring and use.
    const std::size_t length = text::boundedLength(units, kSectionUnits);
    const std::u16string_view found(units, length);
    if (length < kSectionUnits)
        return std::u16string(found);
    return std::u16string(text::cutAtBoundary(found, kMaxRecordUnits));
}

std::optional<std::u16string> formatScanQuery(std::u16string_view path)
{
    // A NUL inside the path would end the record early for its reader and so name another file.
    if (path.empty() || path.size() > kMaxRecordUnits ||
        path.find(u'\0') != std::u16string_view::npos)
        return std::nullopt;
    return std::u16string(path);
}

std::optional<std::u16string> formatCleanQuery(std::u16string_view path,
                                               std::u16string_view threatName)
{
    // The record limit is the tighter one: 499 units less one for the bar allow a path of 498. The
    // test also keeps the subtraction below from wrapping.
    if (path.empty() || path.size() > kMaxCleanPathUnits || path.size() + 1 > kMaxRecordUnits ||
        path.find(u'\0') != std::u16string_view::npos)
        return std::nullopt;
    // A path of 200 units leaves the name 259, one of 300 leaves it 198, and one of 498 leaves
    // nothing, so the record ends in the bar.
    const std::size_t room = std::min(kMaxCleanNameUnits, kMaxRecordUnits - path.size() - 1);
    std::u16string name(text::cutAtBoundary(threatName.substr(0, threatName.find(u'\0')), room));
    for (char16_t& c : name)
        if (c == u'|')
            c = u'_';
    std::u16string record(path);
    record.push_back(u'|');
    record.append(name);
    return record;
}

std::optional<ServiceResult> parseAnswer(std::u16string_view record)
{
    std::int32_t numbers[3] = {};
    std::size_t start = 0;
    // In "3|0|1|Name|C:\a|b" start moves to 2, 4 and 6; the next bar ends the name, and the path
    // is the whole rest, "C:\a|b".
    for (std::int32_t& number : numbers) {
        const std::size_t bar = record.find(u'|', start);
        if (bar == std::u16string_view::npos)
            return std::nullopt;
        const auto value = parseNumber(record.substr(start, bar - start));
        if (!value)
            return std::nullopt;
        number = *value;
        start = bar + 1;
    }
    const std::size_t bar = record.find(u'|', start);
    if (bar == std::u16string_view::npos)
        return std::nullopt;
    return makeServiceResult(numbers[0], numbers[1], numbers[2], record.substr(start, bar - start),
                             record.substr(bar + 1));
}

std::optional<DetectionRecord> parseRealTimeResult(std::u16string_view record)
{
    const std::size_t bar = record.find(u'|');
    // "name|" is refused, while "|path" passes with an empty name.
    if (bar == std::u16string_view::npos || bar + 1 == record.size())
        return std::nullopt;
    return makeDetectionRecord(record.substr(0, bar), record.substr(bar + 1));
}

} // namespace qz::svcclient
