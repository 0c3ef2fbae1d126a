#pragma once
// CxSkinTreeCtrl: a tree in the skin's look with the features of the Windows tree control the
// result tree and the target tree need: an image list built from icon numbers, state images
// (check boxes) cut from a strip bitmap, per-item text colour and bold, item data, hit tests
// and check toggling by a click on the state image or the Space key.

#include <vector>

#include <QColor>
#include <QPixmap>
#include <QString>
#include <QTreeWidget>

namespace qz::controls {

class CxSkinTreeCtrl : public QTreeWidget
{
    Q_OBJECT

public:
    using Item = QTreeWidgetItem;

    // State image numbers as the strips hold them: none, unchecked box, checked box.
    static constexpr int kStateNone = 0;
    static constexpr int kStateUnchecked = 1;
    static constexpr int kStateChecked = 2;
    // Width and height of one image and one state image.
    static constexpr int kImageSize = 16;

    // Where InsertItem puts an item among its siblings.
    enum class Insert { Last, First, Sort };
    // What a point of the control is over.
    enum class Hit { Nowhere, StateIcon, Icon, Label, Row };

    explicit CxSkinTreeCtrl(QWidget* parent = nullptr);

    // The image list: the icons of these numbers (16 x 16), index i for the i-th number.
    void SetImageList(const std::vector<int>& iconIds);
    int GetImageCount() const { return static_cast<int>(m_images.size()); }
    // The state images: a strip bitmap of 16-pixel-wide frames, white as transparent; frame n is
    // state n (frame 0 is never drawn). 0 removes them.
    void SetStateImages(int bitmapId);
    int GetStateImageCount() const { return static_cast<int>(m_states.size()); }
    const QPixmap& stateImage(int state) const;

    // A new item under parent (the root when null) with its caption and image index.
    Item* InsertItem(const QString& text, int image, Item* parent = nullptr,
                     Insert where = Insert::Last);
    // Deletes an item with its children; false for null.
    bool DeleteItem(Item* item);
    void DeleteAllItems();

    QString GetItemText(const Item* item) const;
    bool SetItemText(Item* item, const QString& text);
    // The image index, or -1 for null.
    int GetItemImage(const Item* item) const;
    bool SetItemImage(Item* item, int image);
    // The state image number (kStateNone when the item has no box).
    int GetItemState(const Item* item) const;
    bool SetItemState(Item* item, int state);
    // The check box: SetCheck gives the item a box in that state; GetCheck is true when checked.
    bool SetCheck(Item* item, bool checked);
    bool GetCheck(const Item* item) const;
    // The text colour of an item; an invalid colour means the control's own.
    bool SetItemColor(Item* item, QColor colour);
    QColor GetItemColor(const Item* item) const;
    bool SetItemBold(Item* item, bool bold);
    bool GetItemBold(const Item* item) const;
    // A number kept with an item (for example a record's address).
    bool SetItemData(Item* item, quintptr data);
    quintptr GetItemData(const Item* item) const;
    // Expands or collapses an item; false for null.
    bool Expand(Item* item, bool expand = true);
    // The item under a point of the viewport and which part of it the point is on.
    Item* HitTest(const QPoint& point, Hit* where = nullptr) const;

signals:
    // The user changed an item's box (click on its state image or Space); checked is the new
    // state.
    void checkClicked(QTreeWidgetItem* item, bool checked);

protected:
    // The Space key: toggles the current item's box; a tree with another meaning overrides it.
    virtual void OnSpaceKey();
    // A user toggle of an item's box.
    void toggleCheck(Item* item);

    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    friend class SkinTreeDelegate;

    std::vector<QPixmap> m_images;
    std::vector<QPixmap> m_states;
};

} // namespace qz::controls
