// GUID texts: the braced form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case hexadecimal).
#pragma once

#include "platform/win32/win32_types.h"

#define CO_E_CLASSSTRING ((HRESULT)0x800401F3)

// Parses a braced GUID text; CO_E_CLASSSTRING for anything else (the GUID is then zeroed).
HRESULT CLSIDFromString(const char16_t* text, CLSID* clsid);
// Writes the braced text with its terminator (39 characters); the characters written, 0 when too small.
int StringFromGUID2(const GUID& guid, char16_t* text, int capacity);
