// The manual-scan settings client, loaded as the scan page loads it, against a stand-in service
// run by our service manager in temporary folders.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "components/QzSvcClient/service_control.h"
#include "tests/components/QzSvcClient/fake_service.h"
#include "tests/components/QzSvcClient/service_sandbox.h"

namespace qz {
namespace {

// Loads the settings library at run time, resolves its functions into pointers, and checks which
// codes reach the service in the sandbox, as recorded in the sandbox's log. SetUp calls Init
// before each test and TearDown calls Free after it. A test that expects a setting to arrive must
// first provide the service program and get the service running, because the setters return 0
// without it.
class ManualConfigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_module = test::loadComponent("QzMCfg.so");
        ASSERT_TRUE(m_module.isLoaded()) << m_module.error();
        // The scan page's lookup order.
        ASSERT_TRUE(m_module.resolveAll({
            {"QzManualConfigInit", Init},
            {"QzManualConfigFree", Free},
            {"QzManualConfigSet", Set},
            {"QzManualConfigSetRealTimeBackup", SetRealTimeBackup},
            {"QzManualConfigSetScanHowTo", SetScanHowTo},
            {"QzManualConfigSetArchive", SetArchive},
            {"QzManualConfigSetBackup", SetBackup},
            {"QzManualConfigSetHeuristic", SetHeuristic},
        })) << m_module.missingSymbol();
        ASSERT_EQ(Init(), 1);
    }

    void TearDown() override
    {
        // gtest runs TearDown even when an assertion in SetUp failed, and then Free may still be
        // null.
        if (Free)
            Free();
    }

    // Declared before m_module, so it is destroyed after it.
    test::ServiceSandbox m_sandbox;
    module::Module m_module;
    BOOL (*Init)() = nullptr;
    void (*Free)() = nullptr;
    BOOL (*Set)() = nullptr;
    BOOL (*SetRealTimeBackup)(int) = nullptr;
    BOOL (*SetScanHowTo)(int) = nullptr;
    BOOL (*SetArchive)(int) = nullptr;
    BOOL (*SetBackup)(int) = nullptr;
    BOOL (*SetHeuristic)(int) = nullptr;
};

TEST_F(ManualConfigTest, SettingsFailWithoutTheServiceAndAreSentOnceItRuns)
{
    // A return of 0 means not sent, but the value is kept: archive 1 and heuristic 0 appear below
    // as 164 and 169.
    EXPECT_EQ(SetArchive(1), 0);
    EXPECT_EQ(SetHeuristic(0), 0);
    EXPECT_EQ(Set(), 0);
    m_sandbox.provideServiceProgram();
    ASSERT_EQ(svcclient::ensureServiceRunning(), ERROR_SUCCESS);
    // The values kept while the service was away go now, in the library's order.
    ASSERT_EQ(Set(), 1);
    EXPECT_EQ(m_sandbox.log(),
              (std::vector<std::string>{"install -install-keenguard", "start", "164", "169"}));
}

TEST_F(ManualConfigTest, EverySettingSendsItsCode)
{
    m_sandbox.provideServiceProgram();
    ASSERT_EQ(svcclient::ensureServiceRunning(), ERROR_SUCCESS);
    // SetBackup gets 7 rather than 1 and still sends its "on" code, 166.
    const struct
    {
        BOOL (*call)(int);
        int value;
        const char* code;
    } cases[] = {
        {SetRealTimeBackup, 1, "160"}, {SetRealTimeBackup, 0, "161"}, {SetScanHowTo, 1, "162"},
        {SetScanHowTo, 0, "163"},      {SetArchive, 1, "164"},        {SetArchive, 0, "165"},
        {SetBackup, 7, "166"},         {SetBackup, 0, "167"},         {SetHeuristic, 1, "168"},
        {SetHeuristic, 0, "169"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.call(c.value), 1) << c.code;
        // The log grows with each call and begins with the install and start entries, so only its
        // last entry belongs to this case.
        EXPECT_EQ(m_sandbox.log().back(), c.code);
    }
}

} // namespace
} // namespace qz
