/*
 * Has the service scan the programs behind the running processes and reports detections and the
 * end of the run to the page. Start collects the image files and queues them as one batch tagged
 * with a run number; the queue's hooks hand answers to the deliverer and send the end message only
 * for the current run. One client exists between Init and Free, and a global mutex guards the
 * pointer to it.
 */
#include "components/QzSvcPc/QzSvcPc.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "components/QzSvcClient/delivery.h"
#include "components/QzSvcClient/records.h"
#include "components/QzSvcClient/request_queue.h"
#include "platform/debug.h"
#include "platform/process.h"
#include "platform/text.h"

namespace qz::svcpc {
namespace {

using svcclient::Deliverer;
using svcclient::RequestQueue;

constexpr DWORD kDatabaseWaitMs = 30000;

// The image files of the running processes, each once, in the order of their first process.
std::vector<RequestQueue::Entry> runningImages()
{
    std::vector<RequestQueue::Entry> images;
    std::set<std::string> seen;
    for (const process::ProcessEntry& entry : process::enumerate()) {
        const std::string& path = entry.imagePath;
        if (path.empty() || path.front() != '/' || path.ends_with(" (deleted)"))
            continue;
        if (seen.insert(path).second)
            images.push_back({text::fromUtf8(path), {}});
    }
    return images;
}

class ProcessScanClient
{
public:
    explicit ProcessScanClient(HWND page)
        : m_deliverer(page),
          m_images(RequestQueue::Kind::Scan, svcnames::PScanQuery, svcnames::PScanAnswer,
                   RequestQueue::Markers::KeepOnDrop, hooks(), kDatabaseWaitMs)
    {}

    ~ProcessScanClient()
    {
        // The queue closes first: its hooks use the deliverer until its thread has ended.
        m_images.close();
        m_deliverer.close();
    }

    void start()
    {
        // The walk over the processes comes before the lock, so the marker hook is not held up by
        // it.
        std::vector<RequestQueue::Entry> images = runningImages();
        std::lock_guard lock(m_mutex);
        m_images.addBatch(std::move(images), ++m_run);
    }

    // A later start, or a stop, makes the end of an earlier run stale: it is never sent.
    void stop()
    {
        // The lock keeps the marker hook out: an end message it queued before is dropped below,
        // and a marker that comes later finds another run number.
        std::lock_guard lock(m_mutex);
        ++m_run;
        m_images.clear(false);
        m_deliverer.dropPendingMessages(svcclient::kMessageProcessEnded);
    }

    void mapLabel(HWND label)
    {
        std::lock_guard lock(m_mutex);
        m_label = label;
    }

private:
    RequestQueue::Hooks hooks()
    {
        RequestQueue::Hooks result;
        result.answer = [this](const RequestQueue::Entry&, std::u16string record) {
            const auto parsed = svcclient::parseAnswer(record);
            if (!parsed) {
                debug::output(
                    std::string_view("QzSvcPc: unreadable scan answer: " + text::toUtf8(record)));
                return;
            }
            m_deliverer.copyRecord(svcclient::kCodeProcessResult, *parsed);
        };
        result.marker = [this](std::uint64_t run) {
            std::lock_guard lock(m_mutex);
            // Two starts give runs 1 and 2: marker 1 finds m_run at 2 and sends nothing, marker 2
            // matches and sends the one end. After a stop m_run is 3, and marker 2 is stale too.
            if (run == m_run)
                m_deliverer.message(svcclient::kMessageProcessEnded);
        };
        return result;
    }

    Deliverer m_deliverer;
    std::mutex m_mutex;
    std::uint64_t m_run = 0; // the current run: its end is the one to send
    HWND m_label = nullptr;
    RequestQueue m_images;
};

std::mutex g_mutex;
ProcessScanClient* g_client = nullptr; // owned; made by Init, ended by Free

// Holds the lock for the whole call, so Free cannot delete the client in the middle of it. The 1
// says only that a client exists.
template <typename F> BOOL withClient(F&& f)
{
    std::lock_guard lock(g_mutex);
    if (!g_client)
        return 0;
    f(*g_client);
    return 1;
}

} // namespace
} // namespace qz::svcpc

using qz::svcpc::g_client;
using qz::svcpc::g_mutex;
using qz::svcpc::ProcessScanClient;
using qz::svcpc::withClient;

extern "C" {

qz::BOOL QzSvcProcessCtrlInit(qz::HWND page)
{
    if (!qz::isWindow(page))
        return 0;
    // Has to run before the lock below, since Free takes the same non-recursive mutex.
    QzSvcProcessCtrlFree();
    std::lock_guard lock(g_mutex);
    g_client = new ProcessScanClient(page);
    return 1;
}

void QzSvcProcessCtrlFree()
{
    ProcessScanClient* client = nullptr;
    {
        std::lock_guard lock(g_mutex);
        client = g_client;
        g_client = nullptr;
    }
    // Deleted outside the lock: the destructor ends the threads, and calls made meanwhile get 0
    // instead of waiting.
    delete client;
}

qz::BOOL QzSvcProcessCtrlStart()
{
    return withClient([](ProcessScanClient& client) { client.start(); });
}

qz::BOOL QzSvcProcessCtrlStop()
{
    return withClient([](ProcessScanClient& client) { client.stop(); });
}

qz::BOOL QzSvcProcessCtrlIsVistaHigher()
{
    return 1;
}

void QzSvcProcessCtrlGUIControlMapping(qz::HWND fileLabel)
{
    (void)withClient([&](ProcessScanClient& client) { client.mapLabel(fileLabel); });
}
}
