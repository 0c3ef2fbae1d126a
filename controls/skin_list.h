#pragma once
// CxSkinListCtrl: a report-style list (header and rows) in the skin's look, with the item API
// of the Windows list control: columns by width, rows by index, texts by (row, column).

#include <QColor>
#include <QString>
#include <QTreeWidget>

namespace qz::controls {

class CxSkinListCtrl : public QTreeWidget
{
    Q_OBJECT

public:
    // A read-only list with full-row, single selection; white background and black text.
    explicit CxSkinListCtrl(QWidget* parent = nullptr);

    // Inserts a column before index (clamped to the end); its index, or -1.
    int InsertColumn(int index, const QString& heading, int width);
    int GetColumnCount() const { return columnCount(); }
    int GetColumnWidth(int column) const { return columnWidth(column); }
    QString GetColumnHeading(int column) const;

    // Inserts a row with the first column's text before index (clamped to the end); its index.
    int InsertItem(int index, const QString& text);
    // Sets the text of a row's column; false for a row or column that does not exist.
    bool SetItemText(int row, int column, const QString& text);
    // The text of a row's column; empty for one that does not exist.
    QString GetItemText(int row, int column) const;
    int GetItemCount() const { return topLevelItemCount(); }
    // Removes a row; false when it does not exist.
    bool DeleteItem(int row);
    void DeleteAllItems();
    // A number kept with a row (0 when none or for a missing row).
    bool SetItemData(int row, quintptr data);
    quintptr GetItemData(int row) const;

    // The selected row, or -1.
    int GetSelectedItem() const;
    // Selects a row (-1 clears the selection); false for a row that does not exist.
    bool SetSelectedItem(int row);
    // Scrolls a row into view; false when it does not exist.
    bool EnsureVisible(int row);

    // Colours of the rows.
    void SetTextColor(QColor colour);
    void SetBkColor(QColor colour);
    QColor GetTextColor() const { return m_text; }
    QColor GetBkColor() const { return m_background; }

private:
    void applyColours();

    QColor m_text{Qt::black};
    QColor m_background{Qt::white};
};

} // namespace qz::controls
