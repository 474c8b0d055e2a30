// The demo host: constructs a control, prints every event it fires, initialises it on the built-in
// virtual telephony service, shows what it found and shuts down again.
//
//   vesmor-demo [--log FILE] [--cross-thread]
//
// Exits 0 when the scenario succeeds, non-zero with a message when it does not.

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "control/EventProxy.h"
#include "control/Vesmor.h"
#include "objects/Collections.h"
#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_text.h"
#include "platform/win32/win32_thread.h"

namespace {

std::string Utf8(const WCHAR* text) {
    if (!text) return "";
    size_t n = 0;
    while (text[n]) ++n;
    return Utf16ToUtf8(std::u16string_view(text, n));
}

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

void OnEvent(int32_t number, void* object, uint64_t a, int64_t b) {
    const EventDescription* d = DescribeEvent(number);
    if (!d) {
        std::printf("event %d <unknown>\n", number);
        return;
    }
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

// Handles whatever the control's window and the worker threads posted to this thread.
void PumpFor(DWORD milliseconds) {
    DWORD start = GetTickCount();
    MSG msg;
    while (GetTickCount() - start < milliseconds) {
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

int Fail(const char* what) {
    std::fprintf(stderr, "vesmor-demo: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* logFile = nullptr;
    bool crossThread = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--log") && i + 1 < argc) {
            logFile = argv[++i];
        } else if (!std::strcmp(argv[i], "--cross-thread")) {
            crossThread = true;
        } else {
            std::fprintf(stderr, "usage: vesmor-demo [--log FILE] [--cross-thread]\n");
            return 2;
        }
    }

    CVesmor* control = new CVesmor();
    control->SetCallBack(&OnEvent);
    control->AddRef();
    if (logFile) control->set_LogFile(logFile);
    if (crossThread) control->set_CrossThreadEvents(-1);

    VARIANT_BOOL_T started = 0;
    HRESULT hr = control->Initialize(&started);
    if (FAILED(hr)) return Fail("Initialize failed");
    if (!started) return Fail("the control did not start");

    CTAPILines* lines = nullptr;
    CTAPIPhones* phones = nullptr;
    if (FAILED(control->get_Lines(&lines)) || !lines) return Fail("no line collection");
    control->get_Phones(&phones);
    std::printf("lines: %u, phones: %u\n", lines->GetCount(), phones ? phones->GetCount() : 0u);
    for (ULONG i = 0; i < lines->GetCount(); ++i) {
        CLine* line = nullptr;
        if (FAILED(lines->get_Item(i, &line)) || !line) continue;
        std::printf("line %u: device %u, \"%s\", version 0x%x, provider \"%s\", classes %s\n", i,
                    line->GetDeviceID(), line->GetLineName().c_str(), line->GetAPIVersion(),
                    line->GetProviderInfo().c_str(), line->GetDeviceClasses().c_str());
    }
    for (ULONG i = 0; phones && i < phones->GetCount(); ++i) {
        CTAPIPhone* phone = nullptr;
        if (FAILED(phones->get_Item(i, &phone)) || !phone) continue;
        std::printf("phone %u: device %u, \"%s\", version 0x%x\n", i, phone->GetDeviceID(),
                    phone->GetPhoneName().c_str(), phone->GetAPIVersion());
    }

    PumpFor(200);

    if (lines->Release() == 0) lines->Destroy();
    if (phones && phones->Release() == 0) phones->Destroy();
    control->Uninitialize();
    control->Release();
    control->Destroy();
    std::printf("done\n");
    return 0;
}
