/*
 * Serves the skin from static tables through C calls: one copies the home tiles into a
 * caller-owned description, the other looks up an encoded image by kind and number. Neither keeps
 * state, so calls need no order.
 */
#include "components/Theme000/theme000.h"

#include <algorithm>

#include "components/Theme000/theme_data.h"
#include "resources/skin/home_tiles.h"

extern "C" {

__attribute__((visibility("default"))) int Init_Resource(QzSkinDescription* description)
{
    if (!description)
        return 0;
    *description = QzSkinDescription{};
    for (std::size_t i = 0; i < qz::skin::kHomeTiles.size(); ++i) {
        const qz::skin::HomeTile& tile = qz::skin::kHomeTiles[i];
        QzSkinButtonRecord& record = description->buttons[i];
        record.controlId = tile.controlId;
        record.normal = tile.normal;
        record.pressed = tile.pressed;
        record.hover = tile.hover;
        record.disabled = tile.normal;
        record.focus = 0;
        const auto outline = qz::skin::tileOutline(tile.width, tile.height);
        static_assert(outline.size() <= kQzSkinMaxPoints);
        // Points past this count stay zero from the reset above, so readers must stop at
        // pointCount.
        record.pointCount = static_cast<std::int32_t>(outline.size());
        for (std::size_t p = 0; p < outline.size(); ++p)
            record.points[p] = {outline[p].x, outline[p].y};
    }
    return 1;
}

__attribute__((visibility("default"))) void Destroy_Resource() {}

__attribute__((visibility("default"))) int
QzThemeResource(int kind, int id, const unsigned char** data, unsigned* size)
{
    // Either output pointer may be null, so a caller can ask for the size alone.
    if (data)
        *data = nullptr;
    if (size)
        *size = 0;
    const qz::theme::ThemeEntry* begin = qz::theme::kThemeEntries;
    const qz::theme::ThemeEntry* end = begin + qz::theme::kThemeEntryCount;
    // Binary search needs the table sorted by kind, then id: {0, 900} comes before {1, 5}.
    const auto* it = std::lower_bound(begin, end, std::pair{kind, id}, [](const auto& e, auto key) {
        return std::pair{e.kind, e.id} < key;
    });
    // A missing key lands on the next larger entry or the end, hence the equality check.
    if (it == end || it->kind != kind || it->id != id)
        return 0;
    if (data)
        *data = it->data;
    if (size)
        *size = it->size;
    return 1;
}

} // extern "C"
