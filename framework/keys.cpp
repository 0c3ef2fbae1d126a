/*
 * Turns Qt key events into the Windows key messages that dialog code tests. keyMessage builds the
 * MSG and takes its wParam from virtualKey; isPageKey then looks only at the finished message, so
 * the two must agree on when a key counts as a system key.
 */
#include "framework/keys.h"

#include <QKeyEvent>

namespace qz::framework {

WPARAM virtualKey(int qtKey)
{
    // Qt numbers letters, digits and function keys in unbroken runs, so an offset is enough: Key_C
    // lies 2 past Key_A and gives 'A' + 2 = 'C'.
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)
        return static_cast<WPARAM>('A' + (qtKey - Qt::Key_A));
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9)
        return static_cast<WPARAM>('0' + (qtKey - Qt::Key_0));
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24)
        return VK_F1 + static_cast<WPARAM>(qtKey - Qt::Key_F1);
    switch (qtKey) {
    case Qt::Key_Backspace:
        return VK_BACK;
    case Qt::Key_Tab:
    // Qt reports Shift+Tab as Backtab, while Windows keeps VK_TAB and leaves Shift to be asked for
    // separately.
    case Qt::Key_Backtab:
        return VK_TAB;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return VK_RETURN;
    case Qt::Key_Shift:
        return VK_SHIFT;
    case Qt::Key_Control:
        return VK_CONTROL;
    case Qt::Key_Alt:
        return VK_MENU;
    case Qt::Key_Escape:
        return VK_ESCAPE;
    case Qt::Key_Space:
        return VK_SPACE;
    case Qt::Key_PageUp:
        return VK_PRIOR;
    case Qt::Key_PageDown:
        return VK_NEXT;
    case Qt::Key_End:
        return VK_END;
    case Qt::Key_Home:
        return VK_HOME;
    case Qt::Key_Left:
        return VK_LEFT;
    case Qt::Key_Up:
        return VK_UP;
    case Qt::Key_Right:
        return VK_RIGHT;
    case Qt::Key_Down:
        return VK_DOWN;
    case Qt::Key_Insert:
        return VK_INSERT;
    case Qt::Key_Delete:
        return VK_DELETE;
    default:
        return 0;
    }
}

MSG keyMessage(const QKeyEvent& event, HWND hwnd)
{
    const bool release = event.type() == QEvent::KeyRelease;
    // The event of the Alt key itself may not list Alt among its modifiers, so the key is tested
    // too.
    const bool alt = event.modifiers().testFlag(Qt::AltModifier) || event.key() == Qt::Key_Alt;
    MSG message;
    message.hwnd = hwnd;
    if (alt)
        message.message = release ? WM_SYSKEYUP : WM_SYSKEYDOWN;
    else
        message.message = release ? WM_KEYUP : WM_KEYDOWN;
    message.wParam = virtualKey(event.key());
    // A count below 1 becomes 1. Alt+F4 pressed once gives 1 | 1 << 29 = 0x20000001.
    std::uint32_t bits = static_cast<std::uint32_t>(event.count() > 0 ? event.count() : 1) & 0xFFFF;
    if (alt)
        bits |= 1u << 29;
    if (release)
        bits |= 1u << 31;
    message.lParam = static_cast<LPARAM>(bits);
    return message;
}

bool isPageKey(const MSG& message)
{
    // Releases match neither test, so they return false.
    if (message.message == WM_KEYDOWN)
        return message.wParam == VK_RETURN || message.wParam == VK_ESCAPE ||
               message.wParam == VK_DELETE || message.wParam == VK_F1;
    return message.message == WM_SYSKEYDOWN && message.wParam == VK_F4;
}

} // namespace qz::framework
