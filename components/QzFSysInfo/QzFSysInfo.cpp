// QzFSysInfo.so: the disk information the power-saving page shows, by drive index: model,
// running hours and temperature in a 532-byte record (see tools/power/disk_info.h).
#include <memory>
#include <mutex>

#include "tools/power/disk_info.h"

namespace {

std::mutex g_mutex;
std::unique_ptr<qz::power::DiskInformation> g_information;

} // namespace

extern "C" {

// Lists the drives. 1 on success.
__attribute__((visibility("default"))) int QzSysInfoInit()
{
    std::lock_guard lock(g_mutex);
    g_information = std::make_unique<qz::power::DiskInformation>();
    g_information->refreshDrives();
    return 1;
}

// The number of drives listed by QzSysInfoInit (0 before it).
__attribute__((visibility("default"))) int QzSysInfoGetDriveNum()
{
    std::lock_guard lock(g_mutex);
    return g_information ? static_cast<int>(g_information->drives().size()) : 0;
}

// Fills the 532-byte record of drive index with its current figures. 1 on success, 0 for an
// index out of range, a null record or before QzSysInfoInit.
__attribute__((visibility("default"))) int QzSysInfoGetInfo(int index, void* record)
{
    std::lock_guard lock(g_mutex);
    if (!g_information || !record || index < 0)
        return 0;
    return g_information->fill(static_cast<std::size_t>(index),
                               *static_cast<qz::power::QzDiskRecord*>(record))
               ? 1
               : 0;
}

// Forgets the drives.
__attribute__((visibility("default"))) void QzSysInfoUninit()
{
    std::lock_guard lock(g_mutex);
    g_information.reset();
}
}
