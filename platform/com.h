#pragma once
// A small in-process component object layer: interface and class ids, result codes, the
// IUnknown / IClassFactory / IDispatch / connection-point interfaces, BSTRs, VARIANTs and
// dispatch parameters, and class creation through HKEY_CLASSES_ROOT\CLSID.
//
// Interfaces are abstract classes whose virtual operations sit at fixed positions of their
// table, counting QueryInterface as 0 (the Itanium C++ ABI lays single-inheritance tables out
// in declaration order). They have no virtual destructor, which would take table positions:
// objects are destroyed by their own Release.
//
// Everything is in-process and free-threaded: apartments are nominal, a class registered as a
// local server is served in-process as well, and interface pointers may be called from any
// thread. CoCreateInstance finds a class first among the class objects registered in this
// process (CoRegisterClassObject), then through the default value of
// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32: a component library name or path, loaded
// through platform/module.h, which exports
//   extern "C" HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** object);
// Loaded component libraries stay loaded until the process ends (their objects may outlive any
// caller's bookkeeping). A process running as root finds classes only in the root-only system
// part of the machine hive and loads only a library root alone can write (platform/trust.h);
// anything else is refused (CO_E_DLLNOTFOUND) with one debug line.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace qz {

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using INT = int;
using DISPID = LONG;
using LCID = DWORD;
using VARTYPE = USHORT;
using VARIANT_BOOL = SHORT;
using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
// Length-prefixed UTF-16 text: a 32-bit byte count stands before the first character and a NUL
// after the last. A null BSTR is the empty text.
using BSTR = OLECHAR*;

// ---- Globally unique ids -------------------------------------------------------------------

struct GUID
{
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;

constexpr bool operator==(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}
constexpr bool IsEqualGUID(const GUID& a, const GUID& b)
{
    return a == b;
}

namespace com::detail {
constexpr int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace com::detail

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hex digits in either case; the braces may be
// left out). Constant-evaluable, so ids are written as their text:
//   inline constexpr IID IID_X = guidFromText("{...}").value();   // bad text: compile error
constexpr std::optional<GUID> guidFromText(std::string_view text)
{
    if (text.size() == 38) {
        if (text.front() != '{' || text.back() != '}')
            return std::nullopt;
        text = text.substr(1, 36);
    }
    if (text.size() != 36)
        return std::nullopt;
    std::uint8_t bytes[16] = {};
    int count = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        const int high = com::detail::hexValue(text[i]);
        const int low = com::detail::hexValue(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes[count++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    GUID guid{};
    guid.Data1 = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
                 (std::uint32_t(bytes[2]) << 8) | bytes[3];
    guid.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    guid.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i)
        guid.Data4[i] = bytes[8 + i];
    return guid;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, as the registry keys spell it.
std::string guidToText(const GUID& guid);

inline constexpr GUID GUID_NULL = {};
inline constexpr IID IID_NULL = {};

// ---- Result codes --------------------------------------------------------------------------

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT REGDB_E_READREGDB = static_cast<HRESULT>(0x80040150u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
inline constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8u);
inline constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);
inline constexpr HRESULT CO_E_OBJNOTREG = static_cast<HRESULT>(0x800401FBu);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200u);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = static_cast<HRESULT>(0x80040201u);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202u);
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = static_cast<HRESULT>(0x80020001u);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = static_cast<HRESULT>(0x80020004u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
inline constexpr HRESULT DISP_E_NONAMEDARGS = static_cast<HRESULT>(0x80020007u);
inline constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008u);
inline constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009u);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
inline constexpr HRESULT RPC_E_INVALID_OBJREF = static_cast<HRESULT>(0x8001011Du);

constexpr bool SUCCEEDED(HRESULT hr)
{
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr)
{
    return hr < 0;
}
// A system error code (ERROR_*) as a result code (0x8007xxxx; ERROR_SUCCESS is S_OK).
constexpr HRESULT HRESULT_FROM_WIN32(LONG error)
{
    return error <= 0
               ? error
               : static_cast<HRESULT>((static_cast<std::uint32_t>(error) & 0xFFFFu) | 0x80070000u);
}

// ---- Interfaces ----------------------------------------------------------------------------

class ITypeInfo;             // type information is not offered by this layer
class IEnumConnections;      // nor are connection enumerators
class IEnumConnectionPoints; //

// Positions 0, 1, 2.
class IUnknown
{
public:
    // Gives the interface asked for (with a reference) or E_NOINTERFACE and null.
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    // Adds a reference; returns the new count (for information only).
    virtual ULONG AddRef() = 0;
    // Drops a reference; the object goes with the last. Returns the new count.
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

// Positions 3, 4.
class IClassFactory : public IUnknown
{
public:
    // Makes a new object and gives its interface iid; outer must be null (no aggregation).
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    // Keeps the server loaded (nominal here: component libraries are never unloaded).
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

struct VARIANT;
struct DISPPARAMS;
struct EXCEPINFO;

// Positions 3, 4, 5, 6.
class IDispatch : public IUnknown
{
public:
    // How many type-information interfaces the object offers (0 or 1).
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    // The object's type information.
    virtual HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) = 0;
    // Dispatch ids of member names.
    virtual HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale,
                                  DISPID* ids) = 0;
    // Calls member `member` with params (arguments in reverse order: rgvarg[0] is the last).
    virtual HRESULT Invoke(DISPID member, REFIID iid, LCID locale, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* exception, UINT* argumentError) = 0;

protected:
    ~IDispatch() = default;
};

class IConnectionPoint;

// Positions 3, 4.
class IConnectionPointContainer : public IUnknown
{
public:
    // Enumerates the connection points (not offered by this layer's objects: E_NOTIMPL).
    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) = 0;
    // The connection point for the outgoing interface iid, or CONNECT_E_NOCONNECTION.
    virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;

protected:
    ~IConnectionPointContainer() = default;
};

// Positions 3 to 7.
class IConnectionPoint : public IUnknown
{
public:
    // The id of the outgoing interface served.
    virtual HRESULT GetConnectionInterface(IID* iid) = 0;
    // The container this point belongs to.
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
    // Connects a sink; gives a cookie for Unadvise (never 0).
    virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
    // Disconnects the sink of that cookie, or CONNECT_E_NOCONNECTION.
    virtual HRESULT Unadvise(DWORD cookie) = 0;
    // Enumerates the connections.
    virtual HRESULT EnumConnections(IEnumConnections** connections) = 0;

protected:
    ~IConnectionPoint() = default;
};

inline constexpr IID IID_IUnknown = guidFromText("{00000000-0000-0000-C000-000000000046}").value();
inline constexpr IID IID_IClassFactory =
    guidFromText("{00000001-0000-0000-C000-000000000046}").value();
inline constexpr IID IID_IMarshal = guidFromText("{00000003-0000-0000-C000-000000000046}").value();
// Asked of an object to learn whether it is a proxy of another process; objects of this layer
// are all in-process and answer E_NOINTERFACE.
inline constexpr IID IID_IProxyManager =
    guidFromText("{00000008-0000-0000-C000-000000000046}").value();
inline constexpr IID IID_IDispatch = guidFromText("{00020400-0000-0000-C000-000000000046}").value();
inline constexpr IID IID_IConnectionPointContainer =
    guidFromText("{B196B284-BAB4-101A-B69C-00AA00341D07}").value();
inline constexpr IID IID_IConnectionPoint =
    guidFromText("{B196B286-BAB4-101A-B69C-00AA00341D07}").value();

// ---- BSTR ----------------------------------------------------------------------------------

// A new BSTR holding text up to its NUL; null text gives null.
BSTR SysAllocString(const OLECHAR* text);
// A new BSTR of `length` characters copied from text (zeros when text is null); null when out
// of memory.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// Frees a BSTR made by this layer; null is allowed.
void SysFreeString(BSTR text);
// Length in characters (0 for null).
UINT SysStringLen(BSTR text);
// Length in bytes (0 for null).
UINT SysStringByteLen(BSTR text);

// ---- VARIANT -------------------------------------------------------------------------------

enum VarEnum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_BYREF = 0x4000,
};

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// A typed value; vt says which member holds it. A VT_BSTR variant owns its BSTR and a
// VT_UNKNOWN / VT_DISPATCH one holds a reference, both released by VariantClear.
struct VARIANT
{
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        HRESULT scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        signed char cVal;
        USHORT uiVal;
        ULONG ulVal;
        LONGLONG llVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        LONG* plVal;
        BSTR* pbstrVal;
        VARIANT* pvarVal;
        void* byref;
        struct
        {
            void* pvRecord;
            void* pRecInfo;
        } record;
    };
};
static_assert(sizeof(VARIANT) == 24 && offsetof(VARIANT, lVal) == 8);
using VARIANTARG = VARIANT;

// Sets vt to VT_EMPTY.
void VariantInit(VARIANT* value);
// Releases what the variant owns and makes it VT_EMPTY; DISP_E_BADVARTYPE (variant left as it
// is) for a type this layer does not know.
HRESULT VariantClear(VARIANT* value);
// Clears target, then makes it a copy of source (BSTRs copied, interfaces referenced).
HRESULT VariantCopy(VARIANT* target, const VARIANT* source);

// ---- Dispatch calls ------------------------------------------------------------------------

inline constexpr WORD DISPATCH_METHOD = 0x1;
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;
inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;

// The arguments of a dispatch call, in REVERSE order as dispatch passes them: rgvarg[0] is the
// last argument and rgvarg[cArgs - 1] the first.
struct DISPPARAMS
{
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

// What a dispatch member reports when it fails with DISP_E_EXCEPTION.
struct EXCEPINFO
{
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    HRESULT scode;
};

// ---- Apartments and classes ----------------------------------------------------------------

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_ALL = 0x17;

inline constexpr DWORD REGCLS_SINGLEUSE = 0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;

// Enters COM on this thread: S_OK the first time, S_FALSE when already entered (each success
// needs one CoUninitialize), RPC_E_CHANGED_MODE when entered with the other threading model.
HRESULT CoInitializeEx(void* reserved, DWORD coInit);
HRESULT CoInitialize(void* reserved);
// Leaves COM once on this thread; does nothing on a thread that has not entered.
void CoUninitialize();

// The class object (usually IClassFactory) of clsid. Needs COM entered on this thread or the
// process's multithreaded apartment (a thread that entered it), else CO_E_NOTINITIALIZED.
// REGDB_E_CLASSNOTREG when the class is neither registered in-process nor in the registry;
// CO_E_DLLNOTFOUND when its library cannot be loaded; CO_E_ERRORINDLL when the library has no
// DllGetClassObject.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID iid,
                         void** object);
// A new object of clsid, asked for iid. Local-server contexts are served in-process.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);
// Registers a class object for this process (found before the registry); gives a cookie.
// Needs no apartment: the table is process-wide.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD context, DWORD flags,
                              DWORD* cookie);
// Removes a registration made by CoRegisterClassObject; CO_E_OBJNOTREG for an unknown cookie.
HRESULT CoRevokeClassObject(DWORD cookie);
// Puts an object into its running state: objects of this layer run from creation, so this
// only checks the pointer.
HRESULT OleRun(IUnknown* object);

namespace com {

// Writes HKEY_CLASSES_ROOT\CLSID\{clsid} (default value: description) and its InprocServer32
// key (default value: library, the component's library name or path; "ThreadingModel" =
// "Both"), replacing what was there.
HRESULT registerInprocServer(REFCLSID clsid, std::u16string_view library,
                             std::u16string_view description = {});
// Removes HKEY_CLASSES_ROOT\CLSID\{clsid} with everything below it (S_FALSE when absent).
HRESULT unregisterServer(REFCLSID clsid);

// ---- Helpers -------------------------------------------------------------------------------

// A BSTR owned by the object: freed when it goes. Move-only.
class Bstr
{
public:
    Bstr() = default;
    explicit Bstr(std::u16string_view text);
    ~Bstr() { SysFreeString(m_text); }
    Bstr(Bstr&& other) noexcept : m_text(other.release()) {}
    Bstr& operator=(Bstr&& other) noexcept;
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;

    BSTR get() const { return m_text; }
    // The address for an out argument; frees what the object held.
    BSTR* put();
    BSTR release();
    std::u16string_view view() const;

private:
    BSTR m_text = nullptr;
};

// The text of a BSTR (empty for null).
std::u16string_view bstrView(BSTR text);

// A counted reference to an interface. Copying adds a reference; going releases it.
template <typename T> class ComPtr
{
public:
    ComPtr() = default;
    ComPtr(T* pointer) : m_pointer(pointer)
    {
        if (m_pointer)
            m_pointer->AddRef();
    }
    ComPtr(const ComPtr& other) : ComPtr(other.m_pointer) {}
    ComPtr(ComPtr&& other) noexcept : m_pointer(other.m_pointer) { other.m_pointer = nullptr; }
    ~ComPtr() { reset(); }
    ComPtr& operator=(ComPtr other) noexcept
    {
        std::swap(m_pointer, other.m_pointer);
        return *this;
    }

    // Takes over a reference the caller already holds.
    static ComPtr attach(T* pointer)
    {
        ComPtr result;
        result.m_pointer = pointer;
        return result;
    }
    T* get() const { return m_pointer; }
    T* operator->() const { return m_pointer; }
    explicit operator bool() const { return m_pointer != nullptr; }
    // The address for an out argument (void** form for QueryInterface-style calls); releases
    // what the object held.
    T** put()
    {
        reset();
        return &m_pointer;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }
    void reset()
    {
        if (m_pointer)
            m_pointer->Release();
        m_pointer = nullptr;
    }
    // Gives up the reference without releasing it.
    T* detach()
    {
        T* pointer = m_pointer;
        m_pointer = nullptr;
        return pointer;
    }

private:
    T* m_pointer = nullptr;
};

// The argument at `position` (1 = the first, in the order of the member's declaration) of a
// dispatch call, or null when there is none.
VARIANT* dispatchArgument(const DISPPARAMS* params, UINT position);

// Builds the arguments of a dispatch call in declaration order and hands them out reversed,
// as dispatch passes them. Owns the values (BSTRs freed when the object goes).
class DispatchArguments
{
public:
    DispatchArguments() = default;
    ~DispatchArguments();
    DispatchArguments(const DispatchArguments&) = delete;
    DispatchArguments& operator=(const DispatchArguments&) = delete;

    DispatchArguments& addInt32(LONG value);
    DispatchArguments& addUInt32(ULONG value);
    DispatchArguments& addInt64(LONGLONG value);
    DispatchArguments& addBool(bool value);
    DispatchArguments& addText(std::u16string_view text);
    // The parameters for Invoke; valid while this object lives and is not changed.
    DISPPARAMS* params();

private:
    std::vector<VARIANT> m_values; // declaration order
    std::vector<VARIANT> m_reversed;
    DISPPARAMS m_params = {};
};

// One connection point of a container object: keeps the advised sinks (as IDispatch) with
// their cookies. It lives inside its container and shares its reference count. Thread-safe;
// sinks are called outside its lock, so a sink may Unadvise from within a call.
class ConnectionPoint final : public IConnectionPoint
{
public:
    // container: the owning object (its AddRef/Release are used); iid: the outgoing interface;
    // maxConnections: further Advise calls get CONNECT_E_ADVISELIMIT.
    ConnectionPoint(IConnectionPointContainer* container, const IID& iid,
                    std::size_t maxConnections);
    ~ConnectionPoint();
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetConnectionInterface(IID* iid) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    HRESULT Unadvise(DWORD cookie) override;
    HRESULT EnumConnections(IEnumConnections** connections) override;

    const IID& interfaceId() const { return m_iid; }
    // The sinks connected now, in the order they were advised.
    std::vector<ComPtr<IDispatch>> sinks() const;
    // Drops every connection (the container's teardown).
    void disconnectAll();

private:
    struct Connection
    {
        DWORD cookie;
        IDispatch* sink;
    };
    IConnectionPointContainer* m_container;
    IID m_iid;
    std::size_t m_maxConnections;
    mutable std::mutex m_mutex;
    std::vector<Connection> m_connections;
    DWORD m_nextCookie = 1;
};

} // namespace com
} // namespace qz
