// What the call scenarios of `vesmor-bench` share: a control on the built-in virtual telephony service,
// set up as a host leaves it (logging at its defaults, the log file in a scratch folder of the run), one
// event listener, and a pump that wakes both on the thread's messages and on events fired by other
// threads (the monitor threads in cross-thread mode), so that a wait never adds a poll period.
//
// Every scenario starts from the service's defaults and leaves them behind (vtapi::Reset after its
// control is gone), so the scenarios can run one after the other in one process.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "control/EventProxy.h"
#include "control/Vesmor.h"
#include "objects/Collections.h"
#include "objects/Line.h"
#include "tapi/TapiAddress.h"
#include "platform/telephony/vtapi.h"
#include "platform/win32/win32_msg.h"
#include "platform/win32/win32_thread.h"

namespace bench {

using SteadyClock = std::chrono::steady_clock;

inline double MillisecondsBetween(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// A folder of the run for the log files, removed with everything in it at the end.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vesmor-bench-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data())) m_path = buffer.data();
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    bool Made() const { return !m_path.empty(); }
    std::string File(const char* name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// The scenario's listener: called on the thread that fires, for every event (keep it short).
using Listener = void (*)(int32_t number, void* object, uint64_t a, int64_t b);

inline std::atomic<Listener>& CurrentListener() {
    static std::atomic<Listener> listener{nullptr};
    return listener;
}

// Set by every event, so that a pump on the host's thread wakes for events fired on other threads.
inline HANDLE WakeEvent() {
    static HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return wake;
}

inline void OnEvent(int32_t number, void* object, uint64_t a, int64_t b) {
    if (Listener listener = CurrentListener().load()) listener(number, object, a, b);
    if (number != EVT_OnDebug) SetEvent(WakeEvent());
}

// Handles the thread's messages until done() holds or the time is up.
inline bool PumpUntil(const std::function<bool()>& done, DWORD milliseconds) {
    const SteadyClock::time_point deadline = SteadyClock::now() + std::chrono::milliseconds(milliseconds);
    HANDLE wake = WakeEvent();
    MSG msg;
    for (;;) {
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (done()) return true;
        if (SteadyClock::now() >= deadline) return false;
        MsgWaitForMultipleObjects(1, &wake, FALSE, 10, QS_ALLINPUT);
    }
}

// A control initialised on the service as it stands, in the delivery mode asked for, with its log file
// at logPath; null (and the control gone again) when it did not start.
inline CVesmor* StartControl(bool crossThread, const std::string& logPath, Listener listener) {
    CurrentListener().store(listener);
    CVesmor* control = new CVesmor();
    control->AddRef();
    control->SetCallBack(&OnEvent);
    control->set_LogFile(logPath.c_str());
    control->set_CrossThreadEvents(crossThread ? -1 : 0);
    VARIANT_BOOL_T started = 0;
    if (FAILED(control->Initialize(&started)) || !started) {
        control->Uninitialize();
        control->Release();
        control->Destroy();
        CurrentListener().store(nullptr);
        return nullptr;
    }
    return control;
}

inline void StopControl(CVesmor* control) {
    if (!control) return;
    control->Uninitialize();
    CurrentListener().store(nullptr);
    control->Release();
    control->Destroy();
}

// The line at index i of the control's collection (with the collection's reference), or null.
inline CLine* LineAt(CVesmor* control, unsigned index) {
    CTAPILines* lines = nullptr;
    if (FAILED(control->get_Lines(&lines)) || !lines) return nullptr;
    CLine* line = nullptr;
    if (index >= lines->GetCount() || FAILED(lines->get_Item(index, &line))) line = nullptr;
    if (lines->Release() == 0) lines->Destroy();
    return line;
}

inline std::string AddressOf(CLine* line) {
    CTapiAddress* address = line ? line->GetAddressAt(0) : nullptr;
    return address ? address->GetAddressName() : "";
}

// The p-th fraction (0 to 1) of the samples, sorted in place.
inline double Percentile(std::vector<double>& samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    size_t at = static_cast<size_t>(p * static_cast<double>(samples.size()));
    if (at >= samples.size()) at = samples.size() - 1;
    return samples[at];
}

}  // namespace bench
