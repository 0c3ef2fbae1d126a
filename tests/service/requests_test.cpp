// Requests served with the requester's rights, and the backups taken before a clean: driven
// directly on the real threat scanner component with a private signature database, as throw-away
// users (numeric ids) when root.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/backup_format.h"
#include "common/unique_fd.h"
#include "platform/credentials.h"
#include "platform/text.h"
#include "service/backup_store.h"
#include "service/channels.h"
#include "service/diag_log.h"
#include "service/event_sinks.h"
#include "service/request_access.h"
#include "service/requests.h"
#include "service/scanner_host.h"
#include "service/service_flags.h"
#include "tests/components/QzThreatScan/scanner_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace qz::svc {
namespace {

namespace fs = std::filesystem;

// Throw-away ids no real account uses.
constexpr uid_t kOwner = 2100000001;     // another user, owns the victims
constexpr uid_t kRequester = 2100000002; // the client
constexpr gid_t kGroup = 2100000000;     // the product group of these tests
constexpr gid_t kOtherGroup = 2100000009;
// These ids go into a request as its kind, and the scan id also looks up the host's sink, which is
// how scanServed reads the outcome of its own request.
constexpr int kManualClean = 10;
constexpr int kManualScan = 11;

// True when every folder above path lets others search it (so that other users reach it).
bool searchableByOthers(std::string path)
{
    // The path itself is checked first, then each parent: "/a/b", "/a", and the empty string ends
    // the loop, so the root is not checked. The path must be absolute, since each step cuts at a
    // slash.
    while (!path.empty()) {
        struct stat st
        {};
        if (::stat(path.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
            return false;
        path = path.substr(0, path.rfind('/'));
    }
    return true;
}

// This is a macro because GTEST_SKIP returns from the function it stands in: used in the test body
// it ends the test, while inside a helper it would end only the helper.
#define REQUIRE_ROOT_AND_REACH(folder)                                                             \
    if (::geteuid() != 0)                                                                          \
        GTEST_SKIP() << "needs root to act as throw-away users";                                   \
    if (!searchableByOthers(folder))                                                               \
    GTEST_SKIP() << "the temporary folder " << (folder) << " is not reachable by other users"

// Unmounts a file system of a test's own when the test ends.
struct MountGuard
{
    std::string path;
    bool mounted = false;
    // A lazy unmount succeeds even while descriptors into the file system are still open, so a
    // test that fails halfway leaves no mount behind.
    ~MountGuard()
    {
        if (mounted)
            ::umount2(path.c_str(), MNT_DETACH);
    }
};

// The primary group equals the user id and owns nothing shared, so membership of the product group
// comes from the supplementary list alone. That makes member and non-member differ in exactly one
// right.
credentials::Credentials user(uid_t uid, bool member)
{
    credentials::Credentials who;
    who.uid = uid;
    who.gid = uid;
    if (member)
        who.groups = {kGroup};
    return who;
}

// The answers a session's channel would carry.
class RecordingAnswer final : public AnswerChannel
{
public:
    bool offer(std::u16string_view record) override
    {
        // The lock lets answers arrive on one thread while a test reads them on another; records()
        // hands out a converted copy for the same reason.
        std::lock_guard lock(m_mutex);
        m_records.emplace_back(record);
        return true;
    }
    std::vector<std::string> records()
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const std::u16string& record : m_records)
            out.push_back(text::toUtf8(record));
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<std::u16string> m_records;
};

// The sink holds a pointer to this object, so the destructor has to take it out before the lines
// and the mutex go.
class LogCapture
{
public:
    LogCapture()
    {
        setDiagLogSink([this](const std::u16string& line) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(text::toUtf8(line));
        });
    }
    ~LogCapture() { setDiagLogSink({}); }
    bool contains(const std::string& part)
    {
        std::lock_guard lock(m_mutex);
        // Lines are matched by a part of them, because each carries the log's own prefix.
        return std::any_of(m_lines.begin(), m_lines.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        });
    }
    std::string all()
    {
        std::lock_guard lock(m_mutex);
        std::string out;
        for (const std::string& line : m_lines)
            out += "  " + line + "\n";
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The entries of a folder whose names start with prefix (all when empty).
std::set<std::string> entries(const std::string& folder, std::string_view prefix = {})
{
    std::set<std::string> names;
    std::error_code ec;
    // With an error code the iterator does not throw on a folder that cannot be opened; the result
    // is then simply empty.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix))
            names.insert(name);
    }
    return names;
}

// Only finished backups count here. A half-written file has another name, so tests that must see
// those as well use entries().
std::set<std::string> backupsIn(const std::string& folder)
{
    std::set<std::string> names;
    for (const std::string& name : entries(folder, "QZ"))
        if (name.ends_with(".QBF"))
            names.insert(name);
    return names;
}

bool exists(const std::string& path)
{
    struct stat st
    {};
    // lstat looks at the name itself, so a symbolic link exists whatever its target is, and
    // deleting the link is told apart from deleting what it points to.
    return ::lstat(path.c_str(), &st) == 0;
}

// Makes a folder or file with the given owner and mode (chmod after chown: set-id bits stay).
std::string makeFolder(const std::string& path, uid_t uid, gid_t gid, mode_t mode)
{
    // The mode given to mkdir is cut by the umask, so the wanted one, sticky bit included, is set
    // by chmod at the end.
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
}

// Giving a file to another user needs root, so tests that use the throw-away ids call
// REQUIRE_ROOT_AND_REACH first.
std::string makeFile(const std::string& path, const std::string& bytes, uid_t uid, gid_t gid,
                     mode_t mode)
{
    EXPECT_TRUE(test::writeFile(path, bytes)) << path;
    EXPECT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
}

// A sample big enough to need many chunks, detected through the private signature database.
std::string bigSample()
{
    // The text is the same on each call, so the signature computed in SetUp matches a file written
    // later. The loop stops at the first line that reaches 300000 bytes, so the size is slightly
    // above that.
    std::string bytes;
    for (int i = 0; bytes.size() < 300000; ++i)
        bytes += "request test sample line " + std::to_string(i) + "\n";
    return bytes;
}

// Each test runs requests through a real scanner host and a backup store in the same program
// folder. Answers gather in m_answer and log lines in m_log, and both grow over the whole test, so
// cases within one test need paths of their own.
class Requests : public threatscan::test::ScannerTest
{
protected:
    void SetUp() override
    {
        ScannerTest::SetUp();
        // A fatal assertion in the base class returns only from its own SetUp, so it has to be
        // looked for here before going on.
        if (HasFatalFailure())
            return;
        const std::string big = bigSample();
        // The line holds the MD5, the size and the name, all computed from the sample itself, so
        // changing the sample's text needs no change here. It is written before the host starts.
        ASSERT_TRUE(test::writeFile(vdb("requests.hdb"), threatscan::test::md5Hex(big) + ":" +
                                                             std::to_string(big.size()) +
                                                             ":Requests.Test.Big\n"));
        // Other users must reach the test's folders.
        ASSERT_EQ(::chmod(m_folder.root().c_str(), 0755), 0);
        m_area = m_folder.root() + "/area";
        ASSERT_EQ(::mkdir(m_area.c_str(), 0755), 0);
        m_host.setActions(3, 5);
        ASSERT_TRUE(m_host.start(m_folder.programFolder())) << m_log.all();
        ASSERT_TRUE(m_store.open(m_folder.programFolder(), kGroup)) << m_log.all();
        // The service reaches the store through this global pointer, not through the host, so
        // tests can swap the store between requests.
        setServiceBackupStore(&m_store);
    }

    void TearDown() override
    {
        // The global pointer must not outlive m_store, which goes with the fixture. It is cleared
        // first, then the host is released, and the base class comes last, in reverse order of
        // SetUp.
        setServiceBackupStore(nullptr);
        m_host.release();
        // The captured log is printed only for a failed test, where it tells why a request was
        // refused.
        if (HasFailure())
            std::printf("%s", m_log.all().c_str());
        ScannerTest::TearDown();
    }

    // True when the engine examined the file (its scan sink saw the detection).
    bool scanServed(const credentials::Credentials& who, const std::string& path)
    {
        ThreatEventSinkBase* sink = m_host.sink(kManualScan);
        {
            std::lock_guard lock(sink->state().handlerMutex);
            // Clearing the path keeps an earlier detection of the same file from passing as this
            // one. The inner block gives the lock back before the request runs, so that a handler
            // can take it.
            sink->state().lastPath.clear();
        }
        serveScanRequest(m_host, {who, kManualScan, &m_answer}, text::fromUtf8(path));
        std::lock_guard lock(sink->state().handlerMutex);
        // The sink remembers the path only for a detection, so this works for samples the engine
        // recognises; a harmless file would give false even if it was scanned.
        return sink->state().lastPath == text::fromUtf8(path);
    }

    // The threat name is the same for each file, whatever it holds. It does not decide what
    // happens: a file the engine finds clean stays despite it.
    void clean(const credentials::Credentials& who, const std::string& path, bool backup)
    {
        serveCleanRequest(m_host, {who, kManualClean, &m_answer},
                          CleanRequest{text::fromUtf8(path), u"Brevanthorix.Test.EICAR"}, backup,
                          m_lock);
    }

    // The status-6 answers of path.
    int notDeletedAnswers(const std::string& path)
    {
        int count = 0;
        for (const std::string& record : m_answer.records())
            if (record.starts_with("6|") && record.ends_with("|" + path))
                ++count;
        return count;
    }

    // Members are destroyed in reverse order, so the log, being first, still catches what the host
    // and the store write while they go.
    LogCapture m_log;
    ServiceFlags m_flags;
    struct NoRealTimeResults final : RealTimeResults
    {
        void deliver(std::optional<uid_t>, std::u16string_view) override {}
    } m_realTime;
    // The host is built from the flags and the result receiver, so both must be declared above it.
    ScannerHost m_host{m_flags, m_realTime};
    BackupStore m_store;
    RecordingAnswer m_answer;
    std::mutex m_lock;
    std::string m_area;
};

// --- Rights -----------------------------------------------------------------------------------

TEST_F(Requests, TheKernelDecidesWhatTheRequesterMayScanAndDelete)
{
    REQUIRE_ROOT_AND_REACH(m_area);
    const std::string sample = threatscan::test::eicar();
    struct Case
    {
        const char* what;
        std::string name;
        bool memberScans;
        bool otherScans;
        bool deleted; // by a clean of either
    };
    // Scanning needs the right to read the file, deleting needs rights on its folder. The shared
    // file has mode 0640 with the product group, so only a member scans it, and the root-owned
    // 0755 folder lets neither delete it. In the sticky folder the requester may remove its own
    // file but not another user's. In a folder of another user even its own file stays.
    const Case cases[] = {
        {"another member's private file", "open/private", false, false, false},
        {"a file only the product group may read", "open/shared", true, false, false},
        {"another user's file in a sticky folder", "sticky/others", true, true, false},
        {"own file in a folder it cannot write", "theirs/mine", true, true, false},
        {"a symbolic link as the last name", "own/link", false, false, false},
        {"own file in a sticky folder", "sticky/mine", true, true, true},
        {"own file in own folder", "own/mine", true, true, true},
        // The service's own descriptor of a folder inside a private one: "self" is the service.
        {"a file reached through the service's descriptor", "", false, false, false},
    };
    // Each round builds a tree of its own, since the cleans of the first round delete files that
    // the second needs.
    for (const bool member : {true, false}) {
        const credentials::Credentials who = user(kRequester, member);
        const std::string base = makeFolder(m_area + (member ? "/member" : "/other"), 0, 0, 0755);
        makeFolder(base + "/open", 0, 0, 0755);
        makeFile(base + "/open/private", sample, kOwner, kOwner, 0600);
        makeFile(base + "/open/shared", sample, 0, kGroup, 0640);
        makeFile(base + "/open/public", sample, kOwner, kOwner, 0644);
        makeFolder(base + "/sticky", 0, 0, 01777);
        makeFile(base + "/sticky/others", sample, kOwner, kOwner, 0644);
        makeFile(base + "/sticky/mine", sample, kRequester, kRequester, 0644);
        makeFolder(base + "/theirs", kOwner, kOwner, 0755);
        makeFile(base + "/theirs/mine", sample, kRequester, kRequester, 0644);
        makeFolder(base + "/own", kRequester, kRequester, 0755);
        makeFile(base + "/own/mine", sample, kRequester, kRequester, 0644);
        // The link points to a file anyone may read, and it and its folder belong to the
        // requester. Ordinary rights would therefore allow both scan and clean, so a refusal can
        // only come from its being a link.
        ASSERT_EQ(::symlink("../open/public", (base + "/own/link").c_str()), 0);
        ASSERT_EQ(::lchown((base + "/own/link").c_str(), kRequester, kRequester), 0);
        // Only this outer folder is closed to the requester. The inner folder and the file are
        // open to everyone, so reaching the file by any way around the outer one would give it
        // away.
        makeFolder(base + "/vault", 0, 0, 0700);
        makeFolder(base + "/vault/inner", 0, 0, 0755);
        makeFile(base + "/vault/inner/public", sample, 0, 0, 0644);
        // The descriptor has to stay open for the whole round, because the path below names it by
        // number.
        const UniqueFd held(::open((base + "/vault/inner").c_str(), O_PATH | O_DIRECTORY));
        ASSERT_TRUE(held);
        const std::string throughDescriptor =
            "/proc/self/fd/" + std::to_string(held.get()) + "/public";

        for (const Case& c : cases) {
            const std::string path = c.name.empty() ? throughDescriptor : base + "/" + c.name;
            const char* as = member ? "member" : "non-member";
            // The scan comes first because the clean may delete the file.
            EXPECT_EQ(scanServed(who, path), member ? c.memberScans : c.otherScans)
                << as << ": scan of " << c.what;
            // The store is shared by all cases, so the check below compares the count before and
            // after instead of an absolute number.
            const std::size_t backups = backupsIn(m_store.folderPath()).size();
            clean(who, path, true);
            EXPECT_EQ(!exists(path), c.deleted) << as << ": clean of " << c.what;
            // A backup stays only for what was deleted.
            EXPECT_EQ(backupsIn(m_store.folderPath()).size(), backups + (c.deleted ? 1 : 0))
                << as << ": clean of " << c.what;
        }
        EXPECT_TRUE(exists(base + "/open/public")) << "nothing behind the link is touched";
        EXPECT_TRUE(exists(base + "/vault/inner/public"));
    }
    EXPECT_TRUE(m_log.contains(m_area + "/member/open/private 검사 요청 거부"));
    EXPECT_TRUE(m_log.contains(m_area + "/other/own/link 치료 요청 거부 (a symbolic link)"));
    // The member can read this file but not delete it, so a backup was begun and then dropped; the
    // count above shows that none stays.
    EXPECT_TRUE(m_log.contains(m_area + "/member/sticky/others: not deleted, its backup"));
}

TEST_F(Requests, ACleanByTheFilesOwnerBacksUpAsTheServiceAndDeletes)
{
    REQUIRE_ROOT_AND_REACH(m_area);
    const credentials::Credentials who = user(kRequester, true);
    const std::string folder = makeFolder(m_area + "/own", kRequester, kRequester, 0755);
    const std::string path =
        makeFile(folder + "/mine.com", threatscan::test::eicar(), kRequester, kRequester, 0644);
    clean(who, path, true);
    EXPECT_FALSE(exists(path));
    const std::set<std::string> written = backupsIn(m_store.folderPath());
    // The store is new in each test, so the first backup takes number 0.
    ASSERT_EQ(written, std::set<std::string>{"QZ000000.QBF"});
    const std::string backupFile = m_store.folderPath() + "/QZ000000.QBF";
    struct stat st
    {};
    ASSERT_EQ(::stat(backupFile.c_str(), &st), 0);
    // The original belongs to the requester, but the backup belongs to root and to the product
    // group.
    EXPECT_EQ(st.st_uid, 0u) << "the service's, never the file owner's";
    EXPECT_EQ(st.st_gid, kGroup);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "every member could read the original";
    std::string bytes;
    // The sample is short, so 4096 bytes hold the header and the whole payload; a longer sample
    // would need a larger prefix for the comparison below.
    ASSERT_TRUE(backup::readFilePrefix(backupFile, 4096, bytes));
    backup::FileBackupHeader header;
    std::size_t length = 0;
    ASSERT_EQ(backup::parseFileBackupHeader(bytes, header, length), backup::HeaderError::None);
    EXPECT_EQ(header.path, path);
    std::string payload = bytes.substr(length);
    // The payload starts right after the header and is stored scrambled. The same call with the
    // same key turns it back into the original bytes.
    backup::scramble(backup::kPayloadKey, payload.data(), payload.size());
    EXPECT_EQ(payload, threatscan::test::eicar());
    EXPECT_EQ(notDeletedAnswers(path), 0);
}

TEST_F(Requests, AFileTheEngineFindsCleanGetsNoBackupAndStays)
{
    const std::string path = m_area + "/harmless.txt";
    ASSERT_TRUE(test::writeFile(path, "nothing to see here"));
    // Acting with the test process's own credentials needs no root. The request names a threat,
    // but the engine finds none and its verdict decides.
    clean(credentials::ofThisProcess(), path, true);
    EXPECT_TRUE(exists(path));
    EXPECT_TRUE(backupsIn(m_store.folderPath()).empty());
    EXPECT_EQ(notDeletedAnswers(path), 0);
}

// --- No clean without its backup --------------------------------------------------------------

TEST_F(Requests, WhenTheBackupCannotBeWrittenTheFileStaysAndTheAnswerSaysNotDeleted)
{
    const std::string sample = threatscan::test::eicar();
    // Full: every number up to the highest is taken.
    BackupStore full;
    ASSERT_TRUE(full.open(m_folder.programFolder(), kGroup));
    // With 2 as the highest number, the three files 0, 1 and 2 written below use up the whole
    // range.
    full.setHighestNumber(2);
    for (int n = 0; n <= 2; ++n)
        ASSERT_TRUE(test::writeFile(backup::backupPath(full.folderPath(), n), "taken"));

    // A path longer than the backup format holds.
    std::string deep = m_area;
    // Each turn adds 41 bytes and makes one folder, until the folder's own path is over the limit;
    // any file in it is then too long as well.
    while (deep.size() <= backup::kMaxPathBytes) {
        deep += "/" + std::string(40, 'd');
        ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    }

    // A full disk: a small file system of its own (root only).
    const std::string small = m_folder.root() + "/small";
    ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
    // The guard stands before the mount and before the store on it. A failed assertion therefore
    // still unmounts, and the store is destroyed before the file system goes.
    MountGuard guard{small};
    guard.mounted =
        ::geteuid() == 0 && ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=128k") == 0;
    const bool mounted = guard.mounted;
    BackupStore tiny;
    if (mounted) {
        ASSERT_EQ(::mkdir((small + "/program").c_str(), 0755), 0);
        ASSERT_TRUE(tiny.open(small + "/program", kGroup));
    }

    struct Case
    {
        const char* what;
        BackupStore* store;
        std::string path;
        std::string bytes;
    };
    // The first two rows use the same folder, but m_store keeps its own highest number, so it
    // still finds a free one and only the path length can stop it. The third has no store at all.
    std::vector<Case> cases = {
        {"no free number", &full, m_area + "/full.com", sample},
        {"a path over 259 bytes", &m_store, deep + "/long.com", sample},
        {"no backup folder", nullptr, m_area + "/nowhere.com", sample},
    };
    // The sample has over 300000 bytes and the file system 131072, so the write runs out of space
    // partway.
    if (mounted)
        cases.push_back({"a full disk", &tiny, m_area + "/big.bin", bigSample()});
    for (const Case& c : cases) {
        ASSERT_TRUE(test::writeFile(c.path, c.bytes));
        // All entries are compared, not just finished backups, so a temporary file left by a
        // failed write shows too.
        const std::set<std::string> before =
            c.store ? entries(c.store->folderPath()) : std::set<std::string>{};
        setServiceBackupStore(c.store);
        clean(credentials::ofThisProcess(), c.path, true);
        EXPECT_TRUE(exists(c.path)) << c.what << ": the file was deleted without its backup";
        // Exactly one answer is expected, so a refusal that is silent or reported twice fails
        // here. Each case has its own path because the answers add up.
        EXPECT_EQ(notDeletedAnswers(c.path), 1) << c.what;
        if (c.store) {
            EXPECT_EQ(entries(c.store->folderPath()), before) << c.what << ": something was left";
        }
    }
    // The local stores end with this test, so the fixture's own is put back first.
    setServiceBackupStore(&m_store);
    if (!mounted)
        std::printf("  (a full disk not tried: mounting a small tmpfs needs root)\n");
}

TEST_F(Requests, AHostileBackupFolderIsNeverFollowedAndNothingIsDeleted)
{
    REQUIRE_ROOT_AND_REACH(m_area);
    const credentials::Credentials who = user(kRequester, true);
    // Anything written through a planted link would land in this folder, which is checked to be
    // empty at the end.
    const std::string decoy = makeFolder(m_area + "/decoy", kRequester, kRequester, 0777);
    const std::set<std::string> etcBefore = backupsIn("/etc");
    struct Case
    {
        const char* what;
        // It gets the program folder and plants the obstacle in it. It returns void because the
        // ASSERT macros need a function without a result.
        std::function<void(const std::string& program)> plant;
    };
    const Case cases[] = {
        {"Virus a symbolic link to /etc",
         [](const std::string& program) {
             ASSERT_EQ(::symlink("/etc", (program + "/_RESTORE/Virus").c_str()), 0);
         }},
        {"Virus a symbolic link to a member's folder",
         [&](const std::string& program) {
             ASSERT_EQ(::symlink(decoy.c_str(), (program + "/_RESTORE/Virus").c_str()), 0);
         }},
        {"Virus a member's folder",
         [](const std::string& program) {
             makeFolder(program + "/_RESTORE/Virus", kRequester, kRequester, 0777);
         }},
        {"_RESTORE a symbolic link",
         [&](const std::string& program) {
             // The loop has already made _RESTORE as a real folder. It is still empty, so rmdir
             // can remove it to make room for the link.
             ASSERT_EQ(::rmdir((program + "/_RESTORE").c_str()), 0);
             ASSERT_EQ(::symlink(decoy.c_str(), (program + "/_RESTORE").c_str()), 0);
         }},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string program =
            makeFolder(m_area + "/program" + std::to_string(++index), 0, 0, 0755);
        // Mode 0777 lets any user plant entries here, which is how the obstacles below could come
        // about.
        makeFolder(program + "/_RESTORE", 0, 0, 0777);
        c.plant(program);
        BackupStore hostile;
        EXPECT_FALSE(hostile.open(program, kGroup)) << c.what;
        // The store that failed to open is installed all the same, so this shows that a store
        // without a folder refuses the backup and thereby stops the deletion.
        setServiceBackupStore(&hostile);
        const std::string folder =
            makeFolder(m_area + "/own" + std::to_string(index), kRequester, kRequester, 0755);
        const std::string path =
            makeFile(folder + "/mine.com", threatscan::test::eicar(), kRequester, kRequester, 0644);
        clean(who, path, true);
        EXPECT_TRUE(exists(path)) << c.what;
        EXPECT_EQ(notDeletedAnswers(path), 1) << c.what;
    }
    // The last hostile store ended with the loop, so the pointer is set to a living one again.
    setServiceBackupStore(&m_store);
    EXPECT_TRUE(entries(decoy).empty());
    EXPECT_EQ(backupsIn("/etc"), etcBefore);
    // The three links give the first message and the folder of another user the second, where the
    // uid is kRequester.
    EXPECT_TRUE(m_log.contains("refused (a symbolic link or not a folder): backups are off"));
    EXPECT_TRUE(m_log.contains("refused (owned by uid 2100000002): backups are off"));
}

// --- Opening ----------------------------------------------------------------------------------

TEST(RequestFiles, OpensOnlyRegularFilesNeverThroughTheirOwnLinkAndNeverBlocks)
{
    test::TempFolder temp;
    ASSERT_TRUE(test::writeFile(temp.file("plain"), "data"));
    ASSERT_EQ(::symlink(temp.file("plain").c_str(), temp.file("link").c_str()), 0);
    ASSERT_EQ(::mkdir(temp.file("dir").c_str(), 0755), 0);
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a
    // blocking open would hang the test.
    ASSERT_EQ(::mkfifo(temp.file("fifo").c_str(), 0644), 0);
    ASSERT_TRUE(test::writeFile(temp.file("dir/inner"), "inner"));
    ASSERT_EQ(::symlink("dir", temp.file("dirlink").c_str()), 0);
    const UniqueFd held(::open(temp.file("dir").c_str(), O_PATH | O_DIRECTORY));
    ASSERT_TRUE(held);
    struct Case
    {
        std::string path;
        OpenOutcome outcome;
    };
    // The last name decides: it must be a regular file, so "dir/.." and "dir/" are refused, while
    // ".." or a link further up is allowed. A file used as a folder, as in "plain/deeper", counts
    // as missing. Paths through /proc/self would name the service's own descriptors and working
    // folder, so they are refused although the file exists.
    const Case cases[] = {
        {temp.file("plain"), OpenOutcome::Opened},
        {temp.file("link"), OpenOutcome::Refused},
        {temp.file("dir"), OpenOutcome::Refused},
        {temp.file("fifo"), OpenOutcome::Refused},
        {temp.file("missing"), OpenOutcome::Missing},
        {temp.file("missing/deeper"), OpenOutcome::Missing},
        {temp.file("plain/deeper"), OpenOutcome::Missing},
        {temp.file("dir/.."), OpenOutcome::Refused},
        {temp.file("dir/"), OpenOutcome::Refused},
        {"relative/path", OpenOutcome::Refused},
        {"", OpenOutcome::Refused},
        {"/proc/self/fd/" + std::to_string(held.get()) + "/inner", OpenOutcome::Refused},
        {"/proc/self/cwd" + temp.file("plain"), OpenOutcome::Refused},
        // Links on the way are the kernel's to follow, with the requester's rights.
        {temp.file("dirlink/inner"), OpenOutcome::Opened},
        {temp.file("dir/../plain"), OpenOutcome::Opened},
    };
    // With the process's own credentials, rights play no part, so the outcomes come from the kind
    // of path alone.
    const credentials::Credentials self = credentials::ofThisProcess();
    for (const Case& c : cases) {
        const RequestedFile file = openAsRequester(c.path, self);
        EXPECT_EQ(file.outcome, c.outcome) << c.path << " " << file.reason;
        // Both descriptors are valid exactly when the file was opened, so a caller that gets any
        // other outcome holds neither.
        EXPECT_EQ(file.fd.valid(), c.outcome == OpenOutcome::Opened) << c.path;
        EXPECT_EQ(file.folder.valid(), c.outcome == OpenOutcome::Opened) << c.path;
    }
    RequestedFile opened = openAsRequester(temp.file("plain"), self);
    char buffer[8] = {};
    // The four bytes are the whole content, "data", which shows that the descriptor can really be
    // read from and starts at the beginning.
    EXPECT_EQ(::read(opened.fd.get(), buffer, sizeof buffer), 4) << "blocking reads again";
    EXPECT_EQ(opened.name, "plain");
}

// --- The backup store alone -------------------------------------------------------------------

class Backups : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Rights on the folders above a file affect the mode of its backup, so the temporary
        // folder itself must be open to others.
        ASSERT_EQ(::chmod(m_temp.path().c_str(), 0755), 0);
        m_program = makeFolder(m_temp.file("program"), ::geteuid(), ::getegid(), 0755);
    }

    // An opened request file as the service would have it.
    RequestedFile opened(const std::string& path, int flags = O_RDONLY)
    {
        // This fills in by hand what openAsRequester would return, without its checks, so the
        // store is tested alone. The flags can be changed to get a descriptor that fails on
        // reading. The path must contain a slash.
        RequestedFile file;
        const std::size_t slash = path.rfind('/');
        file.folder.reset(::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        file.fd.reset(::open(path.c_str(), flags | O_CLOEXEC));
        file.name = path.substr(slash + 1);
        EXPECT_TRUE(file.fd && file.folder) << path;
        EXPECT_EQ(::fstat(file.fd.get(), &file.st), 0);
        file.outcome = OpenOutcome::Opened;
        return file;
    }

    test::TempFolder m_temp;
    std::string m_program;
    LogCapture m_log;
};

TEST_F(Backups, TheFoldersBecomeTheServicesOwnAndPrivate)
{
    // Without root a process can hand a folder only to a group it belongs to, so its own group is
    // used then.
    const gid_t group = ::geteuid() == 0 ? kGroup : ::getegid();
    // Left group-writable by an earlier layout.
    makeFolder(m_program + "/_RESTORE", ::geteuid(), ::getegid(), 0777);
    BackupStore store;
    ASSERT_TRUE(store.open(m_program, group));
    for (const std::string& folder : {m_program + "/_RESTORE", m_program + "/_RESTORE/Virus"}) {
        struct stat st
        {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
        // The group may list and enter the folders but not write, and others get nothing, whether
        // the folder was there before or was just made.
        EXPECT_EQ(st.st_mode & 07777, 0750u) << folder;
        EXPECT_EQ(st.st_uid, ::geteuid()) << folder;
        EXPECT_EQ(st.st_gid, group) << folder;
    }
}

TEST_F(Backups, TheModeFollowsWhoCouldReadTheOriginalAndTheOwnerIsAlwaysTheService)
{
    REQUIRE_ROOT_AND_REACH(m_temp.path());
    BackupStore store;
    ASSERT_TRUE(store.open(m_program, kGroup));
    struct Case
    {
        const char* what;
        mode_t folderMode;
        gid_t folderGroup;
        mode_t fileMode;
        gid_t fileGroup;
        mode_t backupMode;
    };
    // The backup is 0640 when the product group could have read the original and 0600 otherwise;
    // others never get a right. Both the folder and the file count: a 0644 file in a 0700 folder
    // gives 0600, but in a 0750 folder of the product group it gives 0640. Mode 0640 with another
    // group gives 0600.
    const Case cases[] = {
        {"readable by others", 0755, kOwner, 0644, kOwner, 0640},
        {"private to its owner", 0755, kOwner, 0600, kOwner, 0600},
        {"readable by the product group", 0755, kOwner, 0640, kGroup, 0640},
        {"readable by another group", 0755, kOwner, 0640, kOtherGroup, 0600},
        {"in a folder others cannot search", 0700, kOwner, 0644, kOwner, 0600},
        {"in a folder the product group may search", 0750, kGroup, 0644, kOwner, 0640},
        {"in a folder another group may search", 0750, kOtherGroup, 0644, kOwner, 0600},
    };
    int index = 0;
    for (const Case& c : cases) {
        // Each case gets a folder of its own, because the folder's mode and group are part of what
        // is tested.
        const std::string folder = makeFolder(m_temp.file("f" + std::to_string(index++)), kOwner,
                                              c.folderGroup, c.folderMode);
        const std::string path =
            makeFile(folder + "/sample", "INFECTED", kOwner, c.fileGroup, c.fileMode);
        const BackupResult result = store.write(opened(path), path, "N");
        ASSERT_TRUE(result.ok()) << c.what;
        struct stat st
        {};
        ASSERT_EQ(::stat(backup::backupPath(store.folderPath(), result.number).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.backupMode) << c.what;
        EXPECT_EQ(st.st_uid, 0u) << c.what;
        EXPECT_EQ(st.st_gid, kGroup) << c.what;
    }
}

TEST_F(Backups, AReadErrorWritesNothing)
{
    BackupStore store;
    ASSERT_TRUE(store.open(m_program, ::getegid()));
    const std::string path = m_temp.file("sample");
    ASSERT_TRUE(test::writeFile(path, "INFECTED payload"));
    // A descriptor that cannot be read: every read fails.
    const BackupResult result = store.write(opened(path, O_WRONLY), path, "N");
    EXPECT_EQ(result.failure, BackupFailure::Read);
    // No prefix is given, so a temporary file left behind would fail this too.
    EXPECT_TRUE(entries(store.folderPath()).empty());
}

TEST_F(Backups, NumbersAreTheLowestFreeAndNothingIsReplaced)
{
    BackupStore store;
    ASSERT_TRUE(store.open(m_program, ::getegid()));
    // Number 2 is left free on purpose: the first backup fills that gap, and the next one skips 3
    // and takes 4.
    for (int n : {0, 1, 3})
        ASSERT_TRUE(test::writeFile(backup::backupPath(store.folderPath(), n), "kept"));
    const std::string path = m_temp.file("sample");
    ASSERT_TRUE(test::writeFile(path, "INFECTED payload"));
    const std::string name(259, 'n');
    EXPECT_EQ(store.write(opened(path), path, name).number, 2);
    EXPECT_EQ(store.write(opened(path), path, "N").number, 4);
    for (int n : {0, 1, 3})
        EXPECT_EQ(test::readFile(backup::backupPath(store.folderPath(), n)), "kept");
    // The backup reads back whole, with the whole 259-character threat name stored.
    const std::string bytes = test::readFile(backup::backupPath(store.folderPath(), 2));
    backup::FileBackupHeader header;
    std::size_t length = 0;
    ASSERT_EQ(backup::parseFileBackupHeader(bytes, header, length), backup::HeaderError::None);
    EXPECT_EQ(header.path, path);
    // "INFECTED payload" is 16 bytes long: the header holds the size of the original, not of the
    // backup file.
    EXPECT_EQ(header.sizeLow, 16u);
    // The NUL is part of the search, so a name with anything after its 259 characters would not
    // match.
    EXPECT_NE(bytes.find(name + '\0'), std::string::npos);
    std::string payload = bytes.substr(length);
    backup::scramble(backup::kPayloadKey, payload.data(), payload.size());
    EXPECT_EQ(payload, "INFECTED payload");
}

// Arguments: program folder, source file. Writes a backup and is killed in the middle of it.
QZ_TEST_CHILD(killedBackup)
{
    // The exit codes 2, 3 and 4 each name the point reached. The parent expects death by signal,
    // so any of them fails its check.
    BackupStore store;
    if (!store.open(arguments.at(0), ::getegid()))
        return 2;
    int chunks = 0;
    // The hook runs during the write, and the sample is long enough for a third chunk. SIGKILL
    // cannot be caught, so no destructor gets to tidy up, just as in a sudden end of the service.
    store.setPerChunk([&] {
        if (++chunks == 3)
            ::raise(SIGKILL);
    });
    RequestedFile file;
    file.fd.reset(::open(arguments.at(1).c_str(), O_RDONLY | O_CLOEXEC));
    file.folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!file.fd || ::fstat(file.fd.get(), &file.st) != 0)
        return 3;
    file.outcome = OpenOutcome::Opened;
    (void)store.write(file, arguments.at(1), "N");
    return 4;
}

TEST_F(Backups, AKilledBackupLeavesNoBackupThatLooksWholeAndTheNextStartClearsIt)
{
    const std::string path = m_temp.file("big");
    ASSERT_TRUE(test::writeFile(path, bigSample()));
    // A process ended by a signal is reported as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(test::spawnChild("killedBackup", {m_program, path}).waitExit(), 128 + SIGKILL);
    const std::string virus = m_program + "/_RESTORE/Virus";
    EXPECT_TRUE(backupsIn(virus).empty());
    // The partial file carries the temporary prefix and not a backup's name, so nothing that lists
    // backups takes it for one.
    EXPECT_EQ(entries(virus, BackupStore::kTemporaryPrefix).size(), 1u) << "the half-written file";
    BackupStore store;
    // Opening the store is what removes the leftover; no backup has to be written first.
    ASSERT_TRUE(store.open(m_program, ::getegid()));
    EXPECT_TRUE(entries(virus).empty());
}

} // namespace
} // namespace qz::svc
