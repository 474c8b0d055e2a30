// The control's property pages, played through the dialog driver as a user would use them: on the
// record-format page "My Device Supports 22kHz" is checked and unchecked again (the 22,050 Hz entries
// come and go, the page stays clean), GSM 6.10 is chosen and OK pressed, and RecordFormatID shows the
// new format; the About page shows the version. Without the driver the same pages would end at once as
// cancelled, which is what they do on a machine without a display.

#include <cstdio>
#include <string>
#include <vector>

#include "control/PropertyPage.h"
#include "control/Vesmor.h"
#include "examples/demo/DemoHost.h"

namespace {

// What the driver saw and did, for the checks after the page ended.
struct Session {
    std::vector<std::string> notes;
    bool ok = true;
};

void Note(Session& s, bool fine, const std::string& what) {
    std::printf("  %s%s\n", what.c_str(), fine ? "" : "  <- unexpected");
    if (!fine) s.ok = false;
}

size_t Count22k(HWND d) {
    size_t n = 0;
    for (const std::string& entry : DialogComboItems(d, IDC_FORMAT))
        if (entry.find("22.050 kHz") != std::string::npos) ++n;
    return n;
}

void RecordFormatUser(HWND d, Session& s) {
    std::printf("record-format page: tag \"%s\", format \"%s\"\n", DialogItemText(d, IDC_FORMAT_TAG).c_str(),
                DialogItemText(d, IDC_FORMAT).c_str());
    std::string tags;
    for (const std::string& tag : DialogComboItems(d, IDC_FORMAT_TAG)) tags += (tags.empty() ? "" : ", ") + tag;
    std::printf("  format tags: %s\n", tags.c_str());
    bool done = DriveClick(d, IDC_SUPPORTS_22KHZ);
    size_t at22 = Count22k(d);
    Note(s, done && at22 > 0, "checked \"My Device Supports 22kHz\": " + std::to_string(at22) + " entries at 22,050 Hz");
    done = DriveClick(d, IDC_SUPPORTS_22KHZ);
    at22 = Count22k(d);
    Note(s, done && at22 == 0, "unchecked it: " + std::to_string(at22) + " entries at 22,050 Hz");
    Note(s, !IsWindowEnabled(GetDlgItem(d, IDC_PAGE_APPLY)), "the page is still clean (Apply disabled)");
    done = DriveSelectText(d, IDC_FORMAT_TAG, "GSM 6.10");
    Note(s, done, "chose the tag \"" + DialogItemText(d, IDC_FORMAT_TAG) + "\": \"" + DialogItemText(d, IDC_FORMAT) + "\"");
    Note(s, DriveClick(d, IDC_PAGE_OK), "pressed OK");
}

void AboutUser(HWND d, Session& s) {
    const std::string version = DialogItemText(d, IDC_ABOUT_VERSION);
    Note(s, version.find(GetModuleVersion()) != std::string::npos, "About page: \"" + version + "\"");
    Note(s, DriveClick(d, IDC_PAGE_OK), "pressed OK");
}

Session* g_session = nullptr;
void Driver(HWND dialog, int templateId, void*) {
    if (templateId == IDD_RECORD_FORMAT) RecordFormatUser(dialog, *g_session);
    if (templateId == IDD_ABOUT_PAGE) AboutUser(dialog, *g_session);
}

int Run(CVesmor* control) {
    Session session;
    g_session = &session;
    SetDialogDriver(Driver, nullptr);

    LONG result = -1;
    if (control->ShowPropertyPage(0, &result) != S_OK) return demo::Fail("the record-format page did not open");
    std::string id, description;
    control->get_RecordFormatID(id);
    control->get_RecordFormat(description);
    std::printf("record-format page ended with %d: RecordFormatID = \"%s\", RecordFormat = \"%s\"\n",
                static_cast<int>(result), id.c_str(), description.c_str());
    if (result != 1 || id.rfind("3100", 0) != 0) return demo::Fail("the record format did not become GSM 6.10");

    if (control->ShowPropertyPage(3, &result) != S_OK) return demo::Fail("the About page did not open");
    std::printf("About page ended with %d\n", static_cast<int>(result));

    SetDialogDriver(nullptr, nullptr);
    g_session = nullptr;
    return session.ok ? 0 : demo::Fail("a page did not behave as its user expected");
}

}  // namespace

VESMOR_DEMO_SCENARIO("pages", Run);
