// The user tone monitor: a listener of the sample pump that watches for tones the host defines (up to
// four frequencies that must be present or, given negative, absent; a dB window; a minimum on-time and
// off-time). One Goertzel filter per frequency runs over fixed analysis windows of each tone record;
// per window the record is present or not, and a cadence machine turns windows into detections:
//   state >= 0  present windows counted (misses up to the tolerance restart the count)
//   state < 0   minus the absent windows counted after a long enough on-period
// A tone without frequencies is present in quiet windows: it detects silence of the given cadence.
//
// Window sizes from the on-time at rate r: n = trunc(r * on ms * 0.00092) samples (92 % of the on-time);
// k = n / 64 windows of n / k samples, but 192-sample windows above 12 and 128 above 6.
//
// The monitor also serves as the private tone engine of the MF, ZVEI and SIT detectors, which take
// every window's result through the callback (mode 0) instead of detections (mode nonzero).
//
// Threads: SetTones and Clear before samples flow, on the thread that starts the recording; the rest
// on the recording thread. No locks; nothing is allocated while samples flow.
#pragma once

#include <memory>

#include "media/Sample.h"

namespace Vesmor {
namespace Orvanel {

struct MonitorFrequency {
    INT frequency = 0;  // Hz, absolute
    double s2 = 0.0, s1 = 0.0;
    double coefficient = 0.0;
    double initialCoefficient = 0.0;
    std::unique_ptr<MonitorFrequency> next;
    bool absent = false;
    double average = 0.0;  // dB; 0 until the first evaluation
    INT index = 0;
};

struct MonitorTone {
    DWORD id = 0;
    DWORD onMs = 0, offMs = 0;
    double upper = 0.0;  // dB, applied when negative
    double lower = 0.0;  // dB, applied when negative
    std::unique_ptr<MonitorFrequency> frequencies;
    INT window = 0;
    INT windowFill = 0;
    INT onWindows = 0, offWindows = 0;
    INT state = 0;
    INT totalSamples = 0;
    double absoluteSum = 0.0;
    INT missCount = 0, missTolerance = 0;
    std::unique_ptr<MonitorTone> next;
};

class CMonitorTones : public CSampleEvent {
public:
    typedef void (*Callback)(void* context, MonitorTone* tone, INT flag);

    CMonitorTones() = default;
    ~CMonitorTones() override;

    // E_FAIL without a pump; otherwise each entry of the list (the call's tone list nodes: AppSpecific,
    // MinPeriodOn, MinPeriodOff, MaxAmpdB, MinAmpdB, Frequency1-4, next) is added, refusals ignored; S_OK.
    template <class Entry>
    HRESULT SetTones(const Entry* first) {
        if (!m_sample) return E_FAIL;
        for (const Entry* e = first; e; e = e->next) {
            const INT f[4] = {e->Frequency1, e->Frequency2, e->Frequency3, e->Frequency4};
            AddTone(e->AppSpecific, e->MinPeriodOn, e->MinPeriodOff, f, 4, e->MaxAmpdB, e->MinAmpdB);
        }
        return S_OK;
    }
    // 0 added, -1 the id exists, -2 the on-time gives fewer than 64 samples.
    INT AddTone(DWORD id, DWORD onMs, DWORD offMs, const INT* frequencies, INT count, double maxDb, double minDb);
    INT Clear();
    void OnSamples(const FLOAT* block, INT count, double activity, double energy) override;

    void SetCallback(void* context, Callback callback, INT mode) {
        m_context = context;
        m_callback = callback;
        m_callbackMode = mode;
    }
    void SetGroupMode(bool on) { m_groupMode = on; }
    MonitorTone* GetFirstTone() const { return m_head.get(); }

    // dB(x) = 20 log10(2x): (ln x + 0.69319) / 0.115127; -600 below 1e-30.
    static double Decibels(double x);

protected:
    virtual void OnWindow(MonitorTone* tone, INT quiet) {
        if (m_context && m_callback && m_callbackMode == 0) m_callback(m_context, tone, quiet);
    }
    virtual void OnToneDetected(MonitorTone* tone) {
        if (m_context && m_callback && m_callbackMode != 0) m_callback(m_context, tone, 0);
    }

private:
    void ProcessTone(MonitorTone& tone, const FLOAT* block, INT count);
    void EvaluateWindow(MonitorTone& tone);

    std::unique_ptr<MonitorTone> m_head;
    MonitorTone* m_tail = nullptr;
    void* m_context = nullptr;
    Callback m_callback = nullptr;
    INT m_callbackMode = 0;
    bool m_groupMode = false;
};

}  // namespace Orvanel
}  // namespace Vesmor
