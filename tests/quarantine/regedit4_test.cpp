/*
 * Tests the reading and writing of registry files, from single lines up to whole trees. First come
 * the pure functions: parsing a value line, splitting a key path and formatting a value. Then
 * importText and importFile are run and the stored values are queried, including files with broken
 * lines and files that are refused. Last comes exportKey, with a round trip through a file and
 * with targets such as links, devices and FIFOs. REGEDIT4 text is handled in the ANSI code page,
 * here UTF-8, while the store holds UTF-16, so expected bytes depend on the stage.
 */
#include "quarantine/regedit4.h"

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/temp_folder.h"

namespace qz::regedit4 {
namespace {

using Bytes = std::vector<BYTE>;

// Takes a view with an explicit length so that a closing NUL can be part of it: "C:\Temp" is given
// as 8 bytes, seven characters and the NUL.
Bytes bytesOf(std::string_view s)
{
    return Bytes(s.begin(), s.end());
}

// Puts the low byte of each unit first, as the registry stores text: "한" (U+D55C) becomes 5C D5.
// withNul adds the two zero bytes of the terminator.
Bytes utf16Bytes(std::u16string_view s, bool withNul)
{
    Bytes out;
    for (const char16_t c : s) {
        out.push_back(static_cast<BYTE>(c & 0xFF));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
    if (withNul)
        out.insert(out.end(), {0, 0});
    return out;
}

// ---------------------------------------------------------------------------------------------
// Value lines

constexpr DWORD kRemoved = 0xFFFFFFFF; // the line deletes the value

// The expected data is what the parser returns, before any conversion for the store: code page
// bytes for a REGEDIT4 line, UTF-16 bytes for a version 5 line. An empty name stands for "@".
struct ValueCase
{
    const char* line; // UTF-8, the ANSI code page of the tests
    FileVersion version;
    const char* name;
    DWORD type; // or kRemoved
    Bytes data;
};

constexpr auto V4 = FileVersion::Regedit4;
constexpr auto V5 = FileVersion::Version5;

// The number in hex(...) is itself hexadecimal, so hex(100) is type 0x100. A dword is written as a
// number but kept low byte first: 12345678 becomes 78 56 34 12. The unquoted pattern in the last
// case becomes text, with its doubled backslashes halved: 14 characters and the NUL make 15 bytes.
TEST(Regedit4ValueLines, ParseAsTheFileSays)
{
    // clang-format off
    const ValueCase cases[] = {
        // Text, with the two escapes and Korean; another backslash stays as it is.
        {R"("Name"="C:\\Temp")", V4, "Name", REG_SZ, bytesOf({"C:\\Temp\0", 8})},
        {R"("Say \"hi\""="a\"b")", V4, "Say \"hi\"", REG_SZ, bytesOf({"a\"b\0", 4})},
        {R"(  "A" =  ""  )", V4, "A", REG_SZ, {0}},
        {"@=\"기본값\"", V4, "", REG_SZ, bytesOf({"기본값\0", 10})},
        {"\"한글\"=\"값\"", V5, "한글", REG_SZ, utf16Bytes(u"값", true)},
        {R"("P"="a\b")", V4, "P", REG_SZ, bytesOf({"a\\b\0", 4})},
        // Numbers.
        {R"("D"=dword:0000000a)", V4, "D", REG_DWORD, {10, 0, 0, 0}},
        {R"("D"=DWORD:FFFFFFFF)", V4, "D", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}},
        {R"("D"=dword:12345678)", V4, "D", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
        {R"("D"=dword:1)", V4, "D", REG_DWORD, {1, 0, 0, 0}},
        // Hex lists of every kind; a trailing comma and blanks are allowed.
        {R"("B"=hex:01,02,ff)", V4, "B", REG_BINARY, {1, 2, 0xFF}},
        {R"("B"=hex:01,02,03,)", V4, "B", REG_BINARY, {1, 2, 3}},
        {R"("B"=hex: 0A , 0b)", V4, "B", REG_BINARY, {10, 11}},
        {R"("B"=hex:)", V4, "B", REG_BINARY, {}},
        {R"("E"=hex(2):25,54,4d,50,25,00)", V4, "E", REG_EXPAND_SZ, bytesOf({"%TMP%\0", 6})},
        {R"("M"=hex(7):61,00,62,00,00)", V4, "M", REG_MULTI_SZ, {'a', 0, 'b', 0, 0}},
        {R"("Q"=hex(b):08,07,06,05,04,03,02,01)", V4, "Q", REG_QWORD, {8, 7, 6, 5, 4, 3, 2, 1}},
        {R"("N"=hex(0):)", V4, "N", REG_NONE, {}},
        {R"("T"=hex(100):7f)", V4, "T", 0x100, {0x7F}},
        // Deletions.
        {R"("X"=-)", V4, "X", kRemoved, {}},
        {"@=-", V4, "", kRemoved, {}},
        // What the garbage cleaning writes: a pattern with "dword:" goes out unquoted, only its
        // backslashes doubled.
        {R"("Flag"=dword:00000001)", V4, "Flag", REG_DWORD, {1, 0, 0, 0}},
        {R"("P"=C:\\Dir\\dword:x)", V4, "P", REG_SZ, bytesOf({"C:\\Dir\\dword:x\0", 15})},
    };
    // clang-format on
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.line);
        const ValueLineParse parsed = parseValueLine(W(c.line), c.version);
        EXPECT_TRUE(parsed.ok) << parsed.error;
        // A failed parse has no value worth comparing; the loop goes on so that the other lines
        // are still tested.
        if (!parsed.ok)
            continue;
        EXPECT_EQ(U8(parsed.value.name), c.name);
        EXPECT_EQ(parsed.value.remove, c.type == kRemoved);
        // kRemoved is a marker of this table and not a registry type, so a deletion is checked
        // through the remove flag and its type and data are not compared.
        if (c.type != kRemoved) {
            EXPECT_EQ(parsed.value.type, c.type);
            EXPECT_EQ(parsed.value.data, c.data);
        }
    }
}

// Each line must fail and give a reason. In "abc\" the last quote is escaped, so the text never
// closes. A dword takes at most eight digits and a hex element at most two. A comma may end a hex
// list, but it may not stand alone or leave a gap.
TEST(Regedit4ValueLines, BrokenLinesSayWhy)
{
    const char* const broken[] = {
        R"("A"="abc)",      R"("A"="abc\")",
        R"("A=1)",          R"("A" "b")",
        R"("A"=)",          R"("A"=abc)",
        R"("A"="b" c)",     R"("A"=hex:zz)",
        R"("A"=hex:1,,2)",  R"("A"=hex:,)",
        R"("A"=hex:123)",   R"("A"=hex(zz):01)",
        R"("A"=hex(2)01)",  R"("A"=dword:1234567890)",
        R"("A"=dword:xyz)", R"("A"=dword:)",
        "Name=1",
    };
    for (const char* line : broken) {
        const ValueLineParse parsed = parseValueLine(W(line), FileVersion::Regedit4);
        EXPECT_FALSE(parsed.ok) << line;
        EXPECT_FALSE(parsed.error.empty()) << line;
    }
}

// ---------------------------------------------------------------------------------------------
// Key paths

struct KeyPathCase
{
    const char* path;
    bool ok;
    HKEY root;
    const char* subKey;
};

// Roots are matched whole and without regard to case, so HKEY_CURRENT_USERX is refused although it
// starts like a valid root. Repeated and trailing backslashes disappear from the sub key, and a
// root alone is valid with an empty sub key.
TEST(Regedit4KeyPath, RootsLongAndShortAndSeparators)
{
    const KeyPathCase cases[] = {
        {R"(HKEY_CURRENT_USER\Software\X)", true, HKEY_CURRENT_USER, R"(Software\X)"},
        {R"(hkcu\Software\\X\)", true, HKEY_CURRENT_USER, R"(Software\X)"},
        {"HKLM", true, HKEY_LOCAL_MACHINE, ""},
        {R"(HKCR\.txt)", true, HKEY_CLASSES_ROOT, ".txt"},
        {R"(HKU\S-1)", true, HKEY_USERS, "S-1"},
        {R"(HKEY_CURRENT_CONFIG\한글)", true, HKEY_CURRENT_CONFIG, "한글"},
        {R"(HKEY_PERFORMANCE_DATA\X)", false, nullptr, ""},
        {R"(HKEY_CURRENT_USERX\X)", false, nullptr, ""},
        {"", false, nullptr, ""},
    };
    for (const KeyPathCase& c : cases) {
        HKEY root = nullptr;
        std::u16string subKey;
        ASSERT_EQ(splitKeyPath(W(c.path), root, subKey), c.ok) << c.path;
        // The outputs are compared only after a success; for a refused path nothing is expected of
        // them.
        if (c.ok) {
            EXPECT_EQ(root, c.root) << c.path;
            EXPECT_EQ(U8(subKey), c.subKey) << c.path;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Formatting

struct FormatCase
{
    const char* name;
    DWORD type;
    Bytes data;
    const char* line;
};

// Each value is formatted, compared with the exact line and parsed back. Quoted text needs exactly
// one closing NUL and no line break; text without the NUL, empty data or a CR LF inside therefore
// goes out as hex(1), which carries the bytes unchanged. In the same way a REG_DWORD of two bytes
// becomes hex(4).
TEST(Regedit4Format, StandardFormsParseBackToTheSameValue)
{
    const FormatCase cases[] = {
        {"Name", REG_SZ, bytesOf({"C:\\Temp\0", 8}), R"("Name"="C:\\Temp")"},
        {"", REG_SZ, bytesOf({"x\0", 2}), R"(@="x")"},
        {"q\"\\", REG_SZ, bytesOf({"\"\0", 2}), R"("q\"\\"="\"")"},
        {"이름", REG_SZ, bytesOf({"한글\0", 7}), R"("이름"="한글")"},
        {"D", REG_DWORD, {0x78, 0x56, 0x34, 0x12}, R"("D"=dword:12345678)"},
        {"D", REG_DWORD, {0x0A, 0, 0, 0}, R"("D"=dword:0000000a)"},
        {"B", REG_BINARY, {1, 2, 3}, R"("B"=hex:01,02,03)"},
        {"B", REG_BINARY, {}, R"("B"=hex:)"},
        {"E", REG_EXPAND_SZ, bytesOf({"%A%\0", 4}), R"("E"=hex(2):25,41,25,00)"},
        {"M", REG_MULTI_SZ, {'a', 0, 0}, R"("M"=hex(7):61,00,00)"},
        {"Q", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, R"("Q"=hex(b):01,00,00,00,00,00,00,00)"},
        // Text that a quoted line cannot carry exactly goes out as hex(1).
        {"L", REG_SZ, bytesOf({"a\r\nb\0", 5}), R"("L"=hex(1):61,0d,0a,62,00)"},
        {"U", REG_SZ, bytesOf("ab"), R"("U"=hex(1):61,62)"},
        {"Z", REG_SZ, {}, R"("Z"=hex(1):)"},
        // A DWORD of another size keeps its bytes.
        {"S", REG_DWORD, {1, 2}, R"("S"=hex(4):01,02)"},
    };
    for (const FormatCase& c : cases) {
        // The data passed in is in the form of a REGEDIT4 file, so the parse below has to use the
        // same version to get the same bytes back.
        const std::u16string line = formatValueLine(W(c.name), c.type, c.data);
        EXPECT_EQ(U8(line), c.line);
        const ValueLineParse parsed = parseValueLine(line, FileVersion::Regedit4);
        ASSERT_TRUE(parsed.ok) << c.line << ": " << parsed.error;
        EXPECT_EQ(U8(parsed.value.name), c.name);
        EXPECT_EQ(parsed.value.type, c.type) << c.line;
        EXPECT_EQ(parsed.value.data, c.data) << c.line;
    }
}

// 100 bytes take 299 characters as a list, so the value has to wrap. The test undoes the wrapping
// by hand and parses the joined line, which checks the line breaks apart from the import.
TEST(Regedit4Format, LongHexListsWrapWithContinuationLines)
{
    Bytes data;
    for (int i = 0; i < 100; ++i)
        data.push_back(static_cast<BYTE>(i * 7));
    const std::string text = U8(formatValueLine(u"Long name of a value", REG_BINARY, data));
    std::vector<std::string> lines;
    // Splits at each CR LF. The last piece has none after it, so npos takes the rest of the text
    // and ends the loop.
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find("\r\n", start);
        lines.push_back(text.substr(start, end == text.npos ? text.npos : end - start));
        if (end == text.npos)
            break;
        start = end + 2;
    }
    ASSERT_GE(lines.size(), 4u);
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), 80u) << lines[i];
        // Every line but the last has to end in a backslash, which is dropped when joining. The
        // last one may be short, so the lower limit of 74 does not apply to it.
        if (i + 1 < lines.size()) {
            EXPECT_GE(lines[i].size(), 74u) << lines[i]; // the width is used, not wasted
            ASSERT_EQ(lines[i].back(), '\\') << lines[i];
            joined += lines[i].substr(0, lines[i].size() - 1);
        } else {
            joined += lines[i];
        }
        // The two blanks of the indent stay in the joined text; the parser accepts blanks between
        // the elements of a hex list.
        if (i > 0) {
            EXPECT_EQ(lines[i].substr(0, 2), "  ");
        }
    }
    const ValueLineParse parsed = parseValueLine(W(joined), FileVersion::Regedit4);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.value.data, data);
}

// ---------------------------------------------------------------------------------------------
// Import into the store

struct StoredValue
{
    LONG rc = ERROR_FILE_NOT_FOUND;
    DWORD type = 0;
    Bytes data;
};

// Asks for the size first, with no buffer, and then reads the data into a buffer of that size. An
// error at any step ends up in rc, and type and data keep their defaults if the key or value is
// missing.
StoredValue query(HKEY root, const char16_t* subKey, const char16_t* name)
{
    StoredValue v;
    HKEY key = nullptr;
    v.rc = RegOpenKeyExW(root, subKey, 0, KEY_READ, &key);
    if (v.rc != ERROR_SUCCESS)
        return v;
    DWORD size = 0;
    v.rc = RegQueryValueExW(key, name, nullptr, &v.type, nullptr, &size);
    if (v.rc == ERROR_SUCCESS) {
        v.data.resize(size);
        v.rc = RegQueryValueExW(key, name, nullptr, &v.type, v.data.data(), &size);
        // The second call sets size to the bytes it really delivered, and the buffer is trimmed to
        // that.
        v.data.resize(size);
    }
    RegCloseKey(key);
    return v;
}

// Any failure to open counts as absent, whatever the error code is.
bool keyExists(HKEY root, const char16_t* subKey)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Creates the key with the parents it lacks. The data is stored as given, with no NUL added, so a
// test can store text without a terminator or a REG_DWORD of the wrong size.
void setValue(HKEY root, const std::u16string& subKey, const std::u16string& name, DWORD type,
              const Bytes& data)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, type, data.empty() ? nullptr : data.data(),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Expected side for plain text: found, REG_SZ, UTF-16 with its terminator.
StoredValue sz(std::u16string_view text)
{
    return {ERROR_SUCCESS, REG_SZ, utf16Bytes(text, true)};
}

// Compares rc first and stops there if it differs, because type and data mean nothing when the
// lookup itself went another way.
void expectValue(HKEY root, const char16_t* subKey, const char16_t* name, const StoredValue& want)
{
    const StoredValue got = query(root, subKey, name);
    ASSERT_EQ(got.rc, want.rc) << U8(subKey) << " " << U8(name);
    EXPECT_EQ(got.type, want.type) << U8(subKey) << " " << U8(name);
    EXPECT_EQ(got.data, want.data) << U8(subKey) << " " << U8(name);
}

class Regedit4Import : public ::testing::Test
{
protected:
    test::TempProgramFolder m_folder;
};

// The nine imported lines are four sections, two of them deletions, and five values. The wrapped
// hex list counts once although it spans three lines, and header, comments and blank lines do not
// count. Deleting a key that was never there is a success.
TEST_F(Regedit4Import, SectionsValuesContinuationsAndDeletions)
{
    // Gives the deletions something to work on: a key with a sub key below it, which has to go as
    // a whole, and a value that is removed alone.
    setValue(HKEY_CURRENT_USER, u"Software\\Qz\\Gone\\Deep", u"v", REG_SZ, utf16Bytes(u"x", true));
    setValue(HKEY_CURRENT_USER, u"Software\\Qz", u"Old", REG_SZ, utf16Bytes(u"x", true));
    // LF and CR LF mixed, comments and blanks, a wrapped hex list, Korean names.
    const std::string file = "REGEDIT4\r\n"
                             "\r\n"
                             "; a comment\n"
                             "[HKEY_CURRENT_USER\\Software\\Qz]\r\n"
                             "\"Text\"=\"C:\\\\Program Files\\\\\\\"Q\\\"\"\r\n"
                             "@=\"기본\"\n"
                             "\"Bin\"=hex:01,02,\\\r\n"
                             "  03,04,\\\n"
                             "\t05\r\n"
                             "\"Old\"=-\r\n"
                             "   ; indented comment\r\n"
                             "[HKCU\\Software\\Qz\\한글 키]\r\n"
                             "\"이름\"=dword:0000002a\r\n"
                             "[-HKEY_CURRENT_USER\\Software\\Qz\\Gone]\r\n"
                             "[-HKEY_CURRENT_USER\\Software\\Qz\\NeverThere]\r\n";
    const ImportResult result = importText(file);
    ASSERT_EQ(result.status, ImportStatus::Imported);
    EXPECT_EQ(result.version, FileVersion::Regedit4);
    EXPECT_EQ(result.linesFailed, 0) << (result.errors.empty() ? "" : result.errors[0].reason);
    EXPECT_EQ(result.linesImported, 9);
    EXPECT_TRUE(result.complete());

    expectValue(HKEY_CURRENT_USER, u"Software\\Qz", u"Text", sz(u"C:\\Program Files\\\"Q\""));
    expectValue(HKEY_CURRENT_USER, u"Software\\Qz", u"", sz(u"기본"));
    expectValue(HKEY_CURRENT_USER, u"Software\\Qz", u"Bin",
                {ERROR_SUCCESS, REG_BINARY, {1, 2, 3, 4, 5}});
    expectValue(HKEY_CURRENT_USER, u"Software\\Qz", u"Old", {ERROR_FILE_NOT_FOUND, 0, {}});
    expectValue(HKEY_CURRENT_USER, u"Software\\Qz\\한글 키", u"이름",
                {ERROR_SUCCESS, REG_DWORD, {42, 0, 0, 0}});
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Software\\Qz\\Gone"));
}

TEST_F(Regedit4Import, BrokenLinesAreReportedWithTheirNumbersAndTheRestImports)
{
    const std::string file = "REGEDIT4\n"                               // 1
                             "\"Early\"=\"x\"\n"                        // 2 before any section
                             "[HKEY_CURRENT_USER\\Software\\Qz]\n"      // 3
                             "\"A\"=\"1\"\n"                            // 4
                             "\"Open\"=\"no end\n"                      // 5 no closing quote
                             "\"Hex\"=hex:01,zz\n"                      // 6 bad hex
                             "garbage here\n"                           // 7
                             "\"B\"=dword:00000002\n"                   // 8
                             "[HKEY_NOWHERE\\Software\\Qz]\n"           // 9 unknown root
                             "\"C\"=\"lost\"\n"                         // 10 under the bad section
                             "[HKEY_CURRENT_USER\\Software\\Qz\\Sub\n"  // 11 no ']'
                             "[-HKEY_CURRENT_USER]\n"                   // 12 a whole hive
                             "[HKEY_CURRENT_USER\\Software\\Qz\\Sub]\n" // 13
                             "\"D\"=\"3\"\n";                           // 14
    const ImportResult result = importText(file);
    ASSERT_EQ(result.status, ImportStatus::Imported);
    std::vector<int> lines;
    for (const LineError& e : result.errors) {
        lines.push_back(e.line);
        EXPECT_FALSE(e.reason.empty());
        EXPECT_FALSE(e.text.empty());
    }
    EXPECT_EQ(lines, (std::vector<int>{2, 5, 6, 7, 9, 10, 11, 12}));
    EXPECT_EQ(result.linesFailed, 8);
    EXPECT_EQ(result.linesImported, 5);
    EXPECT_FALSE(result.complete());
    // The error keeps the text of the line as it stood in the file, without its line end.
    EXPECT_EQ(result.errors[1].text, "\"Open\"=\"no end");

    expectValue(HKEY_CURRENT_USER, u"Software\\Qz", u"A", sz(u"1"));
    expectValue(HKEY_CURRENT_USER, u"Software\\Qz", u"B", {ERROR_SUCCESS, REG_DWORD, {2, 0, 0, 0}});
    expectValue(HKEY_CURRENT_USER, u"Software\\Qz\\Sub", u"D", sz(u"3"));
    // A value whose line failed must be absent altogether, not stored with the part that could be
    // read.
    expectValue(HKEY_CURRENT_USER, u"Software\\Qz", u"Open", {ERROR_FILE_NOT_FOUND, 0, {}});
    expectValue(HKEY_CURRENT_USER, u"Software\\Qz", u"Hex", {ERROR_FILE_NOT_FOUND, 0, {}});
}

// The eight lines are four sections and four values; the header pieces are comments and blank
// lines. The same section may come again later in the file, as the cleaning writes one before each
// value.
TEST_F(Regedit4Import, TheGarbageCleaningsOwnFileImportsExactly)
{
    // Byte for byte what the cleaning writes: four header pieces, then per value a section and
    // a line; text data quoted with doubled backslashes, a "dword:" pattern unquoted.
    const std::string file =
        "REGEDIT4\r\n\r\n"
        ";\tPc Vorla Registry Backup\r\n\r\n"
        ";   Created by PC Vorla - Registry Backup v1.0 from computer: Tester\r\n"
        ";   on Sunday, February 10, 2013 22:20:07\r\n\r\n"
        "[HKEY_CURRENT_USER\\Software\\X]\r\n"
        "\"Name\"=\"C:\\\\Temp\"\r\n"
        "[HKEY_CURRENT_USER\\Software\\X\\SharedDLLs]\r\n"
        "\"C:\\\\Windows\\\\a.dll\"=dword:00000003\r\n"
        "[HKEY_CURRENT_USER\\Software\\X]\r\n"
        "@=\"\\\\\\\\server\\\\share\"\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\r\n"
        "\"제품\"=\"한국어 값\"\r\n";
    const ImportResult result = importText(file);
    ASSERT_EQ(result.status, ImportStatus::Imported);
    EXPECT_TRUE(result.complete()) << (result.errors.empty() ? "" : result.errors[0].reason);
    EXPECT_EQ(result.linesImported, 8);
    expectValue(HKEY_CURRENT_USER, u"Software\\X", u"Name", sz(u"C:\\Temp"));
    expectValue(HKEY_CURRENT_USER, u"Software\\X\\SharedDLLs", u"C:\\Windows\\a.dll",
                {ERROR_SUCCESS, REG_DWORD, {3, 0, 0, 0}});
    expectValue(HKEY_CURRENT_USER, u"Software\\X", u"", sz(u"\\\\server\\share"));
    expectValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", u"제품", sz(u"한국어 값"));
}

// The same text is imported twice, once in UTF-16 with the mark FF FE and once in UTF-8 with EF BB
// BF, and both must give the same values.
TEST_F(Regedit4Import, Version5FilesInUtf16AndUtf8)
{
    const std::u16string body = u"Windows Registry Editor Version 5.00\r\n\r\n"
                                u"[HKEY_CURRENT_USER\\Software\\V5]\r\n"
                                u"\"글\"=\"한국어\"\r\n"
                                u"\"E\"=hex(2):25,00,41,00,25,00,00,00\r\n"
                                u"\"M\"=hex(7):61,00,00,00,00,00\r\n";
    std::string utf16 = "\xFF\xFE";
    // The bytes are appended low byte first, which is the order that the mark FF FE announces.
    for (const BYTE b : utf16Bytes(body, false))
        utf16 += static_cast<char>(b);
    const std::string utf8 = "\xEF\xBB\xBF" + U8(body);
    for (const std::string& file : {utf16, utf8}) {
        (void)RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\V5");
        // The key of the first round has to be gone, or the second round would pass on the values
        // that the first one left.
        ASSERT_FALSE(keyExists(HKEY_CURRENT_USER, u"Software\\V5"));
        const ImportResult result = importText(file);
        ASSERT_EQ(result.status, ImportStatus::Imported);
        EXPECT_EQ(result.version, FileVersion::Version5);
        EXPECT_TRUE(result.complete());
        expectValue(HKEY_CURRENT_USER, u"Software\\V5", u"글", sz(u"한국어"));
        // Version 5 hex strings are UTF-16LE already.
        expectValue(HKEY_CURRENT_USER, u"Software\\V5", u"E",
                    {ERROR_SUCCESS, REG_EXPAND_SZ, utf16Bytes(u"%A%", true)});
        // The two units taken from the literal are the letter and its NUL; the helper adds the NUL
        // that ends the list, which makes the six bytes of the hex line.
        expectValue(HKEY_CURRENT_USER, u"Software\\V5", u"M",
                    {ERROR_SUCCESS, REG_MULTI_SZ, utf16Bytes(std::u16string(u"a\0\0", 2), true)});
    }
}

// In a REGEDIT4 file the bytes of hex(2) and hex(7) are text in the code page, so the import has
// to convert them: ed 95 9c 00 is stored as 5C D5 00 00. Copied unchanged, they would be read as
// different characters.
TEST_F(Regedit4Import, Regedit4HexStringsAreAnsiText)
{
    // "한" in UTF-8, then the terminator: stored as the same text in UTF-16.
    const ImportResult result = importText("REGEDIT4\n[HKCU\\Software\\A]\n"
                                           "\"E\"=hex(2):ed,95,9c,00\n"
                                           "\"M\"=hex(7):61,00,62,00,00\n");
    ASSERT_TRUE(result.complete());
    expectValue(HKEY_CURRENT_USER, u"Software\\A", u"E",
                {ERROR_SUCCESS, REG_EXPAND_SZ, utf16Bytes(u"한", true)});
    expectValue(HKEY_CURRENT_USER, u"Software\\A", u"M",
                {ERROR_SUCCESS, REG_MULTI_SZ, utf16Bytes(std::u16string(u"a\0b\0", 4), true)});
}

// The header decides whether a file is read at all. Every non-empty case carries a valid section
// after its wrong header, so an import that went on regardless would create the key checked at the
// end.
TEST_F(Regedit4Import, UnreadableOrForeignFilesImportNothing)
{
    const std::string tail = "\n[HKEY_CURRENT_USER\\Software\\MustNotExist]\n\"A\"=\"1\"\n";
    struct Case
    {
        std::string bytes;
        ImportStatus status;
    };
    // The first literal of the binary case is split after \x7F because a hex escape takes all hex
    // digits that follow, and the E of ELF is one.
    const Case cases[] = {
        {"", ImportStatus::NotRegistryFile},
        {"hello" + tail, ImportStatus::NotRegistryFile},
        {"REGEDIT5" + tail, ImportStatus::NotRegistryFile},
        {"Windows Registry Editor Version 4.00" + tail, ImportStatus::NotRegistryFile},
        {std::string("\x7F"
                     "ELF\x02\x01\x01",
                     7) +
             tail,
         ImportStatus::NotRegistryFile},
    };
    for (const Case& c : cases) {
        const std::string path = m_folder.root() + "/foreign.reg";
        ASSERT_TRUE(test::writeFile(path, c.bytes));
        const ImportResult result = importFile(path);
        EXPECT_EQ(result.status, c.status) << c.bytes;
        EXPECT_FALSE(result.message.empty());
        EXPECT_FALSE(result.complete());
    }
    // A missing file and a folder both count as Unreadable, and the message has to name the path.
    for (const std::string& path : {m_folder.root() + "/missing.reg", m_folder.root()}) {
        const ImportResult result = importFile(path);
        EXPECT_EQ(result.status, ImportStatus::Unreadable) << path;
        EXPECT_NE(result.message.find(path), std::string::npos) << result.message;
    }
    EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"Software\\MustNotExist"));
}

// ---------------------------------------------------------------------------------------------
// Export and the round trip

using Snapshot = std::vector<std::string>;

// Every key and value below root\subKey in enumeration order, with types and bytes.
void snapshot(HKEY key, const std::u16string& path, Snapshot& out)
{
    out.push_back("[" + U8(path) + "]");
    for (DWORD i = 0;; ++i) {
        char16_t name[1024];
        // The sizes go in as the room available and come back as the length found, so they have to
        // be set anew in each round. An entry larger than these buffers would end the loop as if
        // there were no more, so test data must stay below 1024 characters and 8192 bytes.
        DWORD nameSize = 1024;
        BYTE data[8192];
        DWORD dataSize = sizeof data;
        DWORD type = 0;
        if (RegEnumValueW(key, i, name, &nameSize, nullptr, &type, data, &dataSize) !=
            ERROR_SUCCESS)
            break;
        std::string line =
            U8(std::u16string_view(name, nameSize)) + " type " + std::to_string(type) + ":";
        for (DWORD b = 0; b < dataSize; ++b)
            line += text::format(" %02x", data[b]);
        out.push_back(line);
    }
    for (DWORD i = 0;; ++i) {
        char16_t name[1024];
        DWORD nameSize = 1024;
        if (RegEnumKeyExW(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        HKEY sub = nullptr;
        const std::u16string subName(name, nameSize);
        // A failing ASSERT leaves this level of the recursion only; the levels above go on.
        ASSERT_EQ(RegOpenKeyExW(key, subName.c_str(), 0, KEY_READ, &sub), ERROR_SUCCESS);
        snapshot(sub, path + u"\\" + subName, out);
        RegCloseKey(sub);
    }
}

// A missing key gives an empty list, while an existing key without values gives one entry, its own
// path.
Snapshot snapshotOf(HKEY root, const std::u16string& subKey)
{
    Snapshot out;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return out;
    snapshot(key, subKey, out);
    RegCloseKey(key);
    return out;
}

class Regedit4Export : public ::testing::Test
{
protected:
    test::TempProgramFolder m_folder;
};

// Exports a tree, deletes it, imports the file and compares snapshots from before and after. The
// values include forms that quoted text cannot carry: a line break, a missing NUL, a REG_DWORD of
// one byte and a type with no name of its own.
TEST_F(Regedit4Export, RoundTripGivesBackEveryKeyAndValue)
{
    const std::u16string base = u"Software\\왕복";
    Bytes big;
    // 300 bytes are enough to make the exported value wrap over several lines, so the round trip
    // covers continuation lines as well.
    for (int i = 0; i < 300; ++i)
        big.push_back(static_cast<BYTE>(i));
    setValue(HKEY_CURRENT_USER, base, u"문자열", REG_SZ, utf16Bytes(u"C:\\경로\\\"인용\"", true));
    setValue(HKEY_CURRENT_USER, base, u"", REG_SZ, utf16Bytes(u"기본값", true));
    setValue(HKEY_CURRENT_USER, base, u"Empty", REG_SZ, utf16Bytes(u"", true));
    setValue(HKEY_CURRENT_USER, base, u"Lines", REG_SZ, utf16Bytes(u"one\r\ntwo", true));
    setValue(HKEY_CURRENT_USER, base, u"NoNul", REG_SZ, utf16Bytes(u"raw", false));
    setValue(HKEY_CURRENT_USER, base, u"Expand", REG_EXPAND_SZ, utf16Bytes(u"%TEMP%\\한", true));
    setValue(HKEY_CURRENT_USER, base, u"Multi", REG_MULTI_SZ,
             utf16Bytes(std::u16string(u"가\0나\0", 4), true));
    setValue(HKEY_CURRENT_USER, base, u"Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12});
    setValue(HKEY_CURRENT_USER, base, u"Short", REG_DWORD, {1});
    setValue(HKEY_CURRENT_USER, base, u"BigEndian", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1});
    setValue(HKEY_CURRENT_USER, base, u"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8});
    setValue(HKEY_CURRENT_USER, base, u"Binary", REG_BINARY, big);
    setValue(HKEY_CURRENT_USER, base, u"Nothing", REG_NONE, {});
    setValue(HKEY_CURRENT_USER, base, u"Resource", REG_RESOURCE_LIST, {9, 8, 7});
    setValue(HKEY_CURRENT_USER, base, u"Odd\\\"Name", 0x1234, {0xAB});
    setValue(HKEY_CURRENT_USER, base + u"\\하위 키\\더 깊은", u"v", REG_SZ, utf16Bytes(u"1", true));
    setValue(HKEY_CURRENT_USER, base + u"\\Zeta", u"v", REG_DWORD, {2, 0, 0, 0});
    setValue(HKEY_CURRENT_USER, base + u"\\Alpha", u"v", REG_SZ, utf16Bytes(u"a", true));
    // A key without values is made directly, as setValue always stores one. It must survive
    // through its section line alone.
    HKEY created = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (base + u"\\Empty key").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &created, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(created);

    const Snapshot before = snapshotOf(HKEY_CURRENT_USER, base);
    // Six keys are the base, two nested Korean ones, Zeta, Alpha and the empty key. Fifteen values
    // lie in the base and one in each of three sub keys. Adding a value above means changing the
    // counts here and below.
    ASSERT_EQ(before.size(), 24u); // 6 keys, 18 values
    const std::string file = m_folder.root() + "/out.reg";
    const ExportResult exported = exportKey(u"HKCU\\" + base, file);
    ASSERT_EQ(exported.status, ExportStatus::Exported) << exported.message;
    EXPECT_EQ(exported.keys, 6);
    EXPECT_EQ(exported.values, 18);
    EXPECT_TRUE(exported.inexact.empty());

    const std::string written = test::readFile(file);
    EXPECT_TRUE(written.starts_with("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\왕복]\r\n"))
        << written.substr(0, 80);
    EXPECT_NE(written.find("\r\n\"Dword\"=dword:12345678\r\n"), std::string::npos);
    EXPECT_NE(written.find("\r\n@=\"기본값\"\r\n"), std::string::npos);
    EXPECT_NE(written.find("\r\n\"문자열\"=\"C:\\\\경로\\\\\\\"인용\\\"\"\r\n"), std::string::npos);

    // Without this deletion the final comparison would pass even if the import did nothing.
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, base.c_str()), ERROR_SUCCESS);
    ASSERT_FALSE(keyExists(HKEY_CURRENT_USER, base.c_str()));
    const ImportResult imported = importFile(file);
    ASSERT_EQ(imported.status, ImportStatus::Imported);
    EXPECT_TRUE(imported.complete()) << (imported.errors.empty() ? "" : imported.errors[0].reason);
    EXPECT_EQ(snapshotOf(HKEY_CURRENT_USER, base), before);
}

// The path is given in other case and with a trailing backslash, but the sections must show the
// names as stored. Each key comes before its sub keys, and A with all below it comes before B,
// although B was created first. Keys without values still get a section.
TEST_F(Regedit4Export, SectionsAreDepthFirstWithTheStoredSpelling)
{
    for (const char16_t* sub : {u"Software\\Tree\\B\\B1", u"Software\\Tree\\A\\A1"})
        setValue(HKEY_CURRENT_USER, sub, u"v", REG_DWORD, {1, 0, 0, 0});
    const std::string file = m_folder.root() + "/tree.reg";
    const ExportResult exported = exportKey(u"hkey_current_user\\SOFTWARE\\tree\\", file);
    ASSERT_EQ(exported.status, ExportStatus::Exported) << exported.message;
    EXPECT_EQ(test::readFile(file), "REGEDIT4\r\n\r\n"
                                    "[HKEY_CURRENT_USER\\Software\\Tree]\r\n\r\n"
                                    "[HKEY_CURRENT_USER\\Software\\Tree\\A]\r\n\r\n"
                                    "[HKEY_CURRENT_USER\\Software\\Tree\\A\\A1]\r\n"
                                    "\"v\"=dword:00000001\r\n\r\n"
                                    "[HKEY_CURRENT_USER\\Software\\Tree\\B]\r\n\r\n"
                                    "[HKEY_CURRENT_USER\\Software\\Tree\\B\\B1]\r\n"
                                    "\"v\"=dword:00000001\r\n\r\n");
}

// Two degrees of loss are told apart. The lone surrogate is written in some other form, counted
// among the two values and listed as inexact. The name with a line break cannot stand in a line at
// all, so that value is left out and listed as such. The export succeeds in both cases.
TEST_F(Regedit4Export, WhatTheFileCannotHoldIsReported)
{
    setValue(HKEY_CURRENT_USER, u"Software\\Odd", u"Fine", REG_SZ, utf16Bytes(u"ok", true));
    // A lone surrogate has no form in the 8-bit code page.
    setValue(HKEY_CURRENT_USER, u"Software\\Odd", u"Lone", REG_SZ,
             utf16Bytes(std::u16string(1, char16_t(0xD800)), true));
    setValue(HKEY_CURRENT_USER, u"Software\\Odd", u"two\nlines", REG_SZ, utf16Bytes(u"x", true));
    const std::string file = m_folder.root() + "/odd.reg";
    const ExportResult exported = exportKey(u"HKCU\\Software\\Odd", file);
    ASSERT_EQ(exported.status, ExportStatus::Exported) << exported.message;
    EXPECT_EQ(exported.values, 2);
    EXPECT_EQ(exported.inexact, std::vector<std::string>{"HKEY_CURRENT_USER\\Software\\Odd\\Lone"});
    EXPECT_EQ(exported.leftOut,
              std::vector<std::string>{"HKEY_CURRENT_USER\\Software\\Odd\\two\nlines"});
    // The file stays sound: every line of it imports.
    EXPECT_TRUE(importFile(file).complete());
}

// A missing key, an unknown root, a folder as target and a missing folder each give their own kind
// of failure, and the old file must keep its content until an export really succeeds.
TEST_F(Regedit4Export, FailuresWriteNothingAndKeepTheOldFile)
{
    setValue(HKEY_CURRENT_USER, u"Software\\Here", u"v", REG_SZ, utf16Bytes(u"x", true));
    const std::string old = m_folder.root() + "/old.reg";
    ASSERT_TRUE(test::writeFile(old, "previous"));

    EXPECT_EQ(exportKey(u"HKCU\\Software\\Missing", old).status, ExportStatus::KeyNotFound);
    EXPECT_EQ(exportKey(u"HKEY_NOWHERE\\Software", old).status, ExportStatus::BadKeyPath);
    // The target is a folder: the rename fails and the temporary file goes.
    const ExportResult intoFolder = exportKey(u"HKCU\\Software\\Here", m_folder.root());
    EXPECT_EQ(intoFolder.status, ExportStatus::CannotWrite);
    EXPECT_FALSE(intoFolder.message.empty());
    EXPECT_EQ(exportKey(u"HKCU\\Software\\Here", m_folder.root() + "/no/such/dir/x.reg").status,
              ExportStatus::CannotWrite);
    EXPECT_EQ(test::readFile(old), "previous");

    // A successful export replaces the old file and leaves no temporary file behind.
    ASSERT_EQ(exportKey(u"HKCU\\Software\\Here", old).status, ExportStatus::Exported);
    EXPECT_TRUE(test::readFile(old).starts_with("REGEDIT4\r\n"));
    // Counts what lies in the folder, so that a temporary file left by any of the exports above
    // would raise the number.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(m_folder.root()))
        ++entries;
    EXPECT_EQ(entries, 3); // program, home, old.reg
}

// What the export does to each kind of target: only a regular file is ever made or replaced;
// whatever a link, a device or a FIFO is stays what it was.
TEST_F(Regedit4Export, OnlyRegularFilesAreReplacedAndTheRestIsStreamedOrRefused)
{
    setValue(HKEY_CURRENT_USER, u"Software\\Kinds", u"v", REG_DWORD, Bytes{1, 0, 0, 0});
    const std::string expected = "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Kinds]\r\n"
                                 "\"v\"=dword:00000001\r\n\r\n";
    const std::string dir = m_folder.root() + "/kinds";
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    enum class Expect { File, Streamed, Refused };
    // Each case makes its own object at the path. fileWritten is relative to the test folder and
    // differs from name where a link leads to another file; nullptr means that no regular file may
    // receive the text.
    struct Case
    {
        const char* name;
        std::function<void(const std::string& path)> make;
        Expect expect;
        const char* message;     // part of the refusal
        const char* fileWritten; // the regular file that must hold the text afterwards
        bool stillLink;          // the path is still a symbolic link afterwards
    };
    // Mode 0640 is set on purpose, so that a replacement which creates a new file with default
    // permissions is noticed.
    const auto writeOld = [&](const std::string& path) {
        ASSERT_TRUE(test::writeFile(path, "old"));
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    };
    const Case cases[] = {
        {"new.reg", [](const std::string&) {}, Expect::File, "", "new.reg", false},
        {"existing.reg", writeOld, Expect::File, "", "existing.reg", false},
        {"link.reg",
         [&](const std::string& path) {
             writeOld(dir + "/linked.reg");
             // A relative link target is resolved from the folder of the link, so this leads to
             // the file made just before.
             ASSERT_EQ(::symlink("linked.reg", path.c_str()), 0);
         },
         Expect::File, "", "linked.reg", true},
        {"chain.reg",
         [&](const std::string& path) {
             writeOld(dir + "/chained.reg");
             ASSERT_EQ(::symlink("chained.reg", (dir + "/middle.reg").c_str()), 0);
             // The first link is absolute and the second relative, so the export has to resolve
             // both kinds on the way to the file.
             ASSERT_EQ(::symlink((dir + "/middle.reg").c_str(), path.c_str()), 0);
         },
         Expect::File, "", "chained.reg", true},
        {"dangling.reg",
         [&](const std::string& path) { ASSERT_EQ(::symlink("nowhere.reg", path.c_str()), 0); },
         Expect::Refused, "missing file", nullptr, true},
        {"null",
         [](const std::string& path) { ASSERT_EQ(::symlink("/dev/null", path.c_str()), 0); },
         Expect::Streamed, "", nullptr, true},
        {"folder",
         [](const std::string& path) { ASSERT_TRUE(std::filesystem::create_directory(path)); },
         Expect::Refused, "is a folder", nullptr, false},
        {"socket",
         [](const std::string& path) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // The path has to fit into sun_path with its NUL, hence less than and not equal.
             ASSERT_LT(path.size(), sizeof address.sun_path);
             std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
             // Binding is what creates the socket file, and the file stays after the descriptor is
             // closed.
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         },
         Expect::Refused, "socket", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        c.make(path);
        struct stat before
        {};
        // lstat looks at the link itself and not at what it leads to. existed is false only for
        // new.reg, which the case does not create.
        const bool existed = ::lstat(path.c_str(), &before) == 0;
        const ExportResult result = exportKey(u"HKCU\\Software\\Kinds", path);
        struct stat after
        {};
        const bool exists = ::lstat(path.c_str(), &after) == 0;
        if (c.expect == Expect::Refused) {
            EXPECT_EQ(result.status, ExportStatus::CannotWrite);
            EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
        } else {
            EXPECT_EQ(result.status, ExportStatus::Exported) << result.message;
            EXPECT_EQ(result.streamed, c.expect == Expect::Streamed);
        }
        if (c.fileWritten) {
            const std::string file = dir + "/" + c.fileWritten;
            EXPECT_EQ(test::readFile(file), expected);
            struct stat st
            {};
            ASSERT_EQ(::lstat(file.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // Only a file that was there before has a mode to keep. For the links this looks at
            // the file they lead to, which writeOld made.
            if (existed) {
                EXPECT_EQ(st.st_mode & 0777, 0640u) << "a replaced file keeps its mode";
            }
        }
        EXPECT_EQ(exists && S_ISLNK(after.st_mode), c.stillLink);
        if (existed && !c.fileWritten) {
            // Left as it was: the same object at the same name.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
        }
    }
    // The refused dangling link must not have brought its target into being.
    EXPECT_FALSE(std::filesystem::exists(dir + "/nowhere.reg")) << "nothing made through a link";
    // No temporary file is left anywhere.
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

// A FIFO gets the text as it is written, and stays a FIFO.
TEST_F(Regedit4Export, AFifoGetsTheTextStreamed)
{
    setValue(HKEY_CURRENT_USER, u"Software\\Fifo", u"v", REG_SZ, utf16Bytes(u"x", true));
    const std::string fifo = m_folder.root() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    // Opening a FIFO waits until the other end is opened too, so reading has to happen in a second
    // thread. The loop ends when read returns 0, which happens once the export has closed its end.
    std::thread reader([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[256];
        ssize_t n;
        while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0)
            received.append(buffer, static_cast<std::size_t>(n));
        if (fd >= 0)
            ::close(fd);
    });
    const ExportResult result = exportKey(u"HKCU\\Software\\Fifo", fifo);
    // The text is compared only after the join, as the reader thread writes to received until
    // then.
    reader.join();
    EXPECT_EQ(result.status, ExportStatus::Exported) << result.message;
    EXPECT_TRUE(result.streamed);
    EXPECT_EQ(received,
              "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Fifo]\r\n\"v\"=\"x\"\r\n\r\n");
    struct stat st
    {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Root is never led by another user's link (a member's link to /etc/passwd, say).
TEST_F(Regedit4Export, AnotherUsersLinkIsNotFollowed)
{
    // Only root may give a file to another user, so the test is skipped for everyone else.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a link to another user";
    setValue(HKEY_CURRENT_USER, u"Software\\Theirs", u"v", REG_SZ, utf16Bytes(u"x", true));
    const std::string target = m_folder.root() + "/precious";
    ASSERT_TRUE(test::writeFile(target, "precious"));
    const std::string link = m_folder.root() + "/theirs.reg";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // lchown changes the owner of the link and not of the file behind it. The number only has to
    // differ from root's 0; no such user needs to exist.
    ASSERT_EQ(::lchown(link.c_str(), 54321, 54321), 0);
    const ExportResult result = exportKey(u"HKCU\\Software\\Theirs", link);
    EXPECT_EQ(result.status, ExportStatus::CannotWrite);
    EXPECT_NE(result.message.find("another user"), std::string::npos) << result.message;
    // The refusal has to come before the target is touched, so its content must be unchanged.
    EXPECT_EQ(test::readFile(target), "precious");
}

} // namespace
} // namespace qz::regedit4
