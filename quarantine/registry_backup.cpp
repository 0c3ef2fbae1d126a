// Registry backups: the export into a backup file and the restore into the registry.
#include "quarantine/qz_plus_rest.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "common/message_box.h"
#include "platform/profile.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "quarantine/restore.h"
#include "quarantine/texts.h"

namespace qz {
namespace {

// Turns registry keys or single values into a scrambled text backup and replays such a text into
// the registry. Export builds one header line followed by "[root\key]" sections of value lines,
// changes the line ends, scrambles all but the magic and commits the result through a partial
// file. Restore descrambles the file, takes the root from the first section, then works line by
// line and deletes the backup only when no line failed. The writer and the parser of value lines
// are two halves of one format and must change together.
constexpr DWORD kValueNameBuffer = 512;
// Data longer than this is left out of the backup: both export paths write a value only when the
// registry call succeeds with this buffer.
constexpr DWORD kValueDataBuffer = 32767;
constexpr DWORD kSubkeyNameBuffer = 260;
constexpr DWORD kSectionNamesBuffer = 32767;
constexpr std::size_t kMaxRegistryBackupBytes = 256u << 20;

// Every byte gets its own trailing comma, the last one too: 01 and AB become "01,ab,".
// parseHexList counts on this, since it takes a byte only when a comma follows.
void appendHexBytes(std::string& line, const BYTE* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        line += text::format("%02x,", data[i]);
}

// An empty parent stands for the root itself; without this case the child path would begin with a
// backslash.
std::string childPath(const std::string& parent, const char* name)
{
    return parent.empty() ? std::string(name) : parent + "\\" + name;
}

// Appends the value lines of one key; -1 when the key cannot be opened.
int exportValues(HKEY root, const std::string& keyPath, std::string& out)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, keyPath.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return -1;
    // Allocated once and reused for all values of the key.
    std::vector<char> name(kValueNameBuffer);
    std::vector<BYTE> data(kValueDataBuffer);
    for (DWORD index = 0;; ++index) {
        std::fill(name.begin(), name.end(), '\0');
        std::fill(data.begin(), data.end(), 0);
        // The call overwrites both sizes with the actual lengths, so they are set back to the full
        // capacity each round; otherwise a short value would shrink the room reported for the next
        // one.
        DWORD nameSize = kValueNameBuffer;
        DWORD dataSize = kValueDataBuffer;
        DWORD type = 0;
        const LONG rc = RegEnumValueA(key, index, name.data(), &nameSize, nullptr, &type,
                                      data.data(), &dataSize);
        // Moving on to the next index keeps the remaining values in the export; any other failure,
        // including the normal end of the list, leaves the loop.
        if (rc == ERROR_MORE_DATA)
            continue; // too large to export
        if (rc != ERROR_SUCCESS)
            break;
        const std::string line = registry_lines::valueLine(
            std::string_view(name.data(), std::min<DWORD>(nameSize, kValueNameBuffer)), type,
            data.data(), std::min<DWORD>(dataSize, kValueDataBuffer));
        if (!line.empty())
            out += line + "\n";
    }
    RegCloseKey(key);
    return 0;
}

// Appends the sections of all subkeys, depth first.
void exportSubkeys(HKEY root, const std::string& keyPath, const std::string& fullPath,
                   std::string& out)
{
    // This handle stays open while the recursion below runs, so a tree of depth n holds up to n
    // such handles at once.
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, keyPath.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return;
    std::array<char, kSubkeyNameBuffer> name{};
    for (DWORD index = 0;; ++index) {
        name.fill('\0');
        if (RegEnumKeyA(key, index, name.data(), kSubkeyNameBuffer) != ERROR_SUCCESS)
            break;
        // Two paths grow side by side: subPath is relative to the root and opens the key, while
        // subFull starts with the root's name and goes into the section line.
        const std::string subPath = childPath(keyPath, name.data());
        const std::string subFull = fullPath + "\\" + name.data();
        out += "\n[" + subFull + "]\n";
        if (exportValues(root, subPath, out) != 0)
            break;
        exportSubkeys(root, subPath, subFull, out);
    }
    RegCloseKey(key);
}

// The type a type word names; 0 when it is none.
DWORD typeOfWord(std::string_view word)
{
    // The numbers in brackets are the numeric types valueLine prints with "hex(%u)", so a type
    // added there needs its word here. valueLine never writes "string"; it is only accepted on
    // reading.
    static constexpr std::pair<std::string_view, DWORD> kWords[] = {
        {"string", REG_SZ},
        {"hex(2)", REG_EXPAND_SZ},
        {"hex", REG_BINARY},
        {"dword", REG_DWORD},
        {"hex(7)", REG_MULTI_SZ},
        {"hex(8)", REG_RESOURCE_LIST},
        {"hex(9)", REG_FULL_RESOURCE_DESCRIPTOR},
        {"hex(10)", REG_RESOURCE_REQUIREMENTS_LIST},
    };
    for (const auto& [text, type] : kWords)
        if (word == text)
            return type;
    // Zero can mean "no type word" because no entry of the table has the type 0.
    return 0;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "aa,bb,...": every number followed by a comma is one byte; text after the last comma is
// ignored.
bool parseHexList(std::string_view text, std::string& bytes)
{
    // An empty text leaves no bytes and succeeds, so a value of size zero, written as "hex:",
    // survives the round trip.
    bytes.clear();
    std::size_t comma;
    while ((comma = text.find(',')) != std::string_view::npos) {
        const std::string_view token = text.substr(0, comma);
        // One or two digits are accepted, so "a," is the byte 0A, while ",," and "abc," reject the
        // whole list.
        if (token.empty() || token.size() > 2)
            return false;
        int value = 0;
        for (const char c : token) {
            const int digit = hexDigit(c);
            if (digit < 0)
                return false;
            value = value * 16 + digit;
        }
        bytes.push_back(static_cast<char>(value));
        text.remove_prefix(comma + 1);
    }
    return true;
}

// Reads hex digits into four bytes, lowest first, as valueLine takes them apart: "0000001a" gives
// 1A 00 00 00. Text after the digits is ignored.
bool parseDword(std::string_view text, std::string& bytes)
{
    const std::string copy(text);
    char* end = nullptr;
    // strtoul reports overflow only through errno and never clears it, so an earlier ERANGE would
    // otherwise reject a good number.
    errno = 0;
    const unsigned long value = std::strtoul(copy.c_str(), &end, 16);
    // strtoul accepts a minus sign and wraps the result, hence the test of the first character.
    // The comparison with 0xFFFFFFFF matters where unsigned long has 64 bits and ERANGE comes too
    // late.
    if (end == copy.c_str() || errno == ERANGE || value > 0xFFFFFFFFul || copy[0] == '-')
        return false;
    bytes.clear();
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return true;
}

// n separators give n + 1 parts, empty ones included: "a\nb\n" yields "a", "b" and "".
// RestoreRegistry uses that last part to tell whether the text ended with a line end.
std::vector<std::string> splitAt(std::string_view text, char separator)
{
    std::vector<std::string> parts;
    std::size_t at;
    while ((at = text.find(separator)) != std::string_view::npos) {
        parts.emplace_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    parts.emplace_back(text);
    return parts;
}

} // namespace

namespace registry_lines {

// Returns the line without a line end, or an empty string for a type the format does not cover,
// which the callers skip. The default value has no name and is shown as "@".
std::string valueLine(std::string_view name, DWORD type, const BYTE* data, std::size_t size)
{
    const std::string shown = name.empty() ? std::string("@") : std::string(name);
    switch (type) {
    case REG_SZ: {
        // The data need not end in a zero, so strnlen bounds the text by the size; anything after
        // the first zero is not written.
        const char* textData = reinterpret_cast<const char*>(data);
        return shown + "=" + std::string(textData, strnlen(textData, size));
    }
    case REG_DWORD: {
        DWORD value = 0;
        // Builds the number from the lowest byte up, so the text does not depend on the machine's
        // byte order. Data shorter than four bytes counts as padded with zeros.
        for (std::size_t i = 0; i < 4 && i < size; ++i)
            value |= static_cast<DWORD>(data[i]) << (8 * i);
        return shown + text::format("=dword:%08x", value);
    }
    case REG_BINARY: {
        std::string line = shown + "=hex:";
        appendHexBytes(line, data, size);
        return line;
    }
    case REG_EXPAND_SZ:
    case REG_MULTI_SZ:
    case REG_RESOURCE_LIST:
    case REG_FULL_RESOURCE_DESCRIPTOR:
    case REG_RESOURCE_REQUIREMENTS_LIST: {
        std::string line = shown + text::format("=hex(%u):", type);
        appendHexBytes(line, data, size);
        return line;
    }
    default:
        return {};
    }
}

// On false the output arguments may already be partly changed, so callers must not use them.
bool parseValueLine(std::string_view line, std::string& name, DWORD& type, std::string& data)
{
    // The first "=" ends the name, so the data may hold more of them.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return false;
    name = std::string(line.substr(0, equals));
    if (name == "@")
        name.clear();
    const std::string_view rest = line.substr(equals + 1);
    std::string_view payload = rest;
    type = REG_SZ;
    // A colon marks a type only when the text before it is a known type word. In "Dir=C:\Tools"
    // the word would be "C", so the value stays a string with the payload "C:\Tools";
    // "N=dword:0000001a" becomes a REG_DWORD with the payload "0000001a".
    if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
        if (const DWORD named = typeOfWord(rest.substr(0, colon)); named != 0) {
            type = named;
            payload = rest.substr(colon + 1);
        }
    }
    switch (type) {
    case REG_SZ:
        data = std::string(payload);
        // The export dropped the terminating zero; it is put back here, so "abc" is stored as four
        // bytes.
        data.push_back('\0');
        return true;
    case REG_DWORD:
        return parseDword(payload, data);
    default:
        return parseHexList(payload, data);
    }
}

// Works from the right, so carets inside the key path survive. With kind 2, "Soft\App^Run^x" loses
// "^x" and gives the key "Soft\App" and the value "Run"; kind 5 would drop two such parts first.
void splitValueKeySpec(std::string_view keySpec, int kind, std::string& keyPath,
                       std::string& valueName)
{
    // DATA carries one unused part after the value name, SETDATA two.
    const int unused = kind == 2 ? 1 : kind == 5 ? 2 : 0;
    for (int i = 0; i < unused; ++i) {
        const std::size_t caret = keySpec.rfind('^');
        if (caret == std::string_view::npos)
            break;
        keySpec = keySpec.substr(0, caret);
    }
    const std::size_t caret = keySpec.rfind('^');
    // Without a caret the whole text is the key path, and the empty value name means the key's
    // default value.
    if (caret == std::string_view::npos) {
        keyPath = std::string(keySpec);
        valueName.clear();
        return;
    }
    keyPath = std::string(keySpec.substr(0, caret));
    valueName = std::string(keySpec.substr(caret + 1));
}

} // namespace registry_lines

// With a number of zero or more, folder is a folder and the file name is derived from the number;
// with a negative number, folder is already the full path of the backup file.
int CQzPlusRest::BackupRegistry(HKEY root, const std::string& keySpec, int kind,
                                const std::string& folder, const std::string& threatName,
                                int number)
{
    const std::string target = number >= 0 ? backup::backupPath(folder, number) : folder;
    return writeRegistryBackup(root, keySpec, kind, std::string(paths::parentFolder(target)),
                               std::string(paths::fileName(target)), nullptr, threatName);
}

// Writes to the path already claimed. Any failure releases the claim, so the caller need not do
// it.
int CQzPlusRest::BackupRegistry(HKEY root, const std::string& keySpec, int kind,
                                backup::BackupClaim& claim, const std::string& threatName)
{
    const int result =
        writeRegistryBackup(root, keySpec, kind, std::string(paths::parentFolder(claim.path())),
                            std::string(paths::fileName(claim.path())), &claim, threatName);
    if (result != 0)
        claim.release();
    return result;
}

// Returns 0 once the backup is committed and -1 otherwise. The target is checked before the
// registry is read, and nothing takes the final name until all bytes are written.
int CQzPlusRest::writeRegistryBackup(HKEY root, const std::string& keySpec, int kind,
                                     const std::string& folder, const std::string& name,
                                     backup::BackupClaim* claim, const std::string& threatName)
{
    std::optional<backup::PartialBackup> partial = backup::PartialBackup::create(folder);
    // A claim replaces the check of the target; only an unclaimed name has to be tested before it
    // may be replaced.
    if (!partial || (!claim && !replaceableTarget(*partial, name, -1)))
        return -1;
    // The text goes to disk already scrambled, so no plain copy is ever there to be read.
    const std::string bytes = registryBackupBytes(root, keySpec, kind, threatName);
    if (!files::writeAll(partial->fd(), bytes.data(), bytes.size()))
        return -1;
    const bool committed = claim ? partial->commit(*claim) : partial->commit(name);
    return committed ? 0 : -1;
}

// The header line reads magic|keySpec|YYYY:MM:DD:HH:MM:SS|threat|kind; the sections follow it.
std::string CQzPlusRest::registryBackupBytes(HKEY root, const std::string& keySpec, int kind,
                                             const std::string& threatName)
{
    std::tm now{};
    backup::localNow(now);
    std::string out =
        text::format("%s|%s|", std::string(backup::kRegistryBackupMagic).c_str(), keySpec.c_str());
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 are written as "2024:01:".
    out += text::format("%04d:", now.tm_year + 1900);
    out += text::format("%02d:", now.tm_mon + 1);
    out += text::format("%02d:", now.tm_mday);
    out += text::format("%02d:", now.tm_hour);
    out += text::format("%02d:", now.tm_min);
    out += text::format("%02d|", now.tm_sec);
    out += text::format("%s|%d\n", threatName.c_str(), kind);

    // This name opens every section, and RestoreRegistry finds the root by the text before the
    // first backslash, so it has to be one that rootByName knows.
    const std::string rootText = rootName(root).empty() ? registry::rootName(root) : rootName(root);
    switch (kind) {
    case 0: {
        const std::string full = rootText + "\\" + keySpec;
        out += "\n[" + full + "]\n";
        exportValues(root, keySpec, out);
        exportSubkeys(root, keySpec, full, out);
        break;
    }
    case 1:
    case 2:
    case 5: {
        std::string keyPath;
        std::string valueName;
        registry_lines::splitValueKeySpec(keySpec, kind, keyPath, valueName);
        out += "\n[" + rootText + "\\" + keyPath + "]\n";
        HKEY key = nullptr;
        if (RegOpenKeyExA(root, keyPath.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
            break;
        std::vector<BYTE> data(kValueDataBuffer);
        // Capacity on the way in, actual length on the way out.
        DWORD size = kValueDataBuffer;
        DWORD type = 0;
        if (RegQueryValueExA(key, valueName.c_str(), nullptr, &type, data.data(), &size) ==
            ERROR_SUCCESS) {
            const std::string line = registry_lines::valueLine(
                valueName, type, data.data(), std::min<DWORD>(size, kValueDataBuffer));
            if (!line.empty())
                out += line + "\n";
        }
        RegCloseKey(key);
        break;
    }
    case 3:
    case 4:
        showMessage(text::fromUtf8(quarantine_text::kSetKindsUnsupported),
                    msgbox::MB_OK | msgbox::MB_ICONINFORMATION);
        break;
    default:
        break;
    }

    // Written as a text file: every line ends with CR LF.
    std::string onDisk;
    // The extra sixteenth is only an estimate of the added CRs; the string still grows when there
    // are more lines.
    onDisk.reserve(out.size() + out.size() / 16);
    for (const char c : out) {
        if (c == '\n')
            onDisk += '\r';
        onDisk += c;
    }
    // As ScrambleText would: the text after the magic, up to a zero, XOR the text key.
    const std::size_t magicSize = backup::kRegistryBackupMagic.size();
    // The search starts behind the magic, and the cut comes before the scrambling, because XOR can
    // itself produce zero bytes that must stay in the file.
    const std::size_t zero = onDisk.find('\0', magicSize);
    if (zero != std::string::npos)
        onDisk.resize(zero);
    backup::scramble(backup::kTextKey, onDisk.data() + magicSize, onDisk.size() - magicSize);
    return onDisk;
}

// Always returns 0; the outcome is in the report alone. The checks come first, since descrambling
// changes the file and each later step reads it as plain text.
int CQzPlusRest::RestoreRegistry(const std::string& path, RegistryRestoreReport* report)
{
    RegistryRestoreReport local;
    RegistryRestoreReport& result = report ? *report : local;
    // Clears what an earlier run may have left in the caller's report, as the counters below only
    // add up.
    result = {};
    if (!IsRegistryBackup(path)) {
        result.error = "not a registry backup";
        return 0;
    }
    // Written back into the registry store: as root, only a backup root wrote.
    if (!MayRestoreBackup(path)) {
        result.error = "not a backup root wrote (refused while running as root)";
        return 0;
    }
    if (!DescrambleText(path)) {
        result.error = "the backup could not be made plain";
        return 0;
    }

    // Names come back one after another, each ended by a zero, so reading the buffer as a C string
    // yields just the first. If nothing is found, the zeroed buffer gives an empty name and the
    // restore stops below.
    std::vector<char> names(kSectionNamesBuffer, '\0');
    GetPrivateProfileSectionNamesA(names.data(), kSectionNamesBuffer, path.c_str());
    const std::string first(names.data());
    const std::size_t slash = first.find('\\');
    HKEY const root = slash == std::string::npos ? nullptr : rootByName(first.substr(0, slash));
    if (!root) {
        result.error = "the first section names no known root";
        return 0;
    }

    std::string bytes;
    if (!backup::readFilePrefix(path, kMaxRegistryBackupBytes, bytes)) {
        result.error = "the backup cannot be read";
        return 0;
    }
    // Read as text from after the magic and its "|": CR LF becomes LF, the header line goes.
    std::string text;
    const std::size_t start = backup::kRegistryBackupMagic.size() + 1;
    // Only a CR directly before an LF is dropped; a lone CR belongs to a value and is kept.
    for (std::size_t i = start; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
            continue;
        text += bytes[i];
    }
    std::vector<std::string> lines = splitAt(text, '\n');
    if (!lines.empty()) {
        // A last line without a line end is cut off: it is not restored, and the file stays.
        if (!lines.back().empty())
            ++result.failedLines;
        lines.pop_back();
    }
    if (!lines.empty())
        lines.erase(lines.begin()); // the header line

    // The key that value lines are written to. It is null after a section that failed, so the
    // values of that section count as failed instead of landing in the previous key.
    HKEY current = root;
    auto closeCurrent = [&] {
        // The root handle is not opened here and so is never closed.
        if (current && current != root)
            RegCloseKey(current);
        current = nullptr;
    };
    for (const std::string& line : lines) {
        if (line.empty())
            continue;
        if (line[0] == '[') {
            closeCurrent();
            // The last "]" closes the section, so a key name may contain one itself.
            const std::size_t end = line.rfind(']');
            if (end == std::string::npos || end == 0) {
                ++result.failedLines;
                continue;
            }
            // The first part is the root's name and is skipped below; all sections go under the
            // root found from the first one.
            const std::vector<std::string> parts = splitAt(line.substr(1, end - 1), '\\');
            HKEY key = root;
            bool created = true;
            for (std::size_t i = 1; i < parts.size(); ++i) {
                HKEY next = nullptr;
                // Creates one level at a time and opens a level that already exists. For "R\a\b",
                // a is made under the root and b under a, and each parent is closed once its child
                // is open.
                if (RegCreateKeyExA(key, parts[i].c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    KEY_ALL_ACCESS, nullptr, &next, nullptr) != ERROR_SUCCESS) {
                    created = false;
                    break;
                }
                if (key != root)
                    RegCloseKey(key);
                key = next;
            }
            if (!created) {
                if (key != root)
                    RegCloseKey(key);
                ++result.failedLines;
                continue;
            }
            // Counts sections whose key is now open, including keys that were there before.
            ++result.keysCreated;
            current = key;
            continue;
        }
        std::string name;
        DWORD type = 0;
        std::string data;
        // The order matters: without an open key the line is not even parsed, and a line that
        // fails to parse writes nothing.
        if (!current || !registry_lines::parseValueLine(line, name, type, data) ||
            RegSetValueExA(current, name.c_str(), 0, type,
                           reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size())) != ERROR_SUCCESS) {
            ++result.failedLines;
            continue;
        }
        ++result.valuesSet;
    }
    closeCurrent();

    // Lines that succeeded stay in the registry, and the backup file is kept.
    if (result.failedLines > 0) {
        result.error = text::format("%d lines could not be restored", result.failedLines);
        return 0;
    }
    // Reached only when every line went in. If the delete fails, restored stays false although the
    // registry has been written.
    if (::unlink(path.c_str()) != 0) {
        result.error = "restored, but the backup could not be deleted";
        return 0;
    }
    result.restored = true;
    return 0;
}

} // namespace qz
