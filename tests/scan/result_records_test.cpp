/*
 * Checks the fixed-size records that describe found threats and the parser that fills them from
 * text reports. Compile-time asserts pin the offset of each field, and the round-trip test then
 * reads the same offsets from the serialized bytes. The remaining tests cover texts too long for
 * their fields, the reading of decimal numbers, and both report forms with their malformed
 * variants.
 */
#include "scan/threat_item.h"

#include <cstddef>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "platform/text.h"

namespace qz::scan {
namespace {

// The layout the manual-scan client reads, checked field by field.
static_assert(sizeof(ThreatItem) == 2536);
static_assert(offsetof(ThreatItem, origin) == 0);
static_assert(offsetof(ThreatItem, kind) == 2);
// Origin and kind fill bytes 0 to 3, which leaves two reserved bytes before the object.
static_assert(offsetof(ThreatItem, object) == 6);
// From 6 to 1484 there is room for 739 UTF-16 units; from here to 2004 for 260.
static_assert(offsetof(ThreatItem, group) == 1484);
static_assert(offsetof(ThreatItem, number) == 2004);
static_assert(offsetof(ThreatItem, folderFlag) == 2006);
static_assert(offsetof(ThreatItem, handle) == 2008);
static_assert(offsetof(ThreatItem, data) == 2012);
static_assert(offsetof(ThreatItem, extra) == 2532);
// In units this is 1300 for the object and 261 for the group.
static_assert(sizeof(ProcessItem::object) == 2600 && sizeof(ProcessItem::group) == 522);

// Puts the lowest byte first: 34 12 reads as 0x1234. The width can be at most 4, the size of the
// result.
std::uint32_t readLe(const std::array<std::byte, kThreatItemBytes>& bytes, std::size_t offset,
                     std::size_t width)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= std::to_integer<std::uint32_t>(bytes[offset + i]) << (8 * i);
    return value;
}

TEST(ThreatItem, BytesRoundTrip)
{
    // The number has two different bytes, so a swapped byte order would show.
    ThreatItem item = makeThreatItem(origin::Malware, 2, u"/home/u/x.exe", u"Adware.Test", 0x1234);
    item.folderFlag = 1;
    item.handle = 0x80000002u;
    setData(item, u"SetValue");
    item.extra = 0xBEEF;
    const auto bytes = toBytes(item);

    EXPECT_EQ(readLe(bytes, 0, 2), origin::Malware);
    EXPECT_EQ(readLe(bytes, 2, 2), 2u);
    EXPECT_EQ(readLe(bytes, 4, 2), 0u); // reserved
    EXPECT_EQ(readLe(bytes, 6, 2), u'/');
    EXPECT_EQ(readLe(bytes, 6 + 2 * 13, 2), 0u); // NUL after the 13 units of the path
    EXPECT_EQ(readLe(bytes, 1484, 2), u'A');
    EXPECT_EQ(readLe(bytes, 2004, 2), 0x1234u);
    EXPECT_EQ(readLe(bytes, 2006, 2), 1u);
    EXPECT_EQ(readLe(bytes, 2008, 4), 0x80000002u);
    EXPECT_EQ(readLe(bytes, 2012, 2), u'S');
    EXPECT_EQ(readLe(bytes, 2532, 2), 0xBEEFu);
    // The two bytes after extra bring the record to 2536 and must be zero.
    EXPECT_EQ(readLe(bytes, 2534, 2), 0u);

    const std::optional<ThreatItem> back = threatItemFromBytes(bytes);
    ASSERT_TRUE(back.has_value());
    // Compares every byte, including the reserved ones and the unused ends of the text fields, so
    // these have to be zeroed and copied as well.
    EXPECT_EQ(std::memcmp(&*back, &item, sizeof item), 0);
    EXPECT_EQ(svcclient::objectOf(*back), u"/home/u/x.exe");
    EXPECT_EQ(dataOf(*back), u"SetValue");
    // A buffer even one byte short is refused, not read in part.
    EXPECT_FALSE(threatItemFromBytes(std::span(bytes).first(kThreatItemBytes - 1)).has_value());
}

TEST(ThreatItem, LongTextsAreCutToTheirFields)
{
    const ThreatItem item = makeThreatItem(origin::Virus, kind::LocalVirus,
                                           std::u16string(900, u'p'), std::u16string(400, u'g'));
    // The last unit of a field is kept for the terminating NUL, so a text can fill all units but
    // one.
    EXPECT_EQ(svcclient::objectOf(item).size(), kObjectUnits - 1);
    EXPECT_EQ(svcclient::groupOf(item).size(), kGroupUnits - 1);
    const ProcessItem process = makeProcessItem(7, std::u16string(2000, u'o'), u"name", 0x10009);
    // 2600 bytes are 1300 units, less one for the NUL.
    EXPECT_EQ(objectOf(process).size(), 1299u);
    EXPECT_EQ(process.first, 7);
    EXPECT_EQ(process.second, 0);
    EXPECT_EQ(process.third, 1);
    EXPECT_EQ(process.number, 9); // kept as a 16-bit number
}

TEST(MalwareReport, DecimalValues)
{
    struct Case
    {
        std::u16string text;
        std::int32_t value;
    };
    // Leading blanks and a sign are accepted and reading stops at the first other character, so
    // "+3x" gives 3. Text without leading digits gives 0, and values out of range are clamped to
    // the nearest limit.
    const Case cases[] = {
        {u"42", 42},
        {u"  -7", -7},
        {u"+3x", 3},
        {u"x3", 0},
        {u"", 0},
        {u"99999999999", std::numeric_limits<std::int32_t>::max()},
        {u"-99999999999", std::numeric_limits<std::int32_t>::min()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text::toUtf8(c.text));
        EXPECT_EQ(decimalValue(c.text), c.value);
    }
}

TEST(MalwareReport, BothFormsAndMalformedReports)
{
    struct Case
    {
        const char* name;
        std::u16string report;
        bool parsed;
        // The fields from here on are compared only when parsing succeeds, so malformed cases
        // leave them out.
        std::uint16_t kind = 0;
        std::u16string object{}, group{}, data{};
        std::uint16_t number = 0, folderFlag = 0, extra = 0;
        std::uint32_t handle = 0;
        int itemImage = 0;
    };
    // The first character picks the form. 0 means kind, object, group, number, data, handle and
    // extra; 2 means kind, object, group, number, folder flag and extra. Further fields are
    // ignored and a missing one rejects the report. "07" still takes the registry form, with kind
    // 7. The handle keeps 32 bits whether written signed or unsigned: -2147483646 and 2147483650
    // are both 0x80000002.
    const Case cases[] = {
        {"registry form", u"0|HKLM\\Software\\Bad|Adware.A|5|Value|2147483650|7", true, 0,
         u"HKLM\\Software\\Bad", u"Adware.A", u"Value", 5, 0, 7, 2147483650u, 7},
        {"negative handle", u"0|k|g|1|Key|-2147483646|0", true, 0, u"k", u"g", u"Key", 1, 0, 0,
         0x80000002u, 7},
        {"file form", u"2|/home/u/bad|Miner.B|3|1|9", true, 2, u"/home/u/bad", u"Miner.B", u"", 3,
         1, 9, 0, 8},
        {"more fields than needed", u"2|o|g|1|0|2|rest|more", true, 2, u"o", u"g", u"", 1, 0, 2, 0,
         8},
        {"empty fields", u"0||||||", true, 0, u"", u"", u"", 0, 0, 0, 0, 7},
        {"two-digit kind", u"07|o|g|0|Data|0|0", true, 7, u"o", u"g", u"Data", 0, 0, 0, 0, 7},
        {"registry form one field short", u"0|k|g|1|Key|0", false},
        {"file form one field short", u"2|o|g|1|0", false},
        {"other first character", u"1|o|g|1|0|0|0", false},
        {"no bar", u"0", false},
        {"empty", u"", false},
        {"leading bar", u"|0|o|g|1|0|0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<MalwareReport> parsed = parseMalwareReport(c.report);
        // A mismatch ends the whole test, so the later cases do not run.
        ASSERT_EQ(parsed.has_value(), c.parsed);
        if (!parsed)
            continue;
        const ThreatItem& item = parsed->item;
        EXPECT_EQ(item.origin, origin::Malware);
        EXPECT_EQ(item.kind, c.kind);
        EXPECT_EQ(svcclient::objectOf(item), c.object);
        EXPECT_EQ(svcclient::groupOf(item), c.group);
        EXPECT_EQ(dataOf(item), c.data);
        EXPECT_EQ(item.number, c.number);
        EXPECT_EQ(item.folderFlag, c.folderFlag);
        EXPECT_EQ(item.extra, c.extra);
        EXPECT_EQ(item.handle, c.handle);
        EXPECT_EQ(parsed->groupImage, 3);
        // 7 for the registry form and 8 for the file form, while the group image is 3 for both.
        EXPECT_EQ(parsed->itemImage, c.itemImage);
    }
}

} // namespace
} // namespace qz::scan
