#pragma once
// The drives of the scan-target tree on Linux: the mounted real file systems a user sees (the
// root file system, /home when it is separate, removable and other media under /media,
// /run/media and /mnt), read from /proc/self/mountinfo, and the drive watch that follows them
// while they come and go.
//
// A drive's caption is "name (mount point)", so the text in the last parentheses names it. The
// name is the file system's label, else the mount folder's own name for media, else
// "로컬 디스크".

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qz::scan {

// One line of /proc/self/mountinfo, with the octal escapes (\040 and so on) decoded.
struct MountInfoEntry
{
    std::string root;       // the folder of the file system mounted here ("/" for the whole)
    std::string mountPoint; // where it is mounted
    std::string type;       // file system type ("ext4", "vfat", "proc", ...)
    std::string source;     // the device or source ("/dev/sdb1", "tmpfs", ...)
};

// The lines of a mountinfo text in their order; malformed lines are left out.
std::vector<MountInfoEntry> parseMountInfo(std::string_view text);

// A drive of the tree.
struct Drive
{
    std::string mountPoint;
    std::string name;
    bool removable = false; // mounted under /media, /run/media or /mnt

    // "name (mount point)" as UTF-16.
    std::u16string caption() const;
    bool operator==(const Drive&) const = default;
};

// The label of a device source, or empty: the entry of the labels folder
// (/dev/disk/by-label) that links to the same device.
using LabelLookup = std::function<std::string(const std::string& source)>;
std::string labelFromFolder(const std::string& source,
                            const std::string& labelsFolder = "/dev/disk/by-label");

// The drives among the mounts, ordered by mount point ("/" first): real file systems only (no
// kernel interface or memory file systems), mounted at "/", "/home" or under the media folders.
// A later mount on the same point hides the earlier one.
std::vector<Drive> userDrives(const std::vector<MountInfoEntry>& mounts, const LabelLookup& labels);

// The mount points of the kernel's virtual file systems (proc, sysfs, ...): folders the tree
// never shows.
std::vector<std::string> virtualMountPoints(const std::vector<MountInfoEntry>& mounts);

// What the tree reads the drives from; tests put a table of their own in its place.
class MountTable
{
public:
    virtual ~MountTable() = default;
    // The current mounts (empty when they cannot be read).
    virtual std::vector<MountInfoEntry> mounts() = 0;
    // A descriptor to poll for a change with changeEvents(), or -1 for none (the watch then
    // reads on its tick only).
    virtual int changeDescriptor() = 0;
    virtual short changeEvents() const = 0;
    // Called after the descriptor reported a change.
    virtual void acknowledgeChange() {}
    // The drives of the current mounts (userDrives with labelOf).
    virtual std::vector<Drive> drives();
    // The label lookup of drives() (labelFromFolder by default).
    virtual std::string labelOf(const std::string& source);
};

// The system's table: /proc/self/mountinfo, whose descriptor reports POLLPRI on a change.
class SystemMountTable : public MountTable
{
public:
    explicit SystemMountTable(std::string path = "/proc/self/mountinfo");
    ~SystemMountTable() override;
    SystemMountTable(const SystemMountTable&) = delete;
    SystemMountTable& operator=(const SystemMountTable&) = delete;

    std::vector<MountInfoEntry> mounts() override;
    int changeDescriptor() override { return m_fd; }
    short changeEvents() const override;

private:
    std::string m_path;
    int m_fd = -1;
};

// One change of the drive list.
struct DriveChange
{
    enum class Kind { Removed, Added };
    Kind kind;
    Drive drive;
    bool operator==(const DriveChange&) const = default;
};

// The changes from one drive list to the next: the drives that went, in the old list's order,
// then the drives that came, in the new list's order. A drive whose name changed goes and comes.
std::vector<DriveChange> diffDrives(const std::vector<Drive>& before,
                                    const std::vector<Drive>& after);

// The drive watch thread: every second, and at once when the table reports a change, it reads
// the drives and, when they differ from the stored ones, queues the changes and calls notify
// (on the watch thread; the page posts itself a message there). The owner takes the changes on
// its own thread.
class DriveWatch
{
public:
    static constexpr int kTickMs = 1000;
    using Notify = std::function<void()>;

    // Watches table (which must outlive the watch) from the drives the owner shows now.
    DriveWatch(MountTable& table, std::vector<Drive> shown, Notify notify);
    ~DriveWatch();
    DriveWatch(const DriveWatch&) = delete;
    DriveWatch& operator=(const DriveWatch&) = delete;

    // Starts the thread; false when it is running already or could not start.
    bool start();
    // Sets the stop flag, wakes the thread and waits for it to end.
    void stop();
    bool isRunning() const { return m_thread.joinable(); }
    // The queued changes, oldest first; the queue is empty afterwards.
    std::vector<DriveChange> takeChanges();
    // Rounds the thread has completed (for tests that wait for a quiet round).
    unsigned rounds() const { return m_rounds.load(); }

private:
    void run();

    MountTable& m_table;
    std::vector<Drive> m_stored;
    Notify m_notify;
    std::thread m_thread;
    int m_wake = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned> m_rounds{0};
    std::mutex m_lock;
    std::vector<DriveChange> m_changes;
};

} // namespace qz::scan
