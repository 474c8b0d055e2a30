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

#include "demo/DemoHost.h"
#include "demo/EngineAccess.h"

#ifndef VESMOR_DEMO_WAVE
// A build may define its own default; --wave replaces either one at run time.
#define VESMOR_DEMO_WAVE "chime.wav"
#endif

namespace {

// Returns 2, so main can end with it directly. An option that needs a value but comes last also
// lands here: a lone "--log" fails the i + 1 < argc test and matches no later branch.
int Usage() {
    std::fprintf(stderr, "usage: vesmor-demo [--scenario NAME] [--list] [--log FILE] [--cross-thread] [--wave FILE]\n");
    return 2;
}

// "2.2" as 0x20002.
unsigned VersionNumber(const std::string& text) {
    unsigned major = 0, minor = 0;
    // Both parts are read as hexadecimal, so "2.2" gives 2 << 16 | 2 and "1.10" gives 0x10010.
    // Text without both parts gives 0.
    return std::sscanf(text.c_str(), "%x.%x", &major, &minor) == 2 ? (major << 16) | minor : 0;
}

// The lines and phones the control found, one a line.
void ListDevices(Vesmor::VesmorCtl& control) {
    std::shared_ptr<Vesmor::EnumTAPILine> lines = control.Lines();
    std::shared_ptr<Vesmor::EnumTAPIPhone> phones = control.Phones();
    std::printf("lines: %d, phones: %d\n", lines ? lines->Count() : 0, phones ? phones->Count() : 0);
    // Either collection can be null, so the pointer is tested before Count; a null item is
    // skipped, and the items after it keep their own index in the output.
    for (int32_t i = 0; lines && i < lines->Count(); ++i) {
        std::shared_ptr<Vesmor::TAPILine> line = lines->Item(i);
        if (!line) continue;
        std::shared_ptr<Vesmor::LineCaps> caps = line->Caps();
        std::printf("line %d: device %d, \"%s\", version 0x%x, provider \"%s\", classes %s\n", i, line->DeviceID(),
                    line->Name().c_str(), VersionNumber(caps->Negotiated_Version()), caps->Provider_Info().c_str(),
                    caps->Supports().c_str());
    }
    for (int32_t i = 0; phones && i < phones->Count(); ++i) {
        std::shared_ptr<Vesmor::TAPIPhone> phone = phones->Item(i);
        if (!phone) continue;
        std::printf("phone %d: device %d, \"%s\", version 0x%x\n", i, phone->DeviceID(), phone->DeviceName().c_str(),
                    demo::PhoneAPIVersion(control, phone->DeviceID()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* logFile = nullptr;
    std::string scenario = "call";
    demo::Options options;
    options.waveFile = VESMOR_DEMO_WAVE;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--log") && i + 1 < argc) {
            // The value is consumed together with its option, so a file name that starts with
            // dashes is not read as an option. A repeated option keeps its last value.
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
    // The name is resolved before a control exists, so an unknown scenario ends with 2 without
    // starting the engine.
    for (const demo::ScenarioEntry& entry : demo::Scenarios())
        if (scenario == entry.name) run = entry.run;
    if (!run) {
        std::fprintf(stderr, "vesmor-demo: no scenario \"%s\" (--list names them)\n", scenario.c_str());
        return 2;
    }
    // A scenario function receives only the control, so the options have to be set before it runs.
    demo::SetOptions(options);

    int result = 1;
    try {
        Vesmor::VesmorCtl control;
        // Hooked before Initialize, so that events fired during the start are not missed.
        demo::Hook(&control);
        if (logFile) control.LogFile(logFile);
        if (options.crossThread) control.CrossThreadEvents(true);
        try {
            if (!control.Initialize()) return demo::Fail("the control did not start");
        } catch (const Vesmor::VesmorException& e) {
            return demo::Fail("Initialize failed", e);
        }
        ListDevices(control);
        std::printf("scenario %s\n", scenario.c_str());
        // Caught here and not by the outer handler, so that a failed scenario still goes through
        // the shutdown below and its result becomes the exit code.
        try {
            result = run(control);
        } catch (const Vesmor::VesmorException& e) {
            result = demo::Fail("scenario " + scenario, e);
        }
        control.Uninitialize();
        // Dropped only after Uninitialize, so a listener that is still set stays in place while
        // the control shuts down.
        demo::SetListener(nullptr);
        control.Dispose();
        demo::Hook(nullptr);
    } catch (const Vesmor::VesmorException& e) {
        return demo::Fail("the control failed", e);
    }
    if (result != 0) return result;
    std::printf("done\n");
    return 0;
}
