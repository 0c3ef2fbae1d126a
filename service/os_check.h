#pragma once
// The OS check of the service's start-up, on Linux.
//
// The description names the running system: "Linux <distribution> (kernel <release>, build
// <version>), 64-bit" (or ", 32-bit"), built from /etc/os-release (PRETTY_NAME, else NAME and
// VERSION) and uname. The decision follows the order of the Windows check, in the form that fits
// the platform the product is built for (64-bit Linux):
//   1. not Linux                      -> refused as an unknown system;
//   2. a 32-bit machine               -> refused (the product is built for 64-bit systems only;
//                                        the Windows build refused 64-bit systems instead);
//   3. anything else                  -> accepted, and VistaOrLater = 1 (every later-system
//                                        branch applies: the channels use the one security form
//                                        the platform has).
// The Windows tests for "2000", "XP" and "2003" and their service packs have no Linux meaning.

#include <string>

namespace qz::svc {

// What the description is built from.
struct OsInfo
{
    std::string systemName;    // uname sysname ("Linux")
    std::string distribution;  // PRETTY_NAME, or NAME + " " + VERSION; "" when unknown
    std::string kernelRelease; // uname release
    std::string kernelVersion; // uname version (the kernel build)
    std::string machine;       // uname machine ("x86_64")
};

enum class OsVerdict {
    Unknown,  // not the system family the product runs on: "알 수 없는 버전의 윈도우"
    Refused,  // "동작 환경이 아님"
    Accepted, // VistaOrLater = 1
};

// The running system.
OsInfo currentOsInfo();
// Reads /etc/os-release style text: PRETTY_NAME, else NAME and VERSION joined by a blank.
std::string distributionFromOsRelease(const std::string& text);
// Whether a uname machine name is a 64-bit one.
bool is64BitMachine(const std::string& machine);
// The description (at most 259 characters).
std::string osDescription(const OsInfo& info);
// The decision on a system.
OsVerdict checkOs(const OsInfo& info);

} // namespace qz::svc
