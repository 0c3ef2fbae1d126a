#include "scan/dual_scan.h"

namespace qz::scan {

void DualScanHandOver::clear()
{
    m_local.clear();
    m_service.clear();
}

HandOverResult
DualScanHandOver::offer(std::u16string_view path, bool localEngine,
                        const std::function<bool(std::u16string_view)>& scanLocal,
                        const std::function<void(std::u16string_view)>& handToService)
{
    if (localEngine) {
        auto [it, first] = m_local.try_emplace(std::u16string(path), false);
        if (first && scanLocal)
            it->second = scanLocal(path);
        if (it->second)
            return first ? HandOverResult::LocalInfected : HandOverResult::AlreadyHandled;
    }
    if (!m_service.emplace(path).second)
        return HandOverResult::AlreadyHandled;
    if (handToService)
        handToService(path);
    return HandOverResult::HandedToService;
}

} // namespace qz::scan
