/*
 * Keeps each item's image index, state, colour, bold flag and number in item data roles and draws
 * them with a delegate of its own. The setters only write roles; the delegate reads them back when
 * it paints or measures a row. Drawing, measuring and hit testing share one layout function, so a
 * click lands on the part the user sees. Mouse clicks on the state image and the Space key meet in
 * toggleCheck, which changes the box and emits checkClicked.
 */
#include "controls/skin_tree.h"

#include <algorithm>

#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

#include "controls/skin_style.h"
#include "framework/resources.h"

namespace qz::controls {
namespace {

// Item roles of the tree's own values.
constexpr int kImageRole = Qt::UserRole + 1;
constexpr int kStateRole = Qt::UserRole + 2;
constexpr int kColourRole = Qt::UserRole + 3;
constexpr int kBoldRole = Qt::UserRole + 4;
constexpr int kDataRole = Qt::UserRole + 5;

// The height of every row, two pixels more than an image, which leaves one pixel above and below
// it.
constexpr int kRowHeight = 18;
constexpr int kGap = 2;

// The places of an item's parts inside its cell.
struct Parts
{
    QRect state;
    QRect icon;
    QRect label;
};

// Lays the parts out from left to right. In a cell starting at 0 with both image kinds, the state
// image begins at 2, the icon at 20 and the label at 38. The columns depend on whether the tree
// has such images, not on the item, so captions of one level line up. A part that is left out
// stays an empty rectangle, which contains no point.
Parts partsOf(const QRect& cell, bool hasStates, bool hasImages, int textWidth)
{
    Parts parts;
    int x = cell.left() + kGap;
    const int top = cell.top() + (cell.height() - CxSkinTreeCtrl::kImageSize) / 2;
    if (hasStates) {
        parts.state = QRect(x, top, CxSkinTreeCtrl::kImageSize, CxSkinTreeCtrl::kImageSize);
        x += CxSkinTreeCtrl::kImageSize + kGap;
    }
    if (hasImages) {
        parts.icon = QRect(x, top, CxSkinTreeCtrl::kImageSize, CxSkinTreeCtrl::kImageSize);
        x += CxSkinTreeCtrl::kImageSize + kGap;
    }
    // The label is wider than its text by one gap on each side, so the selection does not touch
    // the letters.
    parts.label = QRect(x, cell.top(), textWidth + 2 * kGap, cell.height());
    return parts;
}

// Makes each pure white pixel fully transparent. The mask leaves alpha out of the comparison, and
// near-white such as 0xFEFEFE stays opaque.
QPixmap transparentWhite(const QImage& frame)
{
    // The loop below reads pixels as QRgb, which needs this 32-bit format whatever the source had.
    QImage image = frame.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if ((line[x] & 0xFFFFFF) == 0xFFFFFF)
                line[x] = 0;
    }
    return QPixmap::fromImage(image);
}

// Bold text is wider, so each place that measures a caption has to take its font from here, or the
// label would differ from what is drawn.
QFont itemFont(const QFont& base, const QModelIndex& index)
{
    QFont font = base;
    font.setBold(index.data(kBoldRole).toBool());
    return font;
}

} // namespace

// Draws an item as state image, image and caption in the skin's colours.
class SkinTreeDelegate : public QStyledItemDelegate
{
public:
    // The tree is also the QObject parent, so it deletes the delegate and the pointer stays valid
    // as long as the delegate is used.
    explicit SkinTreeDelegate(CxSkinTreeCtrl* tree) : QStyledItemDelegate(tree), m_tree(tree) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override
    {
        painter->save();
        const QFont font = itemFont(option.font, index);
        const QString caption = index.data(Qt::DisplayRole).toString();
        const Parts parts =
            partsOf(option.rect, !m_tree->m_states.empty(), !m_tree->m_images.empty(),
                    QFontMetrics(font).horizontalAdvance(caption));
        const bool selected = option.state.testFlag(QStyle::State_Selected);
        const bool focused = m_tree->hasFocus();
        // Only the label is filled, not the whole row; without keyboard focus it takes the soft
        // accent.
        if (selected)
            painter->fillRect(parts.label, focused ? kSkinAccent : kSkinAccentSoft);

        const int state = index.data(kStateRole).toInt();
        // State 0 means no box and is skipped even though the strip has a frame for it. A number
        // beyond the strip draws nothing, but its column stays reserved.
        if (state > 0 && state < static_cast<int>(m_tree->m_states.size()))
            painter->drawPixmap(parts.state, m_tree->m_states[static_cast<std::size_t>(state)]);
        const int image = index.data(kImageRole).toInt();
        if (image >= 0 && image < static_cast<int>(m_tree->m_images.size()))
            painter->drawPixmap(parts.icon, m_tree->m_images[static_cast<std::size_t>(image)]);

        // An item's own colour gives way to white on the strong accent of a focused selection and
        // is kept on the soft one.
        const QColor own = index.data(kColourRole).value<QColor>();
        QColor ink = option.palette.color(QPalette::Text);
        if (selected && focused)
            ink = Qt::white;
        else if (own.isValid())
            ink = own;
        painter->setFont(font);
        painter->setPen(ink);
        painter->drawText(parts.label.adjusted(kGap, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                          caption);
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QFont font = itemFont(option.font, index);
        const int text = QFontMetrics(font).horizontalAdvance(index.data().toString());
        const Parts parts = partsOf(QRect(0, 0, 0, kRowHeight), !m_tree->m_states.empty(),
                                    !m_tree->m_images.empty(), text);
        // QRect::right() is the last pixel inside, hence the 1. With both image kinds and a
        // 50-pixel text the label starts at 38 and is 54 wide, so right() is 91 and the width 92.
        return {parts.label.right() + 1, kRowHeight};
    }

private:
    CxSkinTreeCtrl* m_tree;
};

CxSkinTreeCtrl::CxSkinTreeCtrl(QWidget* parent) : QTreeWidget(parent)
{
    setColumnCount(1);
    setHeaderHidden(true);
    // This holds because sizeHint returns kRowHeight for every item; a delegate with varying
    // heights would have to drop it.
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setIndentation(16);
    // The column follows the widest size hint instead of the view's width, so long captions can be
    // scrolled to. That also needs the stretch of the last section turned off.
    header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    header()->setStretchLastSection(false);
    setItemDelegate(new SkinTreeDelegate(this));
    setStyleSheet(skinItemViewStyleSheet() +
                  QStringLiteral("QTreeView { background: white; color: #1F2937; }"));
}

void CxSkinTreeCtrl::SetImageList(const std::vector<int>& iconIds)
{
    m_images.clear();
    // One entry is added per number whatever the loader returns, since items refer to images by
    // position in this list.
    for (const int id : iconIds)
        m_images.push_back(framework::loadIcon(id).pixmap(kImageSize, kImageSize));
    viewport()->update();
}

void CxSkinTreeCtrl::SetStateImages(int bitmapId)
{
    m_states.clear();
    const QImage strip = bitmapId ? framework::loadBitmap(bitmapId).toImage() : QImage();
    // Only whole frames are cut: a strip 40 pixels wide gives frames at 0 and 16 and drops the
    // last 8 pixels. A null image has width 0 and gives none.
    for (int x = 0; x + kImageSize <= strip.width(); x += kImageSize)
        m_states.push_back(transparentWhite(strip.copy(x, 0, kImageSize, kImageSize)));
    viewport()->update();
}

const QPixmap& CxSkinTreeCtrl::stateImage(int state) const
{
    static const QPixmap none;
    // The reference points into m_states, so it holds only until SetStateImages rebuilds the list.
    return state >= 0 && state < GetStateImageCount() ? m_states[static_cast<std::size_t>(state)]
                                                      : none;
}

// Fills the new item completely before it joins the tree, which then owns it.
CxSkinTreeCtrl::Item* CxSkinTreeCtrl::InsertItem(const QString& text, int image, Item* parent,
                                                 Insert where)
{
    auto* item = new QTreeWidgetItem;
    item->setText(0, text);
    item->setData(0, kImageRole, image);
    item->setData(0, kStateRole, kStateNone);
    // Leaving out Qt's user-checkable flag keeps its own check box out of the way of the state
    // images.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    const int count = parent ? parent->childCount() : topLevelItemCount();
    int at = count;
    if (where == Insert::First) {
        at = 0;
    } else if (where == Insert::Sort) {
        at = 0;
        // Finds the first sibling that sorts after the new caption, ignoring case, so equal
        // captions keep their order of insertion: "beta" goes between "Beta" and "gamma". The
        // siblings must already be in order for the result to be sorted.
        while (at < count) {
            const Item* sibling = parent ? parent->child(at) : topLevelItem(at);
            if (QString::compare(sibling->text(0), text, Qt::CaseInsensitive) > 0)
                break;
            ++at;
        }
    }
    if (parent)
        parent->insertChild(at, item);
    else
        insertTopLevelItem(at, item);
    return item;
}

bool CxSkinTreeCtrl::DeleteItem(Item* item)
{
    if (!item)
        return false;
    // The item's destructor takes it out of the tree and deletes its children, so pointers to any
    // of them are invalid from here on.
    delete item;
    return true;
}

void CxSkinTreeCtrl::DeleteAllItems()
{
    clear();
}

QString CxSkinTreeCtrl::GetItemText(const Item* item) const
{
    return item ? item->text(0) : QString();
}

bool CxSkinTreeCtrl::SetItemText(Item* item, const QString& text)
{
    if (!item)
        return false;
    item->setText(0, text);
    return true;
}

int CxSkinTreeCtrl::GetItemImage(const Item* item) const
{
    return item ? item->data(0, kImageRole).toInt() : -1;
}

bool CxSkinTreeCtrl::SetItemImage(Item* item, int image)
{
    if (!item)
        return false;
    item->setData(0, kImageRole, image);
    return true;
}

int CxSkinTreeCtrl::GetItemState(const Item* item) const
{
    return item ? item->data(0, kStateRole).toInt() : kStateNone;
}

bool CxSkinTreeCtrl::SetItemState(Item* item, int state)
{
    // There is no upper check: the state images may be set later, and the delegate ignores a
    // number they do not cover.
    if (!item || state < 0)
        return false;
    item->setData(0, kStateRole, state);
    return true;
}

bool CxSkinTreeCtrl::SetCheck(Item* item, bool checked)
{
    // Emits no checkClicked, so code can set boxes without its own handler taking that for a
    // user's click.
    return SetItemState(item, checked ? kStateChecked : kStateUnchecked);
}

bool CxSkinTreeCtrl::GetCheck(const Item* item) const
{
    return GetItemState(item) == kStateChecked;
}

bool CxSkinTreeCtrl::SetItemColor(Item* item, QColor colour)
{
    if (!item)
        return false;
    // An invalid colour clears the role, and the delegate then falls back to the palette's text
    // colour.
    item->setData(0, kColourRole, colour.isValid() ? QVariant(colour) : QVariant());
    return true;
}

QColor CxSkinTreeCtrl::GetItemColor(const Item* item) const
{
    return item ? item->data(0, kColourRole).value<QColor>() : QColor();
}

bool CxSkinTreeCtrl::SetItemBold(Item* item, bool bold)
{
    if (!item)
        return false;
    item->setData(0, kBoldRole, bold);
    return true;
}

bool CxSkinTreeCtrl::GetItemBold(const Item* item) const
{
    return item && item->data(0, kBoldRole).toBool();
}

bool CxSkinTreeCtrl::SetItemData(Item* item, quintptr data)
{
    if (!item)
        return false;
    item->setData(0, kDataRole, QVariant::fromValue(data));
    return true;
}

quintptr CxSkinTreeCtrl::GetItemData(const Item* item) const
{
    return item ? item->data(0, kDataRole).value<quintptr>() : 0;
}

bool CxSkinTreeCtrl::Expand(Item* item, bool expand)
{
    if (!item)
        return false;
    item->setExpanded(expand);
    return true;
}

// Repeats the delegate's layout for the item under the point, with the item's bold font included.
// A point beside all three parts, such as the indentation or the space after the caption, counts
// as Row. The point must be in viewport coordinates, as in mouse events.
CxSkinTreeCtrl::Item* CxSkinTreeCtrl::HitTest(const QPoint& point, Hit* where) const
{
    Item* item = itemAt(point);
    Hit hit = item ? Hit::Row : Hit::Nowhere;
    if (item) {
        const QFont font = itemFont(this->font(), indexFromItem(item));
        const Parts parts = partsOf(visualItemRect(item), !m_states.empty(), !m_images.empty(),
                                    QFontMetrics(font).horizontalAdvance(item->text(0)));
        if (parts.state.contains(point))
            hit = Hit::StateIcon;
        else if (parts.icon.contains(point))
            hit = Hit::Icon;
        else if (parts.label.contains(point))
            hit = Hit::Label;
    }
    if (where)
        *where = hit;
    return item;
}

void CxSkinTreeCtrl::toggleCheck(Item* item)
{
    // A null item reads as kStateNone, so Space without a current item ends here, as it does for
    // items without a box.
    const int state = GetItemState(item);
    if (state != kStateUnchecked && state != kStateChecked)
        return;
    const bool checked = state == kStateUnchecked;
    SetCheck(item, checked);
    // The signal comes after the change, so a slot that calls GetCheck sees the new state.
    emit checkClicked(item, checked);
}

void CxSkinTreeCtrl::OnSpaceKey()
{
    toggleCheck(currentItem());
}

void CxSkinTreeCtrl::mousePressEvent(QMouseEvent* event)
{
    Hit hit = Hit::Nowhere;
    // The hit is taken before the base class handles the press, since that can scroll the view and
    // move the item away from the point.
    Item* item = HitTest(event->position().toPoint(), &hit);
    QTreeWidget::mousePressEvent(event);
    if (item && hit == Hit::StateIcon && event->button() == Qt::LeftButton)
        toggleCheck(item);
}

void CxSkinTreeCtrl::keyPressEvent(QKeyEvent* event)
{
    // Space with a modifier still goes to the base class; plain Space does not, even when the
    // current item has no box.
    if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
        OnSpaceKey();
        event->accept();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

} // namespace qz::controls
