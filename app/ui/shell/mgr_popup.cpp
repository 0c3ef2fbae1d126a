/*
 * Shows a small notice popup in the bottom-right corner of the primary screen's work area, or
 * holds it back while a game runs. CNoticePresenter::showNotice asks the game-mode question first:
 * a running game turns the notice into a log record and an optional balloon, otherwise the
 * previous popup is replaced by a new one. The popup fades in, and a left click or the close timer
 * leads to fadeOutAndClose, which destroys the window and emits closed, upon which the object is
 * deleted from the event loop. The background number selects both the picture and what a click
 * does.
 */
#include "app/ui/shell/mgr_popup.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QShowEvent>
#include <QUrl>

#include "controls/skin_static.h"
#include "framework/fonts.h"
#include "framework/messages.h"
#include "framework/resources.h"
#include "platform/debug.h"
#include "platform/paths.h"

namespace qz::app {
namespace {

constexpr QRect kTextPlace(184, 8, 56, 12);
const QColor kTextColour(255, 255, 0);
const QString kTextFace = QStringLiteral("돋음");
constexpr int kTextPixelHeight = 12;

void openWithDesktop(const QString& path)
{
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        debug::output("CQzFree_MgrPopup: cannot open " + path.toStdString());
}

} // namespace

CQzFree_MgrPopup::CQzFree_MgrPopup(int background, QWidget* parent)
    : CxFadeDialog(kTemplateId, kWidth, kHeight, parent), m_background(background)
{}

QString CQzFree_MgrPopup::updateReportPath()
{
    return QString::fromStdString(paths::join(paths::programFolder(), kUpdateReportFile));
}

// The text line is placed in OnInitDialog, so showNotice calls this only after Create.
void CQzFree_MgrPopup::setText(const QString& text)
{
    SetDlgItemText(kTextId, text);
}

QString CQzFree_MgrPopup::text() const
{
    return GetDlgItemText(kTextId);
}

bool CQzFree_MgrPopup::OnInitDialog()
{
    CxFadeDialog::OnInitDialog();
    // A small frameless tool window over the tray: no task-bar entry, kept above other windows.
    if (isWindow()) {
        // Qt hides a widget when its window flags change, so this has to come before showNotice
        // calls ShowWindow.
        setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        setFixedSize(kWidth, kHeight);
    }
    m_picture = framework::loadBitmap(m_background, QSize(kWidth, kHeight));
    setClientSize(kWidth, kHeight);
    // The bottom-right corner of the work area, wherever that area starts.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Uses x() + width() because QRect::right() is one pixel less. A work area starting at x =
        // 100 and 1820 wide puts the popup's right edge at 1920.
        move(area.x() + area.width() - kWidth, area.y() + area.height() - kHeight);
    }

    auto* line = placeControl(kTextId, new controls::CxSkinStatic, kTextPlace);
    line->SetBkBitmap(kTextBitmap);
    line->SetTextColor(kTextColour);
    QFont font = framework::windowsFont(kTextFace, kTextPixelHeight, true);
    font.setUnderline(true);
    line->setFont(font);
    // Mouse presses reach the popup's own click handling.
    line->setAttribute(Qt::WA_TransparentForMouseEvents);

    FadeIn(m_timings.fadeInStep, m_timings.fadeInIntervalMs, m_timings.fadeInTarget);
    onTimer(kCloseTimer, [this] { fadeOutAndClose(); });
    // The display time counts from here, so the fade-in uses up part of it.
    SetTimer(kCloseTimer, static_cast<UINT>(m_timings.displayMs));
    return true;
}

void CQzFree_MgrPopup::bringToFront()
{
    // Qt hands the platform the request; a window manager may refuse to take the focus from a
    // full-screen program, which the game-mode question keeps us from meeting anyway.
    raise();
    activateWindow();
}

void CQzFree_MgrPopup::showEvent(QShowEvent* event)
{
    CxFadeDialog::showEvent(event);
    bringToFront();
}

// Does nothing once closing has begun, so that this fade, which carries no callback, is not
// started over the one that destroys the window.
void CQzFree_MgrPopup::OnCancel()
{
    // Esc only fades the popup out; it closes when its timer fires.
    if (!m_closing)
        FadeOut(m_timings.fadeOutStep, m_timings.fadeOutIntervalMs);
}

void CQzFree_MgrPopup::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_picture);
}

void CQzFree_MgrPopup::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || m_closing || m_closed) {
        CxFadeDialog::mousePressEvent(event);
        return;
    }
    event->accept();
    // Runs before the fade because it reads the notice text back from the control, which must
    // still exist.
    actOnBackground();
    fadeOutAndClose();
}

// A handler that was set wins over the default action. An update notice opens the report only if
// its text differs from kNothingNew; other backgrounds do nothing but close.
void CQzFree_MgrPopup::actOnBackground()
{
    if (m_background == kShowProgramBackground) {
        if (m_showProgram)
            m_showProgram();
        else if (m_mainWindow)
            PostMessage(m_mainWindow, WM_COMMAND, MAKEWPARAM(kShowCommand, BN_CLICKED), 0);
    } else if (m_background == kUpdateReportBackground &&
               text() != QString::fromUtf16(kNothingNew)) {
        const QString path = updateReportPath();
        if (m_opener)
            m_opener(path);
        else
            openWithDesktop(path);
    }
}

// Reached from both the click and the close timer. The flag is set before the fade starts, so a
// timer firing during the fade returns early and closed is not emitted twice.
void CQzFree_MgrPopup::fadeOutAndClose()
{
    if (m_closing || m_closed)
        return;
    m_closing = true;
    FadeOut(m_timings.fadeOutStep, m_timings.fadeOutIntervalMs, [this] {
        KillTimer(kCloseTimer);
        m_closed = true;
        DestroyWindow();
        emit closed();
    });
}

CNoticePresenter::CNoticePresenter() = default;

CNoticePresenter::CNoticePresenter(Environment environment) : m_environment(std::move(environment))
{}

CNoticePresenter::~CNoticePresenter()
{
    delete m_popup.data();
}

void CNoticePresenter::destroyPopup()
{
    if (!m_popup)
        return;
    // Its window goes now; the object once control is back in the event loop, so that a
    // notice raised from the popup's own handlers does not pull it from under them.
    CQzFree_MgrPopup* popup = m_popup.data();
    // Cleared before the window is torn down, so a nested call finds no popup and returns.
    m_popup.clear();
    popup->StopFade();
    popup->DestroyWindow();
    popup->hide();
    popup->deleteLater();
}

// Returns true only when a popup was shown. A running game leaves an earlier popup untouched,
// whereas a failed Create has already cost it.
bool CNoticePresenter::showNotice(const QString& text, int background)
{
    const gamemode::Answer game =
        m_environment.gameRunning ? m_environment.gameRunning() : gamemode::Answer{};
    if (game.running) {
        const QString heldBack =
            QString::fromUtf16(kHeldBackText).arg(QString::fromStdU16String(game.gameName));
        records::LogRecord record;
        record.database = records::kLogUtil;
        record.logType = 2;
        record.logName = std::u16string(std::u16string_view(kLogName));
        record.contents = heldBack.toStdU16String();
        if (m_environment.writeLog)
            m_environment.writeLog(record);
        else
            records::WriteLog(record);
        if (m_environment.balloon)
            m_environment.balloon(heldBack, QString::fromUtf16(kBalloonTitle));
        return false;
    }

    destroyPopup();
    auto* popup = new CQzFree_MgrPopup(background);
    // Timings go in before Create because OnInitDialog starts the fade and the close timer with
    // them.
    popup->setTimings(m_environment.timings);
    popup->setMainWindow(m_environment.mainWindow);
    popup->setFileOpener(m_environment.fileOpener);
    if (!popup->Create(nullptr, framework::CDialogBase::Kind::Popup)) {
        delete popup;
        return false;
    }
    popup->setText(text);
    popup->ShowWindow(SW_SHOW);
    QObject::connect(popup, &CQzFree_MgrPopup::closed, popup, &QObject::deleteLater);
    m_popup = popup;
    return true;
}

} // namespace qz::app
