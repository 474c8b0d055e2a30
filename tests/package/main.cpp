// A host of the installed package: initialises a control over the built-in service, reports how many
// lines it found and how its debug output reached it, and shuts down. Built by package_test.cmake.
//   package-host <log file>
#include <Vesmor/Vesmor.h>

#include <cstdio>
#include <string>

static_assert(__cplusplus >= 201703L, "the package asks for C++17");

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    int debugTexts = 0;
    {
        Vesmor::VesmorCtl control;
        control.LogFile(argv[1]);
        control.OnDebug.Subscribe([&](Vesmor::VesmorCtl&, const Vesmor::OnDebugArgs&) { ++debugTexts; });
        control.Initialize();
        std::printf("lines %d\n", control.Lines() ? control.Lines()->Length() : -1);
        std::printf("standard %ld\n", static_cast<long>(__cplusplus));  // the host's own, never lowered
        control.Uninitialize();
    }
    std::printf("debug texts %s\n", debugTexts > 0 ? "heard" : "none");
    return 0;
}
