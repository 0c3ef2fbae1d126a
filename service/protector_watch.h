#pragma once
// The protector watch: keeps the protector program <program folder>/QzProtect running, starts it
// again within about half a second when its process disappears, and ends every process running
// that program file when the service stops.
//
// While the protector is known the watch holds a pidfd of it and only asks that descriptor each
// round: listing every process of /proc twice a second would keep an idle service busy. The
// process list is read only to find a protector (at the start and after starting one).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/process.h"
#include "platform/sync.h"

namespace qz::svc {

// The file name the protector is recognised by (a process whose image file name starts with it).
inline constexpr const char* kProtectorName = "QzProtect";

// What the watch needs of the system (tests replace it).
struct ProtectorSystem
{
    std::function<std::vector<process::ProcessEntry>()> processes;
    std::function<bool(const std::string& path)> exists;
    std::function<bool(const std::string& path)> start;
    std::function<bool(pid_t pid)> terminate;
    // A descriptor that becomes readable when the process ends (a pidfd), -1 when none can be
    // had; the watch then compares process lists as before. Empty: always lists.
    std::function<int(pid_t pid)> watchProcess;
};
ProtectorSystem realProtectorSystem();

// The first process whose image file name begins with "QzProtect" (ASCII case ignored) and
// whose image lies in folder (the service's folder, so that the protector of another
// installation or instance is never taken for this one's); 0: none.
pid_t findProtector(const std::vector<process::ProcessEntry>& processes, std::string_view folder);

class ProtectorWatch
{
public:
    ProtectorWatch(std::string protectorPath, ProtectorSystem system);
    // Runs the watch until stop is set, then ends the protector processes.
    void run(sync::Event& stop);

    // Ends every process whose image path is the protector path (ASCII case ignored), trying
    // each up to four times.
    void endProtectors();

private:
    void startProtector(sync::Event& stop, pid_t& protector);

    std::string m_path;
    ProtectorSystem m_system;
};

} // namespace qz::svc
