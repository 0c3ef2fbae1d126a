/*
 * Checks the cache that remembers which files were found clean. An entry stands for a file's
 * identity, made of device, inode, size, change time and modification time, and not for its name.
 * The tests remember an identity, then alter the file, the engine key, the number of entries or
 * the database file, and ask whether the identity is still known. Opening the same path again
 * plays the part of a restart.
 */
#include "common/verdict_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace qz::verdict {
namespace {

FileIdentity identityOfPath(const std::string& path)
{
    struct stat st = {};
    // A function that returns a value cannot use ASSERT, so a failed stat is reported and the
    // identity of the zeroed struct is returned.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return identityOf(st);
}

// Sets the access and modification times to the given modification time, split into seconds and
// nanoseconds: 1500000000 ns becomes 1 s and 500000000 ns. The call itself moves the change time
// to now, and no argument can set that one back.
void setTimes(const std::string& path, const FileIdentity& like)
{
    const struct timespec times[2] = {
        {static_cast<time_t>(like.modifyTimeNs / 1000000000), like.modifyTimeNs % 1000000000},
        {static_cast<time_t>(like.modifyTimeNs / 1000000000), like.modifyTimeNs % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Every change a file can go through must make it unknown again, even when the size and the
// modification time are put back as they were.
TEST(VerdictCache, AChangedFileIsNeverKnownClean)
{
    struct Case
    {
        const char* what;
        void (*change)(const std::string& path, const FileIdentity& before);
    };
    const Case cases[] = {
        {"same size and mtime restored, new ctime",
         [](const std::string& path, const FileIdentity& before) {
             ASSERT_TRUE(test::writeFile(path, "0123456789")); // same length, other bytes
             setTimes(path, before);
         }},
        {"size changed", [](const std::string& path,
                            const FileIdentity&) { ASSERT_EQ(::truncate(path.c_str(), 3), 0); }},
        {"mode changed (ctime only)",
         [](const std::string& path, const FileIdentity&) {
             ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
         }},
        {"mtime set back alone",
         [](const std::string& path, const FileIdentity& before) {
             // Moves the modification time back by 5 seconds and leaves the content alone.
             FileIdentity older = before;
             older.modifyTimeNs -= 5000000000;
             setTimes(path, older);
         }},
        {"replaced by another file of the same name",
         [](const std::string& path, const FileIdentity& before) {
             // The new file has the same bytes, size and modification time but another inode,
             // since both files exist until the rename.
             const std::string other = path + ".new";
             ASSERT_TRUE(test::writeFile(other, "abcdefghij"));
             setTimes(other, before);
             ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        test::TempFolder temp;
        const std::string file = temp.file("sample");
        ASSERT_TRUE(test::writeFile(file, "abcdefghij"));
        auto cache = VerdictCache::open(temp.file("verdicts.db"), "db:1", 1000);
        ASSERT_TRUE(cache);
        const FileIdentity before = identityOfPath(file);
        cache->rememberClean(before);
        // The file must be known before the change, or the check after it would pass without
        // showing anything.
        ASSERT_TRUE(cache->knownClean(identityOfPath(file))) << c.what;
        usleep(2000); // a coarse clock must still tick between the two states
        c.change(file, before);
        EXPECT_FALSE(cache->knownClean(identityOfPath(file))) << c.what;
    }
}

TEST(VerdictCache, EachIdentityFieldOnItsOwnMakesADifferentFile)
{
    test::TempFolder temp;
    auto cache = VerdictCache::open(temp.file("verdicts.db"), "db:1", 1000);
    ASSERT_TRUE(cache);
    // These values belong to no real file: the cache is asked about identities only and does not
    // need the file.
    const FileIdentity base{10, 20, 30, 40, 50};
    cache->rememberClean(base);
    EXPECT_TRUE(cache->knownClean(base));
    // Raises one field by one in each round. The bound equals the number of fields, so a new
    // identity field needs its own case here, as default would only try the modification time
    // again.
    for (int field = 0; field < 5; ++field) {
        FileIdentity other = base;
        switch (field) {
        case 0:
            other.device++;
            break;
        case 1:
            other.inode++;
            break;
        case 2:
            other.size++;
            break;
        case 3:
            other.changeTimeNs++;
            break;
        default:
            other.modifyTimeNs++;
            break;
        }
        EXPECT_FALSE(cache->knownClean(other)) << "field " << field;
    }
    cache->forget(base);
    EXPECT_FALSE(cache->knownClean(base));
}

// Another database or other options: nothing found clean before counts any more, also after a
// restart; the same key keeps what was found.
TEST(VerdictCache, AnotherEngineKeyDropsEverythingAndTheSameKeyKeepsIt)
{
    test::TempFolder temp;
    const std::string path = temp.file("verdicts.db");
    const FileIdentity file{1, 2, 3, 4, 5};
    {
        // The block closes the cache before the next open, so the entry can only come from the
        // database file.
        auto cache = VerdictCache::open(path, "db:1;archives:on", 1000);
        ASSERT_TRUE(cache);
        cache->rememberClean(file);
    }
    {
        auto cache = VerdictCache::open(path, "db:1;archives:on", 1000);
        ASSERT_TRUE(cache);
        EXPECT_TRUE(cache->knownClean(file)) << "kept across a restart";
    }
    for (const char* key : {"db:1;archives:off", "db:2;archives:on"}) {
        {
            // The entry must be stored again in each round, because opening with the other key has
            // emptied the database. Each of the two keys differs from this one in a single part.
            auto cache = VerdictCache::open(path, "db:1;archives:on", 1000);
            cache->rememberClean(file);
        }
        auto cache = VerdictCache::open(path, key, 1000);
        ASSERT_TRUE(cache);
        EXPECT_FALSE(cache->knownClean(file)) << key;
        // The old entries must be gone and not just hidden behind the new key.
        EXPECT_EQ(cache->size(), 0u) << key;
    }
    auto cache = VerdictCache::open(path, "db:3", 1000);
    cache->rememberClean(file);
    // The key changes while the cache is open, and the entries must drop without a new open.
    cache->setEngineKey("db:4");
    EXPECT_FALSE(cache->knownClean(file)) << "a reload in a running process";
}

TEST(VerdictCache, StaysWithinItsBoundOldestFirst)
{
    test::TempFolder temp;
    auto cache = VerdictCache::open(temp.file("verdicts.db"), "k", 100);
    ASSERT_TRUE(cache);
    // 1000 different identities go into a cache for 100. Only an upper bound is checked, so the
    // cache may trim below it; the newest entry must stay and the first must be gone.
    for (std::uint64_t i = 0; i < 1000; ++i)
        cache->rememberClean({1, i, 1, 1, 1});
    EXPECT_LE(cache->size(), 100u);
    EXPECT_TRUE(cache->knownClean({1, 999, 1, 1, 1}));
    EXPECT_FALSE(cache->knownClean({1, 0, 1, 1, 1}));
}

TEST(VerdictCache, ADamagedFileIsRebuiltAndALinkOrForeignFileRefused)
{
    test::TempFolder temp;
    const std::string path = temp.file("verdicts.db");
    ASSERT_TRUE(test::writeFile(path, std::string(4096, 'x')));
    {
        auto cache = VerdictCache::open(path, "k", 10);
        ASSERT_TRUE(cache) << "garbage is replaced by an empty cache";
        EXPECT_EQ(cache->size(), 0u);
        cache->rememberClean({1, 1, 1, 1, 1});
    }
    struct stat st = {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The rebuilt database must be private to its owner, whatever mode the damaged file had.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string target = temp.file("elsewhere");
    ASSERT_TRUE(test::writeFile(target, "keep me"));
    const std::string link = temp.file("link.db");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    std::string error;
    // The link must not be followed: rebuilding through it would destroy the target, whose content
    // is checked below.
    EXPECT_FALSE(VerdictCache::open(link, "k", 10, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(test::readFile(target), "keep me");
    // Only root can give a file to another user, so this part is left out for others.
    if (::geteuid() == 0) {
        const std::string foreign = temp.file("foreign.db");
        ASSERT_TRUE(test::writeFile(foreign, "theirs"));
        ASSERT_EQ(::chown(foreign.c_str(), 61001, 61001), 0);
        EXPECT_FALSE(VerdictCache::open(foreign, "k", 10));
        EXPECT_EQ(test::readFile(foreign), "theirs");
    }
}

} // namespace
} // namespace qz::verdict
