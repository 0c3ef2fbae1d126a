#include "components/QzSvcClient/channel.h"

#include <algorithm>

#include "components/QzSvcClient/records.h"
#include "platform/service.h"

namespace qz::svcclient {
namespace {

constexpr auto kWatchInterval = std::chrono::seconds(2);

LinkStatus statusOfOpen(LONG error)
{
    if (error == ERROR_SUCCESS || error == ERROR_ALREADY_EXISTS)
        return LinkStatus::Ok;
    return error == ERROR_ACCESS_DENIED ? LinkStatus::Refused : LinkStatus::NotRunning;
}

std::u16string fullName(std::u16string_view baseName)
{
    return svcnames::objectName(baseName);
}

} // namespace

const char* describe(LinkStatus status)
{
    switch (status) {
    case LinkStatus::Ok:
        return "done";
    case LinkStatus::Stopped:
        return "stopped";
    case LinkStatus::NotRunning:
        return "the protection service is not running";
    case LinkStatus::Refused:
        return "access to the protection service was refused (run as root or as a member of "
               "the group brevanthorix)";
    case LinkStatus::NotLoaded:
        return "the protection service has not loaded its signature database";
    case LinkStatus::Lost:
        return "the protection service stopped";
    case LinkStatus::Invalid:
        return "the path is too long for the protection service";
    }
    return "unknown";
}

// --- ServiceWatch ---

ServiceWatch::ServiceWatch(std::u16string serviceName) : m_serviceName(std::move(serviceName)) {}

bool ServiceWatch::gone()
{
    const auto now = std::chrono::steady_clock::now();
    if (m_lastAsked != std::chrono::steady_clock::time_point{} &&
        now - m_lastAsked < kWatchInterval)
        return m_gone;
    m_lastAsked = now;
    m_gone = false;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager)
        return m_gone;
    if (SC_HANDLE service = OpenServiceW(manager, m_serviceName.c_str(), SERVICE_QUERY_STATUS)) {
        SERVICE_STATUS status{};
        m_gone = QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return m_gone;
}

// --- ChannelEnd ---

LinkStatus ChannelEnd::open(svcnames::Channel channel)
{
    close();
    const svcnames::ChannelNames& names = svcnames::kChannels[channel];
    m_section = sync::NamedSection::open(fullName(names.section), kSectionBytes);
    if (!m_section.valid())
        return statusOfOpen(m_section.error());
    m_read = sync::NamedEvent::open(fullName(names.readEvent));
    if (!m_read.valid()) {
        const LinkStatus status = statusOfOpen(m_read.error());
        close();
        return status;
    }
    m_write = sync::NamedEvent::open(fullName(names.writeEvent));
    if (!m_write.valid()) {
        const LinkStatus status = statusOfOpen(m_write.error());
        close();
        return status;
    }
    return LinkStatus::Ok;
}

void ChannelEnd::close()
{
    m_section = sync::NamedSection();
    m_read = sync::NamedEvent();
    m_write = sync::NamedEvent();
}

void ChannelEnd::write(std::u16string_view record)
{
    writeRecord(m_section.data(), record);
}

std::u16string ChannelEnd::read() const
{
    return readRecord(m_section.data());
}

LinkStatus openDatabaseEvent(sync::NamedEvent& event)
{
    event = sync::NamedEvent::open(fullName(svcnames::kDatabaseLoadEvent));
    return event.valid() ? LinkStatus::Ok : statusOfOpen(event.error());
}

// --- RequestLink ---

RequestLink::RequestLink(svcnames::Channel query, svcnames::Channel answer)
    : m_queryChannel(query), m_answerChannel(answer)
{}

LinkStatus RequestLink::connect(sync::Event& stop, DWORD databaseWaitMs)
{
    if (!isConnected() || !m_database.valid()) {
        disconnect();
        LinkStatus status = m_query.open(m_queryChannel);
        if (status == LinkStatus::Ok)
            status = m_answer.open(m_answerChannel);
        if (status == LinkStatus::Ok)
            status = openDatabaseEvent(m_database);
        if (status != LinkStatus::Ok) {
            disconnect();
            return status;
        }
    }
    // The event is manual-reset: waiting for it leaves it set for everyone else.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(databaseWaitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const DWORD slice = static_cast<DWORD>(
            std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, kWaitSliceMs));
        const DWORD result = sync::waitAny({&stop, &m_database}, slice);
        if (result == WAIT_OBJECT_0)
            return LinkStatus::Stopped;
        if (result == WAIT_OBJECT_0 + 1)
            return LinkStatus::Ok;
        if (result == WAIT_FAILED)
            return LinkStatus::Lost;
        if (m_watch.gone()) {
            disconnect();
            return LinkStatus::Lost;
        }
        if (slice == 0 || std::chrono::steady_clock::now() >= deadline)
            return LinkStatus::NotLoaded;
    }
}

void RequestLink::disconnect()
{
    m_query.close();
    m_answer.close();
    m_database = sync::NamedEvent();
}

LinkStatus RequestLink::request(std::u16string_view record, sync::Event& stop,
                                const AnswerHandler& onAnswer)
{
    if (!isConnected())
        return LinkStatus::NotRunning;
    // 1. The channel is free when its READ is set.
    for (;;) {
        const DWORD result = sync::waitAny({&stop, &m_query.readEvent()}, kWaitSliceMs);
        if (result == WAIT_OBJECT_0)
            return LinkStatus::Stopped;
        if (result == WAIT_OBJECT_0 + 1)
            break;
        if (result == WAIT_FAILED || m_watch.gone()) {
            disconnect();
            return LinkStatus::Lost;
        }
    }
    // 2. An answer signalled before our request belongs to an abandoned one.
    if (m_answer.writeEvent().wait(0) == WAIT_OBJECT_0)
        (void)m_answer.read();
    m_answer.readEvent().set();
    // 3.
    m_query.write(record);
    m_query.writeEvent().set();
    // 4.
    const auto takeAnswer = [&] {
        std::u16string text = m_answer.read();
        m_answer.readEvent().set();
        onAnswer(std::move(text));
    };
    for (;;) {
        const DWORD result =
            sync::waitAny({&stop, &m_answer.writeEvent(), &m_query.readEvent()}, kWaitSliceMs);
        if (result == WAIT_OBJECT_0)
            return LinkStatus::Stopped;
        if (result == WAIT_OBJECT_0 + 1) {
            takeAnswer();
            continue;
        }
        if (result == WAIT_OBJECT_0 + 2) {
            while (m_answer.writeEvent().wait(0) == WAIT_OBJECT_0)
                takeAnswer();
            // 5.
            m_query.readEvent().set();
            return LinkStatus::Ok;
        }
        if (result == WAIT_FAILED || m_watch.gone()) {
            disconnect();
            return LinkStatus::Lost;
        }
    }
}

} // namespace qz::svcclient
