/*
 * Checks that a message box call passes its text, caption and flags to the installed handler and
 * returns the handler's answer, and that without a handler the text goes to the debug output and a
 * fixed answer comes back.
 */
#include "common/message_box.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/debug.h"
#include "platform/text.h"
#include "tests/support/temp_folder.h"

namespace qz::msgbox {
namespace {

TEST(MessageBox, GoesToTheInstalledHandler)
{
    std::u16string seenText;
    std::u16string seenCaption;
    unsigned seenFlags = 0;
    setHandler([&](std::u16string_view text, std::u16string_view caption, unsigned flags) {
        seenText = text;
        seenCaption = caption;
        seenFlags = flags;
        return IDYES;
    });
    EXPECT_EQ(show(u"복원하시겠습니까?", u"BrevanthorixFree", MB_YESNO | MB_ICONWARNING), IDYES);
    // The handler holds references to this test's local variables, so it must be removed before
    // they go out of scope.
    setHandler({});
    EXPECT_EQ(seenText, u"복원하시겠습니까?");
    EXPECT_EQ(seenCaption, u"BrevanthorixFree");
    EXPECT_EQ(seenFlags, MB_YESNO | MB_ICONWARNING);
}

TEST(MessageBox, WithoutAHandlerWritesTheDebugOutputAndAnswersNoToQuestions)
{
    test::TempFolder temp;
    const std::string log = temp.file("debug.txt");
    setenv("QZ_DEBUG_OUTPUT", log.c_str(), 1);
    // The changed variable takes effect with this reload. The second reload, after unsetenv, keeps
    // later tests from writing to this log.
    debug::reloadSettings();
    const int plain = show(u"파일 복원 실패", u"Cap", MB_OK | MB_ICONINFORMATION);
    const int question = show(u"정말로?", u"Cap", MB_YESNO);
    unsetenv("QZ_DEBUG_OUTPUT");
    debug::reloadSettings();

    EXPECT_EQ(plain, IDOK);
    // Nobody can answer here, so a yes/no question must count as declined.
    EXPECT_EQ(question, IDNO);
    const std::string written = test::readFile(log);
    EXPECT_NE(written.find(text::toUtf8(u"파일 복원 실패")), std::string::npos) << written;
    EXPECT_NE(written.find(text::toUtf8(u"정말로?")), std::string::npos) << written;
}

} // namespace
} // namespace qz::msgbox
