/*
 * Implements the parts of COM the program needs: counted strings, variants, apartment bookkeeping,
 * class lookup and creation, registry entries for in-process servers, dispatch arguments and
 * connection points. A creation runs from CoCreateInstance to CoGetClassObject, which tries the
 * class objects registered in this process first and then the library named in the registry. Class
 * objects and libraries sit in one table under a mutex, while apartment entries are counted per
 * thread. Code of other objects, such as QueryInterface or Release, is called after the locks here
 * are given up, so it may call back in.
 */
#include "platform/com.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "platform/debug.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/trust.h"

namespace qz {
namespace {

// ---- BSTR layout: [byte count: uint32][text][NUL] ------------------------------------------

constexpr std::size_t kBstrHeader = sizeof(std::uint32_t);
// Keeps byte counts in 32 bits with room for the header and the NUL.
constexpr UINT kMaxBstrLength = 0x3FFFFFF0u;

// A BSTR points at its text, not at the start of its allocation. Stepping back four bytes gives
// the byte count and also the address that malloc returned.
std::uint32_t* bstrHeader(BSTR text)
{
    return reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(text) - kBstrHeader);
}

// ---- Threads and the multithreaded apartment ------------------------------------------------

struct ThreadState
{
    // Successful initializations not yet undone on this thread; model has a meaning only while
    // this is above 0.
    int entries = 0;
    DWORD model = COINIT_MULTITHREADED;
};
thread_local ThreadState t_thread;
// Threads that are in the multithreaded apartment now; while any is, every thread of the
// process may use COM as its member (the implicit multithreaded apartment).
std::atomic<int> g_multithreadedThreads{0};

bool comUsable()
{
    return t_thread.entries > 0 || g_multithreadedThreads.load() > 0;
}

// ---- Class objects --------------------------------------------------------------------------

using GetClassObjectFunction = HRESULT(const CLSID&, const IID&, void**);

// The table owns one reference on classObject, taken in CoRegisterClassObject and given back in
// CoRevokeClassObject.
struct Registration
{
    DWORD cookie;
    CLSID clsid;
    IUnknown* classObject;
};

struct ClassTable
{
    // Guards every other member of the table.
    std::mutex mutex;
    std::vector<Registration> registrations;
    // Starts at 1 because a cookie of 0 is what a caller sees before a registration has succeeded.
    DWORD nextCookie = 1;
    // Component libraries by the name the registry gives; never unloaded.
    std::map<std::u16string, module::Module> libraries;
};

ClassTable& classTable()
{
    static ClassTable* table = new ClassTable; // outlives every static object that may use it
    return *table;
}

std::u16string clsidKeyPath(REFCLSID clsid)
{
    return u"CLSID\\" + text::fromUtf8(guidToText(clsid));
}

// The default value of HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32.
HRESULT inprocServerOf(REFCLSID clsid, std::u16string& library)
{
    HKEY key = nullptr;
    const std::u16string path = clsidKeyPath(clsid) + u"\\InprocServer32";
    LONG rc = RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, &key);
    // A missing key means the class is not registered; any other failure to open it is reported as
    // a registry error, so callers can tell the two apart.
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND)
        return REGDB_E_CLASSNOTREG;
    if (rc != ERROR_SUCCESS)
        return REGDB_E_READREGDB;
    DWORD type = 0;
    DWORD size = 0;
    // The first query passes no buffer and only learns the size; the second one fetches the data.
    rc = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size);
    std::vector<BYTE> data(size + sizeof(char16_t));
    if (rc == ERROR_SUCCESS)
        rc = RegQueryValueExW(key, nullptr, nullptr, &type, data.data(), &size);
    // Closed before rc is looked at, so that every return below leaves no key open.
    RegCloseKey(key);
    if (rc == ERROR_FILE_NOT_FOUND)
        return REGDB_E_CLASSNOTREG;
    if (rc != ERROR_SUCCESS)
        return REGDB_E_READREGDB;
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return REGDB_E_CLASSNOTREG;
    // The stored size may count the closing NUL: setDefaultValue writes "a.so" as (4 + 1) * 2 = 10
    // bytes, which makes 5 units here. The resize below cuts the value to its text. An odd last
    // byte is dropped by the division.
    std::u16string value(size / sizeof(char16_t), u'\0');
    std::memcpy(value.data(), data.data(), value.size() * sizeof(char16_t));
    value.resize(text::boundedLength(value.data(), value.size()));
    if (value.empty())
        return REGDB_E_CLASSNOTREG;
    library = std::move(value);
    return S_OK;
}

HRESULT setDefaultValue(HKEY key, const char16_t* name, std::u16string_view value)
{
    // A string_view need not end in a NUL, but the registry value must, hence the copy and the + 1
    // in the size. A null name writes the key's default value.
    std::u16string data(value);
    const LONG rc =
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>((data.size() + 1) * sizeof(char16_t)));
    return HRESULT_FROM_WIN32(rc);
}

} // namespace

// ---- GUID -----------------------------------------------------------------------------------

std::string guidToText(const GUID& guid)
{
    // The first two bytes of Data4 form the fourth group and the other six the last one. Registry
    // paths are built from this text, so a change of form would lose existing registrations.
    return text::format("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
                        guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                        guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
}

// ---- BSTR -----------------------------------------------------------------------------------

BSTR SysAllocString(const OLECHAR* text)
{
    if (!text)
        return nullptr;
    std::size_t length = 0;
    while (text[length] != 0)
        ++length;
    // Tested before the cast, which could otherwise cut a huge length down to a small one that
    // passes the next check.
    if (length > kMaxBstrLength)
        return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(length));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length)
{
    if (length > kMaxBstrLength)
        return nullptr;
    const std::size_t bytes = std::size_t(length) * sizeof(OLECHAR);
    // Three characters take 4 + 6 + 2 = 12 bytes: the header, which stores 6, then the text and
    // the NUL. The NUL is not part of the stored count.
    void* block = std::malloc(kBstrHeader + bytes + sizeof(OLECHAR));
    if (!block)
        return nullptr;
    *static_cast<std::uint32_t*>(block) = static_cast<std::uint32_t>(bytes);
    auto* result = reinterpret_cast<BSTR>(static_cast<char*>(block) + kBstrHeader);
    // Without a source the string comes back zero-filled at full length, for a caller that wants
    // to write into it.
    if (text)
        std::memcpy(result, text, bytes);
    else
        std::memset(result, 0, bytes);
    result[length] = 0;
    return result;
}

void SysFreeString(BSTR text)
{
    if (text)
        std::free(bstrHeader(text));
}

UINT SysStringLen(BSTR text)
{
    // Reads the stored count and does not search for a NUL, so embedded NULs are counted. A null
    // BSTR is an empty string.
    return text ? *bstrHeader(text) / sizeof(OLECHAR) : 0;
}

UINT SysStringByteLen(BSTR text)
{
    return text ? *bstrHeader(text) : 0;
}

// ---- VARIANT --------------------------------------------------------------------------------

void VariantInit(VARIANT* value)
{
    if (value) {
        std::memset(value, 0, sizeof(VARIANT));
        value->vt = VT_EMPTY;
    }
}

// Frees what the variant owns and leaves it VT_EMPTY, so clearing it twice does no harm. The
// variant must have been initialized, because vt decides what gets freed.
HRESULT VariantClear(VARIANT* value)
{
    if (!value)
        return E_INVALIDARG;
    // Must come before the switch: VT_BYREF is a flag added to the base type, and none of the
    // cases below would match the combined value.
    if (value->vt & VT_BYREF) {
        // A reference does not own what it points at.
        VariantInit(value);
        return S_OK;
    }
    switch (value->vt) {
    case VT_BSTR:
        SysFreeString(value->bstrVal);
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        // An IDispatch is an IUnknown too and shares the union's storage, so one Release serves
        // both types.
        if (value->punkVal)
            value->punkVal->Release();
        break;
    case VT_EMPTY:
    case VT_NULL:
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_R8:
    case VT_BOOL:
    case VT_ERROR:
        break;
    default:
        // Returns before the reset below, so a variant of an unknown type is left as it was.
        return DISP_E_BADVARTYPE;
    }
    VariantInit(value);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* target, const VARIANT* source)
{
    if (!target || !source)
        return E_INVALIDARG;
    // Without this test, clearing the target would destroy the very value that is to be copied.
    if (target == source)
        return S_OK;
    if (const HRESULT hr = VariantClear(target); FAILED(hr))
        return hr;
    // Starts as a bitwise copy, which is enough for numbers and for references; strings and
    // interface pointers get their own copy or reference below. The target is written last, so
    // after a failure here it stays VT_EMPTY.
    VARIANT copy = *source;
    if (!(source->vt & VT_BYREF)) {
        switch (source->vt) {
        case VT_BSTR:
            if (source->bstrVal) {
                // Copying by stored length keeps embedded NULs, which SysAllocString would stop
                // at.
                copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
                if (!copy.bstrVal)
                    return E_OUTOFMEMORY;
            }
            break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            if (source->punkVal)
                source->punkVal->AddRef();
            break;
        case VT_VARIANT:
            return DISP_E_BADVARTYPE; // only legal by reference
        default:
            break;
        }
    }
    *target = copy;
    return S_OK;
}

// ---- Apartments -----------------------------------------------------------------------------

HRESULT CoInitializeEx(void* reserved, DWORD coInit)
{
    if (reserved)
        return E_INVALIDARG;
    // Only the apartment bit is compared; other flags in coInit have no effect.
    const DWORD model = coInit & COINIT_APARTMENTTHREADED;
    if (t_thread.entries > 0) {
        // A refused call does not raise the count, so the caller must not balance it with
        // CoUninitialize. S_FALSE below is a success and does need its own CoUninitialize.
        if (t_thread.model != model)
            return RPC_E_CHANGED_MODE;
        ++t_thread.entries;
        return S_FALSE;
    }
    t_thread.entries = 1;
    t_thread.model = model;
    // Counts threads and not calls: only a thread's first entry adds to it, and only its last
    // CoUninitialize takes it off.
    if (model == COINIT_MULTITHREADED)
        ++g_multithreadedThreads;
    return S_OK;
}

HRESULT CoInitialize(void* reserved)
{
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

void CoUninitialize()
{
    // A surplus call is ignored; otherwise the count would go negative and the next CoInitializeEx
    // would start from a wrong value.
    if (t_thread.entries == 0)
        return;
    // After two successful CoInitializeEx calls, the first CoUninitialize leaves entries at 1 and
    // the thread in its apartment; the second one ends it.
    if (--t_thread.entries == 0 && t_thread.model == COINIT_MULTITHREADED)
        --g_multithreadedThreads;
}

// ---- Classes --------------------------------------------------------------------------------

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (serverInfo)
        return E_INVALIDARG;
    // Passes also for a thread that never initialized COM, as long as some other thread is in the
    // multithreaded apartment.
    if (!comUsable())
        return CO_E_NOTINITIALIZED;
    // One of the three contexts is enough. Whichever is asked for, the answer comes from the table
    // or from a library loaded into this process.
    if (!(context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER)))
        return REGDB_E_CLASSNOTREG;

    ClassTable& table = classTable();
    com::ComPtr<IUnknown> registered;
    {
        std::lock_guard lock(table.mutex);
        // New registrations go to the end, so the oldest one for a class wins until it is revoked.
        for (const Registration& r : table.registrations)
            if (r.clsid == clsid) {
                registered = r.classObject;
                break;
            }
    }
    // Runs after the lock is released: the mutex is not recursive, and the object's QueryInterface
    // may itself create or register classes.
    if (registered)
        return registered->QueryInterface(iid, object);

    std::u16string library;
    if (const HRESULT hr = inprocServerOf(clsid, library); FAILED(hr))
        return hr;

    GetClassObjectFunction* getClassObject = nullptr;
    {
        // Held over the search, the load and the insertion, so two threads asking for the same
        // library cannot both load it. Libraries are told apart by the exact registry text.
        std::lock_guard lock(table.mutex);
        auto found = table.libraries.find(library);
        if (found == table.libraries.end()) {
            // Root: a library someone else could have written or swapped would run as root.
            module::Module loaded(text::toUtf8(library), trust::actsAsRoot()
                                                             ? module::Trust::RootOwnedOnly
                                                             : module::Trust::Automatic);
            if (!loaded) {
                debug::output("CoGetClassObject " + guidToText(clsid) + ": " + loaded.error());
                return CO_E_DLLNOTFOUND;
            }
            // Kept even if the entry point turns out to be missing; a later call then finds the
            // loaded module and fails at the same lookup.
            found = table.libraries.emplace(library, std::move(loaded)).first;
        }
        getClassObject = found->second.function<GetClassObjectFunction>("DllGetClassObject");
        if (!getClassObject) {
            debug::output("CoGetClassObject " + guidToText(clsid) + ": " + found->second.error());
            return CO_E_ERRORINDLL;
        }
    }
    // The pointer is used without the lock, which works because entries are never removed from
    // libraries. An exception from the component becomes E_UNEXPECTED here instead of reaching the
    // caller.
    try {
        const HRESULT hr = getClassObject(clsid, iid, object);
        // A component that claims success but returns no object is treated as failed, so callers
        // may rely on a non-null pointer after success.
        if (SUCCEEDED(hr) && !*object)
            return E_UNEXPECTED;
        return hr;
    } catch (...) {
        *object = nullptr;
        return E_UNEXPECTED;
    }
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    // Creation takes two steps: get the class's factory, then let it make the object. The factory
    // pointer is given back when this function returns.
    com::ComPtr<IClassFactory> factory;
    if (const HRESULT hr =
            CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, factory.putVoid());
        FAILED(hr))
        return hr;
    const HRESULT hr = factory->CreateInstance(outer, iid, object);
    // Whatever a failing factory left in the pointer is wiped, so the caller cannot mistake it for
    // an object.
    if (FAILED(hr))
        *object = nullptr;
    return hr;
}

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD context, DWORD flags,
                              DWORD* cookie)
{
    if (!classObject || !cookie)
        return E_INVALIDARG;
    *cookie = 0;
    (void)context;
    (void)flags; // every registration serves any number of creations
    // The table is the process's, whatever apartment the caller is in (or none).
    ClassTable& table = classTable();
    std::lock_guard lock(table.mutex);
    // This reference belongs to the table and keeps the class object alive until its cookie is
    // revoked.
    classObject->AddRef();
    const DWORD assigned = table.nextCookie++;
    table.registrations.push_back({assigned, clsid, classObject});
    *cookie = assigned;
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie)
{
    IUnknown* classObject = nullptr;
    {
        ClassTable& table = classTable();
        std::lock_guard lock(table.mutex);
        const auto found = std::find_if(table.registrations.begin(), table.registrations.end(),
                                        [&](const Registration& r) { return r.cookie == cookie; });
        if (found == table.registrations.end())
            return CO_E_OBJNOTREG;
        // Copied out first, because erase invalidates the iterator. The table's reference now
        // belongs to this function.
        classObject = found->classObject;
        table.registrations.erase(found);
    }
    classObject->Release(); // outside the lock: the object may create or revoke in its teardown
    return S_OK;
}

HRESULT OleRun(IUnknown* object)
{
    // Objects made here run inside the process and need no separate start, so only the pointer is
    // checked.
    return object ? S_OK : E_INVALIDARG;
}

namespace com {

// Writes the layout that inprocServerOf reads: the library as default value of
// CLSID\{clsid}\InprocServer32, with the description as default value of the class key above it.
HRESULT registerInprocServer(REFCLSID clsid, std::u16string_view library,
                             std::u16string_view description)
{
    if (library.empty())
        return E_INVALIDARG;
    const std::u16string classPath = clsidKeyPath(clsid);
    // Start from a clean key, so nothing of an earlier registration stays behind.
    if (const LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, classPath.c_str());
        rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
        return HRESULT_FROM_WIN32(rc);
    HKEY classKey = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, classPath.c_str(), 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &classKey, nullptr);
    if (rc != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(rc);
    // From here on hr gates each step: after a failure the remaining writes are skipped, but
    // control still reaches the RegCloseKey calls at the end.
    HRESULT hr = description.empty() ? S_OK : setDefaultValue(classKey, nullptr, description);
    HKEY serverKey = nullptr;
    if (SUCCEEDED(hr)) {
        rc = RegCreateKeyExW(classKey, u"InprocServer32", 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_ALL_ACCESS, nullptr, &serverKey, nullptr);
        hr = HRESULT_FROM_WIN32(rc);
    }
    if (SUCCEEDED(hr))
        hr = setDefaultValue(serverKey, nullptr, library);
    // inprocServerOf does not read this value; "Both" declares that the class may live in either
    // kind of apartment.
    if (SUCCEEDED(hr))
        hr = setDefaultValue(serverKey, u"ThreadingModel", u"Both");
    if (serverKey)
        RegCloseKey(serverKey);
    RegCloseKey(classKey);
    return hr;
}

HRESULT unregisterServer(REFCLSID clsid)
{
    const LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, clsidKeyPath(clsid).c_str());
    // Nothing to remove is still a success, so unregistering twice does not fail.
    if (rc == ERROR_FILE_NOT_FOUND)
        return S_FALSE;
    return HRESULT_FROM_WIN32(rc);
}

// ---- Bstr -----------------------------------------------------------------------------------

Bstr::Bstr(std::u16string_view text)
    : m_text(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())))
{}

Bstr& Bstr::operator=(Bstr&& other) noexcept
{
    // On self-assignment the text would be freed and release() would then hand back the dangling
    // pointer.
    if (this != &other) {
        SysFreeString(m_text);
        m_text = other.release();
    }
    return *this;
}

BSTR* Bstr::put()
{
    // The old text is freed first, since the caller is about to overwrite the pointer with a new
    // string, which this object will own.
    SysFreeString(m_text);
    m_text = nullptr;
    return &m_text;
}

BSTR Bstr::release()
{
    // The caller now owns the string and must free it; the destructor is left with null.
    BSTR text = m_text;
    m_text = nullptr;
    return text;
}

std::u16string_view Bstr::view() const
{
    return bstrView(m_text);
}

std::u16string_view bstrView(BSTR text)
{
    // The view borrows the string's memory and must not be used after the BSTR is freed. Embedded
    // NULs are part of it.
    return text ? std::u16string_view(text, SysStringLen(text)) : std::u16string_view();
}

// ---- Dispatch arguments ---------------------------------------------------------------------

VARIANT* dispatchArgument(const DISPPARAMS* params, UINT position)
{
    if (!params || !params->rgvarg || position == 0 || position > params->cArgs)
        return nullptr;
    // Arguments are stored last first, and position counts from 1 in reading order. With three
    // arguments, position 1 is index 2 and position 3 is index 0.
    return &params->rgvarg[params->cArgs - position];
}

DispatchArguments::~DispatchArguments()
{
    for (VARIANT& value : m_values)
        VariantClear(&value);
}

DispatchArguments& DispatchArguments::addInt32(LONG value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    m_values.push_back(v);
    return *this;
}

DispatchArguments& DispatchArguments::addUInt32(ULONG value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = value;
    m_values.push_back(v);
    return *this;
}

DispatchArguments& DispatchArguments::addInt64(LONGLONG value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I8;
    v.llVal = value;
    m_values.push_back(v);
    return *this;
}

DispatchArguments& DispatchArguments::addBool(bool value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    // VARIANT_TRUE is -1 and not 1, so a plain bool must not be stored directly.
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    m_values.push_back(v);
    return *this;
}

DispatchArguments& DispatchArguments::addText(std::u16string_view text)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    // The new string belongs to m_values once pushed, and the destructor frees it through
    // VariantClear; the local variant must not be cleared as well.
    v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    m_values.push_back(v);
    return *this;
}

DISPPARAMS* DispatchArguments::params()
{
    // Shallow copies: the values stay owned by m_values.
    m_reversed.assign(m_values.rbegin(), m_values.rend());
    // The result points into this object: it stays usable until the next params() call or the end
    // of the object, and arguments added later appear only after another call. The receiver must
    // not clear the values, or they would be freed twice.
    m_params.rgvarg = m_reversed.empty() ? nullptr : m_reversed.data();
    m_params.rgdispidNamedArgs = nullptr;
    m_params.cArgs = static_cast<UINT>(m_reversed.size());
    m_params.cNamedArgs = 0;
    return &m_params;
}

// ---- Connection point -----------------------------------------------------------------------

ConnectionPoint::ConnectionPoint(IConnectionPointContainer* container, const IID& iid,
                                 std::size_t maxConnections)
    : m_container(container), m_iid(iid), m_maxConnections(maxConnections)
{}

ConnectionPoint::~ConnectionPoint()
{
    disconnectAll();
}

HRESULT ConnectionPoint::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    // Answers for its own two interfaces only; the container's other interfaces are reached
    // through GetConnectionPointContainer.
    if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
        *object = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG ConnectionPoint::AddRef()
{
    // The point has no count of its own. A reference to it keeps the container alive, and
    // m_container is a plain pointer, so the point must not outlive its container.
    return m_container->AddRef();
}

ULONG ConnectionPoint::Release()
{
    return m_container->Release();
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid)
{
    if (!iid)
        return E_POINTER;
    *iid = m_iid;
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container)
{
    if (!container)
        return E_POINTER;
    // The caller receives its own reference and has to release it.
    m_container->AddRef();
    *container = m_container;
    return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie)
{
    if (!cookie)
        return E_POINTER;
    *cookie = 0;
    if (!sink)
        return E_POINTER;
    // The sink must speak the outgoing interface (a dispatch interface) or plain IDispatch.
    IDispatch* dispatch = nullptr;
    // The pointer is used as an IDispatch whichever query succeeds, so m_iid must name an
    // interface derived from IDispatch. Both queries run before the lock is taken, as they call
    // into the sink.
    if (FAILED(sink->QueryInterface(m_iid, reinterpret_cast<void**>(&dispatch))) || !dispatch) {
        dispatch = nullptr;
        if (FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))) ||
            !dispatch)
            return CONNECT_E_CANNOTCONNECT;
    }
    std::unique_lock lock(m_mutex);
    // Checked under the same lock as the insertion, so two callers cannot both take the last free
    // place.
    if (m_connections.size() >= m_maxConnections) {
        lock.unlock();
        dispatch->Release();
        return CONNECT_E_ADVISELIMIT;
    }
    // 0 means "no cookie" and 0xFEFEFEFE is what sinks keep while they are not connected.
    DWORD assigned = m_nextCookie++;
    // A loop, because the counter can wrap round. At 0xFEFEFEFE it moves on to 0xFEFEFEFF, and at
    // 0 to 1.
    while (assigned == 0 || assigned == 0xFEFEFEFEu)
        assigned = m_nextCookie++;
    // The reference obtained by QueryInterface passes to the list; Unadvise or disconnectAll gives
    // it back.
    m_connections.push_back({assigned, dispatch});
    *cookie = assigned;
    return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie)
{
    IDispatch* sink = nullptr;
    {
        std::lock_guard lock(m_mutex);
        const auto found = std::find_if(m_connections.begin(), m_connections.end(),
                                        [&](const Connection& c) { return c.cookie == cookie; });
        if (found == m_connections.end())
            return CONNECT_E_NOCONNECTION;
        sink = found->sink;
        m_connections.erase(found);
    }
    // Outside the lock, since the sink's last Release may run code that comes back to this
    // connection point.
    sink->Release();
    return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** connections)
{
    // Cleared even though the call is refused, so the caller is not left with an uninitialized
    // pointer.
    if (connections)
        *connections = nullptr;
    return E_NOTIMPL;
}

std::vector<ComPtr<IDispatch>> ConnectionPoint::sinks() const
{
    // Hands out a snapshot, so events can be fired without holding m_mutex and a sink may call
    // Unadvise from its handler. A sink removed meanwhile can still be in the list.
    std::lock_guard lock(m_mutex);
    std::vector<ComPtr<IDispatch>> result;
    result.reserve(m_connections.size());
    for (const Connection& c : m_connections)
        result.emplace_back(c.sink);
    return result;
}

void ConnectionPoint::disconnectAll()
{
    std::vector<Connection> dropped;
    {
        std::lock_guard lock(m_mutex);
        // Swapping empties the list in one step under the lock. The releases follow without it,
        // and a second call finds nothing left to release.
        dropped.swap(m_connections);
    }
    for (const Connection& c : dropped)
        c.sink->Release();
}

} // namespace com
} // namespace qz
