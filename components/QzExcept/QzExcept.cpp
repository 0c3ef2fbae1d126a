/*
 * Keeps the exception list in memory and answers path queries from it. A query is normalised
 * first, then the settings file is compared with the stamp of the last load; a difference triggers
 * a new load, and the path is tested against the stored entries until one covers it. Entries get
 * the same normal form when they are loaded, so a query is plain string comparison. The exported
 * functions share one list object, whose mutex guards its fields, and queries answer 0 outside the
 * span between init and uninit.
 */
#include "components/QzExcept/QzExcept.h"

#include <charconv>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "common/settings.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/text.h"

#define QZ_EXPORT __attribute__((visibility("default")))

namespace {

// Entries longer than a Linux path are ignored; the buffer holds one unit more to see them.
constexpr std::size_t kMaxEntryUnits = 4095;
constexpr unsigned kMaxEntryCount = 9999; // four digits fit the walk's count buffer

// What a stat of the settings file says; a change in any field means the file was rewritten.
struct FileStamp
{
    // While this is false the other fields keep their zeros, so two stamps of a missing file
    // compare equal and cause no reload.
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedSeconds = 0;
    long modifiedNanoseconds = 0;
    // The change time also moves when a writer puts the old modification time back, and the inode
    // differs when a new file is renamed over the old one.
    long long changedSeconds = 0;
    long changedNanoseconds = 0;

    bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::string& path)
{
    FileStamp stamp;
    struct stat status = {};
    if (::stat(path.c_str(), &status) != 0)
        return stamp;
    stamp.exists = true;
    stamp.device = status.st_dev;
    stamp.inode = status.st_ino;
    stamp.size = status.st_size;
    stamp.modifiedSeconds = status.st_mtim.tv_sec;
    stamp.modifiedNanoseconds = status.st_mtim.tv_nsec;
    stamp.changedSeconds = status.st_ctim.tv_sec;
    stamp.changedNanoseconds = status.st_ctim.tv_nsec;
    return stamp;
}

// The lexical normal form of an absolute path; empty for a relative one.
std::u16string normalise(std::u16string_view path)
{
    if (path.empty() || path.front() != u'/')
        return {};
    std::vector<std::u16string_view> parts;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t slash = std::min(path.find(u'/', at), path.size());
        const std::u16string_view part = path.substr(at, slash - at);
        if (part == u"..") {
            // A ".." at the root stays at the root: "/../x" gives "/x", and "/a/b/.././c" gives
            // "/a/c".
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != u".") {
            parts.push_back(part);
        }
        at = slash + 1;
    }
    std::u16string out;
    for (const std::u16string_view part : parts) {
        out += u'/';
        out += part;
    }
    return out.empty() ? std::u16string(u"/") : out;
}

// An entry of the settings file in its normal form; empty when it matches nothing.
std::u16string entryPath(std::u16string_view entry)
{
    if (entry == u"~" || entry.starts_with(u"~/")) {
        const std::u16string home = qz::text::fromUtf8(qz::paths::homeFolder());
        if (home.empty())
            return {};
        // The doubled slash this can make is dropped again by normalise. "~bob/x" does not get
        // here; it counts as relative and matches nothing.
        return normalise(home + u"/" + std::u16string(entry.substr(1)));
    }
    return normalise(entry);
}

bool covers(const std::u16string& entry, const std::u16string& path)
{
    // The root needs its own case: for "/etc" the character after the entry is 'e', not a slash,
    // so the test below would fail.
    if (entry == u"/")
        return true;
    // With the entry "/data/x", index 7 is the end of "/data/x", a slash in "/data/x/1" and 'y' in
    // "/data/xy", which is refused.
    return path.starts_with(entry) && (path.size() == entry.size() || path[entry.size()] == u'/');
}

// "Max" as the walk reads it: at most four characters, leading decimal digits.
unsigned parseCount(std::u16string_view text)
{
    std::string digits;
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9')
            break;
        digits += static_cast<char>(c);
    }
    unsigned count = 0;
    if (digits.empty() ||
        std::from_chars(digits.data(), digits.data() + digits.size(), count).ec != std::errc())
        return 0;
    return std::min(count, kMaxEntryCount);
}

// The entry number a key names: canonical decimal only ("7", not "07" or " 7").
bool keyNumber(std::u16string_view key, unsigned& number)
{
    // At most four digits keep the sum below from overflowing, and one spelling per number means
    // that "7" and "07" cannot both claim entry 7.
    if (key.empty() || key.size() > 4 || (key.size() > 1 && key.front() == u'0'))
        return false;
    number = 0;
    for (const char16_t c : key) {
        if (c < u'0' || c > u'9')
            return false;
        number = number * 10 + static_cast<unsigned>(c - u'0');
    }
    return true;
}

// The NUL-separated key list of the section, read whole.
std::vector<std::u16string> sectionKeys(const std::u16string& file, const char16_t* section)
{
    std::vector<char16_t> buffer(4096);
    for (;;) {
        const qz::DWORD size = static_cast<qz::DWORD>(buffer.size());
        const qz::DWORD copied =
            qz::GetPrivateProfileStringW(section, nullptr, u"", buffer.data(), size, file.c_str());
        // With a null key name, a list that did not fit returns size - 2, so a result that reaches
        // this value may be cut and is read again with four times the room, up to 2^24 units.
        if (copied + 2 < size || buffer.size() >= (1u << 24))
            break;
        buffer.resize(buffer.size() * 4);
    }
    std::vector<std::u16string> keys;
    for (std::size_t at = 0; at < buffer.size() && buffer[at] != u'\0';) {
        std::u16string key(buffer.data() + at);
        at += key.size() + 1;
        keys.push_back(std::move(key));
    }
    return keys;
}

class ExceptionList
{
public:
    int init()
    {
        std::lock_guard lock(m_mutex);
        m_file = qz::settings::settingsFilePath();
        m_fileBytes = qz::text::toUtf8(m_file);
        m_initialised = true;
        load();
        return 1;
    }

    void uninit()
    {
        std::lock_guard lock(m_mutex);
        m_initialised = false;
        m_entries.clear();
        m_stamp = {};
    }

    int isException(const char16_t* path)
    {
        if (!path)
            return 0;
        const std::u16string wanted = normalise(path);
        if (wanted.empty())
            return 0;
        std::lock_guard lock(m_mutex);
        if (!m_initialised)
            return 0;
        if (stampOf(m_fileBytes) != m_stamp)
            load();
        for (const std::u16string& entry : m_entries) {
            if (covers(entry, wanted))
                return 1;
        }
        return 0;
    }

private:
    // Reads the list; the stamp is taken first, so a change during the read reloads again.
    void load()
    {
        namespace keys = qz::settings::keys;
        m_stamp = stampOf(m_fileBytes);
        // The old entries go before the early return below, so a "Max" of 0 or an unreadable one
        // empties the list.
        m_entries.clear();
        char16_t countText[qz::settings::kExceptionCountBuffer] = {};
        qz::GetPrivateProfileStringW(keys::ExceptionMax.section, keys::ExceptionMax.name,
                                     qz::settings::defaults::PreparationExceptionMax, countText,
                                     qz::settings::kExceptionCountBuffer, m_file.c_str());
        const unsigned count = parseCount(countText);
        if (count == 0)
            return;
        std::set<unsigned> seen;
        std::vector<char16_t> value(kMaxEntryUnits + 2);
        for (const std::u16string& key : sectionKeys(m_file, keys::kExceptionSection)) {
            unsigned number = 0;
            // The order matters: insert runs only for numbers in range, and its false result drops
            // a repeated key, so the first one counts. With a "Max" of 3 the keys "0" to "2" are
            // taken.
            if (!keyNumber(key, number) || number >= count || !seen.insert(number).second)
                continue;
            const qz::DWORD length = qz::GetPrivateProfileStringW(
                keys::kExceptionSection, key.c_str(), qz::settings::defaults::PreparationException,
                value.data(), static_cast<qz::DWORD>(value.size()), m_file.c_str());
            // The buffer has 4097 units and the call copies at most 4096, so a length of 4096
            // means the entry was too long or cut.
            if (length > kMaxEntryUnits)
                continue;
            std::u16string entry = entryPath(std::u16string_view(value.data(), length));
            if (!entry.empty())
                m_entries.push_back(std::move(entry));
        }
    }

    std::mutex m_mutex;
    bool m_initialised = false;
    std::u16string m_file;
    // The same path in UTF-8, for stat; m_file is the form the profile calls take.
    std::string m_fileBytes;
    FileStamp m_stamp;
    std::vector<std::u16string> m_entries;
};

ExceptionList& exceptionList()
{
    static ExceptionList list;
    return list;
}

} // namespace

extern "C" {

QZ_EXPORT int QzExceptionInit()
{
    return exceptionList().init();
}

QZ_EXPORT void QzExceptionUninit()
{
    exceptionList().uninit();
}

QZ_EXPORT int QzIsException(const char16_t* path)
{
    return exceptionList().isException(path);
}

} // extern "C"
