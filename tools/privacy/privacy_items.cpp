/*
 * Previews or cleans one kind of usage trace at a time. runItem opens the home folder, turns the
 * XDG folders into paths below it and passes a Context to the function chosen by the item's id.
 * That function works on browser stores, XBEL and INI lists, folders or a desktop setting, and
 * adds its figures and notes to the report, which the text functions at the end put into words. An
 * empty relative path means that a folder does not lie below home, and the list and folder steps
 * pass over it. In Preview the same steps count without changing anything.
 */
#include "tools/privacy/privacy_items.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "scan/mount_table.h"
#include "tools/privacy/browser_stores.h"

// POSIX leaves this declaration to the program. The spawned gsettings needs the environment to
// reach the user's session.
extern char** environ;

namespace qz::tools::privacy {

// The ids tie the table to the switch in runItem, so an entry added here needs a case there.
const ItemInfo kItems[kItemCount] = {
    {1052, u"자동완성 폼/패스워드", u"자동완성 폼/패스워드 정리중입니다.", 8},
    {1053, u"임시 인터넷  파일", u"임시 인터넷  파일 정리중입니다.", 16},
    {1054, u"인터넷 쿠키", u"인터넷 쿠키 파일 정리중입니다.", 24},
    {1055, u"입력한 URL History", u"입력한 URL History 정리중입니다.", 32},
    {1056, u"열어본 페이지 목록", u"열어본 페이지 목록 정리중입니다.", 40},
    {1057, u"최근 열어본 문서 목록", u"최근 열어본 문서 목록 정리중입니다.", 48},
    {1058, u"휴지통", u"휴지통 정리중입니다.", 56},
    {1059, u"실행 목록", u"실행 목록 정리중입니다.", 64},
    {1060, u"사용자/윈도우 임시 파일", u"사용자/윈도우 임시 파일 정리중입니다.", 72},
    {1061, u"미디어 플레이어 재생 목록", u"미디어 플레이어 재생 목록 정리중입니다.", 80},
    {1062, u"그림/음악 또는 비디오", u"그림/음악 또는 비디오 정리중입니다.", 88},
    {1063, u"컴퓨터 및 사람", u"컴퓨터 및 사람 정리중입니다.", 96},
    {1064, u"파일 및 폴더", u"파일 및 폴더 정리중입니다.", 104},
};

// The pointer leads into the constant table and stays valid. An unknown id gives null, which the
// text functions answer with a text without caption.
const ItemInfo* itemInfo(int id)
{
    for (const auto& item : kItems)
        if (item.id == id)
            return &item;
    return nullptr;
}

namespace {

// ---- places ----

std::string relativeTo(const std::string& home, const std::string& path)
{
    // The slash check keeps a longer name from matching: with home "/home/u", "/home/u/.config"
    // gives ".config", but "/home/u2/.config" gives an empty string, as does the home folder
    // itself.
    if (path.size() > home.size() && path.compare(0, home.size(), home) == 0 &&
        path[home.size()] == '/')
        return path.substr(home.size() + 1);
    return {};
}

// Runs gsettings without a shell, so the arguments need no quoting, and collects its standard
// output. True only when it exited by itself with status 0.
bool runGsettings(const std::vector<std::string>& arguments, std::string& output)
{
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes as descriptor
    // 1 does not carry the flag.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv{"gsettings"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The pointers lead into the strings of argv, so argv must not change from here until the
    // spawn.
    std::vector<char*> pointers;
    for (auto& argument : argv)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    pid_t pid = 0;
    // The error comes back as the return value, not through errno.
    const int rc = posix_spawnp(&pid, "gsettings", &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's writing end must go before the reading starts, or the read would never see the
    // end of the output.
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        return false;
    }
    output.clear();
    char buffer[4096];
    for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        // Stops storing at about 1 MiB but goes on reading, because a child facing a full pipe
        // would block and the wait below would not end.
        if (output.size() < (1u << 20))
            output.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipeFds[0]);
    int status = 0;
    // Reaps the child, which would otherwise stay as a zombie; a signal merely restarts the wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads to the end of the stream without asking for a size, since files in /proc report 0. A file
// that cannot be opened gives an empty string.
std::string readWhole(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- the context of one item ----

struct Context
{
    // The references point at runItem's arguments and its local report, so a Context must not
    // outlive that call.
    const Places& places;
    Mode mode;
    ItemReport& report;
    const std::function<void()>& pump;
    // The descriptor that the relative paths below start from; runItem fills it and them before it
    // calls an item function.
    UniqueFd home;
    std::string configRel;
    std::string dataRel;
    std::string cacheRel;
    std::string stateRel;

    void note(const std::string& utf8) { report.notes.push_back(text::fromUtf8(utf8)); }
    void tick()
    {
        if (pump)
            pump();
    }
    // The rule keeps the address of the caller's pump, so it is meant for use within the same
    // runItem call.
    EntryRule rule() const
    {
        EntryRule out;
        out.pump = &pump;
        return out;
    }
};

// ---- browsers ----

template <typename F> void forEachProfile(Context& c, Family family, F f)
{
    // Searches the profiles anew on each call and hands those of one family to f. A profile in use
    // is skipped with a note, in Preview as well, so that both modes cover the same profiles.
    BrowserPlaces where;
    where.configRelative = c.configRel;
    where.cacheRelative = c.cacheRel;
    for (const auto& profile : findProfiles(c.home.get(), where)) {
        if (profile.family != family)
            continue;
        c.tick();
        if (profileInUse(c.home.get(), profile)) {
            c.note(profile.label() + " 사용 중이라 건너뜀");
            continue;
        }
        f(profile);
    }
}

template <typename F> void forEachProfile(Context& c, F f)
{
    forEachProfile(c, Family::Firefox, f);
    forEachProfile(c, Family::Chromium, f);
}

// Runs one store and turns the outcome into a note. The figures were already added by runSqlStore.
void sqlStep(Context& c, const Profile& profile, const std::string& file,
             const std::vector<SqlTarget>& targets)
{
    std::string error;
    const StoreResult result = runSqlStore(c.home.get(), c.places.home, profile.folder + "/" + file,
                                           targets, c.mode, c.report.tally, error);
    switch (result) {
    case StoreResult::Changed:
    // Silent, because no profile has to have each store that is tried.
    case StoreResult::Missing:
        break;
    case StoreResult::Locked:
        c.note(profile.label() + " " + file + " 잠겨 있어 건너뜀");
        break;
    case StoreResult::Damaged:
        c.note(profile.label() + " " + file + " 손상되었거나 SQLite 파일이 아님");
        break;
    case StoreResult::Failed:
        c.note(profile.label() + " " + file + " 정리 실패: " + error);
        break;
    }
}

// Matches do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty, as the search
// would then stay at the same place forever.
std::uint64_t occurrences(const std::string& haystack, std::string_view needle)
{
    std::uint64_t n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size()))
        ++n;
    return n;
}

// A whole file the browser rebuilds correctly when it is missing (an empty saved-login list).
void removeFileStep(Context& c, const std::string& relative, std::string_view countMarker)
{
    // The content is needed even in Preview, to count the markers in it.
    std::string bytes;
    struct stat info = {};
    if (!readFileBelow(c.home.get(), relative, bytes, &info))
        return;
    std::string name;
    // Yields the folder's descriptor and puts the last path component into `name`, which is what
    // unlinkat takes.
    UniqueFd parent = openParentBelow(c.home.get(), relative, name);
    if (!parent)
        return;
    // Preview stops at the first half of the condition and goes on to the counting. A failed
    // removal adds to `failed` and to nothing else.
    if (c.mode == Mode::Clean && unlinkat(parent.get(), name.c_str(), 0) != 0) {
        ++c.report.tally.failed;
        return;
    }
    // An empty marker means that the size counts but no items do; the test also keeps the empty
    // needle away from occurrences.
    c.report.tally.count += countMarker.empty() ? 0 : occurrences(bytes, countMarker);
    c.report.tally.bytes += static_cast<std::uint64_t>(info.st_size);
}

// A folder that is missing or cannot be opened is passed over without a note.
void clearFolderStep(Context& c, const std::string& relative, EntryRule rule)
{
    if (relative.empty())
        return;
    UniqueFd folder = openFolderBelow(c.home.get(), relative);
    if (folder)
        clearFolder(folder.get(), rule, c.mode, c.report.tally);
}

void forms(Context& c)
{
    forEachProfile(c, Family::Firefox, [&](const Profile& p) {
        // Only the entries themselves are counted. The three tables that go with them are emptied
        // too, without adding to the figures.
        sqlStep(
            c, p, "formhistory.sqlite",
            {{"moz_formhistory",
              "SELECT COUNT(*) FROM moz_formhistory",
              "SELECT SUM(LENGTH(fieldname)+LENGTH(value)) FROM moz_formhistory",
              {"DELETE FROM moz_formhistory"}},
             {"moz_deleted_formhistory", nullptr, nullptr, {"DELETE FROM moz_deleted_formhistory"}},
             {"moz_history_to_sources", nullptr, nullptr, {"DELETE FROM moz_history_to_sources"}},
             {"moz_sources", nullptr, nullptr, {"DELETE FROM moz_sources"}}});
        // Saved logins: Firefox starts a missing list empty, as in a new profile.
        removeFileStep(c, p.folder + "/logins.json", "\"encryptedPassword\"");
        // The backup holds the logins as well and has to go with the list. It gets no marker, so a
        // login present in both files is not counted twice.
        removeFileStep(c, p.folder + "/logins-backup.json", {});
    });
    forEachProfile(c, Family::Chromium, [&](const Profile& p) {
        sqlStep(c, p, "Web Data",
                {{"autofill",
                  "SELECT COUNT(*) FROM autofill",
                  "SELECT SUM(LENGTH(name)+LENGTH(value)) FROM autofill",
                  {"DELETE FROM autofill"}}});
        // Both login stores share this table layout, so one target serves the two calls below.
        const SqlTarget logins{
            "logins",
            "SELECT COUNT(*) FROM logins",
            "SELECT SUM(LENGTH(origin_url)+LENGTH(username_value)+LENGTH(password_value)) FROM "
            "logins",
            {"DELETE FROM logins"}};
        sqlStep(c, p, "Login Data", {logins});
        // A profile without this file gives Missing, which passes silently.
        sqlStep(c, p, "Login Data For Account", {logins});
    });
}

void caches(Context& c)
{
    forEachProfile(c, [&](const Profile& p) {
        // The list holds possible places, several of which may not exist; clearFolderStep skips
        // those.
        for (const auto& folder : p.cacheFolders)
            clearFolderStep(c, folder, c.rule());
    });
}

void cookies(Context& c)
{
    forEachProfile(c, Family::Firefox, [&](const Profile& p) {
        sqlStep(c, p, "cookies.sqlite",
                {{"moz_cookies",
                  "SELECT COUNT(*) FROM moz_cookies",
                  "SELECT SUM(LENGTH(name)+LENGTH(value)+LENGTH(host)) FROM moz_cookies",
                  {"DELETE FROM moz_cookies"}}});
    });
    forEachProfile(c, Family::Chromium, [&](const Profile& p) {
        // The size is the sum of the field lengths, not the space the file takes on disk.
        const SqlTarget target{"cookies",
                               "SELECT COUNT(*) FROM cookies",
                               "SELECT SUM(LENGTH(name)+LENGTH(value)+LENGTH(encrypted_value)+"
                               "LENGTH(host_key)) FROM cookies",
                               {"DELETE FROM cookies"}};
        sqlStep(c, p, "Cookies", {target});
        // The store may lie in either place, so both are tried and a missing one is passed over.
        sqlStep(c, p, "Network/Cookies", {target});
    });
}

void typedAddresses(Context& c)
{
    forEachProfile(c, Family::Firefox, [&](const Profile& p) {
        // The addresses stay in the history and lose just their typed mark. Three input rows and
        // two typed places make 5 items.
        sqlStep(c, p, "places.sqlite",
                {{"moz_inputhistory",
                  "SELECT COUNT(*) FROM moz_inputhistory",
                  "SELECT SUM(LENGTH(input)) FROM moz_inputhistory",
                  {"DELETE FROM moz_inputhistory"}},
                 {"moz_places",
                  "SELECT COUNT(*) FROM moz_places WHERE typed<>0",
                  nullptr,
                  {"UPDATE moz_places SET typed=0 WHERE typed<>0"}}});
    });
    forEachProfile(c, Family::Chromium, [&](const Profile& p) {
        // Same idea as for Firefox: the address rows remain with a typed count of 0, while the
        // search terms are deleted.
        sqlStep(c, p, "History",
                {{"urls",
                  "SELECT COUNT(*) FROM urls WHERE typed_count>0",
                  nullptr,
                  {"UPDATE urls SET typed_count=0 WHERE typed_count>0"}},
                 {"keyword_search_terms",
                  "SELECT COUNT(*) FROM keyword_search_terms",
                  "SELECT SUM(LENGTH(term)) FROM keyword_search_terms",
                  {"DELETE FROM keyword_search_terms"}}});
    });
}

void visitedPages(Context& c)
{
    // The order of the targets matters: inputs, annotations and origins are removed by asking
    // which places are gone, so moz_places has to come before them. The bookmark query leaves out
    // NULL because NOT IN against a list with a NULL is never true, and nothing would be deleted.
    // IFNULL keeps an untitled page in the size: a 20-character address without title adds 20,
    // where a NULL sum would add nothing.
    forEachProfile(c, Family::Firefox, [&](const Profile& p) {
        // Places a bookmark points at stay, with their visit counts cleared.
        sqlStep(
            c, p, "places.sqlite",
            {{"moz_historyvisits",
              "SELECT COUNT(*) FROM moz_historyvisits",
              nullptr,
              {"DELETE FROM moz_historyvisits"}},
             {"moz_places",
              nullptr,
              "SELECT SUM(LENGTH(url)+IFNULL(LENGTH(title),0)) FROM moz_places WHERE id NOT IN "
              "(SELECT fk FROM moz_bookmarks WHERE fk IS NOT NULL)",
              {"DELETE FROM moz_places WHERE id NOT IN (SELECT fk FROM moz_bookmarks WHERE fk IS "
               "NOT NULL)",
               "UPDATE moz_places SET visit_count=0, last_visit_date=NULL"}},
             {"moz_inputhistory",
              nullptr,
              nullptr,
              {"DELETE FROM moz_inputhistory WHERE place_id NOT IN (SELECT id FROM moz_places)"}},
             {"moz_annos",
              nullptr,
              nullptr,
              {"DELETE FROM moz_annos WHERE place_id NOT IN (SELECT id FROM moz_places)"}},
             {"moz_origins",
              nullptr,
              nullptr,
              {"DELETE FROM moz_origins WHERE id NOT IN (SELECT origin_id FROM moz_places)"}}});
    });
    // Visits give the number of items and addresses give the size, so 10 visits to 4 pages show as
    // 10 items with the bytes of 4 rows.
    forEachProfile(c, Family::Chromium, [&](const Profile& p) {
        // Chromium keeps bookmarks in their own file, so the history tables go whole.
        sqlStep(c, p, "History",
                {{"visits", "SELECT COUNT(*) FROM visits", nullptr, {"DELETE FROM visits"}},
                 {"urls",
                  nullptr,
                  "SELECT SUM(LENGTH(url)+LENGTH(title)) FROM urls",
                  {"DELETE FROM urls"}},
                 {"keyword_search_terms", nullptr, nullptr, {"DELETE FROM keyword_search_terms"}},
                 {"segments", nullptr, nullptr, {"DELETE FROM segments"}},
                 {"segment_usage", nullptr, nullptr, {"DELETE FROM segment_usage"}},
                 {"visit_source", nullptr, nullptr, {"DELETE FROM visit_source"}}});
    });
}

// ---- desktop lists ----

// Removes the bookmarks of an XBEL list (recently-used.xbel, the file manager's servers) that
// `pick` chooses, keeping the rest of the document as it is. A bookmark without its end tag
// stops the edit there. True when the file exists.
bool xbelStep(Context& c, const std::string& relative,
              const std::function<bool(std::string_view bookmark)>& pick)
{
    if (relative.empty())
        return false;
    std::string bytes;
    // Also false for a file that cannot be read, which the caller then treats like a missing one.
    if (!readFileBelow(c.home.get(), relative, bytes))
        return false;
    c.tick();
    // The space at the end keeps tags such as "<bookmark:applications>" from matching, and the '>'
    // in the end tag does the same there.
    constexpr std::string_view kOpen = "<bookmark ";
    constexpr std::string_view kClose = "</bookmark>";
    std::string kept;
    std::uint64_t count = 0, removed = 0;
    // The first byte not yet copied or dropped. Each pass moves it forward past one whole
    // bookmark.
    std::size_t position = 0;
    for (std::size_t start; (start = bytes.find(kOpen, position)) != std::string::npos;) {
        const std::size_t tagEnd = bytes.find('>', start);
        if (tagEnd == std::string::npos)
            break;
        // A tag closed in itself ends at its '>'; any other runs to the end tag, whose length is
        // added below.
        std::size_t end = bytes[tagEnd - 1] == '/' ? tagEnd + 1 : bytes.find(kClose, tagEnd);
        // Leaves the loop with `position` before the broken bookmark, so the copy after the loop
        // keeps it and all that follows.
        if (end == std::string::npos)
            break;
        if (bytes[tagEnd - 1] != '/')
            end += kClose.size();
        const std::string_view bookmark(bytes.data() + start, end - start);
        if (!pick(bookmark)) {
            kept.append(bytes, position, end - position);
            position = end;
            continue;
        }
        // Copies the text before the bookmark and leaves the bookmark out. With everything picked,
        // "A<bookmark x/>" followed by a line break and "B" becomes "AB", with 13 bytes removed.
        kept.append(bytes, position, start - position);
        ++count;
        removed += end - start;
        position = end;
        // Drops the line break and indentation behind the bookmark, which would pile up as blank
        // lines. They are not part of the size.
        while (position < bytes.size() && (bytes[position] == '\n' || bytes[position] == ' '))
            ++position;
    }
    // With nothing picked the file is not rewritten.
    if (count == 0)
        return true;
    kept.append(bytes, position, std::string::npos);
    // Counting comes after the replacement, so a list that could not be written adds to `failed`
    // alone.
    if (c.mode == Mode::Clean && !replaceFileBelow(c.home.get(), relative, kept)) {
        ++c.report.tally.failed;
        return true;
    }
    c.report.tally.count += count;
    c.report.tally.bytes += removed;
    return true;
}

bool anyBookmark(std::string_view)
{
    return true;
}

// A recently-used entry that GNOME Videos (Totem) recorded.
bool videoPlayerBookmark(std::string_view bookmark)
{
    // Looks for the application's name or command in the entry's raw text. The quote before the
    // command is stored as an entity, hence "&apos;".
    for (const std::string_view mark :
         {"name=\"Videos\"", "name=\"Totem\"", "name=\"totem\"", "name=\"org.gnome.Totem\"",
          "exec=\"&apos;totem", "exec=\"totem"})
        if (bookmark.find(mark) != std::string_view::npos)
            return true;
    return false;
}

// Returns a view into the same text, so it is valid only as long as that text. A carriage return
// is cut at the end only.
std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Counts the non-blank parts between commas: "a, ,b" has 2, an empty value 0.
std::uint64_t listItems(std::string_view value)
{
    std::uint64_t n = 0;
    std::size_t start = 0;
    // The comparison includes the size so that the part after the last comma is looked at too. For
    // "a,b" the start goes 0, 2, 4, and 4 ends the loop.
    while (start <= value.size()) {
        std::size_t end = value.find(',', start);
        if (end == std::string_view::npos)
            end = value.size();
        if (!trimmed(value.substr(start, end - start)).empty())
            ++n;
        start = end + 1;
    }
    return n;
}

// Removes the keys of an INI-style section that `match` picks; the items counted are the
// comma-separated entries of the keys `counts` picks. True when the file exists.
bool iniStep(Context& c, const std::string& relative, std::string_view section,
             const std::function<bool(std::string_view key)>& match,
             const std::function<bool(std::string_view key)>& counts)
{
    if (relative.empty())
        return false;
    std::string bytes;
    if (!readFileBelow(c.home.get(), relative, bytes))
        return false;
    c.tick();
    // The lines to keep are gathered here byte for byte, so comments, order and line ends survive
    // the rewrite.
    std::string kept;
    std::string current;
    std::uint64_t items = 0, removed = 0;
    // Kept apart from the item count, since a removed key may have an empty value and count 0.
    bool changed = false;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        // A line takes its line break along, and a last line without one ends at the end of the
        // file.
        const std::size_t next = end == std::string::npos ? bytes.size() : end + 1;
        const std::string_view line(bytes.data() + start, next - start);
        start = next;
        const std::string_view body = trimmed(line.substr(0, line.find_first_of("\r\n")));
        // "[General]" sets the section to "General". It applies to the lines below until the next
        // header, and names are compared exactly.
        if (body.size() >= 2 && body.front() == '[' && body.back() == ']')
            current = std::string(body.substr(1, body.size() - 2));
        const std::size_t equals = body.find('=');
        // A found '=' means that the body is not empty, so front() may be read. Headers that
        // contain '=' are left alone.
        if (current == section && equals != std::string_view::npos && body.front() != '[') {
            const std::string_view key = trimmed(body.substr(0, equals));
            // "history=a,b" with its line break counts 2 items and 12 bytes when both tests pick
            // the key. The continue is what drops the line.
            if (match(key)) {
                if (counts(key))
                    items += listItems(body.substr(equals + 1));
                removed += line.size();
                changed = true;
                continue;
            }
        }
        kept.append(line);
    }
    if (!changed)
        return true;
    if (c.mode == Mode::Clean && !replaceFileBelow(c.home.get(), relative, kept)) {
        ++c.report.tally.failed;
        return true;
    }
    c.report.tally.count += items;
    c.report.tally.bytes += removed;
    return true;
}

// Passes an empty folder on as empty. Otherwise the result would be "/" and the name, and the
// steps could not see that there is nothing to do.
std::string join(const std::string& a, const char* b)
{
    return a.empty() ? std::string() : a + "/" + b;
}

void recentDocuments(Context& c)
{
    // The GNOME and KDE lists are tried one after the other whichever desktop runs; a missing one
    // adds nothing.
    xbelStep(c, join(c.dataRel, "recently-used.xbel"), anyBookmark);
    clearFolderStep(c, join(c.dataRel, "RecentDocuments"), c.rule());
    std::string error;
    Tally& tally = c.report.tally;
    // The events are counted, the scores computed from them are deleted uncounted.
    const StoreResult result = runSqlStore(
        c.home.get(), c.places.home, join(c.dataRel, "kactivitymanagerd/resources/database"),
        {{"ResourceEvent",
          "SELECT COUNT(*) FROM ResourceEvent",
          nullptr,
          {"DELETE FROM ResourceEvent"}},
         {"ResourceScoreCache", nullptr, nullptr, {"DELETE FROM ResourceScoreCache"}}},
        c.mode, tally, error);
    if (result == StoreResult::Locked)
        c.note("KDE 활동 기록 잠겨 있어 건너뜀");
    else if (result == StoreResult::Damaged)
        c.note("KDE 활동 기록 손상되었거나 SQLite 파일이 아님");
}

// Empties one trash folder given by its descriptor. The caller has checked where it lies and whose
// it is.
void clearTrashFolder(Context& c, int trashFd)
{
    EntryRule rule = c.rule();
    rule.specialFiles = true;
    // "files" holds the trashed data and "info" the record of where each item came from, so they
    // are cleared together.
    for (const char* sub : {"files", "info", "expunged"}) {
        // Opened from the descriptor with O_NOFOLLOW, so a link in place of the subfolder is not
        // followed.
        UniqueFd folder(openat(trashFd, sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder)
            clearFolder(folder.get(), rule, c.mode, c.report.tally);
    }
    // The size cache describes what is gone now.
    if (c.mode == Mode::Clean)
        unlinkat(trashFd, "directorysizes", 0);
}

void trash(Context& c)
{
    // Device and inode identify a folder whatever its path. One file system mounted at two places
    // would otherwise have its trash counted twice.
    std::set<std::pair<dev_t, ino_t>> done;
    // True the first time a folder is seen; a descriptor that cannot be examined gives false and
    // is skipped.
    auto once = [&](int fd) {
        struct stat info = {};
        return fstat(fd, &info) == 0 && done.emplace(info.st_dev, info.st_ino).second;
    };
    // The home trash comes first and is entered in the set, so the walk over the mounts cannot
    // take it again.
    if (UniqueFd home = openFolderBelow(c.home.get(), join(c.dataRel, "Trash"));
        home && once(home.get()))
        clearTrashFolder(c, home.get());
    const std::string uid = std::to_string(c.places.uid);
    for (const auto& mount : c.places.mountPoints) {
        // A mount point the user may not open is passed over silently.
        UniqueFd top = openRoot(mount, false);
        if (!top)
            continue;
        c.tick();
        // $topdir/.Trash/$uid: the shared folder must be a real sticky folder.
        struct stat shared = {};
        if (statEntry(top.get(), ".Trash", shared) && S_ISDIR(shared.st_mode) &&
            (shared.st_mode & S_ISVTX)) {
            UniqueFd sharedFd = openFolderBelow(top.get(), ".Trash");
            struct stat mine = {};
            // Anyone may create names in the shared folder, so the subfolder counts as the user's
            // own only if the owner matches.
            if (sharedFd && statEntry(sharedFd.get(), uid, mine) && S_ISDIR(mine.st_mode) &&
                mine.st_uid == c.places.uid) {
                UniqueFd own = openFolderBelow(sharedFd.get(), uid);
                if (own && once(own.get()))
                    clearTrashFolder(c, own.get());
            }
        }
        // $topdir/.Trash-$uid.
        struct stat own = {};
        // For user 1000 this is ".Trash-1000", used where no shared folder exists. Both forms are
        // tried on each mount.
        const std::string name = ".Trash-" + uid;
        if (statEntry(top.get(), name, own) && S_ISDIR(own.st_mode) && own.st_uid == c.places.uid) {
            UniqueFd ownFd = openFolderBelow(top.get(), name);
            if (ownFd && once(ownFd.get()))
                clearTrashFolder(c, ownFd.get());
        }
    }
}

// Each entry stands between two quotes: "['ls', 'top']" has 4 and gives 2.
std::uint64_t quotedItems(const std::string& value)
{
    return occurrences(value, "'") / 2;
}

void runList(Context& c)
{
    // Serves as both tests of iniStep: the key that is removed is also the one counted.
    auto history = [](std::string_view key) { return key == "history"; };
    iniStep(c, join(c.configRel, "krunnerrc"), "General", history, history);
    iniStep(c, join(c.dataRel, "krunnerstaterc"), "General", history, history);
    // An empty function switches the GNOME part off.
    if (!c.places.gsettings)
        return;
    std::string output;
    // Asks for the key list first. Without the GNOME Shell schema, or with one lacking the key,
    // there is nothing to clean and no failure to report.
    if (!c.places.gsettings({"list-keys", "org.gnome.shell"}, output) ||
        output.find("command-history") == std::string::npos)
        return;
    if (!c.places.gsettings({"get", "org.gnome.shell", "command-history"}, output))
        return;
    // An empty history ends here, so no reset is run for it.
    const std::uint64_t items = quotedItems(output);
    if (items == 0)
        return;
    if (c.mode == Mode::Clean &&
        !c.places.gsettings({"reset", "org.gnome.shell", "command-history"}, output)) {
        ++c.report.tally.failed;
        return;
    }
    // Adds items but no bytes, as the setting is not a file of its own.
    c.report.tally.count += items;
}

void temporaryFiles(Context& c)
{
    // Made once for the whole item. The rule below holds its address, so it must live until the
    // last folder is done.
    const OpenFiles openFiles;
    std::vector<std::pair<std::string, UniqueFd>> roots;
    std::set<std::pair<dev_t, ino_t>> rootIds;
    for (const auto& path : c.places.tempFolders) {
        // A link is refused with a note, while a folder that is missing or closed to the user is
        // skipped silently.
        UniqueFd fd = openRoot(path, false);
        struct stat info = {};
        if (!fd || fstat(fd.get(), &info) != 0) {
            struct stat link = {};
            if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
                c.note(path + " 심볼릭 링크라 건너뜀");
            continue;
        }
        // Two paths to the same folder are worked on once; the first path stays.
        if (rootIds.emplace(info.st_dev, info.st_ino).second)
            roots.emplace_back(path, std::move(fd));
    }
    EntryRule rule = c.rule();
    // Temporary folders are shared between users, so the rule is limited to entries of the current
    // one.
    rule.ownerOnly = true;
    rule.owner = c.places.uid;
    rule.openFiles = &openFiles;
    rule.keep = &rootIds; // a temporary folder inside another stays a folder
    // A second loop, because the set of folders to keep must be complete before the first one is
    // cleared. With TMPDIR at "/tmp/work", clearing "/tmp" must already know about it.
    for (auto& root : roots)
        clearFolder(root.second.get(), rule, c.mode, c.report.tally);
}

void mediaLists(Context& c)
{
    auto all = [](std::string_view) { return true; };
    // The two keys run in parallel, one time per file, so both are removed but only "list" is
    // counted: two files with two times are 2 items.
    auto vlcKeys = [](std::string_view key) { return key == "list" || key == "times"; };
    auto vlcCount = [](std::string_view key) { return key == "list"; };
    iniStep(c, join(c.configRel, "vlc/vlc-qt-interface.conf"), "RecentsMRU", vlcKeys, vlcCount);
    // Keys with "size" or "max" in their name hold numbers about the list and no entries. They are
    // removed with the section's other keys but not counted.
    auto smplayerCount = [](std::string_view key) {
        return key.find("size") == std::string_view::npos &&
               key.find("max") == std::string_view::npos;
    };
    for (const char* section : {"history_recents", "history_urls"})
        iniStep(c, join(c.configRel, "smplayer/smplayer.ini"), section, all, smplayerCount);
    // GNOME Videos keeps its recent files in the desktop's recently-used list.
    xbelStep(c, join(c.dataRel, "recently-used.xbel"), videoPlayerBookmark);
    // mpv's resume files may lie below the state or the configuration folder, so both are cleared.
    clearFolderStep(c, join(c.stateRel, "mpv/watch_later"), c.rule());
    clearFolderStep(c, join(c.configRel, "mpv/watch_later"), c.rule());
}

void serverSearches(Context& c)
{
    // No list file at all is reported as nothing kept; an existing but empty list gives the usual
    // text with 0 items.
    if (!xbelStep(c, join(c.dataRel, "nautilus/servers"), anyBookmark))
        c.report.nothingKept = true;
}

void fileSearches(Context& c)
{
    // Compares beginnings, so a key with something after these words, such as a "[$e]" mark, is
    // picked too.
    auto recent = [](std::string_view key) {
        return key.rfind("Recent Files", 0) == 0 || key.rfind("Recent URLs", 0) == 0;
    };
    const Tally before = c.report.tally;
    const bool exists =
        iniStep(c, join(c.configRel, "kdeglobals"), "KFileDialog Settings", recent, recent);
    if (!exists || (c.report.tally.count == before.count && c.report.tally.bytes == before.bytes))
        c.report.nothingKept = true;
}

std::u16string numberText(std::uint64_t n)
{
    return text::fromUtf8(std::to_string(n));
}

} // namespace

Places Places::forCurrentUser()
{
    Places places;
    places.home = paths::homeFolder();
    places.configHome = paths::configHome();
    places.dataHome = paths::dataHome();
    places.cacheHome = paths::cacheHome();
    places.stateHome = paths::stateHome();
    places.uid = getuid();
    // Takes absolute paths only, cuts trailing slashes ("/tmp//" becomes "/tmp") and drops
    // repeated texts. Different paths to one folder are sorted out later in temporaryFiles.
    auto addTemp = [&](const std::string& path) {
        if (path.empty() || path[0] != '/')
            return;
        std::string clean = path;
        // The size check leaves "/" itself intact.
        while (clean.size() > 1 && clean.back() == '/')
            clean.pop_back();
        for (const auto& known : places.tempFolders)
            if (known == clean)
                return;
        places.tempFolders.push_back(clean);
    };
    if (const char* tmpdir = std::getenv("TMPDIR"))
        addTemp(tmpdir);
    addTemp("/tmp");
    addTemp("/var/tmp");
    for (const auto& mount : scan::parseMountInfo(readWhole("/proc/self/mountinfo"))) {
        // Kernel file systems such as proc hold no trash folder.
        if (files::isVirtualFileSystemType(mount.type))
            continue;
        bool known = false;
        // Mounts stacked on one another appear with the same mount point, which is listed once.
        for (const auto& point : places.mountPoints)
            known = known || point == mount.mountPoint;
        if (!known)
            places.mountPoints.push_back(mount.mountPoint);
    }
    places.gsettings = &runGsettings;
    return places;
}

// Runs one item and returns its report. Problems end up as notes or failure counts, and an unknown
// id gives an empty report once the home folder is open.
ItemReport runItem(int id, const Places& places, Mode mode, const std::function<void()>& pump)
{
    ItemReport report;
    report.id = id;
    Context c{places, mode, report, pump, UniqueFd(), {}, {}, {}, {}};
    // Answered before the home folder is opened, as no file is needed for it.
    if (id == 1062) {
        report.nothingKept = true; // no Linux desktop keeps a picture/music/video search list
        return report;
    }
    c.home = openRoot(places.home, true);
    if (!c.home) {
        c.note("홈 폴더를 열 수 없음");
        return report;
    }
    // An XDG folder outside home becomes an empty path here, and its lists are then not touched.
    c.configRel = relativeTo(places.home, places.configHome);
    c.dataRel = relativeTo(places.home, places.dataHome);
    c.cacheRel = relativeTo(places.home, places.cacheHome);
    c.stateRel = relativeTo(places.home, places.stateHome);
    switch (id) {
    case 1052:
        forms(c);
        break;
    case 1053:
        caches(c);
        break;
    case 1054:
        cookies(c);
        break;
    case 1055:
        typedAddresses(c);
        break;
    case 1056:
        visitedPages(c);
        break;
    case 1057:
        recentDocuments(c);
        break;
    case 1058:
        trash(c);
        break;
    case 1059:
        runList(c);
        break;
    case 1060:
        temporaryFiles(c);
        break;
    case 1061:
        mediaLists(c);
        break;
    case 1063:
        serverSearches(c);
        break;
    case 1064:
        fileSearches(c);
        break;
    default:
        break;
    }
    return report;
}

std::u16string notesText(const ItemReport& report)
{
    std::u16string out;
    for (const auto& note : report.notes) {
        if (!out.empty())
            out += u"; ";
        out += note;
    }
    return out;
}

// nothingKept takes precedence over figures and notes. Otherwise the text reads like "3개 항목, 120
// 바이트", with the notes in brackets after it.
std::u16string previewText(const ItemReport& report)
{
    const ItemInfo* info = itemInfo(report.id);
    std::u16string out = info ? std::u16string(info->caption) + u": " : std::u16string();
    if (report.nothingKept)
        return out + u"이 데스크톱에는 이 목록이 없습니다";
    out +=
        numberText(report.tally.count) + u"개 항목, " + numberText(report.tally.bytes) + u" 바이트";
    if (!report.notes.empty())
        out += u" (" + notesText(report) + u")";
    return out;
}

// Worded for a finished Clean. Unlike the preview it names the failures, and only when there were
// some; they are not part of the item count before them.
std::u16string logContents(const ItemReport& report)
{
    const ItemInfo* info = itemInfo(report.id);
    std::u16string out = info ? std::u16string(info->caption) + u": " : std::u16string();
    if (report.nothingKept)
        return out + u"이 데스크톱에는 이 목록이 없어 지운 것이 없습니다";
    out += numberText(report.tally.count) + u"개 항목, " + numberText(report.tally.bytes) +
           u" 바이트 삭제";
    if (report.tally.failed)
        out += u", " + numberText(report.tally.failed) + u"개 실패";
    if (!report.notes.empty())
        out += u" (" + notesText(report) + u")";
    return out;
}

} // namespace qz::tools::privacy
