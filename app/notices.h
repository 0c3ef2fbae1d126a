#pragma once
// The notice lists of the maker's web server: the rolling notices of the notice line and the
// advertisement pages, fetched over HTTP at start-up and parsed from their "^"-ended records.
// No Qt: the fetch is libcurl, the texts are wide.

#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"

namespace qz::notices {

inline constexpr char kRollingPath[] = "/p_s2/qzfreeadv/qz_free_roll_text.asp";
inline constexpr char kAdvertisementPath[] = "/p_s2/qzfreeadv/qz_free_200260_text.asp";
// At most this much of a response is read and parsed.
inline constexpr std::size_t kMaxBody = 2599;
// A field keeps at most this many characters.
inline constexpr std::size_t kFieldCharacters = 259;
inline constexpr char kAgent[] = "AGENT";
// The server's host ("host", "host:port" or "http(s)://host[:port]"); empty: nothing is fetched.
inline constexpr settings::Key kHostKey{u"NOTICE", u"HOST"};
inline constexpr char16_t kDefaultHost[] = u"";

struct RollingNotice
{
    std::u16string text;   // the first field
    std::u16string second; // kept, not used
    std::u16string link;   // everything after the second "|"
};

struct Advertisement
{
    std::u16string address; // the page's address
    std::u16string second;  // not used
    int number = 0;         // not used
};

// The records of a response (8-bit text in the ANSI code page), in response order; only its
// first kMaxBody bytes are looked at.
std::vector<RollingNotice> parseRollingNotices(std::string_view body);
std::vector<Advertisement> parseAdvertisements(std::string_view body);

// How long a fetch may take: a dead server never holds the start-up longer.
struct FetchLimits
{
    long connectTimeoutMs = 2000;
    long totalTimeoutMs = 4000;
    int maxRedirects = 3;
    std::size_t maxBytes = kMaxBody; // more is not read
    bool needLength = true;          // an answer without Content-Length is refused
};

struct FetchResult
{
    bool ok = false;
    std::string body;      // at most maxBytes bytes
    bool cut = false;      // the answer was longer than maxBytes
    bool answered = false; // the server answered at all (a status line came)
    std::string error;     // why not, when not
};

// GETs address (http or https only) with the agent "AGENT" and the proxy variables of the
// environment (http_proxy, https_proxy, no_proxy). Refused: another scheme, a redirect to another
// host or scheme, an answer other than 200, an answer without a Content-Length header.
FetchResult fetch(const std::string& address, const FetchLimits& limits = {});

// The address of a path on the host setting's server; empty when host is empty or not a plain
// host (user names, paths, queries and other schemes are refused).
std::string endpoint(std::string_view host, std::string_view path);

// True for an absolute http or https address with a host: the only links opened.
bool isWebLink(std::u16string_view link);

struct NoticeLists
{
    std::vector<RollingNotice> rolling;
    std::vector<Advertisement> advertisements;
    std::string error; // the first failure, for the debug output
};
// Fetches and parses the two lists from host (nothing at all when host is empty); a server that
// does not answer the first is not asked for the second, so a dead one costs one time limit.
NoticeLists loadNotices(std::string_view host, const FetchLimits& limits = {});
// The host setting of the user's settings file.
std::string hostSetting();

} // namespace qz::notices
