#pragma once
// The startup-programs page CSub_Msconfig (dialog 139, page 6 of the page host): three tabs
// over the Run, RunFile\Save and RunFile\Exclusion keys of both roots (the Run keys being the
// XDG autostart, tools/startup/autostart_view.h), two command buttons per tab, the fixing switch
// MsConfig/AutoClean and the list of entries with check boxes. The systemd user units that
// start with the session are read-only rows at the end of the Run tab: no check box, grey text.

#include <memory>
#include <vector>

#include <QString>

#include "framework/dialog.h"
#include "tools/startup/startup_model.h"

class QCheckBox;

namespace qz::controls {
class CxSkinBtn;
class CxSkinListCtrl;
} // namespace qz::controls

namespace qz::app {

class CSub_Msconfig : public framework::CDialogBase
{
    Q_OBJECT

public:
    static constexpr int kTemplateId = 139;
    static constexpr int kWidth = 410;
    static constexpr int kHeight = 260;
    static constexpr int kListBackgroundBitmap = 166;
    static constexpr int kRunTabId = 1122;
    static constexpr int kSavedTabId = 1123;
    static constexpr int kExcludedTabId = 1124;
    static constexpr int kFixId = 1030;
    static constexpr int kFirstId = 1027;
    static constexpr int kSecondId = 1028;
    static constexpr int kListId = 1022;

    explicit CSub_Msconfig(QWidget* parent = nullptr);
    ~CSub_Msconfig() override;

    int tab() const { return m_tab; }
    bool fixing() const { return m_fixing; }
    // Switches to a tab (0 Run, 1 saved, 2 excluded), as clicking its button does.
    void SelectTab(int tab);
    // The two buttons of the current tab.
    void OnFirst();
    void OnSecond();
    // The rows shown now, with the list's check marks.
    const std::vector<tools::startup::Row>& rows();
    controls::CxSkinListCtrl* list() const { return m_list; }
    // Ticks the row of a name (tests and keyboard-less use).
    bool checkRow(const QString& name, bool checked = true);

    bool PreTranslateMessage(const MSG& message) override;

protected:
    bool OnInitDialog() override;

private:
    void createControls();
    void fillList();
    void readChecks();
    void showRows();
    void log(const char16_t* contents);
    void finish();

    tools::startup::StartupModel m_model;
    std::vector<tools::startup::Row> m_rows;
    int m_tab = tools::startup::kTabRun;
    bool m_fixing = false;
    bool m_initialised = false;
    bool m_finished = false;
    controls::CxSkinBtn* m_tabs[3] = {};
    controls::CxSkinBtn* m_first = nullptr;
    controls::CxSkinBtn* m_second = nullptr;
    QCheckBox* m_fix = nullptr;
    controls::CxSkinListCtrl* m_list = nullptr;
};

} // namespace qz::app
