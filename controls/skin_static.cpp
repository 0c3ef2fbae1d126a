/*
 * Paints a caption over an optional bitmap, with nothing filled behind it, so the parent shows
 * through where neither is drawn. The setters store their value and request a repaint, and
 * paintEvent reads all of them together. The bitmap goes first because the text must lie on top of
 * it.
 */
#include "controls/skin_static.h"

#include <utility>

#include <QPainter>

#include "framework/resources.h"

namespace qz::controls {

CxSkinStatic::CxSkinStatic(QWidget* parent)
    : QWidget(parent), m_textColor(palette().color(QPalette::WindowText))
{}

void CxSkinStatic::setText(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    update();
}

void CxSkinStatic::SetBkBitmap(int id)
{
    // Number 0 gives a null pixmap, which paintEvent skips.
    m_background = id == 0 ? QPixmap() : framework::loadBitmap(framework::kThemeResources, id);
    update();
}

QColor CxSkinStatic::SetTextColor(QColor colour)
{
    QColor previous = std::exchange(m_textColor, colour);
    update();
    return previous;
}

void CxSkinStatic::setAlignment(Qt::Alignment alignment)
{
    m_alignment = alignment;
    update();
}

void CxSkinStatic::setWordWrap(bool wrap)
{
    m_wordWrap = wrap;
    update();
}

void CxSkinStatic::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    if (!m_background.isNull())
        painter.drawPixmap(QPoint(0, 0), m_background);
    painter.setFont(font());
    painter.setPen(m_textColor);
    // Without word wrap the caption is forced onto one line, so line breaks in it count as spaces.
    const int flags =
        static_cast<int>(m_alignment) | (m_wordWrap ? Qt::TextWordWrap : Qt::TextSingleLine);
    painter.drawText(rect(), flags, m_text);
}

} // namespace qz::controls
