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

#include <Vesmor/Vesmor.h>

#include "examples/demo/DemoHost.h"
#include "examples/demo/NativeBridge.h"

#ifndef VESMOR_DEMO_WAVE
#define VESMOR_DEMO_WAVE "chime.wav"
#endif

namespace {

int Usage() {
    std::fprintf(stderr, "usage: vesmor-demo [--scenario NAME] [--list] [--log FILE] [--cross-thread] [--wave FILE]\n");
    return 2;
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

    int result = 1;
    try {
        Vesmor::VesmorCtl control;
        demo::Hook(&control);
        if (logFile) control.LogFile(logFile);
        if (options.crossThread) control.CrossThreadEvents(true);
        try {
            if (!control.Initialize()) return demo::Fail("the control did not start");
        } catch (const Vesmor::VesmorException& e) {
            return demo::Fail("Initialize failed", e);
        }
        demo::ListDevices();
        std::printf("scenario %s\n", scenario.c_str());
        try {
            result = run(control);
        } catch (const Vesmor::VesmorException& e) {
            result = demo::Fail("scenario " + scenario, e);
        }
        control.Uninitialize();
        demo::SetListener(nullptr);
        demo::UnhookNative();
        control.Dispose();
        demo::Hook(nullptr);
    } catch (const Vesmor::VesmorException& e) {
        return demo::Fail("the control failed", e);
    }
    if (result != 0) return result;
    std::printf("done\n");
    return 0;
}
