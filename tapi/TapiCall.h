// One telephony call handle of a line: the TAPI side of a call object. It keeps the call's line, its
// last known state and its cached call information, gives every call-level TAPI function one method,
// finds the call's device ids and comm port, and turns states, state modes and party ids into texts.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/telephony/tapi.h"
#include "platform/win32/win32_types.h"
#include "tapi/TapiObject.h"

class CHeldCall;
class CTapiAddress;
class CTapiLine;
class IMyIUnknown;

class CTapiCall : public CTapiObject {
public:
    static constexpr DWORD kCallInfoStartSize = 2372;
    static constexpr DWORD kCallStatusStartSize = 1080;
    static constexpr DWORD kCallListStartSize = 1048;
    static constexpr DWORD kVarStringBytes = 1048;
    static constexpr DWORD kIdStringSize = 34;       // dwTotalSize of a wave device id query
    static constexpr DWORD kWaitMs = 60000;          // waited operations
    static constexpr DWORD kNoReply = 0xFFFFFFFFu;   // a waited operation without a reply in time

    CTapiCall() = default;
    // Drops the call unless it is idle (not waited for), deallocates it, frees the cached blocks.
    ~CTapiCall() override;

    // The public object this wrapper is part of, which carries the reference count; null for a bare
    // wrapper.
    virtual IMyIUnknown* GetUnknown();

    // ---- Held by snapshots of the line's call list
    // One more reference on the object that counts this wrapper's references, unless that object is
    // already going (its count reached 0): true when the call may be used until ReleaseHold. A bare
    // wrapper counts nothing and is always held. Touches nothing but the count, so the call list may
    // hold its lock meanwhile; a call leaves its line's list before its memory goes.
    bool HoldIfAlive();
    // Gives back the reference HoldIfAlive took, destroying the object when it was the last one.
    void ReleaseHold();

    // ---- Hooks of the line wrapper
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

    // ---- Identity and state
    void Init(CTapiLine* line, HCALL callHandle);
    CTapiLine* GetLineOwner() const { return m_line.load(); }
    // The line lets go of the call (it closed or went away) together with the reference its calls array
    // held; the call then no longer reaches it.
    void DetachLine() {
        m_lineReferenceTaken.store(true);
        m_line.store(nullptr);
    }
    // The call left its line's list (idle, deallocated): it no longer reaches the line, which may go at
    // any time from now on. The line's reference is not touched.
    void LeaveLine() { m_line.store(nullptr); }
    // The reference that the line's calls array holds is given up exactly once: true for the first
    // caller only, who then releases it.
    bool TakeLineReference() { return !m_lineReferenceTaken.exchange(true); }
    HCALL GetHandle() const { return m_callHandle.load(); }
    // The handle the call was made for; it stays after the call is deallocated (handles are never reused).
    HCALL GetFormerHandle() const { return m_formerHandle.load(); }
    // The cached state; read once from the call status when nothing set it (LINECALLSTATE_UNKNOWN when
    // the status cannot be read). Afterwards only OnCallState changes it.
    DWORD GetCallState();
    // The cached call information, fetched when there is none or when asked to refresh; null when it
    // cannot be fetched. A failed refresh keeps the block read before.
    std::shared_ptr<LINECALLINFO> GetCallInfo(bool refresh = false);
    // Fetched anew on every call; null on error.
    std::shared_ptr<LINECALLSTATUS> GetCallStatus();
    // The line's address at the call information's address id; null without call information.
    CTapiAddress* GetAddress();

    // ---- Unwaited requests: the request identifier, 0 or an error
    // An idle call answers 0 at once.
    DWORD Drop(const char* userUserInfo = nullptr, DWORD size = 0);
    DWORD Answer(const char* userUserInfo = nullptr, DWORD size = 0);
    DWORD Accept(const char* userUserInfo = nullptr, DWORD size = 0);
    DWORD BlindTransfer(const char* destination, DWORD countryCode);
    DWORD Dial(const char* destination, DWORD countryCode);
    DWORD Redirect(const char* destination, DWORD countryCode);
    DWORD Hold();
    DWORD Unhold();
    DWORD SecureCall();
    // The buffer must stay valid until the gathering ends or the call is deallocated.
    DWORD GatherDigits(DWORD digitModes, char* buffer, DWORD numDigits, const char* terminationDigits,
                       DWORD firstDigitTimeout, DWORD interDigitTimeout);
    DWORD GenerateDigits(DWORD digitMode, const char* digits, DWORD duration);
    DWORD CancelGenerateDigits();
    DWORD GenerateTone(DWORD toneMode, DWORD duration, DWORD numTones, const LINEGENERATETONE* tones);
    DWORD MonitorDigits(DWORD digitModes);
    DWORD MonitorMedia(DWORD mediaModes);
    DWORD MonitorTones(const LINEMONITORTONE* toneList, DWORD count);
    DWORD AddToConference(CTapiCall* consultationCall);
    DWORD RemoveFromConference();
    // Synchronous, not registered.
    DWORD SetCallPrivilege(DWORD privilege);

    // ---- Waited requests (up to 60,000 ms): 0 on success, an error, or kNoReply. Out calls are cleared
    // first and set only on success; they are the line's call objects, found or created.
    DWORD SetCallParams(DWORD bearerMode, DWORD minRate, DWORD maxRate, const LINEDIALPARAMS* dialParams);
    DWORD CompleteCall(DWORD* completionId, DWORD completionMode, DWORD messageId);
    DWORD SetCallData(const void* data, DWORD size);
    // The provider may write into the bytes; they are copied back on success.
    DWORD DevSpecific(void* data, DWORD size);
    // The calls handed out are held for the caller (empty on failure).
    DWORD SetupTransfer(CHeldCall* consultationCall, const LINECALLPARAMS* callParams);
    // Only in conference mode is the conference call handed out.
    DWORD CompleteTransfer(HCALL consultationHandle, CHeldCall* conferenceCall, DWORD transferMode);
    DWORD PrepareAddToConference(CHeldCall* consultationCall, const LINECALLPARAMS* callParams);
    DWORD SetupConference(CHeldCall* conferenceCall, CHeldCall* consultationCall, DWORD numParties,
                          const LINECALLPARAMS* callParams);
    // Non-directed: the parked address (dwStringSize bytes) goes into the caller's buffer.
    DWORD Park(DWORD parkMode, const char* directedAddress, char* addressBuffer, DWORD bufferSize);

    // The calls of this call's conference, in TAPI's order, each held; 0 or the TAPI error.
    DWORD GetConfRelatedCalls(std::vector<CHeldCall>& calls);

    // ---- Device ids and comm port; 0 or empty text on any failure
    LONG GetID(VARSTRING* deviceId, const char* deviceClass);
    DWORD GetWaveInID();
    DWORD GetWaveOutID();
    HANDLE GetCommHandle();
    std::string GetCommDevice();

    // ---- Texts
    // The state's name, a blank, then the state-mode text.
    std::string GetCallStateString();
    std::string GetCallStateModeString();
    // From the cached call information; empty unless the flags carry the name or address bit.
    std::string GetCallerIDNumber();
    std::string GetCallerIDName();
    std::string GetCalledIDNumber();
    std::string GetCalledIDName();
    std::string GetConnectedIDNumber();
    std::string GetConnectedIDName();
    std::string GetRedirectionIDNumber();
    std::string GetRedirectionIDName();
    std::string GetRedirectingIDNumber();
    std::string GetRedirectingIDName();
    // The name of a call state, "Unknown" for anything else; the mode text of a state and mode, empty
    // when none matches.
    static const char* CallStateName(DWORD state);
    static const char* CallStateModeText(DWORD state, DWORD mode);

    // ---- Life
    // 0 without a handle; otherwise lineDeallocateCall, handle 0, off the line's list; TAPI's result.
    LONG Deallocate();

protected:
    // Runs right before the handle is given up, with the handle (the call's timer goes with it).
    virtual void OnDeallocating(HCALL handle);
    // Drop unless idle, deallocate, and leave the line's list; what destruction does, for a derived
    // object to run first.
    void ShutDownCall();
    // The object that counts this wrapper's references (the public object it is part of); set once, at
    // its construction.
    void SetCountedObject(IMyIUnknown* counted) { m_counted = counted; }

private:
    // Which party of the call information a party getter reads.
    enum class Party { Caller, Called, Connected, Redirection, Redirecting };
    std::string PartyText(Party party, bool name);
    DWORD WaitReply(DWORD value);
    CHeldCall LineCallOf(HCALL handle);

    std::atomic<CTapiLine*> m_line{nullptr};
    IMyIUnknown* m_counted = nullptr;  // set once, by the object this wrapper is part of
    std::atomic<DWORD> m_callState{0};
    std::mutex m_blockLock;  // swaps of the cached blocks
    std::shared_ptr<LINECALLINFO> m_callInfo;
    std::shared_ptr<LINECALLSTATUS> m_callStatus;
    std::atomic<HCALL> m_callHandle{0};
    std::atomic<HCALL> m_formerHandle{0};
    std::atomic<bool> m_lineReferenceTaken{false};
};
