/*
 * Matches a user's registry, startup files, preload list and browser cookie stores against the
 * rules of a Database, and cleans single items named in a scan's findings. scanRegistryArea and
 * scanCookieArea send progress and findings through a Reporter; a false return from it means
 * ScanControl was abandoned and ends the work early. A finding carries a handle and an object
 * string with caret-separated parts. cleanItem takes both back, picks a cleaner by handle and
 * splits the object again, so the scanning and cleaning sides must agree on its format. Cleaners
 * return 1 for done, 0 for not done and -1 for a malformed request.
 */
#include "components/QzMcEng/mc_scan.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "components/QzMcEng/QzMcEng.h"
#include "platform/debug.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace qz::mceng {
namespace {

// Both scanRegistryArea and cleanItem walk this list below the home folder, so a name added here
// can be scanned and cleaned without another change.
const char* const kShellFiles[] = {".bashrc", ".bash_profile", ".bash_login", ".profile",
                                   ".zshrc",  ".zprofile",     ".zshenv",     ".zlogin"};
// Folders below configHome; cookieStores treats each direct subfolder of them as a possible
// profile.
const char* const kChromiumFolders[] = {"chromium", "google-chrome", "BraveSoftware/Brave-Browser",
                                        "microsoft-edge", "vivaldi"};

// False when the file cannot be opened or reading breaks off; callers then leave the file alone,
// since a rewrite from partial bytes would lose the rest.
bool readWhole(const std::string& path, std::string& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The lines of a text with their ends kept, so that a rewrite keeps every other byte.
std::vector<std::string> splitKeepingEnds(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // A last line without a newline runs to the end of the text: "a\nb" gives "a\n" and "b",
        // while "a\n" gives one line and no empty one after it. Joining the pieces gives the input
        // back byte for byte.
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, next - start));
        start = next;
    }
    return lines;
}

// Returns a view into the argument, so the string behind it must outlive the result. Strips "\r\n"
// as well as "\n".
std::string_view withoutEnd(std::string_view line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

// Accepts lines with or without their end: for "  \n" the first character that is not a space or
// tab is the newline, which counts as blank.
bool isCommentOrBlank(std::string_view line)
{
    const std::size_t first = line.find_first_not_of(" \t");
    return first == std::string_view::npos || line[first] == '#' || line[first] == '\n' ||
           line[first] == '\r';
}

bool isRegularFile(const std::string& path)
{
    // lstat does not follow a symbolic link, so a link to a regular file gives false here.
    struct stat st = {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Regular files of a folder (no symbolic links), in name order.
std::vector<std::string> regularFilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st = {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            names.push_back(paths::join(folder, entry->d_name));
    }
    ::closedir(dir);
    // readdir gives no fixed order; sorting makes repeated scans report in the same order.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> subfoldersIn(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        // "." and ".." are folders too and would otherwise be returned as children, leading
        // callers back to the folder itself or its parent.
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        struct stat st = {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode))
            names.push_back(paths::join(folder, entry->d_name));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool endsWith(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Writes a file whole through a temporary file beside it and a rename, keeping its mode.
bool replaceFile(const std::string& path, const std::string& bytes)
{
    // Resolves symbolic links first, because rename would otherwise replace the link itself with a
    // plain file. A linked .bashrc stays a link and the file it points to gets the new content.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return false;
    const std::string target = real;
    std::free(real);
    struct stat st = {};
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // The temporary file lies in the target's folder because rename only works within one file
    // system. mkstemp fills in the X characters and creates the file with owner-only access, hence
    // the fchmod that follows.
    std::string temp = target + ".qzXXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    // The mode is kept where the file system allows it; a failure here loses nothing.
    (void)::fchmod(fd, st.st_mode & 07777);
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        // write may take only part of the bytes, so the loop continues from done. An interrupted
        // call is repeated; any other result of zero or less ends the loop as a failure.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    ok = ok && ::fsync(fd) == 0;
    // close stands first in the expression so that the descriptor is released even when an earlier
    // step failed.
    ok = ::close(fd) == 0 && ok;
    // Until the rename succeeds the old file is untouched, so a failure only has to remove the
    // temporary one.
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// "a^b^c" split at the last `count` carets: {"a", "b", "c"}; empty when there are fewer.
std::vector<std::string> splitFromEnd(const std::string& object, int count)
{
    // Splitting from the end lets the first part contain carets itself: "a^b^c" with count 1 gives
    // {"a^b", "c"}. A result that is not empty has exactly count + 1 parts, which callers rely on
    // when they index it.
    std::vector<std::string> parts;
    std::string rest = object;
    for (int i = 0; i < count; ++i) {
        const std::size_t caret = rest.rfind('^');
        if (caret == std::string::npos)
            return {};
        parts.insert(parts.begin(), rest.substr(caret + 1));
        rest.erase(caret);
    }
    parts.insert(parts.begin(), rest);
    return parts;
}

std::string lowerAscii(std::string_view text)
{
    // Changes only A to Z, independent of the locale; bytes of UTF-8 sequences stay as they are.
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// ---- Registry -------------------------------------------------------------------------------

bool stringType(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

std::string stringData(const std::vector<BYTE>& data, DWORD size)
{
    // Registry strings carry their terminators and REG_MULTI_SZ has one between its strings.
    // Turning them into spaces makes the whole data searchable as one text: "a\0b\0" becomes "a b
    // ".
    std::string text(reinterpret_cast<const char*>(data.data()), size);
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

// Returns false only when the reporter asks to stop. A key that is absent or cannot be opened is
// simply no hit and returns true, so the next rule still runs.
bool scanRegistryRule(const RegistryRule& rule, Reporter& reporter)
{
    HKEY root = rootOfHandle(rule.root);
    const std::string full = std::string(rootLongName(rule.root)) + "\\" + rule.key;
    if (!reporter.progress(full))
        return false;
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, rule.key.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return true;
    if (rule.value.empty()) {
        // The key is closed before reporting because finding() can wait in checkpoint() while the
        // scan is paused.
        RegCloseKey(key);
        return reporter.finding(registryForm(rule.key, rule.threat, rule.line, "Key", rule.root));
    }
    // Hits are gathered first and reported after the key is closed, so no registry handle stays
    // open during a pause and the enumeration is finished before anyone reacts to a finding.
    std::vector<std::pair<std::string, std::string>> hits; // value name, object
    const auto consider = [&](const std::string& name, DWORD type, const std::vector<BYTE>& data,
                              DWORD size) {
        // A caret would shift the parts that splitFromEnd cuts out, and a bar is replaced in the
        // report, so a value with either in its name could not be found again for cleaning.
        if (name.find('^') != std::string::npos || name.find('|') != std::string::npos)
            return;
        if (rule.data.empty()) {
            hits.emplace_back(name, rule.key + "^" + name);
        } else if (stringType(type) && containsIgnoreCase(stringData(data, size), rule.data)) {
            // cleanRegistry later splits this object by its carets. Key "Soft\X", value "Run" and
            // data "bad" give "Soft\X^Run^bad"; a replacement adds a fourth part.
            std::string object = rule.key + "^" + name + "^" + rule.data;
            if (rule.hasReplacement)
                object += "^" + rule.replacement;
            hits.emplace_back(name, object);
        }
    };
    std::vector<BYTE> data(32767);
    if (rule.value == "*") {
        for (DWORD index = 0;; ++index) {
            char name[512] = {};
            // Both sizes are in and out parameters: each call overwrites them with the actual
            // lengths, so they are set to the full buffer sizes again for every index.
            DWORD nameSize = sizeof name;
            DWORD type = 0;
            DWORD size = static_cast<DWORD>(data.size());
            const LONG rc =
                RegEnumValueA(key, index, name, &nameSize, nullptr, &type, data.data(), &size);
            if (rc == ERROR_NO_MORE_ITEMS)
                break;
            // An entry that fails with another code, such as one larger than the buffers, is
            // passed over and the enumeration goes on with the next index.
            if (rc == ERROR_SUCCESS)
                consider(name, type, data, size);
        }
    } else {
        DWORD type = 0;
        DWORD size = static_cast<DWORD>(data.size());
        if (RegQueryValueExA(key, rule.value.c_str(), nullptr, &type, data.data(), &size) ==
            ERROR_SUCCESS)
            consider(rule.value, type, data, size);
    }
    RegCloseKey(key);
    // The kind goes with the number of carets in the object: one for Value, two for Data, three
    // for SetData.
    const char* kind = rule.data.empty() ? "Value" : rule.hasReplacement ? "SetData" : "Data";
    for (const auto& hit : hits)
        if (!reporter.finding(registryForm(hit.second, rule.threat, rule.line, kind, rule.root)))
            return false;
    return true;
}

// Modes 0 and 3 take a plain key path, 1 and 4 take key^value, 2 takes key^value^data and 5 takes
// key^value^data^replacement. Mode 0 removes the key with everything below it, mode 3 empties it,
// 1 and 2 delete the value, 4 blanks it and 5 overwrites it.
int cleanRegistry(HKEY root, const std::string& object, int mode)
{
    if (mode == 0 || mode == 3) {
        // An empty path would address the root itself, and a caret means the object belongs to one
        // of the value modes.
        if (object.empty() || object.find('^') != std::string::npos)
            return -1;
        if (mode == 0)
            return RegDeleteTreeA(root, object.c_str()) == ERROR_SUCCESS ? 1 : 0;
        HKEY key = nullptr;
        if (RegOpenKeyExA(root, object.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
            return 0;
        // With a null subkey RegDeleteTreeA deletes the values and subkeys of the opened key but
        // leaves the key in place, which is the difference from mode 0.
        const LONG rc = RegDeleteTreeA(key, nullptr);
        RegCloseKey(key);
        return rc == ERROR_SUCCESS ? 1 : 0;
    }
    const int carets = mode == 1 || mode == 4 ? 1 : mode == 2 ? 2 : 3;
    const std::vector<std::string> parts = splitFromEnd(object, carets);
    // An empty key part is refused so that values directly in the root are not changed. The value
    // name may be empty, which means the key's default value.
    if (parts.empty() || parts[0].empty())
        return -1;
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, parts[0].c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return 0;
    int result = 0;
    if (mode == 1) {
        result = RegDeleteValueA(key, parts[1].c_str()) == ERROR_SUCCESS ? 1 : 0;
    } else if (mode == 4) {
        // The size 1 is the terminator alone: the value stays present as an empty REG_SZ.
        result = RegSetValueExA(key, parts[1].c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(""),
                                1) == ERROR_SUCCESS
                     ? 1
                     : 0;
    } else {
        // Data modes act only while the value still holds what was found.
        std::vector<BYTE> data(32767);
        DWORD type = 0;
        DWORD size = static_cast<DWORD>(data.size());
        // Applies the same test as the scan, string type and pattern in the data, so a value
        // changed since the finding gives 0 and is left as it is.
        const bool matches = RegQueryValueExA(key, parts[1].c_str(), nullptr, &type, data.data(),
                                              &size) == ERROR_SUCCESS &&
                             stringType(type) &&
                             containsIgnoreCase(stringData(data, size), parts[2]);
        if (matches && mode == 2)
            result = RegDeleteValueA(key, parts[1].c_str()) == ERROR_SUCCESS ? 1 : 0;
        else if (matches && mode == 5)
            result = RegSetValueExA(key, parts[1].c_str(), 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(parts[3].c_str()),
                                    static_cast<DWORD>(parts[3].size() + 1)) == ERROR_SUCCESS
                         ? 1
                         : 0;
    }
    RegCloseKey(key);
    return result;
}

// ---- Persistence ----------------------------------------------------------------------------

std::vector<const PersistenceRule*> rulesOf(const Database& database, Place place)
{
    // The pointers refer into database.persistence, so the result is valid only while that vector
    // is not changed.
    std::vector<const PersistenceRule*> rules;
    for (const PersistenceRule& rule : database.persistence)
        if (rule.place == place)
            rules.push_back(&rule);
    return rules;
}

const PersistenceRule* firstMatch(const std::vector<const PersistenceRule*>& rules,
                                  std::string_view text)
{
    // The order of the database decides: when several rules fit, the first one names the threat.
    // The "*" pattern is skipped here because scanPreload gives it a meaning of its own.
    for (const PersistenceRule* rule : rules)
        if (rule->pattern != "*" && containsIgnoreCase(text, rule->pattern))
            return rule;
    return nullptr;
}

// Desktop entries and unit files: the whole file is the item, matched on its Exec lines.
bool scanEntryFiles(const std::vector<std::string>& files,
                    const std::vector<const PersistenceRule*>& rules, std::uint32_t handle,
                    Reporter& reporter)
{
    for (const std::string& file : files) {
        if (!reporter.progress(file))
            return false;
        std::string bytes;
        if (!readWhole(file, bytes))
            continue;
        // Hidden=true may stand after the Exec line, so the whole file is read before deciding. An
        // autostart entry marked this way is already switched off and is not reported.
        bool hidden = false;
        const PersistenceRule* hit = nullptr;
        for (const std::string& raw : splitKeepingEnds(bytes)) {
            const std::string_view line = withoutEnd(raw);
            if (handle == kQzMcAutostart && text::equalsIgnoreCase(line, "Hidden=true"))
                hidden = true;
            // The prefix covers Exec= of desktop entries as well as ExecStart= and its relatives
            // in unit files. The first matching line is enough, since the file is reported once.
            if (!hit && line.substr(0, 4) == "Exec")
                hit = firstMatch(rules, line);
        }
        if (hit && !hidden &&
            !reporter.finding(registryForm(file, hit->threat, hit->line, "Key", handle)))
            return false;
    }
    return true;
}

// Shell and cron files: each matching line that is not a comment is one item.
bool scanLineFile(const std::string& file, const std::vector<const PersistenceRule*>& rules,
                  std::uint32_t handle, Reporter& reporter)
{
    std::string bytes;
    // Reading comes before the progress report, so files the user does not have are passed over
    // silently and the scan goes on.
    if (!readWhole(file, bytes))
        return true;
    if (!reporter.progress(file))
        return false;
    int number = 0;
    for (const std::string& raw : splitKeepingEnds(bytes)) {
        // Counts comments and blank lines too, so the number starts at 1 and is the real position
        // in the file, as cleanLine expects.
        ++number;
        if (isCommentOrBlank(raw))
            continue;
        const std::string_view line = withoutEnd(raw);
        if (const PersistenceRule* hit = firstMatch(rules, line))
            if (!reporter.finding(registryForm(lineObject(file, number, line), hit->threat,
                                               hit->line, "Key", handle)))
                return false;
    }
    return true;
}

// Entries are separated by spaces, tabs, colons or line ends: "/a.so:/b.so\n" gives "/a.so" and
// "/b.so". Runs of separators produce no empty entries.
std::vector<std::string> preloadEntries(const std::string& bytes)
{
    std::vector<std::string> entries;
    std::string current;
    for (const std::string& raw : splitKeepingEnds(bytes)) {
        if (isCommentOrBlank(raw))
            continue;
        for (char c : raw) {
            if (c == ' ' || c == '\t' || c == ':' || c == '\n' || c == '\r') {
                if (!current.empty())
                    entries.push_back(current);
                current.clear();
            } else {
                current += c;
            }
        }
        // The last line may lack a newline, so its final entry is still pending here.
        if (!current.empty())
            entries.push_back(current);
        current.clear();
    }
    return entries;
}

// True when some package's file list names the path.
bool ownedByPackage(const std::string& dpkgInfo, const std::string& path)
{
    // Compares whole lines of the .list files, so the path must be spelled exactly as the package
    // lists it. The result is also false when the folder cannot be opened.
    DIR* dir = ::opendir(dpkgInfo.c_str());
    if (!dir)
        return false;
    bool owned = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (owned || !endsWith(entry->d_name, ".list"))
            continue;
        std::ifstream in(paths::join(dpkgInfo, entry->d_name));
        std::string line;
        while (std::getline(in, line))
            if (line == path) {
                owned = true;
                break;
            }
    }
    ::closedir(dir);
    return owned;
}

void scanPreload(const Database& database, const Places& places, Reporter& reporter)
{
    // Without preload rules the file is not even read.
    const std::vector<const PersistenceRule*> rules = rulesOf(database, Place::Preload);
    std::string bytes;
    if (rules.empty() || !readWhole(places.preloadFile, bytes))
        return;
    for (const std::string& entry : preloadEntries(bytes)) {
        if (!reporter.progress(entry))
            return;
        const PersistenceRule* hit = firstMatch(rules, entry);
        // Named patterns come before "*", so a known threat keeps its own name. The package lists
        // are searched only for entries no pattern matched, because that reads many files.
        if (!hit)
            for (const PersistenceRule* rule : rules)
                if (rule->pattern == "*" && !ownedByPackage(places.dpkgInfo, entry)) {
                    hit = rule;
                    break;
                }
        if (hit && !reporter.finding(registryForm(places.preloadFile + "^" + fieldText(entry),
                                                  hit->threat, hit->line, "Key", kQzMcPreload)))
            return;
    }
}

// Serves both the scan and cleanItem, so a cron line can be cleaned only in a file the scan would
// look at.
std::vector<std::string> cronFiles(const Places& places)
{
    std::vector<std::string> files = regularFilesIn(paths::join(places.configHome, "cron"));
    const std::string single = paths::join(places.configHome, "crontab");
    if (isRegularFile(single))
        files.push_back(single);
    return files;
}

std::string autostartFolder(const Places& places)
{
    return paths::join(places.configHome, "autostart");
}

std::string unitFolder(const Places& places)
{
    return paths::join(places.configHome, "systemd/user");
}

// Comments out the reported line (found again by its text when the file has changed).
int cleanLine(const std::string& object)
{
    // The line text holds no carets, because lineObject replaced them, so splitting off two parts
    // from the end leaves the path whole even if it contains one.
    const std::vector<std::string> parts = splitFromEnd(object, 2);
    if (parts.empty())
        return -1;
    const std::string& file = parts[0];
    // Text that is not a number gives 0, which fails the range check below and leaves only the
    // search by text.
    const int number = std::atoi(parts[1].c_str());
    std::string bytes;
    if (!readWhole(file, bytes))
        return 0;
    std::vector<std::string> lines = splitKeepingEnds(bytes);
    // Rebuilds the object from the current line and compares it whole, because the reported text
    // was shortened and had characters replaced.
    const auto same = [&](std::size_t i) {
        return !isCommentOrBlank(lines[i]) &&
               lineObject(file, number, withoutEnd(lines[i])) == object;
    };
    // The file name and number are blanked on both sides so that only the text counts. The
    // reported text goes through lineObject as well, so both sides are shortened and replaced
    // alike.
    const auto sameText = [&](std::size_t i) {
        return !isCommentOrBlank(lines[i]) &&
               lineObject("", 0, withoutEnd(lines[i])) == lineObject("", 0, parts[2]);
    };
    // lines.size() stands for "not found" and also keeps the search below running; the first match
    // changes index and ends the loop.
    std::size_t index = lines.size();
    if (number >= 1 && static_cast<std::size_t>(number) <= lines.size() &&
        same(static_cast<std::size_t>(number - 1)))
        index = static_cast<std::size_t>(number - 1);
    for (std::size_t i = 0; index == lines.size() && i < lines.size(); ++i)
        if (sameText(i))
            index = i;
    if (index == lines.size())
        return 0;
    // Commenting out instead of deleting keeps the number of lines, so the line numbers of other
    // findings in the same file still fit.
    lines[index].insert(0, "#");
    std::string rewritten;
    for (const std::string& line : lines)
        rewritten += line;
    return replaceFile(file, rewritten) ? 1 : 0;
}

int cleanUnit(const Places& places, const std::string& object)
{
    const std::string folder = unitFolder(places);
    // The object comes from outside, so only a regular file directly in the unit folder is
    // accepted; a path elsewhere or a link gives 0.
    if (paths::parentFolder(object) != folder || !isRegularFile(object))
        return 0;
    const std::string unit(paths::fileName(object));
    // Disabling is the links of the target folders; without them nothing starts the unit.
    for (const std::string& sub : subfoldersIn(folder)) {
        const std::string link = paths::join(sub, unit);
        struct stat st = {};
        // Only symbolic links are removed; a real file of the same name in a subfolder stays.
        if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            ::unlink(link.c_str());
    }
    return ::unlink(object.c_str()) == 0 ? 1 : 0;
}

int cleanPreload(const Places& places, const std::string& object)
{
    const std::vector<std::string> parts = splitFromEnd(object, 1);
    // The file part must be the configured preload file, so no other path can be rewritten through
    // this handle.
    if (parts.empty() || parts[0] != places.preloadFile || parts[1].empty())
        return -1;
    std::string bytes;
    if (!readWhole(places.preloadFile, bytes))
        return 0;
    std::string rewritten;
    bool removed = false;
    for (const std::string& raw : splitKeepingEnds(bytes)) {
        if (isCommentOrBlank(raw)) {
            rewritten += raw;
            continue;
        }
        const std::vector<std::string> entries = preloadEntries(raw);
        std::string kept;
        for (const std::string& entry : entries) {
            // The finding carried the entry after fieldText, so the entry must be converted the
            // same way before comparing.
            if (fieldText(entry) == parts[1]) {
                removed = true;
                continue;
            }
            kept += (kept.empty() ? "" : " ") + entry;
        }
        // A line that loses all its entries disappears. The others are written with single spaces
        // between entries: removing "/a.so" from "/a.so:/b.so" leaves "/b.so". Comments and blank
        // lines are copied unchanged.
        if (!kept.empty())
            rewritten += kept + "\n";
    }
    // When the entry is no longer there the file is not written at all and the result is 0.
    return removed && replaceFile(places.preloadFile, rewritten) ? 1 : 0;
}

// ---- Cookies --------------------------------------------------------------------------------

struct CookieStore
{
    std::string path;
    // Tells the two database layouts apart: it selects the SQL in hostQuery and travels with the
    // finding to cleanCookies.
    std::uint32_t handle;
};

std::vector<CookieStore> cookieStores(const Places& places)
{
    std::vector<CookieStore> stores;
    // Folders without a cookie database are filtered out by the file test, so no profile list has
    // to be read.
    for (const std::string& profile : subfoldersIn(paths::join(places.home, ".mozilla/firefox")))
        if (const std::string db = paths::join(profile, "cookies.sqlite"); isRegularFile(db))
            stores.push_back({db, kQzMcFirefoxCookie});
    for (const char* browser : kChromiumFolders)
        for (const std::string& profile : subfoldersIn(paths::join(places.configHome, browser)))
            for (const char* name : {"Cookies", "Network/Cookies"})
                if (const std::string db = paths::join(profile, name); isRegularFile(db))
                    stores.push_back({db, kQzMcChromiumCookie});
    return stores;
}

// In an SQLite URI "?" starts the parameters, "#" the fragment and "%" an escape, so these are
// escaped, along with control and non-ASCII bytes. "/a?b" becomes "/a%3Fb"; slashes stay.
std::string uriPath(const std::string& path)
{
    std::string out;
    for (unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7F)
            out += text::format("%%%02X", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

// DISTINCT gives one finding per host, however many cookies the host has set.
const char* hostQuery(std::uint32_t handle)
{
    return handle == kQzMcFirefoxCookie ? "SELECT DISTINCT host FROM moz_cookies"
                                        : "SELECT DISTINCT host_key FROM cookies";
}

bool hostMatches(std::string_view host, const std::string& domain)
{
    std::string h = lowerAscii(host);
    while (!h.empty() && h.front() == '.')
        h.erase(0, 1);
    return h == domain || endsWith(h, "." + domain);
}

void scanCookieStore(const Database& database, const CookieStore& store, Reporter& reporter)
{
    if (!reporter.progress(store.path))
        return;
    // immutable=1: read without taking or honouring locks, and never write; the browser's
    // database is not touched.
    sqlite3* db = nullptr;
    const std::string uri = "file:" + uriPath(store.path) + "?immutable=1";
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) !=
        SQLITE_OK) {
        // sqlite3_open_v2 usually yields a handle even on failure, and it has to be closed as
        // well.
        sqlite3_close(db);
        return;
    }
    // The hosts are copied out and the database is closed before the first finding, so a paused
    // scan does not keep it open.
    std::vector<std::string> hosts;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, hostQuery(store.handle), -1, &statement, nullptr) == SQLITE_OK)
        while (sqlite3_step(statement) == SQLITE_ROW)
            if (const unsigned char* host = sqlite3_column_text(statement, 0))
                hosts.emplace_back(reinterpret_cast<const char*>(host));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    for (const std::string& host : hosts) {
        // Such a host would break the object or be altered in the report, and cleanCookies could
        // not find it again.
        if (host.find_first_of("|^") != std::string::npos)
            continue;
        if (!reporter.progress(host))
            return;
        for (const CookieRule& rule : database.cookies)
            if (hostMatches(host, rule.domain)) {
                if (!reporter.finding(registryForm(store.path + "^" + host, rule.threat, rule.line,
                                                   "Key", store.handle)))
                    return;
                // One finding per host; the first rule in database order names the threat.
                break;
            }
    }
}

int cleanCookies(std::uint32_t handle, const std::string& object)
{
    // The host has no caret, so one split from the end leaves the full database path. The host is
    // later compared exactly, leading dot included: ".example.com" and "example.com" are separate
    // items.
    const std::vector<std::string> parts = splitFromEnd(object, 1);
    if (parts.empty() || parts[1].empty())
        return -1;
    const std::string& path = parts[0];
    const std::string_view name = paths::fileName(path);
    // Checks that the file name fits the handle, because the handle alone decides which table the
    // DELETE addresses.
    if ((handle == kQzMcFirefoxCookie && name != "cookies.sqlite") ||
        (handle == kQzMcChromiumCookie && name != "Cookies") || !isRegularFile(path))
        return 0;
    // This check has to come before SQLite opens the file: it opens and closes the database
    // itself, and closing any descriptor of a file drops the POSIX locks this process holds on it.
    // The side files are checked too; an absent one counts as not held.
    if (heldByAnotherProcess(path) || heldByAnotherProcess(path + "-wal") ||
        heldByAnotherProcess(path + "-journal")) {
        debug::output("QzMcEng: " + path + " is in use by the browser; cookies not removed");
        return 0;
    }
    sqlite3* db = nullptr;
    const std::string uri = "file:" + uriPath(path);
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        return 0;
    }
    // With no waiting time a lock taken by the browser in the meantime makes the next statement
    // fail immediately instead of stalling the caller.
    sqlite3_busy_timeout(db, 0);
    int result = 0;
    // BEGIN IMMEDIATE fails at once while anyone else writes.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
        const char* sql = handle == kQzMcFirefoxCookie ? "DELETE FROM moz_cookies WHERE host = ?1"
                                                       : "DELETE FROM cookies WHERE host_key = ?1";
        sqlite3_stmt* statement = nullptr;
        bool ok =
            sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_bind_text(statement, 1, parts[1].c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_DONE;
        // The statement is finalized before COMMIT, and finalizing a null one after a failed
        // prepare does nothing.
        sqlite3_finalize(statement);
        // A DELETE that matches no row also succeeds, so the row count decides whether anything
        // was cleaned.
        ok = ok && sqlite3_changes(db) > 0;
        if (ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK)
            result = 1;
        else
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    return result;
}

} // namespace

// ---- Public ---------------------------------------------------------------------------------

Places Places::forCurrentUser()
{
    Places places;
    places.home = paths::homeFolder();
    places.configHome = paths::configHome();
    std::string user;
    if (const passwd* pw = ::getpwuid(::getuid()))
        user = pw->pw_name;
    // Without a user name crontabSpool stays empty, and scanRegistryArea then leaves out the spool
    // file.
    if (!user.empty())
        places.crontabSpool = paths::join("/var/spool/cron/crontabs", user);
    return places;
}

void ScanControl::pause()
{
    // With nothing running, or when called from the scanning thread itself, m_abandon is set too,
    // and begin() and checkpoint() return false until resume() clears it.
    std::lock_guard lock(m_mutex);
    m_paused = true;
    // Held only when another thread can resume it; otherwise the running area ends.
    if (m_running == 0 || m_scanThread == std::this_thread::get_id())
        m_abandon = true;
    m_changed.notify_all();
}

void ScanControl::resume()
{
    std::lock_guard lock(m_mutex);
    m_paused = false;
    m_abandon = false;
    m_changed.notify_all();
}

bool ScanControl::begin()
{
    {
        std::lock_guard lock(m_mutex);
        // Areas may nest; only the outermost begin() records the thread, which pause() compares
        // with its caller.
        if (m_running++ == 0)
            m_scanThread = std::this_thread::get_id();
    }
    // The count has already gone up when this returns false, so end() is needed in that case too.
    return checkpoint();
}

void ScanControl::end()
{
    std::lock_guard lock(m_mutex);
    --m_running;
}

bool ScanControl::checkpoint()
{
    // Returns at once when not paused. While paused it blocks the scanning thread until resume()
    // clears the pause or pause() from that same thread abandons the scan; false means stop.
    std::unique_lock lock(m_mutex);
    while (m_paused && !m_abandon) {
        // The mutex is released while messages are handled, because a handler may call pause() or
        // resume(), which lock it too.
        lock.unlock();
        PumpMessages(); // windows of this thread stay alive while the scan waits
        lock.lock();
        // The short timeout lets messages be pumped again regularly even when nobody signals
        // m_changed.
        m_changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    return !m_abandon;
}

bool Reporter::progress(std::string_view item)
{
    // The item is sent before the checkpoint, so the name shown during a pause is the one about to
    // be scanned.
    m_send(fieldText(item));
    return m_control.checkpoint();
}

bool Reporter::finding(const std::string& report)
{
    // Counted and sent before the checkpoint, so a finding is not lost when the scan is stopped at
    // this point.
    ++m_findings;
    m_send(report);
    return m_control.checkpoint();
}

std::string fieldText(std::string_view text)
{
    std::string out(text);
    // The bar separates the fields of a report, so one inside a text would shift all later fields.
    std::replace(out.begin(), out.end(), '|', '?');
    return out;
}

std::string registryForm(const std::string& object, const std::string& threat, int number,
                         const std::string& data, std::uint32_t handle)
{
    // Object and threat are cleaned of bars, but data goes in unchanged, so callers must pass text
    // without one, as the fixed words used here are. Object "a\b", threat "T", number 12, data
    // "Key" and handle 5 give "0|a\b|T|12|Key|5|0".
    return text::format("0|%s|%s|%d|%s|%u|0", fieldText(object).c_str(), fieldText(threat).c_str(),
                        number, data.c_str(), handle);
}

std::string fileForm(const std::string& path, const std::string& threat, int number, bool folder)
{
    return text::format("2|%s|%s|%d|%d|0", fieldText(path).c_str(), fieldText(threat).c_str(),
                        number, folder ? 1 : 0);
}

std::string lineObject(const std::string& file, int line, std::string_view text)
{
    std::string clean(text::cutAtBoundary(text, 80));
    std::replace(clean.begin(), clean.end(), '|', '?');
    std::replace(clean.begin(), clean.end(), '^', '?');
    return file + "^" + std::to_string(line) + "^" + clean;
}

void scanRegistryArea(const Database& database, const Places& places, Reporter& reporter)
{
    // Each step that returns false ends the whole area, so a stop during the registry rules also
    // leaves out the files after them.
    for (const RegistryRule& rule : database.registry)
        if (!scanRegistryRule(rule, reporter))
            return;
    std::vector<std::string> desktopFiles = regularFilesIn(autostartFolder(places));
    // Must agree with cleanItem, which refuses autostart objects without this ending.
    std::erase_if(desktopFiles, [](const std::string& f) { return !endsWith(f, ".desktop"); });
    if (!scanEntryFiles(desktopFiles, rulesOf(database, Place::Autostart), kQzMcAutostart,
                        reporter) ||
        !scanEntryFiles(regularFilesIn(unitFolder(places)), rulesOf(database, Place::Systemd),
                        kQzMcSystemdUnit, reporter))
        return;
    const std::vector<const PersistenceRule*> cron = rulesOf(database, Place::Cron);
    if (!places.crontabSpool.empty() &&
        !scanLineFile(places.crontabSpool, cron, kQzMcCrontab, reporter))
        return;
    for (const std::string& file : cronFiles(places))
        if (!scanLineFile(file, cron, kQzMcCronFile, reporter))
            return;
    const std::vector<const PersistenceRule*> shell = rulesOf(database, Place::Shell);
    for (const char* name : kShellFiles)
        if (!scanLineFile(paths::join(places.home, name), shell, kQzMcShellFile, reporter))
            return;
    scanPreload(database, places, reporter);
}

void scanCookieArea(const Database& database, const Places& places, Reporter& reporter)
{
    // Without cookie rules no browser folder is searched.
    if (database.cookies.empty())
        return;
    for (const CookieStore& store : cookieStores(places))
        scanCookieStore(database, store, reporter);
}

int cleanItem(const Places& places, std::uint32_t handle, const std::string& object, int mode)
{
    if (object.empty() || mode < 0 || mode > 5)
        return -1;
    // Registry roots come first; a handle that is no root falls through to the switch. Only
    // cleanRegistry uses mode, although its range is checked for all handles.
    if (HKEY root = rootOfHandle(handle))
        return cleanRegistry(root, object, mode);
    switch (handle) {
    case kQzMcAutostart:
        // The folder, the ending and the file type are checked again because the object is a plain
        // string from the caller, and unlink must not reach a file the scan could not have
        // reported.
        if (paths::parentFolder(object) != autostartFolder(places) ||
            !endsWith(object, ".desktop") || !isRegularFile(object))
            return 0;
        return ::unlink(object.c_str()) == 0 ? 1 : 0;
    case kQzMcSystemdUnit:
        return cleanUnit(places, object);
    case kQzMcCrontab:
    case kQzMcCronFile:
    case kQzMcShellFile: {
        const std::vector<std::string> parts = splitFromEnd(object, 2);
        if (parts.empty())
            return -1;
        // A line is edited only in a file the scan itself would read for this handle; any other
        // path gives 0.
        bool known = false;
        if (handle == kQzMcCrontab)
            known = parts[0] == places.crontabSpool;
        else if (handle == kQzMcCronFile)
            for (const std::string& file : cronFiles(places))
                known = known || file == parts[0];
        else
            for (const char* name : kShellFiles)
                known = known || parts[0] == paths::join(places.home, name);
        return known ? cleanLine(object) : 0;
    }
    case kQzMcPreload:
        return cleanPreload(places, object);
    case kQzMcFirefoxCookie:
    case kQzMcChromiumCookie:
        return cleanCookies(handle, object);
    default:
        return -1;
    }
}

bool heldByAnotherProcess(const std::string& path)
{
    struct stat target = {};
    // A file that does not exist cannot be held, which covers the absent side files of a database.
    if (::stat(path.c_str(), &target) != 0)
        return false;
    // A lock of another process on any byte (SQLite's locks are such byte ranges).
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        // A write lock over the whole file (length 0 reaches to its end) conflicts with any other
        // lock, so F_GETLK reports read locks as well. It only asks and sets nothing, and it does
        // not see locks of this process.
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0;
        lock.l_len = 0;
        const bool locked = ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
        ::close(fd);
        if (locked)
            return true;
    }
    // An open descriptor of another process of ours (a browser keeps its database open).
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return false;
    const pid_t self = ::getpid();
    bool held = false;
    while (!held) {
        const dirent* entry = ::readdir(proc);
        if (!entry)
            break;
        // Entries of /proc that are not processes have names that do not start with a digit, so
        // atoi gives 0 and they are skipped.
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || pid == self)
            continue;
        const std::string fdFolder = text::format("/proc/%d/fd", pid);
        DIR* fds = ::opendir(fdFolder.c_str());
        // Descriptors of other users' processes normally cannot be listed; such processes are
        // passed over.
        if (!fds)
            continue;
        while (const dirent* f = ::readdir(fds)) {
            struct stat st = {};
            // Flag 0 follows the descriptor link to the open file. Comparing device and inode
            // instead of names also finds the file when it was opened through another path.
            if (f->d_name[0] != '.' && ::fstatat(::dirfd(fds), f->d_name, &st, 0) == 0 &&
                st.st_ino == target.st_ino && st.st_dev == target.st_dev) {
                held = true;
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return held;
}

} // namespace qz::mceng
