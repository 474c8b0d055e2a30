// The demo host: constructs a control, prints every event it fires, initialises it on the built-in
// virtual telephony service, shows what it found, runs one scenario and shuts down again.
//
//   vesmor-demo [--scenario NAME] [--list] [--log FILE] [--cross-thread] [--wave FILE]
//
// The scenarios live in demo/, one a file; "call" is the default. Exits 0 when the scenario succeeds,
// non-zero with a message when it does not.

#include <cstdio>
#include <cstring>
#include <string>

#include "examples/demo/DemoHost.h"
#include "control/Vesmor.h"
#include "objects/Collections.h"
#include "objects/Line.h"
#include "objects/TAPIPhone.h"

#ifndef VESMOR_DEMO_WAVE
#define VESMOR_DEMO_WAVE "chime.wav"
#endif

namespace {

int Usage() {
    std::fprintf(stderr, "usage: vesmor-demo [--scenario NAME] [--list] [--log FILE] [--cross-thread] [--wave FILE]\n");
    return 2;
}

void ListDevices(CVesmor* control) {
    CTAPILines* lines = nullptr;
    CTAPIPhones* phones = nullptr;
    control->get_Lines(&lines);
    control->get_Phones(&phones);
    std::printf("lines: %u, phones: %u\n", lines ? lines->GetCount() : 0u, phones ? phones->GetCount() : 0u);
    for (ULONG i = 0; lines && i < lines->GetCount(); ++i) {
        CLine* line = demo::LineAt(lines, i);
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

}  // namespace

int main(int argc, char** argv) {
    const char* logFile = nullptr;
    std::string scenario = "call";
    demo::Options options;
    options.waveFile = VESMOR_DEMO_WAVE;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--log") && i + 1 < argc) {
            logFile = argv[++i];
        } else if (!std::strcmp(argv[i], "--wave") && i + 1 < argc) {
            options.waveFile = argv[++i];
        } else if (!std::strcmp(argv[i], "--scenario") && i + 1 < argc) {
            scenario = argv[++i];
        } else if (!std::strcmp(argv[i], "--cross-thread")) {
            options.crossThread = true;
        } else if (!std::strcmp(argv[i], "--list")) {
            for (const demo::ScenarioEntry& entry : demo::Scenarios()) std::printf("%s\n", entry.name);
            return 0;
        } else {
            return Usage();
        }
    }
    demo::ScenarioFunction run = nullptr;
    for (const demo::ScenarioEntry& entry : demo::Scenarios())
        if (scenario == entry.name) run = entry.run;
    if (!run) {
        std::fprintf(stderr, "vesmor-demo: no scenario \"%s\" (--list names them)\n", scenario.c_str());
        return 2;
    }
    demo::SetOptions(options);

    CVesmor* control = new CVesmor();
    control->SetCallBack(&demo::OnEvent);
    control->AddRef();
    if (logFile) control->set_LogFile(logFile);
    if (options.crossThread) control->set_CrossThreadEvents(-1);

    VARIANT_BOOL_T started = 0;
    HRESULT hr = control->Initialize(&started);
    if (FAILED(hr)) return demo::Fail("Initialize failed");
    if (!started) return demo::Fail("the control did not start");

    ListDevices(control);
    std::printf("scenario %s\n", scenario.c_str());
    int result = run(control);

    control->Uninitialize();
    demo::SetListener(nullptr);
    control->Release();
    control->Destroy();
    if (result != 0) return result;
    std::printf("done\n");
    return 0;
}
