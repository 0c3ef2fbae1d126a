#pragma once
// The skin library Theme000.so: loaded once by its product name, its pictures registered as the
// "Theme000" resource source.

#include <string>
#include <string_view>

struct QzSkinDescription;

namespace qz::framework {

// The product name of the skin library.
inline constexpr std::string_view kThemeLibraryName = "Theme000.dll";

// Loads the skin library (once; later calls answer from the first success), binds its three
// entry points and registers its pictures under "Theme000". False, with one debug line, when
// the library or an entry point is missing: the windows then keep their neutral fallbacks.
[[nodiscard]] bool loadThemeLibrary(std::string_view name = kThemeLibraryName);

// Why the last loadThemeLibrary failed, naming the file ("refused to load <path>: <why>" for a
// library the trust rules turn down); empty after a success.
const std::string& themeLibraryError();

// Fills the home page's skin description through the loaded library's Init_Resource; false
// (description untouched) when no skin library is loaded.
[[nodiscard]] bool initThemeSkin(QzSkinDescription* description);

} // namespace qz::framework
