#include "components/QzCleanX/QzCleanX.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "components/QzCleanX/garbage.h"
#include "platform/text.h"

#define QZ_EXPORT __attribute__((visibility("default")))

namespace {

using namespace qz;

// The pause state, shared by the search and whoever pauses or continues it.
class SearchState
{
public:
    // Takes the search; false when one runs already.
    bool begin()
    {
        std::lock_guard lock(m_mutex);
        if (m_running)
            return false;
        m_running = true;
        m_thread = currentThreadId();
        return true;
    }

    void end()
    {
        std::lock_guard lock(m_mutex);
        m_running = false;
        m_thread = 0;
    }

    void pause()
    {
        std::lock_guard lock(m_mutex);
        // On the search's thread nothing could continue a waiting search, so it ends; an ending
        // pause is never turned into a waiting one.
        const bool ends = !m_running || currentThreadId() == m_thread;
        m_ends = (m_paused && m_ends) || ends;
        m_paused = true;
    }

    void resume()
    {
        std::lock_guard lock(m_mutex);
        m_paused = false;
        m_ends = false;
        m_resumed.notify_all();
    }

    // The search's step: waits while paused from another thread; false when it is to end.
    bool step()
    {
        std::unique_lock lock(m_mutex);
        while (m_paused) {
            if (m_ends)
                return false;
            m_resumed.wait(lock);
        }
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_resumed;
    bool m_running = false;
    bool m_paused = false;
    bool m_ends = false;
    DWORD m_thread = 0;
};

SearchState& searchState()
{
    static SearchState state;
    return state;
}

std::atomic<HWND> g_parent{nullptr};

void send(HWND parent, unsigned code, const std::string& text)
{
    COPYDATASTRUCT data;
    data.dwData = code;
    data.cbData = static_cast<DWORD>(text.size() + 1);
    data.lpData = const_cast<char*>(text.c_str());
    SendMessage(parent, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
}

} // namespace

extern "C" {

QZ_EXPORT void QzCleanerSetParentHWnd(HWND parent)
{
    g_parent.store(parent);
}

QZ_EXPORT int QzCleanerStart()
{
    const HWND parent = g_parent.load();
    if (!parent || !isWindow(parent))
        return -1;
    SearchState& state = searchState();
    if (!state.begin())
        return -1;
    int reported = 0;
    // Each finding is sent only while the search may go on and the window is still there.
    auto reporter = [&](unsigned code) {
        return [&, code](const std::string& text) {
            if (!state.step() || !isWindow(parent))
                return false;
            send(parent, code, text);
            ++reported;
            return state.step();
        };
    };
    if (state.step()) {
        const cleanx::SearchPlaces places = cleanx::SearchPlaces::forCurrentUser();
        cleanx::OpenFiles openFiles;
        if (cleanx::findGarbageFiles(places, openFiles, reporter(kQzCleanerFileCode)))
            cleanx::findStaleEntries(reporter(kQzCleanerRegistryCode));
    }
    state.end();
    return reported;
}

QZ_EXPORT void QzCleanerPause()
{
    searchState().pause();
}

QZ_EXPORT void QzCleanerContinue()
{
    searchState().resume();
}

QZ_EXPORT int QzCleanerIsSafeToDelete(const char* path)
{
    if (!path)
        return 0;
    const std::string bytes = text::toUtf8(text::fromAnsi(path));
    return cleanx::isGarbageFile(bytes, cleanx::SearchPlaces::forCurrentUser()) ? 1 : 0;
}

} // extern "C"
