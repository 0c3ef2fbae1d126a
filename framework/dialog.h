#pragma once
// The dialog base of every window of the front end: a QWidget of a template size with a
// platform window handle bound to it while it exists, and a message map.
//
// The handle exists from Create or DoModal until DestroyWindow, the end of DoModal or the
// object's destruction. Engines, client libraries and other threads reach the dialog through it
// (SendMessage blocks until the GUI thread has handled the message); other processes of the user
// find a top-level dialog by its window class or title and send it WM_COPYDATA. Everything the
// handle receives is dispatched on the GUI thread through WindowProc:
//
//   WM_COMMAND   -> the handler of (control id, notification code), else IDOK/IDCANCEL run
//                   OnOK/OnCancel;
//   WM_TIMER     -> the handler of the timer id;
//   WM_COPYDATA  -> the handler of the record's dwData;
//   then         -> the handler of the message number, else DefWindowProc
//                   (WM_CLOSE becomes the IDCANCEL command).
//
// Controls are ordinary child widgets placed at pixel positions and registered by id; a button
// among them sends WM_COMMAND (id, BN_CLICKED) when clicked. Key presses go first to
// PreTranslateMessage (see Application); unconsumed Enter and Esc become the IDOK and IDCANCEL
// commands, Alt+F4 sends WM_CLOSE to the window, F1 does nothing.
//
// All member functions belong to the GUI thread, except that the handle may be used anywhere.

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include "framework/messages.h"
#include "platform/window.h"

class QEventLoop;

namespace qz::framework {

class CDialogBase : public QWidget
{
    Q_OBJECT

public:
    using MessageHandler = std::function<LRESULT(WPARAM wParam, LPARAM lParam)>;
    using CommandHandler = std::function<void()>;
    using TimerHandler = std::function<void()>;
    using CopyDataHandler = std::function<LRESULT(const COPYDATASTRUCT& data)>;

    // How Create places the dialog: inside its parent (a page), or as a window owned by it.
    enum class Kind { Child, Popup };

    // A dialog of that template number whose client area starts width x height pixels large.
    CDialogBase(int templateId, int width, int height, QWidget* parent = nullptr);
    ~CDialogBase() override;
    CDialogBase(const CDialogBase&) = delete;
    CDialogBase& operator=(const CDialogBase&) = delete;

    int templateId() const { return m_templateId; }
    // The platform handle while the window exists, else null.
    HWND GetSafeHwnd() const { return m_hwnd; }
    // The dialog of a handle of this process (on the GUI thread); null for any other handle.
    static CDialogBase* FromHandle(HWND hwnd);

    // The class name other processes find a top-level dialog by; only before Create/DoModal.
    bool setWindowClass(std::u16string className);
    const std::u16string& windowClass() const { return m_windowClass; }
    // The window text (title); other processes may find a top-level dialog by it too.
    void SetWindowText(const QString& text);
    QString GetWindowText() const;

    // --- Runs ---

    // Creates the window (hidden), runs OnInitDialog, shows it modal to its owner and runs a
    // nested event loop until EndDialog; then hides and destroys the window. The EndDialog
    // result, or -1 when the window could not be created or the loop ended otherwise (WM_QUIT,
    // the window destroyed).
    INT_PTR DoModal(QWidget* owner = nullptr);
    // Ends a modal run with the result (the loop ends once the current message is handled); a
    // modeless dialog is hidden.
    void EndDialog(INT_PTR result);
    // True while DoModal runs.
    bool isModalRunning() const { return m_modal; }
    // Creates the window of a modeless dialog, hidden, and runs OnInitDialog: a page inside
    // parent (Kind::Child), or a window owned by it (Kind::Popup; top-level without a parent).
    bool Create(QWidget* parent = nullptr, Kind kind = Kind::Child);
    // SW_HIDE, SW_SHOW, SW_SHOWNORMAL, SW_RESTORE, SW_MINIMIZE, ... True when it was visible.
    bool ShowWindow(int command);
    // Destroys the window: WM_DESTROY through the map, timers stopped, hidden. False without one.
    bool DestroyWindow();

    // --- Message map (a later registration for the same key replaces the earlier one) ---

    void onMessage(UINT message, MessageHandler handler);
    // A command of control (or menu item) id with code BN_CLICKED / 0.
    void onCommand(int id, CommandHandler handler);
    // A notification of control id with another code (STN_DBLCLK, BN_DOUBLECLICKED, ...).
    void onNotify(int id, WORD code, CommandHandler handler);
    void onTimer(UINT_PTR id, TimerHandler handler);
    void onCopyData(std::uintptr_t dwData, CopyDataHandler handler);

    // Delivers a message to this dialog now (a direct call on its thread) and returns the result.
    LRESULT send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // Queues a message to this dialog's window; false without a window.
    bool post(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // What a control does when it notifies its dialog: WM_COMMAND (id, code) to it.
    void sendCommand(int id, WORD code = BN_CLICKED);

    // The dispatch described above; subclasses may add to it and call the base.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // Key messages before Qt delivers them; true consumes the key.
    virtual bool PreTranslateMessage(const MSG& message);

    // --- Timers (one per id and window; setting an id again replaces it) ---

    // Starts or restarts timer id (not 0) every elapseMs milliseconds (at least 10); WM_TIMER
    // arrives through the map. The id, or 0 without a window or off the GUI thread.
    UINT_PTR SetTimer(UINT_PTR id, UINT elapseMs);
    // Stops timer id; false when it was not running.
    bool KillTimer(UINT_PTR id);

    // --- Controls by id ---

    // Makes control a child of this dialog at place (pixels) and registers it under id; a
    // button's clicks become commands. Returns control.
    template <typename T> T* placeControl(int id, T* control, const QRect& place)
    {
        registerControl(id, control, place);
        return control;
    }
    // The control registered under id, or null.
    QWidget* GetDlgItem(int id) const;
    template <typename T> T* dlgItem(int id) const { return qobject_cast<T*>(GetDlgItem(id)); }
    // A platform handle of the control under id, made on first request as a child of this
    // dialog's own handle: a component given a label's handle writes to it with WM_SETTEXT
    // (lParam: a NUL-terminated UTF-16 text), which sets the control's text. Null without the
    // control or while the dialog has no handle; gone with the dialog's handle.
    HWND controlHandle(int id);
    // The id a control was placed under; 0 for any other widget.
    static int GetDlgCtrlID(const QWidget* control);
    // Text of a control with a "text" property (labels, buttons, edits, skinned texts).
    bool SetDlgItemText(int id, const QString& text);
    QString GetDlgItemText(int id) const;
    bool SetDlgItemInt(int id, int value);
    // The control's text as a number; *ok (when given) tells whether it was one.
    int GetDlgItemInt(int id, bool* ok = nullptr) const;

    // --- Data exchange between members and controls ---

    void bindText(int id, QString* value);
    // A counter shown as decimal text (for example in a label).
    void bindNumber(int id, int* value);
    // saveAndValidate: controls -> members (false when a control does not hold a valid value);
    // otherwise members -> controls. Runs DoDataExchange.
    bool UpdateData(bool saveAndValidate = true);

    // --- Geometry (client pixels; a top-level dialog keeps the size it is given) ---

    void MoveWindow(int x, int y, int width, int height);
    void setClientSize(int width, int height);
    // Centres a window on its owner window, or on the screen's work area without one.
    void CenterWindow();

    // Framework PumpMessages/PumpFor, so that a dialog's own code pumps Qt events too.
    static bool PumpMessages();
    static bool PumpFor(DWORD milliseconds);

    // Honours mayShow(): a show request is dropped while it is false.
    void setVisible(bool visible) override;

protected:
    // After the window is created: runs UpdateData(false). The return value is kept for the
    // focus convention of dialogs; it changes nothing here.
    virtual bool OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    // Runs the bindings; subclasses may add checks (false stops a save).
    virtual bool DoDataExchange(bool saveAndValidate);
    // What a message without a handler gets: WM_CLOSE runs the IDCANCEL command, IDOK/IDCANCEL
    // commands run OnOK/OnCancel; everything else 0.
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // Whether the window may become visible now (a window kept in the tray says no).
    virtual bool mayShow() const { return true; }

    void timerEvent(QTimerEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Binding
    {
        int id;
        QString* text;
        int* number;
    };

    bool onOwnThread() const;
    bool createHandle(HWND parent);
    void handleDestroyed();
    LRESULT procedure(UINT message, WPARAM wParam, LPARAM lParam);
    void registerControl(int id, QWidget* control, const QRect& place);
    void fixTopLevelSize();
    void setWindowKind(QWidget* parent, Qt::WindowFlags kind);

    int m_templateId;
    HWND m_hwnd = nullptr;
    std::u16string m_windowClass;
    bool m_destructing = false;

    bool m_modal = false;
    bool m_endRequested = false;
    INT_PTR m_result = -1;
    QEventLoop* m_loop = nullptr;

    std::map<UINT, MessageHandler> m_messages;
    std::map<std::pair<int, WORD>, CommandHandler> m_commands;
    std::map<UINT_PTR, TimerHandler> m_timerHandlers;
    std::map<std::uintptr_t, CopyDataHandler> m_copyData;

    std::map<UINT_PTR, int> m_timers;    // timer id -> Qt timer
    std::map<int, UINT_PTR> m_timerOfQt; // Qt timer -> timer id
    std::map<int, QPointer<QWidget>> m_controls;
    std::map<int, HWND> m_controlHandles;
    std::vector<Binding> m_bindings;
};

} // namespace qz::framework
