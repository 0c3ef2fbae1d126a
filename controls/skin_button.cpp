/*
 * Draws and drives buttons whose look comes from bitmaps and whose shape comes from a mask or a
 * polygon. SetSkin runs beginSkin, loads the faces and hands over to finishSkin, which applies the
 * mask and repaints. The virtual shape() ties the rest together: the widget mask, hit tests, hover
 * detection and paint clipping ask it, and an empty region means the full rectangle. The mouse and
 * key handlers update the check state and hover flag around the base class calls, and paintEvent
 * picks a face from those flags. Radio buttons clear their group through queued messages, so the
 * others change only once the event loop runs.
 */
#include "controls/skin_button.h"

#include <algorithm>
#include <utility>

#include <QFocusEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <qdrawutil.h>

#include "framework/resources.h"

namespace qz::controls {
namespace {

void showMessageBox(const QString& text, const QString& title)
{
    QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok);
    box.exec();
}

// Holds the one replaceable alert for all buttons. It starts empty, which beginSkin takes as a
// request for the real message box.
AlertFunction& skinAlert()
{
    static AlertFunction alert;
    return alert;
}

QPixmap themeFace(int id)
{
    // A number the library lacks leaves the face empty, so the state falls back.
    return id == 0 ? QPixmap() : framework::loadBitmap(framework::kThemeResources, id);
}

} // namespace

AlertFunction setSkinAlert(AlertFunction alert)
{
    return std::exchange(skinAlert(), std::move(alert));
}

QRegion regionFromMask(const QImage& mask)
{
    // Format_RGB32 gives one 32-bit QRgb per pixel, which the scan line cast below relies on. The
    // top byte is ignored in the comparisons, so only the colour decides.
    const QImage image = mask.convertToFormat(QImage::Format_RGB32);
    QRegion region;
    // Runs are gathered in blocks and merged block by block: far fewer region merges than one
    // per run, which matters for big masks.
    constexpr int kBlock = 40;
    std::vector<QRect> block;
    block.reserve(kBlock);
    const auto flush = [&] {
        // setRects wants the rectangles in top-down, left-to-right order.
        std::sort(block.begin(), block.end(), [](const QRect& a, const QRect& b) {
            return a.y() != b.y() ? a.y() < b.y() : a.x() < b.x();
        });
        QRegion part;
        part.setRects(block.data(), static_cast<int>(block.size()));
        region = region.united(part);
        block.clear();
    };
    // Rows are scanned bottom-up, hence the sort in flush. A row of white, black, black, white,
    // black gives the runs x=1 width 2 and x=4 width 1, each one pixel high.
    for (int y = image.height() - 1; y >= 0; --y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        int x = 0;
        while (x < image.width()) {
            if ((line[x] & 0xFFFFFF) == 0xFFFFFF) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < image.width() && (line[x] & 0xFFFFFF) != 0xFFFFFF)
                ++x;
            block.emplace_back(start, y, x - start, 1);
            if (static_cast<int>(block.size()) == kBlock)
                flush();
        }
    }
    // The last block is usually only partly full; without this flush its runs would be missing
    // from the region.
    if (!block.empty())
        flush();
    return region;
}

// --- CxSkinBtn ---

CxSkinBtn::CxSkinBtn(DWORD style, QWidget* parent)
    : QAbstractButton(parent), m_checkKind(checkKindFromStyle(style)),
      m_groupStart((style & WS_GROUP) != 0)
{
    m_textColor = palette().color(QPalette::ButtonText);
    setMouseTracking(true);
}

CxSkinBtn::~CxSkinBtn() = default;

CxSkinBtn::CheckKind CxSkinBtn::checkKindFromStyle(DWORD style)
{
    // All bits of a pattern must be set, so 0x1 alone stays a push button. The check box test
    // comes first: 0xB contains both patterns and gives a check box.
    if ((style & 0x3) == 0x3)
        return CheckBox;
    if ((style & 0x9) == 0x9)
        return RadioButton;
    return PushButton;
}

bool CxSkinBtn::beginSkin()
{
    // The old skin goes before the library check, so a failed call leaves no stale faces behind
    // and painting falls back to flat fills.
    m_faces = {};
    m_mask = {};
    m_region = {};
    if (!framework::hasResourceSource(framework::kThemeResources)) {
        const QString text = QString::fromUtf16(kNoThemeText);
        const QString title = QString::fromUtf16(kNoThemeTitle);
        if (skinAlert())
            skinAlert()(text, title);
        else
            showMessageBox(text, title);
        // With m_region just emptied, only a shape supplied by a subclass, such as an outline
        // polygon, can still be set here; otherwise the button becomes a plain rectangle again.
        const QRegion outline = shape();
        outline.isEmpty() ? clearMask() : setMask(outline);
        update();
        return false;
    }
    return true;
}

void CxSkinBtn::SetSkin(int normal, int pressed, int hover, int disabled, int focus, int mask,
                        int drawMode, int border, int margin)
{
    // Stored before the library check, so skinNumbers() reports the requested numbers even when no
    // face could be loaded.
    m_skinNumbers = {normal, pressed, hover, disabled, focus};
    if (!beginSkin())
        return;
    m_faces.normal = themeFace(normal);
    m_faces.pressed = themeFace(pressed);
    m_faces.hover = themeFace(hover);
    m_faces.focus = themeFace(focus);
    // A disabled number of 0 reuses the normal face. A non-zero number that fails to load does
    // not: that state is then filled flat.
    m_faces.disabled = themeFace(disabled != 0 ? disabled : normal);
    finishSkin(mask, drawMode, border, margin);
}

void CxSkinBtn::finishSkin(int mask, int drawMode, int border, int margin)
{
    // Out-of-range modes are pulled to the nearest end: -1 becomes Copy and 7 becomes Tile.
    m_drawMode = drawMode < 0 ? Copy : (drawMode > 1 ? Tile : drawMode);
    m_border = border;
    m_margin = std::max(margin, 0);
    if (mask != 0) {
        m_mask = framework::loadBitmap(framework::kProgramResources, mask);
        if (!m_mask.isNull()) {
            // In Copy mode faces are drawn unscaled, so the button takes the mask's size to make
            // picture and shape line up. In the other modes the face adapts to the button, but the
            // region keeps the mask's own pixel size.
            m_region = regionFromMask(m_mask.toImage());
            if (m_drawMode == Copy)
                resize(m_mask.size());
        }
    }
    // Goes through shape() rather than m_region, because a subclass outline takes precedence over
    // the mask.
    const QRegion region = shape();
    region.isEmpty() ? clearMask() : setMask(region);
    update();
}

QColor CxSkinBtn::SetTextColor(QColor colour)
{
    QColor previous = std::exchange(m_textColor, colour);
    update();
    return previous;
}

void CxSkinBtn::SetCheck(int check)
{
    // A push button can never become checked, whatever value is passed.
    m_checked = check != 0 && m_checkKind != PushButton;
    if (m_checked && m_checkKind == RadioButton) {
        for (QWidget* sibling : groupSiblings()) {
            auto* button = qobject_cast<CxSkinBtn*>(sibling);
            if (!button)
                continue;
            // Queued, so the siblings still report their old state when SetCheck returns. The
            // QPointer is tested on delivery because a sibling may be gone by then.
            QMetaObject::invokeMethod(
                button,
                [target = QPointer<CxSkinBtn>(button)] {
                    if (target)
                        target->send(WM_SKIN_UNCHECK);
                },
                Qt::QueuedConnection);
        }
    }
    update();
}

LRESULT CxSkinBtn::send(UINT message, WPARAM wParam, LPARAM /*lParam*/)
{
    switch (message) {
    case BM_GETCHECK:
        return GetCheck();
    case BM_SETCHECK:
        SetCheck(wParam != 0 ? 1 : 0);
        return 0;
    case WM_SKIN_UNCHECK:
        // Clears the flag directly and repaints only on a real change; nothing is passed on to the
        // rest of the group.
        if (m_checked) {
            m_checked = false;
            update();
        }
        return 0;
    default:
        return 0;
    }
}

std::vector<QWidget*> CxSkinBtn::groupSiblings() const
{
    // Built from the parent's child order, which therefore defines the groups. Child windows such
    // as popups are skipped, while widgets of other types count as group members.
    std::vector<QWidget*> controls;
    if (QWidget* dialog = parentWidget()) {
        for (QObject* child : dialog->children())
            if (auto* widget = qobject_cast<QWidget*>(child); widget && !widget->isWindow())
                controls.push_back(widget);
    }
    const auto self = std::find(controls.begin(), controls.end(), this);
    if (self == controls.end())
        return {};
    const auto startsGroupAt = [](QWidget* widget) {
        const auto* button = qobject_cast<CxSkinBtn*>(widget);
        return button && button->startsGroup();
    };
    // The group runs from the nearest group start at or before the button to the next start.
    auto first = self;
    // For the order A(start), B, C, D(start), a call on C walks back to A and forward to D, giving
    // the group A, B, C. If no start is found, the group reaches to the first or last control.
    while (first != controls.begin() && !startsGroupAt(*first))
        --first;
    auto last = self + 1;
    while (last != controls.end() && !startsGroupAt(*last))
        ++last;
    // Members after the button come first, then the ones before it. In a group A, B, C, a call on
    // B returns C, A; the button itself is left out.
    std::vector<QWidget*> others(self + 1, last);
    others.insert(others.end(), first, self);
    return others;
}

QRegion CxSkinBtn::shape() const
{
    return m_region;
}

void CxSkinBtn::drawUnderFace(QPainter& /*painter*/) {}

void CxSkinBtn::drawOverFace(QPainter& /*painter*/) {}

// The base class asks this to decide whether a press or release counts, so clicks outside the
// shape do nothing.
bool CxSkinBtn::hitButton(const QPoint& pos) const
{
    const QRegion region = shape();
    return region.isEmpty() ? rect().contains(pos) : region.contains(pos);
}

void CxSkinBtn::drawFace(QPainter& painter, const QPixmap& face, const QRect& target) const
{
    switch (m_drawMode) {
    case Copy:
        // The source rectangle has the button's size, so a larger picture is cropped at the right
        // and bottom instead of being scaled.
        painter.drawPixmap(target.topLeft(), face, QRect(QPoint(0, 0), target.size()));
        break;
    case Stretch:
        painter.drawPixmap(target, face);
        break;
    default:
        painter.drawTiledPixmap(target, face);
        break;
    }
}

void CxSkinBtn::drawCaption(QPainter& painter, const QRect& textRect, const QColor& colour) const
{
    painter.setPen(colour);
    painter.drawText(textRect, Qt::AlignCenter | Qt::TextSingleLine, text());
}

void CxSkinBtn::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    // Outside the shape the dialog shows through, as white mask pixels do.
    if (const QRegion region = shape(); !region.isEmpty())
        painter.setClipRegion(region);
    drawUnderFace(painter);

    const QRect item = rect();
    // The text keeps two pixels more than the margin on both sides: margin 3 insets it by 5 left
    // and right.
    const QRect textRect = item.adjusted(m_margin + 2, 0, -(m_margin + 2), 0);
    const QColor buttonFace = palette().color(QPalette::Button);
    painter.setFont(font());

    if (!isEnabled()) {
        m_faces.disabled.isNull() ? painter.fillRect(item, buttonFace)
                                  : drawFace(painter, m_faces.disabled, item);
        if (m_border != 0)
            qDrawWinPanel(&painter, item, palette(), false);
        drawOverFace(painter);
        drawCaption(painter, textRect, palette().color(QPalette::Light));
        drawCaption(painter, textRect, palette().color(QPalette::Disabled, QPalette::Text));
        return;
    }
    // A missing pressed face gives a flat fill, not the normal face. Hover and focus faces are not
    // considered while pressed or checked.
    if (showsPressed()) {
        m_faces.pressed.isNull() ? painter.fillRect(item, buttonFace)
                                 : drawFace(painter, m_faces.pressed, item);
        if (m_border != 0)
            qDrawWinPanel(&painter, item, palette(), true);
    } else {
        // Hover wins over focus, and each falls back to the normal face if its own is missing. The
        // normal face is also the precondition: without it the state is filled flat even if a
        // hover or focus face exists.
        const QPixmap* face = &m_faces.normal;
        if (m_hovering && !m_faces.hover.isNull())
            face = &m_faces.hover;
        else if (hasFocus() && !m_faces.focus.isNull())
            face = &m_faces.focus;
        m_faces.normal.isNull() ? painter.fillRect(item, buttonFace)
                                : drawFace(painter, *face, item);
        if (m_border != 0)
            qDrawWinPanel(&painter, item, palette(), false);
    }
    drawOverFace(painter);
    if (hasFocus() && m_margin > 0) {
        painter.setPen(QPen(m_textColor, 1, Qt::DotLine));
        painter.setBrush(Qt::NoBrush);
        // A one-pixel outline covers one pixel more than the rectangle's width and height, hence
        // the extra -1. With margin 4 on a 100-pixel width it runs from x=4 to x=95, leaving 4
        // pixels on each side.
        painter.drawRect(item.adjusted(m_margin, m_margin, -m_margin - 1, -m_margin - 1));
    }
    drawCaption(painter, textRect, m_textColor);
}

void CxSkinBtn::mousePressEvent(QMouseEvent* event)
{
    // Hover is switched off for the length of the press; it is worked out again by the first move
    // after tracking ends.
    if (event->button() == Qt::LeftButton && m_hovering) {
        m_hovering = false;
        update();
    }
    QAbstractButton::mousePressEvent(event);
    // isDown() is true only if the base class accepted the press, so a press outside the shape
    // never starts tracking.
    if (event->button() == Qt::LeftButton && isDown())
        m_trackingPress = true;
}

void CxSkinBtn::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The second press of a double click acts as a normal press, so two quick clicks toggle a
    // check box twice.
    mousePressEvent(event);
}

void CxSkinBtn::mouseMoveEvent(QMouseEvent* event)
{
    if (m_trackingPress && (event->buttons() & Qt::LeftButton)) {
        // The base keeps the pushed state equal to "the pointer is over the button".
        QAbstractButton::mouseMoveEvent(event);
        return;
    }
    // Outside the shape counts as outside the button, as with a real window region.
    const bool over = hitButton(event->position().toPoint());
    if (over != m_hovering) {
        m_hovering = over;
        update();
    }
}

void CxSkinBtn::mouseReleaseEvent(QMouseEvent* event)
{
    // The check state changes before the base class emits clicked, so handlers of that signal
    // already read the new state from GetCheck.
    if (event->button() == Qt::LeftButton && m_trackingPress &&
        hitButton(event->position().toPoint()))
        clickCheck();
    if (event->button() == Qt::LeftButton)
        m_trackingPress = false;
    QAbstractButton::mouseReleaseEvent(event);
}

void CxSkinBtn::leaveEvent(QEvent* event)
{
    m_hovering = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void CxSkinBtn::focusOutEvent(QFocusEvent* event)
{
    // Losing focus cancels the press. With tracking off and the button up, the later release
    // neither changes the check nor emits clicked.
    if (m_trackingPress) {
        m_trackingPress = false;
        setDown(false);
    }
    QAbstractButton::focusOutEvent(event);
}

void CxSkinBtn::keyPressEvent(QKeyEvent* event)
{
    // Auto-repeat is excluded, as holding the space bar would otherwise keep toggling a check box.
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat())
        clickCheck();
    QAbstractButton::keyPressEvent(event);
}

void CxSkinBtn::clickCheck()
{
    // A click on a checked radio button leaves it checked; only another member of the group can
    // clear it by clicking. Push buttons fall through unchanged.
    if (m_checkKind == CheckBox)
        SetCheck(m_checked ? 0 : 1);
    else if (m_checkKind == RadioButton)
        SetCheck(1);
}

// --- CxSkinButton ---

CxSkinButton::CxSkinButton(DWORD style, QWidget* parent)
    : CxSkinBtn(style, parent), m_light(palette().color(QPalette::Light)),
      m_dark(palette().color(QPalette::Dark)), m_disabledColour(palette().color(QPalette::Dark)),
      m_fill(palette().color(QPalette::Button))
{}

void CxSkinButton::SetSkin(int normal, int pressed, int hover, int /*disabled*/, int focus,
                           int mask, int drawMode, int border, int margin)
{
    if (!beginSkin())
        return;
    m_faces.normal = themeFace(normal);
    m_faces.pressed = themeFace(pressed);
    m_faces.hover = themeFace(hover);
    m_faces.focus = themeFace(focus);
    // The disabled argument is ignored, so this state differs from normal only by its caption and
    // edge colours.
    m_faces.disabled = themeFace(normal);
    finishSkin(mask, drawMode, border, margin);
}

void CxSkinButton::SetOutline(const std::vector<QPoint>& points)
{
    if (points.size() < 3)
        return;
    m_polygon = QPolygon(QList<QPoint>(points.begin(), points.end()));
    m_edges.clear();
    for (std::size_t i = 0; i < points.size(); ++i) {
        const QPoint& from = points[i];
        // The modulo joins the last point back to the first, giving as many edges as points.
        const QPoint& to = points[(i + 1) % points.size()];
        const int dx = to.x() - from.x();
        const int dy = to.y() - from.y();
        // With y growing downwards and points given clockwise, this lights the top and left. For a
        // square, the edge going right (10, 0) and the one going up (0, -10) are lit, while down
        // (0, 10) and left (-10, 0) are dark. Counter-clockwise points swap the two. Pressing
        // swaps the colours, so the button looks sunken.
        const bool lit = (dx >= 0 && dy <= 0) || (dx >= 0 && dy >= 0 && dx >= dy);
        m_edges.push_back(
            {from, to, lit ? m_light : m_dark, lit ? m_dark : m_light, m_disabledColour});
    }
    // A polygon region leaves out the right and bottom boundary pixels; copies shifted one pixel
    // right and then one down take in the edge lines drawn there, corners included.
    const QRegion polygon(m_polygon, Qt::OddEvenFill);
    const QRegion wider = polygon.united(polygon.translated(1, 0));
    m_polygonRegion = wider.united(wider.translated(0, 1));
    setMask(m_polygonRegion);
    update();
}

QRegion CxSkinButton::shape() const
{
    // An outline replaces the mask's shape entirely; the two are not combined.
    return m_polygonRegion.isEmpty() ? CxSkinBtn::shape() : m_polygonRegion;
}

void CxSkinButton::drawUnderFace(QPainter& painter)
{
    if (m_polygon.isEmpty())
        return;
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_fill);
    painter.drawPolygon(m_polygon, Qt::WindingFill);
}

void CxSkinButton::drawOverFace(QPainter& painter)
{
    // The edges go over the face: under it a full-size face would hide the bevel.
    painter.setBrush(Qt::NoBrush);
    for (const OutlineEdge& edge : m_edges) {
        // The order sets the priority: pressed or checked beats focus, and focus beats disabled.
        // Focus changes only the line style, not the colours.
        if (showsPressed())
            painter.setPen(QPen(edge.pressed, 1, Qt::SolidLine));
        else if (hasFocus())
            painter.setPen(QPen(edge.normal, 1, Qt::DotLine));
        else if (!isEnabled())
            painter.setPen(QPen(edge.disabled, 1, Qt::SolidLine));
        else
            painter.setPen(QPen(edge.normal, 1, Qt::SolidLine));
        painter.drawLine(edge.start, edge.end);
    }
}

} // namespace qz::controls
