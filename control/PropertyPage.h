// The control's property pages: the two base classes, the part the two speech pages share, the four pages
// and their dialog resources.
//
// A page is a modal dialog (platform/win32/win32_dialog.h) owned by the control. It reads the owner's
// properties when it opens and writes them only in Apply. The base page handles the three buttons:
//   Cancel               ends with the result so far;
//   OK                   applies when dirty (result 1) and ends;
//   Apply (6003)         applies, result 2, clean again, the button disabled.
// So a page ends with 1 when OK applied changes, 2 when Apply was used and nothing changed after it,
// 0 otherwise. The Apply button is enabled exactly while the page is dirty.
//
// On a machine without a display nobody answers a page: unless a dialog driver plays the user, the
// page ends at once as if Cancel had been pressed and writes nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/audio/mmsystem.h"
#include "platform/win32/win32_dialog.h"

class CVesmor;
class CBaseTTS;
class ISpRecognizer;
class CSAPI4SRModeDialogs;
struct SpeechEngineEntry;

// Dialog resources and control identifiers of the pages.
enum : WORD {
    IDD_RECORD_FORMAT = 139,
    IDD_ABOUT_PAGE = 144,
    IDD_TTS_PAGE = 149,
    IDD_SR_PAGE = 172,

    IDC_PAGE_TAB = 6000,
    IDC_PAGE_OK = 6001,
    IDC_PAGE_CANCEL = 6002,
    IDC_PAGE_APPLY = 6003,

    IDC_FORMAT_TAG = 201,
    IDC_FORMAT = 202,
    IDC_SUPPORTS_11KHZ = 213,
    IDC_SUPPORTS_22KHZ = 214,
    IDC_REALTIME_CONVERT = 219,

    IDC_TTS_ENGINE = 203,
    IDC_SAMPLE_TEXT = 204,
    IDC_SAY_IT = 205,
    IDC_TTS_SPEED = 206,
    IDC_TTS_VOLUME = 207,
    IDC_TTS_STATUS = 208,
    IDC_SAPI5 = 214,
    IDC_SAPI4 = 215,

    IDC_SR_ENGINE = 217,
    IDC_SR_DIALOG = 204,
    IDC_SR_POPUP = 216,
    IDC_SR_STATUS = 220,

    IDC_ABOUT_PRODUCT = 1001,
    IDC_ABOUT_VERSION = 1002,
};

namespace MyCtrlimp {

// The dialog: its window and the derived page's message map.
class CMyDialogImp {
public:
    virtual ~CMyDialogImp() = default;
    // The page's own messages; sets result when it answers. Returns whether it handled the message.
    virtual BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                                      DWORD mapId) = 0;
    virtual BOOL MyProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                                        DWORD mapId);

    // The modal loop over the component's dialog resource.
    INT_PTR DoModal(WORD dialogId, HWND parent);
    BOOL EndDialog(INT_PTR result) { return ::EndDialog(m_hWnd, result); }
    BOOL SetDlgItemText(int item, const char* text) { return ::SetDlgItemTextA(m_hWnd, item, text); }
    HWND GetDlgItem(int item) const { return ::GetDlgItem(m_hWnd, item); }
    std::string GetDlgItemText(int item) const { return DialogItemText(m_hWnd, item); }
    LRESULT SendItem(int item, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::SendDlgItemMessageA(m_hWnd, item, message, wParam, lParam);
    }

    HWND m_hWnd = nullptr;
};

// The dialog procedure of every page: the page rides in DWLP_USER from WM_INITDIALOG on.
INT_PTR CALLBACK StartDialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// A property page: OK, Cancel, Apply, the tab with the page's title, the dirty flag and the result.
class CMyPropertyPageImp : public CMyDialogImp {
public:
    explicit CMyPropertyPageImp(CVesmor* owner) : m_owner(owner) {}
    virtual void Apply() = 0;
    BOOL MyProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                                DWORD mapId) override;
    void SetDirty(BOOL dirty);

    HWND m_ok = nullptr;
    HWND m_cancel = nullptr;
    HWND m_apply = nullptr;
    HWND m_tab = nullptr;
    std::string m_title;
    LONG m_dirty = 0;
    LONG m_result = 0;
    CVesmor* m_owner;
};

// The part the two speech pages share: the "MS SAPI 4.0" and "MS SAPI 5.x" radios (plain ones: the page
// checks the kind it lists), the engine combo with the entries it lists (item data are indexes into
// them) and the page's status text.
//   WM_INITDIALOG without an owner   -> -1, nothing filled
//   a click on the unchecked radio    -> "Change to SAPI 4.0" / "Change to SAPI 5.x", dirty, its kind listed
//   listing                           -> the owner's engine selected (a SAPI 4 mode's GUID text, a SAPI 5
//                                        token identifier), else the first entry; index 0 makes it dirty
class CSpeechPageImp : public CMyPropertyPageImp {
public:
    CSpeechPageImp(CVesmor* owner, int engineCombo, int statusText);
    ~CSpeechPageImp() override;
    // Lists the SAPI 4 modes (sapi4) or the SAPI 5 entries of the page's kind.
    virtual void FillEngineList(bool sapi4) = 0;
    void SwitchSAPI(int radio);

protected:
    // The page's own start (with an owner) and its own commands (whether it handled the command).
    virtual void OnInitDialog() = 0;
    virtual bool OnCommand(WORD id, WORD code) = 0;
    // The messages both pages answer alike: the start (none without an owner), the radio clicks and
    // the page's own commands; whether it handled the message.
    BOOL ProcessSpeechMessage(UINT message, WPARAM wParam, LRESULT& result);
    // Disables the radio of a kind whose list failed; with neither, the status text says so and the
    // answer is false.
    bool ShowSpeechKinds(bool sapi4, bool sapi5);
    // Checks the kind's radio, lists the entries and selects the owner's engine as said above; false
    // when there is nothing to list.
    bool ListEngines(bool sapi4, std::vector<SpeechEngineEntry> entries, const std::string& engine);
    const SpeechEngineEntry* SelectedEntry() const;
    static std::string GuidText(const GUID& guid);

    std::vector<SpeechEngineEntry> m_entries;
    bool m_switching = false;

private:
    const int m_engineCombo;
    const int m_statusText;
};

}  // namespace MyCtrlimp

// Page 0: the wave format of recordings.
class CIRecordFormatDlg : public MyCtrlimp::CMyPropertyPageImp {
public:
    struct FormatEntry {
        DWORD tag = 0;
        std::string text;      // "<description>  (Tag:<tag>)"
        std::string formatId;  // the FormatID text of the format
        DWORD rate = 0;
    };
    using Chain = std::vector<std::unique_ptr<FormatEntry>>;

    explicit CIRecordFormatDlg(CVesmor* owner) : CMyPropertyPageImp(owner) {}
    INT_PTR DoModal(HWND parent) { return CMyDialogImp::DoModal(IDD_RECORD_FORMAT, parent); }
    BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                              DWORD mapId) override;
    void Apply() override;

    // One enumerated format: into its tag's chain (a new tag joins the tag combo).
    void OnFormatEnum(const WAVEFORMATEX* format, const char* description);
    void ListFormats(const char* formatIdToSelect);

private:
    void OnInitDialog();
    void FreeEntries();

    std::vector<std::unique_ptr<Chain>> m_chains;  // the tag combo's item data point into these
    int m_currentTag = -1;
    std::string m_ownerFormatId;
    bool m_11kHz = false;
    bool m_22kHz = false;
};

// Page 3: product information.
class CIAboutDlg : public MyCtrlimp::CMyPropertyPageImp {
public:
    explicit CIAboutDlg(CVesmor* owner) : CMyPropertyPageImp(owner) {}
    INT_PTR DoModal(HWND parent) { return CMyDialogImp::DoModal(IDD_ABOUT_PAGE, parent); }
    BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                              DWORD mapId) override;
    void Apply() override { SetDirty(FALSE); }
};

// Page 1: the text-to-speech engine, its speed and volume, and a test of the choice ("Say it").
class CISAPIPropage : public MyCtrlimp::CSpeechPageImp {
public:
    explicit CISAPIPropage(CVesmor* owner);
    ~CISAPIPropage() override;
    INT_PTR DoModal(HWND parent) { return CMyDialogImp::DoModal(IDD_TTS_PAGE, parent); }
    BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                              DWORD mapId) override;
    void Apply() override;

    // Lists the SAPI 4 modes (sapi4) or the SAPI 5 voices, selecting the owner's engine.
    void FillEngineList(bool sapi4) override;
    void SayIt();

    CBaseTTS* m_testEngine = nullptr;  // owned
    int m_testEngineIndex = -1;
    bool m_engineChanged = true;

private:
    void OnInitDialog() override;
    bool OnCommand(WORD id, WORD code) override;
};

// Page 2: the speech-recognition engine and its engine dialogs.
class CProPageSR : public MyCtrlimp::CSpeechPageImp {
public:
    explicit CProPageSR(CVesmor* owner);
    ~CProPageSR() override;
    INT_PTR DoModal(HWND parent) { return CMyDialogImp::DoModal(IDD_SR_PAGE, parent); }
    BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                              DWORD mapId) override;
    void Apply() override;

    void FillEngineList(bool sapi4) override;
    void OnRecognizerChange();
    void FillUIList();
    void Popup();

private:
    void OnInitDialog() override;
    bool OnCommand(WORD id, WORD code) override;
    void ReleaseEngines();

    CSAPI4SRModeDialogs* m_sapi4 = nullptr;  // owned
    ISpRecognizer* m_recognizer = nullptr;   // one reference
};
