// The database password setting of the access layer.
#include "records/log_database.h"

#include <vector>

#include "platform/registry.h"
#include "platform/text.h"

namespace qz::records {

// A missing key, a failed read, another value type and an empty text all end in
// kDefaultDatabasePassword, so callers need no error path.
std::u16string databasePassword()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Calderwyn\\BrevanthorixFree", 0, KEY_READ,
                      &key) != ERROR_SUCCESS)
        return std::u16string(kDefaultDatabasePassword);
    DWORD type = REG_NONE;
    DWORD size = 0;
    std::u16string password;
    if (RegQueryValueExW(key, u"DatabasePassword", nullptr, &type, nullptr, &size) ==
            ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size >= sizeof(char16_t)) {
        // The first call fetched only the type and byte count. 10 stored bytes give 5 + 1 = 6
        // units and a 12-byte limit; the extra zero unit ends the text even when it was stored
        // without a terminator.
        std::vector<char16_t> buffer(size / sizeof(char16_t) + 1, u'\0');
        DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(char16_t));
        if (RegQueryValueExW(key, u"DatabasePassword", nullptr, &type,
                             reinterpret_cast<BYTE*>(buffer.data()), &bytes) == ERROR_SUCCESS)
            password.assign(buffer.data(), text::boundedLength(buffer.data(), buffer.size()));
    }
    RegCloseKey(key);
    return password.empty() ? std::u16string(kDefaultDatabasePassword) : password;
}

} // namespace qz::records
