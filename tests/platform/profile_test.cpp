/*
 * Runs the private profile calls on settings files in temporary folders: odd input, defaults,
 * buffer cuts, name lists, integers and rewriting. readA and readW own the buffers and return as
 * much as the call reported, writeA passes its arguments through, and utf16File builds UTF-16
 * input. Tests that write compare the whole file afterwards, because a write must leave the other
 * lines, the encoding and the mode alone. Two child bodies write from separate processes, one
 * without root's rights and one in competition with its siblings.
 */
#include "platform/profile.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace qz {
namespace {

// Builds a little-endian file with its byte order mark. The low byte of each unit goes first, so
// U+D55C becomes 5C D5.
std::string utf16File(std::u16string_view content)
{
    std::string bytes = "\xFF\xFE";
    for (const char16_t c : content) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

// Cuts the result at the returned count and not at the first NUL, so that lists with NULs inside
// stay whole. The X filling makes a count without matching data visible. The buffer has one
// element more than the call is told of.
std::string readA(const std::string& file, const char* section, const char* key,
                  const char* defaultValue = "DEF", DWORD size = 260)
{
    std::vector<char> buffer(size + 1, 'X');
    const DWORD n =
        GetPrivateProfileStringA(section, key, defaultValue, buffer.data(), size, file.c_str());
    return std::string(buffer.data(), n);
}

// The wide twin of readA. The size counts UTF-16 units here, not bytes.
std::u16string readW(const std::string& file, const char16_t* section, const char16_t* key,
                     const char16_t* defaultValue = u"DEF", DWORD size = 260)
{
    std::vector<char16_t> buffer(size + 1, u'X');
    const DWORD n =
        GetPrivateProfileStringW(section, key, defaultValue, buffer.data(), size, W(file).c_str());
    return std::u16string(buffer.data(), n);
}

// A null value deletes the key, and a null key deletes the whole section.
BOOL writeA(const std::string& file, const char* section, const char* key, const char* value)
{
    return WritePrivateProfileStringA(section, key, value, file.c_str());
}

struct LineCase
{
    std::string content;
    const char* section;
    const char* key;
    std::string expected;
};

TEST(Profile, ReadsOddFiles)
{
    // DEF in the last column means that the key was not found, since both readers use it as their
    // default. Quotes come off as a matching pair, so an open or mixed quote stays part of the
    // value. Of two equal keys the first wins. A section that appears twice is searched as one,
    // which is how L is found in the second [S].
    const LineCase cases[] = {
        {"[S]\nK=V\n", "S", "K", "V"},
        {"K=V\n[S]\nX=1\n", "S", "K", "DEF"}, // a key before any section header is ignored
        {"[S]\n\n\nK=V\n", "S", "K", "V"},
        {"[S]\nK=a=b=c\n", "S", "K", "a=b=c"},
        {"[S]\n  K  =  v a l  \n", "S", "K", "v a l"},
        {"[S]\n\tK\t=\tv\t\n", "S", "K", "v"},
        {"[S]\nK=\"  q  \"\n", "S", "K", "  q  "},
        {"[S]\nK='single'\n", "S", "K", "single"},
        {"[S]\nK=\"open\n", "S", "K", "\"open"},
        {"[S]\nK=\"mixed'\n", "S", "K", "\"mixed'"},
        {"[S]\nK=first\nk=second\n", "S", "K", "first"},
        {"[scan]\nmethod=2\n", "SCAN", "METHOD", "2"},
        {"[S]\nK\n", "S", "K", "DEF"},
        {"[S]\n;K=v\n", "S", "K", "DEF"},
        {"[S]\n  ;K=v\n", "S", "K", "DEF"},
        {"[S]\r\nK=v\r\n", "S", "K", "v"},
        {"[S]\nK=\xEB\xB9\xA0\xEB\xA5\xB8 \xEA\xB2\x80\xEC\x82\xAC\n", "S", "K",
         "\xEB\xB9\xA0\xEB\xA5\xB8 \xEA\xB2\x80\xEC\x82\xAC"}, // "빠른 검사"
        {"  [ S ]  \nK=v\n", "S", "K", "v"},
        {"[S] ; note\nK=v\n", "S", "K", "v"},
        {"[S]\nK=\n", "S", "K", ""},
        {"[S]\nK=v", "S", "K", "v"},
        {"[T]\nK=v\n[S]\nX=1\n", "S", "K", "DEF"},
        {"[S]\nK=1\n[T]\nL=0\n[S]\nL=2\n", "S", "L", "2"},
        {"[S]\nK=a ; not a comment\n", "S", "K", "a ; not a comment"},
        {"\xEF\xBB\xBF[S]\nK=v\n", "S", "K", "v"},
        {utf16File(u"[S]\r\nK=\uD55C\uAE00\r\n"), "S", "K", "\xED\x95\x9C\xEA\xB8\x80"},
        {"", "S", "K", "DEF"},
    };
    test::TempFolder temp;
    const std::string file = temp.file("odd.ini");
    for (const auto& c : cases) {
        // The same path is rewritten for each case and read at once, so a reader that kept content
        // by file name alone would answer with the previous case.
        ASSERT_TRUE(test::writeFile(file, c.content));
        EXPECT_EQ(readA(file, c.section, c.key), c.expected) << c.content;
        EXPECT_EQ(readW(file, W(c.section).c_str(), W(c.key).c_str()), W(c.expected)) << c.content;
    }
}

TEST(Profile, DefaultHandling)
{
    test::TempFolder temp;
    const std::string missing = temp.file("missing.ini");
    EXPECT_EQ(readA(missing, "SCAN", "METHOD", "2"), "2");
    // A null default counts as an empty string.
    EXPECT_EQ(readA(missing, "SCAN", "METHOD", nullptr), "");
    EXPECT_EQ(readA(missing, "SCAN", "METHOD", "  TRUE  \t"), "  TRUE"); // trailing blanks only
    EXPECT_EQ(readW(missing, u"SCAN", u"METHOD", u"\uC5C6\uC74C "), u"\uC5C6\uC74C");
    EXPECT_EQ(readA(temp.path(), "SCAN", "METHOD", "x"), "x"); // a folder is no settings file
    char buffer[8] = "XXXXXXX";
    // Without a file name the default is copied as well. The returned 1 leaves out the NUL.
    EXPECT_EQ(GetPrivateProfileStringA("S", "K", "D", buffer, 8, nullptr), 1u);
    EXPECT_STREQ(buffer, "D");
    EXPECT_EQ(GetPrivateProfileIntA("S", "K", 20, missing.c_str()), 20u);
}

TEST(Profile, BufferCuts)
{
    test::TempFolder temp;
    const std::string file = temp.file("QzFree.ini");
    ASSERT_TRUE(test::writeFile(file, "[SCAN]\nLONG=ABCDEFGHIJKLMNOP\nHEUR=FALSE\n"
                                      "[Exception]\nMax=12345\n"
                                      "[KR]\nV=\xED\x95\x9C\xEA\xB8\x80\n"));
    // The size includes the NUL, so 10 leaves room for nine characters and the call returns 9.
    EXPECT_EQ(readA(file, "SCAN", "LONG", "", 10), "ABCDEFGHI"); // the 10-character buffers
    EXPECT_EQ(readW(file, u"SCAN", u"LONG", u"", 10), u"ABCDEFGHI");
    EXPECT_EQ(readA(file, "SCAN", "HEUR", "", 10), "FALSE");
    EXPECT_EQ(readA(file, "Exception", "Max", "0", 5), "1234"); // the 5-character buffer
    EXPECT_EQ(readA(file, "SCAN", "MISSING", "0123456789", 5), "0123");
    // Each of the two syllables takes three bytes. A size of 5 leaves four besides the NUL, which
    // is one syllable and a third of the next, so the cut falls back to three bytes. In the wide
    // call below a syllable is one unit, and a size of 2 holds it.
    EXPECT_EQ(readA(file, "KR", "V", "", 5), "\xED\x95\x9C"); // never half a character
    EXPECT_EQ(readW(file, u"KR", u"V", u"", 2), u"\uD55C");

    char untouched[4] = "XYZ";
    // With a size of 0 not even the NUL may be written. With a size of 1, as below, the NUL is all
    // that fits.
    EXPECT_EQ(GetPrivateProfileStringA("SCAN", "LONG", "", untouched, 0, file.c_str()), 0u);
    EXPECT_STREQ(untouched, "XYZ");
    EXPECT_EQ(GetPrivateProfileStringA("SCAN", "LONG", "", untouched, 1, file.c_str()), 0u);
    EXPECT_EQ(untouched[0], '\0');
}

TEST(Profile, SectionAndKeyLists)
{
    test::TempFolder temp;
    const std::string file = temp.file("lists.ini");
    // [scan] repeats [SCAN], so it is listed once in the first spelling and its C joins the keys A
    // and B. The line "odd" has no equals sign and is no key, and "a" repeats A.
    ASSERT_TRUE(test::writeFile(file, "top=1\n[SCAN]\nA=1\nodd\nB=2\na=3\n[CLEAN]\n[scan]\nC=4\n"
                                      "[ENGINE]\n"));
    char buffer[64];
    // Three names with a NUL each take 5 + 6 + 7 = 18 characters. The extra NUL that closes the
    // list is written but not counted.
    EXPECT_EQ(GetPrivateProfileSectionNamesA(buffer, sizeof buffer, file.c_str()), 18u);
    EXPECT_EQ(std::string(buffer, 19), std::string("SCAN\0CLEAN\0ENGINE\0\0", 19));
    // A list that is too long is cut to the size minus 2 and closed with two NULs: 10 leaves SCAN,
    // its NUL and CLE.
    EXPECT_EQ(GetPrivateProfileSectionNamesA(buffer, 10, file.c_str()), 8u);
    EXPECT_EQ(std::string(buffer, 10), std::string("SCAN\0CLE\0\0", 10));
    EXPECT_EQ(GetPrivateProfileSectionNamesA(buffer, 1, file.c_str()), 0u);
    EXPECT_EQ(buffer[0], '\0');

    EXPECT_EQ(readA(file, "SCAN", nullptr), std::string("A\0B\0C\0", 6));
    EXPECT_EQ(readW(file, nullptr, nullptr), std::u16string(u"SCAN\0CLEAN\0ENGINE\0", 18));
    EXPECT_EQ(readA(file, "CLEAN", nullptr), "");
    EXPECT_EQ(GetPrivateProfileSectionNamesA(buffer, sizeof buffer, temp.file("no").c_str()), 0u);
    EXPECT_EQ(std::string(buffer, 2), std::string("\0\0", 2));
}

TEST(Profile, IntParsing)
{
    struct Case
    {
        const char* value;
        UINT expected;
    };
    // Digits are read up to the first other character, so 12abc gives 12 and abc gives 0, not the
    // default. The result wraps at 32 bits: 4294967297 is 2^32 + 1 and gives 1, and -1 gives
    // 0xFFFFFFFF.
    const Case cases[] = {
        {"42", 42},     {"  42", 42},      {"0", 0},     {"-1", 0xFFFFFFFFu},
        {"+7", 7},      {"0x1F", 31},      {"0X1f", 31}, {"-0x10", 0xFFFFFFF0u},
        {"12abc", 12},  {"abc", 0},        {"-", 0},     {"0x", 0},
        {"\"15\"", 15}, {"4294967297", 1}, {"", 20}, // an empty value counts as missing
    };
    test::TempFolder temp;
    const std::string file = temp.file("int.ini");
    for (const auto& c : cases) {
        ASSERT_TRUE(test::writeFile(file, std::string("[SCAN]\nAUTO_SCAN=") + c.value + "\n"));
        EXPECT_EQ(GetPrivateProfileIntA("SCAN", "AUTO_SCAN", 20, file.c_str()), c.expected)
            << c.value;
        EXPECT_EQ(GetPrivateProfileIntW(u"scan", u"auto_scan", 20, W(file).c_str()), c.expected)
            << c.value;
    }
    // A negative default comes back as its 32-bit pattern.
    EXPECT_EQ(GetPrivateProfileIntA("SCAN", "MISSING", -5, file.c_str()), UINT(-5));
}

TEST(Profile, RewritePreservesTheRestOfTheFile)
{
    test::TempFolder temp;
    const std::string file = temp.file("QzFree.ini");
    // METHOD stands in two sections, so a write to the wrong one would show.
    ASSERT_TRUE(test::writeFile(file, "; settings\r\n"
                                      "stray=1\r\n"
                                      "[SCAN]\r\n"
                                      "  METHOD = 1\r\n"
                                      "odd line\r\n"
                                      "\r\n"
                                      "; about CLEAN\r\n"
                                      "[CLEAN]\r\n"
                                      "BACKUP=TRUE\r\n"
                                      "METHOD=1\r\n"));
    // Not the mode a new file would get under the common umask of 022, so a rewrite that forgets
    // to carry the mode over is noticed.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    // The names match without case. The line keeps the file's spelling METHOD but loses its indent
    // and the blanks around the equals sign.
    EXPECT_TRUE(writeA(file, "scan", "method", "2"));
    // A new key goes behind the last line with content, so HEUR lands above the blank line and the
    // comment that lead to [CLEAN].
    EXPECT_TRUE(writeA(file, "SCAN", "HEUR", "FALSE"));
    EXPECT_TRUE(writeA(file, "REALTIME", "REALTIME", "TRUE"));
    EXPECT_TRUE(WritePrivateProfileStringW(u"CLEAN", u"BACKUP", nullptr, W(file).c_str()));
    EXPECT_EQ(test::readFile(file), "; settings\r\n"
                                    "stray=1\r\n"
                                    "[SCAN]\r\n"
                                    "METHOD=2\r\n"
                                    "odd line\r\n"
                                    "HEUR=FALSE\r\n"
                                    "\r\n"
                                    "; about CLEAN\r\n"
                                    "[CLEAN]\r\n"
                                    "METHOD=1\r\n"
                                    "[REALTIME]\r\n"
                                    "REALTIME=TRUE\r\n");
    // Takes the header, the keys and the odd line, while the blank line and the comment above
    // [CLEAN] stay.
    EXPECT_TRUE(writeA(file, "Scan", nullptr, nullptr));
    EXPECT_EQ(test::readFile(file), "; settings\r\n"
                                    "stray=1\r\n"
                                    "\r\n"
                                    "; about CLEAN\r\n"
                                    "[CLEAN]\r\n"
                                    "METHOD=1\r\n"
                                    "[REALTIME]\r\n"
                                    "REALTIME=TRUE\r\n");
    struct stat st = {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Nothing but the file and its lock stays in the folder.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"QzFree.ini", "QzFree.ini.lock"}));
}

TEST(Profile, WritesKeepLineEndsAndEncodings)
{
    test::TempFolder temp;
    struct Case
    {
        std::string before;
        const char* section;
        const char* key;
        const char* value;
        std::string after;
    };
    // A last line without an end gets one before a key is added. Deleting Y removes y too;
    // otherwise the second one would come to light. The value arrives as UTF-8 bytes and is stored
    // in the file's own encoding, so three bytes become one unit in the UTF-16 file.
    const Case cases[] = {
        {"[A]\nX=1", "A", "Y", "2", "[A]\nX=1\nY=2\n"},
        {"[A]\n\n[B]\nZ=0\n", "A", "Y", "2", "[A]\nY=2\n\n[B]\nZ=0\n"},
        {"", "A", "Y", "", "[A]\nY=\n"},
        {"[A]\nY=2\n", "A", "Y", "2", "[A]\nY=2\n"},
        {"[A]\nY=1\ny=2\n", "A", "Y", nullptr, "[A]\n"},
        {"\xEF\xBB\xBF[A]\r\nX=1\r\n", "A", "K", "\xED\x95\x9C",
         "\xEF\xBB\xBF[A]\r\nX=1\r\nK=\xED\x95\x9C\r\n"},
        {utf16File(u"[A]\r\nX=1\r\n"), "A", "K", "\xED\x95\x9C",
         utf16File(u"[A]\r\nX=1\r\nK=\uD55C\r\n")},
    };
    const std::string file = temp.file("w.ini");
    for (const auto& c : cases) {
        ASSERT_TRUE(test::writeFile(file, c.before));
        EXPECT_TRUE(writeA(file, c.section, c.key, c.value)) << c.before;
        EXPECT_EQ(test::readFile(file), c.after) << c.before;
    }
    // Deleting what is not there creates nothing.
    EXPECT_TRUE(writeA(temp.file("none.ini"), "A", "K", nullptr));
    EXPECT_FALSE(std::filesystem::exists(temp.file("none.ini")));
    // A new file gets the usual mode of a created file.
    EXPECT_TRUE(writeA(temp.file("new.ini"), "A", "K", "v"));
    // umask() tells the old mask only while setting a new one, so the next call puts it back. With
    // 022 the expected mode is 0644.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    struct stat st = {};
    ASSERT_EQ(::stat(temp.file("new.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

TEST(Profile, RefusedWritesChangeNothing)
{
    test::TempFolder temp;
    const std::string file = temp.file("QzFree.ini");
    const std::string content = "[SCAN]\nMETHOD=1\n";
    ASSERT_TRUE(test::writeFile(file, content));
    // Written as it is, the line break would end the value and the rest would be read back as a
    // section of its own.
    EXPECT_FALSE(writeA(file, "SCAN", "METHOD", "1\n[EVIL]\nK=1"));
    // This would read back as the key A with the value B=1.
    EXPECT_FALSE(writeA(file, "SCAN", "A=B", "1"));
    EXPECT_FALSE(writeA(file, "SCAN", "", "1"));
    // The bracket would close the section header early.
    EXPECT_FALSE(writeA(file, "SC]AN", "K", "1"));
    EXPECT_FALSE(writeA(file, nullptr, "K", "1"));
    EXPECT_FALSE(writeA(temp.file("missing/QzFree.ini"), "SCAN", "K", "1"));
    EXPECT_FALSE(std::filesystem::exists(temp.file("missing")));
    std::filesystem::create_directory(temp.file("folder.ini"));
    EXPECT_FALSE(writeA(temp.file("folder.ini"), "SCAN", "K", "1"));
    EXPECT_EQ(test::readFile(file), content);
}

// Returns 0 when the write is refused, 1 when it succeeds and 99 when the user cannot be changed.
// The group goes first, because after setuid() the process has no right left to change it.
QZ_TEST_CHILD(writeAsNobody)
{
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
        return 99;
    return WritePrivateProfileStringA("SCAN", "METHOD", "2", arguments.at(0).c_str()) ? 1 : 0;
}

TEST(Profile, UnwritableFolderFailsAndLeavesTheFile)
{
    test::TempFolder temp;
    const std::string file = temp.file("QzFree.ini");
    ASSERT_TRUE(test::writeFile(file, "[SCAN]\nMETHOD=1\n"));
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0); // the file itself could be written in place
    // Nobody but root can create a file in this folder now, so the write has to fail although the
    // file's own mode would allow it. The mode is put back at the end, as a folder without write
    // permission cannot be emptied by an ordinary user.
    ASSERT_EQ(::chmod(temp.path().c_str(), 0555), 0);
    if (::geteuid() == 0)
        EXPECT_EQ(test::spawnChild("writeAsNobody", {file}).waitExit(), 0); // root writes anyway
    else
        EXPECT_FALSE(writeA(file, "SCAN", "METHOD", "2"));
    EXPECT_EQ(test::readFile(file), "[SCAN]\nMETHOD=1\n");
    EXPECT_FALSE(std::filesystem::exists(file + ".lock"));
    ::chmod(temp.path().c_str(), 0700);
}

TEST(Profile, FifoIsNoSettingsFile)
{
    test::TempFolder temp;
    const std::string fifo = temp.file("QzFree.ini");
    // A plain open for reading would wait here for a writer, so a read that did not look at the
    // file type would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(readA(fifo, "SCAN", "METHOD", "2"), "2");
    EXPECT_FALSE(writeA(fifo, "SCAN", "METHOD", "1"));
}

// Writes 100 keys whose value is their own number, so the parent can work out what each must hold.
// The first failed write ends the child with 1.
QZ_TEST_CHILD(writeKeys)
{
    const std::string& file = arguments.at(0);
    const std::string& prefix = arguments.at(1);
    for (int k = 0; k < 100; ++k) {
        const std::string key = prefix + std::to_string(k);
        if (!WritePrivateProfileStringA("KEYS", key.c_str(), std::to_string(k).c_str(),
                                        file.c_str()))
            return 1;
    }
    return 0;
}

TEST(Profile, ConcurrentWritersLoseNoKey)
{
    test::TempFolder temp;
    const std::string file = temp.file("shared.ini");
    // The children are started before the first wait, so that their writes overlap. Writers that
    // started from the same old content would drop each other's keys.
    std::vector<test::Child> children;
    for (int c = 0; c < 4; ++c)
        children.push_back(test::spawnChild("writeKeys", {file, "c" + std::to_string(c) + "_"}));
    for (auto& child : children)
        EXPECT_EQ(child.waitExit(), 0);
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 100; ++k) {
            const std::string key = "c" + std::to_string(c) + "_" + std::to_string(k);
            // The default of -1 matches no expected number, so a lost key cannot pass.
            ASSERT_EQ(GetPrivateProfileIntA("KEYS", key.c_str(), -1, file.c_str()), UINT(k)) << key;
        }
}

} // namespace
} // namespace qz
