/*
 * Shows the infected files in a list window and has them cleaned through a worker thread. Findings
 * and clean results arrive as WM_COPYDATA records and become rows and counters. The Clean button
 * only sets an event; the worker then asks the window for the rows of a pass, one by one, and
 * sends a request for each file that still exists to the owner window. Rows and counters belong to
 * the window's thread, so the worker reaches them through SendMessage. The window must exist
 * before the worker starts, and closing destroys the window before the worker is waited for.
 */
#include "app/ui/scan/user_alert.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QTreeWidgetItem>
#include <QWindow>

#include "app/ui/shell/popup_msg.h"
#include "common/message_box.h"
#include "components/QzSvcClient/records.h"
#include "controls/skin_button.h"
#include "controls/skin_list.h"
#include "controls/skin_static.h"
#include "framework/fonts.h"
#include "framework/resources.h"
#include "platform/debug.h"
#include "platform/files.h"
#include "platform/text.h"

namespace qz::app {
namespace {

using controls::CxSkinBtn;
using controls::CxSkinListCtrl;
using controls::CxSkinStatic;
using svcclient::DetectionRecord;
using svcclient::ServiceResult;

// The copy-data handlers compare the received size with these constants and then copy sizeof the
// record. If the two sizes differed, the copy could read past the sender's data.
static_assert(sizeof(DetectionRecord) == CQzFree_UserAlertDlg::kDetectionBytes);
static_assert(sizeof(ServiceResult) == CQzFree_UserAlertDlg::kCleanResultBytes);

// The worker's messages to the dialog's own handle: never allowed in from other processes.
constexpr UINT kBeginCleanMessage = WM_APP + 1; // -> rows of the pass + 1, 0 while cleaning
constexpr UINT kFetchRowMessage = WM_APP + 2;   // (index in pass, DetectionRecord*) -> row + 1
constexpr UINT kRowGoneMessage = WM_APP + 3;    // (row)
constexpr UINT kPassDoneMessage = WM_APP + 4;

// An idle worker wakes after this time to pump its own messages for a moment, then waits again.
constexpr DWORD kWorkerWaitMs = 1000;
constexpr DWORD kWorkerPumpMs = 1;
constexpr DWORD kStopPollMs = 5;

using svcclient::kAnswerClean;
using svcclient::kAnswerDeleted;
using svcclient::kAnswerInfected;

// Geometry.
constexpr QRect kStatusPlace(20, 74, 400, 16);
constexpr QRect kListPlace(20, 93, 402, 151);
// The Clean and Close buttons share this place, so just one of them may be shown at a time.
constexpr QRect kButtonPlace(145, 250, 150, 30);
constexpr QRect kOwnClosePlace(423, 2, 32, 18);
constexpr int kNameWidth = 160;
constexpr int kStateWidth = 40;
constexpr int kFileWidth = 210;
constexpr char16_t kFontFace[] = u"굴림";
constexpr int kFontPixels = 12;
const QColor kLabelColour(50, 50, 50);
const QColor kCaptionColour(0x1F, 0x29, 0x37);
constexpr int kButtonNormalBitmap = 7024;
constexpr int kButtonHoverBitmap = 7023;

// Texts.
constexpr char16_t kNameHeading[] = u"이름";
constexpr char16_t kStateHeading[] = u"상태";
constexpr char16_t kFileHeading[] = u"파일";
constexpr char16_t kInfected[] = u"감염";
constexpr char16_t kCleanedState[] = u"치료";
constexpr char16_t kCleanCaption[] = u"치료";
constexpr char16_t kCloseCaption[] = u"닫기";
constexpr char16_t kFound[] = u"바이러스가 발견 되었습니다.";
constexpr char16_t kCleaningNow[] = u"바이러스 치료 중 입니다.";
constexpr char16_t kNewFound[] = u"새로운 바이러스가 발견 되었습니다.";
constexpr char16_t kAllCleaned[] = u"바이러스 치료가 완료 되었습니다.";
constexpr char16_t kUncleaned[] = u"치료되지 않은 바이러스가 있습니다.";
constexpr char16_t kBusyClose[] = u"바이러스 치료 중 입니다.\n\n치료 완료 후, 종료하십시오.";
constexpr char16_t kUncleanedClose[] =
    u"치료되지 않은 바이러스가 있습니다.\n\n치료 완료 후, 종료하십시오.";
constexpr char16_t kCloseQuestion[] = u"현재 창을 닫으시겠습니까?";
constexpr char16_t kBoxCaption[] = u"Brevanthorix";

QString Q(const char16_t* text)
{
    return QString::fromUtf16(text);
}

// The fixed arrays of a record may be full to the last character with no terminator, so the length
// is limited by the capacity.
QString boundedText(const char16_t* text, std::size_t capacity)
{
    return QString::fromUtf16(text, static_cast<qsizetype>(text::boundedLength(text, capacity)));
}

// The window's own close button: a white cross on the caption band. Its place reaches past the
// window's right edge, so the cross is centred in the part that shows.
class OwnCloseButton : public CxSkinBtn
{
public:
    using CxSkinBtn::CxSkinBtn;

protected:
    void paintEvent(QPaintEvent* /*event*/) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Only the part of the button inside the parent is used. For example, in a parent 440
        // wide, a button at x 423 shows 17 of its 32 pixels, which makes the box 14 wide.
        int shown = width();
        if (const QWidget* window = parentWidget())
            shown = std::clamp(window->width() - x(), 1, width());
        const QRectF box(1, 1, shown - 3, height() - 2);
        if (isHovering() || isDown())
            painter.fillRect(box, QColor(255, 255, 255, isDown() ? 90 : 50));
        const QPointF centre = box.center();
        const qreal arm = 4;
        painter.setPen(QPen(Qt::white, 1.8));
        painter.drawLine(centre + QPointF(-arm, -arm), centre + QPointF(arm, arm));
        painter.drawLine(centre + QPointF(-arm, arm), centre + QPointF(arm, -arm));
    }
};

} // namespace

CQzFree_UserAlertDlg::CQzFree_UserAlertDlg(QString firstName, QString firstPath, HWND owner,
                                           QWidget* parent)
    : CDialogBase(kTemplateId, kWidth, kHeight, parent), m_firstName(std::move(firstName)),
      m_firstPath(std::move(firstPath)), m_owner(owner)
{
    // The background bitmap carries the frame and the caption band.
    setWindowFlag(Qt::FramelessWindowHint, true);
    m_environment.inform = [](const QString& text) {
        msgbox::show(text.toStdU16String(), kBoxCaption,
                     msgbox::MB_OK | msgbox::MB_ICONINFORMATION);
    };
    // The function captures this, so it must not be called once the dialog is deleted.
    m_environment.ask = [this](const QString& first, const QString& second) {
        return CQzFree_PopupMsg::ask(CQzFree_PopupMsg::kModeOkCancel, first, second, this);
    };
    registerHandlers();
}

CQzFree_UserAlertDlg::~CQzFree_UserAlertDlg()
{
    // Pending sends of the worker to this window must fail before it is waited for.
    DestroyWindow();
    // After closeAlert the thread is already joined and this returns at once. Otherwise it must
    // run here, because destroying a std::thread that is still joinable ends the program.
    stopWorker();
}

// The result can be null, so the entry points for findings, results and a new pass test it before
// they touch rows or counters.
controls::CxSkinListCtrl* CQzFree_UserAlertDlg::list() const
{
    return dlgItem<CxSkinListCtrl>(kListId);
}

QString CQzFree_UserAlertDlg::statusText() const
{
    const auto* status = dlgItem<CxSkinStatic>(kStatusId);
    return status ? status->text() : QString();
}

bool CQzFree_UserAlertDlg::OnInitDialog()
{
    CDialogBase::OnInitDialog();
    setClientSize(kWidth, kHeight);
    CenterWindow();
    m_background = framework::loadBitmap(kBackgroundBitmap, QSize(kWidth, kHeight));
    createControls();

    // createControls puts both buttons in the same place, so the starting choice is made here;
    // finishTest swaps them once everything is cleaned.
    GetDlgItem(kCleanId)->show();
    GetDlgItem(kCloseId)->hide();
    setStatus({});
    // The first finding comes from the constructor, not from a message. appendRow also records its
    // path, so the same file reported again by message gets no second row.
    appendRow(m_firstName, m_firstPath);
    setStatus(Q(kFound));

    // The worker comes after the controls and the first row, because its messages read the list
    // and change the status line.
    startWorker();
    raise();
    activateWindow();
    setFocus(Qt::ActiveWindowFocusReason);
    return true;
}

void CQzFree_UserAlertDlg::createControls()
{
    const QFont font = framework::windowsFont(QString::fromUtf16(kFontFace), kFontPixels);

    auto* status = placeControl(kStatusId, new CxSkinStatic, kStatusPlace);
    status->SetTextColor(kLabelColour);
    status->setFont(font);

    auto* rows = placeControl(kListId, new CxSkinListCtrl, kListPlace);
    // Threat and file names are Latin text: the framework's mapping draws it in the Latin face.
    rows->setFont(font);
    rows->SetBkColor(Qt::white);
    rows->SetTextColor(Qt::black);
    rows->InsertColumn(kNameColumn, Q(kNameHeading), kNameWidth);
    rows->InsertColumn(kStateColumn, Q(kStateHeading), kStateWidth);
    rows->InsertColumn(kFileColumn, Q(kFileHeading), kFileWidth);

    struct Button
    {
        int id;
        QRect place;
        const char16_t* caption;
    };
    for (const Button& button : {Button{kCleanId, kButtonPlace, kCleanCaption},
                                 Button{kCloseId, kButtonPlace, kCloseCaption}}) {
        auto* control = placeControl(button.id, new CxSkinBtn, button.place);
        // The skin's dialog-button faces are plain; the caption is the button's.
        control->setText(Q(button.caption));
        control->setFont(font);
        control->SetTextColor(kCaptionColour);
        control->SetSkin(kButtonNormalBitmap, kButtonNormalBitmap, kButtonHoverBitmap, 0, 0, 0,
                         CxSkinBtn::Stretch, 0, 0);
        control->setCursor(Qt::PointingHandCursor);
    }
    auto* own = placeControl(kOwnCloseId, new OwnCloseButton, kOwnClosePlace);
    own->setToolTip(Q(kCloseCaption));
    own->setCursor(Qt::PointingHandCursor);
}

void CQzFree_UserAlertDlg::registerHandlers()
{
    // The handler returns at once and the window stays responsive. A click made during a pass is
    // seen when the worker waits again, and onBeginClean refuses it if answers are still
    // outstanding.
    onCommand(kCleanId, [this] { m_cleanEvent.set(); });
    onCommand(kCloseId, [this] { closeButton(); });
    onCommand(kOwnCloseId, [this] { ownCloseButton(); });

    onCopyData(kDetectionCode, [this](const COPYDATASTRUCT& data) -> LRESULT {
        if (!data.lpData || data.cbData != kDetectionBytes) {
            debug::output("CQzFree_UserAlertDlg: a detection record of the wrong size");
            return 0;
        }
        // The data belongs to the sender and is valid only during the message, so the handler
        // works on its own copy.
        DetectionRecord record;
        std::memcpy(&record, data.lpData, sizeof record);
        AddDetection(boundedText(record.threatName, std::size(record.threatName)),
                     boundedText(record.filePath, std::size(record.filePath)));
        // 1 says that the record was well formed; AddDetection may still have dropped it as a
        // duplicate.
        return 1;
    });
    onCopyData(kCleanResultCode, [this](const COPYDATASTRUCT& data) -> LRESULT {
        if (!data.lpData || data.cbData != kCleanResultBytes) {
            debug::output("CQzFree_UserAlertDlg: a clean result of the wrong size");
            return 0;
        }
        ServiceResult result;
        std::memcpy(&result, data.lpData, sizeof result);
        CleanResult(result.first, boundedText(result.objectPath, std::size(result.objectPath)));
        return 1;
    });

    onMessage(kBeginCleanMessage, [this](WPARAM, LPARAM) { return onBeginClean(); });
    onMessage(kFetchRowMessage,
              [this](WPARAM index, LPARAM request) { return onFetchRow(index, request); });
    onMessage(kRowGoneMessage, [this](WPARAM row, LPARAM) { return onRowGone(row); });
    onMessage(kPassDoneMessage, [this](WPARAM, LPARAM) { return onPassDone(); });
}

// --- Rows ---

int CQzFree_UserAlertDlg::appendRow(const QString& name, const QString& path)
{
    CxSkinListCtrl* rows = list();
    const int row = rows->InsertItem(rows->GetItemCount(), name);
    rows->SetItemText(row, kStateColumn, Q(kInfected));
    rows->SetItemText(row, kFileColumn, path);
    // Long names and paths are cut in their columns: the whole text on hover.
    if (QTreeWidgetItem* item = rows->topLevelItem(row)) {
        item->setToolTip(kNameColumn, name);
        item->setToolTip(kFileColumn, path);
    }
    // m_failed, m_pass and m_nextRow hold plain row numbers. They stay valid because rows are
    // added at the end and are not removed; removing or reordering rows would make them point at
    // other files.
    m_paths.insert(path);
    ++m_detected;
    return row;
}

void CQzFree_UserAlertDlg::setStatus(const QString& text)
{
    dlgItem<CxSkinStatic>(kStatusId)->setText(text);
}

// A finding without a path or with a path already listed is ignored. Paths stay in m_paths after
// cleaning, so a file has one row for the life of the window. A row added during a pass waits for
// the next one.
void CQzFree_UserAlertDlg::AddDetection(const QString& name, const QString& path)
{
    if (!list() || path.isEmpty() || m_paths.count(path))
        return;
    appendRow(name, path);
}

bool CQzFree_UserAlertDlg::markCleaned(int row)
{
    CxSkinListCtrl* rows = list();
    // The text of the state column is the row's state. Testing it first means that a second good
    // answer for the same file does not raise m_cleaned again.
    if (rows->GetItemText(row, kStateColumn) != Q(kInfected))
        return false;
    rows->SetItemText(row, kStateColumn, Q(kCleanedState));
    rows->viewport()->update();
    rows->EnsureVisible(row);
    // A row counts as cleaned or as failed, not both; otherwise finishTest would count it twice
    // and end the clean too early.
    m_failed.erase(row);
    if (m_cleaned < m_detected)
        ++m_cleaned;
    return true;
}

void CQzFree_UserAlertDlg::CleanResult(std::int32_t status, const QString& path)
{
    if (!list())
        return;
    // The finding comes before the outcome of the same file: wait for the outcome.
    if (status == kAnswerInfected)
        return;
    CxSkinListCtrl* rows = list();
    // Answers carry a path and no row number, so the row is found by exact comparison. A path that
    // is not listed changes no row.
    for (int row = 0; row < rows->GetItemCount(); ++row) {
        if (rows->GetItemText(row, kFileColumn) != path)
            continue;
        if (status == kAnswerClean || status == kAnswerDeleted)
            markCleaned(row);
        else if (rows->GetItemText(row, kStateColumn) == Q(kInfected))
            m_failed.insert(row);
        break;
    }
    finishTest();
}

// Ends a clean when every row present at its start is cleaned or failed. With 3 rows, 2 cleaned
// and 1 failed give 3 and the status reports uncleaned files. The retry starts from 2 cleaned and
// 0 failed, so it waits for the third answer. If a fourth row came meanwhile, 3 cleaned of 4
// detected gives the new-virus text.
void CQzFree_UserAlertDlg::finishTest()
{
    // Outside a clean an answer has nothing to finish.
    if (!m_cleaning || m_cleaned + static_cast<int>(m_failed.size()) < m_toClean)
        return;
    m_cleaning = false;
    if (!m_failed.empty()) {
        setStatus(Q(kUncleaned));
    } else if (m_cleaned < m_detected) {
        setStatus(Q(kNewFound));
    } else {
        // Only this outcome swaps the buttons; after the other two, Clean stays visible for
        // another pass.
        setStatus(Q(kAllCleaned));
        GetDlgItem(kCleanId)->hide();
        GetDlgItem(kCloseId)->show();
    }
}

// --- Closing ---

void CQzFree_UserAlertDlg::closeButton()
{
    // Unlike the window's own close button, this one refuses to close while work is open and only
    // tells the user why.
    if (m_cleaning)
        m_environment.inform(Q(kBusyClose));
    else if (m_cleaned < m_detected)
        m_environment.inform(Q(kUncleanedClose));
    else
        closeAlert();
}

// Closing is possible even during a clean or with infected rows left, but the user must confirm it
// first.
void CQzFree_UserAlertDlg::ownCloseButton()
{
    if (m_cleaning) {
        if (!m_environment.ask(Q(kCloseQuestion), Q(kCleaningNow)))
            return;
    } else if (m_cleaned < m_detected) {
        if (!m_environment.ask(Q(kCloseQuestion), Q(kUncleaned)))
            return;
    }
    closeAlert();
}

void CQzFree_UserAlertDlg::closeAlert()
{
    if (m_closed)
        return;
    // Set before anything else, because stopWorker serves messages while it waits and a second
    // call must find the closing already begun.
    m_closed = true;
    // The window goes first: the worker's sends to it fail from now on, and the main window
    // creates a new alert for the next detection.
    DestroyWindow();
    // The member is emptied before the call, so the handler runs at most once.
    if (std::function<void()> handler = std::exchange(m_closedHandler, {}))
        handler();
    stopWorker();
    hide();
    // This runs inside a command handler of the dialog itself, so deletion is left to the event
    // loop.
    deleteLater();
}

// --- Worker ---

void CQzFree_UserAlertDlg::startWorker()
{
    if (m_worker.joinable() || !m_cleanEvent || !m_quitEvent || !m_endedEvent) {
        if (!m_worker.joinable())
            debug::output("CQzFree_UserAlertDlg: the worker's events cannot be made");
        return;
    }
    // Stored before the thread exists, so the worker can read the handle without a lock.
    m_self = GetSafeHwnd();
    m_worker = std::thread([this] { workerLoop(); });
}

void CQzFree_UserAlertDlg::stopWorker()
{
    if (!m_worker.joinable())
        return;
    m_quitEvent.set();
    // The worker may be sending to the owner, a window of this thread: serve its sends while
    // waiting, and nothing posted.
    while (m_endedEvent.wait(kStopPollMs) != WAIT_OBJECT_0) {
        MSG message;
        qz::peekMessage(message, false);
    }
    // Setting m_endedEvent is the last step of workerLoop, so the join has next to nothing left to
    // wait for.
    m_worker.join();
}

void CQzFree_UserAlertDlg::workerLoop()
{
    for (;;) {
        // The result is the event's place in this list, so the order matters: WAIT_OBJECT_0 + 1
        // stands for m_cleanEvent.
        const DWORD woken = sync::waitAny({&m_quitEvent, &m_cleanEvent}, kWorkerWaitMs);
        if (woken == WAIT_TIMEOUT) {
            qz::PumpFor(kWorkerPumpMs);
            continue;
        }
        if (woken != WAIT_OBJECT_0 + 1)
            break; // quit, or the wait failed
        cleanPass();
        qz::PumpFor(kWorkerPumpMs);
    }
    m_endedEvent.set();
}

void CQzFree_UserAlertDlg::cleanPass()
{
    // Replies are shifted by one so that 0 can mean refused or failed. A pass of 3 rows answers 4
    // and the loop runs over 0 to 2; an empty pass answers 1 and goes straight to the closing
    // message.
    const LRESULT begun = SendMessage(m_self, kBeginCleanMessage, 0, 0);
    if (begun <= 0)
        return; // a clean runs already, or the window is gone
    for (LRESULT index = 0; index < begun - 1; ++index) {
        // The record lives on the worker's stack. The window may fill it through the pointer
        // because SendMessage returns only after the handler is done.
        DetectionRecord request;
        const LRESULT row = SendMessage(m_self, kFetchRowMessage, static_cast<WPARAM>(index),
                                        reinterpret_cast<LPARAM>(&request));
        if (row <= 0)
            return;
        const std::u16string path(
            request.filePath, text::boundedLength(request.filePath, std::size(request.filePath)));
        if (files::exists(text::toUtf8(path))) {
            // The lock is held until the owner has handled the request, so other code that takes
            // it cannot overlap with this send. The outcome is not the return value; it comes
            // later through CleanResult.
            const std::lock_guard<std::mutex> lock(m_requestLock);
            SendMessage(m_owner, kCleanRequestMessage, 0, reinterpret_cast<LPARAM>(&request));
        } else {
            // A file that no longer exists needs no cleaning and its row is marked cleaned.
            // Subtracting 1 undoes the shift of the fetch reply.
            SendMessage(m_self, kRowGoneMessage, static_cast<WPARAM>(row - 1), 0);
        }
    }
    SendMessage(m_self, kPassDoneMessage, 0, 0);
}

LRESULT CQzFree_UserAlertDlg::onBeginClean()
{
    if (m_cleaning || !list())
        return 0;
    m_cleaning = true;
    const int rows = list()->GetItemCount();
    // The target is all rows, not just those of this pass, because m_cleaned also includes rows
    // from earlier passes.
    m_toClean = rows;
    // Rows whose clean failed come first again, then the rows no pass has handled.
    m_pass.assign(m_failed.begin(), m_failed.end());
    // Cleared after the copy, so that rows being retried count as open again until their new
    // answer arrives.
    m_failed.clear();
    for (int row = m_nextRow; row < rows; ++row)
        m_pass.push_back(row);
    // Example: the first pass took rows 0 to 2 and row 1 failed, then rows 3 and 4 came. This pass
    // is 1, 3, 4, the reply is 4 and m_nextRow becomes 5.
    m_nextRow = rows;
    return static_cast<LRESULT>(m_pass.size()) + 1;
}

LRESULT CQzFree_UserAlertDlg::onFetchRow(WPARAM index, LPARAM request)
{
    // An index outside the current pass answers 0, which makes the worker give up the pass.
    if (!request || index >= m_pass.size())
        return 0;
    const int row = m_pass[index];
    if (m_cleaned < m_detected)
        setStatus(Q(kCleaningNow));
    auto* record = reinterpret_cast<DetectionRecord*>(request);
    *record = DetectionRecord{};
    const CxSkinListCtrl* rows = list();
    text::copyToBuffer(record->threatName, std::size(record->threatName),
                       rows->GetItemText(row, kNameColumn).toStdU16String());
    text::copyToBuffer(record->filePath, std::size(record->filePath),
                       rows->GetItemText(row, kFileColumn).toStdU16String());
    return row + 1;
}

LRESULT CQzFree_UserAlertDlg::onRowGone(WPARAM row)
{
    // No finishTest here: the message at the end of the pass does it for rows that disappeared.
    markCleaned(static_cast<int>(row));
    return 0;
}

LRESULT CQzFree_UserAlertDlg::onPassDone()
{
    m_pass.clear();
    // Needed when the last open rows were missing files, since no clean result would then arrive
    // to end the clean. If an answer has already ended it, this does nothing.
    finishTest();
    return 0;
}

// --- Look and drag ---

void CQzFree_UserAlertDlg::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    // White goes down first, so areas the bitmap leaves uncovered or transparent come out white.
    painter.fillRect(rect(), Qt::white);
    painter.drawPixmap(0, 0, m_background);
}

// The height is tested first, so a press below the band does not start a drag and goes to the base
// class.
void CQzFree_UserAlertDlg::mousePressEvent(QMouseEvent* event)
{
    // The caption band drags the window.
    if (event->position().y() >= kCaptionHeight || !m_drag.press(*this, *event))
        CDialogBase::mousePressEvent(event);
}

void CQzFree_UserAlertDlg::mouseMoveEvent(QMouseEvent* event)
{
    if (!m_drag.move(*this, *event))
        CDialogBase::mouseMoveEvent(event);
}

void CQzFree_UserAlertDlg::mouseReleaseEvent(QMouseEvent* event)
{
    m_drag.release();
    CDialogBase::mouseReleaseEvent(event);
}

} // namespace qz::app
