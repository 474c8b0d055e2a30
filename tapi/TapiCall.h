// One telephony call handle of a line: the TAPI side of a call object.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/telephony/tapi.h"
#include "platform/win32/win32_types.h"
#include "tapi/TapiObject.h"

class CTapiLine;
class IMyIUnknown;

class CTapiCall : public CTapiObject {
public:
    static constexpr DWORD kCallInfoStartSize = 2372;
    static constexpr DWORD kCallStatusStartSize = 1080;

    CTapiCall() = default;
    // Drops the call unless it is idle (not waited for), deallocates it, frees the cached blocks.
    ~CTapiCall() override;

    // The public object this wrapper is part of, which carries the reference count; null for a bare
    // wrapper.
    virtual IMyIUnknown* GetUnknown();

    // The call handle while the call has one.
    virtual DWORD IsAvailable();
    // Refetches the call information.
    virtual void OnCallInfo(DWORD infoState);
    // Keeps the state.
    virtual void OnCallState(DWORD state, DWORD detail, DWORD privilege);
    virtual void OnGatherDigits(DWORD termination);
    virtual void OnGenerate(DWORD termination);
    virtual void OnMonitorDigits(DWORD digit, DWORD mode);
    virtual void OnMonitorMedia(DWORD mediaMode);
    virtual void OnMonitorTone(DWORD toneValue);

    void Init(CTapiLine* line, HCALL callHandle);
    CTapiLine* GetLineOwner() const { return m_line.load(); }
    // The line lets go of the call (it closed or went away); the call then no longer reaches it.
    void DetachLine() { m_line.store(nullptr); }
    HCALL GetHandle() const { return m_callHandle.load(); }
    // The cached state; read once from the call status when nothing set it (LINECALLSTATE_UNKNOWN when
    // the status cannot be read).
    DWORD GetCallState();
    std::shared_ptr<LINECALLINFO> GetCallInfo(bool refresh = false);
    std::shared_ptr<LINECALLSTATUS> GetCallStatus();

    // Unwaited: the request identifier, 0 or an error. Drop of an idle call answers 0 at once.
    DWORD Drop(const char* userUserInfo = nullptr, DWORD size = 0);
    DWORD Answer(const char* userUserInfo = nullptr, DWORD size = 0);
    DWORD MonitorMedia(DWORD mediaModes);
    // 0 without a handle; otherwise lineDeallocateCall, handle 0, off the line's list.
    LONG Deallocate();

protected:
    std::atomic<CTapiLine*> m_line{nullptr};
    std::atomic<DWORD> m_callState{0};
    std::mutex m_blockLock;
    std::shared_ptr<LINECALLINFO> m_callInfo;
    std::shared_ptr<LINECALLSTATUS> m_callStatus;
    std::atomic<HCALL> m_callHandle{0};
};
