#pragma once
// Named kernel objects: events and sections in POSIX shared memory (a futex word per event),
// process-local events, waits on several events, and the single-instance lock.
//
// Scope. Names starting with "QZSVC_" (optionally after "Global\") are system-wide in a process
// of root (the system service's); for anyone else they are per user like every other name, so
// two users (and two users' own services) never meet, and a root process never takes over a
// user's names. The prefix "Global\" is dropped ("Global\X" and "X" name the same object);
// "Local\" is dropped too and keeps even a service name per user.
//
// Private objects. The service's channels have no names at all: PrivateEvent and PrivateSection
// live in a sealed memfd each (sizes fixed: it cannot be shrunk or grown, so no mapping of it
// ever faults), made by the service and handed to one client as descriptors.
//
// Lifetime. An object lives while any process holds it. When the last holder lets go, the name
// is removed; a name left behind by a crashed process is held by nobody and is treated as absent
// (open fails, create starts it afresh), so leftovers are harmless.
//
// Security. Objects are created with mode 0600 (system objects created by root: 0660 and the
// product's group `brevanthorix` when that group exists). An existing object is used only when
// it belongs to this process's user or, for system objects, to root; anyone else's is refused
// (ERROR_ACCESS_DENIED), and replaced by a create that may remove it (root's).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace qz::sync {

// Which namespace a name lives in. ByName applies the rule of scopeOfName().
enum class ObjectScope { ByName, User, System };

// An object name as the product's code gives it: wide or UTF-8 text.
class ObjectName
{
public:
    ObjectName(std::string_view utf8) : m_utf8(utf8) {}
    ObjectName(const char* utf8) : m_utf8(utf8 ? utf8 : "") {}
    ObjectName(const std::string& utf8) : m_utf8(utf8) {}
    ObjectName(std::u16string_view wide);
    ObjectName(const char16_t* wide);
    ObjectName(const std::u16string& wide);

    const std::string& utf8() const { return m_utf8; }

private:
    std::string m_utf8;
};

// System for the service's names ("QZSVC_..." or "Global\QZSVC_...") in a process of root,
// User for all others.
ObjectScope scopeOfName(const ObjectName& name);
// The shared-memory name of an object ("/qz-sys-NAME" or "/qz-u<euid>-NAME", '/', '%' and
// control bytes percent-encoded); "" when the name cannot name an object (empty, a backslash
// after the namespace prefix, too long).
std::string sharedMemoryName(const ObjectName& name, ObjectScope scope = ObjectScope::ByName);
// Removes an object's name, whoever holds it; holders keep working on the old object.
bool unlinkNamedObject(const ObjectName& name, ObjectScope scope = ObjectScope::ByName);

// The part common to named and local events: set, reset and wait.
class Event
{
public:
    // False for a default-constructed, moved-from or failed event.
    bool valid() const { return m_word != nullptr; }
    explicit operator bool() const { return valid(); }
    bool manualReset() const { return m_manualReset; }

    // Sets the event: a manual-reset event releases every waiter until reset, an auto-reset one
    // releases exactly one (and stays set until one waiter takes it). False when invalid.
    bool set();
    // Clears the event. False when invalid.
    bool reset();
    // WAIT_OBJECT_0 when the event is (or becomes) set within milliseconds (INFINITE: no
    // limit; an auto-reset event is consumed), WAIT_TIMEOUT, or WAIT_FAILED.
    DWORD wait(DWORD milliseconds);

protected:
    Event() = default;
    Event(Event&& other) noexcept;
    Event& operator=(Event&& other) noexcept;
    ~Event() = default;
    void bind(std::uint32_t* word, bool manualReset, bool shared);

private:
    friend DWORD waitAny(std::span<Event* const> events, DWORD milliseconds);

    std::uint32_t* m_word = nullptr;
    bool m_manualReset = false;
    bool m_shared = false;
};

// Waits until one of the events is set: WAIT_OBJECT_0 + the index of the first set one (an
// auto-reset one is consumed, the others are left as they are), WAIT_TIMEOUT, or WAIT_FAILED
// (no events, more than 64, or an invalid one).
DWORD waitAny(std::span<Event* const> events, DWORD milliseconds);
DWORD waitAny(std::initializer_list<Event*> events, DWORD milliseconds);

// Waits for several events with one system call (futex_waitv) when true, the default; false
// uses short timed waits instead, as on kernels before 5.16 (tests check both ways).
void setVectorWaitEnabled(bool enabled);

namespace detail {

// One mapped shared-memory object, held (by a shared lock) for the life of this object.
class SharedObject
{
public:
    SharedObject() = default;
    SharedObject(SharedObject&& other) noexcept;
    SharedObject& operator=(SharedObject&& other) noexcept;
    SharedObject(const SharedObject&) = delete;
    SharedObject& operator=(const SharedObject&) = delete;
    ~SharedObject();

    // Creates (or, when it exists, opens) or only opens the object; ERROR_SUCCESS,
    // ERROR_ALREADY_EXISTS (opened by create) or the failure.
    LONG acquire(const std::string& shmName, ObjectScope scope, std::uint32_t kind, bool create,
                 std::uint64_t dataSize, std::uint32_t flags, bool initiallySet);
    void* header() const { return m_base; }
    bool unlink();
    void close();

private:
    int m_fd = -1;
    void* m_base = nullptr;
    std::size_t m_length = 0;
    std::string m_name;
};

} // namespace detail

// A named event shared between processes.
class NamedEvent : public Event
{
public:
    NamedEvent() = default;
    NamedEvent(NamedEvent&& other) noexcept;
    NamedEvent& operator=(NamedEvent&& other) noexcept;

    // Creates the event, or opens it when it exists already (then manualReset and initiallySet
    // are those of the existing event and error() is ERROR_ALREADY_EXISTS).
    [[nodiscard]] static NamedEvent create(const ObjectName& name, bool manualReset,
                                           bool initiallySet,
                                           ObjectScope scope = ObjectScope::ByName);
    // Opens an existing event; error() ERROR_FILE_NOT_FOUND when there is none.
    [[nodiscard]] static NamedEvent open(const ObjectName& name,
                                         ObjectScope scope = ObjectScope::ByName);

    // ERROR_SUCCESS, ERROR_ALREADY_EXISTS (valid in both cases) or why it failed.
    LONG error() const { return m_error; }
    bool alreadyExisted() const { return m_error == ERROR_ALREADY_EXISTS; }
    // Removes the name now (holders elsewhere keep the object); true when it was removed.
    bool unlink() { return m_object.unlink(); }

private:
    detail::SharedObject m_object;
    LONG m_error = ERROR_INVALID_HANDLE;
};

// An unnamed event of this process (a thread's stop event).
class LocalEvent : public Event
{
public:
    explicit LocalEvent(bool manualReset = false, bool initiallySet = false);
    LocalEvent(LocalEvent&& other) noexcept;
    LocalEvent& operator=(LocalEvent&& other) noexcept;

private:
    std::unique_ptr<std::uint32_t> m_storage;
};

// A named block of shared memory (the service's 1000-byte channels).
class NamedSection
{
public:
    NamedSection() = default;
    NamedSection(NamedSection&& other) noexcept;
    NamedSection& operator=(NamedSection&& other) noexcept;

    // Creates a zero-filled section of size bytes, or opens it when it exists already
    // (error() ERROR_ALREADY_EXISTS; it must hold at least size bytes).
    [[nodiscard]] static NamedSection create(const ObjectName& name, std::size_t size = 1000,
                                             ObjectScope scope = ObjectScope::ByName);
    // Opens an existing section of at least size bytes; ERROR_FILE_NOT_FOUND when there is none.
    [[nodiscard]] static NamedSection open(const ObjectName& name, std::size_t size = 1000,
                                           ObjectScope scope = ObjectScope::ByName);

    bool valid() const { return m_data != nullptr; }
    explicit operator bool() const { return valid(); }
    // The mapped bytes (size() of them), null when invalid.
    void* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    LONG error() const { return m_error; }
    bool alreadyExisted() const { return m_error == ERROR_ALREADY_EXISTS; }
    // Removes the name now (holders elsewhere keep the object); true when it was removed.
    bool unlink() { return m_object.unlink(); }

private:
    detail::SharedObject m_object;
    void* m_data = nullptr;
    std::size_t m_size = 0;
    LONG m_error = ERROR_INVALID_HANDLE;
};

namespace detail {

// One sealed memfd object, mapped for the life of this object.
class PrivateObject
{
public:
    PrivateObject() = default;
    PrivateObject(PrivateObject&& other) noexcept;
    PrivateObject& operator=(PrivateObject&& other) noexcept;
    PrivateObject(const PrivateObject&) = delete;
    PrivateObject& operator=(const PrivateObject&) = delete;
    ~PrivateObject();

    LONG make(std::uint32_t kind, std::uint64_t dataSize, std::uint32_t flags, bool initiallySet);
    // Takes fd over (closed on failure).
    LONG adopt(int fd, std::uint32_t kind, std::uint64_t dataSize);
    void* header() const { return m_base; }
    int descriptor() const { return m_fd; }
    void close();

private:
    int m_fd = -1;
    void* m_base = nullptr;
    std::size_t m_length = 0;
};

} // namespace detail

// An event without a name, in a sealed memfd: shared by handing its descriptor to another
// process, which adopts it.
class PrivateEvent : public Event
{
public:
    PrivateEvent() = default;
    PrivateEvent(PrivateEvent&& other) noexcept;
    PrivateEvent& operator=(PrivateEvent&& other) noexcept;

    [[nodiscard]] static PrivateEvent create(bool manualReset, bool initiallySet);
    // Takes the descriptor over (it is closed when the event is, or at once on failure). Only a
    // sealed memfd of exactly an event's size made by create() is taken (ERROR_INVALID_DATA
    // otherwise); manual or auto reset comes from the object.
    [[nodiscard]] static PrivateEvent adopt(int fd);

    LONG error() const { return m_error; }
    // The descriptor to hand on (it stays this object's); -1 when invalid.
    int descriptor() const { return m_object.descriptor(); }

private:
    detail::PrivateObject m_object;
    LONG m_error = ERROR_INVALID_HANDLE;
};

// A block of shared memory without a name, in a sealed memfd of exactly its size.
class PrivateSection
{
public:
    PrivateSection() = default;
    PrivateSection(PrivateSection&& other) noexcept;
    PrivateSection& operator=(PrivateSection&& other) noexcept;

    [[nodiscard]] static PrivateSection create(std::size_t size = 1000);
    // Takes the descriptor over; only a sealed section of exactly size bytes is taken.
    [[nodiscard]] static PrivateSection adopt(int fd, std::size_t size = 1000);

    bool valid() const { return m_data != nullptr; }
    explicit operator bool() const { return valid(); }
    void* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    LONG error() const { return m_error; }
    int descriptor() const { return m_object.descriptor(); }

private:
    detail::PrivateObject m_object;
    void* m_data = nullptr;
    std::size_t m_size = 0;
    LONG m_error = ERROR_INVALID_HANDLE;
};

// The single-instance lock: a lock on a file of the product's runtime folder held by this
// process, released by the kernel when the process ends however it ends. The holder removes the
// file when it lets go (platform/lock_file.h); a killed holder's file is taken over by the next.
class InstanceLock
{
public:
    InstanceLock() = default;
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    // Takes the lock; held() is false when another holder has it (error() ERROR_ALREADY_EXISTS)
    // or the lock file cannot be used (the reason in error()).
    [[nodiscard]] static InstanceLock acquire(const ObjectName& name,
                                              ObjectScope scope = ObjectScope::ByName);

    bool held() const { return m_fd >= 0; }
    LONG error() const { return m_error; }
    // The lock file ("" when the name or folder was unusable).
    const std::string& path() const { return m_path; }

private:
    int m_fd = -1;
    LONG m_error = ERROR_INVALID_HANDLE;
    std::string m_path;
};

} // namespace qz::sync
