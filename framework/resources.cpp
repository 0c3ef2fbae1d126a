#include "framework/resources.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <QPainter>

#include "platform/debug.h"
#include "platform/text.h"

namespace qz::framework {
namespace {

using Key = std::tuple<std::string, ResourceKind, int>;

struct Registry
{
    // A vector and not a map, because its order decides which source answers first when a lookup
    // names none.
    std::vector<std::pair<std::string, std::shared_ptr<ResourceProvider>>> providers;
    // Holds successes only, keyed by source as well as kind and number, so bitmap 5 of one source
    // never hides bitmap 5 of another.
    std::map<Key, QPixmap> cache;
    std::set<Key> reported;
};

Registry& registry()
{
    // Never destroyed: pixmaps must not be freed after the application object is gone.
    static Registry* r = new Registry;
    return *r;
}

const char* kindName(ResourceKind kind)
{
    return kind == ResourceKind::Bitmap ? "bitmap" : "icon";
}

// Asks one provider, through the cache. A null result is not cached, so a provider that has no
// picture now is asked again on the next lookup.
QPixmap fromProvider(const std::string& source, ResourceProvider& provider, ResourceKind kind,
                     int id)
{
    Registry& r = registry();
    const Key key{source, kind, id};
    if (const auto it = r.cache.find(key); it != r.cache.end())
        return it->second;
    QImage image;
    try {
        // Provider code may throw; the exception is logged and then counts as "no picture", so
        // find goes on to the next source.
        image = provider.image(kind, id);
    } catch (...) {
        debug::output(
            text::format("resources: %s failed on %s %d", source.c_str(), kindName(kind), id));
    }
    QPixmap pixmap = image.isNull() ? QPixmap() : QPixmap::fromImage(image);
    if (!pixmap.isNull())
        r.cache.emplace(key, pixmap);
    return pixmap;
}

// The first provider's picture (of the one source when given).
QPixmap find(std::string_view source, ResourceKind kind, int id)
{
    // A copy: a provider may register others while it answers.
    const auto providers = registry().providers;
    for (const auto& [name, provider] : providers) {
        // An empty source name matches every provider; otherwise only the entry with exactly that
        // name is asked.
        if (!source.empty() && name != source)
            continue;
        QPixmap pixmap = fromProvider(name, *provider, kind, id);
        if (!pixmap.isNull())
            return pixmap;
    }
    return {};
}

void reportMissing(std::string_view source, ResourceKind kind, int id)
{
    Registry& r = registry();
    const std::string name = source.empty() ? std::string("any source") : std::string(source);
    // insert reports false for a key already in the set, which limits the log to one line per miss
    // until the providers change. A miss over all sources is kept under "any source", apart from
    // misses of a named one.
    if (!r.reported.insert(Key{name, kind, id}).second)
        return;
    debug::output(
        text::format("resources: %s %d is missing from %s", kindName(kind), id, name.c_str()));
}

QPixmap neutralFill(QSize size)
{
    QPixmap pixmap(size);
    pixmap.fill(QColor::fromRgb(kMissingResourceFill));
    return pixmap;
}

QIcon neutralIcon()
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QColor(0x9A, 0x9A, 0x9A));
    painter.setBrush(QColor::fromRgb(kMissingResourceFill));
    // The half-pixel offsets put the one-pixel outline on whole pixels: it covers 2 to 3 on the
    // near sides and, at 2.5 + 27 = 29.5, 29 to 30 on the far ones, leaving a margin of 2 all
    // round.
    painter.drawRoundedRect(QRectF(2.5, 2.5, 27, 27), 5, 5);
    // The painter has to let go of the pixmap before the icon takes a copy of it.
    painter.end();
    return QIcon(pixmap);
}

QPixmap bitmapOrFallback(std::string_view source, int id, QSize fallbackSize)
{
    QPixmap pixmap = find(source, ResourceKind::Bitmap, id);
    if (!pixmap.isNull())
        return pixmap;
    reportMissing(source, ResourceKind::Bitmap, id);
    // A default QSize is -1 by -1 and so not valid; a size with a zero side is empty. Both give a
    // null pixmap instead of a fill.
    return fallbackSize.isValid() && !fallbackSize.isEmpty() ? neutralFill(fallbackSize)
                                                             : QPixmap();
}

QIcon iconOrFallback(std::string_view source, int id)
{
    const QPixmap pixmap = find(source, ResourceKind::Icon, id);
    if (!pixmap.isNull())
        return QIcon(pixmap);
    reportMissing(source, ResourceKind::Icon, id);
    return neutralIcon();
}

} // namespace

EncodedResourceProvider::EncodedResourceProvider(Lookup lookup) : m_lookup(std::move(lookup)) {}

QImage EncodedResourceProvider::image(ResourceKind kind, int id)
{
    // Calling an empty std::function would throw, so a provider without a lookup answers that it
    // has nothing.
    if (!m_lookup)
        return {};
    const QByteArray bytes = m_lookup(kind, id);
    return bytes.isEmpty() ? QImage() : QImage::fromData(bytes);
}

FolderResourceProvider::FolderResourceProvider(QString folder) : m_folder(std::move(folder)) {}

QImage FolderResourceProvider::image(ResourceKind kind, int id)
{
    const QString sub =
        kind == ResourceKind::Bitmap ? QStringLiteral("bitmaps") : QStringLiteral("icons");
    // Folder ":/qzfree", kind Bitmap and id 12 give ":/qzfree/bitmaps/12.png". A file that is
    // absent or unreadable leaves the QImage null, which callers take as "not here".
    return QImage(QStringLiteral("%1/%2/%3.png").arg(m_folder, sub).arg(id));
}

void registerResourceProvider(std::string_view source, std::shared_ptr<ResourceProvider> provider)
{
    Registry& r = registry();
    const auto it = std::find_if(r.providers.begin(), r.providers.end(),
                                 [&](const auto& entry) { return entry.first == source; });
    if (!provider) {
        if (it != r.providers.end())
            r.providers.erase(it);
    } else if (it != r.providers.end()) {
        // Replacing in place keeps the source's position in the search order; removing it and
        // registering it again would move it to the end.
        it->second = std::move(provider);
    } else {
        r.providers.emplace_back(std::string(source), std::move(provider));
    }
    // What was found or missing may be different now.
    r.cache.clear();
    r.reported.clear();
}

bool hasResourceSource(std::string_view source)
{
    const auto& providers = registry().providers;
    return std::any_of(providers.begin(), providers.end(),
                       [&](const auto& entry) { return entry.first == source; });
}

QPixmap loadBitmap(int id, QSize fallbackSize)
{
    return bitmapOrFallback({}, id, fallbackSize);
}

QPixmap loadBitmap(std::string_view source, int id, QSize fallbackSize)
{
    return bitmapOrFallback(source, id, fallbackSize);
}

QIcon loadIcon(int id)
{
    return iconOrFallback({}, id);
}

QIcon loadIcon(std::string_view source, int id)
{
    return iconOrFallback(source, id);
}

QBitmap loadMask(std::string_view source, int id)
{
    const QPixmap bitmap = find(source, ResourceKind::Bitmap, id);
    // No neutral fill here: its grey is not white, so a mask made from it would be set everywhere.
    if (bitmap.isNull()) {
        reportMissing(source, ResourceKind::Bitmap, id);
        return {};
    }
    return maskFromBitmap(bitmap);
}

QBitmap maskFromBitmap(const QPixmap& bitmap)
{
    if (bitmap.isNull())
        return {};
    // QPixmap's form: white becomes clear, everything else set (QImage's form is the inverse).
    return bitmap.createMaskFromColor(Qt::white, Qt::MaskInColor);
}

} // namespace qz::framework
