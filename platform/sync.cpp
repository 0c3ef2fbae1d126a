#include "platform/sync.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/lock_file.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace qz::sync {
namespace {

constexpr std::uint32_t kObjectMagic = 0x424F5A51; // "QZOB"
constexpr std::uint32_t kLayoutVersion = 1;
constexpr std::uint32_t kKindEvent = 1;
constexpr std::uint32_t kKindSection = 2;
constexpr std::uint32_t kFlagManualReset = 1;

// The first bytes of every object. The event's futex word lives here; a section's bytes follow.
struct ObjectHeader
{
    std::uint32_t magic;
    std::uint32_t kind;
    std::uint32_t version;
    std::uint32_t flags;
    std::uint64_t dataSize;
    std::uint32_t state; // event: 0 clear, anything else set
    std::uint32_t reserved[9];
};
static_assert(sizeof(ObjectHeader) == 64);
static_assert(offsetof(ObjectHeader, state) % 4 == 0);

// Two byte-range locks on every object, held per open file description. Byte 0 is taken
// exclusively while an object is set up or let go; byte 1 is held shared by every holder for
// its whole life, so "nobody else holds it" is an exclusive lock that succeeds.
constexpr off_t kSetupByte = 0;
constexpr off_t kHolderByte = 1;

constexpr const char* kSystemRuntimeFolder = "/run/brevanthorix";
constexpr std::size_t kMaxWaitObjects = 64;

// A waiter chosen by a wake can be killed before it takes the event; unbounded waits on shared
// events look again at least this often, so such a lost wake never blocks them for ever.
constexpr std::int64_t kSharedSliceNs = 1'000'000'000;
// The slice of waits on several events when the kernel has no futex_waitv.
constexpr std::int64_t kFallbackSliceNs = 5'000'000;

// futex_waitv (Linux 5.16); the struct and number are spelled here so older headers build.
constexpr long kFutexWaitvSyscall = 449;
constexpr std::uint32_t kFutex2SizeU32 = 0x02;
constexpr std::uint32_t kFutex2Private = 128;
struct WaitvEntry
{
    std::uint64_t value;
    std::uint64_t address;
    std::uint32_t flags;
    std::uint32_t reserved;
};
static_assert(sizeof(WaitvEntry) == 24);

std::atomic<bool> g_vectorWait{true};

LONG errorFromErrno(int error)
{
    switch (error) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case ENAMETOOLONG:
    case EINVAL:
    case EFBIG:
        return ERROR_INVALID_PARAMETER;
    case ENOMEM:
    case ENOSPC:
    case EMFILE:
    case ENFILE:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_INVALID_HANDLE;
    }
}

class UniqueFd
{
public:
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Takes (or changes, or with F_UNLCK drops) one byte-range lock without waiting.
bool lockByte(int fd, off_t byte, short type)
{
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = byte;
    range.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &range) == 0;
}

// The setup lock is held for microseconds; a holder that keeps it (a stuck or hostile member of
// the product's group) must not hang the caller, so the wait is bounded.
bool lockSetup(int fd)
{
    constexpr int kTries = 2000;
    for (int i = 0; i < kTries; ++i) {
        if (lockByte(fd, kSetupByte, F_WRLCK))
            return true;
        if (errno != EAGAIN && errno != EACCES)
            return false;
        usleep(1000);
    }
    errno = ETIMEDOUT;
    return false;
}

// True when the name still leads to the file described by st (not removed or replaced).
bool nameRefersTo(const std::string& shmName, const struct stat& st)
{
    const int fd = shm_open(shmName.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return false;
    struct stat now = {};
    const bool same = fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
    ::close(fd);
    return same;
}

// Mode of a newly made object. Created 0600, so nothing can open it before it has its group.
LONG applyCreationMode(int fd, ObjectScope scope)
{
    mode_t mode = 0600;
    if (scope == ObjectScope::System && geteuid() == 0) {
        if (const auto gid = paths::productGroupId()) {
            if (fchown(fd, static_cast<uid_t>(-1), *gid) != 0)
                return errorFromErrno(errno);
            mode = 0660;
        }
    }
    return fchmod(fd, mode) == 0 ? ERROR_SUCCESS : errorFromErrno(errno);
}

// Only objects of our own user, or root's for system objects, are trusted: anyone else's could
// be a fake planted to read or forge the traffic.
LONG checkOwner(const struct stat& st, ObjectScope scope)
{
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1)
        return ERROR_ACCESS_DENIED;
    if (st.st_uid == geteuid())
        return ERROR_SUCCESS;
    if (scope == ObjectScope::System && st.st_uid == 0)
        return ERROR_SUCCESS;
    return ERROR_ACCESS_DENIED;
}

// Splits off the namespace prefix; false when what remains cannot be an object name.
bool splitName(std::string_view name, std::string_view& rest, bool& localPrefix)
{
    constexpr std::string_view kGlobal = "Global\\";
    constexpr std::string_view kLocal = "Local\\";
    localPrefix = false;
    rest = name;
    if (rest.starts_with(kGlobal)) {
        rest.remove_prefix(kGlobal.size());
    } else if (rest.starts_with(kLocal)) {
        rest.remove_prefix(kLocal.size());
        localPrefix = true;
    }
    return !rest.empty() && rest.find('\\') == std::string_view::npos;
}

// Only root's service names are system-wide: a user's own service keeps to the user's scope.
ObjectScope scopeOfRest(std::string_view rest, bool localPrefix)
{
    return !localPrefix && rest.starts_with("QZSVC_") && geteuid() == 0 ? ObjectScope::System
                                                                        : ObjectScope::User;
}

std::string escapeName(std::string_view rest)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(rest.size());
    for (const char ch : rest) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '%') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += ch;
        }
    }
    return out;
}

struct ResolvedName
{
    std::string fileName; // without the leading '/'; "" when the name is unusable
    ObjectScope scope = ObjectScope::User;
};

ResolvedName resolve(const ObjectName& name, ObjectScope scope)
{
    ResolvedName out;
    std::string_view rest;
    bool localPrefix = false;
    if (!splitName(name.utf8(), rest, localPrefix))
        return out;
    out.scope = scope == ObjectScope::ByName ? scopeOfRest(rest, localPrefix) : scope;
    const std::string prefix = out.scope == ObjectScope::System
                                   ? std::string("qz-sys-")
                                   : "qz-u" + std::to_string(geteuid()) + "-";
    out.fileName = prefix + escapeName(rest);
    return out;
}

// "/" + the file name, or "" when the name is unusable or too long for a shared-memory name.
std::string shmNameOf(const ResolvedName& resolved)
{
    if (resolved.fileName.empty() || resolved.fileName.size() > NAME_MAX)
        return {};
    return "/" + resolved.fileName;
}

// Monotonic nanoseconds.
std::int64_t nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

timespec toTimespec(std::int64_t ns)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return ts;
}

class Deadline
{
public:
    explicit Deadline(DWORD milliseconds)
        : m_infinite(milliseconds == INFINITE),
          m_at(nowNs() + static_cast<std::int64_t>(milliseconds) * 1'000'000)
    {}
    bool passed() const { return !m_infinite && nowNs() >= m_at; }
    // The absolute time to sleep until: the deadline, brought forward to now + slice when a
    // slice is given; empty for an unbounded sleep.
    std::optional<timespec> sleepUntil(std::int64_t sliceNs) const
    {
        if (m_infinite && sliceNs == 0)
            return std::nullopt;
        std::int64_t until = sliceNs ? nowNs() + sliceNs : m_at;
        if (!m_infinite && until > m_at)
            until = m_at;
        return toTimespec(until);
    }

private:
    bool m_infinite;
    std::int64_t m_at;
};

long futexWait(std::uint32_t* word, bool shared, const std::optional<timespec>& until)
{
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time, so retries keep the deadline.
    const int op = FUTEX_WAIT_BITSET | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    return syscall(SYS_futex, word, op, 0u, until ? &*until : nullptr, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
}

void futexWake(std::uint32_t* word, bool shared, int count)
{
    const int op = FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    syscall(SYS_futex, word, op, count, nullptr, nullptr, 0);
}

bool retryableWaitError(int error)
{
    return error == EAGAIN || error == EINTR || error == ETIMEDOUT;
}

// Takes the event when it is set: an auto-reset event goes back to clear for everyone else.
bool tryTake(std::uint32_t* word, bool manualReset)
{
    std::atomic_ref<std::uint32_t> state(*word);
    std::uint32_t seen = state.load(std::memory_order_acquire);
    if (seen == 0)
        return false;
    if (manualReset)
        return true;
    return state.compare_exchange_strong(seen, 0, std::memory_order_acq_rel,
                                         std::memory_order_acquire);
}

} // namespace

// ---- names ----

ObjectName::ObjectName(std::u16string_view wide) : m_utf8(text::toUtf8(wide)) {}
ObjectName::ObjectName(const char16_t* wide)
    : m_utf8(wide ? text::toUtf8(std::u16string_view(wide)) : std::string())
{}
ObjectName::ObjectName(const std::u16string& wide) : m_utf8(text::toUtf8(wide)) {}

ObjectScope scopeOfName(const ObjectName& name)
{
    std::string_view rest;
    bool localPrefix = false;
    splitName(name.utf8(), rest, localPrefix);
    return scopeOfRest(rest, localPrefix);
}

std::string sharedMemoryName(const ObjectName& name, ObjectScope scope)
{
    return shmNameOf(resolve(name, scope));
}

bool unlinkNamedObject(const ObjectName& name, ObjectScope scope)
{
    const std::string shmName = sharedMemoryName(name, scope);
    return !shmName.empty() && shm_unlink(shmName.c_str()) == 0;
}

// ---- events ----

Event::Event(Event&& other) noexcept
    : m_word(std::exchange(other.m_word, nullptr)), m_manualReset(other.m_manualReset),
      m_shared(other.m_shared)
{}

Event& Event::operator=(Event&& other) noexcept
{
    m_word = std::exchange(other.m_word, nullptr);
    m_manualReset = other.m_manualReset;
    m_shared = other.m_shared;
    return *this;
}

void Event::bind(std::uint32_t* word, bool manualReset, bool shared)
{
    m_word = word;
    m_manualReset = manualReset;
    m_shared = shared;
}

bool Event::set()
{
    if (!m_word)
        return false;
    std::atomic_ref<std::uint32_t>(*m_word).store(1, std::memory_order_release);
    // Woken even when it was set already: a waiter killed between its wake and its take must
    // not leave the others asleep.
    futexWake(m_word, m_shared, m_manualReset ? INT_MAX : 1);
    return true;
}

bool Event::reset()
{
    if (!m_word)
        return false;
    std::atomic_ref<std::uint32_t>(*m_word).store(0, std::memory_order_release);
    return true;
}

DWORD Event::wait(DWORD milliseconds)
{
    if (!m_word)
        return WAIT_FAILED;
    const Deadline deadline(milliseconds);
    for (;;) {
        if (tryTake(m_word, m_manualReset))
            return WAIT_OBJECT_0;
        if (deadline.passed())
            return WAIT_TIMEOUT;
        const auto until =
            deadline.sleepUntil(m_shared && milliseconds == INFINITE ? kSharedSliceNs : 0);
        if (futexWait(m_word, m_shared, until) != 0) {
            // Nobody woke us in time. A set event is not looked for once more: a set that came
            // in time has woken a waiter, and a late look would only hide a lost wake.
            if (errno == ETIMEDOUT && deadline.passed())
                return WAIT_TIMEOUT;
            if (!retryableWaitError(errno))
                return WAIT_FAILED;
        }
    }
}

void setVectorWaitEnabled(bool enabled)
{
    g_vectorWait.store(enabled);
}

DWORD waitAny(std::span<Event* const> events, DWORD milliseconds)
{
    if (events.empty() || events.size() > kMaxWaitObjects)
        return WAIT_FAILED;
    bool anyShared = false;
    for (const Event* event : events) {
        if (!event || !event->m_word)
            return WAIT_FAILED;
        anyShared = anyShared || event->m_shared;
    }
    const std::int64_t slice = anyShared && milliseconds == INFINITE ? kSharedSliceNs : 0;
    const Deadline deadline(milliseconds);
    std::size_t taken = events.size();
    DWORD result = WAIT_FAILED;
    for (;;) {
        for (std::size_t i = 0; i < events.size() && taken == events.size(); ++i) {
            if (tryTake(events[i]->m_word, events[i]->m_manualReset))
                taken = i;
        }
        if (taken < events.size()) {
            result = WAIT_OBJECT_0 + static_cast<DWORD>(taken);
            break;
        }
        if (deadline.passed()) {
            result = WAIT_TIMEOUT;
            break;
        }
        if (g_vectorWait.load(std::memory_order_relaxed)) {
            WaitvEntry entries[kMaxWaitObjects]{};
            for (std::size_t i = 0; i < events.size(); ++i) {
                entries[i].value = 0;
                entries[i].address = reinterpret_cast<std::uintptr_t>(events[i]->m_word);
                entries[i].flags = kFutex2SizeU32 | (events[i]->m_shared ? 0 : kFutex2Private);
            }
            const auto until = deadline.sleepUntil(slice);
            const long rc = syscall(kFutexWaitvSyscall, entries, events.size(), 0,
                                    until ? &*until : nullptr, CLOCK_MONOTONIC);
            if (rc < 0 && errno == ETIMEDOUT && deadline.passed()) {
                result = WAIT_TIMEOUT;
                break;
            }
            if (rc >= 0 || retryableWaitError(errno))
                continue;
            // Older kernels, and sandboxes that filter unknown system calls.
            if (errno == ENOSYS || errno == EPERM) {
                g_vectorWait.store(false);
                continue;
            }
            break;
        }
        const auto until = deadline.sleepUntil(kFallbackSliceNs);
        if (futexWait(events[0]->m_word, events[0]->m_shared, until) != 0 &&
            !retryableWaitError(errno))
            break;
    }
    // A wake meant for an auto-reset event may have reached this waiter while it took another
    // one, or none: hand it on, so a set event never sits beside sleeping waiters.
    for (std::size_t i = 0; i < events.size(); ++i) {
        Event* event = events[i];
        if (i != taken && !event->m_manualReset &&
            std::atomic_ref<std::uint32_t>(*event->m_word).load(std::memory_order_acquire) != 0)
            futexWake(event->m_word, event->m_shared, 1);
    }
    return result;
}

DWORD waitAny(std::initializer_list<Event*> events, DWORD milliseconds)
{
    return waitAny(std::span<Event* const>(events.begin(), events.size()), milliseconds);
}

// ---- shared objects ----

namespace detail {

SharedObject::SharedObject(SharedObject&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_base(std::exchange(other.m_base, nullptr)),
      m_length(std::exchange(other.m_length, 0)), m_name(std::move(other.m_name))
{}

SharedObject& SharedObject::operator=(SharedObject&& other) noexcept
{
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
        m_base = std::exchange(other.m_base, nullptr);
        m_length = std::exchange(other.m_length, 0);
        m_name = std::move(other.m_name);
    }
    return *this;
}

SharedObject::~SharedObject()
{
    close();
}

LONG SharedObject::acquire(const std::string& shmName, ObjectScope scope, std::uint32_t kind,
                           bool create, std::uint64_t dataSize, std::uint32_t flags,
                           bool initiallySet)
{
    close();
    if (shmName.empty() || dataSize > (std::uint64_t(1) << 40))
        return ERROR_INVALID_PARAMETER;
    const std::size_t length = sizeof(ObjectHeader) + static_cast<std::size_t>(dataSize);

    // A few rounds: the name can be removed or replaced by another process between the steps.
    for (int round = 0; round < 8; ++round) {
        bool made = false;
        int raw = -1;
        if (create) {
            raw = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            if (raw >= 0)
                made = true;
            else if (errno != EEXIST)
                return errorFromErrno(errno);
        }
        if (raw < 0) {
            raw = shm_open(shmName.c_str(), O_RDWR, 0);
            if (raw < 0) {
                if (errno == ENOENT && create)
                    continue;
                return errorFromErrno(errno);
            }
        }
        UniqueFd fd(raw);
        struct stat st = {};
        if (fstat(fd.get(), &st) != 0)
            return errorFromErrno(errno);
        if (made) {
            if (const LONG rc = applyCreationMode(fd.get(), scope); rc != ERROR_SUCCESS) {
                shm_unlink(shmName.c_str());
                return rc;
            }
        } else if (const LONG rc = checkOwner(st, scope); rc != ERROR_SUCCESS) {
            // Someone else's object under our name: whoever may remove it (root) starts afresh;
            // everyone else refuses it.
            if (create && nameRefersTo(shmName, st) && shm_unlink(shmName.c_str()) == 0)
                continue;
            return rc;
        }

        if (!lockSetup(fd.get()))
            return errno == ETIMEDOUT ? ERROR_TIMEOUT : errorFromErrno(errno);
        if (!nameRefersTo(shmName, st))
            continue; // removed by its last holder meanwhile: look again
        const bool alone = lockByte(fd.get(), kHolderByte, F_WRLCK);

        LONG result = ERROR_SUCCESS;
        if (alone) {
            // Nobody holds it: new, or left behind by a process that ended without letting go.
            if (!create)
                return ERROR_FILE_NOT_FOUND;
            if (ftruncate(fd.get(), 0) != 0 || ftruncate(fd.get(), static_cast<off_t>(length)) != 0)
                return errorFromErrno(errno);
        } else {
            struct stat now = {};
            if (fstat(fd.get(), &now) != 0)
                return errorFromErrno(errno);
            ObjectHeader existing{};
            if (now.st_size < static_cast<off_t>(sizeof(ObjectHeader)) ||
                pread(fd.get(), &existing, sizeof existing, 0) != sizeof existing ||
                existing.magic != kObjectMagic || existing.version != kLayoutVersion)
                return ERROR_INVALID_DATA;
            if (existing.kind != kind)
                return ERROR_INVALID_HANDLE; // a section under an event's name, or the reverse
            if (existing.dataSize < dataSize)
                return ERROR_INVALID_PARAMETER; // smaller than asked for
            if (now.st_size < static_cast<off_t>(length))
                return ERROR_INVALID_DATA;
            result = create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
        }

        void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (base == MAP_FAILED)
            return errorFromErrno(errno);
        if (alone) {
            auto* header = static_cast<ObjectHeader*>(base);
            header->kind = kind;
            header->version = kLayoutVersion;
            header->flags = flags;
            header->dataSize = dataSize;
            std::atomic_ref<std::uint32_t>(header->state).store(initiallySet ? 1 : 0);
            std::atomic_ref<std::uint32_t>(header->magic)
                .store(kObjectMagic, std::memory_order_release);
        }
        // Others hold byte 1 only shared, and only while not setting up; this cannot conflict.
        if (!lockByte(fd.get(), kHolderByte, F_RDLCK)) {
            const LONG rc = errorFromErrno(errno);
            munmap(base, length);
            return rc;
        }
        lockByte(fd.get(), kSetupByte, F_UNLCK);

        m_fd = fd.release();
        m_base = base;
        m_length = length;
        m_name = shmName;
        return result;
    }
    return ERROR_ACCESS_DENIED;
}

bool SharedObject::unlink()
{
    if (m_fd < 0)
        return false;
    struct stat st = {};
    return fstat(m_fd, &st) == 0 && nameRefersTo(m_name, st) && shm_unlink(m_name.c_str()) == 0;
}

void SharedObject::close()
{
    if (m_fd < 0)
        return;
    if (m_base)
        munmap(m_base, m_length);
    // The last holder removes the name, as the object would vanish with its last handle.
    // Under the setup lock, so nobody opens it in between.
    if (lockSetup(m_fd) && lockByte(m_fd, kHolderByte, F_WRLCK)) {
        struct stat st = {};
        if (fstat(m_fd, &st) == 0 && nameRefersTo(m_name, st))
            shm_unlink(m_name.c_str());
    }
    ::close(m_fd);
    m_fd = -1;
    m_base = nullptr;
    m_length = 0;
    m_name.clear();
}

} // namespace detail

// ---- named and local events ----

NamedEvent::NamedEvent(NamedEvent&& other) noexcept
    : Event(std::move(other)), m_object(std::move(other.m_object)),
      m_error(std::exchange(other.m_error, ERROR_INVALID_HANDLE))
{}

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept
{
    if (this != &other) {
        m_object = std::move(other.m_object);
        Event::operator=(std::move(other));
        m_error = std::exchange(other.m_error, ERROR_INVALID_HANDLE);
    }
    return *this;
}

NamedEvent NamedEvent::create(const ObjectName& name, bool manualReset, bool initiallySet,
                              ObjectScope scope)
{
    NamedEvent event;
    const ResolvedName resolved = resolve(name, scope);
    event.m_error = event.m_object.acquire(shmNameOf(resolved), resolved.scope, kKindEvent, true, 0,
                                           manualReset ? kFlagManualReset : 0, initiallySet);
    if (event.m_error == ERROR_SUCCESS || event.m_error == ERROR_ALREADY_EXISTS) {
        auto* header = static_cast<ObjectHeader*>(event.m_object.header());
        event.bind(&header->state, (header->flags & kFlagManualReset) != 0, true);
    }
    return event;
}

NamedEvent NamedEvent::open(const ObjectName& name, ObjectScope scope)
{
    NamedEvent event;
    const ResolvedName resolved = resolve(name, scope);
    event.m_error =
        event.m_object.acquire(shmNameOf(resolved), resolved.scope, kKindEvent, false, 0, 0, false);
    if (event.m_error == ERROR_SUCCESS) {
        auto* header = static_cast<ObjectHeader*>(event.m_object.header());
        event.bind(&header->state, (header->flags & kFlagManualReset) != 0, true);
    }
    return event;
}

LocalEvent::LocalEvent(bool manualReset, bool initiallySet)
    : m_storage(std::make_unique<std::uint32_t>(initiallySet ? 1u : 0u))
{
    bind(m_storage.get(), manualReset, false);
}

LocalEvent::LocalEvent(LocalEvent&& other) noexcept
    : Event(std::move(other)), m_storage(std::move(other.m_storage))
{}

LocalEvent& LocalEvent::operator=(LocalEvent&& other) noexcept
{
    if (this != &other) {
        Event::operator=(std::move(other));
        m_storage = std::move(other.m_storage);
    }
    return *this;
}

// ---- sections ----

NamedSection::NamedSection(NamedSection&& other) noexcept
    : m_object(std::move(other.m_object)), m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_error(std::exchange(other.m_error, ERROR_INVALID_HANDLE))
{}

NamedSection& NamedSection::operator=(NamedSection&& other) noexcept
{
    if (this != &other) {
        m_object = std::move(other.m_object);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_error = std::exchange(other.m_error, ERROR_INVALID_HANDLE);
    }
    return *this;
}

NamedSection NamedSection::create(const ObjectName& name, std::size_t size, ObjectScope scope)
{
    NamedSection section;
    if (size == 0) {
        section.m_error = ERROR_INVALID_PARAMETER;
        return section;
    }
    const ResolvedName resolved = resolve(name, scope);
    section.m_error = section.m_object.acquire(shmNameOf(resolved), resolved.scope, kKindSection,
                                               true, size, 0, false);
    if (section.m_error == ERROR_SUCCESS || section.m_error == ERROR_ALREADY_EXISTS) {
        section.m_data = static_cast<char*>(section.m_object.header()) + sizeof(ObjectHeader);
        section.m_size = size;
    }
    return section;
}

NamedSection NamedSection::open(const ObjectName& name, std::size_t size, ObjectScope scope)
{
    NamedSection section;
    if (size == 0) {
        section.m_error = ERROR_INVALID_PARAMETER;
        return section;
    }
    const ResolvedName resolved = resolve(name, scope);
    section.m_error = section.m_object.acquire(shmNameOf(resolved), resolved.scope, kKindSection,
                                               false, size, 0, false);
    if (section.m_error == ERROR_SUCCESS) {
        section.m_data = static_cast<char*>(section.m_object.header()) + sizeof(ObjectHeader);
        section.m_size = size;
    }
    return section;
}

// ---- private objects ----

namespace detail {

namespace {

constexpr unsigned int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

std::size_t objectLength(std::uint64_t dataSize)
{
    return sizeof(ObjectHeader) + static_cast<std::size_t>(dataSize);
}

} // namespace

PrivateObject::PrivateObject(PrivateObject&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_base(std::exchange(other.m_base, nullptr)),
      m_length(std::exchange(other.m_length, 0))
{}

PrivateObject& PrivateObject::operator=(PrivateObject&& other) noexcept
{
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
        m_base = std::exchange(other.m_base, nullptr);
        m_length = std::exchange(other.m_length, 0);
    }
    return *this;
}

PrivateObject::~PrivateObject()
{
    close();
}

LONG PrivateObject::make(std::uint32_t kind, std::uint64_t dataSize, std::uint32_t flags,
                         bool initiallySet)
{
    close();
    if (dataSize > (std::uint64_t(1) << 30))
        return ERROR_INVALID_PARAMETER;
    const std::size_t length = objectLength(dataSize);
    UniqueFd fd(::memfd_create(kind == kKindEvent ? "qz-event" : "qz-section",
                               MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd.get() < 0)
        return errorFromErrno(errno);
    // Sized, then sealed: nobody who is handed the descriptor can change the size, so a mapping
    // of it never runs past the end of the object.
    if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0 ||
        ::fcntl(fd.get(), F_ADD_SEALS, kSeals) != 0)
        return errorFromErrno(errno);
    void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (base == MAP_FAILED)
        return errorFromErrno(errno);
    auto* header = static_cast<ObjectHeader*>(base);
    header->kind = kind;
    header->version = kLayoutVersion;
    header->flags = flags;
    header->dataSize = dataSize;
    std::atomic_ref<std::uint32_t>(header->state).store(initiallySet ? 1 : 0);
    std::atomic_ref<std::uint32_t>(header->magic).store(kObjectMagic, std::memory_order_release);
    m_fd = fd.release();
    m_base = base;
    m_length = length;
    return ERROR_SUCCESS;
}

LONG PrivateObject::adopt(int raw, std::uint32_t kind, std::uint64_t dataSize)
{
    close();
    UniqueFd fd(raw);
    if (fd.get() < 0)
        return ERROR_INVALID_HANDLE;
    const std::size_t length = objectLength(dataSize);
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0)
        return errorFromErrno(errno);
    const int seals = ::fcntl(fd.get(), F_GET_SEALS);
    if (!S_ISREG(st.st_mode) || seals < 0 || (static_cast<unsigned>(seals) & kSeals) != kSeals ||
        st.st_size != static_cast<off_t>(length))
        return ERROR_INVALID_DATA;
    ObjectHeader existing{};
    if (::pread(fd.get(), &existing, sizeof existing, 0) != sizeof existing ||
        existing.magic != kObjectMagic || existing.version != kLayoutVersion ||
        existing.kind != kind || existing.dataSize != dataSize)
        return ERROR_INVALID_DATA;
    void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (base == MAP_FAILED)
        return errorFromErrno(errno);
    m_fd = fd.release();
    m_base = base;
    m_length = length;
    return ERROR_SUCCESS;
}

void PrivateObject::close()
{
    if (m_base)
        ::munmap(m_base, m_length);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_base = nullptr;
    m_length = 0;
}

} // namespace detail

PrivateEvent::PrivateEvent(PrivateEvent&& other) noexcept
    : Event(std::move(other)), m_object(std::move(other.m_object)),
      m_error(std::exchange(other.m_error, ERROR_INVALID_HANDLE))
{}

PrivateEvent& PrivateEvent::operator=(PrivateEvent&& other) noexcept
{
    if (this != &other) {
        m_object = std::move(other.m_object);
        Event::operator=(std::move(other));
        m_error = std::exchange(other.m_error, ERROR_INVALID_HANDLE);
    }
    return *this;
}

PrivateEvent PrivateEvent::create(bool manualReset, bool initiallySet)
{
    PrivateEvent event;
    event.m_error =
        event.m_object.make(kKindEvent, 0, manualReset ? kFlagManualReset : 0, initiallySet);
    if (event.m_error == ERROR_SUCCESS) {
        auto* header = static_cast<ObjectHeader*>(event.m_object.header());
        event.bind(&header->state, manualReset, true);
    }
    return event;
}

PrivateEvent PrivateEvent::adopt(int fd)
{
    PrivateEvent event;
    event.m_error = event.m_object.adopt(fd, kKindEvent, 0);
    if (event.m_error == ERROR_SUCCESS) {
        auto* header = static_cast<ObjectHeader*>(event.m_object.header());
        event.bind(&header->state, (header->flags & kFlagManualReset) != 0, true);
    }
    return event;
}

PrivateSection::PrivateSection(PrivateSection&& other) noexcept
    : m_object(std::move(other.m_object)), m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_error(std::exchange(other.m_error, ERROR_INVALID_HANDLE))
{}

PrivateSection& PrivateSection::operator=(PrivateSection&& other) noexcept
{
    if (this != &other) {
        m_object = std::move(other.m_object);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_error = std::exchange(other.m_error, ERROR_INVALID_HANDLE);
    }
    return *this;
}

PrivateSection PrivateSection::create(std::size_t size)
{
    PrivateSection section;
    section.m_error =
        size == 0 ? ERROR_INVALID_PARAMETER : section.m_object.make(kKindSection, size, 0, false);
    if (section.m_error == ERROR_SUCCESS) {
        section.m_data = static_cast<char*>(section.m_object.header()) + sizeof(ObjectHeader);
        section.m_size = size;
    }
    return section;
}

PrivateSection PrivateSection::adopt(int fd, std::size_t size)
{
    PrivateSection section;
    if (size == 0) {
        if (fd >= 0)
            ::close(fd);
        section.m_error = ERROR_INVALID_PARAMETER;
        return section;
    }
    section.m_error = section.m_object.adopt(fd, kKindSection, size);
    if (section.m_error == ERROR_SUCCESS) {
        section.m_data = static_cast<char*>(section.m_object.header()) + sizeof(ObjectHeader);
        section.m_size = size;
    }
    return section;
}

// ---- instance lock ----

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_error(std::exchange(other.m_error, ERROR_INVALID_HANDLE)), m_path(std::move(other.m_path))
{}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept
{
    if (this != &other) {
        lockfile::release(m_path, m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_error = std::exchange(other.m_error, ERROR_INVALID_HANDLE);
        m_path = std::move(other.m_path);
    }
    return *this;
}

// The lock file goes with the lock, so an instance that ends leaves nothing behind.
InstanceLock::~InstanceLock()
{
    lockfile::release(m_path, m_fd);
}

InstanceLock InstanceLock::acquire(const ObjectName& name, ObjectScope scope)
{
    InstanceLock lock;
    const ResolvedName resolved = resolve(name, scope);
    const std::string fileName = resolved.fileName + ".lock";
    if (resolved.fileName.empty() || fileName.size() > NAME_MAX) {
        lock.m_error = ERROR_INVALID_PARAMETER;
        return lock;
    }
    std::string folder;
    if (resolved.scope == ObjectScope::System && geteuid() == 0)
        folder = paths::makeFolders(kSystemRuntimeFolder, 0755) ? kSystemRuntimeFolder : "";
    else
        folder = paths::productRuntimeFolder();
    if (folder.empty()) {
        lock.m_error = ERROR_PATH_NOT_FOUND;
        return lock;
    }
    lock.m_path = paths::join(folder, fileName);

    // A file we make gets its mode; one we find must be of a user we trust.
    LONG refusal = ERROR_SUCCESS;
    const auto check = [&](int fd, bool made) {
        struct stat st = {};
        if (fstat(fd, &st) != 0) {
            refusal = errorFromErrno(errno);
            return EIO;
        }
        refusal = made ? applyCreationMode(fd, resolved.scope) : checkOwner(st, resolved.scope);
        return refusal == ERROR_SUCCESS ? 0 : EACCES;
    };
    const int fd = lockfile::acquire(lock.m_path, false, check);
    if (fd < 0) {
        if (refusal != ERROR_SUCCESS)
            lock.m_error = refusal;
        else if (errno == EWOULDBLOCK)
            lock.m_error = ERROR_ALREADY_EXISTS;
        else
            lock.m_error = errno == ELOOP ? ERROR_ACCESS_DENIED : errorFromErrno(errno);
        return lock;
    }
    lock.m_fd = fd;
    lock.m_error = ERROR_SUCCESS;
    return lock;
}

} // namespace qz::sync
