// Headless stand-ins for the debugger channel and the message box.
//
// Where their texts go: to every debug listener (each control of the process registers one while it is
// initialised and writes the text to its log, which raises OnDebug), to the test sink when one is
// installed, and to standard error only when the environment variable VESMOR_DEBUG_STDERR is set to
// anything but "" or "0" (read once, at the first text): there a text that a control took appears as
// the entry of its log (each log entry of a control goes there too), a text that none took as it is.
// Nothing else: the library writes nothing to a host's standard streams on its own.
//
// Texts may come from any thread. A listener is called outside every lock; removing it waits until no
// other thread is still inside it (its own thread may remove it from within the call).
#pragma once

#include <cstdint>

#include "platform/win32/win32_types.h"

// Text for an attached debugger.
void OutputDebugStringA(LPCSTR text);

// A receiver of the debug texts; its context is handed back with every text.
typedef void (*DebugListener)(void* context, const char* text);
// Registers a listener; the identifier (never 0, never reused) removes it again.
uint64_t AddDebugListener(DebugListener listener, void* context);
void RemoveDebugListener(uint64_t id);

// Whether the texts also go to standard error (VESMOR_DEBUG_STDERR).
bool DebugOutputToStderr();

// Test hook: receives every OutputDebugStringA and MessageBoxA text besides the listeners; null removes it.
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

// No modal user interface exists: "[message box] <caption>: <text>" goes where the debug texts go, and
// the box answers as if its first button had been pressed.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
