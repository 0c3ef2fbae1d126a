#include "components/QzShellScan/shell_scan.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <string_view>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "components/QzSvcClient/channel.h"
#include "components/QzSvcClient/records.h"
#include "components/QzSvcClient/service_control.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace qz::shellscan {
namespace {

using svcclient::LinkStatus;
using svcclient::RequestLink;

// The engine's statuses that a clean answer reports after acting on a file.
constexpr std::int32_t kStatusDeleted = 4;
constexpr std::int32_t kStatusNotDeleted = 6;

constexpr auto kConnectRetry = std::chrono::milliseconds(200);

// --- Texts ---

constexpr const char* kUsage =
    "Usage: QzShellScan [--clean] [--wait SECONDS] [--] PATH...\n"
    "Scans files and folders through the Brevanthorix protection service.\n"
    "  --clean         clean (delete) every infected file after its backup\n"
    "  --wait SECONDS  how long to wait for the service to be ready (default 5)\n"
    "Exit status: 0 nothing found, 1 something found, 2 an error occurred.\n";
constexpr const char* kFoundLine = "%s: %s FOUND\n";
constexpr const char* kRemovedLine = "%s: Removed.\n";
constexpr const char* kNotRemovedLine = "%s: Not removed. (%s)\n";
constexpr const char* kErrorLine = "%s: %s\n";
constexpr const char* kNoteLine = "%s: %s\n";
constexpr const char* kServiceLine = "QzShellScan: %s\n";
constexpr const char* kSummary = "\n----------- SCAN SUMMARY -----------\n"
                                 "Scanned files: %zu\n"
                                 "Infected files: %zu\n";
constexpr const char* kSummaryCleaned = "Cleaned files: %zu\n";
constexpr const char* kSummaryErrors = "Not scanned: %zu\n";

// The file system type of each mounted device, from /proc/self/mountinfo.
std::map<dev_t, std::string> mountTypes()
{
    std::map<dev_t, std::string> types;
    std::FILE* file = std::fopen("/proc/self/mountinfo", "re");
    if (!file)
        return types;
    char* line = nullptr;
    std::size_t capacity = 0;
    while (::getline(&line, &capacity, file) > 0) {
        // "36 35 98:0 /root /mount/point options ... - type source options"
        const std::string_view text(line);
        unsigned major = 0;
        unsigned minor = 0;
        const std::size_t third = text.find(' ', text.find(' ') + 1);
        if (third == std::string_view::npos ||
            std::sscanf(line + third + 1, "%u:%u", &major, &minor) != 2)
            continue;
        const std::size_t dash = text.find(" - ");
        if (dash == std::string_view::npos)
            continue;
        const std::string_view rest = text.substr(dash + 3);
        types[makedev(major, minor)] = std::string(rest.substr(0, rest.find(' ')));
    }
    std::free(line);
    std::fclose(file);
    return types;
}

std::string absolutePath(const std::string& path)
{
    std::string result = path;
    if (result.empty() || result.front() != '/') {
        char buffer[4096];
        const std::string cwd = ::getcwd(buffer, sizeof buffer) ? buffer : "/";
        std::string_view rest(result);
        while (rest.starts_with("./"))
            rest.remove_prefix(2);
        result = rest == "." ? cwd : paths::join(cwd, rest);
    }
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    return result;
}

class Scanner
{
public:
    Scanner(const Options& options, std::FILE* out, std::FILE* err)
        : m_options(options), m_out(out), m_err(err),
          m_scanLink(svcnames::SScanQuery, svcnames::SScanAnswer),
          m_cleanLink(svcnames::SCleanQuery, svcnames::SCleanAnswer), m_mountTypes(mountTypes())
    {}

    int run()
    {
        if (!connect(m_scanLink) || (m_options.clean && !connect(m_cleanLink)))
            return kExitError;
        for (const std::string& path : m_options.paths) {
            if (m_serviceFailed)
                break;
            scanArgument(absolutePath(path), path);
        }
        std::fprintf(m_out, kSummary, m_scanned, m_infected);
        if (m_options.clean)
            std::fprintf(m_out, kSummaryCleaned, m_cleaned);
        if (m_errors)
            std::fprintf(m_out, kSummaryErrors, m_errors);
        std::fflush(m_out);
        if (m_infected)
            return kExitFound;
        return m_errors || m_serviceFailed ? kExitError : kExitClean;
    }

private:
    // Connects, giving a service that is starting the --wait time to get ready.
    bool connect(RequestLink& link)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(m_options.waitSeconds);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const DWORD waitMs = static_cast<DWORD>(std::max<long long>(left.count(), 0));
            // A console has no front end to have the service load its signatures: when they are
            // not loaded yet, ask for it once, then give the load the rest of the wait.
            const LinkStatus status = link.connect(m_stop, m_askedForDatabase ? waitMs : 0);
            if (status == LinkStatus::Ok)
                return true;
            if (status == LinkStatus::NotLoaded && !m_askedForDatabase) {
                m_askedForDatabase = true;
                (void)svcclient::sendControl(svcclient::kControlDatabaseLoad);
                continue;
            }
            if (status == LinkStatus::NotRunning && waitMs > 0) {
                std::this_thread::sleep_for(
                    std::min<std::chrono::milliseconds>(kConnectRetry, left));
                continue;
            }
            std::fprintf(m_err, kServiceLine, svcclient::describe(status));
            std::fflush(m_err);
            return false;
        }
    }

    void error(const std::string& path, const std::string& what)
    {
        ++m_errors;
        std::fprintf(m_err, kErrorLine, path.c_str(), what.c_str());
        std::fflush(m_err);
    }

    void note(const std::string& path, const char* what)
    {
        std::fprintf(m_err, kNoteLine, path.c_str(), what);
        std::fflush(m_err);
    }

    bool onVirtualFileSystem(const struct stat& st) const
    {
        const auto it = m_mountTypes.find(st.st_dev);
        return it != m_mountTypes.end() && files::isVirtualFileSystemType(it->second);
    }

    void scanArgument(const std::string& path, const std::string& given)
    {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            error(given, std::strerror(errno));
            return;
        }
        if (S_ISLNK(st.st_mode)) {
            note(given, "symbolic link, not followed");
            return;
        }
        if (onVirtualFileSystem(st)) {
            note(given, "virtual file system, not scanned");
            return;
        }
        if (S_ISDIR(st.st_mode))
            walkFolder(path);
        else if (S_ISREG(st.st_mode))
            scanFile(path);
        else
            note(given, "not a regular file, not scanned");
    }

    void walkFolder(const std::string& folder)
    {
        // The names are read first and the folder closed before going down, so a deep tree
        // never holds more than one folder open.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            error(folder, std::strerror(errno));
            return;
        }
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            error(folder, std::strerror(errno));
            ::close(fd);
            return;
        }
        std::vector<std::pair<std::string, struct stat>> entries;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat st;
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                error(paths::join(folder, name), std::strerror(errno));
                continue;
            }
            entries.emplace_back(std::string(name), st);
        }
        ::closedir(dir);
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [name, st] : entries) {
            if (m_serviceFailed)
                return;
            const std::string path = paths::join(folder, name);
            if (S_ISDIR(st.st_mode) && !onVirtualFileSystem(st))
                walkFolder(path);
            else if (S_ISREG(st.st_mode))
                scanFile(path);
        }
    }

    void scanFile(const std::string& path)
    {
        // The service refuses what the user could not read; say so instead of seeming clean.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            error(path, std::strerror(errno));
            return;
        }
        ::close(fd);
        const std::u16string widePath = text::fromUtf8(path);
        const auto record = svcclient::formatScanQuery(widePath);
        if (!record) {
            error(path, svcclient::describe(LinkStatus::Invalid));
            return;
        }
        std::u16string firstThreat;
        bool found = false;
        const LinkStatus status = m_scanLink.request(*record, m_stop, [&](std::u16string text) {
            const auto answer = svcclient::parseAnswer(text);
            if (!answer)
                return;
            const std::u16string name = svcclient::threatNameOf(*answer);
            if (!found)
                firstThreat = name;
            found = true;
            std::fprintf(m_out, kFoundLine, text::toUtf8(svcclient::objectPathOf(*answer)).c_str(),
                         text::toUtf8(name).c_str());
            std::fflush(m_out);
        });
        if (status != LinkStatus::Ok) {
            serviceFailed(status);
            return;
        }
        ++m_scanned;
        if (!found)
            return;
        ++m_infected;
        if (m_options.clean)
            cleanFile(path, widePath, firstThreat);
    }

    void cleanFile(const std::string& path, const std::u16string& widePath,
                   const std::u16string& threatName)
    {
        const auto record = svcclient::formatCleanQuery(widePath, threatName);
        if (!record) {
            error(path, svcclient::describe(LinkStatus::Invalid));
            return;
        }
        bool reported = false;
        const LinkStatus status = m_cleanLink.request(*record, m_stop, [&](std::u16string text) {
            const auto answer = svcclient::parseAnswer(text);
            if (!answer || reported)
                return;
            if (answer->first == kStatusDeleted) {
                reported = true;
                ++m_cleaned;
                std::fprintf(m_out, kRemovedLine, path.c_str());
            } else if (answer->first == kStatusNotDeleted) {
                reported = true;
                std::fprintf(m_out, kNotRemovedLine, path.c_str(),
                             answer->third > 0 ? std::strerror(answer->third) : "refused");
            }
            std::fflush(m_out);
        });
        if (status != LinkStatus::Ok)
            serviceFailed(status);
        else if (!reported)
            std::fprintf(m_out, kNotRemovedLine, path.c_str(), "no answer from the service");
    }

    void serviceFailed(LinkStatus status)
    {
        m_serviceFailed = true;
        std::fprintf(m_err, kServiceLine, svcclient::describe(status));
        std::fflush(m_err);
    }

    const Options& m_options;
    std::FILE* m_out;
    std::FILE* m_err;
    sync::LocalEvent m_stop{true};
    RequestLink m_scanLink;
    RequestLink m_cleanLink;
    std::map<dev_t, std::string> m_mountTypes;
    std::size_t m_scanned = 0;
    std::size_t m_infected = 0;
    std::size_t m_cleaned = 0;
    std::size_t m_errors = 0;
    bool m_serviceFailed = false;
    bool m_askedForDatabase = false;
};

} // namespace

std::optional<Options> parseArguments(const std::vector<std::string>& arguments, std::string& error)
{
    Options options;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
            options.paths.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "--clean") {
            options.clean = true;
        } else if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--wait") {
            if (i + 1 == arguments.size()) {
                error = "--wait needs a number of seconds";
                return std::nullopt;
            }
            const std::string& value = arguments[++i];
            unsigned seconds = 0;
            const auto [end, failure] =
                std::from_chars(value.data(), value.data() + value.size(), seconds);
            if (failure != std::errc() || end != value.data() + value.size() || seconds > 3600) {
                error = "--wait needs a number of seconds (0 to 3600): " + value;
                return std::nullopt;
            }
            options.waitSeconds = seconds;
        } else {
            error = "unknown option " + argument;
            return std::nullopt;
        }
    }
    if (options.paths.empty() && !options.help) {
        error = "no file or folder to scan";
        return std::nullopt;
    }
    return options;
}

const char* usage()
{
    return kUsage;
}

int run(const Options& options, std::FILE* out, std::FILE* err)
{
    if (options.help) {
        std::fputs(kUsage, out);
        return kExitClean;
    }
    Scanner scanner(options, out, err);
    return scanner.run();
}

} // namespace qz::shellscan
