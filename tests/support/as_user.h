#pragma once
// Runs a check as a throw-away user: a forked child switches to a numeric uid and gid that no
// account uses (root only) and returns what the check returns. In-process overrides of the
// parent (program folder, ownership seams) carry over into the child.

#include <functional>
#include <vector>

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qz::test {

// Numbers far above the accounts a machine has.
inline constexpr uid_t kThrowAwayUid = 61721;
inline constexpr uid_t kOtherThrowAwayUid = 61722;
inline constexpr gid_t kThrowAwayGid = 61731;

// The check's result (0 for success by convention), 200 when the switch failed, 128 + signal
// when the child was killed. Call only as root.
inline int runAsUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                     const std::function<int()>& check)
{
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(200);
        _exit(check());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace qz::test
