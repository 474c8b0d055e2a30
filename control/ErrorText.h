// Texts for telephony error codes and bit masks, for log entries and error strings.
#pragma once

#include <string>

#include "platform/win32/win32_types.h"

// The name of a line error (without its "LINE" prefix), a phone error (with "PHONEERR_"), or "0x" and
// the code in lowercase hexadecimal for anything else.
std::string LineErrorName(DWORD code);
std::string PhoneErrorName(DWORD code);

// Name tables are null-terminated lists, one name per bit from bit 0 upward.
std::string FlagNamesText(DWORD mask, const char* const* names);
std::string FirstFlagName(DWORD mask, const char* const* names);
