/*
 * Drives a ResultTree through its public calls and reads back the three levels it builds: category
 * lines, group lines below them and item lines below the groups. The fixture makes a fresh set of
 * categories before a test body runs and records the tree's change notifications, while the tests
 * keep the ids the add calls return and look lines up through them. An id of 0 means that no line
 * was added or marked. Detections raise the count in their group's and category's captions and
 * cleaning lowers it again, so many checks compare whole captions.
 */
#include "scan/result_tree.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.h"

namespace qz::scan {
namespace {

class ResultTreeTest : public ::testing::Test
{
protected:
    // Runs before the body of each test. The observer goes in first, so m_changes already holds
    // the set-up changes when a test starts; a test that cares about exact notifications clears
    // it.
    void SetUp() override
    {
        m_tree.setObserver([this](const TreeChange& change) { m_changes.push_back(change); });
        m_tree.DeleteAll();
        m_tree.Reset();
        // Needed after DeleteAll: without category lines an add call has nowhere to put its item
        // and returns 0.
        m_tree.InsertCategories();
    }

    // The id must name an existing line. EXPECT_NE only records a failure and lets the test go on
    // to the dereference, so a test that may hold 0 asserts on the id first.
    const TreeLine& line(LineId id) const
    {
        const TreeLine* found = m_tree.line(id);
        EXPECT_NE(found, nullptr);
        return *found;
    }
    const TreeLine& category(Category which) const { return line(m_tree.categoryLine(which)); }
    // Goes exactly one parent up, so it takes the id of an item; the id of a group would give the
    // category line.
    const TreeLine& groupOf(LineId item) const { return line(line(item).parent); }
    // Collects the captions in child order, so a comparison with the result checks the sorting as
    // well as the texts and counts.
    std::vector<std::u16string> groupCaptions(Category which) const
    {
        std::vector<std::u16string> captions;
        for (const LineId id : category(which).children)
            captions.push_back(line(id).caption);
        return captions;
    }

    ResultTree m_tree;
    std::vector<TreeChange> m_changes;
};

TEST_F(ResultTreeTest, CategoriesInOrder)
{
    // The index is cast to Category, so the enum values have to count up from 0 in the order of
    // kCategoryNames.
    for (int i = 0; i < kCategoryCount; ++i) {
        const TreeLine& line = category(static_cast<Category>(i));
        EXPECT_EQ(line.caption, kCategoryNames[i]);
        EXPECT_EQ(line.image, image::Category);
        EXPECT_EQ(line.check, CheckState::None);
    }
    EXPECT_EQ(m_tree.AddLocalVirus(u"/a", u"X", u"1") != 0, true);
    // DeleteAll takes the category lines away too, so the add call that has just succeeded returns
    // 0 when it is repeated.
    m_tree.DeleteAll();
    EXPECT_EQ(m_changes.back().kind, TreeChangeKind::Cleared);
    EXPECT_EQ(m_tree.AddLocalVirus(u"/a", u"X", u"1"), 0u) << "no categories, no line";
}

TEST_F(ResultTreeTest, GroupsCountsAndCaptions)
{
    // The group is chosen by the threat name and not by the source: the local and the service
    // detection of Trojan Gen A end in one group with the count 2.
    const LineId first = m_tree.AddLocalVirus(u"/home/u/a.exe", u"Trojan Gen A", u"3");
    const LineId second = m_tree.AddServiceDetection(0, u"/home/u/b.exe", u"Trojan Gen A", u"12");
    // Added last but listed first. A plain comparison of character codes would put the capital T
    // (0x54) before the small a (0x61).
    m_tree.AddLocalVirus(u"/home/u/c.exe", u"adware.b", u"0");
    // A group text with spaces is still found; groups are sorted without regard to case.
    EXPECT_EQ(groupCaptions(Category::Virus),
              (std::vector<std::u16string>{u"adware.b (1)", u"Trojan Gen A (2)"}));
    // The category counts items and not groups: 1 in adware.b and 2 in Trojan Gen A make 3.
    EXPECT_EQ(category(Category::Virus).caption, u"바이러스 (3)");
    // The first line below a category changes its image; the Malware category, still without
    // lines, keeps the plain one.
    EXPECT_EQ(category(Category::Virus).image, image::CategoryWithLines);
    EXPECT_EQ(category(Category::Malware).image, image::Category);
    EXPECT_EQ(m_tree.categoryCount(Category::Virus), 3);
    EXPECT_EQ(line(first).item->kind, kind::LocalVirus);
    // The last argument arrives as text and is stored as a number, "3" as 3 and "12" below as 12.
    EXPECT_EQ(line(first).item->number, 3);
    EXPECT_EQ(line(second).item->kind, kind::ServiceVirus);
    EXPECT_EQ(line(second).item->number, 12);
    EXPECT_EQ(line(second).caption, u"/home/u/b.exe");
    EXPECT_EQ(groupOf(first).image, image::VirusGroup);
    EXPECT_EQ(groupOf(first).check, CheckState::Checked);
    EXPECT_EQ(line(first).check, CheckState::Checked);
    EXPECT_FALSE(line(first).red);
}

TEST_F(ResultTreeTest, EveryKindGoesToItsCategory)
{
    // One row holds a call that adds a single line and everything expected of that line and its
    // group. The calls take the tree as a parameter and capture nothing, so the table does not
    // depend on the fixture.
    struct Case
    {
        const char* name;
        std::function<LineId(ResultTree&)> add;
        Category category;
        std::uint16_t origin, kind;
        int groupImage, itemImage;
        bool checkable, red;
        std::u16string caption, group;
        std::uint32_t handle;
    };
    const Case cases[] = {
        {"malware registry report",
         [](ResultTree& t) {
             // The fields are separated by bars. Field one (0) becomes the kind, field three the
             // group and field six (2) the handle. This registry caption ends before the second ^,
             // while the file report in the next row keeps its ^ as part of the path.
             return t.AddMalwareReport(u"0|HKCU\\Run^evil^c:\\x|Adware.R|1|SetData|2|0");
         },
         Category::Malware, origin::Malware, 0, 3, 7, true, false, u"HKCU\\Run^evil", u"Adware.R",
         2},
        {"malware file report",
         [](ResultTree& t) { return t.AddMalwareReport(u"2|/home/u/m^x|Miner|1|0|0"); },
         Category::Malware, origin::Malware, 2, 3, 8, true, false, u"/home/u/m^x", u"Miner", 0},
        {"service detection in an archive",
         [](ResultTree& t) {
             // Code 1 puts the detection under compressed files, where code 0 in the test above
             // put it under viruses. The item and its group have no check box and are red from the
             // start.
             return t.AddServiceDetection(1, u"/d/a.zip=>in.exe", u"Eicar", u"0");
         },
         Category::Compressed, origin::Virus, kind::ServiceArchive, 5, 8, false, true,
         u"/d/a.zip=>in.exe", u"Eicar", 0},
        {"unlinked helper", [](ResultTree& t) { return t.AddUnlinkedBho(5, u"{CLSID}"); },
         Category::Garbage, origin::Page, kind::UnlinkedBho, 3, 7, true, false, u"{CLSID}",
         u"Unlinked BHO Entry", 5},
        {"unlinked autostart",
         [](ResultTree& t) {
             // The autostart entry shares the Garbage category with the helper above but gets a
             // group of its own, so both groups count 1.
             return t.AddUnlinkedRun(6, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run^x");
         },
         Category::Garbage, origin::Page, kind::UnlinkedRun, 3, 7, true, false,
         u"Software\\Microsoft\\Windows\\CurrentVersion\\Run^x", u"Unlinked Autoloading Entry", 6},
        {"garbage file", [](ResultTree& t) { return t.AddGarbage(u"/tmp/a|b.part|Disk"); },
         Category::Garbage, origin::Page, kind::GarbageFile, 6, 8, true, false, u"/tmp/a|b.part",
         u"Disk", 0},
        {"garbage registry", [](ResultTree& t) { return t.AddGarbage(u"[HKCU\\k]v=d|Registry"); },
         Category::Garbage, origin::Page, kind::GarbageRegistry, 6, 7, true, false, u"[HKCU\\k]v=d",
         u"Registry", 0},
    };
    // The rows all add to the same tree, which is not emptied in between. Each row uses a
    // different group name, so the expected group count stays 1, and the totals after the loop
    // depend on all the rows together.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LineId id = c.add(m_tree);
        // Stops here on a refused line, because the lookups below need a valid id.
        ASSERT_NE(id, 0u);
        const TreeLine& item = line(id);
        EXPECT_EQ(item.category, c.category);
        EXPECT_EQ(groupOf(id).parent, m_tree.categoryLine(c.category));
        EXPECT_EQ(item.item->origin, c.origin);
        EXPECT_EQ(item.item->kind, c.kind);
        EXPECT_EQ(item.item->handle, c.handle);
        EXPECT_EQ(groupOf(id).image, c.groupImage);
        EXPECT_EQ(item.image, c.itemImage);
        // An item and its group agree on having a box: both start checked, or neither has one.
        EXPECT_EQ(item.check, c.checkable ? CheckState::Checked : CheckState::None);
        EXPECT_EQ(groupOf(id).check, c.checkable ? CheckState::Checked : CheckState::None);
        EXPECT_EQ(item.red, c.red);
        EXPECT_EQ(groupOf(id).red, c.red);
        EXPECT_EQ(item.caption, c.caption);
        EXPECT_EQ(groupOf(id).caption, c.group + u" (1)");
    }
    EXPECT_EQ(category(Category::Compressed).caption, u"압축 파일 (1)");
    // Four rows end here: the helper, the autostart entry, the garbage file and the garbage
    // registry value.
    EXPECT_EQ(category(Category::Garbage).caption, u"불필요정보 (4)");
    // One threat item for each of the seven rows, taken over all categories and including the
    // archive line that has no check box.
    EXPECT_EQ(m_tree.threatItems().size(), 7u);
}

TEST_F(ResultTreeTest, NonDetectionsAddNothing)
{
    // A report starting with 1, one with too few fields, a bare path and an empty text are all
    // turned down with 0.
    for (const std::u16string text : {u"1|a|b|1|0|0|0", u"0|a|b", u"/usr/bin/ls", u""})
        EXPECT_EQ(m_tree.AddMalwareReport(text), 0u);
    // The garbage type is the word after the last bar, which is how /tmp/a|b.part|Disk above keeps
    // its inner bar. It has to be there, be a known word and match in case: disk is not Disk.
    for (const std::u16string text : {u"/tmp/x", u"/tmp/x|Other", u"/tmp/x|disk"})
        EXPECT_EQ(m_tree.AddGarbage(text), 0u);
    // A refused text must not leave an empty group behind either.
    EXPECT_TRUE(category(Category::Malware).children.empty());
    EXPECT_TRUE(category(Category::Garbage).children.empty());
    // A category that has had no detection shows its bare name without a count. That differs from
    // the (0) left behind when all of its items have been cleaned.
    EXPECT_EQ(category(Category::Malware).caption, u"악성코드");
}

TEST_F(ResultTreeTest, MemoryScanLines)
{
    // The last argument carries more than the number. Of 0x20005 the 5 is kept as the process
    // number and the 2 in the upper half is left out.
    const LineId id = m_tree.AddProcessLine(1234, u"/usr/bin/bad", u"Miner.X", 0x20005);
    const TreeLine& item = line(id);
    EXPECT_EQ(item.caption, u"/usr/bin/bad");
    // A process line looks like a cleaned one from the start: cleaned image, no box, red text.
    EXPECT_EQ(item.image, image::Cleaned);
    EXPECT_EQ(item.check, CheckState::None);
    EXPECT_TRUE(item.red);
    // Process lines carry their data in `process`; detections carry theirs in `item`.
    ASSERT_NE(item.process, nullptr);
    EXPECT_EQ(item.process->first, 1234);
    EXPECT_EQ(item.process->number, 5);
    EXPECT_EQ(groupOf(id).caption, u"Miner.X (1)");
    EXPECT_EQ(groupOf(id).image, image::ProcessGroup);
    // The group counts its process lines, but the category caption stays without a number.
    EXPECT_EQ(category(Category::Process).caption, u"프로세스 검사");
    // Process lines are not threat items, so code that works through threatItems does not meet
    // them.
    EXPECT_TRUE(m_tree.threatItems().empty());
}

TEST_F(ResultTreeTest, CleaningLowersTheCounts)
{
    std::vector<LineId> ids;
    for (const char16_t* path : {u"/a/one", u"/a/two", u"/a/three"})
        ids.push_back(m_tree.AddLocalVirus(path, u"Worm", u"0"));
    // Cleans the middle one of three, so the check of the remaining ids below shows that the right
    // line was taken.
    m_tree.MarkCleaned(ids[1]);
    const TreeLine& cleaned = line(ids[1]);
    // The line stays in the tree and only changes its look. Its box goes away, which keeps it out
    // of later checking and counting.
    EXPECT_EQ(cleaned.image, image::Cleaned);
    EXPECT_EQ(cleaned.check, CheckState::None);
    EXPECT_TRUE(cleaned.red);
    // Group and category go down together, from 3 to 2.
    EXPECT_EQ(groupOf(ids[1]).caption, u"Worm (2)");
    EXPECT_EQ(category(Category::Virus).caption, u"바이러스 (2)");
    // Were the second call counted, the category would drop to 1 while two uncleaned items remain.
    m_tree.MarkCleaned(ids[1]); // once is enough
    EXPECT_EQ(category(Category::Virus).caption, u"바이러스 (2)");
    // Checked lines come back in tree order; the cleaned one is left out because its state is
    // None.
    EXPECT_EQ(m_tree.checkedItemLines(Category::Virus), (std::vector<LineId>{ids[0], ids[2]}));
}

TEST_F(ResultTreeTest, CleanResultsByPath)
{
    // The longer path goes in first on purpose. A path is looked for anywhere in the caption, so
    // /data/x.exe also fits /data/x.exe.bak, and the earlier line wins.
    const LineId a = m_tree.AddServiceDetection(0, u"/data/x.exe.bak", u"V", u"0");
    const LineId b = m_tree.AddServiceDetection(0, u"/data/x.exe", u"V", u"0");
    const LineId archive = m_tree.AddServiceDetection(2, u"/data/x.zip=>x.exe", u"V", u"0");
    struct Step
    {
        int code;
        std::u16string path;
        LineId marked;
    };
    // The order of the steps matters, since each starts from what the earlier ones have cleaned.
    // Step three still finds the path inside both captions, so 0 comes back only because cleaned
    // lines are passed over. The code picks the category to search: the archive line also contains
    // x.exe but is reached through code 6.
    const Step steps[] = {
        {1, u"/data/x.exe", a}, // contained in both captions: the first in tree order
        {4, u"/data/x.exe", b}, // the first is cleaned already
        {3, u"/data/x.exe", 0}, // nothing left
        {6, u"x.zip", archive}, // compressed-file category
        {2, u"/data", 0},       // the malware category has no lines
        {9, u"/data", 0},       // memory scan
        {1, u"", 0},            // an empty path names nothing
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.code);
        EXPECT_EQ(m_tree.MarkCleanedByPath(step.code, step.path), step.marked);
    }
    // Cleaning by path also puts a mark in front of the caption; the path behind it stays as it
    // was.
    EXPECT_EQ(line(a).caption, u"[치료 됨]/data/x.exe.bak");
    EXPECT_EQ(line(b).caption, u"[치료 됨]/data/x.exe");
    // Both virus lines are cleaned, so the count goes from 2 to 0 and the zero is shown.
    EXPECT_EQ(category(Category::Virus).caption, u"바이러스 (0)");
    EXPECT_EQ(groupOf(a).caption, u"V (0)");
    EXPECT_EQ(category(Category::Compressed).caption, u"압축 파일 (0)");
}

TEST_F(ResultTreeTest, CategoryOfCleanCodes)
{
    // Codes 1, 3 and 4 all mean the virus category. Numbers outside 1 to 6, negative ones
    // included, fall back to Process.
    const std::pair<int, Category> cases[] = {
        {1, Category::Virus},   {2, Category::Malware}, {3, Category::Virus},
        {4, Category::Virus},   {5, Category::Garbage}, {6, Category::Compressed},
        {0, Category::Process}, {7, Category::Process}, {-1, Category::Process},
    };
    for (const auto& [code, expected] : cases)
        EXPECT_EQ(ResultTree::categoryOfCode(code), expected) << code;
}

TEST_F(ResultTreeTest, ToggleAllLeavesCleanedAndUncheckableLinesAlone)
{
    const LineId malware = m_tree.AddMalwareReport(u"2|/m|M|0|0|0");
    const LineId virus = m_tree.AddLocalVirus(u"/v", u"V", u"0");
    const LineId cleaned = m_tree.AddLocalVirus(u"/w", u"V", u"0");
    const LineId garbage = m_tree.AddGarbage(u"/g|Disk");
    // An archive line has no box, so it must come through both toggles below without getting one.
    const LineId archive = m_tree.AddServiceDetection(1, u"/z.zip", u"Z", u"0");
    m_tree.MarkCleaned(cleaned);
    int pumps = 0;
    m_tree.setPump([&] { ++pumps; });
    // True while the lines are checked, which means that the next ToggleAll unchecks them.
    EXPECT_TRUE(m_tree.toggleState());

    // The state starts as true, so the first round unchecks and the second checks again.
    for (const CheckState expected : {CheckState::Unchecked, CheckState::Checked}) {
        m_tree.ToggleAll();
        for (const LineId id : {malware, virus, garbage}) {
            EXPECT_EQ(line(id).check, expected);
            EXPECT_EQ(groupOf(id).check, expected);
        }
        EXPECT_EQ(line(cleaned).check, CheckState::None);
        EXPECT_EQ(line(archive).check, CheckState::None);
        EXPECT_EQ(groupOf(archive).check, CheckState::None);
    }
    // A lower bound and not an exact count: the pump has to be called at least twelve times over
    // the two toggles.
    EXPECT_GE(pumps, 2 * 6);
    EXPECT_TRUE(m_tree.toggleState());
    // Turns the state to false first, so that the check after Reset can tell whether Reset
    // restores it.
    m_tree.ToggleAll();
    m_tree.Reset();
    EXPECT_TRUE(m_tree.toggleState()) << "after Reset the next Space unchecks";
    EXPECT_FALSE(m_tree.keysEnabled());
}

TEST_F(ResultTreeTest, CheckBoxClicks)
{
    const LineId one = m_tree.AddLocalVirus(u"/1", u"G", u"0");
    const LineId two = m_tree.AddLocalVirus(u"/2", u"G", u"0");
    const LineId gone = m_tree.AddLocalVirus(u"/3", u"G", u"0");
    // Takes the box off the third item, so the group has two items that can be checked and one
    // that cannot.
    m_tree.MarkCleaned(gone);
    const LineId group = line(one).parent;

    m_tree.ClickCheckBox(one); // another item stays checked: the group stays checked
    EXPECT_EQ(line(one).check, CheckState::Unchecked);
    EXPECT_EQ(line(group).check, CheckState::Checked);
    m_tree.ClickCheckBox(two); // the last checked item: the group goes with it
    EXPECT_EQ(line(group).check, CheckState::Unchecked);
    // One checked item is enough for the group; item two is still unchecked here.
    m_tree.ClickCheckBox(one); // checking an item checks its group
    EXPECT_EQ(line(group).check, CheckState::Checked);
    // The group is checked while its items differ, so this click unchecks it and both items end up
    // unchecked whatever they were before.
    m_tree.ClickCheckBox(group); // the group's new state goes to every uncleaned item
    EXPECT_EQ(line(one).check, CheckState::Unchecked);
    EXPECT_EQ(line(two).check, CheckState::Unchecked);
    EXPECT_EQ(line(gone).check, CheckState::None);
    m_tree.ClickCheckBox(group);
    EXPECT_EQ(line(one).check, CheckState::Checked);
    EXPECT_EQ(line(two).check, CheckState::Checked);
    m_tree.ClickCheckBox(gone); // no box, no change
    EXPECT_EQ(line(gone).check, CheckState::None);
}

TEST_F(ResultTreeTest, NotificationsNameEveryNewLine)
{
    // Drops the changes recorded during set-up, so that what follows comes from the single add
    // call.
    m_changes.clear();
    const LineId id = m_tree.AddLocalVirus(u"/x", u"N", u"0");
    std::vector<LineId> inserted;
    // Changes of other kinds are skipped; just the order of the new lines counts.
    for (const TreeChange& change : m_changes)
        if (change.kind == TreeChangeKind::Inserted)
            inserted.push_back(change.line);
    // The group is announced before its item, so an observer already knows the parent when the
    // child arrives.
    EXPECT_EQ(inserted, (std::vector<LineId>{line(id).parent, id}));
    m_tree.Expand(Category::Virus);
    EXPECT_TRUE(category(Category::Virus).expanded);
    EXPECT_EQ(m_changes.back().kind, TreeChangeKind::Expanded);
}

} // namespace
} // namespace qz::scan
