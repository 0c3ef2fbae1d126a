#pragma once
// Fixtures for the threat scanner tests: test files made at run time (EICAR from an encoded
// form, small zip archives), a recording event sink, and scanner objects created and set up
// the way the service does it.

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "components/QzThreatScan/threat_scanner.h"
#include "platform/com.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_folder.h"

namespace qz::threatscan::test {

using ::qz::test::eicar;
// A zip archive of stored (uncompressed) members; encrypted sets the members' encryption flag.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& members,
                  bool encrypted = false);
// The MD5 of bytes, in lower-case hex.
std::string md5Hex(const std::string& bytes);

// One ThreatEvent as a sink received it.
struct ThreatEventRecord
{
    UINT argumentCount = 0;
    bool typesMatch = false; // VT_I4, VT_BSTR, VT_BSTR, VT_I4, VT_I4, VT_I4, VT_BSTR
    LONG engineResult = 0;
    std::string reason;
    std::string path;
    LONG depth = 0;
    LONG status = 0;
    LONG error = 0;
    std::string threat;
};

// Records every ThreatEvent and answers with `answer` (1 unless set).
class TestSink final : public IDispatch
{
public:
    TestSink() = default;
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override;
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override;
    HRESULT Invoke(DISPID member, REFIID iid, LCID locale, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO*, UINT*) override;

    std::vector<ThreatEventRecord> events() const;
    void clear();
    std::function<LONG(const ThreatEventRecord&)> answer;

private:
    ~TestSink() = default;
    std::atomic<ULONG> m_references{1};
    mutable std::mutex m_mutex;
    std::vector<ThreatEventRecord> m_events;
};

// The four scan operations, called through their positions in the interface tables.
enum class ScanCall { ScanPath, ScanPathEx, ScanHandle, ScanHandleEx };
const char* callName(ScanCall call);

// What one scan call gave back.
struct ScanReply
{
    HRESULT result = E_FAIL;
    LONG lastStatus = -100;
    LONG eventCount = -100;
    std::string threatName;
    std::vector<ThreatEventRecord> events;
};

// A scanner object as the service holds one: created through CoCreateInstance (local server,
// IUnknown first), run, asked for both interfaces, a sink advised, the options set in the
// service's order.
class ScannerObject
{
public:
    ScannerObject() = default;
    ~ScannerObject();
    ScannerObject(const ScannerObject&) = delete;
    ScannerObject& operator=(const ScannerObject&) = delete;

    // The creation and set-up; the first failure's result code.
    HRESULT create();
    // A scan or clean of path; the handle calls open path themselves and hand the descriptor
    // over. The sink's events of this call are in the reply.
    ScanReply scan(ScanCall call, const std::string& path, LONG mode = kModeScan);
    HRESULT setOption(LONG option, LONG value);
    HRESULT setTextOption(LONG option, const std::u16string& value);

    com::ComPtr<IEngineScanner> scanner;
    com::ComPtr<IEngineScannerEx> scannerEx;
    com::ComPtr<IConnectionPoint> point;
    TestSink* sink = nullptr;
    DWORD cookie = 0xFEFEFEFEu;
    bool checkHandleClosed = true;
};

// The page-file list and extension list the service sets.
std::u16string pageFileList();
std::u16string extensionList();

// A temporary program folder with the build's signature files, no system database, the
// component registered and COM entered.
class ScannerTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    std::string file(const std::string& name) const { return m_folder.root() + "/files/" + name; }
    std::string write(const std::string& name, const std::string& bytes) const;
    std::string vdb(const std::string& name) const { return m_folder.file("Vdb/" + name); }
    static void setEngineSetting(const char16_t* name, const std::string& value);

    qz::test::TempProgramFolder m_folder;
};

} // namespace qz::threatscan::test
