#include "common/message_box.h"

#include <mutex>
#include <string>

#include "platform/debug.h"

namespace qz::msgbox {
namespace {

std::mutex g_mutex;
Handler g_handler;

} // namespace

void setHandler(Handler handler)
{
    std::lock_guard lock(g_mutex);
    g_handler = std::move(handler);
}

int show(std::u16string_view text, std::u16string_view caption, unsigned flags)
{
    Handler handler;
    {
        std::lock_guard lock(g_mutex);
        handler = g_handler;
    }
    // Called outside the lock: a handler may run a modal loop that shows further boxes.
    if (handler)
        return handler(text, caption, flags);

    std::u16string line(caption);
    if (!line.empty())
        line += u": ";
    line += text;
    debug::output(std::u16string_view(line));
    switch (flags & kButtonMask) {
    case MB_YESNO:
        return IDNO;
    case MB_OKCANCEL:
        return IDCANCEL;
    default:
        return IDOK;
    }
}

} // namespace qz::msgbox
