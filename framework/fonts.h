#pragma once
// The Windows font names of the windows, mapped to the Korean faces installed on Linux.

#include <vector>

#include <QFont>
#include <QString>

namespace qz::framework {

// One Windows face name and the installed family it now stands for (empty when none was found).
struct FontSubstitution
{
    QString windowsName;
    QString family;
};

// Maps "굴림", "Gulim", "돋음", "돋움" and "Dotum" to NanumGothic, "휴먼편지체" to a
// handwriting-like Nanum face (Nanum Pen Script or Nanum Brush Script, else NanumMyeongjo) and
// "Microsoft Sans Serif" to a sans face (DejaVu Sans, else NanumGothic), each followed by the
// Nanum faces for glyphs it lacks. Needs the application object; may be called again.
std::vector<FontSubstitution> installFontSubstitutions();

// The font a window asks for by face name, character height in pixels and weight.
QFont windowsFont(const QString& face, int pixelHeight, bool bold = false);

} // namespace qz::framework
