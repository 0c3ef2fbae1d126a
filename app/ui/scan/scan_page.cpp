/*
 * Drives a scan from settings to summary on the window thread, pumping messages wherever it would
 * otherwise block. PrepareScan reads the settings that InitEngines and RunScan then use; RunScan
 * goes through a memory check, malware and registry checks, a file walk and a garbage check,
 * skipping what is left once m_stop is set. During the walk, files are scanned on worker threads
 * while a queue applies their results in the walk's order, and service answers come back as window
 * messages. Since pumping lets clicks, timers and reports run in the middle of a phase, phases and
 * handlers coordinate through m_stop, m_running, m_finished and m_inPhases.
 */
#include "app/ui/scan/scan_page.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <optional>
#include <semaphore>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <QLabel>

#include "common/settings.h"
#include "app/ui/shell/home_page.h"
#include "app/ui/shell/main_window.h"
#include "app/ui/shell/popup_msg.h"
#include "app/ui/scan/result_tree_view.h"
#include "common/message_box.h"
#include "common/user_data.h"
#include "components/QzSvcClient/records.h"
#include "controls/skin_button.h"
#include "controls/skin_progress.h"
#include "controls/skin_static.h"
#include "framework/application.h"
#include "framework/fonts.h"
#include "framework/keys.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "records/write_log.h"
#include "scan/cleaning.h"
#include "scan/engine_options.h"
#include "scan/file_walk.h"
#include "scan/registry_checks.h"
#include "scan/scan_workers.h"
#include "scan/shortcut_checks.h"

namespace qz::app {
namespace {

using svcclient::ServiceResult;
using Clock = std::chrono::steady_clock;

// Texts of the page.
const QString kInitialising = QStringLiteral("스캔 초기화 중.");
const QString kScanFolder = QStringLiteral("검사 폴더 :");
const QString kScanFile = QStringLiteral("검사 파일 :");
const QString kScanResult = QStringLiteral("검사 결과 :");
const QString kScanContents = QStringLiteral("검사 내용 :");
const QString kStop = QStringLiteral("중지");
const QString kClose = QStringLiteral("종료");
const QString kClean = QStringLiteral("치료");
const QString kMemoryPhase = QStringLiteral("메모리 검사 중");
constexpr int kDisabledButtonBitmap = 7060;
const QString kMalwarePhase = QStringLiteral("악성코드 검사 중");
const QString kVirusPhase = QStringLiteral("바이러스 검사 중");
const QString kGarbagePhase = QStringLiteral("불필요 정보 검사 중");
const QString kHarmfulLink = QStringLiteral("유해 링크 검사");
const QString kMalwareRegistry = QStringLiteral("악성 레지스트리 검사");
const QString kMalwareCookie = QStringLiteral("악성 쿠키 검사");
const QString kMalwareFile = QStringLiteral("악성 파일 검사");
const QString kGarbageCheck = QStringLiteral("불필요한 정보 검사");
const QString kEndedNormally = QStringLiteral("검사가 정상적으로 종료 되었습니다.!");
const QString kSummary = QStringLiteral("악성코드 : %1, 바이러스 : %2, 불필요 정보 : %3 발견");
const QString kReallyClose = QStringLiteral("정말 종료 하시겠습니까?");
const QString kUncleanedItems = QStringLiteral("치료되지 않은 항목이 존재 합니다.");
const QString kReallyStop = QStringLiteral("정말 중지 하시겠습니까?");
const QString kScanInProgress = QStringLiteral("현재 검사 작업이 진행 중입니다.");
const QString kScanCompleted = QStringLiteral("검사가 완료 되었습니다.");
const QString kScanState = QStringLiteral("검사 진행 상태!");
const QString kCleanInProgress = QStringLiteral("치료 진행 중! %1개 치료 완료");
constexpr char16_t kGarbageStartMissing[] = u"불필요 검사중 예기치 않은 오류 발생 : gs - 001";
constexpr char16_t kCopyDataError[] = u"OnCopyData Error";
const QString kTextFace = QStringLiteral("굴림");

// Upper limit in UTF-16 units for a malware report; MalwareReport cuts the text to this before
// looking for the separator or storing it.
constexpr std::size_t kReportUnits = 519;
// Shared by the walk's file labels and the malware item labels, which both measure from
// m_lastShown.
constexpr auto kShowEvery = std::chrono::milliseconds(30);
constexpr std::uint64_t kAlwaysShownBytes = 1 << 20;
// Icons set when the tray animation ends: the first if the home page's real-time box is checked,
// the second otherwise, which includes having no home page.
constexpr int kTrayIdle = 128;
constexpr int kTrayOff = 221;
constexpr int kTrayFrameMs = 500;
// A desktop program leaves cores to the desktop: at most this many workers (each keeps what the
// engine allocated for its largest file, so more would also cost memory).
constexpr unsigned kMaxWorkers = 8;
// The walk runs ahead of the page by at most this many files per worker, and this many steps.
constexpr std::size_t kFilesAheadPerWorker = 64;
// Folder and counted steps don't raise the file count, so a long run of them needs this separate
// limit to keep the queue from growing without end behind one slow file.
constexpr std::size_t kStepsAhead = 65536;
// The engine reads a file whole: large ones are scanned only a few at a time, or the front end's
// memory (and the kernel's work mapping it) would grow with the number of workers.
constexpr std::uint64_t kLargeFileBytes = 8 << 20;
// A worker that picks up a further large file blocks until one of these slots is released, while
// the other workers go on with small files.
constexpr std::ptrdiff_t kLargeFilesAtOnce = 2;
constexpr int kMmapThreshold = 1 << 20;
// While the page waits for a scan it pumps its messages at least this often.
constexpr auto kWaitSlice = std::chrono::milliseconds(4);

// The length is passed explicitly because a view need not end in a zero character.
QString Q(std::u16string_view text)
{
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// The ServiceResult of a WM_COPYDATA record; nullopt for a record of another size.
std::optional<ServiceResult> serviceResultOf(const COPYDATASTRUCT& data)
{
    // The size must match exactly because the record is copied as raw bytes: a shorter block would
    // be read past its end, and a longer one has another layout.
    if (data.cbData != sizeof(ServiceResult) || data.lpData == nullptr)
        return std::nullopt;
    ServiceResult result;
    // Copying the bytes avoids assuming that the sender's buffer is aligned for the structure, and
    // leaves a record that no longer depends on that buffer.
    std::memcpy(&result, data.lpData, sizeof result);
    return result;
}

// "a.zip=>inner" names the archive a.zip (a "=>" at the very start is no archive mark).
std::u16string outerObject(const std::u16string& path)
{
    // The first mark counts, so a nested "a.zip=>b.zip=>c.txt" also gives "a.zip", the file that
    // exists on disk.
    const std::size_t mark = path.find(u"=>");
    if (mark == std::u16string::npos || mark == 0)
        return path;
    return path.substr(0, mark);
}

// Whether a word occurs after the first character of an upper-cased text.
bool occursAfterFirst(const std::u16string& upper, std::u16string_view word)
{
    // "C:\FLASH" finds the word at 3 and gives true; "FLASH.TMP" finds it at 0 and gives false.
    const std::size_t at = upper.find(word);
    return at != std::u16string::npos && at > 0;
}

QLabel* makeLabel(const QString& text)
{
    auto* label = new QLabel(text);
    // File names and paths go into these labels; as plain text, a name containing angle brackets
    // is not taken for markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(framework::windowsFont(kTextFace, 12));
    return label;
}

// The main window among the page's parents, or null.
CBrevanthorixFreeDlg* mainWindowOf(QWidget* page)
{
    // The search starts at the parent, so the page itself is never tested, and a null page simply
    // ends it with null.
    for (QWidget* up = page ? page->parentWidget() : nullptr; up; up = up->parentWidget())
        if (auto* main = qobject_cast<CBrevanthorixFreeDlg*>(up))
            return main;
    return nullptr;
}

} // namespace

CSub_Scan_Real::CSub_Scan_Real(QWidget* parent) : CDialogBase(kTemplateId, kWidth, kHeight, parent)
{
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, QColor(0xF7, 0xF9, 0xFC));
    setPalette(colours);
    createControls();
    registerMessages();
    // The four counters are tied to their labels here; the rest of the code changes the number and
    // calls refresh() to bring the label up to date.
    bindNumber(kScannedId, &m_scanned);
    bindNumber(kInfectedId, &m_infected);
    bindNumber(kGarbageId, &m_garbageCount);
    bindNumber(kCleanedId, &m_cleaned);
    m_tree.setPump([] { framework::PumpMessages(); });
    // Holds the options until OnInitDialog creates m_engines and copies them over. Code that can
    // run before that moment has to choose between the two places, as engineOptions() does.
    m_pendingOptions = scan::engineOptionsAtCreation();
}

CSub_Scan_Real::~CSub_Scan_Real()
{
    // The window goes first, while the engines it releases and the tree it shows still exist.
    DestroyWindow();
    // No scan may outlive the engine it runs in.
    m_workers.reset();
    m_walk.reset();
    // The cleaner was built on a reference to m_engines, so it has to go before the engines do.
    m_cleaner.reset();
    // The view was built on m_tree. Left to the widget base class, it would be deleted only after
    // this class's members are gone, so it is deleted here while the tree is still alive.
    delete m_treeView;
    m_treeView = nullptr;
    m_engines.reset();
}

void CSub_Scan_Real::setShell(Shell shell)
{
    // When set, the trayScanning, lastScanStored, goHome and ask hooks take the place of the main
    // window or the popup. statusShown is different: it is an additional listener for status
    // texts, with no fallback.
    m_shell = std::move(shell);
}

void CSub_Scan_Real::createControls()
{
    // The three arrays run in parallel: the same index picks a caption, its counter's id and the
    // caption's width.
    const QString captions[] = {QStringLiteral("검사 :"), QStringLiteral("감염 :"),
                                QStringLiteral("불필요 정보 :"), QStringLiteral("치료 :")};
    const int counterIds[] = {kScannedId, kInfectedId, kGarbageId, kCleanedId};
    const int captionWidths[] = {34, 34, 74, 34};

    placeControl(kStatusCaptionId, makeLabel(kScanFolder), QRect(8, 6, 66, 18));
    placeControl(kStatusId, makeLabel({}), QRect(76, 6, 326, 18));
    placeControl(kFileCaptionId, makeLabel(kScanFile), QRect(8, 26, 66, 18));
    placeControl(kFileId, makeLabel({}), QRect(76, 26, 326, 18));
    m_progressBar =
        placeControl(kProgressId, new controls::CxSkinProgressCtrl, QRect(8, 52, 324, 14));
    m_progressBar->SetRange(0, 100);
    m_progressBar->SetStep(1);
    auto* elapsed =
        placeControl(kElapsedId, makeLabel(QStringLiteral("00:00:00")), QRect(338, 50, 64, 18));
    elapsed->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    // x moves on by the caption's width and then by 60, which is the 56 wide counter plus a gap of
    // 4. The first caption stands at 8, its counter at 42, and the second caption at 102.
    int x = 8;
    for (int index = 0; index < 4; ++index) {
        auto* caption = makeLabel(captions[index]);
        caption->setParent(this);
        caption->setGeometry(x, 78, captionWidths[index], 18);
        x += captionWidths[index];
        auto* counter =
            placeControl(counterIds[index], makeLabel(QStringLiteral("0")), QRect(x, 78, 56, 18));
        counter->setStyleSheet(index == 1 ? QStringLiteral("color: #C00000; font-weight: bold;")
                                          : QStringLiteral("font-weight: bold;"));
        x += 60;
    }

    const auto makeButton = [this](int id, const QString& text, const QRect& place) {
        auto* button = placeControl(id, new controls::CxSkinBtn, place);
        button->setText(text);
        button->setFont(framework::windowsFont(kTextFace, 12));
        // Clean and stop are disabled for much of a scan: they show the disabled face.
        button->SetSkin(7024, 7024, 7023, kDisabledButtonBitmap, 0, 0, 0, 0, 0);
        button->setCursor(Qt::PointingHandCursor);
        return button;
    };
    makeButton(kCleanId, kClean, QRect(125, 110, 80, 26));
    makeButton(kStopId, kStop, QRect(215, 110, 80, 26));

    m_treeView = placeControl(kTreeId, new CTreeCtrlSub(m_tree), QRect(8, 142, 394, 114));
    m_treeView->setCursor(Qt::PointingHandCursor);

    auto* date =
        placeControl(kDateId, makeLabel(QStringLiteral("[2009/10/13]")), QRect(330, 110, 72, 18));
    date->hide();
    date->setEnabled(false);
}

void CSub_Scan_Real::registerMessages()
{
    // These handlers run on the window thread, but often from inside a phase, because a call to
    // PumpMessages can deliver them. Phase code therefore has to read flags such as m_stop again
    // after pumping instead of keeping a copy.
    onTimer(kInitTimer, [this] { onInitTick(); });
    onTimer(kProgressTimer, [this] { onProgressTick(); });
    onTimer(kElapsedTimer, [this] { onElapsedTick(); });
    onTimer(kUnloadTimer, [this] {
        // The timer would fire again if left running, so it is killed first and the unload happens
        // once per start of the timer.
        KillTimer(kUnloadTimer);
        UnloadEngines();
    });
    onCommand(kStopId, [this] { onStop(); });
    onCommand(kCleanId, [this] { onClean(); });
    onMessage(kMalwareReportMessage, [this](WPARAM, LPARAM text) { return MalwareReport(text); });

    for (std::uintptr_t code : {svcclient::kCodeScanProgress, svcclient::kCodeScanDetection,
                                svcclient::kCodeScanFileDone, svcclient::kCodeScanDetectionFinal,
                                svcclient::kCodeCleanResult, svcclient::kCodeProcessResult})
        onCopyData(
            code, [this, code](const COPYDATASTRUCT& data) { return onServiceRecord(code, data); });
    onCopyData(svcclient::kCodeScanEnded, [this](const COPYDATASTRUCT&) -> LRESULT {
        // The service has given up. With the local engine the walk goes on without it;
        // without one nothing would scan the remaining files, so the scan stops.
        if (!m_localEngine)
            m_stop = true;
        return 1;
    });
    // The two codes carry the same kind of text; the code is passed along because onGarbage
    // derives the "|Disk" or "|Registry" ending from it.
    for (std::uintptr_t code : {std::uintptr_t{1299}, std::uintptr_t{1309}})
        onCopyData(code,
                   [this, code](const COPYDATASTRUCT& data) { return onGarbage(code, data); });

    // These messages carry a pointer to the record, unlike the WM_COPYDATA route above, which
    // copies it after a size check. The handlers ignore a null pointer.
    const auto withRecord = [](LPARAM lParam) -> const ServiceResult* {
        return reinterpret_cast<const ServiceResult*>(lParam);
    };
    onMessage(svcclient::kMessageDetectionFinal, [this, withRecord](WPARAM, LPARAM lParam) {
        if (const ServiceResult* result = withRecord(lParam)) {
            framework::PumpMessages();
            // No local recheck here: of the routes into serviceDetection, only kCodeScanDetection
            // asks for one.
            serviceDetection(*result, false);
        }
        return LRESULT{0};
    });
    onMessage(svcclient::kMessageCleanResult, [this, withRecord](WPARAM, LPARAM lParam) {
        if (const ServiceResult* result = withRecord(lParam))
            serviceCleanResult(*result);
        return LRESULT{0};
    });
    onMessage(svcclient::kMessageProcessResult, [this, withRecord](WPARAM, LPARAM lParam) {
        if (const ServiceResult* result = withRecord(lParam))
            serviceProcessLine(*result);
        return LRESULT{0};
    });
    onMessage(svcclient::kMessageScanComplete, [this](WPARAM, LPARAM) {
        scanComplete();
        return LRESULT{0};
    });
    onMessage(svcclient::kMessageCleanEnded, [this](WPARAM, LPARAM) {
        serviceCleanEnded();
        return LRESULT{0};
    });
    onMessage(svcclient::kMessageProcessEnded, [this](WPARAM, LPARAM) {
        // Ends the wait loop in RunScan, which has no time limit of its own. The stop button
        // clears the same flag.
        m_waitingForMemory = false;
        return LRESULT{0};
    });
    for (UINT quiet : {UINT{0x22F0}, UINT{0x2246}})
        onMessage(quiet, [](WPARAM, LPARAM) { return LRESULT{0}; });
    // The cleaner refers to the engines, so it is dropped before they are released. Service
    // answers that arrive afterwards find m_cleaner null and take the fallback in
    // serviceCleanResult.
    onMessage(WM_DESTROY, [this](WPARAM, LPARAM) {
        m_cleaner.reset();
        if (m_engines)
            m_engines->releaseAtPageDestruction(anyMalwareArea());
        return LRESULT{0};
    });
}

bool CSub_Scan_Real::OnInitDialog()
{
    // The base class goes first: the window handle and the control handles are collected below.
    CDialogBase::OnInitDialog();
    scan::BindingHooks hooks;
    std::u16string caption;
    // The registry caption replaces the default in the hooks only when it can be read and is not
    // empty.
    if (settings::ReadRegistryText(HKEY_LOCAL_MACHINE, settings::kProductKey,
                                   settings::kValueCaption, caption) &&
        !caption.empty())
        hooks.caption = caption;
    // Copied now because hooks is moved into the engine bindings further down and must not be read
    // after that.
    m_caption = hooks.caption;
    hooks.programFolder = m_programFolder;
    hooks.page = GetSafeHwnd();
    // The labels the service clients may write to: current file, scanned, infected, cleaned.
    hooks.labels = {controlHandle(kFileId), controlHandle(kScannedId), controlHandle(kInfectedId),
                    controlHandle(kCleanedId)};
    hooks.pumpMessages = [] { framework::PumpMessages(); };
    hooks.postClose = [this] { post(WM_CLOSE); };
    m_engines = std::make_unique<scan::EngineBindings>(std::move(hooks));
    // From here on the engine's own options are the live ones. Choices made before the page was
    // initialised are carried over by this copy.
    m_engines->options() = m_pendingOptions;
    framework::PumpMessages();
    (void)m_engines->bindAtPageCreation();
    m_extensions.build(
        settings::isOn(settings::readText(settingsFile(), settings::keys::ScanMacro, u"TRUE", 10)));
    // Read once when the page is made, as the other programs of the product expect; the page
    // itself has no step that depends on it.
    m_realAuto = settings::isOnByPrefix(settings::readText(
        settingsFile(), settings::keys::RealAuto, settings::defaults::ScanPageRealAuto, 10));
    // Needs m_engines, since the cleaner takes a reference to it and to its options.
    makeCleaner();
    return true;
}

void CSub_Scan_Real::makeCleaner()
{
    scan::Cleaner::Callbacks callbacks;
    callbacks.pump = [] { framework::PumpMessages(); };
    // The cleaner reports a running total, not an increment, so the value is assigned.
    callbacks.cleanedCounter = [this](int total) {
        m_cleaned = total;
        refresh();
    };
    callbacks.statusLine = [this](const std::u16string& text) { setStatus(Q(text)); };
    callbacks.fileLine = [this](const std::u16string& text) { setFileLabel(Q(text)); };
    callbacks.captions = [this](const std::u16string& status, const std::u16string& file) {
        setCaptions(Q(status), Q(file));
    };
    callbacks.buttonsEnabled = [this](bool enabled) {
        enableButton(kCleanId, enabled);
        enableButton(kStopId, enabled);
    };
    callbacks.messageBox = [](const std::u16string& text, const std::u16string& caption,
                              unsigned flags) { return msgbox::show(text, caption, flags); };
    callbacks.noticeBox = [this](const std::u16string& title, const std::u16string& text) {
        ask(CQzFree_PopupMsg::kModeOk, Q(title), Q(text));
    };
    callbacks.lineChanged = [this](scan::LineId line) {
        // The destructor sets m_treeView to null after deleting it, hence the test.
        if (m_treeView)
            m_treeView->refreshLine(line);
    };
    const std::string program = m_programFolder.empty() ? paths::programFolder() : m_programFolder;
    // With no program folder set, the user's usual restore root applies; with one, items go to
    // "_RESTORE" beneath it, so that a page pointed at another folder keeps its data there.
    // settingsFile() follows the same rule.
    const std::string restore =
        m_programFolder.empty() ? userdata::restoreRoot() : program + "/_RESTORE";
    m_cleaner = std::make_unique<scan::Cleaner>(m_tree, *m_engines, m_engines->options(), restore,
                                                std::move(callbacks), program);
    // The cleaner continues from the page's number instead of starting its own count at zero.
    m_cleaner->setCleanedTotal(m_cleaned);
}

std::u16string CSub_Scan_Real::settingsFile() const
{
    if (m_programFolder.empty())
        return settings::settingsFilePath();
    return text::fromUtf8(m_programFolder + "/QzFree.ini");
}

const scan::EngineOptions& CSub_Scan_Real::engineOptions() const
{
    return m_engines ? m_engines->options() : m_pendingOptions;
}

bool CSub_Scan_Real::enginesLoaded() const
{
    return m_engines && m_engines->enginesLoaded();
}

bool CSub_Scan_Real::PreTranslateMessage(const MSG& message)
{
    // Returning true reports the key as handled, so the base class is not asked about it.
    if (framework::isPageKey(message))
        return true;
    return CDialogBase::PreTranslateMessage(message);
}

// --- Operations ---

void CSub_Scan_Real::PrepareScan()
{
    // The order matters: ResetScanState switches the malware areas and the garbage check on and
    // clears m_fileTargets, and ReadScanSettings then overwrites the garbage and file type
    // choices. Choices made through setMalwareAreas or setAllFileTypes therefore hold only if they
    // are made after this call.
    m_tree.DeleteAll();
    m_tree.Reset();
    ResetScanState();
    ReadScanSettings();
    m_tree.InsertCategories();
}

void CSub_Scan_Real::ResetScanState()
{
    m_stop = false;
    m_running = false;
    m_waitingForMemory = false;
    m_finished = false;

    setStatus(kInitialising);
    // Every 300 ms onInitTick adds a dot to the status text, until RunScan kills the timer.
    SetTimer(kInitTimer, 300);
    setFileLabel({});
    SetDlgItemText(kElapsedId, QStringLiteral("00:00:00"));
    setCaptions(kScanFolder, kScanFile);
    SetDlgItemText(kStopId, kStop);

    m_scanned = m_infected = m_garbageCount = m_cleaned = 0;
    if (m_cleaner)
        m_cleaner->setCleanedTotal(0);
    KillTimer(kProgressTimer);
    m_progress = 0;
    m_fileTargets = false;
    // Lies beyond the bar's range of 100, so it holds nothing back; the phases put their own
    // ceilings in its place.
    m_progressTarget = 1000;
    m_progressBar->SetRange(0, 100);
    m_progressBar->SetStep(1);
    m_progressBar->SetPos(1);

    m_malwareRegistry = m_malwareCookies = m_malwareFiles = true;
    m_garbage = true;
    // Both buttons stay off between preparation and scan. RunScan opens the stop button, and
    // FinishScan opens the clean button if there is something to clean.
    enableButton(kCleanId, false);
    enableButton(kStopId, false);
    refresh();
}

void CSub_Scan_Real::ReadScanSettings()
{
    const std::u16string file = settingsFile();
    // A reference, not a copy: the settings are written straight into whichever options are live
    // at the moment.
    scan::EngineOptions& options = m_engines ? m_engines->options() : m_pendingOptions;
    const scan::EngineSettings read = scan::readEngineSettings(file);
    scan::fillEngineOptions(options, read);
    // RunScan leaves out the memory check when this flag is set, so a scheduled scan has to set it
    // after the settings have been read.
    m_scheduled = false;
    scan::ManualConfigClient* config = m_engines ? &m_engines->manualConfig : nullptr;
    // Takes a pointer to a member so that one helper serves the different client functions.
    // Without m_engines it does nothing, and the values then live only in the options and in this
    // page's members.
    const auto configure = [config](auto member, int value) {
        if (config)
            scan::callIfBound(config->*member, value);
    };

    const bool allFiles = scan::allFilesChosen(read);
    m_targets.allFiles = allFiles ? 1 : 0;
    configure(&scan::ManualConfigClient::QzManualConfigSetScanHowTo, allFiles ? 1 : 0);
    m_macro = settings::isOn(settings::readText(file, settings::keys::ScanMacro, u"TRUE", 10));
    configure(&scan::ManualConfigClient::QzManualConfigSetBackup, options.backup);
    configure(&scan::ManualConfigClient::QzManualConfigSetArchive,
              settings::isOn(read.compress) ? 1 : 0);
    // "시스템 복원폴더 검사": the restore folder is passed over unless the user asks for it.
    m_skipSystemRestore =
        !settings::isOn(settings::readText(file, settings::keys::ScanRestore, u"FALSE", 10));
    m_garbage = settings::isOnUnlessFalse(
        settings::readText(file, settings::keys::ScanGarbage, u"TRUE", 260));
    // Decides later whether the walk starts worker scans, whether a service detection is scanned
    // again locally, and whether the loss of the service stops the scan.
    m_localEngine =
        settings::isOn(settings::readText(file, settings::keys::ActionEngine, u"TRUE", 10));
    configure(&scan::ManualConfigClient::QzManualConfigSetHeuristic,
              settings::isOn(read.heuristic) ? 1 : 0);
    m_exceptionPaths.read(file);
}

void CSub_Scan_Real::setAllFileTypes(bool allFiles)
{
    // The choice is kept in three places that have to agree: the engine options, the walk's
    // targets and the service client. ReadScanSettings writes the same three.
    scan::setFileTypeSwitch(m_engines ? m_engines->options() : m_pendingOptions, allFiles);
    m_targets.allFiles = allFiles ? 1 : 0;
    if (m_engines)
        scan::callIfBound(m_engines->manualConfig.QzManualConfigSetScanHowTo, allFiles ? 1 : 0);
}

void CSub_Scan_Real::setTargetList(const std::u16string& targets)
{
    // A list too long for the buffer keeps its whole entries.
    (void)m_targets.setTargetList(targets);
}

void CSub_Scan_Real::setMalwareAreas(bool registry, bool cookies, bool files)
{
    m_malwareRegistry = registry;
    m_malwareCookies = cookies;
    m_malwareFiles = files;
}

bool CSub_Scan_Real::InitEngines()
{
    if (!m_engines)
        return false;
    // The local engine switch and the chosen areas decide what gets bound, so they must be final
    // before this call. On failure the method returns false and no log entry is written.
    if (!m_engines->bindScanEngines(m_localEngine, anyMalwareArea(), m_garbage))
        return false;

    const records::LogRecord log = records::scanStartLog(m_malwareRegistry, m_malwareCookies,
                                                         m_malwareFiles, m_targets.targetList());
    // Pumping on both sides of the file write keeps the window answering if the disk is slow.
    framework::PumpMessages();
    records::WriteLog(m_programFolder.empty() ? userdata::logFolder()
                                              : records::logFolderOf(m_programFolder),
                      log);
    framework::PumpMessages();
    return true;
}

void CSub_Scan_Real::RunScan()
{
    if (!m_engines) {
        m_running = false;
        return;
    }
    // The method stays in this call until the scan has ended. While m_running is set, the stop
    // button asks whether to stop; once it is cleared and m_stop is set, the same button closes
    // the page.
    m_running = true;
    m_finished = false;
    // While this is set, scanComplete only notes the service's message in m_serviceCompleted, and
    // the notice is shown at the end of this method.
    m_inPhases = true;
    m_serviceCompleted = false;
    // WalkTargets later asks whether anything was handed to the service, so hand-overs of an
    // earlier scan must not count.
    m_handOver.clear();
    if (m_shell.trayScanning)
        m_shell.trayScanning(true);
    else if (CBrevanthorixFreeDlg* main = mainWindowOf(this))
        main->trayIcon().StartAnimation({219, 214, 220}, kTrayFrameMs);

    m_start = Clock::now();
    m_pauseOffset = {};
    SetTimer(kElapsedTimer, 1000);
    enableButton(kStopId, true);
    KillTimer(kInitTimer);
    m_waitingForMemory = false;

    if (!m_stop && !m_scheduled) {
        setStatus(kMemoryPhase);
        refresh();
        // Set before the start call, so that an end reported during that call is not overwritten
        // and the loop below does not wait for a message that has already come.
        m_waitingForMemory = true;
        if (!scan::callIfBound(m_engines->processScan.QzSvcProcessCtrlStart))
            m_waitingForMemory = false; // no client: nothing would end the wait
        // The flag is cleared by a message handler, so the loop has to pump. The sleep of 1 ms
        // keeps it from using a whole core.
        while (m_waitingForMemory) {
            framework::PumpMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    SetTimer(kProgressTimer, 5000);

    if (anyMalwareArea() && !m_stop) {
        setStatus(kMalwarePhase);
        refresh();
        MalwarePhase();
        PageChecks();
    }
    if (m_fileTargets && !m_stop) {
        // The bar moves by timer, not by files done, and the target is its ceiling for the phase:
        // 33 or 50 and then 66 or 99 for malware, 92 here, 99 for garbage and 100 in FinishScan.
        m_progressTarget = 92;
        setStatus(kVirusPhase);
        refresh();
        WalkTargets();
    }
    if (m_garbage && !m_stop) {
        m_progressTarget = 99;
        setStatus(kGarbagePhase);
        refresh();
        GarbagePhase();
    }
    // Also reached after a stop. If onStop has already finished the scan from inside a pump,
    // m_finished makes this call return at once.
    FinishScan();
    // Cleared only after FinishScan, which itself pumps for half a second: a completion message
    // that arrives in that time must still be deferred.
    m_inPhases = false;

    if (m_shell.trayScanning) {
        m_shell.trayScanning(false);
    } else if (CBrevanthorixFreeDlg* main = mainWindowOf(this)) {
        main->trayIcon().StopAnimation();
        const bool realTime = main->homePage() && main->homePage()->isRealTimeChecked();
        main->trayIcon().SetIcon(realTime ? kTrayIdle : kTrayOff);
    }
    if (m_serviceCompleted) {
        m_serviceCompleted = false;
        ask(CQzFree_PopupMsg::kModeOk, kScanCompleted, kScanState);
    }
}

void CSub_Scan_Real::MalwarePhase()
{
    scan::MalwareEngine& engine = m_engines->malware;
    // Pairs with the QzMcScanPause call that onStop makes when the user stops a scan.
    scan::callIfBound(engine.QzMcScanContinue);
    setStatus(kHarmfulLink);
    refresh();
    const std::vector<std::string> addresses = scan::readAdvertisingAddresses(settingsFile());
    scan::HarmfulLinkCheck(
        scan::LauncherPlaces::forCurrentUser(), addresses,
        [&](const scan::HarmfulLink& link) {
            // Repaired on the spot, shown nowhere, as the shortcut check always was.
            (void)scan::repairHarmfulLink(link.path, addresses);
            // The pump passed below can deliver a click on stop, so the flag is read again for
            // each link.
            return !m_stop;
        },
        [] { framework::PumpMessages(); });

    // A target of 100 means FinishScan has already run from inside a pump; lowering it would hold
    // the bar short of its end. Otherwise the ceiling is 33 when a file walk follows and 50 when
    // none does.
    if (m_progressTarget != 100)
        m_progressTarget = m_fileTargets ? 33 : 50;
    if (m_malwareRegistry && !m_stop) {
        setStatus(kMalwareRegistry);
        refresh();
        scan::callIfBound(engine.QzMcScanRegistry);
    }
    if (m_malwareCookies && !m_stop) {
        setStatus(kMalwareCookie);
        refresh();
        scan::callIfBound(engine.QzMcScanCookie);
    }
    if (m_progressTarget != 100)
        m_progressTarget = m_fileTargets ? 66 : 99;
    if (m_malwareFiles && !m_stop) {
        setStatus(kMalwareFile);
        refresh();
        scan::callIfBound(engine.QzMcScanFile);
    }
    refresh(); // the counters of the last items, whose labels were not drawn
}

void CSub_Scan_Real::PageChecks()
{
    const auto pump = [] { framework::PumpMessages(); };
    if (!m_stop)
        scan::UnlinkedBhoCheck(
            [this](std::uint32_t root, std::u16string_view classId) {
                // Zero means that the tree added no line, and the garbage count then stays as it
                // is.
                if (m_tree.AddUnlinkedBho(root, classId) != 0)
                    ++m_garbageCount;
                refresh();
                m_tree.Expand(scan::Category::Garbage);
            },
            pump);
    const scan::AutostartPlaces places = scan::AutostartPlaces::forCurrentUser();
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        // Checked between the two roots, because a stop may have arrived while the first one was
        // being examined.
        if (m_stop)
            break;
        scan::UnlinkedRunCheck(
            root, places,
            [this](std::uint32_t rootValue, std::u16string_view keyText) {
                if (m_tree.AddUnlinkedRun(rootValue, keyText) != 0)
                    ++m_garbageCount;
                m_tree.Expand(scan::Category::Garbage);
                refresh();
            },
            pump);
    }
}

// One scan of the local engine on a worker: the engine's answer and its two texts.
struct CSub_Scan_Real::LocalScan
{
    scan::EngineText path;
    int result = 0;
    // Both text buffers start zeroed and are read with a bound of 260, so a text that fills its
    // buffer without a terminator still ends there.
    char name[260] = {};
    char number[260] = {};
    // Written last by the worker. The window thread reads result, name and number only after
    // seeing true here, and this store and load are what make the worker's earlier writes visible
    // to it.
    std::atomic<bool> done{false};
};

// One step of the walk, applied on the window thread in the walk's order.
struct CSub_Scan_Real::WalkStep
{
    enum class Kind { Folder, Counted, File };
    Kind kind = Kind::Counted;
    QString text;                     // Folder: the folder; File: the label (the file's name)
    std::u16string path;              // File
    std::uint64_t size = 0;           // File
    bool isTarget = false;            // File
    std::shared_ptr<LocalScan> local; // File scanned by the local engine (null: not scanned)
    bool shown = false;               // File: its labels were drawn
};

struct CSub_Scan_Real::WalkQueue
{
    std::deque<WalkStep> steps;
    // Goes down only once a file's scan is finished, so it measures how far the walk has run ahead
    // of the results.
    std::size_t files = 0; // File steps among them
    bool draining = false;
};

void CSub_Scan_Real::WalkTargets()
{
    scan::WalkOptions options;
    options.allFiles = m_targets.allFiles != 0;
    options.macro = m_macro;
    options.skipSystemRestore = m_skipSystemRestore;
    // The walk gets pointers to members of the page, not copies, so these lists must not be
    // replaced while it runs.
    options.extensions = &m_extensions;
    options.exceptions = &m_exceptionPaths;
    m_walk = std::make_unique<WalkQueue>();

    scan::WalkCallbacks callbacks;
    callbacks.visitFile = [this](const scan::WalkFile& file) {
        WalkStep step;
        step.kind = WalkStep::Kind::File;
        step.text = QString::fromUtf8(file.name.data(), static_cast<qsizetype>(file.name.size()));
        step.path = text::fromUtf8(file.path);
        step.size = file.size;
        step.isTarget = file.isTarget;
        // The scan starts as soon as the walk meets the file, well before its step reaches the
        // front of the queue. That head start is what lets several files be scanned at once.
        if (m_localEngine)
            step.local = startLocalScan(step.path, step.size);
        queueStep(std::move(step));
        // Read after queueStep, which drains the queue and pumps and may thereby have set the
        // flag.
        return m_stop ? scan::WalkAction::Stop : scan::WalkAction::Continue;
    };
    callbacks.fileCounted = [this](std::string_view) {
        WalkStep step;
        step.kind = WalkStep::Kind::Counted;
        queueStep(std::move(step));
    };
    callbacks.folderEntered = [this](std::string_view folder) {
        WalkStep step;
        step.kind = WalkStep::Kind::Folder;
        step.text = QString::fromUtf8(folder.data(), static_cast<qsizetype>(folder.size()));
        queueStep(std::move(step));
    };
    callbacks.folderResumed = callbacks.folderEntered;
    callbacks.pump = [this] {
        framework::PumpMessages();
        drainWalk(false);
    };
    callbacks.stopRequested = [this] { return m_stop; };

    scan::FileWalk walk(options, std::move(callbacks));
    m_targets.PrepareTargets();
    walk.WalkTargets(m_targets);
    // The walk has met its last file, but scans may still be open. With true, the drain waits for
    // each of them instead of returning early.
    drainWalk(true);
    // Scans of files a stop left behind end before anything else may touch the engine.
    waitForWorkers();
    // The workers go with the walk, and with them what each kept of the engine's allocations.
    m_workers.reset();
    m_walk.reset();
    m_targets.FreeTargets();
    refresh();
    // The end of the hand-overs: the service answers with "scan complete" once it has them all.
    if (!m_stop && m_handOver.serviceHandOvers() > 0)
        scan::callIfBound(m_engines->manualScan.QzSvcManualCtrlScan, nullptr);
}

void CSub_Scan_Real::queueStep(WalkStep&& step)
{
    if (m_stop)
        return; // the walk ends at its next question; nothing after the stop is shown
    // Counted before the drain below, because that drain may finish this very step and count it
    // down again.
    if (step.kind == WalkStep::Kind::File)
        ++m_walk->files;
    m_walk->steps.push_back(std::move(step));
    drainWalk(false);
}

void CSub_Scan_Real::drainWalk(bool all)
{
    // The loop pumps while a step is out of the queue. A nested call that went ahead would apply
    // later steps first and break the walk's order, so it returns at once.
    if (!m_walk || m_walk->draining)
        return;
    m_walk->draining = true;
    // With 8 workers this gives 64 * 8 = 512 files; the 513th open file makes the drain wait for
    // the one at the front. Before any worker exists the limit is 64.
    const std::size_t filesAhead = kFilesAheadPerWorker * (m_workers ? m_workers->threads() : 1);
    while (!m_walk->steps.empty()) {
        // A stop ends the walk after the file whose labels are drawn (its scan had begun).
        const WalkStep& front = m_walk->steps.front();
        if (m_stop && !(front.kind == WalkStep::Kind::File && front.shown)) {
            dropWalk();
            break;
        }
        WalkStep step = std::move(m_walk->steps.front());
        m_walk->steps.pop_front();
        if (step.kind == WalkStep::Kind::File) {
            if (!step.shown) {
                showFileStep(step);
                framework::PumpMessages();
            }
            // A file without a local scan has nothing to wait for and goes straight to applyStep.
            if (step.local && !step.local->done.load()) {
                // The 1 stands for the step just taken out of the queue. Within the limits the
                // drain does not wait, so the walk can go on finding files for the workers.
                const bool wait =
                    all || m_walk->files > filesAhead || m_walk->steps.size() + 1 > kStepsAhead;
                if (!wait) {
                    // Goes back to the front so that the order holds. Its shown mark is kept, so
                    // the labels are not drawn a second time when the drain returns to it.
                    m_walk->steps.push_front(std::move(step));
                    break;
                }
                waitForLocalScan(*step.local);
            }
            --m_walk->files;
        }
        applyStep(step);
    }
    if (m_walk)
        m_walk->draining = false;
}

void CSub_Scan_Real::dropWalk()
{
    m_walk->steps.clear();
    m_walk->files = 0;
    // Takes back jobs that have not started. Running scans go on, and their records survive the
    // cleared queue because each job holds its own share.
    if (m_workers)
        m_workers->dropQueued();
}

void CSub_Scan_Real::showFileStep(WalkStep& step)
{
    step.shown = true;
    if (step.isTarget)
        setStatus({});
    // Small files scan faster than their names can be drawn: the labels follow at most every
    // 30 ms, but a large file, which may take a while, is always named.
    const Clock::time_point now = Clock::now();
    if (step.isTarget || step.size >= kAlwaysShownBytes || now - m_lastShown >= kShowEvery) {
        m_lastShown = now;
        setFileLabel(step.text);
        refresh();
    }
}

void CSub_Scan_Real::applyStep(WalkStep& step)
{
    switch (step.kind) {
    // Within the walk, this kind of step alone raises the scanned number; a File step does not.
    // The label follows at the next refresh.
    case WalkStep::Kind::Counted:
        ++m_scanned;
        return;
    case WalkStep::Kind::Folder:
        setStatus(step.text);
        refresh();
        return;
    case WalkStep::Kind::File:
        break;
    }
    if (m_localEngine) {
        // A plain pointer is enough: drainWalk holds the step for the whole call. Its scan has
        // already finished there, so the callback only reads the answer.
        const LocalScan* local = step.local.get();
        m_handOver.offer(
            step.path, true,
            [this, local](std::u16string_view wide) {
                return applyLocalResult(std::u16string(wide), local);
            },
            [this](std::u16string_view wide) { handToService(std::u16string(wide)); });
    } else {
        m_handOver.offer(
            step.path, false, [](std::u16string_view) { return false; },
            [this](std::u16string_view wide) { handToService(std::u16string(wide)); });
    }
    framework::PumpMessages();
}

void CSub_Scan_Real::waitForWorkers()
{
    if (!m_workers)
        return;
    // A running scan cannot be interrupted, so the queue is emptied first and only scans already
    // under way are waited for.
    m_workers->dropQueued();
    while (!m_workers->waitIdle(kWaitSlice))
        framework::PumpMessages();
}

std::shared_ptr<CSub_Scan_Real::LocalScan>
CSub_Scan_Real::startLocalScan(const std::u16string& path, std::uint64_t size)
{
    if (!m_engines || !m_engines->virus.ScanFileVirus)
        return nullptr; // without the local engine the service has the file
    std::optional<scan::EngineText> ansi = scan::toEngineText(path);
    // The path cannot be put into the engine's text form. The caller gets null, which
    // applyLocalResult treats as no local detection.
    if (!ansi)
        return nullptr;
    // Made with the first file that needs them. WalkTargets and UnloadEngines drop the workers
    // again, so a later scan comes through here anew.
    if (!m_workers) {
#ifdef __GLIBC__
        // The engine reads whole files into memory on every worker. With glibc's sliding mmap
        // threshold those buffers come from each worker's arena and stay there after the scan
        // (hundreds of megabytes over a disk); a fixed threshold hands them back at once.
        static const bool fixedThreshold = mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1;
        (void)fixedThreshold;
#endif
        // hardware_concurrency may return 0 when the number is unknown; the clamp then gives 2.
        // Four cores give 4 workers, and 32 give 8.
        m_workers = std::make_unique<scan::ScanWorkers>(
            std::clamp(std::thread::hardware_concurrency(), 2u, kMaxWorkers));
        m_largeSlots = std::make_shared<LargeSlots>(kLargeFilesAtOnce);
    }
    // Shared between the caller and the job, so the engine's output buffers stay valid even if a
    // stop discards the walk's step while the scan is running.
    auto local = std::make_shared<LocalScan>();
    local->path = *ansi;
    std::shared_ptr<LargeSlots> largeSlots = size >= kLargeFileBytes ? m_largeSlots : nullptr;
    // The job captures neither the page nor m_engines, only its own record, the slots and the
    // function pointer, so it never touches window state. The engine's code must still stay loaded
    // until it returns, which is why workers end before the engines.
    m_workers->submit([local, largeSlots, scanFile = m_engines->virus.ScanFileVirus] {
        if (largeSlots)
            largeSlots->acquire();
        local->result = scanFile(local->path.c_str(), local->name, local->number, 0);
        if (largeSlots)
            largeSlots->release();
        // Must stay the last statement: after this the window thread may read the record.
        local->done.store(true);
    });
    return local;
}

void CSub_Scan_Real::waitForLocalScan(const LocalScan& local)
{
    // Waits in slices of 4 ms and pumps between them, so that the window keeps painting and a
    // click on stop gets through during a long scan.
    while (!m_workers->waitUntil([&local] { return local.done.load(); }, kWaitSlice))
        framework::PumpMessages();
}

void CSub_Scan_Real::ScanFileLocal(const std::u16string& path)
{
    // Handles a single file outside the walk's queue, for a detection the service wants looked at
    // again. It passes through the same m_handOver as the walk's files.
    m_handOver.offer(
        path, true, [this](std::u16string_view wide) { return scanLocally(std::u16string(wide)); },
        [this](std::u16string_view wide) { handToService(std::u16string(wide)); });
}

bool CSub_Scan_Real::scanLocally(const std::u16string& path)
{
    // On a worker too, so that a large file never holds the window.
    const std::shared_ptr<LocalScan> local = startLocalScan(path);
    if (!local)
        return false;
    waitForLocalScan(*local);
    return applyLocalResult(path, local.get());
}

bool CSub_Scan_Real::applyLocalResult(const std::u16string& path, const LocalScan* local)
{
    // Only a result of 1 is taken as a detection; a missing scan and any other value both answer
    // false.
    if (!local || local->result != 1)
        return false;
    const std::u16string threat =
        text::fromAnsi(std::string_view(local->name, text::boundedLength(local->name, 260)));
    const std::u16string numberText =
        text::fromAnsi(std::string_view(local->number, text::boundedLength(local->number, 260)));
    framework::PumpMessages();
    if (m_tree.AddLocalVirus(path, threat, numberText) != 0)
        m_tree.Expand(scan::Category::Virus);
    // Raised whether or not the tree added a line, unlike the garbage count in PageChecks.
    ++m_infected;
    refresh();
    return true;
}

void CSub_Scan_Real::handToService(const std::u16string& path)
{
    if (m_engines)
        scan::callIfBound(m_engines->manualScan.QzSvcManualCtrlScan, path.c_str());
}

void CSub_Scan_Real::GarbagePhase()
{
    using SetParent = void(HWND);
    using NoArguments = int();
    // The functions are looked up by name at run time, and the template argument supplies the
    // signature, so it has to match the library's function exactly.
    auto* setParent = m_engines->cleaner.function<SetParent>("QzCleanerSetParentHWnd");
    auto* resume = m_engines->cleaner.function<NoArguments>("QzCleanerContinue");
    // If either function is absent, the phase is skipped without a message; a missing start
    // function is reported to the user.
    if (!setParent || !resume)
        return;
    auto* start = m_engines->cleaner.function<NoArguments>("QzCleanerStart");
    if (!start) {
        msgbox::show(kGarbageStartMissing, m_caption, msgbox::MB_OK | msgbox::MB_ICONWARNING);
        return;
    }
    setStatus(kGarbageCheck);
    refresh();
    // The window is passed first so that the cleaner knows where to report before it starts. Its
    // findings arrive as WM_COPYDATA records 1299 and 1309 in onGarbage.
    setParent(GetSafeHwnd());
    resume();
    start();
}

void CSub_Scan_Real::FinishScan()
{
    if (m_finished)
        return;
    // Set before the pumping below. RunScan, onStop and scanComplete can all get here, and a
    // nested call must find the work already claimed.
    m_finished = true;
    m_progressTarget = 100;
    // At one tick per millisecond and 4 points per tick the bar runs quickly to 100; the half
    // second of pumping below gives those ticks time to be delivered.
    SetTimer(kProgressTimer, 1);
    framework::PumpFor(500);

    m_scheduled = false;
    enableButton(kStopId, false);
    KillTimer(kElapsedTimer);
    refresh();
    // Together with m_running being cleared further down, this turns the stop button into the
    // close button for onStop.
    m_stop = true;

    // Process lines are left out: they show what the memory check looked at and do not by
    // themselves open the clean button.
    const int total = m_tree.categoryCount(scan::Category::Malware) +
                      m_tree.categoryCount(scan::Category::Virus) +
                      m_tree.categoryCount(scan::Category::Compressed) +
                      m_tree.categoryCount(scan::Category::Garbage);
    SetDlgItemText(kStopId, kClose);
    enableButton(kCleanId, total != 0);
    enableButton(kStopId, true);

    if (settings::StoreLastScan(settings::TodayDayNumber())) {
        if (m_shell.lastScanStored)
            m_shell.lastScanStored();
        else if (CBrevanthorixFreeDlg* main = mainWindowOf(this))
            main->showLastScan();
    }

    setCaptions(kScanResult, kScanContents);
    // Detections inside archives are kept in a category of their own but are added to the virus
    // number of the summary.
    setFileLabel(kSummary.arg(m_tree.categoryCount(scan::Category::Malware))
                     .arg(m_tree.categoryCount(scan::Category::Virus) +
                          m_tree.categoryCount(scan::Category::Compressed))
                     .arg(m_tree.categoryCount(scan::Category::Garbage)));
    setStatus(kEndedNormally);
    m_running = false;
    refresh();
#ifdef __GLIBC__
    // The engine's buffers for the largest files are freed by now; give the pages back rather
    // than keep the peak of a large scan resident while the window sits idle.
    malloc_trim(0);
#endif
}

void CSub_Scan_Real::UnloadEngines()
{
    // The workers' scans run inside the engine that goes now.
    m_workers.reset();
    // Only the engines are unloaded. The bindings object stays, so the options and enginesLoaded()
    // can still be used.
    if (m_engines)
        m_engines->unloadEngines(anyMalwareArea());
}

// --- Timers ---

void CSub_Scan_Real::onInitTick()
{
    QString status = GetDlgItemText(kStatusId);
    // The starting text has 9 characters and grows by a dot per tick up to 15, after which it
    // starts over at 9.
    if (status.size() > 14) {
        setStatus(kInitialising);
        return;
    }
    status += QLatin1Char('.');
    // If another text has reached the status line in the meantime, it is replaced by the starting
    // text instead of getting a dot.
    setStatus(status.contains(QStringLiteral("초기화")) ? status : kInitialising);
}

void CSub_Scan_Real::onProgressTick()
{
    // The target is tested before the step of 4, so the bar can pass it slightly: with a target of
    // 33 it goes from 32 to 36 and rests there. With 99 it goes from 96 to 100, and the timer is
    // then killed below.
    if (m_progress < m_progressTarget) {
        m_progress += 4;
        m_progressBar->SetPos(m_progress);
    }
    refresh();
    if (m_progress > 99) {
        KillTimer(kProgressTimer);
        enableButton(kStopId, true);
    }
}

QString CSub_Scan_Real::elapsedText() const
{
    const auto span =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - m_start - m_pauseOffset);
    // A negative span is shown as zero. Hours wrap after a day: 90061 seconds, or 25:01:01, is
    // shown as 01:01:01.
    const long long seconds = std::max<long long>(0, span.count());
    return QString::asprintf("%02lld:%02lld:%02lld", (seconds / 3600) % 24, (seconds / 60) % 60,
                             seconds % 60);
}

void CSub_Scan_Real::onElapsedTick()
{
    SetDlgItemText(kElapsedId, elapsedText());
}

// --- Buttons ---

void CSub_Scan_Real::onStop()
{
    // One button has three meanings, tested in this order: close after a finished scan, end the
    // memory check, or ask whether to stop a running scan.
    if (m_stop && !m_running) {
        const bool uncleaned = m_tree.categoryCount(scan::Category::Malware) +
                                   m_tree.categoryCount(scan::Category::Virus) +
                                   m_tree.categoryCount(scan::Category::Garbage) >
                               0;
        if (uncleaned && !ask(CQzFree_PopupMsg::kModeOkCancel, kReallyClose, kUncleanedItems))
            return;
        UnloadEngines();
        if (m_shell.goHome)
            m_shell.goHome();
        else if (CBrevanthorixFreeDlg* main = mainWindowOf(this))
            main->showMainPage(MainWindowServices::kHomePage);
        return;
    }
    // Ends only the memory check. m_stop stays false, so RunScan leaves its wait loop and goes on
    // with the next phase.
    if (m_waitingForMemory) {
        scan::callIfBound(m_engines->processScan.QzSvcProcessCtrlStop);
        m_waitingForMemory = false;
        return;
    }
    if (!m_running || !m_engines)
        return;
    // Marks when the question opened, so that the time the user takes to answer can be left out of
    // the elapsed time.
    const Clock::time_point asked = Clock::now();
    KillTimer(kProgressTimer);
    KillTimer(kElapsedTimer);
    scan::callIfBound(m_engines->manualScan.QzSvcManualCtrlScannerPause);
    if (ask(CQzFree_PopupMsg::kModeOkCancel, kReallyStop, kScanInProgress)) {
        if (anyMalwareArea())
            scan::callIfBound(m_engines->malware.QzMcScanPause);
        // The phases are still on the call stack below this handler; they notice the flag after
        // their next pump and wind up.
        m_stop = true;
        if (m_garbage) {
            using NoArguments = int();
            auto* pause = m_engines->cleaner.function<NoArguments>("QzCleanerPause");
            if (!pause)
                return; // the phases see the stop and the scan finishes on its own
            pause();
        }
        scan::callIfBound(m_engines->manualScan.QzSvcManualCtrlScannerStop);
        // Gives results already on their way a second to arrive before FinishScan counts the tree
        // for its summary.
        framework::PumpFor(1000);
        FinishScan();
        refresh();
        KillTimer(kInitTimer);
    } else {
        // If the user takes 10 seconds to decline, those 10 seconds are added here and subtracted
        // in elapsedText, so the clock continues from where it stood.
        m_pauseOffset += Clock::now() - asked;
        SetTimer(kProgressTimer, 500);
        SetTimer(kElapsedTimer, 1000);
        scan::callIfBound(m_engines->manualScan.QzSvcManualCtrlScannerContinue);
    }
}

void CSub_Scan_Real::onClean()
{
    if (!m_cleaner || m_cleaner->isCleaning())
        return;
    // The number is passed in and read back, because service answers can also change the page's
    // count between two cleanings.
    m_cleaner->setCleanedTotal(m_cleaned);
    m_cleaner->CleanSelected();
    m_cleaned = m_cleaner->cleanedTotal();
    refresh();
}

// --- Reports of the engines and the service ---

std::u16string malwareReportLabel(std::u16string_view report)
{
    // The part after the last backslash (or after a "/" that follows it); without a backslash
    // the whole text: a file path of this system is shown whole, a registry key by its last part.
    const std::size_t backslash = report.rfind(u'\\');
    if (backslash == std::u16string_view::npos)
        return std::u16string(report);
    // "HKLM\Software\Abc" gives "Abc", and "HKLM\Software\a/b" gives "b".
    std::u16string_view rest = report.substr(backslash + 1);
    if (const std::size_t slash = rest.rfind(u'/'); slash != std::u16string_view::npos)
        rest.remove_prefix(slash + 1);
    return std::u16string(rest);
}

LRESULT CSub_Scan_Real::MalwareReport(LPARAM lParam)
{
    const char* report = reinterpret_cast<const char*>(lParam);
    framework::PumpMessages();
    // A null report is answered with 0 and not counted.
    if (report == nullptr)
        return 0;
    // At most 4096 bytes are examined for the end of the text.
    std::u16string wide =
        text::fromAnsi(std::string_view(report, text::boundedLength(report, 4096)));
    wide = std::u16string(text::cutAtBoundary(wide, kReportUnits));
    ++m_scanned;
    // The separator marks a finding with its fields; a text without one merely names the item
    // being examined. Both kinds have already been counted as scanned above.
    if (wide.find(u'|') != std::u16string::npos) {
        // The whole text: the registry root handle stands after the 259th character of long
        // reports.
        m_tree.AddMalwareReport(wide);
        m_tree.Expand(scan::Category::Malware);
        ++m_infected;
        refresh();
    } else if (const Clock::time_point now = Clock::now(); now - m_lastShown >= kShowEvery) {
        // The items come faster than their names can be drawn, as the walk's files do.
        m_lastShown = now;
        setFileLabel(Q(malwareReportLabel(wide)));
        refresh();
    }
    framework::PumpMessages();
    return 0;
}

LRESULT CSub_Scan_Real::onServiceRecord(std::uintptr_t code, const COPYDATASTRUCT& data)
{
    const std::optional<ServiceResult> result = serviceResultOf(data);
    if (!result) {
        // A record of the wrong size is reported to the user and answered with 0; handled records
        // are answered with 1.
        msgbox::show(kCopyDataError, m_caption, msgbox::MB_OK);
        return 0;
    }
    switch (code) {
    case svcclient::kCodeScanProgress:
        serviceProgress(*result);
        break;
    case svcclient::kCodeScanDetection:
        serviceDetection(*result, true);
        break;
    case svcclient::kCodeScanDetectionFinal:
        serviceDetection(*result, false);
        break;
    case svcclient::kCodeCleanResult:
        serviceCleanResult(*result);
        break;
    case svcclient::kCodeProcessResult:
        serviceProcessLine(*result);
        break;
    default: // 1125: the file is done, nothing to show
        break;
    }
    return 1;
}

void CSub_Scan_Real::serviceProgress(const ServiceResult& result)
{
    // The service works through its queue after the walk has ended: the summary of the end
    // stays where the user reads it.
    if (m_finished)
        return;
    setFileLabel(Q(svcclient::objectPathOf(result)));
}

void CSub_Scan_Real::serviceDetection(const ServiceResult& result, bool recheck)
{
    const std::u16string path = svcclient::objectPathOf(result);
    // A first detection is scanned again by the local engine, unless the third field is 3 or 4 or
    // that engine is off. The service's own line is still added below, whatever the local scan
    // finds.
    if (recheck && result.third != 3 && result.third != 4 && m_localEngine) {
        framework::PumpMessages();
        ScanFileLocal(outerObject(path));
        framework::PumpMessages();
    }
    // Exceptions are tested against the file on disk: for "a.zip=>inner" the question is whether
    // a.zip is excepted. An excepted object leaves before it is counted or shown.
    const std::u16string object = outerObject(path);
    if (m_engines && m_engines->exceptions.QzIsException &&
        m_engines->exceptions.QzIsException(object.c_str()) != 0)
        return;
    const scan::LineId line =
        m_tree.AddServiceDetection(result.second, path, svcclient::threatNameOf(result),
                                   text::fromUtf8(std::to_string(result.third)));
    // A second field above zero places the detection among the compressed items, so that category
    // is the one to open.
    if (line != 0)
        m_tree.Expand(result.second > 0 ? scan::Category::Compressed : scan::Category::Virus);
    ++m_infected;
    refresh();
}

void CSub_Scan_Real::serviceProcessLine(const ServiceResult& result)
{
    // The process-scan client writes nothing into the label it was given: the page names each
    // examined process itself, so that the memory phase shows what it is looking at.
    if (!m_finished)
        setFileLabel(Q(svcclient::objectPathOf(result)));
    if (m_tree.AddProcessLine(result.first, svcclient::objectPathOf(result),
                              svcclient::threatNameOf(result), result.third) != 0)
        m_tree.Expand(scan::Category::Process);
    refresh();
}

void CSub_Scan_Real::serviceCleanResult(const ServiceResult& result)
{
    // With a cleaner, its total is the one that counts and is copied to the page. Without one, the
    // page itself adds to the count and marks the line by its path.
    if (m_cleaner) {
        m_cleaner->onServiceCleanResult(result);
        m_cleaned = m_cleaner->cleanedTotal();
    } else if (scan::serviceCleanAnswerCleaned(result)) {
        ++m_cleaned;
        m_tree.MarkCleanedByPath(scan::kServiceCleanCategoryCode, svcclient::objectPathOf(result));
        setStatus(kCleanInProgress.arg(m_cleaned));
    }
    refresh();
}

void CSub_Scan_Real::serviceCleanEnded()
{
    if (m_cleaner)
        m_cleaner->onServiceCleanEnd();
    refresh();
}

void CSub_Scan_Real::scanComplete()
{
    // The service answers once it has every handed-over file, which is often while the
    // unneeded-information phase still runs: finishing then would freeze the summary before that
    // phase's findings and open the clean button mid-scan. RunScan finishes (its end texts are
    // shown first) and then shows the notice.
    if (m_inPhases) {
        m_serviceCompleted = true;
        return;
    }
    FinishScan();
    ask(CQzFree_PopupMsg::kModeOk, kScanCompleted, kScanState);
}

LRESULT CSub_Scan_Real::onGarbage(std::uintptr_t code, const COPYDATASTRUCT& data)
{
    if (data.lpData == nullptr || data.cbData == 0)
        return 1;
    const char* bytes = static_cast<const char*>(data.lpData);
    // The text is bounded by the record's size, since it need not carry a terminator.
    const std::u16string found =
        text::fromAnsi(std::string_view(bytes, text::boundedLength(bytes, data.cbData)));
    setFileLabel(Q(found));
    // The tests below run on an upper-cased copy, while the tree gets the text in its original
    // case.
    const std::u16string upper = text::asciiUpper(found);
    // These matches have been named in the file label but are neither counted nor added to the
    // tree. This pair of words is answered with 0, the next one with 1.
    if (occursAfterFirst(upper, u"FLASH") || occursAfterFirst(upper, u"ADOBE"))
        return 0;
    if (occursAfterFirst(upper, u"ACROBAT"))
        return 1;
    framework::PumpMessages();
    ++m_scanned;
    // The source is appended as a last field: "C:\Temp\a.tmp" under code 1299 becomes
    // "C:\Temp\a.tmp|Disk".
    if (m_tree.AddGarbage(found + (code == 1299 ? u"|Disk" : u"|Registry")) != 0)
        m_tree.Expand(scan::Category::Garbage);
    ++m_garbageCount;
    refresh();
    return 1;
}

// --- Helpers ---

void CSub_Scan_Real::setStatus(const QString& text)
{
    SetDlgItemText(kStatusId, text);
    if (m_shell.statusShown)
        m_shell.statusShown(text);
}

void CSub_Scan_Real::setFileLabel(const QString& text)
{
    SetDlgItemText(kFileId, text);
}

void CSub_Scan_Real::setCaptions(const QString& status, const QString& file)
{
    SetDlgItemText(kStatusCaptionId, status);
    SetDlgItemText(kFileCaptionId, file);
}

void CSub_Scan_Real::enableButton(int id, bool enabled)
{
    // An id without a control is ignored.
    if (QWidget* button = GetDlgItem(id))
        button->setEnabled(enabled);
}

bool CSub_Scan_Real::ask(int mode, const QString& first, const QString& second)
{
    // The hook answers in place of the popup, so a host can run the page without a dialog opening;
    // callers treat true as consent.
    if (m_shell.ask)
        return m_shell.ask(mode, first, second);
    return CQzFree_PopupMsg::ask(mode, first, second, window());
}

} // namespace qz::app
