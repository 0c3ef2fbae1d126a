#pragma once
// Debug output: the product's debugger channel. Each line goes to syslog at debug level
// under the program's name and, when the environment variable QZ_DEBUG_OUTPUT names a file, is
// appended to that file as one line (tests read it). The last lines are kept in memory for the
// crash reporter.
//
// A line is one line whatever it holds: control characters in it (a path with a line break or
// an escape sequence) are written as \xNN. The file is opened without following a symbolic
// link; a process running as root uses it only when root alone can write it and its folders
// (platform/trust.h) and says once in syslog when it refuses it.

#include <string>
#include <string_view>
#include <vector>

namespace qz {

void OutputDebugStringW(const char16_t* text);
void OutputDebugStringA(const char* text);

namespace debug {

void output(std::u16string_view text);
void output(std::string_view utf8);
// The text as it is written: bytes below 0x20 and 0x7F as "\xNN", everything else as it is.
std::string escapeLine(std::string_view utf8);
// The most recent lines, oldest first (at most 64).
std::vector<std::string> recentLines();
// The file named by QZ_DEBUG_OUTPUT is read once; tests that change it call this.
void reloadSettings();

} // namespace debug
} // namespace qz
