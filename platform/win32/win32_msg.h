// Message queues, window classes, windows, messages and timers of the platform layer.
// Names, signatures and values are the documented Win32 ones; windows are invisible (no drawing, no
// input): they exist to receive messages on the thread that created them.
//
// Behaviour worth knowing:
// - A thread's queue exists once it calls any function of this file (or MsgWaitForMultipleObjects), and
//   from creation for threads made with CreateThread. A queue dies with its thread: later posts to it
//   fail, pending and later sends return 0, and the thread's windows and timers go away with it (without
//   WM_DESTROY / WM_NCDESTROY: destroy windows before the thread ends).
// - SendMessageA to a window of another thread blocks until that thread handles it (inside GetMessageA,
//   PeekMessageA, WaitMessage, its own SendMessageA, and every wait of win32_thread.h) and returns the
//   result; a send to a window destroyed before or while it waits returns 0.
// - Retrieval order: sent messages (handled, never returned), posted messages in order, WM_QUIT, then
//   WM_TIMER of due timers (one pending per timer, generated only when nothing else is waiting).
// - Window handles and thread-timer ids are never reused while the process runs; class atoms are not
//   reused before all 16,384 values of their range (0xC000-0xFFFF) have been handed out.
#pragma once

#include "platform/win32/win32_thread.h"
#include "platform/win32/win32_types.h"

// ---- Procedures and structures -----------------------------------------------------------------------
typedef LRESULT(CALLBACK* WNDPROC)(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
typedef void(CALLBACK* TIMERPROC)(HWND hwnd, UINT message, UINT_PTR idEvent, DWORD time);

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
typedef MSG* PMSG;
typedef MSG* LPMSG;

struct WNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
};
typedef WNDCLASSA* PWNDCLASSA;
typedef WNDCLASSA* LPWNDCLASSA;

struct WNDCLASSEXA {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
    HICON hIconSm;
};
typedef WNDCLASSEXA* PWNDCLASSEXA;
typedef WNDCLASSEXA* LPWNDCLASSEXA;

struct CREATESTRUCTA {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCSTR lpszName;
    LPCSTR lpszClass;
    DWORD dwExStyle;
};
typedef CREATESTRUCTA* LPCREATESTRUCTA;

// ---- Messages ----------------------------------------------------------------------------------------
#define WM_NULL 0x0000u
#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_MOVE 0x0003u
#define WM_SIZE 0x0005u
#define WM_ACTIVATE 0x0006u
#define WM_SETFOCUS 0x0007u
#define WM_KILLFOCUS 0x0008u
#define WM_ENABLE 0x000Au
#define WM_SETTEXT 0x000Cu
#define WM_GETTEXT 0x000Du
#define WM_GETTEXTLENGTH 0x000Eu
#define WM_PAINT 0x000Fu
#define WM_CLOSE 0x0010u
#define WM_QUERYENDSESSION 0x0011u
#define WM_QUIT 0x0012u
#define WM_ENDSESSION 0x0016u
#define WM_SHOWWINDOW 0x0018u
#define WM_SETTINGCHANGE 0x001Au
#define WM_COPYDATA 0x004Au
#define WM_NOTIFY 0x004Eu
#define WM_NCCREATE 0x0081u
#define WM_NCDESTROY 0x0082u
#define WM_KEYDOWN 0x0100u
#define WM_KEYUP 0x0101u
#define WM_CHAR 0x0102u
#define WM_INITDIALOG 0x0110u
#define WM_COMMAND 0x0111u
#define WM_SYSCOMMAND 0x0112u
#define WM_TIMER 0x0113u
#define WM_HSCROLL 0x0114u
#define WM_VSCROLL 0x0115u
#define WM_POWERBROADCAST 0x0218u
#define WM_DEVICECHANGE 0x0219u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

// ---- Window styles -----------------------------------------------------------------------------------
#define WS_OVERLAPPED 0x00000000u
#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_MINIMIZE 0x20000000u
#define WS_VISIBLE 0x10000000u
#define WS_DISABLED 0x08000000u
#define WS_CLIPSIBLINGS 0x04000000u
#define WS_CLIPCHILDREN 0x02000000u
#define WS_MAXIMIZE 0x01000000u
#define WS_CAPTION 0x00C00000u
#define WS_BORDER 0x00800000u
#define WS_DLGFRAME 0x00400000u
#define WS_VSCROLL 0x00200000u
#define WS_HSCROLL 0x00100000u
#define WS_SYSMENU 0x00080000u
#define WS_THICKFRAME 0x00040000u
#define WS_GROUP 0x00020000u
#define WS_TABSTOP 0x00010000u
#define WS_MINIMIZEBOX 0x00020000u
#define WS_MAXIMIZEBOX 0x00010000u
#define WS_OVERLAPPEDWINDOW \
    (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define WS_POPUPWINDOW (WS_POPUP | WS_BORDER | WS_SYSMENU)
#define WS_EX_TOPMOST 0x00000008u
#define WS_EX_TOOLWINDOW 0x00000080u
#define WS_EX_APPWINDOW 0x00040000u
#define WS_EX_NOACTIVATE 0x08000000u
#define CW_USEDEFAULT ((int)0x80000000)

// The parent that makes a message-only window.
#define HWND_MESSAGE ((HWND)(LONG_PTR)-3)

// Offsets of Get/SetWindowLong(Ptr)A besides the byte offsets into the window's extra bytes.
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_ID (-12)
#define GWLP_USERDATA (-21)
#define GWL_WNDPROC (-4)
#define GWL_HINSTANCE (-6)
#define GWL_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWL_USERDATA (-21)

// PeekMessageA flags.
#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define PM_NOYIELD 0x0002u

// Timer intervals (milliseconds); a shorter interval, or 0, is raised to the minimum.
#define USER_TIMER_MINIMUM 0x0000000Au
#define USER_TIMER_MAXIMUM 0x7FFFFFFFu

// ---- Window classes ----------------------------------------------------------------------------------
// Class names compare case-insensitively (ASCII). 0 with ERROR_CLASS_ALREADY_EXISTS when the name is
// taken; 0 with ERROR_INVALID_PARAMETER without a name or procedure, or with negative extra-byte counts.
ATOM RegisterClassA(const WNDCLASSA* wndClass);
ATOM RegisterClassExA(const WNDCLASSEXA* wndClass);
// FALSE with ERROR_CLASS_DOES_NOT_EXIST, or ERROR_CLASS_HAS_WINDOWS while a window of it exists. The
// instance is ignored (one class namespace). className may also be MAKEINTATOM(atom).
BOOL UnregisterClassA(LPCSTR className, HINSTANCE instance);
BOOL GetClassInfoA(HINSTANCE instance, LPCSTR className, LPWNDCLASSA wndClass);
BOOL GetClassInfoExA(HINSTANCE instance, LPCSTR className, LPWNDCLASSEXA wndClass);
#define MAKEINTATOM(i) ((LPCSTR)((ULONG_PTR)((WORD)(i))))

// ---- Windows -----------------------------------------------------------------------------------------
// The window belongs to the calling thread. WM_NCCREATE then WM_CREATE go to the procedure at once with a
// CREATESTRUCTA in lParam; FALSE from WM_NCCREATE (the window then gets WM_NCDESTROY) or -1 from WM_CREATE
// (WM_DESTROY, WM_NCDESTROY) refuses the window (null). Null with ERROR_CANNOT_FIND_WND_CLASS for an
// unknown class, ERROR_INVALID_WINDOW_HANDLE for a bad parent. parent may be HWND_MESSAGE (no parent).
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
inline HWND CreateWindowA(LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                          int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    return CreateWindowExA(0, className, windowName, style, x, y, width, height, parent, menu, instance, param);
}
// Only on the owner thread (else FALSE with ERROR_ACCESS_DENIED). Destroys the window's children first,
// sends WM_DESTROY then WM_NCDESTROY, kills its timers, drops its posted messages, fails the sends waiting
// for it (they return 0); the handle is invalid afterwards.
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
// The owner thread id (0 for a bad window); processId receives this process's id.
DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId);
HWND GetParent(HWND hwnd);
// Returns 0 for messages it does not know; WM_CLOSE destroys the window; WM_NCCREATE returns TRUE.
LRESULT DefWindowProcA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// index: GWLP_USERDATA, GWLP_WNDPROC, GWLP_ID, GWLP_HINSTANCE, GWLP_HWNDPARENT (get only), GWL_STYLE,
// GWL_EXSTYLE, or a byte offset into the extra bytes (the value must fit). Set returns the previous
// value. A bad window gives 0 with ERROR_INVALID_WINDOW_HANDLE, a bad index 0 with
// ERROR_INVALID_INDEX (1413); so does a pointer index (GWLP_WNDPROC, GWLP_HINSTANCE, GWLP_HWNDPARENT) with
// the 32-bit forms, as in a 64-bit process. Callable from any thread.
LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrA(HWND hwnd, int index);
LONG SetWindowLongA(HWND hwnd, int index, LONG value);
LONG GetWindowLongA(HWND hwnd, int index);
#ifndef ERROR_INVALID_INDEX
#define ERROR_INVALID_INDEX 1413L
#endif
#ifndef ERROR_CANNOT_FIND_WND_CLASS
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#endif
#ifndef ERROR_INVALID_TIMER_ID
#define ERROR_INVALID_TIMER_ID 1402L
#endif

// ---- Messages ----------------------------------------------------------------------------------------
// hwnd null posts to the calling thread's queue. FALSE with ERROR_INVALID_WINDOW_HANDLE for a bad window.
BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// FALSE with ERROR_INVALID_THREAD_ID when the thread has no queue (or has ended).
BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// This layer's own: PostThreadMessageA of each message (message, wParam, lParam; the other fields are
// ignored), in order, into one thread's queue at once (a busy poster takes the queues' lock once, not
// once a message). FALSE, nothing posted, when the thread has no queue.
BOOL PostThreadMessagesBatch(DWORD threadId, const MSG* messages, size_t count);
// 0 with ERROR_INVALID_WINDOW_HANDLE for a bad window. See the top of this file for cross-thread sends.
LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// A window of the calling thread: its procedure is called before this returns. Another thread's: the
// message joins that thread's sent messages (handled as a send is, ahead of its posted messages) and
// this returns at once, without the result. FALSE with ERROR_INVALID_WINDOW_HANDLE for a bad window or
// a thread that has ended.
BOOL SendNotifyMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// TRUE while the calling thread handles a message sent from another thread.
BOOL InSendMessage();
// This layer's own: what the cross-thread sends of the process have waited for their answers so far
// (for a benchmark's report): how many there were, how many of them slept before the answer came
// (rather than seeing it during the sender's short watch), their waits in all and the longest wait.
struct SendWaitCounters {
    unsigned long long sends = 0;
    unsigned long long slept = 0;
    unsigned long long waitedUs = 0;
    unsigned long long longestUs = 0;
    unsigned long long over50Us = 0;
    unsigned long long over1Ms = 0;
    unsigned long long notifies = 0;  // SendNotifyMessageA to other threads' windows (never waited for)
};
SendWaitCounters GetSendWaitCounters();
// WM_QUIT (wParam = exitCode) is retrieved once the posted messages already queued have been.
void PostQuitMessage(int exitCode);
// hwnd filter: null = any message of the thread, (HWND)-1 = thread messages only, else that window and
// its children. min/max 0/0 = no range filter. >0 for a message, 0 for WM_QUIT, -1 for a bad window.
BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax);
BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax, UINT removeMsg);
// This layer's own: GetMessageA(msg, nullptr, 0, 0) for up to `max` messages at once, for a thread that
// serves many messages (a busy receiver takes the queues' lock once a batch, not once a message). It
// waits and handles sent messages as GetMessageA does, then takes the posted messages queued, in order,
// up to max and up to the first WM_QUIT. The count taken; 0 when the first is WM_QUIT (in messages[0]);
// -1 for bad arguments. WM_QUIT and timers come alone, when no posted message is queued, as GetMessageA
// gives them.
int GetMessagesBatch(LPMSG messages, int max);
// Returns when the queue holds posted input (messages, WM_QUIT, a due timer), at once when it already
// does, or after handling sent messages.
BOOL WaitMessage();
// No keyboard exists: returns FALSE.
BOOL TranslateMessage(const MSG* msg);
// Window message: its procedure's result. WM_TIMER with a TIMERPROC in lParam: calls it, returns 0.
// Thread messages: nothing, 0.
LRESULT DispatchMessageA(const MSG* msg);
// The time (GetTickCount) of the message last retrieved by GetMessageA/PeekMessageA on this thread.
LONG GetMessageTime();

// ---- Timers ------------------------------------------------------------------------------------------
// elapse below USER_TIMER_MINIMUM (0 included) is raised to it. A timer's WM_TIMER carries the timer id
// in wParam and the TIMERPROC (or 0) in lParam; DispatchMessageA calls the TIMERPROC when there is one.
// With a window (of any thread; the timer runs in the window's thread): the id is idEvent, a timer of
// the same window and id is replaced; returns idEvent (1 when idEvent is 0; the timer's id stays 0), 0
// with ERROR_INVALID_WINDOW_HANDLE for a bad window. Without a window: a thread timer of the calling
// thread; when idEvent names an existing thread timer of the calling thread it is replaced and idEvent
// returned, otherwise a new process-unique id is returned. WM_TIMER then arrives with a null hwnd.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR idEvent, UINT elapse, TIMERPROC timerFunc);
// Window timer: (hwnd, id); thread timer: (null, id) of the calling thread. FALSE with
// ERROR_INVALID_TIMER_ID when there is no such timer.
BOOL KillTimer(HWND hwnd, UINT_PTR idEvent);
