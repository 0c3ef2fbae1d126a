#pragma once
// The fading notice popup over the tray (CQzFree_MgrPopup), and the application's "show notice"
// step that asks the game-mode question before it shows one (CNoticePresenter).

#include <functional>
#include <utility>

#include <QPixmap>
#include <QPointer>
#include <QString>

#include "app/game_mode.h"
#include "controls/fade_dialog.h"
#include "platform/window.h"
#include "records/write_log.h"

class QMouseEvent;
class QPaintEvent;
class QShowEvent;

namespace qz::app {

class CQzFree_MgrPopup : public controls::CxFadeDialog
{
    Q_OBJECT

public:
    static constexpr int kTemplateId = 178;
    static constexpr int kWidth = 240;
    static constexpr int kHeight = 23;
    static constexpr int kTextId = 1106;
    static constexpr int kTextBitmap = 183;
    static constexpr UINT_PTR kCloseTimer = 3;
    // Backgrounds with a click action: the update report and the program's own notice.
    static constexpr int kUpdateReportBackground = 190;
    static constexpr int kShowProgramBackground = 191;
    // The main window's show command, sent on a click over background 191.
    static constexpr int kShowCommand = 32772;
    // The update report's text that has nothing to open.
    static constexpr char16_t kNothingNew[] = u"최신항목";
    static constexpr char kUpdateReportFile[] = "QzFUpdate.txt";

    // The steps of the fades and the time the popup stays.
    struct Timings
    {
        int fadeInStep = 8;
        int fadeInIntervalMs = 1;
        int fadeInTarget = 240;
        int fadeOutStep = 1;
        int fadeOutIntervalMs = 1;
        int displayMs = 5000;
    };

    // Opens a file in the user's viewer (the default: the desktop's opener of the file).
    using FileOpener = std::function<void(const QString& path)>;

    // A popup over that background bitmap (190, 191 or 230); Create makes its window.
    explicit CQzFree_MgrPopup(int background, QWidget* parent = nullptr);

    int background() const { return m_background; }
    // The text line (control 1106).
    void setText(const QString& text);
    QString text() const;
    // Timings used from the next OnInitDialog (tests shorten them).
    void setTimings(const Timings& timings) { m_timings = timings; }
    const Timings& timings() const { return m_timings; }
    // The main window that receives the show command; null sends nothing.
    void setMainWindow(HWND mainWindow) { m_mainWindow = mainWindow; }
    // Replaces the action of a click over background 191 (default: the command to the main
    // window).
    void setShowProgram(std::function<void()> showProgram)
    {
        m_showProgram = std::move(showProgram);
    }
    // Replaces the opener of the update report; empty restores the desktop's opener.
    void setFileOpener(FileOpener opener) { m_opener = std::move(opener); }
    // "<program folder>/QzFUpdate.txt".
    static QString updateReportPath();
    // True once the popup is fading out to close.
    bool isClosing() const { return m_closing; }
    // True once the popup has closed (its window is destroyed).
    bool isClosed() const { return m_closed; }

signals:
    // The popup closed itself (after its timer or a click).
    void closed();

protected:
    bool OnInitDialog() override;
    void OnCancel() override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void actOnBackground();
    void fadeOutAndClose();
    void bringToFront();

    int m_background;
    QPixmap m_picture;
    Timings m_timings;
    HWND m_mainWindow = nullptr;
    std::function<void()> m_showProgram;
    FileOpener m_opener;
    bool m_closing = false;
    bool m_closed = false;
};

// The application's "show notice": holds at most one notice popup and, while a game runs, logs
// and shows a balloon instead.
class CNoticePresenter
{
public:
    // The balloon title of a held-back notice.
    static constexpr char16_t kBalloonTitle[] = u"팝업 메시지";
    static constexpr char16_t kLogName[] = u"스케쥴";
    // The text of a held-back notice; %1 is the game's name.
    static constexpr char16_t kHeldBackText[] =
        u"[게임 모드] %1 실행중으로 팝업 메시지가 차단 되었습니다.";

    // Where the presenter reaches the rest of the program; members left empty take the real
    // behaviour where there is one (gameRunning: no game; writeLog: records::WriteLog; balloon:
    // nothing).
    struct Environment
    {
        std::function<gamemode::Answer()> gameRunning;
        std::function<void(const records::LogRecord& record)> writeLog;
        std::function<void(const QString& text, const QString& title)> balloon;
        // The main window that receives the show command of popups over background 191.
        HWND mainWindow = nullptr;
        // Passed to every popup (see CQzFree_MgrPopup).
        CQzFree_MgrPopup::FileOpener fileOpener;
        CQzFree_MgrPopup::Timings timings;
    };

    CNoticePresenter();
    explicit CNoticePresenter(Environment environment);
    ~CNoticePresenter();
    CNoticePresenter(const CNoticePresenter&) = delete;
    CNoticePresenter& operator=(const CNoticePresenter&) = delete;

    Environment& environment() { return m_environment; }
    // Shows a notice with that background bitmap, or logs it as held back while a game runs.
    // False when it was held back or no popup could be made.
    bool showNotice(const QString& text, int background);
    // The popup showing now, or null.
    CQzFree_MgrPopup* popup() const { return m_popup; }
    // Destroys the popup showing now, if any (its window at once, the object soon after).
    void destroyPopup();

private:
    Environment m_environment;
    QPointer<CQzFree_MgrPopup> m_popup;
};

} // namespace qz::app
