// The notice lists: the record rules, the fetch against a local HTTP server on 127.0.0.1 that the
// test starts on a free port and stops, and the start-up load.

#include "app/notices.h"

#include <climits>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/support/local_http_server.h"

namespace qz::notices {
namespace {

using test::LocalServer;

std::string ok(const std::string& body)
{
    return test::httpOk(body);
}

// Every fetch in this file runs under these limits, so a server that answers "HANG" ends in a
// failure instead of holding up the test.
const FetchLimits kQuick{500, 1500, 3};

// length bytes of text and a "^".
std::string ended(std::size_t length)
{
    // The result is length + 1 bytes long, with the caret last: ended(3) is "aaa^".
    std::string text(length, 'a');
    text.push_back('^');
    return text;
}

TEST(NoticeRecords, FollowTheCaretAndBarRules)
{
    // Each record is closed by its caret. "tail" has none, so three pieces give two records.
    const auto two = parseRollingNotices("첫 공지|x|http://a.example/1^둘째|y|https://b/2^tail");
    // The size is asserted before the elements are read, because a shorter list would be indexed
    // past its end.
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].text, u"첫 공지");
    EXPECT_EQ(two[0].second, u"x");
    EXPECT_EQ(two[0].link, u"http://a.example/1");
    EXPECT_EQ(two[1].link, u"https://b/2");
    // The leading caret closes an empty record, which stops the parse before a|b|c is reached.
    EXPECT_TRUE(parseRollingNotices("^a|b|c^").empty());
    EXPECT_TRUE(parseRollingNotices("no caret at all").empty());
    // The link keeps every "|" after the second; a stop at the first empty record.
    const auto bars = parseRollingNotices("t|s|http://x/?a=1|b=2^^after|s|l^");
    // The two carets in a row enclose the empty record, so "after|s|l" is never taken although it
    // is well formed.
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0].link, u"http://x/?a=1|b=2");
    // Short records: the missing fields are empty.
    const auto shortOne = parseRollingNotices("only text^");
    ASSERT_EQ(shortOne.size(), 1u);
    EXPECT_EQ(shortOne[0].text, u"only text");
    EXPECT_TRUE(shortOne[0].link.empty());
    // Fields are cut at 259 characters.
    std::string longRecord(400, 'a');
    // Both outer fields go over the limit, 400 and 300 characters, to show that each is cut on its
    // own and that a long text does not swallow the link behind it.
    longRecord.append("|s|").append(300, 'l').push_back('^');
    const auto longOne = parseRollingNotices(longRecord);
    ASSERT_EQ(longOne.size(), 1u);
    EXPECT_EQ(longOne[0].text.size(), 259u);
    EXPECT_EQ(longOne[0].link.size(), 259u);
}

TEST(NoticeRecords, AdvertisementsAndDamagedText)
{
    // The third field is read as a number from its start: "42xyz" gives 42, " -7" gives -7 past
    // the blank, and a record without the field gives 0.
    const auto ads = parseAdvertisements("http://ad/1|t|42xyz^http://ad/2|t| -7^http://ad/3^");
    ASSERT_EQ(ads.size(), 3u);
    EXPECT_EQ(ads[0].address, u"http://ad/1");
    EXPECT_EQ(ads[0].number, 42);
    EXPECT_EQ(ads[1].number, -7);
    EXPECT_EQ(ads[2].number, 0);
    // A number too big for an int is held at INT_MAX and does not wrap round.
    EXPECT_EQ(parseAdvertisements("u|t|99999999999999999999^")[0].number, INT_MAX);
    // Invalid UTF-8 and CP949 bytes, NULs: no crash, a record each.
    static const char kGarbage[] = "\xff\xfe\xb0\xa1|\x00\x80|\xc3^\xed\xa0\x80|x|y^";
    // The length is passed because the bytes contain a NUL, at which a plain C string would end.
    // The - 1 leaves out the terminator that sizeof counts.
    const std::string garbage(kGarbage, sizeof kGarbage - 1);
    EXPECT_EQ(parseRollingNotices(garbage).size(), 2u);
    // Only the first 2599 bytes count: a record ended after them is not taken.
    EXPECT_TRUE(parseRollingNotices(ended(2599)).empty());
    // With 2598 letters the caret is byte 2599, the last one that counts; with 2599 letters it is
    // byte 2600 and the record stays open.
    EXPECT_EQ(parseRollingNotices(ended(2598)).size(), 1u);
}

TEST(NoticeAddresses, OnlyPlainHostsAndWebLinks)
{
    EXPECT_EQ(endpoint("news.example", kRollingPath),
              "http://news.example/p_s2/qzfreeadv/qz_free_roll_text.asp");
    EXPECT_EQ(endpoint("https://news.example:8443/", "/p"), "https://news.example:8443/p");
    EXPECT_EQ(endpoint("127.0.0.1:8080", "/p"), "http://127.0.0.1:8080/p");
    // Anything beyond scheme, host and port is refused with an empty string: blanks, other
    // schemes, a user name, a path or a query.
    for (const char* bad : {"", "   ", "file:///etc", "ftp://x", "user:pw@x", "x/other/path",
                            "x?q=1", "javascript:alert(1)"})
        EXPECT_EQ(endpoint(bad, "/p"), "") << bad;
    // Unlike a host for endpoint(), a link may carry a path, a query and even a "|".
    for (const char16_t* good : {u"http://a.example/", u"https://a.example/x?y=1|z"})
        EXPECT_TRUE(isWebLink(good)) << text::toUtf8(good);
    for (const char16_t* bad : {u"", u"file:///etc/passwd", u"javascript:alert(1)", u"/etc/passwd",
                                u"mailto:a@b", u"http://", u"http://a b/", u"--help"})
        EXPECT_FALSE(isWebLink(bad)) << text::toUtf8(bad);
}

TEST(NoticeFetch, ReadsTheListsFromTheServer)
{
    LocalServer server({{kRollingPath, ok("첫 공지|x|http://a/1^둘째 공지|y|http://b/2^")},
                        {kAdvertisementPath, ok("http://ad.example/page|t|3^")}});
    const NoticeLists lists = loadNotices(server.host(), kQuick);
    EXPECT_TRUE(lists.error.empty()) << lists.error;
    ASSERT_EQ(lists.rolling.size(), 2u);
    EXPECT_EQ(lists.rolling[1].text, u"둘째 공지");
    ASSERT_EQ(lists.advertisements.size(), 1u);
    EXPECT_EQ(lists.advertisements[0].address, u"http://ad.example/page");
    const auto requests = server.requests();
    // One request for each list.
    ASSERT_EQ(requests.size(), 2u);
    // The header is matched up to its line end, so a longer agent name that only begins with AGENT
    // would fail.
    EXPECT_NE(requests[0].find("User-Agent: AGENT\r\n"), std::string::npos) << requests[0];
}

TEST(NoticeFetch, BadAnswersGiveAClearFailureAndNothingElse)
{
    // Longer than kMaxBody: the fetch still succeeds, but its body is cut to kMaxBody bytes.
    const std::string big(10 * 1024 * 1024, 'x');
    // Lives outside the loop, so that the redirect case can name its address and its requests can
    // be counted after all the cases.
    LocalServer other({});
    struct Case
    {
        const char* what;
        std::string answer;
        bool ok;
        // Expected body size. A failure keeps nothing, even when the server did send a body, as in
        // "no length" and "not found". The 6 is "a|b|c^", fetched from /there after the redirect.
        std::size_t length;
    } const cases[] = {
        {"10 MB", ok(big), true, kMaxBody},
        {"no length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\na|b|c^", false, 0},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nx^y", false, 0},
        {"garbage", "\x01\x02 not http at all\r\n\r\n", false, 0},
        {"redirect away",
         "HTTP/1.1 302 Found\r\nLocation: " + other.base() + "/x\r\nContent-Length: 0\r\n\r\n",
         false, 0},
        {"redirect to a file",
         "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\n"
         "Content-Length: 0\r\n\r\n",
         false, 0},
        {"redirect here", "HTTP/1.1 301 Moved\r\nLocation: /there\r\nContent-Length: 0\r\n\r\n",
         true, 6},
        {"never answers", "HANG", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each case, as /here has to give that case's answer.
        LocalServer server({{"/here", c.answer}, {"/there", ok("a|b|c^")}});
        const FetchResult result = fetch(server.base() + "/here", kQuick);
        EXPECT_EQ(result.ok, c.ok) << result.error;
        EXPECT_EQ(result.body.size(), c.length);
        EXPECT_EQ(result.error.empty(), c.ok) << result.error;
    }
    EXPECT_TRUE(other.requests().empty()); // the other server was never asked
}

TEST(NoticeFetch, NoHostFetchesNothingAndADeadServerFailsWithinItsLimits)
{
    // An empty host is no failure: the error stays empty too, unlike with the dead server below.
    const NoticeLists none = loadNotices("", kQuick);
    EXPECT_TRUE(none.rolling.empty() && none.advertisements.empty() && none.error.empty());
    // A port nobody listens on: the server of a moment ago, stopped.
    std::string host;
    {
        // The host is copied out before the block ends, because the server stops there and its
        // port is closed again.
        LocalServer gone({});
        host = gone.host();
    }
    const NoticeLists dead = loadNotices(host, kQuick);
    EXPECT_TRUE(dead.rolling.empty());
    EXPECT_FALSE(dead.error.empty());
    EXPECT_FALSE(fetch("file:///etc/passwd", kQuick).ok);
    // A server that accepts and never answers is asked once, not twice.
    LocalServer hanging({{kRollingPath, "HANG"}, {kAdvertisementPath, "HANG"}});
    const NoticeLists held = loadNotices(hanging.host(), kQuick);
    EXPECT_TRUE(held.rolling.empty() && held.advertisements.empty());
    EXPECT_FALSE(held.error.empty());
    // The first failed request ends the load, so a hanging server costs the wait for one list and
    // not for both.
    EXPECT_EQ(hanging.requests().size(), 1u);
}

} // namespace
} // namespace qz::notices
