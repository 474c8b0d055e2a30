#include "tapi/TapiConnection.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "control/Vesmor.h"

CTapiConnection CTapiConnection::TapiConn;

CTapiConnection::~CTapiConnection() {
    for (TAPI_CLIENT* client : m_clients) delete client;
    m_clients.clear();
}

DWORD CTapiConnection::AddClient(CVesmor* owner, const char*, DWORD) {
    auto* client = new TAPI_CLIENT;
    client->owner = owner;
    std::lock_guard<std::mutex> guard(m_clientsLock);
    m_clients.push_back(client);
    return 0;
}

TAPI_CLIENT* CTapiConnection::GetLastClient() {
    std::lock_guard<std::mutex> guard(m_clientsLock);
    return m_clients.empty() ? nullptr : m_clients.back();
}

DWORD CTapiConnection::RemoveClient(TAPI_CLIENT* client) {
    {
        std::lock_guard<std::mutex> guard(m_clientsLock);
        auto it = std::find(m_clients.begin(), m_clients.end(), client);
        if (it == m_clients.end()) return 0;
        m_clients.erase(it);
    }
    delete client;
    return 0;
}

LONG CTapiConnection::Shutdown() {
    m_lineApp = 0;
    m_phoneApp = 0;
    m_numLines = 0;
    m_numPhones = 0;
    return 0;
}

std::vector<CVesmor*> CTapiConnection::OwnersSnapshot() {
    std::lock_guard<std::mutex> guard(m_clientsLock);
    std::vector<CVesmor*> owners;
    for (TAPI_CLIENT* client : m_clients) owners.push_back(client->owner);
    return owners;
}

void CTapiConnection::Log(int level, const char* deviceName, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format ? format : "", args);
    va_end(args);
    for (CVesmor* owner : OwnersSnapshot()) {
        log_level_t threshold = LOG_TRACE;
        owner->get_DebugLevel(&threshold);
        if (threshold <= level) owner->WriteLog(static_cast<log_level_t>(level), 0, deviceName, "%s", text);
    }
}
