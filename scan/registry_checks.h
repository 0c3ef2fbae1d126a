#pragma once
// The unlinked browser-helper and autostart checks, and the removal of what they list.
//
// Browser helper objects live in the registry store as designed: the subkeys of
// HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\explorer\Browser Helper Objects,
// each a class id whose SOFTWARE\Classes\CLSID\<id>\InprocServer32 default value names the
// server file. An entry is unlinked when that key does not exist, or when its value is an
// absolute path (not empty, not starting with ',' or ' ', no '%') of a file that does not exist.
// A server file that exists but cannot be read (permissions) is not unlinked.
//
// The Run keys of a Linux desktop are the XDG autostart entries: HKEY_CURRENT_USER's is
// $XDG_CONFIG_HOME/autostart, HKEY_LOCAL_MACHINE's the first folder of $XDG_CONFIG_DIRS
// (/etc/xdg) + "/autostart", where a user entry of the same name replaces the system one. The
// registry store has no view of them, so they are read here directly; a value name is the entry's
// file name without ".desktop". An entry is judged by the program of its Exec line:
//   - entries that are hidden (Hidden=true), not of Type Application, without Exec, with an Exec
//     that cannot be split, or whose program holds one of % | ^ ~ * & $ # @ ! + = ( ) ? ; < ` > '
//     are never listed;
//   - a relative program path (with a '/', not starting with one) is never listed;
//   - an absolute program is unlinked when it does not exist, unless it lies on removable-media
//     mount points (/media, /mnt, /run/media), which may just be unmounted;
//   - a bare program name is unlinked when it is in none of the program folders (the session's
//     PATH and the usual system and user folders), the Linux meaning of "neither in the system
//     folder nor in the Windows folder".

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "scan/threat_item.h"

namespace qz::scan {

// The registry root handle values of the result records.
inline constexpr std::uint32_t kRootCurrentUser = 0x80000001u;
inline constexpr std::uint32_t kRootLocalMachine = 0x80000002u;
// The root of a handle value, null for other values.
HKEY rootOfValue(std::uint32_t value);

inline constexpr char16_t kBhoListKey[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\explorer\\Browser Helper Objects";
inline constexpr char16_t kBhoRemovalKeyPrefix[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects\\";
inline constexpr char16_t kRunKeyPrefix[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run^";

// Receives one unlinked entry: its root handle value and object text (a class id, or the Run key
// text with the value name), as AddUnlinkedBho and AddUnlinkedRun of the result tree take them.
using UnlinkedFound = std::function<void(std::uint32_t root, std::u16string_view object)>;

// Lists the unlinked browser helper objects of the store; `pump` runs before each entry.
void UnlinkedBhoCheck(const UnlinkedFound& found, const std::function<void()>& pump = {});

// Where the autostart entries and programs are looked for.
struct AutostartPlaces
{
    std::string userFolder;                  // the Run key of HKEY_CURRENT_USER
    std::string systemFolder;                // the Run key of HKEY_LOCAL_MACHINE
    std::vector<std::string> programFolders; // where bare program names are looked for
    // The current user's places, from the environment.
    static AutostartPlaces forCurrentUser();
};

// How an autostart entry was judged.
enum class AutostartJudgement { Linked, Unlinked, NotJudged };
AutostartJudgement judgeAutostartEntry(std::string_view content, const AutostartPlaces& places);

// Lists the unlinked autostart entries of a root (HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER; any
// other root lists nothing), in file-name order; `pump` runs before each entry.
void UnlinkedRunCheck(HKEY root, const AutostartPlaces& places, const UnlinkedFound& found,
                      const std::function<void()>& pump = {});

// What the backup hook is asked to save before a removal.
struct BackupRequest
{
    std::uint32_t root = 0;
    std::u16string keyText;    // the key, or for a Run entry the Run key text with its name
    int mode = 0;              // registry removal mode: 0 the whole key, 1 one value
    std::u16string threatName; // the line's group text
    std::string file;          // the autostart entry's file, empty for store keys
};
// Writes the backup; false when it could not be written.
using BackupHook = std::function<bool(const BackupRequest& request)>;

enum class RemovalResult {
    Removed,
    BackupFailed, // nothing was removed
    NotFound,     // already gone
    Refused,      // not an item of this kind, or an object that names something else
    Failed,
};

// The malware engine's registry removal ("QzMcCleanRegistry": root handle, key in the engine's
// 8-bit text, mode); 1 when it removed the key.
using RegistryRemover = std::function<int(std::uint32_t root, const std::string& key, int mode)>;

// Kind 30: deletes the helper registration of the class id (the class registration stays)
// through the malware engine's removal, mode 0. With `backup` the hook runs first and nothing is
// removed when it fails. A key longer than 259 bytes is refused.
[[nodiscard]] RemovalResult RemoveUnlinkedBho(const ThreatItem& item, bool backup,
                                              const BackupHook& hook,
                                              const RegistryRemover& remove);
// Kind 40: removes the autostart entry: the user's file is deleted; a system entry is deleted
// when this process may, otherwise it is switched off by a user entry "Hidden=true" of the same
// name (the standard way). With `backup` the hook runs first, as above.
[[nodiscard]] RemovalResult RemoveUnlinkedRun(const ThreatItem& item, bool backup,
                                              const BackupHook& hook,
                                              const AutostartPlaces& places);

} // namespace qz::scan
