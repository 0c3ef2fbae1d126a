/*
 * Finds advertising addresses passed as arguments in browser launchers (.desktop files) and cuts
 * them out. HarmfulLinkCheck goes through the launcher folders and reports matches;
 * repairHarmfulLink reads one launcher afresh and replaces it. Both use isBrowserLauncher and
 * addressArguments, so they agree on what a match is. desktopKeyLines gives byte offsets into the
 * content and splitExec gives offsets into the raw value; added together they let withoutAddresses
 * erase just the argument and keep all other bytes. The offsets hold only for the content they
 * were computed from.
 */
#include "scan/shortcut_checks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace qz::scan {
namespace {

// Compared with the file name of the launcher's program, as a whole and with letter case, so a new
// browser needs its exact program name here.
constexpr std::array<std::string_view, 17> kBrowserPrograms = {
    "firefox",          "firefox-esr",     "chromium",
    "chromium-browser", "google-chrome",   "google-chrome-stable",
    "brave-browser",    "microsoft-edge",  "opera",
    "vivaldi",          "epiphany",        "epiphany-browser",
    "konqueror",        "falkon",          "midori",
    "x-www-browser",    "sensible-browser"};

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The string escapes resolved, with the raw offset of every resolved byte (and one past the end).
std::string unescapeWithMap(std::string_view raw, std::vector<std::size_t>* map)
{
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        std::size_t at = i;
        if (c == '\\' && i + 1 < raw.size()) {
            const char next = raw[i + 1];
            const char* known = std::strchr("sntr\\", next);
            // strchr also finds the terminating NUL of its list, hence the second test. An unknown
            // escape such as \" keeps its backslash, which splitExec needs to see inside quotes.
            if (known && next != '\0') {
                c = next == 's'   ? ' '
                    : next == 'n' ? '\n'
                    : next == 't' ? '\t'
                    : next == 'r' ? '\r'
                                  : '\\';
                ++i;
            }
        }
        out += c;
        // For the raw text a\sb the result is "a b" and the map is 0, 1, 3, 4: the blank points at
        // its backslash, and the last value is the raw length.
        if (map)
            map->push_back(at);
    }
    if (map)
        map->push_back(raw.size());
    return out;
}

bool isFieldCode(char c)
{
    return std::strchr("fFuUickdDnNvm", c) != nullptr && c != '\0';
}

bool readAll(int fd, std::string& out)
{
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// The text of a regular file opened without following a symbolic link (at: a folder descriptor
// or AT_FDCWD), and its status.
std::optional<std::string> readRegularFile(int at, const std::string& name, struct stat* status)
{
    // O_NONBLOCK keeps the open from hanging on a named pipe with no writer; the S_ISREG test then
    // turns away whatever is not a regular file.
    const int fd = ::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st = {};
    std::string content;
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && readAll(fd, content);
    ::close(fd);
    if (!ok)
        return std::nullopt;
    if (status)
        *status = st;
    return content;
}

bool matchesAddress(const std::string& text, const std::vector<std::string>& addresses)
{
    // The whole argument must equal an address, apart from letter case. An address inside a longer
    // argument, such as one after "--app=", does not match.
    return std::any_of(addresses.begin(), addresses.end(), [&](const std::string& address) {
        return !address.empty() && text::equalsIgnoreCase(text, address);
    });
}

// Every Exec argument (after the program) that is an address: its line and argument.
struct AddressArgument
{
    DesktopKeyLine line;
    std::vector<ExecArgument> arguments;
    std::vector<std::size_t> matches;
};

std::vector<AddressArgument> addressArguments(std::string_view content,
                                              const std::vector<std::string>& addresses)
{
    std::vector<AddressArgument> out;
    // Exec lines of every group are looked at, not only those of the main entry, so the extra
    // actions of a launcher are covered as well.
    for (const DesktopKeyLine& line : desktopKeyLines(content)) {
        if (line.key != "Exec")
            continue;
        auto arguments =
            splitExec(content.substr(line.valueBegin, line.valueEnd - line.valueBegin));
        if (!arguments)
            continue;
        AddressArgument found{line, *arguments, {}};
        // Starts at 1 because argument 0 is the program. withoutAddresses relies on this: it reads
        // the argument before each match.
        for (std::size_t i = 1; i < arguments->size(); ++i)
            if (!(*arguments)[i].fieldCode && matchesAddress((*arguments)[i].text, addresses))
                found.matches.push_back(i);
        if (!found.matches.empty())
            out.push_back(std::move(found));
    }
    return out;
}

} // namespace

std::vector<DesktopKeyLine> desktopKeyLines(std::string_view content)
{
    std::vector<DesktopKeyLine> out;
    std::string group;
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t end = content.find('\n', pos);
        if (end == std::string_view::npos)
            end = content.size();
        // The end of the line leaves out a carriage return, so files with CRLF line ends give the
        // same values and keep their line ends when an argument is erased.
        std::size_t lineEnd = end;
        if (lineEnd > pos && content[lineEnd - 1] == '\r')
            --lineEnd;
        const std::string_view line = content.substr(pos, lineEnd - pos);
        const std::string_view trimmed = trim(line);
        if (!trimmed.empty() && trimmed.front() == '[' && trimmed.back() == ']') {
            // The group keeps its brackets, so a name compared with it needs them too. Keys before
            // the first header have an empty group.
            group = std::string(trimmed);
        } else if (!trimmed.empty() && trimmed.front() != '#') {
            const std::size_t eq = line.find('=');
            if (eq != std::string_view::npos && !trim(line.substr(0, eq)).empty()) {
                // For "Exec = a" at the start of the content the "=" is at 5, the blank at 6 is
                // skipped, and the value runs from 7 to 8. Blanks at the end of a value stay in
                // it.
                std::size_t value = pos + eq + 1;
                while (value < pos + line.size() && isBlank(content[value]))
                    ++value;
                out.push_back(
                    {group, std::string(trim(line.substr(0, eq))), value, pos + line.size()});
            }
        }
        pos = end + 1;
    }
    return out;
}

std::optional<std::string> desktopValue(std::string_view content, std::string_view group,
                                        std::string_view key)
{
    // The first matching key wins. A key with an empty value gives an empty text, while a missing
    // key gives nullopt.
    for (const DesktopKeyLine& line : desktopKeyLines(content))
        if (line.group == group && line.key == key)
            return unescapeWithMap(content.substr(line.valueBegin, line.valueEnd - line.valueBegin),
                                   nullptr);
    return std::nullopt;
}

std::optional<std::vector<ExecArgument>> splitExec(std::string_view rawValue)
{
    // Escapes are resolved before splitting, so an escaped blank (\s) outside quotes separates
    // arguments just like a real one. The map leads each argument back to its place in the raw
    // value.
    std::vector<std::size_t> map;
    const std::string value = unescapeWithMap(rawValue, &map);
    std::vector<ExecArgument> out;
    std::size_t i = 0;
    while (i < value.size()) {
        if (isBlank(value[i])) {
            ++i;
            continue;
        }
        const std::size_t begin = i;
        ExecArgument argument;
        int codes = 0;
        bool other = false;
        while (i < value.size() && !isBlank(value[i])) {
            const char c = value[i];
            // Quotes may open in the middle of an argument: a"b c"d is one argument with the text
            // "ab cd". Inside them blanks and "%" are plain text, and a quote left open makes the
            // whole value unreadable.
            if (c == '"') {
                ++i;
                bool closed = false;
                while (i < value.size()) {
                    if (value[i] == '"') {
                        closed = true;
                        ++i;
                        break;
                    }
                    // Inside quotes a backslash is dropped only before a quote, a backtick, a
                    // dollar sign or another backslash; before other characters it stays in the
                    // text.
                    if (value[i] == '\\' && i + 1 < value.size() &&
                        std::strchr("\"`$\\", value[i + 1]) && value[i + 1] != '\0')
                        ++i;
                    argument.text += value[i++];
                }
                if (!closed)
                    return std::nullopt;
                other = true;
            } else if (c == '%') {
                // A "%" at the very end, or before an unknown letter, rejects the whole value
                // rather than one argument. addressArguments then passes over that line, and
                // isBrowserLauncher answers false.
                if (i + 1 >= value.size())
                    return std::nullopt;
                const char code = value[i + 1];
                if (code == '%') {
                    argument.text += '%';
                    other = true;
                } else if (isFieldCode(code)) {
                    ++codes;
                } else {
                    return std::nullopt;
                }
                i += 2;
            } else {
                argument.text += c;
                other = true;
                ++i;
            }
        }
        // Set only for an argument that is one field code and nothing else. "%u" qualifies;
        // "--url=%u" does not and has the text "--url=", since codes add nothing to the text.
        argument.fieldCode = codes == 1 && !other;
        argument.rawBegin = map[begin];
        // i may equal the length of the value here; the extra last entry of the map covers that
        // case.
        argument.rawEnd = map[i];
        out.push_back(std::move(argument));
    }
    return out;
}

std::vector<std::string> readAdvertisingAddresses(const std::u16string& settingsFile)
{
    static constexpr std::array<const char16_t*, 3> kKeys = {u"URL1", u"URL2", u"URL3"};
    std::vector<std::string> out;
    // Each key falls back to the default at the same index, so the two arrays must keep the same
    // order. Empty values are left out.
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        const std::u16string value = settings::readText(
            settingsFile, settings::Key{u"HARMFULLINK", kKeys[i]}, kDefaultAdvertisingAddresses[i]);
        if (!value.empty())
            out.push_back(U8(value));
    }
    return out;
}

LauncherPlaces LauncherPlaces::forCurrentUser()
{
    LauncherPlaces places;
    for (std::string folder :
         {paths::userFolder("DESKTOP"), paths::join(paths::homeFolder(), "Desktop"),
          paths::join(paths::dataHome(), "applications")})
        if (std::find(places.folders.begin(), places.folders.end(), folder) == places.folders.end())
            places.folders.push_back(std::move(folder));
    return places;
}

bool isBrowserLauncher(std::string_view content)
{
    if (const auto categories = desktopValue(content, kDesktopEntryGroup, "Categories")) {
        std::string_view rest = *categories;
        while (!rest.empty()) {
            const std::size_t semi = rest.find(';');
            // The parts are compared whole: "Network;WebBrowser;" matches at its second part. A
            // match here decides without looking at the program.
            if (trim(rest.substr(0, semi)) == "WebBrowser")
                return true;
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        }
    }
    // Without that category, the first Exec line of the main group decides alone, and later ones
    // are not reached. The program's folder does not matter: "/usr/bin/firefox" is judged as
    // "firefox".
    for (const DesktopKeyLine& line : desktopKeyLines(content)) {
        if (line.group != kDesktopEntryGroup || line.key != "Exec")
            continue;
        const auto arguments =
            splitExec(content.substr(line.valueBegin, line.valueEnd - line.valueBegin));
        if (!arguments || arguments->empty())
            return false;
        const std::string_view program = paths::fileName((*arguments)[0].text);
        return std::find(kBrowserPrograms.begin(), kBrowserPrograms.end(), program) !=
               kBrowserPrograms.end();
    }
    return false;
}

std::optional<std::string> withoutAddresses(std::string_view content,
                                            const std::vector<std::string>& addresses)
{
    const auto found = addressArguments(content, addresses);
    if (found.empty())
        return std::nullopt;
    std::string out(content);
    // From the end, so the earlier offsets stay valid.
    for (auto line = found.rbegin(); line != found.rend(); ++line) {
        for (auto match = line->matches.rbegin(); match != line->matches.rend(); ++match) {
            // The argument and the blanks before it (it is never the program itself).
            const std::size_t begin = line->line.valueBegin + line->arguments[*match - 1].rawEnd;
            const std::size_t end = line->line.valueBegin + line->arguments[*match].rawEnd;
            out.erase(begin, end - begin);
        }
    }
    return out;
}

void HarmfulLinkCheck(const LauncherPlaces& places, const std::vector<std::string>& addresses,
                      const std::function<bool(const HarmfulLink&)>& report,
                      const std::function<void()>& pump)
{
    for (const std::string& folder : places.folders) {
        const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dirFd < 0)
            continue;
        std::vector<std::string> names;
        // closedir closes the descriptor that the stream was given, so the stream gets a duplicate
        // and dirFd stays open for reading the files below.
        if (DIR* dir = ::fdopendir(::dup(dirFd))) {
            while (const dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                // ".desktop" itself has 8 characters, so a file with only that as its name is
                // passed over.
                if (name.size() > 8 && name.ends_with(".desktop"))
                    names.push_back(name);
            }
            ::closedir(dir);
        }
        // readdir gives names in no fixed order; sorting makes the order of the reports
        // repeatable.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            if (pump)
                pump();
            // Opened relative to the folder's descriptor, so the files come from the folder that
            // was listed even if its path is renamed meanwhile.
            const auto content = readRegularFile(dirFd, name, nullptr);
            if (!content || !isBrowserLauncher(*content))
                continue;
            const auto found = addressArguments(*content, addresses);
            if (found.empty())
                continue;
            // One report for each launcher, naming its first match, even when several arguments
            // match; withoutAddresses removes all of them.
            const HarmfulLink link{paths::join(folder, name),
                                   found.front().arguments[found.front().matches.front()].text};
            // A false answer from report ends the whole check, including the folders still to
            // come.
            if (!report(link)) {
                ::close(dirFd);
                return;
            }
        }
        ::close(dirFd);
    }
}

RepairResult repairHarmfulLink(const std::string& path, const std::vector<std::string>& addresses)
{
    // Filled from the open file before its content is read; the permission, ownership and change
    // tests below all depend on it.
    struct stat before = {};
    const auto content = readRegularFile(AT_FDCWD, path, &before);
    if (!content)
        return RepairResult::Failed;
    if (!isBrowserLauncher(*content))
        return RepairResult::NothingToRepair;
    const auto repaired = withoutAddresses(*content, addresses);
    if (!repaired)
        return RepairResult::NothingToRepair;
    // The read-only attribute is the owner's write permission, for root as for anyone.
    if (!(before.st_mode & S_IWUSR))
        return RepairResult::ReadOnly;

    // The new text goes to a temporary file in the launcher's own folder, because rename cannot
    // move a file to another file system. Its name does not end in ".desktop", so HarmfulLinkCheck
    // would not pick it up.
    const std::string folder(paths::parentFolder(path));
    std::string temp = paths::join(folder.empty() ? "." : folder,
                                   "." + std::string(paths::fileName(path)) + ".qz-XXXXXX");
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return RepairResult::Failed;
    // mkstemp creates the file with access for its owner only, so the launcher's mode bits are
    // copied over.
    bool ok = ::fchmod(fd, before.st_mode & 07777) == 0;
    // Run as root, the new file would belong to root, so the owner and group of the launcher are
    // put back.
    if (ok && ::geteuid() == 0)
        ok = ::fchown(fd, before.st_uid, before.st_gid) == 0;
    // The data is flushed to disk before the rename, so that a crash does not leave the launcher's
    // name on a file without its content.
    ok = ok && files::writeAll(fd, repaired->data(), repaired->size()) && ::fsync(fd) == 0;
    // close stands first so that it runs even after an earlier step failed; its own error counts
    // as a failure too.
    ok = ::close(fd) == 0 && ok;
    // The launcher must still be the file that was read.
    struct stat now = {};
    // Compares file, device, size and change time with the status taken at reading. If another
    // program saved the launcher meanwhile, the comparison fails and its version is kept. lstat
    // makes a symbolic link put in its place count as a different file.
    ok = ok && ::lstat(path.c_str(), &now) == 0 && now.st_ino == before.st_ino &&
         now.st_dev == before.st_dev && now.st_size == before.st_size &&
         now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
    // rename replaces the launcher in one step, so a reader sees either the old text or the new
    // one. On any failure the temporary file is removed.
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0)
        return RepairResult::Repaired;
    ::unlink(temp.c_str());
    return RepairResult::Failed;
}

} // namespace qz::scan
