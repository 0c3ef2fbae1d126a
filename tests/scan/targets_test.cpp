/*
 * Checks the rules that decide what a scan looks at: the comma-separated target list, the
 * extension list, the test for executable content and the excluded paths. A ScanTargetSet first
 * takes the list as text, then splits it in PrepareTargets and is emptied by FreeTargets. An
 * ExtensionList is built with or without the macro document types, and an ExceptionPathList is
 * filled from the settings file or directly.
 */
#include "scan/scan_targets.h"

#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/support/temp_folder.h"

namespace qz::scan {
namespace {

TEST(ScanTargetSet, SplitsAtEveryComma)
{
    struct Case
    {
        std::u16string list;
        std::vector<std::u16string> entries;
        bool fileTargets;
    };
    // Every comma separates, so n commas give n + 1 entries and empty ones are kept: ",," gives
    // three. Without a comma, a single "a" gives no target, while a single "/" does.
    const Case cases[] = {
        {u"/,/data/Docs,", {u"/", u"/data/Docs", u""}, true},
        {u"/usr/bin", {u"/usr/bin"}, true},
        {u"/", {u"/"}, true},
        {u"a", {}, false},
        {u"", {}, false},
        {u"a,,b", {u"a", u"", u"b"}, true},
        {u",,", {u"", u"", u""}, true},
        {u"/한글 폴더,", {u"/한글 폴더", u""}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text::toUtf8(c.list));
        ScanTargetSet targets;
        ASSERT_TRUE(targets.setTargetList(c.list));
        // Asked before PrepareTargets, so the answer has to come from the list text itself.
        EXPECT_EQ(targets.hasFileTargets(), c.fileTargets);
        targets.PrepareTargets();
        EXPECT_EQ(targets.paths(), c.entries);
        EXPECT_EQ(targets.count(), c.entries.size());
        targets.FreeTargets();
        EXPECT_EQ(targets.count(), 0u);
    }
}

TEST(ScanTargetSet, ListLongerThanTheBufferKeepsWholeEntries)
{
    const std::u16string entry(99, u'x'); // 100 units with its comma
    std::u16string list;
    while (list.size() < 20100)
        list += entry + u",";
    ScanTargetSet targets;
    // False tells the caller that the list was cut; the part that fits is still stored.
    EXPECT_FALSE(targets.setTargetList(list));
    EXPECT_EQ(targets.targetList().size(), 19900u); // 199 whole entries fit in 19999 units
    targets.PrepareTargets();
    // The stored text ends with a comma, and the split makes an empty entry after it.
    ASSERT_EQ(targets.count(), 200u); // 199 entries and the empty one after the last comma
    EXPECT_EQ(targets.paths()[198], entry);

    // The longest list that is kept whole is one unit shorter than the capacity.
    const std::u16string exact(ScanTargetSet::kListCapacity - 1, u'y');
    EXPECT_TRUE(targets.setTargetList(exact));
    EXPECT_EQ(targets.targetList(), exact);
    EXPECT_FALSE(targets.setTargetList(exact + u"y"));
    EXPECT_TRUE(targets.targetList().empty()); // no comma: no whole entry fits
}

TEST(ExtensionList, TypesAndTheirOrder)
{
    ExtensionList list;
    list.build(true);
    // The macro document types follow the 17 basic ones: index 16 is the last basic type, index 17
    // the first macro type, and 26 - 17 = 9 are added.
    ASSERT_EQ(list.entries().size(), 26u);
    EXPECT_EQ(list.entries().front(), u"BIN");
    EXPECT_EQ(list.entries()[16], u"CEO");
    EXPECT_EQ(list.entries()[17], u"DOC");
    EXPECT_EQ(list.entries().back(), u"PPS");
    // Building again replaces the entries; adding to them would give 43.
    list.build(false);
    EXPECT_EQ(list.entries().size(), 17u);
}

TEST(ExtensionList, NameRule)
{
    ExtensionList macro;
    macro.build(true);
    ExtensionList plain;
    plain.build(false);
    struct Case
    {
        const char* name;
        bool withMacro, withoutMacro;
    };
    // What follows the last dot has to begin with a listed type, in either case. So ppsm matches
    // through PPS, while bi stops short of BIN and does not. In a.exe.txt only txt is looked at.
    const Case cases[] = {
        {"a.exe", true, true},
        {"A.EXE", true, true},
        {"x.Exe", true, true},
        {"report.html", true, true},
        {"a.ex", false, false},
        {"a.exe.txt", false, false},
        {"archive.tar.scr", true, true},
        {"noext", false, false},
        {"a.", false, false},
        {".exe", true, true},
        {"memo.doc", true, false},
        {"sheet.XLSX", true, false},
        {"a.tmp1", true, true},
        {"b.ppsm", true, false},
        {"c.bi", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(macro.matchesName(c.name), c.withMacro);
        EXPECT_EQ(plain.matchesName(c.name), c.withoutMacro);
    }
}

TEST(ScanRules, MacroBookAndExecutableContent)
{
    // The whole name has to be book1, in either case; a longer name or an extension rules it out.
    EXPECT_TRUE(isMacroBookName("book1"));
    EXPECT_TRUE(isMacroBookName("BOOK1"));
    EXPECT_FALSE(isMacroBookName("book12"));
    EXPECT_FALSE(isMacroBookName("book1.xls"));

    struct Case
    {
        std::string head;
        unsigned mode;
        bool executable;
    };
    // An ELF head counts whatever the mode, but #! also needs execute permission, and 0700 with
    // the owner's bit alone is enough. The literal is split after \x7f because the E of ELF would
    // otherwise be read as another hex digit.
    const Case cases[] = {
        {"\x7f"
         "ELF",
         0644, true},
        {"\x7f"
         "ELF",
         0755, true},
        {"#!/b", 0755, true},
        {"#!/b", 0700, true},
        {"#!/b", 0701, true},
        {"#!/b", 0644, false},
        {"MZ\x90", 0755, false},
        {"#", 0755, false},
        {"", 0755, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head + " " + std::to_string(c.mode));
        EXPECT_EQ(isExecutableContent(c.head, c.mode), c.executable);
    }
}

TEST(ExceptionPathList, ReadFromTheSettingsFile)
{
    test::TempFolder temp;
    const std::string ini = temp.file("QzFree.ini");
    const std::string long300(300, 'L');
    struct Case
    {
        const char* name;
        std::string section;
        std::vector<std::u16string> entries;
    };
    // Max sets the number of entries, and a key that is absent gives an empty one. Only four
    // digits of Max are read, so 10003 becomes 1000. A Max that is no number gives no entries, and
    // an entry is cut to 259 units.
    const Case cases[] = {
        {"no section", "", {}},
        {"two entries", "[Exception]\nMax=2\n0=temp\n1=/srv/Share\n", {u"temp", u"/srv/Share"}},
        {"Max beyond the keys", "[Exception]\nMax=3\n0=a\n1=b\n", {u"a", u"b", u""}},
        {"Max of five digits", "[Exception]\nMax=10003\n", std::vector<std::u16string>(1000)},
        {"Max not a number", "[Exception]\nMax=x\n0=a\n", {}},
        {"long entry", "[Exception]\nMax=1\n0=" + long300 + "\n", {std::u16string(259, u'L')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test::writeFile(ini, c.section));
        // A new list for each case, so no entries carry over from the one before.
        ExceptionPathList list;
        list.read(text::fromUtf8(ini));
        EXPECT_EQ(list.entries(), c.entries);
    }
}

TEST(ExceptionPathList, UpperCasedSubstring)
{
    ExceptionPathList list;
    // A list without entries excludes nothing.
    EXPECT_FALSE(list.matches("/anything"));
    list.assign({u"temp", u"/srv/공유"});
    struct Case
    {
        const char* path;
        bool excluded;
    };
    // Both sides are compared in upper case anywhere in the path, so temp also excludes TEMPLATES.
    // It does not fit tmp, nor "te mp" with a blank inside.
    const Case cases[] = {
        {"/home/u/Temp/a.exe", true}, {"/home/u/TEMPLATES", true}, {"/tmp/a.exe", false},
        {"/SRV/공유/x", true},        {"/srv/공/x", false},        {"/home/u/te mp", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(list.matches(c.path), c.excluded);
    }
    // The same kind of entry comes from a Max that is larger than the number of keys, as in the
    // reading test above.
    list.assign({u""}); // an empty entry occurs in every path
    EXPECT_TRUE(list.matches("/usr/bin/ls"));
}

} // namespace
} // namespace qz::scan
