#include "platform/debug.h"

#include <cstdlib>
#include <deque>
#include <mutex>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/text.h"

namespace qz {
namespace debug {
namespace {

constexpr std::size_t kRecentLines = 64;

struct Channel
{
    std::mutex mutex;
    bool loaded = false;
    bool syslogOpen = false;
    std::string filePath;
    std::deque<std::string> recent;
};

Channel& channel()
{
    static Channel* c = new Channel; // never destroyed: used from atexit paths and signal reports
    return *c;
}

void loadLocked(Channel& c)
{
    if (c.loaded)
        return;
    const char* path = std::getenv("QZ_DEBUG_OUTPUT");
    c.filePath = path ? path : "";
    c.loaded = true;
}

} // namespace

void output(std::string_view utf8)
{
    std::string line(utf8);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    Channel& c = channel();
    std::lock_guard lock(c.mutex);
    loadLocked(c);
    if (!c.syslogOpen) {
        openlog(nullptr, LOG_PID, LOG_USER); // ident: the program's name
        c.syslogOpen = true;
    }
    syslog(LOG_DEBUG, "%s", line.c_str());
    if (!c.filePath.empty()) {
        const int fd = ::open(c.filePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // One write per line, so lines of several processes never interleave.
            const std::string record = line + '\n';
            [[maybe_unused]] const ssize_t n = ::write(fd, record.data(), record.size());
            ::close(fd);
        }
    }
    c.recent.push_back(std::move(line));
    if (c.recent.size() > kRecentLines)
        c.recent.pop_front();
}

void output(std::u16string_view text)
{
    output(text::toUtf8(text));
}

std::vector<std::string> recentLines()
{
    Channel& c = channel();
    std::lock_guard lock(c.mutex);
    return {c.recent.begin(), c.recent.end()};
}

void reloadSettings()
{
    Channel& c = channel();
    std::lock_guard lock(c.mutex);
    c.loaded = false;
    loadLocked(c);
}

} // namespace debug

void OutputDebugStringW(const char16_t* text)
{
    if (text)
        debug::output(std::u16string_view(text));
}

void OutputDebugStringA(const char* text)
{
    if (text)
        debug::output(std::string_view(text));
}

} // namespace qz
