/*
 * Turns the first command-line argument into an action on the service and reports what an install
 * did. runProgram answers the help forms first, then parseVerb picks a verb and runVerb carries it
 * out: install, remove and start go through the service manager, and the remaining working verb
 * hands the process to the service dispatcher. Failures travel as Win32 error codes until reasonOf
 * turns them into words inside an InstallReport. Service handles are closed before the manager
 * handle they came from.
 */
#include "service/command_line.h"

#include <cstdio>
#include <string_view>

#include "common/service_names.h"
#include "platform/paths.h"
#include "platform/service.h"
#include "platform/text.h"
#include "service/diag_log.h"
#include "service/qz_service.h"

namespace qz::svc {
namespace {

// The limit counts UTF-16 units and includes the leading "-" or "/", so at most 258 units are left
// for the verb itself.
constexpr std::size_t kMaxArgumentUnits = 259;

} // namespace

namespace {

// The reason of a failed step, for the user.
std::string reasonOf(DWORD error)
{
    // The texts are fragments without a full stop, because callers put them after a colon and add
    // the stop themselves. A code without a case keeps its number: 1068 gives "error 1068".
    switch (error) {
    case ERROR_ACCESS_DENIED:
        return "access denied (the system service is installed by root, a user-level service by "
               "its own user)";
    case ERROR_FILE_NOT_FOUND:
        return "the service program is missing";
    case ERROR_SERVICE_DISABLED:
        return "the service is disabled";
    case ERROR_SERVICE_MARKED_FOR_DELETE:
        return "the service is being removed";
    case ERROR_PROCESS_ABORTED:
        return "the service process ended during its start";
    case ERROR_SERVICE_REQUEST_TIMEOUT:
        return "the service did not answer in time";
    case ERROR_INVALID_SERVICE_ACCOUNT:
        return "the service's account does not exist";
    case ERROR_CANTWRITE:
        return "the service records cannot be written";
    default:
        return "error " + std::to_string(error);
    }
}

// Starts an installed service; `fresh`: it was installed just now.
InstallReport startInstalled(SC_HANDLE service, const std::string& name, bool fresh)
{
    // A fresh record and an old one take the same path; fresh only selects the outcome and the
    // wording.
    if (StartServiceW(service, 0, nullptr))
        return {fresh ? InstallOutcome::InstalledAndStarted
                      : InstallOutcome::AlreadyInstalledStarted,
                fresh ? "The service \"" + name + "\" was installed and started."
                      : "The service \"" + name + "\" was already installed; it has been started."};
    // The code is read before the report strings are built, since other calls may replace the
    // thread's last error.
    const DWORD error = GetLastError();
    // A service that is already running counts as success. This also covers one that somebody else
    // started between the caller's status query and this call.
    if (error == ERROR_SERVICE_ALREADY_RUNNING)
        return {InstallOutcome::AlreadyRunning,
                "The service \"" + name + "\" is already installed and running."};
    return {InstallOutcome::Failed, "The service \"" + name + "\" " +
                                        (fresh ? "was installed but " : "is installed but ") +
                                        "could not be started: " + reasonOf(error) + "."};
}

} // namespace

// Opens the service by name and branches on the result: a record that exists is reported or
// started, a missing one is created, and another open error leads to a second attempt with full
// access. Each path fills one report, and the manager handle is closed on all paths that opened
// it.
InstallReport installService(const std::u16string& path, bool startIt)
{
    const std::u16string name = svcnames::serviceName();
    const std::string shown = text::toUtf8(name);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        DiagLog("ERROR: Open SCM");
        return {InstallOutcome::Failed,
                "The service manager cannot be opened: " + reasonOf(GetLastError()) + "."};
    }
    InstallReport report;
    // Status access is enough to learn whether the record exists and what state it is in. Starting
    // it needs another handle with more rights.
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
    if (service) {
        // Installed already: the record stays as it is; a stopped service is started.
        SERVICE_STATUS status{};
        const bool known = QueryServiceStatus(service, &status) != 0;
        CloseServiceHandle(service);
        // Every state but stopped ends here, the pending ones included, so a service that is still
        // starting is not started a second time. If the state could not be read, a requested start
        // goes on and StartServiceW decides.
        if (known && status.dwCurrentState != SERVICE_STOPPED) {
            report = {InstallOutcome::AlreadyRunning,
                      "The service \"" + shown + "\" is already installed and running."};
        } else if (!startIt) {
            // The first handle was opened for status only and is closed by now, so the next
            // condition opens the service again with the right to start it.
            report = {InstallOutcome::AlreadyInstalled,
                      "The service \"" + shown + "\" is already installed (not running)."};
        } else if ((service = OpenServiceW(manager, name.c_str(), SERVICE_START))) {
            report = startInstalled(service, shown, false);
            CloseServiceHandle(service);
        } else {
            report = {InstallOutcome::Failed, "The service \"" + shown +
                                                  "\" is installed but cannot be started: " +
                                                  reasonOf(GetLastError()) + "."};
        }
    } else if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
        // The program runs in its own process and starts with the system. The null arguments leave
        // load group, tag, dependencies, account and password at their defaults.
        service =
            CreateServiceW(manager, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                           path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        if (!service) {
            // Saved first, because logging and closing the manager may both change the last error
            // before the message is made.
            const DWORD error = GetLastError();
            DiagLog("ERROR: CreateService");
            CloseServiceHandle(manager);
            return {InstallOutcome::Failed,
                    "The service \"" + shown + "\" cannot be installed: " + reasonOf(error) + "."};
        }
        // The description structure only points at this string, so the string has to live until
        // the configuration call returns. The result of that call is not examined: an install
        // without its description text still counts as installed.
        const std::u16string description(svcnames::kServiceDescription);
        SERVICE_DESCRIPTIONW info{description.c_str()};
        ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &info);
        report = startIt
                     ? startInstalled(service, shown, true)
                     : InstallReport{InstallOutcome::Installed,
                                     "The service \"" + shown + "\" was installed (not started)."};
        CloseServiceHandle(service);
    } else {
        // The first error is kept because the second open replaces it; if both fail, the report
        // gives the reason of the first.
        const DWORD openError = GetLastError();
        service = OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS);
        if (service) {
            report = startInstalled(service, shown, false);
            CloseServiceHandle(service);
        } else {
            report = {InstallOutcome::Failed, "The service \"" + shown + "\" cannot be opened: " +
                                                  reasonOf(openError) + "."};
        }
    }
    CloseServiceHandle(manager);
    return report;
}

// Stops first and deletes second, so the record goes after the process had its chance to end. With
// no manager or no record it returns without doing anything.
void removeService()
{
    const std::u16string name = svcnames::serviceName();
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager)
        return;
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS);
    if (service) {
        SERVICE_STATUS status{};
        // When the stop request is refused, for instance because the service is not running, there
        // is nothing to wait for and the record is deleted at once.
        if (ControlService(service, SERVICE_CONTROL_STOP, &status)) {
            for (;;) {
                // Asks again about once a second and keeps handling window messages meanwhile. The
                // wait ends when the state is no longer stop pending or cannot be read.
                WaitPumping(1000);
                if (!QueryServiceStatus(service, &status) ||
                    status.dwCurrentState != SERVICE_STOP_PENDING)
                    break;
            }
        }
        DeleteService(service);
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
}

namespace {

// Starts an existing record only; it creates none, and a missing service leaves everything as it
// was.
void startService()
{
    const std::u16string name = svcnames::serviceName();
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager)
        return;
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS);
    if (service) {
        StartServiceW(service, 0, nullptr);
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
}

} // namespace

Verb parseVerb(const std::string& firstArgument)
{
    const std::u16string wide = text::fromUtf8(firstArgument);
    const std::u16string argument = text::asciiUpper(text::cutAtBoundary(wide, kMaxArgumentUnits));
    // An empty argument or a bare word such as "foo" means running as the service, which is also
    // how the service manager calls the program without arguments.
    if (argument.empty() || (argument.front() != u'-' && argument.front() != u'/'))
        return Verb::RunAsService;
    const std::u16string_view rest = std::u16string_view(argument).substr(1);
    const std::pair<std::u16string_view, Verb> verbs[] = {
        {u"install-keenguard", Verb::Install},
        {u"remove-keenguard", Verb::Remove},
        {u"start-keenguard", Verb::Start},
        {u"installnostart", Verb::InstallNoStart},
    };
    // Only the verb's own length is compared: "/Remove-KeenGuardX" still gives Remove, while
    // "-install" has 7 units after the sign, fewer than the 17 of "install-keenguard", and gives
    // None. A new verb that begins with another one must stand before it in the table.
    for (const auto& [text, verb] : verbs)
        if (rest.size() >= text.size() && text::equalsIgnoreCase(rest.substr(0, text.size()), text))
            return verb;
    return Verb::None;
}

void runVerb(Verb verb)
{
    switch (verb) {
    case Verb::Install:
    case Verb::InstallNoStart: {
        // The exit code stays 0 as designed, so the message is how the user learns the outcome.
        const InstallReport report =
            installService(text::fromUtf8(paths::programPath()), verb == Verb::Install);
        std::FILE* out = report.outcome == InstallOutcome::Failed ? stderr : stdout;
        std::fprintf(out, "QzSvc: %s\n", report.message.c_str());
        std::fflush(out);
        break;
    }
    case Verb::Remove:
        removeService();
        break;
    case Verb::Start:
        startService();
        break;
    case Verb::RunAsService: {
        const std::u16string name = svcnames::serviceName();
        // The table holds a pointer into name, which must therefore outlive the dispatcher call.
        // The null pair marks the table's end.
        const SERVICE_TABLE_ENTRYW table[] = {{name.c_str(), ServiceMain}, {nullptr, nullptr}};
        StartServiceCtrlDispatcherW(table);
        break;
    }
    case Verb::None:
        break;
    }
}

const char* usage()
{
    return "Usage: QzSvc [-install-keenguard | -remove-keenguard | -start-keenguard |\n"
           "             -installnostart | --help]\n"
           "The Brevanthorix protection service. Without an argument it runs as the service\n"
           "(started by the service manager). A verb after \"-\" or \"/\":\n"
           "  install-keenguard  install the service and start it\n"
           "  remove-keenguard   stop the service and delete it\n"
           "  start-keenguard    start the installed service\n"
           "  installnostart     install the service without starting it\n"
           "The exit status is always 0.\n";
}

bool isHelp(const std::string& argument)
{
    return argument == "--help" || argument == "-h" || argument == "/?" || argument == "-?";
}

int runProgram(int argc, char** argv)
{
    const std::string first = argc > 1 ? argv[1] : "";
    // Help is tested before the verbs because parseVerb would see "--help" as a sign with an
    // unknown verb and return None.
    if (isHelp(first)) {
        std::fputs(usage(), stdout);
        return 0;
    }
    const Verb verb = parseVerb(first);
    // The exit status stays 0 as designed; the reason is printed all the same.
    if (verb == Verb::None)
        std::fprintf(stderr, "QzSvc: unknown verb %s\n%s", first.c_str(), usage());
    runVerb(verb);
    return 0;
}

} // namespace qz::svc
