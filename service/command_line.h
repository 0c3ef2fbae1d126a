#pragma once
// The command line of QzSvc: "-" or "/" and a verb installs, removes or starts the service;
// anything else runs the program as the service. The exit code is always 0, so an install says
// what it did on standard output (or why it failed on standard error).

#include <string>

namespace qz::svc {

enum class Verb {
    RunAsService, // no argument, or one that does not begin with "-" or "/"
    Install,      // "install-keenguard": install and start
    Remove,       // "remove-keenguard": stop and delete
    Start,        // "start-keenguard"
    InstallNoStart,
    None, // "-" or "/" with no known verb
};

// The verb of a first argument (at most 259 characters are looked at): the text after the first
// character, compared without regard to case and only over each verb's length, in the order
// above.
Verb parseVerb(const std::string& firstArgument);
// What an install did.
enum class InstallOutcome {
    InstalledAndStarted,
    Installed,               // not started: "installnostart"
    AlreadyInstalledStarted, // it was stopped and has been started now
    AlreadyRunning,
    AlreadyInstalled, // stopped, and left so ("installnostart")
    Failed,
};
struct InstallReport
{
    InstallOutcome outcome = InstallOutcome::Failed;
    std::string message; // one line for the user, English
};
// Install: creates the record for binaryPath (the program's own path) unless it exists, and
// starts it when asked; an existing record is left as it is, but a stopped service is started
// when asked (a user who installs wants protection running).
InstallReport installService(const std::u16string& binaryPath, bool startIt);
// Remove: stops the service, waits while it reports stop pending, deletes the record.
void removeService();
// Runs a verb through the service manager.
void runVerb(Verb verb);
// The usage text ("--help", and after an unknown verb on standard error).
const char* usage();
// Whether a first argument asks for the usage ("--help", "-h", "/?", "-?").
bool isHelp(const std::string& argument);
// The program: argv as main gets it; returns the exit code (0).
int runProgram(int argc, char** argv);

} // namespace qz::svc
