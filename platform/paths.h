#pragma once
// The program folder and the user's folders. Paths are native 8-bit paths (the file system's
// own bytes); wide callers convert with qz::text.

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace qz::paths {

// Full path of the running executable (/proc/self/exe).
std::string programPath();
// The folder of the running executable, without a trailing slash. Tests may replace it for
// the whole process with overrideProgramFolder().
std::string programFolder();
void overrideProgramFolder(std::string folder);

// Joins with exactly one '/' between the parts; an empty part is skipped.
std::string join(std::string_view a, std::string_view b);
template <typename... Rest> std::string join(std::string_view a, std::string_view b, Rest&&... rest)
{
    return join(join(a, b), std::forward<Rest>(rest)...);
}
// The part after the last '/', and the part before it ("" when there is none).
std::string_view fileName(std::string_view path);
std::string_view parentFolder(std::string_view path);

// XDG base folders, from the environment with the XDG fallbacks.
std::string homeFolder();
std::string configHome(); // $XDG_CONFIG_HOME or ~/.config
std::string dataHome();   // $XDG_DATA_HOME or ~/.local/share
std::string cacheHome();  // $XDG_CACHE_HOME or ~/.cache
std::string stateHome();  // $XDG_STATE_HOME or ~/.local/state
// $XDG_RUNTIME_DIR when it is set, ours and private (0700); otherwise /tmp/brevanthorix-<uid>,
// created 0700. A folder of that name that someone else owns, or that has group or other
// access, is never used: then <cache home>/brevanthorix-runtime-<uid> (0700) stands in for it.
// "" when no private folder can be had.
std::string runtimeFolder();
// Tests: the folder that stands for /tmp in the fallback above ("" for /tmp again).
void overrideTemporaryRoot(std::string folder);
// A user folder of ~/.config/user-dirs.dirs ("DESKTOP", "DOCUMENTS", ...), with the usual
// fallback ~/Desktop etc. when the file does not name it.
std::string userFolder(std::string_view xdgName);

// The product's per-user configuration folder: configHome()/brevanthorix.
std::string productConfigFolder();
// For root: a folder that stands for /run/brevanthorix (a test run's own), used only when it is a
// root-owned folder no one else can write.
inline constexpr const char* kRootRuntimeFolderVariable = "QZ_ROOT_RUNTIME_DIR";
// The product's runtime folder: /run/brevanthorix for root, runtimeFolder()/brevanthorix
// otherwise. Created with mode 0700 (0755 for root's, whose sockets carry their own modes); a
// user's is used only when it is ours and private ("" otherwise).
std::string productRuntimeFolder();

// The Windows folders, as they stand on Linux.
inline constexpr const char* kSystemFolder = "/usr/bin";
inline constexpr const char* kWindowsFolder = "/usr";
inline constexpr const char* kSystemDriveRoot = "/";

// The product's group "brevanthorix", whose members run the front end of a system
// installation; nullopt when the system has no such group.
inline constexpr const char* kProductGroupName = "brevanthorix";
std::optional<gid_t> productGroupId();

// Creates a folder and its parents; true when it exists afterwards.
bool makeFolders(const std::string& path, unsigned mode = 0755);

} // namespace qz::paths
