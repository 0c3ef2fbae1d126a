// The dialog base: message map, controls by id, data exchange, modal and modeless runs, keys.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <unistd.h>

#include "framework/dialog.h"
#include "framework/keys.h"
#include "framework/window_drag.h"
#include "platform/text.h"
#include "tests/framework/pump.h"

namespace qz::framework {
namespace {

std::u16string uniqueName(const char* what)
{
    static int counter = 0;
    // The process id keeps apart test programs that run at the same time, and the counter keeps
    // apart names made within one. The tests look windows up by name, so a shared name could find
    // the wrong window.
    return text::fromUtf8(text::format("QzFrameworkTest %s %d-%d", what, getpid(), ++counter));
}

// Records what its handlers saw, in order.
class Recorder : public CDialogBase
{
public:
    explicit Recorder(int width = 200, int height = 100) : CDialogBase(100, width, height) {}
    // The log is public because the handlers are lambdas written in the tests, which append to it
    // from outside the class.
    std::vector<std::string> log;
};

TEST(DialogTest, MessageMapRoutesEachKindToItsHandler)
{
    Recorder dialog;
    // Returning the sum shows that both parameters and the result get through: 2 and 3 must come
    // back as 5.
    dialog.onMessage(0x1A42, [&](WPARAM w, LPARAM l) {
        dialog.log.push_back("0x1A42");
        return static_cast<LRESULT>(w + static_cast<WPARAM>(l));
    });
    dialog.onCommand(1010, [&] { dialog.log.push_back("command 1010"); });
    dialog.onNotify(1103, STN_DBLCLK, [&] { dialog.log.push_back("double click 1103"); });
    dialog.onTimer(2238, [&] { dialog.log.push_back("timer 2238"); });
    // The handler is chosen by the first field of the structure, 8624. The text is built from
    // pointer and length because the length of 3 leaves out the closing zero.
    dialog.onCopyData(8624, [&](const COPYDATASTRUCT& data) {
        dialog.log.push_back("copy 8624 " +
                             std::string(static_cast<const char*>(data.lpData), data.cbData));
        return static_cast<LRESULT>(data.cbData);
    });
    ASSERT_TRUE(dialog.Create());

    char bytes[] = "abc";
    // The structures point at bytes, and the table below points at the structures, so all of them
    // must live until the loop is done.
    COPYDATASTRUCT copy8624{8624, 3, bytes};
    COPYDATASTRUCT copy8634{8634, 3, bytes};
    // MAKEWPARAM puts the control's id in the low word and the notification code in the high word.
    // Both must match: 1010 with a double click, or 1103 with a single one, reaches no handler and
    // gives 0.
    struct Case
    {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        LRESULT result;
        const char* handled; // null: no handler runs
    } cases[] = {
        {0x1A42, 2, 3, 5, "0x1A42"},
        {WM_COMMAND, MAKEWPARAM(1010, BN_CLICKED), 0, 0, "command 1010"},
        {WM_COMMAND, MAKEWPARAM(1010, BN_DOUBLECLICKED), 0, 0, nullptr},
        {WM_COMMAND, MAKEWPARAM(1103, STN_DBLCLK), 0, 0, "double click 1103"},
        {WM_COMMAND, MAKEWPARAM(1103, STN_CLICKED), 0, 0, nullptr},
        {WM_TIMER, 2238, 0, 0, "timer 2238"},
        {WM_TIMER, 2239, 0, 0, nullptr},
        {WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy8624), 3, "copy 8624 abc"},
        {WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy8634), 0, nullptr},
        {0x221E, 1, 1, 0, nullptr},
    };
    for (const Case& c : cases) {
        // The log is emptied for each case, so the comparison also catches a second handler that
        // runs when only one should.
        dialog.log.clear();
        EXPECT_EQ(SendMessage(dialog.GetSafeHwnd(), c.message, c.wParam, c.lParam), c.result)
            << std::hex << c.message << " " << c.wParam;
        EXPECT_EQ(dialog.log,
                  c.handled ? std::vector<std::string>{c.handled} : std::vector<std::string>{})
            << std::hex << c.message << " " << c.wParam;
    }

    // A later registration replaces the earlier one; a timer without its own handler goes to the
    // WM_TIMER handler with its id.
    dialog.onMessage(0x1A42, [](WPARAM, LPARAM) { return LRESULT{-1}; });
    dialog.onMessage(WM_TIMER, [](WPARAM id, LPARAM) { return static_cast<LRESULT>(id); });
    dialog.log.clear();
    EXPECT_EQ(dialog.send(0x1A42, 2, 3), -1);
    // Timer 2239 has no handler of its own, so the general one answers with the id. Timer 2238 has
    // one, which gives 0 and writes the log entry checked below.
    EXPECT_EQ(dialog.send(WM_TIMER, 2239), 2239);
    EXPECT_EQ(dialog.send(WM_TIMER, 2238), 0) << "the id's own handler comes first";
    EXPECT_EQ(dialog.log, std::vector<std::string>{"timer 2238"});
}

TEST(DialogTest, SameThreadSendIsADirectCallThatPumpsNothing)
{
    Recorder dialog;
    // One flag stands for Qt's own events and the other for posted window messages, so pumping of
    // either kind would be noticed.
    bool qtEventRan = false;
    bool postedRan = false;
    dialog.onMessage(WM_USER + 1, [&](WPARAM, LPARAM) {
        dialog.log.push_back(qtEventRan || postedRan ? "pumped" : "direct");
        return LRESULT{77};
    });
    dialog.onMessage(WM_USER + 2, [&](WPARAM, LPARAM) {
        postedRan = true;
        return LRESULT{0};
    });
    ASSERT_TRUE(dialog.Create());
    QTimer::singleShot(0, &dialog, [&] { qtEventRan = true; });
    // Both the timer and the posted message are waiting before the send is made. If the send ran
    // an event loop, at least one of the flags could be set before the handler looks at them.
    ASSERT_TRUE(dialog.post(WM_USER + 2));

    EXPECT_EQ(SendMessage(dialog.GetSafeHwnd(), WM_USER + 1, 0, 0), 77);
    EXPECT_EQ(dialog.log, std::vector<std::string>{"direct"});
    EXPECT_FALSE(qtEventRan);
    EXPECT_FALSE(postedRan);
    // Running the loop afterwards shows that both were really pending and were only held back, not
    // lost.
    EXPECT_TRUE(test::pumpUntil([&] { return qtEventRan && postedRan; }));
}

TEST(DialogTest, ControlsAreFoundByIdAndButtonsSendTheirCommands)
{
    Recorder dialog(681, 551);
    auto* hide = dialog.placeControl(1006, new QPushButton, QRect(661, 5, 13, 13));
    auto* check = dialog.placeControl(1002, new QCheckBox, QRect(460, 45, 188, 129));
    auto* label = dialog.placeControl(1109, new QLabel, QRect(75, 530, 130, 12));
    // Id 1200 gets its command handler although no control has that id yet. The button placed
    // again further down will use it.
    for (int id : {1006, 1002, 1200})
        dialog.onCommand(id, [&dialog, id] { dialog.log.push_back(std::to_string(id)); });

    EXPECT_EQ(dialog.GetDlgItem(1006), hide);
    EXPECT_EQ(dialog.dlgItem<QCheckBox>(1002), check);
    EXPECT_EQ(dialog.dlgItem<QPushButton>(1109), nullptr) << "a label is no button";
    EXPECT_EQ(dialog.GetDlgItem(4242), nullptr);
    EXPECT_EQ(hide->geometry(), QRect(661, 5, 13, 13));
    EXPECT_EQ(hide->parentWidget(), &dialog);
    EXPECT_EQ(CDialogBase::GetDlgCtrlID(label), 1109);
    // A widget that was never placed as a control has the id 0, and the dialog itself is such a
    // widget.
    EXPECT_EQ(CDialogBase::GetDlgCtrlID(&dialog), 0);

    // Clicks work before the window exists and after.
    hide->click();
    ASSERT_TRUE(dialog.Create());
    check->click();
    check->click();
    EXPECT_EQ(dialog.log, (std::vector<std::string>{"1006", "1002", "1002"}));

    // The same widget placed again answers to its new id only.
    dialog.log.clear();
    dialog.placeControl(1200, hide, QRect(0, 0, 10, 10));
    EXPECT_EQ(dialog.GetDlgItem(1006), nullptr);
    hide->click();
    EXPECT_EQ(dialog.log, std::vector<std::string>{"1200"});

    // A control may be deleted directly. The lookup then gives null and not a pointer to the
    // deleted widget.
    delete check;
    EXPECT_EQ(dialog.GetDlgItem(1002), nullptr);
}

TEST(DialogTest, DataExchangeMovesCountersAndTextsBetweenMembersAndControls)
{
    Recorder dialog;
    dialog.placeControl(1003, new QLabel, QRect(556, 530, 40, 12));
    dialog.placeControl(1109, new QLineEdit, QRect(75, 530, 130, 12));
    dialog.placeControl(1000, new QWidget, QRect(0, 27, 681, 496));
    int scanned = 42;
    QString date = QStringLiteral(u"엔진 로드 실패!");
    // The dialog is handed the addresses of these variables and writes through them in
    // UpdateData(true), so they must stay alive for as long as data is exchanged.
    dialog.bindNumber(1003, &scanned);
    dialog.bindText(1109, &date);

    ASSERT_TRUE(dialog.Create()) << "OnInitDialog fills the controls";
    EXPECT_EQ(dialog.GetDlgItemText(1003), QStringLiteral("42"));
    EXPECT_EQ(dialog.GetDlgItemText(1109), date);

    struct Case
    {
        QString counterText;
        bool saved;
        int scannedAfter;
    } cases[] = {
        {QStringLiteral("17"), true, 17},
        {QStringLiteral(" -3 "), true, -3},
        {QStringLiteral("abc"), false, -3},
        {QString(), false, -3},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(dialog.SetDlgItemText(1003, c.counterText));
        dialog.SetDlgItemText(1109, QStringLiteral(u"오늘"));
        EXPECT_EQ(dialog.UpdateData(true), c.saved) << c.counterText.toStdString();
        EXPECT_EQ(scanned, c.scannedAfter) << c.counterText.toStdString();
    }
    EXPECT_EQ(date, QStringLiteral(u"오늘"));

    bool ok = true;
    // The control still holds the empty text of the last case, so the result is 0 and only the
    // flag tells this from a real zero.
    EXPECT_EQ(dialog.GetDlgItemInt(1003, &ok), 0);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(dialog.SetDlgItemInt(1003, 1299));
    EXPECT_EQ(dialog.GetDlgItemInt(1003, &ok), 1299);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(dialog.SetDlgItemText(1000, QStringLiteral("x"))) << "a plain widget has no text";
    EXPECT_FALSE(dialog.SetDlgItemText(4242, QStringLiteral("x")));
}

// A modal dialog whose OnInitDialog runs what the test gives it.
class ModalDialog : public CDialogBase
{
public:
    explicit ModalDialog(std::function<void(ModalDialog&)> init)
        : CDialogBase(197, 280, 165), m_init(std::move(init))
    {
        // This message ends the run with its first parameter as the result. A test can thus end
        // the dialog from a posted message or from another thread, with only the handle in hand.
        onMessage(WM_USER + 1, [this](WPARAM w, LPARAM) {
            EndDialog(static_cast<INT_PTR>(w));
            return LRESULT{0};
        });
    }

protected:
    bool OnInitDialog() override
    {
        CDialogBase::OnInitDialog();
        // The handle is kept here because GetSafeHwnd() gives null once the run is over, and the
        // test still has to check that the window is gone.
        handle = GetSafeHwnd();
        wasVisibleDuringInit = isVisible();
        if (m_init)
            m_init(*this);
        return true;
    }

public:
    HWND handle = nullptr;
    // It starts as true, so the check for false also fails if OnInitDialog() never runs.
    bool wasVisibleDuringInit = true;
    // A thread that is still joinable when its object is destroyed ends the program, so whoever
    // starts it must join it before the dialog goes.
    std::thread worker;

private:
    std::function<void(ModalDialog&)> m_init;
};

TEST(DialogTest, AModalRunEndsWithTheResultOfEndDialog)
{
    struct Case
    {
        const char* how;
        // These functions run inside OnInitDialog(), before the dialog's loop handles messages. So
        // they queue something that ends the run later, apart from the case that calls EndDialog()
        // at once.
        std::function<void(ModalDialog&)> init;
        INT_PTR result;
    } cases[] = {
        {"a single-shot timer",
         [](ModalDialog& d) { QTimer::singleShot(1, &d, [&d] { d.EndDialog(42); }); }, 42},
        {"a posted message", [](ModalDialog& d) { d.post(WM_USER + 1, 7); }, 7},
        {"a message sent from another thread",
         [](ModalDialog& d) {
             // The thread gets a copy of the handle, read on the dialog's own thread, and so never
             // touches the dialog object itself.
             d.worker =
                 std::thread([hwnd = d.GetSafeHwnd()] { SendMessage(hwnd, WM_USER + 1, 9, 0); });
         },
         9},
        {"EndDialog during OnInitDialog", [](ModalDialog& d) { d.EndDialog(3); }, 3},
        {"WM_CLOSE", [](ModalDialog& d) { d.post(WM_CLOSE); }, IDCANCEL},
        {"the OK command", [](ModalDialog& d) { d.post(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED)); },
         IDOK},
        {"a nested modal run that ends first",
         [](ModalDialog& d) {
             // The timer starts the inner dialog from within the outer one's run. The inner run
             // gives 5 and the outer ends with 5 + 1 = 6, or with -7 if the inner dialog still has
             // a parent after its run.
             QTimer::singleShot(1, &d, [&d] {
                 ModalDialog inner([](ModalDialog& i) { i.post(WM_USER + 1, 5); });
                 const INT_PTR result = inner.DoModal(&d);
                 // Owned for the run only: this stack object must not be left to d.
                 d.EndDialog(inner.parentWidget() ? -7 : result + 1);
             });
         },
         6},
    };
    for (const Case& c : cases) {
        ModalDialog dialog(c.init);
        // A run that nothing ends is a failure, not a hang.
        QTimer::singleShot(10000, &dialog, [&dialog] { dialog.EndDialog(-99); });
        EXPECT_EQ(dialog.DoModal(), c.result) << c.how;
        // The join comes before the end of the loop body, where the dialog and its thread member
        // are destroyed.
        if (dialog.worker.joinable())
            dialog.worker.join();
        EXPECT_NE(dialog.handle, nullptr) << c.how;
        EXPECT_FALSE(dialog.wasVisibleDuringInit) << c.how;
        // The saved handle must be dead by now, which is a stronger check than the null from
        // GetSafeHwnd() below.
        EXPECT_FALSE(isWindow(dialog.handle)) << c.how << ": the window goes with the run";
        EXPECT_EQ(dialog.GetSafeHwnd(), nullptr) << c.how;
        EXPECT_FALSE(dialog.isVisible()) << c.how;
        EXPECT_FALSE(dialog.isModalRunning()) << c.how;
    }
}

TEST(DialogTest, AModalDialogCanRunAgainAndShowsWhileItRuns)
{
    bool visibleInRun = false;
    ModalDialog dialog([&](ModalDialog& d) {
        QTimer::singleShot(1, &d, [&] {
            visibleInRun = d.isVisible();
            d.EndDialog(11);
        });
    });
    dialog.setWindowClass(uniqueName("modal"));
    EXPECT_EQ(dialog.DoModal(), 11);
    EXPECT_TRUE(visibleInRun);
    // The flag is cleared between the runs, so the second run has to show the dialog for itself.
    // The same object and class name serve both times.
    visibleInRun = false;
    EXPECT_EQ(dialog.DoModal(), 11);
    EXPECT_TRUE(visibleInRun);
}

// A window kept in the tray: it runs but never shows while it may not.
class TrayWindow : public CDialogBase
{
public:
    TrayWindow() : CDialogBase(102, 681, 551) {}
    bool mayShowNow = false;

protected:
    // The dialog base asks this before it shows the window, both in a modal run and in
    // ShowWindow(). Changing the flag shows nothing by itself, and ShowWindow() must be called
    // again.
    bool mayShow() const override { return mayShowNow; }
};

TEST(DialogTest, AWindowThatMayNotShowStaysHiddenUntilItMay)
{
    TrayWindow window;
    bool visibleInRun = true;
    QTimer::singleShot(1, &window, [&] {
        visibleInRun = window.isVisible();
        window.ShowWindow(SW_SHOW);
        // The "or" keeps a true from the first look, so the flag reports the window as visible if
        // it showed either at the start of the run or after the refused ShowWindow().
        visibleInRun = visibleInRun || window.isVisible();
        window.mayShowNow = true;
        window.ShowWindow(SW_SHOW);
        EXPECT_TRUE(window.isVisible());
        window.EndDialog(IDOK);
    });
    EXPECT_EQ(window.DoModal(), IDOK);
    EXPECT_FALSE(visibleInRun);
    // The size given to the constructor holds even though the window was created and run while
    // hidden.
    EXPECT_EQ(window.size(), QSize(681, 551));
}

TEST(DialogTest, AModelessDialogLivesFromCreateToDestroyWindow)
{
    Recorder dialog(681, 551);
    const std::u16string className = uniqueName("main");
    const std::u16string title = uniqueName("caption");
    // The class name has to be set before Create(), as the refusal further down shows. The title
    // can be changed at any time.
    ASSERT_TRUE(dialog.setWindowClass(className));
    dialog.SetWindowText(QString::fromStdU16String(title));
    int destroyed = 0;
    // The count shows that the message arrives exactly once. The handler also looks at the handle,
    // which is cleared only after it has returned.
    dialog.onMessage(WM_DESTROY, [&](WPARAM, LPARAM) {
        ++destroyed;
        EXPECT_TRUE(isWindow(dialog.GetSafeHwnd())) << "the handle is valid in WM_DESTROY";
        return LRESULT{0};
    });
    EXPECT_EQ(dialog.GetSafeHwnd(), nullptr);
    EXPECT_EQ(dialog.SetTimer(1, 10), 0u) << "no timers without a window";

    ASSERT_TRUE(dialog.Create());
    const HWND hwnd = dialog.GetSafeHwnd();
    ASSERT_NE(hwnd, nullptr);
    EXPECT_FALSE(dialog.setWindowClass(u"other")) << "the class is fixed once the window exists";
    EXPECT_FALSE(dialog.Create()) << "one window at a time";
    EXPECT_FALSE(dialog.isVisible());
    // The handle leads back to the dialog object as long as the window exists. After
    // DestroyWindow() the same call gives null.
    EXPECT_EQ(CDialogBase::FromHandle(hwnd), &dialog);
    EXPECT_EQ(FindWindow(className.c_str(), nullptr), hwnd);
    EXPECT_EQ(FindWindow(nullptr, title.c_str()), hwnd);
    dialog.SetWindowText(QStringLiteral(u"Brevanthorix 프리"));
    EXPECT_EQ(FindWindow(className.c_str(), u"Brevanthorix 프리"), hwnd);

    // ShowWindow() returns whether the window was visible before the call, not whether it worked:
    // false for the first show, then true for the hide.
    EXPECT_FALSE(dialog.ShowWindow(SW_SHOW));
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(dialog.ShowWindow(SW_HIDE));
    EXPECT_FALSE(dialog.isVisible());

    // A page inside it is a child window: not found from outside, destroyed with its parent.
    Recorder page(681, 495);
    page.setWindowClass(uniqueName("page"));
    int pageDestroyed = 0;
    page.onMessage(WM_DESTROY, [&](WPARAM, LPARAM) { return LRESULT{++pageDestroyed}; });
    // With a parent and no kind given, the page becomes a child. It is declared after the dialog
    // and so destroyed first, which takes it out of the parent's list before the parent deletes
    // its children.
    ASSERT_TRUE(page.Create(&dialog));
    EXPECT_EQ(page.parentWidget(), &dialog);
    EXPECT_FALSE(page.isWindow());
    EXPECT_EQ(getParent(page.GetSafeHwnd()), hwnd);
    EXPECT_EQ(FindWindow(page.windowClass().c_str(), nullptr), nullptr);
    page.ShowWindow(SW_SHOW);

    // The timer is left running on purpose, so that KillTimer() after the destruction can show
    // that it is gone.
    ASSERT_TRUE(dialog.SetTimer(5, 10));
    // Only the windows are destroyed here. Both objects live on, which is why their state can be
    // checked below and the dialog created a second time.
    EXPECT_TRUE(dialog.DestroyWindow());
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(pageDestroyed, 1);
    EXPECT_FALSE(isWindow(hwnd));
    EXPECT_EQ(dialog.GetSafeHwnd(), nullptr);
    EXPECT_EQ(page.GetSafeHwnd(), nullptr);
    EXPECT_FALSE(page.isVisible());
    EXPECT_EQ(CDialogBase::FromHandle(hwnd), nullptr);
    EXPECT_FALSE(dialog.KillTimer(5)) << "the timers go with the window";
    EXPECT_FALSE(dialog.DestroyWindow());
    EXPECT_EQ(FindWindow(className.c_str(), nullptr), nullptr);

    ASSERT_TRUE(dialog.Create()) << "a dialog can be created again";
    EXPECT_NE(dialog.GetSafeHwnd(), nullptr);
    // The new window gets a new handle, so code that kept the old one does not reach the new
    // window by mistake.
    EXPECT_NE(dialog.GetSafeHwnd(), hwnd);
}

// A page that swallows the keys pages swallow and records every key message it sees.
class Page : public Recorder
{
public:
    explicit Page(bool swallow) : m_swallow(swallow) {}
    std::vector<MSG> seen;
    bool PreTranslateMessage(const MSG& message) override
    {
        // The message is recorded before the decision, so keys that are let through appear in the
        // list as well as swallowed ones.
        seen.push_back(message);
        // True means the key is used up and goes no further. A page made with swallow set to false
        // returns false for each key and only records.
        return m_swallow && isPageKey(message);
    }

private:
    bool m_swallow;
};

std::string keyName(int key, Qt::KeyboardModifiers modifiers)
{
    return QKeySequence(QKeyCombination(modifiers, static_cast<Qt::Key>(key)))
        .toString()
        .toStdString();
}

struct KeyCase
{
    int key;
    Qt::KeyboardModifiers modifiers;
    // This is the expected key-down message. The key-up that must follow it is worked out from it
    // in the loop.
    UINT message;
    WPARAM virtualKey;
    bool swallowed;
};

TEST(DialogTest, PagesSeeKeysFirstAndSwallowTheOnesThatWouldCloseThem)
{
    // Both Enter keys give VK_RETURN. Alt turns the message into WM_SYSKEYDOWN, and F4 is
    // swallowed only together with Alt, so F4 alone and Alt with X show that neither half is
    // enough.
    const KeyCase cases[] = {
        {Qt::Key_Return, Qt::NoModifier, WM_KEYDOWN, VK_RETURN, true},
        {Qt::Key_Enter, Qt::KeypadModifier, WM_KEYDOWN, VK_RETURN, true},
        {Qt::Key_Escape, Qt::NoModifier, WM_KEYDOWN, VK_ESCAPE, true},
        {Qt::Key_Delete, Qt::NoModifier, WM_KEYDOWN, VK_DELETE, true},
        {Qt::Key_F1, Qt::NoModifier, WM_KEYDOWN, VK_F1, true},
        {Qt::Key_F4, Qt::AltModifier, WM_SYSKEYDOWN, VK_F4, true},
        {Qt::Key_F4, Qt::NoModifier, WM_KEYDOWN, VK_F4, false},
        {Qt::Key_A, Qt::NoModifier, WM_KEYDOWN, 'A', false},
        {Qt::Key_X, Qt::AltModifier, WM_SYSKEYDOWN, 'X', false},
    };
    for (const KeyCase& c : cases) {
        Recorder host(681, 551);
        // This handler takes the place of the normal closing, so a close request is written to the
        // log and the host stays open for the checks.
        host.onMessage(WM_CLOSE, [&](WPARAM, LPARAM) {
            host.log.push_back("close");
            return LRESULT{0};
        });
        Page page(true);
        ASSERT_TRUE(host.Create());
        ASSERT_TRUE(page.Create(&host));
        // Return and Escape would normally turn into these two commands. Both are logged so that
        // an empty log shows that neither got through.
        page.onCommand(IDOK, [&] { page.log.push_back("ok"); });
        page.onCommand(IDCANCEL, [&] { page.log.push_back("cancel"); });
        auto* edit = page.placeControl(1200, new QLineEdit, QRect(10, 10, 100, 20));
        host.ShowWindow(SW_SHOW);
        page.ShowWindow(SW_SHOW);

        // The key goes to the edit box and not to the page, which shows that the page is asked
        // before the control that has the focus.
        QTest::keyClick(edit, static_cast<Qt::Key>(c.key), c.modifiers);

        const std::string name = keyName(c.key, c.modifiers);
        // The Alt key's own messages come around the key's, as on Windows.
        std::erase_if(page.seen, [](const MSG& m) { return m.wParam == VK_MENU; });
        ASSERT_EQ(page.seen.size(), 2u) << name << ": key-down and key-up";
        EXPECT_EQ(page.seen[0].message, c.message) << name;
        EXPECT_EQ(page.seen[0].wParam, c.virtualKey) << name;
        // The message carries the page's handle although the key was sent to the edit box inside
        // it.
        EXPECT_EQ(page.seen[0].hwnd, page.GetSafeHwnd()) << name;
        // The key-up is of the same kind as the key-down: WM_KEYUP after WM_KEYDOWN, WM_SYSKEYUP
        // after WM_SYSKEYDOWN.
        EXPECT_EQ(page.seen[1].message, c.message == WM_KEYDOWN ? WM_KEYUP : WM_SYSKEYUP) << name;
        EXPECT_TRUE(page.log.empty()) << name << ": no command reached the page";
        EXPECT_TRUE(host.log.empty()) << name << ": nothing closed the window";
        EXPECT_TRUE(page.isVisible()) << name;
        if (c.swallowed) {
            EXPECT_TRUE(edit->text().isEmpty()) << name;
        }
        if (c.key == Qt::Key_A) {
            EXPECT_EQ(edit->text(), QStringLiteral("a")) << name << ": other keys pass on";
        }
    }
}

TEST(DialogTest, KeysNobodySwallowsActAsInAnyDialog)
{
    const struct
    {
        int key;
        Qt::KeyboardModifiers modifiers;
        // A null here means that the log must stay empty.
        const char* pageLog;
        const char* hostLog;
        bool pageVisible;
    } cases[] = {
        {Qt::Key_Return, Qt::NoModifier, "ok", nullptr, true},
        {Qt::Key_Escape, Qt::NoModifier, nullptr, nullptr, false}, // OnCancel ends (hides) it
        {Qt::Key_F1, Qt::NoModifier, nullptr, nullptr, true},
        {Qt::Key_F4, Qt::AltModifier, nullptr, "close", true},
    };
    for (const auto& c : cases) {
        Recorder host(681, 551);
        host.onMessage(WM_CLOSE, [&](WPARAM, LPARAM) {
            host.log.push_back("close");
            return LRESULT{0};
        });
        // This page swallows nothing, so each key goes on to the dialog's own handling. Return
        // becomes the OK command of the page, and Alt with F4 reaches the host as a close request.
        Page page(false);
        ASSERT_TRUE(host.Create());
        ASSERT_TRUE(page.Create(&host));
        // Only the OK command gets a handler. Without one for cancel, Escape takes the default
        // path, which hides the page and leaves the host's log empty.
        page.onCommand(IDOK, [&] { page.log.push_back("ok"); });
        host.ShowWindow(SW_SHOW);
        page.ShowWindow(SW_SHOW);

        QTest::keyClick(&page, static_cast<Qt::Key>(c.key), c.modifiers);

        const std::string name = keyName(c.key, c.modifiers);
        EXPECT_EQ(page.log,
                  c.pageLog ? std::vector<std::string>{c.pageLog} : std::vector<std::string>{})
            << name;
        EXPECT_EQ(host.log,
                  c.hostLog ? std::vector<std::string>{c.hostLog} : std::vector<std::string>{})
            << name;
        EXPECT_EQ(page.isVisible(), c.pageVisible) << name;
    }
}

TEST(DialogTest, AWindowOwnedByAPageKeepsItsKeysToItself)
{
    // The owner is a page that swallows keys. If it were asked first, it would take the Escape
    // meant for the popup and the popup would stay open.
    Page owner(true);
    ASSERT_TRUE(owner.Create());
    Recorder popup;
    popup.setWindowClass(uniqueName("popup"));
    // The kind makes the difference: with Popup the parent is only the owner, and the window is a
    // top-level one that FindWindow() can see.
    ASSERT_TRUE(popup.Create(&owner, CDialogBase::Kind::Popup));
    EXPECT_TRUE(popup.isWindow());
    EXPECT_EQ(popup.parentWidget(), &owner);
    EXPECT_EQ(FindWindow(popup.windowClass().c_str(), nullptr), popup.GetSafeHwnd())
        << "an owned window is a top-level window";
    owner.ShowWindow(SW_SHOW);
    popup.ShowWindow(SW_SHOW);

    QTest::keyClick(&popup, Qt::Key_Escape);
    EXPECT_TRUE(owner.seen.empty()) << "the owner's pre-translation is not asked";
    EXPECT_FALSE(popup.isVisible()) << "Esc cancelled the popup";

    // The same for a plain window (no dialog) that the page owns.
    QWidget plain(&owner, Qt::Window);
    auto* edit = new QLineEdit(&plain);
    plain.show();
    // Delete is a key the page would swallow and Q is not, so both kinds are tried. The "q" in the
    // edit box shows that the key really arrived.
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClick(edit, Qt::Key_Q);
    EXPECT_TRUE(owner.seen.empty());
    EXPECT_EQ(edit->text(), QStringLiteral("q"));
}

QMouseEvent mouse(QEvent::Type type, QPoint global, Qt::MouseButton button,
                  Qt::MouseButtons buttons)
{
    // The local position is the same in every event, so the drag tests can only come out right if
    // the global position is used.
    return QMouseEvent(type, QPointF(10, 10), QPointF(global), button, buttons, Qt::NoModifier);
}

// Without a move of the window system's own, the window follows the pointer by the offset of
// the press; other buttons and moves without a press are left to the window.
TEST(WindowDragTest, FollowsThePointerFromThePress)
{
    QWidget window;
    window.setGeometry(100, 100, 200, 100);
    window.show();
    WindowDrag drag;
    // False from this function means that the window system does not take over the move, so
    // WindowDrag has to move the window itself.
    drag.setSystemMove([](QWindow&) { return false; });

    // The left button is reported as held, yet there was no press before it, so the move must be
    // refused.
    QMouseEvent strayMove = mouse(QEvent::MouseMove, {300, 300}, Qt::NoButton, Qt::LeftButton);
    EXPECT_FALSE(drag.move(window, strayMove)) << "no drag without a press";
    QMouseEvent right =
        mouse(QEvent::MouseButtonPress, {110, 110}, Qt::RightButton, Qt::RightButton);
    EXPECT_FALSE(drag.press(window, right));

    // The position is read back after show(), because the window system may have put the window
    // somewhere other than (100, 100).
    const QPoint start = window.frameGeometry().topLeft();
    QMouseEvent press =
        mouse(QEvent::MouseButtonPress, start + QPoint(10, 10), Qt::LeftButton, Qt::LeftButton);
    ASSERT_TRUE(drag.press(window, press));
    QMouseEvent moved =
        mouse(QEvent::MouseMove, start + QPoint(50, 40), Qt::NoButton, Qt::LeftButton);
    EXPECT_TRUE(drag.move(window, moved));
    // The press was 10, 10 inside the window and the pointer is now at 50, 40, so the window has
    // moved by the difference of 40, 30.
    EXPECT_EQ(window.frameGeometry().topLeft(), start + QPoint(40, 30));
    drag.release();
    // The very event that moved the window before is refused once the drag has been released.
    EXPECT_FALSE(drag.move(window, moved)) << "released";
}

// A click, however short, never hands a move to the window system: only a press that the
// pointer then carries beyond the drag distance does, once. After the release nothing moves.
// (Events share their points with the device: each is made just before it is used.)
TEST(WindowDragTest, AClickNeverStartsAMove)
{
    QWidget window;
    window.setGeometry(100, 100, 200, 100);
    window.show();
    // A system move is requested for a QWindow, so the widget must have its native window before
    // the drag begins.
    ASSERT_NE(window.windowHandle(), nullptr);
    WindowDrag drag;
    int systemMoves = 0;
    // The comma counts the call and then returns true, which tells the drag that the window system
    // has taken over the move.
    drag.setSystemMove([&](QWindow&) { return ++systemMoves, true; });
    const QPoint at = window.frameGeometry().topLeft() + QPoint(20, 20);
    const QPoint geometry = window.frameGeometry().topLeft();
    const auto press = [&] {
        QMouseEvent event = mouse(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
        return drag.press(window, event);
    };
    const auto moveBy = [&](QPoint by, Qt::MouseButtons buttons) {
        QMouseEvent event = mouse(QEvent::MouseMove, at + by, Qt::NoButton, buttons);
        return drag.move(window, event);
    };

    // Press and release back to back, then a move without a button.
    ASSERT_TRUE(press());
    drag.release();
    // The two moves after the release differ only in the button. Neither may count as a drag,
    // because the press before them has been ended.
    EXPECT_FALSE(moveBy({40, 0}, Qt::NoButton));
    EXPECT_FALSE(moveBy({40, 0}, Qt::LeftButton)) << "a held button without our press";
    // A press with a jitter below the drag distance, then the release.
    ASSERT_TRUE(press());
    // One pixel is below the drag distance. The move returns true because the press is still being
    // followed, but no system move is requested and the window stays where it is.
    EXPECT_TRUE(moveBy({1, 0}, Qt::LeftButton));
    drag.release();
    EXPECT_EQ(systemMoves, 0);
    EXPECT_EQ(window.frameGeometry().topLeft(), geometry);

    // A real drag: one request to the window system, and none after the release.
    ASSERT_TRUE(press());
    // Now the pointer is 30 pixels away in both directions, beyond the drag distance, and this one
    // move makes the request. The next returns false because the drag has given the window away,
    // and the count stays at 1.
    EXPECT_TRUE(moveBy({30, 30}, Qt::LeftButton));
    EXPECT_FALSE(moveBy({35, 30}, Qt::LeftButton)) << "the window system moves it now";
    EXPECT_EQ(systemMoves, 1);
    drag.release();
    EXPECT_FALSE(moveBy({40, 30}, Qt::LeftButton));
    EXPECT_EQ(systemMoves, 1);
}

} // namespace
} // namespace qz::framework
