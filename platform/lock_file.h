#pragma once
// Lock files that do not pile up: an exclusive flock on a file that its holder removes when it
// lets go. The kernel drops the lock of a holder that dies; its file then stays until the next
// holder takes it over and removes it in turn.
//
// The protocol: only a holder removes the file, while it still holds the lock and the name still
// gives the locked file. So a process that locked a file which has been removed meanwhile (it
// opened the name just before the old holder removed it) sees that the name now gives another
// file, or none, and tries again on what the name gives now: two processes never both believe
// they hold the lock.

#include <functional>
#include <string>

namespace qz::lockfile {

// Looks at a file acquire() opened, before it is locked; `made`: acquire created it just now.
// A non-zero result (an errno value) refuses the file, and acquire fails with it.
using Check = std::function<int(int fd, bool made)>;

// Opens `path` (creating it with mode 0600 when missing; a symbolic link is refused) and locks it
// exclusively, waiting for another holder when `wait` is set. Returns the descriptor, or -1 with
// errno set (EWOULDBLOCK: another holder has it and `wait` is not set).
[[nodiscard]] int acquire(const std::string& path, bool wait, const Check& check = nullptr);

// Lets go of a lock that acquire() gave: removes the file (when `path` still gives the locked
// file) and then closes `fd`. Nothing happens for fd < 0.
void release(const std::string& path, int fd);

} // namespace qz::lockfile
