/*
 * Replaces the threat scanner's COM class with a fake that calls a file infected when it starts
 * with the eight bytes INFECTED. A registration empties the log and registers the factory, which
 * creates a FakeScanner per request. Scan calls by path or by handle are logged and meet in
 * scan(), which reads the file, reports through fire() to the connected sinks and, in clean mode,
 * acts on their answer. The log is one global object, so tests can read what the code under test
 * asked of any scanner.
 */
#include "tests/service/fake_scanner.h"

#include <atomic>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include "components/QzThreatScan/threat_scanner.h"
#include "platform/credentials.h"
#include "platform/text.h"

namespace qz::test {
namespace {

using namespace qz::threatscan;

// Shared by all scanners, which may run on other threads; its mutex guards the changes to objects
// and the reset of calls.
FakeScannerLog g_log;

class FakeScanner final : public IEngineScanner,
                          public IEngineScannerEx,
                          public IConnectionPointContainer
{
public:
    FakeScanner() : m_point(this, DIID__IThreatScannerEvents, 1) {}

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        // IUnknown always resolves to the same base, because COM compares those pointers to tell
        // whether two interfaces belong to one object.
        if (iid == IID_IUnknown || iid == IID_IEngineScanner)
            *object = static_cast<IEngineScanner*>(this);
        else if (iid == IID_IEngineScannerEx)
            *object = static_cast<IEngineScannerEx*>(this);
        else if (iid == IID_IConnectionPointContainer)
            *object = static_cast<IConnectionPointContainer*>(this);
        else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_references; }
    ULONG Release() override
    {
        // The new count is kept in a local because the members are gone after delete.
        const ULONG left = --m_references;
        if (left == 0) {
            m_point.disconnectAll();
            delete this;
        }
        return left;
    }

    // Methods the fake has no behaviour for return E_NOTIMPL and leave neither a log entry nor an
    // output value.
    HRESULT GetEngineVersion(BSTR*) override { return E_NOTIMPL; }
    HRESULT GetSignatureCount(ULONG*) override { return E_NOTIMPL; }
    HRESULT GetOption(LONG, LONG*) override { return E_NOTIMPL; }
    HRESULT GetTextOption(LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT ReloadDatabase() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT Reserved10() override { return E_NOTIMPL; }
    HRESULT Reserved11() override { return E_NOTIMPL; }
    // Opens the file itself; a failed open passes -1 on, and scan() turns that into an error event
    // and E_FAIL.
    HRESULT ScanPath(LONG, BSTR path, LONG mode, LONG*, LONG*, BSTR*) override
    {
        g_log.add("ScanPath " + U8(com::bstrView(path)));
        const int fd = ::open(U8(com::bstrView(path)).c_str(), O_RDONLY | O_CLOEXEC);
        return scan(fd, path, mode);
    }
    HRESULT GetStatusText(LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT Reserved14() override { return E_NOTIMPL; }
    HRESULT SetOption(LONG option, LONG value) override
    {
        g_log.add("SetOption " + std::to_string(option) + "=" + std::to_string(value));
        return S_OK;
    }
    HRESULT SetTextOption(LONG option, BSTR value) override
    {
        g_log.add("SetTextOption " + std::to_string(option) + "=" + U8(com::bstrView(value)));
        return S_OK;
    }
    HRESULT Reserved17() override { return E_NOTIMPL; }
    HRESULT Reserved18() override { return E_NOTIMPL; }
    // The handle is a file descriptor widened to 64 bits. The call takes it over, since scan()
    // closes it, so the caller must pass one it can give away.
    HRESULT ScanHandle(LONGLONG handle, BSTR path, LONG mode, LONG* lastStatus, LONG*,
                       BSTR* threatName) override
    {
        g_log.add("ScanHandle " + U8(com::bstrView(path)) + " mode " + std::to_string(mode));
        return scan(static_cast<int>(handle), path, mode, lastStatus, threatName);
    }

    HRESULT GetEngineInfo(ULONG*, ULONG*, ULONG*) override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    // Appears in the log as ScanPath, because it only forwards to that method.
    HRESULT ScanPathEx(LONG reserved, BSTR path, LONG, DWORD, LONG mode, LONG* a, LONG* b,
                       BSTR* c) override
    {
        return ScanPath(reserved, path, mode, a, b, c);
    }
    HRESULT ScanHandleEx(LONGLONG handle, BSTR path, LONGLONG context, LONG mode, LONG* lastStatus,
                         LONG*, BSTR* threatName) override
    {
        g_log.add("ScanHandleEx " + U8(com::bstrView(path)) + " mode " + std::to_string(mode) +
                  " context " + std::to_string(context));
        return scan(static_cast<int>(handle), path, mode, lastStatus, threatName);
    }

    HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override
    {
        if (iid != DIID__IThreatScannerEvents) {
            *point = nullptr;
            return CONNECT_E_NOCONNECTION;
        }
        *point = &m_point;
        // The reference belongs to the caller, who has to release it.
        m_point.AddRef();
        return S_OK;
    }

private:
    // Sends one event to each sink and returns the last integer answer, or 1 when no sink gives
    // one.
    LONG fire(std::u16string_view path, LONG status, std::u16string_view name)
    {
        LONG answer = 1;
        for (const auto& sink : m_point.sinks()) {
            com::DispatchArguments args;
            // Only kStatusInfected sets this first argument to 1, so the follow-up event about a
            // deletion carries 0.
            args.addInt32(status == kStatusInfected ? 1 : 0)
                .addText(u"")
                .addText(path)
                .addInt32(0)
                .addInt32(status)
                .addInt32(7)
                .addText(name);
            VARIANT result;
            VariantInit(&result);
            sink->Invoke(DISPID_ThreatEvent, IID_NULL, 0, DISPATCH_METHOD, args.params(), &result,
                         nullptr, nullptr);
            if (result.vt == VT_I4)
                answer = result.lVal;
            VariantClear(&result);
        }
        return answer;
    }

    // Takes over fd and closes it once the head is read. An infected file in clean mode produces
    // two events: the finding, whose answer decides, and then the outcome of the deletion. In
    // other modes the finding is the only one.
    HRESULT scan(int fd, BSTR path, LONG mode, LONG* lastStatus = nullptr,
                 BSTR* threatName = nullptr)
    {
        // Outputs get their failure values first, so the early return leaves nothing undefined for
        // the caller.
        if (lastStatus)
            *lastStatus = kStatusError;
        if (threatName)
            *threatName = nullptr;
        if (fd < 0) {
            fire(com::bstrView(path), kStatusError, u"");
            return E_FAIL;
        }
        char head[8] = {};
        // Reads at offset 0 wherever the descriptor's own position is, so a handle that was
        // already read from gives the same verdict.
        const ssize_t got = ::pread(fd, head, sizeof head, 0);
        ::close(fd);
        // All 8 bytes must be there: INFECTED-1 counts as infected, while the shorter INFECT does
        // not.
        const bool infected = got == 8 && std::string_view(head, 8) == "INFECTED";
        if (!infected) {
            if (lastStatus)
                *lastStatus = kStatusClean;
            fire(com::bstrView(path), kStatusClean, u"");
            return S_OK;
        }
        if (lastStatus)
            *lastStatus = kStatusInfected;
        if (threatName)
            *threatName = SysAllocString(u"Fake.Threat");
        const LONG answer = fire(com::bstrView(path), kStatusInfected, u"Fake.Threat");
        if (mode == kModeClean && (answer == kAnswerDelete || answer == kAnswerQuarantineDelete)) {
            // As the component does: a thread serving a client deletes with the client's rights.
            std::optional<credentials::ScopedActAs> acting;
            // Without a requester on this thread acting stays empty and the deletion uses the
            // process's own rights.
            if (const auto& requester = credentials::threadRequester())
                acting.emplace(*requester);
            // If the change of identity failed, unlink is not tried, as it would run with the
            // wrong rights.
            if ((!acting || acting->ok()) && ::unlink(U8(com::bstrView(path)).c_str()) == 0) {
                // The client's identity ends before the event is fired, so the sinks run under the
                // thread's usual one.
                acting.reset();
                if (lastStatus)
                    *lastStatus = kStatusDeleted;
                fire(com::bstrView(path), kStatusDeleted, u"Fake.Threat");
            } else {
                acting.reset();
                if (lastStatus)
                    *lastStatus = kStatusNotDeleted;
                fire(com::bstrView(path), kStatusNotDeleted, u"Fake.Threat");
            }
        }
        // A failed deletion still returns S_OK; callers learn of it from the status and the event.
        return S_OK;
    }

    std::atomic<ULONG> m_references{1};
    com::ConnectionPoint m_point;
};

// One static object serves all callers, so the reference counts are constants and QueryInterface
// has nothing to add.
class FakeFactory final : public IClassFactory
{
public:
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* scanner = new FakeScanner;
        {
            std::lock_guard lock(g_log.mutex);
            ++g_log.objects;
        }
        // The new scanner starts with one reference and QueryInterface adds the caller's.
        // Releasing the first leaves exactly that one, or deletes the scanner when the interface
        // is not supported.
        const HRESULT hr = scanner->QueryInterface(iid, object);
        scanner->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

FakeFactory g_factory;

} // namespace

FakeScannerRegistration::FakeScannerRegistration()
{
    {
        // Emptied before the class is registered, so no call made through this registration can be
        // lost. The destructor leaves the log alone, so it can still be read afterwards.
        std::lock_guard lock(g_log.mutex);
        g_log.calls.clear();
        g_log.objects = 0;
    }
    // REGCLS_MULTIPLEUSE lets this one registration serve any number of activations until it is
    // revoked.
    CoRegisterClassObject(CLSID_ThreatScanner, &g_factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                          &m_cookie);
}

FakeScannerRegistration::~FakeScannerRegistration()
{
    CoRevokeClassObject(m_cookie);
}

// Returns the live log and no copy, so hold its mutex while scanners may still be running.
FakeScannerLog& FakeScannerRegistration::log()
{
    return g_log;
}

} // namespace qz::test
