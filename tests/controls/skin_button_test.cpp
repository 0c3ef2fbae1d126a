// The skinned buttons: faces per state, shapes, check boxes, radio groups, the skin-library alert.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include "controls/skin_button.h"
#include "framework/dialog.h"
#include "framework/resources.h"

namespace qz::controls {
namespace {

// The colours carry full alpha, because QImage::pixel() reports opaque pixels as 0xFFRRGGBB and
// the tests compare the whole value.
constexpr QRgb kRed = 0xFFFF0000;
constexpr QRgb kGreen = 0xFF00FF00;
constexpr QRgb kBlue = 0xFF0000FF;
constexpr QRgb kYellow = 0xFFFFFF00;
constexpr QRgb kMagenta = 0xFFFF00FF;
constexpr QRgb kSplitFace = 110; // left half red, right half blue, 10 x 10
constexpr int kMaskLeft = 201;   // 30 x 20: black where x < 15, white elsewhere

// Test pictures of the skin library and of the program's own resources.
class TestPictures : public framework::ResourceProvider
{
public:
    explicit TestPictures(bool program) : m_program(program) {}
    QImage image(framework::ResourceKind /*kind*/, int id) override
    {
        // One class plays both sources. The program side knows only the mask and the skin side
        // only the faces, so a button that asks the wrong source gets a null image and its test
        // fails.
        if (m_program) {
            if (id != kMaskLeft)
                return {};
            QImage mask(30, 20, QImage::Format_RGB32);
            mask.fill(Qt::white);
            // The painter is a temporary that ends with this statement, so the drawing is finished
            // before the image is returned. The black part covers x 0 to 14.
            QPainter(&mask).fillRect(0, 0, 15, 20, Qt::black);
            return mask;
        }
        const std::map<int, QRgb> solid = {
            {101, kRed}, {102, kGreen}, {103, kBlue}, {104, kYellow}, {105, kMagenta}};
        if (const auto it = solid.find(id); it != solid.end()) {
            QImage face(10, 10, QImage::Format_RGB32);
            face.fill(it->second);
            return face;
        }
        if (id == kSplitFace) {
            QImage face(10, 10, QImage::Format_RGB32);
            face.fill(kBlue);
            QPainter(&face).fillRect(0, 0, 5, 10, QColor(kRed));
            return face;
        }
        // A null image stands for a number the library lacks; the tests use 998 and 999 for this.
        return {};
    }

private:
    bool m_program;
};

bool sameArea(const QRegion& a, const QRegion& b)
{
    // Two regions cover the same pixels exactly when nothing belongs to just one of them, however
    // each was put together from rectangles.
    return a.xored(b).isEmpty();
}

// Delivers the messages the buttons posted to each other.
void deliverPosted()
{
    QApplication::processEvents();
}

class SkinButtonTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Both sources must be registered before a test calls SetSkin(), which is where the
        // buttons fetch their pictures.
        framework::registerResourceProvider(framework::kThemeResources,
                                            std::make_shared<TestPictures>(false));
        framework::registerResourceProvider(framework::kProgramResources,
                                            std::make_shared<TestPictures>(true));
        // Records alerts in place of the modal message box, which would block the test until
        // someone closed it. The earlier handler is kept for TearDown().
        m_previousAlert = setSkinAlert([this](const QString& text, const QString& title) {
            m_alerts.push_back(title + "|" + text);
        });
        m_dialog.resize(200, 200);
        // Gives the dialog an opaque grey of known value, so a test can tell where a mask lets the
        // dialog show through.
        m_dialog.setAutoFillBackground(true);
        QPalette palette = m_dialog.palette();
        palette.setColor(QPalette::Window, QColor(0xFF808080));
        m_dialog.setPalette(palette);
    }
    void TearDown() override
    {
        // The recording handler captures this fixture, so it has to be removed before the fixture
        // is destroyed. Registering a null provider below takes the test pictures away again.
        setSkinAlert(m_previousAlert);
        framework::registerResourceProvider(framework::kThemeResources, nullptr);
        framework::registerResourceProvider(framework::kProgramResources, nullptr);
    }

    // The dialog is the button's parent and deletes it, so tests need not. Creation order counts
    // for radio buttons, since it decides which of them form a group.
    template <typename Button> Button* make(DWORD style, QRect place = {10, 10, 40, 20})
    {
        auto* button = new Button(style, &m_dialog);
        button->setGeometry(place);
        return button;
    }

    static QRgb pixel(QWidget& widget, int x = 5, int y = 5)
    {
        // Renders the widget into a picture of its own, so it need not be visible on screen. The
        // position is relative to the widget.
        return widget.grab().toImage().pixel(x, y);
    }
    // Sends the event straight to the widget, without the window system first choosing a target. A
    // click outside the mask therefore still arrives, and the button itself has to reject it.
    static void mouse(QWidget& widget, QEvent::Type type, QPoint pos, Qt::MouseButtons held)
    {
        // Qt reports no causing button for a move; whether a button is down shows only in the held
        // set. That set is all that separates drag() from hover().
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, pos, widget.mapToGlobal(pos), button, held, Qt::NoModifier);
        QApplication::sendEvent(&widget, &event);
    }
    static void press(QWidget& w, QPoint p)
    {
        mouse(w, QEvent::MouseButtonPress, p, Qt::LeftButton);
    }
    static void drag(QWidget& w, QPoint p) { mouse(w, QEvent::MouseMove, p, Qt::LeftButton); }
    static void hover(QWidget& w, QPoint p) { mouse(w, QEvent::MouseMove, p, Qt::NoButton); }
    // The held set describes the state after the event, so it is empty once the only button has
    // been let go.
    static void release(QWidget& w, QPoint p) { mouse(w, QEvent::MouseButtonRelease, p, {}); }
    static void click(QWidget& w, QPoint p)
    {
        press(w, p);
        release(w, p);
    }

    QWidget m_dialog;
    std::vector<QString> m_alerts;
    AlertFunction m_previousAlert;
};

TEST_F(SkinButtonTest, StyleBitsGiveTheCheckKind)
{
    // In the Win32 values a check box is 3 (binary 0011) and a radio button 9 (1001). The last
    // case, 0xB (1011), contains both patterns and counts as a check box. WS_GROUP is a separate
    // bit that does not change the kind.
    EXPECT_EQ(CxSkinBtn::checkKindFromStyle(BS_PUSHBUTTON), CxSkinBtn::PushButton);
    EXPECT_EQ(CxSkinBtn::checkKindFromStyle(BS_AUTOCHECKBOX), CxSkinBtn::CheckBox);
    EXPECT_EQ(CxSkinBtn::checkKindFromStyle(BS_AUTORADIOBUTTON | WS_GROUP), CxSkinBtn::RadioButton);
    EXPECT_EQ(CxSkinBtn::checkKindFromStyle(0x1), CxSkinBtn::PushButton); // default push button
    EXPECT_EQ(CxSkinBtn::checkKindFromStyle(0xB), CxSkinBtn::CheckBox);   // both low bits win
}

TEST_F(SkinButtonTest, FacesFollowHoverPressAndLeavingWhileHeld)
{
    auto* button = make<CxSkinBtn>(BS_PUSHBUTTON);
    // The first four numbers are the normal, pressed, hover and disabled faces, here red, green,
    // blue and yellow. Later come the mask in sixth place, the draw mode in seventh and the margin
    // last.
    button->SetSkin(101, 102, 103, 104, 0, 0, 1, 0, 0);
    EXPECT_EQ(pixel(*button), kRed);
    hover(*button, {5, 5});
    EXPECT_TRUE(button->isHovering());
    EXPECT_EQ(pixel(*button), kBlue);
    press(*button, {5, 5});
    // Pressing ends the hover state although the pointer has not moved, so the pressed face wins.
    EXPECT_FALSE(button->isHovering());
    EXPECT_TRUE(button->isTrackingPress());
    EXPECT_EQ(pixel(*button), kGreen);
    drag(*button, {100, 5}); // held, pointer off the button
    // The press is still tracked while the pointer is away, which is why dragging back brings the
    // pressed face again without a new press.
    EXPECT_EQ(pixel(*button), kRed);
    drag(*button, {5, 5});
    EXPECT_EQ(pixel(*button), kGreen);
    release(*button, {5, 5});
    EXPECT_FALSE(button->isTrackingPress());
    // The normal face returns on release even though the pointer is still over the button;
    // hovering starts again only with a further move.
    EXPECT_EQ(pixel(*button), kRed);
    button->setEnabled(false);
    EXPECT_EQ(pixel(*button), kYellow);
}

TEST_F(SkinButtonTest, DisabledWithoutItsOwnFaceShowsTheNormalFace)
{
    auto* plain = make<CxSkinBtn>(BS_PUSHBUTTON);
    plain->SetSkin(101, 102, 0, 0, 0, 0, 1, 0, 0);
    plain->setEnabled(false);
    EXPECT_EQ(pixel(*plain), kRed);
    // The shaped button never takes a disabled face of its own.
    auto* shaped = make<CxSkinButton>(BS_PUSHBUTTON);
    // Face 104 exists and is passed in the disabled place, yet the disabled button stays red.
    shaped->SetSkin(101, 102, 0, 104, 0, 0, 1, 0, 0);
    shaped->setEnabled(false);
    EXPECT_EQ(pixel(*shaped), kRed);
}

TEST_F(SkinButtonTest, FaceNumbersTheLibraryLacksFallBack)
{
    auto* button = make<CxSkinBtn>(BS_AUTOCHECKBOX);
    button->SetSkin(101, 999, 998, 0, 0, 0, 1, 0, 0);
    hover(*button, {5, 5});
    EXPECT_EQ(pixel(*button), kRed); // no hover face: the normal one
    button->SetCheck(1);
    // Being checked calls for the pressed face, and 999 does not exist. Unlike a missing hover
    // face this does not fall back to the normal face, but to the flat button colour.
    EXPECT_EQ(pixel(*button), button->palette().color(QPalette::Button).rgb());
    auto* faceless = make<CxSkinBtn>(BS_PUSHBUTTON);
    faceless->SetSkin(0, 102, 103, 0, 0, 0, 1, 0, 0);
    hover(*faceless, {5, 5});
    // The hover face 103 exists but is not used: without a normal face the button is drawn flat in
    // every state tried here.
    EXPECT_EQ(pixel(*faceless), faceless->palette().color(QPalette::Button).rgb());
}

TEST_F(SkinButtonTest, DrawModes)
{
    struct Case
    {
        int mode;
        // What drawMode() reports afterwards. Values are pulled into the range 0 to 2, so -4
        // becomes 0 and 7 becomes 2.
        int storedMode;
        int x;
        QRgb colour;
    };
    // A 10 x 10 face split red | blue on a 40 x 20 button.
    const Case cases[] = {
        {0, 0, 3, kRed},   {0, 0, 7, kBlue}, {-4, 0, 7, kBlue}, {1, 1, 15, kRed},
        {1, 1, 25, kBlue}, {2, 2, 12, kRed}, {2, 2, 17, kBlue}, {7, 2, 22, kRed},
    };
    for (const Case& c : cases) {
        auto* button = make<CxSkinBtn>(BS_PUSHBUTTON);
        button->SetSkin(kSplitFace, kSplitFace, 0, 0, 0, 0, c.mode, 0, -3);
        EXPECT_EQ(button->drawMode(), c.storedMode) << c.mode;
        EXPECT_EQ(button->margin(), 0);
        EXPECT_EQ(button->size(), QSize(40, 20)) << "no mask, no resize";
        // Each x tells the modes apart. Mode 0 keeps the face's scale, with the split at 5. Mode 1
        // stretches it over 40 pixels, so the split moves to 20 and 15 is still red. Mode 2
        // repeats it every 10 pixels, so 12 is red, 17 blue and 22 red again.
        EXPECT_EQ(pixel(*button, c.x, 5), c.colour) << "mode " << c.mode << " x " << c.x;
        delete button;
    }
}

TEST_F(SkinButtonTest, MaskShapesTheButtonAndItsHits)
{
    auto* button = make<CxSkinBtn>(BS_PUSHBUTTON, {10, 10, 80, 60});
    int clicks = 0;
    QObject::connect(button, &QAbstractButton::clicked, [&clicks] { ++clicks; });
    // The mask comes from the program's own resources, unlike the faces. It is 30 x 20, so the 80
    // x 60 button shrinks to that size while its position stays.
    button->SetSkin(101, 102, 0, 0, 0, kMaskLeft, 0, 0, 0);
    EXPECT_EQ(button->size(), QSize(30, 20)); // draw mode 0 takes the mask's size
    EXPECT_EQ(button->pos(), QPoint(10, 10));
    EXPECT_TRUE(sameArea(button->maskRegion(), QRegion(0, 0, 15, 20)));
    hover(*button, {5, 5});
    EXPECT_TRUE(button->isHovering());
    hover(*button, {20, 5}); // onto a white mask pixel: off the button
    EXPECT_FALSE(button->isHovering());
    click(*button, {20, 5});
    EXPECT_EQ(clicks, 0);
    // The last pixel inside the shape, since the black part ends before x 15 and the mask before y
    // 20.
    click(*button, {14, 19});
    EXPECT_EQ(clicks, 1);
    // In the dialog, the white part shows (and hits) the dialog.
    EXPECT_EQ(m_dialog.childAt(15, 15), button);
    // The button sits at (10, 10), so (35, 15) in the dialog is (25, 5) in the button, which is
    // white in the mask.
    EXPECT_EQ(m_dialog.childAt(35, 15), nullptr);
    const QImage shot = m_dialog.grab().toImage();
    EXPECT_EQ(shot.pixel(15, 15), kRed);
    EXPECT_EQ(shot.pixel(35, 15), 0xFF808080u);

    auto* stretched = make<CxSkinBtn>(BS_PUSHBUTTON, {100, 100, 50, 50});
    stretched->SetSkin(101, 102, 0, 0, 0, kMaskLeft, 1, 0, 0);
    EXPECT_EQ(stretched->size(), QSize(50, 50)); // other modes keep their size
    auto* unknownMask = make<CxSkinBtn>(BS_PUSHBUTTON);
    // No source knows number 777. A mask that cannot be found leaves the button unshaped and at
    // its own size, even in draw mode 0.
    unknownMask->SetSkin(101, 102, 0, 0, 0, 777, 0, 0, 0);
    EXPECT_TRUE(unknownMask->maskRegion().isEmpty());
    EXPECT_EQ(unknownMask->size(), QSize(40, 20));
}

TEST(RegionFromMask, IsTheUnionOfNonWhitePixels)
{
    QImage mask(37, 23, QImage::Format_ARGB32);
    QRegion expected;
    for (int y = 0; y < mask.height(); ++y)
        for (int x = 0; x < mask.width(); ++x) {
            // Scatters single pixels and gaps: row 0 is set at x 0, 3, 5 and 8. The last row is
            // set throughout, so a run that reaches the right edge without a white pixel to end it
            // is covered too.
            const bool set = (x * 7 + y * 13) % 5 < 2 || y == mask.height() - 1;
            // Near-white is not white; transparency does not matter, only the colour.
            const QRgb colour = set ? ((x + y) % 3 == 0 ? 0xFFFEFFFF : 0xFF000000)
                                    : ((x % 2) ? 0xFFFFFFFF : 0x00FFFFFF);
            mask.setPixel(x, y, colour);
            // The expected region is built one pixel at a time, a slow but plain way that shares
            // no logic with regionFromMask().
            if (set)
                expected += QRect(x, y, 1, 1);
        }
    EXPECT_TRUE(sameArea(regionFromMask(mask), expected));
    QImage white(5, 5, QImage::Format_RGB32);
    white.fill(Qt::white);
    EXPECT_TRUE(regionFromMask(white).isEmpty());
}

TEST_F(SkinButtonTest, CheckBoxTogglesOnReleaseOverIt)
{
    auto* box = make<CxSkinBtn>(BS_AUTOCHECKBOX);
    box->SetSkin(101, 102, 0, 0, 0, 0, 1, 0, 0);
    click(*box, {5, 5});
    EXPECT_EQ(box->GetCheck(), 1);
    EXPECT_EQ(pixel(*box), kGreen); // checked shows the pressed face
    // The press starts on the box but ends outside it, which cancels the toggle.
    press(*box, {5, 5});
    drag(*box, {100, 5});
    release(*box, {100, 5});
    EXPECT_EQ(box->GetCheck(), 1) << "released elsewhere: no toggle";
    click(*box, {5, 5});
    EXPECT_EQ(box->GetCheck(), 0);
    // The space bar acts on the key press itself; no key release is sent.
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
    QApplication::sendEvent(box, &space);
    EXPECT_EQ(box->GetCheck(), 1);

    auto* push = make<CxSkinBtn>(BS_PUSHBUTTON);
    push->SetCheck(1);
    click(*push, {5, 5});
    EXPECT_EQ(push->GetCheck(), 0) << "a push button is never checked";
}

TEST_F(SkinButtonTest, MessagesSetGetAndClearTheCheck)
{
    auto* box = make<CxSkinBtn>(BS_AUTOCHECKBOX);
    EXPECT_EQ(box->send(BM_GETCHECK), 0);
    box->send(BM_SETCHECK, 1);
    EXPECT_EQ(box->send(BM_GETCHECK), 1);
    box->send(WM_SKIN_UNCHECK);
    EXPECT_EQ(box->GetCheck(), 0);
    // Repeated on purpose: the message clears the check and does not toggle it, so a box that is
    // already clear stays clear.
    box->send(WM_SKIN_UNCHECK);
    EXPECT_EQ(box->GetCheck(), 0);
}

TEST_F(SkinButtonTest, RadioCheckedByTheUserClearsItsGroupOnly)
{
    auto* first = make<CxSkinBtn>(BS_AUTORADIOBUTTON | WS_GROUP);
    auto* second = make<CxSkinBtn>(BS_AUTORADIOBUTTON);
    auto* push = make<CxSkinBtn>(BS_PUSHBUTTON); // inside the group: ignores the message
    auto* third = make<CxSkinBtn>(BS_AUTORADIOBUTTON);
    auto* otherGroup = make<CxSkinBtn>(BS_AUTORADIOBUTTON | WS_GROUP);
    // A group runs from a button with WS_GROUP up to the next one with it, in creation order. The
    // push button is listed as a member, while the asking button and the next group are not.
    EXPECT_EQ(third->groupSiblings(), (std::vector<QWidget*>{first, second, push}));
    first->SetCheck(1);
    // Clearing the others is done by posted messages, so nothing changes until they are delivered.
    // Delivering here also keeps the messages sent for the first button from reaching the third
    // after it has been checked.
    deliverPosted();
    third->SetCheck(1);
    otherGroup->SetCheck(1);
    deliverPosted();
    EXPECT_EQ(first->GetCheck(), 0);
    EXPECT_EQ(third->GetCheck(), 1);
    EXPECT_EQ(otherGroup->GetCheck(), 1);

    click(*second, {5, 5});
    EXPECT_EQ(second->GetCheck(), 1);
    deliverPosted();
    // A click clears the group in the same way as SetCheck(), again only once the messages have
    // been delivered.
    EXPECT_EQ(third->GetCheck(), 0);
    EXPECT_EQ(first->GetCheck(), 0);
    EXPECT_EQ(otherGroup->GetCheck(), 1);
    click(*second, {5, 5});
    EXPECT_EQ(second->GetCheck(), 1) << "a radio button sets, never toggles";
}

TEST_F(SkinButtonTest, ClicksBecomeDialogCommandsAfterTheCheckChanges)
{
    framework::CDialogBase dialog(100, 200, 100);
    auto* box = dialog.placeControl(1001, new CxSkinBtn(BS_AUTOCHECKBOX), {5, 5, 40, 20});
    ASSERT_TRUE(dialog.Create());
    // Neither of the two check values, so a command that never ran cannot pass for one that saw an
    // unchecked box.
    int seenCheck = -1;
    // The handler reads the box while the command is running, so the new check state must already
    // be set when the command goes out.
    dialog.onCommand(1001, [&] { seenCheck = box->GetCheck(); });
    click(*box, {5, 5});
    EXPECT_EQ(seenCheck, 1);
    EXPECT_TRUE(dialog.SetDlgItemText(1001, QStringLiteral("검사")));
    EXPECT_EQ(box->text(), QStringLiteral("검사"));
    dialog.DestroyWindow();
}

TEST_F(SkinButtonTest, MissingSkinLibraryAlertsOncePerButtonAndDrawsFlat)
{
    framework::registerResourceProvider(framework::kThemeResources, nullptr);
    auto* first = make<CxSkinBtn>(BS_PUSHBUTTON);
    auto* second = make<CxSkinButton>(BS_PUSHBUTTON);
    // The mask is still available from the program's resources, but without the skin library it is
    // not applied: the button keeps its size and has no region.
    first->SetSkin(101, 102, 103, 0, 0, kMaskLeft, 0, 0, 0);
    second->SetSkin(101, 102, 103, 0, 0, 0, 1, 0, 0);
    // Asserted because the next line reads the first entry. Each SetSkin() call reported the
    // missing library once, so two buttons give two alerts.
    ASSERT_EQ(m_alerts.size(), 2u);
    EXPECT_EQ(m_alerts[0], QStringLiteral("ResourceDll|Can't Theme000.dll"));
    EXPECT_TRUE(first->maskRegion().isEmpty());
    EXPECT_EQ(first->size(), QSize(40, 20));
    EXPECT_EQ(pixel(*first), first->palette().color(QPalette::Button).rgb());
}

TEST_F(SkinButtonTest, MissingSkinLibraryShowsTheRealMessageBox)
{
    framework::registerResourceProvider(framework::kThemeResources, nullptr);
    // An empty handler brings back the built-in message box, which this test needs to see.
    setSkinAlert({});
    QString seen;
    QTimer closer;
    // The box is modal and holds up SetSkin() in an event loop of its own, so only a timer can
    // reach it. The timer must be started before that call, or the test would wait for ever.
    QObject::connect(&closer, &QTimer::timeout, [&] {
        // Until the box is up there is no matching modal widget, and the tick does nothing.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            seen = box->windowTitle() + "|" + box->text();
            box->button(QMessageBox::Ok)->click();
        }
    });
    closer.start(5);
    auto* button = make<CxSkinBtn>(BS_PUSHBUTTON);
    button->SetSkin(101, 102, 0, 0, 0, 0, 1, 0, 0);
    EXPECT_EQ(seen, QStringLiteral("ResourceDll|Can't Theme000.dll"));
}

TEST(OutlineEdges, LightAndDarkFollowTheDirection)
{
    CxSkinButton button;
    const QColor light(0xFF112233), dark(0xFF445566), disabled(0xFF778899);
    button.setLightColor(light);
    button.setDarkColor(dark);
    button.setDisabledColor(disabled);
    // Right, down-right shallow, down-right steep, down, left, up-left, up.
    button.SetOutline({{0, 10}, {10, 10}, {20, 15}, {25, 25}, {25, 35}, {5, 35}, {0, 30}});
    // With y growing downwards, an edge is light if it runs right or up. Of the slanted ones, (10,
    // 5) is more right than down and so light, (5, 10) is more down than right and so dark, and
    // (-5, -5) is dark.
    const std::vector<bool> lit = {true, true, false, false, false, false, true};
    ASSERT_EQ(button.edges().size(), lit.size());
    for (std::size_t i = 0; i < lit.size(); ++i) {
        const OutlineEdge& edge = button.edges()[i];
        EXPECT_EQ(edge.normal, lit[i] ? light : dark) << i;
        // Pressing swaps the two colours, which makes the raised button look sunken. The disabled
        // colour is the same for each edge.
        EXPECT_EQ(edge.pressed, lit[i] ? dark : light) << i;
        EXPECT_EQ(edge.disabled, disabled) << i;
    }
    EXPECT_EQ(button.edges().back().end, QPoint(0, 10)); // closed back to the first point
    // The edge lines fall inside the shape, corners included.
    for (const OutlineEdge& edge : button.edges()) {
        EXPECT_TRUE(button.outlineRegion().contains(edge.start))
            << edge.start.x() << "," << edge.start.y();
        const QPoint middle = (edge.start + edge.end) / 2;
        EXPECT_TRUE(button.outlineRegion().contains(middle)) << middle.x() << "," << middle.y();
    }

    CxSkinButton few;
    // Two points enclose no area, so the outline is dropped altogether and leaves neither edges
    // nor a region.
    few.SetOutline({{0, 0}, {10, 10}});
    EXPECT_TRUE(few.edges().empty());
    EXPECT_TRUE(few.outlineRegion().isEmpty());
}

TEST_F(SkinButtonTest, OutlineShapesHitsAndDrawsTheBevel)
{
    auto* button = make<CxSkinButton>(BS_PUSHBUTTON, {10, 10, 50, 50});
    int clicks = 0;
    QObject::connect(button, &QAbstractButton::clicked, [&clicks] { ++clicks; });
    button->setLightColor(QColor(kYellow));
    button->setDarkColor(QColor(kMagenta));
    button->SetSkin(101, 102, 0, 0, 0, 0, 1, 0, 0);
    // A right triangle whose slanted side follows x + y = 40. The point (30, 30) adds up to 60 and
    // is outside, while (5, 5) is inside.
    button->SetOutline({{0, 0}, {40, 0}, {0, 40}});
    click(*button, {30, 30}); // beyond the diagonal
    EXPECT_EQ(clicks, 0);
    // Button point (30, 30) seen from the dialog, where the button starts at (10, 10). The
    // dialog's own hit test must leave it out as well.
    EXPECT_EQ(m_dialog.childAt(40, 40), nullptr);
    click(*button, {5, 5});
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(m_dialog.childAt(15, 15), button);
    EXPECT_EQ(pixel(*button, 10, 10), kRed);   // the face inside
    EXPECT_EQ(pixel(*button, 20, 0), kYellow); // top edge, light while up
    press(*button, {5, 5});
    EXPECT_EQ(pixel(*button, 10, 10), kGreen);
    EXPECT_EQ(pixel(*button, 20, 0), kMagenta); // dark while pressed
    release(*button, {5, 5});
}

} // namespace
} // namespace qz::controls
