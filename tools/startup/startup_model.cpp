/*
 * Turns registry values into list rows and carries out the commands on the checked ones. A row
 * holds its origin only as location text, which appendKey builds and parseLocation splits again
 * before a registry call, so the two must agree on the format. Entries leaving Run have their file
 * bytes stored first through keepEntry; putBack reads them on the way back and dropKept deletes
 * them once their value is gone. The registry calls of the class share one m_reg, whose result
 * list is refilled for each key.
 */
#include "tools/startup/startup_model.h"

#include "platform/text.h"
#include "tools/startup/desktop_entry.h"

namespace qz::tools::startup {
namespace {

std::u16string entriesKey(const char16_t* key)
{
    // For a key "A\Save" this gives "A\Save\Entries".
    return std::u16string(key) + u"\\" + kEntriesSubkey;
}

// The whole entry kept under key\Entries.
bool keepEntry(HKEY root, const char16_t* key, const std::u16string& id, const std::string& bytes)
{
    HKEY handle = nullptr;
    if (RegCreateKeyExW(root, entriesKey(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &handle, nullptr) != ERROR_SUCCESS)
        return false;
    // A value already stored under the same id is replaced, so the latest bytes are the ones kept.
    const LONG rc = RegSetValueExW(handle, id.c_str(), 0, REG_BINARY,
                                   reinterpret_cast<const BYTE*>(bytes.data()),
                                   static_cast<DWORD>(bytes.size()));
    RegCloseKey(handle);
    return rc == ERROR_SUCCESS;
}

// Returns true only for a REG_BINARY value that was read completely. Use bytes only then, since a
// failed second read can leave it changed.
bool keptEntry(HKEY root, const char16_t* key, const std::u16string& id, std::string& bytes)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(root, entriesKey(key).c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return false;
    DWORD type = 0;
    DWORD size = 0;
    // The first query has no buffer and only fetches type and size; the second fills a buffer of
    // that size.
    LONG rc = RegQueryValueExW(handle, id.c_str(), nullptr, &type, nullptr, &size);
    if (rc == ERROR_SUCCESS && type == REG_BINARY) {
        bytes.assign(size, '\0');
        rc = RegQueryValueExW(handle, id.c_str(), nullptr, &type,
                              reinterpret_cast<BYTE*>(bytes.data()), &size);
        // The second read reports how many bytes it really delivered, which can be fewer than the
        // first query announced.
        bytes.resize(size);
    }
    RegCloseKey(handle);
    return rc == ERROR_SUCCESS && type == REG_BINARY;
}

void dropKept(HKEY root, const char16_t* key, const std::u16string& id)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(root, entriesKey(key).c_str(), 0, KEY_ALL_ACCESS, &handle) != ERROR_SUCCESS)
        return;
    RegDeleteValueW(handle, id.c_str());
    RegCloseKey(handle);
}

bool isRunKey(const std::u16string& key)
{
    // The key path is compared exactly, case included, and must come without its root name.
    return key == kRunKey;
}

// Before a saved or excluded entry goes back into Run: the user's file as it was kept, when the
// system has no entry of that id (a system entry comes back by losing its override).
void putBack(HKEY root, const char16_t* keptUnder, const std::u16string& id)
{
    // With nothing kept under that id there is no file to write, and the caller still sets the Run
    // value.
    std::string bytes;
    if (!keptEntry(root, keptUnder, id, bytes))
        return;
    const std::string utf8 = text::toUtf8(id);
    EntryFile system;
    // A system file that is found but does not parse as valid does not count, and the user's file
    // is written all the same.
    if (findEntry(true, utf8, system) && parseDesktopEntry(system.bytes).valid)
        return;
    putBackUserEntry(utf8, bytes);
}

} // namespace

std::u16string unitLocation(const SessionUnit& unit)
{
    return text::fromUtf8("systemd --user (" + unit.target + ")");
}

StartupModel::StartupModel() = default;

const char16_t* StartupModel::keyOfTab(int tab)
{
    // Any number other than the saved and excluded tabs falls back to the Run key.
    switch (tab) {
    case kTabSaved:
        return kSaveKey;
    case kTabExcluded:
        return kExclusionKey;
    default:
        return kRunKey;
    }
}

bool StartupModel::parseLocation(const std::u16string& location, HKEY& root, std::u16string& key)
{
    // "HKEY_CURRENT_USER\SOFTWARE\X" gives HKEY_CURRENT_USER and "SOFTWARE\X". A unit location
    // such as "systemd --user (a.target)" has no backslash and is refused. On false, root may
    // already be set, as with "HKEY_CURRENT_USER\", so callers must not use it.
    const std::size_t slash = location.find(u'\\');
    if (slash == std::u16string::npos)
        return false;
    const std::u16string rootName = location.substr(0, slash);
    if (rootName == u"HKEY_CURRENT_USER")
        root = HKEY_CURRENT_USER;
    else if (rootName == u"HKEY_LOCAL_MACHINE")
        root = HKEY_LOCAL_MACHINE;
    else
        return false;
    key = location.substr(slash + 1);
    return !key.empty();
}

void StartupModel::appendKey(std::vector<Row>& rows, HKEY root, const char16_t* key)
{
    m_reg.m_list.clear();
    m_reg.ListValues(root, key);
    const std::u16string location =
        std::u16string(root == HKEY_LOCAL_MACHINE ? kLocalMachinePrefix : kCurrentUserPrefix) + key;
    for (const auto& item : m_reg.m_list) {
        // Items are split at the first bar: "App|run a|b" gives the name "App" and the data "run
        // a|b". An item without a bar becomes a name with empty data.
        const std::size_t bar = item.find(u'|');
        Row row;
        row.name = item.substr(0, bar);
        row.data = bar == std::u16string::npos ? std::u16string() : item.substr(bar + 1);
        row.location = location;
        rows.push_back(std::move(row));
    }
    m_reg.m_list.clear();
}

std::vector<Row> StartupModel::fill(int tab)
{
    std::vector<Row> rows;
    appendKey(rows, HKEY_LOCAL_MACHINE, keyOfTab(tab));
    appendKey(rows, HKEY_CURRENT_USER, keyOfTab(tab));
    if (tab == kTabRun) {
        for (const auto& unit : sessionUnits(sessionUnitFolders())) {
            Row row;
            row.name = text::fromUtf8(unit.name);
            row.data = text::fromUtf8(unit.exec);
            row.location = unitLocation(unit);
            row.readOnly = true;
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

void StartupModel::save(std::vector<Row>& rows)
{
    // Only copies: the rows and their source values stay as they are.
    for (std::size_t i = rows.size(); i-- > 0;) {
        const Row& row = rows[i];
        HKEY root = nullptr;
        std::u16string key;
        if (!row.checked || row.readOnly || !parseLocation(row.location, root, key))
            continue;
        if (isRunKey(key)) {
            EntryFile file;
            if (findEntry(root == HKEY_LOCAL_MACHINE, text::toUtf8(row.name), file))
                keepEntry(HKEY_LOCAL_MACHINE, kSaveKey, row.name, file.bytes);
        }
        // Saved values go under HKEY_LOCAL_MACHINE whatever the row's root, and the kept file goes
        // there too, so that putBack finds it with the root of the saved row.
        m_reg.SetValue(HKEY_LOCAL_MACHINE, kSaveKey, row.name.c_str(), REG_SZ, row.data.c_str());
    }
}

void StartupModel::excludeRow(const Row& row)
{
    HKEY root = nullptr;
    std::u16string key;
    if (!parseLocation(row.location, root, key))
        return;
    // An entry leaves Run only once it is kept whole; one that cannot be kept stays where it
    // is (and is listed again at the next fill).
    if (isRunKey(key)) {
        EntryFile file;
        if (!findEntry(root == HKEY_LOCAL_MACHINE, text::toUtf8(row.name), file) ||
            !keepEntry(root, kExclusionKey, row.name, file.bytes))
            return;
    }
    // The root is kept, so a later restore returns the entry to the same root's Run key. The copy
    // is written before the original is deleted.
    m_reg.SetValue(root, kExclusionKey, row.name.c_str(), REG_SZ, row.data.c_str());
    m_reg.DeleteValue(root, key.c_str(), row.name.c_str());
}

void StartupModel::exclude(std::vector<Row>& rows)
{
    // Going backwards keeps the indexes valid while erasing. With rows 1 and 2 of 0 to 2 checked,
    // erasing 2 and then 1 never moves a row still to be visited.
    for (std::size_t i = rows.size(); i-- > 0;) {
        if (!rows[i].checked || rows[i].readOnly)
            continue;
        excludeRow(rows[i]);
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void StartupModel::restore(std::vector<Row>& rows)
{
    for (std::size_t i = rows.size(); i-- > 0;) {
        const Row row = rows[i];
        HKEY root = nullptr;
        std::u16string key;
        if (!row.checked || row.readOnly)
            continue;
        if (parseLocation(row.location, root, key)) {
            // The kept file must be read here, before dropKept below deletes it.
            putBack(root, kExclusionKey, row.name);
            m_reg.SetValue(root, kRunKey, row.name.c_str(), REG_SZ, row.data.c_str());
            // The kept file is dropped only when DeleteValue reports success, so an entry still
            // listed keeps its file for another try.
            if (m_reg.DeleteValue(root, key.c_str(), row.name.c_str()))
                dropKept(root, key.c_str(), row.name);
        }
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void StartupModel::remove(std::vector<Row>& rows)
{
    for (std::size_t i = rows.size(); i-- > 0;) {
        const Row row = rows[i];
        HKEY root = nullptr;
        std::u16string key;
        if (!row.checked || row.readOnly)
            continue;
        // For a Run row dropKept normally finds no Entries subkey and returns, as files are kept
        // only under Save and Exclusion.
        if (parseLocation(row.location, root, key) &&
            m_reg.DeleteValue(root, key.c_str(), row.name.c_str()))
            dropKept(root, key.c_str(), row.name);
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void StartupModel::fix()
{
    std::vector<Row> run;
    appendKey(run, HKEY_LOCAL_MACHINE, kRunKey);
    appendKey(run, HKEY_CURRENT_USER, kRunKey);
    // appendKey delivers unchecked rows, which exclude would skip.
    for (auto& row : run)
        row.checked = true;
    // This has to come before the saved entries are put back, or they would be moved to Exclusion
    // along with the rest.
    exclude(run);
    std::vector<Row> saved;
    appendKey(saved, HKEY_LOCAL_MACHINE, kSaveKey);
    appendKey(saved, HKEY_CURRENT_USER, kSaveKey);
    for (const auto& row : saved) {
        HKEY root = nullptr;
        std::u16string key;
        if (!parseLocation(row.location, root, key))
            continue;
        // Unlike restore, this leaves the saved value and its kept file in place, so the same
        // saved set can be applied again.
        putBack(root, kSaveKey, row.name);
        m_reg.SetValue(root, kRunKey, row.name.c_str(), REG_SZ, row.data.c_str());
    }
}

} // namespace qz::tools::startup
