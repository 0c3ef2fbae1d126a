/*
 * Checks the popup through its blocking calls. An action is queued on a timer first, then ask or
 * msgbox::show starts the modal run, whose event loop fires the timer. The action copies what the
 * box shows into the test's locals and ends the box, and the expectations run after the call
 * returns. The message box tests install a handler and check which window a text gets and how the
 * pressed button becomes a result; the skin start test uses child processes that answer by exit
 * code.
 */
#include "app/ui/shell/popup_msg.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEnterEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include "common/message_box.h"
#include "controls/skin_button.h"
#include "framework/resources.h"
#include "framework/theme_library.h"
#include "tests/framework/screenshot.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

#include <filesystem>
#include <unistd.h>
#include <sys/stat.h>

namespace qz::app {
namespace {

// The windows of this executable use the build's skin library, as the front end does; were it
// missing, the skinned buttons' alert is recorded instead of stopping the tests on a box.
class SkinLibrary : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (!framework::loadThemeLibrary())
            controls::setSkinAlert([](const QString&, const QString&) {});
    }
};
// The initializer registers the environment during static initialization, before the tests run;
// the variable exists for that side effect alone. GoogleTest takes ownership of the pointer, so it
// must not be deleted here.
[[maybe_unused]] ::testing::Environment* const kSkinLibrary =
    ::testing::AddGlobalTestEnvironment(new SkinLibrary);

using Box = CQzFree_PopupMsg;

// Hidden windows are passed over, so a box that has ended but still exists is not returned. The
// first match wins, and the result is null when nothing of type T is on screen.
template <typename T> T* visibleTopLevel()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<T*>(widget); found && found->isVisible())
            return found;
    return nullptr;
}

// Runs action on the box once the modal run shows it; a guard ends a box left open so that a
// broken action fails the test instead of hanging it.
void whileShown(const std::function<void(Box&)>& action)
{
    // whileShown returns before this fires: the timer waits for the modal run that the caller
    // starts next. The action is therefore captured by copy, while its own references into the
    // caller's locals stay good because the caller is still blocked in that run.
    QTimer::singleShot(0, qApp, [action] {
        if (Box* box = visibleTopLevel<Box>())
            action(*box);
    });
    QTimer::singleShot(10000, qApp, [] {
        if (Box* box = visibleTopLevel<Box>())
            box->EndDialog(-99);
    });
}

QAbstractButton* button(Box& box, int id)
{
    return box.dlgItem<QAbstractButton>(id);
}

// Values are copied while the box is up, because isVisible would answer differently once it has
// ended. The starting values differ from what the test expects, for example ArrowCursor against
// PointingHandCursor, so an action that never ran shows up as failures.
struct Seen
{
    QSize size;
    QRect ok, cancel, first, second;
    bool okShown = false, cancelShown = false, cancelEnabled = false;
    Qt::CursorShape okCursor = Qt::ArrowCursor, cancelCursor = Qt::ArrowCursor;
    QString firstText, secondText;
};

Seen look(int mode, const QString& first, const QString& second)
{
    Seen seen;
    whileShown([&seen](Box& box) {
        seen.size = box.size();
        QAbstractButton* ok = button(box, IDOK);
        QAbstractButton* cancel = button(box, IDCANCEL);
        auto* firstLine = box.dlgItem<QLabel>(Box::kFirstLineId);
        auto* secondLine = box.dlgItem<QLabel>(Box::kSecondLineId);
        // A missing control ends the box at once. Seen then keeps just the size and okShown stays
        // false, so the caller's expectations fail without a null pointer being used.
        if (!ok || !cancel || !firstLine || !secondLine) {
            box.EndDialog(-1);
            return;
        }
        seen.ok = ok->geometry();
        seen.cancel = cancel->geometry();
        seen.okShown = ok->isVisible();
        seen.cancelShown = cancel->isVisible();
        seen.cancelEnabled = cancel->isEnabled();
        seen.okCursor = ok->cursor().shape();
        seen.cancelCursor = cancel->cursor().shape();
        seen.first = firstLine->geometry();
        seen.second = secondLine->geometry();
        seen.firstText = firstLine->text();
        seen.secondText = secondLine->text();
        box.EndDialog(IDCANCEL);
    });
    Box::ask(mode, first, second);
    return seen;
}

TEST(PopupMsg, PlacesEveryControlPerMode)
{
    struct Case
    {
        int mode;
        QRect ok;
        bool twoButtons;
    };
    // The box is 280 wide and a button 80. A lone OK is centred at (280 - 80) / 2 = 100. A pair
    // starts at 50 and 150, which leaves 50 on either side and a gap of 150 - 130 = 20 between
    // them.
    const Case cases[] = {
        {0, QRect(50, 130, 80, 26), true},
        {1, QRect(100, 130, 80, 26), false},
        {7, QRect(50, 130, 80, 26), true}, // unknown modes keep both buttons
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const Seen seen = look(c.mode, QStringLiteral("첫째 줄"), QStringLiteral("둘째 줄"));
        EXPECT_EQ(seen.size, QSize(280, 165));
        EXPECT_EQ(seen.ok, c.ok);
        EXPECT_TRUE(seen.okShown);
        EXPECT_EQ(seen.cancelShown, c.twoButtons);
        EXPECT_EQ(seen.cancelEnabled, c.twoButtons);
        if (c.twoButtons) {
            EXPECT_EQ(seen.cancel, QRect(150, 130, 80, 26));
        }
        EXPECT_EQ(seen.first, QRect(10, 80, 260, 13));
        EXPECT_EQ(seen.second, QRect(10, 100, 260, 13));
        EXPECT_EQ(seen.firstText, QStringLiteral("첫째 줄"));
        EXPECT_EQ(seen.secondText, QStringLiteral("둘째 줄"));
        EXPECT_EQ(seen.okCursor, Qt::PointingHandCursor);
        EXPECT_EQ(seen.cancelCursor, Qt::PointingHandCursor);
    }
}

// Runs a fresh ask per row, with the row's action queued to end it. OK and Enter answer true;
// Cancel, Esc and closing the window answer false, and Esc does so even in mode 1, where no Cancel
// button is shown.
TEST(PopupMsg, AnswersByHowTheBoxEnds)
{
    struct Case
    {
        const char* how;
        int mode;
        std::function<void(Box&)> end;
        bool answer;
    };
    const auto click = [](int id) {
        return [id](Box& box) {
            if (QAbstractButton* b = button(box, id))
                QTest::mouseClick(b, Qt::LeftButton);
        };
    };
    const auto key = [](Qt::Key k) {
        return [k](Box& box) {
            // QTest sends the key straight to the widget it is given, so the target is the one
            // that has focus in the box, as with real typing; if nothing has focus, the box itself
            // takes the key.
            QWidget* target = box.focusWidget() ? box.focusWidget() : &box;
            QTest::keyClick(target, k);
        };
    };
    const Case cases[] = {
        {"OK button", 0, click(IDOK), true},
        {"Cancel button", 0, click(IDCANCEL), false},
        {"Esc", 0, key(Qt::Key_Escape), false},
        {"Enter", 0, key(Qt::Key_Return), true},
        {"close", 0, [](Box& box) { box.close(); }, false},
        {"OK alone", 1, click(IDOK), true},
        {"Enter, OK alone", 1, key(Qt::Key_Return), true},
        {"Esc, OK alone", 1, key(Qt::Key_Escape), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        whileShown(c.end);
        EXPECT_EQ(Box::ask(c.mode, QStringLiteral("a"), QStringLiteral("b")), c.answer);
        EXPECT_EQ(visibleTopLevel<Box>(), nullptr);
    }
}

TEST(PopupMsg, ButtonsWearTheSkinsDialogFaces)
{
    // The faces are plain: a pixel away from the caption shows the face of the state.
    const QPoint plain(40, 3);
    struct Face
    {
        QString caption;
        QRgb normal = 0, hovered = 0;
        bool skinned = false;
    };
    // Filled inside the modal run and judged after it. A failed ASSERT within the lambda would
    // return before EndDialog and leave the box open until the guard fires.
    Face faces[2];
    whileShown([&](Box& box) {
        for (const int id : {IDOK, IDCANCEL}) {
            auto* skinned = qobject_cast<controls::CxSkinBtn*>(button(box, id));
            // Relies on IDCANCEL directly following IDOK: OK lands in faces[0] and Cancel in
            // faces[1], the same order as captions below.
            Face& face = faces[id - IDOK];
            face.skinned = skinned != nullptr;
            if (!skinned)
                continue;
            face.caption = skinned->text();
            face.normal = skinned->grab().toImage().pixel(plain);
            // The enter event is sent by hand, since the test moves no real pointer into the
            // button. The normal face has to be grabbed before this point.
            QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
            QApplication::sendEvent(skinned, &enter);
            QTest::mouseMove(skinned, QPoint(10, 10));
            face.hovered = skinned->grab().toImage().pixel(plain);
        }
        box.EndDialog(IDCANCEL);
    });
    Box::ask(0, QStringLiteral("a"), QStringLiteral("b"));
    const QImage normal = framework::loadBitmap(7024).toImage();
    const QImage hover = framework::loadBitmap(7023).toImage();
    // The images must have loaded before a pixel is read from them. The next check gives the hover
    // comparison its meaning: if both faces had the same colour at this point, a button that never
    // changed would pass.
    ASSERT_FALSE(normal.isNull());
    ASSERT_NE(normal.pixel(plain), hover.pixel(plain));
    const QString captions[] = {QStringLiteral("확인"), QStringLiteral("취소")};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(faces[i].skinned);
        EXPECT_EQ(faces[i].caption, captions[i]);
        EXPECT_EQ(faces[i].normal, normal.pixel(plain));
        EXPECT_EQ(faces[i].hovered, hover.pixel(plain));
    }
}

TEST(PopupMsg, LongLineIsCutByItsControl)
{
    const QString longLine =
        QStringLiteral("치료 또는 삭제시 백업해 놓은 파일을 복원하는 기능입니다. "
                       "복원하게 되면 치료 이전의 상태로 되돌려 집니다.");
    QSize size, lineSize, lineWants;
    whileShown([&](Box& box) {
        QApplication::processEvents();
        size = box.size();
        if (auto* line = box.dlgItem<QLabel>(Box::kFirstLineId)) {
            lineSize = line->size();
            lineWants = line->sizeHint();
        }
        box.EndDialog(IDOK);
    });
    Box::ask(0, longLine, longLine);
    EXPECT_GT(lineWants.width(), 260); // the text really is longer than its control
    EXPECT_EQ(lineSize, QSize(260, 13));
    EXPECT_EQ(size, QSize(280, 165));
}

TEST(PopupMsgScreenshot, BothModes)
{
    struct Case
    {
        int mode;
        const char* name;
        QString first, second;
    };
    const Case cases[] = {
        {0, "popup_msg_two_buttons", QStringLiteral("프로그램 및 실시간 감시기능을."),
         QStringLiteral("정말 종료 하시겠습니까?")},
        {1, "popup_msg_one_button", QStringLiteral("현재 검사 작업이 진행 중입니다."),
         QStringLiteral("검사 중지 후 종료 하시기 바랍니다.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString path, second;
        bool cancelShown = false;
        whileShown([&](Box& box) {
            QApplication::processEvents();
            path = test::saveScreenshot(box, QString::fromLatin1(c.name));
            second = box.GetDlgItemText(Box::kSecondLineId);
            cancelShown = box.GetDlgItem(IDCANCEL) && box.GetDlgItem(IDCANCEL)->isVisible();
            box.EndDialog(IDOK);
        });
        Box::ask(c.mode, c.first, c.second);
        ASSERT_FALSE(path.isEmpty());
        // What the user sees: the question's line, its buttons, and the product title drawn
        // in white on the title strip.
        EXPECT_EQ(second, c.second);
        EXPECT_EQ(cancelShown, c.mode == 0);
        const QImage image(path);
        int white = 0;
        // QRect::bottom() is the last row inside the rectangle, so the loop includes it. A pixel
        // with a lightness above 230 of 255 adds one, and just the first 60 columns are scanned.
        for (int y = Box::kTitlePlace.top(); y <= Box::kTitlePlace.bottom(); ++y)
            for (int x = Box::kTitlePlace.left(); x < Box::kTitlePlace.left() + 60; ++x)
                white += image.pixelColor(x, y).lightness() > 230;
        EXPECT_GT(white, 20);
    }
}

class MessageBoxHandler : public ::testing::Test
{
protected:
    void SetUp() override { installMessageBoxHandler(); }
    // Leaves an empty handler behind, so the one installed for this test does not stay for the
    // tests that follow.
    void TearDown() override { msgbox::setHandler({}); }
};

TEST_F(MessageBoxHandler, ShowsTwoLineTextsInThePopup)
{
    struct Case
    {
        unsigned flags;
        int pressed;
        int result;
        int mode;
    };
    // The flags decide what a pressed button means: with MB_YESNO, IDOK comes back as IDYES and
    // IDCANCEL as IDNO, while MB_OKCANCEL returns the ids unchanged. MB_OK selects mode 1, the
    // single button.
    const Case cases[] = {
        {msgbox::MB_YESNO | msgbox::MB_ICONQUESTION, IDOK, msgbox::IDYES, 0},
        {msgbox::MB_YESNO, IDCANCEL, msgbox::IDNO, 0},
        {msgbox::MB_OKCANCEL, IDOK, msgbox::IDOK, 0},
        {msgbox::MB_OKCANCEL, IDCANCEL, msgbox::IDCANCEL, 0},
        {msgbox::MB_OK | msgbox::MB_ICONERROR, IDOK, msgbox::IDOK, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // Neither mode is -1, so a popup that never appeared fails the comparison.
        int mode = -1;
        QString first, second, title;
        whileShown([&](Box& box) {
            mode = box.mode();
            first = box.GetDlgItemText(Box::kFirstLineId);
            second = box.GetDlgItemText(Box::kSecondLineId);
            title = box.GetWindowText();
            if (QAbstractButton* b = button(box, c.pressed))
                QTest::mouseClick(b, Qt::LeftButton);
        });
        // The blank line between the two texts does not count as a line of its own: the text still
        // fits the popup, and the second label gets what follows the blank.
        EXPECT_EQ(msgbox::show(u"첫째 줄\n\n둘째 줄", u"BrevanthorixFree", c.flags), c.result);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(first, QStringLiteral("첫째 줄"));
        EXPECT_EQ(second, QStringLiteral("둘째 줄"));
        EXPECT_EQ(title, QStringLiteral("BrevanthorixFree"));
    }
}

TEST_F(MessageBoxHandler, TheSkinnedBoxShowsTheCallersTitleAndIcon)
{
    struct Case
    {
        const char16_t* caption;
        unsigned flags;
        const char* title;
        QMessageBox::Icon icon;
    };
    // A text of one line also goes to the popup, with its icon following the MB_ICON flag. The
    // last row has an empty caption, for which a default title is shown, and no icon flag, which
    // gives NoIcon.
    const Case cases[] = {
        {u"Brevanthorix 컨트롤러 - 실시간", msgbox::MB_OK | msgbox::MB_ICONWARNING,
         "Brevanthorix 컨트롤러 - 실시간", QMessageBox::Warning},
        {u"불필요 정보 치료", msgbox::MB_OK | msgbox::MB_ICONINFORMATION, "불필요 정보 치료",
         QMessageBox::Information},
        {u"", msgbox::MB_OK, "BrevanthorixFree", QMessageBox::NoIcon},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        QString title;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QImage face;
        whileShown([&](Box& box) {
            title = box.shownTitle();
            icon = box.icon();
            face = box.grab().toImage();
            box.EndDialog(IDOK);
        });
        msgbox::show(u"한 줄", c.caption, c.flags);
        EXPECT_EQ(title, QString::fromUtf8(c.title));
        EXPECT_EQ(icon, c.icon);
        ASSERT_FALSE(face.isNull());
        // The title is drawn: white text pixels in the blue strip.
        int white = 0;
        for (int y = Box::kTitlePlace.top(); y <= Box::kTitlePlace.bottom(); ++y)
            for (int x = Box::kTitlePlace.left(); x < Box::kTitlePlace.left() + 60; ++x)
                white += face.pixelColor(x, y).lightness() > 230;
        EXPECT_GT(white, 20);
    }
}

// Loads the skin library named by the first argument with StartSkin and records what it said.
// Exit code: 10 + the SkinStart value when exactly one message named the file, else 1 or 2.
QZ_TEST_CHILD(skinStart)
{
    QStringList said;
    const SkinStart start =
        StartSkin(arguments.at(0), [&](const QString& text, const QString&) { said << text; });
    if (said.size() != (start == SkinStart::Loaded ? 0u : 1u))
        return 1;
    // said[0] exists here: for a start that did not load, the size check above has let through
    // exactly one message.
    if (start != SkinStart::Loaded && !said[0].contains(QString::fromStdString(arguments.at(0))))
        return 2;
    // The offset keeps enum values 1 and 2 from being mistaken for the two failure codes above:
    // they come out as 11 and 12.
    return 10 + static_cast<int>(start);
}

TEST(SkinStart, OneMessageNamingTheFileAndTheRootRefusalEnds)
{
    const std::string built = QZ_BUILD_PROGRAM_DIR "/Theme000.so";
    EXPECT_EQ(test::spawnChild("skinStart", {built}).waitExit(), 10);
    test::TempFolder folder;
    EXPECT_EQ(test::spawnChild("skinStart", {folder.file("Theme000.so")}).waitExit(), 11);
    if (::geteuid() != 0)
        GTEST_SKIP() << "the trust rules refuse libraries only when running as root";
    // A program folder anyone may write: refused under root, said once, and the start ends.
    const std::string open = folder.file("open");
    std::filesystem::create_directory(open);
    // The mode a folder is created with is subject to the umask, so write permission for others is
    // set explicitly.
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    // This is a copy of the library that loaded in the first check, so the folder's permissions
    // are what sets this case apart.
    std::filesystem::copy_file(built, open + "/Theme000.so");
    EXPECT_EQ(test::spawnChild("skinStart", {open + "/Theme000.so"}).waitExit(), 12);
}

TEST_F(MessageBoxHandler, ShowsLongerTextsWhole)
{
    const std::u16string text = u"/home/user/Documents/a/very/long/folder/name/report.docx 파일은 "
                                u"사용 중이거나 오류가 발생하여 복원할 수 없습니다.";
    QString shown;
    // Starts true so that the EXPECT_FALSE at the end fails if the timer never ran.
    bool sawPopup = true;
    // whileShown looks for a Box, but a long text is expected in a QMessageBox, so this test
    // queues its own action and its own guard.
    QTimer::singleShot(0, qApp, [&] {
        sawPopup = visibleTopLevel<Box>() != nullptr;
        if (auto* box = visibleTopLevel<QMessageBox>()) {
            shown = box->text();
            if (QAbstractButton* yes = box->button(QMessageBox::Yes))
                QTest::mouseClick(yes, Qt::LeftButton);
        }
    });
    QTimer::singleShot(10000, qApp, [] {
        if (auto* box = visibleTopLevel<QMessageBox>())
            box->done(-99);
    });
    EXPECT_EQ(msgbox::show(text, u"BrevanthorixFree", msgbox::MB_YESNO), msgbox::IDYES);
    EXPECT_FALSE(sawPopup);
    EXPECT_EQ(shown.toStdU16String(), text);
}

} // namespace
} // namespace qz::app
