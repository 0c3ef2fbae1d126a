/*
 * Presents a tree widget as a flat, single-selection report list addressed by row and column
 * numbers. Columns are added first and rows then filled by index, with each row being a top-level
 * item that carries its texts and one number. Bad row numbers are reported through the return
 * value: false, an empty string or 0. Colour changes rebuild the complete style sheet.
 */
#include "controls/skin_list.h"

#include <algorithm>

#include <QHeaderView>

#include "controls/skin_style.h"

namespace qz::controls {

CxSkinListCtrl::CxSkinListCtrl(QWidget* parent) : QTreeWidget(parent)
{
    // A tree widget starts with one column of its own; dropping it leaves InsertColumn in charge
    // of all columns.
    setColumnCount(0);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAllColumnsShowFocus(true);
    setTextElideMode(Qt::ElideRight);
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
    header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    applyColours();
}

QString CxSkinListCtrl::GetColumnHeading(int column) const
{
    return column >= 0 && column < columnCount() ? headerItem()->text(column) : QString();
}

int CxSkinListCtrl::InsertColumn(int index, const QString& heading, int width)
{
    const int count = columnCount();
    // An index outside the range is clamped, so 99 in a two-column list appends at 2. The returned
    // value is the position really used.
    const int at = std::clamp(index, 0, count);
    QStringList headings;
    std::vector<int> widths;
    for (int c = 0; c < count; ++c) {
        headings << headerItem()->text(c);
        widths.push_back(columnWidth(c));
    }
    headings.insert(at, heading);
    widths.insert(widths.begin() + at, width);
    // Existing rows move their texts one column to the right of the new one.
    for (int r = 0; r < topLevelItemCount(); ++r) {
        QTreeWidgetItem* row = topLevelItem(r);
        // Runs from right to left so that no text is overwritten before it is copied. Inserting at
        // 0 into A, B moves B to 2, then A to 1, and column 0 is blanked.
        for (int c = count; c > at; --c)
            row->setText(c, row->text(c - 1));
        row->setText(at, QString());
    }
    setColumnCount(count + 1);
    setHeaderLabels(headings);
    // Widths must be set again because they belong to positions, not headings: 100, 50 with a 30
    // inserted at 1 becomes 100, 30, 50. Negative widths count as 0.
    for (int c = 0; c <= count; ++c)
        setColumnWidth(c, std::max(widths[static_cast<std::size_t>(c)], 0));
    return at;
}

int CxSkinListCtrl::InsertItem(int index, const QString& text)
{
    const int at = std::clamp(index, 0, topLevelItemCount());
    auto* row = new QTreeWidgetItem;
    row->setText(0, text);
    row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    insertTopLevelItem(at, row);
    return at;
}

bool CxSkinListCtrl::SetItemText(int row, int column, const QString& text)
{
    QTreeWidgetItem* item = topLevelItem(row);
    if (!item || column < 0 || column >= columnCount())
        return false;
    item->setText(column, text);
    return true;
}

QString CxSkinListCtrl::GetItemText(int row, int column) const
{
    const QTreeWidgetItem* item = topLevelItem(row);
    return item && column >= 0 && column < columnCount() ? item->text(column) : QString();
}

bool CxSkinListCtrl::DeleteItem(int row)
{
    // Taking the item out of the tree passes its ownership to the caller, so it has to be deleted
    // here.
    QTreeWidgetItem* item = row >= 0 ? takeTopLevelItem(row) : nullptr;
    delete item;
    return item != nullptr;
}

void CxSkinListCtrl::DeleteAllItems()
{
    clear();
}

bool CxSkinListCtrl::SetItemData(int row, quintptr data)
{
    QTreeWidgetItem* item = topLevelItem(row);
    if (!item)
        return false;
    // Kept under a separate role in column 0, so InsertColumn, which moves only texts, leaves it
    // with its row.
    item->setData(0, Qt::UserRole, QVariant::fromValue(data));
    return true;
}

quintptr CxSkinListCtrl::GetItemData(int row) const
{
    const QTreeWidgetItem* item = topLevelItem(row);
    // A row that never got a number also reads as 0, just like a row that does not exist.
    return item ? item->data(0, Qt::UserRole).value<quintptr>() : 0;
}

int CxSkinListCtrl::GetSelectedItem() const
{
    const QList<QTreeWidgetItem*> selected = selectedItems();
    return selected.isEmpty() ? -1 : indexOfTopLevelItem(selected.first());
}

bool CxSkinListCtrl::SetSelectedItem(int row)
{
    // Accepts the -1 that GetSelectedItem returns for no selection, so a saved selection can be
    // restored as it was. Other negative rows fail.
    if (row == -1) {
        clearSelection();
        return true;
    }
    QTreeWidgetItem* item = topLevelItem(row);
    if (!item)
        return false;
    setCurrentItem(item);
    item->setSelected(true);
    return true;
}

bool CxSkinListCtrl::EnsureVisible(int row)
{
    QTreeWidgetItem* item = topLevelItem(row);
    if (!item)
        return false;
    scrollToItem(item);
    return true;
}

void CxSkinListCtrl::SetTextColor(QColor colour)
{
    m_text = colour;
    applyColours();
}

void CxSkinListCtrl::SetBkColor(QColor colour)
{
    m_background = colour;
    applyColours();
}

void CxSkinListCtrl::applyColours()
{
    // setStyleSheet replaces the previous sheet, so both colours go in every time. The list's own
    // rules follow the shared ones and win where they are equally specific. The arg call applies
    // only to the literal, leaving any percent signs in the shared sheet alone.
    setStyleSheet(skinItemViewStyleSheet() +
                  QStringLiteral("QTreeView { background: %1; color: %2;"
                                 " selection-background-color: %3; selection-color: white; }"
                                 "QTreeView::item { height: 18px; }")
                      .arg(m_background.name(), m_text.name(), kSkinAccent.name()));
}

} // namespace qz::controls
