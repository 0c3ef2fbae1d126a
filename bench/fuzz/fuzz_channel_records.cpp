// The channel records: a 1000-byte section that a client fills (the service reads the request
// and splits a CleanQuery), and the answer and real-time records the client libraries parse.
#include <cstring>

#include "bench/fuzz/fuzz_support.h"
#include "components/QzSvcClient/records.h"
#include "service/channel_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The section as the service maps it: the input's first 1000 bytes, the rest zero.
    alignas(8) unsigned char section[qz::svc::kSectionBytes] = {};
    std::memcpy(section, data, std::min(size, sizeof section));

    const std::u16string request = qz::svc::readRequest(section);
    QZ_FUZZ_CHECK(request.size() <= qz::svc::kMaxRecordUnits);
    if (const auto clean = qz::svc::splitCleanQuery(request))
        QZ_FUZZ_CHECK(clean->path.size() + clean->threatName.size() + 1 == request.size());

    const std::u16string record = qz::svcclient::readRecord(section);
    const std::u16string text = qz::fuzz::utf16Of(data, size);
    for (const std::u16string* input : {&record, &text}) {
        if (const auto answer = qz::svcclient::parseAnswer(*input)) {
            (void)qz::svcclient::threatNameOf(*answer);
            (void)qz::svcclient::objectPathOf(*answer);
        }
        if (const auto detection = qz::svcclient::parseRealTimeResult(*input)) {
            (void)qz::svcclient::threatNameOf(*detection);
            (void)qz::svcclient::filePathOf(*detection);
        }
    }

    // A record written into a section reads back whole (cut only at the section's end).
    alignas(8) unsigned char written[qz::svc::kSectionBytes];
    std::memset(written, 0x5A, sizeof written);
    const std::size_t units = qz::svc::writeRecord(written, text);
    QZ_FUZZ_CHECK(units <= qz::svc::kMaxRecordUnits);
    const std::u16string back = qz::svc::readRequest(written);
    QZ_FUZZ_CHECK(back.size() <= units);
    return 0;
}
