/*
 * Reads, lists, writes and deletes registry values and turns their data into text. Each operation
 * opens its own key through a KeyHandle, which closes it on all return paths. ReadValue and
 * ListValues share the forEachValue walk and DataText, and differ in buffer size and in what they
 * keep. The working strings and the list are members, so results of one call remain in the object
 * until a later call replaces or extends them.
 */
#include "tools/privacy/my_reg.h"

#include <cstring>

#include "common/message_box.h"
#include "platform/text.h"

namespace qz::tools {
namespace {

// Closes a key handle when it goes.
class KeyHandle
{
public:
    KeyHandle() = default;
    ~KeyHandle()
    {
        if (m_key)
            RegCloseKey(m_key);
    }
    // A copy would close the same handle twice.
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    // For the open calls to fill in. It must be used once per object, as a handle already held
    // would be overwritten without being closed.
    HKEY* out() { return &m_key; }
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

// A missing key is created, not reported, and that goes for the reading and listing methods too.
// An error therefore means that the key could neither be opened nor made.
LONG openOrCreate(HKEY root, const char16_t* keyPath, KeyHandle& key)
{
    DWORD disposition = 0;
    return RegCreateKeyExW(root, keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                           nullptr, key.out(), &disposition);
}

void showBox(const char16_t* text)
{
    msgbox::show(text, u"", msgbox::MB_OK);
}

// Joins byte pairs, low byte first, up to the first NUL or the end of the data. The bytes 41 00 42
// give "A": the odd last byte has no partner and is dropped.
std::u16string stringData(const BYTE* data, DWORD size)
{
    std::u16string out;
    for (DWORD i = 0; i + 1 < size; i += 2) {
        const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0)
            break;
        out.push_back(c);
    }
    return out;
}

// Enumerates the values of an open key with buffers of the given sizes; a value that does not
// fit is passed over so that it cannot hide the ones after it. f returns false to stop.
template <typename F> void forEachValue(HKEY key, DWORD dataBytes, F f)
{
    // One more than the longest name, for the NUL.
    std::vector<char16_t> name(CMyReg::kNameChars + 1);
    std::vector<BYTE> data(dataBytes);
    for (DWORD index = 0;; ++index) {
        // Both sizes go in as capacity and come back as length, so they are set again on each
        // pass.
        DWORD nameSize = CMyReg::kNameChars + 1;
        DWORD dataSize = dataBytes;
        DWORD type = 0;
        const LONG rc = RegEnumValueW(key, index, name.data(), &nameSize, nullptr, &type,
                                      data.data(), &dataSize);
        if (rc == ERROR_MORE_DATA)
            continue;
        // The normal end, ERROR_NO_MORE_ITEMS, leaves here just like a real error; callers cannot
        // tell them apart.
        if (rc != ERROR_SUCCESS)
            return;
        if (!f(std::u16string(name.data(), nameSize), type, data.data(), dataSize))
            return;
    }
}

} // namespace

std::u16string CMyReg::DataText(DWORD type, const BYTE* data, DWORD size)
{
    if (type == REG_DWORD) {
        std::uint32_t value = 0;
        // Data shorter than four bytes leaves the other bytes at 0, and longer data is cut. A
        // value of 16 is shown as "0x00000010 (16)".
        std::memcpy(&value, data, size < 4 ? size : 4);
        return text::fromUtf8(text::format("0x%08x (%u)", value, value));
    }
    if (type == REG_BINARY) {
        std::string out;
        for (DWORD i = 0; i < size; ++i)
            out += text::format("%02X ", data[i]);
        return text::fromUtf8(out);
    }
    return stringData(data, size);
}

int CMyReg::DeleteSubKey(HKEY root, const char16_t* keyPath, const char16_t* subKey)
{
    KeyHandle key;
    if (openOrCreate(root, keyPath, key) != ERROR_SUCCESS)
        return 0;
    // The result is ignored: the 1 returned below says that the key was opened, not that the
    // subkey is gone.
    RegDeleteKeyW(key.get(), subKey);
    return 1;
}

std::u16string CMyReg::ReadValue(HKEY root, const char16_t* keyPath, const char16_t* valueName)
{
    KeyHandle key;
    if (openOrCreate(root, keyPath, key) != ERROR_SUCCESS) {
        showBox(kOpenFailText);
        return {};
    }
    // Cleared after the key is open, so a failed open leaves the text of the previous read in the
    // member.
    m_text.clear();
    // A null name stands for the key's default value, whose name is empty.
    const std::u16string_view wanted(valueName ? valueName : u"");
    // With this small buffer, data above 260 bytes is passed over and reads as empty, while
    // ListValues can still show it.
    forEachValue(key.get(), kReadDataBytes,
                 [&](const std::u16string& name, DWORD type, const BYTE* data, DWORD size) {
                     // An exact comparison, so upper and lower case differ.
                     if (name != wanted)
                         return true;
                     m_text = DataText(type, data, size);
                     return false;
                 });
    return m_text;
}

// Appends to m_list without clearing it, and the longest name likewise carries over from earlier
// calls. The count returned covers this call alone.
int CMyReg::ListValues(HKEY root, const char16_t* keyPath)
{
    KeyHandle key;
    if (openOrCreate(root, keyPath, key) != ERROR_SUCCESS)
        return 0;
    int added = 0;
    forEachValue(key.get(), kListDataBytes,
                 [&](const std::u16string& name, DWORD type, const BYTE* data, DWORD size) {
                     m_name = name;
                     m_data = DataText(type, data, size);
                     if (m_name.empty() && m_data.empty())
                         return true;
                     m_list.push_back(m_name + u"|" + m_data);
                     if (m_name.size() > m_longestName)
                         m_longestName = m_name.size();
                     ++added;
                     return true;
                 });
    return added;
}

void CMyReg::SetValue(HKEY root, const char16_t* keyPath, const char16_t* valueName, DWORD type,
                      const void* data)
{
    KeyHandle key;
    if (openOrCreate(root, keyPath, key) != ERROR_SUCCESS || !data)
        return;
    if (type == REG_SZ) {
        const auto* textData = static_cast<const char16_t*>(data);
        // Counts the NUL as well: "AB" is 3 units and is stored as the six bytes 41 00 42 00 00
        // 00.
        const std::size_t units = std::char_traits<char16_t>::length(textData) + 1;
        std::vector<BYTE> bytes(units * 2);
        for (std::size_t i = 0; i < units; ++i) {
            bytes[2 * i] = static_cast<BYTE>(textData[i] & 0xFF);
            bytes[2 * i + 1] = static_cast<BYTE>(textData[i] >> 8);
        }
        RegSetValueExW(key.get(), valueName, 0, REG_SZ, bytes.data(),
                       static_cast<DWORD>(bytes.size()));
    } else if (type == REG_DWORD) {
        // Four bytes are read from `data`, so it must point at a full DWORD.
        RegSetValueExW(key.get(), valueName, 0, REG_DWORD, static_cast<const BYTE*>(data), 4);
    }
}

int CMyReg::DeleteValue(HKEY root, const char16_t* keyPath, const char16_t* valueName)
{
    KeyHandle key;
    // Opens without creating, unlike the other methods, so a missing key ends in the message box.
    if (RegOpenKeyExW(root, keyPath, 0, KEY_ALL_ACCESS, key.out()) != ERROR_SUCCESS) {
        showBox(kOpenErrorText);
        return 0;
    }
    return RegDeleteValueW(key.get(), valueName) == ERROR_SUCCESS ? 1 : 0;
}

} // namespace qz::tools
