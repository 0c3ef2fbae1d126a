#include "tests/components/QzSvcClient/fake_service.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "components/QzSvcClient/records.h"
#include "platform/paths.h"
#include "platform/service.h"
#include "tests/support/temp_folder.h"

namespace qz::test {
namespace {

std::u16string fullName(std::u16string_view base)
{
    return svcnames::objectName(base);
}

bool isQuery(svcnames::Channel channel)
{
    switch (channel) {
    case svcnames::RtCleanQuery:
    case svcnames::MScanQuery:
    case svcnames::MCleanQuery:
    case svcnames::SScanQuery:
    case svcnames::SCleanQuery:
    case svcnames::PScanQuery:
    case svcnames::PCleanQuery:
        return true;
    default:
        return false;
    }
}

} // namespace

std::string useUniqueServiceInstance()
{
    const std::string instance = "T" + std::to_string(::getpid());
    ::setenv(svcnames::kInstanceVariable, instance.c_str(), 1);
    // The clients ask the service manager about the service; it looks at records of our own.
    // Child processes inherit the parent's folders and make none of their own.
    if (!std::getenv(service::kRecordsFolderVariable)) {
        static const TempFolder folders;
        const std::string runtime = folders.file("run");
        paths::makeFolders(runtime, 0700);
        ::setenv(service::kRecordsFolderVariable, folders.file("records").c_str(), 1);
        ::setenv(service::kRuntimeFolderVariable, runtime.c_str(), 1);
    }
    return instance;
}

FakeService::FakeService(Handler handler) : FakeService(std::move(handler), Options{}) {}

FakeService::FakeService(Handler handler, Options options) : m_handler(std::move(handler))
{
    m_channels.resize(svcnames::ChannelCount);
    m_created = true;
    for (std::size_t i = 0; i < svcnames::ChannelCount; ++i) {
        Channel& channel = m_channels[i];
        channel.read =
            sync::NamedEvent::create(fullName(svcnames::kChannels[i].readEvent), false, false);
        channel.write =
            sync::NamedEvent::create(fullName(svcnames::kChannels[i].writeEvent), false, false);
        m_created = m_created && channel.read.valid() && channel.write.valid();
    }
    m_database = sync::NamedEvent::create(fullName(svcnames::kDatabaseLoadEvent), true, false);
    for (std::size_t i = 0; i < svcnames::ChannelCount; ++i) {
        Channel& channel = m_channels[i];
        channel.section = sync::NamedSection::create(fullName(svcnames::kChannels[i].section),
                                                     svcclient::kSectionBytes);
        m_created = m_created && channel.section.valid();
    }
    m_created = m_created && m_database.valid();
    if (options.loadDatabase)
        loadDatabase();
    if (options.serve)
        for (std::size_t i = 0; i < svcnames::ChannelCount; ++i)
            if (isQuery(static_cast<svcnames::Channel>(i)))
                m_threads.emplace_back([this, i] { serve(static_cast<svcnames::Channel>(i)); });
}

FakeService::~FakeService()
{
    m_stop.set();
    for (std::thread& thread : m_threads)
        thread.join();
}

void FakeService::loadDatabase()
{
    m_database.set();
}

bool FakeService::offer(svcnames::Channel channel, std::u16string_view record, DWORD waitMs)
{
    Channel& answer = m_channels[channel];
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (answer.read.wait(waitMs) == WAIT_OBJECT_0) {
            svcclient::writeRecord(answer.section.data(), record);
            answer.write.set();
            return true;
        }
    }
    return false;
}

std::vector<std::u16string> FakeService::requests(svcnames::Channel query) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_requests.find(query);
    return it == m_requests.end() ? std::vector<std::u16string>{} : it->second;
}

bool FakeService::waitForRequests(svcnames::Channel query, std::size_t count) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] {
        const auto it = m_requests.find(query);
        return it != m_requests.end() && it->second.size() >= count;
    });
}

void FakeService::serve(svcnames::Channel query)
{
    Channel& channel = m_channels[query];
    const auto answerChannel = static_cast<svcnames::Channel>(query + 1);
    channel.read.set();
    for (;;) {
        const DWORD result = sync::waitAny({&m_stop, &channel.write}, 50);
        if (result == WAIT_OBJECT_0)
            return;
        if (result != WAIT_OBJECT_0 + 1)
            continue;
        std::u16string request = svcclient::readRecord(channel.section.data());
        {
            std::lock_guard lock(m_mutex);
            m_requests[query].push_back(request);
            m_changed.notify_all();
        }
        for (const std::u16string& answer : m_handler(query, std::move(request)))
            (void)offer(answerChannel, answer);
        channel.read.set();
    }
}

// --- RecordingWindow ---

RecordingWindow::RecordingWindow(std::size_t recordSize) : m_recordSize(recordSize)
{
    m_window =
        createWindow(u"QzTestRecordingWindow", u"",
                     [this](HWND, UINT message, WPARAM, LPARAM lParam) -> LRESULT {
                         if (message != WM_COPYDATA && message < WM_USER)
                             return 0;
                         Received received;
                         received.message = message;
                         if (message == WM_COPYDATA) {
                             const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
                             received.code = data->dwData;
                             const auto* bytes = static_cast<const unsigned char*>(data->lpData);
                             if (bytes)
                                 received.data.assign(bytes, bytes + data->cbData);
                         } else if (lParam) {
                             received.hadRecord = true;
                             const auto* bytes = reinterpret_cast<const unsigned char*>(lParam);
                             received.data.assign(bytes, bytes + m_recordSize);
                         }
                         m_received.push_back(received);
                         if (m_callback)
                             m_callback(received);
                         return 0;
                     });
}

RecordingWindow::~RecordingWindow()
{
    destroyWindow(m_window);
}

bool RecordingWindow::pumpUntil(const std::function<bool(const std::vector<Received>&)>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done(m_received)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        PumpFor(2);
    }
    return true;
}

const std::vector<Received>& RecordingWindow::pumpFor(DWORD milliseconds)
{
    PumpFor(milliseconds);
    return m_received;
}

std::vector<Received> RecordingWindow::withCode(std::uintptr_t code) const
{
    std::vector<Received> result;
    for (const Received& r : m_received)
        if (r.message == WM_COPYDATA && r.code == code)
            result.push_back(r);
    return result;
}

std::vector<Received> RecordingWindow::withMessage(UINT message) const
{
    std::vector<Received> result;
    for (const Received& r : m_received)
        if (r.message == message)
            result.push_back(r);
    return result;
}

module::Module loadComponent(const std::string& fileName)
{
    return module::Module(paths::join(builtProgramFolder(), fileName));
}

} // namespace qz::test
