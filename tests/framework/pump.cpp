/*
 * Waits by testing a condition between short pumps, with one last test after the deadline so that
 * a late success still counts.
 */
#include "tests/framework/pump.h"

#include <chrono>

#include "framework/application.h"

namespace qz::test {

bool pumpUntil(const std::function<bool()>& done, int boundMs)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp)
            return done();
        framework::PumpFor(1);
    }
    return true;
}

} // namespace qz::test
