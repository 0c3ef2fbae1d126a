#pragma once
// Serving one scan or clean request of a client session on the query thread: opening the named
// file, the backup before a clean, and the engine call on the session's own slot, whose sink
// answers on the session's own channel.

#include <mutex>
#include <string>

#include "platform/credentials.h"
#include "service/channel_records.h"
#include "service/request_access.h"
#include "service/sink_logic.h"

namespace qz::svc {

class ScannerHost;

// Who a request is for, and where it goes.
struct RequestContext
{
    const credentials::Credentials& requester; // the session's client
    int slot;                                  // the engine slot for this call
    AnswerChannel* answer;                     // the session's answer channel of this kind
};

// What the requests need of the service: the rule for opening files and the backup folder.
// Set once at start-up, before the first request.
struct RequestSettings
{
    RequestPolicy policy;
    std::string virusFolder;
};
void configureRequests(RequestSettings settings);

// A scan of path for the requester; returns when the engine has finished.
void serveScanRequest(ScannerHost& scanner, const RequestContext& context,
                      const std::u16string& path);
// A clean of the request's path for the requester, backed up first (under backupLock) when
// backup is true.
void serveCleanRequest(ScannerHost& scanner, const RequestContext& context,
                       const CleanRequest& request, bool backup, std::mutex& backupLock);

} // namespace qz::svc
