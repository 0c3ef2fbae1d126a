#pragma once
// Registry keys that are views of the Linux system instead of stored keys.
//
// One table (registry_views.cpp) names each view by the tree it hangs from and the path of its
// key; a provider object answers for that key and everything below it. The normal Reg* calls
// serve views: open, create, enumerate values and subkeys, query, set and delete. The keys
// above a view (for example HKEY_LOCAL_MACHINE\HARDWARE) exist even when nothing is stored
// there, and list the view's key among their subkeys. Providers are made on first use, so a
// process that never touches a view reads nothing of the system for it.
//
// Providers see names as the caller spelled them and compare them without regard to ASCII case.
// String data (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) is UTF-16LE with its terminating NULs, as
// the W calls hand it over; the store converts it for the A calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace qz::registry {

// The stored trees: HKEY_CLASSES_ROOT is LocalMachine's SOFTWARE\Classes.
enum class Tree { LocalMachine, Users, CurrentConfig, CurrentUser };

// Key path components below a tree's root or below a view's key.
using KeyPath = std::vector<std::u16string>;

// Splits a subkey path at '\\'; empty components (leading, trailing, doubled separators) drop.
KeyPath splitPath(std::u16string_view path);

// One value of a view key.
struct ViewValue
{
    std::u16string name;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

// What a view answers. Paths are below the view's key (empty: the view's key itself). Results
// are registry error codes: ERROR_FILE_NOT_FOUND for a key or value that is not there,
// ERROR_ACCESS_DENIED for a change the view does not take.
class ViewProvider
{
public:
    virtual ~ViewProvider() = default;

    // ERROR_SUCCESS when the key exists.
    virtual LONG keyExists(const KeyPath& path) = 0;
    // The names of the subkeys, in any order (the store sorts them as it sorts stored keys).
    virtual LONG listSubkeys(const KeyPath& path, std::vector<std::u16string>& names) = 0;
    // The values in their enumeration order.
    virtual LONG listValues(const KeyPath& path, std::vector<ViewValue>& values) = 0;
    // One value; the default looks it up in listValues.
    virtual LONG readValue(const KeyPath& path, std::u16string_view name, ViewValue& value);
    // Changes; the defaults refuse them.
    virtual LONG writeValue(const KeyPath& path, const ViewValue& value);
    virtual LONG deleteValue(const KeyPath& path, std::u16string_view name);
    virtual LONG createKey(const KeyPath& path);
    virtual LONG deleteKey(const KeyPath& path);
};

// An entry of the view table: the key at `path` (components separated by '\\') of `tree` and
// everything below it are served by the provider that `create` makes on first use.
struct ViewEntry
{
    Tree tree;
    std::u16string_view path;
    std::unique_ptr<ViewProvider> (*create)();
};

// A view found for a key path: its provider and the part of the path below the view's key.
struct ViewMatch
{
    ViewProvider* provider = nullptr;
    KeyPath below;
};

// The view that serves `path` of `tree` (the view's key or a key below it), if any.
bool findView(Tree tree, const KeyPath& path, ViewMatch& match);
// The names of the keys directly below `path` that lead to a view (non-empty exactly when
// `path` is a key above a view), in table order.
std::vector<std::u16string> viewChildren(Tree tree, const KeyPath& path);

// Adds a view for the life of the object, ahead of the table; the provider must outlive it
// and every handle opened in it. Tests drive the store's view handling with fake providers.
class ScopedView
{
public:
    ScopedView(Tree tree, std::u16string_view path, ViewProvider& provider);
    ~ScopedView();
    ScopedView(const ScopedView&) = delete;
    ScopedView& operator=(const ScopedView&) = delete;

private:
    std::uint64_t m_id;
};

// The processor view, HKEY_LOCAL_MACHINE\HARDWARE\DESCRIPTION\System\CentralProcessor: one
// subkey per logical processor ("0", "1", ...) with "Identifier", "ProcessorNameString" and
// "VendorIdentifier" (REG_SZ) and "~MHz" (REG_DWORD). Read-only.

// One logical processor as /proc/cpuinfo describes it.
struct ProcessorInfo
{
    unsigned index = 0;
    std::string vendor;    // "vendor_id"
    std::string modelName; // "model name"
    unsigned family = 0;
    unsigned model = 0;
    unsigned stepping = 0;
    unsigned mhz = 0;         // "cpu MHz", rounded; 0 when the text gives none
    bool hasIdentity = false; // family, model and stepping were all given
};

// The processors of a /proc/cpuinfo text, in the order listed.
std::vector<ProcessorInfo> parseCpuInfo(std::string_view text);
// "x86 Family 6 Model 85 Stepping 7".
std::u16string processorIdentifier(const ProcessorInfo& processor);
// The processor view's provider; readCpuInfo gives the cpuinfo text (default: /proc/cpuinfo),
// read once, when the view is first asked.
std::unique_ptr<ViewProvider> makeProcessorView(std::function<std::string()> readCpuInfo = {});

} // namespace qz::registry
