#pragma once
// A place for the configuration libraries' tests to install and run a service: a temporary
// program folder whose "QzSvc" stands in for the service program (its install verb makes a
// record that runs a small test service), and service records and sockets in temporary folders,
// for this process and the programs it starts. The test service writes every custom control
// code it gets, and "start" when it starts, to a log.
//
// The source file registers the child programs, so it is compiled into each test executable
// that uses it.

#include <string>
#include <vector>

#include "platform/types.h"
#include "tests/support/temp_folder.h"

namespace qz::test {

class ServiceSandbox
{
public:
    ServiceSandbox();
    ~ServiceSandbox();
    ServiceSandbox(const ServiceSandbox&) = delete;
    ServiceSandbox& operator=(const ServiceSandbox&) = delete;

    // Writes the stand-in service program into the program folder.
    void provideServiceProgram();
    // The lines of the log: "install <verb>", "start", and the custom codes.
    std::vector<std::string> log() const;
    // The service's state, 0 when there is no record.
    DWORD serviceState() const;

private:
    TempProgramFolder m_program;
    TempFolder m_folders;
    std::string m_previousRecords;
    std::string m_previousRuntime;
};

} // namespace qz::test
