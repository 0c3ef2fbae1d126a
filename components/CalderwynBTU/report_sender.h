#pragma once
// The crash reporter's settings, its report files, and sending them to the support server.
//
// Settings (machine hive, HKEY_LOCAL_MACHINE\SOFTWARE\Calderwyn\BrevanthorixFree\CrashReport,
// REG_SZ):
//   "SendReports"    "TRUE" sends earlier reports at the next start; anything else, or no
//                    value, keeps them on this machine (the default).
//   "SupportServer"  host name or address of the support server; empty by default, and
//                    nothing is sent without one. BT_SetSupportServer replaces it.
//   "SupportURL"     the support web address written into reports; by default the
//                    placeholder kExampleSupportUrl. BT_SetSupportURL replaces it.
//   "ReportFolder"   an absolute folder for the reports instead of <program folder>/_LOG.
//
// Report files: "crash-YYYYmmdd-HHMMSS-PID.txt" (a "-N" before ".txt" when the name is
// taken), written as "<name>.part" until complete, renamed to "<name>.sent" once the server
// has taken it. Only regular files of the user running the program are read or sent; links
// are never followed.
//
// Protocol (plain TCP to host:port): one header line
//   "CRASHREPORT/1" TAB <application name> TAB <version> TAB <report length in bytes> LF
// followed by exactly that many bytes of the report. The server answers with the line "OK" LF
// when it has the whole report; any other answer, or none, leaves the report unsent for the
// next start. One connection per report.

#include <string>
#include <string_view>
#include <vector>

namespace qz::crash {

inline constexpr const char16_t* kSettingsKey =
    u"SOFTWARE\\Calderwyn\\BrevanthorixFree\\CrashReport";
inline constexpr const char* kExampleSupportUrl = "https://support.brevanthorix.example/crash";
inline constexpr unsigned kDefaultSupportPort = 9999;

struct Settings
{
    bool sendReports = false;
    std::string supportServer;
    std::string supportUrl = kExampleSupportUrl;
    std::string reportFolder; // <program folder>/_LOG unless the setting names another
};

// Reads the settings, with the defaults above for what is missing or unusable.
Settings readSettings();

// "crash-<digits and dashes>.txt": the name of a complete report.
bool isReportName(std::string_view name);

// Finishes the reports whose writer died while writing them: a non-empty "<name>.part" that no
// process holds locked gets a closing note and becomes "<name>". Returns how many.
int recoverPartialReports(const std::string& folder);

// Names of the complete, unsent reports in the folder, oldest first.
std::vector<std::string> unsentReports(const std::string& folder);

enum class SendResult { Sent, Skipped, Failed };

// Sends one report and, once the server has confirmed it, renames it to "<name>.sent".
// Skipped: not a report of ours (link, other owner, too big) or another process is sending it.
SendResult sendReport(const std::string& folder, const std::string& name, const std::string& host,
                      unsigned port);

// Sends every unsent report of the folder; returns how many were sent.
int sendUnsentReports(const std::string& folder, const std::string& host, unsigned port);

// Starts the background sending of the folder's unsent reports to the support server. It
// waits briefly for the start-up to name the server (supportServerChanged), then sends to the
// current support host and port, or does nothing when no host is set.
void startSending(const std::string& folder);
// Tells a waiting sender that the support server has been set.
void supportServerChanged();
// Blocks until the background sending started by this process has ended (at once when none
// was started).
void waitForSending();

} // namespace qz::crash
