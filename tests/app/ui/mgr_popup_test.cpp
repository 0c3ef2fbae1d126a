// The notice popup (geometry, text, colours, fades, clicks, Esc) and the "show notice" step
// (game mode, one popup at a time).
#include "app/ui/shell/mgr_popup.h"

#include <memory>
#include <vector>

#include <algorithm>

#include <gtest/gtest.h>

#include <QImage>

#include <QApplication>
#include <QFileInfo>
#include <QPointer>
#include <QScreen>
#include <QTest>

#include "controls/skin_static.h"
#include "framework/messages.h"
#include "framework/resources.h"
#include "platform/paths.h"
#include "tests/framework/pump.h"
#include "tests/framework/screenshot.h"

namespace qz::app {
namespace {

using Popup = CQzFree_MgrPopup;

// Timer 3 is driven by the tests; the fades run at their real steps.
Popup::Timings testTimings()
{
    Popup::Timings timings;
    // Ten minutes, far longer than a test runs, so the popup does not close by itself and a test
    // ends it with fireCloseTimer().
    timings.displayMs = 600000;
    return timings;
}

// Fixture whose environment turns the presenter's outward effects into entries in the vectors
// below. The callbacks hold this, so a presenter must not outlive the fixture; the tests keep
// theirs as locals. No main window is set here, and the click test adds its own.
class NoticeTest : public ::testing::Test
{
protected:
    CNoticePresenter::Environment environment()
    {
        CNoticePresenter::Environment env;
        // Reads m_game when the presenter asks, not when the environment is built, so a test can
        // change the answer up to the showNotice call.
        env.gameRunning = [this] { return m_game; };
        env.writeLog = [this](const records::LogRecord& record) { m_logs.push_back(record); };
        env.balloon = [this](const QString& text, const QString& title) {
            // Title first, then a bar, then the text: the reverse of the callback's argument
            // order. The expected strings in the game test are built the same way.
            m_balloons.push_back(title + "|" + text);
        };
        env.fileOpener = [this](const QString& path) { m_opened.push_back(path); };
        env.timings = testTimings();
        return env;
    }
    // Sends the timer message straight to the popup, so its own handler runs as if the display
    // time were over.
    static void fireCloseTimer(Popup& popup) { popup.send(WM_TIMER, Popup::kCloseTimer, 0); }

    // Left at its default, it must mean that no game runs: the tests which expect a popup never
    // set it.
    gamemode::Answer m_game;
    std::vector<records::LogRecord> m_logs;
    std::vector<QString> m_balloons;
    std::vector<QString> m_opened;
};

TEST_F(NoticeTest, PopupSitsInTheCornerWithItsYellowText)
{
    CNoticePresenter presenter(environment());
    ASSERT_TRUE(presenter.showNotice(QStringLiteral("최신항목"), 190));
    Popup* popup = presenter.popup();
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->templateId(), 178);
    EXPECT_EQ(popup->size(), QSize(240, 23));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Compares the bottom right corners with the available area, which leaves out space taken by
    // panels, so the expected place follows the screen the test runs on.
    EXPECT_EQ(popup->geometry().bottomRight(), area.bottomRight());
    const Qt::WindowFlags flags = popup->windowFlags();
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));

    auto* line = popup->dlgItem<controls::CxSkinStatic>(Popup::kTextId);
    ASSERT_NE(line, nullptr);
    // The text field ends at the popup's right edge (184 + 56 = 240) and covers rows 8 to 19; the
    // pixel loop below scans exactly this rectangle.
    EXPECT_EQ(line->geometry(), QRect(184, 8, 56, 12));
    EXPECT_EQ(line->text(), QStringLiteral("최신항목"));
    EXPECT_EQ(line->textColor(), QColor(255, 255, 0));
    EXPECT_TRUE(line->font().bold());
    EXPECT_TRUE(line->font().underline());
    EXPECT_EQ(line->font().pixelSize(), 12);
    EXPECT_FALSE(line->background().isNull());

    const QImage face = popup->grab().toImage();
    int yellow = 0;
    for (int y = 8; y < 20; ++y)
        for (int x = 184; x < 240; ++x) {
            const QColor c = face.pixelColor(x, y);
            // The thresholds are looser than pure (255, 255, 0) so that smoothed glyph edges may
            // count too; each match adds 1 to the sum.
            yellow += c.red() > 200 && c.green() > 200 && c.blue() < 80;
        }
    EXPECT_GT(yellow, 10);
    // Outside the text the background bitmap shows, not a neutral fill.
    EXPECT_NE(face.pixel(100, 2), framework::kMissingResourceFill);
}

TEST_F(NoticeTest, FadesInByStepsThenOutAndClosesOnItsTimer)
{
    CNoticePresenter presenter(environment());
    ASSERT_TRUE(presenter.showNotice(QStringLiteral("알림"), 230));
    // A QPointer, because the popup is deleted once it has closed; it then turns null instead of
    // dangling.
    QPointer<Popup> popup = presenter.popup();
    ASSERT_TRUE(popup);
    std::vector<int> seen;
    ASSERT_TRUE(test::pumpUntil([&] {
        // Takes one sample per poll, so steps may be missed or seen twice. The checks below
        // therefore look at the grid of values and not at the exact sequence.
        seen.push_back(popup->alpha());
        return !popup->isFading();
    }));
    // The fade stops at 240, not at 255. It is 30 steps of 8, so the end value lies on the same
    // grid as the samples.
    EXPECT_EQ(popup->alpha(), 240);
    for (const int alpha : seen)
        EXPECT_EQ(alpha % 8, 0) << alpha;
    EXPECT_FALSE(popup->isClosing());

    fireCloseTimer(*popup);
    EXPECT_TRUE(popup->isClosing());
    EXPECT_EQ(popup->fading(), controls::CxFadeDialog::Fade::Out);
    int previous = 240;
    ASSERT_TRUE(test::pumpUntil([&] {
        // The popup can close or vanish between two polls, so both are ruled out before alpha is
        // read. Equal values are allowed because a poll may come before the next step.
        if (popup && !popup->isClosed()) {
            EXPECT_LE(popup->alpha(), previous);
            previous = popup->alpha();
        }
        return popup.isNull();
    }));
    EXPECT_EQ(presenter.popup(), nullptr);
}

TEST_F(NoticeTest, LeftClickActsOnTheBackgroundThenCloses)
{
    // A main window that counts its show commands.
    framework::CDialogBase mainWindow(100, 50, 50);
    // Captured by reference in the command handler and set back to 0 for each case.
    int shows = 0;
    mainWindow.onCommand(Popup::kShowCommand, [&] { ++shows; });
    ASSERT_TRUE(mainWindow.Create());
    const QString report = QString::fromStdString(paths::programFolder()) + "/QzFUpdate.txt";

    struct Case
    {
        int background;
        QString text;
        int shows;
        std::vector<QString> opened;
    };
    // Background 191 sends the show command and 230 only closes. Background 190 also depends on
    // the text: "3건 업데이트" opens the report, while "최신항목" opens nothing.
    const Case cases[] = {
        {191, QStringLiteral("새 소식"), 1, {}},
        {190, QStringLiteral("3건 업데이트"), 0, {report}},
        {190, QStringLiteral("최신항목"), 0, {}},
        {230, QStringLiteral("알림"), 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.background);
        shows = 0;
        m_opened.clear();
        CNoticePresenter::Environment env = environment();
        env.mainWindow = mainWindow.GetSafeHwnd();
        CNoticePresenter presenter(env);
        ASSERT_TRUE(presenter.showNotice(c.text, c.background));
        QPointer<Popup> popup = presenter.popup();
        // Point (100, 10) lies left of the text field, which starts at x = 184, so the click lands
        // on the popup itself.
        QTest::mouseClick(popup, Qt::LeftButton, {}, QPoint(100, 10));
        EXPECT_TRUE(popup->isClosing());
        // A second click while it fades out does nothing more.
        QTest::mouseClick(popup, Qt::LeftButton, {}, QPoint(100, 10));
        // Waits for the whole fade before counting, so that a late effect of the second click
        // would show up in the numbers below.
        ASSERT_TRUE(test::pumpUntil([&] { return popup.isNull(); }));
        EXPECT_EQ(shows, c.shows);
        EXPECT_EQ(m_opened, c.opened);
    }
}

TEST_F(NoticeTest, EscOnlyFadesOutUntilTheTimerCloses)
{
    CNoticePresenter presenter(environment());
    ASSERT_TRUE(presenter.showNotice(QStringLiteral("알림"), 230));
    QPointer<Popup> popup = presenter.popup();
    // Lets the fade-in finish first, so that Esc starts from a settled popup and the next wait can
    // only end with the fade-out.
    ASSERT_TRUE(test::pumpUntil([&] { return !popup->isFading(); }));
    QTest::keyClick(popup, Qt::Key_Escape);
    ASSERT_TRUE(test::pumpUntil([&] { return !popup->isFading(); }));
    EXPECT_EQ(popup->alpha(), 0);
    EXPECT_FALSE(popup->isClosing());
    // At alpha 0 the popup can't be seen, yet its window still exists; only the close timer
    // removes it.
    EXPECT_NE(popup->GetSafeHwnd(), nullptr);

    fireCloseTimer(*popup);
    ASSERT_TRUE(test::pumpUntil([&] { return popup.isNull(); }));
}

TEST_F(NoticeTest, WhileAGameRunsTheNoticeIsLoggedAndShownAsABalloon)
{
    struct Case
    {
        std::u16string game;
        QString text;
    };
    // An empty name leaves two spaces in a row after the bracket, since the name is put between
    // fixed parts of the sentence.
    const Case cases[] = {
        {u"스타크래프트",
         QStringLiteral("[게임 모드] 스타크래프트 실행중으로 팝업 메시지가 차단 되었습니다.")},
        // Only the work area told: the name is empty.
        {u"", QStringLiteral("[게임 모드]  실행중으로 팝업 메시지가 차단 되었습니다.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        m_logs.clear();
        m_balloons.clear();
        m_game = {true, c.game};
        CNoticePresenter presenter(environment());
        EXPECT_FALSE(presenter.showNotice(QStringLiteral("업데이트"), 190));
        EXPECT_EQ(presenter.popup(), nullptr);
        // ASSERT, not EXPECT: the lines below read entry 0 and would run past an empty vector.
        ASSERT_EQ(m_logs.size(), 1u);
        EXPECT_EQ(m_logs[0].database, records::kLogUtil);
        EXPECT_EQ(m_logs[0].logType, 2);
        EXPECT_EQ(m_logs[0].logName, u"스케쥴");
        EXPECT_EQ(QString::fromStdU16String(m_logs[0].contents), c.text);
        ASSERT_EQ(m_balloons.size(), 1u);
        EXPECT_EQ(m_balloons[0], QStringLiteral("팝업 메시지|") + c.text);
    }
}

TEST_F(NoticeTest, ASecondNoticeReplacesTheFirst)
{
    CNoticePresenter presenter(environment());
    ASSERT_TRUE(presenter.showNotice(QStringLiteral("첫째"), 230));
    QPointer<Popup> first = presenter.popup();
    ASSERT_TRUE(presenter.showNotice(QStringLiteral("둘째"), 191));
    // The window is already destroyed, but the object lives on until its deferred delete is
    // handled. Code that holds the first popup must expect this state between the two.
    ASSERT_FALSE(first.isNull());
    EXPECT_FALSE(first->isVisible());
    EXPECT_EQ(first->GetSafeHwnd(), nullptr);
    // Deleted as soon as the event loop takes over again.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    ASSERT_NE(presenter.popup(), nullptr);
    EXPECT_EQ(presenter.popup()->text(), QStringLiteral("둘째"));
    EXPECT_EQ(presenter.popup()->background(), 191);
    int shown = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        shown += qobject_cast<Popup*>(widget) && widget->isVisible();
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(m_logs.empty());
}

TEST_F(NoticeTest, Screenshots)
{
    struct Case
    {
        int background;
        const char* name;
        QString text;
    };
    const Case cases[] = {{190, "mgr_popup_update_report", QStringLiteral("최신항목")},
                          {191, "mgr_popup_program_notice", QStringLiteral("새 소식")}};
    for (const Case& c : cases) {
        CNoticePresenter presenter(environment());
        ASSERT_TRUE(presenter.showNotice(c.text, c.background));
        const QString path = test::saveScreenshot(*presenter.popup(), QString::fromLatin1(c.name));
        ASSERT_FALSE(path.isEmpty());
        // What the user sees: the text drawn over the popup's background picture.
        const QImage shot = QImage(path).convertToFormat(QImage::Format_RGB32);
        // Loaded at the size of the shot and in the same pixel format, so that a pixel differs
        // only where something was drawn over the picture.
        const QImage background = framework::loadBitmap(c.background, shot.size())
                                      .toImage()
                                      .convertToFormat(QImage::Format_RGB32);
        int drawn = 0;
        for (int y = 0; y < std::min(shot.height(), background.height()); ++y)
            for (int x = 0; x < std::min(shot.width(), background.width()); ++x)
                drawn += shot.pixel(x, y) != background.pixel(x, y);
        EXPECT_GT(drawn, 30) << c.name;
    }
}

} // namespace
} // namespace qz::app
