// The public address object: one per address of a line, with its forwarding list and its status view.
//
// The host fills the address's forwarding list with CForwardInfo entries (the list holds one reference on
// each) and then forwards this address, or every address of the line, with them. The status getters read
// the address's cached LINEADDRESSSTATUS (refetched by the line's address-state messages); while the line
// is closed there is none and the counters answer 0xFFFFFFFF.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/MyIUnknown.h"
#include "objects/ValueCollection.h"
#include "platform/win32/win32_com.h"
#include "tapi/TapiAddress.h"

class CLine;
class CCall;

typedef int16_t VARIANT_BOOL_T;

// One forwarding instruction: destination and caller texts, mode and destination country code.
class CForwardInfo : public IMyIUnknown {
public:
    // The longest text, in bytes without its terminator, that TAPI takes for an address.
    static constexpr size_t kMaxAddressBytes = TAPIMAXDESTADDRESSSIZE - 1;

    CForwardInfo() = default;

    HRESULT Unsupported() { return E_NOTIMPL; }
    // Getters: false (and an empty text) when the text was never set. Setters refuse a text longer than
    // kMaxAddressBytes with E_INVALIDARG and keep the text they had.
    bool get_DestAddress(std::string& text) const;
    HRESULT set_DestAddress(const char* text);
    HRESULT get_DestCountryCode(LONG* code);
    HRESULT set_DestCountryCode(LONG code);
    bool get_CallerAddress(std::string& text) const;
    HRESULT set_CallerAddress(const char* text);
    HRESULT get_Mode(LONG* mode);
    HRESULT set_Mode(LONG mode);

protected:
    ~CForwardInfo() override = default;

private:
    HRESULT SetText(std::optional<std::string>& field, const char* text);

    std::optional<std::string> m_destAddress;
    std::optional<std::string> m_callerAddress;
    DWORD m_mode = LINEFORWARDMODE_UNKNOWN;
    DWORD m_destCountryCode = 0;
};

// The LINEFORWARDLIST of the entries, in their order: 32 header bytes counted (8 used), 24 per entry, then
// each entry's caller text and destination text with their NULs (an empty text takes no bytes and has
// size 0). The vector holds dwTotalSize bytes, 8-byte aligned.
std::shared_ptr<LINEFORWARDLIST> BuildForwardList(const std::vector<CForwardInfo*>& entries);

class CTAPIAddress : public IMyIUnknown, public CComCollection2<CForwardInfo>, public CTapiAddress {
public:
    CTAPIAddress() = default;

    IMyIUnknown* GetUnknown() override { return this; }

    // Binds the address to its line (no reference held: the line owns the address) and names it
    // "<line name>(Adr:#<id>)".
    void Init(CLine* line, DWORD addressId);

    CLine* GetOwnerLine() const { return m_ownerLine; }
    const std::string& GetName() const { return m_name; }
    DWORD GetLastRequest() const { return m_lastRequest; }
    void SetLastRequest(DWORD value) { m_lastRequest = value; }

    // ---- Identity
    HRESULT get_DialableAddress(std::string& address);
    HRESULT get_AddressID(LONG* id);
    HRESULT get_DeviceName(std::string& name);
    HRESULT get_LastRequestID(LONG* request);
    HRESULT get_Line(CLine** line);
    HRESULT get_SupportsAgents(VARIANT_BOOL_T* supports);

    // ---- Forwarding
    HRESULT ForwardList_AddEntry(CForwardInfo* entry);
    HRESULT ForwardList_Clear();
    HRESULT get_ForwardList(CTAPIAddress** list);
    // One entry of the current forwarding status, a new object with one reference for the caller.
    HRESULT ForwardGetEntry(LONG index, CForwardInfo** entry);
    // The whole list to this address, or (allAddresses) to every address of the line. S_OK whatever TAPI
    // answers: the outcome is in *ok and the last request.
    HRESULT Forward(VARIANT_BOOL_T allAddresses, LONG ringsNoAnswer, VARIANT_BOOL_T* ok);
    // The consultation call of the last successful Forward with a reference added; not written without one.
    HRESULT get_ConsultCall(CCall** call);

    // ---- Status (the cached LINEADDRESSSTATUS)
    HRESULT get_State(CTAPIAddress** state);
    HRESULT get_NumInUse(LONG* value);
    HRESULT get_NumActiveCalls(LONG* value);
    HRESULT get_NumOnHoldCalls(LONG* value);
    HRESULT get_NumOnHoldPendCalls(LONG* value);
    HRESULT get_NumRingsNoAnswer(LONG* value);
    HRESULT get_ForwardNumEntries(LONG* value);
    HRESULT get_AddressFeatures(LONG* value);
    // The part as a byte array (the VARIANT is cleared first; an empty part leaves it empty); E_FAIL
    // without a status.
    HRESULT get_DevSpecific(VARIANT* data);
    HRESULT get_TerminalModes(VARIANT* data);

    // ---- Calls that come to the address (LineOperations.cpp)
    // Waited; out = the call with one reference
    // added, untouched on failure (message 122).
    HRESULT Pickup(const char* destination, const char* groupId, CCall** call);
    HRESULT Unpark(const char* destination, CCall** call);
    HRESULT DevSpecific(VARIANT* data, VARIANT_BOOL_T* sent);

    // A LOG_DEBUG entry with the address's name.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

protected:
    // Releases every entry of the forwarding list.
    ~CTAPIAddress() override;

private:
    HRESULT StatusCount(LONG* value, DWORD LINEADDRESSSTATUS::*field, LONG missing);
    HRESULT StatusPart(VARIANT* data, DWORD LINEADDRESSSTATUS::*size, DWORD LINEADDRESSSTATUS::*offset);

    CLine* m_ownerLine = nullptr;
    std::string m_name;
    DWORD m_lastRequest = 0;
    HCALL m_consultCall = 0;  // the call handle; the call is looked up among the line's live calls
};
