#pragma once
// Message boxes of the backup formats: a text, a caption and flags in, the button pressed out.
// The GUI installs the handler that shows them; without one the text goes to the debug output
// and the box answers OK, or No / Cancel when it asks, so that nothing is done unasked.

#include <functional>
#include <string_view>

namespace qz::msgbox {

// Buttons and icons (combined with |).
inline constexpr unsigned MB_OK = 0x00;
inline constexpr unsigned MB_OKCANCEL = 0x01;
inline constexpr unsigned MB_YESNO = 0x04;
inline constexpr unsigned MB_ICONERROR = 0x10;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONWARNING = 0x30;
inline constexpr unsigned MB_ICONINFORMATION = 0x40;
inline constexpr unsigned kButtonMask = 0x0F;

// Results.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

using Handler =
    std::function<int(std::u16string_view text, std::u16string_view caption, unsigned flags)>;

// Installs the handler for every later box of this process (an empty one removes it).
void setHandler(Handler handler);
// Shows one box and returns the button pressed.
int show(std::u16string_view text, std::u16string_view caption, unsigned flags);

} // namespace qz::msgbox
