#pragma once
// The user-visible texts and debug traces of the backups and the restore, in one place.

#include <string>
#include <string_view>

namespace qz::quarantine_text {

inline constexpr const char* kAppCaption = "BrevanthorixFree";

// Registry backups.
inline constexpr const char* kDescrambleFailed =
    "%s 파일을 복호화에 실패했습니다.\n\n프로그램을 재실행해주시기 바랍니다.";
inline constexpr const char* kSetKindsUnsupported = "SETKEY, SETVALUE 는 아직 지원하지 않습니다.";

// Restoring a file backup.
inline constexpr const char* kRestoreInUseOrNoFolder =
    "%s 파일은 사용 중이거나 오류가 발생하여 복원할 수 없습니다.\n또는 파일을 복원할 "
    "대상폴더가 없기 때문에 오류가 발생하였습니다.";
inline constexpr const char* kRestoreFailed =
    "%s 파일은 사용 중이거나 오류가 발생하여 복원할 수 없습니다.";
inline constexpr const char* kBackupDeleteFailed =
    "%s 파일을 삭제하는데 실패했습니다.\n\n수동으로 삭제해 주시기 바랍니다.";
// The error box when the stored attributes or times cannot be applied.
inline constexpr const char* kStatusApplyFailed =
    "%s 파일의 속성 또는 시간을 복원하는 중 오류가 발생했습니다.";

// Root restores only backups root wrote: a backup another user could have put there is refused.
inline constexpr const char* kRestoreNotRootsBackup =
    "%s 파일은 관리자(root)가 만든 백업이 아니므로 복원하지 않습니다.\n다른 사용자가 넣었을 수 "
    "있는 백업입니다.";
// The restore's target folder cannot be reached safely (a link in the way while running as root,
// or no such folder).
inline constexpr const char* kRestoreTargetUnsafe =
    "%s 파일을 복원할 대상폴더에 안전하게 접근할 수 없어 복원하지 않습니다.";

// The Gabage tab's question before a REGEDIT4 import.
inline constexpr const char* kGabageRestoreQuestion =
    "치료 또는 삭제시 백업해 놓은 파일을 복원하는 기능입니다.\n치료시 손상되거나 삭제한 파일을 "
    "복원하고 싶을 때 사용하실 수 있습니다.\n복원하게 되면 치료 이전의 상태(감염된 상태)로 "
    "되돌려 지므로 주의 바랍니다.\n\n일반적 상황에서는 복원하실 필요 없습니다.\n\n정말로 "
    "복원하시겠습니까?";

// Debug traces of the REGEDIT4 writer.
inline constexpr const char* kTraceNoProgramPath =
    "DaZorid : REG Backup - 백업파일을 생성할수 없습니다.";
inline constexpr const char* kTraceNoRoot = "불필요 치료중 예기치 않은 오류 발생 : gc - 012";

// The REGEDIT4 file's header pieces.
inline constexpr const char* kRegeditHeader = "REGEDIT4\r\n\r\n";
inline constexpr const char* kRegeditTitle = ";\tPc Vorla Registry Backup\r\n\r\n";
inline constexpr const char* kRegeditCreatedBy = ";   Created by %s v%s from computer: %s\r\n";
inline constexpr const char* kRegeditProgramName = "PC Vorla - Registry Backup";
inline constexpr const char* kRegeditProgramVersion = "1.0";
inline constexpr const char* kRegeditCreatedOn = ";   on %s\r\n\r\n";
inline constexpr const char* kRegeditFallbackDate = "Sunday, February 10, 2013 22:20:07";
inline constexpr const char* kRegeditFallbackNameTime = "19960210 221423";

// Restore list columns.
inline constexpr const char* kColumnBackupFile = "백업 파일";
inline constexpr const char* kColumnBackupTime = "백업 일시";
inline constexpr const char* kColumnFileName = "파일 이름";
inline constexpr const char* kColumnThreatName = "바이러스/악성코드 이름";
inline constexpr const char* kColumnLocation = "파일 위치";
inline constexpr const char* kUnknown = "UnKnown";
inline constexpr const char* kRegistry = "Registry";
inline constexpr const char* kUnneededInformation = "불필요 정보";

// A UTF-8 template with one "%s", filled with an 8-bit ANSI text, as wide text.
std::u16string withAnsi(const char* utf8Template, std::string_view ansi);

} // namespace qz::quarantine_text
