/*
 * Converts text between UTF-8, UTF-16 and a configurable 8-bit code page, and cuts, compares and
 * formats short texts. fromUtf8 and toUtf8 do their decoding by hand; fromAnsi and toAnsi hand
 * over to them while the code page is UTF-8 and go through iconv otherwise. The code page is one
 * process-wide string behind a mutex, copied out before a conversion so that the lock is not held
 * while iconv runs. copyToBuffer relies on cutAtBoundary to shorten a text. Conversions have no
 * error return: bad input shows up as replacement characters, escaped bytes or an empty result.
 */
#include "platform/text.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include <iconv.h>

namespace qz::text {
namespace {

// ASCII always decodes, so the escapes in use run from U+DC80 to U+DCFF: a stray byte 0xE9 becomes
// U+DCE9.
constexpr char16_t kEscapeBase = 0xDC00; // lone low surrogates carry undecodable bytes

bool isContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid UTF-8.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& out)
{
    // Where char is signed, an uncast 0xC3 would be negative and pass the ASCII test below.
    const auto c0 = static_cast<unsigned char>(s[i]);
    if (c0 < 0x80) {
        out = c0;
        return 1;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    // The smallest code point that needs this length. It catches overlong forms: C0 80 decodes to
    // 0, below its min of 0x80.
    char32_t min = 0;
    if ((c0 & 0xE0) == 0xC0) {
        len = 2, cp = c0 & 0x1F, min = 0x80;
    } else if ((c0 & 0xF0) == 0xE0) {
        len = 3, cp = c0 & 0x0F, min = 0x800;
    } else if ((c0 & 0xF8) == 0xF0) {
        len = 4, cp = c0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid, and fromUtf8 then escapes its
    // bytes one by one.
    if (i + len > s.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if (!isContinuation(c))
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    out = cp;
    return len;
}

// Expects a code point of at most 0x10FFFF and does not check it. U+20AC gives E2 82 AC.
void appendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::mutex g_codePageMutex;
std::string g_codePage; // empty: UTF-8

bool isUtf8Name(std::string_view name)
{
    return name.empty() || equalsIgnoreCase(name, "UTF-8") || equalsIgnoreCase(name, "UTF8");
}

// Converts with iconv; characters that the target cannot hold become '?' (as the system's
// best-fit conversion does), undecodable input bytes are passed as U+FFFD.
std::string iconvConvert(const char* to, const char* from, const char* data, std::size_t size,
                         std::size_t unitSize, const char* replacement, std::size_t replacementSize)
{
    // An unknown code page name ends here with an empty result, which a caller cannot tell from
    // empty input.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return {};
    std::string out;
    // This size is no limit: on E2BIG the loop empties the buffer into out and calls iconv again.
    std::vector<char> buffer(256 + size * 4);
    char* in = const_cast<char*>(data);
    std::size_t inLeft = size;
    while (inLeft > 0) {
        char* outPtr = buffer.data();
        std::size_t outLeft = buffer.size();
        const std::size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        // Done before looking at rc, because iconv also delivers output when it stops at a bad
        // unit; that text would be lost otherwise.
        out.append(buffer.data(), buffer.size() - outLeft);
        if (rc != static_cast<std::size_t>(-1))
            break;
        if (errno == E2BIG)
            continue;
        // EILSEQ or EINVAL: replace one input unit and go on.
        out.append(replacement, replacementSize);
        // iconv leaves the input pointer at the unit it could not convert. Skipping it guarantees
        // progress; the minimum covers a cut-off last unit.
        const std::size_t skip = std::min(unitSize, inLeft);
        in += skip;
        inLeft -= skip;
    }
    iconv_close(cd);
    return out;
}

} // namespace

std::u16string fromUtf8(std::string_view utf8)
{
    std::u16string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp = 0;
        const std::size_t len = decodeUtf8(utf8, i, cp);
        if (len == 0) {
            // Just this byte is escaped and decoding resumes at the next one: C3 41 gives U+DCC3
            // and then 'A'.
            out += static_cast<char16_t>(kEscapeBase + static_cast<unsigned char>(utf8[i]));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600: the high half is 0xD800 + 0x3D = D83D, the low half 0xDC00 +
            // 0x200 = DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += len;
    }
    return out;
}

std::string toUtf8(std::u16string_view wide)
{
    std::string out;
    // An upper bound: a single unit needs at most three bytes and a pair of units four.
    out.reserve(wide.size() * 3);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const char16_t c = wide[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] <= 0xDFFF) {
            const char32_t cp = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            appendUtf8(out, cp);
            // The low half is used up. Visited again, one between U+DC80 and U+DCFF would also be
            // written as a raw byte.
            ++i;
        } else if (c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF) {
            out += static_cast<char>(c - kEscapeBase); // an escaped raw byte
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A lone surrogate outside the escape range cannot come from fromUtf8 and has no UTF-8
            // form.
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, c);
        }
    }
    return out;
}

void setAnsiCodePage(std::string_view codePage)
{
    std::lock_guard lock(g_codePageMutex);
    // All spellings of UTF-8 are stored as the empty string, so the converters need just one test
    // to skip iconv.
    g_codePage = isUtf8Name(codePage) ? std::string() : std::string(codePage);
}

std::string ansiCodePage()
{
    std::lock_guard lock(g_codePageMutex);
    return g_codePage.empty() ? std::string("UTF-8") : g_codePage;
}

std::u16string fromAnsi(std::string_view ansi)
{
    std::string codePage;
    {
        std::lock_guard lock(g_codePageMutex);
        codePage = g_codePage;
    }
    // This path keeps undecodable bytes restorable; the iconv path below turns them into U+FFFD
    // for good.
    if (codePage.empty())
        return fromUtf8(ansi);
    static const char16_t kReplacement = 0xFFFD;
    const std::string bytes =
        iconvConvert("UTF-16LE", codePage.c_str(), ansi.data(), ansi.size(), 1,
                     reinterpret_cast<const char*>(&kReplacement), sizeof kReplacement);
    // Two bytes make one unit, low byte first: AC 20 becomes U+20AC.
    std::u16string out(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return out;
}

std::string toAnsi(std::u16string_view wide)
{
    std::string codePage;
    {
        std::lock_guard lock(g_codePageMutex);
        codePage = g_codePage;
    }
    if (codePage.empty())
        return toUtf8(wide);
    // Naming UTF-16LE and laying the bytes out to match keeps byte order marks out of the
    // conversion. The unit size of 2 passed below makes iconvConvert skip whole units.
    std::string le(wide.size() * 2, '\0');
    for (std::size_t i = 0; i < wide.size(); ++i) {
        le[2 * i] = static_cast<char>(wide[i] & 0xFF);
        le[2 * i + 1] = static_cast<char>(wide[i] >> 8);
    }
    return iconvConvert(codePage.c_str(), "UTF-16LE", le.data(), le.size(), 2, "?", 1);
}

std::size_t boundedLength(const char16_t* text, std::size_t capacity)
{
    std::size_t n = 0;
    // The capacity is tested first, so a buffer without a NUL is not read past its end.
    while (n < capacity && text[n] != 0)
        ++n;
    return n;
}

std::size_t boundedLength(const char* text, std::size_t capacity)
{
    std::size_t n = 0;
    while (n < capacity && text[n] != 0)
        ++n;
    return n;
}

std::u16string_view cutAtBoundary(std::u16string_view source, std::size_t maxUnits)
{
    if (source.size() <= maxUnits)
        return source;
    std::size_t n = maxUnits;
    // Do not keep the high half of a pair whose low half is cut off.
    if (n > 0 && source[n - 1] >= 0xD800 && source[n - 1] <= 0xDBFF)
        --n;
    return source.substr(0, n);
}

std::string_view cutAtBoundary(std::string_view source, std::size_t maxBytes)
{
    if (source.size() <= maxBytes)
        return source;
    // The source is longer than maxBytes here, so source[n], the first byte cut off, can be read.
    std::size_t n = maxBytes;
    // Step back over continuation bytes to the lead byte of the cut sequence, then check
    // whether that whole sequence still fits.
    std::size_t lead = n;
    while (lead > 0 && isContinuation(static_cast<unsigned char>(source[lead])))
        --lead;
    if (lead < n) {
        // "a" followed by C3 A9, cut at 2 bytes: lead is 1 and 1 + 2 > 2, so just "a" is kept. If
        // no valid sequence starts at lead, the cut stays at maxBytes.
        char32_t cp = 0;
        const std::size_t len = decodeUtf8(source, lead, cp);
        if (len != 0 && lead + len > n)
            n = lead;
    }
    return source.substr(0, n);
}

std::size_t copyToBuffer(char16_t* buffer, std::size_t capacity, std::u16string_view source)
{
    if (capacity == 0)
        return 0;
    // With a capacity of 0 the subtraction would wrap to a huge limit, hence the test above.
    const auto cut = cutAtBoundary(source, capacity - 1);
    std::copy(cut.begin(), cut.end(), buffer);
    buffer[cut.size()] = 0;
    return cut.size();
}

std::size_t copyToBuffer(char* buffer, std::size_t capacity, std::string_view source)
{
    if (capacity == 0)
        return 0;
    const auto cut = cutAtBoundary(source, capacity - 1);
    std::copy(cut.begin(), cut.end(), buffer);
    buffer[cut.size()] = 0;
    return cut.size();
}

char16_t asciiLower(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
}

bool equalsIgnoreCase(std::u16string_view a, std::u16string_view b)
{
    // ASCII folding keeps the length, so texts of different sizes cannot match.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    return true;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(static_cast<unsigned char>(a[i])) !=
            asciiLower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::u16string asciiUpper(std::u16string_view text)
{
    std::u16string out(text);
    for (auto& c : out)
        if (c >= u'a' && c <= u'z')
            c = char16_t(c - 32);
    return out;
}

std::string asciiUpper(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z')
            c = char(c - 32);
    return out;
}

std::string format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // Formatting runs twice, first to measure and then to write. A va_list is used up by one pass,
    // so the first works on a copy.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<std::size_t>(n));
        // The extra byte is the string's own terminator, which vsnprintf overwrites with its NUL.
        // A failed measurement (negative n) leaves the result empty.
        std::vsnprintf(out.data(), out.size() + 1, fmt, args);
    }
    va_end(args);
    return out;
}

} // namespace qz::text
