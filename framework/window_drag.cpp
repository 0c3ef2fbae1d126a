#include "framework/window_drag.h"

#include <algorithm>
#include <utility>

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace qz::framework {

WindowDrag::WindowDrag() : m_systemMove([](QWindow& window) { return window.startSystemMove(); }) {}

bool WindowDrag::press(QWidget& window, QMouseEvent& event)
{
    if (event.button() != Qt::LeftButton)
        return false;
    event.accept();
    m_pressed = true;
    m_dragging = false;
    m_pressAt = event.globalPosition().toPoint();
    m_offset = m_pressAt - window.frameGeometry().topLeft();
    return true;
}

bool WindowDrag::move(QWidget& window, QMouseEvent& event)
{
    if (!(event.buttons() & Qt::LeftButton)) {
        // The release went elsewhere (a grab, another window): the press is over.
        release();
        return false;
    }
    if (!m_pressed && !m_dragging)
        return false;
    event.accept();
    const QPoint at = event.globalPosition().toPoint();
    if (m_pressed) {
        // Some platforms report no drag distance at all: a tap's jitter still is no drag.
        constexpr int kLeastDistance = 4;
        if ((at - m_pressAt).manhattanLength() <
            std::max(QApplication::startDragDistance(), kLeastDistance))
            return true;
        m_pressed = false;
        QWindow* handle = window.windowHandle();
        if (handle && m_systemMove && m_systemMove(*handle))
            return true; // the window system moves it from here and ends on its own release
        m_dragging = true;
    }
    window.move(at - m_offset);
    return true;
}

void WindowDrag::release()
{
    m_pressed = false;
    m_dragging = false;
}

} // namespace qz::framework
