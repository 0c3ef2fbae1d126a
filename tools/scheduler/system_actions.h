#pragma once
// What the scheduler asks of the system: opening a path as the shell does (a desktop entry, a
// program or a document, started detached for the user) and powering the machine off through
// logind. Each is a narrow call the page uses; tests put stand-ins in their place.

#include <memory>
#include <string>
#include <vector>

namespace qz::scheduler {

// The program and arguments of a desktop entry's Exec line: quoting and escapes decoded, field
// codes (%f, %U, ...) left out, "%%" as "%". Empty when the line is unusable.
std::vector<std::string> desktopExecArguments(const std::string& exec);
// The Exec line of the [Desktop Entry] group of a desktop file, empty when there is none.
std::string desktopExecLine(const std::string& desktopFileText);

// Opens path as the shell's "open": a desktop entry runs its Exec line, an executable file runs
// itself, anything else is handed to xdg-open. The started program is detached (its status is
// collected, it is not ended with us). False with the reason when nothing could be started.
bool openWithShell(const std::string& path, std::string* error = nullptr);

// The system's power-off.
class PowerOffCall
{
public:
    virtual ~PowerOffCall() = default;
    // Asks for the power-off; false with the reason when it was refused or could not be asked.
    virtual bool powerOff(std::string& reason) = 0;
};

// logind's Manager.PowerOff(false) on the system bus (non-interactive: no password prompt; the
// applications' inhibitors are respected, nothing is forced). busAddress names another bus
// (tests); empty means the system bus.
std::unique_ptr<PowerOffCall> makeLogindPowerOff(std::string busAddress = {});

} // namespace qz::scheduler
