// One address of a telephony line: the TAPI side of an address object.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/telephony/tapi.h"
#include "platform/win32/win32_types.h"
#include "tapi/TapiObject.h"

class CHeldCall;
class CTapiLine;
class CTapiCall;
class IMyIUnknown;

class CTapiAddress : public CTapiObject {
public:
    static constexpr DWORD kAddressCapsStartSize = 1252;
    static constexpr DWORD kAddressStatusStartSize = 1088;

    CTapiAddress() = default;
    // Frees both blocks and lets go of the line.
    ~CTapiAddress() override;

    // The public object this wrapper is part of, which carries the reference count; null for a bare
    // wrapper.
    virtual IMyIUnknown* GetUnknown();

    // The line's availability; 0 without a line.
    virtual DWORD IsAvailable();
    // LINEADDRESSSTATE_CAPSCHANGE with capabilities cached refetches them; any other bit with a status
    // cached refetches the status.
    virtual void OnAddressState(DWORD state);
    // The address keeps no agent data.
    virtual void OnAgentStatus(DWORD status, DWORD detail);

    void Init(CTapiLine* line, DWORD addressId);
    CTapiLine* GetLineOwner() const { return m_line.load(); }
    void DetachLine() { m_line.store(nullptr); }
    DWORD GetAddressID() const { return m_addressId; }

    // apiVersion 0: the line's negotiated version; the extension version is used as given.
    std::shared_ptr<LINEADDRESSCAPS> GetAddressCaps(DWORD apiVersion = 0, DWORD extVersion = 0, bool refresh = false);
    // Null whenever the line is closed; cached unless refresh.
    std::shared_ptr<LINEADDRESSSTATUS> GetAddressStatus(bool refresh = false);
    // The address text of the capabilities, "Address unknown" without one.
    std::string GetAddressName();

    DWORD DevSpecific(void* data, DWORD size);
    // The call handed out is held for the caller (empty on failure).
    DWORD Pickup(CHeldCall* call, const char* destination, const char* groupId);
    DWORD Unpark(CHeldCall* call, const char* destination);
    // 1 when the address supports agents, 0 when not.
    DWORD ProbeAgentSupport();

private:
    std::atomic<CTapiLine*> m_line{nullptr};
    DWORD m_addressId = 0;
    std::mutex m_blockLock;
    std::shared_ptr<LINEADDRESSCAPS> m_addressCaps;
    std::shared_ptr<LINEADDRESSSTATUS> m_addressStatus;
};
