// The control's small operations: pumping messages, make-call requests from other programs, finding and
// closing lines, the About box and the property-page check.
#include <cstdio>

#include "control/Vesmor.h"
#include "objects/Line.h"
#include "platform/telephony/tapi.h"
#include "platform/win32/win32_debug.h"
#include "platform/win32/win32_msg.h"
#include "tapi/TapiConnection.h"
#include "tapi/TapiLine.h"

namespace {

// Carries out one-off requests of the host: pumping the calling thread's messages, registering for
// make-call requests, finding and closing lines, and showing the About text. The line operations
// work through the shared connection or m_client, both of which give CTapiLine pointers. These are
// cast to CLine without a check, so the lines kept there must be CLine objects.
constexpr HRESULT kQuitTaken = static_cast<HRESULT>(0xFFFFFFFF);
constexpr LONG kPropertyPageCount = 4;

}  // namespace

HRESULT CVesmor::DoEvents(VARIANT_BOOL_T wait) {
    for (;;) {
        MSG msg;
        if (wait) {
            // 0: the quit message; -1: an error. Either ends the pump.
            BOOL got = GetMessageA(&msg, nullptr, 0, 0);
            if (got == 0 || got == -1) return S_OK;
        } else {
            if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) return S_OK;
            if (msg.message == WM_QUIT) {
                // PM_REMOVE has already taken the quit message off the queue. Posting it again
                // with the same exit code lets the host's own loop end too.
                PostQuitMessage(static_cast<int>(msg.wParam));
                return kQuitTaken;
            }
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

HRESULT CVesmor::RegReqMakeCallRecipient(VARIANT_BOOL_T enable, VARIANT_BOOL_T* changed) {
    if (!changed) return E_INVALIDARG;
    // Any nonzero enable counts as 1. A refusal shows only in *changed and the log, as the method
    // still returns S_OK.
    const LONG r = CTapiConnection::TapiConn.RegisterRequestRecipient(LINEREQUESTMODE_MAKECALL, enable ? 1 : 0);
    *changed = r == 0 ? -1 : 0;
    if (r == 0) {
        LogDebug(0, nullptr, enable ? "Register as a recipient of RequestMakeCall"
                                    : "UnRegister as a recipient of RequestMakeCall");
    } else {
        char error[64];
        LineErrorText(r, error, sizeof(error));
        LogError(122, nullptr, nullptr, "RegReMakeCallRecipient()", error);
    }
    return S_OK;
}

HRESULT CVesmor::GetLineByDeviceID(LONG deviceId, CLine** line) {
    if (!line) return E_POINTER;
    *line = nullptr;
    CTapiLine* found = CTapiConnection::TapiConn.FindLineByDeviceId(static_cast<DWORD>(deviceId), m_client);
    // An unknown device is a success with a null line, so callers must test the pointer and not
    // the result.
    if (!found) return S_OK;
    CLine* complete = static_cast<CLine*>(found);
    // This reference belongs to the caller, who must release it.
    complete->AddRef();
    *line = complete;
    return S_OK;
}

HRESULT CVesmor::CloseAll() {
    LogDebug(0, nullptr, "Close all the lines devices");
    if (!m_client) return S_OK;
    for (CTapiLine* tapiLine : m_client->lines.Items()) {
        if (!tapiLine || !tapiLine->IsOpen()) continue;
        VARIANT_BOOL_T closed = 0;
        // The outcome is not looked at, so a line that does not close does not keep the rest from
        // being tried. S_OK therefore does not say that all were closed.
        static_cast<CLine*>(tapiLine)->Close(&closed);
    }
    return S_OK;
}

HRESULT CVesmor::AboutBox() {
    char text[128];
    char caption[64];
    std::snprintf(text, sizeof(text), "%s, version %s", GetModuleDescription(), GetModuleVersion());
    std::snprintf(caption, sizeof(caption), "About %s", GetModuleDescription());
    MessageBoxA(nullptr, text, caption, MB_OK);
    return S_OK;
}

HRESULT CVesmor::ShowPropertyPage(LONG page, LONG* result) {
    // Pages 0 to 3 get past this check; -1 or 4 fails here and leaves *result unwritten.
    if (page < 0 || page >= kPropertyPageCount) return E_FAIL;
    if (result) *result = 0;
    // The pages themselves are not part of the component yet.
    return E_NOTIMPL;
}
