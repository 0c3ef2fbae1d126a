/*
 * Builds real files, folders and links with chosen owners and modes, then checks whether the trust
 * functions accept them. An empty reason means trusted; otherwise the text must contain the
 * expected fragment. The first test covers single paths, including their folders and links, and
 * the second covers a folder together with its entries. Giving files to another user needs root,
 * so without it each test makes one check on something the current user owns and skips the rest.
 */
#include "platform/trust.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_folder.h"

namespace qz::trust {
namespace {

// The expected reasons spell this number out, so change them together.
constexpr uid_t kStranger = 54321; // a user no test relies on existing

void makeFile(const std::string& path, mode_t mode = 0644)
{
    ASSERT_TRUE(test::writeFile(path, "x"));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The umask can strip bits from the mode given to mkdir, so chmod sets the exact ones; 0775 and
// 01777 depend on that.
void makeFolder(const std::string& path, mode_t mode = 0755)
{
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(Trust, OnlyWhatRootAloneCanWriteIsTrusted)
{
    test::TempFolder folder;
    const std::string base = folder.path();
    if (::geteuid() != 0) {
        makeFile(base + "/mine");
        EXPECT_FALSE(isRootOnlyWritable(base + "/mine")); // ours, not root's
        GTEST_SKIP() << "files of root's and of other users need root";
    }
    struct Case
    {
        const char* name;
        std::function<void(const std::string&)> make; // makes base/<name>, the path checked
        bool trusted;
        // Empty for trusted cases: find("") returns 0, so the fragment check passes and only the
        // trusted flag decides.
        const char* reasonPart;
    };
    const Case cases[] = {
        {"plain", [](const std::string& p) { makeFile(p); }, true, ""},
        {"groupWritable", [](const std::string& p) { makeFile(p, 0664); }, false, "changed by"},
        {"otherWritable", [](const std::string& p) { makeFile(p, 0646); }, false, "changed by"},
        {"foreign",
         [](const std::string& p) {
             makeFile(p);
             ASSERT_EQ(::chown(p.c_str(), kStranger, kStranger), 0);
         },
         false, "owned by user 54321"},
        {"inGroupFolder",
         [](const std::string& p) {
             // The file is root's with mode 0644, but group members who can write to the folder
             // could replace it.
             makeFolder(p, 0775);
             makeFile(p + "/f");
         },
         false, "its folder"},
        {"inSticky",
         [](const std::string& p) {
             // The sticky bit stops other users from renaming or deleting root's file, so a
             // world-writable folder is accepted here.
             makeFolder(p, 01777);
             makeFile(p + "/f");
         },
         true, ""},
        {"inForeignFolder",
         [](const std::string& p) {
             makeFolder(p);
             makeFile(p + "/f");
             ASSERT_EQ(::chown(p.c_str(), kStranger, kStranger), 0);
         },
         false, "owned by user 54321"},
        {"rootLink",
         [&](const std::string& p) {
             makeFile(p + ".target");
             ASSERT_EQ(::symlink((p + ".target").c_str(), p.c_str()), 0);
         },
         true, ""},
        {"foreignLink",
         [&](const std::string& p) {
             makeFile(p + ".target");
             ASSERT_EQ(::symlink((p + ".target").c_str(), p.c_str()), 0);
             // lchown changes the link itself; chown would follow it and give away the target
             // instead.
             ASSERT_EQ(::lchown(p.c_str(), kStranger, kStranger), 0);
         },
         false, "symbolic link"},
        {"linkIntoOpenFolder",
         [&](const std::string& p) {
             makeFolder(p + ".open", 0777);
             makeFile(p + ".open/f");
             // The relative target resolves from the folder holding the link, so the open folder
             // is reached only by following it.
             ASSERT_EQ(::symlink("linkIntoOpenFolder.open/f", p.c_str()), 0); // relative
         },
         false, "its folder"},
        {"dotDot",
         [&](const std::string& p) {
             makeFolder(p);
             makeFolder(p + "/sub");
             makeFile(p + "/f");
         },
         true, ""},
    };
    for (const auto& c : cases) {
        std::string path = base + "/" + c.name;
        c.make(path);
        // Names starting with "in" make a folder, and the path checked is the file f inside it. A
        // new case with that prefix must create f as well.
        if (std::string(c.name).rfind("in", 0) == 0)
            path += "/f";
        if (std::string(c.name) == "dotDot")
            path += "/sub/../f";
        const std::string why = untrustedReason(path);
        EXPECT_EQ(why.empty(), c.trusted) << c.name << ": " << why;
        EXPECT_NE(why.find(c.reasonPart), std::string::npos) << c.name << ": " << why;
    }
    EXPECT_NE(untrustedReason(base + "/missing"), "");
    // With true as second argument a missing file is accepted, but its folder must still pass: the
    // next check reuses the group-writable folder left by the loop.
    EXPECT_EQ(untrustedReason(base + "/missing", true), "");
    EXPECT_NE(untrustedReason(base + "/inGroupFolder/missing", true), "");
    // A merged-usr system's /bin is a link of root's.
    EXPECT_EQ(untrustedReason("/bin/sh"), "");
}

TEST(Trust, AFolderIsTrustedWithEverythingInIt)
{
    test::TempFolder folder;
    const std::string db = folder.file("db");
    makeFolder(db);
    if (::geteuid() != 0) {
        EXPECT_NE(untrustedFolderReason(db), "");
        GTEST_SKIP() << "files of root's and of other users need root";
    }
    makeFile(db + "/a.hdb");
    // Baseline: the folder passes with one good file, so each later refusal comes from what was
    // planted.
    EXPECT_EQ(untrustedFolderReason(db), "");
    struct Case
    {
        const char* name;
        std::function<void(const std::string&)> plant;
        const char* reasonPart;
    };
    const Case cases[] = {
        {"link.hdb",
         [](const std::string& p) { ASSERT_EQ(::symlink("/etc/hostname", p.c_str()), 0); },
         "symbolic link"},
        {"foreign.hdb",
         [](const std::string& p) {
             makeFile(p);
             ASSERT_EQ(::chown(p.c_str(), kStranger, kStranger), 0);
         },
         "owned by user"},
        {"group.hdb", [](const std::string& p) { makeFile(p, 0664); }, "changed by"},
    };
    for (const auto& c : cases) {
        const std::string path = db + "/" + c.name;
        c.plant(path);
        const std::string why = untrustedFolderReason(db);
        EXPECT_NE(why.find(c.reasonPart), std::string::npos) << c.name << ": " << why;
        // Each case must start from the accepted state, or an earlier plant could supply the
        // reason. For the link, remove deletes the link and not its target.
        std::filesystem::remove(path);
    }
    // Only the good file is left by now, so the refusal comes from the folder's own group write
    // bit.
    ASSERT_EQ(::chmod(db.c_str(), 0775), 0);
    EXPECT_NE(untrustedFolderReason(db), "");
}

} // namespace
} // namespace qz::trust
