#include "media/OtherDetectors.h"

namespace Vesmor {
namespace Orvanel {

namespace {
constexpr double kMFMinLevel = -26.0;  // dB, least level of either MF component
// Digit of the pair (lower, higher), indexed by 5 * higher + lower - 5.
const char kMFDigits[25] = {'1', 0, 0, 0, 0, '2', '3', 0, 0, 0, '4', '5', '6', 0, 0,
                            '7', '8', '9', '0', 0, 'C', 'A', '*', 'B', '#'};

void WindowCallback(void* context, MonitorTone* tone, INT flag) {
    static_cast<CEventBase*>(context)->OnToneWindow(tone, flag != 0);
}
}  // namespace

CToneDetectorBase::CToneDetectorBase(DWORD privateId) : m_privateId(privateId) {
    m_monitor.SetGroupMode(true);
    m_monitor.SetCallback(static_cast<CEventBase*>(this), WindowCallback, 0);
}

// Per window: -> digit d seen again: state counts up from 1 - min to 0, then reported once
//             -> no tone: a counting digit is dropped; a reported one is cleared after min windows
void CMFDetector::OnToneWindow(MonitorTone* tone, bool quiet) {
    if (!tone || tone->id != m_privateId) return;
    INT digit = 0;
    if (!quiet) {
        const MonitorFrequency* best = nullptr;
        double sum = 0.0;
        for (const MonitorFrequency* f = tone->frequencies.get(); f; f = f->next.get()) {
            sum += f->average;
            if (!best || f->average > best->average) best = f;
        }
        const MonitorFrequency* second = nullptr;
        if (best && best->average >= kMFMinLevel) {
            for (const MonitorFrequency* f = tone->frequencies.get(); f; f = f->next.get()) {
                const double diff = best->average - f->average;
                if (f != best && diff > 0 && (!second || diff < best->average - second->average)) second = f;
            }
        }
        if (second && second->average >= kMFMinLevel) {
            const double others = (sum - best->average - second->average) * 0.25;
            if (!(others > 2 * best->average) && !(others > 2 * second->average)) {
                const INT lo = std::min(best->index, second->index), hi = std::max(best->index, second->index);
                const INT at = 5 * hi + lo - 5;
                if (at >= 0 && at < 25) digit = kMFDigits[at];
            }
        }
    }
    if (digit) {
        if (digit != m_current) {
            m_current = digit;
            m_state = 1 - m_minCount;
        } else if (m_state < 0 && ++m_state == 0) {
            m_state = 1;
            OnResult(digit, tone->totalSamples, 0);
        }
        return;
    }
    if (m_current) {
        if (m_state <= 0) m_current = 0;
        else if (++m_state > m_minCount) m_current = 0;
    }
}

}  // namespace Orvanel
}  // namespace Vesmor
