/*
 * Exercises the registry half of CQzPlusRest against a real key tree: values are written with
 * setValue, exported by BackupRegistry to a numbered file, and either read back as text or
 * restored and checked with queryValue. A backup is a plain magic followed by text in which each
 * byte is XORed with 0xFF; the text is one header line and then sections of value lines. The
 * fixture gives each test its own folder, rest object and message capture, so file numbers can
 * start again from 0. The failed write runs in a child process, and the last test calls the line
 * parser directly, without files or registry.
 */
#include "quarantine/qz_plus_rest.h"

#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "common/backup_format.h"
#include "platform/registry.h"
#include "tests/quarantine/message_capture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

const std::string kMagic(backup::kRegistryBackupMagic);

// The data holds the raw registry bytes, so text must carry its terminating zero: "x" is given as
// 2 bytes. Initialisers with embedded zeros pass an explicit length, since a string built from
// "a\0b" alone would stop after the "a".
struct Value
{
    const char* name;
    DWORD type;
    std::string data;
};

// RegCreateKeyExA also creates missing parent keys, so a deep path needs no preparation. A failed
// ASSERT here only leaves this helper; the calling test carries on.
void setValue(HKEY root, const std::string& keyPath, const Value& value)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(root, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, value.name, 0, value.type,
                             reinterpret_cast<const BYTE*>(value.data.data()),
                             static_cast<DWORD>(value.data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Type and bytes of a value; type REG_NONE when it is missing.
std::pair<DWORD, std::string> queryValue(HKEY root, const std::string& keyPath, const char* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {REG_NONE, {}};
    // A value longer than 4096 bytes makes the query fail with ERROR_MORE_DATA and is then
    // reported as REG_NONE, like a missing one.
    std::string data(4096, '\0');
    DWORD size = static_cast<DWORD>(data.size());
    DWORD type = REG_NONE;
    const LONG rc =
        RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS)
        return {REG_NONE, {}};
    // The query has replaced the buffer size with the number of bytes stored, so this cuts off the
    // unused zeros and keeps the value's own terminator.
    data.resize(size);
    return {type, data};
}

// The plain text after the header line.
std::string body(const std::string& text)
{
    // A text that has no line end at all gives an empty body, the same as a header with nothing
    // after it.
    const std::size_t end = text.find("\r\n");
    return end == std::string::npos ? std::string() : text.substr(end + 2);
}

class RegistryBackup : public ::testing::Test
{
protected:
    std::string readText(int number)
    {
        std::string text;
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(m_rest.ReadBackupHeader(backup::backupPath(m_folder, number), text));
        return text;
    }

    test::TempProgramFolder m_program;
    // Initialised from m_program, so it must stay declared after it.
    std::string m_folder = m_program.file("_RESTORE/Adware");
    CQzPlusRest m_rest;
    test::MessageCapture m_messages;
};

// The order matters: two tests pair these entries by index with their own expected lists. "Tricky"
// is text that looks like an exported binary value, the entry with the empty name is the key's
// default value, and "Wide" has a type the export leaves out.
const Value kValues[] = {
    {"Count", REG_DWORD, std::string("\x78\x56\x34\x12", 4)},
    {"Bin", REG_BINARY, std::string("\x01\x02\x03", 3)},
    {"Path", REG_SZ, std::string("C:\\Temp", 8)},
    {"Tricky", REG_SZ, std::string("hex:41,", 8)},
    {"", REG_SZ, std::string("default", 8)},
    {"Exp", REG_EXPAND_SZ, std::string("%PATH%", 7)},
    {"Multi", REG_MULTI_SZ, std::string("a\0b\0\0", 5)},
    {"Wide", REG_QWORD, std::string(8, '\x01')},
};

TEST_F(RegistryBackup, WritesOneLinePerValueInItsTypesForm)
{
    // The first four bytes are a little-endian number, so 78 56 34 12 is printed as 12345678.
    // Other types than DWORD, BINARY and SZ carry their type number in brackets, and their
    // terminating zeros are written out as 00.
    const char* const expected[] = {
        "Count=dword:12345678",
        "Bin=hex:01,02,03,",
        "Path=C:\\Temp",
        "Tricky=hex:41,",
        "@=default",
        "Exp=hex(2):25,50,41,54,48,25,00,",
        "Multi=hex(7):61,00,62,00,00,",
        nullptr, // not exported
    };
    int number = 0;
    for (const Value& value : kValues) {
        SCOPED_TRACE(value.name);
        setValue(HKEY_CURRENT_USER, "Software\\QzLines", value);
        // Kind 1 backs up one value, named after the '^'. For the default value the name is empty
        // and the spec simply ends in '^'.
        const std::string spec = std::string("Software\\QzLines^") + value.name;
        ASSERT_EQ(m_rest.BackupRegistry(HKEY_CURRENT_USER, spec, 1, m_folder, "Threat", number), 0);
        const std::string text = readText(number);
        // The counter serves both as file number and as index into expected. A type that is not
        // exported still succeeds and leaves its section without a value line.
        const std::string line = expected[number] ? std::string(expected[number]) + "\r\n" : "";
        // The header holds the spec, a timestamp from year to second, the threat name and the
        // kind, separated by '|'. The \w* lets the empty name of the default value match.
        EXPECT_TRUE(std::regex_match(
            text.substr(0, text.find("\r\n")),
            std::regex(
                "\\|Software\\\\QzLines\\^\\w*\\|\\d{4}:\\d\\d:\\d\\d:\\d\\d:\\d\\d:\\d\\d\\|"
                "Threat\\|1")))
            << text;
        EXPECT_EQ(body(text), "\r\n[HKEY_CURRENT_USER\\Software\\QzLines]\r\n" + line);
        ++number;
    }
}

TEST_F(RegistryBackup, RestoresEveryValueOfAKeyAndDeletesTheBackup)
{
    for (const Value& value : kValues)
        setValue(HKEY_CURRENT_USER, "Software\\QzRound", value);
    ASSERT_EQ(m_rest.BackupRegistry(HKEY_CURRENT_USER, "Software\\QzRound", 0, m_folder, "T", 0),
              0);
    // Removes the key itself too, so whatever is found afterwards was put there by the restore,
    // which has to create the key again.
    ASSERT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\QzRound"), ERROR_SUCCESS);

    RegistryRestoreReport report;
    // The return value does not tell success from failure, as it is also 0 for backups that cannot
    // be restored; the report has to be checked.
    EXPECT_EQ(m_rest.RestoreRegistry(backup::backupPath(m_folder, 0), &report), 0);
    EXPECT_TRUE(report.restored) << report.error;
    EXPECT_FALSE(fs::exists(backup::backupPath(m_folder, 0)));

    const std::pair<DWORD, std::string> expected[] = {
        {REG_DWORD, std::string("\x78\x56\x34\x12", 4)},
        {REG_BINARY, "\x01\x02\x03"},
        {REG_SZ, std::string("C:\\Temp", 8)},
        {REG_BINARY, "A"}, // the format cannot tell this text from binary data
        {REG_SZ, std::string("default", 8)},
        {REG_EXPAND_SZ, std::string("%PATH%", 7)},
        {REG_MULTI_SZ, std::string("a\0b\0\0", 5)},
        {REG_NONE, ""},
    };
    for (std::size_t i = 0; i < std::size(kValues); ++i)
        EXPECT_EQ(queryValue(HKEY_CURRENT_USER, "Software\\QzRound", kValues[i].name), expected[i])
            << kValues[i].name;
}

TEST_F(RegistryBackup, ExportsSubkeysDepthFirst)
{
    // Only the two leaves get a value. QzTree, A and B come into being as their parents, and each
    // still gets an empty section, with A1 listed before B.
    for (const char* key : {"A\\A1", "B\\B1"})
        setValue(HKEY_CURRENT_USER, std::string("Software\\QzTree\\") + key,
                 {"v", REG_SZ, std::string("x", 2)});
    ASSERT_EQ(m_rest.BackupRegistry(HKEY_CURRENT_USER, "Software\\QzTree", 0, m_folder, "T", 0), 0);
    const std::string root = "[HKEY_CURRENT_USER\\Software\\QzTree";
    EXPECT_EQ(body(readText(0)), "\r\n" + root + "]\r\n" +        //
                                     "\r\n" + root + "\\A]\r\n" + //
                                     "\r\n" + root + "\\A\\A1]\r\nv=x\r\n" + "\r\n" + root +
                                     "\\B]\r\n" + //
                                     "\r\n" + root + "\\B\\B1]\r\nv=x\r\n");
}

TEST_F(RegistryBackup, ValueKindsTakeTheValueNameBeforeTheirUnusedParts)
{
    setValue(HKEY_CURRENT_USER, "Software\\QzKinds", {"Name", REG_SZ, std::string("v", 2)});
    setValue(HKEY_CURRENT_USER, "Software\\QzKinds", {"", REG_SZ, std::string("d", 2)});
    struct Case
    {
        const char* spec;
        int kind;
        // A null line means that the named value does not exist: the backup still succeeds and
        // contains just the section.
        const char* line;
    } const cases[] = {
        {"Software\\QzKinds^Name^data", 2, "Name=v"},
        {"Software\\QzKinds^Name^one^two", 5, "Name=v"},
        {"Software\\QzKinds", 2, "@=d"},
        {"Software\\QzKinds^Missing", 1, nullptr},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        ASSERT_EQ(m_rest.BackupRegistry(HKEY_CURRENT_USER, c.spec, c.kind, m_folder, "T", number),
                  0);
        EXPECT_EQ(body(readText(number)), "\r\n[HKEY_CURRENT_USER\\Software\\QzKinds]\r\n" +
                                              (c.line ? std::string(c.line) + "\r\n" : ""));
        ++number;
    }
}

TEST_F(RegistryBackup, StoresTheTextScrambledBehindAPlainMagic)
{
    setValue(HKEY_CURRENT_USER, "Software\\QzScramble", {"v", REG_SZ, std::string("x", 2)});
    ASSERT_EQ(m_rest.BackupRegistry(HKEY_CURRENT_USER, "Software\\QzScramble", 0, m_folder, "T", 0),
              0);
    const std::string path = backup::backupPath(m_folder, 0);
    const std::string raw = test::readFile(path);
    ASSERT_GT(raw.size(), kMagic.size());
    EXPECT_EQ(raw.substr(0, kMagic.size()), kMagic);
    // The plain text starts with '|' (0x7C), which is stored as 0x83 once scrambled.
    EXPECT_NE(raw[kMagic.size()], '|');
    std::string plain = raw.substr(kMagic.size());
    for (char& c : plain)
        c = static_cast<char>(static_cast<unsigned char>(c) ^ 0xFF);
    EXPECT_EQ(plain, readText(0));
    EXPECT_EQ(plain[0], '|');

    // Made plain once, the text stays plain; it reads the same either way.
    ASSERT_TRUE(m_rest.DescrambleText(path));
    EXPECT_EQ(test::readFile(path), kMagic + plain);
    ASSERT_TRUE(m_rest.DescrambleText(path));
    EXPECT_EQ(test::readFile(path), kMagic + plain);
    EXPECT_EQ(readText(0), plain);
    // XOR with 0xFF undoes itself, so scrambling the plain text again must give the original file
    // byte for byte.
    ASSERT_TRUE(m_rest.ScrambleText(path));
    EXPECT_EQ(test::readFile(path), raw);
}

TEST_F(RegistryBackup, SetKindsAreNotSupported)
{
    for (const int kind : {3, 4}) {
        // The capture gathers boxes across iterations, so it is emptied to let the count of one
        // hold for each kind.
        m_messages.clear();
        ASSERT_EQ(
            m_rest.BackupRegistry(HKEY_CURRENT_USER, "Software\\X", kind, m_folder, "T", kind), 0);
        ASSERT_EQ(m_messages.boxes().size(), 1u);
        EXPECT_EQ(m_messages.boxes()[0].text, "SETKEY, SETVALUE 는 아직 지원하지 않습니다.");
        // The file is created even so, with a header and no sections.
        EXPECT_EQ(body(readText(kind)), "");
    }
}

TEST_F(RegistryBackup, CannotCreateTheFile)
{
    EXPECT_EQ(
        m_rest.BackupRegistry(HKEY_CURRENT_USER, "Software\\X", 0, m_folder + "/missing", "T", 0),
        -1);
}

// A rewrite that cannot be written (a file size limit stands in for a full disk).
QZ_TEST_CHILD(rewriteOnAFullDisk)
{
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that the
    // code under test can handle. The limit holds for the whole process, hence the child.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{8, 8};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 2;
    test::MessageCapture messages;
    CQzPlusRest rest;
    rest.SetCaption(u"캡션");
    // Success would be the error here. Each exit code marks the step that went wrong, and the
    // parent expects 0.
    if (rest.ScrambleText(arguments.at(0)))
        return 3;
    if (messages.boxes().size() != 1 ||
        messages.boxes()[0].text !=
            arguments.at(0) + " 파일을 복호화에 실패했습니다.\n\n프로그램을 재실행해주시기 "
                              "바랍니다." ||
        messages.boxes()[0].caption != "캡션")
        return 4;
    return 0;
}

TEST_F(RegistryBackup, AFailedRewriteKeepsTheBackupAndSaysSo)
{
    const std::string path = m_folder + "/QZ000001.QBF";
    const std::string bytes = kMagic + "|plain|2024:01:02:03:04:05|T|0\r\n";
    ASSERT_TRUE(test::writeFile(path, bytes));
    test::Child child = test::spawnChild("rewriteOnAFullDisk", {path});
    EXPECT_EQ(child.waitExit(), 0);
    EXPECT_EQ(test::readFile(path), bytes);
    // No partly written temporary file may be left beside the backup.
    for (const auto& entry : fs::directory_iterator(m_folder))
        EXPECT_EQ(entry.path().filename().string(), "QZ000001.QBF");
}

TEST_F(RegistryBackup, WhatLiesAtTheOldTemporaryNameNeitherBlocksNorIsFollowed)
{
    // The rewrite once went through the fixed name "<backup>tmp": whatever someone put there
    // made the backup stay in the clear.
    const std::string outside = m_folder + "/../outside.txt";
    ASSERT_TRUE(test::writeFile(outside, "outside"));
    const std::string header = "|plain|2024:01:02:03:04:05|T|0\r\n";
    struct Case
    {
        const char* what;
        std::function<void(const std::string&)> plant;
    } const cases[] = {
        {"a folder", [](const std::string& at) { fs::create_directory(at); }},
        {"a link", [&](const std::string& at) { fs::create_symlink(outside, at); }},
    };
    int number = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = backup::backupPath(m_folder, number++);
        ASSERT_TRUE(test::writeFile(path, kMagic + header));
        c.plant(path + "tmp");
        EXPECT_TRUE(m_rest.ScrambleText(path));
        const std::string written = test::readFile(path);
        ASSERT_EQ(written.size(), kMagic.size() + header.size());
        EXPECT_NE(written[kMagic.size()], '|');
        std::string text;
        ASSERT_TRUE(m_rest.ReadBackupHeader(path, text));
        EXPECT_EQ(text, header);
        // Had the write gone through the planted link, this file would now hold the backup's
        // bytes.
        EXPECT_EQ(test::readFile(outside), "outside");
        EXPECT_TRUE(m_messages.boxes().empty());
    }
}

TEST_F(RegistryBackup, BadBackupsAreKept)
{
    const std::string header = "|Software\\QzBad|2024:01:02:03:04:05|T|0\r\n\r\n";
    struct Case
    {
        const char* what;
        std::string bytes;
        int valuesSet;
        int failedLines;
    } const cases[] = {
        {"no magic", "BrevanthorixPlus Rest(REG Backu" + header + "[HKEY_CURRENT_USER\\S]\r\n", 0,
         0},
        {"unknown root", kMagic + header + "[HKEY_NOWHERE\\Software\\QzBad]\r\nGood=x\r\n", 0, 0},
        {"no section", kMagic + header + "Good=x\r\n", 0, 0},
        {"broken lines",
         kMagic + header +
             "[HKEY_CURRENT_USER\\Software\\QzBad]\r\nGood=dword:00000001\r\ngarbage line\r\n"
             "Bad=dword:zz\r\nBadHex=hex:0g,\r\n[HKEY_CURRENT_USER\\unclosed\r\nAlso=fine\r\n",
         1, 5},
        {"cut last line",
         kMagic + header + "[HKEY_CURRENT_USER\\Software\\QzBad]\r\nGood=dword:00000001\r\nLa", 1,
         1},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = backup::backupPath(m_folder, number++);
        ASSERT_TRUE(test::writeFile(path, c.bytes));
        RegistryRestoreReport report;
        EXPECT_EQ(m_rest.RestoreRegistry(path, &report), 0);
        EXPECT_FALSE(report.restored);
        EXPECT_FALSE(report.error.empty());
        EXPECT_EQ(report.valuesSet, c.valuesSet);
        EXPECT_EQ(report.failedLines, c.failedLines);
        EXPECT_EQ(test::readFile(path), c.bytes); // plain already: not rewritten
    }
    // Values set before a bad line stay in the registry; a failed restore does not take them back.
    EXPECT_EQ(queryValue(HKEY_CURRENT_USER, "Software\\QzBad", "Good").first, REG_DWORD);
    EXPECT_EQ(queryValue(HKEY_CURRENT_USER, "Software\\QzBad", "Good").second,
              std::string("\x01\0\0\0", 4));
}

TEST(RegistryLines, ParseTheirTypeFromTheLastColon)
{
    struct Case
    {
        const char* line;
        bool ok;
        const char* name;
        DWORD type;
        std::string data;
    } const cases[] = {
        {"Count=dword:12345678", true, "Count", REG_DWORD, std::string("\x78\x56\x34\x12", 4)},
        {"Bin=hex:01,02,03,", true, "Bin", REG_BINARY, "\x01\x02\x03"},
        {"Upper=hex:AB,cd,", true, "Upper", REG_BINARY, "\xAB\xCD"},
        {"Tail=hex:01,02", true, "Tail", REG_BINARY, "\x01"},
        {"Path=C:\\Temp", true, "Path", REG_SZ, std::string("C:\\Temp", 8)},
        {"Url=http://x/y", true, "Url", REG_SZ, std::string("http://x/y", 11)},
        {"@=x", true, "", REG_SZ, std::string("x", 2)},
        {"Eq=a=b", true, "Eq", REG_SZ, std::string("a=b", 4)},
        {"E=hex(2):41,00,", true, "E", REG_EXPAND_SZ, std::string("A\0", 2)},
        {"R=hex(10):ff,", true, "R", REG_RESOURCE_REQUIREMENTS_LIST, "\xFF"},
        {"no equals sign", false, "", 0, ""},
        {"D=dword:", false, "", 0, ""},
        {"D=dword:100000000", false, "", 0, ""},
        {"H=hex:123,", false, "", 0, ""},
        {"H=hex:,", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        std::string name;
        DWORD type = 0;
        std::string data;
        ASSERT_EQ(registry_lines::parseValueLine(c.line, name, type, data), c.ok) << c.line;
        if (!c.ok)
            continue;
        EXPECT_EQ(name, c.name) << c.line;
        EXPECT_EQ(type, c.type) << c.line;
        EXPECT_EQ(data, c.data) << c.line;
    }
}

} // namespace
} // namespace qz
