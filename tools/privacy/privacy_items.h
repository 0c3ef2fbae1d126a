#pragma once
// The thirteen items of the privacy optimization, in their run order, and the Linux traces each
// cleans for the user running the front end:
//
//   1052 form and search-bar history (Firefox formhistory.sqlite, Chromium-family "Web Data"
//        autofill) and saved passwords (Firefox logins.json, Chromium-family "Login Data")
//   1053 the browsers' disk caches (Firefox cache2; Chromium-family Cache, Code Cache, GPUCache)
//   1054 cookie stores (Firefox cookies.sqlite, Chromium-family Cookies)
//   1055 typed addresses (Firefox moz_inputhistory and typed flags; Chromium-family typed counts
//        and typed search terms); bookmarks kept
//   1056 browsing history (Firefox visits and unbookmarked places; Chromium-family History);
//        bookmarks kept
//   1057 recently-used lists (recently-used.xbel, KDE RecentDocuments, KDE activity records)
//   1058 the freedesktop trash in the home and on every mounted real file system
//   1059 run-dialog history (GNOME Shell command history, KRunner history)
//   1060 the user's own entries of the temporary folders that no process has open
//   1061 media players' recent lists (VLC, SMPlayer, mpv's watch-later files, GNOME Videos'
//        entries of recently-used.xbel)
//   1062 picture/music/video searches: no Linux desktop keeps such a list (says so)
//   1063 computer searches: the file manager's recent servers (Nautilus "servers")
//   1064 file and folder searches: the file dialog's recent locations (KDE kdeglobals)
//
// Browser stores are changed with SQL and skipped while the browser runs; nothing outside the
// user's home, temporary folders and trash is touched, and no symbolic link is followed.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tools/privacy/safe_files.h"

namespace qz::tools::privacy {

// An item of the page: control id, caption, status text while it runs, progress target.
struct ItemInfo
{
    int id;
    const char16_t* caption;
    const char16_t* status;
    int target;
};

inline constexpr int kItemCount = 13;
extern const ItemInfo kItems[kItemCount];
// The item of a control id, or null.
const ItemInfo* itemInfo(int id);

// The folders of the user the items work on. All must be absolute.
struct Places
{
    std::string home;
    std::string configHome;               // $XDG_CONFIG_HOME
    std::string dataHome;                 // $XDG_DATA_HOME
    std::string cacheHome;                // $XDG_CACHE_HOME
    std::string stateHome;                // $XDG_STATE_HOME
    std::vector<std::string> tempFolders; // $TMPDIR, /tmp, /var/tmp (each once)
    std::vector<std::string> mountPoints; // mounted real file systems, for their trash folders
    uid_t uid = 0;
    // Runs the GNOME settings tool with arguments and gives its output; false when it cannot
    // run or fails. Empty: the item does without it.
    std::function<bool(const std::vector<std::string>& arguments, std::string& output)> gsettings;

    // The places of the user running this process, from the environment and the mount table.
    static Places forCurrentUser();
};

// What an item did or would do.
struct ItemReport
{
    int id = 0;
    Tally tally;
    // Things skipped or found wrong, one short Korean line each (a running browser's profile,
    // a locked or damaged store).
    std::vector<std::u16string> notes;
    // The desktop keeps no trace of this kind.
    bool nothingKept = false;
};

// Runs (Clean) or previews one item. `pump` is called once per element a long loop handles.
ItemReport runItem(int id, const Places& places, Mode mode, const std::function<void()>& pump = {});

// The line of the tools log for an item's run, e.g.
// "인터넷 쿠키: 3개 항목, 120 바이트 삭제" followed by the notes.
std::u16string logContents(const ItemReport& report);
// The preview line of an item: "인터넷 쿠키: 3개 항목, 120 바이트" (or what it says instead).
std::u16string previewText(const ItemReport& report);
// The notes of a report joined for a status line ("" without notes).
std::u16string notesText(const ItemReport& report);

// LOG_NAME of the tools-log lines of the privacy items.
inline constexpr char16_t kLogName[] = u"개인정보 최적화";

} // namespace qz::tools::privacy
