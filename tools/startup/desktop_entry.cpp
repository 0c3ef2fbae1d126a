/*
 * Reads desktop entry text into a DesktopEntry, judges whether it starts on a desktop, and
 * produces edited copies of the text. Parsing and editing share the same line helpers, so both
 * agree on where a group begins and what a key is. The edits work on the original lines and not on
 * the parsed fields, which lets comments, unknown keys and other groups survive. startsOn expects
 * the result of parseDesktopEntry, since a default DesktopEntry is not valid.
 */
#include "tools/startup/desktop_entry.h"

namespace qz::tools::startup {
namespace {

constexpr std::string_view kGroup = "[Desktop Entry]";

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Parts are trimmed and empty ones dropped, so "a; b;;" split at ';' gives "a" and "b", and the
// usual closing separator adds nothing.
std::vector<std::string> splitList(std::string_view value, char separator)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(separator, start);
        if (end == std::string_view::npos)
            end = value.size();
        const std::string_view part = trimmed(value.substr(start, end - start));
        if (!part.empty())
            out.emplace_back(part);
        start = end + 1;
    }
    return out;
}

// Each line is passed with its newline, and a last line without one as it is. The pieces joined
// together are therefore exactly the input, which rewrite needs to copy untouched lines unchanged.
template <typename F> void forEachLine(std::string_view bytes, F f)
{
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? bytes.size() : end + 1;
        f(bytes.substr(start, next - start));
        start = next;
    }
}

// Cutting at the first CR or LF makes files with Windows line ends read the same as others.
std::string_view lineBody(std::string_view line)
{
    return trimmed(line.substr(0, line.find_first_of("\r\n")));
}

bool isGroup(std::string_view body)
{
    return body.size() >= 2 && body.front() == '[' && body.back() == ']';
}

std::string_view keyOf(std::string_view body)
{
    const std::size_t equals = body.find('=');
    return equals == std::string_view::npos ? std::string_view() : trimmed(body.substr(0, equals));
}

// The lines of the text with the entry group's `drop` keys removed and `insert` placed right
// after the group header.
std::string rewrite(std::string_view bytes, std::string_view drop1, std::string_view drop2,
                    const std::string& insert)
{
    std::string out;
    bool inGroup = false;
    bool inserted = false;
    forEachLine(bytes, [&](std::string_view line) {
        const std::string_view body = lineBody(line);
        if (isGroup(body)) {
            inGroup = body == kGroup;
            out.append(line);
            // The header may be the last line and lack a newline; without this the inserted key
            // would run on in the header's line.
            if (line.empty() || line.back() != '\n')
                out.push_back('\n');
            // If the group appears twice, insert goes only after the first header, while the
            // dropped keys are removed from both.
            if (inGroup && !inserted) {
                out += insert;
                inserted = true;
            }
            return;
        }
        // Keys are compared whole, so "Exec[x]=" or a commented "#Exec=" stays, as does the same
        // key in another group.
        const std::string_view key = keyOf(body);
        if (inGroup && !key.empty() && (key == drop1 || key == drop2))
            return;
        out.append(line);
    });
    // Text without the group gets one in front, so that insert still takes effect. Empty text with
    // the insert "Exec=x" becomes the header line followed by that line.
    if (!inserted) {
        std::string head(kGroup);
        head.append("\n").append(insert).append(out);
        out = std::move(head);
    }
    return out;
}

} // namespace

// The lead byte gives the number of following bytes and the smallest value that needs that length.
// C3 A9 starts with value 3 and adds 0x29: 3 * 64 + 41 = 233, which is at least 0x80 and so
// accepted.
bool isUtf8(std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        std::size_t extra = 0;
        unsigned minimum = 0;
        unsigned value = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, minimum = 0x80, value = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, minimum = 0x800, value = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, minimum = 0x10000, value = c & 0x07;
        } else {
            return false;
        }
        // The sequence would run past the end, so the text is cut off inside a character; this
        // also keeps the loop below in range.
        if (i + extra >= bytes.size())
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (next & 0x3F);
        }
        // Turns down values written longer than needed (C0 80 decodes to 0, below 0x80), values
        // beyond Unicode's last code point, and the surrogates, which belong to UTF-16 alone.
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

DesktopEntry parseDesktopEntry(std::string_view bytes)
{
    DesktopEntry entry;
    if (bytes.size() > kMaxEntryBytes) {
        entry.error = "file too big";
        return entry;
    }
    // NUL needs its own test because isUtf8 accepts it as a one-byte character.
    if (bytes.find('\0') != std::string_view::npos || !isUtf8(bytes)) {
        entry.error = "not UTF-8 text";
        return entry;
    }
    bool sawGroup = false;
    bool inGroup = false;
    bool hasExec = false;
    bool malformed = false;
    forEachLine(bytes, [&](std::string_view line) {
        const std::string_view body = lineBody(line);
        if (body.empty() || body.front() == '#')
            return;
        if (isGroup(body)) {
            inGroup = body == kGroup;
            sawGroup = sawGroup || inGroup;
            return;
        }
        const std::size_t equals = body.find('=');
        // This test comes before the group test, so a malformed line in any group, or ahead of the
        // first one, spoils the whole file.
        if (equals == std::string_view::npos || equals == 0) {
            malformed = true;
            return;
        }
        if (!inGroup)
            return;
        // Only the first '=' separates, so "Exec = foo --x=1" gives the key "Exec" and the value
        // "foo --x=1". When a key is repeated, the last one wins.
        const std::string_view key = trimmed(body.substr(0, equals));
        const std::string_view value = trimmed(body.substr(equals + 1));
        if (key == "Exec") {
            entry.exec = std::string(value);
            hasExec = true;
        } else if (key == "Hidden") {
            entry.hidden = value == "true";
        } else if (key == "X-GNOME-Autostart-enabled") {
            entry.autostartDisabled = value == "false";
        } else if (key == "OnlyShowIn") {
            entry.onlyShowIn = splitList(value, ';');
        } else if (key == "NotShowIn") {
            entry.notShowIn = splitList(value, ';');
        }
    });
    // The first matching reason is reported. A hidden entry may lack Exec, since an override that
    // only turns an entry off has nothing to run.
    if (malformed)
        entry.error = "a line is neither a group, a comment nor key=value";
    else if (!sawGroup)
        entry.error = "no [Desktop Entry] group";
    else if (!hasExec && !entry.hidden)
        entry.error = "no Exec key";
    entry.valid = entry.error.empty();
    return entry;
}

// Desktop names are compared exactly, including case. With no current desktop, named is false for
// both lists: an entry with OnlyShowIn does not start, and one with only NotShowIn does.
bool startsOn(const DesktopEntry& entry, std::string_view currentDesktops)
{
    if (!entry.valid || entry.hidden || entry.autostartDisabled)
        return false;
    const std::vector<std::string> desktops = splitList(currentDesktops, ':');
    auto named = [&](const std::vector<std::string>& list) {
        for (const auto& desktop : desktops)
            for (const auto& item : list)
                if (item == desktop)
                    return true;
        return false;
    };
    if (!entry.onlyShowIn.empty() && !named(entry.onlyShowIn))
        return false;
    return !named(entry.notShowIn);
}

// rewrite takes two keys to drop; there is just one here, so it is given twice.
std::string hiddenOverride(std::string_view bytes)
{
    return rewrite(bytes, "Hidden", "Hidden", "Hidden=true\n");
}

// Hidden goes together with the old Exec, because a Hidden=true left behind would keep the entry
// from starting with its new line. exec must not contain a newline; writeValue checks that
// beforehand.
std::string withExec(std::string_view bytes, std::string_view exec)
{
    std::string line("Exec=");
    line.append(exec).append("\n");
    return rewrite(bytes, "Exec", "Hidden", line);
}

// The name is the id without its ending: "foo.desktop" gives Name=foo. exec is written as it is,
// with the same one-line condition as in withExec.
std::string newEntry(std::string_view id, std::string_view exec)
{
    std::string name(id);
    if (name.size() > 8 && name.compare(name.size() - 8, 8, ".desktop") == 0)
        name.resize(name.size() - 8);
    std::string out(kGroup);
    out.append("\nType=Application\nName=").append(name);
    out.append("\nExec=").append(exec).append("\n");
    return out;
}

} // namespace qz::tools::startup
