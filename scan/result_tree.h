#pragma once
// The scan page's result tree as a model without widgets: five categories, group lines by
// threat name, item lines that own their records, counts in the captions, check boxes, the
// cleaned mark and the red text. The tree control of the page mirrors it through the change
// notifications; cleaning reads the records of the checked lines from it.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "scan/threat_item.h"

namespace qz::scan {

// The categories, in the order PrepareScan inserts them.
enum class Category { Process = 0, Malware = 1, Virus = 2, Compressed = 3, Garbage = 4 };
inline constexpr int kCategoryCount = 5;
// The category captions, in that order.
inline constexpr std::array<std::u16string_view, kCategoryCount> kCategoryNames = {
    u"프로세스 검사", u"악성코드", u"바이러스", u"압축 파일", u"불필요정보"};

// Indexes into the tree's image list (icon resources 151, 150, 145, 152, 147, 148, 149, 144,
// 153, 146).
namespace image {
inline constexpr int Category = 0;
inline constexpr int CategoryWithLines = 1;
inline constexpr int ProcessGroup = 2;
inline constexpr int MalwareGroup = 3; // also the unlinked entries of the page's checks
inline constexpr int VirusGroup = 4;
inline constexpr int CompressedGroup = 5;
inline constexpr int GarbageGroup = 6;
inline constexpr int RegistryItem = 7; // "0" reports, unlinked entries, garbage registry
inline constexpr int FileItem = 8;     // "2" reports, viruses, archives, garbage files
inline constexpr int Cleaned = 9;      // also the memory-scan item lines
} // namespace image

// The text colour of marked lines (RGB).
inline constexpr std::uint32_t kRedText = 0xFF0000;
// The prefix of a line cleaned by the service.
inline constexpr std::u16string_view kCleanedPrefix = u"[치료 됨]";

using LineId = std::uint32_t; // 0: no line
enum class LineLevel { Category, Group, Item };
enum class CheckState { None, Unchecked, Checked };

// One line of the tree.
struct TreeLine
{
    LineId id = 0;
    LineId parent = 0;
    LineLevel level = LineLevel::Category;
    Category category = Category::Process;
    std::u16string caption;
    int image = image::Category;
    CheckState check = CheckState::None;
    bool red = false;
    bool cleaned = false;
    bool expanded = false;
    std::vector<LineId> children;
    const ThreatItem* item = nullptr;     // item lines of the four detection categories
    const ProcessItem* process = nullptr; // item lines of the memory scan
};

// What changed, for the control that mirrors the model.
enum class TreeChangeKind { Inserted, Changed, Expanded, Cleared };
struct TreeChange
{
    TreeChangeKind kind;
    LineId line; // 0 for Cleared
};

class ResultTree
{
public:
    ResultTree();
    ~ResultTree();
    ResultTree(const ResultTree&) = delete;
    ResultTree& operator=(const ResultTree&) = delete;

    // Receives every change; set once by the control.
    void setObserver(std::function<void(const TreeChange&)> observer);
    // Dispatches waiting window messages (called between lines by ToggleAll).
    void setPump(std::function<void()> pump);

    // Deletes every line and record.
    void DeleteAll();
    // Counts to 0, toggle state set (the next Space unchecks), keys off.
    void Reset();
    // Inserts the five categories at the root (after DeleteAll).
    void InsertCategories();

    // The add operations return the new item line, or 0 when nothing was added (not a
    // detection form, or the categories are not there).
    LineId AddMalwareReport(std::u16string_view report);
    LineId AddLocalVirus(std::u16string_view path, std::u16string_view threatName,
                         std::u16string_view numberText);
    LineId AddServiceDetection(std::int32_t second, std::u16string_view path,
                               std::u16string_view threatName, std::u16string_view numberText);
    LineId AddUnlinkedBho(std::uint32_t root, std::u16string_view classId);
    LineId AddUnlinkedRun(std::uint32_t root, std::u16string_view keyText);
    // "object|Disk" or "object|Registry" (split at the last "|"); other texts add nothing.
    LineId AddGarbage(std::u16string_view text);
    LineId AddProcessLine(std::int32_t first, std::u16string_view path, std::u16string_view name,
                          std::int32_t third);

    // Image 9, unchecked, no check box, red, group recounted; a cleaned line stays as it is.
    void MarkCleaned(LineId item);
    // Replaces a line's caption (a clean result's prefix) and notifies the change.
    void SetCaption(LineId line, std::u16string caption);
    // The service's clean result: the first line of the category of the code, in tree order,
    // that is not cleaned yet and whose caption contains the path; marked and prefixed with
    // "[치료 됨]". Returns the line, 0 when none matched (an empty path matches none).
    LineId MarkCleanedByPath(int categoryCode, std::u16string_view path);
    // The group caption from its uncleaned lines; the category count lowered by one.
    void RecountGroup(Category category, LineId group);
    // The category of a clean result's code: 1, 3, 4 virus; 2 malware; 5 unneeded
    // information; 6 compressed file; any other the memory scan.
    static Category categoryOfCode(int code);

    // A click on a line's check box, seen before the box changes.
    void ClickCheckBox(LineId line);
    // Space: all lines of the malware, virus and unneeded-information categories unchecked
    // (toggle state set) or checked, cleaned lines left alone; then the toggle state flips.
    void ToggleAll();
    bool toggleState() const { return m_toggle; }
    bool keysEnabled() const { return m_keys; }
    void setKeysEnabled(bool on) { m_keys = on; }

    // Marks a line expanded (the callers expand a category after adding to it).
    void Expand(LineId line);
    void Expand(Category category) { Expand(categoryLine(category)); }

    // Queries.
    const TreeLine* line(LineId id) const;
    LineId categoryLine(Category category) const;
    // The kept count of a category (lines added, lowered as lines are cleaned).
    int categoryCount(Category category) const;
    // The item lines of a category, in tree order.
    std::vector<LineId> itemLines(Category category) const;
    // The checked item lines of a category, in tree order.
    std::vector<LineId> checkedItemLines(Category category) const;
    // Every record the tree owns, in the order they were added.
    std::vector<const ThreatItem*> threatItems() const;

private:
    struct NewLine
    {
        Category category;
        std::u16string group;
        int groupImage;
        int itemImage;
        bool checkable;
        bool red;
        std::u16string caption;
    };
    LineId addLine(const NewLine& newLine, std::unique_ptr<ThreatItem> item,
                   std::unique_ptr<ProcessItem> process);
    LineId addThreat(Category category, const ThreatItem& item, int groupImage, int itemImage);
    LineId findGroup(LineId category, std::u16string_view group) const;
    TreeLine& insertLine(LineId parent, LineLevel level, Category category, std::u16string caption,
                         int image, std::size_t position);
    void setCategoryCaption(Category category);
    void setCheck(TreeLine& line, CheckState state);
    void notify(TreeChangeKind kind, LineId line);
    TreeLine* find(LineId id);

    std::unordered_map<LineId, TreeLine> m_lines;
    std::array<LineId, kCategoryCount> m_categories{};
    std::array<int, kCategoryCount> m_counts{};
    std::vector<std::unique_ptr<ThreatItem>> m_items;
    std::vector<std::unique_ptr<ProcessItem>> m_processes;
    LineId m_nextId = 1;
    bool m_toggle = true;
    bool m_keys = false;
    std::function<void(const TreeChange&)> m_observer;
    std::function<void()> m_pump;
};

} // namespace qz::scan
