// The native bridge of the scenarios not yet on the public classes (see NativeBridge.h).

#include "examples/demo/NativeBridge.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "examples/demo/DemoHost.h"
#include "control/EventProxy.h"
#include "control/Vesmor.h"
#include "managed/Binding.h"
#include "objects/Collections.h"
#include "objects/Line.h"
#include "objects/TAPIPhone.h"
#include "tapi/TapiAddress.h"
#include "platform/win32/win32_text.h"

namespace demo {

namespace {

std::mutex g_lock;
NativeListener g_listener;
std::atomic<Vesmor::VesmorCtl*> g_forwardTo{nullptr};

// The engine's callback while a native scenario runs: the control turns the event into its public
// event (which prints it), then the scenario's listener sees the raw form.
void Forward(int32_t number, void* object, uint64_t a, int64_t b) {
    if (Vesmor::VesmorCtl* control = g_forwardTo.load()) control->InternalMessage(number, object, a, b);
    NativeListener listener;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        listener = g_listener;
    }
    if (listener) listener(number, object, a, b);
}

}  // namespace

CVesmor* NativeControl() {
    return Vesmor::detail::Binding::Control(Control());
}

void SetNativeListener(NativeListener listener) {
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_listener = std::move(listener);
    }
    if (!g_forwardTo.exchange(&Control())) NativeControl()->SetCallBack(&Forward);
}

void UnhookNative() {
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_listener = nullptr;
    }
    g_forwardTo.store(nullptr);
}

std::string Utf8(const WCHAR* text) {
    if (!text) return "";
    size_t n = 0;
    while (text[n]) ++n;
    return Utf16ToUtf8(std::u16string_view(text, n));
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

void ListDevices() {
    CVesmor* control = NativeControl();
    CTAPILines* lines = nullptr;
    CTAPIPhones* phones = nullptr;
    control->get_Lines(&lines);
    control->get_Phones(&phones);
    std::printf("lines: %u, phones: %u\n", lines ? lines->GetCount() : 0u, phones ? phones->GetCount() : 0u);
    for (ULONG i = 0; lines && i < lines->GetCount(); ++i) {
        CLine* line = LineAt(lines, i);
        if (!line) continue;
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
    if (lines && lines->Release() == 0) lines->Destroy();
    if (phones && phones->Release() == 0) phones->Destroy();
}

}  // namespace demo
