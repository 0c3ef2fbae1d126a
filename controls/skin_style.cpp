/*
 * Builds the one style sheet string that gives item views their frame, header and scroll bars. Its
 * hex colours repeat constants of the header as text: #DCE2EA is kSkinLine, #F5F7FA kSkinHeader,
 * #1F2937 kSkinInk and #2F6FEB kSkinAccent, so a palette change has to be made in both places. The
 * tree control appends a rule of its own to the result.
 */
#include "controls/skin_style.h"

namespace qz::controls {

QString skinItemViewStyleSheet()
{
    // Selection colours are painted by the views themselves; the sheet gives the frame, the
    // header and the scroll bars.
    return QStringLiteral(
        "QAbstractItemView { border: 1px solid #DCE2EA; outline: 0; }"
        "QHeaderView { background: #F5F7FA; border: none; }"
        "QHeaderView::section { background: #F5F7FA; color: #1F2937; border: none;"
        " border-right: 1px solid #DCE2EA; border-bottom: 1px solid #DCE2EA; padding: 0 4px; }"
        "QScrollBar:vertical { background: #F5F7FA; width: 10px; margin: 0; }"
        "QScrollBar:horizontal { background: #F5F7FA; height: 10px; margin: 0; }"
        "QScrollBar::handle:vertical { background: #C3CBD6; border-radius: 4px;"
        " min-height: 20px; margin: 1px; }"
        "QScrollBar::handle:horizontal { background: #C3CBD6; border-radius: 4px;"
        " min-width: 20px; margin: 1px; }"
        "QScrollBar::handle:hover { background: #2F6FEB; }"
        "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }"
        "QScrollBar::add-page, QScrollBar::sub-page { background: none; }");
}

} // namespace qz::controls
