/*
 * Loads the skin library, binds its entry points and feeds its pictures into the resource
 * registry. loadThemeLibrary publishes the library through loaded() only after all three symbols
 * are bound and the provider is registered, and initThemeSkin depends on that: a non-null pointer
 * means init can be called. Failures leave their reason in lastError() and can be retried.
 */
#include "framework/theme_library.h"

#include <memory>
#include <string>

#include "components/Theme000/theme000.h"
#include "framework/resources.h"
#include "platform/debug.h"
#include "platform/module.h"

namespace qz::framework {
namespace {

struct ThemeLibrary
{
    module::Module module;
    // Taking the types from the declarations in theme000.h keeps these pointers in step with the
    // library's real signatures.
    decltype(&Init_Resource) init = nullptr;
    decltype(&Destroy_Resource) destroy = nullptr;
    decltype(&QzThemeResource) lookup = nullptr;
};

// Kept loaded for the life of the process: the registered provider reads its tables.
ThemeLibrary*& loaded()
{
    static ThemeLibrary* library = nullptr;
    return library;
}

std::string& lastError()
{
    static std::string error;
    return error;
}

} // namespace

const std::string& themeLibraryError()
{
    return lastError();
}

bool loadThemeLibrary(std::string_view name)
{
    if (loaded())
        return true;
    // Until release() below, the unique_ptr owns the library, so both early returns drop the
    // half-bound object.
    auto library = std::make_unique<ThemeLibrary>();
    library->module = module::Module(name);
    if (!library->module) {
        lastError() = library->module.error().empty() ? std::string(name) + " cannot be loaded"
                                                      : library->module.error();
        debug::output("theme: " + std::string(name) +
                      " is not loaded, windows use plain faces: " + library->module.error());
        return false;
    }
    if (!library->module.resolveAll({{"Init_Resource", library->init},
                                     {"Destroy_Resource", library->destroy},
                                     {"QzThemeResource", library->lookup}})) {
        lastError() = library->module.path() + " lacks " + library->module.missingSymbol();
        debug::output("theme: " + library->module.path() + " lacks " +
                      library->module.missingSymbol() + ", windows use plain faces");
        return false;
    }
    // The lambda copies the bare function pointer, which stays valid because the library is never
    // unloaded after success.
    const auto lookup = library->lookup;
    registerResourceProvider(
        kThemeResources,
        std::make_shared<EncodedResourceProvider>([lookup](ResourceKind kind, int id) {
            const unsigned char* data = nullptr;
            unsigned size = 0;
            const int wanted = kind == ResourceKind::Bitmap ? kQzThemeBitmap : kQzThemeIcon;
            if (!lookup(wanted, id, &data, &size) || !data || size == 0)
                return QByteArray();
            // This constructor copies the bytes, so the result does not depend on the library's
            // buffer.
            return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
        }));
    // Ownership passes to the static pointer, which nothing deletes.
    loaded() = library.release();
    lastError().clear();
    return true;
}

bool initThemeSkin(QzSkinDescription* description)
{
    const ThemeLibrary* library = loaded();
    // The order matters: init runs only with both a library and a description, and its nonzero
    // result means success.
    return library && description && library->init(description) != 0;
}

} // namespace qz::framework
