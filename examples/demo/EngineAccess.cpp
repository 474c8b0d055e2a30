// Engine and test-interface calls of the demo host (see EngineAccess.h).

#include "EngineAccess.h"

#include <cstdio>
#include <string>
#include <vector>

#include "DemoHost.h"
#include "control/PropertyPage.h"
#include "control/Vesmor.h"
#include "managed/Binding.h"
#include "modem/AtCmdCall.h"
#include "objects/Collections.h"
#include "objects/Line.h"
#include "objects/TAPIPhone.h"
#include "platform/speech/sapi.h"
#include "platform/telephony/vt_modem.h"
#include "platform/telephony/vtapi.h"
#include "speech/SpeechEngine.h"

namespace demo {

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

void TextToSpeechUser(HWND d, Session& s) {
    std::printf("text-to-speech page: %zu voices, chosen \"%s\"\n", DialogComboItems(d, IDC_TTS_ENGINE).size(),
                DialogItemText(d, IDC_TTS_ENGINE).c_str());
    const bool moved = DriveSlider(d, IDC_TTS_SPEED, 3);
    Note(s, moved, "moved the speed slider to " + std::to_string(SendDlgItemMessageA(d, IDC_TTS_SPEED, TBM_GETPOS, 0, 0)));
    Note(s, DriveClick(d, IDC_SAY_IT), "pressed \"Say it\"");
    auto* page = dynamic_cast<CISAPIPropage*>(reinterpret_cast<MyCtrlimp::CMyDialogImp*>(GetWindowLongPtrA(d, DWLP_USER)));
    CBaseTTS* engine = page ? page->m_testEngine : nullptr;
    const DWORD start = GetTickCount();
    const bool speaking = engine && engine->IsSpeaking();
    const bool spoke = speaking && demo::PumpUntil([engine] { return !engine->IsSpeaking(); }, 20000);
    Note(s, spoke, spoke ? "the test engine spoke the sample text in " + std::to_string(GetTickCount() - start) + " ms"
                         : "the test engine did not speak: \"" + DialogItemText(d, IDC_TTS_STATUS) + "\"");
    Note(s, DriveClick(d, IDC_PAGE_APPLY), "pressed Apply");
    Note(s, DriveClick(d, IDC_PAGE_OK), "pressed OK");
}

void RecognitionUser(HWND d, Session& s) {
    const std::vector<std::string> recognisers = DialogComboItems(d, IDC_SR_ENGINE);
    std::string names;
    for (const std::string& name : recognisers) names += (names.empty() ? "" : ", ") + name;
    Note(s, !recognisers.empty(), "speech-recognition page: recognisers " + names);
    std::string dialogs;
    for (const std::string& name : DialogComboItems(d, IDC_SR_DIALOG)) dialogs += (dialogs.empty() ? "" : ", ") + name;
    std::printf("  engine dialogs: %s\n", dialogs.c_str());
    Note(s, DriveClick(d, IDC_PAGE_CANCEL), "pressed Cancel");
}

Session* g_session = nullptr;
void Driver(HWND dialog, int templateId, void*) {
    if (templateId == IDD_RECORD_FORMAT) RecordFormatUser(dialog, *g_session);
    if (templateId == IDD_TTS_PAGE) TextToSpeechUser(dialog, *g_session);
    if (templateId == IDD_SR_PAGE) RecognitionUser(dialog, *g_session);
    if (templateId == IDD_ABOUT_PAGE) AboutUser(dialog, *g_session);
}


Session g_pages;

}  // namespace

PageUser::PageUser() {
    g_pages = Session();
    g_session = &g_pages;
    SetDialogDriver(Driver, nullptr);
}

PageUser::~PageUser() {
    SetDialogDriver(nullptr, nullptr);
    g_session = nullptr;
}

bool PageUser::Behaved() const {
    return g_pages.ok;
}

namespace {

// The service's permanent identifier of a phone device, 0 when there is none.
DWORD PermanentPhoneId(int32_t phoneDeviceID) {
    const std::vector<DWORD> ids = vtapi::PhoneIds();
    return phoneDeviceID >= 0 && static_cast<size_t>(phoneDeviceID) < ids.size() ? ids[static_cast<size_t>(phoneDeviceID)] : 0;
}

}  // namespace

bool PressPhoneButton(int32_t phoneDeviceID, int32_t buttonLampID, Vesmor::PHONEBUTTONSTATE state) {
    return vtapi::PressPhoneButton(PermanentPhoneId(phoneDeviceID), static_cast<DWORD>(buttonLampID),
                                   static_cast<DWORD>(state));
}

bool SetPhoneHookSwitch(int32_t phoneDeviceID, Vesmor::PHONEDEVICES device, Vesmor::PHONEDEVICEMODE mode) {
    return vtapi::SetPhoneHookSwitch(PermanentPhoneId(phoneDeviceID), static_cast<DWORD>(device),
                                     static_cast<DWORD>(mode));
}

struct SimulatedModem::Impl {
    std::shared_ptr<vtmodem::SimulatedModem> modem;
};

// The modem line is the service's fifth default line.
SimulatedModem::SimulatedModem() : m_impl(std::make_unique<Impl>()) {
    m_impl->modem = vtmodem::ModemOfLine(5);
}

SimulatedModem::~SimulatedModem() = default;

bool SimulatedModem::Present() const {
    return m_impl->modem != nullptr;
}

bool SimulatedModem::IsRunning() const {
    return m_impl->modem && m_impl->modem->IsRunning();
}

std::string SimulatedModem::PortName() const {
    return m_impl->modem ? m_impl->modem->PortName() : std::string();
}

std::string SimulatedModem::DevicePath() const {
    return m_impl->modem ? m_impl->modem->DevicePath() : std::string();
}

std::vector<std::string> SimulatedModem::Transcript() const {
    return m_impl->modem ? m_impl->modem->Transcript() : std::vector<std::string>();
}

bool ModemReady(Vesmor::TAPILine& line) {
    auto* native = static_cast<CLine*>(line.Line());
    CAtCmdCall* call = native ? native->GetATCall() : nullptr;
    return call && call->GetState() == MODEM_STATE_IDLE;
}

bool RecognizerLoaded() {
    return sapi::RecognizerLoaded();
}

unsigned PhoneAPIVersion(Vesmor::VesmorCtl& control, int32_t phoneDeviceID) {
    CTAPIPhones* phones = nullptr;
    Vesmor::detail::Binding::Control(control)->get_Phones(&phones);
    unsigned version = 0;
    for (ULONG i = 0; phones && i < phones->GetCount(); ++i) {
        CTAPIPhone* phone = nullptr;
        if (SUCCEEDED(phones->get_Item(i, &phone)) && phone &&
            phone->GetDeviceID() == static_cast<DWORD>(phoneDeviceID))
            version = phone->GetAPIVersion();
    }
    if (phones && phones->Release() == 0) phones->Destroy();
    return version;
}

bool CancelForwarding(Vesmor::TAPILine& line, int32_t addressID) {
    auto* native = static_cast<CLine*>(line.Line());
    return native && native->Forward(static_cast<DWORD>(addressID), nullptr, 0, nullptr, nullptr) == 0;
}

}  // namespace demo
