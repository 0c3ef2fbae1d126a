#pragma once
// The cleaning of the checked lines of the scan page's result tree, without widgets: the order
// of the categories, the clean action of each kind of detection with its backup first, the
// result prefixes, the service clean list, the removal of unneeded information and the final
// report. The page provides its labels, buttons, message boxes and the service client through
// Callbacks; every engine call goes through the page's EngineBindings.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "components/QzSvcClient/records.h"
#include "platform/registry.h"
#include "scan/engine_bindings.h"
#include "scan/engine_options.h"
#include "scan/result_tree.h"
#include "scan/threat_item.h"

namespace qz {
class RegBackupWriter;
}

namespace qz::scan {

using ServiceResult = svcclient::ServiceResult;

// The result codes of a clean action; 1 to 5 put a prefix in front of the line's caption.
namespace clean_code {
inline constexpr int None = 0;
inline constexpr int Cleaned = 1;
inline constexpr int Deleted = 2;
inline constexpr int NotDeleted = 3;
inline constexpr int Left = 4;
inline constexpr int AtRestart = 5;
} // namespace clean_code

// The prefix of a result code (empty for 0 and unknown codes).
std::u16string_view cleanResultPrefix(int code);
// The registry removal mode (and registry backup kind) of a malware item's data text.
int registryRemovalMode(std::u16string_view dataText);
// Whether a path is one the cleaning never deletes: the program's own files, the system's
// running binaries, the kernel images, anything under /proc or /sys, and the protected names.
bool isProtectedObject(std::u16string_view path, std::u16string_view programFolder);

// The step before a malware file is deleted: the autostart values of the known adware of that
// file name ("tbps.exe": "TBPS", "wtoolsa.exe": "WinTools") leave the Run and RunOnce keys of
// the machine and the user (the desktop's autostart entries). Other names take no step.
void takeDownKnownAdware(std::string_view path);

// Whether one answer of the service's clean (code 8744 / message 0x2228) cleans its line. The
// service answers each file twice: the finding (status 3) and then the outcome (4 deleted, 0 no
// longer infected); 2, 6 and 7 say the file could not be cleaned.
bool serviceCleanAnswerCleaned(const ServiceResult& result);
// The category a service clean answer is looked up in: the service list holds only the virus
// lines the service found (the third number of its answers is the engine's error number).
inline constexpr int kServiceCleanCategoryCode = 1;

class Cleaner
{
public:
    // What the page provides; an empty function is not called (message boxes then go to
    // common/message_box.h, the service list to the page's manual-scan client).
    struct Callbacks
    {
        std::function<void()> pump;                            // PumpMessages
        std::function<void(int cleanedTotal)> cleanedCounter;  // label 1009 (page counter)
        std::function<void(const std::u16string&)> statusLine; // label 1004
        std::function<void(const std::u16string&)> fileLine;   // label 1003
        std::function<void(const std::u16string& contents, const std::u16string& results)>
            captions;                                     // labels 1017 and 1018
        std::function<void(bool enabled)> buttonsEnabled; // buttons 1023 and 1010
        // A message box with the product caption: text, caption (empty: product), flags.
        std::function<int(const std::u16string& text, const std::u16string& caption,
                          unsigned flags)>
            messageBox;
        // The one-button message box of the compressed-file notice (title, text).
        std::function<void(const std::u16string& title, const std::u16string& text)> noticeBox;
        // "QzSvcManualCtrlCleanerStart"; empty: the page's manual-scan client is used.
        std::function<bool(const ThreatItem* items, int count)> serviceCleanerStart;
        // The final report text (the status line of CleanReport), for logs and tests.
        std::function<void(const std::u16string& report)> report;
        // A line's caption got a result prefix (the tree model has no caption notification of
        // its own for it); the control shows the line's new caption.
        std::function<void(LineId line)> lineChanged;
    };

    // `restoreFolder` is the "_RESTORE" folder; `programFolder` (empty: the running program's)
    // holds the program's own files that are never deleted.
    Cleaner(ResultTree& tree, EngineBindings& engines, const EngineOptions& options,
            std::string restoreFolder, Callbacks callbacks, std::string programFolder = {});
    ~Cleaner();
    Cleaner(const Cleaner&) = delete;
    Cleaner& operator=(const Cleaner&) = delete;

    // Button 1023: cleans the checked lines of the malware, virus and unneeded-information
    // categories; ends with CleanReport unless the service got a clean list.
    void CleanSelected();
    // One clean result of the service (code 8744, message 0x2228).
    void onServiceCleanResult(const ServiceResult& result);
    // The service's clean has ended (message 0x223C): unneeded information, then CleanReport.
    void onServiceCleanEnd();
    // From CleanSelected until the report.
    bool isCleaning() const { return m_cleaning; }
    // Whether the service has the clean list and its end is awaited.
    bool waitingForService() const { return m_waitingForService; }

    // Cleans the checked lines below a line, depth first.
    void CleanBranch(LineId node);
    // The clean action of one line by its kind; non-zero when the line counts as cleaned.
    int CleanItem(LineId line);
    // The final report: status line, compressed-file notice, file label, buttons.
    void CleanReport();

    // The clean count of this run.
    int cleanCount() const { return m_cleanCount; }
    // The page's cleaned counter (label 1009), kept across runs.
    int cleanedTotal() const { return m_cleanedTotal; }
    void setCleanedTotal(int total) { m_cleanedTotal = total; }
    // The service clean list of this run.
    const std::vector<ThreatItem>& serviceCleanList() const { return m_serviceList; }

private:
    // A clean action's result code and whether its line counts as cleaned.
    struct Outcome
    {
        int code = clean_code::None;
        bool cleaned = false;
    };
    Outcome removeRegistryItem(const ThreatItem& item);
    Outcome removeUnlinked(const ThreatItem& item);
    Outcome deleteFileItem(const ThreatItem& item);
    Outcome deleteMalwareFile(const ThreatItem& item);
    // Has the malware engine record the object for deletion at the next start.
    bool deleteAtRestart(const ThreatItem& item);
    Outcome cleanVirusLocally(const ThreatItem& item);
    Outcome removeGarbage(const ThreatItem& item);
    void markResult(LineId line, int code);
    bool backupObjectFile(const std::string& path, const char* category, const ThreatItem& item);
    bool backupRegistryKey(HKEY root, const std::string& keyText, int mode, const ThreatItem& item);
    bool deleteWithFallbacks(const std::string& path);
    bool isProtected(const std::string& path) const;
    int box(std::u16string_view text, std::u16string_view caption, unsigned flags);
    void status(const std::u16string& text);
    void pump();

    ResultTree& m_tree;
    EngineBindings& m_engines;
    const EngineOptions& m_options;
    std::string m_restoreFolder;
    std::string m_programFolder;
    Callbacks m_callbacks;
    std::vector<ThreatItem> m_serviceList;
    std::unique_ptr<RegBackupWriter> m_registryWriter; // one REGEDIT4 file per clean
    int m_cleanCount = 0;
    int m_cleanedTotal = 0;
    bool m_cleaning = false;
    bool m_waitingForService = false;
};

} // namespace qz::scan
