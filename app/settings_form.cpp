/*
 * Carries the dialog's values between a SettingsForm and the text values of a settings file.
 * Loading narrows each number to a choice the dialog knows, so odd file contents still give a
 * usable form. Saving turns the choices back into text key by key and goes on after a failed
 * write. The real-time switch is the exception: it is loaded like the others but handed to a
 * callback on saving.
 */
#include "app/settings_form.h"

#include "common/settings.h"

namespace qz::settings {
namespace {

bool readSwitch(const std::u16string& file, Key key, const char16_t* defaultValue)
{
    return isOn(readText(file, key, defaultValue));
}

const char16_t* switchText(bool on)
{
    return on ? kTrue : kFalse;
}

} // namespace

int autoScanItemOf(int minutes)
{
    // 30 gives item 3, while 45 matches nothing and falls through to item 5.
    for (int i = 0; i < 6; ++i)
        if (kAutoScanDelays[i] == minutes)
            return i;
    return 5;
}

SettingsForm loadSettingsForm(const std::u16string& file)
{
    using namespace defaults;
    SettingsForm form;
    // Any value but 1 becomes 2, so a loaded form never has the unchecked state 0.
    form.scanMethod = readInt(file, keys::ScanMethod, DialogScanMethod) == 1 ? 1 : 2;
    form.scanMacro = readSwitch(file, keys::ScanMacro, DialogScanMacro);
    form.scanCompress = readSwitch(file, keys::ScanCompress, DialogScanCompress);
    form.scanRestore = readSwitch(file, keys::ScanRestore, DialogScanRestore);
    form.scanHeuristic = readSwitch(file, keys::ScanHeuristic, DialogScanHeuristic);
    form.scanGarbage = readSwitch(file, keys::ScanGarbage, DialogScanGarbage);
    form.autoScan = readSwitch(file, keys::AutoScanFlag, DialogAutoScanFlag);
    form.autoScanItem = autoScanItemOf(readInt(file, keys::AutoScanMinutes, DialogAutoScanMinutes));
    const int clean = readInt(file, keys::CleanMethod, DialogCleanMethod);
    // An unknown number, say 7, falls back to 0, which leaves findings alone.
    form.cleanMethod = clean == 1 ? 1 : clean == 2 ? 2 : 0;
    form.cleanBackup = readSwitch(file, keys::CleanBackup, DialogCleanBackup);
    form.realTime = readSwitch(file, keys::RealTime, DialogRealTime);
    form.dualEngine = readSwitch(file, keys::ActionEngine, DialogActionEngine);
    form.updateBooting = readSwitch(file, keys::UpdateBooting, DialogUpdateBooting);
    form.updateHide = readSwitch(file, keys::UpdateHide, DialogUpdateHide);
    form.scheduleBack = readSwitch(file, keys::ScheduleBack, DialogScheduleBack);
    form.gameMode = readSwitch(file, keys::GameMode, DialogGameMode);
    return form;
}

bool saveSettingsForm(const std::u16string& file, const SettingsForm& form,
                      const std::function<void(bool realTime)>& realTimeStep)
{
    bool ok = true;
    // writeText stands before ok in the && so that it runs even after an earlier failure; swapped,
    // the first failure would skip the remaining writes.
    auto put = [&](Key key, const char16_t* value) { ok = writeText(file, key, value) && ok; };
    // With 0 neither branch writes: the file keeps its former value, and this does not count as a
    // failure.
    if (form.scanMethod == 1)
        put(keys::ScanMethod, u"1");
    else if (form.scanMethod == 2)
        put(keys::ScanMethod, u"2");
    put(keys::ScanMacro, switchText(form.scanMacro));
    put(keys::ScanCompress, switchText(form.scanCompress));
    put(keys::ScanHeuristic, switchText(form.scanHeuristic));
    put(keys::ScanRestore, switchText(form.scanRestore));
    put(keys::ScanGarbage, switchText(form.scanGarbage));
    put(keys::AutoScanFlag, switchText(form.autoScan));
    // Must stay in step with kAutoScanDelays, as both are indexed by the item. An item of -1 is
    // written as "120" and so loads again as item 5.
    static constexpr const char16_t* kDelayTexts[6] = {u"5", u"10", u"20", u"30", u"60", u"120"};
    put(keys::AutoScanMinutes,
        form.autoScanItem >= 0 && form.autoScanItem < 6 ? kDelayTexts[form.autoScanItem] : u"120");
    put(keys::CleanMethod, form.cleanMethod == 2 ? u"2" : form.cleanMethod == 1 ? u"1" : u"0");
    put(keys::CleanBackup, switchText(form.cleanBackup));
    // Calling an empty std::function would throw, so a caller may pass none. The callback runs in
    // the middle of the writes and has no effect on the returned result.
    if (realTimeStep)
        realTimeStep(form.realTime);
    put(keys::ActionEngine, form.dualEngine ? kTrue : kFalse);
    put(keys::UpdateBooting, switchText(form.updateBooting));
    put(keys::UpdateHide, switchText(form.updateHide));
    put(keys::ScheduleBack, switchText(form.scheduleBack));
    put(keys::GameMode, switchText(form.gameMode));
    return ok;
}

} // namespace qz::settings
