// One telephony line device: the TAPI side of a line object.
#pragma once

#include "tapi/TapiObject.h"

class CTapiLine : public CTapiObject {
public:
    static constexpr DWORD kRemovedFlag = 1;

    bool IsRemoved() const { return (m_flags & kRemovedFlag) != 0; }
    void SetRemoved() { m_flags |= kRemovedFlag; }
    DWORD GetDeviceID() const { return m_deviceId; }

protected:
    DWORD m_flags = 0;
    DWORD m_deviceId = 0xFFFFFFFFu;
};
