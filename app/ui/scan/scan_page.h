#pragma once
// CSub_Scan_Real: the scan page (dialog 141, page 1 of the page host). It runs one manual scan
// at a time on the window thread (memory through the service, the malware areas through the
// malware engine with the page's own registry and launcher checks, the file walk with the local
// engine and the service, the unneeded-information search) and shows its counters, progress,
// elapsed time and result tree; the clean button hands the checked lines to the Cleaner.
//
// Every loop of a scan pumps messages, so timers, the engines' reports, the service's records
// and the buttons are handled in the middle of a phase; they talk to the phase only through the
// page's flags (stop requested, waiting for the memory scan).
//
// The local engine's scans run on worker threads, several files at once, a little ahead of the
// page: the walk queues what it meets (folders, counted files, chosen files) and the page applies
// each step on the window thread in the walk's order, waiting (and pumping) for a file's scan
// only when that file's turn has come. The labels, counters, tree and hand-overs to the service
// thus come in the order of a walk that scans one file at a time; a stop drops what was queued
// beyond the file being applied, as that walk would never have reached it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <semaphore>
#include <string>
#include <string_view>

#include <QString>

#include "app/ui/shell/shell.h"
#include "framework/dialog.h"
#include "scan/dual_scan.h"
#include "scan/engine_bindings.h"
#include "scan/result_tree.h"
#include "scan/scan_targets.h"

class QLabel;

namespace qz::scan {
class Cleaner;
class ScanWorkers;
} // namespace qz::scan
namespace qz::controls {
class CxSkinButton;
class CxSkinProgressCtrl;
} // namespace qz::controls

namespace qz::app {

class CTreeCtrlSub;

// What the file label shows of a malware engine's progress text (message 0x40A).
std::u16string malwareReportLabel(std::u16string_view report);

class CSub_Scan_Real : public framework::CDialogBase, public ScanPageOperations
{
    Q_OBJECT

public:
    static constexpr int kTemplateId = 141;
    static constexpr int kWidth = 410;
    static constexpr int kHeight = 260;

    // Controls.
    static constexpr int kTreeId = 1002;
    static constexpr int kFileId = 1003;
    static constexpr int kStatusId = 1004;
    static constexpr int kProgressId = 1001;
    static constexpr int kScannedId = 1006;
    static constexpr int kInfectedId = 1007;
    static constexpr int kGarbageId = 1008;
    static constexpr int kCleanedId = 1009;
    static constexpr int kStopId = 1010;
    static constexpr int kStatusCaptionId = 1017;
    static constexpr int kFileCaptionId = 1018;
    static constexpr int kCleanId = 1023;
    static constexpr int kDateId = 1024;
    static constexpr int kElapsedId = 1048;

    // Timers.
    static constexpr UINT_PTR kInitTimer = 1225;
    static constexpr UINT_PTR kProgressTimer = 1226;
    static constexpr UINT_PTR kElapsedTimer = 1228;
    static constexpr UINT_PTR kUnloadTimer = 2244;

    // The malware engine's report message (an 8-bit text in lParam).
    static constexpr UINT kMalwareReportMessage = 0x40A;

    // What the page asks of the windows around it; an empty function falls back to the main
    // window found among the page's parents (or does nothing without one).
    struct Shell
    {
        // The skinned question or notice (CQzFree_PopupMsg modes 0 and 1); true for OK.
        std::function<bool(int mode, const QString& first, const QString& second)> ask;
        // Back to the home page after a finished scan.
        std::function<void()> goHome;
        // The tray icon's scan animation on (true) or off with the normal icon (false).
        std::function<void(bool scanning)> trayScanning;
        // Every text the status line (1004) shows, as it is shown (for logs and tests).
        std::function<void(const QString& status)> statusShown;
        // "Last Scan" was stored: the main window's last-scan text reads "오늘" now.
        std::function<void()> lastScanStored;
    };

    explicit CSub_Scan_Real(QWidget* parent = nullptr);
    ~CSub_Scan_Real() override;

    void setShell(Shell shell);
    // Where the engines are loaded from (empty: the running program's folder); before Create.
    void setProgramFolder(std::string folder) { m_programFolder = std::move(folder); }

    // --- ScanPageOperations ---
    bool isScanRunning() const override { return m_running; }
    void setScanRunning(bool running) override { m_running = running; }
    bool enginesLoaded() const override;
    void PrepareScan() override;
    void setAllFileTypes(bool allFiles) override;
    void setTargetList(const std::u16string& targets) override;
    void setLocalEngine(bool on) override { m_localEngine = on; }
    void setFinished(bool finished) override { m_finished = finished; }
    void setUnneededInformation(bool on) override { m_garbage = on; }
    void setMalwareAreas(bool registry, bool cookies, bool files) override;
    void setScheduled(bool scheduled) override { m_scheduled = scheduled; }
    void setFileTargets(bool on) override { m_fileTargets = on; }
    bool InitEngines() override;
    void RunScan() override;
    void UnloadEngines() override;

    // The phases and steps the operations are made of.
    void FinishScan();
    void ScanFileLocal(const std::u16string& path);

    // --- State, for the shell and tests ---
    const std::u16string& targetList() const { return m_targets.targetList(); }
    // SCAN/RealAuto as read when the page was made (its first four characters "TRUE").
    bool realAuto() const { return m_realAuto; }
    bool localEngine() const { return m_localEngine; }
    bool finished() const { return m_finished; }
    bool stopRequested() const { return m_stop; }
    bool scheduled() const { return m_scheduled; }
    bool fileTargets() const { return m_fileTargets; }
    bool unneededInformation() const { return m_garbage; }
    bool malwareRegistry() const { return m_malwareRegistry; }
    bool malwareCookies() const { return m_malwareCookies; }
    bool malwareFiles() const { return m_malwareFiles; }
    bool waitingForMemoryScan() const { return m_waitingForMemory; }
    int scannedCount() const { return m_scanned; }
    int infectedCount() const { return m_infected; }
    int garbageCount() const { return m_garbageCount; }
    int cleanedCount() const { return m_cleaned; }
    int progressValue() const { return m_progress; }
    int progressTarget() const { return m_progressTarget; }
    scan::ResultTree& resultTree() { return m_tree; }
    CTreeCtrlSub* treeControl() const { return m_treeView; }
    scan::EngineBindings* engines() const { return m_engines.get(); }
    scan::Cleaner* cleaner() const { return m_cleaner.get(); }
    const scan::EngineOptions& engineOptions() const;
    // The time shown in 1048 now ("%02d:%02d:%02d").
    QString elapsedText() const;

    bool PreTranslateMessage(const MSG& message) override;

protected:
    bool OnInitDialog() override;

private:
    void createControls();
    void registerMessages();
    void ResetScanState();
    void ReadScanSettings();
    void MalwarePhase();
    void PageChecks();
    void WalkTargets();
    void GarbagePhase();
    void handToService(const std::u16string& path);
    bool scanLocally(const std::u16string& path);

    // The walk's queue of steps (in scan_page.cpp).
    struct LocalScan;
    struct WalkStep;
    struct WalkQueue;
    // The local engine's scan of a file on a worker (null: the local engine cannot have it);
    // size is what the walk found, 0 when not known.
    std::shared_ptr<LocalScan> startLocalScan(const std::u16string& path, std::uint64_t size = 0);
    void waitForLocalScan(const LocalScan& scan);
    bool applyLocalResult(const std::u16string& path, const LocalScan* scan);
    void queueStep(WalkStep&& step);
    void drainWalk(bool all);
    void dropWalk();
    void showFileStep(WalkStep& step);
    void applyStep(WalkStep& step);
    void waitForWorkers();

    // Handlers.
    void onStop();
    void onClean();
    void onInitTick();
    void onProgressTick();
    void onElapsedTick();
    LRESULT MalwareReport(LPARAM text);
    LRESULT onServiceRecord(std::uintptr_t code, const COPYDATASTRUCT& data);
    LRESULT onGarbage(std::uintptr_t code, const COPYDATASTRUCT& data);
    void serviceProgress(const svcclient::ServiceResult& result);
    void serviceDetection(const svcclient::ServiceResult& result, bool recheck);
    void serviceProcessLine(const svcclient::ServiceResult& result);
    void serviceCleanResult(const svcclient::ServiceResult& result);
    void serviceCleanEnded();
    void scanComplete();

    void refresh() { UpdateData(false); }
    void setStatus(const QString& text);
    void setFileLabel(const QString& text);
    void setCaptions(const QString& status, const QString& file);
    void enableButton(int id, bool enabled);
    bool ask(int mode, const QString& first, const QString& second);
    bool anyMalwareArea() const { return m_malwareRegistry || m_malwareCookies || m_malwareFiles; }
    std::u16string settingsFile() const;
    void makeCleaner();

    Shell m_shell;
    std::string m_programFolder;
    scan::ResultTree m_tree;
    CTreeCtrlSub* m_treeView = nullptr;
    controls::CxSkinProgressCtrl* m_progressBar = nullptr;
    std::unique_ptr<scan::EngineBindings> m_engines;
    std::unique_ptr<scan::Cleaner> m_cleaner;
    std::unique_ptr<scan::ScanWorkers> m_workers; // made at the first local scan
    using LargeSlots = std::counting_semaphore<16>;
    std::shared_ptr<LargeSlots> m_largeSlots; // large files being scanned
    std::unique_ptr<WalkQueue> m_walk;
    scan::ScanTargetSet m_targets;
    scan::ExtensionList m_extensions;
    scan::ExceptionPathList m_exceptionPaths;
    scan::DualScanHandOver m_handOver;
    // Options of the page before its engines are bound (the bindings own the engine's copy).
    scan::EngineOptions m_pendingOptions;

    bool m_running = false;
    bool m_stop = false;
    bool m_finished = false;
    bool m_waitingForMemory = false;
    bool m_scheduled = false;
    bool m_malwareRegistry = true;
    bool m_malwareCookies = true;
    bool m_malwareFiles = true;
    bool m_fileTargets = false;
    bool m_garbage = true;
    bool m_localEngine = true;
    bool m_macro = true;
    bool m_skipSystemRestore = true;
    bool m_inPhases = false;         // RunScan is between its start and its FinishScan
    bool m_serviceCompleted = false; // the service's end came while the phases ran

    int m_scanned = 0;
    int m_infected = 0;
    int m_garbageCount = 0;
    int m_cleaned = 0;
    int m_progress = 0;
    int m_progressTarget = 1000;
    std::chrono::steady_clock::time_point m_start{};
    std::chrono::steady_clock::duration m_pauseOffset{};
    // The product caption of the page's message boxes.
    std::u16string m_caption = u"BrevanthorixFree";
    bool m_realAuto = false;
    std::chrono::steady_clock::time_point m_lastShown{}; // the walk's labels were last drawn
};

} // namespace qz::app
