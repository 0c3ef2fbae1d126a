/*
 * Checks the folder walk against real trees in a temporary folder: which files it visits, in what
 * order, what it counts and when it stops. Several tests share the tree from SetUp, take their
 * options from options() and run walk(), which turns the callbacks into lists and counters to
 * compare. The stop and deep-tree tests drive FileWalk directly. Two cases need another user id or
 * a private mount namespace, so they run in child processes that report by exit code. The expected
 * totals follow from the tree, so a file added to SetUp changes them.
 */
#include "scan/file_walk.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/debug.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace qz::scan {
namespace {

using test::TempFolder;
using test::writeFile;

// The literal is split after \x7f because E is a hex digit and would be read as part of the
// escape. The length 7 is one byte, three letters and three more bytes.
const std::string kElf = std::string("\x7f"
                                     "ELF\x02\x01\x01",
                                     7);
// The byte 0xff occurs nowhere in valid UTF-8, so a walk that replaced invalid bytes on the way
// would report a different name.
const std::string kNonUtf8Name = "caf\xe9\xff.exe";

struct Result
{
    std::vector<std::string> files; // relative to the base, in visiting order
    std::vector<std::string> folders;
    std::vector<std::string> resumed; // folders the walk came back to with entries left
    // Runs parallel to files: isTarget[i] belongs to files[i], since visitFile appends to both.
    std::vector<bool> isTarget;
    // Number of fileCounted calls, kept apart from counts.fileEntries so that a test can check
    // both against the same total.
    std::uint64_t counted = 0;
    std::uint64_t pumps = 0;
    WalkCounts counts;
};

// Removes base and one slash: with base /t, /t/root/a.EXE becomes root/a.EXE. A path that does not
// start that way comes back whole, so an unexpected visit stays readable in a failed comparison.
std::string relative(const std::string& base, std::string_view path)
{
    std::string text(path);
    // The slash belongs to the comparison; without it base /t would also match /tmp/x.
    if (text.starts_with(base + "/"))
        text.erase(0, base.size() + 1);
    return text;
}

// Walks targets (the ScanTargetSet list) under base and collects what the callbacks saw.
Result walk(const std::string& base, const std::u16string& list, WalkOptions options,
            std::function<bool()> stop = {})
{
    // The callbacks hold references to result, so it must outlive the FileWalk that calls them.
    Result result;
    WalkCallbacks callbacks;
    callbacks.visitFile = [&](const WalkFile& file) {
        result.files.push_back(relative(base, file.path));
        result.isTarget.push_back(file.isTarget);
        // The descriptor and relative name open the very file without following links.
        const int fd = ::openat(file.folderFd, std::string(file.relative).c_str(),
                                O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        EXPECT_GE(fd, 0) << file.path;
        struct stat status
        {};
        EXPECT_EQ(::fstat(fd, &status), 0);
        // The size given to the visitor must be that of the file the descriptor opens, for example
        // 3 for sub/inner.com.
        EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), file.size);
        ::close(fd);
        return WalkAction::Continue;
    };
    callbacks.fileCounted = [&](std::string_view) { ++result.counted; };
    callbacks.folderEntered = [&](std::string_view folder) {
        result.folders.push_back(relative(base, folder));
    };
    callbacks.folderResumed = [&](std::string_view folder) {
        result.resumed.push_back(relative(base, folder));
    };
    callbacks.pump = [&] { ++result.pumps; };
    callbacks.stopRequested = std::move(stop);
    FileWalk fileWalk(std::move(options), std::move(callbacks));
    ScanTargetSet targets;
    // The list is set first, then prepared, then walked. ASSERT needs a function that returns
    // void, so a refused list is recorded with EXPECT and the walk still runs.
    EXPECT_TRUE(targets.setTargetList(list));
    targets.PrepareTargets();
    fileWalk.WalkTargets(targets);
    result.counts = fileWalk.counts();
    return result;
}

// Loses order and duplicates, so a test that must notice a second visit also compares the size of
// the list.
std::set<std::string> asSet(const std::vector<std::string>& files)
{
    return {files.begin(), files.end()};
}

// Creates missing parent folders, so a test only has to name its files. A failed ASSERT in here
// leaves makeFile alone, not the test that called it.
void makeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(writeFile(path, bytes));
    // chmod sets the exact mode whatever the umask is, and the tests depend on the execute bits.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A tree with a file of every rule, and an outside folder that links point to.
class WalkFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string r = root();
        makeFile(r + "/a.EXE", "x");
        makeFile(r + "/b.exe", "x");
        makeFile(r + "/report.html", "x");
        // One letter short of .exe: it may be visited only when all files are asked for, so a
        // comparison by prefix would show.
        makeFile(r + "/a.ex", "x");
        makeFile(r + "/notes.txt", "x");
        makeFile(r + "/Book1", "x");
        makeFile(r + "/letter.Doc", "x");
        makeFile(r + "/tool", kElf, 0755);
        // There is no execute bit here, so only the content or the name can choose this file.
        makeFile(r + "/libx.so.1", kElf, 0644);
        // This script and not-run have the same bytes; the execute bits make the first a chosen
        // file and leave the second to the all-files case.
        makeFile(r + "/run-me", "#!/bin/sh\n", 0755);
        makeFile(r + "/not-run", "#!/bin/sh\n", 0644);
        makeFile(r + "/sub/inner.com", "xyz");
        makeFile(r + "/Temp/skipped.exe", "x");
        makeFile(r + "/System Volume Information/restore.exe", "x");
        makeFile(r + "/" + kNonUtf8Name, "x");
        makeFile(m_temp.path() + "/outside/evil.exe", "x");
        ASSERT_EQ(
            ::symlink((m_temp.path() + "/outside/evil.exe").c_str(), (r + "/link-out.exe").c_str()),
            0);
        ASSERT_EQ(::symlink((m_temp.path() + "/outside").c_str(), (r + "/link-dir").c_str()), 0);
        // This link leads back to its own folder, so a walk that followed it would descend through
        // sub/loop/loop again and again.
        ASSERT_EQ(::symlink(".", (r + "/sub/loop").c_str()), 0);
        // Opening a FIFO for reading blocks until a writer appears, so a walk that opened it
        // because of its .exe name would hang the test.
        ASSERT_EQ(::mkfifo((r + "/pipe.exe").c_str(), 0644), 0);
        // Written in lower case while the folder is Temp: the one excluded entry expected later
        // requires a match that ignores case.
        m_exceptions.assign({u"temp"});
    }

    std::string root() const { return m_temp.path() + "/root"; }
    // The comma closes the entry, so two of these lists can be joined as they are.
    std::u16string rootList() const { return text::fromUtf8(root() + ","); }

    WalkOptions options(bool allFiles, bool macroList, bool macroFlag)
    {
        // Each call rebuilds the one list that the returned options point to, so options from an
        // earlier call change with it. They are also valid only as long as the fixture lives.
        m_extensions.build(macroList);
        WalkOptions walkOptions;
        walkOptions.allFiles = allFiles;
        walkOptions.macro = macroFlag;
        walkOptions.extensions = &m_extensions;
        walkOptions.exceptions = &m_exceptions;
        return walkOptions;
    }

    TempFolder m_temp;
    ExtensionList m_extensions;
    ExceptionPathList m_exceptions;
};

// Walks the same tree with four settings that expect 10, 9, 8 and 13 files. The 8 executables are
// in each set; the macro list adds letter.Doc, the macro flag adds Book1, and all files brings in
// the other three as well.
TEST_F(WalkFixture, ChoosesFilesByEveryRule)
{
    const std::set<std::string> executable = {
        "root/a.EXE",     "root/b.exe",  "root/report.html",   "root/tool",
        "root/libx.so.1", "root/run-me", "root/sub/inner.com", "root/" + kNonUtf8Name};
    // set is taken by value, so executable stays unchanged for the next case.
    auto with = [&](std::set<std::string> set, std::initializer_list<std::string> more) {
        for (const std::string& name : more)
            set.insert(name);
        return set;
    };
    struct Case
    {
        const char* name;
        bool allFiles, macroList, macroFlag;
        std::set<std::string> expected;
    };
    const Case cases[] = {
        {"types, macro", false, true, true, with(executable, {"root/Book1", "root/letter.Doc"})},
        {"types, macro list but flag off", false, true, false,
         with(executable, {"root/letter.Doc"})},
        {"types, no macro", false, false, false, executable},
        {"all files", true, false, false,
         with(executable,
              {"root/Book1", "root/letter.Doc", "root/a.ex", "root/notes.txt", "root/not-run"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result =
            walk(m_temp.path(), rootList(), options(c.allFiles, c.macroList, c.macroFlag));
        EXPECT_EQ(asSet(result.files), c.expected);
        EXPECT_EQ(result.files.size(), c.expected.size()) << "a file was visited twice";
        // Every regular file of a listing is counted, chosen or not (13 outside Temp and the
        // restore folder).
        EXPECT_EQ(result.counted, 13u);
        EXPECT_EQ(result.counts.fileEntries, 13u);
        EXPECT_EQ(result.counts.symbolicLinks, 3u);
        EXPECT_EQ(result.counts.specialFiles, 1u);
        EXPECT_EQ(result.counts.excluded, 1u);
        EXPECT_EQ(result.counts.skippedNames, 1u);
        // At least 13 + 3 = 16 pumps are expected in each case, so entries that are not chosen
        // must pump too.
        EXPECT_GE(result.pumps, result.counted + result.counts.symbolicLinks);
    }
}

// Within order/a the folder b sorts before x.exe, so y.exe is visited first. The walk then resumes
// a/ for x.exe and order/ for b.exe; after c/ nothing is left in order/, so it is not named a
// third time.
TEST_F(WalkFixture, VisitsDepthFirstInNameOrder)
{
    const std::string base = m_temp.path() + "/order";
    makeFile(base + "/a/x.exe", "x");
    makeFile(base + "/a/b/y.exe", "x");
    makeFile(base + "/b.exe", "x");
    makeFile(base + "/c/z.exe", "x");
    const Result result = walk(m_temp.path(), text::fromUtf8(base), options(false, true, true));
    EXPECT_EQ(result.files, (std::vector<std::string>{"order/a/b/y.exe", "order/a/x.exe",
                                                      "order/b.exe", "order/c/z.exe"}));
    // The target itself is not a mount point, so its path is shown too.
    EXPECT_EQ(result.folders,
              (std::vector<std::string>{"order/", "order/a/", "order/a/b/", "order/c/"}));
    // Back in a folder with entries left, it is named again; not after its last entry.
    EXPECT_EQ(result.resumed, (std::vector<std::string>{"order/a/", "order/"}));
}

TEST_F(WalkFixture, SystemRestoreFolderFollowsItsSwitch)
{
    WalkOptions walkOptions = options(false, true, true);
    // With the folder entered, its file turns up in the result and the skipped count falls from 1
    // to 0.
    walkOptions.skipSystemRestore = false;
    const Result result = walk(m_temp.path(), rootList(), walkOptions);
    EXPECT_EQ(asSet(result.files).count("root/System Volume Information/restore.exe"), 1u);
    EXPECT_EQ(result.counts.skippedNames, 0u);
}

// Puts one target of each kind in a single list and checks that each ends in its own counter,
// while only notes.txt and inner.com are visited. The trailing slash of the second sub entry must
// not make it a different folder.
TEST_F(WalkFixture, TargetsOfEveryKind)
{
    const std::string r = root();
    const std::u16string list =
        text::fromUtf8(r + "/notes.txt," + // a single file, scanned whatever its type
                       r + "/missing," +   // neither file nor folder
                       r + "/link-dir," +  // a link as a target is not followed
                       r + "/sub,,"        // an empty entry is ignored
                       + r + "/sub/,");    // the same folder again is not walked twice
    const Result result = walk(m_temp.path(), list, options(false, true, true));
    EXPECT_EQ(result.files, (std::vector<std::string>{"root/notes.txt", "root/sub/inner.com"}));
    EXPECT_EQ(result.isTarget, (std::vector<bool>{true, false}));
    EXPECT_EQ(result.counts.missingTargets, 1u);
    EXPECT_EQ(result.counts.symbolicLinks, 2u); // the target and sub/loop
    EXPECT_EQ(result.counts.repeatedFolders, 1u);
}

TEST_F(WalkFixture, NeverEntersTheUpdateStoreOrVirtualFileSystems)
{
    const std::string store = m_temp.path() + "/var/cache/apt/archives";
    makeFile(store + "/pkg.exe", "x");
    makeFile(store + "/partial/p.exe", "x");
    makeFile(m_temp.path() + "/var/cache/other.exe", "x");
    // All files are asked for, so a missing pkg.exe or p.exe cannot be explained by its type.
    WalkOptions walkOptions = options(true, true, true);
    walkOptions.updateStore = store;
    const Result result =
        walk(m_temp.path(),
             text::fromUtf8(m_temp.path() + "/var," + store + "/partial,/proc,/sys,"), walkOptions);
    EXPECT_EQ(result.files, (std::vector<std::string>{"var/cache/other.exe"}));
    // One skip comes from reaching archives while walking var, the other from the target partial,
    // which lies inside the store.
    EXPECT_EQ(result.counts.skippedNames, 2u);
    EXPECT_EQ(result.counts.virtualFolders, 2u);
}

TEST_F(WalkFixture, NonUtf8NamesKeepTheirBytesThroughWideTargets)
{
    const std::string folder = m_temp.path() + "/\xc0\xaf-odd";
    makeFile(folder + "/" + kNonUtf8Name, "x");
    // The page holds targets as wide text; the invalid bytes come back unchanged.
    const Result result = walk(m_temp.path(), text::fromUtf8(folder), options(false, true, true));
    EXPECT_EQ(result.files, (std::vector<std::string>{"\xc0\xaf-odd/" + kNonUtf8Name}));
}

TEST_F(WalkFixture, StopsAtTheNextEntry)
{
    struct Case
    {
        const char* name;
        bool byFlag; // the page's stop flag, or the visitor's answer
    };
    for (const Case c : {Case{"stop flag", true}, Case{"visitor", false}}) {
        SCOPED_TRACE(c.name);
        std::size_t visits = 0;
        bool stop = false;
        WalkCallbacks callbacks;
        callbacks.visitFile = [&](const WalkFile&) {
            ++visits;
            stop = true;
            // In the flag case the visitor answers Continue, so only stopRequested can end the
            // walk.
            return c.byFlag ? WalkAction::Continue : WalkAction::Stop;
        };
        callbacks.stopRequested = [&] { return stop; };
        FileWalk fileWalk(options(true, true, true), callbacks);
        ScanTargetSet targets;
        ASSERT_TRUE(targets.setTargetList(rootList() + rootList()));
        targets.PrepareTargets();
        fileWalk.WalkTargets(targets);
        // The tree offers 13 files with these options, so a single visit means that the stop took
        // effect before the next file.
        EXPECT_EQ(visits, 1u);
        EXPECT_TRUE(fileWalk.stopped());
    }
}

// The listing needs a descriptor of its own, which is counted too. Each call carries that same
// extra, so comparing two results is still exact.
std::size_t openDescriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Builds a chain of 300 folders and checks that the walk reaches its bottom with a limited number
// of open descriptors and closes them all afterwards.
TEST_F(WalkFixture, DeepTreeWithBoundedDescriptors)
{
    constexpr int kDepth = 300;
    std::string path = m_temp.path() + "/deep";
    std::string name(200, 'd'); // 300 levels of 201 bytes: far beyond PATH_MAX
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < kDepth; ++level) {
        // Each level is made and opened relative to its parent, because a full path would be
        // refused once it passed PATH_MAX, at about the 20th level.
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
        // fd already stands in the new folder, so at level 150 the file lands 151 folders below
        // deep.
        if (level == kDepth / 2) {
            const int file = ::openat(fd, "middle.exe", O_CREAT | O_WRONLY, 0644);
            ::close(file);
        }
    }
    const int file = ::openat(fd, "bottom.exe", O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
    ::close(fd);

    // Taken after the building descriptors are closed, so that the count at the end must match it
    // exactly.
    const std::size_t before = openDescriptors();
    std::vector<std::size_t> lengths;
    std::size_t mostOpen = 0;
    m_extensions.build(true);
    WalkOptions walkOptions;
    walkOptions.extensions = &m_extensions;
    WalkCallbacks callbacks;
    callbacks.visitFile = [&](const WalkFile& walkFile) {
        lengths.push_back(walkFile.path.size());
        // Measured during the visits, because the one at the bottom has all 300 levels above it.
        mostOpen = std::max(mostOpen, openDescriptors());
        return WalkAction::Continue;
    };
    FileWalk fileWalk(walkOptions, callbacks);
    ASSERT_TRUE(fileWalk.ScanFolder(m_temp.path() + "/deep/"));
    // The middle file is found after the bottom one (depth first, folder before file name).
    ASSERT_EQ(lengths.size(), 2u);
    // Each level adds a slash and 200 letters, and the file adds a slash and 10: 300 * 201 + 11 =
    // 60311 bytes beyond path. For the middle file it is 151 * 201 + 11 = 30362.
    EXPECT_EQ(lengths[0], path.size() + kDepth * (name.size() + 1) + 1 + 10);
    EXPECT_EQ(lengths[1], path.size() + (kDepth / 2 + 1) * (name.size() + 1) + 1 + 10);
    // One open descriptor per level would give about 300 here, far over the allowance of 40.
    EXPECT_LT(mostOpen, before + 40);
    // The 300 nested folders and deep itself make 301.
    EXPECT_EQ(fileWalk.counts().foldersEntered, static_cast<std::uint64_t>(kDepth + 1));
    EXPECT_EQ(fileWalk.counts().movedFolders, 0u);
    EXPECT_EQ(openDescriptors(), before);
}

// The walk as an unprivileged user, so that a folder without permissions cannot be read.
QZ_TEST_CHILD(walkAsNobody)
{
    // The group is dropped first: once the user id is no longer root, the process may not change
    // its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
        return 2;
    ExtensionList extensions;
    extensions.build(true);
    WalkOptions walkOptions;
    walkOptions.extensions = &extensions;
    std::vector<std::string> visited;
    WalkCallbacks callbacks;
    callbacks.visitFile = [&](const WalkFile& file) {
        visited.emplace_back(paths::fileName(file.path));
        return WalkAction::Continue;
    };
    FileWalk fileWalk(walkOptions, callbacks);
    fileWalk.ScanFolder(arguments.at(0));
    // hidden.exe must be missing from the list and its folder counted exactly once.
    const bool ok = fileWalk.counts().unreadableFolders == 1 &&
                    visited == std::vector<std::string>{"after.exe", "before.exe"};
    return ok ? 0 : 1;
}

TEST_F(WalkFixture, UnreadableFolderIsSkippedAndCounted)
{
    const std::string base = m_temp.path() + "/perm";
    makeFile(base + "/after.exe", "x");
    makeFile(base + "/before.exe", "x");
    makeFile(base + "/locked/hidden.exe", "x");
    // The folders above locked must let another user through, or the child would fail before it
    // reached the case.
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(m_temp.path().c_str(), 0755), 0);
    // Closed last, since hidden.exe could not be created in it afterwards without root rights.
    ASSERT_EQ(::chmod((base + "/locked").c_str(), 0), 0);
    if (::geteuid() == 0) {
        // Root reads every folder: the case runs as the unprivileged user "nobody".
        EXPECT_EQ(test::spawnChild("walkAsNobody", {base}).waitExit(), 0);
        return;
    }
    const std::string debugFile = m_temp.path() + "/debug.txt";
    ::setenv("QZ_DEBUG_OUTPUT", debugFile.c_str(), 1);
    // The settings are read again after each change of the variable; the second time keeps later
    // tests from writing to this file.
    debug::reloadSettings();
    const Result result = walk(m_temp.path(), text::fromUtf8(base), options(false, true, true));
    ::unsetenv("QZ_DEBUG_OUTPUT");
    debug::reloadSettings();
    EXPECT_EQ(result.files, (std::vector<std::string>{"perm/after.exe", "perm/before.exe"}));
    EXPECT_EQ(result.counts.unreadableFolders, 1u);
    EXPECT_NE(test::readFile(debugFile).find("ERROR DIR : " + base + "/locked"), std::string::npos);
}

// A bind mount of a folder inside itself, in a private mount namespace.
QZ_TEST_CHILD(bindMountLoop)
{
    const std::string& base = arguments.at(0);
    // Mounts are made private throughout the new namespace before the bind mount, which could
    // otherwise spread to the parent's namespace. Exit code 77 tells the parent to skip, as
    // opposed to 1 for a failed check.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return 77;
    if (::mount(base.c_str(), (base + "/inner/again").c_str(), nullptr, MS_BIND, nullptr) != 0)
        return 77;
    ExtensionList extensions;
    extensions.build(true);
    WalkOptions walkOptions;
    walkOptions.extensions = &extensions;
    std::size_t visits = 0;
    WalkCallbacks callbacks;
    callbacks.visitFile = [&](const WalkFile&) {
        ++visits;
        return WalkAction::Continue;
    };
    FileWalk fileWalk(walkOptions, callbacks);
    fileWalk.ScanFolder(base);
    // The walk meets base again at inner/again and must recognise it, leaving low.exe and top.exe
    // with one visit each. Entering it would visit both files a second time and give 4.
    return visits == 2 && fileWalk.counts().repeatedFolders == 1 ? 0 : 1;
}

TEST_F(WalkFixture, BindMountLoopIsWalkedOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "bind mounts need root";
    const std::string base = m_temp.path() + "/bind";
    makeFile(base + "/top.exe", "x");
    makeFile(base + "/inner/low.exe", "x");
    // A mount point has to exist beforehand, so the empty folder is made here and not in the
    // child.
    std::filesystem::create_directories(base + "/inner/again");
    const int status = test::spawnChild("bindMountLoop", {base}).waitExit();
    if (status == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(status, 0);
}

} // namespace
} // namespace qz::scan
