#include "service/channels.h"

#include <exception>
#include <system_error>

#include "platform/window.h"
#include "service/diag_log.h"
#include "service/service_flags.h"

namespace qz::svc {
namespace {

// The failure messages of the sections, in table order: not created / not mapped.
struct SectionMessages
{
    const char* created;
    const char* mapped;
};

constexpr std::array<SectionMessages, svcnames::ChannelCount> kSectionMessages = {{
    {"ERROR: 실시간 검사 결과 공유 메모리 생성 실패",
     "ERROR: 실시간 검사 결과 공유 메모리 매핑 실패"},
    {"ERROR: 실시간 치료 요청 공유 메모리 생성 실패",
     "ERROR: 실시간 치료 요청 공유 메모리 매핑 실패"},
    {"ERROR: 실시간 치료 결과 공유 메모리 생성 실패",
     "ERROR: 실시간 치료 결과 공유 메모리 매핑 실패"},
    {"ERROR: 매뉴얼 검사 요청 공유 메모리 생성 실패",
     "ERROR: 매뉴얼 검사 요청 공유 메모리 매핑 실패"},
    {"ERROR: 매뉴얼 검사 결과 공유 메모리 생성 실패",
     "ERROR: 매뉴얼 검사 결과 공유 메모리 매핑 실패"},
    {"ERROR: 매뉴얼 치료 요청 공유메모리 생성 실패",
     "ERROR: 매뉴얼 치료 요청 공유메모리 매핑 실패"},
    {"ERROR: 매뉴얼 치료 결과 공유메모리 생성 실패",
     "ERROR: 매뉴얼 치료 결과 공유메모리 매핑 실패"},
    {"ERROR: 쉘 검사 요청 공유 메모리 생성 실패", "ERROR: 쉘 검사 요청 공유 메모리 매핑 실패"},
    {"ERROR: 쉘 검사 결과 공유 메모리 생성 실패", "ERROR: 쉘 검사 결과 공유 메모리 매핑 실패"},
    {"ERROR: 쉘 치료 요청 공유메모리 생성 실패", "ERROR: 쉘 치료 요청 공유메모리 매핑 실패"},
    {"ERROR: 쉘 치료 결과 공유메모리 생성 실패", "ERROR: 쉘 치료 결과 공유메모리 매핑 실패"},
    {"ERROR: 프로세스 검사 요청 공유 메모리 생성 실패",
     "ERROR: 프로세스 검사 요청 공유 메모리 매핑 실패"},
    {"ERROR: 프로세스 검사 결과 공유 메모리 생성 실패",
     "ERROR: 프로세스 검사 결과 공유 메모리 매핑 실패"},
    {"ERROR: 프로세스 치료 요청 공유메모리 생성 실패",
     "ERROR: 프로세스 치료 요청 공유메모리 매핑 실패"},
    {"ERROR: 프로세스 치료 결과 공유메모리 생성 실패",
     "ERROR: 프로세스 치료 결과 공유메모리 매핑 실패"},
}};

// The failure messages of the threads: index 0 the protector watch, 1..7 the query threads.
constexpr std::array<const char*, 8> kThreadMessages = {
    "ERROR : Brevanthorix 서비스 프로텍터 감시 스레드 생성 실패",
    "ERROR : 실시간 치료 수신 스레드 생성 실패",
    "ERROR : 매뉴얼 검사 수신 스레드 생성 실패",
    "ERROR : 매뉴얼 치료 수신 스레드 생성 실패",
    "ERROR : 쉘 검사 수신 스레드 생성 실패",
    "ERROR : 쉘 치료 수신 스레드 생성 실패",
    "ERROR : 프로세스 검사 수신 스레드 생성 실패",
    "ERROR : 프로세스 치료 수신 스레드 생성 실패",
};

constexpr DWORD kQueryWaitMs = 50;

} // namespace

svcnames::Channel queryChannelOfThread(int thread)
{
    switch (thread) {
    case 1:
        return svcnames::RtCleanQuery;
    case 2:
        return svcnames::MScanQuery;
    case 3:
        return svcnames::MCleanQuery;
    case 4:
        return svcnames::SScanQuery;
    case 5:
        return svcnames::SCleanQuery;
    case 6:
        return svcnames::PScanQuery;
    default:
        return svcnames::PCleanQuery;
    }
}

int slotOfThread(int thread)
{
    return 13 - thread;
}

bool isCleanThread(int thread)
{
    return thread % 2 == 1;
}

bool ChannelAnswer::offer(std::u16string_view record)
{
    if (!m_channel || !m_channel->section.valid())
        return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (m_channel->readEvent.wait(m_waitMs) != WAIT_OBJECT_0)
            continue;
        writeRecord(m_channel->section.data(), record);
        m_channel->writeEvent.set();
        return true;
    }
    return false;
}

ChannelSet::ChannelSet(const ServiceFlags& flags) : m_flags(flags) {}

ChannelSet::~ChannelSet()
{
    stopThreads();
}

bool ChannelSet::create(QueryActions actions)
{
    m_actions = std::move(actions);
    m_created = true;
    // A name that exists already opens the existing object, so clients that came first work.
    for (std::size_t i = 0; i < svcnames::ChannelCount; ++i) {
        const svcnames::ChannelNames& names = svcnames::kChannels[i];
        m_channels[i].readEvent =
            sync::NamedEvent::create(svcnames::objectName(names.readEvent), false, false);
        m_channels[i].writeEvent =
            sync::NamedEvent::create(svcnames::objectName(names.writeEvent), false, false);
    }
    m_databaseLoad =
        sync::NamedEvent::create(svcnames::objectName(svcnames::kDatabaseLoadEvent), true, false);
    for (std::size_t i = 0; i < svcnames::ChannelCount; ++i) {
        Channel& channel = m_channels[i];
        channel.section = sync::NamedSection::create(
            svcnames::objectName(svcnames::kChannels[i].section), kSectionBytes);
        if (!channel.section.valid()) {
            DiagLog("%s", kSectionMessages[i].created);
            return false;
        }
        if (channel.section.size() < kSectionBytes) {
            DiagLog("%s", kSectionMessages[i].mapped);
            return false;
        }
        const bool realTime = i == svcnames::RtScanResult || i == svcnames::RtCleanAnswer;
        m_answers[i] = std::make_unique<ChannelAnswer>(&channel, realTime ? 50 : 60);
    }
    // Query threads 1..7, then the protector watch.
    for (int index : {1, 2, 3, 4, 5, 6, 7, 0}) {
        try {
            m_stopEvents[index] = std::make_unique<sync::LocalEvent>(false, false);
            sync::LocalEvent* stop = m_stopEvents[index].get();
            if (index == 0) {
                m_threads[0] = std::thread([this, stop] {
                    if (m_actions.protectorWatch)
                        m_actions.protectorWatch(*stop);
                    else
                        stop->wait(INFINITE);
                });
            } else if (isCleanThread(index)) {
                m_threads[index] = std::thread([this, index, stop] { cleanThread(index, *stop); });
            } else {
                m_threads[index] = std::thread([this, index, stop] { scanThread(index, *stop); });
            }
        } catch (const std::exception&) {
            DiagLog("%s", kThreadMessages[index]);
            return false;
        }
    }
    DiagLog("COMMUNICATION 생성 OK");
    return true;
}

AnswerChannel* ChannelSet::answer(svcnames::Channel which)
{
    return m_answers[which].get();
}

void ChannelSet::serveQueries(Channel& channel, sync::LocalEvent& stop,
                              const std::function<void()>& handle)
{
    channel.readEvent.set();
    for (;;) {
        const DWORD result = sync::waitAny({&stop, &channel.writeEvent}, kQueryWaitMs);
        if (result == WAIT_OBJECT_0)
            return;
        if (result == WAIT_OBJECT_0 + 1) {
            try {
                handle();
            } catch (const std::exception&) {
                // A request that could not be handled is dropped; the channel stays usable.
            }
            channel.readEvent.set();
            // A handled request pumps what is pending without the 1 ms pause, so a busy channel
            // is not held to under a thousand requests a second.
            PumpMessages();
            continue;
        }
        WaitPumping(1);
    }
}

void ChannelSet::scanThread(int thread, sync::LocalEvent& stop)
{
    Channel& channel = m_channels[queryChannelOfThread(thread)];
    serveQueries(channel, stop, [&] {
        const std::u16string path = readRequest(channel.section.data());
        if (m_actions.scan)
            m_actions.scan(thread, path);
    });
}

void ChannelSet::cleanThread(int thread, sync::LocalEvent& stop)
{
    Channel& channel = m_channels[queryChannelOfThread(thread)];
    serveQueries(channel, stop, [&] {
        const std::u16string text = readRequest(channel.section.data());
        std::optional<CleanRequest> request = splitCleanQuery(text);
        if (!request)
            return;
        // The NUL over the last "|" marks the request as taken apart.
        const std::size_t bar = text.rfind(u'|');
        auto* bytes = static_cast<unsigned char*>(channel.section.data());
        bytes[2 * bar] = 0;
        bytes[2 * bar + 1] = 0;
        const bool backupOn =
            thread == 1 ? m_flags.RealTimeBackup.load() == 1 : m_flags.RequestBackup.load() == 1;
        if (m_actions.clean)
            m_actions.clean(thread, *request, backupOn);
    });
}

void ChannelSet::stopThreads()
{
    for (int index : {0, 1, 2, 3, 4, 5, 6, 7}) {
        if (!m_threads[index].joinable())
            continue;
        m_stopEvents[index]->set();
        m_threads[index].join();
        m_stopEvents[index].reset();
    }
}

void ChannelSet::release()
{
    stopThreads();
    for (std::size_t i = 0; i < svcnames::ChannelCount; ++i) {
        m_answers[i].reset();
        m_channels[i].section = {};
        m_channels[i].readEvent = {};
        m_channels[i].writeEvent = {};
    }
    m_databaseLoad = {};
    if (m_created)
        DiagLog("COMMUNICATION 해제 OK");
    m_created = false;
}

} // namespace qz::svc
