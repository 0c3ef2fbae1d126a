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
    std::string folder;        // the folder the backup lies in (set by ListAllBackupRows)
    bool service = false;      // one of the service's backups, not the user's own
};

// The list modes: the category folder's tab.
inline constexpr int kModeAdware = 0;
inline constexpr int kModeVirus = 1;
inline constexpr int kModeGabage = 2;

// The rows of folder for a mode: backup files ("QZ??????.QBF", empty and unreadable ones left
// out) in modes 0 and 1, REGEDIT4 files ("PS???????? ????????.reg") in mode 2.
std::vector<BackupRow> ListBackupRows(const std::string& folder, int mode);

// The category folders of a mode the restore lists: the user's own, then the service's in a
// system installation (common/user_data.h).
std::vector<std::string> RestoreCategoryFolders(int mode);
// The rows of every folder of RestoreCategoryFolders that the user can read, the user's own
// first, each with its folder; what killed restores left behind is cleaned up first.
std::vector<BackupRow> ListAllBackupRows(int mode);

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
// nullopt when a field is missing or a date field is out of its range (year 0-9999, month
// 0-12, day 0-31, hour 0-23, minute 0-59, second 0-60) or the kind over 99.
std::optional<RegistryHeaderLine> ParseRegistryHeaderLine(std::string_view text);
// The "파일 이름" column of a registry backup.
std::u16string RegistryFileColumn(const std::string& keySpec, int kind);

} // namespace qz
