// The threat scanner's clean verdicts on disk: what is remembered, and every change that makes a
// file be scanned again (the file, the databases, the options), across engine restarts.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "components/QzThreatScan/threat_scanner.h"
#include "platform/paths.h"
#include "platform/trust.h"
#include "tests/components/QzThreatScan/scanner_support.h"

namespace qz::threatscan::test {
namespace {

namespace fs = std::filesystem;

// Expected both for EICAR as a plain file and for EICAR found inside a zip. Checking the name as
// well as the status shows that the right signature matched.
constexpr const char* kEicarName = "Brevanthorix.Test.EICAR";

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, and the
// calling test carries on.
void turnArchivesOn(ScannerObject& object)
{
    ASSERT_EQ(object.setOption(kOptionArchives, 1), S_OK);
    ASSERT_EQ(object.setOption(kOptionArchiveLimit, 1024000), S_OK);
}

// A clean file of exactly EICAR's size, so EICAR can take its place without a size change.
std::string cleanOfEicarSize()
{
    // The filler byte is arbitrary; only the length matters to infectKeepingTimes, which
    // overwrites without truncating.
    return std::string(eicar().size(), 'c');
}

// The seconds are widened to 64 bits before multiplying, so the product cannot overflow a narrower
// time type. 2 s and 5 ns give 2000000005, the form in which remembered() looks up ctime and
// mtime.
std::int64_t nanoseconds(const struct timespec& t)
{
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Tests drive the engine through ScannerObject and look at the disk separately through
// remembered(). Verdicts reach the disk when the last ScannerObject goes away, so a test has to
// destroy its objects before it expects a new row.
class VerdictStore : public ScannerTest
{
protected:
    // The folder the engine keeps its verdicts in for this process.
    std::string cacheFolder() const
    {
        return trust::actsAsRoot() ? m_folder.file("Plugins")
                                   : m_folder.home() + "/.cache/brevanthorix";
    }

    // Whether some cache file remembers the file as it is now (read with a connection of ours).
    bool remembered(const std::string& path) const
    {
        // The lookup uses the file's present identity, so a row stored before a change no longer
        // counts. False also covers a missing file or an unreadable database, so tests check for
        // true before they rely on a later false.
        struct stat st = {};
        if (::stat(path.c_str(), &st) != 0)
            return false;
        bool found = false;
        std::error_code ec;
        // With the error code passed in, a folder that does not exist yet gives an empty loop
        // instead of an exception.
        for (const auto& entry : fs::directory_iterator(cacheFolder(), ec)) {
            const std::string name = entry.path().filename().string();
            // rfind with position 0 is a prefix test. The extension test leaves out SQLite's side
            // files: "verdicts-x.db-wal" has the extension ".db-wal".
            if (name.rfind("verdicts-", 0) != 0 || entry.path().extension() != ".db")
                continue;
            sqlite3* db = nullptr;
            // Read-only, so that looking can neither create nor alter a database. SQLite may hand
            // back a handle even when opening fails, which is why the close below stands outside
            // this block.
            if (sqlite3_open_v2(entry.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
                SQLITE_OK) {
                sqlite3_stmt* s = nullptr;
                // All five values must match, so a difference in any one of them makes the count
                // 0.
                if (sqlite3_prepare_v2(db,
                                       "SELECT COUNT(*) FROM clean WHERE device=?1 AND inode=?2 "
                                       "AND size=?3 AND ctime=?4 AND mtime=?5",
                                       -1, &s, nullptr) == SQLITE_OK) {
                    // SQLite integers are signed 64-bit, hence the casts from the unsigned device
                    // and inode numbers.
                    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(st.st_dev));
                    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(st.st_ino));
                    sqlite3_bind_int64(s, 3, st.st_size);
                    sqlite3_bind_int64(s, 4, nanoseconds(st.st_ctim));
                    sqlite3_bind_int64(s, 5, nanoseconds(st.st_mtim));
                    // COUNT(*) yields one row even when nothing matches, so the value has to be
                    // read too. Once a match is found, later databases cannot undo it.
                    found = found || (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0));
                }
                // Must come before sqlite3_close, which refuses to close a connection with an open
                // statement. Finalizing null after a failed prepare does nothing.
                sqlite3_finalize(s);
            }
            sqlite3_close(db);
        }
        return found;
    }

    // Files changed within the last two seconds are never remembered (coarse file times).
    static void letTimesSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

    // The last event carries the outcome. The -1 for a reply without events avoids calling back()
    // on an empty list.
    static LONG statusOf(const ScanReply& reply)
    {
        return reply.events.empty() ? -1 : reply.events.back().status;
    }
};

bool onMemory(const std::string& path)
{
    struct statfs fs = {};
    struct statvfs room = {};
    // Asks for at least 1 GiB available to ordinary users: 262144 free blocks of 4096 bytes just
    // pass. If either call fails, the answer is false.
    return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
           ::statvfs(path.c_str(), &room) == 0 &&
           std::uint64_t(room.f_bavail) * room.f_frsize >= (1ull << 30);
}

// Overwrites a file with EICAR keeping its size, and sets its modification time back.
void infectKeepingTimes(const std::string& path)
{
    struct stat before = {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // Opened without O_TRUNC or O_CREAT, so the inode stays and the size never changes, not even
    // for a moment.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string bytes = eicar();
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    ::close(fd);
    // Access and modification times can be set back, but the kernel moves ctime to the present on
    // this very call. Device, inode, size and mtime all match the old row, leaving ctime as the
    // only trace of the change.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0); // touch -d
}

// Puts EICAR in the file's place under the same name (a new inode), with the old times.
void replaceKeepingTimes(const std::string& path)
{
    struct stat before = {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // Written beside the original so that the rename stays within one file system. Both files
    // exist at once until then, which guarantees different inodes.
    const std::string other = path + ".new";
    ASSERT_TRUE(qz::test::writeFile(other, eicar()));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
}

TEST_F(VerdictStore, AChangedFileIsScannedAgainWhateverItsSizeAndTimes)
{
    struct Case
    {
        const char* name;
        void (*change)(const std::string&);
        bool restart; // the engine goes and comes back between the scans (only the disk knows)
    };
    const std::vector<Case> cases = {
        {"same size, mtime restored", infectKeepingTimes, false},
        {"same size, mtime restored, after a restart", infectKeepingTimes, true},
        {"replaced under its name, times copied", replaceKeepingTimes, false},
        {"replaced under its name, after a restart", replaceKeepingTimes, true},
    };
    // All files are created up front so that a single settling wait serves the four cases.
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < cases.size(); ++i)
        paths.push_back(
            write(std::string("changed-") + std::to_string(paths.size()), cleanOfEicarSize()));
    letTimesSettle();
    auto object = std::make_unique<ScannerObject>();
    ASSERT_EQ(object->create(), S_OK);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(statusOf(object->scan(ScanCall::ScanPath, paths[i])), kStatusClean);
        object.reset(); // the last object: the verdicts are written
        object = std::make_unique<ScannerObject>();
        ASSERT_EQ(object->create(), S_OK);
        // Without a stored verdict the infected results below would prove nothing.
        EXPECT_TRUE(remembered(paths[i]));
        cases[i].change(paths[i]);
        if (cases[i].restart) {
            object.reset();
            object = std::make_unique<ScannerObject>();
            ASSERT_EQ(object->create(), S_OK);
        }
        // Both ways of scanning must notice the change, whether the file is named by path or
        // passed as a handle.
        for (ScanCall call : {ScanCall::ScanPath, ScanCall::ScanHandle}) {
            const ScanReply reply = object->scan(call, paths[i]);
            EXPECT_EQ(statusOf(reply), kStatusInfected) << callName(call);
            EXPECT_EQ(reply.threatName, kEicarName);
        }
        // The old row cannot match the changed file's identity, so true here would mean the
        // infected file had itself been stored as clean.
        EXPECT_FALSE(remembered(paths[i]));
    }
}

TEST_F(VerdictStore, UnchangedCleanFilesAreRememberedAcrossRestarts)
{
    const std::string path = write("clean.txt", "nothing to see here");
    const std::string fresh = write("fresh.txt", "written just now");
    letTimesSettle();
    // Rewriting after the wait makes this file's times recent again, while clean.txt has aged past
    // the limit.
    ASSERT_TRUE(qz::test::writeFile(fresh, "written again just now"));
    {
        ScannerObject object;
        ASSERT_EQ(object.create(), S_OK);
        EXPECT_EQ(statusOf(object.scan(ScanCall::ScanPath, path)), kStatusClean);
        EXPECT_EQ(statusOf(object.scan(ScanCall::ScanPath, fresh)), kStatusClean);
    }
    EXPECT_TRUE(remembered(path));
    // Its times could still change within the same tick of the clock: not trusted yet.
    EXPECT_FALSE(remembered(fresh));
    ScannerObject again;
    ASSERT_EQ(again.create(), S_OK);
    EXPECT_EQ(statusOf(again.scan(ScanCall::ScanHandle, path)), kStatusClean);
    EXPECT_TRUE(remembered(path));
    // Private to the engine's user.
    for (const auto& entry : fs::directory_iterator(cacheFolder())) {
        if (entry.path().filename().string().rfind("verdicts-", 0) != 0 ||
            entry.path().extension() != ".db")
            continue;
        // Masks the group and other bits: 0600 leaves nothing, 0640 would leave 040. The
        // remembered() check above ensures that at least one database exists for this loop to
        // examine.
        EXPECT_EQ(fs::status(entry).permissions() & (fs::perms::group_all | fs::perms::others_all),
                  fs::perms::none);
    }
}

TEST_F(VerdictStore, ANewDatabaseDropsEveryVerdict)
{
    const std::string target = write("target.bin", "clean today, a threat tomorrow");
    const std::string other = write("other.bin", "clean either way");
    letTimesSettle();
    enum class Change { Reload, Refresh, WhileStopped };
    for (Change change : {Change::Reload, Change::Refresh, Change::WhileStopped}) {
        SCOPED_TRACE(int(change));
        // Takes away the signature left by the previous round; in the first round there is none,
        // and remove just returns false.
        fs::remove(vdb("tomorrow.hdb"));
        auto object = std::make_unique<ScannerObject>();
        ASSERT_EQ(object->create(), S_OK);
        EXPECT_EQ(object->setOption(kOptionRefresh, 1), S_OK); // the folder as it is now
        EXPECT_EQ(statusOf(object->scan(ScanCall::ScanPath, target)), kStatusClean);
        EXPECT_EQ(statusOf(object->scan(ScanCall::ScanPath, other)), kStatusClean);
        object.reset();
        object = std::make_unique<ScannerObject>();
        ASSERT_EQ(object->create(), S_OK);
        ASSERT_TRUE(remembered(target));
        ASSERT_TRUE(remembered(other));

        // A line of hash, size and name, ending in ":30:Test.Tomorrow" for the 30-byte target. It
        // matches by content hash, so other.bin stays clean.
        const std::string signature = md5Hex(qz::test::readFile(target)) + ":" +
                                      std::to_string(fs::file_size(target)) + ":Test.Tomorrow\n";
        // Stopped before the signature is written, so that no running engine can see the file
        // arrive.
        if (change == Change::WhileStopped)
            object.reset();
        ASSERT_TRUE(qz::test::writeFile(vdb("tomorrow.hdb"), signature));
        if (change == Change::Reload)
            ASSERT_EQ(object->scanner->ReloadDatabase(), S_OK);
        else if (change == Change::Refresh)
            ASSERT_EQ(object->setOption(kOptionRefresh, 1), S_OK);
        else {
            object = std::make_unique<ScannerObject>();
            ASSERT_EQ(object->create(), S_OK);
        }
        // The target itself has not changed and its old row would still match. Only dropping the
        // verdicts along with the old database lets the threat be found.
        const ScanReply reply = object->scan(ScanCall::ScanPath, target);
        EXPECT_EQ(statusOf(reply), kStatusInfected);
        EXPECT_EQ(reply.threatName, "Test.Tomorrow");
        EXPECT_EQ(statusOf(object->scan(ScanCall::ScanPath, other)), kStatusClean);
        object.reset();
        // Dropped whole: only what the new engine found clean since is known.
        EXPECT_FALSE(remembered(target));
        // Present again because it was scanned once more after the change.
        EXPECT_TRUE(remembered(other));
    }
}

TEST_F(VerdictStore, AVerdictWithoutArchivesNeverStandsForOneWithThem)
{
    const std::string zip = write("inside.zip", zipOf({{"e.com", eicar()}}));
    letTimesSettle();
    // The first round keeps the plain object alive beside the unpacking one; the second destroys
    // it first, so its verdict can come only from disk.
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "after a restart" : "same engine");
        auto plain = std::make_unique<ScannerObject>();
        ASSERT_EQ(plain->create(), S_OK);
        // Archives are not opened by default here, so the zip counts as clean despite its infected
        // member.
        EXPECT_EQ(statusOf(plain->scan(ScanCall::ScanPath, zip)), kStatusClean);
        if (restart) {
            plain.reset();
            ScannerObject probe;
            ASSERT_EQ(probe.create(), S_OK);
            EXPECT_TRUE(remembered(zip));
        }
        ScannerObject unpacking;
        ASSERT_EQ(unpacking.create(), S_OK);
        turnArchivesOn(unpacking);
        const ScanReply reply = unpacking.scan(ScanCall::ScanPath, zip);
        EXPECT_EQ(statusOf(reply), kStatusInfected);
        EXPECT_EQ(reply.threatName, kEicarName);
        // The plain scan's verdict still holds for plain scans.
        if (!plain) {
            // Reached only in the restart round, where the plain object was released above.
            plain = std::make_unique<ScannerObject>();
            ASSERT_EQ(plain->create(), S_OK);
        }
        EXPECT_EQ(statusOf(plain->scan(ScanCall::ScanPath, zip)), kStatusClean);
    }
}

TEST_F(VerdictStore, FilesNotExaminedWholeAreNeverRemembered)
{
    const std::string big = file("big.bin");
    {
        fs::create_directories(fs::path(big).parent_path());
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // 104857601 bytes, one more than 100 MiB, set by length alone so that no data has to be
        // written.
        ASSERT_EQ(::ftruncate(fd, (100 << 20) + 1), 0); // over the size limit, sparse
        ::close(fd);
    }
    // Each member unpacks to 3000 bytes, so even the first exceeds the 1 KiB limit used below.
    const std::string packed =
        write("packed.zip",
              zipOf({{"a.txt", std::string(3000, 'a')}, {"b.txt", std::string(3000, 'b')}}));
    letTimesSettle();
    struct Case
    {
        const char* name;
        std::string path;
        bool archives;
        LONG limitKiB;
    };
    const std::vector<Case> cases = {
        {"over the file size limit", big, false, 1},
        {"over the archive content limit", packed, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second scan tests the running engine's memory and the second round tests the disk. A
        // verdict wrongly kept in either would turn a skipped result into a clean one.
        for (int round = 0; round < 2; ++round) {
            ScannerObject object;
            ASSERT_EQ(object.create(), S_OK);
            ASSERT_EQ(object.setOption(kOptionArchives, c.archives ? 1 : 0), S_OK);
            ASSERT_EQ(object.setOption(kOptionArchiveLimit, c.limitKiB), S_OK);
            for (int scan = 0; scan < 2; ++scan)
                EXPECT_EQ(statusOf(object.scan(ScanCall::ScanPath, c.path)), kStatusSkipped);
        }
        EXPECT_FALSE(remembered(c.path));
    }
}

TEST_F(VerdictStore, RootNeverKeepsVerdictsWhereOthersCanWrite)
{
    if (!trust::actsAsRoot())
        GTEST_SKIP() << "needs root: a user's verdicts are in the user's own cache folder";
    const std::string system = "/var/cache/brevanthorix";
    // The test deletes this folder at the end, so it may run only where the folder did not exist
    // before.
    if (fs::exists(system))
        GTEST_SKIP() << system << " exists: the machine's own verdicts are not touched";
    const std::string plugins = m_folder.file("Plugins");
    fs::permissions(plugins, fs::perms::all); // 0777: anyone could plant a cache here
    const std::string path = write("clean.txt", "clean");
    letTimesSettle();
    {
        ScannerObject object;
        ASSERT_EQ(object.create(), S_OK);
        EXPECT_EQ(statusOf(object.scan(ScanCall::ScanPath, path)), kStatusClean);
    }
    for (const auto& entry : fs::directory_iterator(plugins))
        EXPECT_NE(entry.path().filename().string().rfind("verdicts-", 0), 0u) << entry.path();
    // The system folder served instead, root's alone.
    struct stat st = {};
    // lstat does not follow links, so a symbolic link planted here would be judged itself, and its
    // 0777 mode would fail the check below.
    ASSERT_EQ(::lstat(system.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 077, 0u);
    // Also needed for the next run, which would otherwise skip itself.
    fs::remove_all(system);
}

TEST_F(VerdictStore, TemporaryFilesGoToMemoryWithoutAFolderOfTheirOwn)
{
    const bool root = trust::actsAsRoot();
    if (onMemory(root ? "/run" : paths::runtimeFolder()))
        GTEST_SKIP() << "the runtime folder is on tmpfs and is used first; not checked here";
    if (!onMemory("/dev/shm"))
        GTEST_SKIP() << "/dev/shm is no memory file system with room here";
    const std::string base = "/dev/shm/brevanthorix-scan-" + std::to_string(::geteuid());
    setEngineSetting(u"TempFolder", "");
    const char* tmp = std::getenv("TMPDIR");
    // Copied because the pointer from getenv may not outlive the unsetenv that follows.
    const std::string saved = tmp ? tmp : "";
    ::unsetenv("TMPDIR");
    // One folder per user, and within it one per process.
    const std::string own = base + "/" + std::to_string(::getpid());
    {
        ScannerObject object;
        // EXPECT rather than ASSERT throughout this block, so that a failure still reaches the
        // lines that restore TMPDIR.
        EXPECT_EQ(object.create(), S_OK);
        EXPECT_TRUE(fs::is_directory(own)) << own;
        // Compared for equality: exactly 0700, with neither missing owner bits nor extra ones.
        EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
        turnArchivesOn(object);
        EXPECT_EQ(
            statusOf(object.scan(ScanCall::ScanPath, write("t.zip", zipOf({{"e.com", eicar()}})))),
            kStatusInfected);
    }
    // The process's folder must go with the last object.
    EXPECT_FALSE(fs::exists(own));
    if (tmp)
        ::setenv("TMPDIR", saved.c_str(), 1);
}

} // namespace
} // namespace qz::threatscan::test
