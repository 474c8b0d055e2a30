// The media worker thread of a control: target of every wave device's callbacks, the soft-timer service
// and the one path by which media objects notify the control.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_thread.h"
#include "platform/win32/win32_types.h"

class InvisibleWindowSink;
class CSoundOut;
class CSoundIn;

#define WM_PIPE_STOPINPUT (WM_USER + 10)   // 1034, wParam = recorder
#define WM_PIPE_STOPOUTPUT (WM_USER + 11)  // 1035, wParam = player

// Private messages to the control's dispatcher.
#define WM_VESMOR_PLAYBACK_CLOSED (WM_USER + 12)    // 1036
#define WM_VESMOR_RECORD_CLOSED (WM_USER + 13)      // 1037
#define WM_VESMOR_RECORD_TIMEOUT (WM_USER + 14)     // 1038
#define WM_VESMOR_PLAYBACK_STARTED (WM_USER + 15)   // 1039
#define WM_VESMOR_RECORD_BLOCK (WM_USER + 17)       // 1041
#define WM_VESMOR_PLAY_CONSUMED (WM_USER + 19)      // 1043
#define WM_VESMOR_PASSTHROUGH (WM_USER + 20)        // 1044
#define WM_VESMOR_RECORD_DATA (WM_USER + 21)        // 1045
#define WM_VESMOR_TTY_CHAR (WM_USER + 22)           // 1046
#define WM_VESMOR_TONE_REPORT (WM_USER + 23)        // 1047
#define WM_VESMOR_FREQUENCY_DATA (WM_USER + 24)     // 1048
#define WM_VESMOR_TTS_STATE (WM_USER + 25)          // 1049
#define WM_VESMOR_SR_STREAM_END (WM_USER + 26)      // 1050
#define WM_VESMOR_TONE_MONITOR (WM_USER + 27)       // 1051
#define WM_VESMOR_SOFT_DTMF (WM_USER + 28)          // 1052
#define WM_VESMOR_END_CALL (WM_USER + 29)           // 1053
#define WM_VESMOR_SOFT_MF (WM_USER + 30)            // 1054
#define WM_VESMOR_PLAY_EXHAUSTED (WM_USER + 31)     // 1055

class CPipe {
public:
    struct SoftTimer {
        DWORD period;    // in ticks of 500 ms
        LONG countdown;  // ticks left; kKilled marks a killed timer
    };
    static constexpr LONG kKilled = -100;
    static constexpr DWORD kTickMs = 500;

    // The worker thread is created suspended.
    CPipe();
    CPipe(const CPipe&) = delete;
    CPipe& operator=(const CPipe&) = delete;
    virtual ~CPipe();

    // Stores the notification target and lets the thread run (once).
    void Start(HWND window, InvisibleWindowSink* sink, bool directCall);
    DWORD GetThreadId() const { return m_threadId; }
    bool IsStarted() const { return m_started; }
    // Cross-thread mode: notifications run the dispatcher on the calling thread.
    bool IsDirectCall() const { return m_directCall; }

    void AddOutput(CSoundOut* player);
    void AddInput(CSoundIn* recorder);
    void StopInput(CSoundIn* recorder);
    void StopOutput(CSoundOut* player);

    // One private message to the control: a direct call in cross-thread mode, else a send or a post.
    LRESULT Notify(UINT message, WPARAM wParam, LPARAM lParam, BOOL send);

    // Soft timers in 500 ms ticks.
    LONG SetTimer(LONG id, DWORD milliseconds);
    bool ResetTimer(LONG id, DWORD milliseconds);
    bool KillTimer(LONG id);

    virtual void OnPlaybackClosed(CSoundOut* player);
    // Nonzero when the message was consumed (always, on this thread).
    virtual BOOL HandleMessage(MSG* msg);

protected:
    void Tick();
    bool HasOutput(CSoundOut* player);
    bool HasInput(CSoundIn* recorder);

private:
    static DWORD WINAPI ThreadProc(LPVOID param);
    DWORD Run();

    std::mutex m_listLock;
    std::vector<CSoundOut*> m_outputs;
    std::vector<CSoundIn*> m_inputs;
    HWND m_targetWindow = nullptr;
    InvisibleWindowSink* m_targetSink = nullptr;
    std::mutex m_timerLock;
    std::map<LONG, SoftTimer> m_timers;
    HANDLE m_thread = nullptr;
    DWORD m_threadId = 0;
    volatile LONG m_stop = 0;
    bool m_directCall = false;
    bool m_started = false;
};
