// INI lines of profile files (QzFree.ini and the other settings files): every lookup a program
// makes, and a write, which must keep the file readable and read back what was written.
#include <string>
#include <vector>

#include "bench/fuzz/fuzz_support.h"
#include "platform/profile.h"

namespace {

// The names of a NUL-separated list.
std::vector<std::string> namesOf(const std::vector<char>& buffer, qz::DWORD length)
{
    std::vector<std::string> names;
    for (std::size_t i = 0; i < length && buffer[i] != '\0';) {
        names.emplace_back(&buffer[i]);
        i += names.back().size() + 1;
    }
    return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string file = qz::fuzz::writeInput("fuzz.ini", qz::fuzz::bytesOf(data, size));
    std::vector<char> buffer(4096);
    const auto size32 = static_cast<qz::DWORD>(buffer.size());
    const qz::DWORD sectionsLength =
        qz::GetPrivateProfileStringA(nullptr, nullptr, "", buffer.data(), size32, file.c_str());
    QZ_FUZZ_CHECK(sectionsLength < buffer.size());
    const std::vector<std::string> sections = namesOf(buffer, sectionsLength);
    for (std::size_t s = 0; s < sections.size() && s < 4; ++s) {
        const qz::DWORD keysLength = qz::GetPrivateProfileStringA(
            sections[s].c_str(), nullptr, "", buffer.data(), size32, file.c_str());
        QZ_FUZZ_CHECK(keysLength < buffer.size());
        for (const std::string& key : namesOf(buffer, keysLength)) {
            char small[8];
            (void)qz::GetPrivateProfileStringA(sections[s].c_str(), key.c_str(), "d", small,
                                               sizeof small, file.c_str());
            (void)qz::GetPrivateProfileIntA(sections[s].c_str(), key.c_str(), -1, file.c_str());
        }
    }
    (void)qz::GetPrivateProfileSectionNamesA(buffer.data(), size32, file.c_str());

    // A write keeps what it can and reads back.
    if (qz::WritePrivateProfileStringA("Fuzz", "Key", "value", file.c_str())) {
        char back[16] = {};
        qz::GetPrivateProfileStringA("Fuzz", "Key", "", back, sizeof back, file.c_str());
        QZ_FUZZ_CHECK(std::string(back) == "value");
    }
    return 0;
}
