// Tone monitoring of the virtual telephony service by listening: the audio that a line receives (what the
// lines it hears play, through the wave routes) is cut into blocks of kBlockFrames, and each block is
// measured at the frequencies of every tone entry that the line's connected calls monitor; each line
// heard (each party of a conference bridge) is measured on its own. A silence
// entry (no frequency) learns from it when the line last heard something loud (vt_callcontrol.cpp).
//
// A block matches an entry when
// - it is loud enough: its mean power is above kMinLevel (-40 dBFS);
// - each of the entry's frequencies carries at least kMinShare of the block's power (Goertzel);
// - together they carry at least kMinTotalShare of it, so that a tone with other components (a key
//   tone of which the entry names one frequency) or beside other sound is not taken for the entry's.
// Matching blocks in a row add up to the time the tone has sounded:
//   ---TTTTTTTT---   reported once its run reaches the entry's duration
//   ---TTTT-TTTT--   a break starts the count again (and allows a new report)
// A block is 20 ms, so durations are measured in steps of 20 ms; the frequency resolution of a block
// (50 Hz between the zeros of its response) separates the standard tone pairs.
#include <cmath>

#include "platform/audio/wave.h"
#include "platform/telephony/vt_service.h"
#include "platform/win32/win32_thread.h"

namespace vt {

namespace {

constexpr size_t kBlockFrames = 160;                // 20 ms at 8,000 Hz
constexpr DWORD kBlockMs = 20;
constexpr double kRate = 8000.0;
constexpr double kMinLevel = 1e-4;                  // mean power re full scale: -40 dBFS
constexpr double kMinShare = 0.15;                  // of the block's power, per frequency
constexpr double kMinTotalShare = 0.7;              // of the block's power, all frequencies together
constexpr double kPi = 3.14159265358979323846;

// The share of the block's power at a frequency: 1 for a pure sine of that frequency.
double ShareAt(const std::vector<double>& x, double power, DWORD hz) {
    const double coeff = 2.0 * std::cos(2.0 * kPi * hz / kRate);
    double q1 = 0.0, q2 = 0.0;
    for (double v : x) {
        const double q0 = coeff * q1 - q2 + v;
        q2 = q1;
        q1 = q0;
    }
    const double magnitude = q1 * q1 + q2 * q2 - coeff * q1 * q2;
    const double n = static_cast<double>(x.size());
    return power > 0.0 ? 2.0 * magnitude / (power * n) : 0.0;
}

bool BlockMatches(const std::vector<double>& x, double power, const LINEMONITORTONE& entry) {
    const DWORD frequencies[3] = {entry.dwFrequency1, entry.dwFrequency2, entry.dwFrequency3};
    double total = 0.0;
    int named = 0;
    for (DWORD hz : frequencies) {
        if (hz == 0) continue;
        if (hz * 2 >= static_cast<DWORD>(kRate)) return false;
        ++named;
        const double share = ShareAt(x, power, hz);
        if (share < kMinShare) return false;
        total += share;
    }
    return named > 0 && total >= kMinTotalShare;
}

void Report(View& view, DWORD appSpecific) {
    const LineOpen* open = FindOpen(view.open);
    if (!open) return;
    Msg msg;
    msg.hDevice = view.handle;
    msg.message = LINE_MONITORTONE;
    msg.instance = open->instance;
    msg.p1 = appSpecific;
    msg.p3 = GetTickCount();
    QueueTo(open->app, msg);
}

// One full block of one line heard, for a view's entries.
void MeasureBlock(View& view, ToneListen& w) {
    std::vector<double> x(w.block.size());
    double energy = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = w.block[i] / 32768.0;
        energy += x[i] * x[i];
    }
    const bool loud = energy / static_cast<double>(x.size()) > kMinLevel;
    if (loud) view.toneWatch.lastLoud = GetTickCount64();
    for (size_t i = 0; i < view.tones.size(); ++i) {
        const LINEMONITORTONE& entry = view.tones[i];
        if (!loud || !BlockMatches(x, energy, entry)) {
            w.heardMs[i] = 0;
            w.reported[i] = false;
            continue;
        }
        w.heardMs[i] += kBlockMs;
        if (!w.reported[i] && w.heardMs[i] >= entry.dwDuration) {
            w.reported[i] = true;
            Report(view, entry.dwAppSpecific);
        }
    }
}

// Under the mutex: audio that the line received.
void HearAudio(DWORD lineKey, DWORD sourceLine, const int16_t* frames, size_t count) {
    auto line = S().lines.find(lineKey);
    if (line == S().lines.end()) return;
    for (DWORD id : line->second.calls) {
        const Call* call = FindCall(id);
        if (!call || call->state != LINECALLSTATE_CONNECTED) continue;
        for (HCALL h : call->views) {
            View* view = FindView(h);
            if (!view || view->tones.empty()) continue;
            if (view->toneWatch.generation != view->toneListGeneration) continue;  // set up by WatchToneAudio
            ToneListen& w = view->toneWatch.sources[sourceLine];
            if (w.heardMs.size() != view->tones.size()) {
                w.heardMs.assign(view->tones.size(), 0);
                w.reported.assign(view->tones.size(), false);
            }
            for (size_t i = 0; i < count; ++i) {
                w.block.push_back(frames[i]);
                if (w.block.size() == kBlockFrames) {
                    MeasureBlock(*view, w);
                    w.block.clear();
                }
            }
        }
    }
}

}  // namespace

void WatchToneAudio(View& view) {
    ToneWatch& w = view.toneWatch;
    w.generation = view.toneListGeneration;
    w.sources.clear();
    w.lastLoud = 0;
    if (view.tones.empty()) return;
    const Call* call = FindCall(view.call);
    if (!call || !S().tappedLines.insert(call->lineKey).second) return;
    // The tap is set once per line, after the mutex is released (the wave devices have locks of their own).
    const DWORD lineKey = call->lineKey;
    After([lineKey] {
        vwave::SetLineTap(lineKey, [lineKey](DWORD sourceLine, const int16_t* frames, size_t count) {
            Txn t;
            HearAudio(lineKey, sourceLine, frames, count);
        });
    });
}

}  // namespace vt
