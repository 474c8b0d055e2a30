#include "objects/TAPIAddress.h"

#include <cstdarg>
#include <cstdio>

#include "control/Vesmor.h"
#include "objects/Line.h"

void CTAPIAddress::Init(CLine* line, DWORD addressId) {
    m_lastRequest = 0;
    CTapiAddress::Init(line, addressId);
    m_ownerLine = line;
    char name[512];
    std::snprintf(name, sizeof(name), "%s(Adr:#%d)", line ? line->GetName().c_str() : "",
                  static_cast<int>(addressId));
    m_name = name;
}

void CTAPIAddress::Log(const char* format, ...) {
    CVesmor* owner = m_ownerLine ? m_ownerLine->GetOwner() : nullptr;
    if (!owner) return;
    va_list args;
    va_start(args, format);
    owner->WriteLogV(LOG_DEBUG, 0, m_name.c_str(), format, args);
    va_end(args);
}
