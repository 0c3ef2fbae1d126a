// The scan page (CSub_Scan_Real) in a temporary program folder, driven as the scan-target page
// drives it, on the window thread of a real Qt application:
//  1. throughput: the virus phase over a corpus copied from /usr (local engine, all files,
//     archives on as clamscan scans them by default) in files/s and MB/s, against clamscan with
//     the same signature folder; then the page as it ships (its local archive switch off: the
//     service has archives) against clamscan --scan-archive=no;
//  2. memory of the process: VmRSS, VmHWM and malloc's bytes in use before the page binds
//     anything, after its creation, after InitEngines and at the end of the scan, and the
//     largest VmRSS sampled during it (and by files counted);
//  3. responsiveness: the gaps between two timeouts of a zero-interval timer (handled only when
//     the scan pumps events) while the page scans a folder (default /usr), with the file the
//     page's labels showed at the longest gaps, and what the page holds after the scan;
//  4. (only with --only malware) the malware engine's file area over the corpus copied into the
//     home folder, in items reported per second.
//
//   bench_scanpage [--only throughput|memory|responsiveness|malware] [--files N] [--max-bytes B]
//                  [--responsiveness-root DIR] [--max-files N] [--archives]
//
// --files/--max-bytes: the corpus (2000 files of at most 1 MiB); --max-files: stop the
// responsiveness scan (with the page's stop button) once its counter reaches N (0: no cap);
// --archives: the responsiveness scan with local archive scanning on as well.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include "common/settings.h"
#include "app/ui/scan/scan_page.h"
#include "bench/bench_corpus.h"
#include "common/message_box.h"
#include "common/service_names.h"
#include "controls/skin_button.h"
#include "framework/application.h"
#include "framework/theme_library.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/text.h"
#include "records/write_log.h"

namespace fs = std::filesystem;
using namespace qz;

namespace {

using Clock = std::chrono::steady_clock;
using app::CSub_Scan_Real;

double seconds(Clock::duration span)
{
    return std::chrono::duration<double>(span).count();
}

double millis(Clock::duration span)
{
    return std::chrono::duration<double, std::milli>(span).count();
}

// --- Options ---

struct Options
{
    bool throughput = true;
    bool memory = true;
    bool responsiveness = true;
    std::size_t files = 2000;
    std::uintmax_t maxBytes = 1 << 20;
    std::string responsivenessRoot = "/usr";
    std::uint64_t maxFiles = 0;
    bool responsivenessArchives = false;
    bool malware = false; // the malware engine's file area over the corpus in the home folder
};

constexpr char kUsage[] =
    "usage: bench_scanpage [--only throughput|memory|responsiveness|malware] [--files N]\n"
    "                      [--max-bytes B]\n"
    "                      [--responsiveness-root DIR] [--max-files N] [--archives]\n";

std::optional<std::uint64_t> number(const char* text)
{
    if (text == nullptr || *text < '0' || *text > '9')
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0')
        return std::nullopt;
    return value;
}

// nullopt (after the reason on stderr) for bad arguments.
std::optional<Options> parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        const auto bad = [&](const char* why) {
            std::fprintf(stderr, "bench_scanpage: %s: %s\n%s", name.c_str(), why, kUsage);
            return std::nullopt;
        };
        if (name == "--archives") {
            options.responsivenessArchives = true;
            continue;
        }
        if (name == "--help" || name == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (value == nullptr)
            return bad("needs a value");
        ++i;
        if (name == "--only") {
            const std::string part = value;
            if (part != "throughput" && part != "memory" && part != "responsiveness" &&
                part != "malware")
                return bad("expected throughput, memory, responsiveness or malware");
            options.throughput = part == "throughput";
            options.memory = part == "memory";
            options.responsiveness = part == "responsiveness";
            options.malware = part == "malware";
        } else if (name == "--files") {
            const auto n = number(value);
            if (!n || *n == 0 || *n > 1000000)
                return bad("expected a count from 1 to 1000000");
            options.files = static_cast<std::size_t>(*n);
        } else if (name == "--max-bytes") {
            const auto n = number(value);
            if (!n || *n == 0)
                return bad("expected a positive size in bytes");
            options.maxBytes = *n;
        } else if (name == "--max-files") {
            const auto n = number(value);
            if (!n)
                return bad("expected a count (0: no cap)");
            options.maxFiles = *n;
        } else if (name == "--responsiveness-root") {
            std::error_code ec;
            if (!fs::is_directory(value, ec))
                return bad("not a folder");
            options.responsivenessRoot = value;
        } else {
            std::fprintf(stderr, "bench_scanpage: unknown option %s\n%s", name.c_str(), kUsage);
            return std::nullopt;
        }
    }
    return options;
}

// --- Memory of this process ---

struct Memory
{
    long rssKiB = -1;
    long hwmKiB = -1;
    double heapMB = -1; // malloc's bytes in use (what the process holds, whatever is resident)
};

Memory readMemory()
{
    Memory memory;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            memory.rssKiB = std::atol(line.c_str() + 6);
        else if (line.rfind("VmHWM:", 0) == 0)
            memory.hwmKiB = std::atol(line.c_str() + 6);
    }
    const struct mallinfo2 heap = ::mallinfo2();
    memory.heapMB = static_cast<double>(heap.uordblks + heap.hblkhd) / 1e6;
    return memory;
}

// The resident size from statm: cheaper than the status file, for sampling.
long residentKiB()
{
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[128] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    long size = 0;
    long resident = 0;
    if (got <= 0 || std::sscanf(text, "%ld %ld", &size, &resident) != 2)
        return -1;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The kernel's "5" resets VmHWM to the current VmRSS, so each scan gets a peak of its own.
bool resetPeak()
{
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return done;
}

void printMemory(const char* when, const Memory& memory)
{
    std::printf("  %-44s VmRSS %8.1f MB   VmHWM %8.1f MB   heap in use %7.1f MB\n", when,
                memory.rssKiB / 1024.0, memory.hwmKiB / 1024.0, memory.heapMB);
}

// --- The temporary installation ---

// <root>/program laid out like an installation with the built components, its own registry
// hives, home and XDG folders, and a service instance of its own (no QzSvc of the machine gets
// the page's hand-overs).
class Installation
{
public:
    ~Installation()
    {
        registry::closeStore();
        paths::overrideProgramFolder("");
        registry::overrideHivePaths({}, {});
        if (!m_root.empty()) {
            std::error_code ec;
            fs::remove_all(m_root, ec);
        }
    }

    const std::string& root() const { return m_root; }
    const std::string& program() const { return m_program; }

    bool make(const std::string& built, std::string& error)
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qzbench-page-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            error = "mkdtemp: " + std::string(std::strerror(errno));
            return false;
        }
        m_root = pattern;
        m_program = m_root + "/program";
        const std::string home = m_root + "/home";
        std::error_code ec;
        for (const char* sub : {"Vdb", "Plugins", "_LOG", "_RESTORE/Adware", "_RESTORE/Virus",
                                "_RESTORE/Gabage", "Registry"})
            fs::create_directories(m_program + "/" + sub, ec);
        fs::create_directories(home + "/.config", ec);
        for (const char* component : {"QzScFile.so", "QzMcEng.so", "QzCleanX.so", "QzExcept.so",
                                      "QzSvcMc.so", "QzSvcPc.so", "QzMCfg.so", "Theme000.so"}) {
            if (!fs::copy_file(built + "/" + component, m_program + "/" + component,
                               fs::copy_options::overwrite_existing, ec)) {
                error = "cannot copy " + built + "/" + component + ": " + ec.message();
                return false;
            }
        }
        fs::copy(built + "/Vdb", m_program + "/Vdb",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        if (ec) {
            error = "cannot copy " + built + "/Vdb: " + ec.message();
            return false;
        }
        // The engines load signatures only from folders no other account may write.
        for (const auto& entry : fs::recursive_directory_iterator(m_program + "/Vdb", ec))
            ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
        ::chmod((m_program + "/Vdb").c_str(), 0755);

        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
        // Left alone when set: on Wayland it holds the display's socket.
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); !runtime || !*runtime) {
            fs::create_directories(m_root + "/xdg-run", ec);
            fs::permissions(m_root + "/xdg-run", fs::perms::owner_all, ec);
            ::setenv("XDG_RUNTIME_DIR", (m_root + "/xdg-run").c_str(), 1);
        }
        paths::overrideProgramFolder(m_program);
        registry::overrideHivePaths(m_program + "/Registry/machine.db",
                                    home + "/.config/brevanthorix/user.db");
        ::setenv(svcnames::kInstanceVariable, ("bench" + std::to_string(::getpid())).c_str(), 1);
        fs::create_directories(m_root + "/run", ec);
        fs::permissions(m_root + "/run", fs::perms::owner_all, ec);
        service::overrideFolders(m_root + "/records", m_root + "/run");
        records::CreateLogDatabases(m_program + "/_LOG", m_program);
        return true;
    }

    // The page's settings: all files, archives, the local engine, no unneeded information.
    bool writeSettings() const
    {
        const std::u16string file = settings::settingsFilePath();
        return settings::writeText(file, settings::keys::ScanMethod, u"2") &&
               settings::writeText(file, settings::keys::ScanCompress, u"TRUE") &&
               settings::writeText(file, settings::keys::ActionEngine, u"TRUE") &&
               settings::writeText(file, settings::keys::ScanGarbage, u"FALSE") &&
               settings::writeText(file, settings::keys::ScanHeuristic, u"FALSE");
    }

private:
    std::string m_root;
    std::string m_program;
};

// --- The corpus and clamscan ---

using bench::ClamscanRun;
using bench::runClamscan;

// --- The probe: a zero-interval timer and an application event filter during a scan ---

// Gaps in a fixed histogram (10 us steps to 10 ms, 100 us to 1 s, 10 ms to 10 min), so that a
// long scan costs no memory while it is measured; the bins are calloc'ed, and only the pages of
// bins in use become resident.
class GapHistogram
{
public:
    GapHistogram() : m_bins(static_cast<std::uint32_t*>(std::calloc(kBins, sizeof(std::uint32_t))))
    {}
    ~GapHistogram() { std::free(m_bins); }
    GapHistogram(const GapHistogram&) = delete;
    GapHistogram& operator=(const GapHistogram&) = delete;

    void add(double ms)
    {
        if (m_bins)
            ++m_bins[binOf(ms)];
        ++m_count;
    }
    std::uint64_t count() const { return m_count; }
    // The upper edge of the bin that holds the given fraction of the gaps.
    double quantile(double fraction) const
    {
        if (!m_bins)
            return -1;
        const auto rank = static_cast<std::uint64_t>(fraction * static_cast<double>(m_count));
        std::uint64_t seen = 0;
        for (std::size_t bin = 0; bin < kBins; ++bin) {
            seen += m_bins[bin];
            if (seen > rank)
                return upperEdge(bin);
        }
        return upperEdge(kBins - 1);
    }

private:
    static constexpr std::size_t kFine = 1000;   // 0..10 ms by 10 us
    static constexpr std::size_t kMiddle = 9900; // 10 ms..1 s by 100 us
    static constexpr std::size_t kCoarse = 60000;
    static constexpr std::size_t kBins = kFine + kMiddle + kCoarse;
    static std::size_t binOf(double ms)
    {
        if (ms < 10)
            return static_cast<std::size_t>(std::max(0.0, ms) * 100);
        if (ms < 1000)
            return kFine + static_cast<std::size_t>((ms - 10) * 10);
        return std::min(kFine + kMiddle + static_cast<std::size_t>((ms - 1000) / 10), kBins - 1);
    }
    static double upperEdge(std::size_t bin)
    {
        if (bin < kFine)
            return static_cast<double>(bin + 1) / 100.0;
        if (bin < kFine + kMiddle)
            return 10 + static_cast<double>(bin - kFine + 1) / 10.0;
        return 1000 + static_cast<double>(bin - kFine - kMiddle + 1) * 10.0;
    }

    std::uint32_t* m_bins;
    std::uint64_t m_count = 0;
};

struct Gap
{
    double ms = 0;
    double atSeconds = 0; // since the scan started
    int scanned = 0;
    QString folder; // the status line (the folder entered last)
    QString file;   // the file label
};

class ScanProbe : public QObject
{
public:
    static constexpr std::size_t kTopGaps = 5;
    static constexpr std::size_t kMaxLongGaps = 10000;

    ScanProbe(CSub_Scan_Real& page, std::uint64_t stopAtFiles)
        : m_page(page), m_stopAtFiles(stopAtFiles), m_histogram(new GapHistogram)
    {
        m_timer.setInterval(0);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
    }

    void start()
    {
        m_start = m_last = m_lastEvent = Clock::now();
        m_timer.start();
        QCoreApplication::instance()->installEventFilter(this);
    }
    void stop()
    {
        QCoreApplication::instance()->removeEventFilter(this);
        m_timer.stop();
    }

    const GapHistogram& histogram() const { return *m_histogram; }
    const std::vector<Gap>& topGaps() const { return m_top; }
    // Every gap over 100 ms (the first kMaxLongGaps).
    const std::vector<Gap>& longGaps() const { return m_long; }
    // VmRSS when the page's counter reached 1000, 2000, 4000, ... files.
    const std::vector<std::pair<int, long>>& residentByFiles() const { return m_byFiles; }
    std::uint64_t over16() const { return m_over16; }
    std::uint64_t over100() const { return m_over100; }
    double longestEventGapMs() const { return m_longestEventGap; }
    long sampledMaxKiB() const { return m_sampledMax; }
    std::uint64_t samples() const { return m_samples; }
    // When the page had finished its phases (FinishScan began), since start; <0 if never.
    double finishedAfter() const { return m_finishedAt ? seconds(*m_finishedAt - m_start) : -1; }
    std::optional<double> stopAfter() const
    {
        if (!m_stopAt)
            return std::nullopt;
        return seconds(*m_stopAt - m_start);
    }
    int scannedAtStop() const { return m_scannedAtStop; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const Clock::time_point now = Clock::now();
        m_longestEventGap = std::max(m_longestEventGap, millis(now - m_lastEvent));
        m_lastEvent = now;
        return QObject::eventFilter(watched, event);
    }

private:
    void tick()
    {
        const Clock::time_point now = Clock::now();
        const double gap = millis(now - m_last);
        m_last = now;
        m_histogram->add(gap);
        m_over16 += gap > 16;
        m_over100 += gap > 100;
        const auto record = [&] {
            return Gap{gap, seconds(now - m_start), m_page.scannedCount(),
                       m_page.GetDlgItemText(CSub_Scan_Real::kStatusId),
                       m_page.GetDlgItemText(CSub_Scan_Real::kFileId)};
        };
        if (gap > 100 && m_long.size() < kMaxLongGaps)
            m_long.push_back(record());
        if (m_top.size() < kTopGaps || gap > m_top.back().ms) {
            if (m_top.size() == kTopGaps)
                m_top.pop_back();
            m_top.insert(std::upper_bound(m_top.begin(), m_top.end(), gap,
                                          [](double ms, const Gap& b) { return ms > b.ms; }),
                         record());
        }
        if (now - m_lastSample >= std::chrono::milliseconds(20)) {
            m_lastSample = now;
            const long resident = residentKiB();
            m_sampledMax = std::max(m_sampledMax, resident);
            ++m_samples;
            if (m_page.scannedCount() >= m_nextSeriesPoint) {
                m_byFiles.emplace_back(m_page.scannedCount(), resident);
                while (m_nextSeriesPoint <= m_page.scannedCount())
                    m_nextSeriesPoint *= 2;
            }
        }
        if (!m_finishedAt && m_page.finished())
            m_finishedAt = now;
        if (m_stopAtFiles != 0 && !m_stopAt &&
            static_cast<std::uint64_t>(m_page.scannedCount()) >= m_stopAtFiles) {
            m_stopAt = now;
            m_scannedAtStop = m_page.scannedCount();
            // From an event of its own: the stop pumps for a second, and this timer is not
            // called again while its own slot runs.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (m_page.isScanRunning() && !m_page.finished())
                        m_page.sendCommand(CSub_Scan_Real::kStopId);
                },
                Qt::QueuedConnection);
        }
    }

    CSub_Scan_Real& m_page;
    std::uint64_t m_stopAtFiles;
    QTimer m_timer;
    std::unique_ptr<GapHistogram> m_histogram;
    std::vector<Gap> m_top;
    std::vector<Gap> m_long;
    std::vector<std::pair<int, long>> m_byFiles;
    int m_nextSeriesPoint = 1000;
    std::uint64_t m_over16 = 0;
    std::uint64_t m_over100 = 0;
    double m_longestEventGap = 0;
    Clock::time_point m_start{};
    Clock::time_point m_last{};
    Clock::time_point m_lastEvent{};
    Clock::time_point m_lastSample{};
    long m_sampledMax = 0;
    std::uint64_t m_samples = 0;
    std::optional<Clock::time_point> m_finishedAt;
    std::optional<Clock::time_point> m_stopAt;
    int m_scannedAtStop = 0;
};

// --- One scan of the page ---

struct ScanRun
{
    bool ok = false;
    std::string error;
    double initSeconds = 0;  // InitEngines (the local engine bound, its database loaded)
    double runSeconds = 0;   // RunScan as a whole
    double virusSeconds = 0; // from the virus phase's start to FinishScan
    int scanned = 0;
    int infected = 0;
    Memory afterInit;
    Memory atEnd;
};

// What the scan-target page does for a start: one target, the virus phase only. localArchives
// turns the local engine's archive switch on after the page has read its settings.
ScanRun runScan(CSub_Scan_Real& page, const std::string& target, bool localArchives,
                ScanProbe& probe, std::optional<Clock::time_point>& virusPhase)
{
    ScanRun run;
    page.PrepareScan();
    page.setScanRunning(true);
    page.setTargetList(text::fromUtf8(target));
    page.setMalwareAreas(false, false, false);
    page.setUnneededInformation(false);
    page.setFileTargets(true);
    page.setScheduled(true);
    if (!page.engines()) {
        run.error = "the page has no engine bindings";
        return run;
    }
    page.engines()->options().reserved16 = localArchives ? 1 : 0;
    const Clock::time_point initStart = Clock::now();
    const bool initialised = page.InitEngines();
    run.initSeconds = seconds(Clock::now() - initStart);
    run.afterInit = readMemory();
    if (!initialised || page.engines()->virusBinding() != scan::VirusBinding::Ready ||
        !page.engines()->virus.ScanFileVirus) {
        run.error = "InitEngines did not bind the local engine with its database";
        return run;
    }
    virusPhase.reset();
    probe.start();
    const Clock::time_point runStart = Clock::now();
    page.RunScan();
    run.runSeconds = seconds(Clock::now() - runStart);
    probe.stop();
    run.atEnd = readMemory();
    // The phase ends where the stop button was pressed, or where FinishScan began.
    const double finished = probe.finishedAfter();
    const double end = probe.stopAfter() ? *probe.stopAfter()
                       : finished >= 0   ? finished
                                         : run.runSeconds;
    run.virusSeconds = end - (virusPhase ? seconds(*virusPhase - runStart) : 0);
    run.scanned = page.scannedCount();
    run.infected = page.infectedCount();
    run.ok = true;
    return run;
}

void printRate(const char* what, double files, std::uint64_t bytes, double elapsed)
{
    std::printf("  %-34s %8.0f files/s %8.1f MB/s  (%.2f s)\n", what, files / elapsed,
                static_cast<double>(bytes) / 1e6 / elapsed, elapsed);
}

// The file a gap ended at. The status line names the folder entered last, which is the file's
// folder or, once the walk is back from a subfolder, one below it: the file is looked up in that
// folder and then upwards. Empty when not found (a gone file).
std::string resolveGapFile(const Gap& gap, std::uintmax_t& size)
{
    std::string folder = gap.folder.toStdString();
    std::string file = gap.file.toStdString();
    // A full path: the engine's progress record of a layer ("<file>=><layer>") or of the file.
    if (!file.empty() && file.front() == '/') {
        if (const std::size_t mark = file.find("=>"); mark != std::string::npos)
            file.resize(mark);
        const std::size_t slash = file.rfind('/');
        folder = file.substr(0, slash + 1);
        file.erase(0, slash + 1);
    }
    while (!folder.empty() && !file.empty()) {
        std::error_code ec;
        const std::string path = folder + (folder.back() == '/' ? "" : "/") + file;
        if (fs::is_regular_file(fs::symlink_status(path, ec))) {
            size = fs::file_size(path, ec);
            return ec ? std::string() : path;
        }
        if (folder.size() < 2)
            break;
        const std::size_t slash = folder.find_last_of('/', folder.size() - 2);
        if (slash == std::string::npos)
            break;
        folder.resize(slash + 1);
    }
    return {};
}

void printGap(const Gap& gap)
{
    std::uintmax_t size = 0;
    const std::string path = resolveGapFile(gap, size);
    std::printf("    %9.1f ms at %7.2f s, %7d files: ", gap.ms, gap.atSeconds, gap.scanned);
    if (path.empty())
        std::printf("%s | %s\n", gap.folder.toStdString().c_str(), gap.file.toStdString().c_str());
    else
        std::printf("%s  (%.1f MB)\n", path.c_str(), static_cast<double>(size) / 1e6);
}

void printGaps(const ScanProbe& probe)
{
    const GapHistogram& gaps = probe.histogram();
    const std::vector<Gap>& top = probe.topGaps();
    std::printf("  timer gaps: %llu; longest %.1f ms; p50 %.2f ms, p99 %.2f ms, p99.9 %.2f ms; "
                "over 16 ms: %llu, over 100 ms: %llu\n",
                static_cast<unsigned long long>(gaps.count()), top.empty() ? 0.0 : top.front().ms,
                gaps.quantile(0.5), gaps.quantile(0.99), gaps.quantile(0.999),
                static_cast<unsigned long long>(probe.over16()),
                static_cast<unsigned long long>(probe.over100()));
    std::printf("  longest gap between any two events of the application: %.1f ms\n",
                probe.longestEventGapMs());
    std::printf("  longest gaps (the page's labels when the gap ended):\n");
    for (const Gap& gap : top)
        printGap(gap);

    // The gaps over 100 ms that one large file does not explain.
    constexpr std::uintmax_t kLarge = 4'000'000;
    std::vector<const Gap*> others;
    std::size_t large = 0;
    for (const Gap& gap : probe.longGaps()) {
        std::uintmax_t size = 0;
        if (!resolveGapFile(gap, size).empty() && size >= kLarge)
            ++large;
        else
            others.push_back(&gap);
    }
    std::printf("  gaps over 100 ms: %zu ended at a file of 4 MB or more, %zu at another label\n",
                large, others.size());
    std::sort(others.begin(), others.end(),
              [](const Gap* a, const Gap* b) { return a->ms > b->ms; });
    for (std::size_t i = 0; i < others.size() && i < 10; ++i)
        printGap(*others[i]);
}

void printResidentSeries(const ScanProbe& probe)
{
    const auto& series = probe.residentByFiles();
    if (series.empty())
        return;
    std::printf("  VmRSS by files counted:");
    for (const auto& [files, kib] : series)
        std::printf(" %d: %.0f MB;", files, kib / 1024.0);
    std::printf("\n");
    if (series.size() >= 2 && series.back().first > series.front().first)
        std::printf("  growth: %.2f KB per file counted (%d to %d files)\n",
                    static_cast<double>(series.back().second - series.front().second) /
                        (series.back().first - series.front().first),
                    series.front().first, series.back().first);
}

bool hasDisplay()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (const char* value = std::getenv(name); value && *value)
            return true;
    return false;
}

struct Corpus
{
    std::string folder;
    std::size_t files = 0;
    std::uint64_t bytes = 0;
};

// One page scan over the corpus against clamscan with the same archive choice.
bool compareWithClamscan(const Installation& installation, const Corpus& corpus, bool archives,
                         const ScanRun& run, double* clamscanSeconds = nullptr)
{
    const std::string database = installation.program() + "/Vdb";
    const std::string empty = installation.root() + "/empty";
    std::error_code ec;
    fs::create_directories(empty, ec);
    const ClamscanRun startUp = runClamscan(database, empty, archives);
    const ClamscanRun clam = runClamscan(database, corpus.folder, archives);
    if (!startUp.ran || !clam.ran) {
        std::printf("  clamscan is not installed or failed (Debian package clamav): no "
                    "comparison\n");
        return false;
    }
    const auto files = static_cast<double>(corpus.files);
    std::printf("  clamscan%s: %ld scanned, %ld infected; its start-up (database load) %.2f s\n",
                archives ? "" : " --scan-archive=no", clam.scanned, clam.infected, startUp.seconds);
    printRate("clamscan, with start-up", files, corpus.bytes, clam.seconds);
    printRate("clamscan, without start-up", files, corpus.bytes, clam.seconds - startUp.seconds);
    std::printf("  ratio page / clamscan (files/s): %.2f with clamscan's start-up, %.2f "
                "without\n",
                clam.seconds / run.virusSeconds,
                (clam.seconds - startUp.seconds) / run.virusSeconds);
    if (clamscanSeconds)
        *clamscanSeconds = clam.seconds;
    return true;
}

// Sets the modification time of every hundredth corpus file to now (their change times move).
std::size_t touchOnePercent(const Corpus& corpus)
{
    std::size_t index = 0;
    std::size_t touched = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(corpus.folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec) || index++ % 100 != 0)
            continue;
        if (::utimensat(AT_FDCWD, it->path().c_str(), nullptr, 0) == 0)
            ++touched;
    }
    return touched;
}

struct Baseline
{
    Memory beforePage;
    Memory afterPage;
};

// Parts 1 and 2 on the corpus; false when the page could not scan.
bool corpusParts(const Options& options, CSub_Scan_Real& page, const Installation& installation,
                 const Corpus& corpus, const Baseline& baseline,
                 std::optional<Clock::time_point>& virusPhase)
{
    std::printf("\n== %s: the page's virus phase over the corpus (local archives on) ==\n",
                options.throughput ? "throughput" : "memory");
    ScanProbe probe(page, 0);
    const ScanRun run = runScan(page, corpus.folder, true, probe, virusPhase);
    if (!run.ok) {
        std::fprintf(stderr, "bench_scanpage: %s\n", run.error.c_str());
        return false;
    }
    const bool all = static_cast<std::size_t>(run.scanned) == corpus.files;
    std::printf("  page counter: %d scanned of %zu corpus files%s; %d infected\n", run.scanned,
                corpus.files, all ? "" : "  MISMATCH", run.infected);
    std::printf("  InitEngines %.2f s; RunScan %.2f s, of it %.2f s outside the virus phase "
                "(FinishScan pumps 0.5 s)\n",
                run.initSeconds, run.runSeconds, run.runSeconds - run.virusSeconds);
    printRate("page", static_cast<double>(corpus.files), corpus.bytes, run.virusSeconds);
    if (options.throughput)
        compareWithClamscan(installation, corpus, true, run);

    if (options.memory) {
        std::printf("\n== memory of the front end (the corpus scan above) ==\n");
        printMemory("before the page (nothing bound)", baseline.beforePage);
        printMemory("after the page's creation (exceptions, clients)", baseline.afterPage);
        printMemory("after InitEngines (local engine, database)", run.afterInit);
        printMemory("at the end of the scan", run.atEnd);
        std::printf("  %-44s VmRSS %8.1f MB   (%llu samples, 20 ms apart)\n",
                    "largest sampled during RunScan", probe.sampledMaxKiB() / 1024.0,
                    static_cast<unsigned long long>(probe.samples()));
        printResidentSeries(probe);
    }

    if (options.throughput) {
        // The page as it ships: archives are the service's, the local engine skips them.
        std::printf("\n-- the page as it ships (local archive switch off) --\n");
        ScanProbe plainProbe(page, 0);
        const ScanRun plain = runScan(page, corpus.folder, false, plainProbe, virusPhase);
        if (!plain.ok) {
            std::fprintf(stderr, "bench_scanpage: %s\n", plain.error.c_str());
            return false;
        }
        std::printf("  page counter: %d scanned; %d infected\n", plain.scanned, plain.infected);
        printRate("page", static_cast<double>(corpus.files), corpus.bytes, plain.virusSeconds);
        double clamSeconds = 0;
        compareWithClamscan(installation, corpus, false, plain, &clamSeconds);

        // The same again: the files found clean are in the verdict cache now.
        const auto repeat = [&](const char* what) {
            ScanProbe againProbe(page, 0);
            const ScanRun again = runScan(page, corpus.folder, false, againProbe, virusPhase);
            if (!again.ok)
                return false;
            const bool same = again.scanned == plain.scanned && again.infected == plain.infected;
            std::printf("\n-- %s --\n  page counter: %d scanned; %d infected%s\n", what,
                        again.scanned, again.infected,
                        same ? " (as the first pass)" : "  MISMATCH with the first pass");
            printRate("page", static_cast<double>(corpus.files), corpus.bytes, again.virusSeconds);
            if (clamSeconds > 0)
                std::printf("  ratio page / clamscan --scan-archive=no (files/s): %.2f\n",
                            clamSeconds / again.virusSeconds);
            return same;
        };
        // Files changed in the last moments are not remembered: let the copy settle first.
        if (!repeat("second pass over the unchanged corpus (verdict cache)"))
            return false;
        const std::size_t touched = touchOnePercent(corpus);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::printf("\n(touched %zu files)\n", touched);
        if (!repeat("after touching 1% of the files"))
            return false;
    }
    return all;
}

// Part 3; false when the page could not scan.
bool responsivenessPart(const Options& options, CSub_Scan_Real& page,
                        const Installation& installation,
                        std::optional<Clock::time_point>& virusPhase)
{
    const std::string cap = options.maxFiles
                                ? ", stopped at " + std::to_string(options.maxFiles) + " files"
                                : std::string(", no cap");
    std::printf("\n== responsiveness: the page scans %s (local archives %s%s) ==\n",
                options.responsivenessRoot.c_str(),
                options.responsivenessArchives ? "on" : "off, as it ships", cap.c_str());
    const bool peakReset = resetPeak();
    ScanProbe probe(page, options.maxFiles);
    const ScanRun run = runScan(page, options.responsivenessRoot, options.responsivenessArchives,
                                probe, virusPhase);
    if (!run.ok) {
        std::fprintf(stderr, "bench_scanpage: %s\n", run.error.c_str());
        return false;
    }
    std::printf("  page counter: %d files, %d infected; RunScan %.1f s, virus phase %.1f s (%.0f "
                "files/s)\n",
                run.scanned, run.infected, run.runSeconds, run.virusSeconds,
                run.scanned / run.virusSeconds);
    if (const std::optional<double> stopAfter = probe.stopAfter())
        std::printf("  stop pressed at %.1f s with %d files counted\n", *stopAfter,
                    probe.scannedAtStop());
    printGaps(probe);
    std::printf("  memory (VmHWM %s before InitEngines):\n", peakReset ? "reset" : "NOT reset");
    printMemory("after InitEngines", run.afterInit);
    printMemory("at the end of the scan", run.atEnd);
    std::printf("  %-44s VmRSS %8.1f MB\n", "largest sampled during RunScan",
                probe.sampledMaxKiB() / 1024.0);
    printResidentSeries(probe);

    // What the page holds for the scan until the next one starts: a scan of one small file.
    const std::string one = installation.root() + "/one.txt";
    if (std::FILE* file = std::fopen(one.c_str(), "w")) {
        std::fputs("nothing to see\n", file);
        std::fclose(file);
    }
    ScanProbe oneProbe(page, 0);
    const ScanRun next = runScan(page, one, false, oneProbe, virusPhase);
    if (next.ok) {
        printMemory("after a following scan of one file", next.atEnd);
        ::malloc_trim(0);
        printMemory("and after malloc_trim(0)", readMemory());
    }
    return true;
}

} // namespace

// The malware engine's file area (YARA rules over the home folder, which holds the corpus):
// items reported per second, with the page's labels and counters as a scan shows them.
bool malwarePart(CSub_Scan_Real& page, const Corpus& corpus)
{
    std::printf("\n== malware: the file area over the corpus in the home folder ==\n");
    page.PrepareScan();
    page.setScanRunning(true);
    page.setTargetList(u"");
    page.setMalwareAreas(false, false, true);
    page.setUnneededInformation(false);
    page.setFileTargets(false);
    page.setScheduled(true);
    if (!page.InitEngines()) {
        std::fprintf(stderr, "bench_scanpage: InitEngines failed (the malware engine?)\n");
        return false;
    }
    const Clock::time_point start = Clock::now();
    page.RunScan();
    // FinishScan pumps for 0.5 s at the end.
    const double elapsed = seconds(Clock::now() - start) - 0.5;
    std::printf("  page counter: %d items reported (%zu corpus files)\n", page.scannedCount(),
                corpus.files);
    printRate("malware file area", static_cast<double>(page.scannedCount()), corpus.bytes, elapsed);
    return true;
}

int main(int argc, char** argv)
{
    const std::optional<Options> parsed = parseOptions(argc, argv);
    if (!parsed)
        return 2;
    const Options& options = *parsed;
    if (!hasDisplay())
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    Installation installation;
    std::string error;
    if (!installation.make(QZ_BENCH_PROGRAM_DIR, error) || !installation.writeSettings()) {
        std::fprintf(stderr, "bench_scanpage: cannot lay out the program folder: %s\n",
                     error.empty() ? "settings not written" : error.c_str());
        return 1;
    }
    std::vector<std::string> boxes;
    msgbox::setHandler([&boxes](std::u16string_view text, std::u16string_view, unsigned) {
        boxes.push_back(text::toUtf8(text));
        return msgbox::IDOK;
    });
    std::printf("machine: %ld cores; Qt platform %s\n", ::sysconf(_SC_NPROCESSORS_ONLN),
                std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "(display)");

    // The corpus first, so that its copying is not in the memory figures.
    Corpus corpus{options.malware ? installation.root() + "/home/corpus"
                                  : installation.root() + "/corpus"};
    if (options.throughput || options.memory || options.malware) {
        std::vector<std::string> copied;
        corpus.bytes = bench::buildCorpus(corpus.folder, options.files, options.maxBytes, copied);
        corpus.files = copied.size();
        std::printf("corpus: %zu files, %.1f MB from /usr (just copied: warm page cache)\n",
                    corpus.files, static_cast<double>(corpus.bytes) / 1e6);
        if (corpus.files == 0) {
            std::fprintf(stderr, "bench_scanpage: no file of /usr fits the corpus\n");
            return 1;
        }
    }

    framework::Application application(argc, argv);
    if (!framework::loadThemeLibrary())
        controls::setSkinAlert([](const QString&, const QString&) {});

    Baseline baseline;
    baseline.beforePage = readMemory();
    std::optional<Clock::time_point> virusPhase;
    bool ok = true;
    {
        CSub_Scan_Real page;
        CSub_Scan_Real::Shell shell;
        shell.ask = [](int, const QString&, const QString&) { return true; };
        shell.goHome = [] {};
        shell.trayScanning = [](bool) {};
        shell.statusShown = [&virusPhase](const QString& text) {
            if (!virusPhase && text == QStringLiteral("바이러스 검사 중"))
                virusPhase = Clock::now();
        };
        page.setShell(shell);
        if (!page.Create(nullptr, framework::CDialogBase::Kind::Popup)) {
            std::fprintf(stderr, "bench_scanpage: the scan page could not be created\n");
            return 1;
        }
        page.ShowWindow(SW_SHOW);
        framework::PumpMessages();
        baseline.afterPage = readMemory();

        if (options.throughput || options.memory)
            ok = corpusParts(options, page, installation, corpus, baseline, virusPhase);
        if (options.responsiveness && ok)
            ok = responsivenessPart(options, page, installation, virusPhase);
        if (options.malware)
            ok = malwarePart(page, corpus);
        page.UnloadEngines();
    }
    for (const std::string& box : boxes)
        std::printf("message box during the run: %s\n", box.c_str());
    msgbox::setHandler({});
    return ok ? 0 : 1;
}
