#pragma once
// The service's only log, DiagLog, and its way of pausing, WaitPumping.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace qz::svc {

// The longest message in UTF-16 units; a longer one is cut at a character boundary.
inline constexpr std::size_t kMaxDiagMessageUnits = 1299;
// The name every line starts with.
inline constexpr std::u16string_view kDiagLogName = u"Brevanthorix Services";

// Formats the message printf-style (UTF-8 format and arguments) and emits
// "Brevanthorix Services : <message>" on the debugger output.
void DiagLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The line DiagLog emits for an already formatted message (cut as DiagLog cuts it).
std::u16string diagLine(std::string_view utf8Message);

// Replaces where DiagLog lines go (tests capture them); an empty function restores the debugger
// output.
void setDiagLogSink(std::function<void(const std::u16string&)> sink);

// Pauses for about milliseconds while handling the calling thread's window messages.
void WaitPumping(DWORD milliseconds);

} // namespace qz::svc
