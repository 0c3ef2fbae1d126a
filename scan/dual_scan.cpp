/*
 * Routes each offered path to the local engine first and then to the service. One byte of state
 * bits per hashed path makes a repeated offer end in AlreadyHandled.
 */
#include "scan/dual_scan.h"

namespace qz::scan {

DualScanHandOver::Key DualScanHandOver::keyOf(std::u16string_view path)
{
    // FNV-1a over the UTF-16 units, and the library's own string hash.
    std::uint64_t fnv = 0xcbf29ce484222325ULL;
    for (const char16_t unit : path) {
        fnv ^= static_cast<std::uint64_t>(unit);
        fnv *= 0x100000001b3ULL;
    }
    return Key{fnv, static_cast<std::uint64_t>(std::hash<std::u16string_view>{}(path))};
}

void DualScanHandOver::clear()
{
    m_files.clear();
    m_localScans = 0;
    m_serviceHandOvers = 0;
}

HandOverResult
DualScanHandOver::offer(std::u16string_view path, bool localEngine,
                        const std::function<bool(std::u16string_view)>& scanLocal,
                        const std::function<void(std::u16string_view)>& handToService)
{
    // An unseen path starts with state 0. The reference survives a rehash caused by a callback
    // offering other files, but clear() inside a callback would invalidate it.
    std::uint8_t& state = m_files[keyOf(path)];
    if (localEngine) {
        const bool first = (state & kLocalJudged) == 0;
        if (first) {
            state |= kLocalJudged;
            ++m_localScans;
            if (scanLocal && scanLocal(path))
                state |= kLocalInfected;
        }
        if (state & kLocalInfected)
            return first ? HandOverResult::LocalInfected : HandOverResult::AlreadyHandled;
    }
    if (state & kService)
        return HandOverResult::AlreadyHandled;
    // Set before the callback, so a nested offer of this path stops above. Judged clean and handed
    // over, the state is 1 + 4 = 5.
    state |= kService;
    ++m_serviceHandOvers;
    if (handToService)
        handToService(path);
    return HandOverResult::HandedToService;
}

} // namespace qz::scan
