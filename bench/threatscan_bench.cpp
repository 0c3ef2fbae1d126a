// Threat scanner throughput through the COM objects, by number of threads on the one engine.
//
//   bench_threatscan [folder] [max files]    (default: /usr, 5000 files)
//
// Collects regular files of at most 10 MiB below the folder (no links followed), then for 1, 2,
// 4 and 8 threads: loads a fresh engine (so nothing is remembered clean), scans the corpus with
// one scanner object per thread (archives on, as a manual scan), and prints files/s and MB/s;
// last, a second pass over the corpus shows what remembered clean results cost.
// Runs against the build's program folder (its Vdb/ and QzThreatScan.so).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "components/QzThreatScan/threat_scanner.h"
#include "platform/com.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
using namespace qz;
using namespace qz::threatscan;
using Clock = std::chrono::steady_clock;

// Counts the events without looking at them.
class CountingSink final : public IDispatch
{
public:
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == DIID__IThreatScannerEvents) {
            *object = static_cast<IDispatch*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                   UINT*) override
    {
        if (com::dispatchArgument(params, 5)->lVal == kStatusInfected)
            ++infected;
        ++events;
        if (result) {
            result->vt = VT_I4;
            result->lVal = 1;
        }
        return S_OK;
    }
    std::atomic<long> events{0};
    std::atomic<long> infected{0};
};

struct Corpus
{
    std::vector<std::string> files;
    std::uintmax_t bytes = 0;
};

Corpus collect(const std::string& folder, std::size_t limit)
{
    Corpus corpus;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator() && corpus.files.size() < limit;
         it.increment(ec)) {
        if (it->is_symlink(ec) || !it->is_regular_file(ec))
            continue;
        const auto size = it->file_size(ec);
        if (ec || size > (10u << 20))
            continue;
        corpus.files.push_back(it->path().string());
        corpus.bytes += size;
    }
    return corpus;
}

struct Scanner
{
    com::ComPtr<IEngineScanner> scanner;
    com::ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
};

bool makeScanner(Scanner& s, CountingSink& sink)
{
    if (FAILED(CoCreateInstance(CLSID_ThreatScanner, nullptr, CLSCTX_LOCAL_SERVER,
                                IID_IEngineScanner, s.scanner.putVoid())))
        return false;
    com::ComPtr<IConnectionPointContainer> container;
    s.scanner->QueryInterface(IID_IConnectionPointContainer, container.putVoid());
    container->FindConnectionPoint(DIID__IThreatScannerEvents, s.point.put());
    s.point->Advise(&sink, &s.cookie);
    s.scanner->SetOption(kOptionArchives, 1);
    s.scanner->SetOption(kOptionArchiveLimit, 1024000);
    s.scanner->SetOption(kOptionHeuristics, 1);
    return true;
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

void run(const Corpus& corpus, std::vector<Scanner>& scanners, unsigned threads, const char* label)
{
    std::atomic<std::size_t> next{0};
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (std::size_t i = next++; i < corpus.files.size(); i = next++) {
                com::Bstr path(text::fromUtf8(corpus.files[i]));
                LONG status = 0;
                LONG count = 0;
                com::Bstr name;
                scanners[t].scanner->ScanPath(0, path.get(), kModeScan, &status, &count,
                                              name.put());
            }
        });
    for (std::thread& w : workers)
        w.join();
    const double elapsed = seconds(Clock::now() - start);
    std::printf("%-22s %2u threads: %8.0f files/s %8.1f MB/s (%.2f s)\n", label, threads,
                double(corpus.files.size()) / elapsed, double(corpus.bytes) / 1e6 / elapsed,
                elapsed);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string folder = argc > 1 ? argv[1] : "/usr";
    const std::size_t limit = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5000;
    const Corpus corpus = collect(folder, limit);
    std::printf("corpus: %zu files, %.1f MB from %s\n", corpus.files.size(),
                double(corpus.bytes) / 1e6, folder.c_str());
    if (corpus.files.empty())
        return 1;

    // A program folder of its own (the build's signatures and component): the verdicts the
    // engine keeps on disk start empty and go with it, so each fresh engine scans everything.
    char pattern[] = "/tmp/qzbench-ts-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const std::string program = pattern;
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(program + "/Vdb", ec);
    fs::create_directories(program + "/Plugins", ec);
    for (const auto& entry : fs::directory_iterator(std::string(QZ_BENCH_PROGRAM_DIR) + "/Vdb", ec))
        if (entry.is_regular_file())
            fs::copy_file(entry.path(), program + "/Vdb/" + entry.path().filename().string(), ec);
    fs::copy_file(std::string(QZ_BENCH_PROGRAM_DIR) + "/QzThreatScan.so",
                  program + "/QzThreatScan.so", ec);
    paths::overrideProgramFolder(program);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(com::registerInprocServer(
            CLSID_ThreatScanner,
            text::fromUtf8(paths::join(paths::programFolder(), "QzThreatScan.so")))))
        std::fprintf(stderr, "cannot register the component\n");
    CountingSink sink;
    std::vector<Scanner> scanners(8);
    for (Scanner& s : scanners)
        if (!makeScanner(s, sink)) {
            std::fprintf(stderr, "cannot create a scanner object (is Vdb/ built?)\n");
            return 1;
        }
    for (const unsigned threads : {1u, 2u, 4u, 8u}) {
        // Nothing remembered from the last run: the verdicts on disk go with a changed database.
        std::ofstream(program + "/Vdb/run.ndb")
            << "Bench.Run" << threads << ":0:*:0011223344556677\n";
        scanners.front().scanner->ReloadDatabase();
        run(corpus, scanners, threads, "engine");
    }
    run(corpus, scanners, 8, "remembered clean");
    std::printf("events: %ld, infected: %ld\n", sink.events.load(), sink.infected.load());
    for (Scanner& s : scanners)
        s.point->Unadvise(s.cookie);
    scanners.clear();
    CoUninitialize();
    fs::remove_all(program, ec);
    return 0;
}
