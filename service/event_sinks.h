#pragma once
// The eight event sinks of the threat scanner host: dispatch objects on _IThreatScannerEvents
// whose Invoke takes ThreatEvent's seven arguments and runs the sink's handler.

#include <atomic>

#include "platform/com.h"
#include "service/sink_logic.h"

namespace qz::svc {

// The dispatch object every sink class is. QueryInterface answers IUnknown, IDispatch and
// _IThreatScannerEvents; Invoke serves dispatch id 1 with exactly seven arguments of the types
// VT_I4, VT_BSTR, VT_BSTR, VT_I4, VT_I4, VT_I4, VT_BSTR and returns the answer as VT_I4. Type
// information is not offered (E_NOTIMPL). Created with one reference.
class ThreatEventSinkBase : public IDispatch
{
public:
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
    HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale,
                          DISPID* ids) override;
    HRESULT Invoke(DISPID member, REFIID iid, LCID locale, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* exception, UINT* argumentError) override;

    SinkKind kind() const { return m_kind; }
    SinkState& state() { return m_state; }

protected:
    ThreatEventSinkBase(SinkKind kind, AnswerChannel* channel, const ServiceFlags& flags)
        : m_kind(kind), m_channel(channel), m_flags(flags)
    {}
    virtual ~ThreatEventSinkBase() = default;

private:
    std::atomic<ULONG> m_references{1};
    SinkKind m_kind;
    AnswerChannel* m_channel;
    const ServiceFlags& m_flags;
    SinkState m_state;
};

#define QZ_THREAT_SINK_CLASS(Name, Kind)                                                           \
    class Name final : public ThreatEventSinkBase                                                  \
    {                                                                                              \
    public:                                                                                        \
        Name(AnswerChannel* channel, const ServiceFlags& flags)                                    \
            : ThreatEventSinkBase(SinkKind::Kind, channel, flags)                                  \
        {}                                                                                         \
    }

QZ_THREAT_SINK_CLASS(CThreatRealTimeScanEventSink, RealTimeScan);
QZ_THREAT_SINK_CLASS(CThreatManualScanEventSink, ManualScan);
QZ_THREAT_SINK_CLASS(CThreatShellScanEventSink, ShellScan);
QZ_THREAT_SINK_CLASS(CThreatProcessScanEventSink, ProcessScan);
QZ_THREAT_SINK_CLASS(CThreatRealTimeCleanEventSink, RealTimeClean);
QZ_THREAT_SINK_CLASS(CThreatManualCleanEventSink, ManualClean);
QZ_THREAT_SINK_CLASS(CThreatShellCleanEventSink, ShellClean);
QZ_THREAT_SINK_CLASS(CThreatProcessCleanEventSink, ProcessClean);

#undef QZ_THREAT_SINK_CLASS

// A new sink of the class that serves an engine slot (0..12), with one reference.
ThreatEventSinkBase* createSinkForSlot(int slot, AnswerChannel* channel, const ServiceFlags& flags);
// The channel a slot's sink answers on.
std::size_t answerChannelOfSlot(int slot);

} // namespace qz::svc
