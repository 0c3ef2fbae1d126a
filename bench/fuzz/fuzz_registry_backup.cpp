// Registry backups ("BrevanthorixPlus Rest(REG Backup)", scrambled text): the header line the
// restore list shows, the export lines, and a whole restore into a private registry store.
#include <string>

#include "bench/fuzz/fuzz_support.h"
#include "common/backup_format.h"
#include "quarantine/backup_list.h"
#include "quarantine/qz_plus_rest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qz::fuzz::useHives();
    const std::string_view text = qz::fuzz::bytesOf(data, size);

    const std::string_view firstLine = text.substr(0, text.find('\n'));
    if (const auto header = qz::ParseRegistryHeaderLine(firstLine))
        (void)qz::RegistryFileColumn(header->keySpec, header->kind);

    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        std::string name, value, keyPath, valueName;
        qz::DWORD type = 0;
        if (qz::registry_lines::parseValueLine(line, name, type, value)) {
            // What the restore reads, the export writes back the same way.
            const std::string written = qz::registry_lines::valueLine(
                name, type, reinterpret_cast<const qz::BYTE*>(value.data()), value.size());
            (void)written;
        }
        for (int kind : {1, 2, 5})
            qz::registry_lines::splitValueKeySpec(line, kind, keyPath, valueName);
        start = end + 1;
    }

    // A whole backup file: the magic, then the text (plain or scrambled, as the input has it).
    const std::string file = qz::fuzz::writeInput(
        "QZ000000.QBF", std::string(qz::backup::kRegistryBackupMagic) + std::string(text));
    qz::CQzPlusRest rest;
    qz::RegistryRestoreReport report;
    (void)rest.RestoreRegistry(file, &report);
    return 0;
}
