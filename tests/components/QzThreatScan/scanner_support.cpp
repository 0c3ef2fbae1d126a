/*
 * Builds the inputs for scanner tests and drives the scanner component over COM. The fixture
 * prepares a temporary program folder, the engine settings and the registration, after which
 * ScannerObject creates the scanner, connects a TestSink to its events and sets the options. A
 * scan clears the sink, calls one of four methods through its vtable slot and returns the outputs
 * together with the events that arrived. Events reach the sink through Invoke, which asks an
 * optional callback for the reply and records the event under a lock. Small helpers write ZIP
 * archives and MD5 digests, so tests can make samples from plain strings.
 */
#include "tests/components/QzThreatScan/scanner_support.h"

#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <clamav.h>

#include "platform/registry.h"
#include "platform/text.h"

namespace qz::threatscan::test {
namespace {

// The CRC-32 that ZIP uses, worked out bit by bit with the reflected polynomial. The text
// "123456789" gives 0xCBF43926 and empty input gives 0.
std::uint32_t crc32(const std::string& bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    // The bytes are read as unsigned: a plain char of 0x80 or more could be sign-extended and
    // would flip the upper bits of crc.
    for (const unsigned char byte : bytes) {
        crc ^= byte;
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Low byte first, as ZIP requires: 0x0403 becomes 03 04. Bits above the lowest 16 are dropped.
void put16(std::string& out, unsigned value)
{
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

// Writes the low half first, so the signature 0x04034b50 comes out as the bytes 50 4b 03 04, "PK"
// followed by 3 and 4.
void put32(std::string& out, std::uint32_t value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// The text of a BSTR argument, or "" when it is not one.
std::string textOf(const VARIANT* v)
{
    return v && v->vt == VT_BSTR ? text::toUtf8(com::bstrView(v->bstrVal)) : std::string();
}

// Calls a COM method by its place in the vtable, counted from 0 with QueryInterface, AddRef and
// Release first. The signature is built from the argument types as passed, with no conversion to
// what the method expects. Callers therefore have to give each argument its exact type, as in
// LONG(0) or LONGLONG(0x1234).
template <typename R, typename... A> R callSlot(void* object, int slot, A... arguments)
{
    void** table = *static_cast<void***>(object);
    return reinterpret_cast<R (*)(void*, A...)>(table[slot])(object, arguments...);
}

} // namespace

// Each member is stored uncompressed, so both size fields are the same. The encrypted flag merely
// sets bit 0 in the headers; the data stays as given. For one member "a" holding "hi", the local
// part takes 30 + 1 + 2 = 33 bytes, the directory starts at 33 and takes 46 + 1 = 47, and the
// 22-byte end record brings the total to 102.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& members, bool encrypted)
{
    std::string out;
    std::string central;
    const unsigned flags = encrypted ? 1 : 0;
    for (const auto& [name, data] : members) {
        // The directory entry must point back to this member's local header, so the offset is
        // taken before anything is appended.
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t crc = crc32(data);
        const auto size = static_cast<std::uint32_t>(data.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, flags);
        put16(out, 0); // stored
        put32(out, 0); // time and date
        put32(out, crc);
        put32(out, size);
        put32(out, size);
        put16(out, static_cast<unsigned>(name.size()));
        put16(out, 0);
        out += name;
        out += data;

        put32(central, 0x02014b50);
        put16(central, 20);
        put16(central, 20);
        put16(central, flags);
        put16(central, 0);
        put32(central, 0);
        put32(central, crc);
        put32(central, size);
        put32(central, size);
        put16(central, static_cast<unsigned>(name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0);
        put32(central, offset);
        central += name;
    }
    // Must be read before the directory is appended, since the end record gives the place where
    // the directory starts.
    const auto centralOffset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<unsigned>(members.size()));
    put16(out, static_cast<unsigned>(members.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    return out;
}

// Gives 32 lowercase digits. The format keeps leading zeros, so a byte of 0x0a becomes "0a" and
// the digest keeps its fixed length.
std::string md5Hex(const std::string& bytes)
{
    unsigned char digest[16] = {};
    unsigned int length = sizeof(digest);
    cl_hash_data("md5", bytes.data(), bytes.size(), digest, &length);
    std::string hex;
    for (unsigned i = 0; i < length; ++i)
        hex += text::format("%02x", digest[i]);
    return hex;
}

// ---- TestSink -------------------------------------------------------------------------------

HRESULT TestSink::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    // The events interface is a dispinterface: its calls arrive through IDispatch::Invoke, so the
    // same pointer serves all three identifiers.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == DIID__IThreatScannerEvents) {
        *object = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG TestSink::AddRef()
{
    return ++m_references;
}

ULONG TestSink::Release()
{
    // The new count is kept in a local because the object may be gone by the time it is returned.
    const ULONG left = --m_references;
    if (left == 0)
        delete this;
    return left;
}

HRESULT TestSink::GetTypeInfoCount(UINT* count)
{
    *count = 0;
    return S_OK;
}

HRESULT TestSink::GetTypeInfo(UINT, LCID, ITypeInfo**)
{
    return E_NOTIMPL;
}

HRESULT TestSink::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*)
{
    return E_NOTIMPL;
}

HRESULT TestSink::Invoke(DISPID member, REFIID iid, LCID, WORD flags, DISPPARAMS* params,
                         VARIANT* result, EXCEPINFO*, UINT*)
{
    // The scanner's events share one member id; a call with another id is refused and not
    // recorded.
    if (member != DISPID_ThreatEvent)
        return DISP_E_MEMBERNOTFOUND;
    if (iid != IID_NULL || !(flags & DISPATCH_METHOD) || !params)
        return E_INVALIDARG;
    ThreatEventRecord event;
    event.argumentCount = params->cArgs;
    constexpr VARTYPE kTypes[] = {VT_I4, VT_BSTR, VT_BSTR, VT_I4, VT_I4, VT_I4, VT_BSTR};
    // Types are compared only when there are exactly seven arguments. An event of another shape is
    // still recorded, with typesMatch false and the values left at their defaults, so a test can
    // see that it came.
    event.typesMatch = params->cArgs == 7;
    // Positions count from 1 in the order of the event's declaration, while kTypes counts from 0.
    // COM itself stores the arguments in reverse order in rgvarg.
    for (UINT position = 1; event.typesMatch && position <= 7; ++position)
        event.typesMatch = com::dispatchArgument(params, position)->vt == kTypes[position - 1];
    if (event.typesMatch) {
        event.engineResult = com::dispatchArgument(params, 1)->lVal;
        event.reason = textOf(com::dispatchArgument(params, 2));
        event.path = textOf(com::dispatchArgument(params, 3));
        event.depth = com::dispatchArgument(params, 4)->lVal;
        event.status = com::dispatchArgument(params, 5)->lVal;
        event.error = com::dispatchArgument(params, 6)->lVal;
        event.threat = textOf(com::dispatchArgument(params, 7));
    }
    // The callback runs before the lock is taken, so it may call events() or clear() without a
    // deadlock. The current event is not in the list yet at that moment. Without a callback the
    // reply is 1.
    const LONG reply = answer ? answer(event) : 1;
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(event);
    }
    if (result) {
        VariantInit(result);
        result->vt = VT_I4;
        result->lVal = reply;
    }
    return S_OK;
}

// Returns a copy made under the lock, so the caller can go through it while further events arrive.
std::vector<ThreatEventRecord> TestSink::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

void TestSink::clear()
{
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

// ---- ScannerObject --------------------------------------------------------------------------

const char* callName(ScanCall call)
{
    switch (call) {
    case ScanCall::ScanPath:
        return "ScanPath";
    case ScanCall::ScanPathEx:
        return "ScanPathEx";
    case ScanCall::ScanHandle:
        return "ScanHandle";
    case ScanCall::ScanHandleEx:
        return "ScanHandleEx";
    }
    return "?";
}

// Gives one entry for each drive letter from c to z, 24 in all, separated by semicolons with none
// at the end: "c:\pagefile.sys;d:\pagefile.sys" and so on.
std::u16string pageFileList()
{
    std::u16string list;
    for (char16_t drive = u'c'; drive <= u'z'; ++drive) {
        if (!list.empty())
            list += u';';
        list += drive;
        list += u":\\pagefile.sys";
    }
    return list;
}

std::u16string extensionList()
{
    return u"upd;vdb;qbf;thmx;chi;msu;msi";
}

// Disconnects first, so that the connection point gives up the sink before this object's own
// reference is released. A cookie of 0xFEFEFEFE stands for no connection.
ScannerObject::~ScannerObject()
{
    if (point && cookie != 0xFEFEFEFEu)
        point->Unadvise(cookie);
    if (sink)
        sink->Release();
}

// Stops at the first step that fails and returns its result; what was obtained up to then is left
// to the destructor. The sink is connected before the options are set, and scan() relies on both
// interfaces and the sink being there.
HRESULT ScannerObject::create()
{
    com::ComPtr<IUnknown> unknown;
    HRESULT hr = CoCreateInstance(CLSID_ThreatScanner, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                  unknown.putVoid());
    if (FAILED(hr))
        return hr;
    if (hr = OleRun(unknown.get()); FAILED(hr))
        return hr;
    if (hr = unknown->QueryInterface(IID_IEngineScanner, scanner.putVoid()); FAILED(hr))
        return hr;
    if (hr = unknown->QueryInterface(IID_IEngineScannerEx, scannerEx.putVoid()); FAILED(hr))
        return hr;
    com::ComPtr<IConnectionPointContainer> container;
    if (hr = unknown->QueryInterface(IID_IConnectionPointContainer, container.putVoid());
        FAILED(hr))
        return hr;
    if (hr = container->FindConnectionPoint(DIID__IThreatScannerEvents, point.put()); FAILED(hr))
        return hr;
    sink = new TestSink;
    if (hr = point->Advise(sink, &cookie); FAILED(hr))
        return hr;
    const std::pair<LONG, LONG> options[] = {{82, 1}, {4078, 0}, {27, 0}, {26, 0},
                                             {71, 1}, {25, 1},   {87, 0}};
    for (const auto& [option, value] : options)
        if (hr = setOption(option, value); FAILED(hr))
            return hr;
    if (hr = setTextOption(86, pageFileList()); FAILED(hr))
        return hr;
    if (hr = setTextOption(44, extensionList()); FAILED(hr))
        return hr;
    return setOption(6001, 1);
}

HRESULT ScannerObject::setOption(LONG option, LONG value)
{
    return callSlot<HRESULT>(scanner.get(), 15, option, value);
}

HRESULT ScannerObject::setTextOption(LONG option, const std::u16string& value)
{
    // The BSTR is held in a local so that it stays valid until the call has returned.
    com::Bstr text(value);
    return callSlot<HRESULT>(scanner.get(), 16, option, text.get());
}

// Needs a successful create(). The method's outputs are written straight into the reply through
// status and count, and its return value is kept unchecked in reply.result for the test to judge.
ScanReply ScannerObject::scan(ScanCall call, const std::string& path, LONG mode)
{
    // Removes the events of an earlier scan, so the reply holds those of this call.
    sink->clear();
    ScanReply reply;
    com::Bstr bstrPath(text::fromUtf8(path));
    com::Bstr name;
    LONG* status = &reply.lastStatus;
    LONG* count = &reply.eventCount;
    switch (call) {
    case ScanCall::ScanPath:
        reply.result = callSlot<HRESULT>(scanner.get(), 12, LONG(0), bstrPath.get(), mode, status,
                                         count, name.put());
        break;
    case ScanCall::ScanPathEx:
        reply.result = callSlot<HRESULT>(scannerEx.get(), 7, LONG(0), bstrPath.get(), LONG(0),
                                         DWORD(::getpid()), mode, status, count, name.put());
        break;
    case ScanCall::ScanHandle:
    case ScanCall::ScanHandleEx: {
        // With O_NOFOLLOW a path whose last part is a symbolic link fails to open. A failure is
        // not treated as an error here: the -1 is passed on, so tests can see what the scanner
        // does with a bad handle.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        const LONGLONG handle = fd; // sign-extended
        if (call == ScanCall::ScanHandle)
            reply.result = callSlot<HRESULT>(scanner.get(), 19, handle, bstrPath.get(), mode,
                                             status, count, name.put());
        else
            reply.result = callSlot<HRESULT>(scannerEx.get(), 8, handle, bstrPath.get(),
                                             LONGLONG(0x1234), mode, status, count, name.put());
        // The call took the descriptor over (another thread may reuse the number at once).
        if (fd >= 0 && checkHandleClosed) {
            // F_GETFD fails with -1 on a closed descriptor, which shows that the scanner closed
            // it. This function does not close it itself, because the number may already belong to
            // another file.
            EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor was left open";
        }
        break;
    }
    }
    reply.threatName = text::toUtf8(name.view());
    reply.events = sink->events();
    return reply;
}

// ---- ScannerTest ----------------------------------------------------------------------------

void ScannerTest::SetUp()
{
    const char* build = std::getenv("QZ_TEST_PROGRAM_DIR");
    ASSERT_TRUE(build && *build) << "QZ_TEST_PROGRAM_DIR names the build's program folder";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(build) + "/Vdb"))
        std::filesystem::copy_file(entry.path(), vdb(entry.path().filename().string()), ec);
    ASSERT_FALSE(ec) << ec.message();
    std::filesystem::copy_file(std::string(build) + "/QzThreatScan.so",
                               m_folder.file("QzThreatScan.so"), ec);
    ASSERT_FALSE(ec) << ec.message();
    // Samples go into a folder of their own, apart from the component and its databases.
    std::filesystem::create_directories(m_folder.root() + "/files");
    // The settings are written before COM starts and the component is registered, so they are in
    // place when a test creates the scanner.
    setEngineSetting(u"SystemDatabase", "");
    setEngineSetting(u"TempFolder", m_folder.root() + "/scantemp");
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // As the service does for its own component at start.
    ASSERT_EQ(com::registerInprocServer(CLSID_ThreatScanner, kLibraryName), S_OK);
}

void ScannerTest::TearDown()
{
    // Balances the CoInitializeEx in SetUp. A ScannerObject local to the test body has released
    // its interfaces by this point.
    CoUninitialize();
}

// The name may contain folders, as in "sub/a.bin"; they are created first. The path is returned
// even when writing fails, with the failure recorded in the test.
std::string ScannerTest::write(const std::string& name, const std::string& bytes) const
{
    const std::string path = file(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    EXPECT_TRUE(qz::test::writeFile(path, bytes)) << path;
    return path;
}

void ScannerTest::setEngineSetting(const char16_t* name, const std::string& value)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Calderwyn\\BrevanthorixFree\\Engine",
                              0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const std::u16string data = text::fromUtf8(value);
    // The size of a REG_SZ value is given in bytes and includes the terminating zero: "abc" is
    // stored as (3 + 1) * 2 = 8 bytes.
    EXPECT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                             static_cast<DWORD>((data.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

} // namespace qz::threatscan::test
