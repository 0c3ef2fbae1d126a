#pragma once
// The malware engine's rule database: the line format of rules.mcr (resources/Vdb/README.md)
// and the YARA rules it names.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct YR_RULES;

namespace qz::mceng {

// A registry rule: a key, one value of it, or values whose text data contains a pattern.
struct RegistryRule
{
    std::uint32_t root = 0; // handle value of the root (QzMcHandle)
    std::string key;        // path below the root
    std::string value;      // empty: the whole key; "*": every value (with data)
    std::string data;       // substring of the data (ASCII case ignored); empty: any
    std::string threat;
    std::string replacement; // set instead of deleting (data rules only)
    bool hasReplacement = false;
    int line = 0;
};

// The persistence places a rule can name.
enum class Place { Autostart, Systemd, Cron, Shell, Preload };

struct PersistenceRule
{
    Place place = Place::Autostart;
    std::string pattern; // substring (ASCII case ignored); "*" for preload: unowned entries
    std::string threat;
    int line = 0;
};

struct CookieRule
{
    std::string domain; // lower case; matches itself and its subdomains
    std::string threat;
    int line = 0;
};

// One problem of a database file.
struct LoadError
{
    std::string file;
    int line = 0;
    std::string message;
};

// Compiled YARA rules, released with the object.
class YaraRules
{
public:
    YaraRules() = default;
    explicit YaraRules(YR_RULES* rules) : m_rules(rules) {}
    ~YaraRules();
    YaraRules(YaraRules&& other) noexcept : m_rules(other.m_rules) { other.m_rules = nullptr; }
    YaraRules& operator=(YaraRules&& other) noexcept;
    YaraRules(const YaraRules&) = delete;
    YaraRules& operator=(const YaraRules&) = delete;

    YR_RULES* get() const { return m_rules; }

private:
    YR_RULES* m_rules = nullptr;
};

struct Database
{
    std::vector<RegistryRule> registry;
    std::vector<PersistenceRule> persistence;
    std::vector<CookieRule> cookies;
    std::vector<YaraRules> yara; // one per YARA file that compiled
    unsigned yaraRuleCount = 0;
    std::vector<LoadError> errors;

    // Rules loaded: every good rules.mcr line and every YARA rule.
    unsigned patternCount() const;
};

// Reads the rules of one rules.mcr text; bad lines go to errors with their line number and
// are skipped. YARA files named by "file" lines are compiled from folder.
void parseRules(std::string_view text, const std::string& fileName, const std::string& folder,
                Database& database);
// Loads folder/rules.mcr (folder: the "mc" subfolder of Vdb). False when it cannot be read.
[[nodiscard]] bool loadDatabase(const std::string& folder, Database& database);

// The handle value of a root name ("HKCU", "HKEY_CURRENT_USER", ...), 0 when unknown.
std::uint32_t rootHandleByName(std::string_view name);
// The long name of a root handle value ("HKEY_CURRENT_USER"), "" when unknown.
const char* rootLongName(std::uint32_t handle);

// ASCII case-insensitive substring test.
bool containsIgnoreCase(std::string_view text, std::string_view pattern);

} // namespace qz::mceng
