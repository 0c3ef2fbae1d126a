/*
 * Receives the scanner's threat events as COM dispatch calls and passes them to the sink logic.
 * Invoke checks the event's arguments, copies them into a ThreatEventArgs and hands this to
 * handleThreatEvent with the sink's kind, state, channel and flags; the handler's answer goes back
 * as the call's result. The two slot functions at the end choose the sink class and the answer
 * channel for an engine slot and have to agree with each other.
 */
#include "service/event_sinks.h"

#include <new>

#include "common/service_names.h"
#include "components/QzThreatScan/threat_scanner.h"

namespace qz::svc {
namespace {

// Listed in the event's own order, first argument first. Types must match exactly; nothing is
// converted.
constexpr VARTYPE kArgumentTypes[7] = {VT_I4, VT_BSTR, VT_BSTR, VT_I4, VT_I4, VT_I4, VT_BSTR};

} // namespace

HRESULT ThreatEventSinkBase::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch ||
        iid == threatscan::DIID__IThreatScannerEvents) {
        *object = static_cast<IDispatch*>(this);
        // The pointer handed out carries its own reference, which the caller gives back with
        // Release.
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG ThreatEventSinkBase::AddRef()
{
    return ++m_references;
}

ULONG ThreatEventSinkBase::Release()
{
    // The count is kept in a local because the object and its counter are gone after the delete.
    const ULONG left = --m_references;
    if (left == 0)
        delete this;
    return left;
}

HRESULT ThreatEventSinkBase::GetTypeInfoCount(UINT* count)
{
    if (count)
        *count = 0;
    return E_NOTIMPL;
}

HRESULT ThreatEventSinkBase::GetTypeInfo(UINT, LCID, ITypeInfo** info)
{
    if (info)
        *info = nullptr;
    return E_NOTIMPL;
}

HRESULT ThreatEventSinkBase::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*)
{
    return E_NOTIMPL;
}

HRESULT ThreatEventSinkBase::Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* params,
                                    VARIANT* result, EXCEPINFO*, UINT* argumentError)
{
    if (member != threatscan::DISPID_ThreatEvent)
        return DISP_E_MEMBERNOTFOUND;
    if (!params || params->cArgs != threatscan::kThreatEventArguments)
        return DISP_E_BADPARAMCOUNT;
    // Sized for the seven arguments the count check has just confirmed.
    VARIANT* arguments[7];
    for (UINT position = 1; position <= 7; ++position) {
        // Positions count from 1 in the event's order, while COM stores arguments last first. The
        // error index refers to that stored order: a wrong first argument gives 7 - 1 = 6, a wrong
        // seventh gives 0.
        arguments[position - 1] = com::dispatchArgument(params, position);
        if (!arguments[position - 1] ||
            arguments[position - 1]->vt != kArgumentTypes[position - 1]) {
            if (argumentError)
                *argumentError = params->cArgs - position;
            return DISP_E_TYPEMISMATCH;
        }
    }
    // The strings are copied, so the handler does not depend on the caller's BSTRs.
    ThreatEventArgs args;
    args.argument1 = arguments[0]->lVal;
    args.argument2 = std::u16string(com::bstrView(arguments[1]->bstrVal));
    args.path = std::u16string(com::bstrView(arguments[2]->bstrVal));
    args.argument4 = arguments[3]->lVal;
    args.status = arguments[4]->lVal;
    args.argument6 = arguments[5]->lVal;
    args.threatName = std::u16string(com::bstrView(arguments[6]->bstrVal));
    const std::int32_t answer = handleThreatEvent(m_kind, m_state, args, m_channel, m_flags);
    if (result) {
        // Frees whatever the caller's variant held before it is overwritten; a string in it would
        // leak otherwise.
        VariantClear(result);
        result->vt = VT_I4;
        result->lVal = answer;
    }
    return S_OK;
}

// Slots 6 to 12 have a class each, and all other numbers, 0 to 5 among them, get the real-time
// scan sink. The result is null when memory runs out. The caller owns the one reference, and
// channel and flags must outlive the sink.
ThreatEventSinkBase* createSinkForSlot(int slot, AnswerChannel* channel, const ServiceFlags& flags)
{
    switch (slot) {
    case 6:
        return new (std::nothrow) CThreatProcessCleanEventSink(channel, flags);
    case 7:
        return new (std::nothrow) CThreatProcessScanEventSink(channel, flags);
    case 8:
        return new (std::nothrow) CThreatShellCleanEventSink(channel, flags);
    case 9:
        return new (std::nothrow) CThreatShellScanEventSink(channel, flags);
    case 10:
        return new (std::nothrow) CThreatManualCleanEventSink(channel, flags);
    case 11:
        return new (std::nothrow) CThreatManualScanEventSink(channel, flags);
    case 12:
        return new (std::nothrow) CThreatRealTimeCleanEventSink(channel, flags);
    default:
        return new (std::nothrow) CThreatRealTimeScanEventSink(channel, flags);
    }
}

// Mirrors the cases of createSinkForSlot; a slot changed in one switch must change in the other,
// or a sink would answer on another kind's channel.
std::size_t answerChannelOfSlot(int slot)
{
    switch (slot) {
    case 6:
        return svcnames::PCleanAnswer;
    case 7:
        return svcnames::PScanAnswer;
    case 8:
        return svcnames::SCleanAnswer;
    case 9:
        return svcnames::SScanAnswer;
    case 10:
        return svcnames::MCleanAnswer;
    case 11:
        return svcnames::MScanAnswer;
    case 12:
        return svcnames::RtCleanAnswer;
    default:
        return svcnames::RtScanResult;
    }
}

} // namespace qz::svc
