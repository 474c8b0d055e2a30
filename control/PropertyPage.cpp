// The two base classes of the property pages, the part the speech pages share, the pages' dialog resources
// and the About page.
#include "control/PropertyPage.h"

#include "control/Vesmor.h"
#include "platform/win32/win32_guid.h"
#include "platform/win32/win32_text.h"
#include "platform/win32/win32_version.h"
#include "speech/SpeechEngine.h"

// ---- Dialog resources ----------------------------------------------------------------------------------
// Every page has the tab and the OK, Cancel and Apply buttons; its close box means Cancel.
#define VESMOR_PAGE_BASE_CONTROLS                                                                   \
    {WC_TABCONTROLA, "", IDC_PAGE_TAB, 0}, {WC_BUTTONA, "OK", IDC_PAGE_OK, BS_DEFPUSHBUTTON},       \
        {WC_BUTTONA, "Cancel", IDC_PAGE_CANCEL, BS_PUSHBUTTON}, {                                   \
        WC_BUTTONA, "&Apply", IDC_PAGE_APPLY, BS_PUSHBUTTON                                         \
    }

// Control ids need to be unique only within one dialog: 214 is the 22 kHz box here and the SAPI
// 5.x radio on the speech pages, so a handler must know which page it serves.
VESMOR_DIALOG_RESOURCE(g_recordFormatResource, IDD_RECORD_FORMAT, "Record Format", IDC_PAGE_CANCEL,
                       {VESMOR_PAGE_BASE_CONTROLS,
                        {WC_COMBOBOXA, "", IDC_FORMAT_TAG, CBS_DROPDOWNLIST},
                        {WC_COMBOBOXA, "", IDC_FORMAT, CBS_DROPDOWNLIST},
                        {WC_BUTTONA, "My Device Supports 11kHz", IDC_SUPPORTS_11KHZ, BS_AUTOCHECKBOX},
                        {WC_BUTTONA, "My Device Supports 22kHz", IDC_SUPPORTS_22KHZ, BS_AUTOCHECKBOX},
                        {WC_BUTTONA, "Realtime Convert", IDC_REALTIME_CONVERT, BS_AUTOCHECKBOX}});

// The engine controls start disabled and stay unusable until code enables them. The two radios are
// plain BS_RADIOBUTTONs, which do not check themselves on a click; SwitchSAPI relies on that to
// tell whether the clicked kind is already the listed one.
VESMOR_DIALOG_RESOURCE(g_ttsResource, IDD_TTS_PAGE, "Text-To-Speech", IDC_PAGE_CANCEL,
                       {VESMOR_PAGE_BASE_CONTROLS,
                        {WC_COMBOBOXA, "", IDC_TTS_ENGINE, CBS_DROPDOWNLIST | WS_DISABLED},
                        {WC_EDITA, "", IDC_SAMPLE_TEXT, WS_DISABLED},
                        {WC_BUTTONA, "Say it", IDC_SAY_IT, BS_PUSHBUTTON | WS_DISABLED},
                        {TRACKBAR_CLASSA, "", IDC_TTS_SPEED, TBS_HORZ | WS_DISABLED},
                        {TRACKBAR_CLASSA, "", IDC_TTS_VOLUME, TBS_HORZ | WS_DISABLED},
                        {WC_STATICA, "", IDC_TTS_STATUS, 0},
                        {WC_BUTTONA, "MS SAPI 5.x", IDC_SAPI5, BS_RADIOBUTTON},
                        {WC_BUTTONA, "MS SAPI 4.0", IDC_SAPI4, BS_RADIOBUTTON}});

VESMOR_DIALOG_RESOURCE(g_srResource, IDD_SR_PAGE, "Speech Recognition", IDC_PAGE_CANCEL,
                       {VESMOR_PAGE_BASE_CONTROLS,
                        {WC_COMBOBOXA, "", IDC_SR_ENGINE, CBS_DROPDOWNLIST | WS_DISABLED},
                        {WC_COMBOBOXA, "", IDC_SR_DIALOG, CBS_DROPDOWNLIST | WS_DISABLED},
                        {WC_BUTTONA, "Popup", IDC_SR_POPUP, BS_PUSHBUTTON | WS_DISABLED},
                        {WC_STATICA, "", IDC_SR_STATUS, 0},
                        {WC_BUTTONA, "MS SAPI 5.x", IDC_SAPI5, BS_RADIOBUTTON},
                        {WC_BUTTONA, "MS SAPI 4.0", IDC_SAPI4, BS_RADIOBUTTON}});

VESMOR_DIALOG_RESOURCE(g_aboutResource, IDD_ABOUT_PAGE, "About", IDC_PAGE_CANCEL,
                       {VESMOR_PAGE_BASE_CONTROLS,
                        {WC_STATICA, "Vesmor telephony component", IDC_ABOUT_PRODUCT, 0},
                        {WC_STATICA, "", IDC_ABOUT_VERSION, 0}});

namespace MyCtrlimp {

BOOL CMyDialogImp::MyProcessWindowMessage(HWND, UINT, WPARAM, LPARAM, LRESULT&, DWORD) { return FALSE; }

INT_PTR CMyDialogImp::DoModal(WORD dialogId, HWND parent) {
    // The dialogs belong to this component and not to the host's executable, so the module is
    // looked up by the address of an object inside the component.
    HINSTANCE resources = reinterpret_cast<HINSTANCE>(GetCurrentModuleHandle(&g_aboutResource));
    return DialogBoxParamA(resources, MAKEINTRESOURCEA(dialogId), parent, StartDialogProc,
                           reinterpret_cast<LPARAM>(this));
}

// Finds the page behind a dialog window and offers it each message twice, first to the page's own
// handler and then to the base one. Messages that arrive before WM_INITDIALOG find no page in
// DWLP_USER and return 0.
INT_PTR CALLBACK StartDialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    CMyDialogImp* page = nullptr;
    if (message == WM_INITDIALOG) {
        page = reinterpret_cast<CMyDialogImp*>(lParam);
        // Must be set before the handlers run, because helpers such as SetDlgItemText and
        // EndDialog work on m_hWnd.
        if (page) page->m_hWnd = hwnd;
        SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    } else {
        page = reinterpret_cast<CMyDialogImp*>(GetWindowLongPtrA(hwnd, DWLP_USER));
    }
    LRESULT result = 0;
    if (page) {
        // The order matters at WM_INITDIALOG: the page's own start may call SetDirty, and the base
        // start then sets the Apply button from the flag. Both return values are ignored, so a
        // page cannot keep a message from the base by answering TRUE.
        page->ProcessWindowMessage(hwnd, message, wParam, lParam, result, 0);
        page->MyProcessWindowMessage(hwnd, message, wParam, lParam, result, 0);
    }
    return result;
}

BOOL CMyPropertyPageImp::MyProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM, LRESULT&, DWORD) {
    switch (message) {
    case WM_INITDIALOG: {
        m_ok = ::GetDlgItem(hwnd, IDC_PAGE_OK);
        m_cancel = ::GetDlgItem(hwnd, IDC_PAGE_CANCEL);
        m_apply = ::GetDlgItem(hwnd, IDC_PAGE_APPLY);
        m_tab = ::GetDlgItem(hwnd, IDC_PAGE_TAB);
        TCITEMA item{};
        item.mask = TCIF_TEXT;
        item.pszText = m_title.data();
        SendMessageA(m_tab, TCM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
        // Disabled, unless the page's own start already found it dirty: Apply follows the flag.
        EnableWindow(m_apply, m_dirty ? TRUE : FALSE);
        break;
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_PAGE_CANCEL:
            // Cancel does not undo an earlier Apply. After Apply, a new edit and Cancel, the page
            // ends with 2 and only the new edit is dropped.
            EndDialog(m_result);
            break;
        case IDC_PAGE_OK:
            // A clean page skips Apply and keeps its result: Apply followed directly by OK ends
            // with 2, while Apply, another change and OK end with 1.
            if (m_dirty) {
                Apply();
                m_result = 1;
            }
            EndDialog(m_result);
            break;
        case IDC_PAGE_APPLY:
            Apply();
            m_result = 2;
            m_dirty = 0;
            EnableWindow(m_apply, FALSE);
            break;
        }
        break;
    }
    return TRUE;
}

void CMyPropertyPageImp::SetDirty(BOOL dirty) {
    m_dirty = dirty ? 1 : 0;
    // m_apply is null until the base start has run, so an earlier call only records the flag.
    if (m_apply) EnableWindow(m_apply, dirty ? TRUE : FALSE);
}

// ---- The speech pages' common part -------------------------------------------------------------------------

namespace {

constexpr const char* kNoSpeech = "Neither SAPI 4.0 nor SAPI 5.x is installed!";

bool ParseGuid(const std::string& text, GUID* guid) {
    std::u16string wide = Utf8ToUtf16(text);
    return CLSIDFromString(wide.c_str(), guid) == S_OK;
}

}  // namespace

CSpeechPageImp::CSpeechPageImp(CVesmor* owner, int engineCombo, int statusText)
    : CMyPropertyPageImp(owner), m_engineCombo(engineCombo), m_statusText(statusText) {}

// Defined here because the header only forward-declares SpeechEngineEntry, and destroying
// m_entries needs the full type.
CSpeechPageImp::~CSpeechPageImp() = default;

BOOL CSpeechPageImp::ProcessSpeechMessage(UINT message, WPARAM wParam, LRESULT& result) {
    if (message == WM_INITDIALOG) {
        if (m_owner)
            OnInitDialog();
        else
            result = -1;
        return TRUE;
    }
    if (message != WM_COMMAND) return FALSE;
    const WORD id = LOWORD(wParam);
    const WORD code = HIWORD(wParam);
    // Radio clicks are used up here, so a page's OnCommand never sees them.
    if ((id == IDC_SAPI4 || id == IDC_SAPI5) && code == BN_CLICKED) {
        SwitchSAPI(id);
        return TRUE;
    }
    return OnCommand(id, code) ? TRUE : FALSE;
}

bool CSpeechPageImp::ShowSpeechKinds(bool sapi4, bool sapi5) {
    if (!sapi4) EnableWindow(GetDlgItem(IDC_SAPI4), FALSE);
    if (!sapi5) EnableWindow(GetDlgItem(IDC_SAPI5), FALSE);
    if (sapi4 || sapi5) return true;
    SetDlgItemText(m_statusText, kNoSpeech);
    return false;
}

// Refills the combo for one kind and looks for the owner's engine on the way. SAPI 4 modes are
// compared as parsed GUIDs, so letter case in the owner's text does not matter, while SAPI 5 token
// ids must match character for character.
bool CSpeechPageImp::ListEngines(bool sapi4, std::vector<SpeechEngineEntry> entries, const std::string& engine) {
    CheckDlgButton(m_hWnd, IDC_SAPI4, sapi4 ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(m_hWnd, IDC_SAPI5, sapi4 ? BST_UNCHECKED : BST_CHECKED);
    SendItem(m_engineCombo, CB_RESETCONTENT);
    m_entries = std::move(entries);
    GUID wanted{};
    const bool haveGuid = sapi4 && ParseGuid(engine, &wanted);
    int select = 0;
    bool found = false;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        LRESULT index = SendItem(m_engineCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(m_entries[i].Name.c_str()));
        // Each row remembers its entry's index in m_entries, which lets SelectedEntry get from a
        // combo row back to the entry.
        SendItem(m_engineCombo, CB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(i));
        const bool match = sapi4 ? haveGuid && m_entries[i].ModeId == wanted : m_entries[i].TokenId == engine;
        // With duplicates the first match stays selected; with no match, select keeps 0.
        if (match && !found) {
            select = static_cast<int>(index);
            found = true;
        }
    }
    if (m_entries.empty()) return false;
    SendItem(m_engineCombo, CB_SETCURSEL, static_cast<WPARAM>(select));
    if (select == 0) SetDirty(TRUE);
    return true;
}

// Null when nothing is selected. The pointer leads into m_entries, so it is valid only until
// ListEngines replaces the list.
const SpeechEngineEntry* CSpeechPageImp::SelectedEntry() const {
    LRESULT index = SendItem(m_engineCombo, CB_GETCURSEL);
    if (index == CB_ERR) return nullptr;
    size_t at = static_cast<size_t>(SendItem(m_engineCombo, CB_GETITEMDATA, static_cast<WPARAM>(index)));
    // A failed CB_GETITEMDATA yields CB_ERR, which is -1 and becomes a huge size_t, so the range
    // check turns it into null.
    return at < m_entries.size() ? &m_entries[at] : nullptr;
}

void CSpeechPageImp::SwitchSAPI(int radio) {
    // A click that arrives while the list is still being refilled is dropped.
    if (m_switching) return;
    m_switching = true;
    // A click on the kind already listed changes nothing. For the other kind the check mark is
    // moved by ListEngines, not here.
    if (IsDlgButtonChecked(m_hWnd, radio) != BST_CHECKED) {
        const bool sapi4 = radio == IDC_SAPI4;
        SetDlgItemText(m_statusText, sapi4 ? "Change to SAPI 4.0" : "Change to SAPI 5.x");
        SetDirty(TRUE);
        FillEngineList(sapi4);
    }
    m_switching = false;
}

std::string CSpeechPageImp::GuidText(const GUID& guid) {
    // A GUID in braces takes 38 characters and the terminator one more, so 40 is enough.
    char16_t wide[40] = {};
    StringFromGUID2(guid, wide, 40);
    return Utf16ToUtf8(std::u16string_view(wide));
}

}  // namespace MyCtrlimp

// ---- The About page --------------------------------------------------------------------------------------
BOOL CIAboutDlg::ProcessWindowMessage(HWND, UINT message, WPARAM, LPARAM, LRESULT&, DWORD) {
    // Returning FALSE for other messages does not stop the buttons from working, since
    // StartDialogProc calls the base handler in either case.
    if (message != WM_INITDIALOG) return FALSE;
    std::string text = std::string(GetModuleDescription()) + ", version " + GetModuleVersion();
    SetDlgItemText(IDC_ABOUT_VERSION, text.c_str());
    return TRUE;
}
