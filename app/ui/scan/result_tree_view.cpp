/*
 * Keeps a tree widget in step with the result model, in one direction for display and the other
 * for input. The model reports each change to onChange, which inserts, redraws, opens or clears
 * items; m_items finds the item for a line, and the item's data holds the line id for the way
 * back. Clicks on boxes and the Space key never alter an item directly: they call the model, and
 * the picture changes when the model reports back. A parent line has to arrive before its
 * children, since a child is hung under the item already known for its parent.
 */
#include "app/ui/scan/result_tree_view.h"

#include <algorithm>
#include <functional>

#include <QKeyEvent>
#include <QMouseEvent>

namespace qz::app {
namespace {

// Passes the length, so the text is not cut at a null character inside it.
QString toQString(const std::u16string& text)
{
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

// The position in the vector is the image number: image 0 is resource 151 and image 3 is 152.
// Reordering would give the lines other icons. The vector is built once, at the first call.
const std::vector<int>& CTreeCtrlSub::imageIcons()
{
    static const std::vector<int> icons = {151, 150, 145, 152, 147, 148, 149, 144, 153, 146};
    return icons;
}

// The image lists are set before the observer, so they are in place when the first reported line
// is drawn.
CTreeCtrlSub::CTreeCtrlSub(scan::ResultTree& model, QWidget* parent)
    : CxSkinTreeCtrl(parent), m_model(model)
{
    SetImageList(imageIcons());
    SetStateImages(kStateBitmap);
    m_model.setObserver([this](const scan::TreeChange& change) { onChange(change); });
}

// The observer holds this, so it is taken out of the model here; a later change would otherwise
// call into a destroyed control.
CTreeCtrlSub::~CTreeCtrlSub()
{
    m_model.setObserver({});
}

CTreeCtrlSub::Item* CTreeCtrlSub::itemOf(scan::LineId line) const
{
    const auto found = m_items.find(line);
    return found == m_items.end() ? nullptr : found->second;
}

// Reads back the id that insertLine stored in the item; 0 stands for no line.
scan::LineId CTreeCtrlSub::lineOf(const Item* item) const
{
    return item ? static_cast<scan::LineId>(GetItemData(item)) : 0;
}

// Does nothing when the line is gone from the model or has no item yet, so callers need not check.
void CTreeCtrlSub::refreshLine(scan::LineId id)
{
    const scan::TreeLine* line = m_model.line(id);
    Item* item = itemOf(id);
    if (line && item)
        applyLine(item, *line);
}

void CTreeCtrlSub::onChange(const scan::TreeChange& change)
{
    switch (change.kind) {
    case scan::TreeChangeKind::Cleared:
        DeleteAllItems();
        // The map holds plain pointers to the items just deleted, so it must be emptied in the
        // same step.
        m_items.clear();
        return;
    case scan::TreeChangeKind::Inserted:
        insertLine(change.line);
        return;
    case scan::TreeChangeKind::Changed:
        refreshLine(change.line);
        return;
    case scan::TreeChangeKind::Expanded:
        if (Item* item = itemOf(change.line)) {
            // A line is shown with every line above it open.
            for (Item* open = item; open; open = open->parent())
                Expand(open);
        }
        return;
    }
}

// A line already shown is skipped, so a repeated report adds no second item. The item is placed
// first, then linked to its id, then painted.
void CTreeCtrlSub::insertLine(scan::LineId id)
{
    const scan::TreeLine* line = m_model.line(id);
    if (!line || m_items.count(id))
        return;
    Item* parent = itemOf(line->parent);
    Item* item = InsertItem(toQString(line->caption), line->image, parent);
    if (!item)
        return;
    // The model decides the place among the siblings (groups are kept sorted).
    const scan::TreeLine* parentLine = m_model.line(line->parent);
    // Applies only below a parent; a top-level item stays where InsertItem put it.
    if (parent && parentLine) {
        const auto& siblings = parentLine->children;
        // With children {5, 9, 7} in the model and 9 being added, wanted is 1. If the item landed
        // at 2, it is taken out and put back at 1.
        const auto at = std::find(siblings.begin(), siblings.end(), id);
        const int wanted = static_cast<int>(at - siblings.begin());
        const int now = parent->indexOfChild(item);
        if (at != siblings.end() && wanted != now && wanted < parent->childCount()) {
            // takeChild removes the item without deleting it, and insertChild gives it back to the
            // parent. Qt drops an item's open state on removal, so applyLine has to come after the
            // move.
            parent->takeChild(now);
            parent->insertChild(wanted, item);
        }
    }
    SetItemData(item, id);
    m_items.emplace(id, item);
    // Adding opens nothing: the callers open the category afterwards, and a group opens when
    // the user opens it.
    applyLine(item, *line);
}

// Writes everything a line shows, so it serves new and changed lines alike. It opens an item when
// the model says so but does not close one, which leaves a group the user opened as it is.
void CTreeCtrlSub::applyLine(Item* item, const scan::TreeLine& line)
{
    SetItemText(item, toQString(line.caption));
    SetItemImage(item, line.image);
    switch (line.check) {
    case scan::CheckState::None:
        SetItemState(item, kStateNone);
        break;
    case scan::CheckState::Unchecked:
        SetItemState(item, kStateUnchecked);
        break;
    case scan::CheckState::Checked:
        SetItemState(item, kStateChecked);
        break;
    }
    // An invalid QColor replaces the red again when the line is no longer marked.
    SetItemColor(item, line.red ? QColor(255, 0, 0) : QColor());
    if (line.expanded)
        Expand(item);
}

// Space acts on the whole tree through the model, not on the current item.
void CTreeCtrlSub::OnSpaceKey()
{
    m_model.ToggleAll();
}

void CTreeCtrlSub::mousePressEvent(QMouseEvent* event)
{
    // The hit is worked out before the base class handles the press, because selecting an item can
    // scroll the tree and move another one under the pointer.
    Hit hit = Hit::Nowhere;
    Item* item = HitTest(event->position().toPoint(), &hit);
    // Selection as usual; the box itself is the model's (the click is seen before it changes).
    QTreeWidget::mousePressEvent(event);
    if (item && hit == Hit::StateIcon && event->button() == Qt::LeftButton)
        m_model.ClickCheckBox(lineOf(item));
}

// Accepting the event is what swallows a key: an ignored one would travel on to the parent widget,
// where Escape usually closes a dialog.
void CTreeCtrlSub::keyPressEvent(QKeyEvent* event)
{
    const bool altF4 = event->key() == Qt::Key_F4 && (event->modifiers() & Qt::AltModifier);
    if (event->key() == Qt::Key_Escape || altF4) {
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
        OnSpaceKey();
        event->accept();
        return;
    }
    // Escape, Alt+F4 and Space have been dealt with above, so this switch governs the remaining
    // keys, such as the arrows.
    if (!m_model.keysEnabled()) {
        event->accept();
        return;
    }
    CxSkinTreeCtrl::keyPressEvent(event);
}

QStringList CTreeCtrlSub::dump() const
{
    QStringList lines;
    // A std::function, because the lambda has to call itself for the children. Depth gives two
    // spaces a level, so a checked red line at depth 2 reads as four spaces, "[x] ", the caption
    // and " (red)"; a line without a box gets no brackets.
    std::function<void(const Item*, int)> walk = [&](const Item* item, int depth) {
        QString text(depth * 2, QLatin1Char(' '));
        const int state = GetItemState(item);
        if (state == kStateChecked)
            text += QStringLiteral("[x] ");
        else if (state == kStateUnchecked)
            text += QStringLiteral("[ ] ");
        text += GetItemText(item);
        if (GetItemColor(item) == QColor(255, 0, 0))
            text += QStringLiteral(" (red)");
        lines << text;
        for (int child = 0; child < item->childCount(); ++child)
            walk(item->child(child), depth + 1);
    };
    for (int top = 0; top < topLevelItemCount(); ++top)
        walk(topLevelItem(top), 0);
    return lines;
}

} // namespace qz::app
