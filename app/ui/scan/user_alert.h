#pragma once
// CQzFree_UserAlertDlg, the real-time threat alert (dialog 204): a modeless 440 x 288 window
// that lists every infected file reported while it is open, has the service clean them with one
// button, marks each file cleaned when the service confirms it, and refuses to close while files
// are uncleaned or a clean runs.
//
// Threads. A worker thread runs the clean passes. It never touches a widget: it asks the window
// for each row and reports rows through private messages sent to the dialog's handle (handled on
// the GUI thread), and sends the clean requests (message 0x1A42 with a CleanRequest by pointer)
// to the owner window, one at a time under a lock. Counters and flags belong to the GUI thread.
//
// Clean answers. The service reports a real-time clean with several answers for one file: the
// finding (status 3), then the outcome (4 deleted, 6 not deleted). A row turns "치료" only on an
// answer that says the file is no longer infected (0 or 4); any other outcome (6, 7, 2, ...)
// leaves it "감염" and settles it for the end of the clean, which then says that uncleaned files
// remain instead of a success; the next press of the clean button tries those rows again.

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <QPixmap>
#include <QPoint>
#include <QString>

#include "framework/dialog.h"
#include "framework/window_drag.h"
#include "platform/sync.h"

class QMouseEvent;
class QPaintEvent;

namespace qz::controls {
class CxSkinListCtrl;
}

namespace qz::app {

class CQzFree_UserAlertDlg : public framework::CDialogBase
{
    Q_OBJECT

public:
    static constexpr int kTemplateId = 204;
    static constexpr int kWidth = 440;
    static constexpr int kHeight = 288;
    static constexpr int kBackgroundBitmap = 205;
    static constexpr int kCaptionHeight = 60;

    // Controls.
    static constexpr int kStatusId = 1006;
    static constexpr int kListId = 1036;
    static constexpr int kCleanId = 1021;
    static constexpr int kCloseId = 1020;
    static constexpr int kOwnCloseId = 1028;

    // Records from the main window, and the clean request to it.
    static constexpr std::uintptr_t kDetectionCode = 6720;
    static constexpr std::uintptr_t kCleanResultCode = 6721;
    static constexpr UINT kCleanRequestMessage = 0x1A42;
    static constexpr DWORD kDetectionBytes = 1998;
    static constexpr DWORD kCleanResultBytes = 2012;

    // Columns of the list.
    static constexpr int kNameColumn = 0;
    static constexpr int kStateColumn = 1;
    static constexpr int kFileColumn = 2;

    // Where the dialog asks the user; tests replace them. Empty members take the real boxes.
    struct Environment
    {
        // The information box of the close button (text with "\n\n", caption "Brevanthorix").
        std::function<void(const QString& text)> inform;
        // The two-button question of the own close button; true for OK.
        std::function<bool(const QString& first, const QString& second)> ask;
    };

    // An alert for its first detection; clean requests go to owner (the main window's handle).
    CQzFree_UserAlertDlg(QString firstName, QString firstPath, HWND owner,
                         QWidget* parent = nullptr);
    ~CQzFree_UserAlertDlg() override;

    Environment& environment() { return m_environment; }
    // Called once when the dialog closes (the main window forgets it).
    void setClosedHandler(std::function<void()> handler) { m_closedHandler = std::move(handler); }

    // Lists a detection unless its path is listed already.
    void AddDetection(const QString& name, const QString& path);
    // Takes one clean answer of the service: status (the record's first number) and path.
    void CleanResult(std::int32_t status, const QString& path);
    // Stops the worker, destroys the window and schedules the object's deletion.
    void closeAlert();

    // --- State ---
    controls::CxSkinListCtrl* list() const;
    QString statusText() const;
    int detected() const { return m_detected; }
    int cleaned() const { return m_cleaned; }
    int toClean() const { return m_toClean; }
    bool cleaning() const { return m_cleaning; }
    // True while the worker thread runs.
    bool workerRunning() const { return m_worker.joinable(); }

protected:
    bool OnInitDialog() override;
    // Enter and Esc are swallowed (Alt+F4 becomes WM_CLOSE, which runs OnCancel).
    void OnOK() override {}
    void OnCancel() override {}
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void createControls();
    void registerHandlers();
    int appendRow(const QString& name, const QString& path);
    void setStatus(const QString& text);
    bool markCleaned(int row);
    void finishTest();
    void closeButton();
    void ownCloseButton();
    void startWorker();
    void stopWorker();
    void workerLoop();
    void cleanPass();

    // Handlers of the worker's messages (GUI thread).
    LRESULT onBeginClean();
    LRESULT onFetchRow(WPARAM row, LPARAM request);
    LRESULT onRowGone(WPARAM row);
    LRESULT onPassDone();

    QString m_firstName;
    QString m_firstPath;
    HWND m_owner;
    Environment m_environment;
    std::function<void()> m_closedHandler;
    QPixmap m_background;
    framework::WindowDrag m_drag;
    bool m_closed = false;

    // GUI thread only.
    std::set<QString> m_paths;
    std::set<int> m_failed;  // rows whose clean failed, tried again by the next clean
    std::vector<int> m_pass; // rows of the running pass, in order
    int m_nextRow = 0;       // first row no pass has handled yet
    int m_detected = 0;
    int m_cleaned = 0;
    int m_toClean = 0;
    bool m_cleaning = false;

    // Shared with the worker: its events, its lock around the requests, its handle.
    sync::LocalEvent m_cleanEvent;
    sync::LocalEvent m_quitEvent;
    sync::LocalEvent m_endedEvent;
    std::mutex m_requestLock;
    HWND m_self = nullptr;
    std::thread m_worker;
};

} // namespace qz::app
