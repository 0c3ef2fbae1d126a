#pragma once
// Bitmap-skinned buttons: CxSkinBtn (faces per state, optional mask shape) and CxSkinButton
// (the same, plus an outline polygon that gives it a non-rectangular shape and a bevelled edge).
//
// Both are push buttons, automatic check boxes or automatic radio buttons, chosen by the window
// style they are created with. They keep their own check state instead of Qt's (a check box
// toggles on release over it, a radio button posts message 0x500 to the other controls of its
// dialog group) and send their commands through the dialog that places them (clicked ->
// WM_COMMAND BN_CLICKED). Faces come from the skin library's resources, masks from the program's
// own resources; without the skin library a message box says so and the button is drawn flat.

#include <functional>
#include <vector>

#include <QAbstractButton>
#include <QColor>
#include <QLine>
#include <QPixmap>
#include <QPoint>
#include <QPolygon>
#include <QRegion>
#include <QString>

#include "platform/types.h"

namespace qz::controls {

// Window style bits the buttons read.
inline constexpr DWORD BS_PUSHBUTTON = 0x0;
inline constexpr DWORD BS_AUTOCHECKBOX = 0x3;
inline constexpr DWORD BS_AUTORADIOBUTTON = 0x9;
inline constexpr DWORD WS_GROUP = 0x00020000;

// Button messages: get and set the check state, and the private "clear your check".
inline constexpr UINT BM_GETCHECK = 0x00F0;
inline constexpr UINT BM_SETCHECK = 0x00F1;
inline constexpr UINT WM_SKIN_UNCHECK = 0x0500;

// Text and title of the message box shown when the skin library is missing.
inline constexpr char16_t kNoThemeText[] = u"Can't Theme000.dll";
inline constexpr char16_t kNoThemeTitle[] = u"ResourceDll";

// Shows a message box (text, title) with an OK button.
using AlertFunction = std::function<void(const QString& text, const QString& title)>;
// Replaces how the missing-skin message box is shown (tests record it); an empty function
// restores the real message box. Returns the previous one.
AlertFunction setSkinAlert(AlertFunction alert);

// The region of a mask picture: the union of its runs of non-white (not 0xFFFFFF) pixels.
QRegion regionFromMask(const QImage& mask);

class CxSkinBtn : public QAbstractButton
{
    Q_OBJECT

public:
    enum CheckKind { PushButton = 0, CheckBox = 2, RadioButton = 4 };
    enum DrawMode { Copy = 0, Stretch = 1, Tile = 2 };

    // A button of the given window style (BS_* and WS_GROUP bits).
    explicit CxSkinBtn(DWORD style = BS_PUSHBUTTON, QWidget* parent = nullptr);
    ~CxSkinBtn() override;

    // The check kind a window style gives: both lowest bits -> check box, bits 0 and 3 ->
    // radio button, else push button.
    static CheckKind checkKindFromStyle(DWORD style);

    // Loads the faces (resource numbers, 0 = none) and the mask, and sets the draw mode, the
    // 3-D border and the text margin.
    virtual void SetSkin(int normal, int pressed, int hover, int disabled, int focus, int mask,
                         int drawMode, int border, int margin);
    // Sets the caption colour; returns the previous one.
    QColor SetTextColor(QColor colour);
    // Sets the check state (non-zero = checked; a push button never is); a radio button that
    // becomes checked clears the others of its dialog group.
    void SetCheck(int check);
    // 1 while the button counts as checked.
    int GetCheck() const { return m_checked ? 1 : 0; }
    // The button's messages: BM_GETCHECK, BM_SETCHECK and WM_SKIN_UNCHECK; 0 for others.
    LRESULT send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

    CheckKind checkKind() const { return m_checkKind; }
    // True when the style carried WS_GROUP: this button starts a dialog group.
    bool startsGroup() const { return m_groupStart; }
    int drawMode() const { return m_drawMode; }
    int border() const { return m_border; }
    int margin() const { return m_margin; }
    QColor textColor() const { return m_textColor; }
    bool isHovering() const { return m_hovering; }
    bool isTrackingPress() const { return m_trackingPress; }
    // The resource numbers the faces were last set from (0 = none), as SetSkin got them.
    struct SkinNumbers
    {
        int normal = 0;
        int pressed = 0;
        int hover = 0;
        int disabled = 0;
        int focus = 0;
        bool operator==(const SkinNumbers&) const = default;
    };
    const SkinNumbers& skinNumbers() const { return m_skinNumbers; }
    // The shape made from the mask; empty without one.
    const QRegion& maskRegion() const { return m_region; }
    // The other controls of this button's dialog group, in dialog order after this one.
    std::vector<QWidget*> groupSiblings() const;

protected:
    struct Faces
    {
        QPixmap normal;
        QPixmap pressed;
        QPixmap hover;
        QPixmap disabled;
        QPixmap focus;
    };

    // Releases faces, mask and region; false (after telling the user) without the skin library.
    bool beginSkin();
    // Applies the draw mode, border, margin and mask shared by both buttons.
    void finishSkin(int mask, int drawMode, int border, int margin);
    // The shape that decides hits and clips drawing; empty = the whole rectangle.
    virtual QRegion shape() const;
    // Draws before the face (the shaped button's polygon fill).
    virtual void drawUnderFace(QPainter& painter);
    // Draws over the face, before the caption (the shaped button's edges).
    virtual void drawOverFace(QPainter& painter);

    bool hitButton(const QPoint& pos) const override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

    // Pressed or checked: the state that shows the pressed face.
    bool showsPressed() const { return isDown() || m_checked; }

    Faces m_faces;
    QPixmap m_mask;
    SkinNumbers m_skinNumbers;
    QRegion m_region;
    int m_drawMode = Stretch;
    int m_border = 0;
    int m_margin = 0;
    QColor m_textColor;

private:
    void drawFace(QPainter& painter, const QPixmap& face, const QRect& target) const;
    void drawCaption(QPainter& painter, const QRect& textRect, const QColor& colour) const;
    void clickCheck();

    CheckKind m_checkKind;
    bool m_groupStart;
    bool m_checked = false;
    bool m_hovering = false;
    bool m_trackingPress = false;
};

// One edge of a shaped button's outline with its colour per state.
struct OutlineEdge
{
    QPoint start;
    QPoint end;
    QColor normal;
    QColor pressed;
    QColor disabled;
};

class CxSkinButton : public CxSkinBtn
{
    Q_OBJECT

public:
    explicit CxSkinButton(DWORD style = BS_PUSHBUTTON, QWidget* parent = nullptr);

    // As the plain button, except that the disabled face is always the normal face.
    void SetSkin(int normal, int pressed, int hover, int disabled, int focus, int mask,
                 int drawMode, int border, int margin) override;
    // The outline polygon (closed from the last point to the first); fewer than three points
    // are ignored. Builds the edges and the button's shape.
    void SetOutline(const std::vector<QPoint>& points);

    // Colours the edges are built from (set before SetOutline) and the polygon's fill.
    void setLightColor(QColor colour) { m_light = colour; }
    void setDarkColor(QColor colour) { m_dark = colour; }
    void setDisabledColor(QColor colour) { m_disabledColour = colour; }
    void setFillColor(QColor colour) { m_fill = colour; }

    const std::vector<OutlineEdge>& edges() const { return m_edges; }
    // The shape made from the outline; empty without one.
    const QRegion& outlineRegion() const { return m_polygonRegion; }

protected:
    QRegion shape() const override;
    void drawUnderFace(QPainter& painter) override;
    void drawOverFace(QPainter& painter) override;

private:
    QPolygon m_polygon;
    std::vector<OutlineEdge> m_edges;
    QRegion m_polygonRegion;
    QColor m_light;
    QColor m_dark;
    QColor m_disabledColour;
    QColor m_fill;
};

} // namespace qz::controls
