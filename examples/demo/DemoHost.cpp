// What every scenario of the demo host shares (see DemoHost.h).

#include "examples/demo/DemoHost.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "control/EventProxy.h"
#include "control/Vesmor.h"
#include "objects/Collections.h"
#include "objects/Line.h"
#include "tapi/TapiAddress.h"
#include "platform/win32/win32_text.h"

namespace demo {

namespace {

std::mutex g_listenerLock;
EventListener g_listener;
Options g_options;

std::string Quoted(const WCHAR* text) {
    std::string s = Utf8(text);
    std::string out = "\"";
    for (char c : s) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c == '"')
            out += "\\\"";
        else
            out += c;
    }
    return out + "\"";
}

std::string Value(EventValueKind kind, uint64_t raw) {
    char buffer[128];
    switch (kind) {
    case EventValueKind::None:
        return "";
    case EventValueKind::Int:
        std::snprintf(buffer, sizeof(buffer), "%" PRId64, static_cast<int64_t>(raw));
        return buffer;
    case EventValueKind::Text:
        return Quoted(reinterpret_cast<const WCHAR*>(raw));
    case EventValueKind::Ints2: {
        auto* v = reinterpret_cast<const int32_t*>(raw);
        std::snprintf(buffer, sizeof(buffer), "[%d,%d]", v[0], v[1]);
        return buffer;
    }
    case EventValueKind::Ints3: {
        auto* v = reinterpret_cast<const int32_t*>(raw);
        std::snprintf(buffer, sizeof(buffer), "[%d,%d,%d]", v[0], v[1], v[2]);
        return buffer;
    }
    case EventValueKind::Doubles2: {
        auto* v = reinterpret_cast<const double*>(raw);
        std::snprintf(buffer, sizeof(buffer), "[%.1f,%.1f]", v[0], v[1]);
        return buffer;
    }
    case EventValueKind::Texts4: {
        auto* v = reinterpret_cast<const WCHAR* const*>(raw);
        return "[" + Quoted(v[0]) + "," + Quoted(v[1]) + "," + Quoted(v[2]) + "," + Quoted(v[3]) + "]";
    }
    case EventValueKind::Bytes:
        return raw ? "<bytes>" : "<none>";
    case EventValueKind::Object:
        std::snprintf(buffer, sizeof(buffer), "line@%p", reinterpret_cast<void*>(raw));
        return buffer;
    }
    return "";
}

}  // namespace

std::string Utf8(const WCHAR* text) {
    if (!text) return "";
    size_t n = 0;
    while (text[n]) ++n;
    return Utf16ToUtf8(std::u16string_view(text, n));
}

std::vector<ScenarioEntry>& Scenarios() {
    static std::vector<ScenarioEntry> list;
    return list;
}

bool RegisterScenario(const char* name, ScenarioFunction run) {
    Scenarios().push_back({name, run});
    return true;
}

void SetListener(EventListener listener) {
    std::lock_guard<std::mutex> hold(g_listenerLock);
    g_listener = std::move(listener);
}

void OnEvent(int32_t number, void* object, uint64_t a, int64_t b) {
    const EventDescription* d = DescribeEvent(number);
    if (!d) {
        std::printf("event %d <unknown>\n", number);
    } else {
        std::string payload;
        if (object) {
            char buffer[48];
            std::snprintf(buffer, sizeof(buffer), "obj@%p", object);
            payload += buffer;
        }
        for (const std::string& v : {Value(d->a, a), Value(d->b, static_cast<uint64_t>(b))}) {
            if (v.empty()) continue;
            if (!payload.empty()) payload += ' ';
            payload += v;
        }
        std::printf("event %d %s %s\n", number, d->name, payload.c_str());
        std::fflush(stdout);
    }
    EventListener listener;
    {
        std::lock_guard<std::mutex> hold(g_listenerLock);
        listener = g_listener;
    }
    if (listener) listener(number, object, a, b);
}

bool PumpUntil(const std::function<bool()>& done, DWORD milliseconds) {
    DWORD start = GetTickCount();
    MSG msg;
    for (;;) {
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (done()) return true;
        if (GetTickCount() - start >= milliseconds) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

void PumpFor(DWORD milliseconds) {
    PumpUntil([] { return false; }, milliseconds);
}

int Fail(const char* what) {
    std::fprintf(stderr, "vesmor-demo: %s\n", what);
    return 1;
}

std::string AddressOf(CLine* line) {
    CTapiAddress* address = line->GetAddressAt(0);
    return address ? address->GetAddressName() : "";
}

CLine* LineAt(CTAPILines* lines, unsigned index) {
    CLine* line = nullptr;
    if (!lines || index >= lines->GetCount() || FAILED(lines->get_Item(index, &line))) return nullptr;
    return line;
}

const Options& GetOptions() {
    return g_options;
}

void SetOptions(const Options& options) {
    g_options = options;
}

}  // namespace demo
