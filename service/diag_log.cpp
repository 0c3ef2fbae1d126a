/*
 * Formats the service's log lines and sends each to an exchangeable sink or, without one, to the
 * debugger output. DiagLog builds the UTF-8 message, diagLine adds the prefix and cuts it, and the
 * sink shared by all threads is read and replaced under one mutex.
 */
#include "service/diag_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/debug.h"
#include "platform/text.h"
#include "platform/window.h"

namespace qz::svc {
namespace {

std::mutex g_sinkMutex;
std::function<void(const std::u16string&)> g_sink;

} // namespace

std::u16string diagLine(std::string_view utf8Message)
{
    // The cut applies to the message alone. The name (21 units) and " : " come on top, so a line
    // has at most 1299 + 24 = 1323 units.
    const std::u16string wide = text::fromUtf8(utf8Message);
    std::u16string line(kDiagLogName);
    line.append(u" : ");
    line.append(text::cutAtBoundary(wide, kMaxDiagMessageUnits));
    return line;
}

void DiagLog(const char* format, ...)
{
    // The message is formatted whole first, so a long one is cut in UTF-16 units, not bytes.
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    // Measuring uses up an argument list, so it works on a copy and the original is left for the
    // real formatting.
    va_copy(copy, arguments);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string message;
    // An empty message or a formatting error leaves the text empty; the line is then emitted with
    // its prefix alone.
    if (needed > 0) {
        std::vector<char> buffer(static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
        message.assign(buffer.data(), static_cast<std::size_t>(needed));
    }
    va_end(arguments);
    const std::u16string line = diagLine(message);
    std::function<void(const std::u16string&)> sink;
    {
        // The sink is copied under the lock and called outside it, so a sink may itself log or
        // replace the sink without a deadlock.
        std::lock_guard lock(g_sinkMutex);
        sink = g_sink;
    }
    if (sink)
        sink(line);
    else
        OutputDebugStringW(line.c_str());
}

void setDiagLogSink(std::function<void(const std::u16string&)> sink)
{
    std::lock_guard lock(g_sinkMutex);
    g_sink = std::move(sink);
}

void WaitPumping(DWORD milliseconds)
{
    PumpFor(milliseconds);
}

} // namespace qz::svc
