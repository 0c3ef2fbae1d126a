/*
 * Exercises runItem over a fixture home filled with browser stores, desktop lists, trash and
 * temporary folders. A test prepares files, takes Places from the fixture, runs an item in Preview
 * or Clean mode, then checks the returned ItemReport together with what is left on disk. The main
 * test walks a table of cases, rebuilding the files before each, and requires Preview and Clean to
 * report the same tally. The others cover what must survive: profiles in use, locked or damaged
 * stores, targets of symbolic links and other users' files. GNOME settings are answered by a fake
 * in the fixture class, so a refill must reset that string as well as the files.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/tools/tools_fixture.h"
#include "tools/privacy/privacy_items.h"

using namespace qz;
using namespace qz::test;
using tools::privacy::ItemReport;
using tools::privacy::Mode;
using tools::privacy::Places;
using tools::privacy::runItem;

namespace {

// Every regular file and link below a folder with its bytes (links: their target text).
std::map<std::string, std::string> snapshot(const std::string& folder)
{
    // Folders get no entry of their own, so two snapshots compare equal even if an empty folder
    // came or went. A folder that cannot be opened gives an empty map.
    std::map<std::string, std::string> out;
    std::error_code ec;
    // The iterator lists a link to a folder without descending into it. An error while advancing
    // ends the walk and returns what was collected so far.
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The link test has to come first: is_regular_file follows links, so a link to a file
        // would otherwise be recorded with its target's bytes.
        if (it->is_symlink(ec))
            out[it->path()] = "-> " + fs::read_symlink(it->path(), ec).string();
        else if (it->is_regular_file(ec))
            out[it->path()] = readFile(it->path());
    }
    return out;
}

// Writes the non-browser lists. The counts in the case table are sums over these exact entries, so
// adding or dropping one here changes the expected numbers there. Several files also hold an entry
// that has to outlive the clean.
void makeDesktopLists(const FixtureHome& h)
{
    // Two bookmarks serve two items: 1057 removes both, while 1061 removes b.ogv, registered by
    // Videos, and keeps a.txt, registered by Text.
    put(h.at(".local/share/recently-used.xbel"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xbel version=\"1.0\">\n"
        "  <bookmark href=\"file:///home/u/a.txt\" "
        "added=\"x\"><info><metadata><bookmark:applications>"
        "<bookmark:application "
        "name=\"Text\"/></bookmark:applications></metadata></info></bookmark>\n"
        "  <bookmark href=\"file:///home/u/b.ogv\" "
        "added=\"y\"><info><metadata><bookmark:applications>"
        "<bookmark:application name=\"Videos\" exec=\"&apos;totem %u&apos;\"/>"
        "</bookmark:applications></metadata></info></bookmark>\n</xbel>\n");
    put(h.at(".local/share/RecentDocuments/a.txt.desktop"), "[Desktop Entry]\nURL=file:///a\n");
    // Two events and one score row. Item 1057 expects 5 in all: two bookmarks, one RecentDocuments
    // file and two from this database, so the score row adds nothing to the count.
    sql(h.at(".local/share/kactivitymanagerd/resources/database"),
        "CREATE TABLE ResourceEvent (usedActivity TEXT, initiatingAgent TEXT, targettedResource"
        " TEXT, start INTEGER, end INTEGER);"
        "CREATE TABLE ResourceScoreCache (usedActivity TEXT, targettedResource TEXT, score REAL);"
        "INSERT INTO ResourceEvent VALUES ('a','b','file:///a',1,2),('a','b','file:///b',3,4);"
        "INSERT INTO ResourceScoreCache VALUES ('a','file:///a',1.0);");
    // Trash in the home and on a mounted file system, in both forms the trash layout allows.
    const std::string trash = h.at(".local/share/Trash");
    // The home trash yields 5: a.txt, dir/b and the three trashinfo files. The folder dir itself
    // is not an extra entry in that sum.
    put(trash + "/files/a.txt", "0123456789");
    put(trash + "/files/dir/b", "01234");
    put(trash + "/info/a.txt.trashinfo", "[Trash Info]\nPath=/a.txt\n");
    put(trash + "/info/dir.trashinfo", "[Trash Info]\nPath=/dir\n");
    put(trash + "/info/orphan.trashinfo", "[Trash Info]\nPath=/gone\n"); // its file is missing
    const std::string uid = std::to_string(getuid());
    const std::string mnt = h.root() + "/mnt";
    // The two mounted forms add 4, a file and its trashinfo in each, which brings item 1058 to 9.
    put(mnt + "/.Trash-" + uid + "/files/c", "abc");
    put(mnt + "/.Trash-" + uid + "/info/c.trashinfo", "[Trash Info]\n");
    put(mnt + "/.Trash/" + uid + "/files/d", "d");
    put(mnt + "/.Trash/" + uid + "/info/d.trashinfo", "[Trash Info]\n");
    // Without the sticky bit the shared .Trash is not accepted as a trash, and the count of 1058
    // would fall short. The mode is set after the puts, once the folder exists.
    fs::permissions(mnt + "/.Trash", fs::perms::all | fs::perms::sticky_bit);
    // Three commands here and one in krunnerstaterc, plus two in the fake GNOME history, make the
    // 6 of item 1059. The history key under [Other] must stay, so the removal has to respect the
    // group.
    put(h.at(".config/krunnerrc"),
        "[General]\nFontSize=3\nhistory=ls,top,htop\n[Other]\nhistory=keep\n");
    put(h.at(".local/share/krunnerstaterc"), "[General]\nhistory=x\n");
    // Two paths in list count as 2; the parallel times line goes too but is not counted. With one
    // bookmark and one mpv file, item 1061 reaches 4.
    put(h.at(".config/vlc/vlc-qt-interface.conf"),
        "[MainWindow]\nsize=1\n\n[RecentsMRU]\nlist=/a.mp4, /b.mkv\ntimes=0, 0\n");
    put(h.at(".local/state/mpv/watch_later/0123ABCD"), "start=12\n");
    put(h.at(".local/share/nautilus/servers"),
        "<?xml version=\"1.0\"?>\n<xbel version=\"1.0\">\n<bookmark "
        "href=\"sftp://host/\"></bookmark>\n</xbel>\n");
    // Two recent files and one URL make the 3 of item 1064. The keys carry the [$e] suffix of KDE
    // configuration files, so a match on the bare key name would miss them.
    put(h.at(".config/kdeglobals"),
        "[General]\nColorScheme=Breeze\n\n[KFileDialog Settings]\nRecent Files[$e]=a.txt,b.txt\n"
        "Recent URLs[$e]=file:///x\nShow hidden files=false\n");
}

// One row of the main test: the item number, the count that both the preview and the clean must
// report, and the checks to run on the files after the clean.
struct Case
{
    int id;
    std::uint64_t count;
    std::function<void(const FixtureHome&)> after;
};

class PrivacyItemsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        h.makeFirefox();
        h.makeChromium();
        makeDesktopLists(h);
    }

    // Everything made again from the start.
    void refill()
    {
        // The home and the mount are removed first, so leftovers such as a .parentlock file do not
        // reach the next case. Anything a test put under outside stays.
        fs::remove_all(h.home());
        fs::remove_all(h.root() + "/mnt");
        fs::create_directories(h.home() + "/.config");
        fs::create_directories(h.root() + "/mnt");
        SetUp();
        // This string is not a file, so SetUp does not restore it. Without this line a history
        // reset by one clean would still be empty for the next case.
        gnomeHistory = "['ls', 'top']\n";
    }

    // Builds Places from the fixture and swaps in the fake gsettings. The lambda captures this, so
    // the result must not be used after the fixture is gone. Each call records its first argument,
    // which lets a test check whether a reset was asked for.
    Places places()
    {
        Places p = h.places();
        p.gsettings = [this](const std::vector<std::string>& args, std::string& out) {
            gsettingsCalls.push_back(args.front());
            // The fake looks only at the command word: get returns the history whichever key is
            // named, and reset empties it whichever key is named.
            if (args.front() == "list-keys")
                out = "favorite-apps\ncommand-history\n";
            else if (args.front() == "get")
                out = gnomeHistory;
            else if (args.front() == "reset")
                gnomeHistory = "@as []\n";
            // Reports success for every command, so a failing gsettings is not covered by these
            // tests.
            return true;
        };
        return p;
    }

    FixtureHome h;
    std::string gnomeHistory = "['ls', 'top']\n";
    std::vector<std::string> gsettingsCalls;
};

// For each item: refill, preview, compare the tree, clean, compare the tallies, run the case's own
// checks, then preview again and expect 0. The order matters, since the clean changes the files
// that the preview must first count.
TEST_F(PrivacyItemsTest, PreviewCountsWithoutChangingAndTheRunRemovesWhatItSaid)
{
    // Both paths are taken once and used by the checks after many refills; this works because a
    // refill builds the profiles at the same place.
    const std::string ff = h.firefoxProfile();
    const std::string cr = h.chromiumProfile();
    const std::vector<Case> cases = {
        {1052, 7,
         [&](const FixtureHome&) {
             EXPECT_EQ(
                 sqlNumber(ff + "/formhistory.sqlite", "SELECT COUNT(*) FROM moz_formhistory"), 0);
             EXPECT_FALSE(fs::exists(ff + "/logins.json"));
             EXPECT_EQ(sqlNumber(cr + "/Web Data", "SELECT COUNT(*) FROM autofill"), 0);
             EXPECT_EQ(sqlNumber(cr + "/Login Data", "SELECT COUNT(*) FROM logins"), 0);
             // Saved form data and logins go, but the three cookies belong to item 1054 and must
             // still be there.
             EXPECT_EQ(sqlNumber(ff + "/cookies.sqlite", "SELECT COUNT(*) FROM moz_cookies"), 3);
         }},
        {1053, 5,
         [&](const FixtureHome& f) {
             // The cache folder itself stays and only its contents go, so both its existence and
             // its emptiness are checked.
             EXPECT_TRUE(fs::is_directory(f.at(".cache/mozilla/firefox/abc.default/cache2")));
             EXPECT_TRUE(fs::is_empty(f.at(".cache/mozilla/firefox/abc.default/cache2")));
             EXPECT_TRUE(fs::is_empty(cr + "/GPUCache"));
             EXPECT_EQ(sqlNumber(cr + "/Cookies", "SELECT COUNT(*) FROM cookies"), 1);
         }},
        {1054, 4,
         [&](const FixtureHome&) {
             EXPECT_EQ(sqlNumber(ff + "/cookies.sqlite", "SELECT COUNT(*) FROM moz_cookies"), 0);
             EXPECT_EQ(sqlNumber(cr + "/Cookies", "SELECT COUNT(*) FROM cookies"), 0);
         }},
        {1055, 6,
         [&](const FixtureHome&) {
             EXPECT_EQ(sqlNumber(ff + "/places.sqlite", "SELECT COUNT(*) FROM moz_inputhistory"),
                       0);
             // The typed marks are set to zero in rows that stay, so the sum is checked here and
             // the visits, 4 in Firefox and 3 in Chromium, are checked to be untouched.
             EXPECT_EQ(sqlNumber(ff + "/places.sqlite", "SELECT SUM(typed) FROM moz_places"), 0);
             EXPECT_EQ(sqlNumber(ff + "/places.sqlite", "SELECT COUNT(*) FROM moz_historyvisits"),
                       4);
             EXPECT_EQ(sqlNumber(cr + "/History", "SELECT SUM(typed_count) FROM urls"), 0);
             EXPECT_EQ(sqlNumber(cr + "/History", "SELECT COUNT(*) FROM visits"), 3);
         }},
        {1056, 7,
         [&](const FixtureHome&) {
             const std::string places = ff + "/places.sqlite";
             // The expected 7 matches the 4 Firefox and 3 Chromium visits seen under item 1055.
             // Places, annotations and origins that vanish along with them are not counted.
             EXPECT_EQ(sqlNumber(places, "SELECT COUNT(*) FROM moz_historyvisits"), 0);
             // The bookmarked place stays, without its visits.
             EXPECT_EQ(sqlNumber(places, "SELECT COUNT(*) FROM moz_places"), 1);
             // The count above has shown that one row is left, so this reads the id of that row.
             EXPECT_EQ(sqlNumber(places, "SELECT id FROM moz_places"), 1);
             EXPECT_EQ(sqlNumber(places, "SELECT visit_count FROM moz_places"), 0);
             EXPECT_EQ(sqlNumber(places, "SELECT COUNT(*) FROM moz_bookmarks"), 1);
             EXPECT_EQ(sqlNumber(places, "SELECT COUNT(*) FROM moz_annos"), 0);
             // The origin of the surviving bookmarked place has to stay with it.
             EXPECT_EQ(sqlNumber(places, "SELECT COUNT(*) FROM moz_origins"), 1);
             EXPECT_EQ(sqlNumber(cr + "/History", "SELECT COUNT(*) FROM urls"), 0);
             EXPECT_EQ(readFile(cr + "/Bookmarks"), "{\"roots\":{}}");
         }},
        {1057, 5,
         [&](const FixtureHome& f) {
             const std::string xbel = readFile(f.at(".local/share/recently-used.xbel"));
             // The space after the word matters: it matches the bookmark element but not
             // bookmark:applications or bookmark:application.
             EXPECT_EQ(xbel.find("<bookmark "), std::string::npos);
             EXPECT_NE(xbel.find("<xbel version=\"1.0\">"), std::string::npos);
             EXPECT_NE(xbel.find("</xbel>"), std::string::npos);
             EXPECT_TRUE(fs::is_empty(f.at(".local/share/RecentDocuments")));
         }},
        {1058, 9,
         [&](const FixtureHome& f) {
             for (const char* sub : {"files", "info"}) {
                 EXPECT_TRUE(fs::is_directory(f.at(".local/share/Trash/") + sub));
                 EXPECT_TRUE(fs::is_empty(f.at(".local/share/Trash/") + sub));
             }
             const std::string uid = std::to_string(getuid());
             EXPECT_TRUE(fs::is_empty(f.root() + "/mnt/.Trash-" + uid + "/files"));
             EXPECT_TRUE(fs::is_empty(f.root() + "/mnt/.Trash/" + uid + "/files"));
         }},
        {1059, 6,
         [&](const FixtureHome& f) {
             // The history line is taken out whole while the rest of the file keeps its exact
             // text.
             EXPECT_EQ(readFile(f.at(".config/krunnerrc")),
                       "[General]\nFontSize=3\n[Other]\nhistory=keep\n");
             EXPECT_EQ(gnomeHistory, "@as []\n");
         }},
        {1061, 4,
         [&](const FixtureHome& f) {
             const std::string xbel = readFile(f.at(".local/share/recently-used.xbel"));
             EXPECT_EQ(xbel.find("b.ogv"), std::string::npos);
             EXPECT_NE(xbel.find("<bookmark href=\"file:///home/u/a.txt\""), std::string::npos);
             // The group header stays although both of its keys are gone.
             EXPECT_EQ(readFile(f.at(".config/vlc/vlc-qt-interface.conf")),
                       "[MainWindow]\nsize=1\n\n[RecentsMRU]\n");
             EXPECT_TRUE(fs::is_empty(f.at(".local/state/mpv/watch_later")));
         }},
        {1063, 1,
         [&](const FixtureHome& f) {
             EXPECT_EQ(readFile(f.at(".local/share/nautilus/servers")).find("<bookmark "),
                       std::string::npos);
         }},
        {1064, 3,
         [&](const FixtureHome& f) {
             EXPECT_EQ(readFile(f.at(".config/kdeglobals")),
                       "[General]\nColorScheme=Breeze\n\n[KFileDialog Settings]\nShow hidden "
                       "files=false\n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("item " + std::to_string(c.id));
        // SetUp has already filled the home for the first case; filling it again gives every case
        // the same start, whatever ran before it.
        refill();
        const Places p = places();
        const auto before = snapshot(h.root());
        const ItemReport preview = runItem(c.id, p, Mode::Preview);
        // The comparison covers files and links under the root. The GNOME history is outside it,
        // so another test checks that a preview asks for no reset.
        EXPECT_EQ(snapshot(h.root()), before) << "a preview changed something";
        EXPECT_EQ(preview.tally.count, c.count);
        // The message is evaluated only when the check fails, that is when there is a note, so
        // front() is not called on an empty list.
        EXPECT_TRUE(preview.notes.empty()) << text::toUtf8(preview.notes.front());
        int pumps = 0;
        const ItemReport run = runItem(c.id, p, Mode::Clean, [&] { ++pumps; });
        EXPECT_EQ(run.tally.count, preview.tally.count);
        EXPECT_EQ(run.tally.bytes, preview.tally.bytes);
        // Item 1059 may report 0 bytes, as part of its history is in settings rather than files;
        // the added 1 lets it pass. Every other item must report at least one byte.
        EXPECT_GT(run.tally.bytes + (c.id == 1059 ? 1 : 0), 0u);
        EXPECT_EQ(run.tally.failed, 0u);
        // The callback must be called at least once during a clean; how often is left open.
        EXPECT_GT(pumps, 0);
        c.after(h);
        // Items that keep some entries must not count them here: after 1061 the bookmark for a.txt
        // is still in the list, yet the preview has to give 0.
        EXPECT_EQ(runItem(c.id, p, Mode::Preview).tally.count, 0u) << "something was left";
    }
}

TEST_F(PrivacyItemsTest, ItemsWithoutAListOnThisDesktopSaySo)
{
    // Item 1062 reports nothingKept even with all the desktop files in place. Items 1063 and 1064
    // do so once their one file is removed below.
    EXPECT_TRUE(runItem(1062, places(), Mode::Clean).nothingKept);
    fs::remove(h.at(".local/share/nautilus/servers"));
    fs::remove(h.at(".config/kdeglobals"));
    for (int id : {1062, 1063, 1064}) {
        const ItemReport report = runItem(id, places(), Mode::Clean);
        EXPECT_TRUE(report.nothingKept) << id;
        EXPECT_EQ(tools::privacy::logContents(report),
                  std::u16string(tools::privacy::itemInfo(id)->caption) +
                      u": 이 데스크톱에는 이 목록이 없어 지운 것이 없습니다");
    }
    // The GNOME history is left alone in a preview.
    gsettingsCalls.clear();
    runItem(1059, places(), Mode::Preview);
    EXPECT_EQ(std::count(gsettingsCalls.begin(), gsettingsCalls.end(), "reset"), 0);
}

TEST_F(PrivacyItemsTest, LogLineSaysWhatWasRemoved)
{
    const ItemReport run = runItem(1054, places(), Mode::Clean);
    const std::u16string line = tools::privacy::logContents(run);
    // rfind with position 0 tests for a prefix. The 4 is three Firefox cookies plus one from
    // Chromium.
    EXPECT_EQ(line.rfind(u"인터넷 쿠키: 4개 항목, ", 0), 0u) << text::toUtf8(line);
    EXPECT_NE(line.find(u" 바이트 삭제"), std::u16string::npos);
    EXPECT_EQ(tools::privacy::previewText(run).rfind(u"인터넷 쿠키: 4개 항목, ", 0), 0u);
}

// Each case puts one kind of lock in place, cleans the cookies, and expects one note for the
// locked browser while the other is cleaned as usual.
TEST_F(PrivacyItemsTest, ARunningBrowsersProfileIsSkippedAndSaidSo)
{
    const std::string ff = h.firefoxProfile();
    const std::string cr = h.chromiumProfile();
    struct LockCase
    {
        const char* name;
        std::function<void()> lock;
        std::function<void()> unlock;
        int expectFirefoxNote;
        int expectChromiumNote;
    };
    int held = -1;
    char host[256] = {};
    // One byte is held back so that the zeroed buffer still ends in a zero if the host name fills
    // it.
    gethostname(host, sizeof host - 1);
    const std::vector<LockCase> cases = {
        {"firefox lock link",
         [&] { fs::create_symlink("127.0.1.1:+" + std::to_string(getpid()), ff + "/lock"); },
         [&] { fs::remove(ff + "/lock"); }, 1, 0},
        {"firefox parentlock",
         [&] {
             // The descriptor has to stay open until the unlock step, because closing it drops the
             // lock.
             held = open((ff + "/.parentlock").c_str(), O_RDWR | O_CREAT, 0644);
             // The zeroed start and length make the lock cover the whole file. Such locks belong
             // to the process and do not conflict within it, so a trial lock from this same
             // process would succeed and reveal nothing.
             struct flock lock = {};
             lock.l_type = F_WRLCK;
             lock.l_whence = SEEK_SET;
             // A failed ASSERT leaves only this lambda, not the test; the loop would go on and
             // fail at the note counts.
             ASSERT_EQ(fcntl(held, F_SETLK, &lock), 0);
         },
         [&] { close(held); }, 1, 0},
        {"chromium singleton",
         [&] {
             // This link holds host and process id and sits in the chromium folder above the
             // profile, yet the expected note names the profile Default.
             fs::create_symlink(std::string(host) + "-" + std::to_string(getpid()),
                                h.at(".config/chromium/SingletonLock"));
         },
         [&] { fs::remove(h.at(".config/chromium/SingletonLock")); }, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.lock();
        const ItemReport run = runItem(1054, places(), Mode::Clean);
        c.unlock();
        int firefoxNotes = 0, chromiumNotes = 0;
        for (const auto& note : run.notes) {
            const std::string utf8 = text::toUtf8(note);
            // Each match adds 1, so a note given twice also fails the comparison with 1.
            firefoxNotes += utf8 == "Firefox 프로필 abc.default 사용 중이라 건너뜀";
            chromiumNotes += utf8 == "Chromium 프로필 Default 사용 중이라 건너뜀";
        }
        EXPECT_EQ(firefoxNotes, c.expectFirefoxNote);
        EXPECT_EQ(chromiumNotes, c.expectChromiumNote);
        EXPECT_NE(tools::privacy::logContents(run).find(u"사용 중이라 건너뜀"),
                  std::u16string::npos);
        // The skipped browser's cookies are all there; the other's are gone.
        EXPECT_EQ(sqlNumber(ff + "/cookies.sqlite", "SELECT COUNT(*) FROM moz_cookies"),
                  c.expectFirefoxNote ? 3 : 0);
        EXPECT_EQ(sqlNumber(cr + "/Cookies", "SELECT COUNT(*) FROM cookies"),
                  c.expectChromiumNote ? 1 : 0);
        refill(); // stores filled again for the next case
    }
}

TEST_F(PrivacyItemsTest, AStaleLockOfAFinishedProcessDoesNotHoldTheProfile)
{
    // A process id far above pid_max names no process.
    fs::create_symlink("127.0.1.1:+99999999", h.firefoxProfile() + "/lock");
    // All 4 cookies go, so the three in Firefox were reached although the lock link is still
    // there.
    EXPECT_EQ(runItem(1054, places(), Mode::Clean).tally.count, 4u);
}

TEST_F(PrivacyItemsTest, LockedDamagedAndForeignStoresAreReportedAndLeftAlone)
{
    const std::string cookies = h.firefoxProfile() + "/cookies.sqlite";
    {
        // Another connection holds the store in an exclusive transaction.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(cookies.c_str(), &db), SQLITE_OK);
        // The transaction is opened before the clean and held throughout it, so the clean finds
        // the store busy.
        ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        const ItemReport run = runItem(1054, places(), Mode::Clean);
        ASSERT_EQ(run.notes.size(), 1u);
        EXPECT_EQ(text::toUtf8(run.notes[0]),
                  "Firefox 프로필 abc.default cookies.sqlite 잠겨 있어 건너뜀");
        EXPECT_EQ(run.tally.count, 1u); // Chromium's cookie went
        // Rolled back and closed before the count, so that the check does not run into the test's
        // own lock.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        EXPECT_EQ(sqlNumber(cookies, "SELECT COUNT(*) FROM moz_cookies"), 3);
    }
    const std::vector<std::string> bad = {
        "this is not a database at all",                                 // not SQLite
        std::string("SQLite format 3\0", 16) + std::string(200, '\x7f'), // a damaged header
    };
    for (const auto& bytes : bad) {
        put(cookies, bytes);
        // Chromium's cookie went in the first part, so only the note and the file's bytes are
        // checked here, not the count.
        const ItemReport run = runItem(1054, places(), Mode::Clean);
        ASSERT_EQ(run.notes.size(), 1u);
        EXPECT_EQ(text::toUtf8(run.notes[0]),
                  "Firefox 프로필 abc.default cookies.sqlite 손상되었거나 SQLite 파일이 아님");
        EXPECT_EQ(readFile(cookies), bytes);
    }
}

TEST_F(PrivacyItemsTest, ABrokenRecentListKeepsWhatItCannotRead)
{
    // The second bookmark has no end: the first goes, the rest stays as it was.
    const std::string head = "<?xml version=\"1.0\"?>\n<xbel version=\"1.0\">\n";
    const std::string tail = "<bookmark href=\"file:///b\"><info>\n";
    put(h.at(".local/share/recently-used.xbel"),
        head + "<bookmark href=\"file:///a\"></bookmark>\n" + tail);
    // The other two sources of item 1057 are removed, which leaves the count to the bookmark list
    // alone.
    fs::remove_all(h.at(".local/share/RecentDocuments"));
    fs::remove_all(h.at(".local/share/kactivitymanagerd"));
    const ItemReport run = runItem(1057, places(), Mode::Clean);
    EXPECT_EQ(run.tally.count, 1u);
    // The line break after the first bookmark goes with it, so head and tail meet without an empty
    // line.
    EXPECT_EQ(readFile(h.at(".local/share/recently-used.xbel")), head + tail);
}

TEST_F(PrivacyItemsTest, NothingIsReachedThroughALinkedFolder)
{
    // A profile folder that is a link to elsewhere is not a profile of this home.
    const std::string elsewhere = h.root() + "/outside/firefox";
    fs::create_directories(elsewhere);
    // The real profile is moved, not copied, so the cookies now exist only behind the link. If the
    // clean followed it, the snapshot would differ.
    fs::rename(h.at(".mozilla/firefox"), elsewhere + "/profiles");
    fs::create_symlink(elsewhere + "/profiles", h.at(".mozilla/firefox"));
    // And a trash whose files folder links out of it.
    const std::string trash = h.at(".local/share/Trash");
    fs::remove_all(trash + "/files");
    fs::create_directories(h.root() + "/outside/keep");
    put(h.root() + "/outside/keep/precious", "precious");
    fs::create_symlink(h.root() + "/outside/keep", trash + "/files");
    // Taken after all the outside files are in place; both runs together must leave them byte for
    // byte the same.
    const auto before = snapshot(h.root() + "/outside");
    runItem(1054, places(), Mode::Clean);
    runItem(1058, places(), Mode::Clean);
    EXPECT_EQ(snapshot(h.root() + "/outside"), before);
    EXPECT_TRUE(fs::is_symlink(trash + "/files"));
}

TEST_F(PrivacyItemsTest, TrashFoldersOfOtherFormsAreLeftAlone)
{
    // A shared .Trash without the sticky bit is not a trash; a .Trash-uid link is not followed.
    const std::string uid = std::to_string(getuid());
    const std::string mnt = h.root() + "/mnt";
    // This replaces the whole mode, so the sticky bit set by makeDesktopLists is dropped although
    // the owner keeps full access.
    fs::permissions(mnt + "/.Trash", fs::perms::owner_all);
    fs::remove_all(mnt + "/.Trash-" + uid);
    put(h.root() + "/outside/t/files/x", "x");
    fs::create_symlink(h.root() + "/outside/t", mnt + "/.Trash-" + uid);
    const ItemReport run = runItem(1058, places(), Mode::Clean);
    // a.txt, dir/b and three trashinfo files, the orphan included. With both mounted trashes
    // accepted it would be 9.
    EXPECT_EQ(run.tally.count, 5u); // the home trash only
    EXPECT_TRUE(fs::exists(mnt + "/.Trash/" + uid + "/files/d"));
    EXPECT_TRUE(fs::exists(h.root() + "/outside/t/files/x"));
}

// ---- temporary files ----

class TemporaryFilesTest : public ::testing::Test
{
protected:
    std::string tmp() const { return h.root() + "/tmp"; }
    FixtureHome h;
};

// Mixes entries that must go with ones that must stay in the same folders, then checks preview and
// clean against the same numbers.
TEST_F(TemporaryFilesTest, OwnUnusedFilesGoAndEverythingElseStays)
{
    put(tmp() + "/mine.txt", "12345");
    put(tmp() + "/build-1/obj/a.o", "abc");
    put(h.root() + "/vartmp/old.dat", "zz");
    put(tmp() + "/held.log", "open");
    // The open descriptor is what marks the file as in use. It is closed only after both runs, so
    // the preview and the clean see the same state.
    const int held = open((tmp() + "/held.log").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    // Our own link to a file outside: the link goes, never what it points at.
    put(h.root() + "/outside/target", "target");
    fs::create_symlink(h.root() + "/outside/target", tmp() + "/my-link");
    fs::create_symlink("/etc", tmp() + "/etc-link");
    // A live socket is not a temporary file.
    const int server = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string socketPath = tmp() + "/agent.sock";
    // The comparison is strict because strcpy also writes the closing zero into sun_path.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // TMPDIR inside /tmp: its contents go, the folder stays.
    put(tmp() + "/user-tmp/x", "x");
    Places p = h.places();
    // user-tmp is listed itself and also lies inside tmp. Its file x must be counted once, and the
    // walk of tmp must not remove the folder.
    p.tempFolders = {tmp() + "/user-tmp", tmp(), h.root() + "/vartmp"};

    const ItemReport preview = runItem(1060, p, Mode::Preview);
    EXPECT_TRUE(fs::exists(tmp() + "/mine.txt"));
    const ItemReport run = runItem(1060, p, Mode::Clean);
    close(held);
    close(server);
    EXPECT_EQ(run.tally.count, preview.tally.count);
    EXPECT_EQ(run.tally.bytes, preview.tally.bytes);
    EXPECT_EQ(run.tally.count, 6u); // mine.txt, a.o, old.dat, x and the two links
    // mine.txt has 5 bytes, a.o 3, old.dat 2 and x 1, which makes 11; the two links add nothing.
    EXPECT_EQ(run.tally.bytes, 5u + 3 + 2 + 1);
    EXPECT_FALSE(fs::exists(tmp() + "/mine.txt"));
    EXPECT_FALSE(fs::exists(tmp() + "/build-1"));
    // symlink_status looks at the link itself, where a plain exists would report on the file it
    // points at.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp() + "/my-link")));
    EXPECT_TRUE(fs::exists(tmp() + "/held.log"));
    EXPECT_TRUE(fs::exists(fs::symlink_status(socketPath)));
    EXPECT_TRUE(fs::is_directory(tmp() + "/user-tmp"));
    EXPECT_EQ(readFile(h.root() + "/outside/target"), "target");
    EXPECT_TRUE(fs::exists("/etc/passwd"));
}

// The listed folder is itself a link. The file behind it is the user's own, so ownership would not
// save it; the run must refuse the link and say so in a note.
TEST_F(TemporaryFilesTest, ALinkedTemporaryFolderIsNotFollowed)
{
    put(h.root() + "/outside/keep.txt", "keep");
    fs::create_symlink(h.root() + "/outside", h.root() + "/tmp-link");
    Places p = h.places();
    p.tempFolders = {h.root() + "/tmp-link"};
    const ItemReport run = runItem(1060, p, Mode::Clean);
    EXPECT_EQ(run.tally.count, 0u);
    ASSERT_EQ(run.notes.size(), 1u);
    EXPECT_EQ(text::toUtf8(run.notes[0]), h.root() + "/tmp-link 심볼릭 링크라 건너뜀");
    EXPECT_TRUE(fs::exists(h.root() + "/outside/keep.txt"));
}

TEST_F(TemporaryFilesTest, AnotherUsersFilesAndPlantedLinksSurvive)
{
    // Only root may give files to another user, so the test is skipped for everyone else.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give fixture files to another user";
    // A bare number is enough, as a file's owner needs no account on the machine.
    constexpr uid_t kOther = 54321;
    const std::string victim = h.root() + "/outside/victim";
    put(victim, "secret");
    // What another user planted in the shared folder.
    put(tmp() + "/theirs.txt", "theirs");
    put(tmp() + "/their-dir/inner", "inner");
    fs::create_symlink(victim, tmp() + "/planted");
    fs::create_symlink("/etc", tmp() + "/planted-etc");
    for (const char* name :
         {"theirs.txt", "their-dir", "their-dir/inner", "planted", "planted-etc"})
        ASSERT_EQ(lchown((tmp() + "/" + name).c_str(), kOther, kOther), 0) << name;
    put(tmp() + "/mine", "m");
    // The clean for root's own files: only root's entries may go.
    Places p = h.places();
    p.uid = 0;
    const ItemReport asRoot = runItem(1060, p, Mode::Clean);
    // Only mine is counted. Root could delete the other entries as well, so it is the owner check
    // that keeps them, not the file permissions.
    EXPECT_EQ(asRoot.tally.count, 1u);
    EXPECT_FALSE(fs::exists(tmp() + "/mine"));
    for (const char* name : {"theirs.txt", "their-dir/inner"})
        EXPECT_TRUE(fs::exists(tmp() + "/" + name)) << name;
    EXPECT_TRUE(fs::is_symlink(tmp() + "/planted"));
    EXPECT_TRUE(fs::is_symlink(tmp() + "/planted-etc"));
    EXPECT_EQ(readFile(victim), "secret");
    EXPECT_TRUE(fs::exists("/etc/passwd"));
}

} // namespace
