/*
 * Brings the ClamAV databases of one folder up to date through libfreshclam and publishes the
 * result. readSettings and targetFor supply what to fetch and where it goes; runUpdate then takes
 * the folder's lock, downloads and collects an Outcome, which writeReports turns into the report,
 * engine date, status and log files. A normal user of a system installation goes through
 * updateAsUser, which first asks systemd to start the root unit and reads its status file, and
 * falls back to runUpdate on a private folder. Failures travel as text in the Outcome or in an
 * error string.
 */
#include "components/QzFUp/updater.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clamav.h>
// libfreshclam.h declares C functions without extern "C" of its own.
extern "C" {
#include <libfreshclam.h>
}

#include "common/user_data.h"
#include "platform/debug.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/window.h"
#include "records/write_log.h"

namespace qz::fup {

namespace {

constexpr char kLockFileName[] = ".QzFUp.lock";
// kTempTemplate has to begin with this prefix, or removeStaleTempFolders would not find the
// folders mkdtemp makes from it.
constexpr char kTempPrefix[] = ".QzFUp-tmp-";
constexpr char kTempTemplate[] = ".QzFUp-tmp-XXXXXX";
constexpr char16_t kLogName[] = u"업데이트";

void log(const std::string& line)
{
    debug::output("QzFUp: " + line);
}

void setError(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
}

// Reads a text value in two calls, first its size and then its data. nullopt stands for a missing
// value, another type or a failed read, and readSettings then keeps its default.
std::optional<std::string> stringSetting(HKEY key, const char16_t* name)
{
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::nullopt;
    // Sizes are in bytes. One unit is added for values stored without a closing NUL: 6 bytes give
    // a buffer of 4 units.
    std::u16string value(size / sizeof(char16_t) + 1, u'\0');
    DWORD bytes = static_cast<DWORD>(value.size() * sizeof(char16_t));
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                         &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    value.resize(text::boundedLength(value.data(), bytes / sizeof(char16_t)));
    return text::toUtf8(value);
}

std::optional<DWORD> numberSetting(HKEY key, const char16_t* name)
{
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD)
        return std::nullopt;
    return value;
}

// "host" alone means an https mirror, as freshclam reads its DatabaseMirror lines.
std::string mirrorAddress(const std::string& mirror)
{
    if (mirror.find("://") != std::string::npos)
        return mirror;
    return "https://" + mirror;
}

bool makeFolder(const std::string& folder, std::string* error)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        setError(error, folder + ": " + ec.message());
        return false;
    }
    // create_directories accepts a link to a folder; lstat looks at the link itself and so refuses
    // it.
    struct stat st = {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        setError(error, folder + " is not a folder");
        return false;
    }
    return true;
}

// Removes what an earlier, killed run left: only our own temporary folders.
void removeStaleTempFolders(const std::string& databaseFolder)
{
    // The caller must hold the folder's lock, or this would delete the working folder of a running
    // update.
    DIR* dir = ::opendir(databaseFolder.c_str());
    if (!dir)
        return;
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir))
        if (std::strncmp(entry->d_name, kTempPrefix, sizeof kTempPrefix - 1) == 0)
            stale.push_back(paths::join(databaseFolder, entry->d_name));
    ::closedir(dir);
    for (const std::string& folder : stale) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
}

// The lock of one database folder, released by the kernel when the process ends.
class FolderLock
{
public:
    explicit FolderLock(const std::string& folder)
    {
        const std::string path = paths::join(folder, kLockFileName);
        // O_NOFOLLOW refuses a link in place of the lock file, and O_CLOEXEC keeps the descriptor,
        // and the lock with it, out of programs started later. The file stays after the lock is
        // released: if it were deleted, two processes could hold locks on two different files of
        // the same name.
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            m_error = path + ": " + std::strerror(errno);
            return;
        }
        // LOCK_NB fails at once instead of waiting. EWOULDBLOCK means somebody else holds the
        // lock, which runUpdate reports as Busy; other errors count as Failed.
        if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            m_busy = errno == EWOULDBLOCK;
            m_error = m_busy ? "another update is running" : path + ": " + std::strerror(errno);
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~FolderLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool held() const { return m_fd >= 0; }
    bool busy() const { return m_busy; }
    const std::string& error() const { return m_error; }

private:
    int m_fd = -1;
    bool m_busy = false;
    std::string m_error;
};

// A NULL-terminated char* array over strings that outlive it.
std::vector<char*> cList(std::vector<std::string>& items)
{
    // The pointers lead into the strings' own buffers, so items must not grow or change while the
    // list is in use. The closing null is not part of the count handed to the library.
    std::vector<char*> list;
    for (std::string& item : items)
        list.push_back(item.data());
    list.push_back(nullptr);
    return list;
}

// Reads the local file of a database: its name, version, signatures and build time.
void readLocalDatabase(const std::string& folder, DatabaseResult& result)
{
    result.file.clear();
    // The first regular file with a readable header wins, and .cld is tried before .cvd. Without
    // one, file stays empty, which the reports take as no database.
    for (const char* extension : {".cld", ".cvd"}) {
        const std::string name = result.name + extension;
        const std::string path = paths::join(folder, name);
        struct stat st = {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (cl_cvd* head = cl_cvdhead(path.c_str())) {
            result.file = name;
            result.version = head->version;
            result.signatures = head->sigs;
            result.stime = static_cast<std::time_t>(head->stime);
            result.buildTime = head->time ? head->time : "";
            cl_cvdfree(head);
            return;
        }
    }
}

// The error lines libfreshclam wrote to its log, for the report.
std::vector<std::string> freshclamErrors(const std::string& logFile)
{
    std::vector<std::string> lines;
    std::ifstream in(logFile);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t at = line.find("ERROR: ");
        if (at != std::string::npos)
            lines.push_back(line.substr(at + 7));
    }
    return lines;
}

std::string describe(fc_error_t code)
{
    const char* text = fc_strerror(code);
    return text ? text : "error " + std::to_string(static_cast<int>(code));
}

bool isNetworkFailure(fc_error_t code)
{
    return code == FC_ECONNECTION || code == FC_EFAILEDGET || code == FC_ERETRYLATER ||
           code == FC_EMIRRORNOTSYNC;
}

std::string urlDatabaseName(const std::string& url)
{
    // Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole text is kept. A
    // path ending in "lists/extra.ndb" gives "extra".
    std::string name = url.substr(url.find_last_of('/') + 1);
    const std::size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string parentOf(const std::string& path)
{
    // "/a/b" gives "/a", "/a" gives "/" and "a" gives ".".
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string asctimeText(std::time_t time)
{
    std::tm local = {};
    ::localtime_r(&time, &local);
    char buffer[64] = {};
    std::strftime(buffer, sizeof buffer, "%a %b %e %H:%M:%S %Y", &local);
    return buffer;
}

} // namespace

std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> items;
    std::string item;
    // The added space ends the last item. "a, b;;c" gives a, b and c, since empty items are
    // skipped.
    for (const char c : text + " ") {
        if (c == ' ' || c == ',' || c == ';' || c == '\t' || c == '\n' || c == '\r') {
            if (!item.empty())
                items.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    return items;
}

Settings readSettings()
{
    // A missing key leaves the defaults of Settings, and below each value replaces its default
    // only when it is present and passes its check.
    Settings settings;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return settings;
    if (auto value = stringSetting(key, u"Databases")) {
        std::vector<std::string> list = splitList(*value);
        // A name is a file name below the database folder, nothing more.
        std::erase_if(list, [](const std::string& name) {
            return name.find('/') != std::string::npos || name.starts_with('.');
        });
        if (!list.empty())
            settings.databases = list;
    }
    if (auto value = stringSetting(key, u"DatabaseMirror"); value && !splitList(*value).empty())
        settings.mirrors = splitList(*value);
    if (auto value = stringSetting(key, u"PrivateMirror"))
        settings.privateMirrors = splitList(*value);
    if (auto value = stringSetting(key, u"DatabaseCustomURL"))
        settings.customUrls = splitList(*value);
    // An empty text turns the DNS check in runUpdate off.
    if (auto value = stringSetting(key, u"DNSDatabaseInfo"))
        settings.dnsDatabaseInfo = (*value == "no" || *value == "NO") ? std::string() : *value;
    if (auto value = numberSetting(key, u"ScriptedUpdates"))
        settings.scriptedUpdates = *value != 0;
    if (auto value = numberSetting(key, u"ConnectTimeout"); value && *value > 0)
        settings.connectTimeoutSeconds = *value;
    if (auto value = numberSetting(key, u"ReceiveTimeout"); value && *value > 0)
        settings.receiveTimeoutSeconds = *value;
    if (auto value = numberSetting(key, u"MaxAttempts"); value && *value > 0)
        settings.maxAttempts = std::min<DWORD>(*value, 10);
    if (auto value = stringSetting(key, u"HTTPProxyServer"))
        settings.proxyServer = *value;
    // The limit lets runUpdate narrow the port to 16 bits without loss.
    if (auto value = numberSetting(key, u"HTTPProxyPort"); value && *value < 65536)
        settings.proxyPort = *value;
    RegCloseKey(key);
    return settings;
}

Target defaultTarget()
{
    return targetFor(::geteuid() == 0, userdata::ownsProgramFolder());
}

// Root and the owner of the program folder update the shared databases in it; others get the same
// layout below their own data folder. The root flag also selects the stricter folder checks in
// runUpdate.
Target targetFor(bool root, bool ownsProgramFolder)
{
    Target target;
    const std::string program = paths::programFolder();
    target.root = root;
    if (root || ownsProgramFolder) {
        target.databaseFolder = paths::join(program, "Vdb");
        target.reportFile = paths::join(program, kReportFileName);
        target.engineDateFile = paths::join(program, kEngineDateFolder, kEngineDateFileName);
        target.logFolder = paths::join(program, records::kLogFolderName);
        target.statusFile = paths::join(program, kEngineDateFolder, kStatusFileName);
    } else {
        const std::string data = paths::join(paths::dataHome(), "brevanthorix");
        std::string error;
        // A failure is only logged here; runUpdate stops later if the database folder cannot be
        // made.
        if (!userdata::ensurePrivateFolder(data, &error))
            log(error);
        target.databaseFolder = paths::join(data, "Vdb");
        target.reportFile = paths::join(data, kReportFileName);
        target.engineDateFile = paths::join(data, kEngineDateFolder, kEngineDateFileName);
        target.logFolder = paths::join(data, records::kLogFolderName);
        target.statusFile = paths::join(data, kEngineDateFolder, kStatusFileName);
    }
    return target;
}

// Checks that a folder and each one above it belong to root and cannot be written by group or
// others. Empty means it passed; otherwise the text names the first folder that did not.
std::string untrustedFolderReason(const std::string& folder)
{
    // Resolving links first makes the walk go through the real folders. The returned buffer comes
    // from malloc, so it is freed once copied.
    char* real = ::realpath(folder.c_str(), nullptr);
    if (!real)
        return folder + ": " + std::strerror(errno);
    std::string path = real;
    std::free(real);
    bool first = true;
    while (true) {
        struct stat st = {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return path + " is not a folder";
        const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        // In a sticky folder others can add names but not rename or delete root's, so it may stand
        // above: mode 1777 passes as a parent and fails as the folder itself.
        if (st.st_uid != 0 || (othersWrite && (first || !(st.st_mode & S_ISVTX))))
            return path + " can be changed by others than root";
        if (path == "/")
            return {};
        first = false;
        const std::size_t slash = path.find_last_of('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
}

// Runs one update from folder check to clean-up. The order is fixed: the folder has to exist
// before its lock file can, the lock has to be held before old temporary folders are removed, and
// the log has to be read before the folder that holds it goes. The lock lasts until the function
// returns.
Outcome runUpdate(const Settings& settings, const Target& target, const Progress& progress)
{
    Outcome outcome;
    // The exits of this function go through here, so the outcome has a status and an end time and
    // the window gets an index equal to total, its sign for finishing.
    auto finish = [&](Outcome::Status status) {
        outcome.status = status;
        outcome.finished = std::time(nullptr);
        if (progress)
            progress(settings.databases.size(), settings.databases.size(), {});
        return outcome;
    };
    const std::string& folder = target.databaseFolder;
    if (folder.empty() || folder[0] != '/') {
        outcome.error = "no database folder";
        return finish(Outcome::Status::Failed);
    }
    if (target.root) {
        // Made only below a folder root alone may change.
        struct stat st = {};
        if (::lstat(folder.c_str(), &st) != 0) {
            // The parent is checked before anything is made in it, and mkdir makes one level only.
            const std::string parent = parentOf(folder);
            if (const std::string why = untrustedFolderReason(parent); !why.empty()) {
                outcome.error = why;
                return finish(Outcome::Status::Failed);
            }
            if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
                outcome.error = folder + ": " + std::strerror(errno);
                return finish(Outcome::Status::Failed);
            }
        }
        if (const std::string why = untrustedFolderReason(folder); !why.empty()) {
            outcome.error = why;
            return finish(Outcome::Status::Failed);
        }
    } else if (!makeFolder(folder, &outcome.error)) {
        return finish(Outcome::Status::Failed);
    }

    FolderLock lock(folder);
    if (!lock.held()) {
        outcome.error = lock.error();
        return finish(lock.busy() ? Outcome::Status::Busy : Outcome::Status::Failed);
    }
    removeStaleTempFolders(folder);
    // mkdtemp writes the final name over the X characters in this string. The folder lies inside
    // the database folder and so is covered by the same lock.
    std::string temp = paths::join(folder, kTempTemplate);
    if (!::mkdtemp(temp.data())) {
        outcome.error = "cannot make a temporary folder in " + folder + ": " + std::strerror(errno);
        return finish(Outcome::Status::Failed);
    }
    const std::string logFile = paths::join(temp, "freshclam.log");

    cl_init(CL_INIT_DEFAULT);
    fc_config config = {};
    config.msgFlags = FC_CONFIG_MSG_QUIET | FC_CONFIG_MSG_NOWARN;
    config.logFlags = 0;
    // readSettings drops zeros, but Settings can be filled in other ways, so the lower bound of 1
    // is applied again.
    config.maxAttempts = std::max(1u, settings.maxAttempts);
    config.connectTimeout = std::max(1u, settings.connectTimeoutSeconds);
    config.requestTimeout = std::max(1u, settings.receiveTimeoutSeconds);
    config.logFile = logFile.c_str();
    config.databaseDirectory = folder.c_str();
    config.tempDirectory = temp.c_str();
    if (!settings.proxyServer.empty()) {
        config.proxyServer = settings.proxyServer.c_str();
        config.proxyPort = static_cast<std::uint16_t>(settings.proxyPort);
    }
    const fc_error_t init = fc_initialize(&config);
    if (init != FC_SUCCESS) {
        outcome.error = "libfreshclam: " + describe(init);
        std::error_code ec;
        std::filesystem::remove_all(temp, ec);
        return finish(Outcome::Status::Failed);
    }

    // Private mirrors replace the public ones altogether; the two lists are not mixed.
    const bool privateMirror = !settings.privateMirrors.empty();
    std::vector<std::string> servers;
    for (const std::string& mirror : privateMirror ? settings.privateMirrors : settings.mirrors)
        servers.push_back(mirrorAddress(mirror));
    std::vector<char*> serverList = cList(servers);

    // The DNS check tells the newest versions without a download; a private mirror has none.
    char* dnsUpdateInfo = nullptr;
    if (!privateMirror && !settings.dnsDatabaseInfo.empty()) {
        char* newVersion = nullptr;
        // A failed query is no error: with a null pointer here the databases are updated without
        // the DNS answer. newVersion is not used, just freed.
        if (fc_dns_query_update_info(settings.dnsDatabaseInfo.c_str(), &dnsUpdateInfo,
                                     &newVersion) != FC_SUCCESS)
            dnsUpdateInfo = nullptr;
        std::free(newVersion);
    }

    bool anyFailed = false;
    const std::size_t total = settings.databases.size();
    for (std::size_t i = 0; i < total; ++i) {
        DatabaseResult result;
        result.name = settings.databases[i];
        if (progress)
            progress(i, total, result.name);
        int updated = 0;
        // A failure does not end the loop, so the remaining databases still get their turn.
        const fc_error_t rc =
            fc_update_database(result.name.c_str(), serverList.data(),
                               static_cast<std::uint32_t>(servers.size()), privateMirror ? 1 : 0,
                               dnsUpdateInfo, settings.scriptedUpdates ? 1 : 0, nullptr, &updated);
        if (rc != FC_SUCCESS && rc != FC_UPTODATE) {
            result.failed = true;
            anyFailed = true;
            result.error = describe(rc);
            outcome.noNetwork = outcome.noNetwork || isNetworkFailure(rc);
        }
        result.updated = rc == FC_SUCCESS && updated != 0;
        // Read even after a failure, so the report names the version that is still in place.
        readLocalDatabase(folder, result);
        outcome.updatedCount += result.updated ? 1 : 0;
        outcome.databases.push_back(result);
    }
    std::free(dnsUpdateInfo);

    for (const std::string& url : settings.customUrls) {
        DatabaseResult result;
        result.name = urlDatabaseName(url);
        int updated = 0;
        const fc_error_t rc = fc_download_url_database(url.c_str(), nullptr, &updated);
        if (rc != FC_SUCCESS && rc != FC_UPTODATE) {
            result.failed = true;
            anyFailed = true;
            result.error = url + ": " + describe(rc);
            outcome.noNetwork = outcome.noNetwork || isNetworkFailure(rc);
        }
        result.updated = rc == FC_SUCCESS && updated != 0;
        readLocalDatabase(folder, result);
        outcome.updatedCount += result.updated ? 1 : 0;
        outcome.databases.push_back(result);
    }
    fc_cleanup();

    // libfreshclam's own words go with the failures they explain.
    const std::vector<std::string> errors = freshclamErrors(logFile);
    // Errors logged by an attempt that later succeeded are left out when nothing failed in the
    // end.
    if (anyFailed && !errors.empty()) {
        std::string joined;
        for (const std::string& line : errors)
            joined += (joined.empty() ? "" : "; ") + line;
        outcome.error = joined;
    }
    std::error_code ec;
    std::filesystem::remove_all(temp, ec);

    // One updated database outweighs failures of others: with one updated and one failed the
    // status is Updated, and the failure stays in its own result.
    if (outcome.updatedCount > 0)
        return finish(Outcome::Status::Updated);
    return finish(anyFailed ? Outcome::Status::Failed : Outcome::Status::UpToDate);
}

std::string resultLine(const Outcome& outcome)
{
    switch (outcome.status) {
    case Outcome::Status::Updated:
        return text::format("%u개의 항목이 업데이트 되었습니다.", outcome.updatedCount);
    case Outcome::Status::UpToDate:
        return "최신 버전의 데이터베이스를 사용하고 있습니다.";
    case Outcome::Status::Busy:
        return "다른 업데이트가 진행 중입니다.";
    case Outcome::Status::Failed:
        break;
    }
    if (outcome.noNetwork)
        return "업데이트 서버에 연결할 수 없습니다. 기존 데이터베이스를 그대로 사용합니다.";
    return "업데이트에 실패했습니다. 기존 데이터베이스를 그대로 사용합니다.";
}

std::string reportText(const Outcome& outcome)
{
    std::string out = "Brevanthorix 업데이트 결과\n";
    out += "업데이트 시각: " + asctimeText(outcome.finished) + "\n";
    out += "결과: " + resultLine(outcome) + "\n\n";
    for (const DatabaseResult& db : outcome.databases) {
        std::string state = db.failed ? "실패" : (db.updated ? "업데이트됨" : "최신");
        out += db.name + ": " + state;
        if (!db.file.empty())
            out += text::format(" (%s, 버전 %u, 시그니처 %u개, 빌드 %s)", db.file.c_str(),
                                db.version, db.signatures, db.buildTime.c_str());
        else
            out += " (데이터베이스 없음)";
        out += "\n";
        if (!db.error.empty())
            out += "  오류: " + db.error + "\n";
    }
    if (!outcome.error.empty())
        out += "\n오류: " + outcome.error + "\n";
    return out;
}

// newest is the build time of a database, not the time of the run, which reportText gives instead.
std::string engineDateText(std::time_t newest, unsigned long long signatures)
{
    return "Update time: " + asctimeText(newest) +
           "\nSignature number: " + std::to_string(signatures) + "\n";
}

// Replaces a file in one step: the text goes to a temporary file in the same folder, which is then
// renamed over the target. A reader sees the old content or the new, not a part, and a failure
// leaves the old file in place.
bool writeFileWhole(const std::string& path, const std::string& text, std::string* error)
{
    const std::string folder = parentOf(path);
    const std::string name = path.substr(path.find_last_of('/') + 1);
    const int dir = ::open(folder.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (dir < 0) {
        setError(error, folder + ": " + std::strerror(errno));
        return false;
    }
    std::random_device random;
    const std::string temp = "." + name + ".tmp-" + std::to_string(::getpid()) + "-" +
                             std::to_string(random() & 0xFFFFFF);
    const int fd =
        ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        setError(error, path + ": " + std::strerror(errno));
        ::close(dir);
        return false;
    }
    bool ok = true;
    // write may take only a part: of 10 bytes a first call may take 6, and the next starts at
    // offset 6. EINTR repeats the call, and a result of 0 counts as failure.
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // The data is forced to disk before the rename, or a crash could leave the new name with
    // missing content.
    ok = ok && ::fsync(fd) == 0;
    // close comes first in the condition, so the descriptor is closed after an earlier failure
    // too.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::renameat(dir, temp.c_str(), dir, name.c_str()) == 0;
    if (!ok) {
        setError(error, path + ": " + std::strerror(errno));
        ::unlinkat(dir, temp.c_str(), 0);
    }
    ::close(dir);
    return ok;
}

// Writes the outputs one after another; one that fails does not stop the rest, and error keeps the
// last reason. An empty path in target skips its output, and for Busy nothing beyond the report
// file is written.
bool writeReports(const Outcome& outcome, const Target& target, std::string* error)
{
    bool ok = true;
    std::string why;
    if (!target.reportFile.empty() &&
        (!makeFolder(parentOf(target.reportFile), &why) ||
         !writeFileWhole(target.reportFile, reportText(outcome), &why))) {
        ok = false;
        setError(error, why);
    }

    // The engine date: the newest database that is there, and every signature of the folder.
    std::time_t newest = 0;
    for (const DatabaseResult& db : outcome.databases)
        if (!db.file.empty())
            newest = std::max(newest, db.stime);
    // Without a readable database newest is 0 and the old engine date file stays.
    if (newest > 0 && !target.engineDateFile.empty() && outcome.status != Outcome::Status::Busy) {
        unsigned signatures = 0;
        // This counts the whole folder, including files this run did not handle. If it fails, the
        // counts from the headers are added up instead.
        if (cl_countsigs(target.databaseFolder.c_str(), CL_COUNTSIGS_ALL, &signatures) !=
            CL_SUCCESS) {
            signatures = 0;
            for (const DatabaseResult& db : outcome.databases)
                signatures += db.signatures;
        }
        if (!makeFolder(parentOf(target.engineDateFile), &why) ||
            !writeFileWhole(target.engineDateFile, engineDateText(newest, signatures), &why)) {
            ok = false;
            setError(error, why);
        }
    }

    // After a run on the root side, updateAsUser in the user's process reads this file back
    // through readStatus.
    if (!target.statusFile.empty() && outcome.status != Outcome::Status::Busy &&
        (!makeFolder(parentOf(target.statusFile), &why) ||
         !writeFileWhole(target.statusFile, statusText(outcome), &why))) {
        ok = false;
        setError(error, why);
    }

    if (!target.logFolder.empty() && outcome.status != Outcome::Status::Busy) {
        for (const DatabaseResult& db : outcome.databases) {
            if (db.updated)
                records::WriteLog(
                    target.logFolder,
                    {records::kLogUpdate, 2, kLogName,
                     text::fromUtf8(text::format("%s 업데이트 (버전 %u, 시그니처 %u개)",
                                                 db.name.c_str(), db.version, db.signatures))});
            else if (db.failed)
                records::WriteLog(target.logFolder,
                                  {records::kLogUpdate, 1, kLogName,
                                   text::fromUtf8(db.name + " 업데이트 실패: " + db.error)});
        }
        if (outcome.status == Outcome::Status::Failed)
            records::WriteLog(target.logFolder, {records::kLogUpdate, 1, kLogName,
                                                 text::fromUtf8(resultLine(outcome))});
    }
    return ok;
}

// One word and a count, such as "updated 3" or "nonetwork 0". readStatus compares the same words,
// so the two functions have to change together.
std::string statusText(const Outcome& outcome)
{
    const char* word = "failed";
    switch (outcome.status) {
    case Outcome::Status::Updated:
        word = "updated";
        break;
    case Outcome::Status::UpToDate:
        word = "uptodate";
        break;
    case Outcome::Status::Busy:
        word = "busy";
        break;
    case Outcome::Status::Failed:
        word = outcome.noNetwork ? "nonetwork" : "failed";
        break;
    }
    return std::string(word) + " " + std::to_string(outcome.updatedCount) + "\n";
}

Outcome readStatus(const std::string& path)
{
    Outcome outcome;
    outcome.finished = std::time(nullptr);
    std::ifstream in(path);
    std::string word;
    long long count = -1;
    // A missing or malformed file and a count outside 0 to 1000 end here with an error and the
    // default status.
    if (!(in >> word >> count) || count < 0 || count > 1000) {
        outcome.error = "no update status in " + path;
        return outcome;
    }
    outcome.updatedCount = static_cast<unsigned>(count);
    // "updated 0" contradicts itself and falls through to the unknown status at the end.
    if (word == "updated" && count > 0)
        outcome.status = Outcome::Status::Updated;
    else if (word == "uptodate")
        outcome.status = Outcome::Status::UpToDate;
    else if (word == "nonetwork")
        outcome.noNetwork = true;
    else if (word != "failed")
        outcome.error = "unknown update status in " + path;
    return outcome;
}

// Starts the root unit through systemctl and waits for that command. False, with a reason in
// error, sends updateAsUser to the private copy.
bool requestRootUpdate(std::string& error)
{
    const char* tool = ::access("/usr/bin/systemctl", X_OK) == 0 ? "/usr/bin/systemctl"
                       : ::access("/bin/systemctl", X_OK) == 0   ? "/bin/systemctl"
                                                                 : nullptr;
    struct stat st = {};
    // This folder exists when systemd is the running init; the tool alone may be installed without
    // it.
    if (!tool || ::stat("/run/systemd/system", &st) != 0) {
        error = "systemd does not run here";
        return false;
    }
    // No password prompt: either the rule allows it or the private update goes on.
    const char* argv[] = {tool, "--no-ask-password", "start", kRootUpdateUnit, nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    // The process may have other threads, since the window calls this from its worker, so the
    // child keeps to calls allowed after fork: open, dup2, execv and _exit. _exit also leaves the
    // parent's buffered output alone. Status 127 reaches the parent as a failure when execv
    // returns.
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execv(tool, const_cast<char**>(argv));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "the root update unit could not be started";
        return false;
    }
    return true;
}

// Once the root side has accepted, its status file decides the outcome, even if it tells of a
// failure; the private update runs only when there is no requester or it refuses. ranOnRootSide
// tells the caller whether the reports were the root side's job.
Outcome updateAsUser(const Settings& settings, const Target& privateTarget,
                     const std::string& systemStatus, const RootRequester& requester,
                     const Progress& progress, bool* ranOnRootSide)
{
    if (ranOnRootSide)
        *ranOnRootSide = false;
    std::string why;
    if (requester) {
        if (progress)
            progress(0, 1, "system");
        if (requester(why)) {
            if (ranOnRootSide)
                *ranOnRootSide = true;
            if (progress)
                progress(1, 1, {});
            return readStatus(systemStatus);
        }
        log("the root side was not asked (" + why + "): updating the private copy");
    }
    return runUpdate(settings, privateTarget, progress);
}

// 3 updated databases give 3 and an up-to-date run gives 0; Failed and Busy share
// kReportNothingToShow.
std::int32_t reportNumber(const Outcome& outcome)
{
    switch (outcome.status) {
    case Outcome::Status::Updated:
        return static_cast<std::int32_t>(outcome.updatedCount);
    case Outcome::Status::UpToDate:
        return 0;
    case Outcome::Status::Failed:
    case Outcome::Status::Busy:
        break;
    }
    return kReportNothingToShow;
}

bool sendReport(std::int32_t number)
{
    const HWND window = FindWindow(kMainWindowClass, nullptr);
    if (!window)
        return false;
    // data points at the local number, which works because the call waits for the receiver, here
    // for at most 10000 ms.
    COPYDATASTRUCT data;
    data.dwData = kReportCopyData;
    data.cbData = sizeof number;
    data.lpData = &number;
    LRESULT result = 0;
    if (!SendMessageTimeout(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), 10000,
                            &result)) {
        log("the main window did not take the report");
        return false;
    }
    return true;
}

} // namespace qz::fup
