#pragma once
// The crash handlers and the values they write into a report.
//
// The values the BT_Set* calls give are copied into fixed buffers that the handler reads
// without a lock (a signal handler may take none). A value changed while another thread is
// crashing may come out as a mix of old and new text, never unterminated.

#include <cstdint>
#include <string>
#include <string_view>

namespace qz::crash {

// The texts a report carries besides what the crash itself tells.
enum class Field { AppName, AppVersion, SupportHost, SupportUrl };

// Largest value of each field in bytes of UTF-8.
std::size_t fieldCapacity(Field field);
// Replaces a field; false (the old value stays) when the text does not fit or holds a NUL or a
// line break, which would break the report's one-value-per-line layout.
bool setField(Field field, std::string_view utf8);
// The current value of a field.
std::string field(Field field);

void setFlags(std::uint32_t flags);
std::uint32_t flags();
void setDumpType(std::uint32_t dumpType);
std::uint32_t dumpType();
void setSupportPort(unsigned port);
unsigned supportPort();

// Installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, the terminate
// handler, and an alternate signal stack for the calling thread. Reports go into
// reportFolder (created when missing); when it cannot be opened they go to the standard error
// output. sendingOn is only written into the reports. A second call changes nothing and
// returns true.
bool installHandlers(const std::string& reportFolder, bool sendingOn);
bool handlersInstalled();

} // namespace qz::crash
