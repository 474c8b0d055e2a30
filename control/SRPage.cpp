// The speech-recognition page: SAPI 5 recognisers or SAPI 4 modes, and the engine's own dialogs.
//
// Listing selects the owner's engine (SR_Engine) or the first one and handles the choice as a
// recogniser change: the SAPI 5 recogniser is bound to the chosen token (a token that is not there
// falls back to a SAPI 4 mode of that GUID), the engine dialogs it supports are listed, and the page
// becomes dirty. "Popup" opens the chosen engine dialog; headless, a dialog has nothing to change.
#include <cstdio>
#include <string>

#include "control/PropertyPage.h"
#include "control/Vesmor.h"
#include "platform/speech/sapi.h"
#include "platform/speech/sapi4.h"
#include "platform/win32/win32_text.h"
#include "speech/SpeechEngine.h"

namespace {

struct EngineDialog {
    const char16_t* name;
    const char* description;
    bool sapi4;  // a SAPI 4 mode has it too
};
const EngineDialog kEngineDialogs[] = {
    {u"AddRemoveWord", "Add/Remove word dialog box", true},
    {u"UserTraining", "Training wizard", true},
    {u"MicTraining", "Microphone wizard", true},
    {u"RecoProfileProperties", "User profile wizard", false},
    {u"AudioProperties", "SR engine's audio properties", false},
    {u"AudioVolume", "SR engine's audio level", false},
    {u"EngineProperties", "Engine's properties", true},
};
constexpr int kEngineDialogCount = static_cast<int>(sizeof(kEngineDialogs) / sizeof(kEngineDialogs[0]));

}  // namespace

// A SAPI 4 recognition mode as the page knows it: its GUID, and the four dialogs such a mode offers.
class CSAPI4SRModeDialogs {
public:
    static CSAPI4SRModeDialogs* Open(const GUID& modeId) {
        std::vector<SRMODEINFOW> modes;
        if (FAILED(Sapi4EnumSRModes(&modes))) return nullptr;
        for (const SRMODEINFOW& mode : modes)
            if (mode.gModeID == modeId) return new CSAPI4SRModeDialogs(modeId);
        return nullptr;
    }
    // Headless: the mode's dialogs have nothing to change and end at once.
    HRESULT Show(HWND, const char16_t*) { return S_OK; }

private:
    explicit CSAPI4SRModeDialogs(const GUID& modeId) : m_modeId(modeId) {}
    GUID m_modeId;
};

CProPageSR::CProPageSR(CVesmor* owner) : CSpeechPageImp(owner, IDC_SR_ENGINE, IDC_SR_STATUS) {}

CProPageSR::~CProPageSR() { ReleaseEngines(); }

void CProPageSR::ReleaseEngines() {
    delete m_sapi4;
    m_sapi4 = nullptr;
    if (m_recognizer) m_recognizer->Release();
    m_recognizer = nullptr;
}

BOOL CProPageSR::ProcessWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM, LRESULT& result, DWORD) {
    if (ProcessSpeechMessage(message, wParam, result)) return TRUE;
    if (message != WM_DESTROY) return FALSE;
    ReleaseEngines();
    return TRUE;
}

bool CProPageSR::OnCommand(WORD id, WORD code) {
    if (id == IDC_SR_ENGINE && code == CBN_SELCHANGE)
        OnRecognizerChange();
    else if (id == IDC_SR_POPUP && code == BN_CLICKED)
        Popup();
    else
        return false;
    return true;
}

void CProPageSR::OnInitDialog() {
    const bool sapi5 = SUCCEEDED(GetSAPI5Recognizers());
    const bool sapi4 = SUCCEEDED(GetSAPI4SRModes());
    if (!ShowSpeechKinds(sapi4, sapi5)) return;
    if (FAILED(SpCreateInprocRecognizer(&m_recognizer))) m_recognizer = nullptr;
    VARIANT_BOOL_T useSapi5 = 0;
    m_owner->get_SR_UseSAPI5(&useSapi5);
    if (useSapi5 && m_recognizer)
        FillEngineList(false);
    else if (!useSapi5 && sapi4)
        FillEngineList(true);
    for (int item : {IDC_SR_POPUP, IDC_SR_ENGINE, IDC_SR_DIALOG}) EnableWindow(GetDlgItem(item), TRUE);
}

void CProPageSR::FillEngineList(bool sapi4) {
    std::string engine;
    m_owner->get_SR_Engine(engine);
    if (ListEngines(sapi4, sapi4 ? SAPI4SRModeList() : SAPI5RecognizerList(), engine)) OnRecognizerChange();
}

void CProPageSR::OnRecognizerChange() {
    const SpeechEngineEntry* entry = SelectedEntry();
    if (!entry || entry->TokenId.empty()) return;
    delete m_sapi4;
    m_sapi4 = nullptr;
    std::u16string token = Utf8ToUtf16(entry->TokenId);
    ISpObjectToken* found = nullptr;
    bool ready = false;
    if (SUCCEEDED(FindSAPI5Token(SPCAT_RECOGNIZERS, token.c_str(), &found)) && found) {
        ready = m_recognizer && SUCCEEDED(m_recognizer->SetRecognizer(found));
        found->Release();
    } else {
        m_sapi4 = CSAPI4SRModeDialogs::Open(entry->ModeId);
        ready = m_sapi4 != nullptr;
    }
    if (ready) FillUIList();
    SetDirty(TRUE);
}

void CProPageSR::FillUIList() {
    SendItem(IDC_SR_DIALOG, CB_RESETCONTENT);
    for (int i = 0; i < kEngineDialogCount; ++i) {
        BOOL supported = FALSE;
        if (m_sapi4)
            supported = kEngineDialogs[i].sapi4;
        else if (m_recognizer && FAILED(m_recognizer->IsUISupported(kEngineDialogs[i].name, nullptr, 0, &supported)))
            supported = FALSE;
        if (!supported) continue;
        LRESULT index = SendItem(IDC_SR_DIALOG, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(kEngineDialogs[i].description));
        SendItem(IDC_SR_DIALOG, CB_SETITEMDATA, static_cast<WPARAM>(index), i);
    }
    SendItem(IDC_SR_DIALOG, CB_SETCURSEL, 0);
}

void CProPageSR::Popup() {
    LRESULT index = SendItem(IDC_SR_DIALOG, CB_GETCURSEL);
    if (index == CB_ERR) return;
    const LRESULT dialog = SendItem(IDC_SR_DIALOG, CB_GETITEMDATA, static_cast<WPARAM>(index));
    if (dialog < 0 || dialog >= kEngineDialogCount) return;
    std::u16string title = Utf8ToUtf16(GetDlgItemText(IDC_SR_DIALOG));
    HRESULT hr = E_FAIL;  // neither a mode nor a recogniser to show it
    if (m_sapi4)
        hr = m_sapi4->Show(m_hWnd, kEngineDialogs[dialog].name);
    else if (m_recognizer)
        hr = m_recognizer->DisplayUI(m_hWnd, title.c_str(), kEngineDialogs[dialog].name, nullptr, 0);
    if (FAILED(hr)) {
        char text[64];
        std::snprintf(text, sizeof(text), "Unable to display the dialog. (error:0x%x)", static_cast<unsigned>(hr));
        SetDlgItemText(IDC_SR_STATUS, text);
    }
}

void CProPageSR::Apply() {
    if (IsDlgButtonChecked(m_hWnd, IDC_SAPI4) == BST_CHECKED) m_owner->set_SR_UseSAPI5(0);
    if (IsDlgButtonChecked(m_hWnd, IDC_SAPI5) == BST_CHECKED) m_owner->set_SR_UseSAPI5(1);
    if (const SpeechEngineEntry* entry = SelectedEntry()) {
        const std::string engine = entry->TokenId.empty() ? GuidText(entry->ModeId) : entry->TokenId;
        m_owner->set_SR_Engine(engine.c_str());
    }
    SetDirty(FALSE);
}
