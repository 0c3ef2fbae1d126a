/*
 * Reads and writes INI-style settings files behind calls shaped like the Windows private profile
 * functions. The entry points turn their arguments into optional UTF-8 strings, a null pointer
 * becoming nullopt, and pass them to answer, profileInt or writeProfile. Nothing is cached: each
 * call that needs the file has readDocument split it into lines, which parseLine interprets when
 * they are looked at. A write edits that list of lines, then serialize and replaceFile put the new
 * content in place. WriteLock has to be held from before the read until after the replacement, or
 * two writers could start from the same content and lose a change.
 */
#include "platform/profile.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/debug.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace qz {
namespace {

// Found by decode and used again by serialize, so a changed file goes back to disk in the encoding
// it came in. A file that does not exist yet is written as UTF-8 without a byte order mark.
enum class Encoding { Utf8, Utf8Bom, Utf16Le };

// Other is a non-blank line without '='. No read call reports it, but it is kept on a write and
// counts as content of its section in contentEnd.
enum class Kind { Blank, Comment, Section, Entry, Other };

struct Line
{
    std::string text;   // without its line end
    std::string ending; // "\r\n", "\n", or "" for a last line without one
};

// The views point into the text given to parseLine, so a Parsed must not be used after that line
// is changed or erased.
struct Parsed
{
    Kind kind = Kind::Blank;
    std::string_view name;  // section or key name, trimmed
    std::string_view value; // entry value, trimmed and without matching quotes
};

// Joining text and ending of each line in order gives back the decoded content, which is what lets
// a write leave the other lines as they were.
struct Document
{
    Encoding encoding = Encoding::Utf8;
    std::vector<Line> lines;
    std::string newLine = "\n"; // the file's own line end, used for added lines
};

// Reading a file that is not there is not an error; anything else that stops the read is.
enum class ReadResult { Ok, Missing, Failed };

constexpr std::size_t kMaxFileSize = 64u << 20; // far beyond any settings file

bool isBlank(char c)
{
    // '\r' is included because readDocument strips it only in front of '\n'; a last line ending in
    // a lone '\r' still carries it in its text.
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Used for the caller's default value, which keeps its leading blanks: "  x  " becomes "  x".
std::string_view trimEnd(std::string_view s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

Parsed parseLine(std::string_view text)
{
    Parsed p;
    const std::string_view t = trim(text);
    if (t.empty())
        return p;
    // A semicolon starts a comment only as the first non-blank character; in "a=1;b" it is part of
    // the value.
    if (t.front() == ';') {
        p.kind = Kind::Comment;
        return p;
    }
    if (t.front() == '[') {
        p.kind = Kind::Section;
        const auto close = t.find(']');
        // For "[ab]" the bracket is found at 3, so two characters from position 1 are taken.
        // Without a closing bracket the rest of the line is the name, and text after a bracket is
        // ignored.
        p.name = trim(t.substr(1, close == std::string_view::npos ? t.npos : close - 1));
        return p;
    }
    // The first '=' splits the line, so "a=b=c" is key "a" with value "b=c".
    const auto equals = t.find('=');
    if (equals == std::string_view::npos) {
        p.kind = Kind::Other;
        return p;
    }
    p.kind = Kind::Entry;
    p.name = trim(t.substr(0, equals));
    // One pair of matching quotes is removed after trimming, so a value can keep its outer blanks:
    // "' x '" yields " x ". The size check keeps a single quote character from matching itself.
    std::string_view value = trim(t.substr(equals + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    p.value = value;
    return p;
}

void appendUtf16Le(std::string& out, std::u16string_view wide)
{
    for (const char16_t c : wide) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
}

std::string decode(std::string bytes, Encoding& encoding)
{
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        encoding = Encoding::Utf8Bom;
        return bytes.substr(3);
    }
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
        encoding = Encoding::Utf16Le;
        // The two bytes of the mark are left out and the division drops an odd last byte: 7 bytes
        // give 2 units. The casts to unsigned char below stop bytes of 0x80 and above from being
        // sign-extended into the other half of the unit.
        std::u16string wide((bytes.size() - 2) / 2, u'\0');
        for (std::size_t i = 0; i < wide.size(); ++i)
            wide[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 + 2 * i]) |
                                            (static_cast<unsigned char>(bytes[3 + 2 * i]) << 8));
        return text::toUtf8(wide);
    }
    encoding = Encoding::Utf8;
    return bytes;
}

ReadResult readDocument(const std::string& fileName, Document& doc)
{
    // Non-blocking, so a FIFO of that name cannot hang the caller; only regular files are read.
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Both codes mean that there is no such file. A writer then starts from an empty document and
    // creates it, whereas Failed makes it give up.
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? ReadResult::Missing : ReadResult::Failed;
    struct stat st = {};
    std::string bytes;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<std::size_t>(st.st_size) <= kMaxFileSize;
    char chunk[65536];
    while (ok) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // The size is checked again while reading, because the file may grow after fstat or report
        // a size smaller than what it delivers.
        if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > kMaxFileSize)
            ok = false;
        else if (n == 0)
            break;
        else
            bytes.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok)
        return ReadResult::Failed;

    const std::string content = decode(std::move(bytes), doc.encoding);
    bool newLineSeen = false;
    // "a\r\nb" becomes the line "a" ending in "\r\n" and the line "b" with an empty ending. Empty
    // content gives no lines at all.
    for (std::size_t start = 0; start < content.size();) {
        const auto end = content.find('\n', start);
        Line line;
        if (end == std::string::npos) {
            line.text = content.substr(start);
            start = content.size();
        } else {
            const bool crlf = end > start && content[end - 1] == '\r';
            line.text = content.substr(start, end - start - (crlf ? 1 : 0));
            line.ending = crlf ? "\r\n" : "\n";
            start = end + 1;
            // The first line end found decides what added lines use; in a file with mixed line
            // ends, each existing line still keeps its own.
            if (!newLineSeen) {
                doc.newLine = line.ending;
                newLineSeen = true;
            }
        }
        doc.lines.push_back(std::move(line));
    }
    return ReadResult::Ok;
}

std::string serialize(const Document& doc)
{
    std::string content;
    for (const Line& line : doc.lines)
        content += line.text + line.ending;
    switch (doc.encoding) {
    case Encoding::Utf8:
        return content;
    case Encoding::Utf8Bom:
        return "\xEF\xBB\xBF" + content;
    case Encoding::Utf16Le: {
        std::string out = "\xFF\xFE";
        appendUtf16Le(out, text::fromUtf8(content));
        return out;
    }
    }
    return content;
}

// The lines [begin, end) of each section of that name, header included.
struct Range
{
    std::size_t begin;
    std::size_t end;
};

// A section name may occur more than once, and each occurrence gets its own range, in file order.
// In a file of 8 lines with "[A]" at 0, "[B]" at 3 and "[a]" at 5, asking for "a" gives [0, 3) and
// [5, 8).
std::vector<Range> sectionRanges(const Document& doc, std::string_view section)
{
    std::vector<Range> ranges;
    bool inside = false;
    for (std::size_t i = 0; i < doc.lines.size(); ++i) {
        const Parsed p = parseLine(doc.lines[i].text);
        if (p.kind != Kind::Section)
            continue;
        if (inside)
            ranges.back().end = i;
        inside = text::equalsIgnoreCase(p.name, section);
        // The range is assumed to run to the end of the file until a later header shortens it.
        if (inside)
            ranges.push_back({i, doc.lines.size()});
    }
    return ranges;
}

// The first match in file order wins, across repeated sections as well. An entry with an empty
// value is found and returns "", which differs from nullopt.
std::optional<std::string> findValue(const Document& doc, std::string_view section,
                                     std::string_view key)
{
    for (const Range& r : sectionRanges(doc, section))
        for (std::size_t i = r.begin + 1; i < r.end; ++i) {
            const Parsed p = parseLine(doc.lines[i].text);
            if (p.kind == Kind::Entry && text::equalsIgnoreCase(p.name, key))
                return std::string(p.value);
        }
    return std::nullopt;
}

// Names are compared without regard to case and the first spelling is kept, so "Video" followed by
// "VIDEO" is listed once as "Video".
void addUnique(std::vector<std::string>& names, std::string_view name)
{
    for (const auto& n : names)
        if (text::equalsIgnoreCase(n, name))
            return;
    names.emplace_back(name);
}

std::vector<std::string> sectionNames(const Document& doc)
{
    std::vector<std::string> names;
    for (const Line& line : doc.lines)
        if (const Parsed p = parseLine(line.text); p.kind == Kind::Section)
            addUnique(names, p.name);
    return names;
}

std::vector<std::string> keyNames(const Document& doc, std::string_view section)
{
    std::vector<std::string> names;
    for (const Range& r : sectionRanges(doc, section))
        for (std::size_t i = r.begin + 1; i < r.end; ++i)
            if (const Parsed p = parseLine(doc.lines[i].text); p.kind == Kind::Entry)
                addUnique(names, p.name);
    return names;
}

// A request of one of the read calls, in UTF-8.
struct Query
{
    std::optional<std::string> section; // none: the section names
    std::optional<std::string> key;     // none: the keys of the section
    std::string defaultValue;
};

// What a read call copies: one value, or a list of names.
struct Answer
{
    bool isList = false;
    std::string value;
    std::vector<std::string> names;
};

// A missing section takes precedence, so the key is then ignored. A file that cannot be read is
// treated like an absent one: lists come out empty and a value falls back to the default.
Answer answer(const Query& q, const std::string& fileName)
{
    Answer a;
    Document doc;
    const bool loaded = !fileName.empty() && readDocument(fileName, doc) == ReadResult::Ok;
    if (!q.section) {
        a.isList = true;
        if (loaded)
            a.names = sectionNames(doc);
        return a;
    }
    const std::string section(trim(*q.section));
    if (!q.key) {
        a.isList = true;
        if (loaded)
            a.names = keyNames(doc, section);
        return a;
    }
    std::optional<std::string> value;
    if (loaded)
        value = findValue(doc, section, trim(*q.key));
    // The default stands in only when the key was not found; an existing entry with an empty value
    // gives an empty answer. profileInt treats that case differently.
    a.value = value ? *value : std::string(trimEnd(q.defaultValue));
    return a;
}

template <typename Char>
DWORD copyList(const std::basic_string<Char>& all, Char* buffer, DWORD size)
{
    if (!buffer || size == 0)
        return 0;
    // Each name in all already ends with a NUL, and one more closes the list. For "a" and "b", all
    // holds 4 characters, so a buffer of 5 takes everything and the result is 4, without the
    // closing NUL.
    if (all.size() + 1 <= size) {
        std::copy(all.begin(), all.end(), buffer);
        buffer[all.size()] = 0;
        if (all.empty() && size >= 2)
            buffer[1] = 0; // an empty list still ends with two NULs
        return static_cast<DWORD>(all.size());
    }
    // Cut: what fits, ended by two NULs.
    if (size < 2) {
        buffer[0] = 0;
        return 0;
    }
    // Two places are reserved for the closing NULs. With the same 4 characters and a buffer of 4,
    // "a" and its NUL are copied, the rest is filled with NULs and the result is 2. The fill
    // starts where the cut ends, so a cut shorter than size - 2 leaves no stale characters.
    const auto cut = text::cutAtBoundary(std::basic_string_view<Char>(all), size - 2);
    std::copy(cut.begin(), cut.end(), buffer);
    std::fill(buffer + cut.size(), buffer + size, Char(0));
    return size - 2;
}

DWORD copyAnswer(const Answer& a, char16_t* buffer, DWORD size)
{
    if (a.isList) {
        std::u16string all;
        for (const auto& n : a.names)
            all += text::fromUtf8(n) + u'\0';
        // The names are joined in the caller's character type before copying, since size and the
        // returned count are in those units and not in UTF-8 bytes.
        return copyList(all, buffer, size);
    }
    if (!buffer || size == 0)
        return 0;
    return static_cast<DWORD>(text::copyToBuffer(buffer, size, text::fromUtf8(a.value)));
}

DWORD copyAnswer(const Answer& a, char* buffer, DWORD size)
{
    if (a.isList) {
        std::string all;
        for (const auto& n : a.names)
            all += text::toAnsi(text::fromUtf8(n)) + '\0';
        return copyList(all, buffer, size);
    }
    if (!buffer || size == 0)
        return 0;
    return static_cast<DWORD>(
        text::copyToBuffer(buffer, size, text::toAnsi(text::fromUtf8(a.value))));
}

// Leading blanks, an optional sign, then decimal digits or "0x" and hexadecimal digits; the
// number wraps as an unsigned 32-bit value.
UINT parseInt(std::string_view s)
{
    s = trim(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Parsing stops at the first character that is no digit of the base: "12abc" gives 12, "0x1Fz"
    // gives 31, and text without leading digits gives 0, not the caller's default.
    UINT value = 0;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        for (const char c : s.substr(2)) {
            int digit = -1;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            if (digit < 0)
                break;
            value = value * 16 + static_cast<UINT>(digit);
        }
    } else {
        for (const char c : s) {
            if (c < '0' || c > '9')
                break;
            value = value * 10 + static_cast<UINT>(c - '0');
        }
    }
    // The subtraction is unsigned, so it wraps by definition: "-1" gives 4294967295, which a
    // caller can convert back to a signed -1.
    return negative ? UINT(0) - value : value;
}

UINT profileInt(const std::optional<std::string>& section, const std::optional<std::string>& key,
                int defaultValue, const std::string& fileName)
{
    // Without both names there is nothing to look up, and the file is not opened. A negative
    // default comes back as its unsigned counterpart.
    if (!section || !key)
        return static_cast<UINT>(defaultValue);
    Document doc;
    if (fileName.empty() || readDocument(fileName, doc) != ReadResult::Ok)
        return static_cast<UINT>(defaultValue);
    const auto value = findValue(doc, trim(*section), trim(*key));
    // An empty value counts as missing, as for the calls the callers were written against.
    if (!value || value->empty())
        return static_cast<UINT>(defaultValue);
    return parseInt(*value);
}

// Names and values that would change the file's structure are refused.
bool validName(std::string_view name, bool isKey)
{
    if (name.empty() || name.find_first_of("\r\n") != std::string_view::npos)
        return false;
    // Such a key would be read back as something else: "a=b" written with value 1 gives "a=b=1",
    // which parses as key "a". A leading '[' would make the line a section header and a leading
    // ';' a comment.
    if (isKey)
        return name.find('=') == std::string_view::npos && name.front() != '[' &&
               name.front() != ';';
    // parseLine ends a section name at the first ']', so a name containing one could not be found
    // again.
    return name.find(']') == std::string_view::npos;
}

// The end of a section's own lines: after its last line that is neither blank nor a comment,
// so the spacing and the comments before the next section stay where they are.
std::size_t contentEnd(const Document& doc, const Range& r)
{
    // With a header at 0, an entry at 1, a blank line at 2 and a comment at 3, the result is 2. A
    // section without content gives the line right after its header.
    std::size_t end = r.begin + 1;
    for (std::size_t i = r.begin + 1; i < r.end; ++i) {
        const Kind kind = parseLine(doc.lines[i].text).kind;
        if (kind == Kind::Entry || kind == Kind::Other)
            end = i + 1;
    }
    return end;
}

// Applies one write to the document. Returns false when nothing changes.
bool applyWrite(Document& doc, std::string_view section, const std::optional<std::string>& key,
                const std::optional<std::string>& value)
{
    // These ranges are indexes into doc.lines and go stale with any insertion or erasure. The
    // deletions below therefore work from the back of the file, so that the positions still to be
    // visited stay valid.
    const std::vector<Range> ranges = sectionRanges(doc, section);
    if (!key) {
        // Blank lines and comments after the last entry belong to what follows: they stay.
        for (auto r = ranges.rbegin(); r != ranges.rend(); ++r)
            doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(r->begin),
                            doc.lines.begin() + static_cast<std::ptrdiff_t>(contentEnd(doc, *r)));
        return !ranges.empty();
    }
    const std::string_view keyName = trim(*key);
    if (!value) {
        // Each entry with this key is removed, from repeated sections too. If only the first were
        // erased, findValue would bring a later duplicate to light. The inner loop stops before
        // r->begin, so the header stays even when its section becomes empty.
        bool removed = false;
        for (auto r = ranges.rbegin(); r != ranges.rend(); ++r)
            for (std::size_t i = r->end; i-- > r->begin + 1;) {
                const Parsed p = parseLine(doc.lines[i].text);
                if (p.kind == Kind::Entry && text::equalsIgnoreCase(p.name, keyName)) {
                    doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(i));
                    removed = true;
                }
            }
        return removed;
    }
    // Only the first match is rewritten, the same one findValue returns, so later duplicates
    // remain hidden behind it.
    for (const Range& r : ranges)
        for (std::size_t i = r.begin + 1; i < r.end; ++i) {
            const Parsed p = parseLine(doc.lines[i].text);
            if (p.kind == Kind::Entry && text::equalsIgnoreCase(p.name, keyName)) {
                // The key keeps the spelling used in the file: writing "port" with value 2 over
                // "Port = 1" gives "Port=2". The text is built in a new string because p.name
                // still views the old line.
                std::string replacement = std::string(p.name) + "=" + *value;
                if (replacement == doc.lines[i].text)
                    return false;
                doc.lines[i].text = std::move(replacement);
                return true;
            }
        }

    // The key was not found, so it is added at the end of the first section of that name, or in a
    // new section at the end of the file.
    Line entry{std::string(keyName) + "=" + *value, doc.newLine};
    std::size_t at = ranges.empty() ? doc.lines.size() : contentEnd(doc, ranges.front());
    // A last line without a line end gets one first; otherwise the added text would run on from it
    // on the same line.
    if (at == doc.lines.size() && !doc.lines.empty() && doc.lines.back().ending.empty())
        doc.lines.back().ending = doc.newLine;
    if (ranges.empty()) {
        doc.lines.push_back({"[" + std::string(section) + "]", doc.newLine});
        // The position moves past the header just added, so that the entry lands below it.
        at = doc.lines.size();
    }
    doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
    return true;
}

mode_t currentUmask()
{
    // Read without changing it (umask() would change it for every thread for a moment).
    std::ifstream status("/proc/self/status");
    std::string line;
    // The value is octal: a field of "0022" is read as 022, and replaceFile then creates a new
    // file with 0666 & ~022 = 0644.
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

// Writes the bytes to a temporary file beside fileName and renames it over the file, keeping
// the old file's mode (and owner, where allowed).
bool replaceFile(const std::string& fileName, const std::string& bytes)
{
    // The temporary file has to be in the same folder, because rename works only within one file
    // system. There it swaps the name in one step, so a reader opens either the old content or the
    // new.
    std::string temporary = fileName + ".tmpXXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat old = {};
    bool ok = true;
    if (::stat(fileName.c_str(), &old) == 0) {
        // mkostemp creates the file with access for its owner alone, so the old mode is copied
        // over. If that fails the write is abandoned, rather than leaving a settings file with
        // other permissions.
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
        struct stat mine = {};
        if (ok && ::fstat(fd, &mine) == 0 &&
            (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
            ::fchown(fd, old.st_uid, old.st_gid) != 0) {
            // Only root may give the file away; an ordinary writer keeps its own owner.
        }
    } else {
        ok = ::fchmod(fd, 0666 & ~currentUmask()) == 0;
    }
    // The data is flushed before the rename, so that a crash cannot leave the final name on a file
    // whose content never reached the disk.
    ok = ok && files::writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    // close stands first so that it runs even after an earlier failure; an error it reports also
    // stops the rename.
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(temporary.c_str(), fileName.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    // Flushing the folder makes the rename itself durable. Its result is ignored, because the new
    // file is already in place by then.
    std::string folder(paths::parentFolder(fileName));
    if (folder.empty())
        folder = ".";
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// Held while a writer reads, changes and replaces the file: "<file>.lock" beside it, locked
// exclusively. Readers need no lock, since the file is only ever replaced whole.
class WriteLock
{
public:
    // The lock is on a separate file because replaceFile puts a new file under the settings file's
    // name; a lock on the settings file would stay with the old one. The lock file is left behind
    // after use.
    explicit WriteLock(const std::string& fileName)
        // Read-only is enough for flock, so members of the file's group can share a lock
        // file another member created; never through a planted link.
        : m_fd(::open((fileName + ".lock").c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                      0666))
    {
        if (m_fd >= 0) {
            int rc = 0;
            // Waits without a time limit for another holder; a signal only restarts the wait.
            while ((rc = ::flock(m_fd, LOCK_EX)) != 0 && errno == EINTR) {
            }
            if (rc != 0) {
                ::close(m_fd);
                m_fd = -1;
            }
        }
    }
    ~WriteLock()
    {
        // Closing the descriptor releases the lock, so it is held for as long as the object lives.
        if (m_fd >= 0)
            ::close(m_fd);
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    bool held() const { return m_fd >= 0; }

private:
    int m_fd;
};

BOOL writeProfile(const std::optional<std::string>& section, const std::optional<std::string>& key,
                  const std::optional<std::string>& value, const std::string& fileName)
{
    // A null section is refused here, though the read calls accept it. A null key deletes the
    // section, and a null value deletes the key.
    if (!section || fileName.empty())
        return 0;
    const std::string sectionName(trim(*section));
    // Names are checked in trimmed form, as they will be written. A line break in the value would
    // begin a new line that could pass for another entry or a header.
    if (!validName(sectionName, false) || (key && !validName(trim(*key), true)) ||
        (value && value->find_first_of("\r\n") != std::string::npos)) {
        debug::output("WritePrivateProfileString: refused a name or value that would break " +
                      fileName);
        return 0;
    }
    const WriteLock lock(fileName);
    if (!lock.held())
        return 0;
    // A missing file leaves the document empty, so a first write creates the file with just the
    // new section and entry.
    Document doc;
    const ReadResult read = readDocument(fileName, doc);
    if (read == ReadResult::Failed)
        return 0; // never replace a file that could not be read
    // A write that changes nothing still counts as success and leaves the file alone. This
    // includes deleting a key that is not there.
    if (!applyWrite(doc, sectionName, key, value))
        return 1;
    return replaceFile(fileName, serialize(doc)) ? 1 : 0;
}

std::optional<std::string> fromWide(const char16_t* s)
{
    if (!s)
        return std::nullopt;
    return text::toUtf8(s);
}

std::optional<std::string> fromAnsi(const char* s)
{
    if (!s)
        return std::nullopt;
    return text::toUtf8(text::fromAnsi(s));
}

// File names are native 8-bit paths.
std::string wideFileName(const char16_t* s)
{
    return s ? text::toUtf8(s) : std::string();
}
std::string ansiFileName(const char* s)
{
    // The bytes are passed on unchanged, unlike section, key and value, which go through the ANSI
    // conversion.
    return s ? std::string(s) : std::string();
}

} // namespace

DWORD GetPrivateProfileStringW(const char16_t* section, const char16_t* key,
                               const char16_t* defaultValue, char16_t* buffer, DWORD size,
                               const char16_t* fileName)
{
    // The null pointers are kept apart from empty strings, since a null section or key asks for a
    // list of names. For the default value a null simply means "".
    const Query q{fromWide(section), fromWide(key), fromWide(defaultValue).value_or("")};
    return copyAnswer(answer(q, wideFileName(fileName)), buffer, size);
}

DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue,
                               char* buffer, DWORD size, const char* fileName)
{
    const Query q{fromAnsi(section), fromAnsi(key), fromAnsi(defaultValue).value_or("")};
    return copyAnswer(answer(q, ansiFileName(fileName)), buffer, size);
}

UINT GetPrivateProfileIntW(const char16_t* section, const char16_t* key, int defaultValue,
                           const char16_t* fileName)
{
    return profileInt(fromWide(section), fromWide(key), defaultValue, wideFileName(fileName));
}

UINT GetPrivateProfileIntA(const char* section, const char* key, int defaultValue,
                           const char* fileName)
{
    return profileInt(fromAnsi(section), fromAnsi(key), defaultValue, ansiFileName(fileName));
}

BOOL WritePrivateProfileStringW(const char16_t* section, const char16_t* key, const char16_t* value,
                                const char16_t* fileName)
{
    return writeProfile(fromWide(section), fromWide(key), fromWide(value), wideFileName(fileName));
}

BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* fileName)
{
    return writeProfile(fromAnsi(section), fromAnsi(key), fromAnsi(value), ansiFileName(fileName));
}

DWORD GetPrivateProfileSectionNamesA(char* buffer, DWORD size, const char* fileName)
{
    // The null section selects the list of section names, so the result follows the rules of
    // copyList.
    return GetPrivateProfileStringA(nullptr, nullptr, nullptr, buffer, size, fileName);
}

} // namespace qz
