#pragma once
// CTreeCtrlSub: the result tree control of the scan page (control 1002). It draws a
// scan::ResultTree through the skinned tree control and mirrors every change of the model; a
// click on a check box and the Space key go to the model, which decides the boxes of the group
// and its lines.

#include <unordered_map>
#include <vector>

#include "controls/skin_tree.h"
#include "scan/result_tree.h"

class QKeyEvent;
class QMouseEvent;

namespace qz::app {

class CTreeCtrlSub : public controls::CxSkinTreeCtrl
{
    Q_OBJECT

public:
    // Icon resources of the image list, in index order.
    static const std::vector<int>& imageIcons();
    // Bitmap resource of the state images (check boxes).
    static constexpr int kStateBitmap = 233;

    // Observes the model from now on (the model must outlive the control).
    explicit CTreeCtrlSub(scan::ResultTree& model, QWidget* parent = nullptr);
    ~CTreeCtrlSub() override;

    // The item that shows a line of the model, or null.
    Item* itemOf(scan::LineId line) const;
    // The line an item shows, 0 for none.
    scan::LineId lineOf(const Item* item) const;
    // Shows a line's caption, image, box and colour again (after the model changed a caption
    // without telling, as the cleaning's result prefixes do).
    void refreshLine(scan::LineId line);

    // Every line as text, depth first: indentation, "[x]" / "[ ]" for boxes, caption, " (red)"
    // for red lines; what a user reads in the tree, for logs and tests.
    QStringList dump() const;

protected:
    void OnSpaceKey() override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void onChange(const scan::TreeChange& change);
    void insertLine(scan::LineId id);
    void applyLine(Item* item, const scan::TreeLine& line);

    scan::ResultTree& m_model;
    std::unordered_map<scan::LineId, Item*> m_items;
};

} // namespace qz::app
