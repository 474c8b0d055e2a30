#include "platform/win32/win32_debug.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace {
std::atomic<DebugOutputSink> g_debugSink{nullptr};
}

void SetDebugOutputSink(DebugOutputSink sink) { g_debugSink.store(sink); }

void OutputDebugStringA(LPCSTR text) {
    if (!text) return;
    if (DebugOutputSink sink = g_debugSink.load()) {
        sink(text);
        return;
    }
    std::fputs(text, stderr);
}

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type) {
    std::string line = "[message box] ";
    line += caption ? caption : "Error";
    line += ": ";
    line += text ? text : "";
    line += "\n";
    if (DebugOutputSink sink = g_debugSink.load())
        sink(line.c_str());
    else
        std::fputs(line.c_str(), stderr);
    switch (type & 0x0Fu) {
    case MB_YESNO:
        return IDYES;
    default:
        return IDOK;
    }
}
