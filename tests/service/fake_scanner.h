#pragma once
// A stand-in for the threat scanner class, registered in-process for the service's headless
// tests: it records the options it is given and fires ThreatEvent as the real component does
// (a file whose content starts with "INFECTED" is reported infected as "Fake.Threat"; in a clean
// the sink's answer 3 or 5 deletes it and a status-4 event follows).

#include <mutex>
#include <string>
#include <vector>

#include "platform/com.h"

namespace qz::test {

struct FakeScannerLog
{
    std::mutex mutex;
    std::vector<std::string> calls; // "SetOption 26=1", "SetTextOption 44=...", "ScanHandle ..."
    int objects = 0;
    std::vector<std::string> snapshot()
    {
        std::lock_guard lock(mutex);
        return calls;
    }
    void add(std::string call)
    {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
};

// Registers the fake class under the scanner's class id for this process; revoked on
// destruction.
class FakeScannerRegistration
{
public:
    FakeScannerRegistration();
    ~FakeScannerRegistration();
    FakeScannerLog& log();

private:
    DWORD m_cookie = 0;
};

} // namespace qz::test
