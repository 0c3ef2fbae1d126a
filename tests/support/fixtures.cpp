/*
 * Supplies test bytes, the program folder, a polling wait and a private runtime folder. The
 * runtime folder's path is passed on through the environment, so it must be set up before child
 * processes start.
 */
#include "tests/support/fixtures.h"

#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"

namespace qz::test {

namespace {

// Each byte XOR 0x3C.
constexpr unsigned char kEncodedEicar[] = {
    0x64, 0x09, 0x73, 0x1d, 0x6c, 0x19, 0x7c, 0x7d, 0x6c, 0x67, 0x08, 0x60, 0x6c, 0x66,
    0x64, 0x09, 0x08, 0x14, 0x6c, 0x62, 0x15, 0x0b, 0x7f, 0x7f, 0x15, 0x0b, 0x41, 0x18,
    0x79, 0x75, 0x7f, 0x7d, 0x6e, 0x11, 0x6f, 0x68, 0x7d, 0x72, 0x78, 0x7d, 0x6e, 0x78,
    0x11, 0x7d, 0x72, 0x68, 0x75, 0x6a, 0x75, 0x6e, 0x69, 0x6f, 0x11, 0x68, 0x79, 0x6f,
    0x68, 0x11, 0x7a, 0x75, 0x70, 0x79, 0x1d, 0x18, 0x74, 0x17, 0x74, 0x16};

} // namespace

std::string eicar()
{
    std::string bytes;
    for (const unsigned char byte : kEncodedEicar)
        bytes.push_back(static_cast<char>(byte ^ 0x3C));
    return bytes;
}

std::string builtProgramFolder()
{
    const char* folder = std::getenv("QZ_TEST_PROGRAM_DIR");
    return folder && *folder ? folder : QZ_BUILT_PROGRAM_DIR;
}

bool eventually(const std::function<bool()>& condition, int ms, int stepMs)
{
    for (int waited = 0; waited < ms; waited += stepMs) {
        if (condition())
            return true;
        ::usleep(static_cast<useconds_t>(stepMs) * 1000);
    }
    // One last check after the waiting is used up, so ms = 0 still tests the condition once; with
    // 10000 and 10 there are up to 1001 checks.
    return condition();
}

OwnRuntimeFolder::OwnRuntimeFolder()
{
    if (::geteuid() != 0 || std::getenv(paths::kRootRuntimeFolderVariable))
        return;
    std::string pattern = "/tmp/qz-run-XXXXXX";
    // mkdtemp creates the folder with mode 0700; 0755 lets processes of other users enter it.
    if (!::mkdtemp(pattern.data()) || ::chmod(pattern.c_str(), 0755) != 0)
        return;
    m_path = pattern;
    ::setenv(paths::kRootRuntimeFolderVariable, m_path.c_str(), 1);
}

OwnRuntimeFolder::~OwnRuntimeFolder()
{
    // An empty path means the constructor set nothing up, so a folder inherited from a parent
    // process is left alone.
    if (m_path.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

} // namespace qz::test
