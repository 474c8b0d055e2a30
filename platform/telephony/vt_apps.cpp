// Applications of the virtual telephony service: initialisation in both delivery modes, shutdown and
// message retrieval, for lines and phones alike.
#include "platform/telephony/vt_service.h"
#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_thread.h"

namespace vt {
namespace {

// Creates, drains and ends the registered applications of the service, with one set of workers for
// lines and phones. The exported functions pass a Kind, which selects error codes and device
// lists, and their own name, under which TakeForce may supply a result that replaces the normal
// work. Initialisation registers an App that gets either a hidden window or an event. Event-mode
// applications then take queued messages one at a time, while shutdown closes the application's
// opens, marks it dead and wakes its waiters. The App table and queues are used inside a Txn,
// whose lock a waiting reader shares.
LONG Err(Kind kind, LONG line, LONG phone) { return kind == Kind::Line ? line : phone; }

// LINEINITIALIZEEXPARAMS and PHONEINITIALIZEEXPARAMS have the same layout.
LONG InitApp(Kind kind, const char* function, LPDWORD handleOut, LINECALLBACK callback, LPCSTR appName,
             LPDWORD numDevs, LPDWORD apiVersion, LINEINITIALIZEEXPARAMS* params) {
    {
        // This transaction ends with the braces, so the lock is not held while the window or event
        // is created; a second one below registers the application.
        Txn t;
        if (auto force = TakeForce(function)) return force->result;
    }
    const LONG invalPointer = Err(kind, LINEERR_INVALPOINTER, PHONEERR_INVALPOINTER);
    if (!handleOut || !numDevs || !apiVersion) return invalPointer;
    bool eventMode = false;
    if (params) {
        if (params->dwTotalSize < sizeof(LINEINITIALIZEEXPARAMS))
            return Err(kind, LINEERR_STRUCTURETOOSMALL, PHONEERR_STRUCTURETOOSMALL);
        // The remaining value is compared as a whole, not bit by bit: USEHIDDENWINDOW is 1,
        // USEEVENT 2 and USECOMPLETIONPORT 3, so 1 and 2 combined count as a completion port. Zero
        // is refused as an invalid parameter.
        DWORD option = params->dwOptions & ~LINEINITIALIZEEXOPTION_CALLHUBTRACKING;
        if (option == LINEINITIALIZEEXOPTION_USEEVENT)
            eventMode = true;
        else if (option == LINEINITIALIZEEXOPTION_USECOMPLETIONPORT)
            return Err(kind, LINEERR_OPERATIONUNAVAIL, PHONEERR_OPERATIONUNAVAIL);
        else if (option != LINEINITIALIZEEXOPTION_USEHIDDENWINDOW)
            return Err(kind, LINEERR_INVALPARAM, PHONEERR_INVALPARAM);
    }
    if (*apiVersion < 0x00020000u)
        return Err(kind, LINEERR_INCOMPATIBLEAPIVERSION, PHONEERR_INCOMPATIBLEAPIVERSION);
    // Without params the mode is the hidden window, so a callback is required; only event mode may
    // omit it.
    if (!eventMode && !callback) return invalPointer;

    HWND hwnd = nullptr;
    HANDLE event = nullptr;
    if (eventMode) {
        // Manual reset: a wait by the application does not clear the signal. It starts unsignalled
        // because the queue is still empty.
        event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!event) return Err(kind, LINEERR_NOMEM, PHONEERR_NOMEM);
    } else {
        // A message-only window belongs to the thread that creates it, so that thread must pump
        // messages to receive its posted ones.
        hwnd = CreateWindowExA(0, DeliveryWindowClass(), "", WS_POPUP, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                               nullptr);
        if (!hwnd) return Err(kind, LINEERR_OPERATIONFAILED, PHONEERR_OPERATIONFAILED);
    }

    // No error return follows from here on, so the window or event passes to the App without a
    // clean-up path.
    Txn t;
    auto app = std::make_shared<App>();
    app->handle = NewHandle();
    app->kind = kind;
    app->callback = callback;
    app->eventMode = eventMode;
    app->event = event;
    app->hwnd = hwnd;
    app->ownerThread = GetCurrentThreadId();
    app->name = Str(appName);
    // A request above kHighestApi is lowered to it, and the caller gets the agreed version back
    // through apiVersion.
    app->apiVersion = *apiVersion > kHighestApi ? kHighestApi : *apiVersion;
    // Must precede the write to numDevs, which reports the size of this list.
    SetAppDevices(*app, kind == Kind::Line ? t.s.lineOrder : t.s.phoneOrder);
    t.s.apps[app->handle] = app;
    *handleOut = app->handle;
    *numDevs = (DWORD)app->devices.size();
    *apiVersion = app->apiVersion;
    if (params) {
        params->dwNeededSize = sizeof(LINEINITIALIZEEXPARAMS);
        params->dwUsedSize = sizeof(LINEINITIALIZEEXPARAMS);
        // Null in hidden-window mode.
        params->Handles.hEvent = event;
    }
    return 0;
}

LONG ShutdownApp(Kind kind, const char* function, DWORD handle) {
    HWND hwnd = nullptr;
    HANDLE event = nullptr;
    DWORD owner = 0;
    {
        Txn t;
        if (auto force = TakeForce(function)) return force->result;
        auto app = FindApp(handle, kind);
        if (!app) return Err(kind, LINEERR_INVALAPPHANDLE, PHONEERR_INVALAPPHANDLE);
        if (kind == Kind::Line) {
            // Handles are collected first so that closing may change lineOpens without disturbing
            // the loop over it.
            std::vector<HLINE> opens;
            for (auto& [h, open] : t.s.lineOpens)
                if (open.app == handle) opens.push_back(h);
            for (HLINE h : opens) CloseOpen(h, false);
        } else {
            std::vector<HPHONE> opens;
            for (auto& [h, open] : t.s.phoneOpens)
                if (open.app == handle) opens.push_back(h);
            for (HPHONE h : opens) ClosePhoneOpen(h, false);
        }
        // Must be false before the notification, because the waiter's predicate tests it.
        app->alive = false;
        app->queue.clear();
        ++app->generation;
        app->cv.notify_all();  // a waiting lineGetMessage / phoneGetMessage ends with INVALAPPHANDLE
        t.s.apps.erase(handle);
        // Copied under the lock, for use after the transaction has ended.
        hwnd = app->hwnd;
        event = app->event;
        owner = app->ownerThread;
    }
    // Windows lets only the creating thread destroy a window, so other threads post a request to
    // it. DestroyWindow also calls the window procedure synchronously, here with this
    // transaction's lock released.
    if (hwnd) {
        if (GetCurrentThreadId() == owner)
            DestroyWindow(hwnd);
        else
            PostMessageA(hwnd, kWmDestroy, 0, 0);
    }
    // The service owns the event, so the application must not close it itself.
    if (event) CloseHandle(event);
    return 0;
}

LONG GetAppMessage(Kind kind, const char* function, DWORD handle, Msg* out, DWORD timeout) {
    Txn t;
    if (auto force = TakeForce(function)) return force->result;
    auto app = FindApp(handle, kind);
    const LONG invalApp = Err(kind, LINEERR_INVALAPPHANDLE, PHONEERR_INVALAPPHANDLE);
    // A window-mode application is refused like an unknown handle, since its messages do not come
    // this way.
    if (!app || !app->eventMode) return invalApp;
    if (!out) return Err(kind, LINEERR_INVALPOINTER, PHONEERR_INVALPOINTER);
    auto ready = [&] { return !app->alive || !app->queue.empty(); };
    if (timeout == INFINITE) {
        // Waiting releases the lock, which lets other threads queue messages or shut the
        // application down.
        app->cv.wait(t.lock, ready);
    } else {
        // A timeout of 0 polls: with an empty queue it falls through to OPERATIONFAILED at once.
        // INFINITE needs its own branch, as 4294967295 ms would end after about 49.7 days.
        app->cv.wait_for(t.lock, std::chrono::milliseconds(timeout), ready);
    }
    // Tested before the queue, which shutdown also empties; otherwise a shutdown would look like a
    // time-out.
    if (!app->alive) return invalApp;
    if (app->queue.empty()) return Err(kind, LINEERR_OPERATIONFAILED, PHONEERR_OPERATIONFAILED);
    *out = app->queue.front();
    app->queue.pop_front();
    ++app->generation;
    ScheduleEventSync(app);
    return 0;
}

}  // namespace
}  // namespace vt

using namespace vt;

LONG lineInitializeExA(LPHLINEAPP lphLineApp, HINSTANCE, LINECALLBACK lpfnCallback, LPCSTR lpszFriendlyAppName,
                       LPDWORD lpdwNumDevs, LPDWORD lpdwAPIVersion, LPLINEINITIALIZEEXPARAMS lpParams) {
    return InitApp(Kind::Line, "lineInitializeExA", lphLineApp, lpfnCallback, lpszFriendlyAppName, lpdwNumDevs,
                   lpdwAPIVersion, lpParams);
}

LONG phoneInitializeExA(LPHPHONEAPP lphPhoneApp, HINSTANCE, PHONECALLBACK lpfnCallback,
                        LPCSTR lpszFriendlyAppName, LPDWORD lpdwNumDevs, LPDWORD lpdwAPIVersion,
                        LPPHONEINITIALIZEEXPARAMS lpParams) {
    // Guards the cast below, through which InitApp reads and writes the phone structure as a line
    // one.
    static_assert(sizeof(PHONEINITIALIZEEXPARAMS) == sizeof(LINEINITIALIZEEXPARAMS));
    return InitApp(Kind::Phone, "phoneInitializeExA", lphPhoneApp, lpfnCallback, lpszFriendlyAppName,
                   lpdwNumDevs, lpdwAPIVersion, reinterpret_cast<LINEINITIALIZEEXPARAMS*>(lpParams));
}

LONG lineShutdown(HLINEAPP hLineApp) { return ShutdownApp(Kind::Line, "lineShutdown", hLineApp); }
LONG phoneShutdown(HPHONEAPP hPhoneApp) { return ShutdownApp(Kind::Phone, "phoneShutdown", hPhoneApp); }

LONG lineGetMessage(HLINEAPP hLineApp, LPLINEMESSAGE lpMessage, DWORD dwTimeout) {
    Msg msg;
    // A null lpMessage is passed on rather than refused here, so a bad handle is reported ahead of
    // a bad pointer.
    LONG r = GetAppMessage(Kind::Line, "lineGetMessage", hLineApp, lpMessage ? &msg : nullptr, dwTimeout);
    if (r == 0) {
        lpMessage->hDevice = msg.hDevice;
        lpMessage->dwMessageID = msg.message;
        lpMessage->dwCallbackInstance = msg.instance;
        lpMessage->dwParam1 = msg.p1;
        lpMessage->dwParam2 = msg.p2;
        lpMessage->dwParam3 = msg.p3;
    }
    return r;
}

LONG phoneGetMessage(HPHONEAPP hPhoneApp, LPPHONEMESSAGE lpMessage, DWORD dwTimeout) {
    Msg msg;
    LONG r = GetAppMessage(Kind::Phone, "phoneGetMessage", hPhoneApp, lpMessage ? &msg : nullptr, dwTimeout);
    // On a time-out or other error the caller's structure stays untouched.
    if (r == 0) {
        lpMessage->hDevice = msg.hDevice;
        lpMessage->dwMessageID = msg.message;
        lpMessage->dwCallbackInstance = msg.instance;
        lpMessage->dwParam1 = msg.p1;
        lpMessage->dwParam2 = msg.p2;
        lpMessage->dwParam3 = msg.p3;
    }
    return r;
}
