#pragma once
// Dragging a frameless window by a part of its face, as by a caption: the window system's own
// move where it offers one (Wayland, most X11 window managers), else the window follows the
// pointer.

#include <QPoint>

class QMouseEvent;
class QWidget;

namespace qz::framework {

class WindowDrag
{
public:
    // A press that starts a drag of window; true when it took the event.
    bool press(QWidget& window, QMouseEvent& event);
    // Moves window while a drag of its own runs; true when it took the event.
    bool move(QWidget& window, QMouseEvent& event);
    void release() { m_dragging = false; }

private:
    QPoint m_offset;
    bool m_dragging = false;
};

} // namespace qz::framework
