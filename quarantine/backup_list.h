#pragma once
// The rows of the restore list: what each backup of a category folder shows.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

enum class BackupKind { File, Registry, Regedit4 };

// One row; the columns after the check box, as wide texts.
struct BackupRow
{
    BackupKind kind = BackupKind::File;
    std::string name;          // the backup's file name (8-bit)
    std::u16string backupFile; // "백업 파일"
    std::u16string backupTime; // "백업 일시"
    std::u16string fileName;   // "파일 이름"
    std::u16string threatName; // "바이러스/악성코드 이름"
    std::u16string location;   // "파일 위치"
};

// The list modes: the category folder's tab.
inline constexpr int kModeAdware = 0;
inline constexpr int kModeVirus = 1;
inline constexpr int kModeGabage = 2;

// The rows of folder for a mode: backup files ("QZ??????.QBF", empty and unreadable ones left
// out) in modes 0 and 1, REGEDIT4 files ("PS???????? ????????.reg") in mode 2.
std::vector<BackupRow> ListBackupRows(const std::string& folder, int mode);

// The header line of a registry backup: "|" key spec "|" date "|" threat "|" kind.
struct RegistryHeaderLine
{
    std::string keySpec;
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::string threatName;
    int kind = 0;
};
std::optional<RegistryHeaderLine> ParseRegistryHeaderLine(std::string_view text);
// The "파일 이름" column of a registry backup.
std::u16string RegistryFileColumn(const std::string& keySpec, int kind);

} // namespace qz
