#pragma once
// Text conversion between the three encodings of the system: UTF-16 wide text, UTF-8, and the
// "ANSI code page" of 8-bit paths and stored texts (the locale's character set; UTF-8 unless a
// setting names another code page, such as CP949 for files made on Korean Windows).
//
// Bytes that are not valid UTF-8 (a file name from another system) survive a round trip through
// UTF-16: each such byte b becomes the lone surrogate U+DC00+b and turns back into b.

#include <cstddef>
#include <string>
#include <string_view>

namespace qz::text {

std::u16string fromUtf8(std::string_view utf8);
std::string toUtf8(std::u16string_view wide);

// The ANSI code page. An empty name or "UTF-8" means UTF-8 (no iconv involved).
void setAnsiCodePage(std::string_view codePage);
std::string ansiCodePage();
std::u16string fromAnsi(std::string_view ansi);
std::string toAnsi(std::u16string_view wide);

// Length up to the first NUL, bounded by capacity.
std::size_t boundedLength(const char16_t* text, std::size_t capacity);
std::size_t boundedLength(const char* text, std::size_t capacity);

// Copy into a fixed buffer of `capacity` units: at most capacity-1 units and a terminating NUL,
// cut at a character boundary (never half a surrogate pair or half a UTF-8 sequence).
// Returns the number of units copied without the NUL. A capacity of 0 writes nothing.
std::size_t copyToBuffer(char16_t* buffer, std::size_t capacity, std::u16string_view source);
std::size_t copyToBuffer(char* buffer, std::size_t capacity, std::string_view source);

// The longest prefix of `source` of at most `maxUnits` units that ends at a character boundary.
std::u16string_view cutAtBoundary(std::u16string_view source, std::size_t maxUnits);
std::string_view cutAtBoundary(std::string_view source, std::size_t maxBytes);

// ASCII-only case folding, the comparison the system's names (keys, file patterns) use.
char16_t asciiLower(char16_t c);
bool equalsIgnoreCase(std::u16string_view a, std::u16string_view b);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
std::u16string asciiUpper(std::u16string_view text);
std::string asciiUpper(std::string_view text);

// printf-style formatting of 8-bit text (the formats the stored layouts are given in).
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace qz::text

// Short literal helpers for wide text in the product's code.
namespace qz {
inline std::u16string W(std::string_view utf8)
{
    return text::fromUtf8(utf8);
}
inline std::string U8(std::u16string_view wide)
{
    return text::toUtf8(wide);
}
} // namespace qz
