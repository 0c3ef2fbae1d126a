#pragma once
// The Windows font names of the windows, mapped to the faces installed on Linux: Latin text in a
// Latin face first, Hangul from a Korean face. The Korean faces draw Latin punctuation poorly at
// the windows' small sizes (a dot in a file name looks like a comma), so no Korean face is ever
// asked first for Latin text.

#include <vector>

#include <QFont>
#include <QString>
#include <QStringList>

namespace qz::framework {

// One Windows face name and the installed families it now stands for, in the order they are
// asked for a glyph (empty when none was found).
struct FontSubstitution
{
    QString windowsName;
    QStringList families;
    // The first family, or empty.
    QString family() const { return families.value(0); }
};

// Maps "굴림", "Gulim", "돋음", "돋움" and "Dotum" to a Latin sans face (DejaVu Sans, else
// Liberation Sans) followed by NanumGothic; "휴먼편지체" to the Latin face followed by a
// handwriting-like Nanum face (Nanum Pen Script or Nanum Brush Script, else NanumMyeongjo);
// "Microsoft Sans Serif" to the Latin face followed by NanumGothic. Families are looked up by
// any of their names, so a Korean locale (where fontconfig names them "나눔고딕", ...) finds
// them too. Also makes "굴림" 12 pixels the application's default font, so that controls that
// set no font follow the same rule. Needs the application object; may be called again.
std::vector<FontSubstitution> installFontSubstitutions();

// The font a window asks for by face name, character height in pixels and weight: the mapped
// families of that name (Latin face first), or the name itself when it is not mapped.
QFont windowsFont(const QString& face, int pixelHeight, bool bold = false);

} // namespace qz::framework
