// Paints the skin: every numbered bitmap and icon of the front end, in one flat look (light
// surfaces, one calm blue accent, rounded cards), written as <out>/bitmaps/<id>.png and
// <out>/icons/<id>.png, plus <out>/theme_data.cpp, the table Theme000.so embeds.
//
// Faces of controls that sit on a painted background are cut from that background first, so
// that their corners blend in wherever a window shape or mask is not applied.
#include <cmath>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <utility>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>

#include "resources/skin/home_tiles.h"

namespace {

// Palette.
const QColor kAccent(0x2F, 0x6F, 0xEB);
const QColor kAccentHover(0x4A, 0x83, 0xF0);
const QColor kAccentDark(0x1F, 0x56, 0xC8);
const QColor kAccentSoft(0xEA, 0xF1, 0xFE);
const QColor kAccentSofter(0xF5, 0xF9, 0xFF);
const QColor kCanvas(0xF1, 0xF4, 0xF8);
const QColor kSurface(0xFF, 0xFF, 0xFF);
const QColor kLine(0xDC, 0xE2, 0xEA);
const QColor kInk(0x1F, 0x29, 0x37);
const QColor kMuted(0x6B, 0x72, 0x80);
const QColor kNavy(0x1B, 0x26, 0x3B);
const QColor kGreen(0x16, 0xA3, 0x4A);
const QColor kGreenSoft(0xE8, 0xF7, 0xEE);
const QColor kGrey(0x9A, 0xA3, 0xAF);

enum class State { Normal, Hover, Pressed, Disabled };

// Kinds of the embedded table (as Theme000.so's lookup numbers them).
constexpr int kBitmap = 0;
constexpr int kIcon = 1;

QFont uiFont(int pixels, bool bold)
{
    QFont font;
    font.setFamilies({QStringLiteral("NanumSquareRound"), QStringLiteral("NanumGothic")});
    font.setPixelSize(pixels);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

QImage canvas(int width, int height, QColor fill)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(fill);
    return image;
}

void begin(QPainter& painter)
{
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
}

void card(QPainter& painter, const QRectF& rect, qreal radius, QColor fill, QColor border,
          bool shadow = true)
{
    painter.save();
    if (shadow) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(15, 23, 42, 14));
        painter.drawRoundedRect(rect.translated(0, 1.5), radius, radius);
    }
    painter.setBrush(fill);
    painter.setPen(border.isValid() ? QPen(border, 1) : QPen(Qt::NoPen));
    painter.drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    painter.restore();
}

void text(QPainter& painter, const QRectF& rect, const QString& value, const QFont& font,
          QColor colour, int align = Qt::AlignLeft | Qt::AlignVCenter)
{
    painter.save();
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(rect, align, value);
    painter.restore();
}

QPen stroke(QColor colour, qreal width)
{
    return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// Icons: simple line drawings in a square box.
using Icon = std::function<void(QPainter&, const QRectF&, QColor)>;

void shieldPath(QPainterPath& path, const QRectF& b)
{
    const qreal w = b.width(), h = b.height();
    path.moveTo(b.left() + w * 0.5, b.top());
    path.lineTo(b.right(), b.top() + h * 0.16);
    path.cubicTo(b.right(), b.top() + h * 0.62, b.left() + w * 0.78, b.top() + h * 0.86,
                 b.left() + w * 0.5, b.bottom());
    path.cubicTo(b.left() + w * 0.22, b.top() + h * 0.86, b.left(), b.top() + h * 0.62, b.left(),
                 b.top() + h * 0.16);
    path.closeSubpath();
}

void iconShield(QPainter& p, const QRectF& b, QColor c)
{
    const QRectF s =
        b.adjusted(b.width() * 0.14, b.height() * 0.08, -b.width() * 0.14, -b.height() * 0.06);
    QPainterPath path;
    shieldPath(path, s);
    p.setPen(stroke(c, b.width() * 0.08));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
    QPainterPath check;
    check.moveTo(s.left() + s.width() * 0.3, s.top() + s.height() * 0.5);
    check.lineTo(s.left() + s.width() * 0.45, s.top() + s.height() * 0.64);
    check.lineTo(s.left() + s.width() * 0.72, s.top() + s.height() * 0.36);
    p.drawPath(check);
}

void iconMagnifier(QPainter& p, const QRectF& b, QColor c)
{
    const qreal w = b.width();
    p.setPen(stroke(c, w * 0.09));
    p.setBrush(Qt::NoBrush);
    const QRectF lens(b.left() + w * 0.14, b.top() + w * 0.14, w * 0.52, w * 0.52);
    p.drawEllipse(lens);
    p.drawLine(QPointF(lens.right() - w * 0.06, lens.bottom() - w * 0.06),
               QPointF(b.left() + w * 0.86, b.top() + w * 0.86));
}

void iconBolt(QPainter& p, const QRectF& b, QColor c)
{
    const qreal w = b.width(), x = b.left(), y = b.top();
    QPainterPath path;
    path.moveTo(x + w * 0.58, y + w * 0.08);
    path.lineTo(x + w * 0.24, y + w * 0.56);
    path.lineTo(x + w * 0.48, y + w * 0.56);
    path.lineTo(x + w * 0.40, y + w * 0.92);
    path.lineTo(x + w * 0.76, y + w * 0.42);
    path.lineTo(x + w * 0.52, y + w * 0.42);
    path.closeSubpath();
    p.setPen(stroke(c, w * 0.06));
    p.setBrush(c);
    p.drawPath(path);
}

void iconRefresh(QPainter& p, const QRectF& b, QColor c)
{
    const qreal w = b.width();
    const QRectF r = b.adjusted(w * 0.18, w * 0.18, -w * 0.18, -w * 0.18);
    p.setPen(stroke(c, w * 0.09));
    p.setBrush(Qt::NoBrush);
    p.drawArc(r, 20 * 16, 150 * 16);
    p.drawArc(r, 200 * 16, 150 * 16);
    // Arrow heads at the arcs' ends.
    const QPointF centre = r.center();
    const qreal radius = r.width() / 2;
    for (const qreal angle : {170.0, 350.0}) {
        const qreal a = qDegreesToRadians(angle);
        const QPointF tip(centre.x() + radius * std::cos(a), centre.y() - radius * std::sin(a));
        const qreal s = w * 0.14;
        const qreal dir = angle < 180 ? 1 : -1;
        p.drawLine(tip, tip + QPointF(-s * dir, -s * 0.2 * dir));
        p.drawLine(tip, tip + QPointF(s * 0.2 * dir, -s * dir));
    }
}

void iconPower(QPainter& p, const QRectF& b, QColor c)
{
    const qreal w = b.width();
    const QRectF r = b.adjusted(w * 0.16, w * 0.2, -w * 0.16, -w * 0.12);
    p.setPen(stroke(c, w * 0.09));
    p.setBrush(Qt::NoBrush);
    p.drawArc(r, 125 * 16, 290 * 16);
    p.drawLine(QPointF(b.center().x(), b.top() + w * 0.1),
               QPointF(b.center().x(), b.top() + w * 0.5));
}

void iconLock(QPainter& p, const QRectF& b, QColor c)
{
    const qreal w = b.width();
    p.setPen(stroke(c, w * 0.08));
    p.setBrush(Qt::NoBrush);
    const QRectF body(b.left() + w * 0.2, b.top() + w * 0.44, w * 0.6, w * 0.44);
    p.drawRoundedRect(body, w * 0.08, w * 0.08);
    const QRectF shackle(b.left() + w * 0.32, b.top() + w * 0.12, w * 0.36, w * 0.5);
    p.drawArc(shackle, 0, 180 * 16);
    p.drawLine(QPointF(shackle.left(), shackle.center().y()), QPointF(shackle.left(), body.top()));
    p.drawLine(QPointF(shackle.right(), shackle.center().y()),
               QPointF(shackle.right(), body.top()));
    p.setBrush(c);
    p.drawEllipse(QPointF(body.center().x(), body.center().y()), w * 0.04, w * 0.04);
}

void iconClock(QPainter& p, const QRectF& b, QColor c)
{
    const qreal w = b.width();
    p.setPen(stroke(c, w * 0.08));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(b.adjusted(w * 0.14, w * 0.14, -w * 0.14, -w * 0.14));
    const QPointF centre = b.center();
    p.drawLine(centre, centre + QPointF(0, -w * 0.22));
    p.drawLine(centre, centre + QPointF(w * 0.16, w * 0.1));
}

void iconMonitor(QPainter& p, const QRectF& b, QColor c)
{
    const qreal w = b.width();
    p.setPen(stroke(c, w * 0.08));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(b.left() + w * 0.12, b.top() + w * 0.16, w * 0.76, w * 0.5), w * 0.06,
                      w * 0.06);
    p.drawLine(QPointF(b.center().x(), b.top() + w * 0.66),
               QPointF(b.center().x(), b.top() + w * 0.8));
    p.drawLine(QPointF(b.left() + w * 0.32, b.top() + w * 0.82),
               QPointF(b.left() + w * 0.68, b.top() + w * 0.82));
}

void iconStartup(QPainter& p, const QRectF& b, QColor c)
{
    const qreal w = b.width(), x = b.left(), y = b.top();
    p.setPen(stroke(c, w * 0.08));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(x + w * 0.14, y + w * 0.14, w * 0.72, w * 0.72), w * 0.1, w * 0.1);
    QPainterPath play;
    play.moveTo(x + w * 0.42, y + w * 0.34);
    play.lineTo(x + w * 0.66, y + w * 0.5);
    play.lineTo(x + w * 0.42, y + w * 0.66);
    play.closeSubpath();
    p.setBrush(c);
    p.drawPath(play);
}

void iconRestore(QPainter& p, const QRectF& b, QColor c)
{
    const qreal w = b.width();
    const QRectF r = b.adjusted(w * 0.16, w * 0.16, -w * 0.16, -w * 0.16);
    p.setPen(stroke(c, w * 0.08));
    p.setBrush(Qt::NoBrush);
    p.drawArc(r, 200 * 16, -300 * 16);
    const qreal a = qDegreesToRadians(200.0);
    const QPointF tip(r.center().x() + r.width() / 2 * std::cos(a),
                      r.center().y() - r.height() / 2 * std::sin(a));
    p.drawLine(tip, tip + QPointF(-w * 0.02, -w * 0.16));
    p.drawLine(tip, tip + QPointF(w * 0.15, -w * 0.04));
    p.drawLine(r.center(), r.center() + QPointF(0, -w * 0.16));
    p.drawLine(r.center(), r.center() + QPointF(w * 0.12, w * 0.06));
}

void iconDocument(QPainter& p, const QRectF& b, QColor c)
{
    const qreal w = b.width(), x = b.left(), y = b.top();
    p.setPen(stroke(c, w * 0.08));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(x + w * 0.22, y + w * 0.12, w * 0.56, w * 0.76), w * 0.08, w * 0.08);
    for (int i = 0; i < 3; ++i)
        p.drawLine(QPointF(x + w * 0.34, y + w * (0.34 + 0.14 * i)),
                   QPointF(x + w * (i == 2 ? 0.54 : 0.66), y + w * (0.34 + 0.14 * i)));
}

void iconTarget(QPainter& p, const QRectF& b, QColor c)
{
    const qreal w = b.width();
    p.setPen(stroke(c, w * 0.08));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(b.adjusted(w * 0.14, w * 0.22, -w * 0.14, -w * 0.22), w * 0.08, w * 0.08);
    p.drawLine(QPointF(b.left() + w * 0.14, b.top() + w * 0.38),
               QPointF(b.right() - w * 0.14, b.top() + w * 0.38));
}

void iconHome(QPainter& p, const QRectF& b, QColor c)
{
    const qreal w = b.width(), x = b.left(), y = b.top();
    p.setPen(stroke(c, w * 0.08));
    p.setBrush(Qt::NoBrush);
    QPainterPath roof;
    roof.moveTo(x + w * 0.12, y + w * 0.48);
    roof.lineTo(x + w * 0.5, y + w * 0.14);
    roof.lineTo(x + w * 0.88, y + w * 0.48);
    p.drawPath(roof);
    QPainterPath walls;
    walls.moveTo(x + w * 0.24, y + w * 0.4);
    walls.lineTo(x + w * 0.24, y + w * 0.86);
    walls.lineTo(x + w * 0.76, y + w * 0.86);
    walls.lineTo(x + w * 0.76, y + w * 0.4);
    p.drawPath(walls);
    p.drawLine(QPointF(x + w * 0.44, y + w * 0.86), QPointF(x + w * 0.44, y + w * 0.64));
    p.drawLine(QPointF(x + w * 0.56, y + w * 0.86), QPointF(x + w * 0.56, y + w * 0.64));
    p.drawLine(QPointF(x + w * 0.44, y + w * 0.64), QPointF(x + w * 0.56, y + w * 0.64));
}

void chevron(QPainter& p, const QRectF& b, QColor c, bool right)
{
    const qreal w = b.width();
    p.setPen(stroke(c, w * 0.1));
    p.setBrush(Qt::NoBrush);
    const qreal dx = right ? 1 : -1;
    const QPointF m = b.center() + QPointF(dx * w * 0.1, 0);
    p.drawLine(m, m + QPointF(-dx * w * 0.22, -w * 0.24));
    p.drawLine(m, m + QPointF(-dx * w * 0.22, w * 0.24));
}

// An icon inside a soft circle.
void badge(QPainter& p, const QRectF& b, const Icon& icon, QColor circle, QColor colour)
{
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(circle);
    p.drawEllipse(b);
    const qreal inset = b.width() * 0.2;
    icon(p, b.adjusted(inset, inset, -inset, -inset), colour);
    p.restore();
}

class Skin
{
public:
    explicit Skin(QString folder) : m_folder(std::move(folder)) {}

    void add(int kind, int id, const QImage& image)
    {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, "PNG") || m_entries.count({kind, id})) {
            std::fprintf(stderr, "skin: cannot add %s %d\n", kind == kBitmap ? "bitmap" : "icon",
                         id);
            m_ok = false;
            return;
        }
        m_entries.emplace(std::pair{kind, id}, bytes);
        const QString sub = kind == kBitmap ? QStringLiteral("bitmaps") : QStringLiteral("icons");
        QDir().mkpath(m_folder + '/' + sub);
        QFile file(QStringLiteral("%1/%2/%3.png").arg(m_folder, sub).arg(id));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
            std::fprintf(stderr, "skin: cannot write %s\n", qPrintable(file.fileName()));
            m_ok = false;
        }
    }

    void bitmap(int id, const QImage& image) { add(kBitmap, id, image); }
    void icon(int id, const QImage& image) { add(kIcon, id, image); }

    // The embedded table, written whole or not at all.
    bool writeTable() const
    {
        if (!m_ok)
            return false;
        QByteArray out = "// Written by the skin generator; do not edit.\n"
                         "#include \"components/Theme000/theme_data.h\"\n\n"
                         "namespace qz::theme {\nnamespace {\n";
        int index = 0;
        for (const auto& [key, bytes] : m_entries) {
            out += "const unsigned char d" + QByteArray::number(index++) + "[] = {";
            for (int i = 0; i < bytes.size(); ++i) {
                out += (i % 24 == 0) ? "\n" : "";
                out += QByteArray::number(static_cast<unsigned char>(bytes[i])) + ',';
            }
            out += "};\n";
        }
        out += "} // namespace\n\nconst ThemeEntry kThemeEntries[] = {\n";
        index = 0;
        for (const auto& [key, bytes] : m_entries) {
            const QByteArray name = "d" + QByteArray::number(index++);
            out += "    {" + QByteArray::number(key.first) + ", " + QByteArray::number(key.second) +
                   ", " + name + ", sizeof " + name + "},\n";
        }
        out += "};\nconst unsigned kThemeEntryCount = " + QByteArray::number(index) +
               ";\n\n} // namespace qz::theme\n";
        QSaveFile file(m_folder + QStringLiteral("/theme_data.cpp"));
        return file.open(QIODevice::WriteOnly) && file.write(out) == out.size() && file.commit();
    }

private:
    QString m_folder;
    std::map<std::pair<int, int>, QByteArray> m_entries;
    bool m_ok = true;
};

// --- Main window ------------------------------------------------------------------------------

constexpr int kWindowWidth = 681;
constexpr int kWindowHeight = 551;
constexpr int kTitleHeight = 27;
constexpr int kStatusTop = 523;

QImage mainBackground()
{
    QImage image = canvas(kWindowWidth, kWindowHeight, kCanvas);
    QPainter p(&image);
    begin(p);
    p.fillRect(QRect(0, 0, kWindowWidth, kTitleHeight), kAccent);
    iconShield(p, QRectF(8, 4, 19, 19), Qt::white);
    text(p, QRectF(32, 0, 300, kTitleHeight), QStringLiteral("BrevanthorixFree"), uiFont(13, true),
         Qt::white);
    text(p, QRectF(160, 1, 200, kTitleHeight), QStringLiteral("무료 백신 · PC 관리"),
         uiFont(11, false), QColor(255, 255, 255, 190));
    p.fillRect(QRect(0, kStatusTop, kWindowWidth, kWindowHeight - kStatusTop), kNavy);
    p.fillRect(QRect(0, kStatusTop, kWindowWidth, 1), QColor(0x2C, 0x3A, 0x55));
    return image;
}

// A 13 x 13 title-bar button: a light glyph, with a soft disc while hovered.
QImage titleButton(const QImage& background, QPoint at, bool close, bool hover)
{
    QImage image = background.copy(QRect(at, QSize(13, 13)));
    QPainter p(&image);
    begin(p);
    if (hover) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 60));
        p.drawRoundedRect(QRectF(0, 0, 13, 13), 3, 3);
    }
    p.setPen(stroke(Qt::white, 1.6));
    if (close) {
        p.drawLine(QPointF(3.5, 3.5), QPointF(9.5, 9.5));
        p.drawLine(QPointF(9.5, 3.5), QPointF(3.5, 9.5));
    } else {
        p.drawLine(QPointF(3, 9), QPointF(10, 9));
    }
    return image;
}

// A pill with a caption, cut from its background.
QImage pill(const QImage& background, QRect rect, const QString& caption, QColor fill,
            QColor border, QColor ink, int pixels = 11)
{
    QImage image = background.copy(rect);
    QPainter p(&image);
    begin(p);
    const QRectF r(0, 0, rect.width(), rect.height());
    card(p, r, rect.height() / 2.0, fill, border, false);
    text(p, r, caption, uiFont(pixels, true), ink, Qt::AlignCenter);
    return image;
}

// --- Home page and page host ------------------------------------------------------------------

constexpr int kPageWidth = 681;
constexpr int kPageHeight = 495;

void pageHeader(QPainter& p)
{
    p.fillRect(QRect(0, 0, kPageWidth, 31), kSurface);
    p.fillRect(QRect(0, 31, kPageWidth, 1), kLine);
    text(p, QRectF(400, 0, 268, 31), QStringLiteral("안전한 PC, 가벼운 보호"), uiFont(11, false),
         kMuted, Qt::AlignRight | Qt::AlignVCenter);
}

void noticeStrip(QPainter& p)
{
    card(p, QRectF(10, 470, 661, 22), 11, kSurface, kLine, false);
    p.setPen(Qt::NoPen);
    p.setBrush(kAccentSoft);
    p.drawRoundedRect(QRectF(14, 473, 32, 16), 8, 8);
    text(p, QRectF(14, 473, 32, 16), QStringLiteral("공지"), uiFont(10, true), kAccent,
         Qt::AlignCenter);
}

QImage homeBackground()
{
    QImage image = canvas(kPageWidth, kPageHeight, kCanvas);
    QPainter p(&image);
    begin(p);
    pageHeader(p);
    // Hero card; its shield is a face of its own (heroShield), drawn by the home page in the
    // state of real-time protection.
    card(p, QRectF(8, 38, 665, 140), 12, kSurface, kLine);
    text(p, QRectF(146, 62, 300, 30), QStringLiteral("BrevanthorixFree"), uiFont(24, true), kInk);
    text(p, QRectF(146, 96, 300, 20), QStringLiteral("바이러스 검사부터 PC 관리까지, 무료로"),
         uiFont(13, false), kMuted);
    int x = 146;
    for (const QString& chip : {QStringLiteral("실시간 감시"), QStringLiteral("악성코드 치료"),
                                QStringLiteral("PC 최적화")}) {
        const int width = 74;
        p.setPen(Qt::NoPen);
        p.setBrush(kAccentSoft);
        p.drawRoundedRect(QRectF(x, 128, width, 22), 11, 11);
        text(p, QRectF(x, 128, width, 22), chip, uiFont(11, true), kAccent, Qt::AlignCenter);
        x += width + 8;
    }
    noticeStrip(p);
    return image;
}

enum class Protection { On, Off, Unavailable };

// The hero card's shield in a protection state, over the home background: a blue shield with a
// check mark (on), a grey one with an exclamation mark (off), a pale one with a dash
// (unavailable), and the state in words under it.
QImage heroShield(const QImage& background, Protection state)
{
    const qz::skin::HeroShield& place = qz::skin::kHeroShield;
    QImage image = background.copy(QRect(place.left, place.top, place.width, place.height));
    QPainter p(&image);
    begin(p);
    const QRectF body(16, 8, 84, 100);
    QPainterPath shield;
    shieldPath(shield, body);
    p.setPen(Qt::NoPen);
    if (state == Protection::On) {
        QLinearGradient glow(body.topLeft(), body.bottomRight());
        glow.setColorAt(0, kAccentHover);
        glow.setColorAt(1, kAccentDark);
        p.setBrush(glow);
    } else {
        p.setBrush(state == Protection::Off ? kGrey : QColor(0xD5, 0xDA, 0xE1));
    }
    p.drawPath(shield);
    p.setPen(stroke(Qt::white, 8));
    p.setBrush(Qt::NoBrush);
    QPainterPath mark;
    switch (state) {
    case Protection::On:
        mark.moveTo(38, 58);
        mark.lineTo(53, 73);
        mark.lineTo(80, 44);
        p.drawPath(mark);
        break;
    case Protection::Off:
        p.drawLine(QPointF(58, 34), QPointF(58, 64));
        p.setBrush(Qt::white);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(58, 80), 5, 5);
        break;
    case Protection::Unavailable:
        p.drawLine(QPointF(40, 58), QPointF(76, 58));
        break;
    }
    const QString caption = state == Protection::On    ? QStringLiteral("보호 중")
                            : state == Protection::Off ? QStringLiteral("보호 꺼짐")
                                                       : QStringLiteral("사용할 수 없음");
    text(p, QRectF(0, 110, place.width, 18), caption, uiFont(12, true),
         state == Protection::On ? kAccent : kMuted, Qt::AlignCenter);
    return image;
}

struct TileLook
{
    QString title;
    QString subtitle;
    Icon icon;
    bool primary = false;
};

// Colours of a card in a state.
struct CardColours
{
    QColor fill, border, ink, muted, circle, glyph;
};

CardColours cardColours(bool primary, State state)
{
    if (primary) {
        const QColor fill = state == State::Hover     ? kAccentHover
                            : state == State::Pressed ? kAccentDark
                                                      : kAccent;
        return {fill,     fill, Qt::white, QColor(255, 255, 255, 215), QColor(255, 255, 255, 46),
                Qt::white};
    }
    switch (state) {
    case State::Hover:
        return {kAccentSofter, kAccent, kInk, kMuted, kAccentSoft, kAccent};
    case State::Pressed:
        return {kAccentSoft, kAccent, kAccentDark, kMuted, kSurface, kAccent};
    case State::Disabled:
        return {kSurface, kLine, kGrey, kGrey, kCanvas, kGrey};
    case State::Normal:
        break;
    }
    return {kSurface, kLine, kInk, kMuted, kAccentSoft, kAccent};
}

QRectF tileCard(const qz::skin::HomeTile& tile)
{
    const qreal g = qz::skin::kTileGap;
    return QRectF(g, g, tile.width - 2 * g, tile.height - 2 * g);
}

constexpr qreal kCardRadius = 12; // stays inside the outline's cut corners

QImage tileFace(const QImage& background, const qz::skin::HomeTile& tile, const TileLook& look,
                State state)
{
    QImage image = background.copy(QRect(tile.left, tile.top, tile.width, tile.height));
    QPainter p(&image);
    begin(p);
    const CardColours c = cardColours(look.primary, state);
    const QRectF r = tileCard(tile);
    card(p, r, kCardRadius, c.fill, c.border, state != State::Pressed);
    if (state == State::Pressed)
        p.translate(0, 1);
    const qreal w = r.width(), h = r.height();
    if (h >= 150) {
        // Large: badge, title and a line of help, with a "start" hint.
        badge(p, QRectF(r.left() + 20, r.top() + 20, 56, 56), look.icon, c.circle, c.glyph);
        text(p, QRectF(r.left() + 20, r.top() + 88, w - 40, 28), look.title, uiFont(20, true),
             c.ink);
        text(p, QRectF(r.left() + 20, r.top() + 116, w - 40, 18), look.subtitle, uiFont(12, false),
             c.muted);
        text(p, QRectF(r.left() + 20, r.bottom() - 30, w - 40, 18), QStringLiteral("시작하기  ›"),
             uiFont(12, true), look.primary ? c.ink : kAccent);
    } else if (h >= 100 && w >= 160) {
        // Medium: badge on the left, texts beside it (tighter on a narrow tile).
        const bool narrow = w < 200;
        const qreal size = narrow ? 40 : 48, pad = narrow ? 14 : 18;
        const qreal x = r.left() + pad + size + 12;
        badge(p, QRectF(r.left() + pad, r.top() + (h - size) / 2, size, size), look.icon, c.circle,
              c.glyph);
        text(p, QRectF(x, r.top() + h / 2 - 22, r.right() - x - 4, 24), look.title,
             uiFont(narrow ? 14 : 16, true), c.ink);
        text(p, QRectF(x, r.top() + h / 2 + 2, r.right() - x - 4, 18), look.subtitle,
             uiFont(11, false), c.muted);
    } else if (h >= 80) {
        // Small: badge above a centred title.
        badge(p, QRectF(r.center().x() - 21, r.top() + 14, 42, 42), look.icon, c.circle, c.glyph);
        text(p, QRectF(r.left() + 4, r.top() + 62, w - 8, 22), look.title, uiFont(14, true), c.ink,
             Qt::AlignCenter);
    } else {
        // Low: a compact row.
        badge(p, QRectF(r.left() + 14, r.top() + (h - 38) / 2, 38, 38), look.icon, c.circle,
              c.glyph);
        text(p, QRectF(r.left() + 62, r.top() + h / 2 - 18, w - 68, 20), look.title,
             uiFont(14, true), c.ink);
        text(p, QRectF(r.left() + 62, r.top() + h / 2 + 1, w - 68, 16), look.subtitle,
             uiFont(11, false), c.muted);
    }
    return image;
}

// The real-time protection switch: off (normal, hover) and on (pressed = checked).
QImage protectionFace(const QImage& background, const qz::skin::HomeTile& tile, State state)
{
    QImage image = background.copy(QRect(tile.left, tile.top, tile.width, tile.height));
    QPainter p(&image);
    begin(p);
    const bool on = state == State::Pressed;
    const QRectF r = tileCard(tile);
    const QColor border = on ? kGreen : state == State::Hover ? kAccent : kLine;
    card(p, r, kCardRadius,
         on                      ? kGreenSoft
         : state == State::Hover ? kAccentSofter
                                 : kCanvas,
         border, false);
    badge(p, QRectF(r.left() + 14, r.top() + 14, 40, 40), iconShield, on ? kGreen : kSurface,
          on ? Qt::white : kGrey);
    text(p, QRectF(r.left() + 62, r.top() + 14, r.width() - 70, 20), QStringLiteral("실시간 감시"),
         uiFont(14, true), kInk);
    text(p, QRectF(r.left() + 62, r.top() + 34, r.width() - 70, 18),
         on ? QStringLiteral("PC를 보호하고 있습니다") : QStringLiteral("보호가 꺼져 있습니다"),
         uiFont(11, false), on ? kGreen : kMuted);
    // The switch itself.
    const QRectF track(r.left() + 14, r.bottom() - 40, 52, 26);
    p.setPen(Qt::NoPen);
    p.setBrush(on ? kGreen : QColor(0xC9, 0xD0, 0xDA));
    p.drawRoundedRect(track, 13, 13);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(on ? track.right() - 23 : track.left() + 3, track.top() + 3, 20, 20));
    text(p, QRectF(track.right() + 10, track.top(), 80, track.height()),
         on ? QStringLiteral("켜짐") : QStringLiteral("꺼짐"), uiFont(13, true),
         on ? kGreen : kMuted);
    return image;
}

std::array<TileLook, 9> homeLooks()
{
    return {{
        {QString(), QString(), iconShield, false},
        {QStringLiteral("빠른 검사"), QStringLiteral("시스템 폴더를 빠르게 검사합니다"), iconBolt,
         true},
        {QStringLiteral("정밀 검사"), QStringLiteral("검사할 위치를 골라 검사합니다"),
         iconMagnifier, false},
        {QStringLiteral("업데이트"), QStringLiteral("엔진을 최신으로"), iconRefresh, false},
        {QStringLiteral("절전 관리"), QStringLiteral("쉬는 동안 전기를 아낍니다"), iconPower,
         false},
        {QStringLiteral("개인정보 최적화"), QStringLiteral("사용 흔적 지우기"), iconLock, false},
        {QStringLiteral("스케줄러"), QString(), iconClock, false},
        {QStringLiteral("PC 정보"), QString(), iconMonitor, false},
        {QStringLiteral("시작 프로그램"), QString(), iconStartup, false},
    }};
}

QImage hostBackground()
{
    QImage image = canvas(kPageWidth, kPageHeight, kCanvas);
    QPainter p(&image);
    begin(p);
    pageHeader(p);
    card(p, QRectF(84, 35, 507, 102), 12, kSurface, kLine);
    text(p, QRectF(26, 146, 300, 28), QStringLiteral("기능 화면"), uiFont(13, true), kMuted);
    card(p, QRectF(20, 177, 422, 270), 10, kSurface, kLine);
    card(p, QRectF(448, 179, 204, 264), 10, kSurface, kLine);
    noticeStrip(p);
    return image;
}

QImage navButton(const QImage& background, QRect rect, int kind, State state)
{
    QImage image = background.copy(rect);
    QPainter p(&image);
    begin(p);
    const QRectF r = QRectF(0, 0, rect.width(), rect.height()).adjusted(6, 6, -6, -6);
    const CardColours c = cardColours(false, state);
    if (state != State::Normal)
        card(p, r, 10, c.fill, kAccentSoft, false);
    if (state == State::Pressed)
        p.translate(0, 1);
    if (kind == 1) {
        badge(p, QRectF(r.left() + 16, r.center().y() - 26, 52, 52), iconHome, kAccent, Qt::white);
        text(p, QRectF(r.left() + 82, r.center().y() - 24, r.width() - 90, 26),
             QStringLiteral("홈으로"), uiFont(18, true), kInk);
        text(p, QRectF(r.left() + 82, r.center().y() + 2, r.width() - 90, 20),
             QStringLiteral("메인 화면으로 돌아갑니다"), uiFont(11, false), kMuted);
    } else {
        const bool next = kind == 0;
        const Icon arrow = [next](QPainter& painter, const QRectF& b, QColor colour) {
            chevron(painter, b, colour, next);
        };
        badge(p, QRectF(r.center().x() - 20, r.top() + 14, 40, 40), arrow, c.circle, c.glyph);
        text(p, QRectF(r.left(), r.top() + 60, r.width(), 20),
             next ? QStringLiteral("다음 기능") : QStringLiteral("이전 기능"), uiFont(12, true),
             c.ink, Qt::AlignCenter);
    }
    return image;
}

QImage titleImage(const QImage& background, const QString& caption, const Icon& icon)
{
    QImage image = background.copy(QRect(517, 140, 115, 40));
    QPainter p(&image);
    begin(p);
    const QRectF r(1, 6, 113, 28);
    card(p, r, 14, kAccentSoft, QColor(), false);
    icon(p, QRectF(r.left() + 8, r.top() + 5, 18, 18), kAccent);
    // A longer name takes a smaller size rather than being cut.
    const QRectF place(r.left() + 30, r.top(), r.width() - 34, r.height());
    int pixels = 12;
    while (pixels > 9 &&
           QFontMetricsF(uiFont(pixels, true)).horizontalAdvance(caption) > place.width())
        --pixels;
    text(p, place, caption, uiFont(pixels, true), kAccentDark);
    return image;
}

QImage offlinePicture()
{
    QImage image = canvas(200, 260, kSurface);
    QPainter p(&image);
    begin(p);
    const QRectF b(70, 70, 60, 60);
    p.setPen(Qt::NoPen);
    p.setBrush(kCanvas);
    p.drawEllipse(b.adjusted(-10, -10, 10, 10));
    p.setPen(stroke(kGrey, 4));
    p.setBrush(Qt::NoBrush);
    for (int i = 0; i < 3; ++i) {
        const qreal s = 16 + 14 * i;
        p.drawArc(QRectF(100 - s, 112 - s, 2 * s, 2 * s), 45 * 16, 90 * 16);
    }
    p.setBrush(kGrey);
    p.drawEllipse(QPointF(100, 112), 3, 3);
    p.drawLine(QPointF(74, 78), QPointF(126, 126));
    text(p, QRectF(0, 150, 200, 24), QStringLiteral("오프라인"), uiFont(15, true), kInk,
         Qt::AlignCenter);
    text(p, QRectF(10, 176, 180, 40), QStringLiteral("인터넷에 연결되면\n새 소식을 보여 드립니다"),
         uiFont(11, false), kMuted, Qt::AlignCenter);
    return image;
}

// --- Message box ------------------------------------------------------------------------------

QImage messageBackground()
{
    QImage image = canvas(280, 165, kSurface);
    QPainter p(&image);
    begin(p);
    p.fillRect(QRect(0, 0, 280, 30), kAccent);
    iconShield(p, QRectF(9, 6, 18, 18), Qt::white);
    // The title is the box's own (its caller's caption), drawn by the box.
    p.setPen(kLine);
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(0.5, 0.5, 279, 164));
    p.setPen(Qt::NoPen);
    p.setBrush(kAccentSoft);
    p.drawEllipse(QRectF(122, 38, 36, 36));
    p.setBrush(kAccent);
    p.drawRoundedRect(QRectF(138, 45, 4, 14), 2, 2);
    p.drawEllipse(QRectF(137.5, 62, 5, 5));
    return image;
}

// A dialog button (80 x 26) whose caption the control draws: light, so that any text colour reads.
QImage dialogButton(State state)
{
    QImage image = canvas(80, 26, kSurface);
    QPainter p(&image);
    begin(p);
    const CardColours c = cardColours(false, state);
    const QColor border = state == State::Normal ? QColor(0xC3, 0xCD, 0xDB) : c.border;
    card(p, QRectF(0, 0, 80, 26), 5, c.fill, border, false);
    return image;
}

// --- Icons ------------------------------------------------------------------------------------

QImage shieldIcon(QColor fill, int sweepFrame, bool off)
{
    QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    begin(p);
    QPainterPath path;
    shieldPath(path, QRectF(4, 2, 24, 28));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawPath(path);
    if (off) {
        p.setPen(stroke(Qt::white, 3));
        p.drawLine(QPointF(11, 11), QPointF(21, 21));
        p.drawLine(QPointF(21, 11), QPointF(11, 21));
    } else if (sweepFrame < 0) {
        QPainterPath check;
        check.moveTo(10.5, 16);
        check.lineTo(14.5, 20);
        check.lineTo(21.5, 12);
        p.setPen(stroke(Qt::white, 3));
        p.drawPath(check);
    } else {
        // Update animation: an arc turning in thirds.
        p.setPen(stroke(Qt::white, 3));
        p.drawArc(QRectF(9.5, 9.5, 13, 13), (90 - 120 * sweepFrame) * 16, 240 * 16);
    }
    return image;
}

// --- Other windows: dialogs, pages, tabs, small buttons, state images --------------------------

// A dialog background: white, an accent caption band with a title, a hairline frame.
QImage dialogBackground(int width, int height, int band, const QString& title)
{
    QImage image = canvas(width, height, kSurface);
    QPainter p(&image);
    begin(p);
    p.fillRect(QRect(0, 0, width, band), kAccent);
    iconShield(p, QRectF(10, (band - 18) / 2.0, 18, 18), Qt::white);
    text(p, QRectF(34, 0, width - 44, band), title, uiFont(13, true), Qt::white);
    p.setPen(kLine);
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(0.5, 0.5, width - 1, height - 1));
    return image;
}

// A page of a function (410 x 260) and the list background: plain surfaces.
QImage plainSurface(int width, int height)
{
    return canvas(width, height, kSurface);
}

// A tab (136 x 24): selected tabs are accent-underlined, others muted.
QImage tab(const QString& caption, bool selected)
{
    QImage image = canvas(136, 24, kSurface);
    QPainter p(&image);
    begin(p);
    p.fillRect(QRect(0, 0, 136, 24), selected ? kAccentSoft : kCanvas);
    p.fillRect(QRect(0, 23, 136, 1), kLine);
    if (selected)
        p.fillRect(QRect(8, 21, 120, 3), kAccent);
    p.fillRect(QRect(135, 4, 1, 16), kLine);
    text(p, QRectF(0, 0, 136, 22), caption, uiFont(12, true), selected ? kAccentDark : kMuted,
         Qt::AlignCenter);
    return image;
}

// A small labelled button (74 x 19 and the like) on a white surface.
QImage labelButton(QSize size, const QString& caption, State state, bool danger = false)
{
    QImage image = canvas(size.width(), size.height(), kSurface);
    QPainter p(&image);
    begin(p);
    const QColor ink = danger ? QColor(0xDC, 0x26, 0x26) : kAccentDark;
    const QColor fill = state == State::Normal ? kSurface
                        : danger               ? QColor(0xFE, 0xEC, 0xEC)
                                               : kAccentSoft;
    const QColor border = state == State::Normal ? QColor(0xC3, 0xCD, 0xDB) : ink;
    card(p, QRectF(0, 0, size.width(), size.height()), 4, fill, border, false);
    text(p, QRectF(0, 0, size.width(), size.height()), caption, uiFont(11, true), ink,
         Qt::AlignCenter);
    return image;
}

// The idle-watch switch (50 x 50): off or on.
QImage idleSwitch(bool on)
{
    QImage image = canvas(50, 50, kSurface);
    QPainter p(&image);
    begin(p);
    badge(p, QRectF(3, 3, 44, 44), iconPower, on ? kGreen : kCanvas, on ? Qt::white : kGrey);
    return image;
}

// Notice popups (240 x 23): dark, so that their yellow text reads.
QImage noticePopup(const QString& title)
{
    QImage image = canvas(240, 23, kNavy);
    QPainter p(&image);
    begin(p);
    p.fillRect(QRect(0, 0, 4, 23), kAccent);
    iconShield(p, QRectF(10, 3, 17, 17), Qt::white);
    text(p, QRectF(32, 0, 150, 23), title, uiFont(11, true), Qt::white);
    return image;
}

// State images of lists and trees, 16 x 16 each, white around the boxes.
enum class Box { Blank, Unchecked, Partial, Checked };
QImage stateStrip(std::initializer_list<Box> boxes)
{
    QImage image = canvas(16 * static_cast<int>(boxes.size()), 16, Qt::white);
    QPainter p(&image);
    begin(p);
    int x = 0;
    for (const Box box : boxes) {
        const QRectF r(x + 2.5, 2.5, 11, 11);
        x += 16;
        if (box == Box::Blank)
            continue;
        const bool filled = box != Box::Unchecked;
        p.setPen(QPen(filled ? kAccent : QColor(0x9A, 0xA3, 0xAF), 1));
        p.setBrush(filled ? kAccent : kSurface);
        p.drawRoundedRect(r, 2.5, 2.5);
        p.setPen(stroke(Qt::white, 1.8));
        if (box == Box::Checked) {
            QPainterPath check;
            check.moveTo(r.left() + 2.5, r.top() + 5.5);
            check.lineTo(r.left() + 4.8, r.top() + 8);
            check.lineTo(r.left() + 8.8, r.top() + 3);
            p.drawPath(check);
        } else if (box == Box::Partial) {
            p.drawLine(QPointF(r.left() + 3, r.center().y()),
                       QPointF(r.right() - 3, r.center().y()));
        }
    }
    return image;
}

// --- Small item icons (16 x 16, transparent around the glyph) -----------------------------------

const QColor kDanger(0xDC, 0x26, 0x26);
const QColor kAmber(0xD9, 0x77, 0x06);

QImage smallIcon(const std::function<void(QPainter&)>& draw)
{
    QImage image(16, 16, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    begin(p);
    draw(p);
    return image;
}

void folderGlyph(QPainter& p, QColor line, QColor fill)
{
    QPainterPath path;
    path.moveTo(1.5, 3.5);
    path.lineTo(6, 3.5);
    path.lineTo(7.5, 5);
    path.lineTo(14.5, 5);
    path.lineTo(14.5, 13.5);
    path.lineTo(1.5, 13.5);
    path.closeSubpath();
    p.setPen(stroke(line, 1));
    p.setBrush(fill);
    p.drawPath(path);
}

// The result tree's images, by the role of their line.
QImage treeIcon(int id)
{
    return smallIcon([id](QPainter& p) {
        switch (id) {
        case 151: // a category without lines
            folderGlyph(p, kGrey, kCanvas);
            break;
        case 150: // a category with lines
            folderGlyph(p, kAccentDark, kAccent);
            break;
        case 145: // memory scan: a chip
            p.setPen(stroke(kAccentDark, 1));
            for (int i = 0; i < 3; ++i) {
                p.drawLine(QPointF(5 + 3 * i, 1), QPointF(5 + 3 * i, 3));
                p.drawLine(QPointF(5 + 3 * i, 13), QPointF(5 + 3 * i, 15));
            }
            p.setBrush(kAccent);
            p.drawRoundedRect(QRectF(2.5, 3.5, 11, 9), 1.5, 1.5);
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::white);
            p.drawRect(QRectF(6, 6.5, 4, 3));
            break;
        case 152: // malware: a bug
            p.setPen(stroke(kDanger, 1.2));
            p.drawLine(QPointF(2, 6), QPointF(5, 7.5));
            p.drawLine(QPointF(14, 6), QPointF(11, 7.5));
            p.drawLine(QPointF(2, 12), QPointF(5, 10.5));
            p.drawLine(QPointF(14, 12), QPointF(11, 10.5));
            p.drawLine(QPointF(6, 2), QPointF(7, 4));
            p.drawLine(QPointF(10, 2), QPointF(9, 4));
            p.setPen(Qt::NoPen);
            p.setBrush(kDanger);
            p.drawEllipse(QRectF(4.5, 4, 7, 10.5));
            p.setPen(stroke(Qt::white, 1));
            p.drawLine(QPointF(8, 6), QPointF(8, 13));
            break;
        case 147: // virus: a cell with spikes
            p.setPen(stroke(kDanger, 1.3));
            for (int i = 0; i < 8; ++i) {
                const qreal a = qDegreesToRadians(45.0 * i);
                p.drawLine(QPointF(8 + 4.5 * std::cos(a), 8 + 4.5 * std::sin(a)),
                           QPointF(8 + 7 * std::cos(a), 8 + 7 * std::sin(a)));
            }
            p.setPen(Qt::NoPen);
            p.setBrush(kDanger);
            p.drawEllipse(QPointF(8, 8), 4.8, 4.8);
            p.setBrush(Qt::white);
            p.drawEllipse(QPointF(6.8, 7), 1.2, 1.2);
            p.drawEllipse(QPointF(9.6, 9.4), 0.9, 0.9);
            break;
        case 148: // compressed file: an archive box with its zip
            p.setPen(stroke(kAmber, 1));
            p.setBrush(QColor(0xFE, 0xF3, 0xC7));
            p.drawRoundedRect(QRectF(2.5, 2.5, 11, 11), 1.5, 1.5);
            p.setPen(Qt::NoPen);
            p.setBrush(kAmber);
            for (int i = 0; i < 4; ++i)
                p.drawRect(QRectF(i % 2 ? 8 : 7, 3 + 2 * i, 1.5, 1.5));
            p.drawRoundedRect(QRectF(6.5, 10, 3, 2.5), 0.8, 0.8);
            break;
        case 149: // unneeded information: a bin
            p.setPen(stroke(kMuted, 1.2));
            p.drawLine(QPointF(2.5, 4), QPointF(13.5, 4));
            p.drawLine(QPointF(6.5, 2), QPointF(9.5, 2));
            p.setBrush(kCanvas);
            p.drawRoundedRect(QRectF(4, 4.5, 8, 9.5), 1.2, 1.2);
            p.drawLine(QPointF(6.5, 7), QPointF(6.5, 11.5));
            p.drawLine(QPointF(9.5, 7), QPointF(9.5, 11.5));
            break;
        case 144: // a registry entry: four blocks
            p.setPen(Qt::NoPen);
            p.setBrush(kAccent);
            p.drawRoundedRect(QRectF(2, 2, 5.5, 5.5), 1, 1);
            p.drawRoundedRect(QRectF(8.5, 8.5, 5.5, 5.5), 1, 1);
            p.setBrush(kAccentHover);
            p.drawRoundedRect(QRectF(2, 8.5, 5.5, 5.5), 1, 1);
            p.setBrush(kAccentDark);
            p.drawRoundedRect(QRectF(8.5, 2, 5.5, 5.5), 1, 1);
            break;
        case 153: { // a file
            QPainterPath page;
            page.moveTo(3.5, 1.5);
            page.lineTo(9.5, 1.5);
            page.lineTo(12.5, 4.5);
            page.lineTo(12.5, 14.5);
            page.lineTo(3.5, 14.5);
            page.closeSubpath();
            p.setPen(stroke(kMuted, 1));
            p.setBrush(Qt::white);
            p.drawPath(page);
            p.drawLine(QPointF(9.5, 1.5), QPointF(9.5, 4.5));
            p.drawLine(QPointF(9.5, 4.5), QPointF(12.5, 4.5));
            p.setPen(Qt::NoPen);
            p.setBrush(kDanger);
            p.drawEllipse(QPointF(10.5, 11.5), 3.3, 3.3);
            break;
        }
        case 146: // a cleaned line
            p.setPen(Qt::NoPen);
            p.setBrush(kGreen);
            p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
            p.setPen(stroke(Qt::white, 1.8));
            p.drawLine(QPointF(4.8, 8.2), QPointF(7, 10.4));
            p.drawLine(QPointF(7, 10.4), QPointF(11.3, 5.6));
            break;
        default:
            break;
        }
    });
}

// The PC information sections' images: a line glyph in the accent colour.
QImage sectionIcon(const Icon& icon)
{
    return smallIcon([&icon](QPainter& p) { icon(p, QRectF(0, 0, 16, 16), kAccent); });
}

void iconChip(QPainter& p, const QRectF& b, QColor c)
{
    const qreal w = b.width();
    p.setPen(stroke(c, w * 0.08));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(b.adjusted(w * 0.22, w * 0.22, -w * 0.22, -w * 0.22), w * 0.06, w * 0.06);
    for (int i = 0; i < 3; ++i) {
        const qreal t = b.left() + w * (0.34 + 0.16 * i);
        p.drawLine(QPointF(t, b.top() + w * 0.06), QPointF(t, b.top() + w * 0.2));
        p.drawLine(QPointF(t, b.bottom() - w * 0.2), QPointF(t, b.bottom() - w * 0.06));
        p.drawLine(QPointF(b.left() + w * 0.06, t), QPointF(b.left() + w * 0.2, t));
        p.drawLine(QPointF(b.right() - w * 0.2, t), QPointF(b.right() - w * 0.06, t));
    }
}

void iconNetwork(QPainter& p, const QRectF& b, QColor c)
{
    const qreal w = b.width();
    p.setPen(stroke(c, w * 0.08));
    p.setBrush(Qt::NoBrush);
    const QRectF globe = b.adjusted(w * 0.12, w * 0.12, -w * 0.12, -w * 0.12);
    p.drawEllipse(globe);
    p.drawEllipse(globe.adjusted(w * 0.2, 0, -w * 0.2, 0));
    p.drawLine(QPointF(globe.left(), globe.center().y()),
               QPointF(globe.right(), globe.center().y()));
}

void iconDisk(QPainter& p, const QRectF& b, QColor c)
{
    const qreal w = b.width();
    p.setPen(stroke(c, w * 0.08));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(b.left() + w * 0.1, b.top() + w * 0.3, w * 0.8, w * 0.42), w * 0.08,
                      w * 0.08);
    p.setBrush(c);
    p.drawEllipse(QPointF(b.left() + w * 0.72, b.top() + w * 0.51), w * 0.05, w * 0.05);
}

void iconSpeaker(QPainter& p, const QRectF& b, QColor c)
{
    const qreal w = b.width(), x = b.left(), y = b.top();
    QPainterPath cone;
    cone.moveTo(x + w * 0.14, y + w * 0.38);
    cone.lineTo(x + w * 0.3, y + w * 0.38);
    cone.lineTo(x + w * 0.52, y + w * 0.18);
    cone.lineTo(x + w * 0.52, y + w * 0.82);
    cone.lineTo(x + w * 0.3, y + w * 0.62);
    cone.lineTo(x + w * 0.14, y + w * 0.62);
    cone.closeSubpath();
    p.setPen(stroke(c, w * 0.08));
    p.setBrush(Qt::NoBrush);
    p.drawPath(cone);
    p.drawArc(QRectF(x + w * 0.42, y + w * 0.3, w * 0.3, w * 0.4), -60 * 16, 120 * 16);
    p.drawArc(QRectF(x + w * 0.42, y + w * 0.16, w * 0.46, w * 0.68), -60 * 16, 120 * 16);
}

// The game list: its title band and a line about what the list is for.
QImage gameListBackground()
{
    QImage image = dialogBackground(280, 335, 34, QStringLiteral("게임 목록"));
    QPainter p(&image);
    begin(p);
    text(p, QRectF(20, 44, 240, 16), QStringLiteral("아래 게임이 실행 중일 때는"),
         uiFont(11, false), kMuted);
    text(p, QRectF(20, 58, 240, 16), QStringLiteral("자동 검사와 알림 팝업을 멈춥니다."),
         uiFont(11, false), kMuted);
    return image;
}

void otherWindows(Skin& skin)
{
    skin.bitmap(192, dialogBackground(520, 470, 34, QStringLiteral("환경설정")));
    skin.bitmap(203, gameListBackground());
    skin.bitmap(205, dialogBackground(440, 288, 60, QStringLiteral("실시간 감시 알림")));
    skin.bitmap(200, plainSurface(410, 260));
    skin.bitmap(166, plainSurface(408, 204));
    const QImage updated = noticePopup(QStringLiteral("업데이트 결과"));
    skin.bitmap(190, updated);
    skin.bitmap(191, noticePopup(QStringLiteral("BrevanthorixFree")));
    skin.bitmap(230, noticePopup(QStringLiteral("알림")));
    skin.bitmap(183, updated.copy(184, 8, 56, 12));
    skin.bitmap(156, stateStrip({Box::Unchecked, Box::Checked}));
    skin.bitmap(231, stateStrip({Box::Blank, Box::Unchecked, Box::Partial, Box::Checked}));
    skin.bitmap(233, stateStrip({Box::Blank, Box::Unchecked, Box::Checked}));

    // Tabs: normal face first, selected face second.
    const struct
    {
        int normal, selected;
        const char16_t* caption;
    } tabs[] = {
        {7049, 7048, u"애드웨어"},  {7047, 7046, u"바이러스"},      {7045, 7044, u"불필요 정보"},
        {7051, 7050, u"Run 항목"},  {7035, 7052, u"저장 항목"},     {7037, 7036, u"제외 항목"},
        {7038, 7039, u"검사 기록"}, {7041, 7040, u"업데이트 기록"}, {7042, 7043, u"도구 기록"}};
    for (const auto& t : tabs) {
        skin.bitmap(t.normal, tab(QString::fromUtf16(t.caption), false));
        skin.bitmap(t.selected, tab(QString::fromUtf16(t.caption), true));
    }

    // Labelled buttons: normal face, hover face.
    const struct
    {
        int normal, hover, width, height;
        const char16_t* caption;
        bool danger;
    } buttons[] = {
        {5028, 5027, 74, 19, u"새로 고침", false}, {5032, 5031, 74, 19, u"복원", false},
        {5030, 5029, 74, 19, u"삭제", true},       {5024, 5042, 74, 19, u"저장", false},
        {5026, 5025, 74, 19, u"인쇄", false},      {7026, 7027, 74, 19, u"제외", false},
        {7028, 7029, 74, 19, u"완전 삭제", true},  {7034, 7033, 44, 15, u"리스트", false},
        {7031, 7030, 61, 40, u"검색", false},      {7025, 7032, 74, 19, u"대상 선택", false}};
    for (const auto& b : buttons) {
        const QSize size(b.width, b.height);
        skin.bitmap(b.normal,
                    labelButton(size, QString::fromUtf16(b.caption), State::Normal, b.danger));
        skin.bitmap(b.hover,
                    labelButton(size, QString::fromUtf16(b.caption), State::Hover, b.danger));
    }
    skin.bitmap(7053, idleSwitch(false));
    skin.bitmap(7054, idleSwitch(true));
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: qz_skin_generator <output folder>\n");
        return 2;
    }
    Skin skin(QString::fromLocal8Bit(argv[1]));

    // Main window.
    const QImage main = mainBackground();
    skin.bitmap(169, main);
    skin.bitmap(5015, titleButton(main, {640, 5}, false, false));
    skin.bitmap(5014, titleButton(main, {640, 5}, false, true));
    skin.bitmap(5012, titleButton(main, {661, 5}, true, false));
    skin.bitmap(5013, titleButton(main, {661, 5}, true, true));
    skin.bitmap(7013, pill(main, {600, 527, 61, 18}, QStringLiteral("업데이트"), kAccent, QColor(),
                           Qt::white));
    skin.bitmap(7022, pill(main, {600, 527, 61, 18}, QStringLiteral("업데이트"), kAccentHover,
                           QColor(), Qt::white));
    skin.bitmap(187, main.copy(10, 528, 64, 14));
    skin.bitmap(186, main.copy(75, 530, 130, 12));
    skin.bitmap(189, main.copy(479, 528, 76, 14));
    skin.bitmap(188, main.copy(556, 530, 40, 12));

    // Home page.
    const QImage home = homeBackground();
    skin.bitmap(170, home);
    skin.bitmap(184, home.copy(49, 473, 580, 16));
    skin.bitmap(qz::skin::kHeroShield.on, heroShield(home, Protection::On));
    skin.bitmap(qz::skin::kHeroShield.off, heroShield(home, Protection::Off));
    skin.bitmap(qz::skin::kHeroShield.unavailable, heroShield(home, Protection::Unavailable));
    const struct
    {
        int normal, hover, left;
        const char16_t* caption;
    } links[] = {{5051, 5053, 28, u"홈페이지"},
                 {5055, 5052, 105, u"환경설정"},
                 {5056, 5054, 187, u"고객지원"},
                 {7014, 7015, 259, u"도움말"}};
    for (const auto& link : links) {
        const QRect rect(link.left, 6, 63, 19);
        const QString caption = QString::fromUtf16(link.caption);
        skin.bitmap(link.normal, pill(home, rect, caption, kSurface, QColor(), kMuted));
        skin.bitmap(link.hover, pill(home, rect, caption, kAccentSoft, QColor(), kAccent));
    }
    const auto looks = homeLooks();
    for (std::size_t i = 0; i < qz::skin::kHomeTiles.size(); ++i) {
        const qz::skin::HomeTile& tile = qz::skin::kHomeTiles[i];
        const auto face = [&](State state) {
            return i == 0 ? protectionFace(home, tile, state)
                          : tileFace(home, tile, looks[i], state);
        };
        skin.bitmap(tile.normal, face(State::Normal));
        skin.bitmap(tile.pressed, face(State::Pressed));
        skin.bitmap(tile.hover, face(State::Hover));
    }

    // Page host.
    const QImage host = hostBackground();
    skin.bitmap(172, host);
    // Next (1050, the forward cycle) sits on the right, previous (1049) on the left.
    skin.bitmap(5038, navButton(host, {475, 37, 112, 98}, 0, State::Normal));
    skin.bitmap(7001, navButton(host, {475, 37, 112, 98}, 0, State::Hover));
    skin.bitmap(5037, navButton(host, {200, 37, 275, 98}, 1, State::Normal));
    skin.bitmap(7002, navButton(host, {200, 37, 275, 98}, 1, State::Hover));
    skin.bitmap(5039, navButton(host, {88, 37, 112, 98}, 2, State::Normal));
    skin.bitmap(7004, navButton(host, {88, 37, 112, 98}, 2, State::Hover));
    const struct
    {
        int id;
        const char16_t* caption;
        Icon icon;
    } titles[] = {{7005, u"검사 대상", iconTarget},      {7011, u"정밀 검사", iconMagnifier},
                  {7006, u"절전 관리", iconPower},       {7007, u"개인정보 최적화", iconLock},
                  {7000, u"스케줄러", iconClock},        {7012, u"PC 정보", iconMonitor},
                  {7008, u"시작 프로그램", iconStartup}, {7010, u"복원", iconRestore},
                  {7009, u"로그 보기", iconDocument}};
    for (const auto& title : titles)
        skin.bitmap(title.id, titleImage(host, QString::fromUtf16(title.caption), title.icon));
    skin.bitmap(229, offlinePicture());

    // Message box and dialog buttons.
    skin.bitmap(195, messageBackground());
    skin.bitmap(7024, dialogButton(State::Normal));
    skin.bitmap(7023, dialogButton(State::Hover));
    skin.bitmap(7060, dialogButton(State::Disabled));

    otherWindows(skin);

    // Icons: the application, protection off, and the update animation.
    skin.icon(128, shieldIcon(kAccent, -1, false));
    skin.icon(221, shieldIcon(kGrey, -1, true));
    skin.icon(219, shieldIcon(kAccent, 0, false));
    skin.icon(214, shieldIcon(kAccent, 1, false));
    skin.icon(220, shieldIcon(kAccent, 2, false));

    // Result tree images, and the PC information sections (processor, peripherals, display,
    // network, hard disk).
    for (const int id : {144, 145, 146, 147, 148, 149, 150, 151, 152, 153})
        skin.icon(id, treeIcon(id));
    skin.icon(206, sectionIcon(iconChip));
    skin.icon(207, sectionIcon(iconSpeaker));
    skin.icon(208, sectionIcon(iconMonitor));
    skin.icon(209, sectionIcon(iconNetwork));
    skin.icon(213, sectionIcon(iconDisk));

    if (!skin.writeTable()) {
        std::fprintf(stderr, "skin: the table was not written\n");
        return 1;
    }
    return 0;
}
