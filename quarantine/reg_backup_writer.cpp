/*
 * Backs up registry values as REGEDIT4 text and then deletes them. BackupAndDeleteValue drives it:
 * it writes the entry through openFile and writeText, flushes it, and only after that opens the
 * key, compares the stored data with the pattern and deletes. openFile creates one file per writer
 * on the first value and does nothing more once it is open; a failed opening is remembered, so
 * later values are neither backed up nor deleted. The regedit4_text functions supply the date,
 * user name and escaped strings that go into the file.
 */
#include "quarantine/reg_backup_writer.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <unistd.h>

#include "common/backup_format.h"
#include "common/user_data.h"
#include "platform/debug.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "quarantine/texts.h"

namespace qz {
namespace {

constexpr std::size_t kMaxEscaped = 1039;
// A value with more data than this fails to read and so stays in the registry.
constexpr DWORD kValueBuffer = 500;
// Files of one second's name that already exist are passed over by this many seconds at most.
constexpr int kNameAttempts = 60;

struct RootEntry
{
    const char* name;
    HKEY key;
};

// The roots in the order they are searched for in a full key path.
const RootEntry* findRoot(const std::string& fullKeyPath, std::size_t& at)
{
    // Each name is looked for anywhere in the path, and the first table entry that occurs wins; at
    // is left at its offset, or at npos when none does.
    static const RootEntry kRoots[] = {
        {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},     {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},   {"HKEY_USERS", HKEY_USERS},
        {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG}, {"HKEY_DYN_DATA", HKEY_DYN_DATA},
    };
    for (const RootEntry& root : kRoots) {
        at = fullKeyPath.find(root.name);
        if (at != std::string::npos)
            return &root;
    }
    return nullptr;
}

std::string strftimeC(const char* format, const std::tm& time)
{
    // Always English, whatever locale the program runs in.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strftime_l returns 0 when the text does not fit; the caller then gets an empty string, as it
    // does without a locale.
    char buffer[120] = {};
    if (!cLocale || strftime_l(buffer, sizeof buffer, format, &time, cLocale) == 0)
        return {};
    return buffer;
}

bool settingsFileReady()
{
    // Only an unknown program path makes this fail. An .ini file that cannot be created is ignored
    // and the result is still true.
    const std::string program = paths::programPath();
    if (program.empty())
        return false;
    // Beside the user's own settings: a system installation's program folder is not the user's.
    std::string settings = paths::join(userdata::settingsFolder(), paths::fileName(program));
    const std::size_t slash = settings.rfind('/');
    // Only a dot after the last slash starts an extension: /home/a.b/tool becomes
    // /home/a.b/tool.ini, and tool.exe becomes tool.ini.
    const std::size_t dot = settings.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        settings.resize(dot);
    settings += ".ini";
    if (::access(settings.c_str(), F_OK) != 0) {
        const int fd = ::open(settings.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::close(fd);
    }
    return true;
}

} // namespace

namespace regedit4_text {

std::string longDate(const std::tm& time)
{
    // The day is put in separately because %d would pad it: February 5, not February 05.
    return strftimeC("%A, %B ", time) + std::to_string(time.tm_mday) +
           strftimeC(", %Y %H:%M:%S", time);
}

std::string nameDateTime(const std::tm& time)
{
    return strftimeC("%Y%m%d %H%M%S", time);
}

// Length of the character that starts at text[i]: a whole UTF-8 sequence, or one byte.
std::size_t characterLength(const std::string& text, std::size_t i)
{
    // Bytes below 0xC0, stray continuation bytes included, count as one. A sequence cut off by the
    // end of the text is shortened to what is left, so the caller moves forward and stays inside
    // the text.
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return std::min(length, text.size() - i);
}

// Doubles the backslashes and cuts at the limit between whole characters, never inside a
// doubled backslash: half a pair would escape the closing quote.
std::string escaped(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = text[i] == '\\' ? 1 : characterLength(text, i);
        const std::size_t added = text[i] == '\\' ? 2 : length;
        // With 1038 bytes in out, a backslash needs 2 and would make 1040, so the text ends at
        // 1038 rather than with half a pair.
        if (out.size() + added > kMaxEscaped)
            break;
        if (text[i] == '\\')
            out += '\\';
        out.append(text, i, length);
        i += length;
    }
    return out;
}

std::string userName()
{
    std::string name;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // pw_name points into buffer, so it is copied to name while buffer still lives.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        name = found->pw_name;
    else if (const char* user = std::getenv("USER"))
        name = user;
    name = std::string(text::cutAtBoundary(name, 255));
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z')
        name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

} // namespace regedit4_text

RegBackupWriter::~RegBackupWriter()
{
    m_file.Close();
}

bool RegBackupWriter::writeText(const std::string& text)
{
    if (!m_file.Write(text.data(), text.size()))
        return false;
    // Counts the header lines too, and only texts that were written in full.
    m_bytesWritten += text.size();
    return true;
}

bool RegBackupWriter::openFile()
{
    if (m_file.IsOpen())
        return true;
    if (m_openFailed)
        return false;
    if (m_userName.empty())
        m_userName = regedit4_text::userName();

    // The header keeps this start time even when the name moves on: with the 22:20:07 name taken,
    // the file is named for 22:20:08 while its header still says 22:20:07.
    m_openTime = std::time(nullptr);
    std::tm local{};
    const bool before1970 = m_openTime < 0 || !localtime_r(&m_openTime, &local);
    const std::string root = userdata::restoreRoot();
    const std::string folder = paths::join(root, backup::kGabageFolderName);
    // The user's own backups are private in a system installation.
    if (userdata::systemInstallation())
        (void)userdata::ensurePrivateFolder(folder);
    else
        paths::makeFolders(folder);

    // One run's file is never written over another's: a name taken in the same second passes
    // on to the next second.
    m_file.SetOpenExisting(false);
    m_file.SetExclusive(true);
    for (int attempt = 0; attempt < kNameAttempts && !m_file.IsOpen(); ++attempt) {
        if (before1970) {
            m_dateTime = quarantine_text::kRegeditFallbackNameTime;
        } else {
            const std::time_t at = m_openTime + attempt;
            std::tm named{};
            localtime_r(&at, &named);
            m_dateTime = regedit4_text::nameDateTime(named);
        }
        // For February 10, 2013 22:20:07 the name is PS20130210 22200718.reg.
        m_path =
            paths::join(folder, text::format("%s%s%d%s", "PS", m_dateTime.c_str(), 18, ".reg"));
        // A name already taken is the only failure that another name can cure.
        if (!m_file.Open(m_path) && errno != EEXIST)
            break;
        // The fallback name has no next second to move on to, so it gets one try.
        if (before1970)
            break;
    }
    if (!m_file.IsOpen()) {
        m_openFailed = true;
        return false;
    }

    const std::string date = before1970 ? std::string(quarantine_text::kRegeditFallbackDate)
                                        : regedit4_text::longDate(local);
    const bool written =
        writeText(quarantine_text::kRegeditHeader) && writeText(quarantine_text::kRegeditTitle) &&
        writeText(text::format(quarantine_text::kRegeditCreatedBy,
                               quarantine_text::kRegeditProgramName,
                               quarantine_text::kRegeditProgramVersion, m_userName.c_str())) &&
        writeText(text::format(quarantine_text::kRegeditCreatedOn, date.c_str()));
    if (!written) {
        m_file.Close();
        m_openFailed = true;
        return false;
    }
    return true;
}

int RegBackupWriter::BackupAndDeleteValue(const std::string& fullKeyPath,
                                          const std::string& valueName,
                                          const std::string& dataPattern)
{
    if (!settingsFileReady()) {
        OutputDebugStringW(text::fromUtf8(quarantine_text::kTraceNoProgramPath).c_str());
        return 0;
    }

    // The entry goes to the file whatever happens to the value; without it nothing is deleted.
    std::string entry = "[" + fullKeyPath + "]\r\n";
    // An empty name means the key's default value, which REGEDIT4 spells @ without quotes.
    entry += valueName.empty() ? std::string("@") : "\"" + regedit4_text::escaped(valueName) + "\"";
    entry += "=";
    const std::string data = regedit4_text::escaped(dataPattern);
    entry += dataPattern.find("dword:") != std::string::npos ? data : "\"" + data + "\"";
    entry += "\r\n";
    // The deletion below depends on all three steps, so a failed write or flush leaves the
    // registry untouched.
    if (!openFile() || !writeText(entry) || !m_file.Flush())
        return 0;

    std::size_t at = 0;
    const RootEntry* root = findRoot(fullKeyPath, at);
    if (!root) {
        OutputDebugStringW(text::fromUtf8(quarantine_text::kTraceNoRoot).c_str());
        return 0;
    }
    // In HKEY_CURRENT_USER\Software the root is at offset 0 and has 17 characters; with the
    // backslash the subkey starts at 18.
    const std::size_t below = at + std::strlen(root->name) + 1;
    const std::string keyPath = below < fullKeyPath.size() ? fullKeyPath.substr(below) : "";

    HKEY key = nullptr;
    if (RegOpenKeyExA(root->key, keyPath.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return 0;
    // The extra byte stays zero, so data that fills all 500 bytes without a NUL still ends as a C
    // string below.
    std::vector<BYTE> buffer(kValueBuffer + 1, 0);
    auto query = [&] {
        std::fill(buffer.begin(), buffer.end(), 0);
        DWORD size = kValueBuffer;
        DWORD type = 0;
        return RegQueryValueExA(key, valueName.c_str(), nullptr, &type, buffer.data(), &size);
    };
    if (query() != ERROR_SUCCESS && query() != ERROR_SUCCESS) {
        RegCloseKey(key);
        return 0;
    }
    std::string current(reinterpret_cast<const char*>(buffer.data()));
    std::erase(current, '"');

    const bool matches = !current.empty() &&
                         (current == dataPattern || current.find(dataPattern) != std::string::npos);
    // Under a SharedDLLs key a named value goes whatever its data says; the default value still
    // has to match the pattern.
    const bool sharedDlls =
        !valueName.empty() && text::asciiUpper(keyPath).find("SHAREDDLLS") != std::string::npos;
    int result = 0;
    if ((matches || sharedDlls) && RegDeleteValueA(key, valueName.c_str()) == ERROR_SUCCESS)
        result = 1;
    RegCloseKey(key);
    return result;
}

} // namespace qz
