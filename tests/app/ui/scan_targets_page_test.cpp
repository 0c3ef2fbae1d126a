/*
 * Exercises the scan target page inside a real page host, with the drives supplied by an in-memory
 * table instead of the system. The build step makes folders on disk, hands the table to the page
 * and clears the call log, so a test sees only the calls it causes itself. Tests then open and
 * click tree lines by short names and check the line states, the target text or the recorded
 * calls. Drive changes travel from the table through its descriptor to the page's watch, so those
 * tests pump events until the tree has followed. The option test at the end needs no host and
 * compares the buttons with the settings file.
 */
#include "app/ui/scan/scan_targets_page.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <QTreeWidget>

#include <QSet>

#include <QImage>

#include "common/settings.h"
#include "app/ui/shell/page_host.h"
#include "controls/skin_button.h"
#include "framework/theme_library.h"
#include "platform/text.h"
#include "page_fakes.h"
#include "tests/framework/screenshot.h"
#include "tests/support/temp_folder.h"

namespace qz::app {
namespace {

using test::CallLog;
using Item = CVornTreeCtrl::Item;

// Drives of the test's making (folders under a temporary folder); a change wakes the watch
// through an eventfd, as the kernel's mount table does with POLLPRI.
class FakeDriveTable : public scan::MountTable
{
public:
    // Nonblocking, so that a read with no change pending returns at once instead of stopping the
    // reader. The descriptor lives as long as the table and is closed by its destructor.
    FakeDriveTable() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~FakeDriveTable() override { ::close(m_fd); }

    // Returns a copy made under the lock, so a reader on another thread gets either the old list
    // or the new one, not a half-replaced one.
    std::vector<scan::MountInfoEntry> mounts() override
    {
        std::lock_guard guard(m_lock);
        return m_mountList;
    }
    std::vector<scan::Drive> drives() override
    {
        std::lock_guard guard(m_lock);
        return m_driveList;
    }
    int changeDescriptor() override { return m_fd; }
    short changeEvents() const override { return POLLIN; }
    // Reading resets the eventfd counter to zero, which makes the descriptor quiet again; without
    // it, poll would keep reporting the same change. Several changes before one read collapse into
    // a single wake: two calls to setDrives leave the counter at 2, and one read clears both.
    void acknowledgeChange() override
    {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(m_fd, &count, sizeof count);
    }

    // Stores the list first and signals afterwards, so a watcher woken by the write already finds
    // the new drives. The inner block releases the lock before the write, so the woken reader does
    // not run into a lock still held here.
    void setDrives(std::vector<scan::Drive> drives)
    {
        {
            std::lock_guard guard(m_lock);
            m_driveList = std::move(drives);
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_fd, &one, sizeof one);
    }
    // Does not write to the descriptor, so a new mount list alone wakes nobody.
    void setMounts(std::vector<scan::MountInfoEntry> mounts)
    {
        std::lock_guard guard(m_lock);
        m_mountList = std::move(mounts);
    }

private:
    int m_fd;
    // Guards the two lists only; the descriptor is used without it.
    std::mutex m_lock;
    std::vector<scan::MountInfoEntry> m_mountList;
    std::vector<scan::Drive> m_driveList;
};

// Makes a single level, so the parent must exist already, and a folder that is already there
// counts as a failure. The fatal assertion leaves only this function; the caller carries on.
void makeFolder(const std::string& path)
{
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
}

// Pumps until done() or a generous bound (a broken watch fails instead of hanging).
bool pumpUntil(const std::function<bool()>& done)
{
    // A steady clock keeps the bound at ten seconds even if the wall clock is changed during the
    // run.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the clock, so one that already holds returns true without
    // pumping, and one met during the last round still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        framework::CDialogBase::PumpFor(5);
    }
    return true;
}

// One page host with the target page on a fake drive table. Drive A holds folders x (with
// x/deep), y, "with,comma", a virtual mount "proc", a link to a folder and a file; drive B
// holds nothing.
// The skin library is loaded from the build's program folder before a test points the program
// folder elsewhere; a missing one is never asked about in a message box.
struct SkinLoaded
{
    SkinLoaded()
    {
        (void)framework::loadThemeLibrary();
        // The previous handler is kept and put back on destruction. Instances may therefore nest,
        // as when a test builds its own world while the fixture's is alive, provided they end in
        // reverse order.
        m_previous = controls::setSkinAlert([](const QString&, const QString&) {});
    }
    ~SkinLoaded() { controls::setSkinAlert(m_previous); }
    controls::AlertFunction m_previous;
};

struct TargetWorld
{
    // Must run before any other member is used, since the page, tree and table pointers are null
    // until then. A failed assertion returns early and leaves them partly set, so callers have to
    // check for fatal failures.
    void build()
    {
        a = root.file("A");
        b = root.file("B");
        // Parents come before their children because each folder is made with a single mkdir: x
        // has to exist before x/deep.
        for (const std::string& folder :
             {a, b, a + "/x", a + "/x/deep", a + "/y", a + "/with,comma", a + "/proc"})
            makeFolder(folder);
        ASSERT_TRUE(qz::test::writeFile(a + "/file.txt", "text"));
        // The link target is relative, so it resolves to the folder x beside it inside drive A.
        ASSERT_EQ(::symlink("x", (a + "/link").c_str()), 0);

        auto owned = std::make_unique<FakeDriveTable>();
        // The plain pointer is taken before ownership moves away, so that tests can still change
        // the drives later.
        table = owned.get();
        table->setDrives({{a, "A", false}, {b, "B", true}});
        table->setMounts({{"/", a + "/proc", "proc", "proc"}});
        shell.host = &host;
        auto recording = test::recordingFactory(log, made);
        // The page factory is stored as a copyable function, and a lambda holding a unique_ptr
        // directly could not be copied. The shared holder gets round that. The table is moved out
        // on the first request for the target page, so a second request would receive a null
        // table.
        auto holder = std::make_shared<std::unique_ptr<scan::MountTable>>(std::move(owned));
        host.setPageFactory(
            [this, recording, holder](int index,
                                      QWidget* parent) -> std::unique_ptr<framework::CDialogBase> {
                if (index == kPageScanTargets)
                    return std::make_unique<CSub_Scan_Node>(parent, &shell, std::move(*holder));
                return recording(index, parent);
            });
        ASSERT_TRUE(host.Create(nullptr, framework::CDialogBase::Kind::Popup));
        ASSERT_TRUE(host.createPages());
        page = dynamic_cast<CSub_Scan_Node*>(host.page(kPageScanTargets));
        ASSERT_NE(page, nullptr);
        tree = page->tree();
        // Building the pages may itself record calls; dropping them lets tests compare the log
        // from its first entry.
        log.clear();
    }

    // Lines by short names: malware, registry, cookies, files, computer, A, B, A/x, A/x/deep.
    Item* line(const std::string& name) const
    {
        if (name == "malware")
            return page->malwareRoot();
        if (name == "registry" || name == "cookies" || name == "files") {
            const int index = name == "registry" ? 0 : name == "cookies" ? 1 : 2;
            return page->malwareRoot()->child(index);
        }
        if (name == "computer")
            return page->computerRoot();
        Item* found = page->driveLine(name[0] == 'A' ? a : b);
        std::size_t at = 1;
        // The position always rests on a slash or on the end of the name. For "A/x/deep" it goes
        // 1, 3, 8: the first round cuts out "x", the second "deep", and then the loop ends.
        while (found && at < name.size()) {
            const std::size_t end = std::min(name.find('/', at + 1), name.size());
            const QString part = QString::fromStdString(name.substr(at + 1, end - at - 1));
            Item* child = nullptr;
            for (int i = 0; i < found->childCount(); ++i)
                if (found->child(i)->text(0) == part)
                    child = found->child(i);
            found = child;
            at = end;
        }
        return found;
    }
    int state(const std::string& name) const { return tree->GetItemState(line(name)); }
    void open(const std::string& name) { tree->Expand(line(name)); }
    // All openings come before the clicks, so a click may name a folder that only exists in the
    // tree once its parent is open. The opened list itself must run from parent to child for the
    // same reason.
    void openAndClick(const std::vector<std::string>& opened,
                      const std::vector<std::string>& clicks)
    {
        for (const std::string& name : opened)
            open(name);
        for (const std::string& name : clicks)
            tree->clickStateImage(line(name));
    }

    // Member order matters. The skin loads before the program folder is redirected, and the host
    // comes after the shell and log that it refers to; destruction runs in reverse, so the host
    // goes first.
    SkinLoaded skin;
    qz::test::TempProgramFolder program;
    qz::test::TempFolder root;
    std::string a;
    std::string b;
    CallLog log;
    int made = 0;
    test::FakeShell shell{log};
    CBrevanthorixFreeSubDlg host{shell};
    // Not owned here: the page factory hands the table to the page.
    FakeDriveTable* table = nullptr;
    CSub_Scan_Node* page = nullptr;
    CVornTreeCtrl* tree = nullptr;
};

class ScanTargetsPageTest : public ::testing::Test, public TargetWorld
{
protected:
    // If building fails fatally, gtest skips the test body, so tests need not check the pointers
    // again.
    void SetUp() override { build(); }
};

TEST_F(ScanTargetsPageTest, TreeStartsWithMalwareAndTheFirstDriveChecked)
{
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    EXPECT_EQ(line("malware")->text(0), QStringLiteral("악성코드"));
    ASSERT_EQ(line("malware")->childCount(), 3);
    EXPECT_EQ(line("registry")->text(0), QStringLiteral("레지스트리"));
    EXPECT_EQ(line("cookies")->text(0), QStringLiteral("쿠키"));
    EXPECT_EQ(line("files")->text(0), QStringLiteral("파일"));
    for (const char* name : {"malware", "registry", "cookies", "files", "A"})
        EXPECT_EQ(state(name), CVornTreeCtrl::kChecked) << name;
    EXPECT_EQ(state("B"), CVornTreeCtrl::kUnchecked);
    // One of the two drives is checked, hence partial.
    EXPECT_EQ(state("computer"), CVornTreeCtrl::kPartial);
    EXPECT_TRUE(line("malware")->isExpanded());
    EXPECT_TRUE(line("computer")->isExpanded());
    EXPECT_EQ(tree->currentItem(), line("A"));
    EXPECT_EQ(line("A")->text(0), QString::fromStdString("A (" + a + ")"));
    EXPECT_EQ(line("B")->text(0), QString::fromStdString("B (" + b + ")"));
    // Children are announced, not loaded; the empty drive announces none.
    EXPECT_EQ(line("A")->childCount(), 0);
    EXPECT_EQ(line("A")->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
    EXPECT_NE(line("B")->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
}

TEST_F(ScanTargetsPageTest, OpeningLoadsFoldersOnceWithoutLinksFilesOrVirtualMounts)
{
    open("A");
    Item* driveA = line("A");
    ASSERT_TRUE(CVornTreeCtrl::isLoaded(driveA));
    QStringList names;
    for (int i = 0; i < driveA->childCount(); ++i)
        names << driveA->child(i)->text(0);
    // The names come sorted. Missing are proc, which the mount list names as a virtual mount, the
    // link and file.txt.
    EXPECT_EQ(names, (QStringList{"with,comma", "x", "y"}));
    // A checked line passes its check to the new lines.
    for (const char* name : {"A/x", "A/y"})
        EXPECT_EQ(state(name), CVornTreeCtrl::kChecked) << name;
    EXPECT_EQ(CVornTreeCtrl::pathOf(line("A/x")), a + "/x");
    EXPECT_EQ(line("A/x")->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
    EXPECT_NE(line("A/y")->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);

    // Closing and opening again adds nothing; an unchecked line's folders come unchecked.
    tree->Expand(driveA, false);
    open("A");
    EXPECT_EQ(driveA->childCount(), 3);
    open("B");
    EXPECT_EQ(line("B")->childCount(), 0);
    // A/x is unchecked before it is first opened, so its folder deep is loaded from an unchecked
    // parent.
    tree->clickStateImage(line("A/x"));
    open("A/x");
    EXPECT_EQ(state("A/x/deep"), CVornTreeCtrl::kUnchecked);
}

TEST_F(ScanTargetsPageTest, ChecksSpreadDownAndUp)
{
    // The expected numbers are the tree's states: 1 unchecked, 2 partial, 3 checked. Clicking a
    // partial root checks everything below it, while clicking a checked one clears it. In "deep
    // folder", deep is the only folder of A/x, so A/x drops to 1, while A keeps other checked
    // folders and becomes 2.
    const struct
    {
        const char* name;
        std::vector<std::string> opened, clicks;
        std::map<std::string, int> expected;
    } cases[] = {
        {"one area of three", {}, {"cookies"}, {{"cookies", 1}, {"registry", 3}, {"malware", 2}}},
        {"last area", {}, {"registry", "cookies", "files"}, {{"malware", 1}}},
        {"partial root", {}, {"files", "malware"}, {{"malware", 3}, {"files", 3}}},
        {"checked root", {}, {"malware"}, {{"malware", 1}, {"registry", 1}, {"files", 1}}},
        {"second drive", {}, {"B"}, {{"computer", 3}}},
        {"first drive off", {}, {"A"}, {{"computer", 1}}},
        {"computer root", {"A"}, {"computer"}, {{"A", 3}, {"A/x", 3}, {"B", 3}}},
        {"deep folder", {"A", "A/x"}, {"A/x/deep"}, {{"A/x", 1}, {"A", 2}, {"computer", 2}}},
        {"folder back on", {"A"}, {"A/y", "A/y"}, {{"A", 3}, {"computer", 2}}},
    };
    for (const auto& each : cases) {
        // Clicks toggle what is already there, so each case needs a fresh world; the fixture's own
        // one stays untouched. The wrapper below is needed because a fatal assertion inside
        // build() returns only from build().
        TargetWorld world;
        ASSERT_NO_FATAL_FAILURE(world.build());
        world.openAndClick(each.opened, each.clicks);
        for (const auto& [name, expected] : each.expected)
            EXPECT_EQ(world.state(name), expected) << each.name << ": " << name;
    }
}

TEST_F(ScanTargetsPageTest, ClickOnTheStateImageTogglesAndOtherInputDoesNot)
{
    Item* b = line("B");
    const QRect row = tree->visualItemRect(b);
    // The middle of the check picture, which starts two pixels into the row. The caption point
    // lies far enough to the right to miss it.
    const QPoint stateImage(row.left() + 2 + CVornTreeCtrl::kImageSize / 2, row.center().y());
    const QPoint caption(row.left() + 60, row.center().y());
    test::click(*tree->viewport(), caption);
    EXPECT_EQ(state("B"), CVornTreeCtrl::kUnchecked);
    EXPECT_EQ(tree->currentItem(), b);
    test::click(*tree->viewport(), stateImage);
    EXPECT_EQ(state("B"), CVornTreeCtrl::kChecked);
    EXPECT_EQ(state("computer"), CVornTreeCtrl::kChecked);
    // The caption click has made B the current line, so B is the one a space key could toggle; its
    // state has to stay as it was.
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QApplication::sendEvent(tree, &space);
    EXPECT_EQ(state("B"), CVornTreeCtrl::kChecked);
}

TEST_F(ScanTargetsPageTest, TargetListAndMalwareText)
{
    // An unopened checked drive is named whole, an opened one by its checked folders, but an
    // opened drive without folders still names itself. The folder "with,comma" does not appear
    // although its drive is checked, since the comma ends each entry. The malware text holds
    // registry, cookies and files in that order, so cookies off gives "1:0:1,".
    const struct
    {
        const char* name;
        std::vector<std::string> opened, clicks;
        std::string targets; // "A" and "B" stand for the drives' paths
        std::string malware;
    } cases[] = {
        {"first drive", {}, {}, "A,", "1:1:1,"},
        {"both drives", {}, {"B"}, "A,B,", "1:1:1,"},
        {"opened drive names its folders", {"A"}, {}, "A/x,A/y,", "1:1:1,"},
        {"one folder off", {"A"}, {"A/y"}, "A/x,", "1:1:1,"},
        {"nested", {"A", "A/x"}, {"B"}, "A/x/deep,A/y,B,", "1:1:1,"},
        {"no drive", {}, {"A", "cookies"}, "", "1:0:1,"},
        {"empty opened drive", {"B"}, {"A", "B", "registry", "files"}, "B,", "0:1:0,"},
    };
    for (const auto& each : cases) {
        TargetWorld world;
        ASSERT_NO_FATAL_FAILURE(world.build());
        world.openAndClick(each.opened, each.clicks);
        std::string expected;
        // Only capital A and B are replaced, character by character: "A/x,B," becomes the path of
        // A, "/x,", the path of B and ",".
        for (const char c : std::string_view(each.targets))
            expected += c == 'A' ? world.a : c == 'B' ? world.b : std::string(1, c);
        EXPECT_EQ(QString::fromStdU16String(world.page->buildTargetList()).toStdString(), expected)
            << each.name;
        EXPECT_EQ(world.page->malwareAreaText(), each.malware) << each.name;
    }
}

TEST_F(ScanTargetsPageTest, StartCallsTheScanPageInOrder)
{
    open("A");
    tree->clickStateImage(line("A/y"));
    tree->clickStateImage(line("cookies"));
    page->sendCommand(CSub_Scan_Node::kStartId);
    // The whole log is compared, so an extra, missing or reordered call fails. With cookies off
    // the areas read 101, and the folder A/y is left out of the list.
    const CallLog expected = {
        "PrepareScan",          "setScanRunning(1)", "setTargetList(" + a + "/x,)",
        "setMalwareAreas(101)", "setFileTargets(1)", "selected(1)",
        "showMainPage(1)",      "InitEngines",       "RunScan"};
    EXPECT_EQ(log, expected);
    EXPECT_EQ(host.currentPage(), kPageScan);
    // The title image stays the one of the target page.
    EXPECT_EQ(host.titleImage(), CBrevanthorixFreeSubDlg::titleImageOf(kPageScanTargets));
}

TEST_F(ScanTargetsPageTest, StartWithNothingCheckedHasNoFileTargets)
{
    for (const char* name : {"malware", "A"})
        tree->clickStateImage(line(name));
    page->StartScan();
    // Stops before the indexed reads below if fewer calls were recorded. Entries 0 and 1 are the
    // preparation calls, so the targets begin at 2.
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[2], "setTargetList()");
    EXPECT_EQ(log[3], "setMalwareAreas(000)");
    EXPECT_EQ(log[4], "setFileTargets(0)");
}

TEST_F(ScanTargetsPageTest, StartIsRefusedWhileAScanRuns)
{
    auto* scan = dynamic_cast<test::RecordingScanPage*>(host.scanPage());
    ASSERT_NE(scan, nullptr);
    // Only the recording page's flag is set; no scan is started. An empty log and an unchanged
    // current page together show that the start command had no effect.
    scan->running = true;
    page->sendCommand(CSub_Scan_Node::kStartId);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(host.currentPage(), kPageScanTargets);
}

TEST_F(ScanTargetsPageTest, LogAndRestoreButtonsShowTheirPages)
{
    page->sendCommand(CSub_Scan_Node::kLogsId);
    EXPECT_EQ(host.currentPage(), kPageLogs);
    page->sendCommand(CSub_Scan_Node::kRestoreId);
    EXPECT_EQ(host.currentPage(), kPageRestore);
}

TEST_F(ScanTargetsPageTest, DrivesComeAndGoThroughTheWatch)
{
    EXPECT_TRUE(page->isWatching());
    const std::string c = root.file("C");
    makeFolder(c);
    table->setDrives({{a, "A", false}, {b, "B", true}, {c, "STICK", true}});
    // The change reaches the tree only after the watch has woken and its notice has been
    // delivered, so the test waits for the result instead of looking right away.
    ASSERT_TRUE(pumpUntil([&] { return page->driveLine(c) != nullptr; }));
    Item* stick = page->driveLine(c);
    EXPECT_EQ(line("computer")->indexOfChild(stick), 2);
    EXPECT_EQ(stick->text(0), QString::fromStdString("STICK (" + c + ")"));
    EXPECT_EQ(tree->GetItemState(stick), CVornTreeCtrl::kUnchecked);
    // The new drive arrives unchecked, so its parent stays partial.
    EXPECT_EQ(state("computer"), CVornTreeCtrl::kPartial);

    // One out and one in between two rounds: both in the same delivery.
    table->setDrives({{a, "A", false}, {c, "STICK", true}});
    ASSERT_TRUE(pumpUntil([&] { return page->driveLine(b) == nullptr; }));
    EXPECT_EQ(line("computer")->childCount(), 2);
    table->setDrives({{a, "A", false}});
    ASSERT_TRUE(pumpUntil([&] { return page->driveLine(c) == nullptr; }));
    // Only the checked drive is left.
    EXPECT_EQ(state("computer"), CVornTreeCtrl::kChecked);
}

TEST_F(ScanTargetsPageTest, DestroyingThePageStopsTheWatch)
{
    ASSERT_TRUE(page->isWatching());
    // Signalled but not pumped, so the watch is stopped while this change may still be on its way.
    table->setDrives({{a, "A", false}});
    ASSERT_TRUE(page->DestroyWindow());
    EXPECT_FALSE(page->isWatching());
    // A change after the stop reaches nobody and breaks nothing.
    framework::CDialogBase::PumpFor(20);
}

TEST_F(ScanTargetsPageTest, Screenshot)
{
    open("A");
    host.SelectPage(kPageScanTargets);
    host.show();
    const QString path = qz::test::saveScreenshot(host, QStringLiteral("scan_targets_page"));
    // An empty path means that no picture was saved.
    ASSERT_FALSE(path.isEmpty());
    // What the user sees: the tree of targets with its pictures and captions, not an empty box.
    const QImage shot(path);
    QWidget* tree = host.findChild<QTreeWidget*>();
    ASSERT_NE(tree, nullptr);
    // The tree's place is converted to the host's coordinates, because the picture shows the whole
    // host. The loops below also stop at the picture's edge.
    const QRect place(tree->mapTo(&host, QPoint(0, 0)), tree->size());
    QSet<QRgb> colours;
    for (int y = place.top(); y <= place.bottom() && y < shot.height(); ++y)
        for (int x = place.left(); x <= place.right() && x < shot.width(); ++x)
            colours.insert(shot.pixel(x, y));
    EXPECT_GT(colours.size(), 20);
}

// The options show the settings file and write it at once.
TEST(ScanTargetsOptions, ReadAndWriteTheSettings)
{
    // The first row writes nothing and so shows the defaults: all files, heuristic off, garbage
    // on. Method "1" selects executables and "2" all files. The third row shows that only the
    // exact text "TRUE" turns the heuristic on; lower-case "true" reads as off.
    const struct
    {
        const char* method;
        const char* heuristic;
        const char* garbage;
        bool executables, heuristicOn, garbageOn;
    } cases[] = {
        {nullptr, nullptr, nullptr, false, false, true},
        {"1", "TRUE", "FALSE", true, true, false},
        {"2", "true", "TRUE", false, false, true},
    };
    SkinLoaded skin;
    for (const auto& each : cases) {
        // A new program folder for each row keeps the values written by the previous row from
        // leaking into the defaults.
        qz::test::TempProgramFolder program;
        const std::u16string file = settings::settingsFilePath();
        if (each.method) {
            ASSERT_TRUE(settings::writeText(file, settings::keys::ScanMethod,
                                            qz::text::fromUtf8(each.method).c_str()));
            ASSERT_TRUE(settings::writeText(file, settings::keys::ScanHeuristic,
                                            qz::text::fromUtf8(each.heuristic).c_str()));
            ASSERT_TRUE(settings::writeText(file, settings::keys::ScanGarbage,
                                            qz::text::fromUtf8(each.garbage).c_str()));
        }
        auto table = std::make_unique<FakeDriveTable>();
        // The settings are written before the page is created, as the buttons are checked right
        // after creation. Both the parent and the shell are null here.
        CSub_Scan_Node page(nullptr, nullptr, std::move(table));
        ASSERT_TRUE(page.Create(nullptr, framework::CDialogBase::Kind::Popup));
        const auto checked = [&page](int id) {
            return page.dlgItem<QAbstractButton>(id)->isChecked();
        };
        EXPECT_EQ(checked(CSub_Scan_Node::kExecutablesId), each.executables) << each.method;
        EXPECT_EQ(checked(CSub_Scan_Node::kAllFilesId), !each.executables) << each.method;
        EXPECT_EQ(checked(CSub_Scan_Node::kHeuristicId), each.heuristicOn) << each.method;
        EXPECT_EQ(checked(CSub_Scan_Node::kUnneededId), each.garbageOn) << each.method;

        // The user's clicks write at once.
        for (const int id : {CSub_Scan_Node::kExecutablesId, CSub_Scan_Node::kHeuristicId,
                             CSub_Scan_Node::kUnneededId})
            page.dlgItem<QAbstractButton>(id)->click();
        EXPECT_EQ(settings::readText(file, settings::keys::ScanMethod, u""), u"1");
        EXPECT_EQ(settings::readText(file, settings::keys::ScanHeuristic, u""),
                  each.heuristicOn ? u"FALSE" : u"TRUE");
        EXPECT_EQ(settings::readText(file, settings::keys::ScanGarbage, u""),
                  each.garbageOn ? u"FALSE" : u"TRUE");
        page.dlgItem<QAbstractButton>(CSub_Scan_Node::kAllFilesId)->click();
        EXPECT_EQ(settings::readText(file, settings::keys::ScanMethod, u""), u"2");
        // Without a page host the start button has nothing to start and changes nothing.
        page.StartScan();
        EXPECT_EQ(page.tree()->topLevelItemCount(), 2);
    }
}

} // namespace
} // namespace qz::app
