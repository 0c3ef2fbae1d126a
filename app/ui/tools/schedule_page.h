#pragma once
// CSub_Schedule: the scheduler page (dialog 137, page 4 of the page host) and its target popup
// (dialog 176). The page keeps the Schedule list in memory and checks it with timer 800 every
// minute; the rows, texts, due rule and actions are tools/scheduler's.

#include <functional>
#include <memory>
#include <string>

#include "app/ui/shell/shell.h"
#include "framework/dialog.h"
#include "tools/scheduler/schedule.h"
#include "tools/scheduler/system_actions.h"

class QButtonGroup;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QTimeEdit;
class QTreeWidget;

namespace qz::controls {
class CxSkinButton;
}

namespace qz::app {

class CVornTreeCtrl;

// Dialog 176: the drives and folders of the scan-target tree with check marks, and "확인".
class CScheduleTargetPopup : public framework::CDialogBase
{
    Q_OBJECT

public:
    static constexpr int kTemplateId = 176;
    explicit CScheduleTargetPopup(QWidget* parent = nullptr);
    CVornTreeCtrl* tree() const { return m_tree; }
    // The checked drives and folders in the target-list form ("path," each).
    std::u16string targetList() const;

private:
    CVornTreeCtrl* m_tree = nullptr;
};

class CSub_Schedule : public framework::CDialogBase
{
    Q_OBJECT

public:
    static constexpr int kTemplateId = 137;
    static constexpr int kWidth = 410;
    static constexpr int kHeight = 260;
    static constexpr int kNameId = 1085;
    static constexpr int kScanId = 1092, kProgramId = 1093, kShutdownId = 1094;
    static constexpr int kOnceId = 1086, kDailyId = 1087, kWeeklyId = 1088, kMonthlyId = 1089;
    static constexpr int kDateId = 1090, kDayListId = 1101, kTimeId = 1091;
    static constexpr int kTargetButtonId = 1096, kAddId = 1040, kDeleteId = 1042;
    static constexpr int kListId = 1095, kTargetLabelId = 1098;
    static constexpr UINT_PTR kCheckTimer = scheduler::kCheckTimer;

    // What the page reaches outside itself; every empty member takes the system's own.
    struct System
    {
        std::string scheduleFile;                            // default userdata::scheduleFile()
        std::function<bool(std::u16string&)> gameRunning;    // default the game-mode check
        std::function<bool(const std::u16string&)> openPath; // default openWithShell
        std::shared_ptr<scheduler::PowerOffCall> powerOff;   // default logind
        // The target choosers: the popup's list, the file dialog's path; nullopt when cancelled.
        std::function<std::optional<std::u16string>()> chooseFolders;
        std::function<std::optional<std::u16string>()> chooseProgram;
    };

    explicit CSub_Schedule(QWidget* parent = nullptr, MainWindowServices* shell = nullptr,
                           System system = {});
    ~CSub_Schedule() override;

    // The commands, as their buttons do them.
    void chooseTarget();
    void addSchedule();
    void deleteSchedules();
    // What timer 800 does.
    void checkSchedules();
    const std::vector<scheduler::ScheduleEntry>& memoryList() const { return m_list; }
    QTreeWidget* list() const { return m_view; }

    bool PreTranslateMessage(const MSG& message) override;

protected:
    bool OnInitDialog() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Actions;
    void kindChosen(int id);
    void periodChosen(int id);
    void clearTarget();
    void loadList();
    void rebuildMemoryList();
    void appendRow(const scheduler::ListRow& row, bool atTop);
    void handScanOver(const std::u16string& target);
    MainWindowServices* shell() const;

    MainWindowServices* m_shell;
    System m_system;
    std::unique_ptr<Actions> m_actions;
    std::unique_ptr<scheduler::ScheduleChecker> m_checker;
    std::vector<scheduler::ScheduleEntry> m_list;
    std::u16string m_target;

    QLineEdit* m_name = nullptr;
    QButtonGroup* m_kinds = nullptr;
    QButtonGroup* m_periods = nullptr;
    QDateEdit* m_date = nullptr;
    QComboBox* m_days = nullptr;
    QTimeEdit* m_time = nullptr;
    controls::CxSkinButton* m_targetButton = nullptr;
    QTreeWidget* m_view = nullptr;
    QLabel* m_label = nullptr;
};

} // namespace qz::app
