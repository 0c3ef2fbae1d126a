/*
 * Shows the backups of one mode at a time and passes restore and delete on to the model. The
 * constructor builds the controls and ties each button to a method; OnInitDialog then fills the
 * list for the first time. The model holds the mode, the rows and the check marks, and the list is
 * a copy that showRows rebuilds after each change. Ticks made by the user exist in the list items
 * alone until readChecks copies them back, so restore and delete call it first. List row i and
 * model row i must stay the same backup, because the index is their one link.
 */
#include "app/ui/quarantine/restore_page.h"

#include <QHeaderView>
#include <QTreeWidgetItem>

#include "controls/skin_button.h"
#include "controls/skin_list.h"
#include "framework/fonts.h"
#include "framework/keys.h"
#include "quarantine/texts.h"

namespace qz::app {
namespace {

// The tabs touch without a gap: each starts where the one before ends, 1 + 136 = 137 and 137 + 136
// = 273. The index here is also the index in kTabFaces and the mode passed to SelectMode.
constexpr QRect kTabPlaces[3] = {{1, 1, 136, 24}, {137, 1, 136, 24}, {273, 1, 136, 24}};
// Faces of the tabs: normal, checked.
constexpr int kTabFaces[3][2] = {{7049, 7048}, {7047, 7046}, {7045, 7044}};
constexpr QRect kListPlace(1, 55, 408, 204);
struct ButtonPlace
{
    int id;
    QRect place;
    int normal;
    int hover;
};
// The buttons are 74 pixels wide and 75 apart (180, 255, 330), which leaves one pixel between
// them.
constexpr ButtonPlace kButtons[] = {
    {CSub_Rest::kRefreshId, {180, 35, 74, 19}, 5028, 5027},
    {CSub_Rest::kRestoreId, {255, 35, 74, 19}, 5032, 5031},
    {CSub_Rest::kDeleteId, {330, 35, 74, 19}, 5030, 5029},
};
const QString kTextFace = QStringLiteral("굴림");

QString column(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

} // namespace

CSub_Rest::CSub_Rest(QWidget* parent, RestoreListModel::Lister lister)
    : CDialogBase(kTemplateId, kWidth, kHeight, parent), m_model(std::move(lister))
{
    createControls();
}

CSub_Rest::~CSub_Rest() = default;

void CSub_Rest::createControls()
{
    setFont(framework::windowsFont(kTextFace, 12));
    for (int i = 0; i < 3; ++i) {
        // WS_GROUP on the first tab opens a radio group that, by the Windows dialog rule, runs to
        // the next control with the same style. The refresh button carries it again, so the three
        // tabs are exclusive among themselves and the push buttons stay out of the group.
        const DWORD style = controls::BS_AUTORADIOBUTTON | (i == 0 ? controls::WS_GROUP : 0);
        m_tabs[i] = placeControl(kAdwareTabId + i, new controls::CxSkinBtn(style), kTabPlaces[i]);
        m_tabs[i]->setCursor(Qt::PointingHandCursor);
        m_tabs[i]->SetSkin(kTabFaces[i][0], kTabFaces[i][1], kTabFaces[i][0], kTabFaces[i][0], 0, 0,
                           controls::CxSkinBtn::Stretch, 0, 0);
        // The handler outlives the loop, so it captures its own copy of the number; a reference to
        // i would dangle. Tab i has the id 1122 + i, so the three tab ids have to stay
        // consecutive.
        const int mode = i;
        onCommand(kAdwareTabId + i, [this, mode] { SelectMode(mode); });
    }
    for (const ButtonPlace& b : kButtons) {
        auto* button = placeControl(
            b.id, new controls::CxSkinBtn(b.id == kRefreshId ? controls::WS_GROUP : 0), b.place);
        button->setCursor(Qt::PointingHandCursor);
        button->SetSkin(b.normal, b.hover, b.hover, b.normal, 0, 0, controls::CxSkinBtn::Stretch, 0,
                        0);
    }
    onCommand(kRefreshId, [this] { OnRefresh(); });
    // The report, like the count from OnDelete, is for callers that use the method directly; a
    // click has no use for it.
    onCommand(kRestoreId, [this] { (void)OnRestore(); });
    onCommand(kDeleteId, [this] { (void)OnDelete(); });

    m_list = placeControl(kListId, new controls::CxSkinListCtrl, kListPlace);
    m_list->setCursor(Qt::PointingHandCursor);
    m_list->SetBkColor(Qt::white);
    m_list->SetTextColor(Qt::black);
    m_list->setRootIsDecorated(false);
    // Has to come before the widths are set: Qt keeps a section at least as wide as the header's
    // minimum, which depends on the style and may exceed 25.
    m_list->header()->setMinimumSectionSize(10); // the check box column is 25 pixels
    using namespace quarantine_text;
    m_list->InsertColumn(0, QString(), 25);
    m_list->setColumnWidth(0, 25);
    m_list->InsertColumn(1, column(kColumnBackupFile), 82);
    m_list->InsertColumn(2, column(kColumnBackupTime), 115);
    m_list->InsertColumn(3, column(kColumnFileName), 70);
    m_list->InsertColumn(4, column(kColumnThreatName), 120);
    m_list->InsertColumn(5, column(kColumnLocation), kListPlace.width() - 360);
}

// Sets the flag that lets onPageSelected refresh, then loads the first mode, so the list is filled
// before the base class finishes the initialisation.
bool CSub_Rest::OnInitDialog()
{
    m_initialised = true;
    m_tabs[0]->SetCheck(1);
    SelectMode(kModeAdware);
    return CDialogBase::OnInitDialog();
}

// A selection that arrives before OnInitDialog is ignored, since that method does the first fill
// itself.
void CSub_Rest::onPageSelected()
{
    // Backups made since the page was last shown appear without a click on refresh.
    if (m_initialised)
        OnRefresh();
}

// A mode outside the three tabs is ignored and leaves both the tabs and the rows as they were.
void CSub_Rest::SelectMode(int mode)
{
    if (mode < kModeAdware || mode > kModeGabage)
        return;
    // Works for a click, where the radio button may have switched itself already, and for a call
    // from code. Going from mode 0 to 2 by a call clears tab 0, sets tab 2 and leaves tab 1
    // untouched.
    for (int i = 0; i < 3; ++i)
        if (m_tabs[i]->GetCheck() != (i == mode ? 1 : 0))
            m_tabs[i]->SetCheck(i == mode ? 1 : 0);
    m_model.setMode(mode);
    showRows();
}

void CSub_Rest::OnRefresh()
{
    m_model.refresh();
    showRows();
}

// Throws the items away and builds them again from the model, so the selection is lost and the
// boxes show the model's marks, not ticks that readChecks has yet to copy.
void CSub_Rest::showRows()
{
    m_list->DeleteAllItems();
    const auto& rows = m_model.rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const BackupRow& row = rows[i];
        const int at = m_list->InsertItem(static_cast<int>(i), QString());
        m_list->SetItemText(at, 1, QString::fromStdU16String(row.backupFile));
        m_list->SetItemText(at, 2, QString::fromStdU16String(row.backupTime));
        m_list->SetItemText(at, 3, QString::fromStdU16String(row.fileName));
        m_list->SetItemText(at, 4, QString::fromStdU16String(row.threatName));
        m_list->SetItemText(at, 5, QString::fromStdU16String(row.location));
        QTreeWidgetItem* item = m_list->topLevelItem(at);
        // The flag lets the user toggle the box; Qt draws the box because a check state is set on
        // the next line.
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, m_model.isChecked(i) ? Qt::Checked : Qt::Unchecked);
        // The columns are narrow: each cell tells its whole text, the first where the backup
        // lies (the user's own folder or the service's).
        item->setToolTip(1, QString::fromStdString(m_model.pathOf(i)));
        // Starts at 2 because column 1 has just been given the backup's path as its tooltip. The
        // loop variable hides the function column() here.
        for (int column = 2; column < 6; ++column)
            item->setToolTip(column, item->text(column));
    }
}

// Copies the boxes into the model by row number, so it must run while the list still matches the
// model's rows. A row without an item counts as unchecked.
void CSub_Rest::readChecks()
{
    for (std::size_t i = 0; i < m_model.size(); ++i) {
        const QTreeWidgetItem* item = m_list->topLevelItem(static_cast<int>(i));
        m_model.setChecked(i, item && item->checkState(0) == Qt::Checked);
    }
}

// Changes the list item alone; the model learns of it at the next readChecks. A row number outside
// the list does nothing, as topLevelItem gives null for it.
void CSub_Rest::checkRow(int row, bool checked)
{
    if (QTreeWidgetItem* item = m_list->topLevelItem(row))
        item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

// The order matters: the ticks are read while the rows still match, the model then acts on them,
// and the list is rebuilt from what the model holds afterwards.
RestoreCommandReport CSub_Rest::OnRestore()
{
    readChecks();
    const RestoreCommandReport report = m_model.restoreChecked();
    showRows();
    return report;
}

// Follows the same three steps as OnRestore and hands back the model's count.
int CSub_Rest::OnDelete()
{
    readChecks();
    const int deleted = m_model.deleteChecked();
    showRows();
    return deleted;
}

// Returning true ends the handling of the message, so keys that isPageKey picks out reach neither
// the base class nor the focused control.
bool CSub_Rest::PreTranslateMessage(const MSG& message)
{
    if (framework::isPageKey(message))
        return true;
    return CDialogBase::PreTranslateMessage(message);
}

} // namespace qz::app
