/*
 * Finds registry-store values whose command points to a program that is gone. findStaleEntries
 * takes the keys in turn, reads the text values of one with textValues, and lets entryText turn
 * each into report text or an empty string. An empty string means the value is passed over, either
 * because its program is not judged gone or because its text would not survive the trip exactly. A
 * false from the callback ends the search at once.
 */
#include "components/QzCleanX/garbage.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <sys/stat.h>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace qz::cleanx {
namespace {

// The cleaning reads the value back into 500 bytes with its NUL before it deletes it.
constexpr std::size_t kMaxDataBytes = 499;
// In characters, without the NUL; the name buffer below is one longer.
constexpr DWORD kMaxValueName = 16384;

struct StoreKey
{
    HKEY root;
    const char16_t* path;
};

// The startup tool's keys: entries it took out of Run, and the saved fixed set.
const StoreKey kKeys[] = {
    {HKEY_CURRENT_USER, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunFile\\Exclusion"},
    {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunFile\\Exclusion"},
    {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunFile\\Save"},
};

struct StoreValue
{
    std::u16string name;
    std::u16string data;
};

// The text values of a key, read whole before anything is reported.
std::vector<StoreValue> textValues(const StoreKey& storeKey)
{
    // Removing a value shifts the indexes of those after it, so reporting during the enumeration
    // could skip some. A key that cannot be opened gives an empty list.
    std::vector<StoreValue> values;
    HKEY key = nullptr;
    if (RegOpenKeyExW(storeKey.root, storeKey.path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return values;
    std::vector<char16_t> name(kMaxValueName + 1);
    std::vector<BYTE> data(1024);
    for (DWORD index = 0;;) {
        // Both sizes are overwritten by the call and must be set again each round.
        DWORD nameSize = kMaxValueName + 1;
        DWORD dataSize = static_cast<DWORD>(data.size());
        DWORD type = 0;
        const LONG rc = RegEnumValueW(key, index, name.data(), &nameSize, nullptr, &type,
                                      data.data(), &dataSize);
        // The index stays the same, so the value is read again into the larger buffer. Requiring a
        // larger size keeps this from looping without progress.
        if (rc == ERROR_MORE_DATA && dataSize > data.size()) {
            data.resize(dataSize);
            continue;
        }
        if (rc != ERROR_SUCCESS)
            break;
        ++index;
        if (type != REG_SZ && type != REG_EXPAND_SZ)
            continue;
        // Sizes are in bytes: "ab" with its NUL is 6 bytes, so 3 characters; an odd last byte is
        // dropped.
        std::u16string text(dataSize / 2, u'\0');
        std::memcpy(text.data(), data.data(), text.size() * 2);
        text.resize(text::boundedLength(text.data(), text.size()));
        values.push_back({std::u16string(name.data(), nameSize), std::move(text)});
    }
    RegCloseKey(key);
    return values;
}

// The command's program is an absolute path that is gone while its folder is there.
bool programIsGone(const std::string& command)
{
    if (command.find('%') != std::string::npos)
        return false;
    const std::vector<std::string> words = process::splitCommandLine(command);
    if (words.empty() || words.front().size() < 2 || words.front().front() != '/')
        return false;
    const std::string& program = words.front();
    struct stat status = {};
    // lstat makes a dangling symbolic link count as present. Only ENOENT means gone; a refused
    // access, for one, proves nothing.
    if (::lstat(program.c_str(), &status) == 0 || errno != ENOENT)
        return false;
    // For /media/usb/app/run on an unmounted drive, /media/usb/app is missing too, so the value is
    // kept.
    const std::string folder(paths::parentFolder(program));
    return ::stat(folder.empty() ? "/" : folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool nameIsClean(std::u16string_view name)
{
    if (name.empty())
        return false;
    // ']' and '=' are the separators of the report text, so a name holding one could not be split
    // off again.
    for (const char16_t c : name) {
        if (c < 0x20 || c == 0x7f || c == u'"' || c == u'=' || c == u']')
            return false;
    }
    return true;
}

// The "[key]value=data" text of a value, empty when the cleaning could not take it exactly.
std::string entryText(const StoreKey& storeKey, const StoreValue& value)
{
    if (!nameIsClean(value.name))
        return {};
    for (const char16_t c : value.data) {
        if (c < 0x20)
            return {};
    }
    const std::string data = text::toAnsi(value.data);
    if (data.size() > kMaxDataBytes || text::fromAnsi(data) != value.data ||
        !programIsGone(text::toUtf8(value.data)))
        return {};
    const std::u16string wide = u"[" + text::fromUtf8(registry::rootName(storeKey.root)) + u"\\" +
                                storeKey.path + u"]" + value.name + u"=" + value.data;
    // The limit covers the whole text: the longer key path takes 59 characters and the punctuation
    // 4, leaving 456 bytes for root name, value name and data.
    std::string ansi = text::toAnsi(wide);
    if (text::fromAnsi(ansi) != wide || !reportable(ansi))
        return {};
    return ansi;
}

} // namespace

bool findStaleEntries(const Report& report)
{
    for (const StoreKey& storeKey : kKeys) {
        for (const StoreValue& value : textValues(storeKey)) {
            const std::string text = entryText(storeKey, value);
            if (!text.empty() && !report(text))
                return false;
        }
    }
    return true;
}

} // namespace qz::cleanx
