#pragma once
// The table of encoded pictures that the skin generator writes at build time.

namespace qz::theme {

struct ThemeEntry
{
    int kind;
    int id;
    const unsigned char* data;
    unsigned size;
};

// Sorted by kind, then number.
extern const ThemeEntry kThemeEntries[];
extern const unsigned kThemeEntryCount;

} // namespace qz::theme
