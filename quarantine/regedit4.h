#pragma once
// REGEDIT4 registry files: importing them into the registry store and exporting keys to them.
//
// Both the "REGEDIT4" form (8-bit text in the ANSI code page) and the "Windows Registry Editor
// Version 5.00" form (UTF-16LE with a byte-order mark, or UTF-8) are read; export always writes
// REGEDIT4. Importing goes line by line: a broken line is skipped and reported with its number,
// the rest of the file is still imported.

#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "platform/types.h"

namespace qz::regedit4 {

enum class FileVersion { Regedit4, Version5 };

// One value line of a registry file, as parsed.
struct ValueLine
{
    std::u16string name; // empty for the default value ("@")
    bool remove = false; // "name"=- deletes the value
    DWORD type = REG_NONE;
    // The value's bytes in the file's own encoding of strings: for REGEDIT4 string types are
    // 8-bit ANSI text, for version 5 UTF-16LE. Quoted text gets its terminating NUL here.
    std::vector<BYTE> data;
};

// The outcome of parsing one value line: ok, or the reason it is broken.
struct ValueLineParse
{
    bool ok = false;
    ValueLine value;
    std::string error; // English, for the report of the broken line
};

// Parses one value line ("name"=data or @=data), continuation lines already joined.
[[nodiscard]] ValueLineParse parseValueLine(std::u16string_view line, FileVersion version);

// Splits a full key path ("HKEY_CURRENT_USER\Software\X", or a short root name such as HKCU) into
// its root and the path below it (separators normalised, "" for the root itself). False when
// the root is not one of the five known ones.
[[nodiscard]] bool splitKeyPath(std::u16string_view fullPath, HKEY& root, std::u16string& subKey);

// One line of a file that could not be imported.
struct LineError
{
    int line = 0;       // 1-based number of the (first) physical line
    std::string reason; // English
    std::string text;   // the line itself, UTF-8
};

enum class ImportStatus {
    Imported,        // the file was read; see linesFailed for lines that were skipped
    Unreadable,      // the file could not be opened or read: nothing imported
    NotRegistryFile, // no REGEDIT4 / version 5 header: nothing imported
};

struct ImportResult
{
    ImportStatus status = ImportStatus::Unreadable;
    FileVersion version = FileVersion::Regedit4;
    int linesImported = 0; // section and value lines applied
    int linesFailed = 0;
    std::vector<LineError> errors;
    std::string message; // English summary of why nothing was imported (when not Imported)

    bool complete() const { return status == ImportStatus::Imported && linesFailed == 0; }
};

// Imports the bytes of a registry file into the registry store.
[[nodiscard]] ImportResult importText(std::string_view bytes);
// Reads and imports a registry file.
[[nodiscard]] ImportResult importFile(const std::string& path);

// Formats one value line in the REGEDIT4 form the exporter writes (without the line end); hex
// lists wrap at about 80 columns with "\" continuation lines joined by CR LF. The data bytes are
// in REGEDIT4's encoding (string types as 8-bit ANSI text).
[[nodiscard]] std::u16string formatValueLine(std::u16string_view name, DWORD type,
                                             const std::vector<BYTE>& data);

enum class ExportStatus {
    Exported,
    BadKeyPath,  // no known root name
    KeyNotFound, // the key does not exist
    ReadFailed,  // the store refused to enumerate or read
    CannotWrite, // the file could not be written (nothing was replaced)
};

struct ExportResult
{
    ExportStatus status = ExportStatus::ReadFailed;
    int keys = 0;
    int values = 0;
    // Full paths (UTF-8) of values and keys whose names or text the ANSI code page cannot hold
    // exactly: written with the code page's replacement characters.
    std::vector<std::string> inexact;
    // Full paths of values and keys left out because a line break in a name cannot stand on a
    // line of the file.
    std::vector<std::string> leftOut;
    std::string message; // English, when not Exported
    // The text was streamed (standard output, a device or a FIFO) rather than made a file.
    bool streamed = false;
};

// Exports a key with all its values and subkeys (depth first, in enumeration order) to a
// REGEDIT4 file. Only a regular file is ever made or replaced, through a temporary file in its
// own folder and a rename, so no one sees half a file. A symbolic link (ours or root's) is
// written through to the regular file it leads to; one that leads nowhere, or that another user
// owns, is refused. "-" (standard output), a character device and a FIFO get the text streamed.
// Folders, block devices and sockets are refused.
[[nodiscard]] ExportResult exportKey(std::u16string_view fullKeyPath, const std::string& filePath);

} // namespace qz::regedit4
