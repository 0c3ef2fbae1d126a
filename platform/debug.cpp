#include "platform/debug.h"

#include <cstdlib>
#include <deque>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/text.h"
#include "platform/trust.h"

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
    bool fileRefused = false; // said once, then the file is left alone
    std::deque<std::string> recent;
};

Channel& channel()
{
    static Channel* c = new Channel; // never destroyed: used from atexit paths and signal reports
    return *c;
}

} // namespace

std::string escapeLine(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    for (const char ch : utf8) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F)
            out += text::format("\\x%02X", byte);
        else
            out += ch;
    }
    return out;
}

namespace {

void loadLocked(Channel& c)
{
    if (c.loaded)
        return;
    const char* path = std::getenv("QZ_DEBUG_OUTPUT");
    c.filePath = path ? path : "";
    c.fileRefused = false;
    c.loaded = true;
    if (!c.filePath.empty() && trust::actsAsRoot()) {
        // Root appends only to a file no one else could have planted or can swap.
        if (const std::string why = trust::untrustedReason(c.filePath, true); !why.empty()) {
            c.fileRefused = true;
            syslog(LOG_WARNING, "%s", escapeLine("debug output file refused: " + why).c_str());
        }
    }
}

// Opens the debug output file for one append; -1 when there is none or it may not be used.
int openOutputFile(Channel& c)
{
    if (c.filePath.empty() || c.fileRefused)
        return -1;
    const int fd = ::open(c.filePath.c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0)
        return -1;
    if (trust::actsAsRoot()) {
        struct stat st = {};
        if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) ||
            st.st_uid != 0 || st.st_nlink != 1 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
            ::close(fd);
            c.fileRefused = true;
            syslog(LOG_WARNING, "%s",
                   escapeLine("debug output file refused: " + c.filePath +
                              " is not a file of root's that only root can write")
                       .c_str());
            return -1;
        }
    }
    return fd;
}

} // namespace

void output(std::string_view utf8)
{
    while (!utf8.empty() && (utf8.back() == '\n' || utf8.back() == '\r'))
        utf8.remove_suffix(1);
    // A control character inside (a path with a line break) must not start a line of its own.
    std::string line = escapeLine(utf8);
    Channel& c = channel();
    std::lock_guard lock(c.mutex);
    loadLocked(c);
    if (!c.syslogOpen) {
        openlog(nullptr, LOG_PID, LOG_USER); // ident: the program's name
        c.syslogOpen = true;
    }
    syslog(LOG_DEBUG, "%s", line.c_str());
    {
        const int fd = openOutputFile(c);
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
