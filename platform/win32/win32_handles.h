// Handle kinds that live outside platform/win32 (device files of platform/serial, ...).
//
// They take their values from the same never-reused sequence as events, threads and windows, and
// CloseHandle hands a value it does not know to the closer registered here (outside its lock), so that
// one CloseHandle closes every kind of handle.
#pragma once

#include "platform/win32/win32_types.h"

namespace vesmor_win32 {

// A fresh handle value, never handed out before.
HANDLE NewExternalHandleValue();
// The closer of the external kinds: answers TRUE when it knew and closed the handle. One closer per
// process; a later call replaces it.
void SetExternalCloser(BOOL (*closer)(HANDLE handle));

}  // namespace vesmor_win32
