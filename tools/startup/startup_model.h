#pragma once
// The startup-programs page's work without its window: the three lists (Run, RunFile\Save,
// RunFile\Exclusion of both roots) through CMyReg, the commands on checked rows, and the fixing
// of the startup programs. The Run keys are the XDG autostart views (autostart_view.h), which
// this object installs for its life. Exclusion and Save keep the whole desktop file of an entry
// beside its value (REG_BINARY under the key's "Entries" subkey), so that a restore writes back
// the same file.

#include <string>
#include <vector>

#include "tools/privacy/my_reg.h"
#include "tools/startup/autostart_view.h"

namespace qz::tools::startup {

inline constexpr char16_t kExclusionKey[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunFile\\Exclusion";
inline constexpr char16_t kSaveKey[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunFile\\Save";
// The subkey of Exclusion and Save holding the whole entries.
inline constexpr char16_t kEntriesSubkey[] = u"Entries";

inline constexpr char16_t kLocalMachinePrefix[] = u"HKEY_LOCAL_MACHINE\\";
inline constexpr char16_t kCurrentUserPrefix[] = u"HKEY_CURRENT_USER\\";

// The tabs.
inline constexpr int kTabRun = 0;
inline constexpr int kTabSaved = 1;
inline constexpr int kTabExcluded = 2;

// The utility log: category and the contents of each command.
inline constexpr char16_t kLogName[] = u"시작프로그램 정리";
inline constexpr char16_t kLogSave[] = u"RUN 항목 저장 항목으로 복사";
inline constexpr char16_t kLogExclude[] = u"Run 항목 제외 항목으로 이동";
inline constexpr char16_t kLogDeleteSaved[] = u"저장 항목 삭제";
inline constexpr char16_t kLogRestore[] = u"제외된 항목 Run 항목으로 다시 적용";
inline constexpr char16_t kLogDeleteExcluded[] = u"제외 항목 완전 삭제";

// One row of the list.
struct Row
{
    std::u16string name;
    std::u16string data;
    std::u16string location; // "HKEY_LOCAL_MACHINE\..." / "HKEY_CURRENT_USER\..." or a unit's
    bool checked = false;
    bool readOnly = false; // a systemd user unit: shown, never changed
};

// The location text of a systemd user unit row.
std::u16string unitLocation(const SessionUnit& unit);

class StartupModel
{
public:
    StartupModel();

    // The rows of a tab: the key under HKEY_LOCAL_MACHINE, then under HKEY_CURRENT_USER, in
    // enumeration order, unchecked; the Run tab ends with the session's systemd user units.
    std::vector<Row> fill(int tab);

    // The commands, going through the rows from the last to the first; a row a command took
    // away is removed from `rows`. Read-only rows are left alone.
    void save(std::vector<Row>& rows);
    void exclude(std::vector<Row>& rows);
    void restore(std::vector<Row>& rows);
    void remove(std::vector<Row>& rows);
    // Fixing: every Run entry of both roots excluded, then every saved entry put back in Run.
    void fix();

    // Splits a location into its root and key path; false for any other text.
    static bool parseLocation(const std::u16string& location, HKEY& root, std::u16string& key);
    // The key path a tab lists.
    static const char16_t* keyOfTab(int tab);

    CMyReg& reg() { return m_reg; }

private:
    void appendKey(std::vector<Row>& rows, HKEY root, const char16_t* key);
    void excludeRow(const Row& row);

    AutostartViews m_views;
    CMyReg m_reg;
};

} // namespace qz::tools::startup
