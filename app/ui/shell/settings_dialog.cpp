/*
 * Builds the settings dialog from a table of boxes and moves the options between the settings file
 * and the controls. The constructor creates the controls and registers the boxes by id in
 * m_buttons. OnInitDialog loads the file into them through showForm; OnOK collects them with
 * form(), saves, and calls the hooks for real-time protection and the scan-target page. The
 * numeric ids link these steps, so an id changed in the table must change in showForm, form and
 * updateEnabling too.
 */
#include "app/ui/shell/settings_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPainter>
#include <QRadioButton>

#include "app/ui/scan/scan_targets_page.h"
#include "common/settings.h"
#include "controls/skin_button.h"
#include "framework/fonts.h"
#include "framework/keys.h"
#include "framework/resources.h"

namespace qz::app {
namespace {

const QString kFace = QStringLiteral("Microsoft Sans Serif");
// 8 points at 96 dots per inch are 8 * 96 / 72 = 10.67 pixels, rounded up to 11.
constexpr int kFontPixels = 11; // 8 points
constexpr int kControlHeight = 15;
constexpr int kTipMs = 10000;

enum class BoxKind { Radio, Check };
// One row per box. The id is its key in m_buttons and must be unique; the position is in client
// pixels, so box 1019 ends at 284 + 100 = 384, just left of the list button at 385.
struct Control
{
    int id;
    BoxKind kind;
    const char16_t* caption;
    int left, top, width;
    const char16_t* tip;
    int group; // radio group: 0 scan method, 1 clean method, 2 engine; -1 none
};

// Every box of the dialog in template order.
constexpr Control kControls[] = {
    {1027, BoxKind::Radio, u"실행파일 검사", 42, 118, 105, u"exe,dll 파일 만 가능", 0},
    {1028, BoxKind::Radio, u"모든파일 검사", 42, 138, 105, u"모든 파일 검사 가능", 0},
    {1029, BoxKind::Check, u"매크로 파일 검사", 57, 158, 115, u"오피스 파일 검사 가능", -1},
    {1030, BoxKind::Check, u"압축파일", 190, 118, 105, u"압축 파일 검사 가능", -1},
    {1053, BoxKind::Check, u"휴리스틱 검사", 190, 138, 105, u"의심파일 검사 가능", -1},
    {1161, BoxKind::Check, u"불필요 정보 검사", 190, 158, 115, u"불필요 검사 가능", -1},
    {1037, BoxKind::Check, u"시스템 복원폴더 검사", 328, 118, 105, u"시스템 복원 폴더 검사 가능",
     -1},
    {1162, BoxKind::Check, u"부팅 후 자동 검사", 328, 138, 135,
     u"프로그램 시작 후 자동 검사를 진행 하도록 설정가능", -1},
    {1055, BoxKind::Radio, u"그대로 두기", 42, 238, 105, u"삭제 되는 항목의 경우 그대로 둠", 1},
    {1056, BoxKind::Radio, u"백업후 삭제", 42, 258, 105, u"삭제 되는 항목의 경우 백업후 삭제", 1},
    {1057, BoxKind::Radio, u"즉시 삭제", 42, 278, 105, u"삭제 되는 항목의 경우 즉시 삭제", 1},
    {1054, BoxKind::Check, u"치료시 백업", 152, 258, 85, u"모든 항목의 치료나 삭제시 백업", -1},
    {1058, BoxKind::Check, u"실시간 감시기 작동", 284, 228, 190, u"실시간 감시기 기능", -1},
    {1035, BoxKind::Radio, u"싱글 검사", 284, 285, 85, u"서비스 엔진으로 검사", 2},
    {1036, BoxKind::Radio, u"듀얼 검사", 391, 285, 85, u"Brevanthorix/서비스 엔진 검사", 2},
    {1014, BoxKind::Check, u"부팅 시 자동 업데이트", 42, 358, 190, u"부팅과 함께 업데이트 진행",
     -1},
    {1015, BoxKind::Check, u"업데이트 창 숨기기", 57, 378, 190, u"부팅 업데이트 시 창 숨기기", -1},
    {1018, BoxKind::Check, u"예약 검사 창 숨기기", 284, 353, 190, u"예약 검사 진행시 창 숨기기",
     -1},
    {1019, BoxKind::Check, u"게임모드 실행", 284, 383, 100,
     u"게임 상태 일때 프로그램 동작을 최소화 함", -1},
};
// The position in this array is what the form stores: 0 stands for 5 minutes and 5 for 2 hours.
// Reordering the items would change the meaning of settings already saved.
const char16_t* const kDelayItems[6] = {u"5분", u"10분", u"20분", u"30분", u"1시간", u"2시간"};
constexpr char16_t kDelayTip[] = u"프로그램 시작 후 자동으로 검사 시작하는 시간";

QString q(const char16_t* text)
{
    return QString::fromUtf16(text);
}

} // namespace

CQzFree_Setting::CQzFree_Setting(Hooks hooks, QWidget* parent)
    : CDialogBase(kTemplateId, kWidth, kHeight, parent), m_hooks(std::move(hooks))
{
    createControls();
}

CQzFree_Setting::~CQzFree_Setting() = default;

void CQzFree_Setting::createControls()
{
    setFont(framework::windowsFont(kFace, kFontPixels));
    // Tips wrap at 300 pixels.
    setStyleSheet(QStringLiteral("QToolTip { max-width: 300px; }"));
    // Radio buttons that share a parent exclude one another by default. Three groups keep the
    // choices apart, so that picking a clean method does not clear the scan method.
    QButtonGroup* groups[3] = {new QButtonGroup(this), new QButtonGroup(this),
                               new QButtonGroup(this)};
    for (const Control& c : kControls) {
        QAbstractButton* box = c.kind == BoxKind::Radio
                                   ? static_cast<QAbstractButton*>(new QRadioButton(q(c.caption)))
                                   : new QCheckBox(q(c.caption));
        placeControl(c.id, box, QRect(c.left, c.top, c.width, kControlHeight));
        box->setToolTip(q(c.tip));
        box->setToolTipDuration(kTipMs);
        box->setCursor(Qt::PointingHandCursor);
        if (c.group >= 0)
            groups[c.group]->addButton(box, c.id);
        m_buttons[c.id] = box;
    }
    // Kept from the template, never shown, read or written.
    for (const auto& [id, caption] : {std::pair{1016, u"업데이트 완료 후, 정보 보기"},
                                      std::pair{1048, u"오른버튼 검사 설정"}}) {
        // These two stay out of m_buttons, so button(1016) returns null and form() cannot read
        // them.
        auto* hidden = placeControl(id, new QCheckBox(q(caption)), QRect(0, 0, 10, kControlHeight));
        hidden->setEnabled(false);
        hidden->hide();
    }
    m_bootLabel =
        placeControl(1115, new QLabel(QStringLiteral("부팅")), QRect(328, 161, 25, kControlHeight));
    m_delay = placeControl(kDelayListId, new QComboBox, QRect(354, 158, 50, kControlHeight));
    for (const char16_t* item : kDelayItems)
        m_delay->addItem(q(item));
    m_delay->setToolTip(q(kDelayTip));
    m_delay->setToolTipDuration(kTipMs);
    m_delay->setCursor(Qt::PointingHandCursor);
    m_afterLabel = placeControl(1116, new QLabel(QStringLiteral("후 검사 시작")),
                                QRect(408, 161, 75, kControlHeight));

    struct Skinned
    {
        int id;
        const char16_t* caption;
        QRect place;
        int normal, hover;
    } const skinned[] = {
        {kGameListId, u"리스트", {385, 383, 44, 15}, 7034, 7033},
        {IDOK, u"확인", {170, 430, 80, 26}, 7024, 7023},
        {IDCANCEL, u"취소", {270, 430, 80, 26}, 7024, 7023},
    };
    for (const Skinned& s : skinned) {
        auto* b = placeControl(s.id, new controls::CxSkinBtn, s.place);
        b->setText(q(s.caption));
        b->setFont(framework::windowsFont(kFace, kFontPixels));
        b->SetTextColor(QColor(0x1F, 0x29, 0x37));
        b->SetSkin(s.normal, s.normal, s.hover, 0, 0, 0, controls::CxSkinBtn::Stretch, 0, 0);
        b->setCursor(Qt::PointingHandCursor);
    }
    // updateEnabling only derives states from the checks, so it does no harm if a click reaches it
    // through both the command and the toggled signal.
    onCommand(1027, [this] { updateEnabling(); });
    onCommand(1028, [this] { updateEnabling(); });
    onCommand(1162, [this] { updateEnabling(); });
    // Qt's own clicks reach the same handlers.
    for (int id : {1027, 1028, 1162})
        connect(m_buttons[id], &QAbstractButton::toggled, this, [this] { updateEnabling(); });
    onCommand(kGameListId, [this] {
        if (m_hooks.openGameList)
            m_hooks.openGameList(this);
    });
}

bool CQzFree_Setting::OnInitDialog()
{
    CDialogBase::OnInitDialog();
    setClientSize(kWidth, kHeight);
    CenterWindow();
    m_background = framework::loadBitmap(kBackgroundBitmap, QSize(kWidth, kHeight));
    showForm(settings::loadSettingsForm(settings::settingsFilePath()));
    return true;
}

void CQzFree_Setting::showForm(const settings::SettingsForm& f)
{
    m_buttons[1027]->setChecked(f.scanMethod == 1);
    // Any method other than 1 shows as all files. A stored 0 therefore checks 1028, and form()
    // returns it as 2 on OK.
    m_buttons[1028]->setChecked(f.scanMethod != 1);
    m_buttons[1029]->setChecked(f.scanMacro);
    m_buttons[1030]->setChecked(f.scanCompress);
    m_buttons[1053]->setChecked(f.scanHeuristic);
    m_buttons[1161]->setChecked(f.scanGarbage);
    m_buttons[1037]->setChecked(f.scanRestore);
    m_buttons[1162]->setChecked(f.autoScan);
    // Takes 0 to 5; any other index leaves nothing selected, and form() then returns -1.
    m_delay->setCurrentIndex(f.autoScanItem);
    // The three ids are consecutive: 0 gives 1055, 1 gives 1056, 2 gives 1057. The value must stay
    // in that range, because 3 would tick the real-time box 1058.
    m_buttons[1055 + f.cleanMethod]->setChecked(true);
    m_buttons[1054]->setChecked(f.cleanBackup);
    m_buttons[1058]->setChecked(f.realTime);
    m_buttons[f.dualEngine ? 1036 : 1035]->setChecked(true);
    m_buttons[1014]->setChecked(f.updateBooting);
    m_buttons[1015]->setChecked(f.updateHide);
    m_buttons[1018]->setChecked(f.scheduleBack);
    m_buttons[1019]->setChecked(f.gameMode);
    // toggled fires only when a check changes, so loading values already shown would run no
    // handler. This call settles the enabled states in either case.
    updateEnabling();
}

void CQzFree_Setting::updateEnabling()
{
    // Macro scanning can be chosen only while executable-only scanning is off. Disabling keeps the
    // tick, so form() still reports scanMacro as it was.
    m_buttons[1029]->setEnabled(!m_buttons[1027]->isChecked());
    const bool delay = !m_buttons[1162]->isChecked();
    m_delay->setEnabled(delay);
    m_bootLabel->setEnabled(delay);
    m_afterLabel->setEnabled(delay);
}

settings::SettingsForm CQzFree_Setting::form() const
{
    auto on = [this](int id) { return m_buttons.at(id)->isChecked(); };
    settings::SettingsForm f;
    f.scanMethod = on(1027) ? 1 : on(1028) ? 2 : 0;
    f.scanMacro = on(1029);
    f.scanCompress = on(1030);
    f.scanHeuristic = on(1053);
    f.scanGarbage = on(1161);
    f.scanRestore = on(1037);
    f.autoScan = on(1162);
    f.autoScanItem = m_delay->currentIndex();
    f.cleanMethod = on(1057) ? 2 : on(1056) ? 1 : 0;
    f.cleanBackup = on(1054);
    f.realTime = on(1058);
    // 1035 and 1036 exclude each other, so reading one of them is enough.
    f.dualEngine = !on(1035);
    f.updateBooting = on(1014);
    f.updateHide = on(1015);
    f.scheduleBack = on(1018);
    f.gameMode = on(1019);
    return f;
}

// Knows the boxes of the table only; the ids of the list, the labels and the skinned buttons give
// null.
QAbstractButton* CQzFree_Setting::button(int id) const
{
    const auto found = m_buttons.find(id);
    return found == m_buttons.end() ? nullptr : found->second;
}

void CQzFree_Setting::OnOK()
{
    (void)settings::saveSettingsForm(settings::settingsFilePath(), form(), [this](bool wanted) {
        // Only a change of the box switches; the main window's switch writes the key, the tray
        // icon and the home page's box, and refuses when the service has no file filter.
        const bool current = m_hooks.realTimeOn ? m_hooks.realTimeOn() : wanted;
        // With the home page's box on and this dialog's box cleared, wanted is false and current
        // true, so the switch is called with false. Without realTimeOn, current equals wanted and
        // nothing is switched.
        if (wanted != current && m_hooks.setRealTime)
            m_hooks.setRealTime(wanted);
    });
    // Must follow the save, because the page reads its options from the settings file.
    if (m_hooks.refreshScanTargets)
        m_hooks.refreshScanTargets();
    CDialogBase::OnOK();
}

bool CQzFree_Setting::PreTranslateMessage(const MSG& message)
{
    if (framework::isPageKey(message))
        return true;
    return CDialogBase::PreTranslateMessage(message);
}

void CQzFree_Setting::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    // The pixmap is null until OnInitDialog has loaded it; a plain fill stands in for as long as
    // there is no picture.
    if (m_background.isNull())
        painter.fillRect(rect(), QColor(0xF7, 0xF9, 0xFC));
    else
        painter.drawPixmap(0, 0, m_background);
}

void refreshScanTargetOptions(framework::CDialogBase* page)
{
    // The cast yields null for a null page or a page of another class, and the call then does
    // nothing.
    if (auto* targets = dynamic_cast<CSub_Scan_Node*>(page))
        targets->readOptions();
}

} // namespace qz::app
