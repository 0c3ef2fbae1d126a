/*
 * Gives the fuzz targets a scratch folder per process and stops the run on errors. The folder is
 * made lazily: writeInput and useHives both go through privateFolder, whose first call also
 * redirects HOME and the XDG variables and registers the removal at exit. Setup or write failures
 * and broken invariants end in abort, which skips exit handlers, so the folder then stays behind.
 */
#include "bench/fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/registry.h"

namespace qz::fuzz {
namespace {

std::string g_folder;

void removeFolder()
{
    // The hive databases may lie in this folder, so the store is closed before they are deleted.
    registry::closeStore();
    std::error_code ignored;
    if (!g_folder.empty())
        std::filesystem::remove_all(g_folder, ignored);
}

} // namespace

std::u16string utf16Of(const std::uint8_t* data, std::size_t size)
{
    std::u16string out(size / 2, u'\0');
    // Low byte first, whatever the host's byte order: 00 AC becomes 0xAC00. Surrogates are not
    // checked, so unpaired ones reach the target.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    return out;
}

const std::string& privateFolder()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // run.sh points QZ_FUZZ_TMP at a scratch folder it empties, since a crash ends the
        // process before it can clean up.
        const char* base = std::getenv("QZ_FUZZ_TMP");
        // A relative or unset QZ_FUZZ_TMP falls back to /tmp.
        std::string pattern =
            std::string(base && base[0] == '/' ? base : "/tmp") + "/qz-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::perror("qz-fuzz: mkdtemp");
            std::abort();
        }
        // mkdtemp has replaced the X's in place, so pattern now holds the real name.
        g_folder = pattern;
        std::atexit(removeFolder);
        // Whatever a parser writes for a user goes to this folder, never to the real home.
        const std::string home = g_folder + "/home";
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                 "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
            ::setenv(name, home.c_str(), 1);
        ::chmod(home.c_str(), 0700);
    });
    return g_folder;
}

// privateFolder alone leaves the hive paths as they were; a target that touches the registry needs
// this call too.
void useHives()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string& folder = privateFolder();
        registry::overrideHivePaths(folder + "/machine.db", folder + "/user.db");
    });
}

std::string writeInput(const std::string& name, std::string_view bytes)
{
    const std::string path = privateFolder() + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || !files::writeAll(fd, bytes.data(), bytes.size())) {
        std::perror("qz-fuzz: writing the input");
        std::abort();
    }
    ::close(fd);
    return path;
}

void fail(const char* condition, const char* file, int line)
{
    std::fprintf(stderr, "qz-fuzz: invariant broken at %s:%d: %s\n", file, line, condition);
    std::abort();
}

} // namespace qz::fuzz
