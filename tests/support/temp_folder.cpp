/*
 * Creates throw-away folders and points the process at them. TempProgramFolder builds its layout
 * inside a TempFolder, then redirects the XDG variables, the program folder and the registry hives
 * there; its destructor undoes the program folder and hive overrides before the member TempFolder
 * deletes the files.
 */
#include "tests/support/temp_folder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/paths.h"
#include "platform/registry.h"

namespace qz::test {

TempFolder::TempFolder()
{
    const char* base = std::getenv("TMPDIR");
    // With TMPDIR=/var/x this gives "/var/x/qztest-XXXXXX"; mkdtemp replaces the Xs in place, so
    // pattern then holds the real path.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qztest-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempFolder::~TempFolder()
{
    // The error_code overloads report failures without throwing, which a destructor must not do.
    std::error_code ec;
    // Restore write permission first, so read-only fixtures can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // permissions() follows symlinks, so a link is skipped to keep its target outside the
        // folder unchanged.
        if (!it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(m_path, ec);
}

TempProgramFolder::TempProgramFolder()
    : m_program(m_temp.path() + "/program"), m_home(m_temp.path() + "/home")
{
    for (const char* sub : {"Vdb", "Plugins", "_LOG", "_RESTORE/Adware", "_RESTORE/Virus",
                            "_RESTORE/Gabage", "Registry"})
        std::filesystem::create_directories(m_program + "/" + sub);
    std::filesystem::create_directories(m_home + "/.config");
    setenv("HOME", m_home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (m_home + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (m_home + "/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (m_home + "/.cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (m_home + "/.local/state").c_str(), 1);
    paths::overrideProgramFolder(m_program);
    registry::overrideHivePaths(m_program + "/Registry/machine.db",
                                m_home + "/.config/brevanthorix/user.db");
}

TempProgramFolder::~TempProgramFolder()
{
    // The store is closed while its files still exist; m_temp is destroyed after this body has
    // run.
    registry::closeStore();
    const char* real = std::getenv("QZ_TEST_PROGRAM_DIR");
    paths::overrideProgramFolder(real ? real : "");
    registry::overrideHivePaths({}, {});
}

bool writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace qz::test
