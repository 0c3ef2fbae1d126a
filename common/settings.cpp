/*
 * Keeps the product's settings as text in two stores: the settings file, through the profile
 * calls, and registry values, through two helpers. Nothing is held between calls here, so callers
 * pass the file path each time. The automatic scan ties the stores together: a registry marker
 * decides whether the switch in the file counts yet. The last-scan text rests on day numbers,
 * which StoreLastScan writes as decimal text and LastScanText subtracts from today's.
 */
#include "common/settings.h"

#include <cstdlib>
#include <ctime>
#include <iterator>
#include <vector>

#include "common/user_data.h"
#include "platform/debug.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace qz::settings {

bool isOn(std::u16string_view text)
{
    return text == kTrue;
}

bool isOnByPrefix(std::u16string_view text)
{
    // substr stops at the end of a shorter text, so "TRU" is simply off, while "TRUE1" is on.
    return text.substr(0, 4) == kTrue;
}

bool isOnUnlessFalse(std::u16string_view text)
{
    // Empty text and "false" in small letters count as on.
    return text != kFalse;
}

std::u16string settingsFilePath()
{
    return text::fromUtf8(userdata::settingsFile());
}

std::u16string readText(const std::u16string& file, Key key, const char16_t* defaultValue,
                        DWORD bufferSize)
{
    std::vector<char16_t> buffer(bufferSize > 0 ? bufferSize : 1, u'\0');
    const DWORD n = GetPrivateProfileStringW(key.section, key.name, defaultValue, buffer.data(),
                                             bufferSize, file.c_str());
    return std::u16string(buffer.data(), n);
}

int readInt(const std::u16string& file, Key key, int defaultValue)
{
    return static_cast<int>(
        GetPrivateProfileIntW(key.section, key.name, defaultValue, file.c_str()));
}

bool writeText(const std::u16string& file, Key key, const char16_t* value)
{
    return WritePrivateProfileStringW(key.section, key.name, value, file.c_str()) != 0;
}

bool ReadRegistryValue(HKEY root, const char16_t* subKey, const char16_t* valueName, BYTE* buffer,
                       DWORD bufferSize)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0;
    DWORD size = bufferSize;
    // size goes in as the buffer's capacity, and a larger value makes the call fail. rc is kept so
    // that the key is closed either way.
    const LONG rc = RegQueryValueExW(key, valueName, nullptr, &type, buffer, &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

bool WriteRegistryValue(HKEY root, const char16_t* subKey, const char16_t* valueName,
                        const char16_t* text, DWORD valueType)
{
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExW(root, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &key, &disposition) != ERROR_SUCCESS) {
        OutputDebugStringW(u"Reg Create ERROR!!\n");
        return false;
    }
    // A null text is stored like an empty one, as a single zero byte.
    const std::string ansi = text::toAnsi(text ? std::u16string_view(text) : std::u16string_view());
    const std::string nameAnsi =
        text::toAnsi(valueName ? std::u16string_view(valueName) : std::u16string_view());
    // The terminating zero is stored with the text.
    RegSetValueExA(key, nameAnsi.c_str(), 0, valueType, reinterpret_cast<const BYTE*>(ansi.c_str()),
                   static_cast<DWORD>(ansi.size() + 1));
    RegCloseKey(key);
    return true;
}

bool ReadRegistryText(HKEY root, const char16_t* subKey, const char16_t* valueName,
                      std::u16string& text)
{
    char16_t buffer[kRegistryValueBuffer / sizeof(char16_t)] = {};
    if (!ReadRegistryValue(root, subKey, valueName, reinterpret_cast<BYTE*>(buffer), sizeof buffer))
        return false;
    // A stored value can fill the buffer without a terminating zero, so the search for its end is
    // limited to the 25 characters.
    text.assign(buffer, text::boundedLength(buffer, std::size(buffer)));
    return true;
}

int DayNumber(int year, int month, int day)
{
    static constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    // A month outside 1 to 12 counts as January, which keeps the index inside the table.
    const int monthIndex = (month >= 1 && month <= 12) ? month - 1 : 0;
    // 1 March 2023 gives 738395 + 59 + 1 = 738455. 31 December adds 365 and the next 1 January 365
    // + 1, so the numbers run on across the year end.
    return year * 365 + kDaysBefore[monthIndex] + day;
}

int TodayDayNumber()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return DayNumber(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

bool AutomaticScanSwitch(const std::u16string& settingsFile)
{
    std::u16string marker;
    // Only whether the marker can be read matters; its text is not looked at.
    if (ReadRegistryText(HKEY_LOCAL_MACHINE, kProductKey, kValueFirstRun, marker))
        return isOn(readText(settingsFile, keys::AutoScanFlag, defaults::MainAutoScanFlag));
    // The switch is written before the marker, so a start cut off between the two is still a first
    // run next time.
    writeText(settingsFile, keys::AutoScanFlag, kFalse);
    WriteRegistryValue(HKEY_LOCAL_MACHINE, kProductKey, kValueFirstRun, kTrue, REG_SZ);
    return false;
}

int AutomaticScanDelayMinutes(int settingValue)
{
    switch (settingValue) {
    case 5:
    case 10:
    case 20:
    case 30:
    case 60:
    case 120:
        return settingValue;
    default:
        return 120;
    }
}

std::u16string LastScanText(int todayDayNumber)
{
    std::u16string stored;
    if (!ReadRegistryText(HKEY_LOCAL_MACHINE, kProductKey, kValueLastScan, stored))
        return u"없음";
    // The value is decimal text; like the reader's integer conversion, junk reads as 0.
    const int storedDay = std::atoi(text::toUtf8(stored).c_str());
    // With 738455 today and 738450 stored, days is 5 and the text "5일전".
    const int days = todayDayNumber - storedDay;
    if (days < 1)
        return u"오늘";
    return text::fromUtf8(text::format("%d일전", days));
}

std::u16string LastScanText()
{
    return LastScanText(TodayDayNumber());
}

bool StoreLastScan(int dayNumber)
{
    const std::u16string value = text::fromUtf8(std::to_string(dayNumber));
    return WriteRegistryValue(HKEY_LOCAL_MACHINE, kProductKey, kValueLastScan, value.c_str(),
                              REG_SZ);
}

} // namespace qz::settings
