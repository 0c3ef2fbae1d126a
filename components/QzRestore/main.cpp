// QzRestore: the restore page for terminals and scripts.
//
//   QzRestore list <category folder>          the backups, with the restore list's columns
//   QzRestore list-all <Adware|Virus|Gabage>  the user's own backups and the service's that the
//                                             user may read; the first column is the full path
//   QzRestore restore <backup>...              puts backups back
//   QzRestore delete <backup>...               deletes backups
//   QzRestore backup <file> <folder> <threat>  backs a file up with the next free number
//
// Exit codes: 0 done, 1 something failed (said on standard error), 2 bad arguments.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/backup_format.h"
#include "common/message_box.h"
#include "common/user_data.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "quarantine/backup_list.h"
#include "quarantine/qz_plus_rest.h"
#include "quarantine/restore.h"
#include "quarantine/texts.h"

namespace {

using namespace qz;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr const char* kUsageText =
    "usage: QzRestore list <category folder>\n"
    "       QzRestore list-all <Adware|Virus|Gabage>\n"
    "       QzRestore restore <backup>...\n"
    "       QzRestore delete <backup>...\n"
    "       QzRestore backup <file> <folder> <threat name>\n"
    "Lists, restores and deletes the backups of what was cleaned (QZ######.QBF files), and\n"
    "backs a file up. list-all lists your own backups of the category and those of the\n"
    "service you may read. Exit status: 0 done, 1 failed, 2 bad arguments.\n";

// Returns the exit status so that a caller can end with "return usage(...)". An empty reason
// prints the usage text alone.
int usage(const std::string& reason = {})
{
    if (!reason.empty())
        std::fprintf(stderr, "QzRestore: %s\n", reason.c_str());
    std::fputs(kUsageText, stderr);
    return kUsage;
}

void error(const std::string& message)
{
    std::fprintf(stderr, "QzRestore: %s\n", message.c_str());
}

// The length test has to come first, as the subtraction would wrap for a text shorter than the
// ending. For "a.reg" and ".reg" it gives 5 - 4 = 1, and the comparison starts at the dot.
bool endsWithIgnoreCase(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() &&
           text::equalsIgnoreCase(text.substr(text.size() - end.size()), end);
}

// Puts the working directory in front of a relative path. If getcwd() fails, for instance because
// the directory was deleted or its path does not fit 4096 bytes, the path comes back unchanged, so
// the result may still be relative.
std::string absolute(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    std::vector<char> cwd(4096);
    return getcwd(cwd.data(), cwd.size()) ? paths::join(cwd.data(), path) : path;
}

int list(const std::string& folder)
{
    if (!files::isDirectory(folder)) {
        error(folder + ": no such folder");
        return kFailed;
    }
    // What a killed restore or backup of this user left behind goes first.
    CleanRestoreLeftovers();
    backup::removePartialBackups(folder);
    // The folder's own name picks the mode, in any letter case. Every other name, the virus
    // folder's included, is listed in the adware mode.
    const int mode = text::equalsIgnoreCase(paths::fileName(folder), backup::kGabageFolderName)
                         ? kModeGabage
                         : kModeAdware;
    using namespace quarantine_text;
    // The heading is printed even when there are no backups, so a script can always skip the first
    // line. Columns are separated by tabs.
    std::printf("%s\t%s\t%s\t%s\t%s\n", kColumnBackupFile, kColumnBackupTime, kColumnFileName,
                kColumnThreatName, kColumnLocation);
    for (const BackupRow& row : ListBackupRows(folder, mode))
        std::printf("%s\t%s\t%s\t%s\t%s\n", text::toUtf8(row.backupFile).c_str(),
                    text::toUtf8(row.backupTime).c_str(), text::toUtf8(row.fileName).c_str(),
                    text::toUtf8(row.threatName).c_str(), text::toUtf8(row.location).c_str());
    return kOk;
}

int listAll(const std::string& category)
{
    // Stays negative when no category matches, which the check below turns into the usage message.
    int mode = -1;
    if (text::equalsIgnoreCase(category, backup::kAdwareFolderName))
        mode = kModeAdware;
    else if (text::equalsIgnoreCase(category, backup::kVirusFolderName))
        mode = kModeVirus;
    else if (text::equalsIgnoreCase(category, backup::kGabageFolderName))
        mode = kModeGabage;
    if (mode < 0)
        return usage();
    using namespace quarantine_text;
    std::printf("%s\t%s\t%s\t%s\t%s\n", kColumnBackupFile, kColumnBackupTime, kColumnFileName,
                kColumnThreatName, kColumnLocation);
    // Rows can come from different folders, so the first column joins folder and name, where
    // list() prints the bare backup name. The result can be passed to restore or delete as it
    // stands.
    for (const BackupRow& row : ListAllBackupRows(mode))
        std::printf("%s\t%s\t%s\t%s\t%s\n", paths::join(row.folder, row.name).c_str(),
                    text::toUtf8(row.backupTime).c_str(), text::toUtf8(row.fileName).c_str(),
                    text::toUtf8(row.threatName).c_str(), text::toUtf8(row.location).c_str());
    return kOk;
}

// Restores one backup; false when it failed. stop is set when the rest must not be tried.
bool restoreOne(const std::string& path, bool& stop)
{
    if (!files::exists(path)) {
        error(path + ": no such backup");
        return false;
    }
    // The kind of backup is settled in this order: a name ending in ".reg" goes to the registry
    // editor, then IsRegistryBackup() picks the registry backups, and whatever remains is restored
    // as a file backup.
    if (endsWithIgnoreCase(path, ".reg")) {
        // The import wants folder and name separately. Making the path absolute first gives a bare
        // "a.reg" a parent, the working directory.
        const std::string folder(paths::parentFolder(absolute(path)));
        switch (ImportGabageFile(folder, std::string(paths::fileName(path)))) {
        case GabageImportResult::Imported:
            return true;
        case GabageImportResult::NotStarted:
            error("the registry editor QzRegEdit could not be started");
            // Ends the whole run, not just the ".reg" files: restore() then reports the remaining
            // backups as not restored, whatever their kind.
            stop = true;
            return false;
        case GabageImportResult::Failed:
            error(path + ": the registry editor reported errors; the file is kept");
            return false;
        case GabageImportResult::StillRunning:
            error(path + ": the registry editor did not finish; the file is kept");
            return false;
        case GabageImportResult::Refused:
            error(path + ": not a file root wrote; root does not import it (the file is kept)");
            return false;
        }
        // Reached only for a result that none of the cases handles; it counts as a failure.
        return false;
    }
    if (CQzPlusRest::IsRegistryBackup(path)) {
        CQzPlusRest rest;
        rest.SetCaption(text::fromUtf8(quarantine_text::kAppCaption));
        RegistryRestoreReport report;
        rest.RestoreRegistry(path, &report);
        if (!report.restored)
            error(path + ": " + report.error + "; the backup is kept");
        return report.restored;
    }
    switch (RestoreFileBackup(path)) {
    case RestoreResult::Restored:
    // A backup that stays behind is no failure here: the path is printed as restored and the exit
    // status is not affected.
    case RestoreResult::RestoredBackupKept:
        return true;
    // Kept and Aborted both return false without a message from this function. The difference is
    // that Aborted also sets stop, while after Kept the next backup is tried.
    case RestoreResult::Kept:
        return false;
    case RestoreResult::Aborted:
        stop = true;
        return false;
    case RestoreResult::Unreadable:
        error(path + ": cannot be read");
        return false;
    }
    return false;
}

// Carries on after an ordinary failure, so one bad backup does not hold up the others. Standard
// output lists exactly the paths that were restored. With a, b and c and an abort at b, it shows
// a, standard error names c as not restored, and the result is 1.
int restore(const std::vector<std::string>& backups)
{
    int result = kOk;
    bool stop = false;
    for (const std::string& path : backups) {
        // The loop keeps walking instead of breaking off, so that each path not tried is named.
        if (stop) {
            error(path + ": not restored (the restore was stopped)");
            result = kFailed;
            continue;
        }
        if (restoreOne(path, stop))
            std::printf("%s\n", path.c_str());
        else
            result = kFailed;
    }
    return result;
}

// Tries every path even after a failure; one failure is enough for status 1. Unlike restore(), it
// prints nothing for a success. unlink() does not remove folders, so a folder given here is
// reported as an error.
int remove(const std::vector<std::string>& backups)
{
    int result = kOk;
    for (const std::string& path : backups) {
        if (::unlink(path.c_str()) != 0) {
            error(path + ": " + std::strerror(errno));
            result = kFailed;
        }
    }
    return result;
}

int makeBackup(const std::string& file, const std::string& folder, const std::string& threat)
{
    const std::string source = absolute(file);
    // The number is claimed before anything is copied, and the claim must stay alive until
    // BackupFile() has used it. An empty result means no number could be taken, and nothing is
    // backed up.
    std::optional<backup::BackupClaim> claim = backup::NextBackupNumber(folder);
    if (!claim) {
        error(folder + ": no backup number can be taken there");
        return kFailed;
    }
    // Copied out before BackupFile() gets the claim, so the path printed at the end does not
    // depend on what the claim holds afterwards.
    const std::string target = claim->path();
    CQzPlusRest rest;
    // The threat name arrives as UTF-8 and is handed over in the ANSI code page. Only a return of
    // 1 means success, so the result must not be tested as a plain true or false.
    if (rest.BackupFile(source, *claim, text::toAnsi(text::fromUtf8(threat))) != 1) {
        error(source + ": the backup failed (missing, not a regular file, unreadable, or the "
                       "disk is full)");
        return kFailed;
    }
    std::printf("%s\n", target.c_str());
    return kOk;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usage("no command");
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(kUsageText, stdout);
        return kOk;
    }
    // The message boxes of the restore become lines on standard error.
    msgbox::setHandler([](std::u16string_view text, std::u16string_view, unsigned flags) {
        // A box text may span several lines; turning its line breaks into spaces keeps one box to
        // one line of standard error.
        std::string line = text::toUtf8(text);
        for (char& c : line)
            if (c == '\n')
                c = ' ';
        error(line);
        // Nobody is asked, so a yes/no question gets No and every other box gets OK. The mask is
        // needed because the flags can carry more than the button choice, such as an icon.
        return (flags & msgbox::kButtonMask) == msgbox::MB_YESNO ? msgbox::IDNO : msgbox::IDOK;
    });

    // In a system installation the user's own backups live in the user's folders: made private
    // here as the front end makes them.
    if (std::string reason; !userdata::prepare(&reason))
        error("the user's backup folders cannot be used: " + reason);

    // Failing to prepare the user's folders is reported but does not end the program: the command
    // still runs and sets the exit status by itself.
    const std::string& command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "list" && rest.size() == 1)
        return list(rest[0]);
    if (command == "list-all" && rest.size() == 1)
        return listAll(rest[0]);
    if (command == "restore" && !rest.empty())
        return restore(rest);
    if (command == "delete" && !rest.empty())
        return remove(rest);
    if (command == "backup" && rest.size() == 3)
        return makeBackup(rest[0], rest[1], rest[2]);
    // The tests above match a command together with its argument count. A known name that gets
    // this far, such as "restore" with no backup or "list" with two folders, therefore had the
    // wrong number of arguments. A new command has to be added here too, or its wrong calls are
    // reported as unknown.
    if (command == "list" || command == "list-all" || command == "restore" || command == "delete" ||
        command == "backup")
        return usage("wrong number of arguments for " + command);
    return usage("unknown command \"" + command + "\"");
}
