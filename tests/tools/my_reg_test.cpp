/*
 * Runs CMyReg against registry keys under HKEY_CURRENT_USER: values are written, listed, read back
 * and deleted, and subkeys are removed below a parent. The fixture catches message boxes in a
 * list, so a test can check the return value and also whether a failure was shown.
 */
#include <gtest/gtest.h>

#include "common/message_box.h"
#include "platform/registry.h"
#include "tests/support/temp_folder.h"
#include "tools/privacy/my_reg.h"

using namespace qz;
using tools::CMyReg;

namespace {

constexpr char16_t kKey[] = u"SOFTWARE\\Brevanthorix Test\\MyReg";

class MyRegTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The handler captures this, so TearDown has to replace it before the fixture and its
        // boxes are destroyed.
        msgbox::setHandler([this](std::u16string_view text, std::u16string_view, unsigned) {
            boxes.emplace_back(text);
            return msgbox::IDOK;
        });
    }
    void TearDown() override { msgbox::setHandler({}); }

    test::TempProgramFolder program;
    std::vector<std::u16string> boxes;
    CMyReg reg;
};

TEST_F(MyRegTest, DataTextOfEachType)
{
    const DWORD number = 42;
    EXPECT_EQ(CMyReg::DataText(REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
              u"0x0000002a (42)");
    const BYTE binary[] = {0x00, 0xAB, 0x10};
    EXPECT_EQ(CMyReg::DataText(REG_BINARY, binary, 3), u"00 AB 10 ");
    // UTF-16 little-endian bytes. The size 6 counts the terminating zero, which the resulting text
    // leaves out.
    const BYTE text[] = {'h', 0, 'i', 0, 0, 0};
    EXPECT_EQ(CMyReg::DataText(REG_SZ, text, 6), u"hi");
}

TEST_F(MyRegTest, SetListReadAndDelete)
{
    const DWORD number = 7;
    reg.SetValue(HKEY_CURRENT_USER, kKey, u"Text", REG_SZ, u"hello");
    reg.SetValue(HKEY_CURRENT_USER, kKey, u"Number", REG_DWORD, &number);
    reg.SetValue(HKEY_CURRENT_USER, kKey, u"Other", REG_BINARY, "zz"); // stores nothing
    reg.SetValue(HKEY_CURRENT_USER, kKey, u"", REG_SZ, u"");           // name and data empty

    // Four writes leave two entries: the binary one and the one with empty name and data add
    // nothing.
    EXPECT_EQ(reg.ListValues(HKEY_CURRENT_USER, kKey), 2);
    EXPECT_EQ(reg.m_list, (std::vector<std::u16string>{u"Text|hello", u"Number|0x00000007 (7)"}));
    // "Number" has 6 characters, "Text" only 4.
    EXPECT_EQ(reg.m_longestName, 6u);
    EXPECT_EQ(reg.ReadValue(HKEY_CURRENT_USER, kKey, u"Number"), u"0x00000007 (7)");
    EXPECT_EQ(reg.ReadValue(HKEY_CURRENT_USER, kKey, u"Missing"), u"");

    EXPECT_EQ(reg.DeleteValue(HKEY_CURRENT_USER, kKey, u"Text"), 1);
    EXPECT_EQ(reg.DeleteValue(HKEY_CURRENT_USER, kKey, u"Text"), 0);
    EXPECT_TRUE(boxes.empty());
    // A key that cannot be opened says so.
    EXPECT_EQ(reg.DeleteValue(HKEY_CURRENT_USER, u"SOFTWARE\\No Such Key", u"x"), 0);
    EXPECT_EQ(boxes, std::vector<std::u16string>{u"Register Open Error"});
    // A failed open returns the same empty text as a missing value, so only the box tells them
    // apart.
    EXPECT_EQ(reg.ReadValue(HKEY_PERFORMANCE_DATA, u"Counters", u"x"), u"");
    EXPECT_EQ(boxes.back(), u"Handle to open Fail");
}

TEST_F(MyRegTest, DeleteSubKeyOnlyWithoutSubkeys)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\T\\Leaf", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // Creating the nested path also creates Tree, which then has a subkey.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\T\\Tree\\Sub", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(reg.DeleteSubKey(HKEY_CURRENT_USER, u"SOFTWARE\\T", u"Leaf"), 1);
    // Tree is not deleted because of Sub, yet the result is 1. Only reopening the keys below shows
    // the difference from Leaf.
    EXPECT_EQ(reg.DeleteSubKey(HKEY_CURRENT_USER, u"SOFTWARE\\T", u"Tree"), 1);
    // A missing subkey: the parent opened, so 1.
    EXPECT_EQ(reg.DeleteSubKey(HKEY_CURRENT_USER, u"SOFTWARE\\T", u"Nothing"), 1);
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\T\\Leaf", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\T\\Tree", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

} // namespace
