/*
 * Builds the home page and turns its clicks into calls on the main window's services and the page
 * host. The constructor makes the controls and reads the button outlines from the skin
 * description; OnInitDialog later takes the faces from that same stored description. A page button
 * selects the page in the host and then has the shell show the host, and the quick scan takes that
 * path too before it sets up and starts the scan page. The shield is painted by the page itself
 * from the real-time box and the availability flag, so a change to either must also repaint it.
 */
#include "app/ui/shell/home_page.h"

#include <algorithm>
#include <array>
#include <vector>
#include <utility>

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>

#include "app/ui/shell/function_pages.h"
#include "app/ui/shell/page_host.h"
#include "app/ui/shell/shell.h"
#include "components/Theme000/theme000.h"
#include "controls/skin_button.h"
#include "controls/skin_static.h"
#include "framework/fonts.h"
#include "framework/keys.h"
#include "framework/resources.h"
#include "framework/theme_library.h"
#include "resources/skin/home_tiles.h"

namespace qz::app {
namespace {

using controls::CxSkinBtn;
using controls::CxSkinButton;
using controls::CxSkinStatic;
using Self = CBrevanthorixFreeMainDlg;

struct ShapedButton
{
    int id;
    QRect place;
};

// In the order of the skin description's records.
constexpr std::array<ShapedButton, 9> kShapedButtons{{
    {Self::kRealTimeId, {460, 45, 188, 129}},
    {Self::kQuickScanId, {420, 297, 256, 172}},
    {Self::kScanTargetsId, {4, 185, 245, 183}},
    {Self::kUpdateId, {249, 297, 171, 71}},
    {Self::kPowerSavingId, {249, 185, 255, 112}},
    {Self::kOptimizationId, {504, 185, 172, 112}},
    {Self::kSchedulerId, {284, 368, 136, 101}},
    {Self::kInformationId, {148, 368, 136, 101}},
    {Self::kStartupId, {4, 368, 144, 101}},
}};

// The buttons that open a function page, and the page.
constexpr std::array<std::pair<int, int>, 6> kPageButtons{{
    {Self::kScanTargetsId, kPageScanTargets},
    {Self::kPowerSavingId, kPagePowerSaving},
    {Self::kOptimizationId, kPageOptimization},
    {Self::kSchedulerId, kPageScheduler},
    {Self::kInformationId, kPageInformation},
    {Self::kStartupId, kPageStartup},
}};

// The two numbers are bitmap ids; OnInitDialog uses the normal one for the pressed face as well.
struct SmallButton
{
    int id;
    QRect place;
    int normal;
    int hover;
};

constexpr std::array<SmallButton, 3> kSmallButtons{{
    {Self::kProductSiteId, {28, 6, 63, 19}, 5051, 5053},
    {Self::kSettingsId, {105, 6, 63, 19}, 5055, 5052},
    {Self::kSupportBoardId, {187, 6, 63, 19}, 5056, 5054},
}};

const QString kScanRunningText = QStringLiteral("검사 진행 중 입니다.");
const QString kScanRunningTitle = QStringLiteral("검사 완료 후 진행해 주세요!");

// A function-local static is made on first use, so a reader can be set without regard to the order
// in which globals are initialised.
SkinDescriptionReader& skinReader()
{
    static SkinDescriptionReader reader;
    return reader;
}

// A reader that was set replaces the library completely: when it returns false, the library is not
// tried. Without one, the skin is asked for only after the library has loaded.
bool readSkinDescription(QzSkinDescription* description)
{
    if (skinReader())
        return skinReader()(description);
    return framework::loadThemeLibrary() && framework::initThemeSkin(description);
}

} // namespace

// Reaches only pages built afterwards, since a page reads its description once, in its
// constructor. The returned reader lets the caller put the earlier one back.
SkinDescriptionReader setSkinDescriptionReader(SkinDescriptionReader reader)
{
    return std::exchange(skinReader(), std::move(reader));
}

std::u16string quickScanSystemFolder()
{
    // The folder of the system's own programs.
    return u"/usr/bin";
}

// The shell is kept by reference and must outlive the page. The controls are made here and not in
// OnInitDialog, so the setters that use m_realTime and m_notice work before the page is
// initialised.
CBrevanthorixFreeMainDlg::CBrevanthorixFreeMainDlg(MainWindowServices& shell, QWidget* parent)
    : CShellPage(kTemplateId, kWidth, kHeight, kBackgroundBitmap, parent), m_shell(shell)
{
    createControls();
}

// Defined here because the header only forward-declares QzSkinDescription, and the unique_ptr
// needs the complete type to delete it.
CBrevanthorixFreeMainDlg::~CBrevanthorixFreeMainDlg() = default;

void CBrevanthorixFreeMainDlg::createControls()
{
    for (const ShapedButton& button : kShapedButtons) {
        const DWORD style =
            button.id == kRealTimeId ? controls::BS_AUTOCHECKBOX : controls::BS_PUSHBUTTON;
        auto* control = placeControl(button.id, new CxSkinButton(style), button.place);
        control->setCursor(Qt::PointingHandCursor);
        if (button.id == kRealTimeId)
            m_realTime = control;
    }
    for (const SmallButton& button : kSmallButtons) {
        auto* control =
            placeControl(button.id, new CxSkinBtn(controls::BS_PUSHBUTTON), button.place);
        control->setCursor(Qt::PointingHandCursor);
    }
    m_notice = placeControl(kNoticeId, new CNoticeLine, CNoticeLine::kPlace);

    // The init capture copies the page index into the lambda; before C++20 a structured binding
    // cannot be captured by its plain name.
    for (const auto& [id, index] : kPageButtons)
        onCommand(id, [this, index = index] { showFunctionPage(index); });
    onCommand(kQuickScanId, [this] { quickScan(); });
    onCommand(kUpdateId, [this] { m_shell.manualUpdate(); });
    // The shell receives the state the box has when the command runs. The shield lies outside the
    // button's control, so it needs a repaint of its own.
    onCommand(kRealTimeId, [this] {
        m_shell.setRealTimeProtection(isRealTimeChecked());
        update(shieldPlace());
    });
    onCommand(kProductSiteId,
              [this] { m_shell.openWebPage(MainWindowServices::WebPage::ProductSite); });
    onCommand(kSupportBoardId,
              [this] { m_shell.openWebPage(MainWindowServices::WebPage::SupportBoard); });
    onCommand(kSettingsId, [this] { openSettings(); });

    // The shapes come from the skin library when the page is made; without it they stay empty.
    applySkinDescription();
}

// Runs after the buttons are placed, because it looks them up by id. A failed read may have filled
// part of the description, so it is reset to an empty one; m_skin is therefore never null when
// OnInitDialog reads it.
void CBrevanthorixFreeMainDlg::applySkinDescription()
{
    m_skin = std::make_unique<QzSkinDescription>();
    m_skinDescribed = readSkinDescription(m_skin.get());
    if (!m_skinDescribed)
        *m_skin = QzSkinDescription{};
    // Button and record are paired by position alone: reordering kShapedButtons would give the
    // buttons each other's outlines here and each other's faces in OnInitDialog.
    for (std::size_t i = 0; i < kShapedButtons.size(); ++i) {
        const QzSkinButtonRecord& record = m_skin->buttons[i];
        auto* button = dlgItem<CxSkinButton>(kShapedButtons[i].id);
        std::vector<QPoint> outline;
        // The count comes from the skin reader, so it is bounded before it limits the loop: -1
        // gives no points, and a value above kQzSkinMaxPoints is cut to it.
        const int count = std::clamp(record.pointCount, 0, kQzSkinMaxPoints);
        for (int p = 0; p < count; ++p)
            outline.emplace_back(record.points[p].x, record.points[p].y);
        // Fewer than three points (an empty description) leave the whole rectangle clickable.
        button->SetOutline(outline);
    }
}

bool CBrevanthorixFreeMainDlg::OnInitDialog()
{
    // Faces are set once, when the page initialises.
    for (std::size_t i = 0; i < kShapedButtons.size(); ++i) {
        const QzSkinButtonRecord& record = m_skin->buttons[i];
        dlgItem<CxSkinButton>(kShapedButtons[i].id)
            ->SetSkin(record.normal, record.pressed, record.hover, record.disabled, record.focus, 0,
                      CxSkinBtn::Stretch, 0, 0);
    }
    for (const SmallButton& button : kSmallButtons)
        dlgItem<CxSkinBtn>(button.id)->SetSkin(button.normal, button.normal, button.hover, 0, 0, 0,
                                               CxSkinBtn::Copy, 0, 0);
    m_notice->loadBackground();
    return CDialogBase::OnInitDialog();
}

// Held in a QPointer, which turns null when the host is destroyed; pageHost() then goes back to
// searching the parent.
void CBrevanthorixFreeMainDlg::setPageHost(CBrevanthorixFreeSubDlg* pageHost)
{
    m_pageHost = pageHost;
}

// The search covers only direct children of the parent, so a host nested deeper is not found.
// Callers must expect null, as when the page has no parent.
CBrevanthorixFreeSubDlg* CBrevanthorixFreeMainDlg::pageHost() const
{
    if (m_pageHost)
        return m_pageHost;
    // The main window places the page host beside this page.
    if (QWidget* body = parentWidget())
        return body->findChild<CBrevanthorixFreeSubDlg*>(QString(), Qt::FindDirectChildrenOnly);
    return nullptr;
}

bool CBrevanthorixFreeMainDlg::isRealTimeChecked() const
{
    return m_realTime->GetCheck() != 0;
}

void CBrevanthorixFreeMainDlg::setRealTimeChecked(bool checked)
{
    m_realTime->SetCheck(checked ? 1 : 0);
    update(shieldPlace());
}

// Availability is tested first, so a box that is still checked shows Unavailable and not On.
CBrevanthorixFreeMainDlg::Shield CBrevanthorixFreeMainDlg::shieldState() const
{
    if (!m_realTimeAvailable)
        return Shield::Unavailable;
    return isRealTimeChecked() ? Shield::On : Shield::Off;
}

QRect CBrevanthorixFreeMainDlg::shieldPlace()
{
    const skin::HeroShield& shield = skin::kHeroShield;
    return QRect(shield.left, shield.top, shield.width, shield.height);
}

void CBrevanthorixFreeMainDlg::paintEvent(QPaintEvent* event)
{
    // The base class paints first; the shield then goes on top of the background.
    CShellPage::paintEvent(event);
    // The background has no shield of its own: a fixed check mark would claim protection
    // that may be off.
    const skin::HeroShield& shield = skin::kHeroShield;
    const Shield state = shieldState();
    const int face = state == Shield::On    ? shield.on
                     : state == Shield::Off ? shield.off
                                            : shield.unavailable;
    QPainter painter(this);
    painter.drawPixmap(shieldPlace().topLeft(), framework::loadBitmap(face, shieldPlace().size()));
}

// The check state is left as it is, so the shield follows the box again once the switch becomes
// available.
void CBrevanthorixFreeMainDlg::setRealTimeAvailable(bool available)
{
    m_realTimeAvailable = available;
    update(shieldPlace());
    m_realTime->setEnabled(available);
    m_realTime->setToolTip(available ? QString()
                                     : QStringLiteral("실시간 감시를 사용할 수 없습니다: 보호 "
                                                      "서비스에 관리자(root) 권한이 없습니다."));
}

void CBrevanthorixFreeMainDlg::setNoticeText(const QString& text)
{
    m_notice->setText(text);
}

void CBrevanthorixFreeMainDlg::setNoticeLink(const QString& link)
{
    m_notice->setLink(link);
}

void CBrevanthorixFreeMainDlg::setLinkOpener(LinkOpener opener)
{
    m_notice->setLinkOpener(std::move(opener));
}

void CBrevanthorixFreeMainDlg::setOnline(bool online)
{
    m_notice->setOnline(online);
}

// The page is selected before the host is brought up. Without a host the selection is skipped, but
// the shell is still asked to show the host's place.
void CBrevanthorixFreeMainDlg::showFunctionPage(int index)
{
    if (CBrevanthorixFreeSubDlg* host = pageHost())
        host->SelectPage(index);
    m_shell.showMainPage(MainWindowServices::kPageHost);
}

void CBrevanthorixFreeMainDlg::quickScan()
{
    ScanPageOperations* scan = m_shell.scanPage();
    // A click before the page host's timer made the pages: make them now.
    if (!scan)
        if (CBrevanthorixFreeSubDlg* host = pageHost(); host && host->createPages())
            scan = m_shell.scanPage();
    // Ends quietly when no scan page could be made or a scan already runs, leaving the settings of
    // a running scan untouched.
    if (!scan || scan->isScanRunning())
        return;
    scan->PrepareScan();
    // Marked as running before PumpMessages: a second click handled while the messages run finds
    // the flag set and returns above, so it cannot start another scan.
    scan->setScanRunning(true);
    scan->setAllFileTypes(false);
    showFunctionPage(kPageScan);
    PumpMessages();
    // The page may have gone while the messages ran.
    scan = m_shell.scanPage();
    if (!scan)
        return;
    scan->setLocalEngine(false);
    // The scan is narrowed to this one folder: the malware areas are switched off below and only
    // file targets are left on.
    scan->setTargetList(quickScanSystemFolder());
    scan->setFinished(false);
    scan->setUnneededInformation(false);
    scan->setMalwareAreas(false, false, false);
    scan->setFileTargets(true);
    // This scan uses the libraries bound when the scan page was made: no InitEngines.
    scan->RunScan();
}

void CBrevanthorixFreeMainDlg::openSettings()
{
    // Returning here keeps the settings from being opened from this page during a scan; the
    // balloon gives the user the reason.
    if (m_shell.isScanRunning()) {
        m_shell.showBalloon(kScanRunningText, kScanRunningTitle);
        return;
    }
    m_shell.openSettings();
}

} // namespace qz::app
