#include "modem/AtCmdCall.h"

#include "control/EngineSeams.h"
#include "objects/Line.h"

HRESULT CAtCmdCall::Init(CLine* line, HCALL callHandle) {
    const HRESULT r = CCall::Init(line, callHandle);
    SetATFlag(1);
    return r;
}

void CAtCmdCall::Failed(const char* operation) {
    if (const EngineSeams* seams = GetSeams())
        seams->log->WriteLog(LOG_ERROR, 185, GetName(), nullptr, operation, GetLastErrorText().c_str());
}

HRESULT CAtCmdCall::Dial(const char* number, VARIANT_BOOL_T* dialed) {
    const std::string text = number ? number : "";
    if (!dialed) return E_INVALIDARG;
    *dialed = 0;
    std::string error;
    if (!IsDialable(text, error)) {
        SetLastErrorText(error);
        Failed("Dial()");
        return SetErrMsg(E_INVALIDARG, error.c_str());
    }
    if (!CVoiceModemEx::Dial(text)) {
        Failed("Dial()");
        return S_OK;
    }
    *dialed = -1;
    SetCallUp(true);
    if (const EngineSeams* seams = GetSeams()) seams->log->WriteLog(LOG_INFO, 187, GetName(), nullptr, text.c_str());
    return S_OK;
}

HRESULT CAtCmdCall::Answer(VARIANT_BOOL_T* answered) {
    if (!answered) return E_INVALIDARG;
    *answered = 0;
    if (!CVoiceModemEx::Answer()) {
        Failed("Answer()");
        return S_OK;
    }
    *answered = static_cast<VARIANT_BOOL_T>(-1);  // 65535 as an unsigned 16-bit value
    if (const EngineSeams* seams = GetSeams()) seams->log->WriteLog(LOG_INFO, 183, GetName(), nullptr);
    return S_OK;
}

HRESULT CAtCmdCall::GenerateDTMF(const char* digits, LONG, VARIANT_BOOL_T* generated) {
    const std::string text = digits ? digits : "";
    if (!generated) return E_INVALIDARG;
    *generated = 0;
    std::string error;
    if (!IsDialable(text, error)) {
        SetLastErrorText(error);
        Failed("GenerateDTMF()");
        return SetErrMsg(E_INVALIDARG, error.c_str());
    }
    if (!CVoiceModemEx::GenerateDigits(text)) {
        Failed("GenerateDTMF()");
        return S_OK;
    }
    *generated = -1;
    if (const EngineSeams* seams = GetSeams()) seams->log->WriteLog(LOG_INFO, 186, GetName(), nullptr, text.c_str());
    return S_OK;
}

HRESULT CAtCmdCall::Drop() {
    if (Hangup()) {
        if (const EngineSeams* seams = GetSeams()) seams->log->WriteLog(LOG_INFO, 0, GetName(), "%s", "Drop the call");
    } else {
        Failed("Drop()");
    }
    return CCall::Drop();
}
