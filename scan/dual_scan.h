#pragma once
// The hand-over of files between the two virus engines of a scan. In the dual mode a file goes
// to the local engine first and, when that does not find it infected, to the service; a
// service detection (code 1124) asks the local engine again. Each file is handed to each engine
// at most once per scan, so the re-check of a detection can never send a file back and forth
// without end: a file the local engine has already judged is not scanned again, and a file the
// service already has is not handed to it again.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qz::scan {

// What became of one file offered to the engines.
enum class HandOverResult {
    LocalInfected,   // the local engine found it now (it is not handed to the service)
    HandedToService, // given to the service now
    AlreadyHandled,  // both engines had their turn already: nothing was done
};

class DualScanHandOver
{
public:
    // Forgets every file (a new scan).
    void clear();

    // The hand-over of one file. localEngine: the dual mode; scanLocal answers whether the
    // local engine finds the file infected; handToService gives it to the service.
    HandOverResult offer(std::u16string_view path, bool localEngine,
                         const std::function<bool(std::u16string_view)>& scanLocal,
                         const std::function<void(std::u16string_view)>& handToService);

    std::size_t localScans() const { return m_localScans; }
    std::size_t serviceHandOvers() const { return m_serviceHandOvers; }

private:
    // A file is known by two independent 64-bit hashes of its path rather than the path itself:
    // a full-disk scan offers millions of files, and their paths would cost hundreds of
    // megabytes. Two different paths sharing both hashes is beyond any real scan.
    struct Key
    {
        std::uint64_t first = 0;
        std::uint64_t second = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash
    {
        std::size_t operator()(const Key& key) const { return key.first; }
    };
    enum State : std::uint8_t { kLocalJudged = 1, kLocalInfected = 2, kService = 4 };
    static Key keyOf(std::u16string_view path);

    std::unordered_map<Key, std::uint8_t, KeyHash> m_files;
    std::size_t m_localScans = 0;
    std::size_t m_serviceHandOvers = 0;
};

} // namespace qz::scan
