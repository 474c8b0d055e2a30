// The process's one telephony application: its clients (one per initialised control) and their devices.
#pragma once

#include <mutex>
#include <vector>

#include "platform/win32/win32_types.h"
#include "tapi/TapiObject.h"

class CVesmor;
class CTapiLine;
class CTapiPhone;

// One registered control: its own device objects and its owner.
struct TAPI_CLIENT {
    CTapiObjArray<CTapiLine> lines;
    CTapiObjArray<CTapiPhone> phones;
    CVesmor* owner = nullptr;
};

class CTapiConnection {
public:
    static CTapiConnection TapiConn;

    CTapiConnection() = default;
    CTapiConnection(const CTapiConnection&) = delete;
    CTapiConnection& operator=(const CTapiConnection&) = delete;
    virtual ~CTapiConnection();

    // 0 on success. The first client brings the telephony service up.
    DWORD AddClient(CVesmor* owner, const char* appName, DWORD apiVersion);
    TAPI_CLIENT* GetLastClient();
    DWORD RemoveClient(TAPI_CLIENT* client);
    LONG Shutdown();

    DWORD GetNumLines() const { return m_numLines; }
    DWORD GetLineAppHandle() const { return m_lineApp; }
    DWORD GetPhoneAppHandle() const { return m_phoneApp; }

    // One entry in every registered control whose DebugLevel lets the level through; the device name,
    // when given, is the entry's line name.
    void Log(int level, const char* deviceName, const char* format, ...) __attribute__((format(printf, 4, 5)));

    // Process-wide delivery mode, written by the control property and read when the service starts.
    bool GetCrossThreadEvents() const { return m_crossThreadEvents; }
    void SetCrossThreadEvents(bool value) { m_crossThreadEvents = value; }

private:
    std::vector<CVesmor*> OwnersSnapshot();

    std::mutex m_clientsLock;
    std::vector<TAPI_CLIENT*> m_clients;
    DWORD m_lineApp = 0;
    DWORD m_phoneApp = 0;
    DWORD m_numLines = 0;
    DWORD m_numPhones = 0;
    bool m_crossThreadEvents = false;
};
