#pragma once
// Fixture pieces many tests share: the EICAR test file, the build's program folder, and a
// bounded wait for what other threads and processes do.

#include <functional>
#include <string>

namespace qz::test {

// The EICAR test file, made at run time: the sources never hold it as itself.
std::string eicar();

// The program folder the build laid out: $QZ_TEST_PROGRAM_DIR (ctest sets it), else this build's.
std::string builtProgramFolder();

// Polls condition every stepMs without pumping window messages, for at most ms; false on
// time-out.
bool eventually(const std::function<bool()>& condition, int ms = 10000, int stepMs = 10);

// As root, a test run's own product runtime folder in place of /run/brevanthorix, which the
// run's child processes inherit (QZ_ROOT_RUNTIME_DIR) and which goes with the object, so a run
// leaves nothing in /run. Nothing happens for other users or when one is set already.
class OwnRuntimeFolder
{
public:
    OwnRuntimeFolder();
    ~OwnRuntimeFolder();
    OwnRuntimeFolder(const OwnRuntimeFolder&) = delete;
    OwnRuntimeFolder& operator=(const OwnRuntimeFolder&) = delete;

private:
    std::string m_path;
};

} // namespace qz::test
