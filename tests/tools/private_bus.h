#pragma once
// A private D-Bus daemon for one test, and a stand-in service on it (fake_bus_service): the
// real protocol without touching the machine's buses. Both end with the object.

#include <string>
#include <vector>

#include <sys/types.h>

namespace qz::test {

class PrivateBus
{
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Empty when no daemon could be started.
    const std::string& address() const { return m_address; }
    // Starts the stand-in service with the arguments; true once its name is on the bus.
    bool startService(const std::vector<std::string>& arguments, const std::string& busName);

private:
    pid_t m_daemon = -1;
    std::vector<pid_t> m_services;
    std::string m_address;
};

} // namespace qz::test
