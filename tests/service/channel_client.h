#pragma once
// The client side of the service's channel handshake, as the tests speak it.

#include <optional>
#include <string>

#include "common/service_names.h"
#include "platform/sync.h"

namespace qz::test {

class ChannelClient
{
public:
    // Opens (or creates, when the service has not yet) the channel's objects.
    explicit ChannelClient(svcnames::Channel channel);
    bool valid() const;

    // A request: waits for READ, writes the record (raw: exactly these bytes, at most 1000),
    // sets WRITE. False when READ did not come within timeoutMs.
    bool sendRaw(const std::string& bytes, DWORD timeoutMs = 5000);
    bool send(std::u16string_view text, DWORD timeoutMs = 5000);
    // Waits until the service has finished the request (READ set again) and takes READ back.
    bool waitDone(DWORD timeoutMs = 10000);
    // An answer: sets READ, waits for WRITE, returns the section's bytes up to the NUL.
    std::optional<std::string> receive(DWORD timeoutMs = 5000);
    // Sets READ (ready for one record) without waiting.
    void ready();
    std::optional<std::string> takeWritten(DWORD timeoutMs);

private:
    sync::NamedSection m_section;
    sync::NamedEvent m_read;
    sync::NamedEvent m_write;
};

// The UTF-16LE bytes of a text, without a NUL.
std::string utf16Bytes(std::u16string_view text);

} // namespace qz::test
