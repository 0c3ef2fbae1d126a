#pragma once
// Names of the protection service and of its named objects, shared by the service and its
// clients so that both sides form them the same way.
//
// Channels. The names below are those of the design; on Linux they name no object. Each client
// opens a session with the service over its control socket and gets a private set of the
// fifteen channels and the database-load event as descriptors (sealed memfds), in the order of
// sessionDescriptorIndex(); the records and the handshake inside a set are the design's.
//
// Instances. When the environment variable QZ_SVC_INSTANCE is set to a non-empty X, every object
// name "Global\QZSVC_<REST>" becomes "Global\QZSVC_X_<REST>" and the service name becomes
// "Brevanthorix Services X", so parallel test runs never meet. Unset or empty: the product's names.

#include <array>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

namespace qz::svcnames {

// The environment variable that selects an instance.
inline constexpr const char* kInstanceVariable = "QZ_SVC_INSTANCE";

// Service identity.
inline constexpr std::u16string_view kServiceName = u"Brevanthorix Services";
inline constexpr std::u16string_view kServiceDescription = u"Brevanthorix 서비스";

// The service-specific exit code of a running service that has no real-time protection (its
// file filter could not be had: not root, or no fanotify). It is no error: the front end and
// the tools read it to say so plainly.
inline constexpr unsigned long kStatusNoRealTimeProtection = 0x5254;

// The prefix every service object's base name starts with.
inline constexpr std::u16string_view kObjectPrefix = u"QZSVC_";

// One channel: a 1000-byte section paced by an auto-reset READ and WRITE event.
struct ChannelNames
{
    std::u16string_view section;
    std::u16string_view readEvent;
    std::u16string_view writeEvent;
};

// The fifteen channels, in the order they are created (index with the Channel enum).
enum Channel : std::size_t {
    RtScanResult,
    RtCleanQuery,
    RtCleanAnswer,
    MScanQuery,
    MScanAnswer,
    MCleanQuery,
    MCleanAnswer,
    SScanQuery,
    SScanAnswer,
    SCleanQuery,
    SCleanAnswer,
    PScanQuery,
    PScanAnswer,
    PCleanQuery,
    PCleanAnswer,
    ChannelCount
};

inline constexpr std::array<ChannelNames, ChannelCount> kChannels = {{
    {u"QZSVC_RT_SCAN_RESULT_SHARED_MEMORY", u"QZSVC_RT_SCAN_RESULT_READ_EVENT",
     u"QZSVC_RT_SCAN_RESULT_WRITE_EVENT"},
    {u"QZSVC_RT_CLEAN_QUERY_SHARED_MEMORY", u"QZSVC_RT_CLEAN_QUERY_READ_EVENT",
     u"QZSVC_RT_CLEAN_QUERY_WRITE_EVENT"},
    {u"QZSVC_RT_CLEAN_ANSWER_SHARED_MEMORY", u"QZSVC_RT_CLEAN_ANSWER_READ_EVENT",
     u"QZSVC_RT_CLEAN_ANSWER_WRITE_EVENT"},
    {u"QZSVC_M_SCAN_QUERY_SHARED_MEMORY", u"QZSVC_M_SCAN_QUERY_READ_EVENT",
     u"QZSVC_M_SCAN_QUERY_WRITE_EVENT"},
    {u"QZSVC_M_SCAN_ANSWER_SHARED_MEMORY", u"QZSVC_M_SCAN_ANSWER_READ_EVENT",
     u"QZSVC_M_SCAN_ANSWER_WRITE_EVENT"},
    {u"QZSVC_M_CLEAN_QUERY_SHARED_MEMORY", u"QZSVC_M_CLEAN_QUERY_READ_EVENT",
     u"QZSVC_M_CLEAN_QUERY_WRITE_EVENT"},
    {u"QZSVC_M_CLEAN_ANSWER_SHARED_MEMORY", u"QZSVC_M_CLEAN_ANSWER_READ_EVENT",
     u"QZSVC_M_CLEAN_ANSWER_WRITE_EVENT"},
    {u"QZSVC_S_SCAN_QUERY_SHARED_MEMORY", u"QZSVC_S_SCAN_QUERY_READ_EVENT",
     u"QZSVC_S_SCAN_QUERY_WRITE_EVENT"},
    {u"QZSVC_S_SCAN_ANSWER_SHARED_MEMORY", u"QZSVC_S_SCAN_ANSWER_READ_EVENT",
     u"QZSVC_S_SCAN_ANSWER_WRITE_EVENT"},
    {u"QZSVC_S_CLEAN_QUERY_SHARED_MEMORY", u"QZSVC_S_CLEAN_QUERY_READ_EVENT",
     u"QZSVC_S_CLEAN_QUERY_WRITE_EVENT"},
    {u"QZSVC_S_CLEAN_ANSWER_SHARED_MEMORY", u"QZSVC_S_CLEAN_ANSWER_READ_EVENT",
     u"QZSVC_S_CLEAN_ANSWER_WRITE_EVENT"},
    {u"QZSVC_P_SCAN_QUERY_SHARED_MEMORY", u"QZSVC_P_SCAN_QUERY_READ_EVENT",
     u"QZSVC_P_SCAN_QUERY_WRITE_EVENT"},
    {u"QZSVC_P_SCAN_ANSWER_SHARED_MEMORY", u"QZSVC_P_SCAN_ANSWER_READ_EVENT",
     u"QZSVC_P_SCAN_ANSWER_WRITE_EVENT"},
    {u"QZSVC_P_CLEAN_QUERY_SHARED_MEMORY", u"QZSVC_P_CLEAN_QUERY_READ_EVENT",
     u"QZSVC_P_CLEAN_QUERY_WRITE_EVENT"},
    {u"QZSVC_P_CLEAN_ANSWER_SHARED_MEMORY", u"QZSVC_P_CLEAN_ANSWER_READ_EVENT",
     u"QZSVC_P_CLEAN_ANSWER_WRITE_EVENT"},
}};

// The parts of a channel, in the order of a session's descriptors.
enum ChannelPart : std::size_t { SectionPart, ReadEventPart, WriteEventPart, PartCount };

// Where a channel's part stands among a session's descriptors.
inline constexpr std::size_t sessionDescriptorIndex(Channel channel, ChannelPart part)
{
    return static_cast<std::size_t>(channel) * static_cast<std::size_t>(PartCount) +
           static_cast<std::size_t>(part);
}
// The database-load event comes last.
inline constexpr std::size_t kDatabaseLoadDescriptor =
    static_cast<std::size_t>(ChannelCount) * static_cast<std::size_t>(PartCount);
inline constexpr std::size_t kSessionDescriptorCount = kDatabaseLoadDescriptor + 1;

// The manual-reset event set once the service has loaded its database.
inline constexpr std::u16string_view kDatabaseLoadEvent = u"QZSVC_DATABASE_LOAD_EVENT";

// Size of every channel section in bytes.
inline constexpr std::size_t kSectionSize = 1000;

// The instance of this process (QZ_SVC_INSTANCE as UTF-16; ASCII is expected), "" when unset.
inline std::u16string instance()
{
    const char* value = std::getenv(kInstanceVariable);
    std::u16string result;
    for (const char* p = value; p && *p; ++p)
        result.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    return result;
}

// The full object name for a base name: "Global\" + base, with the instance after "QZSVC_".
inline std::u16string objectName(std::u16string_view baseName, std::u16string_view instanceName)
{
    std::u16string name = u"Global\\";
    if (!instanceName.empty() && baseName.substr(0, kObjectPrefix.size()) == kObjectPrefix) {
        name.append(kObjectPrefix).append(instanceName).append(u"_");
        baseName.remove_prefix(kObjectPrefix.size());
    }
    return name.append(baseName);
}

inline std::u16string objectName(std::u16string_view baseName)
{
    return objectName(baseName, instance());
}

// The service name: "Brevanthorix Services", or "Brevanthorix Services X" for instance X.
inline std::u16string serviceName(std::u16string_view instanceName)
{
    std::u16string name(kServiceName);
    if (!instanceName.empty())
        name.append(u" ").append(instanceName);
    return name;
}

inline std::u16string serviceName()
{
    return serviceName(instance());
}

} // namespace qz::svcnames
