// The exported entry points of QzMcEng.so over the engine's rules and scans.
#include "components/QzMcEng/QzMcEng.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "components/QzMcEng/mc_rules.h"
#include "components/QzMcEng/mc_scan.h"
#include "platform/debug.h"
#include "platform/paths.h"
#include "platform/text.h"

#define QZ_EXPORT __attribute__((visibility("default")))

namespace qz::mceng {
namespace {

// Guards g_database and g_databaseFolder, which change together; g_parent is atomic and needs no
// lock.
std::mutex g_mutex;
std::shared_ptr<const Database> g_database; // a running scan holds its own reference
std::string g_databaseFolder;
std::atomic<HWND> g_parent{nullptr};
ScanControl g_control;

// The lock covers only the copy of the pointer. A reload or QzMcFreeVdb() during a scan then drops
// just the global reference, and the old rules live until the scan returns.
std::shared_ptr<const Database> database()
{
    std::lock_guard lock(g_mutex);
    return g_database;
}

Places placesForScan()
{
    Places places = Places::forCurrentUser();
    std::lock_guard lock(g_mutex);
    // YARA sources contain the very strings they search for, so a scan of the database's own
    // folder could report the rules themselves.
    if (!g_databaseFolder.empty())
        places.skipFolders.push_back(g_databaseFolder);
    return places;
}

void send(const std::string& report)
{
    // With no parent window the report is dropped and the scan goes on. The pointer belongs to
    // report, so a receiver that wants to keep the text must copy it before it returns.
    if (HWND parent = g_parent.load())
        SendMessage(parent, kQzMcReportMessage, 0, reinterpret_cast<LPARAM>(report.c_str()));
}

int runArea(void (*area)(const Database&, const Places&, Reporter&))
{
    const std::shared_ptr<const Database> rules = database();
    if (!rules)
        return -1;
    Reporter reporter(send, g_control);
    // begin() can refuse, as after a pause made on the scan's own thread; the area is then skipped
    // and the count is that of an unused reporter.
    if (g_control.begin())
        area(*rules, placesForScan(), reporter);
    g_control.end();
    return reporter.findings();
}

std::string argument(const char* text)
{
    // Constructing std::string from a null pointer is undefined, so null from a C caller becomes
    // an empty text.
    return text ? std::string(text) : std::string();
}

} // namespace
} // namespace qz::mceng

using namespace qz::mceng;

extern "C" {

QZ_EXPORT int QzMcLoadVdb(const char* vdbFolder)
{
    if (!vdbFolder || !*vdbFolder)
        return 0;
    const std::string folder = qz::paths::join(vdbFolder, "mc");
    // Filled before the lock is taken, so other threads can go on using the present database while
    // files are read and compiled.
    auto loaded = std::make_shared<Database>();
    const bool read = loadDatabase(folder, *loaded);
    for (const LoadError& error : loaded->errors)
        qz::debug::output(qz::text::format("QzMcEng: %s line %d: %s", error.file.c_str(),
                                           error.line, error.message.c_str()));
    // Counted here because the move below leaves loaded null.
    const unsigned count = loaded->patternCount();
    std::lock_guard lock(g_mutex);
    // The swap happens even when no rule loaded. After a result of 0 the earlier rules are gone,
    // and a scan returns a count instead of -1 because a database, though empty, is present.
    g_database = std::move(loaded);
    g_databaseFolder = folder;
    return read && count > 0 ? 1 : 0;
}

QZ_EXPORT const char* QzMcGetEngineVersion()
{
    return "1.0.0";
}

QZ_EXPORT unsigned int QzMcGetPatternVersion()
{
    const auto rules = database();
    return rules ? rules->patternCount() : 0;
}

QZ_EXPORT int QzMcScanRegistry()
{
    return runArea(scanRegistryArea);
}

QZ_EXPORT int QzMcScanCookie()
{
    return runArea(scanCookieArea);
}

QZ_EXPORT int QzMcScanFile()
{
    return runArea(scanFileArea);
}

QZ_EXPORT void QzMcFreeVdb()
{
    std::lock_guard lock(g_mutex);
    g_database.reset();
    g_databaseFolder.clear();
}

QZ_EXPORT int QzMcCleanRegistry(std::uint32_t handle, const char* object, int mode)
{
    return cleanItem(Places::forCurrentUser(), handle, argument(object), mode);
}

QZ_EXPORT int QzMcDeleteAtRebooting(const char* path)
{
    return recordDeleteAtRestart(argument(path)) ? 1 : 0;
}

QZ_EXPORT int QzMcKillProcess(const char* path)
{
    return killProcessesOf(argument(path));
}

QZ_EXPORT int QzMcDelTree(const char* path)
{
    return deleteTree(argument(path));
}

QZ_EXPORT void QzMcSetParentHWnd(qz::HWND parent)
{
    g_parent.store(parent);
}

QZ_EXPORT void QzMcScanPause()
{
    g_control.pause();
}

QZ_EXPORT void QzMcScanContinue()
{
    g_control.resume();
}

} // extern "C"
