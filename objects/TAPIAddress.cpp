#include "objects/TAPIAddress.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "control/StringTable.h"
#include "control/EngineSeams.h"
#include "objects/Call.h"
#include "objects/Line.h"
#include "tapi/Conversion.h"
#include "tapi/TapiLine.h"

namespace {

constexpr DWORD kAllAddresses = 0xFFFFFFFFu;
constexpr DWORD kForwardListHeader = 32;  // counted in dwTotalSize; the fixed part takes 8
constexpr DWORD kForwardListFixed = 8;

}  // namespace

// ---------------------------------------------------------------------------------------------------
// CForwardInfo

HRESULT CForwardInfo::SetText(std::optional<std::string>& field, const char* text) {
    const std::string value = text ? text : "";
    if (value.size() > kMaxAddressBytes) {
        char message[96];
        std::snprintf(message, sizeof(message), "The address is longer than %u bytes.",
                      static_cast<unsigned>(kMaxAddressBytes));
        return SetErrMsg(E_INVALIDARG, message);
    }
    field = value;
    return S_OK;
}

bool CForwardInfo::get_DestAddress(std::string& text) const {
    text = m_destAddress.value_or(std::string());
    return m_destAddress.has_value();
}

HRESULT CForwardInfo::set_DestAddress(const char* text) { return SetText(m_destAddress, text); }

bool CForwardInfo::get_CallerAddress(std::string& text) const {
    text = m_callerAddress.value_or(std::string());
    return m_callerAddress.has_value();
}

HRESULT CForwardInfo::set_CallerAddress(const char* text) { return SetText(m_callerAddress, text); }

HRESULT CForwardInfo::get_DestCountryCode(LONG* code) {
    if (!code) return E_POINTER;
    *code = static_cast<LONG>(m_destCountryCode);
    return S_OK;
}

HRESULT CForwardInfo::set_DestCountryCode(LONG code) {
    m_destCountryCode = static_cast<DWORD>(code);
    return S_OK;
}

HRESULT CForwardInfo::get_Mode(LONG* mode) {
    if (!mode) return E_POINTER;
    *mode = static_cast<LONG>(m_mode);
    return S_OK;
}

HRESULT CForwardInfo::set_Mode(LONG mode) {
    m_mode = static_cast<DWORD>(mode);
    return S_OK;
}

std::shared_ptr<LINEFORWARDLIST> BuildForwardList(const std::vector<CForwardInfo*>& entries) {
    struct Texts {
        std::string caller, dest;
    };
    std::vector<Texts> texts;
    DWORD total = kForwardListHeader + static_cast<DWORD>(entries.size() * sizeof(LINEFORWARD));
    for (CForwardInfo* entry : entries) {
        Texts t;
        if (entry) {
            entry->get_CallerAddress(t.caller);
            entry->get_DestAddress(t.dest);
        }
        if (!t.caller.empty()) total += static_cast<DWORD>(t.caller.size() + 1);
        if (!t.dest.empty()) total += static_cast<DWORD>(t.dest.size() + 1);
        texts.push_back(std::move(t));
    }
    std::shared_ptr<LINEFORWARDLIST> list = AllocTapiBlock<LINEFORWARDLIST>(total);
    if (!list) return nullptr;
    BYTE* base = reinterpret_cast<BYTE*>(list.get());
    list->dwNumEntries = static_cast<DWORD>(entries.size());
    DWORD at = kForwardListFixed + static_cast<DWORD>(entries.size() * sizeof(LINEFORWARD));
    auto place = [&](const std::string& text, DWORD& size, DWORD& offset) {
        if (text.empty()) return;
        size = static_cast<DWORD>(text.size());
        offset = at;
        std::memcpy(base + at, text.c_str(), text.size() + 1);
        at += size + 1;
    };
    for (size_t i = 0; i < entries.size(); ++i) {
        LINEFORWARD f{};
        LONG value = 0;
        if (entries[i]) {
            entries[i]->get_Mode(&value);
            f.dwForwardMode = static_cast<DWORD>(value);
            entries[i]->get_DestCountryCode(&value);
            f.dwDestCountryCode = static_cast<DWORD>(value);
        }
        place(texts[i].caller, f.dwCallerAddressSize, f.dwCallerAddressOffset);
        place(texts[i].dest, f.dwDestAddressSize, f.dwDestAddressOffset);
        std::memcpy(base + kForwardListFixed + i * sizeof(LINEFORWARD), &f, sizeof f);
    }
    return list;
}

// ---------------------------------------------------------------------------------------------------
// The address object

CTAPIAddress::~CTAPIAddress() { ForwardList_Clear(); }

void CTAPIAddress::Init(CLine* line, DWORD addressId) {
    m_lastRequest = 0;
    m_consultCall = 0;
    CTapiAddress::Init(line, addressId);
    m_ownerLine = line;
    char name[512];
    std::snprintf(name, sizeof(name), "%s(Adr:#%d)", line ? line->GetName().c_str() : "",
                  static_cast<int>(addressId));
    m_name = name;
}

void CTAPIAddress::Log(const char* format, ...) {
    const EngineSeams* seams = m_ownerLine ? m_ownerLine->GetSeams() : nullptr;
    if (!seams) return;
    va_list args;
    va_start(args, format);
    seams->log->WriteLogV(LOG_DEBUG, 0, m_name.c_str(), format, args);
    va_end(args);
}

HRESULT CTAPIAddress::get_DialableAddress(std::string& address) {
    address = GetAddressName();
    return S_OK;
}

HRESULT CTAPIAddress::get_AddressID(LONG* id) {
    if (!id) return E_POINTER;
    *id = static_cast<LONG>(GetAddressID());
    return S_OK;
}

HRESULT CTAPIAddress::get_DeviceName(std::string& name) {
    name = m_name;
    return S_OK;
}

HRESULT CTAPIAddress::get_LastRequestID(LONG* request) {
    if (!request) return E_POINTER;
    *request = static_cast<LONG>(m_lastRequest);
    return S_OK;
}

HRESULT CTAPIAddress::get_Line(CLine** line) {
    if (!line) return E_POINTER;
    *line = m_ownerLine;
    if (m_ownerLine) m_ownerLine->AddRef();
    return S_OK;
}

HRESULT CTAPIAddress::get_SupportsAgents(VARIANT_BOOL_T* supports) {
    if (!supports) return E_INVALIDARG;
    *supports = ProbeAgentSupport() ? -1 : 0;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Forwarding

HRESULT CTAPIAddress::ForwardList_AddEntry(CForwardInfo* entry) {
    if (!entry) return E_INVALIDARG;
    entry->AddRef();
    m_elements.push_back(entry);
    return S_OK;
}

HRESULT CTAPIAddress::ForwardList_Clear() {
    while (!m_elements.empty()) {
        CForwardInfo* entry = m_elements.back();
        m_elements.pop_back();
        if (entry && entry->Release() == 0) entry->Destroy();
    }
    return S_OK;
}

HRESULT CTAPIAddress::get_ForwardList(CTAPIAddress** list) {
    if (!list) return E_POINTER;
    AddRef();
    *list = this;
    return S_OK;
}

HRESULT CTAPIAddress::ForwardGetEntry(LONG index, CForwardInfo** entry) {
    if (!entry) return E_POINTER;
    *entry = nullptr;
    std::shared_ptr<LINEADDRESSSTATUS> status = GetAddressStatus();
    if (!status) return E_FAIL;
    if (index < 0 || static_cast<DWORD>(index) >= status->dwForwardNumEntries) return E_INVALIDARG;
    // A status whose forwarding list does not fit in what the provider filled has no such entry.
    const uint64_t at = uint64_t{status->dwForwardOffset} + uint64_t{static_cast<DWORD>(index)} * sizeof(LINEFORWARD);
    if (status->dwForwardOffset == 0 || at + sizeof(LINEFORWARD) > TapiBlockFilled(status.get())) return E_INVALIDARG;
    const BYTE* bytes = TapiBlockBytes(status.get(), static_cast<DWORD>(sizeof(LINEFORWARD)), static_cast<DWORD>(at));
    if (!bytes) return E_INVALIDARG;
    LINEFORWARD f;
    std::memcpy(&f, bytes, sizeof f);
    CForwardInfo* info = new (std::nothrow) CForwardInfo();
    if (!info) return static_cast<HRESULT>(0x80004006);
    info->AddRef();
    info->set_Mode(static_cast<LONG>(f.dwForwardMode));
    info->set_DestCountryCode(static_cast<LONG>(f.dwDestCountryCode));
    if (f.dwCallerAddressSize)
        info->set_CallerAddress(TapiBlockText(status.get(), f.dwCallerAddressSize, f.dwCallerAddressOffset).c_str());
    if (f.dwDestAddressSize)
        info->set_DestAddress(TapiBlockText(status.get(), f.dwDestAddressSize, f.dwDestAddressOffset).c_str());
    *entry = info;
    return S_OK;
}

HRESULT CTAPIAddress::Forward(VARIANT_BOOL_T allAddresses, LONG ringsNoAnswer, VARIANT_BOOL_T* ok) {
    if (!ok) return E_INVALIDARG;
    if (m_elements.empty()) return SetErrMsg(E_INVALIDARG, "Forward entry is empty, add the entry first.");
    std::shared_ptr<LINEFORWARDLIST> list = BuildForwardList(m_elements);
    if (!list) return E_OUTOFMEMORY;
    const DWORD id = allAddresses ? kAllAddresses : GetAddressID();
    CTapiLine* line = GetLineOwner();
    CHeldCall consult;  // the consultation call stays while its handle is read
    DWORD result = line ? line->Forward(id, list.get(), static_cast<DWORD>(ringsNoAnswer), &consult, nullptr)
                        : static_cast<DWORD>(LINEERR_INVALLINEHANDLE);
    m_lastRequest = result;
    const bool success = static_cast<LONG>(result) >= 0;
    *ok = success ? -1 : 0;
    if (success) {
        m_consultCall = consult ? consult->GetHandle() : 0;
        Log("Forward successfully.");
    } else if (const EngineSeams* seams = m_ownerLine ? m_ownerLine->GetSeams() : nullptr) {
        char error[64];
        seams->log->LineErrorText(static_cast<LONG>(result), error, sizeof(error));
        seams->log->WriteLog(LOG_ERROR, 122, m_name.c_str(), nullptr, "Forward()", error);
    }
    return S_OK;
}

HRESULT CTAPIAddress::get_ConsultCall(CCall** call) {
    if (!call) return E_POINTER;
    if (!m_consultCall || !m_ownerLine) return S_OK;
    // The call object stays alive through the reference the look-up adds, which goes to the caller.
    if (CCall* found = m_ownerLine->AcquireCall(m_consultCall, false)) *call = found;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------
// Status

HRESULT CTAPIAddress::get_State(CTAPIAddress** state) {
    if (!state) return E_POINTER;
    AddRef();
    *state = this;
    return S_OK;
}

HRESULT CTAPIAddress::StatusCount(LONG* value, DWORD LINEADDRESSSTATUS::*field, LONG missing) {
    if (!value) return E_POINTER;
    std::shared_ptr<LINEADDRESSSTATUS> status = GetAddressStatus();
    *value = status ? static_cast<LONG>(status.get()->*field) : missing;
    return S_OK;
}

HRESULT CTAPIAddress::get_NumInUse(LONG* value) { return StatusCount(value, &LINEADDRESSSTATUS::dwNumInUse, -1); }
HRESULT CTAPIAddress::get_NumActiveCalls(LONG* value) {
    return StatusCount(value, &LINEADDRESSSTATUS::dwNumActiveCalls, -1);
}
HRESULT CTAPIAddress::get_NumOnHoldCalls(LONG* value) {
    return StatusCount(value, &LINEADDRESSSTATUS::dwNumOnHoldCalls, -1);
}
HRESULT CTAPIAddress::get_NumOnHoldPendCalls(LONG* value) {
    return StatusCount(value, &LINEADDRESSSTATUS::dwNumOnHoldPendCalls, -1);
}
HRESULT CTAPIAddress::get_NumRingsNoAnswer(LONG* value) {
    return StatusCount(value, &LINEADDRESSSTATUS::dwNumRingsNoAnswer, -1);
}
HRESULT CTAPIAddress::get_ForwardNumEntries(LONG* value) {
    return StatusCount(value, &LINEADDRESSSTATUS::dwForwardNumEntries, -1);
}
HRESULT CTAPIAddress::get_AddressFeatures(LONG* value) {
    return StatusCount(value, &LINEADDRESSSTATUS::dwAddressFeatures, 0);
}

HRESULT CTAPIAddress::StatusPart(VARIANT* data, DWORD LINEADDRESSSTATUS::*size, DWORD LINEADDRESSSTATUS::*offset) {
    if (!data) return E_POINTER;
    std::shared_ptr<LINEADDRESSSTATUS> status = GetAddressStatus();
    if (!status) return E_FAIL;
    VariantClear(data);
    const DWORD bytesSize = status.get()->*size;
    const BYTE* bytes = TapiBlockBytes(status.get(), bytesSize, status.get()->*offset);
    if (!bytes) return S_OK;
    CSafeArrayVariant part(bytes, bytesSize);
    VariantCopy(data, &part);
    return S_OK;
}

HRESULT CTAPIAddress::get_DevSpecific(VARIANT* data) {
    return StatusPart(data, &LINEADDRESSSTATUS::dwDevSpecificSize, &LINEADDRESSSTATUS::dwDevSpecificOffset);
}

HRESULT CTAPIAddress::get_TerminalModes(VARIANT* data) {
    return StatusPart(data, &LINEADDRESSSTATUS::dwTerminalModesSize, &LINEADDRESSSTATUS::dwTerminalModesOffset);
}
