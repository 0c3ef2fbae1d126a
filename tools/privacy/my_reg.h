#pragma once
// CMyReg: the small registry class of the privacy and startup pages, on the platform registry
// store (and so on its system views, such as the Run keys of the XDG autostart).

#include <string>
#include <vector>

#include "platform/registry.h"

namespace qz::tools {

class CMyReg
{
public:
    // Sizes of the enumeration buffers: names in characters, data in bytes.
    static constexpr DWORD kNameChars = 260;
    static constexpr DWORD kReadDataBytes = 260;
    static constexpr DWORD kListDataBytes = 67599;

    // Texts of the two message boxes.
    static constexpr char16_t kOpenFailText[] = u"Handle to open Fail";
    static constexpr char16_t kOpenErrorText[] = u"Register Open Error";

    // Opens (or creates) root\keyPath with all access and deletes its subkey `subKey` (only one
    // without subkeys of its own). 1 when the key could be opened, else 0.
    int DeleteSubKey(HKEY root, const char16_t* keyPath, const char16_t* subKey);
    // The data of the first value named `valueName` as text; empty when the key cannot be
    // opened ("Handle to open Fail" is shown), on an enumeration error or without such a value.
    std::u16string ReadValue(HKEY root, const char16_t* keyPath, const char16_t* valueName);
    // Adds "name|data text" to the list for every value of the key (a value with both empty is
    // left out) and remembers the longest name. The number added (0 when the key cannot be
    // opened).
    int ListValues(HKEY root, const char16_t* keyPath);
    // Stores a REG_SZ text (with its NUL) or a REG_DWORD number (data points at a DWORD); other
    // types store nothing.
    void SetValue(HKEY root, const char16_t* keyPath, const char16_t* valueName, DWORD type,
                  const void* data);
    // Deletes a value; "Register Open Error" is shown when the key cannot be opened. 1 on success.
    int DeleteValue(HKEY root, const char16_t* keyPath, const char16_t* valueName);

    // The data text of a value: strings as they are, REG_DWORD "0x%08x (%u)", REG_BINARY
    // "%02X " per byte; other types as strings.
    static std::u16string DataText(DWORD type, const BYTE* data, DWORD size);

    // The string list that ListValues fills (block size 10 on the original; any growth here).
    std::vector<std::u16string> m_list;
    // Length of the longest value name ListValues saw.
    std::size_t m_longestName = 0;
    // The three working strings.
    std::u16string m_name;
    std::u16string m_data;
    std::u16string m_text;
};

} // namespace qz::tools
