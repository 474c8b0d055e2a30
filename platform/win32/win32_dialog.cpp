// Dialogs: templates, the standard controls, the modal loop and the driver.
#include "platform/win32/win32_dialog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <strings.h>

#include "platform/win32/win32_version.h"

namespace {

// ---- Templates ----------------------------------------------------------------------------------------
struct ItemTemplate {
    std::string className;
    std::string text;
    WORD id;
    DWORD style;
};

// Once registered, a template is shared as const, so several threads can open dialogs from it
// without locking its contents.
struct DialogTemplate {
    std::string caption;
    WORD closeCommand;
    std::vector<ItemTemplate> items;
};

std::mutex g_templateMutex;
// Hold g_templateMutex around each use of the map. Being a function-local static, the map is built
// on the first call, so a DialogResourceRegistration that runs during static initialisation of
// another source file still finds it constructed.
std::map<std::pair<HMODULE, WORD>, std::shared_ptr<const DialogTemplate>>& Templates() {
    static std::map<std::pair<HMODULE, WORD>, std::shared_ptr<const DialogTemplate>> templates;
    return templates;
}

// ---- Control state ------------------------------------------------------------------------------------
enum class Kind { Button, Combo, Edit, Static, Tab, Trackbar };

struct ComboItem {
    std::string text;
    LRESULT data = 0;
};

// One struct serves all control kinds, and each kind uses only its own part: check for buttons,
// items and selection for combos, the range and pos for trackbars, tabs for tab controls. The
// window owns it through GWLP_USERDATA, from WM_NCCREATE to WM_NCDESTROY.
struct ControlState {
    Kind kind = Kind::Static;
    std::string text;
    int check = BST_UNCHECKED;
    std::vector<ComboItem> items;
    // Either CB_ERR or a valid index into items. ControlProc indexes items with it unchecked, so
    // every message that changes the list must keep this true.
    int selection = CB_ERR;
    LONG rangeMin = 0, rangeMax = 100, pos = 0;
    std::vector<std::string> tabs;
};

// The cast is unchecked, so pass only windows that run ControlProc. The result is null once
// WM_NCDESTROY has cleared the slot.
ControlState* StateOf(HWND hwnd) { return reinterpret_cast<ControlState*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA)); }

bool IsControl(HWND hwnd);

// Capacity counts the terminating zero, while the returned length does not. A 10-character text
// with capacity 4 gives 3 characters plus the zero and returns 3. Leaving early on capacity 0
// keeps capacity - 1 from wrapping around to a huge size.
LRESULT CopyText(const std::string& text, WPARAM capacity, LPARAM buffer) {
    if (!buffer || capacity == 0) return 0;
    size_t n = std::min<size_t>(text.size(), capacity - 1);
    std::memcpy(reinterpret_cast<char*>(buffer), text.data(), n);
    reinterpret_cast<char*>(buffer)[n] = '\0';
    return static_cast<LRESULT>(n);
}

// Tells the parent as a real control would: the control's id in the low word of wParam, the code
// in the high word and the control's handle in lParam. The message is sent, not posted, so the
// dialog procedure has already reacted when this returns to a caller on the same thread.
void Notify(HWND control, WORD code) {
    HWND parent = GetParent(control);
    if (parent)
        SendMessageA(parent, WM_COMMAND, MAKEWPARAM(GetWindowLongPtrA(control, GWLP_ID), code),
                     reinterpret_cast<LPARAM>(control));
}

LRESULT ButtonMessage(HWND hwnd, ControlState& s, UINT message, WPARAM wParam) {
    switch (message) {
    case BM_GETCHECK:
        return s.check;
    case BM_SETCHECK:
        // Setting the check from code raises no BN_CLICKED; only BM_CLICK does.
        s.check = static_cast<int>(wParam);
        return 0;
    case BM_CLICK: {
        DWORD type = static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE)) & BS_TYPEMASK;
        // The check state changes before the notification goes out, so a dialog procedure that
        // asks for it while handling BN_CLICKED sees the new value. Button types without the
        // automatic styles keep their state and just notify.
        if (type == BS_AUTOCHECKBOX) s.check = s.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
        if (type == BS_AUTORADIOBUTTON) s.check = BST_CHECKED;
        Notify(hwnd, BN_CLICKED);
        return 0;
    }
    }
    return 0;
}

LRESULT ComboMessage(ControlState& s, UINT message, WPARAM wParam, LPARAM lParam) {
    const int count = static_cast<int>(s.items.size());
    // An index of -1 arrives as a WPARAM with all bits set. Going through the signed INT_PTR
    // brings it back as -1, which the range checks below rely on.
    const int index = static_cast<int>(static_cast<INT_PTR>(wParam));
    switch (message) {
    case CB_ADDSTRING:
        s.items.push_back({lParam ? reinterpret_cast<LPCSTR>(lParam) : "", 0});
        // count was taken before the insertion, so it is the index of the new entry.
        return count;
    case CB_INSERTSTRING: {
        // A negative index or one past the end appends. With 3 entries, both -1 and 7 give
        // position 3.
        int at = index < 0 || index > count ? count : index;
        s.items.insert(s.items.begin() + at, {lParam ? reinterpret_cast<LPCSTR>(lParam) : "", 0});
        // Keeps the same entry selected when the new one lands at or before it: with selection 2,
        // an insertion at 1 moves it to 3. CB_ERR is negative and so is never shifted, because at
        // is at least 0.
        if (s.selection >= at) ++s.selection;
        return at;
    }
    case CB_DELETESTRING:
        if (index < 0 || index >= count) return CB_ERR;
        s.items.erase(s.items.begin() + index);
        // Deleting the selected entry leaves nothing selected, and deleting an earlier one moves
        // the selection down with its entry. Without this the selection could point at another
        // entry or past the end of the list.
        if (s.selection == index)
            s.selection = CB_ERR;
        else if (s.selection > index)
            --s.selection;
        return count - 1;
    case CB_RESETCONTENT:
        s.items.clear();
        s.selection = CB_ERR;
        return 0;
    case CB_GETCOUNT:
        return count;
    case CB_GETCURSEL:
        return s.selection;
    case CB_SETCURSEL:
        if (index < 0 || index >= count) {
            // An index out of range, -1 included, clears the selection. CB_ERR is then the answer
            // even when clearing was what the caller wanted.
            s.selection = CB_ERR;
            return CB_ERR;
        }
        s.selection = index;
        return index;
    case CB_GETLBTEXT:
        if (index < 0 || index >= count || !lParam) return CB_ERR;
        // The message carries no buffer size, and the whole text plus its zero is written. The
        // caller must provide at least CB_GETLBTEXTLEN + 1 bytes.
        std::memcpy(reinterpret_cast<char*>(lParam), s.items[index].text.c_str(), s.items[index].text.size() + 1);
        return static_cast<LRESULT>(s.items[index].text.size());
    case CB_GETLBTEXTLEN:
        if (index < 0 || index >= count) return CB_ERR;
        return static_cast<LRESULT>(s.items[index].text.size());
    case CB_GETITEMDATA:
        if (index < 0 || index >= count) return CB_ERR;
        return s.items[index].data;
    case CB_SETITEMDATA:
        if (index < 0 || index >= count) return CB_ERR;
        s.items[index].data = lParam;
        return 0;
    case CB_FINDSTRING: {
        // Search after index (-1: from the start), wrapping; a prefix match ignoring ASCII case.
        if (!lParam || count == 0) return CB_ERR;
        std::string prefix = reinterpret_cast<LPCSTR>(lParam);
        auto lower = [](std::string t) {
            for (char& c : t)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            return t;
        };
        prefix = lower(prefix);
        // With 3 entries and index 1 the search visits 2, 0 and 1, so the starting entry itself is
        // tried last. For index 2, start is 3 and the modulo below wraps it to 0. An empty prefix
        // matches the first entry visited.
        int start = index < 0 || index >= count ? 0 : index + 1;
        for (int k = 0; k < count; ++k) {
            int i = (start + k) % count;
            if (lower(s.items[i].text).compare(0, prefix.size(), prefix) == 0) return i;
        }
        return CB_ERR;
    }
    }
    return 0;
}

LRESULT TabMessage(ControlState& s, UINT message, WPARAM wParam, LPARAM lParam) {
    const int count = static_cast<int>(s.tabs.size());
    const int index = static_cast<int>(static_cast<INT_PTR>(wParam));
    auto* item = reinterpret_cast<TCITEMA*>(lParam);
    switch (message) {
    case TCM_GETITEMCOUNT:
        return count;
    case TCM_INSERTITEMA: {
        if (!item || index < 0) return -1;
        // A position beyond the end appends: index 9 with 2 tabs becomes 2. Negative positions
        // were already refused above.
        int at = std::min(index, count);
        s.tabs.insert(s.tabs.begin() + at, (item->mask & TCIF_TEXT) && item->pszText ? item->pszText : "");
        return at;
    }
    case TCM_GETITEMA:
        if (!item || index < 0 || index >= count) return FALSE;
        if ((item->mask & TCIF_TEXT) && item->pszText)
            CopyText(s.tabs[index], static_cast<WPARAM>(std::max(item->cchTextMax, 0)),
                     reinterpret_cast<LPARAM>(item->pszText));
        return TRUE;
    }
    return 0;
}

LRESULT TrackbarMessage(ControlState& s, UINT message, WPARAM wParam, LPARAM lParam) {
    // std::clamp requires its lower bound not to exceed the upper one, and the two can be reversed
    // while the range is set one end at a time. In that state the position settles on rangeMin:
    // with 50 and 20 it becomes 50.
    auto clamp = [&s] { s.pos = std::clamp(s.pos, s.rangeMin, std::max(s.rangeMin, s.rangeMax)); };
    switch (message) {
    case TBM_GETPOS:
        return s.pos;
    case TBM_GETRANGEMIN:
        return s.rangeMin;
    case TBM_GETRANGEMAX:
        return s.rangeMax;
    case TBM_SETPOS:
        s.pos = static_cast<LONG>(lParam);
        clamp();
        return 0;
    case TBM_SETRANGE:
        // Both ends are packed into one lParam as 16-bit halves. The SHORT cast restores the sign,
        // so 0xFFF6 is read as -10; wider ranges need TBM_SETRANGEMIN and TBM_SETRANGEMAX.
        s.rangeMin = static_cast<SHORT>(LOWORD(lParam));
        s.rangeMax = static_cast<SHORT>(HIWORD(lParam));
        clamp();
        return 0;
    case TBM_SETRANGEMIN:
        s.rangeMin = static_cast<LONG>(lParam);
        clamp();
        return 0;
    case TBM_SETRANGEMAX:
        s.rangeMax = static_cast<LONG>(lParam);
        clamp();
        return 0;
    }
    (void)wParam;
    return 0;
}

// Shared window procedure of all control classes. It creates the state on WM_NCCREATE, answers the
// text messages for every kind itself, and hands the rest to the handler of the control's kind.
// Edit and static controls have no handler of their own and fall through to DefWindowProcA.
LRESULT CALLBACK ControlProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTA*>(lParam);
        auto* state = new ControlState;
        // The kind travels as a number inside the creation parameter, as DialogBoxParamA packs it.
        // Kind::Button is 0, so a null parameter is a valid value here.
        state->kind = static_cast<Kind>(reinterpret_cast<uintptr_t>(cs->lpCreateParams));
        state->text = cs->lpszName ? cs->lpszName : "";
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
        return TRUE;
    }
    ControlState* s = StateOf(hwnd);
    if (message == WM_NCDESTROY) {
        // The slot is cleared before the state is freed, so a later message finds null and goes to
        // DefWindowProcA instead of using freed memory.
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
        delete s;
        return 0;
    }
    if (!s) return DefWindowProcA(hwnd, message, wParam, lParam);
    // A drop-down list shows the text of its selected entry.
    const bool listText = s->kind == Kind::Combo;
    // The conditional mixes existing strings with a temporary one, so its result is a copy. The
    // const reference keeps that copy alive until the function returns.
    const std::string& shown = !listText                ? s->text
                               : s->selection != CB_ERR ? s->items[static_cast<size_t>(s->selection)].text
                                                        : std::string();
    switch (message) {
    case WM_SETTEXT:
        s->text = lParam ? reinterpret_cast<LPCSTR>(lParam) : "";
        return TRUE;
    case WM_GETTEXT:
        return CopyText(shown, wParam, lParam);
    case WM_GETTEXTLENGTH:
        return static_cast<LRESULT>(shown.size());
    }
    switch (s->kind) {
    case Kind::Button:
        return ButtonMessage(hwnd, *s, message, wParam);
    case Kind::Combo:
        return ComboMessage(*s, message, wParam, lParam);
    case Kind::Tab:
        return TabMessage(*s, message, wParam, lParam);
    case Kind::Trackbar:
        return TrackbarMessage(*s, message, wParam, lParam);
    default:
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }
}

struct ControlClass {
    const char* name;
    Kind kind;
};
// Drives both the class registration and KindOfClass. A new kind of control needs a row here and,
// if it has messages of its own, a case in ControlProc.
const ControlClass kControlClasses[] = {{WC_BUTTONA, Kind::Button},  {WC_COMBOBOXA, Kind::Combo},
                                        {WC_EDITA, Kind::Edit},      {WC_STATICA, Kind::Static},
                                        {WC_TABCONTROLA, Kind::Tab}, {TRACKBAR_CLASSA, Kind::Trackbar}};
constexpr const char* kDialogClass = "#32770";

// ---- Dialog windows -----------------------------------------------------------------------------------
struct DialogState {
    DLGPROC proc = nullptr;
    LPARAM initParam = 0;
    WORD closeCommand = IDCANCEL;
    std::string caption;
    std::map<int, HWND> items;
    // EndDialog only sets this flag and the result; the window stays until the loop in
    // DialogBoxParamA has noticed and destroys it.
    bool ended = false;
    INT_PTR result = 0;
};

std::mutex g_dialogMutex;
// Hold g_dialogMutex around each use. The pointers are not owned: each refers to a DialogState on
// the stack of a running DialogBoxParamA call and is entered on WM_NCCREATE and removed on
// WM_NCDESTROY.
std::map<HWND, DialogState*>& Dialogs() {
    static std::map<HWND, DialogState*> dialogs;
    return dialogs;
}

// Dialog states are touched only on the dialog's own thread; the map is shared by every thread.
DialogState* FindDialog(HWND dialog) {
    std::lock_guard<std::mutex> lock(g_dialogMutex);
    auto it = Dialogs().find(dialog);
    return it == Dialogs().end() ? nullptr : it->second;
}

// Keeps the caption itself and offers the other messages to the dialog procedure. A nonzero answer
// means handled, and the message's real result is then read from DWLP_MSGRESULT. WM_INITDIALOG is
// the exception: its return value is passed on directly.
LRESULT CALLBACK DialogWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTA*>(lParam);
        std::lock_guard<std::mutex> lock(g_dialogMutex);
        Dialogs()[hwnd] = static_cast<DialogState*>(cs->lpCreateParams);
        return TRUE;
    }
    DialogState* d = FindDialog(hwnd);
    if (message == WM_NCDESTROY) {
        // FindDialog has released the mutex by now. It is not recursive, so calling FindDialog
        // inside this scope would deadlock.
        std::lock_guard<std::mutex> lock(g_dialogMutex);
        Dialogs().erase(hwnd);
        return 0;
    }
    if (!d) return DefWindowProcA(hwnd, message, wParam, lParam);
    switch (message) {
    case WM_SETTEXT:
        d->caption = lParam ? reinterpret_cast<LPCSTR>(lParam) : "";
        return TRUE;
    case WM_GETTEXT:
        return CopyText(d->caption, wParam, lParam);
    case WM_GETTEXTLENGTH:
        return static_cast<LRESULT>(d->caption.size());
    }
    INT_PTR handled = d->proc ? d->proc(hwnd, message, wParam, lParam) : FALSE;
    if (message == WM_INITDIALOG) return handled;
    if (!handled) {
        // An unhandled close request becomes a press of the template's close button, so the dialog
        // procedure ends the dialog through its normal command path.
        if (message == WM_CLOSE) SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(d->closeCommand, BN_CLICKED), 0);
        return 0;
    }
    return GetWindowLongPtrA(hwnd, DWLP_MSGRESULT);
}

void RegisterClasses() {
    // The classes are registered once per process, at the first dialog, and call_once makes other
    // threads wait until that is done.
    static std::once_flag once;
    std::call_once(once, [] {
        for (const ControlClass& c : kControlClasses) {
            WNDCLASSA wc{};
            wc.lpfnWndProc = ControlProc;
            wc.lpszClassName = c.name;
            RegisterClassA(&wc);
        }
        WNDCLASSA wc{};
        wc.lpfnWndProc = DialogWindowProc;
        // Reserves the extra window bytes in which DWLP_MSGRESULT lives; DialogWindowProc reads
        // its results from there.
        wc.cbWndExtra = DLGWINDOWEXTRA;
        wc.lpszClassName = kDialogClass;
        RegisterClassA(&wc);
    });
}

// Ignores case, as window class names do. An unknown class is treated as a static control.
Kind KindOfClass(const std::string& name) {
    for (const ControlClass& c : kControlClasses)
        if (strcasecmp(c.name, name.c_str()) == 0) return c.kind;
    return Kind::Static;
}

// True for a live window whose parent is a currently open dialog. SetWindowTextA and
// GetWindowTextA use it to refuse foreign handles.
bool IsControl(HWND hwnd) {
    return hwnd && IsWindow(hwnd) && GetParent(hwnd) && FindDialog(GetParent(hwnd)) != nullptr;
}

// ---- The driver ---------------------------------------------------------------------------------------
thread_local DIALOGDRIVERPROC t_driver = nullptr;
// Driver and context belong to one thread, so a driver sees only the dialogs opened on the thread
// that installed it.
thread_local void* t_driverContext = nullptr;

// The control the driver may act on: present, of the kind, enabled.
HWND Actionable(HWND dialog, int id, Kind kind) {
    HWND control = GetDlgItem(dialog, id);
    if (!control || !IsWindowEnabled(control)) return nullptr;
    ControlState* s = StateOf(control);
    // The kind check keeps the drivers from sending, say, a combo message to a button, where the
    // same call would be silently ignored.
    return s && s->kind == kind ? control : nullptr;
}

}  // namespace

DialogResourceRegistration::DialogResourceRegistration(WORD id, LPCSTR caption, WORD closeCommand,
                                                       std::initializer_list<DLGITEMDESC> items) {
    auto t = std::make_shared<DialogTemplate>();
    t->caption = caption ? caption : "";
    t->closeCommand = closeCommand;
    for (const DLGITEMDESC& item : items)
        t->items.push_back({item.className ? item.className : WC_STATICA, item.text ? item.text : "", item.id,
                            item.style});
    HMODULE module = GetCurrentModuleHandle(this);
    std::lock_guard<std::mutex> lock(g_templateMutex);
    // Registering the same id again for the same module replaces the earlier template. Dialogs
    // already open keep the old one through their shared_ptr.
    Templates()[{module, id}] = std::move(t);
}

// Runs a dialog from start to finish without a user: it builds the windows, sends WM_INITDIALOG,
// lets the thread's driver act, and then handles the messages already queued. It never waits for
// input; a dialog still open when the queue is empty is closed as cancelled. Returns the EndDialog
// result, or -1 if the dialog could not be created.
INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND parent, DLGPROC dialogProc, LPARAM initParam) {
    const WORD id = static_cast<WORD>(reinterpret_cast<uintptr_t>(templateName));
    std::shared_ptr<const DialogTemplate> t;
    {
        std::lock_guard<std::mutex> lock(g_templateMutex);
        auto it = Templates().find({reinterpret_cast<HMODULE>(instance), id});
        if (it != Templates().end()) t = it->second;
    }
    // A resource id fits in 16 bits; anything larger is a pointer to a name, which is not
    // supported. Without this test a value such as 0x10065 would be cut to 0x65 and open dialog
    // 101.
    if (!t || (reinterpret_cast<uintptr_t>(templateName) >> 16) != 0) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return -1;
    }
    if (parent && !IsWindow(parent)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    RegisterClasses();
    // Lives on this stack frame while the Dialogs map points to it, so the window must be
    // destroyed before the function returns.
    DialogState state;
    state.proc = dialogProc;
    state.initParam = initParam;
    state.closeCommand = t->closeCommand;
    HWND dialog = CreateWindowExA(0, kDialogClass, t->caption.c_str(), WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 0, 0,
                                  0, parent, nullptr, instance, &state);
    if (!dialog) return -1;
    for (const ItemTemplate& item : t->items) {
        Kind kind = KindOfClass(item.className);
        HWND control = CreateWindowExA(0, item.className.c_str(), item.text.c_str(), WS_CHILD | WS_VISIBLE | item.style,
                                       0, 0, 0, 0, dialog, reinterpret_cast<HMENU>(static_cast<uintptr_t>(item.id)),
                                       instance, reinterpret_cast<LPVOID>(static_cast<uintptr_t>(kind)));
        // If two items share an id, the later control takes the entry and GetDlgItem finds only
        // that one.
        if (control) state.items[item.id] = control;
    }
    // The map is ordered by id, so this is the control with the lowest id, not the first one in
    // the template.
    HWND focus = state.items.empty() ? nullptr : state.items.begin()->second;
    SendMessageA(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(focus), initParam);

    // The driver runs after WM_INITDIALOG, so it finds the controls as the dialog procedure filled
    // them. It is skipped when the procedure has already ended the dialog during initialisation.
    if (!state.ended && t_driver) t_driver(dialog, id, t_driverContext);
    MSG msg;
    while (!state.ended && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // PM_REMOVE took the quit message off the queue, so it is posted again; otherwise the
            // outer message loop would never see it.
            PostQuitMessage(static_cast<int>(msg.wParam));  // for the thread's own loop
            break;
        }
        DispatchMessageA(&msg);
    }
    if (!state.ended) {
        char note[160];
        std::snprintf(note, sizeof(note), "[dialog] '%s' (%u): nobody to use it, closed as if cancelled\n",
                      t->caption.c_str(), static_cast<unsigned>(id));
        OutputDebugStringA(note);
        SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(t->closeCommand, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(dialog, t->closeCommand)));
        // Covers a procedure that ignores its close command. The caller then gets IDCANCEL rather
        // than the initial 0.
        if (!state.ended) EndDialog(dialog, IDCANCEL);
    }
    DestroyWindow(dialog);
    return state.result;
}

// The first call decides the result; later ones also return TRUE but change nothing.
BOOL EndDialog(HWND dialog, INT_PTR result) {
    DialogState* d = FindDialog(dialog);
    if (!d) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (!d->ended) {
        d->ended = true;
        d->result = result;
    }
    return TRUE;
}

HWND GetDlgItem(HWND dialog, int id) {
    DialogState* d = FindDialog(dialog);
    if (!d) return nullptr;
    auto it = d->items.find(id);
    return it == d->items.end() ? nullptr : it->second;
}

int GetDlgCtrlID(HWND control) { return static_cast<int>(GetWindowLongPtrA(control, GWLP_ID)); }

BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text) { return SetWindowTextA(GetDlgItem(dialog, id), text); }

UINT GetDlgItemTextA(HWND dialog, int id, LPSTR text, int capacity) {
    HWND control = GetDlgItem(dialog, id);
    if (!control) {
        if (text && capacity > 0) text[0] = '\0';
        return 0;
    }
    return static_cast<UINT>(GetWindowTextA(control, text, capacity));
}

LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
    HWND control = GetDlgItem(dialog, id);
    return control ? SendMessageA(control, message, wParam, lParam) : 0;
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check) {
    HWND control = GetDlgItem(dialog, id);
    if (!control) return FALSE;
    SendMessageA(control, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
    return static_cast<UINT>(SendDlgItemMessageA(dialog, id, BM_GETCHECK, 0, 0));
}

BOOL SetWindowTextA(HWND hwnd, LPCSTR text) {
    // Other windows are refused because only the two procedures in this file are known to keep a
    // text and answer WM_SETTEXT with TRUE.
    if (!hwnd || !(IsControl(hwnd) || FindDialog(hwnd))) return FALSE;
    return SendMessageA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
}

int GetWindowTextA(HWND hwnd, LPSTR text, int capacity) {
    if (!text || capacity <= 0) return 0;
    // Emptied first, so the caller has a valid string even when the handle is refused.
    text[0] = '\0';
    if (!hwnd || !(IsControl(hwnd) || FindDialog(hwnd))) return 0;
    return static_cast<int>(SendMessageA(hwnd, WM_GETTEXT, static_cast<WPARAM>(capacity), reinterpret_cast<LPARAM>(text)));
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
    LONG style = GetWindowLongA(hwnd, GWL_STYLE);
    // The result is the earlier state, not success: TRUE means the window was disabled before the
    // call.
    BOOL wasDisabled = (static_cast<DWORD>(style) & WS_DISABLED) ? TRUE : FALSE;
    DWORD next = enable ? (static_cast<DWORD>(style) & ~WS_DISABLED) : (static_cast<DWORD>(style) | WS_DISABLED);
    SetWindowLongA(hwnd, GWL_STYLE, static_cast<LONG>(next));
    return wasDisabled;
}

BOOL IsWindowEnabled(HWND hwnd) {
    if (!IsWindow(hwnd)) return FALSE;
    return (static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE)) & WS_DISABLED) ? FALSE : TRUE;
}

HWND GetActiveWindow() { return nullptr; }

// A null driver removes the current one; dialogs on this thread then only work through their
// queued messages before being closed.
void SetDialogDriver(DIALOGDRIVERPROC driver, void* context) {
    t_driver = driver;
    t_driverContext = context;
}

BOOL HasDialogDriver() { return t_driver ? TRUE : FALSE; }

BOOL DriveClick(HWND dialog, int id) {
    HWND control = Actionable(dialog, id, Kind::Button);
    if (!control) return FALSE;
    SendMessageA(control, BM_CLICK, 0, 0);
    return TRUE;
}

BOOL DriveSelect(HWND dialog, int id, int index) {
    HWND control = Actionable(dialog, id, Kind::Combo);
    // The range is checked before sending, because CB_SETCURSEL with a bad index would clear the
    // present selection.
    if (!control || index < 0 || index >= static_cast<int>(SendMessageA(control, CB_GETCOUNT, 0, 0))) return FALSE;
    SendMessageA(control, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    // CB_SETCURSEL does not notify by itself, so the message a user's choice would cause is sent
    // here.
    Notify(control, CBN_SELCHANGE);
    return TRUE;
}

BOOL DriveSelectText(HWND dialog, int id, LPCSTR prefix) {
    // The -1 starts the search at the first entry. A missing item yields 0 rather than CB_ERR, but
    // DriveSelect looks the control up again and returns FALSE.
    LRESULT index = SendDlgItemMessageA(dialog, id, CB_FINDSTRING, static_cast<WPARAM>(-1),
                                        reinterpret_cast<LPARAM>(prefix));
    return index == CB_ERR ? FALSE : DriveSelect(dialog, id, static_cast<int>(index));
}

BOOL DriveSlider(HWND dialog, int id, LONG pos) {
    HWND control = Actionable(dialog, id, Kind::Trackbar);
    if (!control) return FALSE;
    SendMessageA(control, TBM_SETPOS, TRUE, pos);
    // Read back because the control clamps: asking for 150 in a range of 0 to 100 reports 100 to
    // the dialog.
    LRESULT now = SendMessageA(control, TBM_GETPOS, 0, 0);
    SendMessageA(dialog, WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, now), reinterpret_cast<LPARAM>(control));
    // The dialog gets the whole sequence of a finished drag: the new position, the end of tracking
    // and the released capture. A procedure that reacts to just one of them still notices the
    // change.
    SendMessageA(dialog, WM_HSCROLL, MAKEWPARAM(TB_ENDTRACK, 0), reinterpret_cast<LPARAM>(control));
    NMHDR hdr{control, static_cast<UINT_PTR>(id), NM_RELEASEDCAPTURE};
    SendMessageA(dialog, WM_NOTIFY, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(&hdr));
    return TRUE;
}

BOOL DriveType(HWND dialog, int id, LPCSTR text) {
    HWND control = Actionable(dialog, id, Kind::Edit);
    if (!control) return FALSE;
    SendMessageA(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
    Notify(control, EN_CHANGE);
    return TRUE;
}

std::string DialogItemText(HWND dialog, int id) {
    HWND control = GetDlgItem(dialog, id);
    if (!control) return "";
    // One extra byte makes room for the terminating zero, and the resize drops it again: "Hello"
    // needs a buffer of 6 and ends with size 5.
    std::string text(static_cast<size_t>(SendMessageA(control, WM_GETTEXTLENGTH, 0, 0)) + 1, '\0');
    text.resize(static_cast<size_t>(GetWindowTextA(control, text.data(), static_cast<int>(text.size()))));
    return text;
}

std::vector<std::string> DialogComboItems(HWND dialog, int id) {
    std::vector<std::string> items;
    const int count = static_cast<int>(SendDlgItemMessageA(dialog, id, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        // CB_GETLBTEXT writes the terminating zero as well, hence the + 1. A missing item reports
        // a count of 0, so the loop is skipped and the list stays empty.
        std::string text(static_cast<size_t>(SendDlgItemMessageA(dialog, id, CB_GETLBTEXTLEN, i, 0)) + 1, '\0');
        SendDlgItemMessageA(dialog, id, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text.data()));
        text.resize(std::strlen(text.c_str()));
        items.push_back(text);
    }
    return items;
}
