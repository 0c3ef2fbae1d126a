/*
 * Runs the registry calls against hive files in a temporary program folder and checks codes, data,
 * order and what ends up on disk. Helpers create keys, set and query values and list names, so a
 * test reads as a series of registry operations. Tests of stored data call closeStore() or
 * overrideHivePaths() between writing and reading, and tests of sharing use threads, fork() or
 * child bodies that get the hive paths as arguments. The layered build repeats the tests over a
 * system part and an overlay, except those that begin with DIRECT_HIVE_ONLY.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/debug.h"
#include "platform/registry.h"
#include "platform/registry_views.h"
#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

using namespace qz;
using Bytes = std::vector<BYTE>;

namespace {

// Owns one handle.
class Key
{
public:
    Key() = default;
    ~Key() { reset(); }
    // The source gives its handle up, so that it is closed once.
    Key(Key&& other) noexcept : m_key(other.m_key) { other.m_key = nullptr; }
    // Swapping hands the old handle to the source, which closes it when it is destroyed. No handle
    // is lost, and assigning a Key to itself does no harm.
    Key& operator=(Key&& other) noexcept
    {
        std::swap(m_key, other.m_key);
        return *this;
    }

    // Closes the present handle before lending out its address, so one Key can serve several calls
    // in turn. If the call then fails without storing anything, the Key is null.
    HKEY* out()
    {
        reset();
        return &m_key;
    }
    // Implicit, so that a Key goes straight into the registry calls. A temporary works too, as in
    // setDword(createKey(...)), because it lives until the end of the full expression.
    operator HKEY() const { return m_key; }
    // The handle is set to null after closing, so a second reset or the destructor does not close
    // it again.
    void reset()
    {
        if (m_key)
            RegCloseKey(m_key);
        m_key = nullptr;
    }

private:
    HKEY m_key = nullptr;
};

// A failure is reported through EXPECT, so the test goes on and the returned Key may be null.
// Callers that ignore the result just create the key, since the handle closes at once.
Key createKey(HKEY parent, const char16_t* path, REGSAM access = KEY_ALL_ACCESS,
              DWORD* disposition = nullptr)
{
    Key key;
    EXPECT_EQ(RegCreateKeyExW(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                              key.out(), disposition),
              ERROR_SUCCESS)
        << U8(path ? path : u"");
    return key;
}

// Returns the code unchecked, because many callers expect a failure. The old handle of key is
// closed before the open runs, so parent must not be that same handle.
LONG openKey(HKEY parent, const char16_t* path, Key& key, REGSAM access = KEY_ALL_ACCESS)
{
    return RegOpenKeyExW(parent, path, 0, access, key.out());
}

// Low byte first, as UTF-16LE: 'a' gives 61 00. No NUL is added, so callers that need one put it
// into the text.
Bytes wideBytes(std::u16string_view text)
{
    Bytes out;
    for (const char16_t c : text) {
        out.push_back(static_cast<BYTE>(c & 0xFF));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
    return out;
}

// A string value as the W calls store it: UTF-16LE with its NUL.
LONG setString(HKEY key, const char16_t* name, std::u16string_view text)
{
    // The size is in bytes and counts the NUL: "data" takes (4 + 1) * 2 = 10.
    const Bytes data = wideBytes(std::u16string(text) + u'\0');
    return RegSetValueExW(key, name, 0, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
}

// Passes the memory of the DWORD itself, so the bytes are stored in the machine's own order.
LONG setDword(HKEY key, const char16_t* name, DWORD value)
{
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
}

// The data of a value (nullopt when the query fails, with the code in *rc).
std::optional<Bytes> queryBytes(HKEY key, const char16_t* name, DWORD* type = nullptr,
                                LONG* rc = nullptr)
{
    // Asks for the size with a null buffer and then for the data. If the value shrank between the
    // two calls, data is cut to the new size. If it grew, the second call gives ERROR_MORE_DATA
    // and the result is nullopt. For an empty value data() may be null, which makes the second
    // call another size query.
    DWORD size = 0;
    LONG result = RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
    Bytes data(size);
    if (result == ERROR_SUCCESS)
        result = RegQueryValueExW(key, name, nullptr, type, data.data(), &size);
    if (rc)
        *rc = result;
    if (result != ERROR_SUCCESS)
        return std::nullopt;
    data.resize(size);
    return data;
}

// A failed query gives <missing>, so it cannot be taken for an empty string. An odd last byte is
// dropped and all NULs at the end are removed, so tests about termination compare the bytes from
// queryBytes instead.
std::u16string queryString(HKEY key, const char16_t* name)
{
    const auto data = queryBytes(key, name);
    if (!data)
        return u"<missing>";
    std::u16string out(data->size() / 2, u'\0');
    std::memcpy(out.data(), data->data(), out.size() * 2);
    while (!out.empty() && out.back() == u'\0')
        out.pop_back();
    return out;
}

// Counts the index up until the call fails. An end other than ERROR_NO_MORE_ITEMS fails the test
// but still returns the names found so far. The size is set anew in each round, because the call
// replaces it with the length of the name.
std::vector<std::u16string> valueNames(HKEY key)
{
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        char16_t name[512];
        DWORD size = 512;
        const LONG rc = RegEnumValueW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) {
            EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
            return names;
        }
        names.emplace_back(name, size);
    }
}

// Works like valueNames. Subkeys have an index of their own that also starts at 0.
std::vector<std::u16string> subkeyNames(HKEY key)
{
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        DWORD size = 256;
        const LONG rc = RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) {
            EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
            return names;
        }
        names.emplace_back(name, size);
    }
}

using Names = std::vector<std::u16string>;

bool exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

// Works in units of 100 ns on top of a fixed offset, to be compared with the last write time of a
// key. One second and 500 ns add 10,000,000 + 5.
std::uint64_t fileTimeNow()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return 116444736000000000ULL + std::uint64_t(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

// Built a second time with QZ_REGISTRY_LAYERED: every call then goes through the machine hive's
// two layers (an empty system part under an overlay), which must behave as one hive does.
#ifdef QZ_REGISTRY_LAYERED
#define DIRECT_HIVE_ONLY() GTEST_SKIP() << "about the hive files of a process that owns them"
#else
// A statement without effect, so that the same line compiles in both builds. In the layered build
// GTEST_SKIP() returns from the function it stands in, so the macro belongs in the test body,
// ahead of the work.
#define DIRECT_HIVE_ONLY() (void)0
#endif

class RegistryTest : public ::testing::Test
{
protected:
#ifdef QZ_REGISTRY_LAYERED
    // Adds an overlay and keeps the two other paths as they are. Members are built before the
    // constructor body runs, so m_folder is ready although it is declared further down.
    RegistryTest()
    {
        registry::overrideHivePaths(registry::machineHivePath(), registry::userHivePath(),
                                    m_folder.root() + "/overlay/machine.db");
    }
#endif
    // GoogleTest builds a new fixture for each test, so each has a folder of its own and can check
    // that a hive file does not exist yet.
    test::TempProgramFolder m_folder;
    // Asked for on each call and not kept, because overrideHivePaths() changes the answer in the
    // middle of a test.
    std::string machineHive() const
    {
        return registry::machineHivePath();
    }
    std::string userHive() const
    {
        return registry::userHivePath();
    }
};

// ---- keys and paths ----

TEST_F(RegistryTest, CreateReportsDispositionAndOpenFindsTheKey)
{
    DWORD disposition = 0;
    Key created =
        createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Calderwyn\\Test", KEY_ALL_ACCESS, &disposition);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    ASSERT_EQ(setString(created, u"Caption", u"제품"), ERROR_SUCCESS);
    // The same path in other letters must open the key made above, and the caption proves that it
    // is the same one.
    Key again =
        createKey(HKEY_LOCAL_MACHINE, u"software\\CALDERWYN\\test", KEY_ALL_ACCESS, &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(queryString(again, u"caption"), u"제품");

    Key opened;
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Calderwyn\\Test", opened, KEY_READ),
              ERROR_SUCCESS);
    EXPECT_EQ(queryString(opened, u"Caption"), u"제품");
    EXPECT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Calderwyn\\Missing", opened),
              ERROR_FILE_NOT_FOUND);
    // openKey closed the old handle before the call, and the failed open stored no new one.
    EXPECT_EQ(static_cast<HKEY>(opened), nullptr);
}

TEST_F(RegistryTest, PathSeparatorsAreToleratedAsWindowsDoes)
{
    Key base = createKey(HKEY_CURRENT_USER, u"Paths\\A\\B");
    ASSERT_EQ(setString(base, u"v", u"here"), ERROR_SUCCESS);
    struct Case
    {
        const char16_t* path;
        bool forOpen;
        LONG expected;
    };
    // Creating accepts a backslash in front, doubled ones and one at the end. Opening accepts the
    // last two kinds but refuses the one in front with ERROR_BAD_PATHNAME.
    const Case cases[] = {
        {u"\\Paths\\A\\B", false, ERROR_SUCCESS},     {u"Paths\\\\A\\B\\", false, ERROR_SUCCESS},
        {u"Paths\\A\\B\\", true, ERROR_SUCCESS},      {u"Paths\\\\A\\\\B", true, ERROR_SUCCESS},
        {u"\\Paths\\A\\B", true, ERROR_BAD_PATHNAME},
    };
    for (const auto& c : cases) {
        Key key;
        const LONG rc = c.forOpen ? openKey(HKEY_CURRENT_USER, c.path, key)
                                  : RegCreateKeyExW(HKEY_CURRENT_USER, c.path, 0, nullptr, 0,
                                                    KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
        ASSERT_EQ(rc, c.expected) << U8(c.path);
        if (rc == ERROR_SUCCESS) {
            EXPECT_EQ(queryString(key, u"v"), u"here") << U8(c.path);
        }
    }
    Key paths;
    ASSERT_EQ(openKey(HKEY_CURRENT_USER, u"Paths\\A", paths), ERROR_SUCCESS);
    EXPECT_EQ(subkeyNames(paths), Names{u"B"}); // no empty-named keys were made
}

TEST_F(RegistryTest, EmptySubKeyGivesANewHandleToTheSameKey)
{
    Key key = createKey(HKEY_CURRENT_USER, u"Same");
    // A null name and an empty one both mean the key itself. The cast gives both elements the same
    // pointer type, without which the list would have no common type.
    for (const char16_t* sub : {static_cast<const char16_t*>(nullptr), u""}) {
        Key opened, created;
        ASSERT_EQ(openKey(key, sub, opened), ERROR_SUCCESS);
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyExW(key, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, created.out(),
                                  &disposition),
                  ERROR_SUCCESS);
        EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
        EXPECT_NE(static_cast<HKEY>(opened), static_cast<HKEY>(key));
        // Written through one handle and read through the two others, so all three must name one
        // key.
        ASSERT_EQ(setDword(opened, u"n", 7), ERROR_SUCCESS);
        EXPECT_TRUE(queryBytes(created, u"n"));
        EXPECT_TRUE(queryBytes(key, u"n"));
    }
    Key root;
    // Opened for reading only, so the refusal that follows comes from the rights of this handle.
    // Other tests create keys under the same root.
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"", root, KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(
        RegCreateKeyExW(root, u"X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, Key().out(), nullptr),
        ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirFirstSpelling)
{
    Key parent = createKey(HKEY_CURRENT_USER, u"Spelling");
    // The handles are dropped at once. What counts is that the second call finds the first key and
    // leaves its spelling alone.
    createKey(parent, u"MixedCase");
    createKey(parent, u"MIXEDCASE");
    EXPECT_EQ(subkeyNames(parent), Names{u"MixedCase"});
    ASSERT_EQ(setString(parent, u"Value", u"one"), ERROR_SUCCESS);
    ASSERT_EQ(setString(parent, u"VALUE", u"two"), ERROR_SUCCESS);
    EXPECT_EQ(valueNames(parent), Names{u"Value"});
    EXPECT_EQ(queryString(parent, u"vAlUe"), u"two");
    // Only ASCII letters fold: these are two different names.
    ASSERT_EQ(setString(parent, u"Ä", u"upper"), ERROR_SUCCESS);
    ASSERT_EQ(setString(parent, u"ä", u"lower"), ERROR_SUCCESS);
    EXPECT_EQ(queryString(parent, u"Ä"), u"upper");
    EXPECT_EQ(queryString(parent, u"ä"), u"lower");
}

TEST_F(RegistryTest, HandlesThatAreNotLiveAreRefused)
{
    Key key = createKey(HKEY_CURRENT_USER, u"Handles");
    HKEY closed = nullptr;
    // A raw handle on purpose: a Key would become null on closing, and the loop needs the old
    // number.
    ASSERT_EQ(RegOpenKeyExW(key, nullptr, 0, KEY_ALL_ACCESS, &closed), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    int notAKey = 0;
    // Points at a real int, so that reading through it by mistake would not crash the test, and
    // writing through it would show in notAKey afterwards.
    HKEY garbage = reinterpret_cast<HKEY>(&notAKey);
    for (HKEY bad : {closed, garbage, static_cast<HKEY>(nullptr)}) {
        DWORD size = 4;
        char16_t name[8];
        EXPECT_EQ(RegCloseKey(bad), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegQueryValueExW(bad, u"x", nullptr, nullptr, nullptr, &size),
                  ERROR_INVALID_HANDLE);
        EXPECT_EQ(setDword(bad, u"x", 1), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegEnumKeyW(bad, 0, name, 8), ERROR_INVALID_HANDLE);
        EXPECT_EQ(openKey(bad, u"x", key), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegDeleteTreeW(bad, nullptr), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(notAKey, 0);
    // The roots are constants that were never opened, so closing one succeeds. After this loop
    // they must still work.
    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS,
                      HKEY_PERFORMANCE_DATA, HKEY_CURRENT_CONFIG, HKEY_DYN_DATA})
        EXPECT_EQ(RegCloseKey(root), ERROR_SUCCESS) << registry::rootName(root);
    EXPECT_STREQ(registry::rootName(HKEY_CURRENT_CONFIG), "HKEY_CURRENT_CONFIG");
    // An ordinary handle is no root, so its root name is empty.
    EXPECT_STREQ(registry::rootName(key), "");
}

// ---- roots and hive files ----

TEST_F(RegistryTest, RootsMapToTheirTreesAndHives)
{
    DIRECT_HIVE_ONLY();
    // HKEY_CLASSES_ROOT shows SOFTWARE\Classes of the machine tree, so a key made through one is
    // found through the other.
    Key viaClasses = createKey(HKEY_CLASSES_ROOT, u"DAO.PowerOff");
    ASSERT_EQ(setString(viaClasses, u"Enable", u"TRUE"), ERROR_SUCCESS);
    Key viaMachine;
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\DAO.PowerOff", viaMachine),
              ERROR_SUCCESS);
    EXPECT_EQ(queryString(viaMachine, u"Enable"), u"TRUE");
    EXPECT_EQ(subkeyNames(HKEY_CLASSES_ROOT), Names{u"DAO.PowerOff"});

    // The same path under each tree is a different key.
    const std::pair<HKEY, const char16_t*> trees[] = {{HKEY_LOCAL_MACHINE, u"machine"},
                                                      {HKEY_USERS, u"users"},
                                                      {HKEY_CURRENT_CONFIG, u"config"},
                                                      {HKEY_CURRENT_USER, u"user"}};
    // The Key from createKey is a temporary that stays open until setString has returned. Each
    // tree gets another text, so trees that shared a key would overwrite each other.
    for (const auto& [root, text] : trees)
        ASSERT_EQ(setString(createKey(root, u"Shared"), u"who", text), ERROR_SUCCESS);
    for (const auto& [root, text] : trees) {
        Key key;
        ASSERT_EQ(openKey(root, u"Shared", key), ERROR_SUCCESS);
        EXPECT_EQ(queryString(key, u"who"), text);
    }
    EXPECT_TRUE(exists(machineHive()));
    EXPECT_TRUE(exists(userHive()));

    // These two trees hold nothing. An open finds no key, while creating and writing are denied
    // instead of being dropped silently.
    for (HKEY empty : {HKEY_PERFORMANCE_DATA, HKEY_DYN_DATA}) {
        Key key;
        EXPECT_EQ(openKey(empty, u"Anything", key), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(RegCreateKeyExW(empty, u"Anything", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  key.out(), nullptr),
                  ERROR_ACCESS_DENIED);
        EXPECT_EQ(setDword(empty, u"x", 1), ERROR_ACCESS_DENIED);
        EXPECT_TRUE(subkeyNames(empty).empty());
        EXPECT_FALSE(queryBytes(empty, u"x"));
    }
}

TEST_F(RegistryTest, ReadsOfAMissingHiveCreateNothingAndAWriteCreatesIt)
{
    // The folders above both files do not exist either, so the checks after the reads also prove
    // that no folder was made.
    const std::string machine = m_folder.root() + "/fresh/Registry/machine.db";
    const std::string user = m_folder.root() + "/freshuser/brevanthorix/user.db";
    Key stale = createKey(HKEY_CURRENT_USER, u"Before");
    registry::overrideHivePaths(machine, user);
    EXPECT_EQ(setDword(stale, u"x", 1), ERROR_INVALID_HANDLE); // it named a key of another hive

    Key key;
    EXPECT_EQ(openKey(HKEY_CURRENT_USER, u"Software", key), ERROR_FILE_NOT_FOUND);
    // A root opens even when its hive file does not exist. The handle is used further down for the
    // write that creates the file.
    EXPECT_EQ(openKey(HKEY_CURRENT_USER, nullptr, key), ERROR_SUCCESS);
    EXPECT_FALSE(queryBytes(key, u"x"));
    EXPECT_TRUE(subkeyNames(HKEY_CURRENT_USER).empty());
    EXPECT_EQ(RegDeleteValueW(HKEY_CURRENT_USER, u"x"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software"), ERROR_FILE_NOT_FOUND);
    // The 9 shows that the call really stores its counts. Only the values are compared with 0,
    // because the processor view adds a HARDWARE key under this root.
    DWORD subKeys = 9, values = 9;
    EXPECT_EQ(RegQueryInfoKeyW(HKEY_LOCAL_MACHINE, nullptr, nullptr, nullptr, &subKeys, nullptr,
                               nullptr, &values, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, 0u);
    EXPECT_FALSE(exists(m_folder.root() + "/fresh"));
    EXPECT_FALSE(exists(m_folder.root() + "/freshuser"));

    ASSERT_EQ(setDword(key, u"x", 5), ERROR_SUCCESS); // the root handle names the new hive's root
    EXPECT_TRUE(exists(user));
    // Writing to the user's hive must not bring the machine hive into being.
    EXPECT_FALSE(exists(m_folder.root() + "/fresh"));
    EXPECT_EQ((std::filesystem::status(user).permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A service creates the system part under its daemon umask: the users still read it.
    const mode_t saved = ::umask(077);
    // Under a umask of 077 a plain create would give 0700 for the folder and 0600 for the file.
    // The modes checked below have to come out in spite of it.
    createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE");
    ::umask(saved);
    EXPECT_TRUE(exists(machine));
#ifndef QZ_REGISTRY_LAYERED
    struct stat st = {};
    ASSERT_EQ(::stat((m_folder.root() + "/fresh/Registry").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(machine.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
#endif
}

// ---- values ----

TEST_F(RegistryTest, ValuesComeBackByteForByteWithTheBufferRules)
{
    Key key = createKey(HKEY_CURRENT_USER, u"Values");
    struct Case
    {
        const char16_t* name;
        DWORD type;
        Bytes data;
    };
    // Data is kept as bytes and the type is only a label, so a string without a NUL, an odd number
    // of bytes and a two-byte REG_DWORD come back as written. The texts with NULs inside get an
    // explicit length, because a string built from the bare literal would end at the first NUL.
    const Case cases[] = {
        {u"sz", REG_SZ, wideBytes(std::u16string(u"텍스트\0", 4))},
        {u"unterminated", REG_SZ, wideBytes(u"abc")},
        {u"odd", REG_SZ, Bytes{'a', 0, 'b'}},
        {u"expand", REG_EXPAND_SZ, wideBytes(std::u16string(u"%TEMP%\\x\0", 9))},
        {u"multi", REG_MULTI_SZ, wideBytes(std::u16string(u"a\0bc\0\0", 6))},
        {u"binary", REG_BINARY, Bytes{0, 1, 2, 0xFF, 0}},
        {u"empty", REG_BINARY, Bytes{}},
        {u"dword", REG_DWORD, Bytes{0x78, 0x56, 0x34, 0x12}},
        {u"short dword", REG_DWORD, Bytes{1, 2}},
        {u"qword", REG_QWORD, Bytes{1, 2, 3, 4, 5, 6, 7, 8}},
        {u"", REG_SZ, wideBytes(std::u16string(u"default\0", 8))},
    };
    for (const auto& c : cases)
        ASSERT_EQ(RegSetValueExW(key, c.name, 0, c.type, c.data.data(),
                                 static_cast<DWORD>(c.data.size())),
                  ERROR_SUCCESS)
            << U8(c.name);
    // The handle outlives the close: the queries below go on using key.
    registry::closeStore(); // what is read next comes from the file
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(c.name));
        const auto size = static_cast<DWORD>(c.data.size());
        // Values that no case expects, so that the call must have stored both.
        DWORD type = 99, needed = 12345;
        ASSERT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, nullptr, &needed), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(needed, size);
        // Four bytes more than needed, so the reported size has to come down from size + 4 to
        // size.
        Bytes exact(size + 4, 0xEE);
        DWORD exactSize = size + 4;
        ASSERT_EQ(RegQueryValueExW(key, c.name, nullptr, nullptr, exact.data(), &exactSize),
                  ERROR_SUCCESS);
        EXPECT_EQ(exactSize, size);
        EXPECT_EQ(Bytes(exact.begin(), exact.begin() + size), c.data);
        if (size > 0) {
            // One byte too few. The call must fail, report the full size and copy nothing, not
            // even the part that would fit. An empty value has no smaller buffer, hence the test
            // for size > 0.
            Bytes small(size - 1, 0xEE);
            DWORD smallSize = size - 1;
            EXPECT_EQ(RegQueryValueExW(key, c.name, nullptr, nullptr, small.data(), &smallSize),
                      ERROR_MORE_DATA);
            EXPECT_EQ(smallSize, size);
            EXPECT_EQ(small, Bytes(size - 1, 0xEE)); // left untouched
        }
    }
    DWORD size = 0;
    // The data is "default" and its NUL, 8 units of 2 bytes.
    EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 16u); // the default value, by a null name
    EXPECT_EQ(RegQueryValueExW(key, u"missing", nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    BYTE buffer[4];
    // A buffer without a size is refused, since the call could not know how much fits.
    EXPECT_EQ(RegQueryValueExW(key, u"dword", nullptr, nullptr, buffer, nullptr),
              ERROR_INVALID_PARAMETER);
    // A null pointer with a length above 0 is refused, and the check below shows that no empty
    // value was stored instead.
    EXPECT_EQ(RegSetValueExW(key, u"x", 0, REG_BINARY, nullptr, 3), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(queryBytes(key, u"x"));
}

TEST_F(RegistryTest, DeletedValuesAreGone)
{
    Key key = createKey(HKEY_CURRENT_USER, u"Deleting");
    ASSERT_EQ(setDword(key, u"keep", 1), ERROR_SUCCESS);
    ASSERT_EQ(setDword(key, u"drop", 2), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(key, u"DROP"), ERROR_SUCCESS);
    // The first delete used other letters than the stored name, so this failure proves that it hit
    // the value.
    EXPECT_EQ(RegDeleteValueW(key, u"drop"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(valueNames(key), Names{u"keep"});
}

// The ANSI code page is UTF-8 unless set otherwise; CP949 is what Korean Windows wrote.
class RegistryAnsiTest : public RegistryTest, public ::testing::WithParamInterface<const char*>
{
protected:
    // The code page does not belong to the fixture and would outlast it, so TearDown resets it.
    // Otherwise the A calls of later tests would run under CP949.
    void SetUp() override { text::setAnsiCodePage(GetParam()); }
    void TearDown() override { text::setAnsiCodePage(""); }
    static std::string ansi(std::u16string_view wide) { return text::toAnsi(wide); }
};

TEST_P(RegistryAnsiTest, AnsiAndWideCallsSeeTheSameText)
{
    const std::u16string keyName = u"한국어 키";
    const std::u16string valueName = u"이름";
    const std::u16string text = u"검사 완료";
    // Holds for a named code page only. Under UTF-8 the two texts are equal and the assertion
    // would fail.
    if (GetParam()[0]) {
        ASSERT_NE(ansi(text), text::toUtf8(text)); // the A side really is another encoding
    }

    HKEY raw = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ("SOFTWARE\\" + ansi(keyName)).c_str(), 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &raw, nullptr),
              ERROR_SUCCESS);
    const std::string ansiText = ansi(text);
    // As the registry writer stores it: ANSI text with its NUL.
    ASSERT_EQ(RegSetValueExA(raw, ansi(valueName).c_str(), 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(ansiText.c_str()),
                             static_cast<DWORD>(ansiText.size() + 1)),
              ERROR_SUCCESS);
    // A list of strings, each with its NUL, and one more NUL to close it. Adding '\0' as a
    // character makes std::string count it, so multi.size() covers the closing one as well.
    const std::string multi = ansi(u"하나") + '\0' + ansi(u"둘") + '\0' + '\0';
    ASSERT_EQ(RegSetValueExA(raw, "multi", 0, REG_MULTI_SZ,
                             reinterpret_cast<const BYTE*>(multi.data()),
                             static_cast<DWORD>(multi.size())),
              ERROR_SUCCESS);
    // Binary data is not text and must pass through the A calls untouched. A conversion would
    // change the bytes above 0x7F.
    const BYTE binary[] = {0xB0, 0xA1, 0x00, 0x41};
    ASSERT_EQ(RegSetValueExA(raw, "bin", 0, REG_BINARY, binary, sizeof binary), ERROR_SUCCESS);
    ASSERT_EQ(setString(raw, u"wide", u"바이러스"), ERROR_SUCCESS);
    RegCloseKey(raw);

    Key wide;
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, (u"SOFTWARE\\" + keyName).c_str(), wide), ERROR_SUCCESS);
    // The W side sees UTF-16LE whatever code page the A calls used. The list below takes 2 + 1 + 1
    // + 1 + 1 = 6 units.
    EXPECT_EQ(*queryBytes(wide, valueName.c_str()), wideBytes(text + u'\0'));
    EXPECT_EQ(*queryBytes(wide, u"multi"), wideBytes(std::u16string(u"하나\0둘\0\0", 6)));
    EXPECT_EQ(*queryBytes(wide, u"bin"), Bytes(binary, binary + sizeof binary));
    Key software;
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE", software), ERROR_SUCCESS);
    EXPECT_EQ(subkeyNames(software), Names{keyName});

    // Back through the A calls: ANSI bytes, sizes in ANSI bytes with the NUL.
    const std::string wideAsAnsi = ansi(u"바이러스");
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExA(wide, "wide", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, wideAsAnsi.size() + 1);
    std::vector<char> buffer(size, 'x');
    // One byte less than the text with its NUL. The failed call writes the needed size into
    // shortSize, so size is still right for the next call.
    DWORD shortSize = size - 1;
    EXPECT_EQ(RegQueryValueExA(wide, "wide", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(buffer.data()), &shortSize),
              ERROR_MORE_DATA);
    EXPECT_EQ(shortSize, size);
    ASSERT_EQ(RegQueryValueExA(wide, "wide", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(buffer.data()), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(buffer.data(), size), wideAsAnsi + '\0');

    std::map<std::string, std::string> seen;
    // Both sizes are set again in each round, since the call overwrites them with what it copied.
    // The order does not matter here, so the values are collected in a map.
    for (DWORD i = 0;; ++i) {
        char name[512];
        BYTE data[32767];
        DWORD nameSize = sizeof name, dataSize = sizeof data;
        const LONG rc = RegEnumValueA(wide, i, name, &nameSize, nullptr, &type, data, &dataSize);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(rc, ERROR_SUCCESS);
        EXPECT_EQ(std::strlen(name), nameSize);
        seen[name] = std::string(reinterpret_cast<char*>(data), dataSize);
    }
    EXPECT_EQ(seen[ansi(valueName)], ansiText + '\0');
    EXPECT_EQ(seen["multi"], multi);
    EXPECT_EQ(seen["bin"], std::string(reinterpret_cast<const char*>(binary), sizeof binary));
    EXPECT_EQ(seen["wide"], wideAsAnsi + '\0');

    char keyBuffer[64];
    ASSERT_EQ(RegEnumKeyA(software, 0, keyBuffer, sizeof keyBuffer), ERROR_SUCCESS);
    EXPECT_EQ(keyBuffer, ansi(keyName));
    // The size must leave room for the NUL, so the exact length of the name is one too few.
    EXPECT_EQ(RegEnumKeyA(software, 0, keyBuffer, static_cast<DWORD>(ansi(keyName).size())),
              ERROR_MORE_DATA);
    EXPECT_EQ(RegDeleteValueA(wide, ansi(valueName).c_str()), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ("SOFTWARE\\" + ansi(keyName)).c_str()),
              ERROR_SUCCESS);
    EXPECT_TRUE(subkeyNames(software).empty());
}

// Runs the test twice, with the default code page and with CP949.
INSTANTIATE_TEST_SUITE_P(CodePages, RegistryAnsiTest, ::testing::Values("", "CP949"));

// ---- enumeration ----

TEST_F(RegistryTest, ValuesEnumerateInFirstSetOrderAndSubkeysInNameOrder)
{
    Key key = createKey(HKEY_CURRENT_USER, u"Order");
    // The second "a" changes the data but not the place, which gives b, a, C.
    for (const char16_t* name : {u"b", u"a", u"C", u"a"})
        ASSERT_EQ(setDword(key, name, 1), ERROR_SUCCESS);
    EXPECT_EQ(valueNames(key), (Names{u"b", u"a", u"C"}));
    ASSERT_EQ(RegDeleteValueW(key, u"a"), ERROR_SUCCESS);
    // A value that was deleted and is set again counts as new: it goes to the end and takes the
    // new spelling.
    ASSERT_EQ(setDword(key, u"A", 2), ERROR_SUCCESS);
    EXPECT_EQ(valueNames(key), (Names{u"b", u"C", u"A"}));

    for (const char16_t* name : {u"gamma", u"Beta", u"alpha_2", u"ALPHA", u"한글", u"1"})
        createKey(key, name);
    // Sorted with ASCII letters folded. ALPHA is the beginning of alpha_2 and so comes first. With
    // case taken into account, Beta would stand before alpha_2.
    const Names expected{u"1", u"ALPHA", u"alpha_2", u"Beta", u"gamma", u"한글"};
    EXPECT_EQ(subkeyNames(key), expected);
    // The order must follow from the stored data, not from anything the open connection remembers.
    registry::closeStore();
    EXPECT_EQ(subkeyNames(key), expected);
    EXPECT_EQ(valueNames(key), (Names{u"b", u"C", u"A"}));
}

// Deletes the first value and the first subkey through a connection of its own. It ends with 1
// when the key does not open and with 2 when a delete fails.
QZ_TEST_CHILD(deleteFirst)
{
    registry::overrideHivePaths(arguments.at(0), arguments.at(1));
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Moving", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return 1;
    const bool ok =
        RegDeleteValueW(key, u"v0") == ERROR_SUCCESS && RegDeleteKeyW(key, u"k0") == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok ? 0 : 2;
}

class RegistryEnumerationTest : public RegistryTest, public ::testing::WithParamInterface<bool>
{};

// An index names the entry at that place when it is asked for, whatever was asked before.
TEST_P(RegistryEnumerationTest, IndexesFollowChangesBetweenCalls)
{
    // The parameter chooses who deletes: this process, or a child whose change the open connection
    // here has to notice by itself.
    const bool otherProcess = GetParam();
    Key key = createKey(HKEY_CURRENT_USER, u"Moving");
    for (const char16_t* name : {u"v0", u"v1", u"v2", u"v3"})
        ASSERT_EQ(setDword(key, name, 1), ERROR_SUCCESS);
    for (const char16_t* name : {u"k0", u"k1", u"k2", u"k3"})
        createKey(key, name);
    char16_t name[16];
    // Reads the indexes 0 and 1 first, so that a place remembered for the next index would be
    // wrong after the delete.
    for (DWORD i = 0; i < 2; ++i) {
        DWORD size = 16;
        ASSERT_EQ(RegEnumValueW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegEnumKeyW(key, i, name, 16), ERROR_SUCCESS);
    }
    if (otherProcess) {
        EXPECT_EQ(test::spawnChild("deleteFirst", {machineHive(), userHive()}).waitExit(), 0);
    } else {
        ASSERT_EQ(RegDeleteValueW(key, u"v0"), ERROR_SUCCESS);
        ASSERT_EQ(RegDeleteKeyW(key, u"k0"), ERROR_SUCCESS);
    }
    DWORD size = 16;
    // With v0 gone the values are v1, v2 and v3, so index 2 is v3. Going on from a remembered
    // place behind v1 would give v2.
    ASSERT_EQ(RegEnumValueW(key, 2, name, &size, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"v3");
    ASSERT_EQ(RegEnumKeyW(key, 2, name, 16), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"k3");
    size = 16;
    EXPECT_EQ(RegEnumValueW(key, 3, name, &size, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegEnumKeyW(key, 3, name, 16), ERROR_NO_MORE_ITEMS);
}

INSTANTIATE_TEST_SUITE_P(Writers, RegistryEnumerationTest, ::testing::Bool());

TEST_F(RegistryTest, EnumerationBufferRules)
{
    Key key = createKey(HKEY_CURRENT_USER, u"Buffers");
    ASSERT_EQ(setString(key, u"name", u"data"), ERROR_SUCCESS); // 10 bytes of data
    createKey(key, u"sub");
    char16_t name[8] = u"-------";
    DWORD nameSize = 4, dataSize = 100, type = 0;
    BYTE data[16] = {};
    EXPECT_EQ(RegEnumValueW(key, 0, name, &nameSize, nullptr, &type, data, &dataSize),
              ERROR_MORE_DATA); // "name" needs 5 with its NUL
    // Now the name fits and the data is one byte short. The call reports the 10 bytes it needs,
    // and data[0] shows that none were copied.
    nameSize = 5;
    dataSize = 9;
    EXPECT_EQ(RegEnumValueW(key, 0, name, &nameSize, nullptr, &type, data, &dataSize),
              ERROR_MORE_DATA);
    EXPECT_EQ(dataSize, 10u);
    EXPECT_EQ(data[0], 0);
    nameSize = 5;
    dataSize = 10;
    ASSERT_EQ(RegEnumValueW(key, 0, name, &nameSize, nullptr, &type, data, &dataSize),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"name");
    // On the way in the size includes the NUL, on the way out it does not: 5 becomes 4.
    EXPECT_EQ(nameSize, 4u);
    EXPECT_EQ(type, REG_SZ);
    nameSize = 8;
    EXPECT_EQ(RegEnumValueW(key, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);

    // This call takes its size by value, so it cannot report how much it needs. "sub" takes 4
    // units with its NUL, one more than offered.
    EXPECT_EQ(RegEnumKeyW(key, 0, name, 3), ERROR_MORE_DATA);
    ASSERT_EQ(RegEnumKeyW(key, 0, name, 4), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"sub");
    EXPECT_EQ(RegEnumKeyW(key, 1, name, 8), ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, QueryInfoCountsSubkeysAndValues)
{
    // Taken before the first change, so that the last write time must lie between this and the
    // time read at the end.
    const std::uint64_t before = fileTimeNow();
    Key key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Info", 0, u"MyClass", 0, KEY_ALL_ACCESS, nullptr,
                              key.out(), nullptr),
              ERROR_SUCCESS);
    createKey(key, u"short");
    createKey(key, u"a longer name");
    ASSERT_EQ(setString(key, u"값 이름", u"0123456789"), ERROR_SUCCESS); // 22 bytes
    ASSERT_EQ(setDword(key, u"n", 1), ERROR_SUCCESS);
    char16_t keyClass[16];
    DWORD classSize = 16, subKeys = 0, maxSubKey = 0, maxClass = 9, values = 0, maxName = 0,
          maxData = 0;
    std::uint64_t lastWrite = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, keyClass, &classSize, nullptr, &subKeys, &maxSubKey, &maxClass,
                               &values, &maxName, &maxData, nullptr, &lastWrite),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(keyClass), u"MyClass");
    EXPECT_EQ(classSize, 7u);
    EXPECT_EQ(subKeys, 2u);
    // Name lengths are in characters without the NUL, so "a longer name" gives 13. The data size
    // is in bytes with the NUL: (10 + 1) * 2 = 22.
    EXPECT_EQ(maxSubKey, 13u);
    // The subkeys were made without a class. The key's own class does not count here, and the 9
    // set above must have been overwritten.
    EXPECT_EQ(maxClass, 0u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxName, 4u);
    EXPECT_EQ(maxData, 22u);
    EXPECT_GE(lastWrite, before);
    EXPECT_LE(lastWrite, fileTimeNow());
}

// ---- deleting keys ----

TEST_F(RegistryTest, DeleteKeyRefusesSubkeysAndDeleteTreeTakesEverything)
{
    Key top = createKey(HKEY_CURRENT_USER, u"Tree");
    // The keys between are created along the way, so A now has a subkey of its own.
    ASSERT_EQ(setDword(createKey(top, u"A\\A1\\A11"), u"v", 1), ERROR_SUCCESS);
    ASSERT_EQ(setDword(createKey(top, u"B"), u"v", 1), ERROR_SUCCESS);
    ASSERT_EQ(setDword(top, u"own", 1), ERROR_SUCCESS);

    // A has a subkey and is refused. B, deleted below, has just a value, and that does not stop
    // it.
    EXPECT_EQ(RegDeleteKeyW(top, u"A"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(subkeyNames(top), (Names{u"A", u"B"}));
    EXPECT_EQ(RegDeleteKeyW(top, u"B"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(top, u"B"), ERROR_FILE_NOT_FOUND);
    // A null name is an error here, while RegDeleteTreeW takes it as the contents of the key
    // itself.
    EXPECT_EQ(RegDeleteKeyW(top, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegDeleteTreeW(top, u"A"), ERROR_SUCCESS);
    EXPECT_TRUE(subkeyNames(top).empty());
    EXPECT_EQ(valueNames(top), Names{u"own"});
    // Recreated keys start empty: nothing of the deleted tree survives.
    Key again = createKey(top, u"A\\A1\\A11");
    EXPECT_TRUE(valueNames(again).empty());

    ASSERT_EQ(RegDeleteTreeW(top, nullptr), ERROR_SUCCESS); // the contents, not the key
    EXPECT_TRUE(subkeyNames(top).empty());
    EXPECT_TRUE(valueNames(top).empty());
    // The handle still works, since its key was emptied and not deleted.
    EXPECT_EQ(setDword(top, u"still", 1), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u""), ERROR_ACCESS_DENIED); // a tree's root
}

TEST_F(RegistryTest, HandlesOfDeletedKeysReportKeyDeleted)
{
    Key doomed = createKey(HKEY_CURRENT_USER, u"Parent\\Doomed");
    ASSERT_EQ(setDword(doomed, u"v", 1), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Parent"), ERROR_SUCCESS);
    createKey(HKEY_CURRENT_USER, u"Parent\\Doomed"); // the same name again is another key

    char16_t name[16];
    DWORD size = 16;
    BYTE data[4];
    DWORD dataSize = 4;
    Key sub;
    // The handle is still open but its key is gone, so the calls answer with ERROR_KEY_DELETED and
    // not with ERROR_INVALID_HANDLE. A handle that found its key by path would reach the new one
    // instead.
    EXPECT_EQ(RegQueryValueExW(doomed, u"v", nullptr, nullptr, data, &dataSize), ERROR_KEY_DELETED);
    EXPECT_EQ(setDword(doomed, u"v", 2), ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteValueW(doomed, u"v"), ERROR_KEY_DELETED);
    EXPECT_EQ(RegEnumValueW(doomed, 0, name, &size, nullptr, nullptr, nullptr, nullptr),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegEnumKeyW(doomed, 0, name, 16), ERROR_KEY_DELETED);
    EXPECT_EQ(openKey(doomed, u"x", sub), ERROR_KEY_DELETED);
    EXPECT_EQ(openKey(doomed, nullptr, sub), ERROR_KEY_DELETED);
    EXPECT_EQ(
        RegCreateKeyExW(doomed, u"x", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, sub.out(), nullptr),
        ERROR_KEY_DELETED);
    EXPECT_EQ(RegQueryInfoKeyW(doomed, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteTreeW(doomed, nullptr), ERROR_KEY_DELETED);
    Key fresh;
    ASSERT_EQ(openKey(HKEY_CURRENT_USER, u"Parent\\Doomed", fresh), ERROR_SUCCESS);
    // Neither the old value nor the refused write through doomed may turn up in the new key.
    EXPECT_TRUE(valueNames(fresh).empty());
}

// ---- access ----

TEST_F(RegistryTest, ReadOnlyHandlesRefuseEveryChange)
{
    Key writable = createKey(HKEY_CURRENT_USER, u"Guarded\\Child");
    ASSERT_EQ(setDword(writable, u"v", 1), ERROR_SUCCESS);
    Key key;
    // Guarded was created on the way to Child. The rights asked for here bind this handle,
    // although the user could write the key.
    ASSERT_EQ(openKey(HKEY_CURRENT_USER, u"Guarded", key, KEY_READ), ERROR_SUCCESS);
    Key sub;
    EXPECT_EQ(setDword(key, u"v", 2), ERROR_ACCESS_DENIED);
    // "v" is a value of Child and not of Guarded, so a denial instead of ERROR_FILE_NOT_FOUND
    // shows that the rights are checked before the value is looked up.
    EXPECT_EQ(RegDeleteValueW(key, u"v"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(
        RegCreateKeyExW(key, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, sub.out(), nullptr),
        ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(key, u"Child"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeW(key, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(subkeyNames(key), Names{u"Child"});
    EXPECT_EQ(openKey(key, u"Child", sub, KEY_READ), ERROR_SUCCESS);
    EXPECT_TRUE(queryBytes(sub, u"v"));
    // Rights are per handle: a write-only handle reads nothing.
    Key writeOnly;
    ASSERT_EQ(openKey(HKEY_CURRENT_USER, u"Guarded\\Child", writeOnly, KEY_WRITE), ERROR_SUCCESS);
    // The code is needed as well, because a missing value would give the same empty result as a
    // refused read.
    LONG rc = 0;
    EXPECT_FALSE(queryBytes(writeOnly, u"v", nullptr, &rc));
    EXPECT_EQ(rc, ERROR_ACCESS_DENIED);
    EXPECT_EQ(setDword(writeOnly, u"w", 1), ERROR_SUCCESS);
}

// Runs as another user when started as root, so that file permissions apply.
int dropPrivileges()
{
    if (geteuid() != 0)
        return 0;
    constexpr uid_t kNobody = 65534;
    // The groups go before the user id, since a process that is no longer root cannot change them.
    // Setting the real, effective and saved ids together leaves no way back to root.
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
        return 1;
    return 0;
}

// Returns the number of failed checks, so 0 means that all passed, and 90 when the user could not
// be changed. The parent sees only that code, so each failure is named on stderr.
QZ_TEST_CHILD(readOnlyHive)
{
    // Comes before the first registry call, so that the hive is opened with the reduced rights.
    if (dropPrivileges() != 0)
        return 90;
    registry::overrideHivePaths(arguments.at(0), arguments.at(1));
    int failures = 0;
    auto check = [&](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "readOnlyHive: %s\n", what);
            ++failures;
        }
    };
    HKEY key = nullptr;
    // Asking for all access succeeds even on a hive this user cannot write. The refusal comes with
    // the change itself.
    check(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Product", 0, KEY_ALL_ACCESS, &key) ==
              ERROR_SUCCESS,
          "open for all access");
    check(queryString(key, u"Caption") == u"읽기 전용", "read the value");
    check(subkeyNames(key) == Names{u"Sub"}, "enumerate subkeys");
    check(setDword(key, u"n", 1) == ERROR_ACCESS_DENIED, "set value refused");
    check(RegDeleteValueW(key, u"Caption") == ERROR_ACCESS_DENIED, "delete value refused");
    check(RegDeleteTreeW(key, u"Sub") == ERROR_ACCESS_DENIED, "delete tree refused");
    HKEY sub = nullptr;
    check(RegCreateKeyExW(key, u"Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr) ==
              ERROR_SUCCESS,
          "create of an existing key opens it");
    RegCloseKey(sub);
    check(RegCreateKeyExW(key, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr) ==
              ERROR_ACCESS_DENIED,
          "create of a new key refused");
    check(queryString(key, u"Caption") == u"읽기 전용", "value still there");
    RegCloseKey(key);
    return failures;
}

class RegistryReadOnlyHiveTest : public RegistryTest, public ::testing::WithParamInterface<bool>
{};

TEST_P(RegistryReadOnlyHiveTest, ServesReadsAndRefusesWrites)
{
    DIRECT_HIVE_ONLY();
    // The parameter keeps or removes the WAL files, so that both ways of reading described below
    // are covered.
    const bool keepWalFiles = GetParam();
    {
        // The braces close the key before closeStore() is called.
        Key key = createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Product");
        ASSERT_EQ(setString(key, u"Caption", u"읽기 전용"), ERROR_SUCCESS);
        createKey(key, u"Sub");
    }
    registry::closeStore();
    const std::string hive = machineHive();
    const std::string folder = std::filesystem::path(hive).parent_path();
    // The WAL files stay when the store closes, so that readers who cannot create them can
    // read the live hive; without them a reader falls back to a snapshot of the file.
    ASSERT_TRUE(exists(hive + "-wal"));
    ASSERT_TRUE(exists(hive + "-shm"));
    // Removed while the store is closed, so no connection of this process is using them.
    if (!keepWalFiles) {
        std::filesystem::remove(hive + "-wal");
        std::filesystem::remove(hive + "-shm");
    }
    // Taken after the preparations, so any difference at the end comes from the child.
    const std::string before = test::readFile(hive);
    if (geteuid() == 0) {
        // The child runs as nobody: it may pass through the folders and read the files only.
        for (const std::string& path : {m_folder.root(), m_folder.programFolder(), folder})
            ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    } else {
        // Without root the child runs as the same user and owns these files, so the write bits
        // have to go: 0444 protects the hive, and 0555 stops new files beside it.
        ASSERT_EQ(chmod(hive.c_str(), 0444), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    }
    auto child = test::spawnChild("readOnlyHive", {hive, userHive()});
    EXPECT_EQ(child.waitExit(), 0);
    EXPECT_EQ(test::readFile(hive), before);
}

INSTANTIATE_TEST_SUITE_P(WalFiles, RegistryReadOnlyHiveTest, ::testing::Bool());

TEST_F(RegistryTest, DamagedHiveGivesBadDbAndIsLeftAlone)
{
    const std::string hive = machineHive();
    const std::string garbage = "this is not a database, just some bytes\n" + std::string(600, 'x');
    // Written ahead of the first registry call of this test, so that the first open already meets
    // the damaged file.
    ASSERT_TRUE(test::writeFile(hive, garbage));
    Key key;
    DWORD size = 0;
    char16_t name[16];
    EXPECT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE", key), ERROR_BADDB);
    // Even the root does not open, unlike the root of a hive that is merely missing.
    EXPECT_EQ(openKey(HKEY_LOCAL_MACHINE, nullptr, key), ERROR_BADDB);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, key.out(), nullptr),
              ERROR_BADDB);
    // The classes, users and current config trees live in the machine hive too, so they fail with
    // it.
    EXPECT_EQ(RegQueryValueExW(HKEY_CLASSES_ROOT, u"x", nullptr, nullptr, nullptr, &size),
              ERROR_BADDB);
    EXPECT_EQ(setDword(HKEY_LOCAL_MACHINE, u"x", 1), ERROR_BADDB);
    EXPECT_EQ(RegDeleteValueW(HKEY_USERS, u"x"), ERROR_BADDB);
    EXPECT_EQ(RegEnumKeyW(HKEY_CURRENT_CONFIG, 0, name, 16), ERROR_BADDB);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE"), ERROR_BADDB);
    registry::closeStore(); // a fresh connection finds it damaged again
    EXPECT_EQ(setDword(HKEY_LOCAL_MACHINE, u"x", 1), ERROR_BADDB);

    // Neither the refused writes nor the second connection may repair or replace the file, and no
    // WAL file may appear beside it.
    EXPECT_EQ(test::readFile(hive), garbage);
    EXPECT_FALSE(exists(hive + "-wal"));
    // The log has to name the file, because the code alone does not tell which hive is damaged.
    const auto lines = debug::recentLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(hive) != std::string::npos && line.find("damaged") != std::string::npos;
    }));
    // The other hive is not affected.
    EXPECT_EQ(setDword(createKey(HKEY_CURRENT_USER, u"Fine"), u"x", 1), ERROR_SUCCESS);
}

// ---- views ----

// /proc/cpuinfo read the simple way, to check the view against.
struct CpuFacts
{
    unsigned count = 0;
    std::string modelName, vendor;
    // Kept as text, since they are only put together into the Identifier string.
    std::string family, model, stepping;
};

CpuFacts readCpuFacts()
{
    CpuFacts facts;
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    auto valueOf = [&] {
        // The value starts two characters behind the colon, after the blank. A line that ends at
        // the colon gives an empty string instead of a substr() out of range.
        const auto colon = line.find(':');
        return colon == std::string::npos || colon + 2 > line.size() ? std::string()
                                                                     : line.substr(colon + 2);
    };
    while (std::getline(in, line)) {
        if (line.rfind("processor", 0) == 0)
            ++facts.count;
        // From the second processor on, lines are only counted, so the other fields describe the
        // first one.
        if (facts.count != 1)
            continue;
        // The tab in the test for "model" further down tells that field from "model name", which
        // begins with the same word.
        if (line.rfind("model name", 0) == 0)
            facts.modelName = valueOf();
        else if (line.rfind("vendor_id", 0) == 0)
            facts.vendor = valueOf();
        else if (line.rfind("cpu family", 0) == 0)
            facts.family = valueOf();
        else if (line.rfind("model\t", 0) == 0)
            facts.model = valueOf();
        else if (line.rfind("stepping", 0) == 0)
            facts.stepping = valueOf();
    }
    return facts;
}

TEST_F(RegistryTest, ProcessorViewShowsProcCpuInfo)
{
    const CpuFacts facts = readCpuFacts();
    ASSERT_GT(facts.count, 0u);
    Key processors;
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor",
                      processors, KEY_READ),
              ERROR_SUCCESS);
    const Names names = subkeyNames(processors);
    EXPECT_EQ(names.size(), facts.count);
    // The names are numbers sorted as text, so 10 stands before 2.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_NE(std::find(names.begin(), names.end(), u"0"), names.end());

    Key first;
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"hardware\\description\\system\\centralprocessor\\0",
                      first, KEY_READ),
              ERROR_SUCCESS);
    EXPECT_EQ(queryString(first, u"ProcessorNameString"), W(facts.modelName));
    EXPECT_EQ(queryString(first, u"VendorIdentifier"), W(facts.vendor));
    EXPECT_EQ(queryString(first, u"Identifier"), W("x86 Family " + facts.family + " Model " +
                                                   facts.model + " Stepping " + facts.stepping));
    DWORD type = 0;
    const auto mhz = queryBytes(first, u"~MHz", &type);
    ASSERT_TRUE(mhz);
    EXPECT_EQ(type, REG_DWORD);
    ASSERT_EQ(mhz->size(), 4u);
    // The clock speed can change between two reads, so the test does not compare the number. The
    // four bytes joined by OR are 0 only when the whole DWORD is 0.
    EXPECT_NE((*mhz)[0] | (*mhz)[1] | (*mhz)[2] | (*mhz)[3], 0);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(first, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // The name string, the vendor, the identifier and the speed. The count and the enumeration
    // must agree.
    EXPECT_EQ(values, 4u);
    EXPECT_EQ(valueNames(first).size(), 4u);
    // The A calls convert view strings like stored ones.
    char vendor[64];
    DWORD vendorSize = sizeof vendor;
    ASSERT_EQ(RegQueryValueExA(first, "VendorIdentifier", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(vendor), &vendorSize),
              ERROR_SUCCESS);
    // The string is built up to the first NUL, so this also shows that the A call stored one.
    EXPECT_EQ(std::string(vendor), facts.vendor);

    // Read-only, even through a handle with all access.
    Key writable;
    ASSERT_EQ(openKey(processors, u"0", writable), ERROR_SUCCESS);
    Key sub;
    EXPECT_EQ(setDword(writable, u"~MHz", 1), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(writable, u"Identifier"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCreateKeyExW(writable, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, sub.out(),
                              nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0"),
        ERROR_ACCESS_DENIED);
    EXPECT_EQ(
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor"),
        ERROR_ACCESS_DENIED);
    // A processor number that is too high is a key that does not exist, not a refused one.
    EXPECT_EQ(openKey(processors, u"9999", sub), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(queryString(first, u"Identifier").substr(0, 4), u"x86 ");
}

TEST_F(RegistryTest, KeysAboveAViewExistWithoutBeingStored)
{
    // Nothing is stored yet. HARDWARE is listed because the path of the processor view leads
    // through it.
    EXPECT_EQ(subkeyNames(HKEY_LOCAL_MACHINE), Names{u"HARDWARE"});
    Key system;
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System", system, KEY_READ),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeyNames(system), Names{u"CentralProcessor"});
    EXPECT_FALSE(exists(machineHive())); // nothing was written for it
    Key central;
    ASSERT_EQ(openKey(system, u"CentralProcessor\\0", central, KEY_READ), ERROR_SUCCESS);
    EXPECT_NE(queryString(central, u"VendorIdentifier"), u"<missing>");

    // Stored keys beside the view list together with it; deleting them leaves the view.
    createKey(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\BIOS");
    createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE");
    EXPECT_EQ(subkeyNames(HKEY_LOCAL_MACHINE), (Names{u"HARDWARE", u"SOFTWARE"}));
    // This handle was opened before BIOS was stored and still lists it, so stored keys and the
    // view are put together at each call.
    EXPECT_EQ(subkeyNames(system), (Names{u"BIOS", u"CentralProcessor"}));
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System"),
              ERROR_ACCESS_DENIED);
    // Takes the stored BIOS key and leaves the view, whose keys are not in the hive. Deleting the
    // view's own key, as in the test before, is denied.
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"HARDWARE"), ERROR_SUCCESS);
    EXPECT_EQ(subkeyNames(system), Names{u"CentralProcessor"});
    Key again;
    EXPECT_EQ(openKey(system, u"CentralProcessor\\0", again, KEY_READ), ERROR_SUCCESS);
}

TEST(RegistryViews, ParseCpuInfo)
{
    // The second processor lacks the family, model, stepping and speed, and the last line has no
    // colon, so both incomplete and useless input are covered.
    const std::string text = "processor\t: 0\n"
                             "vendor_id\t: GenuineIntel\n"
                             "cpu family\t: 6\n"
                             "model\t\t: 85\n"
                             "model name\t: Intel(R) Xeon(R) Gold 6248 CPU @ 2.50GHz\n"
                             "stepping\t: 7\n"
                             "cpu MHz\t\t: 2493.6\n"
                             "\n"
                             "processor\t: 1\n"
                             "vendor_id\t: GenuineIntel\n"
                             "model name\t: Other\n"
                             "\n"
                             "not a field\n";
    const auto processors = registry::parseCpuInfo(text);
    ASSERT_EQ(processors.size(), 2u);
    EXPECT_EQ(processors[0].index, 0u);
    EXPECT_EQ(processors[0].vendor, "GenuineIntel");
    EXPECT_EQ(processors[0].modelName, "Intel(R) Xeon(R) Gold 6248 CPU @ 2.50GHz");
    // Rounded and not cut off: 2493.6 gives 2494.
    EXPECT_EQ(processors[0].mhz, 2494u);
    EXPECT_TRUE(processors[0].hasIdentity);
    EXPECT_EQ(registry::processorIdentifier(processors[0]), u"x86 Family 6 Model 85 Stepping 7");
    EXPECT_EQ(processors[1].index, 1u);
    // The identifier needs the family, model and stepping, and this processor has none of them.
    EXPECT_FALSE(processors[1].hasIdentity);
    EXPECT_EQ(processors[1].mhz, 0u);

    // Fields the text lacks are left out of the key instead of shown empty.
    auto view = registry::makeProcessorView([&] { return text; });
    std::vector<registry::ViewValue> values;
    // Paths are relative to the key the view is mounted at, so u"1" is the second processor.
    ASSERT_EQ(view->listValues({u"1"}, values), ERROR_SUCCESS);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].name, u"ProcessorNameString");
    EXPECT_EQ(values[1].name, u"VendorIdentifier");
    ASSERT_EQ(view->listValues({u"0"}, values), ERROR_SUCCESS);
    // The vector still held two values, so a size of 4 and not 6 shows that its content is
    // replaced.
    EXPECT_EQ(values.size(), 4u);
    EXPECT_EQ(view->keyExists({u"2"}), ERROR_FILE_NOT_FOUND);
    // A processor has values but no subkeys.
    EXPECT_EQ(view->keyExists({u"0", u"x"}), ERROR_FILE_NOT_FOUND);
}

// A writable view kept in memory, standing for views backed by files.
class MemoryView : public registry::ViewProvider
{
public:
    // The view is one key without subkeys, and the empty path names that key itself.
    LONG keyExists(const registry::KeyPath& path) override
    {
        return path.empty() ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    }
    LONG listSubkeys(const registry::KeyPath& path, std::vector<std::u16string>& names) override
    {
        // Cleared first, because the caller may pass a vector that still holds names.
        names.clear();
        return keyExists(path);
    }
    LONG listValues(const registry::KeyPath& path,
                    std::vector<registry::ViewValue>& values) override
    {
        // Filled for unknown paths as well, so the caller has to look at the returned code before
        // using the values.
        values = m_values;
        return keyExists(path);
    }
    // Replaces the entry whose name matches without case, so that a name is held once, or adds a
    // new one. The whole entry is replaced, so the latest spelling wins here, while a stored key
    // keeps the first.
    LONG writeValue(const registry::KeyPath&, const registry::ViewValue& value) override
    {
        const auto known = std::find_if(m_values.begin(), m_values.end(), [&](const auto& v) {
            return text::equalsIgnoreCase(v.name, value.name);
        });
        if (known != m_values.end())
            *known = value;
        else
            m_values.push_back(value);
        return ERROR_SUCCESS;
    }
    LONG deleteValue(const registry::KeyPath&, std::u16string_view name) override
    {
        // erase_if returns how many entries went. With 0 the answer is the same code that a
        // missing stored value gives.
        const auto n = std::erase_if(m_values, [&](const registry::ViewValue& v) {
            return text::equalsIgnoreCase(v.name, name);
        });
        return n ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    }
    // Public, so that a test can see exactly what reached the view.
    std::vector<registry::ViewValue> m_values;
};

TEST_F(RegistryTest, WritableViewsAreServedByTheNormalCalls)
{
    // Declared before the view that refers to it, so it is destroyed after it.
    MemoryView memory;
    registry::ScopedView view(registry::Tree::CurrentUser,
                              u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", memory);
    Key run = createKey(HKEY_CURRENT_USER, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
    const std::string command = "/usr/bin/프로그램 --hide";
    ASSERT_EQ(RegSetValueExA(run, "Tray", 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                             static_cast<DWORD>(command.size() + 1)),
              ERROR_SUCCESS);
    ASSERT_EQ(memory.m_values.size(), 1u);
    // The A call's text arrives converted: a view gets UTF-16LE with its NUL, the same form in
    // which the hive stores strings.
    EXPECT_EQ(memory.m_values[0].data, wideBytes(W(command) + u'\0'));
    EXPECT_EQ(queryString(run, u"TRAY"), W(command));
    EXPECT_EQ(valueNames(run), Names{u"Tray"});
    EXPECT_EQ(RegDeleteValueW(run, u"tray"), ERROR_SUCCESS);
    EXPECT_TRUE(memory.m_values.empty());

    // The stored sibling key and the view list together; nothing of the view is stored.
    createKey(HKEY_CURRENT_USER, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunFile");
    Key current;
    ASSERT_EQ(openKey(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion", current),
              ERROR_SUCCESS);
    // RunFile begins with the name of the view's key but is another key. Comparing paths by their
    // first letters alone would send it to the view.
    EXPECT_EQ(subkeyNames(current), (Names{u"Run", u"RunFile"}));
    Key readOnly;
    ASSERT_EQ(openKey(current, u"Run", readOnly, KEY_READ), ERROR_SUCCESS);
    // The rights of the handle are checked for views too, and the view must not be called at all.
    EXPECT_EQ(setDword(readOnly, u"x", 1), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(memory.m_values.empty());
}

// ---- concurrency ----

TEST_F(RegistryTest, ThreadsShareTheConnection)
{
    constexpr int kThreads = 4, kValues = 50;
    std::vector<std::thread> threads;
    // One counter for each thread, so that no two threads write the same one and no lock is
    // needed.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // t is copied, since the loop changes it while the thread runs. failures is shared by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([t, &failures] {
            Key key = createKey(HKEY_CURRENT_USER, u"Threads");
            for (int i = 0; i < kValues; ++i) {
                // Names such as t2-17 are unique across the threads, so a lost write lowers the
                // total of 4 * 50 = 200.
                const std::u16string name = W(text::format("t%d-%d", t, i));
                if (setDword(key, name.c_str(), static_cast<DWORD>(i)) != ERROR_SUCCESS ||
                    !queryBytes(key, name.c_str()))
                    ++failures[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    Key key;
    ASSERT_EQ(openKey(HKEY_CURRENT_USER, u"Threads", key), ERROR_SUCCESS);
    EXPECT_EQ(valueNames(key).size(), static_cast<std::size_t>(kThreads * kValues));
}

TEST_F(RegistryTest, AForkedChildUsesItsOwnConnection)
{
    Key key = createKey(HKEY_CURRENT_USER, u"Forked");
    ASSERT_EQ(setDword(key, u"parent", 1), ERROR_SUCCESS);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The handle comes from the parent and has to work in the child as well.
        const bool ok = setDword(key, u"child", 2) == ERROR_SUCCESS && queryBytes(key, u"parent");
        // Ends the child here, without the rest of the test and without the exit handlers it
        // inherited.
        _exit(ok ? 0 : 1);
    }
    EXPECT_EQ(test::Child(pid).waitExit(), 0);
    // The parent's connection has to see the value the child wrote, placed behind its own.
    EXPECT_EQ(valueNames(key), (Names{u"parent", u"child"}));
    EXPECT_EQ(setDword(key, u"after", 3), ERROR_SUCCESS);
}

// Takes the two hive paths, the number of this child and the count of values. Each value repeats
// its name: child2-007 holds 2:7, so the parent can tell a mixed-up value from a right one.
QZ_TEST_CHILD(writeValues)
{
    registry::overrideHivePaths(arguments.at(0), arguments.at(1));
    const int child = std::stoi(arguments.at(2));
    const int count = std::stoi(arguments.at(3));
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Concurrent", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr);
    // Stops at the first error, so that its code is the one reported. If the key could not be
    // created, the loop does not run at all.
    for (int i = 0; i < count && rc == ERROR_SUCCESS; ++i) {
        const std::u16string name = W(text::format("child%d-%03d", child, i));
        rc = setString(key, name.c_str(), W(text::format("%d:%d", child, i)));
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS)
        std::fprintf(stderr, "writeValues: error %d\n", rc);
    return rc == ERROR_SUCCESS ? 0 : 1;
}

TEST_F(RegistryTest, ProcessesWritingTheSameKeyLoseNothing)
{
    constexpr int kChildren = 4, kValues = 200;
    // The children also race to create the hive file and the key.
    ASSERT_FALSE(exists(machineHive()));
    std::vector<test::Child> children;
    for (int c = 0; c < kChildren; ++c)
        children.push_back(
            test::spawnChild("writeValues", {machineHive(), userHive(), std::to_string(c),
                                             std::to_string(kValues)}));
    for (auto& child : children)
        EXPECT_EQ(child.waitExit(60000), 0);

    Key key;
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Concurrent", key, KEY_READ), ERROR_SUCCESS);
    const Names names = valueNames(key);
    // 4 children with 200 values each give 800.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kChildren * kValues));
    for (int c = 0; c < kChildren; ++c) {
        // Each child's values keep its own order.
        std::vector<int> order;
        // The number starts at the eighth character, behind "child", one digit and the dash:
        // child2-007 gives 7. This relies on child numbers below 10.
        for (const auto& name : names)
            if (name.rfind(W(text::format("child%d-", c)), 0) == 0)
                order.push_back(std::stoi(U8(name.substr(7))));
        EXPECT_EQ(order.size(), static_cast<std::size_t>(kValues));
        // Values are listed in the order they were first set. The children mix with each other,
        // but within one child the numbers must rise.
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
        // The first, a middle and the last value: 0, 100 and 199.
        for (const int i : {0, kValues / 2, kValues - 1}) {
            const std::u16string name = W(text::format("child%d-%03d", c, i));
            EXPECT_EQ(queryString(key, name.c_str()), W(text::format("%d:%d", c, i)));
        }
    }
    EXPECT_EQ(subkeyNames(HKEY_LOCAL_MACHINE), (Names{u"HARDWARE", u"SOFTWARE"}));
}

// ---- the machine hive in two layers ----

// The system part of a system installation, as root's installer and service leave it.
void writeSystemPart()
{
    // Has to run while no overlay is set, or the keys would land there. The tests below count on
    // this layout: A and B in Product, x in S1, and an empty S2.
    Key product = createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Product");
    ASSERT_EQ(setString(product, u"A", u"system"), ERROR_SUCCESS);
    ASSERT_EQ(setDword(product, u"B", 1), ERROR_SUCCESS);
    Key first = createKey(product, u"S1");
    ASSERT_EQ(setDword(first, u"x", 7), ERROR_SUCCESS);
    createKey(product, u"S2");
}

TEST_F(RegistryTest, AUsersWritesGoToItsOverlayAndHideNothingOfTheSystemPartFromOthers)
{
    DIRECT_HIVE_ONLY();
    writeSystemPart();
    const std::string system = machineHive();
    const std::string overlay = m_folder.home() + "/.config/brevanthorix/machine.db";
    // From here on the machine hive has two layers. Reads combine them, and writes go to the
    // overlay.
    registry::overrideHivePaths(system, userHive(), overlay);
    EXPECT_EQ(registry::machineOverlayPath(), overlay);
    const std::string before = test::readFile(system);

    Key product;
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Product", product), ERROR_SUCCESS);
    EXPECT_EQ(queryString(product, u"A"), u"system");
    EXPECT_EQ(subkeyNames(product), (Names{u"S1", u"S2"}));
    EXPECT_FALSE(exists(overlay)); // reads make nothing

    // Changes of values: the overlay's data in the system part's order, then its own.
    ASSERT_EQ(setString(product, u"a", u"mine"), ERROR_SUCCESS);
    ASSERT_EQ(setDword(product, u"C", 3), ERROR_SUCCESS);
    EXPECT_EQ(queryString(product, u"A"), u"mine");
    // "A" keeps the place and spelling of the system part although it was set as "a". C exists in
    // the overlay alone and comes last.
    EXPECT_EQ(valueNames(product), (Names{u"A", u"B", u"C"}));
    // The system part still holds B and must not change, so the overlay has to hide it.
    ASSERT_EQ(RegDeleteValueW(product, u"B"), ERROR_SUCCESS);
    LONG rc = 0;
    EXPECT_FALSE(queryBytes(product, u"B", nullptr, &rc));
    EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(product, u"B"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(valueNames(product), (Names{u"A", u"C"}));
    ASSERT_EQ(setDword(product, u"B", 2), ERROR_SUCCESS); // set again: seen again
    // B is back in its place from the system part. In a single hive a value that was deleted and
    // set again would come last.
    EXPECT_EQ(valueNames(product), (Names{u"A", u"B", u"C"}));
    ASSERT_EQ(RegDeleteValueW(product, u"C"), ERROR_SUCCESS);

    // Keys: a deleted key is gone with what is below it, and comes back empty.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Product"), ERROR_ACCESS_DENIED);
    // S1 lives in the system part and can only be hidden, together with the x inside it.
    ASSERT_EQ(RegDeleteTreeW(product, u"S1"), ERROR_SUCCESS);
    Key gone;
    EXPECT_EQ(openKey(product, u"S1", gone), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(subkeyNames(product), (Names{u"S2"}));
    DWORD disposition = 0;
    Key again = createKey(product, u"S1\\Deeper", KEY_ALL_ACCESS, &disposition);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    Key first;
    ASSERT_EQ(openKey(product, u"S1", first), ERROR_SUCCESS);
    EXPECT_TRUE(valueNames(first).empty()); // the system part's "x" stays hidden
    EXPECT_EQ(subkeyNames(first), (Names{u"Deeper"}));
    ASSERT_EQ(RegDeleteKeyW(first, u"Deeper"), ERROR_SUCCESS);
    // Removing just the overlay's S1 would uncover the one in the system part, so the deletion has
    // to go on hiding it.
    ASSERT_EQ(RegDeleteKeyW(product, u"S1"), ERROR_SUCCESS); // no overlay mark may bring x back
    EXPECT_EQ(openKey(product, u"S1", gone), ERROR_FILE_NOT_FOUND);
    // The handle named the S1 that was just deleted, so it must not fall through to the key of
    // that name in the system part.
    EXPECT_EQ(setDword(first, u"y", 1), ERROR_KEY_DELETED);

    DWORD subKeys = 0, values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(product, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                               &values, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // S2 is the one subkey left, and the values are A and B, as C was deleted above.
    EXPECT_EQ(subKeys, 1u);
    EXPECT_EQ(values, 2u);
    // The contents of a key go, the key stays.
    ASSERT_EQ(RegDeleteTreeW(product, nullptr), ERROR_SUCCESS);
    // The system part still has A, B and S2, so an empty key here means that all of them are
    // hidden.
    EXPECT_TRUE(valueNames(product).empty());
    EXPECT_TRUE(subkeyNames(product).empty());
    ASSERT_EQ(setDword(product, u"after", 1), ERROR_SUCCESS);
    EXPECT_EQ(valueNames(product), (Names{u"after"}));
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Product"), ERROR_SUCCESS);
    EXPECT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Product", gone), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(subkeyNames(HKEY_LOCAL_MACHINE), (Names{u"HARDWARE", u"SOFTWARE"}));

    EXPECT_EQ(test::readFile(system), before); // the system part never changed
    EXPECT_EQ((std::filesystem::status(overlay).permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Its owner still sees the system part as it was.
    product.reset();
    first.reset();
    again.reset();
    // Without a third path, the overlay depends on who runs. The owner of the system part gets
    // none, as checked below, while the child in the next test gets one in its own configuration
    // folder.
    registry::overrideHivePaths(system, userHive());
    EXPECT_EQ(registry::machineOverlayPath(), "");
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Product", product), ERROR_SUCCESS);
    EXPECT_EQ(queryString(product, u"A"), u"system");
    EXPECT_EQ(valueNames(product), (Names{u"A", u"B"}));
    EXPECT_EQ(subkeyNames(product), (Names{u"S1", u"S2"}));
}

// The exit code names the step that failed: 90 the change of user, 91 the overlay's path, 92
// creating the key, 93 writing the value or reading it back.
QZ_TEST_CHILD(strangerWritesTheMachineHive)
{
    // A user of a system installation: the program folder is root's, not the user's.
    const uid_t stranger = static_cast<uid_t>(std::stoul(arguments.at(2)));
    if (setgroups(0, nullptr) != 0 || setresgid(stranger, stranger, stranger) != 0 ||
        setresuid(stranger, stranger, stranger) != 0)
        return 90;
    ::setenv("XDG_CONFIG_HOME", arguments.at(3).c_str(), 1);
    // XDG_CONFIG_HOME is set before this, because the overlay's path is expected below that
    // folder.
    registry::overrideHivePaths(arguments.at(0), arguments.at(1));
    if (registry::machineOverlayPath() != arguments.at(3) + "/brevanthorix/machine.db")
        return 91;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Calderwyn\\BrevanthorixFree\\Engine", 0,
                        nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return 92;
    const LONG rc = setString(key, u"SystemDatabase", u"/home/member/sigs");
    const bool seen = queryString(key, u"SystemDatabase") == u"/home/member/sigs";
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && seen ? 0 : 93;
}

TEST_F(RegistryTest, AnotherUsersWritesNeverReachTheSystemPart)
{
    DIRECT_HIVE_ONLY();
    if (geteuid() != 0)
        GTEST_SKIP() << "another user needs root";
    writeSystemPart();
    registry::closeStore();
    const std::string config = m_folder.root() + "/stranger-config";
    ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
    // Root made the folder with mode 0700, so without a new owner the child could not even enter
    // it.
    ASSERT_EQ(::chown(config.c_str(), 54321, 54321), 0);
    // Others may pass through and read, but not write, so the system part is visible to the child
    // and closed to its changes.
    for (const std::string& path : {m_folder.root(), m_folder.programFolder()})
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    const std::string before = test::readFile(machineHive());
    auto child = test::spawnChild("strangerWritesTheMachineHive",
                                  {machineHive(), userHive(), "54321", config});
    EXPECT_EQ(child.waitExit(), 0);
    EXPECT_EQ(test::readFile(machineHive()), before);
    EXPECT_TRUE(exists(config + "/brevanthorix/machine.db"));
    // Root reads the system part alone. The key exists only in the child's overlay and must not be
    // found here.
    Key engine;
    EXPECT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Calderwyn\\BrevanthorixFree\\Engine", engine),
              ERROR_FILE_NOT_FOUND);
}

// Root uses a hive only when root alone can write it, and the folders above it.
TEST_F(RegistryTest, RootTakesNothingFromAHiveOthersCanWrite)
{
    DIRECT_HIVE_ONLY();
    if (geteuid() != 0)
        GTEST_SKIP() << "the rule of root's own inputs needs root";
    const std::string hive = machineHive();
    const std::string folder = std::filesystem::path(hive).parent_path();
    struct Case
    {
        const char* what;
        std::function<void()> plant;
        std::function<void()> undo;
    };
    // Each case breaks one condition and then restores it, so the cases do not depend on each
    // other. ASSERT works inside these lambdas because they return nothing. It would end only the
    // lambda, not the test.
    const Case cases[] = {
        {"a group-writable hive", [&] { ASSERT_EQ(::chmod(hive.c_str(), 0664), 0); },
         [&] { ::chmod(hive.c_str(), 0644); }},
        {"a member's hive", [&] { ASSERT_EQ(::chown(hive.c_str(), 54321, 54321), 0); },
         [&] { ASSERT_EQ(::chown(hive.c_str(), 0, 0), 0); }},
        {"a member's WAL file",
         [&] { ASSERT_EQ(::chown((hive + "-wal").c_str(), 54321, 54321), 0); },
         [&] { ASSERT_EQ(::chown((hive + "-wal").c_str(), 0, 0), 0); }},
        {"a group-writable folder", [&] { ASSERT_EQ(::chmod(folder.c_str(), 0775), 0); },
         [&] { ::chmod(folder.c_str(), 0755); }},
    };
    {
        // Creates the hive and its WAL file, which the cases then change. The braces close the
        // handle before the first closeStore().
        Key engine = createKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Engine");
        ASSERT_EQ(setString(engine, u"SystemDatabase", u"/var/lib/clamav"), ERROR_SUCCESS);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Closed before the change and again before it is undone, so that the hive is opened
        // afresh under the rights of the moment.
        registry::closeStore();
        c.plant();
        Key engine;
        // For reads a refused hive looks like a missing one. Writes differ: a missing hive would
        // be created, while here the write is denied.
        EXPECT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Engine", engine), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(setDword(HKEY_LOCAL_MACHINE, u"n", 1), ERROR_ACCESS_DENIED);
        // The log tells a refused hive from an absent one, which the code of the failed open does
        // not.
        const auto lines = debug::recentLines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find("root does not use the hive " + hive) != std::string::npos;
        }));
        registry::closeStore();
        c.undo();
        // With the rights restored the value is back, so the refused write neither replaced the
        // hive nor emptied it.
        ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Engine", engine), ERROR_SUCCESS);
        EXPECT_EQ(queryString(engine, u"SystemDatabase"), u"/var/lib/clamav");
    }
}

} // namespace
