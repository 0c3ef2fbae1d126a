/*
 * Collects the running system's names into one struct, turns that struct into a single line of
 * text, and decides from it whether the service may run. The verdict is read back from the end of
 * that text, so the wording of the bitness suffix ties the two steps together. Apart from the
 * collecting step, the functions depend only on their arguments and keep no state.
 */
#include "service/os_check.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <sys/utsname.h>

#include "platform/text.h"

namespace qz::svc {
namespace {

// Counted in UTF-16 units, not UTF-8 bytes, so a Hangul syllable costs one although it takes three
// bytes.
constexpr std::size_t kMaxDescriptionUnits = 259;

// One value of an os-release line, without its quotes and escapes.
std::string unquote(std::string value)
{
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    // A backslash is dropped and the character after it kept literally, so a\"b gives a"b; a lone
    // backslash at the end stays.
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size())
            ++i;
        out.push_back(value[i]);
    }
    return out;
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

std::string distributionFromOsRelease(const std::string& text)
{
    std::string pretty, name, version;
    std::istringstream lines(text);
    // When a key occurs twice, the later line wins.
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (equals == std::string::npos || line.starts_with("#"))
            continue;
        const std::string key = line.substr(0, equals);
        const std::string value = unquote(line.substr(equals + 1));
        if (key == "PRETTY_NAME")
            pretty = value;
        else if (key == "NAME")
            name = value;
        else if (key == "VERSION")
            version = value;
    }
    if (!pretty.empty())
        return pretty;
    if (!name.empty() && !version.empty())
        return name + " " + version;
    // Reached with a name but no version, or with no name at all; a version alone yields "".
    return name;
}

bool is64BitMachine(const std::string& machine)
{
    // "x86_64" and "aarch64" match by their digits; s390x is 64-bit without showing it.
    return machine.find("64") != std::string::npos || machine == "s390x";
}

OsInfo currentOsInfo()
{
    OsInfo info;
    struct utsname names
    {};
    // If uname fails the names stay empty, which checkOs answers with Unknown.
    if (::uname(&names) == 0) {
        info.systemName = names.sysname;
        info.kernelRelease = names.release;
        info.kernelVersion = names.version;
        info.machine = names.machine;
    }
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        if (!in)
            continue;
        info.distribution = distributionFromOsRelease(
            {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
        // The first file that opens decides, even when it yields no name.
        break;
    }
    return info;
}

std::string osDescription(const OsInfo& info)
{
    std::string description = info.systemName.empty() ? "Unknown" : info.systemName;
    if (!info.distribution.empty())
        description += " " + info.distribution;
    description += " (kernel " + info.kernelRelease + ", build " + info.kernelVersion + ")";
    description += is64BitMachine(info.machine) ? ", 64-bit" : ", 32-bit";
    const std::u16string wide = text::fromUtf8(description);
    if (wide.size() <= kMaxDescriptionUnits)
        return description;
    // Keep the bitness at the end, which the check reads, when the middle is cut.
    const std::string tail = is64BitMachine(info.machine) ? ", 64-bit" : ", 32-bit";
    // The suffix is 8 ASCII characters, so its byte count equals its unit count and the head may
    // keep 259 - 8 = 251 units.
    const std::u16string head =
        text::fromUtf8(description.substr(0, description.size() - tail.size()));
    return text::toUtf8(text::cutAtBoundary(head, kMaxDescriptionUnits - tail.size())) + tail;
}

OsVerdict checkOs(const OsInfo& info)
{
    if (info.systemName != "Linux")
        return OsVerdict::Unknown;
    if (endsWith(osDescription(info), ", 32-bit"))
        return OsVerdict::Refused;
    return OsVerdict::Accepted;
}

} // namespace qz::svc
