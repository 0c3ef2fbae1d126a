#pragma once
// The text records of the service's channels, as the service writes and reads them.
//
// A section holds 1000 bytes: 500 UTF-16LE units. A record is at most 499 units and a NUL,
// written from offset 0.
//   - Writing: a longer record is cut to its first 499 units at a character boundary (a
//     surrogate pair is never split: then 498 units are kept), and a NUL follows. Nothing is
//     ever written past byte 1000.
//   - Reading a request: the text up to the first NUL within the 1000 bytes; a section with no
//     NUL is taken as its first 499 units (again never ending in half a pair), the same length
//     a writer could have produced.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz::svc {

inline constexpr std::size_t kSectionBytes = 1000;
inline constexpr std::size_t kMaxRecordUnits = kSectionBytes / 2 - 1;
// The longest threat name a sink takes from an event.
inline constexpr std::size_t kMaxThreatNameUnits = 999;

// Writes a record into a section of kSectionBytes; returns the units written without the NUL.
std::size_t writeRecord(void* section, std::u16string_view record);
// The request text of a section, by the rule above.
std::u16string readRequest(const void* section);

// A CleanQuery split at its last "|".
struct CleanRequest
{
    std::u16string path;
    std::u16string threatName;
};
// nullopt when the text holds no "|".
std::optional<CleanRequest> splitCleanQuery(std::u16string_view text);

// The records the sinks write.
std::u16string formatRealTimeResult(std::u16string_view name, std::u16string_view path);
std::u16string formatScanAnswer(std::int32_t argument4, std::int32_t argument6,
                                std::u16string_view name, std::u16string_view path);
// An empty name gives the word UNKNOWN in the name field.
std::u16string formatCleanAnswer(std::int32_t status, std::int32_t argument4,
                                 std::int32_t argument6, std::u16string_view name,
                                 std::u16string_view path);

} // namespace qz::svc
