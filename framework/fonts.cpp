#include "framework/fonts.h"

#include <map>

#include <QApplication>
#include <QFontDatabase>
#include <QGuiApplication>

#include "platform/debug.h"

namespace qz::framework {
namespace {

struct Preference
{
    QStringList names;
    QStringList latin;  // most wanted first
    QStringList hangul; // most wanted first
};

const QStringList& latinFaces()
{
    static const QStringList faces = {QStringLiteral("DejaVu Sans"),
                                      QStringLiteral("Liberation Sans")};
    return faces;
}

const std::vector<Preference>& preferences()
{
    static const std::vector<Preference> table = {
        {{QStringLiteral(u"굴림"), QStringLiteral("Gulim"), QStringLiteral(u"돋음"),
          QStringLiteral(u"돋움"), QStringLiteral("Dotum")},
         latinFaces(),
         {QStringLiteral("NanumGothic"), QStringLiteral("NanumBarunGothic")}},
        {{QStringLiteral(u"휴먼편지체")},
         latinFaces(),
         {QStringLiteral("Nanum Pen Script"), QStringLiteral("Nanum Brush Script"),
          QStringLiteral("NanumMyeongjo"), QStringLiteral("NanumGothic")}},
        {{QStringLiteral("Microsoft Sans Serif")},
         latinFaces(),
         {QStringLiteral("NanumGothic"), QStringLiteral("NanumBarunGothic")}},
    };
    return table;
}

// The Windows name (case-insensitive) -> the installed families, as last installed.
std::map<QString, QStringList>& mapped()
{
    static auto* table = new std::map<QString, QStringList>;
    return *table;
}

// The first installed family of a list. hasFamily knows a family by every name it has, where
// families() lists only the name of the current language.
QString firstInstalled(const QStringList& wanted)
{
    for (const QString& family : wanted)
        if (QFontDatabase::hasFamily(family))
            return family;
    return {};
}

} // namespace

std::vector<FontSubstitution> installFontSubstitutions()
{
    std::vector<FontSubstitution> installed;
    if (!QGuiApplication::instance()) {
        debug::output("fonts: no application object yet; Windows font names stay unmapped");
        return installed;
    }
    mapped().clear();
    for (const Preference& preference : preferences()) {
        QStringList families;
        if (const QString latin = firstInstalled(preference.latin); !latin.isEmpty())
            families << latin;
        const QString hangul = firstInstalled(preference.hangul);
        if (!hangul.isEmpty())
            families << hangul;
        // Hangul a handwriting face lacks still comes from NanumGothic.
        if (hangul != QStringLiteral("NanumGothic") &&
            QFontDatabase::hasFamily(QStringLiteral("NanumGothic")))
            families << QStringLiteral("NanumGothic");
        for (const QString& name : preference.names) {
            QFont::removeSubstitutions(name);
            if (!families.isEmpty())
                QFont::insertSubstitutions(name, families);
            mapped()[name.toCaseFolded()] = families;
            installed.push_back({name, families});
        }
        if (hangul.isEmpty())
            debug::output("fonts: no installed Korean face for " +
                          preference.names.front().toStdString() + " (install fonts-nanum)");
    }
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        QApplication::setFont(windowsFont(QStringLiteral(u"굴림"), 12));
    return installed;
}

QFont windowsFont(const QString& face, int pixelHeight, bool bold)
{
    QFont font(face);
    // A family list, not a substitution: Qt asks the later families of a list for the glyphs
    // the first lacks, but takes only the first substitute of a name.
    if (const auto found = mapped().find(face.toCaseFolded());
        found != mapped().end() && !found->second.isEmpty())
        font.setFamilies(found->second);
    font.setPixelSize(pixelHeight > 0 ? pixelHeight : 12);
    font.setBold(bold);
    return font;
}

} // namespace qz::framework
