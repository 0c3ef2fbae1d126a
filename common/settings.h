#pragma once
// The front end's settings: the keys of "QzFree.ini" with every reader's own default, the two
// registry helpers, the day number, the first-run rule of the automatic scan and the last-scan
// text. There is no settings object: each caller reads a key when it needs it, through the
// profile calls on the settings file, with the default listed here for that caller.

#include <string>

#include "platform/registry.h"
#include "platform/types.h"

namespace qz::settings {

inline constexpr char16_t kSettingsFileName[] = u"QzFree.ini";
inline constexpr char16_t kDebugMarkerFileName[] = u"Debug_QzFree.ini";

// HKEY_LOCAL_MACHINE key of the product's registry values.
inline constexpr char16_t kProductKey[] = u"SOFTWARE\\Calderwyn\\BrevanthorixFree";
inline constexpr char16_t kValueCaption[] = u"Caption";
inline constexpr char16_t kValueFirstRun[] = u"ASFALG";
inline constexpr char16_t kValueLastScan[] = u"Last Scan";
// HKEY_CLASSES_ROOT key of the power-saving values.
inline constexpr char16_t kPowerOffKey[] = u"DAO.PowerOff";
inline constexpr char16_t kValuePowerEnable[] = u"Enable";
inline constexpr char16_t kValuePowerWaitTime[] = u"WaitTime";
inline constexpr char16_t kValuePowerStartTime[] = u"StartTime";
inline constexpr char16_t kValuePowerEndTime[] = u"EndTime";

// Buffer sizes of the readers, in characters.
inline constexpr DWORD kTextBuffer = 260;
inline constexpr DWORD kShortBuffer = 10; // switches and numbers read by the scan pages
inline constexpr DWORD kExceptionCountBuffer = 5;
// The registry helper reads at most this many bytes.
inline constexpr DWORD kRegistryValueBuffer = 50;

inline constexpr char16_t kTrue[] = u"TRUE";
inline constexpr char16_t kFalse[] = u"FALSE";

// A settings key and the defaults of its readers.
struct Key
{
    const char16_t* section;
    const char16_t* name;
};

namespace keys {
inline constexpr Key ScanMethod{u"SCAN", u"METHOD"};
inline constexpr Key ScanMacro{u"SCAN", u"MACRO"};
inline constexpr Key ScanCompress{u"SCAN", u"COMPRESS"};
inline constexpr Key ScanRestore{u"SCAN", u"_RESTORE"};
inline constexpr Key ScanHeuristic{u"SCAN", u"HEUR"};
inline constexpr Key ScanGarbage{u"SCAN", u"SCANGABAGE"};
inline constexpr Key AutoScanFlag{u"SCAN", u"AUTO_SCAN_FLAGE"};
inline constexpr Key AutoScanMinutes{u"SCAN", u"AUTO_SCAN"};
inline constexpr Key RealAuto{u"SCAN", u"RealAuto"};
inline constexpr Key CleanMethod{u"CLEAN", u"METHOD"};
inline constexpr Key CleanBackup{u"CLEAN", u"BACKUP"};
inline constexpr Key ActionEngine{u"ENGINE", u"ACTION_ENGINE"};
inline constexpr Key RealTime{u"REALTIME", u"REALTIME"};
inline constexpr Key UpdateBooting{u"UPDATE", u"UPDATE_BOOTING"};
inline constexpr Key UpdateHide{u"UPDATE", u"UPDATE_HIDE"};
inline constexpr Key ScheduleBack{u"ETC", u"SCHEDULEBACK"};
inline constexpr Key GameMode{u"ETC", u"GAMEMODE"};
inline constexpr Key AutoClean{u"MsConfig", u"AutoClean"};
inline constexpr Key ExceptionMax{u"Exception", u"Max"};
inline constexpr char16_t kExceptionSection[] = u"Exception"; // keys "0", "1", ... Max-1
} // namespace keys

// Each reader's default, named by reader: the readers of one key do not always agree, and each
// keeps its own.
namespace defaults {
// The settings dialog.
inline constexpr int DialogScanMethod = 1;
inline constexpr char16_t DialogScanMacro[] = u"TRUE";
inline constexpr char16_t DialogScanCompress[] = u"FALSE";
inline constexpr char16_t DialogScanRestore[] = u"FALSE";
inline constexpr char16_t DialogScanHeuristic[] = u"FALSE";
inline constexpr char16_t DialogScanGarbage[] = u"TRUE";
inline constexpr char16_t DialogAutoScanFlag[] = u"TRUE";
inline constexpr int DialogAutoScanMinutes = 20;
inline constexpr int DialogCleanMethod = 1;
inline constexpr char16_t DialogCleanBackup[] = u"TRUE";
inline constexpr char16_t DialogActionEngine[] = u"TRUE";
inline constexpr char16_t DialogRealTime[] = u"TRUE";
inline constexpr char16_t DialogUpdateBooting[] = u"TRUE";
inline constexpr char16_t DialogUpdateHide[] = u"TRUE";
inline constexpr char16_t DialogScheduleBack[] = u"TRUE";
inline constexpr char16_t DialogGameMode[] = u"TRUE";
// The scan-target page's scan options.
inline constexpr int TargetPageScanMethod = 0;
inline constexpr char16_t TargetPageScanHeuristic[] = u"FALSE";
inline constexpr char16_t TargetPageScanGarbage[] = u"TRUE";
// The scan preparation.
inline constexpr char16_t PreparationScanMethod[] = u"2";
inline constexpr char16_t PreparationScanMacro[] = u"TRUE";
inline constexpr char16_t PreparationScanCompress[] = u"FALSE";
inline constexpr char16_t PreparationScanRestore[] = u"FALSE";
inline constexpr char16_t PreparationScanHeuristic[] = u"FALSE";
inline constexpr char16_t PreparationScanGarbage[] = u"TRUE";
inline constexpr char16_t PreparationCleanMethod[] = u"1";
inline constexpr char16_t PreparationCleanBackup[] = u"TRUE";
inline constexpr char16_t PreparationActionEngine[] = u"TRUE";
inline constexpr char16_t PreparationExceptionMax[] = u"0";
inline constexpr char16_t PreparationException[] = u"";
// The main window at start.
inline constexpr char16_t MainAutoScanFlag[] = u"TRUE";
inline constexpr int MainAutoScanMinutes = 20;
// The scan page when it is built.
inline constexpr char16_t ScanPageRealAuto[] = u"FALSE";
// The game-mode check.
inline constexpr char16_t GameModeCheck[] = u"TRUE";
// The startup programs page.
inline constexpr char16_t StartupAutoClean[] = u"FALSE";
} // namespace defaults

// Switch readings. A switch is on only when the text is exactly "TRUE".
bool isOn(std::u16string_view text);
// "RealAuto" compares only the first four characters with "TRUE".
bool isOnByPrefix(std::u16string_view text);
// The scan preparation takes SCAN and SCANGABAGE as on unless the text is exactly "FALSE".
bool isOnUnlessFalse(std::u16string_view text);

// The settings file of this user: QzFree.ini of userdata::settingsFolder().
std::u16string settingsFilePath();

// Reads a key as text into a buffer of bufferSize characters (the profile call's cut applies).
std::u16string readText(const std::u16string& file, Key key, const char16_t* defaultValue,
                        DWORD bufferSize = kTextBuffer);
int readInt(const std::u16string& file, Key key, int defaultValue);
bool writeText(const std::u16string& file, Key key, const char16_t* value);

// The registry helpers. Read: opens the subkey for reading and reads the value into the buffer;
// true only when the key opened and the whole value fitted; the buffer is untouched when the
// key does not open. Write: creates or opens the subkey and stores the text in the ANSI code
// page with its terminating zero; "Reg Create ERROR!!\n" to the debug output and false when the
// key cannot be created.
bool ReadRegistryValue(HKEY root, const char16_t* subKey, const char16_t* valueName, BYTE* buffer,
                       DWORD bufferSize);
bool WriteRegistryValue(HKEY root, const char16_t* subKey, const char16_t* valueName,
                        const char16_t* text, DWORD valueType = REG_SZ);
// Reads a text value through ReadRegistryValue with its 50-byte buffer.
bool ReadRegistryText(HKEY root, const char16_t* subKey, const char16_t* valueName,
                      std::u16string& text);

// year * 365 + the days of the earlier months (February counted as 28) + day of month.
int DayNumber(int year, int month, int day);
int TodayDayNumber();

// The automatic-scan switch after the first-run rule: on the first run (no "ASFALG") the
// switch is off, AUTO_SCAN_FLAGE is written "FALSE" and "ASFALG" stored; later runs read
// AUTO_SCAN_FLAGE (default "TRUE").
bool AutomaticScanSwitch(const std::u16string& settingsFile);

// Minutes before the automatic scan: 5, 10, 20, 30, 60 or 120; any other value means 120.
int AutomaticScanDelayMinutes(int settingValue);

// "없음" when "Last Scan" cannot be read, "오늘" when it is today (or later), else "%d일전".
std::u16string LastScanText(int todayDayNumber);
std::u16string LastScanText();
// Stores today's day number as "Last Scan".
bool StoreLastScan(int dayNumber);

} // namespace qz::settings
