#pragma once
// Theme000.so: the product's skin. Bitmaps and icons by number, kept as PNG inside the
// library, and the skin description of the home page's nine shaped buttons.

#include <cstdint>

extern "C" {

// Records in a skin description and points in one outline.
inline constexpr int kQzSkinButtonCount = 9;
inline constexpr int kQzSkinMaxPoints = 10;

// Kinds of QzThemeResource.
inline constexpr int kQzThemeBitmap = 0;
inline constexpr int kQzThemeIcon = 1;

// A point of an outline, relative to the button's top-left corner.
struct QzSkinPoint
{
    std::int32_t x;
    std::int32_t y;
};

// One shaped button: its face bitmaps (0 = none) and its outline polygon.
struct QzSkinButtonRecord
{
    std::int32_t controlId;
    std::int32_t normal;
    std::int32_t pressed;
    std::int32_t hover;
    std::int32_t disabled;
    std::int32_t focus;
    std::int32_t pointCount; // 0 when the description is empty
    QzSkinPoint points[kQzSkinMaxPoints];
};

// The home page's skin description, in the order 1002, 1019, 1003, 1049, 1010, 1011, 1012,
// 1013, 1014.
struct QzSkinDescription
{
    QzSkinButtonRecord buttons[kQzSkinButtonCount];
};

// Fills the description; 1 on success, 0 when it is null.
int Init_Resource(QzSkinDescription* description);
// Releases what Init_Resource took (it takes nothing: the data is static).
void Destroy_Resource();
// The encoded (PNG) bytes of a bitmap or icon by number; 1 when found, else 0 and null/0 out.
int QzThemeResource(int kind, int id, const unsigned char** data, unsigned* size);

} // extern "C"
