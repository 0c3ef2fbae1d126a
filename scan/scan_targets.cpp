/*
 * Decides what the file walk covers: it splits the comma-separated target list into paths, tests
 * file names and file starts against the scanned types, and tests paths against the excluded
 * fragments. PrepareTargets works on the list stored by setTargetList, so a new list needs a new
 * split. The type list matches nothing until build has filled it, and the exclusions match nothing
 * until read or assign has.
 */
#include "scan/scan_targets.h"

#include <algorithm>
#include <array>

#include <sys/stat.h>

#include "platform/profile.h"
#include "platform/text.h"

namespace qz::scan {
namespace {

constexpr std::array<std::u16string_view, ExtensionList::kExecutableTypes> kExecutableTypeNames = {
    u"BIN", u"COM", u"EXE", u"DLL", u"OCX", u"SCR", u"SYS", u"VXD", u"PIF",
    u"VBS", u"HTA", u"EML", u"HTM", u"NWS", u"HTT", u"TMP", u"CEO"};
constexpr std::array<std::u16string_view, ExtensionList::kDocumentTypes> kDocumentTypeNames = {
    u"DOC", u"DOT", u"RTF", u"XLS", u"XLT", u"XLK", u"MDB", u"PPT", u"PPS"};

constexpr char16_t kExceptionSection[] = u"Exception";

// The leading decimal number of a text, as the settings readers take "Max"; -1 without digits.
int leadingNumber(std::u16string_view text)
{
    // The value stays -1 until a digit is seen: "12x" goes -1, 1, 12 and stops at the x, while
    // "x12" returns -1. The reader of "Max" passes at most what its buffer of 5 units holds, so
    // the number cannot overflow.
    int value = -1;
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9')
            break;
        value = (value < 0 ? 0 : value * 10) + (c - u'0');
    }
    return value;
}

} // namespace

bool ScanTargetSet::setTargetList(std::u16string_view list)
{
    constexpr std::size_t kMaxUnits = kListCapacity - 1;
    if (list.size() <= kMaxUnits) {
        m_list.assign(list);
        return true;
    }
    const std::u16string_view fits = list.substr(0, kMaxUnits);
    const std::size_t lastComma = fits.rfind(u',');
    // The last comma is kept. When the first 19999 units hold no comma, no entry is whole and the
    // list becomes empty.
    m_list.assign(lastComma == std::u16string_view::npos ? std::u16string_view{}
                                                         : fits.substr(0, lastComma + 1));
    return false;
}

bool ScanTargetSet::hasFileTargets() const
{
    // Two characters were the shortest Windows target ("C:"); the Linux root is one.
    return m_list.size() >= 2 || m_list == u"/";
}

void ScanTargetSet::PrepareTargets()
{
    m_paths.clear();
    std::u16string list = m_list;
    // The appended comma closes the last entry, because the loop stores only runs that a comma
    // ends. "/home,/mnt" becomes "/home,/mnt," and gives two entries; a single character such as
    // "C" gets no comma and gives none.
    if (list.size() >= 2 || list == u"/")
        list.push_back(u',');
    std::size_t start = 0;
    for (std::size_t comma = list.find(u','); comma != std::u16string::npos;
         comma = list.find(u',', start)) {
        m_paths.emplace_back(list.substr(start, comma - start));
        start = comma + 1;
    }
}

void ExtensionList::build(bool macro)
{
    m_entries.assign(kExecutableTypeNames.begin(), kExecutableTypeNames.end());
    if (macro)
        m_entries.insert(m_entries.end(), kDocumentTypeNames.begin(), kDocumentTypeNames.end());
}

bool ExtensionList::matchesName(std::string_view name) const
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    // "page.html" gives HTML, cut to HTM, which matches. "a.c" gives C, which is shorter than the
    // entries and so cannot begin with one.
    std::u16string type = text::asciiUpper(text::fromUtf8(name.substr(dot + 1)));
    if (type.size() > 3)
        type.resize(3);
    return std::any_of(m_entries.begin(), m_entries.end(), [&](const std::u16string& entry) {
        return std::u16string_view(type).starts_with(entry);
    });
}

bool isMacroBookName(std::string_view name)
{
    return text::equalsIgnoreCase(name, std::string_view("book1"));
}

bool isExecutableContent(std::string_view head, unsigned mode)
{
    // The literal is split because a hex escape takes every hex digit that follows, so the E of
    // ELF would become part of it.
    if (head.starts_with("\x7f"
                         "ELF"))
        return true;
    return head.starts_with("#!") && (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

void ExceptionPathList::read(const std::u16string& settingsFile)
{
    std::array<char16_t, kMaxBuffer> maxBuffer{};
    const DWORD maxLength = GetPrivateProfileStringW(
        kExceptionSection, u"Max", u"0", maxBuffer.data(), kMaxBuffer, settingsFile.c_str());
    const int count = leadingNumber(std::u16string_view(maxBuffer.data(), maxLength));
    std::vector<std::u16string> entries;
    // A "Max" of 3 reads the keys "0", "1" and "2"; a count of 0 or -1 reads none.
    for (int i = 0; i < count; ++i) {
        std::array<char16_t, kEntryBuffer> entry{};
        const std::u16string key = text::fromUtf8(std::to_string(i));
        const DWORD length = GetPrivateProfileStringW(
            kExceptionSection, key.c_str(), u"", entry.data(), kEntryBuffer, settingsFile.c_str());
        entries.emplace_back(entry.data(), length);
    }
    assign(std::move(entries));
}

void ExceptionPathList::assign(std::vector<std::u16string> entries)
{
    m_entries = std::move(entries);
    m_upperUtf8.clear();
    // Converted once here, so matches has to convert only the path. Both vectors must change
    // together.
    for (const std::u16string& entry : m_entries)
        m_upperUtf8.push_back(text::asciiUpper(text::toUtf8(entry)));
}

bool ExceptionPathList::matches(std::string_view path) const
{
    if (m_upperUtf8.empty())
        return false;
    const std::string upper = text::asciiUpper(path);
    return std::any_of(m_upperUtf8.begin(), m_upperUtf8.end(), [&](const std::string& entry) {
        return upper.find(entry) != std::string::npos;
    });
}

} // namespace qz::scan
