// The control's property pages, played through the dialog driver as a user would use them: on the
// record-format page "My Device Supports 22kHz" is checked and unchecked again (the 22,050 Hz entries
// come and go, the page stays clean), GSM 6.10 is chosen and OK pressed, and RecordFormatID shows the
// new format; on the text-to-speech page the speed slider moves, "Say it" speaks the sample text
// through the test engine and Apply writes the speed; the speech-recognition page lists the recogniser;
// the About page shows the version. Without the driver the same pages would end at once as
// cancelled, which is what they do on a machine without a display.

#include <cstdio>
#include <string>

#include "DemoHost.h"
#include "EngineAccess.h"

namespace {

int Run(Vesmor::VesmorCtl& control) {
    demo::PageUser user;  // plays the user at each page while this lives

    int result = control.ShowPropertyPage(0);
    if (result < 0) return demo::Fail("the record-format page did not open");
    const std::string id = control.RecordFormatID(), description = control.RecordFormat();
    std::printf("record-format page ended with %d: RecordFormatID = \"%s\", RecordFormat = \"%s\"\n", result,
                id.c_str(), description.c_str());
    if (result != 1 || id.rfind("3100", 0) != 0) return demo::Fail("the record format did not become GSM 6.10");

    result = control.ShowPropertyPage(1);
    if (result < 0) return demo::Fail("the text-to-speech page did not open");
    const int32_t speed = control.TTS_Speed();
    std::printf("text-to-speech page ended with %d: TTS_Speed = %d\n", result, static_cast<int>(speed));
    if (result != 2 || speed != 3) return demo::Fail("the text-to-speech page did not apply the speed");

    result = control.ShowPropertyPage(2);
    if (result < 0) return demo::Fail("the speech-recognition page did not open");
    std::printf("speech-recognition page ended with %d\n", result);

    result = control.ShowPropertyPage(3);
    if (result < 0) return demo::Fail("the About page did not open");
    std::printf("About page ended with %d\n", result);

    return user.Behaved() ? 0 : demo::Fail("a page did not behave as its user expected");
}

}  // namespace

VESMOR_DEMO_SCENARIO("pages", Run);
