/*
 * Turns a host setting into two parsed notice lists, with libcurl doing the transfers and the URL
 * parsing. loadNotices drives it: endpoint checks the host and builds an address, fetch brings
 * back the body, and a parser cuts that into records, fields and wide strings. fetch makes one
 * request per loop turn on a new handle and decides itself whether a redirect may be followed. The
 * only state kept between calls is the outcome of the libcurl start-up.
 */
#include "app/notices.h"

#include <algorithm>
#include <climits>
#include <memory>

#include <curl/curl.h>

#include "platform/text.h"

namespace qz::notices {
namespace {

// A wide field cut at kFieldCharacters, never inside a surrogate pair.
std::u16string field(std::string_view bytes)
{
    std::u16string wide = text::fromAnsi(bytes);
    if (wide.size() > kFieldCharacters) {
        std::size_t cut = kFieldCharacters;
        // The unit at cut - 1 is the last one kept. A leading surrogate there would lose its
        // partner, so it goes too and 258 units remain.
        if (wide[cut - 1] >= 0xD800 && wide[cut - 1] <= 0xDBFF)
            --cut;
        wide.resize(cut);
    }
    return wide;
}

// The records of body: each ended by "^" at a position above 0 of what is left.
std::vector<std::string_view> records(std::string_view body)
{
    // Cutting first means that a record running past the limit has lost its "^" and is dropped
    // whole. The pieces are views into the caller's bytes and must not outlive them.
    body = body.substr(0, kMaxBody);
    std::vector<std::string_view> out;
    for (;;) {
        // "a|b^c^d" yields "a|b" and "c"; the unended "d" is dropped. An empty record ends the
        // list, so "a^^b^" yields just "a".
        const std::size_t end = body.find('^');
        if (end == std::string_view::npos || end == 0)
            break;
        out.push_back(body.substr(0, end));
        body.remove_prefix(end + 1);
    }
    return out;
}

// The first, second and rest fields of a record split at its first two "|".
struct Fields
{
    std::string_view first, second, rest;
};
// "a|b|c|d" gives "a", "b" and "c|d", so the last field may itself contain "|". Absent fields stay
// empty.
Fields split(std::string_view record)
{
    Fields f;
    const std::size_t one = record.find('|');
    f.first = record.substr(0, one);
    if (one == std::string_view::npos)
        return f;
    const std::size_t two = record.find('|', one + 1);
    f.second = record.substr(one + 1, two == std::string_view::npos ? std::string_view::npos
                                                                    : two - one - 1);
    if (two != std::string_view::npos)
        f.rest = record.substr(two + 1);
    return f;
}

// The decimal value at the start of text (blanks and a sign allowed), clamped to int.
int leadingNumber(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    long long value = 0;
    // The cap is one above INT_MAX so that -2147483648 can still be reached; the clamp below
    // brings a positive 2147483648 down to 2147483647. Capping at each digit keeps a long run of
    // digits from overflowing value. Without digits the result is 0.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<long long>(value * 10 + (text[i] - '0'), 1LL + INT_MAX);
    value = negative ? -value : value;
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// Owns one libcurl URL handle for a scope; do not copy it, since each copy would free the same
// handle. A part that the URL lacks reads as empty, just like a failed query.
struct CurlUrl
{
    CURLU* handle = curl_url();
    ~CurlUrl() { curl_url_cleanup(handle); }
    std::string part(CURLUPart which) const
    {
        char* value = nullptr;
        if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || !value)
            return {};
        std::string out(value);
        curl_free(value);
        return out;
    }
};

// Ports are compared as text with no default filled in, so "host" and "host:80" count as
// different. An address that cannot be parsed matches nothing.
bool sameOrigin(const std::string& a, const std::string& b)
{
    CurlUrl first;
    CurlUrl second;
    if (curl_url_set(first.handle, CURLUPART_URL, a.c_str(), 0) != CURLUE_OK ||
        curl_url_set(second.handle, CURLUPART_URL, b.c_str(), 0) != CURLUE_OK)
        return false;
    return text::equalsIgnoreCase(first.part(CURLUPART_SCHEME), second.part(CURLUPART_SCHEME)) &&
           text::equalsIgnoreCase(first.part(CURLUPART_HOST), second.part(CURLUPART_HOST)) &&
           first.part(CURLUPART_PORT) == second.part(CURLUPART_PORT);
}

struct Body
{
    std::string bytes;
    std::size_t limit = kMaxBody;
    bool full = false;
};

// libcurl aborts the transfer with CURLE_WRITE_ERROR when this returns less than the piece's
// length. With 2000 bytes held and a limit of 2599, a piece of 599 is taken whole; one of 600
// loses its last byte, sets full and stops the transfer.
size_t collect(char* data, size_t size, size_t count, void* user)
{
    auto* body = static_cast<Body*>(user);
    const std::size_t length = size * count;
    const std::size_t room = body->limit - body->bytes.size();
    body->bytes.append(data, std::min(length, room));
    if (length > room) {
        // Enough: what follows is never parsed, so it is not read either.
        body->full = true;
        return 0;
    }
    return length;
}

// The static local runs curl_global_init once, even when several threads arrive together; a
// failure is remembered and not retried.
bool initialised()
{
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

} // namespace

std::vector<RollingNotice> parseRollingNotices(std::string_view body)
{
    std::vector<RollingNotice> out;
    for (std::string_view record : records(body)) {
        const Fields f = split(record);
        out.push_back({field(f.first), field(f.second), field(f.rest)});
    }
    return out;
}

// "a|b|12^" gives number 12; a third field that is absent or does not start with a number gives 0.
std::vector<Advertisement> parseAdvertisements(std::string_view body)
{
    std::vector<Advertisement> out;
    for (std::string_view record : records(body)) {
        const Fields f = split(record);
        out.push_back({field(f.first), field(f.second), leadingNumber(f.rest)});
    }
    return out;
}

FetchResult fetch(const std::string& address, const FetchLimits& limits)
{
    FetchResult result;
    if (!initialised()) {
        result.error = "libcurl could not be initialised";
        return result;
    }
    std::string current = address;
    // With maxRedirects 3, three redirects are followed and a fourth fails, so at most four
    // requests go out. The time limits start anew for each.
    for (int redirects = 0;; ++redirects) {
        if (!isWebLink(text::fromUtf8(current))) {
            result.error = current + ": not an http or https address";
            return result;
        }
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                 curl_easy_cleanup);
        if (!curl) {
            result.error = "libcurl: no handle";
            return result;
        }
        Body body;
        body.limit = limits.maxBytes;
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, current.c_str());
        curl_easy_setopt(c, CURLOPT_USERAGENT, kAgent);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        // The loop follows redirects itself, because libcurl would take them without the origin
        // check below.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limits.totalTimeoutMs);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
        const CURLcode code = curl_easy_perform(c);
        // collect stops an overlong answer on purpose, which libcurl reports as a write error;
        // full tells that case from a real failure.
        if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && body.full)) {
            result.error = current + ": " + curl_easy_strerror(code);
            return result;
        }
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        // A transport failure returns before this line, so a first request that times out leaves
        // answered false and loadNotices skips the second list.
        result.answered = status != 0;
        if (status >= 300 && status < 400) {
            char* location = nullptr;
            curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
            // The text belongs to the handle, which is released at the end of this turn, so it is
            // copied. libcurl has already resolved a relative target to a full address.
            const std::string next = location ? location : "";
            if (next.empty() || !sameOrigin(current, next)) {
                result.error = current + ": a redirect to another server (" + next + ") is refused";
                return result;
            }
            if (redirects >= limits.maxRedirects) {
                result.error = current + ": too many redirects";
                return result;
            }
            current = next;
            continue;
        }
        if (status != 200) {
            result.error = current + ": the server answered " + std::to_string(status);
            return result;
        }
        curl_off_t length = -1;
        curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length < 0 && limits.needLength) {
            result.error = current + ": the answer has no Content-Length";
            return result;
        }
        result.ok = true;
        result.cut = body.full;
        result.body = std::move(body.bytes);
        return result;
    }
}

std::string endpoint(std::string_view host, std::string_view path)
{
    std::string trimmed(host);
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '/'))
        trimmed.pop_back();
    while (!trimmed.empty() && trimmed.front() == ' ')
        trimmed.erase(trimmed.begin());
    if (trimmed.empty())
        return {};
    if (trimmed.find("://") == std::string::npos)
        trimmed = "http://" + trimmed;
    CurlUrl url;
    if (curl_url_set(url.handle, CURLUPART_URL, trimmed.c_str(), 0) != CURLUE_OK)
        return {};
    const std::string scheme = url.part(CURLUPART_SCHEME);
    const std::string urlPath = url.part(CURLUPART_PATH);
    // libcurl reports "/" as the path of an address that has none, so that passes as well as
    // empty.
    if ((scheme != "http" && scheme != "https") || url.part(CURLUPART_HOST).empty() ||
        !url.part(CURLUPART_USER).empty() || !url.part(CURLUPART_QUERY).empty() ||
        !url.part(CURLUPART_FRAGMENT).empty() || (!urlPath.empty() && urlPath != "/"))
        return {};
    const std::string port = url.part(CURLUPART_PORT);
    return scheme + "://" + url.part(CURLUPART_HOST) + (port.empty() ? "" : ":" + port) +
           std::string(path);
}

bool isWebLink(std::u16string_view link)
{
    const std::string address = text::toUtf8(link);
    if (address.empty() || address.size() > 2048)
        return false;
    // The cast keeps the bytes of non-ASCII characters, negative where char is signed, from being
    // refused along with blanks and control characters.
    for (char ch : address)
        if (static_cast<unsigned char>(ch) <= ' ')
            return false;
    CurlUrl url;
    if (curl_url_set(url.handle, CURLUPART_URL, address.c_str(), 0) != CURLUE_OK)
        return false;
    const std::string scheme = url.part(CURLUPART_SCHEME);
    return (scheme == "http" || scheme == "https") && !url.part(CURLUPART_HOST).empty();
}

NoticeLists loadNotices(std::string_view host, const FetchLimits& limits)
{
    NoticeLists lists;
    if (host.empty())
        return lists;
    const std::string rolling = endpoint(host, kRollingPath);
    if (rolling.empty()) {
        lists.error = "the notice host \"" + std::string(host) + "\" is not a plain host name";
        return lists;
    }
    const FetchResult notices = fetch(rolling, limits);
    if (notices.ok)
        lists.rolling = parseRollingNotices(notices.body);
    else
        lists.error = notices.error;
    // A server that did answer, say with 404, is still asked for the advertisements, and the first
    // error stays even if they load.
    if (!notices.ok && !notices.answered)
        return lists;
    const FetchResult ads = fetch(endpoint(host, kAdvertisementPath), limits);
    if (ads.ok)
        lists.advertisements = parseAdvertisements(ads.body);
    else if (lists.error.empty())
        lists.error = ads.error;
    return lists;
}

std::string hostSetting()
{
    return text::toUtf8(settings::readText(settings::settingsFilePath(), kHostKey, kDefaultHost));
}

} // namespace qz::notices
