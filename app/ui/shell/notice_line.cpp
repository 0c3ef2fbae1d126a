/*
 * Draws the notice line and paints the pages of the main window. Both mouse handlers end in
 * openLink, which passes the stored link to an opener supplied from outside, and then let the base
 * class finish the event. CShellPage looks at each message before CDialogBase does.
 */
#include "app/ui/shell/notice_line.h"

#include <QMouseEvent>
#include <QPainter>

#include "framework/fonts.h"
#include "framework/keys.h"
#include "framework/resources.h"

namespace qz::app {

namespace {

// 0x5753FF as a Windows colour value (0x00BBGGRR).
constexpr QRgb kTextColour = qRgb(0xFF, 0x53, 0x57);
constexpr int kFontPixels = 12;

} // namespace

CNoticeLine::CNoticeLine(QWidget* parent) : CxSkinStatic(parent)
{
    SetTextColor(QColor(kTextColour));
    setFont(framework::windowsFont(QStringLiteral("굴림"), kFontPixels, true));
    setCursor(Qt::PointingHandCursor);
}

void CNoticeLine::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        openLink();
    CxSkinStatic::mouseReleaseEvent(event);
}

void CNoticeLine::mouseDoubleClickEvent(QMouseEvent* event)
{
    openLink();
    CxSkinStatic::mouseDoubleClickEvent(event);
}

void CNoticeLine::openLink()
{
    // All three conditions are needed: an unset opener is an empty std::function, and calling one
    // throws std::bad_function_call.
    if (m_online && !m_link.isEmpty() && m_opener)
        m_opener(m_link);
}

CShellPage::CShellPage(int templateId, int width, int height, int backgroundBitmap, QWidget* parent)
    : CDialogBase(templateId, width, height, parent), m_backgroundBitmap(backgroundBitmap)
{}

bool CShellPage::PreTranslateMessage(const MSG& message)
{
    if (framework::isPageKey(message))
        return true;
    return CDialogBase::PreTranslateMessage(message);
}

void CShellPage::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The current widget size is passed on, so the bitmap is requested anew for each paint.
    painter.drawPixmap(0, 0, framework::loadBitmap(m_backgroundBitmap, size()));
}

} // namespace qz::app
