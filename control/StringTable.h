// The component's message table: texts that log entries load by identifier.
#pragma once

#include <cstddef>

#include "platform/win32/win32_types.h"

// Copies the message into buffer (at most size - 1 characters, always terminated) and returns its
// length; an identifier the table lacks gives the empty text and 0.
int LoadMessageText(UINT id, char* buffer, size_t size);

// The text itself, or "" when the table lacks it.
const char* MessageText(UINT id);
