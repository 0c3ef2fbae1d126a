/*
 * Fills message templates by converting the UTF-8 parts and the ANSI argument separately, since
 * the two encodings cannot be joined as bytes.
 */
#include "quarantine/texts.h"

#include "platform/text.h"

namespace qz::quarantine_text {

std::u16string withAnsi(const char* utf8Template, std::string_view ansi)
{
    const std::string_view templ(utf8Template);
    const std::size_t at = templ.find("%s");
    if (at == std::string_view::npos)
        return text::fromUtf8(templ);
    return text::fromUtf8(templ.substr(0, at)) + text::fromAnsi(ansi) +
           text::fromUtf8(templ.substr(at + 2));
}

} // namespace qz::quarantine_text
