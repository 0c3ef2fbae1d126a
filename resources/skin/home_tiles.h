#pragma once
// Where the home page's nine shaped buttons sit, which bitmaps are their faces, and the
// outline that shapes them: shared by the skin generator and the skin library.

#include <array>

namespace qz::skin {

struct HomeTile
{
    int controlId;
    int left;
    int top;
    int width;
    int height;
    int normal;
    int pressed;
    int hover;
};

// In skin-description order. Faces are numbered 6100 + 10 * index + state.
inline constexpr std::array<HomeTile, 9> kHomeTiles{{
    {1002, 460, 45, 188, 129, 6100, 6101, 6102},
    {1019, 420, 297, 256, 172, 6110, 6111, 6112},
    {1003, 4, 185, 245, 183, 6120, 6121, 6122},
    {1049, 249, 297, 171, 71, 6130, 6131, 6132},
    {1010, 249, 185, 255, 112, 6140, 6141, 6142},
    {1011, 504, 185, 172, 112, 6150, 6151, 6152},
    {1012, 284, 368, 136, 101, 6160, 6161, 6162},
    {1013, 148, 368, 136, 101, 6170, 6171, 6172},
    {1014, 4, 368, 144, 101, 6180, 6181, 6182},
}};

// The hero card's shield, which shows the state of real-time protection (the same state as the
// switch 1002 and the tray icon): a face each for on, off and unavailable.
struct HeroShield
{
    int left;
    int top;
    int width;
    int height;
    int on;
    int off;
    int unavailable;
};
inline constexpr HeroShield kHeroShield{20, 46, 116, 130, 6190, 6191, 6192};

// Gap between a tile's card and its button rectangle, and the cut of the card's corners.
inline constexpr int kTileGap = 4;
inline constexpr int kTileCorner = 6;

struct OutlinePoint
{
    int x;
    int y;
};

// The card's outline relative to the button: an octagon with cut corners.
constexpr std::array<OutlinePoint, 8> tileOutline(int width, int height)
{
    const int l = kTileGap, t = kTileGap, r = width - 1 - kTileGap, b = height - 1 - kTileGap;
    const int c = kTileCorner;
    return {{{l + c, t},
             {r - c, t},
             {r, t + c},
             {r, b - c},
             {r - c, b},
             {l + c, b},
             {l, b - c},
             {l, t + c}}};
}

} // namespace qz::skin
