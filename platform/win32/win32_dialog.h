// Dialogs of the platform layer: templates, the standard controls, the modal loop and a driver.
//
// Nothing is drawn and no input device exists. A dialog is a window of the calling thread with child
// windows for its controls, built from a template that a module declares in one of its .cpp files:
//
//     VESMOR_DIALOG_RESOURCE(kAbout, 144, "About", IDCANCEL,
//                            {{WC_BUTTONA, "OK", IDOK, BS_DEFPUSHBUTTON},
//                             {WC_STATICA, "Version 1.0", 100, 0}});
//
// (template id, caption, the command the dialog's close box sends, controls: class, text, id, style).
// The template belongs to the module that holds the declaration; DialogBoxParamA finds it by that
// module's handle (GetCurrentModuleHandle) and the id (MAKEINTRESOURCEA).
//
// Controls keep their state and answer their messages: buttons (BM_GETCHECK, BM_SETCHECK, BM_CLICK;
// BS_AUTOCHECKBOX toggles on a click, a plain BS_CHECKBOX or BS_RADIOBUTTON does not), combo boxes
// (CB_ADDSTRING, CB_INSERTSTRING, CB_DELETESTRING, CB_RESETCONTENT, CB_GETCOUNT, CB_GETCURSEL,
// CB_SETCURSEL, CB_GETLBTEXT, CB_GETLBTEXTLEN, CB_GETITEMDATA, CB_SETITEMDATA, CB_FINDSTRING), edits and
// statics (WM_SETTEXT, WM_GETTEXT), tab controls (TCM_INSERTITEMA, TCM_GETITEMCOUNT, TCM_GETITEMA) and
// trackbars (TBM_SETRANGE, TBM_SETRANGEMIN/MAX, TBM_GETRANGEMIN/MAX, TBM_SETPOS, TBM_GETPOS; positions
// are kept within the range). A disabled control (WS_DISABLED, EnableWindow) refuses the driver's actions.
//
// The modal loop (DialogBoxParamA) creates the dialog, sends WM_INITDIALOG, then lets the calling
// thread's dialog driver play the user (see below), then handles the messages already queued for the
// thread. A dialog that has not ended by then is one that nobody uses: it ends as if its close box had
// been pressed (WM_COMMAND with the template's close command; when the procedure does not end it either,
// EndDialog(IDCANCEL)), and the debug channel says so. So a headless program never hangs on a dialog.
// The dialog is destroyed (WM_DESTROY reaches its procedure) before DialogBoxParamA returns the result
// given to EndDialog.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "platform/win32/win32_debug.h"
#include "platform/win32/win32_msg.h"

typedef INT_PTR(CALLBACK* DLGPROC)(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)MAKELONG(l, h))

// The dialog's extra bytes.
#define DWLP_MSGRESULT 0
#define DWLP_DLGPROC 8
#define DWLP_USER 16
#define DLGWINDOWEXTRA 30

// ---- Control classes and styles ----------------------------------------------------------------------
#define WC_BUTTONA "Button"
#define WC_COMBOBOXA "ComboBox"
#define WC_EDITA "Edit"
#define WC_STATICA "Static"
#define WC_TABCONTROLA "SysTabControl32"
#define TRACKBAR_CLASSA "msctls_trackbar32"

#define BS_PUSHBUTTON 0x00000000u
#define BS_DEFPUSHBUTTON 0x00000001u
#define BS_CHECKBOX 0x00000002u
#define BS_AUTOCHECKBOX 0x00000003u
#define BS_RADIOBUTTON 0x00000004u
#define BS_AUTORADIOBUTTON 0x00000009u
#define BS_TYPEMASK 0x0000000Fu
#define CBS_DROPDOWNLIST 0x0003u
#define TBS_HORZ 0x0000u

// ---- Button ------------------------------------------------------------------------------------------
#define BM_GETCHECK 0x00F0u
#define BM_SETCHECK 0x00F1u
#define BM_CLICK 0x00F5u
#define BST_UNCHECKED 0x0000
#define BST_CHECKED 0x0001
#define BN_CLICKED 0

// ---- Combo box ---------------------------------------------------------------------------------------
#define CB_ADDSTRING 0x0143u
#define CB_DELETESTRING 0x0144u
#define CB_GETCOUNT 0x0146u
#define CB_GETCURSEL 0x0147u
#define CB_GETLBTEXT 0x0148u
#define CB_GETLBTEXTLEN 0x0149u
#define CB_INSERTSTRING 0x014Au
#define CB_RESETCONTENT 0x014Bu
#define CB_FINDSTRING 0x014Cu
#define CB_SETCURSEL 0x014Eu
#define CB_GETITEMDATA 0x0150u
#define CB_SETITEMDATA 0x0151u
#define CB_ERR (-1)
#define CBN_SELCHANGE 1

// ---- Edit --------------------------------------------------------------------------------------------
#define EN_CHANGE 0x0300

// ---- Notifications (WM_NOTIFY) -----------------------------------------------------------------------
struct NMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};
typedef NMHDR* LPNMHDR;
#define NM_FIRST (0u - 0u)
#define NM_RELEASEDCAPTURE (NM_FIRST - 16u)

// ---- Tab control -------------------------------------------------------------------------------------
struct TCITEMA {
    UINT mask;
    DWORD dwState;
    DWORD dwStateMask;
    LPSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam;
};
typedef TCITEMA* LPTCITEMA;
#define TCIF_TEXT 0x0001u
#define TCM_FIRST 0x1300u
#define TCM_GETITEMCOUNT (TCM_FIRST + 4)
#define TCM_GETITEMA (TCM_FIRST + 5)
#define TCM_INSERTITEMA (TCM_FIRST + 7)

// ---- Trackbar ----------------------------------------------------------------------------------------
#define TBM_GETPOS (WM_USER)
#define TBM_GETRANGEMIN (WM_USER + 1)
#define TBM_GETRANGEMAX (WM_USER + 2)
#define TBM_SETPOS (WM_USER + 5)
#define TBM_SETRANGE (WM_USER + 6)
#define TBM_SETRANGEMIN (WM_USER + 7)
#define TBM_SETRANGEMAX (WM_USER + 8)
#define TB_THUMBPOSITION 4
#define TB_ENDTRACK 8

// ---- Templates ---------------------------------------------------------------------------------------
struct DLGITEMDESC {
    LPCSTR className;
    LPCSTR text;
    WORD id;
    DWORD style;
};

struct DialogResourceRegistration {
    DialogResourceRegistration(WORD id, LPCSTR caption, WORD closeCommand, std::initializer_list<DLGITEMDESC> items);
};
#define VESMOR_DIALOG_RESOURCE(name, id, caption, closeCommand, ...) \
    static const DialogResourceRegistration name(id, caption, closeCommand, __VA_ARGS__)

// ---- Dialogs -----------------------------------------------------------------------------------------
// -1 with ERROR_RESOURCE_NAME_NOT_FOUND (1814) when the module has no such template, -1 with
// ERROR_INVALID_WINDOW_HANDLE for a bad parent; otherwise the EndDialog result.
INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND parent, DLGPROC dialogProc, LPARAM initParam);
// Marks the dialog ended with the result; the modal loop returns once the current message is handled.
BOOL EndDialog(HWND dialog, INT_PTR result);
HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND control);
BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text);
UINT GetDlgItemTextA(HWND dialog, int id, LPSTR text, int capacity);
LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);
// Texts of dialogs and controls (other windows have none: FALSE / 0).
BOOL SetWindowTextA(HWND hwnd, LPCSTR text);
int GetWindowTextA(HWND hwnd, LPSTR text, int capacity);
// Returns TRUE when the window was disabled before.
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL IsWindowEnabled(HWND hwnd);
// The window that a dialog shown now would be owned by; no window is ever active here: null.
HWND GetActiveWindow();

#ifndef ERROR_RESOURCE_NAME_NOT_FOUND
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#endif

// ---- The driver --------------------------------------------------------------------------------------
// A driver plays the user of the dialogs that the calling thread shows: DialogBoxParamA calls it once
// per dialog, on the dialog's thread, after WM_INITDIALOG, with the template id. It acts through the
// functions below, which do what a user's mouse would: the control changes and its notification reaches
// the dialog procedure before the function returns. Each returns FALSE (and does nothing) when the
// control is missing, of another kind, disabled, or the index is out of range. One driver per thread;
// null removes it.
typedef void (*DIALOGDRIVERPROC)(HWND dialog, int templateId, void* context);
void SetDialogDriver(DIALOGDRIVERPROC driver, void* context);
BOOL HasDialogDriver();

// A click on a button (check boxes toggle only when they are automatic).
BOOL DriveClick(HWND dialog, int id);
// Choose a combo box entry by index, or the first entry whose text begins with prefix (any case).
BOOL DriveSelect(HWND dialog, int id, int index);
BOOL DriveSelectText(HWND dialog, int id, LPCSTR prefix);
// Drag a trackbar's thumb to pos (kept within the range) and let go.
BOOL DriveSlider(HWND dialog, int id, LONG pos);
// Type a new text into an edit control.
BOOL DriveType(HWND dialog, int id, LPCSTR text);

// Reading the controls (also usable by a driver): a control's text, a combo box's entries.
std::string DialogItemText(HWND dialog, int id);
std::vector<std::string> DialogComboItems(HWND dialog, int id);
