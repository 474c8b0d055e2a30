// What the control hands its children (lines, calls, phones, the modem line, the passthrough reader,
// the telephony connection's client record) at Init: the log, the event sink, the settings, and the few
// services of its own that they use. A child keeps these, never the control itself; the control
// outlives every child it hands them to.
//
// The event sink is the control's event source (control/EventProxy.h): it fires each event with its
// number and values through the host's callback, on the calling thread; which thread that is (a TAPI
// monitor thread or the control's window thread) is settled by the delivery mode the control chose.
#pragma once

#include <cstdint>

#include "control/EngineLog.h"
#include "control/EngineSettings.h"
#include "control/EventProxy.h"
#include "platform/win32/win32_types.h"

struct TAPI_CLIENT;
class CTapiConnection;
class CTapiLine;
class CTapiPhone;
struct SpeechEngineEntry;
class CPipe;
class CIOPipe;
class CCall;
class CLine;
class CBaseTTS;
class CBaseReco;

class IEngineHost {
public:
    // The media worker thread and the control's hidden window (null while it has none).
    virtual CPipe* GetPipe() const = 0;
    virtual HWND GetWindowHandle() const = 0;
    // The passthrough I/O thread.
    virtual CIOPipe* GetIOPipe() const = 0;
    // The control's record at the telephony connection (its lines and phones).
    virtual TAPI_CLIENT* GetClient() const = 0;

    // S_OK and the call when the address names a live or closing call object; E_FAIL otherwise.
    virtual HRESULT ValidateCall(const void* address, CCall** call) = 0;
    // The line's reference that an end-of-call message carries, held while the message is on its way.
    virtual void HoldForEndCall(CLine* line) = 0;
    virtual bool TakeEndCallHold(CLine* line) = 0;
    // Speech engines chosen by the control's settings (not initialised), and its speak test.
    virtual HRESULT CreateTTSEngine(CBaseTTS** engine, SpeechEngineEntry* entry, const char* label) = 0;
    virtual HRESULT CreateRecoEngine(CBaseReco** engine, SpeechEngineEntry* entry, const char* label) = 0;
    virtual HRESULT SpeakTest(const char* text, int16_t* spoken) = 0;
    // A worker's message handled as the control's window would handle it (callback mode).
    virtual LONG_PTR HandleWorkerMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) = 0;
    // A make-call request from another program.
    virtual void OnLineRequest(DWORD lineApp) = 0;
    // The control's own line and phone objects, which the connection makes for each device it lists for
    // the control: made, given one reference for the caller and initialised with this control's seams;
    // null without memory. A phone's *result is its Init's (0 when the negotiation succeeded).
    virtual CTapiLine* NewLine(CTapiConnection* connection, DWORD deviceId) = 0;
    virtual CTapiPhone* NewPhone(CTapiConnection* connection, DWORD deviceId, LONG* result) = 0;

protected:
    ~IEngineHost() = default;
};

// All four are set together (by the control) or all null (a child that was never handed them).
struct EngineSeams {
    IEngineHost* host = nullptr;
    IEngineLog* log = nullptr;
    CProxy_IVesmorEvents* events = nullptr;
    IEngineSettings* settings = nullptr;
};
