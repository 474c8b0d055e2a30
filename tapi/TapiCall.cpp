#include "tapi/TapiCall.h"

#include "control/MyIUnknown.h"
#include "tapi/TapiConnection.h"
#include "tapi/TapiLine.h"
#include "tapi/TapiRequest.h"

namespace {
constexpr int kCallStatusCalls = 6;
}  // namespace

CTapiCall::~CTapiCall() {
    Drop();
    Deallocate();
    std::lock_guard<std::mutex> guard(m_blockLock);
    m_callInfo.reset();
    m_callStatus.reset();
}

IMyIUnknown* CTapiCall::GetUnknown() { return nullptr; }

DWORD CTapiCall::IsAvailable() { return GetHandle(); }

void CTapiCall::OnCallInfo(DWORD) { GetCallInfo(true); }

void CTapiCall::OnCallState(DWORD state, DWORD, DWORD) { m_callState.store(state); }

void CTapiCall::OnGatherDigits(DWORD) {}

void CTapiCall::OnGenerate(DWORD) {}

void CTapiCall::OnMonitorDigits(DWORD, DWORD) {}

void CTapiCall::OnMonitorMedia(DWORD) {}

void CTapiCall::OnMonitorTone(DWORD) {}

void CTapiCall::Init(CTapiLine* line, HCALL callHandle) {
    m_line.store(line);
    m_callHandle.store(callHandle);
}

DWORD CTapiCall::GetCallState() {
    DWORD state = m_callState.load();
    if (state != 0) return state;
    std::shared_ptr<LINECALLSTATUS> status = GetCallStatus();
    DWORD read = status ? status->dwCallState : LINECALLSTATE_UNKNOWN;
    if (read == 0) read = LINECALLSTATE_UNKNOWN;
    // A state message that came meanwhile wins.
    DWORD expected = 0;
    m_callState.compare_exchange_strong(expected, read);
    return m_callState.load();
}

std::shared_ptr<LINECALLINFO> CTapiCall::GetCallInfo(bool refresh) {
    DWORD trySize = kCallInfoStartSize;
    {
        std::lock_guard<std::mutex> guard(m_blockLock);
        if (!refresh && m_callInfo) return m_callInfo;
        if (m_callInfo) trySize = m_callInfo->dwTotalSize;
    }
    const HCALL handle = GetHandle();
    if (!handle) return nullptr;
    // No fixed limit for the call information; the protocol's own bound keeps it finite.
    std::shared_ptr<LINECALLINFO> block = FetchTapiBlock<LINECALLINFO>(
        trySize, 0, LINEERR_STRUCTURETOOSMALL, [&](LINECALLINFO* b) { return lineGetCallInfoA(handle, b); });
    std::lock_guard<std::mutex> guard(m_blockLock);
    m_callInfo = block;
    return block;
}

std::shared_ptr<LINECALLSTATUS> CTapiCall::GetCallStatus() {
    DWORD trySize = kCallStatusStartSize;
    {
        std::lock_guard<std::mutex> guard(m_blockLock);
        if (m_callStatus) trySize = m_callStatus->dwTotalSize;
    }
    const HCALL handle = GetHandle();
    std::shared_ptr<LINECALLSTATUS> block = FetchTapiBlock<LINECALLSTATUS>(
        trySize, kCallStatusCalls, LINEERR_STRUCTURETOOSMALL,
        [&](LINECALLSTATUS* b) { return lineGetCallStatus(handle, b); });
    std::lock_guard<std::mutex> guard(m_blockLock);
    if (block) m_callStatus = block;
    return block;
}

DWORD CTapiCall::Drop(const char* userUserInfo, DWORD size) {
    if (m_callState.load() == LINECALLSTATE_IDLE) return 0;
    return RegisterAsyncRequest(static_cast<DWORD>(lineDrop(GetHandle(), userUserInfo, size)));
}

DWORD CTapiCall::Answer(const char* userUserInfo, DWORD size) {
    return RegisterAsyncRequest(static_cast<DWORD>(lineAnswer(GetHandle(), userUserInfo, size)));
}

DWORD CTapiCall::MonitorMedia(DWORD mediaModes) {
    return RegisterAsyncRequest(static_cast<DWORD>(lineMonitorMedia(GetHandle(), mediaModes)));
}

LONG CTapiCall::Deallocate() {
    HCALL handle = m_callHandle.exchange(0);
    if (handle == 0) return 0;
    LONG r = lineDeallocateCall(handle);
    if (CTapiLine* line = GetLineOwner()) line->RemoveCall(this, true);
    return r;
}
