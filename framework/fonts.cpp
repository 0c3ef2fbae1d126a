#include "framework/fonts.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QStringList>

#include "platform/debug.h"

namespace qz::framework {
namespace {

struct Preference
{
    QStringList names;
    QStringList families; // most wanted first
};

const std::vector<Preference>& preferences()
{
    static const std::vector<Preference> table = {
        {{QStringLiteral(u"굴림"), QStringLiteral("Gulim"), QStringLiteral(u"돋음"),
          QStringLiteral(u"돋움"), QStringLiteral("Dotum")},
         {QStringLiteral("NanumGothic"), QStringLiteral("NanumBarunGothic")}},
        {{QStringLiteral(u"휴먼편지체")},
         {QStringLiteral("Nanum Pen Script"), QStringLiteral("Nanum Brush Script"),
          QStringLiteral("NanumMyeongjo"), QStringLiteral("NanumGothic")}},
        {{QStringLiteral("Microsoft Sans Serif")},
         {QStringLiteral("DejaVu Sans"), QStringLiteral("NanumGothic")}},
    };
    return table;
}

} // namespace

std::vector<FontSubstitution> installFontSubstitutions()
{
    std::vector<FontSubstitution> installed;
    if (!QGuiApplication::instance()) {
        debug::output("fonts: no application object yet; Windows font names stay unmapped");
        return installed;
    }
    const QStringList available = QFontDatabase::families();
    for (const Preference& preference : preferences()) {
        QStringList present;
        for (const QString& family : preference.families)
            if (available.contains(family, Qt::CaseInsensitive))
                present.push_back(family);
        // Hangul the chosen face lacks comes from NanumGothic.
        const QString hangul = QStringLiteral("NanumGothic");
        if (!present.contains(hangul) && available.contains(hangul, Qt::CaseInsensitive))
            present.push_back(hangul);
        for (const QString& name : preference.names) {
            QFont::removeSubstitutions(name);
            if (!present.isEmpty())
                QFont::insertSubstitutions(name, present);
            installed.push_back({name, present.isEmpty() ? QString() : present.front()});
        }
        if (present.isEmpty())
            debug::output("fonts: no installed face for " + preference.names.front().toStdString() +
                          " (install fonts-nanum)");
    }
    return installed;
}

QFont windowsFont(const QString& face, int pixelHeight, bool bold)
{
    QFont font(face);
    font.setPixelSize(pixelHeight > 0 ? pixelHeight : 12);
    font.setBold(bold);
    return font;
}

} // namespace qz::framework
