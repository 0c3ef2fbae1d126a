#pragma once
// The service manager: service records, starting a service's program as a daemon, the control
// dispatcher that runs inside the service's process, and the calls that query and control it.
//
// Records. One file per service with the fields of a Services registry key, in a folder only its
// owner can write: /var/lib/brevanthorix/services (0755) for root, stateHome()/brevanthorix/
// services (0700) for anyone else (a user installation). Names compare without regard to ASCII
// case and may hold blanks. A manager that is not root also opens the system's records, for
// status queries and controls only, so the product group can reach the root service; its own
// records come first.
//
// Running. StartServiceW spawns the record's image as a daemon (its own session, "/", umask 077,
// standard streams on /dev/null) with QZ_SERVICE_NAME and QZ_SERVICE_SOCKET in its environment;
// where systemd runs and the caller is root, records get a unit file and start through systemctl.
// The image path is a command line ("program" args...); a path that names an existing file as a
// whole is taken whole, so an unquoted path with blanks works and no shorter prefix is tried.
//
// Controls. The service's dispatcher serves a Unix stream socket in the runtime folder
// (/run/brevanthorix for root, mode 0660 and the product group `brevanthorix` when it exists;
// productRuntimeFolder() otherwise, mode 0600). It checks each caller with SO_PEERCRED:
// stop and other codes below 128 only from root or the service's own user, interrogate from
// anyone who can connect, the custom codes 128..255 also from members of the product group.
// Status queries are answered at once, also while the handler runs. Each caller is served on a
// thread of its own with a time-out (one that sends nothing holds up nobody else), and a user
// has at most kMaxConnectionsPerUser connections in progress.
//
// Sessions. A client asks for a session on the control socket. The dispatcher admits root, the
// service's own user and members of the product group (the kernel's record of the peer:
// SO_PEERCRED and SO_PEERGROUPS) and hands the connection to the service's session handler,
// which replies with descriptors (sendSessionReply) and keeps the connection for the life of the
// session: either side ends the session by closing it. Before the service has set a handler a
// session is refused as ERROR_SERVICE_NOT_ACTIVE, a caller not admitted gets ERROR_ACCESS_DENIED.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/types.h"

namespace qz {

namespace credentials {
struct Credentials;
}

// Result codes of the service calls (besides those of platform/types.h).
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_INVALID_LEVEL = 124;
inline constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_INVALID_SERVICE_ACCOUNT = 1057;
inline constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr DWORD ERROR_EXCEPTION_IN_SERVICE = 1064;
inline constexpr DWORD ERROR_DATABASE_DOES_NOT_EXIST = 1065;
inline constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
inline constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;

// Service types, start types and error controls.
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
inline constexpr DWORD SERVICE_ERROR_SEVERE = 2;
inline constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

// Current states.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// Controls accepted.
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;
inline constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x8;

// Control codes; 128..255 are the service's own.
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 6;

// Access rights of manager and service handles.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x1;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x2;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x4;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x1;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x2;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x4;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x8;
inline constexpr DWORD SERVICE_START = 0x10;
inline constexpr DWORD SERVICE_STOP = 0x20;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x40;
inline constexpr DWORD SERVICE_INTERROGATE = 0x80;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x100;
inline constexpr DWORD DELETE = 0x10000;
inline constexpr DWORD READ_CONTROL = 0x20000;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;
inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_READ = 0x80000000;

// Information levels.
inline constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
inline constexpr DWORD SC_STATUS_PROCESS_INFO = 0;

struct ScHandleObject;
struct ServiceStatusHandleObject;
using SC_HANDLE = ScHandleObject*;
using SERVICE_STATUS_HANDLE = ServiceStatusHandleObject*;

struct SERVICE_STATUS
{
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};

struct SERVICE_STATUS_PROCESS
{
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
    DWORD dwProcessId;
    DWORD dwServiceFlags;
};

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, char16_t** argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD eventType, void* eventData,
                                        void* context);

// One entry of the dispatcher's table; the table ends with an entry of two nulls.
struct SERVICE_TABLE_ENTRYW
{
    const char16_t* lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

// The description kind of ChangeServiceConfig2W; an empty text removes the description.
struct SERVICE_DESCRIPTIONW
{
    const char16_t* lpDescription;
};

// The last error of the calling thread, set by every failing service call.
DWORD GetLastError();
void SetLastError(DWORD error);

// Opens the local manager; machineName and databaseName must be null, empty or the local
// "ServicesActive" database.
SC_HANDLE OpenSCManagerW(const char16_t* machineName, const char16_t* databaseName,
                         DWORD desiredAccess);
// Creates a record (own-process services; no load-order group, tag or dependencies). A null
// account is LocalSystem for root and the caller's own user otherwise; the password is ignored.
SC_HANDLE CreateServiceW(SC_HANDLE manager, const char16_t* serviceName,
                         const char16_t* displayName, DWORD desiredAccess, DWORD serviceType,
                         DWORD startType, DWORD errorControl, const char16_t* binaryPathName,
                         const char16_t* loadOrderGroup, DWORD* tagId, const char16_t* dependencies,
                         const char16_t* serviceStartName, const char16_t* password);
// Opens a record; fails with ERROR_SERVICE_DOES_NOT_EXIST when there is none.
SC_HANDLE OpenServiceW(SC_HANDLE manager, const char16_t* serviceName, DWORD desiredAccess);
// Sets the description (SERVICE_CONFIG_DESCRIPTION with a SERVICE_DESCRIPTIONW).
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, void* info);
// Deletes the record, at once when the service is stopped, else when it has stopped.
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);
// Starts the service and returns once its dispatcher answers (ERROR_SERVICE_REQUEST_TIMEOUT
// after 30 s, ERROR_PROCESS_ABORTED when the program ends first). The arguments go to the
// service main function after the service's name.
BOOL StartServiceW(SC_HANDLE service, DWORD argc, const char16_t** argv);
// Sends a control and returns the status after the service's handler has run.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
// The service's status; stopped when it does not run.
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
// SC_STATUS_PROCESS_INFO: the status with the service's process id (0 when not running).
BOOL QueryServiceStatusEx(SC_HANDLE service, DWORD infoLevel, BYTE* buffer, DWORD bufferSize,
                          DWORD* bytesNeeded);

// In the service's process: fails at once with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT unless
// the manager started the process for a service of the table. Otherwise runs that service's
// main function on a new thread, serves controls on the calling thread until the service has
// reported SERVICE_STOPPED and its main function returned, and returns TRUE.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable);
// The status handle of the dispatched service; its handler runs on the dispatcher's thread.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(const char16_t* serviceName,
                                                  LPHANDLER_FUNCTION handler);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(const char16_t* serviceName,
                                                    LPHANDLER_FUNCTION_EX handler, void* context);
// Stores the status record that queries and control replies report.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, const SERVICE_STATUS* status);

namespace service {

// Environment of a started service's process.
inline constexpr const char* kNameVariable = "QZ_SERVICE_NAME";
inline constexpr const char* kSocketVariable = "QZ_SERVICE_SOCKET";
inline constexpr const char* kArgumentsVariable = "QZ_SERVICE_ARGUMENTS";

// The fields of a record.
struct ServiceConfig
{
    std::u16string name;
    std::u16string displayName;
    std::u16string description;
    std::u16string imagePath;
    std::u16string objectName; // the account the service runs as; "LocalSystem" is root
    DWORD serviceType = SERVICE_WIN32_OWN_PROCESS;
    DWORD startType = SERVICE_DEMAND_START;
    DWORD errorControl = SERVICE_ERROR_NORMAL;
    std::string systemdUnit; // the unit made for the record, "" when none
    bool markedForDelete = false;
};

// Reads the record of a service handle (SERVICE_QUERY_CONFIG); ERROR_SUCCESS or the error.
[[nodiscard]] DWORD queryConfig(SC_HANDLE service, ServiceConfig& config);

// Points this process's managers at other records and runtime folders ("" for the defaults)
// and leaves systemd and the system's records alone while set. For tests.
void overrideFolders(std::string recordsFolder, std::string runtimeFolder);
// The same for other processes (a program's install verb run by a test, and the services it
// starts): absolute folders in these variables, used when no overrideFolders() is in force. A
// missing runtime folder means the records folder.
inline constexpr const char* kRecordsFolderVariable = "QZ_SERVICE_RECORDS_DIR";
inline constexpr const char* kRuntimeFolderVariable = "QZ_SERVICE_RUNTIME_DIR";
// Uses this group as the product group instead of looking `brevanthorix` up. For tests.
void overrideProductGroup(std::optional<gid_t> group);
// The product group in force: the override, else `brevanthorix` when it exists.
std::optional<gid_t> effectiveProductGroup();

// The credentials of a process on the other end of a control socket.
struct PeerCredentials
{
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // supplementary groups of the peer's user
};

// Whether a peer may send a control to a service running as serviceUid.
[[nodiscard]] bool controlAllowed(const PeerCredentials& peer, DWORD control, uid_t serviceUid,
                                  std::optional<gid_t> productGroup);

// How many connections one user may have in progress on a control socket.
inline constexpr int kMaxConnectionsPerUser = 8;

// Whether a client may have a session with a service running as serviceUid: root, that user,
// or a member of the product group.
[[nodiscard]] bool sessionAllowed(const credentials::Credentials& client, uid_t serviceUid,
                                  std::optional<gid_t> productGroup);

// The service's side of sessions: called on a thread of the dispatcher with an admitted
// client's connection, which it takes over; it should answer soon (sendSessionReply). An empty
// handler refuses sessions; replacing the handler waits for calls in progress.
using SessionHandler = std::function<void(int connection, const credentials::Credentials& client)>;
void setSessionHandler(SessionHandler handler);
// Replies to a session request: error, and on success the descriptors (SCM_RIGHTS; at most 64).
bool sendSessionReply(int connection, DWORD error, std::span<const int> descriptors);
// The client's side: waits up to timeoutMs for the reply; ERROR_SUCCESS with the descriptors
// (close-on-exec, now the caller's), or the service's error (no descriptors).
[[nodiscard]] DWORD receiveSessionReply(int connection, std::vector<int>& descriptors,
                                        DWORD timeoutMs);
// Opens a session with the named service (found as OpenServiceW finds it): ERROR_SUCCESS with
// the connection, which stands for the session until closed, and the descriptors.
[[nodiscard]] DWORD openSession(std::u16string_view serviceName, int& connection,
                                std::vector<int>& descriptors);
// The same for a service handle (SERVICE_QUERY_STATUS).
[[nodiscard]] DWORD openSession(SC_HANDLE service, int& connection, std::vector<int>& descriptors);
// The control socket of a service handle ("" for a bad handle).
std::string controlSocketPath(SC_HANDLE service);

// The systemd unit name for a service: a readable, lower-case name with the product prefix
// ("Brevanthorix Services" -> "brevanthorix-services.service").
std::string systemdUnitName(std::u16string_view serviceName);
// The unit file for a service: command is the program and its arguments, user "" for root.
std::string systemdUnitText(const std::vector<std::string>& command,
                            std::u16string_view serviceName, std::u16string_view displayName,
                            const std::string& socketPath, const std::string& user);

} // namespace service
} // namespace qz
