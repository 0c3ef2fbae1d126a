#pragma once
// The option record handed to the virus engine, and the 8-bit text the local engines take.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz::scan {

// Scan and clean options of the virus engine (36 bytes, little-endian). The engine may keep its
// address, so the scan page owns one record for its whole life.
struct EngineOptions
{
    std::int32_t executableTypes = 1; // 0 only while "all files" is chosen by the file-type switch
    std::int32_t allFiles = 1;        // SCAN/METHOD "2"
    std::int32_t reserved8 = 1;
    std::int32_t reserved12 = 1;
    std::int32_t reserved16 = 0;
    std::int32_t reserved20 = 1;
    std::int16_t reserved24 = 1; // 1 from page creation until the settings are read
    std::int16_t padding26 = 0;
    std::int32_t backup = 0;      // CLEAN/BACKUP "TRUE"
    std::int16_t cleanAction = 2; // CLEAN/METHOD: "1" -> 0, "3" -> 2, anything else -> 1
    std::int16_t padding34 = 0;
};
static_assert(sizeof(EngineOptions) == 36);
static_assert(offsetof(EngineOptions, allFiles) == 4);
static_assert(offsetof(EngineOptions, reserved8) == 8);
static_assert(offsetof(EngineOptions, reserved12) == 12);
static_assert(offsetof(EngineOptions, reserved16) == 16);
static_assert(offsetof(EngineOptions, reserved20) == 20);
static_assert(offsetof(EngineOptions, reserved24) == 24);
static_assert(offsetof(EngineOptions, backup) == 28);
static_assert(offsetof(EngineOptions, cleanAction) == 32);

// The settings texts the options are filled from, as the scan preparation reads them (each cut
// to the 10-character buffer).
struct EngineSettings
{
    std::u16string scanMethod = u"2";     // SCAN/METHOD
    std::u16string cleanMethod = u"1";    // CLEAN/METHOD
    std::u16string cleanBackup = u"TRUE"; // CLEAN/BACKUP
    std::u16string compress = u"FALSE";   // SCAN/COMPRESS
    std::u16string heuristic = u"FALSE";  // SCAN/HEUR
};

// Reads the five keys from the settings file with the scan preparation's defaults.
EngineSettings readEngineSettings(const std::u16string& settingsFile);

// The record as the page has it when it is created.
EngineOptions engineOptionsAtCreation();
// Fills the record from the settings the way the scan preparation does (every field set).
void fillEngineOptions(EngineOptions& options, const EngineSettings& settings);
// The file-type switch of the quick and automatic scans: all files or executable types only.
void setFileTypeSwitch(EngineOptions& options, bool allFiles);
// Whether the settings ask for all files (SCAN/METHOD "2").
bool allFilesChosen(const EngineSettings& settings);
// A backup comes before a removal when the clean action is above 0 or the backup switch is 1.
bool backupWanted(const EngineOptions& options);

// The 8-bit text handed to the local engines: the ANSI form of a wide text in a 520-byte buffer
// (at most 519 bytes and the terminator).
inline constexpr std::size_t kEngineTextBytes = 520;
struct EngineText
{
    char bytes[kEngineTextBytes] = {};
    const char* c_str() const { return bytes; }
};
// nullopt when the text does not fit or the code page cannot carry it exactly: a path with a
// replacement character would name another file, so it is refused instead of converted.
std::optional<EngineText> toEngineText(std::u16string_view wide);

} // namespace qz::scan
