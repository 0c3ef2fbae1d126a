/*
 * Turns the scan and clean settings into the option record for the virus engine, and converts wide
 * text to the bounded 8-bit form. The texts from readEngineSettings go into fillEngineOptions, and
 * setFileTypeSwitch can then override the two file-type fields, so it has to run after the fill.
 */
#include "scan/engine_options.h"

#include <cstring>

#include "common/settings.h"
#include "platform/text.h"

namespace qz::scan {

EngineSettings readEngineSettings(const std::u16string& settingsFile)
{
    using namespace settings;
    EngineSettings out;
    out.scanMethod = readText(settingsFile, keys::ScanMethod, u"2", kShortBuffer);
    out.cleanMethod = readText(settingsFile, keys::CleanMethod, u"1", kShortBuffer);
    out.cleanBackup = readText(settingsFile, keys::CleanBackup, kTrue, kShortBuffer);
    out.compress = readText(settingsFile, keys::ScanCompress, kFalse, kShortBuffer);
    out.heuristic = readText(settingsFile, keys::ScanHeuristic, kFalse, kShortBuffer);
    return out;
}

EngineOptions engineOptionsAtCreation()
{
    return EngineOptions{};
}

bool allFilesChosen(const EngineSettings& settings)
{
    return settings.scanMethod == u"2";
}

void fillEngineOptions(EngineOptions& options, const EngineSettings& settings)
{
    // Starting from the defaults drops whatever an earlier fill or switch left, and leaves
    // executableTypes at 1 even when all files are chosen.
    options = EngineOptions{};
    if (allFilesChosen(settings)) {
        options.allFiles = 1;
    } else {
        options.executableTypes = 1;
        options.allFiles = 0;
    }
    if (settings.cleanMethod == u"1")
        options.cleanAction = 0;
    else if (settings.cleanMethod == u"3")
        options.cleanAction = 2;
    else
        options.cleanAction = 1;
    options.backup = settings::isOn(settings.cleanBackup) ? 1 : 0;
    // Archive scanning goes to the service's settings client; the two archive-related fields of
    // the record are cleared whatever the switch says.
    options.reserved16 = 0;
    options.reserved24 = 0;
}

void setFileTypeSwitch(EngineOptions& options, bool allFiles)
{
    // Unlike the fill, this makes the two fields exact opposites: all files gives 0 and 1.
    options.executableTypes = allFiles ? 0 : 1;
    options.allFiles = allFiles ? 1 : 0;
}

bool backupWanted(const EngineOptions& options)
{
    // CLEAN/METHOD "3" gives action 2, so a backup is wanted even with the switch off; "1" gives 0
    // and leaves it to the switch.
    return options.cleanAction > 0 || options.backup == 1;
}

std::optional<EngineText> toEngineText(std::u16string_view wide)
{
    if (wide.find(u'\0') != std::u16string_view::npos)
        return std::nullopt;
    const std::string ansi = text::toAnsi(wide);
    if (ansi.size() >= kEngineTextBytes || text::fromAnsi(ansi) != wide)
        return std::nullopt;
    EngineText out;
    // The buffer starts zeroed and at most 519 bytes are copied, so the terminator is already
    // there.
    std::memcpy(out.bytes, ansi.data(), ansi.size());
    return out;
}

} // namespace qz::scan
