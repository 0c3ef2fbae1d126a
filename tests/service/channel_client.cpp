#include "tests/service/channel_client.h"

#include <cstring>

namespace qz::test {

ChannelClient::ChannelClient(svcnames::Channel channel)
{
    const svcnames::ChannelNames& names = svcnames::kChannels[channel];
    m_read = sync::NamedEvent::create(svcnames::objectName(names.readEvent), false, false);
    m_write = sync::NamedEvent::create(svcnames::objectName(names.writeEvent), false, false);
    m_section = sync::NamedSection::create(svcnames::objectName(names.section), 1000);
}

bool ChannelClient::valid() const
{
    return m_section.valid() && m_read.valid() && m_write.valid();
}

bool ChannelClient::sendRaw(const std::string& bytes, DWORD timeoutMs)
{
    if (!valid() || bytes.size() > 1000 || m_read.wait(timeoutMs) != WAIT_OBJECT_0)
        return false;
    std::memcpy(m_section.data(), bytes.data(), bytes.size());
    return m_write.set();
}

bool ChannelClient::send(std::u16string_view text, DWORD timeoutMs)
{
    return sendRaw(utf16Bytes(text) + std::string(2, '\0'), timeoutMs);
}

bool ChannelClient::waitDone(DWORD timeoutMs)
{
    if (m_read.wait(timeoutMs) != WAIT_OBJECT_0)
        return false;
    m_read.set(); // leave it for the next request
    return true;
}

void ChannelClient::ready()
{
    m_read.set();
}

std::optional<std::string> ChannelClient::takeWritten(DWORD timeoutMs)
{
    if (m_write.wait(timeoutMs) != WAIT_OBJECT_0)
        return std::nullopt;
    const char* data = static_cast<const char*>(m_section.data());
    std::size_t length = 0;
    while (length + 1 < 1000 && (data[length] != 0 || data[length + 1] != 0))
        length += 2;
    return std::string(data, length);
}

std::optional<std::string> ChannelClient::receive(DWORD timeoutMs)
{
    ready();
    return takeWritten(timeoutMs);
}

std::string utf16Bytes(std::u16string_view text)
{
    std::string bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

} // namespace qz::test
