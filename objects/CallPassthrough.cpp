// Passthrough data on a call: the bearer mode switch, the call's reader of the "comm/datamodem" port,
// the last block received, writing the host's bytes, and the host's own port handle.
//
// The last block is replaced on the dispatcher's thread (or the I/O thread) while the host may read it:
// both sides take the call's media lock, and the host gets a copy.
#include <cstring>

#include "control/EngineSeams.h"
#include "modem/IOPipe.h"
#include "objects/Call.h"
#include "objects/Line.h"

namespace {
bool IsUsableHandle(HANDLE h) {
    return h != nullptr && h != INVALID_HANDLE_VALUE && h != reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));
}
}  // namespace

HRESULT CCall::get_PassthroughMode(VARIANT_BOOL_T* on) {
    if (!on) return E_INVALIDARG;
    *on = m_passthrough ? -1 : 0;
    return S_OK;
}

HRESULT CCall::set_PassthroughMode(VARIANT_BOOL_T on) { return SetPassthroughMode(on != 0, false); }

HRESULT CCall::SetPassthroughMode(bool on, bool withoutIO) {
    if (on == m_passthrough) return S_OK;
    CLine* line = GetLine();
    LONG modes = 0;
    if (line) line->get_MediaModes(&modes);
    const DWORD bearer = on ? LINEBEARERMODE_PASSTHROUGH : LINEBEARERMODE_VOICE;
    LONG r = 0;
    if (static_cast<DWORD>(modes) != LINEMEDIAMODE_DATAMODEM) {
        r = static_cast<LONG>(SetCallParams(bearer, 0, 0, nullptr));
        m_lastResult.store(r);
    }
    if (r != 0) {
        char error[64] = {};
        if (const EngineSeams* seams = GetSeams()) seams->log->LineErrorText(r, error, sizeof error);
        Log(on ? "Fail in switching into passthrough, error=%s" : "Fail in switching out of passthrough, error=%s", error);
        return S_OK;
    }
    Log(on ? "Switch into Passthrough Mode." : "Switch out of the Passthrough Mode.");
    if (!withoutIO) StartPassthroughIO(bearer);
    else m_passthrough = on;
    return S_OK;
}

void CCall::StartPassthroughIO(DWORD bearerMode) {
    if (bearerMode == LINEBEARERMODE_PASSTHROUGH && !m_passthrough) {
        m_passthrough = true;
        if (m_commHandleFetched.load()) {
            Log("Passthrough mode I/O is disabled\n");
            return;
        }
        HANDLE handle = GetCommHandle();
        if (!IsUsableHandle(handle)) return;  // a failed handle is never used
        const EngineSeams* seams = GetSeams();
        if (!m_passthroughIO) m_passthroughIO = new CAsynIO(handle, seams ? seams->host->GetIOPipe() : nullptr);
        else m_passthroughIO->SetHandle(handle);
        VARIANT_BOOL_T cross = 0;
        if (seams) seams->settings->get_CrossThreadEvents(&cross);
        m_passthroughIO->SetTarget(seams ? seams->host : nullptr, seams ? seams->host->GetWindowHandle() : nullptr, this, cross != 0);
        m_passthroughIO->StartRead();
        return;
    }
    if (bearerMode != LINEBEARERMODE_PASSTHROUGH && m_passthrough) {
        m_passthrough = false;
        StopPassthroughIO();
    }
}

void CCall::StopPassthroughIO() {
    CAsynIO* reader = m_passthroughIO;
    if (!reader) return;
    m_passthroughIO = nullptr;
    reader->Detach(true);
    // The reader holds a reference on this call; the holder that sees the last one destroys.
    AddRef();
    delete reader;
    if (Release() == 0) Destroy();
}

void CCall::OnPassthroughData(PassthroughBlock* block) {
    PassthroughBlock* previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_mediaLock);
        previous = m_passthroughBlock;
        m_passthroughBlock = block;
    }
    FreePassthroughBlock(previous);
    if (!block) return;
    if (block->count < 1)
        Log("Service Provider has closed the port likely. Read data failed in Pasthrough, errcode:%d",
            static_cast<int>(block->count));
    else
        Log("OnPasthroughData, received %d bytes.", static_cast<int>(block->count));
}

HRESULT CCall::Passthrough_Read(std::vector<uint8_t>& bytes) {
    bytes.clear();
    if (!m_passthroughIO) return SetErrMsg(E_FAIL, "Not in passthrough mode!");
    std::lock_guard<std::mutex> guard(m_mediaLock);
    if (m_passthroughBlock && m_passthroughBlock->count > 0 && m_passthroughBlock->data)
        bytes.assign(m_passthroughBlock->data, m_passthroughBlock->data + m_passthroughBlock->count);
    return S_OK;
}

HRESULT CCall::Passthrough_ReadString(std::string& text) {
    if (!m_passthroughIO) return SetErrMsg(E_FAIL, "Not in passthrough mode or passthrough I/O disabled!");
    std::lock_guard<std::mutex> guard(m_mediaLock);
    if (m_passthroughBlock && m_passthroughBlock->data) text = reinterpret_cast<const char*>(m_passthroughBlock->data);
    return S_OK;
}

HRESULT CCall::Passthrough_Write(const std::vector<uint8_t>& bytes, VARIANT_BOOL_T* written) {
    if (!written) return E_INVALIDARG;
    *written = 0;
    if (!m_passthroughIO) return SetErrMsg(E_FAIL, "Not in passthrough mode or passthrough I/O disabled!");
    if (bytes.empty()) return SetErrMsg(E_INVALIDARG, "invalid parameter.");
    const DWORD r = m_passthroughIO->Write(bytes.data(), static_cast<DWORD>(bytes.size()), 5000);
    m_lastResult.store(static_cast<LONG>(r));
    *written = r == 0 ? -1 : 0;
    return S_OK;
}

HRESULT CCall::get_CommHandle(DWORD* handle) {
    if (!handle) return E_INVALIDARG;
    *handle = 0;
    if (!m_commHandleFetched.load()) {
        HANDLE h = GetCommHandle();
        m_commHandle.store(h);
        m_commHandleFetched.store(true);
    }
    // The host gets a handle of its own on the same port, which it closes itself.
    HANDLE own = GetCommHandle();
    if (IsUsableHandle(own)) *handle = static_cast<DWORD>(reinterpret_cast<uintptr_t>(own));
    return S_OK;
}

HRESULT CCall::get_CommDevice(std::string& name) {
    name = GetCommDevice();
    return S_OK;
}
