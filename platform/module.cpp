#include "platform/module.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/debug.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/trust.h"

namespace qz::module {
namespace {

constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL; // every symbol bound at load time

std::string loaderError()
{
    const char* e = ::dlerror();
    return e ? e : "unknown error";
}

// The folders the dynamic loader searches for a bare name (LD_LIBRARY_PATH, the program's
// run path, the system folders), in its own order. Folders known only to its cache
// (ld.so.conf additions such as /usr/local/lib) are not searched for trusted loads.
std::vector<std::string> librarySearchPath()
{
    std::vector<std::string> folders;
    void* self = ::dlopen(nullptr, RTLD_NOW);
    Dl_serinfo size{};
    if (self && ::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size > 0) {
        std::vector<unsigned char> storage(size.dls_size);
        auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
        *info = size; // dls_size and dls_cnt tell the loader how much room there is
        if (::dlinfo(self, RTLD_DI_SERINFO, info) == 0)
            for (unsigned i = 0; i < info->dls_cnt; ++i)
                folders.emplace_back(info->dls_serpath[i].dls_name);
    }
    if (self)
        ::dlclose(self);
    if (folders.empty())
        for (const char* folder :
             {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib", "/usr/lib"})
            folders.emplace_back(folder);
    return folders;
}

// Why a resolved path may not be loaded by root; empty when only root can change it.
std::string untrustedReason(const std::string& path)
{
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    return qz::trust::untrustedReason(path);
}

std::string realPathOf(void* handle, const std::string& fallback)
{
    link_map* map = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name)
        return map->l_name;
    return fallback;
}

} // namespace

std::string libraryFileName(std::string_view name)
{
    const auto slash = name.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : name.substr(0, slash + 1);
    std::string file(slash == std::string_view::npos ? name : name.substr(slash + 1));
    if (file.size() > 4 &&
        text::equalsIgnoreCase(std::string_view(file).substr(file.size() - 4), ".dll"))
        file = file.substr(0, file.size() - 4) + ".so";
    else if (!file.empty() && file.find('.') == std::string::npos)
        file += ".so";
    return std::string(folder) + file;
}

Module::Module(std::string_view name, Trust trust)
{
    if (name.empty()) {
        m_error = "no library name given";
        return;
    }
    const bool trusted = trust == Trust::RootOwnedOnly || qz::trust::actsAsRoot();
    const std::string file = libraryFileName(name);
    const bool bare = file.find('/') == std::string::npos;
    const std::string label(name);

    // Untrusted: the loader opens the file itself.
    auto loadPath = [&](const std::string& path) {
        m_path = path;
        m_handle = ::dlopen(path.c_str(), kOpenFlags);
        if (!m_handle)
            m_error = "cannot load " + label + ": " + loaderError();
    };
    // Trusted: the real file and every folder above it must be changeable by root only, so no
    // one else can swap the file between this check and the load. (Loading through
    // /proc/self/fd/N instead would not do: the loader knows libraries by name, and a later
    // load under a reused descriptor number would get the earlier library back.)
    // Returns false when there is no such file, so the next folder can be tried.
    auto loadTrusted = [&](const std::string& path) {
        char resolved[PATH_MAX];
        if (!::realpath(path.c_str(), resolved)) {
            if (errno == ENOENT || errno == ENOTDIR)
                return false;
            m_path = path;
            m_error = "cannot load " + label + ": " + path + ": " + std::strerror(errno);
            return true;
        }
        m_path = resolved;
        if (const std::string why = untrustedReason(m_path); !why.empty()) {
            m_error = "refused to load " + m_path + ": " + why;
            debug::output(m_error);
            return true;
        }
        m_handle = ::dlopen(m_path.c_str(), kOpenFlags);
        if (!m_handle)
            m_error = "cannot load " + label + ": " + loaderError();
        return true;
    };

    if (!bare) {
        if (!trusted)
            loadPath(file);
        else if (!loadTrusted(file))
            m_error = "cannot load " + label + ": " + file + ": no such file";
        return;
    }
    const std::string local = paths::join(paths::programFolder(), file);
    if (!trusted) {
        struct stat st = {};
        if (::stat(local.c_str(), &st) == 0) {
            loadPath(local);
        } else {
            loadPath(file);
            if (m_handle)
                m_path = realPathOf(m_handle, file);
        }
        return;
    }
    if (loadTrusted(local))
        return;
    for (const auto& folder : librarySearchPath())
        if (loadTrusted(paths::join(folder, file)))
            return;
    m_error = "cannot load " + label + ": " + file +
              " is neither in the program folder nor in the system's library path";
}

Module::~Module()
{
    close();
}

Module::Module(Module&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_path(std::move(other.m_path)),
      m_error(std::move(other.m_error)), m_missing(std::move(other.m_missing))
{}

Module& Module::operator=(Module&& other) noexcept
{
    if (this != &other) {
        close();
        m_handle = std::exchange(other.m_handle, nullptr);
        m_path = std::move(other.m_path);
        m_error = std::move(other.m_error);
        m_missing = std::move(other.m_missing);
    }
    return *this;
}

void* Module::resolve(const char* symbol)
{
    if (!symbol || !*symbol) {
        m_error = "no symbol name given";
        return nullptr;
    }
    if (!m_handle) {
        m_error = std::string("cannot look up ") + symbol + ": the library is not loaded";
        return nullptr;
    }
    ::dlerror();
    void* address = ::dlsym(m_handle, symbol);
    if (!address)
        m_error =
            std::string("symbol ") + symbol + " is missing in " + m_path + ": " + loaderError();
    return address;
}

bool Module::resolveAll(std::initializer_list<Symbol> symbols)
{
    m_missing.clear();
    for (const Symbol& s : symbols) {
        void* address = resolve(s.name);
        if (!address) {
            m_missing = s.name ? s.name : "";
            for (const Symbol& t : symbols)
                t.assign(t.target, nullptr);
            return false;
        }
        s.assign(s.target, address);
    }
    return true;
}

void Module::close()
{
    if (m_handle) {
        ::dlclose(m_handle);
        m_handle = nullptr;
    }
}

} // namespace qz::module
