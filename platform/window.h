#pragma once
// Windows and messages: a per-process window table, per-thread message queues, and delivery of
// messages to windows of the same thread, of other threads and of other processes of the user.
//
// A window belongs to the thread that created it; its procedure runs only on that thread.
// Sending from the owning thread calls the procedure at once (re-entrantly). Sending from another
// thread queues the message to the owner, wakes it and blocks until it has been handled; while
// blocked the sender still handles messages sent to its own thread, so two threads sending to
// each other never deadlock. Sent messages are handled before posted ones. Posting never waits
// for the procedure.
//
// Each thread's queue has an eventfd (messageQueueFd) that is readable while messages wait, and
// an optional wake hook; an event loop (the GUI's) watches either and pumps.
//
// Top-level windows are found by other processes of the same user through a Unix socket per
// process in productRuntimeFolder()/windows (mode 0700); peers of another uid are refused, root
// included. WM_COPYDATA travels with its bytes (at most kMaxCopyDataBytes) and is delivered on the
// window's thread with a COPYDATASTRUCT pointing at the receiver's own copy; other messages to
// another process carry wParam and lParam as plain numbers.
//
// A handle found in another process stays meaningful there: it holds the owner's pid and the
// window's number in that process.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/types.h"

namespace qz {

struct WindowTag;
using HWND = WindowTag*;
using LONG_PTR = std::intptr_t;

// The procedure of a window: (window, message, wParam, lParam) -> result.
using WindowProcedure = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_COPYDATA = 0x004A;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

// The lParam of WM_COPYDATA; the data is valid only during the call.
struct COPYDATASTRUCT
{
    std::uintptr_t dwData = 0;
    DWORD cbData = 0;
    void* lpData = nullptr;
};

// A posted message as taken from a queue.
struct MSG
{
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

// The most bytes a WM_COPYDATA may carry to another process.
inline constexpr std::size_t kMaxCopyDataBytes = 1024 * 1024;

// --- Windows ---

// Creates a window owned by the calling thread; null when procedure is empty. A top-level
// window (no parent) with a class name or title can be found by other processes.
HWND createWindow(std::u16string_view className, std::u16string_view title,
                  WindowProcedure procedure, HWND parent = nullptr);
// Sends WM_DESTROY to the window, destroys its child windows of the same thread the same way,
// then removes it: pending sends to it return 0 and its posted messages are dropped. Only the
// owning thread may destroy a window. A thread that ends takes its windows with it (without
// WM_DESTROY, as its procedures can no longer run).
bool destroyWindow(HWND hwnd);
// True for a live window of this process, or of another process that answers for it.
bool isWindow(HWND hwnd);
// The owning thread's id (gettid) of a window of this process; 0 otherwise.
DWORD getWindowThread(HWND hwnd);
// The process a handle names (whether or not the window still exists); 0 for null.
pid_t getWindowProcess(HWND hwnd);
// Parent of a window of this process; null for a top-level or unknown window.
HWND getParent(HWND hwnd);
// Title and class of a window of this process (empty for an unknown window).
bool setWindowText(HWND hwnd, std::u16string_view title);
std::u16string getWindowText(HWND hwnd);
std::u16string getClassName(HWND hwnd);
// One pointer-sized value the owner keeps with a window of this process.
bool setWindowUserData(HWND hwnd, LONG_PTR value);
LONG_PTR getWindowUserData(HWND hwnd);

// A top-level window whose class and title equal the given ones (null: any). This process is
// searched first, then the other processes of the user; null when none matches.
HWND FindWindow(const char16_t* className, const char16_t* title);
// Messages other than WM_COPYDATA reach this process's windows from other processes only once
// allowed here. Their parameters arrive as plain numbers, so a message whose lParam a window
// reads as a pointer must never be allowed from outside.
void allowMessageFromOtherProcesses(UINT message);

// --- Messages ---

// Delivers a message and returns the procedure's result; 0 for an invalid window, a window
// destroyed or a thread ended while the send waits, or a peer process that died.
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// As SendMessage, waiting at most timeoutMs (INFINITE: for ever); false on time-out or failure.
// A message to this process not yet taken by the owner when the time runs out is withdrawn; one
// to another process may still be handled there.
[[nodiscard]] bool SendMessageTimeout(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                      DWORD timeoutMs, LRESULT* result);
// Queues a message to the window's thread without waiting for its procedure (null: to the
// calling thread); false for an invalid window. Not for WM_COPYDATA, whose data would be gone
// before it is handled.
bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Queues a message with no window to a thread of this process (an id from currentThreadId or
// getWindowThread); false when that thread has no queue.
bool PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// Posts WM_QUIT with the exit code to the calling thread.
void PostQuitMessage(int exitCode);

// The calling thread's id, as getWindowThread reports it.
DWORD currentThreadId();

// --- The calling thread's queue ---

// An eventfd that is readable while sent or posted messages wait for this thread; -1 when the
// queue could not be set up. It stays open for the life of the thread.
int messageQueueFd();
// Called from the queueing thread whenever a message is queued for the calling thread (in
// addition to the eventfd). An empty function removes the hook. The hook must not block.
void setWakeHook(std::function<void()> hook);
// Handles waiting sent messages, then looks at the first posted message; true when there is
// one (taken off the queue when remove is true).
bool peekMessage(MSG& message, bool remove);
// Handles sent messages and waits until a message is posted; false when it is WM_QUIT.
bool getMessage(MSG& message);
// Calls the procedure of the message's window when it belongs to the calling thread.
LRESULT dispatchMessage(const MSG& message);
// Handles every sent message and every message posted before the call, once. Stops before a
// WM_QUIT, which stays queued, and then returns false.
bool PumpMessages();
// Pumps in rounds, sleeping 1 ms after each, until milliseconds have passed (at least one
// round). False when a WM_QUIT waits.
bool PumpFor(DWORD milliseconds);

} // namespace qz
