#pragma once
// Profile (INI) files with the semantics of the profile calls the product is written against:
// a missing file or key yields the caller's default, values are cut to the caller's buffer, and
// a write rewrites the whole file through a temporary file and a rename, under a lock shared by
// all processes, so that no writer loses another writer's key and a crash never leaves half a
// file. Files are UTF-8 (a UTF-8 or UTF-16LE byte-order mark is accepted when read, and kept
// when the file is rewritten). Section and key names compare without regard to ASCII case.
//
// Lines: "[name]" starts a section; "key = value" (blanks around '=' and the value dropped,
// matching double or single quotes removed) is an entry; the first entry of a key wins; lines
// before the first section, lines without '=' and ';' comments are kept but never looked up.
// Writers lock "<file>.lock" (created beside the file and left there) with flock(LOCK_EX);
// comments, odd lines, their order and the file's line ends survive a rewrite. Names or values
// with line breaks, keys with '=' and section names with ']' are refused (FALSE).

#include <string>

#include "platform/types.h"

namespace qz {

// section null: the names of all sections; key null: the keys of the section. Lists are
// NUL-separated with a final extra NUL. Returns the number of characters copied, without the
// terminating NUL (size-2 when a list was cut). A value is cut to size-1 units, or a little
// fewer where that would split a character, so the result is always whole text.
DWORD GetPrivateProfileStringW(const char16_t* section, const char16_t* key,
                               const char16_t* defaultValue, char16_t* buffer, DWORD size,
                               const char16_t* fileName);
DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue,
                               char* buffer, DWORD size, const char* fileName);
// Missing key or empty value: the default. Otherwise the decimal number at the start of the
// value (after blanks, with an optional sign; "0x" for hexadecimal), 0 when it starts with no
// digit; a negative number wraps.
UINT GetPrivateProfileIntW(const char16_t* section, const char16_t* key, int defaultValue,
                           const char16_t* fileName);
UINT GetPrivateProfileIntA(const char* section, const char* key, int defaultValue,
                           const char* fileName);
// value null deletes the key; key null deletes the section. False when the file cannot be
// written; the file is then unchanged.
BOOL WritePrivateProfileStringW(const char16_t* section, const char16_t* key, const char16_t* value,
                                const char16_t* fileName);
BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* fileName);
// The names of all sections, NUL-separated with a final extra NUL.
DWORD GetPrivateProfileSectionNamesA(char* buffer, DWORD size, const char* fileName);

} // namespace qz
