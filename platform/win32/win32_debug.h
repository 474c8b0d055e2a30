// Headless stand-ins for the debugger channel and the message box.
#pragma once

#include "platform/win32/win32_types.h"

// Text for an attached debugger. Here it goes to standard error, or to the sink a test installs.
void OutputDebugStringA(LPCSTR text);

// Test hook: receives every OutputDebugStringA text instead of standard error; null restores stderr.
typedef void (*DebugOutputSink)(const char* text);
void SetDebugOutputSink(DebugOutputSink sink);

// Message box flags and results used by the engine.
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_YESNO 0x00000004u
#define MB_ICONHAND 0x00000010u
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONINFORMATION 0x00000040u
#define IDOK 1
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7

// No modal user interface exists: the caption and text go to standard error (and to the debug sink
// when one is installed) and the box answers as if its first button had been pressed.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
