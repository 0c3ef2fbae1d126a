// The real-time configuration library, loaded as the main window loads it, against a stand-in
// service program and service run by our service manager in temporary folders.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/service.h"
#include "tests/components/QzSvcClient/fake_service.h"
#include "tests/components/QzSvcClient/service_sandbox.h"

namespace qz {
namespace {

// Calls the twelve entry points of QzRTCfg.so through function pointers, checking their 1 or 0
// results and the sandbox's log of what reached the service program and the service. SetUp loads
// the module, resolves the symbols and calls Init before a test body runs, and TearDown calls
// Free. The switches succeed only once Install has made the service run, so most tests provide the
// service program and install first. Each test gets a new fixture, and with it a new sandbox and
// module object.
class RealTimeConfigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_module = test::loadComponent("QzRTCfg.so");
        ASSERT_TRUE(m_module.isLoaded()) << m_module.error();
        // The main window's lookup order.
        ASSERT_TRUE(m_module.resolveAll({
            {"QzRealTimeConfigInit", Init},
            {"QzRealTimeConfigFree", Free},
            {"QzRealTimeConfigServiceInstall", Install},
            {"QzRealTimeConfigServiceRemove", Remove},
            {"QzRealTimeConfigServiceDBLoad", DBLoad},
            {"QzRealTimeConfigServiceDBReload", DBReload},
            {"QzRealTimeConfigServiceRealtimeOn", RealtimeOn},
            {"QzRealTimeConfigServiceRealtimeOff", RealtimeOff},
            {"QzRealTimeConfigServiceProtectPsOn", ProtectPsOn},
            {"QzRealTimeConfigServiceProtectPsOff", ProtectPsOff},
            {"QzRealTimeConfigServiceProtectFsOn", ProtectFsOn},
            {"QzRealTimeConfigServiceProtectFsOff", ProtectFsOff},
        })) << m_module.missingSymbol();
        ASSERT_EQ(Init(), 1);
    }

    void TearDown() override
    {
        // TearDown runs even after a failed assertion in SetUp. Free is still null if the module
        // did not load, and it is also called when Init returned something other than 1.
        if (Free)
            Free();
    }

    // Declared before m_module, so it is constructed first and destroyed last: the sandbox
    // outlives the module object.
    test::ServiceSandbox m_sandbox;
    module::Module m_module;
    BOOL (*Init)() = nullptr;
    void (*Free)() = nullptr;
    BOOL (*Install)() = nullptr;
    BOOL (*Remove)() = nullptr;
    BOOL (*DBLoad)() = nullptr;
    BOOL (*DBReload)() = nullptr;
    BOOL (*RealtimeOn)() = nullptr;
    BOOL (*RealtimeOff)() = nullptr;
    BOOL (*ProtectPsOn)() = nullptr;
    BOOL (*ProtectPsOff)() = nullptr;
    BOOL (*ProtectFsOn)() = nullptr;
    BOOL (*ProtectFsOff)() = nullptr;
};

TEST_F(RealTimeConfigTest, WithoutAServiceEveryControlFails)
{
    // No service program in the program folder, no record.
    EXPECT_EQ(Install(), 0);
    for (BOOL (*call)() : {DBLoad, DBReload, RealtimeOn, RealtimeOff, ProtectPsOn, ProtectPsOff,
                           ProtectFsOn, ProtectFsOff})
        EXPECT_EQ(call(), 0);
    EXPECT_EQ(Remove(), 1) << "nothing to remove is not a failure";
    EXPECT_TRUE(m_sandbox.log().empty());
}

TEST_F(RealTimeConfigTest, InstallMakesTheServiceRunThenLoadsAndSwitchesOn)
{
    m_sandbox.provideServiceProgram();
    ASSERT_EQ(Install(), 1);
    EXPECT_EQ(m_sandbox.serviceState(), SERVICE_RUNNING);
    EXPECT_EQ(m_sandbox.log(),
              (std::vector<std::string>{"install -install-keenguard", "start", "130", "128"}));
    // Once it exists, an install only confirms it.
    ASSERT_EQ(Install(), 1);
    // The first install logged four entries and the second adds two. Repeating the whole sequence
    // would give eight.
    EXPECT_EQ(m_sandbox.log().size(), 6u);
}

TEST_F(RealTimeConfigTest, EverySwitchSendsItsCode)
{
    m_sandbox.provideServiceProgram();
    ASSERT_EQ(Install(), 1);
    const struct
    {
        BOOL (*call)();
        const char* code;
    } cases[] = {{RealtimeOff, "129"},  {RealtimeOn, "128"},  {ProtectPsOn, "132"},
                 {ProtectPsOff, "133"}, {ProtectFsOn, "134"}, {ProtectFsOff, "135"},
                 {DBLoad, "130"}};
    // Only the last log entry is compared, so neighbouring codes must differ. Install ends with
    // 128, so RealtimeOff goes first; starting with RealtimeOn would pass on the old entry even if
    // nothing was sent.
    for (const auto& c : cases) {
        ASSERT_EQ(c.call(), 1) << c.code;
        EXPECT_EQ(m_sandbox.log().back(), c.code);
    }
}

TEST_F(RealTimeConfigTest, AReloadRunsTheServiceAgainAndKeepsRealTimeAsLastAsked)
{
    m_sandbox.provideServiceProgram();
    ASSERT_EQ(Install(), 1);
    ASSERT_EQ(RealtimeOff(), 1);
    ASSERT_EQ(DBReload(), 1);
    // After 129 the reload logs start and 130 with no 128, so real time stays off across the
    // restart.
    EXPECT_EQ(m_sandbox.log(), (std::vector<std::string>{"install -install-keenguard", "start",
                                                         "130", "128", "129", "start", "130"}));
    ASSERT_EQ(RealtimeOn(), 1);
    ASSERT_EQ(DBReload(), 1);
    // Both iterators below must come from one vector, hence the single local log.
    const auto log = m_sandbox.log();
    EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
              (std::vector<std::string>{"start", "130", "128"}));
}

TEST_F(RealTimeConfigTest, RemoveStopsAndDeletesTheService)
{
    m_sandbox.provideServiceProgram();
    ASSERT_EQ(Install(), 1);
    ASSERT_EQ(Remove(), 1);
    EXPECT_EQ(m_sandbox.serviceState(), 0u) << "the record is still there";
    // With the record gone a switch returns 0 again, as it does before any install.
    EXPECT_EQ(RealtimeOn(), 0);
}

} // namespace
} // namespace qz
