// The text-to-speech page: SAPI 5 voices or SAPI 4 modes, speed and volume, and "Say it".
//
// The radios are plain ones: the page checks the kind it lists. Listing selects the owner's engine
// (TTS_Engine: a SAPI 5 token identifier, or a SAPI 4 mode GUID text), else the first entry; index 0
// selected makes the page dirty. "Say it" speaks the sample text with the chosen entry, speed and
// volume on the default wave device, through a test engine that is kept while the choice stays.
#include <string>

#include "control/PropertyPage.h"
#include "control/Vesmor.h"
#include "platform/win32/win32_text.h"
#include "speech/SpeechEngine.h"
#include "speech/SpeechTTS.h"

namespace {

constexpr const char* kSampleText = "Please  type the sample text here";
constexpr LONG kSpeedMin = -10, kSpeedMax = 10;  // engine rate units
constexpr LONG kVolumeMin = 0, kVolumeMax = 100;  // percent
constexpr DWORD kSpeakFlags = 9;                  // asynchronous, purge what was speaking

}  // namespace

CISAPIPropage::CISAPIPropage(CVesmor* owner) : CSpeechPageImp(owner, IDC_TTS_ENGINE, IDC_TTS_STATUS) {}

// Covers a page that goes without WM_DESTROY. After that message the pointer is null and the
// delete does nothing.
CISAPIPropage::~CISAPIPropage() { delete m_testEngine; }

BOOL CISAPIPropage::ProcessWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result, DWORD) {
    if (ProcessSpeechMessage(message, wParam, result)) return TRUE;
    switch (message) {
    case WM_NOTIFY: {
        auto* hdr = reinterpret_cast<const NMHDR*>(lParam);
        // A trackbar sends this notification when the mouse lets go of it, so a drag marks the
        // page dirty at its end and not at each step.
        if (hdr && hdr->code == NM_RELEASEDCAPTURE && (hdr->idFrom == IDC_TTS_SPEED || hdr->idFrom == IDC_TTS_VOLUME)) {
            SetDirty(TRUE);
            return TRUE;
        }
        return FALSE;
    }
    case WM_DESTROY:
        delete m_testEngine;
        // The page object can outlive its window, so the pointer is cleared to keep the destructor
        // from deleting the engine a second time.
        m_testEngine = nullptr;
        return TRUE;
    }
    return FALSE;
}

bool CISAPIPropage::OnCommand(WORD id, WORD code) {
    if (id == IDC_TTS_ENGINE && code == CBN_SELCHANGE)
        SetDirty(TRUE);
    else if (id == IDC_SAY_IT && code == BN_CLICKED)
        SayIt();
    else
        return false;
    return true;
}

void CISAPIPropage::OnInitDialog() {
    SetDlgItemText(IDC_SAMPLE_TEXT, kSampleText);
    LONG speed = 0, volume = 0;
    m_owner->get_TTS_Speed(&speed);
    m_owner->get_TTS_Volume(&volume);
    // The range goes in before the position. A trackbar starts out with 0 to 100 and clamps the
    // position to its range, so a speed of -5 set first would end up as 0.
    SendItem(IDC_TTS_SPEED, TBM_SETRANGEMIN, FALSE, kSpeedMin);
    SendItem(IDC_TTS_SPEED, TBM_SETRANGEMAX, FALSE, kSpeedMax);
    SendItem(IDC_TTS_SPEED, TBM_SETPOS, TRUE, speed);
    SendItem(IDC_TTS_VOLUME, TBM_SETRANGEMIN, FALSE, kVolumeMin);
    SendItem(IDC_TTS_VOLUME, TBM_SETRANGEMAX, FALSE, kVolumeMax);
    SendItem(IDC_TTS_VOLUME, TBM_SETPOS, TRUE, volume);

    const bool sapi4 = SUCCEEDED(GetSAPI4TTSModes());
    const bool sapi5 = SUCCEEDED(GetSAPI5Voices());
    if (!ShowSpeechKinds(sapi4, sapi5)) return;
    for (int item : {IDC_SAMPLE_TEXT, IDC_TTS_ENGINE, IDC_TTS_SPEED, IDC_TTS_VOLUME, IDC_SAY_IT})
        EnableWindow(GetDlgItem(item), TRUE);
    VARIANT_BOOL_T useSapi5 = 0;
    m_owner->get_TTS_UseSAPI5(&useSapi5);
    // The owner's kind is listed only when it was found. If the owner wants SAPI 5 and there are
    // no voices, the page does not switch to SAPI 4 here.
    if (useSapi5 && sapi5)
        FillEngineList(false);
    else if (!useSapi5 && sapi4)
        FillEngineList(true);
}

void CISAPIPropage::FillEngineList(bool sapi4) {
    // A new list can hold another engine at the same index, so SayIt cannot rely on the index
    // alone; this flag makes it drop the test engine.
    m_engineChanged = true;
    std::string engine;
    m_owner->get_TTS_Engine(engine);
    ListEngines(sapi4, sapi4 ? SAPI4TTSModeList() : SAPI5VoiceList(), engine);
}

void CISAPIPropage::SayIt() {
    const std::string text = GetDlgItemText(IDC_SAMPLE_TEXT);
    if (text.empty()) return;
    const int index = static_cast<int>(SendItem(IDC_TTS_ENGINE, CB_GETCURSEL));
    // Only a changed choice costs a new engine. Speed and volume are sent again on each click
    // below, so moving a slider keeps the engine.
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
        // The engine becomes m_testEngine only after Init succeeds. On failure its error text is
        // read before the delete, and since m_testEngine stays null the next click tries again.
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
    // Ends what an earlier click may still be speaking before the new text starts.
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
        // A SAPI 4 mode is stored as its GUID text, a SAPI 5 voice as its token identifier.
        // FillEngineList later passes this text to ListEngines to find the entry again.
        const std::string engine = sapi4 ? GuidText(entry->ModeId) : entry->TokenId;
        m_owner->set_TTS_Engine(engine.c_str());
    }
    SetDirty(FALSE);
}
