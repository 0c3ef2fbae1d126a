#pragma once
// The finders of the garbage cleaner (see QzCleanX.h for the rules).

#include <chrono>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace qz::cleanx {

// The longest report text the page's buffers carry whole, in bytes without the NUL.
inline constexpr std::size_t kMaxReportBytes = 519;

// The folders searched and the clock of the age rules.
struct SearchPlaces
{
    std::vector<std::string> thumbnails;
    std::vector<std::string> temporary;
    std::string crashReports;
    std::string home;
    std::vector<std::string> downloads;
    std::time_t now = 0;

    // The places of the user running the process (and the environment's test seams).
    static SearchPlaces forCurrentUser();
};

// The files open or mapped in the processes this process can see, as (device, inode).
class OpenFiles
{
public:
    // True when the file is open; the view is read again when it is older than a second.
    bool isOpen(dev_t device, ino_t inode);
    // Reads the view now.
    void refresh();

private:
    std::set<std::pair<dev_t, ino_t>> m_open;
    std::chrono::steady_clock::time_point m_readAt;
    bool m_read = false;
};

// Receives a finding's report text; false stops the search.
using Report = std::function<bool(const std::string& text)>;

// Reports every unneeded file; false when a report stopped the search.
bool findGarbageFiles(const SearchPlaces& places, OpenFiles& openFiles, const Report& report);
// True when the path is a finding of the file rules now.
bool isGarbageFile(const std::string& path, const SearchPlaces& places);
// Reports every stale registry-store value; false when a report stopped the search.
bool findStaleEntries(const Report& report);

// The report text of a file path (the ANSI form of its bytes); empty when it cannot be
// reported whole.
std::string reportTextOfPath(const std::string& path);
// Shared rule of every text: fits the page's buffers, has no '|'.
bool reportable(const std::string& ansiText);

} // namespace qz::cleanx
