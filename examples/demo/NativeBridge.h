// For the scenarios that still drive the engine's own objects until the public classes have their
// members: the native control behind the host's VesmorCtl, and a listener that gets the engine's raw
// event (number, native object, payload) after the public event is printed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <Vesmor/Vesmor.h>

#include "platform/win32/win32_types.h"

class CVesmor;
class CLine;
class CTAPILines;

namespace demo {

using NativeListener = std::function<void(int32_t number, void* object, uint64_t a, int64_t b)>;

// The engine's control object behind the hooked control.
CVesmor* NativeControl();

// The raw-event listener of the running scenario; installs the forwarding callback on first use.
void SetNativeListener(NativeListener listener);
// Gives the engine's events back to the control alone (before the control is disposed).
void UnhookNative();

// The first address of the native line (its number), or "" when it has none.
std::string AddressOf(CLine* line);

// The line at index i of the native collection (not opened), or nullptr.
CLine* LineAt(CTAPILines* lines, unsigned index);

// Prints the lines and phones the control found, one a line.
void ListDevices();

// UTF-16 text of the engine as UTF-8.
std::string Utf8(const WCHAR* text);

}  // namespace demo
