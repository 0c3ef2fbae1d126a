#pragma once
// Child processes for tests that need a second process: the test executable runs itself again
// with "--qz-child=NAME args..." and the test main calls the function registered under NAME.
//
//   QZ_TEST_CHILD(holdLock) { ...; return 0; }      // in a test file
//   auto child = qz::test::spawnChild("holdLock", {"arg"});
//   EXPECT_EQ(child.waitExit(), 0);

#include <string>
#include <vector>

#include <sys/types.h>

namespace qz::test {

using ChildMain = int (*)(const std::vector<std::string>& arguments);

struct ChildRegistration
{
    ChildRegistration(const char* name, ChildMain main);
};

// A running child; its exit is waited for (and forced after a while) when the object goes.
class Child
{
public:
    explicit Child(pid_t pid) : m_pid(pid) {}
    Child(Child&& other) noexcept : m_pid(other.m_pid) { other.m_pid = -1; }
    Child(const Child&) = delete;
    ~Child();

    pid_t pid() const { return m_pid; }
    // The exit status, or 128 + signal; -1 when it did not end within timeoutMs (then killed).
    int waitExit(int timeoutMs = 20000);

private:
    pid_t m_pid;
};

Child spawnChild(const std::string& name, const std::vector<std::string>& arguments = {});

// Runs a registered child main when argv asks for one; returns -1 when it does not.
int runChildIfRequested(int argc, char** argv);

} // namespace qz::test

#define QZ_TEST_CHILD(name)                                                                        \
    static int qzChild_##name(const std::vector<std::string>& arguments);                          \
    static const ::qz::test::ChildRegistration qzChildRegistration_##name(#name, qzChild_##name);  \
    static int qzChild_##name([[maybe_unused]] const std::vector<std::string>& arguments)
