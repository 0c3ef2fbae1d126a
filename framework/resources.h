#pragma once
// Resources by number: bitmaps, icons and masks of the windows, loaded from providers registered
// under a source name (the skin library "Theme000", the program's own resources, ...).
//
// A resource no provider has keeps the windows working: bitmaps asked for with a size come back
// as a neutral fill of that size, icons as a neutral square, masks as none (the control keeps
// its rectangle); each missing number is reported once on the debug output.
//
// Providers hand out QImage (which any thread may make); the pixmaps are made and cached on
// the GUI thread, where every function below must be called.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QBitmap>
#include <QByteArray>
#include <QRgb>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>

namespace qz::framework {

enum class ResourceKind { Bitmap, Icon };

// Source names the front end registers its providers under.
inline constexpr std::string_view kThemeResources = "Theme000";
inline constexpr std::string_view kProgramResources = "Program";

// The fill of a bitmap that no provider has (the button-face grey of the classic look).
inline constexpr QRgb kMissingResourceFill = 0xFFF0F0F0;

// Where pictures come from.
class ResourceProvider
{
public:
    virtual ~ResourceProvider() = default;
    // The picture of that kind and number; a null image when this provider has none.
    virtual QImage image(ResourceKind kind, int id) = 0;
};

// Pictures kept encoded (PNG, BMP or any format Qt reads) and handed out by a lookup function,
// for example over a table a resource library exports. An empty array means "not here".
class EncodedResourceProvider : public ResourceProvider
{
public:
    using Lookup = std::function<QByteArray(ResourceKind kind, int id)>;
    explicit EncodedResourceProvider(Lookup lookup);
    QImage image(ResourceKind kind, int id) override;

private:
    Lookup m_lookup;
};

// Pictures as files <folder>/bitmaps/<id>.png and <folder>/icons/<id>.png (a Qt resource path
// such as ":/qzfree" works as the folder too).
class FolderResourceProvider : public ResourceProvider
{
public:
    explicit FolderResourceProvider(QString folder);
    QImage image(ResourceKind kind, int id) override;

private:
    QString m_folder;
};

// Registers (or replaces) the provider of a source; a null provider removes it. Lookups that
// name no source ask the sources in the order they were first registered.
void registerResourceProvider(std::string_view source, std::shared_ptr<ResourceProvider> provider);
// True while a provider is registered under that source name.
bool hasResourceSource(std::string_view source);

// A bitmap by number from any source; when none has it, a neutral fill of fallbackSize, or a
// null pixmap when no size is given.
QPixmap loadBitmap(int id, QSize fallbackSize = {});
// A bitmap by number from one source, with the same fallback.
QPixmap loadBitmap(std::string_view source, int id, QSize fallbackSize = {});
// An icon by number from any source (or one source); a neutral square when none has it.
QIcon loadIcon(int id);
QIcon loadIcon(std::string_view source, int id);
// The shape of a mask bitmap: its non-white pixels. Null when the source lacks the bitmap.
QBitmap loadMask(std::string_view source, int id);
// The shape of a white-background bitmap: set where the pixel is not white.
QBitmap maskFromBitmap(const QPixmap& bitmap);

} // namespace qz::framework
