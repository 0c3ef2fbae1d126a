/*
 * Builds the page host's controls, creates the function pages late and moves between them. The
 * constructor connects the commands, OnInitDialog loads the button faces and starts a timer, and
 * createPages fills m_pages and selects the first page. An arrow button looks up its target in a
 * table and goes through step, which refuses while a scan runs; SelectPage then does the switch.
 * m_created tells whether m_pages is complete, and m_current is the index from which the tables
 * are read.
 */
#include "app/ui/shell/page_host.h"

#include <array>
#include <string>
#include <utility>

#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

#include "app/ui/shell/advertisement_view.h"
#include "app/ui/shell/function_pages.h"
#include "app/ui/shell/popup_msg.h"
#include "app/ui/shell/shell.h"
#include "controls/skin_button.h"
#include "controls/skin_static.h"
#include "framework/fonts.h"
#include "framework/keys.h"
#include "framework/resources.h"
#include "platform/debug.h"

namespace qz::app {
namespace {

using controls::CxSkinBtn;
using controls::CxSkinStatic;
using Self = CBrevanthorixFreeSubDlg;

// createPages gives every page exactly this rectangle, read back from the frame control.
constexpr QRect kFramePlace(26, 181, 410, 260);
constexpr QRect kTitlePlace(517, 140, 115, 40);
// Shared by the advertisement view and the offline picture, so whichever is meant to be seen must
// be raised or the other one hidden or shrunk.
constexpr QRect kAdvertisementPlace(450, 181, 200, 260);

struct SkinnedButton
{
    int id;
    QRect place;
    int normal;
    int hover;
};

// The two arrows keep their ids, faces and commands but trade places, so that they read as the
// user expects: "previous" (1049, the backward cycle) on the left, "next" (1050, the forward
// cycle) on the right.
constexpr std::array<SkinnedButton, 7> kButtons{{
    {Self::kBackwardId, {88, 37, 112, 98}, 5039, 7004},
    {Self::kHomeId, {200, 37, 275, 98}, 5037, 7002},
    {Self::kForwardId, {475, 37, 112, 98}, 5038, 7001},
    {Self::kProductSiteId, {28, 6, 63, 19}, 5051, 5053},
    {Self::kSettingsId, {105, 6, 63, 19}, 5055, 5052},
    {Self::kSupportBoardId, {187, 6, 63, 19}, 5056, 5054},
    {Self::kSpareId, {259, 6, 63, 19}, 7014, 7015},
}};

// Indexed by page, like the two tables below. If kPageCount grows, missing entries silently become
// 0, so all three have to be extended together.
constexpr std::array<int, kPageCount> kTitleImages{7005, 7011, 7006, 7007, 7000,
                                                   7012, 7008, 7010, 7009};
// Forward from page 0 runs 2, 3, 4, 5, 6, 7 and back to 0. The scan page, index 1, is no target in
// either table; it is entered through SelectPage only.
constexpr std::array<int, kPageCount> kForward{2, 2, 3, 4, 5, 6, 7, 0, 0};
// Not the mirror image of the forward table: backward from 0 leads to 8, then 7 down to 2, then 0.
constexpr std::array<int, kPageCount> kBackward{8, 0, 0, 2, 3, 4, 5, 6, 7};

const QString kTextFace = QStringLiteral("휴먼편지체");
constexpr int kTextPixelHeight = 16;

const QString kBusyFirstLine = QStringLiteral("현재 검사 작업이 진행 중입니다.");
const QString kBusySecondLine = QStringLiteral("검사 중지 후 화면 이동하시기 바랍니다.");
const QString kScanRunningText = QStringLiteral("검사 진행 중 입니다.");
const QString kScanRunningTitle = QStringLiteral("검사 완료 후 진행해 주세요!");

bool validIndex(int index)
{
    return index >= 0 && index < kPageCount;
}

} // namespace

// The shell is kept as a reference and used by the command handlers, so it must outlive this
// window.
CBrevanthorixFreeSubDlg::CBrevanthorixFreeSubDlg(MainWindowServices& shell, QWidget* parent)
    : CShellPage(kTemplateId, kWidth, kHeight, kBackgroundBitmap, parent), m_shell(shell),
      m_factory(makeFunctionPage), m_option(std::make_unique<CSub_Option>())
{
    setFont(framework::windowsFont(kTextFace, kTextPixelHeight));
    createControls();
}

// Members are destroyed before the QWidget base. A page that is also a Qt child therefore leaves
// the child list when m_pages deletes it, and Qt does not delete it a second time.
CBrevanthorixFreeSubDlg::~CBrevanthorixFreeSubDlg() = default;

void CBrevanthorixFreeSubDlg::createControls()
{
    placeControl(kFrameId, new QWidget, kFramePlace);
    // The buttons have no faces yet; OnInitDialog sets them from the same table.
    for (const SkinnedButton& button : kButtons)
        placeControl(button.id, new CxSkinBtn(controls::BS_PUSHBUTTON), button.place);
    m_title = placeControl(kTitleId, new CxSkinBtn(controls::BS_PUSHBUTTON), kTitlePlace);
    // A picture: it takes no clicks, hover or focus.
    m_title->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_title->setFocusPolicy(Qt::NoFocus);

    m_advertisement = placeControl(kAdvertisementId, new CAdvertisementView, kAdvertisementPlace);
    // Its links open in the user's browser, as the notice line's do.
    m_advertisement->setLinkOpener([this](const QString& link) { m_shell.openLink(link); });
    m_offlinePicture = placeControl(kOfflinePictureId, new QLabel, kAdvertisementPlace);
    m_offlinePicture->setScaledContents(true);
    m_offlinePicture->hide();

    m_notice = placeControl(kNoticeId, new CNoticeLine, CNoticeLine::kPlace);

    // The current page is read when the button is pressed, not when the handler is registered.
    onCommand(kForwardId, [this] { step(forwardOf(m_current)); });
    onCommand(kBackwardId, [this] { step(backwardOf(m_current)); });
    onCommand(kHomeId, [this] { goHome(); });
    onCommand(kProductSiteId,
              [this] { m_shell.openWebPage(MainWindowServices::WebPage::ProductSite); });
    onCommand(kSupportBoardId,
              [this] { m_shell.openWebPage(MainWindowServices::WebPage::SupportBoard); });
    onCommand(kSettingsId, [this] { openSettings(); });
    // The timer is stopped before the attempt, so a failure is not repeated every second. A later
    // SelectPage tries again.
    onTimer(kCreatePagesTimer, [this] {
        KillTimer(kCreatePagesTimer);
        if (!createPages())
            debug::output(std::string_view("page host: the function pages were not created"));
    });
}

bool CBrevanthorixFreeSubDlg::OnInitDialog()
{
    for (const SkinnedButton& button : kButtons)
        dlgItem<CxSkinBtn>(button.id)->SetSkin(button.normal, button.normal, button.hover, 0, 0, 0,
                                               CxSkinBtn::Copy, 0, 0);
    m_titleImage = kTitleImages[kPageScanTargets];
    m_title->SetSkin(m_titleImage, m_titleImage, 0, 0, 0, 0, CxSkinBtn::Copy, 0, 0);
    m_notice->loadBackground();
    m_offlinePicture->setPixmap(framework::loadBitmap(kOfflineBitmap, kAdvertisementPlace.size()));
    SetTimer(kCreatePagesTimer, kCreatePagesDelayMs);
    return CDialogBase::OnInitDialog();
}

void CBrevanthorixFreeSubDlg::setPageFactory(PageFactory factory)
{
    // Once the pages exist a new factory would have no effect, so it is dropped.
    if (m_created)
        return;
    m_factory = factory ? std::move(factory) : PageFactory(makeFunctionPage);
}

bool CBrevanthorixFreeSubDlg::createPages()
{
    if (m_created)
        return true;
    // The pages are created as children of this window, which must therefore exist first.
    if (!GetSafeHwnd())
        return false;
    const QRect frame = GetDlgItem(kFrameId)->geometry();
    for (int index = 0; index < kPageCount; ++index) {
        std::unique_ptr<framework::CDialogBase> made = m_factory(index, this);
        // A factory that returns null is treated like a failed Create. If page 3 fails, pages 0 to
        // 2 are destroyed again and m_created stays false, so the next call starts from index 0.
        if (!made || !made->Create(this, Kind::Child)) {
            debug::output("page host: page " + std::to_string(index) + " could not be created");
            // All or none: a half-built list would break the navigation tables.
            for (auto& page : m_pages)
                page.reset();
            return false;
        }
        made->MoveWindow(frame.x(), frame.y(), frame.width(), frame.height());
        made->ShowWindow(SW_HIDE);
        m_pages[static_cast<std::size_t>(index)] = std::move(made);
    }
    // Must be set before SelectPage, which calls createPages while it is false; the two would
    // otherwise call each other without end.
    m_created = true;
    // Needed when SelectPage created the pages ahead of the timer.
    KillTimer(kCreatePagesTimer);
    SelectPage(kPageScanTargets);
    return true;
}

framework::CDialogBase* CBrevanthorixFreeSubDlg::page(int index) const
{
    return validIndex(index) ? m_pages[static_cast<std::size_t>(index)].get() : nullptr;
}

ScanPageOperations* CBrevanthorixFreeSubDlg::scanPage() const
{
    // The cast gives null for a null page, and also for a page from another factory that does not
    // implement the scan operations. Callers have to check.
    return dynamic_cast<ScanPageOperations*>(page(kPageScan));
}

int CBrevanthorixFreeSubDlg::titleImageOf(int index)
{
    return validIndex(index) ? kTitleImages[static_cast<std::size_t>(index)] : -1;
}

int CBrevanthorixFreeSubDlg::forwardOf(int index)
{
    // An index outside the table leads to the scan-target page instead of reading past the array.
    return validIndex(index) ? kForward[static_cast<std::size_t>(index)] : kPageScanTargets;
}

int CBrevanthorixFreeSubDlg::backwardOf(int index)
{
    return validIndex(index) ? kBackward[static_cast<std::size_t>(index)] : kPageScanTargets;
}

void CBrevanthorixFreeSubDlg::SelectPage(int index)
{
    if (!validIndex(index))
        return;
    // A page asked for before the timer made them (a quick click after start): make them now.
    if (!m_created && !createPages())
        return;
    // Read after createPages, which itself selects page 0. A request for page 1 before the pages
    // exist thus has 0 as its previous page and keeps title 7005, while going from page 2 to page
    // 1 sets 7011.
    const int previous = m_current;
    m_current = index;
    // The scan page keeps the scan-target title when the scan was started from there.
    if (index != kPageScan || previous != kPageScanTargets)
        setTitleImage(kTitleImages[static_cast<std::size_t>(index)]);
    framework::CDialogBase* chosen = page(index);
    // The interface is optional. A page that has it is told before it becomes visible, so it can
    // prepare its contents first.
    if (auto* activation = dynamic_cast<PageActivation*>(chosen))
        activation->onPageSelected();
    chosen->ShowWindow(SW_SHOW);

    // The chosen page is already shown when the others are hidden, so the frame is not empty in
    // between.
    for (int other = 0; other < kPageCount; ++other) {
        if (other == index)
            continue;
        framework::CDialogBase* hidden = page(other);
        if (!hidden->UpdateData(true))
            break;
        hidden->ShowWindow(SW_HIDE);
        if (other == kPageScan) {
            // Covers callers that select a page directly without going through step. The
            // enginesLoaded check avoids an unload when nothing is loaded.
            ScanPageOperations* scan = scanPage();
            if (scan && scan->enginesLoaded())
                scan->UnloadEngines();
        }
    }
}

void CBrevanthorixFreeSubDlg::setTitleImage(int bitmap)
{
    // Recorded even when no skin is there, so titleImage still reports the picture that belongs to
    // the page.
    m_titleImage = bitmap;
    // Without the skin library the picture stays flat; setting it again would only repeat the
    // missing-skin message on every page change.
    if (framework::hasResourceSource(framework::kThemeResources))
        m_title->SetSkin(bitmap, bitmap, 0, 0, 0, 0, CxSkinBtn::Copy, 0, 0);
}

bool CBrevanthorixFreeSubDlg::refuseWhileScanning()
{
    // Before the pages exist there is no scan page, which counts as not scanning. When a scan
    // runs, the call returns only after the user has closed the box.
    const ScanPageOperations* scan = scanPage();
    if (!scan || !scan->isScanRunning())
        return false;
    (void)CQzFree_PopupMsg::ask(CQzFree_PopupMsg::kModeOk, kBusyFirstLine, kBusySecondLine, this);
    return true;
}

void CBrevanthorixFreeSubDlg::step(int target)
{
    if (!m_created)
        return;
    // A running scan blocks the arrows only from the scan page. The engines are released before
    // the switch, once it is certain that the page will be left.
    if (m_current == kPageScan) {
        if (refuseWhileScanning())
            return;
        if (ScanPageOperations* scan = scanPage())
            scan->UnloadEngines();
    }
    SelectPage(target);
}

void CBrevanthorixFreeSubDlg::goHome()
{
    // Unlike step, this asks on every page, because going home leaves the whole page host.
    if (refuseWhileScanning())
        return;
    if (m_created && m_current == kPageScan)
        if (ScanPageOperations* scan = scanPage())
            scan->UnloadEngines();
    m_shell.showMainPage(MainWindowServices::kHomePage);
}

void CBrevanthorixFreeSubDlg::openSettings()
{
    // Asks the shell rather than the scan page, and answers with a balloon that does not block the
    // window.
    if (m_shell.isScanRunning()) {
        m_shell.showBalloon(kScanRunningText, kScanRunningTitle);
        return;
    }
    m_shell.openSettings();
}

void CBrevanthorixFreeSubDlg::setNoticeText(const QString& text)
{
    m_notice->setText(text);
}

void CBrevanthorixFreeSubDlg::setNoticeLink(const QString& link)
{
    m_notice->setLink(link);
}

void CBrevanthorixFreeSubDlg::setLinkOpener(LinkOpener opener)
{
    m_notice->setLinkOpener(std::move(opener));
}

void CBrevanthorixFreeSubDlg::showAdvertisement(const QString& address)
{
    m_offlinePicture->hide();
    // showAdvertisementOffline shrinks the view to nothing, so its size has to be restored before
    // it is shown.
    m_advertisement->setGeometry(kAdvertisementPlace);
    m_advertisement->show();
    // With an empty address the view is shown with whatever it already holds.
    if (!address.isEmpty())
        m_advertisement->navigate(address);
}

void CBrevanthorixFreeSubDlg::showAdvertisementOffline()
{
    m_advertisement->showOffline();
    // The view keeps its top left corner and gets size 0 by 0, so it cannot cover the picture.
    m_advertisement->setGeometry(QRect(kAdvertisementPlace.topLeft(), QSize(0, 0)));
    m_offlinePicture->show();
    m_offlinePicture->raise();
}

void CBrevanthorixFreeSubDlg::setOnline(bool online)
{
    m_notice->setOnline(online);
    // Only the picture and the notice line follow this flag. The view keeps its geometry, which is
    // why the picture has to be raised above it.
    m_offlinePicture->setVisible(!online);
    if (!online)
        m_offlinePicture->raise();
}

} // namespace qz::app
