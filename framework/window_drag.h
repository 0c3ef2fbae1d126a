#pragma once
// Dragging a frameless window by a part of its face, as by a caption: the window system's own
// move where it offers one (Wayland, most X11 window managers), else the window follows the
// pointer.
//
// A drag starts only once the pointer has moved by the platform's drag distance with the left
// button held, never on the press itself: a window manager that is handed a move for a press
// whose release has already gone by (a quick click, a touchpad tap) keeps the window glued to
// the pointer until the next click.

#include <functional>

#include <QPoint>

class QMouseEvent;
class QWidget;
class QWindow;

namespace qz::framework {

class WindowDrag
{
public:
    // Asks the window system to move the window; true when it took the move. The default is
    // QWindow::startSystemMove; tests record instead.
    using SystemMove = std::function<bool(QWindow& window)>;

    WindowDrag();

    // A left press that may become a drag of window; true when it took the event.
    bool press(QWidget& window, QMouseEvent& event);
    // Starts the drag once the pointer has moved far enough, then moves window while a drag of
    // its own runs; true when it took the event.
    bool move(QWidget& window, QMouseEvent& event);
    // The end of a press, however short: no drag survives it.
    void release();

    void setSystemMove(SystemMove systemMove) { m_systemMove = std::move(systemMove); }
    // Whether the window follows the pointer itself now.
    bool dragging() const { return m_dragging; }

private:
    SystemMove m_systemMove;
    QPoint m_pressAt;
    QPoint m_offset;
    bool m_pressed = false;
    bool m_dragging = false;
};

} // namespace qz::framework
