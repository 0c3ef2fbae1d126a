/*
 * Hands descriptors over, closing the one held before.
 */
#include "common/unique_fd.h"

#include <unistd.h>

namespace qz {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

bool UniqueFd::reset(int fd)
{
    bool ok = true;
    if (m_fd >= 0)
        ok = ::close(m_fd) == 0;
    // Taken even when close fails, so the old number is not closed twice.
    m_fd = fd;
    return ok;
}

} // namespace qz
