#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qz::paths {
namespace {

std::mutex g_mutex;
std::optional<std::string> g_programFolderOverride;

std::string envOr(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    // The XDG rules ignore relative paths.
    if (value && value[0] == '/')
        return value;
    return fallback;
}

} // namespace

std::string programPath()
{
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string programFolder()
{
    {
        std::lock_guard lock(g_mutex);
        if (g_programFolderOverride)
            return *g_programFolderOverride;
    }
    return std::string(parentFolder(programPath()));
}

void overrideProgramFolder(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    std::lock_guard lock(g_mutex);
    if (folder.empty())
        g_programFolderOverride.reset();
    else
        g_programFolderOverride = std::move(folder);
}

std::string join(std::string_view a, std::string_view b)
{
    if (a.empty())
        return std::string(b);
    if (b.empty())
        return std::string(a);
    std::string out(a);
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    while (!b.empty() && b.front() == '/')
        b.remove_prefix(1);
    if (out != "/")
        out += '/';
    out += b;
    return out;
}

std::string_view fileName(std::string_view path)
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parentFolder(std::string_view path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string homeFolder()
{
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return home;
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

std::string configHome()
{
    return envOr("XDG_CONFIG_HOME", join(homeFolder(), ".config"));
}
std::string dataHome()
{
    return envOr("XDG_DATA_HOME", join(homeFolder(), ".local/share"));
}
std::string cacheHome()
{
    return envOr("XDG_CACHE_HOME", join(homeFolder(), ".cache"));
}
std::string stateHome()
{
    return envOr("XDG_STATE_HOME", join(homeFolder(), ".local/state"));
}

namespace {

std::optional<std::string> g_temporaryRootOverride;

// A folder only this user can reach: a real folder (not a link), ours, no group or other bits.
bool privateFolder(const struct stat& st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Makes `folder` (its parent must exist) private to us, or accepts it when it is so already.
// A folder that exists with another owner, or with group or other access, is refused: someone
// else may have put things in it.
bool makePrivateFolder(const std::string& folder)
{
    const bool made = mkdir(folder.c_str(), 0700) == 0;
    if (!made && errno != EEXIST)
        return false;
    // The umask may have taken our own bits from a folder we just made. Ours now, it cannot be
    // swapped for another (in /tmp the sticky bit keeps others from renaming it).
    if (made && chmod(folder.c_str(), 0700) != 0)
        return false;
    struct stat st
    {};
    return lstat(folder.c_str(), &st) == 0 && privateFolder(st);
}

std::string temporaryRoot()
{
    std::lock_guard lock(g_mutex);
    return g_temporaryRootOverride.value_or("/tmp");
}

} // namespace

std::string runtimeFolder()
{
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && dir[0] == '/') {
        struct stat st
        {};
        if (stat(dir, &st) == 0 && privateFolder(st))
            return dir;
    }
    // No usable XDG_RUNTIME_DIR: a private folder of our own in /tmp, where anyone may have made
    // the name first; when it is not ours and private, one in our cache folder instead.
    const std::string uid = std::to_string(geteuid());
    const std::string fallback = join(temporaryRoot(), "brevanthorix-" + uid);
    if (makePrivateFolder(fallback))
        return fallback;
    const std::string cache = cacheHome();
    struct stat st
    {};
    if (stat(cache.c_str(), &st) != 0 &&
        (!makeFolders(cache, 0700) || stat(cache.c_str(), &st) != 0))
        return {};
    // The cache folder must be ours, and writable by no one else, for a private folder in it.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0)
        return {};
    const std::string alternative = join(cache, "brevanthorix-runtime-" + uid);
    return makePrivateFolder(alternative) ? alternative : std::string();
}

void overrideTemporaryRoot(std::string folder)
{
    std::lock_guard lock(g_mutex);
    if (folder.empty())
        g_temporaryRootOverride.reset();
    else
        g_temporaryRootOverride = std::move(folder);
}

std::string userFolder(std::string_view xdgName)
{
    const std::string home = homeFolder();
    const std::string key = "XDG_" + std::string(xdgName) + "_DIR=";
    std::ifstream in(join(configHome(), "user-dirs.dirs"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) != 0)
            continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0)
            value = home + value.substr(5);
        if (!value.empty() && value[0] == '/')
            return value;
    }
    std::string fallback(xdgName);
    for (std::size_t i = 1; i < fallback.size(); ++i)
        fallback[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(fallback[i])));
    if (fallback == "Publicshare")
        fallback = "Public";
    return join(home, fallback);
}

std::string productConfigFolder()
{
    return join(configHome(), "brevanthorix");
}

std::string productRuntimeFolder()
{
    if (geteuid() == 0) {
        // A test run's own folder instead of /run: used only when it is root's and writable by
        // no one else, so nothing a user could set moves root's sockets.
        if (const char* own = std::getenv(kRootRuntimeFolderVariable); own && own[0] == '/') {
            struct stat st
            {};
            if (::lstat(own, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
                (st.st_mode & 022) == 0)
                return own;
        }
        makeFolders("/run/brevanthorix", 0755);
        return "/run/brevanthorix";
    }
    const std::string base = runtimeFolder();
    if (base.empty())
        return {};
    const std::string folder = join(base, "brevanthorix");
    return makePrivateFolder(folder) ? folder : std::string();
}

std::optional<gid_t> productGroupId()
{
    std::vector<char> buffer(1024);
    for (;;) {
        group entry{};
        group* found = nullptr;
        const int rc = getgrnam_r(kProductGroupName, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found)
            return std::nullopt;
        return found->gr_gid;
    }
}

bool makeFolders(const std::string& path, unsigned mode)
{
    if (path.empty())
        return false;
    struct stat st
    {};
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    const std::string parent(parentFolder(path));
    if (!parent.empty() && parent != path && !makeFolders(parent, mode))
        return false;
    if (mkdir(path.c_str(), mode) == 0 || errno == EEXIST)
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return false;
}

} // namespace qz::paths
