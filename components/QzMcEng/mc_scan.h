#pragma once
// The malware engine's scans and removals over a loaded database: the registry store and the
// user's persistence places, the browsers' cookie databases, and the user's files.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "components/QzMcEng/mc_rules.h"

namespace qz::mceng {

// Where the scans look; forCurrentUser() fills it from the environment, tests point it at a
// fixture.
struct Places
{
    std::string home;
    std::string configHome;
    std::string crontabSpool; // the user's crontab in the cron spool
    std::string preloadFile = "/etc/ld.so.preload";
    std::string dpkgInfo = "/var/lib/dpkg/info"; // *.list: the files packages own
    std::uint64_t maxFileSize = 32ull * 1024 * 1024;
    std::vector<std::string> skipFolders; // never walked (the database itself)

    static Places forCurrentUser();
};

// Pause and continue of a running scan (see QzMcScanPause for the two meanings).
class ScanControl
{
public:
    void pause();
    void resume();
    // Marks the calling thread as scanning; false when the area must return at once.
    bool begin();
    void end();
    // Between items: waits while held (pumping this thread's messages); false when the
    // running area must end.
    bool checkpoint();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_paused = false;
    bool m_abandon = false;
    int m_running = 0;
    std::thread::id m_scanThread;
};

// Sends reports: progress lines and findings, with a checkpoint after each.
class Reporter
{
public:
    Reporter(std::function<void(const std::string&)> send, ScanControl& control)
        : m_send(std::move(send)), m_control(control)
    {}
    // False when the area must end.
    bool progress(std::string_view item);
    bool finding(const std::string& report);
    int findings() const { return m_findings; }

private:
    std::function<void(const std::string&)> m_send;
    ScanControl& m_control;
    int m_findings = 0;
};

// The report forms the scan page parses.
std::string registryForm(const std::string& object, const std::string& threat, int number,
                         const std::string& data, std::uint32_t handle);
std::string fileForm(const std::string& path, const std::string& threat, int number, bool folder);
// A text that may go into a field or a progress line ('|' would split it).
std::string fieldText(std::string_view text);

// The object of a line finding: "file^line^text" (text without '|' and '^', at most 80 bytes).
std::string lineObject(const std::string& file, int line, std::string_view text);

void scanRegistryArea(const Database& database, const Places& places, Reporter& reporter);
void scanCookieArea(const Database& database, const Places& places, Reporter& reporter);
void scanFileArea(const Database& database, const Places& places, Reporter& reporter);

// QzMcCleanRegistry: 1 removed, 0 not removed, -1 bad arguments.
int cleanItem(const Places& places, std::uint32_t handle, const std::string& object, int mode);

// QzMcKillProcess: the number of processes ended, -1 for a bad path.
int killProcessesOf(const std::string& path);
// QzMcDelTree: 1 deleted, 0 not.
int deleteTree(const std::string& path);

// True when another process holds the file: has it open, or holds a lock on it.
bool heldByAnotherProcess(const std::string& path);

} // namespace qz::mceng
