#pragma once
// The registry: a store of keys and typed values kept in SQLite.
//
// The machine hive (HKEY_LOCAL_MACHINE; HKEY_CLASSES_ROOT is its SOFTWARE\Classes;
// HKEY_USERS and HKEY_CURRENT_CONFIG live beside it) is <program folder>/Registry/machine.db;
// the user hive (HKEY_CURRENT_USER) is <productConfigFolder()>/user.db. Several processes may
// use the store at once.
//
// The machine hive's file is its system part, written only by the program folder's owner (root
// in a system installation). A process of another user (a program folder that is not its own)
// sees the machine hive as two layers: the system part, read only, under its own overlay
// <productConfigFolder()>/machine.db, which takes all its changes; what it deletes is marked
// there and hidden from it, and the system part never changes. A process running as root uses
// a hive file only when root alone can write it and every folder above it (platform/trust.h);
// any other reads as absent and refuses changes, with one debug line, so nothing a user wrote
// decides anything for root. Key and value names compare without regard to ASCII case; subkeys
// enumerate in name order, values in the order they were first set.
//
// A few keys are views of the Linux system (see registry_views.h): their values are read from
// and written to the system's own files instead of the store.
//
// A handle names its key, not its path: after the key is deleted, calls on the handle give
// ERROR_KEY_DELETED. Closing a predefined root does nothing; a handle that is not open gives
// ERROR_INVALID_HANDLE. A hive file this process may not write serves reads and refuses changes
// (ERROR_ACCESS_DENIED); a damaged one gives ERROR_BADDB on every call and is left untouched;
// a missing one reads as empty and is created by the first change.
//
// The calls follow the registry calls the product's code is written against: the same
// arguments, results, buffer rules (sizes in bytes, ERROR_MORE_DATA) and enumeration ends
// (ERROR_NO_MORE_ITEMS). The W calls take UTF-16 names and store REG_SZ data as UTF-16LE; the A
// calls take 8-bit text in the ANSI code page, and convert string data at the boundary.

#include <cstdint>
#include <string>

#include "platform/types.h"

namespace qz {

struct RegistryKey;
using HKEY = RegistryKey*;
using REGSAM = DWORD;

// Predefined roots.
extern HKEY const HKEY_CLASSES_ROOT;
extern HKEY const HKEY_CURRENT_USER;
extern HKEY const HKEY_LOCAL_MACHINE;
extern HKEY const HKEY_USERS;
extern HKEY const HKEY_PERFORMANCE_DATA;
extern HKEY const HKEY_CURRENT_CONFIG;
extern HKEY const HKEY_DYN_DATA;

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_RESOURCE_LIST = 8;
inline constexpr DWORD REG_FULL_RESOURCE_DESCRIPTOR = 9;
inline constexpr DWORD REG_RESOURCE_REQUIREMENTS_LIST = 10;
inline constexpr DWORD REG_QWORD = 11;

// Access rights of a handle: reading values and key information needs KEY_QUERY_VALUE,
// enumerating subkeys KEY_ENUMERATE_SUB_KEYS, setting and deleting values KEY_SET_VALUE,
// creating subkeys KEY_CREATE_SUB_KEY, deleting keys any of the write rights.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// subKey null or empty opens a new handle to `key`; a leading '\\' is ERROR_BAD_PATHNAME.
LONG RegOpenKeyExW(HKEY key, const char16_t* subKey, DWORD options, REGSAM access, HKEY* result);
LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, REGSAM access, HKEY* result);
// Opens or creates every missing key of subKey; options must be REG_OPTION_NON_VOLATILE.
LONG RegCreateKeyExW(HKEY key, const char16_t* subKey, DWORD reserved, const char16_t* keyClass,
                     DWORD options, REGSAM access, void* security, HKEY* result,
                     DWORD* disposition);
LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD reserved, const char* keyClass,
                     DWORD options, REGSAM access, void* security, HKEY* result,
                     DWORD* disposition);
LONG RegCloseKey(HKEY key);

// data may be null to ask for the size; *dataSize is in and out, in bytes. A short buffer gets
// ERROR_MORE_DATA with the size needed and is left as it was.
LONG RegQueryValueExW(HKEY key, const char16_t* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* dataSize);
LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* dataSize);
LONG RegSetValueExW(HKEY key, const char16_t* valueName, DWORD reserved, DWORD type,
                    const BYTE* data, DWORD dataSize);
LONG RegSetValueExA(HKEY key, const char* valueName, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD dataSize);

// *nameSize is in characters (in: buffer size with the NUL; out: length without it).
LONG RegEnumValueW(HKEY key, DWORD index, char16_t* name, DWORD* nameSize, DWORD* reserved,
                   DWORD* type, BYTE* data, DWORD* dataSize);
LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, DWORD* type,
                   BYTE* data, DWORD* dataSize);
LONG RegEnumKeyExW(HKEY key, DWORD index, char16_t* name, DWORD* nameSize, DWORD* reserved,
                   char16_t* keyClass, DWORD* classSize, std::uint64_t* lastWriteTime);
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved,
                   char* keyClass, DWORD* classSize, std::uint64_t* lastWriteTime);
// nameSize is the buffer size in characters.
LONG RegEnumKeyW(HKEY key, DWORD index, char16_t* name, DWORD nameSize);
LONG RegEnumKeyA(HKEY key, DWORD index, char* name, DWORD nameSize);

LONG RegDeleteValueW(HKEY key, const char16_t* valueName);
LONG RegDeleteValueA(HKEY key, const char* valueName);
// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED when it has some).
LONG RegDeleteKeyW(HKEY key, const char16_t* subKey);
LONG RegDeleteKeyA(HKEY key, const char* subKey);
// Deletes a key with all its subkeys and values (subKey null or empty: the contents of key).
LONG RegDeleteTreeW(HKEY key, const char16_t* subKey);
LONG RegDeleteTreeA(HKEY key, const char* subKey);

// Any output pointer may be null. Lengths are in characters, without the NUL; data in bytes.
LONG RegQueryInfoKeyW(HKEY key, char16_t* keyClass, DWORD* classSize, DWORD* reserved,
                      DWORD* subKeys, DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values,
                      DWORD* maxValueNameLength, DWORD* maxValueLength, DWORD* securityDescriptor,
                      std::uint64_t* lastWriteTime);

namespace registry {

// The files of the hives for this process: the machine hive's system part, the user hive, and
// the machine hive's overlay ("" when this process writes the system part itself). Tests point
// them at their own folder; a machineOverlay given makes the machine hive two layers whoever
// owns the program folder.
std::string machineHivePath();
std::string userHivePath();
std::string machineOverlayPath();
void overrideHivePaths(std::string machineHive, std::string userHive,
                       std::string machineOverlay = {});
// Closes the store's connections (the next call opens them again).
void closeStore();

// The name of a predefined root ("HKEY_LOCAL_MACHINE"), or "" for other handles.
const char* rootName(HKEY root);

} // namespace registry
} // namespace qz
