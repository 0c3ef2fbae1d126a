/*
 * Exercises the COM layer from outside: identifiers, result codes, strings, variants, interface
 * tables, connection points, apartments and the creation of objects. Small fakes stand in for
 * components, and their reference counts start at 1 for the owner, so a test reads the count to
 * see who holds a reference and ends by expecting 1 again. Creation tests go from a class object
 * registered in memory to a class recorded in a temporary registry, and then to the library that
 * record names. Apartment state belongs to the thread or process and outlives a test, so each
 * entry must be paired with a leave.
 */
#include "platform/com.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/debug.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/temp_folder.h"

namespace qz {
namespace {

using com::ComPtr;

// Both identifiers are parsed at compile time, so a misspelt one stops the build instead of
// failing a test.
constexpr IID IID_ITestEvents = guidFromText("{6C1D2E3F-4A5B-4C6D-8E7F-9012A3B4C5D6}").value();
constexpr CLSID CLSID_Test = guidFromText("{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}").value();

// Calls virtual operation `slot` of an interface through its table, as a caller that knows
// only the positions does.
template <typename R, typename... A> R callSlot(void* object, int slot, A... arguments)
{
    // An interface pointer addresses an object whose first word points to its table of functions.
    // The object is passed explicitly as the hidden first argument. Argument types are deduced
    // from the call, so callers must spell out the exact types, such as WORD or LCID, and pass the
    // address where the method takes a REFIID.
    void** table = *static_cast<void***>(object);
    return reinterpret_cast<R (*)(void*, A...)>(table[slot])(object, arguments...);
}

// A dispatch sink that records the arguments of its calls and answers 42.
class Sink final : public IDispatch
{
public:
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        // Null is refused before anything is written. The other fakes go without this check, so
        // only Sink can be asked with a null pointer.
        if (!object)
            return E_POINTER;
        // The event interface is answered with the IDispatch pointer, because events arrive
        // through Invoke. With speaksEvents off the sink admits only to IDispatch, which lets a
        // test check that a connection point settles for that.
        if (iid == IID_IUnknown || iid == IID_IDispatch ||
            (speaksEvents && iid == IID_ITestEvents)) {
            *object = static_cast<IDispatch*>(this);
            // The caller receives a reference of its own with the pointer and must release it.
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references; }
    ULONG Release() override { return --references; } // lives on the test's stack
    HRESULT GetTypeInfoCount(UINT* count) override
    {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO*, UINT*) override
    {
        lastMember = member;
        received.clear();
        // With 10, 20, 30 sent, rgvarg holds 30, 20, 10; i = 0 reads rgvarg[2], which is 10, so
        // received ends in declaration order. The value is taken from lVal without looking at vt,
        // so send this sink 32-bit integers.
        for (UINT i = 0; i < params->cArgs; ++i) // rgvarg[0] is the last argument
            received.push_back(params->rgvarg[params->cArgs - 1 - i].lVal);
        // A caller may pass no result, so 42 is written only when there is a place for it.
        if (result) {
            result->vt = VT_I4;
            result->lVal = 42;
        }
        return S_OK;
    }

    std::atomic<ULONG> references{1};
    bool speaksEvents = true;
    DISPID lastMember = 0;
    std::vector<LONG> received;
};

// A container with one connection point, counting its references.
class Container final : public IConnectionPointContainer
{
public:
    // The point is told its container and the one interface it serves; limit is the number of
    // sinks it accepts at once.
    explicit Container(std::size_t limit) : point(this, IID_ITestEvents, limit) {}
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (iid == IID_IUnknown || iid == IID_IConnectionPointContainer) {
            *object = static_cast<IConnectionPointContainer*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references; }
    ULONG Release() override { return --references; }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** found) override
    {
        *found = nullptr;
        // The output is already null here, so a caller asking for another interface gets both an
        // error and a null pointer.
        if (iid != IID_ITestEvents)
            return CONNECT_E_NOCONNECTION;
        // The caller gets a counted pointer to a member, not a separate object, so the container
        // must outlive it.
        point.AddRef();
        *found = &point;
        return S_OK;
    }

    std::atomic<ULONG> references{1};
    com::ConnectionPoint point;
};

// A class object making Sink objects that delete themselves.
class HeapSink final : public IDispatch
{
public:
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (iid == IID_IUnknown || iid == IID_IDispatch) {
            *object = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_references; }
    ULONG Release() override
    {
        // The new count is kept in a local because the object, and m_references with it, is gone
        // after the delete. Reading the member again for the return value would touch freed
        // memory.
        const ULONG left = --m_references;
        if (left == 0) {
            ++destroyed;
            delete this;
        }
        return left;
    }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return DISP_E_MEMBERNOTFOUND;
    }
    // Shared by all HeapSinks so that it can still be read after an object has died. It is never
    // reset by itself; a test that compares it sets it to 0 first.
    static inline std::atomic<int> destroyed{0};

private:
    std::atomic<ULONG> m_references{1};
};

// The class object itself: it makes HeapSinks and counts how many. It lives on a test's stack, so
// its Release never deletes, and a registration must be revoked before the test returns.
class Factory final : public IClassFactory
{
public:
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references; }
    ULONG Release() override { return --references; }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        *object = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        // The new sink starts with one reference, held here. A successful query raises it to 2 and
        // the Release leaves 1 for the caller; a failed query leaves it at 1 and the same Release
        // destroys the sink, so neither path leaks.
        auto* sink = new HeapSink;
        const HRESULT hr = sink->QueryInterface(iid, object);
        sink->Release();
        // Counts sinks made, including one whose query failed and which is already destroyed.
        ++created;
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

    std::atomic<ULONG> references{1};
    int created = 0;
};

// Enters the multithreaded apartment for the test and leaves it after.
class ComTest : public ::testing::Test
{
protected:
    // Asks for S_OK exactly: S_FALSE would mean that an earlier test on this thread entered the
    // apartment and did not leave it.
    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    void TearDown() override { CoUninitialize(); }
};

TEST(Guid, ParsesAndFormatsTheRegistrySpelling)
{
    struct Case
    {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"{3F2B8A41-7C19-4E6D-A5B2-91D0C4E7F813}", true},
        {"{3f2b8a41-7c19-4e6d-a5b2-91d0c4e7f813}", true},
        {"3F2B8A41-7C19-4E6D-A5B2-91D0C4E7F813", true},
        {"{3F2B8A41-7C19-4E6D-A5B2-91D0C4E7F81}", false},   // short
        {"{3F2B8A41-7C19-4E6D-A5B2-91D0C4E7F8133}", false}, // long
        {"{3F2B8A41-7C19-4E6DA-5B2-91D0C4E7F813}", false},  // dash misplaced
        {"{3F2B8A41-7C19-4E6D-A5B2-91D0C4E7F81G}", false},  // not hex
        {"(3F2B8A41-7C19-4E6D-A5B2-91D0C4E7F813)", false},  // not braces
        {"", false},
    };
    for (const Case& c : cases) {
        const auto guid = guidFromText(c.text);
        ASSERT_EQ(guid.has_value(), c.valid) << c.text;
        // The three accepted spellings differ in case and braces, yet all must format to the same
        // upper-case text in braces.
        if (guid) {
            EXPECT_EQ(guidToText(*guid), "{3F2B8A41-7C19-4E6D-A5B2-91D0C4E7F813}") << c.text;
        }
    }
    const GUID parsed = *guidFromText("{3F2B8A41-7C19-4E6D-A5B2-91D0C4E7F813}");
    EXPECT_EQ(parsed.Data1, 0x3F2B8A41u);
    EXPECT_EQ(parsed.Data2, 0x7C19);
    EXPECT_EQ(parsed.Data3, 0x4E6D);
    // The first three fields are numbers, while Data4 is bytes in the order of the text: A5B2 and
    // 91D0C4E7F813 give A5 first and 13 last.
    EXPECT_EQ(parsed.Data4[0], 0xA5);
    EXPECT_EQ(parsed.Data4[7], 0x13);
    GUID other = parsed;
    // Changes one bit of the very last byte, 0x13 to 0x12, so a comparison that stopped early
    // would call the two equal.
    other.Data4[7] ^= 1;
    EXPECT_FALSE(parsed == other);
    EXPECT_TRUE(
        IsEqualGUID(IID_IDispatch, *guidFromText("{00020400-0000-0000-c000-000000000046}")));
    // Checked by the compiler, which also shows that the constant is usable in constant
    // expressions.
    static_assert(IID_IUnknown.Data4[0] == 0xC0 && IID_IUnknown.Data4[7] == 0x46);
}

TEST(ResultCodes, HaveTheValuesPeersCompare)
{
    const std::pair<HRESULT, std::uint32_t> codes[] = {
        {S_OK, 0},
        {S_FALSE, 1},
        {E_NOINTERFACE, 0x80004002u},
        {E_POINTER, 0x80004003u},
        {E_FAIL, 0x80004005u},
        {E_OUTOFMEMORY, 0x8007000Eu},
        {E_INVALIDARG, 0x80070057u},
        {CLASS_E_CLASSNOTAVAILABLE, 0x80040111u},
        {REGDB_E_CLASSNOTREG, 0x80040154u},
        {CONNECT_E_NOCONNECTION, 0x80040200u},
        {CONNECT_E_ADVISELIMIT, 0x80040201u},
        {DISP_E_MEMBERNOTFOUND, 0x80020003u},
        {DISP_E_TYPEMISMATCH, 0x80020005u},
        {DISP_E_BADPARAMCOUNT, 0x8002000Eu},
        {RPC_E_INVALID_OBJREF, 0x8001011Du},
        {HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), 0x80070005u},
    };
    // HRESULT is signed and failures have the top bit set, so the codes are compared as unsigned
    // numbers.
    for (const auto& [code, value] : codes)
        EXPECT_EQ(static_cast<std::uint32_t>(code), value);
    // Success must stay 0. Merely adding the Win32 prefix, as is done for error 5 to give
    // 0x80070005, would turn it into a failure.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
    // S_FALSE is 1 and counts as success, so SUCCEEDED cannot tell it from S_OK; tests that care
    // compare the code itself.
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    EXPECT_TRUE(FAILED(E_FAIL));
}

TEST(Bstr, IsLengthPrefixedUtf16WithANul)
{
    BSTR text = SysAllocString(u"탐지");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 2u);
    EXPECT_EQ(SysStringByteLen(text), 4u);
    std::uint32_t prefix = 0;
    // A BSTR points at its first character and the length sits in the four bytes before it. Two
    // characters of two bytes each make the prefix 4.
    std::memcpy(&prefix, reinterpret_cast<char*>(text) - 4, 4);
    EXPECT_EQ(prefix, 4u); // the byte count, without the NUL
    EXPECT_EQ(text[2], u'\0');
    SysFreeString(text);

    const char16_t embedded[] = {u'a', 0, u'b'};
    // The length comes from the prefix and not from a search for a NUL, so the zero in the middle
    // is kept and counted.
    BSTR withNul = SysAllocStringLen(embedded, 3);
    EXPECT_EQ(SysStringLen(withNul), 3u);
    EXPECT_EQ(com::bstrView(withNul), std::u16string_view(embedded, 3));
    SysFreeString(withNul);

    // A null source with a length asks for a buffer to fill in later; it still has its full length
    // of 2.
    BSTR zeros = SysAllocStringLen(nullptr, 2);
    EXPECT_EQ(zeros[0], 0);
    EXPECT_EQ(SysStringLen(zeros), 2u);
    SysFreeString(zeros);

    // A null BSTR is a valid empty string: its length is 0 and freeing it does nothing.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);

    com::Bstr owned(u"path");
    com::Bstr moved(std::move(owned));
    // The moved-from owner must be empty, or both destructors would free the same string.
    EXPECT_EQ(owned.get(), nullptr);
    EXPECT_EQ(moved.view(), u"path");
    *moved.put() = SysAllocString(u"x");
    EXPECT_EQ(moved.view(), u"x");
}

TEST(Variant, ClearAndCopyOwnTheirValues)
{
    Sink sink;
    VARIANT value;
    VariantInit(&value);
    EXPECT_EQ(value.vt, VT_EMPTY);
    value.vt = VT_DISPATCH;
    value.pdispVal = &sink;
    // The pointer was stored by hand, so its reference must be taken by hand too; VariantClear
    // will release it. The count goes 1, 2 here, 3 after the copy, and back to 1 after both
    // clears.
    sink.AddRef();

    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &value), S_OK);
    EXPECT_EQ(sink.references, 3u);
    EXPECT_EQ(VariantClear(&copy), S_OK);
    EXPECT_EQ(VariantClear(&value), S_OK);
    EXPECT_EQ(sink.references, 1u);
    EXPECT_EQ(value.vt, VT_EMPTY);

    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(u"name");
    ASSERT_EQ(VariantCopy(&copy, &value), S_OK);
    // Sharing one string would make the second of the two clears below free it again.
    EXPECT_NE(copy.bstrVal, value.bstrVal); // a copy of its own
    EXPECT_EQ(com::bstrView(copy.bstrVal), u"name");
    VariantClear(&value);
    VariantClear(&copy);

    // A reference owns nothing; an unknown type is refused and left alone.
    LONG number = 7;
    // plVal points at a local variable, so a clear that tried to free or reset what it points to
    // would do harm; number must still be 7.
    value.vt = VT_I4 | VT_BYREF;
    value.plVal = &number;
    EXPECT_EQ(VariantClear(&value), S_OK);
    EXPECT_EQ(number, 7);
    value.vt = 0x0FFF;
    EXPECT_EQ(VariantClear(&value), DISP_E_BADVARTYPE);
    EXPECT_EQ(value.vt, 0x0FFF);
    // Arguments travel as an array of VARIANTs, so both sides must agree on the size to step from
    // one to the next.
    EXPECT_EQ(sizeof(VARIANT), 24u);
}

TEST(DispatchParams, PassArgumentsLastFirst)
{
    com::DispatchArguments arguments;
    // Six different values, so a mix-up in order or type shows. In the array, -6 lands at index 0
    // and 1 at index 5.
    arguments.addInt32(1).addText(u"two").addInt32(3).addBool(true).addUInt32(5).addInt64(-6);
    DISPPARAMS* params = arguments.params();
    ASSERT_EQ(params->cArgs, 6u);
    EXPECT_EQ(params->cNamedArgs, 0u);
    EXPECT_EQ(params->rgvarg[0].vt, VT_I8); // the last argument comes first
    EXPECT_EQ(params->rgvarg[0].llVal, -6);
    EXPECT_EQ(params->rgvarg[1].vt, VT_UI4);
    EXPECT_EQ(params->rgvarg[2].vt, VT_BOOL);
    // VARIANT_TRUE is -1, all bits set, and not the 1 that a C++ bool would convert to.
    EXPECT_EQ(params->rgvarg[2].boolVal, VARIANT_TRUE);
    EXPECT_EQ(params->rgvarg[4].vt, VT_BSTR);
    EXPECT_EQ(com::bstrView(params->rgvarg[4].bstrVal), u"two");
    EXPECT_EQ(params->rgvarg[5].lVal, 1);

    // dispatchArgument counts in declaration order.
    EXPECT_EQ(com::dispatchArgument(params, 1)->lVal, 1);
    // Argument n, counted from 1, is rgvarg[cArgs - n]: for the third of six that is rgvarg[3],
    // the 3. Numbers 0 and 7 lie outside and give null.
    EXPECT_EQ(com::dispatchArgument(params, 3)->lVal, 3);
    EXPECT_EQ(com::dispatchArgument(params, 6)->llVal, -6);
    EXPECT_EQ(com::dispatchArgument(params, 0), nullptr);
    EXPECT_EQ(com::dispatchArgument(params, 7), nullptr);

    // Delivered through Invoke at position 6, the sink sees them in declaration order.
    Sink sink;
    com::DispatchArguments numbers;
    numbers.addInt32(10).addInt32(20).addInt32(30);
    VARIANT result;
    VariantInit(&result);
    // Invoke is at 6 because three IUnknown operations and three of IDispatch come before it.
    const HRESULT hr = callSlot<HRESULT>(
        static_cast<IDispatch*>(&sink), 6, DISPID(1), &IID_NULL, LCID(0), WORD(DISPATCH_METHOD),
        numbers.params(), &result, static_cast<EXCEPINFO*>(nullptr), static_cast<UINT*>(nullptr));
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(sink.lastMember, 1);
    EXPECT_EQ(sink.received, (std::vector<LONG>{10, 20, 30}));
    EXPECT_EQ(result.lVal, 42);
}

TEST(Interfaces, KeepTheirOperationsAtFixedPositions)
{
    Sink sink;
    IDispatch* dispatch = &sink;
    // 0 QueryInterface, 1 AddRef, 2 Release.
    void* asked = nullptr;
    EXPECT_EQ(callSlot<HRESULT>(dispatch, 0, &IID_IDispatch, &asked), S_OK);
    EXPECT_EQ(asked, dispatch);
    // The sink began at 1 and the query made it 2, so this AddRef answers 3. The Release through
    // the table and the direct one after it undo both.
    EXPECT_EQ(callSlot<ULONG>(dispatch, 1), 3u);
    EXPECT_EQ(callSlot<ULONG>(dispatch, 2), 2u);
    dispatch->Release();
    // 3 GetTypeInfoCount, 4 GetTypeInfo, 5 GetIDsOfNames.
    UINT count = 9;
    // count was set to 9 beforehand, so a 0 proves that the call wrote it.
    EXPECT_EQ(callSlot<HRESULT>(dispatch, 3, &count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(callSlot<HRESULT>(dispatch, 4, UINT(0), LCID(0), static_cast<ITypeInfo**>(nullptr)),
              E_NOTIMPL);

    // Connection point: 5 Advise, 6 Unadvise; container: 4 FindConnectionPoint.
    Container container(4);
    IConnectionPoint* point = nullptr;
    EXPECT_EQ(callSlot<HRESULT>(static_cast<IConnectionPointContainer*>(&container), 4,
                                &IID_ITestEvents, &point),
              S_OK);
    ASSERT_EQ(point, &container.point);
    DWORD cookie = 0;
    EXPECT_EQ(callSlot<HRESULT>(point, 5, static_cast<IUnknown*>(dispatch), &cookie), S_OK);
    // A cookie is never expected to be 0, since 0 is what a refused Advise leaves behind.
    EXPECT_NE(cookie, 0u);
    IID served = {};
    EXPECT_EQ(callSlot<HRESULT>(point, 3, &served), S_OK);
    EXPECT_EQ(served, IID_ITestEvents);
    EXPECT_EQ(callSlot<HRESULT>(point, 6, cookie), S_OK);
    // Gives back the reference that FindConnectionPoint handed out; the container must then be at
    // its initial count.
    point->Release();
    EXPECT_EQ(container.references, 1u);
}

TEST(ConnectionPoint, GivesCookiesAndHoldsTheSinks)
{
    Container container(2);
    IConnectionPoint* point = &container.point;
    Sink first;
    Sink second;
    Sink third;
    DWORD cookies[3] = {};
    ASSERT_EQ(point->Advise(&first, &cookies[0]), S_OK);
    ASSERT_EQ(point->Advise(&second, &cookies[1]), S_OK);
    EXPECT_NE(cookies[0], cookies[1]);
    EXPECT_EQ(first.references, 2u); // a reference while connected
    // The limit is 2, so the third sink is turned away: its cookie is zeroed and no reference to
    // it is kept.
    EXPECT_EQ(point->Advise(&third, &cookies[2]), CONNECT_E_ADVISELIMIT);
    EXPECT_EQ(cookies[2], 0u);
    EXPECT_EQ(third.references, 1u);

    {
        // The block ends the snapshot's life. While it exists it adds a reference to each sink, so
        // a sink disconnected meanwhile would stay alive for whoever is walking the list.
        const auto sinks = container.point.sinks();
        ASSERT_EQ(sinks.size(), 2u);
        EXPECT_EQ(sinks[0].get(), &first);
        EXPECT_EQ(sinks[1].get(), &second);
        EXPECT_EQ(first.references, 3u); // the snapshot holds its own
    }

    // A number built to match neither cookie.
    EXPECT_EQ(point->Unadvise(cookies[0] + cookies[1] + 100), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point->Unadvise(cookies[0]), S_OK);
    EXPECT_EQ(point->Unadvise(cookies[0]), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(first.references, 1u);
    EXPECT_EQ(point->Advise(&third, &cookies[2]), S_OK); // room again
    // The freed place is used again but the cookie is not, so a late Unadvise with the old cookie
    // cannot cut off the newcomer.
    EXPECT_NE(cookies[2], cookies[0]);

    // A sink that speaks neither the events nor IDispatch cannot connect.
    Container other(1);
    // Factory answers only for IUnknown and IClassFactory, which makes it a valid object but no
    // sink. The cookie starts at 7 to show that refusal zeroes it.
    Factory notASink;
    DWORD cookie = 7;
    EXPECT_EQ(other.point.Advise(&notASink, &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);
    // Plain IDispatch is enough.
    Sink plain;
    plain.speaksEvents = false;
    EXPECT_EQ(other.point.Advise(&plain, &cookie), S_OK);

    IConnectionPointContainer* back = nullptr;
    EXPECT_EQ(point->GetConnectionPointContainer(&back), S_OK);
    EXPECT_EQ(back, &container);
    back->Release();

    // The sinks were declared after their containers and so are destroyed first. Disconnecting
    // here keeps the points from holding pointers to dead sinks, and lets the counts below show
    // that each reference was returned.
    container.point.disconnectAll();
    other.point.disconnectAll();
    EXPECT_EQ(second.references, 1u);
    EXPECT_EQ(third.references, 1u);
    EXPECT_EQ(plain.references, 1u);
}

TEST(QueryInterface, FollowsTheRules)
{
    Sink sink;
    IDispatch* dispatch = &sink;
    void* unknown = nullptr;
    void* again = nullptr;
    ASSERT_EQ(dispatch->QueryInterface(IID_IUnknown, &unknown), S_OK);
    // Goes out by IUnknown and back by IDispatch, which must lead to the pointer it began with.
    ASSERT_EQ(static_cast<IUnknown*>(unknown)->QueryInterface(IID_IDispatch, &again), S_OK);
    EXPECT_EQ(again, dispatch);
    // Starts as a non-null pointer so that the null below can only come from the failed query.
    void* missing = &sink;
    EXPECT_EQ(dispatch->QueryInterface(IID_IClassFactory, &missing), E_NOINTERFACE);
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(dispatch->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(sink.references, 3u); // one per successful answer
    static_cast<IUnknown*>(unknown)->Release();
    static_cast<IUnknown*>(again)->Release();
    EXPECT_EQ(sink.references, 1u);
}

// Uses plain TEST and not the ComTest fixture, because the fixture would put this thread in the
// multithreaded apartment and hide the case where nobody is in it.
TEST(Apartments, AreCountedPerThread)
{
    // A new thread has no apartment yet, so the counts start from nothing whatever ran before.
    std::thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        // The refused call adds nothing to the count, so two leaves match the two entries that
        // succeeded.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        CoUninitialize();
        CoUninitialize(); // one too many: ignored
        // S_OK and not S_FALSE shows that the count was back at zero and that the extra leave did
        // not push it below.
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        CoUninitialize();
    }).join();

    // Without any thread in the multithreaded apartment, a thread that has not entered COM
    // cannot create objects; while one is in it, every thread can.
    Factory factory;
    auto createOnNewThread = [] {
        // Starts with a code no check expects, so a result that was never set cannot pass.
        HRESULT hr = E_UNEXPECTED;
        std::thread([&] {
            void* object = nullptr;
            hr =
                CoCreateInstance(CLSID_Test, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object);
            // The last reference, so the HeapSink deletes itself here.
            if (object)
                static_cast<IUnknown*>(object)->Release();
        }).join();
        return hr;
    };
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_Test, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &cookie),
              S_OK); // registering needs no apartment
    // The same call is made before, during and after this thread's stay in the apartment; only the
    // middle one may succeed, though the class is registered for the first two.
    EXPECT_EQ(createOnNewThread(), CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(createOnNewThread(), S_OK);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    CoUninitialize();
    EXPECT_EQ(createOnNewThread(), CO_E_NOTINITIALIZED);
}

TEST_F(ComTest, RegisteredClassObjectsComeBeforeTheRegistry)
{
    Factory factory;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_Test, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &cookie),
              S_OK);
    // The registration holds a reference of its own, which revoking returns.
    EXPECT_EQ(factory.references, 2u);
    // Other tests also destroy HeapSinks, so the shared count is cleared before it is compared.
    HeapSink::destroyed = 0;
    ComPtr<IDispatch> object;
    // A local-server request is served in-process too.
    ASSERT_EQ(
        CoCreateInstance(CLSID_Test, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, object.putVoid()),
        S_OK);
    EXPECT_EQ(factory.created, 1);
    EXPECT_EQ(OleRun(object.get()), S_OK);
    object.reset();
    EXPECT_EQ(HeapSink::destroyed, 1);

    void* none = &factory;
    EXPECT_EQ(CoCreateInstance(CLSID_Test, &factory, CLSCTX_INPROC_SERVER, IID_IDispatch, &none),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(none, nullptr);
    // The class object is still registered, yet a request for a remote server alone must not be
    // served by it.
    EXPECT_EQ(CoCreateInstance(CLSID_Test, nullptr, CLSCTX_REMOTE_SERVER, IID_IDispatch, &none),
              REGDB_E_CLASSNOTREG);

    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(factory.references, 1u);
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
    test::TempProgramFolder folder; // an empty registry
    EXPECT_EQ(CoCreateInstance(CLSID_Test, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &none),
              REGDB_E_CLASSNOTREG);
}

TEST_F(ComTest, ClassesAreFoundThroughClassesRootCLSID)
{
    test::TempProgramFolder folder;
    // Registering only records the name: the library does not exist, and that is noticed when an
    // object is created.
    ASSERT_EQ(com::registerInprocServer(CLSID_Test, u"QzNoSuchComponent.dll", u"Test class"), S_OK);

    // What the registration wrote.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT,
                            "CLSID\\{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}\\InprocServer32", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    char16_t value[64] = {};
    DWORD size = sizeof(value);
    DWORD type = 0;
    // A null value name reads the key's default value, which holds the library's name. The size is
    // in bytes, not characters.
    ASSERT_EQ(RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::u16string(value), u"QzNoSuchComponent.dll");
    // The call replaced size with the length it found, so the full room is stated again.
    size = sizeof(value);
    ASSERT_EQ(RegQueryValueExW(key, u"ThreadingModel", nullptr, &type,
                               reinterpret_cast<BYTE*>(value), &size),
              ERROR_SUCCESS);
    // The buffer still holds the first value. Had the NUL not been stored with the text, this
    // would read BothSuchComponent.dll.
    EXPECT_EQ(std::u16string(value), u"Both");
    RegCloseKey(key);

    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_Test, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              CO_E_DLLNOTFOUND);
    // A library without DllGetClassObject.
    ASSERT_EQ(com::registerInprocServer(CLSID_Test, u"libm.so.6"), S_OK);
    // The library loads this time and the failure comes one step later, at the missing entry
    // point, so it has a different code. The second registration replaced the first without an
    // unregister.
    EXPECT_EQ(CoCreateInstance(CLSID_Test, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              CO_E_ERRORINDLL);
    EXPECT_EQ(object, nullptr);

    EXPECT_EQ(com::unregisterServer(CLSID_Test), S_OK);
    // Nothing left to remove is a success with S_FALSE, not an error.
    EXPECT_EQ(com::unregisterServer(CLSID_Test), S_FALSE);
    EXPECT_EQ(CoCreateInstance(CLSID_Test, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(com::registerInprocServer(CLSID_Test, u""), E_INVALIDARG);
}

// As root a class is found only in a hive root alone can write, and its library is loaded only
// when root alone can write it: a member of the product group must not choose what root runs.
TEST_F(ComTest, RootLoadsOnlyAClassLibraryRootAloneCanWrite)
{
    // Handing a folder to another user also needs root, so the cases could not even be set up
    // otherwise.
    if (::geteuid() != 0)
        GTEST_SKIP() << "the rule of root's own inputs needs root";
    test::TempProgramFolder folder;
    const std::string libm = "/lib/x86_64-linux-gnu/libm.so.6";
    if (!std::filesystem::exists(libm))
        GTEST_SKIP() << "no " << libm << " to copy";
    struct Case
    {
        // Names the trace and also the case's folder, so it must be unique and usable as a file
        // name.
        const char* name;
        // Spoils one thing after the class has been registered properly, so the outcome depends on
        // that change alone.
        std::function<void(const std::string& library)> plant;
        HRESULT expected;
    };
    const Case cases[] = {
        // Loaded: it only lacks DllGetClassObject.
        {"trusted", [](const std::string&) {}, CO_E_ERRORINDLL},
        {"memberFolder",
         [](const std::string& library) {
             const std::string dir = std::filesystem::path(library).parent_path();
             // Only the folder changes hands; the library stays root's own. Whoever owns the
             // folder could swap the file, so this must be refused too.
             ASSERT_EQ(::chown(dir.c_str(), 54321, 54321), 0);
         },
         CO_E_DLLNOTFOUND},
        {"groupWritable",
         [](const std::string& library) { ASSERT_EQ(::chmod(library.c_str(), 0775), 0); },
         CO_E_DLLNOTFOUND},
        {"groupWritableHive",
         [](const std::string&) {
             // The store is closed before the mode changes, so that the next lookup opens the hive
             // again. Nothing in the loop puts the mode back, so keep this case last.
             registry::closeStore();
             ASSERT_EQ(::chmod(registry::machineHivePath().c_str(), 0664), 0);
         },
         REGDB_E_CLASSNOTREG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = folder.root() + "/" + c.name;
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        const std::string library = dir + "/libcopy.so";
        std::filesystem::copy_file(libm, library);
        // Sets the mode exactly, whatever the source file's was. The groupWritable case then
        // differs by the group's write bit alone, 0775 against 0755.
        ASSERT_EQ(::chmod(library.c_str(), 0755), 0);
        ASSERT_EQ(com::registerInprocServer(CLSID_Test, text::fromUtf8(library)), S_OK);
        c.plant(library);
        void* object = nullptr;
        EXPECT_EQ(
            CoCreateInstance(CLSID_Test, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
            c.expected);
        EXPECT_EQ(object, nullptr);
        // A missing library gives the same code, so the log must show that the file was found and
        // refused. The path contains the case's name, so a line from an earlier case cannot match.
        if (c.expected == CO_E_DLLNOTFOUND) {
            const auto lines = debug::recentLines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find("refused to load " + library) != std::string::npos;
            }));
        }
    }
}

TEST(ComPtr, CountsReferences)
{
    Sink sink;
    {
        ComPtr<IDispatch> a(&sink);
        EXPECT_EQ(sink.references, 2u);
        ComPtr<IDispatch> b = a;
        EXPECT_EQ(sink.references, 3u);
        // Moving hands over the reference: c takes it, b is empty and the count stays at 3.
        ComPtr<IDispatch> c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(sink.references, 3u);
        // After detach the reference belongs to raw, and nothing would release it until attach
        // takes it over without adding one.
        IDispatch* raw = c.detach();
        EXPECT_EQ(sink.references, 3u);
        ComPtr<IDispatch> d = ComPtr<IDispatch>::attach(raw);
        // Both already point at the sink: one reference is taken and one dropped, so the count
        // stays at 3. At the end of the block a and d release theirs, while b and c hold nothing.
        a = d;
        EXPECT_EQ(sink.references, 3u);
    }
    EXPECT_EQ(sink.references, 1u);
}

} // namespace
} // namespace qz
