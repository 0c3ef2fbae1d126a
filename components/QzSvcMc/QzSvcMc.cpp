/*
 * Queues files for scanning and detected objects for cleaning, and turns the service's answers
 * into messages for the scan page's window. The exported functions look up one shared client and
 * act on its two request queues. The queues call hooks as their work proceeds, and the hooks pass
 * each result to the deliverer, which sends it to the page. Calls that need a client do nothing
 * before Init and after Free.
 */
#include "components/QzSvcMc/QzSvcMc.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "components/QzSvcClient/delivery.h"
#include "components/QzSvcClient/records.h"
#include "components/QzSvcClient/request_queue.h"
#include "platform/debug.h"
#include "platform/text.h"

namespace qz::svcmc {
namespace {

using svcclient::Deliverer;
using svcclient::LinkStatus;
using svcclient::RequestQueue;
using svcclient::ServiceResult;

constexpr DWORD kDatabaseWaitMs = 30000;
constexpr std::size_t kRememberedDetections = 4096;
constexpr std::size_t kMaxWaitingFiles = 10000;

// Paths reported with 1124, oldest first; touched by the scan thread only.
class RememberedPaths
{
public:
    bool contains(const std::u16string& path) const { return m_set.count(path) != 0; }
    // Keeps the set and the queue holding the same paths: a known path changes neither, so it
    // keeps its old place. Adding a 4097th path takes the oldest out of both, leaving 4096; a path
    // pushed out counts as new again.
    void add(const std::u16string& path)
    {
        if (!m_set.insert(path).second)
            return;
        m_order.push_back(path);
        if (m_order.size() > kRememberedDetections) {
            m_set.erase(m_order.front());
            m_order.pop_front();
        }
    }

private:
    std::unordered_set<std::u16string> m_set;
    std::deque<std::u16string> m_order;
};

class ManualScanClient
{
public:
    explicit ManualScanClient(HWND page)
        : m_deliverer(page),
          m_scans(RequestQueue::Kind::Scan, svcnames::MScanQuery, svcnames::MScanAnswer,
                  RequestQueue::Markers::DropWithEntries, scanHooks(), kDatabaseWaitMs),
          m_cleans(RequestQueue::Kind::Clean, svcnames::MCleanQuery, svcnames::MCleanAnswer,
                   RequestQueue::Markers::KeepOnDrop, cleanHooks(), kDatabaseWaitMs)
    {}

    ~ManualScanClient() { close(); }

    // Ends the threads; calls made afterwards do nothing.
    void close()
    {
        // Set before the queues close, so a call waiting in scan() for room leaves its loop. The
        // deliverer closes last because the queues' hooks hand it results until their threads have
        // ended.
        m_closing = true;
        m_scans.close();
        m_cleans.close();
        m_deliverer.close();
    }

    void mapLabels(HWND file, HWND scanned, HWND infected, HWND cleaned)
    {
        std::lock_guard lock(m_mutex);
        m_labels = {file, scanned, infected, cleaned};
    }

    // True means the call was handled, not that the file was queued: a handed-back path is dropped
    // and the result of add() is ignored, both with true.
    bool scan(const char16_t* path)
    {
        if (!path || !*path) {
            m_scans.addMarker();
            return true;
        }
        std::u16string wanted(path);
        // The page's re-check handing back the file whose detection it is handling right now.
        if (m_deliverer.isDelivering(svcclient::kCodeScanDetection, wanted)) {
            debug::output(std::string_view("QzSvcMc: not handed back to the service: " +
                                           text::toUtf8(wanted)));
            return true;
        }
        // A walk far ahead of the service waits here, keeping the page's messages flowing
        // (as its own walk does between files), so the queue stays bounded.
        while (!m_closing && m_scans.waiting() >= kMaxWaitingFiles)
            (void)PumpFor(1);
        (void)m_scans.add({std::move(wanted), {}});
        return true;
    }

    RequestQueue& scans() { return m_scans; }
    RequestQueue& cleans() { return m_cleans; }

    bool startCleaner(const void* items, int count)
    {
        if (!items || count <= 0)
            return false;
        std::vector<RequestQueue::Entry> entries;
        entries.reserve(static_cast<std::size_t>(count));
        const auto* bytes = static_cast<const unsigned char*>(items);
        for (int i = 0; i < count; ++i) {
            svcclient::ThreatItemRecord item;
            // Copied out because the caller's memory has no type or promised alignment; with
            // 2536-byte records, item 2 is read from offset 5072. The entries own their text, so
            // the caller may release the list afterwards.
            std::memcpy(&item, bytes + static_cast<std::size_t>(i) * sizeof item, sizeof item);
            std::u16string object = svcclient::objectOf(item);
            if (!object.empty())
                entries.push_back({std::move(object), svcclient::groupOf(item)});
        }
        m_cleans.addBatch(std::move(entries));
        return true;
    }

private:
    // The key is what isDelivering() in scan() compares with, so a detection has to carry its
    // object path here; other results leave it empty.
    void deliverResult(std::uintptr_t code, const ServiceResult& result, std::u16string key = {})
    {
        m_deliverer.copyRecord(code, result, std::move(key));
    }

    RequestQueue::Hooks scanHooks()
    {
        RequestQueue::Hooks hooks;
        hooks.started = [this](const RequestQueue::Entry& entry) {
            deliverResult(svcclient::kCodeScanProgress,
                          svcclient::makeServiceResult(0, 0, 0, u"", entry.path));
        };
        hooks.answer = [this](const RequestQueue::Entry&, std::u16string record) {
            const auto result = svcclient::parseAnswer(record);
            if (!result) {
                debug::output(
                    std::string_view("QzSvcMc: unreadable scan answer: " + text::toUtf8(record)));
                return;
            }
            std::u16string object = svcclient::objectPathOf(*result);
            std::uintptr_t code = svcclient::kCodeScanDetectionFinal;
            // The first detection of a path goes out as 1124 and is remembered; a second one, say
            // from a repeated scan, finds it here and goes out as 8734.
            if (!m_reported.contains(object)) {
                m_reported.add(object);
                code = svcclient::kCodeScanDetection;
            }
            deliverResult(code, *result, std::move(object));
        };
        hooks.finished = [this](const RequestQueue::Entry& entry, LinkStatus status) {
            if (status == LinkStatus::Ok) {
                // Reached again: the next time it cannot be reached, the page is told again.
                std::lock_guard lock(m_mutex);
                m_toldScanEnded = false;
            }
            deliverResult(svcclient::kCodeScanFileDone,
                          svcclient::makeServiceResult(status == LinkStatus::Ok ? 0 : 1, 0, 0, u"",
                                                       entry.path));
        };
        // Tells the page once per outage. If three hand-overs fail in a row, the first sets the
        // flag and sends 1419, the next two return early, and a later file finished with Ok clears
        // the flag.
        hooks.gaveUp = [this](LinkStatus) {
            std::lock_guard lock(m_mutex);
            if (m_toldScanEnded)
                return;
            m_toldScanEnded = true;
            m_deliverer.copyData(svcclient::kCodeScanEnded, nullptr, 0);
        };
        hooks.marker = [this](std::uint64_t) {
            m_deliverer.message(svcclient::kMessageScanComplete);
        };
        return hooks;
    }

    // There is no finished or gaveUp hook here: objects that could not be cleaned show only
    // through the end message, whose marker this queue keeps when its entries are dropped.
    RequestQueue::Hooks cleanHooks()
    {
        RequestQueue::Hooks hooks;
        hooks.answer = [this](const RequestQueue::Entry&, std::u16string record) {
            const auto result = svcclient::parseAnswer(record);
            if (!result) {
                debug::output(
                    std::string_view("QzSvcMc: unreadable clean answer: " + text::toUtf8(record)));
                return;
            }
            deliverResult(svcclient::kCodeCleanResult, *result);
        };
        hooks.marker = [this](std::uint64_t) {
            m_deliverer.message(svcclient::kMessageCleanEnded);
        };
        return hooks;
    }

    std::atomic<bool> m_closing{false};
    Deliverer m_deliverer;
    RememberedPaths m_reported; // scan thread only
    // Guards m_toldScanEnded and m_labels; m_reported needs no lock, being used by the scan
    // queue's answer hook alone.
    std::mutex m_mutex;
    bool m_toldScanEnded = false;
    struct Labels
    {
        HWND file = nullptr;
        HWND scanned = nullptr;
        HWND infected = nullptr;
        HWND cleaned = nullptr;
    } m_labels;
    // The queues are declared after everything their hooks use, so those members exist before a
    // queue is built and are destroyed after it.
    RequestQueue m_scans;
    RequestQueue m_cleans;
};

// Made by Init, ended by Free. A call holds its own reference without the lock, so a call that
// pumps messages (a full queue) survives a Free made meanwhile by a handler.
std::mutex g_mutex;
std::shared_ptr<ManualScanClient> g_client;

// Turns the callback's bool into the exported 1 or 0. A missing client gives 0 as well, so a
// caller cannot tell the two apart.
template <typename F> BOOL withClient(F&& f)
{
    std::shared_ptr<ManualScanClient> client;
    {
        std::lock_guard lock(g_mutex);
        client = g_client;
    }
    return client && f(*client) ? 1 : 0;
}

} // namespace
} // namespace qz::svcmc

using qz::svcmc::g_client;
using qz::svcmc::g_mutex;
using qz::svcmc::ManualScanClient;
using qz::svcmc::withClient;

extern "C" {

qz::BOOL QzSvcManualCtrlInit(qz::HWND page)
{
    if (!qz::isWindow(page))
        return 0;
    // Called before taking the lock, because Free locks g_mutex itself and one thread must not
    // lock a std::mutex twice. An invalid window has already returned, leaving an existing client
    // in place.
    QzSvcManualCtrlFree();
    std::lock_guard lock(g_mutex);
    g_client = std::make_shared<ManualScanClient>(page);
    return 1;
}

void QzSvcManualCtrlFree()
{
    std::shared_ptr<ManualScanClient> client;
    {
        std::lock_guard lock(g_mutex);
        client = std::move(g_client);
    }
    // Closed outside the lock, so other calls find no client and return instead of waiting for the
    // threads to end. Dropping the reference would not be enough: a call waiting in scan() holds
    // its own until m_closing lets it go.
    if (client)
        client->close();
}

void QzSvcManualCtrlGUIControlMapping(qz::HWND fileLabel, qz::HWND scannedLabel,
                                      qz::HWND infectedLabel, qz::HWND cleanedLabel)
{
    (void)withClient([&](ManualScanClient& client) {
        client.mapLabels(fileLabel, scannedLabel, infectedLabel, cleanedLabel);
        return true;
    });
}

qz::BOOL QzSvcManualCtrlIsVistaHigher()
{
    return 1;
}

qz::BOOL QzSvcManualCtrlScannerStart()
{
    return withClient([](ManualScanClient& client) {
        client.scans().resume();
        return true;
    });
}

qz::BOOL QzSvcManualCtrlScannerStop()
{
    return withClient([](ManualScanClient& client) {
        client.scans().clear(false);
        return true;
    });
}

qz::BOOL QzSvcManualCtrlScannerPause()
{
    return withClient([](ManualScanClient& client) {
        client.scans().pause();
        return true;
    });
}

qz::BOOL QzSvcManualCtrlScannerContinue()
{
    return withClient([](ManualScanClient& client) {
        client.scans().resume();
        return true;
    });
}

// Also 0 before Init and after Free, when there is no queue to ask.
qz::BOOL QzSvcManualCtrlIsScannerRunning()
{
    return withClient([](ManualScanClient& client) { return client.scans().busy(); });
}

qz::BOOL QzSvcManualCtrlCleanerStart(const void* items, int count)
{
    return withClient([&](ManualScanClient& client) { return client.startCleaner(items, count); });
}

qz::BOOL QzSvcManualCtrlCleanerPause()
{
    return withClient([](ManualScanClient& client) {
        client.cleans().pause();
        return true;
    });
}

qz::BOOL QzSvcManualCtrlCleanerContinue()
{
    return withClient([](ManualScanClient& client) {
        client.cleans().resume();
        return true;
    });
}

qz::BOOL QzSvcManualCtrlCleanerStop()
{
    return withClient([](ManualScanClient& client) {
        // Passing true keeps the end marks while the waiting objects go, unlike the scanner's
        // stop: the page is told that the clean has ended after a stop as well.
        client.cleans().clear(true);
        return true;
    });
}

qz::BOOL QzSvcManualCtrlIsCleanerRunning()
{
    return withClient([](ManualScanClient& client) { return client.cleans().busy(); });
}

qz::BOOL QzSvcManualCtrlScan(const char16_t* path)
{
    return withClient([&](ManualScanClient& client) { return client.scan(path); });
}
}
