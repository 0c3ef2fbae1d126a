/*
 * Shows the startup entries on three tabs and passes the user's actions to m_model. Data flows
 * from m_model.fill into m_rows and from there into the list, whose rows keep the same order.
 * Ticks live only in the list until readChecks copies them back, which has to happen before m_rows
 * is handed to the model. The fix switch is applied when the page opens and again when it ends,
 * while finish makes sure that the closing work is done once.
 */
#include "app/ui/tools/msconfig_page.h"

#include <QCheckBox>
#include <QHeaderView>

#include "common/settings.h"
#include "controls/skin_button.h"
#include "controls/skin_list.h"
#include "framework/fonts.h"
#include "framework/keys.h"
#include "platform/debug.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "records/write_log.h"

namespace qz::app {
namespace {

using tools::startup::kTabExcluded;
using tools::startup::kTabRun;
using tools::startup::kTabSaved;

constexpr QRect kTabPlaces[3] = {{1, 1, 136, 24}, {137, 1, 136, 24}, {273, 1, 136, 24}};
constexpr int kTabFaces[3][2] = {{7051, 7050}, {7035, 7052}, {7037, 7036}};
constexpr QRect kFixPlace(1, 35, 125, 12);
constexpr QRect kFirstPlace(256, 35, 74, 19);
constexpr QRect kSecondPlace(335, 35, 74, 19);
constexpr QRect kListPlace(1, 55, 408, 204);
constexpr int kTooltipMs = 10000;

// Faces of 1027 and 1028 per tab (normal, hover); 0 = hidden.
constexpr int kFirstFaces[3][2] = {{5024, 5042}, {0, 0}, {5032, 5031}};
// This button has a face on every tab, so SelectTab skins it without the zero test that the first
// button needs.
constexpr int kSecondFaces[3][2] = {{7026, 7027}, {5030, 5029}, {7028, 7029}};

const QString kTabTips[3] = {
    QStringLiteral("시작 프로그램 항목 입니다."),
    QStringLiteral("시작 프로그램 고정시 적용되는 항목입니다."),
    QStringLiteral("시작 프로그램 고정시 삭제 되어진 항목입니다."),
};
const QString kFixTip = QStringLiteral(
    "시작 프로그램을 고정할수 있는 기능입니다.\n기능 활성화 시 시작 프로그램 중 사용자가 "
    "저장해둔 내용 이외는 모두 제외 시켜 버립니다.");
const QString kFirstTips[3] = {
    QStringLiteral("시작 프로그램 고정 기능 활성화 시 정리 후 적용될수 있도록 저장해 둡니다."),
    QString(),
    QStringLiteral("제외 되었던 항목을 다시 시작 프로그램으로 복원합니다."),
};
const QString kSecondTips[3] = {
    QStringLiteral("시작 프로그램에서 제외 되어 더 이상 윈도우 시작 시 작동 못하도록 합니다."),
    QStringLiteral("저장된 항목을 삭제해 버림니다."),
    QStringLiteral("제외 된 항목을 완전히 삭제 해버립니다."),
};
const QString kFixText = QStringLiteral("시작 프로그램 고정");
const QString kReadOnlyTip =
    QStringLiteral("systemd 사용자 유닛: 세션과 함께 시작하며 여기서는 바꿀 수 없습니다.");
const QString kTextFace = QStringLiteral("굴림");

// Only the presence of the file counts. It is looked up for each trace line, so tracing can be
// switched while the program runs.
bool debugMarker()
{
    return files::exists(paths::join(paths::programFolder(), "Debug_QzFree.ini"));
}

void trace(const char* step)
{
    if (debugMarker())
        debug::output(std::string_view(step));
}

} // namespace

CSub_Msconfig::CSub_Msconfig(QWidget* parent) : CDialogBase(kTemplateId, kWidth, kHeight, parent)
{
    createControls();
}

// Covers a page that is destroyed without WM_DESTROY having reached it; if finish has already run,
// this call does nothing.
CSub_Msconfig::~CSub_Msconfig()
{
    finish();
}

// The order of the placeControl calls matters, because radio button groups follow the order of the
// controls.
void CSub_Msconfig::createControls()
{
    setFont(framework::windowsFont(kTextFace, 12));
    for (int i = 0; i < 3; ++i) {
        // WS_GROUP on the first button alone puts the three radio buttons in one group, so they
        // exclude each other.
        const DWORD style = controls::BS_AUTORADIOBUTTON | (i == 0 ? controls::WS_GROUP : 0);
        m_tabs[i] = placeControl(kRunTabId + i, new controls::CxSkinBtn(style), kTabPlaces[i]);
        m_tabs[i]->setToolTip(kTabTips[i]);
        m_tabs[i]->setToolTipDuration(kTooltipMs);
        m_tabs[i]->setCursor(Qt::PointingHandCursor);
        // The handler runs long after the loop has ended, so it captures its own copy of the
        // number.
        const int tab = i;
        onCommand(kRunTabId + i, [this, tab] { SelectTab(tab); });
    }
    // The fix box comes before the buttons, so the tab group ends at the third tab.
    m_fix = placeControl(kFixId, new QCheckBox(kFixText), kFixPlace);
    m_fix->setToolTip(kFixTip);
    m_fix->setToolTipDuration(kTooltipMs);
    m_fix->setCursor(Qt::PointingHandCursor);
    // WS_GROUP here starts a new group, which closes the one holding the tabs.
    m_first = placeControl(kFirstId, new controls::CxSkinBtn(controls::WS_GROUP), kFirstPlace);
    m_second = placeControl(kSecondId, new controls::CxSkinBtn, kSecondPlace);
    for (auto* button : {m_first, m_second}) {
        button->setCursor(Qt::PointingHandCursor);
        button->setToolTipDuration(kTooltipMs);
    }
    m_list = placeControl(kListId, new controls::CxSkinListCtrl, kListPlace);
    m_list->setCursor(Qt::PointingHandCursor);
    m_list->SetBkColor(Qt::white);
    m_list->SetTextColor(Qt::black);
    m_list->setRootIsDecorated(false);
    m_list->header()->setMinimumSectionSize(
        10); // the check box column is narrower than Qt's default
    m_list->InsertColumn(0, QString(), 25);
    m_list->setColumnWidth(0, 25);
    m_list->InsertColumn(1, QStringLiteral("이  름"), 130);
    m_list->InsertColumn(2, QStringLiteral("데이터"), 200);
    m_list->InsertColumn(3, QStringLiteral("위  치"), kListPlace.width() - 340);

    onCommand(kFirstId, [this] { OnFirst(); });
    onCommand(kSecondId, [this] { OnSecond(); });
    // Records and stores the choice but does not apply it: m_model.fix() runs in finish, or when
    // the page is next opened with the setting on.
    onCommand(kFixId, [this] {
        m_fixing = m_fix->isChecked();
        settings::writeText(settings::settingsFilePath(), settings::keys::AutoClean,
                            m_fixing ? settings::kTrue : settings::kFalse);
    });
    onMessage(WM_DESTROY, [this](WPARAM, LPARAM) {
        finish();
        return LRESULT{0};
    });
}

// Marks the page as initialised, which is what allows finish to write the setting later. The Run
// tab is filled before the switch is read, so the page has content whether or not fixing is on.
bool CSub_Msconfig::OnInitDialog()
{
    trace("CSub_Msconfig::OnInitDialog() - 0");
    m_initialised = true;
    m_tabs[0]->SetCheck(1);
    SelectTab(kTabRun);
    const std::u16string autoClean =
        settings::readText(settings::settingsFilePath(), settings::keys::AutoClean,
                           settings::defaults::StartupAutoClean);
    if (settings::isOn(autoClean)) {
        m_fixing = true;
        m_fix->setChecked(true);
        // Fixing can change the entries already listed, so the tab must be filled again
        // afterwards.
        m_model.fix();
        fillList(); // the Run tab as fixing left it
    } else {
        m_fix->setChecked(false);
    }
    m_fix->hide();
    trace("CSub_Msconfig::OnInitDialog() - 10");
    return CDialogBase::OnInitDialog();
}

// Called from both WM_DESTROY and the destructor; the first call sets m_finished and the second
// returns at once. With the switch on, the entries are fixed once more, which takes in changes
// made while the page was open.
void CSub_Msconfig::finish()
{
    if (m_finished || !m_initialised)
        return; // a page never shown leaves the switch as it is
    m_finished = true;
    if (m_fixing)
        m_model.fix();
    settings::writeText(settings::settingsFilePath(), settings::keys::AutoClean,
                        m_fixing ? settings::kTrue : settings::kFalse);
}

// The tab number indexes the face and tip tables, so a number outside the three tabs is ignored
// before anything changes. It also refills the list, so selecting the current tab again reloads
// it.
void CSub_Msconfig::SelectTab(int tab)
{
    if (tab < kTabRun || tab > kTabExcluded)
        return;
    m_tab = tab;
    // The tab's own check at once; the group's posted unchecks would come a message later.
    for (int i = 0; i < 3; ++i)
        if (m_tabs[i]->GetCheck() != (i == tab ? 1 : 0))
            m_tabs[i]->SetCheck(i == tab ? 1 : 0);
    for (int i = 0; i < 3; ++i)
        m_tabs[i]->SetSkin(kTabFaces[i][0], kTabFaces[i][1], kTabFaces[i][0], kTabFaces[i][0], 0, 0,
                           controls::CxSkinBtn::Stretch, 0, 0);
    m_first->setToolTip(kFirstTips[tab]);
    m_second->setToolTip(kSecondTips[tab]);
    // A face of 0 marks a tab where the button is hidden, so there is nothing to load.
    if (kFirstFaces[tab][0])
        m_first->SetSkin(kFirstFaces[tab][0], kFirstFaces[tab][1], kFirstFaces[tab][1],
                         kFirstFaces[tab][0], 0, 0, controls::CxSkinBtn::Stretch, 0, 0);
    m_second->SetSkin(kSecondFaces[tab][0], kSecondFaces[tab][1], kSecondFaces[tab][1],
                      kSecondFaces[tab][0], 0, 0, controls::CxSkinBtn::Stretch, 0, 0);
    m_fix->setVisible(tab == kTabSaved);
    m_first->setVisible(tab != kTabSaved);
    fillList();
}

// Replaces m_rows with what the model holds for the current tab, so ticks not yet acted on are
// lost. Use showRows to redraw the present rows instead.
void CSub_Msconfig::fillList()
{
    m_rows = m_model.fill(m_tab);
    showRows();
}

// Rebuilds the list from m_rows in the same order. readChecks and checkRow depend on this, as they
// use an index into m_rows as the list position.
void CSub_Msconfig::showRows()
{
    m_list->DeleteAllItems();
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        const auto& row = m_rows[i];
        const int at = m_list->InsertItem(static_cast<int>(i), QString());
        m_list->SetItemText(at, 1, QString::fromStdU16String(row.name));
        m_list->SetItemText(at, 2, QString::fromStdU16String(row.data));
        m_list->SetItemText(at, 3, QString::fromStdU16String(row.location));
        QTreeWidgetItem* item = m_list->topLevelItem(at);
        if (row.readOnly) {
            // Read-only rows lose the checkable flag and are given no check state, so the user
            // cannot pick them for an action.
            item->setFlags(item->flags() & ~Qt::ItemIsUserCheckable);
            for (int column = 0; column < 4; ++column) {
                item->setForeground(column, QColor(0x80, 0x80, 0x80));
                item->setToolTip(column, kReadOnlyTip);
            }
        } else {
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(0, row.checked ? Qt::Checked : Qt::Unchecked);
            // Long data is cut for the tip only: of 500 characters the tip has the first 300,
            // while the column is given the whole text.
            item->setToolTip(2, QString::fromStdU16String(row.data).left(300));
        }
    }
}

// Copies the ticks from the list into m_rows. A read-only row or a missing list item counts as
// unticked, so neither is passed to the model as chosen.
void CSub_Msconfig::readChecks()
{
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        const QTreeWidgetItem* item = m_list->topLevelItem(static_cast<int>(i));
        m_rows[i].checked = item && !m_rows[i].readOnly && item->checkState(0) == Qt::Checked;
    }
}

// The reference is to m_rows itself, so switching tabs changes what the caller sees. Copy the rows
// to keep them.
const std::vector<tools::startup::Row>& CSub_Msconfig::rows()
{
    readChecks();
    return m_rows;
}

// Ticks the first changeable row with this name; later rows of the same name stay as they are.
// Only the list is changed, and readChecks carries the tick into m_rows. False means that no
// changeable row has the name.
bool CSub_Msconfig::checkRow(const QString& name, bool checked)
{
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        if (QString::fromStdU16String(m_rows[i].name) != name || m_rows[i].readOnly)
            continue;
        m_list->topLevelItem(static_cast<int>(i))
            ->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
        return true;
    }
    return false;
}

void CSub_Msconfig::log(const char16_t* contents)
{
    records::WriteLog({records::kLogUtil, 2, tools::startup::kLogName, contents});
}

// Saves the rows on the Run tab and restores them on the excluded tab. The ticks are read first
// because the model sees only m_rows, and the list is then redrawn from m_rows without a new fill.
void CSub_Msconfig::OnFirst()
{
    readChecks();
    if (m_tab == kTabRun) {
        m_model.save(m_rows);
        log(tools::startup::kLogSave);
    } else if (m_tab == kTabExcluded) {
        m_model.restore(m_rows);
        log(tools::startup::kLogRestore);
    } else {
        return; // hidden on the saved tab
    }
    showRows();
}

// Excludes on the Run tab and removes on the other two, where only the log text differs between
// saved and excluded entries.
void CSub_Msconfig::OnSecond()
{
    readChecks();
    if (m_tab == kTabRun) {
        m_model.exclude(m_rows);
        log(tools::startup::kLogExclude);
    } else {
        m_model.remove(m_rows);
        log(m_tab == kTabSaved ? tools::startup::kLogDeleteSaved
                               : tools::startup::kLogDeleteExcluded);
    }
    showRows();
}

bool CSub_Msconfig::PreTranslateMessage(const MSG& message)
{
    // Page keys stop here, so the base dialog does not act on them.
    if (framework::isPageKey(message))
        return true;
    return CDialogBase::PreTranslateMessage(message);
}

} // namespace qz::app
