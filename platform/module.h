#pragma once
// Loading the product's components by the product's library names. This is the one place
// where such a name becomes a file: "QzScFile.dll" (".dll" in any case) is "QzScFile.so"; a
// name with no extension gets ".so". A bare name is looked for in the program folder first,
// then through the system's library search path; a name with a folder is used as it is (only
// its file name mapped).
//
// The root daemon trusts its own files only: with Trust::RootOwnedOnly (always when running
// as root) a file is loaded only when it is a regular file that root alone can write, by the
// rule of platform/trust.h (root's file, every folder up to / root's and writable by no one
// else, sticky folders such as /tmp allowed); otherwise it is refused with one debug line.

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace qz::module {

enum class Trust {
    Automatic,     // RootOwnedOnly when the effective user is root, AnyFile otherwise
    RootOwnedOnly, // only root-owned files that no one else can write
};

// The file name of a product library name: "QzProbe.DLL" -> "QzProbe.so", "QzX" -> "QzX.so",
// "libm.so.6" unchanged; a folder part is kept as it is.
std::string libraryFileName(std::string_view name);

// One symbol to bind: its name and the function pointer that receives it.
struct Symbol
{
    template <typename F>
    requires std::is_function_v<F> Symbol(const char* symbolName, F*& pointer)
        : name(symbolName), target(&pointer), assign(&assignTo<F>)
    {}

    const char* name;
    void* target;
    void (*assign)(void* target, void* address);

private:
    template <typename F> static void assignTo(void* target, void* address)
    {
        *static_cast<F**>(target) = reinterpret_cast<F*>(address);
    }
};

// A loaded library; unloaded (dlclose) when the object goes. Move-only.
class Module
{
public:
    Module() = default;
    // Loads the library of that product name; isLoaded() and error() tell how it went.
    explicit Module(std::string_view name, Trust trust = Trust::Automatic);
    ~Module();
    Module(Module&& other) noexcept;
    Module& operator=(Module&& other) noexcept;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    bool isLoaded() const { return m_handle != nullptr; }
    explicit operator bool() const { return isLoaded(); }
    // The file that was loaded (or tried last).
    const std::string& path() const { return m_path; }
    // Why loading or the last failed lookup failed (with the loader's own text); empty if none.
    const std::string& error() const { return m_error; }
    // The name that resolveAll() found missing, empty when all were found.
    const std::string& missingSymbol() const { return m_missing; }

    // The address of an exported symbol, null when it is missing (error() says so).
    void* resolve(const char* symbol);
    // The exported function of that name as F (a function type), null when missing.
    template <typename F>
    requires std::is_function_v<F> F* function(const char* symbol)
    {
        return reinterpret_cast<F*>(resolve(symbol));
    }
    // Binds every symbol in order. At the first missing one, every given pointer is set to null
    // and false is returned; missingSymbol() names it.
    [[nodiscard]] bool resolveAll(std::initializer_list<Symbol> symbols);

    // Unloads now. Pointers taken from the library must not be used afterwards.
    void close();

private:
    void* m_handle = nullptr;
    std::string m_path;
    std::string m_error;
    std::string m_missing;
};

} // namespace qz::module
