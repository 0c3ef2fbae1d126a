#pragma once
// The signature updater's core, without windows: settings, where to write, the update itself
// over libfreshclam, the report files and the report to the main window.
//
// libfreshclam downloads every database to a temporary file, checks its digital signature and
// loads it into a test engine before it renames it over the old one, so a truncated or forged
// download never replaces a good database; the tests check that it does.

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace qz::fup {

// The registry key of the update settings (HKEY_LOCAL_MACHINE).
inline constexpr char16_t kSettingsKey[] = u"SOFTWARE\\Calderwyn\\BrevanthorixFree\\Update";
// The report files the front end reads.
inline constexpr char kReportFileName[] = "QzFUpdate.txt";
inline constexpr char kEngineDateFolder[] = "Plugins";
inline constexpr char kEngineDateFileName[] = "update.txt";
// The last update's outcome in one line ("<status> <updated count>"), beside update.txt, for the
// users whose request the root side ran.
inline constexpr char kStatusFileName[] = "update.status";
// The root side's update unit, which members of the product group may start (polkit rule of
// the installation).
inline constexpr char kRootUpdateUnit[] = "brevanthorix-update.service";
// WM_COPYDATA to the main window when the update has finished.
inline constexpr std::uintptr_t kReportCopyData = 2024;
// The report number that stops the tray animation and shows nothing (a failed update).
inline constexpr std::int32_t kReportNothingToShow = 10000;
inline constexpr char16_t kMainWindowClass[] = u"Brevanthorix Free Main";

// Where the updates come from and how long to wait.
struct Settings
{
    std::vector<std::string> databases{"main", "daily", "bytecode"};
    // Official mirrors; a private mirror replaces them and switches the DNS check off.
    std::vector<std::string> mirrors{"https://database.clamav.net"};
    std::vector<std::string> privateMirrors;
    // Further databases downloaded whole from these addresses (http, https or file).
    std::vector<std::string> customUrls;
    // The DNS TXT record that tells the newest versions; empty: no DNS check.
    std::string dnsDatabaseInfo = "current.cvd.clamav.net";
    bool scriptedUpdates = true; // CDIFF increments
    unsigned connectTimeoutSeconds = 30;
    unsigned receiveTimeoutSeconds = 60;
    unsigned maxAttempts = 3;
    std::string proxyServer;
    unsigned proxyPort = 0;
};

// The settings under HKEY_LOCAL_MACHINE\SOFTWARE\Calderwyn\BrevanthorixFree\Update, each with
// its default when missing or unusable.
Settings readSettings();
// Splits a list written with blanks, commas or semicolons.
std::vector<std::string> splitList(const std::string& text);

// The folders and files one update writes.
struct Target
{
    std::string databaseFolder; // the CVD/CLD files
    std::string reportFile;     // QzFUpdate.txt
    std::string engineDateFile; // Plugins/update.txt
    std::string logFolder;      // LogUpdate.Qzf's folder; empty: no log
    std::string statusFile;     // Plugins/update.status; empty: none
    bool root = false;          // every folder must be root's alone
};

// The target of this process: a user installation or root updates the program folder's Vdb;
// a normal user of a system installation cannot change what the root service loads and updates
// a private copy in $XDG_DATA_HOME/brevanthorix instead (the root side updates the system's).
// The user's data folder is made private (0700) on the way.
Target defaultTarget();
// The same for a process that is root or not and owns the program folder or not.
Target targetFor(bool root, bool ownsProgramFolder);

// Why a root process may not write into folder (empty when it may): the folder and every folder
// above it must be root's and writable by root alone (a root-owned sticky folder above it, such
// as /tmp, is accepted).
std::string untrustedFolderReason(const std::string& folder);

struct DatabaseResult
{
    std::string name;
    bool updated = false;
    bool failed = false;
    std::string file; // the local file afterwards ("daily.cld"), empty when there is none
    unsigned version = 0;
    unsigned signatures = 0;
    std::string buildTime; // the CVD header's text
    std::time_t stime = 0; // the build time in seconds
    std::string error;
};

struct Outcome
{
    enum class Status {
        Updated,  // at least one database is new
        UpToDate, // every database was already the newest
        Failed,   // nothing was updated and something went wrong
        Busy,     // another update holds the lock
    };
    Status status = Status::Failed;
    std::vector<DatabaseResult> databases;
    unsigned updatedCount = 0;
    bool noNetwork = false;
    std::string error; // what stopped the whole update
    std::time_t finished = 0;
};

// Told before each database: its position (0-based), the number of databases and its name; and
// once more with index == total at the end.
using Progress = std::function<void(std::size_t index, std::size_t total, const std::string& name)>;

// Updates the databases of target with settings. Holds a lock in the database folder for the
// whole run, so a second update at the same time returns Busy at once.
Outcome runUpdate(const Settings& settings, const Target& target, const Progress& progress = {});

// The text of QzFUpdate.txt.
std::string reportText(const Outcome& outcome);
// The text of Plugins/update.txt: "Update time: <asctime of the newest database>" and
// "Signature number: <signatures of the database folder>".
std::string engineDateText(std::time_t newest, unsigned long long signatures);
// Writes the three reports of a finished update (QzFUpdate.txt, update.txt when a database is
// there, LogUpdate). False with the reason when a file could not be written.
bool writeReports(const Outcome& outcome, const Target& target, std::string* error = nullptr);

// The status line of an outcome, and the outcome (status and count only) of a status file;
// Failed when it is missing or unreadable.
std::string statusText(const Outcome& outcome);
Outcome readStatus(const std::string& path);

// Asks the root side to run the system update now and waits for its end: starts the root
// update unit through systemd (allowed to the product group by the installation's polkit rule).
// False with the reason when it was not allowed or could not run.
using RootRequester = std::function<bool(std::string& error)>;
bool requestRootUpdate(std::string& error);

// The update of a normal user of a system installation: the root side updates what the service
// loads when it may be asked (the outcome is then its status file systemStatus); otherwise the
// user's own copy in privateTarget is updated.
Outcome updateAsUser(const Settings& settings, const Target& privateTarget,
                     const std::string& systemStatus, const RootRequester& requester,
                     const Progress& progress = {}, bool* ranOnRootSide = nullptr);

// The number the main window reads: updated count (0: nothing new), or 10000 when the update
// failed and the animation should only stop.
std::int32_t reportNumber(const Outcome& outcome);
// Sends WM_COPYDATA 2024 with number to the main window of this user; false when none is open.
bool sendReport(std::int32_t number);

// Writes text to path whole: a new file under a temporary name in the same folder, opened with
// O_NOFOLLOW | O_EXCL, then renamed over path.
bool writeFileWhole(const std::string& path, const std::string& text, std::string* error = nullptr);

// The Korean line of an outcome for the window.
std::string resultLine(const Outcome& outcome);

} // namespace qz::fup
