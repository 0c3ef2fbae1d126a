/*
 * Checks conversions between UTF-8, UTF-16 and a selectable ANSI code page, bounded copies into
 * buffers, and case handling limited to ASCII. Conversions are tested mainly as round trips, so
 * even bytes that are not valid UTF-8 must come back unchanged. The code page setting outlasts the
 * call that makes it, so the test that changes it also resets it.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace qz::text {

TEST(Text, Utf8RoundTripKeepsKoreanAndAstralCharacters)
{
    const std::string utf8 = "검사 완료 \xF0\x9F\x98\x80 C:\\Temp";
    const std::u16string wide = fromUtf8(utf8);
    // Four syllables and the space are one UTF-16 unit each, hence 5.
    EXPECT_EQ(wide.substr(0, 5), u"검사 완료");
    EXPECT_EQ(toUtf8(wide), utf8);
}

TEST(Text, InvalidUtf8BytesSurviveTheRoundTrip)
{
    // A file name made on another system: Latin-1 bytes, an overlong form, a cut sequence.
    const std::string raw = "caf\xE9 \xC0\xAF \xE2\x82";
    EXPECT_EQ(toUtf8(fromUtf8(raw)), raw);
}

TEST(Text, AnsiCodePageDefaultsToUtf8AndCanNameCp949)
{
    EXPECT_EQ(ansiCodePage(), "UTF-8");
    EXPECT_EQ(toAnsi(u"백신"), "백신");
    setAnsiCodePage("CP949");
    const std::string cp949 = toAnsi(u"백신");
    EXPECT_EQ(cp949, "\xB9\xE9\xBD\xC5");
    EXPECT_EQ(fromAnsi(cp949), u"백신");
    EXPECT_EQ(toAnsi(u"\u00E9\u4E00"), toAnsi(u"\u00E9\u4E00")); // no crash on unmappable
    setAnsiCodePage("");
    EXPECT_EQ(ansiCodePage(), "UTF-8");
}

struct CutCase
{
    std::string source;
    std::size_t capacity;
    std::string expected;
};

TEST(Text, CopyToBufferCutsAtCharacterBoundaries)
{
    // Capacity includes the terminator: 6 leaves five bytes, the second character would end at
    // byte 6, so only the first three bytes are copied.
    const CutCase cases[] = {
        {"abcdef", 4, "abc"},
        {"abc", 4, "abc"},
        {"\xED\x95\x9C\xEA\xB8\x80", 6, "\xED\x95\x9C"}, // two 3-byte characters, room for 5
        {"\xED\x95\x9C\xEA\xB8\x80", 7, "\xED\x95\x9C\xEA\xB8\x80"},
        {"a\xED\x95\x9C", 3, "a"},
        {"", 1, ""},
    };
    for (const auto& c : cases) {
        char buffer[16];
        // Filler other than zero, so the check of buffer[n] proves that the terminator was
        // written.
        std::fill(std::begin(buffer), std::end(buffer), 'X');
        const std::size_t n = copyToBuffer(buffer, c.capacity, c.source);
        EXPECT_EQ(std::string(buffer, n), c.expected) << c.source << " / " << c.capacity;
        EXPECT_EQ(buffer[n], '\0');
    }
    char untouched = 'X';
    EXPECT_EQ(copyToBuffer(&untouched, 0, std::string_view("abc")), 0u);
    EXPECT_EQ(untouched, 'X');
}

TEST(Text, WideCutNeverSplitsASurrogatePair)
{
    const std::u16string s = u"a\U0001F600b";
    char16_t buffer[3];
    // Capacity 3 leaves two units, enough for the letter and half the pair, so the copy stops at
    // 1. Capacity 4 fits both, giving 3.
    EXPECT_EQ(copyToBuffer(buffer, 3, s), 1u);
    EXPECT_EQ(std::u16string(buffer), u"a");
    char16_t bigger[4];
    EXPECT_EQ(copyToBuffer(bigger, 4, s), 3u);
}

TEST(Text, CaseFoldingIsAsciiOnly)
{
    EXPECT_TRUE(equalsIgnoreCase(u"Software\\Calderwyn", u"SOFTWARE\\calderwyn"));
    EXPECT_FALSE(equalsIgnoreCase(u"\u00E9", u"\u00C9"));
    EXPECT_EQ(asciiUpper(std::string("SharedDlls é")), "SHAREDDLLS é");
}

} // namespace qz::text
