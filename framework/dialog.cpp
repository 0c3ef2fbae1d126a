/*
 * Gives a QWidget the life of a Windows dialog: a platform window handle, message maps, timers,
 * numbered controls and data exchange with bound variables. DoModal or Create makes the handle and
 * then calls OnInitDialog; handlers are normally registered before that. Button clicks, keys,
 * timers and close requests are turned into messages, go through send to procedure and WindowProc,
 * and end in a registered handler or in DefWindowProc. WM_DESTROY clears the handle and everything
 * tied to it, while the widget itself lives on and can be created again.
 */
#include "framework/dialog.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <unordered_map>

#include <unistd.h>

#include <QAbstractButton>
#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QScreen>
#include <QThread>
#include <QTimerEvent>
#include <QVariant>

#include "framework/application.h"
#include "platform/debug.h"
#include "platform/text.h"

namespace qz::framework {
namespace {

// Where a control keeps the id it was placed under.
constexpr const char* kControlIdProperty = "qzControlId";
// Marks a button whose click is already connected, so that placing it again does not send its
// command twice.
constexpr const char* kCommandConnectedProperty = "qzCommandConnected";

// Windows never fires a timer more often than this.
constexpr UINT kTimerMinimumMs = 10;

// Everything except the window type bits, that is, hints such as a frameless border.
constexpr Qt::WindowFlags kHintMask = ~Qt::WindowFlags(Qt::WindowType_Mask);

// The dialogs by handle, for FromHandle (GUI thread only).
std::unordered_map<HWND, CDialogBase*>& dialogsByHandle()
{
    // Allocated once and not freed, so a dialog destroyed during program exit still finds the map
    // to remove itself from.
    static auto* dialogs = new std::unordered_map<HWND, CDialogBase*>;
    return *dialogs;
}

// Starts with the widget itself and skips dialogs that have no handle yet.
HWND nearestHandle(QWidget* widget)
{
    for (; widget; widget = widget->parentWidget())
        if (auto* dialog = qobject_cast<CDialogBase*>(widget); dialog && dialog->GetSafeHwnd())
            return dialog->GetSafeHwnd();
    return nullptr;
}

void reportFailure(const char* what, const char* detail)
{
    debug::output(
        text::format("CDialogBase: %s failed%s%s", what, detail ? ": " : "", detail ? detail : ""));
}

} // namespace

CDialogBase::CDialogBase(int templateId, int width, int height, QWidget* parent)
    : QWidget(parent), m_templateId(templateId)
{
    // Only the queue is joined here; the handle comes with DoModal or Create, so a subclass
    // constructor can still choose its window class.
    joinMessageQueue();
    resize(width, height);
}

CDialogBase::~CDialogBase()
{
    // The subclass is gone already: nothing it registered may run now.
    m_destructing = true;
    // With m_destructing set, procedure answers every message with 0. WM_DESTROY from
    // destroyWindow below therefore does not reach handleDestroyed, and the map entry has to be
    // erased here.
    m_messages.clear();
    m_commands.clear();
    m_timerHandlers.clear();
    m_copyData.clear();
    // A dialog deleted during its modal run ends the loop; DoModal then sees its guard pointer
    // empty and returns -1 without touching members.
    if (m_loop)
        m_loop->exit(-1);
    if (m_hwnd) {
        dialogsByHandle().erase(m_hwnd);
        destroyWindow(m_hwnd);
    }
}

CDialogBase* CDialogBase::FromHandle(HWND hwnd)
{
    // The process is checked first, so a handle owned by another program gives null.
    if (!hwnd || getWindowProcess(hwnd) != getpid())
        return nullptr;
    const auto& dialogs = dialogsByHandle();
    const auto it = dialogs.find(hwnd);
    return it == dialogs.end() ? nullptr : it->second;
}

bool CDialogBase::setWindowClass(std::u16string className)
{
    // The class is handed over when the window is created, so a later change is refused.
    if (m_hwnd)
        return false;
    m_windowClass = std::move(className);
    return true;
}

void CDialogBase::SetWindowText(const QString& text)
{
    setWindowTitle(text);
    if (m_hwnd) // changeEvent does it too, but not for a title Qt thinks unchanged
        setWindowText(m_hwnd, text.toStdU16String());
}

QString CDialogBase::GetWindowText() const
{
    return windowTitle();
}

bool CDialogBase::onOwnThread() const
{
    return QThread::currentThread() == thread();
}

// Makes the platform window once; a second call just succeeds. The callback holds a plain this
// pointer, which is why the destructor must destroy the window before the object goes.
bool CDialogBase::createHandle(HWND parent)
{
    if (m_hwnd)
        return true;
    if (!onOwnThread()) {
        reportFailure("creating the window", "not on the dialog's thread");
        return false;
    }
    m_hwnd = createWindow(
        m_windowClass, windowTitle().toStdU16String(),
        [this](HWND, UINT message, WPARAM wParam, LPARAM lParam) {
            return procedure(message, wParam, lParam);
        },
        parent);
    if (!m_hwnd) {
        reportFailure("creating the window", nullptr);
        return false;
    }
    dialogsByHandle()[m_hwnd] = this;
    return true;
}

// Gives a control a small platform window of its own, made on first request and kept by id, so
// that WM_SETTEXT sent to it changes the control's text. The callback looks the control up by id
// for each message, so it serves whichever control holds that id at the time.
HWND CDialogBase::controlHandle(int id)
{
    if (!m_hwnd || !GetDlgItem(id))
        return nullptr;
    if (const auto found = m_controlHandles.find(id); found != m_controlHandles.end())
        return found->second;
    const QPointer<CDialogBase> self(this);
    const HWND handle = createWindow(
        u"Static", u"",
        [self, id](HWND, UINT message, WPARAM, LPARAM lParam) -> LRESULT {
            if (message != WM_SETTEXT || !self)
                return 0;
            // A null text pointer clears the control's text.
            const auto* text = reinterpret_cast<const char16_t*>(lParam);
            return self->SetDlgItemText(id, text ? QString::fromUtf16(text) : QString()) ? 1 : 0;
        },
        m_hwnd);
    if (handle)
        m_controlHandles[id] = handle;
    return handle;
}

// Forgets all that depended on the handle. It runs after the WM_DESTROY handlers, or from
// DestroyWindow when the handle is still set afterwards.
void CDialogBase::handleDestroyed()
{
    // The control handles are children of the dialog's: the window layer destroyed them.
    m_controlHandles.clear();
    for (const auto& [id, qtTimer] : m_timers)
        killTimer(qtTimer);
    m_timers.clear();
    m_timerOfQt.clear();
    // The handle is the key, so the entry must go before m_hwnd is cleared.
    dialogsByHandle().erase(m_hwnd);
    m_hwnd = nullptr;
    // A modal run whose window is destroyed without EndDialog ends here, and DoModal returns -1.
    if (m_modal && m_loop)
        m_loop->exit(-1);
    hide();
}

LRESULT CDialogBase::procedure(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (m_destructing)
        return 0;
    if (message != WM_DESTROY)
        return WindowProc(message, wParam, lParam);
    // The window goes whatever a handler does; the handle is still valid during the handler.
    LRESULT result = 0;
    try {
        result = WindowProc(message, wParam, lParam);
    } catch (...) {
        // The cleanup must happen even when a handler throws; the exception then goes on to the
        // caller's guard.
        handleDestroyed();
        throw;
    }
    handleDestroyed();
    return result;
}

void CDialogBase::setWindowKind(QWidget* parent, Qt::WindowFlags kind)
{
    const Qt::WindowFlags hints = windowFlags() & kHintMask;
    // setParent with flags replaces all of them, so the hints saved above are added again. A plain
    // child takes none.
    setParent(parent, kind == Qt::Widget ? Qt::Widget : (kind | hints));
}

void CDialogBase::fixTopLevelSize()
{
    // Top-level dialogs cannot be resized by the user; an embedded child stays free for its parent
    // to size.
    if (isWindow())
        setFixedSize(size());
}

// Runs the dialog over its owner and returns the value given to EndDialog, or -1 when the window
// could not be made or went away without one. The previous parent and flags are put back
// afterwards.
INT_PTR CDialogBase::DoModal(QWidget* owner)
{
    if (m_hwnd || m_modal) {
        reportFailure("DoModal", "the window exists already");
        return -1;
    }
    // The owner holds the dialog only for the run: a dialog on the caller's stack must not be
    // left to its owner's destruction afterwards.
    const QPointer<QWidget> parentBefore = parentWidget();
    const Qt::WindowFlags flagsBefore = windowFlags();
    setWindowKind(owner, owner ? Qt::Dialog : Qt::Window);
    // Like Windows, a modal run disables its owner only: other windows stay usable.
    setWindowModality(owner ? Qt::WindowModal : Qt::NonModal);
    fixTopLevelSize();
    if (!createHandle(nullptr))
        return -1;
    // OnInitDialog and any handler in the loop may delete the dialog, so this guard is checked
    // after both, before a member is used.
    const QPointer<CDialogBase> alive(this);
    // Set before OnInitDialog, so that EndDialog called there records its result instead of merely
    // hiding the window.
    m_modal = true;
    m_endRequested = false;
    m_result = -1;
    OnInitDialog();
    if (!alive)
        return -1;
    // A dialog ended or destroyed during OnInitDialog is never shown and enters no loop.
    if (!m_endRequested && m_hwnd) {
        show();
        // The box takes the keyboard at once: Enter and Esc must reach it, not the window it
        // was opened from (a frameless box gets no focus from a window manager's click).
        activateWindow();
        if (!focusWidget())
            focusNextChild();
        QEventLoop loop;
        m_loop = &loop;
        loop.exec(QEventLoop::DialogExec);
        if (!alive)
            return -1;
        // The loop lives on this stack frame, so the pointer must be cleared before the block
        // ends.
        m_loop = nullptr;
    }
    m_modal = false;
    // The loop can also end through a quit or a destroyed window; only EndDialog makes m_result
    // count.
    const INT_PTR result = m_endRequested ? m_result : -1;
    hide();
    DestroyWindow();
    setWindowModality(Qt::NonModal);
    if (parentWidget() != parentBefore)
        setParent(parentBefore, flagsBefore);
    return result;
}

// For a modeless dialog this only hides it and drops the result; the handle stays until
// DestroyWindow. In a modal run the loop ends once the calling handler returns, so code after the
// call still runs with the window in place.
void CDialogBase::EndDialog(INT_PTR result)
{
    if (!m_modal) {
        hide();
        return;
    }
    m_result = result;
    m_endRequested = true;
    if (m_loop)
        m_loop->exit(0);
}

// Makes a modeless dialog that stays hidden until it is shown. Only an embedded child gets a
// parent handle, that of the nearest dialog above it; a dialog with an owner is tied to it through
// Qt alone.
bool CDialogBase::Create(QWidget* parent, Kind kind)
{
    if (m_hwnd) {
        reportFailure("Create", "the window exists already");
        return false;
    }
    const bool child = parent && kind == Kind::Child;
    if (child)
        setWindowKind(parent, Qt::Widget);
    else
        setWindowKind(parent, parent ? Qt::Dialog : Qt::Window);
    hide();
    fixTopLevelSize();
    if (!createHandle(child ? nearestHandle(parent) : nullptr))
        return false;
    const QPointer<CDialogBase> alive(this);
    OnInitDialog();
    // OnInitDialog may have deleted the dialog or destroyed its window; both count as failure.
    return alive && m_hwnd != nullptr;
}

// Returns whether the dialog was visible before, not whether the command worked. Minimizing does
// nothing to an embedded child, and maximizing or restoring one just shows it.
bool CDialogBase::ShowWindow(int command)
{
    const bool wasVisible = isVisible();
    switch (command) {
    case SW_HIDE:
        hide();
        break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
    case SW_SHOWMINNOACTIVE:
        if (isWindow())
            showMinimized();
        break;
    case SW_SHOWMAXIMIZED:
        if (isWindow())
            showMaximized();
        else
            show();
        break;
    case SW_SHOWNORMAL:
    case SW_RESTORE:
        if (isWindow())
            showNormal();
        else
            show();
        break;
    default:
        show();
        break;
    }
    return wasVisible;
}

bool CDialogBase::DestroyWindow()
{
    if (!m_hwnd)
        return false;
    destroyWindow(m_hwnd); // WM_DESTROY reaches procedure, which forgets the handle
    // Still set when WM_DESTROY did not come through procedure, so the cleanup is done here.
    if (m_hwnd)
        handleDestroyed();
    return true;
}

void CDialogBase::onMessage(UINT message, MessageHandler handler)
{
    // One handler per message: a later registration replaces the earlier one, as in the other
    // maps.
    m_messages[message] = std::move(handler);
}

void CDialogBase::onCommand(int id, CommandHandler handler)
{
    m_commands[{id, BN_CLICKED}] = std::move(handler);
}

void CDialogBase::onNotify(int id, WORD code, CommandHandler handler)
{
    m_commands[{id, code}] = std::move(handler);
}

void CDialogBase::onTimer(UINT_PTR id, TimerHandler handler)
{
    m_timerHandlers[id] = std::move(handler);
}

void CDialogBase::onCopyData(std::uintptr_t dwData, CopyDataHandler handler)
{
    m_copyData[dwData] = std::move(handler);
}

// Delivers a message and waits for its result, also before the window exists; post, in contrast,
// returns false then.
LRESULT CDialogBase::send(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (m_hwnd)
        return SendMessage(m_hwnd, message, wParam, lParam);
    // Before the window exists (controls placed in a constructor) the map answers directly,
    // with the same guard the window layer puts around a window procedure.
    try {
        return procedure(message, wParam, lParam);
    } catch (const std::exception& e) {
        debug::output(
            text::format("window procedure failed on message 0x%X: %s", message, e.what()));
    } catch (...) {
        debug::output(text::format("window procedure failed on message 0x%X", message));
    }
    return 0;
}

bool CDialogBase::post(UINT message, WPARAM wParam, LPARAM lParam)
{
    return m_hwnd && PostMessage(m_hwnd, message, wParam, lParam);
}

void CDialogBase::sendCommand(int id, WORD code)
{
    // The id travels in the low 16 bits, so a command id must lie in 0..65535: 70000 would arrive
    // as 4464.
    send(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), code), 0);
}

// Looks for the most specific handler first: by command, timer or copy-data key, then by message
// number, then DefWindowProc. A command without its own entry can thus still reach a general
// WM_COMMAND handler. An empty handler counts as found and swallows the message.
LRESULT CDialogBase::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Handlers are copied before they run: one may replace its own registration.
    switch (message) {
    case WM_COMMAND:
        if (const auto it = m_commands.find({LOWORD(wParam), HIWORD(wParam)});
            it != m_commands.end()) {
            const CommandHandler handler = it->second;
            if (handler)
                handler();
            return 0;
        }
        break;
    case WM_TIMER:
        if (const auto it = m_timerHandlers.find(wParam); it != m_timerHandlers.end()) {
            const TimerHandler handler = it->second;
            if (handler)
                handler();
            return 0;
        }
        break;
    case WM_COPYDATA:
        if (const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam)) {
            if (const auto it = m_copyData.find(data->dwData); it != m_copyData.end()) {
                const CopyDataHandler handler = it->second;
                return handler ? handler(*data) : 0;
            }
        }
        break;
    default:
        break;
    }
    if (const auto it = m_messages.find(message); it != m_messages.end()) {
        const MessageHandler handler = it->second;
        return handler ? handler(wParam, lParam) : 0;
    }
    return DefWindowProc(message, wParam, lParam);
}

LRESULT CDialogBase::DefWindowProc(UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_CLOSE:
        // Closing is treated as a click on Cancel, so a registered IDCANCEL handler takes
        // precedence over OnCancel, and a handler that does nothing keeps the window open.
        WindowProc(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        return 0;
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDOK)
            OnOK();
        else if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDCANCEL)
            OnCancel();
        return 0;
    default:
        return 0;
    }
}

bool CDialogBase::PreTranslateMessage(const MSG&)
{
    return false;
}

bool CDialogBase::OnInitDialog()
{
    // Copies the bound variables into the controls. An override that leaves out the base call has
    // to do this itself.
    UpdateData(false);
    return true;
}

void CDialogBase::OnOK()
{
    // When a bound field does not hold a valid value, the dialog stays open.
    if (UpdateData(true))
        EndDialog(IDOK);
}

void CDialogBase::OnCancel()
{
    EndDialog(IDCANCEL);
}

UINT_PTR CDialogBase::SetTimer(UINT_PTR id, UINT elapseMs)
{
    if (!m_hwnd || id == 0 || !onOwnThread())
        return 0;
    // Setting a running id again restarts it with the new interval.
    KillTimer(id);
    // An interval of 0 becomes 10 ms, and one above INT_MAX is cut to fit Qt's int.
    const int milliseconds = static_cast<int>(std::clamp<UINT>(elapseMs, kTimerMinimumMs, INT_MAX));
    const int qtTimer = startTimer(milliseconds);
    if (qtTimer == 0)
        return 0;
    // The two maps mirror each other, one for KillTimer and one for timerEvent, and must change
    // together.
    m_timers[id] = qtTimer;
    m_timerOfQt[qtTimer] = id;
    return id;
}

bool CDialogBase::KillTimer(UINT_PTR id)
{
    const auto it = m_timers.find(id);
    if (it == m_timers.end() || !onOwnThread())
        return false;
    killTimer(it->second);
    m_timerOfQt.erase(it->second);
    m_timers.erase(it);
    return true;
}

void CDialogBase::timerEvent(QTimerEvent* event)
{
    const auto it = m_timerOfQt.find(event->timerId());
    // A Qt timer not started by SetTimer is left to the base class.
    if (it == m_timerOfQt.end()) {
        QWidget::timerEvent(event);
        return;
    }
    send(WM_TIMER, it->second, 0);
}

void CDialogBase::registerControl(int id, QWidget* control, const QRect& place)
{
    if (!control)
        return;
    control->setParent(this);
    control->setGeometry(place);
    control->setProperty(kControlIdProperty, id);
    // A control has one id at a time, so placing it again under another id removes the old entry.
    std::erase_if(m_controls, [control](const auto& entry) { return entry.second == control; });
    if (auto* button = qobject_cast<QAbstractButton*>(control);
        button && !button->property(kCommandConnectedProperty).toBool()) {
        button->setProperty(kCommandConnectedProperty, true);
        // The id is read at the time of the click, so a button placed again under a new id sends
        // the new one.
        connect(button, &QAbstractButton::clicked, this,
                [this, button] { sendCommand(GetDlgCtrlID(button)); });
    }
    m_controls[id] = control;
    // A widget is hidden when it gets a new parent, so it has to be shown again.
    control->show();
}

QWidget* CDialogBase::GetDlgItem(int id) const
{
    const auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second.data();
}

int CDialogBase::GetDlgCtrlID(const QWidget* control)
{
    return control ? control->property(kControlIdProperty).toInt() : 0;
}

bool CDialogBase::SetDlgItemText(int id, const QString& text)
{
    QWidget* control = GetDlgItem(id);
    // The property is checked first because setProperty on an undeclared name would add a dynamic
    // property to the widget that displays nothing.
    return control && control->metaObject()->indexOfProperty("text") >= 0 &&
           control->setProperty("text", text);
}

QString CDialogBase::GetDlgItemText(int id) const
{
    const QWidget* control = GetDlgItem(id);
    return control ? control->property("text").toString() : QString();
}

bool CDialogBase::SetDlgItemInt(int id, int value)
{
    return SetDlgItemText(id, QString::number(value));
}

int CDialogBase::GetDlgItemInt(int id, bool* ok) const
{
    bool parsed = false;
    // Blanks around the number are accepted: " 42 " gives 42, while "4x" gives 0 with ok false.
    // Only ok tells a typed 0 from a failure.
    const int value = GetDlgItemText(id).trimmed().toInt(&parsed);
    if (ok)
        *ok = parsed;
    return parsed ? value : 0;
}

void CDialogBase::bindText(int id, QString* value)
{
    // The dialog keeps the plain pointer, so the variable must live as long as data is exchanged.
    // Exactly one of the two pointers is set, which tells DoDataExchange the kind of field.
    m_bindings.push_back({id, value, nullptr});
}

void CDialogBase::bindNumber(int id, int* value)
{
    m_bindings.push_back({id, nullptr, value});
}

bool CDialogBase::UpdateData(bool saveAndValidate)
{
    return DoDataExchange(saveAndValidate);
}

// Handles the bindings in the order they were made and stops at the first failure. When the second
// of three fields holds no number, the first variable already has its new value and the other two
// keep theirs.
bool CDialogBase::DoDataExchange(bool saveAndValidate)
{
    for (const Binding& binding : m_bindings) {
        if (!GetDlgItem(binding.id)) {
            debug::output(text::format("UpdateData: no control %d", binding.id));
            return false;
        }
        if (!saveAndValidate) {
            if (binding.text)
                SetDlgItemText(binding.id, *binding.text);
            else
                SetDlgItemInt(binding.id, *binding.number);
            continue;
        }
        if (binding.text) {
            *binding.text = GetDlgItemText(binding.id);
            continue;
        }
        bool ok = false;
        const int value = GetDlgItemInt(binding.id, &ok);
        if (!ok) {
            debug::output(text::format("UpdateData: control %d holds no number", binding.id));
            return false;
        }
        *binding.number = value;
    }
    return true;
}

void CDialogBase::MoveWindow(int x, int y, int width, int height)
{
    move(x, y);
    setClientSize(width, height);
}

void CDialogBase::setClientSize(int width, int height)
{
    // A top-level dialog has a fixed size, so a new size has to replace that limit.
    if (isWindow())
        setFixedSize(width, height);
    else
        resize(width, height);
}

void CDialogBase::CenterWindow()
{
    if (!isWindow())
        return;
    QRect area;
    if (const QWidget* owner = parentWidget())
        area = owner->window()->geometry();
    else if (const QScreen* screen = this->screen())
        area = screen->availableGeometry();
    // An owner of 800 x 600 at (0, 0) has its centre at (399, 299), so a 400 x 300 dialog moves to
    // (199, 149).
    if (area.isValid())
        move(area.center() - QPoint(width() / 2, height() / 2));
}

bool CDialogBase::PumpMessages()
{
    return framework::PumpMessages();
}

bool CDialogBase::PumpFor(DWORD milliseconds)
{
    return framework::PumpFor(milliseconds);
}

// Qt's show calls all come through here, so mayShow can refuse any of them; hiding is not
// filtered.
void CDialogBase::setVisible(bool visible)
{
    if (visible && !mayShow())
        return;
    QWidget::setVisible(visible);
}

void CDialogBase::keyPressEvent(QKeyEvent* event)
{
    // Enter on the number pad carries the keypad modifier, which would otherwise fail the test for
    // no modifiers below.
    const Qt::KeyboardModifiers modifiers =
        event->modifiers() & ~Qt::KeyboardModifiers(Qt::KeypadModifier);
    const int key = event->key();
    if (modifiers == Qt::AltModifier && key == Qt::Key_F4) {
        // The message goes to the top-level dialog, so Alt+F4 pressed in an embedded child closes
        // the whole window, not the child.
        if (auto* top = qobject_cast<CDialogBase*>(window()))
            top->send(WM_CLOSE);
        event->accept();
        return;
    }
    if (modifiers == Qt::NoModifier) {
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // The command is sent whether or not a control has this id. Accepting the event keeps
            // it from passing on to a parent dialog, which would act on it again.
            sendCommand(IDOK);
            event->accept();
            return;
        }
        if (key == Qt::Key_Escape) {
            sendCommand(IDCANCEL);
            event->accept();
            return;
        }
        if (key == Qt::Key_F1) { // help is not offered by any window of the shell
            event->accept();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

void CDialogBase::closeEvent(QCloseEvent* event)
{
    // Without a handle there is no message window to decide, so Qt's own closing applies.
    if (!m_hwnd) {
        QWidget::closeEvent(event);
        return;
    }
    // The window manager's close button or Alt+F4 is a WM_CLOSE; the map decides.
    event->ignore();
    send(WM_CLOSE);
}

void CDialogBase::changeEvent(QEvent* event)
{
    // Keeps the platform window's title equal to Qt's when setWindowTitle is called directly.
    if (event->type() == QEvent::WindowTitleChange && m_hwnd)
        setWindowText(m_hwnd, windowTitle().toStdU16String());
    QWidget::changeEvent(event);
}

} // namespace qz::framework
