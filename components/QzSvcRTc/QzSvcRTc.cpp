/*
 * Passes the service's real-time detections to the main window and the window's clean requests to
 * the service. A reader thread opens the result channel, opens it again after the session is lost,
 * and turns readable records into messages. Clean requests take another route, through a request
 * queue whose answers come back by a hook. Both routes end in the same deliverer, and the client
 * that owns them lives between Init and Free.
 */
#include "components/QzSvcRTc/QzSvcRTc.h"

#include <mutex>
#include <string>
#include <thread>

#include "components/QzSvcClient/channel.h"
#include "components/QzSvcClient/delivery.h"
#include "components/QzSvcClient/records.h"
#include "components/QzSvcClient/request_queue.h"
#include "platform/debug.h"
#include "platform/text.h"

namespace qz::svcrtc {
namespace {

using svcclient::ChannelEnd;
using svcclient::Deliverer;
using svcclient::LinkStatus;
using svcclient::RequestQueue;

constexpr DWORD kDatabaseWaitMs = 30000;
constexpr DWORD kReopenWaitMs = 1000;

class RealTimeClient
{
public:
    explicit RealTimeClient(HWND mainWindow)
        : m_deliverer(mainWindow),
          m_cleans(RequestQueue::Kind::Clean, svcnames::RtCleanQuery, svcnames::RtCleanAnswer,
                   RequestQueue::Markers::DropWithEntries, cleanHooks(), kDatabaseWaitMs),
          m_reader([this] { readResults(); })
    {}

    ~RealTimeClient()
    {
        // The reader is stopped and joined before the deliverer closes, and so is the clean queue,
        // because both hand it records until they have ended.
        m_stop.set();
        m_reader.join();
        m_cleans.close();
        m_deliverer.close();
    }

    // The result of add() is ignored, so true means only that a path was given. A null threat name
    // goes in as an empty text.
    bool clean(const char16_t* path, const char16_t* threatName)
    {
        if (!path || !*path)
            return false;
        (void)m_cleans.add({path, threatName ? threatName : u""});
        return true;
    }

private:
    RequestQueue::Hooks cleanHooks()
    {
        RequestQueue::Hooks hooks;
        hooks.answer = [this](const RequestQueue::Entry&, std::u16string record) {
            const auto result = svcclient::parseAnswer(record);
            if (!result) {
                debug::output(
                    std::string_view("QzSvcRTc: unreadable clean answer: " + text::toUtf8(record)));
                return;
            }
            m_deliverer.copyRecord(svcclient::kCodeRealTimeCleanResult, *result);
        };
        return hooks;
    }

    void deliver(const std::u16string& record)
    {
        const auto detection = svcclient::parseRealTimeResult(record);
        if (!detection) {
            debug::output(
                std::string_view("QzSvcRTc: unreadable real-time result: " + text::toUtf8(record)));
            return;
        }
        m_deliverer.copyRecord(svcclient::kCodeRealTimeDetection, *detection);
    }

    // The reader thread.
    void readResults()
    {
        ChannelEnd channel;
        svcclient::ServiceWatch watch;
        // Limits the log to changes: a service away for a minute gives the same status on about 60
        // tries, one a second, and it is written once. A successful open resets this, so the next
        // outage is logged again.
        LinkStatus lastFailure = LinkStatus::Ok;
        while (m_stop.wait(0) != WAIT_OBJECT_0) {
            if (!channel.isOpen()) {
                const LinkStatus status = channel.open(svcnames::RtScanResult);
                if (status != LinkStatus::Ok) {
                    if (status != lastFailure)
                        debug::output(std::string_view(std::string("QzSvcRTc: waiting: ") +
                                                       svcclient::describe(status)));
                    lastFailure = status;
                    (void)m_stop.wait(kReopenWaitMs);
                    continue;
                }
                lastFailure = LinkStatus::Ok;
                // A detection written for a reader that went away is still a detection.
                if (channel.writeEvent().wait(0) == WAIT_OBJECT_0)
                    deliver(channel.read());
                channel.readEvent().set();
            }
            // Waking after each slice lets the loop notice a dead session or a service that is
            // gone, neither of which need signal an event. A timeout with both still fine just
            // waits again.
            const DWORD result =
                sync::waitAny({&m_stop, &channel.writeEvent()}, svcclient::kWaitSliceMs);
            if (result == WAIT_OBJECT_0)
                break;
            if (result == WAIT_OBJECT_0 + 1) {
                // read() returns a text of its own, so the service can be released for its next
                // record before this one is parsed and sent.
                std::u16string record = channel.read();
                channel.readEvent().set();
                deliver(record);
            } else if (result == WAIT_FAILED || !channel.sessionAlive() || watch.gone()) {
                // Let the session go: a service that starts again gives a new one.
                channel.close();
            }
        }
    }

    Deliverer m_deliverer;
    // Must stay set once signalled: the wait between open attempts can see it first, and the
    // loop's own test has to see it again to end.
    sync::LocalEvent m_stop{true};
    RequestQueue m_cleans;
    // Declared last because its thread starts in the constructor and uses the deliverer and m_stop
    // at once.
    std::thread m_reader;
};

std::mutex g_mutex;
RealTimeClient* g_client = nullptr; // owned; made by Init, ended by Free

} // namespace
} // namespace qz::svcrtc

using qz::svcrtc::g_client;
using qz::svcrtc::g_mutex;
using qz::svcrtc::RealTimeClient;

extern "C" {

qz::BOOL QzSvcRealTimeCtrlInit(qz::HWND mainWindow)
{
    if (!qz::isWindow(mainWindow))
        return 0;
    QzSvcRealTimeCtrlFree();
    std::lock_guard lock(g_mutex);
    g_client = new RealTimeClient(mainWindow);
    return 1;
}

void QzSvcRealTimeCtrlFree()
{
    RealTimeClient* client = nullptr;
    {
        std::lock_guard lock(g_mutex);
        client = g_client;
        g_client = nullptr;
    }
    // The destructor joins the reader, so it runs after g_mutex has been released.
    delete client;
}

qz::BOOL QzSvcRealTimeCtrlIsVistaHigher()
{
    return 1;
}

qz::BOOL QzSvcRealTimeCtrlServiceRealTimeCleanQuery(const char16_t* path,
                                                    const char16_t* threatName)
{
    // Held through clean(), so Free cannot delete the client during the call.
    std::lock_guard lock(g_mutex);
    return g_client && g_client->clean(path, threatName) ? 1 : 0;
}
}
