#pragma once
// The restore page CSub_Rest (dialog 174, page 7 of the page host): three tabs over the Adware,
// Virus and Gabage backups, the list of backups with check boxes, and refresh, restore and
// delete over quarantine/restore_list_model.h. The list shows the user's own backups and the
// service's that the user may read.

#include "app/ui/shell/function_pages.h"
#include "framework/dialog.h"
#include "quarantine/restore_list_model.h"

namespace qz::controls {
class CxSkinBtn;
class CxSkinListCtrl;
} // namespace qz::controls

namespace qz::app {

class CSub_Rest : public framework::CDialogBase, public PageActivation
{
    Q_OBJECT

public:
    static constexpr int kTemplateId = 174;
    static constexpr int kWidth = 410;
    static constexpr int kHeight = 260;
    static constexpr int kAdwareTabId = 1122;
    static constexpr int kVirusTabId = 1123;
    static constexpr int kGabageTabId = 1124;
    static constexpr int kListId = 1044;
    static constexpr int kRefreshId = 1039;
    static constexpr int kRestoreId = 1033;
    static constexpr int kDeleteId = 1042;

    explicit CSub_Rest(QWidget* parent = nullptr, RestoreListModel::Lister lister = {});
    ~CSub_Rest() override;

    int mode() const { return m_model.mode(); }
    // What the tabs, the refresh, restore and delete buttons do.
    void SelectMode(int mode);
    void OnRefresh();
    RestoreCommandReport OnRestore();
    int OnDelete();

    controls::CxSkinListCtrl* list() const { return m_list; }
    const RestoreListModel& model() const { return m_model; }
    // Ticks a row's check box, as a click on it does.
    void checkRow(int row, bool checked = true);

    void onPageSelected() override;
    bool PreTranslateMessage(const MSG& message) override;

protected:
    bool OnInitDialog() override;

private:
    void createControls();
    void showRows();
    void readChecks();

    RestoreListModel m_model;
    bool m_initialised = false;
    controls::CxSkinBtn* m_tabs[3] = {};
    controls::CxSkinListCtrl* m_list = nullptr;
};

} // namespace qz::app
