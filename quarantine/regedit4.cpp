/*
 * Reads REGEDIT4 and version 5 registry text into the registry, and writes one key with its
 * subkeys out as REGEDIT4. On import, the bytes are decoded, split into lines and fed in order to
 * Importer, which keeps the key of the latest section open for the value lines that follow; a bad
 * line is recorded and the rest goes on. Imported REGEDIT4 text uses the ANSI registry calls and
 * version 5 text the wide ones, with the data encoded to match. On export, Exporter walks the key
 * recursively into one document in memory, and only a complete walk reaches writeTarget.
 */
#include "quarantine/regedit4.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace qz::regedit4 {
namespace {

constexpr std::u16string_view kHeader4 = u"REGEDIT4";
constexpr std::u16string_view kHeader5 = u"Windows Registry Editor Version 5.00";
constexpr std::size_t kMaxFileSize = 512u * 1024 * 1024;
// Caps only the stored details: linesFailed goes on counting past 1000.
constexpr std::size_t kMaxReportedErrors = 1000;
constexpr std::size_t kMaxReportedLineBytes = 200;
constexpr std::size_t kWrapColumn = 80;

struct RootName
{
    std::u16string_view name;
    HKEY root;
};

// The roots a file may name, long and short (compared without regard to case).
const RootName* rootNames(std::size_t& count)
{
    // Import and export both look roots up here through splitKeyPath. Whole names are compared,
    // not prefixes, so the order of the entries does not affect the match.
    static const RootName names[] = {
        {u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {u"HKEY_USERS", HKEY_USERS},
        {u"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
        {u"HKLM", HKEY_LOCAL_MACHINE},
        {u"HKCU", HKEY_CURRENT_USER},
        {u"HKCR", HKEY_CLASSES_ROOT},
        {u"HKU", HKEY_USERS},
        {u"HKCC", HKEY_CURRENT_CONFIG},
    };
    count = sizeof names / sizeof names[0];
    return names;
}

bool isBlank(char16_t c)
{
    return c == u' ' || c == u'\t';
}

std::u16string_view trim(std::u16string_view s)
{
    while (!s.empty() && (isBlank(s.front()) || s.front() == u'\r'))
        s.remove_prefix(1);
    while (!s.empty() && (isBlank(s.back()) || s.back() == u'\r'))
        s.remove_suffix(1);
    return s;
}

bool startsWithIgnoreCase(std::u16string_view s, std::u16string_view prefix)
{
    return s.size() >= prefix.size() && text::equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

int hexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// 1 to maxDigits hexadecimal digits, nothing else.
bool parseHexNumber(std::u16string_view s, std::size_t maxDigits, std::uint32_t& out)
{
    // The length check comes first: callers allow 2 or 8 digits, and 8 digits fill the 32 bits of
    // out exactly, so the shift below loses nothing. For 1f, out goes from 0 to 1 to 31. After a
    // bad digit out holds the part read so far, so it counts only when true comes back.
    if (s.empty() || s.size() > maxDigits)
        return false;
    out = 0;
    for (const char16_t c : s) {
        const int d = hexDigit(c);
        if (d < 0)
            return false;
        out = (out << 4) | static_cast<std::uint32_t>(d);
    }
    return true;
}

std::string utf8Excerpt(std::u16string_view line)
{
    const std::string utf8 = text::toUtf8(line);
    const std::string_view cut = text::cutAtBoundary(utf8, kMaxReportedLineBytes);
    return cut.size() == utf8.size() ? utf8 : std::string(cut) + "...";
}

// Reads a double-quoted text starting at s[0] == '"' with the \\ and \" escapes (any other
// backslash stays as it is). Returns the length taken including both quotes, or npos when
// the closing quote is missing.
std::size_t readQuoted(std::u16string_view s, std::u16string& out)
{
    out.clear();
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char16_t c = s[i];
        // The position is counted in s, not in out: for "ab"= the result is 4, the index of the
        // equals sign.
        if (c == u'"')
            return i + 1;
        // Both characters of a pair are taken together. In "C:\\" the second backslash is thus
        // used up and the quote after it closes the text, instead of being read as an escaped
        // quote.
        if (c == u'\\' && i + 1 < s.size() && (s[i + 1] == u'\\' || s[i + 1] == u'"')) {
            out += s[++i];
            continue;
        }
        out += c;
    }
    return std::u16string_view::npos;
}

std::vector<BYTE> encodeString(std::u16string_view text, FileVersion version)
{
    // The bytes must suit the call family Importer uses for this version: ANSI with one NUL byte,
    // or UTF-16LE with two. AB becomes 41 42 00 or 41 00 42 00 00 00.
    std::vector<BYTE> bytes;
    if (version == FileVersion::Regedit4) {
        const std::string ansi = text::toAnsi(text);
        bytes.assign(ansi.begin(), ansi.end());
        bytes.push_back(0);
        return bytes;
    }
    bytes.reserve(text.size() * 2 + 2);
    for (const char16_t c : text) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

bool parseHexList(std::u16string_view list, std::vector<BYTE>& out, std::string& error)
{
    // An empty list is valid and gives a value with no data. An item is one or two hex digits,
    // with blanks around it allowed: 0a,ff, gives two bytes, while 01,,02 fails on its empty
    // middle item. After a failure out may hold the bytes read before it.
    out.clear();
    list = trim(list);
    if (list.empty())
        return true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(u',', start);
        const std::u16string_view item = trim(
            list.substr(start, comma == std::u16string_view::npos ? list.npos : comma - start));
        const bool last = comma == std::u16string_view::npos;
        // A trailing comma after the last byte is allowed (the product's own lists end so).
        if (item.empty() && last)
            return true;
        std::uint32_t value = 0;
        if (!parseHexNumber(item, 2, value)) {
            error = "bad hex byte \"" + text::toUtf8(item) + "\"";
            return false;
        }
        out.push_back(static_cast<BYTE>(value));
        if (last)
            return true;
        start = comma + 1;
    }
}

// Parses the part after '=' of a value line.
bool parseData(std::u16string_view data, FileVersion version, ValueLine& value, std::string& error)
{
    // The order of the tests decides: quoted text is settled first, so "dword:1" in quotes stays
    // text, and the regular dword: and hex forms come before the loose pattern form at the end.
    data = trim(data);
    // A lone minus asks for the value's removal; type and data stay as they are, since Importer
    // does not use them then.
    if (data == u"-") {
        value.remove = true;
        return true;
    }
    if (!data.empty() && data.front() == u'"') {
        std::u16string textValue;
        const std::size_t used = readQuoted(data, textValue);
        if (used == std::u16string_view::npos) {
            error = "no closing quote";
            return false;
        }
        if (!trim(data.substr(used)).empty()) {
            error = "text after the closing quote";
            return false;
        }
        value.type = REG_SZ;
        value.data = encodeString(textValue, version);
        return true;
    }
    if (startsWithIgnoreCase(data, u"dword:")) {
        std::uint32_t number = 0;
        if (!parseHexNumber(trim(data.substr(6)), 8, number)) {
            error = "bad dword value (1 to 8 hex digits expected)";
            return false;
        }
        value.type = REG_DWORD;
        // REG_DWORD is stored lowest byte first: dword:12345678 becomes 78 56 34 12.
        value.data = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8),
                      static_cast<BYTE>(number >> 16), static_cast<BYTE>(number >> 24)};
        return true;
    }
    if (startsWithIgnoreCase(data, u"hex")) {
        std::u16string_view rest = data.substr(3);
        // Plain hex: means REG_BINARY. A number in brackets, itself hexadecimal, gives another
        // type, so hex(2): is REG_EXPAND_SZ and hex(7): is REG_MULTI_SZ. The number is not
        // compared with the known types.
        DWORD type = REG_BINARY;
        if (!rest.empty() && rest.front() == u'(') {
            const std::size_t close = rest.find(u')');
            std::uint32_t number = 0;
            if (close == rest.npos || !parseHexNumber(rest.substr(1, close - 1), 8, number)) {
                error = "bad hex(type)";
                return false;
            }
            type = number;
            rest = rest.substr(close + 1);
        }
        if (rest.empty() || rest.front() != u':') {
            error = "':' expected after hex";
            return false;
        }
        value.type = type;
        // The bytes are taken as they stand: unlike with quoted text, no terminating NUL is added
        // and nothing is re-encoded.
        return parseHexList(rest.substr(1), value.data, error);
    }
    // The garbage cleaning writes a data pattern that contains "dword:" without quotes (only its
    // backslashes doubled); anything else of that form is its text.
    if (data.find(u"dword:") != data.npos) {
        std::u16string textValue;
        // Undoes the escapes in the same way as readQuoted, but no quote ends the text here, so it
        // runs to the end of the line.
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (data[i] == u'\\' && i + 1 < data.size() &&
                (data[i + 1] == u'\\' || data[i + 1] == u'"'))
                ++i;
            textValue += data[i];
        }
        value.type = REG_SZ;
        value.data = encodeString(textValue, version);
        return true;
    }
    error = data.empty() ? "no data after '='" : "unknown data form";
    return false;
}

// Where the data of a value line starts (after '='), or npos when the name part is broken;
// sets name and error.
std::size_t parseName(std::u16string_view line, std::u16string& name, std::string& error)
{
    std::size_t pos = 0;
    name.clear();
    // Both @ and an empty quoted name leave name empty, which stands for the key's default value.
    if (!line.empty() && line.front() == u'@') {
        pos = 1;
    } else if (!line.empty() && line.front() == u'"') {
        pos = readQuoted(line, name);
        if (pos == line.npos) {
            error = "no closing quote in the value name";
            return line.npos;
        }
    } else {
        error = "not a value line";
        return line.npos;
    }
    // For "Run" = 1 readQuoted gives 5, the blank moves pos to 6, and 7 is returned, the place
    // after the equals sign.
    while (pos < line.size() && isBlank(line[pos]))
        ++pos;
    if (pos >= line.size() || line[pos] != u'=') {
        error = "'=' expected after the value name";
        return line.npos;
    }
    return pos + 1;
}

// The file's text, decoded by its byte-order mark, or by its header for files without one.
bool decodeFile(std::string_view bytes, std::u16string& textOut)
{
    auto fromUtf16 = [&](std::string_view b, bool bigEndian) {
        // The division drops an odd last byte, so the loop does not read past the end of b.
        std::u16string out(b.size() / 2, u'\0');
        for (std::size_t i = 0; i < out.size(); ++i) {
            const auto first = static_cast<unsigned char>(b[2 * i]);
            const auto second = static_cast<unsigned char>(b[2 * i + 1]);
            out[i] =
                static_cast<char16_t>(bigEndian ? (first << 8) | second : (second << 8) | first);
        }
        return out;
    };
    // A file with a mark is decoded without a look at its header; importText checks that
    // afterwards.
    if (bytes.starts_with("\xFF\xFE")) {
        textOut = fromUtf16(bytes.substr(2), false);
    } else if (bytes.starts_with("\xFE\xFF")) {
        textOut = fromUtf16(bytes.substr(2), true);
    } else if (bytes.starts_with("\xEF\xBB\xBF")) {
        textOut = text::fromUtf8(bytes.substr(3));
    } else if (bytes.size() >= 2 && bytes[0] != '\0' && bytes[1] == '\0') {
        textOut = fromUtf16(bytes, false); // UTF-16LE saved without a mark
    } else {
        // Only the header is looked at before decoding, so a large foreign file costs nothing.
        std::string_view start = bytes.substr(0, 64);
        while (!start.empty() && (start.front() == '\r' || start.front() == '\n' ||
                                  start.front() == ' ' || start.front() == '\t'))
            start.remove_prefix(1);
        // Without a mark the header decides the encoding: REGEDIT4 text is read in the ANSI code
        // page, version 5 text as UTF-8.
        if (text::equalsIgnoreCase(start.substr(0, kHeader4.size()), "REGEDIT4"))
            textOut = text::fromAnsi(bytes);
        else if (start.starts_with("Windows Registry Editor Version 5.00"))
            textOut = text::fromUtf8(bytes);
        else
            return false;
    }
    return true;
}

std::vector<std::u16string_view> splitLines(std::u16string_view textValue)
{
    // The lines are views into textValue, so the decoded text must outlive them. Text without a
    // final line break still yields its last line, and the empty piece after a final break is
    // removed: a\r\nb\r\n gives a and b.
    std::vector<std::u16string_view> lines;
    std::size_t start = 0;
    while (start <= textValue.size()) {
        const std::size_t end = textValue.find(u'\n', start);
        std::u16string_view line =
            textValue.substr(start, end == textValue.npos ? textValue.npos : end - start);
        if (!line.empty() && line.back() == u'\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == textValue.npos)
            break;
        start = end + 1;
    }
    if (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

// Applies sections and values of one file to the store, in the file's own call family.
class Importer
{
public:
    Importer(FileVersion version, ImportResult& result) : m_version(version), m_result(result) {}
    ~Importer() { closeKey(); }
    Importer(const Importer&) = delete;
    Importer& operator=(const Importer&) = delete;

    void section(int lineNo, std::u16string_view line);
    void value(int lineNo, std::u16string_view line);
    void fail(int lineNo, std::u16string_view line, std::string reason);

private:
    // What the latest section line led to. value() uses it to decide whether a value line has a
    // key to go to, and which reason to report when it has none.
    enum class KeyState { NoSection, Open, Failed, Deleted };

    void closeKey();
    void succeed() { ++m_result.linesImported; }

    FileVersion m_version;
    ImportResult& m_result;
    HKEY m_key = nullptr;
    KeyState m_state = KeyState::NoSection;
};

void Importer::closeKey()
{
    if (m_key)
        RegCloseKey(m_key);
    m_key = nullptr;
}

void Importer::fail(int lineNo, std::u16string_view line, std::string reason)
{
    ++m_result.linesFailed;
    if (m_result.errors.size() < kMaxReportedErrors)
        m_result.errors.push_back({lineNo, std::move(reason), utf8Excerpt(line)});
}

void Importer::section(int lineNo, std::u16string_view line)
{
    // A new section ends the old one even when its own line turns out bad. With Failed set before
    // the first check, each failing return leaves the values below it rejected instead of written
    // to the previous key.
    closeKey();
    m_state = KeyState::Failed;
    if (line.size() < 2 || line.back() != u']') {
        fail(lineNo, line, "no closing ']'");
        return;
    }
    std::u16string_view path = line.substr(1, line.size() - 2);
    const bool remove = !path.empty() && path.front() == u'-';
    if (remove)
        path.remove_prefix(1);
    HKEY root = nullptr;
    std::u16string subKey;
    if (!splitKeyPath(path, root, subKey)) {
        fail(lineNo, line, "unknown root key");
        return;
    }
    const bool ansi = m_version == FileVersion::Regedit4;
    const std::string subKeyAnsi = ansi ? text::toAnsi(subKey) : std::string();
    if (remove) {
        // "[-HKEY_CURRENT_USER]" would empty a whole hive: never done from a file.
        if (subKey.empty()) {
            // splitKeyPath has already dropped empty parts, so [-HKLM\] lands here too.
            fail(lineNo, line, "a root key cannot be deleted");
            return;
        }
        const LONG rc =
            ansi ? RegDeleteTreeA(root, subKeyAnsi.c_str()) : RegDeleteTreeW(root, subKey.c_str());
        // A key that is already gone counts as deleted, so importing the same deletion twice
        // reports no error.
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
            fail(lineNo, line, "the key could not be deleted (error " + std::to_string(rc) + ")");
            return;
        }
        m_state = KeyState::Deleted;
        succeed();
        return;
    }
    HKEY key = nullptr;
    DWORD disposition = 0;
    // Creates the key or, when it exists, opens it; the values it already has stay unless a later
    // line changes them.
    const LONG rc =
        ansi ? RegCreateKeyExA(root, subKeyAnsi.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_ALL_ACCESS, nullptr, &key, &disposition)
             : RegCreateKeyExW(root, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_ALL_ACCESS, nullptr, &key, &disposition);
    if (rc != ERROR_SUCCESS) {
        fail(lineNo, line, "the key could not be created (error " + std::to_string(rc) + ")");
        return;
    }
    m_key = key;
    m_state = KeyState::Open;
    succeed();
}

void Importer::value(int lineNo, std::u16string_view line)
{
    // Parsed before the state is looked at, so a malformed line is reported for its own form even
    // under a failed section. Each call adds exactly one to either linesImported or linesFailed.
    const ValueLineParse parsed = parseValueLine(line, m_version);
    if (!parsed.ok) {
        fail(lineNo, line, parsed.error);
        return;
    }
    switch (m_state) {
    case KeyState::NoSection:
        fail(lineNo, line, "value line before any section");
        return;
    case KeyState::Failed:
        fail(lineNo, line, "its section could not be opened");
        return;
    case KeyState::Deleted:
        fail(lineNo, line, "value line under a deleted key");
        return;
    case KeyState::Open:
        break;
    }
    const ValueLine& v = parsed.value;
    const bool ansi = m_version == FileVersion::Regedit4;
    const std::string nameAnsi = ansi ? text::toAnsi(v.name) : std::string();
    LONG rc = ERROR_SUCCESS;
    if (v.remove) {
        rc = ansi ? RegDeleteValueA(m_key, nameAnsi.c_str())
                  : RegDeleteValueW(m_key, v.name.c_str());
        if (rc == ERROR_FILE_NOT_FOUND)
            rc = ERROR_SUCCESS;
    } else {
        static const BYTE kNothing = 0;
        // data() of an empty vector may be null, so a value without data gets the address of a
        // real byte together with size 0.
        const BYTE* bytes = v.data.empty() ? &kNothing : v.data.data();
        const auto size = static_cast<DWORD>(v.data.size());
        rc = ansi ? RegSetValueExA(m_key, nameAnsi.c_str(), 0, v.type, bytes, size)
                  : RegSetValueExW(m_key, v.name.c_str(), 0, v.type, bytes, size);
    }
    if (rc != ERROR_SUCCESS) {
        fail(lineNo, line, "the value could not be written (error " + std::to_string(rc) + ")");
        return;
    }
    succeed();
}

// Joins the continuation lines ("\" at the end) of a hex value starting at lines[index].
std::u16string logicalValueLine(const std::vector<std::u16string_view>& lines, std::size_t& index)
{
    // Only hex data is continued over several lines, so the form is checked first; a quoted text
    // that ends in a backslash is not joined with the next line. A line with a broken name comes
    // back unjoined and parseValueLine reports it.
    std::u16string line(trim(lines[index]));
    std::u16string name;
    std::string ignored;
    const std::size_t dataStart = parseName(line, name, ignored);
    if (dataStart == line.npos ||
        !startsWithIgnoreCase(trim(std::u16string_view(line).substr(dataStart)), u"hex"))
        return line;
    while (!line.empty() && line.back() == u'\\' && index + 1 < lines.size()) {
        line.pop_back();
        while (!line.empty() && isBlank(line.back()))
            line.pop_back();
        line += trim(lines[++index]);
    }
    return line;
}

std::u16string escape(std::u16string_view s)
{
    std::u16string out;
    out.reserve(s.size() + 2);
    for (const char16_t c : s) {
        if (c == u'\\' || c == u'"')
            out += u'\\';
        out += c;
    }
    return out;
}

void appendHexByte(std::u16string& out, BYTE b)
{
    static const char16_t digits[] = u"0123456789abcdef";
    out += digits[b >> 4];
    out += digits[b & 0xF];
}

// REG_SZ goes out quoted when it is one line of text with exactly its terminating NUL;
// otherwise as hex(1) so that nothing of it is lost.
bool isPlainText(const std::vector<BYTE>& data)
{
    // The data is in ANSI here. A lone NUL is the empty text and goes out as two quotes; no bytes
    // at all is a different value and goes out as hex(1). An inner NUL or a line break cannot
    // stand between quotes on one line.
    if (data.empty() || data.back() != 0)
        return false;
    for (std::size_t i = 0; i + 1 < data.size(); ++i) {
        if (data[i] == 0 || data[i] == '\r' || data[i] == '\n')
            return false;
    }
    return true;
}

bool isStringType(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

std::u16string fromUtf16Bytes(const BYTE* data, std::size_t size)
{
    std::u16string out(size / 2, u'\0');
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    return out;
}

// A name with a line break cannot stand on a line of the file.
bool hasLineBreak(std::u16string_view name)
{
    return name.find_first_of(u"\r\n") != name.npos;
}

bool ansiHoldsExactly(std::u16string_view wide)
{
    // A round trip through the code page: characters it lacks come back changed, and the
    // comparison fails.
    return text::fromAnsi(text::toAnsi(wide)) == wide;
}

// The current umask, read without changing it (umask() would race with other threads).
mode_t currentUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The line reads like Umask: 0022 and is octal; strtoul skips the gap after the colon.
        // Without such a line the usual 022 is assumed.
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
    return 022;
}

// Writes all bytes to a descriptor that may be a pipe or a terminal (waits while it is full).
bool streamAll(int fd, std::string_view bytes, std::string& error)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Waits without a time limit until there is room. If the other end goes away poll
            // returns as well, and the next write then reports the error.
            pollfd waiting{fd, POLLOUT, 0};
            if (::poll(&waiting, 1, -1) >= 0 || errno == EINTR)
                continue;
        }
        // A write of 0 bytes sets no errno, so it gets a text of its own; trying again could loop
        // for ever.
        error = n == 0 ? "nothing could be written" : std::strerror(errno);
        return false;
    }
    return true;
}

// A fresh name for a temporary file beside `name` (kept short enough for any file system).
std::string temporaryName(std::string_view name)
{
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    char suffix[32];
    // The name has at most 1 + 200 + 13 = 214 bytes, under the usual limit of 255. The counter
    // keeps names made by one process apart should their random parts agree.
    std::snprintf(suffix, sizeof suffix, ".%08x%04x", random(), counter++ & 0xFFFFu);
    return "." + std::string(name.substr(0, 200)) + suffix;
}

// Replaces (or, when `old` is null, creates) the regular file `name` of the folder `folder`: the
// whole text goes to a temporary file of the same folder, which is renamed over the name when
// complete, so a reader never sees half a file and a failure leaves the old file as it was. A
// replaced file keeps its mode and, where we may give it, its owner. False with `retry` set
// when a new name was taken by someone else meanwhile.
bool replaceFile(int folder, const std::string& name, const struct stat* old,
                 std::string_view bytes, std::string& error, bool& retry)
{
    retry = false;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = temporaryName(name);
        // O_EXCL guarantees that the file is a new one, and 0600 keeps its content private until
        // the final mode is set below. Only a taken name is worth another try.
        fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    bool ok = true;
    // Owner and group come before the mode, so the file is not opened up to a group it is about to
    // leave. An owner of -1 means leave unchanged, which is what anyone but root passes.
    if (old && (old->st_uid != ::geteuid() || old->st_gid != ::getegid())) {
        // Best effort: only root may give the file back to its owner.
        if (::fchown(fd, ::geteuid() == 0 ? old->st_uid : static_cast<uid_t>(-1), old->st_gid) != 0)
            errno = 0;
    }
    // For a new file the umask is applied by hand, because fchmod ignores it: 0666 with umask 022
    // gives 0644. For an old file 0777 keeps the permission bits and drops set-user-ID,
    // set-group-ID and sticky.
    const mode_t mode = old ? old->st_mode & 0777 : 0666 & ~currentUmask();
    if (::fchmod(fd, mode) != 0) {
        ok = false;
        error = std::strerror(errno);
    }
    ok = ok && streamAll(fd, bytes, error);
    // The data must reach the disk before the rename, or a crash could leave the name on an empty
    // or partial file.
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        error = std::strerror(errno);
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = std::strerror(errno);
    }
    if (ok && old) {
        // The name must still be the file we looked at: never rename over a link or a device
        // that took its place.
        struct stat now
        {};
        if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            now.st_dev != old->st_dev || now.st_ino != old->st_ino) {
            ok = false;
            retry = true;
            error = "the file changed while it was written";
        } else if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
            ok = false;
            error = std::strerror(errno);
        }
    } else if (ok) {
        // Nothing had this name at the last look. RENAME_NOREPLACE makes the kernel refuse when
        // something has it now, and EEXIST then asks writeTarget for another round.
        int rc = static_cast<int>(
            ::renameat2(folder, temp.c_str(), folder, name.c_str(), RENAME_NOREPLACE));
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // No RENAME_NOREPLACE here: a hard link is just as exclusive.
            rc = ::linkat(folder, temp.c_str(), folder, name.c_str(), 0);
            if (rc == 0)
                (void)::unlinkat(folder, temp.c_str(), 0);
        }
        if (rc != 0) {
            ok = false;
            retry = errno == EEXIST;
            error = std::strerror(errno);
        }
    }
    // Every failure after the temporary file was created passes here, so that file is removed and
    // does not pile up in the folder.
    if (!ok)
        (void)::unlinkat(folder, temp.c_str(), 0);
    return ok;
}

// The folder and name of the regular file an open descriptor stands for, checked to be that
// very file.
bool locateFile(int fd, const struct stat& st, UniqueFd& folder, std::string& name)
{
    char buffer[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no NUL and cuts silently, so a result that fills the buffer is treated as cut.
    // A target without a leading slash, such as that of a pipe, is not a file in a folder.
    const ssize_t n = ::readlink(self.c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer || buffer[0] != '/')
        return false;
    const std::string path(buffer, static_cast<std::size_t>(n));
    name = std::string(paths::fileName(path));
    folder.reset(
        ::open(std::string(paths::parentFolder(path)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat there
    {};
    // The path is only a hint, since the file may have been renamed or deleted after it was
    // opened. A deleted file shows its old path with (deleted) added, so the lookup normally
    // fails, and a new file under the old name differs in device or inode.
    return folder.valid() && !name.empty() &&
           ::fstatat(folder.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           there.st_dev == st.st_dev && there.st_ino == st.st_ino;
}

const char* refusalOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "is a folder";
    if (S_ISBLK(mode))
        return "is a block device: registry text is never written over a disk";
    return "is a socket or another special file that cannot take text";
}

// Follows a symbolic link at `name` of `folder` and writes through it: to the regular file it
// leads to (replaced there), or streamed to the device or FIFO it leads to. A link that leads
// nowhere is refused (a new file is never created through a link), and so is a link owned by
// someone else than us or root: it could lead us anywhere.
bool writeThroughLink(int folder, const std::string& name, const struct stat& link,
                      std::string_view bytes, std::string& error, bool& retry, bool& streamed)
{
    retry = false;
    if (link.st_uid != ::geteuid() && link.st_uid != 0) {
        error = "is a symbolic link of another user: not followed";
        return false;
    }
    // O_PATH takes hold of what the link leads to without opening it for input or output, so no
    // FIFO blocks and no device reacts before its kind is known.
    const UniqueFd target(::openat(folder, name.c_str(), O_PATH | O_CLOEXEC));
    if (!target.valid()) {
        error = errno == ENOENT
                    ? "is a symbolic link to a missing file: nothing is created "
                      "through it"
                    : std::string("cannot follow the symbolic link: ") + std::strerror(errno);
        return false;
    }
    struct stat st
    {};
    if (::fstat(target.get(), &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat out
    {};
    // Compared by identity, not by name. With output redirected to a file, replacing that file
    // would leave our standard output attached to the old one, so the bytes go through the open
    // descriptor instead.
    if (::fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino) {
        // /dev/stdout and its kind: our own standard output, whatever it is.
        streamed = true;
        std::fflush(stdout);
        return streamAll(STDOUT_FILENO, bytes, error);
    }
    if (S_ISREG(st.st_mode)) {
        UniqueFd realFolder;
        std::string realName;
        if (!locateFile(target.get(), st, realFolder, realName)) {
            error = "the file the symbolic link leads to cannot be located";
            return false;
        }
        return replaceFile(realFolder.get(), realName, &st, bytes, error, retry);
    }
    if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        error = std::string("leads to a file that ") + refusalOf(st.st_mode);
        return false;
    }
    // Opened through the descriptor we checked, not through the link again.
    const std::string self = "/proc/self/fd/" + std::to_string(target.get());
    // Opening this path gives a new, writable descriptor for the very object that target holds.
    // O_NOCTTY keeps a terminal from becoming our controlling one.
    const UniqueFd fd(::open(self.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        error = std::strerror(errno);
        return false;
    }
    streamed = true;
    return streamAll(fd.get(), bytes, error);
}

// Writes an export to its target (see writeExportText in the header).
bool writeTarget(const std::string& path, std::string_view bytes, std::string& error,
                 bool& streamed)
{
    // Set to true before the first byte is streamed, so it can be true together with a failure;
    // part of the text may then already be out.
    streamed = false;
    if (path == "-") {
        streamed = true;
        std::fflush(stdout);
        return streamAll(STDOUT_FILENO, bytes, error);
    }
    const std::string name(paths::fileName(path));
    if (name.empty() || name == "." || name == "..") {
        error = "no file name";
        return false;
    }
    const std::string_view parent = paths::parentFolder(path);
    // Work on this name is relative to this descriptor, so it stays in the same folder even if the
    // path leading there is renamed meanwhile.
    const UniqueFd folder(::open(parent.empty() ? "." : std::string(parent).c_str(),
                                 O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        error = std::strerror(errno);
        return false;
    }
    // A name that changes under us is looked at again, a few times.
    for (int attempt = 0; attempt < 5; ++attempt) {
        struct stat st
        {};
        bool retry = false;
        // AT_SYMLINK_NOFOLLOW shows a link as a link, so each kind takes its own branch: a missing
        // name is created, a regular file replaced, a link handed to writeThroughLink, and a
        // character device or FIFO streamed to.
        if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                error = std::strerror(errno);
                return false;
            }
            if (replaceFile(folder.get(), name, nullptr, bytes, error, retry))
                return true;
        } else if (S_ISREG(st.st_mode)) {
            if (replaceFile(folder.get(), name, &st, bytes, error, retry))
                return true;
        } else if (S_ISLNK(st.st_mode)) {
            if (writeThroughLink(folder.get(), name, st, bytes, error, retry, streamed))
                return true;
        } else if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
            // O_NOFOLLOW and the second fstat cover the time since the first look: a link put in
            // this place fails to open, and anything but a character device or FIFO leads to
            // another round before a byte is written.
            const UniqueFd fd(
                ::openat(folder.get(), name.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
            struct stat opened
            {};
            if (!fd.valid() || ::fstat(fd.get(), &opened) != 0) {
                error = std::strerror(errno);
                return false;
            }
            if (S_ISCHR(opened.st_mode) || S_ISFIFO(opened.st_mode)) {
                streamed = true;
                return streamAll(fd.get(), bytes, error);
            }
            retry = true; // replaced by something else between the look and the open
        } else {
            error = refusalOf(st.st_mode);
            return false;
        }
        // Only a changed name earns another of the five rounds; other failures keep the error set
        // on the way.
        if (!retry)
            return false;
    }
    error = "the file keeps changing while it is written";
    return false;
}

// Walks one key for the exporter.
class Exporter
{
public:
    explicit Exporter(ExportResult& result) : m_result(result) {}

    bool writeKey(HKEY key, const std::u16string& path);
    std::u16string& document() { return m_document; }

private:
    bool writeValues(HKEY key, const std::u16string& path);
    // The item is still written to the document; the list says that its text did not survive the
    // conversion to ANSI unchanged.
    void noteInexact(const std::u16string& path) { m_result.inexact.push_back(text::toUtf8(path)); }

    ExportResult& m_result;
    std::u16string m_document = u"REGEDIT4\r\n\r\n";
};

bool Exporter::writeValues(HKEY key, const std::u16string& path)
{
    std::vector<char16_t> name(256);
    std::vector<BYTE> data(4096);
    for (DWORD index = 0;; ++index) {
        DWORD nameSize = 0;
        DWORD dataSize = 0;
        DWORD type = 0;
        LONG rc = ERROR_MORE_DATA;
        // Grow whichever buffer was short; names are at most 16383 characters.
        for (int attempt = 0; attempt < 16 && rc == ERROR_MORE_DATA; ++attempt) {
            // Both sizes go in as capacity and come back as length, so they are set anew for each
            // try.
            nameSize = static_cast<DWORD>(name.size());
            dataSize = static_cast<DWORD>(data.size());
            rc = RegEnumValueW(key, index, name.data(), &nameSize, nullptr, &type, data.data(),
                               &dataSize);
            if (rc == ERROR_MORE_DATA) {
                // A dataSize above the capacity is the size needed. Otherwise the name may have
                // been the short one, so the data buffer is only doubled. The name buffer grows
                // beside it in either case, from 256 characters to 32768 in seven doublings.
                if (dataSize > data.size())
                    data.resize(dataSize);
                else
                    data.resize(data.size() * 2);
                if (name.size() < 32768)
                    name.resize(name.size() * 2);
            }
        }
        if (rc == ERROR_NO_MORE_ITEMS)
            return true;
        if (rc != ERROR_SUCCESS) {
            m_result.message = "cannot read the values of " + text::toUtf8(path) + " (error " +
                               std::to_string(rc) + ")";
            return false;
        }
        const std::u16string valueName(name.data(), nameSize);
        const std::u16string valuePath = path + u"\\" + (valueName.empty() ? u"@" : valueName);
        if (hasLineBreak(valueName)) {
            m_result.leftOut.push_back(text::toUtf8(valuePath));
            continue;
        }
        std::vector<BYTE> bytes(data.begin(), data.begin() + dataSize);
        bool exact = ansiHoldsExactly(valueName);
        if (isStringType(type)) {
            // The enumeration hands text over as UTF-16, but a REGEDIT4 file holds ANSI, in its
            // hex lists as well, so string types are converted before formatting. An odd byte
            // count cannot be whole UTF-16 and marks the value inexact. Other types pass
            // unchanged.
            const std::u16string wide = fromUtf16Bytes(bytes.data(), bytes.size());
            exact = exact && bytes.size() % 2 == 0 && ansiHoldsExactly(wide);
            const std::string ansi = text::toAnsi(wide);
            bytes.assign(ansi.begin(), ansi.end());
        }
        if (!exact)
            noteInexact(valuePath);
        m_document += formatValueLine(valueName, type, bytes);
        m_document += u"\r\n";
        ++m_result.values;
    }
}

bool Exporter::writeKey(HKEY key, const std::u16string& path)
{
    if (!ansiHoldsExactly(path))
        noteInexact(path);
    // The section line and its values come first, then an empty line, then the subkeys with
    // sections of their own, so a parent stands before its children.
    m_document += u"[" + path + u"]\r\n";
    ++m_result.keys;
    if (!writeValues(key, path))
        return false;
    m_document += u"\r\n";
    std::vector<char16_t> name(256);
    for (DWORD index = 0;; ++index) {
        DWORD nameSize = 0;
        LONG rc = ERROR_MORE_DATA;
        for (int attempt = 0; attempt < 8 && rc == ERROR_MORE_DATA; ++attempt) {
            nameSize = static_cast<DWORD>(name.size());
            rc = RegEnumKeyExW(key, index, name.data(), &nameSize, nullptr, nullptr, nullptr,
                               nullptr);
            if (rc == ERROR_MORE_DATA)
                name.resize(name.size() * 2);
        }
        if (rc == ERROR_NO_MORE_ITEMS)
            return true;
        if (rc != ERROR_SUCCESS) {
            m_result.message = "cannot list the subkeys of " + text::toUtf8(path) + " (error " +
                               std::to_string(rc) + ")";
            return false;
        }
        const std::u16string subName(name.data(), nameSize);
        if (hasLineBreak(subName)) {
            m_result.leftOut.push_back(text::toUtf8(path + u"\\" + subName));
            continue;
        }
        HKEY sub = nullptr;
        rc = RegOpenKeyExW(key, subName.c_str(), 0, KEY_READ, &sub);
        if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_KEY_DELETED)
            continue; // deleted by someone else meanwhile
        if (rc != ERROR_SUCCESS) {
            m_result.message = "cannot open " + text::toUtf8(path + u"\\" + subName) + " (error " +
                               std::to_string(rc) + ")";
            return false;
        }
        // One handle per level stays open during the recursion. sub is closed before the result is
        // looked at, so a failure deep down releases these handles on the way up.
        const bool ok = writeKey(sub, path + u"\\" + subName);
        RegCloseKey(sub);
        if (!ok)
            return false;
    }
}

// The stored spelling of each component of subKey below root (the store compares names
// without regard to case and keeps them as first given).
std::u16string storedSpelling(HKEY root, const std::u16string& subKey)
{
    // Walks down one component at a time, listing the children of parent until one matches. With
    // Software\Vendor stored, software\VENDOR comes out as Software\Vendor. A component without a
    // match keeps the caller's spelling.
    std::u16string out;
    HKEY parent = root;
    std::size_t start = 0;
    while (start < subKey.size()) {
        std::size_t end = subKey.find(u'\\', start);
        if (end == subKey.npos)
            end = subKey.size();
        std::u16string component = subKey.substr(start, end - start);
        std::vector<char16_t> name(512);
        for (DWORD index = 0;; ++index) {
            DWORD size = static_cast<DWORD>(name.size());
            const LONG rc = RegEnumKeyExW(parent, index, name.data(), &size, nullptr, nullptr,
                                          nullptr, nullptr);
            if (rc == ERROR_MORE_DATA && name.size() < 32768) {
                name.resize(name.size() * 2);
                // Repeats the same index with the larger buffer; at index 0 the unsigned value
                // wraps and the loop's increment brings it back to 0.
                --index;
                continue;
            }
            if (rc != ERROR_SUCCESS)
                break;
            if (text::equalsIgnoreCase(std::u16string_view(name.data(), size), component)) {
                component.assign(name.data(), size);
                break;
            }
        }
        HKEY next = nullptr;
        if (RegOpenKeyExW(parent, component.c_str(), 0, KEY_READ, &next) != ERROR_SUCCESS)
            next = nullptr;
        if (parent != root)
            RegCloseKey(parent);
        if (!out.empty())
            out += u'\\';
        out += component;
        parent = next;
        start = end + 1;
        // A component that will not open ends the walk. The rest is added as the caller spelled
        // it, and no handle is left to close.
        if (!parent) {
            if (start < subKey.size())
                out += u'\\' + subKey.substr(start);
            return out;
        }
    }
    if (parent != root)
        RegCloseKey(parent);
    return out;
}

} // namespace

ValueLineParse parseValueLine(std::u16string_view line, FileVersion version)
{
    ValueLineParse result;
    line = trim(line);
    const std::size_t dataStart = parseName(line, result.value.name, result.error);
    if (dataStart == line.npos)
        return result;
    result.ok = parseData(line.substr(dataStart), version, result.value, result.error);
    return result;
}

bool splitKeyPath(std::u16string_view fullPath, HKEY& root, std::u16string& subKey)
{
    fullPath = trim(fullPath);
    const std::size_t slash = fullPath.find(u'\\');
    const std::u16string_view rootPart = fullPath.substr(0, slash);
    std::size_t count = 0;
    const RootName* names = rootNames(count);
    root = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        if (text::equalsIgnoreCase(rootPart, names[i].name)) {
            root = names[i].root;
            break;
        }
    }
    if (!root)
        return false;
    subKey.clear();
    if (slash == fullPath.npos)
        return true;
    // Doubled, leading and trailing separators name nothing.
    std::size_t start = slash + 1;
    while (start <= fullPath.size()) {
        std::size_t end = fullPath.find(u'\\', start);
        if (end == fullPath.npos)
            end = fullPath.size();
        if (end > start) {
            if (!subKey.empty())
                subKey += u'\\';
            subKey.append(fullPath.substr(start, end - start));
        }
        start = end + 1;
    }
    return true;
}

ImportResult importText(std::string_view bytes)
{
    ImportResult result;
    std::u16string decoded;
    if (!decodeFile(bytes, decoded)) {
        result.status = ImportStatus::NotRegistryFile;
        result.message = "not a registry file (no REGEDIT4 header)";
        return result;
    }
    const std::vector<std::u16string_view> lines = splitLines(decoded);
    std::size_t index = 0;
    while (index < lines.size() && trim(lines[index]).empty())
        ++index;
    // decodeFile lets a marked file through whatever it contains, so the header is settled here.
    // REGEDIT4 is compared without regard to case, while the version 5 line must match exactly.
    // Marked text with nothing but blank lines has an empty header and is turned down.
    const std::u16string_view header = index < lines.size() ? trim(lines[index]) : u"";
    if (text::equalsIgnoreCase(header, kHeader4)) {
        result.version = FileVersion::Regedit4;
    } else if (header == kHeader5) {
        result.version = FileVersion::Version5;
    } else {
        result.status = ImportStatus::NotRegistryFile;
        result.message = "not a registry file (no REGEDIT4 header)";
        return result;
    }
    // From here the status stays Imported however many lines fail; linesFailed and errors tell
    // about those. What earlier lines wrote to the registry is not undone.
    result.status = ImportStatus::Imported;
    Importer importer(result.version, result);
    for (++index; index < lines.size(); ++index) {
        const int lineNo = static_cast<int>(index) + 1;
        const std::u16string_view line = trim(lines[index]);
        if (line.empty() || line.front() == u';')
            continue;
        if (line.front() == u'[')
            importer.section(lineNo, line);
        else if (line.front() == u'"' || line.front() == u'@')
            importer.value(lineNo, logicalValueLine(lines, index));
        else
            importer.fail(lineNo, line, "not a registry line");
    }
    return result;
}

ImportResult importFile(const std::string& path)
{
    ImportResult result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st
    {};
    // Only regular files pass, since the buffer below is sized from st_size, which does not give
    // the length of a pipe's or device's data.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > kMaxFileSize) {
        const int error = fd < 0 ? errno : 0;
        if (fd >= 0)
            ::close(fd);
        result.status = ImportStatus::Unreadable;
        result.message = "cannot read " + path + ": " +
                         (error                 ? std::strerror(error)
                          : S_ISREG(st.st_mode) ? "the file is too large"
                                                : "not a regular file");
        return result;
    }
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    int error = 0;
    while (got < bytes.size()) {
        // read may return less than asked for. A 0 means the file has become shorter since fstat,
        // and the resize below then drops the unused tail; bytes added after fstat are not read.
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = errno;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (error) {
        result.status = ImportStatus::Unreadable;
        result.message = "cannot read " + path + ": " + std::strerror(error);
        return result;
    }
    bytes.resize(got);
    return importText(bytes);
}

// The data must already be in the file's encoding, ANSI for the string types, as
// Exporter::writeValues prepares it. The result has no final line break but may hold inner ones
// from wrapped hex data, which logicalValueLine joins again on import.
std::u16string formatValueLine(std::u16string_view name, DWORD type, const std::vector<BYTE>& data)
{
    std::u16string line = name.empty() ? std::u16string(u"@") : u"\"" + escape(name) + u"\"";
    line += u'=';
    if (type == REG_SZ && isPlainText(data)) {
        const std::string_view ansi(reinterpret_cast<const char*>(data.data()), data.size() - 1);
        line += u"\"" + escape(text::fromAnsi(ansi)) + u"\"";
        return line;
    }
    // Only four bytes fit the dword form: 78 56 34 12 prints as dword:12345678. A REG_DWORD of
    // another length goes out as hex(4): with its bytes as they are.
    if (type == REG_DWORD && data.size() == 4) {
        const std::uint32_t number = data[0] | (data[1] << 8) | (data[2] << 16) |
                                     (static_cast<std::uint32_t>(data[3]) << 24);
        line += text::fromUtf8(text::format("dword:%08x", number));
        return line;
    }
    line += type == REG_BINARY ? std::u16string(u"hex:")
                               : text::fromUtf8(text::format("hex(%x):", type));
    std::size_t column = line.size();
    std::size_t onLine = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        // A continuation starts at column 2 and takes 25 bytes: 2 + 25 * 3 = 77, and the backslash
        // makes 78. A 26th byte would need 77 + 4 = 81 and wraps, unless it is the last, where 77
        // + 2 = 79 fits. Requiring onLine above 0 puts a byte on the first line even when a long
        // name already fills it.
        const bool last = i + 1 == data.size();
        // Room for "xx," and the continuation's "\" (the last byte needs neither).
        if (onLine > 0 && column + (last ? 2 : 4) > kWrapColumn) {
            line += u"\\\r\n  ";
            column = 2;
            onLine = 0;
        }
        appendHexByte(line, data[i]);
        column += 2;
        if (!last) {
            line += u',';
            ++column;
        }
        ++onLine;
    }
    return line;
}

ExportResult exportKey(std::u16string_view fullKeyPath, const std::string& filePath)
{
    ExportResult result;
    HKEY root = nullptr;
    std::u16string subKey;
    if (!splitKeyPath(fullKeyPath, root, subKey)) {
        result.status = ExportStatus::BadKeyPath;
        result.message = "unknown root key in " + text::toUtf8(fullKeyPath);
        return result;
    }
    HKEY key = nullptr;
    const LONG rc = RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) {
        result.status =
            rc == ERROR_FILE_NOT_FOUND ? ExportStatus::KeyNotFound : ExportStatus::ReadFailed;
        result.message = (rc == ERROR_FILE_NOT_FOUND ? "no such key: " : "cannot open the key: ") +
                         text::toUtf8(fullKeyPath) +
                         (rc == ERROR_FILE_NOT_FOUND ? "" : " (error " + std::to_string(rc) + ")");
        return result;
    }
    // The section names come from the root's handle and the stored spelling, not from the path as
    // the caller typed it.
    std::u16string path = text::fromUtf8(registry::rootName(root));
    if (!subKey.empty())
        path += u"\\" + storedSpelling(root, subKey);
    Exporter exporter(result);
    // The whole tree is read before the target is touched, so a failed read leaves an existing
    // file as it was.
    const bool ok = exporter.writeKey(key, path);
    RegCloseKey(key);
    if (!ok) {
        result.status = ExportStatus::ReadFailed;
        return result;
    }
    std::string error;
    if (!writeTarget(filePath, text::toAnsi(exporter.document()), error, result.streamed)) {
        result.status = ExportStatus::CannotWrite;
        result.message = "cannot write " + filePath + ": " + error;
        return result;
    }
    result.status = ExportStatus::Exported;
    return result;
}

} // namespace qz::regedit4
