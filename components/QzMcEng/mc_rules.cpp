/*
 * Turns the text of rules.mcr into the rule lists of a Database. loadDatabase() reads the file and
 * hands it to parseRules(), which checks one line at a time and either appends a registry,
 * persistence or cookie rule or passes the named file to compileYara(). A bad line adds a
 * LoadError and parsing goes on, so errors and usable rules can stand side by side. Compiled YARA
 * rules are owned by YaraRules, which can be moved into the database and destroys them at the end.
 */
#include "components/QzMcEng/mc_rules.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

#include "components/QzMcEng/QzMcEng.h"
#include "platform/paths.h"
#include "platform/text.h"

// Last: yara.h defines error names (ERROR_SUCCESS, ...) as macros that would clash with the
// platform's constants.
#include <yara.h>

namespace qz::mceng {
namespace {

// There is no escape for '|', so a field cannot contain one. Empty fields are kept: "a||b" gives
// three fields and "a|" gives two, which the field counts in parseRules() rely on. The result has
// at least one field, even for an empty line.
std::vector<std::string> splitFields(std::string_view line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = line.find('|', start);
        fields.emplace_back(line.substr(start, bar == std::string_view::npos ? bar : bar - start));
        if (bar == std::string_view::npos)
            return fields;
        start = bar + 1;
    }
}

// Changes ASCII letters only, whatever the locale; the bytes of UTF-8 characters pass unchanged.
std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    // The carriage return is removed as well, so files with CRLF line ends give the same rules.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// A threat name becomes a field of a report: it must not carry the separator.
bool validThreat(std::string_view threat)
{
    // No search for '|' is needed, because splitFields() has already cut at each one. Names of 1
    // to 199 bytes pass.
    return !threat.empty() && threat.size() < 200;
}

// The comparison is case-sensitive, and place keeps its value when the name is unknown.
bool parsePlace(std::string_view name, Place& place)
{
    static const std::pair<std::string_view, Place> places[] = {
        {"autostart", Place::Autostart}, {"systemd", Place::Systemd}, {"cron", Place::Cron},
        {"shell", Place::Shell},         {"preload", Place::Preload},
    };
    for (const auto& [word, value] : places)
        if (name == word) {
            place = value;
            return true;
        }
    return false;
}

void initialiseYara()
{
    // The flag lets several threads load databases at once while yr_initialize() runs a single
    // time.
    static std::once_flag once;
    // Kept for the life of the process: finalising would pull it from under another loader.
    std::call_once(once, [] { yr_initialize(); });
}

// Carries state through YARA's C callback. count shows whether an error was already recorded, so
// that compileYara() adds its general message only when there was none.
struct CompileProblems
{
    std::vector<LoadError>* errors;
    std::string file;
    int count = 0;
};

void compilerMessage(int level, const char* fileName, int lineNumber, const YR_RULE*,
                     const char* message, void* user)
{
    auto* problems = static_cast<CompileProblems*>(user);
    // Warnings are neither recorded nor counted, so a file that causes only warnings still loads.
    if (level != YARA_ERROR_LEVEL_ERROR)
        return;
    ++problems->count;
    problems->errors->push_back(
        {fileName && *fileName ? fileName : problems->file, lineNumber, message ? message : ""});
}

// Compiles one YARA file on its own, so that a broken file leaves the others loaded.
bool compileYara(const std::string& folder, const std::string& name, int line,
                 const std::string& mcrFile, Database& database)
{
    initialiseYara();
    // Keeps the lookup inside the database folder: a name such as "../x.yar" is refused because of
    // its slash.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        database.errors.push_back({mcrFile, line, "a YARA file is named by its file name only"});
        return false;
    }
    const std::string path = paths::join(folder, name);
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        database.errors.push_back({mcrFile, line, "cannot open the YARA file " + name});
        return false;
    }
    YR_COMPILER* compiler = nullptr;
    if (yr_compiler_create(&compiler) != ERROR_SUCCESS) {
        std::fclose(file);
        database.errors.push_back({mcrFile, line, "cannot create a YARA compiler"});
        return false;
    }
    CompileProblems problems{&database.errors, name};
    yr_compiler_set_callback(compiler, compilerMessage, &problems);
    const int failures = yr_compiler_add_file(compiler, file, nullptr, name.c_str());
    std::fclose(file);
    YR_RULES* rules = nullptr;
    // Rules are taken only from a compilation without errors, so a file with one broken rule
    // contributes none of its rules.
    if (failures == 0 && problems.count == 0 &&
        yr_compiler_get_rules(compiler, &rules) == ERROR_SUCCESS) {
        // Ownership is taken at once, so the rules are destroyed if an exception leaves this block
        // before they are stored.
        YaraRules owned(rules);
        const YR_RULE* rule = nullptr;
        unsigned count = 0;
        yr_rules_foreach(rules, rule)++ count;
        database.yaraRuleCount += count;
        database.yara.push_back(std::move(owned));
    } else if (problems.count == 0) {
        database.errors.push_back({name, 0, "the YARA file did not compile"});
    }
    // The rules obtained above do not depend on the compiler and outlive it, so it is destroyed on
    // success and on failure alike.
    yr_compiler_destroy(compiler);
    // Moving owned cleared its own pointer but not this local copy, which therefore still tells
    // whether rules were obtained.
    return rules != nullptr;
}

} // namespace

YaraRules::~YaraRules()
{
    if (m_rules)
        yr_rules_destroy(m_rules);
}

YaraRules& YaraRules::operator=(YaraRules&& other) noexcept
{
    // Without this test a self-assignment would destroy the very rules it is meant to keep.
    // Clearing the source afterwards leaves a single owner, so the rules are not destroyed twice.
    if (this != &other) {
        if (m_rules)
            yr_rules_destroy(m_rules);
        m_rules = other.m_rules;
        other.m_rules = nullptr;
    }
    return *this;
}

// YARA rules are counted one by one and not by file: two registry rules, one cookie rule and one
// YARA file with five rules give 8.
unsigned Database::patternCount() const
{
    return static_cast<unsigned>(registry.size() + persistence.size() + cookies.size()) +
           yaraRuleCount;
}

// Names are matched case-sensitively. Zero is not the value of any root, so parseRules() can use
// it as the sign of an unknown name.
std::uint32_t rootHandleByName(std::string_view name)
{
    static const std::pair<std::string_view, std::uint32_t> roots[] = {
        {"HKCR", kQzMcClassesRoot},   {"HKEY_CLASSES_ROOT", kQzMcClassesRoot},
        {"HKCU", kQzMcCurrentUser},   {"HKEY_CURRENT_USER", kQzMcCurrentUser},
        {"HKLM", kQzMcLocalMachine},  {"HKEY_LOCAL_MACHINE", kQzMcLocalMachine},
        {"HKU", kQzMcUsers},          {"HKEY_USERS", kQzMcUsers},
        {"HKCC", kQzMcCurrentConfig}, {"HKEY_CURRENT_CONFIG", kQzMcCurrentConfig},
    };
    for (const auto& [word, value] : roots)
        if (name == word)
            return value;
    return 0;
}

// Gives the long name whichever spelling the rule used: HKLM and HKEY_LOCAL_MACHINE share one
// handle and both come back as the latter. Any other handle gives an empty text.
const char* rootLongName(std::uint32_t handle)
{
    switch (handle) {
    case kQzMcClassesRoot:
        return "HKEY_CLASSES_ROOT";
    case kQzMcCurrentUser:
        return "HKEY_CURRENT_USER";
    case kQzMcLocalMachine:
        return "HKEY_LOCAL_MACHINE";
    case kQzMcUsers:
        return "HKEY_USERS";
    case kQzMcCurrentConfig:
        return "HKEY_CURRENT_CONFIG";
    default:
        return "";
    }
}

// An empty pattern is found in every text. Otherwise each start position is tried: 3 characters in
// a text of 5 are compared at positions 0, 1 and 2.
bool containsIgnoreCase(std::string_view text, std::string_view pattern)
{
    if (pattern.empty())
        return true;
    if (pattern.size() > text.size())
        return false;
    for (std::size_t i = 0; i + pattern.size() <= text.size(); ++i)
        if (text::equalsIgnoreCase(text.substr(i, pattern.size()), pattern))
            return true;
    return false;
}

void parseRules(std::string_view text, const std::string& fileName, const std::string& folder,
                Database& database)
{
    int number = 0;
    std::size_t start = 0;
    // The last line needs no line break: when none is found, start moves to size + 1 and the loop
    // ends. A text that ends in a line break yields one more, empty line, which is skipped.
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string_view raw = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        // Counted before blank lines and comments are skipped, so the number in an error or a rule
        // is the line in the file.
        ++number;
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#')
            continue;
        const auto bad = [&](const std::string& why) {
            database.errors.push_back({fileName, number, why});
        };
        const std::vector<std::string> f = splitFields(line);
        const std::string& area = f[0];
        if (area == "registry") {
            // The order is area, root, key, value, data, threat and an optional replacement. The
            // count is tested first because the later branches index up to f[5]. A line that ends
            // in '|' after the threat has 7 fields and so counts as a replacement with empty text.
            if (f.size() != 6 && f.size() != 7)
                bad("a registry rule has 6 or 7 fields");
            else if (const std::uint32_t root = rootHandleByName(f[1]); root == 0)
                bad("unknown registry root \"" + f[1] + "\"");
            else if (f[2].empty() || f[2].front() == '\\' || f[2].find('^') != std::string::npos)
                bad("a registry key is a path below its root, without '^'");
            else if (f[3] == "*" && f[4].empty())
                bad("\"*\" takes a data pattern");
            else if (f.size() == 7 && (f[3].empty() || f[4].empty()))
                bad("a replacement needs a value and a data pattern");
            else if (!validThreat(f[5]))
                bad("missing threat name");
            else if (f[3].empty() && !f[4].empty())
                bad("a data pattern needs a value name or \"*\"");
            else
                database.registry.push_back({root, f[2], f[3], f[4], f[5],
                                             f.size() == 7 ? f[6] : std::string(), f.size() == 7,
                                             number});
        } else if (area == "persistence") {
            // The place must be parsed before the pattern is tested, because whether "*" is
            // allowed depends on it.
            Place place{};
            if (f.size() != 4)
                bad("a persistence rule has 4 fields");
            else if (!parsePlace(f[1], place))
                bad("unknown persistence place \"" + f[1] + "\"");
            else if (f[2].empty() || (f[2] == "*" && place != Place::Preload))
                bad("missing pattern (\"*\" only for preload)");
            else if (!validThreat(f[3]))
                bad("missing threat name");
            else
                database.persistence.push_back({place, f[2], f[3], number});
        } else if (area == "cookie") {
            // Runs before the field count is tested, hence the guard on f[1]. ".Example.COM"
            // becomes "example.com"; '^' is refused below because it separates path and host in
            // the object text of a cookie report.
            std::string domain = lower(f.size() > 1 ? trim(f[1]) : "");
            while (!domain.empty() && domain.front() == '.')
                domain.erase(0, 1);
            if (f.size() != 3)
                bad("a cookie rule has 3 fields");
            else if (domain.empty() || domain.find_first_of(" /^") != std::string::npos)
                bad("bad cookie domain \"" + f[1] + "\"");
            else if (!validThreat(f[2]))
                bad("missing threat name");
            else
                database.cookies.push_back({domain, f[2], number});
        } else if (area == "file") {
            // compileYara() records its own errors under this line number or the YARA file's name,
            // so its result is not needed here.
            if (f.size() != 2)
                bad("a file rule has 2 fields");
            else
                compileYara(folder, std::string(trim(f[1])), number, fileName, database);
        } else {
            bad("unknown area \"" + area + "\"");
        }
    }
}

// True means only that rules.mcr could be opened. It may have given no rule at all, so a caller
// must also look at patternCount().
bool loadDatabase(const std::string& folder, Database& database)
{
    const std::string path = paths::join(folder, "rules.mcr");
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        database.errors.push_back({"rules.mcr", 0, "cannot read " + path});
        return false;
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    parseRules(text, "rules.mcr", folder, database);
    return true;
}

} // namespace qz::mceng
