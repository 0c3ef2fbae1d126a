#pragma once
// Small reads of /proc about the processes behind permission events.

#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

#include "components/FLTLIB/filter_rules.h"

namespace qz::fltlib {

// The whole of a small file (at most maxBytes), or nullopt when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes = 16384);
// True when tid is a thread of this process.
bool isOwnThread(pid_t tid);
// The process (thread group) of a thread id, 0 when it cannot be learned.
pid_t threadGroupOf(pid_t tid);
// The start time of a process in clock ticks since boot, 0 when it does not exist.
std::uint64_t processStartTime(pid_t pid);
// What the thread's current system call says about its open.
OpenIntent openIntentOf(pid_t tid);
// The path of one of our descriptors (/proc/self/fd/N), nullopt when it cannot be read.
std::optional<std::string> descriptorPath(int fd);

} // namespace qz::fltlib
