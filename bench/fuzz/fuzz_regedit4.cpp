// REGEDIT4 and version 5 registry files, as QzRegEdit imports them ("/S" from the restore page,
// or any file a user hands it): value lines alone, key paths, and whole files imported into a
// private registry store.
#include "bench/fuzz/fuzz_support.h"
#include "platform/text.h"
#include "quarantine/regedit4.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace qz::regedit4;
    qz::fuzz::useHives();
    const std::string_view bytes = qz::fuzz::bytesOf(data, size);
    const std::u16string line = qz::text::fromUtf8(bytes);

    for (const FileVersion version : {FileVersion::Regedit4, FileVersion::Version5}) {
        const ValueLineParse parsed = parseValueLine(line, version);
        if (!parsed.ok || parsed.value.remove || version != FileVersion::Regedit4)
            continue;
        // A file's lines are split before they are parsed, so a name with a line break comes
        // only from here; the exporter leaves such names out.
        if (parsed.value.name.find_first_of(u"\r\n") != std::u16string::npos)
            continue;
        // The exporter's form of a parsed value parses back to the same value (continuation
        // lines joined again, as the importer does).
        std::u16string formatted =
            formatValueLine(parsed.value.name, parsed.value.type, parsed.value.data);
        std::u16string joined;
        for (std::size_t i = 0; i < formatted.size(); ++i) {
            if (formatted[i] == u'\\' && formatted.compare(i + 1, 2, u"\r\n") == 0) {
                i += 2;
                while (i + 1 < formatted.size() && formatted[i + 1] == u' ')
                    ++i;
                continue;
            }
            joined += formatted[i];
        }
        const ValueLineParse again = parseValueLine(joined, version);
        QZ_FUZZ_CHECK(again.ok);
        QZ_FUZZ_CHECK(again.value.name == parsed.value.name);
        QZ_FUZZ_CHECK(again.value.type == parsed.value.type);
        QZ_FUZZ_CHECK(again.value.data == parsed.value.data);
    }

    qz::HKEY root = nullptr;
    std::u16string subKey;
    if (splitKeyPath(line, root, subKey))
        QZ_FUZZ_CHECK(root != nullptr);

    // The whole file, imported into the private store.
    const ImportResult result = importText(bytes);
    QZ_FUZZ_CHECK(result.status == ImportStatus::Imported || result.linesImported == 0);
    QZ_FUZZ_CHECK(result.errors.size() <= static_cast<std::size_t>(result.linesFailed));
    return 0;
}
