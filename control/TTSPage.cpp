// The text-to-speech page: SAPI 5 voices or SAPI 4 modes, speed and volume, and "Say it".
//
// The radios are plain ones: the page checks the kind it lists. Listing selects the owner's engine
// (TTS_Engine: a SAPI 5 token identifier, or a SAPI 4 mode GUID text), else the first entry; index 0
// selected makes the page dirty. "Say it" speaks the sample text with the chosen entry, speed and
// volume on the default wave device, through a test engine that is kept while the choice stays.
#include <string>

#include "control/PropertyPage.h"
#include "control/Vesmor.h"
#include "platform/win32/win32_guid.h"
#include "platform/win32/win32_text.h"
#include "speech/SpeechEngine.h"
#include "speech/SpeechTTS.h"

namespace {

constexpr const char* kSampleText = "Please  type the sample text here";
constexpr const char* kNoSpeech = "Neither SAPI 4.0 nor SAPI 5.x is installed!";
constexpr LONG kSpeedMin = -10, kSpeedMax = 10;  // engine rate units
constexpr LONG kVolumeMin = 0, kVolumeMax = 100;  // percent
constexpr DWORD kSpeakFlags = 9;                  // asynchronous, purge what was speaking

std::string GuidText(const GUID& guid) {
    char16_t wide[40] = {};
    StringFromGUID2(guid, wide, 40);
    return Utf16ToUtf8(std::u16string_view(wide));
}

bool ParseGuid(const std::string& text, GUID* guid) {
    std::u16string wide = Utf8ToUtf16(text);
    return CLSIDFromString(wide.c_str(), guid) == S_OK;
}

}  // namespace

CISAPIPropage::CISAPIPropage(CVesmor* owner) : CMyPropertyPageImp(owner) {}

CISAPIPropage::~CISAPIPropage() { delete m_testEngine; }

BOOL CISAPIPropage::ProcessWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result, DWORD) {
    switch (message) {
    case WM_INITDIALOG:
        if (!m_owner) {
            result = -1;
            return TRUE;
        }
        OnInitDialog();
        return TRUE;
    case WM_COMMAND: {
        const WORD id = LOWORD(wParam);
        const WORD code = HIWORD(wParam);
        if ((id == IDC_SAPI4 || id == IDC_SAPI5) && code == BN_CLICKED)
            SwitchSAPI(id);
        else if (id == IDC_TTS_ENGINE && code == CBN_SELCHANGE)
            SetDirty(TRUE);
        else if (id == IDC_SAY_IT && code == BN_CLICKED)
            SayIt();
        else
            return FALSE;
        return TRUE;
    }
    case WM_NOTIFY: {
        auto* hdr = reinterpret_cast<const NMHDR*>(lParam);
        if (hdr && hdr->code == NM_RELEASEDCAPTURE && (hdr->idFrom == IDC_TTS_SPEED || hdr->idFrom == IDC_TTS_VOLUME)) {
            SetDirty(TRUE);
            return TRUE;
        }
        return FALSE;
    }
    case WM_DESTROY:
        delete m_testEngine;
        m_testEngine = nullptr;
        return TRUE;
    }
    return FALSE;
}

void CISAPIPropage::OnInitDialog() {
    SetDlgItemText(IDC_SAMPLE_TEXT, kSampleText);
    LONG speed = 0, volume = 0;
    m_owner->get_TTS_Speed(&speed);
    m_owner->get_TTS_Volume(&volume);
    SendItem(IDC_TTS_SPEED, TBM_SETRANGEMIN, FALSE, kSpeedMin);
    SendItem(IDC_TTS_SPEED, TBM_SETRANGEMAX, FALSE, kSpeedMax);
    SendItem(IDC_TTS_SPEED, TBM_SETPOS, TRUE, speed);
    SendItem(IDC_TTS_VOLUME, TBM_SETRANGEMIN, FALSE, kVolumeMin);
    SendItem(IDC_TTS_VOLUME, TBM_SETRANGEMAX, FALSE, kVolumeMax);
    SendItem(IDC_TTS_VOLUME, TBM_SETPOS, TRUE, volume);

    const bool sapi4 = SUCCEEDED(GetSAPI4TTSModes());
    const bool sapi5 = SUCCEEDED(GetSAPI5Voices());
    if (!sapi4) EnableWindow(GetDlgItem(IDC_SAPI4), FALSE);
    if (!sapi5) EnableWindow(GetDlgItem(IDC_SAPI5), FALSE);
    if (!sapi4 && !sapi5) {
        SetDlgItemText(IDC_TTS_STATUS, kNoSpeech);
        return;
    }
    for (int item : {IDC_SAMPLE_TEXT, IDC_TTS_ENGINE, IDC_TTS_SPEED, IDC_TTS_VOLUME, IDC_SAY_IT})
        EnableWindow(GetDlgItem(item), TRUE);
    VARIANT_BOOL_T useSapi5 = 0;
    m_owner->get_TTS_UseSAPI5(&useSapi5);
    if (useSapi5 && sapi5)
        FillEngineList(false);
    else if (!useSapi5 && sapi4)
        FillEngineList(true);
}

void CISAPIPropage::FillEngineList(bool sapi4) {
    CheckDlgButton(m_hWnd, IDC_SAPI4, sapi4 ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(m_hWnd, IDC_SAPI5, sapi4 ? BST_UNCHECKED : BST_CHECKED);
    m_engineChanged = true;
    SendItem(IDC_TTS_ENGINE, CB_RESETCONTENT);
    m_entries = sapi4 ? SAPI4TTSModeList() : SAPI5VoiceList();
    std::string engine;
    m_owner->get_TTS_Engine(engine);
    GUID wanted{};
    const bool haveGuid = sapi4 && ParseGuid(engine, &wanted);
    int select = 0;
    bool found = false;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        LRESULT index = SendItem(IDC_TTS_ENGINE, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(m_entries[i].Name.c_str()));
        SendItem(IDC_TTS_ENGINE, CB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(i));
        const bool match = sapi4 ? haveGuid && m_entries[i].ModeId == wanted : m_entries[i].TokenId == engine;
        if (match && !found) {
            select = static_cast<int>(index);
            found = true;
        }
    }
    if (m_entries.empty()) return;
    SendItem(IDC_TTS_ENGINE, CB_SETCURSEL, static_cast<WPARAM>(select));
    if (select == 0) SetDirty(TRUE);
}

void CISAPIPropage::SwitchSAPI(int radio) {
    if (m_switching) return;
    m_switching = true;
    if (IsDlgButtonChecked(m_hWnd, radio) != BST_CHECKED) {
        const bool sapi4 = radio == IDC_SAPI4;
        SetDlgItemText(IDC_TTS_STATUS, sapi4 ? "Change to SAPI 4.0" : "Change to SAPI 5.x");
        SetDirty(TRUE);
        FillEngineList(sapi4);
    }
    m_switching = false;
}

const SpeechEngineEntry* CISAPIPropage::SelectedEntry() const {
    LRESULT index = SendItem(IDC_TTS_ENGINE, CB_GETCURSEL);
    if (index == CB_ERR) return nullptr;
    size_t at = static_cast<size_t>(SendItem(IDC_TTS_ENGINE, CB_GETITEMDATA, static_cast<WPARAM>(index)));
    return at < m_entries.size() ? &m_entries[at] : nullptr;
}

void CISAPIPropage::SayIt() {
    const std::string text = GetDlgItemText(IDC_SAMPLE_TEXT);
    if (text.empty()) return;
    const int index = static_cast<int>(SendItem(IDC_TTS_ENGINE, CB_GETCURSEL));
    if (m_testEngine && (m_engineChanged || m_testEngineIndex != index)) {
        delete m_testEngine;
        m_testEngine = nullptr;
    }
    if (!m_testEngine) {
        const SpeechEngineEntry* entry = SelectedEntry();
        if (!entry) return;
        CBaseTTS* engine = nullptr;
        if (IsDlgButtonChecked(m_hWnd, IDC_SAPI4) == BST_CHECKED)
            engine = new CSpeechTTS4();
        else
            engine = new CSpeechTTS();
        if (FAILED(engine->Init(*entry, -1, nullptr, nullptr, nullptr, nullptr))) {
            SetDlgItemText(IDC_TTS_STATUS, engine->GetErrorText());
            delete engine;
            return;
        }
        m_testEngine = engine;
    }
    m_testEngineIndex = index;
    m_engineChanged = false;
    m_testEngine->SetRate(static_cast<LONG>(SendItem(IDC_TTS_SPEED, TBM_GETPOS)));
    m_testEngine->SetVolume(static_cast<LONG>(SendItem(IDC_TTS_VOLUME, TBM_GETPOS)));
    m_testEngine->StopSpeak(1);
    std::u16string wide = Utf8ToUtf16(text);
    m_testEngine->Speak(wide.c_str(), kSpeakFlags);
}

void CISAPIPropage::Apply() {
    const bool sapi4 = IsDlgButtonChecked(m_hWnd, IDC_SAPI4) == BST_CHECKED;
    const bool sapi5 = IsDlgButtonChecked(m_hWnd, IDC_SAPI5) == BST_CHECKED;
    if (sapi4) m_owner->set_TTS_UseSAPI5(0);
    if (sapi5) m_owner->set_TTS_UseSAPI5(1);
    const SpeechEngineEntry* entry = SelectedEntry();
    if (entry && m_owner) {
        m_owner->set_TTS_Speed(static_cast<LONG>(SendItem(IDC_TTS_SPEED, TBM_GETPOS)));
        m_owner->set_TTS_Volume(static_cast<LONG>(SendItem(IDC_TTS_VOLUME, TBM_GETPOS)));
        const std::string engine = sapi4 ? GuidText(entry->ModeId) : entry->TokenId;
        m_owner->set_TTS_Engine(engine.c_str());
    }
    SetDirty(FALSE);
}
