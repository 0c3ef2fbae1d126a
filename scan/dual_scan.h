#pragma once
// The hand-over of files between the two virus engines of a scan. In the dual mode a file goes
// to the local engine first and, when that does not find it infected, to the service; a
// service detection (code 1124) asks the local engine again. Each file is handed to each engine
// at most once per scan, so the re-check of a detection can never send a file back and forth
// without end: a file the local engine has already judged is not scanned again, and a file the
// service already has is not handed to it again.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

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

    std::size_t localScans() const { return m_local.size(); }
    std::size_t serviceHandOvers() const { return m_service.size(); }

private:
    std::unordered_map<std::u16string, bool> m_local; // path -> infected
    std::unordered_set<std::u16string> m_service;
};

} // namespace qz::scan
