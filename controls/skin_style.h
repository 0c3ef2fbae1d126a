#pragma once
// The skin's look for the standard item views: flat white rows, a light grey header, thin
// scroll bars and one blue accent, shared by the skinned list and tree controls.

#include <QColor>
#include <QString>

namespace qz::controls {

// Colours of the skin (the same palette the skin's bitmaps are painted with).
inline const QColor kSkinAccent{0x2F, 0x6F, 0xEB};
inline const QColor kSkinAccentSoft{0xEA, 0xF1, 0xFE};
inline const QColor kSkinLine{0xDC, 0xE2, 0xEA};
inline const QColor kSkinHeader{0xF5, 0xF7, 0xFA};
inline const QColor kSkinInk{0x1F, 0x29, 0x37};
inline const QColor kSkinTrack{0xE5, 0xE9, 0xEF};

// The style sheet of a skinned item view (header, rows, scroll bars).
QString skinItemViewStyleSheet();

} // namespace qz::controls
