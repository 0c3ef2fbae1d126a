/*
 * Holds an integer position inside a range and paints it as a rounded bar. Every setter that
 * changes the range or the position keeps m_lower <= m_position <= m_upper, and the painting
 * relies on that. A repaint takes the length of the fill from filledLength and draws it over the
 * track.
 */
#include "controls/skin_progress.h"

#include <algorithm>
#include <utility>

#include <QPainter>

#include "controls/skin_style.h"

namespace qz::controls {

CxSkinProgressCtrl::CxSkinProgressCtrl(bool vertical, QWidget* parent)
    : QWidget(parent), m_vertical(vertical)
{}

void CxSkinProgressCtrl::SetRange(int lower, int upper)
{
    m_lower = lower;
    m_upper = std::max(lower, upper);
    m_position = std::clamp(m_position, m_lower, m_upper);
    update();
}

int CxSkinProgressCtrl::SetStep(int step)
{
    return std::exchange(m_step, step);
}

int CxSkinProgressCtrl::SetPos(int position)
{
    const int previous = std::exchange(m_position, std::clamp(position, m_lower, m_upper));
    if (previous != m_position)
        update();
    return previous;
}

int CxSkinProgressCtrl::StepIt()
{
    const int previous = m_position;
    // The sum is taken in 64 bits, so a position near the int limit plus a large step cannot
    // overflow.
    const long long next = static_cast<long long>(m_position) + m_step;
    const long long span = static_cast<long long>(m_upper) - m_lower;
    // Landing exactly on the upper bound stays there; only going past it wraps. With 0..100,
    // position 95 and step 10, next is 105 and 105 % 100 gives 5. An empty range stays on its
    // lower bound, and a negative step stops there instead of wrapping.
    if (next > m_upper)
        m_position = span > 0 ? m_lower + static_cast<int>((next - m_lower) % span) : m_lower;
    else
        m_position = static_cast<int>(std::max<long long>(next, m_lower));
    update();
    return previous;
}

void CxSkinProgressCtrl::setVertical(bool vertical)
{
    m_vertical = vertical;
    update();
}

int CxSkinProgressCtrl::filledLength() const
{
    const int length = m_vertical ? height() : width();
    if (m_upper == m_lower)
        return 0;
    // The product is 64-bit and is divided last: 200 pixels at 25 of 0..100 give 50.
    return static_cast<int>(static_cast<long long>(length) * (m_position - m_lower) /
                            (m_upper - m_lower));
}

void CxSkinProgressCtrl::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = std::min(track.width(), track.height()) / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(kSkinTrack);
    painter.drawRoundedRect(track, radius, radius);
    const int filled = filledLength();
    if (filled <= 0)
        return;
    const QRectF fill = m_vertical
                            ? QRectF(track.left(), track.bottom() - filled, track.width(), filled)
                            : QRectF(track.left(), track.top(), filled, track.height());
    painter.setBrush(kSkinAccent);
    painter.drawRoundedRect(fill.intersected(track), radius, radius);
}

} // namespace qz::controls
