#include "media/MonitorTones.h"

#include <cmath>
#include <cstdio>

#include "platform/win32/win32_debug.h"

namespace Vesmor {
namespace Orvanel {

namespace {
constexpr double kOnFraction = 0.00092;  // samples counted per ms of on-time, per Hz: 92 % of it
constexpr INT kMinSamples = 64;          // least samples of an on-period
constexpr double kTwoPi = 6.283185307179586;
}  // namespace

CMonitorTones::~CMonitorTones() { Clear(); }

double CMonitorTones::Decibels(double x) {
    if (x < 1e-30) return -600.0;
    return (std::log(x) + 0.69319) / 0.115127;
}

INT CMonitorTones::AddTone(DWORD id, DWORD onMs, DWORD offMs, const INT* frequencies, INT count, double maxDb,
                           double minDb) {
    for (MonitorTone* t = m_head.get(); t; t = t->next.get())
        if (t->id == id) return -1;
    const double rate = GetSampleRate();
    const INT n = static_cast<INT>(rate * (onMs * kOnFraction));
    if (n < kMinSamples) return -2;
    auto tone = std::make_unique<MonitorTone>();
    INT k = n / kMinSamples;
    INT window = n / k;
    if (k > 12) {
        window = 192;
        k = n / 192;
    } else if (k > 6) {
        window = 128;
        k = n / 128;
    }
    tone->id = id;
    tone->onMs = onMs;
    tone->offMs = offMs;
    tone->window = window;
    tone->onWindows = k;
    tone->upper = maxDb < 0 ? maxDb : 0.0;
    tone->lower = minDb < 0 ? minDb : 0.0;
    if (tone->upper < 0 && tone->lower < 0 && minDb >= maxDb) tone->upper = tone->lower = 0.0;  // inverted
    const double offSamples = rate * (offMs * kOnFraction);
    const double offWindows = offSamples / window;
    tone->offWindows = offWindows > 2.0e9 ? 2000000000 : static_cast<INT>(offWindows);
    tone->missTolerance = static_cast<INT>(k * 0.02 + 1.0 + 0.5);

    MonitorFrequency* last = nullptr;
    INT index = 0;
    for (INT i = 0; frequencies && i < count; ++i) {
        const INT f = frequencies[i];
        if (f == 0) continue;
        bool duplicate = false;
        for (MonitorFrequency* r = tone->frequencies.get(); r; r = r->next.get())
            if (r->absent == (f < 0) && r->frequency == std::abs(f)) duplicate = true;
        if (duplicate) continue;
        auto record = std::make_unique<MonitorFrequency>();
        record->frequency = std::abs(f);
        record->absent = f < 0;
        record->coefficient = record->initialCoefficient = 2.0 * std::cos(kTwoPi * record->frequency / rate);
        record->index = index++;
        MonitorFrequency* raw = record.get();
        if (last) last->next = std::move(record);
        else tone->frequencies = std::move(record);
        last = raw;
    }
    if (tone->frequencies && tone->upper == 0.0 && tone->lower == 0.0) {
        char line[120];
        std::snprintf(line, sizeof line, "Tone monitor: tone AppSpecific=%u has no dB window and matches any sound\n",
                      static_cast<unsigned>(id));
        OutputDebugStringA(line);
    }
    MonitorTone* raw = tone.get();
    if (m_tail) m_tail->next = std::move(tone);
    else m_head = std::move(tone);
    m_tail = raw;
    return 0;
}

INT CMonitorTones::Clear() {
    // Unlink iteratively so that a long list does not recurse in the destructors.
    while (m_head) {
        std::unique_ptr<MonitorTone> next = std::move(m_head->next);
        m_head = std::move(next);
    }
    m_tail = nullptr;
    return 0;
}

void CMonitorTones::OnSamples(const FLOAT* block, INT count, double, double) {
    for (MonitorTone* t = m_head.get(); t; t = t->next.get()) ProcessTone(*t, block, count);
}

void CMonitorTones::ProcessTone(MonitorTone& tone, const FLOAT* block, INT count) {
    INT i = 0;
    while (i < count) {
        const INT chunk = std::min(count - i, tone.window - tone.windowFill);
        double sum = 0.0;
        for (INT j = 0; j < chunk; ++j) sum += std::fabs(block[i + j]);
        tone.absoluteSum += sum;
        for (MonitorFrequency* f = tone.frequencies.get(); f; f = f->next.get()) {
            double s1 = f->s1, s2 = f->s2;
            const double c = f->coefficient;
            for (INT j = 0; j < chunk; ++j) {
                const double s = c * s1 - s2 + block[i + j];
                s2 = s1;
                s1 = s;
            }
            f->s1 = s1;
            f->s2 = s2;
        }
        i += chunk;
        tone.windowFill += chunk;
        tone.totalSamples += chunk;
        if (tone.windowFill >= tone.window) {
            EvaluateWindow(tone);
            tone.windowFill = 0;
        }
    }
}

// Cadence per window (on = on windows, off = off windows):
//   present: state < 0 -> 0 (the off-period starts over); else state+1, and with off = 0 detected at on
//   absent:  state > on -> detected (off = 0) or state = -1; 0..on -> a miss, the tolerance restarts;
//            state < 0 -> state-1, detected at -off
void CMonitorTones::EvaluateWindow(MonitorTone& tone) {
    const bool quiet = GetSilenceLevel() > tone.absoluteSum / tone.window;
    bool present;
    if (!tone.frequencies) {
        present = quiet;
    } else if (quiet) {
        present = false;  // the filters run on into the next window
    } else {
        present = true;
        for (MonitorFrequency* f = tone.frequencies.get(); f; f = f->next.get()) {
            if (present || m_groupMode) {
                const double p = f->s2 * f->s2 + f->s1 * f->s1 - f->s2 * f->s1 * f->coefficient;
                const double level = Decibels(std::sqrt(std::max(p, 0.0)) / tone.window);
                f->average = f->average == 0.0 ? level : (f->average + level) * 0.5;
                bool pass = (tone.lower == 0.0 || level >= tone.lower) && (tone.upper == 0.0 || level <= tone.upper);
                if (f->absent) pass = !pass;
                present = pass;
            }
            f->s1 = f->s2 = 0.0;
            f->coefficient = f->initialCoefficient;
        }
    }
    OnWindow(&tone, quiet ? 1 : 0);
    tone.absoluteSum = 0.0;

    bool detected = false;
    if (present) {
        if (tone.state < 0) {
            tone.state = 0;
        } else {
            ++tone.state;
            tone.missCount = 0;
            if (tone.offWindows == 0 && tone.state >= tone.onWindows) detected = true;
        }
    } else if (tone.state > tone.onWindows) {
        if (tone.offWindows == 0) detected = true;
        else tone.state = -1;
    } else if (tone.state >= 0) {
        if (++tone.missCount >= tone.missTolerance) {
            tone.missCount = 0;
            tone.state = 0;
        }
    } else {
        --tone.state;
        if (tone.state <= -tone.offWindows) detected = true;
    }
    if (detected) {
        OnToneDetected(&tone);
        tone.state = 0;
    }
}

}  // namespace Orvanel
}  // namespace Vesmor
