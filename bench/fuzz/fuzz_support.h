#pragma once
// Helpers shared by the fuzz targets: the input as text, a private folder for the files a
// target must write (removed when the fuzzer ends), and a check that stops the run on a broken
// invariant so libFuzzer saves the input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qz::fuzz {

// The input as bytes.
inline std::string_view bytesOf(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}
// The input as UTF-16LE units (an odd last byte is dropped), as the channels carry text.
std::u16string utf16Of(const std::uint8_t* data, std::size_t size);
// A folder of this process's own under $QZ_FUZZ_TMP (or /tmp), made on first use and removed at
// exit; the registry hives and the XDG folders of the process point into it.
const std::string& privateFolder();
void useHives();
// A file of the private folder with these bytes (replacing the last one of that name).
std::string writeInput(const std::string& name, std::string_view bytes);

// Stops the run when an invariant does not hold.
#define QZ_FUZZ_CHECK(condition)                                                                   \
    do {                                                                                           \
        if (!(condition))                                                                          \
            ::qz::fuzz::fail(#condition, __FILE__, __LINE__);                                      \
    } while (false)
[[noreturn]] void fail(const char* condition, const char* file, int line);

} // namespace qz::fuzz
