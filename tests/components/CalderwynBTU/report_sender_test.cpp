// The reporter's parts that need no crash: report files and sending, the handler's own
// formatting, the BT_* argument checks and the exports of the built library.

#include <climits>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "components/CalderwynBTU/calderwyn_btu.h"
#include "components/CalderwynBTU/crash_handler.h"
#include "components/CalderwynBTU/report_sender.h"
#include "components/CalderwynBTU/safe_format.h"
#include "tests/components/CalderwynBTU/loopback_server.h"
#include "tests/support/temp_folder.h"

namespace qz::test {
// Names the server's answers in test names.
void PrintTo(LoopbackServer::Answer answer, std::ostream* out)
{
    *out << (answer == LoopbackServer::Answer::Ok       ? "Ok"
             : answer == LoopbackServer::Answer::Refuse ? "Refuse"
                                                        : "Silent");
}
} // namespace qz::test

namespace qz {
namespace {

namespace fs = std::filesystem;
using Received = test::LoopbackServer::Received;

// The sender is expected to take the header fields from the Application and Version lines, so
// their labels must match what it looks for.
std::string fakeReport(const std::string& app, const std::string& version)
{
    return "Brevanthorix crash report\nApplication: " + app + "\nVersion: " + version +
           "\nSignal: SIGSEGV (11)\n\nEnd of report\n";
}

// The folder gets one entry of each kind the sender may meet. Just two may go out: the complete
// report and the partial one whose writer no longer holds a lock.
TEST(ReportSender, SendsOwnCompleteReportsAndFinishesThoseWhoseWriterDied)
{
    test::TempFolder folder;
    const std::string a = "crash-20240101-000000-11.txt";
    const std::string link = "crash-20240101-000002-13.txt";
    const std::string dead = "crash-20240101-000003-14.txt";
    const std::string locked = "crash-20240101-000004-15.txt";
    const std::string empty = "crash-20240101-000005-16.txt";
    // The tab would split a field of the tab-separated header, so the header is expected to carry
    // a blank instead while the body keeps the tab.
    const std::string reportA = fakeReport("App\tA", "1.0");
    ASSERT_TRUE(test::writeFile(folder.file(a), reportA));
    ASSERT_TRUE(test::writeFile(folder.file("crash-20240101-000001-12.txt.sent"), "old"));
    ASSERT_TRUE(test::writeFile(folder.file("notes.txt"), "not a report"));
    ASSERT_TRUE(test::writeFile(folder.file("secret"), "private"));
    // The link bears a valid report name but leads to a file that is no report. Following it would
    // send that file's contents.
    fs::create_symlink(folder.file("secret"), folder.file(link));
    ASSERT_TRUE(test::writeFile(folder.file(dead + ".part"), fakeReport("B", "2.0")));
    ASSERT_TRUE(test::writeFile(folder.file(locked + ".part"), fakeReport("C", "3.0")));
    ASSERT_TRUE(test::writeFile(folder.file(empty + ".part"), ""));
    fs::create_directory(folder.file("crash-20240101-000006-17.txt"));
    // A writer that is still busy holds its file locked.
    const int writer = ::open(folder.file(locked + ".part").c_str(), O_RDONLY | O_CLOEXEC);
    // flock() locks belong to the open file description, so this one also conflicts with a second
    // open in the same process. That lets the test play the busy writer itself; the descriptor
    // must stay open until sending is over.
    ASSERT_EQ(flock(writer, LOCK_EX), 0);

    // Recovery has to run first, since it gives the partial file the final name that sending looks
    // for. It counts 1 because the locked and the empty files are left alone; sending then counts
    // 2, the recovered report and the complete one.
    EXPECT_EQ(crash::recoverPartialReports(folder.path()), 1);
    test::LoopbackServer server;
    EXPECT_EQ(crash::sendUnsentReports(folder.path(), "127.0.0.1", server.port()), 2);
    const std::vector<Received> received = server.stop();
    ::close(writer);

    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].header, "CRASHREPORT/1\tApp A\t1.0\t" + std::to_string(reportA.size()));
    EXPECT_EQ(received[0].body, reportA);
    // A recovered report keeps its text and gains a closing note, so its start and end are checked
    // rather than its exact size.
    EXPECT_TRUE(received[1].header.starts_with("CRASHREPORT/1\tB\t2.0\t"));
    EXPECT_TRUE(received[1].body.starts_with(fakeReport("B", "2.0")));
    EXPECT_TRUE(received[1].body.ends_with("while writing it.)\n"));
    EXPECT_TRUE(fs::exists(folder.file(a + ".sent")));
    EXPECT_TRUE(fs::exists(folder.file(dead + ".sent")));
    EXPECT_FALSE(fs::exists(folder.file(a)));
    EXPECT_FALSE(fs::exists(folder.file(dead + ".part")));
    // exists() would follow the link and tell about its target; is_symlink() looks at the link
    // itself.
    EXPECT_TRUE(fs::is_symlink(folder.file(link)));
    EXPECT_TRUE(fs::exists(folder.file(locked + ".part")));
    EXPECT_TRUE(fs::exists(folder.file(empty + ".part")));
    EXPECT_TRUE(fs::exists(folder.file("notes.txt")));
}

class UnconfirmedSend : public testing::TestWithParam<test::LoopbackServer::Answer>
{};

TEST_P(UnconfirmedSend, LeavesTheReportsForTheNextStart)
{
    test::TempFolder folder;
    // The names stand in ascending order because the final check compares the whole vector, order
    // included.
    const std::vector<std::string> names = {"crash-20240101-000000-1.txt",
                                            "crash-20240102-000000-2.txt"};
    for (const std::string& name : names)
        ASSERT_TRUE(test::writeFile(folder.file(name), fakeReport("A", "1")));
    // stop() also counts connections still waiting in the backlog, so a second attempt would show
    // up even if the serving thread had not accepted it yet.
    test::LoopbackServer server(GetParam());
    EXPECT_EQ(crash::sendUnsentReports(folder.path(), "127.0.0.1", server.port()), 0);
    // The first refusal stops the round: the server is not asked again and again.
    EXPECT_EQ(server.stop().size(), 1u);
    EXPECT_EQ(crash::unsentReports(folder.path()), names);
}

INSTANTIATE_TEST_SUITE_P(Answers, UnconfirmedSend,
                         testing::Values(test::LoopbackServer::Answer::Refuse,
                                         test::LoopbackServer::Answer::Silent),
                         [](const testing::TestParamInfo<test::LoopbackServer::Answer>& answer) {
                             // PrintToString() finds the PrintTo() overload through the enum's
                             // namespace. Its plain words are needed because a test name may not
                             // hold blanks or punctuation.
                             return testing::PrintToString(answer.param);
                         });

TEST(ReportSender, KeepsTheReportWhenNoServerListens)
{
    test::TempFolder folder;
    const std::string name = "crash-20240101-000000-1.txt";
    ASSERT_TRUE(test::writeFile(folder.file(name), fakeReport("A", "1")));
    // The port comes from a server that is destroyed at the end of the block, which closes its
    // listener. A fixed number might belong to some running program.
    unsigned port = 0;
    {
        test::LoopbackServer gone;
        port = gone.port();
    }
    EXPECT_EQ(crash::sendReport(folder.path(), name, "127.0.0.1", port), crash::SendResult::Failed);
    EXPECT_EQ(crash::unsentReports(folder.path()), std::vector<std::string>{name});
}

TEST(SafeFormat, CivilTimeMatchesTheCLibrary)
{
    // The range runs from 1843 to 2223, so it covers times before 1970 as well as 1900 and 2100,
    // which are not leap years, and 2000, which is. The step is about 88.6 days; not being whole
    // days, it varies the time of day too.
    for (std::int64_t t = -4'000'000'000LL; t < 8'000'000'000LL; t += 7'654'321) {
        const time_t value = static_cast<time_t>(t);
        std::tm expected{};
        ASSERT_NE(gmtime_r(&value, &expected), nullptr);
        const crash::CivilTime got = crash::civilTime(t);
        ASSERT_EQ(got.year, expected.tm_year + 1900) << t;
        ASSERT_EQ(got.month, expected.tm_mon + 1) << t;
        ASSERT_EQ(got.day, expected.tm_mday) << t;
        ASSERT_EQ(got.hour * 3600 + got.minute * 60 + got.second,
                  expected.tm_hour * 3600 + expected.tm_min * 60 + expected.tm_sec)
            << t;
    }
}

TEST(SafeFormat, FixedTextCutsAndStaysTerminated)
{
    char buffer[8];
    crash::FixedText text(buffer, sizeof buffer);
    // "005" and "0x0" fill six of the seven usable characters. The next text therefore loses all
    // but its "a", and the eighth byte stays the terminator.
    text.number(5, 3).hex(0);
    EXPECT_STREQ(buffer, "0050x0");
    EXPECT_FALSE(text.truncated());
    text.text("abcdef");
    EXPECT_STREQ(buffer, "0050x0a");
    EXPECT_TRUE(text.truncated());

    char wide[32];
    // INT64_MIN has no positive counterpart in 64 bits, so plain negation would overflow. The
    // number takes 20 characters and the blank one, which leaves 10 of the 31 usable: "0x" and
    // eight of the sixteen digits.
    crash::FixedText(wide, sizeof wide).signedNumber(INT64_MIN).character(' ').hex(UINT64_MAX);
    EXPECT_STREQ(wide, "-9223372036854775808 0xffffffff");
}

TEST(ReporterCalls, RefuseBadArgumentsAndKeepTheOldValue)
{
    ASSERT_TRUE(BT_SetAppName(u"Brevanthorix프리"));
    ASSERT_TRUE(BT_SetSupportServer(u"127.0.0.1", 9999));
    // One character over the capacity must fail, while the name of exactly that capacity further
    // down must pass, so the limit is inclusive.
    const std::u16string tooLong(crash::fieldCapacity(crash::Field::AppName) + 1, u'x');
    EXPECT_FALSE(BT_SetAppName(nullptr));
    EXPECT_FALSE(BT_SetAppName(tooLong.c_str()));
    EXPECT_FALSE(BT_SetAppName(u"two\nlines"));
    EXPECT_FALSE(BT_SetAppVersion(nullptr));
    EXPECT_FALSE(BT_SetSupportURL(nullptr));
    // 0 and 65536 are the nearest values outside the valid port range.
    EXPECT_FALSE(BT_SetSupportServer(u"example.org", 0));
    EXPECT_FALSE(BT_SetSupportServer(u"example.org", 65536));
    EXPECT_FALSE(BT_SetSupportServer(u"bad host", 9999));
    EXPECT_FALSE(BT_SetSupportServer(nullptr, 9999));
    EXPECT_EQ(crash::field(crash::Field::AppName), "Brevanthorix프리");
    EXPECT_EQ(crash::field(crash::Field::SupportHost), "127.0.0.1");
    EXPECT_EQ(crash::supportPort(), 9999u);

    const std::u16string longest(crash::fieldCapacity(crash::Field::AppName), u'y');
    EXPECT_TRUE(BT_SetAppName(longest.c_str()));
    EXPECT_EQ(crash::field(crash::Field::AppName), std::string(longest.size(), 'y'));
    EXPECT_TRUE(BT_SetSupportServer(u"", 1));
    EXPECT_EQ(crash::field(crash::Field::SupportHost), "");
}

TEST(ReporterLibrary, ExportsTheCallsByTheirNames)
{
    // RTLD_NOW resolves the library's undefined functions at once, so a missing one fails here and
    // not at a later call.
    void* library = dlopen(QZ_BUILT_PROGRAM_DIR "/CalderwynBTU.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // dlsym() takes linker names, so finding these proves that they are exported without C++
    // mangling. The private function is looked up by its mangled name for the same reason.
    for (const char* name :
         {"BT_InstallSehFilter", "BT_SetAppVersion", "BT_SetAppName", "BT_SetFlags",
          "BT_SetDumpType", "BT_SetSupportServer", "BT_SetSupportURL"})
        EXPECT_NE(dlsym(library, name), nullptr) << name;
    // The logic inside stays private to the library.
    EXPECT_EQ(dlsym(library, "_ZN2qz5crash10supportPortEv"), nullptr);
    dlclose(library);
}

} // namespace
} // namespace qz
