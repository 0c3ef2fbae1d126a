/*
 * Holds scan results as a three-level tree of category, group and item lines, and reports changes
 * to one observer. InsertCategories must run first: the Add methods build a record and pass it
 * down to addLine, which returns 0 while the category line is missing. addLine finds or creates
 * the group, appends the item line and updates the counts in the captions. Lines live in m_lines
 * under their id, with 0 meaning no line, and point to records owned by m_items and m_processes.
 * Cleaning marks a line and lowers the counts but keeps the line in the tree.
 */
#include "scan/result_tree.h"

#include <algorithm>

#include "platform/text.h"

namespace qz::scan {
namespace {

// These two texts serve both as the threat name of the record and as the group the line is filed
// under.
constexpr std::u16string_view kBhoGroup = u"Unlinked BHO Entry";
constexpr std::u16string_view kRunGroup = u"Unlinked Autoloading Entry";
// AddGarbage compares the end of its input with these two texts exactly, including case.
constexpr std::u16string_view kDiskGroup = u"Disk";
constexpr std::u16string_view kRegistryGroup = u"Registry";

// The enumerator value is the position in m_categories, m_counts and kCategoryNames, so the three
// must keep the order of Category.
int index(Category category)
{
    return static_cast<int>(category);
}

// "%s (%d)"
std::u16string countCaption(std::u16string_view text, int count)
{
    std::u16string caption(text);
    caption += u" (";
    caption += text::fromUtf8(std::to_string(count));
    caption += u')';
    return caption;
}

// A caption cut at its last space: the group text of a group line.
std::u16string_view groupTextOf(std::u16string_view caption)
{
    // Undoes countCaption: "Unlinked BHO Entry (3)" gives "Unlinked BHO Entry". The count part
    // holds no space after its bracket opens, so spaces inside the group text survive. A caption
    // still without a count would lose its last word.
    const std::size_t space = caption.rfind(u' ');
    return space == std::u16string_view::npos ? caption : caption.substr(0, space);
}

// The order of sorted insertion: ASCII letters without regard to case, then the units.
bool sortsBefore(std::u16string_view a, std::u16string_view b)
{
    // Texts that differ only in ASCII case compare as equal here, while findGroup compares
    // exactly. "Worm" and "worm" therefore become two groups, the later one placed after the
    // earlier.
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](char16_t x, char16_t y) { return text::asciiLower(x) < text::asciiLower(y); });
}

std::u16string objectText(const ThreatItem& item)
{
    return svcclient::objectOf(item);
}

} // namespace

ResultTree::ResultTree() = default;
ResultTree::~ResultTree() = default;

void ResultTree::setObserver(std::function<void(const TreeChange&)> observer)
{
    m_observer = std::move(observer);
}

void ResultTree::setPump(std::function<void()> pump)
{
    m_pump = std::move(pump);
}

void ResultTree::DeleteAll()
{
    // Lines go before the records they point to. m_nextId is not set back, so an id from before
    // the clearing never names a later line. The category counts and the toggle direction stay as
    // they are until Reset.
    m_lines.clear();
    m_categories.fill(0);
    m_items.clear();
    m_processes.clear();
    notify(TreeChangeKind::Cleared, 0);
}

void ResultTree::Reset()
{
    // Touches counters and flags only; the lines and their captions remain.
    m_counts.fill(0);
    // Threat lines start out checked where they can be checked, so the first ToggleAll has to
    // uncheck.
    m_toggle = true;
    m_keys = false;
}

void ResultTree::InsertCategories()
{
    for (int i = 0; i < kCategoryCount; ++i) {
        // Category lines already present are kept, which makes a repeated call harmless. After
        // DeleteAll the ids are 0 and the lines are created again.
        if (m_categories[i] != 0)
            continue;
        TreeLine& line = insertLine(0, LineLevel::Category, static_cast<Category>(i),
                                    std::u16string(kCategoryNames[i]), image::Category,
                                    static_cast<std::size_t>(-1));
        m_categories[i] = line.id;
    }
}

LineId ResultTree::AddMalwareReport(std::u16string_view report)
{
    const std::optional<MalwareReport> parsed = parseMalwareReport(report);
    // A report that cannot be parsed adds nothing and gives 0, the same answer as for a missing
    // category line.
    if (!parsed)
        return 0;
    return addThreat(Category::Malware, parsed->item, parsed->groupImage, parsed->itemImage);
}

LineId ResultTree::AddLocalVirus(std::u16string_view path, std::u16string_view threatName,
                                 std::u16string_view numberText)
{
    // The number is cut to 16 bits for the record, so a decimalValue result of 65537 would be
    // stored as 1.
    const ThreatItem item = makeThreatItem(origin::Virus, kind::LocalVirus, path, threatName,
                                           static_cast<std::uint16_t>(decimalValue(numberText)));
    return addThreat(Category::Virus, item, image::VirusGroup, image::FileItem);
}

LineId ResultTree::AddServiceDetection(std::int32_t second, std::u16string_view path,
                                       std::u16string_view threatName,
                                       std::u16string_view numberText)
{
    // A positive value files the detection under Compressed, whose lines cannot be checked; zero
    // and negative values give an ordinary, checkable virus line.
    const bool inArchive = second > 0;
    const ThreatItem item =
        makeThreatItem(origin::Virus, inArchive ? kind::ServiceArchive : kind::ServiceVirus, path,
                       threatName, static_cast<std::uint16_t>(decimalValue(numberText)));
    if (inArchive)
        return addThreat(Category::Compressed, item, image::CompressedGroup, image::FileItem);
    return addThreat(Category::Virus, item, image::VirusGroup, image::FileItem);
}

LineId ResultTree::AddUnlinkedBho(std::uint32_t root, std::u16string_view classId)
{
    ThreatItem item = makeThreatItem(origin::Page, kind::UnlinkedBho, classId, kBhoGroup);
    // The object text is only the class id, so the registry root has to travel separately in the
    // handle.
    item.handle = root;
    return addThreat(Category::Garbage, item, image::MalwareGroup, image::RegistryItem);
}

LineId ResultTree::AddUnlinkedRun(std::uint32_t root, std::u16string_view keyText)
{
    ThreatItem item = makeThreatItem(origin::Page, kind::UnlinkedRun, keyText, kRunGroup);
    item.handle = root;
    return addThreat(Category::Garbage, item, image::MalwareGroup, image::RegistryItem);
}

LineId ResultTree::AddGarbage(std::u16string_view text)
{
    // The last bar separates the group, so the object itself may contain bars: "/tmp/a|b|Disk"
    // gives the object "/tmp/a|b" in the group "Disk".
    const std::size_t bar = text.rfind(u'|');
    if (bar == std::u16string_view::npos)
        return 0;
    const std::u16string_view group = text.substr(bar + 1);
    const bool disk = group == kDiskGroup;
    // Text with any other ending is dropped rather than filed under a new group.
    if (!disk && group != kRegistryGroup)
        return 0;
    const ThreatItem item = makeThreatItem(
        origin::Page, disk ? kind::GarbageFile : kind::GarbageRegistry, text.substr(0, bar), group);
    return addThreat(Category::Garbage, item, image::GarbageGroup,
                     disk ? image::FileItem : image::RegistryItem);
}

LineId ResultTree::AddProcessLine(std::int32_t first, std::u16string_view path,
                                  std::u16string_view name, std::int32_t third)
{
    auto process = std::make_unique<ProcessItem>(makeProcessItem(first, path, name, third));
    // The line is red and has no check box from the start, and its group gets none either.
    // ToggleAll and checkedItemLines therefore have nothing to select here.
    const NewLine newLine{
        Category::Process, groupOf(*process), image::ProcessGroup, image::Cleaned, false, true,
        objectOf(*process)};
    return addLine(newLine, nullptr, std::move(process));
}

LineId ResultTree::addThreat(Category category, const ThreatItem& item, int groupImage,
                             int itemImage)
{
    auto record = std::make_unique<ThreatItem>(item);
    std::u16string caption = objectText(*record);
    // For these records the caption ends before the last '^', so "Key^Value" is shown as "Key".
    // Only the caption is shortened; the record keeps its full object text.
    if (record->origin == origin::Malware && dataOf(*record) == u"SetData") {
        const std::size_t caret = caption.rfind(u'^');
        if (caret != std::u16string::npos)
            caption.resize(caret);
    }
    const bool compressed = category == Category::Compressed;
    // Compressed lines are shown red and without a check box; the other threat categories get the
    // reverse.
    const NewLine newLine{
        category,   svcclient::groupOf(*record), groupImage, itemImage, !compressed,
        compressed, std::move(caption)};
    return addLine(newLine, std::move(record), nullptr);
}

LineId ResultTree::addLine(const NewLine& newLine, std::unique_ptr<ThreatItem> item,
                           std::unique_ptr<ProcessItem> process)
{
    const LineId categoryId = m_categories[index(newLine.category)];
    if (categoryId == 0)
        return 0;
    LineId groupId = findGroup(categoryId, newLine.group);
    if (groupId == 0) {
        const TreeLine& category = *find(categoryId);
        std::size_t position = 0;
        // Walks past groups that sort before or equal to the new one, which keeps the list
        // ordered. With "Adware" and "Trojan" present, "Disk" stops at position 1.
        while (position < category.children.size() &&
               !sortsBefore(newLine.group, groupTextOf(find(category.children[position])->caption)))
            ++position;
        // The group starts with its bare text and gets its count further down, before this method
        // returns. The count must be there by the next addLine call, because findGroup cuts the
        // caption at its last space.
        TreeLine& group = insertLine(categoryId, LineLevel::Group, newLine.category,
                                     std::u16string(newLine.group), newLine.groupImage, position);
        group.red = newLine.category == Category::Compressed;
        group.check = newLine.checkable ? CheckState::Checked : CheckState::None;
        groupId = group.id;
    }
    TreeLine& category = *find(categoryId);
    // The image changes with the first line of the category and is not changed back when lines are
    // cleaned.
    if (category.image != image::CategoryWithLines) {
        category.image = image::CategoryWithLines;
        notify(TreeChangeKind::Changed, categoryId);
    }

    TreeLine& line = insertLine(groupId, LineLevel::Item, newLine.category, newLine.caption,
                                newLine.itemImage, static_cast<std::size_t>(-1));
    line.check = newLine.checkable ? CheckState::Checked : CheckState::None;
    line.red = newLine.red;
    // The line keeps plain pointers. Moving the unique_ptr into its list below transfers ownership
    // without moving the record, so these pointers stay valid until DeleteAll.
    line.item = item.get();
    line.process = process.get();
    const LineId lineId = line.id;
    if (item)
        m_items.push_back(std::move(item));
    if (process)
        m_processes.push_back(std::move(process));
    // The Inserted notice went out before the check state, colour and record pointers were set, so
    // the observer needs this second notice to see the finished line.
    notify(TreeChangeKind::Changed, lineId);

    TreeLine& group = *find(groupId);
    // The group shows uncleaned lines only: with three lines of which one is cleaned, a fourth
    // makes the caption say 3.
    const auto uncleaned = std::count_if(group.children.begin(), group.children.end(),
                                         [&](LineId id) { return !find(id)->cleaned; });
    group.caption = countCaption(newLine.group, static_cast<int>(uncleaned));
    notify(TreeChangeKind::Changed, groupId);
    ++m_counts[index(newLine.category)];
    setCategoryCaption(newLine.category);
    return lineId;
}

LineId ResultTree::findGroup(LineId categoryId, std::u16string_view group) const
{
    const auto it = m_lines.find(categoryId);
    // Compares against the text recovered from the caption, so a group renamed through SetCaption
    // would no longer be found under its old text.
    for (const LineId child : it->second.children)
        if (groupTextOf(m_lines.at(child).caption) == group)
            return child;
    return 0;
}

TreeLine& ResultTree::insertLine(LineId parent, LineLevel level, Category category,
                                 std::u16string caption, int lineImage, std::size_t position)
{
    const LineId id = m_nextId++;
    TreeLine& line = m_lines[id];
    line.id = id;
    line.parent = parent;
    line.level = level;
    line.category = category;
    line.caption = std::move(caption);
    line.image = lineImage;
    // Category lines have parent 0 and are listed in no child list; m_categories is what leads to
    // them. Another parent must already exist, since it is used without a null check.
    if (parent != 0) {
        std::vector<LineId>& siblings = find(parent)->children;
        // Positions past the end are clamped, which is why callers pass the largest size_t to
        // append.
        siblings.insert(siblings.begin() +
                            static_cast<std::ptrdiff_t>(std::min(position, siblings.size())),
                        id);
    }
    notify(TreeChangeKind::Inserted, id);
    return m_lines.at(id);
}

void ResultTree::setCategoryCaption(Category category)
{
    if (category == Category::Process)
        return; // the memory-scan category keeps its caption
    // A category that was not inserted has id 0, for which find gives null.
    TreeLine* line = find(m_categories[index(category)]);
    if (line == nullptr)
        return;
    line->caption = countCaption(kCategoryNames[index(category)], m_counts[index(category)]);
    notify(TreeChangeKind::Changed, line->id);
}

void ResultTree::MarkCleaned(LineId itemId)
{
    TreeLine* line = find(itemId);
    // The test for an already cleaned line matters for the counts: RecountGroup takes one off the
    // category count per call, so a second pass would subtract the same line twice.
    if (line == nullptr || line->level != LineLevel::Item || line->cleaned)
        return;
    // Must be set before RecountGroup, which counts the lines without this flag.
    line->cleaned = true;
    line->image = image::Cleaned;
    // Without a check box the line drops out of checkedItemLines and is skipped by ToggleAll and
    // group clicks.
    line->check = CheckState::None;
    line->red = true;
    notify(TreeChangeKind::Changed, itemId);
    RecountGroup(line->category, line->parent);
}

void ResultTree::SetCaption(LineId lineId, std::u16string caption)
{
    TreeLine* line = find(lineId);
    if (line == nullptr)
        return;
    line->caption = std::move(caption);
    notify(TreeChangeKind::Changed, lineId);
}

LineId ResultTree::MarkCleanedByPath(int categoryCode, std::u16string_view path)
{
    // An empty path is contained in every caption and would mark the first uncleaned line.
    if (path.empty())
        return 0;
    const TreeLine* category = find(m_categories[index(categoryOfCode(categoryCode))]);
    if (category == nullptr)
        return 0;
    for (const LineId groupId : category->children) {
        for (const LineId itemId : find(groupId)->children) {
            TreeLine& line = *find(itemId);
            // The path may stand anywhere in the caption. Cleaned lines are passed over, so
            // repeated calls with one path move on to the next matching line; each call marks at
            // most one.
            if (line.cleaned || line.caption.find(path) == std::u16string::npos)
                continue;
            MarkCleaned(itemId);
            // The prefix is added here and not in MarkCleaned, so lines cleaned directly by id
            // keep their caption.
            line.caption.insert(0, kCleanedPrefix);
            notify(TreeChangeKind::Changed, itemId);
            return itemId;
        }
    }
    return 0;
}

void ResultTree::RecountGroup(Category category, LineId groupId)
{
    TreeLine* group = find(groupId);
    if (group == nullptr || group->level != LineLevel::Group)
        return;
    // The group number is counted afresh from its lines, while the category number is a running
    // counter lowered by one. A call is therefore due once for a newly cleaned line and not as a
    // general refresh.
    const auto uncleaned = std::count_if(group->children.begin(), group->children.end(),
                                         [&](LineId id) { return !find(id)->cleaned; });
    group->caption =
        countCaption(std::u16string(groupTextOf(group->caption)), static_cast<int>(uncleaned));
    notify(TreeChangeKind::Changed, groupId);
    int& count = m_counts[index(category)];
    // The counter can already be 0 while lines remain, for instance after Reset without DeleteAll,
    // and must not go negative.
    if (count > 0)
        --count;
    setCategoryCaption(category);
}

Category ResultTree::categoryOfCode(int code)
{
    switch (code) {
    case 1:
    case 3:
    case 4:
        return Category::Virus;
    case 2:
        return Category::Malware;
    case 5:
        return Category::Garbage;
    case 6:
        return Category::Compressed;
    // Codes outside 1 to 6 also end up in the process category.
    default:
        return Category::Process;
    }
}

void ResultTree::ClickCheckBox(LineId id)
{
    TreeLine* line = find(id);
    if (line == nullptr || line->check == CheckState::None)
        return;
    const CheckState state =
        line->check == CheckState::Checked ? CheckState::Unchecked : CheckState::Checked;
    // A click on a group passes its new state down to its lines, leaving out cleaned ones and
    // those without a check box.
    if (line->level == LineLevel::Group) {
        setCheck(*line, state);
        for (const LineId child : line->children) {
            TreeLine& item = *find(child);
            if (!item.cleaned && item.check != CheckState::None)
                setCheck(item, state);
        }
        return;
    }
    if (line->level != LineLevel::Item)
        return;
    setCheck(*line, state);
    TreeLine& group = *find(line->parent);
    // Checking one line checks its group as well, but unchecking clears the group only when no
    // line in it is left checked. With two checked lines, the first uncheck leaves the group
    // checked and the second clears it.
    if (state == CheckState::Checked) {
        setCheck(group, CheckState::Checked);
        return;
    }
    const bool othersUnchecked =
        std::none_of(group.children.begin(), group.children.end(),
                     [&](LineId child) { return find(child)->check == CheckState::Checked; });
    if (othersUnchecked)
        setCheck(group, CheckState::Unchecked);
}

void ResultTree::ToggleAll()
{
    // The direction comes from the flag, not from the current check marks, and alternates with
    // each call whatever was clicked in between.
    const CheckState state = m_toggle ? CheckState::Unchecked : CheckState::Checked;
    for (const Category category : {Category::Malware, Category::Virus, Category::Garbage}) {
        const TreeLine* categoryLine = find(m_categories[index(category)]);
        if (categoryLine == nullptr)
            continue;
        for (const LineId groupId : categoryLine->children) {
            TreeLine& group = *find(groupId);
            if (group.check != CheckState::None)
                setCheck(group, state);
            // The callback runs after each group line and each item line, so long lists do not
            // hold up the caller's other work.
            if (m_pump)
                m_pump();
            for (const LineId itemId : group.children) {
                TreeLine* item = find(itemId);
                if (item != nullptr && !item->cleaned && item->check != CheckState::None)
                    setCheck(*item, state);
                if (m_pump)
                    m_pump();
            }
        }
    }
    m_toggle = !m_toggle;
}

void ResultTree::Expand(LineId id)
{
    TreeLine* line = find(id);
    if (line == nullptr || line->expanded)
        return;
    line->expanded = true;
    notify(TreeChangeKind::Expanded, id);
}

const TreeLine* ResultTree::line(LineId id) const
{
    const auto it = m_lines.find(id);
    return it == m_lines.end() ? nullptr : &it->second;
}

LineId ResultTree::categoryLine(Category category) const
{
    return m_categories[index(category)];
}

int ResultTree::categoryCount(Category category) const
{
    return m_counts[index(category)];
}

std::vector<LineId> ResultTree::itemLines(Category category) const
{
    // Lines come in display order, group by group, with cleaned ones included.
    std::vector<LineId> items;
    const TreeLine* categoryLine = line(m_categories[index(category)]);
    if (categoryLine == nullptr)
        return items;
    for (const LineId groupId : categoryLine->children) {
        const TreeLine& group = m_lines.at(groupId);
        items.insert(items.end(), group.children.begin(), group.children.end());
    }
    return items;
}

std::vector<LineId> ResultTree::checkedItemLines(Category category) const
{
    std::vector<LineId> items = itemLines(category);
    std::erase_if(items, [&](LineId id) { return m_lines.at(id).check != CheckState::Checked; });
    return items;
}

std::vector<const ThreatItem*> ResultTree::threatItems() const
{
    // Lists the threat records in the order they were added, cleaned ones included and process
    // records left out. The tree keeps ownership, and the pointers end with DeleteAll.
    std::vector<const ThreatItem*> items;
    items.reserve(m_items.size());
    for (const auto& item : m_items)
        items.push_back(item.get());
    return items;
}

void ResultTree::setCheck(TreeLine& line, CheckState state)
{
    // An unchanged state sends no notice, which spares the observer needless updates when whole
    // groups are set.
    if (line.check == state)
        return;
    line.check = state;
    notify(TreeChangeKind::Changed, line.id);
}

void ResultTree::notify(TreeChangeKind kind, LineId id)
{
    if (m_observer)
        m_observer(TreeChange{kind, id});
}

TreeLine* ResultTree::find(LineId id)
{
    const auto it = m_lines.find(id);
    return it == m_lines.end() ? nullptr : &it->second;
}

} // namespace qz::scan
