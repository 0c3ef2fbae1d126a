#pragma once
// Key events as the dialogs' pre-translation sees them: the key message and virtual-key code a
// Qt key event stands for.

#include "framework/messages.h"

class QKeyEvent;

namespace qz::framework {

// The virtual-key code of a Qt key (Qt::Key); 0 for keys that have none here.
WPARAM virtualKey(int qtKey);
// The key message of a key press or release: WM_KEYDOWN/WM_KEYUP, or WM_SYSKEYDOWN/WM_SYSKEYUP
// while Alt is held; wParam is the virtual-key code, lParam the repeat count (bits 0-15) with
// bit 29 set while Alt is held and bit 31 set on release.
MSG keyMessage(const QKeyEvent& event, HWND hwnd);
// True for the keys a page swallows so that it is never closed by them: Enter, Esc, Delete and
// F1 (key-down) and Alt+F4 (system key-down).
bool isPageKey(const MSG& message);

} // namespace qz::framework
