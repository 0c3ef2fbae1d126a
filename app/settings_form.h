#pragma once
// The settings dialog's state without a window: every control's value as it is loaded from the
// settings file with the dialog's own defaults, and written back in the dialog's order.

#include <functional>
#include <string>

namespace qz::settings {

// The six items of the automatic-scan delay, in list order, in minutes.
inline constexpr int kAutoScanDelays[6] = {5, 10, 20, 30, 60, 120};
// The item of a delay; any other value gives the last item ("2시간").
int autoScanItemOf(int minutes);

struct SettingsForm
{
    int scanMethod = 1;         // 1 executables (1027), 2 all files (1028), 0 neither checked
    bool scanMacro = true;      // 1029
    bool scanCompress = false;  // 1030
    bool scanHeuristic = false; // 1053
    bool scanGarbage = true;    // 1161
    bool scanRestore = false;   // 1037
    bool autoScan = true;       // 1162
    int autoScanItem = 2;       // 1112: 0..5, -1 nothing selected
    int cleanMethod = 1;        // 0 leave (1055), 1 back up and delete (1056), 2 delete (1057)
    bool cleanBackup = true;    // 1054
    bool realTime = true;       // 1058
    bool dualEngine = true;     // 1036 (true) or 1035 (false)
    bool updateBooting = true;  // 1014
    bool updateHide = true;     // 1015
    bool scheduleBack = true;   // 1018
    bool gameMode = true;       // 1019

    // 1029 is enabled only with all files; 1112 and its labels only without the automatic scan.
    bool macroEnabled() const { return scanMethod != 1; }
    bool delayEnabled() const { return !autoScan; }
};

// Reads every key of the form from file with the dialog's defaults.
SettingsForm loadSettingsForm(const std::u16string& file);

// Writes the form to file in the dialog's order; at the real-time step it calls realTimeStep
// with the box's value (the caller compares it with the protection's state, writes
// REALTIME/REALTIME and switches; nothing is written for it here). False when a write failed
// (the following keys are still written).
bool saveSettingsForm(const std::u16string& file, const SettingsForm& form,
                      const std::function<void(bool realTime)>& realTimeStep);

} // namespace qz::settings
