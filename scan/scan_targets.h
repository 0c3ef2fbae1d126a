#pragma once
// What the file walk is asked to scan: the target list with its split entries and the
// all-files switch, the list of scanned file types, and the list of excluded path fragments.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qz::scan {

// The target list of the scan page: drives (mount points), folders and files separated by ",".
class ScanTargetSet
{
public:
    // Capacity of the target list buffer in UTF-16 units, the terminating NUL included.
    static constexpr std::size_t kListCapacity = 20000;

    // Replaces the list. A list that does not fit the buffer keeps its whole entries up to the
    // last "," that fits (a cut entry would name another folder); returns false when cut.
    [[nodiscard]] bool setTargetList(std::u16string_view list);
    // The list as written.
    const std::u16string& targetList() const { return m_list; }
    // The "file targets" rule: the list names at least two characters, or is the root "/".
    bool hasFileTargets() const;

    // Splits the list into entries: when it has at least two characters a "," is appended, and
    // every run before a "," becomes one entry (empty runs stay empty entries).
    void PrepareTargets();
    // The split entries of the last PrepareTargets.
    const std::vector<std::u16string>& paths() const { return m_paths; }
    std::size_t count() const { return m_paths.size(); }
    // Frees the split entries.
    void FreeTargets() { m_paths.clear(); }

    // 1: every file is scanned; 0: only the listed types (and "book1" with the macro switch).
    int allFiles = 0;

private:
    std::u16string m_list;
    std::vector<std::u16string> m_paths;
};

// The scanned file types: three upper-case letters each, 17 executable and script types and,
// when the macro setting was on at build time, 9 document types.
class ExtensionList
{
public:
    static constexpr std::size_t kExecutableTypes = 17;
    static constexpr std::size_t kDocumentTypes = 9;

    // Builds the list once; the document types follow when macro is true.
    void build(bool macro);
    const std::vector<std::u16string>& entries() const { return m_entries; }

    // The type rule on a file name: it has a "." and the part after the last ".", upper-cased
    // and cut to three characters, begins with an entry.
    bool matchesName(std::string_view name) const;

private:
    std::vector<std::u16string> m_entries;
};

// The "book1" rule: the name is "book1" in any letter case (scanned when the macro flag is on).
bool isMacroBookName(std::string_view name);

// The Linux executables without a listed type: an ELF object whatever its mode (shared
// objects are the libraries of the system), or a "#!" script with an execute bit. `head` is
// the start of the file's content.
bool isExecutableContent(std::string_view head, unsigned mode);

// The excluded path fragments of the settings file's "Exception" section.
class ExceptionPathList
{
public:
    // Buffer sizes of the readers: "Max" into 5 characters, each entry into 260.
    static constexpr unsigned kMaxBuffer = 5;
    static constexpr unsigned kEntryBuffer = 260;

    // Reads "Max" (default "0") and the keys "0" .. Max-1 (default empty) of the settings file.
    void read(const std::u16string& settingsFile);
    // Replaces the entries (for callers that hold them already).
    void assign(std::vector<std::u16string> entries);
    const std::vector<std::u16string>& entries() const { return m_entries; }
    bool empty() const { return m_entries.empty(); }

    // True when any entry occurs in the path, both upper-cased (an empty entry occurs in every
    // path). The path is the walk's 8-bit path (UTF-8 bytes of the file system).
    bool matches(std::string_view path) const;

private:
    std::vector<std::u16string> m_entries;
    std::vector<std::string> m_upperUtf8; // the entries as the walk compares them
};

} // namespace qz::scan
