/*
 * Turns the backups in a category folder into display rows. ListAllBackupRows asks
 * RestoreCategoryFolders for the folders and runs ListBackupRows on each, which picks a row
 * builder by mode and, outside the REGEDIT4 mode, by the magic at the start of the file. Registry
 * backups get their columns from the header line that CQzPlusRest unscrambles in memory, file
 * backups from their binary header, and REGEDIT4 exports from their name and first section.
 * Listing only reads the backups; the one step that changes the disk is the cleanup of restore
 * leftovers, which runs before any folder is searched.
 */
#include "quarantine/backup_list.h"

#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>

#include "common/backup_format.h"
#include "common/user_data.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "quarantine/qz_plus_rest.h"
#include "quarantine/restore.h"
#include "quarantine/texts.h"

namespace qz {
namespace {

constexpr const char* kRegedit4Pattern = "PS???????? ????????.reg";
constexpr unsigned kSectionNamesBuffer = 32767;

// The decimal number at the start of text (0 when it starts with none), or -1 when it exceeds
// limit: digits never run past the range of int however many there are.
int leadingNumber(std::string_view text, int limit = 9999)
{
    // Text that starts with no digit gives 0, not an error, so an empty date field passes as 0.
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            break;
        // Tests before multiplying, so value never exceeds limit. With limit 12, "12" passes
        // because 1 is not above (12 - 2) / 10 = 1, while "13" fails because 1 is above (12 - 3) /
        // 10 = 0.
        if (value > (limit - (c - '0')) / 10)
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The text up to the next separator, which is consumed; false when there is none.
bool takeUntil(std::string_view& text, char separator, std::string_view& field)
{
    // On failure text and field stay as they were; on success field is a view into the caller's
    // text and lives no longer than it.
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos)
        return false;
    field = text.substr(0, at);
    text.remove_prefix(at + 1);
    return true;
}

std::u16string dateText(int year, int month, int day, int hour, int minute, int second)
{
    return text::fromUtf8(
        text::format("%04d/%02d/%02d %02d:%02d:%02d", year, month, day, hour, minute, second));
}

// The section names come back as NUL-terminated strings one after another, so building a string
// from the buffer's start keeps just the first. The zero fill makes the result empty when nothing
// is written.
std::string firstSectionName(const std::string& path)
{
    std::vector<char> names(kSectionNamesBuffer, '\0');
    GetPrivateProfileSectionNamesA(names.data(), kSectionNamesBuffer, path.c_str());
    return std::string(names.data());
}

// A row is returned even when the header can't be read or parsed: it then shows a zero date and
// the unknown text, so the backup still appears in the list. fileRow instead drops what it can't
// read.
std::optional<BackupRow> registryRow(const std::string& path, const std::string& name)
{
    BackupRow row;
    row.kind = BackupKind::Registry;
    row.name = name;
    row.backupFile = text::fromAnsi(name);
    row.location = text::fromUtf8(quarantine_text::kRegistry);
    std::string text;
    CQzPlusRest reader;
    const std::optional<RegistryHeaderLine> header =
        reader.ReadBackupHeader(path, text) ? ParseRegistryHeaderLine(text) : std::nullopt;
    if (!header) {
        row.backupTime = dateText(0, 0, 0, 0, 0, 0);
        row.fileName = text::fromUtf8(quarantine_text::kUnknown);
        row.threatName = text::fromUtf8(quarantine_text::kUnknown);
        return row;
    }
    row.backupTime = dateText(header->year, header->month, header->day, header->hour,
                              header->minute, header->second);
    row.fileName = RegistryFileColumn(header->keySpec, header->kind);
    row.threatName = text::fromAnsi(header->threatName);
    return row;
}

std::optional<BackupRow> fileRow(const std::string& path, const std::string& name)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a link at the final
    // name even if it appeared after the folder was searched. The checks below use the open
    // descriptor, so they apply to the very file that is read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    struct stat st
    {};
    // An empty file may be a number that BackupFile has claimed but not yet filled, so it gives no
    // row.
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return std::nullopt;
    backup::FileBackupHeader header;
    std::size_t headerLength = 0;
    if (backup::readFileBackupHeader(fd.get(), header, headerLength) != backup::HeaderError::None)
        return std::nullopt;
    BackupRow row;
    row.kind = BackupKind::File;
    row.name = name;
    row.backupFile = text::fromAnsi(name);
    row.backupTime = dateText(header.date.year, header.date.month, header.date.day,
                              header.date.hour, header.date.minute, header.date.second);
    row.fileName = text::fromAnsi(paths::fileName(header.path));
    row.threatName = text::fromAnsi(header.description);
    row.location = text::fromAnsi(paths::parentFolder(header.path));
    return row;
}

BackupRow regedit4Row(const std::string& path, const std::string& name)
{
    BackupRow row;
    row.kind = BackupKind::Regedit4;
    row.name = name;
    row.backupFile = text::fromAnsi(name);
    // Offsets follow kRegedit4Pattern: after "PS" come the year at 2, month at 6 and day at 8,
    // then a space at 10, the hour at 11 and the minute at 13. Characters that are not digits show
    // as 0.
    const std::string_view n(name);
    row.backupTime = text::fromUtf8(
        text::format("%04d/%02d/%02d %02d:%02d", leadingNumber(n.substr(2, 4)),
                     leadingNumber(n.substr(6, 2)), leadingNumber(n.substr(8, 2)),
                     leadingNumber(n.substr(11, 2)), leadingNumber(n.substr(13, 2))));
    row.fileName = text::fromUtf8(quarantine_text::kRegistry);
    row.threatName = text::fromUtf8(quarantine_text::kUnneededInformation);
    row.location = text::fromAnsi(firstSectionName(path));
    return row;
}

} // namespace

std::optional<RegistryHeaderLine> ParseRegistryHeaderLine(std::string_view text)
{
    // The leading bar is optional here. A line such as "|KEY|2000:1:2:3:4:5|NAME|2" gives the key
    // spec KEY, six date numbers, the threat NAME and kind 2.
    if (!text.empty() && text.front() == '|')
        text.remove_prefix(1);
    RegistryHeaderLine line;
    std::string_view field;
    if (!takeUntil(text, '|', field))
        return std::nullopt;
    line.keySpec = std::string(field);
    // Each date field within its range: a year of four digits, a month up to 12, ...
    struct Field
    {
        int* number;
        int limit;
    };
    // The order is the order in the text, since each takeUntil consumes its field. A second of 60
    // is accepted for leap seconds.
    const Field fields[] = {{&line.year, 9999}, {&line.month, 12},  {&line.day, 31},
                            {&line.hour, 23},   {&line.minute, 59}, {&line.second, 60}};
    for (const Field& f : fields) {
        // Colons part the date fields, but the second is the last of them and ends at the bar
        // before the threat name.
        if (!takeUntil(text, f.number == &line.second ? '|' : ':', field))
            return std::nullopt;
        *f.number = leadingNumber(field, f.limit);
        if (*f.number < 0)
            return std::nullopt;
    }
    if (!takeUntil(text, '|', field))
        return std::nullopt;
    line.threatName = std::string(field);
    // The kind has no closing separator: its digits are read from what is left, and whatever
    // follows them, such as further lines of the backup, is ignored.
    line.kind = leadingNumber(text, 99);
    if (line.kind < 0)
        return std::nullopt;
    return line;
}

std::u16string RegistryFileColumn(const std::string& keySpec, int kind)
{
    const std::u16string spec = text::fromAnsi(keySpec);
    // Kind 1 shows just what follows the last backslash of the key spec.
    if (kind == 1) {
        const std::size_t slash = spec.rfind(u'\\');
        return slash == std::u16string::npos ? text::fromUtf8(quarantine_text::kUnknown)
                                             : spec.substr(slash + 1);
    }
    // First five and last four characters; a shorter text shows as it is.
    if (spec.size() < 5)
        return spec;
    // "HKEY_USERS\Run" becomes "HKEY_...\Run". The length check above also keeps size() - 4 from
    // wrapping below zero.
    std::u16string shown = spec.substr(0, 5) + u"..." + spec.substr(spec.size() - 4);
    return shown.substr(0, 99);
}

std::vector<BackupRow> ListBackupRows(const std::string& folder, int mode)
{
    std::vector<BackupRow> rows;
    // Folders and links are no backups: a link planted in a backup folder is never read.
    constexpr DWORD kNotAFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if (mode == kModeGabage) {
        for (const files::FindData& found : files::findFiles(folder, kRegedit4Pattern))
            if (found.name.find(".reg") != std::string::npos && !(found.attributes & kNotAFile))
                rows.push_back(regedit4Row(paths::join(folder, found.name), found.name));
        return rows;
    }
    for (const files::FindData& found : files::findFiles(folder, backup::kBackupNamePattern)) {
        if (found.attributes & kNotAFile)
            continue;
        // File and registry backups share one name pattern, so the content decides which reader
        // gets the file.
        const std::string path = paths::join(folder, found.name);
        std::optional<BackupRow> row = CQzPlusRest::IsRegistryBackup(path)
                                           ? registryRow(path, found.name)
                                           : fileRow(path, found.name);
        if (row)
            rows.push_back(std::move(*row));
    }
    return rows;
}

std::vector<std::string> RestoreCategoryFolders(int mode)
{
    // A mode that is neither kModeGabage nor kModeVirus falls back to the adware folder.
    const char* category = mode == kModeGabage  ? backup::kGabageFolderName
                           : mode == kModeVirus ? backup::kVirusFolderName
                                                : backup::kAdwareFolderName;
    std::vector<std::string> folders;
    for (const std::string& root : userdata::restoreRoots())
        folders.push_back(paths::join(root, category));
    return folders;
}

std::vector<BackupRow> ListAllBackupRows(int mode)
{
    CleanRestoreLeftovers();
    std::vector<BackupRow> rows;
    const std::vector<std::string> folders = RestoreCategoryFolders(mode);
    for (std::size_t i = 0; i < folders.size(); ++i) {
        for (BackupRow& row : ListBackupRows(folders[i], mode)) {
            row.folder = folders[i];
            // Relies on RestoreCategoryFolders keeping the order of restoreRoots, with the user's
            // own root first: index 0 is the user's, later ones the service's. Reordering the
            // roots would mislabel rows.
            row.service = i > 0;
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

} // namespace qz
