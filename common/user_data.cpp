#include "common/user_data.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/backup_format.h"
#include "common/unique_fd.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace qz::userdata {
namespace {

constexpr const char* kProductFolderName = "brevanthorix";
constexpr const char* kSettingsFileName = "QzFree.ini";
constexpr const char* kLogFolderName = "_LOG";
constexpr const char* kScheduleFileName = "Schedule.sdl";
// The shipped defaults are a small text; anything far larger is not taken.
constexpr std::size_t kMaxShippedSettingsBytes = 1u << 20;

// -1: ask the file system; 0 / 1: decided by a test.
std::atomic<int> g_ownership{-1};

void setError(std::string* error, std::string text)
{
    if (error)
        *error = std::move(text);
}

// Creates one folder 0700 and checks what is there: a folder (a link is followed) owned by us.
bool privateStep(const std::string& path, std::string* error)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        setError(error, path + ": " + std::strerror(errno));
        return false;
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st
    {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        setError(error, path + ": not a folder");
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        setError(error, path + ": belongs to another user");
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 07700) != 0) {
        setError(error, path + ": cannot be made private: " + std::strerror(errno));
        return false;
    }
    return true;
}

// Copies the shipped settings as this user's first QzFree.ini; the shipped file is only read.
void copyShippedSettings(const std::string& target)
{
    struct stat st
    {};
    if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT)
        return;
    std::string bytes;
    std::uint64_t size = 0;
    if (!backup::readFilePrefix(shippedSettingsFile(), kMaxShippedSettingsBytes + 1, bytes,
                                &size) ||
        size > kMaxShippedSettingsBytes)
        return;
    std::string temporary = target + ".XXXXXX";
    UniqueFd out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!out)
        return;
    bool written = files::writeAll(out.get(), bytes.data(), bytes.size()) &&
                   ::fdatasync(out.get()) == 0 && out.reset();
    // link() never replaces: a settings file made meanwhile by another start stays.
    if (written && ::link(temporary.c_str(), target.c_str()) != 0 && errno != EEXIST)
        written = false; // the defaults stay where they are; the readers' own defaults apply
    ::unlink(temporary.c_str());
}

} // namespace

bool ownsProgramFolder()
{
    if (const int decided = g_ownership.load(); decided >= 0)
        return decided == 1;
    struct stat st
    {};
    // A program folder that cannot be looked at is no folder of ours.
    return ::stat(paths::programFolder().c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

void overrideOwnership(std::optional<bool> owns)
{
    g_ownership.store(owns ? (*owns ? 1 : 0) : -1);
}

std::string settingsFolder()
{
    return ownsProgramFolder() ? paths::programFolder()
                               : paths::join(paths::configHome(), kProductFolderName);
}

std::string settingsFile()
{
    return paths::join(settingsFolder(), kSettingsFileName);
}

std::string shippedSettingsFile()
{
    return paths::join(paths::programFolder(), kSettingsFileName);
}

std::string dataFolder()
{
    return ownsProgramFolder() ? paths::programFolder()
                               : paths::join(paths::dataHome(), kProductFolderName);
}

std::string logFolder()
{
    return paths::join(dataFolder(), kLogFolderName);
}

std::string scheduleFile()
{
    return paths::join(dataFolder(), kScheduleFileName);
}

std::string restoreRoot()
{
    return paths::join(dataFolder(), backup::kRestoreFolderName);
}

std::string serviceRestoreRoot()
{
    return paths::join(paths::programFolder(), backup::kRestoreFolderName);
}

std::vector<std::string> restoreRoots()
{
    std::vector<std::string> roots{restoreRoot()};
    if (std::string service = serviceRestoreRoot(); service != roots.front())
        roots.push_back(std::move(service));
    return roots;
}

bool ensurePrivateFolder(const std::string& path, std::string* error)
{
    if (path.empty() || path[0] != '/') {
        setError(error, "no absolute folder: " + path);
        return false;
    }
    struct stat st
    {};
    if (::stat(path.c_str(), &st) != 0) {
        // Missing parents (an XDG base folder) are made private too, as the XDG rules ask.
        const std::string parent(paths::parentFolder(path));
        if (!parent.empty() && parent != path && ::stat(parent.c_str(), &st) != 0 &&
            !ensurePrivateFolder(parent, error))
            return false;
    }
    return privateStep(path, error);
}

bool prepare(std::string* error)
{
    if (ownsProgramFolder())
        return true;
    const std::string data = dataFolder();
    const std::string restore = restoreRoot();
    for (const std::string& folder : {settingsFolder(), data, logFolder(), restore,
                                      paths::join(restore, backup::kAdwareFolderName),
                                      paths::join(restore, backup::kVirusFolderName),
                                      paths::join(restore, backup::kGabageFolderName)})
        if (!ensurePrivateFolder(folder, error))
            return false;
    copyShippedSettings(settingsFile());
    return true;
}

} // namespace qz::userdata
