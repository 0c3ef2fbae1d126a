/*
 * Converts between a channel's 1000-byte section and UTF-16 text, and builds and splits the
 * bar-separated records carried in it. writeRecord and readRequest share one byte layout, low byte
 * first, and no function here keeps state between calls. The format functions set no length limit
 * of their own, so a long path is shortened only when the finished record reaches writeRecord.
 */
#include "service/channel_records.h"

#include <cstring>

#include "platform/text.h"

namespace qz::svc {
namespace {

std::u16string number(std::int32_t value)
{
    return text::fromUtf8(std::to_string(value));
}

} // namespace

std::size_t writeRecord(void* section, std::u16string_view record)
{
    // At most 499 units are kept, so the closing NUL lands at bytes 998 and 999 at the latest.
    const std::u16string_view kept = text::cutAtBoundary(record, kMaxRecordUnits);
    auto* bytes = static_cast<unsigned char*>(section);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        bytes[2 * i] = static_cast<unsigned char>(kept[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<unsigned char>(kept[i] >> 8);
    }
    bytes[2 * kept.size()] = 0;
    bytes[2 * kept.size() + 1] = 0;
    return kept.size();
}

std::u16string readRequest(const void* section)
{
    const auto* bytes = static_cast<const unsigned char*>(section);
    std::u16string text;
    text.reserve(kMaxRecordUnits);
    for (std::size_t i = 0; i < kSectionBytes / 2; ++i) {
        // The low byte comes first: bytes 0x41 0xAC give the unit 0xAC41.
        const char16_t unit = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        if (unit == 0)
            return text;
        text.push_back(unit);
    }
    // No NUL anywhere: as long as the longest record a writer could have written.
    return std::u16string(text::cutAtBoundary(text, kMaxRecordUnits));
}

std::optional<CleanRequest> splitCleanQuery(std::u16string_view text)
{
    // The last bar is the divider because a path may hold bars itself: "a|b|X" gives path "a|b"
    // and name "X". Either part may be empty.
    const std::size_t bar = text.rfind(u'|');
    if (bar == std::u16string_view::npos)
        return std::nullopt;
    return CleanRequest{std::u16string(text.substr(0, bar)), std::u16string(text.substr(bar + 1))};
}

std::u16string formatRealTimeResult(std::u16string_view name, std::u16string_view path)
{
    std::u16string record(name);
    record.append(u"|").append(path);
    return record;
}

std::u16string formatScanAnswer(std::int32_t argument4, std::int32_t argument6,
                                std::u16string_view name, std::u16string_view path)
{
    std::u16string record = u"3|" + number(argument4) + u"|" + number(argument6) + u"|";
    record.append(name).append(u"|").append(path);
    return record;
}

std::u16string formatCleanAnswer(std::int32_t status, std::int32_t argument4,
                                 std::int32_t argument6, std::u16string_view name,
                                 std::u16string_view path)
{
    std::u16string record =
        number(status) + u"|" + number(argument4) + u"|" + number(argument6) + u"|";
    record.append(name.empty() ? std::u16string_view(u"UNKNOWN") : name).append(u"|").append(path);
    return record;
}

} // namespace qz::svc
